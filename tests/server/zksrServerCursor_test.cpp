// The cursor frame: insert options, filter chains and the filter time-out,
// record batches byte by byte, BLOB field values.
#include <cstring>

#include "zkllClock.h"
#include "zkllStreams.h"
#include "zksdFilterEngineCallback.h"
#include "zksrServerTableCursorTestUtils.h"

namespace {

// Tests the server table cursor through its public calls: a test builds a dictionary, makes table
// "T" from it, opens a cursor and checks what inserts, walks, searches and batches give back.
// Batch tests rebuild the expected stream with Put32 and compare it whole with the copy made by
// Bytes. Filter callbacks that are plain functions get their state from the globals gIdOffset and
// gTick, so a test sets these before it moves the cursor. One test uses a scripted statement
// instead, to check the owner lock around its operations.
class ServerCursorTest : public TableCursorTest {};

TEST_F(ServerCursorTest, InsertOptionsFromProperties) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  EXPECT_EQ(zkInsertAll, c.InsertOptions());
  struct TCase {
    const char* name;
    const char* value;
    uint8_t options;
  };
  // The rows build on one another, so their order matters. Validate is bit 4, set-default bit 1
  // and auto-increment bit 2: clearing them in turn gives 3, 2, 0, and setting two again gives 4,
  // then 5. Names match in any case, "no" and "x" clear a bit just as "False" does, and an unknown
  // name succeeds without changing the options.
  const TCase cases[] = {
      {"INSERT_OPTIONS_VALIDATE", "False", 3},
      {"insert_options_setdefault", "no", 2},
      {"Insert_Options_SetAutoInc", "x", 0},
      {"INSERT_OPTIONS_VALIDATE", "TRUE", 4},
      {"INSERT_OPTIONS_SETDEFAULT", "true", 5},
      {"SOMETHING_ELSE", "False", 5},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(0, c.SetProperty(tc.name, tc.value));
    EXPECT_EQ(tc.options, c.InsertOptions());
  }
  // Without the auto-increment bit the field stays NULL.
  TRecord r = Record(c, 1, "a");
  // The loop left the options at 5, which lacks bit 2.
  ASSERT_EQ(0, c.Insert(false, r.data()));
  EXPECT_TRUE(IsNull(c, r, 2));
}

// Offset of the ID field within a record, read by OddIds. The callback is a plain function and is
// registered with a null data pointer, so the offset reaches it through this global; set it before
// a walk with the filter active.
int32_t gIdOffset = 0;

bool OddIds(void*, const void* record) {
  int32_t id = 0;
  // Copied byte by byte because a field inside a record need not be aligned for an int32_t.
  std::memcpy(&id, static_cast<const uint8_t*>(record) + gIdOffset, 4);
  return (id & 1) != 0;
}

TEST_F(ServerCursorTest, FilterChainLifeCycle) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  // Handle 0 means the whole chain, so removing it succeeds even when the chain is empty, while
  // another handle that was never given out is an error.
  EXPECT_EQ(0, c.RemoveFilter(0));
  EXPECT_EQ(zkErrInvalidFilterHandle, c.ActivateFilter(1));
  EXPECT_EQ(zkErrInvalidFilterHandle, c.DeactivateFilter(1));
  EXPECT_EQ(zkErrInvalidFilterHandle, c.RemoveFilter(1));
  for (int32_t id = 1; id <= 4; ++id) {
    TRecord r = Record(c, id, "x");
    ASSERT_EQ(0, c.Insert(false, r.data()));
  }
  gIdOffset = c.Fields().GetField(0)->GetOffset();
  // Rewinds and collects the IDs the active filters let through. The loop ends on a nonzero code
  // of whatever kind, so a failing Next shows up as a list that is too short.
  auto walk = [&] {
    std::vector<int32_t> ids;
    TRecord r = Empty(c);
    EXPECT_EQ(0, c.SetToBegin());
    while (c.Next(false, r.data()) == 0) ids.push_back(Id(c, r));
    return ids;
  };
  uint32_t handle = 0;
  ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &OddIds, handle));
  // A handle of 0 could not be told from "all filters" in RemoveFilter.
  EXPECT_NE(0u, handle);
  // A new filter waits for its activation.
  EXPECT_EQ(4u, walk().size());
  ASSERT_EQ(0, c.ActivateFilter(handle));
  EXPECT_EQ((std::vector<int32_t>{1, 3}), walk());
  ASSERT_EQ(0, c.DeactivateFilter(handle));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), walk());
  ASSERT_EQ(0, c.ActivateFilter(handle));
  EXPECT_EQ((std::vector<int32_t>{1, 3}), walk());
  // Only one handle exists so far, so handle + 7 names none. The removal that follows still
  // succeeds, which shows that the failed call left the real filter in place.
  EXPECT_EQ(zkErrInvalidFilterHandle, c.RemoveFilter(handle + 7));
  ASSERT_EQ(0, c.RemoveFilter(handle));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), walk());
  // A second add gets a fresh handle; RemoveFilter(0) drops the chain.
  uint32_t second = 0;
  ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &OddIds, second));
  EXPECT_NE(handle, second);
  EXPECT_EQ(0, c.RemoveFilter(0));
  EXPECT_EQ(zkErrInvalidFilterHandle, c.ActivateFilter(second));
}

// The fake clock, in milliseconds. Once it is installed, time moves only when RejectAndTick turns
// a record down, so the tick count also tells how many records were read.
uint64_t gTick = 1000;
uint64_t FakeTick() { return gTick; }
// Rejects every record and lets the clock move on by one millisecond.
bool RejectAndTick(void*, const void*) {
  ++gTick;
  return false;
}

TEST_F(ServerCursorTest, FilterTimeoutOnTheInjectedClock) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  for (int32_t id = 1; id <= 5; ++id) {
    TRecord r = Record(c, id, "x");
    ASSERT_EQ(0, c.Insert(false, r.data()));
  }
  // The previous tick source is kept and put back at the end; otherwise later tests would go on
  // reading gTick.
  const TzkTickSource old = zkSetTickSourceForTesting(&FakeTick);
  uint32_t handle = 0;
  ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &RejectAndTick, handle));
  ASSERT_EQ(0, c.ActivateFilter(handle));
  TRecord r = Empty(c);
  // Time-out 0: the first rejected record after the clock moved stops.
  ASSERT_EQ(0, c.SetFilterTimeout(0));
  ASSERT_EQ(0, c.SetToBegin());
  // Set before Next, because the time-out is measured from the start of that call. One rejection
  // makes 1001, and 1 elapsed is more than 0, so the walk stops after a single record.
  gTick = 1000;
  EXPECT_EQ(zkErrFilterTimeout, c.Next(false, r.data()));
  EXPECT_EQ(1001u, gTick);
  // Time-out 3: three more ticks are allowed.
  ASSERT_EQ(0, c.SetFilterTimeout(3));
  ASSERT_EQ(0, c.SetToBegin());
  gTick = 1000;
  EXPECT_EQ(zkErrFilterTimeout, c.Next(false, r.data()));
  // Rejections at 1001, 1002 and 1003 are within the 3 allowed; the one at 1004 exceeds it, so the
  // fifth record is not read.
  EXPECT_EQ(1004u, gTick);
  // Across the 32-bit wrap of the tick count nothing fires early.
  ASSERT_EQ(0, c.SetFilterTimeout(10));
  ASSERT_EQ(0, c.SetToBegin());
  // Five rejections carry the count past 32 bits, to 0x100000003, but only 5 of the 10 allowed
  // ticks elapse, so the end of the table comes first. Comparing against a deadline cut to 32
  // bits, here 8, would stop at the first rejection.
  gTick = 0xFFFFFFFEull;
  EXPECT_EQ(zkErrEndOfTable, c.Next(false, r.data()));
  EXPECT_EQ(0xFFFFFFFEull + 5, gTick);
  // Inside a whole-table scan the filter time-out does not count and a
  // thread without deadline never times out: the scan reaches the end.
  ASSERT_EQ(0, c.SetFilterTimeout(0));
  ASSERT_EQ(0, c.SetToBegin());
  c.BeginScan();
  // The same time-out of 0 stopped Next after one record above; between BeginScan and EndScan all
  // five are passed over.
  EXPECT_EQ(zkErrEndOfTable, c.InternalNext(false, r.data()));
  c.EndScan();
  zkSetTickSourceForTesting(old);
}

// Returns a copy of the whole content, so the stream can be reused for the next batch.
std::vector<uint8_t> Bytes(TzkMemoryStream& stream) {
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(p, p + stream.Size());
}
void Put32(std::vector<uint8_t>& out, int32_t v) {
  // Writes the low byte first: 8706, or 0x2202, becomes 02 22 00 00. The cast to unsigned keeps
  // the shift well defined for negative values.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

TEST_F(ServerCursorTest, RecordBatchBytes) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  std::vector<TRecord> stored;
  for (int32_t id : {7, 8}) {
    TRecord r = Record(c, id, Tag("r", id));
    ASSERT_EQ(0, c.Insert(false, r.data()));
    stored.push_back(r);  // with its auto-increment value
  }
  const int32_t length = c.RecordLength();
  ASSERT_EQ(0, c.SetToBegin());

  // Requested size 0: status 0, count 0, nothing else.
  TzkMemoryStream stream;
  ASSERT_EQ(0, c.GetRecordBatch(0, 0, true, 0, stream));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}), Bytes(stream));

  // Both records, then the end: status 8706, result 0.
  ASSERT_EQ(0, c.GetRecordBatch(2147483647, 0, true, 0, stream));
  // Layout of a batch: a 4-byte status, a 4-byte entry count, then for each entry its 4-byte
  // length and the record bytes. Reaching the end is reported in the status word while the call
  // itself returns 0. The maximum count of 0 sets no limit, and the new batch replaces the old
  // stream content.
  std::vector<uint8_t> expected;
  Put32(expected, zkErrEndOfTable);
  Put32(expected, 2);
  for (const TRecord& r : stored) {
    Put32(expected, length);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  EXPECT_EQ(expected, Bytes(stream));

  // Backward with a maximum count of 1: one entry, status 0.
  ASSERT_EQ(0, c.SetToEnd());
  ASSERT_EQ(0, c.GetRecordBatch(2147483647, 0, false, 1, stream));
  expected.clear();
  Put32(expected, 0);
  Put32(expected, 1);
  Put32(expected, length);
  // From the end, the first step backward lands on the last record, ID 8. The count limit ends the
  // batch before the beginning of the table is met, hence status 0.
  expected.insert(expected.end(), stored[1].begin(), stored[1].end());
  EXPECT_EQ(expected, Bytes(stream));

  // A size below 0 counts as 0; the last entry may pass the requested size.
  ASSERT_EQ(0, c.SetToBegin());
  ASSERT_EQ(0, c.GetRecordBatch(-5, 0, true, 0, stream));
  EXPECT_EQ(8, stream.Size());
  ASSERT_EQ(0, c.GetRecordBatch(9, 0, true, 0, stream));
  // An entry is written whole or not at all: size 9 admits the first record although its entry
  // goes beyond 9 bytes, and the second is then left out.
  EXPECT_EQ(8 + 4 + length, stream.Size());
}

TEST_F(ServerCursorTest, BlobFieldValueIsUnassignedWhenNull) {
  auto dict = Dictionary();
  // Added behind the dictionary's own fields 0 to 2, so the BLOB is field 3. This has to happen
  // before the table is made from the dictionary.
  dict->GetFieldsDescriptor()->AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  TRecord r = Record(c, 1, "a");
  // Starts with a value, so that an empty result proves GetFieldValue cleared it.
  TzkVariant v = TzkVariant::FromInteger(3);
  c.GetFieldValue(r.data(), 3, v);
  EXPECT_TRUE(v.IsEmpty());
  c.GetFieldValue(r.data(), 0, v);
  EXPECT_EQ(1, v.AsInteger());
}

}  // namespace

namespace {

TEST_F(ServerCursorTest, RecordBatchWithBlobs) {
  auto dict = Dictionary(false);
  dict->GetFieldsDescriptor()->AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  const std::string text = "blob bytes";
  // The BLOB and both records are written in one explicit transaction. The reference taken below
  // is used only up to the Commit.
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  TzkServerTransaction& transaction = *Context(c).Transaction();
  TzkBlobNumber number = 0;
  table.BlobEngine()->CreateBlob(transaction, number);
  table.BlobEngine()->WriteBlob(transaction, 0, text.data(), static_cast<uint32_t>(text.size()), number);
  TRecord withBlob = Record(c, 1, "b");
  // The null flag and the value are separate: the flag is cleared here, then the 8-byte BLOB
  // number is copied into the field's place.
  c.Fields().SetFieldNull(3, withBlob.data(), false);
  std::memcpy(withBlob.data() + c.Fields().GetField(3)->GetOffset(), &number, 8);
  ASSERT_EQ(0, c.Insert(false, withBlob.data())) << Parked();
  TRecord without = Record(c, 2, "n");
  ASSERT_EQ(0, c.Insert(false, without.data()));
  ASSERT_EQ(0, Context(c).Commit()) << Parked();

  // The field value of a stored BLOB: a byte array from 1.
  TzkVariant value;
  c.GetFieldValue(withBlob.data(), 3, value);
  ASSERT_FALSE(value.IsNullOrEmpty());

  const int32_t length = c.RecordLength();
  ASSERT_EQ(0, c.SetToBegin());
  TzkMemoryStream stream;
  ASSERT_EQ(0, c.GetRecordBatch(2147483647, gboBlobs, true, 0, stream)) << Parked();
  std::vector<uint8_t> expected;
  Put32(expected, zkErrEndOfTable);
  Put32(expected, 2);
  // With gboBlobs an entry also holds the BLOB, as a 4-byte length and its bytes. "blob bytes" has
  // 10 bytes, so the entry is 14 longer than the record.
  Put32(expected, length + 4 + static_cast<int32_t>(text.size()));
  TRecord copy = withBlob;
  // In the batch the BLOB field holds no BLOB number but the stream position of the BLOB's length
  // word: 8 for the header, 4 for the entry length, then the record. For a record of 40 bytes that
  // would be 52.
  const uint64_t lengthWord = 8 + 4 + static_cast<uint64_t>(length);
  std::memcpy(copy.data() + c.Fields().GetField(3)->GetOffset(), &lengthWord, 8);
  expected.insert(expected.end(), copy.begin(), copy.end());
  Put32(expected, static_cast<int32_t>(text.size()));
  expected.insert(expected.end(), text.begin(), text.end());
  // A record whose BLOB is NULL adds nothing behind its bytes, so its entry has the plain record
  // length.
  Put32(expected, length);
  expected.insert(expected.end(), without.begin(), without.end());
  EXPECT_EQ(expected, Bytes(stream));
}

}  // namespace

namespace {

// A statement whose internal operations record whether they ran under the
// owner lock; Exec raises.
class TTestStatement : public TzkServerStatement {
 public:
  TTestStatement(TzkAbstractDatabase* database, uint32_t timeout) : TzkServerStatement(database, timeout) {}
  bool heldInside = false;

 protected:
  TzkErrorCode InternalPrepare(int32_t, std::string_view, TStream*) override {
    // Sampled inside the call, since the lock is free again once the public Prepare has returned.
    heldInside = GetOwnerLock()->HeldByCaller();
    return 0;
  }
  TzkErrorCode InternalExec(TzkServerObjectPtr<TzkAbstractCursor>&, uint8_t, TStream*) override {
    throw EzkBaseException(4711, "raised by the statement");
  }
  TzkErrorCode InternalSetParams(TzkSqlParamList&, TStream*) override { return 7; }
  TzkErrorCode InternalGetParams(TzkSqlParamList&, TStream*) override { return 0; }
};

TEST_F(ServerCursorTest, StatementFrameHoldsTheLockAndConvertsNothing) {
  auto statement = zkMakeServerObject<TTestStatement>(db_.get(), 0u);
  ASSERT_EQ(0, statement->Prepare(0, "select", nullptr));
  EXPECT_TRUE(statement->heldInside);
  EXPECT_FALSE(statement->GetOwnerLock()->HeldByCaller());
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkErrorCode raised = 0;
  // Exec must let the exception through with its code instead of turning it into a result, so the
  // code is caught and compared here.
  try {
    static_cast<void>(statement->Exec(cursor, zkOpenReadOnly, nullptr));
  } catch (const EzkBaseException& e) {
    raised = e.GetErrorCode();
  }
  EXPECT_EQ(4711, raised);
  // The lock was left on the way out.
  EXPECT_FALSE(statement->GetOwnerLock()->HeldByCaller());
  // The statement stays usable after an exception.
  ASSERT_EQ(0, statement->Prepare(0, "select", nullptr));
}

}  // namespace

namespace {

// FindRecord with a filter of its own, forward and backward, in physical
// and in index order; the cursor's own filters still apply and stay.
TEST_F(ServerCursorTest, FindRecordWithTemporaryFilters) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  for (int32_t id : {4, 1, 3, 2, 5}) {
    TRecord r = Record(c, id, "x");
    ASSERT_EQ(0, c.Insert(false, r.data()));
  }
  const int32_t offset = c.Fields().GetField(0)->GetOffset();
  auto idOf = [offset](const void* record) {
    int32_t id = 0;
    std::memcpy(&id, static_cast<const uint8_t*>(record) + offset, 4);
    return id;
  };
  // Lives on the stack and refers to idOf, so both must outlast the FindRecord calls that are
  // given its address.
  TzkCallbackFilterDescriptor below4([&](const void* record) { return idOf(record) < 4; });
  TzkCallbackFilterDescriptor none([](const void*) { return false; });
  gIdOffset = offset;
  uint32_t odd = 0;
  ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &OddIds, odd));
  ASSERT_EQ(0, c.ActivateFilter(odd));
  TRecord r = Empty(c);
  struct TCase {
    const char* index;
    bool forward;
    int32_t found;
  };
  // Odd and below 4: 1 and 3; physical order 4 1 3 2 5.
  const TCase cases[] = {{"", true, 1}, {"", false, 3}, {"ByID", true, 1}, {"ByID", false, 3}};
  // Both the odd filter and below4 must accept a record. Forward in physical order 4 fails and 1
  // is found; backward 5 is odd but too large, 2 is even, and 3 is found. By index the backward
  // order is 5, 4, 3. The rows without an index come first because a switched index stays in force
  // for later rows.
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.index);
    if (*tc.index) {
      ASSERT_EQ(0, c.SwitchToIndex(tc.index, 0, false));
    }
    if (tc.forward) {
      ASSERT_EQ(0, c.SetToBegin());
    } else {
      ASSERT_EQ(0, c.SetToEnd());
    }
    ASSERT_EQ(0, c.FindRecord(&below4, nullptr, tc.forward)) << Parked();
    // FindRecord only positions the cursor; the record is fetched separately.
    ASSERT_EQ(0, c.GetRecord(false, r.data()));
    EXPECT_EQ(tc.found, Id(c, r));
    // A search without a match reports a missing current record, not the end of the table.
    EXPECT_EQ(zkErrNoCurrentRecord, c.FindRecord(&none, nullptr, tc.forward));
  }
  // The cursor's own chain is unchanged.
  ASSERT_EQ(0, c.SwitchToIndex("", -1, false));
  ASSERT_EQ(0, c.SetToBegin());
  std::vector<int32_t> ids;
  while (c.Next(false, r.data()) == 0) ids.push_back(Id(c, r));
  // ID 5 is back, so below4 is gone, while 2 and 4 are still held back by the odd filter.
  EXPECT_EQ((std::vector<int32_t>{1, 3, 5}), ids);
}

}  // namespace

namespace {

// A BLOB whose length cannot be read ends the batch with the code; the
// entries before it stay.
TEST_F(ServerCursorTest, RecordBatchEndsAtAFailedBlobLength) {
  auto dict = Dictionary(false);
  dict->GetFieldsDescriptor()->AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  TRecord plain = Record(c, 1, "p");
  ASSERT_EQ(0, c.Insert(false, plain.data()));
  TRecord broken = Record(c, 2, "b");
  c.Fields().SetFieldNull(3, broken.data(), false);
  // No CreateBlob call returned this number. Insert stores it unchecked, and the failure shows
  // only when the batch asks for the BLOB's length.
  const uint64_t bogus = 0x00007FFF00000123ull;
  std::memcpy(broken.data() + c.Fields().GetField(3)->GetOffset(), &bogus, 8);
  ASSERT_EQ(0, c.Insert(false, broken.data())) << Parked();
  ASSERT_EQ(0, c.SetToBegin());
  TzkMemoryStream stream;
  ASSERT_EQ(0, c.GetRecordBatch(2147483647, gboBlobs, true, 0, stream));
  const std::vector<uint8_t> bytes = Bytes(stream);
  // Room for the header and the first entry only: the failing record leaves no partial entry
  // behind.
  ASSERT_EQ(static_cast<size_t>(8 + 4 + c.RecordLength()), bytes.size());
  int32_t status = 0, count = 0;
  std::memcpy(&status, bytes.data(), 4);
  std::memcpy(&count, bytes.data() + 4, 4);
  // The failure is reported in the status word, as the call itself returned 0. The exact code is
  // left open; it just must be neither success nor the normal end.
  EXPECT_NE(0, status);
  EXPECT_NE(zkErrEndOfTable, status);
  EXPECT_EQ(1, count);
}

}  // namespace
