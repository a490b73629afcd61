// ALTER TABLE ... ADD COLUMN through the SQL table proxy side by side with
// SQLite (zksqlrestructurebench): a disk table of --rows rows (Int32 key in
// random order with a unique index, Int32 with a duplicate index, a 30-byte
// NullString with an index ignoring case, a BLOB of 40 bytes per row) gets
// a new Int32 column with a constant default.
//
// Ours: TzkSqlTableProxy::AddColumn (dictionary copy, default mapping,
// restructure run on the calling thread, swap), and for the proxy's
// overhead a bare restructure of the same table (zkSqlRunRestructure with a
// hand-made dictionary and mapping) adding a second column. SQLite, each in
// one transaction: ALTER TABLE ... ADD COLUMN plus an UPDATE filling every
// row; and a table copy (new table, INSERT ... SELECT, the indexes, drop,
// rename). SQLite runs with 4096-byte pages, the same cache bytes,
// journal_mode=DELETE and synchronous=FULL.
//
// Prints rows/s and wall seconds (median of --runs), the speed ratios
// ours/SQLite (above 1.0: ours faster), the syncs of each timed step
// (fsync and fdatasync calls of the process, counted at the system-call
// level), the peak resident memory, and the largest row count whose ADD
// COLUMN would finish inside the tool's 100000 ms query time-out at the
// measured rate.
// Options (defaults): --rows 1000000 --runs 3 --cache-mb 64 --folder $TMPDIR.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkllComponent.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdTableMapperDescriptor.h"
#include "zksqlProxies.h"
#include "zksqlSchema.h"
#include "zksqlStartup.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrStartup.h"

namespace {

// Every sync of the process, counted at the system-call level (this
// program defines fsync and fdatasync; the engine's and SQLite's calls bind
// here and go to the kernel by the raw system call).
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

constexpr double kQueryTimeoutSeconds = 100.0;
constexpr size_t kBlobBytes = 40;

struct TzkOptions {
  int64_t Rows = 1000000;
  int Runs = 3;
  int64_t CacheMB = 64;
  std::string Folder;
};

struct TzkRun {
  double Seconds = 0;
  int64_t Syncs = 0;
};

std::vector<int32_t> Keys(int64_t rows) {
  std::vector<int32_t> keys(static_cast<size_t>(rows));
  std::iota(keys.begin(), keys.end(), 1);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}
std::string Text(int32_t key) {
  std::string text = "row-" + std::to_string(key);
  text.resize(30, 'x');
  return text;
}

void Check(TzkErrorCode code, const char* what) {
  if (code == 0) return;
  TzkErrorCode parkedCode = 0;
  std::string parked;
  EzkBaseException::GetParkedError(parkedCode, parked);
  zkBenchFail(std::string(what) + ": " + std::to_string(code) + " " + parked);
}

std::unique_ptr<TzkDataDictionary> Dictionary() {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  f.AddField("K", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("V", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("S", "", nullptr, zktNullString, 30, 0, false);
  f.AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkMainIndicesDescriptor& indices = *dict->EnsureIndicesDescriptor();
  static_cast<TzkCompKeyDescriptor*>(indices.AddIndex("ByK", 0, zkDuplicatesNone)->GetKeyDescriptor())->AddKeyField(0);
  static_cast<TzkCompKeyDescriptor*>(indices.AddIndex("ByV", 0, zkDuplicatesAllowed)->GetKeyDescriptor())->AddKeyField(1);
  auto* byS = static_cast<TzkCompKeyDescriptor*>(indices.AddIndex("ByS", 0, zkDuplicatesAllowed)->GetKeyDescriptor());
  static_cast<TzkTextKeyFieldDescriptor*>(byS->AddKeyField(2, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
      ->SetIgnoreCase(true);
  return dict;
}

// Ours: the proxy's ADD COLUMN, then a bare restructure adding a second
// column.
void RunOurs(const TzkOptions& o, const std::string& folder, TzkRun& proxyRun, TzkRun& bareRun) {
  TzkStorageStarted storage;
  TzkSqlStarted started;
  TzkComponentPtr<TzkServerEngine> engine = TComponent::Create<TzkServerEngine>();
  engine->SetName("Bench");
  engine->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
  engine->SetActive(true);
  TzkServerObjectPtr<TzkAbstractSession> session;
  Check(engine->OpenSession(session, "", 0, "", ""), "session");
  TzkServerObjectPtr<TzkAbstractDatabase> db;
  Check(session->OpenDatabase(db, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
  auto& server = static_cast<TzkServerDatabase&>(*db);
  auto& serverSession = static_cast<TzkServerSession&>(*session);
  // The proxies run inside an engine entry of the session.
  serverSession.OwnerLock().Enter();
  {
    auto dict = Dictionary();
    Check(server.InternalCreateTable(false, "t", 0, dict.get(), ""), "create");
    TzkSqlDatabaseProxy& proxy = zkGetSqlDatabaseProxy(server, 1033, dmDefault);
    {
      auto table = proxy.OpenTable(nullptr, {}, {}, true, 2, {}, "t");
      Check(proxy.StartTransaction(false, false), "start");
      const std::vector<uint8_t> blob(kBlobBytes, 0x5A);
      for (const int32_t key : Keys(o.Rows)) {
        table->InitRecord();
        static_cast<void>(table->GetField(0)->SetValue(TzkVariant::FromInteger(key), false, false));
        static_cast<void>(table->GetField(1)->SetValue(TzkVariant::FromInteger(key % 1000), false, false));
        static_cast<void>(table->GetField(2)->SetValue(TzkVariant::FromString(Text(key)), false, false));
        table->GetField(3)->WriteBlobValue(TzkVariant::FromByteArray(blob));
        Check(table->InsertRecord(true), "insert");
      }
      proxy.Commit();
    }
    {
      auto table = proxy.OpenTable(nullptr, {}, {}, true, 2, {}, "t");
      const int64_t syncs = gSyncs.load();
      const auto start = TClock::now();
      Check(table->AddColumn("E1", zktInt32, false, false, false, false, false, false, TzkVariant::FromInteger(7),
                             zkSqlDefaultConstant, 0, 0, "", 1, 1, 0, 0),
            "AddColumn");
      proxyRun.Seconds = zkBenchSeconds(start);
      proxyRun.Syncs = gSyncs.load() - syncs;
    }
    {
      TzkDataDictionary current;
      Check(server.InternalGetDictionary("t", {}, current), "dictionary");
      auto copy = std::make_unique<TzkDataDictionary>();
      copy->Assign(&current);
      auto* field = copy->GetFieldsDescriptor()->AddField("E2", "", nullptr, zktInt32, 0, 0, false);
      static_cast<TzkConstDefaultValueDescriptor*>(
          field->AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()))
          ->SetValueAsVariant(TzkVariant::FromInteger(7));
      TzkTableMapperDescriptor mapping;
      mapping.BuildDefaultMapping(current, *copy, dlaFail);
      const int64_t syncs = gSyncs.load();
      const auto start = TClock::now();
      Check(zkSqlRunRestructure(server, "t", "", mapping, *copy), "restructure");
      bareRun.Seconds = zkBenchSeconds(start);
      bareRun.Syncs = gSyncs.load() - syncs;
    }
    auto table = proxy.OpenTable(nullptr, {}, {}, true, 0, {}, "t");
    if (table->GetRecordCount() != o.Rows || !table->FieldByName("E1") || !table->FieldByName("E2"))
      zkBenchFail("ours: rows or columns after the restructure");
  }
  db.reset();
  serverSession.OwnerLock().Leave();
  session.reset();
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    zkBenchFail("sqlite: " + message + " in " + sql);
  }
}

// SQLite: the ALTER + UPDATE (copy false) or the table copy.
TzkRun RunSqlite(const TzkOptions& o, const std::string& folder, bool copy) {
  const std::string path = folder + "/sqlite.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024));
  Exec(db, "CREATE TABLE t(k INTEGER, v INTEGER, s TEXT, b BLOB)");
  Exec(db, "CREATE UNIQUE INDEX t_k ON t(k)");
  Exec(db, "CREATE INDEX t_v ON t(v)");
  Exec(db, "CREATE INDEX t_s ON t(s COLLATE NOCASE)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?)", -1, &insert, nullptr);
  const std::vector<uint8_t> blob(kBlobBytes, 0x5A);
  for (const int32_t key : Keys(o.Rows)) {
    const std::string text = Text(key);
    sqlite3_bind_int(insert, 1, key);
    sqlite3_bind_int(insert, 2, key % 1000);
    sqlite3_bind_text(insert, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  TzkRun run;
  const int64_t syncs = gSyncs.load();
  const auto start = TClock::now();
  Exec(db, "BEGIN");
  if (copy) {
    Exec(db, "CREATE TABLE t2(k INTEGER, v INTEGER, s TEXT, b BLOB, e INTEGER DEFAULT 7)");
    Exec(db, "INSERT INTO t2 SELECT k, v, s, b, 7 FROM t");
    Exec(db, "DROP TABLE t");
    Exec(db, "ALTER TABLE t2 RENAME TO t");
    Exec(db, "CREATE UNIQUE INDEX t_k ON t(k)");
    Exec(db, "CREATE INDEX t_v ON t(v)");
    Exec(db, "CREATE INDEX t_s ON t(s COLLATE NOCASE)");
  } else {
    Exec(db, "ALTER TABLE t ADD COLUMN e INTEGER DEFAULT 7");
    Exec(db, "UPDATE t SET e = 7");
  }
  Exec(db, "COMMIT");
  run.Seconds = zkBenchSeconds(start);
  run.Syncs = gSyncs.load() - syncs;
  sqlite3_close(db);
  std::filesystem::remove(path);
  return run;
}

bool ParseOptions(int argc, char** argv, TzkOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--rows") o.Rows = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--runs") o.Runs = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--cache-mb") o.CacheMB = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--folder") o.Folder = v;
    else return false;
  }
  return o.Rows > 0 && o.Runs > 0 && o.CacheMB > 0;
}

TzkRun Median(std::vector<TzkRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const TzkRun& a, const TzkRun& b) { return a.Seconds < b.Seconds; });
  return runs.empty() ? TzkRun{} : runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  TzkOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: zksqlrestructurebench [--rows N] [--runs N] [--cache-mb N] [--folder PATH]\n");
    return 2;
  }
  try {
    const TzkBenchFolder scratch("zksqlrestructure", o.Folder);
    std::vector<TzkRun> proxy, bare, alter, copy;
    for (int run = 0; run < o.Runs; ++run) {
      const std::string folder = scratch.Fresh(std::to_string(run));
      TzkRun p, b;
      RunOurs(o, folder, p, b);
      proxy.push_back(p);
      bare.push_back(b);
      alter.push_back(RunSqlite(o, folder, false));
      copy.push_back(RunSqlite(o, folder, true));
      std::filesystem::remove_all(folder);
    }
    const double rows = static_cast<double>(o.Rows);
    const TzkRun p = Median(proxy), b = Median(bare), a = Median(alter), c = Median(copy);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("rows %lld, runs %d, cache %lld MB (median wall seconds)\n", static_cast<long long>(o.Rows), o.Runs,
                static_cast<long long>(o.CacheMB));
    std::printf("%-36s %10s %12s %8s\n", "operation", "seconds", "rows/s", "syncs");
    std::printf("%-36s %10.3f %12.0f %8lld\n", "ours: AddColumn through the proxy", p.Seconds, rows / p.Seconds,
                static_cast<long long>(p.Syncs));
    std::printf("%-36s %10.3f %12.0f %8lld\n", "ours: bare restructure", b.Seconds, rows / b.Seconds,
                static_cast<long long>(b.Syncs));
    std::printf("%-36s %10.3f %12.0f %8lld\n", "sqlite: ALTER ADD COLUMN + UPDATE", a.Seconds, rows / a.Seconds,
                static_cast<long long>(a.Syncs));
    std::printf("%-36s %10.3f %12.0f %8lld\n", "sqlite: table copy", c.Seconds, rows / c.Seconds,
                static_cast<long long>(c.Syncs));
    std::printf("speed ratio ours/sqlite: %.2f against ALTER+UPDATE, %.2f against the copy\n", a.Seconds / p.Seconds,
                c.Seconds / p.Seconds);
    std::printf("proxy overhead over the bare restructure: %+.1f%%\n", (p.Seconds / b.Seconds - 1.0) * 100.0);
    std::printf("largest row count inside the %.0f ms query time-out at this rate: %.0f\n",
                kQueryTimeoutSeconds * 1000.0, kQueryTimeoutSeconds * rows / p.Seconds);
    std::printf("peak resident memory of the process: %ld MB\n", usage.ru_maxrss / 1024);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zksqlrestructurebench: %s\n", e.what());
    return 1;
  }
  return 0;
}
