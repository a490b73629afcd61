/*
 * Keeps the field mapper descriptors of one table sorted by target field name, and builds, edits,
 * streams and compares that list. Additions by class, by matching field names or from a stream all
 * end in the AddFieldMapper that takes a finished descriptor, which finds the place with
 * LowerBound and refuses duplicates. Lookups use the same binary search, so a descriptor's target
 * name must keep its sort position while it is in the list.
 */
#include "zksdRecordMapperDescriptor.h"

#include <algorithm>
#include <mutex>

#include "zkllFormat.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksdMappingStartupInternal.h"

namespace {

std::mutex gRecordMapperDescriptorMutex;
int gRecordMapperDescriptorStarts = 0;  // guarded by gRecordMapperDescriptorMutex

// Field names with their positions, sorted by the list's comparison.
std::vector<std::string> SortedFieldNames(const TzkFieldsDescriptor& fields) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(fields.GetFieldCount()));
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) names.push_back(fields.GetField(i)->GetName());
  // AddDefaultMappings walks two of these lists in step, so they must be sorted by the same
  // comparison it uses.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return zkAnsiCompareText(a, b) < 0; });
  return names;
}

}  // namespace

const TzkBaseRecordMapperDescriptor::TClass& TzkRecordMapperDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkRecordMapperDescriptor", &TzkBaseRecordMapperDescriptor::StaticClassInfo(),
                           &TzkRecordMapperDescriptor::Construct);
  return info;
}

std::unique_ptr<TzkBaseRecordMapperDescriptor> TzkRecordMapperDescriptor::Construct() {
  return std::make_unique<TzkRecordMapperDescriptor>();
}

// A vector does not promise the order in which it destroys its elements, so Clear pops them from
// the back.
TzkRecordMapperDescriptor::~TzkRecordMapperDescriptor() { Clear(); }

void TzkRecordMapperDescriptor::Clear() noexcept {
  while (!fieldMappers_.empty()) fieldMappers_.pop_back();
}

TzkFieldMapperDescriptor* TzkRecordMapperDescriptor::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EListError(zkFormat("List index out of bounds (%d)", index));
  return fieldMappers_[static_cast<size_t>(index)].get();
}

// Binary search that continues to the left after a match. With targets A, C, E, a search for C
// probes position 1 (found, hi = 1), then 0 (lo = 1) and returns 1; a search for D probes 1 and 2
// and returns 2 with found false, the place to insert D.
size_t TzkRecordMapperDescriptor::LowerBound(std::string_view name, bool& found) const {
  size_t lo = 0;
  size_t hi = fieldMappers_.size();
  found = false;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = zkAnsiCompareText(fieldMappers_[mid]->GetTargetFieldName(), name);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) found = true;
      hi = mid;
    }
  }
  return lo;
}

TzkFieldMapperDescriptor* TzkRecordMapperDescriptor::AddFieldMapper(
    std::unique_ptr<TzkFieldMapperDescriptor> descriptor) {
  zkAssert(descriptor != nullptr, "No field mapper descriptor");
  bool found;
  const size_t pos = LowerBound(descriptor->GetTargetFieldName(), found);
  // The list is still untouched here, and the refused descriptor is freed with the parameter.
  if (found) throw EStringListError("String list does not allow duplicates");
  // Taken before the move empties the parameter. It stays valid when other entries come and go,
  // because the vector shifts only the owning pointers.
  TzkFieldMapperDescriptor* result = descriptor.get();
  fieldMappers_.insert(fieldMappers_.begin() + static_cast<ptrdiff_t>(pos), std::move(descriptor));
  return result;
}

TzkFieldMapperDescriptor* TzkRecordMapperDescriptor::AddFieldMapper(std::string_view sourceFieldName,
                                                                    std::string_view targetFieldName,
                                                                    const TzkFieldMapperDescriptor::TClass* cls,
                                                                    TzkDataLossAction action) {
  if (!cls) cls = &TzkFieldMapperDescriptor::StaticClassInfo();
  zkAssert(cls->Factory() != nullptr, "Field mapper descriptor class without constructor");
  // The factory takes the action between the two names, unlike this method.
  return AddFieldMapper(cls->Factory()(sourceFieldName, action, targetFieldName));
}

int32_t TzkRecordMapperDescriptor::IndexOfFieldMapper(std::string_view targetFieldName) const {
  bool found;
  const size_t pos = LowerBound(targetFieldName, found);
  return found ? static_cast<int32_t>(pos) : -1;
}

TzkFieldMapperDescriptor* TzkRecordMapperDescriptor::FindFieldMapper(std::string_view targetFieldName) const {
  const int32_t index = IndexOfFieldMapper(targetFieldName);
  return index < 0 ? nullptr : fieldMappers_[static_cast<size_t>(index)].get();
}

void TzkRecordMapperDescriptor::DeleteFieldMapper(int32_t index) {
  // Called only for its bounds check, which throws before the erase can see a bad index.
  GetItem(index);
  fieldMappers_.erase(fieldMappers_.begin() + index);
}

TzkFieldMapperDescriptor* TzkRecordMapperDescriptor::ReplaceFieldMapper(std::string_view sourceFieldName,
                                                                        std::string_view targetFieldName,
                                                                        const TzkFieldMapperDescriptor::TClass* cls,
                                                                        TzkDataLossAction action) {
  if (!cls) cls = &TzkFieldMapperDescriptor::StaticClassInfo();
  zkAssert(cls->Factory() != nullptr, "Field mapper descriptor class without constructor");
  // Made before the list is changed, so a factory that throws leaves the old entry in place.
  std::unique_ptr<TzkFieldMapperDescriptor> descriptor = cls->Factory()(sourceFieldName, action, targetFieldName);
  const int32_t old = IndexOfFieldMapper(targetFieldName);
  if (old >= 0) fieldMappers_.erase(fieldMappers_.begin() + old);
  return AddFieldMapper(std::move(descriptor));
}

// Merges the two sorted name lists, moving on the side with the smaller name. Source A, B, D and
// target B, C, D skip A, map B, skip C and map D. A common name that the list already maps raises
// the duplicate error, and the pairs added before it stay.
void TzkRecordMapperDescriptor::AddDefaultMappings(const TzkFieldsDescriptor& sourceFields,
                                                   const TzkFieldsDescriptor& targetFields,
                                                   TzkDataLossAction action) {
  const std::vector<std::string> source = SortedFieldNames(sourceFields);
  const std::vector<std::string> target = SortedFieldNames(targetFields);
  size_t i = 0;
  size_t j = 0;
  while (i < source.size() && j < target.size()) {
    const int c = zkAnsiCompareText(source[i], target[j]);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      AddFieldMapper(source[i], target[j], nullptr, action);
      ++i;
      ++j;
    }
  }
}

void TzkRecordMapperDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseRecordMapperDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteListBegin();
  for (const auto& descriptor : fieldMappers_) descriptor->WriteWithClassName(writer, engineVersion);
  writer.WriteListEnd();
  writer.WriteBoolean(defaultUnmapped_);
}

void TzkRecordMapperDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseRecordMapperDescriptor::LoadFromReader(reader);
  reader.ReadListBegin();
  while (!reader.EndOfList()) AddFieldMapper(TzkFieldMapperDescriptor::CreateFromReader(reader));
  reader.ReadListEnd();
  defaultUnmapped_ = reader.ReadBoolean();
}

bool TzkRecordMapperDescriptor::IsEqual(const TzkBaseRecordMapperDescriptor& other) const {
  if (!TzkBaseRecordMapperDescriptor::IsEqual(other)) return false;
  // The base comparison has established that both objects have the same class, which the cast
  // relies on.
  const auto& o = static_cast<const TzkRecordMapperDescriptor&>(other);
  if (defaultUnmapped_ != o.defaultUnmapped_ || fieldMappers_.size() != o.fieldMappers_.size()) return false;
  // Both lists are sorted by target name, so equal lists match position by position.
  for (size_t i = 0; i < fieldMappers_.size(); ++i) {
    if (!fieldMappers_[i]->IsEqual(*o.fieldMappers_[i])) return false;
  }
  return true;
}

void zksdRegisterRecordMapperDescriptor() {
  std::lock_guard lock(gRecordMapperDescriptorMutex);
  // The lock is held during the registration too, so a concurrent second caller returns only once
  // the class is registered.
  if (gRecordMapperDescriptorStarts++ > 0) return;
  try {
    TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkRecordMapperDescriptor>();
  } catch (...) {
    // Takes the count back so that the next call tries the registration again.
    --gRecordMapperDescriptorStarts;
    throw;
  }
}

void zksdUnregisterRecordMapperDescriptor() {
  std::lock_guard lock(gRecordMapperDescriptorMutex);
  // A call without a matching start does nothing, and only the last balancing call goes on to
  // unregister.
  if (gRecordMapperDescriptorStarts == 0 || --gRecordMapperDescriptorStarts > 0) return;
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkRecordMapperDescriptor>();
}
