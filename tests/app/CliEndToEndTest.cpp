// qxtest-cli against qxtest-server, both as processes on loopback; and
// through the real proxies when scripts/peers has started them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
// handshake by the read time-out, during the handshake by the receive
// limit on the socket.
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
                    ProxyPath{"SshSocks4a", peers::SshSocks, "socks4a://127.0.0.1:%d"},
                    ProxyPath{"MicrosocksSocks5Auth", peers::MicrosocksAuth,
                              "socks5h://peeruser:peerpass@127.0.0.1:%d"},
                    ProxyPath{"TinyproxyHttpAuth", peers::TinyproxyAuth,
                              "http://peeruser:peerpass@127.0.0.1:%d"}),
    [](const testing::TestParamInfo<ProxyPath>& info) { return info.param.name; });

}  // namespace
}  // namespace qx::test
