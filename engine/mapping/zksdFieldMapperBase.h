// Field mappers: the conversion of one field value from one field type into
// another, and the registry that says which mapper class converts which
// pair of field types.
//
// Converters
//   A conversion is done by a converter: an instance of a class derived from
//   TzkBaseFieldMapper whose Convert reads the source field's bytes and
//   writes the target field's bytes. The instance holds whatever it learnt
//   about the two fields when it was made (lengths, units, decimals,
//   format settings, cursors); it replaces the bound routine (code pointer
//   plus context) of the design. Contract of Convert:
//     - it reads at most the source field's length from `source` and writes
//       at most the target field's length at `target`, whatever the bytes
//       say (recovery feeds it records of damaged files); it never reads or
//       changes null flags; the caller calls it only for a non-NULL source;
//     - result 0: the target holds the converted value;
//     - result 10002 (zkErrInvalidFieldTransformation): a checking converter
//       found a value the target cannot represent; the target may be partly
//       written; the field mapper engine applies the data-loss action;
//     - result 1 (zkFieldMapStoreNull): store NULL or the default whatever
//       the action (best-fit date and time converters answer it for a value
//       outside the calendar);
//     - any other code (I/O errors of BLOB conversions) passes through to
//       the caller under every action.
//
// Mapper classes
//   A mapper class is described by its class record (TzkBaseFieldMapper::
//   TClass), whose factory is the class's GetMapper: given the two fields,
//   their cursors and the field mapper descriptor (or nullptr), it answers a
//   converter, or nullptr when it has none for the pair. Best-fit converters
//   are chosen only when the descriptor is present and asks for dlaBestFit;
//   otherwise (dlaFail, dlaNull, the invalid action, no descriptor) the
//   checking converters are chosen, for string targets too.
//
// Registry
//   31 x 31 cells (source type x target type), each an array of mapper
//   classes in registration order. CreateMapper asks the classes of the cell
//   newest first and takes the first converter answered. The registry is
//   filled at start-up and only read afterwards; it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllBde.h"
#include "zkllClassRegistry.h"
#include "zkllConst.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zksdFieldMapperDescriptor.h"

class TzkFieldDescriptor;
class TzkAbstractCursor;
class TzkBaseFieldMapper;

// Result of a converter asking the engine to store NULL (or the default)
// whatever the data-loss action.
inline constexpr TzkErrorCode zkFieldMapStoreNull = 1;

using TzkFieldMapperPtr = std::unique_ptr<TzkBaseFieldMapper>;

// The class-level GetMapper of a mapper class: a converter for the pair, or
// nullptr when the class has none (wrong source type, unsupported target,
// target too small, ...). `descriptor` may be nullptr (checking mode).
using TzkGetMapperFunc = TzkFieldMapperPtr (*)(const TzkFieldDescriptor& sourceField, TzkAbstractCursor* sourceCursor,
                                               const TzkFieldDescriptor& targetField, TzkAbstractCursor* targetCursor,
                                               const TzkFieldMapperDescriptor* descriptor);

class TzkBaseFieldMapper : public TzkObject, public IzkClassIdentity {
 public:
  // A mapper class: its name, its parent class and its GetMapper (nullptr
  // for a class that yields nothing, as the base does).
  using TClass = TzkFamilyClassInfo<TzkGetMapperFunc>;
  ZK_CLASS_INFO(TClass)

  TzkBaseFieldMapper() = default;
  ~TzkBaseFieldMapper() override;
  TzkBaseFieldMapper(const TzkBaseFieldMapper&) = delete;
  TzkBaseFieldMapper& operator=(const TzkBaseFieldMapper&) = delete;

  // Converts one value (contract above).
  [[nodiscard]] virtual TzkErrorCode Convert(const uint8_t* source, uint8_t* target) = 0;

  // Appends the class at the end of the cell (no duplicate check).
  static void RegisterMapping(const TClass& mapperClass, TzkFieldType sourceType, TzkFieldType targetType);
  // Removes the newest entry of the class from the cell; false when absent.
  // (For tests that add classes of their own; the units of the engine never
  // unregister.)
  static bool UnregisterMapping(const TClass& mapperClass, TzkFieldType sourceType, TzkFieldType targetType);
  // The classes of a cell in registration order (empty for types outside
  // 0..30).
  static std::vector<const TClass*> GetMappings(TzkFieldType sourceType, TzkFieldType targetType);
  // Whether the cell holds a class (GetMappings without the copy).
  static bool HasMappings(TzkFieldType sourceType, TzkFieldType targetType) noexcept;
  // Frees every cell (the unit's shut-down, after every mapper unit has
  // ended).
  static void ClearMappings() noexcept;

  // The converter for the pair of fields: the classes of the cell (source
  // type, target type) are asked newest first; the first converter answered
  // is returned, nullptr when none (the pair cannot be converted).
  static TzkFieldMapperPtr CreateMapper(const TzkFieldDescriptor& sourceField, TzkAbstractCursor* sourceCursor,
                                        const TzkFieldDescriptor& targetField, TzkAbstractCursor* targetCursor,
                                        const TzkFieldMapperDescriptor* descriptor);
};

// ---- Helpers for mapper classes -------------------------------------------------

// True when the descriptor is present and asks for dlaBestFit.
inline bool zkMapperBestFit(const TzkFieldMapperDescriptor* descriptor) noexcept {
  return descriptor != nullptr && descriptor->GetDataLossAction() == dlaBestFit;
}

// What a converter learns about the target field when it is made.
struct TzkMapperTargetFacts {
  TzkFieldType type = zktBoolean;
  int32_t length = 0;    // fdLength: bytes of the field in the record
  int32_t units = 0;     // fdUnits: characters of a text, bytes of a byte array, BCD precision
  int32_t decimals = 0;  // fdDecPl: BCD scale
  int32_t locale = 0;    // LCID of the field's effective locale, 0x0800 when it has none
};
TzkMapperTargetFacts zkMapperTargetFacts(const TzkFieldDescriptor& field);

// The characters a string field holds (fdUnits, bounded by what its length
// can hold): ShortString at most 255 and length - 1, NullString length - 1,
// WideString (length - 2) / 2. 0 for other types.
int32_t zkStringFieldCapacity(const TzkMapperTargetFacts& target) noexcept;

// Stores 8-bit text in `codePage` (0: the process's ANSI code page) into a
// ShortString, NullString or WideString target: ShortString the length byte
// and the characters, NullString the characters and a zero byte, WideString
// the characters converted to UTF-16 and a zero unit. A text longer than the
// capacity is cut to it when `truncate` is set (never inside a character),
// otherwise 10002 with nothing written. Never writes past target.length.
[[nodiscard]] TzkErrorCode zkStoreTextInStringField(const TzkMapperTargetFacts& target, std::string_view text,
                                                    bool truncate, uint8_t* out, int codePage = 0);
