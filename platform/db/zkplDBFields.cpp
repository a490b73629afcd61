// The field kinds, field and index definitions and parameters of zkplDB.h.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllNumConvert.h"
#include "zkllRandom.h"
#include "zkllStringList.h"
#include "zkplDB.h"

namespace {

// Drops control characters as well as blanks. The unsigned cast keeps bytes from 0x80 up from
// comparing as negative, which would trim them too. The result points into the caller's text and
// lives no longer than it.
std::string_view FieldTrimAscii(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Whole text as a 64-bit integer (surrounding blanks and a leading "+"
// allowed).
bool ParseInt64(std::string_view text, int64_t& value) noexcept {
  text = FieldTrimAscii(text);
  // from_chars accepts a leading minus but not a plus, so one plus is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // Reaching the end is part of the test: " +42 " gives 42, while "12a" stops at the letter and
  // fails. A number too large for 64 bits fails through ec.
  return ec == std::errc() && p == end && !text.empty();
}

const TzkFormatSettings& Fs() { return zkDefaultFormatSettings(); }

// T must have exactly the width the field stores, because GetData is given only an address and no
// size. A null field yields a zero value with isNull set.
template <class T>
T LoadValue(const TField& field, bool& isNull) {
  T v{};
  isNull = !field.GetData(&v);
  return isNull ? T{} : v;
}

// A field-sized scratch buffer, zeroed: on the stack for the usual sizes,
// so setting a value costs no allocation.
class TScratch {
 public:
  explicit TScratch(size_t size) : size_(size) {
    // Up to 512 bytes stay in local_; anything larger goes to the heap. Only the first size bytes
    // are zeroed, so nothing may be read beyond size().
    if (size > sizeof(local_)) {
      heap_.assign(size, 0);
    } else {
      std::memset(local_, 0, size);
    }
  }
  // heap_ is filled only for sizes above 512, so an empty heap_ means the stack buffer is in use,
  // also for size 0.
  char* data() noexcept { return heap_.empty() ? local_ : heap_.data(); }
  size_t size() const noexcept { return size_; }

 private:
  char local_[512];
  std::vector<char> heap_;
  size_t size_;
};

// Defines the class info as a function-local static. It is built on first use and asks the base
// class for its own info first, so the chain does not depend on the initialization order of
// globals.
#define ZK_FIELD_CLASS_INFO(cls, base)                                       \
  const TzkClassInfo& cls::StaticClassInfo() noexcept {                      \
    static const TzkClassInfo info(#cls, &base::StaticClassInfo());          \
    return info;                                                             \
  }

}  // namespace

// Bytes a value takes in the record buffer; the Load, Store and accessor methods below must use
// the same widths. Kinds with no fixed inline value give 0, and a type not listed gives -1.
int zkFieldDataSize(TFieldType type, int size) noexcept {
  switch (type) {
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
      return 8;
    case ftBCD:
      return static_cast<int>(sizeof(TBcd));
    case ftString:
    case ftFixedChar:
      // One byte more than the text for the terminator, and a size below 1 counts as 1: size 10
      // gives 11 bytes, size 0 gives 2.
      return std::max(size, 1) + 1;
    case ftGuid:
      return static_cast<int>(zkGuidTextLength) + 1;
    case ftBytes:
      return std::max(size, 0);
    case ftWideString:
      // Two bytes per UTF-16 unit, with the terminator counted as a unit: size 10 gives 2 * 11 =
      // 22 bytes.
      return 2 * (std::max(size, 1) + 1);
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftVariant:
      return 0;
    default:
      return -1;
  }
}

// ---- TField: accessors a kind does not have ---------------------------------------

int32_t TField::AsInteger() const { TypeMismatch(); }
void TField::SetAsInteger(int32_t) { TypeMismatch(); }
bool TField::AsBoolean() const { TypeMismatch(); }
void TField::SetAsBoolean(bool) { TypeMismatch(); }
double TField::AsFloat() const { TypeMismatch(); }
void TField::SetAsFloat(double) { TypeMismatch(); }
// Built on AsFloat, so a kind that supplies only AsFloat can also be read as currency; one without
// it ends in the type mismatch.
Currency TField::AsCurrency() const {
  Currency c;
  if (!zkTryDoubleToCurrency(AsFloat(), c)) ValueError();
  return c;
}
void TField::SetAsCurrency(Currency value) { SetAsFloat(zkCurrencyToDouble(value)); }
int64_t TField::AsLargeInt() const { return AsInteger(); }
// The range is tested before the cast, which would otherwise turn 2147483648 into a negative
// number.
void TField::SetAsLargeInt(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) ValueError();
  SetAsInteger(static_cast<int32_t>(value));
}
TDateTime TField::AsDateTime() const { TypeMismatch(); }
void TField::SetAsDateTime(TDateTime) { TypeMismatch(); }
// The default wide accessors convert through the Ansi ones. TWideStringField turns this round and
// makes its Ansi accessors call the wide ones.
std::u16string TField::AsWideString() const { return zkAnsiToWide(AsString()); }
void TField::SetAsWideString(std::u16string_view value) { SetAsString(zkWideToAnsi(value)); }
TzkVariant TField::AsVariant() const {
  // Null has to be tested first, since AsString reports null as empty text in many kinds and the
  // difference would be lost.
  if (IsNull()) return TzkVariant::Null();
  return TzkVariant::FromString(AsString());
}

// Chooses the setter from the variant's base type, so the target field's own setter applies its
// range and format checks. Empty and null variants both clear the field, and types without a case
// go in as text.
void TField::SetAsVariant(const TzkVariant& value) {
  switch (value.VarType() & varTypeMask) {
    case varEmpty:
    case varNull:
      Clear();
      return;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      // The integer types share the 64-bit setter, so a value too wide for the field is refused
      // there and not cut here.
      SetAsLargeInt(value.AsInt64());
      return;
    case varSingle:
    case varDouble:
      SetAsFloat(value.AsDouble());
      return;
    case varCurrency:
      SetAsCurrency(value.AsCurrency());
      return;
    case varDate:
      SetAsDateTime(value.AsDate());
      return;
    case varBoolean:
      SetAsBoolean(value.AsBoolean());
      return;
    case varOleStr:
      SetAsWideString(value.AsWideString());
      return;
    default:
      SetAsString(value.AsAnsiString());
      return;
  }
}

// A field that belongs to no dataset is never an index field. The cast only removes const for the
// dataset's lookup.
bool TField::IsIndexField() const { return dataSet_ && dataSet_->GetIsIndexField(const_cast<TField*>(this)); }

// ---- Integers -----------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TIntegerField, TField)
ZK_FIELD_CLASS_INFO(TSmallintField, TIntegerField)
ZK_FIELD_CLASS_INFO(TWordField, TIntegerField)
ZK_FIELD_CLASS_INFO(TAutoIncField, TIntegerField)
ZK_FIELD_CLASS_INFO(TLargeintField, TIntegerField)

int64_t TIntegerField::LoadInteger(bool& isNull) const { return LoadValue<int32_t>(*this, isNull); }

// LoadInteger and StoreInteger are the part that varies between the integer kinds; the accessors
// of TIntegerField are written on top of them. The value arrives as 64 bits so that the range can
// be tested before it is narrowed.
void TIntegerField::StoreInteger(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) ValueError();
  const int32_t v = static_cast<int32_t>(value);
  SetData(&v);
}

int64_t TSmallintField::LoadInteger(bool& isNull) const { return LoadValue<int16_t>(*this, isNull); }

void TSmallintField::StoreInteger(int64_t value) {
  // Tested against the 16-bit limits, so 40000 is refused and does not wrap to -25536.
  if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) ValueError();
  const int16_t v = static_cast<int16_t>(value);
  SetData(&v);
}

// Read as unsigned, so a stored 0xFFFF comes back as 65535 and not as -1.
int64_t TWordField::LoadInteger(bool& isNull) const { return LoadValue<uint16_t>(*this, isNull); }

void TWordField::StoreInteger(int64_t value) {
  if (value < 0 || value > std::numeric_limits<uint16_t>::max()) ValueError();
  const uint16_t v = static_cast<uint16_t>(value);
  SetData(&v);
}

int64_t TLargeintField::LoadInteger(bool& isNull) const { return LoadValue<int64_t>(*this, isNull); }

// No range test is needed, as the parameter already has the stored width.
void TLargeintField::StoreInteger(int64_t value) { SetData(&value); }

// Replaces the inherited version, whose plain cast would drop the upper half of a 64-bit value.
int32_t TLargeintField::AsInteger() const {
  const int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) ValueError();
  return static_cast<int32_t>(v);
}

int32_t TIntegerField::AsInteger() const {
  bool isNull = false;
  // The cast loses nothing for the 16-bit and 32-bit kinds; TLargeintField has its own checked
  // version. Null reads as 0, so callers who must tell the two apart need IsNull or AsVariant.
  return static_cast<int32_t>(LoadInteger(isNull));
}

// Still passes through StoreInteger, because a 32-bit value may be too large for a smallint or
// word field.
void TIntegerField::SetAsInteger(int32_t value) { StoreInteger(value); }

int64_t TIntegerField::AsLargeInt() const {
  bool isNull = false;
  return LoadInteger(isNull);
}

void TIntegerField::SetAsLargeInt(int64_t value) { StoreInteger(value); }

void TIntegerField::SetAsFloat(double value) {
  // Rounds by the current floating-point mode, which by default sends ties to the even neighbour:
  // 2.5 becomes 2 and 3.5 becomes 4.
  const double r = std::nearbyint(value);
  // Must come before the cast, since converting a double outside the integer's range is undefined
  // behaviour.
  if (!zkFloatFitsInt64(r)) ValueError();
  StoreInteger(static_cast<int64_t>(r));
}

std::string TIntegerField::AsString() const {
  bool isNull = false;
  const int64_t v = LoadInteger(isNull);
  // Null gives empty text while a stored zero gives "0", matching SetAsString, where blank text
  // clears the field.
  return isNull ? std::string() : std::to_string(v);
}

void TIntegerField::SetAsString(std::string_view value) {
  // Blank text means null here, not zero and not an error.
  if (FieldTrimAscii(value).empty()) {
    Clear();
    return;
  }
  int64_t v = 0;
  if (!ParseInt64(value, v)) ValueError();
  StoreInteger(v);
}

TzkVariant TIntegerField::AsVariant() const {
  bool isNull = false;
  const int64_t v = LoadInteger(isNull);
  if (isNull) return TzkVariant::Null();
  // The variant takes the field's own width and signedness. Autoinc and plain integer fields share
  // the default branch.
  switch (DataType()) {
    case ftSmallint:
      return TzkVariant::FromSmallInt(static_cast<int16_t>(v));
    case ftWord:
      return TzkVariant::FromWord(static_cast<uint16_t>(v));
    case ftLargeint:
      return TzkVariant::FromInt64(v);
    default:
      return TzkVariant::FromInteger(static_cast<int32_t>(v));
  }
}

// ---- Boolean ------------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TBooleanField, TField)

bool TBooleanField::AsBoolean() const {
  int16_t v = 0;
  // Null reads as false, and any nonzero stored value counts as true, not just the -1 that
  // SetAsBoolean writes.
  return GetData(&v) && v != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  // True is stored as -1, all sixteen bits set, in the two bytes zkFieldDataSize gives this type.
  const int16_t v = value ? -1 : 0;
  SetData(&v);
}

std::string TBooleanField::AsString() const {
  int16_t v = 0;
  if (!GetData(&v)) return {};
  return v != 0 ? "True" : "False";
}

void TBooleanField::SetAsString(std::string_view value) {
  // Accepts the two words AsString produces, and blank text for null. Other text, such as "1" or
  // "Y", raises the value error, although TStringField::AsBoolean does understand those.
  value = FieldTrimAscii(value);
  if (value.empty()) {
    Clear();
  } else if (zkSameTextAscii(value, "True")) {
    SetAsBoolean(true);
  } else if (zkSameTextAscii(value, "False")) {
    SetAsBoolean(false);
  } else {
    ValueError();
  }
}

TzkVariant TBooleanField::AsVariant() const {
  int16_t v = 0;
  // Keeps null apart from false, which AsBoolean does not.
  return GetData(&v) ? TzkVariant::FromBoolean(v != 0) : TzkVariant::Null();
}

// ---- Float and currency ---------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TFloatField, TField)
ZK_FIELD_CLASS_INFO(TCurrencyField, TFloatField)

double TFloatField::AsFloat() const {
  double v = 0;
  return GetData(&v) ? v : 0.0;
}

void TFloatField::SetAsFloat(double value) {
  // Infinities and NaN are refused before SetData, so the setters that end here cannot store them.
  if (!std::isfinite(value)) ValueError();
  SetData(&value);
}

int32_t TFloatField::AsInteger() const {
  // Rounded first and tested afterwards, as rounding can cross the limit: in the default mode
  // 2147483647.4 passes as 2147483647, while 2147483647.5 becomes 2147483648 and fails.
  const double r = std::nearbyint(AsFloat());
  if (r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max()) ValueError();
  return static_cast<int32_t>(r);
}

int64_t TFloatField::AsLargeInt() const {
  const double r = std::nearbyint(AsFloat());
  // The largest 64-bit integer has no exact double, so the limit test is left to a helper and not
  // written as a plain comparison with max().
  if (!zkFloatFitsInt64(r)) ValueError();
  return static_cast<int64_t>(r);
}

Currency TFloatField::AsCurrency() const {
  Currency c;
  if (!zkTryDoubleToCurrency(AsFloat(), c)) ValueError();
  return c;
}

void TFloatField::SetAsCurrency(Currency value) { SetAsFloat(zkCurrencyToDouble(value)); }

std::string TFloatField::AsString() const {
  double v = 0;
  if (!GetData(&v)) return {};
  // Uses the same decimal separator setting as SetAsString, so text written under one setting must
  // be read back under the same one.
  return zkFloatToStr(v, Fs().DecimalSeparator);
}

void TFloatField::SetAsString(std::string_view value) {
  if (FieldTrimAscii(value).empty()) {
    Clear();
    return;
  }
  double v = 0;
  if (!zkTryStrToFloat(FieldTrimAscii(value), v, Fs().DecimalSeparator)) ValueError();
  // Ends in SetAsFloat, so parsed text passes the same finite-value test as a number.
  SetAsFloat(v);
}

TzkVariant TFloatField::AsVariant() const {
  double v = 0;
  return GetData(&v) ? TzkVariant::FromDouble(v) : TzkVariant::Null();
}

// The stored value is a double, as in TFloatField; only the variant type differs. A value outside
// the currency range raises the value error here.
TzkVariant TCurrencyField::AsVariant() const {
  if (IsNull()) return TzkVariant::Null();
  return TzkVariant::FromCurrency(AsCurrency());
}

// ---- BCD ------------------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TBCDField, TField)

void TBCDField::SetPrecision(int value) {
  // The precision is fixed while the dataset is open. When closed, an out-of-range value is
  // clamped and raises no error.
  if (DataSet() && DataSet()->Active()) DatabaseError(SDataSetOpen);
  precision_ = std::clamp(value, 0, zkMaxBcdPrecision);
}

bool TBCDField::GetBcd(TBcd& value) const {
  // Zeroed first, so the caller holds a defined value even when the result is false for null.
  value = TBcd{};
  return GetData(&value);
}

// The common way in for the BCD setters: currency, float and text values all arrive here, so the
// digits are checked once before they are stored.
void TBCDField::SetBcd(const TBcd& value) {
  if (!zkIsValidBcd(value)) ValueError();
  SetData(&value);
}

Currency TBCDField::AsCurrency() const {
  TBcd b;
  // Null reads as zero; only a stored value that does not fit the currency type raises the error.
  if (!GetBcd(b)) return Currency{};
  Currency c;
  if (!zkTryBcdToCurr(b, c)) ValueError();
  return c;
}

void TBCDField::SetAsCurrency(Currency value) { SetBcd(zkCurrToBcd(value)); }

double TBCDField::AsFloat() const {
  TBcd b;
  if (!GetBcd(b)) return 0.0;
  // GetBcd copies the stored bytes unchecked, so they are validated before being turned into a
  // number.
  if (!zkIsValidBcd(b)) ValueError();
  return zkBcdToDouble(b);
}

void TBCDField::SetAsFloat(double value) {
  if (!std::isfinite(value)) ValueError();
  // Turns the converter's own exception into the field's value error, so that callers see the same
  // kind of failure as from the other setters.
  try {
    SetBcd(zkDoubleToBcd(value));
  } catch (const EBcdException&) {
    ValueError();
  }
}

int64_t TBCDField::AsLargeInt() const {
  TBcd b;
  if (!GetBcd(b)) return 0;
  int64_t v = 0;
  if (!zkTryBcdToInt64(b, v)) ValueError();
  return v;
}

int32_t TBCDField::AsInteger() const {
  // Goes by way of the 64-bit value, which leaves only the narrowing to be checked here.
  const int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) ValueError();
  return static_cast<int32_t>(v);
}

std::string TBCDField::AsString() const {
  TBcd b;
  if (!GetBcd(b)) return {};
  if (!zkIsValidBcd(b)) ValueError();
  return zkBcdToStr(b, Fs().DecimalSeparator);
}

void TBCDField::SetAsString(std::string_view value) {
  if (FieldTrimAscii(value).empty()) {
    Clear();
    return;
  }
  TBcd b;
  if (!zkTryStrToBcd(FieldTrimAscii(value), b, Fs().DecimalSeparator)) ValueError();
  // Parsed text still passes the validity check in SetBcd.
  SetBcd(b);
}

TzkVariant TBCDField::AsVariant() const {
  TBcd b;
  return GetBcd(b) ? TzkVariant::FromBcd(b) : TzkVariant::Null();
}

// ---- Dates and times -------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TDateTimeField, TField)
ZK_FIELD_CLASS_INFO(TDateField, TDateTimeField)
ZK_FIELD_CLASS_INFO(TTimeField, TDateTimeField)

TDateTime TDateTimeField::AsDateTime() const {
  // The stored form depends on the type: a 32-bit day for dates, 32-bit milliseconds for times,
  // and one double of milliseconds for both together. SetAsDateTime writes the same three forms,
  // so the two must change together. Null reads as 0.0.
  TTimeStamp stamp;
  switch (DataType()) {
    case ftDate: {
      int32_t day = 0;
      if (!GetData(&day)) return 0.0;
      stamp.Date = day;
      break;
    }
    case ftTime: {
      int32_t ms = 0;
      if (!GetData(&ms)) return 0.0;
      // A time field stores no day, so a fixed one is supplied before the stamp is converted.
      stamp.Date = zkDateDelta;
      stamp.Time = ms;
      break;
    }
    default: {
      double ms = 0;
      if (!GetData(&ms)) return 0.0;
      if (!zkTryMSecsToTimeStamp(ms, stamp)) ValueError();
      break;
    }
  }
  return zkTimeStampToDateTime(stamp);
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  TTimeStamp stamp;
  // The whole value is converted first, even when only half of it is kept: a date field drops the
  // time of day and a time field drops the date.
  if (!zkTryDateTimeToTimeStamp(value, stamp)) ValueError();
  switch (DataType()) {
    case ftDate:
      SetData(&stamp.Date);
      break;
    case ftTime:
      SetData(&stamp.Time);
      break;
    default: {
      const double ms = zkTimeStampToMSecs(stamp);
      SetData(&ms);
      break;
    }
  }
}

std::string TDateTimeField::AsString() const {
  // AsDateTime returns 0.0 for null, which would otherwise be formatted as a real date or time.
  if (IsNull()) return {};
  const TDateTime v = AsDateTime();
  switch (DataType()) {
    case ftDate:
      return zkDateToStr(v, Fs());
    case ftTime:
      return zkTimeToStr(v, Fs());
    default:
      return zkDateTimeToStr(v, Fs());
  }
}

void TDateTimeField::SetAsString(std::string_view value) {
  if (FieldTrimAscii(value).empty()) {
    Clear();
    return;
  }
  TDateTime v = 0;
  bool ok = false;
  // The expected text follows the field type, so a date field is parsed with the date routine
  // alone. This mirrors the choice made in AsString.
  switch (DataType()) {
    case ftDate:
      ok = zkTryStrToDate(FieldTrimAscii(value), v, Fs());
      break;
    case ftTime:
      ok = zkTryStrToTime(FieldTrimAscii(value), v, Fs());
      break;
    default:
      ok = zkTryStrToDateTime(FieldTrimAscii(value), v, Fs());
      break;
  }
  if (!ok) ValueError();
  SetAsDateTime(v);
}

TzkVariant TDateTimeField::AsVariant() const {
  if (IsNull()) return TzkVariant::Null();
  return TzkVariant::FromDate(AsDateTime());
}

// ---- Strings ----------------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TStringField, TField)
ZK_FIELD_CLASS_INFO(TGuidField, TStringField)

void TStringField::SetSize(int value) {
  // Keeps the size at 1 or more, the same lower bound zkFieldDataSize applies, so Size and the
  // buffer length agree.
  if (value < 1) value = 1;
  TField::SetSize(value);
}

std::string TStringField::AsString() const {
  std::string buffer(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(buffer.data())) return {};
  // Stops at the terminator, and never reads past the buffer.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

void TStringField::SetAsString(std::string_view value) {
  TScratch buffer(static_cast<size_t>(DataSize()));
  // Longer text is cut without an error: with Size 5, "abcdefg" is stored as "abcde". The buffer
  // is one byte longer and zeroed, so the terminator is already in place.
  const size_t n = std::min(value.size(), static_cast<size_t>(Size()));
  std::memcpy(buffer.data(), value.data(), n);
  SetData(buffer.data());
}

int32_t TStringField::AsInteger() const {
  const int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) ValueError();
  return static_cast<int32_t>(v);
}

int64_t TStringField::AsLargeInt() const {
  const std::string s = AsString();
  // Null, empty and blank text all read as 0; other text that is not a whole integer raises the
  // value error.
  if (FieldTrimAscii(s).empty()) return 0;
  int64_t v = 0;
  if (!ParseInt64(s, v)) ValueError();
  return v;
}

void TStringField::SetAsInteger(int32_t value) { SetAsString(std::to_string(value)); }

double TStringField::AsFloat() const {
  const std::string s = AsString();
  // Follows the integer accessors: blank text is 0.0, and the rest must parse completely with the
  // current decimal separator.
  if (FieldTrimAscii(s).empty()) return 0.0;
  double v = 0;
  if (!zkTryStrToFloat(FieldTrimAscii(s), v, Fs().DecimalSeparator)) ValueError();
  return v;
}

void TStringField::SetAsFloat(double value) { SetAsString(zkFloatToStr(value, Fs().DecimalSeparator)); }

bool TStringField::AsBoolean() const {
  const std::string s = AsString();
  if (s.empty()) return false;
  // Only the first character decides, so "Yes" and "1" are true and "No" is false. The text is not
  // trimmed, so a leading blank raises the value error.
  switch (s[0]) {
    case 'T': case 't': case 'Y': case 'y': case '1':
      return true;
    case 'F': case 'f': case 'N': case 'n': case '0':
      return false;
    default:
      ValueError();
  }
}

void TStringField::SetAsBoolean(bool value) { SetAsString(value ? "True" : "False"); }

TzkVariant TStringField::AsVariant() const {
  if (IsNull()) return TzkVariant::Null();
  return TzkVariant::FromString(AsString());
}

// The argument is ignored on purpose: a GUID's text has one length, the one zkFieldDataSize uses
// for ftGuid.
void TGuidField::SetSize(int) { TStringField::SetSize(static_cast<int>(zkGuidTextLength)); }

// ---- Bytes -----------------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TBytesField, TField)

std::string TBytesField::AsString() const {
  // Returns the full stored width, zero bytes included. There is no terminator, so the length must
  // come from the string and not from strlen.
  std::string buffer(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(buffer.data())) return {};
  return buffer;
}

void TBytesField::SetAsString(std::string_view value) {
  TScratch buffer(static_cast<size_t>(DataSize()));
  // Input longer than the field is cut, and shorter input is padded with zeros from the scratch
  // buffer: 2 bytes put into a 4-byte field are followed by two zeros.
  std::memcpy(buffer.data(), value.data(), std::min(value.size(), buffer.size()));
  SetData(buffer.data());
}

TzkVariant TBytesField::AsVariant() const {
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()));
  if (!GetData(buffer.data())) return TzkVariant::Null();
  return TzkVariant::FromByteArray(std::move(buffer));
}

// ---- Wide strings ----------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TWideStringField, TField)

void TWideStringField::SetSize(int value) {
  if (value < 1) value = 1;
  TField::SetSize(value);
}

std::u16string TWideStringField::AsWideString() const {
  // One unit more than Size for the terminator, which makes exactly the 2 * (size + 1) bytes that
  // zkFieldDataSize reports.
  std::u16string buffer(static_cast<size_t>(Size()) + 1, u'\0');
  if (!GetData(buffer.data())) return {};
  // Text ends at the first zero unit, and never runs longer than Size.
  const size_t n = std::min(std::char_traits<char16_t>::length(buffer.c_str()), static_cast<size_t>(Size()));
  buffer.resize(n);
  return buffer;
}

void TWideStringField::SetAsWideString(std::u16string_view value) {
  TScratch buffer(static_cast<size_t>(DataSize()));
  // Size counts UTF-16 units, not characters. With Size 3, "ab" followed by a surrogate pair has 4
  // units, so n starts at 3 and the next step lowers it to 2, dropping the whole pair.
  size_t n = std::min(value.size(), static_cast<size_t>(Size()));
  // A cut never leaves half a surrogate pair.
  if (n < value.size() && n > 0 && value[n - 1] >= 0xD800 && value[n - 1] <= 0xDBFF) --n;
  // n counts units and memcpy counts bytes, hence the factor 2. The zeroed remainder ends the
  // text.
  std::memcpy(buffer.data(), value.data(), 2 * n);
  SetData(buffer.data());
}

std::string TWideStringField::AsString() const { return zkWideToAnsi(AsWideString()); }

void TWideStringField::SetAsString(std::string_view value) { SetAsWideString(zkAnsiToWide(value)); }

TzkVariant TWideStringField::AsVariant() const {
  if (IsNull()) return TzkVariant::Null();
  return TzkVariant::FromWideString(AsWideString());
}

// ---- BLOB kinds -----------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TBlobField, TField)
ZK_FIELD_CLASS_INFO(TMemoField, TBlobField)
ZK_FIELD_CLASS_INFO(TGraphicField, TBlobField)

std::string TBlobField::AsString() const {
  // The content is not in the record buffer, so it is read through a stream that only the dataset
  // can open; a field without a dataset raises an error.
  TDataSet* ds = DataSet();
  if (!ds) DatabaseError(zkFormat(SFieldAccessNotOpen, "", FieldName()));
  std::unique_ptr<TStream> stream = ds->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  // No stream reads as empty text, whereas SetAsString treats it as a type mismatch.
  if (!stream) return {};
  // Counts only what lies after the current position. A negative remainder is raised to 0 below,
  // because the cast to size_t would make it enormous.
  const int64_t size = stream->Size() - stream->Position();
  std::string text(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  if (!text.empty()) stream->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  return text;
}

void TBlobField::SetAsString(std::string_view value) {
  TDataSet* ds = DataSet();
  if (!ds) DatabaseError(zkFormat(SFieldAccessNotOpen, "", FieldName()));
  std::unique_ptr<TStream> stream = ds->CreateBlobStream(this, bmWrite);
  if (!stream) TypeMismatch();
  // Empty text skips only the write; the stream has still been opened in write mode. It is
  // released when the method returns.
  if (!value.empty()) stream->WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
}

TzkVariant TBlobField::AsVariant() const {
  // Needed because AsString returns the same empty string for null and for an empty value.
  if (IsNull()) return TzkVariant::Null();
  const std::string bytes = AsString();
  return TzkVariant::FromByteArray(bytes.data(), bytes.size());
}

// Same content as the base class, but handed over as text and not as a byte array.
TzkVariant TMemoField::AsVariant() const {
  if (IsNull()) return TzkVariant::Null();
  return TzkVariant::FromString(AsString());
}

// ---- Variant --------------------------------------------------------------------------

ZK_FIELD_CLASS_INFO(TVariantField, TField)

std::string TVariantField::AsString() const {
  // Works from the variant, the reverse of the TField default. Null and empty variants both become
  // empty text.
  const TzkVariant v = AsVariant();
  return v.IsNullOrEmpty() ? std::string() : v.AsAnsiString();
}

// These two setters refuse every value, null included, so the field cannot be changed through
// them.
void TVariantField::SetAsString(std::string_view) { TypeMismatch(); }
void TVariantField::SetAsVariant(const TzkVariant&) { TypeMismatch(); }

// ---- TFieldDefs -------------------------------------------------------------------------

TFieldDef& TFieldDefs::Add(std::string_view name, TFieldType type, int size, bool required) {
  // Own() comes first, so the new definition goes into a private list and other holders of a
  // shared one do not see it.
  TItems& items = Own();
  TFieldDef def;
  def.Name = name;
  // Field numbers start at 1: the third definition gets number 3 at index 2.
  def.FieldNo = static_cast<int>(items.size()) + 1;
  def.DataType = type;
  def.Size = size;
  def.SetRequired(required);
  items.push_back(std::move(def));
  // The reference is good only until the list next grows, is copied or is cleared.
  return items.back();
}

void TFieldDefs::Clear() noexcept {
  // A private list is emptied in place. A shared one is only let go, so its other holders keep
  // their definitions.
  if (owned_) {
    items_->clear();
  } else {
    items_.reset();
  }
}

// Gives a list that may be written to, copying a shared one the first time. Every change must pass
// through here, or it would show up in the other holders of the list.
TFieldDefs::TItems& TFieldDefs::Own() {
  if (!owned_) {
    items_ = items_ ? std::make_shared<TItems>(*items_) : std::make_shared<TItems>();
    owned_ = true;
  }
  return *items_;
}

namespace {
const TFieldDefs::TItems kNoFieldDefs;
}  // namespace

// Has static storage, so a reference to it stays valid without any list being allocated.
const TFieldDefs::TItems& TFieldDefs::NoItems() noexcept { return kNoFieldDefs; }

std::shared_ptr<const TFieldDefs::TItems> TFieldDefs::Share() {
  if (!items_) items_ = std::make_shared<TItems>();
  // Giving up ownership makes this object copy before its own next change, so the list handed out
  // stays as it is. A TFieldDef reference obtained earlier must not be written through after this
  // call, since it now points into the shared list.
  owned_ = false;
  return items_;
}

void TFieldDefs::Adopt(std::shared_ptr<const TItems> items) noexcept {
  // Never written through: owned_ false makes the next change copy it.
  items_ = std::const_pointer_cast<TItems>(std::move(items));
  owned_ = false;
  updated_ = true;
}

int TFieldDefs::IndexOf(std::string_view name) const noexcept {
  // The bounds read once, and names of another length passed over without
  // the compare's call (a binding looks up each field's name in turn).
  const TItems& items = Items();
  const TFieldDef* const first = items.data();
  const TFieldDef* const last = first + items.size();
  for (const TFieldDef* def = first; def != last; ++def) {
    if (def->Name.size() == name.size() && zkSameTextAscii(def->Name, name)) return static_cast<int>(def - first);
  }
  return -1;
}

// The result can be modified, so finding a name in a shared list copies the whole list; IndexOf
// does the lookup without a copy. The index found before the copy stays right because the copy
// keeps the order.
TFieldDef& TFieldDefs::Find(std::string_view name) {
  const int i = IndexOf(name);
  if (i < 0) DatabaseError(zkFormat(SFieldNotFound, name));
  return Own()[static_cast<size_t>(i)];
}

// ---- TIndexDefs -------------------------------------------------------------------------

TIndexDef& TIndexDefs::Add(std::string_view name, std::string_view fields, TIndexOptions options) {
  TIndexDef def;
  def.Name = name;
  def.Fields = fields;
  def.Options = options;
  items_.push_back(std::move(def));
  // Adding another definition may move the list and invalidate this reference.
  return items_.back();
}

int TIndexDefs::IndexOf(std::string_view name) const noexcept {
  for (size_t i = 0; i < items_.size(); ++i) {
    // With duplicate names the first definition wins.
    if (zkSameTextAscii(items_[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

TIndexDef& TIndexDefs::Find(std::string_view name) {
  const int i = IndexOf(name);
  if (i < 0) DatabaseError(zkFormat(SIndexNotFound, name));
  return items_[static_cast<size_t>(i)];
}

void TIndexDefs::Update() {
  // Asks the dataset only while the definitions are not marked as updated. A list without a
  // dataset is used as it stands.
  if (dataSet_ && !updated_) dataSet_->UpdateIndexDefs();
}

TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) {
  // Refreshed before the search, which otherwise could run over definitions that are out of date.
  Update();
  const auto eligible = [caseInsensitive](const TIndexDef& def) {
    // Expression indexes never qualify. Asking for case-insensitive demands that option, but
    // leaving it off accepts an index of either kind.
    return (def.Options & ixExpression) == 0 && (!caseInsensitive || (def.Options & ixCaseInsensitive) != 0);
  };
  // Exact matches are tried over the whole list first, so for "City" an index on "City" is
  // preferred even if one on "City;Name" stands before it.
  for (TIndexDef& def : items_) {
    if (eligible(def) && zkSameTextAscii(def.Fields, fields)) return &def;
  }
  // Then an index whose leading fields are the ones asked for.
  for (TIndexDef& def : items_) {
    // The length test also guarantees that the character read at fields.size() on the next line
    // exists.
    if (!eligible(def) || def.Fields.size() <= fields.size()) continue;
    // The separator must follow directly, so "City" matches "City;Name" but not "CityCode;Name".
    if (def.Fields[fields.size()] == ';' && zkSameTextAscii(std::string_view(def.Fields).substr(0, fields.size()), fields)) {
      return &def;
    }
  }
  return nullptr;
}

TIndexDef& TIndexDefs::FindIndexForFields(std::string_view fields) {
  // Case sensitivity is not asked about here, so a case-insensitive index may be returned. The
  // absence of an index becomes an error and not a null pointer.
  TIndexDef* def = GetIndexForFields(fields, false);
  if (!def) DatabaseError(zkFormat(SNoIndexForFields, fields));
  return *def;
}

void TIndexDefs::Assign(const TIndexDefs& source) {
  if (&source == this) return;
  // Copies the definitions only; the dataset link and the updated mark of this list stay as they
  // were.
  items_ = source.items_;
}

// ---- TParam / TParams ---------------------------------------------------------------------

void TParam::SetAsString(std::string value) {
  // The setters in this group change the bound mark, the type and the value together, so that
  // DataType keeps describing what Value holds. ParamType and Size are left alone.
  Bound = true;
  DataType = ftString;
  Value = TzkVariant::FromString(std::move(value));
}
void TParam::SetAsWideString(std::u16string value) {
  Bound = true;
  DataType = ftWideString;
  Value = TzkVariant::FromWideString(std::move(value));
}
void TParam::SetAsInteger(int32_t value) {
  Bound = true;
  DataType = ftInteger;
  Value = TzkVariant::FromInteger(value);
}
void TParam::SetAsSmallInt(int16_t value) {
  Bound = true;
  DataType = ftSmallint;
  Value = TzkVariant::FromSmallInt(value);
}
void TParam::SetAsWord(uint16_t value) {
  Bound = true;
  DataType = ftWord;
  Value = TzkVariant::FromWord(value);
}
void TParam::SetAsLargeInt(int64_t value) {
  Bound = true;
  DataType = ftLargeint;
  Value = TzkVariant::FromInt64(value);
}
void TParam::SetAsBoolean(bool value) {
  Bound = true;
  DataType = ftBoolean;
  Value = TzkVariant::FromBoolean(value);
}
void TParam::SetAsFloat(double value) {
  Bound = true;
  DataType = ftFloat;
  Value = TzkVariant::FromDouble(value);
}
void TParam::SetAsCurrency(Currency value) {
  Bound = true;
  DataType = ftCurrency;
  Value = TzkVariant::FromCurrency(value);
}
void TParam::SetAsBCD(const TBcd& value) {
  Bound = true;
  DataType = ftBCD;
  Value = TzkVariant::FromBcd(value);
}
void TParam::SetAsDate(TDateTime value) {
  Bound = true;
  DataType = ftDate;
  // Dates, times and date-times all use a date variant, so only DataType tells them apart. The
  // value is kept whole: a time of day passed here is not removed.
  Value = TzkVariant::FromDate(value);
}
void TParam::SetAsTime(TDateTime value) {
  Bound = true;
  DataType = ftTime;
  Value = TzkVariant::FromDate(value);
}
void TParam::SetAsDateTime(TDateTime value) {
  Bound = true;
  DataType = ftDateTime;
  Value = TzkVariant::FromDate(value);
}
void TParam::SetAsBlob(std::vector<uint8_t> value) {
  Bound = true;
  DataType = ftBlob;
  // The buffer is moved into the variant, which avoids a second copy of large content.
  Value = TzkVariant::FromByteArray(std::move(value));
}

// The readers give empty text, 0, 0.0 or false for null, without asking the variant to convert it.
std::string TParam::AsString() const { return IsNull() ? std::string() : Value.AsAnsiString(); }
int32_t TParam::AsInteger() const { return IsNull() ? 0 : Value.AsInteger(); }
double TParam::AsFloat() const { return IsNull() ? 0.0 : Value.AsDouble(); }
bool TParam::AsBoolean() const { return IsNull() ? false : Value.AsBoolean(); }

// Name is deliberately not copied, so the parameter can still be found under its own name.
// AssignValues depends on that.
void TParam::Assign(const TParam& source) {
  if (&source == this) return;
  DataType = source.DataType;
  ParamType = source.ParamType;
  Size = source.Size;
  Value = source.Value;
  Bound = source.Bound;
}

TParam& TParams::CreateParam(TFieldType dataType, std::string_view name, TParamType paramType) {
  // The parameters are held by pointer, so the reference returned here stays valid when later ones
  // are added. Names are not checked for duplicates.
  items_.push_back(std::make_unique<TParam>(name, dataType, paramType));
  return *items_.back();
}

TParam* TParams::FindParam(std::string_view name) const noexcept {
  for (const auto& p : items_) {
    // The first match wins, so a later parameter of the same name is not reached by name.
    if (zkSameTextAscii(p->Name, name)) return p.get();
  }
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) const {
  TParam* p = FindParam(name);
  // For callers that require the parameter; FindParam returns null instead.
  if (!p) DatabaseError(zkFormat(SParameterNotFound, name));
  return *p;
}

void TParams::AssignValues(const TParams& source) {
  for (const auto& p : source.items_) {
    // Pairs by name and not by position. Source parameters without a counterpart are skipped, and
    // ours without one keep their values. Assign also brings over the type, direction, size and
    // bound mark.
    if (TParam* mine = FindParam(p->Name)) mine->Assign(*p);
  }
}
