// The column calculator of live results over a real table's cursor:
// values from the raw record, NULLs, BLOB columns through the cursor, a
// cursor-less calculator that cannot see BLOBs, and the messages of
// expressions that do not compile (positions in the composed text).
#include "zksqlColumnCalculator.h"
#include "zksqlEngineTestFixture.h"
#include "zksrTimeoutHandling.h"

namespace {

class SqlColumnCalculatorTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* text : {"CREATE TABLE T (A INTEGER, S VARCHAR(10), M CLOB, B BLOB)",
                             "INSERT INTO T (A, S, M) VALUES (1, 'one', 'memo text')",
                             "INSERT INTO T (A, S, M) VALUES (NULL, NULL, '')"})
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
    ASSERT_EQ(0, Database().OpenCursor(cursor_, "T", false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
    fields_ = cursor_->GetDataDictionary()->GetFieldsDescriptor();
    ASSERT_EQ(0, cursor_->SetToBegin());
    for (auto& record : records_) {
      record.resize(static_cast<size_t>(fields_->GetRecordLength()));
      ASSERT_EQ(0, cursor_->Next(false, record.data()));
    }
  }
  // Evaluated inside the session's owner lock, as a live cursor's caller
  // is (an engine entry of the session).
  std::string Value(TzkSqlColumnCalculator& calculator, int row) {
    TzkVariant value;
    TzkSimpleLock* lock = cursor_->GetOwnerLock();
    if (lock) lock->Enter();
    try {
      calculator.Evaluate(records_[row].data(), value);
    } catch (...) {
      if (lock) lock->Leave();
      throw;
    }
    if (lock) lock->Leave();
    return value.IsNull() ? std::string("NULL") : value.AsAnsiString();
  }
  std::string CreationFailure(std::u16string_view expression) {
    try {
      TzkSqlColumnCalculator calculator(*fields_, expression, cursor_.get());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }

  std::string message_;
  TzkServerObjectPtr<TzkAbstractCursor> cursor_;
  const TzkFieldsDescriptor* fields_ = nullptr;
  std::vector<uint8_t> records_[2];
};

TEST_F(SqlColumnCalculatorTest, ValuesOfTheRecordHandedIn) {
  struct Case {
    const char16_t* expression;
    const char* first;
    const char* second;  // the row of NULLs and the empty CLOB
  };
  const Case cases[] = {
      {u"A + 1", "2", "NULL"},
      {u"S || '!'", "one!", "NULL"},
      {u"M", "memo text", "NULL"},
      {u"B", "NULL", "NULL"},
      {u"a * 10", "10", "NULL"},
  };
  for (const Case& c : cases) {
    TzkSqlColumnCalculator calculator(*fields_, c.expression, cursor_.get());
    EXPECT_TRUE(calculator.HasCursor());
    EXPECT_EQ(c.first, Value(calculator, 0)) << zkWideToAnsi(c.expression);
    EXPECT_EQ(c.second, Value(calculator, 1)) << zkWideToAnsi(c.expression);
  }
  // Before the first record nothing is read.
  TzkSqlColumnCalculator calculator(*fields_, u"A", cursor_.get());
  TzkVariant value;
  calculator.GetColumnValue(0, value);
  EXPECT_TRUE(value.IsNull());
}

TEST_F(SqlColumnCalculatorTest, ACursorlessCalculatorSeesNoBlobColumn) {
  TzkSqlColumnCalculator calculator(*fields_, u"A", nullptr);
  EXPECT_FALSE(calculator.HasCursor());
  TzkFieldType type = zktBoolean;
  int32_t units = 0, decimals = 0;
  TzkLocaleDescriptor* locale = nullptr;
  EXPECT_EQ(-1, calculator.ResolveColumn("M", type, units, decimals, locale));
  EXPECT_EQ(-1, calculator.ResolveColumn("NOPE", type, units, decimals, locale));
  EXPECT_EQ(1, calculator.ResolveColumn("s", type, units, decimals, locale));
  EXPECT_EQ(zktNullString, type);
  EXPECT_EQ(10, units);
  TzkSqlColumnCalculator blob(*fields_, u"M", nullptr);
  TzkVariant value;
  EXPECT_ANY_THROW(blob.Evaluate(records_[0].data(), value));
  EXPECT_EQ("1", Value(calculator, 0));
}

TEST_F(SqlColumnCalculatorTest, MessagesCountInTheComposedText) {
  // "SELECT * FROM x WHERE " is 22 characters; the text ends in ";".
  EXPECT_EQ(u"SELECT * FROM x WHERE A + 1;", TzkSqlColumnCalculator(*fields_, u"A + 1", nullptr).StatementText());
  // The open string starts at 27 (5 in the expression as written); the
  // parser fails at the closing ";" (27 too).
  EXPECT_EQ("Invalid token: error at line 1 pos 27", CreationFailure(u"A + 'open"));
  EXPECT_EQ("Syntax error at line 1 pos 27: ", CreationFailure(u"A + ").substr(0, 31));
}

}  // namespace
