// Hex text of a 3,000,000-byte box both ways; rates are in text bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/bytes/bytes.h"

namespace {

// Times formatHex, hexToVector and hexToBytes on one random buffer that sample() builds once and
// the three benchmarks share. The two parsing benchmarks first turn it into text with vectorToHex,
// outside their timed loops, and take their rate from the length of that text.
constexpr int kBytes = 3000000;

const qv::ByteVector& sample() {
  // Filled on the first call, which comes before the caller's timed loop. The fixed seed gives the
  // same bytes in every run, each being the low 8 bits of a draw.
  static const qv::ByteVector bytes = [] {
    qv::ByteVector v(kBytes);
    std::mt19937 gen(7);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
  }();
  return bytes;
}

void BM_FormatHex(benchmark::State& state) {
  const qv::ByteVector& bytes = sample();
  std::string text;
  for (auto _ : state) {
    qv::formatHex(bytes.data(), kBytes, text);
    benchmark::DoNotOptimize(text.data());
  }
  // text is declared outside the loop, so it still holds the last rendering here and its length
  // can be counted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["text_chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FormatHex)->Unit(benchmark::kMillisecond);

void BM_HexToVector(benchmark::State& state) {
  const std::string text = qv::vectorToHex(sample());
  for (auto _ : state) {
    qv::ByteVector v = qv::hexToVector(text);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HexToVector)->Unit(benchmark::kMillisecond);

void BM_HexToBytes(benchmark::State& state) {
  const std::string text = qv::vectorToHex(sample());
  // Allocated once, so the loop measures parsing into caller memory, while BM_HexToVector also
  // pays for a new vector per pass.
  std::vector<unsigned char> buffer(kBytes);
  int count = 0;
  for (auto _ : state) {
    qv::hexToBytes(text, buffer.data(), kBytes, &count);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HexToBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
