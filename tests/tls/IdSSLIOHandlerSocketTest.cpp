// The TLS handler against loopback servers: handshake, certificate and
// cipher reporting, verification, failures before and during the
// handshake, bypass, the server side, and a connection on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/IdStack.h"
#include "net/IdTCPClient.h"
#include "support/LoopbackPeer.h"
#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"

// Last: the Windows socket headers define names as macros.
#include "support/Sockets.h"

namespace {

using qx::test::TestCertificates;
using qx::test::TlsTestConnection;
using qx::test::TlsTestServer;

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const qx::Exception& e) {
    return e.Message();
  }
  return "";
}

void Connect(qx::TIdSSLIOHandlerSocket& handler, int port) {
  handler.OpenHandler();
  handler.ConnectTo("127.0.0.1", port, "", 0, 0, 0, 5000);
}

// The greeting exchange the product's server speaks: byte 6 in, a status
// byte and a short string out.
void Greet(TlsTestConnection& c) {
  if (c.Read(1) == "\x06") c.Write(std::string("\x00\x05hello", 7));
}

TEST(TIdSSLIOHandlerSocket, HandshakeReportsStatusThenCipherAndShowsTheSubject) {
  TlsTestServer server({}, Greet);
  // Declared before the handler: its close notice is reported too.
  std::vector<std::string> lines;
  qx::TIdSSLIOHandlerSocket handler;
  handler.SSLOptions()->Method = qx::sslvTLSv1_2;
  handler.OnStatusInfo = [&](const std::string& msg) { lines.push_back(msg); };
  EXPECT_EQ(handler.ActiveSession(), nullptr);
  Connect(handler, server.Port());

  ASSERT_NE(handler.ActiveSession(), nullptr);
  qx::TIdX509* peer = handler.ActiveSession()->PeerCertificate();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->SubjectName()->OneLineText(), TestCertificates().ServerSubject);
  EXPECT_EQ(peer->SubjectName()->OneLineText(), "/C=NZ/O=QxTest/CN=qxtest.server");

  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_TRUE(line.size() > 15 && line.rfind("SSL status: \"", 0) == 0 && line.back() == '"')
        << line;
  }
  qx::TIdSSLCipher* cipher = handler.ActiveSession()->CurrentCipher();
  EXPECT_EQ(cipher->Version(), "TLSv1.2");
  EXPECT_TRUE(cipher->Bits() == 128 || cipher->Bits() == 256) << cipher->Bits();
  EXPECT_NE(cipher->Description().find(cipher->Name()), std::string::npos);
  EXPECT_EQ(lines.back(),
            "Cipher: name = " + cipher->Name() + "; description = " + cipher->Description() +
                "; bits = " + std::to_string(cipher->Bits()) + "; version = TLSv1.2; ");

  const char request = 6;
  ASSERT_EQ(handler.SendBuffer(&request, 1).Count, 1);
  std::string reply;
  char buffer[64];
  while (reply.size() < 7) {
    const int n = handler.ReceiveBuffer(buffer, sizeof buffer).Count;
    ASSERT_GT(n, 0);
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(reply, std::string("\x00\x05hello", 7));

  handler.CloseHandler();
  EXPECT_EQ(handler.ActiveSession(), nullptr);
  EXPECT_EQ(handler.ActiveContext(), nullptr);
  // The handler connects again after a close, with a fresh session.
  TlsTestServer second({}, Greet);
  Connect(handler, second.Port());
  EXPECT_NE(handler.ActiveSession()->PeerCertificate(), nullptr);
}

// A peer that simply closes its socket, without the TLS close notice, ends
// the stream the way an orderly close does: a read result of 0, which the
// connection layer takes as the peer's close, not a failure.
TEST(TIdSSLIOHandlerSocket, PeerClosingWithoutCloseNoticeReadsAsOrderlyEnd) {
  for (const bool notice : {true, false}) {
    SCOPED_TRACE(notice ? "with close notice" : "without close notice");
    TlsTestServer server({}, [notice](TlsTestConnection& c) {
      c.Write("bye");
      if (!notice) ::shutdown(c.fd, qx::test::sock::kShutBoth);
    });
    qx::TIdSSLIOHandlerSocket handler;
    handler.SSLOptions()->Method = qx::sslvTLSv1_2;
    Connect(handler, server.Port());
    char buffer[16];
    ASSERT_EQ(handler.ReceiveBuffer(buffer, sizeof buffer).Count, 3);
    EXPECT_EQ(handler.ReceiveBuffer(buffer, sizeof buffer).Count, 0);
  }
}

struct HandshakeCase {
  const char* name;
  TlsTestServer::Options server;
  std::function<void(qx::TIdSSLIOHandlerSocket&)> configure;
  const char* error;  // "" when the handshake succeeds
  // The failure's Detail: OpenSSL's reason, with the verification result.
  const char* detail = "";
};

TEST(TIdSSLIOHandlerSocket, HandshakeOutcomes) {
  const char* kRefused = "certificate verify failed: unspecified certificate verification error";
  const auto& certs = TestCertificates();
  auto verifyWith = [](std::string root, int depth) {
    return [root, depth](qx::TIdSSLIOHandlerSocket& h) {
      h.SSLOptions()->Mode = qx::sslmClient;
      h.SSLOptions()->RootCertFile = root;
      h.SSLOptions()->VerifyMode = qx::sslvrfPeer;
      h.SSLOptions()->VerifyDepth = depth;
    };
  };
  TlsTestServer::Options plainPeer;
  plainPeer.plain = true;
  TlsTestServer::Options tls13;
  tls13.tls13Only = true;
  const HandshakeCase cases[] = {
      {"no root file: nothing verified", {}, [](auto&) {}, ""},
      {"server speaks TLS 1.3 only", tls13, [](auto&) {}, "Error connecting with SSL.",
       "tlsv1 alert protocol version"},
      {"peer does not speak TLS", plainPeer, [](auto&) {}, "Error connecting with SSL.",
       "wrong version number"},
      {"root file leads to the chain", {}, verifyWith(certs.RootCertFile, 10), ""},
      {"root file does not lead to the chain",
       {},
       verifyWith(certs.OtherRootCertFile, 10),
       "Error connecting with SSL.",
       "certificate verify failed: unable to get local issuer certificate"},
      {"event accepts",
       {},
       [&](auto& h) {
         verifyWith(certs.RootCertFile, 10)(h);
         h.OnVerifyPeer = [](qx::TIdX509* c) { return c != nullptr; };
       },
       ""},
      {"event refuses",
       {},
       [&](auto& h) {
         verifyWith(certs.RootCertFile, 10)(h);
         h.OnVerifyPeer = [](qx::TIdX509*) { return false; };
       },
       "Error connecting with SSL.",
       kRefused},
      {"event throws",
       {},
       [&](auto& h) {
         verifyWith(certs.RootCertFile, 10)(h);
         h.OnVerifyPeer = [](qx::TIdX509*) -> bool { throw qx::Exception("handler failed"); };
       },
       "Error connecting with SSL.",
       kRefused},
      // The root sits at depth 1 of the chain: beyond a VerifyDepth of 0
      // even though the event accepts it, within a VerifyDepth of 1.
      {"chain deeper than VerifyDepth",
       {},
       [&](auto& h) {
         verifyWith(certs.RootCertFile, 0)(h);
         h.OnVerifyPeer = [](qx::TIdX509*) { return true; };
       },
       "Error connecting with SSL.",
       kRefused},
      {"chain within VerifyDepth",
       {},
       [&](auto& h) {
         verifyWith(certs.RootCertFile, 1)(h);
         h.OnVerifyPeer = [](qx::TIdX509*) { return true; };
       },
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TlsTestServer server(test.server, [](TlsTestConnection& c) {
      if (!c.ssl) c.Write("HTTP/1.0 400 Bad Request\r\n\r\n");
    });
    qx::TIdSSLIOHandlerSocket handler;
    handler.SSLOptions()->Method = qx::sslvTLSv1_2;
    test.configure(handler);
    std::string detail;
    EXPECT_EQ(ErrorOf([&] {
                try {
                  Connect(handler, server.Port());
                } catch (const qx::EIdOpenSSLError& e) {
                  detail = e.Detail;
                  throw;
                }
              }),
              test.error);
    EXPECT_EQ(detail, test.detail);
    if (std::string(test.error).empty()) {
      EXPECT_EQ(handler.ActiveSession()->PeerCertificate()->SubjectName()->OneLineText(),
                certs.ServerSubject);
    } else {
      // The TCP connection stays open until the handler is closed.
      EXPECT_TRUE(handler.IsConnected());
    }
  }
}

TEST(TIdSSLIOHandlerSocket, ContextFailuresComeBeforeAnyHandshakeByte) {
  const std::pair<std::function<void(qx::TIdSSLOptions&)>, const char*> cases[] = {
      {[](qx::TIdSSLOptions& o) { o.RootCertFile = "/nonexistent/root.pem"; },
       "Could not load root certificate."},
      {[](qx::TIdSSLOptions& o) { o.CipherList = "NO-SUCH-CIPHER"; }, "SetCipher failed."},
  };
  for (const auto& [configure, error] : cases) {
    SCOPED_TRACE(error);
    TlsTestServer server;
    {
      qx::TIdSSLIOHandlerSocket handler;
      handler.SSLOptions()->Method = qx::sslvTLSv1_2;
      configure(*handler.SSLOptions());
      EXPECT_EQ(ErrorOf([&] { Connect(handler, server.Port()); }), error);
      EXPECT_EQ(handler.ActiveSession(), nullptr);
    }
    ASSERT_TRUE(server.WaitServed(1));
    EXPECT_FALSE(server.Records()[0].sawBytes);
  }
}

TEST(TIdSSLIOHandlerSocket, SubjectTextIsCutAt2048Characters) {
  const auto& certs = TestCertificates();
  TlsTestServer::Options options;
  options.certFile = certs.LongNameCertFile;
  options.keyFile = certs.LongNameKeyFile;
  TlsTestServer server(options);
  qx::TIdSSLIOHandlerSocket handler;
  handler.SSLOptions()->Method = qx::sslvTLSv1_2;
  Connect(handler, server.Port());
  ASSERT_GT(certs.LongNameSubject.size(), 2048u);
  EXPECT_EQ(handler.ActiveSession()->PeerCertificate()->SubjectName()->OneLineText(),
            certs.LongNameSubject.substr(0, 2048));
}

TEST(TIdSSLIOHandlerSocket, BypassKeepsTheConnectionPlainUntilSwitchedOff) {
  std::string seen;
  TlsTestServer::Options plain;
  plain.plain = true;
  TlsTestServer server(plain, [&](TlsTestConnection& c) {
    seen = c.Read(5);
    c.Write("world");
  });
  qx::TIdSSLIOHandlerSocket handler;
  handler.SSLOptions()->Method = qx::sslvTLSv1_2;
  handler.SetBypassSSL(true);
  Connect(handler, server.Port());
  EXPECT_TRUE(handler.BypassSSL());
  EXPECT_EQ(handler.ActiveSession(), nullptr);
  ASSERT_EQ(handler.SendBuffer("hello", 5).Count, 5);
  char buffer[5];
  ASSERT_EQ(handler.ReceiveBuffer(buffer, 5).Count, 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  ASSERT_TRUE(server.WaitServed(1));
  handler.CloseHandler();
  EXPECT_EQ(seen, "hello");
}

// A proxy-like plain exchange first, then TLS started on the same socket by
// switching the bypass off, as the proxy negotiation leaves it.
TEST(TIdSSLIOHandlerSocket, SwitchingBypassOffStartsTlsOnTheOpenConnection) {
  TlsTestServer server({}, Greet);
  qx::TIdSSLIOHandlerSocket handler;
  handler.SSLOptions()->Method = qx::sslvTLSv1_2;
  handler.SetBypassSSL(true);
  Connect(handler, server.Port());
  EXPECT_EQ(handler.ActiveSession(), nullptr);
  handler.SetBypassSSL(false);
  ASSERT_NE(handler.ActiveSession(), nullptr);
  EXPECT_NE(handler.ActiveSession()->PeerCertificate(), nullptr);
}

TEST(TIdSSLIOHandlerSocket, BypassToleratesMissingLibraries) {
  qx::FinalizeSSLLibrary();
  qx::ContextCount = 0;
  qx::SetSSLLibraryNames({"libqx-absent-crypto.so"}, {"libqx-absent-ssl.so"});
  TlsTestServer::Options plain;
  plain.plain = true;
  TlsTestServer server(plain, [](TlsTestConnection& c) { c.Read(1); });
  {
    qx::TIdSSLIOHandlerSocket handler;
    handler.SetBypassSSL(true);
    EXPECT_EQ(ErrorOf([&] { Connect(handler, server.Port()); }), "");
    EXPECT_EQ(handler.ActiveContext(), nullptr);
    // Starting TLS later, without a context, fails and keeps the bypass.
    EXPECT_EQ(ErrorOf([&] { handler.SetBypassSSL(false); }), "Could not load SSL library.");
    EXPECT_TRUE(handler.BypassSSL());
  }
  TlsTestServer second(plain);
  {
    qx::TIdSSLIOHandlerSocket handler;
    EXPECT_EQ(ErrorOf([&] { Connect(handler, second.Port()); }), "Could not load SSL library.");
  }
  qx::ResetSSLLibraryNames();
}

// A listening socket of our own for the server-side factory.
struct Listener {
  int port = 0;
  int fd = qx::test::sock::BoundLoopback(port);
  Listener() { listen(fd, 4); }
  ~Listener() { qx::test::sock::Close(fd); }
};

TEST(TIdServerIOHandlerSSL, AcceptedHandlerSharesTheServerContextAndTalksTls) {
  const auto& certs = TestCertificates();
  Listener listener;
  std::vector<std::string> serverLines;
  qx::TIdServerIOHandlerSSL server;
  server.SSLOptions()->Method = qx::sslvTLSv1_2;
  server.SSLOptions()->CertFile = certs.ServerCertFile;
  server.SSLOptions()->KeyFile = certs.ServerKeyFile;
  server.OnStatusInfo = [&](const std::string& msg) { serverLines.push_back(msg); };
  // Contexts are made from one thread at a time: the server's here, the
  // client's below, and none on the serving thread.
  server.PrepareServer();

  std::string received;
  std::string error;
  std::thread serving([&] {
    try {
      auto accepted = server.AcceptClient(listener.fd);
      if (!accepted) return;
      accepted->AfterServerAccept();
      EXPECT_EQ(accepted->ActiveContext(), server.ServerContext());
      char buffer[5];
      int got = 0;
      while (got < 5) {
        const int n = accepted->ReceiveBuffer(buffer + got, 5 - got).Count;
        if (n <= 0) break;
        got += n;
      }
      received.assign(buffer, static_cast<std::size_t>(got));
      accepted->SendBuffer("pong!", 5);
      accepted->CloseHandler();
      EXPECT_NE(server.ServerContext(), nullptr);  // shared, not freed by the peer
    } catch (const qx::Exception& e) {
      error = e.Message();
    }
  });

  qx::TIdSSLIOHandlerSocket client;
  client.SSLOptions()->Method = qx::sslvTLSv1_2;
  client.SSLOptions()->RootCertFile = certs.RootCertFile;
  client.SSLOptions()->VerifyMode = qx::sslvrfPeer;
  client.SSLOptions()->VerifyDepth = 10;
  Connect(client, listener.port);
  ASSERT_EQ(client.SendBuffer("ping!", 5).Count, 5);
  char buffer[5];
  int got = 0;
  while (got < 5) {
    const int n = client.ReceiveBuffer(buffer + got, 5 - got).Count;
    ASSERT_GT(n, 0);
    got += n;
  }
  serving.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(received, "ping!");
  EXPECT_EQ(std::string(buffer, 5), "pong!");
  EXPECT_TRUE(server.IsPrepared());
  // The cipher line of the accepted session goes to the server object.
  EXPECT_EQ(
      std::count_if(serverLines.begin(), serverLines.end(),
                    [](const std::string& line) { return line.rfind("Cipher: name = ", 0) == 0; }),
      1);
}

TEST(TIdServerIOHandlerSSL, FailedServerHandshakeClosesTheAcceptedHandler) {
  const auto& certs = TestCertificates();
  Listener listener;
  qx::TIdServerIOHandlerSSL server;
  server.SSLOptions()->Method = qx::sslvTLSv1_2;
  server.SSLOptions()->CertFile = certs.ServerCertFile;
  server.SSLOptions()->KeyFile = certs.ServerKeyFile;
  server.PrepareServer();
  std::string error;
  bool connectedAfter = true;
  std::thread serving([&] {
    auto accepted = server.AcceptClient(listener.fd);
    if (!accepted) return;
    error = ErrorOf([&] { accepted->AfterServerAccept(); });
    connectedAfter = accepted->IsConnected();
  });
  const int fd = qx::test::sock::Tcp();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listener.port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char notTls[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_GT(qx::test::sock::Send(fd, notTls, sizeof notTls - 1), 0);
  serving.join();
  qx::test::sock::Close(fd);
  EXPECT_EQ(error, "Error accepting connection with SSL.");
  EXPECT_FALSE(connectedAfter);
}

TEST(TIdSSLIOHandlerSocket, CarriesATcpClientConnection) {
  TlsTestServer server({}, Greet);
  qx::TIdTCPClient client;
  auto handler = std::make_unique<qx::TIdSSLIOHandlerSocket>();
  handler->SSLOptions()->Method = qx::sslvTLSv1_2;
  client.SetIOHandler(handler.get());
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.ReadTimeout = 10000;
  client.OpenConnection(5000);
  const char request = 6;
  client.WriteBytes(&request, 1);
  char reply[7];
  client.ReadExact(reply, 7);
  EXPECT_EQ(std::string(reply, 7), std::string("\x00\x05hello", 7));
  EXPECT_EQ(handler->ActiveSession()->PeerCertificate()->SubjectName()->OneLineText(),
            TestCertificates().ServerSubject);
  client.CloseTransport();
}

// ---------------------------------------------------------------- after the handshake

// Ends the served connection with a reset: no close notice, and the socket
// closed with a zero linger when the server lets go of it.
void ResetAfterwards(TlsTestConnection& c) {
  // Both close notices count as done, so the server sends none and waits
  // for none.
  qx::SSL_set_shutdown(static_cast<qx::SSL*>(c.ssl), 3);
  linger hard{1, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

// Leaves another code as this thread's last socket error (a refused
// connect), as an earlier test in the same window would.
void LeaveAnotherSocketError() {
  qx::TIdIOHandlerSocket other;
  other.OpenHandler();
  EXPECT_EQ(ErrorOf([&] {
              other.ConnectTo("127.0.0.1", qx::test::UnusedLoopbackPort(), "", 0, 0, 0, 0);
            }),
            "Socket Error #10061, Connection refused.");
}

// A TLS client connection and the greeting exchange over it.
struct TlsClient {
  explicit TlsClient(int port, int readTimeout = 5000) {
    handler.SSLOptions()->Method = qx::sslvTLSv1_2;
    client.SetIOHandler(&handler);
    client.Host = "127.0.0.1";
    client.Port = port;
    client.ReadTimeout = readTimeout;
  }
  // Connects, sends the request byte and reads the 7-byte reply; the
  // error's message, "" when the reply came.
  std::string Exchange() {
    try {
      client.OpenConnection(5000);
      const char request = 6;
      client.WriteBytes(&request, 1);
      char reply[7];
      client.ReadExact(reply, 7);
    } catch (const qx::EIdOpenSSLError& e) {
      tlsDetail = e.Detail;
      sessionError = dynamic_cast<const qx::EIdOSSLSessionError*>(&e) != nullptr;
      return e.Message();
    } catch (const qx::Exception& e) {
      return e.Message();
    }
    return "";
  }
  qx::TIdTCPClient client;
  qx::TIdSSLIOHandlerSocket handler;
  std::string tlsDetail;
  bool sessionError = false;
};

long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// A server that resets the connection is reported with the reset's own
// code, whatever code an earlier failure left behind.
TEST(TIdSSLIOHandlerSocket, ResetAfterTheHandshakeIsTheResetsSocketError) {
#ifdef _WIN32
  // Under Wine the fixture's zero-linger close reaches the client as a
  // close notice (SSL_read reports the orderly end), not as a reset.
  GTEST_SKIP() << "the fixture cannot reset a TLS connection here";
#endif
  struct Case {
    const char* name;
    std::string sent;  // what of the reply goes out before the reset
  } cases[] = {{"before the status byte", ""},
               {"in the middle of the reply", std::string("\x00\x05he", 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server({}, [&](TlsTestConnection& conn) {
      if (conn.Read(1) != "\x06") return;
      if (!c.sent.empty()) conn.Write(c.sent);
      ResetAfterwards(conn);
    });
    LeaveAnotherSocketError();
    TlsClient tls(server.Port());
    EXPECT_EQ(tls.Exchange(), "Socket Error #10054, Connection reset by peer.");
  }
}

// A send into a connection the server has reset fails with that send's own
// code and its text.
TEST(TIdSSLIOHandlerSocket, SendAfterAResetIsItsOwnSocketError) {
  TlsTestServer server({}, [](TlsTestConnection& c) { ResetAfterwards(c); });
  TlsClient tls(server.Port());
  tls.client.OpenConnection(5000);
  ASSERT_TRUE(server.WaitClosed(1));
  LeaveAnotherSocketError();
  const std::string chunk(64 * 1024, 'x');
  int code = 0;
  std::string message;
  try {
    for (int i = 0; i < 64; ++i)
      tls.client.WriteBytes(chunk.data(), static_cast<int>(chunk.size()));
  } catch (const qx::EIdSocketError& e) {
    code = e.SocketErrorCode;
    message = e.Message();
  }
  EXPECT_TRUE(code == 10054 || code == 10058) << message;
  EXPECT_EQ(message, qx::GStack()->SocketErrorText(code));
}

// Bytes after the handshake that no session key made: a TLS error naming
// OpenSSL's reason.
TEST(TIdSSLIOHandlerSocket, ForgedRecordAfterTheHandshakeIsATlsError) {
  TlsTestServer server({}, [](TlsTestConnection& c) {
    if (c.Read(1) != "\x06") return;
    const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'Z');
    qx::test::sock::Send(c.fd, record.data(), record.size());
    c.ReadSome(3000);
  });
  TlsClient tls(server.Port());
  const std::string message = tls.Exchange();
  EXPECT_TRUE(tls.sessionError) << message;
  EXPECT_FALSE(tls.tlsDetail.empty());
  EXPECT_EQ(message, "Error reading with SSL: " + tls.tlsDetail + ".");
}

// Silence in the middle of a record (its first bytes arrived, the rest
// never does) ends within one time-out: the connection's read time-out, or
// the handler's budget.
TEST(TIdSSLIOHandlerSocket, PartOfARecordThenSilenceEndsWithinOneTimeOut) {
  struct Case {
    const char* name;
    std::string partial;
    int readTimeout;
    int budget;  // 0: none
  } cases[] = {
      {"3 header bytes, read time-out", std::string("\x17\x03\x03", 3), 300, 0},
      {"3 header bytes, budget", std::string("\x17\x03\x03", 3), 0, 300},
      {"header and part of the body, read time-out",
       std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'Z'), 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server({}, [&](TlsTestConnection& conn) {
      if (conn.Read(1) != "\x06") return;
      qx::test::sock::Send(conn.fd, c.partial.data(), c.partial.size());
      conn.ReadSome(3000);  // until the client gives up
    });
    TlsClient tls(server.Port(), c.readTimeout);
    if (c.budget > 0) tls.handler.Budget = qx::TIdTimeBudget::Make(c.budget);
    const auto start = std::chrono::steady_clock::now();
    const std::string message = tls.Exchange();
    const long elapsed = MsSince(start);
    EXPECT_EQ(message.rfind("Read Timeout, last activity ", 0), 0u) << message;
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 600) << "waited more than once";
  }
}

// A server that accepts and never starts TLS: the handshake ends at the
// budget with its usual message and OpenSSL-free detail.
TEST(TIdSSLIOHandlerSocket, StalledHandshakeEndsAtTheBudget) {
  TlsTestServer::Options silent;
  silent.plain = true;
  TlsTestServer server(silent,
                       [](TlsTestConnection& c) { qx::test::ReadSome(c.fd, 1 << 20, 3000); });
  TlsClient tls(server.Port());
  tls.handler.Budget = qx::TIdTimeBudget::Make(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tls.Exchange(),
            "Error connecting with SSL. (127.0.0.1:" + std::to_string(server.Port()) + ")");
  const long elapsed = MsSince(start);
  EXPECT_EQ(tls.tlsDetail, "handshake timed out");
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 1300);
}

}  // namespace
