/*
 * Turns the arguments and environment of qxtest-cli into TCliOptions, then into a TConnectionPlan,
 * and turns arbitrary bytes into safe terminal and JSON text. ParseCommandLine reads the arguments
 * in one pass. It then checks the single server address and takes the proxy from -x or from the
 * first proxy variable set. It applies the --noproxy or no_proxy list through NoProxyMatches, and
 * adds QXTEST_PROXY_USER credentials last. ParseProxyUrl, ParsePort and PercentDecode check single
 * fields for it. CliConnectionPlan copies fields as they stand, so it expects options that
 * ParseCommandLine filled and returned caRun for.
 */
#include "app/CliOptions.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace qx {

// The defaults this text states (port 443, proxy port 1080, time-out 40000) are the ones
// TCliOptions and TProxyUrl start with, and the exit statuses and syntax are described nowhere
// else, so a change to the parsing must be mirrored here.
const char* const CliUsage =
    "Usage: qxtest-cli [OPTIONS] HOST[:PORT]\n"
    "Tests whether HOST[:PORT] (default port 443; PORT a decimal number from 1 to\n"
    "65535) can be reached over TLS 1.2 and answers the greeting, directly or\n"
    "through a proxy.\n"
    "\n"
    "  -x, --proxy [SCHEME://][USER[:PASSWORD]@]HOST[:PORT]\n"
    "                      use a proxy; SCHEME: http (default), socks4, socks4a,\n"
    "                      socks5 (socks5h is the same); HOST a name or an IPv4\n"
    "                      address; PORT defaults to 1080; USER and PASSWORD are\n"
    "                      %-decoded. Credentials may also come from\n"
    "                      QXTEST_PROXY_USER=user:password. For socks4 and\n"
    "                      socks4a USER is the user ID and no password is sent.\n"
    "                      -x \"\" means no proxy, whatever the environment says\n"
    "      --noproxy LIST  hosts to reach without the proxy (comma-separated;\n"
    "                      \"*\" for all); overrides no_proxy and NO_PROXY\n"
    "      --cacert FILE   verify the server certificate against the roots in FILE\n"
    "                      (a readable regular file)\n"
    "      --timeout MS    connect time-out and time-out of every wait for data\n"
    "                      (default 40000)\n"
    "      --max-time MS   time limit for the whole test (default: none)\n"
    "  -v, --verbose       progress with elapsed milliseconds, where the proxy\n"
    "                      came from, the server's certificate chain and the\n"
    "                      cause of a failure on stderr\n"
    "      --json          one JSON object on stdout instead of the log lines\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n"
    "      --              end of options\n"
    "\n"
    "Without -x the proxy comes from https_proxy, HTTPS_PROXY, all_proxy or\n"
    "ALL_PROXY (the first one set; the same syntax as -x), unless the host is in\n"
    "no_proxy or NO_PROXY: entries separated by commas, \"*\" for all, an entry\n"
    "matching the host and every name ending in \".\" and the entry, an IP\n"
    "address only itself. no_proxy applies to -x too.\n"
    "\n"
    "On a terminal, control characters in the log lines are shown as \\xHH.\n"
    "\n"
    "A failed test adds a 'hint:' line on stderr when its cause is known; a\n"
    "certificate that is out of date or not for HOST adds 'warning:' lines.\n"
    "\n"
    "Exit status: 0 test passed, 4 test failed (or stdout could not be written),\n"
    "2 usage error.\n";

namespace {

// Value of one hexadecimal digit in either case, or -1 for any other character, which
// PercentDecode treats as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal 1..65535 and nothing else.
bool ParsePort(std::string_view text, int& port) {
  // The length check comes before the digits are added up, so at most 99999 is reached and the int
  // cannot overflow. Leading zeros pass: "00443" gives 443. "0" and "65536" fail the range check.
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

// Nine digits at most keeps the sum below 999999999, inside int32. Zero is refused, so "0" cannot
// mean "no limit" here; leading zeros pass ("007" gives 7).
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

// The credentials never enter this text, so it can go to the log. Example: Host "proxy", Port 3128
// gives "proxy:3128".
std::string TProxyUrl::HostPort() const {
  return Host + ":" + std::to_string(Port);
}

std::string TProxyUrl::Display() const {
  return Scheme + "://" + HostPort();
}

// Any Scheme other than the three named ones maps to pkSocks5. ParseProxyUrl leaves only "http",
// "socks4", "socks4a" or "socks5" in Scheme.
TProxyKind TProxyUrl::Kind() const {
  if (Scheme == "http") return pkHttp;
  if (Scheme == "socks4") return pkSocks4;
  if (Scheme == "socks4a") return pkSocks4A;
  return pkSocks5;
}

// `decoded` is cleared first, so on failure it holds only the bytes decoded so far. '+' stays '+'.
// "%4" at the end fails, and so does "%G1".
bool PercentDecode(std::string_view text, std::string& decoded) {
  decoded.clear();
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must exist. For "%41" (size 3) at i = 0, 2 >= 3 is false and decoding goes on.
    // For "%4" (size 2), 2 >= 2 stops it.
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // i moves past the two digits here, and the loop's ++i then moves past the '%' itself.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Splits the URL from the left: scheme, then credentials up to the last '@', then host and port
// split at the last ':'. Each error message names the field only.
bool ParseProxyUrl(std::string_view text, TProxyUrl& proxy, std::string& error) {
  // Resetting first clears any earlier -x or variable, and it gives Port its default of 1080 for a
  // URL without ":PORT".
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
    // Not echoed: "user:password://..." would show the password.
    error = "unsupported proxy scheme (http, socks4, socks4a or socks5 expected)";
    return false;
  }
  proxy.Scheme = scheme;

  // A trailing slash (as in http://proxy:3128/) is part of no address.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  // Escaped credentials hold no raw '@', so the last one ends them.
  std::size_t at = rest.rfind('@');
  // Without '@' the URL has no credentials, and HasCredentials stays false so that
  // QXTEST_PROXY_USER can supply them later.
  if (at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    // The first ':' splits the user from the password, so a password may hold raw colons.
    // "u:a:b@h" gives user "u" and password "a:b". Without a colon the password is empty.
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

  // Brackets are refused before the colon search below, which would otherwise split "[::1]:8080"
  // inside the address.
  if (rest.find_first_of("[]") != std::string_view::npos) {
    error = "bracketed (IPv6) proxy addresses cannot be used: the socket layer is IPv4 only";
    return false;
  }
  // With no colon, substr(0, npos) keeps all of rest as the host and Port keeps 1080. "proxy:3128"
  // gives host "proxy" and port 3128.
  std::size_t colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  if (colon != std::string_view::npos && !ParsePort(rest.substr(colon + 1), proxy.Port)) {
    error = "bad proxy port (a decimal number from 1 to 65535 expected)";
    return false;
  }
  // Nothing of it is echoed: "user/secret" or "user:secret" typed without
  // the "@host" would show the password.
  if (HostTextUnusable(std::string(host)) ||
      host.find_first_of(":/?#@") != std::string_view::npos) {
    // A host that still holds ':' (as in "a:b:3128") or a path or '@' character is refused here.
    error = "bad proxy host (a host name or IPv4 address expected)";
    return false;
  }
  proxy.Host.assign(host);
  return true;
}

// Entries are trimmed and lower-cased one at a time, and the first match returns. An empty list or
// a list of empty entries matches nothing.
bool NoProxyMatches(std::string_view list, std::string_view host) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string name = lower(host);
  const bool literal = !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    // The last entry has no comma, so the whole remainder is consumed and the loop ends.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // "*" matches only as a whole entry; "*.example.com" is compared as text and matches no name.
    if (entry == "*") return true;
    // ".example.com" and "example.com" are the same entry. A lone "." becomes empty and is
    // skipped.
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string e = lower(entry);
    if (name == e) return true;
    if (!literal && name.size() > e.size() &&
        name.compare(name.size() - e.size(), e.size(), e) == 0 &&
        name[name.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

bool ReadableRegularFile(const std::string& path) {
  // Checked before opening: opening a FIFO would block.
  std::error_code error;
  // The error_code overload reports failure as false instead of throwing. is_regular_file follows
  // symbolic links, so a link to a regular file passes.
  if (!std::filesystem::is_regular_file(path, error)) return false;
  return std::ifstream(path, std::ios::binary).is_open();
}

namespace {

// The first of the proxy variables that is set and not empty.
const char* const ProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

}  // namespace

// Options are applied in argument order, so a later -x, --noproxy or --timeout replaces an earlier
// one. The first error returns at once with `error` set and `options` partly filled.
TCliAction ParseCommandLine(const std::vector<std::string>& args, const TEnvironment& environment,
                            TCliOptions& options, std::string& error) {
  // Starting from defaults makes the result independent of whatever the caller passed in.
  options = TCliOptions();
  // An empty TEnvironment reads as "nothing set", so no variable then affects the result.
  auto env = [&](const char* name) -> const char* {
    return environment ? environment(name) : nullptr;
  };
  std::vector<std::string> positional;
  bool optionsEnded = false;
  bool proxyGiven = false;  // -x, possibly with "" for none
  bool noProxyGiven = false;
  std::string noProxyList;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument that is empty, does not start with '-', is "-" alone, or follows "--" is a
    // server address.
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
    // Only a long option is split at '='. "--timeout=500" gives name "--timeout" and value "500".
    // "--json=" gives an empty value that still counts as given, so noValue rejects it.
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
    // The next argument is taken whatever it looks like. In "-x --json" the proxy URL becomes
    // "--json".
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

    // Help and version return at once, so a missing or bad server address after them is not
    // reported. An error earlier in the arguments still wins.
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
      proxyGiven = true;
      // An empty value (-x "") records that -x was given but turns the proxy off, which keeps the
      // proxy variables from being read below.
      options.HasProxy = !value.empty();
      if (options.HasProxy && !ParseProxyUrl(value, options.Proxy, error)) {
        error = name + ": " + error;
        return TCliAction::caUsageError;
      }
    } else if (name == "--noproxy") {
      if (!takeValue()) return TCliAction::caUsageError;
      noProxyGiven = true;
      noProxyList = value;
    } else if (name == "--cacert") {
      if (!takeValue()) return TCliAction::caUsageError;
      // An empty file name is refused here. Whether the file can be read is left to the caller,
      // for example through ReadableRegularFile.
      if (value.empty()) {
        error = "option --cacert needs a file name";
        return TCliAction::caUsageError;
      }
      options.CACert = value;
    } else if (name == "--timeout" || name == "--max-time") {
      if (!takeValue()) return TCliAction::caUsageError;
      // Both options share ParseTimeout and write into the field their name selects. MaxTime keeps
      // 0, meaning no limit, unless --max-time is given.
      if (!ParseTimeout(value, name == "--timeout" ? options.Timeout : options.MaxTime)) {
        error = "bad " + std::string(name == "--timeout" ? "time-out" : "time limit") + " for " +
                name + " (milliseconds, 1 to 999999999)";
        return TCliAction::caUsageError;
      }
    } else {
      error = "unknown option " + name;
      return TCliAction::caUsageError;
    }
  }

  // Exactly one address is needed. Zero and two or more get different messages.
  if (positional.size() != 1) {
    error = positional.empty() ? "no server address given" : "more than one server address given";
    return TCliAction::caUsageError;
  }
  options.Target = positional[0];
  // The same completion as the window's Test Server button.
  if (options.Target.find(':') == std::string::npos) options.Target += ":443";
  // The first colon splits host from port, so "a:b:443" leaves the port text "b:443", which
  // ParsePort refuses.
  const std::size_t colon = options.Target.find(':');
  options.TargetHost = options.Target.substr(0, colon);
  // The address is not echoed: it may hold control characters.
  if (HostTextUnusable(options.TargetHost)) {
    error = "bad server host (empty, or holding a blank or a control character)";
    return TCliAction::caUsageError;
  }
  if (!ParsePort(std::string_view(options.Target).substr(colon + 1), options.TargetPort)) {
    error = "bad server port (a decimal number from 1 to 65535 expected)";
    return TCliAction::caUsageError;
  }

  // ProxySource is set only when -x names a proxy. After -x "" both it and HasProxy stay empty.
  if (proxyGiven) {
    if (options.HasProxy) options.ProxySource = "-x";
  } else {
    for (const char* variable : ProxyVariables) {
      const char* value = env(variable);
      if (!value || !*value) continue;
      // A set but unusable variable is a usage error, and the next variable is not tried. The
      // message names the variable but not its value.
      if (!ParseProxyUrl(value, options.Proxy, error)) {
        error = std::string(variable) + ": " + error;
        return TCliAction::caUsageError;
      }
      options.HasProxy = true;
      options.ProxySource = variable;
      break;
    }
  }

  // ProxyNote is built before the exemption check, so -v can say which proxy was skipped and which
  // list exempted the host.
  if (options.HasProxy) {
    options.ProxyNote = "Proxy " + options.Proxy.Display() + " from " + options.ProxySource;
    std::string exemptBy = "--noproxy";
    // A no_proxy that is set but empty is still taken. It stops the NO_PROXY lookup and matches
    // nothing.
    if (!noProxyGiven) {
      for (const char* variable : {"no_proxy", "NO_PROXY"}) {
        const char* value = env(variable);
        if (!value) continue;
        noProxyList = value;
        exemptBy = variable;
        break;
      }
    }
    // Matching runs on TargetHost without the port. With no list at all, noProxyList is empty and
    // nothing is exempt.
    if (NoProxyMatches(noProxyList, options.TargetHost)) {
      options.HasProxy = false;
      options.ProxyNote += " not used: the host is exempt by " + exemptBy;
    }
  } else if (proxyGiven) {
    options.ProxyNote = "No proxy (-x \"\")";
  }

  // Read last, after the exemption, so an exempt host never gets these credentials. The value is
  // split at its first ':' and is not %-decoded.
  const char* proxyUser = env("QXTEST_PROXY_USER");
  if (options.HasProxy && !options.Proxy.HasCredentials && proxyUser && *proxyUser) {
    std::string_view credentials(proxyUser);
    std::size_t userEnd = credentials.find(':');
    options.Proxy.User.assign(credentials.substr(0, userEnd));
    if (userEnd != std::string_view::npos)
      options.Proxy.Password.assign(credentials.substr(userEnd + 1));
    options.Proxy.HasCredentials = true;
  }
  return TCliAction::caRun;
}

// Copies the target, --cacert path and time limits unchanged. The proxy fields are filled only
// when a proxy is in use after no_proxy.
TConnectionPlan CliConnectionPlan(const TCliOptions& options) {
  TConnectionPlan plan;
  plan.Host = options.TargetHost;
  plan.Port = options.TargetPort;
  plan.RootCertFile = options.CACert;
  plan.Timeout = options.Timeout;
  plan.MaxTime = options.MaxTime;
  if (options.HasProxy) {
    plan.ProxyKind = options.Proxy.Kind();
    plan.ProxyHost = options.Proxy.Host;
    plan.ProxyPort = options.Proxy.Port;
    // User and password reach the plan only when HasCredentials is set, either from the URL or
    // from QXTEST_PROXY_USER.
    if (options.Proxy.HasCredentials) {
      plan.ProxyUser = options.Proxy.User;
      // SOCKS4 has no password: only the user ID goes to the proxy.
      if (plan.ProxyKind != pkSocks4 && plan.ProxyKind != pkSocks4A)
        plan.ProxyPassword = options.Proxy.Password;
    }
  }
  return plan;
}

// Each byte is examined on its own, so bytes 0xA0 and above pass through unchanged whatever
// encoding the terminal uses.
std::string TerminalSafe(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    // ESC (0x1B) becomes the four characters "\x1b". A tab or a line break is escaped too, so each
    // log line stays on one terminal line.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char escape[5];
      // Four characters plus the terminating NUL fill the five-byte buffer exactly.
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out;
}

// The result is always valid UTF-8, so the JSON library accepts any input bytes.
std::string BytesAsJsonText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      // Byte 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | 0x29 = 0xA9, the UTF-8 form of
      // U+00E9.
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
