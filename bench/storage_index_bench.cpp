// The storage layer side by side with SQLite: the same seeded workload on
// this engine's records, indices engine and B*-tree (through the storage
// API, in a table file of a temporary folder, journaled and synced at each
// outer commit) and on a SQLite database (a rowid table with a unique index
// on the key, prepared statements, 4096-byte pages, the same cache size in
// bytes, journal_mode=DELETE, synchronous=FULL, locking_mode=EXCLUSIVE as
// our table is opened exclusively):
//
//   1. bulk load of N records (Int32 key in random order, Int32, 30-byte
//      text) with a unique index on the key, one transaction;
//   2. random point lookups by key, reading the record;
//   3. range scans of 100 consecutive keys;
//   4. random delete of 10% of the records, one transaction;
//   5. single-record insert transactions, journaled and synced.
//
// Each engine runs the five workloads in order on a fresh database, in a
// child process of its own; the whole sequence runs --runs times and the
// table shows the median throughput of each workload, the ratio ours /
// SQLite, the syncs per commit of workload 5 (fsync and fdatasync calls,
// folder syncs included), the table blocks our commits of workload 5 wrote
// each, and each engine's peak resident memory (its process's, from
// wait4). With --large (or --large-records N) a second
// table follows for a size larger than the cache (3,000,000 records and a
// 32 MB cache unless --large-records / --large-cache-mb say otherwise).
// Options (defaults): --records 1000000 --lookups 1000000 --scans 100000
// --commits 5000 --runs 3 --cache-mb 64 --folder $TMPDIR, --only
// ours|sqlite to run one engine (for profiling), --sqlite-locking
// exclusive|normal (normal: SQLite takes and drops its file locks around
// every statement, as before), --journal-per-commit (each commit creates
// and removes its own journal file instead of reusing the folder's kept
// one), --cache-policy adaptive|lru (our cache's replacement policy; the
// table also prints our cache's misses), --delete-many (our workload 4 as
// one operation deleting many records does it: each record's keys
// gathered and removed in the index's order, TzkSortedKeyDeletes; SQLite's
// side unchanged), --phase-times (each child prints on stderr when each
// workload ran, on the clock of `perf record -k mono`, for profiling one
// workload), --side-by-side (the two engines' children run at the same
// time, so that both meet the same load from elsewhere: for the single
// commits on a shared machine; every workload then competes for the
// processors and the disk). Under the table, per workload: each engine's
// peak resident memory during it, and where ours is at its end (anonymous and file-backed
// resident memory, the allocator's heap in use, the block-image pools'
// chunks and the images handed out of them), then each engine's wall time,
// processor time and voluntary waits per workload, and the single commits
// of each run as an ours / SQLite pair. Exit code 1 when a result check
// fails.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkllMemoryManager.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineComp.h"
#include "zksrStartup.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

struct TzkOptions {
  int64_t Records = 1000000;
  int64_t Lookups = 1000000;
  int64_t Scans = 100000;
  int64_t Commits = 5000;
  int Runs = 3;
  int32_t CacheMB = 64;
  std::string Folder;
  std::string Only;  // "ours" or "sqlite" to run one engine (profiling)
  // SQLite's locking mode: EXCLUSIVE matches our exclusively opened table;
  // NORMAL takes and drops the file locks around every statement.
  bool SqliteExclusive = true;
  // The second size, larger than the cache (0 records: not run).
  int64_t LargeRecords = 0;
  int32_t LargeCacheMB = 32;
  // Our folder keeps one journal file for all its commits (false: a new
  // journal per commit, removed after it).
  bool KeepJournal = true;
  // Our cache's replacement policy (plain LRU only for comparisons).
  bool LruCache = false;
  // Workload 4 gathers the deleted records' keys (TzkSortedKeyDeletes).
  bool DeleteMany = false;
  // Each child prints when each workload starts and ends (steady clock,
  // which is CLOCK_MONOTONIC: `perf record -k mono` samples on the same
  // clock, so `perf report --time START,END` shows one workload).
  bool PhaseTimes = false;
  // Both engines' children run at the same time instead of one after the
  // other: on a machine shared with other load, both then meet the same
  // sync latency (single commits), at the price of competing for the
  // processors and the disk in every workload.
  bool SideBySide = false;
};

constexpr int kScanLength = 100;
constexpr int kWorkloads = 5;
const char* const kWorkloadNames[kWorkloads] = {"bulk load, one transaction", "point lookups + record",
                                                "range scans of 100 keys", "delete 10%, one transaction",
                                                "single-record commits"};
const char* const kUnits[kWorkloads] = {"records/s", "lookups/s", "scans/s", "deletes/s", "commits/s"};

// The result of one run of one engine.
struct TzkRun {
  double Rate[kWorkloads] = {};
  double SyncsPerCommit = 0;
  double PeakMB = 0;  // the engine's child process, workload included
  int64_t Misses = 0;  // our cache's misses over all workloads (0 for SQLite)
  double BlocksPerCommit = 0;  // table blocks our commits of workload 5 wrote (0 for SQLite)
  // Where the memory is, per workload: the child's peak resident memory
  // during that workload alone (the kernel's high-water mark, reset before
  // each), and at its end the anonymous and file-backed resident memory,
  // the allocator's heap in use and the block-image pools' mapped chunks.
  double WorkloadPeakMB[kWorkloads] = {};
  double AnonMB[kWorkloads] = {};
  double FileMB[kWorkloads] = {};
  double HeapMB[kWorkloads] = {};
  double HeapHeldMB[kWorkloads] = {};  // the allocator's arenas and large blocks, free parts included
  double ImageChunkMB[kWorkloads] = {};
  double ImageLiveMB[kWorkloads] = {};
  double StartMB = 0;  // resident when the engine starts (the workload's arrays built)
  // Off the processor: each workload's wall time, its processor time (user
  // + system) and the times the child waited (voluntary context switches:
  // I/O, syncs, locks).
  double WallS[kWorkloads] = {};
  double CpuS[kWorkloads] = {};
  double Waits[kWorkloads] = {};
};

// The seeded workload: the keys in load order, the lookups, the scan
// starts, the deleted keys and the keys of the single inserts. Only the
// keys (until the bulk load is done), the deleted keys and the inserts are
// held; the lookups and the scan starts are drawn again from the random
// engine's saved state when their workload runs (the same numbers as when
// they were drawn up front), so that the engines' peaks carry as little
// of the benchmark's own arrays as possible (at 3,000,000 records all of
// them up front were 17.6 MB).
struct TzkWorkload {
  explicit TzkWorkload(const TzkOptions& o) : records_(o.Records), lookups_(o.Lookups), scans_(o.Scans) {
    std::mt19937_64 random(20240611);
    keys.resize(static_cast<size_t>(o.Records));
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), random);
    afterKeys_ = random;
    random.discard(static_cast<unsigned long long>(o.Lookups + o.Scans));
    deletes.assign(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(o.Records / 10));
    std::shuffle(deletes.begin(), deletes.end(), random);
    for (int64_t i = 0; i < o.Commits; ++i) inserts.push_back(static_cast<int32_t>(o.Records + i));
  }
  std::vector<int32_t> Lookups() const {
    std::mt19937_64 random = afterKeys_;
    std::vector<int32_t> lookups;
    lookups.reserve(static_cast<size_t>(lookups_));
    for (int64_t i = 0; i < lookups_; ++i) lookups.push_back(static_cast<int32_t>(random() % records_));
    return lookups;
  }
  std::vector<int32_t> Scans() const {
    std::mt19937_64 random = afterKeys_;
    random.discard(static_cast<unsigned long long>(lookups_));
    const int64_t scanRange = std::max<int64_t>(1, records_ - kScanLength);
    std::vector<int32_t> scans;
    scans.reserve(static_cast<size_t>(scans_));
    for (int64_t i = 0; i < scans_; ++i) scans.push_back(static_cast<int32_t>(random() % scanRange));
    return scans;
  }
  void DropKeys() { std::vector<int32_t>().swap(keys); }
  static std::string Text(int32_t key) {
    char text[31];
    std::snprintf(text, sizeof text, "name %024d", key);
    return std::string(text, 30);
  }
  std::vector<int32_t> keys, deletes, inserts;

 private:
  int64_t records_, lookups_, scans_;
  std::mt19937_64 afterKeys_;  // the random engine's state when the lookups are drawn
};

// ---- Counting syncs -----------------------------------------------------------------

// Every sync the process makes, counted at the system-call level: this
// program defines fsync and fdatasync itself, so the engine's calls and
// those of the shared SQLite library (data, journal and folder syncs alike)
// bind here and go to the kernel by the raw system call. Each engine runs
// in a child process of its own, so the count is that engine's alone.
std::atomic<int64_t> gSyncs{0};

}  // namespace

extern "C" int fsync(int fd) {
  gSyncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  gSyncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

// ---- This engine ----------------------------------------------------------------------

// The folder's transaction manager, keeping its journal between commits
// as a server folder does (unless told not to).
class TzkBenchFolderMgr : public TzkBenchTransactionMgr {
 public:
  TzkBenchFolderMgr(TzkBufferManager& manager, std::string folder, bool keep)
      : TzkBenchTransactionMgr(manager, std::move(folder)), keep_(keep) {}
  bool KeepsJournal() const noexcept override { return keep_; }

 private:
  bool keep_;
};

class TzkOurEngine {
 public:
  TzkOurEngine(const TzkOptions& options, const std::string& folder)
      : manager_(folder), transactions_(manager_, folder, options.KeepJournal), deleteMany_(options.DeleteMany) {
    if (options.LruCache) manager_.SetPolicy(TzkBufferManager::TzkCachePolicy::Lru);
    manager_.SetMaxRAM(options.CacheMB);
    manager_.SetTempStoreSize(int64_t{64} << 10);
    TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
    key_ = fields.AddField("k", "", nullptr, zktInt32, 0, 0, true)->GetFieldNumber();
    value_ = fields.AddField("v", "", nullptr, zktInt32, 0, 0, false)->GetFieldNumber();
    name_ = fields.AddField("name", "", nullptr, zktShortString, 30, 0, false)->GetFieldNumber();
    // The table's only index: unique on the key.
    TzkMainIndicesDescriptor& indices = *dictionary_.EnsureIndicesDescriptor();
    indices.RemoveIndex(0);
    TzkIndexDescriptor* index =
        indices.AddIndex("k", 0, zkDuplicatesNone, "", &TzkNoNullCompKeyDescriptor::StaticClassInfo());
    static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(key_);
    TzkBaseSubEngine::CheckDictionary(dictionary_);

    TzkTableFileOptions table;
    table.GrowSize = 1024;
    table.Transactions = &transactions_;
    table.SyncAtCommit = true;
    table_ = TzkTestTable::Create(manager_, dictionary_, folder + "/bench.zk1", zkTableRecords | zkTableIndices, table);
    records_ = table_->Records();
    indices_ = table_->Indices();
    index_ = indices_->GetIndexEngine(0);
    record_.resize(records_->GetRecordLength());
    scratch_.resize(records_->GetRecordLength());
    key_buffer_ = std::make_unique<TzkKeyBuffer>(index_->KeyEngine());
    path_ = index_->CreatePath();
  }
  ~TzkOurEngine() {
    path_.reset();
    key_buffer_.reset();
    table_.reset();
  }

  void FillRecord(int32_t key) {
    const TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
    fields.InitRecord(record_.data());
    uint8_t bytes[4];
    zkStoreLEInt32(bytes, key);
    fields.SetFieldValue(key_, record_.data(), bytes);
    zkStoreLEInt32(bytes, key * 7);
    fields.SetFieldValue(value_, record_.data(), bytes);
    uint8_t text[31];
    const std::string t = TzkWorkload::Text(key);
    text[0] = 30;
    std::memcpy(text + 1, t.data(), 30);
    fields.SetFieldValue(name_, record_.data(), text);
  }
  // The search key of a key value: built from a record holding the key
  // field only, as a cursor builds it.
  const void* KeyOf(int32_t key) {
    const TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
    fields.InitRecord(scratch_.data());
    uint8_t bytes[4];
    zkStoreLEInt32(bytes, key);
    fields.SetFieldValue(key_, scratch_.data(), bytes);
    if (TzkErrorCode code = index_->KeyEngine().BuildKey(scratch_.data(), key_buffer_->Get(), true, 0))
      throw EzkBaseException(code);
    return key_buffer_->Get();
  }
  void InsertOne(TzkBaseTransaction& t, int32_t key) {
    FillRecord(key);
    TzkRefNr refNr = 0;
    records_->Insert(t, refNr, record_.data());
    if (TzkErrorCode code = indices_->InsertRecordKeys(t, record_.data(), nullptr, refNr)) throw EzkBaseException(code);
  }
  int32_t StoredKey(const void* record) const {
    return zkLoadLEInt32(static_cast<const uint8_t*>(record) +
                         dictionary_.GetFieldsDescriptor()->GetField(key_)->GetOffset());
  }

  void BulkLoad(const std::vector<int32_t>& keys) {
    TzkTestTransaction t(manager_, false, true);
    for (int32_t key : keys) InsertOne(t, key);
    t.Commit();
  }
  void Lookups(const std::vector<int32_t>& keys) {
    for (int32_t key : keys) {
      if (!index_->FindKey(nullptr, KeyOf(key), nullptr, zkFindFirstEqual, *path_, 0, 0, 0))
        zkBenchFail("lookup: key not found");
      records_->Read(nullptr, scratch_.data(), path_->RefNr());
      if (StoredKey(scratch_.data()) != key) zkBenchFail("lookup: wrong record");
    }
  }
  struct TzkScanCount {
    int64_t Rows = 0;
    int64_t Sum = 0;
    int32_t KeyOffset = 0;
  };
  static uint8_t CountRow(void* userData, void*, const void* record, uint32_t, uint32_t) {
    auto& c = *static_cast<TzkScanCount*>(userData);
    ++c.Rows;
    c.Sum += zkLoadLEInt32(static_cast<const uint8_t*>(record) + c.KeyOffset);
    return 0;
  }
  int64_t Scans(const std::vector<int32_t>& starts, int64_t& sum) {
    TzkScanCount count;
    count.KeyOffset = dictionary_.GetFieldsDescriptor()->GetField(key_)->GetOffset();
    TzkKeyBuffer low(index_->KeyEngine());
    TzkKeyBuffer high(index_->KeyEngine());
    TzkIndexIterateCallbacks callbacks;
    callbacks.Record = &CountRow;
    callbacks.RecordUserData = &count;
    for (int32_t start : starts) {
      index_->KeyEngine().CopyKey(KeyOf(start), low.Get());
      index_->KeyEngine().CopyKey(KeyOf(start + kScanLength), high.Get());
      TzkRangeBound from{low.Get(), 0, 0, false, true};
      TzkRangeBound to{high.Get(), 0, 0, true, true};
      index_->IterateForward(nullptr, *path_, nullptr, nullptr, &from, &to, nullptr, callbacks, nullptr);
    }
    sum = count.Sum;
    return count.Rows;
  }
  void Deletes(const std::vector<int32_t>& keys) {
    if (deleteMany_) {
      DeleteMany(keys);
      return;
    }
    TzkTestTransaction t(manager_, false, true);
    for (int32_t key : keys) {
      if (!index_->FindKey(&t, KeyOf(key), nullptr, zkFindFirstEqual, *path_, 0, 0, 0))
        zkBenchFail("delete: key not found");
      const TzkRefNr refNr = path_->RefNr();
      records_->Read(&t, scratch_.data(), refNr);
      if (TzkErrorCode code = indices_->DeleteRecordKeys(t, scratch_.data(), path_.get(), refNr))
        throw EzkBaseException(code);
      records_->Delete(t, refNr);
    }
    t.Commit();
  }
  void DeleteMany(const std::vector<int32_t>& keys) {
    TzkTestTransaction t(manager_, false, true);
    TzkSortedKeyDeletes gathered(*indices_);
    for (int32_t key : keys) {
      if (!index_->FindKey(&t, KeyOf(key), nullptr, zkFindFirstEqual, *path_, 0, 0, 0))
        zkBenchFail("delete: key not found");
      const TzkRefNr refNr = path_->RefNr();
      records_->Read(&t, scratch_.data(), refNr);
      if (TzkErrorCode code = gathered.Add(t, scratch_.data(), nullptr, refNr)) throw EzkBaseException(code);
      records_->Delete(t, refNr);
      if (gathered.Full())
        if (TzkErrorCode code = gathered.Flush(t)) throw EzkBaseException(code);
    }
    if (TzkErrorCode code = gathered.Flush(t)) throw EzkBaseException(code);
    t.Commit();
  }
  void SingleCommits(const std::vector<int32_t>& keys) {
    for (int32_t key : keys) {
      TzkTestTransaction t(manager_, false, true);
      InsertOne(t, key);
      t.Commit();
    }
  }
  int64_t Misses() { return manager_.MissCount(); }
  uint64_t BlocksWritten() const { return manager_.BlocksWritten(); }
  int64_t KeyCount() {
    int64_t count = 0;
    index_->GetKeyCount(nullptr, count);
    return count;
  }

 private:
  TzkBufferManager manager_;
  TzkBenchFolderMgr transactions_;
  TzkDataDictionary dictionary_;
  int32_t key_ = 0, value_ = 0, name_ = 0;
  std::unique_ptr<TzkTestTable> table_;
  TzkBaseRecordEngine* records_ = nullptr;
  TzkBaseIndicesEngine* indices_ = nullptr;
  TzkBaseIndexEngine* index_ = nullptr;
  std::vector<uint8_t> record_, scratch_;
  std::unique_ptr<TzkKeyBuffer> key_buffer_;
  std::unique_ptr<TzkBaseIndexPath> path_;
  bool deleteMany_;
};

// ---- SQLite ------------------------------------------------------------------------------

class TzkSqlite {
 public:
  TzkSqlite(const TzkOptions& options, const std::string& folder) {
    const std::string path = folder + "/bench.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      zkBenchFail("sqlite open");
    // The locking mode is set first: it takes effect at the first access.
    Exec(options.SqliteExclusive ? "PRAGMA locking_mode=EXCLUSIVE" : "PRAGMA locking_mode=NORMAL");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA cache_size=-" + std::to_string(int64_t{options.CacheMB} * 1024));
    Exec("CREATE TABLE t(k INTEGER NOT NULL, v INTEGER, name TEXT)");
    Exec("CREATE UNIQUE INDEX t_k ON t(k)");
    insert_ = Prepare("INSERT INTO t(k, v, name) VALUES(?1, ?2, ?3)");
    lookup_ = Prepare("SELECT v, name, k FROM t WHERE k = ?1");
    scan_ = Prepare("SELECT k, v, name FROM t WHERE k >= ?1 AND k < ?2 ORDER BY k");
    delete_ = Prepare("DELETE FROM t WHERE k = ?1");
  }
  ~TzkSqlite() {
    for (sqlite3_stmt* s : {insert_, lookup_, scan_, delete_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void BulkLoad(const std::vector<int32_t>& keys) {
    Exec("BEGIN");
    for (int32_t key : keys) InsertOne(key);
    Exec("COMMIT");
  }
  void Lookups(const std::vector<int32_t>& keys) {
    for (int32_t key : keys) {
      sqlite3_bind_int(lookup_, 1, key);
      if (sqlite3_step(lookup_) != SQLITE_ROW) zkBenchFail("sqlite lookup: key not found");
      const int v = sqlite3_column_int(lookup_, 0);
      const unsigned char* name = sqlite3_column_text(lookup_, 1);
      if (sqlite3_column_int(lookup_, 2) != key || v != key * 7 || !name) zkBenchFail("sqlite lookup: wrong row");
      sqlite3_reset(lookup_);
    }
  }
  int64_t Scans(const std::vector<int32_t>& starts, int64_t& sum) {
    int64_t rows = 0;
    sum = 0;
    for (int32_t start : starts) {
      sqlite3_bind_int(scan_, 1, start);
      sqlite3_bind_int(scan_, 2, start + kScanLength);
      while (sqlite3_step(scan_) == SQLITE_ROW) {
        ++rows;
        sum += sqlite3_column_int(scan_, 0);
        (void)sqlite3_column_int(scan_, 1);
        (void)sqlite3_column_text(scan_, 2);
      }
      sqlite3_reset(scan_);
    }
    return rows;
  }
  void Deletes(const std::vector<int32_t>& keys) {
    Exec("BEGIN");
    for (int32_t key : keys) {
      sqlite3_bind_int(delete_, 1, key);
      if (sqlite3_step(delete_) != SQLITE_DONE || sqlite3_changes(db_) != 1) zkBenchFail("sqlite delete");
      sqlite3_reset(delete_);
    }
    Exec("COMMIT");
  }
  void SingleCommits(const std::vector<int32_t>& keys) {
    for (int32_t key : keys) InsertOne(key);
  }
  int64_t Misses() { return 0; }
  uint64_t BlocksWritten() const { return 0; }
  int64_t KeyCount() {
    sqlite3_stmt* s = Prepare("SELECT count(*) FROM t");
    sqlite3_step(s);
    const int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      zkBenchFail("sqlite: " + sql + ": " + text);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) zkBenchFail(std::string("sqlite prepare: ") + sql);
    return s;
  }
  void InsertOne(int32_t key) {
    const std::string text = TzkWorkload::Text(key);
    sqlite3_bind_int(insert_, 1, key);
    sqlite3_bind_int(insert_, 2, key * 7);
    sqlite3_bind_text(insert_, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert_) != SQLITE_DONE) zkBenchFail("sqlite insert");
    sqlite3_reset(insert_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *lookup_ = nullptr, *scan_ = nullptr, *delete_ = nullptr;
};

// ---- Memory by workload -----------------------------------------------------------------------

// A field of /proc/self/status in MB (0 when missing).
double StatusMB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
  return 0;
}
// Starts a new high-water mark of the resident memory (VmHWM).
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
double SteadySeconds() { return std::chrono::duration<double>(TClock::now().time_since_epoch()).count(); }

// Records the workload's peak and where the resident memory is at its end.
void SampleMemory(TzkRun& run, int workload) {
  run.WorkloadPeakMB[workload] = StatusMB("VmHWM:");
  run.AnonMB[workload] = StatusMB("RssAnon:");
  run.FileMB[workload] = StatusMB("RssFile:");
  const struct mallinfo2 heap = mallinfo2();
  run.HeapMB[workload] = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
  run.HeapHeldMB[workload] = static_cast<double>(heap.arena + heap.hblkhd) / (1024.0 * 1024.0);
  double chunks = 0, live = 0;
  for (int i = 0; i < zkBlockSizeIndexCount; ++i) {
    TzkMemoryPool* pool = zkGetBlockPool(i);
    // A block pool's chunk holds max(1 MiB / item, 4) items.
    chunks += static_cast<double>(zkPoolChunkCount(pool)) *
              static_cast<double>(std::max<size_t>(1 << 20, 4 * zkPoolItemSize(pool)));
    live += static_cast<double>(zkPoolLiveCount(pool)) * static_cast<double>(zkPoolItemSize(pool));
  }
  run.ImageChunkMB[workload] = chunks / (1024.0 * 1024.0);
  run.ImageLiveMB[workload] = live / (1024.0 * 1024.0);
  ResetPeak();
}

// ---- Driver ------------------------------------------------------------------------------------

// Runs the five workloads on one engine; every result is checked.
template <class TEngine>
TzkRun RunOnce(const TzkOptions& o, TzkWorkload& w, const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  TzkRun run;
  run.StartMB = StatusMB("VmRSS:");
  ResetPeak();
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto phase = [&](int workload, TClock::time_point start) {
    struct rusage now {};
    ::getrusage(RUSAGE_SELF, &now);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    run.WallS[workload] = zkBenchSeconds(start);
    run.CpuS[workload] = seconds(now.ru_utime) + seconds(now.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
    run.Waits[workload] = static_cast<double>(now.ru_nvcsw - before.ru_nvcsw);
    before = now;
    if (!o.PhaseTimes) return;
    const double end = SteadySeconds();  // a little after the workload's end
    std::fprintf(stderr, "pid %d workload %d: --time %.6f,%.6f\n", static_cast<int>(::getpid()), workload + 1,
                 end - zkBenchSeconds(start), end);
  };
  {
    TEngine engine(o, folder);
    auto begin = [&] {
      ::getrusage(RUSAGE_SELF, &before);
      return TClock::now();
    };
    auto start = begin();
    engine.BulkLoad(w.keys);
    run.Rate[0] = static_cast<double>(w.keys.size()) / zkBenchSeconds(start);
    phase(0, start);
    SampleMemory(run, 0);
    w.DropKeys();
    if (engine.KeyCount() != o.Records) zkBenchFail("bulk load: key count");
    {
      const std::vector<int32_t> lookups = w.Lookups();
      start = begin();
      engine.Lookups(lookups);
      run.Rate[1] = static_cast<double>(lookups.size()) / zkBenchSeconds(start);
      phase(1, start);
    }
    SampleMemory(run, 1);
    int64_t sum = 0;
    const std::vector<int32_t> scans = w.Scans();
    start = begin();
    const int64_t rows = engine.Scans(scans, sum);
    run.Rate[2] = static_cast<double>(scans.size()) / zkBenchSeconds(start);
    phase(2, start);
    SampleMemory(run, 2);
    int64_t expectedSum = 0;
    for (int32_t s : scans)
      for (int32_t k = s; k < s + kScanLength && k < o.Records; ++k) expectedSum += k;
    if (rows != static_cast<int64_t>(scans.size()) * std::min<int64_t>(kScanLength, o.Records) || sum != expectedSum)
      zkBenchFail("range scans: wrong rows");
    start = begin();
    engine.Deletes(w.deletes);
    run.Rate[3] = static_cast<double>(w.deletes.size()) / zkBenchSeconds(start);
    phase(3, start);
    SampleMemory(run, 3);
    if (engine.KeyCount() != o.Records - static_cast<int64_t>(w.deletes.size())) zkBenchFail("delete: key count");
    const int64_t syncsBefore = gSyncs.load();
    const uint64_t blocksBefore = engine.BlocksWritten();
    start = begin();
    engine.SingleCommits(w.inserts);
    run.Rate[4] = static_cast<double>(w.inserts.size()) / zkBenchSeconds(start);
    phase(4, start);
    SampleMemory(run, 4);
    if (!w.inserts.empty())
      run.BlocksPerCommit =
          static_cast<double>(engine.BlocksWritten() - blocksBefore) / static_cast<double>(w.inserts.size());
    run.SyncsPerCommit =
        w.inserts.empty() ? 0 : static_cast<double>(gSyncs.load() - syncsBefore) / static_cast<double>(w.inserts.size());
    // A durable commit without a sync means the counting functions above
    // were bypassed (a static or differently linked library): no figure.
    if (!w.inserts.empty() && run.SyncsPerCommit == 0) zkBenchFail("single commits: no sync counted");
    if (engine.KeyCount() != o.Records - static_cast<int64_t>(w.deletes.size()) + o.Commits)
      zkBenchFail("single commits: key count");
    run.Misses = engine.Misses();
  }
  std::filesystem::remove_all(folder);
  return run;
}

// Runs one engine in a child process of its own, so that its peak resident
// memory (read by wait4) and its sync count are its own. The child builds
// the workload itself and starts the storage layer itself; the parent holds
// neither (it is a few MB at the fork, which the child's peak includes).
// StartChild forks and returns at once; FinishChild collects the result.
struct TzkChild {
  pid_t Pid = -1;
  int Channel = -1;
};

template <class TEngine>
TzkChild StartChild(const TzkOptions& o, const std::string& folder) {
  int channel[2];
  if (::pipe(channel) != 0) zkBenchFail("pipe");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) zkBenchFail("fork");
  if (child == 0) {
    ::close(channel[0]);
    int status = 0;
    try {
      TzkStorageStarted storage;
      TzkWorkload workload(o);
      const TzkRun run = RunOnce<TEngine>(o, workload, folder);
      if (::write(channel[1], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "storage benchmark failed: %s\n", e.what());
      std::filesystem::remove_all(folder);
      status = 1;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(channel[1]);
  return TzkChild{child, channel[0]};
}

TzkRun FinishChild(const TzkChild& child) {
  TzkRun run;
  const ssize_t got = ::read(child.Channel, &run, sizeof run);
  ::close(child.Channel);
  int status = 0;
  struct rusage usage {};
  if (::wait4(child.Pid, &status, 0, &usage) != child.Pid) zkBenchFail("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof run))
    zkBenchFail("an engine's run failed");
  // ru_maxrss (KiB on Linux) is the high-water mark since the child's last
  // reset of it (SampleMemory): the workloads' own peaks cover the rest.
  run.PeakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  for (double peak : run.WorkloadPeakMB) run.PeakMB = std::max(run.PeakMB, peak);
  return run;
}

// Runs both engines --runs times at one size and prints its table.
void RunSize(const TzkOptions& o, const std::string& base, const char* title) {
  std::vector<TzkRun> ours, theirs;
  for (int r = 0; r < o.Runs; ++r) {
    if (o.SideBySide && o.Only.empty()) {
      const TzkChild a = StartChild<TzkOurEngine>(o, base + "/zelkor");
      const TzkChild b = StartChild<TzkSqlite>(o, base + "/sqlite");
      ours.push_back(FinishChild(a));
      theirs.push_back(FinishChild(b));
      continue;
    }
    ours.push_back(o.Only == "sqlite" ? TzkRun() : FinishChild(StartChild<TzkOurEngine>(o, base + "/zelkor")));
    theirs.push_back(o.Only == "ours" ? TzkRun() : FinishChild(StartChild<TzkSqlite>(o, base + "/sqlite")));
  }
  std::printf("%s: %lld records, %lld lookups, %lld scans of %d keys, %lld single commits; "
              "cache %d MB each; SQLite locking_mode=%s; our journal %s; our deletes %s; median of %d run(s)%s\n\n",
              title, static_cast<long long>(o.Records), static_cast<long long>(o.Lookups),
              static_cast<long long>(o.Scans), kScanLength, static_cast<long long>(o.Commits), o.CacheMB,
              o.SqliteExclusive ? "EXCLUSIVE" : "NORMAL", o.KeepJournal ? "kept between commits" : "per commit",
              o.DeleteMany ? "gathered (keys in index order)" : "key by key", o.Runs,
              o.SideBySide && o.Only.empty() ? ", engines side by side" : "");
  std::printf("%-3s %-30s %14s %14s %8s  %s\n", "#", "workload", "ours", "SQLite", "ratio", "unit");
  for (int i = 0; i < kWorkloads; ++i) {
    std::vector<double> a, b;
    for (const TzkRun& run : ours) a.push_back(run.Rate[i]);
    for (const TzkRun& run : theirs) b.push_back(run.Rate[i]);
    const double x = zkBenchMedian(a), y = zkBenchMedian(b);
    std::printf("%-3d %-30s %14.0f %14.0f %8.2f  %s\n", i + 1, kWorkloadNames[i], x, y, y > 0 ? x / y : 0,
                kUnits[i]);
  }
  std::vector<double> sa, sb, ma, mb;
  for (const TzkRun& run : ours) sa.push_back(run.SyncsPerCommit), ma.push_back(run.PeakMB);
  for (const TzkRun& run : theirs) sb.push_back(run.SyncsPerCommit), mb.push_back(run.PeakMB);
  std::printf("\nsyncs per commit (workload 5, fsync + fdatasync calls): ours %.2f, SQLite %.2f\n", zkBenchMedian(sa),
              zkBenchMedian(sb));
  // Unless side by side, the engines run one after the other: on a machine
  // whose other load moves the sync latency, the ratio of each run's pair
  // says more than the ratio of the medians.
  std::printf("single commits by run, ours / SQLite (ratio):");
  for (size_t r = 0; r < ours.size(); ++r)
    std::printf(" %.0f / %.0f (%.2f)", ours[r].Rate[4], theirs[r].Rate[4],
                theirs[r].Rate[4] > 0 ? ours[r].Rate[4] / theirs[r].Rate[4] : 0);
  std::printf("\n");
  std::vector<double> blocks;
  for (const TzkRun& run : ours) blocks.push_back(run.BlocksPerCommit);
  std::printf("table blocks written per commit (workload 5, ours): %.2f\n", zkBenchMedian(blocks));
  std::vector<double> misses;
  for (const TzkRun& run : ours) misses.push_back(static_cast<double>(run.Misses));
  std::printf("our cache misses over all workloads (%s policy): %.0f\n", o.LruCache ? "plain LRU" : "adaptive",
              zkBenchMedian(misses));
  std::printf("peak resident memory (each engine's own process): ours %.0f MB, SQLite %.0f MB (cache budget %d MB)\n",
              zkBenchMedian(ma), zkBenchMedian(mb), o.CacheMB);
  // Memory by workload, medians: the peak during each workload, and for
  // ours where the resident memory is at its end.
  auto median = [](const std::vector<TzkRun>& runs, double TzkRun::*field) {
    std::vector<double> v;
    for (const TzkRun& run : runs) v.push_back(run.*field);
    return zkBenchMedian(v);
  };
  auto medianAt = [](const std::vector<TzkRun>& runs, const double (TzkRun::*field)[kWorkloads], int i) {
    std::vector<double> v;
    for (const TzkRun& run : runs) v.push_back((run.*field)[i]);
    return zkBenchMedian(v);
  };
  std::printf("resident when the engine starts (the workload's arrays): ours %.1f MB, SQLite %.1f MB\n",
              median(ours, &TzkRun::StartMB), median(theirs, &TzkRun::StartMB));
  std::printf("%-3s %10s %10s | ours at the end: %8s %8s %8s %10s %12s %11s  (MB)\n", "#", "peak ours", "SQLite",
              "anon", "file", "heap", "heap held", "image chunks", "image items");
  for (int i = 0; i < kWorkloads; ++i)
    std::printf("%-3d %10.1f %10.1f | %25.1f %8.1f %8.1f %10.1f %12.1f %11.1f\n", i + 1,
                medianAt(ours, &TzkRun::WorkloadPeakMB, i), medianAt(theirs, &TzkRun::WorkloadPeakMB, i),
                medianAt(ours, &TzkRun::AnonMB, i), medianAt(ours, &TzkRun::FileMB, i),
                medianAt(ours, &TzkRun::HeapMB, i), medianAt(ours, &TzkRun::HeapHeldMB, i),
                medianAt(ours, &TzkRun::ImageChunkMB, i),
                medianAt(ours, &TzkRun::ImageLiveMB, i));
  std::printf("%-3s %21s %21s %21s  (medians)\n", "#", "wall s ours/SQLite", "CPU s ours/SQLite", "waits ours/SQLite");
  for (int i = 0; i < kWorkloads; ++i)
    std::printf("%-3d %10.2f %10.2f %10.2f %10.2f %10.0f %10.0f\n", i + 1, medianAt(ours, &TzkRun::WallS, i),
                medianAt(theirs, &TzkRun::WallS, i), medianAt(ours, &TzkRun::CpuS, i),
                medianAt(theirs, &TzkRun::CpuS, i),
                medianAt(ours, &TzkRun::Waits, i), medianAt(theirs, &TzkRun::Waits, i));
  std::printf("\n");
  std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, TzkOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](int64_t& value) {
      if (i + 1 >= argc) return false;
      value = std::strtoll(argv[++i], nullptr, 10);
      return value >= 0;
    };
    auto word = [&](std::string& value) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    int64_t v = 0;
    std::string w;
    if (a == "--records" && next(v) && v >= kScanLength) o.Records = v;
    else if (a == "--lookups" && next(v)) o.Lookups = v;
    else if (a == "--scans" && next(v)) o.Scans = v;
    else if (a == "--commits" && next(v)) o.Commits = v;
    else if (a == "--runs" && next(v) && v > 0) o.Runs = static_cast<int>(v);
    else if (a == "--cache-mb" && next(v) && v > 0) o.CacheMB = static_cast<int32_t>(v);
    else if (a == "--folder" && word(o.Folder)) {}
    else if (a == "--only" && word(o.Only) && (o.Only == "ours" || o.Only == "sqlite")) {}
    else if (a == "--sqlite-locking" && word(w) && (w == "exclusive" || w == "normal")) o.SqliteExclusive = w == "exclusive";
    else if (a == "--large") o.LargeRecords = 3000000;
    else if (a == "--journal-per-commit") o.KeepJournal = false;
    else if (a == "--delete-many") o.DeleteMany = true;
    else if (a == "--phase-times") o.PhaseTimes = true;
    else if (a == "--side-by-side") o.SideBySide = true;
    else if (a == "--cache-policy" && word(w) && (w == "lru" || w == "adaptive")) o.LruCache = w == "lru";
    else if (a == "--large-records" && next(v) && v >= kScanLength) o.LargeRecords = v;
    else if (a == "--large-cache-mb" && next(v) && v > 0) o.LargeCacheMB = static_cast<int32_t>(v);
    else {
      std::fprintf(stderr,
                   "usage: %s [--records N] [--lookups N] [--scans N] [--commits N] [--runs N] [--cache-mb N] "
                   "[--folder PATH] [--only ours|sqlite] [--sqlite-locking exclusive|normal] [--large] "
                   "[--large-records N] [--large-cache-mb N] [--journal-per-commit] [--cache-policy adaptive|lru] "
                   "[--delete-many] [--phase-times] [--side-by-side]\n",
                   argv[0]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TzkOptions o;
  if (!ParseOptions(argc, argv, o)) return 2;
  try {
    const TzkBenchFolder scratch("zkstoragebench", o.Folder);
    const std::string& base = scratch.Path();
    RunSize(o, base, "Storage workload");
    if (o.LargeRecords > 0) {
      TzkOptions large = o;
      large.Records = o.LargeRecords;
      large.CacheMB = o.LargeCacheMB;
      RunSize(large, base, "Larger than the cache");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
