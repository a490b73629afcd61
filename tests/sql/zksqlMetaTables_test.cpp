// The catalogue tables: registry, direct reading and the copy, the
// table-name hint (same rows with and without it, conditions from SQL
// text), and the table-structure tables' values over a fixture folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zkllDateUtils.h"
#include "zkllUtils.h"
#include "zksdDefaultValues.h"
#include "zksdServerEngine.h"
#include "zksqlConditions.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlMetaDictionaryValues.h"
#include "zksqlMetaTables.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlResultTableTestFixture.h"

namespace {

// Resolves "q.name" against the table registered under q (any table when
// the qualifier is empty and only one is registered).
class TzkMetaTestRoot : public TzkSqlTableTestRoot {
 public:
  using TzkSqlTableTestRoot::TzkSqlTableTestRoot;
  // Sets outer to false and looks the qualifier up exactly as written. A qualifier missing from
  // the map yields nullptr, and a known one passes on whatever FieldByName returns for the name.
  // The other parameters play no part.
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext*, bool, const std::string& qualifier, const std::string& name,
                                  const std::string&, TzkSqlNode*, int32_t, bool& outer, bool) override {
    outer = false;
    auto found = tables.find(qualifier);
    return found == tables.end() ? nullptr : found->second->FieldByName(name);
  }
  // Non-owning pointers. A test fills the map before it copies a condition under this root, and
  // the proxies have to live as long as that condition is evaluated.
  std::map<std::string, TzkSqlTableProxy*> tables;
};

class SqlMetaTableTest : public SqlResultTableTest {
 protected:
  // Opens by name through the same call the engine tests use. EXPECT_NE records a failure without
  // stopping, so an unknown name comes back as a null pointer.
  std::unique_ptr<TzkSqlDicTable> Open(std::string_view name) {
    std::unique_ptr<TzkSqlTableProxy> table = OpenMetaTable(DbProxy(), nullptr, name);
    EXPECT_NE(table, nullptr) << name;
    // Ownership moves through release() into the derived type. The cast is unchecked and relies on
    // OpenMetaTable returning a TzkSqlDicTable for the names passed here.
    return std::unique_ptr<TzkSqlDicTable>(static_cast<TzkSqlDicTable*>(table.release()));
  }
  // A table of one Int32 column "A".
  void Plain(const std::string& name) {
    // No locale and no autoinc descriptor are added, so a table made here gives NULL in the
    // autoinc columns of #TABLES.
    TzkDataDictionary dict;
    dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    MakeDiskTable(name, dict);
  }
  // Rows read directly (First/Next), as texts.
  static std::vector<std::string> Direct(TzkSqlTableProxy& table) {
    // Each row becomes its fields in column order joined by "|", for example "1|#TABLES|Base
    // tables". A null value is written as NULL, so it looks the same as a stored text of that
    // spelling.
    std::vector<std::string> rows;
    // First() both positions on the first row and tells whether there is one, so an empty table
    // skips the body and yields an empty vector.
    for (bool more = table.First(); more; more = table.Next()) {
      std::string text;
      for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
        TzkVariant v;
        table.GetField(i)->GetValue(nullptr, v);
        if (i) text += "|";
        text += v.IsNull() ? std::string("NULL") : v.AsAnsiString();
      }
      rows.push_back(text);
    }
    return rows;
  }
  static std::vector<std::string> Column(TzkSqlTableProxy& table, const char* name) {
    std::vector<std::string> values;
    // The field proxy is fetched once, before the scan. It reads from the table's current row, so
    // the same pointer gives a new value after each Next().
    TzkSqlFieldProxy* field = table.FieldByName(name);
    EXPECT_NE(field, nullptr) << name;
    for (bool more = table.First(); more; more = table.Next()) {
      TzkVariant v;
      field->GetValue(nullptr, v);
      values.push_back(v.IsNull() ? std::string("NULL") : v.AsAnsiString());
    }
    return values;
  }
};

// ---- Registry ------------------------------------------------------------------------

TEST_F(SqlMetaTableTest, RegistryNamesOpenTheirTablesInAnyCase) {
  // The order matters: entry i is compared with registry entry i, and i also becomes the first
  // column of the expected #META row, as in "0|#META|This table".
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"#META", "This table"},
      {"#TABLES", "Base tables"},
      {"#FIELDS", "Fields"},
      {"#INDICES", "Indices"},
      {"#INDEXES", "Indexes"},
      {"#INDEXFIELDS", "Index segments"},
      {"#FILES", "Physical files"},
      {"#DUMMY", "Virtual test table with NULL as only row/column"},
      {"#FUNCTIONS", "User-defined functions"},
      {"#PROCEDURES", "Stored procedures"},
      {"#PROCEDURE_ARGUMENTS", "Stored procedure arguments"},
      {"#TRIGGERS", "Triggers"},
      {"#VIEWS", "Views"},
      {"#COLLATIONS", "Supported collations"},
      {"#CODEPAGES", "Supported code pages"},
      {"#CHECK_CONSTRAINTS", "Check constraints"},
      {"#REFERENCES", "Referential constraints"},
      {"#FUNCTION_ARGUMENTS", "Stored function arguments"},
      {"#SCHEMAS", "Known database aliases"},
      {"#FOREIGNKEY_CONSTRAINTS", "Foreign Key Constraints"},
      {"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", "Foreign Key Constraints Referencing Columns"},
      {"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", "Foreign Key Constraints Referenced Columns"},
  };
  // Asserted before the loop because the loop uses positions of the expected list to index the
  // registry. A differing count would make the comparisons meaningless or run past the registry's
  // end.
  ASSERT_EQ(expected.size(), static_cast<size_t>(zkSqlMetaTableCount));
  std::vector<std::string> metaRows;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string name = expected[i].first;
    SCOPED_TRACE(name);
    EXPECT_STREQ(zkSqlMetaTableEntry(static_cast<int32_t>(i)).name, expected[i].first);
    EXPECT_TRUE(IsReservedTableName(name));
    std::string lower = name;
    // std::tolower is defined only for values of unsigned char and EOF, hence the inner cast
    // before the call and the narrowing cast after it.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsReservedTableName(lower));
    for (const std::string& spelling : {name, lower}) {
      std::unique_ptr<TzkSqlTableProxy> table = OpenMetaTable(DbProxy(), nullptr, spelling);
      ASSERT_NE(table, nullptr);
      EXPECT_TRUE(table->IsMetaTable());
      // A freshly opened table has no cursor, since its rows are produced directly. A cursor
      // appears once the copy exists, as the copy test below checks.
      EXPECT_EQ(table->GetCursor(), nullptr);
    }
    metaRows.push_back(std::to_string(i) + "|" + expected[i].first + "|" + expected[i].second);
  }
  // The database proxy takes them the same way, and refuses to create them.
  EXPECT_TRUE(zkSqlIsReservedTableName("#tables"));
  // Near misses: a doubled prefix, the prefix alone, an empty name, a missing prefix, a singular
  // form and a trailing blank. The whole name has to match, with neither trimming nor prefix
  // matching, and opening such a name gives nullptr instead of throwing.
  for (const char* name : {"##TABLES", "#", "", "TABLES", "#TABLE", "#META "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsReservedTableName(name));
    EXPECT_EQ(OpenMetaTable(DbProxy(), nullptr, name), nullptr);
  }
  // #META lists the registry in order; its description column is 256 wide.
  auto meta = Open("#META");
  // metaRows was built in registry order, so this checks the row order along with the three column
  // values.
  EXPECT_EQ(Direct(*meta), metaRows);
  EXPECT_EQ(meta->FieldByName("METATABLE_DESCRIPTION")->GetUnits(), 256);
  EXPECT_EQ(meta->FieldByName("METATABLE_INDEX")->GetType(), zktWord32);
}

TEST_F(SqlMetaTableTest, DummyHasOneNullRow) {
  auto dummy = Open("#dummy");
  ASSERT_EQ(dummy->GetFieldCount(), 1);
  EXPECT_EQ(dummy->GetField(0)->GetName(), "#DUMMY");
  EXPECT_EQ(Direct(*dummy), std::vector<std::string>{"NULL"});
  // Direct() ran to the end, so the table is positioned again before IsNull() is asked about the
  // current row.
  ASSERT_TRUE(dummy->First());
  EXPECT_TRUE(dummy->GetField(0)->IsNull());
  // Texts() reads through the copy, so the single null has to survive the copying as well as the
  // direct scan.
  EXPECT_EQ(Texts(*dummy), std::vector<std::string>{"NULL"});
}

TEST_F(SqlMetaTableTest, StoreTablesAreNeverListedAndEmptyFolderGivesNoRows) {
  // Nothing has been created in the folder yet. These tables derive their rows from the folder's
  // tables, so both the scan and the record count must report zero.
  for (const char* name : {"#TABLES", "#FIELDS", "#INDICES", "#INDEXFIELDS", "#FILES"}) {
    SCOPED_TRACE(name);
    auto table = Open(name);
    EXPECT_TRUE(Direct(*table).empty());
    EXPECT_EQ(table->GetRecordCount(), 0);
  }
  Plain("a");
  // A table whose name contains $SQL$ really exists on disk here, yet it must be missing from the
  // rows and from FullList(). Filtering the rows alone would leave gaps in the table positions.
  Plain("x$SQL$y");
  auto tables = Open("#TABLES");
  EXPECT_EQ(Column(*tables, "TABLE_NAME"), std::vector<std::string>{"a"});
  EXPECT_EQ(tables->FullList(), std::vector<std::string>{"a"});
}

TEST_F(SqlMetaTableTest, RefusalsBackwardAndRecordById) {
  auto meta = Open("#META");
  try {
    // The second argument asks for backward iteration; Query() below passes false there. The
    // callback would accept any row, so the exception has to come from the table itself.
    meta->Iterate(nullptr, true, true, [](void*, TzkSqlContext*) { return true; }, nullptr);
    FAIL() << "backward iteration accepted";
  } catch (const EzkSqlTableProxyException& e) {
    // Callers can tell this refusal by its number, so the code is pinned as well as the exception
    // type. An exception of another type would leave the handler and fail the test.
    EXPECT_EQ(e.GetErrorCode(), 12289);
  }
  try {
    // The cast discards the result on purpose, because the call is made for its exception alone.
    static_cast<void>(meta->GetRecordByID(false, 1));
    FAIL() << "GetRecordByID accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "GetRecordByID is not supported on virtual meta-tables");
  }
}

TEST_F(SqlMetaTableTest, CopyIsBuiltOnceAndServesCountsRangesAndClones) {
  auto meta = Open("#META");
  EXPECT_EQ(meta->GetCopy(), nullptr);
  // Counting must not build the copy as a side effect, which is why GetCopy() is checked both
  // before and after this line.
  EXPECT_EQ(meta->GetRecordCount(), 22);  // a direct scan
  EXPECT_EQ(meta->GetCopy(), nullptr);
  // The first full read through Texts() is what creates the copy. The rows are kept as the
  // reference for the later reads from the copy and from the clone.
  const std::vector<std::string> rows = Texts(*meta);
  ASSERT_EQ(rows.size(), 22u);
  TzkSqlTableProxy* copy = meta->GetCopy();
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(meta->IsMaterialized());
  EXPECT_TRUE(meta->IsTemporary());
  // From here on the meta table answers with the copy's cursor, so code that works on cursors sees
  // an ordinary temporary table.
  EXPECT_EQ(meta->GetCursor(), copy->GetCursor());
  EXPECT_EQ(meta->GetRecordCount(), 22);
  EXPECT_EQ(Texts(*meta), rows);
  // An index and a range go to the same copy.
  meta->AddIndex("ByName", {"METATABLE_NAME"}, 2, false, false);
  meta->SetActiveIndex("ByName");
  EXPECT_GE(meta->IndexOf("ByName"), 0);
  // Lower and upper bound are the same single key value and both ends are inclusive, so exactly
  // one of the 22 rows remains: #TABLES at position 1.
  meta->SetRange({TzkVariant::FromString("#TABLES")}, {TzkVariant::FromString("#TABLES")}, 1, 1, true, true, 0);
  EXPECT_EQ(Texts(*meta), std::vector<std::string>{"1|#TABLES|Base tables"});
  // The same pointer proves that adding an index and setting a range did not build a second copy.
  EXPECT_EQ(meta->GetCopy(), copy);
  // Zero means success. The count on the next line returns to 22, which shows that the range was
  // removed and not just ignored by one reader.
  EXPECT_EQ(meta->ResetRange(), 0);
  EXPECT_EQ(meta->GetRecordCount(), 22);

  // A clone reads the same rows as the meta table.
  auto other = Open("#META");
  std::unique_ptr<TzkSqlTableProxy> clone = other->Clone(nullptr);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(Texts(*clone), rows);
}

TEST_F(SqlMetaTableTest, NullRowEndsAtFirstAndIsNullFollowsTheValue) {
  Plain("a");
  TzkDataDictionary withAutoInc;
  withAutoInc.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  withAutoInc.AddAutoIncDescriptor();
  MakeDiskTable("b", withAutoInc);

  // The same checks run over direct reading and over the filled copy, because IsNull() and
  // SetNullRecord() must behave alike in both.
  for (bool materialize : {false, true}) {
    SCOPED_TRACE(materialize);
    auto tables = Open("#TABLES");
    if (materialize) {
      // Materialize() comes before FillCopy(), and both run before any row is read, so the whole
      // pass below uses the copy.
      tables->Materialize();
      tables->FillCopy();
    }
    TzkSqlFieldProxy* autoInc = tables->FieldByName("AUTOINC_ENGINE");
    std::vector<bool> nulls;
    for (bool more = tables->First(); more; more = tables->Next()) nulls.push_back(autoInc->IsNull());
    EXPECT_EQ(nulls, (std::vector<bool>{true, false}));  // "a" has no autoinc descriptor

    ASSERT_TRUE(tables->First());
    ASSERT_TRUE(tables->Next());
    // The scan stands on "b", whose AUTOINC_ENGINE has a value. A null reading afterwards can
    // therefore come only from the null record, not from the row itself.
    tables->SetNullRecord();
    EXPECT_TRUE(autoInc->IsNull());
    EXPECT_TRUE(tables->FieldByName("TABLE_NAME")->IsNull());
    // First() has to end the null-record state. If it stayed set, a table null-extended once would
    // go on returning nulls in the next scan.
    ASSERT_TRUE(tables->First());
    EXPECT_FALSE(tables->FieldByName("TABLE_NAME")->IsNull());
  }
}

// ---- Hint ------------------------------------------------------------------------------

class SqlMetaHintTest : public SqlMetaTableTest {
 protected:
  // The four tables take the folder positions 0 Alpha, 1 ax, 2 Beta and 3 Gamma, which the
  // expected rows below rely on. A plain byte comparison would put "ax" last. Gamma alone has an
  // autoinc descriptor, so the null tests can separate it from the rest.
  void SetUp() override {
    SqlMetaTableTest::SetUp();
    for (const char* name : {"Alpha", "ax", "Beta"}) Plain(name);
    TzkDataDictionary withAutoInc;
    withAutoInc.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    withAutoInc.AddAutoIncDescriptor();
    MakeDiskTable("Gamma", withAutoInc);
  }

  // Rows of `name` satisfying the search condition `text` (built from SQL
  // text, "m" the meta table and "u" a user table with a TABLE_NAME
  // column), with or without handing the condition to the table first.
  std::vector<std::string> Query(const char* name, const std::string& text, bool hint, int32_t* hintCount = nullptr,
                                 bool evaluate = true) {
    auto meta = Open(name);
    TzkDataDictionary userDict;
    userDict.GetFieldsDescriptor()->AddField("TABLE_NAME", "", nullptr, zktWideString, 20, 0, false);
    auto userCursorTable = DbProxy().CreateResultTable(nullptr, *Columns({{"TABLE_NAME", zktWideString, 20}}));
    // The user table needs just a current record, not a stored row: the record is initialised,
    // then its field is set to "Alpha", and u.TABLE_NAME reads that value while the meta table is
    // scanned.
    userCursorTable->InitRecord();
    static_cast<void>(userCursorTable->GetField(0)->SetValue(TzkVariant::FromString("Alpha"), false, true));
    TzkMetaTestRoot root(nullptr);
    root.tables["m"] = meta.get();
    root.tables["u"] = userCursorTable.get();
    // Declared after the root and both tables, so it is destroyed before them. Its columns resolve
    // through the root to those tables.
    std::unique_ptr<TzkSqlCondExp> condition = Condition(text, &root);
    // The hint has to be given before Iterate(), because it decides which tables the scan visits.
    // The count is read straight afterwards and reflects the condition alone.
    if (hint) meta->ApplyConditionHint(condition.get());
    if (hintCount) *hintCount = meta->GetHintCount();
    // Iterate() takes a callback with a void pointer, so the lambda captures nothing and
    // everything it needs travels in this struct.
    struct State {
      TzkSqlDicTable* table;
      TzkSqlCondExp* condition;
      std::vector<std::string> rows;
    } state{meta.get(), evaluate ? condition.get() : nullptr, {}};
    meta->Iterate(
        nullptr, false, true,
        [](void* data, TzkSqlContext*) {
          auto& s = *static_cast<State*>(data);
          // The hint only narrows the scan; the condition still decides. Comparing with stTrue
          // rejects unknown results from nulls as well as false ones. Returning true for a
          // rejected row lets the iteration go on to the next.
          if (s.condition && s.condition->Evaluate(nullptr) != stTrue) return true;
          std::string text;
          for (int32_t i = 0; i < 2; ++i) {
            TzkVariant v;
            s.table->GetField(i)->GetValue(nullptr, v);
            if (i) text += "|";
            text += v.IsNull() ? std::string("NULL") : v.AsAnsiString();
          }
          s.rows.push_back(text);
          return true;
        },
        &state);
    // Both sides are booleans: there is no copy exactly when a hint was given and counted. A
    // hinted scan reads directly, so a partial row set is never kept as the copy, while any other
    // scan builds the full one.
    EXPECT_EQ(meta->GetCopy() == nullptr, hint && meta->GetHintCount() > 0);
    return state.rows;
  }

  // The search condition `text` copied under `root` (its columns resolve
  // through the root's tables).
  std::unique_ptr<TzkSqlCondExp> Condition(const std::string& text, TzkSqlNode* root) {
    // Cond() supplies the parsed tree and Clone() makes a separate one with the given root as
    // parent. The caller owns the clone, and the cast relies on the clone having the type of its
    // source.
    std::unique_ptr<TzkSqlNode> copy = text_.Cond(text).Clone(root);
    return std::unique_ptr<TzkSqlCondExp>(static_cast<TzkSqlCondExp*>(copy.release()));
  }

  TzkSqlTextTrees text_;
};

TEST_F(SqlMetaHintTest, HintedAndUnhintedQueriesGiveTheSameRows) {
  struct Case {
    const char* label;
    const char* table;
    const char* condition;
    int32_t hints;  // hint count expected
    std::vector<std::string> rows;
    // UPPER and LOWER are no callable functions yet: their rows are the
    // hinted scan's without evaluating the condition.
    bool evaluate = true;
  };
  // In these cases a comparison of m.TABLE_NAME, bare or inside UPPER or LOWER, with a literal
  // counts as one hint on either side of the equals sign, and two such factors count as two. A
  // negated factor, a concatenation, a column of another table and a null test count as none,
  // because narrowing by them could drop rows that belong in the result.
  const std::vector<Case> cases = {
      {"one literal", "#TABLES", "m.TABLE_NAME = 'beta'", 1,
       {}},  // case of the stored name differs: the value compare decides
      {"one literal, exact", "#TABLES", "m.TABLE_NAME = 'Beta'", 1, {"2|Beta"}},
      {"literal on the left", "#FIELDS", "'ax' = m.TABLE_NAME", 1, {"1|ax"}},
      {"two literals", "#TABLES", "m.TABLE_NAME = 'Alpha' AND m.TABLE_NAME = 'Beta'", 2, {}},
      {"percent", "#TABLES", "m.TABLE_NAME = '%'", 1, {}},
      {"missing table", "#FILES", "m.TABLE_NAME = 'nope'", 1, {}},
      {"UPPER", "#TABLES", "UPPER(m.TABLE_NAME) = 'GAMMA'", 1, {"3|Gamma"}, false},
      {"LOWER", "#TABLES", "lower(m.TABLE_NAME) = 'gamma'", 1, {"3|Gamma"}, false},
      {"negated factor", "#TABLES", "NOT m.TABLE_NAME = 'ax'", 0,
       {"0|Alpha", "2|Beta", "3|Gamma"}},  // the folder's order
      {"expression side", "#TABLES", "m.TABLE_NAME || 'x' = 'axx'", 0, {"1|ax"}},
      {"column of another table", "#TABLES", "u.TABLE_NAME = 'Alpha' AND m.RECORD_LENGTH = m.RECORD_LENGTH", 0,
       {"0|Alpha", "1|ax", "2|Beta", "3|Gamma"}},
      {"IS NULL", "#TABLES", "m.AUTOINC_ENGINE IS NULL", 0, {"0|Alpha", "1|ax", "2|Beta"}},
      {"IS NOT NULL", "#TABLES", "m.AUTOINC_ENGINE IS NOT NULL", 0, {"3|Gamma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts at a value that no case expects, so a count that was never written cannot pass for
    // zero.
    int32_t hints = -1;
    const std::vector<std::string> hinted = Query(c.table, c.condition, true, &hints, c.evaluate);
    EXPECT_EQ(hints, c.hints);
    // Without evaluation the unhinted run would return all four tables while the hinted one
    // returns one, so the two runs are compared only when the condition is evaluated.
    if (c.evaluate) {
      EXPECT_EQ(hinted, Query(c.table, c.condition, false));
    }
    // An empty list is not compared with the result. Those cases rest on the hinted and the
    // unhinted run agreeing.
    if (!c.rows.empty()) {
      EXPECT_EQ(hinted, c.rows);
    }
  }
}

// Counts the dictionaries the database is asked for.
class TzkDictionaryReadCounter final : public TzkBaseEngineExtender {
 public:
  using TzkBaseEngineExtender::TzkBaseEngineExtender;
  TzkErrorCode Notify(int32_t action, bool before, int32_t, const TzkNotifyArg*) override {
    // An action can be notified before and after it happens. Counting just the first of these
    // makes one dictionary read count once, and returning 0 reports no error.
    if (action == zkeaGetDictionary && before) ++reads;
    return 0;
  }
  int32_t reads = 0;
};

TEST_F(SqlMetaHintTest, HintedFieldsReadOneDictionary) {
  // Created after SetUp() has made the tables, so reads caused by building the fixture are not
  // counted.
  TzkDictionaryReadCounter counter(nullptr, &Db());
  const std::string beta = "m.TABLE_NAME = 'Beta'";
  EXPECT_EQ((std::vector<std::string>{"2|Beta"}), Query("#FIELDS", beta, true));
  // The hint leaves Beta as the only table to visit, so the other three dictionaries are not
  // opened. This saving is the purpose of the hint, and equal rows alone would not reveal its
  // loss.
  EXPECT_EQ(1, counter.reads);
  // Reset so that the unhinted query is counted on its own.
  counter.reads = 0;
  EXPECT_EQ((std::vector<std::string>{"2|Beta"}), Query("#FIELDS", beta, false));
  EXPECT_EQ(4, counter.reads);  // every table of the folder
}

TEST_F(SqlMetaHintTest, NarrowingKeepsFullListPositions) {
  auto fields = Open("#FIELDS");
  TzkMetaTestRoot root(nullptr);
  root.tables["m"] = fields.get();
  // The literal is in capitals while the table is stored as "Beta". Narrowing ignores case, and
  // the hint text keeps the spelling of the literal.
  auto condition = Condition("m.TABLE_NAME = 'BETA'", &root);
  fields->ApplyConditionHint(condition.get());
  EXPECT_EQ(fields->GetHintText(), "BETA");
  fields->NarrowTableList();
  ASSERT_EQ(fields->WorkingCount(), 1);
  // The working list holds the stored spelling, not the literal's, because this name becomes the
  // TABLE_NAME value that the condition compares later.
  EXPECT_EQ(fields->WorkingName(0), "Beta");
  ASSERT_TRUE(fields->First());
  // The only entry of the narrowed list still reports position 2, counted over Alpha 0, ax 1, Beta
  // 2. TABLE_INDEX takes the same number, so hinted and unhinted rows stay identical.
  EXPECT_EQ(fields->GetTableListIndex(), 2);
  TzkVariant v;
  fields->FieldByName("TABLE_INDEX")->GetValue(nullptr, v);
  EXPECT_EQ(v.AsInteger(), 2);
  // Beta has the single column "A", so one field row is all there is, and no other table may
  // follow it.
  EXPECT_FALSE(fields->Next());
}

// ---- Table structure ----------------------------------------------------------------------

TEST(SqlMetaValueText, TypeNamesTableTypesAndSizes) {
  // Both arrays are indexed by the numeric value of the field type, so their order must follow the
  // enumeration. Entry 18, zktInterval, has an empty SQL name, and entries 28 and 30 share
  // DECIMAL.
  const char* sqlNames[] = {"BOOLEAN", "SINGLECHAR", "NSINGLECHAR", "BYTE", "WORD", "DWORD", "SHORTINT", "SMALLINT",
                            "INTEGER", "BIGINT", "AUTOINC", "FLOAT", "DOUBLE PRECISION", "EXTENDED", "MONEY", "DATE",
                            "TIME", "TIMESTAMP", "", "BINARY LARGE OBJECT", "CHARACTER LARGE OBJECT", "IMAGE",
                            "BYTEARRAY", "SHORTSTRING", "CHARACTER", "NATIONAL CHARACTER", "RECREV", "GUID",
                            "DECIMAL", "NATIONAL CHARACTER LARGE OBJECT", "DECIMAL"};
  const char* engineNames[] = {"zktBoolean", "zktChar", "zktWideChar", "zktByte", "zktWord16", "zktWord32",
                               "zktInt8", "zktInt16", "zktInt32", "zktInt64", "zktAutoInc", "zktSingle",
                               "zktDouble", "zktExtended", "zktCurrency", "zktDate", "zktTime", "zktDateTime",
                               "zktInterval", "zktBLOB", "zktBLOBMemo", "zktBLOBGraphic", "zktByteArray",
                               "zktShortString", "zktNullString", "zktWideString", "zktRecRev", "zktGUID", "zktBCD",
                               "zktBLOBWideMemo", "zktFmtBCD"};
  for (int type = 0; type < 31; ++type) {
    SCOPED_TRACE(type);
    // The second argument matters for the two string types: 1 gives the fixed-length name, 0 the
    // VARYING one. The lines after the loop check 0, including that SHORTSTRING and INTEGER do not
    // change.
    EXPECT_EQ(zkSqlMetaSqlTypeName(static_cast<TzkFieldType>(type), 1), sqlNames[type]);
    EXPECT_EQ(zkFieldTypeEnumName(type), engineNames[type]);
  }
  EXPECT_EQ(zkSqlMetaSqlTypeName(zktNullString, 0), "CHARACTER VARYING");
  EXPECT_EQ(zkSqlMetaSqlTypeName(zktWideString, 0), "NATIONAL CHARACTER VARYING");
  EXPECT_EQ(zkSqlMetaSqlTypeName(zktShortString, 0), "SHORTSTRING");
  EXPECT_EQ(zkSqlMetaSqlTypeName(zktInt32, 0), "INTEGER");

  // One or two leading "#" mean a local temporary table. Three mean a global one only if something
  // follows them, so "###" alone is still local.
  const std::vector<std::pair<const char*, const char*>> types = {
      {"x", "BASE TABLE"},         {"#", "LOCAL TEMPORARY"},   {"#x", "LOCAL TEMPORARY"},
      {"##x", "LOCAL TEMPORARY"},  {"###", "LOCAL TEMPORARY"}, {"###x", "GLOBAL TEMPORARY"}};
  for (const auto& [name, type] : types) EXPECT_EQ(zkSqlMetaTableType(name), type) << name;

  EXPECT_EQ(zkSqlMetaFileBytes(4, 4096), 16384u);
  // 2000000 times 65536 is 131072000000, far beyond 32 bits, so the result stays at the maximum of
  // 4294967295.
  EXPECT_EQ(zkSqlMetaFileBytes(int64_t{2000000}, 65536), 4294967295u);  // would wrap in 32 bits
  // The smallest overflow: 65536 times 65536 is 4294967296, one above the maximum. Unclamped
  // 32-bit arithmetic would give 0 here.
  EXPECT_EQ(zkSqlMetaFileBytes(65536, 65536), 4294967295u);
  // This stored engine name has a display text of its own, while "Other" on the next line passes
  // through unchanged.
  EXPECT_EQ(zkSqlMetaRecordEngineText("wd2fQhonpmn"), "Static");
  EXPECT_EQ(zkSqlMetaRecordEngineText("Other"), "Other");
  EXPECT_EQ(zkSqlMetaDuplicatesText(0), "NO");
  EXPECT_EQ(zkSqlMetaDuplicatesText(1), "NO (NULLS IGNORED)");
  EXPECT_EQ(zkSqlMetaDuplicatesText(2), "YES");
  const char* behaviours[] = {"NULLS AT TOP", "NULLS AT BOTTOM", "NULLS AS ASCEND", "FILTER NULLS", "FILTER NON-NULLS"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zkSqlMetaNullBehaviourText(i), behaviours[i]);
}

TEST(SqlMetaValueText, DefaultValueTexts) {
  struct Case {
    TzkFieldType type;
    TzkVariant value;
    const char16_t* text;
  };
  TDateTime date = 0;
  // Asserted because the date cases below are built from this value. A leap day also checks the
  // calendar conversion in the DATE and TIMESTAMP texts.
  ASSERT_TRUE(zkTryEncodeDate(2024, 2, 29, date));
  // The texts are SQL literals. Floating values always carry an exponent here, so 12.25 becomes
  // 1.225E1 and 0 becomes 0E0. A quote inside a string is doubled. Times are fractions of a day:
  // 0.5 is noon, and one second plus 0.123 second gives 12:00:01.123, while 0.75 is 18:00:00 with
  // no fraction written.
  const std::vector<Case> cases = {
      {zktDouble, TzkVariant::FromDouble(2), u"2E0"},
      {zktDouble, TzkVariant::FromDouble(1.5), u"1.5E0"},
      {zktDouble, TzkVariant::FromDouble(0), u"0E0"},
      {zktDouble, TzkVariant::FromDouble(-1E-5), u"-1E-5"},
      {zktDouble, TzkVariant::FromDouble(1E20), u"1E20"},
      {zktCurrency, TzkVariant::FromDouble(12.25), u"1.225E1"},
      {zktNullString, TzkVariant::FromString("O'Brien"), u"'O''Brien'"},
      {zktInt32, TzkVariant::FromInteger(-7), u"-7"},
      {zktDate, TzkVariant::FromDate(date), u"DATE'2024-02-29'"},
      {zktTime, TzkVariant::FromDate(0.5 + 1.0 / 86400 + 0.123 / 86400), u"TIME'12:00:01.123'"},
      {zktDateTime, TzkVariant::FromDate(date + 0.75), u"TIMESTAMP'2024-02-29 18:00:00'"},
      {zktGuid, TzkVariant::FromString("{00000000-0000-0000-0000-000000000001}"),
       u"GUID'{00000000-0000-0000-0000-000000000001}'"},
      {zktBoolean, TzkVariant::FromBoolean(true), u"TRUE"},
      {zktBoolean, TzkVariant::FromBoolean(false), u"FALSE"},
  };
  for (const Case& c : cases) {
    std::u16string text;
    ASSERT_TRUE(zkSqlMetaConstantText(c.type, c.value, text));
    // Both sides are converted to narrow strings so that a mismatch is printed as readable text.
    EXPECT_EQ(zkWideStringToString(text), zkWideStringToString(c.text));
  }
}

// One fixture table holding an advanced autoinc, a table locale with flags,
// a field with its own locale, a default of each class and indexes over
// plain and text key fields with several null behaviours.
class SqlMetaStructureTest : public SqlMetaTableTest {
 protected:
  // Fields are numbered in the order they are added, from ID as 0 to Blank as 6. The key fields
  // below refer to these numbers, and the tests compare lists in the same order.
  void SetUp() override {
    SqlMetaTableTest::SetUp();
    TzkDataDictionary d;
    TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
    f.AddField("ID", "", nullptr, zktInt32, 0, 0, true);
    // Locale 1031 differs from the table's 1033, so LOCALE_DEFINED_AT can be checked for both
    // COLUMN and TABLE.
    f.AddField("Name", "the name", nullptr, zktNullString, 20, 0, false)->AddLocaleDescriptor()->SetLocale(1031);
    // AddDefaultValue() creates a descriptor of the class passed in and returns it as a more
    // general type. The cast is valid because it names that same class.
    static_cast<TzkConstDefaultValueDescriptor*>(
        f.AddField("Price", "", nullptr, zktDouble, 0, 0, false)
            ->AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()))
        ->SetValueAsVariant(TzkVariant::FromDouble(2));
    f.AddField("Born", "", nullptr, zktDate, 0, 0, false)
        ->AddDefaultValue(&TzkCurrentDateTimeDefaultValueDescriptor::StaticClassInfo());
    f.AddField("Key", "", nullptr, zktGuid, 0, 0, false)
        ->AddDefaultValue(&TzkAutoGuidDefaultValueDescriptor::StaticClassInfo());
    // The 1 after the size makes this string fixed-length, so its SQL type is CHARACTER. "Name"
    // has 0 there and becomes CHARACTER VARYING.
    f.AddField("Who", "", nullptr, zktNullString, 30, 1, false)
        ->AddDefaultValue(&TzkCurrentUserDefaultValueDescriptor::StaticClassInfo());
    f.AddField("Blank", "", nullptr, zktNullString, 10, 0, false)
        ->AddDefaultValue(&TzkEmptyDefaultValueDescriptor::StaticClassInfo());
    TzkLocaleDescriptor* locale = d.AddLocaleDescriptor();
    locale->SetLocale(1033);
    locale->SetIgnoreNonSpace(true);
    locale->SetStringSort(true);
    auto* autoInc = static_cast<TzkAdvAutoIncDescriptor*>(
        d.AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()));
    autoInc->SetInitialValue(100);
    autoInc->SetStep(5);
    TzkMainIndicesDescriptor* indices = d.EnsureIndicesDescriptor();
    auto* byId = static_cast<TzkCompKeyDescriptor*>(
        indices->AddIndex("ByID", 0, 0, {}, &TzkCompKeyDescriptor::StaticClassInfo())->GetKeyDescriptor());
    byId->AddKeyField(0)->SetNullBehaviour(nbBottom);
    auto* byName = static_cast<TzkCompKeyDescriptor*>(
        indices->AddIndex("ByName", 0, 2, {}, &TzkCompKeyDescriptor::StaticClassInfo())->GetKeyDescriptor());
    // The text key field class adds the ignore-case setting. This segment comes first, so it is
    // segment 0 of ByName, and the descending ID added after it is segment 1.
    auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
        byName->AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo()));
    text->SetIgnoreCase(true);
    text->SetNullBehaviour(nbFilterNull);
    byName->AddKeyField(0)->SetAscend(false);
    // Position 0 is the engine's sequential index, which precedes the two added here. That is why
    // INDEX_ISDEFAULT is True for it and False for ByID and ByName.
    indices->SetDefaultIndex(0);
    d.GetFilesDescriptor()->GetFile(0)->SetDescription("Stock items");
    // A second physical file, so #TABLES reports 2 files and #FILES gives two rows for this one
    // table.
    d.GetFilesDescriptor()->AddFile("x1", 1);
    MakeDiskTable("Items", d);
    // A bare counterpart without locale, autoinc or defaults. Its two leading "#" also give it the
    // LOCAL TEMPORARY type although it is on disk.
    Plain("##tmp");
  }
};

TEST_F(SqlMetaStructureTest, TablesRowHoldsEveryColumn) {
  auto tables = Open("#TABLES");
  const std::vector<std::string> rows = Direct(*tables);
  ASSERT_EQ(rows.size(), 2u);
  // "Items" sorts after "##tmp" in the folder's list or not: find it.
  const std::string& items = rows[0].find("|Items|") != std::string::npos ? rows[0] : rows[1];
  const std::string& tmp = rows[0].find("|Items|") != std::string::npos ? rows[1] : rows[0];
  // "Items" and "##tmp" both have five characters, so the column width follows the names that are
  // present and is not a fixed size.
  EXPECT_EQ(tables->FieldByName("TABLE_NAME")->GetUnits(), 5);  // the longest name
  // Columns after RECORD_LENGTH..INDICES.
  std::vector<std::string> cells;
  // Splits at each bar and also stores the piece after the last one, so 30 columns give 30 cells.
  // This holds as long as no value contains a bar itself.
  for (size_t start = 0;;) {
    const size_t bar = items.find('|', start);
    cells.push_back(items.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  ASSERT_EQ(cells.size(), 30u);
  EXPECT_EQ(cells[1], "Items");
  EXPECT_EQ(cells[3], "2");   // FILES
  EXPECT_EQ(cells[4], "7");   // COLUMNS
  EXPECT_EQ(cells[5], "3");   // INDICES: the engine's sequential index and two
  EXPECT_EQ(cells[7], "wd2fQhonpmn");
  EXPECT_EQ(cells[9], "Static");
  EXPECT_EQ(cells[11], "Stock items");
  EXPECT_EQ(cells[12], static_cast<TzkServerDatabase&>(Db()).AliasName());
  EXPECT_EQ(cells[13], "BASE TABLE");
  EXPECT_EQ(cells[14], "YES");
  EXPECT_EQ(cells[15], "NULL");
  EXPECT_EQ(cells[16], "4096");
  EXPECT_EQ(cells[17], "16384");
  EXPECT_EQ(cells[18], "4096");
  // The table's own locale, not the 1031 set on the field "Name".
  EXPECT_EQ(cells[19], "1033");
  EXPECT_EQ(cells[20], zkWideStringToString(zkLocaleToName(1033)));
  EXPECT_EQ(cells[23], "100");
  EXPECT_EQ(cells[24], "5");
  // The last five columns are flags. The two True values correspond to the two locale options
  // switched on in SetUp().
  EXPECT_EQ(std::vector<std::string>(cells.begin() + 25, cells.end()),
            (std::vector<std::string>{"False", "True", "False", "False", "True"}));
  // The temporary-looking table: no locale, no autoinc.
  EXPECT_NE(tmp.find("|##tmp|"), std::string::npos);
  // A temporary type comes with PRESERVE in the column where the base table "Items" has NULL.
  EXPECT_NE(tmp.find("|LOCAL TEMPORARY|YES|PRESERVE|"), std::string::npos);
  // Without a locale descriptor the number is 0 and the name <Default>, and the columns after them
  // are NULL since there is no autoinc descriptor.
  EXPECT_NE(tmp.find("|0|<Default>|0|<Default>|NULL|NULL|NULL|NULL|NULL|NULL|NULL"), std::string::npos) << tmp;
}

TEST_F(SqlMetaStructureTest, FieldsIndexesSegmentsAndFiles) {
  auto fields = Open("#FIELDS");
  std::vector<std::string> itemsFields;
  std::vector<std::string> defaults;
  std::vector<std::string> localeAt;
  std::vector<std::string> sqlTypes;
  for (bool more = fields->First(); more; more = fields->Next()) {
    TzkVariant table, name, def, at, sql;
    fields->FieldByName("TABLE_NAME")->GetValue(nullptr, table);
    // Rows of "##tmp" are skipped, so positions in the four vectors equal the field numbers of
    // "Items" whatever order the folder lists the tables in.
    if (table.AsAnsiString() != "Items") continue;
    fields->FieldByName("FIELD_NAME")->GetValue(nullptr, name);
    fields->FieldByName("FIELD_DEFAULTVALUE")->GetValue(nullptr, def);
    fields->FieldByName("LOCALE_DEFINED_AT")->GetValue(nullptr, at);
    fields->FieldByName("FIELD_TYPE_SQL")->GetValue(nullptr, sql);
    itemsFields.push_back(name.AsAnsiString());
    defaults.push_back(def.IsNull() ? "NULL" : def.AsAnsiString());
    localeAt.push_back(at.AsAnsiString());
    sqlTypes.push_back(sql.AsAnsiString());
  }
  EXPECT_EQ(itemsFields, (std::vector<std::string>{"ID", "Name", "Price", "Born", "Key", "Who", "Blank"}));
  // One text per default class, with NULL for the two fields that have no default. "Born" has the
  // current date and time class, but its field is a date, so the text is CURRENT_DATE.
  EXPECT_EQ(defaults, (std::vector<std::string>{"NULL", "NULL", "2E0", "CURRENT_DATE", "NEWGUID", "CURRENT_USER",
                                                "EMPTY"}));
  EXPECT_EQ(localeAt[1], "COLUMN");
  EXPECT_EQ(localeAt[0], "TABLE");
  EXPECT_EQ(sqlTypes[1], "CHARACTER VARYING");
  EXPECT_EQ(sqlTypes[5], "CHARACTER");

  auto indices = Open("#INDEXES");
  std::vector<std::string> indexRows;
  for (bool more = indices->First(); more; more = indices->Next()) {
    std::string row;
    // INDEX_ALLOWSDUPS follows the number given to AddIndex(): 0 for ByID shows NO, 2 for ByName
    // shows YES.
    for (const char* c : {"TABLE_NAME", "INDEX_INDEX", "INDEX_NAME", "INDEX_ALLOWSDUPS", "INDEX_KEYDESCRIPTOR",
                          "INDEX_ISDEFAULT"}) {
      TzkVariant v;
      indices->FieldByName(c)->GetValue(nullptr, v);
      row += v.AsAnsiString() + "|";
    }
    indexRows.push_back(row);
  }
  // Every table has the engine's sequential index first; only composite
  // keys have segments.
  EXPECT_EQ(indexRows, (std::vector<std::string>{"##tmp|0|Sequential Access Index|NO|TzkRefKeyDescriptor|True|",
                                                 "Items|0|Sequential Access Index|NO|TzkRefKeyDescriptor|True|",
                                                 "Items|1|ByID|NO|TzkCompKeyDescriptor|False|",
                                                 "Items|2|ByName|YES|TzkCompKeyDescriptor|False|"}));

  auto segments = Open("#INDEXFIELDS");
  std::vector<std::string> segmentRows;
  for (bool more = segments->First(); more; more = segments->Next()) {
    std::string row;
    for (const char* c : {"INDEX_NAME", "SEGMENT_INDEX", "SEGMENT_FIELD", "SEGMENT_ASCENDING", "SEGMENT_NULLBEHAVIOR",
                          "SEGMENT_IGNORECASE", "LOCALE", "LOCALE_DEFINED_AT"}) {
      TzkVariant v;
      segments->FieldByName(c)->GetValue(nullptr, v);
      row += (v.IsNull() ? std::string("NULL") : v.AsAnsiString()) + "|";
    }
    segmentRows.push_back(row);
  }
  // One segment for ByID and two for ByName. The sequential indexes of both tables contribute
  // none.
  ASSERT_EQ(segmentRows.size(), 3u);
  // Only the leading part of each row is compared, which leaves out the locale columns of this
  // segment.
  EXPECT_EQ(segmentRows[0].substr(0, 36), "ByID|0|ID|True|NULLS AT BOTTOM|False");
  // The cut falls after the first character of LOCALE, enough to show that a text segment has a
  // locale number there.
  EXPECT_EQ(segmentRows[1].substr(0, 38), "ByName|0|Name|True|FILTER NULLS|True|1");
  // No null behaviour was set on this segment, so NULLS AT TOP is what a key field has by default.
  EXPECT_EQ(segmentRows[2].substr(0, 34), "ByName|1|ID|False|NULLS AT TOP|Fal");

  auto files = Open("#FILES");
  const std::vector<std::string> fileRows = Direct(*files);
  // Taken from the folder, so the expectation holds for whatever extension the database is
  // configured with.
  const std::string extension = static_cast<TzkServerDatabase&>(Db()).Folder()->TableExtension();
  std::vector<std::string> expectedFiles = {"0|##tmp|0|" + extension + "|4096", "1|Items|0|" + extension + "|4096",
                                            "1|Items|1|x1|8192"};
  // The folder may list either table first. TABLE_INDEX changes with that order, so the whole
  // expected list is replaced and not just rearranged.
  if (fileRows.front().find("Items") != std::string::npos) {
    expectedFiles = {"0|Items|0|" + extension + "|4096", "0|Items|1|x1|8192", "1|##tmp|0|" + extension + "|4096"};
  }
  EXPECT_EQ(fileRows, expectedFiles);
}

}  // namespace

namespace {

TEST_F(SqlMetaTableTest, UnreadableDictionaryIsSkippedOrShownWithNulls) {
  Plain("a");
  const std::string extension = static_cast<TzkServerDatabase&>(Db()).Folder()->TableExtension();
  // The file has the table extension, so the folder lists it as a table, but its 64 equal bytes
  // cannot be read as a dictionary.
  WriteRaw("/data/bad." + extension, std::vector<uint8_t>(64, 0x5A));
  Plain("c");
  auto tables = Open("#TABLES");
  // The list comes from the file names alone, so "bad" is in it. It sits between two good tables
  // on purpose: the scan has to get past it to reach "c".
  ASSERT_EQ(tables->FullList(), (std::vector<std::string>{"a", "bad", "c"}));
  const std::vector<std::string> rows = Direct(*tables);
  ASSERT_EQ(rows.size(), 3u);
  std::string nulls = "1|bad";
  // The position and the name come from the list and need no dictionary. From column 2 on
  // everything is NULL, so the loop starts there.
  for (int i = 2; i < tables->GetFieldCount(); ++i) nulls += "|NULL";
  EXPECT_EQ(rows[1], nulls);
  EXPECT_EQ(Texts(*tables), rows);  // the copy holds the same
  for (const char* name : {"#FIELDS", "#FILES", "#INDICES", "#INDEXFIELDS"}) {
    SCOPED_TRACE(name);
    auto table = Open(name);
    std::vector<std::string> names = Column(*table, "TABLE_NAME");
    EXPECT_EQ(std::count(names.begin(), names.end(), "bad"), 0);
    // A plain table has one field, one file and one sequential index, hence one row for "c" in
    // three of the tables. Its index is not composite, so #INDEXFIELDS has none.
    EXPECT_EQ(std::count(names.begin(), names.end(), "c"), std::string_view(name) == "#INDEXFIELDS" ? 0 : 1);
  }
}

}  // namespace
