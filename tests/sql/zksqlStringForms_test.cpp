// POSITION, SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH and OCTET_LENGTH.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zksdFakeCursor.h"
#include "zkllDateUtils.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

namespace {

using V = TzkVariant;
using E = std::unique_ptr<TzkSqlSimpleExpression>;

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

class SqlStringFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return true; };
    previous_ = zkSqlSetExpressionSeams(seams);
  }
  void TearDown() override { zkSqlSetExpressionSeams(previous_); }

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
  E Col(const char* name) { return b_.E1(b_.Col("", name)); }
  E S(const char* text) { return b_.E1(b_.Str(text)); }
  E I(int64_t v) { return b_.E1(b_.Int(v)); }
  E Null() { return b_.E1(b_.Null()); }
  V Value(TzkSqlSimpleFunc& f) {
    V v;
    f.GetValue(nullptr, v);
    return v;
  }
  template <class T>
  std::unique_ptr<T> Make() {
    return std::make_unique<T>(&root_);
  }
  std::unique_ptr<TzkSqlsfPosition> Position(E sub, E str, int32_t unit = luCharacters) {
    auto f = Make<TzkSqlsfPosition>();
    f->SubString = b_.Adopt(*sub, f.get());
    f->String = b_.Adopt(*str, f.get());
    f->Unit = unit;
    return f;
  }
  std::unique_ptr<TzkSqlsfSubString> Sub(E str, E start, E length = nullptr) {
    auto f = Make<TzkSqlsfSubString>();
    f->String = b_.Adopt(*str, f.get());
    f->Start = b_.Adopt(*start, f.get());
    if (length) f->Length = b_.Adopt(*length, f.get());
    return f;
  }
  std::unique_ptr<TzkSqlsfTrim> Trim(int32_t kind, E first, E str) {
    auto f = Make<TzkSqlsfTrim>();
    f->Kind = kind;
    if (first) f->First = b_.Adopt(*first, f.get());
    if (str) f->String = b_.Adopt(*str, f.get());
    return f;
  }
  std::unique_ptr<TzkSqlsfExtract> Extract(int32_t field, E operand) {
    auto f = Make<TzkSqlsfExtract>();
    f->Field = field;
    f->Operand = b_.Adopt(*operand, f.get());
    return f;
  }
  E Timestamp(const char* text) {
    auto l = std::make_unique<TzkSqlTimestampLiteral>(&root_);
    l->SetText(text);
    return b_.E1(b_.Lit(std::move(l)));
  }

  using TRoot = TzkSqlTableTestRoot;

  TzkSqlExpressionSeams previous_;
  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  TRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
};

TEST_F(SqlStringFormTest, PositionAndSubstring) {
  EXPECT_EQ(Value(*Position(S(""), S("abc"))).AsInteger(), 1);
  EXPECT_EQ(Value(*Position(S("x"), S("abc"))).AsInteger(), 0);
  EXPECT_EQ(Value(*Position(Null(), S("abc"))).AsInteger(), 0);
  EXPECT_EQ(Value(*Position(S("c"), Null())).AsInteger(), 0);
  EXPECT_EQ(Value(*Position(S("c"), S("abc"))).AsInteger(), 3);
  EXPECT_EQ(Value(*Position(S("abcd"), S("abc"))).AsInteger(), 0);
  Set("W1", V::FromWideString(u"abc"));
  EXPECT_EQ(Value(*Position(S("c"), Col("W1"), luOctets)).AsInteger(), 6);
  EXPECT_EQ(Value(*Position(S("c"), Col("W1"))).AsInteger(), 3);

  struct Case {
    int64_t start;
    bool startNegative;
    int64_t length;  // -2: none, -1: -1
    const char16_t* expected;
  };
  const Case cases[] = {
      {0, false, 3, u"abc"}, {2, true, 3, u"abc"}, {5, false, -2, u"ef"},         {7, false, -2, u""},
      {2, false, -1, u""},   {2, false, 100, u"bcdef"}, {2, false, 2147483647, u"bcdef"}, {6, false, 1, u"f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.startNegative ? -c.start : c.start) + " " + std::to_string(c.length));
    E length = c.length == -2 ? nullptr : c.length == -1 ? b_.E1(b_.Int(1, true)) : I(c.length);
    auto f = Sub(S("abcdef"), b_.E1(b_.Int(c.start, c.startNegative)), std::move(length));
    EXPECT_EQ(Value(*f).AsWideString(), c.expected);
  }
  EXPECT_TRUE(Value(*Sub(S("abcdef"), Null())).IsNull());
  EXPECT_TRUE(Value(*Sub(Null(), I(1))).IsNull());
  EXPECT_TRUE(Value(*Sub(S("abc"), I(1), Null())).IsNull());
  // OCTETS halve the start and length of a WideString.
  Set("W1", V::FromWideString(u"abcdef"));
  auto octets = Sub(Col("W1"), I(4), I(4));
  octets->Unit = luOctets;
  EXPECT_EQ(Value(*octets).AsWideString(), u"bc");
  EXPECT_EQ(Sub(Col("W1"), I(1))->GetType(nullptr), zktWideString);
  EXPECT_TRUE(Sub(S("abc"), I(1))->IsStatic(nullptr));
  EXPECT_FALSE(Sub(Col("W1"), I(1))->IsStatic(nullptr));
}

TEST_F(SqlStringFormTest, Trim) {
  EXPECT_EQ(Value(*Trim(tkBoth, S("  a  "), nullptr)).AsWideString(), u"a");
  EXPECT_EQ(Value(*Trim(tkLeading, S("x"), S("xxaxx"))).AsWideString(), u"axx");
  EXPECT_EQ(Value(*Trim(tkTrailing, S("x"), S("xxaxx"))).AsWideString(), u"xxa");
  EXPECT_EQ(Value(*Trim(tkTrailing, nullptr, S("a  "))).AsWideString(), u"a");
  EXPECT_TRUE(Value(*Trim(tkBoth, S("x"), Null())).IsNull());
  EXPECT_TRUE(Value(*Trim(tkBoth, Null(), S("xa"))).IsNull());
  // A static trim character is checked when the type is resolved; one from
  // the row when it is read.
  EXPECT_EQ(Failure([&] { Trim(tkBoth, S("xy"), S("xa"))->GetType(nullptr); }), kTrimMessage);
  EXPECT_EQ(Failure([&] { Trim(tkBoth, I(1), S("xa"))->GetType(nullptr); }), kTrimMessage);
  auto fromRow = Trim(tkBoth, Col("N1"), S("xax"));
  EXPECT_EQ(fromRow->GetType(nullptr), zktNullString);
  Set("N1", V::FromString("x"));
  EXPECT_EQ(Value(*fromRow).AsWideString(), u"a");
  Set("N1", V::FromString("xy"));
  EXPECT_EQ(Failure([&] { Value(*fromRow); }), kTrimMessage);
  // LEADING FROM x streams as LEADING x, with the same result.
  auto leading = Trim(tkLeading, nullptr, S("  a "));
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*leading);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(*leading));
  EXPECT_EQ(Value(*static_cast<TzkSqlsfTrim*>(back.get())).AsWideString(), u"a ");
  EXPECT_EQ(zkSqlTestText(*leading), " TRIM(LEADING  FROM '  a ')");
}

TEST_F(SqlStringFormTest, ExtractAndLengths) {
  const V second = Value(*Extract(efSecond, Timestamp("'2024-02-03 10:20:30.250'")));
  EXPECT_EQ(second.VarType(), varDouble);
  EXPECT_DOUBLE_EQ(second.AsDouble(), 30.25);
  EXPECT_EQ(Extract(efSecond, Timestamp("'2024-02-03 10:20:30'"))->GetType(nullptr), zktDouble);
  EXPECT_EQ(Extract(efYear, Timestamp("'2024-02-03 10:20:30'"))->GetType(nullptr), zktInt32);
  EXPECT_EQ(Value(*Extract(efYear, Timestamp("'2024-02-03 10:20:30'"))).AsInteger(), 2024);
  EXPECT_EQ(Value(*Extract(efMinute, Timestamp("'2024-02-03 10:20:30'"))).AsInteger(), 20);
  EXPECT_EQ(Value(*Extract(efHour, b_.E1(b_.Date("'2024-02-03'")))).AsInteger(), 0);
  EXPECT_TRUE(Value(*Extract(efYear, Null())).IsNull());
  EXPECT_NO_THROW(Extract(efYear, Null())->CheckType(nullptr, zktDouble));
  EXPECT_THROW(Extract(efYear, Null())->CheckType(nullptr, zktNullString), Exception);

  Set("W1", V::FromWideString(u"0123456789"));
  auto len = Make<TzkSqlsfCharLen>();
  len->Operand = b_.Adopt(*Col("W1"), len.get());
  EXPECT_EQ(Value(*len).AsInteger(), 10);
  len->Unit = luOctets;
  EXPECT_EQ(Value(*len).AsInteger(), 20);
  auto octets = Make<TzkSqlsfOctetLen>();
  octets->Operand = b_.Adopt(*Col("W1"), octets.get());
  EXPECT_EQ(Value(*octets).AsInteger(), 20);
  auto blob = std::make_unique<TzkSqlBlobLiteral>(&root_);
  blob->SetPartsText("'0102030405'");
  auto blobLen = Make<TzkSqlsfCharLen>();
  blobLen->Operand = b_.Adopt(*b_.E1(b_.Lit(std::move(blob))), blobLen.get());
  EXPECT_EQ(Value(*blobLen).AsInteger(), 5);
  auto nullLen = Make<TzkSqlsfOctetLen>();
  nullLen->Operand = b_.Adopt(*Null(), nullLen.get());
  EXPECT_TRUE(Value(*nullLen).IsNull());
  EXPECT_EQ(len->GetName(nullptr), "CHARACTER_LENGTH");
  EXPECT_THROW(len->CheckType(nullptr, zktInt64), Exception);
}

TEST_F(SqlStringFormTest, TextsAndStreams) {
  std::vector<std::unique_ptr<TzkSqlNode>> nodes;
  nodes.push_back(Position(S("b"), Col("N1"), luOctets));
  nodes.push_back(Sub(Col("N1"), I(2), I(3)));
  nodes.push_back(Trim(tkTrailing, S("x"), Col("N1")));
  nodes.push_back(Extract(efMonth, Col("N1")));
  auto len = Make<TzkSqlsfCharLen>();
  len->Operand = b_.Adopt(*Col("W1"), len.get());
  len->Unit = luOctets;
  nodes.push_back(std::move(len));
  auto octets = Make<TzkSqlsfOctetLen>();
  octets->Operand = b_.Adopt(*Col("W1"), octets.get());
  nodes.push_back(std::move(octets));
  const char* texts[] = {
      " POSITION('b' IN  N1)",
      " SUBSTRING( N1 FROM  2 FOR  3)",
      " TRIM(TRAILING 'x' FROM  N1)",
      " EXTRACT(MONTH FROM  N1)",
      " CHAR_LENGTH( W1 USING OCTETS )",
      " OCTET_LENGTH( W1)",
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(zkSqlTestText(*nodes[i]), texts[i]);
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(*nodes[i]);
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    auto back = reader.ReadNode(&root_);
    EXPECT_TRUE(back->Equals(*nodes[i]));
    EXPECT_EQ(zkSqlTestText(*back), texts[i]);
    EXPECT_TRUE(nodes[i]->Clone(&root_)->Equals(*nodes[i]));
  }
}

}  // namespace
