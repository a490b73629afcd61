// The server asks for a target cursor from another session's thread: while
// a check runs the engine keeps it (and does not wait), afterwards it lets
// it go and the next check opens a new one.
#include <gtest/gtest.h>

#include <thread>

#include "zkllBde.h"
#include "zksrRefIntegrityTestFixture.h"

namespace {

TEST(RefIntegrityEngineThreads, ACloseRequestDuringACheckKeepsTheCursorAndOneAfterItFreesIt) {
  TzkRefTables tables;
  tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
  TzkDataDictionary& detail = tables.AddTable("Detail", {"ID", "MasterID"}, {});
  TzkRefTables::AddReference(detail, TzkTableTargetCursorDescriptor::StaticClassInfo(), "Master", "ByID", {1},
                             {&TzkTargetRequiredActionDescriptor::StaticClassInfo()});
  tables.Put("Master", {1});
  auto cursor = tables.Open("Detail");
  std::vector<uint8_t> record = tables.Record("Detail", {10, 1});
  ASSERT_EQ(cursor->Insert(false, record.data()), 0u);
  TzkFakeCursor* target = tables.lastCursor["Master"];
  ASSERT_NE(target, nullptr);

  // A request while the check walks the target range.
  int duringCheck = -1;
  target->onNext = [&] {
    std::thread other([&] { duringCheck = target->RequestClose() ? 1 : 0; });
    other.join();
  };
  record = tables.Record("Detail", {11, 1});
  ASSERT_EQ(cursor->Insert(false, record.data()), 0u);
  EXPECT_EQ(duringCheck, 0);
  target->onNext = nullptr;

  // A request between checks: the engine frees the cursor.
  bool afterCheck = false;
  std::thread other([&] { afterCheck = target->RequestClose(); });
  other.join();
  EXPECT_TRUE(afterCheck);
  tables.lastCursor.erase("Master");

  // The next check opens the target again.
  record = tables.Record("Detail", {12, 2});
  const TzkErrorCode code = cursor->Insert(false, record.data());
  EXPECT_EQ(code, zkErrMasterMissing);
  EXPECT_NE(tables.lastCursor["Master"], nullptr);
  EXPECT_EQ(tables.Rows("Detail"), "10/1 11/1");
}

}  // namespace
