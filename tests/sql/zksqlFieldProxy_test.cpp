// Field proxies over the table-proxy core, field lists with and without the
// name index, and value lists. The cursor is the in-memory fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksdFakeCursor.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"

namespace {

// A fake cursor whose BLOB operations can be made to fail with a code.
class TzkFailingBlobCursor : public TzkFakeCursor {
 public:
  using TzkFakeCursor::TzkFakeCursor;
  // Counting destructions lets a test tell an owned cursor from a borrowed one.
  ~TzkFailingBlobCursor() override { ++Freed(); }
  // The count is shared by the whole test process and is not reset, so tests compare it with a
  // value taken beforehand.
  static int& Freed() {
    static int freed = 0;
    return freed;
  }
  // With a failure code set, the fake is not called at all, so its stored BLOBs stay as they were.
  // The three overrides below work the same way.
  TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blob, uint32_t offset, uint32_t length,
                         const void* data) override {
    return failWrite ? failWrite : TzkFakeCursor::WriteBlob(field, blob, offset, length, data);
  }
  TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blob, uint32_t& length, bool oldValue) override {
    return failLength ? failLength : TzkFakeCursor::GetBlobLength(field, blob, length, oldValue);
  }
  TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blob, uint32_t offset, uint32_t length, TStream& target,
                        bool oldValue) override {
    return failRead ? failRead : TzkFakeCursor::ReadBlob(field, blob, offset, length, target, oldValue);
  }
  TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blob, uint32_t length) override {
    return failTruncate ? failTruncate : TzkFakeCursor::TruncateBlob(field, blob, length);
  }
  // Zero passes the call on to the fake; any other value is returned as the error. A test that
  // sets one resets it before it needs the operation to work again.
  TzkErrorCode failWrite = 0;
  TzkErrorCode failLength = 0;
  TzkErrorCode failRead = 0;
  TzkErrorCode failTruncate = 0;
};

// A table proxy whose table offers a host for the field-name index (the
// role of a server table cursor's table object).
class TzkIndexedTableProxy : public TzkSqlTableProxy {
 public:
  using TzkSqlTableProxy::TzkSqlTableProxy;
  // The cursor itself plays the host, so the index hangs on cursor_ and outlives the proxy that
  // built it.
  TzkExtendableServerObject* GetFieldNameIndexHost() const override { return GetCursor(); }
};

// Has to be nonzero, because the failing cursor takes zero as "no failure".
constexpr TzkErrorCode kFailure = 0x2C05;

// "F" and the type's enumerator name ("FzktInt32").
std::string FieldName(TzkFieldType type) { return zkFormat("F%s", std::string(zkFieldTypeEnumName(type))); }

// Builds a fake table with one field per type plus two named ones, and a single cursor that the
// proxies of a test share.
class SqlFieldProxyTest : public ::testing::Test {
 protected:
  SqlFieldProxyTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    // Fields are added in enumerator order, so a type's value is also its field index. "Amount"
    // then lands at zkFieldTypeCount and "Memo1251" one after it.
    for (int type = 0; type < zkFieldTypeCount; ++type) {
      const auto t = static_cast<TzkFieldType>(type);
      int32_t units = 0;
      int32_t decimals = 0;
      // Text and byte-array types need a length; types not listed here keep zero units.
      if (t == zktShortString || t == zktNullString || t == zktWideString || t == zktByteArray) units = 20;
      if (t == zktChar || t == zktWideChar) units = 1;
      if (t == zktBCD || t == zktFmtBCD) units = 12, decimals = 2;
      f.AddField(FieldName(t), "d", nullptr, t, units, decimals, false);
    }
    f.AddField("Amount", "", nullptr, zktInt32, 0, 0, false);
    // The storage code page is overridden for this one column, so its text must convert
    // differently from columns that use the default.
    f.AddField("Memo1251", "", nullptr, zktBlobMemo, 0, 0, false)->AddLocaleDescriptor()->SetOverrideStorageCodePage(
        1251);
    table_ = database_.AddTable("Things", dict_);
    cursor_ = std::make_unique<TzkFailingBlobCursor>(&database_, table_);
  }

  // The fifth constructor argument marks the cursor as borrowed, so a proxy must not outlive
  // cursor_. The names are spelled "THINGS" and "things" on purpose, since the table is called
  // "Things" and the cursor's spelling should win.
  std::unique_ptr<TzkSqlTableProxy> Proxy(bool indexed = false) {
    if (indexed) {
      return std::make_unique<TzkIndexedTableProxy>(nullptr, "", "THINGS", cursor_.get(), true,
                                                    zkSqlFormatSettings(1033));
    }
    return std::make_unique<TzkSqlTableProxy>(nullptr, "", "things", cursor_.get(), true, zkSqlFormatSettings(1033));
  }
  TzkSqlFieldProxy& Field(TzkSqlTableProxy& proxy, TzkFieldType type) {
    return *proxy.FieldByName(FieldName(type));
  }
  // Reads the bytes straight from the fake table, bypassing the proxy. A number without a BLOB
  // makes at() throw instead of giving an empty string.
  std::string Blob(TzkBlobNumber number) { return table_->blobs.at(number).current; }

  // Declaration order matters here: the database takes the session's address and the cursor takes
  // the database's, and destruction runs in reverse, so the cursor goes first and sql_ last.
  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFailingBlobCursor> cursor_;
};

TEST_F(SqlFieldProxyTest, CoreBuildsOneProxyPerFieldOverANullRecord) {
  auto proxy = Proxy();
  EXPECT_EQ(proxy->GetTableName(), "Things");  // the cursor's spelling
  // The two extra fields are "Amount" and "Memo1251".
  ASSERT_EQ(proxy->GetFieldCount(), zkFieldTypeCount + 2);
  for (int32_t i = 0; i < proxy->GetFieldCount(); ++i) EXPECT_TRUE(proxy->GetField(i)->IsNull());
  try {
    (void)proxy->GetFieldChecked(proxy->GetFieldCount());
    FAIL() << "no exception";
  } catch (const ERangeError& e) {
    // The field count is itself the first invalid index: 33 fields have the indexes 0 to 32.
    EXPECT_EQ(e.Message(), "Field Index out of range (33)");
  }
  EXPECT_EQ(proxy->GetVisibleFieldCount(), proxy->GetFieldCount());
  EXPECT_EQ(proxy->GetFirstVisibleField(), proxy->GetField(0));
  auto defs = proxy->GetFieldDefList();
  ASSERT_EQ(defs->GetCount(), proxy->GetFieldCount());
  EXPECT_EQ(defs->GetItem(zktAutoInc).Type, zktWord32);
  // Units are the declared 20, whereas GetLength answers 21 for the same field.
  EXPECT_EQ(defs->GetItem(zktNullString).Units, 20);
}

// The two callbacks add 1 and 100, so the total tells which of them ran: a removed OtherEnd that
// still fired would give 102 instead of 2.
void CountEnd(void* data, TzkSqlTableProxy*) { ++*static_cast<int*>(data); }
void OtherEnd(void* data, TzkSqlTableProxy*) { *static_cast<int*>(data) += 100; }

TEST_F(SqlFieldProxyTest, NotificationsAtTheEndAndTheInitialIndexName) {
  int ends = 0;
  {
    auto proxy = Proxy();
    EXPECT_EQ(proxy->GetActiveIndexName(), "$$$UnKnOwN$$$");
    // AddNotification answers the position of the new entry, counted from zero; the same callback
    // may be added more than once.
    EXPECT_EQ(proxy->AddNotification(&CountEnd, &ends), 0);
    EXPECT_EQ(proxy->AddNotification(&OtherEnd, &ends), 1);
    EXPECT_EQ(proxy->AddNotification(&CountEnd, &ends), 2);
    // Removal goes by the function alone, without the data pointer.
    proxy->RemoveNotifications(&OtherEnd);
  }
  EXPECT_EQ(ends, 2);
  // In the order added, past the entries kept in the proxy itself, after
  // removals before, among and after them; a callback that adds another
  // at the end is not called for it.
  struct TLog {
    std::string Calls;
    // The callback 'd' adds this one while the notifications are running. It sits in the log
    // because a lambda without captures has no other way to reach it.
    TzkSqlTableProxy::TNotification Late = nullptr;
  };
  // Lambdas without captures convert to plain function pointers, and each has its own address,
  // which is what RemoveNotifications tells them apart by.
  const auto a = [](void* data, TzkSqlTableProxy*) { static_cast<TLog*>(data)->Calls += 'a'; };
  const auto b = [](void* data, TzkSqlTableProxy*) { static_cast<TLog*>(data)->Calls += 'b'; };
  const auto c = [](void* data, TzkSqlTableProxy*) { static_cast<TLog*>(data)->Calls += 'c'; };
  const auto d = [](void* data, TzkSqlTableProxy* proxy) {
    auto* log = static_cast<TLog*>(data);
    log->Calls += 'd';
    proxy->AddNotification(log->Late, log);
  };
  // No expected string contains an 'L', so any call of this one fails its row.
  const auto late = [](void* data, TzkSqlTableProxy*) { static_cast<TLog*>(data)->Calls += 'L'; };
  struct TCase {
    std::vector<TzkSqlTableProxy::TNotification> Added;
    std::vector<TzkSqlTableProxy::TNotification> Removed;
    std::vector<TzkSqlTableProxy::TNotification> AddedAfter;
    int32_t LastPosition;
    std::string Calls;
  };
  // Removal closes the gaps and keeps the order. For {a, b}, removing a leaves b at 0, then c goes
  // to 1 and a to 2, giving "bca". Removing a from {a, b, c, a} takes both entries and leaves
  // "bc".
  const TCase cases[] = {
      {{a}, {}, {}, 0, "a"},
      {{a, b}, {}, {}, 1, "ab"},
      {{a, b, c}, {}, {}, 2, "abc"},
      {{a, b, c, a}, {a}, {}, 3, "bc"},
      {{a, b, c}, {b}, {b}, 2, "acb"},
      {{a, b}, {a}, {c, a}, 2, "bca"},
      {{a, b, c}, {a}, {a}, 2, "bca"},
      {{d, b}, {}, {}, 1, "db"},
      {{a, b, d}, {}, {c}, 3, "abdc"},
      {{a}, {a}, {}, -1, ""},
  };
  for (const TCase& test : cases) {
    // The log has to outlive the proxy, because the callbacks write to it while the proxy is being
    // destroyed.
    TLog log;
    log.Late = late;
    {
      auto proxy = Proxy();
      int32_t position = -1;
      for (auto callback : test.Added) position = proxy->AddNotification(callback, &log);
      for (auto callback : test.Removed) proxy->RemoveNotifications(callback);
      for (auto callback : test.AddedAfter) position = proxy->AddNotification(callback, &log);
      // The position is compared only where an addition came last or nothing was removed. The last
      // row removes its single entry and adds nothing after it, so position is still 0 there and
      // the -1 in the table is not checked.
      if (test.Removed.empty() || !test.AddedAfter.empty()) EXPECT_EQ(position, test.LastPosition) << test.Calls;
    }
    EXPECT_EQ(log.Calls, test.Calls);
  }
  // An owned cursor is freed with the proxy, a borrowed one is not.
  const int freed = TzkFailingBlobCursor::Freed();
  { TzkSqlTableProxy proxy(nullptr, "", "Things", new TzkFailingBlobCursor(&database_, table_), false,
                           zkSqlFormatSettings(1033)); }
  // Passing false as the fifth argument hands the new cursor over to the proxy, which deletes it
  // at the end of the block.
  EXPECT_EQ(TzkFailingBlobCursor::Freed(), freed + 1);
  { auto borrowed = Proxy(); }
  EXPECT_EQ(TzkFailingBlobCursor::Freed(), freed + 1);
}

TEST_F(SqlFieldProxyTest, TypesAndSizes) {
  auto proxy = Proxy();
  // Both types present themselves as Word32 to callers, while GetRealType keeps the declared type.
  for (TzkFieldType type : {zktAutoInc, zktRecRev}) {
    EXPECT_EQ(Field(*proxy, type).GetType(), zktWord32);
    EXPECT_EQ(Field(*proxy, type).GetRealType(), type);
  }
  TzkSqlFieldProxy& nullString = Field(*proxy, zktNullString);
  // Declared with 20 units, the field reports a length of 21, and the hash key size of 168 is
  // eight times that.
  EXPECT_EQ(nullString.GetLength(), 21);
  EXPECT_EQ(nullString.GetHashKeySize(), 168);
  EXPECT_EQ(Field(*proxy, zktGuid).GetHashKeySize(), 320);
  EXPECT_EQ(Field(*proxy, zktInt32).GetHashKeySize(), 16);
  EXPECT_EQ(Field(*proxy, zktBCD).GetUnits(), 12);
  EXPECT_EQ(Field(*proxy, zktBCD).GetDecimals(), 2);
  EXPECT_EQ(Field(*proxy, zktInt32).GetDescription(), "d");
  EXPECT_EQ(Field(*proxy, zktInt32).GetLocaleID(), 2048);
  EXPECT_TRUE(Field(*proxy, zktBlobGraphic).IsBlob());
  // A byte array holds bytes but does not count as a BLOB field.
  EXPECT_FALSE(Field(*proxy, zktByteArray).IsBlob());
  EXPECT_EQ(proxy->FieldByName("Memo1251")->GetCodePage(), 1251);
}

TEST_F(SqlFieldProxyTest, ScalarValuesRoundTrip) {
  auto proxy = Proxy();
  struct Case {
    TzkFieldType type;
    TzkVariant value;
  };
  const Case cases[] = {
      {zktBoolean, TzkVariant::FromBoolean(true)},
      {zktInt32, TzkVariant::FromInteger(-123456)},
      {zktInt64, TzkVariant::FromInt64(1234567890123)},
      {zktAutoInc, TzkVariant::FromInteger(77)},
      {zktDouble, TzkVariant::FromDouble(2.5)},
      {zktNullString, TzkVariant::FromWideString(u"hello")},
      {zktWideString, TzkVariant::FromWideString(u"\u65E5\u672C")},
  };
  // Each type is stored, read, set to NULL and read again in the same record. Since read is
  // reused, the last GetValue must overwrite the earlier value with NULL.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zkFieldTypeEnumName(c.type)));
    TzkSqlFieldProxy& field = Field(*proxy, c.type);
    EXPECT_TRUE(field.SetValue(c.value, false, true));
    EXPECT_FALSE(field.IsNull());
    TzkVariant read;
    field.GetValue(nullptr, read);
    EXPECT_EQ(read.AsWideString(), c.value.AsWideString());
    EXPECT_FALSE(field.SetValue(TzkVariant::Null(), false, true));
    EXPECT_TRUE(field.IsNull());
    field.GetValue(nullptr, read);
    EXPECT_TRUE(read.IsNull());
  }
  // Dates take the fixed format settings: "yyyy-mm-dd" with "-".
  TzkSqlFieldProxy& date = Field(*proxy, zktDate);
  // The 29th of February exists in 2024, so the text is a valid date when read as year, month,
  // day.
  date.SetValue(TzkVariant::FromString("2024-02-29"), false, true);
  TzkVariant read;
  date.GetValue(nullptr, read);
  EXPECT_EQ(read.VarType(), varDate);
}

TEST_F(SqlFieldProxyTest, ConversionFailureNamesTheField) {
  auto proxy = Proxy();
  try {
    proxy->FieldByName("Amount")->SetValue(TzkVariant::FromString("abc"), false, true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    const std::string& message = e.Message();
    // " [Field: Amount]" has 16 characters; a message no longer than that would make the substr
    // offset wrap or leave no error text before the suffix.
    ASSERT_GT(message.size(), 16u);
    EXPECT_EQ(message.substr(message.size() - 16), " [Field: Amount]");
  }
}

TEST_F(SqlFieldProxyTest, SwapRecordBufferRedirectsEveryField) {
  auto proxy = Proxy();
  TzkSqlFieldProxy& amount = *proxy->FieldByName("Amount");
  amount.SetValue(TzkVariant::FromInteger(1), false, true);
  // A raw buffer of the record's length becomes a record of NULL fields only after InitRecord of
  // the descriptor has run over it.
  std::vector<uint8_t> other(static_cast<size_t>(proxy->GetRecordLength()));
  dict_.GetFieldsDescriptor()->InitRecord(other.data());
  // The field proxy was fetched before the swap and still follows it, so fields read through the
  // table proxy's current buffer and hold no address of their own.
  uint8_t* previous = proxy->SwapRecordBuffer(other.data());
  EXPECT_TRUE(amount.IsNull());
  amount.SetValue(TzkVariant::FromInteger(2), false, true);
  // The swap back also matters for lifetime: other is declared after proxy and is destroyed before
  // it.
  proxy->SwapRecordBuffer(previous);
  TzkVariant value;
  amount.GetValue(nullptr, value);
  // The 2 went into the other buffer, so the first record still holds 1.
  EXPECT_EQ(value.AsInteger(), 1);
  proxy->InitRecord();
  EXPECT_TRUE(amount.IsNull());
}

TEST_F(SqlFieldProxyTest, BlobWriteReadTruncateAndDelete) {
  auto proxy = Proxy();
  TzkSqlFieldProxy& blob = Field(*proxy, zktBlob);
  EXPECT_TRUE(blob.SetValue(TzkVariant::FromByteArray(std::vector<uint8_t>{1, 2, 3, 4, 5}), false, true));
  const TzkBlobNumber number = blob.GetBlobRef();
  ASSERT_NE(number, 0u);
  EXPECT_EQ(Blob(number), std::string("\x01\x02\x03\x04\x05", 5));

  TzkVariant value;
  blob.GetValue(nullptr, value);
  ASSERT_TRUE(value.IsByteArray());
  EXPECT_EQ(value.ArrayLowBound(), 1);
  EXPECT_EQ(zkVarByteArrayToString(value), std::string("\x01\x02\x03\x04\x05", 5));

  // Shorter: truncated; longer: overwritten and extended.
  cursor_->ClearCalls();
  blob.SetValue(TzkVariant::FromByteArray(std::vector<uint8_t>{9}), false, true);
  EXPECT_EQ(Blob(number), "\x09");
  // The fake logs calls as text, here the operation with the BLOB number in brackets.
  const std::string truncate = zkFormat("TruncateBlob(%s)", std::to_string(number));
  EXPECT_NE(std::find(cursor_->Calls().begin(), cursor_->Calls().end(), truncate), cursor_->Calls().end())
      << ::testing::PrintToString(cursor_->Calls());
  blob.SetValue(TzkVariant::FromByteArray(std::vector<uint8_t>{7, 8, 9}), false, true);
  EXPECT_EQ(Blob(number), "\x07\x08\x09");
  // Shrinking and growing both keep the number, so the reference in the record stays valid without
  // being rewritten.
  EXPECT_EQ(blob.GetBlobRef(), number);

  // An empty value deletes the BLOB and leaves the field NULL.
  EXPECT_FALSE(blob.SetValue(TzkVariant(), false, true));
  EXPECT_TRUE(blob.IsNull());
  // Checked in the table as well, because a NULL field alone would not show that the BLOB was
  // removed.
  EXPECT_EQ(table_->blobs.count(number), 0u);
  blob.GetValue(nullptr, value);
  EXPECT_TRUE(value.IsNull());
}

TEST_F(SqlFieldProxyTest, TextBlobsConvertByType) {
  auto proxy = Proxy();
  TzkVariant value;
  TzkSqlFieldProxy& memo = *proxy->FieldByName("Memo1251");
  memo.SetValue(TzkVariant::FromWideString(u"\u0416x"), false, true);
  // In code page 1251 the letter U+0416 is the single byte C6, and 'x' stays as it is.
  EXPECT_EQ(Blob(memo.GetBlobRef()), "\xC6x");
  memo.GetValue(nullptr, value);
  EXPECT_EQ(value.VarType(), varOleStr);
  EXPECT_EQ(value.WideValue(), u"\u0416x");

  TzkSqlFieldProxy& wide = Field(*proxy, zktBlobWideMemo);
  wide.SetValue(TzkVariant::FromWideString(u"hi"), false, true);
  // UTF-16 with the low byte first: 'h' becomes 68 00 and 'i' becomes 69 00. The explicit length
  // of 4 is needed because the literal contains zero bytes.
  EXPECT_EQ(Blob(wide.GetBlobRef()), std::string("h\0i\0", 4));
  // 8-bit text is widened through the default code page (1252).
  wide.SetValue(TzkVariant::FromString("\xE9"), false, true);
  // The byte E9 is U+00E9 in code page 1252 and is stored as E9 00.
  EXPECT_EQ(Blob(wide.GetBlobRef()), std::string("\xE9\x00", 2));
  wide.GetValue(nullptr, value);
  EXPECT_EQ(value.WideValue(), u"\u00E9");

  // A wide string into a binary BLOB gives its UTF-16 bytes.
  TzkSqlFieldProxy& blob = Field(*proxy, zktBlob);
  blob.SetValue(TzkVariant::FromWideString(u"A"), false, true);
  EXPECT_EQ(Blob(blob.GetBlobRef()), std::string("A\0", 2));
}

TEST_F(SqlFieldProxyTest, BlobFailuresAreRaisedWithTheirCode) {
  auto proxy = Proxy();
  TzkSqlFieldProxy& blob = Field(*proxy, zktBlob);
  const TzkVariant bytes = TzkVariant::FromByteArray(std::vector<uint8_t>{1, 2, 3});

  // A failed first write deletes the new BLOB and leaves the field NULL.
  cursor_->failWrite = kFailure;
  try {
    blob.SetValue(bytes, false, true);
    FAIL() << "no exception";
  } catch (const EzkSqlFieldProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), kFailure);
  }
  EXPECT_TRUE(blob.IsNull());
  // An empty map shows that the half-made BLOB was removed too, not just the reference to it.
  EXPECT_TRUE(table_->blobs.empty());
  cursor_->failWrite = 0;

  struct Case {
    // A member pointer picks which failure code a row switches on, so one loop serves all the
    // operations.
    TzkErrorCode TzkFailingBlobCursor::*fail;
    bool read;
  };
  const Case cases[] = {
      {&TzkFailingBlobCursor::failWrite, false},
      {&TzkFailingBlobCursor::failTruncate, false},
      {&TzkFailingBlobCursor::failLength, false},
      {&TzkFailingBlobCursor::failLength, true},
      {&TzkFailingBlobCursor::failRead, true},
  };
  for (const Case& c : cases) {
    // Runs with the failures off and brings the field back to three known bytes, whatever the
    // previous row left behind.
    blob.SetValue(bytes, false, true);  // three bytes: a shorter write truncates
    (*cursor_).*c.fail = kFailure;
    TzkVariant value = TzkVariant::FromInteger(42);
    try {
      if (c.read) {
        blob.GetValue(nullptr, value);
      } else {
        blob.SetValue(TzkVariant::FromByteArray(std::vector<uint8_t>{1}), false, true);
      }
      // Unlike FAIL this does not leave the test, so the failure code is still reset below and the
      // remaining rows run.
      ADD_FAILURE() << "no exception";
    } catch (const EzkSqlFieldProxyException& e) {
      EXPECT_EQ(e.GetErrorCode(), kFailure);
    }
    (*cursor_).*c.fail = 0;
  }
  // Deleting a BLOB that is gone reports the cursor's code.
  table_->blobs.clear();
  EXPECT_THROW(blob.SetValue(TzkVariant::Null(), false, true), EzkSqlFieldProxyException);
}

TEST_F(SqlFieldProxyTest, FieldByNameWithAndWithoutTheNameIndex) {
  // The plain proxy has to come first. Both passes share cursor_, and once the indexed pass has
  // attached the extender it stays there, so the check for its absence would fail in the other
  // order.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    auto proxy = Proxy(indexed);
    EXPECT_EQ(proxy->FieldByName("amount"), proxy->GetField(zkFieldTypeCount));
    EXPECT_EQ(proxy->FieldByName("FZKTINT32"), proxy->GetField(zktInt32));
    EXPECT_EQ(proxy->FieldByName("Missing"), nullptr);
    EXPECT_EQ(cursor_->FindExtender<TzkSqlFieldProxyListExtender>() != nullptr, indexed);
  }
  // The index is built once per table and shared by later proxies.
  auto first = Proxy(true);
  const TzkSqlFieldNameIndex* index = zkGetFieldNameIndex(*first);
  auto second = Proxy(true);
  EXPECT_EQ(zkGetFieldNameIndex(*second), index);
  // Find ignores case and answers the field's position, here that of "Memo1251", the last field.
  EXPECT_EQ(index->Find("MEMO1251"), zkFieldTypeCount + 1);
  // Temporary and meta tables do not use it.
  second->SetTemporary(true);
  EXPECT_EQ(second->FieldByName("Amount"), second->GetField(zkFieldTypeCount));
}

// Stands in for a group whose single key column is Amount, with a value the test can change or
// make NULL.
class TzkTestGroupKey : public IzkSqlGroupKeySource {
 public:
  const TzkSqlTableProxy* GetKeyTable() const override { return table; }
  int32_t GetKeyFieldCount() const override { return 1; }
  // Spelled differently from the column "Amount", so the match has to ignore case.
  std::string GetKeyFieldName(int32_t) const override { return "AMOUNT"; }
  bool IsKeyFieldNull(int32_t) const override { return isNull; }
  // Gives the address of a 32-bit integer, the type the Amount field is declared with; the two
  // have to agree.
  const void* GetKeyFieldData(int32_t) const override { return &value; }
  const TzkSqlTableProxy* table = nullptr;
  int32_t value = 55;
  bool isNull = false;
};

// The resolver receives nothing but the context, so the key reaches it through this global.
TzkTestGroupKey* gGroupKey = nullptr;
const IzkSqlGroupKeySource* ResolveGroupKey(TzkSqlContext*) { return gGroupKey; }

TEST_F(SqlFieldProxyTest, GroupKeyValuesAndNonKeyColumns) {
  auto proxy = Proxy();
  TzkTestGroupKey key;
  key.table = proxy.get();
  gGroupKey = &key;
  zkSetSqlGroupKeyResolver(&ResolveGroupKey);
  auto* context = reinterpret_cast<TzkSqlContext*>(&key);  // opaque to the proxy
  TzkVariant value;
  proxy->FieldByName("Amount")->GetValue(context, value);
  // The record's own Amount is NULL, so 55 can only have come from the group key.
  EXPECT_EQ(value.AsInteger(), 55);
  key.isNull = true;
  proxy->FieldByName("Amount")->GetValue(context, value);
  EXPECT_TRUE(value.IsNull());
  try {
    // This column belongs to the key's table but is not part of the key, so it has no single value
    // for the group.
    Field(*proxy, zktInt32).GetValue(context, value);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Referenced field \"FzktInt32\" must be in the grouping list.");
  }
  // Without a context the record is read, and so does a field of another
  // table (a sub-query's own) under the walk's context.
  Field(*proxy, zktInt32).GetValue(nullptr, value);
  EXPECT_TRUE(value.IsNull());
  auto other = Proxy();
  // The key names the first proxy as its table, so this one falls outside the group and reads its
  // own record.
  Field(*other, zktInt32).GetValue(context, value);
  EXPECT_TRUE(value.IsNull());
  // The resolver is set for the whole process, while key is a local of this test; later tests must
  // not reach it.
  zkSetSqlGroupKeyResolver(nullptr);
  gGroupKey = nullptr;
}

TEST(SqlVariantList, SlotsLocalesAndBounds) {
  // Three slots, 0 to 2, all empty at first.
  auto list = zkMakeRef<TzkTypedVariantList>(3);
  TzkLocaleDescriptor* locale = nullptr;
  TzkVariant value = TzkVariant::FromInteger(1);
  // Past the end, an empty slot and a missing list: NULL, no locale, 0.
  EXPECT_EQ(list->GetValueAndLocale(7, locale, value), 0u);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(list->GetValueAndLocale(1, locale, value), 0u);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(zkGetValueAndLocale(nullptr, 0, locale, value), 0u);
  EXPECT_EQ(list->GetItem(1), nullptr);

  auto* marker = reinterpret_cast<TzkLocaleDescriptor*>(&value);
  list->SetTypedValue(1, TzkVariant::FromString("x"), 10, zktNullString, marker);
  // Replaces the value and keeps the type, size, and locale given before, as the next lines check.
  list->SetValueOnly(1, TzkVariant::FromString("y"));
  EXPECT_EQ(list->GetValueType(1), zktNullString);
  EXPECT_EQ(list->GetItem(1)->Size, 10);
  EXPECT_EQ(list->GetValueAndLocale(1, locale, value), 0u);
  EXPECT_EQ(locale, marker);
  EXPECT_EQ(value.AnsiValue(), "y");
  list->SetExistingValue(1, TzkVariant::FromInteger(3));
  EXPECT_EQ(list->GetValue(1, value), 0u);
  EXPECT_EQ(value.AsInteger(), 3);

  // Writing past the count is refused; reading an empty slot through the
  // asserting operations is an internal error.
  try {
    // Index 3 is the first one past the three slots.
    list->SetValue(3, TzkVariant::FromInteger(1), nullptr);
    FAIL() << "no exception";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (3)");
  }
  EXPECT_THROW(list->SetValueOnly(-1, value), EListError);
  // Slot 0 was never filled. GetValueAndLocale answers NULL for such a slot, whereas GetValue
  // treats the read as an error.
  EXPECT_THROW((void)list->GetValue(0, value), EAssertionFailed);
  EXPECT_THROW(list->SetExistingValue(2, value), EAssertionFailed);
  EXPECT_THROW((void)list->GetValueType(2), EAssertionFailed);
}

}  // namespace
