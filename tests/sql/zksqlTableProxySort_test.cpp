// The table proxy's sorting, extra indexes and copies into result tables,
// over real temporary and disk tables: the all-fields builder and its
// large-object rule, the page-fit rule at its boundary, the sort index
// (reused only for an equal key), the record rewrite when the index cannot
// be had, failures that must not be swallowed, extra indexes in memory
// and through side tables (the same rows for every range), TOP, DISTINCT and the duplicate test with case variants, and the
// sorted copy with its BLOB contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllDeadline.h"
#include "zksrServerFolder.h"
#include "zksqlResultTableTestFixture.h"

namespace {

// A table cursor whose switches to a named index fail with a chosen code
// once armed (the switch to physical order, which dropping an index makes,
// still works).
class FailingSwitchCursor : public TzkServerTableCursor {
 public:
  using TzkServerTableCursor::TzkServerTableCursor;
  TzkErrorCode InternalSwitchToIndex(std::string_view name, int32_t number, bool keep) override {
    if (failWith != 0 && !name.empty()) return EzkBaseException::ParkError(failWith, {});
    return TzkServerTableCursor::InternalSwitchToIndex(name, number, keep);
  }
  TzkErrorCode failWith = 0;
};

class SqlTableProxySortTest : public SqlResultTableTest {
 protected:
  // The first column of every row as text, in the proxy's order.
  static std::vector<std::string> FirstColumn(TzkSqlTableProxy& table) {
    std::vector<std::string> values;
    for (const std::string& row : Texts(table)) values.push_back(row.substr(0, row.find('|')));
    return values;
  }
  static std::vector<Row> Rows1(std::initializer_list<TzkVariant> values) {
    std::vector<Row> rows;
    for (const TzkVariant& v : values) rows.push_back({v});
    return rows;
  }
  size_t FolderTables() const { return static_cast<TzkServerDatabase&>(*db_).Folder()->TableCount(); }

  // A proxy over a new temporary table of the dictionary, marked temporary
  // and belonging to the database proxy.
  std::unique_ptr<TzkSqlTableProxy> TemporaryOf(const TzkDataDictionary& dict) {
    auto cursor = TzkServerTableCursor::CreateTemporary(Db(), 0, dict);
    auto proxy = std::make_unique<TzkSqlTableProxy>(nullptr, "", "", cursor.get(), false, zkSqlFormatSettings(1033));
    static_cast<void>(cursor.release());
    proxy->SetDatabaseProxy(&DbProxy());
    proxy->SetTemporary(true);
    return proxy;
  }
};

// ---- BuildIndexOnAllFields ------------------------------------------------------------

TEST_F(SqlTableProxySortTest, AllFieldsBuilderKeysEveryColumnAndRefusesOrSkipsLargeObjects) {
  auto table = ResultTable({{"A", zktInt32}, {"T", zktNullString, 10}, {"M", zktBlobMemo}, {"Y", zktByteArray, 4}});
  const TzkBaseTableDescriptor& descriptor = *table->GetCursor()->GetTableDescriptor();
  for (const char* column : {"M", "Y"}) {
    SCOPED_TRACE(column);
    auto only = ResultTable({{"A", zktInt32}, {column, column == std::string("M") ? zktBlobMemo : zktByteArray, 4}});
    try {
      static_cast<void>(TzkSqlTableProxy::BuildIndexOnAllFields(only.get(), nullptr, *only->GetCursor()->GetTableDescriptor(),
                                                                nullptr, false, false, 1));
      FAIL() << "a large object in an order";
    } catch (const EzkSqlTableProxyException& e) {
      EXPECT_EQ("Columns of large object type are not allowed in contexts where ordering is required: " +
                    std::string(column) + ".",
                std::string(e.GetMessageBody()));
    }
  }
  for (bool caseSensitive : {false, true}) {
    auto index = TzkSqlTableProxy::BuildIndexOnAllFields(table.get(), nullptr, descriptor, nullptr, caseSensitive,
                                                         true, 1);
    EXPECT_EQ("IndexOnAllFields", index->GetName());
    const auto& key = dynamic_cast<const TzkCompKeyDescriptor&>(*index->GetKeyDescriptor());
    ASSERT_EQ(2, key.GetKeyFieldCount());
    EXPECT_EQ(0, key.GetKeyField(0)->GetFieldNumber());
    EXPECT_EQ(nullptr, dynamic_cast<const TzkTextKeyFieldDescriptor*>(key.GetKeyField(0)));
    const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(key.GetKeyField(1));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(1, text->GetFieldNumber());
    EXPECT_EQ(!caseSensitive, text->GetIgnoreCase());
    EXPECT_EQ(nbTop, text->GetNullBehaviour());
  }
}

// ---- KeyFitsInPage -------------------------------------------------------------------

TEST_F(SqlTableProxySortTest, KeyFitsInPageAtTheBoundaryForSmallAndLargeBlocks) {
  // One ByteArray column of u units: a composite key of 1 null-flag byte and
  // the slot; the test finds for each block size and mode the longest key
  // that fits and checks the node rule there and one step beyond.
  for (uint8_t sizeIndex : {uint8_t{0}, uint8_t{4}}) {
    TzkDataDictionary dict;
    dict.GetFilesDescriptor()->GetFile(0)->SetBlockSizeIndex(sizeIndex);
    dict.GetFieldsDescriptor()->AddField("Y", "", nullptr, zktByteArray, 20000, 0, false);
    TzkServerRootTable& root = MakeDiskTable(sizeIndex == 0 ? "Small" : "Large", dict);
    auto table = Proxy(OpenCursor(root), "t");
    const int32_t usable = table->GetCursor()->GetDataDictionary()->GetFilesDescriptor()->GetFile(0)->GetUsableBlockSize();
    EXPECT_GT(usable, (4096 << sizeIndex) - 64);
    for (uint8_t mode : {zkDuplicatesNone, zkDuplicatesNullOnly, zkDuplicatesAllowed}) {
      SCOPED_TRACE(testing::Message() << "block " << (4096 << sizeIndex) << " mode " << int(mode));
      // Separators carry the reference for modes 1 (the key may be NULL)
      // and 2: 60 + 4L + 32 < usable; else 60 + 4L < usable.
      const int32_t r = mode == zkDuplicatesNone ? 0 : 1;
      int32_t longest = (usable - 1 - 60 - 32 * r) / 4;
      longest &= ~3;  // lengths above 32 count in multiples of 4
      for (int32_t length : {longest, longest + 1, longest + 4}) {
        auto index = TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, "K");
        index->SetDuplicates(mode);
        auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
        key->AddKeyField(0)->SetOverrideLengthBytes(length - 1);
        ASSERT_EQ(length, index->GetKeyLengthFor(*table->GetCursor()->GetTableDescriptor()));
        EXPECT_EQ(length == longest, table->KeyFitsInPage(*index)) << length;
      }
    }
    // A record-reference key (8 bytes, never a reference in separators).
    auto reference = TzkIndexDescriptor::CreateDetached(0, &TzkRefKeyDescriptor::StaticClassInfo(), 0, "R");
    reference->SetDuplicates(zkDuplicatesAllowed);
    EXPECT_TRUE(table->KeyFitsInPage(*reference));
  }
}

// ---- Sort ---------------------------------------------------------------------------

TEST_F(SqlTableProxySortTest, SortOfATemporaryTableAddsAnIndexAndReusesItForTheSameKey) {
  auto table = ResultTable({{"A", zktInt32}, {"T", zktNullString, 10}});
  Fill(*table, {{I(3), S("c")}, {I(1), S("a")}, {I(2), S("b")}, {I(1), S("a")}});
  ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, false, false));
  EXPECT_EQ(1, table->GetIndexCount());
  EXPECT_EQ("IndexOnAllFields", table->GetActiveIndexName());
  EXPECT_EQ((std::vector<std::string>{"1|a", "1|a", "2|b", "3|c"}), Texts(*table));
  ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, false, false));
  EXPECT_EQ(1, table->GetIndexCount());
}

TEST_F(SqlTableProxySortTest, AnIndexOfTheNameWithAnotherKeyIsNotReused) {
  auto table = ResultTable({{"T", zktNullString, 10}});
  Fill(*table, Rows1({S("b"), S("A"), S("a"), S("B")}));
  ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, false, false));
  EXPECT_EQ((std::vector<std::string>{"A", "a", "b", "B"}), FirstColumn(*table));
  ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, true, false));
  EXPECT_EQ((std::vector<std::string>{"A", "B", "a", "b"}), FirstColumn(*table));
  EXPECT_EQ(2, table->GetIndexCount());
  EXPECT_NE("IndexOnAllFields", table->GetActiveIndexName());
  // Each order finds its own index again.
  ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, false, false));
  EXPECT_EQ("IndexOnAllFields", table->GetActiveIndexName());
  ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, true, false));
  EXPECT_EQ(2, table->GetIndexCount());
  EXPECT_EQ((std::vector<std::string>{"A", "B", "a", "b"}), FirstColumn(*table));
}

TEST_F(SqlTableProxySortTest, WithoutAnIndexTheRecordsAreRewrittenInKeyOrder) {
  struct Case {
    const char* what;
    int32_t units;
    int32_t version;
  };
  // A key too wide for a 4096-byte page; a table level the cursor refuses
  // indexes for (12040).
  for (const Case c : {Case{"key too wide", 2000, 3}, Case{"table level 2", 10, 2}}) {
    SCOPED_TRACE(c.what);
    TzkDataDictionary dict;
    dict.SetVersion(c.version);
    dict.GetFieldsDescriptor()->AddField("T", "", nullptr, zktNullString, c.units, 0, false);
    dict.RemoveIndicesDescriptor();
    auto table = TemporaryOf(dict);
    Fill(*table, Rows1({S("c"), S("a"), S("b")}));
    ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, true, false));
    EXPECT_EQ(0, table->GetIndexCount());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), FirstColumn(*table));
  }
}

TEST_F(SqlTableProxySortTest, AResultTableWhoseKeyIsTooWideIsRewrittenInKeyOrder) {
  // A result table as the query layer makes it for ORDER BY or DISTINCT
  // over a wide text column: rows this wide are kept by the variable-length
  // record engine, and no index can hold the key, so the rows are rewritten
  // in key order where they are. Rows of many lengths span many blocks and
  // change length when rewritten; one row is there twice.
  auto table = ResultTable({{"T", zktNullString, 3000}, {"A", zktInt32}});
  std::mt19937 random(5);
  std::vector<Row> rows;
  std::vector<std::pair<std::string, int>> expected;
  for (int i = 0; i < 300; ++i) {
    std::string text(1 + random() % 2500, 'x');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    rows.push_back({S(text), I(i)});
    expected.emplace_back(text, i);
  }
  rows.push_back(rows[7]);
  expected.push_back(expected[7]);
  Fill(*table, rows);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> sorted;
  for (const auto& [text, id] : expected) sorted.push_back(text + "|" + std::to_string(id));
  // Long rows: a mismatch names its first row only.
  const auto expectRows = [](const std::vector<std::string>& want, const std::vector<std::string>& got) {
    ASSERT_EQ(want.size(), got.size());
    const auto diff = std::mismatch(want.begin(), want.end(), got.begin());
    EXPECT_TRUE(diff.first == want.end())
        << "first row out of order: " << (diff.first - want.begin()) << ", "
        << (diff.first == want.end() ? std::string() : diff.first->substr(0, 12) + " / " + diff.second->substr(0, 12));
  };
  ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, true, false));
  EXPECT_EQ(0, table->GetIndexCount());
  expectRows(sorted, Texts(*table));
  EXPECT_TRUE(table->HasDuplicates(nullptr, true));
  // DISTINCT keeps each row once (the copy's own physical order is that of
  // its record engine, so the rows are compared as a set).
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto distinct = table->CopyDistinct(nullptr, nullptr, true, false, false, 0, false);
  std::vector<std::string> kept = Texts(*distinct);
  std::sort(kept.begin(), kept.end());
  std::sort(sorted.begin(), sorted.end());
  expectRows(sorted, kept);
}

TEST_F(SqlTableProxySortTest, AFailureOtherThanARefusalPropagatesAndLeavesNoIndex) {
  TzkDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  dict.RemoveIndicesDescriptor();
  TzkServerRootTable* root = nullptr;
  ASSERT_EQ(0, Db().Folder()->CreateRootTable("", "", root, zkRootTableCursorTemp, &dict, 0));
  auto cursor = zkMakeServerObject<FailingSwitchCursor>(db_.get(), false, uint8_t{0}, zkOpenReadWrite, 0u, *root);
  FailingSwitchCursor& spy = *cursor;
  TzkSqlTableProxy table(nullptr, "", "", cursor.release(), false, zkSqlFormatSettings(1033));
  table.SetDatabaseProxy(&DbProxy());
  table.SetTemporary(true);
  Fill(table, Rows1({I(2), I(1)}));
  spy.failWith = zkErrTimeout;
  try {
    static_cast<void>(table.Sort(nullptr, table.IndexOnAllFieldsBuilder(), nullptr, false, false));
    FAIL() << "a time-out was swallowed";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(zkErrTimeout, e.GetErrorCode());
  }
  spy.failWith = 0;
  EXPECT_EQ(0, table.GetIndexCount());
  EXPECT_EQ(nullptr, root->Dictionary().GetIndicesDescriptor() ? root->Dictionary().GetIndicesDescriptor()->FindIndex(
                                                                     "IndexOnAllFields")
                                                               : nullptr);
}

TEST_F(SqlTableProxySortTest, AKeyColumnWithoutKeyFormIsACodeOfSort) {
  auto table = ResultTable({{"A", zktInt32}, {"M", zktBlobMemo}});
  Fill(*table, {{I(2), S("x")}, {I(1), S("y")}});
  const TzkSqlIndexBuilder byMemo{[](void*, TzkSqlContext*, const TzkBaseTableDescriptor&, void*, bool, bool,
                                     int32_t) {
                                    auto index = TzkIndexDescriptor::CreateDetached(
                                        0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, "ByMemo");
                                    static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(1);
                                    return index;
                                  },
                                  nullptr};
  EXPECT_EQ(zkErrNotSupported, table->Sort(nullptr, byMemo, nullptr, false, true));
  EXPECT_EQ(0, table->GetIndexCount());
  EXPECT_EQ((std::vector<std::string>{"2|x", "1|y"}), Texts(*table));
}

TEST_F(SqlTableProxySortTest, SortAssertsABuilder) {
  auto table = ResultTable({{"A", zktInt32}});
  try {
    static_cast<void>(table->Sort(nullptr, TzkSqlIndexBuilder{}, nullptr, false, false));
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("IzkBuilder not specified."));
  }
}

// ---- Extra indexes --------------------------------------------------------------------

// Restores the extra-index memory limit at the end of a scope.
class ExtraIndexMemoryLimit {
 public:
  explicit ExtraIndexMemoryLimit(int64_t bytes) : saved_(zkSqlSetExtraIndexMemoryLimit(bytes)) {}
  ~ExtraIndexMemoryLimit() { zkSqlSetExtraIndexMemoryLimit(saved_); }
  ExtraIndexMemoryLimit(const ExtraIndexMemoryLimit&) = delete;
  ExtraIndexMemoryLimit& operator=(const ExtraIndexMemoryLimit&) = delete;

 private:
  int64_t saved_;
};

// Filled at once, or deferred: made (and answering for its segments)
// empty, filled with the rows the table holds when first made active. In
// memory (no table made) or, past the memory limit, as a side table.
TEST_F(SqlTableProxySortTest, ExtraIndexIteratesInSideTableOrderWithTheRowsRecordIds) {
  for (const bool side : {false, true})
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(std::string(side ? "side table, " : "in memory, ") + (deferred ? "deferred" : "filled at once"));
    const ExtraIndexMemoryLimit limit(side ? 0 : int64_t{1} << 20);
    auto table = ResultTable({{"A", zktInt32}, {"B", zktNullString, 10}, {"C", zktInt32}});
    Fill(*table, {{I(1), S("q"), I(30)}, {I(2), S("p"), I(10)}, {I(3), S("r"), I(20)}, {I(4), S("P"), I(10)}});
    const size_t tables = FolderTables();
    ASSERT_TRUE(table->AddExtraIndex("XC", {"C", "B"}, deferred));
    EXPECT_EQ(tables + (side ? 1 : 0), FolderTables());
    EXPECT_TRUE(table->HasExtraIndexes());
    EXPECT_EQ(!deferred, table->IsExtraIndexFilled("XC"));
    EXPECT_FALSE(table->IsExtraIndexFilled("XD"));
    // A row added before the deferred index is read is one of its rows.
    if (deferred) Fill(*table, {{I(5), S("s"), I(40)}});
    // Record ids in insertion order.
    std::vector<int64_t> ids;
    {
      struct S {
        TzkSqlTableProxy* t;
        std::vector<int64_t>* ids;
      } s{table.get(), &ids};
      table->Iterate(nullptr, false, true, [](void* d, TzkSqlContext*) {
        auto& st = *static_cast<S*>(d);
        st.ids->push_back(st.t->GetRecordID());
        return true;
      }, &s);
    }
    ASSERT_EQ(deferred ? 5u : 4u, ids.size());
    EXPECT_EQ(1, table->GetIndexCount());
    std::string name;
    table->GetIndexName(0, name);
    EXPECT_EQ("XC", name);
    table->GetIndexName(1, name);
    EXPECT_EQ("$$$UnKnOwN$$$", name);
    // The segments name this table's columns.
    uint8_t duplicates = 9;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = true;
    table->GetIndexInfo("xc", duplicates, constraint, segments, count, filtered);
    EXPECT_EQ(zkDuplicatesAllowed, duplicates);
    EXPECT_FALSE(filtered);
    ASSERT_EQ(2, count);
    EXPECT_EQ(2, segments[0].fieldNumber);
    EXPECT_EQ(1, segments[1].fieldNumber);
    EXPECT_EQ(1, segments[1].isText);
    EXPECT_EQ(0, segments[1].ignoreCase);
    TzkSqlStringArray names;
    EXPECT_EQ(1, table->GetIndexesForField(*table->GetField(2), false, true, false, names));
    EXPECT_EQ("XC", names.at(0));
    EXPECT_EQ(!deferred, table->IsExtraIndexFilled("XC"));

    table->SetActiveIndex("XC");
    EXPECT_TRUE(table->IsExtraIndexFilled("XC"));
    struct Visit {
      TzkSqlTableProxy* t;
      std::vector<std::string> rows;
      std::vector<int64_t> ids;
    } visit{table.get(), {}, {}};
    table->Iterate(nullptr, false, false, [](void* d, TzkSqlContext*) {
      auto& v = *static_cast<Visit*>(d);
      TzkVariant a;
      v.t->GetField(0)->GetValue(nullptr, a);
      v.rows.push_back(a.AsAnsiString());
      v.ids.push_back(v.t->GetRecordID());
      return true;
    }, &visit);
    // C then B, case-sensitive: (10,"P") (10,"p") (20,"r") (30,"q"), and
    // (40,"s") when deferred.
    std::vector<std::string> rows{"4", "2", "3", "1"};
    std::vector<int64_t> order{ids[3], ids[1], ids[2], ids[0]};
    if (deferred) {
      rows.push_back("5");
      order.push_back(ids[4]);
    }
    EXPECT_EQ(rows, visit.rows);
    EXPECT_EQ(order, visit.ids);
    EXPECT_EQ(0, table->GetRecordID());
    // Ranges go to the side table; made active again, it is not filled twice.
    table->SetActiveIndex("XC");
    table->SetRangeToValue(I(10));
    EXPECT_EQ((std::vector<std::string>{"4", "2"}), FirstColumn(*table));
    ASSERT_EQ(0, table->ResetRange());
    EXPECT_EQ(rows.size(), FirstColumn(*table).size());
    table.reset();
    EXPECT_EQ(tables - 1, FolderTables());
  }
}

// The memory form answers every range as the side table's index does (an
// index of the engine over the same keys): the same record ids in the same
// order, both ways, for integer keys with duplicates and NULLs (grouped by
// hash for equalities, sorted for the rest) and text keys (always sorted).
// Equalities on the first field, then on both, then ranges: a grouped
// index meets another field count and other shapes after its first
// lookups.
TEST_F(SqlTableProxySortTest, MemoryExtraIndexAnswersEveryRangeAsTheSideTable) {
  auto table = ResultTable({{"A", zktInt32}, {"B", zktInt32}, {"T", zktNullString, 12}});
  std::mt19937 random(7);
  std::vector<Row> rows;
  const char* const words[] = {"a", "ab", "abc", "B", "b", "ba", "", "a "};
  for (int i = 0; i < 300; ++i) {
    const int a = static_cast<int>(random() % 12) - 3;
    const int b = static_cast<int>(random() % 5);
    rows.push_back({random() % 13 == 0 ? N() : I(a), random() % 11 == 0 ? N() : I(b),
                    random() % 9 == 0 ? N() : S(words[random() % 8])});
  }
  Fill(*table, rows);
  struct Range {
    std::vector<TzkVariant> low, high;
    int32_t lowCount, highCount;
    bool lowInclusive, highInclusive;
    int32_t partial;
  };
  const auto equal = [](std::vector<TzkVariant> v, int32_t count) {
    return Range{v, v, count, count, true, true, 0};
  };
  const std::vector<Range> integerRanges = {
      equal({I(3)}, 1),         equal({I(-3)}, 1),       equal({I(99)}, 1),        equal({N()}, 1),
      equal({I(2), I(4)}, 2),   equal({I(0), N()}, 2),   equal({I(5), I(9)}, 2),   equal({I(1)}, 1),
      {{I(1)}, {I(4)}, 1, 1, true, false, 0},            {{I(1)}, {I(4)}, 1, 1, false, true, 0},
      {{I(2), I(1)}, {I(2), I(3)}, 2, 2, false, false, 0}, {{I(5)}, {}, 1, 0, true, true, 0},
      {{}, {I(0)}, 0, 1, true, true, 0},                 {{I(4)}, {I(1)}, 1, 1, true, true, 0},
      equal({I(7), I(2)}, 2),   equal({I(7)}, 1),        {{}, {}, 0, 0, true, true, 0}};
  const std::vector<Range> textRanges = {
      equal({S("a")}, 1),                    equal({S("b")}, 1),  equal({N()}, 1), equal({S("zz")}, 1),
      {{S("a")}, {S("b")}, 1, 1, true, false, 0}, {{S("ab")}, {S("ab")}, 0, 0, true, true, 2},
      {{S("a")}, {S("a")}, 0, 0, true, true, 1},  equal({S("b"), I(3)}, 2)};
  // The record ids a range visits, forward then backward.
  const auto visit = [&](TzkSqlTableProxy& t, const Range& range) {
    t.SetRange(range.low, range.high, range.lowCount, range.highCount, range.lowInclusive, range.highInclusive,
               range.partial);
    std::vector<int64_t> ids;
    for (const bool backward : {false, true}) {
      struct V {
        TzkSqlTableProxy* t;
        std::vector<int64_t>* ids;
      } v{&t, &ids};
      t.Iterate(nullptr, backward, false, [](void* d, TzkSqlContext*) {
        auto& s = *static_cast<V*>(d);
        s.ids->push_back(s.t->GetRecordID());
        return true;
      }, &v);
      ids.push_back(-1);
    }
    EXPECT_EQ(0, t.ResetRange());
    return ids;
  };
  struct Case {
    const char* name;
    TzkSqlStringArray columns;
    const std::vector<Range>* ranges;
  };
  for (const Case& c : {Case{"AB", {"A", "B"}, &integerRanges}, Case{"TB", {"T", "B"}, &textRanges}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int64_t>> answers[2];
    for (const bool side : {true, false}) {
      const ExtraIndexMemoryLimit limit(side ? 0 : int64_t{1} << 20);
      const size_t tables = FolderTables();
      ASSERT_TRUE(table->AddExtraIndex(c.name, c.columns, true));
      EXPECT_EQ(tables + (side ? 1 : 0), FolderTables());
      table->SetActiveIndex(c.name);
      for (const Range& range : *c.ranges) answers[side].push_back(visit(*table, range));
      table->DropExtraIndex(c.name);
    }
    ASSERT_EQ(answers[0].size(), answers[1].size());
    size_t visited = 0;
    for (size_t i = 0; i < answers[0].size(); ++i) {
      EXPECT_EQ(answers[1][i], answers[0][i]) << "range " << i;
      visited += answers[0][i].size() - 2;
    }
    EXPECT_GT(visited, 300u);
  }
}

// A deferred index dropped before anything read through it: its side
// table goes, and the table reads as before.
TEST_F(SqlTableProxySortTest, ADeferredExtraIndexDroppedUnread) {
  for (const bool side : {false, true}) {
    SCOPED_TRACE(side ? "side tables" : "in memory");
    const ExtraIndexMemoryLimit limit(side ? 0 : int64_t{1} << 20);
    const uint64_t filled = zkSqlExtraIndexesFilledForTesting();
    auto table = ResultTable({{"A", zktInt32}, {"C", zktInt32}});
    Fill(*table, {{I(1), I(30)}, {I(2), I(10)}});
    const size_t tables = FolderTables();
    ASSERT_TRUE(table->AddExtraIndex("XC", {"C"}, true));
    ASSERT_TRUE(table->AddExtraIndex("XA", {"A", "C"}, true));
    EXPECT_EQ(tables + (side ? 2 : 0), FolderTables());
    table->DropExtraIndex("XC");
    EXPECT_FALSE(table->IndexExists("XC"));
    EXPECT_FALSE(table->IsExtraIndexFilled("XA"));
    table->DropExtraIndex("XA");
    EXPECT_FALSE(table->HasExtraIndexes());
    EXPECT_EQ(tables, FolderTables());
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), FirstColumn(*table));
    EXPECT_EQ(filled, zkSqlExtraIndexesFilledForTesting());
  }
}

TEST_F(SqlTableProxySortTest, ExtraIndexRefusals) {
  auto columns = Columns(
      {{"A", zktInt32}, {"B", zktInt32}, {"C", zktInt32}, {"D", zktInt32}, {"E", zktInt32}, {"W", zktNullString, 2000}});
  const int32_t keys[] = {0, 1, 2};
  auto table = DbProxy().CreateIndexedResultTable(nullptr, *columns, 3, keys, "AB");
  Fill(*table, {{I(1), I(2), I(3), I(4), I(5), S("w")}});
  const size_t tables = FolderTables();
  EXPECT_FALSE(table->AddExtraIndex("X", {"A", "B", "D"}));  // the leading pair leads an index
  EXPECT_TRUE(table->HasIndexStartingWith({"a", "b", "d"}, 2));
  EXPECT_FALSE(table->HasIndexStartingWith({"a", "b", "d"}, 3));
  EXPECT_FALSE(table->HasIndexStartingWith({"b", "a"}, 2));
  EXPECT_FALSE(table->HasIndexStartingWith({"a", "b", "c", "d"}, 2));  // more columns than segments
  EXPECT_FALSE(table->AddExtraIndex("X", {"B", "C", "D", "A"}));  // four columns
  EXPECT_FALSE(table->AddExtraIndex("X", {"W"}));                 // a key too wide
  EXPECT_EQ(tables, FolderTables());
  EXPECT_EQ(1, table->GetIndexCount());
  try {
    static_cast<void>(table->AddExtraIndex("ab", {"C"}));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ("An index named ab already exists on this table", std::string(e.what()));
  }
  ASSERT_TRUE(table->AddExtraIndex("X", {"E"}));
  try {
    static_cast<void>(table->AddExtraIndex("x", {"D"}));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ("An index named x already exists on this table", std::string(e.what()));
  }
  EXPECT_TRUE(table->HasIndexStartingWith({"E"}, 2));
  // Only unique indexes serve HasIndexWithinColumns; the extra one allows
  // duplicates.
  EXPECT_FALSE(table->HasIndexWithinColumns({"E"}, true));
}

TEST_F(SqlTableProxySortTest, IndexWithinColumnsNeedsAUniqueIndexWhoseSegmentsAllAreListed) {
  TzkDataDictionary dict;
  TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
  f.AddField("A", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("B", "", nullptr, zktInt32, 0, 0, false);
  TzkMainIndicesDescriptor& indices = *dict.EnsureIndicesDescriptor();
  auto* unique = indices.AddIndex("U", 0, zkDuplicatesNullOnly, {}, &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(unique->GetKeyDescriptor())->AddKeyField(0);
  static_cast<TzkCompKeyDescriptor*>(unique->GetKeyDescriptor())->AddKeyField(1);
  auto table = TemporaryOf(dict);
  EXPECT_TRUE(table->HasIndexWithinColumns({"b", "A"}, true));
  EXPECT_FALSE(table->HasIndexWithinColumns({"b", "A"}, false));  // mode 1 only with allow unique
  EXPECT_FALSE(table->HasIndexWithinColumns({"A"}, true));
  // A leading column with a unique index of its own refuses an extra index.
  EXPECT_FALSE(table->AddExtraIndex("X", {"A", "B"}));
}

// ---- Copies ----------------------------------------------------------------------------

TEST_F(SqlTableProxySortTest, CopyTopRowsCountsAndSkips) {
  auto table = ResultTable({{"A", zktInt32}});
  Fill(*table, Rows1({I(1), I(2), I(3), I(4), I(5)}));
  auto empty = ResultTable({{"A", zktInt32}});
  struct Case {
    int64_t count, skip;
    std::vector<std::string> rows;
    bool fromEmpty;
  };
  const std::vector<Case> cases{
      {0, 0, {}, false},          {-1, 0, {}, false},     {2, 0, {"1", "2"}, false}, {2, 3, {"4", "5"}, false},
      {10, 3, {"4", "5"}, false}, {1, 5, {}, false},      {1, 9, {}, false},         {3, -2, {"1", "2", "3"}, false},
      {3, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " skip " << c.skip << (c.fromEmpty ? " empty" : ""));
    auto copy = (c.fromEmpty ? *empty : *table).CopyTopRows(nullptr, c.count, c.skip, false, 0);
    EXPECT_TRUE(copy->IsTemporary());
    EXPECT_EQ(c.rows, FirstColumn(*copy));
  }
}

TEST_F(SqlTableProxySortTest, CopyRenamedRenamesTheFirstColumnsAndCopiesEveryRow) {
  auto table = ResultTable({{"A", zktInt32}, {"B", zktNullString, 5}, {"C", zktInt32}});
  Fill(*table, {{I(1), S("x"), N()}, {I(2), N(), I(7)}});
  auto copy = table->CopyRenamed({"X", "Y"}, 0);
  EXPECT_EQ("X", copy->GetField(0)->GetName());
  EXPECT_EQ("Y", copy->GetField(1)->GetName());
  EXPECT_EQ("C", copy->GetField(2)->GetName());
  EXPECT_EQ((std::vector<std::string>{"1|x|NULL", "2|NULL|7"}), Texts(*copy));
}

TEST_F(SqlTableProxySortTest, CopyDistinctKeepsNullsApartFromValuesAndCaseVariantsApart) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    bool caseSensitive;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"NULLs in the same columns", {{I(1), N()}, {I(1), N()}}, false, {"1|NULL"}},
      {"NULL against a value", {{I(1), N()}, {I(1), S("x")}}, false, {"1|NULL", "1|x"}},
      {"case variants", {{I(1), S("a")}, {I(1), S("A")}}, false, {"1|a", "1|A"}},
      {"a A a ignoring case", {{I(1), S("a")}, {I(1), S("A")}, {I(1), S("a")}}, false, {"1|a", "1|A"}},
      {"A a A a B ignoring case",
       {{I(1), S("A")}, {I(1), S("a")}, {I(1), S("A")}, {I(1), S("a")}, {I(1), S("B")}},
       false,
       {"1|A", "1|a", "1|B"}},
      {"a A a case-sensitive", {{I(1), S("a")}, {I(1), S("A")}, {I(1), S("a")}}, true, {"1|A", "1|a"}},
      {"sorted first", {{I(2), S("b")}, {I(1), S("a")}, {I(2), S("b")}}, false, {"1|a", "2|b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = ResultTable({{"A", zktInt32}, {"T", zktNullString, 10}});
    Fill(*table, c.rows);
    auto copy = table->CopyDistinct(nullptr, nullptr, c.caseSensitive, false, false, 0, false);
    EXPECT_EQ(c.expected, Texts(*copy));
  }
}

TEST_F(SqlTableProxySortTest, CopyDistinctFindsDuplicatesInALongRunOfCaseVariants) {
  // 24 case variants of "abcde" (a run longer than the in-place search),
  // then each variant again in reverse order: 24 rows stay.
  std::vector<Row> rows;
  std::vector<std::string> variants;
  for (int bits = 0; bits < 24; ++bits) {
    std::string text = "abcde";
    for (int k = 0; k < 5; ++k)
      if (bits & (1 << k)) text[static_cast<size_t>(k)] = static_cast<char>(text[static_cast<size_t>(k)] - 32);
    variants.push_back(text);
  }
  for (const std::string& v : variants) rows.push_back({S(v)});
  for (auto it = variants.rbegin(); it != variants.rend(); ++it) rows.push_back({S(*it)});
  auto table = ResultTable({{"T", zktNullString, 10}});
  Fill(*table, rows);
  auto copy = table->CopyDistinct(nullptr, nullptr, false, false, false, 0, false);
  EXPECT_EQ(variants, FirstColumn(*copy));
  EXPECT_TRUE(table->HasDuplicates(nullptr, false));
}

TEST_F(SqlTableProxySortTest, CopyDistinctComparesBlobColumnsOfNeighboursByValue) {
  auto table = ResultTable({{"A", zktInt32}, {"M", zktBlobMemo}});
  // Equal memos in different BLOBs are the same; the BLOBs are no part of
  // the order, so only neighbours are compared.
  Fill(*table, {{I(1), S("x")}, {I(1), S("x")}, {I(2), S("x")}, {I(2), S("y")}, {I(3), N()}, {I(3), N()}});
  EXPECT_THROW(static_cast<void>(table->CopyDistinct(nullptr, nullptr, true, false, false, 0, false)),
               EzkSqlTableProxyException);
  auto copy = table->CopyDistinct(nullptr, nullptr, true, true, true, 0, false);
  EXPECT_EQ((std::vector<std::string>{"1|x", "2|x", "2|y", "3|NULL"}), Texts(*copy));
}

TEST_F(SqlTableProxySortTest, HasDuplicatesIgnoresRowsWithNullsAndFindsInterleavedCaseDuplicates) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    bool caseSensitive;
    bool duplicates;
  };
  const std::vector<Case> cases{
      {"identical rows with a NULL", {{I(1), N()}, {I(1), N()}}, false, false},
      {"identical rows", {{I(2), S("x")}, {I(1), S("y")}, {I(2), S("x")}}, false, true},
      {"case variants", {{I(1), S("a")}, {I(1), S("A")}}, false, false},
      {"a A a ignoring case", {{I(1), S("a")}, {I(1), S("A")}, {I(1), S("a")}}, false, true},
      {"a A case-sensitive", {{I(1), S("a")}, {I(1), S("A")}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = ResultTable({{"A", zktInt32}, {"T", zktNullString, 10}});
    Fill(*table, c.rows);
    EXPECT_EQ(c.duplicates, table->HasDuplicates(nullptr, c.caseSensitive));
  }
  auto blobs = ResultTable({{"A", zktInt32}, {"M", zktBlobMemo}});
  EXPECT_THROW(static_cast<void>(blobs->HasDuplicates(nullptr, false)), EzkSqlTableProxyException);
}

TEST_F(SqlTableProxySortTest, SortedCopyKeepsBlobContentsAfterTheSourceIsFreed) {
  auto table = ResultTable({{"A", zktInt32}, {"M", zktBlobMemo}, {"Y", zktByteArray, 3}});
  Fill(*table, {{I(2), S("two"), N()}, {I(1), S("one"), N()}, {I(3), N(), N()}});
  auto copy = table->CreateSortedCopy(nullptr);
  table.reset();
  EXPECT_EQ("#SORTINDEX", copy->GetActiveIndexName());
  const auto& key =
      dynamic_cast<const TzkCompKeyDescriptor&>(*copy->FindIndexDescriptor("#SORTINDEX")->GetKeyDescriptor());
  ASSERT_EQ(2, key.GetKeyFieldCount());  // A and the byte array; not the memo
  EXPECT_EQ(2, key.GetKeyField(1)->GetFieldNumber());
  EXPECT_EQ((std::vector<std::string>{"1|one|NULL", "2|two|NULL", "3|NULL|NULL"}), Texts(*copy));
}

TEST_F(SqlTableProxySortTest, SortedCopyKeysTheFirst64SortableColumns) {
  std::vector<Column> columns{{"M", zktBlob}};
  for (int i = 0; i < 70; ++i) columns.push_back({zkFormat("C%d", i), zktInt16});
  auto table = ResultTable(columns);
  Row row{N()};
  for (int i = 0; i < 70; ++i) row.push_back(I(i));
  Fill(*table, {row});
  auto copy = table->CreateSortedCopy(nullptr);
  const auto& key =
      dynamic_cast<const TzkCompKeyDescriptor&>(*copy->FindIndexDescriptor("#SORTINDEX")->GetKeyDescriptor());
  ASSERT_EQ(64, key.GetKeyFieldCount());
  EXPECT_EQ(1, key.GetKeyField(0)->GetFieldNumber());
  EXPECT_EQ(64, key.GetKeyField(63)->GetFieldNumber());
  EXPECT_EQ(1u, Texts(*copy).size());
}

}  // namespace
