// The table proxy over real server tables (temporary kind-3 tables from
// CreateTemporary and disk tables on the fault file system): batches,
// ranges, iteration in place, the index catalogue, inserts, ownership and
// the failure of each operation. A spy cursor (a table cursor that counts
// and records some internal calls) stands in only where call counts or
// bytes matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zkllStreams.h"
#include "zksdServerDataDict.h"
#include "zksqlTestNodes.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"

namespace {

// A table cursor that counts batch inserts and index switches, keeps the
// bytes of each batch and can answer record counts with a fixed code.
class SpyCursor : public TzkServerTableCursor {
 public:
  using TzkServerTableCursor::TzkServerTableCursor;
  // The call is counted and its bytes are copied before the base class runs, so a batch is on
  // record even when the real insert then fails.
  TzkErrorCode InternalInsertRecordBatch(TStream& stream) override {
    ++batchCalls;
    batches.emplace_back(static_cast<size_t>(stream.Size()));
    // The vector is already sized to the whole stream, so the read has to start at byte 0 to fill
    // it with the head and the records.
    stream.SetPosition(0);
    static_cast<void>(stream.Read(batches.back().data(), stream.Size()));
    return TzkServerTableCursor::InternalInsertRecordBatch(stream);
  }
  TzkErrorCode InternalSwitchToIndex(std::string_view name, int32_t number, bool keep) override {
    ++switchCalls;
    return TzkServerTableCursor::InternalSwitchToIndex(name, number, keep);
  }
  // While countCode is nonzero the base class is not asked, and the count is filled with a number
  // no table here could reach. A caller that ignored the code would give itself away by that
  // number.
  TzkErrorCode InternalGetRecordCount(int32_t mode, uint32_t& count, bool quick) override {
    if (countCode != 0) {
      count = 0xDEADBEEF;
      return countCode;
    }
    return TzkServerTableCursor::InternalGetRecordCount(mode, count, quick);
  }
  // Counts the reads of the auto-increment value around inserts. The test on insert failures
  // expects none for a table without such a field.
  uint32_t InternalGetAutoIncValue() override {
    ++autoIncReads;
    return TzkServerTableCursor::InternalGetAutoIncValue();
  }
  int autoIncReads = 0;
  int batchCalls = 0;
  int switchCalls = 0;
  TzkErrorCode countCode = 0;
  std::vector<std::vector<uint8_t>> batches;
};

// The database-proxy side a table proxy reports to.
class FakeHost : public IzkSqlTableProxyHost {
 public:
  bool IsDestroying() const noexcept override { return destroying; }
  void TableInserted(uint32_t value) override { identities.push_back(value); }
  // Keeps the bare pointer for comparison only. The proxy may have freed the cursor by the time a
  // test looks at the list, so its entries must not be dereferenced.
  void TableProxyClosing(TzkAbstractCursor* cursor) noexcept override { closed.push_back(cursor); }
  bool destroying = false;
  std::vector<uint32_t> identities;
  std::vector<TzkAbstractCursor*> closed;
};

using V = TzkVariant;

}  // namespace

class SqlTableProxyTest : public SqlServerTableTest {
 protected:
  // Proxies run inside an engine entry of the session: its owner lock held.
  void SetUp() override {
    // The base fixture goes first because Session() is used right after it.
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
  }
  void TearDown() override {
    // The base fixture is torn down with the lock still held, so that cursors and proxies it
    // closes also run under the lock. The lock is left last, which means a test that leaves it
    // must enter it again before it ends.
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  // The cast is unchecked and relies on the fixture having put a TzkServerDatabase into db_.
  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }

  // A (Int32), B (Int32), C (string 20), D (string 20 with a locale); with
  // `blob` a memo M.
  // Indexes: "AB" (A, B), "ByRef" (record reference), "CNoCase" (C, text
  // ignoring case), "BNoNull" (B, NULL keys
  // filtered out), "CCase" (C, case-sensitive text), "BThen" (B), "DNoCase"
  // and "DCase" (D, text ignoring case and case-sensitive, with D's locale).
  static std::unique_ptr<TzkServerDataDict> Dictionary(bool blob = false, bool autoInc = false) {
    auto dict = std::make_unique<TzkServerDataDict>();
    TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    // Fields are numbered from 0 in the order they are added: A is 0, B is 1, C is 2 and D is 3.
    // The key fields below, Insert and Row use these numbers, so a new field belongs at the end,
    // where the optional ones go.
    f.AddField("A", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("B", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("C", "", nullptr, zktShortString, 20, 0, false);
    f.AddField("D", "", nullptr, zktShortString, 20, 0, false)->AddLocaleDescriptor();
    if (blob) f.AddField("M", "", nullptr, zktBlobMemo, 0, 0, false);
    if (autoInc) f.AddField("Id", "", nullptr, zktAutoInc, 0, 0, false);
    TzkMainIndicesDescriptor& indices = *dict->EnsureIndicesDescriptor();
    // Adds an index with a composite key and returns its key descriptor for the fields to be
    // added. The static_cast holds because the index is created with that same key class.
    auto comp = [&](const char* name, uint8_t duplicates) {
      TzkIndexDescriptor* index =
          indices.AddIndex(name, 0, duplicates, "", &TzkCompKeyDescriptor::StaticClassInfo());
      return static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
    };
    TzkCompKeyDescriptor* ab = comp("AB", zkDuplicatesAllowed);
    ab->AddKeyField(0);
    ab->AddKeyField(1);
    indices.AddIndex("ByRef", 0, zkDuplicatesNone, "", &TzkRefKeyDescriptor::StaticClassInfo());
    static_cast<TzkTextKeyFieldDescriptor*>(
        comp("CNoCase", zkDuplicatesAllowed)->AddKeyField(2, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
        ->SetIgnoreCase(true);
    // BNoNull has to stay before BThen. Both are led by B, and the catalogue test depends on the
    // scan meeting the NULL-filtering one first.
    comp("BNoNull", zkDuplicatesAllowed)->AddKeyField(1)->SetNullBehaviour(nbFilterNull);
    comp("CCase", zkDuplicatesAllowed)->AddKeyField(2, &TzkTextKeyFieldDescriptor::StaticClassInfo());
    comp("BThen", zkDuplicatesAllowed)->AddKeyField(1);
    static_cast<TzkTextKeyFieldDescriptor*>(
        comp("DNoCase", zkDuplicatesAllowed)->AddKeyField(3, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
        ->SetIgnoreCase(true);
    comp("DCase", zkDuplicatesAllowed)->AddKeyField(3, &TzkTextKeyFieldDescriptor::StaticClassInfo());
    return dict;
  }

  // A proxy owning a cursor over a new temporary table.
  std::unique_ptr<TzkSqlTableProxy> TempProxy(bool blob = false, bool autoInc = false) {
    auto dict = Dictionary(blob, autoInc);
    TzkServerObjectPtr<TzkServerTableCursor> cursor = TzkServerTableCursor::CreateTemporary(Database(), 0, *dict);
    // The false after the cursor says that it is not borrowed: the cursor is released from its
    // pointer here and the proxy becomes its owner.
    return std::make_unique<TzkSqlTableProxy>(nullptr, "t", "Temp", cursor.release(), false,
                                              zkSqlFormatSettings(1033));
  }

  // A spy cursor (kept by the fixture) on a new disk table, and a proxy
  // borrowing it.
  std::unique_ptr<TzkSqlTableProxy> SpyProxy(SpyCursor*& spy, const std::string& name, bool blob = false) {
    auto dict = Dictionary(blob);
    TzkServerRootTable& table = MakeDiskTable(name, *dict);
    auto cursor = zkMakeServerObject<SpyCursor>(db_.get(), false, zkShareShared, zkOpenReadWrite, 0u, table);
    spy = cursor.get();
    // The fixture owns the spy, so the raw pointer handed out through the parameter stays valid
    // after the proxy is gone. The proxy gets true for borrowed and leaves the cursor alone.
    cursors_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    return std::make_unique<TzkSqlTableProxy>(nullptr, "", name, spy, true, zkSqlFormatSettings(1033));
  }

  // InitRecord clears what the record before left in the buffer, so a value that is not passed is
  // stored as NULL and Row shows it as "-". The proxy's buffer still holds the inserted record
  // afterwards, which the batch tests use to get at its bytes. A failed ASSERT leaves this helper
  // but not the calling test.
  static void Insert(TzkSqlTableProxy& proxy, std::optional<int32_t> a, std::optional<int32_t> b,
                     const char* c = nullptr) {
    proxy.InitRecord();
    if (a) {
      ASSERT_TRUE(proxy.GetField(0)->SetValue(V::FromInteger(*a), false, false));
    }
    if (b) {
      ASSERT_TRUE(proxy.GetField(1)->SetValue(V::FromInteger(*b), false, false));
    }
    if (c) {
      ASSERT_TRUE(proxy.GetField(2)->SetValue(V::FromString(c), false, false));
    }
    ASSERT_EQ(0, proxy.InsertRecord(false));
  }

  // Shows A, B and C, with "-" for NULL: A 20, B 2 and no C give "20,2,-". D, the memo and the
  // auto-increment field do not appear, so a difference in them goes unseen here.
  static std::string Row(TzkSqlTableProxy& proxy) {
    std::string row;
    for (int32_t i = 0; i < 3; ++i) {
      V value;
      proxy.GetField(i)->GetValue(nullptr, value);
      if (i > 0) row.push_back(',');
      row.append(value.IsNull() ? std::string("-") : zkVarToStr(value));
    }
    return row;
  }

  // The rows of the current range, read by Next from the start.
  static std::vector<std::string> Rows(TzkSqlTableProxy& proxy) {
    // Leaves the proxy past its last record, so a test that needs a current record afterwards has
    // to position again.
    std::vector<std::string> rows;
    for (bool on = proxy.First(); on; on = proxy.Next()) rows.push_back(Row(proxy));
    return rows;
  }

  // Collects the rows through Iterate instead of First and Next. The callback captures nothing and
  // gets the proxy and the list through its data pointer. Note that this helper takes copy before
  // backward, while Iterate takes backward first.
  static std::vector<std::string> IterateRows(TzkSqlTableProxy& proxy, bool copy, bool backward = false) {
    struct State {
      TzkSqlTableProxy* proxy;
      std::vector<std::string> rows;
    } state{&proxy, {}};
    EXPECT_TRUE(proxy.Iterate(nullptr, backward, copy,
                              [](void* data, TzkSqlContext*) {
                                auto& s = *static_cast<State*>(data);
                                s.rows.push_back(Row(*s.proxy));
                                return true;
                              },
                              &state));
    return state.rows;
  }

  // Narrowed to unsigned so that it compares with literals such as 256u without a sign mismatch.
  static uint32_t Count(TzkSqlTableProxy& proxy) { return static_cast<uint32_t>(proxy.GetRecordCount()); }
};

using RowList = std::vector<std::string>;

// ---- Batches ----------------------------------------------------------------------------

TEST_F(SqlTableProxyTest, BatchOf256IsOneCursorCallAtEndAndThe257thFlushesFirst) {
  SpyCursor* spy = nullptr;
  auto proxy = SpyProxy(spy, "Batch");
  proxy->BeginBatch();
  for (int32_t i = 0; i < 256; ++i) Insert(*proxy, i, i);
  // Pending records live in the proxy's stream, not in the table. That is why the cursor has seen
  // no call and the record count is still 0 after 256 inserts.
  EXPECT_EQ(0, spy->batchCalls);
  EXPECT_EQ(0u, Count(*proxy));
  Insert(*proxy, 256, 256);  // the 257th sends the 256 pending first
  EXPECT_EQ(1, spy->batchCalls);
  EXPECT_EQ(256u, Count(*proxy));
  proxy->EndBatch(false);
  EXPECT_EQ(2, spy->batchCalls);
  EXPECT_EQ(257u, Count(*proxy));
  ASSERT_EQ(2u, spy->batches.size());
  // The second stream holds its one record only (head + length + record).
  EXPECT_EQ(static_cast<size_t>(8 + 4 + proxy->GetRecordLength()), spy->batches[1].size());
  EXPECT_FALSE(proxy->IsBatchMode());
}

TEST_F(SqlTableProxyTest, BatchStreamBytesOfTwoRecordsAreAcceptedByTheCursor) {
  SpyCursor* spy = nullptr;
  auto proxy = SpyProxy(spy, "Golden");
  const int32_t length = proxy->GetRecordLength();
  std::vector<std::vector<uint8_t>> records;
  proxy->BeginBatch();
  for (int32_t i = 1; i <= 2; ++i) {
    Insert(*proxy, i * 10, i, i == 1 ? "x" : nullptr);
    // Copied after the insert and before the next one, whose InitRecord overwrites the buffer. The
    // copy therefore holds the record exactly as the insert left it.
    records.emplace_back(proxy->GetRecordBuffer(), proxy->GetRecordBuffer() + length);
  }
  proxy->EndBatch(false);
  ASSERT_EQ(1u, spy->batches.size());
  // The 8-byte head is two little-endian Int32 values, so setting byte 4 to 2 makes the second of
  // them, the count, equal to 2.
  std::vector<uint8_t> expected(8, 0);
  expected[4] = 2;  // Int32 0, Int32 count 2, then per record Int32 length and the bytes
  for (const auto& record : records) {
    // Writes the two low bytes of the length and zeros for the rest, which is right for records of
    // up to 65535 bytes.
    const uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0};
    expected.insert(expected.end(), prefix, prefix + 4);
    expected.insert(expected.end(), record.begin(), record.end());
  }
  EXPECT_EQ(expected, spy->batches[0]);
  ASSERT_EQ(0, proxy->ResetRange());
  EXPECT_EQ((RowList{"10,1,x", "20,2,-"}), Rows(*proxy));
}

// A proxy's next batch writes into the stream of its last one: each batch
// sends only its own records, whatever the batch before it held (more
// records, a cancelled rest, a flush on the way).
TEST_F(SqlTableProxyTest, EachBatchSendsOnlyItsOwnRecordsWhenTheStreamIsReused) {
  SpyCursor* spy = nullptr;
  auto proxy = SpyProxy(spy, "Reuse");
  const size_t length = static_cast<size_t>(proxy->GetRecordLength());
  // Puts the little-endian count together from bytes 4 to 7 of the head. For 256 records byte 5 is
  // 1 and gives 1 << 8; for 44 records byte 4 holds 44 on its own.
  const auto count = [&](size_t batch) {
    const std::vector<uint8_t>& bytes = spy->batches[batch];
    return static_cast<int32_t>(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24);
  };
  proxy->BeginBatch();
  for (int32_t i = 1; i <= 3; ++i) Insert(*proxy, i * 10, i);
  proxy->EndBatch(false);
  proxy->BeginBatch();
  // Two records are written and then dropped, and the next batch holds just one. Were the old end
  // of the stream kept, the record with 91 would follow the one with 40.
  Insert(*proxy, 90, 9);
  Insert(*proxy, 91, 9);
  proxy->EndBatch(true);  // cancelled: nothing sent
  proxy->BeginBatch();
  Insert(*proxy, 40, 4);
  // Taken while the buffer still holds this record, to be compared later with the bytes that were
  // sent.
  const std::vector<uint8_t> fortieth(proxy->GetRecordBuffer(), proxy->GetRecordBuffer() + length);
  proxy->EndBatch(false);
  proxy->BeginBatch();
  // 300 records become a flush of 256 and a rest of 44 sent by EndBatch. The short batch after it
  // shows that the large one leaves nothing behind in the stream.
  for (int32_t i = 0; i < 300; ++i) Insert(*proxy, 1000 + i, 5);  // flushes 256 on the way
  proxy->EndBatch(false);
  proxy->BeginBatch();
  Insert(*proxy, 50, 6);
  proxy->EndBatch(false);

  // Five calls come from five batches: the cancelled one adds none and the one of 300 adds two.
  // The counts 3, 1, 256, 44 and 1 sum to the 305 records expected in the table.
  ASSERT_EQ(5u, spy->batches.size());
  const size_t sizes[] = {8 + 3 * (4 + length), 8 + 4 + length, 8 + 256 * (4 + length), 8 + 44 * (4 + length),
                          8 + 4 + length};
  const int32_t counts[] = {3, 1, 256, 44, 1};
  for (size_t b = 0; b < 5; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(sizes[b], spy->batches[b].size());
    EXPECT_EQ(counts[b], count(b));
    EXPECT_EQ(0, spy->batches[b][0] | spy->batches[b][1] | spy->batches[b][2] | spy->batches[b][3]);
  }
  // The one-record batch after the cancelled one: its record right after
  // its length.
  EXPECT_TRUE(std::equal(fortieth.begin(), fortieth.end(), spy->batches[1].begin() + 12));
  EXPECT_EQ(305u, Count(*proxy));
  ASSERT_EQ(0, proxy->ResetRange());
  const RowList rows = Rows(*proxy);
  ASSERT_EQ(305u, rows.size());
  EXPECT_EQ((RowList{"10,1,-", "20,2,-", "30,3,-", "40,4,-", "1000,5,-"}), RowList(rows.begin(), rows.begin() + 5));
  // With no index made active, the rows come in the order of insertion. Rows 0 to 2 are the first
  // batch, row 3 is 40, rows 4 to 303 are 1000 to 1299, and row 304 is 50.
  EXPECT_EQ("1299,5,-", rows[303]);
  EXPECT_EQ("50,6,-", rows[304]);
}

// The stream a batch leaves serves the next batch of any table on the
// thread (a new result table per statement): batches of two tables, one
// after the other, nested, cancelled and past a flush, each send only
// their own records.
TEST_F(SqlTableProxyTest, AStreamPassedBetweenTablesCarriesNoRecordsOfTheOther) {
  SpyCursor* spyA = nullptr;
  SpyCursor* spyB = nullptr;
  auto a = SpyProxy(spyA, "PassA");
  auto b = SpyProxy(spyB, "PassB");
  // Both tables are made from the same dictionary, so the length taken from one serves for the
  // sizes of both.
  const size_t length = static_cast<size_t>(a->GetRecordLength());
  a->BeginBatch();
  for (int32_t i = 1; i <= 300; ++i) Insert(*a, i, 1);  // flushes 256 on the way
  a->EndBatch(false);
  b->BeginBatch();
  Insert(*b, 500, 2);
  b->EndBatch(false);
  b->BeginBatch();
  Insert(*b, 501, 2);
  b->EndBatch(true);  // cancelled: nothing sent
  a->BeginBatch();
  Insert(*a, 600, 3);
  // Table a has the record with 600 pending at this point. It must still be there, unmixed with
  // b's records, when a goes on with 601 and sends the two together.
  b->BeginBatch();  // nested: a stream of its own
  Insert(*b, 700, 4);
  Insert(*b, 701, 4);
  b->EndBatch(false);
  Insert(*a, 601, 3);
  a->EndBatch(false);
  b->BeginBatch();
  Insert(*b, 800, 5);
  b->EndBatch(false);

  // Table a sends 256, 44 and 2 records; table b sends 1, 2 and 1. The cancelled batch of b shows
  // up in neither list.
  ASSERT_EQ(3u, spyA->batches.size());
  ASSERT_EQ(3u, spyB->batches.size());
  const size_t sizesA[] = {8 + 256 * (4 + length), 8 + 44 * (4 + length), 8 + 2 * (4 + length)};
  const size_t sizesB[] = {8 + 4 + length, 8 + 2 * (4 + length), 8 + 4 + length};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sizesA[i], spyA->batches[i].size()) << i;
    EXPECT_EQ(sizesB[i], spyB->batches[i].size()) << i;
  }
  ASSERT_EQ(0, a->ResetRange());
  const RowList rowsA = Rows(*a);
  ASSERT_EQ(302u, rowsA.size());
  EXPECT_EQ("300,1,-", rowsA[299]);
  EXPECT_EQ((RowList{"600,3,-", "601,3,-"}), RowList(rowsA.begin() + 300, rowsA.end()));
  ASSERT_EQ(0, b->ResetRange());
  EXPECT_EQ((RowList{"500,2,-", "700,4,-", "701,4,-", "800,5,-"}), Rows(*b));
}

TEST_F(SqlTableProxyTest, BlobTableBatchHasNoStreamAndCancelDropsPendingRecords) {
  SpyCursor* spy = nullptr;
  auto blob = SpyProxy(spy, "WithBlob", true);
  blob->BeginBatch();
  Insert(*blob, 1, 1);
  // Read while the batch is still open: a record held back in a stream would give 0 here, as it
  // does for a table without a memo.
  EXPECT_EQ(1u, Count(*blob));  // straight to the cursor
  blob->EndBatch(false);
  EXPECT_EQ(0, spy->batchCalls);

  auto plain = TempProxy();
  plain->BeginBatch();
  Insert(*plain, 1, 1);
  Insert(*plain, 2, 2);
  plain->EndBatch(true);
  EXPECT_EQ(0u, Count(*plain));
  // The cancel has already closed the batch, and ending a batch that is not open is an assertion,
  // not a quiet no-op.
  EXPECT_THROW(plain->EndBatch(false), EAssertionFailed);
}

// ---- Ranges ----------------------------------------------------------------------------

TEST_F(SqlTableProxyTest, SetRangeYieldsTheRowsOfEachBound) {
  auto proxy = TempProxy();
  // Under index AB the rows sort as (-,5), (1,-), (1,1), (1,2), (2,1), with NULL before the
  // numbers. The expected lists below follow that order, not the order of insertion.
  Insert(*proxy, 1, 1, "abc");
  Insert(*proxy, 1, 2, "abd");
  Insert(*proxy, 1, std::nullopt, "b");
  Insert(*proxy, 2, 1, "ab");
  Insert(*proxy, std::nullopt, 5, "c");
  proxy->SetActiveIndex("AB");
  const V null = V::Null();
  // A default variant is unassigned, which differs from NULL. As a bound, NULL selects the row
  // whose A is NULL, while the unassigned value opens that side: from {empty} to {1} yields four
  // rows, beginning with the NULL one.
  const V empty;
  struct Case {
    const char* what;
    std::vector<V> low, high;
    // The number of values to use on each side. It may exceed the fields of the key: one case
    // passes 3 to the two-field index AB, and its third value, 9, changes nothing.
    int32_t lowCount, highCount;
    RowList rows;
  };
  const std::vector<Case> cases = {
      {"a single NULL is a range on NULL", {null}, {null}, 1, 1, {"-,5,c"}},
      {"two values, the trailing NULL dropped from use", {V::FromInteger(1), null}, {V::FromInteger(1), null}, 2, 2,
       {"1,-,b"}},
      {"a trailing unassigned value alone leaves the bound open", {empty}, {V::FromInteger(1)}, 1, 1,
       {"-,5,c", "1,-,b", "1,1,abc", "1,2,abd"}},
      {"counts bounded by the key", {V::FromInteger(1), V::FromInteger(1), V::FromInteger(9)},
       {V::FromInteger(1), V::FromInteger(2), V::FromInteger(9)}, 3, 3, {"1,1,abc", "1,2,abd"}},
      {"one field of two", {V::FromInteger(1)}, {V::FromInteger(2)}, 1, 1,
       {"1,-,b", "1,1,abc", "1,2,abd", "2,1,ab"}},
  };
  for (const Case& c : cases) {
    // The one proxy goes through the cases in turn without a reset between them, so a SetRange
    // also has to replace the range set before it.
    proxy->SetRange(c.low, c.high, c.lowCount, c.highCount, true, true, 0);
    EXPECT_EQ(c.rows, Rows(*proxy)) << c.what;
  }
  proxy->SetRangeToValue(V::FromInteger(2));
  EXPECT_EQ((RowList{"2,1,ab"}), Rows(*proxy));
  // Clears the range of A = 2, so the five inserted rows can be read again.
  ASSERT_EQ(0, proxy->ResetRange());
  EXPECT_EQ(5u, Rows(*proxy).size());

  // A partial length uses one more value than the count: "ab" over two
  // characters of C.
  proxy->SetActiveIndex("CCase");
  // With a count of 0 the single value still takes part, cut to two characters. "ab", "abc" and
  // "abd" match; "b" and "c" do not.
  proxy->SetRange({V::FromString("ab")}, {V::FromString("ab")}, 0, 0, true, true, 2);
  EXPECT_EQ((RowList{"2,1,ab", "1,1,abc", "1,2,abd"}), Rows(*proxy));
}

// ---- Iteration --------------------------------------------------------------------------

TEST_F(SqlTableProxyTest, IterateInPlaceAndCopyingGiveTheSameRowsAndRestoreTheBuffer) {
  auto proxy = TempProxy();
  // A repeats every seven rows but B is unique, so AB puts the 50 rows in one definite order and
  // the lists can be compared row by row. C is NULL where i divides by 3.
  for (int32_t i = 0; i < 50; ++i) Insert(*proxy, i % 7, i, i % 3 ? "x" : nullptr);
  proxy->SetActiveIndex("AB");
  // In-place iteration lends the proxy another record buffer. This address is kept to check that
  // the proxy's own one is back after a full walk, an exception or an assertion.
  uint8_t* own = proxy->GetRecordBuffer();
  const RowList copied = IterateRows(*proxy, true);
  const RowList inPlace = IterateRows(*proxy, false);
  EXPECT_EQ(50u, copied.size());
  EXPECT_EQ(copied, inPlace);
  // A backward walk in place must give the exact reverse of the forward copying walk.
  EXPECT_EQ(RowList(copied.rbegin(), copied.rend()), IterateRows(*proxy, false, true));
  EXPECT_EQ(copied, Rows(*proxy));
  EXPECT_EQ(own, proxy->GetRecordBuffer());
  // Rows has just run past the last record, which leaves the proxy without a current one.
  EXPECT_TRUE(proxy->HasNoCurrentRecord());

  // A throwing callback: the buffer is the proxy's own again.
  const auto thrower = [](void*, TzkSqlContext*) -> bool { throw Exception("stop"); };
  EXPECT_THROW(proxy->Iterate(nullptr, false, false, thrower, nullptr), Exception);
  EXPECT_EQ(own, proxy->GetRecordBuffer());
  EXPECT_FALSE(proxy->IsBufferBorrowed());

  // A write through a borrowed buffer asserts (in every build); the
  // assertion ends the iteration like any exception.
  struct Write {
    TzkSqlTableProxy* proxy;
    int op;
  };
  // One walk per kind of write, because the assertion in the callback ends the walk at its first
  // row and a second write in the same walk would not be reached.
  for (int op = 0; op < 4; ++op) {
    Write w{proxy.get(), op};
    const auto writer = [](void* data, TzkSqlContext*) -> bool {
      auto& s = *static_cast<Write*>(data);
      if (s.op == 0) static_cast<void>(s.proxy->GetField(0)->SetValue(V::FromInteger(1), false, false));
      if (s.op == 1) s.proxy->GetField(0)->SetNull();
      if (s.op == 2) s.proxy->InitRecord();
      if (s.op == 3) s.proxy->SetNullRecord();
      return true;
    };
    EXPECT_THROW(proxy->Iterate(nullptr, false, false, writer, &w), EAssertionFailed) << op;
    EXPECT_EQ(own, proxy->GetRecordBuffer());
  }
  EXPECT_EQ(copied, IterateRows(*proxy, true));  // nothing was written

  // Reference numbers in index order, with the caller's set passed through.
  struct RefState {
    std::vector<int64_t> ids;
    TzkSqlRefNrSet* set;
  } refs{{}, nullptr};
  // Just a recognisable address, with no set behind it. The walk must hand it to the callback as
  // it is; looking into it would read the memory of refs as something else.
  auto* const marker = reinterpret_cast<TzkSqlRefNrSet*>(&refs);
  proxy->IterateWithRefNrSet(marker,
                             [](void* data, TzkSqlRefNrSet* set, int64_t refNr) {
                               auto& r = *static_cast<RefState*>(data);
                               r.set = set;
                               r.ids.push_back(refNr);
                               // The id is stored before the test, so the tenth call returns false
                               // and the list ends at exactly ten.
                               return r.ids.size() < 10;
                             },
                             &refs);
  EXPECT_EQ(marker, refs.set);
  std::vector<int64_t> expectedIds;
  // Reads the ids a second way, by First and Next over the same active index AB, and stops at the
  // same ten.
  for (bool on = proxy->First(); on && expectedIds.size() < 10; on = proxy->Next())
    expectedIds.push_back(proxy->GetRecordID());
  EXPECT_EQ(expectedIds, refs.ids);

  // The callback's false stops the walk.
  int visits = 0;
  // The callback returns true for visits 1 and 2 and false for visit 3. Iterate passes that on as
  // its own result, where a walk that runs to the end returns true.
  EXPECT_FALSE(proxy->Iterate(nullptr, false, false,
                              [](void* data, TzkSqlContext*) { return ++*static_cast<int*>(data) < 3; }, &visits));
  EXPECT_EQ(3, visits);
}

// ---- Index catalogue -------------------------------------------------------------------

TEST_F(SqlTableProxyTest, IndexCatalogueFollowsTheSkipRules) {
  auto proxy = TempProxy();
  TzkSqlFieldProxy& a = *proxy->FieldByName("A");
  TzkSqlFieldProxy& b = *proxy->FieldByName("B");
  TzkSqlFieldProxy& c = *proxy->FieldByName("C");
  TzkSqlFieldProxy& d = *proxy->FieldByName("D");
  struct Case {
    TzkSqlFieldProxy* field;
    // These flags are passed to GetIndexesForField in this order. Asking for the same locale
    // leaves out AB, which has no text field, and the indexes on C, which has no locale; for D it
    // leaves DNoCase but not DCase.
    bool sameLocale, keepsNull, skipCaseSensitive;
    std::vector<std::string> names;
  };
  // "ByRef" has no key fields;
  // "BNoNull" filters NULL keys: kept only when NULL keys need not be
  // kept, and then the scan stops at it ("BThen" after it is not reached).
  const std::vector<Case> cases = {
      {&a, false, true, false, {"AB"}},
      {&b, false, true, false, {"BThen"}},
      {&b, false, false, false, {}},
      {&c, false, true, false, {"CNoCase", "CCase"}},
      {&c, false, true, true, {"CNoCase"}},
      {&a, true, true, false, {}},
      {&c, true, true, false, {}},  // C has no locale
      {&d, false, true, false, {"DNoCase", "DCase"}},
      {&d, true, true, false, {"DNoCase"}},
      {&d, false, true, true, {"DNoCase"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    TzkSqlStringArray names;
    EXPECT_EQ(static_cast<int32_t>(k.names.size()),
              proxy->GetIndexesForField(*k.field, k.sameLocale, k.keepsNull, k.skipCaseSensitive, names))
        << i;
    EXPECT_EQ(k.names, names) << i;
    // The optimiser's one walk over the main indexes answers the same
    // indexes with GetIndexInfo's facts.
    if (k.sameLocale || k.skipCaseSensitive) continue;
    // MainIndexesLedBy takes no flag for locale or case, so just the five cases with both of those
    // off can be compared with it.
    std::vector<const TzkIndexDescriptor*> led;
    ASSERT_TRUE(proxy->MainIndexesLedBy(*k.field, k.keepsNull, led)) << i;
    ASSERT_EQ(k.names.size(), led.size()) << i;
    for (size_t n = 0; n < led.size(); ++n) {
      EXPECT_EQ(k.names[n], led[n]->GetName()) << i;
      // In this array and the pairs below it, element 0 receives the answer of GetIndexInfo,
      // looked up by name, and element 1 that of IndexFacts, taken straight from the descriptor.
      // The two must agree.
      uint8_t duplicates[2] = {9, 9};
      std::string constraint;
      TzkSqlIndexSegmentInfoArray segments[2];
      int32_t segmentCount[2] = {-1, -1};
      bool filtered[2] = {true, true};
      proxy->GetIndexInfo(k.names[n], duplicates[0], constraint, segments[0], segmentCount[0], filtered[0]);
      TzkSqlTableProxy::IndexFacts(*led[n], duplicates[1], segments[1], segmentCount[1], filtered[1]);
      EXPECT_EQ(duplicates[0], duplicates[1]) << i;
      EXPECT_EQ(filtered[0], filtered[1]) << i;
      ASSERT_EQ(segmentCount[0], segmentCount[1]) << i;
      // Segments are compared member by member as one tuple, so a change to a single fact of a key
      // field is enough to fail.
      for (int32_t g = 0; g < segmentCount[0]; ++g) {
        const TzkSqlIndexSegmentInfo& x = segments[0][static_cast<size_t>(g)];
        const TzkSqlIndexSegmentInfo& y = segments[1][static_cast<size_t>(g)];
        EXPECT_EQ(std::make_tuple(x.fieldNumber, x.ignoreCase, x.ascending, x.isText, x.nullBehaviour, x.locale),
                  std::make_tuple(y.fieldNumber, y.ignoreCase, y.ascending, y.isText, y.nullBehaviour, y.locale))
            << i << " " << g;
      }
    }
  }

  // The wanted fields must lead the key in their order: AB serves (A, B) and A alone, but (B, A)
  // finds nothing although both fields are in the key.
  EXPECT_EQ("AB", proxy->FindIndexForFields({&a, &b}, false, true, false, false));
  EXPECT_EQ("AB", proxy->FindIndexForFields({&a}, false, true, false, false));
  EXPECT_EQ("", proxy->FindIndexForFields({&b, &a}, false, true, false, false));
  // For C, true as the second argument finds the index that ignores case, while false there and
  // true at the end find the case-sensitive one.
  EXPECT_EQ("CNoCase", proxy->FindIndexForFields({&c}, true, true, false, false));
  EXPECT_EQ("CCase", proxy->FindIndexForFields({&c}, false, true, false, true));
  EXPECT_EQ("BThen", proxy->FindIndexForFields({&b}, false, true, false, false));
  // With NULL keys not required, the filtering index is accepted here, while GetIndexesForField
  // answers an empty list for the same field and need.
  EXPECT_EQ("BNoNull", proxy->FindIndexForFields({&b}, false, false, false, false));

  // Order of names, the unknown name past the end, lookups.
  const int32_t count = proxy->GetIndexCount();
  std::string name;
  // Positions count from 0, so the count itself is the first one past the end. It yields a marker
  // name instead of raising an exception.
  proxy->GetIndexName(count, name);
  EXPECT_EQ("$$$UnKnOwN$$$", name);
  // AB is the first index the dictionary adds, yet it stands at position 1: position 0 holds an
  // entry that the dictionary did not add itself. Code that walks the indexes by number has to
  // allow for it.
  proxy->GetIndexName(1, name);
  EXPECT_EQ("AB", name);
  // Names are found whatever their case, and an unknown name gives -1, not an exception.
  EXPECT_EQ(1, proxy->IndexOf("ab"));
  EXPECT_EQ(-1, proxy->IndexOf("nope"));
  // AB is taken, so a number is appended to it, beginning with 0.
  EXPECT_EQ("AB0", proxy->MakeUniqueIndexName("AB"));
  // Case-sensitive text needs a locale: C has none, D has one.
  EXPECT_FALSE(proxy->IsCaseSensitiveTextIndex("CCase"));
  EXPECT_TRUE(proxy->IsCaseSensitiveTextIndex("DCase"));
  EXPECT_FALSE(proxy->IsCaseSensitiveTextIndex("DNoCase"));
  EXPECT_FALSE(proxy->IsCaseSensitiveTextIndex("AB"));
  // Checked first because the next comparison would also hold if both locale ids were 0.
  EXPECT_NE(0, d.GetLocaleID());
  EXPECT_EQ(d.GetLocaleID(), proxy->GetIndexLocaleID("DNoCase"));
  EXPECT_EQ(0, proxy->GetIndexLocaleID("AB"));
  EXPECT_EQ("DNoCase", proxy->FindIndexForFields({&d}, true, true, false, false));
  EXPECT_EQ("DCase", proxy->FindIndexForFields({&d}, false, true, false, true));

  uint8_t duplicates = 9;
  std::string constraint;
  TzkSqlIndexSegmentInfoArray segments;
  // Starts at -1, which is none of the expected counts 1, 2 and 0, so a count left unset would be
  // noticed.
  int32_t segmentCount = -1;
  bool filtered = false;
  proxy->GetIndexInfo("CNoCase", duplicates, constraint, segments, segmentCount, filtered);
  ASSERT_EQ(1, segmentCount);
  EXPECT_EQ(2, segments[0].fieldNumber);
  EXPECT_EQ(1, segments[0].isText);
  EXPECT_EQ(1, segments[0].ignoreCase);
  EXPECT_EQ(zkDuplicatesAllowed, duplicates);
  proxy->GetIndexInfo("AB", duplicates, constraint, segments, segmentCount, filtered);
  ASSERT_EQ(2, segmentCount);
  EXPECT_EQ(1, segments[1].fieldNumber);
  EXPECT_EQ(0, segments[1].isText);
  EXPECT_FALSE(filtered);
  proxy->GetIndexInfo("ByRef", duplicates, constraint, segments, segmentCount, filtered);
  // ByRef is keyed on the record reference, not on fields, so it has no segments to describe.
  EXPECT_EQ(0, segmentCount);

  std::string text;
  // The column is found as "a" though it is named A. The text has nothing after "Constraint: "
  // because AB was added without a constraint name.
  EXPECT_TRUE(proxy->FindIndexOnColumn("a", text));
  EXPECT_EQ("Index: AB - Constraint: ", text);
  try {
    proxy->FindIndexOnColumn("Zed", text);
    // Reached only if the call returns normally. The try block is used in place of EXPECT_THROW
    // because the message has to be checked as well.
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ("Unknown column:Zed", e.what());
  }
  // The second argument decides how a missing constraint is answered: true gives an empty name,
  // false raises the exception checked below.
  EXPECT_EQ("", proxy->GetConstraintIndexName("PK", true));
  try {
    static_cast<void>(proxy->GetConstraintIndexName("PK", false));
    ADD_FAILURE();
  } catch (const EzkSqlProxyException& e) {
    EXPECT_EQ("No such constraint found:\"PK\"", e.GetBodyText());
  }
}

TEST_F(SqlTableProxyTest, SetActiveIndexOfTheActiveNameMakesNoCursorCallAndFailsWithItsMessage) {
  SpyCursor* spy = nullptr;
  auto proxy = SpyProxy(spy, "Switch");
  proxy->SetActiveIndex("AB");
  EXPECT_EQ(1, spy->switchCalls);
  // The index is already active, so the proxy settles this itself and the spy's counter stays at
  // 1.
  proxy->SetActiveIndex("AB");
  EXPECT_EQ(1, spy->switchCalls);
  EXPECT_EQ(1, proxy->GetActiveIndexNumber());
  EXPECT_EQ(2, proxy->GetActiveIndexSegmentCount());
  try {
    proxy->SetActiveIndex("Missing");
    ADD_FAILURE();
  } catch (const EzkSqlDatabaseProxyException& e) {
    EXPECT_NE(0, e.GetErrorCode());
    const std::string text = e.GetBodyText();
    // The standard text of the error code follows this head and is not spelled out here. The test
    // just requires that something follows and that no placeholder was left unfilled.
    const std::string head = "Unable to set active index to \"Missing\" on table \"Switch\". Reason: ";
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_GT(text.size(), head.size());  // the code's standard text
    EXPECT_EQ(std::string::npos, text.find(std::string(zkStdTextPlaceholder)));
  }
  // The failed switch has not disturbed the index that was active before.
  EXPECT_EQ("AB", proxy->GetActiveIndexName());
}

// ---- Inserts, records, counts ---------------------------------------------------------

TEST_F(SqlTableProxyTest, AutoIncrementInsertReportsTheIdentityAndRecordsReadById) {
  // Declared before the proxies and therefore destroyed after them, since a proxy with a host set
  // may still report to it while being destroyed.
  FakeHost host;
  auto proxy = TempProxy(false, true);
  proxy->SetDatabaseProxy(&host);
  Insert(*proxy, 1, 1);
  Insert(*proxy, 2, 2);
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), host.identities);
  // Without default filling the auto-increment value is not drawn.
  ASSERT_EQ(0, proxy->InsertRecordWithoutDefaults());
  EXPECT_EQ(2u, host.identities.size());

  auto plain = TempProxy();
  plain->SetDatabaseProxy(&host);
  Insert(*plain, 1, 1);
  EXPECT_EQ(2u, host.identities.size());  // no auto-increment field: nothing to report

  // Record ids: read back by id, straight and through the cursor.
  ASSERT_TRUE(proxy->First());
  const int64_t firstId = proxy->GetRecordID();
  EXPECT_NE(0, firstId);
  ASSERT_TRUE(proxy->Next());
  EXPECT_EQ("2,2,-", Row(*proxy));
  // GotoRecordByID both reads the record and positions the cursor: the Next after it goes on from
  // row 1 and arrives at row 2.
  ASSERT_EQ(0, proxy->GotoRecordByID(firstId));
  EXPECT_EQ("1,1,-", Row(*proxy));
  ASSERT_TRUE(proxy->Next());
  EXPECT_EQ("2,2,-", Row(*proxy));  // the cursor stands on the record read
  ASSERT_EQ(0, proxy->GetRecordByID(false, firstId));
  EXPECT_EQ("1,1,-", Row(*proxy));
  // Run off the end: positioning by id makes the record current again.
  while (proxy->Next()) {
  }
  // Past the last record there is no current one, and the id is then 0. That is why the first id
  // was checked to be nonzero.
  EXPECT_EQ(0, proxy->GetRecordID());
  ASSERT_EQ(0, proxy->GotoRecordByID(firstId));
  EXPECT_EQ(firstId, proxy->GetRecordID());
  // Runs off the end a second time, so that GetRecordByID is tested from the same state as
  // GotoRecordByID was.
  while (proxy->Next()) {
  }
  ASSERT_EQ(0, proxy->GetRecordByID(false, firstId));
  EXPECT_EQ(firstId, proxy->GetRecordID());
  // Modify and delete the current record.
  ASSERT_TRUE(proxy->GetField(1)->SetValue(V::FromInteger(9), false, false));
  ASSERT_EQ(0, proxy->ModifyRecord());
  // Read again by id so that the row compared comes from the table and not from the buffer that
  // was just changed.
  ASSERT_EQ(0, proxy->GetRecordByID(false, firstId));
  EXPECT_EQ("1,9,-", Row(*proxy));
  ASSERT_EQ(0, proxy->DeleteRecord());
  // Three records were inserted, the last of them without defaults, and one is now deleted.
  EXPECT_EQ(2, proxy->GetRecordCount());
  // Two records remain, so three successful calls to Next are impossible. The && stops at the
  // first false, which leaves the proxy at the end for the check that follows.
  EXPECT_FALSE(proxy->Next() && proxy->Next() && proxy->Next());
  EXPECT_TRUE(proxy->IsAtEnd());
  proxy->DeleteAllRecords();
  EXPECT_EQ(0, proxy->GetRecordCount());
}

TEST_F(SqlTableProxyTest, InsertFailureRaisesOrReturnsAndCountFailureRaises) {
  SpyCursor* spy = nullptr;
  auto proxy = SpyProxy(spy, "Counts");
  Insert(*proxy, 1, 1);
  ASSERT_EQ(0, proxy->InsertRecordWithoutDefaults());
  EXPECT_EQ(0, spy->autoIncReads);  // no auto-increment field: no reads around the inserts
  spy->countCode = 15461;  // the filter deadline passed
  try {
    // The code from the cursor must become an exception, since a plain count as the return value
    // has no room for an error.
    static_cast<void>(proxy->GetRecordCount());
    ADD_FAILURE();
  } catch (const EzkSqlTableProxyException& e) {
    EXPECT_EQ(15461, e.GetErrorCode());
  }
  spy->countCode = 0;

  auto unique = TempProxy();
  unique->SetActiveIndex("AB");
  // A unique index refuses the second record: through a second dictionary.
  auto dict = std::make_unique<TzkServerDataDict>();
  dict->GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  TzkIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex("U", 0, zkDuplicatesNone, "",
                                                                         &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  auto cursor = TzkServerTableCursor::CreateTemporary(Database(), 0, *dict);
  TzkSqlTableProxy keyed(nullptr, "", "K", cursor.release(), false, zkSqlFormatSettings(1033));
  ASSERT_TRUE(keyed.GetField(0)->SetValue(V::FromInteger(1), false, false));
  ASSERT_EQ(0, keyed.InsertRecord(false));
  // The buffer still holds A = 1, so this insert and the two after it repeat the same key. With
  // true the refusal comes back as a code, and InsertRecordWithoutDefaults returns its code too;
  // with false it is raised as an exception.
  EXPECT_NE(0, keyed.InsertRecord(true));
  EXPECT_NE(0, keyed.InsertRecordWithoutDefaults());
  EXPECT_THROW(static_cast<void>(keyed.InsertRecord(false)), EzkSqlDatabaseProxyException);
  EXPECT_EQ(1, keyed.GetRecordCount());
}

// ---- Ownership ----------------------------------------------------------------------------

TEST_F(SqlTableProxyTest, NameTakesTheCursorsSpellingAndDestroyNotifiesOnceAndReportsTheCursor) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeDiskTable("Orders", *dict);
  auto cursor = zkMakeServerObject<TzkServerTableCursor>(db_.get(), false, zkShareShared, zkOpenReadWrite, 0u, table);
  // Kept before the release below, because the proxy then owns the cursor. Once the proxy is gone
  // the pointer serves for comparison and nothing else.
  TzkAbstractCursor* raw = cursor.get();
  FakeHost host;
  int notified = 0;
  {
    TzkSqlTableProxy proxy(nullptr, "o", "ORDERS", cursor.release(), false, zkSqlFormatSettings(1033));
    proxy.SetDatabaseProxy(&host);
    // The proxy was given "ORDERS" but reports the name as the table spells it.
    EXPECT_EQ("Orders", proxy.GetTableName());
    proxy.AddNotification([](void* data, TzkSqlTableProxy*) { ++*static_cast<int*>(data); }, &notified);
  }
  EXPECT_EQ(1, notified);
  EXPECT_EQ((std::vector<TzkAbstractCursor*>{raw}), host.closed);

  // Unless the database proxy is going away.
  host.closed.clear();
  // With this set, the closing proxy must not report its cursor; the list was cleared above so
  // that it can show that.
  host.destroying = true;
  {
    auto other = Proxy(OpenCursor(table), "orders");
    other->SetDatabaseProxy(&host);
  }
  EXPECT_TRUE(host.closed.empty());
}

TEST_F(SqlTableProxyTest, DetachHandsTheCursorOverAndLeavesNothingToClone) {
  FakeHost host;
  auto proxy = TempProxy();
  proxy->SetDatabaseProxy(&host);
  Insert(*proxy, 7, 7);
  // Ownership moves from the proxy to this pointer. It is declared before the reader that borrows
  // the cursor further down, so the reader is destroyed first.
  TzkServerObjectPtr<TzkAbstractCursor> kept(proxy->Detach());
  try {
    static_cast<void>(proxy->Clone(nullptr));
    ADD_FAILURE();
  } catch (const EzkSqlTableProxyException& e) {
    EXPECT_EQ(12289, e.GetErrorCode());
  }
  // Destroys the proxy after the detach. It has no cursor left to report, so the host hears
  // nothing.
  proxy.reset();
  EXPECT_TRUE(host.closed.empty());  // no temporary-table entry dropped
  // The cursor still reads the table.
  TzkSqlTableProxy reader(nullptr, "", "Temp", kept.get(), true, zkSqlFormatSettings(1033));
  EXPECT_EQ((RowList{"7,7,-"}), Rows(reader));
}

TEST_F(SqlTableProxyTest, CloneReadsTheSameRowsAndReplaceCursorKeepsTheActiveIndex) {
  auto proxy = TempProxy();
  Insert(*proxy, 2, 1);
  Insert(*proxy, 1, 2);
  proxy->SetActiveIndex("AB");
  auto clone = proxy->Clone(nullptr);
  EXPECT_TRUE(clone->IsTemporary());
  // The index is set on the clone as well, so that both proxies read their rows in AB order before
  // the two lists are compared.
  clone->SetActiveIndex("AB");
  EXPECT_EQ(Rows(*proxy), Rows(*clone));

  auto other = TempProxy();
  Insert(*other, 5, 5);
  // Differs from the AB active on the proxy, so the name checked after the replacement shows which
  // side's index survives: that of the cursor taken over.
  other->SetActiveIndex("BThen");
  proxy->ReplaceCursor(std::move(other));
  EXPECT_EQ("BThen", proxy->GetActiveIndexName());
  EXPECT_EQ((RowList{"5,5,-"}), Rows(*proxy));
  // The fields must have followed the replacement too; one still tied to the old cursor would have
  // an owner with a different cursor.
  EXPECT_EQ(proxy->GetCursor(), proxy->GetField(0)->GetOwner()->GetCursor());

  // The range bounds follow a replacement by a longer record: made at its
  // length, not the bounds of the range set before.
  proxy->SetActiveIndex("AB");
  // Creates range bounds at the shorter record length. Without them there would be nothing old for
  // the next replacement to leave behind.
  proxy->SetRangeToValue(V::FromInteger(5));
  EXPECT_EQ((RowList{"5,5,-"}), Rows(*proxy));
  auto longer = TempProxy(false, true);
  Insert(*longer, 7, 1, "x");
  Insert(*longer, 7, 2, "y");
  Insert(*longer, 8, 1, "z");
  proxy->ReplaceCursor(std::move(longer));
  proxy->SetActiveIndex("AB");
  // Of the keys (7,1), (7,2) and (8,1) just one matches, so bounds built wrongly for the longer
  // record would show as missing or extra rows.
  proxy->SetRange({V::FromInteger(7), V::FromInteger(2)}, {V::FromInteger(7), V::FromInteger(2)}, 2, 2, true, true,
                  0);
  EXPECT_EQ((RowList{"7,2,y"}), Rows(*proxy));
}

TEST_F(SqlTableProxyTest, OwnerJoinTestComesFromTheOwnerNode) {
  // A node that answers true to the join question, beside a plain leaf that answers false. The
  // clones get one or the other as owner, and a proxy without an owner also answers false.
  struct JoinNode : TzkSqlTestLeaf {
    JoinNode() : TzkSqlTestLeaf(nullptr) {}
    bool QueryJoinTest() override { return true; }
  } join;
  TzkSqlTestLeaf plain(nullptr);
  auto proxy = TempProxy();
  EXPECT_FALSE(proxy->QueryOwnerJoin());
  EXPECT_FALSE(proxy->Clone(&plain)->QueryOwnerJoin());
  EXPECT_TRUE(proxy->Clone(&join)->QueryOwnerJoin());
}

TEST_F(SqlTableProxyTest, NonStrictAssignmentIsReadFromTheSession) {
  auto proxy = TempProxy();
  EXPECT_FALSE(proxy->IsNonStrictAssignment());
  // Created before the property is set but asked afterwards. Its true answer shows that the
  // setting is not fixed when a proxy is built.
  auto second = TempProxy();
  ASSERT_EQ(0, db_->GetSession()->SetProperty("NONSTRICTASSIGNMENT", "1"));
  EXPECT_TRUE(second->IsNonStrictAssignment());
}

#ifndef NDEBUG
TEST_F(SqlTableProxyTest, DebugBuildsAssertTheOwnerLockAtCursorEntries) {
  auto proxy = TempProxy();
  // Steps out of the engine entry that SetUp made, so the calls below run without the lock.
  Session().OwnerLock().Leave();
  EXPECT_THROW(proxy->First(), EAssertionFailed);
  // The argument true asks for a code instead of an exception, but that covers failures of the
  // insert; the assertion on the lock is still thrown.
  EXPECT_THROW(static_cast<void>(proxy->InsertRecord(true)), EAssertionFailed);
  // Entered again because TearDown leaves the lock once. First then works and returns false, as
  // the table is empty.
  Session().OwnerLock().Enter();
  EXPECT_FALSE(proxy->First());
}
#endif
