/*
 * Writes integer, memo and blob columns of an in-memory dataset through its field setters and
 * compares what a reader sees with how many values the store holds. Rows are appended and posted,
 * then edited, cancelled or deleted at the current position. BlobCount shows whether a replaced or
 * dropped value was really released.
 */
#include <gtest/gtest.h>

#include <string>

#include "zkplDB.h"
#include "zkplMemDataSet.h"

namespace {

// BLOB and memo values are held whole; an edit changes the row only when
// posted, and the store frees what no row names any more.
class MemDataSetBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds = TComponent::Create<TzkMemDataSet>();
    ds->FieldDefs().Add("ID", ftInteger);
    ds->FieldDefs().Add("NOTES", ftMemo);
    ds->FieldDefs().Add("DATA", ftBlob);
    ds->Open();
  }
  void Add(int id, const std::string& notes) {
    ds->Append();
    ds->FieldByName("ID")->SetAsInteger(id);
    ds->FieldByName("NOTES")->SetAsString(notes);
    ds->Post();
  }
  TzkComponentPtr<TzkMemDataSet> ds;
};

TEST_F(MemDataSetBlobTest, ValuesRoundTripWholeAndNullStaysApart) {
  const std::string big(300000, 'x');
  Add(1, big);
  Add(2, "");
  ds->Append();
  ds->FieldByName("ID")->SetAsInteger(3);
  ds->Post();
  ds->First();
  EXPECT_EQ(ds->FieldByName("NOTES")->AsString(), big);
  EXPECT_FALSE(ds->FieldByName("NOTES")->IsNull());
  EXPECT_TRUE(ds->FieldByName("DATA")->IsNull());
  EXPECT_TRUE(ds->FieldByName("DATA")->AsVariant().IsNull());
  ds->Next();
  EXPECT_FALSE(ds->FieldByName("NOTES")->IsNull());
  EXPECT_EQ(ds->FieldByName("NOTES")->AsVariant().AsAnsiString(), "");
  ds->Next();
  EXPECT_TRUE(ds->FieldByName("NOTES")->IsNull());
  // Row 1's large memo and row 2's empty one make two: an empty text is a stored value, while Null
  // takes no entry.
  EXPECT_EQ(ds->BlobCount(), 2u);
}

TEST_F(MemDataSetBlobTest, EditKeepsRowUntilPostAndCancelDropsTheNewValue) {
  Add(1, "old");
  ds->First();
  ds->Edit();
  ds->FieldByName("NOTES")->SetAsString("new");
  // This replaces a value that was never posted, so both texts must be gone for the count to be 1
  // after Cancel.
  ds->FieldByName("NOTES")->SetAsString("newer");
  ds->Cancel();
  EXPECT_EQ(ds->FieldByName("NOTES")->AsString(), "old");
  EXPECT_EQ(ds->BlobCount(), 1u);
  ds->Edit();
  ds->FieldByName("NOTES")->SetAsString("new");
  // The length is passed because the data begins with a zero byte, where a plain C string would
  // end.
  ds->FieldByName("DATA")->SetAsString(std::string("\0\1\2", 3));
  ds->Post();
  EXPECT_EQ(ds->FieldByName("NOTES")->AsString(), "new");
  EXPECT_EQ(ds->FieldByName("DATA")->AsString(), std::string("\0\1\2", 3));
  EXPECT_EQ(ds->BlobCount(), 2u);
  ds->Delete();
  EXPECT_EQ(ds->BlobCount(), 0u);
}

TEST_F(MemDataSetBlobTest, WritingOutsideAnEditIsRefused) {
  Add(1, "a");
  EXPECT_THROW(ds->FieldByName("NOTES")->SetAsString("b"), EDatabaseError);
  EXPECT_EQ(ds->FieldByName("NOTES")->AsString(), "a");
}

}  // namespace
