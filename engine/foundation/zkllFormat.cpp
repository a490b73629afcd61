/*
 * Expands run-time format strings into text. zkFormatArgs walks the format once, copies plain
 * characters, parses each specifier and takes its argument through a cursor that runs over the
 * argument list. The argument's kind selects a helper that renders it, and the piece is then
 * padded to the width and appended. The number helpers expect snprintf to write '.' as the decimal
 * point and put in the caller's separators afterwards. A specifier that does not fit its argument
 * ends the whole call with EConvertError, so no partial text is returned.
 */
#include "zkllFormat.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "zkllSysUtils.h"

namespace {

[[noreturn]] void BadFormat(std::string_view fmt) {
  // The bad format goes in as an argument, so its percent signs are not parsed again. This
  // message's own format matches its single text argument, so the nested call ends here.
  throw EConvertError(zkFormat("Format '%s' invalid or incompatible with argument", fmt));
}

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Widens digits to at least `width` characters with leading zeros (the
// precision of %d, %u and %x, the exponent's minimum digits). Built into
// a fresh string: one allocation, no repeated insert at the front.
void PadLeftWithZeros(std::string& digits, int width) {
  // The size test also keeps the unsigned subtraction below from wrapping. A precision of -1 (none
  // given) leaves the digits as they are.
  if (width <= 0 || digits.size() >= static_cast<size_t>(width)) return;
  std::string padded(static_cast<size_t>(width) - digits.size(), '0');
  padded.append(digits);
  digits = std::move(padded);
}

// Inserts thousands separators into the integer digits of a plain decimal
// text "[-]ddd[.ddd]".
std::string GroupDigits(const std::string& text, char thousands, char decimal = '.') {
  // The sign is kept out of the digit count, otherwise -123 would be grouped as four digits.
  size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
  size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  std::string out = text.substr(0, start);
  const size_t digits = end - start;
  for (size_t i = 0; i < digits; ++i) {
    // A separator goes in where the digits still to come are a multiple of three: 1234567 gets one
    // at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test i > 0 prevents one in
    // front of 123456.
    if (i > 0 && (digits - i) % 3 == 0) out += thousands;
    out += text[start + i];
  }
  if (end < text.size()) {
    out += decimal;
    out += text.substr(end + 1);
  }
  return out;
}

std::string FixedText(double v, int prec, const TzkFormatSeparators& seps) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // The largest double has 309 digits before the point, so 400 spare bytes also cover sign, point
  // and terminator. prec must not be negative here; the callers replace a negative one with 2.
  std::vector<char> buf(static_cast<size_t>(prec) + 400);
  std::snprintf(buf.data(), buf.size(), "%.*f", prec, v);
  std::string s(buf.data());
  // -0.001 at two decimals prints as "-0.00" and loses its sign, while "-0.05" has a non-zero
  // digit and keeps it.
  if (s == "-0" || s.rfind("-0.", 0) == 0) {  // no negative zero in output
    bool allZero = true;
    for (char c : s)
      if (c >= '1' && c <= '9') allZero = false;
    if (allZero) s.erase(0, 1);
  }
  for (char& c : s)
    if (c == '.') c = seps.decimal;
  return s;
}

// Scientific form: mantissa with prec-1 decimals, "E", sign, exponent of at
// least minExpDigits digits.
std::string SciText(double v, int prec, int minExpDigits, bool plusSign,
                     const TzkFormatSeparators& seps) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", prec > 0 ? prec - 1 : 0, v);
  std::string s(buf);
  size_t e = s.find('E');
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  for (char& c : mant)
    if (c == '.') c = seps.decimal;
  // The exponent is rebuilt because C pads it to two digits only: 150000 with prec 3 prints as
  // "1.50E+05" and becomes "1.50E+005" for three digits and a plus sign.
  std::string digits = std::to_string(exp < 0 ? -exp : exp);
  PadLeftWithZeros(digits, minExpDigits);
  std::string out = mant + "E";
  if (exp < 0)
    out += '-';
  else if (plusSign)
    out += '+';
  return out + digits;
}

std::string GeneralText(double v, int prec, const TzkFormatSeparators& seps) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (v == 0) return "0";
  if (prec <= 0 || prec > 18) prec = 15;
  char buf[64];
  // This first print finds the decimal exponent after rounding: 9.99 with prec 2 becomes 1.0E+01,
  // so exp is 1 and the result is "10".
  std::snprintf(buf, sizeof buf, "%.*E", prec - 1, v);
  const int exp = std::atoi(std::strchr(buf, 'E') + 1);
  std::string s;
  // Fixed form would need more integer digits than the precision allows, or too many leading
  // zeros. With prec 3, 1234567 gives "1.23E6"; 0.00001 stays fixed and 0.000001 gives "1E-6".
  if (exp >= prec || exp < -5) {
    // scientific: trim trailing zeros of the mantissa
    std::string m(buf, std::strchr(buf, 'E'));
    if (m.find('.') != std::string::npos) {
      while (m.back() == '0') m.pop_back();
      if (m.back() == '.') m.pop_back();
    }
    s = m + "E" + (exp < 0 ? "-" : "") + std::to_string(exp < 0 ? -exp : exp);
  } else {
    // Leaves prec significant digits in total: 0.0123 with prec 2 has exp -2, so three decimals
    // and "0.012".
    const int decimals = std::max(0, prec - 1 - exp);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    s = buf;
    // Zeros are trimmed only after a point; without this test 100 would shrink to 1.
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
  }
  for (char& c : s)
    if (c == '.') c = seps.decimal;
  return s;
}

}  // namespace

std::string zkFormatGrouped(int64_t value, char thousands) {
  return GroupDigits(std::to_string(value), thousands);
}

std::string zkFormatArgs(std::string_view fmt, std::initializer_list<TzkFmtArg> args,
                         const TzkFormatSeparators& seps) {
  std::string out;
  out.reserve(fmt.size() + 32);
  const TzkFmtArg* argv = args.begin();
  const size_t argc = args.size();
  size_t next = 0;
  size_t i = 0;
  // Serves "*": width, then precision, then the value are taken from consecutive arguments.
  auto takeInt = [&]() -> int {
    if (next >= argc) BadFormat(fmt);
    const TzkFmtArg& a = argv[next++];
    if (a.kind() == TzkFmtArg::Kind::Int) return static_cast<int>(a.AsInt());
    if (a.kind() == TzkFmtArg::Kind::UInt) return static_cast<int>(a.AsUInt());
    BadFormat(fmt);
  };
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) BadFormat(fmt);
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index:]
    size_t save = i;
    // Digits here may be an index or a width; only a following ':' tells which.
    int number = -1;
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
      number = (number < 0 ? 0 : number * 10) + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == ':') {
      if (number < 0) number = 0;
      // The index is zero-based and moves the cursor for good: after "%1:s" a plain "%s" takes
      // argument 2.
      next = static_cast<size_t>(number);
      ++i;
    } else {
      // No colon, so the digits are read again as the width.
      i = save;
    }
    bool left = false;
    if (i < fmt.size() && fmt[i] == '-') {
      left = true;
      ++i;
    }
    int width = -1;
    if (i < fmt.size() && fmt[i] == '*') {
      width = takeInt();
      ++i;
    } else {
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        width = (width < 0 ? 0 : width * 10) + (fmt[i] - '0');
        ++i;
      }
    }
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A '.' without digits means precision 0, which differs from -1, where the type's default
      // applies.
      prec = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        prec = takeInt();
        ++i;
      } else {
        while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
          prec = prec * 10 + (fmt[i] - '0');
          ++i;
        }
      }
    }
    if (i >= fmt.size()) BadFormat(fmt);
    const char type = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i])));
    ++i;
    if (next >= argc) BadFormat(fmt);
    const TzkFmtArg& a = argv[next++];
    const auto kind = a.kind();
    const bool isInt = kind == TzkFmtArg::Kind::Int || kind == TzkFmtArg::Kind::UInt;
    std::string piece;
    switch (type) {
      case 'd': {
        if (!isInt) BadFormat(fmt);
        bool neg = kind == TzkFmtArg::Kind::Int && a.AsInt() < 0;
        // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t.
        uint64_t mag = kind == TzkFmtArg::Kind::UInt
                           ? a.AsUInt()
                           : (neg ? uint64_t(0) - static_cast<uint64_t>(a.AsInt())
                                  : static_cast<uint64_t>(a.AsInt()));
        std::string digits = std::to_string(mag);
        PadLeftWithZeros(digits, prec);
        // The sign comes after the padding, so precision counts digits only: -7 with ".3" gives
        // "-007".
        piece = neg ? "-" + digits : digits;
        break;
      }
      case 'u': {
        if (!isInt) BadFormat(fmt);
        uint64_t v = kind == TzkFmtArg::Kind::UInt ? a.AsUInt()
                                                   : static_cast<uint32_t>(a.AsInt());
        // Values outside the 32-bit ranges keep all 64 bits; the cast above would turn 5000000000
        // into 705032704. Within them, -1 prints as 4294967295.
        if (kind == TzkFmtArg::Kind::Int && (a.AsInt() > UINT32_MAX || a.AsInt() < INT32_MIN))
          v = static_cast<uint64_t>(a.AsInt());
        piece = std::to_string(v);
        PadLeftWithZeros(piece, prec);
        break;
      }
      case 'x': {
        if (!isInt) BadFormat(fmt);
        uint64_t v;
        if (kind == TzkFmtArg::Kind::UInt) {
          v = a.AsUInt();
        } else {
          const int64_t s = a.AsInt();
          // negative 32-bit values print as their 32-bit two's complement
          v = (s < 0 && s >= INT32_MIN) ? static_cast<uint32_t>(s) : static_cast<uint64_t>(s);
        }
        piece = Hex(v);
        PadLeftWithZeros(piece, prec);
        break;
      }
      case 'p': {
        if (kind != TzkFmtArg::Kind::Pointer) BadFormat(fmt);
        piece = Hex(a.AsUInt());
        PadLeftWithZeros(piece, 16);
        break;
      }
      case 's': {
        if (kind != TzkFmtArg::Kind::Text) BadFormat(fmt);
        std::string_view s = a.AsText();
        if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s = s.substr(0, prec);
        piece.assign(s);
        break;
      }
      case 'f':
      case 'n':
      case 'm':
      case 'e':
      case 'g': {
        // Integers are accepted for n and m only; f, e and g need a floating-point argument.
        if (kind != TzkFmtArg::Kind::Float && !(isInt && (type == 'n' || type == 'm'))) BadFormat(fmt);
        if (type == 'e') {
          piece = SciText(a.AsFloat(), prec < 0 ? 15 : prec, 3, true, seps);
        } else if (type == 'g') {
          piece = GeneralText(a.AsFloat(), prec < 0 ? 15 : prec, seps);
        } else if (type == 'f') {
          piece = FixedText(a.AsFloat(), prec < 0 ? 2 : prec, seps);
        } else {  // n, m: grouped
          const int decimals = prec < 0 ? 2 : prec;
          std::string text;
          if (isInt) {
            // Integers never pass through double, so values above 2^53 stay exact; their decimals
            // are plain zeros.
            text = kind == TzkFmtArg::Kind::Int ? std::to_string(a.AsInt())
                                                : std::to_string(a.AsUInt());
            if (decimals > 0) text += "." + std::string(static_cast<size_t>(decimals), '0');
            text = GroupDigits(text, seps.thousands, seps.decimal);
          } else {
            // GroupDigits looks for '.', so the caller's decimal separator must not be put in
            // before grouping.
            TzkFormatSeparators plain;
            text = FixedText(a.AsFloat(), decimals, plain);
            // NAN and INF end in a letter and are left ungrouped.
            if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text.back())) ||
                                  text.back() == '.')) {
              text = GroupDigits(text, seps.thousands, seps.decimal);
            }
          }
          piece = text;
        }
        break;
      }
      default:
        BadFormat(fmt);
    }
    // Width only pads and never cuts; a zero or negative width from "*" has no effect.
    if (width > 0 && static_cast<int>(piece.size()) < width) {
      const std::string pad(static_cast<size_t>(width) - piece.size(), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}
