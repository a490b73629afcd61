// Statement blocks and the request root over a real server database: the
// statement loop, counters, DDL and transaction rules, ATOMIC blocks, the
// exception path, the request log, switches, time-out and parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zkSQLTok.h"
#include "zkllDeadline.h"
#include "zkllStreams.h"
#include "zkllSysUtils.h"
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlRequestTestNodes.h"

namespace {

// Builds small statement trees out of scripted test statements, executes them through a request
// root and checks results, counters, transaction state and log. Add puts a statement into the
// fixture's block_, whose fields script what it returns, counts or raises, while an action
// callback looks at the context or link in mid-run. Run executes block_ and leaves its outcome in
// affected_, read_ and cursor_. Tests that loop over cases use a local request root, but still
// share context_, link_ and session_, so they reset the counters they compare. Throughout, a link
// level of -1 means no transaction and 0 means one open transaction.
TEST_F(SqlRequestTest, AnEmptyRequestRunsNothing) {
  EXPECT_EQ(0, Run());
  EXPECT_EQ(nullptr, cursor_);
  EXPECT_EQ(0, affected_);
  EXPECT_EQ(0, read_);
  EXPECT_FALSE(context_.HasScopes());
}

// Counters are replaced by each statement, not summed: A reads 5 and affects 1, B reads 7 and
// affects 3, and the request reports 7 and 3, not 12 and 4. The failing statement's own counters
// survive because the loop stops right after it.
TEST_F(SqlRequestTest, StopsAtTheFirstNonZeroResultAndKeepsItsCounters) {
  auto& a = Add("A");
  a.read = 5, a.affected = 1;
  auto& b = Add("B");
  b.result = 9729, b.read = 7, b.affected = 3;
  auto& c = Add("C");
  EXPECT_EQ(9729, Run());
  EXPECT_EQ(1, a.executes);
  EXPECT_EQ(1, b.executes);
  EXPECT_EQ(0, c.executes);
  // The request root takes (rows affected, rows read).
  EXPECT_EQ(3, affected_);
  EXPECT_EQ(7, read_);
  EXPECT_EQ(3, context_.RowsAffected);
  EXPECT_EQ(7, context_.RowsRead);
}

TEST_F(SqlRequestTest, EachStatementSeesThePreviousStatementsCounters) {
  auto& a = Add("A");
  a.read = 5, a.affected = 2;
  // Both start at -1, which no counter here takes, so the test also fails if B's action never
  // runs.
  int32_t seenRead = -1, seenAffected = -1;
  // When B starts, the context still holds what A left there; B's own counters replace it only
  // later.
  Add("B").action = [&](TzkSqlTestStatement&, TzkSqlContext* context) {
    seenRead = context->RowsRead;
    seenAffected = context->RowsAffected;
  };
  EXPECT_EQ(0, Run());
  EXPECT_EQ(5, seenRead);
  EXPECT_EQ(2, seenAffected);
}

// One value of the AUTOCOMMITONDDL property and whether it must count as on.
struct AutoCommitCase {
  const char* value;  // nullptr: unset
  bool on;
};

TEST_F(SqlRequestTest, DdlInsideATransactionFollowsAutoCommitOnDdl) {
  // In these cases a value is on when it is not empty and does not begin with 0: "0yes" is off,
  // while a single blank is on.
  const AutoCommitCase cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false},
                                  {"1", true},      {"yes", true}, {" ", true}};
  for (const AutoCommitCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ASSERT_EQ(0, statementObject_->SetProperty("AUTOCOMMITONDDL", c.value));
    } else {
      (void)statementObject_->DeleteProperty("AUTOCOMMITONDDL");
    }
    // A new request root for each case keeps the execute counts at zero; the link and the
    // statement object are shared, so their state carries over from case to case.
    TzkSqlBlock block;
    block.SetStatementObject(statementObject_.get());
    auto& begin = AddTo(block, "BEGIN");
    begin.role = TzkSqlTransactionRole::Begin;
    auto& ddl = AddTo(block, "CREATE");
    ddl.ddl = true;
    // The start value -2 cannot be mistaken for -1, the level that means no transaction.
    int32_t levelSeenByDdl = -2;
    ddl.action = [&](TzkSqlTestStatement&, TzkSqlContext*) { levelSeenByDdl = link_->Level(); };
    auto& commit = AddTo(block, "COMMIT");
    commit.role = TzkSqlTransactionRole::Commit;
    block.SetDatabase(link_.get());
    // The link counts across all cases, so without this reset the second "on" case would see the
    // first one's commits and starts.
    link_->commits = link_->starts = 0;
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    // With the option off the check covers the whole request up front: CREATE is refused although
    // the transaction would come only from the BEGIN in the same request, and so not even BEGIN
    // runs.
    if (!c.on) {
      try {
        (void)block.Execute(&context_, live, cursor, affected, read);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ("DDL statements cannot execute while a transaction is active", e.Message());
      }
      EXPECT_EQ(0, begin.executes);  // refused before anything ran
      EXPECT_EQ(0, link_->starts);
    } else {
      // The sequence is BEGIN (start 1), commit 1, CREATE at level -1, restart (start 2), COMMIT
      // (commit 2). The restart is what gives the final COMMIT a transaction to close.
      EXPECT_EQ(0, block.Execute(&context_, live, cursor, affected, read));
      EXPECT_EQ(-1, levelSeenByDdl);  // committed before the DDL statement
      EXPECT_EQ(2, link_->commits);   // before the DDL, then the final COMMIT
      EXPECT_EQ(2, link_->starts);    // BEGIN, then the restart
      EXPECT_EQ(-1, link_->Level());
    }
    EXPECT_FALSE(link_->InExplicitTransaction());
  }
}

TEST_F(SqlRequestTest, AnOpenTransactionOfTheDatabaseCountsForTheDdlCheck) {
  // The transaction is opened directly on the database, not by a BEGIN in the request, so a check
  // that only scanned the statements for a BEGIN would miss it.
  ASSERT_EQ(0, link_->Context().StartTransaction(false, false));
  Add("CREATE").ddl = true;
  EXPECT_EQ("DDL statements cannot execute while a transaction is active", RunMessage());
  ASSERT_EQ(0, link_->Context().Rollback());
  // The same request, unchanged, runs once the outside transaction is gone, so the refusal leaves
  // nothing behind in the block.
  EXPECT_EQ(0, Run());
}

// The DDL statement fails after the commit: the transaction is restarted
// anyway and then rolled back by the exception path.
TEST_F(SqlRequestTest, TheRestartAfterADdlCommitHappensAlsoWhenTheDdlRaises) {
  ASSERT_EQ(0, statementObject_->SetProperty("AUTOCOMMITONDDL", "1"));
  Add("BEGIN").role = TzkSqlTransactionRole::Begin;
  auto& ddl = Add("CREATE");
  ddl.ddl = true;
  ddl.raise = true;
  EXPECT_EQ("statement failed", RunMessage());
  // One start comes from BEGIN and one from the restart after CREATE raised; the single rollback
  // then ends the restarted transaction. The commit made before CREATE is not undone.
  EXPECT_EQ(2, link_->starts);
  EXPECT_EQ(1, link_->rollbacks);
  EXPECT_EQ(-1, link_->Level());
  EXPECT_FALSE(link_->InExplicitTransaction());
}

TEST_F(SqlRequestTest, AFailedRestartRaisesAndLeavesNoTransactionAndNoFlag) {
  ASSERT_EQ(0, statementObject_->SetProperty("AUTOCOMMITONDDL", "1"));
  Add("BEGIN").role = TzkSqlTransactionRole::Begin;
  auto& ddl = Add("CREATE");
  ddl.ddl = true;
  // The failure is armed inside the DDL statement, after BEGIN has already started its
  // transaction, so the start that fails is the restart and not the first one.
  ddl.action = [&](TzkSqlTestStatement&, TzkSqlContext*) { link_->failStarts = 1; };
  auto& after = Add("AFTER");
  try {
    (void)Run();
    ADD_FAILURE() << "no exception";
  } catch (const EzkSqlDatabaseProxyException& e) {
    // The failed restart surfaces as an exception carrying the code, whereas an ATOMIC block whose
    // start fails returns the same 12289 as its result.
    EXPECT_EQ(12289, e.GetErrorCode());
  }
  EXPECT_EQ(0, after.executes);
  // The level and the explicit-transaction flag are separate state and must agree: a flag left set
  // with no transaction open would make later requests believe one is still running.
  EXPECT_EQ(-1, link_->Level());
  EXPECT_FALSE(link_->InExplicitTransaction());
  EXPECT_EQ(1, link_->drops);
}

TEST_F(SqlRequestTest, TheExceptionPathDropsTemporaryTablesAndRollsBack) {
  Add("BEGIN").role = TzkSqlTransactionRole::Begin;
  auto& fails = Add("FAILS");
  // The temporary table appears during the failing statement itself, so the clean-up has to look
  // at the link's state at the time of the exception, not at the start of the request.
  fails.action = [&](TzkSqlTestStatement&, TzkSqlContext*) { link_->tempTables.insert("#t"); };
  fails.raise = true;
  EXPECT_EQ("statement failed", RunMessage());
  EXPECT_TRUE(link_->tempTables.empty());
  EXPECT_EQ(-1, link_->Level());
  EXPECT_FALSE(link_->InExplicitTransaction());
}

// Kept as designed: at the top level an explicit transaction may outlive the
// request, and a non-zero result outside ATOMIC rolls nothing back.
TEST_F(SqlRequestTest, AtTopLevelAnOpenTransactionOutlivesTheRequest) {
  Add("BEGIN").role = TzkSqlTransactionRole::Begin;
  Add("FAILS").result = 9729;
  EXPECT_EQ(9729, Run());
  // Level 0 together with a set flag is one explicit transaction still open, left for a later
  // request to commit or roll back.
  EXPECT_EQ(0, link_->Level());
  EXPECT_TRUE(link_->InExplicitTransaction());
  EXPECT_EQ(0, link_->rollbacks);
}

TEST_F(SqlRequestTest, ClosingStatementsUnprepareEveryEarlierStatement) {
  auto& a = Add("A");
  auto& b = Add("B");
  auto& c = Add("C");
  // The unprepare reaches back over A and B but must leave out C itself, which is still the
  // running statement.
  c.closesPrevious = true;
  EXPECT_EQ(0, Run());
  EXPECT_EQ(1, a.unprepares);
  EXPECT_EQ(1, b.unprepares);
  EXPECT_EQ(0, c.unprepares);
}

TEST_F(SqlRequestTest, ACloseRequestUnpreparesOnlyWhileTheRequestIsNotExecuting) {
  // B is idle (use count 0) while A runs: a close request then must not
  // free what the running request reads; once the request ends it may.
  auto& a = Add("A");
  auto& b = Add("B");
  int unprepared = 0;
  // Starts as true so that the later check for false fails if A's action never ran.
  bool releasedWhileRunning = true;
  a.action = [&](TzkSqlTestStatement&, TzkSqlContext*) {
    EXPECT_TRUE(b.RequestIsExecuting());
    // While the request is executing, ReleaseIfIdle returns false and does not call the callback,
    // even though B itself is not the running statement.
    releasedWhileRunning = b.ReleaseIfIdle([&] { ++unprepared; });
  };
  EXPECT_FALSE(b.RequestIsExecuting());
  EXPECT_EQ(0, Run());
  EXPECT_FALSE(releasedWhileRunning);
  EXPECT_EQ(0, unprepared);
  EXPECT_FALSE(block_.IsExecuting());
  EXPECT_TRUE(b.ReleaseIfIdle([&] { ++unprepared; }));
  EXPECT_EQ(1, unprepared);
  // A failing request leaves the flag clear too.
  a.action = [](TzkSqlTestStatement&, TzkSqlContext*) { throw Exception("failed"); };
  EXPECT_EQ("failed", RunMessage());
  EXPECT_FALSE(block_.IsExecuting());
}

// ---- Nested and ATOMIC blocks ----

class SqlBlockTest : public SqlRequestTest {
 protected:
  TzkSqlStatementBlock& AddBlock(TzkSqlStatementBlock& parent, bool atomic) {
    auto block = std::make_unique<TzkSqlStatementBlock>(&parent);
    block->SetAtomic(atomic);
    // The reference is taken before the move because the parent then owns the block; it stays
    // usable as long as the parent keeps the statement.
    TzkSqlStatementBlock& ref = *block;
    parent.AddStatement(std::move(block));
    return ref;
  }
};

TEST_F(SqlBlockTest, AnAtomicBlockCommitsOnce) {
  auto& atomic = AddBlock(block_, true);
  int32_t level = -2;
  AddTo(atomic, "A").action = [&](TzkSqlTestStatement&, TzkSqlContext*) { level = link_->Level(); };
  AddTo(atomic, "B");
  EXPECT_EQ(0, Run());
  EXPECT_EQ(0, level);
  // A and B share one transaction at level 0, and the block commits it at its end, not after each
  // statement.
  EXPECT_EQ(1, link_->commits);
  EXPECT_EQ(0, link_->rollbacks);
  EXPECT_EQ(-1, link_->Level());
  EXPECT_FALSE(link_->InExplicitTransaction());
}

TEST_F(SqlBlockTest, AnAtomicBlockRollsBackOnAnExceptionAndOnAReturnedCode) {
  // Both ways of failing must undo the block. This differs from a plain top-level request, where a
  // returned code leaves the transaction open.
  for (bool raise : {true, false}) {
    SCOPED_TRACE(raise ? "raises" : "returns a code");
    TzkSqlBlock request;
    auto& atomic = AddBlock(request, true);
    AddTo(atomic, "A");
    auto& b = AddTo(atomic, "B");
    b.raise = raise;
    b.result = raise ? 0 : 9729;
    request.SetDatabase(link_.get());
    link_->commits = link_->rollbacks = 0;
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    if (raise) {
      EXPECT_THROW((void)request.Execute(&context_, live, cursor, affected, read), Exception);
    } else {
      EXPECT_EQ(9729, request.Execute(&context_, live, cursor, affected, read));
    }
    EXPECT_EQ(0, link_->commits);
    // Only a lower bound is checked, so more than one rollback on the way out is accepted; the
    // number of commits must be exactly zero.
    EXPECT_GE(link_->rollbacks, 1);
    EXPECT_EQ(-1, link_->Level());
    EXPECT_FALSE(link_->InExplicitTransaction());
    // context_ is shared by both rounds, so a scope left over from the raising round would leak
    // into the next one.
    EXPECT_FALSE(context_.HasScopes());
  }
}

TEST_F(SqlBlockTest, AnAtomicBlockWhoseTransactionCannotStartRunsNothing) {
  auto& atomic = AddBlock(block_, true);
  auto& a = AddTo(atomic, "A");
  link_->failStarts = 1;
  // A failed start is handed back as the result code, without an exception and before the first
  // statement of the block.
  EXPECT_EQ(12289, Run());
  EXPECT_EQ(0, a.executes);
  EXPECT_FALSE(link_->InExplicitTransaction());
  EXPECT_FALSE(context_.HasScopes());
}

TEST_F(SqlBlockTest, AtomicInsideBeginTransactionRaises) {
  Add("BEGIN").role = TzkSqlTransactionRole::Begin;
  auto& atomic = AddBlock(block_, true);
  auto& a = AddTo(atomic, "A");
  EXPECT_EQ(
      "Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not supported",
      RunMessage());
  EXPECT_EQ(0, a.executes);
  // The refusal also ends the transaction that BEGIN had opened, because the exception path of the
  // request rolls it back.
  EXPECT_EQ(-1, link_->Level());
}

// Only the outermost level may leave a transaction open. Here BEGIN sits in a block inside a
// block, so leaving the inner block raises and the transaction is rolled back.
TEST_F(SqlBlockTest, ANestedBlockLeavingItsTransactionOpenRaises) {
  auto& outer = AddBlock(block_, false);
  auto& inner = AddBlock(outer, false);
  AddTo(inner, "BEGIN").role = TzkSqlTransactionRole::Begin;
  EXPECT_EQ("A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back", RunMessage());
  EXPECT_EQ(-1, link_->Level());
  EXPECT_FALSE(context_.HasScopes());
}

TEST_F(SqlBlockTest, TheScopeStackIsEmptyAfterAnErrorCaughtInsideNestedBlocks) {
  auto& outer = AddBlock(block_, false);
  auto& inner = AddBlock(outer, false);
  auto& fails = AddTo(inner, "FAILS");
  fails.raise = true;
  EXPECT_EQ("statement failed", RunMessage());
  EXPECT_FALSE(context_.HasScopes());
  // The next run starts with a routine scope again and runs everything.
  fails.raise = false;
  auto& after = AddTo(outer, "AFTER");
  EXPECT_EQ(0, Run());
  EXPECT_EQ(1, after.executes);
}

TEST_F(SqlBlockTest, ScopeKindsAndReturnInATopLevelBlock) {
  auto& outer = AddBlock(block_, false);
  std::vector<int> kinds;
  auto& first = AddTo(outer, "A");
  auto& inner = AddBlock(outer, false);
  // B runs in the inner block and returns from the routine. The return passes through the inner
  // block's scope to the routine scope of the outer block, which is why C, a statement of the
  // outer block, is skipped.
  AddTo(inner, "B").action = [&](TzkSqlTestStatement&, TzkSqlContext* context) {
    kinds.push_back(context->InnermostScope()->Kind());
    context->ReturnFromRoutine();
  };
  auto& skipped = AddTo(outer, "C");
  first.action = [&](TzkSqlTestStatement&, TzkSqlContext* context) {
    kinds.push_back(context->InnermostScope()->Kind());
  };
  EXPECT_EQ(0, Run());
  // The outer block opens the routine scope, seen by A, and the inner one a plain block scope,
  // seen by B. Execution follows the order of adding, not the order in which the actions were
  // assigned.
  EXPECT_EQ((std::vector<int>{zkScopeRoutine, zkScopeBlock}), kinds);
  EXPECT_EQ(0, skipped.executes);  // RETURN ended the routine scope
  EXPECT_FALSE(context_.HasScopes());
}

TEST_F(SqlBlockTest, OnlyNestedBlocksRefreshTheStatementTime) {
  // The clock is replaced for the whole process, so the old source is kept and put back before the
  // test ends.
  const TzkWallClockSource old = zkSetWallClockForTesting([] { return 777.0; });
  auto& outer = AddBlock(block_, false);
  std::vector<TDateTime> seen;
  // Entering this inner block sets the statement time to 777.0, which A sees. B, back in the outer
  // block, still sees 777.0 and then sets 1.0, which C sees.
  auto& inner = AddBlock(outer, false);
  AddTo(inner, "A").action = [&](TzkSqlTestStatement&, TzkSqlContext* c) { seen.push_back(c->StatementTime()); };
  AddTo(outer, "B").action = [&](TzkSqlTestStatement&, TzkSqlContext* c) {
    seen.push_back(c->StatementTime());
    c->SetStatementTimeValue(1.0);
  };
  AddTo(outer, "C").action = [&](TzkSqlTestStatement&, TzkSqlContext* c) { seen.push_back(c->StatementTime()); };
  EXPECT_EQ(0, Run());
  zkSetWallClockForTesting(old);
  // The top-level block (no stack) does not refresh: C sees B's change.
  EXPECT_EQ((std::vector<TDateTime>{777.0, 777.0, 1.0}), seen);
}

// ---- Log, switches, time-out, parameters ----

TEST_F(SqlRequestTest, GoldenLogOfATwoStatementRequest) {
  uint64_t now = 1000;
  // The tick source is a lambda without captures, so it reaches the local counter through a static
  // pointer.
  static uint64_t* tick = nullptr;
  tick = &now;
  // Each reading moves the time on by 5, so "Elapsed time (ms):5" also proves that nothing reads
  // the ticks between a statement's start and end; one more reading would give 10.
  const TzkTickSource old = zkSetTickSourceForTesting([] { return *tick += 5; });
  block_.SetLogging(true);
  auto& a = Add("SELECT 1");
  a.read = 2, a.affected = 0;
  Add("DELETE X").affected = 4;
  EXPECT_EQ(0, Run());
  // Must come before the ASSERT below, which can leave the test early: the replaced source points
  // at the local counter, which dies with this test.
  zkSetTickSourceForTesting(old);
  const std::string sep(62, '=');
  // The counters are logged per statement: DELETE shows 0 rows read, not the 2 left by the SELECT
  // before it.
  const std::vector<std::string> expected = {"Engine version: 2.0706 Build 20706",
                                             sep,
                                             "Executing SELECT 1;",
                                             "Rows read:2 Affected:0",
                                             "Elapsed time (ms):5",
                                             sep,
                                             "Executing DELETE X;",
                                             "Rows read:0 Affected:4",
                                             "Elapsed time (ms):5"};
  ASSERT_NE(nullptr, block_.LogLines());
  EXPECT_EQ(expected, std::vector<std::string>(block_.LogLines()->begin(), block_.LogLines()->end()));
}

TEST_F(SqlRequestTest, LogIndentVerboseAndBlankLines) {
  // With logging off the line is dropped and no log list is created, so LogLines stays null.
  block_.Log("not logged");
  EXPECT_EQ(nullptr, block_.LogLines());
  // Turning verbose on also turns logging on, and the list then opens with the version line and
  // "Verbose=ON".
  block_.SetVerbose(true);
  block_.IncLogIndent();
  block_.Log("a");
  // A null text gives a single blank, without the two blanks that the current indent puts before
  // "a".
  block_.Log(nullptr);
  block_.DecLogIndent();
  // One more decrease than increases: the indent stops at zero, so "b" is logged without leading
  // blanks.
  block_.DecLogIndent();
  block_.LogVerbose("b");
  block_.SetVerbose(false);
  block_.LogVerbose("c");
  const std::vector<std::string> expected = {"Engine version: 2.0706 Build 20706", "Verbose=ON", "  a", " ", "b"};
  EXPECT_EQ(expected, std::vector<std::string>(block_.LogLines()->begin(), block_.LogLines()->end()));
  // Turning verbose off only silences LogVerbose; turning logging off discards the list as well.
  block_.SetLogging(false);
  EXPECT_EQ(nullptr, block_.LogLines());
}

TEST_F(SqlRequestTest, TheSimplificationCounterRunsAcrossStatements) {
  block_.SetVerbose(true);
  // Each changing pass uses up one step and adds an apostrophe to the name, so A goes through A'
  // to A'' in loops 1 and 2.
  Add("A").simplifySteps = 2;
  auto& off = Add("OFF");
  off.simplifySteps = 1;
  off.SetSimplify(false);
  Add("B");
  // C's only change is logged as loop 3, since the counter goes on from A's two loops and B's pass
  // without a change does not advance it.
  Add("C").simplifySteps = 1;
  EXPECT_TRUE(block_.Simplify());
  EXPECT_EQ(1, off.simplifySteps);  // "#S" off: never asked
  const std::vector<std::string> expected = {
      "Engine version: 2.0706 Build 20706", "Verbose=ON", " ",
      " ", "Simplifying: A;", "Simplification Loop 1", "New form:A';", " ", "Simplification Loop 2", "New form:A'';",
      " ",
      " ", "Simplifying: B;", "  no change", " ",
      " ", "Simplifying: C;", "Simplification Loop 3", "New form:C';", " ",
      " "};
  EXPECT_EQ(expected, std::vector<std::string>(block_.LogLines()->begin(), block_.LogLines()->end()));
}

// A statement stops after 100 changing passes per node it has once it took
// 100; more passes mean a rewrite step that never settles.
TEST_F(SqlRequestTest, SimplificationStopsAStatementThatNeverSettles) {
  struct Case {
    int nodes;
    int steps;  // negative: always changes
    int passesRun;
    bool stops;
  };
  const Case cases[] = {
      {1, 100, 101, false},  // 100 changes, then a pass without change
      {1, -1, 101, true},
      {3, 300, 301, false},
      {3, -1, 301, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.steps) + " steps");
    TzkSqlBlock block;
    auto& statement = AddTo(block, "A");
    statement.reportedNodes = c.nodes;
    statement.simplifySteps = c.steps;
    auto& after = AddTo(block, "B");
    after.simplifySteps = 1;
    std::string message = "(no exception)";
    try {
      EXPECT_TRUE(block.Simplify());
    } catch (const Exception& e) {
      message = e.Message();
    }
    // A statement that never settles changes in every pass, so its name carries as many
    // apostrophes as passes were run, 101 or 301; the change that goes over the limit is still
    // applied.
    const int changes = c.steps < 0 ? c.passesRun : c.steps;
    EXPECT_EQ("A" + std::string(static_cast<size_t>(changes), '\''), statement.name);
    if (c.stops) {
      EXPECT_EQ("Simplification did not terminate: " + statement.name, message);
      EXPECT_EQ(1, after.simplifySteps);  // the statements after it are not reached
    } else {
      EXPECT_EQ("(no exception)", message);
      EXPECT_EQ(0, after.simplifySteps);
    }
  }
}

class SqlRequestTokensTest : public SqlRequestTest {
 protected:
  // Tokens of a scanned text (no white space), by index.
  const TToken* Token(int index) { return tokens_->GetToken(index); }
  void Scan(const std::string& text) {
    // Widens the text character by character, which is right only for plain ASCII test texts.
    const std::u16string wide(text.begin(), text.end());
    TzkSQLTokenizer tokenizer;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(tokenizer.Tokenize(wide.data(), wide.size(), tokens_, false));
  }
  // Owned by the fixture, so the token pointers given to a request stay valid while it runs, until
  // the next Scan.
  std::unique_ptr<TTokenList> tokens_;
};

TEST_F(SqlRequestTokensTest, SwitchesSetAndDeletePropertiesOfTheFourOwners) {
  Scan("session A 1 database B 2 transcontext C 3 STATEMENT D 4 statement D");
  ASSERT_EQ(0, session_->SetProperty("GONE", "x"));
  // Tokens come in threes of owner, name and value, so switch n starts at index 3n. The owner is
  // matched without regard to case: "session" and "STATEMENT" both work.
  block_.AddSwitch(Token(0), Token(1), Token(2));
  block_.AddSwitch(Token(3), Token(4), Token(5));
  block_.AddSwitch(Token(6), Token(7), Token(8));
  block_.AddSwitch(Token(9), Token(10), Token(11));
  EXPECT_EQ(0, Run());
  std::string value;
  EXPECT_EQ(0, session_->GetOwnProperty("A", value));
  EXPECT_EQ("1", value);
  EXPECT_EQ(0, database_->GetOwnProperty("B", value));
  EXPECT_EQ("2", value);
  EXPECT_EQ(0, database_->GetTransContext()->GetOwnProperty("C", value));
  EXPECT_EQ("3", value);
  EXPECT_EQ(0, statementObject_->GetOwnProperty("D", value));
  EXPECT_EQ("4", value);
  // A null value token means delete: after the run the statement object no longer has its own D.
  block_.AddSwitch(Token(12), Token(13), nullptr);
  EXPECT_EQ(0, Run());
  EXPECT_NE(0, statementObject_->GetOwnProperty("D", value));
}

TEST_F(SqlRequestTokensTest, ABadOwnerFailsWith8712BeforeAnyStatementRuns) {
  Scan("server X 1");
  block_.AddSwitch(Token(0), Token(1), Token(2));
  auto& a = Add("A");
  try {
    (void)Run();
    ADD_FAILURE() << "no exception";
  } catch (const EzkSqlException& e) {
    EXPECT_EQ(8712, e.GetErrorCode());
    EXPECT_NE(std::string::npos, e.Message().find("\"server\" is not a valid option owner")) << e.Message();
  }
  EXPECT_EQ(0, a.executes);
}

TEST_F(SqlRequestTokensTest, TheTimeoutTokenSetsTheThreadsDeadline) {
  Scan("250");
  uint64_t now = 5000;
  static uint64_t* tick = nullptr;
  tick = &now;
  const TzkTickSource old = zkSetTickSourceForTesting([] { return *tick; });
  block_.SetTimeoutToken(Token(0));
  std::optional<uint64_t> deadline;
  // The deadline is read from inside a statement, which shows that it is already set when the
  // first statement runs.
  Add("A").action = [&](TzkSqlTestStatement&, TzkSqlContext*) { deadline = zkGetDeadline(); };
  EXPECT_EQ(0, Run());
  zkSetTickSourceForTesting(old);
  // The deadline belongs to the thread and would otherwise outlast this test; it is reset before
  // the ASSERT that may leave early.
  zkSetTimeout(0, true);
  ASSERT_TRUE(deadline.has_value());
  // The ticks stand still at 5000 and the token adds 250.
  EXPECT_EQ(5250u, *deadline);
}

TEST_F(SqlRequestTest, ParametersAndTheirMessages) {
  TzkVariant value;
  EXPECT_THROW(block_.SetParam(0, TzkVariant::FromInteger(1), zktInt32, nullptr), Exception);
  try {
    block_.GetParam(0, value);
  } catch (const Exception& e) {
    EXPECT_EQ("Error: Attempt to get parameter on non-parameterized query", e.Message());
  }
  try {
    block_.SetParam(0, value, zktInt32, nullptr);
  } catch (const Exception& e) {
    EXPECT_EQ("Error: Attempt to set parameter on non-parameterized query", e.Message());
  }
  auto& statement = Add("A");
  // The count goes up through the statement, but the list belongs to the request root: block_
  // accepts indexes 0 and 1 from here on.
  statement.IncParamCount();
  statement.IncParamCount();
  EXPECT_EQ(2, statement.GetParamCount());
  EXPECT_EQ(nullptr, statement.GetParamValue(0));
  EXPECT_THROW(block_.GetParam(0, value), Exception);  // nothing set yet
  block_.SetParam(1, TzkVariant::FromString("x"), zktNullString, nullptr);
  ASSERT_NE(nullptr, statement.GetParamValue(1));
  EXPECT_EQ("x", statement.GetParamValue(1)->AnsiValue());
  EXPECT_EQ(zktNullString, statement.GetParamType(1));
  EXPECT_EQ(nullptr, statement.GetParamValue(0));
  // Once any parameter has been set, one that was skipped reads as null; before that, reading it
  // raised.
  block_.GetParam(0, value);
  EXPECT_TRUE(value.IsNull());
  // With two parameters, -1 and 2 are the nearest indexes outside the range on either side.
  for (int32_t bad : {-1, 2}) {
    try {
      block_.SetParam(bad, value, zktInt32, nullptr);
      ADD_FAILURE();
    } catch (const EListError& e) {
      EXPECT_EQ("List index out of bounds (" + std::to_string(bad) + ")", e.Message());
    }
    EXPECT_THROW(block_.GetParam(bad, value), EListError);
  }
}

// The parameter factors of a statement read the request root's list
// through the reader the SQL start-up installs.
TEST_F(SqlRequestTest, ParameterFactorsReadTheRequestRootsParameters) {
  auto& statement = Add("A");
  TzkSqlFacParm first(&statement);
  TzkSqlFacParm second(&statement);
  // A factor right under the request root numbers in the root's own list.
  TzkSqlFacParm own(&block_);
  // A factor takes the next free number when it is constructed, so the order of these declarations
  // decides which parameter each one reads.
  EXPECT_EQ(0, first.Number);
  EXPECT_EQ(1, second.Number);
  EXPECT_EQ(2, own.Number);
  EXPECT_EQ(3, block_.ParamCount());
  TzkVariant value;
  try {
    first.GetValue(nullptr, value);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ("Parameter value not yet available", e.Message());
  }

  block_.SetParam(0, TzkVariant::FromInteger(7), zktInt32, nullptr);
  EXPECT_EQ(zktInt32, first.GetType(nullptr));
  first.GetValue(nullptr, value);
  EXPECT_EQ(7, value.AsInteger());

  // A typed envelope: the factor takes its type and replaces the stored
  // value by the envelope's text.
  const std::vector<uint8_t> envelope = {6, 5, 'z', 'k', 'e', 'n', 'v', 2, 23, 2, 3, 'a', 'b', 'c'};
  block_.SetParam(1, TzkVariant::FromByteArray(envelope), zktBlob, nullptr);
  EXPECT_EQ(zktShortString, second.GetType(nullptr));
  second.GetValue(nullptr, value);
  EXPECT_EQ("abc", value.AsAnsiString());
  // Reading through the request root shows that the stored value itself was replaced, not just the
  // factor's view of it.
  block_.GetParam(1, value);
  EXPECT_EQ("abc", value.AsAnsiString());

  // The next execution sets new values: read at every evaluation, the type
  // found first is kept.
  EXPECT_EQ(0, Run());
  block_.SetParam(0, TzkVariant::FromInteger(9), zktInt32, nullptr);
  block_.SetParam(1, TzkVariant::FromString("xyz"), zktNullString, nullptr);
  EXPECT_EQ(0, Run());
  first.GetValue(nullptr, value);
  EXPECT_EQ(9, value.AsInteger());
  // The new value came in as zktNullString, yet the factor still reports the short string type it
  // took from the envelope.
  EXPECT_EQ(zktShortString, second.GetType(nullptr));
  second.GetValue(nullptr, value);
  EXPECT_EQ("xyz", value.AsAnsiString());

  block_.SetParam(2, TzkVariant::FromInteger(4), zktInt32, nullptr);
  own.GetValue(nullptr, value);
  EXPECT_EQ(4, value.AsInteger());
}

TEST_F(SqlRequestTest, PrepareRequestBindsAndPreparesWithTheFlagSet) {
  auto& a = Add("A");
  block_.PrepareRequest(link_.get(), nullptr);
  EXPECT_EQ(link_.get(), a.GetDatabase());
  EXPECT_EQ(1, a.prepares);
  EXPECT_TRUE(a.lastPreliminary);
}

TEST_F(SqlRequestTest, StandAloneFilterOperationsNeedExactlyOneStatement) {
  Add("A");
  TzkVariant value;
  // With a single statement the call is passed on to it; with two there is no one statement to
  // ask, so it raises.
  EXPECT_EQ(zkTruthFalse, block_.EvaluateFilter(&context_));
  EXPECT_FALSE(block_.IsValidFilter());
  Add("B");
  try {
    block_.EvaluateFilter(&context_);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ("Stand-alone SQL statement expected", e.Message());
  }
  EXPECT_THROW(block_.GetFilterValue(&context_, value), Exception);
}

// ---- SET PASSWORDS against the session ----

std::vector<std::string> Passwords(const TzkServerSession& session) {
  return std::vector<std::string>(session.Passwords().begin(), session.Passwords().end());
}

TEST_F(SqlRequestTest, SetPasswordsChangesTheSessionWhenPrepared) {
  ASSERT_EQ(0, session_->InternalAddPassword("old"));
  struct Case {
    int32_t kind;
    std::vector<std::string> list;
    std::vector<std::string> expected;
  };
  // The cases build on each other through the session: starting from "old", the list becomes old
  // and a, then old, then x and y, then empty. They cannot be reordered.
  const Case cases[] = {
      {TzkSqlSetPasswords::KindAdd, {"a", "old"}, {"old", "a"}},  // a duplicate ADD is ignored
      {TzkSqlSetPasswords::KindRemove, {"a", "missing"}, {"old"}},
      {TzkSqlSetPasswords::KindReplace, {"x", "y"}, {"x", "y"}},
      {TzkSqlSetPasswords::KindClear, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TzkSqlBlock request;
    auto set = std::make_unique<TzkSqlSetPasswords>(&request);
    set->SetKind(c.kind);
    for (const auto& p : c.list) set->AddPassword(p);
    TzkSqlSetPasswords& node = *set;
    request.AddStatement(std::move(set));
    request.PrepareRequest(link_.get(), nullptr);
    auto expected = c.expected;
    auto actual = Passwords(*session_);
    // Both lists are sorted, so the order in which the session keeps its passwords is not checked.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(expected, actual);
    // Execute changes nothing again.
    ASSERT_EQ(0, session_->InternalAddPassword("later"));
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    EXPECT_EQ(0, request.Execute(&context_, live, cursor, affected, read));
    EXPECT_EQ(0, request.Execute(&context_, live, cursor, affected, read));
    ASSERT_EQ(0, session_->InternalRemovePassword("later"));
    (void)node;
  }
}

}  // namespace

namespace {

TEST_F(SqlRequestTest, NonStrictAssignmentLetsBooleansTakeAnyTypeOnlyWhenOne) {
  TzkSqlParmDef def;
  def.FieldType = zktBoolean;
  context_.DeclareVariables({{"flag", &def}});
  auto& statement = Add("A");
  block_.SetDatabase(link_.get());
  TzkSqlFieldRef ref(&statement);
  ref.SetName("flag");
  EXPECT_THROW(ref.CheckType(&context_, zktInt32), Exception);  // unset
  // Only exactly "1" turns this option on. That is stricter than AUTOCOMMITONDDL, where "yes"
  // counts as on too.
  for (const char* value : {"yes", "0", "11"}) {
    ASSERT_EQ(0, session_->SetProperty("NONSTRICTASSIGNMENT", value));
    try {
      ref.CheckType(&context_, zktInt32);
      ADD_FAILURE() << value;
    } catch (const Exception& e) {
      EXPECT_EQ("Error in statement: Type mismatch", e.Message()) << value;
    }
  }
  ASSERT_EQ(0, session_->SetProperty("NONSTRICTASSIGNMENT", "1"));
  EXPECT_NO_THROW(ref.CheckType(&context_, zktInt32));
  EXPECT_NO_THROW(ref.CheckType(&context_, zktBoolean));
}

TEST_F(SqlRequestTest, CopiesTextsAndEqualityOfBlocks) {
  // AddStatement below takes ownership of the raw pointer; the reference stays valid as long as
  // block_ keeps the block.
  auto& block = *new TzkSqlStatementBlock(&block_);
  block_.AddStatement(std::unique_ptr<TzkSqlRootNode>(&block));
  block.SetAtomic(true);
  AddTo(block, "A");
  AddTo(block, "B");
  Add("C");
  TzkWideString text;
  block_.EmitSQL(text);
  // The nested block writes "A; B; " and the request root then puts its own semicolon after each
  // child, which gives the lone one before C. ATOMIC does not appear in the text.
  EXPECT_EQ(u"A; B; ;C;", text);
  // A copy of a block is always a plain statement block, without ATOMIC.
  auto copy = block.Clone(&block_);
  EXPECT_EQ(&TzkSqlStatementBlock::StaticClassInfo(), &copy->ClassInfo());
  EXPECT_FALSE(static_cast<TzkSqlStatementBlock&>(*copy).Atomic());
  // Equality ignores ATOMIC: the copy has lost it and still equals the original.
  EXPECT_TRUE(copy->Equals(block));
  auto request = block_.Clone(nullptr);
  EXPECT_EQ(&TzkSqlBlock::StaticClassInfo(), &request->ClassInfo());
  EXPECT_TRUE(request->Equals(block_));
  // A statement block and a request root are different classes and so never equal here; assigning
  // one to the other raises for the same reason.
  EXPECT_FALSE(block.Equals(block_));
  EXPECT_THROW(static_cast<TzkSqlBlock&>(*request).Assign(block), Exception);
  int visits = 0;
  block_.EnumerateNodes([](void* n, TzkSqlNode*, void*) { ++*static_cast<int*>(n); }, &visits, nullptr, true);
  EXPECT_EQ(5, visits);  // the request, the block, A, B, C
}

}  // namespace
