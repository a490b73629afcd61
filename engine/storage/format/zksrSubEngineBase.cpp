/*
 * Keeps the process-wide list of sub-engine families and runs their checks over a table and its
 * nested tables. Registering and unregistering change the list under its mutex, while a check run
 * works on a copy taken under that mutex. Entries are matched by the address of the class info,
 * not by name.
 */
#include "zksrSubEngineBase.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zksdDataDictionary.h"

namespace {

struct TzkBaseClassEntry {
  const TzkClassInfo* Class;
  TzkSubEngineDictionaryCheck Check;
};

struct TzkBaseClassList {
  std::mutex Mutex;
  std::vector<TzkBaseClassEntry> Entries;  // in registration order
};

// Built on first use, so registration does not depend on the order in which units initialize their
// statics.
TzkBaseClassList& BaseClasses() {
  static TzkBaseClassList list;
  return list;
}

// A family unregistered after the copy is taken is still checked by that run.
std::vector<TzkBaseClassEntry> SnapshotBaseClasses() {
  TzkBaseClassList& list = BaseClasses();
  std::lock_guard<std::mutex> g(list.Mutex);
  return list.Entries;
}

// Goes depth first: with families 1 and 2 and a table A nesting B, the order is A1, A2, B1, B2. A
// check that throws ends the whole walk.
void CheckTable(const std::vector<TzkBaseClassEntry>& classes, const TzkBaseTableDescriptor& table) {
  for (const TzkBaseClassEntry& e : classes)
    if (e.Check) e.Check(table);
  if (const TzkTablesDescriptor* nested = table.GetTablesDescriptor())
    for (int32_t i = 0; i < nested->GetCount(); ++i) CheckTable(classes, *nested->GetItem(i));
}

}  // namespace

const TzkClassInfo& TzkBaseSubEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseSubEngine", nullptr);
  return info;
}

void TzkBaseSubEngine::RegisterBaseClass(const TzkClassInfo& cls, TzkSubEngineDictionaryCheck check) {
  TzkBaseClassList& list = BaseClasses();
  std::lock_guard<std::mutex> g(list.Mutex);
  for (const TzkBaseClassEntry& e : list.Entries)
    if (e.Class == &cls) return;
  list.Entries.push_back({&cls, check});
}

void TzkBaseSubEngine::UnregisterBaseClass(const TzkClassInfo& cls) noexcept {
  TzkBaseClassList& list = BaseClasses();
  std::lock_guard<std::mutex> g(list.Mutex);
  std::erase_if(list.Entries, [&](const TzkBaseClassEntry& e) { return e.Class == &cls; });
}

bool TzkBaseSubEngine::IsBaseClassRegistered(const TzkClassInfo& cls) noexcept {
  TzkBaseClassList& list = BaseClasses();
  std::lock_guard<std::mutex> g(list.Mutex);
  return std::any_of(list.Entries.begin(), list.Entries.end(),
                     [&](const TzkBaseClassEntry& e) { return e.Class == &cls; });
}

void TzkBaseSubEngine::CheckDictionary(const TzkBaseTableDescriptor& table) {
  // The checks run without the list's lock: a check may look up classes.
  CheckTable(SnapshotBaseClasses(), table);
}
