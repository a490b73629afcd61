// The fixed ISO forms in which the engine writes and accepts date, time and
// timestamp literals, optionally enclosed in single quotes:
//
//   date       YYYY-MM-DD                 10 characters
//   time       HH:MM:SS                    8 characters
//              HH:MM:SS.mmm               12 characters
//   timestamp  YYYY-MM-DD HH:MM:SS        19 characters
//              YYYY-MM-DD HH:MM:SS.mmm    23 characters
//
// The separators must stand at their places; a digit field is read by
// zkParseDigits, which skips every character that is not a digit (a letter
// inside a field is ignored, not refused). A 12-character time whose ninth
// character is not "." and a 23-character timestamp whose twentieth is not
// "." are read with 0 milliseconds. The fields must make a valid date (years
// 1..9999) and time (hours 0..23; 24:00:00 is not a time).
#pragma once

#include <string_view>

#include "zkllTypes.h"

class TzkVariant;

// The digits among `length` characters from the 1-based position `start` as a
// number (characters beyond the text count as nothing).
int zkParseDigits(std::string_view text, int start, int length) noexcept;

bool zkIsDateLiteral(std::string_view text) noexcept;
bool zkIsTimeLiteral(std::string_view text) noexcept;
bool zkIsTimeStampLiteral(std::string_view text) noexcept;

// The values, without the form check (call the test first). A text that
// does not hold a valid value gives 0.
TDateTime zkDateLiteralToDate(std::string_view text) noexcept;
TDateTime zkTimeLiteralToTime(std::string_view text) noexcept;
TDateTime zkTimeStampLiteralToDateTime(std::string_view text) noexcept;

// The variant's text converted when it passes the test; otherwise the
// run-time's general exception (Exception) "Invalid date format %s",
// "Invalid time format %s" or "Invalid date/time format %s" with the text.
TDateTime zkVariantToDate(const TzkVariant& value);
TDateTime zkVariantToTime(const TzkVariant& value);
TDateTime zkVariantToDateTime(const TzkVariant& value);
