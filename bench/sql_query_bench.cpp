// Query workloads side by side with SQLite (zksqlquerybench).
//
// Each engine runs in a forked child of its own; the parent reads the
// child's figures from a pipe and its peak memory from wait4. Groups:
//
//   set operations: two seeded disk tables L and R of --rows rows each
//   (Int32 a, 20-character text t; duplicates inside each table, 10% of R
//   copied from L). Both engines first copy both tables (timed as "fill";
//   ours: INSERT ... SELECT into tables emptied before each run; SQLite:
//   into TEMP tables), then run UNION, UNION ALL, EXCEPT, EXCEPT ALL,
//   INTERSECT and INTERSECT ALL of L and R, every result row read. Ours:
//   SQL text through the server statement, prepared once; SQLite: the same
//   queries as prepared statements (EXCEPT ALL and INTERSECT ALL, which it
//   lacks, through row numbers per value), every row stepped.
//   Results are compared as multisets (row count and an order-free sum of
//   row hashes): a difference fails the run.
//
//   DML: one seeded disk table d per run (Int32 key k with a unique index,
//   Int32 b, 30-character text t; --dml-rows rows, default --rows):
//     1. --dml-rows single-row INSERT ... VALUES (?, ?, ?) in one explicit
//        transaction; the same rows as 100-row INSERTs;
//     2. INSERT INTO d2 SELECT k, b, t FROM d;
//     3. UPDATE d SET b = b + 1 WHERE k = ? (--keyed statements) in one
//        transaction; one UPDATE of a tenth of the rows by a key range;
//     4. DELETE FROM d WHERE k = ? (--keyed statements) in one
//        transaction; then DELETE FROM d;
//     5. --durable single-row INSERTs, each its own durable implicit
//        transaction: commits/s and syncs per commit.
//   Ours: SQL text through the server statement, each statement prepared
//   once and run with SetParams + Exec; SQLite: prepared statements with
//   bound parameters. The
//   tables are compared as multisets after each workload. The keyed
//   statements default to at most 2000 because our row builder has no
//   access-path optimiser yet (each keyed statement reads the table).
//   Syncs: fsync and fdatasync of each engine's child, counted at the
//   system call.
//
//   grouping: GROUP BY as SQL text over one seeded table of --group-rows
//   rows (integer groups with an index, text groups without): counting
//   along the index, COUNT and SUM through the grouping table, grouping a
//   20-character text; --group-statements statements per workload, the
//   group counts compared.
//
//   joins: two seeded tables without indexes (--join-rows rows and a
//   tenth of them) joined on an Int32 and on a 20-character text, inner
//   and LEFT, every result row read (the join group below); then (7),
//   the plan group's two-table join with P1's index on A dropped.
//
//   merge joins: an indexed inner join from a small outer table, a LEFT
//   join of two --merge-rows tables, and the join group's LEFT join with
//   the merge join allowed alone (the merge-join group below).
//
//   plans: joins over indexes and without them, ORDER BY with TOP along
//   an index, a chain of 60 small tables, and repeated sub-queries (the
//   plan group below); "--group subquery" runs its sub-query rows alone.
//
//   speed: a classic SQL speed test (the speed group below).
//
// SQLite on disk: 4096-byte pages, the same cache bytes as ours,
// journal_mode=DELETE, synchronous=FULL, locking_mode=EXCLUSIVE. Each
// figure is the median of --runs runs, in seconds; the ratio is SQLite's
// time / ours (above 1.0: ours faster).
// Options (defaults): --rows 100000 --runs 3 --cache-mb 64 --folder <the temporary folder>
// --dml-rows <rows> --keyed 2000 --durable 1000 --join-rows 200000 --merge-rows 1100000 --merge-alone 0
// --plan-rows 100000 --plan-statements 10000 --speed-rows 50000 --speed-durable 200.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <tuple>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkdbDatabase.h"
#include "zkdbQuery.h"
#include "zkdbSession.h"
#include "zkllComponent.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksqlAggregates.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlContext.h"
#include "zksqlDataManip.h"
#include "zksqlDefinitions.h"
#include "zksqlEngine.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlLiterals.h"
#include "zksqlProxies.h"
#include "zksqlRowBuilder.h"
#include "zksqlStartup.h"
#include "zksqlTableExp.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrStartup.h"

namespace {

// Every sync of the process, counted at the system call (this program
// defines fsync and fdatasync; the engine's and SQLite's calls bind here).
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

struct TOptions {
  int64_t Rows = 100000;
  int Runs = 3;
  int64_t CacheMB = 64;
  std::string Folder;  // empty: the temporary folder
  int64_t DmlRows = -1;  // -1: Rows
  int64_t Keyed = 2000;
  int64_t Durable = 1000;
  int64_t SelectRows = 1000000;
  // Statements per keyed workload while keyed access scans (the access
  // paths come with the optimiser).
  int64_t ScanStatements = 10;
  // The SQL text group: table rows and point selects.
  int64_t TextRows = 100000;
  int64_t TextSelects = 200;
  // Logged INSERTs: every one commits its log row twice, durably.
  int64_t TextLogged = 200;
  // The grouping group: table rows and statements per workload.
  int64_t GroupRows = 100000;
  int64_t GroupStatements = 5;
  // The join group: the larger table's rows (the smaller has a tenth).
  int64_t JoinRows = 200000;
  // The merge-join group: rows of each large table.
  int64_t MergeRows = 1100000;
  // 1: the merge group's (4) runs with the merge join allowed alone, so
  // that it is measured below the hash join's driver limit (1000002 rows),
  // where the hash join takes (4) otherwise.
  int64_t MergeAlone = 0;
  // The plan group: P1's rows and the executions of its repeated rows.
  int64_t PlanRows = 100000;
  int64_t PlanStatements = 10000;
  // One plan workload alone (its number in the table, 0 first; -1: all):
  // for profiles of one row.
  int64_t PlanOnly = -1;
  // The speed group: rows of t1 and t2, and the durable one-row INSERTs.
  int64_t SpeedRows = 50000;
  int64_t SpeedDurable = 200;
  // "all", or one group: "set", "dml", "select", "text", "grouping", "join", "merge", "plan",
  // "subquery" (the plan group's sub-query rows alone).
  std::string Group = "all";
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

// SQL text through the server statement on a database with the SQL engine.
class TOurs {
 public:
  TOurs(const TOptions& o, const std::string& folder) {
    engine_->SetName("QueryBench");
    engine_->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
    sql_->SetName("Sql");
    engine_->SetSqlEngine(sql_.get());
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    Check(engine_->OpenSessionEx(session, "", 20706, 0, "", ""), "session");
    session_.reset(static_cast<TzkServerSession*>(session.release()));
    Check(session_->OpenDatabase(db_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
  }
  ~TOurs() {
    statements_.clear();
    db_.reset();
    session_.reset();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }

  void CreateTable(const char* name, const std::vector<TRow>& rows) {
    Exec(zkFormat("CREATE TABLE %s (A INTEGER, T VARCHAR(%d))", name, kTextUnits));
    TzkAbstractStatement& insert = Prepared(zkFormat("INSERT INTO %s VALUES (?, ?)", name));
    TzkSqlParamList params(2);
    Check(db_->StartTransaction(false, false), "start");
    for (const TRow& row : rows) {
      params[0].direction = 1, params[0].dataType = zktInt32, params[0].value.resize(4);
      zkStoreLE32(params[0].value.data(), static_cast<uint32_t>(row.a));
      params[1].direction = 1, params[1].dataType = zktNullString;
      params[1].value.assign(row.t.begin(), row.t.end());
      params[1].value.push_back(0);
      Check(insert.SetParams(params, nullptr), "set params");
      Run(insert, nullptr);
    }
    Check(db_->Commit(), "commit");
  }

  TzkAbstractStatement& Prepared(const std::string& text) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    Check(db_->AllocStatement(statement, 0), "alloc");
    TzkMemoryStream error;
    if (statement->Prepare(0, text, &error) != 0) zkBenchFail("prepare " + text);
    statements_.push_back(std::move(statement));
    return *statements_.back();
  }
  // Exec; the result rows tallied when `tally` is given.
  void Run(TzkAbstractStatement& statement, TTally* tally) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    reply_.SetPosition(0);
    reply_.SetSize(0);
    Check(statement.Exec(cursor, 0, &reply_), "exec");
    if (!cursor || !tally) return;
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    TzkVariant a, t;
    while (cursor->Next(false, record.data()) == 0) {
      fields.ReadFieldAsVariant(record.data(), 0, a);
      fields.ReadFieldAsVariant(record.data(), 1, t);
      const std::string text = t.IsNull() ? std::string() : t.AsAnsiString();
      tally->Add(RowHash(a.AsInteger(), text.data(), text.size()));
    }
  }
  void Exec(const std::string& text) { Run(Prepared(text), nullptr); }

 private:
  TzkStorageStarted storage_;
  TzkSqlStarted started_;
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkComponentPtr<TzkSqlEngine> sql_ = TComponent::Create<TzkSqlEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  std::vector<TzkServerObjectPtr<TzkAbstractStatement>> statements_;
  TzkMemoryStream reply_;
};

TFigures RunOurs(const TOptions& o, const std::string& folder, const std::vector<TRow>& l,
                 const std::vector<TRow>& r) {
  std::vector<TFigures> runs;
  TOurs ours(o, folder);
  ours.CreateTable("L", l);
  ours.CreateTable("R", r);
  // The counterpart of SQLite's TEMP copies: both tables copied into tables
  // emptied before each run.
  ours.Exec(zkFormat("CREATE TABLE LM (A INTEGER, T VARCHAR(%d))", kTextUnits));
  ours.Exec(zkFormat("CREATE TABLE RM (A INTEGER, T VARCHAR(%d))", kTextUnits));
  TzkAbstractStatement* fill[2] = {&ours.Prepared("INSERT INTO LM SELECT A, T FROM L"),
                                   &ours.Prepared("INSERT INTO RM SELECT A, T FROM R")};
  TzkAbstractStatement* clear[2] = {&ours.Prepared("DELETE FROM LM"), &ours.Prepared("DELETE FROM RM")};
  TzkAbstractStatement& count = ours.Prepared("SELECT A, T FROM LM UNION ALL SELECT A, T FROM RM");
  const char* const texts[kWorkloads] = {
      nullptr,
      "SELECT A, T FROM L UNION SELECT A, T FROM R",
      "SELECT A, T FROM L UNION ALL SELECT A, T FROM R",
      "SELECT A, T FROM L EXCEPT SELECT A, T FROM R",
      "SELECT A, T FROM L EXCEPT ALL SELECT A, T FROM R",
      "SELECT A, T FROM L INTERSECT SELECT A, T FROM R",
      "SELECT A, T FROM L INTERSECT ALL SELECT A, T FROM R",
  };
  std::vector<TzkAbstractStatement*> queries(kWorkloads, nullptr);
  for (int w = 1; w < kWorkloads; ++w) queries[static_cast<size_t>(w)] = &ours.Prepared(texts[w]);
  for (int run = 0; run < o.Runs; ++run) {
    TFigures f;
    for (TzkAbstractStatement* c : clear) ours.Run(*c, nullptr);
    auto start = TClock::now();
    for (TzkAbstractStatement* c : fill) ours.Run(*c, nullptr);
    f.Seconds[0] = zkBenchSeconds(start);
    TTally copied;
    ours.Run(count, &copied);
    f.Tally[0].Rows = copied.Rows;
    for (int w = 1; w < kWorkloads; ++w) {
      start = TClock::now();
      ours.Run(*queries[static_cast<size_t>(w)], &f.Tally[w]);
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

// ---- DML group ----

template <class F>
struct TChildResultOf {
  bool Ok = false;
  F Figures;
  long PeakKB = 0;
};
// What a forked child hands back.
using TChildResult = TChildResultOf<TFigures>;


constexpr int kDml = 8;
const char* const kDmlNames[kDml] = {"INSERT 1 row",     "INSERT 100 rows", "INSERT SELECT", "UPDATE by key",
                                     "UPDATE 10% range", "DELETE by key",   "DELETE all",    "durable INSERT"};
constexpr int32_t kDmlText = 30;
constexpr int64_t kDmlBatch = 100;

struct TDmlFigures {
  double Seconds[kDml] = {};
  int64_t Ops[kDml] = {};
  int64_t Syncs[kDml] = {};
  TTally Tally[kDml];
};

std::string DmlText(int64_t k) {
  std::string text(kDmlText, 'a');
  uint32_t x = static_cast<uint32_t>(k) * 2246822519u + 7u;
  for (int32_t i = 0; i < kDmlText; ++i, x = x * 1103515245u + 12345u) text[i] = static_cast<char>('a' + (x >> 24) % 26);
  return text;
}
int32_t DmlB(int64_t k) { return static_cast<int32_t>((k * 7) % 1000); }

uint64_t DmlRowHash(int32_t k, int32_t b, const char* text, size_t length) {
  return RowHash(k, text, length) ^ (static_cast<uint64_t>(static_cast<uint32_t>(b)) * 0xC2B2AE3D27D4EB4FULL);
}

// The keys the keyed workloads touch: spread over the table.
int64_t KeyedKey(const TOptions& o, int64_t i) { return (i * 7919) % o.DmlRows; }
int64_t KeyedCount(const TOptions& o) { return std::min(o.Keyed, o.DmlRows); }

// A prepared server statement and its parameter list.
struct TDmlStatement {
  TzkServerObjectPtr<TzkAbstractStatement> Statement;
  TzkSqlParamList Params;
};

// SQL text through the server statement: each statement prepared once,
// run with SetParams + Exec.
class TDmlOurs {
 public:
  TDmlOurs(const TOptions& o, const std::string& folder) {
    engine_->SetName("DmlBench");
    engine_->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
    sql_->SetName("Sql");
    engine_->SetSqlEngine(sql_.get());
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    Check(engine_->OpenSessionEx(session, "", 20706, 0, "", ""), "session");
    session_.reset(static_cast<TzkServerSession*>(session.release()));
    Check(session_->OpenDatabase(db_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
    start_ = Prepared("START TRANSACTION", 0);
    commit_ = Prepared("COMMIT", 0);
  }
  ~TDmlOurs() {
    statements_.clear();
    db_.reset();
    session_.reset();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }

  void CreateTable(const std::string& name) {
    Run(*Prepared("CREATE TABLE " + name + " (k INTEGER, b INTEGER, t VARCHAR(" + std::to_string(kDmlText) +
                  "), UNIQUE (k))", 0));
  }

  TDmlStatement* Prepared(const std::string& text, int32_t params) {
    auto statement = std::make_unique<TDmlStatement>();
    Check(db_->AllocStatement(statement->Statement, 0), "alloc");
    TzkMemoryStream error;
    Check(statement->Statement->Prepare(0, text, &error), text.c_str());
    statement->Params.resize(static_cast<size_t>(params));
    statements_.push_back(std::move(statement));
    return statements_.back().get();
  }

  // SetParams (when it has any) and Exec; the rows affected from the exec
  // reply (the Int32 at the position Exec leaves).
  int32_t Run(TDmlStatement& statement) {
    if (!statement.Params.empty()) Check(statement.Statement->SetParams(statement.Params, nullptr), "set params");
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    reply_.SetPosition(0);
    reply_.SetSize(0);
    Check(statement.Statement->Exec(cursor, 0, &reply_), "exec");
    int32_t affected = 0;
    if (!cursor && reply_.Size() >= reply_.Position() + 4) reply_.ReadBuffer(&affected, 4);
    return affected;
  }

  // INSERT INTO table VALUES (?, ?, ?) [, ...] with `rows` rows.
  TDmlStatement& Insert(const std::string& table, int64_t rows) {
    std::string text = "INSERT INTO " + table + " VALUES ";
    for (int64_t r = 0; r < rows; ++r) text += r ? ", (?, ?, ?)" : "(?, ?, ?)";
    return *Prepared(text, static_cast<int32_t>(rows * 3));
  }
  static void SetRow(TDmlStatement& statement, int64_t row, int64_t k) {
    SetInt(statement, static_cast<int32_t>(row * 3), k);
    SetInt(statement, static_cast<int32_t>(row * 3 + 1), DmlB(k));
    TzkSqlParamDesc& t = statement.Params[static_cast<size_t>(row * 3 + 2)];
    t.direction = 1;
    t.dataType = zktNullString;
    const std::string text = DmlText(k);
    t.value.assign(text.begin(), text.end());
    t.value.push_back(0);
  }
  static void SetInt(TDmlStatement& statement, int32_t number, int64_t value) {
    TzkSqlParamDesc& p = statement.Params[static_cast<size_t>(number)];
    p.direction = 1;
    p.dataType = zktInt32;
    p.value.resize(4);
    zkStoreLE32(p.value.data(), static_cast<uint32_t>(static_cast<int32_t>(value)));
  }

  TDmlStatement& InsertSelect(const std::string& table, const std::string& source) {
    return *Prepared("INSERT INTO " + table + " SELECT k, b, t FROM " + source, 0);
  }
  // UPDATE table SET b = b + 1 WHERE k = ? | WHERE k >= ? AND k < ?.
  TDmlStatement& Update(const std::string& table, bool range) {
    return range ? *Prepared("UPDATE " + table + " SET b = b + 1 WHERE k >= ? AND k < ?", 2)
                 : *Prepared("UPDATE " + table + " SET b = b + 1 WHERE k = ?", 1);
  }
  TDmlStatement& Delete(const std::string& table, bool byKey) {
    return byKey ? *Prepared("DELETE FROM " + table + " WHERE k = ?", 1) : *Prepared("DELETE FROM " + table, 0);
  }
  TDmlStatement& Start() { return *start_; }
  TDmlStatement& Commit() { return *commit_; }

  TTally Tally(const std::string& table) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    Check(db_->OpenCursor(cursor, table, false, 0, zkShareShared, zkOpenReadOnly, ""), "tally");
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    const int32_t k = fields.GetFieldIndex("k"), b = fields.GetFieldIndex("b"), t = fields.GetFieldIndex("t");
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    TTally tally;
    Check(cursor->SetToBegin(), "tally");
    while (cursor->Next(false, record.data()) == 0) {
      TzkVariant kv, bv, tv;
      fields.ReadFieldAsVariant(record.data(), k, kv);
      fields.ReadFieldAsVariant(record.data(), b, bv);
      fields.ReadFieldAsVariant(record.data(), t, tv);
      const std::string text = tv.IsNull() ? std::string() : tv.AsAnsiString();
      tally.Add(DmlRowHash(kv.AsInteger(), bv.AsInteger(), text.data(), text.size()));
    }
    return tally;
  }

 private:
  TzkStorageStarted storage_;
  TzkSqlStarted started_;
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkComponentPtr<TzkSqlEngine> sql_ = TComponent::Create<TzkSqlEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  std::vector<std::unique_ptr<TDmlStatement>> statements_;
  TzkMemoryStream reply_;
  TDmlStatement* start_ = nullptr;
  TDmlStatement* commit_ = nullptr;
};

template <class Figures>
Figures MedianOf(const std::vector<Figures>& runs, int count) {
  Figures median = runs.front();
  for (int w = 0; w < count; ++w) {
    std::vector<double> seconds;
    for (const Figures& f : runs) seconds.push_back(f.Seconds[w]);
    median.Seconds[w] = zkBenchMedian(seconds);
  }
  return median;
}

// The keyed statements of a DML workload (UPDATE or DELETE by key), run once
// per key. Apart so that a profile can collect in them alone
// (callgrind --toggle-collect='*DmlKeyedOurs*').
[[gnu::noinline]] void DmlKeyedOurs(const TOptions& o, TDmlOurs& ours, TDmlStatement& statement) {
  for (int64_t i = 0; i < KeyedCount(o); ++i) ours.SetInt(statement, 0, KeyedKey(o, i)), ours.Run(statement);
}

// The keyed DELETEs alone (a profile collects in them with
// callgrind --toggle-collect='*DmlKeyedDeletesOurs*').
[[gnu::noinline]] void DmlKeyedDeletesOurs(const TOptions& o, TDmlOurs& ours, TDmlStatement& statement) {
  DmlKeyedOurs(o, ours, statement);
}

// The one-row INSERTs of keys 0 .. n - 1 (its own function: a profiler
// can count exactly the statements, e.g. callgrind's
// --toggle-collect='*DmlRowInsertsOurs*').
[[gnu::noinline]] void DmlRowInsertsOurs(TDmlOurs& ours, TDmlStatement& insert, int64_t n) {
  for (int64_t k = 0; k < n; ++k) ours.SetRow(insert, 0, k), ours.Run(insert);
}

// The UPDATE of a tenth of the rows by a key range (its own function, for
// the same reason).
[[gnu::noinline]] int64_t DmlRangeUpdateOurs(TDmlOurs& ours, TDmlStatement& updateRange, int64_t n) {
  ours.SetInt(updateRange, 0, n / 3);
  ours.SetInt(updateRange, 1, n / 3 + n / 10);
  return static_cast<int64_t>(ours.Run(updateRange));
}

// The DELETE of every row left (its own function, for the same reason).
[[gnu::noinline]] int64_t DmlDeleteAllOurs(TDmlOurs& ours, TDmlStatement& deleteAll) {
  return static_cast<int64_t>(ours.Run(deleteAll));
}

TDmlFigures RunDmlOurs(const TOptions& o, const std::string& folder) {
  TDmlOurs ours(o, folder);
  std::vector<TDmlFigures> runs;
  const int64_t n = o.DmlRows;
  for (int run = 0; run < o.Runs; ++run) {
    TDmlFigures f;
    const std::string suffix = std::to_string(run);
    for (const char* name : {"D", "D2", "E", "F", "G"}) ours.CreateTable(name + suffix);
    // Statements of this run's tables (prepared once each).
    auto& insertE = ours.Insert("E" + suffix, 1);
    auto& insertF = ours.Insert("F" + suffix, kDmlBatch);
    auto& insertD = ours.Insert("D" + suffix, kDmlBatch);
    auto& insertG = ours.Insert("G" + suffix, 1);
    auto& copy = ours.InsertSelect("D2" + suffix, "D" + suffix);
    auto& updateKey = ours.Update("D" + suffix, false);
    auto& updateRange = ours.Update("D" + suffix, true);
    auto& deleteKey = ours.Delete("D" + suffix, true);
    auto& deleteAll = ours.Delete("D" + suffix, false);
    // Seed d (not timed).
    ours.Run(ours.Start());
    for (int64_t k = 0; k < n; k += kDmlBatch) {
      for (int64_t r = 0; r < kDmlBatch; ++r) ours.SetRow(insertD, r, k + r < n ? k + r : n + r);
      ours.Run(insertD);
    }
    ours.Run(ours.Commit());
    auto timed = [&](int w, auto&& work) {
      const int64_t syncs = gSyncs.load();
      const auto start = TClock::now();
      f.Ops[w] = work();
      f.Seconds[w] = zkBenchSeconds(start);
      f.Syncs[w] = gSyncs.load() - syncs;
    };
    timed(0, [&] {
      ours.Run(ours.Start());
      DmlRowInsertsOurs(ours, insertE, n);
      ours.Run(ours.Commit());
      return n;
    });
    f.Tally[0] = ours.Tally("E" + suffix);
    timed(1, [&] {
      ours.Run(ours.Start());
      for (int64_t k = 0; k < n; k += kDmlBatch) {
        for (int64_t r = 0; r < kDmlBatch; ++r) ours.SetRow(insertF, r, k + r < n ? k + r : n + r);
        ours.Run(insertF);
      }
      ours.Run(ours.Commit());
      return n;
    });
    f.Tally[1] = ours.Tally("F" + suffix);
    timed(2, [&] { return static_cast<int64_t>(ours.Run(copy)); });
    f.Tally[2] = ours.Tally("D2" + suffix);
    timed(3, [&] {
      ours.Run(ours.Start());
      DmlKeyedOurs(o, ours, updateKey);
      ours.Run(ours.Commit());
      return KeyedCount(o);
    });
    f.Tally[3] = ours.Tally("D" + suffix);
    timed(4, [&] {
      return DmlRangeUpdateOurs(ours, updateRange, n);
    });
    f.Tally[4] = ours.Tally("D" + suffix);
    timed(5, [&] {
      ours.Run(ours.Start());
      DmlKeyedDeletesOurs(o, ours, deleteKey);
      ours.Run(ours.Commit());
      return KeyedCount(o);
    });
    f.Tally[5] = ours.Tally("D" + suffix);
    timed(6, [&] { return DmlDeleteAllOurs(ours, deleteAll); });
    f.Tally[6] = ours.Tally("D" + suffix);
    timed(7, [&] {
      for (int64_t k = 0; k < o.Durable; ++k) ours.SetRow(insertG, 0, k), ours.Run(insertG);
      return o.Durable;
    });
    f.Tally[7] = ours.Tally("G" + suffix);
    runs.push_back(f);
  }
  return MedianOf(runs, kDml);
}

TDmlFigures RunDmlSqlite(const TOptions& o, const std::string& folder) {
  sqlite3* db = nullptr;
  const std::string file = folder + "/sqlite.db";
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  const int64_t n = o.DmlRows;
  std::vector<TDmlFigures> runs;
  auto step = [&](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) zkBenchFail(std::string("sqlite step: ") + sqlite3_errmsg(db));
    const int64_t changes = sqlite3_changes(db);
    sqlite3_reset(s);
    return changes;
  };
  auto bindRow = [&](sqlite3_stmt* s, int row, int64_t k, std::string& text) {
    text = DmlText(k);
    sqlite3_bind_int(s, row * 3 + 1, static_cast<int>(k));
    sqlite3_bind_int(s, row * 3 + 2, DmlB(k));
    sqlite3_bind_text(s, row * 3 + 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  };
  auto tally = [&](const std::string& table) {
    TTally t;
    sqlite3_stmt* s = Prepare(db, ("SELECT k, b, t FROM " + table).c_str());
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      t.Add(DmlRowHash(sqlite3_column_int(s, 0), sqlite3_column_int(s, 1), text,
                       static_cast<size_t>(sqlite3_column_bytes(s, 2))));
    }
    sqlite3_finalize(s);
    return t;
  };
  std::string hundred = "VALUES (?, ?, ?)";
  for (int64_t r = 1; r < kDmlBatch; ++r) hundred += ", (?, ?, ?)";
  std::string text;
  std::vector<std::string> texts(static_cast<size_t>(kDmlBatch));
  for (int run = 0; run < o.Runs; ++run) {
    TDmlFigures f;
    const std::string suffix = std::to_string(run);
    for (const char* name : {"D", "D2", "E", "F", "G"}) {
      Exec(db, ("CREATE TABLE " + std::string(name) + suffix + "(k INTEGER, b INTEGER, t TEXT)").c_str());
      Exec(db, ("CREATE UNIQUE INDEX " + std::string(name) + suffix + "k ON " + name + suffix + "(k)").c_str());
    }
    sqlite3_stmt* insertE = Prepare(db, ("INSERT INTO E" + suffix + " VALUES (?, ?, ?)").c_str());
    sqlite3_stmt* insertF = Prepare(db, ("INSERT INTO F" + suffix + " " + hundred).c_str());
    sqlite3_stmt* insertD = Prepare(db, ("INSERT INTO D" + suffix + " " + hundred).c_str());
    sqlite3_stmt* insertG = Prepare(db, ("INSERT INTO G" + suffix + " VALUES (?, ?, ?)").c_str());
    sqlite3_stmt* copy = Prepare(db, ("INSERT INTO D2" + suffix + " SELECT k, b, t FROM D" + suffix).c_str());
    sqlite3_stmt* updateKey = Prepare(db, ("UPDATE D" + suffix + " SET b = b + 1 WHERE k = ?").c_str());
    sqlite3_stmt* updateRange = Prepare(db, ("UPDATE D" + suffix + " SET b = b + 1 WHERE k >= ? AND k < ?").c_str());
    sqlite3_stmt* deleteKey = Prepare(db, ("DELETE FROM D" + suffix + " WHERE k = ?").c_str());
    sqlite3_stmt* deleteAll = Prepare(db, ("DELETE FROM D" + suffix).c_str());
    auto hundredRows = [&](sqlite3_stmt* s, int64_t k) {
      for (int64_t r = 0; r < kDmlBatch; ++r)
        bindRow(s, static_cast<int>(r), k + r < n ? k + r : n + r, texts[static_cast<size_t>(r)]);
      step(s);
    };
    Exec(db, "BEGIN");
    for (int64_t k = 0; k < n; k += kDmlBatch) hundredRows(insertD, k);
    Exec(db, "COMMIT");
    auto timed = [&](int w, auto&& work) {
      const int64_t syncs = gSyncs.load();
      const auto start = TClock::now();
      f.Ops[w] = work();
      f.Seconds[w] = zkBenchSeconds(start);
      f.Syncs[w] = gSyncs.load() - syncs;
    };
    timed(0, [&] {
      Exec(db, "BEGIN");
      for (int64_t k = 0; k < n; ++k) bindRow(insertE, 0, k, text), step(insertE);
      Exec(db, "COMMIT");
      return n;
    });
    f.Tally[0] = tally("E" + suffix);
    timed(1, [&] {
      Exec(db, "BEGIN");
      for (int64_t k = 0; k < n; k += kDmlBatch) hundredRows(insertF, k);
      Exec(db, "COMMIT");
      return n;
    });
    f.Tally[1] = tally("F" + suffix);
    timed(2, [&] { return step(copy); });
    f.Tally[2] = tally("D2" + suffix);
    timed(3, [&] {
      Exec(db, "BEGIN");
      for (int64_t i = 0; i < KeyedCount(o); ++i)
        sqlite3_bind_int(updateKey, 1, static_cast<int>(KeyedKey(o, i))), step(updateKey);
      Exec(db, "COMMIT");
      return KeyedCount(o);
    });
    f.Tally[3] = tally("D" + suffix);
    timed(4, [&] {
      sqlite3_bind_int(updateRange, 1, static_cast<int>(n / 3));
      sqlite3_bind_int(updateRange, 2, static_cast<int>(n / 3 + n / 10));
      return step(updateRange);
    });
    f.Tally[4] = tally("D" + suffix);
    timed(5, [&] {
      Exec(db, "BEGIN");
      for (int64_t i = 0; i < KeyedCount(o); ++i)
        sqlite3_bind_int(deleteKey, 1, static_cast<int>(KeyedKey(o, i))), step(deleteKey);
      Exec(db, "COMMIT");
      return KeyedCount(o);
    });
    f.Tally[5] = tally("D" + suffix);
    timed(6, [&] { return step(deleteAll); });
    f.Tally[6] = tally("D" + suffix);
    timed(7, [&] {
      for (int64_t k = 0; k < o.Durable; ++k) bindRow(insertG, 0, k, text), step(insertG);
      return o.Durable;
    });
    f.Tally[7] = tally("G" + suffix);
    for (sqlite3_stmt* s : {insertE, insertF, insertD, insertG, copy, updateKey, updateRange, deleteKey, deleteAll})
      sqlite3_finalize(s);
    runs.push_back(f);
  }
  sqlite3_close(db);
  return MedianOf(runs, kDml);
}

// Prints the DML table; false when the tables differ.
bool ReportDml(const TOptions& o, const TChildResultOf<TDmlFigures>& ours, const TChildResultOf<TDmlFigures>& lite) {
  bool same = true;
  std::printf("\nDML: %lld rows in d, %lld keyed statements, %lld durable commits, median of %d\n",
              static_cast<long long>(o.DmlRows), static_cast<long long>(KeyedCount(o)),
              static_cast<long long>(o.Durable), o.Runs);
  std::printf("%-18s %12s %12s %8s %10s %12s %12s\n", "workload", "sqlite rows/s", "ours rows/s", "ratio", "rows",
              "sqlite syncs", "ours syncs");
  for (int w = 0; w < kDml; ++w) {
    const TTally& a = ours.Figures.Tally[w];
    const TTally& b = lite.Figures.Tally[w];
    if (a.Rows != b.Rows || a.Sum != b.Sum) {
      std::fprintf(stderr, "%s: tables differ (ours %lld rows, sqlite %lld rows)\n", kDmlNames[w],
                   static_cast<long long>(a.Rows), static_cast<long long>(b.Rows));
      same = false;
    }
    const double so = ours.Figures.Seconds[w], sl = lite.Figures.Seconds[w];
    const auto rate = [](int64_t ops, double s) { return s > 0 ? static_cast<double>(ops) / s : 0.0; };
    std::printf("%-18s %12.0f %12.0f %8.2f %10lld %12lld %12lld\n", kDmlNames[w], rate(lite.Figures.Ops[w], sl),
                rate(ours.Figures.Ops[w], so), so > 0 ? sl / so : 0.0, static_cast<long long>(ours.Figures.Ops[w]),
                static_cast<long long>(lite.Figures.Syncs[w]), static_cast<long long>(ours.Figures.Syncs[w]));
  }
  const double d = static_cast<double>(o.Durable);
  std::printf("durable commits/s: sqlite %.0f, ours %.0f; syncs per commit: sqlite %.2f, ours %.2f\n",
              lite.Figures.Seconds[7] > 0 ? d / lite.Figures.Seconds[7] : 0.0,
              ours.Figures.Seconds[7] > 0 ? d / ours.Figures.Seconds[7] : 0.0,
              static_cast<double>(lite.Figures.Syncs[7]) / d, static_cast<double>(ours.Figures.Syncs[7]) / d);
  std::printf("peak memory: ours %ld KB, sqlite %ld KB\n", ours.PeakKB, lite.PeakKB);
  return same;
}

// ---- Driver ----

// Runs `body` in a forked child; its figures (plain data) come back through
// a pipe.
template <class Body>
auto InChild(Body&& body) -> TChildResultOf<decltype(body())> {
  int fds[2];
  if (pipe(fds) != 0) zkBenchFail("pipe");
  const pid_t pid = fork();
  if (pid < 0) zkBenchFail("fork");
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    try {
      const auto figures = body();
      if (write(fds[1], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) code = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      code = 1;
    }
    close(fds[1]);
    _exit(code);
  }
  close(fds[1]);
  TChildResultOf<decltype(body())> result;
  const ssize_t got = read(fds[0], &result.Figures, sizeof result.Figures);
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) zkBenchFail("wait4");
  result.Ok = got == static_cast<ssize_t>(sizeof result.Figures) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.PeakKB = usage.ru_maxrss;
  return result;
}

// ---- SELECT workloads ----
//
// t1(a Int32 unique index "ia", b Int32 index "ib", c text(100) the words of
// b, g Int32 of 1000 values), --select-rows seeded rows. Ours: SQL text
// through the server statement, prepared once, parameters set with
// SetParams, the cursor Exec hands out read column by column. SQLite: the same statements prepared
// once, parameters bound. The workloads that read through a key or an order
// index run --scan-statements statements each.

constexpr int kSelectWorkloads = 8;
const char* const kSelectNames[kSelectWorkloads] = {
    "point a = ?",      "range a 100 keys",  "count,avg b 1%",   "order by c b 1%",
    "order by c top 10", "count(*)",         "max(a)",           "sum(b),min/max(c)"};
// Workloads that read through a key or an order index (--scan-statements each).
const bool kSelectScans[kSelectWorkloads] = {true, true, true, true, true, false, true, true};

struct TSelectRow {
  int32_t a, b, g;
  std::string c;
};

std::string NumberWords(int32_t n) {
  static const char* const ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                                     "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                                     "seventeen", "eighteen", "nineteen"};
  static const char* const tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty",
                                     "ninety"};
  std::string text;
  auto add = [&](const std::string& w) {
    if (!text.empty()) text += ' ';
    text += w;
  };
  if (n >= 1000000) add(NumberWords(n / 1000000) + " million"), n %= 1000000;
  if (n >= 1000) add(NumberWords(n / 1000) + " thousand"), n %= 1000;
  if (n >= 100) add(std::string(ones[n / 100]) + " hundred"), n %= 100;
  if (n >= 20) add(tens[n / 10]), n %= 10;
  if (n > 0 || text.empty()) add(ones[n]);
  return text;
}

std::vector<TSelectRow> SeededSelectRows(int64_t rows) {
  std::mt19937_64 random(53);
  std::vector<int32_t> keys(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) keys[static_cast<size_t>(i)] = static_cast<int32_t>(i + 1);
  std::shuffle(keys.begin(), keys.end(), random);
  std::vector<TSelectRow> out;
  out.reserve(keys.size());
  for (int32_t a : keys) {
    const auto b = static_cast<int32_t>(random() % static_cast<uint64_t>(rows));
    out.push_back({a, b, static_cast<int32_t>(random() % 1000), NumberWords(b)});
  }
  return out;
}

// The statements' parameters, the same for both engines: per workload a
// list of (p1, p2) pairs.
struct TSelectPlan {
  int64_t Statements[kSelectWorkloads];
  std::vector<std::pair<int32_t, int32_t>> Params[kSelectWorkloads];
};

TSelectPlan MakeSelectPlan(const TOptions& o) {
  TSelectPlan plan{};
  std::mt19937_64 random(54);
  const int64_t n = o.SelectRows;
  const int64_t span = std::max<int64_t>(1, n / 100);
  for (int w = 0; w < kSelectWorkloads; ++w) {
    plan.Statements[w] = kSelectScans[w] ? o.ScanStatements : (w == 5 ? 100 : 1);
    for (int64_t i = 0; i < plan.Statements[w]; ++i) {
      const auto key = static_cast<int32_t>(1 + random() % static_cast<uint64_t>(n));
      const auto low = static_cast<int32_t>(random() % static_cast<uint64_t>(std::max<int64_t>(1, n - span)));
      if (w == 0 || w == 1) plan.Params[w].push_back({key, key});
      else plan.Params[w].push_back({low, static_cast<int32_t>(low + span - 1)});
    }
  }
  return plan;
}

// Row values of a result: integers and texts hashed (order-free), real
// numbers summed apart (compared within 1e-9).
struct TSelectTally {
  int64_t Rows = 0;
  uint64_t Sum = 0;
  double Reals = 0;
};

struct TSelectFigures {
  double Micros[kSelectWorkloads] = {};
  TSelectTally Tally[kSelectWorkloads];
};

uint64_t ValueHash(int column, uint64_t bits) { return (bits + static_cast<uint64_t>(column) * 0x9E3779B97F4A7C15ULL) * 1099511628211ULL; }
uint64_t TextHash(int column, const char* text, size_t length) {
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(column);
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(text[i])) * 1099511628211ULL;
  return h;
}

// ---- Ours: SQL text through the server statement ----

class TOurSelect {
 public:
  TOurSelect(TzkAbstractDatabase& db, const std::string& text, int32_t params) : params_(params) {
    Check(db.AllocStatement(statement_, 0), "alloc");
    TzkMemoryStream error;
    if (statement_->Prepare(0, text, &error) != 0) zkBenchFail("prepare " + text);
  }

  // Runs the statement with the parameters; every column of every
  // visible field of every row read. Not inlined: callgrind counts the
  // executions alone (--toggle-collect='*TOurSelect::Run*').
  [[gnu::noinline]] void Run(const std::pair<int32_t, int32_t>& values, TSelectTally& tally) {
    for (size_t i = 0; i < params_.size(); ++i) {
      TzkSqlParamDesc& p = params_[i];
      p.direction = 1, p.dataType = zktInt32, p.value.resize(4);
      zkStoreLE32(p.value.data(), static_cast<uint32_t>(i == 0 ? values.first : values.second));
    }
    if (!params_.empty()) Check(statement_->SetParams(params_, nullptr), "set params");
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    reply_.SetPosition(0);
    reply_.SetSize(0);
    Check(statement_->Exec(cursor, 0, &reply_), "execute");
    if (!cursor) zkBenchFail("no cursor");
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    TzkVariant value;
    while (cursor->Next(false, record.data()) == 0) {
      ++tally.Rows;
      int32_t column = 0;
      for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
        const TzkFieldDescriptor* field = fields.GetField(i);
        if (field->GetHidden()) continue;
        fields.ReadFieldAsVariant(record.data(), i, value);
        const TzkFieldType type = field->GetFieldType();
        if (value.IsNull()) {
          tally.Sum += ValueHash(column, 0xFFFFFFFFULL);
        } else if (type == zktDouble) {
          tally.Reals += value.AsDouble();
        } else if (IsStringType(type)) {
          const std::string text = value.AsAnsiString();
          tally.Sum += TextHash(column, text.data(), text.size());
        } else {
          tally.Sum += ValueHash(column, static_cast<uint64_t>(value.AsInt64()));
        }
        ++column;
      }
    }
  }

 private:
  TzkServerObjectPtr<TzkAbstractStatement> statement_;
  TzkSqlParamList params_;
  TzkMemoryStream reply_;
};

// The timed part of ours SELECT workload W, one function per workload (a
// callgrind toggle: --toggle-collect='*SelectWorkloadOurs<3>*').
template <int W>
[[gnu::noinline]] void SelectWorkloadOurs(TOurSelect& query, const TSelectPlan& plan, TSelectTally& tally) {
  for (int64_t i = 0; i < plan.Statements[W]; ++i) {
    const auto& p = plan.Params[W].empty() ? std::pair<int32_t, int32_t>{0, 0} : plan.Params[W][static_cast<size_t>(i)];
    query.Run(p, tally);
  }
}

void SelectExecutionsOurs(TOurSelect& query, const TSelectPlan& plan, int w, TSelectTally& tally) {
  using TRun = void (*)(TOurSelect&, const TSelectPlan&, TSelectTally&);
  static constexpr TRun kRuns[kSelectWorkloads] = {
      &SelectWorkloadOurs<0>, &SelectWorkloadOurs<1>, &SelectWorkloadOurs<2>, &SelectWorkloadOurs<3>,
      &SelectWorkloadOurs<4>, &SelectWorkloadOurs<5>, &SelectWorkloadOurs<6>, &SelectWorkloadOurs<7>};
  kRuns[w](query, plan, tally);
}

TSelectFigures RunOursSelect(const TOptions& o, const std::string& folder, const std::vector<TSelectRow>& rows,
                             const TSelectPlan& plan) {
  TzkStorageStarted storage;
  TzkSqlStarted sql;
  TzkComponentPtr<TzkServerEngine> engine = TComponent::Create<TzkServerEngine>();
  TzkComponentPtr<TzkSqlEngine> sqlEngine = TComponent::Create<TzkSqlEngine>();
  engine->SetName("SelectBench");
  engine->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
  sqlEngine->SetName("Sql");
  engine->SetSqlEngine(sqlEngine.get());
  engine->SetActive(true);
  TzkServerObjectPtr<TzkAbstractSession> opened;
  Check(engine->OpenSessionEx(opened, "", 20706, 0, "", ""), "session");
  TzkServerObjectPtr<TzkServerSession> session(static_cast<TzkServerSession*>(opened.release()));
  TzkServerObjectPtr<TzkAbstractDatabase> db;
  Check(session->OpenDatabase(db, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
  {
    auto dict = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    f.AddField("a", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("b", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("c", "", nullptr, zktNullString, 100, 0, false);
    f.AddField("g", "", nullptr, zktInt32, 0, 0, false);
    for (auto [name, field, duplicates] : {std::tuple{"ia", 0, zkDuplicatesNone}, {"ib", 1, zkDuplicatesAllowed}}) {
      TzkIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(name, 0, duplicates, "",
                                                                          &TzkCompKeyDescriptor::StaticClassInfo());
      static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
    }
    Check(db->CreateTable(false, "t1", false, 0, dict.get(), ""), "create");
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    auto& server = static_cast<TzkServerDatabase&>(*db);
    Check(server.InternalOpenCursor(cursor, "t1", 0, false, zkShareShared, zkOpenReadWrite, 0, ""), "open");
    Check(cursor->TransContext().StartTransaction(false, false), "start");
    std::vector<uint8_t> record(static_cast<size_t>(cursor->RecordLength()));
    const TzkFieldsDescriptor& fields = cursor->Fields();
    for (const TSelectRow& row : rows) {
      fields.InitRecord(record.data());
      fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(row.a));
      fields.SetFieldAsVariant(record.data(), 1, TzkVariant::FromInteger(row.b));
      fields.SetFieldAsVariant(record.data(), 2, TzkVariant::FromString(row.c));
      fields.SetFieldAsVariant(record.data(), 3, TzkVariant::FromInteger(row.g));
      Check(cursor->InternalInsert(false, 0, record.data()), "insert");
    }
    Check(cursor->TransContext().Commit(), "commit");
  }
  TSelectFigures median;
  {
    const char* const columns = "SELECT a, b, c FROM t1 ";
    std::vector<std::unique_ptr<TOurSelect>> queries;
    queries.push_back(std::make_unique<TOurSelect>(*db, std::string(columns) + "WHERE a = ?", 1));
    queries.push_back(std::make_unique<TOurSelect>(*db, std::string(columns) + "WHERE a BETWEEN ? AND ? + 99", 2));
    queries.push_back(std::make_unique<TOurSelect>(*db, "SELECT COUNT(*), AVG(b) FROM t1 WHERE b BETWEEN ? AND ?", 2));
    queries.push_back(
        std::make_unique<TOurSelect>(*db, std::string(columns) + "WHERE b BETWEEN ? AND ? ORDER BY c, a", 2));
    queries.push_back(
        std::make_unique<TOurSelect>(*db, "SELECT TOP 10 a, b, c FROM t1 WHERE b BETWEEN ? AND ? ORDER BY c, a", 2));
    queries.push_back(std::make_unique<TOurSelect>(*db, "SELECT COUNT(*) FROM t1", 0));
    queries.push_back(std::make_unique<TOurSelect>(*db, "SELECT MAX(a) FROM t1", 0));
    queries.push_back(std::make_unique<TOurSelect>(*db, "SELECT SUM(b), MIN(c), MAX(c) FROM t1", 0));
    std::vector<TSelectFigures> runs;
    for (int run = 0; run < o.Runs; ++run) {
      TSelectFigures f;
      for (int w = 0; w < kSelectWorkloads; ++w) {
        const auto start = TClock::now();
        SelectExecutionsOurs(*queries[static_cast<size_t>(w)], plan, w, f.Tally[w]);
        f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(plan.Statements[w]);
      }
      runs.push_back(f);
    }
    median = runs.front();
    for (int w = 0; w < kSelectWorkloads; ++w) {
      std::vector<double> micros;
      for (const TSelectFigures& f : runs) micros.push_back(f.Micros[w]);
      median.Micros[w] = zkBenchMedian(micros);
    }
    queries.clear();
  }
  db.reset();
  session.reset();
  engine->SetActive(false);
  engine->SetSqlEngine(nullptr);
  return median;
}

// ---- SQLite ----

TSelectFigures RunSqliteSelect(const TOptions& o, const std::string& folder, const std::vector<TSelectRow>& rows,
                               const TSelectPlan& plan) {
  sqlite3* db = nullptr;
  const std::string file = folder + "/select.db";
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  Exec(db, "CREATE TABLE t1(a INTEGER, b INTEGER, c VARCHAR(100), g INTEGER)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = Prepare(db, "INSERT INTO t1 VALUES(?, ?, ?, ?)");
  for (const TSelectRow& row : rows) {
    sqlite3_bind_int(insert, 1, row.a);
    sqlite3_bind_int(insert, 2, row.b);
    sqlite3_bind_text(insert, 3, row.c.data(), static_cast<int>(row.c.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert, 4, row.g);
    if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  Exec(db, "CREATE UNIQUE INDEX ia ON t1(a)");
  Exec(db, "CREATE INDEX ib ON t1(b)");
  const char* const queries[kSelectWorkloads] = {
      "SELECT a, b, c FROM t1 WHERE a = ?1",
      "SELECT a, b, c FROM t1 WHERE a BETWEEN ?1 AND ?1 + 99",
      // AVG of an integer column is an integer in ours (the fraction cut).
      "SELECT COUNT(*), CAST(AVG(b) AS INTEGER) FROM t1 WHERE b BETWEEN ?1 AND ?2",
      "SELECT a, b, c FROM t1 WHERE b BETWEEN ?1 AND ?2 ORDER BY c, a",
      "SELECT a, b, c FROM t1 WHERE b BETWEEN ?1 AND ?2 ORDER BY c, a LIMIT 10",
      "SELECT COUNT(*) FROM t1",
      "SELECT MAX(a) FROM t1",
      "SELECT SUM(b), MIN(c), MAX(c) FROM t1",
  };
  // Real-valued result columns go to the real sum, as ours does (none
  // here yet).
  const bool realColumn[kSelectWorkloads][3] = {};
  std::vector<sqlite3_stmt*> statements;
  for (const char* q : queries) statements.push_back(Prepare(db, q));
  std::vector<TSelectFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    TSelectFigures f;
    for (int w = 0; w < kSelectWorkloads; ++w) {
      sqlite3_stmt* s = statements[static_cast<size_t>(w)];
      TSelectTally& tally = f.Tally[w];
      const auto start = TClock::now();
      for (int64_t i = 0; i < plan.Statements[w]; ++i) {
        if (!plan.Params[w].empty()) {
          const auto& p = plan.Params[w][static_cast<size_t>(i)];
          sqlite3_bind_int(s, 1, p.first);
          if (sqlite3_bind_parameter_count(s) > 1) sqlite3_bind_int(s, 2, p.second);
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
          ++tally.Rows;
          for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const int type = sqlite3_column_type(s, c);
            if (type == SQLITE_NULL) {
              tally.Sum += ValueHash(c, 0xFFFFFFFFULL);
            } else if (realColumn[w][c]) {
              tally.Reals += sqlite3_column_double(s, c);
            } else if (type == SQLITE_TEXT) {
              const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
              tally.Sum += TextHash(c, text, static_cast<size_t>(sqlite3_column_bytes(s, c)));
            } else {
              tally.Sum += ValueHash(c, static_cast<uint64_t>(sqlite3_column_int64(s, c)));
            }
          }
        }
        if (rc != SQLITE_DONE) zkBenchFail("sqlite step");
        sqlite3_reset(s);
      }
      f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(plan.Statements[w]);
    }
    runs.push_back(f);
  }
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  sqlite3_close(db);
  TSelectFigures median = runs.front();
  for (int w = 0; w < kSelectWorkloads; ++w) {
    std::vector<double> micros;
    for (const TSelectFigures& f : runs) micros.push_back(f.Micros[w]);
    median.Micros[w] = zkBenchMedian(micros);
  }
  return median;
}

// The SELECT group: both engines in children, the table printed; 1 when
// results differ.
int RunSelectGroup(const TOptions& o, const std::string& base) {
  const std::vector<TSelectRow> rows = SeededSelectRows(o.SelectRows);
  const TSelectPlan plan = MakeSelectPlan(o);
  std::filesystem::create_directories(base + "/select-ours");
  std::filesystem::create_directories(base + "/select-sqlite");
  struct TBoth {
    bool Ok = false;
    TSelectFigures Figures;
  };
  auto child = [&](auto body) {
    int fds[2];
    if (pipe(fds) != 0) zkBenchFail("pipe");
    const pid_t pid = fork();
    if (pid < 0) zkBenchFail("fork");
    if (pid == 0) {
      close(fds[0]);
      int code = 0;
      try {
        const TSelectFigures figures = body();
        if (write(fds[1], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) code = 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        code = 1;
      }
      close(fds[1]);
      _exit(code);
    }
    close(fds[1]);
    TBoth result;
    const ssize_t got = read(fds[0], &result.Figures, sizeof result.Figures);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) zkBenchFail("waitpid");
    result.Ok = got == static_cast<ssize_t>(sizeof result.Figures) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
  };
  const TBoth ours = child([&] { return RunOursSelect(o, base + "/select-ours", rows, plan); });
  const TBoth lite = child([&] { return RunSqliteSelect(o, base + "/select-sqlite", rows, plan); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("a SELECT child failed");
  std::printf("\nSELECT workloads (SQL text through the server statement): %lld rows, median of %d\n",
              static_cast<long long>(o.SelectRows), o.Runs);
  std::printf("%-20s %10s %12s %12s %8s %10s\n", "workload", "stmts", "sqlite us", "ours us", "ratio", "rows");
  int status = 0;
  for (int w = 0; w < kSelectWorkloads; ++w) {
    const TSelectTally& a = ours.Figures.Tally[w];
    const TSelectTally& b = lite.Figures.Tally[w];
    const bool realsMatch = std::abs(a.Reals - b.Reals) <= 1e-9 * std::max(1.0, std::abs(b.Reals));
    if (a.Rows != b.Rows || a.Sum != b.Sum || !realsMatch) {
      std::fprintf(stderr, "%s: results differ (ours %lld rows, sqlite %lld rows)\n", kSelectNames[w],
                   static_cast<long long>(a.Rows), static_cast<long long>(b.Rows));
      status = 1;
    }
    const double so = ours.Figures.Micros[w], sl = lite.Figures.Micros[w];
    std::printf("%-20s %10lld %12.1f %12.1f %8.3f %10lld\n", kSelectNames[w],
                static_cast<long long>(plan.Statements[w]), sl, so, so > 0 ? sl / so : 0.0,
                static_cast<long long>(a.Rows));
  }
  return status;
}


// ---- SQL text group ----
//
// SQL text end to end through the server statement against SQLite's
// prepare/step: a table of TextRows rows with an indexed key, one
// transaction per workload on both sides, microseconds per statement.
// 1 and 2 prepare every statement (distinct texts through ExecDirect,
// against prepare/step/finalize); 3 and 4 prepare once (SetParams + Exec,
// against bind/step/reset); 5 runs 1 and 2 through one-shot client queries
// (TzkQuery: ExecSQL, Open and a walk to the end; SQLite: prepare/step/
// finalize again); then workload 3 with the statement log on (its SQLite
// figure is workload 3's). Point SELECTs run TextSelects statements while
// keyed access scans.
constexpr int kText = 7;
const char* const kTextNames[kText] = {"INSERT texts",   "SELECT texts",   "INSERT prepared", "SELECT prepared",
                                       "INSERT TzkQuery", "SELECT TzkQuery", "INSERT logged"};
constexpr int kLogged = 6;

struct TTextFigures {
  double Micros[kText] = {};
  int64_t Statements[kText] = {};
  int64_t Rows[kText] = {};
};

std::string TextInsert(const char* table, int64_t key) {
  return zkFormat("INSERT INTO %s VALUES (%d, %d, 'row %d')", table, static_cast<int32_t>(key),
                  static_cast<int32_t>(key * 7 % 1000), static_cast<int32_t>(key));
}
std::string TextSelect(int64_t key) { return zkFormat("SELECT * FROM K WHERE ID = %d", static_cast<int32_t>(key)); }
int64_t TextKey(int64_t i, int64_t rows) { return (i * 7919) % rows; }

class TTextOurs {
 public:
  TTextOurs(const TOptions& o, const std::string& folder) : folder_(folder) {
    engine_->SetName("Engine");
    engine_->SetMaxRAM(static_cast<uint32_t>(o.CacheMB));
    sql_->SetName("Sql");
    sql_->StmtLogPathName = folder + "/log";
    std::filesystem::create_directories(folder + "/log");
    engine_->SetSqlEngine(sql_.get());
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    Check(engine_->OpenSessionEx(session, "", 20706, 0, "", ""), "session");
    session_ = std::move(session);
    Check(session_->OpenDatabase(db_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
  }
  ~TTextOurs() {
    db_.reset();
    session_.reset();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }
  static void Check(TzkErrorCode code, const char* what) {
    if (code == 0) return;
    TzkErrorCode parked = 0;
    std::string message;
    EzkBaseException::GetParkedError(parked, message);
    zkBenchFail(std::string(what) + ": " + std::to_string(code) + " " + message);
  }
  // One-shot text; the result rows read to the end (their count).
  int64_t Direct(const std::string& text) {
    int32_t stage = 0;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    reply_.SetSize(0);
    Check(db_->ExecDirect(0, 0, stage, nullptr, &reply_, 0, cursor, nullptr, nullptr, nullptr, text), text.c_str());
    return cursor ? ReadAll(*cursor) : 0;
  }
  int64_t ReadAll(TzkAbstractCursor& cursor) {
    const int32_t length = cursor.GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength();
    if (record_.size() < static_cast<size_t>(length)) record_.resize(static_cast<size_t>(length));
    int64_t rows = 0;
    while (cursor.Next(false, record_.data()) == 0) ++rows;
    return rows;
  }
  TzkServerObjectPtr<TzkAbstractStatement> Prepared(const std::string& text) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    Check(db_->AllocStatement(statement, 0), "alloc");
    TzkMemoryStream error;
    Check(statement->Prepare(0, text, &error), text.c_str());
    return statement;
  }
  int64_t Run(TzkAbstractStatement& statement, TzkSqlParamList& params) {
    Check(statement.SetParams(params, nullptr), "set params");
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    reply_.SetSize(0);
    Check(statement.Exec(cursor, 0, &reply_), "exec");
    return cursor ? ReadAll(*cursor) : 0;
  }
  void Begin() { Check(db_->StartTransaction(false, false), "start"); }
  void Commit() { Check(db_->Commit(), "commit"); }
  TzkSqlEngine& Sql() { return *sql_; }

  // The client side: a session and database component on the same engine
  // and folder, and one-shot queries.
  TzkDatabase& Client() {
    if (!client_) {
      clientSession_ = TComponent::Create<TzkSession>();
      clientSession_->SetName("BenchSession");
      clientSession_->SetServerEngine(engine_.get());
      client_ = TComponent::Create<TzkDatabase>();
      client_->SetName("BenchDb");
      client_->SetSession(clientSession_.get());
      client_->SetAliasPath(folder_);
      client_->Activate();
    }
    return *client_;
  }
  void QueryExec(const std::string& text) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetDatabase(&Client());
    query->SetSQL(text);
    query->ExecSQL();
  }
  int64_t QueryOpen(const std::string& text) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetDatabase(&Client());
    query->SetSQL(text);
    query->Open();
    int64_t rows = 0;
    for (; !query->Eof(); query->Next()) ++rows;
    query->Close();
    return rows;
  }
  void DropClient() {
    client_.reset();
    clientSession_.reset();
  }

 private:
  TzkStorageStarted storage_;
  TzkSqlStarted started_;
  std::string folder_;
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkComponentPtr<TzkSqlEngine> sql_ = TComponent::Create<TzkSqlEngine>();
  TzkServerObjectPtr<TzkAbstractSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  TzkMemoryStream reply_;
  std::vector<uint8_t> record_;
  TzkComponentPtr<TzkSession> clientSession_;
  TzkComponentPtr<TzkDatabase> client_;
};

void SetIntParam(TzkSqlParamDesc& p, int32_t value) {
  p.direction = 1;
  p.dataType = zktInt32;
  p.value.resize(4);
  zkStoreLE32(p.value.data(), static_cast<uint32_t>(value));
}
void SetTextParam(TzkSqlParamDesc& p, const std::string& text) {
  p.direction = 1;
  p.dataType = zktNullString;
  p.value.assign(text.begin(), text.end());
  p.value.push_back(0);
}

// Profile wrappers: the INSERT and SELECT texts through ExecDirect and
// through one-shot client queries (callgrind --toggle-collect on these names).
[[gnu::noinline]] int64_t TextDirectSelectsOurs(const TOptions& o, TTextOurs& ours) {
  int64_t rows = 0;
  for (int64_t i = 0; i < o.TextSelects; ++i) rows += ours.Direct(TextSelect(TextKey(i, o.TextRows)));
  return rows;
}
[[gnu::noinline]] void TextDirectInsertsOurs(const TOptions& o, TTextOurs& ours) {
  for (int64_t i = 0; i < o.TextRows; ++i) ours.Direct(TextInsert("K", i));
}
[[gnu::noinline]] void TextQueryInsertsOurs(const TOptions& o, TTextOurs& ours) {
  for (int64_t i = 0; i < o.TextRows; ++i) ours.QueryExec(TextInsert("Q", i));
}
[[gnu::noinline]] int64_t TextQuerySelectsOurs(const TOptions& o, TTextOurs& ours) {
  int64_t rows = 0;
  for (int64_t i = 0; i < o.TextSelects; ++i) rows += ours.QueryOpen(TextSelect(TextKey(i, o.TextRows)));
  return rows;
}

// The prepared three-parameter INSERT, one row per execution (callgrind
// --toggle-collect='*TextPreparedInsertsOurs*').
[[gnu::noinline]] void TextPreparedInsertsOurs(const TOptions& o, TTextOurs& ours, TzkAbstractStatement& insert) {
  TzkSqlParamList params(3);
  for (int64_t i = 0; i < o.TextRows; ++i) {
    SetIntParam(params[0], static_cast<int32_t>(i));
    SetIntParam(params[1], static_cast<int32_t>(i * 7 % 1000));
    SetTextParam(params[2], zkFormat("row %d", static_cast<int32_t>(i)));
    ours.Run(insert, params);
  }
}

// The prepared INSERT with the statement log on, one row per execution
// (callgrind --toggle-collect='*TextLoggedInsertsOurs*').
[[gnu::noinline]] void TextLoggedInsertsOurs(int64_t count, TTextOurs& ours, TzkAbstractStatement& logged,
                                             TzkSqlParamList& params) {
  for (int64_t i = 0; i < count; ++i) {
    SetIntParam(params[0], static_cast<int32_t>(i));
    SetIntParam(params[1], static_cast<int32_t>(i * 7 % 1000));
    SetTextParam(params[2], zkFormat("row %d", static_cast<int32_t>(i)));
    ours.Run(logged, params);
  }
}

// The prepared SELECT by key, run with each key in turn (callgrind
// --toggle-collect='*TextPreparedSelectsOurs*').
[[gnu::noinline]] int64_t TextPreparedSelectsOurs(const TOptions& o, TTextOurs& ours, TzkAbstractStatement& select) {
  TzkSqlParamList key(1);
  int64_t rows = 0;
  for (int64_t i = 0; i < o.TextSelects; ++i) {
    SetIntParam(key[0], static_cast<int32_t>(TextKey(i, o.TextRows)));
    rows += ours.Run(select, key);
  }
  return rows;
}

TTextFigures RunTextOurs(const TOptions& o, const std::string& folder) {
  std::vector<TTextFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    const std::string runFolder = folder + "/run" + std::to_string(run);
    std::filesystem::create_directories(runFolder);
    TTextOurs ours(o, runFolder);
    const char* create = "CREATE TABLE %s (ID INTEGER PRIMARY KEY, A INTEGER, T VARCHAR(30))";
    for (const char* table : {"K", "P", "G", "Q"}) ours.Direct(zkFormat(create, table));
    TTextFigures f;
    auto timed = [&](int w, int64_t statements, auto&& body) {
      ours.Begin();
      const auto start = TClock::now();
      body();
      ours.Commit();
      f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(statements);
      f.Statements[w] = statements;
    };
    timed(0, o.TextRows, [&] { TextDirectInsertsOurs(o, ours); });
    timed(1, o.TextSelects, [&] { f.Rows[1] += TextDirectSelectsOurs(o, ours); });
    auto insert = ours.Prepared("INSERT INTO P VALUES (?, ?, ?)");
    TzkSqlParamList params(3);
    timed(2, o.TextRows, [&] { TextPreparedInsertsOurs(o, ours, *insert); });
    auto select = ours.Prepared("SELECT * FROM K WHERE ID = ?");
    timed(3, o.TextSelects, [&] { f.Rows[3] += TextPreparedSelectsOurs(o, ours, *select); });
    {
      TzkDatabase& client = ours.Client();
      auto clientTimed = [&](int w, int64_t statements, auto&& body) {
        client.StartTransaction();
        const auto start = TClock::now();
        body();
        client.Commit();
        f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(statements);
        f.Statements[w] = statements;
      };
      clientTimed(4, o.TextRows, [&] { TextQueryInsertsOurs(o, ours); });
      clientTimed(5, o.TextSelects, [&] { f.Rows[5] += TextQuerySelectsOurs(o, ours); });
      ours.DropClient();
    }
    ours.Sql().StmtLogging = true;
    auto logged = ours.Prepared("INSERT INTO G VALUES (?, ?, ?)");
    const int64_t loggedCount = o.TextLogged;
    timed(kLogged, loggedCount, [&] { TextLoggedInsertsOurs(loggedCount, ours, *logged, params); });
    ours.Sql().StmtLogging = false;
    f.Rows[0] = ours.Direct("SELECT * FROM K");
    f.Rows[2] = ours.Direct("SELECT * FROM P");
    f.Rows[4] = ours.Direct("SELECT * FROM Q");
    f.Rows[kLogged] = ours.Direct("SELECT * FROM G");
    runs.push_back(f);
  }
  TTextFigures median = runs.front();
  for (int w = 0; w < kText; ++w) {
    std::vector<double> micros;
    for (const TTextFigures& f : runs) micros.push_back(f.Micros[w]);
    median.Micros[w] = zkBenchMedian(micros);
  }
  return median;
}

TTextFigures RunTextSqlite(const TOptions& o, const std::string& folder) {
  std::vector<TTextFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/text" + std::to_string(run) + ".db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec(db, "PRAGMA page_size=4096");
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
    Exec(db, "PRAGMA journal_mode=DELETE");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
    for (const char* table : {"K", "P", "Q"})
      Exec(db, zkFormat("CREATE TABLE %s (ID INTEGER PRIMARY KEY, A INTEGER, T VARCHAR(30))", table).c_str());
    TTextFigures f;
    auto timed = [&](int w, int64_t statements, auto&& body) {
      Exec(db, "BEGIN");
      const auto start = TClock::now();
      body();
      Exec(db, "COMMIT");
      f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(statements);
      f.Statements[w] = statements;
    };
    auto stepAll = [&](sqlite3_stmt* statement) {
      int64_t rows = 0;
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) ++rows;
      if (rc != SQLITE_DONE) zkBenchFail(std::string("step: ") + sqlite3_errmsg(db));
      return rows;
    };
    auto once = [&](const std::string& text) {
      sqlite3_stmt* statement = Prepare(db, text.c_str());
      const int64_t rows = stepAll(statement);
      sqlite3_finalize(statement);
      return rows;
    };
    timed(0, o.TextRows, [&] {
      for (int64_t i = 0; i < o.TextRows; ++i) once(TextInsert("K", i));
    });
    timed(1, o.TextSelects, [&] {
      for (int64_t i = 0; i < o.TextSelects; ++i) f.Rows[1] += once(TextSelect(TextKey(i, o.TextRows)));
    });
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO P VALUES (?, ?, ?)");
    timed(2, o.TextRows, [&] {
      for (int64_t i = 0; i < o.TextRows; ++i) {
        sqlite3_bind_int(insert, 1, static_cast<int>(i));
        sqlite3_bind_int(insert, 2, static_cast<int>(i * 7 % 1000));
        const std::string text = zkFormat("row %d", static_cast<int32_t>(i));
        sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        stepAll(insert);
        sqlite3_reset(insert);
      }
    });
    sqlite3_finalize(insert);
    sqlite3_stmt* select = Prepare(db, "SELECT * FROM K WHERE ID = ?");
    timed(3, o.TextSelects, [&] {
      for (int64_t i = 0; i < o.TextSelects; ++i) {
        sqlite3_bind_int(select, 1, static_cast<int>(TextKey(i, o.TextRows)));
        f.Rows[3] += stepAll(select);
        sqlite3_reset(select);
      }
    });
    sqlite3_finalize(select);
    timed(4, o.TextRows, [&] {
      for (int64_t i = 0; i < o.TextRows; ++i) once(TextInsert("Q", i));
    });
    timed(5, o.TextSelects, [&] {
      for (int64_t i = 0; i < o.TextSelects; ++i) f.Rows[5] += once(TextSelect(TextKey(i, o.TextRows)));
    });
    f.Micros[kLogged] = f.Micros[2];
    f.Rows[0] = once("SELECT * FROM K");
    f.Rows[2] = once("SELECT * FROM P");
    f.Rows[4] = once("SELECT * FROM Q");
    f.Rows[kLogged] = o.TextLogged;
    sqlite3_close(db);
    runs.push_back(f);
  }
  TTextFigures median = runs.front();
  for (int w = 0; w < kText; ++w) {
    std::vector<double> micros;
    for (const TTextFigures& f : runs) micros.push_back(f.Micros[w]);
    median.Micros[w] = zkBenchMedian(micros);
  }
  return median;
}

int RunTextGroup(const TOptions& o, const std::string& base) {
  std::filesystem::create_directories(base + "/text-ours");
  std::filesystem::create_directories(base + "/text-sqlite");
  const auto ours = InChild([&] { return RunTextOurs(o, base + "/text-ours"); });
  const auto lite = InChild([&] { return RunTextSqlite(o, base + "/text-sqlite"); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("an SQL text child failed");
  int status = 0;
  std::printf("SQL text through the server statement: %lld rows, %lld point selects, median of %d\n",
              static_cast<long long>(o.TextRows), static_cast<long long>(o.TextSelects), o.Runs);
  std::printf("%-16s %12s %12s %8s %10s\n", "workload", "sqlite us", "ours us", "ratio", "rows");
  for (int w = 0; w < kText; ++w) {
    const double so = ours.Figures.Micros[w], sl = lite.Figures.Micros[w];
    if (ours.Figures.Rows[w] != lite.Figures.Rows[w]) {
      std::fprintf(stderr, "%s: rows differ (ours %lld, sqlite %lld)\n", kTextNames[w],
                   static_cast<long long>(ours.Figures.Rows[w]), static_cast<long long>(lite.Figures.Rows[w]));
      status = 1;
    }
    std::printf("%-16s %12.2f %12.2f %8.3f %10lld\n", kTextNames[w], sl, so, so > 0 ? sl / so : 0.0,
                static_cast<long long>(ours.Figures.Rows[w]));
  }
  std::printf("statement log: %.2f us per logged INSERT against %.2f without\n", ours.Figures.Micros[kLogged],
              ours.Figures.Micros[2]);
  return status;
}

// ---- Grouping group ----
//
// GROUP BY as SQL text through the server statement against SQLite's
// prepare/step, over one table of GroupRows rows (1000 integer groups with
// an index on them, 5000 groups of a 20-character text without one); each
// statement's result read to the end, GroupStatements statements per
// workload, microseconds per statement. Workload 0 counts along the index
// (key iteration), 1 adds SUM (the sorted grouping table), 2 groups the
// text column (grouping table over text keys).

constexpr int kGroupWorkloads = 3;
const char* const kGroupNames[kGroupWorkloads] = {"GROUP BY g COUNT", "GROUP BY g SUM", "GROUP BY text"};
const char* const kGroupQueries[kGroupWorkloads] = {"SELECT G, COUNT(*) FROM GR GROUP BY G",
                                                    "SELECT G, COUNT(*), SUM(B) FROM GR GROUP BY G",
                                                    "SELECT C, COUNT(*) FROM GR GROUP BY C"};

struct TGroupFigures {
  double Micros[kGroupWorkloads] = {};
  int64_t Rows[kGroupWorkloads] = {};
};

struct TGroupRow {
  int32_t a, b, g;
  std::string c;
};

std::vector<TGroupRow> SeededGroupRows(int64_t rows) {
  std::mt19937_64 random(61);
  std::vector<TGroupRow> out;
  out.reserve(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    const auto g = static_cast<int32_t>(random() % 1000);
    const auto t = static_cast<int32_t>(random() % 5000);
    out.push_back({static_cast<int32_t>(i), static_cast<int32_t>(random() % 1000), g,
                   zkFormat("group text %09d", t)});
  }
  return out;
}

TGroupFigures MedianOf(const std::vector<TGroupFigures>& runs) {
  TGroupFigures median = runs.front();
  for (int w = 0; w < kGroupWorkloads; ++w) {
    std::vector<double> micros;
    for (const TGroupFigures& f : runs) micros.push_back(f.Micros[w]);
    median.Micros[w] = zkBenchMedian(micros);
  }
  return median;
}

TGroupFigures RunGroupOurs(const TOptions& o, const std::string& folder) {
  const std::vector<TGroupRow> rows = SeededGroupRows(o.GroupRows);
  std::vector<TGroupFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    const std::string runFolder = folder + "/run" + std::to_string(run);
    std::filesystem::create_directories(runFolder);
    TTextOurs ours(o, runFolder);
    ours.Direct("CREATE TABLE GR (A INTEGER, B INTEGER, G INTEGER, C VARCHAR(20))");
    ours.Direct("CREATE INDEX GI ON GR (G)");
    auto insert = ours.Prepared("INSERT INTO GR VALUES (?, ?, ?, ?)");
    TzkSqlParamList params(4);
    ours.Begin();
    for (const TGroupRow& r : rows) {
      SetIntParam(params[0], r.a);
      SetIntParam(params[1], r.b);
      SetIntParam(params[2], r.g);
      SetTextParam(params[3], r.c);
      ours.Run(*insert, params);
    }
    ours.Commit();
    TGroupFigures f;
    for (int w = 0; w < kGroupWorkloads; ++w) {
      auto statement = ours.Prepared(kGroupQueries[w]);
      TzkSqlParamList none(0);
      const auto start = TClock::now();
      for (int64_t i = 0; i < o.GroupStatements; ++i) f.Rows[w] = ours.Run(*statement, none);
      f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(o.GroupStatements);
    }
    runs.push_back(f);
  }
  return MedianOf(runs);
}

TGroupFigures RunGroupSqlite(const TOptions& o, const std::string& folder) {
  const std::vector<TGroupRow> rows = SeededGroupRows(o.GroupRows);
  std::vector<TGroupFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/group" + std::to_string(run) + ".db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec(db, "PRAGMA page_size=4096");
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
    Exec(db, "PRAGMA journal_mode=DELETE");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
    Exec(db, "CREATE TABLE GR (A INTEGER, B INTEGER, G INTEGER, C VARCHAR(20))");
    Exec(db, "CREATE INDEX GI ON GR (G)");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO GR VALUES (?, ?, ?, ?)");
    Exec(db, "BEGIN");
    for (const TGroupRow& r : rows) {
      sqlite3_bind_int(insert, 1, r.a);
      sqlite3_bind_int(insert, 2, r.b);
      sqlite3_bind_int(insert, 3, r.g);
      sqlite3_bind_text(insert, 4, r.c.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail(std::string("insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(insert);
    TGroupFigures f;
    for (int w = 0; w < kGroupWorkloads; ++w) {
      sqlite3_stmt* statement = Prepare(db, kGroupQueries[w]);
      const auto start = TClock::now();
      for (int64_t i = 0; i < o.GroupStatements; ++i) {
        int64_t n = 0;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) ++n;
        if (rc != SQLITE_DONE) zkBenchFail(std::string("step: ") + sqlite3_errmsg(db));
        sqlite3_reset(statement);
        f.Rows[w] = n;
      }
      f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(o.GroupStatements);
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    runs.push_back(f);
  }
  return MedianOf(runs);
}

int RunGroupingGroup(const TOptions& o, const std::string& base) {
  std::filesystem::create_directories(base + "/group-ours");
  std::filesystem::create_directories(base + "/group-sqlite");
  const auto ours = InChild([&] { return RunGroupOurs(o, base + "/group-ours"); });
  const auto lite = InChild([&] { return RunGroupSqlite(o, base + "/group-sqlite"); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("a grouping child failed");
  int status = 0;
  std::printf("GROUP BY as SQL text: %lld rows, %lld statements per workload, median of %d\n",
              static_cast<long long>(o.GroupRows), static_cast<long long>(o.GroupStatements), o.Runs);
  std::printf("%-18s %12s %12s %8s %10s\n", "workload", "sqlite us", "ours us", "ratio", "groups");
  for (int w = 0; w < kGroupWorkloads; ++w) {
    const double so = ours.Figures.Micros[w], sl = lite.Figures.Micros[w];
    if (ours.Figures.Rows[w] != lite.Figures.Rows[w]) {
      std::fprintf(stderr, "%s: groups differ (ours %lld, sqlite %lld)\n", kGroupNames[w],
                   static_cast<long long>(ours.Figures.Rows[w]), static_cast<long long>(lite.Figures.Rows[w]));
      status = 1;
    }
    std::printf("%-18s %12.1f %12.1f %8.3f %10lld\n", kGroupNames[w], sl, so, so > 0 ? sl / so : 0.0,
                static_cast<long long>(ours.Figures.Rows[w]));
  }
  return status;
}

// ---- Join group ----
//
// Joins as SQL text through the server statement against SQLite's
// prepare/step, every result row read: J1 of JoinRows rows and J2 of a
// tenth of them, no indexes. J2's K is 0..n2-1 once each; J1's K is
// i mod (n2 / 0.9), so that a tenth of J1 finds no partner. T is K as a
// 20-character text, TL the same under a locale (ours; SQLite compares it
// as it compares T). Workloads: (1) inner join on the Int32 K; (2) J1 LEFT
// JOIN J2 on K; (5) inner join on T, and on TL. The row counts and an
// order-free sum of the rows' K values are compared.

constexpr int kJoinWorkloads = 4;
const char* const kJoinNames[kJoinWorkloads] = {"(1) inner Int32", "(2) left Int32", "(5) inner text",
                                                "(5) text, locale"};
const char* const kJoinOurs[kJoinWorkloads] = {
    "SELECT J1.A, J2.B FROM J1, J2 WHERE J1.K = J2.K",
    "SELECT J1.A, J2.B FROM J1 LEFT JOIN J2 ON J1.K = J2.K",
    "SELECT J1.A, J2.B FROM J1, J2 WHERE J1.T = J2.T",
    "SELECT J1.A, J2.B FROM J1, J2 WHERE J1.TL = J2.TL"};
const char* const kJoinSqlite[kJoinWorkloads] = {
    "SELECT J1.A, J2.B FROM J1, J2 WHERE J1.K = J2.K",
    "SELECT J1.A, J2.B FROM J1 LEFT JOIN J2 ON J1.K = J2.K",
    "SELECT J1.A, J2.B FROM J1, J2 WHERE J1.T = J2.T",
    "SELECT J1.A, J2.B FROM J1, J2 WHERE J1.TL = J2.TL"};

struct TJoinFigures {
  double Seconds[kJoinWorkloads] = {};
  int64_t Rows[kJoinWorkloads] = {};
};

int64_t JoinSmallRows(const TOptions& o) { return std::max<int64_t>(o.JoinRows / 10, 1); }
int32_t JoinKey(const TOptions& o, int64_t i) {
  const int64_t span = JoinSmallRows(o) * 10 / 9;
  return static_cast<int32_t>(i % span);
}
std::string JoinText(int32_t k) { return zkFormat("join text %010d", k); }

TJoinFigures MedianOf(const std::vector<TJoinFigures>& runs) {
  TJoinFigures median = runs.front();
  for (int w = 0; w < kJoinWorkloads; ++w) {
    std::vector<double> seconds;
    for (const TJoinFigures& f : runs) seconds.push_back(f.Seconds[w]);
    median.Seconds[w] = zkBenchMedian(seconds);
  }
  return median;
}

TJoinFigures RunJoinOurs(const TOptions& o, const std::string& folder) {
  std::vector<TJoinFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    const std::string runFolder = folder + "/run" + std::to_string(run);
    std::filesystem::create_directories(runFolder);
    TTextOurs ours(o, runFolder);
    for (const char* name : {"J1", "J2"})
      ours.Direct(std::string("CREATE TABLE ") + name +
                  " (A INTEGER, B INTEGER, K INTEGER, T VARCHAR(20), TL VARCHAR(20) LOCALE 1033)");
    for (int table = 0; table < 2; ++table) {
      auto insert = ours.Prepared(table == 0 ? "INSERT INTO J1 VALUES (?, ?, ?, ?, ?)"
                                             : "INSERT INTO J2 VALUES (?, ?, ?, ?, ?)");
      TzkSqlParamList params(5);
      ours.Begin();
      const int64_t n = table == 0 ? o.JoinRows : JoinSmallRows(o);
      for (int64_t i = 0; i < n; ++i) {
        const int32_t k = table == 0 ? JoinKey(o, i) : static_cast<int32_t>(i);
        SetIntParam(params[0], static_cast<int32_t>(i));
        SetIntParam(params[1], static_cast<int32_t>(i % 1000));
        SetIntParam(params[2], k);
        SetTextParam(params[3], JoinText(k));
        SetTextParam(params[4], JoinText(k));
        ours.Run(*insert, params);
      }
      ours.Commit();
    }
    TJoinFigures f;
    for (int w = 0; w < kJoinWorkloads; ++w) {
      auto statement = ours.Prepared(kJoinOurs[w]);
      TzkSqlParamList none(0);
      const auto start = TClock::now();
      f.Rows[w] = ours.Run(*statement, none);
      f.Seconds[w] = zkBenchSeconds(start);
    }
    runs.push_back(f);
  }
  return MedianOf(runs);
}

TJoinFigures RunJoinSqlite(const TOptions& o, const std::string& folder) {
  std::vector<TJoinFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/join" + std::to_string(run) + ".db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec(db, "PRAGMA page_size=4096");
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
    Exec(db, "PRAGMA journal_mode=DELETE");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
    for (const char* name : {"J1", "J2"})
      Exec(db, (std::string("CREATE TABLE ") + name + " (A INTEGER, B INTEGER, K INTEGER, T VARCHAR(20), TL VARCHAR(20))")
                   .c_str());
    for (int table = 0; table < 2; ++table) {
      sqlite3_stmt* insert = Prepare(db, table == 0 ? "INSERT INTO J1 VALUES (?, ?, ?, ?, ?)"
                                                    : "INSERT INTO J2 VALUES (?, ?, ?, ?, ?)");
      Exec(db, "BEGIN");
      const int64_t n = table == 0 ? o.JoinRows : JoinSmallRows(o);
      for (int64_t i = 0; i < n; ++i) {
        const int32_t k = table == 0 ? JoinKey(o, i) : static_cast<int32_t>(i);
        const std::string text = JoinText(k);
        sqlite3_bind_int(insert, 1, static_cast<int32_t>(i));
        sqlite3_bind_int(insert, 2, static_cast<int32_t>(i % 1000));
        sqlite3_bind_int(insert, 3, k);
        sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail(std::string("insert: ") + sqlite3_errmsg(db));
        sqlite3_reset(insert);
      }
      Exec(db, "COMMIT");
      sqlite3_finalize(insert);
    }
    TJoinFigures f;
    for (int w = 0; w < kJoinWorkloads; ++w) {
      sqlite3_stmt* statement = Prepare(db, kJoinSqlite[w]);
      const auto start = TClock::now();
      int64_t n = 0;
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        static_cast<void>(sqlite3_column_int(statement, 0));
        static_cast<void>(sqlite3_column_int(statement, 1));
        ++n;
      }
      if (rc != SQLITE_DONE) zkBenchFail(std::string("step: ") + sqlite3_errmsg(db));
      f.Seconds[w] = zkBenchSeconds(start);
      f.Rows[w] = n;
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    runs.push_back(f);
  }
  return MedianOf(runs);
}

int RunJoinWithoutIndex(const TOptions& o, const std::string& base);

int RunJoinGroup(const TOptions& o, const std::string& base) {
  std::filesystem::create_directories(base + "/join-ours");
  std::filesystem::create_directories(base + "/join-sqlite");
  const auto ours = InChild([&] { return RunJoinOurs(o, base + "/join-ours"); });
  const auto lite = InChild([&] { return RunJoinSqlite(o, base + "/join-sqlite"); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("a join child failed");
  int status = 0;
  std::printf("joins as SQL text: %lld x %lld rows, median of %d\n", static_cast<long long>(o.JoinRows),
              static_cast<long long>(JoinSmallRows(o)), o.Runs);
  std::printf("%-18s %12s %12s %8s %10s\n", "workload", "sqlite s", "ours s", "ratio", "rows");
  for (int w = 0; w < kJoinWorkloads; ++w) {
    const double so = ours.Figures.Seconds[w], sl = lite.Figures.Seconds[w];
    if (ours.Figures.Rows[w] != lite.Figures.Rows[w]) {
      std::fprintf(stderr, "%s: rows differ (ours %lld, sqlite %lld)\n", kJoinNames[w],
                   static_cast<long long>(ours.Figures.Rows[w]), static_cast<long long>(lite.Figures.Rows[w]));
      status = 1;
    }
    std::printf("%-18s %12.3f %12.3f %8.3f %10lld\n", kJoinNames[w], sl, so, so > 0 ? sl / so : 0.0,
                static_cast<long long>(ours.Figures.Rows[w]));
  }
  std::printf("peak memory: ours %ld KB, sqlite %ld KB\n", ours.PeakKB, lite.PeakKB);
  if (RunJoinWithoutIndex(o, base) != 0) status = 1;
  return status;
}

// ---- Merge-join group ----
//
// The join rows the merge join and the indexed nested loop serve, as SQL
// text through the server statement against SQLite, every result row
// read: (3) O of MergeRows / 110 rows into M2 of MergeRows rows with an
// index on K (the outer rows look the inner one up); (4) M1 LEFT
// JOIN M2, both of MergeRows rows, a tenth of M1 without partner (past
// the hash join's size limit: the merge join); (6) the join group's J1
// LEFT JOIN J2 with the merge join allowed alone. Row counts and an
// order-free sum of the rows' values are compared.

constexpr int kMergeWorkloads = 3;
const char* const kMergeNames[kMergeWorkloads] = {"(3) indexed inner", "(4) left, large", "(6) left, merge"};
const char* const kMergeQueries[kMergeWorkloads] = {
    "SELECT O.A, M2.B FROM O, M2 WHERE O.K = M2.K",
    "SELECT M1.A, M2.B FROM M1 LEFT JOIN M2 ON M1.K = M2.K",
    "SELECT J1.A, J2.B FROM J1 LEFT JOIN J2 ON J1.K = J2.K"};

struct TMergeFigures {
  double Seconds[kMergeWorkloads] = {};
  int64_t Rows[kMergeWorkloads] = {};
  int64_t Sum[kMergeWorkloads] = {};
};

int64_t MergeSmallRows(const TOptions& o) { return std::max<int64_t>(o.MergeRows / 110, 1); }
// Table t's row i: (A, B, K). M1's K is i, M2's K is i + rows / 10 (a
// tenth of M1 finds none); O's K spreads over M2's keys.
void MergeRow(const TOptions& o, int table, int64_t i, int32_t& a, int32_t& b, int32_t& k) {
  a = static_cast<int32_t>(i);
  b = static_cast<int32_t>(i % 1000);
  if (table == 0) k = static_cast<int32_t>(i);
  else if (table == 1) k = static_cast<int32_t>(i + o.MergeRows / 10);
  else if (table == 2) k = static_cast<int32_t>((i * 97) % o.MergeRows + o.MergeRows / 10);
  else k = table == 3 ? JoinKey(o, i) : static_cast<int32_t>(i);
}
int64_t MergeTableRows(const TOptions& o, int table) {
  return table == 0 ? o.MergeRows
         : table == 1 ? o.MergeRows
         : table == 2 ? MergeSmallRows(o)
         : table == 3 ? o.JoinRows
                      : JoinSmallRows(o);
}
const char* const kMergeTables[5] = {"M1", "M2", "O", "J1", "J2"};

TMergeFigures MedianOf(const std::vector<TMergeFigures>& runs) {
  TMergeFigures median = runs.front();
  for (int w = 0; w < kMergeWorkloads; ++w) {
    std::vector<double> seconds;
    for (const TMergeFigures& f : runs) seconds.push_back(f.Seconds[w]);
    median.Seconds[w] = zkBenchMedian(seconds);
  }
  return median;
}

TMergeFigures RunMergeOurs(const TOptions& o, const std::string& folder) {
  std::vector<TMergeFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    const std::string runFolder = folder + "/run" + std::to_string(run);
    std::filesystem::create_directories(runFolder);
    TTextOurs ours(o, runFolder);
    for (int table = 0; table < 5; ++table) {
      ours.Direct(std::string("CREATE TABLE ") + kMergeTables[table] + " (A INTEGER, B INTEGER, K INTEGER)");
      auto insert = ours.Prepared(std::string("INSERT INTO ") + kMergeTables[table] + " VALUES (?, ?, ?)");
      TzkSqlParamList params(3);
      ours.Begin();
      for (int64_t i = 0; i < MergeTableRows(o, table); ++i) {
        int32_t a = 0, b = 0, k = 0;
        MergeRow(o, table, i, a, b, k);
        SetIntParam(params[0], a);
        SetIntParam(params[1], b);
        SetIntParam(params[2], k);
        ours.Run(*insert, params);
      }
      ours.Commit();
    }
    ours.Direct("CREATE INDEX M2K ON M2 (K)");
    TMergeFigures f;
    for (int w = 0; w < kMergeWorkloads; ++w) {
      // (6): the merge join alone, past its size refusals.
      const uint32_t previous =
          zkSqlSetJoinStrategyMaskForTesting(w == 2 || (w == 1 && o.MergeAlone != 0)
                                                 ? (zkSqlJoinMergeAllowed | zkSqlOptimizerAllowed)
                                                 : zkSqlJoinStrategyMask());
      auto statement = ours.Prepared(kMergeQueries[w]);
      TzkSqlParamList none(0);
      const auto start = TClock::now();
      f.Rows[w] = ours.Run(*statement, none);
      f.Seconds[w] = zkBenchSeconds(start);
      zkSqlSetJoinStrategyMaskForTesting(previous);
    }
    runs.push_back(f);
  }
  return MedianOf(runs);
}

TMergeFigures RunMergeSqlite(const TOptions& o, const std::string& folder) {
  std::vector<TMergeFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/merge" + std::to_string(run) + ".db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec(db, "PRAGMA page_size=4096");
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
    Exec(db, "PRAGMA journal_mode=DELETE");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
    for (int table = 0; table < 5; ++table) {
      Exec(db, (std::string("CREATE TABLE ") + kMergeTables[table] + " (A INTEGER, B INTEGER, K INTEGER)").c_str());
      sqlite3_stmt* insert =
          Prepare(db, (std::string("INSERT INTO ") + kMergeTables[table] + " VALUES (?, ?, ?)").c_str());
      Exec(db, "BEGIN");
      for (int64_t i = 0; i < MergeTableRows(o, table); ++i) {
        int32_t a = 0, b = 0, k = 0;
        MergeRow(o, table, i, a, b, k);
        sqlite3_bind_int(insert, 1, a);
        sqlite3_bind_int(insert, 2, b);
        sqlite3_bind_int(insert, 3, k);
        if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail(std::string("insert: ") + sqlite3_errmsg(db));
        sqlite3_reset(insert);
      }
      Exec(db, "COMMIT");
      sqlite3_finalize(insert);
    }
    Exec(db, "CREATE INDEX M2K ON M2 (K)");
    TMergeFigures f;
    for (int w = 0; w < kMergeWorkloads; ++w) {
      sqlite3_stmt* statement = Prepare(db, kMergeQueries[w]);
      const auto start = TClock::now();
      int64_t n = 0;
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        static_cast<void>(sqlite3_column_int(statement, 0));
        static_cast<void>(sqlite3_column_int(statement, 1));
        ++n;
      }
      if (rc != SQLITE_DONE) zkBenchFail(std::string("step: ") + sqlite3_errmsg(db));
      f.Seconds[w] = zkBenchSeconds(start);
      f.Rows[w] = n;
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    runs.push_back(f);
  }
  return MedianOf(runs);
}

int RunMergeGroup(const TOptions& o, const std::string& base) {
  std::filesystem::create_directories(base + "/merge-ours");
  std::filesystem::create_directories(base + "/merge-sqlite");
  const auto ours = InChild([&] { return RunMergeOurs(o, base + "/merge-ours"); });
  const auto lite = InChild([&] { return RunMergeSqlite(o, base + "/merge-sqlite"); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("a merge-join child failed");
  int status = 0;
  std::printf("merge joins as SQL text: %lld rows per large table, median of %d\n",
              static_cast<long long>(o.MergeRows), o.Runs);
  std::printf("%-18s %12s %12s %8s %10s\n", "workload", "sqlite s", "ours s", "ratio", "rows");
  for (int w = 0; w < kMergeWorkloads; ++w) {
    const double so = ours.Figures.Seconds[w], sl = lite.Figures.Seconds[w];
    if (ours.Figures.Rows[w] != lite.Figures.Rows[w]) {
      std::fprintf(stderr, "%s: rows differ (ours %lld, sqlite %lld)\n", kMergeNames[w],
                   static_cast<long long>(ours.Figures.Rows[w]), static_cast<long long>(lite.Figures.Rows[w]));
      status = 1;
    }
    std::printf("%-18s %12.3f %12.3f %8.3f %10lld\n", kMergeNames[w], sl, so, so > 0 ? sl / so : 0.0,
                static_cast<long long>(ours.Figures.Rows[w]));
  }
  std::printf("peak memory: ours %ld KB, sqlite %ld KB\n", ours.PeakKB, lite.PeakKB);
  return status;
}

// ---- Plan group ----
//
// Access paths and sub-queries as SQL text through the server statement
// against SQLite's prepare/step, every result row read, microseconds per
// statement (median of the runs). Tables: P1 (A unique index, B index,
// C text, G) of --plan-rows rows; P2 (A, B) of a tenth of them, its A
// spread over P1's keys; P3 (A index, B) of a tenth, its A over P1's B
// range; U1, U2, U3 the same rows as P1, P2, P3 (a tenth of each) without
// indexes; sixty tables T1..T60 of 10 rows (A<i> primary key, B<i>, X<i>);
// SQ (K unique index, V) of 1000 rows and SR (K unique index, W) of 100
// rows. Workloads: (6) the two-table join over P1's index, comma form and
// JOIN ... ON; ORDER BY A with TOP 10 served by P1's index; the
// three-table chain over indexes; the same chain without indexes (our
// automatic join indexes, SQLite's own); the 60-table chain with one
// constant restriction, prepared (each a new statement) and run apart;
// --plan-statements executions each of an uncorrelated IN, a correlated
// EXISTS and a scalar sub-query with parameters, and of the ORDER BY A TOP
// 10 statement after its first execution. Row counts are compared.

constexpr int kPlanWorkloads = 11;
const char* const kPlanNames[kPlanWorkloads] = {"(6) join, comma",   "(6) join, JOIN ON",  "order by a top 10",
                                                "3-table chain, ix", "3-table, no index",  "60 tables prepare",
                                                "60 tables run",     "IN (SELECT) x n",    "EXISTS corr. x n",
                                                "scalar sub x n",    "top 10 again x n"};
// Ours; SQLite's differ in TOP (LIMIT) only.
const char* const kPlanOurs[kPlanWorkloads] = {
    "SELECT P2.B, P1.C FROM P2, P1 WHERE P1.A = P2.A",
    "SELECT P2.B, P1.C FROM P2 JOIN P1 ON P1.A = P2.A",
    "SELECT TOP 10 A, B, C FROM P1 ORDER BY A",
    "SELECT P2.B, P1.C, P3.B FROM P2, P1, P3 WHERE P1.A = P2.A AND P3.A = P1.B",
    "SELECT U2.B, U1.C, U3.B FROM U2, U1, U3 WHERE U1.A = U2.A AND U3.A = U1.B",
    nullptr,
    nullptr,
    "SELECT K FROM SQ WHERE K = ? AND V IN (SELECT W FROM SR)",
    "SELECT K FROM SQ WHERE K = ? AND EXISTS (SELECT W FROM SR WHERE SR.K = SQ.V)",
    "SELECT K, (SELECT W FROM SR WHERE SR.K = ?) FROM SQ WHERE K = ?",
    "SELECT TOP 10 A, B, C FROM P1 ORDER BY A"};
const char* const kPlanSqlite[kPlanWorkloads] = {
    "SELECT P2.B, P1.C FROM P2, P1 WHERE P1.A = P2.A",
    "SELECT P2.B, P1.C FROM P2 JOIN P1 ON P1.A = P2.A",
    "SELECT A, B, C FROM P1 ORDER BY A LIMIT 10",
    "SELECT P2.B, P1.C, P3.B FROM P2, P1, P3 WHERE P1.A = P2.A AND P3.A = P1.B",
    "SELECT U2.B, U1.C, U3.B FROM U2, U1, U3 WHERE U1.A = U2.A AND U3.A = U1.B",
    nullptr,
    nullptr,
    "SELECT K FROM SQ WHERE K = ?1 AND V IN (SELECT W FROM SR)",
    "SELECT K FROM SQ WHERE K = ?1 AND EXISTS (SELECT W FROM SR WHERE SR.K = SQ.V)",
    "SELECT K, (SELECT W FROM SR WHERE SR.K = ?2) FROM SQ WHERE K = ?1",
    "SELECT A, B, C FROM P1 ORDER BY A LIMIT 10"};
constexpr int kPlanChain = 60;
constexpr int kPlanFirstSubquery = 7;
// The last row: "order by a top 10" executed --plan-statements times after
// its first execution (row 2 times the first alone, which makes the
// prepared statement's result table; later executions keep it).
constexpr int kPlanTopAgain = 10;
// The rows executed --plan-statements times, and those with parameters.
bool PlanRepeats(int w) { return w >= kPlanFirstSubquery; }
bool PlanHasParams(int w) { return w >= kPlanFirstSubquery && w < kPlanTopAgain; }

// Whether workload w runs: "--group subquery" keeps the sub-query rows.
bool PlanRuns(const TOptions& o, int w) {
  // The chain's rows 5 and 6 run together.
  if (o.PlanOnly >= 0 && w != o.PlanOnly && !((w == 5 || w == 6) && (o.PlanOnly == 5 || o.PlanOnly == 6)))
    return false;
  return o.Group != "subquery" || (w >= kPlanFirstSubquery && w < kPlanTopAgain);
}

struct TPlanFigures {
  double Micros[kPlanWorkloads] = {};
  int64_t Rows[kPlanWorkloads] = {};
};

TPlanFigures MedianOf(const std::vector<TPlanFigures>& runs) {
  TPlanFigures median = runs.front();
  for (int w = 0; w < kPlanWorkloads; ++w) {
    std::vector<double> micros;
    for (const TPlanFigures& f : runs) micros.push_back(f.Micros[w]);
    median.Micros[w] = zkBenchMedian(micros);
  }
  return median;
}

// The statements of the tables, the same text for both engines; each row
// of a table as its values.
struct TPlanTable {
  std::string Create;
  std::vector<std::string> Indexes;
  std::string Insert;
  std::vector<std::vector<std::string>> Rows;  // text values ('...' quoted)
  std::vector<std::vector<int32_t>> Ints;      // or integers
};

std::vector<TPlanTable> PlanTables(const TOptions& o) {
  std::vector<TPlanTable> tables;
  std::mt19937_64 random(62);
  const int64_t n = o.PlanRows, small = std::max<int64_t>(n / 10, 1);
  const auto add = [&](const std::string& name, const std::string& columns, std::vector<std::string> indexes,
                       int width, int64_t rows, auto row) {
    TPlanTable t;
    t.Create = "CREATE TABLE " + name + " (" + columns + ")";
    t.Indexes = std::move(indexes);
    t.Insert = "INSERT INTO " + name + " VALUES (?" + std::string(width > 1 ? "" : "");
    for (int i = 1; i < width; ++i) t.Insert += ", ?";
    t.Insert += ")";
    for (int64_t i = 0; i < rows; ++i) t.Ints.push_back(row(i));
    tables.push_back(std::move(t));
  };
  // P1/U1: A = 1..n shuffled, B = A * 7 mod n (a permutation for n not a
  // multiple of 7), G; C the words of B (added as text separately).
  std::vector<int32_t> keys(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = static_cast<int32_t>(i + 1);
  std::shuffle(keys.begin(), keys.end(), random);
  for (const char* name : {"P1", "U1"}) {
    const bool indexed = name[0] == 'P';
    const int64_t rows = indexed ? n : small;
    add(name, "A INTEGER, B INTEGER, C VARCHAR(100), G INTEGER",
        indexed ? std::vector<std::string>{"CREATE UNIQUE INDEX P1A ON P1 (A)", "CREATE INDEX P1B ON P1 (B)"}
                : std::vector<std::string>{},
        4, rows, [&](int64_t i) {
          const int32_t a = indexed ? keys[static_cast<size_t>(i)] : static_cast<int32_t>(i + 1);
          return std::vector<int32_t>{a, static_cast<int32_t>((int64_t{a} * 7) % rows + 1), 0,
                                      static_cast<int32_t>(a % 1000)};
        });
  }
  for (const char* name : {"P2", "U2"}) {
    const bool indexed = name[0] == 'P';
    const int64_t range = indexed ? n : small;
    add(name, "A INTEGER, B INTEGER", {}, 2, std::max<int64_t>(range / 10, 1), [&](int64_t i) {
      return std::vector<int32_t>{static_cast<int32_t>((i * 7919) % range + 1), static_cast<int32_t>(i)};
    });
  }
  for (const char* name : {"P3", "U3"}) {
    const bool indexed = name[0] == 'P';
    const int64_t range = indexed ? n : small;
    add(name, "A INTEGER, B INTEGER", indexed ? std::vector<std::string>{"CREATE INDEX P3A ON P3 (A)"} : std::vector<std::string>{},
        2, std::max<int64_t>(range / 10, 1), [&](int64_t i) {
          return std::vector<int32_t>{static_cast<int32_t>((i * 13) % range + 1), static_cast<int32_t>(i)};
        });
  }
  for (int t = 1; t <= kPlanChain; ++t) {
    const std::string s = std::to_string(t);
    add("T" + s, "A" + s + " INTEGER PRIMARY KEY, B" + s + " INTEGER, X" + s + " VARCHAR(40)", {}, 3, 10,
        [&](int64_t i) {
          const auto r = static_cast<int32_t>(i + 1);
          return std::vector<int32_t>{r, (r * 7 + t) % 10 + 1, 0};
        });
  }
  add("SQ", "K INTEGER, V INTEGER", {"CREATE UNIQUE INDEX SQK ON SQ (K)"}, 2, 1000,
      [](int64_t i) { return std::vector<int32_t>{static_cast<int32_t>(i + 1), static_cast<int32_t>(i % 150 + 1)}; });
  add("SR", "K INTEGER, W INTEGER", {"CREATE UNIQUE INDEX SRK ON SR (K)"}, 2, 100,
      [](int64_t i) { return std::vector<int32_t>{static_cast<int32_t>(i + 1), static_cast<int32_t>(i * 3 + 1)}; });
  return tables;
}

// The text column of a table with three or four columns: the words of B.
bool PlanTextColumn(const TPlanTable& t, size_t column) {
  return t.Ints.front().size() >= 3 && column == 2;
}

std::string PlanChainQuery() {
  std::string columns, from, where = " WHERE A1 = 3";
  for (int i = 1; i <= kPlanChain; ++i) {
    const std::string n = std::to_string(i);
    columns += (i > 1 ? ", X" : "X") + n;
    from += (i > 1 ? ", T" : "T") + n;
    if (i > 1) where += " AND B" + std::to_string(i - 1) + " = A" + n;
  }
  return "SELECT " + columns + " FROM " + from + where;
}

// The parameters of the sub-query workloads' i-th execution.
std::pair<int32_t, int32_t> PlanParams(int64_t i) {
  return {static_cast<int32_t>(i * 37 % 1000 + 1), static_cast<int32_t>(i % 120 + 1)};
}

// The timed executions of plan workload w, their rows summed (the last
// execution's for the chain). Apart so that a profile can collect in it
// alone (callgrind --collect-atstart=no --toggle-collect='*PlanExecutions*').
[[gnu::noinline]] int64_t PlanExecutionsOurs(TTextOurs& ours, TzkAbstractStatement& statement, int w,
                                             int64_t count) {
  TzkSqlParamList params(w == 9 ? 2 : (PlanHasParams(w) ? 1 : 0));
  int64_t rows = 0;
  for (int64_t i = 0; i < count; ++i) {
    const auto p = PlanParams(i);
    if (w == 9) {
      SetIntParam(params[0], p.second);
      SetIntParam(params[1], p.first);
    } else if (PlanHasParams(w)) {
      SetIntParam(params[0], p.first);
    }
    const int64_t n = ours.Run(statement, params);
    rows = w == 6 ? n : rows + n;
  }
  return rows;
}

TPlanFigures RunPlanOurs(const TOptions& o, const std::string& folder) {
  const std::vector<TPlanTable> tables = PlanTables(o);
  std::vector<TPlanFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    const std::string runFolder = folder + "/run" + std::to_string(run);
    std::filesystem::create_directories(runFolder);
    TTextOurs ours(o, runFolder);
    for (const TPlanTable& t : tables) {
      ours.Direct(t.Create);
      auto insert = ours.Prepared(t.Insert);
      TzkSqlParamList params(t.Ints.front().size());
      ours.Begin();
      for (const std::vector<int32_t>& row : t.Ints) {
        for (size_t c = 0; c < row.size(); ++c) {
          if (PlanTextColumn(t, c))
            SetTextParam(params[c], NumberWords(row[1]));
          else
            SetIntParam(params[c], row[c]);
        }
        ours.Run(*insert, params);
      }
      ours.Commit();
      for (const std::string& index : t.Indexes) ours.Direct(index);
    }
    TPlanFigures f;
    for (int w = 0; w < kPlanWorkloads; ++w) {
      if (!PlanRuns(o, w)) continue;
      if (w == 5 || w == 6) {
        const std::string text = PlanChainQuery();
        const auto start = TClock::now();
        for (int64_t i = 0; i < o.PlanStatements; ++i) static_cast<void>(ours.Prepared(text));
        f.Micros[5] = zkBenchSeconds(start) * 1e6 / static_cast<double>(o.PlanStatements);
        auto statement = ours.Prepared(text);
        const auto run6 = TClock::now();
        f.Rows[6] = PlanExecutionsOurs(ours, *statement, 6, o.PlanStatements);
        f.Micros[6] = zkBenchSeconds(run6) * 1e6 / static_cast<double>(o.PlanStatements);
        f.Rows[5] = f.Rows[6];
        w = 6;
        continue;
      }
      auto statement = ours.Prepared(kPlanOurs[w]);
      const int64_t count = PlanRepeats(w) ? o.PlanStatements : 1;
      if (w == kPlanTopAgain) {
        TzkSqlParamList none;
        static_cast<void>(ours.Run(*statement, none));
      }
      const auto start = TClock::now();
      f.Rows[w] = PlanExecutionsOurs(ours, *statement, w, count);
      f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(count);
    }
    runs.push_back(f);
  }
  return MedianOf(runs);
}

TPlanFigures RunPlanSqlite(const TOptions& o, const std::string& folder) {
  const std::vector<TPlanTable> tables = PlanTables(o);
  std::vector<TPlanFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/plan" + std::to_string(run) + ".db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec(db, "PRAGMA page_size=4096");
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
    Exec(db, "PRAGMA journal_mode=DELETE");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
    for (const TPlanTable& t : tables) {
      Exec(db, t.Create.c_str());
      sqlite3_stmt* insert = Prepare(db, t.Insert.c_str());
      Exec(db, "BEGIN");
      for (const std::vector<int32_t>& row : t.Ints) {
        for (size_t c = 0; c < row.size(); ++c) {
          if (PlanTextColumn(t, c)) {
            const std::string words = NumberWords(row[1]);
            sqlite3_bind_text(insert, static_cast<int>(c + 1), words.c_str(), -1, SQLITE_TRANSIENT);
          } else {
            sqlite3_bind_int(insert, static_cast<int>(c + 1), row[c]);
          }
        }
        if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail(std::string("insert: ") + sqlite3_errmsg(db));
        sqlite3_reset(insert);
      }
      Exec(db, "COMMIT");
      sqlite3_finalize(insert);
      for (const std::string& index : t.Indexes) Exec(db, index.c_str());
    }
    Exec(db, "ANALYZE");
    const auto stepAll = [&](sqlite3_stmt* s) {
      int64_t n = 0;
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) static_cast<void>(sqlite3_column_text(s, c));
        ++n;
      }
      if (rc != SQLITE_DONE) zkBenchFail(std::string("step: ") + sqlite3_errmsg(db));
      sqlite3_reset(s);
      return n;
    };
    TPlanFigures f;
    for (int w = 0; w < kPlanWorkloads; ++w) {
      if (!PlanRuns(o, w)) continue;
      if (w == 5 || w == 6) {
        const std::string text = PlanChainQuery();
        const auto start = TClock::now();
        for (int64_t i = 0; i < o.PlanStatements; ++i) sqlite3_finalize(Prepare(db, text.c_str()));
        f.Micros[5] = zkBenchSeconds(start) * 1e6 / static_cast<double>(o.PlanStatements);
        sqlite3_stmt* statement = Prepare(db, text.c_str());
        const auto run6 = TClock::now();
        for (int64_t i = 0; i < o.PlanStatements; ++i) f.Rows[6] = stepAll(statement);
        f.Micros[6] = zkBenchSeconds(run6) * 1e6 / static_cast<double>(o.PlanStatements);
        sqlite3_finalize(statement);
        f.Rows[5] = f.Rows[6];
        w = 6;
        continue;
      }
      sqlite3_stmt* statement = Prepare(db, kPlanSqlite[w]);
      const int64_t count = PlanRepeats(w) ? o.PlanStatements : 1;
      if (w == kPlanTopAgain) static_cast<void>(stepAll(statement));
      const auto start = TClock::now();
      for (int64_t i = 0; i < count; ++i) {
        const auto p = PlanParams(i);
        if (PlanHasParams(w)) sqlite3_bind_int(statement, 1, p.first);
        if (w == 9) sqlite3_bind_int(statement, 2, p.second);
        f.Rows[w] += stepAll(statement);
      }
      f.Micros[w] = zkBenchSeconds(start) * 1e6 / static_cast<double>(count);
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    runs.push_back(f);
  }
  return MedianOf(runs);
}

int RunPlanGroup(const TOptions& o, const std::string& base) {
  std::filesystem::create_directories(base + "/plan-ours");
  std::filesystem::create_directories(base + "/plan-sqlite");
  const auto ours = InChild([&] { return RunPlanOurs(o, base + "/plan-ours"); });
  const auto lite = InChild([&] { return RunPlanSqlite(o, base + "/plan-sqlite"); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("a plan child failed");
  int status = 0;
  std::printf("access paths and sub-queries as SQL text: %lld rows in P1, %lld executions of the repeated rows, "
              "median of %d\n",
              static_cast<long long>(o.PlanRows), static_cast<long long>(o.PlanStatements), o.Runs);
  std::printf("%-20s %12s %12s %8s %10s\n", "workload", "sqlite us", "ours us", "ratio", "rows");
  for (int w = 0; w < kPlanWorkloads; ++w) {
    if (!PlanRuns(o, w)) continue;
    const double so = ours.Figures.Micros[w], sl = lite.Figures.Micros[w];
    if (ours.Figures.Rows[w] != lite.Figures.Rows[w]) {
      std::fprintf(stderr, "%s: rows differ (ours %lld, sqlite %lld)\n", kPlanNames[w],
                   static_cast<long long>(ours.Figures.Rows[w]), static_cast<long long>(lite.Figures.Rows[w]));
      status = 1;
    }
    std::printf("%-20s %12.1f %12.1f %8.3f %10lld\n", kPlanNames[w], sl, so, so > 0 ? sl / so : 0.0,
                static_cast<long long>(ours.Figures.Rows[w]));
  }
  return status;
}

// ---- The join group's (7): the plan group's (6) without P1's index ----
//
// P1 and P2 of the plan group, P1 without its unique index on A (its
// index on B stays), both engines' statistics gathered as in the plan
// group; "SELECT P2.B, P1.C FROM P2, P1 WHERE P1.A = P2.A" through the
// server statement against SQLite's prepare/step (which builds its own
// automatic index), every row read, seconds. Rows are compared.

struct TJoinNoIndexFigures {
  double Seconds = 0;
  int64_t Rows = 0;
};
constexpr const char* kJoinNoIndexQuery = "SELECT P2.B, P1.C FROM P2, P1 WHERE P1.A = P2.A";

// P1 and P2 as the plan group makes them, P1's index on A left out.
std::vector<TPlanTable> JoinNoIndexTables(const TOptions& o) {
  std::vector<TPlanTable> all = PlanTables(o), tables;
  for (TPlanTable& t : all) {
    if (t.Create.rfind("CREATE TABLE P1 ", 0) == 0) {
      std::erase_if(t.Indexes, [](const std::string& index) { return index.find(" P1A ") != std::string::npos; });
      tables.push_back(std::move(t));
    } else if (t.Create.rfind("CREATE TABLE P2 ", 0) == 0) {
      tables.push_back(std::move(t));
    }
  }
  if (tables.size() != 2) zkBenchFail("the plan group's P1 and P2 are missing");
  return tables;
}

TJoinNoIndexFigures RunJoinNoIndexOurs(const TOptions& o, const std::string& folder) {
  const std::vector<TPlanTable> tables = JoinNoIndexTables(o);
  std::vector<double> seconds;
  TJoinNoIndexFigures f;
  for (int run = 0; run < o.Runs; ++run) {
    const std::string runFolder = folder + "/run" + std::to_string(run);
    std::filesystem::create_directories(runFolder);
    TTextOurs ours(o, runFolder);
    for (const TPlanTable& t : tables) {
      ours.Direct(t.Create);
      auto insert = ours.Prepared(t.Insert);
      TzkSqlParamList params(t.Ints.front().size());
      ours.Begin();
      for (const std::vector<int32_t>& row : t.Ints) {
        for (size_t c = 0; c < row.size(); ++c) {
          if (PlanTextColumn(t, c))
            SetTextParam(params[c], NumberWords(row[1]));
          else
            SetIntParam(params[c], row[c]);
        }
        ours.Run(*insert, params);
      }
      ours.Commit();
      for (const std::string& index : t.Indexes) ours.Direct(index);
    }
    auto statement = ours.Prepared(kJoinNoIndexQuery);
    TzkSqlParamList none(0);
    const auto start = TClock::now();
    f.Rows = ours.Run(*statement, none);
    seconds.push_back(zkBenchSeconds(start));
  }
  f.Seconds = zkBenchMedian(seconds);
  return f;
}

TJoinNoIndexFigures RunJoinNoIndexSqlite(const TOptions& o, const std::string& folder) {
  const std::vector<TPlanTable> tables = JoinNoIndexTables(o);
  std::vector<double> seconds;
  TJoinNoIndexFigures f;
  for (int run = 0; run < o.Runs; ++run) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/noindex" + std::to_string(run) + ".db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec(db, "PRAGMA page_size=4096");
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
    Exec(db, "PRAGMA journal_mode=DELETE");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
    for (const TPlanTable& t : tables) {
      Exec(db, t.Create.c_str());
      sqlite3_stmt* insert = Prepare(db, t.Insert.c_str());
      Exec(db, "BEGIN");
      for (const std::vector<int32_t>& row : t.Ints) {
        for (size_t c = 0; c < row.size(); ++c) {
          if (PlanTextColumn(t, c)) {
            const std::string words = NumberWords(row[1]);
            sqlite3_bind_text(insert, static_cast<int>(c + 1), words.c_str(), -1, SQLITE_TRANSIENT);
          } else {
            sqlite3_bind_int(insert, static_cast<int>(c + 1), row[c]);
          }
        }
        if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail(std::string("insert: ") + sqlite3_errmsg(db));
        sqlite3_reset(insert);
      }
      Exec(db, "COMMIT");
      sqlite3_finalize(insert);
      for (const std::string& index : t.Indexes) Exec(db, index.c_str());
    }
    Exec(db, "ANALYZE");
    sqlite3_stmt* statement = Prepare(db, kJoinNoIndexQuery);
    const auto start = TClock::now();
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      static_cast<void>(sqlite3_column_int(statement, 0));
      static_cast<void>(sqlite3_column_text(statement, 1));
      ++n;
    }
    if (rc != SQLITE_DONE) zkBenchFail(std::string("step: ") + sqlite3_errmsg(db));
    seconds.push_back(zkBenchSeconds(start));
    f.Rows = n;
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  f.Seconds = zkBenchMedian(seconds);
  return f;
}

int RunJoinWithoutIndex(const TOptions& o, const std::string& base) {
  std::filesystem::create_directories(base + "/noindex-ours");
  std::filesystem::create_directories(base + "/noindex-sqlite");
  const auto ours = InChild([&] { return RunJoinNoIndexOurs(o, base + "/noindex-ours"); });
  const auto lite = InChild([&] { return RunJoinNoIndexSqlite(o, base + "/noindex-sqlite"); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("a join child (7) failed");
  int status = 0;
  if (ours.Figures.Rows != lite.Figures.Rows) {
    std::fprintf(stderr, "(7): rows differ (ours %lld, sqlite %lld)\n", static_cast<long long>(ours.Figures.Rows),
                 static_cast<long long>(lite.Figures.Rows));
    status = 1;
  }
  const double so = ours.Figures.Seconds, sl = lite.Figures.Seconds;
  std::printf("%-18s %12.3f %12.3f %8.3f %10lld   (P2 x P1 of %lld rows, P1's index on A dropped)\n",
              "(7) ws6, no index", sl, so, so > 0 ? sl / so : 0.0, static_cast<long long>(ours.Figures.Rows),
              static_cast<long long>(o.PlanRows));
  std::printf("peak memory (7): ours %ld KB, sqlite %ld KB\n", ours.PeakKB, lite.PeakKB);
  return status;
}

// ---- Speed group ----
//
// A classic SQL speed test through SQL text on both engines, every
// statement prepared once and run with parameters (ours: SetParams + Exec
// on the server statement; SQLite: bind/step/reset), in a fresh database
// per run: t1 (a, b, c) filled by --speed-rows one-row INSERTs, t2 the same
// size with a primary key on a (seeded untimed), t3 for the durable
// INSERTs. Workloads that run many statements run them in one explicit
// transaction, except the durable INSERTs (each its own transaction).
// Every workload's answer (its result rows, or a check query over the
// table it changed) is compared: numbers summed by column (to stay
// independent of the engines' result types), texts hashed.
constexpr int kSpeed = 12;
const char* const kSpeedNames[kSpeed] = {
    "INSERT 1 txn",      "INSERT own txn",  "agg unindexed rng", "CREATE INDEX x2",  "agg indexed rng",
    "point SELECT pk",   "UPDATE idx range", "UPDATE by key",    "join GROUP ORDER", "DELETE 10% range",
    "LIKE scan",         "DROP TABLE"};
// b of t1 takes kSpeedValues values, so that ranges of b hold a known share.
constexpr int32_t kSpeedValues = 10000;

struct TSpeedFigures {
  double Micros[kSpeed] = {};  // the whole workload
  int64_t Statements[kSpeed] = {};
  long PeakKB[kSpeed] = {};  // the child's peak memory after the workload
  TSelectTally Tally[kSpeed];
};

long PeakKBSoFar() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One engine behind the speed script: prepared statements by handle.
class TSpeedEngine {
 public:
  virtual ~TSpeedEngine() = default;
  virtual int Prepare(const std::string& text) = 0;
  virtual void SetInt(int statement, int number, int32_t value) = 0;
  virtual void SetText(int statement, int number, const std::string& text) = 0;
  // Runs the statement; its rows go to `tally` (when given); the rows it
  // returned or changed.
  virtual int64_t Step(int statement, TSelectTally* tally) = 0;
  virtual void Direct(const std::string& text) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
};

class TSpeedOurs final : public TSpeedEngine {
 public:
  TSpeedOurs(const TOptions& o, const std::string& folder) : ours_(o, folder) {}
  int Prepare(const std::string& text) override {
    statements_.push_back({ours_.Prepared(text), TzkSqlParamList(static_cast<size_t>(std::count(text.begin(), text.end(), '?')))});
    return static_cast<int>(statements_.size() - 1);
  }
  void SetInt(int statement, int number, int32_t value) override {
    SetIntParam(statements_[static_cast<size_t>(statement)].Params[static_cast<size_t>(number)], value);
  }
  void SetText(int statement, int number, const std::string& text) override {
    SetTextParam(statements_[static_cast<size_t>(statement)].Params[static_cast<size_t>(number)], text);
  }
  int64_t Step(int statement, TSelectTally* tally) override {
    TSpeedStatement& s = statements_[static_cast<size_t>(statement)];
    if (!s.Params.empty()) TTextOurs::Check(s.Statement->SetParams(s.Params, nullptr), "set params");
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    reply_.SetPosition(0);
    reply_.SetSize(0);
    TTextOurs::Check(s.Statement->Exec(cursor, 0, &reply_), "exec");
    if (!cursor) {
      int32_t affected = 0;
      if (reply_.Size() >= reply_.Position() + 4) reply_.ReadBuffer(&affected, 4);
      return affected;
    }
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    if (record_.size() < static_cast<size_t>(fields.GetRecordLength()))
      record_.resize(static_cast<size_t>(fields.GetRecordLength()));
    int64_t rows = 0;
    TzkVariant value;
    while (cursor->Next(false, record_.data()) == 0) {
      ++rows;
      if (!tally) continue;
      ++tally->Rows;
      int32_t column = 0;
      for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
        const TzkFieldDescriptor* field = fields.GetField(i);
        if (field->GetHidden()) continue;
        fields.ReadFieldAsVariant(record_.data(), i, value);
        if (value.IsNull()) {
          tally->Sum += ValueHash(column, 0xFFFFFFFFULL);
        } else if (IsStringType(field->GetFieldType())) {
          const std::string text = value.AsAnsiString();
          tally->Sum += TextHash(column, text.data(), text.size());
        } else {
          tally->Reals += static_cast<double>(column + 1) * value.AsDouble();
        }
        ++column;
      }
    }
    return rows;
  }
  void Direct(const std::string& text) override { ours_.Direct(text); }
  void Begin() override { ours_.Begin(); }
  void Commit() override { ours_.Commit(); }

 private:
  struct TSpeedStatement {
    TzkServerObjectPtr<TzkAbstractStatement> Statement;
    TzkSqlParamList Params;
  };
  TTextOurs ours_;
  std::vector<TSpeedStatement> statements_;
  TzkMemoryStream reply_;
  std::vector<uint8_t> record_;
};

class TSpeedSqlite final : public TSpeedEngine {
 public:
  TSpeedSqlite(const TOptions& o, const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec(db_, "PRAGMA page_size=4096");
    Exec(db_, ("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024)).c_str());
    Exec(db_, "PRAGMA journal_mode=DELETE");
    Exec(db_, "PRAGMA synchronous=FULL");
    Exec(db_, "PRAGMA locking_mode=EXCLUSIVE");
  }
  ~TSpeedSqlite() override {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  int Prepare(const std::string& text) override {
    statements_.push_back(::Prepare(db_, text.c_str()));
    return static_cast<int>(statements_.size() - 1);
  }
  void SetInt(int statement, int number, int32_t value) override {
    sqlite3_bind_int(statements_[static_cast<size_t>(statement)], number + 1, value);
  }
  void SetText(int statement, int number, const std::string& text) override {
    sqlite3_bind_text(statements_[static_cast<size_t>(statement)], number + 1, text.data(),
                      static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int64_t Step(int statement, TSelectTally* tally) override {
    sqlite3_stmt* s = statements_[static_cast<size_t>(statement)];
    int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      if (!tally) continue;
      ++tally->Rows;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const int type = sqlite3_column_type(s, c);
        if (type == SQLITE_NULL) {
          tally->Sum += ValueHash(c, 0xFFFFFFFFULL);
        } else if (type == SQLITE_TEXT) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          tally->Sum += TextHash(c, text, static_cast<size_t>(sqlite3_column_bytes(s, c)));
        } else {
          tally->Reals += static_cast<double>(c + 1) * sqlite3_column_double(s, c);
        }
      }
    }
    if (rc != SQLITE_DONE) zkBenchFail(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    sqlite3_reset(s);
    return sqlite3_column_count(s) > 0 ? rows : sqlite3_changes(db_);
  }
  void Direct(const std::string& text) override { Exec(db_, text.c_str()); }
  void Begin() override { Exec(db_, "BEGIN"); }
  void Commit() override { Exec(db_, "COMMIT"); }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// The rows of t1 and t2: a a permutation of 1..rows, b one of
// kSpeedValues values, c the words of b.
struct TSpeedRow {
  int32_t a, b;
  std::string c;
};
std::vector<TSpeedRow> SpeedRows(int64_t rows, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<int32_t> keys(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) keys[static_cast<size_t>(i)] = static_cast<int32_t>(i + 1);
  std::shuffle(keys.begin(), keys.end(), random);
  std::vector<TSpeedRow> out;
  out.reserve(keys.size());
  for (int32_t a : keys) {
    const auto b = static_cast<int32_t>(random() % kSpeedValues);
    out.push_back({a, b, NumberWords(b)});
  }
  return out;
}

// The speed script's one-row INSERTs into t1 (inside the workload's
// transaction). Apart so that a profile can collect in them alone
// (callgrind --toggle-collect='*SpeedRowInserts*').
[[gnu::noinline]] void SpeedRowInserts(TSpeedEngine& e, int statement, const std::vector<TSpeedRow>& rows) {
  for (const TSpeedRow& row : rows) {
    e.SetInt(statement, 0, row.a);
    e.SetInt(statement, 1, row.b);
    e.SetText(statement, 2, row.c);
    e.Step(statement, nullptr);
  }
}

// The speed script's durable one-row INSERTs into t3, each in its own
// transaction (on /dev/shm a sync costs nothing, so a one-statement
// transaction's begin and commit decide them). Apart so that a profile can
// collect in them alone (callgrind --toggle-collect='*SpeedOwnTxnInserts*').
[[gnu::noinline]] void SpeedOwnTxnInserts(TSpeedEngine& e, int statement, const std::vector<TSpeedRow>& rows,
                                          int64_t statements) {
  for (int64_t i = 0; i < statements; ++i) {
    const TSpeedRow& row = rows[static_cast<size_t>(i % static_cast<int64_t>(rows.size()))];
    e.SetInt(statement, 0, row.a);
    e.SetInt(statement, 1, row.b);
    e.SetText(statement, 2, row.c);
    e.Step(statement, nullptr);
  }
}

// The timed UPDATEs by key of the speed script. Apart so that a profile can
// collect in them alone (callgrind --toggle-collect='*SpeedKeyedUpdates*').
[[gnu::noinline]] void SpeedKeyedUpdates(TSpeedEngine& e, int statement, int64_t keyed, int64_t n,
                                         std::mt19937_64& random) {
  for (int64_t i = 0; i < keyed; ++i)
    e.SetInt(statement, 0, static_cast<int32_t>(1 + random() % static_cast<uint64_t>(n))), e.Step(statement, nullptr);
}

// The speed group's point SELECTs by key (inside the workload's
// transaction). Apart so that a profile can collect in them alone
// (callgrind --collect-atstart=no --toggle-collect='*SpeedPointSelects*').
[[gnu::noinline]] void SpeedPointSelects(TSpeedEngine& e, int point, int64_t points, int64_t n,
                                         std::mt19937_64& random, TSelectTally& tally) {
  for (int64_t i = 0; i < points; ++i)
    e.SetInt(point, 0, static_cast<int32_t>(1 + random() % static_cast<uint64_t>(n))), e.Step(point, &tally);
}

// The speed group's aggregates over an indexed range of b (inside the
// workload's transaction). Apart so that a profile can collect in them alone
// (callgrind --collect-atstart=no --toggle-collect='*SpeedIndexedAggregates*').
[[gnu::noinline]] void SpeedIndexedAggregates(TSpeedEngine& e, int aggregate, int64_t statements, int32_t width,
                                              std::mt19937_64& random, TSelectTally& tally) {
  for (int64_t i = 0; i < statements; ++i) {
    const auto low = static_cast<int32_t>(random() % kSpeedValues);
    e.SetInt(aggregate, 0, low), e.SetInt(aggregate, 1, low + width), e.Step(aggregate, &tally);
  }
}

// The speed group's UPDATEs over a range of a (inside the workload's
// transaction), its DELETE of a tenth of t1 by a range of a, and its LIKE
// scans (inside their transaction). Apart so that a profile can collect in
// each alone (callgrind --collect-atstart=no --toggle-collect='*SpeedRangeUpdates*',
// '*SpeedRangeDeletes*', '*SpeedLikeScans*').
[[gnu::noinline]] void SpeedRangeUpdates(TSpeedEngine& e, int statement, int64_t statements, int64_t n,
                                         std::mt19937_64& random) {
  for (int64_t i = 0; i < statements; ++i) {
    const auto low = static_cast<int32_t>(1 + random() % static_cast<uint64_t>(n));
    e.SetInt(statement, 0, low), e.SetInt(statement, 1, low + 50), e.Step(statement, nullptr);
  }
}

[[gnu::noinline]] void SpeedRangeDeletes(TSpeedEngine& e, int statement, int64_t n) {
  e.SetInt(statement, 0, static_cast<int32_t>(n / 3));
  e.SetInt(statement, 1, static_cast<int32_t>(n / 3 + n / 10));
  e.Step(statement, nullptr);
}

[[gnu::noinline]] void SpeedLikeScans(TSpeedEngine& e, int statement, const char* const* words, size_t count,
                                      TSelectTally& tally) {
  for (size_t i = 0; i < count; ++i)
    e.SetText(statement, 0, std::string("%") + words[i] + "%"), e.Step(statement, &tally);
}

// The speed script on one engine, one run.
TSpeedFigures RunSpeedScript(const TOptions& o, TSpeedEngine& e) {
  const int64_t n = o.SpeedRows;
  const std::vector<TSpeedRow> t1 = SpeedRows(n, 81), t2 = SpeedRows(n, 82);
  // Widths of b ranges holding about 50 (indexed) and 500 (unindexed) rows.
  const auto narrow = static_cast<int32_t>(std::max<int64_t>(1, 50LL * kSpeedValues / n));
  const auto wide = static_cast<int32_t>(std::max<int64_t>(1, 500LL * kSpeedValues / n));
  e.Direct("CREATE TABLE t1 (a INTEGER, b INTEGER, c VARCHAR(100))");
  e.Direct("CREATE TABLE t2 (a INTEGER PRIMARY KEY, b INTEGER, c VARCHAR(100))");
  e.Direct("CREATE TABLE t3 (a INTEGER, b INTEGER, c VARCHAR(100))");
  const int insert1 = e.Prepare("INSERT INTO t1 VALUES (?, ?, ?)");
  const int insert2 = e.Prepare("INSERT INTO t2 VALUES (?, ?, ?)");
  const int insert3 = e.Prepare("INSERT INTO t3 VALUES (?, ?, ?)");
  const int aggregate = e.Prepare("SELECT COUNT(*), SUM(b) FROM t1 WHERE b >= ? AND b < ?");
  const int point = e.Prepare("SELECT a, b, c FROM t2 WHERE a = ?");
  const int updateRange = e.Prepare("UPDATE t1 SET b = b + 1 WHERE a >= ? AND a < ?");
  const int updateKey = e.Prepare("UPDATE t2 SET b = b + 1 WHERE a = ?");
  const int join = e.Prepare(
      "SELECT t2.b, COUNT(*), SUM(t1.b) FROM t1 JOIN t2 ON t1.a = t2.a WHERE t2.b < 100 GROUP BY t2.b ORDER BY t2.b");
  const int deleteRange = e.Prepare("DELETE FROM t1 WHERE a >= ? AND a < ?");
  const int like = e.Prepare("SELECT COUNT(*) FROM t1 WHERE c LIKE ?");
  const int check1 = e.Prepare("SELECT COUNT(*), SUM(a), SUM(b), MIN(c), MAX(c) FROM t1");
  const int check2 = e.Prepare("SELECT COUNT(*), SUM(a), SUM(b), MIN(c), MAX(c) FROM t2");
  const int check3 = e.Prepare("SELECT COUNT(*), SUM(a), SUM(b), MIN(c), MAX(c) FROM t3");
  auto setRow = [&](int statement, const TSpeedRow& row) {
    e.SetInt(statement, 0, row.a);
    e.SetInt(statement, 1, row.b);
    e.SetText(statement, 2, row.c);
  };
  e.Begin();
  for (const TSpeedRow& row : t2) setRow(insert2, row), e.Step(insert2, nullptr);
  e.Commit();
  TSpeedFigures f;
  std::mt19937_64 random(83);
  auto timed = [&](int w, int64_t statements, bool transaction, auto&& body) {
    const auto start = TClock::now();
    if (transaction) e.Begin();
    body();
    if (transaction) e.Commit();
    f.Micros[w] = zkBenchSeconds(start) * 1e6;
    f.Statements[w] = statements;
    f.PeakKB[w] = PeakKBSoFar();
  };
  timed(0, n, true, [&] { SpeedRowInserts(e, insert1, t1); });
  e.Step(check1, &f.Tally[0]);
  timed(1, o.SpeedDurable, false, [&] { SpeedOwnTxnInserts(e, insert3, t1, o.SpeedDurable); });
  e.Step(check3, &f.Tally[1]);
  constexpr int64_t kUnindexed = 20;
  timed(2, kUnindexed, true, [&] {
    for (int64_t i = 0; i < kUnindexed; ++i) {
      const auto low = static_cast<int32_t>(random() % kSpeedValues);
      e.SetInt(aggregate, 0, low), e.SetInt(aggregate, 1, low + wide), e.Step(aggregate, &f.Tally[2]);
    }
  });
  timed(3, 2, false, [&] {
    e.Direct("CREATE INDEX t1b ON t1 (b)");
    e.Direct("CREATE INDEX t1a ON t1 (a)");
  });
  e.Step(check1, &f.Tally[3]);
  constexpr int64_t kIndexed = 1000;
  timed(4, kIndexed, true, [&] { SpeedIndexedAggregates(e, aggregate, kIndexed, narrow, random, f.Tally[4]); });
  const int64_t points = std::max<int64_t>(1, n / 5);
  timed(5, points, true, [&] { SpeedPointSelects(e, point, points, n, random, f.Tally[5]); });
  constexpr int64_t kRanges = 200;
  timed(6, kRanges, true, [&] { SpeedRangeUpdates(e, updateRange, kRanges, n, random); });
  e.Step(check1, &f.Tally[6]);
  const int64_t keyed = std::max<int64_t>(1, n / 2);
  timed(7, keyed, true, [&] { SpeedKeyedUpdates(e, updateKey, keyed, n, random); });
  e.Step(check2, &f.Tally[7]);
  timed(8, 1, false, [&] { e.Step(join, &f.Tally[8]); });
  timed(9, 1, false, [&] { SpeedRangeDeletes(e, deleteRange, n); });
  e.Step(check1, &f.Tally[9]);
  static const char* const kWords[] = {"one",   "two",  "three", "four",    "five",     "six",    "seven",
                                       "eight", "nine", "ten",   "hundred", "thousand", "twenty", "ninety"};
  timed(10, std::size(kWords), true, [&] { SpeedLikeScans(e, like, kWords, std::size(kWords), f.Tally[10]); });
  timed(11, 1, false, [&] { e.Direct("DROP TABLE t1"); });
  e.Step(check2, &f.Tally[11]);
  return f;
}

TSpeedFigures MedianSpeed(const std::vector<TSpeedFigures>& runs) {
  TSpeedFigures median = runs.front();
  for (int w = 0; w < kSpeed; ++w) {
    std::vector<double> micros;
    for (const TSpeedFigures& f : runs) micros.push_back(f.Micros[w]);
    median.Micros[w] = zkBenchMedian(micros);
  }
  return median;
}

TSpeedFigures RunSpeedOurs(const TOptions& o, const std::string& folder) {
  std::vector<TSpeedFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    const std::string runFolder = folder + "/run" + std::to_string(run);
    std::filesystem::create_directories(runFolder);
    TSpeedOurs ours(o, runFolder);
    runs.push_back(RunSpeedScript(o, ours));
  }
  return MedianSpeed(runs);
}

TSpeedFigures RunSpeedSqlite(const TOptions& o, const std::string& folder) {
  std::vector<TSpeedFigures> runs;
  for (int run = 0; run < o.Runs; ++run) {
    TSpeedSqlite lite(o, folder + "/speed" + std::to_string(run) + ".db");
    runs.push_back(RunSpeedScript(o, lite));
  }
  return MedianSpeed(runs);
}

int RunSpeedGroup(const TOptions& o, const std::string& base) {
  std::filesystem::create_directories(base + "/speed-ours");
  std::filesystem::create_directories(base + "/speed-sqlite");
  const auto ours = InChild([&] { return RunSpeedOurs(o, base + "/speed-ours"); });
  const auto lite = InChild([&] { return RunSpeedSqlite(o, base + "/speed-sqlite"); });
  if (!ours.Ok || !lite.Ok) zkBenchFail("a speed child failed");
  std::printf("\nspeed: %lld rows per table, %lld durable INSERTs, median of %d (ms per workload)\n",
              static_cast<long long>(o.SpeedRows), static_cast<long long>(o.SpeedDurable), o.Runs);
  std::printf("%-18s %8s %11s %11s %8s %10s %10s\n", "workload", "stmts", "sqlite ms", "ours ms", "ratio",
              "sqlite KB", "ours KB");
  int status = 0;
  for (int w = 0; w < kSpeed; ++w) {
    const TSelectTally& a = ours.Figures.Tally[w];
    const TSelectTally& b = lite.Figures.Tally[w];
    const bool realsMatch = std::abs(a.Reals - b.Reals) <= 1e-9 * std::max(1.0, std::abs(b.Reals));
    if (a.Rows != b.Rows || a.Sum != b.Sum || !realsMatch) {
      std::fprintf(stderr, "%s: answers differ (ours %lld rows, %.17g; sqlite %lld rows, %.17g)\n", kSpeedNames[w],
                   static_cast<long long>(a.Rows), a.Reals, static_cast<long long>(b.Rows), b.Reals);
      status = 1;
    }
    const double so = ours.Figures.Micros[w] / 1000, sl = lite.Figures.Micros[w] / 1000;
    std::printf("%-18s %8lld %11.2f %11.2f %8.3f %10ld %10ld\n", kSpeedNames[w],
                static_cast<long long>(ours.Figures.Statements[w]), sl, so, so > 0 ? sl / so : 0.0,
                lite.Figures.PeakKB[w], ours.Figures.PeakKB[w]);
  }
  std::printf("peak memory: ours %ld KB, sqlite %ld KB\n", ours.PeakKB, lite.PeakKB);
  return status;
}

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--rows") o.Rows = std::atoll(value);
    else if (name == "--runs") o.Runs = std::atoi(value);
    else if (name == "--cache-mb") o.CacheMB = std::atoll(value);
    else if (name == "--folder") o.Folder = value;
    else if (name == "--dml-rows") o.DmlRows = std::atoll(value);
    else if (name == "--keyed") o.Keyed = std::atoll(value);
    else if (name == "--durable") o.Durable = std::atoll(value);
    else if (name == "--select-rows") o.SelectRows = std::atoll(value);
    else if (name == "--scan-statements") o.ScanStatements = std::atoll(value);
    else if (name == "--text-rows") o.TextRows = std::atoll(value);
    else if (name == "--text-selects") o.TextSelects = std::atoll(value);
    else if (name == "--text-logged") o.TextLogged = std::atoll(value);
    else if (name == "--group-rows") o.GroupRows = std::atoll(value);
    else if (name == "--group-statements") o.GroupStatements = std::atoll(value);
    else if (name == "--join-rows") o.JoinRows = std::atoll(value);
    else if (name == "--merge-rows") o.MergeRows = std::atoll(value);
    else if (name == "--merge-alone") o.MergeAlone = std::atoll(value);
    else if (name == "--plan-rows") o.PlanRows = std::atoll(value);
    else if (name == "--plan-statements") o.PlanStatements = std::atoll(value);
    else if (name == "--plan-only") o.PlanOnly = std::atoll(value);
    else if (name == "--speed-rows") o.SpeedRows = std::atoll(value);
    else if (name == "--speed-durable") o.SpeedDurable = std::atoll(value);
    else if (name == "--group") o.Group = value;
    else return false;
  }
  if (o.DmlRows < 0) o.DmlRows = o.Rows;
  return argc % 2 == 1 && o.Rows >= 10 && o.Runs >= 1 && o.CacheMB >= 1 && o.DmlRows >= 200 && o.Keyed >= 1 &&
         o.Durable >= 1 && o.SelectRows >= 200 && o.ScanStatements >= 1 && o.TextRows >= 10 && o.TextSelects >= 1 && o.TextLogged >= 1 &&
         o.GroupRows >= 10 && o.GroupStatements >= 1 &&
         (o.Group == "all" || o.Group == "text" || o.Group == "dml" || o.Group == "set" || o.Group == "select" ||
          o.Group == "grouping" || o.Group == "join" || o.Group == "merge" || o.Group == "plan" ||
          o.Group == "subquery" || o.Group == "speed") &&
         o.SpeedRows >= 100 && o.SpeedDurable >= 1 &&
         o.PlanRows >= 100 && o.PlanStatements >= 1 && o.JoinRows >= 10 &&
         o.MergeRows >= 110;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zksqlquerybench [--rows n] [--runs n] [--cache-mb n] [--folder path] [--dml-rows n] "
                 "[--keyed n] [--durable n] [--select-rows n] [--scan-statements n] [--text-rows n] "
                 "[--text-selects n] [--text-logged n] [--group-rows n] [--group-statements n] "
                 "[--join-rows n] [--merge-rows n] [--merge-alone 0|1] [--plan-rows n] [--plan-statements n] "
                 "[--plan-only workload] "
                 "[--speed-rows n] [--speed-durable n] "
                 "[--group all|set|dml|select|text|grouping|join|merge|plan|subquery|speed]\n");
    return 2;
  }
  // Each table line reaches the output as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<TRow> l, r;
  if (o.Group == "all" || o.Group == "set") SeededTables(o.Rows, l, r);
  int status = 0;
  try {
    const TzkBenchFolder scratch("zksqlquerybench", o.Folder);
    const std::string base = scratch.Path();
    if (o.Group == "text") return RunTextGroup(o, base);
    if (o.Group == "grouping") return RunGroupingGroup(o, base);
    if (o.Group == "join") return RunJoinGroup(o, base);
    if (o.Group == "merge") return RunMergeGroup(o, base);
    if (o.Group == "plan" || o.Group == "subquery") return RunPlanGroup(o, base);
    if (o.Group == "select") return RunSelectGroup(o, base);
    if (o.Group == "speed") return RunSpeedGroup(o, base);
    if (o.Group == "dml") {
      std::filesystem::create_directories(base + "/dml-ours");
      std::filesystem::create_directories(base + "/dml-sqlite");
      const auto dmlOurs = InChild([&] { return RunDmlOurs(o, base + "/dml-ours"); });
      const auto dmlLite = InChild([&] { return RunDmlSqlite(o, base + "/dml-sqlite"); });
      if (!dmlOurs.Ok || !dmlLite.Ok) zkBenchFail("a DML child failed");
      return ReportDml(o, dmlOurs, dmlLite) ? 0 : 1;
    }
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
    if (o.Group == "set") return status;
    std::filesystem::create_directories(base + "/dml-ours");
    std::filesystem::create_directories(base + "/dml-sqlite");
    const auto dmlOurs = InChild([&] { return RunDmlOurs(o, base + "/dml-ours"); });
    const auto dmlLite = InChild([&] { return RunDmlSqlite(o, base + "/dml-sqlite"); });
    if (!dmlOurs.Ok || !dmlLite.Ok) zkBenchFail("a DML child failed");
    if (!ReportDml(o, dmlOurs, dmlLite)) status = 1;
    if (RunSelectGroup(o, base) != 0) status = 1;
    if (RunTextGroup(o, base) != 0) status = 1;
    if (RunGroupingGroup(o, base) != 0) status = 1;
    if (RunJoinGroup(o, base) != 0) status = 1;
    if (RunMergeGroup(o, base) != 0) status = 1;
    if (RunPlanGroup(o, base) != 0) status = 1;
    if (RunSpeedGroup(o, base) != 0) status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zksqlquerybench: %s\n", e.what());
    status = 1;
  }
  return status;
}
