// BLOB storage: write then read 100,000 BLOBs of 8 to 12 KB through the
// segmented BLOB engine on a table file on disk, and side by side the same
// on SQLite (a table with a BLOB column), each writing in one transaction
// that is made durable at its commit. Both run alike: the same cache budget
// in bytes, a rollback journal written and synced at the outer commit
// (ours: the folder's transaction manager; SQLite: journal_mode=DELETE,
// synchronous=FULL), 4096-byte pages, the file opened exclusively
// (SQLite: locking_mode=EXCLUSIVE), and somewhere to put changed pages
// that do not fit the cache (ours: the temporary storage, as the server
// engine sets it up by default; SQLite spills into its database file).
//
// Each engine runs in a child process of its own, so that its peak resident
// memory (wait4) is its own. Counters: write_MBps (the writes and the
// commit), fill_MBps (the writes alone), commit_s, read_MBps, peak_MB (the
// whole run) and fill_peak_MB (before the commit). The SQLite benchmark,
// run after ours, also prints ours/SQLite ratios (write, read; for memory,
// SQLite's peak over ours, so higher is better for us throughout).
//
// BM_BlobInPieces_*: one large BLOB written and read in 64 KiB pieces
// through each of our engines (no comparison; it shows that a piece costs
// the same wherever it lies in the BLOB).
//
// ZK_BENCH_BLOBS (environment) changes the number of BLOBs; ZK_BENCH_DIR
// the folder the files are made in (default: the system temporary folder);
// ZK_BENCH_CACHE_MB the cache of each engine in MiB (default 64).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkllStreams.h"
#include "zksdDataDictionary.h"
#include "zksrBufferManager.h"
#include "zksrStartup.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

int BlobCount() {
  const char* value = std::getenv("ZK_BENCH_BLOBS");
  return value ? std::max(1, std::atoi(value)) : 100000;
}

int32_t CacheMB() {
  const char* value = std::getenv("ZK_BENCH_CACHE_MB");
  return value ? std::max(1, std::atoi(value)) : 64;
}

std::filesystem::path BenchFolder() {
  const char* value = std::getenv("ZK_BENCH_DIR");
  std::filesystem::path base = value ? value : std::filesystem::temp_directory_path();
  std::filesystem::path folder = base / ("zkblobbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  return folder;
}

// BLOB i holds 8192 .. 12288 bytes.
size_t BlobSize(int i) { return 8192 + static_cast<size_t>(i) * 7919 % 4097; }

std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

uint64_t TotalBytes(int count) {
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += BlobSize(i);
  return bytes;
}

double MegaBytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double PeakMBSoFar() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// What one engine's run reports from its child process.
struct TzkBlobRun {
  double FillSeconds = 0;    // the writes, before the commit
  double CommitSeconds = 0;  // the durable commit
  double ReadSeconds = 0;
  double FillPeakMB = 0;  // peak resident memory before the commit
  double PeakMB = 0;      // peak resident memory of the whole run
  char Error[160] = {};
};

// Runs `body` in a child process; its peak memory comes from wait4.
TzkBlobRun RunInChild(const std::function<void(TzkBlobRun&)>& body) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(channel[0]);
    TzkBlobRun run;
    try {
      body(run);
    } catch (const std::exception& e) {
      std::snprintf(run.Error, sizeof run.Error, "%s", e.what());
    }
    const bool sent = ::write(channel[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    std::fflush(nullptr);
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  TzkBlobRun run;
  const ssize_t got = ::read(channel[0], &run, sizeof run);
  ::close(channel[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child) throw std::runtime_error("wait4");
  if (got != static_cast<ssize_t>(sizeof run) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::snprintf(run.Error, sizeof run.Error, "the engine's child process failed");
  run.PeakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

void Report(benchmark::State& state, const TzkBlobRun& run, uint64_t bytes) {
  if (run.Error[0]) {
    state.SkipWithError(run.Error);
    return;
  }
  const double mb = MegaBytes(bytes);
  state.counters["write_MBps"] = mb / (run.FillSeconds + run.CommitSeconds);
  state.counters["fill_MBps"] = mb / run.FillSeconds;
  state.counters["commit_s"] = run.CommitSeconds;
  state.counters["read_MBps"] = mb / run.ReadSeconds;
  state.counters["fill_peak_MB"] = run.FillPeakMB;
  state.counters["peak_MB"] = run.PeakMB;
  state.counters["MB"] = mb;
}

// Ours, kept for the ratios the SQLite benchmark prints.
TzkBlobRun gOurs;

void RunOurs(TzkBlobRun& run) {
  TzkStorageStarted storage;
  const int count = BlobCount();
  const std::vector<uint8_t> payload = Payload(12288);
  const uint64_t bytes = TotalBytes(count);
  const std::filesystem::path folder = BenchFolder();
  {
    TzkBufferManager manager(folder.string());
    manager.SetMaxRAM(CacheMB());
    // The server engine's default: a temporary storage of ten times the
    // cache (only its existence matters here).
    manager.SetTempStoreSize(int64_t{10} * CacheMB());
    TzkBenchTransactionMgr transactions(manager, folder.string());
    TzkDataDictionary dictionary;
    static_cast<TzkHeapBlobDescriptor*>(dictionary.AddBlobDescriptor())
        ->AddHeapDescriptor()
        ->AddBlockHeapDescriptor();
    TzkTableFileOptions options;
    options.GrowSize = 4096;
    options.SyncAtCommit = true;
    options.Transactions = &transactions;
    std::unique_ptr<TzkTestTable> table =
        TzkTestTable::Create(manager, dictionary, (folder / "blobs.zk1").string(), zkTableBlobs, options);
    TzkBaseBlobEngine* engine = table->Blobs();
    std::vector<TzkBlobNumber> numbers(static_cast<size_t>(count));
    const auto fillStart = TClock::now();
    {
      TzkTestTransaction t(manager, false, true);
      for (int i = 0; i < count; ++i) {
        engine->CreateBlob(t, numbers[static_cast<size_t>(i)]);
        engine->WriteBlob(t, 0, payload.data(), static_cast<uint32_t>(BlobSize(i)), numbers[static_cast<size_t>(i)]);
      }
      run.FillSeconds = zkBenchSeconds(fillStart);
      run.FillPeakMB = PeakMBSoFar();
      const auto commitStart = TClock::now();
      t.Commit();
      run.CommitSeconds = zkBenchSeconds(commitStart);
    }
    const auto readStart = TClock::now();
    TzkMemoryStream stream;
    uint64_t read = 0;
    for (int i = 0; i < count; ++i) {
      stream.SetSize(0);
      stream.SetPosition(0);
      if (engine->ReadBlob(nullptr, 0, stream, nullptr, nullptr, 0x7FFFFFFF, numbers[static_cast<size_t>(i)]) != 0)
        zkBenchFail("a BLOB read failed");
      read += static_cast<uint64_t>(stream.Size());
    }
    run.ReadSeconds = zkBenchSeconds(readStart);
    if (read != bytes) zkBenchFail("read back a different number of bytes");
    table->Close();
  }
  std::filesystem::remove_all(folder);
}

void BM_BlobWriteRead_Zelkor(benchmark::State& state) {
  for (auto _ : state) gOurs = RunInChild(RunOurs);
  Report(state, gOurs, TotalBytes(BlobCount()));
}
BENCHMARK(BM_BlobWriteRead_Zelkor)->Iterations(1)->Unit(benchmark::kMillisecond);

// One BLOB of ZK_BENCH_PIECES_MB (default 64) MiB written in one
// transaction and read back, both in pieces of 64 KiB, as BLOB streams and
// the BLOB cache do, through each engine; the cache is ZK_BENCH_CACHE_MB.
// Counters: write_MBps (with the commit) and read_MBps.
void BlobInPieces(benchmark::State& state, const char* engineName) {
  const char* value = std::getenv("ZK_BENCH_PIECES_MB");
  const uint32_t total = static_cast<uint32_t>(value ? std::max(1, std::atoi(value)) : 64) << 20;
  constexpr uint32_t kPiece = 65536;
  const std::vector<uint8_t> payload = Payload(kPiece);
  TzkBlobRun run;
  for (auto _ : state) {
    run = RunInChild([&](TzkBlobRun& r) {
      TzkStorageStarted storage;
      const std::filesystem::path folder = BenchFolder();
      {
        TzkBufferManager manager(folder.string());
        manager.SetMaxRAM(CacheMB());
        manager.SetTempStoreSize(int64_t{10} * CacheMB());
        TzkBenchTransactionMgr transactions(manager, folder.string());
        TzkDataDictionary dictionary;
        TzkBaseBlobDescriptor* blob = dictionary.AddBlobDescriptor();
        blob->SetEngineName(engineName);
        if (auto* heapBlob = dynamic_cast<TzkHeapBlobDescriptor*>(blob))
          heapBlob->AddHeapDescriptor()->AddBlockHeapDescriptor();
        TzkTableFileOptions options;
        options.GrowSize = 4096;
        options.SyncAtCommit = true;
        options.Transactions = &transactions;
        std::unique_ptr<TzkTestTable> table =
            TzkTestTable::Create(manager, dictionary, (folder / "pieces.zk1").string(), zkTableBlobs, options);
        TzkBaseBlobEngine* engine = table->Blobs();
        TzkBlobNumber number = 0;
        const auto writeStart = TClock::now();
        {
          TzkTestTransaction t(manager, false, true);
          engine->CreateBlob(t, number);
          for (uint32_t at = 0; at < total; at += kPiece) engine->WriteBlob(t, at, payload.data(), kPiece, number);
          r.FillSeconds = zkBenchSeconds(writeStart);
          r.FillPeakMB = PeakMBSoFar();
          const auto commitStart = TClock::now();
          t.Commit();
          r.CommitSeconds = zkBenchSeconds(commitStart);
        }
        const auto readStart = TClock::now();
        TzkMemoryStream stream;
        uint64_t read = 0;
        for (uint32_t at = 0; at < total; at += kPiece) {
          stream.SetSize(0);
          stream.SetPosition(0);
          if (engine->ReadBlob(nullptr, at, stream, nullptr, nullptr, kPiece, number) != 0)
            zkBenchFail("a BLOB read failed");
          read += static_cast<uint64_t>(stream.Size());
        }
        r.ReadSeconds = zkBenchSeconds(readStart);
        if (read != total) zkBenchFail("read back a different number of bytes");
        table->Close();
      }
      std::filesystem::remove_all(folder);
    });
  }
  Report(state, run, total);
}
void BM_BlobInPieces_Segmented(benchmark::State& state) { BlobInPieces(state, "wd2fQhonpmn"); }
void BM_BlobInPieces_Simple(benchmark::State& state) { BlobInPieces(state, "zk1xSimple"); }
BENCHMARK(BM_BlobInPieces_Segmented)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobInPieces_Simple)->Iterations(1)->Unit(benchmark::kMillisecond);

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) zkBenchFail(sqlite3_errmsg(db));
}

void RunSqlite(TzkBlobRun& run) {
  const int count = BlobCount();
  const std::vector<uint8_t> payload = Payload(12288);
  const uint64_t bytes = TotalBytes(count);
  const std::filesystem::path folder = BenchFolder();
  sqlite3* db = nullptr;
  Check(sqlite3_open((folder / "blobs.db").string().c_str(), &db), db);
  const std::string pragmas = "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; "
                              "PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                              std::to_string(int64_t{CacheMB()} * 1024);
  Check(sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr), db);
  Check(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)", nullptr, nullptr, nullptr), db);
  const auto fillStart = TClock::now();
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO t(id, b) VALUES(?, ?)", -1, &insert, nullptr), db);
  for (int i = 0; i < count; ++i) {
    sqlite3_bind_int(insert, 1, i + 1);
    sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(BlobSize(i)), SQLITE_STATIC);
    Check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  run.FillSeconds = zkBenchSeconds(fillStart);
  run.FillPeakMB = PeakMBSoFar();
  const auto commitStart = TClock::now();
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  run.CommitSeconds = zkBenchSeconds(commitStart);
  const auto readStart = TClock::now();
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT b FROM t WHERE id = ?", -1, &select, nullptr), db);
  uint64_t read = 0;
  std::vector<uint8_t> copy(12288);
  for (int i = 0; i < count; ++i) {
    sqlite3_bind_int(select, 1, i + 1);
    if (sqlite3_step(select) == SQLITE_ROW) {
      const int n = sqlite3_column_bytes(select, 0);
      std::memcpy(copy.data(), sqlite3_column_blob(select, 0), static_cast<size_t>(n));
      read += static_cast<uint64_t>(n);
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  run.ReadSeconds = zkBenchSeconds(readStart);
  sqlite3_close(db);
  if (read != bytes) zkBenchFail("read back a different number of bytes");
  std::filesystem::remove_all(folder);
}

void BM_BlobWriteRead_SQLite(benchmark::State& state) {
  TzkBlobRun theirs;
  for (auto _ : state) theirs = RunInChild(RunSqlite);
  Report(state, theirs, TotalBytes(BlobCount()));
  if (theirs.Error[0] || gOurs.PeakMB == 0 || gOurs.Error[0]) return;
  // Ours over SQLite's (SQLite's over ours for memory): above 1 is better for us.
  state.counters["ratio_write"] =
      (theirs.FillSeconds + theirs.CommitSeconds) / (gOurs.FillSeconds + gOurs.CommitSeconds);
  state.counters["ratio_read"] = theirs.ReadSeconds / gOurs.ReadSeconds;
  state.counters["ratio_peak"] = theirs.PeakMB / gOurs.PeakMB;
}
BENCHMARK(BM_BlobWriteRead_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
