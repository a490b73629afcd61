// The catalogue's row sources over a real routine store: functions,
// procedures and views with their stored texts, triggers rebuilt from their
// node streams, function and procedure arguments (result row first), and
// the locale, code-page and alias lists. Test node classes stand in for the
// CREATE statement nodes: they implement the node-reading interfaces and
// are stored through the store like the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zkllUtils.h"
#include "zksqlMetaRoutineTables.h"
#include "zksqlMetaTables.h"
#include "zksqlNodeStream.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlResultTableTestFixture.h"
#include "zksrServerDatabase.h"

namespace {

// Plays a CREATE FUNCTION or CREATE PROCEDURE node. Tests fill the public fields and save the
// node; the row sources later read back another instance, so only what SaveToPSM writes can reach
// their rows.
class TzkSqlTestRoutineNode : public TzkSqlTestStatement, public IzkSqlRoutineSignature {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestStatement::TzkSqlTestStatement;
  int32_t GetArgumentCount() const override { return static_cast<int32_t>(args.size()); }
  // Uses at(), so an index outside the list throws std::out_of_range instead of reading past the
  // end.
  TzkSqlRoutineArgument GetArgument(int32_t index) const override { return args.at(index); }
  TzkFieldType GetResultType() const override { return resultType; }
  int32_t GetResultTypeKind() const override { return resultKind; }
  int32_t GetResultUnits() const override { return resultUnits; }
  int32_t GetResultDecimals() const override { return resultDecimals; }
  bool GetReturnsTable() const override { return returnsTable; }
  // The order and width of these writes are the stream's format. LoadFromPSM must read the same
  // items in the same order, because nothing in the stream marks where a field begins.
  void SaveToPSM(TzkSqlPSMWriter& writer) const override {
    // The argument count goes first, since the reader needs it to know how many groups of five
    // items follow.
    writer.WriteInteger(static_cast<int32_t>(args.size()));
    for (const TzkSqlRoutineArgument& a : args) {
      writer.WriteString(a.Name);
      writer.WriteByte(a.Type);
      writer.WriteInteger(a.Units);
      writer.WriteInteger(a.Decimals);
      writer.WriteByte(a.Kind);
    }
    writer.WriteByte(resultType);
    writer.WriteInteger(resultKind);
    writer.WriteInteger(resultUnits);
    writer.WriteInteger(resultDecimals);
    writer.WriteBoolean(returnsTable);
  }
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    // Sizing the list to the stored count replaces whatever length it had, and the loop then
    // overwrites every field of each argument.
    args.resize(reader.ReadCount());
    for (TzkSqlRoutineArgument& a : args) {
      a.Name = reader.ReadString();
      // The type was written as one byte and is cast back to the enumeration.
      a.Type = static_cast<TzkFieldType>(reader.ReadByte());
      a.Units = reader.ReadInteger();
      a.Decimals = reader.ReadInteger();
      a.Kind = reader.ReadByte();
    }
    resultType = static_cast<TzkFieldType>(reader.ReadByte());
    resultKind = reader.ReadInteger();
    resultUnits = reader.ReadInteger();
    resultDecimals = reader.ReadInteger();
    returnsTable = reader.ReadBoolean();
  }
  std::vector<TzkSqlRoutineArgument> args;
  // The defaults describe a plain Int32 result of 4 units. A resultKind of 0 lets the result type
  // itself be listed; 1, 2 and 6 give fixed texts such as "<as first argument>" instead.
  TzkFieldType resultType = zktInt32;
  int32_t resultKind = 0;
  int32_t resultUnits = 4;
  int32_t resultDecimals = 0;
  bool returnsTable = false;
};

// The function-local static is built on the first call and is the same object for every later one,
// so registering and unregistering refer to one class info. It carries the name, the parent class
// and the factory that makes an empty node for loading.
const TzkSqlNode::TClass& TzkSqlTestRoutineNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestRoutineNode", &TzkSqlTestStatement::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestRoutineNode>);
  return info;
}

// Plays a CREATE TRIGGER node. It has the same round trip as the routine node: a test sets the
// fields, Add streams them, and the trigger rows see only what was loaded again.
class TzkSqlTestTriggerNode : public TzkSqlTestStatement, public IzkSqlTriggerDefinition {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestStatement::TzkSqlTestStatement;
  // The text is handed out in either case; the return value says whether the clause exists. False
  // becomes NULL in the listing, which differs from a clause with an empty text.
  bool GetConditionText(std::string& text) const override {
    text = condition;
    return hasCondition;
  }
  bool GetUpdateOfText(std::string& text) const override {
    text = updateOf;
    return hasUpdateOf;
  }
  int32_t GetTiming() const override { return timing; }
  int32_t GetEvents() const override { return events; }
  std::string GetNewAlias() const override { return newAlias; }
  std::string GetOldAlias() const override { return oldAlias; }
  // Each flag is written next to its text, and the text is written even if the flag is false, so
  // the stream has the same sequence of items for every trigger.
  void SaveToPSM(TzkSqlPSMWriter& writer) const override {
    writer.WriteBoolean(hasCondition);
    writer.WriteString(condition);
    writer.WriteBoolean(hasUpdateOf);
    writer.WriteString(updateOf);
    writer.WriteInteger(timing);
    writer.WriteInteger(events);
    writer.WriteString(newAlias);
    writer.WriteString(oldAlias);
  }
  // Mirrors SaveToPSM item by item; a field added to one must be added to the other at the same
  // place.
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    hasCondition = reader.ReadBoolean();
    condition = reader.ReadString();
    hasUpdateOf = reader.ReadBoolean();
    updateOf = reader.ReadString();
    timing = reader.ReadInteger();
    events = reader.ReadInteger();
    newAlias = reader.ReadString();
    oldAlias = reader.ReadString();
  }
  bool hasCondition = false;
  std::string condition;
  bool hasUpdateOf = false;
  std::string updateOf;
  int32_t timing = zkSqlTriggerBefore;
  // A set of bits, 1 for insert, 2 for update and 4 for delete, so several events can be combined.
  int32_t events = 0;
  std::string newAlias;
  std::string oldAlias;
};

const TzkSqlNode::TClass& TzkSqlTestTriggerNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestTriggerNode", &TzkSqlTestStatement::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestTriggerNode>);
  return info;
}

// Kind is 0 for IN, 1 for OUT and 2 for INOUT, as the expected rows below show.
TzkSqlRoutineArgument Arg(std::string name, TzkFieldType type, int32_t units, int32_t decimals, uint8_t kind) {
  return {std::move(name), type, units, decimals, kind};
}

// Every row of a source as texts ("NULL" for NULL), columns in order.
std::vector<std::vector<std::string>> SourceRows(TzkSqlMetaRows& rows) {
  std::vector<std::vector<std::string>> out;
  // First places the source on its first row and Next moves on; either returns false when there is
  // no row, so an empty source gives an empty result.
  for (bool more = rows.First(); more; more = rows.Next()) {
    std::vector<std::string> row;
    for (const TzkSqlMetaColumn& c : rows.Columns()) {
      // Values are asked for by the column's selector, not by its position in the list.
      const TzkVariant v = rows.GetValue(c.Selector);
      // Numbers are turned into text as well, which is why the expected tables hold strings such
      // as "0" and "30". A NULL becomes the word, so a real text "NULL" would look the same.
      row.push_back(v.IsNull() ? "NULL" : zkWideToAnsi(v.AsWideString()));
    }
    out.push_back(std::move(row));
  }
  return out;
}

using Table = std::vector<std::vector<std::string>>;

// Reads one column of an opened table from the first row to the last, as texts.
std::vector<std::string> ColumnTexts(TzkSqlTableProxy& table, const char* name) {
  std::vector<std::string> values;
  TzkSqlFieldProxy* field = table.FieldByName(name);
  EXPECT_NE(field, nullptr) << name;
  // The EXPECT above records the failure but does not stop, so this return keeps the loop from
  // using a null field.
  if (!field) return values;
  for (bool more = table.First(); more; more = table.Next()) {
    TzkVariant v;
    field->GetValue(nullptr, v);
    values.push_back(v.IsNull() ? std::string("NULL") : v.AsAnsiString());
  }
  return values;
}

}  // namespace

class SqlMetaRoutineTablesTest : public SqlResultTableTest {
 protected:
  void SetUp() override {
    SqlResultTableTest::SetUp();
    // Both classes have to be registered before a stored node is read back, since the stream is
    // turned into an object through the class info. The base fixture comes first and its TearDown
    // last.
    zkRegisterPSMClass(TzkSqlTestRoutineNode::StaticClassInfo());
    zkRegisterPSMClass(TzkSqlTestTriggerNode::StaticClassInfo());
  }
  void TearDown() override {
    // Undone in reverse order, so that the test classes do not stay registered for later tests.
    zkUnregisterPSMClass(TzkSqlTestTriggerNode::StaticClassInfo());
    zkUnregisterPSMClass(TzkSqlTestRoutineNode::StaticClassInfo());
    SqlResultTableTest::TearDown();
  }

  // The database's own store, so what Add puts here is also what the tables opened by name will
  // list.
  TzkSqlPSMDictionary& Store() { return *DbProxy().GetPSMDictionary(); }
  std::unique_ptr<TzkSqlDicTable> Open(std::string_view name) {
    std::unique_ptr<TzkSqlTableProxy> table = OpenMetaTable(DbProxy(), nullptr, name);
    EXPECT_NE(table, nullptr) << name;
    // release() hands the ownership over to the new pointer. The cast is not checked at run time
    // and holds only for names served by a TzkSqlDicTable; a null pointer stays null.
    return std::unique_ptr<TzkSqlDicTable>(static_cast<TzkSqlDicTable*>(table.release()));
  }

  // Stores a node the way a CREATE statement would. The description and the source text are
  // derived from the name: "F1" gives "about F1" and "CREATE F1", which are the texts the expected
  // rows contain.
  void Add(TzkSqlPSMKind kind, const std::string& name, const TzkSqlNode& node, const std::string& target = "") {
    TzkSqlPSMDictionary& store = Store();
    // The guard is held from AddBegin to AddEnd, so the entry is opened, filled and finished
    // within one lock, and it is released on every way out of the function.
    TzkSqlPSMStoreGuard guard(store);
    std::unique_ptr<TzkMemoryStream> stream = store.AddBegin(kind, name);
    TzkSqlPSMWriter writer(*stream);
    // The node goes into the stream that AddBegin returned, and the same stream must be passed to
    // AddEnd to complete the entry.
    writer.WriteNode(node);
    // The iterators widen each char to one char16_t, which is right only for plain ASCII names
    // like those used here.
    store.AddEnd(kind, name, target, u"about " + std::u16string(name.begin(), name.end()), stream,
                 u"CREATE " + std::u16string(name.begin(), name.end()));
  }
  void Delete(TzkSqlPSMKind kind, const std::string& name) {
    // Deleting takes the same guard as adding.
    TzkSqlPSMStoreGuard guard(Store());
    Store().Delete(kind, name);
  }
};

TEST_F(SqlMetaRoutineTablesTest, FunctionsProceduresAndViewsListNameDescriptionSourceAndSchema) {
  // One node serves all entries, since these rows show only the index, the name and the stored
  // texts and nothing of the signature.
  TzkSqlTestRoutineNode node(nullptr);
  Add(TzkSqlPSMKind::Function, "F1", node);
  Add(TzkSqlPSMKind::Function, "F2", node);
  Add(TzkSqlPSMKind::View, "V1", node);

  TzkSqlMetaRoutineRows functions(Store(), TzkSqlPSMKind::Function, "MYDB");
  ASSERT_EQ(4u, functions.Columns().size());
  EXPECT_EQ("FUNCTION_INDEX", functions.Columns()[0].Name);
  EXPECT_EQ(zktBlobWideMemo, functions.Columns()[3].Type);
  // The index starts at 0 and counts within the kind: the view V1 below has index 0 again although
  // two functions were stored before it.
  EXPECT_EQ((Table{{"0", "F1", "about F1", "CREATE F1"}, {"1", "F2", "about F2", "CREATE F2"}}), SourceRows(functions));
  // The rows have to give the store's lock back; after a full pass none may be left.
  EXPECT_EQ(0, Store().LockCount());

  TzkSqlMetaRoutineRows views(Store(), TzkSqlPSMKind::View, "MYDB");
  // Views have a fifth column, the schema, which is filled with the name passed to the
  // constructor, "MYDB".
  ASSERT_EQ(5u, views.Columns().size());
  EXPECT_EQ("TABLE_SCHEMA", views.Columns()[4].Name);
  EXPECT_EQ((Table{{"0", "V1", "about V1", "CREATE V1", "MYDB"}}), SourceRows(views));

  TzkSqlMetaRoutineRows procedures(Store(), TzkSqlPSMKind::Procedure, "MYDB");
  EXPECT_EQ("PROCEDURE_SOURCE", procedures.Columns()[3].Name);
  // No procedure was stored, so the columns are known but there is no first row.
  EXPECT_FALSE(procedures.First());
}

TEST_F(SqlMetaRoutineTablesTest, ARoutineDroppedAfterTheNameListWasLoadedGivesEmptyDescriptionAndNullSource) {
  TzkSqlTestRoutineNode node(nullptr);
  Add(TzkSqlPSMKind::Procedure, "P1", node);
  TzkSqlMetaRoutineRows procedures(Store(), TzkSqlPSMKind::Procedure, "MYDB");
  // First loads the list of names. The deletion must come after it, otherwise P1 would not be
  // listed at all.
  ASSERT_TRUE(procedures.First());
  Delete(TzkSqlPSMKind::Procedure, "P1");
  // The name comes from the loaded list and survives, while description and source are looked up
  // when asked for and are gone. The missing description is an empty text, the missing source is
  // NULL.
  EXPECT_EQ(u"P1", procedures.GetValue(1).AsWideString());
  EXPECT_EQ(u"", procedures.GetValue(2).AsWideString());
  EXPECT_TRUE(procedures.GetValue(3).IsNull());
  EXPECT_FALSE(procedures.Next());
}

TEST_F(SqlMetaRoutineTablesTest, FunctionArgumentsGiveTheResultRowFirst) {
  TzkSqlTestRoutineNode f(nullptr);
  // A string with no decimals, to get the varying type name, and a BCD with 2 decimals and kind 2,
  // to get INOUT.
  f.args = {Arg("A", zktNullString, 20, 0, 0), Arg("B", zktBCD, 10, 2, 2)};
  f.resultType = zktWideString;
  f.resultUnits = 30;
  Add(TzkSqlPSMKind::Function, "F", f);
  TzkSqlTestRoutineNode g(nullptr);  // no arguments: still its result row
  // Kind 1 makes the listing show "<as first argument>" instead of the default Int32 type. That G
  // has no arguments does not matter.
  g.resultKind = 1;
  Add(TzkSqlPSMKind::Function, "G", g);

  TzkSqlMetaArgumentRows rows(Store(), TzkSqlPSMKind::Function);
  EXPECT_EQ("FUNCTION_ARGUMENT_DECIMALS", rows.Columns()[7].Name);
  const std::string varying(zkFieldTypeSqlVaryingName(zktNullString));
  const std::string wideVarying(zkFieldTypeSqlVaryingName(zktWideString));
  const std::string bcd(zkFieldTypeSqlName(zktBCD));
  // Columns are function index, function name, argument index, argument name, type, kind, units
  // and decimals. The result row has NULL for argument index and name, and the real arguments are
  // still counted from 0. The units and decimals of G are the node's defaults, 4 and 0.
  EXPECT_EQ((Table{{"0", "F", "NULL", "NULL", wideVarying, "RESULT", "30", "0"},
                   {"0", "F", "0", "A", varying, "IN", "20", "0"},
                   {"0", "F", "1", "B", bcd, "INOUT", "10", "2"},
                   {"1", "G", "NULL", "NULL", "<as first argument>", "RESULT", "4", "0"}}),
            SourceRows(rows));
  EXPECT_EQ(0, Store().LockCount());
}

TEST_F(SqlMetaRoutineTablesTest, ProceduresWithoutArgumentsGiveNoRows) {
  TzkSqlTestRoutineNode none(nullptr);
  Add(TzkSqlPSMKind::Procedure, "P0", none);
  // A procedure has no result row, unlike a function, so one without arguments gives nothing at
  // all.
  TzkSqlMetaArgumentRows empty(Store(), TzkSqlPSMKind::Procedure);
  EXPECT_FALSE(empty.First());

  TzkSqlTestRoutineNode one(nullptr);
  one.args = {Arg("X", zktInt32, 4, 0, 1)};
  // Procedures with and without arguments alternate, P0 to P3, so First has to step over P0 and
  // Next has to step over P2.
  Add(TzkSqlPSMKind::Procedure, "P1", one);
  Add(TzkSqlPSMKind::Procedure, "P2", none);
  Add(TzkSqlPSMKind::Procedure, "P3", one);
  TzkSqlMetaArgumentRows rows(Store(), TzkSqlPSMKind::Procedure);
  EXPECT_EQ("PROCEDURE_ARGUMENT_KIND", rows.Columns()[5].Name);
  const std::string int32(zkFieldTypeSqlName(zktInt32));
  // The first column is the place among all procedures, not among those that have rows: P1 is 1
  // and P3 is 3, with 0 and 2 left out.
  EXPECT_EQ((Table{{"1", "P1", "0", "X", int32, "OUT", "4", "0"}, {"3", "P3", "0", "X", int32, "OUT", "4", "0"}}),
            SourceRows(rows));
}

TEST_F(SqlMetaRoutineTablesTest, TriggersReadTheirDefinitionFromTheStoredNode) {
  TzkSqlTestTriggerNode t(nullptr);
  // The bits 1 and 4 make 5, listed as "INSERT DELETE ". Each event brings its own trailing blank,
  // which stays in the text.
  t.events = zkSqlTriggerOnInsert | zkSqlTriggerOnDelete;
  t.timing = zkSqlTriggerAfter;
  t.hasCondition = true;
  // The blanks around the condition are trimmed in the listing, as is the leading blank of the
  // UPDATE OF text below.
  t.condition = "  NEW.A > 1 ";
  t.newAlias = "N";
  t.oldAlias = "O";
  Add(TzkSqlPSMKind::Trigger, "T1", t, "ORDERS");
  // Timing and aliases are left at their defaults, so T2 is listed as BEFORE and with empty alias
  // texts. Its missing condition is NULL, which is not the same as empty.
  TzkSqlTestTriggerNode u(nullptr);
  u.events = zkSqlTriggerOnUpdate;
  u.hasUpdateOf = true;
  u.updateOf = " A, B";
  Add(TzkSqlPSMKind::Trigger, "T2", u, "ITEMS");

  TzkSqlMetaTriggerRows rows(Store(), "MYDB");
  // The constructor already reads the stored triggers, so the lock is checked here and again after
  // the rows were read.
  EXPECT_EQ(0, Store().LockCount());
  EXPECT_EQ("TRIGGER_FOR_EACH", rows.Columns()[12].Name);
  EXPECT_EQ((Table{{"0", "T1", "ORDERS", "about T1", "MYDB", "CREATE T1", "NEW.A > 1", "NULL", "AFTER",
                    "INSERT DELETE ", "N", "O", "ROW"},
                   {"1", "T2", "ITEMS", "about T2", "MYDB", "CREATE T2", "NULL", "A, B", "BEFORE", "UPDATE ", "", "",
                    "ROW"}}),
            SourceRows(rows));
  EXPECT_EQ(0, Store().LockCount());
}

TEST_F(SqlMetaRoutineTablesTest, TriggerTextColumnsAreAsWideAsTheLongestStoredText) {
  TzkSqlMetaTriggerRows none(Store(), "MYDB");
  // Without any trigger both text columns still have a width of 1, not 0.
  EXPECT_EQ(1, none.Columns()[6].Units);
  EXPECT_EQ(1, none.Columns()[7].Units);

  TzkSqlTestTriggerNode t(nullptr);
  t.hasCondition = true;
  // 302 characters are stored, but the blanks at both ends are trimmed, so 300 is the width that
  // counts.
  t.condition = " " + std::string(300, 'c') + " ";
  Add(TzkSqlPSMKind::Trigger, "T1", t, "X");
  // The node is used again with its condition flag still set. T2's condition has 5 characters and
  // must not shrink the column below T1's 300, while the UPDATE OF width comes from T2 alone.
  t.condition = "short";
  t.hasUpdateOf = true;
  t.updateOf = std::string(140, 'u');
  Add(TzkSqlPSMKind::Trigger, "T2", t, "X");
  TzkSqlMetaTriggerRows rows(Store(), "MYDB");
  EXPECT_EQ("TRIGGER_CONDITION", rows.Columns()[6].Name);
  EXPECT_EQ(zktWideString, rows.Columns()[6].Type);
  EXPECT_EQ(300, rows.Columns()[6].Units);
  EXPECT_EQ(140, rows.Columns()[7].Units);
  ASSERT_TRUE(rows.First());
  // The value must arrive whole, at the full width of the column and without the blanks.
  EXPECT_EQ(std::u16string(300, u'c'), rows.GetValue(6).AsWideString());
}

TEST_F(SqlMetaRoutineTablesTest, AStoredTriggerOfAnotherNodeClassIsAnInvalidCastAndTheStoreIsLeft) {
  TzkSqlTestRoutineNode wrong(nullptr);
  // The store takes any node under any kind, so the wrong class is noticed only when the node is
  // read back.
  Add(TzkSqlPSMKind::Trigger, "T1", wrong, "X");
  // Triggers are loaded in the constructor, since the column widths depend on their texts, so this
  // is where the exception appears. The lock taken for the reading must be given back even then.
  EXPECT_THROW(TzkSqlMetaTriggerRows(Store(), "MYDB"), EInvalidCast);
  EXPECT_EQ(0, Store().LockCount());
  TzkSqlTestTriggerNode trigger(nullptr);
  Add(TzkSqlPSMKind::Function, "F", trigger);
  // Argument rows load their nodes later than trigger rows: the constructor succeeds and First is
  // the call that throws.
  TzkSqlMetaArgumentRows args(Store(), TzkSqlPSMKind::Function);
  EXPECT_THROW(args.First(), EInvalidCast);
  EXPECT_EQ(0, Store().LockCount());
}

TEST_F(SqlMetaRoutineTablesTest, MetaTablesServeTheRowsAlsoFromTheirCopy) {
  TzkSqlTestTriggerNode t(nullptr);
  t.hasCondition = true;
  t.condition = std::string(300, 'c');
  t.events = zkSqlTriggerOnInsert | zkSqlTriggerOnDelete;
  Add(TzkSqlPSMKind::Trigger, "T1", t, "X");
  TzkSqlTestRoutineNode f(nullptr);
  f.args = {Arg("A", zktInt32, 4, 0, 0), Arg("B", zktInt32, 4, 0, 1)};
  Add(TzkSqlPSMKind::Function, "F", f);

  // Iterate without a hint reads the copy: the long condition survives it.
  auto triggers = Open("#triggers");
  const std::vector<Row> rows = Rows(*triggers);
  // Reading the rows must have turned the table into its copy; otherwise the checks below would
  // not test the copy at all.
  ASSERT_TRUE(triggers->IsMaterialized());
  ASSERT_EQ(1u, rows.size());
  // Column 6 is the condition and column 9 the events. Had the copy been given a narrower column,
  // the 300 characters would be cut.
  EXPECT_EQ(std::u16string(300, u'c'), rows[0][6].AsWideString());
  EXPECT_EQ(u"INSERT DELETE ", rows[0][9].AsWideString());
  EXPECT_EQ(std::string("TRIGGER_FOR_EACH"), triggers->GetField(12)->GetName());

  auto args = Open("#FUNCTION_ARGUMENTS");
  // Two arguments and the result row make three.
  EXPECT_EQ(3, args->GetRecordCount());
  EXPECT_EQ((std::vector<std::string>{"RESULT", "IN", "OUT"}), ColumnTexts(*args, "FUNCTION_ARGUMENT_KIND"));
}

TEST_F(SqlMetaRoutineTablesTest, SchemasListTheSessionAliasesWhenTheTableIsMade) {
  // The path has 301 characters with its slash, longer than the usual width of the path column,
  // and is used at the end of the test.
  ASSERT_EQ(0, Session().AddAlias("Zeta", "/" + std::string(300, 'z')));
  ASSERT_EQ(0, Session().AddAlias("Alpha", "/a"));
  TStringList lines;
  ASSERT_EQ(0, Session().ListAliases(lines));
  std::vector<std::string> expected;  // the session's order
  // Each line has the form name=path; the part before the first "=" is the alias.
  for (int i = 0; i < lines.Count(); ++i) expected.push_back(lines[i].substr(0, lines[i].find('=')));
  auto schemas = Open("#SCHEMAS");
  // Added after the table was opened, so it must not show up: the list is fixed when the table is
  // made and not when it is read.
  ASSERT_EQ(0, Session().AddAlias("Later", "/l"));
  EXPECT_EQ(expected, ColumnTexts(*schemas, "SCHEMA_NAME"));
  // Makes sure that the comparison above was not between two lists that both lack the aliases
  // added here.
  EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), "Zeta"));
  const std::vector<Row> rows = Rows(*schemas);  // through the copy
  bool longPath = false;
  // The flag stays set once any row has the full path, as the place of Zeta in the session's order
  // is not assumed.
  for (const Row& row : rows) longPath = longPath || row[1].AsWideString() == u"/" + std::u16string(300, u'z');
  EXPECT_TRUE(longPath);
}

TEST(SqlMetaTextsTest, TriggerEventsTimingKindsAndResultTypes) {
  // Single bits first, then combinations. The texts always come in the order insert, update,
  // delete, with a blank after each: 5 is 1 + 4 and gives "INSERT DELETE ".
  const struct {
    int32_t events;
    const char16_t* text;
  } events[] = {{0, u""}, {1, u"INSERT "}, {2, u"UPDATE "}, {4, u"DELETE "}, {5, u"INSERT DELETE "},
                {7, u"INSERT UPDATE DELETE "}};
  for (const auto& c : events) EXPECT_EQ(c.text, zkSqlTriggerEventsText(c.events)) << c.events;
  EXPECT_EQ(u"BEFORE", zkSqlTriggerTimingText(0));
  EXPECT_EQ(u"AFTER", zkSqlTriggerTimingText(1));
  EXPECT_EQ(u"IN", zkSqlArgumentKindText(0));
  EXPECT_EQ(u"OUT", zkSqlArgumentKindText(1));
  EXPECT_EQ(u"INOUT", zkSqlArgumentKindText(2));

  TzkSqlTestRoutineNode f(nullptr);
  // A function that returns a table gives "<TABLE>" whatever its kind, as the pair with kind 1
  // shows: false gives "<as first argument>", true gives "<TABLE>". Kind 3 is a value without a
  // text of its own.
  const struct {
    int32_t kind;
    bool table;
    const char16_t* text;
  } results[] = {{1, false, u"<as first argument>"}, {2, false, u"<as second argument>"}, {6, false, u"<TABLE>"},
                 {3, false, u"<Unknown>"}, {0, true, u"<TABLE>"}, {1, true, u"<TABLE>"}};
  for (const auto& c : results) {
    // The same node is changed for every case, so both fields must be set each time or the former
    // case would show through.
    f.resultKind = c.kind;
    f.returnsTable = c.table;
    EXPECT_EQ(c.text, zkSqlFunctionResultTypeText(f)) << c.kind;
  }
  // The varying name only for the three string kinds with decimals 0.
  auto name = [](std::string_view s) { return std::u16string(s.begin(), s.end()); };
  EXPECT_EQ(name(zkFieldTypeSqlVaryingName(zktShortString)), zkSqlArgumentTypeText(zktShortString, 0));
  // The same string type with decimals 1 falls back to the plain name, and zktChar has the plain
  // name even with decimals 0.
  EXPECT_EQ(name(zkFieldTypeSqlName(zktShortString)), zkSqlArgumentTypeText(zktShortString, 1));
  EXPECT_EQ(name(zkFieldTypeSqlName(zktChar)), zkSqlArgumentTypeText(zktChar, 0));
  // Names are cut to 128 characters, so 300 become 128.
  EXPECT_EQ(std::u16string(128, u'n'), zkSqlMetaText(std::string(300, 'n')));
}

TEST(SqlMetaListRowsTest, CollationsAndCodePagesAreTheFoundationLists) {
  // Pairs a row source with the list it must repeat and a number that has to be in it.
  struct Case {
    std::unique_ptr<TzkSqlMetaListRows> rows;
    const std::vector<TzkNamedNumber>& list;
    int32_t expected;
  };
  Case cases[] = {{TzkSqlMetaListRows::Collations(), zkGetLocaleList(), 1033},
                  {TzkSqlMetaListRows::CodePages(), zkGetCodePageList(), 1252}};
  for (Case& c : cases) {
    bool seen = false;
    size_t i = 0;
    for (bool more = c.rows->First(); more; more = c.rows->Next(), ++i) {
      // ASSERT and not EXPECT, because a source with too many rows would otherwise index past the
      // end of the list.
      ASSERT_LT(i, c.list.size());
      EXPECT_EQ(c.list[i].Number, c.rows->GetValue(0).AsInteger());
      EXPECT_EQ(zkSqlMetaText(c.list[i].Name), c.rows->GetValue(1).AsWideString());
      seen = seen || c.list[i].Number == c.expected;
    }
    // With the check inside the loop this shows that the numbers of rows are equal; on its own the
    // loop would accept a source that ends too early.
    EXPECT_EQ(c.list.size(), i);
    // Two empty lists would pass the comparison, so one known number must have been seen as well.
    EXPECT_TRUE(seen) << c.expected;
  }
  EXPECT_EQ("COLLATION_ID", TzkSqlMetaListRows::Collations()->Columns()[0].Name);
  EXPECT_EQ("CODEPAGE_NAME", TzkSqlMetaListRows::CodePages()->Columns()[1].Name);
}

TEST(SqlMetaListRowsTest, SchemasKeepTheSessionOrderAndALongPathWidensItsColumn) {
  TStringList aliases;
  aliases.Add("Zeta=/z");
  aliases.Add("Alpha=/" + std::string(300, 'p'));
  auto rows = TzkSqlMetaListRows::Schemas(aliases);
  EXPECT_EQ("SCHEMA_PATH", rows->Columns()[1].Name);
  // The slash and 300 characters make 301, so the longest path sets the width once it exceeds the
  // usual 260.
  EXPECT_EQ(301, rows->Columns()[1].Units);
  // Zeta stays ahead of Alpha: the rows keep the order of the list and are not sorted.
  EXPECT_EQ((Table{{"Zeta", "/z"}, {"Alpha", "/" + std::string(300, 'p')}}), SourceRows(*rows));

  TStringList few;
  few.Add("A=/a");
  // A short path does not make the column narrower than 260.
  EXPECT_EQ(260, TzkSqlMetaListRows::Schemas(few)->Columns()[1].Units);
  // An empty alias list is valid and simply has no first row.
  EXPECT_FALSE(TzkSqlMetaListRows::Schemas(TStringList())->First());
}
