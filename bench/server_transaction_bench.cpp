// Begin and commit through a transaction context, side by side with the
// storage transaction alone, on an in-memory table: an empty transaction,
// one that writes one small stream (one block), and the same under an
// exclusive table link (what a table cursor's write adds: the link, the
// table padlock and portal bracket of the commit, the lock container's
// transaction end). Counters: nanoseconds per transaction of each side and
// their ratio (context / storage; the target is at most 1.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zksrBufferManager.h"
#include "zksrServerRootTable.h"
#include "zksrServerTransContext.h"
#include "zksrStartup.h"
#include "zksrTestTransaction.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kPerRound = 2000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct TBench {
  TzkStorageStarted storage;
  TzkBufferManager manager{""};
  std::unique_ptr<TzkServerRootTable> table;
  TzkServerTransContext context{nullptr, 0, &manager};
  TzkMemoryStream data;

  TBench() {
    table = std::make_unique<TzkServerRootTable>(nullptr, zkRootTableMemory, zkAccessReadWrite, zkShareReadWrite,
                                                 "Bench", &manager);
    TzkServerDataDict dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    if (table->CreateFiles(nullptr, TStringList(), zkTableFileFlags(zkRootTableMemory), dict, 0) != 0)
      throw std::runtime_error("the bench table could not be made");
    const std::string text(64, 'x');
    data.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  ~TBench() { table.reset(); }

  void Write(TzkBaseTransaction& t) {
    data.SetPosition(0);
    if (table->StreamEngine()->WriteStream(t, "DATA", data) != 0) throw std::runtime_error("write failed");
  }
  void Storage(bool write) {
    TzkTestTransaction t(manager);
    if (write) Write(t);
    t.Commit();
  }
  void Context(bool write, bool linked) {
    if (context.InternalStartTransaction(false, false, false, false) != 0) throw std::runtime_error("start failed");
    if (linked) {
      TzkServerTransactionLevelTableLink* link = nullptr;
      if (context.Transaction()->AcquireTableLink(*table, true, true, nullptr, link) != 0)
        throw std::runtime_error("link failed");
    }
    if (write) Write(*context.Transaction());
    if (context.InternalCommit() != 0) throw std::runtime_error("commit failed");
  }
};

template <class F>
double NanosPer(F&& f) {
  const auto start = TClock::now();
  for (int i = 0; i < kPerRound; i++) f();
  return std::chrono::duration<double, std::nano>(TClock::now() - start).count() / kPerRound;
}

void RunSideBySide(benchmark::State& state, bool write, bool linked) {
  TBench bench;
  std::vector<double> storage, context;
  for (auto _ : state) {
    storage.clear();
    context.clear();
    for (int r = 0; r < kRounds; r++) {
      // Alternating rounds share any drift of the machine.
      storage.push_back(NanosPer([&] { bench.Storage(write); }));
      context.push_back(NanosPer([&] { bench.Context(write, linked); }));
    }
  }
  const double s = Median(storage), c = Median(context);
  state.counters["storage_ns"] = s;
  state.counters["context_ns"] = c;
  state.counters["ratio"] = c / s;
}

void BM_EmptyTransaction_ContextVsStorage(benchmark::State& state) { RunSideBySide(state, false, false); }
void BM_OneBlockTransaction_ContextVsStorage(benchmark::State& state) { RunSideBySide(state, true, false); }
void BM_OneBlockLinkedTransaction_ContextVsStorage(benchmark::State& state) { RunSideBySide(state, true, true); }

BENCHMARK(BM_EmptyTransaction_ContextVsStorage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneBlockTransaction_ContextVsStorage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneBlockLinkedTransaction_ContextVsStorage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
