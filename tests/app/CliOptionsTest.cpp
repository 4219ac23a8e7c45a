// qxtest-cli's command line: proxy URLs, options, and the JSON text form.

#include <gtest/gtest.h>

#include <map>

#include "app/CliOptions.h"

namespace qx {
namespace {

// An environment of the given variables only.
TEnvironment Env(std::map<std::string, std::string> variables = {}) {
  return [variables = std::move(variables)](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxyUrl, ReadAsCurlReadsIt) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    bool credentials;
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy:3128", "http", "proxy", 3128, false, "", ""},
      {"proxy", "http", "proxy", 1080, false, "", ""},
      {"http://proxy:8080/", "http", "proxy", 8080, false, "", ""},
      {"SOCKS5H://10.0.0.1:1081", "socks5", "10.0.0.1", 1081, false, "", ""},
      {"socks4a://gw", "socks4a", "gw", 1080, false, "", ""},
      {"socks5://me:secret@gw:1080", "socks5", "gw", 1080, true, "me", "secret"},
      {"http://me%40corp:p%3Ass%25@gw:3128", "http", "gw", 3128, true, "me@corp", "p:ss%"},
      {"http://me@gw:3128", "http", "gw", 3128, true, "me", ""},
  };
  for (const auto& c : cases) {
    TProxyUrl proxy;
    std::string error;
    ASSERT_TRUE(ParseProxyUrl(c.text, proxy, error)) << c.text << ": " << error;
    EXPECT_EQ(proxy.Scheme, c.scheme) << c.text;
    EXPECT_EQ(proxy.Host, c.host) << c.text;
    EXPECT_EQ(proxy.Port, c.port) << c.text;
    EXPECT_EQ(proxy.HasCredentials, c.credentials) << c.text;
    EXPECT_EQ(proxy.User, c.user) << c.text;
    EXPECT_EQ(proxy.Password, c.password) << c.text;
    // What is shown never holds the credentials.
    EXPECT_EQ(proxy.Display().find('@'), std::string::npos) << c.text;
  }
}

TEST(ProxyUrl, RefusesWhatItCannotUse) {
  // Each text holds "secret" where a password might stand; no message may
  // repeat it, nor any other part of the URL.
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"https://secret:443", "scheme"},
      {"user:secret://h", "scheme"},
      {"secret:0", "port"},
      {"secret:65536", "port"},
      {"secret:80x", "port"},
      {"secret:", "port"},
      {"secret:+80", "port"},
      {":8080", "host"},
      {"u:secret@", "host"},
      {"http://user/secret", "host"},
      {"http://a:secret:3128", "host"},
      {"http://secret host:3128", "host"},
      {"http://secret\r\nX:1", "host"},
      {"socks5://[::1]:1080", "IPv4 only"},
      {"socks5://secret@[::1]", "IPv4 only"},
      {"http://u%4:secret@proxy:1", "%-escape"},
      {"me:secret", "port"},  // credentials typed without "@host"
  };
  for (const auto& c : cases) {
    TProxyUrl proxy;
    std::string error;
    EXPECT_FALSE(ParseProxyUrl(c.text, proxy, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.text << ": " << error;
  }
}

TEST(ProxyUrl, Kinds) {
  TProxyUrl proxy;
  std::string error;
  const std::pair<const char*, TProxyKind> cases[] = {{"http://p", pkHttp},
                                                      {"socks4://p", pkSocks4},
                                                      {"socks4a://p", pkSocks4A},
                                                      {"socks5://p", pkSocks5},
                                                      {"socks5h://p", pkSocks5}};
  for (const auto& [text, kind] : cases) {
    ASSERT_TRUE(ParseProxyUrl(text, proxy, error));
    EXPECT_EQ(proxy.Kind(), kind) << text;
  }
}

TEST(CommandLine, Options) {
  TCliOptions options;
  std::string error;
  ASSERT_EQ(ParseCommandLine({"-v", "--json", "--timeout=250", "-x", "socks5://gw", "--cacert",
                              "roots.pem", "srv"},
                             Env(), options, error),
            TCliAction::caRun)
      << error;
  EXPECT_EQ(options.Target, "srv:443");  // completed as the window's button does
  EXPECT_TRUE(options.Verbose);
  EXPECT_TRUE(options.Json);
  EXPECT_EQ(options.Timeout, 250);
  EXPECT_EQ(options.CACert, "roots.pem");
  EXPECT_TRUE(options.HasProxy);
  EXPECT_EQ(options.Proxy.HostPort(), "gw:1080");

  // A colon anywhere keeps the address as typed; "--" ends the options.
  ASSERT_EQ(ParseCommandLine({"--", "-odd:1"}, Env(), options, error), TCliAction::caRun);
  EXPECT_EQ(options.Target, "-odd:1");
  EXPECT_EQ(ParseCommandLine({"-h"}, Env(), options, error), TCliAction::caHelp);
  EXPECT_EQ(ParseCommandLine({"srv", "--version"}, Env(), options, error), TCliAction::caVersion);
}

TEST(CommandLine, CredentialsFromTheEnvironmentOnlyWhenTheUrlHasNone) {
  TCliOptions options;
  std::string error;
  const TEnvironment user = Env({{"QXTEST_PROXY_USER", "envuser:env:pass"}});
  ASSERT_EQ(ParseCommandLine({"-x", "gw:3128", "srv"}, user, options, error), TCliAction::caRun);
  EXPECT_EQ(options.Proxy.User, "envuser");
  EXPECT_EQ(options.Proxy.Password, "env:pass");
  EXPECT_EQ(CliConnectionPlan(options).ProxyPassword, "env:pass");
  ASSERT_EQ(ParseCommandLine({"-x", "u:p@gw:3128", "srv"}, user, options, error),
            TCliAction::caRun);
  EXPECT_EQ(options.Proxy.User, "u");
  ASSERT_EQ(ParseCommandLine({"srv"}, user, options, error), TCliAction::caRun);
  EXPECT_FALSE(options.HasProxy);

  // SOCKS4 and SOCKS4A: the user name is the user ID; no password goes.
  for (const char* url : {"socks4://alice:pw@gw", "socks4a://alice:pw@gw"}) {
    ASSERT_EQ(ParseCommandLine({"-x", url, "srv"}, Env(), options, error), TCliAction::caRun);
    TConnectionPlan plan = CliConnectionPlan(options);
    EXPECT_EQ(plan.ProxyUser, "alice") << url;
    EXPECT_EQ(plan.ProxyPassword, "") << url;
  }
  ASSERT_EQ(ParseCommandLine({"-x", "socks4a://gw", "srv"}, user, options, error),
            TCliAction::caRun);
  EXPECT_EQ(CliConnectionPlan(options).ProxyKind, pkSocks4A);
  EXPECT_EQ(CliConnectionPlan(options).ProxyUser, "envuser");
  EXPECT_EQ(CliConnectionPlan(options).ProxyPassword, "");
}

TEST(CommandLine, TheServerAddressIsHostAndDecimalPort) {
  const struct {
    const char* arg;
    const char* host;  // null: a usage error
    int port;
  } cases[] = {
      {"srv", "srv", 443},
      {"srv:8443", "srv", 8443},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:69969", nullptr, 0},
      {"127.0.0.1:-61103", nullptr, 0},
      {"127.0.0.1:0x1151", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1: 443", nullptr, 0},
      {"127.0.0.1:443:1", nullptr, 0},
      {":443", nullptr, 0},
      {"bad host:443", nullptr, 0},
      {"bad\r\nhost:443", nullptr, 0},
      {"tab\thost", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    TCliOptions options;
    std::string error;
    TCliAction action = ParseCommandLine({"--", c.arg}, Env(), options, error);
    if (!c.host) {
      EXPECT_EQ(action, TCliAction::caUsageError) << c.arg;
      continue;
    }
    ASSERT_EQ(action, TCliAction::caRun) << c.arg << ": " << error;
    TConnectionPlan plan = CliConnectionPlan(options);
    EXPECT_EQ(plan.Host, c.host);
    EXPECT_EQ(plan.Port, c.port);
  }
}

// Which proxy a test uses, from -x, --noproxy and the environment.
TEST(CommandLine, ProxyFromTheEnvironment) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // before the server address
    const char* target;
    const char* proxy;  // host:port used, or null for none
    const char* source;
  } cases[] = {
      {"https_proxy", {{"https_proxy", "p1:1"}}, {}, "srv", "p1:1", "https_proxy"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "p2:2"}}, {}, "srv", "p2:2", "HTTPS_PROXY"},
      {"all_proxy", {{"all_proxy", "socks5://p3:3"}}, {}, "srv", "p3:3", "all_proxy"},
      {"ALL_PROXY", {{"ALL_PROXY", "p4:4"}}, {}, "srv", "p4:4", "ALL_PROXY"},
      {"order",
       {{"https_proxy", "p1:1"}, {"HTTPS_PROXY", "p2:2"}, {"all_proxy", "p3:3"}},
       {},
       "srv",
       "p1:1",
       "https_proxy"},
      {"emptyIsUnset",
       {{"https_proxy", ""}, {"ALL_PROXY", "p4:4"}},
       {},
       "srv",
       "p4:4",
       "ALL_PROXY"},
      {"plainHttpProxyIgnored", {{"http_proxy", "p0:1"}}, {}, "srv", nullptr, ""},
      {"xWins", {{"https_proxy", "p1:1"}}, {"-x", "px:9"}, "srv", "px:9", "-x"},
      {"xEmptyMeansNone", {{"https_proxy", "p1:1"}}, {"-x", ""}, "srv", nullptr, ""},
      {"noProxyHost",
       {{"https_proxy", "p1:1"}, {"no_proxy", "srv"}},
       {},
       "srv",
       nullptr,
       "https_proxy"},
      {"noProxyList",
       {{"https_proxy", "p1:1"}, {"NO_PROXY", "a.example , srv ,b"}},
       {},
       "srv:8443",
       nullptr,
       "https_proxy"},
      {"noProxyStar",
       {{"https_proxy", "p1:1"}, {"no_proxy", "*"}},
       {},
       "srv",
       nullptr,
       "https_proxy"},
      {"noProxyDomain",
       {{"https_proxy", "p1:1"}, {"no_proxy", ".example.com"}},
       {},
       "www.Example.com",
       nullptr,
       "https_proxy"},
      {"noProxyOtherHost",
       {{"https_proxy", "p1:1"}, {"no_proxy", "other"}},
       {},
       "srv",
       "p1:1",
       "https_proxy"},
      {"noProxyLowerFirst",
       {{"https_proxy", "p1:1"}, {"no_proxy", "other"}, {"NO_PROXY", "srv"}},
       {},
       "srv",
       "p1:1",
       "https_proxy"},
      {"noProxyAppliesToX", {{"no_proxy", "srv"}}, {"-x", "px:9"}, "srv", nullptr, "-x"},
      {"noproxyOptionWins",
       {{"https_proxy", "p1:1"}, {"no_proxy", "*"}},
       {"--noproxy", ""},
       "srv",
       "p1:1",
       "https_proxy"},
      {"noproxyOption",
       {{"https_proxy", "p1:1"}},
       {"--noproxy", "x,srv"},
       "srv",
       nullptr,
       "https_proxy"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(c.target);
    TCliOptions options;
    std::string error;
    ASSERT_EQ(ParseCommandLine(args, Env(c.env), options, error), TCliAction::caRun)
        << c.name << ": " << error;
    EXPECT_EQ(options.ProxySource, c.source) << c.name;
    if (!c.proxy) {
      EXPECT_FALSE(options.HasProxy) << c.name;
      EXPECT_FALSE(CliConnectionPlan(options).ViaProxy()) << c.name;
      continue;
    }
    ASSERT_TRUE(options.HasProxy) << c.name;
    EXPECT_EQ(options.Proxy.HostPort(), c.proxy) << c.name;
    EXPECT_NE(options.ProxyNote.find(c.source), std::string::npos) << c.name;
  }

  // A bad variable is a usage error naming the variable, not its text.
  TCliOptions options;
  std::string error;
  EXPECT_EQ(
      ParseCommandLine({"srv"}, Env({{"ALL_PROXY", "socks5://u:secret@h:99999"}}), options, error),
      TCliAction::caUsageError);
  EXPECT_EQ(error.rfind("ALL_PROXY: ", 0), 0u) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

TEST(NoProxy, Entries) {
  const struct {
    const char* list;
    const char* host;
    bool matches;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {" a , EXAMPLE.com ", "Example.COM", true},
      {"*", "anything", true},
      {"a,*", "anything", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", false},
      {"127.0.0.0/8", "127.0.0.1", false},
      {"", "example.com", false},
      {",,", "example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.matches) << '"' << c.list << "\" " << c.host;
}

TEST(CommandLine, LimitsAndTheRootsFile) {
  TCliOptions options;
  std::string error;
  ASSERT_EQ(ParseCommandLine({"--max-time", "1500", "--timeout=300", "srv"}, Env(), options, error),
            TCliAction::caRun);
  TConnectionPlan plan = CliConnectionPlan(options);
  EXPECT_EQ(plan.Timeout, 300);
  EXPECT_EQ(plan.MaxTime, 1500);
  EXPECT_EQ(ParseCommandLine({"--max-time", "0", "srv"}, Env(), options, error),
            TCliAction::caUsageError);

  EXPECT_TRUE(ReadableRegularFile(QX_SOURCE_DIR "/README.md"));
  EXPECT_FALSE(ReadableRegularFile(QX_SOURCE_DIR));
  EXPECT_FALSE(ReadableRegularFile(QX_SOURCE_DIR "/no-such-file"));
}

TEST(TerminalSafe, ControlCharactersEscaped) {
  EXPECT_EQ(TerminalSafe("plain text"), "plain text");
  EXPECT_EQ(TerminalSafe("\x1b[2Jgone\r\n"), "\\x1b[2Jgone\\x0d\\x0a");
  EXPECT_EQ(TerminalSafe(std::string("\x00\x7f\x9b\xa0\xe9", 5)), "\\x00\\x7f\\x9b\xa0\xe9");
}

TEST(Json, StringsAreEscapedByteForByte) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
  EXPECT_EQ(JsonString(std::string("\x00\x1f\x7f", 3)), "\"\\u0000\\u001f\\u007f\"");
  EXPECT_EQ(JsonString("\xe9\xff"), "\"\\u00e9\\u00ff\"");
}

}  // namespace
}  // namespace qx
