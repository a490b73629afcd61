// Local temporary tables ("#" names) written and read by SQL text, and the
// failure reply of a request that fails by a returned engine code.
#include "zksqlProbeTablesFixture.h"

namespace {

class SqlTemporaryTablesTextTest : public SqlProbeTablesTest {
 protected:
  // Prepares and runs `text` on `statement`; the code, the reply bytes.
  TzkErrorCode Exec(TzkServerObjectPtr<TzkAbstractStatement>& statement, const std::string& text,
                    std::vector<uint8_t>& reply) {
    TzkMemoryStream error;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream stream;
    if (code == 0) code = statement->Exec(cursor, 0, &stream);
    reply = Bytes(stream);
    return code;
  }
};

// The temporary table belongs to the database's SQL proxy while the
// statements of the database are alive (freeing one drops the proxy's
// temporary tables): every change through any of them reaches it, and any
// of them reads it back.
TEST_F(SqlTemporaryTablesTextTest, RowsWrittenToALocalTemporaryTableAreReadBack) {
  auto holder = NewStatement();
  auto writer = NewStatement();
  auto reader = NewStatement();
  std::vector<uint8_t> reply;
  const auto rows = [&](const std::string& text) {
    TzkMemoryStream error;
    EXPECT_EQ(0, reader->Prepare(0, text, &error)) << text << ": " << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream stream;
    EXPECT_EQ(0, reader->Exec(cursor, 0, &stream)) << text << ": " << Parked();
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
  };
  ASSERT_EQ(0, Exec(holder, "CREATE LOCAL TEMPORARY TABLE #l1 (A INT); INSERT INTO #l1 VALUES (4)", reply))
      << Parked();
  EXPECT_EQ((std::vector<std::string>{"4"}), rows("SELECT * FROM #l1"));
  for (const char* text : {"INSERT INTO #l1 VALUES (5), (6)", "UPDATE #l1 SET A = A * 10 WHERE A > 4",
                           "DELETE FROM #l1 WHERE A = 60", "INSERT INTO #l1 SELECT ID FROM T WHERE ID < 3"}) {
    EXPECT_EQ(0, Exec(writer, text, reply)) << text << ": " << Parked();
  }
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4", "50"}), rows("SELECT A FROM #l1 ORDER BY A"));
  EXPECT_EQ((std::vector<std::string>{"4"}), rows("SELECT A FROM #l1 WHERE A BETWEEN 3 AND 5"));
  // A table made by SELECT ... INTO is written the same way.
  ASSERT_EQ(0, Exec(writer, "SELECT ID INTO #l2 FROM T WHERE ID > 3", reply)) << Parked();
  ASSERT_EQ(0, Exec(writer, "INSERT INTO #l2 VALUES (9)", reply)) << Parked();
  EXPECT_EQ((std::vector<std::string>{"4", "5", "9"}), rows("SELECT ID FROM #l2 ORDER BY ID"));
}

// INSERT ... VALUES answers a key violation by its code (nothing raised):
// the client still gets the error reply with the message, and the parked
// message says the same.
TEST_F(SqlTemporaryTablesTextTest, AFailureByReturnedCodeWritesTheErrorReply) {
  auto statement = NewStatement();
  std::vector<uint8_t> reply;
  const TzkErrorCode code = Exec(statement, "#L +\nINSERT INTO T VALUES (1, 0, 'x', 0)", reply);
  ASSERT_NE(0, code);
  const std::string parked = Parked();
  EXPECT_NE(std::string::npos, parked.find("violation")) << parked;
  // Int32 length, then the message (the request log rides in its info
  // segment).
  ASSERT_GE(reply.size(), 4u);
  const auto length = static_cast<size_t>(Int32At(reply, 0));
  ASSERT_EQ(reply.size(), 4 + length);
  const std::string message(reply.begin() + 4, reply.end());
  EXPECT_EQ(parked, message);
  EXPECT_NE(std::string::npos, message.find("violation")) << message;
  EXPECT_NE(std::string::npos, message.find("SqlLog")) << message;
  EXPECT_EQ((std::vector<std::string>{"1|10|a|1.5"}), QueryRows("SELECT * FROM T WHERE ID = 1"));
}

}  // namespace
