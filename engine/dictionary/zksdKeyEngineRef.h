// The record-reference key engine: the key of a record is its 8-byte
// record reference number (RefNr), so the index orders records by RefNr
// and holds each record once.
//
// Key buffer: 8 bytes, the RefNr little-endian, compared as a signed 64-bit
// integer. The key has one field, "RefNr" (letter case ignored), of type
// zktInt64, never NULL; the engine answers IzkFieldInfo for it itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "zksdKeyEngineBase.h"

class TzkRefKeyEngine : public TzkBaseKeyEngine, public IzkFieldInfo {
 public:
  ZK_CLASS_INFO(TzkBaseKeyEngine::TClass)

  inline static constexpr std::string_view kFieldName = "RefNr";

  explicit TzkRefKeyEngine(const TzkBaseKeyDescriptor& descriptor);

  // The descriptor must be a TzkRefKeyDescriptor (EInvalidCast otherwise).
  static void CheckDescriptor(const TzkBaseKeyDescriptor& descriptor);

  void CopyKey(const void* source, void* target) const override;
  void InitKey(void* key) const override;
  // The key is `refNr` (the record is read only by the filter).
  [[nodiscard]] TzkErrorCode BuildKey(const void* record, void* key, bool ignoreFilter, int64_t refNr) const override;
  // Signed 64-bit compare; field count and partial length are ignored.
  int CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) const override;
  int CompareKeysFull(const void* key1, const void* key2) const override;
  // Signed 64-bit compare of the two RefNrs. CompareRecordsFull (no RefNrs)
  // therefore answers 0.
  int CompareRecords(const void* record1, const void* record2, int32_t fieldCount, int32_t partialLength,
                     int64_t refNr1, int64_t refNr2) const override;
  int CompareRecordsFullRef(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2) const override;
  // Index -1 or 0: the RefNr as an Int64; another index raises 9999.
  void GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const override;
  bool KeyHasNull(const void* key) const override;

  // IzkFieldsSource.
  bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                    bool& isNull, const void*& data) const override;
  int32_t GetFieldIndex(std::string_view name) const override;
  int32_t GetFieldCount() const override { return 1; }
  IzkFieldInfo* GetFieldInfo(int32_t index) const override;
  int32_t GetDataOffset() const override { return 0; }

  // IzkFieldInfo of the RefNr field.
  TzkFieldType GetFieldType() const override { return zktInt64; }
  int32_t GetUnits() const override { return 0; }
  int32_t GetDecimals() const override { return 0; }
  TzkLocaleDescriptor* GetLocaleDescriptor() const override { return nullptr; }

  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }
};
