/*
 * Checks zkSqlStoredValuesEqual on hand-made byte buffers, with no table, cursor or proxy
 * involved. Small builders lay out a value as a field would store it, zero-filled to the field
 * length. One table of cases then feeds a type and two buffers to the function and compares its
 * answer with the expected one. The buffers carry their own lengths, so fields of different size
 * can meet.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zksqlCondExp.h"

namespace {

// A field buffer of `length` bytes starting with `bytes`, zero-filled.
std::vector<uint8_t> Field(std::initializer_list<uint8_t> bytes, size_t length) {
  std::vector<uint8_t> out(length, 0);
  // The copy is not bounded by the buffer, so a case must not list more bytes than its length. An
  // empty list gives an all-zero field.
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::vector<uint8_t> Text(const char* text, size_t length) {
  std::vector<uint8_t> out(length, 0);
  // Copies at most the buffer length and leaves out the terminator. "abc" in 8 bytes is followed
  // by five zeros, while "abcd" in 4 bytes fills the field and has no zero at all, which the
  // full-buffer cases need.
  std::memcpy(out.data(), text, std::min(std::strlen(text), length));
  return out;
}

// The length is given in 16-bit units, so the buffer has twice as many bytes; text beyond it is
// cut off.
std::vector<uint8_t> WideText(std::u16string_view text, size_t units) {
  std::vector<uint8_t> out(units * 2, 0);
  for (size_t i = 0; i < text.size() && i < units; ++i) {
    // Low byte first: U+65E5 is stored as E5 65. U+66E5 becomes E5 66, so that pair differs in the
    // second byte alone and catches a comparison that looks at low bytes only.
    out[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return out;
}

TEST(zksqlCondExpNative, StoredValuesByLayout) {
  struct Case {
    const char* what;
    TzkFieldType type;
    std::vector<uint8_t> a, b;
    // False also stands for a value that cannot be compared: a ShortString whose length byte 9
    // exceeds its 4-byte buffer is unequal even to an identical copy, and so are two all-zero
    // Doubles.
    bool equal;
  } cases[] = {
      {"Boolean 1 and 255", zktBoolean, Field({1}, 1), Field({255}, 1), true},
      {"Boolean 0 and 0", zktBoolean, Field({0}, 1), Field({0}, 1), true},
      {"Boolean 0 and 1", zktBoolean, Field({0}, 1), Field({1}, 1), false},
      {"Boolean 1 and 2 share no bit", zktBoolean, Field({1}, 1), Field({2}, 1), false},
      {"Int32 equal", zktInt32, Field({1, 2, 3, 4}, 4), Field({1, 2, 3, 4}, 4), true},
      {"Int32 high byte", zktInt32, Field({1, 2, 3, 4}, 4), Field({1, 2, 3, 5}, 4), false},
      {"Int64 last byte", zktInt64, Field({0, 0, 0, 0, 0, 0, 0, 1}, 8), Field({}, 8), false},
      {"Word16", zktWord16, Field({7, 1}, 2), Field({7, 1}, 2), true},
      {"AutoInc as Word32", zktAutoInc, Field({9, 0, 0, 0}, 4), Field({9, 0, 0, 0}, 4), true},
      {"NullString abc abc", zktNullString, Text("abc", 8), Text("abc", 8), true},
      {"NullString abc abcd", zktNullString, Text("abc", 8), Text("abcd", 8), false},
      {"NullString bytes after the zero ignored", zktNullString, Field({'a', 0, 'x'}, 4), Field({'a', 0, 'y'}, 4),
       true},
      {"NullString filling its buffer", zktNullString, Text("abcd", 4), Text("abcd", 4), true},
      {"NullString full against longer", zktNullString, Text("abcd", 4), Text("abcde", 8), false},
      {"NullString full against same text", zktNullString, Text("abcd", 4), Text("abcd", 8), true},
      {"ShortString same", zktShortString, Field({2, 'a', 'b', 'z'}, 4), Field({2, 'a', 'b', 'y'}, 4), true},
      {"ShortString length differs", zktShortString, Field({2, 'a', 'b'}, 4), Field({3, 'a', 'b', 0}, 4), false},
      {"ShortString length past buffer", zktShortString, Field({9, 'a'}, 4), Field({9, 'a'}, 4), false},
      {"WideString equal", zktWideString, WideText(u"\u65E5x", 4), WideText(u"\u65E5x", 4), true},
      {"WideString differs in high byte", zktWideString, WideText(u"\u65E5", 4), WideText(u"\u66E5", 4), false},
      {"WideString prefix", zktWideString, WideText(u"ab", 4), WideText(u"abc", 4), false},
      {"Double has no layout comparer", zktDouble, Field({}, 8), Field({}, 8), false},
  };
  // The lengths passed are those of the buffers, not of the texts, so the function itself has to
  // find where a text ends. The printed name tells which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(zkSqlStoredValuesEqual(c.type, c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.equal) << c.what;
}

}  // namespace
