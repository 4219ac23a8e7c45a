// The demo server: its command line and certificate in process, and
// qxtest-server as a process under many clients at once and under clients
// that stall, dribble, never close or reset at any byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Process.h"
#include "app/ServerTest.h"
#include "tls/IdSSLOpenSSL.h"
#include "tools/DemoCertificate.h"
#include "tools/DemoServer.h"
#include "tools/DemoServerOptions.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, which wall-clock changes do not move, as a double so that
// fractions of a millisecond are kept.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ------------------------------------------------------------ command line

struct OptionCase {
  // Doubles as the generated test's name through the lambda given to INSTANTIATE_TEST_SUITE_P, so
  // each must be unique and made only of letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  // Matched as a substring of the message, so a short fragment such as "for --port" is enough.
  const char* refusal;  // part of the message; null: accepted
};
// googletest picks up this overload, so a failing case prints its name rather than the raw bytes
// of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}

class DemoServerOptionsTable : public testing::TestWithParam<OptionCase> {};

TEST_P(DemoServerOptionsTable, AcceptsOrRefusesWithAReason) {
  const OptionCase& c = GetParam();
  // Without a refusal the parse must succeed; with one it must throw EDemoServerOptionError. Any
  // other exception type escapes and fails the test, and no throw at all is reported as
  // "accepted".
  if (!c.refusal) {
    EXPECT_NO_THROW(ParseDemoServerOptions(c.args));
    return;
  }
  try {
    ParseDemoServerOptions(c.args);
    ADD_FAILURE() << "accepted";
  } catch (const EDemoServerOptionError& e) {
    EXPECT_NE(e.Message().find(c.refusal), std::string::npos) << e.Message();
  }
}

// The table pairs each limit with the first value past it: port 65535 is accepted and 65536
// refused with the range message, a 255-character --plain reply is accepted and 256 refused, and
// an even-length mixed-case hex --raw is accepted while odd length, a sign or a space is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DemoServerOptionsTable,
    testing::Values(OptionCase{"PortZero", {"--port", "0"}, nullptr},
                    OptionCase{"PortHighest", {"--port", "65535"}, nullptr},
                    OptionCase{"EmptyRaw", {"--raw", ""}, nullptr},
                    OptionCase{"RawBothCases", {"--raw", "0aFf"}, nullptr},
                    OptionCase{"LongestPlainReply", {"--plain", std::string(255, 'S')}, nullptr},
                    OptionCase{"PortLeadingSpace", {"--port", " 5"}, "bad value \" 5\" for --port"},
                    OptionCase{"PortTrailingSpace", {"--port", "5 "}, "for --port"},
                    OptionCase{"PortPlus", {"--port", "+5000"}, "for --port"},
                    OptionCase{"PortMinus", {"--port", "-1"}, "for --port"},
                    OptionCase{"PortHex", {"--port", "0x10"}, "for --port"},
                    OptionCase{"PortEmpty", {"--port", ""}, "for --port"},
                    OptionCase{"PortTooHigh", {"--port", "65536"}, "from 0 to 65535"},
                    OptionCase{"CountHuge", {"--count", "99999999999999999999"}, "for --count"},
                    OptionCase{"TimeoutZero", {"--timeout", "0"}, "from 1 to 86400000"},
                    OptionCase{"MaxClientsZero", {"--max-clients", "0"}, "for --max-clients"},
                    OptionCase{"RawNegative", {"--raw", "-1"}, "for --raw"},
                    OptionCase{"RawOddLength", {"--raw", "abc"}, "for --raw"},
                    OptionCase{"RawSpace", {"--raw", " a"}, "for --raw"},
                    OptionCase{"ReplyTooLong", {"--plain", std::string(256, 'S')}, "255"},
                    OptionCase{"MissingValue", {"--port"}, "needs a value"},
                    OptionCase{"EmptyCertOut", {"--cert-out", ""}, "--cert-out"},
                    OptionCase{"Unknown", {"--ports", "1"}, "unknown option \"--ports\""}),
    [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(DemoServerOptions, ReadsEveryOptionAndTheHelpDescribesIt) {
  // Every option in one call, so an option that resets another would show up in the checks below.
  const TDemoServerOptions o = ParseDemoServerOptions(
      {"--port", "4433", "--count", "7", "--plain", "Server up", "--licence", "--stall",
       "--stall-handshake", "--cert-out", "c.pem", "--timeout", "250", "--max-clients", "3"});
  EXPECT_EQ(o.Port, 4433);
  EXPECT_EQ(o.Count, 7);
  EXPECT_EQ(o.Reply, "Server up");
  // --plain both stores the text and sets the reply kind.
  EXPECT_EQ(o.Kind, TDemoServerOptions::rkPlain);
  EXPECT_TRUE(o.Licence && o.Stall && o.StallHandshake);
  EXPECT_EQ(o.CertOut, "c.pem");
  EXPECT_EQ(o.TimeoutMs, 250);
  EXPECT_EQ(o.MaxClients, 3);
  // "00ff" must become the two bytes 0x00 and 0xFF; the length is passed explicitly because the
  // embedded NUL would end a C-string literal.
  EXPECT_EQ(DemoReplyText(ParseDemoServerOptions({"--raw", "00ff"})), std::string("\0\xff", 2));
  EXPECT_TRUE(ParseDemoServerOptions({"--help"}).Help);
  // Each option the parser knows must also be named in the usage text.
  for (const char* option :
       {"--port", "--count", "--reply", "--plain", "--raw", "--licence", "--stall",
        "--stall-handshake", "--cert-out", "--timeout", "--max-clients", "--help"})
    EXPECT_NE(std::string(DemoServerUsage).find(option), std::string::npos) << option;
}

// ------------------------------------------------------------ files

// A private folder for one test, set as TMPDIR of this process (for the
// certificate in process) or of the server (for the server process).
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, which C++17's non-const data()
    // allows, and creates the folder with owner-only access.
    std::string pattern = (fs::temp_directory_path() / "qxtest-tools.XXXXXX").string();
    // A failed ASSERT in SetUp skips the test body, and dir_ then stays empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes whatever the test left, including the certificate folders, so a failing test does not
  // leave files in the shared temp folder.
  void TearDown() override { fs::remove_all(dir_); }
  bool Empty() const { return fs::is_empty(dir_); }
  // Passed in the server process's environment, so its certificate files land in this test's
  // folder, where Empty() can check them.
  std::string TmpEnv() const { return "TMPDIR=" + dir_; }

  std::string dir_;
};

fs::perms Mode(const std::string& path) {
  // Masking with perms::all drops the set-id and sticky bits, so the results compare exactly
  // against owner_all or owner_read|owner_write.
  return fs::status(path).permissions() & fs::perms::all;
}

using DemoCertificateTest = TempDirTest;

TEST_F(DemoCertificateTest, KeyIsPrivateAndGoesWithTheObject) {
  // TMPDIR is set only around the constructor, so the certificate's folder is made under dir_ and
  // later tests in the process see the usual temp folder.
  setenv("TMPDIR", dir_.c_str(), 1);
  std::string folder;
  {
    TDemoCertificate certificate("localhost");
    folder = certificate.Folder();
    unsetenv("TMPDIR");
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(dir_));
    EXPECT_EQ(Mode(folder), fs::perms::owner_all);
    // Key and certificate must both be 0600 and the folder 0700.
    EXPECT_EQ(Mode(certificate.KeyFile()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Mode(certificate.CertFile()), fs::perms::owner_read | fs::perms::owner_write);

    // A read-only memory BIO over the PEM text; BIO_new_mem_buf takes an int length, hence the
    // cast.
    std::unique_ptr<::BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificate.CertificatePem().data(),
                        static_cast<int>(certificate.CertificatePem().size())),
        BIO_free);
    std::unique_ptr<::X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(cert);
    char subject[256];
    // X509_NAME_oneline gives the slash-separated "/O=.../CN=..." form, cut to fit the 256-byte
    // buffer.
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/O=QxTest demo/CN=localhost");
  }
  // Leaving the block destroys the certificate, which must remove its whole folder and leave dir_
  // empty.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(Empty());
}

TEST_F(DemoCertificateTest, UnwritableCopyRaisesAndLeavesNothing) {
  // Two paths that cannot be written: a file in a folder that does not exist, and an existing
  // folder, which cannot be opened as a file.
  for (const std::string& path : {dir_ + "/no-such-folder/cert.pem", dir_}) {
    try {
      WriteCertificateFile(path, "PEM");
      ADD_FAILURE() << path;
    } catch (const EDemoCertificateError& e) {
      // rfind(prefix, 0) == 0 is a starts-with test. The OS reason after the colon differs between
      // the two paths, so it is not compared.
      EXPECT_EQ(e.Message().rfind("cannot write the certificate to " + path + ": ", 0), 0u)
          << e.Message();
    }
  }
  // A failed write must not leave a partial file behind.
  EXPECT_TRUE(Empty());
  // The happy path writes exactly the given text: "PEM" is 3 bytes.
  WriteCertificateFile(dir_ + "/cert.pem", "PEM");
  EXPECT_EQ(fs::file_size(dir_ + "/cert.pem"), 3u);
}

// ------------------------------------------------------------ clients

// A loopback TCP client on plain POSIX sockets; every wait bounded.
class RawClient {
 public:
  explicit RawClient(int port) {
    // SOCK_CLOEXEC keeps this descriptor out of the server processes the tests spawn.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    // The 5 s receive timeout bounds every recv, which MsUntilClosed relies on.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A refused connect or a failed socket() leaves connected_ false. With socket() failing, fd_
    // is -1 and every later call on it fails harmlessly.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a send to a reset peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test process. A partial send counts as a failure.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Milliseconds until the server closed (read gives 0 or fails); -1 when
  // it did not within 5 s. Data from the server is dropped.
  double MsUntilClosed() {
    const auto start = Clock::now();
    char buffer[4096];
    while (true) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // Bytes from the server only keep the loop reading until the close.
      if (n > 0) continue;
      // EAGAIN or EWOULDBLOCK here means the 5 s SO_RCVTIMEO ran out. Any other error, such as a
      // reset, counts as closed just like end of file.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
      return MsSince(start);
    }
  }
  // Closes with a reset rather than a FIN.
  void Reset() {
    // Linger on with a zero timeout makes close() send an RST and discard unsent data.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Setting -1 makes Close idempotent, so the destructor after Reset does not close the number a
    // second time.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The bytes a TLS 1.2 client opens with, made by OpenSSL into memory.
std::string ClientHello() {
  std::unique_ptr<::SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
  // Capped at TLS 1.2, the version the demo server is set to.
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<::SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  ::BIO* in = BIO_new(BIO_s_mem());
  ::BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs and frees them with itself.
  SSL_set_bio(ssl.get(), in, out);
  // With no answer in the input BIO, SSL_connect stops wanting to read, after it has written the
  // complete ClientHello into `out`.
  SSL_connect(ssl.get());  // wants the server's answer; the hello is out
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, valid until `ssl` is freed. The returned string is
  // built before the unique_ptrs are destroyed at return.
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A TLS client that sends `greeting`, takes its reply and then keeps the
// connection open.
class NeverClosingClient {
 public:
  // Members start in declaration order, so the socket exists before SSL_set_fd. Each failed step
  // returns early with gotReply_ false, and the connection stays open until the object is
  // destroyed.
  explicit NeverClosingClient(int port, char greeting = 6)
      : raw_(port),
        ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free),
        ssl_(SSL_new(ctx_.get()), SSL_free) {
    SSL_set_fd(ssl_.get(), raw_.Fd());
    if (SSL_connect(ssl_.get()) != 1) return;
    if (SSL_write(ssl_.get(), &greeting, 1) != 1) return;
    char reply[258];
    // One SSL_read is enough, since any byte of reply counts.
    gotReply_ = SSL_read(ssl_.get(), reply, sizeof reply) > 0;
  }
  bool GotReply() const { return gotReply_; }
  RawClient& Raw() { return raw_; }

 private:
  RawClient raw_;
  std::unique_ptr<::SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<::SSL, decltype(&SSL_free)> ssl_;
  bool gotReply_ = false;
};

class QuietSink : public TServerTestSink {
 public:
  // Drops the progress lines of PerformServerTest, which the tests do not check.
  void LogLine(const std::string&) override {}
};

// One complete client test from the application's own code against loopback. The default of 10000
// leaves room for a loaded machine.
TServerTestResult RunTest(int port, std::int32_t timeoutMs = 10000) {
  TConnectionPlan plan;
  plan.Host = "127.0.0.1";
  plan.Port = port;
  plan.Timeout = timeoutMs;
  QuietSink sink;
  return PerformServerTest(plan, sink);
}

// Every line the server wrote to stderr names the server and the client.
void ExpectOneLinePerFailure(const std::string& err) {
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    // Each line must end in '\n', so unterminated trailing text fails. An empty stderr passes.
    ASSERT_NE(end, std::string::npos) << err;
    // 15 is the length of "qxtest-server: ".
    EXPECT_EQ(err.compare(start, 15, "qxtest-server: "), 0) << err.substr(start, end - start);
    start = end + 1;
  }
}

// ------------------------------------------------------------ in process

using DemoServerInProcess = TempDirTest;

TEST_F(DemoServerInProcess, LogsAWrongGreetingAndEndsAfterCount) {
  setenv("TMPDIR", dir_.c_str(), 1);
  // The certificate's scope ends right after PrepareServer, so the server below runs with its key
  // and certificate files already deleted.
  TIdServerIOHandlerSSL tls;
  {
    TDemoCertificate certificate("localhost");
    unsetenv("TMPDIR");
    tls.SSLOptions()->Method = sslvTLSv1_2;
    tls.SSLOptions()->Mode = sslmServer;
    tls.SSLOptions()->CertFile = certificate.CertFile();
    tls.SSLOptions()->KeyFile = certificate.KeyFile();
    tls.PrepareServer();
  }
  TDemoServerSettings settings;
  settings.Reply = "Server in process";
  // Two connections: the wrong greeting and the RunTest below. Run is expected to return after the
  // second.
  settings.Count = 2;
  TDemoServer server(tls, settings);
  std::vector<std::string> lines;
  server.OnLog = [&](const std::string& line) { lines.push_back(line); };
  // Port 0 lets the system choose a free port, which Listen returns.
  const int port = server.Listen(0);
  std::jthread serving([&] { server.Run(); });

  {
    // Greeting 7 instead of 6. Leaving the block closes this client before the good test starts.
    NeverClosingClient wrong(port, 7);
    EXPECT_FALSE(wrong.GotReply());  // closed without an answer
  }
  TServerTestResult r = RunTest(port);
  EXPECT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Reply, "Server in process");
  // Joining before reading `lines` ensures the serving thread no longer appends to it.
  serving.join();  // two connections taken: Run returns
  // Only the wrong greeting is logged; the successful connection adds no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": sent byte 7 instead of the greeting 6"), std::string::npos)
      << lines[0];
  // Once Run has returned, nothing accepts on the port.
  EXPECT_FALSE(RawClient(port).Connected());
}

// ------------------------------------------------------------ the process

using DemoServerProcess = TempDirTest;

TEST_F(DemoServerProcess, ManyConcurrentClientsAllPass) {
  DemoServer server({"--plain", "Server at your service"}, {TmpEnv()});
  std::atomic<int> passed{0};
  std::string firstError;
  std::mutex errorMutex;
  // 10 batches of 20 threads. The jthread vector is destroyed at the end of each batch, which
  // joins its 20 clients, so at most 20 run at once and 200 in total.
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 20; ++i) {
      clients.emplace_back([&] {
        TServerTestResult r = RunTest(server.Port());
        if (r.Ok && r.Reply == "Server at your service") {
          ++passed;
        } else {
          std::lock_guard lock(errorMutex);
          // Keeps only the first failure, under the mutex, as the message for the count check.
          if (firstError.empty()) firstError = r.Error.empty() ? r.Reply : r.Error;
        }
      });
    }
  }
  EXPECT_EQ(passed.load(), 200) << firstError;
  ProcessResult end = server.Stop(SIGTERM);
  EXPECT_EQ(end.ExitCode, 0);
  // An empty stderr shows that none of the 200 connections logged a failure.
  EXPECT_EQ(end.Err, "");
}

TEST_F(DemoServerProcess, HeldClientsDelayNoOne) {
  DemoServer server({"--plain", "Server free"}, {TmpEnv()});
  RawClient silent(server.Port());
  ASSERT_TRUE(silent.Connected());
  // A ClientHello that arrives a byte at a time, all through the test.
  const std::string hello = ClientHello();
  RawClient dribbling(server.Port());
  std::atomic<bool> done{false};
  std::jthread dribbler([&] {
    // Stops one byte short (i + 1 < size), so this handshake never completes on its own. `done`
    // ends it early once the checks are over.
    for (std::size_t i = 0; i + 1 < hello.size() && !done; ++i) {
      dribbling.Send(hello.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  NeverClosingClient lingering(server.Port());
  EXPECT_TRUE(lingering.GotReply());

  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    TServerTestResult r = RunTest(server.Port(), 5000);
    EXPECT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Reply, "Server free");
    // The 3000 ms bound shows the held connections do not delay new clients.
    EXPECT_LT(MsSince(start), 3000);  // at once, not after the held ones time out
  }
  done = true;
  dribbler.join();
  // A signal ends it at once, cutting the held connections short.
  ProcessResult end = server.Stop(SIGTERM, 3000);
  EXPECT_FALSE(end.TimedOut);
  EXPECT_EQ(end.ExitCode, 0);
  // Measured after Stop, so a close caused by the signal is already waiting and reads back at
  // once.
  EXPECT_LT(silent.MsUntilClosed(), 1000);
  EXPECT_LT(lingering.Raw().MsUntilClosed(), 1000);
  EXPECT_TRUE(Empty());
}

TEST_F(DemoServerProcess, ResetsAtAnyByteLeaveItServing) {
  DemoServer server({"--plain", "Server still here"}, {TmpEnv()});
  // Resets while the connections wait in the accept queue: the server is
  // stopped meanwhile, so that each is taken only after its reset (fewer
  // than a small listen backlog, so that every connect completes).
  kill(server.Pid(), SIGSTOP);
  {
    std::vector<std::unique_ptr<RawClient>> queued;
    for (int i = 0; i < 10; ++i) queued.push_back(std::make_unique<RawClient>(server.Port()));
    for (auto& client : queued) client->Reset();
  }
  kill(server.Pid(), SIGCONT);
  // And a reset after each byte of the ClientHello.
  const std::string hello = ClientHello();
  // n runs from 0 to the full hello inclusive: a reset with nothing sent, after every prefix, and
  // after the whole ClientHello.
  for (std::size_t n = 0; n <= hello.size(); ++n) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(hello.substr(0, n));
    client.Reset();
  }
  // After all of these resets, a normal client must still be served.
  TServerTestResult r = RunTest(server.Port());
  EXPECT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Reply, "Server still here");
  ProcessResult end = server.Stop(SIGTERM);
  EXPECT_EQ(end.ExitCode, 0);
  // The queued resets reached accept itself (and were logged there).
  EXPECT_NE(end.Err.find("qxtest-server: accept: "), std::string::npos) << end.Err;
  ExpectOneLinePerFailure(end.Err);
}

TEST_F(DemoServerProcess, TimeLimitCutsSilentAndLingeringClients) {
  // With a 300 ms limit, a client that never handshakes and one that never closes after its reply
  // must both be cut.
  DemoServer server({"--timeout", "300"}, {TmpEnv()});
  RawClient silent(server.Port());
  const double silentMs = silent.MsUntilClosed();
  // The lower bound shows the silent client was held for about the limit rather than closed at
  // once.
  EXPECT_GE(silentMs, 250);
  EXPECT_LT(silentMs, 2500);
  NeverClosingClient lingering(server.Port());
  ASSERT_TRUE(lingering.GotReply());
  const double lingeringMs = lingering.Raw().MsUntilClosed();
  EXPECT_GE(lingeringMs, 0);
  EXPECT_LT(lingeringMs, 2500);
  ProcessResult end = server.Stop(SIGTERM);
  EXPECT_NE(end.Err.find(": no handshake within 300 ms\n"), std::string::npos) << end.Err;
  EXPECT_NE(end.Err.find(": still open 300 ms after the reply; closed\n"), std::string::npos)
      << end.Err;
  ExpectOneLinePerFailure(end.Err);
}

TEST_F(DemoServerProcess, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  DemoServer server({"--max-clients", "2"}, {TmpEnv()});
  auto first = std::make_unique<RawClient>(server.Port());
  auto second = std::make_unique<RawClient>(server.Port());
  // Gives the server time to accept both, so that the third arrives with the bound reached.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both taken
  RawClient third(server.Port());
  const double thirdMs = third.MsUntilClosed();
  EXPECT_GE(thirdMs, 0);
  EXPECT_LT(thirdMs, 1000);
  first.reset();
  second.reset();
  // Time for the server to see both closes and free their places before the test client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both let go
  TServerTestResult r = RunTest(server.Port());
  EXPECT_TRUE(r.Ok) << r.Error;
  ProcessResult end = server.Stop(SIGTERM);
  EXPECT_NE(end.Err.find(": closed at once: 2 connections are being served\n"), std::string::npos)
      << end.Err;
}

TEST_F(DemoServerProcess, CountEndsItAfterThatManyConnections) {
  DemoServer server({"--count", "3"}, {TmpEnv()});
  std::vector<std::jthread> clients;
  std::atomic<int> passed{0};
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] { passed += RunTest(server.Port()).Ok ? 1 : 0; });
  // Clearing the vector joins all three client threads.
  clients.clear();
  EXPECT_EQ(passed.load(), 3);
  // 0 as the signal: the process is expected to end by itself, after its three connections, within
  // 5000 ms.
  ProcessResult end = server.Stop(0, 5000);
  EXPECT_FALSE(end.TimedOut);
  EXPECT_EQ(end.ExitCode, 0);
}

TEST_F(DemoServerProcess, SignalsEndItCleanly) {
  for (int signal : {SIGINT, SIGTERM}) {
    DemoServer server({}, {TmpEnv()});
    // The key went from the disk as soon as the TLS context had it.
    EXPECT_TRUE(Empty());
    ProcessResult end = server.Stop(signal, 3000);
    EXPECT_FALSE(end.TimedOut) << signal;
    EXPECT_EQ(end.ExitCode, 0) << signal;
    EXPECT_EQ(end.Err, "") << signal;
    // Connects to the port of the ended process; nothing may still listen there.
    EXPECT_FALSE(RawClient(server.Port()).Connected()) << "still listening after " << signal;
    EXPECT_TRUE(Empty());
  }
}

TEST_F(DemoServerProcess, UnwritableCertOutExitsWith2AndLeavesNothing) {
  const std::string target = dir_ + "/missing/cert.pem";
  ProcessResult run = RunProcess({ServerPath(), "--cert-out", target}, 10000, {TmpEnv()});
  // Exit code 2 for a certificate that cannot be written, with nothing on stdout and exactly one
  // line on stderr carrying the OS reason.
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "qxtest-server: cannot write the certificate to " + target +
                         ": No such file or directory\n");
  EXPECT_TRUE(Empty());

  // A bad option also exits with 2, naming the option, and leaves no files either.
  run = RunProcess({ServerPath(), "--port", "+5000"}, 10000, {TmpEnv()});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("--port"), std::string::npos);
  EXPECT_TRUE(Empty());
}

}  // namespace
}  // namespace qx::test
