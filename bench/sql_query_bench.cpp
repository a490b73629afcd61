// Query workloads side by side with SQLite (zksqlquerybench).
//
// Each engine runs in a forked child of its own; the parent reads the
// child's figures from a pipe and its peak memory from wait4. Groups:
//
//   set operations: two seeded disk tables L and R of --rows rows each
//   (Int32 a, 20-character text t; duplicates inside each table, 10% of R
//   copied from L). Ours: the operand result tables filled from the disk
//   tables (timed as "fill"; SQLite: both copied into TEMP tables), then
//   UNION, UNION ALL, EXCEPT, EXCEPT ALL, INTERSECT and INTERSECT ALL over
//   them, every result row read. SQLite: the same queries as prepared
//   statements (EXCEPT ALL and INTERSECT ALL, which it lacks, through row
//   numbers per value), every row stepped.
//   Results are compared as multisets (row count and an order-free sum of
//   row hashes): a difference fails the run.
//
// SQLite on disk: 4096-byte pages, the same cache bytes as ours,
// journal_mode=DELETE, synchronous=FULL, locking_mode=EXCLUSIVE. Each
// figure is the median of --runs runs, in seconds; the ratio is SQLite's
// time / ours (above 1.0: ours faster).
// Options (defaults): --rows 100000 --runs 3 --cache-mb 64 --folder <the temporary folder>.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkllComponent.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"
#include "zksqlTableExp.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrStartup.h"

namespace {

struct TOptions {
  int64_t Rows = 100000;
  int Runs = 3;
  int64_t CacheMB = 64;
  std::string Folder;  // empty: the temporary folder
};

constexpr int32_t kTextUnits = 20;
constexpr int kWorkloads = 7;  // fill, then the six operations
const char* const kNames[kWorkloads] = {"fill operands",  "UNION",     "UNION ALL",    "EXCEPT",
                                        "EXCEPT ALL",     "INTERSECT", "INTERSECT ALL"};

struct TRow {
  int32_t a;
  std::string t;
};

std::string TextOf(int32_t key) {
  std::string text(kTextUnits, 'a');
  uint32_t x = static_cast<uint32_t>(key) * 2654435761u;
  for (int32_t i = 0; i < kTextUnits; ++i, x = x * 1103515245u + 12345u) text[i] = static_cast<char>('a' + (x >> 24) % 26);
  return text;
}

// L: keys from [0, rows/2) (duplicates); R: a tenth copied from L, the rest
// keys from [rows, rows + rows/2).
void SeededTables(int64_t rows, std::vector<TRow>& l, std::vector<TRow>& r) {
  std::mt19937_64 random(52);
  const int64_t half = std::max<int64_t>(1, rows / 2);
  for (int64_t i = 0; i < rows; ++i) {
    const auto k = static_cast<int32_t>(random() % half);
    l.push_back({k, TextOf(k)});
  }
  for (int64_t i = 0; i < rows; ++i) {
    if (random() % 10 == 0) {
      r.push_back(l[random() % l.size()]);
    } else {
      const auto k = static_cast<int32_t>(rows + static_cast<int64_t>(random() % half));
      r.push_back({k, TextOf(k)});
    }
  }
}

uint64_t RowHash(int32_t a, const char* text, size_t length) {
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint32_t>(a);
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(text[i])) * 1099511628211ULL;
  return h * 0x9E3779B97F4A7C15ULL;
}

// A multiset of rows: count and order-free sum of row hashes.
struct TTally {
  int64_t Rows = 0;
  uint64_t Sum = 0;
  void Add(uint64_t h) { ++Rows, Sum += h; }
};

struct TFigures {
  double Seconds[kWorkloads] = {};
  TTally Tally[kWorkloads];
};

void Check(TzkErrorCode code, const char* what) {
  if (code != 0) zkBenchFail(std::string(what) + ": " + std::to_string(code));
}

// ---- Ours ----

class TOurs {
 public:
  TOurs(const TOptions& o, const std::string& folder) {
    engine_->SetName("QueryBench");
    engine_->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    Check(engine_->OpenSession(session, "", 0, "", ""), "session");
    session_.reset(static_cast<TzkServerSession*>(session.release()));
    Check(session_->OpenDatabase(db_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
  }
  ~TOurs() {
    tables_.clear();
    if (locked_) session_->OwnerLock().Leave();
    cursors_.clear();
    db_.reset();
    session_.reset();
  }

  void CreateTable(const char* name, const std::vector<TRow>& rows) {
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("T", "", nullptr, zktNullString, kTextUnits, 0, false);
    Check(db_->CreateTable(false, name, false, 0, dict.get(), ""), "create");
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    auto& server = static_cast<TzkServerDatabase&>(*db_);
    Check(server.InternalOpenCursor(cursor, name, 0, false, zkShareShared, zkOpenReadWrite, 0, ""), "open");
    Check(cursor->TransContext().StartTransaction(false, false), "start");
    std::vector<uint8_t> record(static_cast<size_t>(cursor->RecordLength()));
    const TzkFieldsDescriptor& f = cursor->Fields();
    for (const TRow& row : rows) {
      f.InitRecord(record.data());
      f.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(row.a));
      f.SetFieldAsVariant(record.data(), 1, TzkVariant::FromString(row.t));
      Check(cursor->InternalInsert(false, 0, record.data()), "insert");
    }
    Check(cursor->TransContext().Commit(), "commit");
    cursors_.push_back(std::move(cursor));
  }

  // Enters the session as a request does and makes the table proxies.
  void Enter() {
    session_->OwnerLock().Enter();
    locked_ = true;
    proxy_ = &zkGetSqlDatabaseProxy(static_cast<TzkServerDatabase&>(*db_), 1033, dmDefault);
    for (auto& cursor : cursors_)
      tables_.push_back(std::make_unique<TzkSqlTableProxy>(nullptr, "", "t", cursor.get(), true,
                                                           zkSqlFormatSettings(1033)));
  }
  TzkSqlDatabaseProxy& Proxy() const { return *proxy_; }
  TzkSqlTableProxy& Table(size_t i) const { return *tables_[i]; }

  // The disk table's rows in a new result table.
  std::unique_ptr<TzkSqlTableProxy> Materialize(TzkSqlTableProxy& source) {
    auto result = Proxy().CreateResultTable(nullptr, *source.GetFieldDefList());
    TzkSqlRecordCopier copier(false, 0);
    for (int32_t i = 0; i < source.GetFieldCount(); ++i) copier.AddField(*source.GetField(i), *result->GetField(i));
    Proxy().StartTransactionWith(nullptr, 0, false, false);
    result->BeginBatch();
    for (bool ok = source.First(); ok; ok = source.Next()) {
      copier.Copy();
      static_cast<void>(result->InsertRecord(false));
    }
    result->EndBatch(false);
    Proxy().Commit();
    return result;
  }

 private:
  TzkStorageStarted storage_;
  TzkSqlStarted sql_;
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  std::vector<TzkServerObjectPtr<TzkServerTableCursor>> cursors_;
  std::vector<std::unique_ptr<TzkSqlTableProxy>> tables_;
  TzkSqlDatabaseProxy* proxy_ = nullptr;
  bool locked_ = false;
};

TTally ReadAll(TzkSqlTableProxy& table) {
  TTally tally;
  const int32_t aOffset = table.GetField(0)->GetBufferOffset();
  TzkSqlFieldProxy* t = table.GetField(1);
  for (bool ok = table.First(); ok; ok = table.Next()) {
    int32_t a;
    std::memcpy(&a, table.GetRecordBuffer() + aOffset, sizeof a);
    const char* text = reinterpret_cast<const char*>(t->GetDataPointer());
    tally.Add(RowHash(a, text, strnlen(text, kTextUnits)));
  }
  return tally;
}

TFigures RunOurs(const TOptions& o, const std::string& folder, const std::vector<TRow>& l,
                 const std::vector<TRow>& r) {
  std::vector<TFigures> runs;
  TOurs ours(o, folder);
  ours.CreateTable("L", l);
  ours.CreateTable("R", r);
  ours.Enter();
  for (int run = 0; run < o.Runs; ++run) {
    TFigures f;
    auto start = TClock::now();
    auto left = ours.Materialize(ours.Table(0));
    auto right = ours.Materialize(ours.Table(1));
    f.Seconds[0] = zkBenchSeconds(start);
    f.Tally[0].Rows = left->GetRecordCount() + right->GetRecordCount();
    for (int w = 1; w < kWorkloads; ++w) {
      const bool all = w % 2 == 0;
      start = TClock::now();
      std::unique_ptr<TzkSqlTableProxy> result;
      if (w <= 4) {
        result = zkSqlUnionExcept(nullptr, ours.Proxy(), nullptr, *left,
                                  {{right.get(), w <= 2 ? zkSqlSetUnion : zkSqlSetExcept, all}}, false, u"bench");
      } else {
        result = zkSqlIntersect(nullptr, ours.Proxy(), nullptr, *left, {{right.get(), all}}, false, u"bench");
      }
      f.Tally[w] = ReadAll(*result);
      f.Seconds[w] = zkBenchSeconds(start);
    }
    runs.push_back(f);
  }
  TFigures median = runs.front();
  for (int w = 0; w < kWorkloads; ++w) {
    std::vector<double> seconds;
    for (const TFigures& f : runs) seconds.push_back(f.Seconds[w]);
    median.Seconds[w] = zkBenchMedian(seconds);
  }
  return median;
}

// ---- SQLite ----

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    zkBenchFail("sqlite: " + message + " in " + sql);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    zkBenchFail(std::string("prepare ") + sql + ": " + sqlite3_errmsg(db));
  return statement;
}

TFigures RunSqlite(const TOptions& o, const std::string& folder, const std::vector<TRow>& l,
                   const std::vector<TRow>& r) {
  sqlite3* db = nullptr;
  const std::string file = folder + "/sqlite.db";
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  for (const char* name : {"L", "R"}) {
    Exec(db, (std::string("CREATE TABLE ") + name + "(a INTEGER, t TEXT)").c_str());
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = Prepare(db, (std::string("INSERT INTO ") + name + " VALUES(?, ?)").c_str());
    for (const TRow& row : name[0] == 'L' ? l : r) {
      sqlite3_bind_int(insert, 1, row.a);
      sqlite3_bind_text(insert, 2, row.t.data(), static_cast<int>(row.t.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
  }
  // Row numbers per value make EXCEPT ALL and INTERSECT ALL of plain
  // set operations.
  const char* numbered = "SELECT a, t, row_number() OVER (PARTITION BY a, t) FROM ";
  const std::string queries[kWorkloads] = {
      "SELECT (SELECT count(*) FROM temp.LM) + (SELECT count(*) FROM temp.RM), 0",
      "SELECT a, t FROM L UNION SELECT a, t FROM R",
      "SELECT a, t FROM L UNION ALL SELECT a, t FROM R",
      "SELECT a, t FROM L EXCEPT SELECT a, t FROM R",
      std::string("SELECT a, t FROM (") + numbered + "L EXCEPT " + numbered + "R)",
      "SELECT a, t FROM L INTERSECT SELECT a, t FROM R",
      std::string("SELECT a, t FROM (") + numbered + "L INTERSECT " + numbered + "R)",
  };
  // The operands' counterpart of our fill: both tables copied into TEMP
  // tables (kept between runs only for the count).
  Exec(db, "CREATE TEMP TABLE LM(a INTEGER, t TEXT)");
  Exec(db, "CREATE TEMP TABLE RM(a INTEGER, t TEXT)");
  sqlite3_stmt* fillL = Prepare(db, "INSERT INTO temp.LM SELECT a, t FROM L");
  sqlite3_stmt* fillR = Prepare(db, "INSERT INTO temp.RM SELECT a, t FROM R");
  sqlite3_stmt* clear[2] = {Prepare(db, "DELETE FROM temp.LM"), Prepare(db, "DELETE FROM temp.RM")};
  std::vector<sqlite3_stmt*> statements;
  for (const std::string& q : queries) statements.push_back(Prepare(db, q.c_str()));
  std::vector<TFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    TFigures f;
    for (sqlite3_stmt* c : clear) {
      if (sqlite3_step(c) != SQLITE_DONE) zkBenchFail("sqlite clear");
      sqlite3_reset(c);
    }
    for (int w = 0; w < kWorkloads; ++w) {
      const auto start = TClock::now();
      if (w == 0) {
        for (sqlite3_stmt* fill : {fillL, fillR}) {
          if (sqlite3_step(fill) != SQLITE_DONE) zkBenchFail("sqlite fill");
          sqlite3_reset(fill);
        }
      }
      sqlite3_stmt* s = statements[static_cast<size_t>(w)];
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (w == 0) {
          f.Tally[0].Rows = sqlite3_column_int64(s, 0);
          continue;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        f.Tally[w].Add(RowHash(sqlite3_column_int(s, 0), text, static_cast<size_t>(sqlite3_column_bytes(s, 1))));
      }
      if (rc != SQLITE_DONE) zkBenchFail("sqlite step");
      sqlite3_reset(s);
      f.Seconds[w] = zkBenchSeconds(start);
    }
    runs.push_back(f);
  }
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  for (sqlite3_stmt* s : {fillL, fillR, clear[0], clear[1]}) sqlite3_finalize(s);
  sqlite3_close(db);
  TFigures median = runs.front();
  for (int w = 0; w < kWorkloads; ++w) {
    std::vector<double> seconds;
    for (const TFigures& f : runs) seconds.push_back(f.Seconds[w]);
    median.Seconds[w] = zkBenchMedian(seconds);
  }
  return median;
}

// ---- Driver ----

struct TChildResult {
  bool Ok = false;
  TFigures Figures;
  long PeakKB = 0;
};

// Runs `body` in a forked child; its figures come back through a pipe.
template <class Body>
TChildResult InChild(Body&& body) {
  int fds[2];
  if (pipe(fds) != 0) zkBenchFail("pipe");
  const pid_t pid = fork();
  if (pid < 0) zkBenchFail("fork");
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    try {
      const TFigures figures = body();
      if (write(fds[1], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) code = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      code = 1;
    }
    close(fds[1]);
    _exit(code);
  }
  close(fds[1]);
  TChildResult result;
  const ssize_t got = read(fds[0], &result.Figures, sizeof result.Figures);
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) zkBenchFail("wait4");
  result.Ok = got == static_cast<ssize_t>(sizeof result.Figures) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.PeakKB = usage.ru_maxrss;
  return result;
}

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--rows") o.Rows = std::atoll(value);
    else if (name == "--runs") o.Runs = std::atoi(value);
    else if (name == "--cache-mb") o.CacheMB = std::atoll(value);
    else if (name == "--folder") o.Folder = value;
    else return false;
  }
  return argc % 2 == 1 && o.Rows >= 10 && o.Runs >= 1 && o.CacheMB >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: zksqlquerybench [--rows n] [--runs n] [--cache-mb n] [--folder path]\n");
    return 2;
  }
  std::vector<TRow> l, r;
  SeededTables(o.Rows, l, r);
  int status = 0;
  try {
    const TzkBenchFolder scratch("zksqlquerybench", o.Folder);
    const std::string base = scratch.Path();
    std::filesystem::create_directories(base + "/ours");
    std::filesystem::create_directories(base + "/sqlite");
    const TChildResult ours = InChild([&] { return RunOurs(o, base + "/ours", l, r); });
    const TChildResult lite = InChild([&] { return RunSqlite(o, base + "/sqlite", l, r); });
    if (!ours.Ok || !lite.Ok) zkBenchFail("a child failed");
    std::printf("set operations: %lld rows per table, median of %d, cache %lld MB\n", static_cast<long long>(o.Rows),
                o.Runs, static_cast<long long>(o.CacheMB));
    std::printf("%-16s %12s %12s %8s %10s\n", "workload", "sqlite s", "ours s", "ratio", "rows");
    for (int w = 0; w < kWorkloads; ++w) {
      const TTally& a = ours.Figures.Tally[w];
      const TTally& b = lite.Figures.Tally[w];
      if (a.Rows != b.Rows || a.Sum != b.Sum) {
        std::fprintf(stderr, "%s: results differ (ours %lld rows, sqlite %lld rows)\n", kNames[w],
                     static_cast<long long>(a.Rows), static_cast<long long>(b.Rows));
        status = 1;
      }
      const double so = ours.Figures.Seconds[w], sl = lite.Figures.Seconds[w];
      std::printf("%-16s %12.3f %12.3f %8.2f %10lld\n", kNames[w], sl, so, so > 0 ? sl / so : 0.0,
                  static_cast<long long>(a.Rows));
    }
    std::printf("peak memory: ours %ld KB, sqlite %ld KB\n", ours.PeakKB, lite.PeakKB);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zksqlquerybench: %s\n", e.what());
    status = 1;
  }
  return status;
}
