// Composite key engines: keys over an ordered list of key fields.
//
// TzkCompKeyEngine keys: N = (n + 7) div 8 null-flag bytes, then the slot
// of each key field (its key size bytes) in key order. A NULL field keeps
// its flag set and its slot zero. TzkNoNullCompKeyEngine keys hold only the
// slots (every key field's field is required).
//
// Everything that depends on a field's type is prepared by its key-field
// engine (zksdKeyFieldEngineBase); the engines here walk the fields and call
// one prepared routine per field, taken from a flat per-field table.
//
// Order: field by field; a NULL sorts before every value (sign +1) unless
// the key field's null behaviour puts nulls last (sign -1: nbBottom, and
// nbAsAscend on a descending field); two NULLs are equal. Field counts and
// partial lengths: see CompareKeys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zksdKeyEngineBase.h"
#include "zksdKeyFieldEngineBase.h"

class TzkCompKeyEngine : public TzkBaseKeyEngine {
 public:
  ZK_CLASS_INFO(TzkBaseKeyEngine::TClass)

  // The descriptor must be a TzkCompKeyDescriptor (EInvalidCast otherwise).
  explicit TzkCompKeyEngine(const TzkBaseKeyDescriptor& descriptor);
  ~TzkCompKeyEngine() override;

  // Checks every key field's engine name and descriptor.
  static void CheckDescriptor(const TzkBaseKeyDescriptor& descriptor);

  int32_t GetKeyFieldCount() const noexcept { return static_cast<int32_t>(slots_.size()); }
  // The engine of key field `index` (no check).
  const TzkCompositeKeyFieldEngine& GetKeyFieldEngine(int32_t index) const {
    return *slots_[static_cast<size_t>(index)].engine;
  }
  // Offset of key field `index`'s slot in a key.
  int32_t GetKeyFieldOffset(int32_t index) const { return slots_[static_cast<size_t>(index)].keyOffset; }
  // Whether DISTINCT and GROUP BY can iterate the index's keys: the first
  // key field's engine allows it and the key has no filter.
  bool AllowsKeyIteration() const noexcept;

  void InitKey(void* key) const override;
  [[nodiscard]] TzkErrorCode BuildKey(const void* record, void* key, bool ignoreFilter, int64_t refNr) const override;
  // c full fields, then the partial field c when the partial length is
  // positive: field count 0 gives c = n without a partial length and c = 0
  // with one; otherwise c = min(field count, n - 1 with a partial length,
  // else n). A negative field count compares nothing.
  int CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) const override;
  int CompareKeysFull(const void* key1, const void* key2) const override;
  // Compares the record fields directly (the RefNrs are not used).
  int CompareRecords(const void* record1, const void* record2, int32_t fieldCount, int32_t partialLength,
                     int64_t refNr1, int64_t refNr2) const override;
  int CompareRecordsFullRef(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2) const override;
  int CompareRecordsFull(const void* record1, const void* record2) const override;
  bool SameKeyFields(const void* record1, const void* record2) const override;
  void GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const override;
  bool KeyHasNull(const void* key) const override;

  // IzkFieldsSource over keys.
  bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                    bool& isNull, const void*& data) const override;
  int32_t GetFieldIndex(std::string_view name) const override;
  int32_t GetFieldCount() const override { return GetKeyFieldCount(); }
  IzkFieldInfo* GetFieldInfo(int32_t index) const override;
  int32_t GetDataOffset() const override { return nullBytes_; }

 protected:
  // For the no-null engine: keys without null-flag bytes.
  struct TzkNoNullFlags {};
  TzkCompKeyEngine(const TzkBaseKeyDescriptor& descriptor, TzkNoNullFlags);

  // The shared walks; `Nulls` is false for keys without null flags.
  template <bool Nulls>
  [[nodiscard]] TzkErrorCode BuildKeyImpl(const uint8_t* record, uint8_t* key, bool ignoreFilter) const;
  template <bool Nulls>
  int CompareKeysImpl(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount, int32_t partialLength) const;
  template <bool Nulls>
  int CompareRecordsImpl(const uint8_t* record1, const uint8_t* record2, int32_t fieldCount,
                         int32_t partialLength) const;

 private:
  // One key field, with its engine's routines copied out so that a compare
  // touches one table row per field.
  struct TzkSlot {
    const TzkCompositeKeyFieldEngine* engine;
    TzkKeyFieldCompareProc keyCompare;
    TzkKeyFieldPartialCompareProc partialKeyCompare;  // the key compare when the engine has none
    TzkKeyFieldCompareProc recordCompare;
    TzkKeyFieldPartialCompareProc partialRecordCompare;  // nullptr: the record compare
    TzkKeyFieldBuildProc build;
    int32_t keyOffset;
    int32_t recordOffset;
    int32_t fieldNumber;
    int32_t nullSign;  // -1 nulls last, +1 nulls first
    bool filterNulls;
    bool filterValues;
  };

  void Setup(const TzkBaseKeyDescriptor& descriptor, int32_t nullBytes);
  int ComparePartialKeyField(const TzkSlot& slot, const uint8_t* a, const uint8_t* b, int32_t partialLength) const;
  void FieldValue(const uint8_t* key, int32_t index, TzkVariant& value) const;
  bool IsKeyFieldNull(const uint8_t* key, int32_t index) const noexcept;

  std::vector<std::unique_ptr<TzkCompositeKeyFieldEngine>> engines_;
  std::vector<TzkSlot> slots_;
  // The key-field names (field name, or field name "_" engine name), sorted
  // ignoring ASCII case, each with its key field index; duplicates ignored.
  std::vector<std::pair<std::string, int32_t>> names_;
  const TzkFieldsDescriptor* fields_ = nullptr;
  int32_t nullBytes_ = 0;
  int32_t nullFlagsOffset_ = 0;  // of the record buffer
};

class TzkNoNullCompKeyEngine : public TzkCompKeyEngine {
 public:
  ZK_CLASS_INFO(TzkBaseKeyEngine::TClass)

  explicit TzkNoNullCompKeyEngine(const TzkBaseKeyDescriptor& descriptor);

  void InitKey(void* key) const override;
  [[nodiscard]] TzkErrorCode BuildKey(const void* record, void* key, bool ignoreFilter, int64_t refNr) const override;
  int CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) const override;
  int CompareKeysFull(const void* key1, const void* key2) const override;
  int CompareRecords(const void* record1, const void* record2, int32_t fieldCount, int32_t partialLength,
                     int64_t refNr1, int64_t refNr2) const override;
  int CompareRecordsFullRef(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2) const override;
  int CompareRecordsFull(const void* record1, const void* record2) const override;
  bool KeyHasNull(const void* key) const override { (void)key; return false; }
};
