/*
 * Tests the filter that evaluates an expression tree against a record, and the stream form of its
 * descriptor. A TzkCANExprBuilder makes nodes and packs them into a tree of bytes, a descriptor
 * validates and holds that tree, and an engine created from the descriptor reads field values
 * through a fields source and answers Match. The fixture fills one record with values of many
 * field types, and Matches runs a single condition through this whole path. An engine has to be
 * activated first, since an inactive one passes every record. Later tests cover field bounds, long
 * and deep trees, and damaged input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllRandom.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdCANExpr.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zksdFilterEngineSimpleExpression.h"
#include "zksdFilterTestFields.h"
#include "zksdFmtBcd.h"

namespace {

using TNode = TzkCANExprBuilder::TNode;
using TMake = std::function<TNode(TzkCANExprBuilder&)>;

// Field numbers (0-based) of the test record.
enum : int {
  // The order is shared with the `defs` table in SetUp and the `names` table in F, both sized by
  // fFieldCount. A new field goes before fFieldCount and at the same place in both tables,
  // otherwise numbers, names and types drift apart.
  fI32, fU32, fI64, fCur, fDbl, fDate, fDateTime, fTime, fNStr, fSStr, fWStr, fWChar, fBool, fGuid, fBytes,
  fNullInt, fNullStr, fExt, fFmtBcd, fChar, fNaN, fFieldCount
};

// Counts days on the scale where 1899-12-30 is 693594: 693594 + 43845 = 737439.
constexpr int32_t kDay = 737439;  // 2020-01-15
// Milliseconds since midnight: 12 * 3600000 + 34 * 60000 + 56 * 1000 + 789 = 45296789.
constexpr int32_t kMs = 45296789; // 12:34:56.789
// A double on purpose: kDay * kMsPerDay is about 6.4e13, which would overflow 32-bit integers but
// is exact in a double.
constexpr double kMsPerDay = 86400000.0;

const TGUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Google Test makes a new fixture object for each test, so a test may change fields_ or record_,
// as the key mode test does, without touching the others.
class SimpleExpressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct TDef { const char* Name; TzkFieldType Type; int32_t Units; };
    const TDef defs[fFieldCount] = {
        {"I32", zktInt32, 10},        {"U32", zktWord32, 10},     {"I64", zktInt64, 20},
        {"CUR", zktCurrency, 18},     {"DBL", zktDouble, 0},      {"DT", zktDate, 0},
        {"DTM", zktDateTime, 0},      {"TM", zktTime, 0},         {"NS", zktNullString, 10},
        {"SS", zktShortString, 10},   {"WS", zktWideString, 5},   {"WC", zktWideChar, 1},
        {"B", zktBoolean, 0},         {"G", zktGuid, 0},          {"BA", zktByteArray, 4},
        {"NI", zktInt32, 10},         {"NSTR", zktNullString, 10}, {"EXT", zktExtended, 0},
        {"FB", zktFmtBCD, 10},        {"CH", zktChar, 1},         {"NAN", zktDouble, 0},
    };
    for (const TDef& d : defs) fields_.Add(d.Name, d.Type, d.Units);

    // fNullInt and fNullStr get no value below. They stay NULL as NewRecord leaves them and serve
    // as the NULL operands of the conditions.
    record_ = fields_.NewRecord();
    // -1 here and 4294967295 in the next field have the same 32 bits, so a comparison that ignored
    // the sign would call them equal.
    fields_.PutValue<int32_t>(record_, fI32, -1);
    fields_.PutValue<uint32_t>(record_, fU32, 4294967295u);
    // Beyond 2^53, where doubles stop holding every integer: 2^60 - 1 would round to 2^60, so the
    // "I64 > 2^60-1" condition holds only if the comparison stays in integers.
    fields_.PutValue<int64_t>(record_, fI64, int64_t{1} << 60);
    // Currency is stored as an integer in units of 1/10000, so 11000 / 10000 gives 1.1.
    fields_.PutValue<int64_t>(record_, fCur, 11000);  // 1.1
    fields_.PutValue<double>(record_, fDbl, 2.5);
    fields_.PutValue<int32_t>(record_, fDate, kDay);
    // A date-time is a double holding the days and the time of day together as milliseconds,
    // unlike the date field (days) and the time field (milliseconds of the day).
    fields_.PutValue<double>(record_, fDateTime, kDay * kMsPerDay + kMs);
    fields_.PutValue<int32_t>(record_, fTime, kMs);
    fields_.PutText(record_, fNStr, "abcdef");
    fields_.PutText(record_, fSStr, "Hello");
    fields_.PutText(record_, fWStr, "Wide");
    fields_.PutText(record_, fWChar, "A");
    fields_.PutValue<uint8_t>(record_, fBool, 1);
    uint8_t guid[16];
    zkGuidToBytes(kGuid, guid);
    fields_.Put(record_, fGuid, guid, sizeof guid);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    fields_.Put(record_, fBytes, bytes, sizeof bytes);
    uint8_t ext[10];
    // 2.5 has an exact binary form, so this field and fDbl can be compared for equality across the
    // two float formats.
    zkDoubleToExtended(2.5, ext);
    fields_.Put(record_, fExt, ext, sizeof ext);
    const TBcd bcd = zkStrToBcd("12.34", '.');
    // Only the part of TBcd that a field of 10 digits occupies is copied, not the whole struct.
    fields_.Put(record_, fFmtBcd, &bcd, zkBcdFieldSize(10));
    fields_.PutText(record_, fChar, "Q");
    fields_.PutValue<double>(record_, fNaN, std::numeric_limits<double>::quiet_NaN());
  }

  // Field nodes carry a 1-based number and a name, while the enumerators are 0-based: fI32 (0)
  // becomes number 1, "I32".
  static TNode F(TzkCANExprBuilder& b, int field) {
    static const char* const names[fFieldCount] = {"I32", "U32", "I64",  "CUR", "DBL", "DT", "DTM",
                                                   "TM",  "NS",  "SS",   "WS",  "WC",  "B",  "G",
                                                   "BA",  "NI",  "NSTR", "EXT", "FB",  "CH", "NAN"};
    return b.Field(static_cast<uint16_t>(field + 1), names[field]);
  }

  // Takes a tree through the same steps as a real caller: shared tree, descriptor, factory,
  // activation. Without ActivateFilter the engine would let every record pass, and the conditions
  // expected to be true would prove nothing. Handle 0 addresses the engine without knowing its own
  // handle.
  std::unique_ptr<TzkBaseFilterEngine> Engine(TzkCANExpr tree) {
    TzkSimpleExpressionFilterDescriptor descriptor(std::make_shared<const TzkCANExpr>(std::move(tree)));
    auto engine = TzkBaseFilterEngine::CreateForDescriptor(descriptor, &fields_);
    EXPECT_EQ(engine->ActivateFilter(0), 0u);
    return engine;
  }
  // Starts a fresh builder for each condition, so nodes of one tree never mix with those of
  // another. `make` returns the root node, and Build turns it into the finished bytes.
  bool Matches(const TMake& make) {
    TzkCANExprBuilder b;
    const TNode root = make(b);
    return Engine(b.Build(root))->Match(record_.data());
  }

  TTestFields fields_;
  std::vector<uint8_t> record_;
};

// Shorthand that leaves the last two arguments of Compare, ignoring case and the partial length,
// at their defaults. Conditions that need either one call Compare directly.
TNode Cmp(TzkCANExprBuilder& b, uint32_t op, TNode l, TNode r) { return b.Compare(op, l, r); }

// Operands of different kinds are compared by value only where the kinds are related: integers
// with floats, dates with date-times and times. A number against a text, or a date against a plain
// integer, is not converted and gives false rather than an error.
TEST_F(SimpleExpressionTest, EvaluatesConditions) {
  using B = TzkCANExprBuilder;
  struct TCase {
    const char* Name;
    // A function instead of a finished node, because the nodes can only be made once Matches has
    // its builder.
    TMake Make;
    bool Expected;
  };
  // Some rows are picked to expose one wrong step. "U32 = 65535u16" would be true if the 16-bit
  // constant were sign-extended to 4294967295. The partial rows compare the first 3 or 4
  // characters: "abc" agrees, "abcd" and "abcx" do not. LIKE searches for a substring, so "cde" is
  // found in "abcdef" but "c%e" is not. Raw bytes stop at the shorter operand, so 01020304 equals
  // 0102. Something unknown counts as false before NOT is applied, which makes "NOT unknown field"
  // true.
  const std::vector<TCase> cases = {
      // NULL handling: NULL equals NULL, and is less than every value.
      {"NULL = NULL", [](B& b) { return Cmp(b, zkcoEQ, F(b, fNullInt), F(b, fNullStr)); }, true},
      {"NULL = 5", [](B& b) { return Cmp(b, zkcoEQ, F(b, fNullInt), b.Int32(5)); }, false},
      {"NULL <> 5", [](B& b) { return Cmp(b, zkcoNE, F(b, fNullInt), b.Int32(5)); }, true},
      {"NULL < 5", [](B& b) { return Cmp(b, zkcoLT, F(b, fNullInt), b.Int32(5)); }, true},
      {"5 > NULL", [](B& b) { return Cmp(b, zkcoGT, b.Int32(5), F(b, fNullInt)); }, true},
      {"IS NULL", [](B& b) { return b.Unary(zkcoIsBlank, F(b, fNullInt)); }, true},
      {"IS NOT NULL", [](B& b) { return b.Unary(zkcoNotBlank, F(b, fI32)); }, true},
      {"unknown field IS NULL", [](B& b) { return b.Unary(zkcoIsBlank, b.Field(99, "NOPE")); }, false},
      {"NOT unknown field", [](B& b) { return b.Unary(zkcoNot, b.Field(99, "NOPE")); }, true},
      {"unknown field = NULL field", [](B& b) { return Cmp(b, zkcoEQ, b.Field(0, "NOPE"), F(b, fNullInt)); }, false},

      // Integers: signed against unsigned, 64-bit, against floats.
      {"-1 < 4294967295u", [](B& b) { return Cmp(b, zkcoLT, F(b, fI32), b.UInt32(4294967295u)); }, true},
      {"-1 = 4294967295u", [](B& b) { return Cmp(b, zkcoEQ, F(b, fI32), b.UInt32(4294967295u)); }, false},
      {"U32 > -1", [](B& b) { return Cmp(b, zkcoGT, F(b, fU32), b.Int32(-1)); }, true},
      {"U32 = 65535u16", [](B& b) { return Cmp(b, zkcoEQ, F(b, fU32), b.UInt16(65535)); }, false},
      {"U32 = I32 field", [](B& b) { return Cmp(b, zkcoEQ, F(b, fU32), F(b, fI32)); }, false},
      {"I64 = 2^60", [](B& b) { return Cmp(b, zkcoEQ, F(b, fI64), b.Int64(int64_t{1} << 60)); }, true},
      {"I64 > 2^60-1", [](B& b) { return Cmp(b, zkcoGT, F(b, fI64), b.Int64((int64_t{1} << 60) - 1)); }, true},
      {"-1 = -1.0", [](B& b) { return Cmp(b, zkcoEQ, F(b, fI32), b.Float(-1.0)); }, true},
      {"-1 = -0.5 (no truncation)", [](B& b) { return Cmp(b, zkcoEQ, F(b, fI32), b.Float(-0.5)); }, false},
      {"-1 < -0.5", [](B& b) { return Cmp(b, zkcoLT, F(b, fI32), b.Float(-0.5)); }, true},
      {"int16 const <= -1", [](B& b) { return Cmp(b, zkcoLE, b.Int16(-2), F(b, fI32)); }, true},

      // Floats: Currency against float, extended, BCD, NaN.
      {"CUR = 1.1", [](B& b) { return Cmp(b, zkcoEQ, F(b, fCur), b.Float(1.1)); }, true},
      {"CUR > 1.0999", [](B& b) { return Cmp(b, zkcoGT, F(b, fCur), b.Float(1.0999)); }, true},
      {"CUR < 2 (int)", [](B& b) { return Cmp(b, zkcoLT, F(b, fCur), b.Int32(2)); }, true},
      {"DBL = 2.5", [](B& b) { return Cmp(b, zkcoEQ, F(b, fDbl), b.Float(2.5)); }, true},
      {"DBL = EXT", [](B& b) { return Cmp(b, zkcoEQ, F(b, fDbl), F(b, fExt)); }, true},
      {"EXT = 2.5x", [](B& b) { return Cmp(b, zkcoEQ, F(b, fExt), b.Extended(2.5)); }, true},
      {"2.5 < 12.34 BCD", [](B& b) { return Cmp(b, zkcoLT, b.Float(2.5), F(b, fFmtBcd)); }, true},
      {"BCD = 12.34", [](B& b) { return Cmp(b, zkcoEQ, F(b, fFmtBcd), b.Float(12.34)); }, true},
      {"NaN = NaN", [](B& b) { return Cmp(b, zkcoEQ, F(b, fNaN), b.Float(std::nan(""))); }, true},
      {"NaN > inf", [](B& b) { return Cmp(b, zkcoGT, F(b, fNaN), b.Float(INFINITY)); }, true},
      {"DBL = 'x' (no conversion)", [](B& b) { return Cmp(b, zkcoEQ, F(b, fDbl), b.Text("2.5")); }, false},

      // Dates and times, all in milliseconds.
      {"DT = date", [](B& b) { return Cmp(b, zkcoEQ, F(b, fDate), b.Date(kDay)); }, true},
      {"DT = midnight date-time", [](B& b) { return Cmp(b, zkcoEQ, F(b, fDate), b.DateTime(kDay * kMsPerDay)); }, true},
      {"DT < date-time + 1ms", [](B& b) { return Cmp(b, zkcoLT, F(b, fDate), b.DateTime(kDay * kMsPerDay + 1)); },
       true},
      {"DTM > date", [](B& b) { return Cmp(b, zkcoGT, F(b, fDateTime), b.Date(kDay)); }, true},
      {"DTM < DT", [](B& b) { return Cmp(b, zkcoLT, F(b, fDateTime), F(b, fDate)); }, false},
      {"TM = time", [](B& b) { return Cmp(b, zkcoEQ, F(b, fTime), b.Time(kMs)); }, true},
      {"TM = 1899-12-30 date-time",
       [](B& b) { return Cmp(b, zkcoEQ, F(b, fTime), b.DateTime(693594 * kMsPerDay + kMs)); }, true},
      {"DT = 5 (no conversion)", [](B& b) { return Cmp(b, zkcoEQ, F(b, fDate), b.Int32(kDay)); }, false},

      // Booleans.
      {"B = true", [](B& b) { return Cmp(b, zkcoEQ, F(b, fBool), b.Boolean(true)); }, true},
      {"B > false", [](B& b) { return Cmp(b, zkcoGT, F(b, fBool), b.Boolean(false)); }, true},

      // Texts.
      {"NS = abcdef", [](B& b) { return Cmp(b, zkcoEQ, F(b, fNStr), b.Text("abcdef")); }, true},
      {"NS = abc (length differs)", [](B& b) { return Cmp(b, zkcoEQ, F(b, fNStr), b.Text("abc")); }, false},
      {"NS <> abcdef ", [](B& b) { return Cmp(b, zkcoNE, F(b, fNStr), b.Text("abcdef ")); }, true},
      {"partial 3: abcdef = abcxyz",
       [](B& b) { return b.Compare(zkcoEQ, F(b, fNStr), b.Text("abcxyz"), false, 3); }, true},
      {"partial 4: abcdef = abcxyz",
       [](B& b) { return b.Compare(zkcoEQ, F(b, fNStr), b.Text("abcxyz"), false, 4); }, false},
      {"LIKE cde", [](B& b) { return Cmp(b, zkcoLike, F(b, fNStr), b.Text("cde")); }, true},
      {"LIKE CDE", [](B& b) { return Cmp(b, zkcoLike, F(b, fNStr), b.Text("CDE")); }, false},
      {"LIKE CDE ci", [](B& b) { return b.Compare(zkcoLike, F(b, fNStr), b.Text("CDE"), true); }, true},
      {"LIKE has no wildcards", [](B& b) { return Cmp(b, zkcoLike, F(b, fNStr), b.Text("c%e")); }, false},
      {"LIKE empty", [](B& b) { return Cmp(b, zkcoLike, F(b, fNStr), b.Text("")); }, true},
      {"SS = HELLO", [](B& b) { return Cmp(b, zkcoEQ, F(b, fSStr), b.Text("HELLO")); }, false},
      {"SS = HELLO ci", [](B& b) { return b.Compare(zkcoEQ, F(b, fSStr), b.Text("HELLO"), true); }, true},
      {"SS > hello (locale order)", [](B& b) { return Cmp(b, zkcoGT, F(b, fSStr), b.Text("hello")); }, true},
      {"abcdef < B (locale order)", [](B& b) { return Cmp(b, zkcoLT, F(b, fNStr), b.Text("B")); }, true},
      {"WS = Wide", [](B& b) { return Cmp(b, zkcoEQ, F(b, fWStr), b.Text("Wide")); }, true},
      {"WC = A", [](B& b) { return Cmp(b, zkcoEQ, F(b, fWChar), b.Text("A")); }, true},
      {"CH = Q", [](B& b) { return Cmp(b, zkcoEQ, F(b, fChar), b.Text("Q")); }, true},
      {"G = its text", [](B& b) { return Cmp(b, zkcoEQ, F(b, fGuid), b.Text(zkGuidToString(kGuid))); }, true},
      {"NS = 5 (no conversion)", [](B& b) { return Cmp(b, zkcoEQ, F(b, fNStr), b.Int32(5)); }, false},

      // Raw bytes over the smaller size.
      {"BA = 01020304", [](B& b) { return Cmp(b, zkcoEQ, F(b, fBytes), b.Constant(99, "\x01\x02\x03\x04", 4)); },
       true},
      {"BA = 0102", [](B& b) { return Cmp(b, zkcoEQ, F(b, fBytes), b.Constant(3, "\x01\x02", 2)); }, true},
      {"BA < 0103", [](B& b) { return Cmp(b, zkcoLT, F(b, fBytes), b.Constant(3, "\x01\x03", 2)); }, true},

      // Logic.
      {"NOT (I32 = -1)", [](B& b) { return b.Unary(zkcoNot, Cmp(b, zkcoEQ, F(b, fI32), b.Int32(-1))); }, false},
      {"NOT (I32 = 0)", [](B& b) { return b.Unary(zkcoNot, Cmp(b, zkcoEQ, F(b, fI32), b.Int32(0))); }, true},
      {"NOT NOT (I32 = 0)",
       [](B& b) { return b.Unary(zkcoNot, b.Unary(zkcoNot, Cmp(b, zkcoEQ, F(b, fI32), b.Int32(0)))); }, false},
      {"true AND false", [](B& b) { return b.Binary(zkcoAnd, b.Continue(true), b.Continue(false)); }, false},
      {"false OR true", [](B& b) { return b.Binary(zkcoOr, b.Continue(false), b.Continue(true)); }, true},
      {"pair with compare operator", [](B& b) { return b.Binary(zkcoEQ, F(b, fI32), b.Int32(-1)); }, true},
      {"field as condition", [](B& b) { return F(b, fNullInt); }, true},
      {"unknown field as condition", [](B& b) { return b.Field(99, "NOPE"); }, false},
      {"Boolean constant as condition", [](B& b) { return b.Boolean(true); }, true},
      {"condition as operand", [](B& b) { return Cmp(b, zkcoEQ, b.Continue(true), b.Continue(true)); }, false},

      // What the reader does not know is false, not an error.
      {"unknown node class", [](B& b) { return b.Raw(6, zkcoEQ, {0, 0}); }, false},
      {"unknown unary operator", [](B& b) { return b.Unary(12, F(b, fI32)); }, false},
      {"unknown compare operator", [](B& b) { return Cmp(b, 31, F(b, fI32), b.Int32(-1)); }, false},
      {"NOT unknown node class", [](B& b) { return b.Unary(zkcoNot, b.Raw(13, 0, {})); }, true},
  };
  // Runs all the rows even after a failure, and the name in the message tells which condition went
  // wrong.
  for (const TCase& c : cases) EXPECT_EQ(Matches(c.Make), c.Expected) << c.Name;
}

TEST_F(SimpleExpressionTest, EmptyTreeAndInactiveEngineMatchEverything) {
  auto empty = Engine({});
  EXPECT_TRUE(empty->Match(record_.data()));
  // A null buffer works here because an empty tree has no field to read.
  EXPECT_TRUE(empty->Match(nullptr));

  TzkCANExprBuilder b;
  // A constant false rejects every record, so the Match after DeactivateFilter can only succeed
  // because the engine is inactive.
  auto never = Engine(b.Build(b.Continue(false)));
  EXPECT_FALSE(never->Match(record_.data()));
  EXPECT_EQ(never->DeactivateFilter(0), 0u);
  EXPECT_TRUE(never->Match(record_.data()));
}

TEST_F(SimpleExpressionTest, KeyBuffersGoByName) {
  // In key mode the number in a field node is ignored. "NS" is number 9 in the record; taking
  // number 1 would compare I32, an integer, with a text and give false.
  fields_.SetKeyMode(true);
  // Field number 1 names I32 in the record, but the key source goes by name.
  EXPECT_TRUE(Matches([](TzkCANExprBuilder& b) { return Cmp(b, zkcoEQ, b.Field(1, "NS"), b.Text("abcdef")); }));
}

TEST_F(SimpleExpressionTest, FieldTextsStayInsideTheirFields) {
  // A NullString with no terminator inside its 10 characters, followed by a
  // field of non-zero bytes: the text ends with the field.
  TTestFields fields;
  // Adding them in this order places each field right behind the one before, so reading past the
  // end of one text runs into foreign bytes that are not zero.
  const int ns = fields.Add("NS", zktNullString, 4);
  const int ws = fields.Add("WS", zktWideString, 2);
  const int tail = fields.Add("T", zktByteArray, 8);
  auto rec = fields.NewRecord();
  // Five bytes for a field of four characters: the X lands where the terminator belongs. A reader
  // that looked only for a zero would return "abcdX" and more, not "abcd".
  fields.Put(rec, ns, "abcdX", 5);  // the terminator byte overwritten
  // Three 16-bit characters, low byte first, for a field of two: the z takes the place of the
  // terminator, and the text must still read "xy".
  const uint8_t wide[6] = {'x', 0, 'y', 0, 'z', 0};
  fields.Put(rec, ws, wide, 6);
  const uint8_t fill[8] = {'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q'};
  fields.Put(rec, tail, fill, 8);

  struct TCase { int Field; const char* Text; };
  for (const TCase& c : {TCase{ns, "abcd"}, TCase{ws, "xy"}}) {
    TzkCANExprBuilder b;
    const TNode root = b.Compare(zkcoEQ, b.Field(static_cast<uint16_t>(c.Field + 1), ""), b.Text(c.Text));
    // Builds the engine by hand instead of through Engine(), which would bind it to the fixture's
    // fields_ rather than to the local `fields`.
    TzkSimpleExpressionFilterDescriptor descriptor(std::make_shared<const TzkCANExpr>(b.Build(root)));
    auto engine = TzkBaseFilterEngine::CreateForDescriptor(descriptor, &fields);
    EXPECT_EQ(engine->ActivateFilter(0), 0u);
    EXPECT_TRUE(engine->Match(rec.data())) << c.Text;
  }
}

// The dictionary's own fields descriptor as the fields source.
TEST_F(SimpleExpressionTest, FiltersRecordsOfARealDictionary) {
  TzkDataDictionary d;
  TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  // The order of the AddField calls fixes the numbers: 0 to 3 for SetFieldAsVariant, 1 to 4 in the
  // field nodes below.
  f.AddField("I", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("S", "", nullptr, zktShortString, 10, 0, false);
  f.AddField("N", "", nullptr, zktNullString, 10, 0, false);
  f.AddField("W", "", nullptr, zktWideString, 5, 0, false);
  std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
  // Brings the raw buffer into a defined state before single fields are set in it.
  f.InitRecord(rec.data());
  f.SetFieldAsVariant(rec.data(), 0, TzkVariant::FromInteger(7));
  f.SetFieldAsVariant(rec.data(), 1, TzkVariant::FromString("Hello"));
  f.SetFieldAsVariant(rec.data(), 2, TzkVariant::FromString("abcd"));
  f.SetFieldAsVariant(rec.data(), 3, TzkVariant::FromString("Wide"));

  TzkCANExprBuilder b;
  // Grows a left-nested chain: each step joins the tree so far with one more condition, so all
  // four must hold for the record to pass.
  TNode all = Cmp(b, zkcoGT, b.Field(1, "I"), b.Int32(3));
  all = b.Binary(zkcoAnd, all, Cmp(b, zkcoEQ, b.Field(2, "S"), b.Text("Hello")));
  all = b.Binary(zkcoAnd, all, Cmp(b, zkcoLike, b.Field(3, "N"), b.Text("bc")));
  all = b.Binary(zkcoAnd, all, Cmp(b, zkcoEQ, b.Field(4, "W"), b.Text("Wide")));
  TzkSimpleExpressionFilterDescriptor descriptor(std::make_shared<const TzkCANExpr>(b.Build(all)));
  auto engine = TzkBaseFilterEngine::CreateForDescriptor(descriptor, &f);
  EXPECT_EQ(engine->ActivateFilter(0), 0u);
  EXPECT_TRUE(engine->Match(rec.data()));
  // Only field S changes from here on, so the other three conditions still hold and the result
  // turns on this one. The engine is not rebuilt, as Match reads the record afresh on each call.
  f.SetFieldAsVariant(rec.data(), 1, TzkVariant::FromString("Hell"));
  EXPECT_FALSE(engine->Match(rec.data()));
  // NULL is not equal to "Hello", so the AND chain fails without any error.
  f.SetFieldAsVariant(rec.data(), 1, TzkVariant::Null());
  EXPECT_FALSE(engine->Match(rec.data()));
}

// Chains of one operator are walked without recursion: a thousand
// alternatives (a tree near its 65535-byte limit) are valid, whichever way
// the parser nests them.
TEST_F(SimpleExpressionTest, LongOrChainsAreAccepted) {
  for (const bool leftDeep : {true, false}) {
    // 0 makes the first term match and 999 the last, which needs the walk to reach both ends of
    // the chain. 5000 matches no term, so all thousand are tried and the answer is false.
    for (const int32_t wanted : {0, 999, 5000}) {
      TzkCANExprBuilder b;
      std::vector<TNode> terms;
      // Term i compares I32 with i - wanted - 1, which is -1 only for i == wanted. With wanted =
      // 999 the constants run from -1000 to -1; with 5000 they run from -5001 to -4002 and never
      // reach -1.
      for (int32_t i = 0; i < 1000; ++i) terms.push_back(Cmp(b, zkcoEQ, F(b, fI32), b.Int32(i - wanted - 1)));
      TNode root;
      // Left deep gives ((t0 OR t1) OR t2) and so on, right deep gives t0 OR (t1 OR (t2 ...)).
      // Both list the terms in the same order, so the expected result does not depend on the
      // shape.
      if (leftDeep) {
        root = terms.front();
        for (size_t i = 1; i < terms.size(); ++i) root = b.Binary(zkcoOr, root, terms[i]);
      } else {
        root = terms.back();
        // Counts down with an unsigned index: the test compares before it decrements, so the body
        // sees 998 down to 0 and the loop ends without using a wrapped value.
        for (size_t i = terms.size() - 1; i-- > 0;) root = b.Binary(zkcoOr, terms[i], root);
      }
      const TzkCANExpr tree = b.Build(root);
      // Makes sure the tree really is close to the size limit; with smaller nodes the test would
      // no longer show what it is for.
      EXPECT_GT(tree.size(), 60000u);
      // I32 holds -1: term i matches when i == wanted.
      EXPECT_EQ(Engine(tree)->Match(record_.data()), wanted < 1000) << leftDeep << " " << wanted;
    }
  }
}

TEST_F(SimpleExpressionTest, DeepestNestingEvaluates) {
  // The constant below the NOT nodes takes a level of its own, so zkCANMaxNesting - 1 of them fill
  // the limit exactly. Two neighbouring depths are used so that both results occur: an even number
  // of NOTs gives true, an odd number false.
  for (const int depth : {zkCANMaxNesting - 2, zkCANMaxNesting - 1}) {
    TzkCANExprBuilder b;
    TNode n = b.Continue(true);
    for (int i = 0; i < depth; ++i) n = b.Unary(zkcoNot, n);
    EXPECT_EQ(Engine(b.Build(n))->Match(record_.data()), depth % 2 == 0) << depth;
  }
}

// ---- Descriptor stream ------------------------------------------------------------

std::vector<uint8_t> Bytes(TzkMemoryStream& s) {
  // Copies the whole content from its start, whatever the current position of the stream is.
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.Size());
}

TEST_F(SimpleExpressionTest, DescriptorStreamRoundTrip) {
  TzkCANExprBuilder b;
  const TzkCANExpr tree = b.Build(b.Continue(true));
  const std::string name = "TzkSimpleExpressionFilterDescriptor";
  // The text decides the version: without one the descriptor writes version 1, with one version 2,
  // so both layouts go through the loop.
  for (const std::string& text : {std::string(), std::string("A = 1")}) {
    TzkSimpleExpressionFilterDescriptor descriptor(std::make_shared<const TzkCANExpr>(tree), text);
    TzkMemoryStream stream;
    ASSERT_EQ(descriptor.WriteToStream(stream), 0);

    // Expected bytes: a length byte and the class name, the version, the 16-bit tree size with the
    // low byte first, and the tree. Version 2 adds the 16-bit text length and the text.
    std::vector<uint8_t> expected{static_cast<uint8_t>(name.size())};
    expected.insert(expected.end(), name.begin(), name.end());
    expected.push_back(text.empty() ? 1 : 2);
    expected.push_back(static_cast<uint8_t>(tree.size()));
    // High byte of the tree size. It can be a fixed 0 only because this one-node tree is shorter
    // than 256 bytes.
    expected.push_back(0);
    expected.insert(expected.end(), tree.begin(), tree.end());
    if (!text.empty()) {
      expected.push_back(static_cast<uint8_t>(text.size()));
      expected.push_back(0);
      expected.insert(expected.end(), text.begin(), text.end());
    }
    EXPECT_EQ(Bytes(stream), expected);

    // Writing left the position at the end; reading has to start at the class name.
    stream.SetPosition(0);
    std::unique_ptr<TzkBaseFilterDescriptor> read;
    ASSERT_EQ(TzkBaseFilterDescriptor::CreateFromStream(stream, read), 0);
    // Casting to a reference throws when the object has another class, so a wrong class lookup
    // fails the test here.
    const auto& back = dynamic_cast<const TzkSimpleExpressionFilterDescriptor&>(*read);
    EXPECT_EQ(*back.GetTree(), tree);
    EXPECT_EQ(back.GetText(), text);
  }

  // The class name without "Descriptor" is found as well.
  TzkMemoryStream shortName;
  const std::string stem = "TzkSimpleExpressionFilter";
  // Version 1 and a tree size of 0: the smallest valid body, which gives an empty descriptor.
  const uint8_t body[] = {1, 0, 0};
  const auto length = static_cast<uint8_t>(stem.size());
  shortName.WriteBuffer(&length, 1);
  shortName.WriteBuffer(stem.data(), length);
  shortName.WriteBuffer(body, sizeof body);
  shortName.SetPosition(0);
  std::unique_ptr<TzkBaseFilterDescriptor> read;
  ASSERT_EQ(TzkBaseFilterDescriptor::CreateFromStream(shortName, read), 0);
  EXPECT_TRUE(static_cast<TzkSimpleExpressionFilterDescriptor&>(*read).IsEmpty());
}

TEST_F(SimpleExpressionTest, BadDescriptorStreamsAreRefused) {
  TzkCANExprBuilder b;
  const TzkCANExpr tree = b.Build(b.Continue(true));
  // Builds a body and cuts `cut` bytes off its end. The text part takes 7 bytes, 2 for the length
  // and 5 for "A = 1". A cut of 1 therefore shortens the text, 6 leaves half of its length field,
  // 7 removes the part entirely and 8 also takes the last byte of the tree.
  auto body = [&](uint8_t version, size_t cut) {
    std::vector<uint8_t> s{version, static_cast<uint8_t>(tree.size()), 0};
    // Room for the whole body up front: GCC 12 otherwise reports a false
    // -Warray-bounds in the inlined copy of the growing insert.
    s.reserve(3 + tree.size() + 7);
    s.insert(s.end(), tree.begin(), tree.end());
    s.insert(s.end(), {5, 0, 'A', ' ', '=', ' ', '1'});
    s.resize(s.size() - cut);
    return s;
  };
  // Calls the body reader directly, so the bytes start at the version and no class name comes
  // first.
  auto read = [](const std::vector<uint8_t>& bytes) {
    TzkMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
    return TzkSimpleExpressionFilterDescriptor::CreateFromStreamBody(s);
  };
  // Turns the outcome into a number that can be compared: the engine's error code, or 0 when the
  // body was read.
  auto codeOf = [&](const std::vector<uint8_t>& bytes) -> TzkErrorCode {
    try {
      read(bytes);
      return 0;
    } catch (const EzkBaseException& e) {
      return e.GetErrorCode();
    }
  };
  // Versions 1 and 2 are the ones that are read; 3 and 0 lie just outside on either side.
  EXPECT_EQ(codeOf(body(3, 0)), zkErrIncompatibleStream);
  EXPECT_EQ(codeOf(body(0, 0)), zkErrIncompatibleStream);
  EXPECT_EQ(codeOf(body(2, 1)), zkErrIncompatibleStream);  // text cut short
  EXPECT_EQ(codeOf(body(2, 6)), zkErrIncompatibleStream);  // text length cut short
  // A cut tree ends in the stream's own read error, while a cut text is reported as an
  // incompatible stream. Callers of the body reader have to expect both.
  EXPECT_THROW(read(body(2, 8)), EReadError);              // tree cut short
  EXPECT_EQ(codeOf(body(1, 7)), 0);                        // version 1 has no text

  // Through the filter descriptor reader: 12289 with the cause parked.
  TzkMemoryStream s;
  const std::string name = "TzkSimpleExpressionFilterDescriptor";
  const auto length = static_cast<uint8_t>(name.size());
  s.WriteBuffer(&length, 1);
  s.WriteBuffer(name.data(), length);
  const auto bad = body(3, 0);
  s.WriteBuffer(bad.data(), static_cast<int64_t>(bad.size()));
  s.SetPosition(0);
  std::unique_ptr<TzkBaseFilterDescriptor> descriptor;
  // This reader returns a code where the body reader throws, and the cause is kept aside for the
  // next exception.
  EXPECT_EQ(TzkBaseFilterDescriptor::CreateFromStream(s, descriptor), zkErrNotSupported);
  // A new exception with the returned code picks up the parked cause in its text. It has to be
  // made right after the failed call, before something else can use up or replace that cause.
  EXPECT_NE(std::string(EzkBaseException(zkErrNotSupported).what()).find("Incompatible stream"), std::string::npos);

  // A text that a 16-bit length cannot carry is refused up front.
  EXPECT_THROW((void)TzkSimpleExpressionFilterDescriptor(nullptr, std::string(65536, 'x')),
               EzkSimpleExpressionFilterDescriptorException);
  // 65535 is the largest length that fits in 16 bits, so this text is just accepted and the one
  // above, longer by a single character, is not.
  EXPECT_NO_THROW((void)TzkSimpleExpressionFilterDescriptor(nullptr, std::string(65535, 'x')));
}

TEST_F(SimpleExpressionTest, CreateFromBufferCopiesTheTree) {
  TzkCANExprBuilder b;
  TzkCANExpr tree = b.Build(b.Continue(true));
  // Taken before the buffer grows, as the true length of the tree is what the descriptor should
  // end up with.
  const size_t size = tree.size();
  tree.resize(size + 16, 0xEE);  // bytes after the tree are not taken
  // The length passed in is only an upper bound. How much is copied comes from the size field
  // inside the tree itself, which still holds the old size.
  auto descriptor = TzkSimpleExpressionFilterDescriptor::CreateFromBuffer(tree.data(), tree.size());
  EXPECT_EQ(descriptor->GetTree()->size(), size);
  EXPECT_TRUE(TzkSimpleExpressionFilterDescriptor::CreateFromBuffer(nullptr, 0)->IsEmpty());
  // A size field that claims more than is there.
  EXPECT_THROW(TzkSimpleExpressionFilterDescriptor::CreateFromBuffer(tree.data(), size - 1),
               EzkSimpleExpressionFilterDescriptorException);

  // The engine's descriptor shares the tree and drops the text.
  TzkSimpleExpressionFilterDescriptor withText(descriptor->GetTree(), "X");
  auto engine = TzkBaseFilterEngine::CreateForDescriptor(withText, &fields_);
  auto again = engine->CreateDescriptor();
  const auto& simple = static_cast<const TzkSimpleExpressionFilterDescriptor&>(*again);
  // Compares the pointers, not the bytes: engine and descriptors hold the very same tree object.
  EXPECT_EQ(simple.GetTree(), descriptor->GetTree());
  EXPECT_EQ(simple.GetText(), "");
}

// Damaged trees: whatever validation lets through evaluates without reading
// outside the tree or a field (the sanitizer build checks the reads).
TEST_F(SimpleExpressionTest, MutatedTreesAreRefusedOrEvaluatedSafely) {
  TzkCANExprBuilder b;
  // Mixes node kinds and field types so that damage can hit many paths: a partial LIKE that
  // ignores case, NOT, AND, OR, a currency against a float, a wide text against a GUID, and raw
  // bytes.
  const TNode root = b.Binary(
      zkcoOr,
      b.Binary(zkcoAnd, b.Compare(zkcoLike, F(b, fNStr), b.Text("cd"), true, 2),
               b.Unary(zkcoNot, Cmp(b, zkcoLT, F(b, fCur), b.Float(3.0)))),
      b.Binary(zkcoAnd, Cmp(b, zkcoEQ, F(b, fWStr), F(b, fGuid)),
               b.Binary(zkcoGE, F(b, fBytes), b.Constant(77, "\x01\x02\x03", 3))));
  const TzkCANExpr original = b.Build(root);

  // The fixed seed gives the same 3000 damaged trees on each run, so a failure can be repeated.
  std::mt19937 random(20706);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    TzkCANExpr tree = original;
    // One to three bytes are overwritten. Few changes leave most of the tree intact, which gives
    // it a chance to pass validation and reach the evaluator.
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < flips; ++i) {
      // Sizes and offsets in the header are 16-bit: keep the size field
      // honest now and then so that deeper damage gets through.
      tree[random() % tree.size()] = static_cast<uint8_t>(random());
    }
    // The size field lies at offset 2 of the header, low byte first. Setting it right in every
    // second round keeps a damaged size from being the reason for the refusal.
    if (round % 2 == 0) zkStoreLE16(tree.data() + 2, static_cast<uint16_t>(tree.size()));
    std::unique_ptr<TzkSimpleExpressionFilterDescriptor> descriptor;
    // The constructor validates the tree. Refusal with this one exception class is a proper
    // outcome and ends the round; any other exception leaves the test and fails it.
    try {
      descriptor = std::make_unique<TzkSimpleExpressionFilterDescriptor>(std::make_shared<const TzkCANExpr>(tree));
    } catch (const EzkSimpleExpressionFilterDescriptorException& e) {
      EXPECT_EQ(e.GetErrorCode(), zkErrIncompatibleStream);
      continue;
    }
    ++accepted;
    auto engine = TzkBaseFilterEngine::CreateForDescriptor(*descriptor, &fields_);
    // Needed before Match, as an inactive engine would answer true without looking at the tree.
    EXPECT_EQ(engine->ActivateFilter(0), 0u);
    (void)engine->Match(record_.data());
    (void)engine->Match(nullptr);
  }
  // Guards the test itself: if validation refused nearly all trees, the evaluator would hardly be
  // run and the rounds would still pass.
  EXPECT_GT(accepted, 100);
}

}  // namespace
