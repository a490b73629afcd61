// Schema changes through the SQL statements side by side with SQLite
// (zksqlrestructurebench). A disk table of --rows rows: Int32 key K in
// random order (unique index), Int32 V (index with duplicates), a 30-byte
// NullString S (index ignoring case), a 40-byte BLOB B. Workloads:
//   1. ADD COLUMN e INTEGER DEFAULT 7;
//   2. the same on the table without its BLOB column;
//   3. the maintenance tool's Expand Field on S (ADD COLUMN TEMPS
//      VARCHAR(60), copy S into it, DROP COLUMN S, ADD COLUMN S VARCHAR(60),
//      copy back, DROP COLUMN TEMPS), on the table without the index on S
//      (neither engine drops an indexed column);
//   4. CREATE INDEX on V, and on S ignoring case.
// Ours runs the SQL text through the server statement (prepared and
// executed, the way the tool sends it); the copies of workload 3 are a row loop through the table proxy
// in one transaction (the UPDATE statement's work). Workload 1 also times
// the table proxy's AddColumn as before. SQLite runs (a) ALTER TABLE ADD
// COLUMN plus an UPDATE setting the value and (b) a table copy (new table,
// INSERT ... SELECT, drop, rename, indexes), each in one transaction; the
// six Expand Field statements each in its own (as the tool sends them);
// CREATE INDEX (COLLATE NOCASE for S). SQLite is on disk with 4096-byte
// pages, the same cache bytes, journal_mode=DELETE, synchronous=FULL and
// locking_mode=EXCLUSIVE (our table files are opened exclusively too).
//
// Fair by construction: every measurement runs in a forked child of its
// own that also builds its table (untimed), so the peak resident memory
// printed (wait4) is that engine's alone; syncs (fsync and fdatasync of the
// process, counted at the system-call level) are those of the timed step.
// Prints the median of --runs: seconds, CPU seconds (user and system; the
// rest of the wall time is waiting), rows/s, syncs, the bytes written
// (/proc/self/io), peak memory, the
// ratio SQLite time / ours (above 1.0: ours faster) and the rows that
// would fit the tool's 100000 ms query time-out at our rate.
// Options (defaults): --rows 1000000 --runs 3 --cache-mb 64 --folder $TMPDIR
// --only 0 (1 to 4: that workload alone).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkllComponent.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksqlContext.h"
#include "zksqlDataDef.h"
#include "zksqlEngine.h"
#include "zkllStreams.h"
#include "zksqlProxies.h"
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
  // 0: every workload; 1 to 4: that one only (profiling).
  int Only = 0;
};

// What a child reports: the timed step's seconds and syncs; the parent
// adds the child's peak memory.
struct TzkRun {
  double Seconds = 0;
  // User and system CPU seconds of the timed step (the rest of the wall
  // time is spent waiting: I/O, syncs).
  double CpuSeconds = 0;
  int64_t Syncs = 0;
  // Bytes the step handed to the file system (/proc/self/io wchar), MB.
  double WrittenMB = 0;
  double PeakMB = 0;
};

double WrittenNow() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return 0;
  char key[64];
  unsigned long long value = 0;
  double result = 0;
  while (std::fscanf(io, "%63s %llu", key, &value) == 2) {
    if (std::string(key) == "wchar:") result = static_cast<double>(value) / (1024.0 * 1024.0);
  }
  std::fclose(io);
  return result;
}

double CpuNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The table's shape.
struct TzkShape {
  bool Blob = true;
  bool TextIndex = true;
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

std::unique_ptr<TzkDataDictionary> Dictionary(const TzkShape& shape) {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  f.AddField("K", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("V", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("S", "", nullptr, zktNullString, 30, 0, false);
  if (shape.Blob) f.AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkMainIndicesDescriptor& indices = *dict->EnsureIndicesDescriptor();
  static_cast<TzkCompKeyDescriptor*>(indices.AddIndex("ByK", 0, zkDuplicatesNone)->GetKeyDescriptor())->AddKeyField(0);
  static_cast<TzkCompKeyDescriptor*>(indices.AddIndex("ByV", 0, zkDuplicatesAllowed)->GetKeyDescriptor())->AddKeyField(1);
  if (shape.TextIndex) {
    auto* byS = static_cast<TzkCompKeyDescriptor*>(indices.AddIndex("ByS", 0, zkDuplicatesAllowed)->GetKeyDescriptor());
    static_cast<TzkTextKeyFieldDescriptor*>(byS->AddKeyField(2, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
        ->SetIgnoreCase(true);
  }
  return dict;
}

// Our engine on the folder with table "t" built and committed; the owner
// lock is held for the proxies while it lives.
class TzkOurTable {
 public:
  TzkOurTable(const TzkOptions& o, const std::string& folder, const TzkShape& shape) {
    engine_ = TComponent::Create<TzkServerEngine>();
    engine_->SetName("Bench");
    engine_->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
    sql_ = TComponent::Create<TzkSqlEngine>();
    sql_->SetName("Sql");
    engine_->SetSqlEngine(sql_.get());
    engine_->SetActive(true);
    Check(engine_->OpenSessionEx(session_, "", 20706, 0, "", ""), "session");
    Check(session_->OpenDatabase(db_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
    static_cast<TzkServerSession&>(*session_).OwnerLock().Enter();
    auto dict = Dictionary(shape);
    Check(Server().InternalCreateTable(false, "t", 0, dict.get(), ""), "create");
    auto table = Proxy().OpenTable(nullptr, {}, {}, true, 2, {}, "t");
    Check(Proxy().StartTransaction(false, false), "start");
    const std::vector<uint8_t> blob(kBlobBytes, 0x5A);
    for (const int32_t key : Keys(o.Rows)) {
      table->InitRecord();
      static_cast<void>(table->GetField(0)->SetValue(TzkVariant::FromInteger(key), false, false));
      static_cast<void>(table->GetField(1)->SetValue(TzkVariant::FromInteger(key % 1000), false, false));
      static_cast<void>(table->GetField(2)->SetValue(TzkVariant::FromString(Text(key)), false, false));
      if (shape.Blob) table->GetField(3)->WriteBlobValue(TzkVariant::FromByteArray(blob));
      Check(table->InsertRecord(true), "insert");
    }
    Proxy().Commit();
  }
  ~TzkOurTable() {
    db_.reset();
    static_cast<TzkServerSession&>(*session_).OwnerLock().Leave();
    session_.reset();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }
  TzkServerDatabase& Server() { return static_cast<TzkServerDatabase&>(*db_); }
  TzkSqlDatabaseProxy& Proxy() { return zkGetSqlDatabaseProxy(Server(), 1033, dmDefault); }

  // SQL text through the server statement: prepared and executed.
  void Run(const std::string& text) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    Check(db_->AllocStatement(statement, 0), "alloc");
    TzkMemoryStream error;
    Check(statement->Prepare(0, text, &error), text.c_str());
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    Check(statement->Exec(cursor, 0, &reply), text.c_str());
  }
  // UPDATE t SET <to> = <from>, row by row in one transaction.
  void Copy(const char* from, const char* to) {
    auto table = Proxy().OpenTable(nullptr, {}, {}, true, 2, {}, "t");
    Check(Proxy().StartTransaction(false, false), "start");
    table->SetActiveIndex("ByK");
    TzkSqlFieldProxy* source = table->FieldByName(from);
    TzkSqlFieldProxy* target = table->FieldByName(to);
    TzkVariant value;
    for (bool more = table->First(); more; more = table->Next()) {
      source->GetValue(nullptr, value);
      static_cast<void>(target->SetValue(value, false, false));
      Check(table->ModifyRecord(), "modify");
    }
    Proxy().Commit();
  }
  void Verify(int64_t rows, const char* column) {
    auto table = Proxy().OpenTable(nullptr, {}, {}, true, 0, {}, "t");
    if (table->GetRecordCount() != rows || !table->FieldByName(column)) zkBenchFail("ours: rows or columns after");
  }

 private:
  TzkComponentPtr<TzkServerEngine> engine_;
  TzkComponentPtr<TzkSqlEngine> sql_;
  TzkServerObjectPtr<TzkAbstractSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
};

enum class TzkWorkload { AddColumn, AddColumnNoBlob, ExpandField, IndexInt, IndexText };

TzkShape ShapeOf(TzkWorkload w) {
  TzkShape shape;
  shape.Blob = w != TzkWorkload::AddColumnNoBlob;
  shape.TextIndex = w != TzkWorkload::ExpandField;
  return shape;
}

// Ours: `proxyForm` the table proxy's AddColumn (workload 1 only), else the
// SQL text.
TzkRun RunOurs(const TzkOptions& o, const std::string& folder, TzkWorkload w, bool proxyForm) {
  TzkStorageStarted storage;
  TzkSqlStarted started;
  TzkOurTable t(o, folder, ShapeOf(w));
  TzkRun run;
  const int64_t syncs = gSyncs.load();
  const double cpu = CpuNow();
  const double written = WrittenNow();
  const auto start = TClock::now();
  const char* verify = "e";
  switch (w) {
    case TzkWorkload::AddColumn:
    case TzkWorkload::AddColumnNoBlob:
      if (proxyForm) {
        auto table = t.Proxy().OpenTable(nullptr, {}, {}, true, 2, {}, "t");
        Check(table->AddColumn("e", zktInt32, false, false, false, false, false, false, TzkVariant::FromInteger(7),
                               zkSqlDefaultConstant, 0, 0, "", 1, 1, 0, 0),
              "AddColumn");
      } else {
        t.Run("ALTER TABLE t ADD COLUMN e INTEGER DEFAULT 7");
      }
      break;
    case TzkWorkload::ExpandField:
      t.Run("ALTER TABLE t ADD COLUMN TEMPS VARCHAR(60)");
      t.Copy("S", "TEMPS");
      t.Run("ALTER TABLE t DROP COLUMN S");
      t.Run("ALTER TABLE t ADD COLUMN S VARCHAR(60)");
      t.Copy("TEMPS", "S");
      t.Run("ALTER TABLE t DROP COLUMN TEMPS");
      verify = "S";
      break;
    case TzkWorkload::IndexInt:
      t.Run("CREATE INDEX ByV2 ON t (V)");
      verify = "V";
      break;
    case TzkWorkload::IndexText:
      t.Run("CREATE INDEX ByS2 ON t (S IGNORE CASE)");
      verify = "S";
      break;
  }
  run.Seconds = zkBenchSeconds(start);
  run.CpuSeconds = CpuNow() - cpu;
  run.WrittenMB = WrittenNow() - written;
  run.Syncs = gSyncs.load() - syncs;
  t.Verify(o.Rows, verify);
  return run;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    zkBenchFail("sqlite: " + message + " in " + sql);
  }
}

// SQLite: `copyForm` the table copy (b) of workloads 1 and 2, else (a).
TzkRun RunSqlite(const TzkOptions& o, const std::string& folder, TzkWorkload w, bool copyForm) {
  const TzkShape shape = ShapeOf(w);
  const std::string path = folder + "/sqlite.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  Exec(db, "PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024));
  const std::string blobColumn = shape.Blob ? ", b BLOB" : "";
  Exec(db, "CREATE TABLE t(k INTEGER, v INTEGER, s TEXT" + blobColumn + ")");
  const auto indexes = [&](const std::string& table) {
    Exec(db, "CREATE UNIQUE INDEX " + table + "_k ON " + table + "(k)");
    Exec(db, "CREATE INDEX " + table + "_v ON " + table + "(v)");
    if (shape.TextIndex) Exec(db, "CREATE INDEX " + table + "_s ON " + table + "(s COLLATE NOCASE)");
  };
  indexes("t");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, shape.Blob ? "INSERT INTO t VALUES(?,?,?,?)" : "INSERT INTO t VALUES(?,?,?)", -1, &insert,
                     nullptr);
  const std::vector<uint8_t> blob(kBlobBytes, 0x5A);
  for (const int32_t key : Keys(o.Rows)) {
    const std::string text = Text(key);
    sqlite3_bind_int(insert, 1, key);
    sqlite3_bind_int(insert, 2, key % 1000);
    sqlite3_bind_text(insert, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (shape.Blob) sqlite3_bind_blob(insert, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  TzkRun run;
  const int64_t syncs = gSyncs.load();
  const double cpu = CpuNow();
  const double written = WrittenNow();
  const auto start = TClock::now();
  switch (w) {
    case TzkWorkload::AddColumn:
    case TzkWorkload::AddColumnNoBlob:
      Exec(db, "BEGIN");
      if (copyForm) {
        Exec(db, "CREATE TABLE t2(k INTEGER, v INTEGER, s TEXT" + blobColumn + ", e INTEGER DEFAULT 7)");
        Exec(db, std::string("INSERT INTO t2 SELECT k, v, s") + (shape.Blob ? ", b" : "") + ", 7 FROM t");
        Exec(db, "DROP TABLE t");
        Exec(db, "ALTER TABLE t2 RENAME TO t");
        indexes("t");
      } else {
        Exec(db, "ALTER TABLE t ADD COLUMN e INTEGER DEFAULT 7");
        Exec(db, "UPDATE t SET e = 7");
      }
      Exec(db, "COMMIT");
      break;
    case TzkWorkload::ExpandField:
      Exec(db, "ALTER TABLE t ADD COLUMN temps VARCHAR(60)");
      Exec(db, "UPDATE t SET temps = s");
      Exec(db, "ALTER TABLE t DROP COLUMN s");
      Exec(db, "ALTER TABLE t ADD COLUMN s VARCHAR(60)");
      Exec(db, "UPDATE t SET s = temps");
      Exec(db, "ALTER TABLE t DROP COLUMN temps");
      break;
    case TzkWorkload::IndexInt:
      Exec(db, "CREATE INDEX t_v2 ON t(v)");
      break;
    case TzkWorkload::IndexText:
      Exec(db, "CREATE INDEX t_s2 ON t(s COLLATE NOCASE)");
      break;
  }
  run.Seconds = zkBenchSeconds(start);
  run.CpuSeconds = CpuNow() - cpu;
  run.WrittenMB = WrittenNow() - written;
  run.Syncs = gSyncs.load() - syncs;
  sqlite3_close(db);
  std::filesystem::remove(path);
  return run;
}

// One measurement in a child process of its own (which builds its table
// too); the parent adds the child's peak resident memory from wait4.
TzkRun RunInChild(const std::function<TzkRun()>& measure) {
  int channel[2];
  if (::pipe(channel) != 0) zkBenchFail("pipe");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) zkBenchFail("fork");
  if (child == 0) {
    ::close(channel[0]);
    int status = 0;
    try {
      const TzkRun run = measure();
      if (::write(channel[1], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zksqlrestructurebench: %s\n", e.what());
      status = 1;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(channel[1]);
  TzkRun run;
  const ssize_t got = ::read(channel[0], &run, sizeof run);
  ::close(channel[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child) zkBenchFail("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof run))
    zkBenchFail("a measurement failed");
  run.PeakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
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
    else if (a == "--only") o.Only = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else return false;
  }
  return o.Rows > 0 && o.Runs > 0 && o.CacheMB > 0 && o.Only >= 0 && o.Only <= 4;
}

TzkRun Median(std::vector<TzkRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const TzkRun& a, const TzkRun& b) { return a.Seconds < b.Seconds; });
  return runs.empty() ? TzkRun{} : runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  TzkOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: zksqlrestructurebench [--rows N] [--runs N] [--cache-mb N] [--folder PATH] [--only 1-4]\n");
    return 2;
  }
  try {
    const TzkBenchFolder scratch("zksqlrestructure", o.Folder);
    const double rows = static_cast<double>(o.Rows);
    int folderNumber = 0;
    // The median of the runs of one measurement, each in a fresh folder.
    const auto measure = [&](const std::function<TzkRun(const std::string&)>& one) {
      std::vector<TzkRun> runs;
      for (int r = 0; r < o.Runs; ++r) {
        const std::string folder = scratch.Fresh(std::to_string(folderNumber++));
        runs.push_back(RunInChild([&] { return one(folder); }));
        std::filesystem::remove_all(folder);
      }
      return Median(std::move(runs));
    };
    std::printf("rows %lld, runs %d (median), cache %lld MB; each measurement in a child process of its own\n",
                static_cast<long long>(o.Rows), o.Runs, static_cast<long long>(o.CacheMB));
    std::printf("%-40s %8s %7s %10s %6s %9s %8s %9s\n", "operation", "seconds", "cpu s", "rows/s", "syncs",
                "written MB", "peak MB", "sqlite/us");
    const auto line = [&](const char* what, const TzkRun& r, double ours) {
      std::printf("%-40s %8.3f %7.3f %10.0f %6lld %9.1f %8.0f", what, r.Seconds, r.CpuSeconds, rows / r.Seconds,
                  static_cast<long long>(r.Syncs), r.WrittenMB, r.PeakMB);
      if (ours > 0) {
        std::printf(" %9.2f\n", r.Seconds / ours);
      } else {
        std::printf(" %9s\n", "");
      }
    };
    const auto fits = [&](const TzkRun& r) {
      std::printf("  rows inside the tool's %.0f ms time-out at our rate: %.0f\n", kQueryTimeoutSeconds * 1000.0,
                  kQueryTimeoutSeconds * rows / r.Seconds);
    };
    struct TzkCase {
      TzkWorkload w;
      const char* name;
    };
    for (const TzkCase c : {TzkCase{TzkWorkload::AddColumn, "1. ADD COLUMN e INTEGER DEFAULT 7"},
                            TzkCase{TzkWorkload::AddColumnNoBlob, "2. the same without the BLOB column"}}) {
      if (o.Only != 0 && o.Only != (c.w == TzkWorkload::AddColumn ? 1 : 2)) continue;
      std::printf("%s\n", c.name);
      const TzkRun ours = measure([&](const std::string& f) { return RunOurs(o, f, c.w, false); });
      line("ours: ALTER TABLE text", ours, 0);
      if (c.w == TzkWorkload::AddColumn)
        line("ours: table proxy AddColumn", measure([&](const std::string& f) { return RunOurs(o, f, c.w, true); }),
             0);
      line("sqlite (a): ALTER ADD COLUMN + UPDATE",
           measure([&](const std::string& f) { return RunSqlite(o, f, c.w, false); }), ours.Seconds);
      line("sqlite (b): table copy", measure([&](const std::string& f) { return RunSqlite(o, f, c.w, true); }),
           ours.Seconds);
      fits(ours);
    }
    if (o.Only == 0 || o.Only == 3) {
      std::printf("3. Expand Field on S (six statements)\n");
      const TzkRun expand =
          measure([&](const std::string& f) { return RunOurs(o, f, TzkWorkload::ExpandField, false); });
      line("ours: six statements", expand, 0);
      line("sqlite: the same six",
           measure([&](const std::string& f) { return RunSqlite(o, f, TzkWorkload::ExpandField, false); }),
           expand.Seconds);
      fits(expand);
    }
    if (o.Only == 0 || o.Only == 4) {
      std::printf("4. CREATE INDEX\n");
      for (const TzkCase c : {TzkCase{TzkWorkload::IndexInt, "on V (Int32)"},
                              TzkCase{TzkWorkload::IndexText, "on S ignoring case"}}) {
        const TzkRun ours = measure([&](const std::string& f) { return RunOurs(o, f, c.w, false); });
        line((std::string("ours: ") + c.name).c_str(), ours, 0);
        line((std::string("sqlite: ") + c.name).c_str(),
             measure([&](const std::string& f) { return RunSqlite(o, f, c.w, false); }), ours.Seconds);
        fits(ours);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zksqlrestructurebench: %s\n", e.what());
    return 1;
  }
  return 0;
}
