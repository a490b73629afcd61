// Field mappers whose source is a character, a text, a GUID or a byte
// array: text-to-text conversions between the text types and code pages,
// Char and WideChar to every scalar target, the GUID text form, byte arrays,
// and text read into Boolean, integer, floating-point, Currency, BCD, date,
// time, date-time, GUID, Char, WideChar and byte-array fields.
//
// Every class here is at once the mapper class of the registry (its record,
// `StaticClassInfo()`, carries its GetMapper) and the converter the registry
// answers: the constructor takes every decision that depends only on the two
// fields and the data-loss action (translation, trimming, cutting or
// checking, lengths, code pages, format settings), and Convert only
// converts.
//
// Text fields (record layout in docs/formats/field-values.md):
//   ShortString  units + 1 bytes: a length byte, then the characters;
//   NullString   units + 1 bytes: the characters, then a zero byte;
//   WideString   2 x units + 2 bytes: UTF-16 units, then a zero unit.
// The capacity is units characters (a ShortString at most 255), bounded by
// what the field's length can hold. A source text is read only within its
// field: a ShortString's length byte is clamped to the field, a NullString
// or WideString without a terminator ends at its field's capacity.
//
// Fixed-length texts. A text field with decimals > 0 is blank-padded. When
// the source is not fixed-length and the target is, the value written loses
// its trailing blanks (the byte $20, the unit U+0020); in every other
// combination blanks are copied as they are.
//
// Code pages. A field's storage code page is that of its effective locale, 0
// when it has none; 0 given to a conversion means the process default code
// page. The four mappers between ShortString and NullString translate only
// when both code pages are non-zero and either they differ or the target
// code page is multi-byte and the target is shorter than the source (so a
// cut falls between characters). Wide <-> 8-bit always translates. A
// character a code page lacks becomes "?": that is not data loss.
//
// Modes. Best fit (dlaBestFit) cuts a value that does not fit to the
// capacity, never inside a character, and succeeds. Checking (dlaFail,
// dlaNull, the invalid action, no descriptor) returns 10002 instead; a
// translating text-to-text conversion then leaves the target empty, the
// others leave it untouched.
//
// Conversion failures of the language layer (an unknown code page) raise the
// OS-error exception (11047) whose action names the mapper class, the
// routine and the conversion, e.g.
// "TzkShortStringToShortStringMapper.ToShortStringConvertCheck/WideCharToMultiByte".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkllLanguage.h"
#include "zksdFieldMapperBase.h"

class TzkFieldDescriptor;

// ---- Field facts ------------------------------------------------------------------

// What a text conversion reads once about a field.
struct TzkTextFieldFacts {
  TzkFieldType type = zktShortString;
  int32_t length = 0;     // bytes of the field in the record
  int32_t units = 0;
  int32_t decimals = 0;
  uint16_t codePage = 0;  // storage code page of the effective locale, 0 = none
  TzkLCID locale = 0;     // LCID of the effective locale, 0 = none
  // Characters (bytes, UTF-16 units) a text field holds; 0 for other types.
  int32_t capacity = 0;

  // A blank-padded text field.
  bool IsFixed() const noexcept { return decimals > 0; }
};

TzkTextFieldFacts zkTextFieldFacts(const TzkFieldDescriptor& field);
// Facts of a text that has no field of its own (a BLOB's text handed to a
// text mapper): of the type, unbounded, not fixed-length, in `codePage`.
TzkTextFieldFacts zkUnboundedTextFacts(TzkFieldType type, uint16_t codePage) noexcept;

// The text of a field, read only within its `length` bytes.
std::string_view zkShortStringFieldText(const uint8_t* field, int32_t length) noexcept;
std::string_view zkNullStringFieldText(const uint8_t* field, int32_t length) noexcept;
std::u16string zkWideStringFieldText(const uint8_t* field, int32_t length);

// ---- GUID ---------------------------------------------------------------------------

// Guid to Guid and ByteArray (the 16 stored bytes; a longer array keeps its
// other bytes), and to the 38-character text form "{XXXXXXXX-XXXX-XXXX-
// XXXX-XXXXXXXXXXXX}" (ShortString and NullString with more than 38 units,
// WideString with more than 38 units div 2, i.e. at least 78).
class TzkGuidMapper : public TzkBaseFieldMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkGuidMapper(const TzkTextFieldFacts& target);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  TzkTextFieldFacts target_;
};

// ---- Text to text -----------------------------------------------------------------

// Shared by the text-to-text mappers: the two fields, the mode and the
// decisions taken from them.
class TzkTextToTextMapper : public TzkBaseFieldMapper {
 public:
  const TzkTextFieldFacts& SourceFacts() const noexcept { return source_; }
  const TzkTextFieldFacts& TargetFacts() const noexcept { return target_; }
  bool BestFit() const noexcept { return bestFit_; }
  // Trailing blanks are dropped from the value written.
  bool Trims() const noexcept { return trim_; }
  // The text goes through UTF-16 from the source's into the target's code
  // page.
  bool Translates() const noexcept { return translate_; }

 protected:
  TzkTextToTextMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);

  // Writes 8-bit text (at most the capacity) into the ShortString or
  // NullString target; the empty text for an empty view.
  void WriteAnsi(std::string_view text, uint8_t* out) const noexcept;
  void WriteWide(std::u16string_view text, uint8_t* out) const noexcept;
  // Encodes wide text into the 8-bit target in `codePage` by the cutting or
  // checking rule; `routine` names the routine in error actions.
  [[nodiscard]] TzkErrorCode EncodeInto(std::u16string_view text, int codePage, const char* routine,
                                        uint8_t* out) const;
  // Puts wide text into the WideString target by the cutting or checking
  // rule.
  [[nodiscard]] TzkErrorCode PutWide(std::u16string_view text, bool emptyOnLoss, uint8_t* out) const;

  TzkTextFieldFacts source_;
  TzkTextFieldFacts target_;
  bool bestFit_;
  bool trim_;
  bool translate_ = false;
};

// ShortString and NullString to ShortString and NullString. The four classes
// differ only in their pair of types.
class TzkAnsiToAnsiTextMapper : public TzkTextToTextMapper {
 public:
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
  // Converts a text of the source's code page (any length).
  [[nodiscard]] TzkErrorCode ConvertText(std::string_view text, uint8_t* target) const;

 protected:
  TzkAnsiToAnsiTextMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);

 private:
  const char* routine_;
};

class TzkShortStringToShortStringMapper : public TzkAnsiToAnsiTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkShortStringToShortStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
      : TzkAnsiToAnsiTextMapper(source, target, bestFit) {}
};

class TzkShortStringToNullStringMapper : public TzkAnsiToAnsiTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkShortStringToNullStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
      : TzkAnsiToAnsiTextMapper(source, target, bestFit) {}
};

class TzkNullStringToNullStringMapper : public TzkAnsiToAnsiTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkNullStringToNullStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
      : TzkAnsiToAnsiTextMapper(source, target, bestFit) {}
};

class TzkNullStringToShortStringMapper : public TzkAnsiToAnsiTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkNullStringToShortStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
      : TzkAnsiToAnsiTextMapper(source, target, bestFit) {}
};

// WideString to ShortString or NullString, encoded with the target's code
// page (0: the default).
class TzkWideStringToAnsiStringMapper : public TzkTextToTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkWideStringToAnsiStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
  [[nodiscard]] TzkErrorCode ConvertWideText(std::u16string_view text, uint8_t* target) const;

 private:
  const char* routine_;
};

// ShortString or NullString to WideString, decoded with the source's code
// page (0: the default).
class TzkAnsiStringToWideStringMapper : public TzkTextToTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkAnsiStringToWideStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
  [[nodiscard]] TzkErrorCode ConvertText(std::string_view text, uint8_t* target) const;

 private:
  const char* routine_;
};

// WideString to WideString: a copy, cut or refused by the target's units.
class TzkWideStringToWideStringMapper : public TzkTextToTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkWideStringToWideStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
  [[nodiscard]] TzkErrorCode ConvertWideText(std::u16string_view text, uint8_t* target) const;
};

// ---- Characters ---------------------------------------------------------------------

// Char and WideChar sources. Text targets: the character (translated when
// both code pages are non-zero and differ); a Char target receives exactly
// one byte, otherwise 10002 (checking) or a zero byte (best fit; a Char
// source translated gives 10002 in both modes). Scalar targets read the
// character: "T"/"Y" True and "F"/"N" False (Char sources only, upper case),
// digits their value (Currency and BCD times 10,000); best fit reads any
// other character as 0, checking refuses it with 10002 (Boolean takes only
// the letters and "0"/"1"). A ByteArray receives the byte (the two bytes of
// a WideChar; a WideChar has no routine into an array shorter than 2).
class TzkCharMapper : public TzkBaseFieldMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkCharMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  TzkTextFieldFacts source_;
  TzkTextFieldFacts target_;
  bool bestFit_;
  bool translate_;
};

class TzkWideCharMapper : public TzkBaseFieldMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkWideCharMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  TzkTextFieldFacts source_;
  TzkTextFieldFacts target_;
  bool bestFit_;
};

// ---- Byte arrays -------------------------------------------------------------------

// ByteArray to ByteArray, Guid, ShortString, NullString and WideString.
// Checking routines exist only where every value fits: ByteArray targets at
// least as long as the source, Guid from 16 bytes on, untranslated text
// targets longer than the source, WideString targets of at least as many
// units as the source has bytes. Best fit copies what fits. Text targets
// take the bytes as text (zero bytes included); translated ones (code pages
// as for the text mappers) and WideString targets give the empty text for
// an array whose first byte is 0.
class TzkByteArrayMapper : public TzkTextToTextMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkByteArrayMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
  // Whether a routine exists for the pair and mode (GetMapper asks).
  static bool HasRoutine(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);

 private:
  static bool WillTranslate(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target);
  const char* routine_ = "";
};

// ---- Text to scalars ----------------------------------------------------------------

// ShortString, NullString and WideString read into Boolean, Byte, Word16,
// Word32, AutoInc, RecRev, Int8, Int16, Int32, Int64, Single, Double,
// Extended, Currency, BCD, Date, Time, DateTime, ByteArray, Guid, Char and
// WideChar fields. The grammars:
//   Boolean   "1" "Y" "Yes" "T" "True" / "0" "N" "No" "F" "False" (ASCII case
//             ignored, no blanks);
//   integer   [blanks] [+|-] (digits | ("$"|"x"|"X"|"0x"|"0X") hex digits),
//             nothing after; up to 8 hex digits (a 32-bit pattern) for Byte,
//             Word16, Int8, Int16, Int32, up to 16 for Word32, AutoInc,
//             RecRev, Int64;
//   float     [blanks] [+|-] [digits] [. [digits]] [(E|e) [+|-] digits],
//             with a digit or the point, nothing after; "." always;
//   BCD       the BCD text reader with the process decimal separator;
//   date      numbers with the source locale's date separator, in the order
//             of its short date format (D: day-month-year, M or none:
//             month-day-year, Y or E: year-month-day); two numbers take the
//             current year; one- or two-digit years fall in the current
//             century; a trailing separator and blanks are allowed;
//   time      [AM|PM designator] hour [sep minute [sep second [decimal
//             separator milliseconds as written]]] [designator]; with a
//             designator the hour is 1..12;
//   date-time a date followed by a time (text after the time is ignored),
//             or a time alone, on 1899-12-30;
//   GUID      the braced 38-character form.
// Checking refuses with 10002 an invalid text and every value the target
// cannot hold (out of range, a BCD digit lost, a text longer than a ByteArray,
// a text of more than one character into Char or WideChar). Best fit stores
// the nearest value: integers and floats clamp, an invalid integer text
// reads as the number of its leading digits (Byte: 0), an invalid float
// text as its digits taken as one integer, Currency and BCD 0, a date
// 0001-01-01, a time 00:00, a GUID leaves the target as it is.
class TzkTextToScalarMapper : public TzkBaseFieldMapper {
 public:
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

  // The settings read from the source locale.
  struct TSettings {
    char16_t dateSeparator = u'/';
    char16_t timeSeparator = u':';
    char16_t decimalSeparator = u'.';
    std::u16string amDesignator;  // upper case; may be empty
    std::u16string pmDesignator;
    int dateOrder = 0;            // 0 month-day-year, 1 day-month-year, 2 year-month-day
  };
  const TSettings& Settings() const noexcept { return settings_; }

 protected:
  TzkTextToScalarMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit);

  // The wide text read into the target (every target but ByteArray, Char
  // and WideChar).
  [[nodiscard]] TzkErrorCode StoreParsed(std::u16string_view text, uint8_t* out) const;

  TzkTextFieldFacts source_;
  TzkTextFieldFacts target_;
  bool bestFit_;
  TSettings settings_;
};

class TzkShortStringMapper : public TzkTextToScalarMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkShortStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
      : TzkTextToScalarMapper(source, target, bestFit) {}
};

class TzkNullStringMapper : public TzkTextToScalarMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkNullStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
      : TzkTextToScalarMapper(source, target, bestFit) {}
};

class TzkWideStringMapper : public TzkTextToScalarMapper {
 public:
  ZK_CLASS_INFO(TClass)
  TzkWideStringMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
      : TzkTextToScalarMapper(source, target, bestFit) {}
};
