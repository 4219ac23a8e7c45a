// TLS cost of our handler against the same work done with plain OpenSSL
// calls in this binary, over loopback:
//   Handshake: TCP connect + TLS 1.2 handshake + the server's close notice
//              + close, a new context each time (ours rebuilds its
//              context at every connect).
//   Bulk:      256 MiB received, through TIdTCPConnection::ReadExact over
//              our handler, against a plain SSL_read loop.
// Repetitions of the two sides are interleaved; prints the medians of the
// repetitions (wall time) and the two ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/IdTCPClient.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

constexpr std::int64_t kBulkBytes = 256LL << 20;
constexpr int kReadChunk = 64 << 10;

// A self-signed P-256 certificate, made once.
struct Identity {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  Identity() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
};
const Identity& TheIdentity() {
  static Identity identity;
  return identity;
}

// Serves connections one after another until stopped: a handshake, then
// `sendBytes` bytes, then its close notice and the socket's close. Closing
// first leaves the TIME_WAIT entries on the server's side: left on the
// client's, thousands of them slow down every later bind to port 0 and
// the figures would measure that instead.
class BenchServer {
 public:
  explicit BenchServer(std::int64_t sendBytes) : sendBytes_(sendBytes) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_, TheIdentity().cert);
    SSL_CTX_use_PrivateKey(ctx_, TheIdentity().key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
      throw std::runtime_error("bench server: bind/listen");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~BenchServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    std::vector<char> block(16384, 'x');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        for (std::int64_t sent = 0; sent < sendBytes_;) {
          const int n = SSL_write(ssl, block.data(),
                                  static_cast<int>(std::min<std::int64_t>(
                                      static_cast<std::int64_t>(block.size()), sendBytes_ - sent)));
          if (n <= 0) break;
          sent += n;
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(conn);
      ERR_clear_error();
    }
  }

  std::int64_t sendBytes_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int PlainConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// The connect time-out as the product passes one (the socket layer then
// makes a limited, non-blocking connect), or 0 (a plain blocking connect):
// the second isolates what the TLS layer adds.
void BM_Handshake_Ours(benchmark::State& state) {
  BenchServer server(0);
  qx::TIdSSLIOHandlerSocket handler;
  handler.SSLOptions()->Method = qx::sslvTLSv1_2;
  const int timeout = static_cast<int>(state.range(0));
  for (auto _ : state) {
    handler.OpenHandler();
    handler.ConnectTo("127.0.0.1", server.Port(), "", 0, 0, 0, timeout);
    char byte;
    if (handler.ReceiveBuffer(&byte, 1).Count != 0) state.SkipWithError("no close notice");
    handler.CloseHandler();
  }
}

void BM_Handshake_PlainOpenSSL(benchmark::State& state) {
  BenchServer server(0);
  for (auto _ : state) {
    const int fd = PlainConnect(server.Port());
    SSL_CTX* ctx = SSL_CTX_new(TLSv1_2_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    char byte;
    if (SSL_read(ssl, &byte, 1) != 0) state.SkipWithError("no close notice");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }
}

void BM_Bulk_Ours(benchmark::State& state) {
  BenchServer server(kBulkBytes);
  std::vector<char> buffer(kReadChunk);
  for (auto _ : state) {
    qx::TIdSSLIOHandlerSocket handler;
    qx::TIdTCPClient client;
    handler.SSLOptions()->Method = qx::sslvTLSv1_2;
    client.SetIOHandler(&handler);
    client.Host = "127.0.0.1";
    client.Port = server.Port();
    client.ReadTimeout = 30000;
    client.OpenConnection(5000);
    for (std::int64_t got = 0; got < kBulkBytes; got += kReadChunk)
      client.ReadExact(buffer.data(), kReadChunk);
    client.CloseTransport();
    client.SetIOHandler(nullptr);
  }
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}

void BM_Bulk_PlainOpenSSL(benchmark::State& state) {
  BenchServer server(kBulkBytes);
  std::vector<char> buffer(kReadChunk);
  for (auto _ : state) {
    const int fd = PlainConnect(server.Port());
    SSL_CTX* ctx = SSL_CTX_new(TLSv1_2_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    for (std::int64_t got = 0; got < kBulkBytes;) {
      const int n = SSL_read(ssl, buffer.data(), kReadChunk);
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += n;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}

BENCHMARK(BM_Handshake_Ours)
    ->Arg(5000)
    ->Arg(0)
    ->Iterations(200)
    ->Repetitions(7)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Handshake_PlainOpenSSL)
    ->Iterations(200)
    ->Repetitions(7)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bulk_Ours)->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_PlainOpenSSL)->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);

// Keeps the median of each benchmark for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        medians[name] = run.GetAdjustedRealTime();
        cpuMedians[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;     // wall time
  std::map<std::string, double> cpuMedians;  // the client thread's processor time
};

}  // namespace

int main(int argc, char** argv) {
  // The client's close notice may meet a socket the server already closed.
  signal(SIGPIPE, SIG_IGN);
  // Ours and plain take turns, so that a load that comes and goes on the
  // machine does not fall on one side only.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians;
  auto& cpu = reporter.cpuMedians;
  const double plainHs = m["BM_Handshake_PlainOpenSSL"];
  for (const char* arg : {"5000", "0"}) {
    const std::string ours = std::string("BM_Handshake_Ours/") + arg;
    if (!m.count(ours) || plainHs <= 0) continue;
    std::printf(
        "handshake median, connect time-out %s: ours %.1f us, plain %.1f us, ratio ours/plain %.3f "
        "(goal <= 1.2); client CPU ours %.1f us, plain %.1f us, ratio %.3f\n",
        arg, m[ours], plainHs, m[ours] / plainHs, cpu[ours], cpu["BM_Handshake_PlainOpenSSL"],
        cpu[ours] / cpu["BM_Handshake_PlainOpenSSL"]);
  }
  if (m.count("BM_Bulk_Ours") && m.count("BM_Bulk_PlainOpenSSL")) {
    const double mib = static_cast<double>(kBulkBytes) / (1 << 20);
    const double ours = mib / (m["BM_Bulk_Ours"] / 1000.0);
    const double plain = mib / (m["BM_Bulk_PlainOpenSSL"] / 1000.0);
    std::printf(
        "bulk median: ours %.0f MiB/s, plain %.0f MiB/s, ratio ours/plain %.3f (goal >= 0.8)\n",
        ours, plain, ours / plain);
  }
  benchmark::Shutdown();
  return 0;
}
