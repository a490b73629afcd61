// The cost contract of result tables: with a cache that holds them, filling,
// sorting, DISTINCT, TOP, the renamed and sorted copies, an extra index and
// freeing make no file-system operation at all; and the SQL layer's per-row
// path (an iteration in place, the whole-record move, the append to the
// record batch) allocates nothing once warm. The server's insert of each
// full batch (a transaction level, block copies: once per 256 records) is
// not counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zksrFaultFileSystem.h"
#include "zksqlResultTableTestFixture.h"

namespace {
// Counts operator new calls of this executable while switched on.
std::atomic<bool> gCountNews{false};
std::atomic<uint64_t> gNews{0};
}  // namespace

// The replacements take memory from malloc and give it back with free (so
// AddressSanitizer still sees every block); not inlined, so that no
// inlined malloc is paired with a delete the compiler cannot see.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (gCountNews.load(std::memory_order_relaxed)) gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (gCountNews.load(std::memory_order_relaxed)) gNews.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// A table cursor that stops the count while the server inserts a batch.
class UncountedBatchCursor : public TzkServerTableCursor {
 public:
  using TzkServerTableCursor::TzkServerTableCursor;
  TzkErrorCode InternalInsertRecordBatch(TStream& stream) override {
    const bool counting = gCountNews.exchange(false);
    const TzkErrorCode code = TzkServerTableCursor::InternalInsertRecordBatch(stream);
    gCountNews = counting;
    ++batches;
    return code;
  }
  int32_t batches = 0;
};

class SqlResultTableCostsTest : public SqlResultTableTest {
 protected:
  std::unique_ptr<TzkSqlTableProxy> Source(int32_t rows) {
    auto table = ResultTable({{"A", zktInt32}, {"B", zktInt32}, {"T", zktNullString, 30}});
    std::vector<Row> values;
    for (int32_t i = 0; i < rows; ++i)
      values.push_back({I(i % 97), I(i), S(zkFormat("text %d", (i * 7919) % 50))});
    Fill(*table, values);
    return table;
  }
};

TEST_F(SqlResultTableCostsTest, ResultTableWorkMakesNoFileSystemOperation) {
  // Warm: the proxy, its folder and the temporary-table machinery exist.
  static_cast<void>(Source(10));
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opAll);
  {
    auto table = Source(2000);
    table->BeginBatch();
    Fill(*table, {{I(1), I(2), S("batched")}});
    table->EndBatch(false);
    ASSERT_EQ(0, table->Sort(nullptr, table->IndexOnAllFieldsBuilder(), nullptr, false, false));
    auto distinct = table->CopyDistinct(nullptr, nullptr, false, false, false, 0, true);
    auto top = table->CopyTopRows(nullptr, 100, 10, false, 0);
    auto renamed = distinct->CopyRenamed({"X"}, 0);
    auto sorted = renamed->CreateSortedCopy(nullptr);
    EXPECT_FALSE(sorted->HasDuplicates(nullptr, true));
    ASSERT_TRUE(top->AddExtraIndex("ByB", {"B"}));
    top->SetActiveIndex("ByB");
    EXPECT_EQ(100u, Texts(*top).size());
    ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
    Fill(*top, {{I(1), I(2), S("rolled back")}});
    DbProxy().Rollback();
  }
  EXPECT_EQ(0u, fs_.OperationCount());
}

// Result tables of every kind (static and variable records, with an
// index) are made, filled past one block and dropped with no file-system
// operation at all; the folder lists each only while its cursor lives.
TEST_F(SqlResultTableCostsTest, AResultTableIsMadeAndDroppedWithoutAFile) {
  static_cast<void>(Source(10));
  TzkServerFolder& folder = *Db().Folder();
  const size_t tablesBefore = folder.TableCount();
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opAll);
  const std::vector<Column> narrow = {{"A", zktInt32}, {"B", zktInt32}};
  const std::vector<Column> wide = {{"A", zktInt32}, {"T", zktNullString, 400}};
  const int32_t key[] = {1};
  for (int kind = 0; kind < 3; ++kind) {
    std::unique_ptr<TzkSqlTableProxy> table =
        kind == 2 ? DbProxy().CreateIndexedResultTable(nullptr, *Columns(narrow), 1, key, "ByB")
                  : ResultTable(kind == 0 ? narrow : wide);
    std::string name;
    ASSERT_EQ(0, table->GetCursor()->GetTableName(name));
    EXPECT_NE(folder.FindTable(name), nullptr) << kind;
    std::vector<Row> rows;
    for (int32_t i = 0; i < 1500; ++i) rows.push_back({I(i), kind == 1 ? S(std::string(300, 'x')) : I(-i)});
    Fill(*table, rows);
    EXPECT_EQ(1500u, Texts(*table).size()) << kind;
    table.reset();
    EXPECT_EQ(folder.FindTable(name), nullptr) << kind;
  }
  EXPECT_EQ(0u, fs_.OperationCount());
  EXPECT_EQ(tablesBefore, folder.TableCount());
}

TEST_F(SqlResultTableCostsTest, ThePerRowPathAllocatesNothingOnceWarm) {
  constexpr int32_t kRows = 10000;
  constexpr int32_t kWarm = 600;
  auto source = Source(kRows + kWarm);
  // The target as CreateResultTable makes it, over a cursor of the class above.
  TzkDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  dict.GetFieldsDescriptor()->AddField("B", "", nullptr, zktInt32, 0, 0, false);
  dict.GetFieldsDescriptor()->AddField("T", "", nullptr, zktNullString, 30, 0, false);
  dict.RemoveIndicesDescriptor();
  TzkServerRootTable* root = nullptr;
  ASSERT_EQ(0, Db().Folder()->CreateRootTable("", "", root, zkRootTableCursorTemp, &dict, 0));
  auto cursor = zkMakeServerObject<UncountedBatchCursor>(db_.get(), false, uint8_t{0}, zkOpenReadWrite, 0u, *root);
  UncountedBatchCursor& spy = *cursor;
  auto target = std::make_unique<TzkSqlTableProxy>(nullptr, "", "", cursor.release(), false, zkSqlFormatSettings(1033));
  target->SetDatabaseProxy(&DbProxy());
  target->SetTemporary(true);
  TzkSqlRecordCopier copier(false, 0);
  for (int32_t i = 0; i < source->GetFieldCount(); ++i) copier.AddField(*source->GetField(i), *target->GetField(i));
  struct State {
    TzkSqlTableProxy* target;
    TzkSqlRecordCopier* copier;
    int32_t rows = 0;
    uint64_t news = 0;
  } state{target.get(), &copier};
  target->BeginBatch();
  source->Iterate(nullptr, false, false, [](void* data, TzkSqlContext*) {
    auto& s = *static_cast<State*>(data);
    // Counting starts after the warm-up rows (buffers sized, pools filled).
    if (s.rows == kWarm) {
      gNews = 0;
      gCountNews = true;
    }
    s.target->InitRecord();
    s.copier->Copy();
    static_cast<void>(s.target->InsertRecord(false));
    ++s.rows;
    if (s.rows == kWarm + kRows) {
      gCountNews = false;
      s.news = gNews.load();
    }
    return true;
  }, &state);
  target->EndBatch(false);
  gCountNews = false;
  EXPECT_TRUE(copier.CopiesWholeRecord());
  EXPECT_EQ(kRows + kWarm, state.rows);
  EXPECT_EQ(0u, state.news);
  EXPECT_GE(spy.batches, kRows / zkSqlBatchRecords);
  EXPECT_EQ(static_cast<size_t>(kRows + kWarm), Texts(*target).size());
}

}  // namespace
