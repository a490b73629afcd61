// zkFormat: the engine's message formatter. It follows the run-time format
// strings that the engine's message texts are written in:
//
//   %[index:][-][width][.precision]type     (type letters are case-insensitive)
//   d  signed decimal; precision = minimum digits (zero padded)
//   u  unsigned decimal
//   x  hexadecimal, upper case, no padding unless a precision is given
//   e  scientific "d.dddE+ddd", precision = significant digits (default 15)
//   f  fixed, precision = decimals (default 2)
//   g  shortest of e/f, precision = significant digits (default 15)
//   n  fixed with thousands separators (default 2 decimals); integers exact
//   m  money: as n, decimals default 2
//   s  text; precision = maximum characters
//   p  pointer, 16 upper-case hex digits
//   %% a percent sign
// Width and precision may be "*" (taken from the next integer argument).
// A specifier whose argument is missing or of the wrong kind raises
// EConvertError "Format '%s' invalid or incompatible with argument".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

class TzkFmtArg {
 public:
  enum class Kind { Int, UInt, Float, Text, Pointer };

  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  TzkFmtArg(T v) : kind_(Kind::Int), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  TzkFmtArg(T v) : kind_(Kind::UInt), u_(v) {}
  TzkFmtArg(double v) : kind_(Kind::Float), d_(v) {}
  TzkFmtArg(float v) : kind_(Kind::Float), d_(v) {}
  TzkFmtArg(long double v) : kind_(Kind::Float), d_(static_cast<double>(v)) {}
  TzkFmtArg(const char* s) : kind_(Kind::Text), s_(s ? s : "") {}
  TzkFmtArg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  TzkFmtArg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  TzkFmtArg(char c) : kind_(Kind::Text), s_(&c_, 1), c_(c) {}
  TzkFmtArg(const void* p) : kind_(Kind::Pointer), u_(reinterpret_cast<uintptr_t>(p)) {}
  TzkFmtArg(bool) = delete;
  TzkFmtArg(const TzkFmtArg& o) : kind_(o.kind_), i_(o.i_), u_(o.u_), d_(o.d_), s_(o.s_), c_(o.c_) {
    if (o.s_.data() == &o.c_) s_ = std::string_view(&c_, 1);
  }
  TzkFmtArg& operator=(const TzkFmtArg&) = delete;

  Kind kind() const noexcept { return kind_; }
  int64_t AsInt() const noexcept { return i_; }
  uint64_t AsUInt() const noexcept { return u_; }
  double AsFloat() const noexcept { return d_; }
  std::string_view AsText() const noexcept { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  char c_ = 0;
};

// Separators used by %f, %n, %m, %e and %g.
struct TzkFormatSeparators {
  char decimal = '.';
  char thousands = ',';
};

std::string zkFormatArgs(std::string_view fmt, std::initializer_list<TzkFmtArg> args,
                         const TzkFormatSeparators& seps = {});

template <class... A>
inline std::string zkFormat(std::string_view fmt, const A&... args) {
  return zkFormatArgs(fmt, {TzkFmtArg(args)...});
}

// Thousands-grouped decimal text of an integer, exact for all 64-bit values.
std::string zkFormatGrouped(int64_t value, char thousands = ',');
