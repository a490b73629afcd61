/*
 * Drives a SQL engine component through the server engine's own interfaces and compares return
 * codes, parked messages and raw reply bytes. A typical test registers a recipe for a text, opens
 * the engine, allocates a statement and prepares it; Prepare parses the text and runs the recipe,
 * which fills the block that Exec then runs. The order matters: settings that need an inactive
 * engine come before Open, Open before a statement is allocated, and the recipe before the Prepare
 * that looks it up. The last test needs no engine at all and checks the global factory slots that
 * starting and stopping the SQL library fills and clears.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zkllBde.h"
#include "zkllClock.h"
#include "zkllComponent.h"
#include "zkllStringList.h"
#include "zksqlEngineTestFixture.h"
#include "zksqlTestNodes.h"
#include "zkTestSample.h"

namespace {

// ---- Component ----

TEST_F(SqlEngineTest, DictionaryModeChangesOnlyWhileInactive) {
  // Set before Open, because activating the server engine also starts the linked SQL engine, and
  // from then on the setter throws.
  sql_->SetDictionaryMode(dmTemporaryGlobal);
  EXPECT_EQ(dmTemporaryGlobal, sql_->GetDictionaryMode());
  Open();
  ASSERT_EQ(TzkComponentState::Started, sql_->State());
  EXPECT_THROW(sql_->SetDictionaryMode(dmDisabled), EzkComponentException);
  // The refused call must leave the earlier mode in place, not a half-applied one.
  EXPECT_EQ(dmTemporaryGlobal, sql_->GetDictionaryMode());
}

// The three log settings stand at indexes 2 to 4 of the five; the first two entries are only
// counted here.
TEST_F(SqlEngineTest, SettingsAreTheThreeLogValuesAndAStoreWithoutThemKeepsThem) {
  EXPECT_EQ("QueryLog", sql_->StmtLogTableName);
  EXPECT_FALSE(sql_->StmtLogging);
  EXPECT_EQ(2048u, static_cast<uint32_t>(sql_->GetLocaleId()));
  TzkSettingList settings;
  sql_->DefineSettings(settings);
  ASSERT_EQ(5u, settings.size());
  EXPECT_EQ("StmtLogTableName", settings[2].Name);
  EXPECT_EQ("StmtLogPathName", settings[3].Name);
  EXPECT_EQ("StmtLogging", settings[4].Name);
  EXPECT_EQ(TzkSettingKind::Boolean, settings[4].Kind);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(settings[i].Name, settings[i].Caption);
    // The default in the setting's description is empty although StmtLogTableName starts as
    // "QueryLog", so the starting value comes from the component and not from this list.
    EXPECT_EQ("", settings[i].DefaultValue);
  }

  sql_->StmtLogPathName = "/logs";
  sql_->StmtLogging = true;
  TStringList lines;
  TzkStringListSettingsStore empty(lines);
  // The store stands on a list without lines. Reading it must neither reset the two values changed
  // above nor fall back to the empty defaults.
  sql_->ReadSettings(empty);
  EXPECT_EQ("QueryLog", sql_->StmtLogTableName);
  EXPECT_EQ("/logs", sql_->StmtLogPathName);
  EXPECT_TRUE(sql_->StmtLogging);

  sql_->WriteSettings(empty);
  lines.Add("StmtLogTableName=Other");
  TStringList changed;
  changed.Add("StmtLogTableName=Other");
  changed.Add("StmtLogging=false");
  TzkStringListSettingsStore store(changed);
  // This store names only two of the three settings: the table name and the flag change, while the
  // path, which it lacks, keeps "/logs".
  sql_->ReadSettings(store);
  EXPECT_EQ("Other", sql_->StmtLogTableName);
  EXPECT_FALSE(sql_->StmtLogging);
  EXPECT_EQ("/logs", sql_->StmtLogPathName);
}

TEST_F(SqlEngineTest, StatementsJoinAtTheNewestEndAndLeaveWhenFreed) {
  Open();
  auto first = NewStatement();
  auto second = NewStatement();
  auto third = NewStatement();
  EXPECT_EQ(3, sql_->StatementCount());
  EXPECT_EQ(third.get(), sql_->NewestStatement());
  EXPECT_EQ(first.get(), sql_->OldestStatement());
  // Freeing the middle one of three is the case where both neighbours must be joined again;
  // Older() of the third then has to lead to the first.
  second.reset();
  EXPECT_EQ(2, sql_->StatementCount());
  EXPECT_EQ(first.get(), static_cast<TzkSqlStatement*>(third.get())->Older());
  first.reset();
  third.reset();
  EXPECT_EQ(0, sql_->StatementCount());
  EXPECT_EQ(nullptr, sql_->NewestStatement());
}

TEST_F(SqlEngineTest, StoppingWithAPreparedStatementFreesItAndLaterStatementsWork) {
  Open();
  MakeTable("T", 2);
  // The recipe only names the table; the cursor on it is opened by Execute, so preparing this text
  // does not open T.
  On("SELECT * FROM T", [](TzkSqlBlock& block) { AddStatement(block).resultTable = "T"; });
  auto held = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, held->Prepare(0, "SELECT * FROM T", &error)) << Parked();
  // The server engine follows its SQL engine: sessions, databases and their
  // statements go with it (the sanitizer build checks nothing is freed
  // twice or left behind).
  (void)held.release();
  (void)database_.release();
  (void)session_.release();
  // Stops the SQL engine directly, not through the server engine. The three pointers gave up their
  // objects just above because this call frees them; had they kept them, they would free them a
  // second time.
  sql_->SetActive(false);
  EXPECT_EQ(TzkComponentState::Inactive, engine_->State());
  EXPECT_EQ(0, sql_->StatementCount());

  // The same components start again, and Open fills the emptied session and database pointers. The
  // recipe is still registered, so the same text can be prepared once more.
  Open();
  auto fresh = NewStatement();
  EXPECT_EQ(1, sql_->StatementCount());
  EXPECT_EQ(0, fresh->Prepare(0, "SELECT * FROM T", &error)) << Parked();
}

TEST_F(SqlEngineTest, AServerEngineWithoutSqlEngineRefusesStatements) {
  // Undoes the link made by the fixture's constructor, before the engine is activated.
  engine_->SetSqlEngine(nullptr);
  Open();
  TzkServerObjectPtr<TzkAbstractStatement> statement;
  // Calls AllocStatement directly, since NewStatement expects success and would itself report a
  // failure.
  EXPECT_EQ(zkErrNotSupported, database_->AllocStatement(statement, 0));
  EXPECT_EQ("An SQL Engine is required", Parked());
}

// ---- Prepare ----

TEST_F(SqlEngineTest, PrepareFailuresWriteTheMessageAndLeaveNothingToExecute) {
  Open();
  On("COMMIT", [](TzkSqlBlock& block) { AddStatement(block); });
  struct TCase {
    const char* text;
    const char* message;
  };
  // One text for each stage that can fail: the scanner, the parser and the request builder.
  // ROLLBACK parses but has no recipe, so Build throws. The blank after \x01 is needed, as a hex
  // escape takes every hex digit that follows and would swallow the C of COMMIT.
  const TCase cases[] = {
      {"\x01 COMMIT", "Invalid token: error at line 1 pos 1"},
      {"COMMIT WORK WORK", "Syntax error at line 1 pos"},
      {"ROLLBACK", "no recipe for the text"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto statement = NewStatement();
    // A prepared request is dropped by the failed prepare.
    TzkMemoryStream ignored;
    // Gives the statement a good request first, so that the Exec below shows that the failed
    // Prepare dropped it and not merely that nothing was ever prepared.
    ASSERT_EQ(0, statement->Prepare(0, "COMMIT", &ignored)) << Parked();
    TzkMemoryStream error;
    // Two bytes already in the stream show that Prepare writes its error behind them: the length
    // stands at offset 2 and the text starts at 6. A 20 byte message thus makes a stream of 26
    // bytes.
    error.WriteBuffer("AB", 2);
    EXPECT_NE(0, statement->Prepare(0, c.text, &error));
    const std::vector<uint8_t> bytes = Bytes(error);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ('A', bytes[0]);
    const int32_t length = Int32At(bytes, 2);
    ASSERT_EQ(bytes.size(), 6u + static_cast<size_t>(length));
    const std::string message(bytes.begin() + 6, bytes.end());
    // The expected text has to be the start of the message; what follows it, such as a position,
    // is left open.
    EXPECT_EQ(0u, message.find(c.message)) << "[" << message << "]";
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(zkErrNotApplicable, statement->Exec(cursor, 0, &reply));
    EXPECT_EQ(0, reply.Size());
  }
}

TEST_F(SqlEngineTest, AnotherLanguageFreesWhatWasPrepared) {
  Open();
  On("COMMIT", [](TzkSqlBlock& block) { AddStatement(block); });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "COMMIT", &error));
  // Language 7 is answered with success, yet no request is left: the one prepared under language 0
  // is gone and Exec finds nothing to run.
  EXPECT_EQ(0, statement->Prepare(7, "COMMIT", &error));
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  EXPECT_EQ(zkErrNotApplicable, statement->Exec(cursor, 0, &reply));
}

// ---- Exec reply ----

TEST_F(SqlEngineTest, NoCursorReplyLeavesThePositionAtRowsAffected) {
  Open();
  On("INSERT INTO T VALUES (1)", [](TzkSqlBlock& block) {
    auto& s = AddStatement(block);
    s.affected = 7;
    s.read = 3;
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "INSERT INTO T VALUES (1)", &error)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  EXPECT_EQ(nullptr, cursor.get());
  // Four little-endian Int32 values: 0 in place of a cursor handle, 7 rows affected, 3 rows read
  // and 0 log lines.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(expected, Bytes(reply));
  // The stream is left behind the handle, so a caller that goes on reading from the current
  // position gets the 7 first.
  EXPECT_EQ(4, reply.Position());
}

TEST_F(SqlEngineTest, SeveralStatementsReportTheLastOnesCounts) {
  Open();
  // The two statements set different counts, so that a sum or a leftover would show: the first
  // affects 5 rows and the second reads 9, and the reply must say 0 affected and 9 read.
  On("COMMIT; COMMIT", [](TzkSqlBlock& block) {
    AddStatement(block).affected = 5;
    AddStatement(block).read = 9;
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "COMMIT; COMMIT", &error)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  const std::vector<uint8_t> bytes = Bytes(reply);
  EXPECT_EQ(0, Int32At(bytes, 4));
  EXPECT_EQ(9, Int32At(bytes, 8));
}

// A request's first statement keeps the clock reading its execution took
// when it began (one reading for a one-statement request); each later
// statement reads the clock again, and every execution starts afresh.
TEST_F(SqlEngineTest, TheFirstStatementKeepsTheRequestsClockReadingAndLaterOnesReadAgain) {
  // Static, so that the clock lambda can count without a capture. It is set back to 0 by hand
  // because a static keeps its value when the test is repeated in one process.
  static int reads = 0;
  reads = 0;
  const TzkWallClockSource old = zkSetWallClockForTesting([] { return static_cast<TDateTime>(++reads); });
  // Puts the old clock back when the test ends, also when a failed ASSERT returns early; otherwise
  // later tests would run on the counting clock.
  struct TRestore {
    TzkWallClockSource old;
    ~TRestore() { zkSetWallClockForTesting(old); }
  } restore{old};
  Open();
  static std::vector<TDateTime> seen;
  seen.clear();
  auto record = [](TzkSqlTestStatement&, TzkSqlContext* context) { seen.push_back(context->StatementTime()); };
  On("COMMIT; COMMIT", [record](TzkSqlBlock& block) {
    AddStatement(block).action = record;
    AddStatement(block).action = record;
  });
  On("COMMIT", [record](TzkSqlBlock& block) { AddStatement(block).action = record; });
  auto two = NewStatement();
  auto one = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, two->Prepare(0, "COMMIT; COMMIT", &error)) << Parked();
  ASSERT_EQ(0, one->Prepare(0, "COMMIT", &error)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  // The second run shows that a prepared statement does not reuse the readings of its first
  // execution.
  for (int run = 0; run < 2; ++run) {
    seen.clear();
    int before = reads;
    ASSERT_EQ(0, two->Exec(cursor, 0, &reply)) << Parked();
    EXPECT_EQ(before + 2, reads);
    // Measured from `before`, so clock readings taken by Open or Prepare do not count. If 10
    // readings were made earlier, the first statement sees 11 and the second 12.
    EXPECT_EQ((std::vector<TDateTime>{before + 1.0, before + 2.0}), seen);
    seen.clear();
    before = reads;
    ASSERT_EQ(0, one->Exec(cursor, 0, &reply)) << Parked();
    EXPECT_EQ(before + 1, reads);
    EXPECT_EQ((std::vector<TDateTime>{before + 1.0}), seen);
  }
}

// One row of the cursor reply table. `keepLive` is what the test statement does with the live
// flag, `liveByte` the byte the reply must then carry, and `indexItem` tells whether the reply to
// this client version holds the Int32 for the index.
struct TCursorCase {
  const char* name;
  int32_t clientVersion;
  uint8_t openMode;
  bool keepLive;
  uint8_t liveByte;
  bool indexItem;
};

class SqlEngineCursorReplyTest : public SqlEngineTest, public ::testing::WithParamInterface<TCursorCase> {};

TEST_P(SqlEngineCursorReplyTest, CursorReplyItems) {
  const TCursorCase& c = GetParam();
  Open(c.clientVersion);
  MakeTable("T", 3);
  On("SELECT * FROM T", [&](TzkSqlBlock& block) {
    auto& s = AddStatement(block);
    s.resultTable = "T";
    // With false, Execute still hands out the cursor but clears the live flag, as a statement does
    // that cannot give an updatable result.
    s.keepLive = c.keepLive;
    s.read = 3;
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT * FROM T", &error)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, c.openMode, &reply)) << Parked();
  ASSERT_NE(nullptr, cursor.get());

  TzkMemoryStream dictionary;
  // Saved for the same client version as the reply. The bytes give the expected content and their
  // length is the only way to find the items behind the dictionary.
  cursor->GetDataDictionary()->SaveToStream(dictionary, c.clientVersion);
  const std::vector<uint8_t> bytes = Bytes(reply);
  // The reply has 4 bytes for the handle, so only the low 32 bits of the pointer are compared.
  const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cursor->GetHandle()));
  EXPECT_EQ(static_cast<int32_t>(handle), Int32At(bytes, 0));
  // Offset of the live byte, behind the handle and the dictionary. With a dictionary of 100 bytes
  // it is 104; the index item then takes 105 to 108, rows read 109 to 112 and the log count 113 to
  // 116, 117 bytes in all. Without the index item the reply ends 4 bytes earlier.
  const size_t point = 4 + static_cast<size_t>(dictionary.Size());
  EXPECT_EQ(Bytes(dictionary), std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + static_cast<long>(point)));
  EXPECT_EQ(static_cast<int64_t>(point), reply.Position());
  EXPECT_EQ(c.liveByte, bytes.at(point));
  size_t next = point + 1;
  if (c.indexItem) {
    EXPECT_EQ(0, Int32At(bytes, next));  // the default index
    next += 4;
  }
  // Rows read and the log line count follow at once; unlike the reply without a cursor, this one
  // has no rows affected item.
  EXPECT_EQ(3, Int32At(bytes, next));
  EXPECT_EQ(0, Int32At(bytes, next + 4));
  EXPECT_EQ(next + 8, bytes.size());

  // A result that is not live refuses changes.
  const TzkErrorCode deleted = cursor->DeleteRecords();
  // Only the refusal is checked; what DeleteRecords answers on a live result is left open here.
  if (c.liveByte == 0) {
    EXPECT_EQ(10763, deleted);
  }
}

// "LiveTurnedOff" asks for the same open mode as "Live", so its live byte of 0 can come only from
// the statement. "OldClient" differs from "ReadOnly" just in the client version, which accounts
// for the absent index item.
INSTANTIATE_TEST_SUITE_P(
    Modes, SqlEngineCursorReplyTest,
    ::testing::Values(TCursorCase{"ReadOnly", 20706, 0, false, 0, true},
                      TCursorCase{"Live", 20706, 2, true, 1, true},
                      TCursorCase{"LiveTurnedOff", 20706, 2, false, 0, true},
                      TCursorCase{"OldClient", 19999, 0, false, 0, false}),
    [](const ::testing::TestParamInfo<TCursorCase>& info) { return std::string(info.param.name); });

TEST_F(SqlEngineTest, AFailureEmptiesTheReplyAndCarriesTheRequestLog) {
  Open();
  // The log line is written while the block is built and the failure comes only at execution, so
  // Prepare succeeds and the line waits in the block until Exec fails.
  On("COMMIT", [](TzkSqlBlock& block) {
    block.SetLogging(true);
    block.Log("step one");
    AddStatement(block).raise = true;
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "COMMIT", &error)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  // Old content that must vanish: where a failed Prepare appends to its stream, a failed Exec
  // starts the reply anew, with the message length at offset 0.
  reply.WriteBuffer("old data here", 13);
  EXPECT_NE(0, statement->Exec(cursor, 0, &reply));
  const std::vector<uint8_t> bytes = Bytes(reply);
  ASSERT_GE(bytes.size(), 4u);
  const int32_t length = Int32At(bytes, 0);
  // Nothing may follow the message, neither counts nor a rest of the old 13 bytes.
  ASSERT_EQ(bytes.size(), 4u + static_cast<size_t>(length));
  const std::string message(bytes.begin() + 4, bytes.end());
  // The parked message of the code (its conversion of the exception).
  EXPECT_NE(std::string::npos, message.find("statement failed")) << message;
  EXPECT_NE(std::string::npos, message.find("SqlLog")) << message;
  EXPECT_NE(std::string::npos, message.find("step one")) << message;
}

TEST_F(SqlEngineTest, LogLinesGoOutWithTheReplyAndAreThenCleared) {
  Open();
  // Borrowed from the recipe; the statement owns the block, so the pointer is good only while that
  // request stays prepared.
  TzkSqlBlock* built = nullptr;
  On("COMMIT", [&](TzkSqlBlock& block) {
    block.SetLogging(true);
    built = &block;
    AddStatement(block);
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "COMMIT", &error)) << Parked();
  ASSERT_NE(nullptr, built);
  const int32_t lines = built->LogLines()->Count();
  ASSERT_GT(lines, 0);
  // Copied before Exec, which clears the lines once they are written.
  const std::string first = (*built->LogLines())[0];
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  const std::vector<uint8_t> bytes = Bytes(reply);
  // The lines the execution added go out too.
  EXPECT_GE(Int32At(bytes, 12), lines);
  // Without a cursor the line count stands at offset 12. The first line follows as its length at
  // 16 and its characters from 20.
  EXPECT_EQ(static_cast<int32_t>(first.size()), Int32At(bytes, 16));
  EXPECT_EQ(first, std::string(bytes.begin() + 20, bytes.begin() + 20 + static_cast<long>(first.size())));
  EXPECT_EQ(0, built->LogLines()->Count());
}

// ---- Parameters ----

TEST_F(SqlEngineTest, UnnamedParametersAreNumberedAndReadBack) {
  Open();
  On("SELECT * FROM T WHERE ID = ?", [](TzkSqlBlock& block) {
    // The recipe sets the number of parameter slots, not the text: there are three here although
    // the text has one question mark.
    block.SetParamCount(3);
    AddStatement(block);
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT * FROM T WHERE ID = ?", &error)) << Parked();
  std::string longText(200, 'x');
  TzkSqlParamList params(3);
  params[0].direction = 1;
  params[0].dataType = zktInt32;
  // 42 as four little-endian bytes.
  params[0].value = {0x2A, 0, 0, 0};
  params[1].direction = 3;
  params[1].dataType = zktNullString;
  params[1].value.assign(longText.begin(), longText.end());
  // Text values carry their closing zero byte, so 200 characters make the 201 bytes expected
  // further down.
  params[1].value.push_back(0);
  params[2].name = "named";
  params[2].direction = 3;
  // No value is given to this entry, which makes it a null; it must come back empty.
  params[2].dataType = zktInt32;
  TzkMemoryStream ignored;
  ASSERT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
  // SetParams writes names into the caller's list: an entry without one gets a colon and its
  // position counted from 1, while a given name stays.
  EXPECT_EQ(":1", params[0].name);
  EXPECT_EQ(":2", params[1].name);
  EXPECT_EQ("named", params[2].name);

  // Differs from the 42 that was set, so GetParams would be seen writing to this entry; with
  // direction 1 it must not.
  params[0].value = {9, 9, 9, 9};
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->GetParams(params, &reply)) << Parked();
  // Input entries stay as they are.
  EXPECT_EQ((std::vector<uint8_t>{9, 9, 9, 9}), params[0].value);
  const size_t n = params[1].value.size();
  ASSERT_EQ(201u, n);
  EXPECT_TRUE(params[2].value.empty());

  std::vector<uint8_t> expected;
  // The reply lists all three entries with their types, but value bytes appear only for the
  // second. Its size of 201 shows as the bytes 201 and 0, and neither the 42 nor the nines of the
  // input entry are sent.
  for (int b : {2, 3, 2, int{zktInt32}, 2, 0, 2, int{zktNullString}, 3, 201, 0, 1}) expected.push_back(static_cast<uint8_t>(b));
  for (uint8_t b : params[1].value) expected.push_back(b);
  for (int b : {0, 2, int{zktInt32}, 2, 0}) expected.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(expected, Bytes(reply));

  // Without a stream only the values are refreshed.
  params[1].value.clear();
  ASSERT_EQ(0, statement->GetParams(params, nullptr)) << Parked();
  EXPECT_EQ(n, params[1].value.size());
}

TEST_F(SqlEngineTest, RepeatedParameterSettingsKeepNothingOfTheLastValues) {
  // Each setting reaches the block with exactly its own values: a shorter
  // text after a longer one, a text slot given an integer or no value, and
  // the text again.
  Open();
  On("SELECT * FROM T WHERE ID = ?", [](TzkSqlBlock& block) {
    block.SetParamCount(2);
    AddStatement(block);
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT * FROM T WHERE ID = ?", &error)) << Parked();
  // Adds the closing zero, so that the bytes read back can be compared with the bytes set as they
  // are.
  auto text = [](const std::string& t) {
    std::vector<uint8_t> v(t.begin(), t.end());
    v.push_back(0);
    return v;
  };
  struct Step {
    uint8_t type;
    std::vector<uint8_t> value;  // empty: no value (null)
  };
  // Each slot changes kind between steps. The first goes from a long text to a short one, then to
  // an integer, to null and back to text; the second runs through integer, text, null, integer and
  // text.
  const std::vector<std::pair<Step, Step>> steps = {
      {{zktNullString, text("a rather long text, set first")}, {zktInt32, {7, 0, 0, 0}}},
      {{zktNullString, text("short")}, {zktNullString, text("x")}},
      {{zktInt32, {1, 2, 0, 0}}, {zktNullString, {}}},
      {{zktNullString, {}}, {zktInt32, {3, 0, 0, 0}}},
      {{zktNullString, text("again")}, {zktNullString, text("a second text")}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    TzkSqlParamList params(2);
    const Step* both[] = {&steps[i].first, &steps[i].second};
    for (size_t p = 0; p < 2; ++p) {
      // Direction 3 has the entry both set and read back; an input entry would be skipped by
      // GetParams and keep the filler put in below.
      params[p].direction = 3;
      params[p].dataType = both[p]->type;
      params[p].value = both[p]->value;
    }
    ASSERT_EQ(0, statement->SetParams(params, nullptr)) << Parked();
    // A filler that matches no step, so a value GetParams fails to write cannot pass for the right
    // one. For a null the filler has to be replaced by an empty value.
    for (TzkSqlParamDesc& p : params) p.value = {0xCC};
    ASSERT_EQ(0, statement->GetParams(params, nullptr)) << Parked();
    for (size_t p = 0; p < 2; ++p) EXPECT_EQ(both[p]->value, params[p].value) << p;
  }
}

TEST_F(SqlEngineTest, BadParameterTypesAndIndexesFailWithCodes) {
  Open();
  On("SELECT * FROM T WHERE ID = ?", [](TzkSqlBlock& block) {
    block.SetParamCount(1);
    AddStatement(block);
  });
  On("COMMIT", [](TzkSqlBlock& block) { AddStatement(block); });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT * FROM T WHERE ID = ?", &error)) << Parked();
  // Each of these types is refused with the invalid parameter code, and the statement stays
  // prepared for the check that follows.
  for (uint8_t type : {uint8_t{zktInterval}, uint8_t{31}, uint8_t{255}}) {
    TzkSqlParamList params(1);
    params[0].direction = 1;
    params[0].dataType = type;
    params[0].value = {1, 2, 3, 4};
    EXPECT_EQ(zkErrInvalidParameter, statement->SetParams(params, nullptr)) << int(type);
  }
  // Two entries against a block with a single slot: the second index is out of range. The types
  // are valid, so the type check cannot be what fails.
  TzkSqlParamList two(2);
  two[0].dataType = two[1].dataType = zktInt32;
  EXPECT_NE(0, statement->SetParams(two, nullptr));

  // Prepares the same statement anew with a text whose recipe sets no parameter count, so that
  // even one entry is too many.
  ASSERT_EQ(0, statement->Prepare(0, "COMMIT", &error)) << Parked();
  TzkSqlParamList one(1);
  one[0].dataType = zktInt32;
  EXPECT_NE(0, statement->SetParams(one, nullptr));
  // GetParams leaves direction 1 entries alone; another direction makes it look for the slot that
  // the block does not have.
  one[0].direction = 2;
  EXPECT_NE(0, statement->GetParams(one, nullptr));
}

// ---- Extenders ----

class TVetoExtender : public TzkBaseEngineExtender {
 public:
  TVetoExtender(TzkExtendableServerObject* object, int32_t action) : TzkBaseEngineExtender(nullptr, object), action_(action) {}
  TzkErrorCode Notify(int32_t action, bool before, int32_t, const TzkNotifyArg*) override {
    // Packs action and phase into one number: an action of 4 is kept as 41 before it runs and as
    // 40 after it.
    seen.push_back(action * 10 + (before ? 1 : 0));
    // Only the notification before the chosen action returns the error; the others pass, so the
    // rest of the sequence runs normally.
    return before && action == action_ ? 9999 : 0;
  }
  std::vector<int32_t> seen;

 private:
  int32_t action_;
};

TEST_F(SqlEngineTest, ExtendersVetoEachOperationBeforeItRuns) {
  Open();
  int executes = 0;
  On("COMMIT", [&](TzkSqlBlock& block) {
    block.SetParamCount(1);
    AddStatement(block).action = [&](TzkSqlTestStatement&, TzkSqlContext*) { ++executes; };
  });
  for (int32_t action : {zkeaSqlPrepare, zkeaSqlExecute, zkeaSetParameters, zkeaGetParameters}) {
    SCOPED_TRACE(action);
    auto statement = NewStatement();
    // Attached before the first Prepare, or the veto of zkeaSqlPrepare would come too late.
    auto* extender = new TVetoExtender(statement.get(), action);
    TzkMemoryStream error;
    TzkSqlParamList params(1);
    params[0].direction = 3;
    params[0].dataType = zktInt32;
    params[0].value = {1, 0, 0, 0};
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    // The four results are collected without ASSERT, because one of them is meant to fail and the
    // later calls must still be made.
    const TzkErrorCode prepared = statement->Prepare(0, "COMMIT", &error);
    const TzkErrorCode set = statement->SetParams(params, nullptr);
    executes = 0;
    const TzkErrorCode executed = statement->Exec(cursor, 0, &reply);
    const TzkErrorCode read = statement->GetParams(params, nullptr);
    EXPECT_EQ(action == zkeaSqlPrepare ? 9999 : 0, prepared);
    // Nothing is prepared in this case, so the remaining results would say nothing about the veto.
    if (action == zkeaSqlPrepare) continue;
    EXPECT_EQ(action == zkeaSetParameters ? 9999 : 0, set);
    EXPECT_EQ(action == zkeaSqlExecute ? 9999 : 0, executed);
    EXPECT_EQ(action == zkeaSqlExecute ? 0 : 1, executes);
    // A vetoed execution writes no reply at all, not even zero counts.
    EXPECT_EQ(action == zkeaSqlExecute, reply.Size() == 0);
    // Vetoed parameters were never set: reading them back fails.
    if (action == zkeaSetParameters) {
      EXPECT_NE(0, read);
    } else {
      EXPECT_EQ(action == zkeaGetParameters ? 9999 : 0, read);
    }
    // "after" only for the operations that ran.
    const auto& seen = extender->seen;
    // The number without the added 1 is the "after" notification; a vetoed operation must not send
    // it.
    EXPECT_EQ(0, std::count(seen.begin(), seen.end(), action * 10));
  }
}

// ---- One-shot execution ----

TEST_F(SqlEngineTest, ExecDirectRunsTheFourStepsAndFreesTheStatement) {
  Open();
  On("INSERT INTO T VALUES (1)", [](TzkSqlBlock& block) { AddStatement(block).affected = 1; });
  int32_t stage = 0;
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  TzkMemoryStream prepareReply;
  ASSERT_EQ(0, database_->ExecDirect(0, 0, stage, nullptr, &reply, 0, cursor, nullptr, nullptr, &prepareReply,
                                     "INSERT INTO T VALUES (1)"))
      << Parked();
  // `stage` tells the caller how far the call got, which a return code alone would not show.
  EXPECT_EQ(zkesExecuted, stage);
  EXPECT_EQ(1, Int32At(Bytes(reply), 4));
  // No statement is handed out by ExecDirect, so the one it allocated must be gone from the
  // engine's list when it returns.
  EXPECT_EQ(0, sql_->StatementCount());

  // This text does not parse. The statement was allocated but never prepared, and the stage stops
  // there.
  EXPECT_NE(0, database_->ExecDirect(0, 0, stage, nullptr, &reply, 0, cursor, nullptr, nullptr, &prepareReply,
                                     "SELECT FROM"));
  EXPECT_EQ(zkesAllocated, stage);
}

// A one-shot statement's tree comes from an arena of its own, there while
// it runs and gone with the call, unless a node that left the tree keeps
// it until that node is freed; a prepared statement's tree takes none (its
// nodes live as long as the statement); a failed build leaves none.
TEST_F(SqlEngineTest, AOneShotTreeComesFromAnArenaEndingWithItsLastNode) {
  Open();
  // The starting count; later checks are relative to it, so arenas held elsewhere do not disturb
  // them.
  const int64_t arenas = zkSqlNodeArenaCount();
  int64_t whileRunning = -1;
  std::unique_ptr<TzkSqlTestLeaf> leftTheTree;
  On("INSERT INTO T VALUES (1)", [&](TzkSqlBlock& block) {
    AddStatement(block).action = [&](TzkSqlTestStatement&, TzkSqlContext*) { whileRunning = zkSqlNodeArenaCount(); };
    // A node made for the block but owned by the test, standing for one that leaves the tree and
    // outlives the call.
    leftTheTree = std::make_unique<TzkSqlTestLeaf>(&block);
    leftTheTree->number = 7;
  });
  On("INSERT INTO T VALUES (2)", [](TzkSqlBlock& block) {
    AddStatement(block);
    throw Exception("the build fails");
  });
  int32_t stage = 0;
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, database_->ExecDirect(0, 0, stage, nullptr, &reply, 0, cursor, nullptr, nullptr, nullptr,
                                     "INSERT INTO T VALUES (1)"))
      << Parked();
  EXPECT_EQ(whileRunning, arenas + 1);
  // The call has returned and its block is gone, yet the leaf still holds the arena.
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 1);
  // Reads the leaf after the statement was freed; its memory must still be there.
  EXPECT_EQ(leftTheTree->number, 7);
  leftTheTree.reset();
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas);

  TzkServerObjectPtr<TzkAbstractStatement> statement;
  ASSERT_EQ(0, database_->AllocStatement(statement, 0));
  // Runs the recipe again, which fills `leftTheTree` with a new leaf, this time of a prepared
  // statement's block.
  ASSERT_EQ(0, statement->Prepare(0, "INSERT INTO T VALUES (1)", nullptr)) << Parked();
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas);
  TzkServerObjectPtr<TzkAbstractCursor> none;
  ASSERT_EQ(0, statement->Exec(none, 0, &reply)) << Parked();
  // The action overwrote the value of the one-shot run, which was one higher, so this also shows
  // that the prepared statement really ran.
  EXPECT_EQ(whileRunning, arenas);
  statement.reset();
  leftTheTree.reset();

  // The recipe adds a statement before it throws, so a partly built tree has to be dropped along
  // with its arena.
  EXPECT_NE(0, database_->ExecDirect(0, 0, stage, nullptr, &reply, 0, cursor, nullptr, nullptr, nullptr,
                                     "INSERT INTO T VALUES (2)"));
  EXPECT_EQ(zkesAllocated, stage);
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas);
}

}  // namespace

namespace {

// ---- Parameter lists from clients ----

// One run of random parameter lists through SetParams, Exec and GetParams:
// every outcome is a code (no crash, no sanitizer report). `data` is
// consumed as: count, then per entry kind, type, value length and bytes.
void RunParameterEntry(TzkAbstractStatement& statement, const uint8_t* data, size_t size) {
  size_t at = 0;
  // Gives 0 once the data is used up, so input of any length, even none, makes a valid run.
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  // 0 to 4 entries. The caller's block has three slots, so lists that are too long occur as well
  // as short ones.
  TzkSqlParamList params(next() % 5);
  for (TzkSqlParamDesc& entry : params) {
    entry.direction = next() % 6;
    entry.dataType = next();
    // 0 to 23 bytes whatever the type, so fixed-size types often get a value of the wrong length.
    // A run takes at most 1 + 4 * (3 + 23) = 105 bytes, which the caller's 160 always cover.
    const size_t length = next() % 24;
    for (size_t i = 0; i < length; ++i) entry.value.push_back(next());
  }
  // The codes are dropped on purpose, as a refused list is a valid outcome. Exec and GetParams
  // follow even then, to meet whatever the refused call left behind.
  TzkMemoryStream stream;
  (void)statement.SetParams(params, &stream);
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  (void)statement.Exec(cursor, 0, &reply);
  TzkMemoryStream back;
  (void)statement.GetParams(params, &back);
}

TEST_F(SqlEngineTest, RandomParameterListsEndInCodes) {
  Open();
  On("INSERT INTO T VALUES (?, ?, ?)", [](TzkSqlBlock& block) {
    block.SetParamCount(3);
    AddStatement(block).affected = 1;
  });
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "INSERT INTO T VALUES (?, ?, ?)", &error)) << Parked();
  // A fixed seed gives the same lists on each run, so a failure can be repeated.
  std::mt19937 random(20706);
  std::vector<uint8_t> bytes(160);
  // A fifth of the lists under the sanitizers.
  const uint64_t runs = 3000 / zkTestSampleStride(5);
  for (uint64_t run = 0; run < runs; ++run) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // All runs share one prepared statement, so each list also meets the values the previous one
    // left in the slots.
    RunParameterEntry(*statement, bytes.data(), bytes.size());
  }
}

}  // namespace

namespace {

// These two stand for another unit's factories. Only their addresses matter; the test never calls
// them.
std::unique_ptr<TzkBaseSqlFilterStatement> OtherFilter(IzkFieldsSource*, std::u16string_view) { return nullptr; }
std::unique_ptr<TzkBaseSqlCheckStatement> OtherCheck(const TzkFieldsDescriptor&, std::u16string_view,
                                                     TzkAbstractCursor*, const TzkFieldDescriptor*,
                                                     const TzkBlobFieldReader&) {
  return nullptr;
}

// The unit fills only empty statement slots and clears only its own.
TEST(SqlEngineUnit, AnotherUnitsStatementFactoriesStay) {
  {
    // A plain TEST without the fixture: SqlEngineTest holds a TzkSqlStarted of its own, which
    // would keep the slots filled, and the checks for null after this scope would fail.
    TzkSqlStarted started;
    EXPECT_NE(nullptr, zkGetSqlFilterStatementFactory());
    EXPECT_NE(nullptr, zkGetSqlCheckStatementFactory());
    EXPECT_NE(nullptr, TzkRegisterableComponent::FindComponentClass("TzkSqlEngine"));
  }
  EXPECT_EQ(nullptr, zkGetSqlFilterStatementFactory());
  EXPECT_EQ(nullptr, zkGetSqlCheckStatementFactory());
  // Both slots were just seen to be empty, which installing needs; the true result confirms that
  // the foreign function got in.
  ASSERT_TRUE(zkInstallSqlFilterStatementFactory(&OtherFilter));
  ASSERT_TRUE(zkInstallSqlCheckStatementFactory(&OtherCheck));
  {
    // Starting the library now finds the slots taken and must leave them so, and its end must not
    // clear what it did not install.
    TzkSqlStarted started;
    EXPECT_EQ(&OtherFilter, zkGetSqlFilterStatementFactory());
    EXPECT_EQ(&OtherCheck, zkGetSqlCheckStatementFactory());
  }
  EXPECT_EQ(&OtherFilter, zkGetSqlFilterStatementFactory());
  EXPECT_EQ(&OtherCheck, zkGetSqlCheckStatementFactory());
  // Empties the global slots again, so that tests running later in the process can start the
  // library with its own factories.
  EXPECT_TRUE(zkRemoveSqlFilterStatementFactory(&OtherFilter));
  EXPECT_TRUE(zkRemoveSqlCheckStatementFactory(&OtherCheck));
}

}  // namespace
