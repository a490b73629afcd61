// CASE, COALESCE, NULLIF and SYSTEM_ROW#: types, values, static decision,
// comparison like "=", texts and streams; forms built from SQL text over the
// columns of a fake table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

namespace {

using V = TzkVariant;

// Turns an expected exception into its text, so one EXPECT_EQ checks both that something was
// thrown and what it says. The returned "no exception" makes a missing throw visible in the
// failure output.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

// Builds forms from SQL text and evaluates them against one record of a fake table. The
// constructor prepares table, cursor and proxy; SetUp then installs the expression seams, which
// gtest runs after construction and before the test body.
class SqlFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    // Accepts a NULL literal wherever it stands, because the forms are tried on their own, outside
    // a full statement that would give the literal its context.
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return true; };
    previous_ = zkSqlSetExpressionSeams(seams);
  }
  // The seams are shared beyond this fixture; leaving them installed would change the tests that
  // run afterwards.
  void TearDown() override { zkSqlSetExpressionSeams(previous_); }

  SqlFormTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    auto add = [&](const char* name, TzkFieldType type, int32_t units) {
      return f.AddField(name, "", nullptr, type, units, 0, false);
    };
    add("I1", zktInt32, 0);
    add("S1", zktInt16, 0);
    add("D1", zktDouble, 0);
    add("N1", zktNullString, 10);
    // K1 ignores character width and G1 has another locale. The pair provides both a
    // collation-sensitive comparison and a locale conflict.
    TzkLocaleDescriptor* wide = add("K1", zktWideString, 10)->AddLocaleDescriptor();
    wide->SetLocale(1033);
    wide->SetCompareFlags(NORM_IGNOREWIDTH);
    add("G1", zktNullString, 10)->AddLocaleDescriptor()->SetLocale(1031);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    // The root must know the table before a form is copied under it, since column names in the
    // text refer to this proxy.
    root_.table = proxy_.get();
  }
  void Set(const char* name, const V& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }
  // The form of `text`, built from SQL text and copied under the fixture's
  // root (its columns are the fake table's).
  std::unique_ptr<TzkSqlSimpleFunc> F(const std::string& text) { return t_.Copy<TzkSqlSimpleFunc>(text, &root_); }
  V Value(TzkSqlSimpleFunc& f) {
    V v;
    // Evaluates without a context, so the forms tested here may depend on literals and the current
    // record only.
    f.GetValue(nullptr, v);
    return v;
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
  // Declared after the proxy it points to, so it is destroyed first.
  TRoot root_{nullptr};
  TzkSqlTextTrees t_;
};

// Pins the result type of each form, then which types CheckType accepts for it. COALESCE gives
// Int32 for an Int16 and an Int32 in either order, whereas NULLIF keeps the type of its first
// operand.
TEST_F(SqlFormTest, TypeTable) {
  struct Case {
    const char* text;
    TzkFieldType type;  // zktInterval: the CASE type message
  };
  const Case cases[] = {
      {"CASE WHEN TRUE THEN NULL ELSE D1 END", zktDouble},
      {"CASE WHEN TRUE THEN NULL WHEN TRUE THEN N1 END", zktNullString},
      {"CASE WHEN TRUE THEN NULL END", zktBoolean},
      {"CASE WHEN TRUE THEN I1 ELSE D1 END", zktDouble},
      {"CASE WHEN TRUE THEN I1 ELSE N1 END", zktInterval},
      {"CASE I1 WHEN 1 THEN S1 ELSE I1 END", zktInt32},
      {"COALESCE(S1, I1)", zktInt32},
      {"COALESCE(I1, S1)", zktInt32},
      {"COALESCE(I1, D1)", zktDouble},
      {"COALESCE(I1, N1)", zktNullString},
      {"NULLIF(S1, I1)", zktInt16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto form = F(c.text);
    // zktInterval serves as a marker in the table: no case has it as its real type, so it can
    // stand for the expected mismatch error.
    if (c.type == zktInterval)
      EXPECT_EQ(Failure([&] { form->GetType(nullptr); }), "Error: Type mismatch between cases in CASE statement");
    else
      EXPECT_EQ(form->GetType(nullptr), c.type);
  }
  // Check rules: CASE, COALESCE and NULLIF of a numeric type by numeric
  // class (a number compares with any number), else CASE and COALESCE by
  // class, NULLIF without the integer step; SYSTEM_ROW# fixed.
  auto intCase = F("CASE WHEN TRUE THEN I1 END");
  EXPECT_NO_THROW(intCase->CheckType(nullptr, zktInt64));
  EXPECT_NO_THROW(intCase->CheckType(nullptr, zktDouble));
  EXPECT_EQ(Failure([&] { intCase->CheckType(nullptr, zktNullString); }), "Error in statement: Type mismatch");
  // Boolean is outside the numeric class, so an integer CASE refuses it although it accepts
  // Double.
  EXPECT_EQ(Failure([&] { intCase->CheckType(nullptr, zktBoolean); }), "Error in statement: Type mismatch");
  EXPECT_THROW(F("CASE WHEN TRUE THEN N1 END")->CheckType(nullptr, zktInt32), Exception);
  EXPECT_NO_THROW(F("COALESCE(I1)")->CheckType(nullptr, zktDouble));
  EXPECT_NO_THROW(F("NULLIF(S1, I1)")->CheckType(nullptr, zktInt32));
  EXPECT_NO_THROW(F("NULLIF(S1, I1)")->CheckType(nullptr, zktInt64));
  EXPECT_THROW(F("NULLIF(S1, I1)")->CheckType(nullptr, zktNullString), Exception);
  // Any string kind goes with another in NULLIF, but a string against a number is refused.
  EXPECT_NO_THROW(F("NULLIF(N1, N1)")->CheckType(nullptr, zktWideString));
  EXPECT_THROW(F("NULLIF(N1, N1)")->CheckType(nullptr, zktInt32), Exception);
}

TEST_F(SqlFormTest, CaseValues) {
  // UNKNOWN selects nothing; no ELSE gives NULL; THEN NULL gives NULL.
  EXPECT_EQ(Value(*F("CASE WHEN UNKNOWN THEN 1 ELSE 2 END")).AsInteger(), 2);
  EXPECT_TRUE(Value(*F("CASE WHEN FALSE THEN 1 END")).IsNull());
  // The chosen branch decides even when it yields NULL; evaluation must not fall through to ELSE.
  EXPECT_TRUE(Value(*F("CASE WHEN TRUE THEN NULL ELSE 2 END")).IsNull());
  EXPECT_EQ(Value(*F("CASE WHEN FALSE THEN 1 WHEN TRUE THEN 3 END")).AsInteger(), 3);
  // Static: decided once.
  EXPECT_TRUE(F("CASE WHEN TRUE THEN 1 END")->IsStatic(nullptr));
  // A column makes the form dynamic although its condition is constant. The value is set after the
  // form is built, so 7 can only come from reading the record at evaluation.
  auto dyn = F("CASE WHEN TRUE THEN I1 END");
  EXPECT_FALSE(dyn->IsStatic(nullptr));
  Set("I1", V::FromInteger(7));
  EXPECT_EQ(Value(*dyn).AsInteger(), 7);
  // Simple CASE compares as "=": collation, numbers; NULL never matches.
  Set("K1", V::FromWideString(u"\uff21\uff22\uff23"));
  // K1 holds full-width letters. They match the plain literal because the comparison uses the
  // column's collation, which ignores width.
  EXPECT_EQ(Value(*F("CASE K1 WHEN 'ABC' THEN 1 ELSE 2 END")).AsInteger(), 1);
  EXPECT_EQ(Value(*F("CASE 2 WHEN 2.0 THEN 1 ELSE 2 END")).AsInteger(), 1);
  // NULL compared with NULL is unknown, so the WHEN is skipped and ELSE gives 2.
  EXPECT_EQ(Value(*F("CASE NULL WHEN NULL THEN 1 ELSE 2 END")).AsInteger(), 2);
  Set("I1", V::Null());
  // Without ELSE a failed match gives NULL; had NULL matched NULL, the result would be 1.
  EXPECT_TRUE(Value(*F("CASE I1 WHEN NULL THEN 1 END")).IsNull());
  // Locales of the results must agree.
  EXPECT_EQ(Failure([&] { F("CASE WHEN TRUE THEN K1 ELSE G1 END")->GetLocale(nullptr); }),
            "Incompatible locales in expression: CASE   WHEN  TRUE THEN  K1 ELSE  G1 END");
}

TEST_F(SqlFormTest, CoalesceNullIfSystemRow) {
  EXPECT_TRUE(Value(*F("COALESCE(NULL, NULL)")).IsNull());
  // The first operand that is not NULL wins, so 5 plays no part.
  EXPECT_EQ(Value(*F("COALESCE(NULL, 4, 5)")).AsInteger(), 4);
  // Even a COALESCE over a literal reports itself as not static, unlike a CASE or NULLIF over
  // literals. Callers that calculate static parts once must not expect it among them.
  EXPECT_FALSE(F("COALESCE(4)")->IsStatic(nullptr));
  EXPECT_TRUE(Value(*F("NULLIF(1, 1)")).IsNull());
  EXPECT_EQ(Value(*F("NULLIF(1, 2)")).AsInteger(), 1);
  // The result is NULL because the first operand is NULL, not because the two operands match.
  EXPECT_TRUE(Value(*F("NULLIF(NULL, 1)")).IsNull());
  // 2 and 2.0 are equal by value despite their different literal types, so NULLIF gives NULL.
  EXPECT_TRUE(Value(*F("NULLIF(2, 2.0)")).IsNull());
  Set("K1", V::FromWideString(u"\uff21\uff22\uff23"));
  EXPECT_TRUE(Value(*F("NULLIF(K1, 'ABC')")).IsNull());
  EXPECT_TRUE(F("NULLIF(1, 1)")->IsStatic(nullptr));

  auto row = F("SYSTEM_ROW#");
  EXPECT_EQ(row->GetType(nullptr), zktWord32);
  EXPECT_TRUE(row->IsStatic(nullptr));
  // With no context there is no row to number, so the value is NULL rather than 0.
  EXPECT_TRUE(Value(*row).IsNull());
  EXPECT_NO_THROW(row->CheckType(nullptr, zktWord32));
  // The fixed Word32 type is checked exactly; even Int32 is refused, whereas the numeric forms
  // above take any number.
  EXPECT_THROW(row->CheckType(nullptr, zktInt32), Exception);
  EXPECT_EQ(zkSqlTestText(*row), " SYSTEM_ROW#");
}

TEST_F(SqlFormTest, TextsAndStreams) {
  // Pairs each input with the exact text its node emits, spaces included. The emitted text need
  // not repeat the input: a simple CASE without ELSE comes back with ELSE NULL written out.
  const std::pair<const char*, const char*> cases[] = {
      {"CASE WHEN TRUE THEN 1 WHEN FALSE THEN NULL ELSE I1 END",
       " CASE    WHEN  TRUE THEN  1 WHEN  FALSE THEN  NULL ELSE  I1 END"},
      {"CASE N1 WHEN 'a' THEN 1 WHEN 'b' THEN NULL END", " CASE  N1 WHEN 'a' THEN  1,  WHEN 'b' THEN  NULL ELSE NULL END"},
      {"COALESCE(I1, 0)", " COALESCE( I1,  0)"},
      {"NULLIF(I1, 0)", " NULLIF( I1 ,  0)"},
      {"SYSTEM_ROW#", " SYSTEM_ROW#"},
  };
  for (const auto& [text, emitted] : cases) {
    SCOPED_TRACE(text);
    std::unique_ptr<TzkSqlSimpleFunc> node = F(text);
    EXPECT_EQ(zkSqlTestText(*node), emitted);
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(*node);
    // The stream is used for both writing and reading, so the position must return to the start
    // before the reader is used.
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    auto back = reader.ReadNode(&root_);
    // Equals and the emitted text are checked separately, so a lost property escapes only if both
    // ignore it.
    EXPECT_TRUE(back->Equals(*node));
    EXPECT_EQ(zkSqlTestText(*back), emitted);
    // A clone goes through its own copying code, so it needs a check apart from the stream.
    EXPECT_TRUE(node->Clone(&root_)->Equals(*node));
  }
}

}  // namespace
