// Allocation failures over real table operations: for N = 1, 2, ... the Nth
// allocation of an insert/update/delete/commit sequence on a table with two
// indexes and BLOBs fails (engine allocations and operator new alike). Each
// failure must end the sequence with a clean error (an engine error or
// out-of-memory); the transaction is rolled back, the checker finds the
// table sound and its content is the state before the sequence (or after
// it, when the failure hit the commit after its changes were in place).
// Leaks show under AddressSanitizer at exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <new>

#include "zkllFormat.h"
#include "zkllMemoryManager.h"
#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

// operator new of this executable asks the injection too (it is off
// outside the loop below, and counts only the test's own thread). The
// replacements take memory from malloc and give it back with free (so
// AddressSanitizer still sees every block); they are not inlined, as g++
// would otherwise pair an inlined malloc with a delete it cannot see.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (zkAllocationFailsForTesting()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (zkAllocationFailsForTesting()) return nullptr;
  return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr uint8_t kAll = zkTableRecords | zkTableIndices | zkTableBlobs;
// The sanitizer build fails every fourth allocation point only (each point
// repeats the whole sequence).
#ifdef ZK_ADDRESS_SANITIZER
constexpr uint64_t kStride = 4;
#else
constexpr uint64_t kStride = 1;
#endif
const char* const kPath = "/db/t.zk1";

// The sequence under test.
void Sequence(TzkTestTable& table, TzkTestTransaction& t, bool& committing) {
  for (int32_t id = 41; id <= 43; ++id) zkWorkloadInsert(table, t, zkWorkloadRecord(id, 21));
  for (int32_t id : {3, 4}) static_cast<void>(zkWorkloadUpdate(table, t, zkWorkloadRecord(id, 22)));
  for (int32_t id : {5, 6}) static_cast<void>(zkWorkloadDelete(table, t, id));
  static_cast<void>(zkWorkloadDeleteMany(table, t, {8, 9, 11}, 80));
  committing = true;
  t.Commit();
}

class AllocationFailureTest : public ::testing::TestWithParam<TzkWorkloadLayout> {};

TEST_P(AllocationFailureTest, EveryFailedAllocationLeavesTheTableSound) {
  TzkStorageUnits units;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride use(fs);
  fs.CreateFolder("/db");
  TzkDataDictionary dictionary;
  zkMakeWorkloadDictionary(dictionary, GetParam());
  TzkTableFileOptions options;
  options.SyncAtCommit = true;
  std::vector<uint8_t> file, before, after;
  {
    TzkBufferManager manager("");
    zkBuildWorkloadTable(manager, dictionary, kPath, options, 40, 17);
    file = zkReadWholeFile(fs, kPath);
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary, kPath, kAll, options);
    before = zkReadTableContent(*table);
    TzkTestTransaction t(manager, false, true);
    bool committing = false;
    Sequence(*table, t, committing);
    after = zkReadTableContent(*table);
  }
  uint64_t points = 0;
  bool completed = false;
  for (uint64_t n = 1; !completed && n < 100000; n += kStride) {
    zkWriteWholeFile(fs, kPath, file);
    TzkBufferManager manager("");
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary, kPath, kAll, options);
    std::string error;
    bool committing = false;
    {
      TzkTestTransaction t(manager, false, true);
      zkFailAllocationForTesting(n);
      try {
        Sequence(*table, t, committing);
      } catch (const EzkBaseException& e) {
        error = e.what();
      } catch (const EOutOfMemory& e) {
        error = e.what();
      } catch (const std::bad_alloc&) {
        error = "bad_alloc";
      } catch (const std::exception& e) {
        zkStopAllocationFailuresForTesting();
        FAIL() << "allocation " << n << ": not a clean error: " << e.what();
      }
      const uint64_t injected = zkAllocationFailuresForTesting();
      zkStopAllocationFailuresForTesting();
      if (injected == 0) {
        completed = true;
        ASSERT_EQ(error, "") << "allocation " << n;
      } else {
        ++points;
        ASSERT_NE(error, "") << "allocation " << n << " failed but the sequence reported success";
        if (!t.Ended()) t.Rollback();
      }
    }
    const TzkTableCheckResult check = zkCheckTable(*table);
    ASSERT_TRUE(check.Findings.empty()) << "allocation " << n << " (" << error << "): "
                                        << zkFindingsText(check.Findings);
    const std::vector<uint8_t> content = zkReadTableContent(*table);
    if (completed || (committing && content == after)) {
      ASSERT_EQ(content, after) << "allocation " << n;
    } else {
      ASSERT_EQ(content, before) << "allocation " << n << " (" << error << ")";
    }
    table->Close();
  }
  EXPECT_TRUE(completed);
  std::cout << zkFormat("allocation failures (%s): %d failure points tried, each clean",
                        GetParam() == TzkWorkloadLayout::StaticSimple ? "static/simple" : "variable/segmented",
                        static_cast<int64_t>(points))
            << std::endl;
  RecordProperty("AllocationFailurePoints", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(Layouts, AllocationFailureTest,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const auto& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? "StaticSimple" : "VariableSegmented";
                         });

}  // namespace
