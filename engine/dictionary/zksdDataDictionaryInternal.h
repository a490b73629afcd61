// Helpers shared by the sources of zksdDataDictionary (not for other units).
#pragma once

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zksdDataDictionary.h"

// Class records of the unit's classes.
#define ZK_DEFINE_ITEM_CLASS(Class, Parent)                                     \
  const TzkClassInfo& Class::StaticClassInfo() noexcept {                       \
    static const TzkClassInfo info(#Class, &Parent::StaticClassInfo());         \
    return info;                                                                \
  }
#define ZK_DEFINE_FAMILY_CLASS(Class, Parent, Factory)                          \
  const Class::TClass& Class::StaticClassInfo() noexcept {                      \
    static const Class::TClass info(#Class, &Parent::StaticClassInfo(), Factory); \
    return info;                                                                \
  }
#define ZK_DEFINE_FAMILY_REGISTRY(Class, FactoryType)                           \
  TzkRegistryVariable<FactoryType>& Class::RegistryVariable() noexcept {        \
    static TzkRegistryVariable<FactoryType> registry;                           \
    return registry;                                                            \
  }

namespace zksd_detail {

// Creates an item of a family class through the family's factory. The
// class must belong to the family and be concrete: the classes come from
// the family registries (stream readers) or from code, never from data.
template <class Root, class F, class... Args>
std::unique_ptr<Root> CreateItem(const TzkFamilyClassInfo<F>& cls, Args&&... args) {
  zkAssert(cls.InheritsFrom(Root::StaticClassInfo()), "dictionary item class outside its family");
  zkAssert(cls.Factory() != nullptr, "abstract dictionary item class");
  std::unique_ptr<TzkDictionaryItem> item = cls.Factory()(std::forward<Args>(args)...);
  return std::unique_ptr<Root>(static_cast<Root*>(item.release()));
}

// The record of `cls`, or of the default class when it is nullptr.
template <class C, class D>
const C& ClassOrDefault(const C* cls, const D& defaultClass) {
  return cls ? *cls : static_cast<const C&>(defaultClass);
}

// Listener lists: registration order, each listener once.
inline void AddListener(std::vector<TzkDictionaryItem*>& list, TzkDictionaryItem* listener) {
  if (std::find(list.begin(), list.end(), listener) == list.end()) list.push_back(listener);
}
inline void RemoveListener(std::vector<TzkDictionaryItem*>& list, TzkDictionaryItem* listener) noexcept {
  auto it = std::find(list.begin(), list.end(), listener);
  if (it != list.end()) list.erase(it);
  if (list.empty()) std::vector<TzkDictionaryItem*>().swap(list);
}
// Tells every listener that `notifier` is gone.
inline void ForgetListeners(std::vector<TzkDictionaryItem*>& list, const TzkDictionaryItem* notifier) noexcept {
  std::vector<TzkDictionaryItem*> listeners;
  listeners.swap(list);
  for (TzkDictionaryItem* l : listeners) l->ForgetNotifier(notifier);
}

// Value rounded up to a multiple of 4.
constexpr int64_t RoundUp4(int64_t value) noexcept { return (value + 3) & ~int64_t{3}; }

inline const char* BoolText(bool value) noexcept { return value ? "True" : "False"; }

// The files descriptor a storage descriptor or index reaches (nullptr when
// none).
inline TzkFilesDescriptor* FindFiles(const TzkDictionaryItem& item) {
  return item.FindRelatedOf<TzkFilesDescriptor>();
}

// Raises 9999 "Invalid file number: %d" from `item` when a files list is
// reachable and `number` lies outside it.
void CheckFileNumber(const TzkDictionaryItem& item, int32_t number);

// Registers `listener` with the files descriptor it reaches; returns it.
TzkFilesDescriptor* ListenToFiles(TzkDictionaryItem& listener);

// The file-notice rule of a holder of a file number: refuses the removal
// of the held file with 15502 and `refusal` (formatted with the number);
// renumbers in the apply phase.
void HeldFileChanged(const TzkDictionaryItem& holder, int32_t& held, TzkChangePhase phase, int32_t oldPos,
                     int32_t newPos, const char* refusal);

// Stream helpers shared by the dictionary units that write "DICT" bodies.
// Whether a target engine version takes the old flat form (below 20000).
bool IsOldForm(int engineVersion) noexcept;
// 15498 "Incompatible stream": a structural mismatch.
[[noreturn]] void RaiseIncompatible(const TzkDictionaryItem& item);
// 12039 "Server is incompatible version.": the body for the target version
// cannot hold a value.
[[noreturn]] void RaiseOldFormCannotHold(const TzkDictionaryItem& item);
// A format number that must lie in first..last (else 15498).
int32_t ReadFormat(TzkReader& reader, const TzkDictionaryItem& item, int32_t first, int32_t last);
// A count of parts; each part takes bytes of its own, so the count itself
// bounds nothing and reserves nothing (negative: 15498).
int32_t ReadCount(TzkReader& reader, const TzkDictionaryItem& item);

inline void WriteClass(TzkWriter& writer, const TzkDictionaryItem& item) { writer.WriteAnsiString(item.ClassName()); }

// A class name looked up in the family of `Root`: 15499 "%s class is not
// supported: %s" with the part's name for a name the family does not know
// (or a class that cannot be made).
template <class Root>
const typename Root::TClass& ReadClass(TzkReader& reader, const TzkDictionaryItem& item, std::string_view part) {
  const std::string name = reader.ReadString();
  const typename Root::TClass* cls = Root::FindFamilyClass(name);
  if (!cls || !cls->Factory() || !cls->InheritsFrom(Root::StaticClassInfo())) {
    item.RaiseError(zkErrUnsupportedDescriptor, zkFormat("%s class is not supported: %s", part, name));
  }
  return *cls;
}

// An optional part: Boolean, then its class and body.
template <class T>
void WriteOptionalPart(TzkWriter& writer, const T* part, int engineVersion) {
  writer.WriteBoolean(part != nullptr);
  if (!part) return;
  WriteClass(writer, *part);
  part->SaveToWriter(writer, engineVersion);
}

}  // namespace zksd_detail
