// Node-stream fuzz seeds of the views, triggers, drops, ASSERT, TRY and
// SIGNAL, built from SQL text; a trigger's version 2 bytes exactly and its
// version 1 body read back.
#include <memory>
#include <string>

#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllStreams.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlPSM.h"
#include "zksqlViews.h"

namespace {

// Supplies SQL statements and hand-made bytes as node streams for the tests below. Text passes
// through tokenizer, parser and builder into a block, which is then written as a stream, while
// TBytes assembles the same format by hand. The tests compare the two routes for a trigger, feed
// the seeds to the shared damage and committed-seed checks, and pin the SQL each built statement
// emits.
class SqlStatementsIIISeedTest : public SqlNodeSeedTest {
 protected:
  // The node stream of the block built from `text`.
  std::string BlockSeed(std::string_view text) {
    const TzkWideString wide = zkStringToWideString(text);
    std::unique_ptr<TTokenList> list;
    TzkSQLTokenizer tokenizer;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns a
    // string. A failure is therefore recorded and the code runs on.
    EXPECT_TRUE(tokenizer.Tokenize(wide.data(), wide.size(), list, false));
    // The parser gets a bare pointer, so the list must outlive it.
    TzkSQLParser parser(list.get());
    EXPECT_TRUE(parser.Parse()) << zkSqlSyntaxErrorMessage(*list, parser);
    std::unique_ptr<TzkSqlBlock> block = zkSqlBuild(parser, wide);
    return zksqlWriteNodeStream(*block);
  }
  std::string ViewsSeed() {
    return BlockSeed(
        "CREATE VIEW db.v (a, b) DESCRIPTION 'two' AS SELECT ID, B FROM t WHERE ID > 1; DROP VIEW IF EXISTS v");
  }
  std::string TriggerSeed() {
    // Unlike TriggerBytes, this trigger has an UPDATE OF column, row aliases, a WHEN condition and
    // a statement in its body.
    return BlockSeed(
        "CREATE TRIGGER tr AFTER INSERT, UPDATE OF c, DELETE ON t REFERENCING OLD AS o NEW ROW AS n "
        "DESCRIPTION 'x' WHEN (c > 1) BEGIN INSERT INTO l VALUES (1); END");
  }
  std::string ScriptSeed() {
    // The first CATCH phrase holds two statements and the last holds none.
    return BlockSeed(
        "DROP FUNCTION IF EXISTS db.f NORESTRICT; DROP TRIGGER IF EXISTS tr; ASSERT TABLE a = TABLE b IGNORE ORDER; "
        "TRY SIGNAL 'x' || 'y'; CATCH 1 = 1 DECLARE z INTEGER; INSERT INTO l VALUES (1); CATCH TRUE END");
  }
};

// Bytes appended piece by piece (chains of string concatenation trip g++'s
// -Wrestrict false positive).
class TBytes {
 public:
  TBytes& Int32(int32_t v) {
    // Least significant byte first: 20706 is 0x50E2 and becomes E2 50 00 00.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  TBytes& Byte(uint8_t b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  TBytes& Str(std::string_view text) {
    // A four-byte length precedes the characters and no terminator follows, so "tr" takes six
    // bytes and an empty string is four zero bytes.
    Int32(static_cast<int32_t>(text.size()));
    bytes_.append(text);
    return *this;
  }
  TBytes& Header(std::string_view cls, int32_t version) {
    // The class name's length has a single byte, which limits it to 255 characters;
    // TzkSqlCREATETRIGGER gives 19.
    Byte(0xFF).Int32(version).Byte(static_cast<uint8_t>(cls.size()));
    bytes_.append(cls);
    return *this;
  }
  const std::string& Get() const { return bytes_; }

 private:
  std::string bytes_;
};

// "tr" AFTER INSERT, DELETE ON "t" with an empty body.
std::string TriggerBytes(int32_t version) {
  TBytes b;
  b.Header("TzkSqlCREATETRIGGER", version).Int32(20706);
  // The locale id sits between 20706 and the name, so a version 2 body is four bytes longer.
  if (version >= 2) b.Int32(0);
  // The 5 is the event mask of INSERT and DELETE combined.
  b.Str("tr").Str("").Str("t").Int32(0).Int32(5).Int32(1);
  b.Header("TzkSqlStatementBlock", 1).Int32(0).Byte(0);
  b.Int32(0).Byte(0).Str("").Str("").Byte(0);
  return b.Get();
}

}  // namespace

TEST_F(SqlStatementsIIISeedTest, TriggerVersion2BytesAndVersion1Body) {
  TzkSqlCREATETRIGGER trigger(nullptr);
  trigger.SetName("tr");
  trigger.SetTargetName("t");
  trigger.Events = zkSqlTriggerOnInsert | zkSqlTriggerOnDelete;
  trigger.Timing = zkSqlTriggerAfter;
  trigger.Body = std::make_unique<TzkSqlStatementBlock>(&trigger);
  // No locale id was set above, so this also pins its default of 0.
  EXPECT_EQ(TriggerBytes(2), zksqlWriteNodeStream(trigger));
  // A version 1 body has no locale id; it reads and writes back as version 2.
  const std::string v1 = TriggerBytes(1);
  TzkStaticMemoryStream stream(v1.data(), static_cast<int64_t>(v1.size()));
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNodeAs<TzkSqlCREATETRIGGER>(nullptr);
  EXPECT_EQ("t", back->GetTargetName());
  EXPECT_EQ(5, back->GetEvents());
  EXPECT_EQ(0, back->GetLocaleId());
  EXPECT_EQ(TriggerBytes(2), zksqlWriteNodeStream(*back));
}

TEST_F(SqlStatementsIIISeedTest, SeedsReadAndDamageFailsCleanly) {
  // The version 1 seed must be hand-built, since the writer emits triggers as version 2.
  for (const std::string& seed : {ViewsSeed(), TriggerSeed(), TriggerBytes(1), ScriptSeed()})
    ExpectSeedReadsAndDamageFailsCleanly(seed);
}

TEST_F(SqlStatementsIIISeedTest, CommittedSeedsAreTheCurrentOnes) {
  ExpectCommittedSeed(ViewsSeed(), "views-create-drop");
  ExpectCommittedSeed(TriggerSeed(), "triggers-v2");
  ExpectCommittedSeed(TriggerBytes(1), "triggers-v1");
  ExpectCommittedSeed(ScriptSeed(), "drops-assert-try-signal");
}

// The SQL texts of the new statements as built from text.
TEST_F(SqlStatementsIIISeedTest, SqlTexts) {
  // The emitted SQL is not the input again: DROP PROCEDURE and DROP FUNCTION both become DROP
  // ROUTINE, RESTRICT and NORESTRICT vanish, and views lose their database name while routines
  // keep it.
  const struct {
    const char* text;
    const char* sql;
  } cases[] = {
      {"CREATE VIEW db.v (a, b) AS SELECT ID FROM t", "VIEW v(a, b) AS SELECT ( ID) FROM t"},
      {"DROP VIEW IF EXISTS db.v RESTRICT", "DROP VIEW v IF EXISTS"},
      {"DROP PROCEDURE IF EXISTS db.p NORESTRICT", "DROP ROUTINE db.p IF EXISTS"},
      {"DROP FUNCTION f", "DROP ROUTINE f"},
      {"DROP TRIGGER IF EXISTS db.tr", "DROP TRIGGER tr"},
      {"ASSERT TABLE a = TABLE b IGNORE ORDER", "ASSERT TABLE a = b IGNORE ORDER"},
      {"SIGNAL 'x'", "SIGNAL 'x'"},
      {"TRY SIGNAL 'x'; CATCH TRUE SIGNAL 'y'; CATCH FALSE END", "TRY SIGNAL 'x';  CATCH  TRUE SIGNAL 'y';  CATCH  FALSE END"},
      {"CREATE TRIGGER db.tr BEFORE INSERT, UPDATE ON t WHEN (c > 1) SIGNAL 'x'",
       "CREATE TRIGGER db.tr BEFORE INSERT  UPDATE  ON t  WHEN ( c > 1) SIGNAL 'x'; "},
  };
  for (const auto& c : cases) {
    const TzkWideString wide = zkStringToWideString(c.text);
    std::unique_ptr<TTokenList> list;
    TzkSQLTokenizer tokenizer;
    ASSERT_TRUE(tokenizer.Tokenize(wide.data(), wide.size(), list, false));
    TzkSQLParser parser(list.get());
    ASSERT_TRUE(parser.Parse()) << c.text;
    std::unique_ptr<TzkSqlBlock> block = zkSqlBuild(parser, wide);
    // A TRY with all its phrases counts as one statement. ASSERT stops the test here, before
    // statement 0 is fetched from a block that may be empty.
    ASSERT_EQ(1, block->GetStatementCount()) << c.text;
    TzkWideString sql;
    block->GetStatement(0)->EmitSQL(sql);
    EXPECT_EQ(c.sql, zkWideStringToString(sql)) << c.text;
  }
}
