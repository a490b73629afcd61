// Token key descriptors and engines: key lengths and their bounds, the
// "DICT" bodies (golden bytes, the old-engine refusal, damaged values),
// token cuts, reversal and order, and keys that come from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdDictStreamTestUtils.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdKeyEngineToken.h"
#include "zksdKeyFieldEngineBase.h"
#include "zksdTokenKeyDescriptors.h"
#include "zksdStartup.h"

namespace {

// Checks token key descriptors, the bytes they are saved as, and the engines that build, compare
// and read keys from them, with the dictionary library started before a test and shut down after
// it. A test adds an index through AddTokenIndex and changes the settings of its key descriptor.
// It then either saves the dictionary and looks for the bytes KeyBody expects, or constructs an
// engine over the descriptor and works on keys in a TzkKeyBuffer. Settings are made before the
// engine and its buffer, so that the buffer's size and the key layout agree.
class TokenKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zkDictionaryStartup();
  }
  void TearDown() override {
    zkDictionaryShutdown();
  }

  // A token index (the table gets its one field first, as a stream needs).
  template <class K>
  K& AddTokenIndex(TzkDataDictionary& d, std::string_view name) {
    // Calling this again for the same dictionary adds another index but keeps the single ID field,
    // so a test can hold several token keys side by side.
    if (d.GetFieldsDescriptor()->GetFieldCount() == 0) {
      d.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    }
    // K's class info decides which key descriptor the index creates; that choice is what makes the
    // unchecked downcast below valid.
    TzkIndexDescriptor* index =
        d.EnsureIndicesDescriptor()->AddIndex(name, 0, zkDuplicatesAllowed, "", &K::StaticClassInfo());
    return *static_cast<K*>(index->GetKeyDescriptor());
  }
};

// ---- Descriptors ----------------------------------------------------------------------------

TEST_F(TokenKeyTest, KeyLengthsFollowTheSettingsAndNeverHoldANull) {
  // Worked sizes in bytes. A bit-array key has a 2-byte segment, a 2-byte count and 2 per token
  // unit: 2 + 2 + 2 * 20 = 44, and the per-field extractor number adds 2. A main-index key has a
  // 2-byte count and the units, 2 + 40 = 42, and a location adds 4.
  TzkDataDictionary d;
  auto& bit = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits");
  auto& main = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  EXPECT_EQ(bit.GetMaxTokenSize(), 20);
  EXPECT_EQ(bit.GetKeyLength(), 44);
  bit.SetPerField(true);
  EXPECT_EQ(bit.GetKeyLength(), 46);
  // A token size of zero is accepted and leaves the fixed parts alone: segment 2, count 2 and
  // extractor 2 make 6.
  bit.SetMaxTokenSize(0);
  EXPECT_EQ(bit.GetKeyLength(), 6);
  EXPECT_EQ(main.GetKeyLength(), 42);
  main.SetIncludeLocation(true);
  EXPECT_EQ(main.GetKeyLength(), 46);
  EXPECT_FALSE(bit.KeyMayHaveNulls());
  EXPECT_FALSE(main.KeyMayHaveNulls());
}

TEST_F(TokenKeyTest, MaxTokenSizeIsBoundByTheSixteenBitKeyLength) {
  TzkDataDictionary d;
  auto& bit = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits");
  auto& main = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  // The limit applies to the whole key, so the largest token size depends on the other settings: 4
  // + 2 * 32765 = 65534 fits, and the 2 bytes of the extractor number would pass 65535.
  bit.SetMaxTokenSize(32765);  // 65534 bytes
  ExpectEngineError(10004, [&] { bit.SetPerField(true); });  // would be 65536
  // The refused setter must leave the old value in place; otherwise the descriptor would keep a
  // length that no longer fits 16 bits.
  EXPECT_FALSE(bit.GetPerField());
  // 4 + 2 * 32766 = 65536, one byte too many even without the extractor number.
  ExpectEngineError(10004, [&] { bit.SetMaxTokenSize(32766); });
  ExpectEngineError(10004, [&] { main.SetMaxTokenSize(-1); });
  // The main-index key has no segment, so it takes one unit more than the bit-array key: 2 + 2 *
  // 32766 = 65534. The 4 bytes of a location would make it 65538.
  main.SetMaxTokenSize(32766);  // 65534 bytes
  ExpectEngineError(10004, [&] { main.SetIncludeLocation(true); });
  EXPECT_EQ(main.GetMaxTokenSize(), 32766);
}

TEST_F(TokenKeyTest, SettersRefuseAReadOnlyDictionary) {
  TzkDataDictionary d;
  auto& bit = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits");
  auto& main = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  // Read-only is set on the dictionary, not on the keys, yet the setters of both key classes have
  // to notice it and answer 15500.
  d.SetReadOnly(true);
  ExpectEngineError(15500, [&] { bit.SetMaxTokenSize(5); });
  ExpectEngineError(15500, [&] { bit.SetPerField(true); });
  ExpectEngineError(15500, [&] { bit.SetReverse(true); });
  ExpectEngineError(15500, [&] { bit.SetLocale(1033); });
  ExpectEngineError(15500, [&] { main.SetFlags(1); });
  ExpectEngineError(15500, [&] { main.SetIncludeLocation(true); });
  d.SetReadOnly(false);
}

// The body bytes of a key descriptor after its item part.
TBytes KeyBody(const TzkBaseKeyDescriptor& key, const TTagged& own) {
  // Starts with the part both key classes share, so a test has to spell out just the values of its
  // own class. The item's ID is taken from the live descriptor, which ties the expected bytes to
  // that one key even when another key has the same settings.
  TTagged t;
  t.Item(key.GetID()).Ident("BKD").Int(1).Bool(false);
  TBytes bytes = t.Bytes();
  bytes.insert(bytes.end(), own.Bytes().begin(), own.Bytes().end());
  return bytes;
}

bool Contains(const TBytes& haystack, const TBytes& needle) {
  // An empty needle is found in any haystack, as std::search then returns the beginning, unless
  // the haystack is empty too.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(TokenKeyTest, BodiesAreWrittenByteExactAndReadBack) {
  TzkDataDictionary d;
  auto& bit = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits");
  // The values differ from the defaults and mostly from one another, so that two swapped values in
  // the body show up in the byte comparison. The per-field flag is on and the reverse flag stays
  // off for the same reason.
  bit.SetMaxTokenSize(300);
  bit.SetPerField(true);
  bit.SetLocale(1033);
  bit.SetFlags(1);
  auto& plain = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Plain");
  auto& located = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Located");
  located.SetIncludeLocation(true);
  located.SetMaxTokenSize(12);

  const TBytes bytes = SaveDictionary(d, 20706);
  // Order of the bit-array body: format 1, token size, per field, reverse, locale, flags.
  EXPECT_TRUE(Contains(bytes, KeyBody(bit, TTagged().Int(1).Int(300).Bool(true).Bool(false).Int(1033).Int(1))));
  EXPECT_TRUE(Contains(bytes, KeyBody(plain, TTagged().Int(1).Int(20).Int(0).Int(0))));
  // A main-index key picks its format by its content. Without a location it writes format 1 with
  // size, locale and flags; with one it writes format 2 and appends the location flag, as the two
  // expectations here show.
  EXPECT_TRUE(Contains(bytes, KeyBody(located, TTagged().Int(2).Int(12).Int(0).Int(0).Bool(true))));

  TzkDataDictionary read;
  LoadDictionary(read, bytes);
  EXPECT_TRUE(read.IsEqual(d));
  const auto* indices = read.GetIndicesDescriptor();
  // The dynamic cast checks that the class name in the stream brought back the right descriptor
  // class, which a static cast would take for granted.
  const auto* readBit = dynamic_cast<const TzkBitArrayTokenKeyDescriptor*>(
      indices->FindIndex("Bits")->GetKeyDescriptor());
  ASSERT_NE(readBit, nullptr);
  EXPECT_EQ(readBit->GetMaxTokenSize(), 300);
  EXPECT_TRUE(readBit->GetPerField());
  EXPECT_FALSE(readBit->GetReverse());
  EXPECT_EQ(readBit->GetLocale(), 1033);
  EXPECT_EQ(readBit->GetFlags(), 1);
  const auto* readLocated = dynamic_cast<const TzkMainIndexTokenKeyDescriptor*>(
      indices->FindIndex("Located")->GetKeyDescriptor());
  ASSERT_NE(readLocated, nullptr);
  EXPECT_TRUE(readLocated->GetIncludeLocation());
  EXPECT_EQ(readLocated->GetKeyLength(), 2 * 12 + 2 + 4);
  // Saving what was read must give the same bytes again, so a value that is lost or altered on
  // reading is caught even if no getter above looks at it.
  EXPECT_EQ(SaveDictionary(read, 20706), bytes);
}

TEST_F(TokenKeyTest, IncludeLocationNeedsEngineVersion20700) {
  TzkDataDictionary d;
  auto& main = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  main.SetMaxTokenSize(7);
  // Format 1 goes to any engine, the old flat form included.
  for (const int version : {19000, 20000, 20699}) {
    SCOPED_TRACE(version);
    TzkDataDictionary read;
    LoadDictionary(read, SaveDictionary(d, version));
    const auto* key = dynamic_cast<const TzkMainIndexTokenKeyDescriptor*>(
        read.GetIndicesDescriptor()->FindIndex("Words")->GetKeyDescriptor());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetMaxTokenSize(), 7);
    EXPECT_FALSE(key->GetIncludeLocation());
  }
  // The location flag moves the key to format 2, which engines below 20700 do not get. Saving for
  // them fails with 12039 instead of dropping the flag, since a key without its 4 location bytes
  // would have another length.
  main.SetIncludeLocation(true);
  for (const int version : {19000, 20699}) {
    SCOPED_TRACE(version);
    ExpectEngineError(12039, [&] { SaveDictionary(d, version); });
  }
  (void)SaveDictionary(d, 20700);
}

TEST_F(TokenKeyTest, DamagedBodiesAreRefused) {
  TzkDataDictionary d;
  auto& bit = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits");
  auto& main = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  // Puts the main-index key into format 2, so the patches below look for a body that starts with
  // 2, while the bit-array body starts with 1.
  main.SetIncludeLocation(true);
  const TBytes good = SaveDictionary(d);
  const auto body = [](const TzkBaseKeyDescriptor& key, const TTagged& own) {
    const TBytes b = KeyBody(key, own);
    return std::string(b.begin(), b.end());
  };
  // A case replaces one run of bytes in a good stream. The format cases use the first number past
  // the known ones: 2 for the bit-array key, 3 for the main-index key. The size 32766 is valid
  // without a location, but here gives 2 + 65532 + 4 = 65538 bytes. An unknown class name has a
  // code of its own, 15499, apart from the 15498 for bad values.
  struct TCase {
    const char* what;
    std::string from, to;
    TzkErrorCode code;
  } const cases[] = {
      {"bit-array format", body(bit, TTagged().Int(1).Int(20)), body(bit, TTagged().Int(2).Int(20)), 15498},
      {"main-index format", body(main, TTagged().Int(2).Int(20)), body(main, TTagged().Int(3).Int(20)), 15498},
      {"negative size", body(bit, TTagged().Int(1).Int(20)), body(bit, TTagged().Int(1).Int(-20)), 15498},
      {"key above 65535 bytes", body(main, TTagged().Int(2).Int(20)), body(main, TTagged().Int(2).Int(32766)),
       15498},
      {"unknown key class", "TzkBitArrayTokenKeyDescriptor", "TzkBitArrayTokenKeyDescriptoX", 15499},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TzkDataDictionary read;
    ExpectEngineError(c.code, [&] { LoadDictionary(read, Patched(good, c.from, c.to)); });
  }
}

// With ZK_WRITE_FUZZ_CORPUS set to a folder, writes a dictionary with token
// keys there as a seed of the dictionary stream fuzz target.
TEST_F(TokenKeyTest, WritesFuzzSeedWhenAsked) {
  // Without the variable the test is skipped, so an ordinary run writes no file.
  const char* folder = std::getenv("ZK_WRITE_FUZZ_CORPUS");
  if (!folder) GTEST_SKIP() << "ZK_WRITE_FUZZ_CORPUS not set";
  TzkDataDictionary d;
  auto& bit = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits");
  bit.SetPerField(true);
  bit.SetReverse(true);
  AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words").SetIncludeLocation(true);
  const TBytes bytes = SaveDictionary(d);
  // The stream does not create folders, so the one named must exist. Binary mode keeps the bytes
  // as they are on platforms that translate line ends in text files.
  std::ofstream out(std::string(folder) + "/token-keys-v3", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// ---- Engines --------------------------------------------------------------------------------

std::u16string Units(std::u16string text, size_t count, char16_t fill = u'x') {
  // Works both ways: a text longer than count is cut, a shorter one is padded with fill.
  // Units(u"a", 25) is one "a" and 24 "x", and Units(u"", 19) is 19 "x".
  text.resize(count, fill);
  return text;
}

// The token of a key read back through the engine.
std::u16string TokenOf(const TzkBaseKeyEngine& engine, const void* key, int32_t index) {
  TzkVariant value;
  engine.GetKeyFieldValue(key, index, value);
  // The engine gives an empty variant for a token of no units; it is mapped to an empty string
  // here so that expected values can be plain strings.
  return value.IsEmpty() ? std::u16string() : value.WideValue();
}

TEST_F(TokenKeyTest, BuildTokenKeyCutsWithoutSplittingAPairAndReversesByCharacters) {
  TzkDataDictionary d;
  auto& forward = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Forward");
  auto& reverse = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Reverse");
  reverse.SetReverse(true);
  const TzkBitArrayTokenKeyEngine fwd(forward);
  const TzkBitArrayTokenKeyEngine rev(reverse);
  const std::u16string pair = u"\U0001F600";  // D83D DE00
  // The cut comes before the reversal. "a" and 24 "x" are first cut to "a" and 19 "x" and then
  // turned round, so the "a" ends up last; reversing first would have cut it off. A cut that would
  // end on a high surrogate drops that unit as well, leaving 19 of 20. Reversal moves a surrogate
  // pair as one character and leaves its two units in order.
  struct TCase {
    const char* what;
    std::u16string token;
    std::u16string forward, reversed;
  } const cases[] = {
      {"25 units keep 20", Units(u"a", 25), Units(u"a", 20), Units(u"", 19) + u"a"},
      {"high surrogate at unit 20 keeps 19", Units(u"", 19) + pair + u"y", Units(u"", 19), Units(u"", 19)},
      {"pair ending at unit 20 is kept", Units(u"", 18) + pair, Units(u"", 18) + pair, pair + Units(u"", 18)},
      {"abc", u"abc", u"abc", u"cba"},
      {"one pair keeps its order", pair, pair, pair},
      {"pair inside", u"a" + pair + u"b", u"a" + pair + u"b", u"b" + pair + u"a"},
      {"lone low surrogate moves alone", u"a\xDC00", u"a\xDC00", u"\xDC00" u"a"},
      {"empty", u"", u"", u""},
  };
  // One buffer serves both engines because their descriptors differ in direction alone and so give
  // keys of the same length, 44 bytes.
  TzkKeyBuffer key(fwd);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    fwd.BuildTokenKey(7, c.token, key.Get(), -1);
    // Layout of the key: the segment in bytes 0 and 1, the unit count in bytes 2 and 3, the units
    // from byte 4. The count is the one after the cut, not the length of the token passed in.
    EXPECT_EQ(zkLoadLE16(key.Bytes()), 7);
    EXPECT_EQ(zkLoadLE16(key.Bytes() + 2), c.forward.size());
    EXPECT_EQ(TokenOf(fwd, key.Get(), 1), c.forward);
    rev.BuildTokenKey(7, c.token, key.Get(), -1);
    EXPECT_EQ(TokenOf(rev, key.Get(), 1), c.reversed);
  }
}

TEST_F(TokenKeyTest, AReusedBufferKeepsNoPiecesOfAnOlderToken) {
  TzkDataDictionary d;
  const TzkMainIndexTokenKeyEngine engine(AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words"));
  TzkKeyBuffer key(engine);
  engine.BuildTokenKey(u"longerword", 0, key.Get());
  engine.BuildTokenKey(u"ab", 0, key.Get());
  // After "ab" the count fills bytes 0 and 1 and the units bytes 2 to 5. The other 36 of the 42
  // bytes must be zero, although "longerword" had filled bytes up to 21 before.
  const std::vector<uint8_t> rest(key.Bytes() + 2 + 4, key.Bytes() + engine.GetKeyLength());
  EXPECT_EQ(rest, std::vector<uint8_t>(rest.size(), 0));
}

TEST_F(TokenKeyTest, TokensCompareAsTheFormatOrdersThem) {
  TzkDataDictionary d;
  auto& plainDesc = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Plain");
  auto& caseless = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Caseless");
  caseless.SetLocale(1033);
  caseless.SetFlags(NORM_IGNORECASE);
  const TzkMainIndexTokenKeyEngine plain(plainDesc);
  const TzkMainIndexTokenKeyEngine locale(caseless);
  // Without a locale the order follows the bytes in memory, so U+0100 sorts before U+00FF although
  // its value is higher. A partial length of 4 compares "data" with the first 4 units of
  // "database" and finds them equal. The two sentinels take the length of the first or second key
  // as that limit, which is why "database" against "data" gives 1 when limited by the first. With
  // the locale, "apple" comes before "Banana", where bytes would put "B" (0x42) before "a" (0x61).
  struct TCase {
    const TzkMainIndexTokenKeyEngine* engine;
    std::u16string a, b;
    int32_t partial;
    int expected;
  } const cases[] = {
      {&plain, u"\u0100", u"\u00FF", 0, -1},  // bytes 00 01 against FF 00
      {&plain, u"ab", u"abc", 0, -1},
      {&plain, u"", u"a", 0, -1},
      {&plain, u"", u"", 0, 0},
      {&plain, u"a", u"", 0, 1},
      {&plain, u"data", u"database", 4, 0},
      {&plain, u"data", u"database", 0, -1},
      {&plain, u"data", u"database", zkPartialLengthOfFirst, 0},
      {&plain, u"database", u"data", zkPartialLengthOfSecond, 0},
      {&plain, u"database", u"data", zkPartialLengthOfFirst, 1},
      {&plain, u"Word", u"word", 0, -1},
      {&locale, u"Word", u"word", 0, 0},
      {&locale, u"apple", u"Banana", 0, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " / " + std::string(c.b.begin(), c.b.end()));
    TzkKeyBuffer a(*c.engine), b(*c.engine);
    // The two keys get different locations, 1 and 2. These must not affect the result, because the
    // descriptors leave the location out of the key.
    c.engine->BuildTokenKey(c.a, 1, a.Get());
    c.engine->BuildTokenKey(c.b, 2, b.Get());
    EXPECT_EQ(c.engine->CompareKeys(a.Get(), b.Get(), 0, c.partial), c.expected);
    // The sentinels name an operand, so only plain lengths are symmetric.
    if (c.partial < zkPartialLengthOfSecond) {
      EXPECT_EQ(c.engine->CompareKeys(b.Get(), a.Get(), 0, c.partial), -c.expected);
    }
  }
}

// The order without locale over random unit runs of every length up to
// 40 units (the word-at-a-time part and the byte tail): the bytes in memory
// order, then the shorter first.
TEST_F(TokenKeyTest, UnitRunsCompareByTheirBytesThenLength) {
  // A fixed seed gives the same runs each time, so a failing round number can be reproduced.
  std::mt19937 rng(2718);
  const auto reference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    // The guard avoids calling memcmp with the data pointer of an empty vector, which may be null.
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  };
  for (int round = 0; round < 20000; ++round) {
    const auto length = static_cast<size_t>(rng() % 41);
    std::vector<uint8_t> a(2 * length);
    // About three bytes in four are "a", which gives long equal stretches and makes the first
    // difference fall at varied offsets.
    for (uint8_t& byte : a) byte = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 'a');
    std::vector<uint8_t> b = a;
    // A shared prefix, then a change, a cut or a longer run.
    switch (rng() % 3) {
      case 0:
        // The XOR value lies between 1 and 255, never 0, so the chosen byte is sure to change.
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:
        // Cuts to between 0 and length units. Sizes stay even because a unit has two bytes, and a
        // cut to the full length gives two equal runs.
        b.resize(2 * (rng() % (length + 1)));
        break;
      default:
        b.resize(b.size() + 2 * (1 + rng() % 9), static_cast<uint8_t>(rng()));
        break;
    }
    // The vectors count bytes but the function under test takes units, hence the halves.
    const auto na = static_cast<int32_t>(a.size() / 2), nb = static_cast<int32_t>(b.size() / 2);
    ASSERT_EQ(TzkBaseTokenKeyEngine::CompareUnitBytes(a.data(), na, b.data(), nb), reference(a, b)) << round;
    ASSERT_EQ(TzkBaseTokenKeyEngine::CompareUnitBytes(b.data(), nb, a.data(), na), reference(b, a)) << round;
  }
}

TEST_F(TokenKeyTest, BitArrayKeysOrderBySegmentTokenAndOnlyWithPerFieldByExtractor) {
  TzkDataDictionary d;
  auto& combinedDesc = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Combined");
  auto& perFieldDesc = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "PerField");
  perFieldDesc.SetPerField(true);
  const TzkBitArrayTokenKeyEngine combined(combinedDesc);
  const TzkBitArrayTokenKeyEngine perField(perFieldDesc);
  // The buffers are sized for the per-field key, the longer of the two with 46 bytes against 44,
  // so either engine can use them.
  TzkKeyBuffer a(perField), b(perField);
  for (const TzkBitArrayTokenKeyEngine* e : {&combined, &perField}) {
    e->BuildTokenKey(1, u"word", a.Get(), -1);
    e->BuildTokenKey(1, u"word", b.Get(), 2);
    // Segment and token are equal here, so the extractor numbers decide. With per field, -1 sorts
    // before 2, which needs a signed comparison; the combined key does not hold the number and
    // finds the keys equal.
    EXPECT_EQ(e->CompareKeys(a.Get(), b.Get(), 0, 0), e == &perField ? -1 : 0);
    // The segment outranks the token: "a" is below "zzz", yet this key is the greater one. Read as
    // signed, 65535 would be -1 and the result would turn round.
    e->BuildTokenKey(65535, u"a", a.Get(), 0);
    e->BuildTokenKey(2, u"zzz", b.Get(), 0);
    EXPECT_EQ(e->CompareKeys(a.Get(), b.Get(), 0, 0), 1);  // segment unsigned
  }
  perField.BuildTokenKey(3, u"ab", a.Get(), -1);
  TzkVariant value;
  // For a bit-array key the index -1 asks for the whole key, which comes back as an array of
  // segment, token and, with per field, extractor number.
  perField.GetKeyFieldValue(a.Get(), -1, value);
  ASSERT_TRUE(value.IsVariantArray());
  ASSERT_EQ(value.Items().size(), 3u);
  EXPECT_EQ(value.Items()[0].AsInteger(), 3);
  EXPECT_EQ(value.Items()[1].WideValue(), u"ab");
  EXPECT_EQ(value.Items()[2].AsInteger(), -1);
  // The valid field indexes depend on the setting: 0 to 2 with per field, 0 and 1 without, so the
  // same index 2 that exists in one engine is refused by the other.
  ExpectEngineError(9999, [&] { perField.GetKeyFieldValue(a.Get(), 3, value); });
  ExpectEngineError(9999, [&] { combined.GetKeyFieldValue(a.Get(), 2, value); });
}

TEST_F(TokenKeyTest, RecordsNeverGiveTokenKeys) {
  TzkDataDictionary d;
  const TzkBitArrayTokenKeyEngine bit(AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits"));
  const TzkMainIndexTokenKeyEngine main(AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words"));
  TzkKeyBuffer key(bit);
  // The record is null and both calls still return a code. The codes differ: the bit-array engine
  // reports the error 12289, while the main-index engine answers 1.
  EXPECT_EQ(bit.BuildKey(nullptr, key.Get(), false, 1), 12289);
  EXPECT_EQ(main.BuildKey(nullptr, key.Get(), false, 1), 1);
  EXPECT_FALSE(main.SupportsOrderedAccess());
  EXPECT_TRUE(bit.SupportsOrderedAccess());
}

TEST_F(TokenKeyTest, MainIndexKeysShowTokenAndLocationFields) {
  TzkDataDictionary d;
  auto& desc = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  desc.SetIncludeLocation(true);
  desc.SetLocale(1033);
  const TzkMainIndexTokenKeyEngine engine(desc);
  ASSERT_EQ(engine.GetFieldCount(), 2);
  // Field names are matched without regard to case, and an unknown name gives -1 rather than an
  // error.
  EXPECT_EQ(engine.GetFieldIndex("token"), 0);
  EXPECT_EQ(engine.GetFieldIndex("LOCATION"), 1);
  EXPECT_EQ(engine.GetFieldIndex("RefNr"), -1);
  EXPECT_EQ(engine.GetFieldInfo(0)->GetFieldType(), zktWideString);
  EXPECT_EQ(engine.GetFieldInfo(0)->GetUnits(), 20);
  EXPECT_EQ(engine.GetFieldInfo(1)->GetFieldType(), zktAutoInc);
  ASSERT_NE(engine.GetFieldInfo(0)->GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(engine.GetFieldInfo(0)->GetLocaleDescriptor()->GetLocale(), 1033);
  EXPECT_EQ(engine.GetFieldInfo(2), nullptr);

  TzkKeyBuffer key(engine);
  engine.BuildTokenKey(u"word", 4711, key.Get());
  int32_t type = 0, units = 0;
  bool isNull = true;
  const void* data = nullptr;
  // With index -1 the field is looked up by its name; with an index of 0 or more, as in the later
  // call, the name may be empty.
  ASSERT_TRUE(engine.GetFieldData(-1, "Location", key.Get(), type, units, isNull, data));
  EXPECT_FALSE(isNull);
  EXPECT_EQ(zkLoadLEInt32(data), 4711);
  ASSERT_TRUE(engine.GetFieldData(0, {}, key.Get(), type, units, isNull, data));
  // The data pointer leads into the key itself, just past the 2-byte count, so it is of use only
  // while that key buffer lives and keeps its content.
  EXPECT_EQ(data, key.Bytes() + 2);
  EXPECT_FALSE(isNull);
  TzkVariant value;
  engine.GetKeyFieldValue(key.Get(), 1, value);
  EXPECT_EQ(value.AsInteger(), 4711);
  // Unlike the bit-array key, a main-index key answers index -1 with the token alone, even when it
  // holds a location.
  EXPECT_EQ(TokenOf(engine, key.Get(), -1), u"word");
  // An empty token is reported as null by GetFieldData and as an empty variant by
  // GetKeyFieldValue, although the key has no null marker; the count of 0 alone says so.
  engine.BuildTokenKey(u"", 0, key.Get());
  ASSERT_TRUE(engine.GetFieldData(0, {}, key.Get(), type, units, isNull, data));
  EXPECT_TRUE(isNull);
  engine.GetKeyFieldValue(key.Get(), 0, value);
  EXPECT_TRUE(value.IsEmpty());
  ExpectEngineError(9999, [&] { engine.GetKeyFieldValue(key.Get(), 2, value); });
}

TEST_F(TokenKeyTest, CountsAboveMaxTokenSizeAreCutWhereverAKeyIsRead) {
  TzkDataDictionary d;
  auto& desc = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  // With 4 units the key has 2 + 8 = 10 bytes. A reader that took the count of 9 at its word would
  // run to byte 20.
  desc.SetMaxTokenSize(4);
  const TzkMainIndexTokenKeyEngine engine(desc);
  // A key from outside: count 9 over a 4-unit token area (a damaged node,
  // or a client's uncut word).
  TzkKeyBuffer outside(engine), stored(engine);
  zkStoreLE16(outside.Bytes(), 9);
  const std::u16string text = u"abcd";
  for (size_t i = 0; i < text.size(); ++i) zkStoreLE16(outside.Bytes() + 2 + 2 * i, text[i]);
  engine.BuildTokenKey(u"abcdefghi", 0, stored.Get());
  // The stored counts are 9 and 4, yet the keys are equal: the reading side limits the count to
  // the token size before it compares.
  EXPECT_EQ(engine.CompareKeys(outside.Get(), stored.Get(), 0, 0), 0);
  EXPECT_EQ(TokenOf(engine, outside.Get(), 0), u"abcd");
  // Ending on a high surrogate, the cut keeps 3 units, as BuildTokenKey.
  zkStoreLE16(outside.Bytes() + 2 + 6, 0xD83D);
  engine.BuildTokenKey(u"abc\U0001F600", 0, stored.Get());
  EXPECT_EQ(TokenOf(engine, outside.Get(), 0), u"abc");
  EXPECT_EQ(engine.CompareKeys(outside.Get(), stored.Get(), 0, 0), 0);
}

TEST_F(TokenKeyTest, EnginesAreFoundFromTheirDescriptors) {
  TzkDataDictionary d;
  auto& bit = AddTokenIndex<TzkBitArrayTokenKeyDescriptor>(d, "Bits");
  auto& main = AddTokenIndex<TzkMainIndexTokenKeyDescriptor>(d, "Words");
  // The temporary owner lives until the end of the full expression, so the raw pointer is still
  // valid for the cast and the comparison.
  EXPECT_NE(dynamic_cast<TzkBitArrayTokenKeyEngine*>(TzkBaseKeyEngine::CreateForDescriptor(bit).get()), nullptr);
  EXPECT_NE(dynamic_cast<TzkMainIndexTokenKeyEngine*>(TzkBaseKeyEngine::CreateForDescriptor(main).get()), nullptr);
  // Each engine class accepts its own descriptor class and rejects its sibling with EInvalidCast.
  EXPECT_THROW(TzkBitArrayTokenKeyEngine::CheckDescriptor(main), EInvalidCast);
  EXPECT_THROW(TzkMainIndexTokenKeyEngine::CheckDescriptor(bit), EInvalidCast);
}

}  // namespace
