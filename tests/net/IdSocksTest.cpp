// Proxy negotiation against a scripted proxy on loopback: the exact bytes
// the proxy receives, the error raised for each reply, and that no reply
// byte is left in the connection for whatever follows the tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/IdIOHandlerSocket.h"
#include "net/IdSocks.h"
#include "net/IdStack.h"
#include "net/IdTCPClient.h"
#include "support/ScriptedPeer.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {
namespace {

using test::ScriptedPeer;
using Steps = std::vector<ScriptedPeer::Step>;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// What the client sees after the negotiation: the first bytes of the tunnel.
const std::string kTunnel = "TUNNEL";

struct Settings {
  Settings(TSocksVersion v, TSocksAuthentication a = saNoAuthentication, std::string u = {},
           std::string p = {})
      : version(v), auth(a), user(std::move(u)), password(std::move(p)) {}
  TSocksVersion version;
  TSocksAuthentication auth;
  std::string user;
  std::string password;
};

struct Outcome {
  std::string message;  // empty: the tunnel opened
  std::function<bool(const std::exception&)> isExpectedClass;
};

template <typename E>
Outcome Raises(std::string message) {
  return {std::move(message),
          [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; }};
}
Outcome Opens() {
  return {};
}

// Connects a socket handler through the scripted proxy to host:port. On
// success the handler must then deliver kTunnel, which the script sends
// right behind the last reply.
class Negotiation {
 public:
  Negotiation(const Settings& setup, Steps script) : peer_(std::move(script)) {
    handler_.OpenHandler();
    TIdSocksInfo* info = handler_.SocksInfo();
    info->Version = setup.version;
    info->Authentication = setup.auth;
    info->Username = setup.user;
    info->Password = setup.password;
    info->Host = "127.0.0.1";
    info->Port = peer_.Port();
  }

  // Runs the connect; returns the raised error's message ("" on success).
  void Run(const std::string& host, int port, const Outcome& expected) {
    std::string message;
    try {
      handler_.ConnectTo(host, port, "", 0, 0, 0, 5000);
    } catch (const std::exception& e) {
      message = e.what();
      if (expected.isExpectedClass) {
        EXPECT_TRUE(expected.isExpectedClass(e)) << "unexpected class for: " << message;
      }
    }
    EXPECT_EQ(message, expected.message);
    if (message.empty() && expected.message.empty()) {
      EXPECT_EQ(ReadTunnel(kTunnel.size()), kTunnel);
    }
  }

  std::string ReadTunnel(std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const int n = handler_.ReceiveBuffer(out.data() + got, static_cast<int>(count - got)).Count;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // What the proxy received, once the client has closed.
  std::string Received() {
    handler_.CloseHandler();
    return peer_.Received();
  }

  TIdIOHandlerSocket& Handler() { return handler_; }

 private:
  ScriptedPeer peer_;
  TIdIOHandlerSocket handler_;
};

// ---------------------------------------------------------------- SOCKS4

const std::string kSocks4Granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});

TEST(Socks4, RequestCarriesResolvedAddressPortAndUserId) {
  struct Case {
    const char* name;
    std::string user, host;
    std::string request;
  } cases[] = {
      {"empty user id: nine bytes", "", "127.0.0.1", Bytes({4, 1, 0x01, 0xbb, 127, 0, 0, 1, 0})},
      {"user id, then its terminator", "bob", "127.0.0.1",
       Bytes({4, 1, 0x01, 0xbb, 127, 0, 0, 1}) + "bob" + '\0'},
      // The name is resolved on the client; only its address travels.
      {"localhost resolved here", "", "localhost", Bytes({4, 1, 0x01, 0xbb, 127, 0, 0, 1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(
        {svSocks4, saNoAuthentication, c.user},
        {ScriptedPeer::Read(c.request.size()), ScriptedPeer::Send(kSocks4Granted + kTunnel)});
    n.Run(c.host, 443, Opens());
    EXPECT_EQ(n.Received(), c.request);
  }
}

TEST(Socks4, UserIdIsCutTo255Bytes) {
  const std::string user(300, 'u');
  const std::string request =
      Bytes({4, 1, 0x01, 0xbb, 127, 0, 0, 1}) + std::string(255, 'u') + '\0';
  Negotiation n({svSocks4, saNoAuthentication, user},
                {ScriptedPeer::Read(request.size()), ScriptedPeer::Send(kSocks4Granted + kTunnel)});
  n.Run("127.0.0.1", 443, Opens());
  EXPECT_EQ(n.Received(), request);
}

TEST(Socks4, EachStatusRaisesItsError) {
  struct Case {
    int status;
    Outcome outcome;
  } cases[] = {
      {91, Raises<EIdSocksRequestFailed>("Request rejected or failed.")},
      {92, Raises<EIdSocksRequestServerFailed>(
               "Request rejected because SOCKS server cannot connect.")},
      {93,
       Raises<EIdSocksRequestIdentFailed>(
           "Request rejected because the client program and identd report different user-ids.")},
      {0, Raises<EIdSocksUnknownError>("Unknown socks error.")},
      {255, Raises<EIdSocksUnknownError>("Unknown socks error.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Negotiation n({svSocks4}, {ScriptedPeer::Read(9),
                               ScriptedPeer::Send(Bytes({0, c.status, 0, 0, 0, 0, 0, 0}))});
    n.Run("127.0.0.1", 443, c.outcome);
  }
}

TEST(Socks4, ShortRepliesAreReadToTheEndAndEarlyEndsRaise) {
  struct Case {
    const char* name;
    Steps reply;
    Outcome outcome;
  } cases[] = {
      {"reply a byte at a time",
       {ScriptedPeer::SendBytewise(kSocks4Granted), ScriptedPeer::Send(kTunnel)},
       Opens()},
      {"close after three bytes",
       {ScriptedPeer::Send(kSocks4Granted.substr(0, 3)), ScriptedPeer::Close()},
       Raises<EIdConnClosedGracefully>("Connection Closed Gracefully.")},
      {"close without reply",
       {ScriptedPeer::Close()},
       Raises<EIdConnClosedGracefully>("Connection Closed Gracefully.")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps script{ScriptedPeer::Read(9)};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    Negotiation n({svSocks4}, script);
    n.Run("127.0.0.1", 443, c.outcome);
  }
}

TEST(Socks4, ResetDuringReplyIsTheSocketError) {
  Negotiation n({svSocks4}, {ScriptedPeer::Read(9), ScriptedPeer::Reset()});
  try {
    n.Handler().ConnectTo("127.0.0.1", 443, "", 0, 0, 0, 5000);
    FAIL() << "no error raised";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode, Id_WSAECONNRESET) << e.what();
  }
}

TEST(Socks4A, SendsPlaceholderAddressAndTheNameAfterTheUserId) {
  // A first label of 64 characters cannot be resolved without a query, so a
  // look-up on the client would fail the connect.
  const std::string host = std::string(64, 'h') + ".example";
  const std::string request = Bytes({4, 1, 0x50, 0x00, 0, 0, 0, 1}) + "id" + '\0' + host + '\0';
  Negotiation n({svSocks4A, saNoAuthentication, "id"},
                {ScriptedPeer::Read(request.size()), ScriptedPeer::Send(kSocks4Granted + kTunnel)});
  n.Run(host, 0x5000, Opens());
  EXPECT_EQ(n.Received(), request);
}

TEST(Socks4A, UserIdAndNameOver254BytesAreRefusedBeforeSending) {
  Negotiation n({svSocks4A, saNoAuthentication, std::string(200, 'u')}, {});
  n.Run(std::string(55, 'h'), 443,
        Raises<EIdSocksValueTooLong>(
            "SOCKS4A user ID with host name is too long (at most 254 bytes)."));
  EXPECT_EQ(n.Received(), "");
}

// ---------------------------------------------------------------- SOCKS5

const std::string kGreetingNoAuth = Bytes({5, 1, 0});
const std::string kGreetingAuth = Bytes({5, 1, 2});
// Connect request for 127.0.0.1:443, the target always as a name.
const std::string kConnect127 = Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + Bytes({0x01, 0xbb});
const std::string kSucceededIPv4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});

TEST(Socks5, NoAuthenticationExchange) {
  Negotiation n({svSocks5}, {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
                             ScriptedPeer::Read(kConnect127.size()),
                             ScriptedPeer::Send(kSucceededIPv4 + kTunnel)});
  n.Run("127.0.0.1", 443, Opens());
  EXPECT_EQ(n.Received(), kGreetingNoAuth + kConnect127);
}

TEST(Socks5, UsernamePasswordExchange) {
  const std::string login = Bytes({1, 8}) + "peeruser" + Bytes({6}) + "secret";
  Negotiation n(
      {svSocks5, saUsernamePassword, "peeruser", "secret"},
      {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 2})), ScriptedPeer::Read(login.size()),
       ScriptedPeer::Send(Bytes({1, 0})), ScriptedPeer::Read(kConnect127.size()),
       ScriptedPeer::Send(kSucceededIPv4 + kTunnel)});
  n.Run("127.0.0.1", 443, Opens());
  EXPECT_EQ(n.Received(), kGreetingAuth + login + kConnect127);
}

TEST(Socks5, RefusedMethodOrLogin) {
  struct Case {
    const char* name;
    Settings setup;
    Steps script;
    std::string received;
    Outcome outcome;
  } cases[] = {
      {"no acceptable method",
       {svSocks5},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 255})), ScriptedPeer::Close()},
       kGreetingNoAuth,
       Raises<EIdSocksAuthMethodError>("Invalid socks authentication method.")},
      {"a method that was not offered",
       {svSocks5},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 2}))},
       kGreetingNoAuth,
       Raises<EIdSocksAuthMethodError>("Invalid socks authentication method.")},
      {"login status 1",
       {svSocks5, saUsernamePassword, "u", "p"},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 2})), ScriptedPeer::Read(5),
        ScriptedPeer::Send(Bytes({1, 1}))},
       kGreetingAuth + Bytes({1, 1}) + "u" + Bytes({1}) + "p",
       Raises<EIdSocksAuthError>("Authentication error to socks server.")},
      {"login status 2",
       {svSocks5, saUsernamePassword, "u", "p"},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 2})), ScriptedPeer::Read(5),
        ScriptedPeer::Send(Bytes({1, 2}))},
       kGreetingAuth + Bytes({1, 1}) + "u" + Bytes({1}) + "p",
       Raises<EIdSocksAuthError>("Authentication error to socks server.")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(c.setup, c.script);
    n.Run("127.0.0.1", 443, c.outcome);
    EXPECT_EQ(n.Received(), c.received);
  }
}

TEST(Socks5, EachReplyCodeRaisesItsError) {
  const Outcome outcomes[] = {
      Raises<EIdSocksServerGeneralError>("General SOCKS server failure."),
      Raises<EIdSocksServerPermissionError>("Connection not allowed by ruleset."),
      Raises<EIdSocksServerNetUnreachableError>("Network unreachable."),
      Raises<EIdSocksServerHostUnreachableError>("Host unreachable."),
      Raises<EIdSocksServerConnectionRefusedError>("Connection refused."),
      Raises<EIdSocksServerTTLExpiredError>("TTL expired."),
      Raises<EIdSocksServerCommandError>("Command not supported."),
      Raises<EIdSocksServerAddressError>("Address type not supported."),
      Raises<EIdSocksUnknownError>("Unknown socks error."),
  };
  for (int code = 1; code <= 9; ++code) {
    SCOPED_TRACE(code);
    Negotiation n({svSocks5}, {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
                               ScriptedPeer::Read(kConnect127.size()),
                               ScriptedPeer::Send(Bytes({5, code, 0, 1, 127, 0, 0, 1, 0, 80}))});
    n.Run("127.0.0.1", 443, outcomes[code - 1]);
  }
}

TEST(Socks5, BoundAddressIsConsumedWhateverItsType) {
  struct Case {
    const char* name;
    std::string reply;
    Outcome outcome;
  } cases[] = {
      {"IPv4: 10 bytes", kSucceededIPv4, Opens()},
      {"name of 9: 16 bytes", Bytes({5, 0, 0, 3, 9}) + "127.0.0.2" + Bytes({0x48, 0x0b}), Opens()},
      {"empty name: 7 bytes", Bytes({5, 0, 0, 3, 0, 0x48, 0x0b}), Opens()},
      {"IPv6: 22 bytes", Bytes({5, 0, 0, 4}) + std::string(15, '\0') + Bytes({1, 0x48, 0x0b}),
       Opens()},
      {"unknown type", Bytes({5, 0, 0, 9, 1, 2, 3}),
       Raises<EIdSocksServerAddressError>("Address type not supported.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n({svSocks5},
                  {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
                   ScriptedPeer::Read(kConnect127.size()), ScriptedPeer::Send(c.reply + kTunnel)});
    n.Run("127.0.0.1", 443, c.outcome);
  }
}

TEST(Socks5, RepliesSplitIntoSingleBytes) {
  const std::string login = Bytes({1, 1}) + "u" + Bytes({1}) + "p";
  const std::string bound = Bytes({5, 0, 0, 3, 4}) + "name" + Bytes({0, 1});
  Negotiation n({svSocks5, saUsernamePassword, "u", "p"},
                {ScriptedPeer::Read(3), ScriptedPeer::SendBytewise(Bytes({5, 2})),
                 ScriptedPeer::Read(login.size()), ScriptedPeer::SendBytewise(Bytes({1, 0})),
                 ScriptedPeer::Read(kConnect127.size()), ScriptedPeer::SendBytewise(bound),
                 ScriptedPeer::Send(kTunnel)});
  n.Run("127.0.0.1", 443, Opens());
  EXPECT_EQ(n.Received(), kGreetingAuth + login + kConnect127);
}

TEST(Socks5, ProxyThatStopsAnsweringDidNotRespond) {
  const Outcome silent = Raises<EIdSocksServerRespondError>("Socks server did not respond.");
  struct Case {
    const char* name;
    Settings setup;
    Steps script;
  } cases[] = {
      {"close instead of the method reply",
       {svSocks5},
       {ScriptedPeer::Read(3), ScriptedPeer::Close()}},
      {"reset instead of the method reply",
       {svSocks5},
       {ScriptedPeer::Read(3), ScriptedPeer::Reset()}},
      {"half a method reply",
       {svSocks5},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5})), ScriptedPeer::Close()}},
      {"close instead of the login reply",
       {svSocks5, saUsernamePassword, "u", "p"},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 2})), ScriptedPeer::Read(5),
        ScriptedPeer::Close()}},
      {"close in the connect reply",
       {svSocks5},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
        ScriptedPeer::Read(kConnect127.size()), ScriptedPeer::Send(Bytes({5, 0, 0})),
        ScriptedPeer::Close()}},
      {"close in the bound address",
       {svSocks5},
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
        ScriptedPeer::Read(kConnect127.size()), ScriptedPeer::Send(Bytes({5, 0, 0, 1, 127, 0})),
        ScriptedPeer::Close()}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(c.setup, c.script);
    n.Run("127.0.0.1", 443, silent);
  }
}

TEST(Socks5, OverLongValuesAreRefusedBeforeSending) {
  struct Case {
    Settings setup;
    std::string host;
    std::string message;
  } cases[] = {
      {{svSocks5}, std::string(256, 'h'), "SOCKS5 host name is too long (at most 255 bytes)."},
      {{svSocks5, saUsernamePassword, std::string(256, 'u'), "p"},
       "127.0.0.1",
       "SOCKS5 user name is too long (at most 255 bytes)."},
      {{svSocks5, saUsernamePassword, "u", std::string(256, 'p')},
       "127.0.0.1",
       "SOCKS5 password is too long (at most 255 bytes)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Negotiation n(c.setup, {});
    n.Run(c.host, 443, Raises<EIdSocksValueTooLong>(c.message));
    EXPECT_EQ(n.Received(), "");
  }
  // 255 bytes is still fine.
  const std::string host(255, 'h');
  const std::string request = Bytes({5, 1, 0, 3, 255}) + host + Bytes({0x01, 0xbb});
  Negotiation n({svSocks5},
                {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
                 ScriptedPeer::Read(request.size()), ScriptedPeer::Send(kSucceededIPv4 + kTunnel)});
  n.Run(host, 443, Opens());
  EXPECT_EQ(n.Received(), kGreetingNoAuth + request);
}

// ------------------------------------------------------------- web proxy

const std::string kConnectRequest =
    "CONNECT 127.0.0.1:443 HTTP/1.0\r\nUser-agent: Morvix/Larkspindle\r\n\r\n";
const std::string kConnectRequestAuth =
    "CONNECT 127.0.0.1:443 HTTP/1.0\r\n"
    "Proxy-Authorization: Basic cGVlcnVzZXI6cGVlcnBhc3M=\r\n"
    "User-agent: Morvix/Larkspindle\r\n\r\n";

TEST(WebProxy, RequestTextWithAndWithoutCredentials) {
  struct Case {
    Settings setup;
    std::string request;
  } cases[] = {
      {{svWebProxy}, kConnectRequest},
      {{svWebProxy, saUsernamePassword, "peeruser", "peerpass"}, kConnectRequestAuth},
  };
  for (const Case& c : cases) {
    Negotiation n(c.setup,
                  {ScriptedPeer::ReadUntil("\r\n\r\n"),
                   ScriptedPeer::Send("HTTP/1.0 200 Connection established\r\n\r\n" + kTunnel)});
    n.Run("127.0.0.1", 443, Opens());
    EXPECT_EQ(n.Received(), c.request);
  }
}

TEST(WebProxy, SuccessfulRepliesAreDrainedToTheEmptyLine) {
  struct Case {
    const char* name;
    Steps reply;
  } cases[] = {
      {"1.0 with a header line",
       {ScriptedPeer::Send(
           "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n" +
           kTunnel)}},
      {"1.1 without headers",
       {ScriptedPeer::Send("HTTP/1.1 200 Connection established\r\n\r\n" + kTunnel)}},
      {"bare status then a header line",
       {ScriptedPeer::Send("HTTP/1.0 200\r\nVia: 1.1 proxy\r\nX-Other: y\r\n\r\n" + kTunnel)}},
      {"bare status, no headers", {ScriptedPeer::Send("HTTP/1.0 200\r\n\r\n" + kTunnel)}},
      {"bare status, bare line feeds", {ScriptedPeer::Send("HTTP/1.1 200\n\n" + kTunnel)}},
      {"a byte at a time",
       {ScriptedPeer::SendBytewise("HTTP/1.1 200 OK\r\nX: y\r\n\r\n"),
        ScriptedPeer::Send(kTunnel)}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps script{ScriptedPeer::ReadUntil("\r\n\r\n")};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    Negotiation n({svWebProxy}, script);
    n.Run("127.0.0.1", 443, Opens());
  }
}

TEST(WebProxy, FailedReplies) {
  const Outcome closed = Raises<EIdConnClosedGracefully>("Connection Closed Gracefully.");
  const Outcome badCode200 =
      Raises<Exception>("Error code HTTP/1.1 200 while trying to connect to proxy");
  struct Case {
    const char* name;
    Steps reply;
    Outcome outcome;
  } cases[] = {
      {"407 from a 1.0 proxy",
       {ScriptedPeer::Send("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n")},
       Raises<Exception>("Proxy Authentication Required")},
      {"407 from a 1.1 proxy",
       {ScriptedPeer::Send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
       Raises<Exception>("Proxy Authentication Required")},
      {"401",
       {ScriptedPeer::Send("HTTP/1.0 401 Unauthorized\r\n\r\n")},
       Raises<Exception>("Error code HTTP/1.0 401 while trying to connect to proxy")},
      {"503",
       {ScriptedPeer::Send("HTTP/1.1 503 Service Unavailable\r\n\r\n")},
       Raises<Exception>("Error code HTTP/1.1 503 while trying to connect to proxy")},
      {"not HTTP/1",
       {ScriptedPeer::Send("HTTP/2.0 200 OK\r\n\r\n")},
       Raises<Exception>("Error code HTTP/2.0 200 while trying to connect to proxy")},
      {"HTTP/1.9",
       {ScriptedPeer::Send("HTTP/1.9 200 OK\r\n\r\n")},
       Raises<Exception>("Error code HTTP/1.9 200 while trying to connect to proxy")},
      {"a longer code", {ScriptedPeer::Send("HTTP/1.1 2000 OK\r\n\r\n")}, badCode200},
      {"a letter after the code", {ScriptedPeer::Send("HTTP/1.1 200x OK\r\n\r\n")}, badCode200},
      {"a tab after the code", {ScriptedPeer::Send("HTTP/1.1 200\tOK\r\n\r\n")}, badCode200},
      {"two spaces before the code",
       {ScriptedPeer::Send("HTTP/1.1  200 OK\r\n\r\n")},
       Raises<Exception>("Error code HTTP/1.1  20 while trying to connect to proxy")},
      {"407 with a longer code",
       {ScriptedPeer::Send("HTTP/1.0 4070 x\r\n\r\n")},
       Raises<Exception>("Error code HTTP/1.0 407 while trying to connect to proxy")},
      {"close right after the code",
       {ScriptedPeer::Send("HTTP/1.1 200"), ScriptedPeer::Close()},
       closed},
      {"close inside the status",
       {ScriptedPeer::Send("HTTP/1.0 2"), ScriptedPeer::Close()},
       closed},
      {"close inside the header",
       {ScriptedPeer::Send("HTTP/1.0 200 OK\r\nX-A: b\r\n"), ScriptedPeer::Close()},
       closed},
      {"header without end",
       {ScriptedPeer::Send("HTTP/1.0 200 OK\r\n"),
        ScriptedPeer::SendEndless("X-Filler: " + std::string(990, 'a') + "\r\n")},
       Raises<EIdException>("Proxy reply header too long.")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps script{ScriptedPeer::ReadUntil("\r\n\r\n")};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    Negotiation n({svWebProxy}, script);
    n.Run("127.0.0.1", 443, c.outcome);
  }
}

// A proxy that takes the request and never answers: within the handler's
// budget, SOCKS4 and the web proxy end with the connection's read time-out
// (with the client's " (host:port)"), SOCKS5 with its own message.
TEST(SocksInfo, StalledProxiesEndWithinTheBudget) {
  struct Case {
    const char* name;
    TSocksVersion version;
    Steps script;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"SOCKS4",
       svSocks4,
       {ScriptedPeer::Read(9)},
       "Read Timeout, last activity ",
       " (127.0.0.1:443)"},
      {"SOCKS4 after half a reply",
       svSocks4,
       {ScriptedPeer::Read(9), ScriptedPeer::Send(Bytes({0, 90}))},
       "Read Timeout, last activity ",
       " (127.0.0.1:443)"},
      {"SOCKS5",
       svSocks5,
       {ScriptedPeer::Read(3)},
       "Socks server did not respond. (127.0.0.1:443)",
       ""},
      {"SOCKS5 in the connect reply",
       svSocks5,
       {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
        ScriptedPeer::Read(kConnect127.size())},
       "Socks server did not respond. (127.0.0.1:443)",
       ""},
      {"web proxy",
       svWebProxy,
       {ScriptedPeer::ReadUntil("\r\n\r\n")},
       "Read Timeout, last activity ",
       " (127.0.0.1:443)"},
      {"web proxy inside the header",
       svWebProxy,
       {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send("HTTP/1.0 200 OK\r\n")},
       "Read Timeout, last activity ",
       " (127.0.0.1:443)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer proxy(c.script);
    TIdTCPClient client;
    TIdIOHandlerSocket handler;
    client.SetIOHandler(&handler);
    handler.SocksInfo()->Version = c.version;
    handler.SocksInfo()->Host = "127.0.0.1";
    handler.SocksInfo()->Port = proxy.Port();
    handler.Budget = TIdTimeBudget::Make(300);
    client.Host = "127.0.0.1";
    client.Port = 443;
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    try {
      client.OpenConnection(40000);
    } catch (const Exception& e) {
      message = e.Message();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1300));
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_GE(message.size(), c.prefix.size() + c.suffix.size()) << message;
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), c.suffix.size())), c.suffix)
        << message;
  }
}

TEST(WebProxyErrors, AreNotSocksErrors) {
  Negotiation n({svWebProxy}, {ScriptedPeer::ReadUntil("\r\n\r\n"),
                               ScriptedPeer::Send("HTTP/1.0 407 x\r\n\r\n")});
  try {
    n.Handler().ConnectTo("127.0.0.1", 443, "", 0, 0, 0, 5000);
    FAIL() << "no error raised";
  } catch (const EIdException& e) {
    FAIL() << "a transport error: " << e.what();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Proxy Authentication Required");
  }
}

TEST(SocksInfo, DialogueThroughATlsHandlerGoesInTheClearAndTlsFollows) {
  ScriptedPeer proxy({ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 0})),
                      ScriptedPeer::Read(kConnect127.size()), ScriptedPeer::Send(kSucceededIPv4),
                      ScriptedPeer::Read(1), ScriptedPeer::Close()});
  TIdSSLIOHandlerSocket handler;
  handler.SSLOptions()->Method = sslvTLSv1_2;
  handler.SSLOptions()->Mode = sslmClient;
  handler.SocksInfo()->Version = svSocks5;
  handler.SocksInfo()->Host = "127.0.0.1";
  handler.SocksInfo()->Port = proxy.Port();
  handler.OpenHandler();
  // The proxy closes after the first byte of the handshake, so TLS fails.
  EXPECT_THROW(handler.ConnectTo("127.0.0.1", 443, "", 0, 0, 0, 5000), Exception);
  handler.CloseHandler();
  // 0x16: a TLS handshake record, right behind the plain proxy dialogue.
  const std::string expected = kGreetingNoAuth + kConnect127 + "\x16";
  EXPECT_EQ(proxy.Received().substr(0, expected.size()), expected);
}

// ---------------------------------------------------------- no proxy, copy

TEST(SocksInfo, NoSocksConnectsStraightToTheTargetAndSendsNothing) {
  ScriptedPeer target({});
  TIdIOHandlerSocket handler;
  handler.OpenHandler();
  handler.SocksInfo()->Host = "192.0.2.1";  // ignored without a version
  handler.ConnectTo("127.0.0.1", target.Port(), "", 0, 0, 0, 5000);
  handler.CloseHandler();
  EXPECT_EQ(target.Received(), "");
  EXPECT_TRUE(target.Accepted());
}

TEST(SocksInfo, AssignCopiesTheSixSettings) {
  TIdSocksInfo a, b;
  a.Version = svSocks4A;
  a.Authentication = saUsernamePassword;
  a.Host = "proxy";
  a.Port = 3128;
  a.Username = "u";
  a.Password = "p";
  b.Assign(a);
  EXPECT_EQ(b.Version, svSocks4A);
  EXPECT_EQ(b.Authentication, saUsernamePassword);
  EXPECT_EQ(b.Host, "proxy");
  EXPECT_EQ(b.Port, 3128);
  EXPECT_EQ(b.Username, "u");
  EXPECT_EQ(b.Password, "p");
}

}  // namespace
}  // namespace qx
