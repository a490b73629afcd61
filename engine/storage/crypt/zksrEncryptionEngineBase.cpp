/*
 * Keeps the process-wide lists of encryption engine classes, one per encryption kind, and answers
 * lookups by name from them. Registration inserts in name order and removal matches the Create
 * procedure, both under one mutex. A lookup returns a copy of the class entry, so the factory and
 * the size functions are called after the lock has been released.
 */
#include "zksrEncryptionEngineBase.h"

#include <algorithm>
#include <mutex>

#include "zkllFormat.h"

namespace {

struct TzkRegistryEntry {
  std::string Name;
  TzkBaseEncryptionEngine::TzkEngineClass Class;
};

struct TzkRegistries {
  std::mutex Mutex;
  // Kept in ASCII case-insensitive name order.
  std::vector<TzkRegistryEntry> ByKind[zkEncryptionKindCount];
};

// Built on first use, so registration works from start-up code whatever the order of static
// initialisation.
TzkRegistries& Registries() {
  static TzkRegistries registries;
  return registries;
}

// Guards the index into ByKind: with two kinds, only 0 and 1 pass.
uint8_t CheckedKind(uint8_t kind) {
  zkAssert(kind < zkEncryptionKindCount, "Invalid encryption kind");
  return kind;
}

}  // namespace

void TzkBaseEncryptionEngine::ChangeKey(uint8_t*, std::string_view) {
  throw EzkBaseEncryptionEngineException(zkErrNotSupported);
}

void TzkBaseEncryptionEngine::RegisterEngine(const TzkEngineClass& cls, std::string_view name, uint8_t kind) {
  zkAssert(cls.Create && cls.Overhead && cls.SectionSize, "Incomplete encryption engine class");
  TzkRegistries& r = Registries();
  std::lock_guard<std::mutex> g(r.Mutex);
  auto& list = r.ByKind[CheckedKind(kind)];
  // The first entry not below the name is both the place to insert and the one place where an
  // equal name can stand, so a single comparison finds a duplicate.
  auto it = std::lower_bound(list.begin(), list.end(), name, [](const TzkRegistryEntry& e, std::string_view n) {
    return zkCompareTextAscii(e.Name, n) < 0;
  });
  if (it != list.end() && zkSameTextAscii(it->Name, name))
    throw EStringListError("String list does not allow duplicates");
  list.insert(it, TzkRegistryEntry{std::string(name), cls});
}

void TzkBaseEncryptionEngine::UnregisterEngine(const TzkEngineClass& cls) noexcept {
  TzkRegistries& r = Registries();
  std::lock_guard<std::mutex> g(r.Mutex);
  // One class may stand under several names or in both lists, so the search does not stop at the
  // first match.
  for (auto& list : r.ByKind) {
    std::erase_if(list, [&](const TzkRegistryEntry& e) { return e.Class.Create == cls.Create; });
    if (list.empty()) list.shrink_to_fit();
  }
}

void TzkBaseEncryptionEngine::GetEngineNames(TStringList& names, uint8_t kind) {
  names.Clear();
  names.Add(std::string());
  TzkRegistries& r = Registries();
  std::lock_guard<std::mutex> g(r.Mutex);
  for (const auto& e : r.ByKind[CheckedKind(kind)]) names.Add(e.Name);
}

TzkBaseEncryptionEngine::TzkEngineClass TzkBaseEncryptionEngine::FindClass(std::string_view name,
                                                                                  uint8_t kind) {
  TzkRegistries& r = Registries();
  std::lock_guard<std::mutex> g(r.Mutex);
  for (const auto& e : r.ByKind[CheckedKind(kind)])
    if (zkSameTextAscii(e.Name, name)) return e.Class;
  throw EzkBaseEncryptionEngineException(
      zkErrUnknownEngine, zkFormat("Unknown encryption engine: \"%s\"", std::string(name)));
}

std::unique_ptr<TzkBaseEncryptionEngine> TzkBaseEncryptionEngine::CreateEngine(std::string_view name,
                                                                               const TzkKeyList& keys, uint8_t kind,
                                                                               bool isNew, uint8_t* section) {
  // The entry is a copy, so Create runs without the registry's lock and may itself use the
  // registry.
  const TzkEngineClass cls = FindClass(name, kind);
  return cls.Create(kind, isNew, section, keys);
}

uint32_t TzkBaseEncryptionEngine::GetSectionSizeByName(std::string_view name, uint8_t kind) {
  if (name.empty()) return 0;
  return FindClass(name, kind).SectionSize();
}

uint32_t TzkBaseEncryptionEngine::GetOverheadByName(std::string_view name, uint8_t kind, uint8_t sizeIndex) {
  if (name.empty()) return 0;
  return FindClass(name, kind).Overhead(sizeIndex);
}
