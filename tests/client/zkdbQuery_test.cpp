// The query: its parameter scanner, and what only a scripted SQL engine
// (zksrFakeSqlEngine.h) can show: canned failures of every stage, returned
// parameter lists, live results, damaged reply streams and the engine's
// statement counts.
// Statements on the real engine are in zkdbQuerySql_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zkdbDatasetTestUtils.h"
#include "zkdbQuery.h"
#include "zkllTypes.h"
#include "zksrFakeSqlEngine.h"

namespace {

std::vector<std::string> Names(const TParams& params) {
  std::vector<std::string> names;
  for (int i = 0; i < params.Count(); ++i) names.push_back(params[i].Name);
  return names;
}

std::vector<std::string> Lines(const TStringList& list) { return {list.begin(), list.end()}; }

// ---- SQL lines -------------------------------------------------------------------------

// Text set whole reads back (as text, lines and by comparison) as the
// string list makes it of the same text, before and after the lines are
// asked for, and a line changed afterwards shows in the text.
TEST(QuerySQLLines, TextSetWholeReadsAsTheStringListMakesIt) {
  const char* texts[] = {"",      "select 1",          "a\r\nb",      "a\nb\r",   "a\r\r\nb\n\n",
                         "\r\n",  "\n\nx",              "tail \r\n", " a \t\r b ", "a\n\rb",
                         "x\ry\nz\r\n\rw\n\nv\rq"};
  for (const char* text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    TStringList expected;
    expected.SetText(text);
    for (const bool linesFirst : {false, true}) {
      TzkSQLLines sql;
      int changes = 0;
      sql.OnChange = [&] { ++changes; };
      sql.SetText(text);
      EXPECT_EQ(1, changes);
      if (linesFirst) EXPECT_EQ(Lines(expected), Lines(sql.Lines()));
      EXPECT_EQ(expected.Text(), sql.Text());
      EXPECT_TRUE(sql.TextEquals(expected.Text()));
      EXPECT_FALSE(sql.TextEquals(expected.Text() + "x"));
      ASSERT_EQ(expected.Count(), sql.Count());
      for (int i = 0; i < expected.Count(); ++i) EXPECT_EQ(expected[i], sql[i]);
      sql.Add("next");
      EXPECT_EQ(expected.Text() + "next\r\n", sql.Text());
      EXPECT_TRUE(sql.TextEquals(expected.Text() + "next\r\n"));
      EXPECT_EQ(expected.Count() + 1, sql.Count());
      sql.SetText(text);
      sql.Clear();
      EXPECT_EQ("", sql.Text());
      EXPECT_EQ(0, sql.Count());
      sql.SetText(text);
      sql.Assign(expected);
      EXPECT_EQ(expected.Text(), sql.Text());
      EXPECT_EQ(6, changes);
    }
  }
}

// A freed lines object leaves its text's room to the thread's next text set
// whole, and a text set again leaves the old one's: each text reads as its
// own, whichever text (longer, shorter, empty, over the kept size) went
// before.
TEST(QuerySQLLines, ATextSetInTheRoomOfAnotherReadsAsItsOwn) {
  const std::string texts[] = {"select a, b, c from a_table_with_a_long_name where a = 1", "select 1", "",
                               "x\ry\n", std::string(5000, 'z'), "update t set a = 2 where b = 3 and c = 4"};
  for (const std::string& before : texts) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(before.substr(0, 20) + " / " + text.substr(0, 20));
      TStringList expected;
      expected.SetText(text);
      {
        TzkSQLLines freed;
        freed.SetText(before);
      }
      TzkSQLLines next;
      next.SetText(text);
      EXPECT_EQ(expected.Text(), next.Text());
      TzkSQLLines again;
      again.SetText(before);
      again.SetText(text);
      EXPECT_EQ(expected.Text(), again.Text());
    }
  }
}

// Lines freed by their thread's end after the thread's kept room is gone
// keep no room (nothing written into the gone room, nothing leaked).
TEST(QuerySQLLines, LinesFreedAtTheirThreadsEndKeepNoRoom) {
  std::thread([] {
    // Made before the thread first keeps a room: freed after the room is.
    thread_local TzkSQLLines late;
    late.SetText(std::string(100, 'a'));
    EXPECT_EQ(std::string(100, 'a') + "\r\n", late.Text());
  }).join();
}

// ---- Parameter scanner ---------------------------------------------------------------

struct TParseCase {
  const char* text;
  const char* processed;
  std::vector<std::string> names;
};

TEST(QueryParseSQL, EveryRule) {
  const TParseCase cases[] = {
      {"select * from t where a = :a and b = :b", "select * from t where a = ? and b = ?", {"a", "b"}},
      // Quotes and comments hide colons; "::" stays.
      {"select ':x', \":y\" from t where c=:c", "select ':x', \":y\" from t where c=?", {"c"}},
      {"select a::int, :p", "select a::int, ?", {"p"}},
      {"-- :x\nselect :y", "-- :x\nselect ?", {"y"}},
      {"// :x\r:y", "// :x\r?", {"y"}},
      {"/* :x /* :z */ :w */ :v", "/* :x /* :z */ :w */ ?", {"v"}},
      // The terminators end a name; "." and digits belong to it.
      {":a=1 and (:b) and :t.x+:c1,:d;:e<:f>:g-:h*:i/:j\t:k\n:l\r:m", "?=1 and (?) and ?+?,?;?<?>?-?*?/?\t?\n?\r?",
       {"a", "b", "t.x", "c1", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}},
      // A double-quoted name keeps its blanks; a name twice gives two.
      {"where n = :\"first name\" or m = :\"first name\"", "where n = ? or m = ?", {"first name", "first name"}},
      // The first character after ":" is always taken.
      {"x := 1", "x ? 1", {"="}},
      // A colon at the end is no parameter; a single "-" opens no comment.
      {"a - :b - c:", "a - ? - c:", {"b"}},
      // An apostrophe inside a double-quoted text does not swallow the rest
      // of the statement (nor an inner double quote in an apostrophe run).
      {"select \"it's\" from t where a = :a", "select \"it's\" from t where a = ?", {"a"}},
      {"select 'say \"hi' from t where a = :a", "select 'say \"hi' from t where a = ?", {"a"}},
      // A doubled quote inside a run keeps the run going.
      {"select 'it''s :no' from t where a = :a", "select 'it''s :no' from t where a = ?", {"a"}},
      // No colon at all: the text as it is, quotes and comments included.
      {"insert into t values (1, 'a', \"b\") -- c", "insert into t values (1, 'a', \"b\") -- c", {}},
  };
  for (const TParseCase& c : cases) {
    TParams params;
    std::string processed;
    TzkQuery::ParseSQL(c.text, true, processed, params);
    EXPECT_EQ(c.processed, processed) << c.text;
    EXPECT_EQ(c.names, Names(params)) << c.text;
    // Without creating parameters the text comes out the same.
    TParams none;
    std::string again;
    TzkQuery::ParseSQL(c.text, false, again, none);
    EXPECT_EQ(c.processed, again) << c.text;
    EXPECT_EQ(0, none.Count()) << c.text;
  }
}

TEST(QueryParseSQL, EmptyTextAndZeroCharacter) {
  TParams params;
  std::string processed = "kept";
  TzkQuery::ParseSQL("", true, processed, params);
  EXPECT_EQ("kept", processed);
  // The scan stops at a character 0: nothing after it is a parameter.
  const std::string text("select :a\0 :b", 13);
  TzkQuery::ParseSQL(text, true, processed, params);
  EXPECT_EQ((std::vector<std::string>{"a"}), Names(params));
  EXPECT_EQ(std::string("select ?\0 :b", 12), processed);
  // Without a colon the characters after a 0 stay as well.
  const std::string plain("select 1\0 x", 12);
  TzkQuery::ParseSQL(plain, true, processed, params);
  EXPECT_EQ(plain, processed);
  EXPECT_EQ((std::vector<std::string>{"a"}), Names(params));
}

TEST(QueryText, FromAndOrderByReader) {
  EXPECT_EQ("People", zkSqlTableNameFromText("select * from People where id = 1"));
  EXPECT_EQ("My Table", zkSqlTableNameFromText("SELECT a FROM \"My Table\" t ORDER BY a"));
  EXPECT_EQ("T2", zkSqlTableNameFromText("select 'from x' /* from y */ from T2"));
  EXPECT_EQ("", zkSqlTableNameFromText("update t set a = 1"));
  EXPECT_EQ("a;b", zkSqlOrderByFromText("select * from t order by a desc, b"));
  EXPECT_EQ("Name", zkSqlOrderByFromText("select * from t ORDER BY Name ASC TOP 5"));
  EXPECT_EQ("", zkSqlOrderByFromText("select * from t"));
}

TEST(QueryText, CommaText) {
  TStringList list;
  zkSetCommaText(list, "one,\"two words\", \"say \"\"hi\"\"\",four five");
  EXPECT_EQ((std::vector<std::string>{"one", "two words", "say \"hi\"", "four", "five"}), Lines(list));
  zkSetCommaText(list, "");
  EXPECT_TRUE(list.Empty());
}

// ---- Statements on the scripted engine -------------------------------------------------------

class QueryTest : public DatasetTest {
 protected:
  void SetUp() override {
    engine_->SetActive(false);
    engine_->SetSqlEngine(sql_.get());
    DatasetTest::SetUp();
  }
  void TearDown() override {
    queries_.clear();
    DatasetTest::TearDown();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }

  TzkQuery& Query(std::string_view text) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetName("Q" + std::to_string(queries_.size() + 1));
    query->SetDatabase(database_.get());
    query->SetSQL(text);
    queries_.push_back(std::move(query));
    return *queries_.back();
  }

  static std::vector<uint8_t> Int32Bytes(int32_t value) {
    std::vector<uint8_t> bytes(4);
    zkStoreLE32(bytes.data(), static_cast<uint32_t>(value));
    return bytes;
  }

  TzkComponentPtr<TzkFakeSqlEngine> sql_ = TComponent::Create<TzkFakeSqlEngine>();
  std::vector<TzkComponentPtr<TzkQuery>> queries_;
};

// Every stage's failure is raised with its message and the engine's text
// after a line break; without text the plain code is raised.
TEST_F(QueryTest, StageMessages) {
  struct TCase {
    int failAt;
    const char* head;
  };
  const TCase cases[] = {{1, "Query preparation failed: "},
                         {2, "Query set parameters failed: "},
                         {3, "Query execution failed: "},
                         {4, "Query get parameters failed: "}};
  for (const bool prepared : {false, true}) {
    for (const TCase& c : cases) {
      sql_->defaultReply = {};
      sql_->defaultReply.failAt = c.failAt;
      sql_->defaultReply.failure = zkErrInvalidParameter;
      sql_->defaultReply.errorText = "engine says no";
      TzkQuery& query = Query("select :a from t");
      query.ParamByName("a").SetAsInteger(1);
      query.ParamByName("a").ParamType = ptInputOutput;
      std::string message;
      const int code = CodeOf(
          [&] {
            if (prepared) query.Prepare();
            query.ExecSQL();
          },
          &message);
      EXPECT_EQ(zkErrInvalidParameter, code) << c.failAt << prepared;
      EXPECT_NE(std::string::npos, message.find(std::string(c.head) + "\r\nengine says no")) << message;
      // A failed prepare leaves no statement.
      if (c.failAt == 1) {
        EXPECT_FALSE(query.Prepared());
      }
    }
  }

  sql_->defaultReply.failAt = 3;
  sql_->defaultReply.errorText.clear();
  sql_->defaultReply.parkedText = "the plain one";
  std::string message;
  EXPECT_EQ(zkErrInvalidParameter, CodeOf([&] { Query("delete from t").ExecSQL(); }, &message));
  EXPECT_EQ(std::string::npos, message.find("Query execution failed"));
  EXPECT_NE(std::string::npos, message.find("the plain one"));

  EXPECT_NE(std::string::npos, MessageOf([&] { Query("").ExecSQL(); }).find(SzkNoSQLStatement));
}

// The statement log of a failed execution comes back from the "SqlLog"
// info of the error, from the error text or from the parked message.
TEST_F(QueryTest, FailedExecutionKeepsItsLog) {
  const std::string log = zkMakeInfoSegment(SzkSqlLogInfoName, "\"select 1\",\"step two\"");
  sql_->defaultReply.failAt = 3;
  sql_->defaultReply.failure = zkErrInvalidParameter;
  sql_->defaultReply.errorText = "bad statement" + log;
  TzkQuery& query = Query("select 1");
  std::string message;
  EXPECT_EQ(zkErrInvalidParameter, CodeOf([&] { query.ExecSQL(); }, &message));
  EXPECT_EQ((std::vector<std::string>{"select 1", "step two"}), Lines(query.LogLines()));
  EXPECT_EQ(std::string::npos, message.find("SqlLog"));

  sql_->defaultReply.errorText.clear();
  sql_->defaultReply.parkedText = "parked" + zkMakeInfoSegment(SzkSqlLogInfoName, "only");
  EXPECT_EQ(zkErrInvalidParameter, CodeOf([&] { query.ExecSQL(); }));
  EXPECT_EQ((std::vector<std::string>{"only"}), Lines(query.LogLines()));
}

// Each execution reads its own reply and sends its own text: one run from
// inside another (while the outer one's values are returned, or before the
// outer statement has read its text) does not write over the outer reply
// or text, and a reply of a long statement log is read whole, before and
// after short ones.
TEST_F(QueryTest, NestedExecutionsReadTheirOwnReplies) {
  TzkQuery& outer = Query("call p(:o)");
  outer.ParamByName("o").SetAsInteger(0);
  outer.ParamByName("o").ParamType = ptOutput;
  TzkQuery& inner = Query("update t set a = 1");
  TzkFakeSqlReply& outerReply = sql_->replies["call p(?)\r\n"];
  outerReply.rowsAffected = 7;
  outerReply.logLines = {"outer"};
  outerReply.outParams = [&](TzkSqlParamList& list) {
    list[0].value = Int32Bytes(42);
    inner.ExecSQL();
  };
  TzkFakeSqlReply& innerReply = sql_->replies["update t set a = 1\r\n"];
  innerReply.rowsAffected = 3;
  innerReply.logLines = {"inner"};
  outer.ExecSQL();
  EXPECT_EQ(7, outer.RowsAffected());
  EXPECT_EQ((std::vector<std::string>{"outer"}), Lines(outer.LogLines()));
  EXPECT_EQ(42, outer.ParamByName("o").AsInteger());
  EXPECT_EQ(3, inner.RowsAffected());
  EXPECT_EQ((std::vector<std::string>{"inner"}), Lines(inner.LogLines()));

  sql_->prepared.clear();
  sql_->onPrepare = [&] { inner.ExecSQL(); };
  outer.ExecSQL();
  // The inner text first (run as the outer prepare starts), then the outer
  // one as it was sent, then the inner again (run as values return).
  EXPECT_EQ((std::vector<std::string>{"update t set a = 1\r\n", "call p(?)\r\n", "update t set a = 1\r\n"}),
            sql_->prepared);
  EXPECT_EQ(7, outer.RowsAffected());
  EXPECT_EQ((std::vector<std::string>{"outer"}), Lines(outer.LogLines()));
  EXPECT_EQ(3, inner.RowsAffected());

  const std::string longLine(100000, 'x');
  innerReply.logLines = {longLine, "end"};
  for (int round = 0; round < 2; ++round) {
    inner.ExecSQL();
    EXPECT_EQ((std::vector<std::string>{longLine, "end"}), Lines(inner.LogLines()));
    outer.ExecSQL();
    EXPECT_EQ((std::vector<std::string>{"outer"}), Lines(outer.LogLines()));
    EXPECT_EQ(7, outer.RowsAffected());
  }
}

// Returned values come back by position; a list that does not match the
// parameters in count or direction is 9986; an empty value is Null.
TEST_F(QueryTest, OutParameters) {
  TzkQuery& query = Query("call p(:i, :o, :r)");
  query.ParamByName("i").SetAsInteger(1);
  query.ParamByName("i").ParamType = ptInput;
  query.ParamByName("o").SetAsInteger(0);
  query.ParamByName("o").ParamType = ptOutput;
  query.ParamByName("r").SetAsInteger(3);
  query.ParamByName("r").ParamType = ptResult;
  sql_->defaultReply.outParams = [](TzkSqlParamList& list) {
    list[1].value = Int32Bytes(42);
    list[2].value.clear();
  };
  for (const bool prepared : {false, true}) {
    if (prepared) query.Prepare();
    query.ExecSQL();
    EXPECT_EQ(42, query.ParamByName("o").AsInteger());
    EXPECT_TRUE(query.ParamByName("r").IsNull());
    EXPECT_EQ(1, query.ParamByName("i").AsInteger());
    query.ParamByName("r").SetAsInteger(3);
  }

  sql_->defaultReply.outParams = [](TzkSqlParamList& list) { list.pop_back(); };
  EXPECT_EQ(zkErrInvalidParameter, CodeOf([&] { query.ExecSQL(); }));
  sql_->defaultReply.outParams = [](TzkSqlParamList& list) { list[0].direction = ptOutput; };
  EXPECT_EQ(zkErrInvalidParameter, CodeOf([&] { query.ExecSQL(); }));
}

// A prepared statement is allocated and prepared once for many executions
// and released when the SQL changes; a direct execution keeps none.
TEST_F(QueryTest, PreparedAgainstDirectLifetime) {
  TzkQuery& query = Query("update t set a = 1");
  query.ExecSQL();
  query.ExecSQL();
  EXPECT_EQ(2, sql_->created);
  EXPECT_EQ(0, sql_->live);
  EXPECT_FALSE(query.Prepared());

  query.Prepare();
  EXPECT_TRUE(query.Prepared());
  query.ExecSQL();
  query.ExecSQL();
  EXPECT_EQ(3, sql_->created);
  EXPECT_EQ(3u, sql_->prepared.size());
  EXPECT_EQ(1, sql_->live);

  // The text as the lines give it back is no change: the statement stays.
  // A text that differs by a line end, a blank or a line keeps nothing.
  query.SetSQL("update t set a = 1\r\n");
  EXPECT_TRUE(query.Prepared());
  for (const char* other : {"update t set a = 1", "update t set a = 1\n", "update t set a = 1\r\n\r\n",
                            "update t set a = 1 \r\n", "update t set a = 1\r\nx\r\n"}) {
    query.SetSQL("update t set a = 1\r\n");
    query.Prepare();
    query.SetSQL(other);
    EXPECT_FALSE(query.Prepared()) << other;
  }
  query.SetSQL("two\r\nlines");
  query.Prepare();
  query.SetSQL("two\r\nlines\r\n");
  EXPECT_TRUE(query.Prepared());
  query.SetSQL("update t set a = 2");
  EXPECT_FALSE(query.Prepared());
  EXPECT_EQ(0, sql_->live);

  // A stopping database releases the statements of its queries.
  query.Prepare();
  EXPECT_EQ(1, sql_->live);
  database_->Deactivate();
  EXPECT_EQ(0, sql_->live);
  EXPECT_FALSE(query.Prepared());
}

// A new text closes the query and frees its statement, whether it comes
// through SetSQL or a line edit: an open result of a direct execution, a
// prepared statement, and one kept prepared while its holder stopped.
TEST_F(QueryTest, ANewTextClosesTheQueryAndFreesItsStatement) {
  MakePeople();
  sql_->defaultReply.resultTable = "People";
  struct TStart {
    const char* what;
    std::function<void(TzkQuery&)> run;
  };
  const TStart starts[] = {
      {"open", [](TzkQuery& q) { q.Open(); }},
      {"prepared", [](TzkQuery& q) { q.Prepare(); }},
      {"prepared, holder stopped",
       [](TzkQuery& q) {
         q.Prepare();
         q.CursorHolder()->Deactivate();
       }},
  };
  struct TChange {
    const char* what;
    std::function<void(TzkQuery&)> change;
  };
  const TChange changes[] = {
      {"SetSQL", [](TzkQuery& q) { q.SetSQL("select * from People where 1 = 1"); }},
      {"line added", [](TzkQuery& q) { q.SQL().Add("where 1 = 1"); }},
  };
  for (const TStart& start : starts) {
    for (const TChange& change : changes) {
      SCOPED_TRACE(std::string(start.what) + ", " + change.what);
      TzkQuery& query = Query("select * from People");
      start.run(query);
      ASSERT_EQ(std::string(start.what) != "open", query.Prepared());
      change.change(query);
      EXPECT_FALSE(query.Active());
      EXPECT_FALSE(query.Prepared());
      EXPECT_EQ(TzkComponentState::Inactive, query.CursorHolder()->State());
      EXPECT_EQ(0, sql_->live);
    }
  }
}

// A live result under RequestLive (asked for with the read-write open
// mode) can be modified unless the query is read-only.
TEST_F(QueryTest, LiveResultUnderRequestLive) {
  MakePeople();
  sql_->defaultReply.resultTable = "People";
  sql_->defaultReply.live = true;
  TzkQuery& query = Query("select * from People");
  query.SetRequestLive(true);
  query.Open();
  EXPECT_EQ(zkOpenReadWrite, sql_->openModes.back());
  EXPECT_TRUE(query.Live());
  EXPECT_TRUE(query.CanModify());
  query.SetReadOnly(true);
  EXPECT_FALSE(query.CanModify());
  query.Close();
}

// The client-side defaults and validations of the result's dictionary
// hold in a live result; a result that is not live takes no writes.
TEST_F(QueryTest, LiveResultKeepsClientSideDefaultsAndValidations) {
  ASSERT_NO_FATAL_FAILURE(MakeStock());
  sql_->defaultReply.resultTable = "Stock";
  for (const bool live : {true, false, true}) {
    SCOPED_TRACE(live);
    sql_->defaultReply.live = live;
    TzkQuery& query = Query("select * from Stock");
    query.SetRequestLive(true);
    query.Open();
    EXPECT_EQ(live, query.CanModify());
    if (!live) {
      EXPECT_NE(std::string::npos, MessageOf([&] { query.Append(); }).find("Cannot modify a read-only dataset"));
      query.Close();
      continue;
    }
    query.Append();
    EXPECT_EQ(7, query.FieldByName("Qty")->AsInteger());
    query.FieldByName("ID")->SetAsInteger(query.RecordCount() + 1);
    query.FieldByName("Qty")->SetAsInteger(500);
    EXPECT_NE(std::string::npos, MessageOf([&] { query.Post(); }).find("\"Range\""));
    query.FieldByName("Qty")->SetAsInteger(50);
    query.Post();
    query.Close();
  }
}

// One query reopened on the same result shape takes its fields back from
// its third open on; the defaults and validations still come from each
// open's own cursor, made only for a live result.
TEST_F(QueryTest, ReopenedLiveResultBindsItsOwnCursor) {
  ASSERT_NO_FATAL_FAILURE(MakeStock());
  sql_->defaultReply.resultTable = "Stock";
  TzkQuery& query = Query("select * from Stock");
  query.SetRequestLive(true);
  int id = 0;
  for (const bool live : {true, false, true, true, false, true}) {
    SCOPED_TRACE(live);
    sql_->defaultReply.live = live;
    query.Open();
    EXPECT_EQ(live, query.CanModify());
    if (!live) {
      EXPECT_NE(std::string::npos, MessageOf([&] { query.Append(); }).find("Cannot modify a read-only dataset"));
      query.Close();
      continue;
    }
    query.Append();
    EXPECT_EQ(7, query.FieldByName("Qty")->AsInteger());
    query.FieldByName("ID")->SetAsInteger(++id);
    query.FieldByName("Qty")->SetAsInteger(500);
    EXPECT_NE(std::string::npos, MessageOf([&] { query.Post(); }).find("\"Range\""));
    query.FieldByName("Qty")->SetAsInteger(50);
    query.Post();
    EXPECT_EQ(id, query.RecordCount());
    query.Close();
  }
}

// Lengths and counts in the reply and error streams are checked against
// the bytes there.
TEST_F(QueryTest, DamagedStreamsAreRefused) {
  auto reply = [](std::initializer_list<int32_t> words, std::string tail = {}) {
    std::string bytes;
    for (const int32_t w : words) {
      uint8_t b[4];
      zkStoreLE32(b, static_cast<uint32_t>(w));
      bytes.append(reinterpret_cast<const char*>(b), 4);
    }
    return bytes + tail;
  };
  const std::string damaged[] = {
      reply({1, 2}),                        // rows read and count missing
      reply({1, 2, 1000000}),               // a count beyond the stream
      reply({1, 2, 1, 50}, "short"),        // a line beyond the stream
      reply({1, 2, -1}),                    // a negative count
  };
  for (const std::string& bytes : damaged) {
    sql_->defaultReply.rawReply = bytes;
    EXPECT_EQ(zkErrIncompatibleStream, CodeOf([&] { Query("update t set a = 1").ExecSQL(); }));
  }
  sql_->defaultReply.rawReply = reply({1, 2, 2, 3}, "abc") + reply({0});
  TzkQuery& query = Query("update t set a = 1");
  query.ExecSQL();
  EXPECT_EQ((std::vector<std::string>{"abc"}), Lines(query.LogLines()));

  // An error stream whose length lies.
  sql_->defaultReply = {};
  sql_->defaultReply.failAt = 3;
  sql_->defaultReply.failure = zkErrInvalidParameter;
  sql_->defaultReply.rawError = reply({100}, "abc");
  EXPECT_EQ(zkErrIncompatibleStream, CodeOf([&] { query.ExecSQL(); }));
}

// With ParamCheck the parameters follow the text and keep their values by
// name; without it the text goes unchanged and Params stays.
TEST_F(QueryTest, SQLChangesAndParamCheck) {
  TzkQuery& query = Query("select * from t where a = :a and b = :b");
  query.ParamByName("a").SetAsInteger(11);
  query.ParamByName("b").SetAsInteger(12);
  query.SetSQL("select * from t where b = :b and c = :c");
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), Names(query.Params()));
  EXPECT_EQ(12, query.ParamByName("b").AsInteger());
  EXPECT_TRUE(query.ParamByName("c").IsNull());
  EXPECT_EQ("select * from t where b = ? and c = ?\r\n", query.ProcessedText());

  query.SetParamCheck(false);
  query.SetSQL("select * from t where d = :d");
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), Names(query.Params()));
  EXPECT_EQ("select * from t where d = :d\r\n", query.ProcessedText());

  // A scanned text without parameters leaves none.
  query.SetParamCheck(true);
  query.SetSQL("select * from t");
  EXPECT_EQ(0, query.Params().Count());
  query.SetSQL("select * from t where b = :b");
  EXPECT_EQ((std::vector<std::string>{"b"}), Names(query.Params()));
  query.SQL().Clear();
  EXPECT_EQ(0, query.Params().Count());
  query.SetParamCheck(false);

  // Lines changed one by one announce each change; a bracket once.
  query.SetParamCheck(true);
  query.SQL().BeginUpdate();
  query.SQL().Clear();
  query.SQL().Add("select :x");
  query.SQL().Add("from t");
  query.SQL().EndUpdate();
  EXPECT_EQ("select ?\r\nfrom t\r\n", query.ProcessedText());
  EXPECT_EQ((std::vector<std::string>{"x"}), Names(query.Params()));

  // A text sent as it is (no parameter, or no scan) is the lines' own text,
  // yet inside an update bracket the query still sends the text of before
  // it, whichever change the bracket makes; the bracket's end brings the
  // new text.
  struct TEdit {
    const char* what;
    std::function<void(TzkSQLLines&)> edit;
    const char* after;
  };
  TStringList other;
  other.Add("select 2");
  const TEdit edits[] = {
      {"add", [](TzkSQLLines& sql) { sql.Add("where b = 1"); }, "where b = 1\r\n"},
      {"set text", [](TzkSQLLines& sql) { sql.SetText("select 1"); }, "select 1\r\n"},
      {"clear", [](TzkSQLLines& sql) { sql.Clear(); }, ""},
      {"assign", [&](TzkSQLLines& sql) { sql.Assign(other); }, "select 2\r\n"},
  };
  for (const bool paramCheck : {true, false}) {
    for (const TEdit& e : edits) {
      SCOPED_TRACE(std::string(e.what) + (paramCheck ? ", scanned" : ", not scanned"));
      query.SetParamCheck(paramCheck);
      const std::string before = paramCheck ? "select * from u\r\n" : "select * from u where c = :c\r\n";
      query.SetSQL(before);
      EXPECT_EQ(before, query.ProcessedText());
      const std::string expected = std::string(e.what) == "add" ? before + e.after : e.after;
      query.SQL().BeginUpdate();
      e.edit(query.SQL());
      // The lines read back inside the bracket show the change.
      EXPECT_EQ(expected, query.SQL().Text());
      EXPECT_EQ(before, query.ProcessedText());
      sql_->prepared.clear();
      query.ExecSQL();
      EXPECT_EQ(std::vector<std::string>{before}, sql_->prepared);
      query.SQL().EndUpdate();
      EXPECT_EQ(expected, query.ProcessedText());
      EXPECT_EQ(expected, query.SQL().Text());
    }
  }
}

// Parameter kinds: engine type and native bytes (UTF-8 text, raw BLOB
// bytes, null as no bytes, BCD as currency units).
TEST_F(QueryTest, ParameterList) {
  TzkQuery& query = Query("insert into t values (:w, :l, :b, :n, :g)");
  query.ParamByName("w").SetAsWideString(u"\u00e9t\u00e9");
  query.ParamByName("l").SetAsLargeInt(-2);
  query.ParamByName("b").SetAsBlob({1, 0, 2});
  query.ParamByName("n").DataType = ftInteger;
  query.ParamByName("g").SetAsFloat(2.5);
  EXPECT_FALSE(query.BuildParamList());
  const TzkSqlParamList& list = query.ParamList();
  ASSERT_EQ(5u, list.size());
  EXPECT_EQ(zktWideString, list[0].dataType);
  EXPECT_EQ((std::vector<uint8_t>{0xE9, 0, 't', 0, 0xE9, 0, 0, 0}), list[0].value);
  EXPECT_EQ(zktInt64, list[1].dataType);
  EXPECT_EQ(8u, list[1].value.size());
  EXPECT_EQ(zktBlob, list[2].dataType);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 2}), list[2].value);
  EXPECT_TRUE(list[3].value.empty());
  EXPECT_EQ(zktDouble, list[4].dataType);
  double value = 0;
  ASSERT_EQ(8u, list[4].value.size());
  std::memcpy(&value, list[4].value.data(), 8);
  EXPECT_EQ(2.5, value);
  for (const TzkSqlParamDesc& desc : list) EXPECT_EQ(ptUnknown, desc.direction);
}

// ---- Provider operations -------------------------------------------------------------------

TEST_F(QueryTest, PSUpdateExceptionAndTransactions) {
  MakePeople();
  TzkTable& table = Table("People");
  const EUpdateError first = table.PSGetUpdateException(
      std::make_exception_ptr(EzkDatabaseError::CreateCode(&table, zkErrKeyViolation)), nullptr);
  EXPECT_EQ(zkErrKeyViolation, first.ErrorCode());
  EXPECT_EQ(0, first.PreviousError());
  EXPECT_NE(std::string::npos, first.Message().find(table.Name()));
  EXPECT_THROW(std::rethrow_exception(first.OriginalException()), EzkDatabaseError);
  const EUpdateError second =
      table.PSGetUpdateException(std::make_exception_ptr(std::runtime_error("plain")), &first);
  EXPECT_EQ(0, second.ErrorCode());
  EXPECT_EQ(zkErrKeyViolation, second.PreviousError());
  EXPECT_EQ("plain", second.Message());

  EXPECT_FALSE(table.PSInTransaction());  // closed
  table.Open();
  table.PSStartTransaction();
  EXPECT_TRUE(table.PSInTransaction());
  table.PSEndTransaction(false);
  EXPECT_FALSE(table.PSInTransaction());
  table.Close();
}

// Index questions of a table: the default order, the index definitions
// without the engine's sequential index, the key fields, and parameters
// as a range.
TEST_F(QueryTest, PSIndexQuestionsAndRangeParameters) {
  MakePeople();
  TzkTable& table = Table("People", "", "ByName");
  std::unique_ptr<TIndexDef> order = table.PSGetDefaultOrder();
  ASSERT_NE(nullptr, order);
  EXPECT_EQ("ByName", order->Name);
  std::vector<std::string> names;
  for (const TIndexDef& def : table.PSGetIndexDefs()) names.push_back(def.Name);
  EXPECT_EQ((std::vector<std::string>{"ByID", "ByName", "ByCityName"}), names);
  EXPECT_EQ("ID", table.PSGetKeyFields());

  // Without a chosen index the first unique index with fields orders.
  TzkTable& plain = Table("People", "", "");
  order = plain.PSGetDefaultOrder();
  ASSERT_NE(nullptr, order);
  EXPECT_EQ("ByID", order->Name);

  TzkTable& byId = Table("People");
  TParams params;
  params.CreateParam(ftInteger, "ID", ptInput).SetAsInteger(4);
  byId.PSSetParams(params);
  EXPECT_TRUE(byId.Active());
  EXPECT_EQ((std::vector<std::string>{"4"}), WalkFromFirst(byId));
  byId.PSSetParams(TParams());
  EXPECT_EQ(5u, WalkFromFirst(byId).size());
  byId.Close();
}

}  // namespace
