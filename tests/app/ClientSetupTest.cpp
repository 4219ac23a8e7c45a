// The client channel's set-up: address helpers, the proxy record and TLS
// options it writes, and clean-up when its connect fails.

#include <gtest/gtest.h>

#include <ostream>

#include "Process.h"
#include "comms/IPComms.h"
#include "net/IdIOHandlerSocket.h"
#include "net/IdSocks.h"
#include "net/IdStack.h"
#include "net/IdTCPClient.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {
namespace {

// A case expects 0 unless the whole text after the first colon is one integer, so "host:443:1" and
// "host:443 " give 0. Leading blanks, a sign and the hex prefixes "$", "0x" and "x" are accepted.
// The value must fit a signed 32-bit integer: 2147483648 gives 0, while -1 passes through
// unchanged.
TEST(AddressHelpers, PortAfterColon) {
  const struct {
    const char* text;
    std::int32_t port;
  } cases[] = {
      {"host:443", 443},
      {"host", 0},
      {"host:", 0},
      {"host:443a", 0},
      {"host:443 ", 0},
      {"host: 443", 443},
      {"host:$1BB", 443},
      {"host:0x1bb", 443},
      {"host:x1BB", 443},
      {"host:+443", 443},
      {"host:-1", -1},
      {"host:443:1", 0},
      {"host:2147483647", 2147483647},
      {"host:2147483648", 0},
      {":80", 80},
  };
  // Streaming the text names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(PortAfterColon(c.text), c.port) << '"' << c.text << '"';
}

TEST(AddressHelpers, TextAroundFirstColon) {
  EXPECT_EQ(TextBeforeColon("a:b:c"), "a");
  EXPECT_EQ(TextAfterColon("a:b:c"), "b:c");
  // Without a colon each helper gives the whole text: credentials without
  // a colon are both the user name and the password.
  EXPECT_EQ(TextBeforeColon("user"), "user");
  EXPECT_EQ(TextAfterColon("user"), "user");
  // Text after the colon is cut to 255 characters: 300 'p's come back as 255.
  EXPECT_EQ(TextAfterColon("u:" + std::string(300, 'p')), std::string(255, 'p'));
}

// One row: the proxy address, type number and credentials text given to the text constructor, then
// the proxy record fields expected from them.
struct ProxyCase {
  const char* name;
  const char* proxyHostPort;
  std::uint8_t type;
  const char* credentials;
  TSocksVersion version;
  TSocksAuthentication authentication;
  const char* user;
  const char* password;
};
// Shown by name in test listings rather than as raw bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyRecord : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyRecord, WrittenAsTheTypeSays) {
  const ProxyCase& c = GetParam();
  // With TLS on, the proxy record sits on the TLS handler. The final false means no connect; with
  // true the constructor connects, as the failed-connect test shows. The 40000 becomes the read
  // timeout.
  TIPCommsClient comms("127.0.0.1:443", true, "", c.proxyHostPort, c.type, c.credentials, 40000,
                       false);
  TIdSocksInfo* socks = comms.TLSHandler()->SocksInfo();
  EXPECT_EQ(socks->Version, c.version);
  EXPECT_EQ(socks->Authentication, c.authentication);
  EXPECT_EQ(socks->Username, c.user);
  EXPECT_EQ(socks->Password, c.password);
  // Host and port are written only when a proxy is used; otherwise Host stays empty.
  if (c.version != svNoSocks) {
    EXPECT_EQ(socks->Host, "proxy");
    EXPECT_EQ(socks->Port, 1080);
  } else {
    EXPECT_EQ(socks->Host, "");
  }
}

// Type 0 and any type above 3 mean no proxy. Type 2 drops the credentials, and a proxy address
// that lacks a port or a host turns any type into no proxy.
INSTANTIATE_TEST_SUITE_P(
    Types, ProxyRecord,
    testing::Values(
        ProxyCase{"None", "proxy:1080", 0, "u:p", svNoSocks, saNoAuthentication, "", ""},
        ProxyCase{"Http", "proxy:1080", 1, "", svWebProxy, saNoAuthentication, "", ""},
        ProxyCase{"HttpAuth", "proxy:1080", 1, "u:p", svWebProxy, saUsernamePassword, "u", "p"},
        ProxyCase{"Socks4IgnoresCredentials", "proxy:1080", 2, "u:p", svSocks4, saNoAuthentication,
                  "", ""},
        ProxyCase{"Socks5Auth", "proxy:1080", 3, "u:p", svSocks5, saUsernamePassword, "u", "p"},
        ProxyCase{"Socks5CredentialsWithoutColon", "proxy:1080", 3, "me", svSocks5,
                  saUsernamePassword, "me", "me"},
        ProxyCase{"TypeBeyond3", "proxy:1080", 4, "u:p", svNoSocks, saNoAuthentication, "", ""},
        ProxyCase{"NoPortMeansNoProxy", "proxy", 1, "u:p", svNoSocks, saNoAuthentication, "", ""},
        ProxyCase{"NoHostMeansNoProxy", ":1080", 3, "", svNoSocks, saNoAuthentication, "", ""}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

// One row for the plan constructor: proxy kind and credentials in, proxy record fields out.
struct PlanCase {
  const char* name;
  TProxyKind kind;
  const char* user;
  const char* password;
  TSocksVersion version;
  TSocksAuthentication authentication;
  const char* username;  // as written to the proxy record
  const char* recordPassword;
};
void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.name;
}

class PlanProxyRecord : public testing::TestWithParam<PlanCase> {};

// From a plan every kind reaches the record, SOCKS4A included; SOCKS4 and
// SOCKS4A get the user name as user ID and never the password.
TEST_P(PlanProxyRecord, WrittenAsThePlanSays) {
  const PlanCase& c = GetParam();
  TConnectionPlan plan;
  plan.Host = "127.0.0.1";
  plan.Port = 443;
  plan.ProxyKind = c.kind;
  plan.ProxyHost = "proxy";
  plan.ProxyPort = 3128;
  plan.ProxyUser = c.user;
  plan.ProxyPassword = c.password;
  TIPCommsClient comms(plan, false);
  // Here the record is read from the socket handler.
  TIdSocksInfo* socks = comms.SocketHandler()->SocksInfo();
  EXPECT_EQ(socks->Version, c.version);
  EXPECT_EQ(socks->Authentication, c.authentication);
  EXPECT_EQ(socks->Username, c.username);
  EXPECT_EQ(socks->Password, c.recordPassword);
  // Only pkNone leaves the host empty; every other kind writes the plan's proxy host.
  EXPECT_EQ(socks->Host, c.kind == pkNone ? "" : "proxy");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlanProxyRecord,
    testing::Values(
        PlanCase{"None", pkNone, "u", "p", svNoSocks, saNoAuthentication, "", ""},
        PlanCase{"Http", pkHttp, "", "", svWebProxy, saNoAuthentication, "", ""},
        PlanCase{"HttpAuth", pkHttp, "u", "p", svWebProxy, saUsernamePassword, "u", "p"},
        PlanCase{"Socks4UserId", pkSocks4, "alice", "pw", svSocks4, saNoAuthentication, "alice",
                 ""},
        PlanCase{"Socks4AUserId", pkSocks4A, "alice", "pw", svSocks4A, saNoAuthentication, "alice",
                 ""},
        PlanCase{"Socks5Auth", pkSocks5, "u", "p", svSocks5, saUsernamePassword, "u", "p"}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// A proxy kind with an address that names no host and port is refused
// before anything is built or connected: never a direct connection in
// place of the proxy.
TEST(ClientSetup, UnusableProxyAddressIsRefusedBeforeAnything) {
  // A refused construction must leave this count unchanged, which shows nothing was built and left
  // alive.
  const std::int32_t before = TIdComponent::LiveComponentCount();
  const struct {
    const char* host;
    std::int32_t port;
  } cases[] = {{"", 1080},       {"proxy", 0},       {"proxy", -1},     {"proxy", 65536},
               {"proxy", 69969}, {"pro xy", 1080},   {"u@proxy", 1080}, {"a:b", 1080},
               {"[::1]", 1080},  {"proxy\r\n", 1080}};
  for (const auto& c : cases) {
    TConnectionPlan plan;
    plan.Host = "127.0.0.1";
    plan.Port = 443;
    plan.ProxyKind = pkSocks5;
    plan.ProxyHost = c.host;
    plan.ProxyPort = c.port;
    // The true would connect, so the refusal must come before any connect attempt.
    EXPECT_THROW(TIPCommsClient(plan, true), EUnusableProxyAddress) << c.host << ":" << c.port;
  }
  // Through the parsed-value adapter a port that does not fit is refused
  // too, rather than cut to 16 bits.
  EXPECT_THROW(TIPCommsClient("127.0.0.1", 443, true, "", "proxy", 69969, 3, "", "", 1000, true),
               EUnusableProxyAddress);
  EXPECT_EQ(TIdComponent::LiveComponentCount(), before);
}

// Ports that do not fit 16 bits are unreadable (0), never wrapped.
TEST(ClientSetup, PortsOutside16BitsReadAsZero) {
  // 69969 and -61103 both lie 65536 away from 4433, yet read as 0. A hex port that fits still
  // reads: 0x1151 is 4433.
  EXPECT_EQ(PortOfAddress("host:69969"), 0);
  EXPECT_EQ(PortOfAddress("host:-61103"), 0);
  EXPECT_EQ(PortOfAddress("host:0x1151"), 4433);  // the window reads hex as before
  EXPECT_EQ(PortOfAddress("host:65535"), 65535);
  // A proxy port that reads as 0 counts as no port, so the proxy is dropped along with the server
  // port.
  TIPCommsClient texts("127.0.0.1:69969", true, "", "proxy:69969", 1, "", 1000, false);
  EXPECT_EQ(texts.Client()->Port, 0);
  EXPECT_EQ(texts.TLSHandler()->SocksInfo()->Version, svNoSocks);
  TConnectionPlan plan;
  plan.Host = "127.0.0.1";
  plan.Port = 69969;
  EXPECT_EQ(TIPCommsClient(plan, false).Client()->Port, 0);
}

// The connect hands the plan's limits to the handler as its time budget.
TEST(ClientSetup, ConnectSetsTheHandlersTimeBudget) {
  TConnectionPlan plan;
  plan.Host = "127.0.0.1";
  // Nothing listens on this port, so Connect fails at once, but only after it has set the budget.
  plan.Port = test::UnusedPort();
  plan.Timeout = 1234;
  plan.MaxTime = 5000;
  TIPCommsClient comms(plan, false);
  const auto before = TIdTimeBudget::Clock::now();
  EXPECT_THROW(comms.Connect(), EIdSocketError);
  const TIdTimeBudget& budget = comms.SocketHandler()->Budget;
  EXPECT_EQ(budget.WaitMs, 1234);
  ASSERT_TRUE(budget.Deadline.has_value());
  // The deadline is taken from a time at or after `before`, plus MaxTime, so it cannot be earlier
  // than before + 5000 ms.
  EXPECT_GE(*budget.Deadline, before + std::chrono::milliseconds(5000));
  EXPECT_EQ(comms.Client()->ReadTimeout, 1234);

  // MaxTime 0 means no deadline at all.
  plan.MaxTime = 0;
  TIPCommsClient unlimited(plan, false);
  EXPECT_THROW(unlimited.Connect(), EIdSocketError);
  EXPECT_FALSE(unlimited.SocketHandler()->Budget.Deadline.has_value());
}

TEST(ClientSetup, TlsOptionsAndConnectionSettings) {
  // With no root-certificate file the options stay unverified: mode unassigned and VerifyMode 0,
  // with TLS 1.2 as the method. "host:8443" is split into Host and Port.
  TIPCommsClient plain("host:8443", true, "", "", 0, "", 1234, false);
  TIdSSLOptions* options = plain.TLSHandler()->SSLOptions();
  EXPECT_EQ(options->Method, sslvTLSv1_2);
  EXPECT_EQ(options->Mode, sslmUnassigned);
  EXPECT_EQ(options->VerifyMode, 0);
  EXPECT_EQ(plain.Client()->Host, "host");
  EXPECT_EQ(plain.Client()->Port, 8443);
  EXPECT_EQ(plain.Client()->ReadTimeout, 1234);
  EXPECT_EQ(plain.Client()->IOHandler(), plain.TLSHandler());
  EXPECT_EQ(plain.Connection, plain.Client());

  // A root file turns on client mode with peer verification to depth 10.
  TIPCommsClient verified("host:8443", true, "/roots.pem", "", 0, "", 40000, false);
  options = verified.TLSHandler()->SSLOptions();
  EXPECT_EQ(options->Mode, sslmClient);
  EXPECT_EQ(options->RootCertFile, "/roots.pem");
  EXPECT_EQ(options->VerifyMode, sslvrfPeer);
  EXPECT_EQ(options->VerifyDepth, 10);
}

TEST(ClientSetup, WithoutTlsAPlainHandlerCarriesTheProxy) {
  // Without TLS no TLS handler exists; a plain socket handler is the client's handler and holds
  // the SOCKS5 record, and there is no peer certificate.
  TIPCommsClient comms("host:80", false, "", "proxy:1080", 3, "", 40000, false);
  ASSERT_EQ(comms.TLSHandler(), nullptr);
  ASSERT_NE(comms.SocketHandler(), nullptr);
  EXPECT_EQ(comms.Client()->IOHandler(), comms.SocketHandler());
  EXPECT_EQ(comms.SocketHandler()->SocksInfo()->Version, svSocks5);
  EXPECT_EQ(comms.PeerCertificate(), nullptr);
}

TEST(ClientSetup, FailedConnectRaisesWithAddressAndReleasesEverything) {
  const std::int32_t before = TIdComponent::LiveComponentCount();
  const int port = test::UnusedPort();
  try {
    // The final true makes the constructor connect, so it throws before `comms` exists. The
    // message must end with the address in brackets, and the count check shows the half-built
    // client released all its components.
    TIPCommsClient comms("127.0.0.1:" + std::to_string(port), true, "", "", 0, "", 5000, true);
    FAIL() << "connected to a port nothing listens on";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode, Id_WSAECONNREFUSED);
    EXPECT_EQ(e.Message(),
              "Socket Error #10061, Connection refused. (127.0.0.1:" + std::to_string(port) + ")");
  }
  EXPECT_EQ(TIdComponent::LiveComponentCount(), before);
}

}  // namespace
}  // namespace qx
