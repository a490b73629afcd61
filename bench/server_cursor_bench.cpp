// The table cursor beside the storage it runs on, on an in-memory table of
// 10000 records (Int32 ID with a unique index, a 20-character name): a
// full Next scan through the public cursor (calling protocol, table
// access, path) against the record engine's own NextRefNr walk, and a
// single-record insert in its own implicit transaction against a storage
// transaction that inserts the record and its keys. Counters: nanoseconds
// per record of each side and their ratio (cursor / storage).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zkllComponent.h"
#include "zksdKeyEngineComp.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrStartup.h"

namespace {

using TClock = std::chrono::steady_clock;
// Size of the starting table, and also the divisor that turns a whole scan into time per record.
constexpr int kRecords = 10000;
// An odd count, so the median is a measured sample: 9 / 2 = 4 picks the fifth smallest.
constexpr int kRounds = 9;

// Takes the samples by value, so sorting leaves the caller's vector in order; v must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Owns one engine and one table that both sides of each comparison use. Members are built in the
// order declared, so storage exists before the engine and outlives it.
struct TCursorBench {
  TzkStorageStarted storage;
  TzkComponentPtr<TzkServerEngine> engine = TComponent::Create<TzkServerEngine>();
  TzkServerObjectPtr<TzkServerSession> session;
  TzkServerObjectPtr<TzkAbstractDatabase> database;
  TzkServerRootTable* table = nullptr;
  TzkServerObjectPtr<TzkServerTableCursor> cursor;
  std::vector<uint8_t> record;
  // Shared by both insert paths and never reset, so the unique index sees no duplicate: the
  // constructor uses 0 to 9999 and the next insert gets 10000.
  int32_t nextId = 0;

  TCursorBench() {
    engine->SetName("Bench");
    engine->SetMaxRAM(64);
    engine->SetTempStoreSize(0);
    engine->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> opened;
    if (engine->OpenSession(opened, "", 0, "", "") != 0) throw std::runtime_error("no session");
    // Ownership moves from the abstract pointer to the typed one; release() keeps the two from
    // both holding the session.
    session.reset(static_cast<TzkServerSession*>(opened.release()));
    if (session->OpenDatabase(database, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "#cursorbench") != 0)
      throw std::runtime_error("no database");
    TzkDataDictionary dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    dict.GetFieldsDescriptor()->AddField("Name", "", nullptr, zktShortString, 20, 0, false);
    TzkIndexDescriptor* byId =
        dict.EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo());
    // Field 0 is ID, the first field added above.
    static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0, nullptr);
    auto* folder = static_cast<TzkServerDatabase*>(database.get())->Folder();
    // Fills in the raw table pointer that the cursor is built on and the storage methods use
    // directly.
    if (folder->CreateRootTable("Bench", "", table, zkRootTableMemory, &dict, 0) != 0)
      throw std::runtime_error("no table");
    cursor = zkMakeServerObject<TzkServerTableCursor>(database.get(), false, zkShareShared, zkOpenReadWrite, 0u, *table);
    // One buffer serves inserts and scans alike, so a scan overwrites what the last insert left in
    // it.
    record.resize(static_cast<size_t>(cursor->RecordLength()));
    for (int i = 0; i < kRecords; ++i) Insert();
  }
  // Releases from the inside out, while the engine still exists: the cursor was made on the
  // database, and the database was opened by the session.
  ~TCursorBench() {
    cursor.reset();
    database.reset();
    session.reset();
  }

  // Initializes the whole record before setting fields, since the buffer may still hold a scanned
  // row. Each call uses up an ID.
  void Fill() {
    const TzkFieldsDescriptor& fields = cursor->Fields();
    fields.InitRecord(record.data());
    fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(nextId++));
    fields.SetFieldAsVariant(record.data(), 1, TzkVariant::FromString("a name of some size"));
  }
  // Fill is timed here and in StorageInsert, so its equal cost pulls their ratio towards 1.
  void Insert() {
    Fill();
    if (cursor->Insert(false, record.data()) != 0) throw std::runtime_error("insert failed");
  }
  // The storage alone: a transaction that inserts the record and its keys.
  void StorageInsert() {
    Fill();
    TzkServerTransaction t(table->Root().BufferManager(), false, false, false, nullptr);
    TzkRefNr refNr = 0;
    // The record goes in first because its reference number is needed for the keys; Commit is
    // reached only when both steps succeed.
    table->RecordEngine()->Insert(t, refNr, record.data());
    if (table->IndicesEngine()->InsertRecordKeys(t, record.data(), nullptr, refNr) != 0)
      throw std::runtime_error("keys failed");
    t.Commit();
  }
  // `physical`: without index (index 0, the cursor's start, is the
  // record-reference index).
  int64_t CursorScan(bool physical) {
    int64_t n = 0;
    if (cursor->SwitchToIndex("", physical ? -1 : 0, false) != 0) throw std::runtime_error("switch failed");
    // Restarts each scan from the front. The loop ends at the first nonzero code, and n counts the
    // records read until then.
    if (cursor->SetToBegin() != 0) throw std::runtime_error("begin failed");
    while (cursor->Next(false, record.data()) == 0) ++n;
    return n;
  }
  // Walks by reference number: start 0 asks for the first record, each number found becomes the
  // next start, and a returned 0 ends the walk.
  int64_t StorageScan() {
    int64_t n = 0;
    TzkRefNr refNr = 0, start = 0;
    for (;;) {
      table->RecordEngine()->NextRefNr(nullptr, refNr, record.data(), start);
      if (refNr == 0) break;
      start = refNr;
      ++n;
    }
    return n;
  }
};

// Runs the body once and spreads its wall time over items: 25 ms for 10000 items gives 2500 ns.
// The body must really process that many.
template <class Body>
double NsPerItem(Body&& body, int64_t items) {
  const auto t0 = TClock::now();
  body();
  const auto t1 = TClock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(items);
}

// The three scans take turns within each round, so a slow phase of the machine touches all of
// them.
void BM_CursorScanVsRecordEngine(benchmark::State& state) {
  TCursorBench bench;
  std::vector<double> ours, physical, storage;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      int64_t n = 0;
      ours.push_back(NsPerItem([&] { n = bench.CursorScan(false); }, kRecords));
      physical.push_back(NsPerItem([&] { n = bench.CursorScan(true); }, kRecords));
      storage.push_back(NsPerItem([&] { n = bench.StorageScan(); }, kRecords));
      benchmark::DoNotOptimize(n);
    }
  }
  state.counters["cursor_ns"] = Median(ours);
  state.counters["storage_ns"] = Median(storage);
  // A ratio of medians, not a median of per-round ratios; above 1 the cursor is slower.
  state.counters["ratio"] = Median(ours) / Median(storage);
  state.counters["physical_ns"] = Median(physical);
  state.counters["physical_ratio"] = Median(physical) / Median(storage);
}
// One iteration is fixed because the rounds inside already supply the samples.
BENCHMARK(BM_CursorScanVsRecordEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

// Both sides insert into the same growing table, from 10000 to 10000 + 9 * 2 * 500 = 19000
// records; alternating batches keeps the sizes they meet close.
void BM_CursorInsertVsStorage(benchmark::State& state) {
  TCursorBench bench;
  constexpr int kInserts = 500;
  std::vector<double> ours, storage;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      ours.push_back(NsPerItem([&] { for (int i = 0; i < kInserts; ++i) bench.Insert(); }, kInserts));
      storage.push_back(NsPerItem([&] { for (int i = 0; i < kInserts; ++i) bench.StorageInsert(); }, kInserts));
    }
  }
  state.counters["cursor_ns"] = Median(ours);
  state.counters["storage_ns"] = Median(storage);
  state.counters["ratio"] = Median(ours) / Median(storage);
}
BENCHMARK(BM_CursorInsertVsStorage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
