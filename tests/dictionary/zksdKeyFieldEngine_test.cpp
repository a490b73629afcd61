/*
 * Checks how key-field engines turn a record field into key bytes and how they order those bytes.
 * A one-field table with one index supplies a descriptor; a test sets its options, creates an
 * engine from it, writes values into records, builds keys and compares both the keys and the
 * record images. The two comparisons have to agree, because the same order must come out whether a
 * value is read from the index or from the record. Engines are found by name in a shared registry,
 * which must be filled before the tests run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdFmtBcd.h"
#include "zksdKeyEngineTestUtils.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Writes the lowest byte first: LE(737000, 4) is 0x0B3EE8 and gives E8 3E 0B 00. Size may not
// exceed 8, since a shift by 64 bits or more is undefined.
TBytes LE(uint64_t value, size_t size) {
  TBytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}
// bit_cast keeps the exact bit pattern, so negative zero and the sign of a NaN reach the record
// unchanged.
TBytes F32(float value) { return LE(std::bit_cast<uint32_t>(value), 4); }
TBytes F64(double value) { return LE(std::bit_cast<uint64_t>(value), 8); }
// Lays out a 10-byte extended value: the 64-bit mantissa, then the word with sign and exponent,
// low byte first. A mantissa of 0x8000000000000000 with 0xC000 has the sign set and exponent
// 0x4000; less the bias 0x3FFF that is 1, so the value is -2.
TBytes Ext(uint64_t mantissa, uint16_t signExponent) {
  TBytes bytes = LE(mantissa, 8);
  bytes.push_back(static_cast<uint8_t>(signExponent));
  bytes.push_back(static_cast<uint8_t>(signExponent >> 8));
  return bytes;
}
// The 7-byte buffer and the 10 and 2 passed here belong together and must match the units and
// decimals of the zktFmtBCD rows, because the bytes are stored as a raw field image.
TBytes FmtBcd(const char* text) {
  TBytes bytes(7);
  zkVariantToBcdBuffer(TzkVariant::FromBcd(zkStrToBcd(text)), 10, 2, bytes.data(), bytes.size());
  return bytes;
}
// Only the first two bytes vary, which is enough to tell memory order from text order: the first
// group of a GUID's text is a little-endian 32-bit number, so byte 0 is its lowest part.
TBytes Guid(uint8_t first, uint8_t second) {
  TBytes bytes(16, 0);
  bytes[0] = first;
  bytes[1] = second;
  return bytes;
}

// One field, one index over it with one key field.
struct TOneField {
  TKeyTable table;
  int32_t field;
  // This pointer and keyField are kept from references returned while the table is set up; the
  // struct does not free them.
  TzkIndexDescriptor* index;
  TzkKeyFieldDescriptor* keyField;

  // textKeyField chooses the kind of key field descriptor. Tests that cast it to
  // TzkTextKeyFieldDescriptor must pass true.
  explicit TOneField(TzkFieldType type, int32_t units = 0, int32_t decimals = 0, bool textKeyField = false) {
    field = table.AddField("F", type, units, decimals);
    index = &table.AddIndex("ix");
    keyField = &TKeyTable::AddKeyField(*index, field, textKeyField);
  }
  // Every call creates a new engine from the descriptor's present settings, so a test changes the
  // descriptor first and then calls this again.
  std::unique_ptr<TzkCompositeKeyFieldEngine> Engine() const {
    return TzkCompositeKeyFieldEngine::CreateForKeyField(*keyField);
  }
  // A record holding `value` (a variant) or raw bytes.
  TKeyTable::TRecord Record(const TzkVariant& value) const {
    TKeyTable::TRecord record = table.NewRecord();
    table.Set(record, field, value);
    return record;
  }
  // Puts the bytes in the field without going through a variant, which lets a test store patterns
  // such as a boolean of 2 or a denormal extended value exactly as given.
  TKeyTable::TRecord RawRecord(const TBytes& bytes) const {
    TKeyTable::TRecord record = table.NewRecord();
    table.SetRaw(record, field, bytes.data(), bytes.size());
    return record;
  }
  // Points into the record's own buffer, so the record must stay alive and unchanged in size while
  // the pointer is used.
  const uint8_t* Image(const TKeyTable::TRecord& record) const {
    return record.data() + table.Field(field).GetOffset();
  }
};

// Builds both keys and checks that the key compare and the record compare
// agree with `expected`.
void ExpectOrder(const TzkCompositeKeyFieldEngine& e, const uint8_t* a, const uint8_t* b, int expected,
                 const std::string& what) {
  // Both buffers are exactly one key long; kb takes its size from ka, which is declared before it.
  TBytes ka(static_cast<size_t>(e.GetKeySize())), kb(ka.size());
  e.BuildKeyField(a, ka.data());
  e.BuildKeyField(b, kb.data());
  EXPECT_EQ(Sign(e.CompareKeys(ka.data(), kb.data())), expected) << what << " (keys)";
  // Swapping the arguments must flip the sign. An engine that answers -1 both ways would pass the
  // first check but could not sort an index.
  EXPECT_EQ(Sign(e.CompareKeys(kb.data(), ka.data())), -expected) << what << " (keys, swapped)";
  // Takes the record images directly, without the keys, so it catches a record compare that has
  // drifted from the key compare.
  EXPECT_EQ(Sign(e.CompareRecordFields(a, b)), expected) << what << " (records)";
}

struct TScalarCase {
  TzkFieldType type;
  // Units and decimals go to the field definition: digits and scale for zktFmtBCD, byte count for
  // zktByteArray, and 0 where the type fixes its own size.
  int32_t units;
  int32_t decimals;
  TBytes a, b;
  int expected;  // ascending
  // Last and defaulted, so that only the GUID row that needs a text key field has to name it.
  bool textKeyField = false;
};

TEST(KeyFieldEngine, ScalarTypesOrderAscendingAndDescending) {
  // One row passes this NaN and its negation, which differ in the sign bit, so equality there
  // cannot come from comparing bytes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Several rows use equal bytes under different types to show that the type decides the order: FF
  // FF FF FF against 1 is greater as zktWord32 (4294967295) but less as zktInt32 (-1). The
  // extended rows cover what a conversion to double would lose, and the sign, where a larger
  // exponent means a smaller negative number.
  const std::vector<TScalarCase> cases = {
      {zktBoolean, 0, 0, {0}, {1}, -1},
      {zktBoolean, 0, 0, {1}, {2}, 0},  // any non-zero byte is true
      {zktChar, 0, 0, {'a'}, {'b'}, -1},
      {zktChar, 0, 0, {0xE9}, {'z'}, 1},  // unsigned bytes without a locale
      {zktByte, 0, 0, {1}, {255}, -1},
      {zktWord16, 0, 0, LE(1, 2), LE(0xFFFF, 2), -1},
      {zktWord32, 0, 0, LE(0xFFFFFFFF, 4), LE(1, 4), 1},
      {zktAutoInc, 0, 0, LE(0xFFFFFFFF, 4), LE(1, 4), 1},
      {zktRecRev, 0, 0, LE(0x80000000, 4), LE(0x7FFFFFFF, 4), 1},
      {zktInt8, 0, 0, {0xFF}, {1}, -1},
      {zktInt16, 0, 0, LE(static_cast<uint16_t>(-300), 2), LE(2, 2), -1},
      {zktInt32, 0, 0, LE(static_cast<uint32_t>(-1), 4), LE(1, 4), -1},
      {zktDate, 0, 0, LE(737000, 4), LE(737001, 4), -1},
      {zktTime, 0, 0, LE(5, 4), LE(5, 4), 0},
      {zktInt64, 0, 0, LE(0x8000000000000000ull, 8), LE(static_cast<uint64_t>(-1), 8), -1},
      {zktCurrency, 0, 0, LE(static_cast<uint64_t>(-15000), 8), LE(2500, 8), -1},
      {zktBCD, 0, 0, LE(static_cast<uint64_t>(-1), 8), LE(0, 8), -1},
      {zktSingle, 0, 0, F32(-1.5f), F32(2.25f), -1},
      {zktSingle, 0, 0, F32(std::numeric_limits<float>::quiet_NaN()), F32(std::numeric_limits<float>::infinity()),
       1},
      {zktSingle, 0, 0, F32(-0.0f), F32(0.0f), 0},
      {zktDouble, 0, 0, F64(1e-300), F64(1e300), -1},
      {zktDouble, 0, 0, F64(nan), F64(-nan), 0},  // NaN equals NaN
      {zktDouble, 0, 0, F64(nan), F64(inf), 1},   // and sorts after every number
      {zktDateTime, 0, 0, F64(6.3e13), F64(6.2e13), 1},
      {zktInterval, 0, 0, F64(-1), F64(1), -1},
      {zktExtended, 0, 0, Ext(0x8000000000000000ull, 0xC000), Ext(0x8000000000000000ull, 0x3FFF), -1},  // -2 < 1
      // 1 and 1 + 2^-63 are one double but two extended values.
      {zktExtended, 0, 0, Ext(0x8000000000000000ull, 0x3FFF), Ext(0x8000000000000001ull, 0x3FFF), -1},
      {zktExtended, 0, 0, Ext(0xC000000000000000ull, 0x7FFF), Ext(0x8000000000000000ull, 0x7FFF), 1},  // NaN > inf
      {zktExtended, 0, 0, Ext(0, 0x8000), Ext(0, 0), 0},                                            // -0 = +0
      {zktExtended, 0, 0, Ext(0x7FFFFFFFFFFFFFFFull, 0), Ext(0x8000000000000000ull, 1), -1},       // denormal
      {zktExtended, 0, 0, Ext(0x8000000000000000ull, 0xBFFF), Ext(0x8000000000000000ull, 0xC000), 1},  // -1 > -2
      {zktFmtBCD, 10, 2, FmtBcd("-2"), FmtBcd("1.25"), -1},
      {zktFmtBCD, 10, 2, FmtBcd("1.25"), FmtBcd("1.25"), 0},
      {zktGuid, 0, 0, Guid(1, 0), Guid(0, 1), 1},  // plain key field: bytes in memory order
      // A text key field orders by the GUID text: {00000001-...} before {00000100-...}.
      {zktGuid, 0, 0, Guid(1, 0), Guid(0, 1), -1, true},
      {zktByteArray, 4, 0, {1, 2, 3, 4}, {1, 2, 3, 5}, -1},
  };
  for (const TScalarCase& c : cases) {
    // Each row runs in both directions with a fresh table, so nothing carries over from one run to
    // the next.
    for (bool ascend : {true, false}) {
      TOneField f(c.type, c.units, c.decimals, c.textKeyField);
      f.keyField->SetAscend(ascend);
      auto e = f.Engine();
      const auto ra = f.RawRecord(c.a), rb = f.RawRecord(c.b);
      const std::string what = std::string(zkFieldTypeEnumName(c.type)) + (ascend ? " asc" : " desc");
      // Direction is part of the engine's own compare, so a descending engine must return the
      // negated result; a row that expects 0 stays 0.
      ExpectOrder(*e, f.Image(ra), f.Image(rb), ascend ? c.expected : -c.expected, what);
      // No length override, recoding or filtering applies to these rows, so the key must have the
      // same image as the field, in descending order too.
      EXPECT_TRUE(e->GetSameImage()) << what;
    }
  }
}

TEST(KeyFieldEngine, BlobTypesHaveNoKeyForm) {
  // The error has to come when the engine is created, before there is any key to size or build.
  for (TzkFieldType type : {zktBlob, zktBlobMemo, zktBlobGraphic, zktBlobWideMemo}) {
    TOneField f(type);
    ExpectEngineError(12289, [&] { f.Engine(); }, "", "EzkCompositeKeyFieldEngineException");
  }
}

TEST(KeyFieldEngine, RegistryNamesEnginesAndRefusesDuplicates) {
  TOneField f(zktShortString, 10);
  // The engine is registered as "NumbersOnly"; this spelling shows that the lookup ignores case.
  f.keyField->SetKeyFieldEngine("numbersonly");
  EXPECT_TRUE(f.Engine()->InheritsFrom(TzkNumbersOnlyCKFE::StaticClassInfo()));
  f.keyField->SetKeyFieldEngine("");
  EXPECT_FALSE(f.Engine()->InheritsFrom(TzkNumbersOnlyCKFE::StaticClassInfo()));

  // The setter accepts an unknown name. It is rejected only when the engine is created or when
  // CheckKeyField is asked about the descriptor.
  f.keyField->SetKeyFieldEngine("Soundex");
  ExpectEngineError(15503, [&] { f.Engine(); }, "CompositeKeyFieldEngine \"Soundex\" is not registered");
  ExpectEngineError(15503, [&] { TzkCompositeKeyFieldEngine::CheckKeyField(*f.keyField); });

  // Registering a taken name throws the string list's own exception and must leave the registry as
  // it was, which the list of names below confirms.
  EXPECT_THROW(TzkCompositeKeyFieldEngine::RegisterEngine(TzkNumbersOnlyCKFE::StaticClassInfo(), "NumbersOnly"),
               EStringListError);
  const std::vector<std::string> names = TzkCompositeKeyFieldEngine::RegisteredNames();
  // Compares the complete list in order, so registering a further engine for the test program
  // means changing this line.
  EXPECT_EQ(names, (std::vector<std::string>{"", "NumbersOnly"}));
}

// ---- Texts ----------------------------------------------------------------------

struct TTextCase {
  TzkFieldType type;
  int32_t lcid;  // 0: no locale
  bool ignoreCase;
  // Zero keeps the key at full length; a positive value is the number of characters the key holds.
  int32_t overrideChars;
  std::string a, b;  // 8-bit texts (widened for wide strings)
  // A positive value counts characters. The zkPartialLengthOfFirst and zkPartialLengthOfSecond
  // constants take the length from that argument instead, so "ab" against "abc" is equal by the
  // first but "abc" against "ab" is greater.
  int32_t partial;   // 0: full compare
  int expected;
};

TEST(KeyFieldEngine, TextTable) {
  constexpr int32_t kFirst = zkPartialLengthOfFirst, kSecond = zkPartialLengthOfSecond;
  // The pair "apple" and "Banana" separates the two ways of comparing: by bytes 'a' (97) follows
  // 'B' (66) and the result is 1, while linguistic order puts a before b and gives -1. The same
  // pairs return for each string type, so that each type's own compare code is exercised.
  const std::vector<TTextCase> cases = {
      // Ordinal without a locale.
      {zktShortString, 0, false, 0, "abc", "abd", 0, -1},
      {zktShortString, 0, false, 0, "ab", "abc", 0, -1},
      {zktShortString, 0, false, 0, "ABC", "abc", 0, -1},
      {zktShortString, 0, true, 0, "ABC", "abc", 0, 0},
      {zktShortString, 0, false, 0, "apple", "Banana", 0, 1},
      {zktShortString, 0, false, 0, "abX", "abY", 2, 0},
      {zktShortString, 0, false, 0, "abX", "abY", 3, -1},
      {zktShortString, 0, false, 0, "ab", "abc", kFirst, 0},
      {zktShortString, 0, false, 0, "abc", "ab", kFirst, 1},
      {zktShortString, 0, false, 0, "abc", "ab", kSecond, 0},
      {zktShortString, 0, true, 0, "ABx", "aby", 2, 0},
      // OverrideLengthChars 3 keeps "abc" of both.
      {zktShortString, 0, false, 3, "abcdef", "abcxyz", 0, 0},
      {zktShortString, 0, false, 3, "abcdef", "abdxyz", 0, -1},
      // With a locale: linguistic order.
      {zktShortString, 1033, false, 0, "apple", "Banana", 0, -1},
      {zktShortString, 1033, true, 0, "ABC", "abc", 0, 0},
      {zktShortString, 1033, false, 0, "abX", "abY", 2, 0},
      {zktShortString, 1033, false, 0, "ab", "abc", kFirst, 0},
      {zktShortString, 1033, false, 3, "abcdef", "abcxyz", 0, 0},
      // Null-terminated strings.
      {zktNullString, 0, false, 0, "abc", "abd", 0, -1},
      {zktNullString, 0, false, 0, "ab", "abc", 0, -1},
      {zktNullString, 0, true, 0, "ABC", "abc", 0, 0},
      {zktNullString, 0, false, 0, "abX", "abY", 2, 0},
      {zktNullString, 0, true, 0, "ABx", "aby", 2, 0},
      {zktNullString, 0, false, 0, "ab", "abc", kFirst, 0},
      {zktNullString, 0, false, 0, "abc", "ab", kSecond, 0},
      {zktNullString, 0, false, 3, "abcdef", "abcxyz", 0, 0},
      {zktNullString, 1033, false, 0, "apple", "Banana", 0, -1},
      {zktNullString, 1033, true, 0, "ABC", "abc", 0, 0},
      {zktNullString, 1033, false, 0, "abX", "abY", 2, 0},
      {zktNullString, 1033, false, 0, "abc", "ab", kSecond, 0},
      // Wide strings go through the collator even without a locale.
      {zktWideString, 0, false, 0, "apple", "Banana", 0, -1},
      {zktWideString, 0, true, 0, "ABC", "abc", 0, 0},
      {zktWideString, 0, false, 0, "ABC", "abc", 0, 1},
      {zktWideString, 0, false, 0, "abX", "abY", 2, 0},
      {zktWideString, 0, false, 0, "ab", "abc", kFirst, 0},
      {zktWideString, 1033, false, 3, "abcdef", "abcxyz", 0, 0},
  };
  for (const TTextCase& c : cases) {
    // The text key field is required by the unchecked cast two lines below.
    TOneField f(c.type, 10, 0, true);
    if (c.lcid) f.table.SetFieldLocale(f.field, c.lcid);
    static_cast<TzkTextKeyFieldDescriptor*>(f.keyField)->SetIgnoreCase(c.ignoreCase);
    f.keyField->SetOverrideLengthChars(c.overrideChars);
    auto e = f.Engine();
    auto value = [&](const std::string& s) {
      // Widens char by char, which is right only for ASCII texts such as those in the table.
      return c.type == zktWideString ? WStr(std::u16string(s.begin(), s.end())) : Str(s);
    };
    const auto ra = f.Record(value(c.a)), rb = f.Record(value(c.b));
    const std::string what = std::string(zkFieldTypeEnumName(c.type)) + " '" + c.a + "' '" + c.b + "' lcid " +
                             std::to_string(c.lcid) + " partial " + std::to_string(c.partial);
    TBytes ka(static_cast<size_t>(e->GetKeySize())), kb(ka.size());
    e->BuildKeyField(f.Image(ra), ka.data());
    e->BuildKeyField(f.Image(rb), kb.data());
    // Partial rows are checked in the given argument order only, since the two length constants
    // mean something else when the arguments are swapped.
    if (c.partial == 0) {
      EXPECT_EQ(Sign(e->CompareKeys(ka.data(), kb.data())), c.expected) << what;
      // The records still hold the full texts. With an override of 3, "abcdef" and "abcxyz" must
      // be equal here as well, so the record compare has to stop at the key's length.
      EXPECT_EQ(Sign(e->CompareRecordFields(f.Image(ra), f.Image(rb))), c.expected) << what;
    } else {
      EXPECT_EQ(Sign(e->ComparePartialKeys(ka.data(), kb.data(), c.partial)), c.expected) << what;
      EXPECT_EQ(Sign(e->ComparePartialRecordFields(f.Image(ra), f.Image(rb), c.partial)), c.expected) << what;
    }
  }
}

TEST(KeyFieldEngine, ShortenedShortStringKeepsLeadingCharacters) {
  TOneField f(zktShortString, 10);
  f.keyField->SetOverrideLengthChars(3);
  auto e = f.Engine();
  // One length byte plus three characters.
  EXPECT_EQ(e->GetKeySize(), 4);
  EXPECT_FALSE(e->GetSameImage());
  const auto record = f.Record(Str("abcdef"));
  // The 0xCC fill makes any byte that BuildKeyField leaves unwritten show up in the comparison
  // below.
  TBytes key(4, 0xCC);
  e->BuildKeyField(f.Image(record), key.data());
  // The length byte must be cut down to 3 as well. Copying the record's 6 would claim text beyond
  // the end of the key.
  EXPECT_EQ(key, (TBytes{3, 'a', 'b', 'c'}));
  TzkVariant value;
  e->KeyFieldToVariant(key.data(), value);
  EXPECT_EQ(value.AsAnsiString(), "abc");
}

// cp932 bytes of a text.
std::string Sjis(std::u16string_view text) { return zkWideToAnsi(text, 932); }

TEST(KeyFieldEngine, DoubleByteTruncateKeepsWholeCharacters) {
  const std::string text = Sjis(u"\u65E5\u672C\u8A9E\u30C6");  // four double-byte characters
  // The kept lengths below are taken as byte prefixes of this text, which is valid only if each
  // character really takes two bytes.
  ASSERT_EQ(text.size(), 8u);
  struct TCase {
    TzkFieldType type;
    int32_t overrideBytes;
    size_t keptBytes;
  };
  // Three characters asked for; the key holds 3 text bytes (one character
  // fits), or 6 with OverrideLengthBytes 7 (all three fit).
  for (const TCase& c : {TCase{zktShortString, 0, 2}, TCase{zktShortString, 7, 6}, TCase{zktNullString, 0, 2},
                         TCase{zktNullString, 7, 6}}) {
    TOneField f(c.type, 10);
    // This locale brings a double-byte code page, where cutting at a fixed byte count can split a
    // character. With 3 text bytes the second character would lose its second half, so only 2
    // bytes may be kept.
    f.table.SetFieldLocale(f.field, 1041);
    f.keyField->SetOverrideLengthChars(3);
    f.keyField->SetOverrideLengthBytes(c.overrideBytes);
    auto e = f.Engine();
    EXPECT_FALSE(e->GetSameImage());
    const auto record = f.Record(WStr(u"\u65E5\u672C\u8A9E\u30C6"));
    TBytes key(static_cast<size_t>(e->GetKeySize()), 0xCC);
    e->BuildKeyField(f.Image(record), key.data());
    std::string kept;
    if (c.type == zktShortString) {
      // A short string carries its length in byte 0, whereas the null-terminated form below is
      // read up to its zero, which BuildKeyField must therefore have written.
      kept.assign(reinterpret_cast<const char*>(key.data() + 1), key[0]);
    } else {
      kept.assign(reinterpret_cast<const char*>(key.data()));
    }
    EXPECT_EQ(kept, text.substr(0, c.keptBytes)) << zkFieldTypeEnumName(c.type) << " " << c.overrideBytes;
    // The rest of the slot is zero.
    const size_t used = c.type == zktShortString ? 1 + kept.size() : kept.size();
    // Without the zero fill, equal texts could give keys with different bytes. A 4-byte short
    // string key that keeps one character has a length byte, two text bytes and one zero here.
    for (size_t i = used; i < key.size(); ++i) EXPECT_EQ(key[i], 0) << i;
  }
}

TEST(KeyFieldEngine, ConvertBuildRecodesIntoTheKeyCodePage) {
  // The field stores cp1251 (Russian); the key field's own locale keeps
  // cp1252: the euro sign is $88 in one and $80 in the other.
  TOneField f(zktShortString, 10);
  f.table.SetFieldLocale(f.field, 1049);
  // Gives the key field a locale of its own, so storage and key code pages differ and the field's
  // bytes cannot be copied into the key as they are.
  f.keyField->AddLocaleDescriptor()->SetLocale(1033);
  auto e = f.Engine();
  EXPECT_EQ(e->GetStorageCodePage(), 1251);
  EXPECT_EQ(e->GetKeyCodePage(), 1252);
  EXPECT_FALSE(e->GetSameImage());
  const auto record = f.Record(WStr(u"\u20AC5"));
  // Confirms the starting point: byte 0 is the length and byte 1 the euro sign in the field's code
  // page. The key must then hold 0x80 at the same place, while '5' is the same in both.
  ASSERT_EQ(f.Image(record)[1], 0x88);
  TBytes key(static_cast<size_t>(e->GetKeySize()), 0xCC);
  e->BuildKeyField(f.Image(record), key.data());
  EXPECT_EQ(key[0], 2);
  EXPECT_EQ(key[1], 0x80);
  EXPECT_EQ(key[2], '5');
}

TEST(KeyFieldEngine, MultiBytePartialCompareCountsCharacters) {
  TOneField f(zktShortString, 10, 0, true);
  f.table.SetFieldLocale(f.field, 1041);
  auto e = f.Engine();
  ASSERT_TRUE(e->KeyCodePageIsDoubleByte());
  const auto ra = f.Record(WStr(u"\u65E5\u672C"));        // 2 characters, 4 bytes
  const auto rb = f.Record(WStr(u"\u65E5\u672C\u8A9E"));  // 3 characters
  const auto rc = f.Record(WStr(u"\u65E5\u5927\u8A9E"));  // differs in the second
  // The length byte counts bytes, not characters: three characters make 6.
  ASSERT_EQ(f.Image(rb)[0], 6);
  TBytes ka(static_cast<size_t>(e->GetKeySize())), kb(ka.size()), kc(ka.size());
  e->BuildKeyField(f.Image(ra), ka.data());
  e->BuildKeyField(f.Image(rb), kb.data());
  e->BuildKeyField(f.Image(rc), kc.data());
  EXPECT_EQ(e->ComparePartialKeys(ka.data(), kb.data(), 2), 0);
  // The first two bytes are just the first character, which both texts share, so a compare that
  // counted bytes would return 0.
  EXPECT_NE(e->ComparePartialKeys(kb.data(), kc.data(), 2), 0);  // two characters, not two bytes
  EXPECT_EQ(e->ComparePartialKeys(kb.data(), kc.data(), 1), 0);
  // A partial length at least the text's character count compares the whole texts.
  EXPECT_EQ(Sign(e->ComparePartialKeys(ka.data(), kb.data(), 3)), -1);
  // The first argument has two characters, so only two are compared and the longer text matches.
  // With the arguments swapped all three count, and the longer text is greater.
  EXPECT_EQ(e->ComparePartialKeys(ka.data(), kb.data(), zkPartialLengthOfFirst), 0);
  EXPECT_EQ(Sign(e->ComparePartialKeys(kb.data(), ka.data(), zkPartialLengthOfFirst)), 1);

  // The keys built by the ascending engine are used again, so the direction here comes from the
  // compare and not from the key bytes.
  f.keyField->SetAscend(false);
  auto d = f.Engine();
  EXPECT_EQ(Sign(d->ComparePartialKeys(ka.data(), kb.data(), 3)), 1);
}

TEST(KeyFieldEngine, NumbersOnlyKeepsDigits) {
  for (TzkFieldType type : {zktShortString, zktNullString, zktWideString}) {
    TOneField f(type, 10);
    f.keyField->SetKeyFieldEngine("NumbersOnly");
    auto e = f.Engine();
    EXPECT_FALSE(e->GetSameImage());
    // Letters and punctuation are dropped, so the key no longer holds the field's value and cannot
    // stand in for the record.
    EXPECT_FALSE(e->AllowsKeyIteration());
    auto value = [&](std::string s) {
      return type == zktWideString ? WStr(std::u16string(s.begin(), s.end())) : Str(s);
    };
    // The digits left are 123, 123 and 124, so the first two records are equal despite their
    // different texts and the third sorts after them.
    const auto ra = f.Record(value("A1-B2 3")), rb = f.Record(value("123")), rc = f.Record(value("x12-4"));
    TBytes key(static_cast<size_t>(e->GetKeySize()));
    e->BuildKeyField(f.Image(ra), key.data());
    TzkVariant text;
    e->KeyFieldToVariant(key.data(), text);
    EXPECT_EQ(text.AsAnsiString(), "123") << zkFieldTypeEnumName(type);
    // Records compare by their digits, not by their raw text.
    ExpectOrder(*e, f.Image(ra), f.Image(rb), 0, zkFieldTypeEnumName(type).data());
    ExpectOrder(*e, f.Image(ra), f.Image(rc), -1, zkFieldTypeEnumName(type).data());
    // Both digit strings begin with 12, so the partial length must count kept digits; the raw
    // texts already differ in their first character.
    EXPECT_EQ(e->ComparePartialRecordFields(f.Image(ra), f.Image(rc), 2), 0);
  }
}

TEST(KeyFieldEngine, NumbersOnlyOnAnotherTypeIsTheDefaultEngine) {
  TOneField f(zktInt32);
  // Keeping digits has a meaning only for text, so on an integer field this name must neither fail
  // nor change the key.
  f.keyField->SetKeyFieldEngine("NumbersOnly");
  auto e = f.Engine();
  EXPECT_TRUE(e->GetSameImage());
  // With identical record and key images a single compare procedure serves both.
  EXPECT_EQ(e->GetRecordCompareProc(), e->GetKeyCompareProc());
}

// Key images without a terminator inside exactly sized buffers: every scan
// stays inside the slot (AddressSanitizer reports any byte past it).
TEST(KeyFieldEngine, ScansStayInsideTheSlot) {
  struct TCase {
    TzkFieldType type;
    int32_t lcid;
  };
  for (const TCase& c : {TCase{zktShortString, 0}, TCase{zktShortString, 1033}, TCase{zktShortString, 1041},
                         TCase{zktNullString, 0}, TCase{zktNullString, 1033}, TCase{zktNullString, 1041},
                         TCase{zktWideString, 0}}) {
    TOneField f(c.type, 5);
    if (c.lcid) f.table.SetFieldLocale(f.field, c.lcid);
    auto e = f.Engine();
    const size_t size = static_cast<size_t>(e->GetKeySize());
    // Allocated at exactly the slot size, so the first byte read past the slot is already outside
    // the allocation.
    auto a = std::make_unique<uint8_t[]>(size), b = std::make_unique<uint8_t[]>(size);
    std::memset(a.get(), 'x', size);  // a length byte of 'x' (120) in a 6-byte slot
    std::memset(b.get(), 'x', size);
    const std::string what = std::string(zkFieldTypeEnumName(c.type)) + " " + std::to_string(c.lcid);
    EXPECT_EQ(e->CompareKeys(a.get(), b.get()), 0) << what;
    // Key-sized buffers can stand in for field images here because no length override makes the
    // key shorter than the field.
    EXPECT_EQ(e->CompareRecordFields(a.get(), b.get()), 0) << what;
    // 100 is more than any slot here can hold, and the two constants draw the length from the
    // damaged images themselves. Each result must be 0, as both buffers hold the same bytes.
    for (int32_t partial : {1, 100, zkPartialLengthOfFirst, zkPartialLengthOfSecond}) {
      EXPECT_EQ(e->ComparePartialKeys(a.get(), b.get(), partial), 0) << what << " " << partial;
    }
    auto key = std::make_unique<uint8_t[]>(size);
    // Building and reading back have no expected value; what matters is that neither leaves its
    // buffer.
    e->BuildKeyField(a.get(), key.get());
    TzkVariant value;
    e->KeyFieldToVariant(key.get(), value);
  }
}

TEST(KeyFieldEngine, NullBehaviourFlags) {
  struct TCase {
    TzkNullBehaviour behaviour;
    // Expected flags for one behaviour and direction. nbTop keeps nulls first in either direction,
    // while nbAsAscend lets them follow it: first when ascending, last when descending.
    bool ascend, nullsLast, filterNulls, filterValues;
  };
  for (const TCase& c : {TCase{nbTop, true, false, false, false}, TCase{nbTop, false, false, false, false},
                         TCase{nbBottom, true, true, false, false}, TCase{nbAsAscend, true, false, false, false},
                         TCase{nbAsAscend, false, true, false, false}, TCase{nbFilterNull, true, false, true, false},
                         TCase{nbFilterNonNull, true, false, false, true}}) {
    TOneField f(zktInt32);
    // Behaviour and direction are both set before the engine is created, because nullsLast can
    // depend on the pair.
    f.keyField->SetNullBehaviour(c.behaviour);
    f.keyField->SetAscend(c.ascend);
    auto e = f.Engine();
    EXPECT_EQ(e->GetNullsLast(), c.nullsLast) << int(c.behaviour) << c.ascend;
    EXPECT_EQ(e->GetFilterNulls(), c.filterNulls);
    EXPECT_EQ(e->GetFilterValues(), c.filterValues);
  }
}

TEST(KeyFieldEngine, ComparisonIdentityForTheOptimizer) {
  {
    TOneField f(zktShortString, 10, 0, true);
    // The returned reference is the field's own locale descriptor, so the flag set on it must show
    // up in the engine's compare flags.
    TzkLocaleDescriptor& locale = f.table.SetFieldLocale(f.field, 1031);
    locale.SetIgnoreNonSpace(true);
    auto e = f.Engine();
    EXPECT_EQ(e->GetLocale(), 1031);
    EXPECT_EQ(e->GetCompareFlags(), NORM_IGNORENONSPACE);
    EXPECT_FALSE(e->GetIgnoreCase());
    // Having the same image is not enough for key iteration: the bytes match the field, yet texts
    // that differ only in an accent compare equal.
    EXPECT_TRUE(e->GetSameImage());
    EXPECT_FALSE(e->AllowsKeyIteration());  // the compare folds accents
  }
  {
    TOneField f(zktShortString, 10, 0, true);
    static_cast<TzkTextKeyFieldDescriptor*>(f.keyField)->SetIgnoreCase(true);
    auto e = f.Engine();
    EXPECT_TRUE(e->GetIgnoreCase());
    // Ignoring case blocks iteration in the same way, since "ABC" and "abc" are equal to the
    // engine but are different values.
    EXPECT_FALSE(e->AllowsKeyIteration());
  }
  {
    TOneField f(zktShortString, 10);
    EXPECT_TRUE(f.Engine()->AllowsKeyIteration());
    // Four characters of a ten-character field cannot give back the full value, so the new engine
    // must refuse iteration.
    f.keyField->SetOverrideLengthChars(4);
    EXPECT_FALSE(f.Engine()->AllowsKeyIteration());
  }
  // The temporary lives until the end of the full expression, so the descriptor is still there
  // while the engine is asked.
  EXPECT_TRUE(TOneField(zktInt64).Engine()->AllowsKeyIteration());
}

TEST(KeyFieldEngine, FieldInfoAnswersKeyUnits) {
  TOneField f(zktWideString, 20);
  f.keyField->SetOverrideLengthChars(5);
  auto e = f.Engine();
  // Asked through the field interface, the engine must describe the key and not the field: 5
  // units, although the field has 20.
  IzkFieldInfo& info = *e;
  EXPECT_EQ(info.GetFieldType(), zktWideString);
  EXPECT_EQ(info.GetUnits(), 5);
  // Five characters and a terminator at two bytes each: (5 + 1) * 2 = 12.
  EXPECT_EQ(e->GetKeySize(), 12);
  const auto record = f.Record(WStr(u"abcdefgh"));
  TBytes key(12, 0xCC);
  e->BuildKeyField(f.Image(record), key.data());
  TzkVariant value;
  e->KeyFieldToVariant(key.data(), value);
  // Reading stops after five characters only if the terminator was written over the 0xCC fill.
  EXPECT_EQ(value.AsWideString(), u"abcde");
}

}  // namespace
