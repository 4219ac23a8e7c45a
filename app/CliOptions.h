// Command line of qxtest-cli: options, proxy URLs and the JSON text form
// of its results. Nothing here touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// A proxy given as [SCHEME://][USER[:PASSWORD]@]HOST[:PORT], read the way
// curl reads its proxy option: no scheme means http, "socks5h" is taken as
// "socks5", a missing port means 1080, and the user and password are
// percent-decoded.
struct TProxyUrl {
  std::string Scheme;  // "http", "socks4", "socks4a" or "socks5"
  std::string User;
  std::string Password;
  bool HasCredentials = false;
  std::string Host;
  int Port = 1080;

  // HOST:PORT, the form the client set-up and the log take. Never holds
  // the credentials.
  std::string HostPort() const;
  // SCHEME://HOST:PORT, without credentials.
  std::string Display() const;
  // The client set-up's proxy type code: 1 http, 2 socks4 and socks4a,
  // 3 socks5.
  std::uint8_t ProxyType() const;
};

// False with a message in `error` for an unknown scheme, an empty host, a
// port that is not a decimal number from 1 to 65535, or a bad %-escape.
bool ParseProxyUrl(std::string_view text, TProxyUrl& proxy, std::string& error);

// "%41" -> "A"; false when a '%' is not followed by two hexadecimal digits.
bool PercentDecode(std::string_view text, std::string& decoded);

struct TCliOptions {
  std::string Target;  // HOST:PORT, ":443" appended when it held no colon
  bool HasProxy = false;
  TProxyUrl Proxy;
  std::string CACert;
  std::int32_t Timeout = 40000;
  bool Verbose = false;
  bool Json = false;
};

enum class TCliAction { caRun, caHelp, caVersion, caUsageError };

// Reads argv[1..]. `proxyUserEnv` is the value of QXTEST_PROXY_USER (or
// null): "user:password", used when the proxy URL carries no credentials.
// On caUsageError `error` holds the message for stderr.
TCliAction ParseCommandLine(const std::vector<std::string>& args, const char* proxyUserEnv,
                            TCliOptions& options, std::string& error);

extern const char* const CliUsage;

// A JSON string literal (quotes included) for a byte string. The log's
// texts are 8-bit: each byte of 0x80 and above is written as the code
// point of the same number (\u0080 to \u00ff), so the text survives
// byte for byte; control bytes are escaped too.
std::string JsonString(std::string_view bytes);
// The same bytes as text for a JSON library: each byte becomes the code
// point of the same number (U+0000 to U+00FF) in UTF-8, so that a dump with
// ASCII escapes gives what JsonString gives.
std::string BytesAsJsonText(std::string_view bytes);

}  // namespace qx
