// A prepared statement's answer to a binding of its parameters depends on
// that binding only: the type checks a fresh statement makes of a bound
// value (its assignment to a column, its comparison, its use in an
// expression, its passing to a routine's parameter) are made again when a
// later execution binds a value of another type, whatever bindings the
// statement ran with before.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlParamTypesTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* text : {"CREATE TABLE P (N INTEGER, T VARCHAR(20), D DATE)",
                             "INSERT INTO P VALUES (1, 'one', DATE '2020-01-01')",
                             "INSERT INTO P VALUES (2, '2', DATE '2020-01-02')",
                             "CREATE PROCEDURE PT (X VARCHAR(20)) LOGMESSAGE(X)",
                             "CREATE PROCEDURE PN (X INTEGER) LOGMESSAGE(X)",
                             "CREATE FUNCTION FT (X VARCHAR(20)) RETURNS VARCHAR(30) RETURN X || '!'"}) {
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
    }
  }

  static TzkSqlParamDesc Int(int32_t value) { return IntParam(1, value); }
  static TzkSqlParamDesc Text(const char* value) {
    TzkSqlParamDesc p;
    p.direction = 1;
    p.dataType = zktNullString;
    p.value.assign(value, value + std::strlen(value) + 1);
    return p;
  }

  // The answer of one execution with `params`: "refused", or "ok" and the
  // rows of a result.
  std::string Answer(TzkAbstractStatement& statement, TzkSqlParamList params) {
    if (statement.SetParams(params, nullptr) != 0) return "refused at binding: " + Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    if (statement.Exec(cursor, 0, &reply) != 0) return "refused: " + Parked();
    std::string answer = "ok";
    if (cursor)
      for (const std::string& row : TextRowsOf(*cursor)) answer += " " + row;
    return answer;
  }

  std::string message_;
};

// Each statement of the table is run with each binding by a fresh
// statement (the answer the table pins: accepted or refused), then by one
// prepared statement through the bindings forward and back and by another
// back and forward: every execution answers as the fresh statement did
// (its rows, or its refusal and message). No refused value reaches a
// column: the integers bound for the text column and the texts bound for
// the integer column are nowhere in the table.
TEST_F(SqlParamTypesTextTest, EveryExecutionChecksTheTypesItIsBoundWith) {
  struct Binding {
    TzkSqlParamList params;
    bool accepted;
  };
  struct Case {
    const char* text;
    std::vector<Binding> bindings;
  };
  const TzkSqlParamDesc nullInt = IntParam(1, std::nullopt);
  const std::vector<Case> cases = {
      {"INSERT INTO P (N, T) VALUES (9, ?)", {{{Text("abc")}, true}, {{Int(12345)}, false}, {{nullInt}, true}}},
      {"INSERT INTO P (N) VALUES (?)", {{{Int(5)}, true}, {{Text("12345")}, false}}},
      {"INSERT INTO P (N, T) VALUES (9, ? || 'x')", {{{Text("abc")}, true}, {{Int(12345)}, false}}},
      {"INSERT INTO P (N) VALUES (-? + 1)", {{{Int(5)}, true}, {{Text("12345")}, false}}},
      {"INSERT INTO P (N, T) VALUES (9, FT(?))", {{{Text("abc")}, true}, {{Int(12345)}, false}}},
      {"UPDATE P SET T = ? WHERE N = 99", {{{Text("abc")}, true}, {{Int(12345)}, false}}},
      {"UPDATE P SET N = ? WHERE T = ?", {{{Int(5), Text("none")}, true}, {{Text("12345"), Text("none")}, false},
                                          {{Int(5), Int(12345)}, false}}},
      {"DELETE FROM P WHERE T = ? OR N IN (?, 98)", {{{Text("nine"), Int(99)}, true},
                                                     {{Int(12345), Int(99)}, false},
                                                     {{Text("nine"), Text("12345")}, false}}},
      {"CALL PT(?)", {{{Text("abc")}, true}, {{Int(12345)}, false}}},
      {"CALL PN(?)", {{{Int(5)}, true}, {{Text("12345")}, false}}},
      {"SELECT N FROM P WHERE N = ? AND T = ?", {{{Int(2), Text("2")}, true}, {{Text("2"), Text("2")}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t n = c.bindings.size();
    std::vector<std::string> fresh;
    for (size_t b = 0; b < n; ++b) {
      auto statement = NewStatement();
      TzkMemoryStream error;
      ASSERT_EQ(0, statement->Prepare(0, c.text, &error)) << Parked();
      fresh.push_back(Answer(*statement, c.bindings[b].params));
      EXPECT_EQ(c.bindings[b].accepted, fresh.back().rfind("ok", 0) == 0) << b << ": " << fresh.back();
    }
    std::vector<size_t> forwardAndBack, backAndForward;
    for (size_t b = 0; b < n; ++b) forwardAndBack.push_back(b);
    for (size_t b = n - 1; b-- > 0;) forwardAndBack.push_back(b);
    for (size_t b : forwardAndBack) backAndForward.push_back(n - 1 - b);
    for (const auto* order : {&forwardAndBack, &backAndForward}) {
      auto kept = NewStatement();
      TzkMemoryStream error;
      ASSERT_EQ(0, kept->Prepare(0, c.text, &error)) << Parked();
      for (size_t step = 0; step < order->size(); ++step) {
        const size_t b = (*order)[step];
        EXPECT_EQ(fresh[b], Answer(*kept, c.bindings[b].params))
            << "binding " << b << " at step " << step << (order == &forwardAndBack ? " forward" : " back");
      }
    }
  }
  EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM P WHERE T LIKE '12345%' OR N = 12345 OR N = -12344"),
            std::vector<std::string>{"0"});
  // The integer INSERTs wrote their rows once for each acceptance: once
  // fresh, twice forward and back, once back and forward.
  EXPECT_EQ(QueryRows("SELECT N, T FROM P WHERE N < 9 ORDER BY N"),
            (std::vector<std::string>{"-4|-", "-4|-", "-4|-", "-4|-", "1|one", "2|2", "5|-", "5|-", "5|-", "5|-"}));
}

// A typed value passed through a BLOB parameter (the envelope: the marker,
// the type code and, for a short string, its text) is read again from each
// execution's binding: a kept INSERT stores each execution's text, not the
// first one's, nor the raw envelope bytes of a later one; a plain text
// bound between two envelopes is stored as it is.
TEST_F(SqlParamTypesTextTest, AnEnvelopeIsReadFromEachExecutionsBinding) {
  const auto envelope = [](const std::string& text) {
    TzkSqlParamDesc p;
    p.direction = 1;
    p.dataType = zktBlob;
    p.value = {6, 5, 'z', 'k', 'e', 'n', 'v', 2, 23, 2, static_cast<uint8_t>(text.size())};
    p.value.insert(p.value.end(), text.begin(), text.end());
    return p;
  };
  auto kept = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, kept->Prepare(0, "INSERT INTO P (N, T) VALUES (7, ?)", &error)) << Parked();
  for (const TzkSqlParamDesc& p : {envelope("abc"), envelope("xyz"), Text("plain"), envelope("uvw")})
    EXPECT_EQ("ok", Answer(*kept, {p}));
  // An integer after an envelope is refused as a fresh statement refuses it.
  auto fresh = NewStatement();
  ASSERT_EQ(0, fresh->Prepare(0, "INSERT INTO P (N, T) VALUES (7, ?)", &error)) << Parked();
  const std::string refusal = Answer(*fresh, {Int(12345)});
  EXPECT_EQ(0u, refusal.rfind("refused", 0)) << refusal;
  EXPECT_EQ(refusal, Answer(*kept, {Int(12345)}));
  EXPECT_EQ(QueryRows("SELECT T FROM P WHERE N = 7 ORDER BY T"),
            (std::vector<std::string>{"abc", "plain", "uvw", "xyz"}));
}

// A kept INSERT checks a bound value's assignment under the session's
// assignment option as it is at each execution: a text bound for an
// integer column is refused while the option is unset, taken (converted)
// once the session sets it, and the same statement run on with an integer
// and a text again stores what a fresh statement stores. The DEFAULT item
// beside it keeps the column's default at every execution.
TEST_F(SqlParamTypesTextTest, AKeptInsertFollowsTheSessionsAssignmentOption) {
  ASSERT_EQ(0, Run("CREATE TABLE Q (N INTEGER, T VARCHAR(20) DEFAULT 'dflt')", &message_)) << message_;
  const char* text = "INSERT INTO Q (T, N) VALUES (DEFAULT, ?)";
  auto kept = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, kept->Prepare(0, text, &error)) << Parked();
  EXPECT_EQ("ok", Answer(*kept, {Int(1)}));
  EXPECT_EQ(0u, Answer(*kept, {Text("12345")}).rfind("refused", 0));
  ASSERT_EQ(0, session_->SetProperty("NONSTRICTASSIGNMENT", "1")) << Parked();
  for (const TzkSqlParamDesc& param : {Text("12345"), Int(2), Text("3")}) {
    auto fresh = NewStatement();
    ASSERT_EQ(0, fresh->Prepare(0, text, &error)) << Parked();
    EXPECT_EQ("ok", Answer(*fresh, {param}));
    EXPECT_EQ("ok", Answer(*kept, {param}));
  }
  ASSERT_EQ(0, session_->SetProperty("NONSTRICTASSIGNMENT", "")) << Parked();
  EXPECT_EQ(QueryRows("SELECT N, T FROM Q ORDER BY N"),
            (std::vector<std::string>{"1|dflt", "2|dflt", "2|dflt", "3|dflt", "3|dflt", "12345|dflt", "12345|dflt"}));
}

}  // namespace
