#include "app/CliOptions.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace qx {

const char* const CliUsage =
    "Usage: qxtest-cli [OPTIONS] HOST[:PORT]\n"
    "Tests whether HOST[:PORT] (default port 443) can be reached over TLS 1.2 and\n"
    "answers the greeting, directly or through a proxy.\n"
    "\n"
    "  -x, --proxy [SCHEME://][USER[:PASSWORD]@]HOST[:PORT]\n"
    "                      use a proxy; SCHEME: http (default), socks4, socks4a,\n"
    "                      socks5 (socks5h is the same); PORT defaults to 1080;\n"
    "                      USER and PASSWORD are %-decoded. Credentials may also\n"
    "                      come from QXTEST_PROXY_USER=user:password\n"
    "      --cacert FILE   verify the server certificate against the roots in FILE\n"
    "      --timeout MS    connect time-out and time-out of every wait for data\n"
    "                      (default 40000)\n"
    "  -v, --verbose       progress with elapsed milliseconds, the server's\n"
    "                      certificate chain and the cause of a failure on stderr\n"
    "      --json          one JSON object on stdout instead of the log lines\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n"
    "      --              end of options\n"
    "\n"
    "A failed test adds a 'hint:' line on stderr when its cause is known; a\n"
    "certificate that is out of date or not for HOST adds 'warning:' lines.\n"
    "\n"
    "Exit status: 0 test passed, 4 test failed, 2 usage error.\n";

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal 1..65535 and nothing else.
bool ParsePort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool ParseTimeout(std::string_view text, std::int32_t& timeout) {
  if (text.empty() || text.size() > 9) return false;
  std::int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1) return false;
  timeout = value;
  return true;
}

}  // namespace

std::string TProxyUrl::HostPort() const {
  return Host + ":" + std::to_string(Port);
}

std::string TProxyUrl::Display() const {
  return Scheme + "://" + HostPort();
}

std::uint8_t TProxyUrl::ProxyType() const {
  if (Scheme == "http") return 1;
  if (Scheme == "socks5") return 3;
  return 2;  // socks4 and socks4a
}

bool PercentDecode(std::string_view text, std::string& decoded) {
  decoded.clear();
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool ParseProxyUrl(std::string_view text, TProxyUrl& proxy, std::string& error) {
  proxy = TProxyUrl();
  std::string_view rest = text;
  std::size_t schemeEnd = rest.find("://");
  std::string scheme = "http";
  if (schemeEnd != std::string_view::npos) {
    scheme.assign(rest.substr(0, schemeEnd));
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    rest.remove_prefix(schemeEnd + 3);
  }
  if (scheme == "socks5h") scheme = "socks5";
  if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5") {
    error = "unsupported proxy scheme \"" + scheme + "\" (http, socks4, socks4a, socks5)";
    return false;
  }
  proxy.Scheme = scheme;

  // A trailing slash (as in http://proxy:3128/) is part of no address.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  // Escaped credentials hold no raw '@', so the last one ends them.
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    std::size_t colon = credentials.find(':');
    std::string_view user = credentials.substr(0, colon);
    std::string_view password =
        colon == std::string_view::npos ? std::string_view() : credentials.substr(colon + 1);
    if (!PercentDecode(user, proxy.User) || !PercentDecode(password, proxy.Password)) {
      error = "bad %-escape in the proxy credentials";
      return false;
    }
    proxy.HasCredentials = true;
  }

  std::size_t colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  if (colon != std::string_view::npos && !ParsePort(rest.substr(colon + 1), proxy.Port)) {
    // Not echoed: "user:password" typed without its "@host" would land here.
    error = "bad proxy port (a decimal number from 1 to 65535 expected)";
    return false;
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) {
    error = "bad proxy host \"" + std::string(host) + "\"";
    return false;
  }
  proxy.Host.assign(host);
  return true;
}

TCliAction ParseCommandLine(const std::vector<std::string>& args, const char* proxyUserEnv,
                            TCliOptions& options, std::string& error) {
  options = TCliOptions();
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // --name=value and -xVALUE are split off here so that every option
    // taking a value reads it the same way.
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        hasValue = true;
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      hasValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto noValue = [&]() -> bool {
      if (!hasValue) return true;
      error = "option " + name + " takes no value";
      return false;
    };

    if (name == "-h" || name == "--help") {
      if (!noValue()) return TCliAction::caUsageError;
      return TCliAction::caHelp;
    } else if (name == "-V" || name == "--version") {
      if (!noValue()) return TCliAction::caUsageError;
      return TCliAction::caVersion;
    } else if (name == "-v" || name == "--verbose") {
      if (!noValue()) return TCliAction::caUsageError;
      options.Verbose = true;
    } else if (name == "--json") {
      if (!noValue()) return TCliAction::caUsageError;
      options.Json = true;
    } else if (name == "-x" || name == "--proxy") {
      if (!takeValue()) return TCliAction::caUsageError;
      if (!ParseProxyUrl(value, options.Proxy, error)) return TCliAction::caUsageError;
      options.HasProxy = true;
    } else if (name == "--cacert") {
      if (!takeValue()) return TCliAction::caUsageError;
      if (value.empty()) {
        error = "option --cacert needs a file name";
        return TCliAction::caUsageError;
      }
      options.CACert = value;
    } else if (name == "--timeout") {
      if (!takeValue()) return TCliAction::caUsageError;
      if (!ParseTimeout(value, options.Timeout)) {
        error = "bad time-out \"" + value + "\" (milliseconds, 1 to 999999999)";
        return TCliAction::caUsageError;
      }
    } else {
      error = "unknown option " + name;
      return TCliAction::caUsageError;
    }
  }

  if (positional.size() != 1) {
    error = positional.empty() ? "no server address given" : "more than one server address given";
    return TCliAction::caUsageError;
  }
  options.Target = positional[0];
  if (options.Target.empty()) {
    error = "empty server address";
    return TCliAction::caUsageError;
  }
  // The same completion as the window's Test Server button.
  if (options.Target.find(':') == std::string::npos) options.Target += ":443";

  if (options.HasProxy && !options.Proxy.HasCredentials && proxyUserEnv && *proxyUserEnv) {
    std::string_view credentials(proxyUserEnv);
    std::size_t colon = credentials.find(':');
    options.Proxy.User.assign(credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      options.Proxy.Password.assign(credentials.substr(colon + 1));
    options.Proxy.HasCredentials = true;
  }
  return TCliAction::caRun;
}

std::string BytesAsJsonText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::string JsonString(std::string_view bytes) {
  return nlohmann::json(BytesAsJsonText(bytes)).dump(-1, ' ', true);
}

}  // namespace qx
