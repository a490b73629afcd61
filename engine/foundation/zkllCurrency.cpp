#include "zkllCurrency.h"

#include <cmath>

double zkCurrencyToDouble(Currency value) noexcept {
  return static_cast<double>(value.Raw) / static_cast<double>(zkCurrencyScale);
}

bool zkTryDoubleToCurrency(double value, Currency& out) noexcept {
  if (!std::isfinite(value)) return false;
  // The product is formed in extended precision so that values such as
  // 1.00005 (just below the tie in binary) round as their decimal text reads
  // as often as the run-time's x87 arithmetic did.
  long double scaled = std::nearbyint(static_cast<long double>(value) * 10000.0L);
  if (!(scaled >= -9223372036854775808.0L && scaled < 9223372036854775808.0L)) return false;
  out.Raw = static_cast<int64_t>(scaled);
  return true;
}

std::string zkCurrencyToStr(Currency value, char decimalSeparator) {
  const bool negative = value.Raw < 0;
  // Magnitude in unsigned arithmetic: -INT64_MIN does not fit int64.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value.Raw) : static_cast<uint64_t>(value.Raw);
  uint64_t whole = magnitude / 10000;
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  std::string text;
  if (negative) text += '-';
  text += std::to_string(whole);
  if (fraction != 0) {
    char digits[5];
    for (int i = 3; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    int used = 4;
    while (used > 0 && digits[used - 1] == '0') --used;
    text += decimalSeparator;
    text.append(digits, static_cast<size_t>(used));
  }
  return text;
}
