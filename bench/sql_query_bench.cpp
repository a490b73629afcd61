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
#include <tuple>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkllComponent.h"
#include "zksqlAggregates.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlContext.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlLiterals.h"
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
  int64_t SelectRows = 1000000;
  // Statements per keyed workload while keyed access scans (the access
  // paths come with the optimiser).
  int64_t ScanStatements = 10;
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

// ---- SELECT workloads ----
//
// t1(a Int32 unique index "ia", b Int32 index "ib", c text(100) the words of
// b, g Int32 of 1000 values), --select-rows seeded rows. Ours: built trees
// in a request block, parameters set through the block, the cursor it
// hands out read column by column. SQLite: the same statements prepared
// once, parameters bound. Keyed workloads scan until the optimiser gives
// access paths: they run --scan-statements statements and are marked.

constexpr int kSelectWorkloads = 8;
const char* const kSelectNames[kSelectWorkloads] = {
    "point a = ?",      "range a 100 keys",  "count,avg b 1%",   "order by c b 1%",
    "order by c top 10", "count(*)",         "max(a)",           "sum(b),min/max(c)"};
// Workloads that need a key or an order index to avoid a scan.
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

// ---- Ours: trees in a request block ----

std::unique_ptr<TzkSqlFac> ColumnFactor(TzkSqlNode* parent, const char* name) {
  auto f = std::make_unique<TzkSqlFacColumn>(parent);
  auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
  ref->SetName(name);
  f->SetFieldRef(std::move(ref));
  return f;
}

std::unique_ptr<TzkSqlSimpleExpression> Expression(TzkSqlNode* parent,
                                                   std::unique_ptr<TzkSqlFac> (*make)(TzkSqlNode*, const char*),
                                                   const char* text) {
  auto e = std::make_unique<TzkSqlSimpleExpression>(parent);
  auto t = std::make_unique<TzkSqlTerm>(e.get());
  t->AddFactor(make(t.get(), text));
  e->AddTerm(std::move(t));
  return e;
}

std::unique_ptr<TzkSqlFac> ParamFactor(TzkSqlNode* parent, const char*) { return std::make_unique<TzkSqlFacParm>(parent); }

// ? + n
std::unique_ptr<TzkSqlSimpleExpression> ParamPlus(TzkSqlNode* parent, int64_t n) {
  auto e = Expression(parent, &ParamFactor, "");
  auto t = std::make_unique<TzkSqlTerm>(e.get());
  t->Operator = toPlus;
  auto f = std::make_unique<TzkSqlFacLit>(t.get());
  auto literal = std::make_unique<TzkSqlIntegerLiteral>(f.get());
  literal->SetValue(n);
  f->SetOperand(std::move(literal));
  t->AddFactor(std::move(f));
  e->AddTerm(std::move(t));
  return e;
}

class TOurSelect {
 public:
  TOurSelect() {
    auto query = std::make_unique<TzkSqlTableExp>(&block_);
    query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
    query->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(query->Query.get());
    query->Query->Term->First = std::make_unique<TzkSqlNonJoinTablePrimary>(query->Query->Term.get());
    auto* primary = query->Query->Term->First.get();
    primary->Select = std::make_unique<TzkSqlSELECT>(primary);
    s_ = primary->Select.get();
    s_->SelectList = std::make_unique<TzkSqlSelectionList>(s_);
    auto ref = std::make_unique<TzkSqlTableRef>(s_->FromList.get());
    ref->SetTableName("t1");
    s_->FromList->Add(std::move(ref));
    block_.AddStatement(std::move(query));
  }
  TOurSelect& Item(std::unique_ptr<TzkSqlFac> (*make)(TzkSqlNode*, const char*), const char* text) {
    auto item = std::make_unique<TzkSqlSelection>(s_->SelectList.get());
    item->Expression = Expression(item.get(), make, text);
    s_->SelectList->Add(std::move(item));
    return *this;
  }
  TOurSelect& Columns(std::initializer_list<const char*> names) {
    for (const char* name : names) Item(&ColumnFactor, name);
    return *this;
  }
  // column BETWEEN ? AND ? (+ `plus` on the upper bound: ? + plus).
  TOurSelect& Between(const char* column, int64_t plus) {
    s_->Where = std::make_unique<TzkSqlCondExp>(s_);
    auto term = std::make_unique<TzkSqlCondTerm>(s_->Where.get());
    auto factor = std::make_unique<TzkSqlCondFactor>(term.get());
    auto between = std::make_unique<TzkSqlCPBetween>(factor.get());
    between->Value = Expression(between.get(), &ColumnFactor, column);
    between->LowBound = Expression(between.get(), &ParamFactor, "");
    between->HighBound = plus ? ParamPlus(between.get(), plus) : Expression(between.get(), &ParamFactor, "");
    factor->SetPredicate(std::move(between));
    term->AddFactor(std::move(factor));
    s_->Where->AddTerm(std::move(term));
    return *this;
  }
  TOurSelect& Equals(const char* column) {
    s_->Where = std::make_unique<TzkSqlCondExp>(s_);
    auto term = std::make_unique<TzkSqlCondTerm>(s_->Where.get());
    auto factor = std::make_unique<TzkSqlCondFactor>(term.get());
    auto cmp = std::make_unique<TzkSqlCPSimple>(factor.get());
    cmp->Left = Expression(cmp.get(), &ColumnFactor, column);
    cmp->Operator = roEqual;
    cmp->Right = Expression(cmp.get(), &ParamFactor, "");
    factor->SetPredicate(std::move(cmp));
    term->AddFactor(std::move(factor));
    s_->Where->AddTerm(std::move(term));
    return *this;
  }
  TOurSelect& Aggregate(uint8_t function, const char* column) {
    auto item = std::make_unique<TzkSqlSelection>(s_->SelectList.get());
    item->Expression = std::make_unique<TzkSqlSimpleExpression>(item.get());
    auto t = std::make_unique<TzkSqlTerm>(item->Expression.get());
    auto f = std::make_unique<TzkSqlFacAgg>(t.get());
    auto a = std::make_unique<TzkSqlAggregate>(f.get());
    a->Function = function;
    if (column) a->Argument = Expression(a.get(), &ColumnFactor, column);
    f->SetOperand(std::move(a));
    t->AddFactor(std::move(f));
    item->Expression->AddTerm(std::move(t));
    s_->SelectList->Add(std::move(item));
    return *this;
  }
  TOurSelect& OrderBy(std::initializer_list<const char*> names) {
    s_->OrderBy = std::make_unique<TzkSqlOrderList>(s_);
    for (const char* name : names) {
      auto item = std::make_unique<TzkSqlOrderItem>(s_->OrderBy.get());
      item->Column = std::make_unique<TzkSqlOrderColumn>(item.get());
      item->Column->SetColumnName(name);
      s_->OrderBy->Add(std::move(item));
    }
    return *this;
  }
  TOurSelect& Top(int32_t n) {
    s_->TopCount = n;
    return *this;
  }

  // Runs the request with the parameters; every column of every row read.
  void Run(TzkSqlDatabaseProxy& proxy, TzkSqlContext& context, const std::pair<int32_t, int32_t>& params,
           TSelectTally& tally) {
    block_.SetDatabase(&proxy);
    if (block_.ParamCount() > 0) block_.SetParam(0, TzkVariant::FromInteger(params.first), zktInt32, nullptr);
    if (block_.ParamCount() > 1) block_.SetParam(1, TzkVariant::FromInteger(params.second), zktInt32, nullptr);
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    Check(block_.Execute(&context, live, cursor, affected, read), "execute");
    if (!cursor) zkBenchFail("no cursor");
    TzkSqlTableProxy result(nullptr, "", "result", cursor, false, zkSqlFormatSettings(1033));
    TzkVariant value;
    const int32_t fields = result.GetVisibleFieldCount();
    for (bool ok = result.First(); ok; ok = result.Next()) {
      ++tally.Rows;
      for (int32_t i = 0; i < fields; ++i) {
        TzkSqlFieldProxy* field = result.GetField(i);
        field->GetValue(nullptr, value);
        if (value.IsNull()) {
          tally.Sum += ValueHash(i, 0xFFFFFFFFULL);
        } else if (field->GetType() == zktDouble) {
          tally.Reals += value.AsDouble();
        } else if (IsStringType(field->GetType())) {
          const std::string text = value.AsAnsiString();
          tally.Sum += TextHash(i, text.data(), text.size());
        } else {
          tally.Sum += ValueHash(i, static_cast<uint64_t>(value.AsInt64()));
        }
      }
    }
  }

 private:
  TzkSqlBlock block_;
  TzkSqlSELECT* s_;
};

TSelectFigures RunOursSelect(const TOptions& o, const std::string& folder, const std::vector<TSelectRow>& rows,
                             const TSelectPlan& plan) {
  TzkStorageStarted storage;
  TzkSqlStarted sql;
  TzkComponentPtr<TzkServerEngine> engine = TComponent::Create<TzkServerEngine>();
  engine->SetName("SelectBench");
  engine->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
  engine->SetActive(true);
  TzkServerObjectPtr<TzkAbstractSession> opened;
  Check(engine->OpenSession(opened, "", 0, "", ""), "session");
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
  session->OwnerLock().Enter();
  TSelectFigures median;
  {
    TzkSqlDatabaseProxy& proxy = zkGetSqlDatabaseProxy(static_cast<TzkServerDatabase&>(*db), 1033, dmDefault);
    TzkSqlContext context(nullptr, 45000.5);
    std::vector<std::unique_ptr<TOurSelect>> queries;
    for (int w = 0; w < kSelectWorkloads; ++w) queries.push_back(std::make_unique<TOurSelect>());
    queries[0]->Columns({"a", "b", "c"}).Equals("a");
    queries[1]->Columns({"a", "b", "c"}).Between("a", 99);
    queries[2]->Aggregate(afCount, nullptr).Aggregate(afAvg, "b").Between("b", 0);
    queries[3]->Columns({"a", "b", "c"}).Between("b", 0).OrderBy({"c", "a"});
    queries[4]->Columns({"a", "b", "c"}).Between("b", 0).OrderBy({"c", "a"}).Top(10);
    queries[5]->Aggregate(afCount, nullptr);
    queries[6]->Aggregate(afMax, "a");
    queries[7]->Aggregate(afSum, "b").Aggregate(afMin, "c").Aggregate(afMax, "c");
    std::vector<TSelectFigures> runs;
    for (int run = 0; run < o.Runs; ++run) {
      TSelectFigures f;
      for (int w = 0; w < kSelectWorkloads; ++w) {
        const auto start = TClock::now();
        for (int64_t i = 0; i < plan.Statements[w]; ++i) {
          const auto& p = plan.Params[w].empty() ? std::pair<int32_t, int32_t>{0, 0} : plan.Params[w][static_cast<size_t>(i)];
          queries[static_cast<size_t>(w)]->Run(proxy, context, p, f.Tally[w]);
        }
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
  session->OwnerLock().Leave();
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
  std::printf("\nSELECT workloads (built trees through the request block): %lld rows, median of %d\n",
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
    std::printf("%-20s %10lld %12.1f %12.1f %8.3f %10lld%s\n", kSelectNames[w],
                static_cast<long long>(plan.Statements[w]), sl, so, so > 0 ? sl / so : 0.0,
                static_cast<long long>(a.Rows), kSelectScans[w] ? "  (scan: no access paths yet)" : "");
  }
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
    else if (name == "--select-rows") o.SelectRows = std::atoll(value);
    else if (name == "--scan-statements") o.ScanStatements = std::atoll(value);
    else return false;
  }
  return argc % 2 == 1 && o.Rows >= 10 && o.Runs >= 1 && o.CacheMB >= 1 && o.SelectRows >= 200 &&
         o.ScanStatements >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zksqlquerybench [--rows n] [--runs n] [--cache-mb n] [--folder path] [--select-rows n] "
                 "[--scan-statements n]\n");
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
    if (RunSelectGroup(o, base) != 0) status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zksqlquerybench: %s\n", e.what());
    status = 1;
  }
  return status;
}
