/*
 * Keeps one native field value together with the layout it was stored in, so that it can follow
 * later changes to the field. Equal shapes are copied byte for byte; otherwise the value goes
 * through a variant, read with the stored shape and written by the target field.
 */
#include "zksdShapedFieldValue.h"

#include <algorithm>
#include <exception>

#include "zksdNativeVariantConverter.h"

namespace {

// A negative length counts as 0, since a direct cast to size_t would turn -1 into a huge size.
size_t ByteCount(int32_t length) noexcept { return static_cast<size_t>(std::max<int32_t>(length, 0)); }

}  // namespace

TzkFieldShape TzkFieldShape::Of(const TzkFieldDescriptor& field) {
  TzkFieldShape shape;
  shape.type = field.GetFieldType();
  shape.codePage = field.GetStorageCodePage();
  shape.units = field.GetUnits();
  shape.decimals = field.GetDecimals();
  shape.length = field.GetLength();
  return shape;
}

TzkShapedFieldValue::TzkShapedFieldValue(const TzkFieldDescriptor& field)
    : shape_(TzkFieldShape::Of(field)), bytes_(ByteCount(shape_.length), 0) {}

bool TzkShapedFieldValue::ConvertFor(const TzkFieldDescriptor& field, std::vector<uint8_t>& out) const {
  const TzkFieldShape target = TzkFieldShape::Of(field);
  out.assign(ByteCount(target.length), 0);
  if (shape_ == target) {
    std::copy_n(bytes_.begin(), std::min(bytes_.size(), out.size()), out.begin());
    return true;
  }
  try {
    TzkVariant value;
    ToVariant(value);
    field.VariantToData(out.data(), value);
    return true;
  } catch (const std::exception&) {
    // VariantToData may have filled part of the buffer before it threw, so the whole buffer is
    // zeroed again.
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
}

bool TzkShapedFieldValue::Reshape(const TzkFieldDescriptor& field, bool convert) {
  if (Matches(field)) return true;
  std::vector<uint8_t> converted;
  bool ok = true;
  if (convert) {
    // Conversion must run before shape_ is replaced, because ToVariant reads the old bytes with
    // the old shape.
    ok = ConvertFor(field, converted);
  } else {
    converted.assign(ByteCount(field.GetLength()), 0);
  }
  shape_ = TzkFieldShape::Of(field);
  bytes_ = std::move(converted);
  return ok;
}

void TzkShapedFieldValue::Assign(const TzkFieldDescriptor& field, const void* bytes) {
  shape_ = TzkFieldShape::Of(field);
  const auto* first = static_cast<const uint8_t*>(bytes);
  bytes_.assign(first, first + ByteCount(shape_.length));
}

void TzkShapedFieldValue::ToVariant(TzkVariant& value) const {
  zkNativeToVariant(shape_.type, shape_.codePage, shape_.units, value, static_cast<int32_t>(bytes_.size()),
                    bytes_.data(), shape_.decimals);
}
