/*
 * Evaluates filter expressions, held as a flat byte tree, against a record or key buffer. The
 * descriptor copies the tree from a buffer or stream and validates it on construction; the engine
 * then shares that immutable tree. For a buffer that needs testing, Match makes a short-lived
 * TEvaluator and asks for the truth of node 0. The evaluator reads fields through the fields
 * source and constants from the tree, brings both into TOperand form and compares them by the kind
 * of the left operand. It reads the tree without bounds checks, so validation has to come first.
 */
#include "zksdFilterEngineSimpleExpression.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "zkllBde.h"
#include "zkllConst.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdFmtBcd.h"
#include "zksdStartupInternal.h"

namespace {

// Date values count days and time values count milliseconds; this factor brings dates to the
// millisecond scale of date-time values.
constexpr double kMsPerDay = 86400000.0;
// The day a time of day lies on (1899-12-30 in the day numbering).
constexpr double kTimeDay = 693594.0;

// Used for malformed trees and malformed streams alike, so callers see one exception class and one
// error code, with the problem in the text.
[[noreturn]] void RaiseBadTree(const std::string& problem) {
  throw EzkSimpleExpressionFilterDescriptorException(zkErrIncompatibleStream,
                                                     std::string(zkStdTextPlaceholder) + ": " + problem);
}

// ---- Operand values -------------------------------------------------------------

struct TOperand {
  // Holds a zkcc code when IsConstant is set and a zkt code otherwise, so IsConstant has to be
  // tested before switching on this.
  int32_t Type = 0;               // field type, or constant code
  int32_t Size = 0;               // units of a field, size of a constant
  // Not owned: for a constant it points into the tree, for a field it is the address the fields
  // source answered. It must not be kept beyond the evaluation.
  const uint8_t* Data = nullptr;  // the value's bytes
  bool IsNull = false;
  bool IsConstant = false;
  bool IsCondition = false;       // a condition that held: no value
};

// The kind of the left operand selects the comparison; CompareValues then tries to read the right
// operand in that kind.
enum class TKind { Integer, Float, DateTime, Boolean, Text, Bytes };

// Groups the type codes for comparison. Currency and both BCD types count as Float, a GUID counts
// as Text, and codes not listed, among them the blob types, fall to Bytes.
TKind KindOf(const TOperand& v) noexcept {
  if (v.IsConstant) {
    switch (v.Type) {
      case zkccInt16:
      case zkccInt32:
      case zkccUInt16:
      case zkccUInt32:
      case zkccInt64: return TKind::Integer;
      case zkccFloat:
      case zkccExtended: return TKind::Float;
      case zkccDate:
      case zkccTime:
      case zkccDateTime: return TKind::DateTime;
      case zkccBoolean: return TKind::Boolean;
      case zkccText: return TKind::Text;
      default: return TKind::Bytes;
    }
  }
  switch (v.Type) {
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
    case zktRecRev: return TKind::Integer;
    case zktSingle:
    case zktDouble:
    case zktExtended:
    case zktCurrency:
    case zktBCD:
    case zktFmtBCD: return TKind::Float;
    case zktDate:
    case zktTime:
    case zktDateTime:
    case zktInterval: return TKind::DateTime;
    case zktBoolean: return TKind::Boolean;
    case zktChar:
    case zktWideChar:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktGuid: return TKind::Text;
    default: return TKind::Bytes;
  }
}

// The bytes a field of the type holds at its data address, for `units` as
// the fields source answers them (a ShortString's stored length).
int64_t FieldDataBytes(int32_t type, int32_t units) noexcept {
  // Negative units count as 0, so the sizes below cannot become negative.
  const int64_t u = units < 0 ? 0 : units;
  switch (type) {
    case zktBoolean:
    case zktChar:
    case zktByte:
    case zktInt8: return 1;
    case zktWideChar:
    case zktWord16:
    case zktInt16: return 2;
    case zktWord32:
    case zktInt32:
    case zktAutoInc:
    case zktSingle:
    case zktDate:
    case zktTime:
    case zktRecRev: return 4;
    case zktInt64:
    case zktDouble:
    case zktCurrency:
    case zktDateTime:
    case zktInterval:
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktBCD:
    case zktBlobWideMemo: return 8;
    case zktExtended: return 10;
    case zktGuid: return 16;
    case zktByteArray:
    case zktShortString: return u;
    // The extra byte is the terminator: 10 units take 11 bytes. A wide string takes 2 bytes a unit
    // plus a 2-byte terminator, so 10 units take 22.
    case zktNullString: return u + 1;
    case zktWideString: return 2 * u + 2;
    // Two digits share a byte, an odd count is rounded up, and 2 more bytes are added: 7 units
    // give 4 + 2 = 6 bytes.
    case zktFmtBCD: return (u + 1) / 2 + 2;
    default: return 0;
  }
}

// The size a byte comparison may read of an operand.
size_t ByteSize(const TOperand& v) noexcept {
  if (v.Size <= 0) return 0;
  if (v.IsConstant) return static_cast<size_t>(v.Size);
  const int64_t bytes = FieldDataBytes(v.Type, v.Size);
  return static_cast<size_t>(bytes < v.Size ? bytes : v.Size);
}

// Widens each integer type by its own signedness: the byte 0xFF is 255 as zktByte and -1 as
// zktInt8, and a 32-bit unsigned value keeps its full range. Returns false, leaving out untouched,
// for an operand that is not an integer.
bool AsInt64(const TOperand& v, int64_t& out) noexcept {
  const uint8_t* d = v.Data;
  if (v.IsConstant) {
    switch (v.Type) {
      case zkccInt16: out = zkLoadLEInt16(d); return true;
      case zkccInt32: out = zkLoadLEInt32(d); return true;
      case zkccUInt16: out = zkLoadLE16(d); return true;
      case zkccUInt32: out = zkLoadLE32(d); return true;
      case zkccInt64: out = zkLoadLEInt64(d); return true;
      default: return false;
    }
  }
  switch (v.Type) {
    case zktByte: out = d[0]; return true;
    case zktWord16: out = zkLoadLE16(d); return true;
    case zktWord32:
    case zktAutoInc:
    case zktRecRev: out = zkLoadLE32(d); return true;
    case zktInt8: out = static_cast<int8_t>(d[0]); return true;
    case zktInt16: out = zkLoadLEInt16(d); return true;
    case zktInt32: out = zkLoadLEInt32(d); return true;
    case zktInt64: out = zkLoadLEInt64(d); return true;
    default: return false;
  }
}

// The 10-byte extended format: bytes 0-7 the mantissa with its explicit
// integer bit, bytes 8-9 the sign (bit 15) and the exponent (bias 16383).
long double ExtendedToLongDouble(const uint8_t* d) noexcept {
  const uint64_t mantissa = zkLoadLE64(d);
  const uint16_t signExp = zkLoadLE16(d + 8);
  const bool negative = (signExp & 0x8000) != 0;
  const int exponent = signExp & 0x7FFF;
  long double value;
  if (exponent == 0x7FFF) {
    // The shift drops the explicit integer bit. With the highest exponent, a fraction of zero
    // means infinity and anything else is not a number.
    value = (mantissa << 1) == 0 ? std::numeric_limits<long double>::infinity()
                                 : std::numeric_limits<long double>::quiet_NaN();
  } else {
    // The mantissa is taken as a whole number, hence the extra 63. For 1.0 the mantissa is 2^63
    // and the exponent field 16383, so e is -63 and the result is 1. An exponent field of 0 uses
    // the scale of field 1, as denormal values require.
    const int e = exponent == 0 ? 1 - 16383 - 63 : exponent - 16383 - 63;
    value = std::ldexp(static_cast<long double>(mantissa), e);
  }
  return negative ? -value : value;
}

// Reads floating and decimal types directly and lets integers fall through to AsInt64 at the end,
// so a Float left operand can be compared with an integer. Dates, booleans and text give false.
bool AsFloat(const TOperand& v, long double& out) {
  const uint8_t* d = v.Data;
  if (v.IsConstant) {
    switch (v.Type) {
      case zkccFloat: out = zkLoadLEDouble(d); return true;
      case zkccExtended: out = ExtendedToLongDouble(d); return true;
      default: break;
    }
  } else {
    switch (v.Type) {
      case zktSingle: out = zkLoadLEFloat(d); return true;
      case zktDouble: out = zkLoadLEDouble(d); return true;
      case zktExtended: out = ExtendedToLongDouble(d); return true;
      // Both are stored as integers scaled by 10000: a stored 125000 is 12.5.
      case zktCurrency:
      case zktBCD:
        // The decimal value as the nearest double, as a float constant of
        // the same value is.
        out = static_cast<double>(zkLoadLEInt64(d)) / 10000.0;
        return true;
      case zktFmtBCD: {
        TBcd bcd;
        const int64_t bytes = FieldDataBytes(zktFmtBCD, v.Size);
        // The copy is capped at the size of TBcd, so a large unit count cannot write past the
        // local variable.
        std::memcpy(&bcd, d, static_cast<size_t>(bytes < int64_t(zkBcdSize) ? bytes : int64_t(zkBcdSize)));
        // A malformed decimal counts as having no value, which makes the comparison fail instead
        // of raising an error.
        if (!zkIsValidBcd(bcd)) return false;
        out = zkBcdToDouble(bcd);
        return true;
      }
      default: break;
    }
  }
  int64_t i;
  if (!AsInt64(v, i)) return false;
  out = static_cast<long double>(i);
  return true;
}

// Puts dates, times and date-times on one scale so they can be compared with each other. A date
// stands for its midnight. A time of 3600000 (01:00) becomes 693594 * 86400000 + 3600000, so it
// equals a date-time only when that lies on the same fixed day. The products are computed in
// double, so 32-bit arithmetic cannot overflow.
bool AsMilliseconds(const TOperand& v, double& out) noexcept {
  const uint8_t* d = v.Data;
  if (v.IsConstant) {
    switch (v.Type) {
      case zkccDate: out = zkLoadLEInt32(d) * kMsPerDay; return true;
      case zkccTime: out = zkLoadLEInt32(d) + kTimeDay * kMsPerDay; return true;
      case zkccDateTime: out = zkLoadLEDouble(d); return true;
      default: return false;
    }
  }
  switch (v.Type) {
    case zktDate: out = zkLoadLEInt32(d) * kMsPerDay; return true;
    case zktTime: out = zkLoadLEInt32(d) + kTimeDay * kMsPerDay; return true;
    case zktDateTime:
    case zktInterval: out = zkLoadLEDouble(d); return true;
    default: return false;
  }
}

// A constant holds its boolean in two bytes, a field in one; a non-zero value of either counts as
// true.
bool AsBoolean(const TOperand& v, bool& out) noexcept {
  if (v.IsConstant) {
    if (v.Type != zkccBoolean) return false;
    out = zkLoadLE16(v.Data) != 0;
    return true;
  }
  if (v.Type != zktBoolean) return false;
  out = v.Data[0] != 0;
  return true;
}

std::string WideToAnsi(std::u16string_view text) {
  try {
    return zkWideToAnsi(text, CP_ACP);
  } catch (const EzkBaseException&) {
    throw;
  } catch (const std::exception&) {
    throw EzkBaseException::CreateOSError(0, "ConvertStringValue", EINVAL);
  }
}

// The 8-bit text of an operand: a view of its bytes, or of `store` when it
// had to be converted. False when the operand has no text.
bool AsText(const TOperand& v, std::string& store, std::string_view& out) {
  const auto* chars = reinterpret_cast<const char*>(v.Data);
  const size_t units = v.Size < 0 ? 0 : static_cast<size_t>(v.Size);
  if (v.IsConstant) {
    if (v.Type != zkccText) return false;
    out = std::string_view(chars);  // validated: terminated inside the tree
    return true;
  }
  switch (v.Type) {
    case zktChar: out = std::string_view(chars, 1); return true;
    case zktShortString: out = std::string_view(chars, units); return true;
    // strnlen stops at the field's size, so a value that fills the field without a terminator is
    // not read past its end.
    case zktNullString: out = std::string_view(chars, strnlen(chars, units)); return true;
    case zktWideString:
    case zktWideChar: {
      // A wide character is one unit and is kept even when it is zero, whereas a zero ends a wide
      // string early.
      const size_t limit = v.Type == zktWideChar ? 1 : units;
      std::u16string wide;
      wide.reserve(limit);
      for (size_t i = 0; i < limit; ++i) {
        const char16_t c = static_cast<char16_t>(zkLoadLE16(v.Data + 2 * i));
        if (c == 0 && v.Type == zktWideString) break;
        wide.push_back(c);
      }
      store = WideToAnsi(wide);
      out = store;
      return true;
    }
    case zktGuid:
      // GUIDs take part as text in the form zkGuidToString produces, so a constant compared with
      // one has to be written in that form.
      store = zkGuidToString(zkGuidFromBytes(v.Data));
      out = store;
      return true;
    default: return false;
  }
}

// Gives NaN a fixed place: equal to another NaN and greater than every other number. Without this,
// both < and > would be false and NaN would come out equal to everything.
int CompareLongDouble(long double a, long double b) noexcept {
  const bool nanA = std::isnan(a);
  const bool nanB = std::isnan(b);
  if (nanA || nanB) return nanA == nanB ? 0 : (nanA ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Compares two operands as 8-bit text; false means that one of them has no text form, such as a
// number. The result is below, at or above 0, and for Like a 0 means a match, as Compare reads it.
bool CompareTexts(uint32_t op, bool caseInsensitive, uint16_t partialLength, const TOperand& a, const TOperand& b,
                  int& result) {
  std::string storeA, storeB;
  std::string_view ta, tb;
  if (!AsText(a, storeA, ta) || !AsText(b, storeB, tb)) return false;
  // Both sides are cut, counted in bytes of the converted text. With a partial length of 3,
  // "Smith" and "Smile" both become "Smi" and are equal.
  if (partialLength > 0) {
    if (ta.size() > partialLength) ta = ta.substr(0, partialLength);
    if (tb.size() > partialLength) tb = tb.substr(0, partialLength);
  }
  if (op == zkcoLike) {
    // Both texts are lowered first because the containment test is given no case option.
    if (caseInsensitive) {
      const std::string la = zkAnsiLowerCase(ta, CP_ACP);
      const std::string lb = zkAnsiLowerCase(tb, CP_ACP);
      result = zkCompareContains(la, lb);
    } else {
      result = zkCompareContains(ta, tb);
    }
    return true;
  }
  if (caseInsensitive) {
    result = zkCompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, ta, tb);
  } else if (op == zkcoEQ || op == zkcoNE) {
    // Case-sensitive equality is decided on exact bytes, without locale rules. Texts of different
    // length differ at once; the sign chosen for them does not matter, since EQ and NE look only
    // at whether the result is 0.
    result = ta.size() != tb.size() ? (ta.size() < tb.size() ? -1 : 1)
                                    : zkCompareBytes(ta.data(), tb.data(), ta.size());
  } else {
    // Ordering operators follow the system locale, so the order need not be that of the byte
    // values.
    result = zkCompareStringA(LOCALE_SYSTEM_DEFAULT, 0, ta, tb);
  }
  return true;
}

// The comparison of two non-NULL values; false when the right operand has
// no value of the left operand's kind.
bool CompareValues(uint32_t op, bool caseInsensitive, uint16_t partialLength, const TOperand& a, const TOperand& b,
                   int& result) {
  switch (KindOf(a)) {
    case TKind::Integer: {
      int64_t x, y;
      if (!AsInt64(a, x)) return false;
      // Two integers are compared as integers, which stays exact for large 64-bit values that a
      // double could not tell apart.
      if (AsInt64(b, y)) {
        result = zkCompareInt64(x, y);
        return true;
      }
      long double fy;
      // An integer on the left may meet a float on the right: 2 against 2.5 is compared as 2.0
      // against 2.5 and gives -1, not a truncated match.
      if (KindOf(b) != TKind::Float || !AsFloat(b, fy)) return false;
      result = CompareLongDouble(static_cast<long double>(x), fy);
      return true;
    }
    case TKind::Float: {
      long double x, y;
      if (!AsFloat(a, x) || !AsFloat(b, y)) return false;
      result = CompareLongDouble(x, y);
      return true;
    }
    case TKind::DateTime: {
      double x, y;
      if (!AsMilliseconds(a, x) || !AsMilliseconds(b, y)) return false;
      result = zkCompareDouble(x, y);
      return true;
    }
    case TKind::Boolean: {
      bool x, y;
      if (!AsBoolean(a, x) || !AsBoolean(b, y)) return false;
      // False sorts before true.
      result = x == y ? 0 : (x ? 1 : -1);
      return true;
    }
    case TKind::Text:
      return CompareTexts(op, caseInsensitive, partialLength, a, b, result);
    case TKind::Bytes: {
      const size_t sa = ByteSize(a);
      const size_t sb = ByteSize(b);
      // The shared length decides: a 4-byte value equals a 16-byte one that begins with the same 4
      // bytes. The right operand's kind is not checked here.
      result = zkCompareBytes(a.Data, b.Data, sa < sb ? sa : sb);
      return true;
    }
  }
  return false;
}

// ---- Evaluation -----------------------------------------------------------------

// Node references still to be walked by the AND/OR chains in progress on
// this thread. Each chain works above the depth it found, so chains nested
// in a chain's operands share the one stack.
thread_local std::vector<uint16_t> tlsChainStack;

// Walks one tree for one buffer. It owns nothing, so tree, source and buffer must outlive it.
// Truth, Chain, Compare and OperandValue call one another recursively: Truth decides a node as a
// condition, OperandValue fetches it as a value and falls back to Truth for nodes that are neither
// field nor constant.
class TEvaluator {
 public:
  // The node and literal areas are located by the 16-bit offsets at bytes 6 and 8 of the header,
  // so the tree must not be empty; Match tests that beforehand.
  TEvaluator(const TzkCANExpr& tree, const IzkFieldsSource* source, const void* buffer) noexcept
      : tree_(tree.data()),
        nodeStart_(zkLoadLE16(tree.data() + 6)),
        literalStart_(zkLoadLE16(tree.data() + 8)),
        source_(source),
        buffer_(buffer) {}

  bool Truth(uint16_t ref) {
    const TzkCANNode node = Node(ref);
    switch (node.NodeClass) {
      case zkcnUnary: {
        TOperand v;
        // A condition that does not hold yields no operand, and that is how NOT becomes true. For
        // NOT (a = 1) with a = 2, OperandValue fails and the result is true; with a = 1 it
        // succeeds and control reaches the false below. IsBlank and NotBlank of something that has
        // no value are both false.
        if (!OperandValue(node.Arg[0], v)) return node.Operator == zkcoNot;
        if (node.Operator == zkcoIsBlank) return v.IsNull;
        if (node.Operator == zkcoNotBlank) return !v.IsNull;
        return false;
      }
      case zkcnBinary:
        if (node.Operator == zkcoAnd || node.Operator == zkcoOr) return Chain(node.Operator, ref);
        // This node form has no room for options, so it compares case-sensitively and at full
        // length.
        return Compare(node.Operator, false, 0, node.Arg[0], node.Arg[1]);
      case zkcnCompare:
        // Here the first two arguments are the case flag and the partial length, and the operands
        // follow as the third and fourth.
        return Compare(node.Operator, node.Arg[0] != 0, node.Arg[1], node.Arg[2], node.Arg[3]);
      case zkcnField:
        return source_ != nullptr && node.Arg[0] >= 1 && node.Arg[0] <= source_->GetFieldCount();
      case zkcnConst:
        // A constant of another type is false as a condition, whatever its value.
        return node.Arg[0] == zkccBoolean && zkLoadLE16(Literal(node.Arg[2])) != 0;
      case zkcnContinue:
        return node.Arg[0] != 0;
      default:
        return false;
    }
  }

 private:
  // References are offsets relative to the node area, and those in Literal relative to the literal
  // area. No bounds are tested here; that rests on the check in the descriptor's constructor.
  TzkCANNode Node(uint16_t ref) const noexcept { return zkReadCANNode(tree_, nodeStart_ + ref); }
  const uint8_t* Literal(uint16_t ref) const noexcept { return tree_ + literalStart_ + ref; }

  // A chain of one AND or OR operator, operands left to right.
  bool Chain(uint32_t op, uint16_t ref) {
    std::vector<uint16_t>& stack = tlsChainStack;
    // Entries below this mark belong to outer chains and must not be touched. Using an explicit
    // stack keeps a long run of the same operator from recursing once per term; recursion happens
    // only for the operands.
    const size_t base = stack.size();
    stack.push_back(ref);
    while (stack.size() > base) {
      // Copied out before Truth runs, because a nested chain pushes to the same vector and may
      // move its storage.
      const uint16_t current = stack.back();
      stack.pop_back();
      const TzkCANNode node = Node(current);
      if (node.NodeClass == zkcnBinary && node.Operator == op) {
        // The right operand goes in first so that the left one is popped first. For (a AND b) AND
        // c the order of evaluation is a, b, c.
        stack.push_back(node.Arg[1]);
        stack.push_back(node.Arg[0]);
        continue;
      }
      bool holds;
      try {
        holds = Truth(current);
      } catch (...) {
        // Drops this chain's remaining references; otherwise they would stay on the thread's stack
        // after the exception.
        stack.resize(base);
        throw;
      }
      // A true operand settles OR and a false one settles AND; the operands still waiting are
      // discarded unevaluated.
      if (holds == (op == zkcoOr)) {
        stack.resize(base);
        return holds;
      }
    }
    // No operand settled the chain: for AND they all held, for OR none did.
    return op == zkcoAnd;
  }

  // False means either that a field could not be delivered or that a nested condition did not
  // hold; callers do not tell the two apart. A NULL field is still a success, with IsNull set.
  bool OperandValue(uint16_t ref, TOperand& out) {
    const TzkCANNode node = Node(ref);
    if (node.NodeClass == zkcnField) {
      if (source_ == nullptr) return false;
      const auto* name = reinterpret_cast<const char*>(Literal(node.Arg[1]));
      int32_t type = 0, units = 0;
      bool isNull = true;
      const void* data = nullptr;
      // The tree numbers fields from 1 and the source from 0. The name stored in the tree is
      // passed along with the index.
      if (!source_->GetFieldData(static_cast<int32_t>(node.Arg[0]) - 1, name, buffer_, type, units, isNull, data)) {
        return false;
      }
      out.Type = type;
      out.Size = units;
      out.Data = static_cast<const uint8_t*>(data);
      // A missing data address counts as NULL, so the conversion functions, which read Data
      // unchecked, are not reached with a null pointer.
      out.IsNull = isNull || data == nullptr;
      return true;
    }
    if (node.NodeClass == zkcnConst) {
      out.Type = node.Arg[0];
      out.Size = node.Arg[1];
      out.Data = Literal(node.Arg[2]);
      out.IsConstant = true;
      return true;
    }
    // Any other node is a condition. If it holds, the operand carries no data, only the mark that
    // Compare rejects and NOT relies on.
    if (!Truth(ref)) return false;
    out.IsCondition = true;
    return true;
  }

  bool Compare(uint32_t op, bool caseInsensitive, uint16_t partialLength, uint16_t left, uint16_t right) {
    TOperand a, b;
    if (!OperandValue(left, a) || !OperandValue(right, b)) return false;
    // The truth of a condition is not a comparable value, so (a = 1) = (b = 2) is false even when
    // both sides hold.
    if (a.IsCondition || b.IsCondition) return false;
    int result;
    if (a.IsNull || b.IsNull) {
      // NULL equals NULL and sorts before every value, unlike in SQL: with a NULL, a < 5 is true,
      // a <> 5 is true and a > 5 is false.
      result = a.IsNull == b.IsNull ? 0 : (a.IsNull ? -1 : 1);
    } else if (!CompareValues(op, caseInsensitive, partialLength, a, b, result)) {
      // Operands that cannot be compared fail the test under every operator, NE included, so text
      // <> number is false and not true.
      return false;
    }
    switch (op) {
      case zkcoEQ:
      case zkcoLike: return result == 0;
      case zkcoNE: return result != 0;
      case zkcoGT: return result > 0;
      case zkcoLT: return result < 0;
      case zkcoGE: return result >= 0;
      case zkcoLE: return result <= 0;
      default: return false;
    }
  }

  const uint8_t* tree_;
  size_t nodeStart_;
  size_t literalStart_;
  const IzkFieldsSource* source_;
  const void* buffer_;
};

}  // namespace

// ---- Descriptor -----------------------------------------------------------------

const TzkBaseSimpleExpressionFilterDescriptor::TClass&
TzkBaseSimpleExpressionFilterDescriptor::StaticClassInfo() noexcept {
  // No constructor is given here, unlike in the class info of the concrete descriptor below.
  static const TClass info("TzkBaseSimpleExpressionFilterDescriptor", &TzkBaseFilterDescriptor::StaticClassInfo());
  return info;
}

const TzkSimpleExpressionFilterDescriptor::TClass& TzkSimpleExpressionFilterDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkSimpleExpressionFilterDescriptor",
                           &TzkBaseSimpleExpressionFilterDescriptor::StaticClassInfo(),
                           &TzkSimpleExpressionFilterDescriptor::CreateFromStreamBody);
  return info;
}

TzkSimpleExpressionFilterDescriptor::TzkSimpleExpressionFilterDescriptor(TTree tree, std::string_view text)
    : tree_(std::move(tree)), text_(text) {
  // The stream form stores the text length in two bytes, so a longer text is refused now and not
  // when it is written.
  if (text_.size() > 0xFFFF) {
    throw EzkSimpleExpressionFilterDescriptorException(
        zkErrInvalidParameter,
        zkFormat("Filter text of %d bytes exceeds 65535 bytes", static_cast<int64_t>(text_.size())));
  }
  // From here on tree_ is not null; an absent expression becomes an empty tree, so the other
  // methods can dereference it unchecked.
  if (!tree_) tree_ = std::make_shared<const TzkCANExpr>();
  std::string problem;
  // Descriptors made from a buffer, from a stream or by an engine all pass this check, which the
  // evaluator's unchecked reads depend on.
  if (!zkValidateCANExpr(tree_->data(), tree_->size(), &problem)) RaiseBadTree(problem);
}

std::unique_ptr<TzkSimpleExpressionFilterDescriptor> TzkSimpleExpressionFilterDescriptor::CreateFromBuffer(
    const void* tree, size_t available, std::string_view text) {
  if (tree == nullptr || available == 0) {
    return std::make_unique<TzkSimpleExpressionFilterDescriptor>(nullptr, text);
  }
  const auto* bytes = static_cast<const uint8_t*>(tree);
  // The tree's own size sits in bytes 2 and 3, so four bytes must be there before it can be read.
  if (available < 4) RaiseBadTree("Filter expression header is cut off");
  const size_t size = zkLoadLE16(bytes + 2);
  // A buffer larger than the tree is accepted and its tail ignored: with 100 bytes given and a
  // stated size of 60, the first 60 are copied.
  if (size > available) {
    RaiseBadTree(zkFormat("Filter expression claims %d bytes where %d are given", static_cast<int>(size),
                          static_cast<int64_t>(available)));
  }
  // The copy frees the descriptor from the lifetime of the caller's buffer.
  auto copy = std::make_shared<const TzkCANExpr>(bytes, bytes + size);
  return std::make_unique<TzkSimpleExpressionFilterDescriptor>(std::move(copy), text);
}

// Reads what WriteToStream puts after the stream header: a version byte, a 2-byte little-endian
// tree size, the tree, and in version 2 also a 2-byte text length and the text. The constructor
// then validates the result.
std::unique_ptr<TzkBaseFilterDescriptor> TzkSimpleExpressionFilterDescriptor::CreateFromStreamBody(TStream& stream) {
  uint8_t version = 0;
  stream.ReadBuffer(&version, 1);
  if (version != 1 && version != 2) {
    RaiseBadTree(zkFormat("Unknown filter stream version %d", static_cast<int>(version)));
  }
  uint8_t sizeBytes[2];
  stream.ReadBuffer(sizeBytes, 2);
  // The 16-bit size limits this allocation to 65535 bytes, whatever the stream contains.
  auto tree = std::make_shared<TzkCANExpr>(zkLoadLE16(sizeBytes));
  if (!tree->empty()) stream.ReadBuffer(tree->data(), static_cast<int64_t>(tree->size()));
  std::string text;
  if (version == 2) {
    // The count is checked by hand so that a short text is reported as a malformed expression.
    if (stream.Read(sizeBytes, 2) != 2) RaiseBadTree("Filter text length is cut off");
    text.resize(zkLoadLE16(sizeBytes));
    const auto length = static_cast<int64_t>(text.size());
    if (length != 0 && stream.Read(text.data(), length) != length) RaiseBadTree("Filter text is cut off");
  }
  return std::make_unique<TzkSimpleExpressionFilterDescriptor>(std::move(tree), text);
}

TzkErrorCode TzkSimpleExpressionFilterDescriptor::WriteToStream(TStream& stream) const {
  // Both sizes were bounded when the descriptor was made.
  zkAssert(tree_->size() <= 0xFFFF && text_.size() <= 0xFFFF, "Filter expression too large for its stream");
  WriteStreamHeader(stream);
  // Without text the stream is version 1 and ends after the tree. The version byte must agree with
  // the tail written below, as it alone tells the reader whether a text length follows.
  const uint8_t version = text_.empty() ? 1 : 2;
  stream.WriteBuffer(&version, 1);
  uint8_t sizeBytes[2];
  zkStoreLE16(sizeBytes, static_cast<uint16_t>(tree_->size()));
  stream.WriteBuffer(sizeBytes, 2);
  if (!tree_->empty()) stream.WriteBuffer(tree_->data(), static_cast<int64_t>(tree_->size()));
  if (version == 2) {
    zkStoreLE16(sizeBytes, static_cast<uint16_t>(text_.size()));
    stream.WriteBuffer(sizeBytes, 2);
    stream.WriteBuffer(text_.data(), static_cast<int64_t>(text_.size()));
  }
  return 0;
}

// ---- Engine ---------------------------------------------------------------------

const TzkBaseSimpleExpressionFilterEngine::TClass&
TzkBaseSimpleExpressionFilterEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseSimpleExpressionFilterEngine", &TzkBaseFilterEngine::StaticClassInfo());
  return info;
}

const TzkSimpleExpressionFilterEngine::TClass& TzkSimpleExpressionFilterEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkSimpleExpressionFilterEngine", &TzkBaseSimpleExpressionFilterEngine::StaticClassInfo(),
                           &zkConstruct<TzkSimpleExpressionFilterEngine, TzkBaseFilterEngine,
                                        const TzkBaseFilterDescriptor*, IzkFieldsSource*>);
  return info;
}

TzkSimpleExpressionFilterEngine::TzkSimpleExpressionFilterEngine(const TzkBaseFilterDescriptor* descriptor,
                                                                 IzkFieldsSource* fieldsSource)
    : TzkBaseSimpleExpressionFilterEngine(descriptor, fieldsSource) {
  // A null descriptor gives null here as well and is refused by the same assertion.
  const auto* own = dynamic_cast<const TzkSimpleExpressionFilterDescriptor*>(descriptor);
  zkAssert(own != nullptr, "Simple-expression filter engine needs a simple-expression filter descriptor");
  // The tree is shared, not copied. It is immutable, so engines, clones and descriptors can read
  // it from several threads at once.
  tree_ = own->GetTree();
}

std::unique_ptr<TzkBaseFilterDescriptor> TzkSimpleExpressionFilterEngine::CreateDescriptor() const {
  // The engine keeps the tree but not the descriptor's text, so the text is not passed on to the
  // new descriptor.
  return std::make_unique<TzkSimpleExpressionFilterDescriptor>(tree_);
}

bool TzkSimpleExpressionFilterEngine::Match(const void* buffer) const {
  // Besides passing everything when there is no expression, the test for an empty tree protects
  // the evaluator's constructor, which reads header bytes straight away.
  if (!GetActive() || tree_->empty()) return true;
  TEvaluator evaluator(*tree_, GetFieldsSource(), buffer);
  // The root of the expression is the node at reference 0. The evaluator lives on the stack, so
  // concurrent calls share nothing but the immutable tree and the fields source.
  return evaluator.Truth(0);
}

// ---- Registration ---------------------------------------------------------------

void zksdRegisterFilterEngineSimpleExpression() {
  // The two names must differ only by "Descriptor" and "Engine", as CreateForDescriptor derives
  // one from the other. The base classes of both are not registered.
  TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkSimpleExpressionFilterDescriptor>();
  TzkBaseRegisterableEngine::RegisterEngineClass<TzkSimpleExpressionFilterEngine>();
}

void zksdUnregisterFilterEngineSimpleExpression() {
  // Undone in the reverse order of registration: the engine goes before the descriptor it is made
  // from.
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkSimpleExpressionFilterEngine>();
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkSimpleExpressionFilterDescriptor>();
}
