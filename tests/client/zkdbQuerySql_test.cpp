// Queries on the real SQL engine component (TzkSqlEngine): SQL text run
// one-shot and prepared, result rows, parameters, master links, provider
// statements, and the failure message with the request log. Damaged or raw
// streams, canned failures of the parameter stages, returned parameter
// lists, live results and the engine's statement counts stay on the
// scripted engine (zkdbQuery_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CocoaBaseW.h"
#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkdbDatasetTestUtils.h"
#include "zkdbQuery.h"
#include "zkdbTable.h"
#include "zkllFormat.h"
#include "zksqlEngine.h"
#include "zksqlStartup.h"

namespace {

// Whether the tree builder makes a request of `text` (statements still to
// come answer "not supported yet").
bool Buildable(std::u16string_view text) {
  std::unique_ptr<TTokenList> tokens;
  TzkSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(text.data(), text.size(), tokens, false)) return false;
  TzkSQLParser parser(tokens.get());
  if (!parser.Parse()) return false;
  try {
    return zkSqlBuild(parser, text) != nullptr;
  } catch (const std::exception& e) {
    return std::string(e.what()).find("not supported yet") == std::string::npos;
  }
}

class SqlQueryTest : public DatasetTest {
 protected:
  void SetUp() override {
    engine_->SetActive(false);
    engine_->SetSqlEngine(sql_.get());
    DatasetTest::SetUp();
  }
  void TearDown() override {
    queries_.clear();
    DatasetTest::TearDown();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }
  TzkQuery& Query(std::string_view text, TzkDatabase* database = nullptr) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetName(zkFormat("Q%d", static_cast<int32_t>(queries_.size() + 1)));
    query->SetDatabase(database ? database : database_.get());
    query->SetTimeout(100000);
    query->SetSQL(text);
    queries_.push_back(std::move(query));
    return *queries_.back();
  }
  static std::vector<std::string> Sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
  }
  std::string FailureOf(TzkQuery& query, bool open) {
    try {
      if (open) {
        query.Open();
      } else {
        query.ExecSQL();
      }
    } catch (const EzkDatabaseError& e) {
      return e.what();
    }
    return "(no error)";
  }

  TzkSqlStarted sqlStarted_;
  TzkComponentPtr<TzkSqlEngine> sql_ = TComponent::Create<TzkSqlEngine>();
  std::vector<TzkComponentPtr<TzkQuery>> queries_;
};

TEST_F(SqlQueryTest, TextRunsOneShotAndPrepared) {
  Query("CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  TzkQuery& insert = Query("INSERT INTO T VALUES (:id, :name)");
  insert.ParamByName("id").SetAsInteger(1);
  insert.ParamByName("name").SetAsString("one");
  insert.ExecSQL();
  EXPECT_EQ(1, insert.RowsAffected());
  insert.Prepare();
  for (int i = 2; i <= 3; ++i) {
    insert.ParamByName("id").SetAsInteger(i);
    insert.ParamByName("name").SetAsString(zkFormat("n%d", i));
    insert.ExecSQL();
  }
  TzkQuery& select = Query("SELECT * FROM T");
  select.Open();
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), WalkFromFirst(select));
  select.Close();
  TzkQuery& one = Query("SELECT NAME FROM T WHERE ID = :id");
  one.Prepare();
  one.ParamByName("id").SetAsInteger(2);
  one.Open();
  EXPECT_EQ((std::vector<std::string>{"n2"}), WalkFromFirst(one, "NAME"));
  one.Close();
}

// A component that counts the removals it hears about (FreeNotification).
class TRemovalWatcher : public TComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TRemovalWatcher() = default;
  int removals = 0;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == opRemove) ++removals;
    TComponent::Notification(component, operation);
  }
};

const TzkClassInfo& TRemovalWatcher::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TRemovalWatcher", &TComponent::StaticClassInfo());
  return info;
}

// A component that records the state steps it hears of.
class TStepListener : public TzkComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TStepListener() = default;
  std::vector<std::string> steps;

  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override {
    if ((code == zkcnBeforeStateChange || code == zkcnAfterStateChange) && data != nullptr) {
      const auto* states = static_cast<const uint8_t*>(data);
      steps.push_back(zkFormat("%s %d-%d", code == zkcnBeforeStateChange ? "before" : "after",
                               static_cast<int32_t>(states[0]), static_cast<int32_t>(states[1])));
    }
    TzkComponent::ReceiveNotification(sender, code, data);
  }
};

const TzkClassInfo& TStepListener::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TStepListener", &TzkComponent::StaticClassInfo());
  return info;
}

// A query opened again on a result of the same fields takes the fields of
// its previous open back, reset to a new field's state; a result whose
// fields differ in order or width gets fields of its own layout (a field or
// conversion kept from the narrower one would cut the wider text), and the
// next one of the first layout reads right again. While closed the dataset
// lists no fields and owns no components.
TEST_F(SqlQueryTest, ResultLayoutKeptBetweenOpens) {
  Query("CREATE TABLE N (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  Query("CREATE TABLE W (ID INTEGER, NAME VARCHAR(30))").ExecSQL();
  Query("INSERT INTO N VALUES (1, 'one')").ExecSQL();
  Query("INSERT INTO N VALUES (2, 'two')").ExecSQL();
  Query("INSERT INTO W VALUES (3, 'a name longer than ten')").ExecSQL();
  TzkQuery& query = Query("SELECT ID, NAME FROM N WHERE ID = :id");
  query.ParamByName("id").SetAsInteger(1);
  query.Open();
  query.Close();
  EXPECT_EQ(0, query.ComponentCount());
  query.Open();
  TField* id = query.FieldByName("ID");
  TField* name = query.FieldByName("NAME");
  EXPECT_EQ("one", name->AsString());
  name->SetReadOnly(true);
  name->SetTransliterate(false);
  name->SetTag(5);
  int changes = 0;
  name->OnChange = [&](TField*) { ++changes; };
  query.Close();
  EXPECT_EQ(0, query.FieldCount());
  EXPECT_EQ(0, query.ComponentCount());

  query.ParamByName("id").SetAsInteger(2);
  query.Open();
  ASSERT_EQ(2, query.FieldCount());
  EXPECT_EQ(id, query.Fields(0));
  EXPECT_EQ(name, query.Fields(1));
  EXPECT_EQ(2, id->AsInteger());
  EXPECT_EQ("two", name->AsString());
  EXPECT_FALSE(name->ReadOnly());
  EXPECT_TRUE(name->Transliterate());
  EXPECT_EQ(0, name->Tag());
  name->Change();
  EXPECT_EQ(0, changes);
  EXPECT_EQ(&query, name->DataSet());
  EXPECT_EQ(2, query.ComponentCount());
  query.Close();

  struct TCase {
    const char* text;
    std::vector<std::string> names;
    int nameSize;
    const char* nameValue;
  };
  const TCase cases[] = {
      {"SELECT NAME, ID FROM N WHERE ID = 1", {"NAME", "ID"}, 10, "one"},
      {"SELECT ID, NAME FROM W", {"ID", "NAME"}, 30, "a name longer than ten"},
      {"SELECT ID, NAME FROM N WHERE ID = 2", {"ID", "NAME"}, 10, "two"},
      {"SELECT ID, NAME FROM W", {"ID", "NAME"}, 30, "a name longer than ten"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    query.SetSQL(c.text);
    query.Open();
    std::vector<std::string> names;
    for (int i = 0; i < query.FieldCount(); ++i) names.push_back(query.Fields(i)->FieldName());
    EXPECT_EQ(c.names, names);
    EXPECT_EQ(c.nameSize, query.FieldByName("NAME")->Size());
    EXPECT_EQ(c.nameValue, query.FieldByName("NAME")->AsString());
    EXPECT_EQ(1u, WalkFromFirst(query).size());
    query.Close();
  }

  // A field someone watches is freed at close as before: the watcher hears
  // of it, and the next open makes new fields.
  auto watcher = TComponent::Create<TRemovalWatcher>();
  query.Open();
  query.FieldByName("NAME")->FreeNotification(watcher.get());
  query.Close();
  EXPECT_EQ(1, watcher->removals);
  EXPECT_EQ(0, query.ComponentCount());
  query.Open();
  EXPECT_EQ("a name longer than ten", query.FieldByName("NAME")->AsString());
  query.Close();

  // Freed while open with its layout kept: the close on the way still reads
  // the fields through their conversions.
  query.Open();
  query.Close();
  std::string seen;
  query.BeforeClose = [&](TDataSet* dataSet) { seen = dataSet->FieldByName("NAME")->AsString(); };
  query.Open();
  ASSERT_EQ(&query, queries_.back().get());
  queries_.pop_back();
  EXPECT_EQ("a name longer than ten", seen);
}

// A freed query hands the layout it kept to its database; the next query
// opening on the same fields takes it (the database then holds none), with
// the fields reset to a new field's state and definitions of their own. A
// query opening while the layout is taken, or on other fields (order,
// width), builds its own; a watched field is not kept, yet the layout still
// serves. At most four layouts wait (those left go with the database).
TEST_F(SqlQueryTest, ResultLayoutHandedOnThroughTheDatabase) {
  Query("CREATE TABLE N (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  Query("CREATE TABLE W (ID INTEGER, NAME VARCHAR(30))").ExecSQL();
  Query("INSERT INTO N VALUES (1, 'one')").ExecSQL();
  Query("INSERT INTO N VALUES (2, 'two')").ExecSQL();
  Query("INSERT INTO W VALUES (3, 'a name longer than ten')").ExecSQL();
  EXPECT_EQ(0, database_->KeptLayoutCount());
  auto open = [&](const char* text) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetDatabase(database_.get());
    query->SetSQL(text);
    query->Open();
    return query;
  };

  auto first = open("SELECT ID, NAME FROM N WHERE ID = 1");
  TField* name = first->FieldByName("NAME");
  EXPECT_EQ("one", name->AsString());
  name->SetReadOnly(true);
  name->SetTransliterate(false);
  name->SetTag(5);
  int changes = 0;
  name->OnChange = [&](TField*) { ++changes; };
  first->Close();
  EXPECT_EQ(0, database_->KeptLayoutCount());  // a closed query keeps its own
  first.reset();
  EXPECT_EQ(1, database_->KeptLayoutCount());

  auto second = open("SELECT ID, NAME FROM N WHERE ID = 2");
  EXPECT_EQ(0, database_->KeptLayoutCount());
  ASSERT_EQ(2, second->FieldCount());
  ASSERT_EQ(2, second->FieldDefs().Count());
  EXPECT_EQ("NAME", second->FieldDefs()[1].Name);
  EXPECT_EQ(10, second->FieldDefs()[1].Size);
  TField* taken = second->FieldByName("NAME");
  EXPECT_EQ(2, second->FieldByName("ID")->AsInteger());
  EXPECT_EQ("two", taken->AsString());
  EXPECT_FALSE(taken->ReadOnly());
  EXPECT_TRUE(taken->Transliterate());
  EXPECT_EQ(0, taken->Tag());
  taken->Change();
  EXPECT_EQ(0, changes);
  EXPECT_EQ(second.get(), taken->DataSet());
  EXPECT_EQ(second.get(), taken->Owner());
  EXPECT_EQ(2, second->ComponentCount());

  // The same fields while the layout is taken: a layout of its own.
  auto third = open("SELECT ID, NAME FROM N WHERE ID = 1");
  EXPECT_NE(taken, third->FieldByName("NAME"));
  EXPECT_EQ("one", third->FieldByName("NAME")->AsString());
  EXPECT_EQ("two", taken->AsString());
  second.reset();
  third.reset();
  EXPECT_EQ(2, database_->KeptLayoutCount());

  struct TCase {
    const char* text;
    const char* field;
    int size;  // of a text field (0: not a text)
    const char* value;
    int keptWhileOpen;  // layouts the database holds while the query is open
  };
  const TCase cases[] = {
      {"SELECT ID, NAME FROM W", "NAME", 30, "a name longer than ten", 2},
      {"SELECT NAME, ID FROM N WHERE ID = 1", "NAME", 10, "one", 3},
      {"SELECT ID, NAME FROM W", "NAME", 30, "a name longer than ten", 3},
      {"SELECT ID, NAME FROM N WHERE ID = 2", "NAME", 10, "two", 3},
      {"SELECT ID FROM N WHERE ID = 1", "ID", 0, "1", 4},
      {"SELECT NAME FROM N WHERE ID = 1", "NAME", 10, "one", 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto query = open(c.text);
    EXPECT_EQ(c.keptWhileOpen, database_->KeptLayoutCount());
    if (c.size > 0) EXPECT_EQ(c.size, query->FieldByName(c.field)->Size());
    EXPECT_EQ(c.value, query->FieldByName(c.field)->AsString());
    EXPECT_EQ(1u, WalkFromFirst(*query, c.field).size());
  }
  EXPECT_EQ(static_cast<int>(TzkDatabase::kMaxKeptLayouts), database_->KeptLayoutCount());

  // A watched field is freed at close (the watcher hears of it); the layout
  // handed on makes new fields for the next query.
  auto watcher = TComponent::Create<TRemovalWatcher>();
  auto watched = open("SELECT ID, NAME FROM N WHERE ID = 1");
  watched->FieldByName("NAME")->FreeNotification(watcher.get());
  watched.reset();
  EXPECT_EQ(1, watcher->removals);
  auto next = open("SELECT ID, NAME FROM N WHERE ID = 2");
  EXPECT_EQ("two", next->FieldByName("NAME")->AsString());
  EXPECT_EQ(2, next->ComponentCount());
}

// The definitions a kept layout was built with are one list shared by the
// layout and each query opening on it: a query that changes its own
// definitions (open or closed, any way) changes a copy, and the layout
// still gives the next query, or the same query's next open, the
// definitions of its fields.
TEST_F(SqlQueryTest, KeptLayoutDefinitionsSurviveAQueryChangingItsOwn) {
  Query("CREATE TABLE N (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  Query("INSERT INTO N VALUES (1, 'one')").ExecSQL();
  const char* const text = "SELECT ID, NAME FROM N WHERE ID = 1";
  auto open = [&] {
    auto query = TComponent::Create<TzkQuery>();
    query->SetDatabase(database_.get());
    query->SetSQL(text);
    query->Open();
    return query;
  };
  auto expectLayout = [](TzkQuery& query) {
    const TFieldDefs& defs = std::as_const(query).FieldDefs();
    ASSERT_EQ(2, defs.Count());
    EXPECT_EQ("ID", defs[0].Name);
    EXPECT_EQ(1, defs[0].FieldNo);
    EXPECT_EQ("NAME", defs[1].Name);
    EXPECT_EQ(10, defs[1].Size);
    EXPECT_FALSE(defs[1].Required());
    ASSERT_EQ(2, query.FieldCount());
    EXPECT_EQ(10, query.FieldByName("NAME")->Size());
    EXPECT_EQ("one", query.FieldByName("NAME")->AsString());
  };
  struct TCase {
    const char* what;
    bool whileOpen;
    void (*change)(TFieldDefs&);
  };
  const TCase cases[] = {
      {"size while open", true, [](TFieldDefs& d) { d[1].Size = 99; }},
      {"size while closed", false, [](TFieldDefs& d) { d[1].Size = 99; }},
      {"name while closed", false, [](TFieldDefs& d) { d[0].Name = "X"; }},
      {"required while closed", false, [](TFieldDefs& d) { d.Find("name").SetRequired(true); }},
      {"added while closed", false, [](TFieldDefs& d) { d.Add("EXTRA", ftInteger); }},
      {"cleared while closed", false, [](TFieldDefs& d) { d.Clear(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = open();
    expectLayout(*first);
    if (!c.whileOpen) first->Close();
    c.change(first->FieldDefs());
    first->Close();
    first->Open();  // the same query again: its layout's definitions
    expectLayout(*first);
    c.change(first->FieldDefs());
    first.reset();  // handed on with a changed copy in the freed query
    auto next = open();
    expectLayout(*next);
  }
}

// A freed query's cursor holder, linked to its database and otherwise as
// new, waits there (in none of its cursor lists) for the next dataset bound
// to that database, which takes it named after itself and entered in the
// list of its kind; the database's stop then closes that dataset, and the
// table's free gives the holder back again. A holder someone attached to,
// one with a handler or a tag, or one left started is freed instead (the
// listener hears its end). At most four wait; they go with the database.
TEST_F(SqlQueryTest, CursorHolderHandedOnThroughTheDatabase) {
  Query("CREATE TABLE T (ID INTEGER)").ExecSQL();
  Query("INSERT INTO T VALUES (1)").ExecSQL();
  MakePeople();
  const int cursors = database_->CursorCount();
  const int statements = database_->StatementCursorCount();
  const int tables = database_->TableCursorCount();
  auto make = [&](const char* name) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetName(name);
    query->SetDatabase(database_.get());
    query->SetSQL("SELECT ID FROM T");
    return query;
  };
  auto first = make("First");
  TzkCursor* holder = first->CursorHolder();
  EXPECT_EQ(cursors + 1, database_->CursorCount());
  first->Open();
  first.reset();
  EXPECT_EQ(1, database_->KeptCursorHolderCount());
  EXPECT_EQ(cursors, database_->CursorCount());
  EXPECT_EQ(statements, database_->StatementCursorCount());

  auto second = make("Second");
  EXPECT_EQ(0, database_->KeptCursorHolderCount());
  ASSERT_EQ(holder, second->CursorHolder());
  EXPECT_EQ("Second_Cursor", holder->Name());
  EXPECT_EQ(second.get(), holder->Dataset());
  EXPECT_EQ(database_.get(), holder->Database());
  EXPECT_EQ(statements + 1, database_->StatementCursorCount());
  second->Open();
  EXPECT_EQ((std::vector<std::string>{"1"}), WalkFromFirst(*second));
  database_->Deactivate();
  EXPECT_FALSE(second->Active());
  database_->Activate();
  second.reset();
  EXPECT_EQ(1, database_->KeptCursorHolderCount());

  // A table takes it as a table's holder.
  auto table = TComponent::Create<TzkTable>();
  table->SetName("People1");
  table->SetDatabase(database_.get());
  table->SetTableName("People");
  table->SetIndexName("ByID");
  ASSERT_EQ(holder, table->CursorHolder());
  EXPECT_EQ("People1_Cursor", holder->Name());
  EXPECT_EQ(tables + 1, database_->TableCursorCount());
  EXPECT_EQ(statements, database_->StatementCursorCount());
  table->Open();
  EXPECT_EQ(5u, WalkFromFirst(*table).size());
  table.reset();
  EXPECT_EQ(tables, database_->TableCursorCount());
  EXPECT_EQ(1, database_->KeptCursorHolderCount());

  auto listener = TComponent::Create<TStepListener>();
  struct TCase {
    const char* what;
    std::function<void(TzkQuery&)> change;
  };
  const TCase notKept[] = {
      {"a listener", [&](TzkQuery& q) { q.CursorHolder()->AttachComponent(listener.get()); }},
      {"a handler", [](TzkQuery& q) { q.CursorHolder()->OnStateChanged = [](TComponent*) {}; }},
      {"a tag", [](TzkQuery& q) { q.CursorHolder()->SetTag(7); }},
      {"left started", [](TzkQuery& q) { q.CursorHolder()->Activate(); }},
  };
  for (const TCase& c : notKept) {
    SCOPED_TRACE(c.what);
    auto query = make("Changed");
    c.change(*query);
    query.reset();
    EXPECT_EQ(0, database_->KeptCursorHolderCount());
    auto next = make("Next");
    EXPECT_FALSE(static_cast<bool>(next->CursorHolder()->OnStateChanged));
    EXPECT_EQ(0, next->CursorHolder()->Tag());
    EXPECT_FALSE(next->CursorHolder()->GetActive());
    next->Open();
    EXPECT_EQ((std::vector<std::string>{"1"}), WalkFromFirst(*next));
    next.reset();
    EXPECT_EQ(1, database_->KeptCursorHolderCount());
  }
  EXPECT_TRUE(listener->IsLinkedOnlyTo(nullptr));

  std::vector<TzkComponentPtr<TzkQuery>> many;
  for (int i = 0; i < 6; ++i) many.push_back(make(""));
  EXPECT_EQ("_Cursor", many.back()->CursorHolder()->Name());
  many.clear();
  EXPECT_EQ(static_cast<int>(TzkDatabase::kMaxKeptHolders), database_->KeptCursorHolderCount());
  EXPECT_EQ(cursors, database_->CursorCount());
}

// A database being freed keeps no holder from the start of its end: its
// deactivation closes its datasets before it announces the end, and a
// dataset freed then (here from another dataset's AfterClose) frees its
// holder instead of leaving it in a list the database no longer frees.
TEST_F(SqlQueryTest, DatabaseBeingFreedKeepsNoCursorHolder) {
  Query("CREATE TABLE T (ID INTEGER)").ExecSQL();
  auto database = MakeDatabase("/data", "Other");
  database->Activate();
  auto make = [&](const char* name) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetName(name);
    query->SetDatabase(database.get());
    query->SetSQL("SELECT ID FROM T");
    return query;
  };
  auto open = make("Open");
  auto freed = make("Freed");
  open->Open();
  int keptAfterFree = -1;
  TzkDatabase* const ending = database.get();
  open->AfterClose = [&](TDataSet*) {
    if (!freed) return;
    freed.reset();
    keptAfterFree = ending->KeptCursorHolderCount();
  };
  database.reset();
  EXPECT_FALSE(freed);
  EXPECT_EQ(0, keptAfterFree);
  EXPECT_FALSE(open->Active());
  open.reset();
}

// A freed query hands the room of its emptied field and buffer lists on
// with its layout. A query of that shape with a field of its own takes the
// layout yet keeps its own field list; one without takes the room too;
// each reads its own rows.
TEST_F(SqlQueryTest, KeptLayoutListRoomLeavesOwnFieldsAlone) {
  Query("CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  Query("INSERT INTO T VALUES (1, 'one'), (2, 'two')").ExecSQL();
  auto make = [&] {
    auto query = TComponent::Create<TzkQuery>();
    query->SetDatabase(database_.get());
    query->SetSQL("SELECT ID, NAME FROM T");
    return query;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto first = make();
    first->Open();
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), WalkFromFirst(*first, "NAME"));
    first.reset();
    auto own = make();
    TField* id = TComponent::CreateOwned<TIntegerField>(*own);
    id->SetFieldName("ID");
    own->Open();
    ASSERT_EQ(1, own->FieldCount());
    EXPECT_EQ(id, own->Fields(0));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), WalkFromFirst(*own));
    own.reset();
    auto plain = make();
    plain->Open();
    EXPECT_EQ(2, plain->FieldCount());
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), WalkFromFirst(*plain, "NAME"));
  }
}

// Fields put back from a kept layout beyond the 64th column: a wide result
// read twice through one-shot queries (the second takes the first one's
// fields back) gives every column its own value.
TEST_F(SqlQueryTest, KeptLayoutPutsBackFieldsOfAWideResult) {
  constexpr int kColumns = 70;
  std::string create = "CREATE TABLE W (C0 INTEGER";
  std::string insert = "INSERT INTO W VALUES (0";
  for (int i = 1; i < kColumns; ++i) {
    create += zkFormat(", C%d INTEGER", i);
    insert += zkFormat(", %d", i * 10);
  }
  Query(create + ")").ExecSQL();
  Query(insert + ")").ExecSQL();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto query = TComponent::Create<TzkQuery>();
    query->SetDatabase(database_.get());
    query->SetSQL("SELECT * FROM W");
    query->Open();
    ASSERT_EQ(kColumns, query->FieldCount());
    for (int i = 0; i < kColumns; ++i) {
      EXPECT_EQ(zkFormat("C%d", i), query->Fields(i)->FieldName());
      EXPECT_EQ(i * 10, query->Fields(i)->AsInteger());
    }
  }
}

// The record buffers a query's layout keeps from one open serve the next
// only at their own size: persistent fields with a calculated one added
// between opens make larger buffers (the calculated area after the
// record), and a query freed hands the buffers on with the layout to the
// next query of that shape; every open reads its own values.
TEST_F(SqlQueryTest, KeptRecordBuffersServeOnlyTheirSize) {
  Query("CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  Query("INSERT INTO T VALUES (1, 'one'), (2, 'two')").ExecSQL();
  TzkQuery& query = Query("SELECT ID, NAME FROM T");
  query.Open();
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), WalkFromFirst(query, "NAME"));
  const int plain = query.BufferSize();
  query.Close();
  TField* id = TComponent::CreateOwned<TIntegerField>(query);
  id->SetFieldName("ID");
  TField* name = TComponent::CreateOwned<TStringField>(query);
  name->SetFieldName("NAME");
  name->SetSize(10);
  TField* calc = TComponent::CreateOwned<TStringField>(query);
  calc->SetFieldName("LABEL");
  calc->SetSize(40);
  calc->SetFieldKind(fkCalculated);
  query.OnCalcFields = [&](TDataSet*) { calc->SetAsString("label of " + name->AsString() + " and more text"); };
  query.Open();
  EXPECT_GT(query.BufferSize(), plain);
  EXPECT_EQ((std::vector<std::string>{"label of one and more text", "label of two and more text"}),
            WalkFromFirst(query, "LABEL"));
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), WalkFromFirst(query));
  query.Close();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto once = TComponent::Create<TzkQuery>();
    once->SetDatabase(database_.get());
    once->SetSQL(round == 0 ? "SELECT ID, NAME FROM T WHERE ID = 2" : "SELECT ID, NAME FROM T WHERE ID = 1");
    once->Open();
    EXPECT_EQ(plain, once->BufferSize());
    EXPECT_EQ((std::vector<std::string>{round == 0 ? "two" : "one"}), WalkFromFirst(*once, "NAME"));
  }
}

// An open and a close of a query step its cursor holder up and down; the
// steps reach whoever is attached to the holder (before and after each),
// and a stopped database is brought up by the open.
TEST_F(SqlQueryTest, HolderStepsReachItsListeners) {
  Query("CREATE TABLE T (ID INTEGER)").ExecSQL();
  Query("INSERT INTO T VALUES (1)").ExecSQL();
  TzkQuery& query = Query("SELECT ID FROM T");
  auto listener = TComponent::Create<TStepListener>();
  for (const bool listening : {false, true, false}) {
    SCOPED_TRACE(listening);
    if (listening) query.CursorHolder()->AttachComponent(listener.get());
    if (!listening) query.CursorHolder()->DetachComponent(listener.get());
    listener->steps.clear();
    query.Open();
    EXPECT_EQ((std::vector<std::string>{"1"}), WalkFromFirst(query));
    query.Close();
    const std::vector<std::string> heard =
        listening ? std::vector<std::string>{"before 0-2", "after 0-2", "before 2-3", "after 2-3", "before 3-2",
                                             "after 3-2", "before 2-0", "after 2-0"}
                  : std::vector<std::string>{};
    EXPECT_EQ(heard, listener->steps);
    EXPECT_EQ(TzkComponentState::Started, database_->State());
  }
  database_->Deactivate();
  query.Open();
  EXPECT_EQ(TzkComponentState::Started, database_->State());
  EXPECT_EQ((std::vector<std::string>{"1"}), WalkFromFirst(query));
  database_->Deactivate();
  EXPECT_FALSE(query.Active());
}

// With ParamCheck off the text keeps its ":name" forms on the way to the
// engine, which takes them as parameters by position: the values of Params
// in their order.
TEST_F(SqlQueryTest, NamesKeptInTheTextAreParametersByPosition) {
  Query("CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  Query("INSERT INTO T VALUES (1, 'a'), (2, 'b'), (3, 'c')").ExecSQL();
  TzkQuery& query = Query("");
  query.SetParamCheck(false);
  query.Params().CreateParam(ftInteger, "low", ptInput).SetAsInteger(2);
  query.Params().CreateParam(ftString, "name", ptInput).SetAsString("c");
  query.SetSQL("SELECT NAME FROM T WHERE ID >= :low AND NAME<>:name");
  query.Open();
  EXPECT_EQ((std::vector<std::string>{"b"}), WalkFromFirst(query, "NAME"));
  query.Close();
}

TEST_F(SqlQueryTest, FailuresNameTheStageAndCarryTheRequestLog) {
  const std::string prepare = FailureOf(Query("SELEC 1"), false);
  EXPECT_NE(std::string::npos, prepare.find("Query preparation failed")) << prepare;
  EXPECT_NE(std::string::npos, prepare.find("Syntax error at line 1 pos 7")) << prepare;
  TzkQuery& failing = Query("#L +\nINSERT INTO Missing VALUES (1)");
  const std::string exec = FailureOf(failing, false);
  EXPECT_NE(std::string::npos, exec.find("Query execution failed")) << exec;
  EXPECT_NE(std::string::npos, exec.find("Missing")) << exec;
  // The request log comes back from the "SqlLog" segment.
  ASSERT_GT(failing.LogLines().Count(), 0);
  EXPECT_NE(std::string::npos, failing.LogLines()[0].find("Engine version")) << failing.LogLines()[0];
}

// An UPDATE runs directly with its parameters by position; the reply gives
// rows affected and the request log; opened, a statement without result
// rows leaves the dataset closed instead of browsing a missing cursor.
TEST_F(SqlQueryTest, ExecSQLReadsTheReply) {
  MakePeople();
  TzkQuery& query = Query("#L +\nUPDATE People SET City = :c WHERE ID > :id");
  EXPECT_EQ(-1, query.RowsAffected());
  query.ParamByName("c").SetAsString("Troms\xF8");
  query.ParamByName("id").SetAsInteger(3);
  query.ExecSQL();
  EXPECT_EQ(2, query.RowsAffected());
  EXPECT_GT(query.LogLines().Count(), 0);
  TzkQuery& read = Query("SELECT City FROM People WHERE ID = 5");
  read.Open();
  EXPECT_EQ((std::vector<std::string>{"Troms\xF8"}), WalkFromFirst(read, "City"));
  read.Close();
  query.ParamByName("id").SetAsInteger(0);
  query.Open();
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(5, query.RowsAffected());
}

// A direct execution needs its database started: one that is runs the
// statement without bringing up the query's holder; one that is not is
// brought up through the holder (which then follows it down again), and
// every execution writes its row.
TEST_F(SqlQueryTest, DirectExecutionBringsUpAStoppedDatabase) {
  Query("CREATE TABLE T (ID INTEGER)").ExecSQL();
  TzkQuery& insert = Query("INSERT INTO T VALUES (1)");
  insert.ExecSQL();
  EXPECT_EQ(1, insert.RowsAffected());
  EXPECT_FALSE(insert.CursorHolder()->GetActive());
  for (int round = 0; round < 2; ++round) {
    database_->Deactivate();
    ASSERT_NE(database_->State(), TzkComponentState::Started);
    insert.ExecSQL();
    EXPECT_EQ(1, insert.RowsAffected());
    EXPECT_EQ(database_->State(), TzkComponentState::Started);
    EXPECT_TRUE(insert.CursorHolder()->GetActive());
  }
  database_->Deactivate();
  EXPECT_FALSE(insert.CursorHolder()->GetActive());
  database_->Activate();
  TzkQuery& count = Query("SELECT COUNT(*) AS N FROM T");
  count.Open();
  EXPECT_EQ((std::vector<std::string>{"3"}), WalkFromFirst(count, "N"));
  count.Close();
}

// A SELECT opens like a table, read-only; ExecSQL of it frees the result cursor at once (the table can then be
// opened exclusively); ExecSQL on an open query is refused.
TEST_F(SqlQueryTest, SelectOpensAndExecSQLFreesTheCursor) {
  MakePeople();
  TzkQuery& query = Query("SELECT * FROM People");
  query.Open();
  EXPECT_TRUE(query.Active());
  EXPECT_EQ(5u, WalkFromFirst(query).size());
  EXPECT_FALSE(query.CanModify());
  EXPECT_EQ(SDataSetOpen, MessageOf([&] { query.ExecSQL(); }));
  query.Close();

  query.ExecSQL();
  TzkTable& table = Table("People");
  table.SetExclusive(true);
  table.Open();
  EXPECT_TRUE(table.Active());
  table.Close();
}

// A detail query reopens with the master's values on every master record;
// a parameter given a value of its own keeps it.
TEST_F(SqlQueryTest, MasterLinkParameters) {
  MakePeople();
  TzkTable& master = Table("People");
  auto source = TComponent::Create<TDataSource>();
  source->SetDataSet(&master);
  TzkQuery& detail = Query("SELECT * FROM People WHERE ID = :ID OR Name = :Name");
  detail.ParamByName("Name").SetAsString("eve");
  detail.SetDataSource(source.get());
  master.Open();
  detail.Open();
  EXPECT_EQ((std::vector<std::string>{"1", "5"}), Sorted(WalkFromFirst(detail)));
  master.Next();
  EXPECT_TRUE(detail.Active());
  EXPECT_EQ((std::vector<std::string>{"2", "5"}), Sorted(WalkFromFirst(detail)));
  detail.Close();
  master.Close();
  source->SetDataSet(nullptr);
}

// "?" placeholders of a provider's statement become parameters in text
// order; a "?" inside a string literal or a comment is text, so the
// parameters do not shift. The opened query is handed over when asked for,
// a failing one too.
TEST_F(SqlQueryTest, PSExecuteStatementKeepsLiteralQuestionMarks) {
  MakePeople();
  TzkTable& table = Table("People");
  TParams params;
  params.CreateParam(ftInteger, "", ptInput).SetAsInteger(10);
  params.CreateParam(ftString, "", ptInput).SetAsString("Oslo");
  EXPECT_EQ(3, table.PSExecuteStatement(
                   "UPDATE People SET Name = 'who?', ID = ID + ? WHERE City = ? /* why? */", params));
  TzkComponentPtr<TzkQuery> result;
  EXPECT_EQ(-1, table.PSExecuteStatement("SELECT * FROM People WHERE Name = 'who?'", TParams(), &result));
  ASSERT_NE(nullptr, result);
  EXPECT_TRUE(result->Active());
  EXPECT_EQ((std::vector<std::string>{"13", "14", "15"}), Sorted(WalkFromFirst(*result)));
  result.reset();
  EXPECT_NE(0, CodeOf([&] { table.PSExecuteStatement("DELETE FROM Nowhere", TParams(), &result); }));
  EXPECT_NE(nullptr, result);
}

// The provider's text and parameters: the table name and order read from
// the text, Params replaced as given and sent by position.
TEST_F(SqlQueryTest, QueryProviderText) {
  MakePeople();
  TzkQuery& query = Query("SELECT * FROM People ORDER BY Name");
  EXPECT_EQ("People", query.PSGetTableName());
  ASSERT_NE(nullptr, query.PSGetDefaultOrder());
  EXPECT_EQ("Name", query.PSGetDefaultOrder()->Fields);
  query.PSSetCommandText("DELETE FROM People WHERE ID = :a");
  EXPECT_EQ("People", query.PSGetTableName());
  EXPECT_EQ(nullptr, query.PSGetDefaultOrder());
  TParams given;
  given.CreateParam(ftInteger, "z", ptInput).SetAsInteger(3);
  query.PSSetParams(given);
  query.PSExecute();
  EXPECT_EQ(1, query.RowsAffected());
  TzkQuery& rest = Query("SELECT ID FROM People");
  rest.Open();
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4", "5"}), Sorted(WalkFromFirst(rest)));
  rest.Close();
}

// The tool's main road: ALTER TABLE through a query on a database pointed
// at a hotel folder, with the texts the table-structure window sends.
TEST_F(SqlQueryTest, AlterTableAddColumnThroughQuery) {
  fs_.CreateFolder("/hotel");
  auto db = MakeDatabase("/hotel", "HotelDb");
  db->Activate();
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  ASSERT_EQ(0, db->EngineDatabase()->CreateTable(false, "T", false, 0, dict.get(), "")) << Parked();
  auto table = TComponent::Create<TzkTable>();
  table->SetName("T1");
  table->SetDatabase(db.get());
  table->SetTableName("T");
  table->Open();
  for (int i = 1; i <= 3; ++i) {
    table->Append();
    table->FieldByName("ID")->SetAsInteger(i);
    table->Post();
  }
  EXPECT_EQ(nullptr, table->FindField("F"));
  table->Close();

  auto query = TComponent::Create<TzkQuery>();
  query->SetName("Q1");
  query->SetDatabase(db.get());
  query->SetTimeout(100000);
  query->SetSQL(" ALTER TABLE T ADD COLUMN F SHORTSTRING(20)");
  query->ExecSQL();

  table->Open();
  ASSERT_NE(nullptr, table->FindField("F"));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), WalkFromFirst(*table));
  table->Close();

  const auto exec = [&](const std::string& text) {
    query->SetSQL(text);
    query->ExecSQL();
  };
  const auto failure = [&](const std::string& text) {
    try {
      exec(text);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  exec(" ALTER TABLE T DROP COLUMN F");
  table->Open();
  EXPECT_EQ(nullptr, table->FindField("F"));
  table->Close();

  auto account = std::make_unique<TzkDataDictionary>();
  account->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  account->GetFieldsDescriptor()->AddField("acct_name", "", nullptr, zktNullString, 30, 0, false);
  ASSERT_EQ(0, db->EngineDatabase()->CreateTable(false, "Account", false, 0, account.get(), "")) << Parked();
  auto accounts = TComponent::Create<TzkTable>();
  accounts->SetName("A1");
  accounts->SetDatabase(db.get());
  accounts->SetTableName("Account");
  exec("create index \"ACCT_NAME\" on account(acct_name ignore case)");
  exec("DROP INDEX ACCOUNT.Acct_Name");
  EXPECT_NE("", failure("DROP INDEX ACCOUNT.Acct_Name"));

  // A table held elsewhere: the statement cannot open it exclusively.
  accounts->Open();
  const std::string held = failure(" ALTER TABLE ACCOUNT ADD COLUMN ZIP SHORTSTRING(10)");
  EXPECT_NE(std::string::npos, held.find("Query execution failed: ")) << held;
  accounts->Close();
}

// The Expand Field statements: the column is copied through a TEMP column
// and comes back wider, every value kept.
TEST_F(SqlQueryTest, ExpandFieldThroughQuery) {
  ASSERT_TRUE(Buildable(u"UPDATE ACCOUNT SET TEMPacct_name=acct_name"));
  fs_.CreateFolder("/hotel");
  auto db = MakeDatabase("/hotel", "HotelDb");
  db->Activate();
  TzkQuery& query = Query("", db.get());
  const auto exec = [&](const std::string& text) {
    query.SetSQL(text);
    query.ExecSQL();
  };
  const auto failure = [&](const std::string& text) {
    try {
      exec(text);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  auto account = std::make_unique<TzkDataDictionary>();
  account->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  account->GetFieldsDescriptor()->AddField("acct_name", "", nullptr, zktNullString, 30, 0, false);
  ASSERT_EQ(0, db->EngineDatabase()->CreateTable(false, "Account", false, 0, account.get(), "")) << Parked();
  auto accounts = TComponent::Create<TzkTable>();
  accounts->SetName("A1");
  accounts->SetDatabase(db.get());
  accounts->SetTableName("Account");
  accounts->Open();
  int32_t id = 0;
  for (const char* name : {"Alpha", "Beta"}) {
    accounts->Append();
    accounts->FieldByName("ID")->SetAsInteger(++id);
    accounts->FieldByName("acct_name")->SetAsString(name);
    accounts->Post();
  }
  accounts->Close();
  for (const char* text : {"ALTER TABLE ACCOUNT ADD COLUMN TEMPacct_name VARCHAR(60)",
                           "UPDATE ACCOUNT SET TEMPacct_name=acct_name", "ALTER TABLE ACCOUNT DROP COLUMN acct_name",
                           "ALTER TABLE ACCOUNT ADD COLUMN acct_name VARCHAR(60)",
                           "UPDATE ACCOUNT SET acct_name=TEMPacct_name",
                           "ALTER TABLE ACCOUNT DROP COLUMN TEMPacct_name"})
    exec(text);
  accounts->Open();
  EXPECT_EQ(nullptr, accounts->FindField("TEMPacct_name"));
  accounts->First();
  EXPECT_EQ("Alpha", accounts->FieldByName("acct_name")->AsString());
  accounts->Close();
  // A narrowing that would cut a value fails at its first UPDATE.
  exec("ALTER TABLE ACCOUNT ADD COLUMN TEMPacct_name VARCHAR(3)");
  EXPECT_NE("", failure("UPDATE ACCOUNT SET TEMPacct_name=acct_name"));
}

}  // namespace
