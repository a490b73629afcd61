/*
 * Checks that start and end steps of units run in the right order, that startups are counted, and
 * that a library is brought up on top of the one below it. The steps and lambdas append short
 * marks to one shared log, "a+ " for a start and "a- " for an end, so one string comparison proves
 * both which steps ran and in what order. Each test therefore clears the log before the calls it
 * measures.
 */
#include "zkllStartup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string gLog;

template <char Name>
void Start() {
  gLog += std::string(1, Name) + "+ ";
}
template <char Name>
void End() {
  gLog += std::string(1, Name) + "- ";
}
void FailingStart() {
  // Logged before the throw, so the log shows that the start was attempted.
  gLog += "!+ ";
  throw std::runtime_error("start failed");
}

}  // namespace

TEST(UnitSteps, StartInOrderEndInReverse) {
  const TzkUnitSteps steps[] = {{&Start<'a'>, &End<'a'>}, {&Start<'b'>, &End<'b'>}, {&Start<'c'>, &End<'c'>}};
  gLog.clear();
  zkStartUnits(steps);
  zkEndUnits(steps);
  EXPECT_EQ(gLog, "a+ b+ c+ c- b- a- ");
}

TEST(UnitSteps, AFailedStartEndsWhatItStartedAndPassesTheErrorOn) {
  const TzkUnitSteps steps[] = {
      {&Start<'a'>, &End<'a'>}, {&Start<'b'>, &End<'b'>}, {&FailingStart, &End<'!'>}, {&Start<'d'>, &End<'d'>}};
  gLog.clear();
  EXPECT_THROW(zkStartUnits(steps), std::runtime_error);
  // No "!- " appears because the failing unit never counted as started, and d is never reached.
  EXPECT_EQ(gLog, "a+ b+ !+ b- a- ");
}

TEST(StartupCount, OnlyTheFirstStartAndTheBalancingEndRun) {
  TzkStartupCount count;
  gLog.clear();
  count.Leave([] { gLog += "end "; });  // without a start: nothing
  count.Enter([] { gLog += "start "; });
  count.Enter([] { gLog += "start "; });
  EXPECT_EQ(count.Starts(), 2);
  count.Leave([] { gLog += "end "; });
  EXPECT_EQ(gLog, "start ");
  count.Leave([] { gLog += "end "; });
  EXPECT_EQ(gLog, "start end ");
  EXPECT_EQ(count.Starts(), 0);
}

TEST(StartupCount, AFailedStartIsNotCountedAndIsTriedAgain) {
  TzkStartupCount count;
  EXPECT_THROW(count.Enter([] { throw std::runtime_error("start failed"); }), std::runtime_error);
  EXPECT_EQ(count.Starts(), 0);
  gLog.clear();
  count.Enter([] { gLog += "start "; });
  count.Leave([] { gLog += "end "; });
  EXPECT_EQ(gLog, "start end ");
}

TEST(LibraryUnits, TheLibraryBelowStartsFirstAndEndsLast) {
  static const TzkUnitSteps units[] = {{&Start<'b'>, &End<'b'>}, {&Start<'c'>, &End<'c'>}};
  TzkLibraryUnits library({&Start<'a'>, &End<'a'>}, units);
  gLog.clear();
  library.Startup();
  library.Startup();
  // Only balances the second Startup, so the log stays as it was.
  library.Shutdown();
  EXPECT_EQ(gLog, "a+ b+ c+ ");
  library.Shutdown();
  EXPECT_EQ(gLog, "a+ b+ c+ c- b- a- ");
}

TEST(LibraryUnits, AFailedStartShutsTheLibraryBelowDownAgain) {
  static const TzkUnitSteps units[] = {{&Start<'b'>, &End<'b'>}, {&FailingStart, &End<'!'>}};
  TzkLibraryUnits library({&Start<'a'>, &End<'a'>}, units);
  gLog.clear();
  EXPECT_THROW(library.Startup(), std::runtime_error);
  EXPECT_EQ(gLog, "a+ b+ !+ b- a- ");
  library.Shutdown();  // nothing was counted
  EXPECT_EQ(gLog, "a+ b+ !+ b- a- ");
}
