// Link BLOBs read on one thread while another thread deletes, empties and
// recreates the linked table through the folder: the folder's close
// callback and the link handler's own opens must not wait on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "zkllStreams.h"
#include "zksrBlobLinkHandler.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursorTestUtils.h"

namespace {

constexpr int32_t kMemo = 3;

// Ends the process when the guarded work does not finish in time, so a
// deadlock fails the test run instead of hanging it. The limit only bounds
// a hang; no verdict depends on timing.
class TWatchdog {
 public:
  explicit TWatchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "deadlock: the link stress did not finish\n");
            std::_Exit(3);
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class TableCursorBlobThreadsTest : public TableCursorTest {
 protected:
  static std::unique_ptr<TzkDataDictionary> BlobDictionary() {
    auto dict = Dictionary();
    dict->GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlob, 0, 0, false);
    dict->AddBlobDescriptor();
    return dict;
  }

  // Creates table `name` with one BLOB holding `bytes` through a cursor of
  // the second session; the BLOB's number.
  TzkBlobNumber FillTable(const std::string& name, const std::string& bytes) {
    auto dict = BlobDictionary();
    TzkServerRootTable* table = nullptr;
    EXPECT_EQ(0, FolderOf(db_)->CreateRootTable(name, "", table, zkRootTableMemory, dict.get(), 0)) << Parked();
    if (!table) return 0;
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(db2_.get(), false, zkShareShared, zkOpenReadWrite, 0u,
                                                           *table);
    TzkBlobNumber number = 0;
    EXPECT_EQ(0, cursor->CreateBlob(kMemo, number));
    EXPECT_EQ(0, cursor->WriteBlob(kMemo, number, 0, static_cast<uint32_t>(bytes.size()), bytes.data()));
    return number;
  }
};

TEST_F(TableCursorBlobThreadsTest, LinkedReadsAgainstFolderDeleteAndEmpty) {
  const std::string bytes = "linked stress bytes";
  const TzkBlobNumber number = FillTable("Stress", bytes);
  auto dict = BlobDictionary();
  TzkServerRootTable& links = MakeTable("StressLinks", *dict);
  TzkServerTableCursor& reader = OpenCursor(links);
  TzkBlobNumber link = 0;
  ASSERT_EQ(0, reader.InternalCreateBlobLink("Stress", number, link)) << Parked();
  TzkServerFolder& folder = *FolderOf(db_);

  constexpr int kRounds = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> wrongBytes{0};
  std::atomic<int> folderFailures{0};
  {
    TWatchdog watchdog(std::chrono::seconds(120));
    std::thread readerThread([&] {
      while (!stop.load()) {
        uint32_t length = 0;
        TzkMemoryStream stream;
        TzkErrorCode code = reader.GetBlobLength(kMemo, link, length, false);
        if (code == 0) code = reader.ReadBlob(kMemo, link, 0, length, stream, false);
        // While the table is gone or empty the link answers a code; when
        // it answers 0 the bytes are the linked BLOB's.
        if (code == 0 && (length != 0 || stream.Size() != 0) &&
            std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())) != bytes)
          ++wrongBytes;
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      // Empty or delete the linked table while the reader may hold a link
      // cursor on it; both must close that cursor and succeed.
      const TzkErrorCode emptied = folder.EmptyTable("Stress", TStringList(), 0);
      const TzkErrorCode deleted = folder.DeleteTable("Stress", TStringList(), 0);
      if (emptied != 0 || deleted != 0) ++folderFailures;
      const TzkBlobNumber again = FillTable("StressNext", bytes);
      if (again != number) ++folderFailures;
      if (folder.RenameTable("StressNext", "Stress", 0, TStringList()) != 0) ++folderFailures;
    }
    stop.store(true);
    readerThread.join();
  }
  EXPECT_EQ(0, folderFailures.load());
  EXPECT_EQ(0, wrongBytes.load());
  uint32_t length = 0;
  ASSERT_EQ(0, reader.GetBlobLength(kMemo, link, length, false)) << Parked();
  EXPECT_EQ(bytes.size(), length);
}

// A reader of a link BLOB against other sessions that empty the linked
// table, refill it and open and free cursors on it: each open of the
// link's cursor checks the table's other cursors while they come and go
// (every empty closes the link's cursor, so the reader opens it again).
// Every call answers 0 or a code; afterwards the link reads the refilled
// BLOB.
TEST_F(TableCursorBlobThreadsTest, LinkedReadsAgainstOtherSessionsEmptyingAndOpening) {
  const std::string bytes = "refilled bytes";
  const TzkBlobNumber number = FillTable("Refilled", bytes);
  auto dict = BlobDictionary();
  TzkServerRootTable& links = MakeTable("RefilledLinks", *dict);
  TzkServerTableCursor& reader = OpenCursor(links);
  TzkBlobNumber link = 0;
  ASSERT_EQ(0, reader.InternalCreateBlobLink("Refilled", number, link)) << Parked();
  auto& other = static_cast<TzkServerDatabase&>(*db2_);
  TzkServerObjectPtr<TzkAbstractSession> third;
  ASSERT_EQ(0, engine_->OpenSession(third, "", 0, "", ""));
  TzkServerObjectPtr<TzkAbstractDatabase> thirdDb;
  ASSERT_EQ(0, third->OpenDatabase(thirdDb, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "#cursors"));
  // Empties the table and writes its BLOB again; 0 or the first code.
  auto refill = [&]() -> TzkErrorCode {
    if (const TzkErrorCode code = other.EmptyTable("Refilled", "")) return code;
    TzkServerObjectPtr<TzkAbstractCursor> opened;
    if (const TzkErrorCode code = other.OpenCursor(opened, "Refilled", false, 0, zkShareShared, zkOpenReadWrite, ""))
      return code;
    auto& cursor = static_cast<TzkServerTableCursor&>(*opened);
    TzkBlobNumber made = 0;
    if (const TzkErrorCode code = cursor.CreateBlob(kMemo, made)) return code;
    if (const TzkErrorCode code = cursor.WriteBlob(kMemo, made, 0, static_cast<uint32_t>(bytes.size()), bytes.data()))
      return code;
    return made == number ? 0 : 1;
  };

  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> wrongBytes{0};
  {
    TWatchdog watchdog(std::chrono::seconds(600));
    std::thread readerThread([&] {
      while (!stop.load()) {
        uint32_t length = 0;
        TzkMemoryStream stream;
        TzkErrorCode code = reader.GetBlobLength(kMemo, link, length, false);
        if (code == 0) code = reader.ReadBlob(kMemo, link, 0, length, stream, false);
        // The table may be emptied and refilled between the two calls: a
        // read may come out short (a BLOB just made, not yet written), but
        // what it gives is the start of the linked bytes.
        const std::string got(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
        if (code == 0 && (got.size() > length || got != bytes.substr(0, got.size()))) ++wrongBytes;
      }
    });
    // Cursors of a third session come and go on the table all the time.
    std::thread openerThread([&] {
      while (!stop.load()) {
        TzkServerObjectPtr<TzkAbstractCursor> opened;
        static_cast<void>(thirdDb->OpenCursor(opened, "Refilled", false, 0, zkShareShared, zkOpenReadOnly, ""));
      }
    });
    // The codes of the rounds depend on where the other threads are (an
    // empty refused while a cursor is open is a code): the verdict is that
    // no call crashes or answers wrong bytes.
    for (int round = 0; round < kRounds; ++round) static_cast<void>(refill());
    stop.store(true);
    readerThread.join();
    openerThread.join();
  }
  EXPECT_EQ(0, wrongBytes.load());
  ASSERT_EQ(0, refill()) << Parked();
  uint32_t length = 0;
  ASSERT_EQ(0, reader.GetBlobLength(kMemo, link, length, false)) << Parked();
  EXPECT_EQ(bytes.size(), length);
}

}  // namespace
