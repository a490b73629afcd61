// Sessions of one engine on one table at once: one writes in nested
// transactions and commits, another scans outside any transaction and in
// snapshot transactions (reading committed images while outer commits copy
// into them), a third reads inside transactions (its shared table link
// waits behind the writer's exclusive one, so the grant rule walks the
// writer's links while nested commits move them).
#include <atomic>
#include <latch>
#include <thread>

#include "zkllDeadline.h"
#include "zksrServerTableCursorTestUtils.h"

namespace {

class SharedTableTest : public TableCursorTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TableCursorTest::SetUp();
    TzkServerObjectPtr<TzkAbstractSession> other;
    ASSERT_EQ(0, engine_->OpenSession(other, "", 0, "", ""));
    session3_.reset(static_cast<TzkServerSession*>(other.release()));
  }
  void TearDown() override {
    own_.clear();
    dbs_.clear();
    session3_.reset();
    TableCursorTest::TearDown();
  }
  // A cursor of `session` on `table`, through a database of that session
  // on the table's folder.
  TzkServerTableCursor& OpenIn(TzkServerSession& session, TzkServerRootTable& table, uint32_t timeout) {
    dbs_.emplace_back();
    EXPECT_EQ(0, session.OpenDatabase(dbs_.back(), "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                      GetParam() ? "/data" : "#cursors"));
    own_.push_back(zkMakeServerObject<TzkServerTableCursor>(dbs_.back().get(), false, zkShareShared, zkOpenReadWrite,
                                                            timeout, table));
    EXPECT_EQ(0, own_.back()->SetFilterTimeout(kNoFilterTimeout));
    return *own_.back();
  }

  TzkServerObjectPtr<TzkServerSession> session3_;
  std::vector<TzkServerObjectPtr<TzkAbstractDatabase>> dbs_;
  std::vector<TzkServerObjectPtr<TzkServerTableCursor>> own_;
};

// Every thread waits up to a minute for a table link: only a lost wake
// (or a deadlock) could use it up, and then the test fails.
constexpr uint32_t kWaitMs = 60000;
constexpr int kRounds = 60;

TEST_P(SharedTableTest, NestedWriterScannerAndLockingReaderOnOneTable) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict, GetParam());
  TzkServerTableCursor& writer = OpenCursor(table, false, zkShareShared, zkOpenReadWrite, kWaitMs);
  TzkServerTableCursor& scanner = OpenIn(*session2_, table, kWaitMs);
  TzkServerTableCursor& reader = OpenIn(*session3_, table, kWaitMs);

  std::latch start(3);
  std::atomic<bool> done{false};
  std::vector<std::string> failures[3];

  std::thread writing([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      // Outer level, then a nested level that takes the table exclusively:
      // its commit hands the link to the outer level.
      if (Context(writer).StartTransaction(false, false) != 0 || Context(writer).StartTransaction(false, false) != 0) {
        failures[0].push_back("start " + Parked());
        break;
      }
      TRecord r = Record(writer, i, Tag("w", i));
      if (writer.Insert(false, r.data()) != 0) failures[0].push_back("insert " + Parked());
      if (Context(writer).Commit() != 0) failures[0].push_back("nested commit " + Parked());
      if (Context(writer).Commit() != 0) failures[0].push_back("commit " + Parked());
    }
    done = true;
  });
  std::thread scanning([&] {
    start.arrive_and_wait();
    size_t last = 0;
    for (int round = 0; !done.load(); ++round) {
      // Every other scan reads a snapshot (its link never waits for the
      // writer). A committed insert never disappears, and every row read is
      // whole.
      const bool snapshot = (round & 1) != 0;
      if (snapshot && Context(scanner).StartTransaction(false, true) != 0) {
        failures[1].push_back("snapshot " + Parked());
        break;
      }
      std::vector<int32_t> ids;
      TRecord r = Empty(scanner);
      if (scanner.SetToBegin() != 0) failures[1].push_back("begin " + Parked());
      while (scanner.Next(false, r.data()) == 0) {
        ids.push_back(Id(scanner, r));
        if (Name(scanner, r) != Tag("w", ids.back())) failures[1].push_back("torn row " + Name(scanner, r));
      }
      if (snapshot && Context(scanner).Commit() != 0) failures[1].push_back("snapshot end " + Parked());
      if (ids.size() < last) failures[1].push_back("rows went: " + std::to_string(ids.size()));
      last = ids.size();
    }
  });
  std::thread reading([&] {
    start.arrive_and_wait();
    while (!done.load()) {
      if (Context(reader).StartTransaction(false, false) != 0) {
        failures[2].push_back("start " + Parked());
        break;
      }
      TRecord r = Empty(reader);
      if (reader.SetToBegin() != 0) failures[2].push_back("begin " + Parked());
      const TzkErrorCode code = reader.Next(false, r.data());
      if (code != 0 && code != zkErrEndOfTable) failures[2].push_back("read " + Parked());
      if (Context(reader).Commit() != 0) failures[2].push_back("commit " + Parked());
    }
  });
  writing.join();
  scanning.join();
  reading.join();
  for (const auto& f : failures) EXPECT_EQ(std::vector<std::string>{}, f);
  EXPECT_EQ(static_cast<size_t>(kRounds), Ids(table).size());
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, SharedTableTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Disk" : "Memory"; });

}  // namespace
