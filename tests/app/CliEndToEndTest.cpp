// qxtest-cli against qxtest-server, both as processes on loopback; and
// through the real proxies when scripts/peers has started them.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "Process.h"
#include "support/LoopbackPeer.h"
#include "support/ProxyPeers.h"
#include "support/ScriptedPeer.h"

namespace qx::test {
namespace {

// Whether anything connected to `listener`: a connect completes in the
// kernel's queue whether or not it is accepted, so this needs no waiting
// for the client.
bool Reached(LoopbackListener& listener) {
  int fd = listener.Accept(50);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

struct ExchangeCase {
  const char* name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> cliArgs;
  int exitCode;
  const char* lastLine;  // null: only the header line is written
};
// Shown by name in test listings rather than as raw bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) {
  *os << c.name;
}

class CliAgainstServer : public testing::TestWithParam<ExchangeCase> {};

TEST_P(CliAgainstServer, LogsWhatTheWindowWould) {
  const ExchangeCase& c = GetParam();
  DemoServer server(c.serverArgs);
  std::vector<std::string> argv{CliPath()};
  argv.insert(argv.end(), c.cliArgs.begin(), c.cliArgs.end());
  argv.push_back(server.Address());
  ProcessResult run = RunProcess(argv, 20000);
  ASSERT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, c.exitCode) << run.Out << run.Err;
  std::string expected = "Testing " + server.Address() + "\n";
  if (c.lastLine) expected += std::string(c.lastLine) + "\n";
  EXPECT_EQ(run.Out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CliAgainstServer,
    testing::Values(
        ExchangeCase{"EncryptedReply", {"--reply", "All is well."}, {}, 0, "All is well."},
        ExchangeCase{"PlainServerReply",
                     {"--plain", "Server busy, try later"},
                     {},
                     0,
                     "Server busy, try later"},
        ExchangeCase{
            "LengthNotAMultipleOf8", {"--raw", "0102030405"}, {}, 4, "Invalid decryption length"},
        ExchangeCase{"ZeroLengthReply", {"--raw", ""}, {}, 0, ""},
        ExchangeCase{"LicenceServerEndsAfterHandshake", {"--licence"}, {}, 0, nullptr}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

TEST(Cli, RefusedPortFailsPromptly) {
  const std::string target = "127.0.0.1:" + std::to_string(UnusedPort());
  ProcessResult run = RunProcess({CliPath(), target}, 10000);
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_EQ(run.Out,
            "Testing " + target + "\nSocket Error #10061, Connection refused. (" + target + ")\n");
  EXPECT_LT(run.Milliseconds, 3000);

  run = RunProcess({CliPath(), "--json", target}, 10000);
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_NE(run.Out.find("\"ok\":false,\"error\":\"Socket Error #10061, Connection refused. (" +
                         target + ")\",\"reply\":null,"),
            std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("\"appconnect\":null"), std::string::npos) << run.Out;
}

// A server that stops answering is bounded by --timeout: after the
// handshake by the read time-out, during the handshake by the handler's
// time budget (which the transport must honour in the handshake).
TEST(Cli, StalledServerEndsWithinTheTimeout) {
  {
    DemoServer server({"--stall"});
    ProcessResult run = RunProcess({CliPath(), "--timeout", "300", server.Address()}, 10000);
    EXPECT_EQ(run.ExitCode, 4);
    EXPECT_NE(run.Out.find("\nRead Timeout, last activity "), std::string::npos) << run.Out;
    EXPECT_LT(run.Milliseconds, 5000);
  }
  {
    DemoServer server({"--stall-handshake"});
    ProcessResult run = RunProcess({CliPath(), "--timeout", "300", server.Address()}, 10000);
    EXPECT_EQ(run.ExitCode, 4);
    EXPECT_NE(run.Out.find("\nError connecting with SSL. (" + server.Address() + ")\n"),
              std::string::npos)
        << run.Out;
    EXPECT_LT(run.Milliseconds, 5000);
  }
}

TEST(Cli, VerifiesAgainstTheGivenRoots) {
  const std::string dir = testing::TempDir();
  const std::string good = dir + "qxtest-good-" + std::to_string(getpid()) + ".pem";
  const std::string other = dir + "qxtest-other-" + std::to_string(getpid()) + ".pem";
  DemoServer otherServer({"--cert-out", other});
  DemoServer server({"--plain", "Server OK", "--cert-out", good});

  ProcessResult run = RunProcess({CliPath(), "--cacert", good, server.Address()}, 10000);
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  run = RunProcess({CliPath(), "--cacert", other, server.Address()}, 10000);
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_NE(run.Out.find("Error connecting with SSL."), std::string::npos) << run.Out;
  std::filesystem::remove(good);
  std::filesystem::remove(other);
}

// --cacert must name a readable regular file: a FIFO would block the
// set-up, a directory would fail late. Refused before anything connects.
TEST(Cli, RootsThatAreNoRegularFileAreAUsageError) {
  const std::string fifo = testing::TempDir() + "qxtest-fifo-" + std::to_string(getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LoopbackListener server;
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());
  for (const std::string& roots : {fifo, testing::TempDir(), fifo + "-missing"}) {
    ProcessResult run = RunProcess({CliPath(), "--cacert", roots, target}, 5000);
    EXPECT_EQ(run.ExitCode, 2) << roots;
    EXPECT_EQ(run.Out, "") << roots;
    EXPECT_NE(run.Err.find("--cacert"), std::string::npos) << run.Err;
  }
  EXPECT_FALSE(Reached(server));
  std::filesystem::remove(fifo);
}

TEST(Cli, JsonAndVerboseOutput) {
  DemoServer server({"--plain", "Server \"quoted\"\x01"});
  ProcessResult run = RunProcess({CliPath(), "--json", "-v", server.Address()}, 10000);
  EXPECT_EQ(run.ExitCode, 0);
  // One object, one line, nothing else on stdout.
  EXPECT_EQ(run.Out.rfind("{\"target\":\"" + server.Address() +
                              "\",\"proxy\":null,\"ok\":true,\"error\":null,"
                              "\"reply\":\"Server \\\"quoted\\\"\\u0001\",",
                          0),
            0u)
      << run.Out;
  EXPECT_NE(run.Out.find("\"certificate_subject\":\"/O=QxTest demo/CN=localhost\""),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(run.Out.find('\n'), run.Out.size() - 1);
  for (const char* progress :
       {"] Connecting to 127.0.0.1.\n", "] Connected.\n", "] Cipher: ", "time_appconnect: "})
    EXPECT_NE(run.Err.find(progress), std::string::npos) << progress << "\n" << run.Err;
}

TEST(Cli, UsageErrorsExitWith2) {
  ProcessResult run = RunProcess({CliPath(), "--timeout", "x", "host"}, 5000);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Out, "");
  EXPECT_NE(run.Err.find("time-out"), std::string::npos);
  EXPECT_EQ(RunProcess({CliPath(), "--version"}, 5000).ExitCode, 0);
}

// Proxy URLs and server addresses that cannot be used: exit 2, one message
// on stderr quoting none of the text, nothing on stdout, nothing reached
// (neither the listener named as proxy nor, directly, as the server).
TEST(Cli, UnusableProxiesAndPortsAreUsageErrors) {
  LoopbackListener listener;
  const std::string port = std::to_string(listener.Port());
  const std::string target = "127.0.0.1:" + port;
  // The listener's port plus 65536: wrapped to 16 bits it is the listener.
  const std::string wrapped = std::to_string(listener.Port() + 65536);
  const struct {
    std::vector<std::string> args;
    std::string env;
    const char* says;
  } cases[] = {
      {{"-x", "socks5://[::1]:" + port, target}, "", "-x: bracketed"},
      {{"-x", "socks5://secret@[::1]", target}, "", "-x: bracketed"},
      {{"-x", "http://secret:b:" + port, target}, "", "-x: bad proxy host"},
      {{"-x", "http://127.0.0.1:0", target}, "", "-x: bad proxy port"},
      {{"-x", "http://u:secret@127.0.0.1:" + wrapped, target}, "", "-x: bad proxy port"},
      {{"-x", "user:secret://127.0.0.1:" + port, target}, "", "-x: unsupported proxy scheme"},
      {{"--proxy=http://user/secret", target}, "", "--proxy: bad proxy host"},
      {{"-x", "http://secret\r\n:" + port, target}, "", "-x: bad proxy host"},
      {{"127.0.0.1:" + wrapped}, "", "bad server port"},
      {{"127.0.0.1:-61103"}, "", "bad server port"},
      {{"127.0.0.1:0x" + std::to_string(listener.Port())}, "", "bad server port"},
      {{"127.0.0.1\r\nX-Header: 1:" + port}, "", "bad server host"},
      {{"127.0.0.1 :" + port}, "", "bad server host"},
      {{target}, "https_proxy=socks5://secret@[::1]:" + port, "https_proxy: "},
      {{target}, "ALL_PROXY=http://u:secret@127.0.0.1:" + wrapped, "ALL_PROXY: bad proxy port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{CliPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    ProcessResult run = RunProcess(argv, 5000, env);
    const std::string shown = testing::PrintToString(c.args) + " " + c.env;
    EXPECT_EQ(run.ExitCode, 2) << shown;
    EXPECT_EQ(run.Out, "") << shown;
    EXPECT_EQ(run.Err.rfind(std::string("qxtest-cli: ") + c.says, 0), 0u) << shown << run.Err;
    EXPECT_EQ(run.Err.find("secret"), std::string::npos) << shown << run.Err;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 2) << shown << run.Err;
    EXPECT_FALSE(Reached(listener)) << shown;
  }
}

// With too little address space for a thread the test still ends with a
// line and exit 4 (once it ended in terminate and status 134).
TEST(Cli, UnderAMemoryLimitTheTestFailsWithALine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::string target = "127.0.0.1:" + std::to_string(UnusedPort());
  for (const char* limit : {"8000", "16000"}) {
    ProcessResult run =
        RunProcess({"/bin/sh", "-c", std::string("ulimit -v ") + limit + "; exec \"$0\" \"$1\"",
                    CliPath(), target},
                   10000);
    EXPECT_EQ(run.ExitCode, 4) << limit << "\n" << run.Err;
    ASSERT_EQ(run.Out.rfind("Testing " + target + "\n", 0), 0u) << limit << "\n" << run.Out;
    EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 2) << limit << "\n" << run.Out;
    EXPECT_EQ(run.Err.find("terminate"), std::string::npos) << run.Err;
  }
}

// The SOCKS4 user ID comes from the proxy URL or from QXTEST_PROXY_USER;
// the password never goes to the proxy. The peer refuses the request (91)
// after reading exactly the request expected.
TEST(Cli, Socks4UserIdFromTheUrlOrTheEnvironment) {
  const std::string header = std::string("\x04\x01\x11\x51", 4);  // connect to port 4433
  const std::string ipv4 = std::string("\x7f\x00\x00\x01", 4);
  const std::string placeholder = std::string("\x00\x00\x00\x01", 4);
  const struct {
    const char* name;
    std::string url;  // PORT: the peer's port
    std::string env;
    std::string request;
  } cases[] = {
      {"socks4Url", "socks4://alice:pw@127.0.0.1:PORT", "", header + ipv4 + "alice" + '\0'},
      {"socks4Env", "socks4://127.0.0.1:PORT", "QXTEST_PROXY_USER=bob:pw",
       header + ipv4 + "bob" + '\0'},
      {"socks4aUrl", "socks4a://al%40ice:pw@127.0.0.1:PORT", "",
       header + placeholder + "al@ice" + '\0' + "127.0.0.1" + '\0'},
      {"socks4aEnv", "socks4a://127.0.0.1:PORT", "QXTEST_PROXY_USER=bob",
       header + placeholder + "bob" + '\0' + "127.0.0.1" + '\0'},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({ScriptedPeer::Read(c.request.size()),
                       ScriptedPeer::Send(std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8))});
    std::string url = c.url;
    url.replace(url.find("PORT"), 4, std::to_string(peer.Port()));
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    ProcessResult run = RunProcess({CliPath(), "-x", url, "127.0.0.1:4433"}, 10000, env);
    EXPECT_EQ(run.ExitCode, 4) << c.name;
    EXPECT_EQ(run.Out,
              "Testing 127.0.0.1:4433\nUsing proxy on 127.0.0.1:" + std::to_string(peer.Port()) +
                  "\nRequest rejected or failed. (127.0.0.1:4433)\n")
        << c.name;
    EXPECT_EQ(peer.Received(), c.request) << c.name;
  }

  // SOCKS4A: user ID and host name together at most 254 bytes; more is
  // refused before anything is sent.
  ScriptedPeer peer({});
  const std::string longHost = std::string(64, 'q') + ".example";
  ProcessResult run = RunProcess(
      {CliPath(), "-x",
       "socks4a://" + std::string(190, 'u') + "@127.0.0.1:" + std::to_string(peer.Port()),
       longHost + ":4433"},
      10000);
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_NE(run.Out.find("\nSOCKS4A user ID with host name is too long (at most 254 bytes). ("),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(peer.Received(), "");
}

// The proxy variables, no_proxy, -x and -x "" as the test sees them: the
// proxy line and the address of the refused connect tell which way it went.
TEST(Cli, ProxyFromTheEnvironmentEndToEnd) {
  const std::string target = "127.0.0.1:" + std::to_string(UnusedPort());
  const std::string proxy = "127.0.0.1:" + std::to_string(UnusedPort());
  const std::string other = "127.0.0.1:" + std::to_string(UnusedPort());
  const std::string refused = "Socket Error #10061, Connection refused. (" + target + ")\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
    const char* verbose;
  } cases[] = {
      {{}, {"https_proxy=http://" + proxy}, "Using proxy on " + proxy + "\n", "from https_proxy"},
      {{}, {"ALL_PROXY=socks5://" + proxy}, "Using proxy on " + proxy + "\n", "from ALL_PROXY"},
      {{},
       {"https_proxy=http://" + proxy, "NO_PROXY=example.com, 127.0.0.1"},
       "",
       "exempt by NO_PROXY"},
      {{"--noproxy", ""},
       {"https_proxy=http://" + proxy, "no_proxy=*"},
       "Using proxy on " + proxy + "\n",
       "from https_proxy"},
      {{"-x", ""}, {"https_proxy=http://" + proxy}, "", "No proxy"},
      {{"-x", other}, {"https_proxy=http://" + proxy}, "Using proxy on " + other + "\n", "from -x"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{CliPath(), "-v"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(target);
    ProcessResult run = RunProcess(argv, 10000, c.env);
    const std::string shown = testing::PrintToString(c.args) + testing::PrintToString(c.env);
    EXPECT_EQ(run.ExitCode, 4) << shown;
    EXPECT_EQ(run.Out, "Testing " + target + "\n" + c.out + refused) << shown;
    EXPECT_NE(run.Err.find(c.verbose), std::string::npos) << shown << "\n" << run.Err;
  }
}

// Output that cannot be written is a failure, not a pass.
TEST(Cli, LostOutputExits4) {
  DemoServer server({"--plain", "Server fine"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{server.Address()}, {"--json", server.Address()}, {"--help"}}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", CliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult run = RunProcess(argv, 10000);
    EXPECT_EQ(run.ExitCode, 4) << testing::PrintToString(args);
    EXPECT_NE(run.Err.find("qxtest-cli: cannot write to standard output: No space left on device"),
              std::string::npos)
        << run.Err;
  }
}

// Runs `argv` with its stdout and stderr on a terminal; returns what it
// wrote there.
std::string RunOnTerminal(const std::vector<std::string>& argv) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string out;
  pollfd fd{master, POLLIN, 0};
  while (::poll(&fd, 1, 10000) > 0) {
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// A reply that holds terminal controls is shown escaped on a terminal and
// byte for byte anywhere else.
TEST(Cli, ControlCharactersEscapedOnATerminalOnly) {
  const std::string reply = "Server \x1b]0;owned\x07\x1b[2J\r\nfake line";
  DemoServer server({"--plain", reply, "--count", "2"});
  const std::string screen = RunOnTerminal({CliPath(), server.Address()});
  EXPECT_NE(screen.find("Server \\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0afake line"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;

  ProcessResult run = RunProcess({CliPath(), server.Address()}, 10000);
  EXPECT_EQ(run.Out, "Testing " + server.Address() + "\n" + reply + "\n");
}

// --max-time bounds the whole test: a server that stalls after the
// handshake is given up on at the total limit, well before --timeout.
// Relies on the transport honouring the handler's time budget in reads.
TEST(Cli, MaxTimeBoundsTheWholeTest) {
  DemoServer server({"--stall"});
  ProcessResult run =
      RunProcess({CliPath(), "--timeout", "20000", "--max-time", "500", server.Address()}, 15000);
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_NE(run.Out.find("\nRead Timeout, last activity "), std::string::npos) << run.Out;
  EXPECT_LT(run.Milliseconds, 5000);
}

struct ProxyPath {
  const char* name;
  int port;
  std::string url;  // %d: the proxy port
};
// Shown by name in test listings rather than as raw bytes.
void PrintTo(const ProxyPath& c, std::ostream* os) {
  *os << c.name;
}

class CliThroughProxy : public testing::TestWithParam<ProxyPath> {};

TEST_P(CliThroughProxy, ReachesTheServerAndHidesCredentials) {
  const ProxyPath& p = GetParam();
  if (!peers::Listening(p.port))
    GTEST_SKIP() << p.name << " proxy not running on port " << p.port << ": start scripts/peers";
  DemoServer server({"--plain", "Server via proxy"});
  char url[256];
  std::snprintf(url, sizeof url, p.url.c_str(), p.port);
  ProcessResult run = RunProcess({CliPath(), "-v", "--json", "-x", url, server.Address()}, 20000);
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("\"reply\":\"Server via proxy\""), std::string::npos) << run.Out;
  EXPECT_EQ((run.Out + run.Err).find(peers::Password), std::string::npos);

  run = RunProcess({CliPath(), "-x", url, server.Address()}, 20000);
  EXPECT_EQ(run.Out, "Testing " + server.Address() + "\nUsing proxy on 127.0.0.1:" +
                         std::to_string(p.port) + "\nServer via proxy\n");
}

INSTANTIATE_TEST_SUITE_P(
    RealProxies, CliThroughProxy,
    testing::Values(ProxyPath{"DanteSocks4", peers::DanteNoAuth, "socks4://127.0.0.1:%d"},
                    ProxyPath{"DanteSocks4UserId", peers::DanteNoAuth,
                              "socks4://someone:peerpass@127.0.0.1:%d"},
                    ProxyPath{"SshSocks4aUserId", peers::SshSocks,
                              "socks4a://someone:peerpass@127.0.0.1:%d"},
                    ProxyPath{"SshSocks4a", peers::SshSocks, "socks4a://127.0.0.1:%d"},
                    ProxyPath{"MicrosocksSocks5Auth", peers::MicrosocksAuth,
                              "socks5h://peeruser:peerpass@127.0.0.1:%d"},
                    ProxyPath{"TinyproxyHttpAuth", peers::TinyproxyAuth,
                              "http://peeruser:peerpass@127.0.0.1:%d"}),
    [](const testing::TestParamInfo<ProxyPath>& info) { return info.param.name; });

}  // namespace
}  // namespace qx::test
