// Typed comparison of stored column bytes with a value: wherever it answers,
// it answers what CompareValues answers for the value the column's bytes
// read as; it answers for the integer and Double pairs it claims.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <limits>
#include <vector>

#include "zkllCurrency.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlCondExp.h"

namespace {

using V = TzkVariant;

struct TStored {
  TzkFieldType Type;
  std::vector<uint8_t> Bytes;
};

template <class T>
TStored Stored(TzkFieldType type, T value) {
  TStored s{type, std::vector<uint8_t>(sizeof(T))};
  std::memcpy(s.Bytes.data(), &value, sizeof(T));
  return s;
}

// Column values of every served type, at their edges and around the
// values compared with.
std::vector<TStored> StoredValues() {
  std::vector<TStored> out;
  for (int v : {0, 1, 5, 127, 200, 255}) out.push_back(Stored<uint8_t>(zktByte, static_cast<uint8_t>(v)));
  for (int v : {-128, -1, 0, 5, 127}) out.push_back(Stored<int8_t>(zktInt8, static_cast<int8_t>(v)));
  for (int v : {0, 5, 65535}) out.push_back(Stored<uint16_t>(zktWord16, static_cast<uint16_t>(v)));
  for (int v : {-32768, -5, 0, 5, 32767}) out.push_back(Stored<int16_t>(zktInt16, static_cast<int16_t>(v)));
  for (int32_t v : {std::numeric_limits<int32_t>::min(), -5, 0, 5, std::numeric_limits<int32_t>::max()})
    out.push_back(Stored<int32_t>(zktInt32, v));
  for (uint32_t v : {0u, 5u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    out.push_back(Stored<uint32_t>(zktWord32, v));
    out.push_back(Stored<uint32_t>(zktAutoInc, v));
  }
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-5}, int64_t{0}, int64_t{5}, int64_t{1} << 40,
                    std::numeric_limits<int64_t>::max()})
    out.push_back(Stored<int64_t>(zktInt64, v));
  for (double v : {-1e300, -5.0, -0.0, 0.0, 1e-11, 2.5, 5.0, 5.0 + 1e-12, 5.0000001, 1e300,
                   std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    out.push_back(Stored<double>(zktDouble, v));
  return out;
}

// Values of every kind the other side may have.
std::vector<V> RightValues() {
  std::vector<V> out;
  for (int64_t v : {int64_t{-129}, int64_t{-5}, int64_t{0}, int64_t{5}, int64_t{127}, int64_t{255}, int64_t{65535},
                    int64_t{0x7FFFFFFF}, int64_t{0x80000000}, int64_t{1} << 40, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    out.push_back(V::FromInt64(v));
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      out.push_back(V::FromInteger(static_cast<int32_t>(v)));
  }
  out.push_back(V::FromShortInt(-5));
  out.push_back(V::FromByte(200));
  out.push_back(V::FromSmallInt(-32768));
  out.push_back(V::FromWord(65535));
  out.push_back(V::FromLongWord(0xFFFFFFFFu));
  out.push_back(V::FromUInt64(5));
  for (double d : {-5.0, 0.0, 2.5, 5.0, 5.0 + 1e-12, 1e300, 4294967295.0, std::numeric_limits<double>::quiet_NaN()})
    out.push_back(V::FromDouble(d));
  out.push_back(V::FromSingle(2.5f));
  out.push_back(V::FromBoolean(true));
  out.push_back(V::FromCurrency(Currency::FromRaw(50000)));
  out.push_back(V::FromString("5"));
  out.push_back(V::FromWideString(u"5"));
  return out;
}

TEST(TypedCompareTest, AnswersAsCompareValuesWhereverItAnswers) {
  const TzkSqlRelOp ops[] = {roEqual, roLessEqual, roLess, roGreater, roGreaterEqual, roNotEqual};
  int served = 0, integerServed = 0, doubleServed = 0;
  for (const TStored& stored : StoredValues()) {
    V column;
    zkNativeToVariant(stored.Type, 0, 0, column, static_cast<int32_t>(stored.Bytes.size()), stored.Bytes.data(), 0);
    for (const V& right : RightValues()) {
      for (bool single : {false, true}) {
        TzkSqlCompareOptions options;
        options.SinglePrecision = single;
        for (TzkSqlRelOp op : ops) {
          bool answer = false;
          if (!zkSqlCompareStored(op, stored.Type, stored.Bytes.data(), stored.Bytes.size(), right, single, answer))
            continue;
          ++served;
          (stored.Type == zktDouble ? doubleServed : integerServed) += 1;
          const bool expected = CompareValues(op, column, right, nullptr, nullptr, options);
          EXPECT_EQ(expected, answer) << "type " << stored.Type << " column " << column.AsAnsiString() << " op "
                                      << zkSqlRelOpText(op) << " right " << right.AsAnsiString() << " kind "
                                      << right.VarType() << " single " << single;
        }
      }
    }
  }
  // The claimed pairs are served: every integer column (Word32 below 2^31)
  // against every small integer kind, Double against Double.
  EXPECT_GT(integerServed, 3000);
  EXPECT_GT(doubleServed, 400);
}

TEST(TypedCompareTest, ServesOnlyTheExactPairs) {
  bool answer = false;
  const TStored int32 = Stored<int32_t>(zktInt32, 5);
  const TStored high = Stored<uint32_t>(zktWord32, 0x80000000u);
  const TStored real = Stored<double>(zktDouble, 5.0);
  const TStored currency = Stored<int64_t>(zktCurrency, 50000);
  EXPECT_TRUE(zkSqlCompareStored(roEqual, zktInt32, int32.Bytes.data(), 4, V::FromInt64(5), false, answer));
  EXPECT_TRUE(answer);
  // An integer against a Double, a UInt64, a text, a Boolean: the value path.
  EXPECT_FALSE(zkSqlCompareStored(roEqual, zktInt32, int32.Bytes.data(), 4, V::FromDouble(5.0), false, answer));
  EXPECT_FALSE(zkSqlCompareStored(roEqual, zktInt32, int32.Bytes.data(), 4, V::FromUInt64(5), false, answer));
  EXPECT_FALSE(zkSqlCompareStored(roEqual, zktInt32, int32.Bytes.data(), 4, V::FromString("5"), false, answer));
  EXPECT_FALSE(zkSqlCompareStored(roEqual, zktInt32, int32.Bytes.data(), 4, V::FromBoolean(true), false, answer));
  // A Word32 from 2^31 on reads as a Double.
  EXPECT_FALSE(zkSqlCompareStored(roLess, zktWord32, high.Bytes.data(), 4, V::FromInteger(5), false, answer));
  // Single precision rounds; Currency and a short buffer are not served.
  EXPECT_FALSE(zkSqlCompareStored(roLess, zktDouble, real.Bytes.data(), 8, V::FromDouble(5.0), true, answer));
  EXPECT_FALSE(zkSqlCompareStored(roLess, zktCurrency, currency.Bytes.data(), 8, V::FromInteger(5), false, answer));
  EXPECT_FALSE(zkSqlCompareStored(roLess, zktInt32, int32.Bytes.data(), 3, V::FromInteger(5), false, answer));
  // Operators other than the six comparisons.
  EXPECT_FALSE(zkSqlCompareStored(roLikePrefix, zktInt32, int32.Bytes.data(), 4, V::FromInteger(5), false, answer));
  EXPECT_FALSE(zkSqlCompareStored(roNone, zktInt32, int32.Bytes.data(), 4, V::FromInteger(5), false, answer));
}

}  // namespace
