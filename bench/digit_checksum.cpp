// DigitChecksum throughput on 64 MiB against zlib's crc32 over the same
// buffer, and the speed of storing and loading a 16 M-digit value as a file.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "hit/Integers.h"

namespace {

constexpr std::int32_t kDigits = 16 * 1024 * 1024;  // 64 MiB
// The cast comes before the multiplication, so 16777216 * 4 = 67108864 is computed in size_t.
constexpr std::size_t kBytes = std::size_t(kDigits) * 4;

const std::vector<std::uint32_t>& Buffer() {
  // Built once on first use and shared by every benchmark. The fixed seed makes the contents
  // identical on each run.
  static const std::vector<std::uint32_t> buffer = [] {
    std::vector<std::uint32_t> b(kDigits);
    std::mt19937 rng(2026);
    for (auto& d : b) d = rng();
    b.back() |= 1;  // keeps the value normalised at full length
    return b;
  }();
  return buffer;
}

void BM_DigitChecksum(benchmark::State& state) {
  const auto& b = Buffer();
  // DigitChecksum takes a count of digits, while Portable below takes a count of bytes.
  for (auto _ : state) benchmark::DoNotOptimize(qx::DigitChecksum(b.data(), kDigits));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
  // The label records which path FoldingSupported selects on this machine.
  state.SetLabel(qx::digit_checksum::FoldingSupported() ? "carry-less folding" : "portable tables");
}
BENCHMARK(BM_DigitChecksum)->Unit(benchmark::kMillisecond);

void BM_DigitChecksumPortable(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qx::digit_checksum::Portable(b.data(), kBytes));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_DigitChecksumPortable)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef*>(b.data()), kBytes));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

std::string FilePath() {
  // The process id keeps concurrent runs from sharing one file.
  return "/tmp/qx_bench_integer_" + std::to_string(::getpid()) + ".vor";
}

void BM_StoreToFile(benchmark::State& state) {
  qx::TInteger x;
  x.SetDigits(Buffer().data(), static_cast<std::uint32_t>(kBytes));
  const std::string path = FilePath();
  // Each iteration overwrites the same file. Real time is used because the cost is mostly waiting
  // on I/O.
  for (auto _ : state) x.StoreToFile(path);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
  ::unlink(path.c_str());
}
BENCHMARK(BM_StoreToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadFromFile(benchmark::State& state) {
  const std::string path = FilePath();
  {
    qx::TInteger x;
    x.SetDigits(Buffer().data(), static_cast<std::uint32_t>(kBytes));
    x.StoreToFile(path);
  }
  for (auto _ : state) {
    qx::TInteger y;  // fresh each time: the load includes growing the storage
    y.LoadFromFile(path);
    benchmark::DoNotOptimize(y.Digit());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
  ::unlink(path.c_str());
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
