// TzkVariant: the engine's variant value, in place of the run-time's
// Variant. SQL values, field values on their way to and from records,
// parameters and default values all travel as TzkVariant.
//
// Kinds (TVarType, numbered as the run-time numbers them):
//   varEmpty (unassigned) and varNull are distinct: SQL NULL is Null, a
//   cleared value is Empty.
//   Integers keep their width: varShortInt, varByte, varSmallint, varWord,
//   varInteger, varLongWord, varInt64, varUInt64.
//   varSingle, varDouble, varCurrency (Currency, x 10000), varDate
//   (TDateTime), varBoolean.
//   varString: 8-bit text (bytes in the process default code page);
//   varOleStr: wide text (UTF-16).
//   varDecimal: a 96-bit scaled decimal; varFMTBcd: a TBcd of up to 64
//   digits.
//   Arrays (varArray | element kind), one-dimensional with explicit bounds:
//   byte arrays (varArray | varByte; the SQL layer indexes BLOB bytes from
//   1) and arrays of variants (varArray | varVariant).
//
// Every coercion between kinds lives in zkllVariant.cpp, as the run-time
// performs them: Empty reads as 0, "" or False; Null refuses every
// conversion; floats round to integers with ties to even; True reads as -1;
// texts are parsed with format settings (the default locale's unless given).
// A kind that cannot be converted raises EVariantTypeCastError "Could not
// convert variant of type (%s) into type (%s)"; a value outside the target
// raises EVariantOverflowError "Overflow while converting variant of type
// (%s) into type (%s)". The names are the run-time's ("String", "OleStr",
// "Double", "Null", "Array Byte", ...).
//
// A TzkVariant is a value: copies are deep (arrays too), moves are cheap.
// A variant is not synchronised; share it between threads only read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zkllCurrency.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zksdFmtBcd.h"

using TVarType = uint16_t;

inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002;
inline constexpr TVarType varInteger = 0x0003;
inline constexpr TVarType varSingle = 0x0004;
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varCurrency = 0x0006;
inline constexpr TVarType varDate = 0x0007;
inline constexpr TVarType varOleStr = 0x0008;
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varVariant = 0x000C;
inline constexpr TVarType varDecimal = 0x000E;
inline constexpr TVarType varShortInt = 0x0010;
inline constexpr TVarType varByte = 0x0011;
inline constexpr TVarType varWord = 0x0012;
inline constexpr TVarType varLongWord = 0x0013;
inline constexpr TVarType varInt64 = 0x0014;
inline constexpr TVarType varUInt64 = 0x0015;
inline constexpr TVarType varString = 0x0100;
inline constexpr TVarType varFMTBcd = 0x010F;
inline constexpr TVarType varTypeMask = 0x0FFF;
inline constexpr TVarType varArray = 0x2000;

ZK_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError);
ZK_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError);
inline constexpr const char* SVarTypeCouldNotConvert = "Could not convert variant of type (%s) into type (%s)";
inline constexpr const char* SVarTypeConvertOverflow = "Overflow while converting variant of type (%s) into type (%s)";
inline constexpr const char* SVarArrayBounds = "Variant or safe array index out of bounds";

// The run-time's name of a kind: "Empty", "Null", "Smallint", "Integer",
// "Single", "Double", "Currency", "Date", "OleStr", "Boolean", "Variant",
// "Decimal", "ShortInt", "Byte", "Word", "LongWord", "Int64", "UInt64",
// "String", "FMTBcdVariantType"; arrays "Array " + element name; other
// codes "$" + four hex digits.
std::string zkVarTypeAsText(TVarType type);

// A 96-bit scaled decimal: (Hi32:Lo64) / 10^Scale, Scale 0..28.
struct TzkDecimal {
  uint8_t Scale = 0;
  bool Negative = false;
  uint32_t Hi32 = 0;
  uint64_t Lo64 = 0;
  friend bool operator==(const TzkDecimal&, const TzkDecimal&) = default;
};

class TzkVariant;

// Owns the items of a variant array; copies deeply.
class TzkVariantArrayBox {
 public:
  TzkVariantArrayBox();
  explicit TzkVariantArrayBox(std::vector<TzkVariant> items);
  TzkVariantArrayBox(const TzkVariantArrayBox& other);
  TzkVariantArrayBox& operator=(const TzkVariantArrayBox& other);
  TzkVariantArrayBox(TzkVariantArrayBox&&) noexcept;
  TzkVariantArrayBox& operator=(TzkVariantArrayBox&&) noexcept;
  ~TzkVariantArrayBox();

  std::vector<TzkVariant>& Items() noexcept { return *items_; }
  const std::vector<TzkVariant>& Items() const noexcept { return *items_; }

 private:
  std::unique_ptr<std::vector<TzkVariant>> items_;
};

class TzkVariant {
 public:
  // Empty (unassigned).
  TzkVariant() noexcept = default;
  // Copies and moves of values without payload (numbers, dates, Booleans,
  // Null, Empty) touch no heap. A variant that goes from text to such a
  // value keeps its text buffer (unused) so that the next text assigned to
  // it reuses the allocation; other payloads (arrays, decimals) are freed.
  TzkVariant(const TzkVariant& other) : type_(other.type_), lowBound_(other.lowBound_), s_(other.s_) {
    if (UsesPayload(type_)) payload_ = other.payload_;
  }
  TzkVariant& operator=(const TzkVariant& other) {
    if (this == &other) return *this;
    if (UsesPayload(other.type_))
      payload_ = other.payload_;  // same alternative: assigned in place
    else
      DropPayload();
    type_ = other.type_;
    lowBound_ = other.lowBound_;
    s_ = other.s_;
    return *this;
  }
  // A moved-from variant is Empty.
  TzkVariant(TzkVariant&& other) noexcept : type_(other.type_), lowBound_(other.lowBound_), s_(other.s_) {
    if (UsesPayload(type_)) payload_ = std::move(other.payload_);
    other.type_ = varEmpty;
  }
  TzkVariant& operator=(TzkVariant&& other) noexcept {
    if (this == &other) return *this;
    if (UsesPayload(other.type_))
      payload_ = std::move(other.payload_);
    else
      DropPayload();
    type_ = other.type_;
    lowBound_ = other.lowBound_;
    s_ = other.s_;
    other.type_ = varEmpty;
    return *this;
  }
  ~TzkVariant() = default;

  // In place, without heap: the variant becomes the Int32, Int64 or
  // Boolean (a text buffer it holds is kept for reuse).
  void SetInteger(int32_t value) noexcept { SetScalar(varInteger, value); }
  void SetInt64(int64_t value) noexcept { SetScalar(varInt64, value); }
  void SetBoolean(bool value) noexcept {
    DropPayload();
    type_ = varBoolean;
    lowBound_ = 0;
    s_.i = 0;
    s_.b = value;
  }
  // The stored integer of the kinds ShortInt .. Int64 (no conversion; the
  // caller checked the kind).
  int64_t IntegerBits() const noexcept { return s_.i; }

  // In-place text assignment: the variant becomes the 8-bit (String) or
  // wide (OleStr) text, reusing the buffer it already holds for text of
  // that width (no allocation while the text fits its capacity).
  void AssignAnsiText(std::string_view text);
  void AssignWideText(std::u16string_view text);
  // The variant becomes an empty OleStr; the returned buffer (capacity
  // kept) is its text, for converters that write the text in place. Valid
  // until the variant is next assigned.
  std::u16string& ResetWideText();

  // ---- Construction by kind ----
  static TzkVariant Null() noexcept;
  static TzkVariant FromShortInt(int8_t value) noexcept;
  static TzkVariant FromByte(uint8_t value) noexcept;
  static TzkVariant FromSmallInt(int16_t value) noexcept;
  static TzkVariant FromWord(uint16_t value) noexcept;
  static TzkVariant FromInteger(int32_t value) noexcept;
  static TzkVariant FromLongWord(uint32_t value) noexcept;
  static TzkVariant FromInt64(int64_t value) noexcept;
  static TzkVariant FromUInt64(uint64_t value) noexcept;
  static TzkVariant FromSingle(float value) noexcept;
  static TzkVariant FromDouble(double value) noexcept;
  static TzkVariant FromCurrency(Currency value) noexcept;
  static TzkVariant FromDate(TDateTime value) noexcept;
  static TzkVariant FromBoolean(bool value) noexcept;
  // 8-bit text: bytes in the process default code page.
  static TzkVariant FromString(std::string value);
  static TzkVariant FromWideString(std::u16string value);
  static TzkVariant FromBcd(const TBcd& value) noexcept;
  // Raises EVariantOverflowError for a scale above 28.
  static TzkVariant FromDecimal(const TzkDecimal& value);
  // A byte array with bounds lowBound .. lowBound + size - 1.
  static TzkVariant FromByteArray(std::vector<uint8_t> bytes, int32_t lowBound = 1);
  static TzkVariant FromByteArray(const void* data, size_t size, int32_t lowBound = 1);
  // An array of variants with bounds lowBound .. lowBound + size - 1.
  static TzkVariant FromArray(std::vector<TzkVariant> items, int32_t lowBound = 0);

  // ---- Kind ----
  TVarType VarType() const noexcept { return type_; }
  std::string TypeName() const { return zkVarTypeAsText(type_); }
  bool IsEmpty() const noexcept { return type_ == varEmpty; }
  bool IsNull() const noexcept { return type_ == varNull; }
  bool IsNullOrEmpty() const noexcept { return type_ == varEmpty || type_ == varNull; }
  bool IsArray() const noexcept { return (type_ & varArray) != 0; }
  bool IsByteArray() const noexcept { return type_ == (varArray | varByte); }
  bool IsVariantArray() const noexcept { return type_ == (varArray | varVariant); }
  bool IsString() const noexcept { return type_ == varString || type_ == varOleStr; }
  // The integer kinds (ShortInt .. UInt64), Boolean excluded.
  bool IsInteger() const noexcept;
  // Integer kinds and Boolean (the run-time's ordinal kinds).
  bool IsOrdinal() const noexcept { return IsInteger() || type_ == varBoolean; }
  // Single, Double and Currency (the run-time's float kinds).
  bool IsFloat() const noexcept { return type_ == varSingle || type_ == varDouble || type_ == varCurrency; }
  bool IsNumeric() const noexcept { return IsOrdinal() || IsFloat(); }

  // ---- Stored values (the kind must match; a mismatch is a programming
  //      error and raises EAssertionFailed) ----
  const std::string& AnsiValue() const;
  const std::u16string& WideValue() const;
  const TBcd& BcdValue() const;
  const TzkDecimal& DecimalValue() const;
  // Byte arrays.
  const std::vector<uint8_t>& Bytes() const;
  std::vector<uint8_t>& Bytes();
  // Variant arrays.
  const std::vector<TzkVariant>& Items() const;
  std::vector<TzkVariant>& Items();
  // Arrays of either kind: bounds and element count.
  int32_t ArrayLowBound() const;
  int32_t ArrayHighBound() const;
  size_t ArrayCount() const;
  // Item of a variant array by its index within the bounds; outside them
  // EVariantBadIndexError "Variant or safe array index out of bounds".
  const TzkVariant& Item(int32_t index) const;
  TzkVariant& Item(int32_t index);

  // ---- Coercions ----
  // `fs` null: the format settings of the default locale.
  bool AsBoolean(const TzkFormatSettings* fs = nullptr) const;
  int32_t AsInteger(const TzkFormatSettings* fs = nullptr) const;
  int64_t AsInt64(const TzkFormatSettings* fs = nullptr) const;
  uint64_t AsUInt64(const TzkFormatSettings* fs = nullptr) const;
  float AsSingle(const TzkFormatSettings* fs = nullptr) const;
  double AsDouble(const TzkFormatSettings* fs = nullptr) const;
  Currency AsCurrency(const TzkFormatSettings* fs = nullptr) const;
  TDateTime AsDate(const TzkFormatSettings* fs = nullptr) const;
  std::string AsAnsiString(const TzkFormatSettings* fs = nullptr) const;
  std::u16string AsWideString(const TzkFormatSettings* fs = nullptr) const;
  TBcd AsBcd(const TzkFormatSettings* fs = nullptr) const;
  // The value converted to another kind (the run-time's VarAsType). Empty
  // and Null convert only to themselves; arrays only to their own kind.
  TzkVariant AsType(TVarType target, const TzkFormatSettings* fs = nullptr) const;

  // Same kind and same stored value (NaN equals NaN; arrays element by
  // element). Not the SQL comparison.
  bool Identical(const TzkVariant& other) const;

 private:
  int64_t IntegerValue(TVarType target, const TzkFormatSettings* fs) const;
  // The kinds whose value lives in payload_ (texts, decimals, arrays); for
  // the others payload_ may hold a stale text buffer, never read.
  static constexpr bool UsesPayload(TVarType type) noexcept {
    return type == varString || type == varOleStr || type == varFMTBcd || type == varDecimal ||
           (type & varArray) != 0;
  }
  void SetScalar(TVarType type, int64_t value) noexcept {
    DropPayload();
    type_ = type;
    lowBound_ = 0;
    s_.i = value;
  }
  // Frees a payload that is not a text buffer (texts stay for reuse).
  void DropPayload() noexcept {
    const size_t index = payload_.index();
    if (index != 0 && index != 1 && index != 2) payload_.emplace<std::monostate>();
  }

  TVarType type_ = varEmpty;
  int32_t lowBound_ = 0;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
  } s_{0};
  std::variant<std::monostate, std::string, std::u16string, TBcd, TzkDecimal, std::vector<uint8_t>,
               TzkVariantArrayBox>
      payload_;
};

// The format settings that conversions without explicit settings use: those
// of the default locale.
const TzkFormatSettings& zkDefaultFormatSettings();

// The run-time's VarToStr / VarToWideStr: Null gives an empty text, any
// other value its text.
std::string zkVarToStr(const TzkVariant& value);
std::u16string zkVarToWideStr(const TzkVariant& value);
