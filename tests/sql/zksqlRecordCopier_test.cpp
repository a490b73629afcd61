// Record copiers over real tables: the whole-record move and what rules it
// out (including a target field hidden in the source's padding), value
// copies through the field mappers with NULLs and failing codes, the
// narrow and wide copiers at field numbers 255 and 256, BLOB links into
// temporary tables (by value with #B, from a join, for a temporary
// source's own BLOBs, and a refused link), and buffers swapped between
// copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zksqlRecordCopier.h"
#include "zksqlResultTableTestFixture.h"
#include "zksqlTestNodes.h"

namespace {

// A node that says it is a join table expression.
class JoinNode : public TzkSqlTestLeaf {
 public:
  JoinNode() : TzkSqlTestLeaf(nullptr) {}
  bool QueryJoinTest() override { return true; }
};

class SqlRecordCopierTest : public SqlResultTableTest {
 protected:
  // A copier over every column pair at the same position.
  static std::unique_ptr<TzkSqlRecordCopier> CopierOver(TzkSqlTableProxy& source, TzkSqlTableProxy& target,
                                                        bool copyBlobs = false) {
    auto copier = std::make_unique<TzkSqlRecordCopier>(copyBlobs, 0);
    for (int32_t i = 0; i < source.GetFieldCount(); ++i) copier->AddField(*source.GetField(i), *target.GetField(i));
    return copier;
  }

  // Copies every row of `source` into `target` (fresh records) and returns
  // the target's rows as text.
  static std::vector<std::string> CopyAll(TzkSqlRecordCopier& copier, TzkSqlTableProxy& source,
                                          TzkSqlTableProxy& target) {
    for (bool more = source.First(); more; more = source.Next()) {
      target.InitRecord();
      copier.Copy();
      EXPECT_EQ(0, target.InsertRecord(false));
    }
    return Texts(target);
  }

  // A disk table "M" (Int32 "A", BlobMemo "Memo") with the rows, opened
  // through the database proxy.
  std::unique_ptr<TzkSqlTableProxy> MemoTable(const std::vector<std::string>& memos) {
    TzkDataDictionary dict;
    dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    dict.GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false);
    MakeDiskTable("M", dict);
    auto table = DbProxy().OpenTable(nullptr, "", "", true, 1, "", "M");
    int32_t n = 0;
    for (const std::string& memo : memos) Fill(*table, {{I(++n), S(memo)}});
    return table;
  }

  // Whether the BLOB of the current target record's field is a link, and
  // to which table.
  static bool IsLink(TzkSqlTableProxy& table, int32_t field, std::string* linkedTable = nullptr) {
    std::string name;
    TzkBlobNumber linked = 0;
    const bool link = table.GetTableCursor()->GetBlobLinkTarget(field, name, linked, table.GetField(field)->GetBlobRef());
    if (linkedTable) *linkedTable = name;
    return link;
  }
};

TEST_F(SqlRecordCopierTest, SameLayoutMovesTheWholeRecord) {
  const std::vector<Column> columns{{"A", zktInt32}, {"B", zktNullString, 10}, {"C", zktDouble}};
  auto source = ResultTable(columns);
  auto target = ResultTable(columns);
  Fill(*source, {{I(1), S("x"), TzkVariant::FromDouble(0.5)}, {N(), N(), N()}});
  auto copier = CopierOver(*source, *target);
  copier->Prepare();
  EXPECT_TRUE(copier->CopiesWholeRecord());
  EXPECT_EQ((std::vector<std::string>{"1|x|0.5", "NULL|NULL|NULL"}), CopyAll(*copier, *source, *target));
}

// A pair that may still go with the whole record gets its copier only once
// the move is ruled out: never for a record moved whole, in the order added
// when a later pair or Prepare rules it out. Every type paired with itself
// gets one (a copier made late never fails where one made at once would
// not have), and its values and NULLs arrive.
TEST_F(SqlRecordCopierTest, CopiersOfWholeRecordPairsMadeOnlyOnceTheMoveIsRuledOut) {
  struct Type {
    TzkFieldType type;
    int32_t units;
  };
  const std::vector<Type> types{{zktBoolean, 0},  {zktByte, 0},       {zktWord16, 0},       {zktWord32, 0},
                                {zktInt8, 0},     {zktInt16, 0},      {zktInt32, 0},        {zktInt64, 0},
                                {zktSingle, 0},   {zktDouble, 0},     {zktExtended, 0},     {zktCurrency, 0},
                                {zktDate, 0},     {zktTime, 0},       {zktDateTime, 0},     {zktByteArray, 6},
                                {zktShortString, 12}, {zktNullString, 12}, {zktWideString, 12}, {zktGuid, 0},
                                {zktBCD, 12},     {zktChar, 0},       {zktWideChar, 0}};
  for (const Type& t : types) {
    SCOPED_TRACE(zkFieldTypeEnumName(t.type));
    const std::vector<Column> one{{"A", zktInt32}, {"X", t.type, t.units}};
    std::vector<Column> more = one;
    more.push_back({"Extra", zktInt32});
    auto source = ResultTable(one);
    Fill(*source, {{I(5), N()}});
    // The same layout: moved whole, no copier made.
    auto same = ResultTable(one);
    auto whole = CopierOver(*source, *same);
    EXPECT_EQ(0, whole->GetFieldCopierCount());
    EXPECT_EQ((std::vector<std::string>{"5|NULL"}), CopyAll(*whole, *source, *same));
    EXPECT_TRUE(whole->CopiesWholeRecord());
    EXPECT_EQ(0, whole->GetFieldCopierCount());
    // A target with a field more: Prepare makes both copiers.
    auto wider = ResultTable(more);
    auto late = CopierOver(*source, *wider);
    EXPECT_EQ(0, late->GetFieldCopierCount());
    ASSERT_NO_THROW(late->Prepare());
    EXPECT_FALSE(late->CopiesWholeRecord());
    ASSERT_EQ(2, late->GetFieldCopierCount());
    EXPECT_EQ((std::vector<std::string>{"5|NULL|NULL"}), CopyAll(*late, *source, *wider));
  }
  // Pairs waiting, then one of other types: every copier made.
  auto source = ResultTable({{"A", zktInt32}, {"B", zktInt32}, {"C", zktInt32}});
  auto target = ResultTable({{"A", zktInt32}, {"B", zktInt32}, {"C", zktDouble}});
  Fill(*source, {{I(1), I(2), I(3)}, {N(), I(4), N()}});
  TzkSqlRecordCopier copier(false, 0);
  copier.AddField(*source->GetField(0), *target->GetField(0));
  copier.AddField(*source->GetField(1), *target->GetField(1));
  EXPECT_EQ(0, copier.GetFieldCopierCount());
  copier.AddField(*source->GetField(2), *target->GetField(2));
  ASSERT_EQ(3, copier.GetFieldCopierCount());
  // A number into its own type moves its bytes; into another through the
  // mapper.
  for (int32_t i = 0; i < 2; ++i) ASSERT_NE(nullptr, dynamic_cast<TzkSqlBlitFieldCopier*>(copier.GetFieldCopier(i))) << i;
  ASSERT_NE(nullptr, dynamic_cast<TzkSqlMapFieldCopier*>(copier.GetFieldCopier(2)));
  EXPECT_EQ((std::vector<std::string>{"1|2|3", "NULL|4|NULL"}), CopyAll(copier, *source, *target));
  EXPECT_FALSE(copier.CopiesWholeRecord());
  // A type no mapper converts into itself raises when its pair is added,
  // whole record or not.
  for (TzkFieldType type : {zktFmtBCD, zktInterval}) {
    SCOPED_TRACE(zkFieldTypeEnumName(type));
    auto from = ResultTable({{"X", type, type == zktFmtBCD ? 12 : 0}});
    auto into = ResultTable({{"X", type, type == zktFmtBCD ? 12 : 0}});
    TzkSqlRecordCopier refusing(false, 0);
    EXPECT_THROW(refusing.AddField(*from->GetField(0), *into->GetField(0)), EzkSqlMapFieldCopierException);
  }
}

TEST_F(SqlRecordCopierTest, WholeRecordRuledOutByOrderBlobOrAnExtraTargetField) {
  // The target's extra Byte sits in the source's alignment padding (29
  // bytes of fields round to 32 either way) and its null bit lies in the
  // bitmap byte that a source record of eight fields leaves clear.
  std::vector<Column> eight;
  for (int i = 0; i < 7; ++i) eight.push_back({zkFormat("I%d", i), zktInt32});
  eight.push_back({"B", zktByte});
  std::vector<Column> nine = eight;
  nine.push_back({"Extra", zktByte});

  struct Case {
    const char* what;
    std::vector<Column> source;
    std::vector<Column> target;
    bool reversed;
  };
  const std::vector<Case> cases{
      {"column out of order", {{"A", zktInt32}, {"B", zktInt32}}, {{"A", zktInt32}, {"B", zktInt32}}, true},
      {"BLOB column", {{"A", zktInt32}, {"M", zktBlob}}, {{"A", zktInt32}, {"M", zktBlob}}, false},
      {"extra target field", eight, nine, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = ResultTable(c.source);
    auto target = ResultTable(c.target);
    ASSERT_EQ(source->GetRecordLength(), target->GetRecordLength());
    TzkSqlRecordCopier copier(true, 0);
    const int32_t n = source->GetFieldCount();
    for (int32_t k = 0; k < n; ++k) {
      const int32_t i = c.reversed ? n - 1 - k : k;
      copier.AddField(*source->GetField(i), *target->GetField(i));
    }
    source->InitRecord();
    for (int32_t i = 0; i < n; ++i)
      if (!source->GetField(i)->IsBlob()) static_cast<void>(source->GetField(i)->SetValue(I(i + 1), false, true));
    target->InitRecord();
    copier.Copy();
    EXPECT_FALSE(copier.CopiesWholeRecord());
    for (int32_t i = 0; i < n; ++i) {
      TzkVariant value;
      target->GetField(i)->GetValue(nullptr, value);
      if (!source->GetField(i)->IsBlob()) {
        EXPECT_EQ(i + 1, value.AsInteger()) << i;
      }
    }
    for (int32_t i = n; i < target->GetFieldCount(); ++i) EXPECT_TRUE(target->GetField(i)->IsNull()) << i;
  }
}

TEST_F(SqlRecordCopierTest, IntIntoFloatThroughTheMapperWithNullsPropagating) {
  auto source = ResultTable({{"A", zktInt32}, {"B", zktInt32}});
  auto target = ResultTable({{"A", zktDouble}, {"B", zktInt32}});
  Fill(*source, {{I(7), I(1)}, {N(), I(2)}});
  auto copier = CopierOver(*source, *target);
  EXPECT_EQ((std::vector<std::string>{"7|1", "NULL|2"}), CopyAll(*copier, *source, *target));
  EXPECT_FALSE(copier->CopiesWholeRecord());
  EXPECT_NE(nullptr, dynamic_cast<TzkSqlNarrowMapFieldCopier*>(copier->GetFieldCopier(0)));
}

TEST_F(SqlRecordCopierTest, AMapperCodeOtherThanDoneOrNullRaisesWithThatCode) {
  auto source = ResultTable({{"A", zktInt32}});
  auto target = ResultTable({{"A", zktInt8}});
  Fill(*source, {{I(1000)}});
  auto copier = CopierOver(*source, *target);
  ASSERT_TRUE(source->First());
  target->InitRecord();
  try {
    copier->Copy();
    FAIL() << "an Int32 of 1000 fits no Int8";
  } catch (const EzkSqlMapFieldCopierException& e) {
    EXPECT_EQ(zkErrInvalidFieldTransformation, e.GetErrorCode());
  }
}

TEST_F(SqlRecordCopierTest, NarrowCopiersUpToFieldNumber255AndWideOnesBeyond) {
  // 258 Int32 columns; pairs at 254..257 in both copier families: map
  // copiers for ordinary tables into Int64 columns, blit copiers into Int32
  // columns and where a table is a meta table.
  std::vector<Column> columns, wider;
  for (int i = 0; i < 258; ++i) columns.push_back({zkFormat("C%d", i), zktInt32});
  for (int i = 0; i < 258; ++i) wider.push_back({zkFormat("C%d", i), zktInt64});
  for (int family = 0; family < 3; ++family) {
    const bool meta = family == 2;
    const bool map = family == 0;
    SCOPED_TRACE(map ? "map" : meta ? "meta blit" : "blit");
    auto source = ResultTable(columns);
    auto target = ResultTable(map ? wider : columns);
    source->SetMetaTable(meta);
    TzkSqlRecordCopier copier(false, 0);
    struct Pair {
      int32_t from, to;
      bool narrow;
    };
    const Pair pairs[] = {{254, 254, true}, {255, 255, true}, {256, 256, false}, {255, 257, false}, {257, 3, false}};
    for (const Pair& p : pairs) copier.AddField(*source->GetField(p.from), *target->GetField(p.to));
    for (size_t i = 0; i < std::size(pairs); ++i) {
      TzkSqlAbstractFieldCopier* fc = copier.GetFieldCopier(static_cast<int32_t>(i));
      if (map) {
        ASSERT_NE(nullptr, dynamic_cast<TzkSqlMapFieldCopier*>(fc)) << i;
      } else {
        ASSERT_NE(nullptr, dynamic_cast<TzkSqlBlitFieldCopier*>(fc)) << i;
      }
      const bool narrow = map ? dynamic_cast<TzkSqlNarrowMapFieldCopier*>(fc) != nullptr
                              : dynamic_cast<TzkSqlNarrowBlitFieldCopier*>(fc) != nullptr;
      EXPECT_EQ(pairs[i].narrow, narrow) << i;
    }
    // Alternate values and NULLs, twice with the NULLs swapped and the
    // target buffer kept, so that every bit is both set and cleared.
    for (int round = 0; round < 2; ++round) {
      source->InitRecord();
      for (int32_t f = 254; f < 258; ++f)
        if ((f + round) % 2 == 0) static_cast<void>(source->GetField(f)->SetValue(I(f * 10), false, true));
      if (round == 0) target->InitRecord();
      copier.Copy();
      for (const Pair& p : pairs) {
        const bool null = (p.from + round) % 2 != 0;
        EXPECT_EQ(null, target->GetField(p.to)->IsNull()) << p.from << "->" << p.to << " round " << round;
        if (!null) {
          TzkVariant value;
          target->GetField(p.to)->GetValue(nullptr, value);
          EXPECT_EQ(p.from * 10, value.AsInteger());
        }
      }
    }
  }
}

TEST_F(SqlRecordCopierTest, MemoIntoATemporaryTableIsALinkUnlessByValueOrFromAJoin) {
  auto source = MemoTable({"first memo", "second"});
  struct Case {
    const char* what;
    bool copyBlobs;
    bool join;
    bool link;
  };
  JoinNode join;
  for (const Case c : {Case{"link", false, false, true}, Case{"#B", true, false, false},
                       Case{"join source", false, true, false}}) {
    SCOPED_TRACE(c.what);
    auto reader = DbProxy().OpenTable(c.join ? &join : nullptr, "", "", true, 0, "", "M");
    auto target = ResultTable({{"A", zktInt32}, {"Memo", zktBlobMemo}});
    auto copier = CopierOver(*reader, *target, c.copyBlobs);
    EXPECT_EQ((std::vector<std::string>{"1|first memo", "2|second"}), CopyAll(*copier, *reader, *target));
    EXPECT_FALSE(copier->CopiesWholeRecord());
    ASSERT_TRUE(target->First());
    std::string linked;
    EXPECT_EQ(c.link, IsLink(*target, 1, &linked));
    if (c.link) {
      EXPECT_EQ("M", linked);
    }
  }
}

TEST_F(SqlRecordCopierTest, RowsOfATemporarySourceAreLinkedOnlyWhenTheirBlobIsALink) {
  auto disk = MemoTable({"linked"});
  auto middle = ResultTable({{"A", zktInt32}, {"Memo", zktBlobMemo}});
  // Row 1: a link to the disk table; row 2: a BLOB of the temporary table.
  auto first = CopierOver(*disk, *middle);
  CopyAll(*first, *disk, *middle);
  Fill(*middle, {{I(2), S("own")}});
  ASSERT_TRUE(middle->First());
  ASSERT_TRUE(IsLink(*middle, 1));
  ASSERT_TRUE(middle->Next());
  ASSERT_FALSE(IsLink(*middle, 1));

  auto target = ResultTable({{"A", zktInt32}, {"Memo", zktBlobMemo}});
  {
    auto copier = CopierOver(*middle, *target);
    EXPECT_TRUE(copier->HasBlobColumns());
    CopyAll(*copier, *middle, *target);
  }
  ASSERT_TRUE(target->First());
  std::string linked;
  EXPECT_TRUE(IsLink(*target, 1, &linked));
  EXPECT_EQ("M", linked);  // to the table the source linked to
  ASSERT_TRUE(target->Next());
  EXPECT_FALSE(IsLink(*target, 1));
  // Both values outlive the temporary source.
  middle.reset();
  EXPECT_EQ((std::vector<std::string>{"1|linked", "2|own"}), Texts(*target));
}

TEST_F(SqlRecordCopierTest, ARefusedLinkRaisesWithItsCode) {
  auto source = MemoTable({"text"});
  // A target that takes no link: a read-only cursor, marked temporary.
  TzkDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  dict.GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false);
  TzkServerRootTable& table = MakeDiskTable("R", dict);
  auto cursor = zkMakeServerObject<TzkServerTableCursor>(db_.get(), false, zkShareShared, zkOpenReadOnly, 0u, table);
  TzkSqlTableProxy target(nullptr, "", "R", cursor.get(), false, zkSqlFormatSettings(1033));
  static_cast<void>(cursor.release());
  target.SetDatabaseProxy(&DbProxy());
  target.SetTemporary(true);
  auto copier = CopierOver(*source, target);
  ASSERT_TRUE(source->First());
  target.InitRecord();
  try {
    copier->Copy();
    FAIL() << "a link into a read-only table was reported as made";
  } catch (const EzkSqlAbstractFieldCopierException& e) {
    EXPECT_NE(0, e.GetErrorCode());
  }
  EXPECT_TRUE(target.GetField(1)->IsNull());
}

TEST_F(SqlRecordCopierTest, CopiesFollowBuffersSwappedBetweenRows) {
  for (bool wholeRecord : {true, false}) {
    SCOPED_TRACE(wholeRecord ? "whole record" : "field by field");
    auto source = ResultTable({{"A", zktInt32}, {"B", zktInt32}});
    auto target = ResultTable({{"A", zktInt32}, {"B", wholeRecord ? zktInt32 : zktInt64}});
    auto copier = CopierOver(*source, *target);
    source->InitRecord();
    static_cast<void>(source->GetField(0)->SetValue(I(5), false, true));
    static_cast<void>(source->GetField(1)->SetValue(I(6), false, true));
    target->InitRecord();
    copier->Copy();
    EXPECT_EQ(wholeRecord, copier->CopiesWholeRecord());
    // Both sides on other buffers: the next copy reads and writes those.
    std::vector<uint8_t> sourceBuffer(static_cast<size_t>(source->GetRecordLength()));
    std::vector<uint8_t> targetBuffer(static_cast<size_t>(target->GetRecordLength()));
    uint8_t* ownSource = source->SwapRecordBuffer(sourceBuffer.data());
    uint8_t* ownTarget = target->SwapRecordBuffer(targetBuffer.data());
    source->InitRecord();
    static_cast<void>(source->GetField(0)->SetValue(I(8), false, true));
    target->InitRecord();
    copier->Copy();
    TzkVariant value;
    target->GetField(0)->GetValue(nullptr, value);
    EXPECT_EQ(8, value.AsInteger());
    EXPECT_TRUE(target->GetField(1)->IsNull());
    source->SwapRecordBuffer(ownSource);
    target->SwapRecordBuffer(ownTarget);
    // The own target buffer still holds the first row.
    target->GetField(0)->GetValue(nullptr, value);
    EXPECT_EQ(5, value.AsInteger());
    target->GetField(1)->GetValue(nullptr, value);
    EXPECT_EQ(6, value.AsInteger());
  }
}

TEST_F(SqlRecordCopierTest, ABlobCopiedByValueNeverWritesIntoTheBlobOfAnEarlierRow) {
  auto source = MemoTable({"first memo", "second"});
  TzkDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  dict.GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false);
  MakeDiskTable("Target", dict);
  // A stored table of the same database: the memo goes by value.
  auto target = DbProxy().OpenTable(nullptr, "", "", true, 1, "", "Target");
  auto copier = CopierOver(*source, *target);
  ASSERT_TRUE(source->First());
  target->InitRecord();
  copier->Copy();
  ASSERT_EQ(0, target->InsertRecord(false));
  // The next row into the same buffer, without a fresh record: the buffer
  // still names the first row's BLOB.
  ASSERT_TRUE(source->Next());
  copier->Copy();
  ASSERT_EQ(0, target->InsertRecord(false));
  EXPECT_EQ((std::vector<std::string>{"1|first memo", "2|second"}), Texts(*target));
}

TEST_F(SqlRecordCopierTest, ABlobIntoATextColumnIsCopiedByValue) {
  auto source = MemoTable({"short"});
  auto target = ResultTable({{"A", zktInt32}, {"Memo", zktNullString, 20}});
  auto copier = CopierOver(*source, *target);
  EXPECT_EQ((std::vector<std::string>{"1|short"}), CopyAll(*copier, *source, *target));
}

// A NullString into a NullString that holds every source text moves the
// text's bytes itself; the bytes it leaves (the text, its zero, and the
// target's earlier bytes beyond) are the mapper's, row after row into one
// kept buffer. A pair the mapper would cut, trim or take from another type
// still goes through the mapper.
TEST_F(SqlRecordCopierTest, TextBytesMovedOnlyWhereTheMapperWouldWriteThemUnchanged) {
  struct Case {
    const char* what;
    Column from;
    Column into;
    bool bytes;
  };
  const std::vector<Case> cases{
      {"same length", {"T", zktNullString, 10}, {"T", zktNullString, 10}, true},
      {"wider target", {"T", zktNullString, 5}, {"T", zktNullString, 12}, true},
      {"narrower target", {"T", zktNullString, 10}, {"T", zktNullString, 5}, false},
      {"blank-padded target", {"T", zktNullString, 10}, {"T", zktNullString, 10, 1}, false},
      {"ShortString source", {"T", zktShortString, 10}, {"T", zktNullString, 10}, false},
  };
  const std::vector<TzkVariant> values{S("abcd"), S(""), N(), S("ab  "), S("a"), S("xyz")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = ResultTable({{"A", zktInt32}, c.from});
    auto target = ResultTable({{"A", zktInt32}, c.into});
    auto reference = ResultTable({{"A", zktInt32}, c.into});
    TzkSqlNarrowMapFieldCopier copier(*source->GetField(1), *target->GetField(1));
    TzkSqlMapFieldCopier mapper(*source->GetField(1), *reference->GetField(1));
    EXPECT_EQ(c.bytes, copier.CopiesTextBytes());
    const TzkSqlFieldProxy& field = *target->GetField(1);
    // Both targets start from the same bytes, not zeros.
    target->InitRecord();
    reference->InitRecord();
    std::memset(target->GetRecordBuffer() + field.GetBufferOffset(), 0xA5, static_cast<size_t>(field.GetLength()));
    std::memset(reference->GetRecordBuffer() + field.GetBufferOffset(), 0xA5, static_cast<size_t>(field.GetLength()));
    for (size_t v = 0; v < values.size(); ++v) {
      const TzkVariant& value = values[v];
      source->InitRecord();
      if (!value.IsNull()) static_cast<void>(source->GetField(1)->SetValue(value, false, true));
      std::string failure, expected;
      try {
        mapper.Copy();
      } catch (const EzkSqlMapFieldCopierException& e) {
        expected = "raised " + std::to_string(e.GetErrorCode());
      }
      try {
        copier.Copy();
      } catch (const EzkSqlMapFieldCopierException& e) {
        failure = "raised " + std::to_string(e.GetErrorCode());
      }
      EXPECT_EQ(expected, failure);
      ASSERT_EQ(target->GetRecordLength(), reference->GetRecordLength());
      EXPECT_EQ(0, std::memcmp(target->GetRecordBuffer(), reference->GetRecordBuffer(),
                               static_cast<size_t>(target->GetRecordLength())))
          << "value " << v;
    }
  }
}

}  // namespace
