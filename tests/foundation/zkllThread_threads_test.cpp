/*
 * Exercises the thread wrapper through two small thread classes, one with separate initialize,
 * work and finalize steps and one that loops until told to stop. The tests follow a thread from
 * creation through Start, Terminate and WaitFor to its destruction, and check which thread runs
 * the work and where an exception ends up. Worker and test share traces, counters and flags that
 * belong to the test. These are declared before the thread object that refers to them, so that
 * they outlive it.
 */
#include "zkllThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "zkllSync.h"

namespace {

using namespace std::chrono_literals;

// Records what ran on the thread; shared with the test so that it survives
// the thread object.
struct TTrace {
  // Atomics, because the worker writes them while the test may be reading.
  std::atomic<bool> initialized{false}, executed{false}, finalized{false}, handled{false}, destroyed{false};
  std::atomic<uint32_t> workThread{0}, terminateThread{0};
  // A plain string with no lock, so it may be read only once the worker has ended; the test does
  // so after WaitFor.
  std::string handledMessage;
  TzkEvent done{true};
};

enum class TFail { None, Init, WorkEngine, WorkForeign };

class TTestInitThread : public TzkInitThread {
 public:
  TTestInitThread(TTrace& trace, TFail fail, std::string name = {})
      : TzkInitThread(zkThreadPriorityNormal, std::move(name)), trace_(trace), fail_(fail) {}
  ~TTestInitThread() override {
    // Set before the signal, so that a test woken by done finds destroyed already true.
    trace_.destroyed = true;
    trace_.done.Signal();
  }

 protected:
  void InitializeThread() override {
    // Set before the throw, so a test can tell an initialization that failed from one that was not
    // reached.
    trace_.initialized = true;
    if (fail_ == TFail::Init) throw EzkSyncException(15461, "init failed");
  }
  void ExecuteThread() override {
    trace_.executed = true;
    trace_.workThread = zkCurrentThreadId();
    // The two throws differ in kind: the engine exception is passed to HandleException, while
    // std::runtime_error lies outside that hierarchy and becomes the thread's FatalException.
    if (fail_ == TFail::WorkEngine) throw EzkBaseException(8455, "work failed");
    if (fail_ == TFail::WorkForeign) throw std::runtime_error("foreign");
  }
  void FinalizeThread() override { trace_.finalized = true; }
  void HandleException(const Exception& e) override {
    trace_.handledMessage = e.Message();
    trace_.handled = true;
  }

 private:
  TTrace& trace_;
  TFail fail_;
};

// A plain thread that works until it is asked to terminate.
class TLoopThread : public TzkThread {
 public:
  explicit TLoopThread(std::atomic<int>& loops, bool suspended = false, std::atomic<bool>* destroyed = nullptr)
      : TzkThread(suspended, zkThreadPriorityBelowNormal), loops_(loops), destroyed_(destroyed) {}
  ~TLoopThread() override {
    if (destroyed_) *destroyed_ = true;
  }

 protected:
  void InnerExecute() override {
    seenPriority_ = zkGetThreadPriority();
    // If Terminate comes before the first check, the body is skipped and the return value is still
    // 42.
    while (!Terminated()) {
      ++loops_;
      std::this_thread::sleep_for(1ms);
    }
    SetReturnValue(42);
  }

 public:
  // Starts at 99, which no test expects, so a match proves that the worker stored its own
  // priority.
  std::atomic<TzkThreadPriority> seenPriority_{99};

 private:
  std::atomic<int>& loops_;
  std::atomic<bool>* destroyed_;
};

TEST(zkllThread, InitExceptionReachesCreatorWithClassCodeAndMessage) {
  TTrace trace;
  try {
    TzkThread::Create<TTestInitThread>(trace, TFail::Init);
    FAIL() << "creation did not raise";
  } catch (const EzkBaseException& e) {
    EXPECT_STREQ(e.ClassName(), "EzkSyncException");
    // The cast shows that the C++ type itself crossed from the worker to the creator, not only the
    // class name text, so callers can catch the specific class.
    EXPECT_NE(dynamic_cast<const EzkSyncException*>(&e), nullptr);
    EXPECT_EQ(e.GetErrorCode(), 15461u);
    EXPECT_EQ(EzkSyncException(15461, "init failed").Message(), e.Message());
  }
  EXPECT_TRUE(trace.initialized);
  EXPECT_FALSE(trace.executed);   // the work never runs
  EXPECT_FALSE(trace.finalized);
  EXPECT_TRUE(trace.destroyed);   // the failed object was freed (after joining)
}

TEST(zkllThread, InitThreadRunsWorkAndFinalizesEvenWhenWorkRaises) {
  struct Case {
    TFail fail;
    bool handled;  // engine exceptions reach HandleException
    bool fatal;    // foreign ones end the thread as its fatal exception
  };
  for (Case c : {Case{TFail::None, false, false}, Case{TFail::WorkEngine, true, false},
                 Case{TFail::WorkForeign, false, true}}) {
    // Declared before t and so destroyed after it: the thread's destructor still writes destroyed
    // and signals done.
    TTrace trace;
    auto t = TzkThread::Create<TTestInitThread>(trace, c.fail);
    EXPECT_TRUE(trace.initialized);  // creation returned after initialisation
    // Joins the worker first; only then are the flags final and the message string free to read.
    t->WaitFor();
    EXPECT_TRUE(trace.executed);
    EXPECT_TRUE(trace.finalized);
    EXPECT_EQ(trace.handled.load(), c.handled);
    EXPECT_EQ(t->FatalException() != nullptr, c.fatal);
    EXPECT_TRUE(t->Finished());
    EXPECT_NE(trace.workThread.load(), zkCurrentThreadId());
    if (c.handled) {
      EXPECT_NE(trace.handledMessage.find("work failed"), std::string::npos);
    }
  }
}

TEST(zkllThread, NameIsTheClassNameUnlessGiven) {
  TTrace a, b;
  auto unnamed = TzkThread::Create<TTestInitThread>(a, TFail::None);
  auto named = TzkThread::Create<TTestInitThread>(b, TFail::None, "Flusher");
  EXPECT_EQ(unnamed->Name(), "TTestInitThread");
  EXPECT_EQ(named->Name(), "Flusher");
}

TEST(zkllThread, DestroyingAnOwnedThreadTerminatesAndJoinsIt) {
  std::atomic<int> loops{0};
  auto t = TzkThread::Create<TLoopThread>(loops);
  while (loops.load() < 3) std::this_thread::sleep_for(1ms);
  // At least three loops have been counted by now, and the priority is stored before the loop
  // begins, so the value is already there.
  EXPECT_EQ(t->seenPriority_.load(), zkThreadPriorityBelowNormal);
  t.reset();  // returns only once the work has seen Terminated and ended
  const int after = loops.load();
  // Loops are about 1 ms apart, so a worker that was still alive would raise the counter several
  // times in this pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loops.load(), after);
}

TEST(zkllThread, SuspendedThreadRunsOnlyAfterStartAndWaitForGivesReturnValue) {
  std::atomic<int> loops{0};
  auto t = TzkThread::Create<TLoopThread>(loops, true);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loops.load(), 0);
  t->Start();
  EXPECT_THROW(t->Start(), EAssertionFailed);
  while (loops.load() == 0) std::this_thread::sleep_for(1ms);
  // The loop has been seen running, so the 42 below comes from a worker that stopped because of
  // this request.
  t->Terminate();
  EXPECT_EQ(t->WaitFor(), 42);
}

TEST(zkllThread, FreeOnTerminateThreadFreesItself) {
  TTrace trace;
  TzkThread::CreateFreeOnTerminate<TTestInitThread>(trace, TFail::None);
  // The test holds no pointer to the thread, so the event is its only sign of the end. The 60
  // second limit turns a lost thread into a failure instead of a hang.
  EXPECT_EQ(trace.done.TryWait(TzkTimeout::Ms(60000)), TzkWaitResult::Signaled);
  EXPECT_TRUE(trace.executed);
  EXPECT_TRUE(trace.destroyed);
}

TEST(zkllThread, FreeOnTerminateInitFailureRaisesAndFreesOnce) {
  TTrace trace;
  // There is no wait on done here: the object must already be freed when the exception reaches the
  // caller.
  EXPECT_THROW(TzkThread::CreateFreeOnTerminate<TTestInitThread>(trace, TFail::Init), EzkSyncException);
  EXPECT_TRUE(trace.destroyed);
  EXPECT_FALSE(trace.executed);
}

TEST(zkllThread, ThreadFreedFromItsOwnOnTerminateDoesNotJoinItself) {
  std::atomic<int> loops{0};
  std::atomic<bool> destroyed{false};
  std::promise<uint32_t> freedOn;
  // Created suspended so that OnTerminate is in place before the worker can end.
  auto holder = TzkThread::Create<TLoopThread>(loops, true, &destroyed);
  // The worker empties holder from the handler, so the test goes through a raw pointer. It stays
  // valid up to the Terminate call, because the loop cannot end before that.
  TLoopThread* t = holder.get();
  t->OnTerminate = [&](TzkThread&) {
    // The handler is part of the object it frees: copy what it needs first.
    std::promise<uint32_t>& done = freedOn;
    holder.reset();  // frees the object on its own thread
    done.set_value(zkCurrentThreadId());
  };
  t->Start();
  t->Terminate();
  auto f = freedOn.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_NE(f.get(), zkCurrentThreadId());
  EXPECT_TRUE(destroyed);
}

TEST(zkllThread, OnTerminateRunsOnTheEndingThread) {
  std::atomic<int> loops{0};
  auto t = TzkThread::Create<TLoopThread>(loops, true);
  std::atomic<uint32_t> ranOn{0};
  uint32_t workerId = 0;
  t->OnTerminate = [&](TzkThread& self) {
    ranOn = zkCurrentThreadId();
    // The thread already counts as finished while the handler runs.
    EXPECT_TRUE(self.Finished());
  };
  t->Start();
  t->Terminate();
  t->WaitFor();
  workerId = ranOn.load();
  // Still 0 would mean that WaitFor returned before the handler had run.
  EXPECT_NE(workerId, 0u);
  EXPECT_NE(workerId, zkCurrentThreadId());
}

TEST(zkllThread, CheckErrorRaisesTheThreadsExceptionClass) {
  std::atomic<int> loops{0};
  TTrace trace;
  // This thread is never started, so its destructor also has to cope with a worker that is still
  // suspended.
  auto plain = TzkThread::Create<TLoopThread>(loops, true);
  auto init = TzkThread::Create<TTestInitThread>(trace, TFail::None);
  EXPECT_NO_THROW(plain->CheckError(0));
  try {
    plain->CheckError(8455);
    FAIL();
  } catch (const EzkBaseException& e) {
    EXPECT_STREQ(e.ClassName(), "EzkThread");
    EXPECT_EQ(e.GetErrorCode(), 8455u);
  }
  try {
    init->CheckError(8455);
    FAIL();
  } catch (const EzkThread& e) {
    // Caught as EzkThread but named EzkInitThread: the init thread raises a class derived from the
    // plain thread's one, so one handler covers both.
    EXPECT_STREQ(e.ClassName(), "EzkInitThread");
  }
}

TEST(zkllThread, PriorityNamesAndNumbers) {
  struct Case {
    TzkThreadPriority value;
    const char* text;
  };
  // Values with a name convert to that name, others to plain decimal text, and both forms parse
  // back: 5 gives "5" and "5" gives 5.
  const Case cases[] = {{-15, "IDLE"},        {-2, "LOWEST"},         {-1, "BELOW_NORMAL"},
                        {0, "NORMAL"},        {1, "ABOVE_NORMAL"},    {2, "HIGHEST"},
                        {15, "TIME_CRITICAL"}, {5, "5"},               {-7, "-7"}};
  for (const Case& c : cases) {
    EXPECT_EQ(zkThreadPriorityToString(c.value), c.text);
    EXPECT_EQ(zkStringToThreadPriority(c.text), c.value) << c.text;
  }
  EXPECT_EQ(zkStringToThreadPriority("above_normal"), 1);
  // The whole text must be a number or a known name; "1x" is refused although it starts with a
  // digit.
  for (const char* bad : {"", "FAST", "1x", "-"}) EXPECT_THROW(zkStringToThreadPriority(bad), EConvertError) << bad;
}

}  // namespace
