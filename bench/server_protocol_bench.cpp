// The calling protocol of public server operations: every per-row client
// call crosses it (deadline, timeout nesting, owner lock, exception
// conversion), so its cost over the internal form is paid per record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "zksrTimeoutHandling.h"

namespace {

// Heap allocations of the calling thread, to show the success path takes
// none. Counting is thread-local: the other benchmarks only pay a store.
thread_local uint64_t tAllocations = 0;

class TBenchObject : public IzkProtocolObject {
 public:
  uint32_t GetTimeout() const noexcept override { return 30000; }
  TzkSimpleLock* GetOwnerLock() const noexcept override { return &lock_; }
  TzkErrorCode HandleCurrentException() noexcept override { return zkConvertCurrentException(); }

  // The internal form of a no-op operation.
  [[gnu::noinline]] TzkErrorCode InternalNoOp() noexcept {
    benchmark::ClobberMemory();
    return 0;
  }
  TzkErrorCode PublicNoOp() {
    return zkServerCall(*this, [this] { return InternalNoOp(); });
  }

 private:
  mutable TzkSimpleLock lock_{nullptr, nullptr};
};

void BM_ServerCallInternalForm(benchmark::State& state) {
  TBenchObject object;
  for (auto _ : state) benchmark::DoNotOptimize(object.InternalNoOp());
}
BENCHMARK(BM_ServerCallInternalForm);

void BM_ServerCallPublicForm(benchmark::State& state) {
  TBenchObject object;
  const uint64_t before = tAllocations;
  for (auto _ : state) benchmark::DoNotOptimize(object.PublicNoOp());
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(tAllocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServerCallPublicForm);

}  // namespace

// The replacement pair is malloc/free on both sides; GCC cannot see that
// through the replacement and warns about the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
