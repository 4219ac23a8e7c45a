// Receive throughput of the buffered connection against a plain recv loop,
// on the same loopback source:
//   RawRecv32K        recv() into a 32 KiB buffer until 256 MiB arrived;
//   ReadExact32K      TIdTCPClient::ReadExact in 32 KiB pieces, 256 MiB;
//   ReadExact1/N      ReadExact one byte at a time, N = 16 and 64 MiB (the
//                     rate must not fall with N: consuming is linear).
// After the runs it prints the median rates and the ratios against the raw
// loop.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/IdTCPClient.h"

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kBulk = 256 * kMiB;

// A loopback listener; Serve() sends `total` bytes to the next client that
// connects and closes.
class Source {
 public:
  Source() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    block_.resize(256 * 1024);
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 31);
  }
  ~Source() { ::close(listener_); }

  std::thread Serve(std::int64_t total) {
    return std::thread([this, total] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::int64_t left = total;
      while (left > 0) {
        ssize_t n = ::send(fd, block_.data(),
                           static_cast<std::size_t>(std::min<std::int64_t>(left, block_.size())),
                           MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= n;
      }
      ::close(fd);
    });
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<char> block_;
};

Source& TheSource() {
  static Source source;
  return source;
}

void RawRecv32K(benchmark::State& state) {
  std::vector<char> buf(32768);
  for (auto _ : state) {
    std::thread server = TheSource().Serve(kBulk);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(TheSource().Port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::int64_t got = 0;
    while (got < kBulk) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += n;
    }
    ::close(fd);
    server.join();
    if (got != kBulk) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kBulk);
}

void ReadExactChunks(benchmark::State& state, std::int64_t total, std::int32_t piece) {
  std::vector<char> buf(static_cast<std::size_t>(piece));
  for (auto _ : state) {
    std::thread server = TheSource().Serve(total);
    {
      qx::TIdTCPClient client;
      client.Host = "127.0.0.1";
      client.Port = TheSource().Port();
      client.OpenConnection(0);
      for (std::int64_t got = 0; got < total; got += piece) client.ReadExact(buf.data(), piece);
      benchmark::DoNotOptimize(buf.data());
    }
    server.join();
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void ReadExact32K(benchmark::State& state) {
  ReadExactChunks(state, kBulk, 32768);
}
void ReadExact1(benchmark::State& state) {
  ReadExactChunks(state, state.range(0) * kMiB, 1);
}

// The machine is shared: medians of several interleaved repetitions keep one
// busy moment from deciding a ratio.
BENCHMARK(RawRecv32K)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(ReadExact32K)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(ReadExact1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Keeps each run's rate so the ratios can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.aggregate_name == "median") {
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        rates[name] = it->second.value;
        cpuTimes[name] = run.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> cpuTimes;  // of the receiving thread
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the raw loop and of the connection run in random
  // interleaved order by default, so that the ratio compares like moments.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto rate = [&](const std::string& name) {
    return reporter.rates.count(name) ? reporter.rates[name] : 0.0;
  };
  const double raw = rate("RawRecv32K/");
  const double chunks = rate("ReadExact32K/");
  const double one16 = rate("ReadExact1/16");
  const double one64 = rate("ReadExact1/64");
  std::printf("\nmedians of the repetitions:");
  std::printf("\nraw recv, 32 KiB buffer:   %8.1f MiB/s\n", raw / kMiB);
  std::printf("ReadExact 32 KiB:          %8.1f MiB/s  ratio to raw %.2f (required >= 0.80)\n",
              chunks / kMiB, raw > 0 ? chunks / raw : 0.0);
  // On a busy machine the wall-clock ratio swings with the load; the
  // receiving thread's processor time per byte is the steadier comparison.
  const double cpuRaw = reporter.cpuTimes["RawRecv32K/"];
  const double cpuChunks = reporter.cpuTimes["ReadExact32K/"];
  std::printf("processor time of the receiving thread, raw / ReadExact 32 KiB: %.2f\n",
              cpuChunks > 0 ? cpuRaw / cpuChunks : 0.0);
  std::printf("ReadExact 1 byte, 16 MiB:  %8.1f MiB/s\n", one16 / kMiB);
  std::printf("ReadExact 1 byte, 64 MiB:  %8.1f MiB/s  rate 64/16 %.2f (linear: about 1)\n",
              one64 / kMiB, one16 > 0 ? one64 / one16 : 0.0);
  return 0;
}
