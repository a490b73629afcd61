// The table mapper descriptor with the default mapping by name.
//
// Its stream form is the base's followed by a trailing integer 1 (checked
// when read: 15498).
#pragma once

#include "zksdFieldMapperDescriptor.h"
#include "zksdTableMapperDescriptorBase.h"

class TzkBaseTableDescriptor;

class TzkTableMapperDescriptor : public TzkBaseTableMapperDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTableMapperDescriptor::TClass)

  TzkTableMapperDescriptor() = default;

  // The mapping by name from the old layout to the new: a new
  // TzkRecordMapperDescriptor with one field mapper descriptor per field
  // name on both sides (AddDefaultMappings, UseDefault false), then for
  // each nested table name on both sides (the same comparison) a nested
  // TzkTableMapperDescriptor under the source's spelling, built the same
  // way. Fields and nested tables on one side only get no descriptor.
  void BuildDefaultMapping(const TzkBaseTableDescriptor& sourceTable, const TzkBaseTableDescriptor& targetTable,
                           TzkDataLossAction action);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;

  static std::unique_ptr<TzkBaseTableMapperDescriptor> Construct();

 protected:
  void LoadFromReaderAt(TzkReader& reader, int depth) override;
};
