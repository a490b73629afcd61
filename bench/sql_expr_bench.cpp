// SQL search conditions side by side with SQLite: the cost of evaluating a
// WHERE condition per row.
//
// The same seeded rows (Int32 a, Int32 c, NullString(20) b of ASCII
// letters without locale; 5% of b NULL, 1% 'xyz') live
//   - here in a memory-only table of record images read in place: the
//     table proxy's record buffer is pointed at each image in turn
//     (SwapRecordBuffer), so no record is copied, and the condition tree
//     reads its columns through the field proxies;
//   - in SQLite in a table without index in a database file on disk
//     (4096-byte pages, a cache of --cache-mb that holds the table,
//     journal_mode=DELETE, synchronous=FULL, locking_mode=EXCLUSIVE),
//     counted with a prepared SELECT count(*) FROM t WHERE ...
// Plain conditions (trees built node by node): a > 5 AND b < 'm', and
// a + c * 2 > 5 OR b = 'xyz'. Built-in calls (trees built from the SQL
// text): UPPER(b) = 'XYZ', ABS(a - c) > 5 AND ROUND(c / 3.0) < 100 and
// CHAR_LENGTH(TOSTRING(a)) > 3 against SQLite's upper, abs, round and
// length(CAST(a AS TEXT)). The context has no literal locale, so b < 'm'
// compares by code unit, as SQLite's BINARY collation does.
//
// Printed per condition: ns per row for SQLite, for this engine and for the
// bare in-place walk, and the ratio SQLite ns / our ns, each the median of
// --runs runs. Then, without a peer, a stored function f(x) RETURN x * 2
// called per row (f(a) > 50) against the inline a * 2 > 50. Exit code 1
// when the two engines count different rows.
// Options (defaults): --rows 1000000 --runs 3 --cache-mb 64 --folder <the temporary folder>
// --only <text> (only the rows whose condition holds the text: profiling).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zksdFakeCursor.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlEngine.h"
#include "zksqlFieldRef.h"
#include "zksqlPSM.h"
#include "zksqlProxies.h"
#include "zksqlRootNode.h"
#include "zksqlStartup.h"
#include "zksqlTableExp.h"

namespace {

struct TOptions {
  int64_t Rows = 1000000;
  int Runs = 3;
  int64_t CacheMB = 64;
  std::string Folder;  // empty: the temporary folder
  std::string Only;    // not empty: only the rows whose text holds it (profiling)
};

struct TRow {
  int32_t a;
  int32_t c;
  bool bNull;
  std::string b;
};

std::vector<TRow> SeededRows(int64_t count) {
  std::mt19937_64 random(20261212);
  std::uniform_int_distribution<int32_t> aDist(-20, 79);
  std::uniform_int_distribution<int32_t> cDist(-50, 49);
  std::uniform_int_distribution<int32_t> lenDist(1, 20);
  std::uniform_int_distribution<int32_t> letter('a', 'z');
  std::uniform_int_distribution<int32_t> percent(0, 99);
  std::vector<TRow> rows(static_cast<size_t>(count));
  for (TRow& row : rows) {
    row.a = aDist(random);
    row.c = cDist(random);
    const int32_t p = percent(random);
    row.bNull = p < 5;
    if (p == 5) {
      row.b = "xyz";
    } else if (!row.bNull) {
      row.b.resize(static_cast<size_t>(lenDist(random)));
      for (char& ch : row.b) ch = static_cast<char>(letter(random));
    }
  }
  return rows;
}

// ---- This engine ---------------------------------------------------------------------------

// The statement root: resolves every column to the table proxy's field; no
// database (every session option off).
class TzkBenchRoot : public TzkSqlRootNode {
 public:
  explicit TzkBenchRoot(TzkSqlTableProxy* table) : TzkSqlRootNode(nullptr), table_(table) {}
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext*, bool, const std::string&, const std::string& name,
                                  const std::string&, TzkSqlNode*, int32_t, bool& outer, bool) override {
    outer = false;
    return table_->FieldByName(name);
  }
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

 private:
  TzkSqlTableProxy* table_;
};

// Builders of the two conditions' nodes.
class TzkBenchBuilder {
 public:
  explicit TzkBenchBuilder(TzkSqlNode* root) : root_(root) {}

  std::unique_ptr<TzkSqlFac> Col(const char* name) {
    auto f = std::make_unique<TzkSqlFacColumn>(root_);
    auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
    ref->SetName(name);
    f->SetFieldRef(std::move(ref));
    return f;
  }
  std::unique_ptr<TzkSqlFac> Int(int64_t v, uint8_t op = foMultiply) {
    auto f = std::make_unique<TzkSqlFacLit>(root_);
    auto l = std::make_unique<TzkSqlIntegerLiteral>(f.get());
    l->SetValue(v);
    f->SetOperand(std::move(l));
    f->Operator = op;
    return f;
  }
  std::unique_ptr<TzkSqlFac> Str(const char* text) {
    auto f = std::make_unique<TzkSqlFacLit>(root_);
    auto l = std::make_unique<TzkSqlStringLiteral>(f.get());
    l->SetText(zkStringToWideString(text));
    f->SetOperand(std::move(l));
    return f;
  }
  // An expression of terms, each a list of factors (re-parented).
  std::unique_ptr<TzkSqlSimpleExpression> Expr(std::vector<std::vector<std::unique_ptr<TzkSqlFac>>> terms,
                                                std::vector<uint8_t> ops = {}) {
    auto e = std::make_unique<TzkSqlSimpleExpression>(root_);
    for (size_t i = 0; i < terms.size(); ++i) {
      auto t = std::make_unique<TzkSqlTerm>(e.get());
      t->Operator = i < ops.size() ? ops[i] : static_cast<uint8_t>(toPlus);
      for (auto& f : terms[i]) t->AddFactor(Reparent(*f, t.get()));
      e->AddTerm(std::move(t));
    }
    return e;
  }
  std::unique_ptr<TzkSqlSimpleExpression> Expr1(std::unique_ptr<TzkSqlFac> f) {
    std::vector<std::vector<std::unique_ptr<TzkSqlFac>>> terms(1);
    terms[0].push_back(std::move(f));
    return Expr(std::move(terms));
  }
  std::unique_ptr<TzkSqlCondFactor> Cmp(std::unique_ptr<TzkSqlSimpleExpression> l, TzkSqlRelOp op,
                                        std::unique_ptr<TzkSqlSimpleExpression> r) {
    auto factor = std::make_unique<TzkSqlCondFactor>(root_);
    auto cp = std::make_unique<TzkSqlCPSimple>(factor.get());
    cp->Left = Reparent(*l, cp.get());
    cp->Operator = op;
    cp->Right = Reparent(*r, cp.get());
    factor->SetPredicate(std::move(cp));
    return factor;
  }
  std::unique_ptr<TzkSqlCondTerm> And(std::vector<std::unique_ptr<TzkSqlCondFactor>> factors) {
    auto t = std::make_unique<TzkSqlCondTerm>(root_);
    for (auto& f : factors) t->AddFactor(Reparent(*f, t.get()));
    return t;
  }
  std::unique_ptr<TzkSqlCondExp> Or(std::vector<std::unique_ptr<TzkSqlCondTerm>> terms) {
    auto c = std::make_unique<TzkSqlCondExp>(root_);
    for (auto& t : terms) c->AddTerm(Reparent(*t, c.get()));
    return c;
  }

 private:
  template <class T>
  static std::unique_ptr<T> Reparent(const T& node, TzkSqlNode* parent) {
    return std::unique_ptr<T>(static_cast<T*>(node.Clone(parent).release()));
  }
  TzkSqlNode* root_;
};

template <class T>
std::vector<std::unique_ptr<T>> List(std::unique_ptr<T> a, std::unique_ptr<T> b) {
  std::vector<std::unique_ptr<T>> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// a > 5 AND b < 'm'
std::unique_ptr<TzkSqlCondExp> FirstCondition(TzkBenchBuilder& b) {
  std::vector<std::unique_ptr<TzkSqlCondTerm>> terms;
  terms.push_back(b.And(List(b.Cmp(b.Expr1(b.Col("a")), roGreater, b.Expr1(b.Int(5))),
                             b.Cmp(b.Expr1(b.Col("b")), roLess, b.Expr1(b.Str("m"))))));
  return b.Or(std::move(terms));
}

// a + c * 2 > 5 OR b = 'xyz'
std::unique_ptr<TzkSqlCondExp> SecondCondition(TzkBenchBuilder& b) {
  std::vector<std::vector<std::unique_ptr<TzkSqlFac>>> sum(2);
  sum[0].push_back(b.Col("a"));
  sum[1].push_back(b.Col("c"));
  sum[1].push_back(b.Int(2, foMultiply));
  std::vector<std::unique_ptr<TzkSqlCondFactor>> first;
  first.push_back(b.Cmp(b.Expr(std::move(sum), {toPlus, toPlus}), roGreater, b.Expr1(b.Int(5))));
  std::vector<std::unique_ptr<TzkSqlCondFactor>> second;
  second.push_back(b.Cmp(b.Expr1(b.Col("b")), roEqual, b.Expr1(b.Str("xyz"))));
  std::vector<std::unique_ptr<TzkSqlCondTerm>> terms;
  terms.push_back(b.And(std::move(first)));
  terms.push_back(b.And(std::move(second)));
  return b.Or(std::move(terms));
}

// The WHERE condition of `condition` compiled from SQL text, re-parented
// under the bench root (the tokens stay with the caller: names refer to
// them).
std::unique_ptr<TzkSqlCondExp> TextCondition(const char* condition, TzkSqlNode* root,
                                             std::vector<std::unique_ptr<TTokenList>>& tokens) {
  tokens.emplace_back();
  std::unique_ptr<TzkSqlBlock> block = zkParseConditionText(zkStringToWideString(condition), tokens.back());
  TzkSqlCondExp* where = nullptr;
  block->EnumerateNodes(
      [](void* found, TzkSqlNode* node, void*) {
        auto* select = dynamic_cast<TzkSqlSELECT*>(node);
        if (select && select->Where && !*static_cast<TzkSqlCondExp**>(found))
          *static_cast<TzkSqlCondExp**>(found) = select->Where.get();
      },
      &where, nullptr, true);
  if (!where) zkBenchFail(std::string("no condition in ") + condition);
  return std::unique_ptr<TzkSqlCondExp>(static_cast<TzkSqlCondExp*>(where->Clone(root).release()));
}

// The stored function f(x) RETURNS INT RETURN x * 2 as the routine store
// hands it out: a fresh copy of the CREATE FUNCTION node per reference
// (loading it from the store happens once per reference, not per row, so
// the copy is built from the text here, without a database).
std::unique_ptr<TzkSqlCREATEFUNC> gStoredF;
std::unique_ptr<TTokenList> gStoredTokens;
TzkSqlRoutineLookup gBuiltins = nullptr;

IzkSqlRoutine* LookUpWithStoredF(IzkSqlDatabaseLink* database, const std::string& name) {
  if (gStoredF && (name == "f" || name == "F"))
    return static_cast<TzkSqlCREATEFUNC*>(gStoredF->Clone(nullptr).release());
  return gBuiltins ? gBuiltins(database, name) : nullptr;
}

void MakeStoredF() {
  const std::u16string text = u"CREATE FUNCTION f (x INT) RETURNS INT RETURN x * 2";
  TzkSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(text.data(), text.size(), gStoredTokens, false)) zkBenchFail("f: invalid token");
  TzkSQLParser parser(gStoredTokens.get());
  if (!parser.Parse()) zkBenchFail("f: syntax error");
  std::unique_ptr<TzkSqlBlock> block = zkSqlBuild(parser, text);
  auto* function = dynamic_cast<TzkSqlCREATEFUNC*>(block->GetStatement(0));
  if (!function) zkBenchFail("f: no CREATE FUNCTION");
  gStoredF.reset(static_cast<TzkSqlCREATEFUNC*>(function->Clone(nullptr).release()));
}

// Prepares every predicate of the tree (types, locales, trim flags,
// native comparers), as the statement's preparation does.
void PrepareTree(TzkSqlCondExp& cond) {
  cond.EnumerateNodes(
      [](void*, TzkSqlNode* node, void*) {
        if (node->InheritsFrom(TzkSqlFieldRef::StaticClassInfo()))
          static_cast<TzkSqlFieldRef*>(node)->ResolveType(nullptr, false);
      },
      nullptr, nullptr, true);
  cond.EnumerateNodes(
      [](void*, TzkSqlNode* node, void*) {
        if (node->InheritsFrom(TzkSqlCP::StaticClassInfo())) static_cast<TzkSqlCP*>(node)->Prepare(nullptr);
      },
      nullptr, nullptr, true);
}

class TzkOurTable {
 public:
  explicit TzkOurTable(const std::vector<TRow>& rows) {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    f.AddField("a", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("c", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("b", "", nullptr, zktNullString, 20, 0, false);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    length_ = static_cast<size_t>(proxy_->GetRecordLength());
    images_.resize(length_ * rows.size());
    TzkSqlFieldProxy* a = proxy_->FieldByName("a");
    TzkSqlFieldProxy* c = proxy_->FieldByName("c");
    TzkSqlFieldProxy* b = proxy_->FieldByName("b");
    for (size_t i = 0; i < rows.size(); ++i) {
      proxy_->InitRecord();
      (void)a->SetValue(TzkVariant::FromInteger(rows[i].a), true, false);
      (void)c->SetValue(TzkVariant::FromInteger(rows[i].c), true, false);
      if (!rows[i].bNull) (void)b->SetValue(TzkVariant::FromString(rows[i].b), true, false);
      std::memcpy(&images_[i * length_], proxy_->GetRecordBuffer(), length_);
    }
    count_ = rows.size();
  }

  TzkSqlTableProxy& Proxy() { return *proxy_; }

  // Calls visit() with the proxy on every record image in turn.
  template <class F>
  void Iterate(F&& visit) {
    uint8_t* own = proxy_->GetRecordBuffer();
    for (size_t i = 0; i < count_; ++i) {
      proxy_->SwapRecordBuffer(&images_[i * length_]);
      visit();
    }
    proxy_->SwapRecordBuffer(own);
  }

 private:
  TzkDataDictionary dict_;
  TzkFakeSession session_{"bench"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  std::vector<uint8_t> images_;
  size_t length_ = 0;
  size_t count_ = 0;
};

// ---- SQLite ----------------------------------------------------------------------------------

class TzkSqliteTable {
 public:
  TzkSqliteTable(const std::vector<TRow>& rows, const std::string& file, int64_t cacheMB) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) zkBenchFail("sqlite3_open");
    Exec("PRAGMA page_size=4096");
    Exec(("PRAGMA cache_size=-" + std::to_string(cacheMB * 1024)).c_str());
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("CREATE TABLE t(a INTEGER, c INTEGER, b TEXT)");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK)
      zkBenchFail(sqlite3_errmsg(db_));
    for (const TRow& row : rows) {
      sqlite3_bind_int(insert, 1, row.a);
      sqlite3_bind_int(insert, 2, row.c);
      if (row.bNull)
        sqlite3_bind_null(insert, 3);
      else
        sqlite3_bind_text(insert, 3, row.b.data(), static_cast<int>(row.b.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail(sqlite3_errmsg(db_));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  ~TzkSqliteTable() {
    for (sqlite3_stmt* stmt : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  TzkSqliteTable(const TzkSqliteTable&) = delete;
  TzkSqliteTable& operator=(const TzkSqliteTable&) = delete;

  // The statement for `where`, prepared once and reused.
  sqlite3_stmt* Prepare(const char* where) {
    const std::string sql = std::string("SELECT count(*) FROM t WHERE ") + where;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) zkBenchFail(sqlite3_errmsg(db_));
    statements_.push_back(stmt);
    return stmt;
  }
  int64_t Count(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_ROW) zkBenchFail(sqlite3_errmsg(db_));
    const int64_t count = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return count;
  }

 private:
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      zkBenchFail(text);
    }
  }
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// ---- Driver ----------------------------------------------------------------------------------

int Main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--rows")
      o.Rows = std::atoll(value);
    else if (name == "--runs")
      o.Runs = std::atoi(value);
    else if (name == "--cache-mb")
      o.CacheMB = std::atoll(value);
    else if (name == "--folder")
      o.Folder = value;
    else if (name == "--only")
      o.Only = value;
    else
      zkBenchFail("unknown option " + name);
  }
  if (o.Rows < 1 || o.Runs < 1 || o.CacheMB < 1) zkBenchFail("--rows, --runs and --cache-mb must be positive");

  TzkSqlStarted sql;
  const TzkBenchFolder scratch("zksqlexprbench", o.Folder);
  const std::vector<TRow> rows = SeededRows(o.Rows);
  TzkOurTable ours(rows);
  TzkSqliteTable sqlite(rows, scratch.Path() + "/sqlite.db", o.CacheMB);
  TzkBenchRoot root(&ours.Proxy());
  TzkBenchBuilder builder(&root);
  std::vector<std::unique_ptr<TTokenList>> tokens;
  MakeStoredF();
  gBuiltins = zkSqlSetRoutineLookup(&LookUpWithStoredF);
  struct TRestoreLookup {
    ~TRestoreLookup() {
      zkSqlSetRoutineLookup(gBuiltins);
      gStoredF.reset();
    }
  } restoreLookup;

  struct TCondition {
    const char* text;
    std::unique_ptr<TzkSqlCondExp> tree;
    const char* sqlite;  // nullptr: the same text
  };
  TCondition conditions[] = {
      {"a > 5 AND b < 'm'", FirstCondition(builder), nullptr},
      {"a + c * 2 > 5 OR b = 'xyz'", SecondCondition(builder), nullptr},
      {"UPPER(b) = 'XYZ'", TextCondition("UPPER(b) = 'XYZ'", &root, tokens), "upper(b) = 'XYZ'"},
      {"ABS(a - c) > 5 AND ROUND(c / 3.0) < 100", TextCondition("ABS(a - c) > 5 AND ROUND(c / 3.0) < 100", &root, tokens),
       "abs(a - c) > 5 AND round(c / 3.0) < 100"},
      {"CHAR_LENGTH(TOSTRING(a)) > 3", TextCondition("CHAR_LENGTH(TOSTRING(a)) > 3", &root, tokens),
       "length(CAST(a AS TEXT)) > 3"},
  };

  const double perRow = 1e9 / static_cast<double>(o.Rows);
  std::printf("%lld rows, median of %d runs; ns per row\n", static_cast<long long>(o.Rows), o.Runs);
  std::printf("%-40s %10s %10s %10s %8s %10s\n", "condition", "SQLite", "ours", "walk", "ratio", "rows");
  for (TCondition& c : conditions) {
    if (!o.Only.empty() && std::string(c.text).find(o.Only) == std::string::npos) continue;
    PrepareTree(*c.tree);
    sqlite3_stmt* statement = sqlite.Prepare(c.sqlite ? c.sqlite : c.text);
    std::vector<double> sqliteNs, oursNs, walkNs;
    int64_t sqliteCount = 0;
    int64_t ourCount = 0;
    for (int run = 0; run < o.Runs; ++run) {
      TClock::time_point start = TClock::now();
      sqliteCount = sqlite.Count(statement);
      sqliteNs.push_back(zkBenchSeconds(start) * perRow);

      start = TClock::now();
      int64_t count = 0;
      TzkSqlCondExp& tree = *c.tree;
      ours.Iterate([&] { count += tree.Evaluate(nullptr) == stTrue ? 1 : 0; });
      oursNs.push_back(zkBenchSeconds(start) * perRow);
      ourCount = count;

      start = TClock::now();
      int64_t visited = 0;
      ours.Iterate([&] { ++visited; });
      walkNs.push_back(zkBenchSeconds(start) * perRow);
      if (visited != o.Rows) zkBenchFail("the walk missed records");
    }
    if (sqliteCount != ourCount)
      zkBenchFail(std::string("different counts for ") + c.text + ": SQLite " + std::to_string(sqliteCount) +
                  ", ours " + std::to_string(ourCount));
    const double s = zkBenchMedian(sqliteNs);
    const double u = zkBenchMedian(oursNs);
    std::printf("%-40s %10.1f %10.1f %10.1f %8.2f %10lld\n", c.text, s, u, zkBenchMedian(walkNs), u > 0 ? s / u : 0.0,
                static_cast<long long>(ourCount));
  }

  // A stored function per row against the same expression inline.
  std::printf("\n%-40s %10s %10s\n", "no peer", "ns/row", "rows");
  const char* routines[] = {"f(a) > 50", "a * 2 > 50"};
  int64_t counts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (!o.Only.empty() && std::string(routines[i]).find(o.Only) == std::string::npos) continue;
    std::unique_ptr<TzkSqlCondExp> tree = TextCondition(routines[i], &root, tokens);
    PrepareTree(*tree);
    std::vector<double> ns;
    for (int run = 0; run < o.Runs; ++run) {
      const TClock::time_point start = TClock::now();
      int64_t count = 0;
      ours.Iterate([&] { count += tree->Evaluate(nullptr) == stTrue ? 1 : 0; });
      ns.push_back(zkBenchSeconds(start) * perRow);
      counts[i] = count;
    }
    std::printf("%-40s %10.1f %10lld\n", routines[i], zkBenchMedian(ns), static_cast<long long>(counts[i]));
  }
  if (o.Only.empty() && counts[0] != counts[1]) zkBenchFail("the stored function and the inline expression count different rows");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_expr_bench: %s\n", e.what());
    return 1;
  }
}
