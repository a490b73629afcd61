/*
 * Keeps a table of mapper classes indexed by source and target field type, and picks the converter
 * for a pair of fields from it. Mapper units append their classes with RegisterMapping;
 * CreateMapper then walks one cell from the back and calls each factory until one answers. The
 * table has no lock, so registration and ClearMappings must not overlap with lookups. The free
 * functions below serve the converters: they gather what is needed about the target field, work
 * out how much text it can hold, and store text in its record layout.
 */
#include "zksdFieldMapperBase.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "zkllTypes.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"

namespace {

// The registry cells, source type x 31 + target type. Written only while
// units start and end.
std::array<std::vector<const TzkBaseFieldMapper::TClass*>, zkFieldTypeCount * zkFieldTypeCount>& Cells() {
  // Built on the first call, so another unit can register its classes during static initialisation
  // whatever the order in which units start.
  static std::array<std::vector<const TzkBaseFieldMapper::TClass*>, zkFieldTypeCount * zkFieldTypeCount> cells;
  return cells;
}

// Row-major index: with 31 field types, source 2 and target 3 give cell 2 x 31 + 3 = 65. A type
// out of range gives nullptr, so callers must test the result before using it.
std::vector<const TzkBaseFieldMapper::TClass*>* Cell(int sourceType, int targetType) {
  if (!zkIsValidFieldType(sourceType) || !zkIsValidFieldType(targetType)) return nullptr;
  return &Cells()[static_cast<size_t>(sourceType) * zkFieldTypeCount + static_cast<size_t>(targetType)];
}

// The number of bytes of `text` (in `codePage`) that make whole characters
// and fit `capacity` bytes.
size_t AnsiCutPoint(std::string_view text, size_t capacity, int codePage) {
  size_t pos = 0;
  while (pos < text.size()) {
    char16_t unit;
    // A byte that does not convert on its own is counted together with the next one as a single
    // character; as the last byte of the text it counts alone. With two double-byte characters and
    // capacity 3, the first takes pos to 2 and the second would need 4, so the cut is at 2.
    const size_t width = (!zkAnsiCharToWideChar(text[pos], codePage, unit) && pos + 1 < text.size()) ? 2 : 1;
    if (pos + width > capacity) break;
    pos += width;
  }
  return pos;
}

}  // namespace

const TzkBaseFieldMapper::TClass& TzkBaseFieldMapper::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseFieldMapper", nullptr, nullptr);
  return info;
}

TzkBaseFieldMapper::~TzkBaseFieldMapper() = default;

void TzkBaseFieldMapper::RegisterMapping(const TClass& mapperClass, TzkFieldType sourceType,
                                         TzkFieldType targetType) {
  auto* cell = Cell(sourceType, targetType);
  zkAssert(cell != nullptr, "Field type out of range");
  cell->push_back(&mapperClass);
}

bool TzkBaseFieldMapper::UnregisterMapping(const TClass& mapperClass, TzkFieldType sourceType,
                                           TzkFieldType targetType) {
  auto* cell = Cell(sourceType, targetType);
  if (!cell) return false;
  for (auto it = cell->rbegin(); it != cell->rend(); ++it) {
    if (*it == &mapperClass) {
      // The base of a reverse iterator points one element past the one it refers to, so the
      // iterator is advanced once before base() to erase the entry just matched.
      cell->erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

std::vector<const TzkBaseFieldMapper::TClass*> TzkBaseFieldMapper::GetMappings(TzkFieldType sourceType,
                                                                              TzkFieldType targetType) {
  const auto* cell = Cell(sourceType, targetType);
  return cell ? *cell : std::vector<const TClass*>{};
}

bool TzkBaseFieldMapper::HasMappings(TzkFieldType sourceType, TzkFieldType targetType) noexcept {
  const auto* cell = Cell(sourceType, targetType);
  return cell && !cell->empty();
}

void TzkBaseFieldMapper::ClearMappings() noexcept {
  // Swapping with an empty temporary releases the cell's storage; clear() would keep its capacity
  // allocated.
  for (auto& cell : Cells()) std::vector<const TClass*>().swap(cell);
}

TzkFieldMapperPtr TzkBaseFieldMapper::CreateMapper(const TzkFieldDescriptor& sourceField,
                                                   TzkAbstractCursor* sourceCursor,
                                                   const TzkFieldDescriptor& targetField,
                                                   TzkAbstractCursor* targetCursor,
                                                   const TzkFieldMapperDescriptor* descriptor) {
  const auto* cell = Cell(sourceField.GetFieldType(), targetField.GetFieldType());
  if (!cell) return nullptr;
  // Newest registration first; the first class that yields a converter wins.
  for (auto it = cell->rbegin(); it != cell->rend(); ++it) {
    const TzkGetMapperFunc getMapper = (*it)->Factory();
    if (!getMapper) continue;
    // A null answer is no error: the search goes on to older registrations, so a newer class can
    // take over some fields of a pair and leave the rest.
    if (TzkFieldMapperPtr mapper = getMapper(sourceField, sourceCursor, targetField, targetCursor, descriptor)) {
      return mapper;
    }
  }
  return nullptr;
}

// ---- Helpers ----------------------------------------------------------------------

TzkMapperTargetFacts zkMapperTargetFacts(const TzkFieldDescriptor& field) {
  TzkMapperTargetFacts facts;
  facts.type = field.GetFieldType();
  facts.length = field.GetLength();
  facts.units = field.GetUnits();
  facts.decimals = field.GetDecimals();
  const TzkLocaleDescriptor* locale = field.GetLocaleDescriptor();
  facts.locale = locale ? locale->GetLocale() : 0x0800;
  return facts;
}

int32_t zkStringFieldCapacity(const TzkMapperTargetFacts& target) noexcept {
  int32_t capacity;
  switch (target.type) {
    case zktShortString:
      // One byte of the field is the length prefix: length 21 with units 30 holds 20 characters.
      capacity = std::min({target.units, int32_t{255}, target.length - 1});
      break;
    case zktNullString:
      capacity = std::min(target.units, target.length - 1);
      break;
    case zktWideString:
      // Two bytes are kept for the closing zero unit, and each unit takes two: length 10 with
      // units 8 gives (10 - 2) / 2 = 4.
      capacity = std::min(target.units, (target.length - 2) / 2);
      break;
    default:
      return 0;
  }
  // A length of 0 would give -1, which the caller's cast to size_t would turn into a huge
  // capacity.
  return std::max(capacity, int32_t{0});
}

[[nodiscard]] TzkErrorCode zkStoreTextInStringField(const TzkMapperTargetFacts& target, std::string_view text,
                                                    bool truncate, uint8_t* out, int codePage) {
  const auto capacity = static_cast<size_t>(zkStringFieldCapacity(target));
  if (target.type == zktWideString) {
    // Converted before measuring, because the capacity counts UTF-16 units and the byte count of
    // the text can differ from that.
    const TzkWideString wide = zkStringToWideString(text, codePage);
    size_t count = wide.size();
    if (count > capacity) {
      if (!truncate) return zkErrInvalidFieldTransformation;
      count = capacity;
      // Never leave the first half of a surrogate pair.
      if (count > 0 && wide[count - 1] >= 0xD800 && wide[count - 1] <= 0xDBFF) --count;
    }
    for (size_t i = 0; i < count; ++i) zkStoreLE16(out + 2 * i, wide[i]);
    zkStoreLE16(out + 2 * count, 0);
    return 0;
  }
  if (target.type != zktShortString && target.type != zktNullString) return zkErrInvalidFieldTransformation;
  size_t count = text.size();
  if (count > capacity) {
    if (!truncate) return zkErrInvalidFieldTransformation;
    count = AnsiCutPoint(text, capacity, codePage);
  }
  if (target.type == zktShortString) {
    // The capacity of a ShortString is at most 255, so the count fits the length byte without
    // loss.
    out[0] = static_cast<uint8_t>(count);
    if (count > 0) std::memcpy(out + 1, text.data(), count);
  } else {
    if (count > 0) std::memcpy(out, text.data(), count);
    out[count] = 0;
  }
  return 0;
}
