// qxtest-cli's command line: proxy URLs, options, and the JSON text form.

#include <gtest/gtest.h>

#include "app/CliOptions.h"

namespace qx {
namespace {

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
  for (const char* text : {"https://proxy:443", "ftp://proxy", "proxy:0", "proxy:65536",
                           "proxy:80x", "proxy:", ":8080", "u:p@", "http://u%4:p@proxy:1"}) {
    TProxyUrl proxy;
    std::string error;
    EXPECT_FALSE(ParseProxyUrl(text, proxy, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // Credentials typed without "@host" read as host:port; the message must
  // not repeat the password.
  TProxyUrl proxy;
  std::string error;
  EXPECT_FALSE(ParseProxyUrl("me:secret", proxy, error));
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

TEST(ProxyUrl, TypeCodes) {
  TProxyUrl proxy;
  std::string error;
  const std::pair<const char*, int> cases[] = {
      {"http://p", 1}, {"socks4://p", 2}, {"socks4a://p", 2}, {"socks5://p", 3}};
  for (const auto& [text, type] : cases) {
    ASSERT_TRUE(ParseProxyUrl(text, proxy, error));
    EXPECT_EQ(proxy.ProxyType(), type) << text;
  }
}

TEST(CommandLine, Options) {
  TCliOptions options;
  std::string error;
  ASSERT_EQ(ParseCommandLine({"-v", "--json", "--timeout=250", "-x", "socks5://gw", "--cacert",
                              "roots.pem", "srv"},
                             nullptr, options, error),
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
  ASSERT_EQ(ParseCommandLine({"--", "-odd:"}, nullptr, options, error), TCliAction::caRun);
  EXPECT_EQ(options.Target, "-odd:");
  EXPECT_EQ(ParseCommandLine({"-h"}, nullptr, options, error), TCliAction::caHelp);
  EXPECT_EQ(ParseCommandLine({"srv", "--version"}, nullptr, options, error), TCliAction::caVersion);
}

TEST(CommandLine, CredentialsFromTheEnvironmentOnlyWhenTheUrlHasNone) {
  TCliOptions options;
  std::string error;
  ASSERT_EQ(ParseCommandLine({"-x", "gw:3128", "srv"}, "envuser:env:pass", options, error),
            TCliAction::caRun);
  EXPECT_EQ(options.Proxy.User, "envuser");
  EXPECT_EQ(options.Proxy.Password, "env:pass");
  ASSERT_EQ(ParseCommandLine({"-x", "u:p@gw:3128", "srv"}, "envuser:envpass", options, error),
            TCliAction::caRun);
  EXPECT_EQ(options.Proxy.User, "u");
  ASSERT_EQ(ParseCommandLine({"srv"}, "envuser:envpass", options, error), TCliAction::caRun);
  EXPECT_FALSE(options.HasProxy);
}

TEST(CommandLine, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a", "b"},
      {"--timeout", "0", "srv"},
      {"--timeout", "-5", "srv"},
      {"--timeout", "soon", "srv"},
      {"--timeout"},
      {"--bogus", "srv"},
      {"-x", "https://gw", "srv"},
      {"--json=yes", "srv"},
      {"--cacert", "", "srv"},
  };
  for (const auto& args : cases) {
    TCliOptions options;
    std::string error;
    EXPECT_EQ(ParseCommandLine(args, nullptr, options, error), TCliAction::caUsageError)
        << testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Json, StringsAreEscapedByteForByte) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
  EXPECT_EQ(JsonString(std::string("\x00\x1f\x7f", 3)), "\"\\u0000\\u001f\\u007f\"");
  EXPECT_EQ(JsonString("\xe9\xff"), "\"\\u00e9\\u00ff\"");
}

}  // namespace
}  // namespace qx
