/*
 * Builds, saves and loads the tree that maps an old table layout to a new one by name.
 * BuildDefaultMapping gives a descriptor its record mapper, then walks the sorted nested tables of
 * both layouts and calls itself for each shared name, so the tree follows the nesting of the
 * tables. Saving and loading add one trailing integer to the base class's form and must keep the
 * same order. Class registration is counted under a mutex.
 */
#include "zksdTableMapperDescriptor.h"

#include <algorithm>
#include <mutex>

#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksdMappingStartupInternal.h"
#include "zksdRecordMapperDescriptor.h"

namespace {

std::mutex gTableMapperDescriptorMutex;
int gTableMapperDescriptorStarts = 0;  // guarded by gTableMapperDescriptorMutex

struct TNamedTable {
  std::string name;
  const TzkNestedTableDescriptor* table;
};

std::vector<TNamedTable> SortedNestedTables(const TzkBaseTableDescriptor& table) {
  std::vector<TNamedTable> result;
  if (const TzkTablesDescriptor* tables = table.GetTablesDescriptor()) {
    for (int32_t i = 0; i < tables->GetCount(); ++i) {
      const TzkNestedTableDescriptor* nested = tables->GetItem(i);
      result.push_back({nested->GetName(), nested});
    }
  }
  // Both lists need the same order that the merge in BuildDefaultMapping compares by, or equal
  // names could pass each other unmatched.
  std::stable_sort(result.begin(), result.end(),
                   [](const TNamedTable& a, const TNamedTable& b) { return zkAnsiCompareText(a.name, b.name) < 0; });
  return result;
}

}  // namespace

const TzkBaseTableMapperDescriptor::TClass& TzkTableMapperDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkTableMapperDescriptor", &TzkBaseTableMapperDescriptor::StaticClassInfo(),
                           &TzkTableMapperDescriptor::Construct);
  return info;
}

std::unique_ptr<TzkBaseTableMapperDescriptor> TzkTableMapperDescriptor::Construct() {
  return std::make_unique<TzkTableMapperDescriptor>();
}

void TzkTableMapperDescriptor::BuildDefaultMapping(const TzkBaseTableDescriptor& sourceTable,
                                                   const TzkBaseTableDescriptor& targetTable,
                                                   TzkDataLossAction action) {
  auto* record =
      static_cast<TzkRecordMapperDescriptor*>(SetRecordMapper(TzkRecordMapperDescriptor::StaticClassInfo()));
  record->AddDefaultMappings(*sourceTable.GetFieldsDescriptor(), *targetTable.GetFieldsDescriptor(), action);

  const std::vector<TNamedTable> source = SortedNestedTables(sourceTable);
  const std::vector<TNamedTable> target = SortedNestedTables(targetTable);
  size_t i = 0;
  size_t j = 0;
  // Merges two sorted lists: the smaller name has no partner and is skipped. With source A, C and
  // target B, C, first A is skipped, then B, and C gets a nested descriptor.
  while (i < source.size() && j < target.size()) {
    const int c = zkAnsiCompareText(source[i].name, target[j].name);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      // AddTable throws for a name that is already present, so a second call on the same
      // descriptor fails at the first shared table name. The cast holds because the class passed
      // in constructs this very type.
      auto* nested = static_cast<TzkTableMapperDescriptor*>(AddTable(source[i].name, &StaticClassInfo()));
      nested->BuildDefaultMapping(*source[i].table, *target[j].table, action);
      ++i;
      ++j;
    }
  }
}

void TzkTableMapperDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTableMapperDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(zkMapperStreamFormat);
}

void TzkTableMapperDescriptor::LoadFromReaderAt(TzkReader& reader, int depth) {
  TzkBaseTableMapperDescriptor::LoadFromReaderAt(reader, depth);
  // The base part has by now consumed the nested descriptors with their own trailing integers, so
  // this one belongs to the present level.
  if (reader.ReadInteger() != zkMapperStreamFormat) {
    throw EzkMapperDescriptorException(zkErrIncompatibleStream, zkStdTextPlaceholder);
  }
}

void zksdRegisterTableMapperDescriptor() {
  std::lock_guard lock(gTableMapperDescriptorMutex);
  // The count rises before the work is done, so the catch below must take it back, or a later call
  // would skip the registration.
  if (gTableMapperDescriptorStarts++ > 0) return;
  try {
    TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkTableMapperDescriptor>();
  } catch (...) {
    --gTableMapperDescriptorStarts;
    throw;
  }
}

void zksdUnregisterTableMapperDescriptor() {
  std::lock_guard lock(gTableMapperDescriptorMutex);
  if (gTableMapperDescriptorStarts == 0 || --gTableMapperDescriptorStarts > 0) return;
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkTableMapperDescriptor>();
}
