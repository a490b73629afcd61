// The merge sort engine: 1,000,000 records of 100 bytes added and read back
// in key order (runs of 1 MiB, merged five at a time, run tables in
// memory). Two keys: a random Int32, and a collated text (German, ignoring
// case) followed by the Int32. Counters: records and MB per second.
//
// ZK_BENCH_RECORDS (environment) changes the number of records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineComp.h"
#include "zkseSortEngineMerge.h"
#include "zksrStartup.h"

namespace {

// Builds the input records once, then pushes them through a new merge sort engine and reads them
// back in each benchmark iteration. RunSort does the work for both registered benchmarks, and its
// flag alone decides whether a text field precedes the integer in the key. The time behind the
// rate counters is taken by hand inside the loop, so building the records is left out of it.
int RecordCount() {
  const char* value = std::getenv("ZK_BENCH_RECORDS");
  return value ? std::max(1, std::atoi(value)) : 1000000;
}

// `textKey`: the index is (Name collated, N); else (N).
void RunSort(benchmark::State& state, bool textKey) {
  TzkStorageStarted storage;
  TzkDataDictionary dictionary;
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  fields.AddField("N", "", nullptr, zktInt32, 0, 0, false);
  fields.AddField("Name", "", nullptr, zktNullString, 23, 0, false);
  fields.AddField("Pad", "", nullptr, zktByteArray, 68, 0, false);
  fields.GetField(1)->AddLocaleDescriptor()->SetLocale(1031);
  TzkIndexDescriptor* index = dictionary.EnsureIndicesDescriptor()->AddIndex("Sort", 0, zkDuplicatesAllowed);
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (textKey)
    static_cast<TzkTextKeyFieldDescriptor*>(key->AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
        ->SetIgnoreCase(true);
  // Added after the optional text field, so N decides only between equal names there and is the
  // whole key otherwise.
  key->AddKeyField(0);
  const int32_t length = fields.GetRecordLength();
  if (length != 100) state.SkipWithError("the record is not 100 bytes long");

  const int count = RecordCount();
  std::mt19937 random(42);
  // Widened before multiplying: 30,000,000 records of 100 bytes are 3,000,000,000 bytes, more than
  // an int holds.
  std::vector<uint8_t> records(static_cast<size_t>(count) * static_cast<size_t>(length));
  // The umlauts are single bytes. "abend" and "Apfel" sort next to each other only when case is
  // ignored; by plain byte values "abend" would follow "Zimmermann".
  static const char* const kWords[] = {"M\xFCller", "Meier", "Schulz", "\xC4rger", "Zimmermann", "abend", "Apfel"};
  for (int i = 0; i < count; ++i) {
    uint8_t* record = records.data() + static_cast<size_t>(i) * static_cast<size_t>(length);
    fields.InitRecord(record);
    fields.SetFieldAsVariant(record, 0, TzkVariant::FromInteger(static_cast<int32_t>(random())));
    // At most 7 * 1000 = 7000 different names, so among a million records about 143 share each one
    // and the comparison must often go on to N.
    fields.SetFieldAsVariant(record, 1,
                             TzkVariant::FromString(std::string(kWords[random() % 7]) + std::to_string(random() % 1000)));
  }

  double seconds = 0;
  for (auto _ : state) {
    // Made anew for each iteration and declared before the engine, so it outlives the engine that
    // uses it.
    TzkMemorySortRunStore store(length);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<TzkBaseSortEngine> engine = zkCreateSortEngine(store, *index, dictionary);
    for (int i = 0; i < count; ++i) {
      if (engine->Add(records.data() + static_cast<size_t>(i) * static_cast<size_t>(length)) != 0)
        state.SkipWithError("Add failed");
    }
    std::vector<uint8_t> out(static_cast<size_t>(length));
    int read = 0;
    while (engine->GetNext(out.data()) == 0) ++read;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The read loop ends on any non-zero code, so only this count tells a complete result from an
    // early stop.
    if (read != count) state.SkipWithError("records lost");
    state.counters["runs"] = store.RunsCreated();
  }
  const double total = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["records_per_s"] = total / seconds;
  state.counters["MBps"] = total * length / (1024.0 * 1024.0) / seconds;
}

void BM_MergeSort_IntKey(benchmark::State& state) { RunSort(state, false); }
void BM_MergeSort_TextKey(benchmark::State& state) { RunSort(state, true); }

BENCHMARK(BM_MergeSort_IntKey)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSort_TextKey)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
