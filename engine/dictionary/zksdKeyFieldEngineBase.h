// Key-field engines: how one field of a composite key is stored in the key
// and how two such values are ordered.
//
// A composite key engine (zksdKeyEngineComp) owns one key-field engine per
// key field and calls its prepared routines for every build and compare.
// Everything that depends on the field type, the sort direction, the case
// option, the locale and the code pages is decided once, in the constructor,
// and kept as plain function pointers: a compare is one indirect call per
// field, with no type dispatch and no virtual call.
//
// Routines (all take the engine, for its sizes, locale and collator):
//   key compare            two key images -> -1, 0, 1 (descending: negated)
//   partial key compare    the same over a prefix (text and byte types only)
//   record compare         two record images; the key compare itself when
//                          the key image is a byte copy of the record image
//                          of the same size, else both images are built into
//                          per-thread scratch keys and key-compared
//   build                  record image -> key image; writes the whole key
//                          slot (key size bytes)
//
// Partial lengths count characters (bytes for byte arrays). Two values
// stand for an operand's own length: zkPartialLengthOfFirst and
// zkPartialLengthOfSecond.
//
// Bounds: every scan of a text in a record or key stays inside its slot
// (the field length for record images, the key size for key images); a
// stored length byte is never trusted beyond its slot.
//
// Key images per type are described in docs/formats/key-images.md.
//
// Registry: engines are found by the key field's KeyFieldEngine name: ""
// (the default engine) and "NumbersOnly". The registry is guarded by a
// padlock (engines may be created from any thread); a second registration
// of a name raises EStringListError.
//
// Threads: an engine is read-only after construction and may be used by
// several threads at once; the scratch buffers are per thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllLanguage.h"
#include "zkllMemoryManager.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"

class TzkCompositeKeyFieldEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkCompositeKeyFieldEngineException, EzkBaseException);

// Partial lengths that stand for the length of the first / second operand.
inline constexpr int32_t zkPartialLengthOfFirst = 0x7FFFFFFE;
inline constexpr int32_t zkPartialLengthOfSecond = 0x7FFFFFFD;

using TzkKeyFieldCompareProc = int (*)(const TzkCompositeKeyFieldEngine& engine, const uint8_t* a, const uint8_t* b);
using TzkKeyFieldPartialCompareProc = int (*)(const TzkCompositeKeyFieldEngine& engine, const uint8_t* a,
                                              const uint8_t* b, int32_t partialLength);
using TzkKeyFieldBuildProc = void (*)(const TzkCompositeKeyFieldEngine& engine, const uint8_t* record, uint8_t* key);

// The class operations of a key-field engine class.
struct TzkKeyFieldEngineClassOps {
  std::unique_ptr<TzkCompositeKeyFieldEngine> (*Create)(const TzkKeyFieldDescriptor& keyField) = nullptr;
  void (*CheckKeyFieldDescriptor)(const TzkKeyFieldDescriptor& keyField) = nullptr;
};

class TzkCompositeKeyFieldEngine : public TzkPersistent, public IzkClassIdentity, public IzkFieldInfo {
 public:
  using TClass = TzkFamilyClassInfo<TzkKeyFieldEngineClassOps>;
  ZK_CLASS_INFO(TClass)

  // Prepares every routine for the key field (its field must exist: 9999
  // "Invalid field number: %d" otherwise). A BLOB type raises 12289; an
  // unknown code page or locale raises the language layer's OS error.
  explicit TzkCompositeKeyFieldEngine(const TzkKeyFieldDescriptor& keyField);
  ~TzkCompositeKeyFieldEngine() override;
  TzkCompositeKeyFieldEngine(const TzkCompositeKeyFieldEngine&) = delete;
  TzkCompositeKeyFieldEngine& operator=(const TzkCompositeKeyFieldEngine&) = delete;

  // ---- Registry ----
  // Adds `name` for the class (EStringListError for a name present).
  static void RegisterEngine(const TClass& cls, std::string_view name);
  // Removes every name of the class and of the classes derived from it.
  static void UnregisterEngine(const TClass& cls);
  // The engine the key field names; 15503 "CompositeKeyFieldEngine "%s" is
  // not registered" when the name is unknown.
  static std::unique_ptr<TzkCompositeKeyFieldEngine> CreateForKeyField(const TzkKeyFieldDescriptor& keyField);
  // The same lookup, then the class's CheckKeyFieldDescriptor.
  static void CheckKeyField(const TzkKeyFieldDescriptor& keyField);
  // Nothing to check for the classes of this unit.
  static void CheckKeyFieldDescriptor(const TzkKeyFieldDescriptor& keyField);
  // The registered names in registry order (empty without a registry).
  static std::vector<std::string> RegisteredNames();

  // ---- Routines ----
  int CompareKeys(const uint8_t* a, const uint8_t* b) const { return keyCompare_(*this, a, b); }
  // The partial key compare when there is one, else the key compare.
  int ComparePartialKeys(const uint8_t* a, const uint8_t* b, int32_t partialLength) const {
    return partialKeyCompare_ ? partialKeyCompare_(*this, a, b, partialLength) : keyCompare_(*this, a, b);
  }
  int CompareRecordFields(const uint8_t* a, const uint8_t* b) const { return recordCompare_(*this, a, b); }
  int ComparePartialRecordFields(const uint8_t* a, const uint8_t* b, int32_t partialLength) const {
    return partialRecordCompare_ ? partialRecordCompare_(*this, a, b, partialLength) : recordCompare_(*this, a, b);
  }
  // Builds the key image (key size bytes) from the record image.
  void BuildKeyField(const uint8_t* record, uint8_t* key) const { build_(*this, record, key); }
  // The key image as a variant (the native-to-variant conversion with the
  // key code page, units, key size and decimals); Unassigned when the type
  // has no conversion (Interval).
  void KeyFieldToVariant(const uint8_t* key, TzkVariant& value) const;
  bool HasToVariant() const noexcept { return hasToVariant_; }

  TzkKeyFieldCompareProc GetKeyCompareProc() const noexcept { return keyCompare_; }
  TzkKeyFieldPartialCompareProc GetPartialKeyCompareProc() const noexcept { return partialKeyCompare_; }
  TzkKeyFieldCompareProc GetRecordCompareProc() const noexcept { return recordCompare_; }
  TzkKeyFieldPartialCompareProc GetPartialRecordCompareProc() const noexcept { return partialRecordCompare_; }
  TzkKeyFieldBuildProc GetBuildProc() const noexcept { return build_; }

  // ---- Layout ----
  int32_t GetFieldLength() const noexcept { return fieldLength_; }
  int32_t GetFieldOffset() const noexcept { return fieldOffset_; }
  int32_t GetFieldNumber() const noexcept { return fieldNumber_; }
  int32_t GetKeyUnits() const noexcept { return keyUnits_; }
  int32_t GetKeySize() const noexcept { return keySize_; }
  int32_t GetCopySize() const noexcept { return copySize_; }
  // The key image is a byte copy of the record image (the whole text,
  // unconverted; never for "NumbersOnly" texts).
  bool GetSameImage() const noexcept { return sameImage_; }

  // ---- Null behaviour and direction ----
  bool GetAscend() const noexcept { return ascend_; }
  bool GetNullsLast() const noexcept { return nullsLast_; }
  bool GetFilterNulls() const noexcept { return filterNulls_; }
  bool GetFilterValues() const noexcept { return filterValues_; }

  // ---- Comparison identity (for the query optimizer) ----
  // The key field's locale (0: none; 8-bit texts then compare ordinally,
  // wide texts with the default locale).
  int32_t GetLocale() const noexcept { return locale_; }
  // The compare flags (NORM_IGNORECASE and the locale options).
  uint32_t GetCompareFlags() const noexcept { return compareFlags_; }
  bool GetIgnoreCase() const noexcept { return (compareFlags_ & NORM_IGNORECASE) != 0; }
  uint16_t GetStorageCodePage() const noexcept { return storageCodePage_; }
  uint16_t GetKeyCodePage() const noexcept { return keyCodePage_; }
  // Whether the values of the field can be read back from keys and keys
  // group exactly the equal values: the key image is a byte copy of the
  // record image and the compare folds nothing (no ignore-case and no
  // locale ignore options). DISTINCT and GROUP BY iterate keys only then.
  bool AllowsKeyIteration() const noexcept { return allowsKeyIteration_; }

  // ---- IzkFieldInfo ----
  TzkFieldType GetFieldType() const override { return fieldType_; }
  // Key units for the three text types, the field's Units otherwise.
  int32_t GetUnits() const override { return units_; }
  int32_t GetDecimals() const override { return decimals_; }
  TzkLocaleDescriptor* GetLocaleDescriptor() const override { return localeDescriptor_; }
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

  // ---- For the routines ----
  const TzkCollator* Collator() const noexcept { return collator_; }
  // The key code page's lead bytes (double-byte key code pages only).
  bool IsKeyLeadByte(uint8_t b) const noexcept { return keyLeadBytes_[b] != 0; }
  bool KeyCodePageIsDoubleByte() const noexcept { return keyDoubleByte_; }

 protected:
  // Replaces the build of a text type: the key image is no longer a copy of
  // the record image, so records are compared by building both keys.
  void ReplaceTextBuild(TzkKeyFieldBuildProc build) noexcept;

 private:
  void ChooseCompares(bool isTextKeyField);
  void ChooseBuild();

  TzkFieldType fieldType_;
  int32_t decimals_ = 0;
  int32_t fieldLength_ = 0;
  int32_t fieldOffset_ = 0;
  int32_t fieldNumber_ = 0;
  int32_t fieldUnits_ = 0;
  int32_t keyUnits_ = 0;
  int32_t keySize_ = 0;
  int32_t copySize_ = 0;
  int32_t units_ = 0;
  int32_t locale_ = 0;
  uint32_t compareFlags_ = 0;
  TzkLocaleDescriptor* localeDescriptor_ = nullptr;
  uint16_t storageCodePage_ = 0;
  uint16_t keyCodePage_ = 0;
  bool storageMultiByte_ = false;
  bool keyMultiByte_ = false;
  bool keyDoubleByte_ = false;
  bool ascend_ = true;
  bool nullsLast_ = false;
  bool filterNulls_ = false;
  bool filterValues_ = false;
  bool sameImage_ = true;
  bool hasToVariant_ = true;
  bool allowsKeyIteration_ = false;
  const TzkCollator* collator_ = nullptr;  // shared, lives as long as the process
  std::array<uint8_t, 256> keyLeadBytes_{};
  TzkKeyFieldCompareProc keyCompare_ = nullptr;
  TzkKeyFieldPartialCompareProc partialKeyCompare_ = nullptr;
  TzkKeyFieldCompareProc recordCompare_ = nullptr;
  TzkKeyFieldPartialCompareProc partialRecordCompare_ = nullptr;
  TzkKeyFieldBuildProc build_ = nullptr;
};

// Keeps only the digits '0' to '9' of a text (short, null-terminated and
// wide strings); every other type behaves as the default engine.
class TzkNumbersOnlyCKFE : public TzkCompositeKeyFieldEngine {
 public:
  ZK_CLASS_INFO(TzkCompositeKeyFieldEngine::TClass)

  explicit TzkNumbersOnlyCKFE(const TzkKeyFieldDescriptor& keyField);
};
