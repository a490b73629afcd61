// POSITION, SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH and OCTET_LENGTH, built
// from SQL text; their columns are those of a fake table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "zksdFakeCursor.h"
#include "zkllDateUtils.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

namespace {

using V = TzkVariant;

// Turns a throw into text, so one EXPECT_EQ checks both that f threw and what it said. An
// exception of another type passes through and fails the test.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

const char* kTrimMessage =
    "Error in statement: Type mismatch in Trim. First parameter character must be of type CHAR or a string of "
    "length 1!";

// Nodes are built from SQL text under root_, whose table is the proxy over the fake cursor. Set
// changes a column's value and Value evaluates a node against it.
class SqlStringFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    // Lets the tests use the NULL literal as an operand in every context.
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return true; };
    // The seams outlive a single test, so the former ones are kept here for TearDown to put back.
    previous_ = zkSqlSetExpressionSeams(seams);
  }
  void TearDown() override { zkSqlSetExpressionSeams(previous_); }

  // The order matters: the columns go into dict_ first, then table, cursor and proxy are each
  // built on the one before.
  SqlStringFormTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    f.AddField("W1", "", nullptr, zktWideString, 20, 0, false);
    f.AddField("N1", "", nullptr, zktNullString, 20, 0, false);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    root_.table = proxy_.get();
  }
  void Set(const char* name, const V& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }
  // The context is null, so column values come from the table under root_. A node made by F in the
  // call's argument lives until the full expression ends.
  V Value(TzkSqlSimpleFunc& f) {
    V v;
    f.GetValue(nullptr, v);
    return v;
  }
  // The special function of `text`, built from SQL text and copied under
  // the fixture's root (its columns are the fake table's).
  template <class T>
  std::unique_ptr<T> F(const std::string& text) {
    return t_.Copy<T>(text, &root_);
  }

  using TRoot = TzkSqlTableTestRoot;

  // Members are destroyed in reverse order. The proxy holds a raw pointer to the cursor and the
  // cursor one to the database, so each must stay declared after what it points to.
  TzkSqlExpressionSeams previous_;
  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  TRoot root_{nullptr};
  TzkSqlTextTrees t_;
};

TEST_F(SqlStringFormTest, PositionAndSubstring) {
  // Positions count from 1, and 0 means not found; a NULL operand also reads as 0. With OCTETS the
  // character position is doubled: 'c' is character 3 of "abc", which gives 6, not 5, the byte
  // where it starts.
  const std::pair<const char*, int32_t> positions[] = {
      {"POSITION('' IN 'abc')", 1},   {"POSITION('x' IN 'abc')", 0},   {"POSITION(NULL IN 'abc')", 0},
      {"POSITION('c' IN NULL)", 0},   {"POSITION('c' IN 'abc')", 3},   {"POSITION('abcd' IN 'abc')", 0},
      {"POSITION('c' IN W1 USING OCTETS)", 6}, {"POSITION('c' IN W1)", 3},
  };
  Set("W1", V::FromWideString(u"abc"));
  for (const auto& [text, expected] : positions) EXPECT_EQ(Value(*F<TzkSqlsfPosition>(text)).AsInteger(), expected) << text;

  // A start below 1 counts as 1 and does not shorten the length, so FROM -2 FOR 3 still gives
  // three characters. A negative length gives an empty string. The 2147483647 case guards the end
  // computation, since start 2 plus that length does not fit in 32 bits.
  const std::pair<const char*, const char16_t*> substrings[] = {
      {"SUBSTRING('abcdef' FROM 0 FOR 3)", u"abc"},    {"SUBSTRING('abcdef' FROM -2 FOR 3)", u"abc"},
      {"SUBSTRING('abcdef' FROM 5)", u"ef"},           {"SUBSTRING('abcdef' FROM 7)", u""},
      {"SUBSTRING('abcdef' FROM 2 FOR -1)", u""},      {"SUBSTRING('abcdef' FROM 2 FOR 100)", u"bcdef"},
      {"SUBSTRING('abcdef' FROM 2 FOR 2147483647)", u"bcdef"}, {"SUBSTRING('abcdef' FROM 6 FOR 1)", u"f"},
  };
  for (const auto& [text, expected] : substrings) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Value(*F<TzkSqlsfSubString>(text)).AsWideString(), expected);
  }
  EXPECT_TRUE(Value(*F<TzkSqlsfSubString>("SUBSTRING('abcdef' FROM NULL)")).IsNull());
  EXPECT_TRUE(Value(*F<TzkSqlsfSubString>("SUBSTRING(NULL FROM 1)")).IsNull());
  EXPECT_TRUE(Value(*F<TzkSqlsfSubString>("SUBSTRING('abc' FROM 1 FOR NULL)")).IsNull());
  // OCTETS halve the start and length of a WideString.
  Set("W1", V::FromWideString(u"abcdef"));
  // Start 4 becomes 2 and length 4 becomes 2, so characters 2 and 3 are returned.
  EXPECT_EQ(Value(*F<TzkSqlsfSubString>("SUBSTRING(W1 FROM 4 FOR 4 USING OCTETS)")).AsWideString(), u"bc");
  EXPECT_EQ(F<TzkSqlsfSubString>("SUBSTRING(W1 FROM 1)")->GetType(nullptr), zktWideString);
  // One column operand is enough to make the call non-static.
  EXPECT_TRUE(F<TzkSqlsfSubString>("SUBSTRING('abc' FROM 1)")->IsStatic(nullptr));
  EXPECT_FALSE(F<TzkSqlsfSubString>("SUBSTRING(W1 FROM 1)")->IsStatic(nullptr));
}

TEST_F(SqlStringFormTest, Trim) {
  // Without a trim character, spaces are removed.
  EXPECT_EQ(Value(*F<TzkSqlsfTrim>("TRIM(BOTH '  a  ')")).AsWideString(), u"a");
  EXPECT_EQ(Value(*F<TzkSqlsfTrim>("TRIM(LEADING 'x' FROM 'xxaxx')")).AsWideString(), u"axx");
  EXPECT_EQ(Value(*F<TzkSqlsfTrim>("TRIM(TRAILING 'x' FROM 'xxaxx')")).AsWideString(), u"xxa");
  EXPECT_EQ(Value(*F<TzkSqlsfTrim>("TRIM(TRAILING FROM 'a  ')")).AsWideString(), u"a");
  EXPECT_TRUE(Value(*F<TzkSqlsfTrim>("TRIM(BOTH 'x' FROM NULL)")).IsNull());
  EXPECT_TRUE(Value(*F<TzkSqlsfTrim>("TRIM(BOTH NULL FROM 'xa')")).IsNull());
  // A static trim character is checked when the type is resolved; one from
  // the row when it is read.
  EXPECT_EQ(Failure([&] { F<TzkSqlsfTrim>("TRIM(BOTH 'xy' FROM 'xa')")->GetType(nullptr); }), kTrimMessage);
  EXPECT_EQ(Failure([&] { F<TzkSqlsfTrim>("TRIM(BOTH 1 FROM 'xa')")->GetType(nullptr); }), kTrimMessage);
  // The column's content is unknown when the type is resolved, so GetType succeeds. The same node
  // is then evaluated for two values, and only the two-character one fails.
  auto fromRow = F<TzkSqlsfTrim>("TRIM(BOTH N1 FROM 'xax')");
  EXPECT_EQ(fromRow->GetType(nullptr), zktNullString);
  Set("N1", V::FromString("x"));
  EXPECT_EQ(Value(*fromRow).AsWideString(), u"a");
  Set("N1", V::FromString("xy"));
  EXPECT_EQ(Failure([&] { Value(*fromRow); }), kTrimMessage);
  // The builder gives TRIM(LEADING FROM x) the text as its first operand,
  // the form the node stream writes.
  auto built = F<TzkSqlsfTrim>("TRIM(LEADING FROM '  a ')");
  EXPECT_EQ(Value(*built).AsWideString(), u"a ");
  EXPECT_EQ(zkSqlTestText(*built), " TRIM(LEADING '  a ')");
  // A node without a first operand (no text builds it) streams as that
  // form, with the same result.
  TzkSqlExprBuilder b(&root_);
  // The first operand stays unset here; only Kind and String are filled.
  auto leading = std::make_unique<TzkSqlsfTrim>(&root_);
  leading->Kind = tkLeading;
  leading->String = b.Adopt(*b.E1(b.Str("  a ")), leading.get());
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*leading);
  // Writing left the position at the end, so the reader needs it moved back.
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(*leading));
  EXPECT_TRUE(back->Equals(*built));
  EXPECT_EQ(Value(*static_cast<TzkSqlsfTrim*>(back.get())).AsWideString(), u"a ");
  // The two nodes count as equal but their texts differ: the missing operand leaves two spaces
  // before FROM.
  EXPECT_EQ(zkSqlTestText(*leading), " TRIM(LEADING  FROM '  a ')");
}

TEST_F(SqlStringFormTest, ExtractAndLengths) {
  // Seconds carry the fraction, 30 + 0.250 = 30.25, so SECOND is a Double even for a whole value,
  // while YEAR is an Int32.
  const V second = Value(*F<TzkSqlsfExtract>("EXTRACT(SECOND FROM TIMESTAMP '2024-02-03 10:20:30.250')"));
  EXPECT_EQ(second.VarType(), varDouble);
  EXPECT_DOUBLE_EQ(second.AsDouble(), 30.25);
  EXPECT_EQ(F<TzkSqlsfExtract>("EXTRACT(SECOND FROM TIMESTAMP '2024-02-03 10:20:30')")->GetType(nullptr), zktDouble);
  EXPECT_EQ(F<TzkSqlsfExtract>("EXTRACT(YEAR FROM TIMESTAMP '2024-02-03 10:20:30')")->GetType(nullptr), zktInt32);
  EXPECT_EQ(Value(*F<TzkSqlsfExtract>("EXTRACT(YEAR FROM TIMESTAMP '2024-02-03 10:20:30')")).AsInteger(), 2024);
  EXPECT_EQ(Value(*F<TzkSqlsfExtract>("EXTRACT(MINUTE FROM TIMESTAMP '2024-02-03 10:20:30')")).AsInteger(), 20);
  // A DATE has no time part, so its hour is 0.
  EXPECT_EQ(Value(*F<TzkSqlsfExtract>("EXTRACT(HOUR FROM DATE '2024-02-03')")).AsInteger(), 0);
  EXPECT_TRUE(Value(*F<TzkSqlsfExtract>("EXTRACT(YEAR FROM NULL)")).IsNull());
  EXPECT_NO_THROW(F<TzkSqlsfExtract>("EXTRACT(YEAR FROM NULL)")->CheckType(nullptr, zktDouble));
  EXPECT_THROW(F<TzkSqlsfExtract>("EXTRACT(YEAR FROM NULL)")->CheckType(nullptr, zktNullString), Exception);

  // Ten characters of two bytes each: 10 by characters, 20 by octets.
  Set("W1", V::FromWideString(u"0123456789"));
  auto len = F<TzkSqlsfCharLen>("CHAR_LENGTH(W1)");
  EXPECT_EQ(Value(*len).AsInteger(), 10);
  EXPECT_EQ(Value(*F<TzkSqlsfCharLen>("CHAR_LENGTH(W1 USING OCTETS)")).AsInteger(), 20);
  EXPECT_EQ(Value(*F<TzkSqlsfOctetLen>("OCTET_LENGTH(W1)")).AsInteger(), 20);
  EXPECT_EQ(Value(*F<TzkSqlsfCharLen>("CHARACTER_LENGTH(X'0102030405')")).AsInteger(), 5);
  EXPECT_TRUE(Value(*F<TzkSqlsfOctetLen>("OCTET_LENGTH(NULL)")).IsNull());
  // The name is the long spelling although the node was built from CHAR_LENGTH.
  EXPECT_EQ(len->GetName(nullptr), "CHARACTER_LENGTH");
  EXPECT_THROW(len->CheckType(nullptr, zktInt64), Exception);
}

TEST_F(SqlStringFormTest, TextsAndStreams) {
  // Spaces in the expected texts are exact: columns and numbers bring their own leading space,
  // string literals do not.
  const std::pair<const char*, const char*> cases[] = {
      {"POSITION('b' IN N1 USING OCTETS)", " POSITION('b' IN  N1)"},
      {"SUBSTRING(N1 FROM 2 FOR 3)", " SUBSTRING( N1 FROM  2 FOR  3)"},
      {"TRIM(TRAILING 'x' FROM N1)", " TRIM(TRAILING 'x' FROM  N1)"},
      {"EXTRACT(MONTH FROM N1)", " EXTRACT(MONTH FROM  N1)"},
      {"CHAR_LENGTH(W1 USING OCTETS)", " CHAR_LENGTH( W1 USING OCTETS )"},
      {"OCTET_LENGTH(W1)", " OCTET_LENGTH( W1)"},
  };
  for (const auto& [text, emitted] : cases) {
    SCOPED_TRACE(text);
    // Held by the base type, so one loop covers all the functions.
    std::unique_ptr<TzkSqlNode> node = F<TzkSqlNode>(text);
    EXPECT_EQ(zkSqlTestText(*node), emitted);
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(*node);
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    auto back = reader.ReadNode(&root_);
    EXPECT_TRUE(back->Equals(*node));
    // Equals can accept nodes whose texts differ, as the Trim test shows, so the text is compared
    // too.
    EXPECT_EQ(zkSqlTestText(*back), emitted);
    EXPECT_TRUE(node->Clone(&root_)->Equals(*node));
  }
}

}  // namespace
