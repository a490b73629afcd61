// Currency: a signed 64-bit count of ten-thousandths (four fixed decimals).
//
// A strong type so that a currency value is never mixed up with a plain
// 64-bit integer: 1.5 is Currency::FromRaw(15000). Range
// -922337203685477.5808 .. 922337203685477.5807.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

struct Currency {
  int64_t Raw = 0;  // the value times 10000

  constexpr Currency() = default;
  static constexpr Currency FromRaw(int64_t raw) noexcept {
    Currency c;
    c.Raw = raw;
    return c;
  }
  friend constexpr bool operator==(Currency, Currency) = default;
  friend constexpr auto operator<=>(Currency, Currency) = default;
};

inline constexpr int64_t zkCurrencyScale = 10000;

// The value as a double (correctly rounded).
double zkCurrencyToDouble(Currency value) noexcept;

// value x 10000 rounded to the nearest integer, ties to even (computed in
// extended precision where the host has it). False for NaN, infinities and
// values outside the currency range; `out` is then unchanged.
bool zkTryDoubleToCurrency(double value, Currency& out) noexcept;

// The run-time's CurrToStr: the shortest text of the value, at most four
// decimals, no trailing zeros, no thousands separators ("-12.5", "3").
std::string zkCurrencyToStr(Currency value, char decimalSeparator = '.');
