/*
 * Decides whether two fields of the same type hold equal values by looking at their stored bytes.
 * CreateNativeComparer picks a comparer class from the left field's type, and that class's Compare
 * passes its fixed type to CompareAs. CompareAs settles NULL first and then hands both data
 * pointers and lengths to zkSqlStoredValuesEqual, which compares a fixed width, a length-prefixed
 * text or, through TextsEqual, a zero-terminated one. No state is kept between calls beyond the
 * two field pointers.
 */
#include "zksqlNativeComparers.h"

#include <algorithm>
#include <cstring>

#include "zksqlFieldProxy.h"

namespace {

// Texts of `unit`-byte characters up to a zero character or the end of
// their buffer.
bool TextsEqual(const uint8_t* left, size_t leftLength, const uint8_t* right, size_t rightLength,
                size_t unit) noexcept {
  // Rounding down to whole characters keeps the second byte that isZero reads inside the buffer: 5
  // bytes of two-byte text count as 4.
  leftLength -= leftLength % unit;
  rightLength -= rightLength % unit;
  const size_t n = std::min(leftLength, rightLength);
  auto isZero = [unit](const uint8_t* p) { return p[0] == 0 && (unit == 1 || p[1] == 0); };
  for (size_t i = 0; i < n; i += unit) {
    if (std::memcmp(left + i, right + i, unit) != 0) return false;
    // Both sides hold the same zero character here, so whatever follows the terminator is left out
    // of the comparison.
    if (isZero(left + i)) return true;
  }
  // The shorter buffer ended: equal when the longer text ends there too.
  if (leftLength == rightLength) return true;
  // With one-byte units, "ab" filling 2 bytes equals "ab" plus a zero in 4 bytes: n is 2 and the
  // longer side has its zero at index 2.
  return leftLength > n ? isZero(left + n) : isZero(right + n);
}

}  // namespace

bool zkSqlStoredValuesEqual(TzkFieldType type, const uint8_t* left, size_t leftLength, const uint8_t* right,
                            size_t rightLength) noexcept {
  auto fixed = [&](size_t size) {
    return leftLength >= size && rightLength >= size && std::memcmp(left, right, size) == 0;
  };
  switch (type) {
    case zktBoolean:
      if (leftLength < 1 || rightLength < 1) return false;
      // Non-zero bytes need not be identical: 1 and 255 share bit 0 and count as equal.
      return (left[0] == 0 && right[0] == 0) || (left[0] & right[0]) != 0;
    case zktChar:
    case zktByte:
    case zktInt8:
      return fixed(1);
    case zktWideChar:
    case zktWord16:
    case zktInt16:
      return fixed(2);
    case zktWord32:
    case zktAutoInc:
    case zktInt32:
      return fixed(4);
    case zktInt64:
      return fixed(8);
    case zktShortString: {
      if (leftLength < 1 || rightLength < 1 || left[0] != right[0]) return false;
      const size_t length = left[0];
      // The length byte itself takes one byte, hence the strict comparison: a length of 5 needs a
      // buffer of at least 6.
      return length < leftLength && length < rightLength && std::memcmp(left + 1, right + 1, length) == 0;
    }
    case zktNullString:
      return TextsEqual(left, leftLength, right, rightLength, 1);
    case zktWideString:
      return TextsEqual(left, leftLength, right, rightLength, 2);
    default:
      return false;
  }
}

TzkSqlTruth TzkSqlNativeComparer::CompareAs(TzkFieldType type) const {
  // NULL is settled before the data pointers are read, so stored bytes of a NULL field cannot
  // influence the answer.
  if (left_->IsNull() || right_->IsNull()) return stUnknown;
  const bool equal =
      zkSqlStoredValuesEqual(type, left_->GetDataPointer(), static_cast<size_t>(left_->GetLength()),
                             right_->GetDataPointer(), static_cast<size_t>(right_->GetLength()));
  return equal ? stTrue : stFalse;
}

std::unique_ptr<TzkSqlNativeComparer> CreateNativeComparer(TzkSqlFieldProxy* left, TzkSqlFieldProxy* right) {
  // Only the left type is examined; the caller must have made sure that the right field has the
  // same one.
  switch (left->GetType()) {
    case zktBoolean:
      return std::make_unique<TzkSqlBooleanComparer>(left, right);
    case zktChar:
      return std::make_unique<TzkSqlCharComparer>(left, right);
    case zktWideChar:
      return std::make_unique<TzkSqlWideCharComparer>(left, right);
    case zktByte:
      return std::make_unique<TzkSqlByteComparer>(left, right);
    case zktWord16:
      return std::make_unique<TzkSqlWord16Comparer>(left, right);
    case zktWord32:
    case zktAutoInc:
      return std::make_unique<TzkSqlWord32Comparer>(left, right);
    case zktInt8:
      return std::make_unique<TzkSqlInt8Comparer>(left, right);
    case zktInt16:
      return std::make_unique<TzkSqlInt16Comparer>(left, right);
    case zktInt32:
      return std::make_unique<TzkSqlInt32Comparer>(left, right);
    case zktInt64:
      return std::make_unique<TzkSqlInt64Comparer>(left, right);
    case zktShortString:
      if (left->GetLocaleID() != right->GetLocaleID()) return nullptr;
      return std::make_unique<TzkSqlShortStringComparer>(left, right);
    case zktNullString:
      if (left->GetLocaleID() != right->GetLocaleID()) return nullptr;
      return std::make_unique<TzkSqlNullStringComparer>(left, right);
    case zktWideString:
      return std::make_unique<TzkSqlWideStringComparer>(left, right);
    default:
      return nullptr;
  }
}
