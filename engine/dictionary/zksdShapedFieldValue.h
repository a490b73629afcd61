// A field value kept apart from any record: the constant of a default
// value, the bounds of a min/max validation.
//
// The bytes are a native value (zksdNativeVariantConverter.h) laid out for
// the field as it was when the value was stored: its type, storage code
// page, units, decimals and length form the value's shape. When the field
// changes (a restructure widens a text, changes a type), the value is laid
// out again through a variant: converted from the old shape and written in
// the new one, so a constant "ABC" stays "ABC" in a wider field. A value
// that does not fit the new shape becomes all zeroes.
//
// Stream bodies hold the bytes alone, Raw(field length): a value is always
// reshaped to the field's current shape before it is written, and a value
// read back takes the field's shape.
#pragma once

#include <cstdint>
#include <vector>

#include "zksdDataDictionary.h"

struct TzkFieldShape {
  TzkFieldType type = zktBoolean;
  uint16_t codePage = 0;  // the field's storage code page (0: the default)
  int32_t units = 0;
  int32_t decimals = 0;
  int32_t length = 0;

  static TzkFieldShape Of(const TzkFieldDescriptor& field);
  bool operator==(const TzkFieldShape&) const = default;
};

class TzkShapedFieldValue {
 public:
  // All zeroes, in the field's current shape.
  explicit TzkShapedFieldValue(const TzkFieldDescriptor& field);

  const TzkFieldShape& GetShape() const noexcept { return shape_; }
  const std::vector<uint8_t>& GetBytes() const noexcept { return bytes_; }
  uint8_t* Data() noexcept { return bytes_.data(); }
  bool Matches(const TzkFieldDescriptor& field) const { return shape_ == TzkFieldShape::Of(field); }

  // Lays the value out in the field's current shape (nothing when it
  // already has it). The new shape is taken whatever happens; the bytes
  // become zeroes and, with `convert`, receive the old value converted.
  // False when the conversion failed (the bytes stay zero).
  bool Reshape(const TzkFieldDescriptor& field, bool convert);
  // The value in the field's current layout (field length bytes), leaving
  // this value as it is; false with zeroes when the conversion failed.
  bool ConvertFor(const TzkFieldDescriptor& field, std::vector<uint8_t>& out) const;
  // Takes `bytes` (exactly the field's length) as a value in the field's
  // current shape.
  void Assign(const TzkFieldDescriptor& field, const void* bytes);
  // The value as a variant, read with its own shape.
  void ToVariant(TzkVariant& value) const;

  bool SameBytes(const TzkShapedFieldValue& other) const noexcept { return bytes_ == other.bytes_; }

 private:
  TzkFieldShape shape_;
  std::vector<uint8_t> bytes_;
};
