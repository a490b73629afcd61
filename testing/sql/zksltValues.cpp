#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zksltEngines.h"

std::string zkSltPrintText(std::string_view text) {
  if (text.empty()) return "(empty)";
  std::string printed(text);
  for (char& c : printed) {
    if (c < ' ' || c > '~') c = '@';
  }
  return printed;
}

std::string zkSltPrintInteger(int64_t value) { return std::to_string(value); }

std::string zkSltPrintReal(double value) {
  char buffer[400];
  // SQL values know no negative zero: -(x - x) is the zero any engine prints
  // as 0.000, whichever sign its arithmetic left on it.
  if (value == 0) value = 0.0;
  if (!std::isfinite(value) || std::fabs(value) < 1e13) {
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
  }
  // The format's reference printer gives at most 16 significant digits and
  // zeros after them: -9223372036854775808 prints -9223372036854776000.000.
  std::snprintf(buffer, sizeof buffer, "%.15e", value);
  const std::string scientific = buffer;
  const size_t e = scientific.find('e');
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (scientific[i] >= '0' && scientific[i] <= '9') digits += scientific[i];
  }
  std::string printed = value < 0 ? "-" : "";
  for (int i = 0; i <= exponent + 3; ++i) {
    if (i == exponent + 1) printed += '.';
    printed += static_cast<size_t>(i) < digits.size() ? digits[static_cast<size_t>(i)] : '0';
  }
  return printed;
}

int64_t zkSltRealToInteger(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 as a double: every double below it converts.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int64_t zkSltTextToInteger(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (value > (UINT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  if (negative) return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(value);
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

double zkSltTextToReal(std::string_view text) {
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::string zkSltRealAsText(double value) {
  char buffer[64];
  // No negative zero here either (see zkSltPrintReal): a real read as text
  // prints "0.0" whatever sign the arithmetic left on it.
  if (value == 0) value = 0.0;
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string printed = buffer;
  if (std::isfinite(value) && printed.find_first_of(".eE") == std::string::npos) printed += ".0";
  return printed;
}
