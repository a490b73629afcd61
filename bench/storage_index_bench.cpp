// The storage layer side by side with SQLite: the same seeded workload on
// this engine's records, indices engine and B*-tree (through the storage
// API, in a table file of a temporary folder) and on a SQLite database (a
// rowid table with a unique index on the key, prepared statements, 4096-byte
// pages, the same cache size in bytes, journal_mode=DELETE,
// synchronous=FULL), in one process:
//
//   1. bulk load of N records (Int32 key in random order, Int32, 30-byte
//      text) with a unique index on the key, one transaction;
//   2. random point lookups by key, reading the record;
//   3. range scans of 100 consecutive keys;
//   4. random delete of 10% of the records, one transaction;
//   5. single-record insert transactions, journaled and synced.
//
// Each engine runs the five workloads in order on a fresh database; the
// whole sequence runs --runs times and the table shows the median
// throughput of each workload, the ratio ours / SQLite, the syncs per
// commit of workload 5 and each engine's peak resident memory (reset
// between the engines). Options (defaults): --records 1000000 --lookups
// 1000000 --scans 100000 --commits 1000 --runs 3 --cache-mb 64 --folder
// $TMPDIR, and --only ours|sqlite to run one engine (for profiling). Exit
// code 1 when a result check fails.
#include <sqlite3.h>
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
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineComp.h"
#include "zksrFileSystemPosix.h"
#include "zksrStartup.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

struct TzkOptions {
  int64_t Records = 1000000;
  int64_t Lookups = 1000000;
  int64_t Scans = 100000;
  int64_t Commits = 1000;
  int Runs = 3;
  int32_t CacheMB = 64;
  std::string Folder;
  std::string Only;  // "ours" or "sqlite" to run one engine (profiling)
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
  double PeakMB = 0;
};

// Peak resident memory since the last reset, in MB (Linux).
void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
double PeakMemoryMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// The seeded workload: the keys in load order, the lookups, the scan
// starts, the deleted keys and the keys of the single inserts.
struct TzkWorkload {
  explicit TzkWorkload(const TzkOptions& o) {
    std::mt19937_64 random(20240611);
    keys.resize(static_cast<size_t>(o.Records));
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), random);
    for (int64_t i = 0; i < o.Lookups; ++i) lookups.push_back(static_cast<int32_t>(random() % o.Records));
    const int64_t scanRange = std::max<int64_t>(1, o.Records - kScanLength);
    for (int64_t i = 0; i < o.Scans; ++i) scans.push_back(static_cast<int32_t>(random() % scanRange));
    deletes.assign(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(o.Records / 10));
    std::shuffle(deletes.begin(), deletes.end(), random);
    for (int64_t i = 0; i < o.Commits; ++i) inserts.push_back(static_cast<int32_t>(o.Records + i));
  }
  static std::string Text(int32_t key) {
    char text[31];
    std::snprintf(text, sizeof text, "name %024d", key);
    return std::string(text, 30);
  }
  std::vector<int32_t> keys, lookups, scans, deletes, inserts;
};

// ---- Counting syncs -----------------------------------------------------------------

std::atomic<int64_t> gOurSyncs{0};
std::atomic<int64_t> gSqliteSyncs{0};

class TzkCountingFile : public IzkFile {
 public:
  explicit TzkCountingFile(std::unique_ptr<IzkFile> inner) : inner_(std::move(inner)) {}
  const std::string& Name() const override { return inner_->Name(); }
  TzkFileAccess Access() const override { return inner_->Access(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  size_t ReadAt(void* buffer, size_t count, int64_t offset) override { return inner_->ReadAt(buffer, count, offset); }
  void WriteAt(const void* buffer, size_t count, int64_t offset) override { inner_->WriteAt(buffer, count, offset); }
  void DataSync() override {
    ++gOurSyncs;
    inner_->DataSync();
  }
  bool HasFailed() const override { return inner_->HasFailed(); }
  void Allocate(int64_t offset, int64_t length) override { inner_->Allocate(offset, length); }
  bool PunchHole(int64_t offset, int64_t length) override { return inner_->PunchHole(offset, length); }
  void Truncate(int64_t size) override { inner_->Truncate(size); }
  int64_t Size() override { return inner_->Size(); }
  TDateTime ModificationTime() override { return inner_->ModificationTime(); }
  TzkFileIdentity Identity() override { return inner_->Identity(); }
  bool TryLock(int64_t offset, int64_t length, TzkLockMode mode) override {
    return inner_->TryLock(offset, length, mode);
  }
  void Unlock(int64_t offset, int64_t length) override { inner_->Unlock(offset, length); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<IzkFile> inner_;
};

// The POSIX file system, counting data and folder syncs.
class TzkCountingFileSystem : public TzkPosixFileSystem {
 protected:
  int DoOpen(const std::string& osPath, const std::string& displayName, const TzkOpenOptions& options,
             std::unique_ptr<IzkFile>& file) override {
    const int error = TzkPosixFileSystem::DoOpen(osPath, displayName, options, file);
    if (error == 0 && file) file = std::make_unique<TzkCountingFile>(std::move(file));
    return error;
  }
  int DoSyncFolder(const std::string& osPath) override {
    ++gOurSyncs;
    return TzkPosixFileSystem::DoSyncFolder(osPath);
  }
};

// A SQLite VFS over the default one that counts xSync calls (a directory
// sync SQLite makes inside an xSync is not counted separately).
struct TzkShimFile {
  sqlite3_file Base;
  sqlite3_file* Real;
};

sqlite3_vfs* gRealVfs = nullptr;

sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<TzkShimFile*>(f)->Real; }

int ShimClose(sqlite3_file* f) { return RealOf(f)->pMethods ? RealOf(f)->pMethods->xClose(RealOf(f)) : SQLITE_OK; }
int ShimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return RealOf(f)->pMethods->xRead(RealOf(f), p, n, o); }
int ShimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  return RealOf(f)->pMethods->xWrite(RealOf(f), p, n, o);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 s) { return RealOf(f)->pMethods->xTruncate(RealOf(f), s); }
int ShimSync(sqlite3_file* f, int flags) {
  ++gSqliteSyncs;
  return RealOf(f)->pMethods->xSync(RealOf(f), flags);
}
int ShimFileSize(sqlite3_file* f, sqlite3_int64* s) { return RealOf(f)->pMethods->xFileSize(RealOf(f), s); }
int ShimLock(sqlite3_file* f, int l) { return RealOf(f)->pMethods->xLock(RealOf(f), l); }
int ShimUnlock(sqlite3_file* f, int l) { return RealOf(f)->pMethods->xUnlock(RealOf(f), l); }
int ShimCheckReservedLock(sqlite3_file* f, int* r) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), r); }
int ShimFileControl(sqlite3_file* f, int op, void* a) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, a); }
int ShimSectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int ShimDeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int ShimShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), i, s, e, p);
}
int ShimShmLock(sqlite3_file* f, int o, int n, int fl) { return RealOf(f)->pMethods->xShmLock(RealOf(f), o, n, fl); }
void ShimShmBarrier(sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); }
int ShimShmUnmap(sqlite3_file* f, int d) { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), d); }
int ShimFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return RealOf(f)->pMethods->xFetch(RealOf(f), o, n, p); }
int ShimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return RealOf(f)->pMethods->xUnfetch(RealOf(f), o, p); }

const sqlite3_io_methods kShimMethods = {3,           ShimClose,        ShimRead,         ShimWrite,
                                         ShimTruncate, ShimSync,        ShimFileSize,     ShimLock,
                                         ShimUnlock,  ShimCheckReservedLock, ShimFileControl, ShimSectorSize,
                                         ShimDeviceCharacteristics, ShimShmMap, ShimShmLock, ShimShmBarrier,
                                         ShimShmUnmap, ShimFetch,       ShimUnfetch};

int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<TzkShimFile*>(file);
  shim->Real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->Base.pMethods = nullptr;
  const int rc = gRealVfs->xOpen(gRealVfs, name, shim->Real, flags, outFlags);
  if (rc == SQLITE_OK && shim->Real->pMethods) shim->Base.pMethods = &kShimMethods;
  return rc;
}

sqlite3_vfs gShimVfs;

void RegisterShimVfs() {
  if (gRealVfs) return;
  gRealVfs = sqlite3_vfs_find(nullptr);
  gShimVfs = *gRealVfs;
  gShimVfs.zName = "zkcount";
  gShimVfs.szOsFile = static_cast<int>(sizeof(TzkShimFile)) + gRealVfs->szOsFile;
  gShimVfs.xOpen = &ShimOpen;
  gShimVfs.pNext = nullptr;
  sqlite3_vfs_register(&gShimVfs, 0);
}

// ---- This engine ----------------------------------------------------------------------

class TzkOurEngine {
 public:
  TzkOurEngine(const TzkOptions& options, const std::string& folder)
      : manager_(folder), transactions_(manager_, folder) {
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
  void SingleCommits(const std::vector<int32_t>& keys) {
    for (int32_t key : keys) {
      TzkTestTransaction t(manager_, false, true);
      InsertOne(t, key);
      t.Commit();
    }
  }
  int64_t KeyCount() {
    int64_t count = 0;
    index_->GetKeyCount(nullptr, count);
    return count;
  }

 private:
  TzkBufferManager manager_;
  TzkBenchTransactionMgr transactions_;
  TzkDataDictionary dictionary_;
  int32_t key_ = 0, value_ = 0, name_ = 0;
  std::unique_ptr<TzkTestTable> table_;
  TzkBaseRecordEngine* records_ = nullptr;
  TzkBaseIndicesEngine* indices_ = nullptr;
  TzkBaseIndexEngine* index_ = nullptr;
  std::vector<uint8_t> record_, scratch_;
  std::unique_ptr<TzkKeyBuffer> key_buffer_;
  std::unique_ptr<TzkBaseIndexPath> path_;
};

// ---- SQLite ------------------------------------------------------------------------------

class TzkSqlite {
 public:
  TzkSqlite(const TzkOptions& options, const std::string& folder) {
    RegisterShimVfs();
    const std::string path = folder + "/bench.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "zkcount") != SQLITE_OK)
      zkBenchFail("sqlite open");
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

// ---- Driver ------------------------------------------------------------------------------------

// Runs the five workloads on one engine; every result is checked.
template <class TEngine>
TzkRun RunOnce(const TzkOptions& o, const TzkWorkload& w, const std::string& folder, std::atomic<int64_t>& syncs) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  TzkRun run;
  ResetPeakMemory();
  {
    TEngine engine(o, folder);
    auto start = TClock::now();
    engine.BulkLoad(w.keys);
    run.Rate[0] = static_cast<double>(w.keys.size()) / zkBenchSeconds(start);
    if (engine.KeyCount() != o.Records) zkBenchFail("bulk load: key count");
    start = TClock::now();
    engine.Lookups(w.lookups);
    run.Rate[1] = static_cast<double>(w.lookups.size()) / zkBenchSeconds(start);
    start = TClock::now();
    int64_t sum = 0;
    const int64_t rows = engine.Scans(w.scans, sum);
    run.Rate[2] = static_cast<double>(w.scans.size()) / zkBenchSeconds(start);
    int64_t expectedSum = 0;
    for (int32_t s : w.scans)
      for (int32_t k = s; k < s + kScanLength && k < o.Records; ++k) expectedSum += k;
    if (rows != static_cast<int64_t>(w.scans.size()) * std::min<int64_t>(kScanLength, o.Records) || sum != expectedSum)
      zkBenchFail("range scans: wrong rows");
    start = TClock::now();
    engine.Deletes(w.deletes);
    run.Rate[3] = static_cast<double>(w.deletes.size()) / zkBenchSeconds(start);
    if (engine.KeyCount() != o.Records - static_cast<int64_t>(w.deletes.size())) zkBenchFail("delete: key count");
    const int64_t syncsBefore = syncs.load();
    start = TClock::now();
    engine.SingleCommits(w.inserts);
    run.Rate[4] = static_cast<double>(w.inserts.size()) / zkBenchSeconds(start);
    run.SyncsPerCommit =
        w.inserts.empty() ? 0 : static_cast<double>(syncs.load() - syncsBefore) / static_cast<double>(w.inserts.size());
    if (engine.KeyCount() != o.Records - static_cast<int64_t>(w.deletes.size()) + o.Commits)
      zkBenchFail("single commits: key count");
  }
  run.PeakMB = PeakMemoryMB();
  std::filesystem::remove_all(folder);
  return run;
}

bool ParseOptions(int argc, char** argv, TzkOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](int64_t& value) {
      if (i + 1 >= argc) return false;
      value = std::strtoll(argv[++i], nullptr, 10);
      return value >= 0;
    };
    int64_t v = 0;
    if (a == "--records" && next(v) && v >= kScanLength) o.Records = v;
    else if (a == "--lookups" && next(v)) o.Lookups = v;
    else if (a == "--scans" && next(v)) o.Scans = v;
    else if (a == "--commits" && next(v)) o.Commits = v;
    else if (a == "--runs" && next(v) && v > 0) o.Runs = static_cast<int>(v);
    else if (a == "--cache-mb" && next(v) && v > 0) o.CacheMB = static_cast<int32_t>(v);
    else if (a == "--folder" && i + 1 < argc) o.Folder = argv[++i];
    else if (a == "--only" && i + 1 < argc) o.Only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--records N] [--lookups N] [--scans N] [--commits N] [--runs N] [--cache-mb N] "
                   "[--folder PATH] [--only ours|sqlite]\n",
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
  if (o.Folder.empty()) o.Folder = std::filesystem::temp_directory_path().string();
  const std::string base = o.Folder + "/zkstoragebench-" + std::to_string(getpid());
  try {
    TzkStorageStarted storage;
    TzkCountingFileSystem fs;
    TzkFileSystemOverride override(fs);
    const TzkWorkload workload(o);
    std::vector<TzkRun> ours, theirs;
    for (int r = 0; r < o.Runs; ++r) {
      ours.push_back(o.Only == "sqlite" ? TzkRun() : RunOnce<TzkOurEngine>(o, workload, base + "/zelkor", gOurSyncs));
      theirs.push_back(o.Only == "ours" ? TzkRun() : RunOnce<TzkSqlite>(o, workload, base + "/sqlite", gSqliteSyncs));
    }
    std::filesystem::remove_all(base);
    std::printf("Storage workload: %lld records, %lld lookups, %lld scans of %d keys, %lld single commits; "
                "cache %d MB each; median of %d run(s)\n\n",
                static_cast<long long>(o.Records), static_cast<long long>(o.Lookups),
                static_cast<long long>(o.Scans), kScanLength, static_cast<long long>(o.Commits), o.CacheMB, o.Runs);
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
    std::printf("\nsyncs per commit (workload 5): ours %.2f, SQLite %.2f\n", zkBenchMedian(sa), zkBenchMedian(sb));
    std::printf("peak resident memory: ours %.0f MB, SQLite %.0f MB (cache budget %d MB)\n", zkBenchMedian(ma),
                zkBenchMedian(mb),
                o.CacheMB);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage benchmark failed: %s\n", e.what());
    std::filesystem::remove_all(base);
    return 1;
  }
  return 0;
}
