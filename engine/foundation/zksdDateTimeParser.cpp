/*
 * Turns fixed-width ISO date, time and timestamp texts into TDateTime values. The public literal
 * and variant routines go through one of three parsers, which strip an enclosing pair of quotes,
 * check length and separators, and then read digit fields at fixed positions and have them
 * encoded. A failed parse becomes false in the tests, 0 in the literal conversions and an
 * exception in the variant conversions.
 */
#include "zksdDateTimeParser.h"

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkllVariant.h"

namespace {

std::string_view Unquote(std::string_view text) noexcept {
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one. One pair at most is removed.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text.substr(1, text.size() - 2);
  return text;
}

bool CharAt(std::string_view text, int pos, char c) noexcept {
  // Positions are 1-based, and one outside the text gives false instead of reading past its end.
  return pos >= 1 && static_cast<size_t>(pos) <= text.size() && text[static_cast<size_t>(pos - 1)] == c;
}

// Date fields at positions 1, 6 and 9 (year, month, day) of a date or
// timestamp text whose separators have been checked.
bool ReadDate(std::string_view t, TDateTime& out) noexcept {
  return zkTryEncodeDate(zkParseDigits(t, 1, 4), zkParseDigits(t, 6, 2), zkParseDigits(t, 9, 2), out);
}

// Time fields starting at the 1-based position `at` (hours); milliseconds
// only when a "." stands right after the seconds.
bool ReadTime(std::string_view t, int at, bool withMSecs, TDateTime& out) noexcept {
  // For a timestamp `at` is 12, so the point is looked for at position 20 and the milliseconds are
  // read from 21 to 23.
  const int msecs = withMSecs && CharAt(t, at + 8, '.') ? zkParseDigits(t, at + 9, 3) : 0;
  return zkTryEncodeTime(zkParseDigits(t, at, 2), zkParseDigits(t, at + 3, 2), zkParseDigits(t, at + 6, 2), msecs,
                         out);
}

bool DateForm(std::string_view t) noexcept { return t.size() == 10 && CharAt(t, 5, '-') && CharAt(t, 8, '-'); }

bool TimeForm(std::string_view t) noexcept {
  return (t.size() == 8 || t.size() == 12) && CharAt(t, 3, ':') && CharAt(t, 6, ':');
}

bool TimeStampForm(std::string_view t) noexcept {
  return (t.size() == 19 || t.size() == 23) && CharAt(t, 5, '-') && CharAt(t, 8, '-') && CharAt(t, 11, ' ') &&
         CharAt(t, 14, ':') && CharAt(t, 17, ':');
}

bool ParseDate(std::string_view text, TDateTime& out) noexcept {
  const std::string_view t = Unquote(text);
  return DateForm(t) && ReadDate(t, out);
}

bool ParseTime(std::string_view text, TDateTime& out) noexcept {
  const std::string_view t = Unquote(text);
  return TimeForm(t) && ReadTime(t, 1, t.size() == 12, out);
}

bool ParseTimeStamp(std::string_view text, TDateTime& out) noexcept {
  const std::string_view t = Unquote(text);
  TDateTime date, time;
  // The form is tested first because the readers do not look at the separators. `out` is assigned
  // after both halves have succeeded, so a failure leaves it as it was.
  if (!TimeStampForm(t) || !ReadDate(t, date) || !ReadTime(t, 12, t.size() == 23, time)) return false;
  // Before 1899-12-30 the time of day counts away from zero.
  out = zkComposeDateTime(date, time);
  return true;
}

}  // namespace

int zkParseDigits(std::string_view text, int start, int length) noexcept {
  int value = 0;
  for (int pos = start; pos < start + length; ++pos) {
    if (pos < 1 || static_cast<size_t>(pos) > text.size()) continue;
    const char c = text[static_cast<size_t>(pos - 1)];
    // The limit stops the number at nine digits, at most 999999999, so the multiplication cannot
    // overflow an int; further digits are dropped.
    if (c >= '0' && c <= '9' && value < 100000000) value = value * 10 + (c - '0');
  }
  return value;
}

bool zkIsDateLiteral(std::string_view text) noexcept {
  TDateTime value;
  return ParseDate(text, value);
}

bool zkIsTimeLiteral(std::string_view text) noexcept {
  TDateTime value;
  return ParseTime(text, value);
}

bool zkIsTimeStampLiteral(std::string_view text) noexcept {
  TDateTime value;
  return ParseTimeStamp(text, value);
}

TDateTime zkDateLiteralToDate(std::string_view text) noexcept {
  TDateTime value = 0;
  ParseDate(text, value);
  return value;
}

TDateTime zkTimeLiteralToTime(std::string_view text) noexcept {
  TDateTime value = 0;
  ParseTime(text, value);
  return value;
}

TDateTime zkTimeStampLiteralToDateTime(std::string_view text) noexcept {
  TDateTime value = 0;
  // The result can be ignored: on failure ParseTimeStamp leaves the initial 0 in place.
  ParseTimeStamp(text, value);
  return value;
}

TDateTime zkVariantToDate(const TzkVariant& value) {
  const std::string text = value.AsAnsiString();
  TDateTime result;
  // The message shows the variant's text as converted, including any quotes that the parser
  // stripped.
  if (!ParseDate(text, result)) throw Exception(zkFormat("Invalid date format %s", text));
  return result;
}

TDateTime zkVariantToTime(const TzkVariant& value) {
  const std::string text = value.AsAnsiString();
  TDateTime result;
  if (!ParseTime(text, result)) throw Exception(zkFormat("Invalid time format %s", text));
  return result;
}

TDateTime zkVariantToDateTime(const TzkVariant& value) {
  const std::string text = value.AsAnsiString();
  TDateTime result;
  if (!ParseTimeStamp(text, result)) throw Exception(zkFormat("Invalid date/time format %s", text));
  return result;
}
