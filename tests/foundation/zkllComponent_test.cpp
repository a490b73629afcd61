/*
 * Exercises the component base classes by running small test components and comparing what they
 * record with exact expected sequences. Steppers write to a shared journal from their state hooks
 * and observers write to it when a notification arrives, so the journal shows how announcements,
 * hooks and releases interleave. A memory log collects the entries that failures and log calls
 * produce, while callbacks and the failIn field make a chosen step veto or fail. Tests often clear
 * the journal after a set-up phase, then check journal, state and log together. Parked errors, the
 * wall clock and the class registry outlive a single test, so whatever changes them has to be
 * undone.
 */
#include "zkllComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zkllStreams.h"

namespace component_test {

using TJournal = std::vector<std::string>;

std::string StateText(uint8_t s) { return zkStateDisplayName(static_cast<TzkComponentState>(s)); }

// Records the notifications it receives; may veto or fail on demand.
class TObserver : public TzkComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  explicit TObserver(TJournal& journal, std::string tag = "obs") : journal_(journal), tag_(std::move(tag)) {}

  // Journals first, then runs the callback, then passes the notification to the base handler,
  // which does the unlinking and spreading that the tests rely on. A callback that throws
  // therefore leaves its line in the journal but keeps the base handler from running.
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override {
    std::string line = tag_ + ":" + std::to_string(code);
    if ((code == zkcnBeforeStateChange || code == zkcnAfterStateChange) && data != nullptr) {
      // Both state notifications carry two bytes, the old state and then the new one, so a start
      // step adds "Stopped>Started". Other codes are journaled by number alone, since their data
      // may have another type, such as the list sent with zkcnSpread, or be null.
      const auto* s = static_cast<const uint8_t*>(data);
      line += " " + StateText(s[0]) + ">" + StateText(s[1]);
    }
    journal_.push_back(line);
    if (onReceive) onReceive(sender, code, data);
    TzkComponent::ReceiveNotification(sender, code, data);
  }

  std::function<void(TzkComponent*, uint8_t, const void*)> onReceive;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    // The name is read here, so a component must still have it when its removal is told. An
    // unnamed component leaves nothing after the blank, as in "late:removed ".
    if (operation == opRemove) journal_.push_back(tag_ + ":removed " + component->Name());
  }

 private:
  TJournal& journal_;
  std::string tag_;
};

// Built on the first call and then shared, so the record's address identifies the class. The
// second argument has to name the direct ancestor, because InheritsFrom and the companion lookup
// depend on that chain.
const TzkClassInfo& TObserver::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TObserver", &TzkComponent::StaticClassInfo());
  return info;
}

// A state component that journals its steps and can be told to fail one.
class TStepper : public TzkStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  explicit TStepper(TJournal& journal, std::string tag) : journal_(journal), tag_(std::move(tag)) {}

  std::string failIn;  // "init", "start", "stop" or "final"
  // DependsOn compares addresses only and never dereferences an entry. Listing a component here is
  // not enough for the state machine to follow it; the tests also link the two.
  std::vector<const TzkComponent*> dependencies;
  bool uptime = false;

  bool DependsOn(const TzkComponent* c) const override {
    return std::find(dependencies.begin(), dependencies.end(), c) != dependencies.end();
  }
  bool HasUptime() const override { return uptime; }

 protected:
  void DoInitialize() override { Record("init"); }
  void DoStart() override { Record("start"); }
  void DoStop() override { Record("stop"); }
  void DoFinalize() override { Record("final"); }

 private:
  // Journals before it throws, so a failing step still shows up in the sequence. The names passed
  // by the four hooks are the values failIn is compared with; an empty failIn matches none of
  // them.
  void Record(const std::string& what) {
    journal_.push_back(tag_ + "." + what);
    if (failIn == what) throw EzkBaseException(9986, "bad " + what);
  }

  TJournal& journal_;
  std::string tag_;
};

const TzkClassInfo& TStepper::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TStepper", &TzkStateComponent::StaticClassInfo());
  return info;
}

class TMemoryLog : public TzkBaseLog {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  std::vector<TzkLogEntry> entries;

 protected:
  // Stores a copy, so a test can inspect the entry after the logging call has returned.
  void DoWriteEntry(const TzkLogEntry& entry) override { entries.push_back(entry); }
};

const TzkClassInfo& TMemoryLog::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TMemoryLog", &TzkBaseLog::StaticClassInfo());
  return info;
}

// A class without its own record: the factories refuse it.
class TNoRecord : public TzkComponent {};

class ComponentTest : public ::testing::Test {
 protected:
  // A parked error left by an earlier test would be picked up by the next exception raised with
  // the same code and change its message, so tests start and end with none.
  void SetUp() override { EzkBaseException::ClearParkedError(); }
  void TearDown() override {
    // Takes back a clock installed by a test, also when that test ended early at a fatal check.
    zkSetWallClockForTesting(nullptr);
    EzkBaseException::ClearParkedError();
  }

  // Uses one string as journal tag and as component name, so "A.init" in the journal and "Zelkor:
  // A:" in a message point to the same component.
  TzkComponentPtr<TStepper> NewStepper(const std::string& name) {
    auto c = TComponent::Create<TStepper>(journal, name);
    c->SetName(name);
    return c;
  }
  // A stepper that logs into `log`.
  TzkComponentPtr<TStepper> NewLoggedStepper(const std::string& name, TMemoryLog& log) {
    auto c = NewStepper(name);
    // Both calls are needed: a stepper with a log but without the enabled flag writes nothing to
    // it. The log should be created before the stepper, so that it is released after it at the end
    // of the test.
    c->SetEventLog(&log);
    c->SetEventLogEnabled(true);
    return c;
  }

  // Components hold this by reference. As a fixture member it outlives the locals of a test body,
  // so components released at the end of the body can still write to it.
  TJournal journal;
};

// ---- Tables -------------------------------------------------------------------

TEST(ComponentTables, NextStateAndStep) {
  using S = TzkComponentState;
  using P = TzkStateStep;
  // Rows are the current state and columns the state asked for, both in this order. A state added
  // to the enum needs a new row and column in each table.
  const S all[4] = {S::Inactive, S::Unsupported, S::Stopped, S::Started};
  // The next state is one step towards the target, not the target itself. Inactive to Started
  // gives Stopped first, then Started. Started to Unsupported goes through Stopped and Inactive,
  // while the Unsupported row leads nowhere else.
  const S next[4][4] = {{S::Inactive, S::Unsupported, S::Stopped, S::Stopped},
                        {S::Unsupported, S::Unsupported, S::Unsupported, S::Unsupported},
                        {S::Inactive, S::Inactive, S::Stopped, S::Started},
                        {S::Stopped, S::Stopped, S::Stopped, S::Started}};
  // Here the column is the state reached by a single step, so pairs that are two steps apart, such
  // as Inactive and Started, are Invalid. Going from Inactive to Unsupported is allowed but runs
  // no hook, hence None.
  const P step[4][4] = {{P::None, P::None, P::Initialize, P::Invalid},
                        {P::Invalid, P::None, P::Invalid, P::Invalid},
                        {P::Finalize, P::Invalid, P::None, P::Start},
                        {P::Invalid, P::Invalid, P::Stop, P::None}};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(zkNextState(all[r], all[c]), next[r][c]) << r << "," << c;
      EXPECT_EQ(zkStateStep(all[r], all[c]), step[r][c]) << r << "," << c;
    }
  }
  EXPECT_TRUE(zkStepGoesUp(P::Initialize));
  EXPECT_TRUE(zkStepGoesUp(P::Start));
  for (P p : {P::None, P::Finalize, P::Stop, P::Invalid}) EXPECT_FALSE(zkStepGoesUp(p));
  EXPECT_STREQ(zkStateDisplayName(S::Unsupported), "Unsupported");
}

// ---- Component exception ------------------------------------------------------

TEST_F(ComponentTest, ExceptionForms) {
  auto named = NewStepper("Eng");
  auto unnamed = TComponent::Create<TStepper>(journal, "x");
  struct Case {
    const TComponent* component;
    // A factory per row lets one loop cover the constructor overloads: code alone, text with code,
    // and text alone.
    std::function<EzkComponentException(const TComponent*)> make;
    std::string message;
  };
  // A code alone brings in its standard text, and text alone ends in "[no error code]". The
  // bracket shows the code in hexadecimal and then decimal: 8706 is $2202. An unnamed component is
  // described by its class, and a null one is accepted as "<nil pointer>".
  const Case cases[] = {
      {named.get(), [](const TComponent* c) { return EzkComponentException(c, 8706); },
       "Zelkor: Eng: At end of table. [$2202/8706]"},
      {named.get(), [](const TComponent* c) { return EzkComponentException(c, "detail", 10068); },
       "Zelkor: Eng: detail [$2754/10068]"},
      {named.get(), [](const TComponent* c) { return EzkComponentException(c, "free text"); },
       "Zelkor: Eng: free text [no error code]"},
      {unnamed.get(), [](const TComponent* c) { return EzkComponentException(c, "t"); },
       "Zelkor: <unnamed TStepper instance>: t [no error code]"},
      {nullptr, [](const TComponent* c) { return EzkComponentException(c, 15498); },
       "Zelkor: <nil pointer>: Incompatible stream [$3C8A/15498]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.make(c.component).Message(), c.message);
}

TEST_F(ComponentTest, ExceptionLeavesParkedMessageInPlace) {
  auto c = NewStepper("Eng");
  // The placeholder at the front stands for the standard text of whichever code the message is
  // parked under, here 10068.
  const std::string parked = std::string(zkStdTextPlaceholder) + " Empty string is not allowed.";
  EzkBaseException::SetParkedError(10068, parked);

  EzkComponentException msg(c.get(), "other");
  EzkComponentException other(c.get(), 8706);  // another code: parked message not taken
  EXPECT_FALSE(other.GetHasBody());
  EzkComponentException coded(c.get(), 10068);  // takes it, as the base does
  // The placeholder has become "Invalid name.", the standard text of 10068, followed by the parked
  // remainder. The replacement is made in the exception's own copy, as the comparison with the
  // unchanged parked string shows below.
  EXPECT_EQ(coded.GetBodyText(), "Invalid name. Empty string is not allowed.");
  EXPECT_EQ(coded.Message(), "Zelkor: Eng: Invalid name. Empty string is not allowed. [$2754/10068]");

  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  EXPECT_EQ(code, 10068u);
  EXPECT_EQ(message, parked);  // still parked after all three
}

TEST_F(ComponentTest, RaiseOperationsUseTheLevelsExceptionClass) {
  auto c = NewStepper("Eng");
  // Catching the derived class is part of the test: an exception of a mere base class would pass
  // this handler by and fail the test.
  try {
    c->RaiseFmt("value %d", {42});
    FAIL();
  } catch (const EzkStateComponentException& e) {
    EXPECT_STREQ(e.ClassName(), "EzkStateComponentException");
    EXPECT_EQ(e.Message(), "Zelkor: Eng: value 42 [no error code]");
  }
  // Code 0 means success and raises nothing; a nonzero code raises the exception class of the
  // component's own level.
  EXPECT_NO_THROW(c->CheckError(0));
  EXPECT_THROW(c->CheckError(8706), EzkStateComponentException);
  auto log = TComponent::Create<TMemoryLog>();
  EXPECT_THROW(log->RaiseError(8706), EzkBaseLogException);
  EXPECT_STREQ(EzkLoggableComponentException(nullptr, "x").ClassName(), "EzkLoggableComponentException");
}

// ---- State machine --------------------------------------------------------------

TEST_F(ComponentTest, StartAndStopSequences) {
  auto a = NewStepper("A");
  auto obs = TComponent::Create<TObserver>(journal);
  a->LinkComponent(obs.get());
  // One activation passes through two steps, Inactive to Stopped and Stopped to Started, and the
  // event fires once for each, which makes 2.
  int changed = 0;
  a->OnStateChanged = [&](TComponent*) { ++changed; };

  a->SetActive(true);
  // Each step is announced, then carried out by its hook, then announced as done. Code 4 comes
  // before the hook and code 5 after it, and the first step is complete before the second is
  // announced.
  EXPECT_EQ(journal, (TJournal{"obs:4 Inactive>Stopped", "A.init", "obs:5 Inactive>Stopped",
                               "obs:4 Stopped>Started", "A.start", "obs:5 Stopped>Started"}));
  EXPECT_EQ(a->State(), TzkComponentState::Started);
  EXPECT_TRUE(a->GetActive());
  EXPECT_TRUE(a->ActiveRuntime());
  EXPECT_NE(a->StartTime(), 0.0);
  EXPECT_EQ(changed, 2);

  journal.clear();
  a->SetActive(false);
  // The way down mirrors the way up: stop undoes start, and final undoes init. The start time goes
  // back to 0.0 as well, so a nonzero value is a sign of a started component.
  EXPECT_EQ(journal, (TJournal{"obs:4 Started>Stopped", "A.stop", "obs:5 Started>Stopped",
                               "obs:4 Stopped>Inactive", "A.final", "obs:5 Stopped>Inactive"}));
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
  EXPECT_FALSE(a->ActiveRuntime());
  EXPECT_EQ(a->StartTime(), 0.0);
  EXPECT_EQ(a->Step(), TzkStateStep::None);
}

TEST_F(ComponentTest, UnsupportedComponentTakesNoStep) {
  auto a = NewStepper("A");
  a->SetState(TzkComponentState::Unsupported);  // how a component marks itself
  ASSERT_EQ(a->State(), TzkComponentState::Unsupported);
  journal.clear();
  // Neither request raises an error, because the next state from Unsupported is Unsupported
  // whatever the target. With no step to take, no hook runs and nothing reaches the journal.
  EXPECT_NO_THROW(a->SetState(TzkComponentState::Started));
  EXPECT_NO_THROW(a->SetActive(false));
  EXPECT_EQ(a->State(), TzkComponentState::Unsupported);
  EXPECT_TRUE(journal.empty());
}

TEST_F(ComponentTest, VetoLeavesStateUnchanged) {
  auto a = NewStepper("A");
  auto obs = TComponent::Create<TObserver>(journal);
  a->LinkComponent(obs.get());
  obs->onReceive = [](TzkComponent*, uint8_t code, const void* data) {
    // The code is tested before s[1] is read, because other notifications may carry null data.
    // Checking the new state lets the first step, Inactive to Stopped, pass and stops only the
    // second.
    const auto* s = static_cast<const uint8_t*>(data);
    if (code == zkcnBeforeStateChange && s[1] == static_cast<uint8_t>(TzkComponentState::Started))
      throw EzkAbortStateChange();
  };
  // EzkAbortStateChange is absorbed by the state machine and ends the activation quietly. The step
  // already taken is kept, so the component rests in Stopped instead of falling back to Inactive.
  EXPECT_NO_THROW(a->SetActive(true));
  EXPECT_EQ(a->State(), TzkComponentState::Stopped);  // the start was vetoed
  EXPECT_EQ(a->Step(), TzkStateStep::None);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "A.start"), 0);
}

TEST_F(ComponentTest, ReceiverFailureFailsTheStepAndIsLogged) {
  auto log = TComponent::Create<TMemoryLog>();
  auto a = NewLoggedStepper("A", *log);
  auto obs = TComponent::Create<TObserver>(journal);
  a->LinkComponent(obs.get());
  obs->onReceive = [](TzkComponent*, uint8_t code, const void* data) {
    const auto* s = static_cast<const uint8_t*>(data);
    if (code == zkcnBeforeStateChange && s[1] == static_cast<uint8_t>(TzkComponentState::Started))
      throw EzkBaseException(10241);
  };
  // Unlike a veto, any other exception from a receiver counts as a failure of the step. It reaches
  // the caller, and the component is taken down to Inactive although the first step had succeeded.
  EXPECT_THROW(a->SetActive(true), EzkBaseException);
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
  // The single entry belongs to the step that failed; the forced way down succeeds and logs
  // nothing. Its code is taken from the exception.
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].Code, 10241u);
  EXPECT_EQ(log->entries[0].Lines[0],
            "Error while changing state (Stopped -> Started): EzkBaseException: Zelkor: Record locked by "
            "another user. [$2801/10241]");
}

// A failing start runs the stop step, then the forced deactivation, logs the
// exact line and raises the same exception. The step field is restored on
// the way out, so the deactivation is not taken for a nested step.
TEST_F(ComponentTest, FailingStartEndsInactiveWithTheSameException) {
  auto log = TComponent::Create<TMemoryLog>();
  auto a = NewLoggedStepper("A", *log);
  a->failIn = "start";
  try {
    a->SetActive(true);
    FAIL() << "no exception";
  } catch (const EzkBaseException& e) {
    EXPECT_STREQ(e.ClassName(), "EzkBaseException");
    EXPECT_EQ(e.Message(), "Zelkor: bad start [$2702/9986]");
  }
  // The failed start is still paired with a stop, so DoStop must cope with a DoStart that ended
  // halfway. The forced deactivation then adds only A.final, since the stop has already run.
  EXPECT_EQ(journal, (TJournal{"A.init", "A.start", "A.stop", "A.final"}));
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
  EXPECT_EQ(a->Step(), TzkStateStep::None);
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].Kind, TzkLogKind::Error);
  EXPECT_EQ(log->entries[0].Code, 9986u);
  EXPECT_EQ(log->entries[0].Lines,
            (std::vector<std::string>{
                "Error while changing state (Stopped -> Started): EzkBaseException: Zelkor: bad start [$2702/9986]"}));
  EXPECT_EQ(log->entries[0].Source, "A");

  // With the fault removed the same object starts normally, which shows that the failure left no
  // step open and no lasting error state.
  a->failIn.clear();
  journal.clear();
  a->SetActive(true);
  EXPECT_EQ(a->State(), TzkComponentState::Started);
}

TEST_F(ComponentTest, FailingInitializeRunsFinalize) {
  auto a = NewStepper("A");
  a->failIn = "init";
  EXPECT_THROW(a->SetActive(true), EzkBaseException);
  // DoFinalize runs although DoInitialize threw, so it must cope with a component that is only
  // partly set up. There is no A.stop, because no start was attempted.
  EXPECT_EQ(journal, (TJournal{"A.init", "A.final"}));
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
}

// A failure while deactivating is logged and the deactivation completes.
TEST_F(ComponentTest, FailingStopIsLoggedAndDeactivationCompletes) {
  auto log = TComponent::Create<TMemoryLog>();
  auto a = NewLoggedStepper("A", *log);
  a->SetActive(true);
  a->failIn = "stop";
  journal.clear();
  EXPECT_NO_THROW(a->SetActive(false));
  // The exception from stop is swallowed after logging, and final still runs. A caller of
  // SetActive(false) learns of the failure only from the log.
  EXPECT_EQ(journal, (TJournal{"A.stop", "A.final"}));
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].Lines[0],
            "Error while changing state (Started -> Stopped): EzkBaseException: Zelkor: bad stop [$2702/9986]");
}

TEST_F(ComponentTest, DisabledComponentCannotStart) {
  auto a = NewStepper("A");
  a->SetActive(true);
  a->SetEnabled(false);
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);  // disabling deactivates
  try {
    a->SetActive(true);
    FAIL();
  } catch (const EzkStateComponentException& e) {
    EXPECT_EQ(e.Message(), "Zelkor: A: The Component is disabled. [no error code]");
  }
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
}

TEST_F(ComponentTest, StateChecks) {
  using S = TzkComponentState;
  struct Case {
    S state;
    // A pointer to member lets the table choose the check; it is called on the component through
    // the ->* operator below.
    void (TzkStateComponent::*check)();
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {S::Inactive, &TzkStateComponent::CheckInactive, nullptr},
      {S::Stopped, &TzkStateComponent::CheckInactive, SzkMustBeInactive},
      {S::Started, &TzkStateComponent::CheckInactive, SzkMustBeInactive},
      {S::Stopped, &TzkStateComponent::CheckInactiveOrStopped, nullptr},
      {S::Started, &TzkStateComponent::CheckInactiveOrStopped, SzkMustBeInactiveOrStopped},
      {S::Stopped, &TzkStateComponent::CheckStarted, SzkMustBeStarted},
      {S::Started, &TzkStateComponent::CheckStarted, nullptr},
  };
  for (const Case& c : cases) {
    auto a = NewStepper("A");
    // A fresh component is Inactive, so the first row needs no step, while the Started rows pass
    // through Stopped on the way.
    a->SetState(c.state);
    if (c.error == nullptr) {
      EXPECT_NO_THROW((a.get()->*c.check)());
    } else {
      try {
        (a.get()->*c.check)();
        ADD_FAILURE() << c.error;
      } catch (const EzkStateComponentException& e) {
        EXPECT_EQ(e.Message(), std::string("Zelkor: A: ") + c.error + " [no error code]");
      }
    }
  }
}

// A depends on B: starting A brings B up first; stopping B takes A down
// first, on the before-announcement of B's step.
TEST_F(ComponentTest, DependenciesAreFollowedBothWays) {
  auto a = NewStepper("A");
  auto b = NewStepper("B");
  // The two lines have separate jobs: the dependency says which component needs the other, and the
  // link lets each receive the other's announcements.
  a->dependencies.push_back(b.get());
  a->LinkComponent(b.get());

  a->SetActive(true);
  // The dependency is followed step by step, not as one complete start: B reaches Stopped before A
  // does, and B is Started before A's start hook runs.
  EXPECT_EQ(journal, (TJournal{"B.init", "A.init", "B.start", "A.start"}));
  EXPECT_EQ(b->State(), TzkComponentState::Started);

  journal.clear();
  b->SetActive(false);
  // Each step of B first makes A take the matching step, so A never stays above B: A.stop precedes
  // B.stop, and A.final precedes B.final.
  EXPECT_EQ(journal, (TJournal{"A.stop", "B.stop", "A.final", "B.final"}));
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);

  journal.clear();
  b->SetActive(true);  // B does not depend on A: A stays down
  EXPECT_EQ(journal, (TJournal{"B.init", "B.start"}));
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
}

TEST_F(ComponentTest, FailingDependencyFailsTheDependent) {
  auto a = NewStepper("A");
  auto b = NewStepper("B");
  a->dependencies.push_back(b.get());
  a->LinkComponent(b.get());
  // A's own hooks do not fail here. The error comes from B while A is on its way up, and it takes
  // both components back to Inactive.
  b->failIn = "start";
  EXPECT_THROW(a->SetActive(true), EzkBaseException);
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);
  EXPECT_EQ(b->State(), TzkComponentState::Inactive);
}

TEST_F(ComponentTest, ActiveRuntimeAndLoading) {
  auto a = NewStepper("A");
  // Between BeginLoading and EndLoading a request to activate is only remembered. EndLoading
  // carries it out, so the component starts after its other properties are in place.
  a->BeginLoading();
  a->SetActiveRuntime(true);
  EXPECT_EQ(a->State(), TzkComponentState::Inactive);  // stored only while loading
  a->EndLoading();
  EXPECT_FALSE(a->IsLoading());
  EXPECT_EQ(a->State(), TzkComponentState::Started);

  auto b = NewStepper("B");
  b->failIn = "init";
  // ActiveRuntime has to report the state reached and not the value asked for, or it would stay
  // true after this failed activation.
  EXPECT_THROW(b->SetActiveRuntime(true), EzkBaseException);
  EXPECT_FALSE(b->ActiveRuntime());  // the state reached, also when activation raised
}

// ---- Attachments and notifications ---------------------------------------------

TEST_F(ComponentTest, ReceiversInReverseOrderOfAttachment) {
  auto sender = TComponent::Create<TObserver>(journal, "s");
  auto r1 = TComponent::Create<TObserver>(journal, "r1");
  auto r2 = TComponent::Create<TObserver>(journal, "r2");
  auto r3 = TComponent::Create<TObserver>(journal, "r3");
  // The attachment order differs from the numbering, so the expected sequences cannot come from
  // sorting by name. Attached as r2, r1, r3, the receivers are told as r3, r1, r2.
  sender->AttachComponent(r2.get());
  sender->AttachComponent(r1.get());
  sender->AttachComponent(r3.get());
  sender->AttachComponent(r1.get());  // attached twice: one entry, place kept
  sender->AttachComponent(nullptr);
  EXPECT_EQ(sender->AttachedCount(), 3);
  // Attaching a component to itself is refused by an assertion, whereas a null pointer is ignored
  // and a duplicate changes nothing.
  EXPECT_THROW(sender->AttachComponent(sender.get()), EAssertionFailed);

  // The third argument names a receiver to leave out, so r1 is missing from this round only. It is
  // told again when the argument is null.
  sender->SendNotification(7, nullptr, r1.get());
  EXPECT_EQ(journal, (TJournal{"r3:7", "r2:7"}));
  journal.clear();
  sender->SendNotification(7, nullptr, nullptr);
  EXPECT_EQ(journal, (TJournal{"r3:7", "r1:7", "r2:7"}));
}

TEST_F(ComponentTest, NotificationSkipsReceiversDetachedMeanwhile) {
  auto sender = TComponent::Create<TObserver>(journal, "s");
  auto r1 = TComponent::Create<TObserver>(journal, "r1");
  auto r2 = TComponent::Create<TObserver>(journal, "r2");
  auto late = TComponent::Create<TObserver>(journal, "late");
  sender->AttachComponent(r1.get());
  sender->AttachComponent(r2.get());
  // r2 was attached last and is told first, so it can change the list before r1's turn. r1 is
  // skipped although it was attached when the round began, and the newcomer has to wait for the
  // next round.
  r2->onReceive = [&](TzkComponent*, uint8_t, const void*) {
    sender->DetachComponent(r1.get());
    sender->AttachComponent(late.get());  // not a receiver of this round
  };
  sender->SendNotification(7, nullptr, nullptr);
  EXPECT_EQ(journal, (TJournal{"r2:7"}));
}

TEST_F(ComponentTest, NotificationRoundsAcrossReceiverCounts) {
  // A round's receivers are a snapshot (on the stack up to eight, beyond in
  // a list): for each count, the sender skips the excepted receiver and one
  // that a receiver before it detaches; a receiver that raises ends the
  // round with its exception and leaves no delivery open, so the next round
  // and a later release reach every receiver as before.
  for (const int count : {1, 2, 8, 9, 20}) {
    SCOPED_TRACE(count);
    journal.clear();
    auto sender = TComponent::Create<TObserver>(journal, "s");
    std::vector<TzkComponentPtr<TObserver>> receivers;
    for (int i = 0; i < count; ++i) {
      receivers.push_back(TComponent::Create<TObserver>(journal, "r" + std::to_string(i)));
      sender->AttachComponent(receivers.back().get());
    }
    // Told last attached first: r(count-1) ... r0.
    TObserver* excepted = count > 2 ? receivers[static_cast<size_t>(count - 2)].get() : nullptr;
    if (count > 2) {
      // The last attached receiver is told first, so r1 is detached while its own turn is still to
      // come. The test for code 7 keeps this callback idle in the later rounds.
      receivers.back()->onReceive = [&](TzkComponent*, uint8_t code, const void*) {
        if (code == 7) sender->DetachComponent(receivers[1].get());
      };
    }
    sender->SendNotification(7, nullptr, excepted);
    TJournal expected;
    // With 8 receivers the round tells r7, leaves out the excepted r6, tells r5 to r2, skips the
    // detached r1 and ends with r0, which makes six lines.
    for (int i = count - 1; i >= 0; --i) {
      if (count > 2 && (i == count - 2 || i == 1)) continue;
      expected.push_back("r" + std::to_string(i) + ":7");
    }
    EXPECT_EQ(journal, expected);

    journal.clear();
    // r0 is told last, so the others have already had their turn when it throws. Its line is in
    // the journal because the observer writes it before running the callback.
    receivers.front()->onReceive = [](TzkComponent*, uint8_t code, const void*) {
      if (code == 8) throw EzkBaseException(1, "refused");
    };
    EXPECT_THROW(sender->SendNotification(8, nullptr, nullptr), EzkBaseException);
    EXPECT_EQ(journal.back(), "r0:8");
    // Only the detached r1 is missing now, since the exception for r(count-2) applied to the first
    // round alone. With 8 receivers that makes seven lines.
    EXPECT_EQ(journal.size(), static_cast<size_t>(count > 2 ? count - 1 : count));

    journal.clear();
    sender->SendNotification(9, nullptr, nullptr);
    EXPECT_EQ(journal.size(), static_cast<size_t>(count > 2 ? count - 1 : count));
    // Released on another thread, which would wait for a delivery left open.
    std::thread([&] { receivers.clear(); }).join();
    EXPECT_EQ(sender->AttachedCount(), 0);
  }
}

TEST_F(ComponentTest, DestructionAnnouncementIsStickyAndUnlinks) {
  auto a = TComponent::Create<TObserver>(journal, "a");
  auto b = TComponent::Create<TObserver>(journal, "b");
  auto c = TComponent::Create<TObserver>(journal, "c");
  // LinkComponent attaches in both directions, unlike AttachComponent, which is why both lists are
  // checked after the announcement.
  a->LinkComponent(b.get());
  a->SendNotification(zkcnDestroying, nullptr, nullptr);
  EXPECT_EQ(journal, (TJournal{"b:1"}));
  EXPECT_FALSE(a->IsAttached(b.get()));  // the receiver unlinked itself
  EXPECT_FALSE(b->IsAttached(a.get()));

  const uint8_t data[2] = {2, 3};
  a->SendNotification(zkcnAfterStateChange, data, nullptr);
  EXPECT_TRUE(a->DestructionAnnounced());  // a later notification does not clear it
  // Once destruction is announced, linking is refused from either side and without an error. A
  // link made now would have no later announcement to remove it.
  a->LinkComponent(c.get());
  EXPECT_FALSE(a->IsAttached(c.get()));
  EXPECT_FALSE(c->IsAttached(a.get()));
  c->LinkComponent(a.get());
  EXPECT_FALSE(c->IsAttached(a.get()));

  journal.clear();
  a->AttachComponent(b.get());
  a->SendNotification(zkcnDestroying, nullptr, nullptr);  // announced once only
  EXPECT_TRUE(journal.empty());
}

// A receiver attached one way and freed first leaves no pointer behind.
TEST_F(ComponentTest, FreedReceiverLeavesTheSendersList) {
  auto sender = TComponent::Create<TObserver>(journal, "s");
  auto receiver = TComponent::Create<TObserver>(journal, "r");
  // Attached one way only, so the receiver does not have the sender in its own attachment list.
  // The sender's entry must go all the same, or the next round would call a freed object.
  sender->AttachComponent(receiver.get());
  receiver.reset();
  EXPECT_EQ(sender->AttachedCount(), 0);
  sender->SendNotification(7, nullptr, nullptr);
  EXPECT_TRUE(journal.empty());
}

TEST_F(ComponentTest, SpreadingNotificationReachesEachComponentOnce) {
  auto a = TComponent::Create<TObserver>(journal, "a");
  auto b = TComponent::Create<TObserver>(journal, "b");
  auto c = TComponent::Create<TObserver>(journal, "c");
  // The three links form a ring, so passing the notification on without a record of who was
  // reached would never end.
  a->LinkComponent(b.get());
  b->LinkComponent(c.get());
  c->LinkComponent(a.get());
  // The list is both the notification's data and the record of components already reached. It
  // starts with the sender, so a is not added when the notification comes back round: a, b and c
  // make 3.
  TzkComponentList reached{a.get()};
  a->SendNotification(zkcnSpread, &reached, nullptr);
  EXPECT_EQ(reached.size(), 3u);
  EXPECT_EQ(std::count(reached.begin(), reached.end(), c.get()), 1);
}

// ---- Release ------------------------------------------------------------------------

TEST_F(ComponentTest, ReleasingAStartedComponentRunsItsStopSteps) {
  auto obs = TComponent::Create<TObserver>(journal);
  auto a = NewStepper("A");
  a->LinkComponent(obs.get());
  a->SetActive(true);
  journal.clear();
  a.reset();
  // The hooks of TStepper run, so the steps are taken before its destructor; a virtual call from a
  // base destructor would no longer reach them. The destruction notice, code 1, comes after both
  // steps.
  EXPECT_EQ(journal, (TJournal{"obs:4 Started>Stopped", "A.stop", "obs:5 Started>Stopped",
                               "obs:4 Stopped>Inactive", "A.final", "obs:5 Stopped>Inactive", "obs:1"}));
  EXPECT_EQ(obs->AttachedCount(), 0);
}

TEST_F(ComponentTest, VetoDoesNotKeepADyingComponentActive) {
  auto obs = TComponent::Create<TObserver>(journal);
  auto a = NewStepper("A");
  a->LinkComponent(obs.get());
  a->SetActive(true);
  // This veto hits any state change, not a particular target, so it would also block both steps of
  // the release if it were honoured there.
  obs->onReceive = [](TzkComponent*, uint8_t code, const void*) {
    if (code == zkcnBeforeStateChange) throw EzkAbortStateChange();
  };
  a->SetActive(false);
  EXPECT_EQ(a->State(), TzkComponentState::Started);  // vetoed while alive
  journal.clear();
  // During release the veto no longer counts. Stop and final each run exactly once, so what the
  // component acquired in its hooks is still given back.
  a.reset();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "A.stop"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "A.final"), 1);
}

TEST_F(ComponentTest, OwnerFreesChildrenThroughTheirRelease) {
  auto owner = NewStepper("Owner");
  // The owner holds the children, so these plain pointers must not be used after owner.reset()
  // below.
  TStepper* c1 = TComponent::CreateOwned<TStepper>(*owner, journal, "C1");
  TStepper* c2 = TComponent::CreateOwned<TStepper>(*owner, journal, "C2");
  c1->SetName("C1");
  c2->SetName("C2");
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(c1->Owner(), owner.get());
  // Component names are looked up without regard to case: "c2" finds "C2".
  EXPECT_EQ(owner->FindComponent("c2"), c2);
  c1->SetActive(true);
  c2->SetActive(true);
  journal.clear();
  owner.reset();
  // Children are released last created first, each going through its own stop and final before the
  // next one. The owner itself was never started and adds no lines.
  EXPECT_EQ(journal, (TJournal{"C2.stop", "C2.final", "C1.stop", "C1.final"}));
}

TEST_F(ComponentTest, FreeingAChildLeavesItsOwnerAndTellsFreeNotifications) {
  auto owner = TComponent::Create<TObserver>(journal, "owner");
  auto watcher = TComponent::Create<TObserver>(journal, "watcher");
  TObserver* child = TComponent::CreateOwned<TObserver>(*owner, journal, "child");
  child->SetName("Child");
  // Asks for watcher to be told when child is freed, although neither owns the other. The owner is
  // told without asking, after the watcher.
  watcher->FreeNotification(child);
  child->Free();
  EXPECT_EQ(owner->ComponentCount(), 0);
  EXPECT_EQ(journal, (TJournal{"watcher:removed Child", "owner:removed Child"}));

  TObserver* kept = TComponent::CreateOwned<TObserver>(*owner, journal, "kept");
  // RemoveComponent hands ownership to the returned pointer instead of freeing the component. A
  // component that is no longer owned here gives a null result, not an error.
  TzkComponentPtr<TComponent> taken = owner->RemoveComponent(kept);
  EXPECT_EQ(taken.get(), kept);
  EXPECT_EQ(kept->Owner(), nullptr);
  EXPECT_EQ(owner->RemoveComponent(kept), nullptr);
}

// A freed component's emptied lists leave their room to the thread's next
// component: the room carries no entry on, and a list that has room of its
// own keeps its entries.
TEST_F(ComponentTest, AFreedComponentsListRoomCarriesNoEntryOn) {
  auto watcher = TComponent::Create<TObserver>(journal, "W");
  auto partner = TComponent::Create<TObserver>(journal, "P");
  auto single = TComponent::Create<TObserver>(journal, "single");
  TComponent::CreateOwned<TObserver>(*single, journal, "first")->SetName("First");
  {
    auto freed = TComponent::Create<TObserver>(journal, "freed");
    freed->SetName("A");
    // Children and free notifications fill two separate lists, so both have room to leave behind
    // when freed goes out of scope.
    for (int i = 0; i < 3; ++i) TComponent::CreateOwned<TObserver>(*freed, journal, "child");
    freed->FreeNotification(watcher.get());
    freed->FreeNotification(partner.get());
  }
  journal.clear();
  // Room of its own: the second child joins the first.
  TComponent::CreateOwned<TObserver>(*single, journal, "second")->SetName("Second");
  EXPECT_EQ(single->ComponentCount(), 2);
  EXPECT_NE(single->FindComponent("First"), nullptr);
  // No room of its own: the kept room, empty.
  auto next = TComponent::Create<TObserver>(journal, "next");
  next->SetName("B");
  TComponent::CreateOwned<TObserver>(*next, journal, "only")->SetName("Only");
  next->FreeNotification(watcher.get());
  EXPECT_EQ(next->ComponentCount(), 1);
  EXPECT_NE(next->FindComponent("Only"), nullptr);
  next.reset();
  // An entry carried over from freed would show up here as an extra "P:removed B", because partner
  // was registered with freed but not with next.
  EXPECT_EQ(journal, (TJournal{"W:removed B"}));
  EXPECT_FALSE(watcher->HasFreeNotifications());
  EXPECT_FALSE(partner->HasFreeNotifications());
}

// A component freed by its thread's end after the thread's kept room is
// gone keeps no room (nothing written into the gone room, nothing leaked).
TEST_F(ComponentTest, AComponentFreedAtItsThreadsEndKeepsNoRoom) {
  std::thread([this] {
    // Made before the thread first keeps a room: freed after the room is.
    thread_local TzkComponentPtr<TObserver> late;
    // Thread-local objects are destroyed in reverse order of construction, so late, constructed
    // first, goes last. partner is released at the end of the lambda, which makes the thread keep
    // a room before late is destroyed.
    late = TComponent::Create<TObserver>(journal, "late");
    auto partner = TComponent::Create<TObserver>(journal, "partner");
    TComponent::CreateOwned<TObserver>(*late, journal, "child");
    late->FreeNotification(partner.get());
  }).join();
  // The only line comes from partner, which has no name and is freed while late is still alive.
  // The join has to come first, as late is destroyed during the thread's exit.
  EXPECT_EQ(journal, (TJournal{"late:removed "}));
}

TEST_F(ComponentTest, NamesAndClassIdentity) {
  auto owner = TComponent::Create<TObserver>(journal);
  TObserver* a = TComponent::CreateOwned<TObserver>(*owner, journal);
  TObserver* b = TComponent::CreateOwned<TObserver>(*owner, journal);
  a->SetName("Engine_1");
  EXPECT_THROW(b->SetName("engine_1"), EComponentError);  // unique within the owner
  EXPECT_THROW(b->SetName("1abc"), EComponentError);
  try {
    b->SetName("a b");
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "'a b' is not a valid component name");
  }
  // Two children have the indexes 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(owner->Components(2), EListError);
  EXPECT_EQ(a->ClassName(), "TObserver");
  EXPECT_TRUE(a->InheritsFrom(TzkComponent::StaticClassInfo()));
  // The class inherits StaticClassInfo from TzkComponent, so without this refusal its instances
  // would pass for plain TzkComponent objects.
  EXPECT_THROW(TComponent::Create<TNoRecord>(), EAssertionFailed);
}

// ---- Stream -----------------------------------------------------------------------

TEST_F(ComponentTest, StreamGoldenBytesAndRoundTrip) {
  auto log = TComponent::Create<TMemoryLog>();
  auto a = NewLoggedStepper("Eng1", *log);
  a->SetActive(true);
  TzkMemoryStream stream;
  {
    TzkWriter writer(stream);
    a->WriteToStream(writer);
  }
  // The stream format is pinned byte for byte, because streams already written must remain
  // readable. A change here calls for a new version number, not just new expected bytes.
  const std::vector<uint8_t> golden = {0x02, 0x01, 0x06, 0x04, 'E', 'n', 'g', '1', 0x02, 0x01, 0x09, 0x09};
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(golden.size()));
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(stream.Memory()),
                                 static_cast<uint8_t*>(stream.Memory()) + golden.size()),
            golden);

  // The reader needs the same name as the writer, since a stream that carries another component's
  // name is refused.
  auto b = NewStepper("Eng1");
  stream.SetPosition(0);
  {
    TzkReader reader(stream);
    b->ReadFromStream(reader);
  }
  EXPECT_TRUE(b->GetEventLogEnabled());
  // Reading records that the component was active but starts nothing, so the caller can read
  // further components before any hook runs. ApplyPendingActivation carries the request out and
  // clears it.
  EXPECT_TRUE(b->PendingActivation());
  EXPECT_EQ(b->State(), TzkComponentState::Inactive);
  b->ApplyPendingActivation();
  EXPECT_EQ(b->State(), TzkComponentState::Started);
  EXPECT_FALSE(b->PendingActivation());
}

TEST_F(ComponentTest, IncompatibleStreamsRaise15498) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each row departs in one place from a stream that component X would accept, so a refusal can be
  // traced to that one check.
  const Case cases[] = {
      {"component version 2", {0x02, 0x02, 0x06, 0x01, 'X', 0x02, 0x01, 0x08, 0x08}},
      {"another name", {0x02, 0x01, 0x06, 0x01, 'Y', 0x02, 0x01, 0x08, 0x08}},
      {"state version 2", {0x02, 0x01, 0x06, 0x01, 'X', 0x02, 0x02, 0x08, 0x08}},
  };
  for (const Case& c : cases) {
    auto x = NewStepper("X");
    TzkStaticMemoryStream stream(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    TzkReader reader(stream);
    try {
      x->ReadFromStream(reader);
      ADD_FAILURE() << c.what;
    } catch (const EzkStateComponentException& e) {
      EXPECT_EQ(e.GetErrorCode(), 15498u) << c.what;
      EXPECT_EQ(e.Message(), "Zelkor: X: Incompatible stream [$3C8A/15498]") << c.what;
    }
  }
  auto unnamed = TComponent::Create<TStepper>(journal, "u");
  TzkMemoryStream out;
  TzkWriter writer(out);
  // Reading compares names, so a component without one is refused at writing time.
  EXPECT_THROW(unnamed->WriteToStream(writer), EAssertionFailed);
}

// ---- Log, settings, statistics ----------------------------------------------------

TEST_F(ComponentTest, LogForwarding) {
  auto log = TComponent::Create<TMemoryLog>();
  auto a = NewStepper("A");
  a->SetEventLog(log.get());
  // The log is set but the stepper's own flag is still off. The message is dropped, and no error
  // is raised.
  a->LogEvent("not enabled", 1);
  EXPECT_TRUE(log->entries.empty());

  a->SetEventLogEnabled(true);
  a->LogEvent("first\r\nsecond\nthird", 8706);
  ASSERT_EQ(log->entries.size(), 1u);
  // Both CR LF and a lone LF end a line, and neither is kept in the stored lines. The text stays
  // one entry with three lines.
  EXPECT_EQ(log->entries[0].Lines, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(log->entries[0].Code, 8706u);

  // Conversion returns the exception's code and also logs the message through the component passed
  // along, with "Exception Cvt: " in front.
  const TzkErrorCode code = zkConvertException(EzkBaseException(8706), a.get());
  EXPECT_EQ(code, 8706u);
  ASSERT_EQ(log->entries.size(), 2u);
  EXPECT_EQ(log->entries[1].Lines[0], "Exception Cvt: Zelkor: At end of table. [$2202/8706]");

  // The log has a switch of its own besides the stepper's flag, and an entry needs both to be on.
  log->SetEnabled(false);
  a->LogMessage("dropped");
  EXPECT_EQ(log->entries.size(), 2u);

  log.reset();  // the component forgets a log that goes away
  EXPECT_EQ(a->EventLog(), nullptr);
  EXPECT_NO_THROW(a->LogMessage("nowhere"));
}

TEST_F(ComponentTest, Settings) {
  auto a = NewStepper("A");
  TzkSettingList settings;
  a->DefineSettings(settings);
  ASSERT_EQ(settings.size(), 2u);
  // The definitions and the written lines have different orders: Active is defined first but
  // written last. Both orders are checked exactly.
  EXPECT_EQ(settings[0].Name, "Active");
  EXPECT_EQ(settings[1].Name, "EventLogEnabled");
  for (const auto& s : settings) {
    EXPECT_EQ(s.DefaultValue, "false");
    EXPECT_EQ(static_cast<int>(s.Kind), 2);
  }

  TStringList lines;
  TzkStringListSettingsStore store(lines);
  a->SetEventLogEnabled(true);
  a->WriteSettings(store);
  EXPECT_EQ(lines.Text(), "EventLogEnabled=true\r\nActive=false\r\n");

  auto b = NewStepper("B");
  // The store works on lines by reference, so replacing the text changes what it reads next.
  // Values ignore case: "TRUE" is read as true.
  lines.SetText("Active=TRUE\r\nEventLogEnabled=nonsense\r\n");
  b->ReadSettings(store);
  // As with streams, a stored Active value becomes a pending request, and the component stays
  // Inactive until that is applied.
  EXPECT_TRUE(b->PendingActivation());
  EXPECT_FALSE(b->GetEventLogEnabled());  // unreadable: the current value
  EXPECT_EQ(b->State(), TzkComponentState::Inactive);
}

double gWallClock = 0;
// The clock is a plain function pointer and cannot carry state, so the time lives in a global that
// the test moves forward.
TDateTime TestWallClock() { return gWallClock; }

TEST_F(ComponentTest, UptimeVersionAndDisplayName) {
  zkSetWallClockForTesting(&TestWallClock);
  auto a = NewStepper("A");
  // Uptime is the only statistic here, so a stepper without it reports none at all.
  EXPECT_FALSE(a->HasStatistics());
  a->uptime = true;
  TStringList names, values;
  a->GetStatisticNames(names);
  EXPECT_EQ(names.Text(), "Uptime\r\n");
  a->GetStatisticValues(values);
  EXPECT_EQ(values.Text(), "\r\n");  // empty while not started

  gWallClock = 45000.25;
  a->SetActive(true);
  // Times are in days: 1.5 days and one second after the start give 1 day, 12 hours and 1 second,
  // written "1.12:00:01". The sum is not exact in a double, so the difference may fall a tiny
  // fraction short of the full second.
  gWallClock += 1.5 + 1.0 / 86400;
  EXPECT_EQ(a->UptimeText(), "1.12:00:01");

  // A find result of 0 means that the text begins with this prefix; what follows the blank is left
  // open.
  EXPECT_EQ(TzkComponent::Version().rfind("2.0706 ", 0), 0u);

  auto u = TComponent::Create<TStepper>(journal, "u");
  // Without an explicit display name the component's name is shown, and without that its class
  // name. Only an explicit one counts as stored.
  EXPECT_EQ(u->DisplayName(), "TStepper");
  u->SetName("U1");
  EXPECT_EQ(u->DisplayName(), "U1");
  EXPECT_FALSE(u->IsDisplayNameStored());
  u->SetDisplayName("Shown");
  EXPECT_EQ(u->DisplayName(), "Shown");
  EXPECT_TRUE(u->IsDisplayNameStored());
}

TEST_F(ComponentTest, ComponentClassRegistry) {
  // The lookup returns this object's own address, so it must live as long as it is registered. Its
  // name is the ancestor's class name followed by the suffix that FindCompanionClass is given.
  static const TzkClassInfo companion("TzkStateComponentSettings", &TzkComponent::StaticClassInfo());
  auto a = NewStepper("A");
  EXPECT_FALSE(a->HasSettingsClass());

  TzkRegisterableComponent::RegisterComponentClass<TStepper>();
  EXPECT_EQ(TzkRegisterableComponent::FindComponentClass("tstepper"), &TStepper::StaticClassInfo());
  try {
    TzkRegisterableComponent::RegisterComponentClass<TStepper>();
    ADD_FAILURE();
  } catch (const EzkStateComponentException& e) {
    EXPECT_EQ(e.Message(), "Zelkor: <nil pointer>: The class \"TStepper\" is already registered [no error code]");
  }

  // The companion of an ancestor class serves its descendants.
  TzkRegisterableComponent::RegisterComponentClass(companion, TzkRegisterableComponent::StaticExceptionClass());
  // No "TStepperSettings" is registered, so the search goes up the ancestors and finds the entry
  // made for TzkStateComponent.
  EXPECT_TRUE(a->HasSettingsClass());
  EXPECT_EQ(a->FindCompanionClass("Settings"), &companion);

  // The registry is shared by the whole process. An entry left behind would make a repeated run of
  // this test fail at its first registration.
  TzkRegisterableComponent::UnregisterComponentClass(companion);
  TzkRegisterableComponent::UnregisterComponentClass<TStepper>();
  EXPECT_EQ(TzkRegisterableComponent::FindComponentClass("TStepper"), nullptr);
  EXPECT_TRUE(TzkRegisterableComponent::ComponentClassNames().empty());
}

}  // namespace component_test
