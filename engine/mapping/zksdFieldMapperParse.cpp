// Text read into scalar fields: the text-to-scalar mappers of
// zksdFieldMapperText.h (TzkShortStringMapper, TzkNullStringMapper,
// TzkWideStringMapper) and their grammars.
//
// Every text is read as UTF-16 (an 8-bit source decoded with its field's
// code page, 0 meaning the default one), so the locale's separators and
// designators compare as characters whatever code page the source is in,
// and no text is too long to be read.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllNumConvert.h"
#include "zkllRandom.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksdFieldMapperTextInternal.h"

using namespace zkmap_detail;

namespace {

bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// The -1 for any other character is what ends the digit loop of ParseInteger.
int HexDigit(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The text when every character is ASCII; false otherwise.
bool ToAscii(std::u16string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (char16_t c : text) {
    // On failure `out` still holds the characters before the refused one, so callers must test the
    // result before they use it.
    if (c >= 0x80) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// The first character: one unit, or a surrogate pair.
std::u16string_view FirstCharacter(std::u16string_view text) noexcept {
  // A surrogate without its partner counts as one unit. Empty text gives an empty view, because
  // substr at position 0 is valid there.
  const bool pair = text.size() >= 2 && text[0] >= 0xD800 && text[0] <= 0xDBFF && text[1] >= 0xDC00 &&
                    text[1] <= 0xDFFF;
  return text.substr(0, pair ? 2 : 1);
}

// ---- Integers ----------------------------------------------------------------------

struct TParsedInteger {
  enum TStatus { Valid, Overflow, Invalid } status = Invalid;
  // Valid: the value. Overflow: the bound on the sign's side. Invalid: the
  // value read before the failure.
  int64_t value = 0;
};

// [blanks] [+|-] (digits | ("$"|"x"|"X"|"0x"|"0X") hex digits), nothing
// after. `wide` selects the 64-bit grammar (16 hex digits, the Int64 range)
// over the 32-bit one (8 hex digits taken as a 32-bit pattern, the Int32
// range). Leading zeros do not count as hex digits.
TParsedInteger ParseInteger(std::u16string_view t, bool wide) {
  size_t i = 0;
  const size_t n = t.size();
  while (i < n && t[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (t[i] == u'+' || t[i] == u'-')) {
    negative = t[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && (t[i] == u'$' || t[i] == u'x' || t[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  const uint64_t positiveLimit = wide ? uint64_t{INT64_MAX} : uint64_t{INT32_MAX};
  // The negative side reaches one further: for the 32-bit grammar the limit is 2147483647 without
  // a minus and 2147483648 with one. Only the decimal branch uses it; hex digits are bounded by
  // their count.
  const uint64_t limit = negative ? positiveLimit + 1 : positiveLimit;
  const int maxHexDigits = wide ? 16 : 8;
  uint64_t magnitude = 0;
  int digits = 0;
  int significant = 0;
  bool overflow = false;
  for (; i < n; ++i) {
    const int d = hex ? HexDigit(t[i]) : (IsDigit(t[i]) ? t[i] - u'0' : -1);
    if (d < 0) break;
    ++digits;
    if (hex) {
      // Counting starts at the first digit that is not zero, so "$00000000FF" has two significant
      // digits and fits the 32-bit grammar although ten were written.
      if (significant > 0 || d != 0) ++significant;
      if (significant > maxHexDigits) {
        overflow = true;
      } else {
        magnitude = magnitude * 16 + static_cast<uint64_t>(d);
      }
    } else if (!overflow) {
      // The test comes before the multiplication so that the magnitude cannot wrap. With limit
      // 2147483647 and magnitude 214748364, digit 7 gives (2147483647 - 7) / 10 = 214748364 and
      // passes; digit 8 gives 214748363 and overflows.
      if (magnitude > (limit - static_cast<uint64_t>(d)) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + static_cast<uint64_t>(d);
      }
    }
  }
  TParsedInteger result;
  // Overflow is tested before trailing text, so a number that is too long and then followed by
  // letters is still Overflow, not Invalid.
  if (overflow) {
    result.status = TParsedInteger::Overflow;
    // The 32-bit grammar also returns the Int64 bound, a value outside every narrower integer type
    // that still carries the sign.
    result.value = negative ? INT64_MIN : INT64_MAX;
    return result;
  }
  // The negation is done on the unsigned value, where wrapping is defined: a magnitude of 2^63
  // becomes INT64_MIN without a signed overflow.
  auto applySign = [&](uint64_t m) { return static_cast<int64_t>(negative ? 0 - m : m); };
  // A prefix without digits, such as "$" alone, and anything after the number, even a blank, make
  // the text invalid. For "-12x" the value kept is 12 in the 32-bit grammar and -12 in the 64-bit
  // one.
  if (digits == 0 || i != n) {
    result.status = TParsedInteger::Invalid;
    // The 32-bit grammar keeps the magnitude, the 64-bit one its sign.
    result.value = wide ? applySign(magnitude) : static_cast<int64_t>(magnitude);
    return result;
  }
  result.status = TParsedInteger::Valid;
  if (hex && !wide) {
    // A 32-bit pattern: "$FFFFFFFF" is -1.
    const auto pattern = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(magnitude)));
    // The sign applies after the pattern is read, so "-$FFFFFFFF" is 1. The pattern is already 64
    // bits wide here, so "-$80000000" gives 2147483648 instead of overflowing.
    result.value = negative ? -pattern : pattern;
  } else {
    result.value = applySign(magnitude);
  }
  return result;
}

// ---- Floats -----------------------------------------------------------------------

struct TParsedFloat {
  bool valid = false;
  // Valid: the text in a plain form ("-12.5e3") and its value (an infinity
  // beyond the double range).
  std::string canonical;
  double value = 0;
  // Invalid: every digit read before the failure taken as one integer.
  double invalidValue = 0;
};

// The digits carry no sign, point or exponent, so an out-of-range result can only mean too large.
// from_chars leaves `value` unchanged in that case, hence the explicit infinity.
double DigitsValue(const std::string& digits) {
  if (digits.empty()) return 0;
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  return value;
}

// [blanks] [+|-] [digits] [. [digits]] [(E|e) [+|-] digits], with a digit
// or the point in the mantissa and nothing after. A sign must not end the
// text.
TParsedFloat ParseFloat(std::u16string_view t) {
  TParsedFloat result;
  size_t i = 0;
  const size_t n = t.size();
  std::string all;  // every digit read
  // Every failure leaves through here, so best fit gets the digits seen so far. "1.5e2x" has
  // collected "152" and yields 152: the point and the exponent mark are dropped, not applied.
  auto invalid = [&] {
    result.valid = false;
    result.invalidValue = DigitsValue(all);
    return result;
  };
  while (i < n && t[i] == u' ') ++i;
  if (i == n) return invalid();
  bool negative = false;
  if (t[i] == u'+' || t[i] == u'-') {
    negative = t[i] == u'-';
    if (++i == n) return invalid();
  }
  std::string integer, fraction;
  for (; i < n && IsDigit(t[i]); ++i) integer.push_back(static_cast<char>(t[i]));
  all += integer;
  bool point = false;
  if (i < n && t[i] == u'.') {
    point = true;
    for (++i; i < n && IsDigit(t[i]); ++i) fraction.push_back(static_cast<char>(t[i]));
    all += fraction;
  }
  // A point alone is enough for a mantissa: "." passes and becomes "0.0e0", which is zero.
  if (integer.empty() && fraction.empty() && !point) return invalid();
  // The exponent saturates far beyond any range.
  constexpr int64_t kExponentLimit = 1000000;
  int64_t exponent = 0;
  if (i < n && (t[i] == u'E' || t[i] == u'e')) {
    ++i;
    bool exponentNegative = false;
    if (i < n && (t[i] == u'+' || t[i] == u'-')) {
      exponentNegative = t[i] == u'-';
      ++i;
    }
    size_t exponentDigits = 0;
    for (; i < n && IsDigit(t[i]); ++i, ++exponentDigits) {
      all.push_back(static_cast<char>(t[i]));
      // The cap is applied at each digit, so an exponent of any length stays small enough not to
      // overflow the int64_t.
      exponent = std::min(exponent * 10 + (t[i] - u'0'), kExponentLimit);
    }
    if (exponentDigits == 0) return invalid();
    if (exponentNegative) exponent = -exponent;
  }
  if (i != n) return invalid();
  result.valid = true;
  std::string& canonical = result.canonical;
  if (negative) canonical.push_back('-');
  // Missing parts are written as "0" and a plus sign is dropped, because from_chars accepts no
  // leading plus. "+.5E+3" becomes "0.5e3". The currency case of StoreParsed parses this same
  // string.
  canonical.append(integer.empty() ? "0" : integer).push_back('.');
  canonical.append(fraction.empty() ? "0" : fraction).push_back('e');
  canonical.append(std::to_string(exponent));
  double value = 0;
  const auto converted =
      std::from_chars(result.canonical.data(), result.canonical.data() + result.canonical.size(), value);
  if (converted.ec == std::errc::result_out_of_range) {
    // Beyond the range or below the smallest denormal: the place of the
    // first significant digit tells which.
    const size_t lead = integer.find_first_not_of('0');
    // `place` is the decimal position of the first significant digit after the exponent is
    // applied. "1e400" gives 1 + 400 = 401, hence infinity; "0.001e-400" gives -2 - 400 = -402,
    // hence zero.
    int64_t place;
    if (lead != std::string::npos) {
      place = static_cast<int64_t>(integer.size() - lead) + exponent;
    } else {
      const size_t first = fraction.find_first_not_of('0');
      place = (first == std::string::npos ? 0 : -static_cast<int64_t>(first)) + exponent;
    }
    value = place > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    // The sign is put on infinity and zero too; the currency case later reads it with signbit to
    // choose the bound.
    if (negative) value = -value;
  }
  result.value = value;
  return result;
}

// ---- Boolean words --------------------------------------------------------------------

// 1 True, 0 False, -1 neither.
int ParseBoolean(std::u16string_view text) {
  std::string ascii;
  // The words are plain ASCII, so other text cannot match. Blanks are not skipped: " Y" is neither
  // True nor False.
  if (!ToAscii(text, ascii)) return -1;
  for (char& c : ascii) c = zkAsciiUpper(c);
  for (const char* word : {"1", "Y", "YES", "T", "TRUE"}) {
    if (ascii == word) return 1;
  }
  for (const char* word : {"0", "N", "NO", "F", "FALSE"}) {
    if (ascii == word) return 0;
  }
  return -1;
}

// ---- Dates and times -------------------------------------------------------------------

class TScanner {
 public:
  // `text_` is only a view, so the caller's text must outlive the scanner. Designator applies
  // `pos_` to `upper_`, which holds only while both strings have the same length.
  TScanner(std::u16string_view text) : text_(text), upper_(zkSimpleCaseMapW(text, true)) {}

  size_t Pos() const noexcept { return pos_; }
  void SetPos(size_t pos) noexcept { pos_ = pos; }
  bool AtEnd() const noexcept { return pos_ >= text_.size(); }
  void SkipBlanks() noexcept {
    while (pos_ < text_.size() && text_[pos_] == u' ') ++pos_;
  }
  // Blanks, then the character.
  bool Accept(char16_t c) noexcept {
    const size_t save = pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    // A failed attempt also gives back the blanks it skipped, so the caller can try something else
    // from the same position.
    pos_ = save;
    return false;
  }
  // Blanks, then decimal digits; a further digit is taken only while the
  // value is below 1000 (at most four significant digits).
  bool Number(int& value, int& digits) noexcept {
    size_t p = pos_;
    while (p < text_.size() && text_[p] == u' ') ++p;
    if (p >= text_.size() || !IsDigit(text_[p])) return false;
    value = 0;
    digits = 0;
    // The limit is on the value, not on the digit count. "20240115" stops after 2024 and leaves
    // "0115", while "00123" is read whole with `digits` 5.
    while (p < text_.size() && IsDigit(text_[p]) && value < 1000) {
      value = value * 10 + (text_[p] - u'0');
      ++digits;
      ++p;
    }
    // The position moves only on success; a failed read leaves the scanner where it was, before
    // the blanks.
    pos_ = p;
    return true;
  }
  bool Number(int& value) noexcept {
    int digits;
    return Number(value, digits);
  }
  // The longest designator (upper case) that starts here: 1 AM, 2 PM, 0 none.
  int Designator(const TzkTextToScalarMapper::TSettings& s) noexcept {
    const std::u16string_view rest = std::u16string_view(upper_).substr(std::min(pos_, upper_.size()));
    int found = 0;
    size_t length = 0;
    // Only a strictly longer word replaces the one found, so on equal length the earlier call
    // wins. The empty check keeps a locale without designators from matching everywhere; "AM" and
    // "PM" are accepted in any locale.
    auto consider = [&](std::u16string_view word, int kind) {
      if (!word.empty() && word.size() > length && rest.substr(0, word.size()) == word) {
        found = kind;
        length = word.size();
      }
    };
    consider(s.amDesignator, 1);
    consider(u"AM", 1);
    consider(s.pmDesignator, 2);
    consider(u"PM", 2);
    // With no match `length` is 0 and the position stays.
    pos_ += length;
    return found;
  }

 private:
  std::u16string_view text_;
  std::u16string upper_;  // the text in simple upper case (same length)
  size_t pos_ = 0;
};

struct TParsedDate {
  int year = 0, month = 0, day = 0;
};

// number sep number [sep number] [sep] [blanks], in the locale's order; the
// end of the text is not required.
bool ParseDatePart(TScanner& s, const TzkTextToScalarMapper::TSettings& settings, int currentYear,
                   TParsedDate& date) {
  // The numbers are first collected in the order written, and the locale's order gives them
  // meaning only afterwards. The digit counts are kept because the century rule depends on how the
  // year was written.
  int n[3] = {}, digits[3] = {};
  if (!s.Number(n[0], digits[0]) || !s.Accept(settings.dateSeparator) || !s.Number(n[1], digits[1])) return false;
  int count = 2;
  // A separator with no number after it is accepted, so a day and month with a closing separator
  // still count as two numbers.
  if (s.Accept(settings.dateSeparator)) {
    if (s.Number(n[2], digits[2])) {
      count = 3;
      s.Accept(settings.dateSeparator);  // one trailing separator
    }
  }
  s.SkipBlanks();
  // The index is used only when three numbers were read; with two, the year comes from
  // `currentYear`.
  int yearIndex = -1;
  switch (settings.dateOrder) {
    case 1:  // day-month-year
      date.day = n[0], date.month = n[1], yearIndex = 2;
      break;
    case 2:  // year-month-day
      if (count == 3) {
        date.month = n[1], date.day = n[2], yearIndex = 0;
      } else {
        // Without a year, the year-first order still reads month before day.
        date.month = n[0], date.day = n[1];
      }
      break;
    default:  // month-day-year
      date.month = n[0], date.day = n[1], yearIndex = 2;
      break;
  }
  if (count == 3) {
    // The number of digits decides about the century, not the value. With current year 2025, "24"
    // becomes 2000 + 24 = 2024 and "99" becomes 2099, but "024" stays year 24.
    date.year = n[yearIndex];
    // One or two digits as written: the current century, no window.
    if (digits[yearIndex] <= 2) date.year += currentYear / 100 * 100;
  } else {
    date.year = currentYear;
  }
  // The order of the tests matters: zkDaysInMonth is reached only with a year of 1 to 9999 and a
  // month of 1 to 12.
  return date.year >= 1 && date.year <= 9999 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= zkDaysInMonth(date.year, date.month);
}

// [designator] hour [sep minute [sep second [decimal ms]]] [designator];
// milliseconds since midnight. With `requireEnd` only blanks may follow.
bool ParseTimePart(TScanner& s, const TzkTextToScalarMapper::TSettings& settings, bool requireEnd,
                   int32_t& milliseconds) {
  // `milliseconds` is written only on success, so callers keep their own value after a failure.
  s.SkipBlanks();
  int designator = s.Designator(settings);
  int hour = 0, minute = 0, second = 0, msec = 0;
  if (!s.Number(hour)) return false;
  if (s.Accept(settings.timeSeparator)) {
    if (!s.Number(minute)) return false;
    if (s.Accept(settings.timeSeparator)) {
      if (!s.Number(second)) return false;
      // Once the decimal separator is taken a number must follow. It is a count of milliseconds,
      // not a fraction: 5 after the separator means 5 ms.
      if (s.Accept(settings.decimalSeparator) && !s.Number(msec)) return false;
    }
  }
  // A trailing designator is looked for only when none came first, so a text with one at both ends
  // leaves the second unread.
  if (designator == 0) {
    const size_t save = s.Pos();
    s.SkipBlanks();
    designator = s.Designator(settings);
    if (designator == 0) s.SetPos(save);
  }
  if (designator != 0) {
    // With a designator the hour must be 1 to 12, and 12 is turned into 0 before the PM shift.
    // "12:30 AM" becomes 0:30, "12:30 PM" becomes 12:30 and "3:05 PM" becomes 15:05.
    if (hour < 1 || hour > 12) return false;
    if (hour == 12) hour = 0;
    if (designator == 2) hour += 12;
  }
  if (hour >= 24 || minute >= 60 || second >= 60 || msec >= 1000) return false;
  if (requireEnd) {
    s.SkipBlanks();
    if (!s.AtEnd()) return false;
  }
  // The largest result, for 23:59:59.999, is 86399999, which fits an int32_t.
  milliseconds = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
  return true;
}

// Called for each date or date-time value rather than once per mapper, so dates written without a
// year follow the clock during a long run.
int CurrentYear() {
  int year, month, day;
  zkDecodeDate(zkNow(), year, month, day);
  return year;
}

// ---- Routine names for error actions ----------------------------------------------------

const char* AnsiRoutineName(TzkFieldType target, bool bestFit) {
  // The name is only passed on to Decode and Encode. Which conversion runs is decided by the
  // switches in Convert and StoreParsed, so changing a name here does not change a stored value.
  switch (target) {
    case zktBoolean: return bestFit ? "ToBooleanConvert" : "ToBooleanConvertCheck";
    case zktByte: return bestFit ? "ToByteConvert" : "ToByteConvertCheck";
    case zktWord16: return bestFit ? "ToWord16Convert" : "ToWord16ConvertCheck";
    case zktWord32: case zktAutoInc: case zktRecRev: return bestFit ? "ToWord32Convert" : "ToWord32ConvertCheck";
    case zktInt8: return bestFit ? "ToInt8Convert" : "ToInt8ConvertCheck";
    case zktInt16: return "ToInt16Convert";
    case zktInt32: return bestFit ? "ToInt32Convert" : "ToInt32ConvertCheck";
    case zktInt64: return bestFit ? "ToInt64Convert" : "ToInt64ConvertCheck";
    case zktSingle: return bestFit ? "ToSingleConvert" : "ToSingleConvertCheck";
    case zktDouble: case zktExtended: return "ToDateTimeConvertCheck";
    case zktCurrency: return bestFit ? "ToCurrencyConvert" : "ToCurrencyConvertCheck";
    case zktBCD: return bestFit ? "ToBcdConvert" : "ToBcdConvertCheck";
    case zktDate: return bestFit ? "ToDateConvert" : "ToDateConvertCheck";
    case zktTime: return bestFit ? "ToTimeConvert" : "ToTimeConvertCheck";
    case zktDateTime: return "ToDateTimeConvertCheck";
    case zktGuid: return "ToGuidConvert";
    case zktChar: return "ToCharConvert";
    case zktWideChar: return "ToWideCharConvert";
    default: return "ToByteArrayConvert";
  }
}

}  // namespace

// ---- The mappers ---------------------------------------------------------------------------

TzkTextToScalarMapper::TzkTextToScalarMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target,
                                             bool bestFit)
    : source_(source), target_(target), bestFit_(bestFit) {
  if (source.codePage != 0) (void)zkResolveCodePage(source.codePage);
  if (target.codePage != 0) (void)zkResolveCodePage(target.codePage);
  // The source locale's settings (no locale: the system default); an
  // unknown locale reads as the default one.
  const TzkFormatSettings& fs = zkGetLocaleFormatSettings(source.locale != 0 ? source.locale : LOCALE_SYSTEM_DEFAULT);
  // The locale keeps its separators as single bytes in its own code page. A byte that does not
  // decode to exactly one UTF-16 unit is replaced by the fallback.
  auto wideChar = [&](char c, char16_t fallback) {
    const std::u16string w = zkStringToWideString(std::string_view(&c, 1), fs.CodePage);
    return w.size() == 1 ? w[0] : fallback;
  };
  settings_.dateSeparator = wideChar(fs.DateSeparator, u'/');
  settings_.timeSeparator = wideChar(fs.TimeSeparator, u':');
  settings_.decimalSeparator = wideChar(fs.DecimalSeparator, u'.');
  // Upper case is required here because Designator compares with the upper-cased text.
  settings_.amDesignator = zkSimpleCaseMapW(zkStringToWideString(fs.TimeAMString, fs.CodePage), true);
  settings_.pmDesignator = zkSimpleCaseMapW(zkStringToWideString(fs.TimePMString, fs.CodePage), true);
  settings_.dateOrder = 0;
  // The first of the letters D, M, Y or E decides. "dd.MM.yyyy" gives 1 and "yyyy-MM-dd" gives 2,
  // while "M/d/yyyy" stops at M and keeps 0.
  for (char c : fs.ShortDateFormat) {
    const char u = zkAsciiUpper(c);
    if (u == 'D') {
      settings_.dateOrder = 1;
      break;
    }
    if (u == 'M') break;
    if (u == 'Y' || u == 'E') {
      settings_.dateOrder = 2;
      break;
    }
  }
}

// Byte array and character targets are filled here, since they take the text itself; all others go
// on to StoreParsed as UTF-16. The branch is chosen by the source field's type, not by the mapper
// class.
TzkErrorCode TzkTextToScalarMapper::Convert(const uint8_t* source, uint8_t* target) {
  const std::string_view className = ClassName();
  if (source_.type == zktWideString) {
    const std::u16string text = zkWideStringFieldText(source, source_.length);
    switch (target_.type) {
      case zktByteArray: {
        const std::string bytes = WideToBytes(text);
        // A negative length is raised to 0 before the cast, which would otherwise turn it into a
        // huge size and defeat the bound on the copy.
        const size_t room = static_cast<size_t>(std::max(target_.length, int32_t{0}));
        if (bytes.size() > room && !bestFit_) return zkErrInvalidFieldTransformation;
        if (!bytes.empty()) std::memcpy(target, bytes.data(), std::min(bytes.size(), room));
        return 0;
      }
      case zktChar: {
        if (text.empty()) {
          target[0] = 0;
          return 0;
        }
        // Length is counted in UTF-16 units, so a surrogate pair counts as two and is refused
        // without best fit. With best fit, FirstCharacter keeps the pair together for the encoder.
        if (text.size() > 1 && !bestFit_) return zkErrInvalidFieldTransformation;
        const std::string bytes = Encode(FirstCharacter(text), target_.codePage, className,
                                         target_.codePage ? "ToCharConvert" : "ToChar");
        // One character may need several bytes in the target code page, or none. Checking refuses
        // both; best fit stores the first byte, or 0 if there is none.
        if (bytes.size() != 1 && !bestFit_) return zkErrInvalidFieldTransformation;
        target[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        return 0;
      }
      case zktWideChar:
        if (text.size() > 1 && !bestFit_) return zkErrInvalidFieldTransformation;
        zkStoreLE16(target, text.empty() ? 0 : text[0]);
        return 0;
      default:
        return StoreParsed(text, target);
    }
  }

  const std::string_view text = source_.type == zktShortString ? zkShortStringFieldText(source, source_.length)
                                                               : zkNullStringFieldText(source, source_.length);
  const char* routine = AnsiRoutineName(target_.type, bestFit_);
  switch (target_.type) {
    case zktByteArray: {
      const size_t room = static_cast<size_t>(std::max(target_.length, int32_t{0}));
      if (text.size() > room && !bestFit_) return zkErrInvalidFieldTransformation;
      if (!text.empty()) std::memcpy(target, text.data(), std::min(text.size(), room));
      return 0;
    }
    case zktChar: {
      if (text.empty()) {
        target[0] = 0;
        return 0;
      }
      // Bytes are translated only when both fields name a code page and the two differ. Otherwise
      // the byte is copied as it is, and the length test below counts bytes.
      const bool translate =
          source_.codePage != 0 && target_.codePage != 0 && source_.codePage != target_.codePage;
      if (!translate) {
        // One character of one byte, or (best fit) the first byte.
        if (text.size() > 1 && !bestFit_) return zkErrInvalidFieldTransformation;
        target[0] = static_cast<uint8_t>(text[0]);
        return 0;
      }
      const std::u16string wide = Decode(text, source_.codePage, className, routine);
      // Here the length is tested after decoding, so a character of several source bytes that
      // decodes to one unit passes as one character.
      if (wide.size() > 1 && !bestFit_) return zkErrInvalidFieldTransformation;
      const std::string bytes = Encode(FirstCharacter(wide), target_.codePage, className, routine);
      if (bytes.size() != 1 && !bestFit_) return zkErrInvalidFieldTransformation;
      target[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
      return 0;
    }
    case zktWideChar: {
      const std::u16string wide = Decode(text, source_.codePage, className, routine);
      if (wide.size() > 1 && !bestFit_) return zkErrInvalidFieldTransformation;
      zkStoreLE16(target, wide.empty() ? 0 : wide[0]);
      return 0;
    }
    default:
      // Decoding first gives 8-bit and wide sources the same grammars.
      return StoreParsed(Decode(text, source_.codePage, className, routine), target);
  }
}

// Each case parses, returns kLoss if the text does not fit and best fit is off, and then stores.
// These refusals come before anything is written to `out`.
TzkErrorCode TzkTextToScalarMapper::StoreParsed(std::u16string_view text, uint8_t* out) const {
  constexpr TzkErrorCode kLoss = zkErrInvalidFieldTransformation;
  switch (target_.type) {
    case zktBoolean: {
      const int word = ParseBoolean(text);
      if (word < 0 && !bestFit_) return kLoss;
      // Under best fit a text that is no known word is stored as False.
      out[0] = word == 1 ? kBooleanTrue : 0;
      return 0;
    }
    case zktByte:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktWord16:
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
    case zktInt64: {
      // Types whose values can exceed the Int32 range need the 64-bit grammar: 4294967295 fits a
      // Word32 but would overflow the 32-bit one. For the narrower types "$FFFFFFFF" therefore
      // reads as -1.
      const bool wide = target_.type == zktWord32 || target_.type == zktAutoInc || target_.type == zktRecRev ||
                        target_.type == zktInt64;
      const TParsedInteger parsed = ParseInteger(text, wide);
      if (parsed.status != TParsedInteger::Valid && !bestFit_) return kLoss;
      // An invalid text reads as 0 into a Byte.
      const int64_t value =
          parsed.status == TParsedInteger::Invalid && target_.type == zktByte ? 0 : parsed.value;
      return StoreInteger(target_, value, bestFit_, out);
    }
    case zktSingle:
    case zktDouble:
    case zktExtended: {
      const TParsedFloat parsed = ParseFloat(text);
      if (!parsed.valid && !bestFit_) return kLoss;
      return StoreFloat(target_, parsed.valid ? parsed.value : parsed.invalidValue, bestFit_, out);
    }
    case zktCurrency: {
      const TParsedFloat parsed = ParseFloat(text);
      if (!parsed.valid) {
        if (!bestFit_) return kLoss;
        // Unlike the float case, an invalid text gives 0 here and `invalidValue` is not used.
        return StoreCurrency(target_, Currency::FromRaw(0), true, out);
      }
      Currency value;
      // The canonical form always uses a point, so '.' is passed whatever the locale's decimal
      // separator is.
      if (!zkTryStrToCurr(parsed.canonical, value, '.')) {
        // Beyond the currency range.
        if (!bestFit_) return kLoss;
        value.Raw = std::signbit(parsed.value) ? -INT64_MAX : INT64_MAX;
      }
      return StoreCurrency(target_, value, bestFit_, out);
    }
    case zktBCD: {
      std::string ascii;
      TBcd value;
      // BCD is parsed from the text itself, not from the double or its canonical form, so digits
      // beyond a double's precision are not lost on the way.
      if (!ToAscii(text, ascii) || !zkTryStrToBcd(ascii, value)) {
        if (!bestFit_) return kLoss;
        value = zkInt64ToBcd(0);
      }
      return StoreBcd(target_, value, bestFit_, out);
    }
    case zktDate: {
      TScanner scanner(text);
      TParsedDate date;
      // ParseDatePart has already skipped trailing blanks, so AtEnd refuses only real text after
      // the date.
      bool valid = ParseDatePart(scanner, settings_, CurrentYear(), date) && scanner.AtEnd();
      int32_t day = valid ? zkDateToDayNumber(date.year, date.month, date.day) : zkMinDayNumber;
      // 0001-01-01 is what an invalid text gives: checking refuses it.
      if (day == zkMinDayNumber) valid = false;
      if (!valid && !bestFit_) return kLoss;
      zkStoreLEInt32(out, valid ? day : zkMinDayNumber);
      return 0;
    }
    case zktTime: {
      TScanner scanner(text);
      int32_t milliseconds = 0;
      if (!ParseTimePart(scanner, settings_, true, milliseconds)) {
        if (!bestFit_) return kLoss;
        milliseconds = 0;
      }
      zkStoreLEInt32(out, milliseconds);
      return 0;
    }
    case zktDateTime: {
      int32_t day = zkMinDayNumber;
      int32_t milliseconds = 0;
      bool valid = false;
      {
        TScanner scanner(text);
        TParsedDate date;
        // A date is tried first, alone or followed by a time; if either part fails, the block
        // below rereads the whole text as a time.
        if (ParseDatePart(scanner, settings_, CurrentYear(), date)) {
          if (scanner.AtEnd()) {
            valid = true;
          } else {
            valid = ParseTimePart(scanner, settings_, false, milliseconds);
          }
          if (valid) day = zkDateToDayNumber(date.year, date.month, date.day);
        }
      }
      if (!valid) {
        // A time alone, on 1899-12-30.
        TScanner scanner(text);
        // The new scanner starts at the beginning again, because the date attempt has moved the
        // first one. "10:30" with ':' as time separator ends up as 10:30 on day zkDateDelta.
        milliseconds = 0;
        valid = ParseTimePart(scanner, settings_, true, milliseconds);
        day = valid ? zkDateDelta : zkMinDayNumber;
        if (!valid) milliseconds = 0;
      }
      // Midnight of the first day is the very value stored for an invalid text, so it is refused
      // too. A later time on that day stays valid.
      if (valid && day == zkMinDayNumber && milliseconds == 0) valid = false;
      if (!valid && !bestFit_) return kLoss;
      // The day is converted to double before the multiplication, since the product is too large
      // for 32 bits: day 700000 is 60480000000000 ms. Whole milliseconds up to year 9999 stay
      // exact in a double.
      const double value = valid ? static_cast<double>(day) * zkMSecsPerDay + milliseconds
                                 : static_cast<double>(zkMinDayNumber) * zkMSecsPerDay;
      zkStoreLEDouble(out, value);
      return 0;
    }
    case zktGuid: {
      std::string ascii;
      TGUID guid;
      if (!ToAscii(text, ascii) || !zkTryStringToGuid(ascii, guid)) {
        // Best fit leaves the target as it is.
        return bestFit_ ? 0 : kLoss;
      }
      zkGuidToBytes(guid, out);
      return 0;
    }
    default:
      // Mappers made by GetScalarMapper do not get here: Convert or a case above handles each type
      // that IsParsedTarget admits.
      return kLoss;
  }
}

// ---- Mapper classes ---------------------------------------------------------------------

namespace {

// Keep this list in step with the switches of Convert and StoreParsed. A type added here without a
// case there would get a mapper that refuses each value.
bool IsParsedTarget(TzkFieldType type) noexcept {
  switch (type) {
    case zktBoolean: case zktChar: case zktWideChar: case zktByte: case zktWord16: case zktWord32: case zktInt8:
    case zktInt16: case zktInt32: case zktInt64: case zktAutoInc: case zktSingle: case zktDouble: case zktExtended:
    case zktCurrency: case zktDate: case zktTime: case zktDateTime: case zktByteArray: case zktRecRev: case zktGuid:
    case zktBCD:
      return true;
    default:
      return false;
  }
}

template <class M, TzkFieldType Source>
TzkFieldMapperPtr GetScalarMapper(const TzkFieldDescriptor& sourceField, TzkAbstractCursor*,
                                  const TzkFieldDescriptor& targetField, TzkAbstractCursor*,
                                  const TzkFieldMapperDescriptor* descriptor) {
  // nullptr means that this mapper class does not serve the pair of fields. The source type is a
  // template argument, so each class accepts exactly one kind of text, and the cursors are not
  // needed.
  if (sourceField.GetFieldType() != Source || !IsParsedTarget(targetField.GetFieldType())) return nullptr;
  return std::make_unique<M>(zkTextFieldFacts(sourceField), zkTextFieldFacts(targetField),
                             zkMapperBestFit(descriptor));
}

}  // namespace

// The info is built on the first call and refers to the parent's, which is thereby built before
// it. The factory is the template instance for this class and its source type.
const TzkBaseFieldMapper::TClass& TzkShortStringMapper::StaticClassInfo() noexcept {
  static const TClass info("TzkShortStringMapper", &TzkBaseFieldMapper::StaticClassInfo(),
                           &GetScalarMapper<TzkShortStringMapper, zktShortString>);
  return info;
}

// Shares the 8-bit half of Convert with the short string mapper; only the function that extracts
// the text from the field differs.
const TzkBaseFieldMapper::TClass& TzkNullStringMapper::StaticClassInfo() noexcept {
  static const TClass info("TzkNullStringMapper", &TzkBaseFieldMapper::StaticClassInfo(),
                           &GetScalarMapper<TzkNullStringMapper, zktNullString>);
  return info;
}

// Its source is already UTF-16, so Convert takes the first branch and Decode is not called.
const TzkBaseFieldMapper::TClass& TzkWideStringMapper::StaticClassInfo() noexcept {
  static const TClass info("TzkWideStringMapper", &TzkBaseFieldMapper::StaticClassInfo(),
                           &GetScalarMapper<TzkWideStringMapper, zktWideString>);
  return info;
}
