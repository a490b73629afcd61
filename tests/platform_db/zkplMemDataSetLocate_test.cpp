/*
 * Checks how Locate searches a small in-memory table by one field or by a semicolon-separated
 * list. The fixture loads four rows whose CODE values differ only in case, Null or emptiness, then
 * returns to the first row. A hit moves the current row and a miss leaves it, which the tests read
 * back through the ID column.
 */
#include <gtest/gtest.h>

#include <string>

#include "zkplDB.h"
#include "zkplMemDataSet.h"

namespace {

class MemDataSetLocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds = TComponent::Create<TzkMemDataSet>();
    ds->FieldDefs().Add("ID", ftInteger);
    ds->FieldDefs().Add("CODE", ftString, 8);
    ds->FieldDefs().Add("AMOUNT", ftFloat);
    ds->Open();
    Add(1, "a", 1.5);
    Add(2, "A", 2.0);
    Add(3, nullptr, 2.0);
    Add(4, "", 3.0);
    ds->First();
  }
  void Add(int id, const char* code, double amount) {
    ds->Append();
    ds->FieldByName("ID")->SetAsInteger(id);
    // A null pointer skips the set, so row 3 keeps a Null CODE, unlike the empty text of row 4.
    if (code) ds->FieldByName("CODE")->SetAsString(code);
    ds->FieldByName("AMOUNT")->SetAsFloat(amount);
    ds->Post();
  }
  int Id() { return ds->FieldByName("ID")->AsInteger(); }
  TzkComponentPtr<TzkMemDataSet> ds;
};

// Exact matches by value: case counts, Null matches only Null, '' only '',
// numbers compare by value whatever their kind.
TEST_F(MemDataSetLocateTest, ExactMatchesMakeTheRowCurrent) {
  struct TCase {
    const char* fields;
    TzkVariant values;
    int id;  // 0: not found, the current row stays
  };
  // For AMOUNT;CODE with 2 and Null, row 2 fits the amount but holds "A", so the search goes on to
  // row 3; with 2 and "a" neither row fits.
  const TCase cases[] = {
      {"CODE", TzkVariant::FromString("A"), 2},
      {"CODE", TzkVariant::FromWideString(u"a"), 1},
      {"CODE", TzkVariant::Null(), 3},
      {"CODE", TzkVariant::FromString(""), 4},
      {"CODE", TzkVariant::FromString("b"), 0},
      {"ID", TzkVariant::FromInt64(3), 3},
      {"ID", TzkVariant::FromDouble(2.0), 2},
      {"AMOUNT;CODE", TzkVariant::FromArray({TzkVariant::FromInteger(2), TzkVariant::Null()}), 3},
      {"AMOUNT;CODE", TzkVariant::FromArray({TzkVariant::FromInteger(2), TzkVariant::FromString("a")}), 0},
      {"ID", TzkVariant::FromArray({TzkVariant::FromInteger(4)}), 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.fields);
    ds->First();
    EXPECT_EQ(ds->Locate(c.fields, c.values, 0), c.id != 0);
    EXPECT_EQ(Id(), c.id != 0 ? c.id : 1);
  }
}

TEST_F(MemDataSetLocateTest, UnknownFieldsAndValueCountMismatchRaise) {
  EXPECT_THROW(ds->Locate("NOPE", TzkVariant::FromInteger(1), 0), EDatabaseError);
  // Two fields need an array of two values; a single plain value is refused.
  EXPECT_THROW(ds->Locate("ID;CODE", TzkVariant::FromInteger(1), 0), EDatabaseError);
  // Locate posts a pending edit first, as every move does.
  ds->Edit();
  ds->FieldByName("CODE")->SetAsString("z");
  // The edit is on row 1, where the refused searches left the cursor; "z" must be stored by this
  // move for the next search to find it.
  EXPECT_TRUE(ds->Locate("ID", TzkVariant::FromInteger(4), 0));
  EXPECT_TRUE(ds->Locate("CODE", TzkVariant::FromString("z"), 0));
  EXPECT_EQ(Id(), 1);
}

}  // namespace
