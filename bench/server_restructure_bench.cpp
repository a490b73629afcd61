// Restructure side by side with SQLite (zkrestructurebench): a table of
// --rows rows (Int32 key in random order with a unique index, Int32 with a
// duplicate index, a 30-byte text) gets a new 10-character text column
// whose every row holds the constant "abcdefghij".
//
// Ours: RestructureTable run to completion, the swap included; the new
// field has that constant as its default value, which the record mapping
// gives every copied record (checked afterwards). SQLite, each in one
// transaction: ALTER TABLE ... ADD COLUMN plus an UPDATE filling every row
// with the constant; and a table copy (new table, INSERT ... SELECT with
// the constant, the indexes, drop, rename). SQLite runs with 4096-byte
// pages, the same cache bytes, journal_mode=DELETE and synchronous=FULL.
// Each measurement runs in a child process of its own (table built there
// too), so the peak resident memory printed (from wait4) is that engine's.
// Prints rows/s, wall seconds (median of --runs), the ratios ours/SQLite
// as speed ratios (above 1.0: ours faster) and the peak memory (largest of
// the runs).
// Options (defaults): --rows 1000000 --runs 3 --cache-mb 64 --folder $TMPDIR.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "zksdKeyEngineComp.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTransContext.h"
#include "zksrStartup.h"

namespace {

// The new column's value in every row.
constexpr const char* kFill = "abcdefghij";

struct TzkOptions {
  int64_t Rows = 1000000;
  int Runs = 3;
  int64_t CacheMB = 64;
  std::string Folder;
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

std::unique_ptr<TzkDataDictionary> Dictionary(bool extra) {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  f.AddField("K", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("V", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("S", "", nullptr, zktShortString, 30, 0, false);
  if (extra) {
    TzkFieldDescriptor* e = f.AddField("E", "", nullptr, zktShortString, 10, 0, false);
    static_cast<TzkConstDefaultValueDescriptor*>(e->AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()))
        ->SetValueAsVariant(TzkVariant::FromString(kFill));
  }
  auto* k = dict->EnsureIndicesDescriptor()->AddIndex("ByK", 0, zkDuplicatesNone, "",
                                                      &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(k->GetKeyDescriptor())->AddKeyField(0, nullptr);
  auto* v = dict->EnsureIndicesDescriptor()->AddIndex("ByV", 0, zkDuplicatesAllowed, "",
                                                      &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(v->GetKeyDescriptor())->AddKeyField(1, nullptr);
  return dict;
}

void Check(TzkErrorCode code, const char* what) {
  if (code != 0) zkBenchFail(std::string(what) + ": " + std::to_string(code));
}

// Ours: seconds of the restructure.
double RunOurs(const TzkOptions& o, const std::string& folder) {
  TzkStorageStarted started;
  TzkComponentPtr<TzkServerEngine> engine = TComponent::Create<TzkServerEngine>();
  engine->SetName("Bench");
  engine->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
  engine->SetActive(true);
  TzkServerObjectPtr<TzkAbstractSession> session;
  Check(engine->OpenSession(session, "", 0, "", ""), "session");
  TzkServerObjectPtr<TzkAbstractDatabase> db;
  Check(session->OpenDatabase(db, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
  auto& server = static_cast<TzkServerDatabase&>(*db);
  auto dict = Dictionary(false);
  Check(db->CreateTable(false, "t", false, 0, dict.get(), ""), "create");
  {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    Check(server.InternalOpenCursor(c, "t", 0, false, zkShareShared, zkOpenReadWrite, 0, ""), "open");
    Check(c->TransContext().StartTransaction(false, false), "start");
    std::vector<uint8_t> record(static_cast<size_t>(c->RecordLength()));
    const TzkFieldsDescriptor& f = c->Fields();
    for (const int32_t key : Keys(o.Rows)) {
      f.InitRecord(record.data());
      f.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(key));
      f.SetFieldAsVariant(record.data(), 1, TzkVariant::FromInteger(key % 1000));
      f.SetFieldAsVariant(record.data(), 2, TzkVariant::FromString(Text(key)));
      Check(c->InternalInsert(false, 0, record.data()), "insert");
    }
    Check(c->TransContext().Commit(), "commit");
  }
  auto changed = Dictionary(true);
  const auto start = TClock::now();
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  Check(db->RestructureTable("t", "", task, nullptr, changed.get()), "restructure");
  task->WaitStopped();
  bool finished = false;
  TzkTaskStatus status;
  Check(task->GetStatus(finished, status), "status");
  Check(status.errorCode, "restructure task");
  const double seconds = zkBenchSeconds(start);
  if (status.doneCount != static_cast<uint32_t>(o.Rows)) zkBenchFail("ours: rows copied");
  task.reset();
  {
    // The new column holds the constant.
    TzkServerObjectPtr<TzkServerTableCursor> c;
    Check(server.InternalOpenCursor(c, "t", 0, false, zkShareShared, zkOpenReadOnly, 0, ""), "reopen");
    std::vector<uint8_t> record(static_cast<size_t>(c->RecordLength()));
    Check(c->InternalSetToBegin(), "begin");
    Check(c->InternalNext(false, record.data()), "first record");
    TzkVariant value;
    c->Fields().ReadFieldAsVariant(record.data(), 3, value);
    if (value.IsNull() || value.AsAnsiString() != kFill) zkBenchFail("ours: the new column is not filled");
  }
  db.reset();
  session.reset();
  return seconds;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    zkBenchFail("sqlite: " + message + " in " + sql);
  }
}

// SQLite: seconds of the ALTER + UPDATE (copy false) or the table copy.
double RunSqlite(const TzkOptions& o, const std::string& folder, bool copy) {
  const std::string path = folder + "/sqlite.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024));
  Exec(db, "CREATE TABLE t(k INTEGER, v INTEGER, s TEXT)");
  Exec(db, "CREATE UNIQUE INDEX t_k ON t(k)");
  Exec(db, "CREATE INDEX t_v ON t(v)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr);
  for (const int32_t key : Keys(o.Rows)) {
    const std::string text = Text(key);
    sqlite3_bind_int(insert, 1, key);
    sqlite3_bind_int(insert, 2, key % 1000);
    sqlite3_bind_text(insert, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  const auto start = TClock::now();
  Exec(db, "BEGIN");
  if (copy) {
    Exec(db, "CREATE TABLE t2(k INTEGER, v INTEGER, s TEXT, e TEXT)");
    Exec(db, std::string("INSERT INTO t2 SELECT k, v, s, '") + kFill + "' FROM t");
    Exec(db, "DROP TABLE t");
    Exec(db, "ALTER TABLE t2 RENAME TO t");
    Exec(db, "CREATE UNIQUE INDEX t_k ON t(k)");
    Exec(db, "CREATE INDEX t_v ON t(v)");
  } else {
    Exec(db, "ALTER TABLE t ADD COLUMN e TEXT");
    Exec(db, std::string("UPDATE t SET e = '") + kFill + "'");
  }
  Exec(db, "COMMIT");
  const double seconds = zkBenchSeconds(start);
  sqlite3_close(db);
  std::filesystem::remove(path);
  return seconds;
}

// One measurement in a child process of its own: its seconds, and its
// peak resident memory in MB from wait4.
template <class TRun>
std::pair<double, double> RunInChild(TRun run) {
  int channel[2];
  if (::pipe(channel) != 0) zkBenchFail("pipe");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) zkBenchFail("fork");
  if (child == 0) {
    ::close(channel[0]);
    int status = 0;
    try {
      const double seconds = run();
      if (::write(channel[1], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zkrestructurebench: %s\n", e.what());
      status = 1;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(channel[1]);
  double seconds = 0;
  const ssize_t got = ::read(channel[0], &seconds, sizeof seconds);
  ::close(channel[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child) zkBenchFail("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof seconds))
    zkBenchFail("a measurement failed");
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};  // ru_maxrss is in KiB on Linux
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

}  // namespace

int main(int argc, char** argv) {
  TzkOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: zkrestructurebench [--rows N] [--runs N] [--cache-mb N] [--folder PATH]\n");
    return 2;
  }
  try {
    const TzkBenchFolder scratch("zkrestructure", o.Folder);
    std::vector<double> ours, alter, copy;
    double oursPeak = 0, alterPeak = 0, copyPeak = 0;
    const auto measure = [](std::vector<double>& times, double& peak, auto run) {
      const auto [seconds, mb] = RunInChild(run);
      times.push_back(seconds);
      peak = std::max(peak, mb);
    };
    for (int run = 0; run < o.Runs; ++run) {
      const std::string folder = scratch.Fresh(std::to_string(run));
      measure(ours, oursPeak, [&] { return RunOurs(o, folder); });
      measure(alter, alterPeak, [&] { return RunSqlite(o, folder, false); });
      measure(copy, copyPeak, [&] { return RunSqlite(o, folder, true); });
      std::filesystem::remove_all(folder);
    }
    const double rows = static_cast<double>(o.Rows);
    const double a = zkBenchMedian(ours), b = zkBenchMedian(alter), c = zkBenchMedian(copy);
    std::printf("rows %lld, runs %d, cache %lld MB (median wall seconds)\n", static_cast<long long>(o.Rows), o.Runs,
                static_cast<long long>(o.CacheMB));
    std::printf("%-34s %10s %12s %10s\n", "operation", "seconds", "rows/s", "peak MB");
    std::printf("%-34s %10.3f %12.0f %10.0f\n", "ours: RestructureTable + swap", a, rows / a, oursPeak);
    std::printf("%-34s %10.3f %12.0f %10.0f\n", "sqlite: ALTER ADD COLUMN + UPDATE", b, rows / b, alterPeak);
    std::printf("%-34s %10.3f %12.0f %10.0f\n", "sqlite: table copy", c, rows / c, copyPeak);
    std::printf("speed ratio ours/sqlite: %.2f against ALTER+UPDATE, %.2f against the copy\n", b / a, c / a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zkrestructurebench: %s\n", e.what());
    return 1;
  }
  return 0;
}
