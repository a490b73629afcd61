// Index-driven access side by side with SQLite: point lookups, key ranges,
// IN lists and an indexed nested-loop join through the nested-loop driver
// (TzkSqlRowRangeList.Run with key relations built by hand, as the
// optimiser will build them).
//
// The same seeded table t (Int32 k unique and indexed, Int32 v, 30-character
// text s; k = 0 .. rows-1 inserted in a shuffled order) lives
//   - here in a disk table of the server engine, read through the SQL table
//     proxy; query values come from the fields of a parameter table proxy
//     (its record buffer only), so one Run is one query;
//   - in SQLite in a file database (exclusive locking mode) with a unique
//     index on k, queried with prepared statements (bind, step, reset).
// Workloads (seeded keys): point lookups k = ?; ranges k >= ? AND k < ? + 100;
// IN lists of 10 keys; the join of a 10k-row outer table o(j) with t on
// t.k = o.j (ours: a temporary table as the outer range; SQLite: a table
// in the same database, SELECT count(*), sum(t.v) FROM o JOIN t ...).
// Every query sums v over its rows; the two engines must agree on rows and
// sums, else the program fails.
//
// Printed per workload: microseconds per query for SQLite and for this
// engine and the speed ratio SQLite time / our time, each the median of
// --runs runs. Options (defaults): --rows 1000000 --lookups 100000
// --ranges 10000 --ins 10000 --joins 10000 --runs 3 --cache-mb 256
// --folder <temp>; --cases LETTERS runs only the workloads named (p point,
// r ranges, i IN, j join; default all) and --ours-only 1 skips SQLite's
// side (for a profile of this engine alone; no agreement check then);
// --cpu-time 1 times each workload by the thread's CPU time instead of the
// wall clock (on a shared machine a run that waits for a core is not
// slower; cache misses and stalls still count).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zksdKeyEngineComp.h"
#include "zksqlCondExp.h"
#include "zksqlContext.h"
#include "zksqlFieldRef.h"
#include "zksqlProxies.h"
#include "zksqlRootNode.h"
#include "zksqlStartup.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrStartup.h"

namespace {

// A field keeps its default unless ParseOptions overwrites it. Cases is read as a set of letters:
// Main looks up the letter of each workload in it, so the order of the letters has no effect and
// an unknown letter selects nothing.
struct TOptions {
  int64_t Rows = 1000000;
  int64_t Lookups = 100000;
  int64_t Ranges = 10000;
  int64_t Ins = 10000;
  int64_t Joins = 10000;
  int Runs = 3;
  int64_t CacheMB = 256;
  std::string Folder;
  std::string Cases = "prij";
  bool OursOnly = false;
  bool CpuTime = false;
};

// Seconds on the calling thread's CPU.
double ThreadCpuSeconds() {
  // Only differences between two readings are used, so the clock's starting point does not matter.
  // Time spent by other threads is not in it.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The width also sets the smallest table ParseOptions accepts, so one full range always fits.
constexpr int32_t kRangeWidth = 100;
// Tied to three lists that must change with it: the fields K0 to K9 of the parameter table,
// itemNames in Main, and the ten question marks of the SQLite IN statement.
constexpr int kInItems = 10;

// Key 42 gives "row42" followed by 25 x characters. The longest int32 key needs 13 characters, so
// resize only pads and never cuts, and the text fits the 30-character field S exactly.
std::string Text(int32_t key) {
  std::string s = "row" + std::to_string(key);
  s.resize(30, 'x');
  return s;
}
// Both engines store this value, so their sums can be compared. Key 1000 gives 23; keys are not
// negative, so results stay within 0 to 976.
int32_t ValueOf(int32_t key) { return key % 977; }

// Zero means success. Any other code ends in zkBenchFail with the step's name in front, for
// example "insert: 5" for code 5.
void Check(TzkErrorCode code, const char* what) {
  if (code != 0) zkBenchFail(std::string(what) + ": " + std::to_string(code));
}

// Rows and the sum of v: what both engines must agree on.
struct TTally {
  int64_t Rows = 0;
  int64_t Sum = 0;
  // Rows are compared as well as sums, because a missed row with v = 0, such as key 977, would
  // leave the sum unchanged.
  bool operator!=(const TTally& o) const { return Rows != o.Rows || Sum != o.Sum; }
};

// The query keys of one workload.
struct TWorkload {
  std::vector<int32_t> Points;
  std::vector<int32_t> RangeStarts;
  std::vector<std::vector<int32_t>> InLists;
  std::vector<int32_t> JoinKeys;
};

// One generator feeds all four lists in turn, so equal options give equal keys, while a change to
// Lookups also shifts the ranges, IN lists and join keys drawn after it. Keys are drawn with
// replacement and lie in 0 to rows-1, so every one of them exists in the table.
TWorkload SeededWorkload(const TOptions& o) {
  std::mt19937 random(20261212);
  const auto rows = static_cast<int32_t>(o.Rows);
  std::uniform_int_distribution<int32_t> key(0, rows - 1);
  // The largest start is rows - 100, which keeps the whole range inside the table. With 1000 rows
  // the last possible range is 900 to 999, so each range query finds exactly 100 rows.
  std::uniform_int_distribution<int32_t> start(0, std::max(0, rows - kRangeWidth));
  TWorkload w;
  for (int64_t i = 0; i < o.Lookups; ++i) w.Points.push_back(key(random));
  for (int64_t i = 0; i < o.Ranges; ++i) w.RangeStarts.push_back(start(random));
  for (int64_t i = 0; i < o.Ins; ++i) {
    std::vector<int32_t> list(kInItems);
    // A key can turn up twice in one list. SQLite returns its row once for such a list, and the
    // tallies agree only if this engine does the same.
    for (int32_t& k : list) k = key(random);
    w.InLists.push_back(std::move(list));
  }
  for (int64_t i = 0; i < o.Joins; ++i) w.JoinKeys.push_back(key(random));
  return w;
}

// ---- This engine ---------------------------------------------------------------------------

// The statement root: "" is t, "P" the parameter table, "O" the outer table.
class TzkBenchRoot : public TzkSqlRootNode {
 public:
  TzkBenchRoot() : TzkSqlRootNode(nullptr) {}
  // Maps a column reference to a field proxy by its qualifier: empty selects T, "P" selects P and
  // anything else selects O. A table pointer that is not set yet yields null, so the three
  // pointers must be filled before a column is resolved.
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext*, bool, const std::string& qualifier, const std::string& name,
                                  const std::string&, TzkSqlNode*, int32_t, bool& outer, bool) override {
    outer = false;
    TzkSqlTableProxy* table = qualifier.empty() ? T : qualifier == "P" ? P : O;
    return table ? table->FieldByName(name) : nullptr;
  }
  // The overrides from here on are stubs that satisfy the base class. The root serves only to
  // resolve columns and as parent of the hand-built nodes; the queries go through
  // TzkSqlRowRangeList, not through Execute.
  void Prepare(bool, TzkSqlContext*) override {}
  TzkErrorCode Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void Assign(const TzkSqlNode&) override {}
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode*) const override { return nullptr; }
  bool Equals(const TzkSqlNode& other) const override { return &other == this; }
  void EmitSQL(TzkWideString& text) const override { text.clear(); }
  void EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) override {}

  // Borrowed pointers, set at the end of the TzkOurEngine constructor; that class owns the
  // proxies.
  TzkSqlTableProxy* T = nullptr;
  TzkSqlTableProxy* P = nullptr;
  TzkSqlTableProxy* O = nullptr;
};

// Assembles condition trees without the parser. Col, Cmp and In build their nodes under root_, and
// a node that moves into a larger one is cloned under its new parent. Pointers to the pieces
// passed in are therefore useless afterwards; use the nodes of the finished term.
class TzkBenchBuilder {
 public:
  explicit TzkBenchBuilder(TzkSqlNode* root) : root_(root) {}

  // Wraps the field reference in the layers an expression needs: reference, column factor, term,
  // simple expression. Each layer is created with its parent but handed over only once it is
  // complete, hence the inside-out order of the last calls.
  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* qualifier, const char* name) {
    auto e = std::make_unique<TzkSqlSimpleExpression>(root_);
    auto t = std::make_unique<TzkSqlTerm>(e.get());
    auto f = std::make_unique<TzkSqlFacColumn>(t.get());
    auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
    ref->SetQualifier(qualifier);
    ref->SetName(name);
    f->SetFieldRef(std::move(ref));
    t->AddFactor(std::move(f));
    e->AddTerm(std::move(t));
    return e;
  }
  std::unique_ptr<TzkSqlCondFactor> Cmp(std::unique_ptr<TzkSqlSimpleExpression> l, TzkSqlRelOp op,
                                        std::unique_ptr<TzkSqlSimpleExpression> r) {
    auto factor = std::make_unique<TzkSqlCondFactor>(root_);
    auto cp = std::make_unique<TzkSqlCPSimple>(factor.get());
    // The operands arrive under root_ and are copied under the predicate. The originals die with
    // the parameters when the call returns.
    cp->Left = Reparent(*l, cp.get());
    cp->Operator = op;
    cp->Right = Reparent(*r, cp.get());
    factor->SetPredicate(std::move(cp));
    return factor;
  }
  std::unique_ptr<TzkSqlCondFactor> In(std::unique_ptr<TzkSqlSimpleExpression> value,
                                       std::vector<std::unique_ptr<TzkSqlSimpleExpression>> items) {
    auto factor = std::make_unique<TzkSqlCondFactor>(root_);
    auto cp = std::make_unique<TzkSqlCPIn>(factor.get());
    cp->Value = Reparent(*value, cp.get());
    auto list = std::make_unique<TzkSqlInSimple>(cp.get());
    // The parent of an item is the list's Items node, not the list itself.
    for (auto& item : items) list->AddItem(Reparent(*item, &list->Items()));
    cp->Operand = std::move(list);
    factor->SetPredicate(std::move(cp));
    return factor;
  }
  // The order of the factors is kept and matters: Relation takes factor 0 as the first bound and
  // factor 1 as the second.
  std::unique_ptr<TzkSqlCondTerm> And(std::vector<std::unique_ptr<TzkSqlCondFactor>> factors) {
    auto t = std::make_unique<TzkSqlCondTerm>(root_);
    for (auto& f : factors) t->AddFactor(Reparent(*f, t.get()));
    return t;
  }

 private:
  template <class T>
  static std::unique_ptr<T> Reparent(const T& node, TzkSqlNode* parent) {
    // Clone returns the base type, so the cast relies on the copy having the same class as the
    // node it came from.
    return std::unique_ptr<T>(static_cast<T*>(node.Clone(parent).release()));
  }
  TzkSqlNode* root_;
};

// A key relation on the one-segment index "ByK" of `table` from the term's
// first factor (and its second as the second bound), as the optimiser
// builds it.
std::shared_ptr<TzkSqlKeyRelation> Relation(TzkSqlContext* context, TzkSqlTableProxy* table, TzkSqlCondTerm& term,
                                            bool secondBound) {
  // The relation keeps pointers to factors owned by the term, so the term must outlive it. Main
  // holds the terms in the block in which all the queries run.
  auto relation = std::make_shared<TzkSqlKeyRelation>();
  relation->IndexName = "ByK";
  relation->IndexSegmentCount = 1;
  // Matches zkDuplicatesNone on the index in TableDictionary: one key value leads to at most one
  // row.
  relation->NoDuplicates = true;
  relation->Factor = term.GetFactor(0);
  TzkSqlKeySegment& s = relation->AddSegment();
  s.Ascending = true;
  bool nullRelation = false;
  if (!FactorKeyRelation(term.GetFactor(0), context, table, s.Field, s.Operator, s.Value, s.Exact, nullRelation,
                         true))
    zkBenchFail("no key relation");
  if (secondBound) {
    // The field found for the second bound goes into a local and is dropped, since both bounds are
    // on K and the segment already has its field. For the range term, K >= Lo fills Operator and
    // Value, and K < Hi fills SecondOperator and SecondValue.
    TzkSqlFieldProxy* field = nullptr;
    s.SecondFactor = term.GetFactor(1);
    if (!FactorKeyRelation(s.SecondFactor, context, table, field, s.SecondOperator, s.SecondValue, s.SecondExact,
                           nullRelation, true))
      zkBenchFail("no second bound");
  }
  return relation;
}

// Counts the rows of a run and sums their v.
struct TzkBenchSink {
  TzkSqlFieldProxy* V;
  TTally Tally;
  TzkVariant Value;
  // Called with the sink as untyped data for each row the driver delivers. V belongs to the proxy
  // of t, so it reads the row t stands on at that moment. Value is a member and is reused from row
  // to row.
  static bool Callback(void* data, void*) {
    auto& sink = *static_cast<TzkBenchSink*>(data);
    sink.V->GetValue(nullptr, sink.Value);
    ++sink.Tally.Rows;
    sink.Tally.Sum += sink.Value.AsInteger();
    return true;
  }
};

// The order of the fields fixes their numbers: K is 0, V is 1 and S is 2, as used by the load loop
// and by AddKeyField. The index name must stay the same as in Relation.
std::unique_ptr<TzkDataDictionary> TableDictionary() {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  f.AddField("K", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("V", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("S", "", nullptr, zktShortString, 30, 0, false);
  auto* k = dict->EnsureIndicesDescriptor()->AddIndex("ByK", 0, zkDuplicatesNone, "",
                                                      &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(k->GetKeyDescriptor())->AddKeyField(0, nullptr);
  return dict;
}

std::unique_ptr<TzkDataDictionary> IntDictionary(const std::vector<std::string>& names) {
  auto dict = std::make_unique<TzkDataDictionary>();
  for (const std::string& name : names) dict->GetFieldsDescriptor()->AddField(name, "", nullptr, zktInt32, 0, 0, false);
  return dict;
}

class TzkOurEngine {
 public:
  // Opens engine, session, database and cursor in that order, as each comes from the one before,
  // then loads t and builds the proxies. The insert order is shared with SQLite, so both indexes
  // grow from the same sequence of keys.
  TzkOurEngine(const TOptions& o, const std::string& folder, const std::vector<int32_t>& insertOrder) {
    engine_ = TComponent::Create<TzkServerEngine>();
    engine_->SetName("RangeBench");
    engine_->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
    engine_->SetActive(true);
    Check(engine_->OpenSession(session_, "", 0, "", ""), "session");
    Check(session_->OpenDatabase(db_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
    // Gives access to InternalOpenCursor and CreateTemporary, which need the server's own database
    // class.
    auto& server = static_cast<TzkServerDatabase&>(*db_);
    auto dict = TableDictionary();
    Check(db_->CreateTable(false, "t", false, 0, dict.get(), ""), "create");
    Check(server.InternalOpenCursor(cursor_, "t", 0, false, zkShareShared, zkOpenReadWrite, 0, ""), "open");
    // One transaction spans the whole load, as BEGIN and COMMIT do on the SQLite side.
    Check(cursor_->TransContext().StartTransaction(false, false), "start");
    std::vector<uint8_t> record(static_cast<size_t>(cursor_->RecordLength()));
    const TzkFieldsDescriptor& f = cursor_->Fields();
    for (const int32_t key : insertOrder) {
      // The buffer is reused for every key, so it is initialised again before its three fields are
      // set.
      f.InitRecord(record.data());
      f.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(key));
      f.SetFieldAsVariant(record.data(), 1, TzkVariant::FromInteger(ValueOf(key)));
      f.SetFieldAsVariant(record.data(), 2, TzkVariant::FromString(Text(key)));
      Check(cursor_->InternalInsert(false, 0, record.data()), "insert");
    }
    Check(cursor_->TransContext().Commit(), "commit");
    // Proxies run inside an engine entry of the session.
    session_->OwnerLock().Enter();
    locked_ = true;
    t_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "t", cursor_.get(), true, zkSqlFormatSettings(1033));
    // No row is ever inserted here. SetParam writes the fields, and the key expressions of the
    // terms read them when a query runs.
    auto params = IntDictionary({"P", "Lo", "Hi", "K0", "K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8", "K9"});
    paramCursor_ = TzkServerTableCursor::CreateTemporary(server, 0, *params);
    p_ = std::make_unique<TzkSqlTableProxy>(nullptr, "P", "params", paramCursor_.get(), true,
                                            zkSqlFormatSettings(1033));
    auto outer = IntDictionary({"J"});
    outerCursor_ = TzkServerTableCursor::CreateTemporary(server, 0, *outer);
    o_ = std::make_unique<TzkSqlTableProxy>(nullptr, "O", "outer", outerCursor_.get(), true,
                                            zkSqlFormatSettings(1033));
    root_.T = t_.get();
    root_.P = p_.get();
    root_.O = o_.get();
  }
  // The order is essential. Proxies go before the cursors they point to, and the temporary cursors
  // are released while the session lock is still held. The lock is left before the session that
  // owns it is released; t's cursor and the database go in between.
  ~TzkOurEngine() {
    o_.reset();
    p_.reset();
    t_.reset();
    outerCursor_.reset();
    paramCursor_.reset();
    if (locked_) session_->OwnerLock().Leave();
    cursor_.reset();
    db_.reset();
    session_.reset();
  }
  TzkOurEngine(const TzkOurEngine&) = delete;
  TzkOurEngine& operator=(const TzkOurEngine&) = delete;

  // Must run before Join, which would otherwise find no outer rows. Keys may repeat, and each copy
  // becomes a row of its own; since every key exists in t, the join returns exactly as many rows
  // as there are keys.
  void FillOuter(const std::vector<int32_t>& keys) {
    o_->BeginBatch();
    for (const int32_t key : keys) {
      o_->InitRecord();
      o_->FieldByName("J")->SetValue(TzkVariant::FromInteger(key), true, false);
      Check(o_->InsertRecord(false), "outer insert");
    }
    o_->EndBatch(false);
  }

  // Runs `query` once per parameter set filled by `bind`.
  template <class TBind>
  TTally Queries(TzkSqlCondTerm& term, std::shared_ptr<TzkSqlKeyRelation> relation, size_t count, TBind&& bind) {
    TzkSqlRowRangeList list;
    auto range = std::make_unique<TzkSqlRowRange>(t_.get());
    range->KeyRelation = std::move(relation);
    list.Add(std::move(range));
    TzkBenchSink sink{t_->FieldByName("V"), {}, {}};
    for (size_t i = 0; i < count; ++i) {
      bind(i);
      list.Run(&context_, &term, false, nullptr, &TzkBenchSink::Callback, &sink);
    }
    return sink.Tally;
  }

  // A single Run covers the entire join, with no parameters involved. The key for t comes from
  // field J of the current row of o.
  TTally Join(TzkSqlCondTerm& term, std::shared_ptr<TzkSqlKeyRelation> relation) {
    TzkSqlRowRangeList list;
    auto inner = std::make_unique<TzkSqlRowRange>(t_.get());
    inner->KeyRelation = std::move(relation);
    list.Add(std::move(inner));
    // The outer table is added last, after the inner one. It has no key relation and so is read in
    // full, and its current row supplies the key with which t is searched.
    list.Add(std::make_unique<TzkSqlRowRange>(o_.get()));
    TzkBenchSink sink{t_->FieldByName("V"), {}, {}};
    list.Run(&context_, &term, false, nullptr, &TzkBenchSink::Callback, &sink);
    return sink.Tally;
  }

  // A parameter field, looked up once (SQLite binds by position).
  TzkSqlFieldProxy* Param(const char* name) { return p_->FieldByName(name); }
  static void SetParam(TzkSqlFieldProxy* field, int32_t value) {
    field->SetValue(TzkVariant::FromInteger(value), true, false);
  }

  TzkBenchRoot& Root() { return root_; }
  TzkSqlContext* Context() { return &context_; }
  TzkSqlTableProxy* T() { return t_.get(); }

 private:
  // Destroyed last, after everything that was opened through it, because members go in reverse
  // order of declaration. The handles below are reset by hand in the destructor, since the lock
  // has to be left between them.
  TzkComponentPtr<TzkServerEngine> engine_;
  TzkServerObjectPtr<TzkAbstractSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  TzkServerObjectPtr<TzkServerTableCursor> cursor_;
  TzkServerObjectPtr<TzkServerTableCursor> paramCursor_;
  TzkServerObjectPtr<TzkServerTableCursor> outerCursor_;
  std::unique_ptr<TzkSqlTableProxy> t_, p_, o_;
  TzkBenchRoot root_;
  TzkSqlContext context_{nullptr, 0};
  bool locked_ = false;
};

// ---- SQLite ----------------------------------------------------------------------------------

class TzkSqliteEngine {
 public:
  // Loads the same rows in the same order as TzkOurEngine, plus the join keys as table o. The
  // unique index exists before the inserts, so SQLite also maintains it row by row.
  TzkSqliteEngine(const TOptions& o, const std::string& folder, const std::vector<int32_t>& insertOrder,
                  const std::vector<int32_t>& joinKeys) {
    path_ = folder + "/sqlite.db";
    // A file left in the folder would make CREATE TABLE fail. Removing a file that does not exist
    // is not an error.
    std::filesystem::remove(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) zkBenchFail("sqlite open");
    // Has to come before the first table, because SQLite fixes the page size when it creates the
    // database content.
    Exec("PRAGMA page_size=4096");
    // Exclusive, as our table files are opened: no file lock per statement.
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    // SQLite reads a negative cache_size as KiB, a positive one as pages. 256 MB becomes -262144,
    // matching the limit given to SetMaxRAM.
    Exec("PRAGMA cache_size=-" + std::to_string(o.CacheMB * 1024));
    Exec("CREATE TABLE t(k INTEGER, v INTEGER, s TEXT)");
    Exec("CREATE UNIQUE INDEX t_k ON t(k)");
    Exec("CREATE TABLE o(j INTEGER)");
    Exec("BEGIN");
    sqlite3_stmt* insert = Prepare("INSERT INTO t VALUES(?,?,?)");
    for (const int32_t key : insertOrder) {
      const std::string text = Text(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, ValueOf(key));
      // SQLite keeps its own copy of the text. The binding survives sqlite3_reset until the next
      // bind, whereas the local string ends with each pass of the loop.
      sqlite3_bind_text(insert, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    insert = Prepare("INSERT INTO o VALUES(?)");
    for (const int32_t key : joinKeys) {
      sqlite3_bind_int(insert, 1, key);
      if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  ~TzkSqliteEngine() {
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }
  TzkSqliteEngine(const TzkSqliteEngine&) = delete;
  TzkSqliteEngine& operator=(const TzkSqliteEngine&) = delete;

  // The caller owns the statement and must finalize it before this object is destroyed, since
  // sqlite3_close refuses to close a connection that still has statements.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) zkBenchFail(sqlite3_errmsg(db_));
    return stmt;
  }
  // Steps a bound statement to its end, tallying column 0 (v).
  static void Drain(sqlite3_stmt* stmt, TTally& tally) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++tally.Rows;
      tally.Sum += sqlite3_column_int(stmt, 0);
    }
    // The loop ends on any code other than a row, so an error is told apart from the normal end
    // here. The reset then makes the statement ready for the next bind.
    if (rc != SQLITE_DONE) zkBenchFail("sqlite step");
    sqlite3_reset(stmt);
  }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // Copied first, so that SQLite's message can be freed before the failure is reported.
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      zkBenchFail("sqlite: " + text);
    }
  }
  sqlite3* db_ = nullptr;
  std::string path_;
};

// ---- Driver ----------------------------------------------------------------------------------

bool ParseOptions(int argc, char** argv, TOptions& o) {
  // Reads names and values in pairs. The bound i + 1 < argc keeps the value inside the array and
  // leaves a final name without a value to the check after the loop.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--rows")
      o.Rows = std::atoll(value);
    else if (name == "--lookups")
      o.Lookups = std::atoll(value);
    else if (name == "--ranges")
      o.Ranges = std::atoll(value);
    else if (name == "--ins")
      o.Ins = std::atoll(value);
    else if (name == "--joins")
      o.Joins = std::atoll(value);
    else if (name == "--runs")
      o.Runs = std::atoi(value);
    else if (name == "--cache-mb")
      o.CacheMB = std::atoll(value);
    else if (name == "--folder")
      o.Folder = value;
    else if (name == "--cases")
      o.Cases = value;
    else if (name == "--ours-only")
      o.OursOnly = std::atoi(value) != 0;
    else if (name == "--cpu-time")
      o.CpuTime = std::atoi(value) != 0;
    else
      return false;
  }
  // The program name plus complete pairs makes argc odd; "--rows" on its own gives 2 and is
  // refused. Text that is not a number is read as 0 and fails the lower limits.
  return argc % 2 == 1 && o.Rows >= kRangeWidth && o.Runs >= 1 && o.CacheMB >= 1 && o.Lookups >= 1 &&
         o.Ranges >= 1 && o.Ins >= 1 && o.Joins >= 1;
}

int Main(const TOptions& o) {
  // Declared first so that storage and SQL support are up before either engine is created and go
  // down after both are gone.
  TzkStorageStarted storage;
  TzkSqlStarted sql;
  const TzkBenchFolder scratch("zksqlrange", o.Folder);
  const std::string& folder = scratch.Path();

  std::vector<int32_t> insertOrder(static_cast<size_t>(o.Rows));
  for (size_t i = 0; i < insertOrder.size(); ++i) insertOrder[i] = static_cast<int32_t>(i);
  // The seed is fixed, so repeated runs of the program load in the same order. Both engines
  // receive this one vector.
  std::shuffle(insertOrder.begin(), insertOrder.end(), std::mt19937(7));
  const TWorkload w = SeededWorkload(o);

  int status = 0;
  {
    TzkOurEngine ours(o, folder, insertOrder);
    ours.FillOuter(w.JoinKeys);
    TzkSqliteEngine lite(o, folder, insertOrder, w.JoinKeys);
    TzkBenchBuilder b(&ours.Root());
    TzkSqlContext* ctx = ours.Context();

    auto build = [&](std::vector<std::unique_ptr<TzkSqlCondFactor>> factors) { return b.And(std::move(factors)); };
    std::vector<std::unique_ptr<TzkSqlCondFactor>> f;
    f.push_back(b.Cmp(b.Col("", "K"), roEqual, b.Col("P", "P")));
    auto pointTerm = build(std::move(f));
    // The vector was moved from; clearing it gives it a known empty state before it is filled
    // again.
    f.clear();
    // The lower bound must be factor 0 and the upper bound factor 1, as Relation with secondBound
    // reads them in that order.
    f.push_back(b.Cmp(b.Col("", "K"), roGreaterEqual, b.Col("P", "Lo")));
    f.push_back(b.Cmp(b.Col("", "K"), roLess, b.Col("P", "Hi")));
    auto rangeTerm = build(std::move(f));
    f.clear();
    std::vector<std::unique_ptr<TzkSqlSimpleExpression>> items;
    const char* itemNames[kInItems] = {"K0", "K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8", "K9"};
    for (const char* name : itemNames) items.push_back(b.Col("P", name));
    f.push_back(b.In(b.Col("", "K"), std::move(items)));
    auto inTerm = build(std::move(f));
    f.clear();
    f.push_back(b.Cmp(b.Col("", "K"), roEqual, b.Col("O", "J")));
    auto joinTerm = build(std::move(f));

    TzkSqlFieldProxy* const pParam = ours.Param("P");
    TzkSqlFieldProxy* const loParam = ours.Param("Lo");
    TzkSqlFieldProxy* const hiParam = ours.Param("Hi");
    TzkSqlFieldProxy* itemParams[kInItems];
    for (int k = 0; k < kInItems; ++k) itemParams[k] = ours.Param(itemNames[k]);

    sqlite3_stmt* point = lite.Prepare("SELECT v FROM t WHERE k = ?");
    sqlite3_stmt* range = lite.Prepare("SELECT v FROM t WHERE k >= ? AND k < ?");
    sqlite3_stmt* in = lite.Prepare("SELECT v FROM t WHERE k IN (?,?,?,?,?,?,?,?,?,?)");
    sqlite3_stmt* join = lite.Prepare("SELECT t.v FROM o JOIN t ON t.k = o.j");

    // queries is the divisor for the time per query; for the join it is the number of outer rows.
    // The two functions capture by reference, so the terms, statements and workload must stay
    // alive while the cases run.
    struct TCase {
      char letter;
      const char* name;
      size_t queries;
      std::function<TTally()> ours;
      std::function<TTally()> sqlite;
    };
    std::vector<TCase> cases;
    cases.push_back({'p', "point lookups k = ?", w.Points.size(),
                     [&] {
                       // The relation is built anew in every run and inside the timed section, but
                       // only once for the whole batch of lookups.
                       return ours.Queries(*pointTerm, Relation(ctx, ours.T(), *pointTerm, false), w.Points.size(),
                                           [&](size_t i) { TzkOurEngine::SetParam(pParam, w.Points[i]); });
                     },
                     [&] {
                       TTally t;
                       for (const int32_t k : w.Points) {
                         sqlite3_bind_int(point, 1, k);
                         TzkSqliteEngine::Drain(point, t);
                       }
                       return t;
                     }});
    cases.push_back({'r', "ranges of 100 keys", w.RangeStarts.size(),
                     [&] {
                       return ours.Queries(*rangeTerm, Relation(ctx, ours.T(), *rangeTerm, true),
                                           w.RangeStarts.size(), [&](size_t i) {
                                             TzkOurEngine::SetParam(loParam, w.RangeStarts[i]);
                                             // The upper bound is exclusive: a start of 900 sets
                                             // Hi to 1000 and finds keys 900 to 999. Starts end at
                                             // rows - 100, so the sum never exceeds the row count.
                                             TzkOurEngine::SetParam(hiParam, w.RangeStarts[i] + kRangeWidth);
                                           });
                     },
                     [&] {
                       TTally t;
                       for (const int32_t lo : w.RangeStarts) {
                         sqlite3_bind_int(range, 1, lo);
                         sqlite3_bind_int(range, 2, lo + kRangeWidth);
                         TzkSqliteEngine::Drain(range, t);
                       }
                       return t;
                     }});
    cases.push_back({'i', "IN lists of 10 keys", w.InLists.size(),
                     [&] {
                       return ours.Queries(*inTerm, Relation(ctx, ours.T(), *inTerm, false), w.InLists.size(),
                                           [&](size_t i) {
                                             for (int k = 0; k < kInItems; ++k) TzkOurEngine::SetParam(itemParams[k], w.InLists[i][k]);
                                           });
                     },
                     [&] {
                       TTally t;
                       for (const auto& list : w.InLists) {
                         for (int k = 0; k < kInItems; ++k) sqlite3_bind_int(in, k + 1, list[static_cast<size_t>(k)]);
                         TzkSqliteEngine::Drain(in, t);
                       }
                       return t;
                     }});
    cases.push_back({'j', "nested-loop join, per outer row", w.JoinKeys.size(),
                     [&] { return ours.Join(*joinTerm, Relation(ctx, ours.T(), *joinTerm, false)); },
                     [&] {
                       // The statement returns each t.v, and Drain does the counting and adding,
                       // just as the sink does for this engine.
                       TTally t;
                       TzkSqliteEngine::Drain(join, t);
                       return t;
                     }});

    std::printf("%lld rows, cache %lld MB, median of %d runs; %s microseconds per query\n",
                static_cast<long long>(o.Rows), static_cast<long long>(o.CacheMB), o.Runs,
                o.CpuTime ? "thread CPU" : "wall-clock");
    std::printf("%-34s %10s %10s %10s %8s %10s\n", "workload", "queries", "SQLite", "ours", "ratio", "rows");
    std::fflush(stdout);  // a profiler attached from here sees the queries only
    for (const TCase& c : cases) {
      // The cases run in the order of the list above, whatever the order of the letters given.
      if (o.Cases.find(c.letter) == std::string::npos) continue;
      std::vector<double> liteUs, ourUs;
      TTally liteTally, ourTally;
      // Microseconds per query of one call of `run`.
      const auto timed = [&](const std::function<TTally()>& run, TTally& tally) {
        const TClock::time_point start = TClock::now();
        const double cpuStart = ThreadCpuSeconds();
        tally = run();
        const double seconds = o.CpuTime ? ThreadCpuSeconds() - cpuStart : zkBenchSeconds(start);
        return seconds * 1e6 / static_cast<double>(c.queries);
      };
      // The engines take turns within each run, so a slow spell of the machine tends to touch
      // both. The median then leaves out a single outlier, such as a first run with cold caches.
      for (int run = 0; run < o.Runs; ++run) {
        if (!o.OursOnly) liteUs.push_back(timed(c.sqlite, liteTally));
        ourUs.push_back(timed(c.ours, ourTally));
      }
      // Compares the tallies of the last run. A mismatch is only noted in status, so the remaining
      // workloads are still run and printed.
      if (!o.OursOnly && liteTally != ourTally) {
        std::fprintf(stderr, "%s: SQLite %lld rows (sum %lld), ours %lld rows (sum %lld)\n", c.name,
                     static_cast<long long>(liteTally.Rows), static_cast<long long>(liteTally.Sum),
                     static_cast<long long>(ourTally.Rows), static_cast<long long>(ourTally.Sum));
        status = 1;
      }
      // With OursOnly the SQLite times are empty, so no median is taken and both the time and the
      // ratio print as 0. Otherwise 6 against 3 microseconds prints 2.00, meaning this engine is
      // twice as fast; the test on u avoids a division by zero.
      const double s = o.OursOnly ? 0.0 : zkBenchMedian(liteUs);
      const double u = zkBenchMedian(ourUs);
      std::printf("%-34s %10zu %10.2f %10.2f %8.2f %10lld\n", c.name, c.queries, s, u, u > 0 ? s / u : 0.0,
                  static_cast<long long>(ourTally.Rows));
    }
    // Must happen before the block ends, because lite closes its connection there.
    sqlite3_finalize(point);
    sqlite3_finalize(range);
    sqlite3_finalize(in);
    sqlite3_finalize(join);
  }
  if (status != 0) zkBenchFail("the engines disagree");
  return 0;
}

}  // namespace

// Exit codes: 2 for bad options, 1 for an exception caught below, 0 when the selected workloads
// ran and no mismatch was found.
int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zksqlrangebench [--rows N] [--lookups N] [--ranges N] [--ins N] [--joins N] [--runs N] "
                 "[--cache-mb N] [--folder PATH]\n");
    return 2;
  }
  try {
    return Main(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_range_bench: %s\n", e.what());
    return 1;
  }
}
