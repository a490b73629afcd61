// BLOBs read piece by piece on several threads while a writer appends to
// them: the engines' remembered positions are shared by every reader of the
// table, and each reader must still see the committed bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zksrBlobTestSupport.h"
#include "zksrTestTransaction.h"

namespace {

class BlobStreamingThreadsTest : public BlobEngineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { SetUpTable(GetParam()); }
};

TEST_P(BlobStreamingThreadsTest, ReadersInPiecesBesideAWriterAppending) {
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(1);
  constexpr size_t kSize = 600000;
  std::vector<std::vector<uint8_t>> models;
  std::vector<TzkBlobNumber> numbers(3);
  {
    TzkTestTransaction t(manager_);
    for (size_t b = 0; b < numbers.size(); ++b) {
      models.push_back(zkBlobPattern(kSize, static_cast<uint32_t>(50 + b)));
      engine_->CreateBlob(t, numbers[b]);
      engine_->WriteBlob(t, 0, models[b].data(), static_cast<uint32_t>(kSize), numbers[b]);
    }
    t.Commit();
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 4 && !failed; ++round) {
        const size_t b = static_cast<size_t>(r + round) % numbers.size();
        for (size_t at = 0; at < kSize && !failed; at += 5000) {
          TzkMemoryStream stream;
          if (engine_->ReadBlob(nullptr, static_cast<uint32_t>(at), stream, nullptr, nullptr, 5000, numbers[b]) != 0 ||
              stream.Size() != 5000 ||
              std::memcmp(stream.Memory(), models[b].data() + at, 5000) != 0)
            failed = true;
        }
      }
    });
  }
  // The writer appends to the first BLOB in pieces and rolls back, so the
  // committed bytes the readers see never change.
  const std::vector<uint8_t> more = zkBlobPattern(200000, 60);
  for (int round = 0; round < 3; ++round) {
    TzkTestTransaction t(manager_);
    for (size_t at = 0; at < more.size(); at += 7000) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(7000, more.size() - at));
      engine_->WriteBlob(t, static_cast<uint32_t>(kSize + at), more.data() + at, n, numbers[0]);
    }
    t.Rollback();
    engine_->AfterRollback(t);
  }
  for (auto& th : readers) th.join();
  EXPECT_FALSE(failed);
}

INSTANTIATE_TEST_SUITE_P(Engines, BlobStreamingThreadsTest, ::testing::Values("wd2fQhonpmn", "zk1xSimple"),
                         [](const auto& info) {
                           return std::string(info.param) == "zk1xSimple" ? std::string("Simple")
                                                                           : std::string("Segmented");
                         });

}  // namespace
