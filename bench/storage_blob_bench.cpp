// BLOB storage: write then read 100,000 BLOBs of 8 to 12 KB through the
// segmented BLOB engine on a table file on disk, and side by side the same
// on SQLite (a table with a BLOB column), each writing in one transaction
// that is made durable at its commit. Both run alike: the same cache budget
// in bytes, a rollback journal written and synced at the outer commit
// (ours: the folder's transaction manager; SQLite: journal_mode=DELETE,
// synchronous=FULL), 4096-byte pages, the file opened exclusively
// (SQLite: locking_mode=EXCLUSIVE). Counters: write and read MB/s.
//
// ZK_BENCH_BLOBS (environment) changes the number of BLOBs; ZK_BENCH_DIR
// the folder the files are made in (default: the system temporary folder);
// ZK_BENCH_CACHE_MB the cache of each engine in MiB (default 64).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

double MegaBytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_BlobWriteRead_Zelkor(benchmark::State& state) {
  TzkStorageStarted storage;
  const int count = BlobCount();
  const std::vector<uint8_t> payload = Payload(12288);
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += BlobSize(i);
  double writeSeconds = 0, readSeconds = 0;
  for (auto _ : state) {
    const std::filesystem::path folder = BenchFolder();
    {
      TzkBufferManager manager(folder.string());
      manager.SetMaxRAM(CacheMB());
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
      const auto writeStart = std::chrono::steady_clock::now();
      {
        TzkTestTransaction t(manager, false, true);
        for (int i = 0; i < count; ++i) {
          engine->CreateBlob(t, numbers[static_cast<size_t>(i)]);
          engine->WriteBlob(t, 0, payload.data(), static_cast<uint32_t>(BlobSize(i)), numbers[static_cast<size_t>(i)]);
        }
        t.Commit();
      }
      const auto readStart = std::chrono::steady_clock::now();
      TzkMemoryStream stream;
      uint64_t read = 0;
      for (int i = 0; i < count; ++i) {
        stream.SetSize(0);
        stream.SetPosition(0);
        if (engine->ReadBlob(nullptr, 0, stream, nullptr, nullptr, 0x7FFFFFFF, numbers[static_cast<size_t>(i)]) != 0)
          state.SkipWithError("a BLOB read failed");
        read += static_cast<uint64_t>(stream.Size());
      }
      const auto readEnd = std::chrono::steady_clock::now();
      if (read != bytes) state.SkipWithError("read back a different number of bytes");
      writeSeconds += Seconds(readStart - writeStart);
      readSeconds += Seconds(readEnd - readStart);
      table->Close();
    }
    std::filesystem::remove_all(folder);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["write_MBps"] = MegaBytes(bytes) * iterations / writeSeconds;
  state.counters["read_MBps"] = MegaBytes(bytes) * iterations / readSeconds;
  state.counters["MB"] = MegaBytes(bytes);
}
BENCHMARK(BM_BlobWriteRead_Zelkor)->Iterations(1)->Unit(benchmark::kMillisecond);

void Check(int rc, sqlite3* db, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
}

void BM_BlobWriteRead_SQLite(benchmark::State& state) {
  const int count = BlobCount();
  const std::vector<uint8_t> payload = Payload(12288);
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += BlobSize(i);
  double writeSeconds = 0, readSeconds = 0;
  for (auto _ : state) {
    const std::filesystem::path folder = BenchFolder();
    sqlite3* db = nullptr;
    Check(sqlite3_open((folder / "blobs.db").string().c_str(), &db), db, state);
    const std::string pragmas = "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; "
                                "PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                                std::to_string(int64_t{CacheMB()} * 1024);
    Check(sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr), db, state);
    Check(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)", nullptr, nullptr, nullptr), db, state);
    const auto writeStart = std::chrono::steady_clock::now();
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, state);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO t(id, b) VALUES(?, ?)", -1, &insert, nullptr), db, state);
    for (int i = 0; i < count; ++i) {
      sqlite3_bind_int(insert, 1, i + 1);
      sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(BlobSize(i)), SQLITE_STATIC);
      Check(sqlite3_step(insert), db, state);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, state);
    const auto readStart = std::chrono::steady_clock::now();
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT b FROM t WHERE id = ?", -1, &select, nullptr), db, state);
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
    const auto readEnd = std::chrono::steady_clock::now();
    if (read != bytes) state.SkipWithError("read back a different number of bytes");
    sqlite3_close(db);
    writeSeconds += Seconds(readStart - writeStart);
    readSeconds += Seconds(readEnd - readStart);
    std::filesystem::remove_all(folder);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["write_MBps"] = MegaBytes(bytes) * iterations / writeSeconds;
  state.counters["read_MBps"] = MegaBytes(bytes) * iterations / readSeconds;
  state.counters["MB"] = MegaBytes(bytes);
}
BENCHMARK(BM_BlobWriteRead_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
