// A small table for the key and key-field engine tests: a dictionary with
// fields, one index whose key fields the test adds, and record buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineBase.h"
#include "zksdKeyEngineComp.h"
#include "zksdKeyEngineRef.h"
#include "zksdKeyFieldEngineBase.h"

class TKeyTable {
 public:
  using TRecord = std::vector<uint8_t>;

  TKeyTable() : dict_(std::make_unique<TzkDataDictionary>()) {}

  TzkFieldsDescriptor& Fields() const { return *dict_->GetFieldsDescriptor(); }
  TzkDataDictionary& Dictionary() const { return *dict_; }

  // Adds a field; returns its number.
  int32_t AddField(std::string_view name, TzkFieldType type, int32_t units = 0, int32_t decimals = 0,
                   bool required = false) {
    return Fields().AddField(name, "", nullptr, type, units, decimals, required)->GetFieldNumber();
  }
  TzkFieldDescriptor& Field(int32_t number) const { return *Fields().GetField(number); }
  // Gives the field a locale of its own.
  TzkLocaleDescriptor& SetFieldLocale(int32_t number, int32_t lcid) {
    TzkLocaleDescriptor* locale = Field(number).AddLocaleDescriptor();
    locale->SetLocale(lcid);
    return *locale;
  }

  // A new index over a key of the class (composite by default).
  TzkIndexDescriptor& AddIndex(std::string_view name,
                               const TzkBaseKeyDescriptor::TClass& keyClass = TzkCompKeyDescriptor::StaticClassInfo()) {
    return *dict_->EnsureIndicesDescriptor()->AddIndex(name, 0, zkDuplicatesAllowed, "", &keyClass);
  }
  // The composite key of the index.
  static TzkCompKeyDescriptor& CompKey(TzkIndexDescriptor& index) {
    return *static_cast<TzkCompKeyDescriptor*>(index.GetKeyDescriptor());
  }
  // Adds a key field (a text key field when `text` is set).
  static TzkKeyFieldDescriptor& AddKeyField(TzkIndexDescriptor& index, int32_t fieldNumber, bool text = false) {
    const TzkKeyFieldDescriptor::TClass* cls = text ? &TzkTextKeyFieldDescriptor::StaticClassInfo() : nullptr;
    return *CompKey(index).AddKeyField(fieldNumber, cls);
  }

  TRecord NewRecord() const {
    TRecord record(static_cast<size_t>(Fields().GetRecordLength()));
    Fields().InitRecord(record.data());
    return record;
  }
  void Set(TRecord& record, int32_t field, const TzkVariant& value) const {
    Fields().SetFieldAsVariant(record.data(), field, value);
  }
  // Writes raw bytes into a field and clears its null flag.
  void SetRaw(TRecord& record, int32_t field, const void* bytes, size_t size) const {
    Fields().SetFieldNull(field, record.data(), false);
    std::memcpy(Fields().GetFieldDataPtr(field, record.data()), bytes, size);
  }
  uint8_t* FieldPtr(TRecord& record, int32_t field) const {
    return record.data() + Field(field).GetOffset();
  }

 private:
  std::unique_ptr<TzkDataDictionary> dict_;
};

inline TzkVariant Str(std::string text) { return TzkVariant::FromString(std::move(text)); }
inline TzkVariant WStr(std::u16string text) { return TzkVariant::FromWideString(std::move(text)); }

inline int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }
