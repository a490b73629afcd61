// A restructure builds the target's indexes from the keys of the copied
// records (the bulk builder): both indexes read back as the source's did,
// and a new unique index over duplicate values fails the task with 9729
// and keeps the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zksrServerFolder.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrServerTasks.h"

namespace {

class RestructureBulkIndexesTest : public TableCursorTest {
 protected:
  TzkServerDatabase& Disk() { return static_cast<TzkServerDatabase&>(*diskDb_); }

  // `count` records in shuffled ID order; names repeat every 37 IDs.
  void Fill(const std::string& name, int32_t count) {
    auto dict = Dictionary();
    MakeTable(name, *dict, true);
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Disk().InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadWrite, 0, "")) << Parked();
    std::vector<int32_t> ids(static_cast<size_t>(count));
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(17));
    for (const int32_t id : ids) {
      TRecord r = Record(*c, id, Tag("n", id % 37));
      ASSERT_EQ(0, c->InternalInsert(false, zkInsertSetAutoInc, r.data())) << Parked();
    }
  }

  // The IDs in the order of an index.
  std::vector<int32_t> IdsBy(const std::string& table, const std::string& index) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    EXPECT_EQ(0, Disk().InternalOpenCursor(c, table, 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
    std::vector<int32_t> ids;
    if (!c) return ids;
    EXPECT_EQ(0, c->InternalSwitchToIndex(index, 0, false)) << Parked();
    EXPECT_EQ(0, c->InternalSetToBegin());
    TRecord r = Empty(*c);
    while (c->InternalNext(false, r.data()) == 0) ids.push_back(Id(*c, r));
    return ids;
  }

  // The test dictionary with a new field (so that every record is
  // converted), and a unique index over Name when asked.
  static std::unique_ptr<TzkDataDictionary> Changed(bool uniqueName) {
    auto dict = Dictionary();
    dict->GetFieldsDescriptor()->AddField("Note", "", nullptr, zktShortString, 10, 0, false);
    if (uniqueName) {
      TzkIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(
          "UniqueName", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo());
      static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(1, nullptr);
    }
    return dict;
  }

  static TzkTaskStatus Finish(TzkServerObjectPtr<TzkAbstractTaskInfo>& task) {
    task->WaitStopped();
    bool finished = false;
    TzkTaskStatus status;
    EXPECT_EQ(0, task->GetStatus(finished, status));
    EXPECT_TRUE(finished);
    return status;
  }
};

TEST_F(RestructureBulkIndexesTest, TheIndexesReadBackAsTheSourcesDid) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("T", 3000);
  const std::vector<int32_t> byId = IdsBy("T", "ByID");
  const std::vector<int32_t> byName = IdsBy("T", "ByName");
  ASSERT_EQ(byId.size(), 3000u);
  auto changed = Changed(false);
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Disk().RestructureTable("T", "", task, nullptr, changed.get())) << Parked();
  EXPECT_EQ(0, Finish(task).errorCode);
  task.reset();
  EXPECT_EQ(IdsBy("T", "ByID"), byId);
  // Equal names keep their order: the copy keeps the physical order.
  EXPECT_EQ(IdsBy("T", "ByName"), byName);
  // The loaded indexes take changes: a new record and a duplicate ID.
  TzkServerObjectPtr<TzkServerTableCursor> c;
  ASSERT_EQ(0, Disk().InternalOpenCursor(c, "T", 0, false, zkShareShared, zkOpenReadWrite, 0, ""));
  TRecord r = Record(*c, 5000, "new");
  EXPECT_EQ(0, c->InternalInsert(false, 0, r.data())) << Parked();
  TRecord again = Record(*c, 1500, "again");
  EXPECT_EQ(zkErrKeyViolation, c->InternalInsert(false, 0, again.data()));
  c.reset();
  EXPECT_EQ(IdsBy("T", "ByID").back(), 5000);
}

TEST_F(RestructureBulkIndexesTest, ANewUniqueIndexOverDuplicatesFailsAndKeepsTheSource) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("U", 200);
  const std::vector<int32_t> byId = IdsBy("U", "ByID");
  auto changed = Changed(true);
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Disk().RestructureTable("U", "", task, nullptr, changed.get())) << Parked();
  EXPECT_EQ(zkErrKeyViolation, Finish(task).errorCode);
  task.reset();
  EXPECT_EQ(IdsBy("U", "ByID"), byId);
  TzkServerFolder& folder = *Disk().Folder();
  EXPECT_NE(0, folder.TableExists("U_REST"));
  EXPECT_NE(0, folder.TableExists("U_Backup"));
}

}  // namespace
