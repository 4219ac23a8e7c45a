// Tests per second that one server sustains: each benchmark thread runs the
// whole test of qxtest-cli (connect, TLS 1.2 handshake, certificate
// subject, greeting, reply) against QX_BENCH_TARGET (host:port), one after
// another. bench/server_vs_c.sh points it at qxtest-server and at a
// minimal OpenSSL server in turn.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/ServerTest.h"
#include "comms/IPComms.h"

namespace {

class Quiet : public qx::TServerTestSink {
 public:
  void LogLine(const std::string&) override {}
};

void BM_TestsAgainstServer(benchmark::State& state) {
  const char* target = std::getenv("QX_BENCH_TARGET");
  if (!target) {
    state.SkipWithError("set QX_BENCH_TARGET=127.0.0.1:PORT");
    return;
  }
  qx::TConnectionPlan plan;
  plan.Host = qx::TextBeforeColon(target);
  plan.Port = qx::PortOfAddress(target);
  plan.Timeout = 10000;
  Quiet sink;
  for (auto _ : state) {
    qx::TServerTestResult result = qx::PerformServerTest(plan, sink);
    if (!result.Ok) {
      state.SkipWithError(("test failed: " + result.Error).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TestsAgainstServer)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
