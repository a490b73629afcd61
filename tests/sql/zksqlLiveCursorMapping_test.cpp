// The live-cursor mapping handler over two real tables: the base table
// (A Int32, B NullString, C BLOB) and the live result's layout
// (B, A, X computed, C): values and BLOB numbers both ways, the computed
// column from a fake calculator, and both proxies' buffers restored after
// a success and after a failure, which becomes an error code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zkllBde.h"
#include "zksqlLiveCursorMapping.h"
#include "zksqlServerTableTestFixture.h"

namespace {

class FakeCalculator final : public IzkSqlColumnCalculator {
 public:
  void Evaluate(const void* sourceRecord, TzkVariant& value) override {
    // Recorded before the throw, so a failing call also leaves its trace. A null pointer here
    // therefore means that Evaluate was not called at all.
    seen = sourceRecord;
    if (fail) throw EzkBaseException(12289);
    value = TzkVariant::FromInteger(result);
  }
  const void* seen = nullptr;
  int32_t result = 0;
  bool fail = false;
};

class SqlLiveCursorMappingTest : public SqlServerTableTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the disk tables and cursors below come from
    // it.
    SqlServerTableTest::SetUp();
    auto base = std::make_unique<TzkDataDictionary>();
    base->GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    base->GetFieldsDescriptor()->AddField("B", "", nullptr, zktNullString, 20, 0, false);
    base->GetFieldsDescriptor()->AddField("C", "", nullptr, zktBlob, 0, 0, false);
    auto live = std::make_unique<TzkDataDictionary>();
    live->GetFieldsDescriptor()->AddField("B", "", nullptr, zktNullString, 20, 0, false);
    live->GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    live->GetFieldsDescriptor()->AddField("X", "", nullptr, zktInt32, 0, 0, false);
    live->GetFieldsDescriptor()->AddField("C", "", nullptr, zktBlob, 0, 0, false);
    TzkServerTableCursor& baseCursor = OpenCursor(MakeDiskTable("Base", *base));
    TzkServerTableCursor& liveCursor = OpenCursor(MakeDiskTable("Live", *live));
    // The live dictionary moves into the handler here, so the live table has to be made from it
    // before this line; afterwards `live` is null.
    handler_ = std::make_unique<TzkSqlLiveCursorMappingHandler>(std::move(live));
    auto internal = Proxy(baseCursor, "Base");
    auto external = Proxy(liveCursor, "Live");
    // The raw pointers are taken before the proxies move into the handler. The tests use them to
    // reach both record layouts, and they may be used only while handler_ holds the proxies.
    internal_ = internal.get();
    external_ = external.get();
    handler_->SetProxies(std::move(internal), std::move(external));
    // The first list is indexed by base field and gives the live field: A goes to 1, B to 0, C to
    // 3. The second is its inverse, indexed by live field, with -1 for X, which has no base field.
    // The two must agree, or a record would not survive the way there and back.
    handler_->SetFieldMaps({1, 0, 3}, {1, 0, -1, 2});
    auto calculator = std::make_unique<FakeCalculator>();
    calculator_ = calculator.get();
    // Column 2 is X, the one live field that the map above leaves at -1.
    handler_->SetColumnCalculator(2, std::move(calculator));
    // Both buffers are noted once the proxies are in place and before any mapping;
    // ExpectBuffersRestored compares against these two pointers.
    internalBuffer_ = internal_->GetRecordBuffer();
    externalBuffer_ = external_->GetRecordBuffer();
  }

  // Builds a record of `proxy`'s layout through its fields.
  static std::vector<uint8_t> Record(TzkSqlTableProxy& proxy, const std::vector<TzkVariant>& values,
                                     TzkBlobNumber blob, int32_t blobField) {
    // The vector takes the length of the proxy's own record, so a record built for one proxy must
    // not be read through the other.
    std::vector<uint8_t> record(static_cast<size_t>(proxy.GetRecordLength()));
    // The fields write into whatever buffer the proxy holds, so the vector is swapped in for the
    // time of the writing and the former buffer is put back before returning.
    uint8_t* previous = proxy.SwapRecordBuffer(record.data());
    proxy.InitRecord();
    // Values go to the fields by position. A null value is skipped and leaves its field as
    // InitRecord set it.
    for (size_t i = 0; i < values.size(); ++i)
      if (!values[i].IsNull()) (void)proxy.GetField(static_cast<int32_t>(i))->SetValue(values[i], false, true);
    // Only the number is stored in the record; no blob with that number is created. That is
    // enough, since the handler is expected to carry numbers and not contents.
    proxy.GetField(blobField)->SetBlobRef(blob);
    (void)proxy.SwapRecordBuffer(previous);
    return record;
  }

  // Reads one field out of a detached record by the same swap as Record. The buffer is put back
  // before returning, so the helper does not disturb a later ExpectBuffersRestored.
  static TzkVariant Value(TzkSqlTableProxy& proxy, std::vector<uint8_t>& record, int32_t field) {
    uint8_t* previous = proxy.SwapRecordBuffer(record.data());
    TzkVariant value;
    proxy.GetField(field)->GetValue(nullptr, value);
    (void)proxy.SwapRecordBuffer(previous);
    return value;
  }
  static TzkBlobNumber Blob(TzkSqlTableProxy& proxy, std::vector<uint8_t>& record, int32_t field) {
    uint8_t* previous = proxy.SwapRecordBuffer(record.data());
    const TzkBlobNumber number = proxy.GetField(field)->GetBlobRef();
    (void)proxy.SwapRecordBuffer(previous);
    return number;
  }

  // Compares addresses, not contents: after each mapping the proxies must point at their own
  // buffers again and not at the caller's records.
  void ExpectBuffersRestored() const {
    EXPECT_EQ(internalBuffer_, internal_->GetRecordBuffer());
    EXPECT_EQ(externalBuffer_, external_->GetRecordBuffer());
  }

  std::unique_ptr<TzkSqlLiveCursorMappingHandler> handler_;
  TzkSqlTableProxy* internal_ = nullptr;
  TzkSqlTableProxy* external_ = nullptr;
  FakeCalculator* calculator_ = nullptr;
  uint8_t* internalBuffer_ = nullptr;
  uint8_t* externalBuffer_ = nullptr;
};

TEST_F(SqlLiveCursorMappingTest, FieldMaps) {
  // The array is shifted by one so that index -1 can be tested: toSource[0] belongs to -1,
  // toSource[3] to X. Indexes outside the live layout, -1 and 4, give -1 just as the computed
  // column does.
  const int32_t toSource[] = {-1, 1, 0, -1, 2, -1};  // for -1 .. 4
  for (int32_t i = -1; i < 5; ++i) EXPECT_EQ(toSource[i + 1], handler_->MapFieldToSource(i)) << i;
  EXPECT_EQ(1, handler_->MapFieldFromSource(0));
  EXPECT_EQ(3, handler_->MapFieldFromSource(2));
  EXPECT_EQ(-1, handler_->MapFieldFromSource(3));
}

TEST_F(SqlLiveCursorMappingTest, SourceToMappedCopiesValuesBlobNumbersAndComputedColumns) {
  auto source = Record(*internal_, {TzkVariant::FromInteger(7), TzkVariant::FromString("seven")}, 4242, 2);
  std::vector<uint8_t> mapped(static_cast<size_t>(external_->GetRecordLength()));
  calculator_->result = 70;
  handler_->MapRecordFromSource(source.data(), mapped.data());
  // In this direction the outcome is read from LastFromSourceCode, while MapRecordToSource returns
  // its code directly.
  EXPECT_EQ(0, handler_->LastFromSourceCode());
  // The calculator must get the caller's source record itself, not the address of a copy.
  EXPECT_EQ(source.data(), calculator_->seen);
  // The checks follow the live order, so B is field 0 and A is field 1, the reverse of the source
  // record built above.
  EXPECT_EQ("seven", Value(*external_, mapped, 0).AsAnsiString());
  EXPECT_EQ(7, Value(*external_, mapped, 1).AsInteger());
  EXPECT_EQ(70, Value(*external_, mapped, 2).AsInteger());
  EXPECT_EQ(4242u, Blob(*external_, mapped, 3));
  ExpectBuffersRestored();
}

TEST_F(SqlLiveCursorMappingTest, MappedToSourceCopiesValuesAndBlobNumbers) {
  // X is given 99 although it has no source field; the value has to be dropped without an error.
  auto mapped = Record(*external_, {TzkVariant::FromString("nine"), TzkVariant::FromInteger(9),
                                    TzkVariant::FromInteger(99)},
                       77, 3);
  std::vector<uint8_t> source(static_cast<size_t>(internal_->GetRecordLength()));
  ASSERT_EQ(0, handler_->MapRecordToSource(mapped.data(), source.data()));
  EXPECT_EQ(9, Value(*internal_, source, 0).AsInteger());
  EXPECT_EQ("nine", Value(*internal_, source, 1).AsAnsiString());
  EXPECT_EQ(77u, Blob(*internal_, source, 2));
  EXPECT_EQ(nullptr, calculator_->seen);  // computed columns do not go back
  ExpectBuffersRestored();
}

TEST_F(SqlLiveCursorMappingTest, FailuresBecomeCodesAndRestoreBothBuffers) {
  auto source = Record(*internal_, {TzkVariant::FromInteger(1), TzkVariant::FromString("x")}, 0, 2);
  std::vector<uint8_t> mapped(static_cast<size_t>(external_->GetRecordLength()));
  // The exception thrown by the calculator must not leave MapRecordFromSource; its code 12289 has
  // to turn up in LastFromSourceCode instead.
  calculator_->fail = true;
  handler_->MapRecordFromSource(source.data(), mapped.data());
  EXPECT_EQ(12289, handler_->LastFromSourceCode());
  ExpectBuffersRestored();
  // A value the source field cannot take: B's text into A.
  handler_->SetFieldMaps({1, 0, 3}, {0, -1, -1, -1});
  // With the new map live field 0 goes to source field 0, an Int32, and the other live fields go
  // nowhere, so the text conversion is the only thing that can fail.
  auto bad = Record(*external_, {TzkVariant::FromString("not a number"), TzkVariant::Null(), TzkVariant::Null()}, 0,
                    3);
  std::vector<uint8_t> target(static_cast<size_t>(internal_->GetRecordLength()));
  // Only a code other than zero is required; which code a failed conversion gives is left open.
  EXPECT_NE(0, handler_->MapRecordToSource(bad.data(), target.data()));
  ExpectBuffersRestored();
}

}  // namespace
