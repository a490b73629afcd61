// The filter-text parser: its trees (bytes and structure), their meaning as
// the engine evaluates them behind a real cursor, and what it refuses.
#include <gtest/gtest.h>

#include "zkdbDatasetTestUtils.h"
#include "zkdbFilterExpr.h"
#include "zksdDateTimeParser.h"

namespace {

class FilterExprTest : public DatasetTest {
 protected:
  // "Kinds": a field of each comparable kind and a BLOB. Rows 10 and 20
  // hold values; row 30 only its I32.
  void MakeKinds() {
    TzkDataDictionary dict;
    TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
    f.AddField("I16", "", nullptr, zktInt16, 0, 0, false);
    f.AddField("I32", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("W", "", nullptr, zktWord16, 0, 0, false);
    f.AddField("L", "", nullptr, zktInt64, 0, 0, false);
    f.AddField("D", "", nullptr, zktDouble, 0, 0, false);
    f.AddField("B", "", nullptr, zktBCD, 10, 2, false);
    f.AddField("Flag", "", nullptr, zktBoolean, 0, 0, false);
    f.AddField("Day", "", nullptr, zktDate, 0, 0, false);
    f.AddField("At", "", nullptr, zktTime, 0, 0, false);
    f.AddField("Stamp", "", nullptr, zktDateTime, 0, 0, false);
    f.AddField("S", "", nullptr, zktShortString, 20, 0, false);
    f.AddField("WS", "", nullptr, zktWideString, 20, 0, false);
    f.AddField("Notes", "", nullptr, zktBlob, 0, 0, false);
    dict.AddBlobDescriptor();
    CreateTable("Kinds", dict);
    TzkTable& t = Table("Kinds", "", "");
    t.Open();
    struct TRow {
      int i16, i32, w;
      int64_t l;
      double d, b;
      bool flag;
      const char *day, *at, *stamp, *s;
    };
    const TRow rows[] = {
        {1, 10, 100, 1000, 1.5, 2.25, true, "2020-01-15", "10:30:00", "2020-01-15 10:30:00", "Apple"},
        {-2, 20, 200, -5000000000000, 2.5, 3.5, false, "2021-06-01", "23:59:59", "2021-06-01 08:00:00", "banana"},
    };
    for (const TRow& r : rows) {
      t.Append();
      t.FieldByName("I16")->SetAsInteger(r.i16);
      t.FieldByName("I32")->SetAsInteger(r.i32);
      t.FieldByName("W")->SetAsInteger(r.w);
      t.FieldByName("L")->SetAsLargeInt(r.l);
      t.FieldByName("D")->SetAsFloat(r.d);
      t.FieldByName("B")->SetAsFloat(r.b);
      t.FieldByName("Flag")->SetAsBoolean(r.flag);
      t.FieldByName("Day")->SetAsDateTime(zkDateLiteralToDate(r.day));
      t.FieldByName("At")->SetAsDateTime(zkTimeLiteralToTime(r.at));
      t.FieldByName("Stamp")->SetAsDateTime(zkTimeStampLiteralToDateTime(r.stamp));
      t.FieldByName("S")->SetAsString(r.s);
      t.FieldByName("WS")->SetAsString(r.s);
      t.Post();
    }
    t.Append();
    t.FieldByName("I32")->SetAsInteger(30);
    t.Post();
    t.Close();
  }

  static std::string Joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
  }
};

TEST_F(FilterExprTest, GoldenBytesOfAComparison) {
  MakeKinds();
  TzkTable& t = Table("Kinds", "", "");
  t.Open();
  const TzkCANExpr tree = zkParseFilterExpr(t, "I32 = 20", 0);
  const TzkCANExpr expected = {
      2, 0, 56, 0, 3, 0, 10, 0, 48, 0,           // header: version, size, nodes, node area, literal area
      2, 0, 0, 0, 3, 0, 0, 0, 12, 0, 24, 0,      // 0: pair "=", left 12, right 24
      4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,        // 12: field 2, name at literal 0
      5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 4, 0, 4, 0,  // 24: constant Int32, 4 bytes at literal 4
      'I', '3', '2', 0, 20, 0, 0, 0};            // literals
  EXPECT_EQ(expected, tree);
  EXPECT_TRUE(zkValidateCANExpr(tree.data(), tree.size()));
  EXPECT_TRUE(zkParseFilterExpr(t, "  ", 0).empty());
}

TEST_F(FilterExprTest, CompareNodesForCaseInsensitiveAndPartialTexts) {
  MakeKinds();
  TzkTable& t = Table("Kinds", "", "");
  t.Open();
  struct TCase {
    const char* text;
    TFilterOptions options;
    uint32_t nodeClass, op;
    uint16_t caseInsensitive, partial;
  } cases[] = {
      {"S = 'ban*'", 0, zkcnCompare, zkcoEQ, 0, 3},
      {"S <> 'ban*'", foCaseInsensitive, zkcnCompare, zkcoNE, 1, 3},
      {"S = 'ban*'", foNoPartialCompare, zkcnBinary, zkcoEQ, 0, 0},
      {"I32 >= 3", foCaseInsensitive, zkcnCompare, zkcoGE, 1, 0},
      {"S LIKE 'an'", 0, zkcnBinary, zkcoLike, 0, 0},
      {"S IS NOT NULL", 0, zkcnUnary, zkcoNotBlank, 0, 0},
      {"S = NULL", 0, zkcnUnary, zkcoIsBlank, 0, 0},
      {"NULL <> S", 0, zkcnUnary, zkcoNotBlank, 0, 0},
      {"S = '*'", 0, zkcnUnary, zkcoNotBlank, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    const TzkCANExpr tree = zkParseFilterExpr(t, c.text, c.options);
    ASSERT_TRUE(zkValidateCANExpr(tree.data(), tree.size()));
    const TzkCANNode root = zkReadCANNode(tree.data(), zkCANHeaderSize);
    EXPECT_EQ(c.nodeClass, root.NodeClass);
    EXPECT_EQ(c.op, root.Operator);
    if (c.nodeClass == zkcnCompare) {
      EXPECT_EQ(c.caseInsensitive, root.Arg[0]);
      EXPECT_EQ(c.partial, root.Arg[1]);
    }
  }
  // The "*" of a partial text is dropped from the constant.
  const TzkCANExpr tree = zkParseFilterExpr(t, "S = 'ban*'", 0);
  const std::string bytes(tree.begin(), tree.end());
  EXPECT_NE(std::string::npos, bytes.find(std::string("ban\0", 4)));
  EXPECT_EQ(std::string::npos, bytes.find("ban*"));
}

TEST_F(FilterExprTest, EvaluatedByTheEngineBehindTheCursor) {
  MakeKinds();
  TzkTable& t = Table("Kinds", "", "");
  t.SetFiltered(true);
  t.Open();
  struct TCase {
    const char* text;
    TFilterOptions options;
    const char* ids;
  } cases[] = {
      {"I32 = 20", 0, "20"},
      {"20 = I32", 0, "20"},
      {"I32 <> 20", 0, "10,30"},  // NULL is unequal to every value
      {"I16 < 0 AND I16 IS NOT NULL", 0, "20"},
      {"W >= 200", 0, "20"},
      {"L = -5000000000000", 0, "20"},
      {"D > 2", 0, "20"},
      {"D = 1.5", 0, "10"},
      {"B = 3.5", 0, "20"},
      {"B < 3", 0, "10,30"},
      {"Flag = TRUE", 0, "10"},
      {"Flag = false", 0, "20"},
      {"Day = '2021-06-01'", 0, "20"},
      {"Day > '2021-01-01'", 0, "20"},
      {"At = '23:59:59'", 0, "20"},
      {"Stamp = '2020-01-15 10:30:00'", 0, "10"},
      {"Stamp >= '2021-06-01'", 0, "20"},
      {"S = 'Apple'", 0, "10"},
      {"S = 'apple'", 0, ""},
      {"S = 'apple'", foCaseInsensitive, "10"},
      {"S = 'ban*'", 0, "20"},
      {"S = 'BAN*'", foCaseInsensitive, "20"},
      {"S = 'ban*'", foNoPartialCompare, ""},
      {"S = '*'", 0, "10,20"},
      {"S LIKE 'nan'", 0, "20"},
      {"S LIKE 'PP'", foCaseInsensitive, "10"},
      {"WS = 'banana'", 0, "20"},
      {"S IS NULL", 0, "30"},
      {"S is not null", 0, "10,20"},
      {"S = NULL", 0, "30"},
      {"S <> NULL", 0, "10,20"},
      {"Notes IS NULL", 0, "10,20,30"},
      {"NOT (I32 = 20)", 0, "10,30"},
      {"I32 = 10 OR I32 = 30", 0, "10,30"},
      {"(I32 > 5 AND S = 'banana') OR Flag = TRUE", 0, "10,20"},
      {"[I32] = 20", 0, "20"},
      {"\"S\" = 'banana'", 0, "20"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    t.SetFilterOptions(c.options);
    t.SetFilterText(c.text);
    EXPECT_EQ(c.ids, Joined(WalkFromFirst(t, "I32")));
  }
}

TEST_F(FilterExprTest, RefusesWhatTheEngineWouldEvaluateAsFalse) {
  MakeKinds();
  TzkTable& t = Table("Kinds", "", "");
  t.Open();
  const char* refused[] = {
      "I32 IN (1, 2)",       // lists
      "I32 + 1 = 2",         // arithmetic
      "I32 = 1 * 2",
      "UPPER(S) = 'A'",      // functions
      "Notes = 'x'",         // BLOB outside IS NULL
      "Notes LIKE 'x'",
      "I16 = 70000",         // constants that do not fit
      "W = -1",
      "I32 = 2.5",
      "I32 = 'abc'",
      "S = 5",
      "D = 'x'",
      "Day = '2021-13-01'",
      "Day = 5",
      "At = '2021-01-01'",
      "Flag = 1",
      "I32 LIKE 'x'",
      "1 = 1",               // no field
      "I32 > NULL",
      "Nope = 1",            // unknown field
      "I32 =",               // syntax
      "(I32 = 1",
      "I32 = 1)",
      "S = 'open",
      "[S = 'x'",
      "I32",
      "I32 = 1 AND",
      "I32 = 12abc",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(static_cast<void>(zkParseFilterExpr(t, text, 0)), EDatabaseError);
  }
}

TEST_F(FilterExprTest, CalculatedFieldsAreRefused) {
  MakePeople();
  TzkTable& t = Table("People", "Keyed", "ByID");
  t.SetOptions(dsoAddKeyAsVariantField);
  t.Open();
  std::string message;
  try {
    static_cast<void>(zkParseFilterExpr(t, "_Key = 1", 0));
  } catch (const EDatabaseError& e) {
    message = e.what();
  }
  EXPECT_NE(std::string::npos, message.find("Calculated field '_Key'")) << message;
  std::vector<TField*> fields{t.FieldByName("_Key")};
  EXPECT_THROW(static_cast<void>(zkBuildLocateExpr(fields, TzkVariant::FromInteger(1), 0)), EDatabaseError);
  EXPECT_THROW(t.Locate("_Key", TzkVariant::FromInteger(1), 0), EDatabaseError);
}

TEST_F(FilterExprTest, LocateTreesAndTheirValues) {
  MakeKinds();
  TzkTable& t = Table("Kinds", "", "");
  t.Open();
  std::vector<TField*> fields;
  t.GetFieldList(fields, "S;I32");
  const TzkVariant values =
      TzkVariant::FromArray({TzkVariant::FromString("ban"), TzkVariant::FromInteger(20)});
  // Several fields: an AND of equalities in order; loPartialKey marks only
  // the last one, so a partial first field stays whole.
  TzkCANExpr tree = zkBuildLocateExpr(fields, values, loPartialKey);
  ASSERT_TRUE(zkValidateCANExpr(tree.data(), tree.size()));
  TzkCANNode root = zkReadCANNode(tree.data(), zkCANHeaderSize);
  EXPECT_EQ(zkcnBinary, root.NodeClass);
  EXPECT_EQ(zkcoAnd, root.Operator);
  // Blob and unknown kinds are refused, as are too few values.
  t.GetFieldList(fields, "Notes");
  EXPECT_THROW(static_cast<void>(zkBuildLocateExpr(fields, TzkVariant::FromString("x"), 0)), EDatabaseError);
  t.GetFieldList(fields, "S;I32");
  EXPECT_THROW(static_cast<void>(zkBuildLocateExpr(fields, TzkVariant::FromString("x"), 0)), EDatabaseError);
  // Values of every kind reach the engine in its native form.
  struct TCase {
    const char* fields;
    TzkVariant value;
    TLocateOptions options;
    const char* id;  // "" when not found
  } cases[] = {
      {"S", TzkVariant::FromString("banana"), 0, "20"},
      {"S", TzkVariant::FromString("BAN"), loCaseInsensitive | loPartialKey, "20"},
      {"S", TzkVariant::FromString("BAN"), loPartialKey, ""},
      {"S", TzkVariant::FromString("ban*"), 0, ""},
      {"S", TzkVariant::Null(), 0, "30"},
      {"I16", TzkVariant::FromInteger(-2), 0, "20"},
      {"L", TzkVariant::FromInt64(-5000000000000), 0, "20"},
      {"D", TzkVariant::FromDouble(2.5), 0, "20"},
      {"B", TzkVariant::FromDouble(2.25), 0, "10"},
      {"Flag", TzkVariant::FromBoolean(false), 0, "20"},
      {"Day", TzkVariant::FromDate(zkDateLiteralToDate("2021-06-01")), 0, "20"},
      {"Stamp", TzkVariant::FromString("2020-01-15 10:30:00"), 0, "10"},
      {"I32;S", TzkVariant::FromArray({TzkVariant::FromInteger(10), TzkVariant::FromString("Apple")}), 0, "10"},
      {"I32;S", TzkVariant::FromArray({TzkVariant::FromInteger(10), TzkVariant::FromString("banana")}), 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.fields);
    t.First();
    const bool found = t.Locate(c.fields, c.value, c.options);
    EXPECT_EQ(c.id[0] != 0, found);
    if (found) {
      EXPECT_EQ(c.id, t.FieldByName("I32")->AsString());
    }
  }
}

}  // namespace
