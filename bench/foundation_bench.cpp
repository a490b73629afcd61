// Foundation hot paths: the formatter used by every message and the byte
// helpers used by every stored value.
#include <benchmark/benchmark.h>

#include <vector>

#include "zkllFormat.h"
#include "zkllTypes.h"

static void BM_FormatErrorMessage(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = zkFormat("Zelkor: %s [$%x/%d]", "At end of table.", 8706, 8706);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatErrorMessage);

static void BM_LoadStoreLE32(benchmark::State& state) {
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= buf.size(); i += 4) {
      zkStoreLE32(&buf[i], static_cast<uint32_t>(i));
      sum += zkLoadLE32(&buf[i]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_LoadStoreLE32);
