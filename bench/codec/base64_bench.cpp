// Base64 over 3,000,000 bytes (4,000,000 characters), the size of a large
// box; compare with the system's base64 tool on the same data.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/codec/base64.h"

namespace {

// Measures encoding and decoding on seeded random bytes, so that every run works on the same data.
// The decoders get text made by base64Encode before the loop, once unbroken and once split into
// lines, which shows what skipping line ends costs. All three rates count the 3,000,000 binary
// bytes, not the characters, so they can be compared directly.
std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> v(n);
  std::mt19937 rng(42);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void BM_Base64Encode3MB(benchmark::State& state) {
  const auto bytes = randomBytes(3000000);
  for (auto _ : state) {
    std::string text = qv::base64Encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000000);
}
BENCHMARK(BM_Base64Encode3MB)->Unit(benchmark::kMillisecond);

void BM_Base64Decode3MB(benchmark::State& state) {
  const std::string text = qv::base64Encode(randomBytes(3000000));
  for (auto _ : state) {
    // A new vector per pass makes each decode pay for its own output memory, with nothing kept
    // from the pass before.
    std::vector<unsigned char> out;
    benchmark::DoNotOptimize(qv::base64Decode(text, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000000);
}
BENCHMARK(BM_Base64Decode3MB)->Unit(benchmark::kMillisecond);

// The same text broken into 76-character lines, as the tool writes it.
void BM_Base64DecodeLines3MB(benchmark::State& state) {
  const std::string plain = qv::base64Encode(randomBytes(3000000));
  std::string text;
  // 4,000,000 characters give 52,631 full lines and a last one of 44. Each gets a newline, so the
  // text has 4,052,632 characters. substr stops at the end by itself, so the short line needs no
  // special case.
  for (std::size_t i = 0; i < plain.size(); i += 76) text += plain.substr(i, 76) + "\n";
  for (auto _ : state) {
    std::vector<unsigned char> out;
    benchmark::DoNotOptimize(qv::base64Decode(text, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000000);
}
BENCHMARK(BM_Base64DecodeLines3MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
