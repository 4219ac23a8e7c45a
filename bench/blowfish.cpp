// ECB throughput of our Blowfish against the library's BF_ecb_encrypt over
// the same buffer, in the same binary. Prints the ratio per size at the end.
#include "crypt/BlowFish.h"

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// One key feeds every variant, so our cipher and the library's build their schedules from
// identical key bytes.
const qx::ByteString kKey = "%&T$^#9k&%$x2^#&L%8q^$&%#w71$%";

qx::ByteString Buffer(std::size_t n) {
  qx::ByteString out(n, '\0');
  // i * 131 alone repeats every 256 bytes. The i >> 9 term adds 1 for each 512 bytes, so i = 0
  // gives 0 and i = 512 gives 1 (67072 is 0 mod 256), and the pattern does not repeat within a
  // block.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 131 + (i >> 9));
  return out;
}

// Encrypting n - 1 bytes pads to exactly n, so both sides cipher n bytes.
void BM_Ours_Encrypt(benchmark::State& state) {
  // The registered sizes, 8192 and 1048576, are multiples of 8, so n - 1 pads back to whole
  // blocks.
  const auto n = static_cast<std::size_t>(state.range(0));
  qx::TBlowfish bf;
  bf.SetRawData(true);
  bf.SetKey(kKey);
  const qx::ByteString plain = Buffer(n - 1);
  qx::ByteString cipher;
  for (auto _ : state) {
    // The output string is reused across iterations, so steady-state runs need not reallocate it.
    bf.EncryptString(plain, cipher);
    benchmark::DoNotOptimize(cipher.data());
  }
  // Counts n, not n - 1, so the rate matches the n bytes the library side ciphers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

void BM_Ours_Decrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  qx::TBlowfish bf;
  bf.SetRawData(true);
  bf.SetKey(kKey);
  qx::ByteString cipher;
  // Encrypts once outside the timed loop. Only decryption is measured, and its input is the n-byte
  // padded cipher.
  bf.EncryptString(Buffer(n - 1), cipher);
  qx::ByteString plain;
  for (auto _ : state) {
    bf.DecryptString(cipher, plain);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

// The bare kernel in place, without the string's copy and pad.
void BM_OursKernel_Encrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  qx::TBlowCore core;
  core.ExpandKey(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size());
  qx::ByteString data = Buffer(n);
  for (auto _ : state) {
    // n / 8 eight-byte blocks, for example 1024 for 8192 bytes. Each iteration re-enciphers the
    // previous output in place, which keeps the cost per byte the same.
    core.EncipherBlocks(reinterpret_cast<std::uint8_t*>(data.data()), n / 8);
    // Forces the in-place writes to count as observable, since nothing reads data afterwards.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

void OpenSslEcb(benchmark::State& state, int direction) {
  const auto n = static_cast<std::size_t>(state.range(0));
  BF_KEY key;
  // The key schedule is built once, outside the timed loop, as TBlowCore::ExpandKey is above.
  BF_set_key(&key, static_cast<int>(kKey.size()),
             reinterpret_cast<const unsigned char*>(kKey.data()));
  const qx::ByteString in = Buffer(n);
  std::vector<unsigned char> out(n);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (auto _ : state) {
    // One library call per 8-byte block, 1024 calls for 8192 bytes. The input buffer stays
    // unchanged, and each block goes to the same offset in out.
    for (std::size_t i = 0; i < n; i += 8) BF_ecb_encrypt(src + i, out.data() + i, &key, direction);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

void BM_OpenSSL_Encrypt(benchmark::State& state) {
  OpenSslEcb(state, BF_ENCRYPT);
}
void BM_OpenSSL_Decrypt(benchmark::State& state) {
  OpenSslEcb(state, BF_DECRYPT);
}

// 8 << 10 is 8192 and 1 << 20 is 1048576. Finalize matches these decimal forms in benchmark names.
constexpr std::int64_t k8K = 8 << 10;
constexpr std::int64_t k1M = 1 << 20;
BENCHMARK(BM_Ours_Encrypt)->Arg(k8K)->Arg(k1M);
BENCHMARK(BM_OpenSSL_Encrypt)->Arg(k8K)->Arg(k1M);
BENCHMARK(BM_OursKernel_Encrypt)->Arg(k8K)->Arg(k1M);
BENCHMARK(BM_Ours_Decrypt)->Arg(k8K)->Arg(k1M);
BENCHMARK(BM_OpenSSL_Decrypt)->Arg(k8K)->Arg(k1M);

// Prints as usual, then one line per size and direction: ours / OpenSSL.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips aggregate rows and runs with no iterations, such as ones that stopped with an error.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const auto it = run.counters.find("bytes_per_second");
      // Keyed by full name, for example "BM_Ours_Encrypt/8192".
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* dir : {"Encrypt", "Decrypt"}) {
      for (const char* size : {"8192", "1048576"}) {
        const std::string ours = std::string("BM_Ours_") + dir + "/" + size;
        const std::string ref = std::string("BM_OpenSSL_") + dir + "/" + size;
        // Pairs missing a side, for example because a filter removed them, print nothing. The
        // kernel run is never paired.
        if (!rates_.count(ours) || !rates_.count(ref)) continue;
        // Dividing by 1e6 gives decimal MB/s. A ratio above 1 means ours is faster.
        std::printf("ratio %s %7s bytes: ours %.0f MB/s, OpenSSL %.0f MB/s, ours/OpenSSL = %.2f\n",
                    dir, size, rates_[ours] / 1e6, rates_[ref] / 1e6, rates_[ours] / rates_[ref]);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns 1 when flags remain that the library did not consume.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
