/*
 * Checks two tables indexed by a pair of field types: one says whether the types are compatible,
 * the other gives the type they combine into. The first test sweeps the whole grid and compares it
 * with a rule built from the type sets below. The later tests pin single cells against literal
 * expected values, so they still hold the tables to account if a set is edited wrongly. The checks
 * are EXPECTs, so one run reports every wrong cell it reaches.
 */
#include <gtest/gtest.h>

#include <set>

#include "zkllConst.h"

namespace {

// The two memo blobs count as strings here, not as binaries, which is why zktBlob and zktBlobMemo
// are expected to be incompatible.
const std::set<int> kStrings = {zktChar,         zktWideChar,   zktBlobMemo,    zktShortString,
                                zktNullString,   zktWideString, zktBlobWideMemo};
const std::set<int> kNumeric = {zktByte,     zktWord16,   zktWord32, zktInt8,     zktInt16,
                                zktInt32,    zktInt64,    zktAutoInc, zktSingle,  zktDouble,
                                zktExtended, zktCurrency, zktRecRev, zktBCD,      zktFmtBCD};
const std::set<int> kDates = {zktDate, zktTime, zktDateTime};
const std::set<int> kBinary = {zktBlob, zktBlobGraphic, zktByteArray};

// The first argument picks the row and the second the column. Order matters, because some cells
// differ from their mirror image.
int Result(int a, int b) { return zkFieldTypeResult[a][b]; }
bool Compatible(int a, int b) { return zkFieldTypeCompatibility[a][b] == 1; }

// The class a type meets others in; GUID meets strings too.
int ClassOf(int t) {
  if (kStrings.count(t)) return 1;
  if (kNumeric.count(t)) return 2;
  if (kDates.count(t)) return 3;
  if (kBinary.count(t)) return 4;
  // The offset keeps these values clear of classes 1 to 4 and distinct per type, so such a type
  // equals only itself. A new type left out of the sets lands here too.
  return 10 + t;  // Boolean, Interval, GUID: alone
}

TEST(zkllFieldTypeTables, CompatibleExactlyWithinAClass) {
  for (int a = 0; a < zkFieldTypeCount; ++a)
    for (int b = 0; b < zkFieldTypeCount; ++b) {
      const bool guidWithString =
          (a == zktGuid && kStrings.count(b)) || (b == zktGuid && kStrings.count(a));
      const bool expected = ClassOf(a) == ClassOf(b) || guidWithString;
      EXPECT_EQ(Compatible(a, b), expected) << zkFieldTypeEnumName(a) << " " << zkFieldTypeEnumName(b);
      // Compatible() tests for exactly 1, so a stray 2 would pass as a plain "no" without this
      // check.
      EXPECT_LE(zkFieldTypeCompatibility[a][b], 1);
      EXPECT_TRUE(zkIsValidFieldType(Result(a, b)));
      // (Char and WideChar with themselves promote to NullString and WideString.)
      if (!expected || (a == b && a != zktChar && a != zktWideChar)) {
        // For example, Boolean with Int32 gives Boolean, and the reverse gives Int32. A result
        // type alone therefore does not show that a pair is compatible.
        EXPECT_EQ(Result(a, b), a) << "an incompatible or equal pair keeps the first type";
      }
      // Only the string promotion is not symmetric.
      if (!(kStrings.count(a) && kStrings.count(b)) && expected) {
        // GUID with a string is checked here as well, since GUID is not in kStrings.
        EXPECT_EQ(Result(a, b), Result(b, a)) << zkFieldTypeEnumName(a) << " " << zkFieldTypeEnumName(b);
      }
    }
}

TEST(zkllFieldTypeTables, IntegerPairsTakeTheSmallestTypeHoldingBoth) {
  const int order[] = {zktByte, zktWord16, zktWord32, zktInt8, zktInt16, zktInt32, zktInt64, zktAutoInc, zktRecRev};
  constexpr int B = zktByte, W16 = zktWord16, W32 = zktWord32, I8 = zktInt8, I16 = zktInt16, I32 = zktInt32,
                I64 = zktInt64, AI = zktAutoInc, RR = zktRecRev;
  // Rows and columns both follow order[]. Byte with Int8 needs Int16 to hold both 255 and -128,
  // and Word32 with any signed type needs Int64. AutoInc and RecRev act like Word32 except when
  // paired with themselves, where they keep their own type.
  const int expected[9][9] = {
      {B, W16, W32, I16, I16, I32, I64, W32, W32},
      {W16, W16, W32, I32, I32, I32, I64, W32, W32},
      {W32, W32, W32, I64, I64, I64, I64, W32, W32},
      {I16, I32, I64, I8, I16, I32, I64, I64, I64},
      {I16, I32, I64, I16, I16, I32, I64, I64, I64},
      {I32, I32, I64, I32, I32, I32, I64, I64, I64},
      {I64, I64, I64, I64, I64, I64, I64, I64, I64},
      {W32, W32, W32, I64, I64, I64, I64, AI, W32},
      {W32, W32, W32, I64, I64, I64, I64, W32, RR},
  };
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j)
      EXPECT_EQ(Result(order[i], order[j]), expected[i][j])
          << zkFieldTypeEnumName(order[i]) << " " << zkFieldTypeEnumName(order[j]);
}

TEST(zkllFieldTypeTables, OtherNumericPairs) {
  struct Case {
    // An integer gives way to the other type, except that with Single it becomes Double. Two
    // different floating types, or a decimal with a floating type, give Double, even when one is
    // Extended. Among the decimals, Currency yields to BCD and BCD to FmtBCD.
    int a, b, result;
  } cases[] = {
      {zktInt32, zktSingle, zktDouble},    {zktByte, zktDouble, zktDouble},      {zktInt64, zktExtended, zktExtended},
      {zktAutoInc, zktCurrency, zktCurrency}, {zktInt16, zktBCD, zktBCD},      {zktRecRev, zktFmtBCD, zktFmtBCD},
      {zktCurrency, zktBCD, zktBCD},       {zktCurrency, zktFmtBCD, zktFmtBCD}, {zktBCD, zktFmtBCD, zktFmtBCD},
      {zktSingle, zktDouble, zktDouble},   {zktSingle, zktExtended, zktDouble}, {zktDouble, zktExtended, zktDouble},
      {zktCurrency, zktDouble, zktDouble}, {zktBCD, zktSingle, zktDouble},      {zktFmtBCD, zktExtended, zktDouble},
      {zktSingle, zktSingle, zktSingle},   {zktCurrency, zktCurrency, zktCurrency},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Result(c.a, c.b), c.result) << zkFieldTypeEnumName(c.a) << " " << zkFieldTypeEnumName(c.b);
    EXPECT_EQ(Result(c.b, c.a), c.result) << zkFieldTypeEnumName(c.b) << " " << zkFieldTypeEnumName(c.a);
  }
}

TEST(zkllFieldTypeTables, StringPromotionCellByCell) {
  const int order[] = {zktChar, zktWideChar, zktBlobMemo, zktShortString, zktNullString, zktWideString, zktBlobWideMemo};
  constexpr int NS = zktNullString, WS = zktWideString, BM = zktBlobMemo, BW = zktBlobWideMemo, SS = zktShortString;
  // Rows are the first type, in the sequence of order[]. Two pairs depend on the order: Char with
  // ShortString gives NullString but the reverse gives ShortString, and WideChar with BlobMemo
  // gives BlobWideMemo but the reverse gives WideString.
  const int expected[7][7] = {
      {NS, WS, BM, NS, NS, WS, BW}, {WS, WS, BW, WS, WS, WS, BW}, {BM, WS, BM, BM, BM, BW, BW},
      {SS, WS, BM, SS, NS, WS, BW}, {NS, WS, BM, NS, NS, WS, BW}, {WS, WS, BW, WS, WS, WS, BW},
      {BW, BW, BW, BW, BW, BW, BW},
  };
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      EXPECT_EQ(Result(order[i], order[j]), expected[i][j])
          << zkFieldTypeEnumName(order[i]) << " " << zkFieldTypeEnumName(order[j]);
}

TEST(zkllFieldTypeTables, DatesBinariesAndGuids) {
  EXPECT_EQ(Result(zktDate, zktTime), zktDateTime);
  EXPECT_EQ(Result(zktTime, zktDateTime), zktDateTime);
  EXPECT_EQ(Result(zktTime, zktTime), zktTime);
  EXPECT_EQ(Result(zktByteArray, zktByteArray), zktByteArray);
  EXPECT_EQ(Result(zktBlobGraphic, zktBlobGraphic), zktBlobGraphic);
  // Two different binary types fall back to the general Blob, while equal ones keep their own
  // type.
  EXPECT_EQ(Result(zktByteArray, zktBlobGraphic), zktBlob);
  EXPECT_EQ(Result(zktGuid, zktGuid), zktGuid);
  // The string type wins whether the GUID comes first or second.
  EXPECT_EQ(Result(zktGuid, zktNullString), zktNullString);
  EXPECT_EQ(Result(zktWideString, zktGuid), zktWideString);
  EXPECT_FALSE(Compatible(zktBoolean, zktInt32));
  EXPECT_FALSE(Compatible(zktInterval, zktDateTime));
  EXPECT_FALSE(Compatible(zktBlob, zktBlobMemo));
  EXPECT_FALSE(Compatible(zktGuid, zktByteArray));
}

}  // namespace
