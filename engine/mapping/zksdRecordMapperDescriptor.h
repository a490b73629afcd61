// The record mapper descriptor: the field mapper descriptors of one table.
//
// `FieldMappers` holds one field mapper descriptor per mapped target field,
// kept in ascending order of TargetFieldName by the locale-aware,
// case-insensitive 8-bit comparison (zkAnsiCompareText); a second
// descriptor for the same target field is refused with EStringListError
// "String list does not allow duplicates". `DefaultUnmapped` (true at
// creation) asks the record mapper engine to give every target field that
// no descriptor maps its default value.
//
// Stream form, after the class name ("TzkRecordMapperDescriptor"):
//   integer 1, list begin, each field mapper descriptor with its class name
//   in list order, list end, Boolean DefaultUnmapped.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "zksdFieldMapperDescriptor.h"
#include "zksdRecordMapperDescriptorBase.h"

class TzkFieldsDescriptor;

class TzkRecordMapperDescriptor : public TzkBaseRecordMapperDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseRecordMapperDescriptor::TClass)

  TzkRecordMapperDescriptor() = default;
  // Frees the field mapper descriptors from the last to the first.
  ~TzkRecordMapperDescriptor() override;

  bool GetDefaultUnmapped() const noexcept { return defaultUnmapped_; }
  void SetDefaultUnmapped(bool value) noexcept { defaultUnmapped_ = value; }

  // The field mapper descriptors in list order.
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fieldMappers_.size()); }
  // EListError "List index out of bounds (%d)" for a bad index.
  TzkFieldMapperDescriptor* GetItem(int32_t index) const;

  // Creates a descriptor of the class (nullptr: TzkFieldMapperDescriptor)
  // and adds it under its target field name. A duplicate target field
  // raises the duplicate error and adds nothing.
  TzkFieldMapperDescriptor* AddFieldMapper(std::string_view sourceFieldName, std::string_view targetFieldName,
                                           const TzkFieldMapperDescriptor::TClass* cls,
                                           TzkDataLossAction action);
  // Adds a descriptor made elsewhere (stream readers); the same duplicate
  // rule.
  TzkFieldMapperDescriptor* AddFieldMapper(std::unique_ptr<TzkFieldMapperDescriptor> descriptor);

  // Lookup by target field name (the list's comparison): position or -1.
  int32_t IndexOfFieldMapper(std::string_view targetFieldName) const;
  TzkFieldMapperDescriptor* FindFieldMapper(std::string_view targetFieldName) const;
  // Frees the descriptor at the position (bad index: EListError).
  void DeleteFieldMapper(int32_t index);
  // Replaces the descriptor of the target field, if any, by a new one
  // (ALTER TABLE's renames): the old one is freed only once the new one is
  // made.
  TzkFieldMapperDescriptor* ReplaceFieldMapper(std::string_view sourceFieldName, std::string_view targetFieldName,
                                               const TzkFieldMapperDescriptor::TClass* cls,
                                               TzkDataLossAction action);
  // Frees every field mapper descriptor.
  void Clear() noexcept;

  // One descriptor per field name present on both sides (compared with the
  // list's comparison; the source's and the target's own spellings are
  // kept), UseDefault false. Fields on one side only get none.
  void AddDefaultMappings(const TzkFieldsDescriptor& sourceFields, const TzkFieldsDescriptor& targetFields,
                          TzkDataLossAction action);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  // Expects a new descriptor (the field mappers are added to the list).
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkBaseRecordMapperDescriptor& other) const override;

  static std::unique_ptr<TzkBaseRecordMapperDescriptor> Construct();

 private:
  // First position whose target name is not less than `name`; `found` when
  // it is equal.
  size_t LowerBound(std::string_view name, bool& found) const;

  std::vector<std::unique_ptr<TzkFieldMapperDescriptor>> fieldMappers_;
  bool defaultUnmapped_ = true;
};
