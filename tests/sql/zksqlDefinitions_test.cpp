// Column definition lists, index segment definitions and foreign-key records.
#include <gtest/gtest.h>

#include <string>

#include "zkllSysUtils.h"
#include "zkllStringList.h"
#include "zksqlDefinitions.h"

namespace {

// Passes neutral values for the arguments the tests don't vary (empty and null texts, no default,
// zero steps), so a call states just the name, type, units and decimals.
void AddColumn(TzkSqlFieldDefList& list, std::string_view name, TzkFieldType type, int32_t units = 0,
               int32_t decimals = 0) {
  list.Add(name, "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, type, units,
           decimals);
}

TEST(SqlFieldDefList, ZeroUnitsOfVaryingStringsBecome255) {
  // Zero units become 255 for the three string types, while zktByteArray keeps its 0 and the
  // explicit 40 of "e" stays.
  TzkSqlFieldDefList list;
  AddColumn(list, "a", zktShortString);
  AddColumn(list, "b", zktNullString);
  AddColumn(list, "c", zktWideString);
  AddColumn(list, "d", zktByteArray);
  AddColumn(list, "e", zktNullString, 40);
  EXPECT_EQ(list.GetItem(0).Units, 255);
  EXPECT_EQ(list.GetItem(1).Units, 255);
  EXPECT_EQ(list.GetItem(2).Units, 255);
  EXPECT_EQ(list.GetItem(3).Units, 0);
  EXPECT_EQ(list.GetItem(4).Units, 40);
  EXPECT_FALSE(list.GetItem(0).Extra);
}

TEST(SqlFieldDefList, NamesOrderInsertRequiredAndDuplicates) {
  TzkSqlFieldDefList list;
  AddColumn(list, "Name", zktInt32);
  list.AddEx("Extra", "desc", nullptr, nullptr, true, zkSqlDefaultConstant, TzkVariant::FromInteger(5), false, 1, 2,
             zktAutoInc, 0, 0, true);
  // Inserting at 0 shifts the earlier columns up by one: "Name" moves to index 1 and "Extra" to 2,
  // and the checks below rely on that order.
  list.Insert(0, "First", "", nullptr, nullptr, false, zkSqlDefaultCurrentUser, TzkVariant::Null(), false, 0, 0,
              zktBoolean, 0, 0);
  ASSERT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.GetItem(0).Name, "First");
  EXPECT_EQ(list.GetItem(0).DefaultKind, zkSqlDefaultCurrentUser);
  EXPECT_TRUE(list.GetItem(2).Extra);
  EXPECT_TRUE(list.GetItem(2).Hidden);
  EXPECT_EQ(list.GetItem(2).AutoIncStep, 2);
  // Lookup ignores case: the column was added as "Name".
  EXPECT_TRUE(list.Exists("NAME"));
  EXPECT_FALSE(list.Exists("Other"));
  list.SetRequired("name");
  EXPECT_TRUE(list.GetItem(1).Required);
  try {
    list.SetRequired("Missing");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Column not found:\"Missing\"");
  }
  // A name that differs only in case counts as a duplicate, and the failed add leaves the count at
  // 3.
  EXPECT_THROW(AddColumn(list, "NAME", zktInt32), EStringListError);
  EXPECT_EQ(list.GetCount(), 3);
  // Index 3 equals the count, so it is the first one past the end.
  EXPECT_THROW((void)list.GetItem(3), EListError);
}

TEST(SqlFieldDefList, MergeTypes) {
  struct Case {
    TzkFieldType a;
    int32_t aUnits, aDecimals;
    TzkFieldType b;
    int32_t bUnits, bDecimals;
    TzkFieldType type;
    int32_t units, decimals;
  };
  // Units and decimals are merged separately, each taking the larger value: BCD 12,2 with BCD 10,4
  // gives 12,4. With mixed types the wider one wins, as zktInt32 with zktDouble gives zktDouble.
  const Case cases[] = {
      {zktWideString, 10, 0, zktWideString, 40, 0, zktWideString, 40, 0},
      {zktNullString, 10, 0, zktNullString, 20, 3, zktNullString, 20, 0},  // one string decimals 0: 0
      {zktNullString, 10, 2, zktNullString, 20, 3, zktNullString, 20, 3},
      {zktBCD, 12, 2, zktBCD, 10, 4, zktBCD, 12, 4},
      {zktInt16, 0, 0, zktInt32, 0, 0, zktInt32, 0, 0},
      {zktInt32, 0, 0, zktDouble, 0, 2, zktDouble, 0, 2},
      {zktByteArray, 8, 0, zktByteArray, 16, 0, zktByteArray, 16, 0},
      {zktDate, 0, 0, zktDateTime, 0, 0, zktDateTime, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zkFieldTypeEnumName(c.a)) + " " + std::string(zkFieldTypeEnumName(c.b)));
    TzkSqlFieldDefList mine, other;
    AddColumn(mine, "x", c.a, c.aUnits, c.aDecimals);
    AddColumn(other, "y", c.b, c.bUnits, c.bDecimals);
    // Columns pair up by position, not by name: "x" merges with "y".
    mine.MergeTypes(other);
    EXPECT_EQ(mine.GetItem(0).Type, c.type);
    EXPECT_EQ(mine.GetItem(0).Units, c.units);
    EXPECT_EQ(mine.GetItem(0).Decimals, c.decimals);
    EXPECT_EQ(other.GetItem(0).Type, c.b);  // only this list changes
  }
}

TEST(SqlFieldDefList, MergeTypesFailures) {
  TzkSqlFieldDefList mine, other;
  AddColumn(mine, "x", zktBoolean);
  AddColumn(other, "y", zktDate);
  try {
    mine.MergeTypes(other);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The expected text takes its type names from zkFieldTypeSqlName, so renaming a type there
    // doesn't break this check.
    EXPECT_EQ(e.Message(), "Union/except/intersect error: Types " + std::string(zkFieldTypeSqlName(zktBoolean)) +
                               " and " + std::string(zkFieldTypeSqlName(zktDate)) + " are not compatible");
  }
  // A shorter other list is refused before anything changes.
  TzkSqlFieldDefList two, one;
  AddColumn(two, "a", zktInt16);
  AddColumn(two, "b", zktInt16);
  AddColumn(one, "a", zktInt32);
  try {
    two.MergeTypes(one);
    FAIL() << "no exception";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (1)");
  }
  // The first pair alone would have widened zktInt16 to zktInt32, so the unchanged type shows that
  // the refusal came before column 0 was merged.
  EXPECT_EQ(two.GetItem(0).Type, zktInt16);
}

TEST(SqlIndexFieldDef, FlagsAndKeyKind) {
  // Five separate bits are or-ed together, and each of the five Boolean options checked below must
  // come back set.
  const TzkIndexFieldDef all = TzkIndexFieldDef::CreateFromFlags(3, 1, 1033, 2 | 4 | 4096 | 65536 | 131072, true, true);
  EXPECT_EQ(all.FieldNumber, 3);
  EXPECT_EQ(all.NullBehaviour, 1);
  EXPECT_TRUE(all.IgnoreNonSpace);
  EXPECT_TRUE(all.IgnoreSymbols);
  EXPECT_TRUE(all.UseStringSort);
  EXPECT_TRUE(all.IgnoreKanaType);
  EXPECT_TRUE(all.IgnoreWidth);
  EXPECT_TRUE(all.Descending);
  struct Case {
    int32_t locale;
    uint32_t flags;
    bool ignoreCase;
    int32_t kind;
  };
  // Kind 0 needs locale 0 or 2048, no unpacked flag and case sensitivity; ignoring case alone
  // turns it into 1. Locale 1033 or an unpacked flag gives 2, and this outranks ignoreCase: 2048
  // with flag 4096 and ignoreCase is 2, not 1.
  const Case cases[] = {
      {0, 0, false, 0},      {2048, 0, false, 0}, {2048, 0, true, 1},      {0, 0, true, 1},
      {1033, 0, false, 2},   {2048, 4096, true, 2}, {2048, 2, false, 2},    {0, 4, false, 2},
      {0, 65536, false, 2},  {0, 131072, false, 2}, {0, 1, true, 1},  // bit 0 unpacks to nothing
  };
  for (const Case& c : cases) {
    // The trace number must fit in int32_t: 2048 with 4096 gives 2048004096, below the limit of
    // 2147483647. A locale of 2148 or more would overflow.
    SCOPED_TRACE(c.locale * 1000000 + static_cast<int32_t>(c.flags));
    EXPECT_EQ(TzkIndexFieldDef::CreateFromFlags(0, 0, c.locale, c.flags, c.ignoreCase, false).GetKeyKind(), c.kind);
  }
}

TEST(SqlForeignKeyConstraint, Columns) {
  TzkSqlForeignKeyConstraint fk;
  // Each call records a column number together with its type, so index 1 below yields column 0 and
  // zktNullString. Referenced columns are kept apart: two columns against one reference are
  // accepted here.
  fk.AddColumn(2, zktInt32);
  fk.AddColumn(0, zktNullString);
  fk.AddReferencedColumn("ID");
  EXPECT_EQ(fk.GetColumnCount(), 2);
  EXPECT_EQ(fk.GetColumn(1), 0);
  EXPECT_EQ(fk.GetColumnType(1), zktNullString);
  EXPECT_EQ(fk.ReferencedColumns.size(), 1u);
}

}  // namespace
