// Byte-order helpers, the extended codec, the formatter, the string list,
// the clock and GUIDs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"

// The ten bytes are a little-endian 64-bit mantissa with its leading 1 stored, then two bytes for
// sign and exponent, biased by 0x3FFF. For -2.5, which is -1.25 * 2^1, the mantissa is
// 0xA000000000000000 and the exponent 0x4000, and the sign bit makes that 0xC000, stored as 00 C0.
TEST(Extended, GoldenBytesAndRoundTrip) {
  uint8_t b[10];
  zkDoubleToExtended(1.0, b);
  const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(0, std::memcmp(b, one, 10));
  zkDoubleToExtended(-2.5, b);
  const uint8_t m25[10] = {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0};
  EXPECT_EQ(0, std::memcmp(b, m25, 10));
  for (double v : {0.0, -0.0, 1.0, -1.0, 3.141592653589793, 1e308, -1e-308, 4.9e-324,
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
    zkDoubleToExtended(v, b);
    const double back = zkExtendedToDouble(b);
    // -0.0 equals 0.0 under ==, so only the sign bit shows that a negative zero came back as one.
    EXPECT_EQ(std::signbit(v), std::signbit(back)) << v;
    EXPECT_EQ(v, back) << v;
  }
  // NaN is unequal even to itself, so it cannot go through the loop above.
  zkDoubleToExtended(std::numeric_limits<double>::quiet_NaN(), b);
  EXPECT_TRUE(std::isnan(zkExtendedToDouble(b)));
}

TEST(Extended, RoundsExtraMantissaBitsToNearest) {
  // 1 + 2^-60 is not a double: it rounds to 1.0; 1 + 2^-52 + 2^-53 ties to even.
  uint8_t b[10] = {0x10, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(1.0, zkExtendedToDouble(b));
  // Bit 63 is the integer part, bit 11 weighs 2^-52 and bit 10 weighs 2^-53. The value lies
  // halfway between 1 + 2^-52, whose last bit is odd, and 1 + 2^-51, whose last bit is even, so it
  // rounds up.
  const uint64_t m = (uint64_t{1} << 63) | (uint64_t{1} << 11) | (uint64_t{1} << 10);
  // Replaces the eight mantissa bytes only; the exponent bytes FF 3F stay from the initialiser.
  zkStoreLE64(b, m);
  EXPECT_EQ(1.0 + std::ldexp(1.0, -51), zkExtendedToDouble(b));
}

TEST(Format, Table) {
  struct Case {
    std::string got, want;
  };
  // The calls run while the array is built, so an exception from one row ends the test before any
  // row is compared. The largest int64 has to keep its final 7, which a detour through a double
  // would turn into 8. A tiny negative number that rounds to zero prints without a minus sign.
  const Case cases[] = {
      {zkFormat("%s [$%x/%d]", "At end of table.", 8706, 8706), "At end of table. [$2202/8706]"},
      {zkFormat("[$%x/%d]", 15498u, 15498u), "[$3C8A/15498]"},
      {zkFormat("%5.4f", 3.14159265), "3.1416"},
      {zkFormat("%8.2f|", 3.14159265), "    3.14|"},
      {zkFormat("%-6d|", 42), "42    |"},
      {zkFormat("%.5d", -42), "-00042"},
      {zkFormat("%n", int64_t{9223372036854775807}), "9,223,372,036,854,775,807.00"},
      {zkFormat("%.0n", int64_t{-1234567}), "-1,234,567"},
      {zkFormat("%.2n", 1234567.891), "1,234,567.89"},
      {zkFormat("%S and %s", "a", std::string("b")), "a and b"},
      {zkFormat("%.3s", "abcdef"), "abc"},
      {zkFormat("%1:s %0:s", "a", "b"), "b a"},
      {zkFormat("%x", -1), "FFFFFFFF"},
      {zkFormat("%e", 1000.0), "1.00000000000000E+003"},
      {zkFormat("%g", 0.1), "0.1"},
      {zkFormat("%g", 1e20), "1E20"},
      {zkFormat("%*d", 4, 7), "   7"},
      {zkFormat("100%%"), "100%"},
      {zkFormat("%s", 'c'), "c"},
      {zkFormat("%f", -0.0001), "0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
  // The decimal mark comes first and the grouping mark second, so 1234.5 prints as 1.234,50.
  TzkFormatSeparators seps{',', '.'};
  EXPECT_EQ("1.234,50", zkFormatArgs("%n", {1234.5}, seps));
  EXPECT_EQ("9.223.372.036.854.775.807", zkFormatGrouped(INT64_MAX, '.'));
}

TEST(Format, BadSpecifiersRaise) {
  EXPECT_THROW(zkFormat("%d", "text"), EConvertError);
  EXPECT_THROW(zkFormat("%s", 5), EConvertError);
  // The second %d finds no argument left, which raises just as a wrong type does.
  EXPECT_THROW(zkFormat("%d %d", 5), EConvertError);
  EXPECT_THROW(zkFormat("%"), EConvertError);
  try {
    zkFormat("%q", 1);
  } catch (const EConvertError& e) {
    EXPECT_STREQ("Format '%q' invalid or incompatible with argument", e.what());
  }
}

TEST(StringList, NameValueAndSorted) {
  TStringList l;
  l.SetValue("OSError", "5");
  l.SetValue("Action", "open");
  // Replaces the value and also the stored spelling of the name, so Names(0) below gives the new
  // lower-case form.
  l.SetValue("oserror", "7");  // names ignore case
  EXPECT_EQ(2, l.Count());
  EXPECT_EQ("7", l.Values("OSERROR"));
  EXPECT_EQ("oserror", l.Names(0));
  // Setting an empty value removes the entry, so the count drops from 2 to 1.
  l.SetValue("Action", "");
  EXPECT_EQ(1, l.Count());
  EXPECT_EQ("oserror=7\r\n", l.Text());

  TStringList s;
  // Set before the adds, so each item goes to its sorted place and is checked against the items
  // already there.
  s.SetSorted(true);
  for (const char* v : {"b", "A", "c", "a"}) s.Add(v);
  EXPECT_EQ(3, s.Count());  // dupIgnore: "a" equals "A"
  EXPECT_EQ("A", s[0]);
  s.SetDuplicates(dupError);
  try {
    s.Add("B");
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_STREQ("String list does not allow duplicates", e.what());
  }
  // The list holds three items, so 3 is the first index past the end.
  try {
    (void)s[3];
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_STREQ("List index out of bounds (3)", e.what());
  }
  TStringList t;
  // Both CRLF and a bare LF end a line, and the last line needs no break.
  t.SetText("x\r\ny\nz");
  EXPECT_EQ(3, t.Count());
  t.Add("a b");
  t.Add("q\"");
  // An item with a blank or a quote is put in quotes, and a quote inside it is doubled.
  EXPECT_EQ("x,y,z,\"a b\",\"q\"\"\"", t.CommaText());
}

// ASCII letters fold, nothing else does: the order and the equality of a
// pair agree, whether the pair matches byte for byte, in case only, or
// differs after a long common prefix.
TEST(StringList, AsciiTextCompareAndSameText) {
  struct TCase {
    const char* a;
    const char* b;
    int order;
  };
  const TCase cases[] = {
      {"", "", 0},
      {"$SQL$PRIMARYKEY$INDEX#12", "$SQL$PRIMARYKEY$INDEX#12", 0},
      {"$SQL$PRIMARYKEY$INDEX#12", "$sql$primarykey$index#12", 0},
      {"$SQL$PRIMARYKEY$INDEX#12", "$SQL$PRIMARYKEY$INDEX#13", -1},
      {"$SQL$PRIMARYKEY$INDEX#2", "$SQL$PRIMARYKEY$INDEX#12", 1},
      {"abc", "ABCD", -1},
      {"Zeta", "alpha", 1},        // folded: z after a
      {"a_b", "A[B", 1},           // '_' (0x5F) against '[' (0x5B): not letters, not folded
      {"\xC9t\xE9", "\xE9t\xC9", -1},  // bytes past ASCII compare as they are
      // Equal runs are skipped a word at a time: differences in case or in
      // bytes at, inside and after word edges.
      {" UnnamedTable_12_34", " UnnamedTable_12_35", -1},
      {"ABCDEFGHijklmnopQ", "abcdefghIJKLMNOPq", 0},
      {"ABCDEFGH", "ABCDEFGHI", -1},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOp", 0},
      {"abcdefgh_", "ABCDEFGH[", 1},
      {"ABCDEFGHXJKLMNOP", "ABCDEFGHIJKLMNOP", 1},
      {"ABCDEFGxIJ", "ABCDEFGHIJ", 1},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " | " + tc.b);
    // The result must be exactly -1, 0 or 1, not just have the right sign.
    EXPECT_EQ(tc.order, zkCompareTextAscii(tc.a, tc.b));
    // Swapping the operands must flip the sign, which catches a comparison that treats its two
    // sides differently.
    EXPECT_EQ(-tc.order, zkCompareTextAscii(tc.b, tc.a));
    EXPECT_EQ(tc.order == 0, zkSameTextAscii(tc.a, tc.b));
  }
}

TEST(Clock, InjectableSources) {
  // Static, so the lambda can read it without a capture.
  static uint64_t now = 1000;
  auto old = zkSetTickSourceForTesting([] { return now; });
  EXPECT_EQ(1000u, zkTickCount64());
  // 2^33 does not fit in 32 bits; a tick count cut to 32 bits would come back as 0.
  now = (uint64_t{1} << 33);
  EXPECT_EQ(uint64_t{1} << 33, zkTickCount64());
  // Puts the earlier source back, so the checks below and later tests do not read the frozen
  // value.
  zkSetTickSourceForTesting(old);
  const uint64_t a = zkTickCount64(), b = zkTickCount64();
  EXPECT_LE(a, b);
  const TDateTime t = zkNow();
  EXPECT_GT(t, 45000.0);  // after 2023
  EXPECT_EQ(TzkTimeout::Ms(0), TzkTimeout::NoWait());
  EXPECT_TRUE(TzkTimeout::Infinite().IsInfinite());
}

TEST(Guid, TextAndBytes) {
  const TGUID g = zkNewGuid();
  const std::string text = zkGuidToString(g);
  // 32 hex digits, four hyphens and two braces make 38 characters.
  ASSERT_EQ(38u, text.size());
  EXPECT_EQ('4', text[15]);  // version 4
  TGUID back;
  ASSERT_TRUE(zkTryStringToGuid(text, back));
  EXPECT_EQ(g, back);
  uint8_t bytes[16];
  zkGuidToBytes(g, bytes);
  EXPECT_EQ(g, zkGuidFromBytes(bytes));
  EXPECT_TRUE(zkTryStringToGuid("{0123abcd-0000-0000-0000-000000000000}", back));
  EXPECT_EQ(0x0123ABCDu, back.D1);
  // The bad texts are an empty one, one that is a digit short, one without braces and one of the
  // right length with a digit that is not hex.
  for (const char* bad : {"", "{0123abcd-0000-0000-0000-00000000000}", "0123abcd-0000-0000-0000-0000000000000",
                          "{0123abcd-0000-0000-0000-00000000000G}"})
    EXPECT_FALSE(zkTryStringToGuid(bad, back)) << bad;
  EXPECT_NE(zkNewGuid(), zkNewGuid());
}

TEST(Assert, RaisesWithFileAndLine) {
  try {
    zkAssert(1 + 1 == 3, "arithmetic");
    FAIL();
  } catch (const EAssertionFailed& e) {
    // Position 0 means the message starts with this text. The line number is left out of the
    // comparison, so moving the test does not break it.
    EXPECT_EQ(0u, std::string(e.what()).find("arithmetic (zkllBasics_test.cpp, line "));
    EXPECT_STREQ("EAssertionFailed", e.ClassName());
  }
  EXPECT_EQ("EOutOfMemory", zkExceptionClassName(std::bad_alloc()));
  EXPECT_EQ("std::runtime_error", zkExceptionClassName(std::runtime_error("x")));
}
