// The cursor's shared field-value reader and filter conveniences, through
// the in-memory fake cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksdCursorHelpers.h"
#include "zksdNativeVariantConverter.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdFakeCursor.h"

namespace {

// Fixture with one plain field and three kinds of BLOB field. The record is sized once the last
// field is in, because the length depends on the whole list, and InitRecord then makes the fields
// NULL. Session, database and cursor are declared in the order in which they point at each other.
class CursorHelpers : public ::testing::Test {
 protected:
  CursorHelpers() {
    TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
    fields.AddField("Id", "", nullptr, zktInt32, 0, 0, false);
    fields.AddField("Data", "", nullptr, zktBlob, 0, 0, false);
    fields.AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false)
        ->AddLocaleDescriptor()
        ->SetOverrideStorageCodePage(1251);
    fields.AddField("Wide", "", nullptr, zktBlobWideMemo, 0, 0, false);
    table = database.AddTable("T", dict);
    record.resize(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
  }
  // Stores the BLOB's number, not its contents, as 8 little-endian bytes in the record. The number
  // is not checked here, so a test can plant one that no BLOB has.
  void SetBlob(int32_t field, TzkBlobNumber number) {
    uint8_t bytes[8];
    zkStoreLE64(bytes, number);
    dict.GetFieldsDescriptor()->SetFieldValue(field, record.data(), bytes);
  }
  TzkVariant Read(int32_t field) {
    TzkVariant value = TzkVariant::FromInteger(-1);
    cursor.GetFieldValue(record.data(), field, value);
    return value;
  }

  TzkDataDictionary dict;
  TzkFakeSession session{"u"};
  TzkFakeDatabase database{&session};
  std::shared_ptr<TzkFakeTable> table;
  TzkFakeCursor cursor{&database, nullptr};
  std::vector<uint8_t> record;
};

TEST_F(CursorHelpers, FieldValuesComeFromTheRecordAndBlobsThroughTheCursor) {
  // This cursor is opened on the table that holds the BLOBs; the fixture's own cursor has none and
  // serves the filter test.
  TzkFakeCursor reader(&database, table);
  dict.GetFieldsDescriptor()->SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(7));
  TzkVariant value;
  reader.GetFieldValue(record.data(), 0, value);
  EXPECT_EQ(value.AsInteger(), 7);

  // A NULL BLOB field and an empty BLOB both give Null.
  reader.GetFieldValue(record.data(), 1, value);
  // value held 7 before this read, so Null shows that the reader overwrites the old result.
  EXPECT_TRUE(value.IsNull());
  SetBlob(1, table->AddBlob(""));
  reader.GetFieldValue(record.data(), 1, value);
  EXPECT_TRUE(value.IsNull());

  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  SetBlob(1, table->AddBlob(std::string("\x00\x01\x02", 3)));
  reader.GetFieldValue(record.data(), 1, value);
  ASSERT_TRUE(value.IsByteArray());
  EXPECT_EQ(value.ArrayLowBound(), 1);
  EXPECT_EQ(zkVarByteArrayToString(value), std::string("\x00\x01\x02", 3));

  SetBlob(2, table->AddBlob("\xC6\xE0"));  // code page 1251
  reader.GetFieldValue(record.data(), 2, value);
  EXPECT_EQ(value.AsWideString(), u"\u0416\u0430");

  SetBlob(3, table->AddBlob(std::string("o\0k\0!", 5)));  // an odd length reads whole characters
  reader.GetFieldValue(record.data(), 3, value);
  EXPECT_EQ(value.AsWideString(), u"ok");

  // A BLOB the cursor does not know raises its code.
  SetBlob(1, 999);
  ExpectEngineError(zkErrInvalidBlobHandle, [&] { reader.GetFieldValue(record.data(), 1, value); });
}

bool AcceptAll(void*, const void*) { return true; }

TEST_F(CursorHelpers, FilterConveniencesFreeTheirDescriptorWhateverAddFilterAnswers) {
  // Taken before the first filter call, so a descriptor left behind by a later call shows as a
  // higher count.
  const size_t live = zkLiveObjectCount();
  uint32_t handle = 99;
  EXPECT_EQ(cursor.AddCallbackFilter(nullptr, &AcceptAll, handle), 0u);
  EXPECT_EQ(handle, 1u);
  EXPECT_EQ(cursor.AddCallbackKeyFilter(nullptr, &AcceptAll, handle), 0u);
  EXPECT_EQ(handle, 2u);
  EXPECT_EQ(cursor.Calls(),
            (std::vector<std::string>{"AddFilter(TzkCallbackFilterDescriptor)", "AddKeyFilter(TzkCallbackFilterDescriptor)"}));
  EXPECT_EQ(zkLiveObjectCount(), live);

  // From here the fake cursor's AddFilter fails. The handle still holds 2 from the last success
  // and must come back as 0, and the descriptor must be freed on this path too.
  cursor.addFilterAnswer = 10245;
  EXPECT_EQ(cursor.AddCallbackFilter(nullptr, &AcceptAll, handle), 10245u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(zkLiveObjectCount(), live);

  // A tree that claims more bytes than it has never reaches AddFilter.
  cursor.ClearCalls();
  // Bytes 2 and 3 are the size field: 0x7FFF, or 32767 bytes claimed by a buffer of 4.
  const uint8_t tree[4] = {1, 0, 0xFF, 0x7F};
  EXPECT_EQ(cursor.AddExpressionFilter(tree, sizeof tree, handle), 15498u);
  EXPECT_EQ(cursor.AddExpressionKeyFilter(tree, sizeof tree, handle), 15498u);
  EXPECT_TRUE(cursor.Calls().empty());
  EXPECT_EQ(zkLiveObjectCount(), live);
}

}  // namespace
