// SQL filters: the descriptor's stream form, the statement slot, and the
// engine on a table cursor with a stand-in statement class (the SQL engine
// supplies the real one).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllStreams.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zksdFilterEngineSQL.h"
#include "zksrServerTableCursorTestUtils.h"

namespace {

// Exercises SQL filters from the serialized descriptor up to a filtered walk over a table. The
// tests put a small fake statement into the one process-wide factory slot; adding a filter to a
// cursor then builds an engine around that statement, and navigation asks it about each record.
// The fixture registers the engine class before a test and clears the slot afterwards, so a test
// that needs the fake must install it before adding a filter. Descriptor tests work on memory
// streams alone, and the last ones check how a statement reaches field values and memo texts.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);
  return out;
}

// Conditions: "<field>=<text>" compares the field's text; "!plain",
// "!nomem", "!badalloc" and "!timeout" raise while evaluating. An unknown
// field name fails the construction, as a condition that does not parse.
class FakeStatement : public TzkBaseSqlFilterStatement {
 public:
  // Parses the condition at once, so an unknown field throws here, before any record is seen.
  // "Name=a" gives field 1 and value "a". Without a '=' the whole text serves as both name and
  // value, since npos + 1 wraps to 0.
  FakeStatement(IzkFieldsSource* source, std::u16string_view condition)
      : TzkBaseSqlFilterStatement(source, condition), condition_(Narrow(condition)) {
    // The raising conditions name no field; field_ stays -1, and Match must throw before it reads
    // that field.
    if (condition_.rfind('!', 0) == 0) return;
    const size_t eq = condition_.find('=');
    TzkFieldType type{};
    int32_t units = 0, decimals = 0;
    TzkLocaleDescriptor* locale = nullptr;
    field_ = GetFieldInfo(condition_.substr(0, eq), type, units, decimals, locale);
    if (field_ < 0) throw Exception("Error in statement: unknown column");
    value_ = condition_.substr(eq + 1);
  }

  // Compares text exactly, letter case included. A null or unassigned field never matches, not
  // even an empty value as in "Name=".
  bool Match() override {
    if (condition_ == "!plain") throw Exception("Error in statement: division by zero");
    if (condition_ == "!coded") throw EzkBaseException(zkErrInvalidParameter, zkStdTextPlaceholder);
    if (condition_ == "!nomem") throw EzkBaseException(zkErrNoMemory, zkStdTextPlaceholder);
    if (condition_ == "!badalloc") throw std::bad_alloc();
    if (condition_ == "!timeout") throw EzkBaseException(zkErrTimeout, zkStdTextPlaceholder);
    TzkVariant v;
    GetCurrentFieldValue(field_, v);
    return !v.IsNull() && !v.IsEmpty() && zkVarToStr(v) == value_;
  }

 private:
  std::string condition_;
  int32_t field_ = -1;
  std::string value_;
};

std::unique_ptr<TzkBaseSqlFilterStatement> MakeFake(IzkFieldsSource* source, std::u16string_view condition) {
  return std::make_unique<FakeStatement>(source, condition);
}
// Same body as MakeFake on purpose: the slot tells its owner by function address, so the ownership
// test needs a second function.
std::unique_ptr<TzkBaseSqlFilterStatement> MakeOther(IzkFieldsSource* source, std::u16string_view condition) {
  return std::make_unique<FakeStatement>(source, condition);
}

class SqlFilterTest : public TableCursorTest {
 protected:
  void SetUp() override {
    TableCursorTest::SetUp();
    zksdRegisterFilterEngineSQL();
  }
  void TearDown() override {
    // The result is dropped because false is normal here: many tests never install the factory,
    // and one removes it itself.
    static_cast<void>(zkRemoveSqlFilterStatementFactory(&MakeFake));
    TableCursorTest::TearDown();
    zksdUnregisterFilterEngineSQL();
  }

  // ID, Name, Inc, Memo (BlobMemo, field 3).
  TzkServerTableCursor& MemoTable(const std::string& name) {
    dict_ = Dictionary(false);
    dict_->GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false);
    dict_->AddBlobDescriptor();
    memoTable_ = &MakeTable(name, *dict_);
    TzkServerTableCursor& c = OpenCursor(*memoTable_);
    for (auto [id, text] : std::vector<std::pair<int32_t, std::string>>{{1, "a"}, {2, "b"}, {3, "a"}}) {
      TRecord r = Record(c, id, text);
      EXPECT_EQ(0, c.Insert(false, r.data())) << Parked();
    }
    return c;
  }
  // Starts again from the beginning on every call and collects IDs until Next answers a nonzero
  // code. That code goes to the caller in end: zkErrEndOfTable means a complete walk, anything
  // else an aborted one.
  std::vector<int32_t> Walk(TzkServerTableCursor& c, TzkErrorCode& end) {
    std::vector<int32_t> ids;
    EXPECT_EQ(0, c.SetToBegin());
    TRecord r = Empty(c);
    while ((end = c.Next(false, r.data())) == 0) ids.push_back(Id(c, r));
    return ids;
  }
  // Adding and activating are separate steps, and both are needed before the filter rejects
  // records. Failures are reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  uint32_t AddSql(TzkServerTableCursor& c, std::u16string_view condition) {
    TzkSqlFilterDescriptor descriptor(condition);
    uint32_t handle = 0;
    EXPECT_EQ(0, c.AddFilter(&descriptor, handle)) << Parked();
    EXPECT_EQ(0, c.ActivateFilter(handle));
    return handle;
  }

  static std::vector<uint8_t> Bytes(TzkMemoryStream& stream) {
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return {p, p + stream.Size()};
  }
  // The header of the class name, then `body`.
  static void Stream(TzkMemoryStream& stream, const std::vector<uint8_t>& body) {
    const std::string name = "TzkSqlFilterDescriptor";
    const auto length = static_cast<uint8_t>(name.size());
    stream.WriteBuffer(&length, 1);
    stream.WriteBuffer(name.data(), static_cast<int64_t>(name.size()));
    if (!body.empty()) stream.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    stream.SetPosition(0);
  }

  std::unique_ptr<TzkDataDictionary> dict_;
  TzkServerRootTable* memoTable_ = nullptr;
};

// ---- Descriptor stream -------------------------------------------------------------------------

TEST_F(SqlFilterTest, DescriptorStreamKeepsNonAsciiTextWithASurrogatePair) {
  const std::u16string text = u"Name = '\u00E4\u20AC\U0001F600'";
  TzkSqlFilterDescriptor written(text);
  TzkMemoryStream stream;
  ASSERT_EQ(0, written.WriteToStream(stream));
  const std::vector<uint8_t> bytes = Bytes(stream);
  const size_t body = 1 + std::string("TzkSqlFilterDescriptor").size();
  // The body is a kind byte, a four-byte length and two bytes per UTF-16 unit. The text has 13
  // units, the pair counting as two, so the total is 23 + 5 + 26 = 54 bytes.
  ASSERT_EQ(body + 5 + 2 * text.size(), bytes.size());
  EXPECT_EQ(2, bytes[body]);
  EXPECT_EQ(text.size(), zkLoadLE32(&bytes[body + 1]));
  // Counted from the end: the closing quote takes the last two bytes, the low surrogate the two
  // before it, the high surrogate the two before that.
  EXPECT_EQ(0xD83D, zkLoadLE16(&bytes[bytes.size() - 6]));  // UTF-16LE, the pair kept
  EXPECT_EQ(0xDE00, zkLoadLE16(&bytes[bytes.size() - 4]));

  // Writing left the position at the end; the reader needs it at the class name.
  stream.SetPosition(0);
  std::unique_ptr<TzkBaseFilterDescriptor> read;
  ASSERT_EQ(0, TzkBaseFilterDescriptor::CreateFromStream(stream, read)) << Parked();
  auto* sql = dynamic_cast<TzkSqlFilterDescriptor*>(read.get());
  ASSERT_NE(nullptr, sql);
  EXPECT_EQ(text, sql->GetCondition());
}

TEST_F(SqlFilterTest, EightBitTextIsWidenedThroughTheDefaultCodePage) {
  TzkMemoryStream stream;
  // Kind 1 stores one byte per character, so the length 4 covers C, a, f and 0xE9.
  Stream(stream, {1, 4, 0, 0, 0, 'C', 'a', 'f', 0xE9});
  std::unique_ptr<TzkBaseFilterDescriptor> read;
  ASSERT_EQ(0, TzkBaseFilterDescriptor::CreateFromStream(stream, read)) << Parked();
  EXPECT_EQ(u"Caf\u00E9", static_cast<TzkSqlFilterDescriptor&>(*read).GetCondition());
}

TEST_F(SqlFilterTest, BadStreamsAreRefusedAsIncompatible) {
  struct TCase {
    const char* what;
    std::vector<uint8_t> body;
  };
  // Each body breaks one rule. 0xFFFFFFFF is -1 as a signed length; 0x7FFFFFFF units would need
  // 4294967294 bytes, more than a signed 32-bit size holds; two UTF-16 units need four bytes where
  // only three follow.
  const TCase cases[] = {
      {"kind 3", {3, 1, 0, 0, 0, 'x'}},
      {"kind 0", {0, 0, 0, 0, 0}},
      {"no kind", {}},
      {"short length", {2, 1, 0}},
      {"negative length", {2, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"length past the stream", {2, 0xFF, 0xFF, 0xFF, 0x7F, 'x', 0}},
      {"text cut off", {1, 5, 0, 0, 0, 'a', 'b'}},
      {"UTF-16 text of odd size", {2, 2, 0, 0, 0, 'a', 0, 'b'}},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    TzkMemoryStream stream;
    Stream(stream, tc.body);
    uint8_t skip[64];
    // CreateFromStreamBody starts after the class name, so the 23 header bytes are consumed first.
    stream.ReadBuffer(skip, 1 + static_cast<int64_t>(std::string("TzkSqlFilterDescriptor").size()));
    try {
      static_cast<void>(TzkSqlFilterDescriptor::CreateFromStreamBody(stream));
      ADD_FAILURE() << "no exception";
    } catch (const EzkSqlFilterDescriptorException& e) {
      EXPECT_EQ(zkErrIncompatibleStream, e.GetErrorCode());
    }
    // Through the family's reader the refusal is a code.
    TzkMemoryStream again;
    // The first stream has already been read from, so the second route gets its own copy.
    Stream(again, tc.body);
    std::unique_ptr<TzkBaseFilterDescriptor> read;
    EXPECT_NE(0, TzkBaseFilterDescriptor::CreateFromStream(again, read));
    EXPECT_EQ(nullptr, read);
  }
}

// ---- Statement slot and engine --------------------------------------------------------------------

TEST_F(SqlFilterTest, StatementSlotIsTakenOnlyWhenEmptyAndClearedOnlyByItsOwner) {
  ASSERT_TRUE(zkInstallSqlFilterStatementFactory(&MakeFake));
  EXPECT_FALSE(zkInstallSqlFilterStatementFactory(&MakeOther));
  // A refused removal must leave the slot as it was, which the next line checks.
  EXPECT_FALSE(zkRemoveSqlFilterStatementFactory(&MakeOther));
  EXPECT_EQ(&MakeFake, zkGetSqlFilterStatementFactory());
  EXPECT_TRUE(zkRemoveSqlFilterStatementFactory(&MakeFake));
  EXPECT_EQ(nullptr, zkGetSqlFilterStatementFactory());
}

// The engine class is registered by SetUp, but the slot is empty. Direct creation throws, while
// the cursor turns the same refusal into a return code.
TEST_F(SqlFilterTest, WithoutAStatementClassTheEngineIsNotSupported) {
  TzkServerTableCursor& c = MemoTable("N");
  TzkSqlFilterDescriptor descriptor(u"Name=a");
  try {
    static_cast<void>(TzkBaseFilterEngine::CreateForDescriptor(descriptor, c.RecordFieldsSource()));
    ADD_FAILURE() << "no exception";
  } catch (const EzkSqlFilterEngineException& e) {
    EXPECT_EQ(zkErrNotSupported, e.GetErrorCode());
  }
  uint32_t handle = 0;
  EXPECT_EQ(zkErrNotSupported, c.AddFilter(&descriptor, handle));
}

TEST_F(SqlFilterTest, SqlFilterOnACursorFiltersNavigationAndSurvivesAChainClone) {
  ASSERT_TRUE(zkInstallSqlFilterStatementFactory(&MakeFake));
  TzkServerTableCursor& c = MemoTable("F");
  const uint32_t handle = AddSql(c, u"Name=a");
  TzkErrorCode end = 0;
  EXPECT_EQ((std::vector<int32_t>{1, 3}), Walk(c, end));
  EXPECT_EQ(zkErrEndOfTable, end);

  // The chain holds one filter, so the clone's root is the SQL engine itself. Condition and active
  // state must both come across.
  TzkFilterRoot clone = c.RecordFilters().Clone(c.RecordFieldsSource());
  auto* engine = dynamic_cast<TzkSqlFilterEngine*>(clone.Get());
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(u"Name=a", engine->GetCondition());
  EXPECT_TRUE(engine->GetActive());

  // The handle belongs to the cursor's own chain; with its filter off, all three rows return.
  ASSERT_EQ(0, c.DeactivateFilter(handle));
  EXPECT_EQ(3u, Walk(c, end).size());
  // An unknown column fails when the filter is added.
  TzkSqlFilterDescriptor bad(u"Nope=1");
  uint32_t refused = 0;
  EXPECT_NE(0, c.AddFilter(&bad, refused));
}

// A failed evaluation counts as "no match": the walk passes over all rows and ends normally. Lack
// of memory or a timeout must stop the walk with its own code, or a partial result would look
// complete.
TEST_F(SqlFilterTest, EvaluationErrorsRejectTheRecordButResourceAndDeadlineFailuresPropagate) {
  ASSERT_TRUE(zkInstallSqlFilterStatementFactory(&MakeFake));
  struct TCase {
    std::u16string condition;
    TzkErrorCode end;
  };
  const TCase cases[] = {
      {u"!plain", zkErrEndOfTable},
      {u"!coded", zkErrEndOfTable},
      {u"!nomem", zkErrNoMemory},
      {u"!badalloc", zkErrNoMemory},
      {u"!timeout", zkErrTimeout},
  };
  int n = 0;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(Narrow(tc.condition));
    TzkServerTableCursor& c = MemoTable(Tag("E", n++));
    AddSql(c, tc.condition);
    TzkErrorCode end = 0;
    // Walk sets end, so it has to run in a statement before the one that checks the code.
    EXPECT_TRUE(Walk(c, end).empty());
    EXPECT_EQ(tc.end, end);
  }
}

TEST_F(SqlFilterTest, StatementReadsFieldsOnlyDuringAnEvaluationAndBlobsOnlyFromASourceThatServesThem) {
  TzkServerTableCursor& c = MemoTable("S");
  TzkFieldType type{};
  int32_t units = 0, decimals = 0;
  TzkLocaleDescriptor* locale = nullptr;

  FakeStatement overCursor(c.RecordFieldsSource(), u"Name=a");
  EXPECT_EQ(3, overCursor.GetFieldInfo("Memo", type, units, decimals, locale));
  EXPECT_EQ(zktBlobMemo, type);
  // The lower-case name finds the field too: the look-up ignores letter case.
  EXPECT_EQ(1, overCursor.GetFieldInfo("name", type, units, decimals, locale));
  EXPECT_EQ(zktShortString, type);
  EXPECT_EQ(20, units);
  EXPECT_LT(overCursor.GetFieldInfo("Unknown", type, units, decimals, locale), 0);

  // With bare field descriptors as the source, Name still resolves, or the constructor would
  // throw, but Memo is reported as unknown because no BLOB can be read there.
  FakeStatement overFields(const_cast<TzkFieldsDescriptor*>(&c.Fields()), u"Name=a");
  EXPECT_EQ(-1, overFields.GetFieldInfo("Memo", type, units, decimals, locale));

  // Starts with a value, so the emptiness check proves that the call cleared it.
  TzkVariant value = TzkVariant::FromInteger(5);
  overCursor.GetCurrentFieldValue(1, value);
  EXPECT_TRUE(value.IsEmpty());  // Unassigned outside an evaluation
  TRecord r = Record(c, 9, "a");
  EXPECT_TRUE(overCursor.Evaluate(r.data()));
  // Evaluate lends the record to the statement only for the length of the call.
  EXPECT_EQ(nullptr, overCursor.GetCurrentRecord());
  TRecord other = Record(c, 9, "b");
  EXPECT_FALSE(overCursor.Evaluate(other.data()));
}

// A table cursor whose BLOBs are texts held in memory: the filter's memo
// reads go through the cursor's own BLOB operations.
class MemoCursor : public TzkServerTableCursor {
 public:
  using TzkServerTableCursor::TzkServerTableCursor;
  std::map<TzkBlobNumber, std::string> blobs;

  // An unknown number is answered with a parked error code, not an exception.
  TzkErrorCode InternalGetBlobLength(int32_t, TzkBlobNumber n, uint32_t& length, bool) override {
    auto it = blobs.find(n);
    if (it == blobs.end()) return EzkBaseException::ParkError(zkErrInvalidBlobHandle, {});
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  TzkErrorCode InternalReadBlob(int32_t, TzkBlobNumber n, uint32_t offset, uint32_t length, TStream& target,
                                bool) override {
    const std::string& text = blobs.at(n);
    // substr throws when its start lies past the end, so the offset is clamped: offset 20 in a
    // 9-byte text writes nothing. An overlong length is cut at the end of the text.
    const std::string part = text.substr(std::min<size_t>(offset, text.size()), length);
    target.WriteBuffer(part.data(), static_cast<int64_t>(part.size()));
    return 0;
  }
};

TEST_F(SqlFilterTest, MemoColumnIsReadThroughTheCursor) {
  ASSERT_TRUE(zkInstallSqlFilterStatementFactory(&MakeFake));
  MemoTable("R");
  // A second cursor on the table that MemoTable has just filled, this time of the class with the
  // in-memory BLOBs.
  auto made = zkMakeServerObject<MemoCursor>(db_.get(), false, zkShareShared, zkOpenReadWrite, 0, *memoTable_);
  MemoCursor& c = *made;
  // Ownership moves to the fixture's list; the object stays where it is, so c remains valid.
  cursors_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(made.release()));
  ASSERT_EQ(0, c.SetFilterTimeout(kNoFilterTimeout));
  c.blobs = {{11, "first memo"}, {12, "memo text"}};
  for (auto [id, blob] : std::vector<std::pair<int32_t, TzkBlobNumber>>{{4, 11}, {5, 12}}) {
    TRecord r = Record(c, id, "m");
    // The record holds only the BLOB's number, as eight little-endian bytes. The null flag is kept
    // apart and must be cleared as well, or the field still reads as null.
    zkStoreLE64(r.data() + c.Fields().GetField(3)->GetOffset(), blob);
    c.Fields().SetFieldNull(3, r.data(), false);
    ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
  }
  AddSql(c, u"Memo=memo text");
  TzkErrorCode end = 0;
  // Row 4 has a different memo and rows 1 to 3 were given none, so only row 5 matches.
  EXPECT_EQ((std::vector<int32_t>{5}), Walk(c, end));
}

// The same through the table's real BLOBs, written through the table
// cursor.
TEST_F(SqlFilterTest, MemoColumnIsReadableByAFilter) {
  ASSERT_TRUE(zkInstallSqlFilterStatementFactory(&MakeFake));
  TzkServerTableCursor& c = MemoTable("B");
  TzkBlobNumber blob = 0;
  // The BLOB comes first, because the record needs its number before it is inserted.
  ASSERT_EQ(0, c.CreateBlob(3, blob)) << Parked();
  const std::string text = "memo text";
  ASSERT_EQ(0, c.WriteBlob(3, blob, 0, static_cast<uint32_t>(text.size()), text.data()));
  TRecord r = Record(c, 4, "m");
  zkStoreLE64(r.data() + c.Fields().GetField(3)->GetOffset(), blob);
  c.Fields().SetFieldNull(3, r.data(), false);
  ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
  AddSql(c, u"Memo=memo text");
  TzkErrorCode end = 0;
  EXPECT_EQ((std::vector<int32_t>{4}), Walk(c, end));
}

}  // namespace
