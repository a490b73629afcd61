/*
 * Finds stream engine classes by name in the family's registry and hands checking and creation to
 * the operations they registered. A check goes by the engine name in the dictionary's descriptor,
 * while creation goes by the name the file reports. The first Init puts the family's check on the
 * sub-engine base list, which is how CheckDictionary gets run; the last Shutdown takes it off and
 * frees the registry.
 */
#include "zksrStreamEngineBase.h"

#include <mutex>

#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {
std::mutex gStreamEngineBaseMutex;
// Starts not yet matched by a shutdown, guarded by the mutex above.
int gStreamEngineBaseStarts = 0;
}  // namespace

const TzkBaseStreamEngine::TClass& TzkBaseStreamEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseStreamEngine", &TzkBaseSubEngine::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkStreamEngineClassOps>& TzkBaseStreamEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkStreamEngineClassOps> registry;
  return registry;
}

// The access is kept as a reference, so it must outlive the engine.
TzkBaseStreamEngine::TzkBaseStreamEngine(const TzkBaseStreamDescriptor* descriptor, TzkBlockAccess& access)
    : TzkBaseSubEngine(descriptor ? descriptor->GetID() : 0), access_(access) {}

void TzkBaseStreamEngine::CheckDictionary(const TzkBaseTableDescriptor& table) {
  // Nested tables reach this check too; one that is not a full dictionary casts to null and is
  // skipped.
  const auto* dictionary = dynamic_cast<const TzkDataDictionary*>(&table);
  if (!dictionary) return;
  if (const TzkBaseStreamDescriptor* descriptor = dictionary->GetStreamDescriptor()) CheckStreamDescriptor(*descriptor);
}

void TzkBaseStreamEngine::CheckDescriptor(const TzkBaseStreamDescriptor& descriptor) { (void)descriptor; }

void TzkBaseStreamEngine::CheckStreamDescriptor(const TzkBaseStreamDescriptor& descriptor) {
  const TClass* cls = FindEngineClass<TzkBaseStreamEngine>(descriptor.GetEngineName());
  if (!cls) RaiseUnknownEngine<EzkStreamEngineException>("stream", descriptor.GetEngineName());
  // This operation is optional: a class that left it null accepts every descriptor.
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(descriptor);
}

std::unique_ptr<TzkBaseStreamEngine> TzkBaseStreamEngine::CreateEngine(const TzkBaseStreamDescriptor* descriptor,
                                                                       TzkBlockAccess& access,
                                                                       TzkBaseTransaction* transaction) {
  const std::string& name = access.File().StreamEngineName();
  const TClass* cls = FindEngineClass<TzkBaseStreamEngine>(name);
  // Create is required, so a class registered without it is reported as unknown.
  if (!cls || !cls->Factory().Create) RaiseUnknownEngine<EzkStreamEngineException>("stream", name);
  return cls->Factory().Create(descriptor, transaction, access);
}

std::unique_ptr<TzkBaseStreamEngine> TzkBaseStreamEngine::CreateForDictionary(const TzkDataDictionary& dictionary,
                                                                              TzkBlockAccess& access,
                                                                              TzkBaseTransaction* transaction) {
  return CreateEngine(dictionary.GetStreamDescriptor(), access, transaction);
}

void TzkBaseStreamEngine::AssignDictionary(TzkBaseStreamEngine& engine, const TzkDataDictionary& dictionary) {
  engine.AssignDescriptor(dictionary.GetStreamDescriptor());
}

void TzkBaseStreamEngine::AssignDescriptor(const TzkBaseStreamDescriptor* descriptor) {
  SetID(descriptor ? descriptor->GetID() : 0);
}

void zksrStreamEngineBaseInit() {
  std::lock_guard<std::mutex> g(gStreamEngineBaseMutex);
  if (gStreamEngineBaseStarts++ > 0) return;
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseStreamEngine::StaticClassInfo(), &TzkBaseStreamEngine::CheckDictionary);
}

void zksrStreamEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gStreamEngineBaseMutex);
  // The zero test keeps an unmatched shutdown from taking the count below zero. After two starts,
  // the first shutdown leaves 1 and returns; the second reaches 0 and cleans up.
  if (gStreamEngineBaseStarts == 0 || --gStreamEngineBaseStarts > 0) return;
  // The check leaves the list before its registry is freed, so a dictionary check begun later does
  // not search an emptied registry.
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseStreamEngine::StaticClassInfo());
  TzkBaseStreamEngine::RegistryVariable().Free();
}
