// Result tables of the database proxy: insertion order without an index,
// the one index of the indexed form, the column attributes that are and are
// not kept, and the record engine chosen by the row width.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksqlResultTableTestFixture.h"
#include "zksrServerRootTable.h"
#include "zksrServerTransContext.h"
#include "zksrServerTransaction.h"

namespace {

class SqlResultTablesTest : public SqlResultTableTest {
 protected:
  // Takes every table the database parked and frees each marked not to
  // wait again (a record removed one by one): the park is empty after.
  void DrainPark(const std::vector<Column>& layout) {
    std::vector<std::unique_ptr<TzkSqlTableProxy>> taken;
    const size_t parked = Db().ParkedTableCount();
    for (size_t i = 0; i < parked; ++i) taken.push_back(ResultTable(layout));
    for (auto& table : taken) {
      Fill(*table, {{I(0), S("x")}});
      ASSERT_TRUE(table->First());
      ASSERT_EQ(0, table->DeleteRecord());
    }
    taken.clear();
    EXPECT_EQ(0u, Db().ParkedTableCount());
  }
};

TEST_F(SqlResultTablesTest, ResultTableKeepsInsertionOrderAndIsTemporaryWithoutIndex) {
  auto table = ResultTable({{"A", zktInt32}, {"B", zktNullString, 10, 0, true}});
  EXPECT_TRUE(table->IsTemporary());
  EXPECT_EQ(0, table->GetIndexCount());
  EXPECT_EQ(nullptr, table->GetCursor()->GetTableDescriptor()->GetIndicesDescriptor());
  // A required column is not required in a result table: NULL goes in.
  Fill(*table, {{I(3), S("c")}, {I(1), N()}, {I(2), S("b")}});
  EXPECT_EQ((std::vector<std::string>{"3|c", "1|NULL", "2|b"}), Texts(*table));
  EXPECT_EQ(&DbProxy(), table->GetDatabaseProxy());
}

TEST_F(SqlResultTablesTest, ColumnsKeepTypeUnitsDecimalsHiddenFlagAndLocale) {
  TzkSqlFieldDefList columns;
  TzkDataDictionary owner;
  TzkLocaleDescriptor* locale = owner.GetFieldsDescriptor()
                                    ->AddField("X", "", nullptr, zktNullString, 5, 0, false)
                                    ->AddLocaleDescriptor();
  locale->SetLocale(1031);
  columns.Add("T", "", nullptr, locale, true, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktNullString, 30,
              0);
  columns.Add("M", "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktBCD, 12, 3);
  auto table = DbProxy().CreateResultTable(nullptr, columns);
  const TzkFieldsDescriptor& fields = *table->GetFieldsDescriptor();
  EXPECT_TRUE(fields.GetField(0)->GetHidden());
  EXPECT_EQ(30, fields.GetField(0)->GetUnits());
  ASSERT_NE(nullptr, fields.GetField(0)->GetOwnLocale());
  EXPECT_EQ(1031u, static_cast<uint32_t>(fields.GetField(0)->GetOwnLocale()->GetLocale()));
  EXPECT_EQ(zktBCD, fields.GetField(1)->GetFieldType());
  EXPECT_EQ(3, fields.GetField(1)->GetDecimals());
  EXPECT_EQ(nullptr, fields.GetField(1)->GetOwnLocale());
}

TEST_F(SqlResultTablesTest, IndexedResultTableHasTheOneIndexOverTheKeyColumnsWithDuplicates) {
  auto columns = Columns({{"A", zktInt32}, {"B", zktNullString, 10, 0, true}, {"C", zktInt32}});
  const int32_t keys[] = {2, 0};
  auto table = DbProxy().CreateIndexedResultTable(nullptr, *columns, 2, keys, "#K");
  EXPECT_TRUE(table->IsTemporary());
  ASSERT_EQ(1, table->GetIndexCount());
  EXPECT_EQ("#K", table->GetDefaultIndexName());
  const TzkIndexDescriptor& index = *table->FindIndexDescriptor("#K");
  EXPECT_EQ(zkDuplicatesAllowed, index.GetDuplicates());
  EXPECT_EQ(0, index.GetFileNumber());
  const auto& key = dynamic_cast<const TzkCompKeyDescriptor&>(*index.GetKeyDescriptor());
  ASSERT_EQ(2, key.GetKeyFieldCount());
  EXPECT_EQ(2, key.GetKeyField(0)->GetFieldNumber());
  EXPECT_EQ(0, key.GetKeyField(1)->GetFieldNumber());
  EXPECT_EQ(nullptr, dynamic_cast<const TzkTextKeyFieldDescriptor*>(key.GetKeyField(0)));
  // The required flag stays here.
  EXPECT_TRUE(table->GetFieldsDescriptor()->GetField(1)->GetRequired());
  table->SetActiveIndex("#K");
  Fill(*table, {{I(2), S("x"), I(9)}, {I(1), S("y"), I(5)}, {I(1), S("z"), I(9)}, {I(1), S("y"), I(5)}});
  EXPECT_EQ((std::vector<std::string>{"1|y|5", "1|y|5", "1|z|9", "2|x|9"}), Texts(*table));
}

// Two result tables of one layout exchange their rows without copying;
// field proxies stay and read the other rows. Another name, type or width,
// or an open record batch, refuses and changes nothing.
TEST_F(SqlResultTablesTest, ResultTablesOfOneLayoutExchangeCursors) {
  auto a = ResultTable({{"A", zktInt32}, {"B", zktNullString, 10}});
  auto b = ResultTable({{"A", zktInt32}, {"B", zktNullString, 10}});
  Fill(*a, {{I(1), S("x")}, {I(2), N()}});
  Fill(*b, {{I(7), S("y")}});
  TzkSqlFieldProxy* field = a->GetField(0);
  ASSERT_TRUE(a->ExchangeCursors(*b));
  EXPECT_EQ(field, a->GetField(0));
  EXPECT_EQ((std::vector<std::string>{"7|y"}), Texts(*a));
  EXPECT_EQ((std::vector<std::string>{"1|x", "2|NULL"}), Texts(*b));
  // Rows go on into each table's own cursor.
  Fill(*b, {{I(3), S("z")}});
  EXPECT_EQ((std::vector<std::string>{"1|x", "2|NULL", "3|z"}), Texts(*b));
  EXPECT_EQ((std::vector<std::string>{"7|y"}), Texts(*a));

  const std::vector<std::vector<Column>> others = {{{"A", zktInt32}, {"C", zktNullString, 10}},
                                                   {{"A", zktInt32}, {"B", zktNullString, 12}},
                                                   {{"A", zktInt64}, {"B", zktNullString, 10}}};
  for (const std::vector<Column>& layout : others) {
    auto other = ResultTable(layout);
    Fill(*other, {{I(5), S("w")}});
    EXPECT_FALSE(a->ExchangeCursors(*other));
    EXPECT_EQ((std::vector<std::string>{"7|y"}), Texts(*a));
    EXPECT_EQ(1, other->GetRecordCount());
  }
  b->BeginBatch();
  EXPECT_FALSE(a->ExchangeCursors(*b));
  b->EndBatch(true);
  EXPECT_FALSE(a->ExchangeCursors(*a));
}

TEST_F(SqlResultTablesTest, RecordEngineIsStaticBelowTheThresholdAndVariableSmartAbove) {
  struct Case {
    int32_t units;
    bool variable;
  };
  // Record length: 4 (Int32) + units + 1 rounded to 4 + the null bitmap.
  for (const Case c : {Case{8, false}, Case{zkSqlResultVariableRecordLength, true}}) {
    auto table = ResultTable({{"A", zktInt32}, {"B", zktNullString, c.units}});
    const TzkBaseRecordDescriptor* record = table->GetCursor()->GetTableDescriptor()->GetRecordDescriptor();
    const auto* heap = dynamic_cast<const TzkHeapRecordDescriptor*>(record);
    EXPECT_EQ(c.variable, heap != nullptr) << c.units;
    if (heap) {
      EXPECT_EQ("Variable", heap->GetEngineName());
      ASSERT_NE(nullptr, heap->GetRecordCompression());
      EXPECT_EQ("Smart", heap->GetRecordCompression()->GetEngineName());
    }
    Fill(*table, {{I(1), S("one")}, {I(2), N()}});
    EXPECT_EQ((std::vector<std::string>{"1|one", "2|NULL"}), Texts(*table));
  }
}

}  // namespace

namespace {

// Result dictionaries of recent layouts are reused: each table gets the
// layout it asks for, also right after one that differs in one attribute
// only (name, type, units, decimals, hidden flag), and a table made from
// the reused layout is a table of its own.
TEST_F(SqlResultTablesTest, LayoutsDifferingInOneAttributeGetTheirOwnColumns) {
  using C = SqlResultTableTest::Column;
  const std::vector<std::vector<C>> layouts = {
      {{"A", zktInt32}, {"B", zktNullString, 10}},
      {{"A", zktInt32}, {"B", zktNullString, 10}},
      {{"A", zktInt32}, {"C", zktNullString, 10}},
      {{"A", zktInt64}, {"B", zktNullString, 10}},
      {{"A", zktInt32}, {"B", zktNullString, 12}},
      {{"A", zktBCD, 12, 2}, {"B", zktNullString, 10}},
      {{"A", zktBCD, 12, 3}, {"B", zktNullString, 10}},
      {{"A", zktInt32}},
  };
  std::vector<std::unique_ptr<TzkSqlTableProxy>> tables;
  for (const std::vector<C>& layout : layouts) {
    tables.push_back(ResultTable(layout));
    const TzkFieldsDescriptor& fields = *tables.back()->GetFieldsDescriptor();
    ASSERT_EQ(static_cast<int32_t>(layout.size()), fields.GetFieldCount());
    for (size_t i = 0; i < layout.size(); ++i) {
      const TzkFieldDescriptor& field = *fields.GetField(static_cast<int32_t>(i));
      SCOPED_TRACE(std::to_string(tables.size()) + ": " + layout[i].name);
      EXPECT_EQ(layout[i].name, field.GetName());
      EXPECT_EQ(layout[i].type, field.GetFieldType());
      if (layout[i].units) {
        EXPECT_EQ(layout[i].units, field.GetUnits());
      }
      EXPECT_EQ(layout[i].decimals, field.GetDecimals());
    }
  }
  for (const bool hidden : {false, true, false}) {
    TzkSqlFieldDefList columns;
    columns.Add("A", "", nullptr, nullptr, hidden, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktInt32, 0, 0);
    EXPECT_EQ(hidden, DbProxy().CreateResultTable(nullptr, columns)->GetFieldsDescriptor()->GetField(0)->GetHidden());
  }
  Fill(*tables[0], {{I(1), S("one")}});
  Fill(*tables[1], {{I(2), N()}, {I(3), S("three")}});
  EXPECT_EQ((std::vector<std::string>{"1|one"}), Texts(*tables[0]));
  EXPECT_EQ((std::vector<std::string>{"2|NULL", "3|three"}), Texts(*tables[1]));
}

// A result table keeps the stream bytes its dictionary was copied through
// as the image every exec reply writes: they must be what the table's
// dictionary writes afresh, for every layout (narrow and wide records,
// BLOBs, hidden columns, an index, a locale), made once and again from
// the cached layout.
// Result tables made one after another (each freed before the next, so a
// later one may take over the dictionary of an earlier one of its layout):
// each starts empty with its own columns and holds exactly its own rows,
// 0, 1 or many, text columns and the variable record engine included.
TEST_F(SqlResultTablesTest, ResultTablesMadeInTurnStartEmptyWithTheirOwnColumns) {
  const std::vector<std::vector<Column>> layouts = {
      {{"A", zktInt32}, {"T", zktNullString, 20}},
      {{"T", zktNullString, 20}, {"A", zktInt32}},
      {{"W", zktNullString, 4000}, {"A", zktInt32}},  // wide: the variable record engine
  };
  const int order[] = {0, 0, 1, 0, 2, 2, 1, 0, 2};
  const int counts[] = {0, 1, 300};
  int step = 0;
  for (const int l : order) {
    for (const int count : counts) {
      SCOPED_TRACE("layout " + std::to_string(l) + ", rows " + std::to_string(count));
      const std::vector<Column>& layout = layouts[static_cast<size_t>(l)];
      auto table = ResultTable(layout);
      ASSERT_EQ(2, table->GetFieldCount());
      EXPECT_EQ(layout[0].name, table->GetField(0)->GetName());
      EXPECT_EQ(layout[1].name, table->GetField(1)->GetName());
      EXPECT_TRUE(Texts(*table).empty());
      std::vector<Row> rows;
      std::vector<std::string> expected;
      for (int i = 0; i < count; ++i) {
        const std::string text = "s" + std::to_string(step) + "-" + std::to_string(i);
        const bool numberFirst = layout[0].type == zktInt32;
        const int32_t number = step * 1000 + i;
        rows.push_back(numberFirst ? Row{I(number), S(text)} : Row{S(text), I(number)});
        expected.push_back(numberFirst ? std::to_string(number) + "|" + text : text + "|" + std::to_string(number));
      }
      Fill(*table, rows);
      EXPECT_EQ(expected, Texts(*table));
      ++step;
    }
  }
}

TEST_F(SqlResultTablesTest, AResultTablesKeptDictionaryBytesAreThoseItWritesAfresh) {
  const auto bytesOf = [](const TzkDataDictionary& dictionary) {
    TzkMemoryStream stream;
    dictionary.SaveToStream(stream, zkEngineVersion);
    const auto* data = static_cast<const char*>(stream.Memory());
    return std::string(data, data + stream.GetSize());
  };
  const auto fresh = [&](const TzkDataDictionary& dictionary) {
    TzkDataDictionary copy;  // writable: written from its items
    copy.Assign(&dictionary);
    EXPECT_FALSE(copy.IsReadOnly());
    return bytesOf(copy);
  };
  const std::vector<std::vector<Column>> layouts = {
      {{"A", zktInt32}},
      {{"A", zktInt32}, {"B", zktNullString, 10, 0, true}, {"C", zktDouble}},
      {{"W", zktNullString, 4000}, {"N", zktInt64}},  // wide: the variable record engine
      {{"M", zktBlobMemo}, {"B", zktBCD, 12, 3}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<Column>& layout : layouts) {
      SCOPED_TRACE(layout.front().name + std::to_string(layout.size()) + " round " + std::to_string(round));
      auto table = ResultTable(layout);
      const TzkDataDictionary& kept = *table->GetCursor()->GetDataDictionary();
      EXPECT_TRUE(kept.IsReadOnly());
      EXPECT_EQ(fresh(kept), bytesOf(kept));
    }
  }
  auto columns = Columns({{"A", zktInt32}, {"B", zktNullString, 10}});
  const int32_t keys[] = {1};
  auto indexed = DbProxy().CreateIndexedResultTable(nullptr, *columns, 1, keys, "#K");
  EXPECT_EQ(fresh(*indexed->GetCursor()->GetDataDictionary()), bytesOf(*indexed->GetCursor()->GetDataDictionary()));
  TzkSqlFieldDefList localized;
  TzkDataDictionary owner;
  TzkLocaleDescriptor* locale =
      owner.GetFieldsDescriptor()->AddField("X", "", nullptr, zktNullString, 5, 0, false)->AddLocaleDescriptor();
  locale->SetLocale(1031);
  localized.Add("T", "", nullptr, locale, true, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktNullString, 30,
                0);
  auto withLocale = DbProxy().CreateResultTable(nullptr, localized);
  EXPECT_EQ(fresh(*withLocale->GetCursor()->GetDataDictionary()),
            bytesOf(*withLocale->GetCursor()->GetDataDictionary()));
}

}  // namespace

namespace {

std::string StreamBytes(const TzkDataDictionary& dictionary) {
  TzkMemoryStream stream;
  dictionary.SaveToStream(stream, zkEngineVersion);
  const auto* data = static_cast<const char*>(stream.Memory());
  return std::string(data, data + stream.GetSize());
}

// A result table's dictionary is built for it and taken over by its table
// (or taken from a gone table of its layout), where it once was built
// apart and copied through its stream bytes into the table's own: the
// bytes every exec reply writes must be those of that copy, for every
// field type, text widths on both sides of the variable record engine,
// hidden columns, BLOBs, a locale and (indexed) required columns; made
// first, again from a spare, and while the first is still in use.
TEST_F(SqlResultTablesTest, AResultTablesDictionaryWritesTheBytesOfTheStreamCopyItReplaces) {
  const auto streamCopy = [](const TzkDataDictionary& built) {
    TzkMemoryStream stream;
    built.SaveToStream(stream, zkEngineVersion);
    stream.SetPosition(0);
    TzkServerDataDict copy;
    copy.LoadFromStream(stream, "");
    copy.MakeReadOnly();
    return StreamBytes(copy);
  };
  TzkDataDictionary localeOwner;
  TzkLocaleDescriptor* locale =
      localeOwner.GetFieldsDescriptor()->AddField("X", "", nullptr, zktNullString, 5, 0, false)->AddLocaleDescriptor();
  locale->SetLocale(1031);
  struct TCol {
    const char* name;
    TzkFieldType type;
    int32_t units;
    int32_t decimals;
    bool hidden;
    bool required;
    bool localized;
  };
  std::vector<std::vector<TCol>> layouts;
  {
    std::vector<TCol> every;  // one column of each type
    for (int t = 0; t < zkFieldTypeCount; ++t) {
      const auto type = static_cast<TzkFieldType>(t);
      if (type == zktAutoInc || type == zktRecRev) continue;  // never a result column's type
      int32_t units = 0;
      int32_t decimals = 0;
      if (type == zktBCD || type == zktFmtBCD) units = 12, decimals = 3;
      if (type == zktChar || type == zktWideChar || type == zktByteArray || type == zktShortString ||
          type == zktNullString || type == zktWideString)
        units = 1 + t;
      every.push_back({"", type, units, decimals, t % 5 == 0, t % 3 == 0, false});
    }
    layouts.push_back(every);
  }
  layouts.push_back({{"A", zktInt32, 0, 0, false, true, false}});
  layouts.push_back({{"T", zktNullString, 255, 0, true, false, true}, {"N", zktInt64, 0, 0, false, false, false}});
  layouts.push_back({{"W", zktNullString, zkSqlResultVariableRecordLength, 0, false, true, false},
                     {"B", zktBlob, 0, 0, false, false, false},
                     {"M", zktBlobWideMemo, 0, 0, true, false, false}});
  int made = 0;
  for (const std::vector<TCol>& layout : layouts)
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(std::to_string(made++) + (indexed ? " indexed" : " plain"));
    TzkSqlFieldDefList columns;
    std::vector<std::string> names;
    for (size_t i = 0; i < layout.size(); ++i) {
      const TCol& c = layout[i];
      const std::string name = *c.name ? std::string(c.name) : "C" + std::to_string(i);
      columns.Add(name, "", nullptr, c.localized ? locale : nullptr, c.hidden, zkSqlDefaultNone, TzkVariant::Null(),
                  c.required, 0, 0, c.type, c.units, c.decimals);
    }
    TzkDataDictionary built;  // the dictionary as it was built apart
    TzkSqlDatabaseProxy::BuildResultDictionary(columns, indexed, built);
    const int32_t keys[] = {0};
    if (indexed) {
      TzkMainIndicesDescriptor* indices = built.EnsureIndicesDescriptor();
      TzkIndexDescriptor* index =
          indices->AddIndex("#K", 0, zkDuplicatesAllowed, {}, &TzkCompKeyDescriptor::StaticClassInfo());
      static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
      indices->SetDefaultIndex(index->GetNumber());
    }
    const std::string expected = streamCopy(built);
    const auto make = [&] {
      return indexed ? DbProxy().CreateIndexedResultTable(nullptr, columns, 1, keys, "#K")
                     : DbProxy().CreateResultTable(nullptr, columns);
    };
    {
      auto first = make();
      EXPECT_EQ(expected, StreamBytes(*first->GetCursor()->GetDataDictionary()));
      auto meanwhile = make();
      EXPECT_EQ(expected, StreamBytes(*meanwhile->GetCursor()->GetDataDictionary()));
      EXPECT_NE(first->GetCursor()->GetDataDictionary(), meanwhile->GetCursor()->GetDataDictionary());
    }
    auto again = make();
    EXPECT_EQ(expected, StreamBytes(*again->GetCursor()->GetDataDictionary()));
    if (!indexed) {  // (the indexed form keeps required columns)
      Fill(*again, {{I(1)}, {N()}});
      EXPECT_EQ(2, again->GetRecordCount());
    }
  }
}

// A gone result table leaves its dictionary to the next table of its
// layout only unchanged: after a field renamed, an index added (kept, or
// rolled back in a transaction) or a sort's index, the next table of the
// layout has the layout's columns, no index, no rows, and a rollback of
// an index of its own returns it to the dictionary it was made with (one
// it never wrote).
TEST_F(SqlResultTablesTest, AChangedResultTableLeavesNoDictionaryToTheNextOfItsLayout) {
  const std::vector<Column> layout = {{"A", zktInt32}, {"T", zktNullString, 20}};
  const std::string fresh = StreamBytes(*ResultTable(layout)->GetCursor()->GetDataDictionary());
  enum { kRows, kRenamed, kIndex, kIndexRolledBack, kSorted };
  for (const int earlier : {kRows, kRenamed, kIndex, kIndexRolledBack, kSorted}) {
    SCOPED_TRACE(earlier);
    const TzkDataDictionary* earlierDictionary = nullptr;
    {
      auto table = ResultTable(layout);
      earlierDictionary = table->GetCursor()->GetDataDictionary();
      Fill(*table, {{I(2), S("b")}, {I(1), S("a")}});
      TzkServerTableCursor& cursor = *table->GetTableCursor();
      if (earlier == kRenamed) {
        ASSERT_EQ(0, cursor.RenameField(1, "Renamed"));
      } else if (earlier == kIndex) {
        table->AddIndex("ByT", {"T"}, zkDuplicatesAllowed, false, false);
        EXPECT_EQ(1, table->GetIndexCount());
      } else if (earlier == kIndexRolledBack) {
        ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
        table->AddIndex("ByT", {"T"}, zkDuplicatesAllowed, false, false);
        EXPECT_EQ(1, table->GetIndexCount());
        DbProxy().Rollback();
        EXPECT_EQ(nullptr, cursor.GetDataDictionary()->GetIndicesDescriptor());
        EXPECT_EQ((std::vector<std::string>{"2|b", "1|a"}), Texts(*table));
      } else if (earlier == kSorted) {
        ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, false, false));
      }
    }
    auto next = ResultTable(layout);
    const TzkDataDictionary& dictionary = *next->GetCursor()->GetDataDictionary();
    if (earlier == kRows) {
      EXPECT_EQ(earlierDictionary, &dictionary);
    }
    EXPECT_EQ(fresh, StreamBytes(dictionary));
    EXPECT_EQ("T", next->GetField(1)->GetName());
    EXPECT_EQ(0, next->GetIndexCount());
    EXPECT_TRUE(Texts(*next).empty());
    Fill(*next, {{I(7), S("x")}});
    ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
    next->AddIndex("ByA", {"A"}, zkDuplicatesAllowed, false, false);
    EXPECT_EQ(1, next->GetIndexCount());
    DbProxy().Rollback();
    EXPECT_EQ(nullptr, next->GetCursor()->GetDataDictionary()->GetIndicesDescriptor());
    EXPECT_EQ(0, next->GetIndexCount());
    EXPECT_EQ((std::vector<std::string>{"7|x"}), Texts(*next));
  }
}

// The rows "<base + i>|r<base + i>" for i below `count`, and their texts.
std::vector<std::vector<TzkVariant>> NumberedRows(int32_t base, int32_t count) {
  std::vector<std::vector<TzkVariant>> rows;
  for (int32_t i = base; i < base + count; ++i)
    rows.push_back({TzkVariant::FromInteger(i), TzkVariant::FromString("r" + std::to_string(i))});
  return rows;
}
std::vector<std::string> NumberedTexts(int32_t base, int32_t count) {
  std::vector<std::string> texts;
  for (int32_t i = base; i < base + count; ++i) texts.push_back(std::to_string(i) + "|r" + std::to_string(i));
  return texts;
}

std::string TableName(TzkSqlTableProxy& table) {
  std::string name;
  EXPECT_EQ(0, table.GetTableCursor()->GetTableName(name));
  return name;
}

// A result table its last cursor left waits in its database and serves the
// next result table of its layout, emptied and under a new name. No
// rollback brings the earlier result's rows back, whether that result was
// committed (outside a transaction, or by a commit after the table was
// left), rolled back, or is still held by the open transaction in which
// the next result is filled; the next result is filled outside a
// transaction, or inside one that is committed or rolled back while the
// result is open.
TEST_F(SqlResultTablesTest, AParkedResultTableServesTheNextOfItsLayoutWithoutEarlierRows) {
  const std::vector<Column> layout = {{"A", zktInt32}, {"T", zktNullString, 20}};
  TzkServerDatabase& db = Db();
  enum Earlier { kAlone, kOpenTransaction, kCommittedAfter, kRolledBackAfter };
  enum Next { kNextAlone, kNextCommitted, kNextRolledBack };
  for (const Earlier earlier : {kAlone, kOpenTransaction, kCommittedAfter, kRolledBackAfter}) {
    for (const Next next : {kNextAlone, kNextCommitted, kNextRolledBack}) {
      // The open transaction goes on into the next result: never alone.
      if (earlier == kOpenTransaction && next == kNextAlone) continue;
      for (const int32_t earlierRows : {1, 300}) {
        for (const int32_t nextRows : {2, 300}) {
          SCOPED_TRACE(zkFormat("earlier %d, next %d, rows %d then %d", static_cast<int32_t>(earlier),
                                static_cast<int32_t>(next), earlierRows, nextRows));
          ASSERT_EQ(0u, db.ParkedTableCount());
          std::string earlierName;
          {
            if (earlier != kAlone) {
              ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
            }
            auto table = ResultTable(layout);
            Fill(*table, NumberedRows(0, earlierRows));
            ASSERT_EQ(NumberedTexts(0, earlierRows), Texts(*table));
            earlierName = TableName(*table);
          }
          ASSERT_EQ(1u, db.ParkedTableCount());
          // Parked, the table is out of the folder's list.
          EXPECT_EQ(nullptr, db.Folder()->FindTable(earlierName));
          if (earlier == kCommittedAfter) DbProxy().Commit();
          if (earlier == kRolledBackAfter) DbProxy().Rollback();
          if (next != kNextAlone && earlier != kOpenTransaction) {
            ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
          }
          auto table = ResultTable(layout);
          EXPECT_EQ(0u, db.ParkedTableCount());
          const std::string name = TableName(*table);
          EXPECT_NE(earlierName, name);
          EXPECT_NE(nullptr, db.Folder()->FindTable(name));
          EXPECT_TRUE(Texts(*table).empty());
          Fill(*table, NumberedRows(1000, nextRows));
          EXPECT_EQ(NumberedTexts(1000, nextRows), Texts(*table));
          // A result table's rows are its own (written in its private
          // transaction): the database transaction's end, a rollback
          // included, leaves them.
          if (next == kNextCommitted) DbProxy().Commit();
          if (next == kNextRolledBack) DbProxy().Rollback();
          EXPECT_EQ(NumberedTexts(1000, nextRows), Texts(*table));
          // A new result of the layout while this one is open is another table.
          auto other = ResultTable(layout);
          EXPECT_TRUE(Texts(*other).empty());
          Fill(*other, NumberedRows(5000, 1));
          EXPECT_EQ(NumberedTexts(1000, nextRows), Texts(*table));
          other.reset();
          table.reset();
          // Both wait now; the next case starts with none.
          EXPECT_EQ(2u, db.ParkedTableCount());
          DrainPark(layout);
        }
      }
    }
  }
}

// A private result table's one record, noted by a read from its start,
// takes the next one-row fill over its reference; a step from the start
// then gives what the table's engine reads back, and the step after it
// ends. Fixed-width records read back whole; variable ones keep the
// fields' values only, so the bytes a written record held after a text's
// end are never what a step gives there.
TEST_F(SqlResultTablesTest, AOneRecordFillReadsBackWhatItsEngineStores) {
  for (const int32_t units : {8, zkSqlResultVariableRecordLength}) {
    SCOPED_TRACE(units);
    auto table = ResultTable({{"A", zktInt32}, {"B", zktNullString, units}});
    Fill(*table, {{I(1), S("first")}});
    TzkServerTableCursor& cursor = *table->GetTableCursor();
    const TzkFieldsDescriptor& fields = *table->GetFieldsDescriptor();
    const size_t length = static_cast<size_t>(cursor.RecordLength());
    std::vector<uint8_t> read(length);
    // Each row as a fresh record holds it, and as written: bytes after the
    // text's zero.
    const auto made = [&](int32_t a, const char* b, bool trail) {
      std::vector<uint8_t> record(length);
      fields.InitRecord(record.data());
      fields.SetFieldValue(0, record.data(), &a);
      const TzkFieldDescriptor& field = *fields.GetField(1);
      std::vector<char> text(static_cast<size_t>(field.GetLength()), 0);
      std::memcpy(text.data(), b, std::strlen(b));
      fields.SetFieldValue(1, record.data(), text.data());
      if (trail)
        std::memset(record.data() + field.GetOffset() + std::strlen(b) + 1, 'Z',
                    static_cast<size_t>(field.GetLength()) - std::strlen(b) - 1);
      return record;
    };
    const auto stepFromStart = [&] {
      ASSERT_EQ(0, cursor.InternalSetToBegin());
      ASSERT_EQ(0, cursor.InternalNext(false, read.data()));
      EXPECT_EQ(zkErrEndOfTable, cursor.InternalNext(false, nullptr));
    };
    ASSERT_NO_FATAL_FAILURE(stepFromStart());
    EXPECT_EQ(made(1, "first", false), read);
    for (const char* text : {"ab", "", "abcdef"}) {
      std::vector<uint8_t> written = made(2, text, true);
      bool replaced = false;
      ASSERT_EQ(0, cursor.ReplaceNotedSoleRecord(written.data(), static_cast<int32_t>(length), replaced));
      EXPECT_TRUE(replaced) << "the read noted the record";
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_NO_FATAL_FAILURE(stepFromStart());
        EXPECT_EQ(units < zkSqlResultVariableRecordLength ? made(2, text, true) : made(2, text, false), read)
            << text << " pass " << pass;
      }
    }
    EXPECT_EQ((std::vector<std::string>{"2|abcdef"}), Texts(*table));
  }
}

// A plain result table is written in a transaction of its own: the
// database's transaction takes no link on it and its end leaves the rows.
// An index added to it (a structure change, which the database's
// transaction undoes on a rollback) first makes the rows committed ones:
// after a rollback the index is gone and the rows read back in insertion
// order, after a commit both stay.
TEST_F(SqlResultTablesTest, AResultTablesRowsAreNotTheDatabaseTransactions) {
  const std::vector<Column> layout = {{"A", zktInt32}, {"T", zktNullString, 20}};
  const std::vector<Row> rows = {{I(1), S("c")}, {I(2), S("a")}, {I(3), S("b")}};
  const std::vector<std::string> inserted = {"1|c", "2|a", "3|b"};
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
    auto table = ResultTable(layout);
    Fill(*table, rows);
    TzkServerRootTable& root = table->GetTableCursor()->Table().Root();
    ASSERT_NE(nullptr, root.PrivateTransaction());
    auto& context = static_cast<TzkServerTransContext&>(*Db().GetTransContext());
    ASSERT_NE(nullptr, context.Transaction());
    EXPECT_EQ(nullptr, context.Transaction()->FindLink(root));
    // The sibling handed out reads what the table's cursor wrote.
    TzkServerObjectPtr<TzkAbstractCursor> sibling = DbProxy().OpenKeptResultCursor(*table);
    uint32_t count = 0;
    ASSERT_EQ(0, sibling->GetRecordCount(count, false));
    EXPECT_EQ(3u, count);

    table->AddIndex("ByT", {"T"}, zkDuplicatesAllowed, false, false);
    EXPECT_EQ(nullptr, root.PrivateTransaction());
    table->SetActiveIndex("ByT");
    EXPECT_EQ((std::vector<std::string>{"2|a", "3|b", "1|c"}), Texts(*table));
    if (commit) {
      DbProxy().Commit();
      EXPECT_EQ(1, table->GetIndexCount());
      EXPECT_EQ((std::vector<std::string>{"2|a", "3|b", "1|c"}), Texts(*table));
    } else {
      DbProxy().Rollback();
      EXPECT_EQ(0, table->GetIndexCount());
      // The cursor on the index the rollback took away reads without it.
      EXPECT_EQ(inserted, Texts(*table));
    }
    ASSERT_EQ(0, sibling->GetRecordCount(count, false));
    EXPECT_EQ(3u, count);
    // Written on in the database's transactions again.
    Fill(*table, {{I(4), S("d")}});
    EXPECT_EQ(4u, Texts(*table).size());
    sibling.reset();
  }
}

// A write to a private result table that fails part way (the thread's
// abort flag stops the emptying after its first block) leaves rows and
// record structure that nothing rolls back: the table serves no further
// fill (its keeper makes a new one) and is freed, not parked, when it goes;
// the database's transaction is not touched and commits.
TEST_F(SqlResultTablesTest, AResultTableWrittenPartWayIsNotFilledAgain) {
  const std::vector<Column> layout = {{"A", zktInt32}, {"T", zktNullString, 20}};
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
    ASSERT_EQ(0u, Db().ParkedTableCount());
    if (inTransaction) {
      ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
    }
    {
      auto table = ResultTable(layout);
      ASSERT_NE(nullptr, table->GetTableCursor()->Table().Root().PrivateTransaction());
      Fill(*table, NumberedRows(0, 2000));
      EXPECT_TRUE(TzkSqlDatabaseProxy::IsKeptResultFree(*table));
      zkGetAbortFlag()->store(true);
      const TzkErrorCode failed = table->GetTableCursor()->InternalDeleteRecords();
      zkGetAbortFlag()->store(false);
      EXPECT_NE(0, failed);
      EXPECT_FALSE(TzkSqlDatabaseProxy::IsKeptResultFree(*table));
      EXPECT_NE(0, table->GetTableCursor()->InternalDeleteRecords());
    }
    EXPECT_EQ(0u, Db().ParkedTableCount());
    if (inTransaction) DbProxy().Commit();
    auto next = ResultTable(layout);
    EXPECT_TRUE(Texts(*next).empty());
    Fill(*next, NumberedRows(7, 3));
    EXPECT_EQ(NumberedTexts(7, 3), Texts(*next));
    // This one goes to the park: take it out again for the next case.
    next.reset();
    ASSERT_EQ(1u, Db().ParkedTableCount());
    auto again = ResultTable(layout);
    Fill(*again, {{I(0), S("x")}});
    ASSERT_TRUE(again->First());
    ASSERT_EQ(0, again->DeleteRecord());
  }
}

// Tables that do not wait for the next result: one whose record was
// removed one by one (its free slots lie between used ones), one with an
// index, one of more blocks than a parked table may hold, one of a layout
// with a locale; and a table still open through another cursor waits only
// once that cursor leaves. Results of the layout made afterwards read back
// in insertion order. The park holds a few tables, the oldest freed first;
// the database frees those left, also ones its open transaction holds.
TEST_F(SqlResultTablesTest, OnlySmallUnchangedResultTablesWaitAndTheDatabaseFreesThem) {
  const std::vector<Column> layout = {{"A", zktInt32}, {"T", zktNullString, 20}};
  TzkServerDatabase& db = Db();
  enum { kRemoved, kIndexed, kLarge, kSibling };
  for (const int kind : {kRemoved, kIndexed, kLarge, kSibling}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(0u, db.ParkedTableCount());
    TzkServerObjectPtr<TzkServerTableCursor> sibling;
    {
      auto table = ResultTable(layout);
      Fill(*table, NumberedRows(0, kind == kLarge ? 3000 : 300));
      if (kind == kRemoved) {
        ASSERT_TRUE(table->First());
        ASSERT_TRUE(table->Next());
        ASSERT_EQ(0, table->DeleteRecord());
      } else if (kind == kIndexed) {
        table->AddIndex("ByT", {"T"}, zkDuplicatesAllowed, false, false);
      } else if (kind == kSibling) {
        sibling = table->GetTableCursor()->OpenTemporarySibling();
      }
    }
    EXPECT_EQ(0u, db.ParkedTableCount());
    if (kind == kSibling) {
      sibling.reset();
      EXPECT_EQ(1u, db.ParkedTableCount());
    }
    auto next = ResultTable(layout);
    EXPECT_TRUE(Texts(*next).empty());
    Fill(*next, NumberedRows(100, 400));
    EXPECT_EQ(NumberedTexts(100, 400), Texts(*next));
    ASSERT_TRUE(next->First());
    ASSERT_EQ(0, next->DeleteRecord());
  }
  ASSERT_EQ(0u, db.ParkedTableCount());

  // A layout with a locale is never kept.
  TzkDataDictionary owner;
  TzkLocaleDescriptor* locale =
      owner.GetFieldsDescriptor()->AddField("X", "", nullptr, zktNullString, 5, 0, false)->AddLocaleDescriptor();
  locale->SetLocale(1031);
  TzkSqlFieldDefList columns;
  columns.Add("L", "", nullptr, locale, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktNullString, 10,
              0);
  DbProxy().CreateResultTable(nullptr, columns).reset();
  EXPECT_EQ(0u, db.ParkedTableCount());

  // The park of a second database of the session: a few tables, the
  // oldest freed beyond them, the rest freed with the database (one of
  // them held by its open transaction).
  const int32_t before = engine_->TableCount();
  {
    TzkServerObjectPtr<TzkAbstractDatabase> second;
    ASSERT_EQ(0, Open(second, "/data"));
    auto& secondDb = static_cast<TzkServerDatabase&>(*second);
    TzkSqlDatabaseProxy& proxy = zkGetSqlDatabaseProxy(secondDb, 1033, dmDefault);
    const size_t kept = TzkServerDatabase::kParkedTables;
    {
      std::vector<std::unique_ptr<TzkSqlTableProxy>> tables;
      for (size_t i = 0; i < kept + 2; ++i) {
        tables.push_back(proxy.CreateResultTable(nullptr, *Columns(layout)));
        Fill(*tables.back(), NumberedRows(0, 3));
      }
      EXPECT_EQ(before + static_cast<int32_t>(kept) + 2, engine_->TableCount());
    }
    EXPECT_EQ(kept, secondDb.ParkedTableCount());
    EXPECT_EQ(before + static_cast<int32_t>(kept), engine_->TableCount());
    ASSERT_EQ(0, proxy.StartTransaction(false, false));
    auto held = proxy.CreateResultTable(nullptr, *Columns(layout));
    Fill(*held, NumberedRows(0, 3));
    held.reset();
    EXPECT_EQ(kept, secondDb.ParkedTableCount());
  }
  EXPECT_EQ(before, engine_->TableCount());
}

}  // namespace
