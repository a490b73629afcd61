// Text-to-text, character, GUID and byte-array conversions.
#include <gtest/gtest.h>

#include <set>

#include "zkllRandom.h"
#include "zksdFieldMapperTextTestUtils.h"
#include "zksrFieldMapper.h"

namespace {

// Refused conversions in these tests are compared with this one code, the 10002 of the comments
// further down. A conversion that succeeds returns 0.
constexpr TzkErrorCode kTextLoss = zkErrInvalidFieldTransformation;

std::string ModeName(TMode mode) { return mode == TMode::BestFit ? "best fit" : "checking"; }

// ---- Registry ------------------------------------------------------------------------------

TEST(TextMapperRegistry, EveryPairOfTheMatrixWithACharacterTextGuidOrByteArraySideHasItsClass) {
  // Class infos are compared by address, so the scan below recognises a mapper whatever it is
  // called. The BLOB mappers are left out of this set and are counted by inheritance instead.
  std::set<const TzkClassInfo*> own;
  for (const TzkClassInfo* cls :
       {&TzkCharMapper::StaticClassInfo(), &TzkWideCharMapper::StaticClassInfo(), &TzkGuidMapper::StaticClassInfo(),
        &TzkByteArrayMapper::StaticClassInfo(), &TzkShortStringMapper::StaticClassInfo(),
        &TzkNullStringMapper::StaticClassInfo(), &TzkWideStringMapper::StaticClassInfo(),
        &TzkShortStringToShortStringMapper::StaticClassInfo(), &TzkShortStringToNullStringMapper::StaticClassInfo(),
        &TzkNullStringToNullStringMapper::StaticClassInfo(), &TzkNullStringToShortStringMapper::StaticClassInfo(),
        &TzkWideStringToAnsiStringMapper::StaticClassInfo(), &TzkAnsiStringToWideStringMapper::StaticClassInfo(),
        &TzkWideStringToWideStringMapper::StaticClassInfo()}) {
    own.insert(cls);
  }
  std::set<const TzkClassInfo*> blob;
  int ownPairs = 0, blobPairs = 0;
  // The scan casts plain integers to field types, so it covers the matrix only while the enum runs
  // without gaps from 0 to zkFieldTypeCount - 1.
  for (int s = 0; s < zkFieldTypeCount; ++s) {
    for (int t = 0; t < zkFieldTypeCount; ++t) {
      for (const auto* cls : TzkBaseFieldMapper::GetMappings(static_cast<TzkFieldType>(s), static_cast<TzkFieldType>(t))) {
        // Registrations are counted, not cells: a cell served by two classes of the set adds 2.
        if (own.count(cls)) ++ownPairs;
        if (cls->InheritsFrom(TzkBlobMapper::StaticClassInfo())) ++blobPairs;
      }
    }
  }
  // These totals pin the registration tables. A pair added or dropped moves one of them and the
  // number here has to follow. A pair handed from one class of the set to another leaves the total
  // alone, which is why the samples below name the serving class.
  EXPECT_EQ(ownPairs, 127);
  EXPECT_EQ(blobPairs, 40);
  // Samples: which class serves a cell, and cells nobody serves.
  auto only = [](TzkFieldType s, TzkFieldType t) {
    // A cell with exactly one mapper gives the class name, otherwise the number of mappers as
    // text. So "0" stands for a pair nobody serves, and a cell registered twice would show up as
    // "2" instead of passing under the first name.
    const auto cell = TzkBaseFieldMapper::GetMappings(s, t);
    return cell.size() == 1 ? std::string(cell[0]->Name()) : std::to_string(cell.size());
  };
  EXPECT_EQ(only(zktNullString, zktShortString), "TzkNullStringToShortStringMapper");
  EXPECT_EQ(only(zktWideString, zktNullString), "TzkWideStringToAnsiStringMapper");
  EXPECT_EQ(only(zktShortString, zktDateTime), "TzkShortStringMapper");
  EXPECT_EQ(only(zktBlobMemo, zktBlobWideMemo), "TzkBlobMemoToBlobWideMemoMapper");
  EXPECT_EQ(only(zktGuid, zktGuid), "TzkGuidMapper");
  EXPECT_EQ(only(zktChar, zktDate), "0");
  EXPECT_EQ(only(zktWideString, zktFmtBCD), "0");
  EXPECT_EQ(only(zktGuid, zktInt32), "0");
  EXPECT_EQ(only(zktByteArray, zktBlob), "0");
}

// ---- Text to text ---------------------------------------------------------------------------

// "ab" and two blanks from a variable-length field: a fixed-length target
// drops the blanks, a variable-length one keeps them; in every pair, with
// and without translation, in both modes.
TEST(TextToText, TrailingBlanksAreTrimmedOnlyIntoFixedLengthTargets) {
  struct TCase {
    TzkFieldType source, target;
    TzkLCID sourceLcid, targetLcid;
  };
  // The pairs cover both 8-bit forms and WideString. Locales that are equal or absent give plain
  // copies, while 1033 against 1049, or a WideString on one side only, brings in a code page
  // translation.
  const TCase cases[] = {
      {zktShortString, zktShortString, 0, 0},       {zktShortString, zktNullString, 1033, 1033},
      {zktNullString, zktShortString, 1033, 1049},  {zktNullString, zktNullString, 1049, 1033},
      {zktWideString, zktShortString, 0, 1033},     {zktShortString, zktWideString, 1033, 0},
      {zktWideString, zktWideString, 0, 0},
  };
  for (const TCase& c : cases) {
    for (TMode mode : {TMode::Check, TMode::BestFit}) {
      // For a text target the decimals value carries the fixed-length mark: 0 is a variable-length
      // field, 10 a fixed-length one. The source is built with 0 throughout, so its blanks count
      // as data.
      for (int32_t decimals : {0, 10}) {
        TMapperTables tables;
        const TzkFieldDescriptor* source = tables.Source({c.source, 10, 0, c.sourceLcid});
        const TzkFieldDescriptor* target = tables.Target({c.target, 10, decimals, c.targetLcid});
        SCOPED_TRACE(testing::Message() << zkFieldTypeEnumName(c.source) << " -> " << zkFieldTypeEnumName(c.target) << " "
                                        << ModeName(mode) << " decimals " << decimals);
        auto mapper = TMapperTables::Mapper(*source, *target, mode);
        ASSERT_TRUE(mapper);
        // Four characters fit easily into the capacity of 10 on both sides, so nothing but the
        // trimming can change the text.
        const TConverted r = Convert(*mapper, TextImage(*source, "ab  "), *target);
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(FieldText(*target, r.target), decimals > 0 ? "ab" : "ab  ");
      }
    }
  }
}

// A 12-character value into a capacity of 10: best fit keeps the first 10,
// checking refuses; exactly 10 characters convert in both modes.
TEST(TextToText, LongerValuesAreCutInBestFitAndRefusedWhenChecking) {
  struct TCase {
    TzkFieldType source, target;
    TzkLCID sourceLcid, targetLcid;
    // Tells whether the pair goes through a decoded form, which decides what a refused conversion
    // leaves in the target. It is false between 8-bit fields when the locales agree or one is
    // missing, and from WideString to WideString; it is true for 1033 against 1049 and between
    // WideString and an 8-bit type.
    bool translates;
  };
  const TCase cases[] = {
      {zktShortString, zktShortString, 0, 0, false},     {zktShortString, zktNullString, 0, 0, false},
      {zktNullString, zktNullString, 1033, 1033, false},  {zktNullString, zktShortString, 1033, 0, false},
      {zktNullString, zktNullString, 1033, 1049, true},   {zktShortString, zktShortString, 1049, 1033, true},
      {zktWideString, zktShortString, 0, 0, true},        {zktWideString, zktNullString, 0, 1049, true},
      {zktShortString, zktWideString, 0, 0, true},        {zktNullString, zktWideString, 1049, 0, true},
      {zktWideString, zktWideString, 0, 0, false},
  };
  for (const TCase& c : cases) {
    for (TMode mode : {TMode::Check, TMode::BestFit}) {
      TMapperTables tables;
      // The source holds 20 characters, so the 12-character value arrives whole and the target's
      // 10 is the limit under test.
      const TzkFieldDescriptor* source = tables.Source({c.source, 20, 0, c.sourceLcid});
      const TzkFieldDescriptor* target = tables.Target({c.target, 10, 0, c.targetLcid});
      SCOPED_TRACE(testing::Message() << zkFieldTypeEnumName(c.source) << " -> " << zkFieldTypeEnumName(c.target) << " "
                                      << ModeName(mode));
      auto mapper = TMapperTables::Mapper(*source, *target, mode);
      ASSERT_TRUE(mapper);
      // The boundary itself: 10 characters into a capacity of 10 is no loss, so both modes must
      // return 0. An off-by-one in the length comparison would show here and not with the
      // 12-character value.
      const TConverted exact = Convert(*mapper, TextImage(*source, "abcdefghij"), *target);
      EXPECT_EQ(exact.code, 0u);
      EXPECT_EQ(FieldText(*target, exact.target), "abcdefghij");

      // The target starts as a text of its own so "untouched" and "emptied"
      // can be told apart.
      TBytes before = TextImage(*target, "old");
      const TBytes longer = TextImage(*source, "abcdefghijkl");
      TConverted r;
      r.target = before;
      // The mapper is called directly because the target must already hold "old"; the Convert
      // helper builds a target of its own.
      r.code = mapper->Convert(longer.data(), r.target.data());
      if (mode == TMode::BestFit) {
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(FieldText(*target, r.target), "abcdefghij");
      } else {
        EXPECT_EQ(r.code, kTextLoss);
        // Translating conversions leave the target empty, the others untouched.
        EXPECT_EQ(FieldText(*target, r.target), c.translates ? "" : "old");
      }
    }
  }
}

// A character that the target code page lacks is replaced by a question mark and still returns 0,
// even when checking. In text conversions the refusals come from length, so a code of 0 does not
// promise that the text can be converted back.
TEST(TextToText, CodePagesTranslateThroughUtf16) {
  TMapperTables tables;
  const TzkFieldDescriptor* latin = tables.Source({zktShortString, 10, 0, 1033});    // 1252
  const TzkFieldDescriptor* cyrillic = tables.Source({zktNullString, 10, 0, 1049});  // 1251
  const TzkFieldDescriptor* toCyrillic = tables.Target({zktNullString, 10, 0, 1049});
  const TzkFieldDescriptor* toWide = tables.Target({zktWideString, 10});
  const TzkFieldDescriptor* toLatin = tables.Target({zktShortString, 10, 0, 1033});

  // "aÄ" in 1252: Ä has no form in 1251 and becomes "?" (not data loss).
  auto mapper = TMapperTables::Mapper(*latin, *toCyrillic, TMode::Check);
  TConverted r = Convert(*mapper, ShortStringImage("a\xC4", latin->GetLength()), *toCyrillic);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(FieldText(*toCyrillic, r.target), "a?");

  // "Жa" in 1251 into a WideString and back into 1252.
  mapper = TMapperTables::Mapper(*cyrillic, *toWide, TMode::Check);
  // The literal is written in two parts because a hex escape swallows all hex digits after it, and
  // "a" is one. Byte C6 is U+0416 in 1251; it survives in the WideString but has no form in 1252,
  // hence the "?" further down.
  r = Convert(*mapper, NullStringImage("\xC6" "a", cyrillic->GetLength()), *toWide);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(WideText(*toWide, r.target), u"\u0416a");
  mapper = TMapperTables::Mapper(*cyrillic, *toLatin, TMode::BestFit);
  r = Convert(*mapper, NullStringImage("\xC6" "a", cyrillic->GetLength()), *toLatin);
  EXPECT_EQ(FieldText(*toLatin, r.target), "?a");

  // Fields without a locale are never translated between 8-bit types.
  const TzkFieldDescriptor* plain = tables.Source({zktShortString, 10});
  mapper = TMapperTables::Mapper(*plain, *toCyrillic, TMode::Check);
  // The cast is valid because both sides are text fields, which are served by text-to-text
  // classes. With no locale on the source there is no code page to decode from, so byte C4 arrives
  // unchanged although it means another letter in the target's 1251.
  EXPECT_FALSE(static_cast<TzkTextToTextMapper&>(*mapper).Translates());
  r = Convert(*mapper, ShortStringImage("a\xC4", plain->GetLength()), *toCyrillic);
  EXPECT_EQ(FieldText(*toCyrillic, r.target), "a\xC4");
}

// Japanese (932): two bytes for each kana. Best fit drops whole characters
// until the bytes fit; never half a character.
TEST(TextToText, DoubleByteTargetsAreNeverCutInsideACharacter) {
  TMapperTables tables;
  const TzkFieldDescriptor* wide = tables.Source({zktWideString, 20});
  const TzkFieldDescriptor* japanese = tables.Source({zktShortString, 20, 0, 1041});
  // Sizes of 8-bit text count bytes, not characters. A capacity of 4 or 5 therefore ends in the
  // middle of a kana for the inputs below, which is the case wanted.
  const TzkFieldDescriptor* nullTarget = tables.Target({zktNullString, 4, 0, 1041});
  const TzkFieldDescriptor* shortTarget = tables.Target({zktShortString, 5, 0, 1041});
  // The byte counts and expected bytes below hold for code page 932 alone, so the test stops here
  // if locale 1041 maps to anything else.
  ASSERT_EQ(nullTarget->GetStorageCodePage(), 932);

  auto mapper = TMapperTables::Mapper(*wide, *nullTarget, TMode::BestFit);
  // The input needs 1 + 2 + 2 + 2 = 7 bytes. After "a" and one kana 3 bytes are used, and the next
  // kana would need 5, so the fourth byte stays unused rather than taking a lone lead byte.
  TConverted r = Convert(*mapper, WideStringImage(u"a\u3042\u3044\u3046", wide->GetLength()), *nullTarget);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(FieldText(*nullTarget, r.target), "a\x82\xA0");  // "a" and the first kana: 3 of 4 bytes

  mapper = TMapperTables::Mapper(*wide, *nullTarget, TMode::Check);
  // The target is filled with 0x55 beforehand, so a zero in its first byte proves that the refused
  // conversion wrote the empty text itself.
  r = Convert(*mapper, WideStringImage(u"a\u3042\u3044\u3046", wide->GetLength()), *nullTarget, 0x55);
  EXPECT_EQ(r.code, kTextLoss);
  EXPECT_EQ(r.target[0], 0);

  // Same code page, shorter target: translated so that the cut falls
  // between characters (5 bytes hold two kana, not two and a half).
  mapper = TMapperTables::Mapper(*japanese, *shortTarget, TMode::BestFit);
  EXPECT_TRUE(static_cast<TzkTextToTextMapper&>(*mapper).Translates());
  // Six bytes go into a capacity of 5. A plain byte copy would end with a lone 0x82, the first
  // half of the third kana; translating stops at 4 bytes. This is why a pair with equal code pages
  // can still report that it translates.
  r = Convert(*mapper, ShortStringImage("\x82\xA0\x82\xA2\x82\xA4", japanese->GetLength()), *shortTarget);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(FieldText(*shortTarget, r.target), "\x82\xA0\x82\xA2");
}

// A source is read only within its field, whatever its bytes say.
TEST(TextToText, SourcesAreReadOnlyWithinTheirField) {
  TMapperTables tables;
  const TzkFieldDescriptor* shortSource = tables.Source({zktShortString, 5});
  const TzkFieldDescriptor* nullSource = tables.Source({zktNullString, 5});
  const TzkFieldDescriptor* wideSource = tables.Source({zktWideString, 3});
  // Room for 40 characters, far more than the sources hold. If a mapper read past its source
  // field, the surplus would appear in the result instead of being cut off by the target.
  const TzkFieldDescriptor* target = tables.Target({zktNullString, 40});
  TBytes damaged(static_cast<size_t>(shortSource->GetLength()), 'x');
  // The length byte claims 200 characters in a field of 5. The mapper has to limit it to the
  // field's size, which gives five "x".
  damaged[0] = 200;  // a length byte beyond the field
  auto mapper = TMapperTables::Mapper(*shortSource, *target, TMode::Check);
  EXPECT_EQ(FieldText(*target, Convert(*mapper, damaged, *target).target), "xxxxx");

  mapper = TMapperTables::Mapper(*nullSource, *target, TMode::Check);
  // No zero byte occurs in the field, so the search for the terminator must end at the field's
  // size: five characters come back.
  const TBytes unterminated(static_cast<size_t>(nullSource->GetLength()), 'y');
  EXPECT_EQ(FieldText(*target, Convert(*mapper, unterminated, *target).target), "yyyyy");

  mapper = TMapperTables::Mapper(*wideSource, *target, TMode::Check);
  TBytes wide(static_cast<size_t>(wideSource->GetLength()), 0);
  // Writes the low byte of each little-endian UTF-16 unit and leaves the high byte 0, giving units
  // of "z" with no terminating zero unit. Testing i + 1 against the size avoids the wrap-around
  // that size() - 1 would have on an empty buffer.
  for (size_t i = 0; i + 1 < wide.size(); i += 2) wide[i] = 'z';
  EXPECT_EQ(FieldText(*target, Convert(*mapper, wide, *target).target), "zzz");
}

// ---- Characters ----------------------------------------------------------------------------

TEST(CharacterMappers, CharIntoBooleanAndInt16) {
  struct TCase {
    char c;
    TzkFieldType target;
    TMode mode;
    TzkErrorCode code;
    int64_t value;  // Boolean: the stored byte
  };
  // For a Boolean target "T", "Y" and "1" store 0xFF and "N" and "0" store 0. Other characters are
  // refused when checking, while best fit reads them as numbers: "5" is not zero and so true, "t"
  // is no number and so false. The letters count for Boolean only, as "T" into Int16 is refused.
  const TCase cases[] = {
      {'T', zktBoolean, TMode::Check, 0, 0xFF},   {'T', zktBoolean, TMode::BestFit, 0, 0xFF},
      {'Y', zktBoolean, TMode::Check, 0, 0xFF},   {'N', zktBoolean, TMode::Check, 0, 0},
      {'1', zktBoolean, TMode::Check, 0, 0xFF},   {'0', zktBoolean, TMode::Check, 0, 0},
      {'t', zktBoolean, TMode::BestFit, 0, 0},    {'t', zktBoolean, TMode::Check, kTextLoss, 0},
      {'5', zktBoolean, TMode::BestFit, 0, 0xFF}, {'5', zktBoolean, TMode::Check, kTextLoss, 0},
      {'5', zktInt16, TMode::Check, 0, 5},        {'5', zktInt16, TMode::BestFit, 0, 5},
      {'x', zktInt16, TMode::BestFit, 0, 0},      {'x', zktInt16, TMode::Check, kTextLoss, 0},
      {'T', zktInt16, TMode::Check, kTextLoss, 0},
  };
  for (const TCase& c : cases) {
    TMapperTables tables;
    const TzkFieldDescriptor* source = tables.Source({zktChar});
    const TzkFieldDescriptor* target = tables.Target({c.target});
    SCOPED_TRACE(testing::Message() << "'" << c.c << "' into " << zkFieldTypeEnumName(c.target) << " " << ModeName(c.mode));
    auto mapper = TMapperTables::Mapper(*source, *target, c.mode);
    ASSERT_TRUE(mapper);
    const TConverted r = Convert(*mapper, {static_cast<uint8_t>(c.c)}, *target);
    EXPECT_EQ(r.code, c.code);
    // After a refusal only the code is compared; these cases make no promise about the target's
    // content.
    if (c.code == 0) {
      // A Boolean is read as one unsigned byte, so true compares as 255 and not as -1. Int16 is
      // loaded as little-endian, the byte order of the record.
      EXPECT_EQ(c.target == zktBoolean ? r.target[0] : zkLoadLEInt16(r.target.data()), c.value);
    }
  }
}

TEST(CharacterMappers, CharIntoNumbersCurrencyAndBcd) {
  TMapperTables tables;
  const TzkFieldDescriptor* source = tables.Source({zktChar});
  const TzkFieldDescriptor* currency = tables.Target({zktCurrency});
  const TzkFieldDescriptor* bcd = tables.Target({zktBCD, 3, 2});
  const TzkFieldDescriptor* single = tables.Target({zktSingle});
  auto mapper = TMapperTables::Mapper(*source, *currency, TMode::Check);
  // Currency is stored as an integer scaled by 10000, so the digit 7 becomes 70000. The BCD field
  // below stores the same integer although it declares 2 decimals: the declared decimals do not
  // change the scale.
  EXPECT_EQ(zkLoadLEInt64(Convert(*mapper, {'7'}, *currency).target.data()), 70000);
  mapper = TMapperTables::Mapper(*source, *bcd, TMode::Check);
  EXPECT_EQ(zkLoadLEInt64(Convert(*mapper, {'7'}, *bcd).target.data()), 70000);
  mapper = TMapperTables::Mapper(*source, *single, TMode::Check);
  EXPECT_EQ(zkLoadLEFloat(Convert(*mapper, {'7'}, *single).target.data()), 7.0f);
}

TEST(CharacterMappers, WideCharIntoScalars) {
  TMapperTables tables;
  const TzkFieldDescriptor* source = tables.Source({zktWideChar});
  const TzkFieldDescriptor* byte = tables.Target({zktByte});
  const TzkFieldDescriptor* boolean = tables.Target({zktBoolean});
  auto mapper = TMapperTables::Mapper(*source, *byte, TMode::Check);
  // The second argument is the image size in bytes: one UTF-16 unit, the whole of a WideChar
  // field. The result is the digit's value 7, not its character code 0x37.
  TConverted r = Convert(*mapper, WideStringImage(u"7", 2), *byte);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.target[0], 7);
  // No letter words for WideChar sources.
  mapper = TMapperTables::Mapper(*source, *boolean, TMode::Check);
  EXPECT_EQ(Convert(*mapper, WideStringImage(u"Y", 2), *boolean).code, kTextLoss);
  EXPECT_EQ(Convert(*mapper, WideStringImage(u"1", 2), *boolean).target[0], 0xFF);
  mapper = TMapperTables::Mapper(*source, *boolean, TMode::BestFit);
  // The 0x77 fill shows that best fit really stores false for an unreadable character and does not
  // simply leave the target as it was.
  r = Convert(*mapper, WideStringImage(u"Y", 2), *boolean, 0x77);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.target[0], 0);
}

TEST(CharacterMappers, WideCharIntoAByteArrayNeedsTwoBytes) {
  TMapperTables tables;
  const TzkFieldDescriptor* source = tables.Source({zktWideChar});
  const TzkFieldDescriptor* one = tables.Target({zktByteArray, 1});
  const TzkFieldDescriptor* two = tables.Target({zktByteArray, 2});
  for (TMode mode : {TMode::Check, TMode::BestFit}) {
    // The lengths are known from the descriptors, so the refusal comes when a mapper is requested:
    // no mapper exists for this pair. Best fit does not relax this, because half a UTF-16 unit
    // would be no character.
    EXPECT_FALSE(TMapperTables::Mapper(*source, *one, mode));
    auto mapper = TMapperTables::Mapper(*source, *two, mode);
    ASSERT_TRUE(mapper);
    // The two bytes are U+0416 in little-endian order and are copied as they stand, without any
    // code page.
    EXPECT_EQ(Convert(*mapper, {0x16, 0x04}, *two).target, (TBytes{0x16, 0x04}));
  }
  const TzkFieldDescriptor* charSource = tables.Source({zktChar});
  auto mapper = TMapperTables::Mapper(*charSource, *one, TMode::Check);
  EXPECT_EQ(Convert(*mapper, {'q'}, *one).target, (TBytes{'q'}));
}

// A character that needs more than one byte in the target code page cannot
// be a Char: checking refuses it (best fit: a zero byte from a WideChar);
// a translated Char source gives 10002 in both modes.
TEST(CharacterMappers, CharTargetsHoldExactlyOneByte) {
  TMapperTables tables;
  const TzkFieldDescriptor* wideChar = tables.Source({zktWideChar});
  const TzkFieldDescriptor* latinChar = tables.Source({zktChar, 0, 0, 1033});
  const TzkFieldDescriptor* japaneseChar = tables.Target({zktChar, 0, 0, 1041});
  // U+3042 takes two bytes in code page 932, so it cannot fit into a Char whatever the mode. The
  // plain "k" further down takes one byte and passes through the same mapper.
  const TBytes kana = WideStringImage(u"\u3042", 2);
  EXPECT_EQ(Convert(*TMapperTables::Mapper(*wideChar, *japaneseChar, TMode::Check), kana, *japaneseChar).code, kTextLoss);
  // The 0x55 fill tells a zero byte written by best fit from a target that was left alone.
  TConverted r = Convert(*TMapperTables::Mapper(*wideChar, *japaneseChar, TMode::BestFit), kana, *japaneseChar, 0x55);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.target[0], 0);
  r = Convert(*TMapperTables::Mapper(*wideChar, *japaneseChar, TMode::Check), WideStringImage(u"k", 2), *japaneseChar);
  EXPECT_EQ(r.target[0], 'k');

  // U+00D7 (x sign) is one byte in 1252 and two in 932.
  for (TMode mode : {TMode::Check, TMode::BestFit}) {
    auto mapper = TMapperTables::Mapper(*latinChar, *japaneseChar, mode);
    EXPECT_EQ(Convert(*mapper, {0xD7}, *japaneseChar).code, kTextLoss);
    EXPECT_EQ(Convert(*mapper, {'k'}, *japaneseChar).target[0], 'k');
  }
}

TEST(CharacterMappers, CharIntoTexts) {
  TMapperTables tables;
  const TzkFieldDescriptor* cyrillicChar = tables.Source({zktChar, 0, 0, 1049});
  const TzkFieldDescriptor* wide = tables.Target({zktWideString, 3});
  const TzkFieldDescriptor* latinShort = tables.Target({zktShortString, 3, 0, 1033});
  const TzkFieldDescriptor* cyrillicNull = tables.Target({zktNullString, 3, 0, 1049});
  // The same source byte C6 takes three routes: decoded to U+0416 for the WideString, replaced by
  // "?" for 1252, which lacks the letter, and kept as C6 where both sides use 1251.
  TConverted r = Convert(*TMapperTables::Mapper(*cyrillicChar, *wide, TMode::Check), {0xC6}, *wide);
  EXPECT_EQ(WideText(*wide, r.target), u"\u0416");
  r = Convert(*TMapperTables::Mapper(*cyrillicChar, *latinShort, TMode::Check), {0xC6}, *latinShort);
  EXPECT_EQ(FieldText(*latinShort, r.target), "?");
  r = Convert(*TMapperTables::Mapper(*cyrillicChar, *cyrillicNull, TMode::Check), {0xC6}, *cyrillicNull);
  EXPECT_EQ(FieldText(*cyrillicNull, r.target), "\xC6");
  // The zero byte gives a one-character ShortString, as stored tables hold.
  r = Convert(*TMapperTables::Mapper(*cyrillicChar, *latinShort, TMode::Check), {0}, *latinShort, 0x55);
  // The raw bytes are checked, a length of 1 followed by the zero character. With the 0x55 fill
  // both must have been written by the mapper.
  EXPECT_EQ(r.target[0], 1);
  EXPECT_EQ(r.target[1], 0);
}

// ---- GUID ------------------------------------------------------------------------------------

TEST(GuidMapper, TextFormAndLengthThresholds) {
  TGUID guid;
  // Later steps use the value as input and as expectation, so a failed parse ends the test here.
  ASSERT_TRUE(zkTryStringToGuid("{0123ABCD-4567-89EF-0011-223344556677}", guid));
  TBytes bytes(zkGuidSize);
  zkGuidToBytes(guid, bytes.data());
  struct TCase {
    TzkFieldType type;
    int32_t units;
    bool served;
  };
  // The text form has 38 characters: 32 hex digits, 4 hyphens and 2 braces. The 8-bit text fields
  // are served from 39 on, one more than the text needs, and WideString from 78, twice that
  // number. A byte array needs the 16 bytes of the value and may be longer.
  const TCase cases[] = {
      {zktShortString, 38, false}, {zktShortString, 39, true}, {zktNullString, 38, false},
      {zktNullString, 39, true},   {zktWideString, 77, false}, {zktWideString, 78, true},
      {zktByteArray, 15, false},   {zktByteArray, 16, true},   {zktByteArray, 20, true},
      {zktGuid, 0, true},
  };
  for (const TCase& c : cases) {
    for (TMode mode : {TMode::Check, TMode::BestFit}) {
      TMapperTables tables;
      const TzkFieldDescriptor* source = tables.Source({zktGuid});
      const TzkFieldDescriptor* target = tables.Target({c.type, c.units});
      SCOPED_TRACE(testing::Message() << zkFieldTypeEnumName(c.type) << "(" << c.units << ")");
      auto mapper = TMapperTables::Mapper(*source, *target, mode);
      // The thresholds are the same in both modes: a GUID is never cut, so best fit gets no mapper
      // for a short target either.
      EXPECT_EQ(static_cast<bool>(mapper), c.served);
      if (!mapper) continue;
      const TConverted r = Convert(*mapper, bytes, *target, 0xEE);
      EXPECT_EQ(r.code, 0u);
      if (c.type == zktGuid || c.type == zktByteArray) {
        // The comparison reads 16 bytes from the target without a bound of its own. That holds
        // because byte arrays below 16 were given no mapper and skipped above.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.target.begin()));
        // A longer array keeps its other bytes.
        for (size_t i = zkGuidSize; i < r.target.size(); ++i) EXPECT_EQ(r.target[i], 0xEE);
      } else {
        EXPECT_EQ(FieldText(*target, r.target), "{0123ABCD-4567-89EF-0011-223344556677}");
      }
    }
  }
}

// ---- Byte arrays -----------------------------------------------------------------------------

TEST(ByteArrayMapper, ArraysOfOtherLengths) {
  TMapperTables tables;
  const TzkFieldDescriptor* four = tables.Source({zktByteArray, 4});
  const TzkFieldDescriptor* eight = tables.Source({zktByteArray, 8});
  const TzkFieldDescriptor* toEight = tables.Target({zktByteArray, 8});
  const TzkFieldDescriptor* toFour = tables.Target({zktByteArray, 4});
  const TzkFieldDescriptor* guid = tables.Target({zktGuid});
  for (TMode mode : {TMode::Check, TMode::BestFit}) {
    // A shorter array fills only the start of the target. The remaining bytes keep the 0xEE fill,
    // so no zero padding may be expected from this mapper.
    const TConverted r = Convert(*TMapperTables::Mapper(*four, *toEight, mode), {1, 2, 3, 4}, *toEight, 0xEE);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.target, (TBytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
  }
  // Checking refuses the pair as a whole when the mapper is requested, because eight bytes can
  // never fit into four. Best fit gets a mapper and keeps the first four.
  EXPECT_FALSE(TMapperTables::Mapper(*eight, *toFour, TMode::Check));
  EXPECT_EQ(Convert(*TMapperTables::Mapper(*eight, *toFour, TMode::BestFit), {1, 2, 3, 4, 5, 6, 7, 8}, *toFour).target,
            (TBytes{1, 2, 3, 4}));
  // Into a GUID: checking needs 16 bytes.
  EXPECT_FALSE(TMapperTables::Mapper(*eight, *guid, TMode::Check));
  const TConverted r = Convert(*TMapperTables::Mapper(*eight, *guid, TMode::BestFit), {1, 2, 3, 4, 5, 6, 7, 8}, *guid);
  EXPECT_EQ(TBytes(r.target.begin(), r.target.begin() + 9), (TBytes{1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

TEST(ByteArrayMapper, ArraysAsText) {
  TMapperTables tables;
  const TzkFieldDescriptor* ten = tables.Source({zktByteArray, 10});
  const TzkFieldDescriptor* shortText = tables.Target({zktShortString, 20});
  const TBytes abc = {'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0};
  // Without translation the zero bytes are copied like any other byte.
  TConverted r = Convert(*TMapperTables::Mapper(*ten, *shortText, TMode::Check), abc, *shortText);
  EXPECT_EQ(r.code, 0u);
  // The length is passed explicitly, since a string built from the literal alone would end at its
  // first zero byte. The text has 10 characters, not 3.
  EXPECT_EQ(FieldText(*shortText, r.target), std::string("abc\0\0\0\0\0\0\0", 10));
  // Checking needs a text target longer than the array.
  const TzkFieldDescriptor* shortNine = tables.Target({zktShortString, 9});
  EXPECT_FALSE(TMapperTables::Mapper(*ten, *shortNine, TMode::Check));
  // Best fit fills the nine places: "abc" and six of the seven zero bytes.
  EXPECT_EQ(FieldText(*shortNine, Convert(*TMapperTables::Mapper(*ten, *shortNine, TMode::BestFit), abc, *shortNine).target),
            std::string("abc\0\0\0\0\0\0", 9));
  // Into a WideString: the text decoded; an array starting with a zero byte
  // is the empty text.
  const TzkFieldDescriptor* wide = tables.Target({zktWideString, 10});
  // Decoding ends at the first zero byte, so the result is two characters. The untranslated copy
  // into 8-bit text above keeps such zeros instead.
  r = Convert(*TMapperTables::Mapper(*ten, *wide, TMode::Check), {'h', 'i', 0, 0, 0, 0, 0, 0, 0, 0}, *wide);
  EXPECT_EQ(WideText(*wide, r.target), u"hi");
  // The 0x41 fill would read as text if the mapper left the target alone, so the empty result must
  // have been written.
  r = Convert(*TMapperTables::Mapper(*ten, *wide, TMode::Check), {0, 'h', 0, 0, 0, 0, 0, 0, 0, 0}, *wide, 0x41);
  EXPECT_EQ(WideText(*wide, r.target), u"");
}

// A long array translated into a short text: no working-buffer limit;
// best fit cuts, checking refuses and leaves the target empty.
TEST(ByteArrayMapper, LongArraysTranslateIntoShortTexts) {
  TMapperTables tables;
  const TzkFieldDescriptor* big = tables.Source({zktByteArray, 300, 0, 1033});
  const TzkFieldDescriptor* target = tables.Target({zktNullString, 20, 0, 1049});
  const TBytes bytes(300, 'q');
  // With differing locales a mapper is supplied although 300 bytes face a capacity of 20. The
  // refusal comes from the conversion itself, unlike the untranslated array above, where checking
  // gets no mapper.
  auto checking = TMapperTables::Mapper(*big, *target, TMode::Check);
  ASSERT_TRUE(checking);
  TConverted r = Convert(*checking, bytes, *target, 0x41);
  EXPECT_EQ(r.code, kTextLoss);
  EXPECT_EQ(FieldText(*target, r.target), "");
  r = Convert(*TMapperTables::Mapper(*big, *target, TMode::BestFit), bytes, *target);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(FieldText(*target, r.target), std::string(20, 'q'));
}

}  // namespace

namespace {

// Damaged records: random bytes through every pair of this unit's classes,
// in both modes, over buffers of exactly the fields' lengths (the sanitizers
// catch any access beyond them). Only 0 and 10002 may come back.
TEST(TextMapperRobustness, RandomBytesStayWithinTheFields) {
  const TzkFieldType sources[] = {zktChar, zktWideChar, zktGuid, zktByteArray, zktShortString, zktNullString,
                                  zktWideString};
  // Size 1 reaches the pairs that are refused for lack of room, 3 lets odd lengths cut through
  // two-byte characters, and 40 gives room for longer text such as the GUID form.
  const int32_t sizes[] = {1, 3, 40};
  const TzkLCID locales[] = {0, 1041, 1049};
  uint32_t seed = 12345;
  auto next = [&] {
    // A small generator with a fixed seed, so a failure can be repeated. Unsigned arithmetic wraps
    // by definition, and the result is taken from bits 16 to 23 because the low bits of such a
    // generator repeat after short periods. The sequence runs on across all combinations, so
    // adding a type or size changes the bytes of those after it.
    seed = seed * 1103515245 + 12345;
    return static_cast<uint8_t>(seed >> 16);
  };
  int conversions = 0;
  for (TzkFieldType s : sources) {
    for (int t = 0; t < zkFieldTypeCount; ++t) {
      const auto target = static_cast<TzkFieldType>(t);
      if (TzkBaseFieldMapper::GetMappings(s, target).empty()) continue;
      for (int32_t size : sizes) {
        for (TzkLCID lcid : locales) {
          for (TMode mode : {TMode::Check, TMode::BestFit}) {
            TMapperTables tables;
            const TzkFieldDescriptor* source = tables.Source({s, size, 0, lcid});
            // BCD gets a fixed 6 with 2 decimals in place of the text sizes. The target locale is
            // 1033 whenever the source has one, so 1041 and 1049 force a translation, and 0 on
            // both sides leaves the bytes untranslated.
            const TzkFieldDescriptor* targetField =
                tables.Target({target, target == zktBCD ? 6 : size, target == zktBCD ? 2 : 0, lcid ? 1033 : 0});
            auto mapper = TMapperTables::Mapper(*source, *targetField, mode);
            // No mapper is a valid answer for lengths that do not fit, so the combination is
            // skipped rather than failed.
            if (!mapper) continue;
            for (int round = 0; round < 20; ++round) {
              TBytes bytes(static_cast<size_t>(source->GetLength()));
              for (uint8_t& b : bytes) b = next();
              // Rounds 0, 4, 8, 12 and 16 start with "1". For the character sources this gives a
              // readable digit; in a ShortString it is a length byte of 49, beyond all three
              // sizes.
              if (round % 4 == 0 && !bytes.empty()) bytes[0] = '1';  // a readable start now and then
              const TConverted r = Convert(*mapper, bytes, *targetField);
              EXPECT_TRUE(r.code == 0 || r.code == kTextLoss)
                  << zkFieldTypeEnumName(s) << " -> " << zkFieldTypeEnumName(target) << ": " << r.code;
              ++conversions;
            }
          }
        }
      }
    }
  }
  // Guards against loops that skip nearly everything and pass without testing. At 20 rounds for a
  // mapper, more than 5000 conversions mean at least 251 mappers were found.
  EXPECT_GT(conversions, 5000);
}

}  // namespace
