/*
 * Drives the SQL literal nodes directly: a test gives a literal its source by token or by setter,
 * then compares type, value, emitted SQL, assignability and error texts with fixed expectations.
 * The fixture installs expression seams that hand the nodes one shared options object and one NULL
 * flag, resets both before a test and restores the former seams after it. Tokens live in lists
 * owned by the fixture, so a literal can be converted long after its text was tokenized. Many
 * tests also send a literal through the node stream and compare the copy with its source. The last
 * tests damage such streams byte by byte and create the nodes by class name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "zkSQLTok.h"
#include "zkllDateUtils.h"
#include "zkllStreams.h"
#include "zksqlCondExp.h"
#include "zksqlNodeStream.h"
#include "zksqlNodeStreamFuzz.h"
#include "zksqlStartup.h"

namespace {

using V = TzkVariant;

std::string Utf8(std::u16string_view text) { return zkWideToUtf8(text); }

// Session options answered from a map. A name that was not put into Properties reads as an empty
// string, so a test turns an option on by adding it and needs no entry for the others.
class FakeOptions : public IzkSqlSessionOptions {
 public:
  // The transparent comparator lets find() take the string_view as it is; with the default one the
  // lookup below would not compile.
  std::map<std::string, std::string, std::less<>> Properties;
  std::string GetSessionProperty(std::string_view name) const override {
    auto it = Properties.find(name);
    return it == Properties.end() ? std::string() : it->second;
  }
};

// Global because the seams are lambdas without captures and have no fixture pointer to go through.
// SetUp clears it, so an option set by one test does not reach the next.
FakeOptions gOptions;
// The answer of the ContextAllowsNullLiteral seam. It is read at the time of each call, so a test
// can change it between two calls on the same node.
bool gAllowNull = false;

class LiteralTest : public ::testing::Test {
 protected:
  // Options and flag are reset here and not in TearDown, so a test starts from "no options, NULL
  // refused" whatever ran before it.
  void SetUp() override {
    gOptions.Properties.clear();
    gAllowNull = false;
    TzkSqlExpressionSeams seams;
    seams.NodeSessionOptions = [](const TzkSqlNode&) -> const IzkSqlSessionOptions* { return &gOptions; };
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return gAllowNull; };
    // Keeps what the setter returns, which TearDown hands back to it. Without that the seams of
    // this fixture would stay installed for tests of other fixtures in the same program.
    previous_ = zkSqlSetExpressionSeams(seams);
  }
  void TearDown() override { zkSqlSetExpressionSeams(previous_); }

  // The tokens of `text` (kept alive by the fixture).
  const TToken* Token(std::u16string_view text, int32_t index = 0) {
    // An empty slot is added first and Tokenize fills it through back(). Later calls may
    // reallocate the vector, but that moves only the owning pointers and not the lists, so tokens
    // returned earlier stay valid.
    lists_.emplace_back();
    TzkSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(text.data(), text.size(), lists_.back(), false)) << Utf8(text);
    return lists_.back()->GetToken(index);
  }
  // For literals made of several adjacent parts: one list holds the tokens, and the caller picks
  // them by index, so "'ab' 'cd'" gives the first part at 0 and the second at 1.
  std::vector<const TToken*> Tokens(std::u16string_view text) {
    lists_.emplace_back();
    TzkSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(text.data(), text.size(), lists_.back(), false)) << Utf8(text);
    std::vector<const TToken*> out;
    for (int32_t i = 0; i < lists_.back()->GetCount(); ++i) out.push_back(lists_.back()->GetToken(i));
    return out;
  }

  // The text is compared unchanged, blanks included: some literals start with one (" TRUE") and
  // others do not ("NULL", "'It''s'").
  static std::string Emit(const TzkSqlNode& node) {
    TzkWideString text;
    node.EmitSQL(text);
    return Utf8(text);
  }
  // Reads into a fresh variant at each call. Calling it twice on one literal therefore checks that
  // the first conversion, or a type check in between, did not spoil what the literal holds.
  static V Value(TzkSqlLiteral& literal) {
    V v;
    literal.GetValue(nullptr, v);
    return v;
  }
  // Written with the node stream and read back.
  template <class T>
  static std::unique_ptr<T> RoundTrip(const T& node) {
    TzkMemoryStream stream;
    TzkSqlPSMWriter(stream).WriteNode(node);
    // After writing, the position stands behind the node's last byte, so the reader needs the
    // rewind to find it.
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    return reader.ReadNodeAs<T>(nullptr);
  }
  // Gives "Class: message", so one comparison checks both the exception's class and its text, and
  // a call that should throw but does not shows up as "no exception". Exceptions not derived from
  // Exception are not caught here.
  static std::string Failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Exception& e) {
      return std::string(e.ClassName()) + ": " + e.Message();
    }
    // Reached only when fn returned normally.
    return "no exception";
  }

  // Declared first, so it is constructed before the other members and destroyed after them, the
  // token lists included.
  TzkSqlStarted sql_;
  TzkSqlExpressionSeams previous_;
  std::vector<std::unique_ptr<TTokenList>> lists_;
};

TEST_F(LiteralTest, NullBooleanAndInteger) {
  TzkSqlNullLiteral null(nullptr);
  EXPECT_EQ(Emit(null), "NULL");
  EXPECT_EQ(Failure([&] { null.GetType(nullptr); }), "Exception: Literal NULL cannot be used in this context");
  // The node that just refused now reports Boolean: the flag is asked again at the next GetType,
  // and the earlier refusal leaves no trace in the node.
  gAllowNull = true;
  EXPECT_EQ(null.GetType(nullptr), zktBoolean);
  EXPECT_TRUE(Value(null).IsNull());
  EXPECT_TRUE(null.Equals(TzkSqlNullLiteral(nullptr)));

  TzkSqlBooleanLiteral t(nullptr), f(nullptr), u(nullptr);
  t.SetValue(V::FromBoolean(true));
  f.SetValue(V::FromBoolean(false));
  u.SetValue(V::Null());
  EXPECT_EQ(Emit(t), " TRUE");
  EXPECT_EQ(Emit(f), " FALSE");
  // UNKNOWN is a boolean literal holding a NULL variant; it emits a leading blank, unlike the NULL
  // literal above.
  EXPECT_EQ(Emit(u), " NULL");
  EXPECT_TRUE(RoundTrip(t)->Equals(t));
  EXPECT_FALSE(RoundTrip(f)->Equals(t));
  // UNKNOWN has no stream form; nothing of it is written.
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  EXPECT_EQ(Failure([&] { u.SaveToPSM(writer); }),
            "EVariantTypeCastError: Could not convert variant of type (Null) into type (Boolean)");
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(Failure([&] { t.CheckAssignableTo(zktInt32); }), "Exception: Error in statement: Type mismatch");

  // The type follows the magnitude, with the same limit on both sides: 2147483647 and -2147483647
  // are Int32, one step further is Int64. So -2147483648 reports Int64 although it would fit into
  // 32 bits.
  struct Case {
    int64_t value;
    TzkFieldType type;
    const char* sql;
  } cases[] = {{2147483647, zktInt32, " 2147483647"},
               {2147483648LL, zktInt64, " 2147483648"},
               {-2147483647, zktInt32, " -2147483647"},
               {-2147483647LL - 1, zktInt64, " -2147483648"}};
  for (const Case& c : cases) {
    TzkSqlIntegerLiteral literal(nullptr);
    literal.SetValue(c.value);
    EXPECT_EQ(literal.GetType(nullptr), c.type) << c.value;
    EXPECT_EQ(Emit(literal), c.sql);
    // The expected variant is an Int64 in all cases, also where GetType reports Int32.
    EXPECT_TRUE(Value(literal).Identical(V::FromInt64(c.value)));
    EXPECT_EQ(RoundTrip(literal)->Value(), c.value);
  }
  TzkSqlIntegerLiteral five(nullptr);
  five.SetValue(5);
  // CheckAssignableTo has no result: returning means accepted, and a refusal is an exception whose
  // text the checks below compare.
  EXPECT_NO_THROW(five.CheckAssignableTo(zktCurrency));
  EXPECT_NO_THROW(five.CheckAssignableTo(zktNullString));
  EXPECT_EQ(Failure([&] { five.CheckAssignableTo(zktBoolean); }),
            "Exception: Error in statement: Type mismatch(Boolean is not compatible with integer. Use "
            "NONSTRICTASSIGNMENT option for query if needed.)");
  EXPECT_EQ(Failure([&] { five.CheckAssignableTo(zktDate); }), "Exception: Error in statement: Type mismatch");
  // The same node that refused Boolean above accepts it once the option is set, so the option has
  // to be read at each check and not kept from the first one.
  gOptions.Properties["NONSTRICTASSIGNMENT"] = "1";
  EXPECT_NO_THROW(five.CheckAssignableTo(zktBoolean));
  EXPECT_EQ(Failure([&] { five.AddToDateTime(1.0); }), "Exception: Error in statement: Internal error: Type Mismatch");
  // rfind with start position 0 can match only at the start, which makes this a prefix test: the
  // message must begin with the class name of the source literal. The rest of the text is left
  // open, and the call is repeated to show it on failure.
  EXPECT_EQ(Failure([&] { five.Assign(t); }).rfind("Exception: TzkSqlBooleanLiteral", 0), 0u) << Failure([&] { five.Assign(t); });
}

TEST_F(LiteralTest, Floats) {
  // The digits before or after the point may be missing ("1." and ".5"), also in front of an
  // exponent ("1.e5").
  struct Case {
    const char* text;
    double value;
  } good[] = {{"1.5", 1.5}, {"1.5E3", 1500}, {"15e-1", 1.5}, {"1.", 1}, {".5", 0.5}, {"1.e5", 1e5}};
  for (const Case& c : good) {
    TzkSqlFloatLiteral literal(nullptr);
    literal.SetText(c.text);
    EXPECT_EQ(literal.GetType(nullptr), zktDouble) << c.text;
    // Size and decimals are the same 4 for each of the texts, however many digits they have.
    EXPECT_EQ(literal.GetSize(nullptr), 4);
    EXPECT_EQ(literal.GetDecimals(nullptr), 4);
    EXPECT_DOUBLE_EQ(Value(literal).AsDouble(), c.value) << c.text;
    EXPECT_EQ(Emit(literal), c.text);
  }
  // SetText takes the text unchecked; the error comes when the type is asked for. An exponent
  // without digits, trailing characters and a decimal comma are all refused.
  for (const char* bad : {"1e", "1.5x", "1,5"}) {
    TzkSqlFloatLiteral literal(nullptr);
    literal.SetText(bad);
    EXPECT_EQ(Failure([&] { literal.GetType(nullptr); }),
              std::string("EConvertError: '") + bad + "' is not a valid floating point value");
  }
  TzkSqlFloatLiteral a(nullptr), b(nullptr), c(nullptr), d(nullptr);
  a.SetToken(Token(u"1E3"));
  b.SetText("1e3");
  c.SetText("1.0");
  d.SetText("1.00");
  // Equality goes by the text without regard to case, not by the number: "1E3" equals "1e3", while
  // "1.0" and "1.00" differ although both are 1.
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(c.Equals(d));
  EXPECT_TRUE(RoundTrip(a)->Equals(a));
  EXPECT_NO_THROW(a.CheckAssignableTo(zktRecRev));
  EXPECT_NO_THROW(a.CheckAssignableTo(TzkFieldType(zktInt32 | 0x80)));
  EXPECT_ANY_THROW(a.CheckAssignableTo(zktNullString));
}

TEST_F(LiteralTest, DatesAndTimes) {
  TzkSqlDateLiteral date(nullptr);
  date.SetToken(Token(u"  '2024-02-29'"));
  EXPECT_EQ(date.GetDateTime(), zkEncodeDate(2024, 2, 29));
  EXPECT_EQ(Emit(date), " DATE '2024-02-29'");
  EXPECT_TRUE(Value(date).Identical(V::FromDate(zkEncodeDate(2024, 2, 29))));
  TzkSqlDateLiteral bad(nullptr);
  bad.SetToken(Token(u"\n  '2023-02-29'"));
  EXPECT_EQ(Failure([&] { bad.GetType(nullptr), bad.GetDateTime(); }),
            "Exception: Error in statement: Syntax error in date literal at line 2, pos 3");
  // Text set directly has no token behind it, so the message now ends without a position, even
  // though this node had one before. Month and day need two digits each.
  bad.SetText("'2024-2-9'");
  EXPECT_EQ(Failure([&] { bad.GetDateTime(); }), "Exception: Error in statement: Syntax error in date literal");

  TzkSqlTimeLiteral time(nullptr);
  // A fraction needs exactly the three digits of milliseconds: ".5" is refused, and ".500" below
  // gives 500 ms.
  time.SetText("'10:20:30.5'");
  EXPECT_EQ(Failure([&] { time.GetDateTime(); }), "Exception: Error in statement: Syntax error in time literal");
  time.SetText("'10:20:30.500'");
  EXPECT_EQ(time.GetDateTime(), zkEncodeTime(10, 20, 30, 500));
  // The fraction is read only behind a point. With another character there the milliseconds stay
  // 0.
  time.SetText("'10:20:30x500'");
  EXPECT_EQ(time.GetDateTime(), zkEncodeTime(10, 20, 30, 0));
  TzkSqlTimestampLiteral stamp(nullptr);
  stamp.SetText("'2024-01-02 03:04:05'");
  EXPECT_EQ(stamp.GetType(nullptr), zktDateTime);
  EXPECT_EQ(Emit(stamp), " TIMESTAMP '2024-01-02 03:04:05'");
  // The hour needs its leading zero as well: "3:04:05" is refused where "03:04:05" was accepted.
  stamp.SetText("'2024-01-02 3:04:05'");
  EXPECT_EQ(Failure([&] { stamp.GetDateTime(); }), "Exception: Error in statement: Syntax error in time stamp literal");

  // Assignability: a DATE not to a Time column; a TIMESTAMP to Time, not Date.
  TzkSqlTimestampLiteral ts(nullptr);
  ts.SetText("'2024-01-02 03:04:05'");
  EXPECT_ANY_THROW(date.CheckAssignableTo(zktTime));
  EXPECT_NO_THROW(date.CheckAssignableTo(zktDateTime));
  EXPECT_NO_THROW(ts.CheckAssignableTo(zktTime));
  EXPECT_ANY_THROW(ts.CheckAssignableTo(zktDate));
  // Acceptance converts, so a malformed text is reported there.
  TzkSqlDateLiteral malformed(nullptr);
  malformed.SetText("'2024-13-01'");
  EXPECT_ANY_THROW(malformed.CheckAssignableTo(zktDate));
  TzkSqlDateLiteral upper(nullptr), lower(nullptr);
  upper.SetText("'2024-01-01'");
  lower.SetText("'2024-01-01'");
  EXPECT_TRUE(upper.Equals(lower));
  EXPECT_FALSE(upper.Equals(ts));
  auto loaded = RoundTrip(date);
  EXPECT_EQ(loaded->GetDateTime(), date.GetDateTime());
  EXPECT_TRUE(loaded->Equals(date));
}

TEST_F(LiteralTest, Guids) {
  TzkSqlGuidLiteral guid(nullptr);
  guid.SetToken(Token(u"'{00000000-0000-0000-0000-0000000000ab}'"));
  EXPECT_EQ(guid.GetType(nullptr), zktGuid);
  // The hex digits come out in upper case, "ab" as "AB", in the value and in the emitted SQL
  // alike.
  EXPECT_TRUE(Value(guid).Identical(V::FromWideString(u"{00000000-0000-0000-0000-0000000000AB}")));
  EXPECT_EQ(Emit(guid), " GUID '{00000000-0000-0000-0000-0000000000AB}'");
  EXPECT_TRUE(RoundTrip(guid)->Equals(guid));
  TzkSqlGuidLiteral bad(nullptr);
  bad.SetText("{0000}");
  EXPECT_EQ(Failure([&] { Value(bad); }), "EConvertError: '{0000}' is not a valid GUID value");
  // Guid is the matching type, so this refusal can come only from the malformed text; the next
  // line refuses a well-formed one because of the target type.
  EXPECT_ANY_THROW(bad.CheckAssignableTo(zktGuid));
  EXPECT_ANY_THROW(guid.CheckAssignableTo(zktNullString));
}

TEST_F(LiteralTest, CharacterStrings) {
  TzkSqlStringLiteral its(nullptr);
  its.AddPart(Token(u"'It''s'"));
  // GetText keeps the source form with its doubled quote, five characters. The value collapses it
  // to "It's", and GetSize counts that value, so it is 4.
  EXPECT_EQ(Utf8(its.GetText()), "It''s");
  EXPECT_TRUE(Value(its).Identical(V::FromWideString(u"It's")));
  EXPECT_EQ(its.GetSize(nullptr), 4);
  EXPECT_EQ(its.GetDecimals(nullptr), 4);
  EXPECT_EQ(its.GetType(nullptr), zktNullString);
  EXPECT_EQ(Emit(its), "'It''s'");
  // Copies and checks never convert the value a second time.
  auto copy = its.Clone(nullptr);
  EXPECT_TRUE(Value(static_cast<TzkSqlStringLiteral&>(*copy)).Identical(V::FromWideString(u"It's")));
  its.CheckAssignableTo(zktWideString);
  EXPECT_TRUE(Value(its).Identical(V::FromWideString(u"It's")));
  auto loaded = RoundTrip(its);
  EXPECT_TRUE(Value(*loaded).Identical(V::FromWideString(u"It's")));
  auto twice = RoundTrip(*loaded);
  EXPECT_TRUE(Value(*twice).Identical(V::FromWideString(u"It's")));
  EXPECT_TRUE(twice->Equals(its));

  const auto parts = Tokens(u"'ab' 'cd'");
  TzkSqlStringLiteral joined(nullptr);
  joined.AddPart(parts[0]);
  joined.AddPart(parts[1]);
  // Parts join with nothing between them, and the position reported for the whole literal is that
  // of its first part.
  EXPECT_TRUE(Value(joined).Identical(V::FromWideString(u"abcd")));
  EXPECT_EQ(joined.GetPosText(), " at line 1, pos 1");

  TzkSqlStringLiteral national(nullptr), plain(nullptr);
  national.AddPart(Token(u"'\u65E5\u672C'"));
  national.SetNational(true);
  plain.AddPart(Token(u"'\u65E5\u672C'"));
  EXPECT_EQ(national.GetType(nullptr), zktWideString);
  EXPECT_TRUE(Value(national).Identical(V::FromWideString(u"\u65E5\u672C")));
  EXPECT_TRUE(Value(plain).Identical(V::FromWideString(u"??")));  // the ANSI code page
  EXPECT_EQ(Emit(national), "N'\u65E5\u672C'");
  EXPECT_TRUE(Value(*RoundTrip(national)).Identical(V::FromWideString(u"\u65E5\u672C")));
  TzkSqlStringLiteral other(nullptr);
  other.SetText(u"\u4E2D\u56FD");
  other.SetNational(true);
  // Same length, other characters. A comparison by way of an 8-bit code page, where such
  // characters can all become "?", could take these two for equal.
  EXPECT_FALSE(national.Equals(other));
  // The source text is the same, but only the national literal keeps the characters, so the two
  // values differ and the literals may not be equal.
  EXPECT_FALSE(national.Equals(plain));

  // Equal literals have equal values, case included.
  TzkSqlStringLiteral lower(nullptr), upper(nullptr), lower2(nullptr);
  lower.SetText(u"abc");
  upper.SetText(u"ABC");
  lower2.AddPart(Token(u"'abc'"));
  EXPECT_FALSE(lower.Equals(upper));
  EXPECT_TRUE(lower.Equals(lower2));

  // Built from a value: the source doubles the quotes.
  TzkSqlStringLiteral key(nullptr);
  key.SetConvertedText(u"a'b%");
  EXPECT_EQ(Utf8(key.GetText()), "a''b%");
  EXPECT_TRUE(Value(*RoundTrip(key)).Identical(V::FromWideString(u"a'b%")));
  EXPECT_EQ(Emit(key), "'a''b%'");

  TzkSqlStringLiteral pos(nullptr);
  pos.AddPart(Token(u"\n 'x'"));
  EXPECT_EQ(Failure([&] { pos.CheckAssignableTo(zktInt32); }),
            "Exception: Error in statement: Type mismatch at line 2, pos 2");
  EXPECT_NO_THROW(pos.CheckAssignableTo(zktBlobMemo));
}

// A plain string literal's value is what its text's 8-bit form in the
// default code page reads back as, doubled quotes collapsed: 7-bit text
// where the page writes it byte for byte, anything else through the page
// (a character it lacks becomes "?"), wherever in the text it stands.
TEST_F(LiteralTest, PlainStringValuesFollowTheDefaultCodePage) {
  struct TCase {
    int Page;
    std::u16string_view Source;
    std::u16string_view Value;
  };
  // The outer quotes go first, then each remaining pair becomes one quote. In the last case the
  // inner text is four quotes, " x " and two quotes, which gives two quotes, " x " and one. The
  // same character can survive one page and not another: U+00E9 is kept under 1252 and becomes "?"
  // under 1251.
  const TCase cases[] = {
      {1252, u"'plain ''q'' 7-bit'", u"plain 'q' 7-bit"},
      {1252, u"'caf\u00E9'", u"caf\u00E9"},
      {1252, u"'a\u03A9b'", u"a?b"},
      {1251, u"'caf\u00E9'", u"caf?"},
      {1251, u"'abc\u00FF'", u"abc?"},
      {1251, u"'\u0416''s'", u"\u0416's"},
      {65001, u"'\u03A9''x'", u"\u03A9'x"},
      {1252, u"'x'", u"x"},
      {1252, u"''", u""},
      {1252, u"''''", u"'"},
      {1252, u"'''a'", u"'a"},
      {1252, u"'a'''", u"a'"},
      {1252, u"'a''''b'", u"a''b"},
      {1252, u"''''' x '''", u"'' x '"},
  };
  // The default code page is shared by the whole process, so it is saved here and put back after
  // the loop. The loop uses EXPECT and not ASSERT, because a failed ASSERT would return before the
  // page is restored.
  const int previous = zkGetDefaultCodePage();
  for (const TCase& c : cases) {
    zkSetDefaultCodePage(c.Page);
    TzkSqlStringLiteral literal(nullptr);
    literal.AddPart(Token(c.Source));
    EXPECT_TRUE(Value(literal).Identical(V::FromWideString(std::u16string(c.Value)))) << c.Page << " " << Utf8(c.Source);
  }
  zkSetDefaultCodePage(previous);
}

TEST_F(LiteralTest, UnicodeStrings) {
  // An empty escape means the backslash. A sequence is the escape with four hex digits, or with
  // "+" and six, and a doubled escape stands for itself. In the last case the euro sign is the
  // escape: the first two give one euro sign, the third with 0041 gives "A", and the letter in
  // front passes through.
  struct Case {
    const char16_t* text;
    const char16_t* escape;
    const char16_t* value;
  } cases[] = {
      {u"\\0041\\+01F600", u"", u"A\U0001F600"},
      {u"a\\\\b", u"", u"a\\b"},
      {u"!0041", u"!", u"A"},
      {u"x''''y", u"", u"x''y"},
      {u"\\+10FFFF", u"", u"\U0010FFFF"},
      {u"\u00E9\u20AC\u20AC\u20AC0041", u"\u20AC", u"\u00E9\u20ACA"},
  };
  for (const Case& c : cases) {
    TzkSqlUnicodeLiteral literal(nullptr);
    literal.SetText(c.text);
    literal.SetEscape(c.escape);
    EXPECT_EQ(literal.GetType(nullptr), zktWideString);
    V v = Value(literal);
    EXPECT_EQ(Utf8(v.WideValue()), Utf8(c.value)) << Utf8(c.text);
  }
  // U&'a\\b' keeps a\b through clones, stream copies and type checks.
  TzkSqlUnicodeLiteral ab(nullptr);
  ab.AddPart(Token(u"'a\\\\b'"));
  EXPECT_TRUE(Value(ab).Identical(V::FromWideString(u"a\\b")));
  // The value is not valid source itself: converted once more, its single backslash would begin a
  // broken sequence. A check, clone or stream copy that took the value for the text would fail in
  // the lines below.
  ab.CheckAssignableTo(zktNullString);
  EXPECT_TRUE(Value(ab).Identical(V::FromWideString(u"a\\b")));
  auto copy = ab.Clone(nullptr);
  EXPECT_TRUE(Value(static_cast<TzkSqlUnicodeLiteral&>(*copy)).Identical(V::FromWideString(u"a\\b")));
  auto loaded = RoundTrip(ab);
  EXPECT_TRUE(Value(*loaded).Identical(V::FromWideString(u"a\\b")));
  EXPECT_TRUE(Value(*RoundTrip(*loaded)).Identical(V::FromWideString(u"a\\b")));
  // Once converted, the literal is emitted as a national string holding the plain value, with no
  // escapes and no U& prefix. Only text that cannot be converted keeps the U& form, as with
  // "broken" below.
  EXPECT_EQ(Emit(ab), "N'a\\b'");
  // An escape given by token.
  TzkSqlUnicodeLiteral bang(nullptr);
  bang.AddPart(Token(u"'!0041'"));
  bang.SetEscapeToken(Token(u"'!'"));
  EXPECT_TRUE(Value(*RoundTrip(bang)).Identical(V::FromWideString(u"A")));
  // Assigning over a converted literal of the same text converts anew.
  TzkSqlUnicodeLiteral target(nullptr);
  target.SetText(u"!0041");
  EXPECT_TRUE(Value(target).Identical(V::FromWideString(u"!0041")));
  // Only the escape differs. With the default backslash "!0041" is plain text, with "!" it is "A",
  // so a value kept from the first conversion would be wrong after the assignment.
  target.Assign(bang);
  EXPECT_TRUE(Value(target).Identical(V::FromWideString(u"A")));
  // Built from a value: quotes and escape characters doubled.
  TzkSqlUnicodeLiteral key(nullptr);
  key.SetConvertedText(u"a\\'b");
  EXPECT_EQ(Utf8(key.GetText()), "a\\\\''b");
  EXPECT_TRUE(Value(*RoundTrip(key)).Identical(V::FromWideString(u"a\\'b")));

  // The first four cases use the text "x", which holds no escape at all, so the escape itself is
  // checked even when it is not used. The others fail on the sequence: too few digits, a zero
  // character, a non-hex digit, a value above 10FFFF, four digits where "+" asks for six, and an
  // escape with nothing behind it.
  struct Bad {
    const char16_t* text;
    const char16_t* escape;
    const char* message;
  } bad[] = {
      {u"x", u"+", "Invalid Unicode escape character specified"},
      {u"x", u"a", "Invalid Unicode escape character specified"},
      {u"x", u" ", "Invalid Unicode escape character specified"},
      {u"x", u"ab", "A Unicode escape sequence must be a single character"},
      {u"\\00", u"", "Syntax error in Unicode escape sequence"},
      {u"\\0000", u"", "Syntax error in Unicode escape sequence"},
      {u"\\00G1", u"", "Syntax error in Unicode escape sequence"},
      {u"\\+110000", u"", "Syntax error in Unicode escape sequence"},
      {u"\\+FFFFFF", u"", "Syntax error in Unicode escape sequence"},
      {u"\\+0041", u"", "Syntax error in Unicode escape sequence"},
      {u"a\\", u"", "Syntax error in Unicode escape sequence"},
  };
  for (const Bad& b : bad) {
    TzkSqlUnicodeLiteral literal(nullptr);
    literal.SetText(b.text);
    literal.SetEscape(b.escape);
    EXPECT_EQ(Failure([&] { Value(literal); }), std::string("EzkSqlException: Zelkor: ") + b.message + " [no error code]")
        << Utf8(b.text);
  }
  // Not convertible: the text as written; equal only with the same escape.
  TzkSqlUnicodeLiteral broken(nullptr), broken2(nullptr);
  broken.SetText(u"\\00");
  EXPECT_EQ(Emit(broken), "U&'\\00'");
  broken2.SetText(u"\\00");
  EXPECT_TRUE(broken.Equals(broken2));
  broken2.SetEscape(u"!");
  EXPECT_FALSE(broken.Equals(broken2));
  // The stream carries the text and its escape even for a literal that has no value.
  EXPECT_TRUE(RoundTrip(broken2)->Equals(broken2));
}

TEST_F(LiteralTest, BinaryStrings) {
  TzkSqlBlobLiteral x(nullptr), bracket(nullptr);
  x.AddPart(Token(u"'0aFF'"));
  bracket.SetBracketToken(Token(u"[0AFF]"));
  // Both spellings give the same two bytes, and both are emitted in the bracket form with
  // upper-case digits.
  for (TzkSqlBlobLiteral* b : {&x, &bracket}) {
    EXPECT_TRUE(Value(*b).Identical(V::FromByteArray({0x0A, 0xFF}, 1)));
    EXPECT_EQ(Emit(*b), "[0AFF]");
    EXPECT_EQ(b->GetType(nullptr), zktBlob);
    EXPECT_EQ(b->GetSize(nullptr), 2);
  }
  TzkSqlBlobLiteral odd(nullptr), empty(nullptr), wrong(nullptr);
  // Two digits make a byte, and a last single digit is dropped: ABC gives the one byte AB.
  odd.SetBracketText("[ABC]");
  EXPECT_TRUE(Value(odd).Identical(V::FromByteArray({0xAB}, 1)));
  empty.AddPart(Token(u"''"));
  // An empty literal is a byte array of length 0 and not NULL.
  EXPECT_EQ(empty.GetSize(nullptr), 0);
  EXPECT_TRUE(Value(empty).IsByteArray());
  wrong.SetPartsText("'0G'");
  EXPECT_EQ(Failure([&] { Value(wrong); }), "Exception: Invalid character in BLOB literal:G");
  // Several parts join their digits into one run.
  const auto parts = Tokens(u"'0A' 'FF'");
  TzkSqlBlobLiteral two(nullptr);
  two.AddPart(parts[0]);
  two.AddPart(parts[1]);
  EXPECT_TRUE(Value(two).Identical(V::FromByteArray({0x0A, 0xFF}, 1)));
  EXPECT_EQ(two.GetPartsText(), "'0AFF'");
  auto loaded = RoundTrip(two);
  EXPECT_EQ(loaded->GetPartsText(), "'0AFF'");
  // x was written with a lower-case "a", so this equality does not depend on the case of the
  // digits.
  EXPECT_TRUE(loaded->Equals(x));
  // An older stream's run with a quote pair between the parts.
  TzkSqlBlobLiteral old(nullptr);
  old.SetPartsText("'0A''FF'");
  EXPECT_TRUE(Value(old).Identical(V::FromByteArray({0x0A, 0xFF}, 1)));
  EXPECT_NO_THROW(old.CheckAssignableTo(zktInt32));
}

TEST_F(LiteralTest, Intervals) {
  // ifUnspec as the end field marks an interval of a single field; otherwise start and end name a
  // range such as HOUR TO MINUTE. The sign is a setting of its own and not part of the quoted
  // text.
  auto interval = [&](const char16_t* text, uint8_t start, uint8_t end, bool negative = false) {
    auto literal = std::make_unique<TzkSqlIntervalLiteral>(nullptr);
    literal->SetToken(Token(text));
    literal->SetFields(start, end);
    literal->SetNegative(negative);
    return literal;
  };
  const TDateTime jan31 = zkEncodeDate(2024, 1, 31);
  // 1-6 is one year and six months, 18 months in all, so 31 January 2024 becomes 31 July 2025.
  EXPECT_EQ(interval(u"'1-6'", ifYear, ifMonth)->AddToDateTime(jan31), zkEncodeDate(2025, 7, 31));
  // February has no day 31, so the day is cut back to the last of the month, the 29th in the leap
  // year 2024.
  EXPECT_EQ(interval(u"'1'", ifMonth, ifUnspec)->AddToDateTime(jan31), zkEncodeDate(2024, 2, 29));
  EXPECT_EQ(interval(u"'10'", ifDay, ifUnspec)->SubtractFromDateTime(jan31), zkEncodeDate(2024, 1, 21));
  const TDateTime half = zkComposeDateTime(jan31, zkEncodeTime(0, 30, 0, 0));
  auto minus2 = interval(u"'2'", ifHour, ifUnspec, true);
  // Two hours back from 00:30 crosses midnight into the day before. Dates with times are
  // floating-point days, so they are compared with a tolerance of 1e-9 days, less than a tenth of
  // a millisecond.
  EXPECT_NEAR(minus2->AddToDateTime(half), zkComposeDateTime(jan31 - 1, zkEncodeTime(22, 30, 0, 0)), 1e-9);
  EXPECT_EQ(Emit(*minus2), " INTERVAL - '2' HOUR");
  // 100000 seconds are one day (86400) and 13600 seconds, which is 3:46:40. A single field may
  // therefore exceed its usual range and carries over into the days.
  EXPECT_NEAR(interval(u"'100000'", ifSecond, ifUnspec)->AddToDateTime(jan31),
              zkComposeDateTime(jan31 + 1, zkEncodeTime(3, 46, 40, 0)), 1e-9);
  EXPECT_NEAR(interval(u"'1 02:03:04'", ifDay, ifSecond)->AddToDateTime(jan31),
              zkComposeDateTime(jan31 + 1, zkEncodeTime(2, 3, 4, 0)), 1e-9);
  EXPECT_NEAR(interval(u"'-1-'", ifDay, ifUnspec)->AddToDateTime(jan31), jan31 + 1, 1e-9);  // "-" is no sign
  EXPECT_EQ(Emit(*interval(u"'1:30'", ifHour, ifMinute)), " INTERVAL '1:30' HOUR TO MINUTE");

  // The fields of the range decide which separator must follow: ":" between hour and minute, "-"
  // between year and month, a blank between day and hour. The message names the one that was not
  // found.
  EXPECT_EQ(Failure([&] { interval(u"'1 2'", ifDay, ifMinute)->AddToDateTime(jan31); }),
            "Exception: Error in statement: Syntax error in interval literal: \":\" expected");
  EXPECT_EQ(Failure([&] { interval(u"'1'", ifYear, ifMonth)->AddToDateTime(jan31); }),
            "Exception: Error in statement: Syntax error in interval literal: \"-\" expected");
  EXPECT_EQ(Failure([&] { interval(u"'1'", ifDay, ifHour)->AddToDateTime(jan31); }),
            "Exception: Error in statement: Syntax error in interval literal: \" \" expected");
  // The position is that of the literal's token, not of the bad character, which is appended after
  // the colon.
  EXPECT_EQ(Failure([&] { interval(u"'1.5'", ifSecond, ifUnspec)->AddToDateTime(jan31); }),
            "Exception: Invalid character in interval literal at line 1, pos 1:.");
  // A range needs an end field different from its start, and the next check shows that it may not
  // run from months to days either.
  EXPECT_EQ(Failure([&] { interval(u"'5'", ifDay, ifDay)->AddToDateTime(jan31); }),
            "Exception: Error in statement: Syntax error in interval literal");
  EXPECT_EQ(Failure([&] { interval(u"'5'", ifMonth, ifDay)->AddToDateTime(jan31); }),
            "Exception: Error in statement: Syntax error in interval literal");
  // A number too large for the field is refused as a syntax error and does not wrap to a wrong
  // date.
  EXPECT_EQ(Failure([&] { interval(u"'99999999999'", ifDay, ifUnspec)->AddToDateTime(jan31); }),
            "Exception: Error in statement: Syntax error in interval literal");

  auto ym = interval(u"'1-6'", ifYear, ifMonth, true);
  auto loaded = RoundTrip(*ym);
  EXPECT_TRUE(loaded->Equals(*ym));
  EXPECT_EQ(loaded->StartField(), ifYear);
  EXPECT_EQ(loaded->EndField(), ifMonth);
  EXPECT_TRUE(loaded->Negative());
  // The sign covers both fields: 18 months back from 31 January 2024 is 31 July 2022.
  EXPECT_EQ(loaded->AddToDateTime(jan31), zkEncodeDate(2022, 7, 31));
  EXPECT_FALSE(loaded->Equals(*interval(u"'1-6'", ifYear, ifMonth)));
  EXPECT_NO_THROW(ym->CheckAssignableTo(zktDate));
  EXPECT_ANY_THROW(ym->CheckAssignableTo(zktTime));
  EXPECT_TRUE(Value(*ym).Identical(V::FromWideString(u"")));
}

TEST_F(LiteralTest, ComparisonTypeCheckReadsTheStatementsOptions) {
  // The check needs a node only to reach the session options. The seam returns gOptions for
  // whichever node asks, so a plain integer literal will do.
  TzkSqlIntegerLiteral predicate(nullptr);
  EXPECT_EQ(Failure([&] { CheckComparisonTypes(predicate, zktDate, zktDateTime, "d = t"); }),
            "Exception: Type mismatch (zktDate <> zktDateTime) when comparing d = t ");
  gOptions.Properties.emplace("EXTENDED_DATETIME_COMPATIBLE", "1");
  EXPECT_NO_THROW(CheckComparisonTypes(predicate, zktDate, zktDateTime, "d = t"));
}

// Streams of literals, cut short or with a byte changed, read as a tree or
// fail with an engine exception; a tree read writes and reads back equal.
TEST_F(LiteralTest, LiteralStreamsPassTheNodeStreamCheck) {
  std::vector<std::unique_ptr<TzkSqlNode>> nodes;
  auto add = [&](auto node) { nodes.push_back(std::move(node)); };
  auto str = std::make_unique<TzkSqlStringLiteral>(nullptr);
  str->SetText(u"It''s \u65E5");
  str->SetNational(true);
  add(std::move(str));
  auto uni = std::make_unique<TzkSqlUnicodeLiteral>(nullptr);
  // Holds the three escape forms in one text: four digits, "+" with six digits, and the doubled
  // escape.
  uni->SetText(u"!0041!+01F600!!");
  uni->SetEscape(u"!");
  add(std::move(uni));
  auto blob = std::make_unique<TzkSqlBlobLiteral>(nullptr);
  blob->SetPartsText("'0A''FF'");
  add(std::move(blob));
  auto ivl = std::make_unique<TzkSqlIntervalLiteral>(nullptr);
  ivl->SetText("'1 02:03:04'");
  ivl->SetFields(ifDay, ifSecond);
  ivl->SetNegative(true);
  add(std::move(ivl));
  auto guid = std::make_unique<TzkSqlGuidLiteral>(nullptr);
  guid->SetText("{00000000-0000-0000-0000-0000000000ab}");
  add(std::move(guid));
  auto boolean = std::make_unique<TzkSqlBooleanLiteral>(nullptr);
  boolean->SetValue(V::FromBoolean(true));
  add(std::move(boolean));
  auto integer = std::make_unique<TzkSqlIntegerLiteral>(nullptr);
  integer->SetValue(-5);
  add(std::move(integer));
  add(std::make_unique<TzkSqlNullLiteral>(nullptr));
  for (const auto& node : nodes) {
    const std::string bytes = zksqlWriteNodeStream(*node);
    // Only the undamaged stream must report success. The results for damaged ones are ignored,
    // since a changed byte may still give a readable tree; what counts there is that the call
    // comes back.
    auto run = [](const std::string& b) {
      return zksqlNodeStreamFuzzOne(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    };
    EXPECT_TRUE(run(bytes)) << node->ClassName();
    // Cuts at each length from 0 to one byte short of the whole, so the empty stream is tried too.
    for (size_t cut = 0; cut < bytes.size(); ++cut) run(bytes.substr(0, cut));
    for (size_t i = 0; i < bytes.size(); ++i)
      for (char c : {'\x00', '\x7F', '\xFF'}) {
        // Starts from the intact bytes each time, so exactly one position is changed per run.
        // Where the byte already had the new value, the stream is simply read again unchanged.
        std::string changed = bytes;
        changed[i] = c;
        run(changed);
      }
  }
}

TEST_F(LiteralTest, ClassesAreRegisteredByName) {
  for (const char* name : {"TzkSqlBlobLiteral", "TzkSqlBooleanLiteral", "TzkSqlDateLiteral", "TzkSqlFloatLiteral",
                           "TzkSqlGuidLiteral", "TzkSqlIntegerLiteral", "TzkSqlIntervalLiteral", "TzkSqlNullLiteral",
                           "TzkSqlStringLiteral", "TzkSqlTimeLiteral", "TzkSqlTimestampLiteral",
                           "TzkSqlUnicodeLiteral"}) {
    auto node = zkCreatePSMNode(name, nullptr);
    // ASSERT and not EXPECT, because the next line dereferences the node.
    ASSERT_TRUE(node != nullptr) << name;
    EXPECT_EQ(node->ClassName(), name);
  }
  // A literal reports itself to EnumerateNodes, the NULL literal nothing.
  int count = 0;
  // The callback captures nothing and gets its counter through the user pointer. Both calls below
  // add to the same counter, so a total of 1 leaves no room for a report from the NULL literal.
  auto counter = [](void* user, TzkSqlNode*, void*) { ++*static_cast<int*>(user); };
  TzkSqlIntegerLiteral one(nullptr);
  TzkSqlNullLiteral null(nullptr);
  one.EnumerateNodes(counter, &count, nullptr, false);
  null.EnumerateNodes(counter, &count, nullptr, false);
  EXPECT_EQ(count, 1);
}

}  // namespace
