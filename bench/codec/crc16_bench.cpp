// CRC-16 of 1,000,000 bytes, the size of a box the Transform menu's CRC16
// is often given: the report it shows makes twelve such passes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/codec/crc16.h"

namespace {

std::vector<unsigned char> input() {
  std::vector<unsigned char> bytes(1000000);
  std::uint32_t x = 1;
  for (auto& b : bytes) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  return bytes;
}

void BM_Crc16Of1MB(benchmark::State& state) {
  const std::vector<unsigned char> bytes = input();
  for (auto _ : state) benchmark::DoNotOptimize(qv::computeCrc16(bytes, 0x8408, 0x6363, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc16Of1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
