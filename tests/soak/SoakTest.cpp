// Repetition and hostile peers: a thousand tests in one process, and a
// hundred each against servers that stall, close in the middle of a reply or
// reset the connection during the handshake. Every test must end with its
// line within the time-out, and nothing may pile up: descriptors, threads
// and resident memory after the run are compared with those after the
// first few tests.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/Process.h"
#include "app/ServerTest.h"
#include "support/LoopbackPeer.h"
#include "support/ProxyPeers.h"
#include "support/TlsTestServer.h"

namespace qx {
namespace {

struct Usage {
  int Fds = 0;
  int Threads = 0;
  long RssKiB = 0;
};

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

Usage MeasureOnce() {
  Usage u;
  u.Fds = CountEntries("/proc/self/fd") - 1;  // minus the one opendir holds
  u.Threads = CountEntries("/proc/self/task");
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  u.RssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
  return u;
}

// In-process test peers close their side of the last connection a moment
// after the client is done: take the settled counts, the least of a few
// samples over 200 ms.
Usage Measure() {
  Usage least = MeasureOnce();
  for (int i = 0; i < 20; ++i) {
    ::usleep(10000);
    Usage u = MeasureOnce();
    least.Fds = std::min(least.Fds, u.Fds);
    least.Threads = std::min(least.Threads, u.Threads);
    least.RssKiB = std::min(least.RssKiB, u.RssKiB);
  }
  return least;
}

class Quiet : public TServerTestSink {
 public:
  void LogLine(const std::string& line) override { Last = line; }
  std::string Last;
};

// Runs `count` tests and returns the usage after the first `warmUp` of
// them and after all; `check` sees each result.
template <typename Check>
std::pair<Usage, Usage> RunMany(const TConnectionPlan& params, int count, int warmUp, Check check) {
  Usage early;
  for (int i = 0; i < count; ++i) {
    Quiet sink;
    TServerTestResult result = PerformServerTest(params, sink);
    check(result, sink);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) break;
    if (i + 1 == warmUp) early = Measure();
  }
  return {early, Measure()};
}

void ExpectNoGrowth(const Usage& early, const Usage& late, const char* what) {
  std::printf(
      "%s: after warm-up fds %d threads %d rss %ld KiB; after all fds %d threads %d rss %ld KiB\n",
      what, early.Fds, early.Threads, early.RssKiB, late.Fds, late.Threads, late.RssKiB);
  // In-process peers may finish and release theirs; nothing may be added.
  EXPECT_LE(late.Fds, early.Fds) << what;
  EXPECT_LE(late.Threads, early.Threads) << what;
  // Allocator noise stays well under this; a leak of even one small buffer
  // per test would not. Under AddressSanitizer freed memory sits in its
  // quarantine, so resident memory says nothing there; its leak check at
  // exit covers that build instead.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(late.RssKiB, early.RssKiB + 2048) << what;
#endif
}

TEST(Soak, ThousandTestsAgainstTheDemoServer) {
  test::DemoServer server({});
  TConnectionPlan params;
  params.Host = "127.0.0.1";
  params.Port = server.Port();
  params.Timeout = 10000;
  auto [early, late] = RunMany(params, 1000, 10, [](const TServerTestResult& r, const Quiet& sink) {
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_TRUE(r.HasReply);
    ASSERT_EQ(sink.Last, r.Reply);
  });
  ExpectNoGrowth(early, late, "direct");
}

TEST(Soak, ThousandTestsThroughARealProxy) {
  if (!test::peers::Listening(test::peers::DanteNoAuth))
    GTEST_SKIP() << "dante not running on " << test::peers::DanteNoAuth << ": start scripts/peers";
  test::DemoServer server({});
  TConnectionPlan params;
  params.Host = "127.0.0.1";
  params.Port = server.Port();
  params.ProxyKind = pkSocks5;
  params.ProxyHost = test::peers::Host;
  params.ProxyPort = test::peers::DanteNoAuth;
  params.Timeout = 10000;
  auto [early, late] = RunMany(params, 1000, 10, [](const TServerTestResult& r, const Quiet&) {
    ASSERT_TRUE(r.Ok) << r.Error;
  });
  ExpectNoGrowth(early, late, "through dante");
}

// Each hostile case: 100 tests with a short time-out; each must fail with
// the expected line, quickly.
struct Hostile {
  const char* Name;
  TConnectionPlan Params;
  const char* ExpectedPrefix;
};

void RunHostile(const Hostile& h) {
  auto started = std::chrono::steady_clock::now();
  auto [early, late] =
      RunMany(h.Params, 100, 5, [&](const TServerTestResult& r, const Quiet& sink) {
        ASSERT_FALSE(r.Ok);
        ASSERT_EQ(sink.Last, r.Error);
        ASSERT_EQ(r.Error.rfind(h.ExpectedPrefix, 0), 0u) << h.Name << ": " << r.Error;
      });
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // 100 tests whose waits are each bounded by the time-out.
  EXPECT_LT(seconds, 100 * (h.Params.Timeout / 1000.0) * 2 + 10) << h.Name;
  ExpectNoGrowth(early, late, h.Name);
}

TEST(Soak, ServerThatStallsAfterTheHandshake) {
  test::DemoServer server({"--stall"});
  Hostile h{"stall after handshake", {}, "Read Timeout, last activity "};
  h.Params.Host = "127.0.0.1";
  h.Params.Port = server.Port();
  h.Params.Timeout = 200;
  RunHostile(h);
}

TEST(Soak, ServerThatStallsTheHandshake) {
  // Accepts and reads the ClientHello, then says nothing until the client
  // gives up.
  test::LoopbackPeer peer([](int fd) { test::ReadSome(fd, 1 << 20, 3000); });
  Hostile h{"stall in handshake", {}, "Error connecting with SSL."};
  h.Params.Host = "127.0.0.1";
  h.Params.Port = peer.Port();
  h.Params.Timeout = 200;
  RunHostile(h);
}

TEST(Soak, ServerThatClosesInTheMiddleOfTheReply) {
  test::TlsServerOptions options;
  options.connections = 100;
  test::TlsTestServer server(options, [](test::TlsTestConnection& c) {
    if (c.Read(1) == "\x06")
      c.Write(
          std::string("\x00\x0a"
                      "abc",
                      5));  // 3 of 10 announced bytes
  });
  Hostile h{"close mid-reply", {}, "Connection Closed Gracefully."};
  h.Params.Host = "127.0.0.1";
  h.Params.Port = server.Port();
  h.Params.Timeout = 2000;
  RunHostile(h);
}

TEST(Soak, ServerThatResetsDuringTheHandshake) {
  test::LoopbackPeer peer([](int fd) {
    test::ReadSome(fd, 5, 3000);  // the start of the ClientHello
    linger hard{1, 0};            // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  Hostile h{"reset in handshake", {}, "Error connecting with SSL."};
  h.Params.Host = "127.0.0.1";
  h.Params.Port = peer.Port();
  h.Params.Timeout = 2000;
  RunHostile(h);
}

TEST(Soak, ServerThatAnnouncesMoreThanItSendsThenStalls) {
  // The short string announces 255 bytes, 10 arrive, then nothing.
  test::TlsServerOptions options;
  options.connections = 100;
  test::TlsTestServer server(options, [](test::TlsTestConnection& c) {
    if (c.Read(1) != "\x06") return;
    c.Write(
        std::string("\x00\xff"
                    "0123456789",
                    12));
    c.ReadSome(3000);  // until the client gives up and closes
  });
  Hostile h{"255 announced, 10 sent", {}, "Read Timeout, last activity "};
  h.Params.Host = "127.0.0.1";
  h.Params.Port = server.Port();
  h.Params.Timeout = 200;
  RunHostile(h);
}

// A certificate whose subject is 64 KiB long in its one-line form (1024
// entries of "/OU=" and 60 letters). The issuer is a short name, so that the
// certificate stays within the size a TLS client accepts by default.
std::pair<std::string, std::string> HugeSubjectCertificate() {
  const std::string dir = test::TestCertificates().Dir;
  const std::string certFile = dir + "/huge-subject.pem", keyFile = dir + "/huge-subject.key";
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509_NAME* name = X509_NAME_new();
  for (int i = 0; i < 1024; ++i) {
    std::string unit(60, static_cast<char>('a' + i % 26));
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
  }
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 99);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_subject_name(cert, name);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("issuer"), -1, -1, 0);
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(issuer);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(certFile.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  X509_NAME_free(name);
  EVP_PKEY_free(key);
  return {certFile, keyFile};
}

TEST(Soak, ServerWithA64KiBCertificateSubject) {
  auto [certFile, keyFile] = HugeSubjectCertificate();
  test::TlsServerOptions options;
  options.connections = 20;
  options.certFile = certFile;
  options.keyFile = keyFile;
  test::TlsTestServer server(options, [](test::TlsTestConnection& c) {
    if (c.Read(1) == "\x06")
      c.Write(
          std::string("\x00\x0c"
                      "Server ready",
                      14));
  });
  TConnectionPlan params;
  params.Host = "127.0.0.1";
  params.Port = server.Port();
  params.Timeout = 5000;
  auto [early, late] = RunMany(params, 20, 5, [](const TServerTestResult& r, const Quiet&) {
    ASSERT_TRUE(r.Ok) << r.Error;
    // The one-line subject is cut at 2048 characters, and the reply follows.
    ASSERT_EQ(r.Subject.size(), 2048u);
    ASSERT_EQ(r.Subject.rfind("/OU=aaaa", 0), 0u);
    ASSERT_EQ(r.Reply, "Server ready");
  });
  ExpectNoGrowth(early, late, "64 KiB subject");
}

}  // namespace
}  // namespace qx
