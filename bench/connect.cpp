// Connect cost of the socket I/O handler (open, a connect limited to 40000
// ms, waited in the calling thread, close) against the bare system calls
// (socket, bind, blocking connect, close) on the same loopback listener.
// Prints both medians and their ratio, then how far a connect that times
// out overshoots its time-out.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/IdIOHandlerSocket.h"

namespace {

// Accepts on its own thread, so the backlog never fills (it holds more
// than one repetition's connections), and resets each connection once the
// client has closed it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        for (std::size_t i = fds.size(); i-- > 2;) {
          if (!fds[i].revents) continue;
          // The client has closed: reset our side, which leaves no
          // TIME_WAIT behind (thousands of them would slow every bind to
          // port 0).
          linger abort{1, 0};
          ::setsockopt(fds[i].fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (fds[1].revents) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
    });
  }
  ~Listener() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

Listener& TheListener() {
  static Listener listener;
  return listener;
}

void BM_RawConnect(benchmark::State& state) {
  const int port = TheListener().Port();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      state.SkipWithError("raw connect failed");
      ::close(s);
      break;
    }
    ::close(s);
  }
}

void BM_IOHandlerConnect(benchmark::State& state) {
  const int port = TheListener().Port();
  qx::TIdIOHandlerSocket io;
  for (auto _ : state) {
    io.OpenHandler();
    try {
      io.ConnectTo("127.0.0.1", port, "", 0, 0, 0, 40000);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    io.CloseHandler();
  }
}

// The same without a time-out: a plain blocking connect. Not part of the
// ratio; it shows what the limited (non-blocking) connect costs on its own.
void BM_IOHandlerConnectInCallingThread(benchmark::State& state) {
  const int port = TheListener().Port();
  qx::TIdIOHandlerSocket io;
  for (auto _ : state) {
    io.OpenHandler();
    try {
      io.ConnectTo("127.0.0.1", port, "", 0, 0, 0, 0);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    io.CloseHandler();
  }
}

// Both run the same number of connections so neither runs out of ports.
// Their repetitions are interleaved (see main) so that both see the same
// load on a shared machine.
BENCHMARK(BM_RawConnect)
    ->Iterations(200)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_IOHandlerConnect)
    ->Iterations(200)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_IOHandlerConnectInCallingThread)
    ->Iterations(200)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpuMedians[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  // The calling thread's processor time.
  std::map<std::string, double> cpuMedians;
};

// Connects that cannot complete (a listener with backlog 0 and one
// connection it never accepts drops further SYNs) with a `timeout` ms
// limit: the median and largest time past the limit, in microseconds.
void ReportOvershoot(int timeout, int rounds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int port = ntohs(a.sin_port);
  std::vector<double> over;
  qx::TIdIOHandlerSocket io;
  for (int i = 0; i < rounds; ++i) {
    io.OpenHandler();
    const auto start = std::chrono::steady_clock::now();
    try {
      io.ConnectTo("127.0.0.1", port, "", 0, 0, 0, timeout);
    } catch (const qx::EIdConnectTimeout&) {
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    over.push_back(std::chrono::duration<double, std::micro>(spent).count() - timeout * 1000.0);
    io.CloseHandler();
  }
  std::sort(over.begin(), over.end());
  std::printf("time-out %d ms, %d connects: overshoot median %.0f us, largest %.0f us\n", timeout,
              rounds, over[over.size() / 2], over.back());
  ::close(filler);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);  // a later flag on the command line still wins
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto raw = reporter.medians.find("BM_RawConnect");
  auto io = reporter.medians.find("BM_IOHandlerConnect");
  if (raw != reporter.medians.end() && io != reporter.medians.end() && raw->second > 0) {
    std::printf("median raw connect:        %.1f us\n", raw->second / 1000.0);
    std::printf("median I/O handler connect: %.1f us\n", io->second / 1000.0);
    std::printf("ratio: %.2f (limit 2, aim 1.5)\n", io->second / raw->second);
    const double rawCpu = reporter.cpuMedians["BM_RawConnect"];
    const double ioCpu = reporter.cpuMedians["BM_IOHandlerConnect"];
    if (rawCpu > 0)
      std::printf("caller CPU medians: raw %.1f us, I/O handler %.1f us, ratio %.2f\n",
                  rawCpu / 1000.0, ioCpu / 1000.0, ioCpu / rawCpu);
  }
  ReportOvershoot(50, 41);
  benchmark::Shutdown();
  return 0;
}
