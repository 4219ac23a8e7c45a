// A TLS connection through each real proxy that scripts/peers starts, and
// the failure replies those proxies really send. A proxy that is not
// running skips its rows with the reason shown.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "net/IdSocks.h"
#include "net/IdTCPClient.h"
#include "support/ProxyPeers.h"
#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {
namespace {

namespace peers = test::peers;

// One row of the tunnel table: which proxy to use, its port on peers::Host, the protocol version
// and an optional login.
struct Path {
  // auth defaults to saNoAuthentication and user and password to empty, so rows without a login
  // need four values. A SOCKS4 row can still carry a user id: "dante_socks4_userid" passes
  // "someone" with no authentication.
  Path(const char* n, const char* x, int p, TSocksVersion v,
       TSocksAuthentication a = saNoAuthentication, std::string u = {}, std::string w = {})
      : name(n),
        proxy(x),
        port(p),
        version(v),
        auth(a),
        user(std::move(u)),
        password(std::move(w)) {}
  // Used by PrintTo and as the gtest parameter name, so it must be unique and contain only
  // letters, digits and underscores.
  const char* name;
  const char* proxy;  // for the skip reason
  // The proxy's port, not the target's; the target port comes from the test server.
  int port;
  TSocksVersion version;
  TSocksAuthentication auth;
  std::string user;
  std::string password;
};

// Test names and ctest show the row's name, not its bytes.
void PrintTo(const Path& path, std::ostream* os) {
  *os << path.name;
}

// A TCP client with a TLS handler whose proxy settings follow `path`.
class ProxiedClient {
 public:
  // Sets up a TLS 1.2 client that verifies the peer against the test root certificate, up to depth
  // 10. It then copies the row's version, login and port into SocksInfo, aimed at peers::Host, and
  // attaches the handler to the client.
  explicit ProxiedClient(const Path& path) {
    TIdSSLOptions* ssl = handler_.SSLOptions();
    ssl->Method = sslvTLSv1_2;
    ssl->Mode = sslmClient;
    ssl->RootCertFile = test::TestCertificates().RootCertFile;
    ssl->VerifyMode = sslvrfPeer;
    ssl->VerifyDepth = 10;
    TIdSocksInfo* info = handler_.SocksInfo();
    info->Version = path.version;
    info->Authentication = path.auth;
    info->Username = path.user;
    info->Password = path.password;
    info->Host = peers::Host;
    info->Port = path.port;
    // client_ keeps a pointer to handler_. handler_ is declared first, so it is built before
    // client_ and destroyed after it.
    client_.SetIOHandler(&handler_);
    client_.ReadTimeout = 5000;
  }
  // Detaches handler_ before the members are destroyed; client_ goes first because it is declared
  // last.
  ~ProxiedClient() { client_.SetIOHandler(nullptr); }

  // host and port name the final target that the proxy is asked to reach, not the proxy itself.
  void Connect(const std::string& host, int port) {
    client_.Host = host;
    client_.Port = port;
    client_.OpenConnection(5000);
  }
  TIdTCPClient& Client() { return client_; }
  TIdSSLIOHandlerSocket& Handler() { return handler_; }

 private:
  TIdSSLIOHandlerSocket handler_;
  TIdTCPClient client_;
};

class RealProxyTunnel : public testing::TestWithParam<Path> {};

// The server reads exactly 5 bytes and answers "echo:" plus those bytes. Sending "hello" therefore
// yields exactly 10 bytes back: 5 for "echo:" and 5 echoed.
TEST_P(RealProxyTunnel, TlsAndBytesGoThroughTheTunnel) {
  const Path& path = GetParam();
  QX_REQUIRE_PEER(path.proxy, path.port);

  test::TlsTestServer server({}, [](test::TlsTestConnection& c) {
    std::string request = c.Read(5);
    c.Write("echo:" + request);
  });
  ProxiedClient proxied(path);
  // SOCKS4A leaves the name to the proxy; every other path gets the literal.
  const std::string target = path.version == svSocks4A ? "localhost" : "127.0.0.1";
  ASSERT_NO_THROW(proxied.Connect(target, server.Port()));
  // The handler must not be in bypass mode and must hold an active session, so the bytes travel
  // through TLS inside the tunnel.
  EXPECT_FALSE(proxied.Handler().BypassSSL());
  ASSERT_NE(proxied.Handler().ActiveSession(), nullptr);

  proxied.Client().WriteBytes("hello", 5);
  char reply[10];
  proxied.Client().ReadExact(reply, sizeof reply);
  EXPECT_EQ(std::string(reply, sizeof reply), "echo:hello");
  // WaitServed(1) waits until the server has served this single connection; its record then
  // reports whether the server saw the handshake succeed.
  ASSERT_TRUE(server.WaitServed(1));
  ASSERT_EQ(server.Records().size(), 1u);
  EXPECT_TRUE(server.Records()[0].handshakeOk);
}

// Each proxy gets a no-auth row for every version it serves, plus an auth row on its login-only
// port where one exists. All three ssh -D rows share one port.
const Path kPaths[] = {
    {"dante_socks4", "dante", peers::DanteNoAuth, svSocks4},
    {"dante_socks4_userid", "dante", peers::DanteNoAuth, svSocks4, saNoAuthentication, "someone"},
    {"dante_socks5", "dante", peers::DanteNoAuth, svSocks5},
    {"dante_socks5_auth", "dante (auth)", peers::DanteAuth, svSocks5, saUsernamePassword,
     peers::User, peers::Password},
    {"microsocks_socks5", "microsocks", peers::MicrosocksNoAuth, svSocks5},
    {"microsocks_socks5_auth", "microsocks (auth)", peers::MicrosocksAuth, svSocks5,
     saUsernamePassword, peers::User, peers::Password},
    {"ssh_socks4", "ssh -D", peers::SshSocks, svSocks4},
    {"ssh_socks4a", "ssh -D", peers::SshSocks, svSocks4A, saNoAuthentication, "someone"},
    {"ssh_socks5", "ssh -D", peers::SshSocks, svSocks5},
    {"tinyproxy_http", "tinyproxy", peers::TinyproxyNoAuth, svWebProxy},
    {"tinyproxy_http_auth", "tinyproxy (auth)", peers::TinyproxyAuth, svWebProxy,
     saUsernamePassword, peers::User, peers::Password},
    {"squid_http", "squid", peers::SquidNoAuth, svWebProxy},
    {"squid_http_auth", "squid (auth)", peers::SquidAuth, svWebProxy, saUsernamePassword,
     peers::User, peers::Password},
};
// Each test is named from its row's name field instead of its bytes.
INSTANTIATE_TEST_SUITE_P(Paths, RealProxyTunnel, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<Path>& info) {
                           return std::string(info.param.name);
                         });

// What each proxy says when the tunnel cannot be had.
struct Refusal {
  // The test name. The embedded Path's own name is left empty.
  const char* name;
  Path path;
  enum Target { kClosedPort, kDeniedAddress, kOpen } target;
  std::string message;  // without the client's " (host:port)"
};

void PrintTo(const Refusal& refusal, std::ostream* os) {
  *os << refusal.name;
}

class RealProxyRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(RealProxyRefusal, RaisesTheProxysReason) {
  const Refusal& r = GetParam();
  QX_REQUIRE_PEER(r.path.proxy, r.path.port);

  // The server is started for every row, but only kOpen rows use its port.
  test::TlsTestServer server;
  const std::string host = r.target == Refusal::kDeniedAddress ? peers::DeniedTarget : "127.0.0.1";
  const int port = r.target == Refusal::kOpen ? server.Port() : peers::ClosedPort();
  ProxiedClient proxied(r.path);
  try {
    proxied.Connect(host, port);
    // FAIL() returns from the test, so the IsConnected check below runs only after a throw.
    FAIL() << "connected";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), r.message + " (" + host + ":" + std::to_string(port) + ")");
  }
  // A refused tunnel must not leave the client connected.
  EXPECT_FALSE(proxied.Client().IsConnected());
}

// Base paths for the refusal rows. Their names stay empty because Refusal::name labels each row.
const Path kDante4{"", "dante", peers::DanteNoAuth, svSocks4};
const Path kDante5{"", "dante", peers::DanteNoAuth, svSocks5};
const Path kMicro5{"", "microsocks", peers::MicrosocksNoAuth, svSocks5};
const Path kSsh4{"", "ssh -D", peers::SshSocks, svSocks4};
const Path kSsh5{"", "ssh -D", peers::SshSocks, svSocks5};
const Path kTiny{"", "tinyproxy", peers::TinyproxyNoAuth, svWebProxy};
const Path kSquid{"", "squid", peers::SquidNoAuth, svWebProxy};
// Takes p by value, moves it to the auth port and saUsernamePassword, and sets peers::User with
// the given password. The table passes "wrong" to provoke login failures.
Path WithLogin(Path p, int port, std::string password) {
  p.port = port;
  p.auth = saUsernamePassword;
  p.user = peers::User;
  p.password = std::move(password);
  return p;
}

// The "login_required" rows use the auth port but send no credentials. The "wrong_password" rows
// come from WithLogin.
const Refusal kRefusals[] = {
    {"dante_socks4_refused", kDante4, Refusal::kClosedPort, "Request rejected or failed."},
    {"dante_socks4_denied", kDante4, Refusal::kDeniedAddress, "Request rejected or failed."},
    {"dante_socks5_refused", kDante5, Refusal::kClosedPort, "Connection refused."},
    {"dante_socks5_denied", kDante5, Refusal::kDeniedAddress, "Connection not allowed by ruleset."},
    {"dante_socks5_wrong_password", WithLogin(kDante5, peers::DanteAuth, "wrong"), Refusal::kOpen,
     "Authentication error to socks server."},
    {"microsocks_socks5_refused", kMicro5, Refusal::kClosedPort, "Connection refused."},
    {"microsocks_socks5_wrong_password", WithLogin(kMicro5, peers::MicrosocksAuth, "wrong"),
     Refusal::kOpen, "Authentication error to socks server."},
    {"microsocks_socks5_login_required",
     {"", "microsocks (auth)", peers::MicrosocksAuth, svSocks5},
     Refusal::kOpen,
     "Invalid socks authentication method."},
    {"ssh_socks4_refused", kSsh4, Refusal::kClosedPort, "Connection Closed Gracefully."},
    {"ssh_socks5_denied", kSsh5, Refusal::kDeniedAddress, "Socks server did not respond."},
    {"tinyproxy_refused", kTiny, Refusal::kClosedPort,
     "Error code HTTP/1.0 500 while trying to connect to proxy"},
    {"tinyproxy_denied", kTiny, Refusal::kDeniedAddress,
     "Error code HTTP/1.0 403 while trying to connect to proxy"},
    {"tinyproxy_wrong_password", WithLogin(kTiny, peers::TinyproxyAuth, "wrong"), Refusal::kOpen,
     "Error code HTTP/1.0 401 while trying to connect to proxy"},
    {"tinyproxy_login_required",
     {"", "tinyproxy (auth)", peers::TinyproxyAuth, svWebProxy},
     Refusal::kOpen,
     "Proxy Authentication Required"},
    {"squid_refused", kSquid, Refusal::kClosedPort,
     "Error code HTTP/1.1 503 while trying to connect to proxy"},
    {"squid_denied", kSquid, Refusal::kDeniedAddress,
     "Error code HTTP/1.1 403 while trying to connect to proxy"},
    {"squid_wrong_password", WithLogin(kSquid, peers::SquidAuth, "wrong"), Refusal::kOpen,
     "Proxy Authentication Required"},
};
// As for the tunnel suite, each test is named after its row.
INSTANTIATE_TEST_SUITE_P(Replies, RealProxyRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qx
