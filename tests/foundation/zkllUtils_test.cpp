/*
 * Checks the low-level helpers for comparison, bit arrays, text, object names, descriptors, memory
 * status and locale lists. The cases lean on edges: sign bits, integer extremes, NaN, empty input,
 * padding bits and maximum lengths. Name validation returns a code and parks its reason, which the
 * tests read back through Parked or through an exception built from that code. The bit-array tests
 * use buffers of the exact size, so that a memory checker can catch an access past the end.
 */
#include "zkllUtils.h"
#include "zkllTypes.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// Builds a length-prefixed string: "ABC" becomes the byte 3 followed by the three characters. The
// length has to fit in one byte, so the input may hold at most 255 characters.
std::string ShortStr(std::string_view s) {
  std::string out(1, static_cast<char>(s.size()));
  out += s;
  return out;
}

// Returns only the text; callers check the error code through the validator's own result.
std::string Parked() {
  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  return message;
}

// The prefix that comes before each parked reason in the expected messages.
const std::string kOrg = std::string(zkStdTextPlaceholder) + " ";

}  // namespace

// ---- Comparisons ----------------------------------------------------------------

TEST(UtilsCompare, Scalars) {
  // 0x80 is above 0x7F only when bytes are unsigned; as signed values the order would turn round.
  EXPECT_EQ(zkCompareByte(0x80, 0x7F), 1);
  EXPECT_EQ(zkCompareWord(1, 0xFFFF), -1);
  EXPECT_EQ(zkCompareDWord(0x80000000u, 1), 1);
  EXPECT_EQ(zkCompareCardinal(5, 5), 0);
  EXPECT_EQ(zkCompareShortInt(-1, 1), -1);
  EXPECT_EQ(zkCompareSmallInt(-32768, 32767), -1);
  // The extremes rule out comparing by subtraction, since INT32_MIN minus INT32_MAX overflows.
  EXPECT_EQ(zkCompareInteger(INT32_MIN, INT32_MAX), -1);
  EXPECT_EQ(zkCompareInt64(INT64_MAX, INT64_MIN), 1);
  int64_t a = 7, b = 7;
  EXPECT_EQ(zkCompareInt64Ref(a, b), 0);
  int x[2];
  // Both pointers lie in one array, because the language defines their order only there.
  EXPECT_EQ(zkComparePointer(&x[0], &x[1]), -1);
}

TEST(UtilsCompare, FloatsHaveOneTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN breaks the ordinary operators, so it gets a fixed place: equal to any NaN whatever its
  // sign, and above everything else, infinity included. This gives sorting one consistent order.
  // The two zeros count as equal.
  struct Case {
    double a, b;
    int expected;
  } cases[] = {
      {1, 2, -1}, {2, 1, 1}, {-0.0, 0.0, 0}, {nan, nan, 0}, {nan, inf, 1},
      {-inf, nan, -1}, {nan, 0, 1}, {-nan, nan, 0}, {inf, inf, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zkCompareDouble(c.a, c.b), c.expected) << c.a << " " << c.b;
    // The values survive the narrowing: small integers are exact in float, and NaN and infinity
    // keep their kind, so the same expectations apply.
    EXPECT_EQ(zkCompareSingle(static_cast<float>(c.a), static_cast<float>(c.b)), c.expected) << c.a << " " << c.b;
  }
}

TEST(UtilsCompare, BytesAndShortStrings) {
  EXPECT_EQ(zkCompareBytes("\x80", "\x7F", 1), 1);
  EXPECT_EQ(zkCompareBytes("ab", "ac", 2), -1);
  // With length 0 the pointers may be null.
  EXPECT_EQ(zkCompareBytes(nullptr, nullptr, 0), 0);
  // The maximum cuts both strings before they are compared: "ABC" and "ABD" are equal at 2 and
  // differ at 3. When one is a prefix of the other, the longer is greater. The last case shows
  // that folding goes to upper case: '[' is 0x5B, below 'a' at 0x61, but above 'A' at 0x41 once
  // the letter is folded.
  struct Case {
    const char* a;
    const char* b;
    int maximum, expected, expectedIC;
  } cases[] = {
      {"ABC", "ABD", 2, 0, 0},    {"ABC", "ABD", 3, -1, -1}, {"ABC", "AB", 2, 0, 0},
      {"ABC", "AB", 3, 1, 1},     {"abc", "ABC", 3, 1, 0},   {"abd", "ABC", 3, 1, 1},
      {"", "", 10, 0, 0},         {"a", "", 0, 0, 0},        {"\xE9", "\xC9", 1, 1, 1},  // only a-z fold
      {"[", "a", 1, -1, 1},  // '[' lies between 'Z' and 'a'
  };
  for (const Case& c : cases) {
    std::string a = ShortStr(c.a), b = ShortStr(c.b);
    EXPECT_EQ(zkCompareShortString(a.data(), b.data(), c.maximum), c.expected) << c.a << "/" << c.b;
    EXPECT_EQ(zkCompareShortStringIC(a.data(), b.data(), c.maximum), c.expectedIC) << c.a << "/" << c.b;
  }
}

TEST(UtilsCompare, TextMatches) {
  // The result is 0 for found and -1 for not found, so it reads like an equality comparison; an
  // empty search text is always found.
  EXPECT_EQ(zkCompareContains("hello world", "o w"), 0);
  EXPECT_EQ(zkCompareContains("hello", "world"), -1);
  EXPECT_EQ(zkCompareContains("hello", ""), 0);
  EXPECT_EQ(zkCompareContains("", "x"), -1);
  // Lower case sorts first here, the reverse of byte order, where 'A' is 0x41 and 'a' is 0x61.
  EXPECT_EQ(zkCompareAnsiString("abc", "ABC"), -1);
  EXPECT_EQ(zkCompareAnsiString("b", "\xE0"), 1);  // a-grave sorts with a
  EXPECT_TRUE(zkSameByteArrays({1, 2}, {1, 2}));
  // A trailing zero byte counts, so arrays of different length are never the same.
  EXPECT_FALSE(zkSameByteArrays({1, 2}, {1, 2, 0}));
  EXPECT_TRUE(zkSameByteArrays({}, {}));
}

TEST(UtilsCompare, MinMax) {
  // Read as signed, 0xFFFF would be -1 and lose to 1; the DWord cases below guard against the same
  // mistake.
  EXPECT_EQ(zkMaxWord(1, 0xFFFF), 0xFFFF);
  EXPECT_EQ(zkMinDWord(0xFFFFFFFFu, 1), 1u);
  EXPECT_EQ(zkMaxDWord(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(zkMinInteger(-1, 1), -1);
  EXPECT_EQ(zkMaxInteger(-1, 1), 1);
  EXPECT_EQ(zkMinInt64(INT64_MIN, 0), INT64_MIN);
  EXPECT_EQ(zkMaxInt64(INT64_MAX, 0), INT64_MAX);
}

// ---- Bit arrays -------------------------------------------------------------------

// Each array is allocated at exactly (N + 7) div 8 bytes, so AddressSanitizer
// reports any access beyond it.
TEST(UtilsBits, OperationsStayInsideExactSizeArrays) {
  // The sizes sit on and around byte, 32-bit and 64-bit borders, where code working in whole words
  // would overrun. For example, 9 bits need (9 + 7) / 8 = 2 bytes.
  for (int n : {1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 100, 1000}) {
    const size_t bytes = zkBitArrayBytes(n);
    ASSERT_EQ(bytes, static_cast<size_t>((n + 7) / 8));
    auto a = std::make_unique<uint8_t[]>(bytes);
    auto b = std::make_unique<uint8_t[]>(bytes);
    zkSetAllBits(a.get(), n);
    EXPECT_EQ(zkFindFirstClearBit(a.get(), n), -1) << n;
    // First, middle and last bit. Each round sets its bit again, so the next one starts from a
    // full array and the search can find only the bit just cleared.
    for (int k : {0, n / 2, n - 1}) {
      zkClearBit(a.get(), k);
      EXPECT_FALSE(zkTestBit(a.get(), k));
      EXPECT_EQ(zkFindFirstClearBit(a.get(), n), k) << n;
      zkSetBit(a.get(), k);
      EXPECT_TRUE(zkTestBit(a.get(), k));
    }
    zkClearAllBits(a.get(), n);
    EXPECT_EQ(zkFindFirstClearBit(a.get(), n), 0);
    zkClearAllBits(b.get(), n);
    zkSetBit(b.get(), n - 1);
    zkSetBit(a.get(), 0);
    zkOrBits(a.get(), b.get(), n);
    EXPECT_TRUE(zkTestBit(a.get(), 0));
    EXPECT_TRUE(zkTestBit(a.get(), n - 1));
    // Bit 1 has to be neither the first nor the last bit for this check: with n = 1 it lies
    // outside the array, and with n = 2 it would be the last bit, which was set.
    if (n > 2) {
      EXPECT_FALSE(zkTestBit(a.get(), 1));
    }
  }
}

TEST(UtilsBits, LayoutMatchesLittleEndianWords) {
  uint8_t bits[8] = {};
  zkSetBit(bits, 0);
  zkSetBit(bits, 33);
  EXPECT_EQ(zkLoadLE32(bits), 1u);
  // Bit 33 is in byte 33 / 8 = 4 at position 33 % 8 = 1, so the second word reads 2.
  EXPECT_EQ(zkLoadLE32(bits + 4), 2u);
}

TEST(UtilsBits, UnusedHighBitsAreNotFound) {
  // 40 bits are exactly five bytes; with all of them set nothing is clear.
  uint8_t forty[5];
  zkSetAllBits(forty, 40);
  EXPECT_EQ(zkFindFirstClearBit(forty, 40), -1);
  // 36 bits: the high four bits of the fifth byte are padding.
  uint8_t thirtySix[5];
  zkSetAllBits(thirtySix, 36);
  // 0x0F sets bits 32 to 35 and leaves the four padding bits clear; they must not be reported.
  // 0x07 below then clears bit 35, the last real one.
  thirtySix[4] = 0x0F;
  EXPECT_EQ(zkFindFirstClearBit(thirtySix, 36), -1);
  thirtySix[4] = 0x07;
  EXPECT_EQ(zkFindFirstClearBit(thirtySix, 36), 35);
  // With no bits to search the answer is -1, although the buffer does hold clear bits.
  EXPECT_EQ(zkFindFirstClearBit(thirtySix, 0), -1);
}

// ---- Text, bytes and hashing --------------------------------------------------------

TEST(UtilsText, ElfHash) {
  // Each step shifts the hash left by four and adds the byte: 0x61, then 0x610 + 0x62 = 0x672,
  // then 0x6720 + 0x63 = 0x6783.
  EXPECT_EQ(zkHashBytes("abc", 3), 0x6783u);
  EXPECT_EQ(zkHashBytes("", 0), 0u);
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(zkHashBytes(fox.data(), fox.size()), 0x4280C57u);
  // Runs through each byte value, so bytes from 0x80 up are covered, where a signed char would
  // change the sum.
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(zkHashBytes(all, 256), 0xC431B1Fu);
}

TEST(UtilsText, SplitAndWiden) {
  std::string before, after;
  const TzkCharSet dots = zkMakeCharSet(".\\");
  // Only the first separator splits, and it is dropped; later ones stay in the second part.
  zkSplitAtChars("db.table.zk1", dots, before, after);
  EXPECT_EQ(before, "db");
  EXPECT_EQ(after, "table.zk1");
  zkSplitAtChars("plain", dots, before, after);
  EXPECT_EQ(before, "plain");
  // The strings are reused from the call above, so this also proves that the old second part is
  // cleared when no separator is found.
  EXPECT_EQ(after, "");
  zkSplitAtChars(".x", dots, before, after);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "x");

  char16_t wide[3];
  // Bytes widen by value, not through a code page: 0x80 becomes U+0080, where Windows code page
  // 1252 would give the euro sign.
  zkBytesToWideChars("a\xE9\x80", wide, 3);
  EXPECT_EQ(std::u16string(wide, 3), u"a\u00E9\u0080");

  uint8_t words[5] = {1, 2, 3, 4, 9};  // odd start, spare byte untouched
  // The count is in words, so 2 covers four bytes.
  zkSwapWordBytes(words, 2);
  EXPECT_EQ(words[0], 2);
  EXPECT_EQ(words[1], 1);
  EXPECT_EQ(words[2], 4);
  EXPECT_EQ(words[3], 3);
  EXPECT_EQ(words[4], 9);
}

TEST(UtilsText, TimeStamp) {
  // Being constexpr, this line also makes the build check that the function can run at compile
  // time.
  constexpr TTimeStamp stamp = zkMakeTimeStamp(693594, 43200000);
  EXPECT_EQ(stamp.Date, 693594);
  EXPECT_EQ(stamp.Time, 43200000);
}

TEST(UtilsText, FileNames) {
  for (const char* ok : {"Customer", "a b", "x-1_$", "\xE9t\xE9"}) EXPECT_TRUE(zkIsValidFileName(ok)) << ok;
  // A dot is refused too, so the check is meant for a name without path or extension.
  for (const char* bad : {"", "a.b", "a/b", "a\\b", "a:b", "a*", "a?", "<a>", "a|b", "a\"b"})
    EXPECT_FALSE(zkIsValidFileName(bad)) << bad;
}

TEST(UtilsText, GroupedInt64IsExact) {
  EXPECT_EQ(zkFormatInt64Grouped(INT64_MAX), "9,223,372,036,854,775,807");
  // INT64_MIN has no positive counterpart in int64, so dropping the sign by plain negation would
  // overflow.
  EXPECT_EQ(zkFormatInt64Grouped(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(zkFormatInt64Grouped(9007199254740993), "9,007,199,254,740,993");  // not a double
  EXPECT_EQ(zkFormatInt64Grouped(0), "0");
  EXPECT_EQ(zkFormatInt64Grouped(999), "999");
  EXPECT_EQ(zkFormatInt64Grouped(-1000), "-1,000");
}

// ---- Object names -------------------------------------------------------------------

TEST(UtilsObjectNames, ValidationFollowsItsCheckOrder) {
  const std::string maxName(128, 'a');
  // The cases fix the order in which faults are reported: empty, outer blanks, length, characters,
  // then the leading dollar. "$" plus 128 letters plus "," breaks three rules and reports the
  // length. A single blank is not an empty name, so it fails even with allowEmpty set, and a
  // dollar matters only in first place.
  struct Case {
    std::string name;
    bool allowEmpty, allowDollar;
    std::string message;  // empty: accepted
  } cases[] = {
      {"", true, false, ""},
      {"", false, false, "Empty string is not allowed."},
      {" ", true, true, "Leading/trailing spaces are not allowed."},
      {" $a,", false, false, "Leading/trailing spaces are not allowed."},  // blanks before characters
      {"a ", false, false, "Leading/trailing spaces are not allowed."},
      {"a b", false, false, ""},
      {maxName, false, false, ""},
      {maxName + "a", false, false, "Maximum length of 128 characters has been exceeded."},
      {"$" + maxName + ",", false, false, "Maximum length of 128 characters has been exceeded."},
      {"a,b", false, false, "\",\" is not a valid character."},
      {"a:b,c", false, false, "\":\" is not a valid character."},  // the first one
      {"$a,b", false, false, "\",\" is not a valid character."},   // characters before the dollar
      {"a\xE9", false, false, "\"\xE9\" is not a valid character."},
      {std::string("a\0b", 3), false, false, std::string("\"") + '\0' + "\" is not a valid character."},
      {"$abc", false, false, "Reserved Identifier not allowed."},
      {"$abc", false, true, ""},
      {"a$", false, false, ""},
      {"Ab1!#%&()+-.@[]^_{}~", false, false, ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a reason left over from the case before cannot satisfy the check.
    EzkBaseException::ClearParkedMessage();
    TzkErrorCode r = zkValidateObjectName(c.name, zkErrInvalidTableName, c.allowEmpty, c.allowDollar);
    if (c.message.empty()) {
      EXPECT_EQ(r, 0u) << c.name;
    } else {
      EXPECT_EQ(r, zkErrInvalidTableName) << c.name;
      EXPECT_EQ(Parked(), kOrg + c.message) << c.name;
    }
  }
}

TEST(UtilsObjectNames, TheCharacterSetHas81Members) {
  int count = 0;
  // Printable ASCII has 95 characters; less the 14 refused below, that leaves 81, with the blank
  // among them.
  for (int c = 0; c < 256; ++c) count += zkIsObjectNameChar(static_cast<char>(c));
  EXPECT_EQ(count, 81);
  for (char c : std::string("\"'*,/:;<=>?\\`|")) EXPECT_FALSE(zkIsObjectNameChar(c)) << c;
}

TEST(UtilsObjectNames, ParkedErrorBecomesTheExceptionText) {
  TzkErrorCode r = zkValidateObjectName("a,b", zkErrInvalidFieldName, false, false);
  ASSERT_EQ(r, zkErrInvalidFieldName);
  // Built from the code alone: the constructor picks up the text that the validator parked for it.
  EzkBaseException e(r);
  EXPECT_EQ(e.GetErrorCode(), zkErrInvalidFieldName);
  EXPECT_NE(e.GetBodyText().find("\",\" is not a valid character."), std::string::npos);
}

TEST(UtilsObjectNames, MakeValid) {
  EXPECT_EQ(zkMakeValidObjectName(" a:b "), "_a_b_");
  // Each outer blank becomes its own underscore, so the length is kept, while inner blanks are
  // legal and stay.
  EXPECT_EQ(zkMakeValidObjectName("  a  b  "), "__a  b__");
  EXPECT_EQ(zkMakeValidObjectName(""), "");
  EXPECT_EQ(zkMakeValidObjectName(std::string(130, 'x')), std::string(128, 'x'));
  // Cut first, then the new trailing blank is replaced.
  EXPECT_EQ(zkMakeValidObjectName(std::string(127, 'x') + "  y"), std::string(127, 'x') + "_");
  // Gives "_t__ _x_". Feeding the result to the validator ties the two functions together: what
  // one makes, the other must accept.
  std::string made = zkMakeValidObjectName("\xE9t\xE9, \"x\"");
  EXPECT_EQ(zkValidateObjectName(made, zkErrInvalidName, false, true), 0u) << made;
}

// ---- Handles and memory ---------------------------------------------------------------

TEST(UtilsHandles, CloseExchangesAndCloses) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int readEnd = fds[0], writeEnd = fds[1];
  // Copies of the numbers, since closing overwrites the variables and the test still has to ask
  // about the old descriptors.
  const int readFd = readEnd, writeFd = writeEnd;
  zkCloseHandleVar(readEnd);
  EXPECT_EQ(readEnd, -1);
  // fcntl fails on a number that is no longer open, which proves the close really happened.
  EXPECT_EQ(::fcntl(readFd, F_GETFD), -1);
  zkCloseHandleVar(readEnd);  // already -1: nothing happens
  // This variant marks the variable with 0 instead of -1.
  zkCloseHandleVarZero(writeEnd);
  EXPECT_EQ(writeEnd, 0);
  EXPECT_EQ(::fcntl(writeFd, F_GETFD), -1);
  zkCloseHandleVarZero(writeEnd);
}

TEST(UtilsHandles, FailedCloseRaisesTheOSError) {
  int bogus = 1 << 20;  // not an open descriptor
  try {
    zkCloseHandleVar(bogus);
    FAIL() << "no exception";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047u);
    EXPECT_EQ(e.GetOSError(), EBADF);
  }
  // The variable is reset even though the close failed, so a later cleanup does not try the same
  // number again, which may by then belong to another descriptor.
  EXPECT_EQ(bogus, -1);
}

TEST(UtilsHandles, SignalAndCloseEvent) {
  // Non-blocking, so a missing signal makes the read below fail instead of hanging the test.
  int event = ::eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(event, 0);
  // The duplicate shares the event's counter and stays open, so the signal can still be seen after
  // the original has been closed.
  int observer = ::dup(event);
  zkSignalAndCloseEvent(event);
  EXPECT_EQ(event, 0);
  eventfd_t value = 0;
  EXPECT_EQ(::eventfd_read(observer, &value), 0);
  EXPECT_EQ(value, 1u);
  ::close(observer);
  zkSignalAndCloseEvent(event);  // 0: nothing happens
}

TEST(UtilsMemory, StatusIsPlausible) {
  TzkMemoryStatus s;
  ASSERT_TRUE(zkGlobalMemoryStatus(s));
  // The numbers depend on the machine, so only relations that hold between them are tested.
  EXPECT_GT(s.TotalPhys, 0u);
  EXPECT_LE(s.AvailPhys, s.TotalPhys);
  EXPECT_LE(s.MemoryLoad, 100u);
  EXPECT_GE(s.TotalPageFile, s.TotalPhys);
  EXPECT_GT(s.AvailVirtual, 0u);
  EXPECT_LE(s.AvailVirtual, s.TotalVirtual);
}

// ---- Locale and code-page lists ----------------------------------------------------------

TEST(UtilsLists, LocalesBothWays) {
  const auto& list = zkGetLocaleList();
  EXPECT_EQ(list.size(), 142u);
  // Checks the sort order of the list; a result of 0 is allowed, for names that collate as equal.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(zkCompareAnsiString(list[i - 1].Name, list[i].Name), 1);
  for (const auto& e : list) {
    // Going both ways for each entry also rules out duplicates: two entries sharing a number or a
    // name could not both map back to themselves.
    EXPECT_EQ(zkLocaleFromName(e.Name), e.Number) << e.Name;
    EXPECT_EQ(zkLocaleToName(e.Number), zkAnsiToWide(e.Name)) << e.Name;
    EXPECT_TRUE(zkIsKnownLocale(e.Number));
  }
  // Lookup ignores case. The number goes beyond 16 bits, so cutting it to a word would turn it
  // into 0x0407.
  EXPECT_EQ(zkLocaleFromName("german (germany) phone book (din)"), 0x10407);
  EXPECT_EQ(zkLocaleFromName("Klingon"), -1);
  EXPECT_EQ(zkLocaleToName(0x0409), u"English (United States)");
  EXPECT_EQ(zkLocaleToName(0x9999), u"<Unknown>");
  // The system default is accepted for format settings further down, yet it is not a listed
  // locale.
  EXPECT_FALSE(zkIsKnownLocale(LOCALE_SYSTEM_DEFAULT));
  EXPECT_FALSE(zkIsKnownLocale(0));
}

TEST(UtilsLists, CodePagesBothWays) {
  const auto& list = zkGetCodePageList();
  ASSERT_FALSE(list.empty());
  for (const auto& e : list) {
    EXPECT_EQ(zkCodePageFromName(e.Name), e.Number) << e.Name;
    EXPECT_EQ(zkCodePageToName(e.Number), zkAnsiToWide(e.Name)) << e.Name;
    EXPECT_TRUE(zkIsKnownCodePage(e.Number));
  }
  EXPECT_EQ(zkCodePageFromName("ansi - latin i"), 1252);
  EXPECT_EQ(zkCodePageFromName("nothing"), -1);
  EXPECT_EQ(zkCodePageToName(12345), u"<Unknown>");
  EXPECT_EQ(zkCodePageToName(0), u"<Unknown>");  // 0 is an alias, not a listed page
  EXPECT_FALSE(zkIsKnownCodePage(0));
  EXPECT_EQ(zkDefaultCodePage(), 1252);
}

TEST(UtilsLists, FormatSettingsAreCachedPerLocale) {
  const TzkFormatSettings& us = zkGetLocaleFormatSettings(0x0409);
  // Compares addresses, not contents: repeated calls must hand out the same cached object.
  EXPECT_EQ(&zkGetLocaleFormatSettings(0x0409), &us);
  EXPECT_EQ(&zkGetLocaleFormatSettings(LOCALE_SYSTEM_DEFAULT), &us);
  EXPECT_EQ(&zkGetLocaleFormatSettings(0x9999), &us);  // unknown: the thread locale's
  EXPECT_EQ(zkGetLocaleFormatSettings(0x0407).DecimalSeparator, ',');
}
