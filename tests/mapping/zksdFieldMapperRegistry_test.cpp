// The registry of mapper classes: the whole 31 x 31 matrix, the lookup
// order, and the converters it answers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "zksdFieldMapper.h"
#include "zksdMappingTestUtils.h"

using namespace zkmaptest;

namespace {

using TTypes = std::vector<TzkFieldType>;

// Numeric, character, byte-array and string targets, 21 in all. The date and time types, zktGuid
// and the four BLOB types are left out, so a source given this list must have empty cells for
// them.
const TTypes kScalar = {zktBoolean, zktChar,      zktWideChar,    zktByte,       zktWord16,     zktWord32, zktInt8,
                        zktInt16,   zktInt32,     zktInt64,       zktAutoInc,    zktSingle,     zktDouble, zktExtended,
                        zktCurrency, zktByteArray, zktShortString, zktNullString, zktWideString, zktRecRev, zktBCD};
// A date or time source reaches no numeric target: these seven are the three date/time types, the
// byte array and the three string types.
const TTypes kDate = {zktDate, zktTime, zktDateTime, zktByteArray, zktShortString, zktNullString, zktWideString};
// The 22 targets a string source reaches through its general class. String targets are absent
// because each has a class of its own, and BLOB targets come from kBlob.
const TTypes kParsed = {zktBoolean, zktChar,  zktWideChar, zktByte,     zktWord16, zktWord32,   zktInt8,  zktInt16,
                        zktInt32,   zktInt64, zktAutoInc,  zktSingle,   zktDouble, zktExtended, zktCurrency, zktDate,
                        zktTime,    zktDateTime, zktByteArray, zktRecRev, zktGuid, zktBCD};
const TTypes kBlob = {zktBlob, zktBlobMemo, zktBlobGraphic, zktBlobWideMemo};

// The class expected in each registered cell (Part of the design: the
// conversion matrix).
std::map<std::pair<int, int>, std::string> ExpectedMatrix() {
  // Keyed by (source, target), so the matrix test can look up a cell with its two loop indexes. A
  // pair with no entry means the registry must hold nothing there.
  std::map<std::pair<int, int>, std::string> m;
  auto row = [&](TzkFieldType source, const TTypes& targets, const std::string& cls) {
    // Assignment lets a later row replace an earlier one without notice. As it stands no two rows
    // overlap, and the size check in the matrix test would drop below 503 if an added row repeated
    // a pair.
    for (TzkFieldType t : targets) m[{source, t}] = cls;
  };
  row(zktBoolean, kScalar, "TzkBooleanMapper");
  row(zktByte, kScalar, "TzkByte8Mapper");
  row(zktWord16, kScalar, "TzkWord16Mapper");
  // Three source types share one class, so a change to TzkWord32Mapper reaches all 63 of these
  // cells.
  for (TzkFieldType s : {zktWord32, zktAutoInc, zktRecRev}) row(s, kScalar, "TzkWord32Mapper");
  row(zktInt8, kScalar, "TzkInt8Mapper");
  row(zktInt16, kScalar, "TzkInt16Mapper");
  row(zktInt32, kScalar, "TzkInt32Mapper");
  row(zktInt64, kScalar, "TzkInt64Mapper");
  row(zktSingle, kScalar, "TzkSingleMapper");
  row(zktDouble, kScalar, "TzkDoubleMapper");
  row(zktExtended, kScalar, "TzkExtendedMapper");
  row(zktCurrency, kScalar, "TzkCurrencyMapper");
  // BCD sources have no class of their own: they are expected under the same class as currency.
  row(zktBCD, kScalar, "TzkCurrencyMapper");
  row(zktDate, kDate, "TzkDateMapper");
  row(zktTime, kDate, "TzkTimeMapper");
  row(zktDateTime, kDate, "TzkDateTimeMapper");
  row(zktChar, kScalar, "TzkCharMapper");
  row(zktWideChar, kScalar, "TzkWideCharMapper");
  const TTypes fiveTargets = {zktByteArray, zktShortString, zktNullString, zktWideString, zktGuid};
  row(zktGuid, fiveTargets, "TzkGuidMapper");
  row(zktByteArray, fiveTargets, "TzkByteArrayMapper");

  // Each string source fills 29 cells: 22 from kParsed, three string targets set singly and four
  // from kBlob. The three blocks below differ only in their class names.
  row(zktShortString, kParsed, "TzkShortStringMapper");
  m[{zktShortString, zktShortString}] = "TzkShortStringToShortStringMapper";
  m[{zktShortString, zktNullString}] = "TzkShortStringToNullStringMapper";
  // Both narrow string sources share this class for wide targets, though their other cells use
  // separate classes.
  m[{zktShortString, zktWideString}] = "TzkAnsiStringToWideStringMapper";
  row(zktShortString, kBlob, "TzkShortStringToBlobMapper");
  row(zktNullString, kParsed, "TzkNullStringMapper");
  m[{zktNullString, zktShortString}] = "TzkNullStringToShortStringMapper";
  m[{zktNullString, zktNullString}] = "TzkNullStringToNullStringMapper";
  m[{zktNullString, zktWideString}] = "TzkAnsiStringToWideStringMapper";
  row(zktNullString, kBlob, "TzkNullStringToBlobMapper");
  row(zktWideString, kParsed, "TzkWideStringMapper");
  m[{zktWideString, zktShortString}] = "TzkWideStringToAnsiStringMapper";
  m[{zktWideString, zktNullString}] = "TzkWideStringToAnsiStringMapper";
  m[{zktWideString, zktWideString}] = "TzkWideStringToWideStringMapper";
  row(zktWideString, kBlob, "TzkWideStringToBlobMapper");

  for (TzkFieldType s : {zktBlob, zktBlobGraphic}) {
    row(s, kBlob, "TzkBlobMapper");
    m[{s, zktShortString}] = "TzkBlobToShortStringMapper";
    m[{s, zktNullString}] = "TzkBlobToNullStringMapper";
    m[{s, zktWideString}] = "TzkBlobToWideStringMapper";
  }
  // Memo sources cannot take the whole kBlob row, because memo to memo and memo to wide memo have
  // classes of their own. The total is still seven cells, as for the other BLOB sources.
  row(zktBlobMemo, {zktBlob, zktBlobGraphic}, "TzkBlobMapper");
  m[{zktBlobMemo, zktBlobMemo}] = "TzkBlobMemoToBlobMemoMapper";
  m[{zktBlobMemo, zktBlobWideMemo}] = "TzkBlobMemoToBlobWideMemoMapper";
  m[{zktBlobMemo, zktShortString}] = "TzkBlobToShortStringMapper";
  m[{zktBlobMemo, zktNullString}] = "TzkBlobToNullStringMapper";
  m[{zktBlobMemo, zktWideString}] = "TzkBlobToWideStringMapper";
  // Wide memo to wide memo stays with the plain BLOB class, unlike memo to memo above; only the
  // crossing to a narrow memo needs a separate class.
  row(zktBlobWideMemo, {zktBlob, zktBlobGraphic, zktBlobWideMemo}, "TzkBlobMapper");
  m[{zktBlobWideMemo, zktBlobMemo}] = "TzkBlobWideMemoToBlobMemoMapper";
  m[{zktBlobWideMemo, zktShortString}] = "TzkBlobWideMemoToAnsiStringMapper";
  m[{zktBlobWideMemo, zktNullString}] = "TzkBlobWideMemoToAnsiStringMapper";
  m[{zktBlobWideMemo, zktWideString}] = "TzkBlobWideMemoToWideStringMapper";
  return m;
}

// A field of the type with room for any of this family's values.
TFieldSpec RoomyField(TzkFieldType type) {
  switch (type) {
    case zktShortString:
    case zktNullString:
    case zktWideString:
      return {type, 40};
    case zktByteArray:
      return {type, 16};
    case zktBCD:
      return {type, 12, 2};
    default:
      return {type};
  }
}

// The source families whose routines this unit provides.
const std::set<int> kNumericAndDateSources = {zktBoolean, zktByte,     zktWord16,   zktWord32,   zktAutoInc, zktRecRev,
                                              zktInt8,    zktInt16,    zktInt32,    zktInt64,    zktSingle,  zktDouble,
                                              zktExtended, zktCurrency, zktBCD,     zktDate,     zktTime,    zktDateTime};

// Dummy classes for the lookup order: each yields a converter answering
// its own code, or nothing.
template <TzkErrorCode Code>
class TDummyMapper final : public TzkBaseFieldMapper {
 public:
  // Neither buffer is touched, which is what lets LookUp pass null for both. The returned code
  // tells which instantiation answered.
  TzkErrorCode Convert(const uint8_t*, uint8_t*) override { return Code; }
  const TzkClassInfo& ClassInfo() const noexcept override { return Info(); }
  // The function-local static gives each Code one info object with a fixed address, so registering
  // and unregistering name the same class. All instantiations share the name string, so the name
  // cannot tell them apart.
  static const TClass& Info() {
    static const TClass info("TDummyMapper", &TzkBaseFieldMapper::StaticClassInfo(),
                             [](const TzkFieldDescriptor&, TzkAbstractCursor*, const TzkFieldDescriptor&,
                                TzkAbstractCursor*, const TzkFieldMapperDescriptor*) -> TzkFieldMapperPtr {
                               // Code 0 stands for a class that is registered but declines the
                               // pair, which makes the lookup move on to the next class.
                               if constexpr (Code == 0) {
                                 return nullptr;
                               } else {
                                 return std::make_unique<TDummyMapper>();
                               }
                             });
    return info;
  }
};

// Returns the code of whichever class supplied the converter, or 0 if none did. The 0 is
// unambiguous because TDummyMapper<0> never yields a converter. The dictionaries are declared
// before the mapper and so outlive it.
TzkErrorCode LookUp(TzkFieldType s, TzkFieldType t) {
  auto sd = OneFieldDictionary({s});
  auto td = OneFieldDictionary({t});
  TzkFieldMapperPtr m = TzkBaseFieldMapper::CreateMapper(FieldOf(*sd), nullptr, FieldOf(*td), nullptr, nullptr);
  return m ? m->Convert(nullptr, nullptr) : 0;
}

}  // namespace

TEST(FieldMapperRegistry, EveryCellOfTheMatrix) {
  const auto expected = ExpectedMatrix();
  // The rows add up as 17 x 21 scalar, 3 x 7 date/time, 2 x 5 GUID and byte array, 3 x 29 string
  // and 4 x 7 BLOB cells: 357 + 21 + 10 + 87 + 28 = 503. Update this and the final count when a
  // row changes.
  EXPECT_EQ(expected.size(), 503u);
  int registered = 0;
  for (int s = 0; s < zkFieldTypeCount; ++s) {
    for (int t = 0; t < zkFieldTypeCount; ++t) {
      SCOPED_TRACE(std::string(zkFieldTypeEnumName(s)) + " -> " + std::string(zkFieldTypeEnumName(t)));
      const auto cell = TzkBaseFieldMapper::GetMappings(static_cast<TzkFieldType>(s), static_cast<TzkFieldType>(t));
      const auto it = expected.find({s, t});
      if (it == expected.end()) {
        // Checks the other direction: a class registered for a pair the table does not list fails
        // here.
        EXPECT_TRUE(cell.empty());
        continue;
      }
      ++registered;
      ASSERT_EQ(cell.size(), 1u);
      EXPECT_EQ(cell[0]->Name(), it->second);
      // Other sources, such as characters, strings and BLOBs, are checked only for the registered
      // class; no converter is created for them here.
      if (!kNumericAndDateSources.count(s)) continue;
      // The numeric and date classes answer a converter for every pair of
      // roomy fields under best fit; under checking only the date/time
      // crossings have none.
      auto sd = OneFieldDictionary(RoomyField(static_cast<TzkFieldType>(s)));
      auto td = OneFieldDictionary(RoomyField(static_cast<TzkFieldType>(t)));
      const TzkFieldMapperDescriptor best("F", dlaBestFit, "F");
      const TzkFieldMapperDescriptor fail("F", dlaFail, "F");
      auto bestMapper = TzkBaseFieldMapper::CreateMapper(FieldOf(*sd), nullptr, FieldOf(*td), nullptr, &best);
      ASSERT_NE(bestMapper, nullptr);
      EXPECT_EQ(bestMapper->ClassName(), it->second);
      // Only three pairs count as crossings. Date to time and time to date-time must give no
      // converter under dlaFail, while date to date-time and date-time to time must give one.
      const bool crossing = (s == zktDate && t == zktTime) || (s == zktTime && (t == zktDate || t == zktDateTime));
      EXPECT_EQ(TzkBaseFieldMapper::CreateMapper(FieldOf(*sd), nullptr, FieldOf(*td), nullptr, &fail) != nullptr,
                !crossing);
    }
  }
  // Counts the expected cells the loops really met, so an expected pair outside the enumerated
  // range would show as a shortfall.
  EXPECT_EQ(registered, 503);
}

TEST(FieldMapperRegistry, NewestRegistrationFirstAndFirstConverterWins) {
  const TzkFieldType s = zktGuid;
  const TzkFieldType t = zktInt8;  // an empty cell
  // The later counts and codes assume an empty cell, so the test stops here if a real class has
  // been registered for the pair.
  ASSERT_TRUE(TzkBaseFieldMapper::GetMappings(s, t).empty());
  const auto& a = TDummyMapper<101>::Info();
  const auto& none = TDummyMapper<0>::Info();
  const auto& c = TDummyMapper<103>::Info();

  EXPECT_EQ(LookUp(s, t), 0u);  // no class: no converter
  TzkBaseFieldMapper::RegisterMapping(a, s, t);
  EXPECT_EQ(LookUp(s, t), 101u);
  TzkBaseFieldMapper::RegisterMapping(none, s, t);  // newer, but yields nothing: the older one answers
  EXPECT_EQ(LookUp(s, t), 101u);
  TzkBaseFieldMapper::RegisterMapping(c, s, t);
  EXPECT_EQ(LookUp(s, t), 103u);
  // Registering a class again adds an entry instead of moving the old one. From newest to oldest
  // the cell now holds a, c, none, a, hence the size of 4.
  TzkBaseFieldMapper::RegisterMapping(a, s, t);  // twice: asked first in its newest position
  EXPECT_EQ(TzkBaseFieldMapper::GetMappings(s, t).size(), 4u);
  EXPECT_EQ(LookUp(s, t), 101u);

  // One call removes one entry, the newest. Had the oldest gone instead, the remaining newest a
  // would still answer 101 rather than let c answer 103.
  EXPECT_TRUE(TzkBaseFieldMapper::UnregisterMapping(a, s, t));
  EXPECT_EQ(LookUp(s, t), 103u);
  EXPECT_TRUE(TzkBaseFieldMapper::UnregisterMapping(c, s, t));
  EXPECT_TRUE(TzkBaseFieldMapper::UnregisterMapping(none, s, t));
  EXPECT_TRUE(TzkBaseFieldMapper::UnregisterMapping(a, s, t));
  // With both entries of a gone, a further removal reports false. The cell must end empty because
  // the registry is shared by the tests of the process, and the matrix test expects nothing for
  // this pair.
  EXPECT_FALSE(TzkBaseFieldMapper::UnregisterMapping(a, s, t));
  EXPECT_TRUE(TzkBaseFieldMapper::GetMappings(s, t).empty());
}

TEST(FieldMapperRegistry, TypesOutsideTheMatrix) {
  // Valid types run from 0 to 30, so 31 is the first value past the end. An out-of-range source
  // reads as an empty cell, and below an out-of-range target makes removal answer false.
  EXPECT_TRUE(TzkBaseFieldMapper::GetMappings(static_cast<TzkFieldType>(31), zktInt32).empty());
  EXPECT_FALSE(TzkBaseFieldMapper::UnregisterMapping(TzkInt32Mapper::StaticClassInfo(), zktInt32,
                                                     static_cast<TzkFieldType>(40)));
}

// Recovery feeds the converters records of damaged files: every routine of
// the numeric and date families, over random source bytes and tight
// targets, stays inside both fields (the buffers are exactly the fields'
// lengths) and answers only 0, 1 or 10002 (best fit: never 10002).
TEST(FieldMapperRegistry, EveryRoutineStaysInsideItsFieldsOnRandomBytes) {
  // The fixed seed makes a failure repeatable. All pairs draw from this one stream, so adding or
  // removing a cell changes the bytes that later pairs receive.
  std::mt19937 random(20706);
  const TzkFieldMapperDescriptor best("F", dlaBestFit, "F");
  const TzkFieldMapperDescriptor fail("F", dlaFail, "F");
  for (int s : kNumericAndDateSources) {
    for (int t = 0; t < zkFieldTypeCount; ++t) {
      if (TzkBaseFieldMapper::GetMappings(static_cast<TzkFieldType>(s), static_cast<TzkFieldType>(t)).empty()) {
        continue;
      }
      SCOPED_TRACE(std::string(zkFieldTypeEnumName(s)) + " -> " + std::string(zkFieldTypeEnumName(t)));
      // The sizes matter only for string, byte-array and BCD targets. Other targets keep the same
      // field and simply get more random input: 4 x 64 = 256 rounds in each mode.
      for (int units : {1, 3, 8, 12}) {
        TFieldSpec targetSpec = RoomyField(static_cast<TzkFieldType>(t));
        if (zkIsStringType(t) || t == zktByteArray) targetSpec.units = units;
        // BCD targets run with 2, 3, 8 and 12 units, since a size of 1 is raised to 2.
        if (t == zktBCD) targetSpec = {zktBCD, units < 2 ? 2 : units, 1};
        auto sd = OneFieldDictionary(RoomyField(static_cast<TzkFieldType>(s)));
        auto td = OneFieldDictionary(targetSpec);
        const size_t sourceLength = static_cast<size_t>(FieldOf(*sd).GetLength());
        const size_t targetLength = static_cast<size_t>(FieldOf(*td).GetLength());
        for (const TzkFieldMapperDescriptor* mode : {&best, &fail}) {
          auto mapper = TzkBaseFieldMapper::CreateMapper(FieldOf(*sd), nullptr, FieldOf(*td), nullptr, mode);
          // No converter is an accepted answer here, as for date to time under dlaFail; which
          // pairs must have one is the matrix test's concern.
          if (!mapper) continue;
          for (int round = 0; round < 64; ++round) {
            // Each round allocates buffers of exactly the field lengths, so an access past either
            // end shows under AddressSanitizer. The expectations below look only at the returned
            // code.
            auto in = std::make_unique<uint8_t[]>(sourceLength);
            for (size_t i = 0; i < sourceLength; ++i) in[i] = static_cast<uint8_t>(random());
            auto out = std::make_unique<uint8_t[]>(targetLength);
            std::memset(out.get(), 0, targetLength);
            const TzkErrorCode code = mapper->Convert(in.get(), out.get());
            if (mode == &best) {
              EXPECT_TRUE(code == 0 || code == zkFieldMapStoreNull) << code;
            } else {
              // The store-null answer is accepted only under best fit; with dlaFail a converter
              // must return either 0 or 10002.
              EXPECT_TRUE(code == 0 || code == 10002) << code;
            }
          }
        }
      }
    }
  }
}
