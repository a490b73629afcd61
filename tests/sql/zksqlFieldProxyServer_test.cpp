// Field proxies over a disk table read and written through a server table
// cursor: column types, values stored and read back, BLOBs, the field-name
// index on the table object, and storage failures under BLOB writes.
#include <cerrno>
#include <cstring>
#include <vector>

#include "zkllSysUtils.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlServerTableTestFixture.h"

namespace {

// Each test gets a fresh disk table with one open cursor. dict_ is owned here, while table_ and
// cursor_ are plain pointers to objects the fixture does not own, so a proxy built over cursor_
// only borrows it.
class SqlFieldProxyServerTest : public SqlServerTableTest {
 protected:
  void SetUp() override {
    SqlServerTableTest::SetUp();
    dict_ = EveryTypeDictionary();
    table_ = &MakeDiskTable("Things", *dict_);
    cursor_ = &OpenCursor(*table_);
  }
  // FieldByName answers nullptr for an unknown name and the result is dereferenced unchecked, so
  // the type must have a field in the dictionary.
  TzkSqlFieldProxy& Field(TzkSqlTableProxy& proxy, TzkFieldType type) { return *proxy.FieldByName(FieldName(type)); }
  // Inserts the proxy's record, then reads the table's first record into it.
  void InsertAndReadBack(TzkSqlTableProxy& proxy) {
    // An ASSERT here leaves only this helper, not the calling test, so a failed insert also shows
    // up in the caller's later checks.
    ASSERT_EQ(0, cursor_->Insert(false, proxy.GetRecordBuffer())) << Parked();
    // Clearing the buffer first proves that the values seen afterwards came from the cursor and
    // are not left over from the insert.
    proxy.InitRecord();
    ASSERT_EQ(0, cursor_->SetToBegin());
    ASSERT_EQ(0, cursor_->Next(false, proxy.GetRecordBuffer())) << Parked();
  }
  std::unique_ptr<TzkDataDictionary> dict_;
  TzkServerRootTable* table_ = nullptr;
  TzkServerTableCursor* cursor_ = nullptr;
};

TEST_F(SqlFieldProxyServerTest, TypesAndSizesFromTheTable) {
  auto proxy = Proxy(*cursor_, "things");
  EXPECT_EQ(proxy->GetTableName(), "Things");
  // One field per type, in enumerator order, then "Amount" at index zkFieldTypeCount. That order
  // is why a type can serve as a field index below.
  ASSERT_EQ(proxy->GetFieldCount(), zkFieldTypeCount + 1);
  for (TzkFieldType type : {zktAutoInc, zktRecRev}) {
    EXPECT_EQ(Field(*proxy, type).GetType(), zktWord32);
    EXPECT_EQ(Field(*proxy, type).GetRealType(), type);
  }
  TzkSqlFieldProxy& nullString = Field(*proxy, zktNullString);
  EXPECT_EQ(nullString.GetLength(), 21);
  // 168 is eight times the length of 21 checked above.
  EXPECT_EQ(nullString.GetHashKeySize(), 168);
  EXPECT_EQ(Field(*proxy, zktGuid).GetHashKeySize(), 320);
  EXPECT_EQ(proxy->GetFieldDefList()->GetItem(zktAutoInc).Type, zktWord32);
  for (int32_t i = 0; i < proxy->GetFieldCount(); ++i) EXPECT_TRUE(proxy->GetField(i)->IsNull());
}

TEST_F(SqlFieldProxyServerTest, ValuesSurviveInsertAndRead) {
  auto proxy = Proxy(*cursor_, "Things");
  struct Case {
    TzkFieldType type;
    TzkVariant value;
  };
  // The values are picked to expose narrowing: 1234567890123 does not fit in 32 bits, and the two
  // wide characters have no 8-bit Western form.
  const Case cases[] = {
      {zktBoolean, TzkVariant::FromBoolean(true)},
      {zktInt32, TzkVariant::FromInteger(-123456)},
      {zktInt64, TzkVariant::FromInt64(1234567890123)},
      {zktDouble, TzkVariant::FromDouble(2.5)},
      {zktShortString, TzkVariant::FromString("short")},
      {zktNullString, TzkVariant::FromWideString(u"hello")},
      {zktWideString, TzkVariant::FromWideString(u"\u65E5\u672C")},
  };
  for (const Case& c : cases) EXPECT_TRUE(Field(*proxy, c.type).SetValue(c.value, false, true));
  // SetValue answers true when a value was stored and false when the field was left NULL.
  EXPECT_FALSE(proxy->FieldByName("Amount")->SetValue(TzkVariant::Null(), false, true));
  InsertAndReadBack(*proxy);
  TzkVariant read;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zkFieldTypeEnumName(c.type)));
    Field(*proxy, c.type).GetValue(nullptr, read);
    // Comparing as wide text lets one loop cover every type, so -123456 is compared as "-123456".
    EXPECT_EQ(read.AsWideString(), c.value.AsWideString());
  }
  EXPECT_TRUE(proxy->FieldByName("Amount")->IsNull());
  // The table assigned the auto-increment value; it reads as a Word32.
  Field(*proxy, zktAutoInc).GetValue(nullptr, read);
  // The table is new and this was its first insert, hence 1.
  EXPECT_EQ(read.AsInteger(), 1);
}

TEST_F(SqlFieldProxyServerTest, ConversionFailureNamesTheField) {
  auto proxy = Proxy(*cursor_, "Things");
  try {
    proxy->FieldByName("Amount")->SetValue(TzkVariant::FromString("abc"), false, true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    const std::string& message = e.Message();
    // The suffix " [Field: Amount]" is 16 characters long. Without this check a shorter message
    // would make the subtraction below wrap around, and the strict comparison also demands some
    // text before the suffix.
    ASSERT_GT(message.size(), 16u);
    EXPECT_EQ(message.substr(message.size() - 16), " [Field: Amount]");
  }
}

TEST_F(SqlFieldProxyServerTest, FieldByNameWithAndWithoutTheNameIndex) {
  // A proxy over a table cursor keeps the index on the table object, built
  // once and shared by every proxy of the table.
  auto first = Proxy(*cursor_, "Things");
  EXPECT_EQ(first->GetFieldNameIndexHost(), table_);
  EXPECT_EQ(first->FieldByName("amount"), first->GetField(zkFieldTypeCount));
  const TzkSqlFieldNameIndex* index = zkGetFieldNameIndex(*first);
  ASSERT_NE(index, nullptr);
  EXPECT_NE(table_->FindExtender<TzkSqlFieldProxyListExtender>(), nullptr);
  // The second proxy stands on another cursor of the same table, so an equal index pointer shows
  // that the index belongs to the table and not to a cursor or proxy.
  auto second = Proxy(OpenCursor(*table_), "Things");
  EXPECT_EQ(zkGetFieldNameIndex(*second), index);
  EXPECT_EQ(second->FieldByName("FZKTINT32"), second->GetField(zktInt32));
  EXPECT_EQ(second->FieldByName("Missing"), nullptr);
  // A temporary table's proxy looks names up without the index.
  second->SetTemporary(true);
  EXPECT_EQ(second->FieldByName("AMOUNT"), second->GetField(zkFieldTypeCount));
  EXPECT_EQ(second->FieldByName("Missing"), nullptr);
}

TEST_F(SqlFieldProxyServerTest, BlobReadStartsAtIndexOne) {
  auto proxy = Proxy(*cursor_, "Things");
  const std::string text("\x01\x02\x03\x04\x05", 5);
  // The BLOB is written through the engine, not through the field, so the test covers the read
  // path alone. Both engine calls need the transaction, which must be started before it is
  // dereferenced.
  ASSERT_EQ(0, cursor_->TransContext().StartTransaction(false, false));
  TzkServerTransaction& transaction = *cursor_->TransContext().Transaction();
  TzkBlobNumber number = 0;
  ASSERT_NE(table_->BlobEngine(), nullptr);
  table_->BlobEngine()->CreateBlob(transaction, number);
  table_->BlobEngine()->WriteBlob(transaction, 0, text.data(), static_cast<uint32_t>(text.size()), number);
  // Puts the number into the record buffer, so that the insert stores a record pointing at the
  // BLOB just written.
  Field(*proxy, zktBlob).SetBlobRef(number);
  ASSERT_EQ(0, cursor_->Insert(false, proxy->GetRecordBuffer())) << Parked();
  ASSERT_EQ(0, cursor_->TransContext().Commit()) << Parked();

  proxy->InitRecord();
  ASSERT_EQ(0, cursor_->SetToBegin());
  ASSERT_EQ(0, cursor_->Next(false, proxy->GetRecordBuffer()));
  TzkVariant value;
  Field(*proxy, zktBlob).GetValue(nullptr, value);
  ASSERT_TRUE(value.IsByteArray());
  // The byte array counts from 1, not 0, so code indexing it must start at its low bound.
  EXPECT_EQ(value.ArrayLowBound(), 1);
  EXPECT_EQ(zkVarByteArrayToString(value), text);
  // A NULL BLOB field reads NULL.
  Field(*proxy, zktBlobMemo).GetValue(nullptr, value);
  EXPECT_TRUE(value.IsNull());
}

TEST_F(SqlFieldProxyServerTest, BlobShorterWriteTruncatesAndEmptyDeletes) {
  auto proxy = Proxy(*cursor_, "Things");
  TzkSqlFieldProxy& blob = Field(*proxy, zktBlob);
  EXPECT_TRUE(blob.SetValue(TzkVariant::FromByteArray(std::vector<uint8_t>{1, 2, 3, 4, 5}), false, true));
  // Zero means that the field refers to no BLOB. The number is kept to show that the next write
  // reuses the same BLOB.
  const TzkBlobNumber number = blob.GetBlobRef();
  ASSERT_NE(number, 0u);
  blob.SetValue(TzkVariant::FromByteArray(std::vector<uint8_t>{9, 8}), false, true);
  EXPECT_EQ(blob.GetBlobRef(), number);
  uint32_t length = 0;
  ASSERT_EQ(0, cursor_->GetBlobLength(zktBlob, number, length, false));
  // Five bytes overwritten by two must leave two; without the truncation the BLOB would read 9, 8,
  // 3, 4, 5.
  EXPECT_EQ(length, 2u);
  TzkVariant value;
  blob.GetValue(nullptr, value);
  EXPECT_EQ(zkVarByteArrayToString(value), std::string("\x09\x08", 2));
  // An empty value deletes the BLOB, answers false and leaves the field NULL.
  EXPECT_FALSE(blob.SetValue(TzkVariant(), false, true));
  EXPECT_TRUE(blob.IsNull());
  // The field is NULL by now, so the remembered number is used to ask the cursor directly, and an
  // error code shows that the BLOB itself is gone.
  EXPECT_NE(0, cursor_->GetBlobLength(zktBlob, number, length, false));
}

TEST_F(SqlFieldProxyServerTest, StorageFailureUnderABlobWriteIsRaised) {
  auto proxy = Proxy(*cursor_, "Things");
  TzkSqlFieldProxy& blob = Field(*proxy, zktBlob);
  // Makes writes and resizes fail with EIO. It is set after the proxy exists, so the failure falls
  // on the BLOB write.
  fs_.FailOperation(1, EIO, true, TzkFaultFileSystem::opWrite | TzkFaultFileSystem::opResize);
  try {
    blob.SetValue(TzkVariant::FromByteArray(std::vector<uint8_t>(5000, 7)), false, true);
    // FAIL returns from the test at once, so the faults are lifted first and cannot disturb the
    // teardown of the fixture.
    fs_.ClearFaults();
    FAIL() << "no exception";
  } catch (const EzkSqlFieldProxyException& e) {
    fs_.ClearFaults();
    EXPECT_NE(e.GetErrorCode(), 0);
    EXPECT_NE(e.GetErrorCode(), 12289);
  }
  // The failed new BLOB is not left in the field.
  EXPECT_TRUE(blob.IsNull());
}

struct TCloseRequests {
  int calls = 0;
  TzkAbstractCursor* cursor = nullptr;
};
// A plain function, so what it records travels through the data pointer registered together with
// it.
bool CountCloseRequest(void* data, TzkAbstractCursor* cursor) {
  auto* requests = static_cast<TCloseRequests*>(data);
  ++requests->calls;
  requests->cursor = cursor;
  return true;
}

// The table asking its cursors to close reaches the proxy's callback until
// the proxy goes (the cursor, borrowed here, stays open).
TEST_F(SqlFieldProxyServerTest, CloseRequestReachesTheCallbackWhileTheProxyLives) {
  // Declared outside the inner block because the proxy holds its address and the count is read
  // again after the proxy is gone.
  TCloseRequests requests;
  const int32_t uses = table_->UseCount();
  {
    auto proxy = Proxy(*cursor_, "Things");
    proxy->SetCloseRequestCallback(&CountCloseRequest, &requests);
    EXPECT_FALSE(table_->CanClose(false, true, uses));
    EXPECT_EQ(requests.calls, 1);
    EXPECT_EQ(requests.cursor, cursor_);
    proxy->SetCloseRequestCallback(nullptr, nullptr);
    EXPECT_FALSE(table_->CanClose(false, true, uses));
    EXPECT_EQ(requests.calls, 1);
    // Registered again on purpose: the count can stay at 1 after the block only if destroying the
    // proxy detaches the callback.
    proxy->SetCloseRequestCallback(&CountCloseRequest, &requests);
  }
  EXPECT_FALSE(table_->CanClose(false, true, uses));
  EXPECT_EQ(requests.calls, 1);
}

}  // namespace
