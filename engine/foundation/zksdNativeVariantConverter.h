// Native field values: the fixed encoding of every field type inside a
// record, and the conversions between native values and variants.
//
// Encodings (little-endian):
//   Boolean 1 byte (0/1); Char 1 byte in the field's code page; WideChar one
//   UTF-16 unit; Byte, Word16, Word32 unsigned; Int8..Int64 signed; AutoInc
//   and RecRev unsigned 32-bit; Single, Double, Extended (80-bit); Currency
//   and BCD signed 64-bit ten-thousandths; Date the day number (1 =
//   0001-01-01); Time milliseconds since midnight; DateTime a double of
//   milliseconds (day number x 86400000 + time); BLOB types raw bytes (only
//   towards a variant); NullString and BLOB Memo zero-terminated 8-bit text;
//   ShortString a length byte and the characters; WideString and BLOB Wide
//   Memo zero-terminated UTF-16; ByteArray raw bytes; GUID 16 bytes; FmtBCD
//   the leading (precision + 1) / 2 + 2 bytes of a TBcd.
//
// Arguments common to the conversions: the field type; the code page (0:
// the engine's default code page); `length`, the bytes of the buffer;
// `units`, the precision of BCD fields; `decimals`, the scale of BCD fields
// and, for character fields, the pad length (text is padded with blanks to it
// when read and trailing blanks are removed when written; 0: no padding).
//
// Failures raise: the range error, the too-wide errors and "0 (zero) is not
// a valid timestamp" as Exception; the character-format error as an
// uncoded EzkBaseException; an invalid GUID text as EConvertError; a failed
// code-page translation as the engine's OS-error exception (11047); BCD
// overflow as EzkBcdOverflow (9985); variant coercion failures as the
// variant errors. A failed conversion leaves the target buffer unchanged.
// A buffer shorter than its type's native size raises EConvertError on both
// sides, so bytes that come from clients are never read or written beyond
// their size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zkllConst.h"
#include "zkllLanguage.h"
#include "zkllVariant.h"

// The variant of a native value: Boolean; 32-bit integer for Byte, Word16,
// Int8, Int16, Int32; for Word32, AutoInc and RecRev a 32-bit integer below
// 2^31, else a double; Int64; double for the float types; currency for
// Currency and BCD; date for Date, Time and DateTime; a BCD variant for
// FmtBCD; the braced upper-case text of a GUID as an 8-bit string; a byte
// array (bounds 1..length) for BLOB, BLOB Graphic and ByteArray. Char gives
// an 8-bit string of the character with code page 0, otherwise a 32-bit
// integer holding its UTF-16 unit; WideChar and every text type give a wide
// string. Interval raises EAssertionFailed.
void zkNativeToVariant(TzkFieldType type, int codePage, int units, TzkVariant& value, int32_t length,
                       const void* buffer, int decimals);

// Writes a variant into a native buffer with the format settings of the
// thread's locale, without truncation.
void zkVariantToNative(TzkFieldType type, int codePage, int units, int32_t length, void* buffer,
                       const TzkVariant& value, int decimals);

// The same with given format settings; with `truncate` over-long text and
// byte arrays are cut (at a whole character) instead of refused.
void zkVariantToNativeFmt(const TzkFormatSettings& fs, TzkFieldType type, int codePage, bool truncate, int32_t length,
                          void* buffer, const TzkVariant& value, int decimals, int units);

// Writes an integer variant (any integer kind but UInt64) into a buffer of
// an integer field type (Byte .. Int64, AutoInc, RecRev) as the conversions
// above write it: the type's fixed size, little-endian. Answers false and
// writes nothing for another field type or variant kind, or a value outside
// the type's range; the caller's buffer holds the type's fixed size.
bool zkStoreIntegerNative(TzkFieldType type, void* buffer, const TzkVariant& value);

// A new byte array with the native value: Null gives an empty array;
// integers are cut to their width without range checks; Date, Time and
// DateTime texts are read as ISO literals; ShortString is the length byte and
// the characters (at most 255); NullString and BLOB Memo the characters and a
// zero byte; WideString and BLOB Wide Memo the UTF-16 units and two zero
// bytes; FmtBCD (units + 1) / 2 + 2 bytes; ByteArray the array's bytes; BLOB
// and BLOB Graphic leave `bytes` as it is.
void zkVariantToBytes(TzkFieldType type, int codePage, int units, std::vector<uint8_t>& bytes,
                      const TzkVariant& value, int decimals);
void zkVariantToBytesFmt(const TzkFormatSettings& fs, TzkFieldType type, int codePage, int units,
                         std::vector<uint8_t>& bytes, const TzkVariant& value, int decimals);

// The variant is Empty or Null.
bool zkVarIsNullOrEmpty(const TzkVariant& value) noexcept;

// All bytes of a byte-array variant as an 8-bit string; any other kind
// raises EVariantTypeCastError.
std::string zkVarByteArrayToString(const TzkVariant& value);

// Whether a value fits 0..255, 0..65535, 0..4294967295, -128..127,
// -32768..32767, -2147483648..2147483647. When it does not and `raise` is
// set: Exception "Value out of range for the target column type: %d".
bool zkCheckByteRange(bool raise, int64_t value);
bool zkCheckWordRange(bool raise, int64_t value);
bool zkCheckDWordRange(bool raise, int64_t value);
bool zkCheckShortIntRange(bool raise, int64_t value);
bool zkCheckSmallIntRange(bool raise, int64_t value);
bool zkCheckIntegerRange(bool raise, int64_t value);
