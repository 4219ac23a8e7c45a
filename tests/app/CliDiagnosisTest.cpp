// qxtest-cli's diagnosis against hostile peers, as processes on loopback:
// where the test stopped, the layer's own words for the cause, the class of
// the hint and the warnings, while stdout's log lines stay what they were.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "Process.h"
#include "support/ProxyPeers.h"
#include "support/ScriptedPeer.h"
#include "support/TlsTestServer.h"

namespace qx::test {
namespace {

using nlohmann::json;

// A listener whose accept queue is full, so that the next connect is
// neither accepted nor refused: its SYN is dropped.
class FullListener {
 public:
  // Binds to loopback port 0, reads the kernel's choice back with getsockname, then connects three
  // non-blocking sockets to the same address so that they occupy the queue that backlog 0 leaves.
  // Non-blocking lets each connect return at once instead of waiting to be accepted. The 50 ms
  // pause gives the loopback handshakes time to finish before a test connects. The calls' results
  // are not checked.
  FullListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 0);
    // addr was zeroed, so bind took port 0; this rewrites addr with the real port, and the fillers
    // below connect to that same addr.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    usleep(50 * 1000);
  }
  // The fillers close before the listener, so nothing is left queued on it.
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  // Kept open for the listener's whole life; each is closed only in the destructor.
  std::vector<int> fillers_;
};

// Whatever one case talks to: a server, and for proxy cases the proxy.
struct Peers {
  std::unique_ptr<TlsTestServer> tls;
  std::unique_ptr<ScriptedPeer> scripted;
  std::unique_ptr<DemoServer> demo;
  std::unique_ptr<FullListener> full;
  // 0 means the case started no server; the test then targets UnusedPort(), so the connect is
  // refused or never resolves.
  int serverPort = 0;
  // Replaces "{proxy}" in the case's args and adds the "Using proxy on" line to the expected
  // stdout.
  int proxyPort = 0;  // 0: no proxy
};

// The client's connect to this port is neither accepted nor refused, so only its own time-out ends
// it.
void Unanswered(Peers& p) {
  p.full = std::make_unique<FullListener>();
  p.serverPort = p.full->Port();
}

// Answers the greeting the way the product's server does, in plain text.
void AnswerGreeting(TlsTestConnection& c) {
  // Only a first byte of 0x06 gets an answer. The count 11 covers the two leading bytes and the
  // nine of "Server OK", the reply the log-line check expects by default.
  if (c.Read(1) == "\x06") c.Write(std::string("\x01\x09Server OK", 11));
}

// Returns a starter rather than a server, so each of the test's two runs builds its own server
// from the captured options and handler.
std::function<void(Peers&)> Tls(TlsServerOptions options,
                                TlsTestServer::Handler handler = AnswerGreeting) {
  return [options, handler](Peers& p) {
    p.tls = std::make_unique<TlsTestServer>(options, handler);
    p.serverPort = p.tls->Port();
  };
}

// A plain-text server that says `text` once the client has sent something.
std::function<void(Peers&)> PlainText(std::string text) {
  // plain is set, so the server speaks no TLS and the client's handshake meets raw text.
  TlsServerOptions options;
  options.plain = true;
  return Tls(options, [text](TlsTestConnection& c) {
    // The text goes out as soon as the connection opens; ReadSome(2000) then reads what the client
    // sent before the handler returns.
    c.Write(text);
    c.ReadSome(2000);
  });
}

// The arguments go to the DemoServer unchanged; Demo({}) starts it with none.
std::function<void(Peers&)> Demo(std::vector<std::string> args) {
  return [args](Peers& p) {
    p.demo = std::make_unique<DemoServer>(args);
    p.serverPort = p.demo->Port();
  };
}

// The demo server behind a scripted proxy.
std::function<void(Peers&)> ScriptedProxy(std::vector<ScriptedPeer::Step> script) {
  // The demo server starts first, so serverPort is the demo's and the target names it. The
  // scripted peer only fills proxyPort.
  return [script](Peers& p) {
    Demo({})(p);
    p.scripted = std::make_unique<ScriptedPeer>(script);
    p.proxyPort = p.scripted->Port();
  };
}

// The demo server behind one of the shared real proxies.
std::function<void(Peers&)> RealProxy(int port) {
  // Starts no proxy: port names a shared proxy that must already run, which the test checks
  // through the case's proxyRealPort.
  return [port](Peers& p) {
    Demo({})(p);
    p.proxyPort = port;
  };
}

// Each certificate file is paired with TestCertificates().ServerKeyFile.
TlsServerOptions WithCert(const std::string& certFile) {
  TlsServerOptions options;
  options.certFile = certFile;
  options.keyFile = TestCertificates().ServerKeyFile;
  return options;
}

// Exactly one of the two flags is set: true leaves only TLS 1.3, false only TLS 1.0.
TlsServerOptions OnlyTls(bool tls13) {
  TlsServerOptions options;
  options.tls13Only = tls13;
  options.tls10Only = !tls13;
  return options;
}

// Passing cases set phase, detail and hint to null; a failing case's phase also sets the expected
// exit code to 4.
struct DiagnosisCase {
  const char* name;
  std::function<void(Peers&)> start;
  std::string host;                   // the server's host; "{port}" follows
  std::vector<std::string> args;      // "{proxy}": SCHEME is in the text, then 127.0.0.1:port
  const char* phase;                  // null: the test passes
  const char* detail;                 // a part of "detail"; null: detail is null
  const char* hint;                   // the hint's class; null: no hint
  std::vector<std::string> warnings;  // the warnings' classes, in order
  const char* logLine;                // the last line on stdout; null: the reply "Server OK"
  // Left at 0 by most cases, since aggregate initialisation fills it only where the case lists it.
  int proxyRealPort = 0;              // a shared proxy the case needs running
};
// googletest prints a parameter through this, so failures show the case's name instead of raw
// bytes.
void PrintTo(const DiagnosisCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Replace(std::string text, const std::string& field, const std::string& value) {
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at))
    text.replace(at, field.size(), value);
  return text;
}

class CliDiagnosis : public testing::TestWithParam<DiagnosisCase> {};

TEST_P(CliDiagnosis, NamesPhaseCauseAndHint) {
  const DiagnosisCase& c = GetParam();
  // Cases on a shared proxy check through QX_REQUIRE_PEER that it is running before any process
  // starts.
  if (c.proxyRealPort) QX_REQUIRE_PEER(c.name, c.proxyRealPort);
  // Fresh peers for each run: a scripted one serves a single connection.
  for (const bool asJson : {true, false}) {
    SCOPED_TRACE(asJson ? "--json" : "log lines");
    Peers peers;
    c.start(peers);
    const std::string target =
        c.host + ":" + std::to_string(peers.serverPort ? peers.serverPort : UnusedPort());
    const std::string proxy = "127.0.0.1:" + std::to_string(peers.proxyPort);
    // A case's own args follow these, so ConnectTimeout's "--timeout 500" comes after the 5000 on
    // the command line; the target is always last.
    std::vector<std::string> argv{CliPath(), "--timeout", "5000"};
    if (asJson) argv.push_back("--json");
    for (const std::string& arg : c.args) argv.push_back(Replace(arg, "{proxy}", proxy));
    argv.push_back(target);
    // 20000 ms bounds the whole process. A run that hits it fails the iteration at once, since no
    // other check would mean anything.
    ProcessResult run = RunProcess(argv, 20000);
    ASSERT_FALSE(run.TimedOut);
    // The exit code is 4 whenever a phase is expected, else 0.
    EXPECT_EQ(run.ExitCode, c.phase ? 4 : 0) << run.Out << run.Err;
    if (c.hint) {
      // The leading newline makes a hint at the very start of stderr match too, so "hint: " must
      // begin a line.
      EXPECT_NE(("\n" + run.Err).find("\nhint: "), std::string::npos) << run.Err;
    } else {
      // With no hint expected, "hint:" must not appear anywhere in stderr.
      EXPECT_EQ(run.Err.find("hint:"), std::string::npos) << run.Err;
    }
    // stderr shows only whether warnings exist; their classes and order are checked in the JSON
    // below.
    EXPECT_EQ(run.Err.find("warning:") != std::string::npos, !c.warnings.empty()) << run.Err;
    if (!asJson) {
      // stdout holds the log lines, as before.
      std::string expected = "Testing " + target + "\n";
      if (peers.proxyPort) expected += "Using proxy on " + proxy + "\n";
      expected += Replace(c.logLine ? c.logLine : "Server OK", "{target}", target) + "\n";
      EXPECT_EQ(run.Out, expected);
      // Without --json stdout is not JSON, so the checks below apply only to the --json run.
      continue;
    }
    const json out = json::parse(run.Out);
    if (c.phase) {
      EXPECT_EQ(out["phase"], c.phase) << run.Out;
    } else {
      EXPECT_TRUE(out["phase"].is_null()) << run.Out;
    }
    if (c.detail) {
      ASSERT_TRUE(out["detail"].is_string()) << run.Out;
      // Only a part is matched, so the case names the telling words and not the whole message.
      EXPECT_NE(out["detail"].get<std::string>().find(c.detail), std::string::npos) << run.Out;
    } else {
      EXPECT_TRUE(out["detail"].is_null()) << run.Out;
    }
    if (c.hint) {
      ASSERT_TRUE(out["hint"].is_object()) << run.Out;
      EXPECT_EQ(out["hint"]["class"], c.hint) << run.Out;
      // The hint's text in the JSON must also appear in stderr as a complete "hint: " line.
      EXPECT_NE(run.Err.find("hint: " + out["hint"]["text"].get<std::string>() + "\n"),
                std::string::npos)
          << run.Err;
    } else {
      EXPECT_TRUE(out["hint"].is_null()) << run.Out;
    }
    std::vector<std::string> warnings;
    for (const json& w : out["warnings"]) warnings.push_back(w["class"]);
    EXPECT_EQ(warnings, c.warnings) << run.Out;
    // A test that got through the handshake shows the chain.
    EXPECT_EQ(out["certificates"].empty(), out["timings"]["appconnect"].is_null()) << run.Out;
  }
}

// An IP literal needs no name look-up; only the first case goes through "localhost".
const std::string kLocal = "127.0.0.1";

// Case names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    HostilePeers, CliDiagnosis,
    testing::Values(
        DiagnosisCase{"DemoServerPlainReply",
                      Demo({"--plain", "Server OK"}),
                      "localhost",
                      {},
                      nullptr,
                      nullptr,
                      nullptr,
                      {},
                      nullptr},
        DiagnosisCase{"ConnectTimeout",
                      Unanswered,
                      kLocal,
                      {"--timeout", "500"},
                      "connect",
                      nullptr,
                      "connect_timeout",
                      {},
                      "Connect timed out. ({target})"},
        DiagnosisCase{"Refused",
                      [](Peers&) {},
                      kLocal,
                      {},
                      "connect",
                      "Connection refused",
                      "refused",
                      {},
                      "Socket Error #10061, Connection refused. ({target})"},
        DiagnosisCase{"HostNotFound",
                      [](Peers&) {},
                      std::string(64, 'q') + ".invalid",
                      {},
                      "resolve",
                      "Host not found",
                      "host_not_found",
                      {},
                      "Socket Error #11001, Host not found. ({target})"},
        DiagnosisCase{"HttpResponder",
                      PlainText("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
                      kLocal,
                      {},
                      "tls",
                      "wrong version number",
                      "not_tls_http",
                      {},
                      "Error connecting with SSL. ({target})"},
        DiagnosisCase{"SshBanner",
                      PlainText("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"),
                      kLocal,
                      {},
                      "tls",
                      "wrong version number",
                      "not_tls_ssh",
                      {},
                      "Error connecting with SSL. ({target})"},
        DiagnosisCase{"MailBanner",
                      PlainText("220 mail ESMTP ready\r\n"),
                      kLocal,
                      {},
                      "tls",
                      "wrong version number",
                      "not_tls_text",
                      {},
                      "Error connecting with SSL. ({target})"},
        DiagnosisCase{"Tls13Only",
                      Tls(OnlyTls(true)),
                      kLocal,
                      {},
                      "tls",
                      "alert protocol version",
                      "tls13_only",
                      {},
                      "Error connecting with SSL. ({target})"},
        DiagnosisCase{"Tls10Only",
                      Tls(OnlyTls(false)),
                      kLocal,
                      {},
                      "tls",
                      "wrong ssl version",
                      "tls_too_old",
                      {},
                      "Error connecting with SSL. ({target})"},
        DiagnosisCase{"UntrustedWithCacert",
                      Tls({}),
                      kLocal,
                      {"--cacert", TestCertificates().OtherRootCertFile},
                      "tls",
                      "certificate verify failed: unable to get local issuer certificate",
                      "untrusted_certificate",
                      {},
                      "Error connecting with SSL. ({target})"},
        DiagnosisCase{"ClosesAfterHandshake",
                      Tls({}, [](TlsTestConnection&) {}),
                      kLocal,
                      {},
                      "exchange",
                      nullptr,
                      "closed_after_handshake",
                      {"certificate_expiring", "host_name_mismatch"},
                      "Connection Closed Gracefully."},
        DiagnosisCase{"UnexpectedReply",
                      Demo({"--raw", "0102030405"}),
                      kLocal,
                      {},
                      "exchange",
                      nullptr,
                      "unexpected_reply",
                      {},
                      "Invalid decryption length"},
        DiagnosisCase{"ExpiredCertificate",
                      Tls(WithCert(TestCertificates().ExpiredCertFile)),
                      kLocal,
                      {},
                      nullptr,
                      nullptr,
                      nullptr,
                      {"certificate_expired"},
                      nullptr},
        DiagnosisCase{"NotYetValidCertificate",
                      Tls(WithCert(TestCertificates().NotYetValidCertFile)),
                      kLocal,
                      {},
                      nullptr,
                      nullptr,
                      nullptr,
                      {"certificate_not_yet_valid"},
                      nullptr},
        DiagnosisCase{"NameMismatch",
                      Tls({}),
                      kLocal,
                      {},
                      nullptr,
                      nullptr,
                      nullptr,
                      {"certificate_expiring", "host_name_mismatch"},
                      nullptr},
        DiagnosisCase{"HttpProxyWhereSocksExpected",
                      ScriptedProxy({ScriptedPeer::Read(3),
                                     ScriptedPeer::Send("HTTP/1.0 400 Bad Request\r\n\r\n"),
                                     ScriptedPeer::Close()}),
                      kLocal,
                      {"-x", "socks5://{proxy}"},
                      "proxy",
                      "HTTP/1.0 400 Bad Request",
                      "proxy_type_mismatch",
                      {},
                      "Invalid socks authentication method. ({target})"},
        DiagnosisCase{"SocksProxyWhereHttpExpected",
                      RealProxy(peers::MicrosocksNoAuth),
                      kLocal,
                      {"-x", "http://{proxy}"},
                      "proxy",
                      "05 ff",
                      "proxy_type_mismatch",
                      {},
                      "Connection Closed Gracefully. ({target})",
                      peers::MicrosocksNoAuth},
        DiagnosisCase{"Socks5ProxyWhereSocks4Expected",
                      RealProxy(peers::MicrosocksNoAuth),
                      kLocal,
                      {"-x", "socks4://{proxy}"},
                      "proxy",
                      "05 ff",
                      "proxy_type_mismatch",
                      {},
                      "Connection Closed Gracefully. ({target})",
                      peers::MicrosocksNoAuth},
        DiagnosisCase{"ProxyAuthRequired",
                      RealProxy(peers::TinyproxyAuth),
                      kLocal,
                      {"-x", "http://{proxy}"},
                      "proxy",
                      "407",
                      "proxy_auth_required",
                      {},
                      "Proxy Authentication Required ({target})",
                      peers::TinyproxyAuth}),
    [](const testing::TestParamInfo<DiagnosisCase>& info) { return info.param.name; });

// -v shows the chain after the handshake; the verdict and stdout do not
// depend on the warnings.
TEST(CliDiagnosisVerbose, PrintsTheCertificateChain) {
  // The expired certificate still lets the exchange pass; its expiry shows up only on stderr.
  TlsTestServer server(WithCert(TestCertificates().ExpiredCertFile), AnswerGreeting);
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());
  ProcessResult run = RunProcess({CliPath(), "-v", target}, 20000);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  // With -v, stdout is the same as without it.
  EXPECT_EQ(run.Out, "Testing " + target + "\nServer OK\n");
  // Each part need only appear somewhere in stderr, so other output around it does not matter.
  for (const char* part :
       {"* Certificate 0 (server):\n", "*   subject:     /C=NZ/O=QxTest/CN=qxtest.server\n",
        "*   issuer:      /O=QxTest/CN=QxTest Root CA\n", "(expired 2 days ago)\n",
        "*   key:         EC 256 bits\n", "*   IP addresses: 127.0.0.1\n",
        "\nwarning: The server's certificate expired on "})
    EXPECT_NE(run.Err.find(part), std::string::npos) << part << "\n" << run.Err;
}

}  // namespace
}  // namespace qx::test
