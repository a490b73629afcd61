// Record storage: one transaction inserts 1,000,000 records, reads each by
// its reference number and scans them all, on a table file in a temporary
// folder. The buffer manager runs with MaxRAM 16 MB and a chunked temporary
// storage, so the transaction's block copies are pushed out to temporary
// storage. Static table: Int32 key, Int32, ShortString(30); variable table
// (smart compression): the same with a NullString of 0..200 characters.
// Counters: records per second of each phase, the temporary storage and
// cache in use after the inserts, and the peak resident set.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksrStartup.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

constexpr int32_t kRecords = 1000000;
constexpr int32_t kMaxRAM = 16;

// Linux reports ru_maxrss in kilobytes, so dividing by 1024 gives megabytes. The figure is a
// high-water mark for the whole process: a benchmark that runs second also reports any higher peak
// left by the first.
double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Builds the table, then times insert, read and scan inside one transaction that is rolled back,
// so the records are never committed. With variable set, a text field and a compressed heap record
// are added, and the file gets another name.
void RunRecords(benchmark::State& state, bool variable) {
  // Declared first so that it is destroyed last, after every storage object created in the loop.
  TzkStorageStarted storage;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zkbench-records-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (auto _ : state) {
    // The dictionary is declared ahead of the manager and the table, so it outlives both when the
    // iteration ends.
    TzkDataDictionary dictionary;
    TzkFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
    fields->AddField("key", "", nullptr, zktInt32, 0, 0, false);
    fields->AddField("val", "", nullptr, zktInt32, 0, 0, false);
    fields->AddField("name", "", nullptr, zktShortString, 30, 0, false);
    if (variable) {
      fields->AddField("text", "", nullptr, zktNullString, 200, 0, false);
      TzkBaseRecordDescriptor* record = dictionary.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo());
      record->SetEngineName("Variable");
      // The downcast holds because the descriptor was requested with the class info of
      // TzkHeapRecordDescriptor.
      auto* heapRecord = static_cast<TzkHeapRecordDescriptor*>(record);
      heapRecord->AddHeapDescriptor()->AddBlockHeapDescriptor();
      heapRecord->AddRecordCompression();
    }
    TzkBufferManager manager(folder.string());
    manager.SetMaxRAM(kMaxRAM);
    // 8 GiB; the shift needs the 64-bit operand, as the result 8589934592 does not fit in 32 bits.
    manager.SetTempStoreSize(int64_t{8} << 30);
    TzkTableFileOptions options;
    options.GrowSize = 256;
    options.SyncAtCommit = true;
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Create(
        manager, dictionary, (folder / (variable ? "variable.zk1" : "static.zk1")).string(), zkTableRecords, options);
    TzkBaseRecordEngine* engine = table->Records();
    TzkBaseFile* file = &table->File();
    {
      // The inner scope destroys the transaction before the table is closed.
      TzkTestTransaction t(manager, false, true);

      // The fixed seed gives the same sequence of text lengths on every run.
      std::mt19937 rng(1);
      std::vector<uint8_t> record(engine->GetRecordLength());
      std::vector<TzkRefNr> refs(kRecords);
      using TClock = std::chrono::steady_clock;
      const auto start = TClock::now();
      for (int32_t k = 0; k < kRecords; ++k) {
        fields->InitRecord(record.data());
        fields->SetFieldValue(0, record.data(), &k);
        const int32_t value = k * 7;
        fields->SetFieldValue(1, record.data(), &value);
        // The first byte holds the length, 30, and the characters follow without a terminator. For
        // k = 27 the name is thirty times 'b'.
        uint8_t name[31] = {30};
        std::memset(name + 1, 'a' + k % 26, 30);
        fields->SetFieldValue(2, record.data(), name);
        if (variable) {
          char text[201] = {};
          // The length is 0 to 200, so at least the last of the 201 zeroed bytes stays as
          // terminator.
          std::memset(text, 't', rng() % 201);
          fields->SetFieldValue(3, record.data(), text);
        }
        engine->Insert(t, refs[k], record.data());
      }
      const auto inserted = TClock::now();
      // Sampled before the read and scan phases, so both figures show the state the inserts left
      // behind.
      state.counters["temp_MB"] = static_cast<double>(manager.TempStorage().BytesInUse()) / 1048576.0;
      state.counters["cache_MB"] = (manager.UsedPages(0) + manager.UsedPages(1)) * 4096.0 / 1048576.0;
      int64_t sum = 0;
      for (int32_t k = 0; k < kRecords; ++k) {
        engine->Read(&t, record.data(), refs[k]);
        // Summing the keys, together with DoNotOptimize below, keeps the loaded values in use.
        sum += zkLoadLEInt32(record.data());
      }
      const auto read = TClock::now();
      int64_t scanned = 0;
      TzkRefNr stop = 0;
      // The callback adds one per record through the pointer to scanned; the total is checked
      // against kRecords below.
      engine->ScanForward(
          &t, stop, nullptr, &scanned,
          [](void*, void* argument, const void*, uint32_t, uint32_t) -> uint8_t {
            ++*static_cast<int64_t*>(argument);
            return 0;
          },
          nullptr, nullptr);
      const auto scannedAt = TClock::now();
      benchmark::DoNotOptimize(sum);
      // SkipWithError only marks the run as failed; control goes on to the rollback and the close.
      if (scanned != kRecords) state.SkipWithError("the scan missed records");
      auto rate = [](TClock::time_point a, TClock::time_point b) {
        // The double divisor makes this a floating-point division: 2 seconds give 500000 records
        // per second.
        return kRecords / std::chrono::duration<double>(b - a).count();
      };
      state.counters["insert_rps"] = rate(start, inserted);
      state.counters["read_rps"] = rate(inserted, read);
      state.counters["scan_rps"] = rate(read, scannedAt);
      state.counters["blocks"] = static_cast<double>(file->TransactionBlockCount());
      // Manual time covers the span from the first insert to the end of the scan, leaving out
      // table creation, rollback and close.
      state.SetIterationTime(std::chrono::duration<double>(scannedAt - start).count());
      t.Rollback();
      engine->AfterRollback(t);
    }
    table->Close();
    state.counters["peak_MB"] = PeakMegabytes();
  }
  std::filesystem::remove_all(folder);
}

void BM_StaticRecords(benchmark::State& state) { RunRecords(state, false); }
void BM_VariableRecords(benchmark::State& state) { RunRecords(state, true); }

}  // namespace

// UseManualTime makes the benchmark report the value passed to SetIterationTime, and Iterations(1)
// limits the run to one pass over the million records.
BENCHMARK(BM_StaticRecords)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariableRecords)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
