// Command line of qxtest-cli: options, proxy URLs and the JSON text form
// of its results. Nothing here touches the network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "comms/ConnectionPlan.h"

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

  // HOST:PORT, as the log shows the proxy. Never holds the credentials.
  std::string HostPort() const;
  // SCHEME://HOST:PORT, without credentials.
  std::string Display() const;
  // socks4a is pkSocks4A: the server's name is resolved by the proxy.
  TProxyKind Kind() const;
};

// False with a message in `error` for an unknown scheme, a host that is
// empty or holds a colon, a bracket, a blank or a control character, a
// port that is not a decimal number from 1 to 65535, or a bad %-escape.
// The message never quotes the text (it may hold a password).
bool ParseProxyUrl(std::string_view text, TProxyUrl& proxy, std::string& error);

// Whether `host` is exempt from the proxy by a no_proxy list: entries
// separated by commas, blanks around them ignored; "*" matches every host;
// an entry (a leading dot ignored) matches the host itself and, for a
// name, every name ending in "." and the entry. Names compare without
// regard to case; an IPv4 literal matches only the same text.
bool NoProxyMatches(std::string_view list, std::string_view host);

// Whether a --cacert file can be used: a regular file that can be opened
// for reading (a FIFO or a directory cannot).
bool ReadableRegularFile(const std::string& path);

// "%41" -> "A"; false when a '%' is not followed by two hexadecimal digits.
bool PercentDecode(std::string_view text, std::string& decoded);

struct TCliOptions {
  std::string Target;  // HOST:PORT, ":443" appended when it held no colon
  std::string TargetHost;
  int TargetPort = 443;
  bool HasProxy = false;  // a proxy is used for this test
  TProxyUrl Proxy;
  // Where the proxy setting came from ("-x", "https_proxy", ...); empty
  // when there was none. Set even when no_proxy then exempted the host.
  std::string ProxySource;
  // For -v: how the proxy was chosen, one line without credentials.
  std::string ProxyNote;
  std::string CACert;
  std::int32_t Timeout = 40000;
  std::int32_t MaxTime = 0;  // 0: no limit for the whole test
  bool Verbose = false;
  bool Json = false;
};

enum class TCliAction { caRun, caHelp, caVersion, caUsageError };

// The value of an environment variable, or null when it is not set.
using TEnvironment = std::function<const char*(const char* name)>;

// Reads argv[1..] and the environment: the proxy variables (https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY; the first that is set and not empty)
// when there is no -x, no_proxy or NO_PROXY when there is no --noproxy,
// and QXTEST_PROXY_USER ("user:password", used when the proxy URL carries
// no credentials; for SOCKS4 only its user part). On caUsageError `error`
// holds the message for stderr; it never quotes a proxy URL or the server
// address.
TCliAction ParseCommandLine(const std::vector<std::string>& args, const TEnvironment& environment,
                            TCliOptions& options, std::string& error);

// The plan of the test the options describe.
TConnectionPlan CliConnectionPlan(const TCliOptions& options);

extern const char* const CliUsage;

// A log line as shown on a terminal: every control character (below 0x20,
// 0x7F and 0x80..0x9F) becomes \xHH, so that a server's reply cannot move
// the cursor or send escape sequences. Other bytes are kept.
std::string TerminalSafe(std::string_view line);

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
