// A table's close request calls a cursor's close callback with the table's
// padlock let go: the cursor's owner on another thread neither takes the
// cursor out of the table nor changes its callback until that call ends,
// so the callback's data is still there when the call reads it.
#include <atomic>
#include <memory>
#include <thread>

#include "zksrServerTableTestUtils.h"

namespace {

// What a close callback reads: freed by the cursor's owner once the cursor
// left its table or lost its callback.
struct TCallbackData {
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<int> calls{0};
};

// A cursor whose close callback is handed out with its data (read under
// the padlock, called without it).
class TDataCursor : public TzkTableCursorEntry {
 public:
  TDataCursor(TzkServerBaseTable& table, TCallbackData* data) : table_(table), data_(data) { table.AddCursor(*this); }
  ~TDataCursor() override { Leave(); }
  void Leave() noexcept { table_.RemoveCursor(*this); }
  // The owner's change of the callback: under the padlock, after any call
  // of another thread ended.
  void ClearCallback() {
    TzkPadlockGuard guard(table_.Padlock());
    table_.WaitForOtherCloseCalls(*this, guard);
    data_ = nullptr;
  }
  bool HasCloseCallback() const override { return data_ != nullptr; }
  TzkCursorCloseCallback CloseCallbackOf(void*& data, TzkAbstractCursor*& cursor) override {
    data = data_;
    cursor = nullptr;
    return &Called;
  }

 private:
  // Holds until the test lets it go, then touches its data.
  static bool Called(void* data, TzkAbstractCursor*) {
    auto* state = static_cast<TCallbackData*>(data);
    state->entered.store(true);
    while (!state->go.load()) std::this_thread::yield();
    state->calls.fetch_add(1);
    return false;
  }

  TzkServerBaseTable& table_;
  TCallbackData* data_;
};

class ServerCloseCallsThreadsTest : public ServerTableTest {};

// The owner's step (leaving the table, clearing the callback) waits for a
// close request's call already under way on another thread: the callback's
// data may go once the step is through. (A callback's own steps on its
// thread go on at once: ServerRootTableTest.CanClose.)
TEST_F(ServerCloseCallsThreadsTest, AnOwnersStepWaitsForACallOfAnotherThread) {
  for (const bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "leaves the table" : "clears the callback");
    TzkServerRootTable& table = MakeTable(leave ? "Leave" : "Clear", zkRootTableDisk);
    auto data = std::make_unique<TCallbackData>();
    TDataCursor cursor(table, data.get());
    std::thread request([&] { static_cast<void>(table.CanClose(true, true, 0)); });
    while (!data->entered.load()) std::this_thread::yield();
    std::atomic<bool> stepDone{false};
    std::thread owner([&] {
      if (leave) cursor.Leave();
      else cursor.ClearCallback();
      stepDone.store(true);  // from here the owner could free the data
    });
    // The owner's step either waits for the call or (wrongly) is through.
    while (table.CloseCallWaiters() == 0 && !stepDone.load()) std::this_thread::yield();
    EXPECT_FALSE(stepDone.load());
    data->go.store(true);
    request.join();
    owner.join();
    EXPECT_TRUE(stepDone.load());
    EXPECT_EQ(0, table.CloseCallWaiters());
  }
}

}  // namespace
