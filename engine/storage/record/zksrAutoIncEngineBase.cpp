/*
 * Finds the registered auto-increment engine class by the descriptor's engine name and builds the
 * engine on the block access of the descriptor's file. Checking and creating both reduce a table
 * to its auto-increment descriptor, treat a missing one as nothing to do, and then call through
 * the function pointers of the class found. Init hands CheckDictionary to TzkBaseSubEngine as the
 * family's check. Init and Shutdown calls are counted and must be paired, since the registration
 * lasts until the count is back at zero.
 */
#include "zksrAutoIncEngineBase.h"

#include <mutex>

#include "zkllFormat.h"
#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gAutoIncEngineBaseMutex;
int gAutoIncEngineBaseStarts = 0;

// The number is compared with the span's size before the entry is read, and an empty entry counts
// as no file. With two accesses, 0 and 1 can succeed and 2 throws. The result refers to the
// caller's object, which the engine keeps by reference and which must therefore outlive it.
TzkBlockAccess& AccessOfFile(TzkBlockAccessList accesses, int32_t fileNumber) {
  if (fileNumber < 0 || static_cast<size_t>(fileNumber) >= accesses.size() || !accesses[fileNumber])
    throw EzkBaseAutoIncEngineException(zkErrInvalidDescriptorNumber, zkFormat("Invalid file number: %d", fileNumber));
  return *accesses[fileNumber];
}

}  // namespace

const TzkBaseAutoIncEngine::TClass& TzkBaseAutoIncEngine::StaticClassInfo() noexcept {
  // Create stays null because the class is abstract; only its check can be called.
  static const TClass info("TzkBaseAutoIncEngine", &TzkBaseSubEngine::StaticClassInfo(),
                           TzkAutoIncEngineClassOps{nullptr, &TzkBaseAutoIncEngine::CheckDescriptor});
  return info;
}

TzkRegistryVariable<TzkAutoIncEngineClassOps>& TzkBaseAutoIncEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkAutoIncEngineClassOps> registry;
  return registry;
}

TzkBaseAutoIncEngine::TzkBaseAutoIncEngine(const TzkBaseAutoIncDescriptor& descriptor, TzkBlockAccessList accesses)
    : TzkBaseSubEngine(descriptor.GetID()), access_(AccessOfFile(accesses, descriptor.GetFileNumber())) {}

void TzkBaseAutoIncEngine::CheckDictionary(const TzkBaseTableDescriptor& table) {
  CheckDescriptorEngine(table.GetAutoIncDescriptor());
}

void TzkBaseAutoIncEngine::CheckDescriptor(const TzkBaseAutoIncDescriptor& descriptor) { (void)descriptor; }

void TzkBaseAutoIncEngine::CheckDescriptorEngine(const TzkBaseAutoIncDescriptor* descriptor) {
  if (!descriptor) return;
  const TClass* cls = FindEngineClass<TzkBaseAutoIncEngine>(descriptor->GetEngineName());
  if (!cls) RaiseUnknownEngine<EzkBaseAutoIncEngineException>("autoinc", descriptor->GetEngineName());
  // The check is optional: a class that leaves it null passes as soon as its name is found.
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(*descriptor);
}

std::unique_ptr<TzkBaseAutoIncEngine> TzkBaseAutoIncEngine::CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                                TzkBlockAccessList accesses,
                                                                                TzkBaseTransaction* transaction) {
  return CreateForDescriptor(table.GetAutoIncDescriptor(), accesses, transaction);
}

std::unique_ptr<TzkBaseAutoIncEngine> TzkBaseAutoIncEngine::CreateForDescriptor(
    const TzkBaseAutoIncDescriptor* descriptor, TzkBlockAccessList accesses, TzkBaseTransaction* transaction) {
  if (!descriptor) return nullptr;
  const TClass* cls = FindEngineClass<TzkBaseAutoIncEngine>(descriptor->GetEngineName());
  // A class without a Create function is reported like an unknown name, so the call below never
  // goes through a null pointer.
  if (!cls || !cls->Factory().Create)
    RaiseUnknownEngine<EzkBaseAutoIncEngineException>("autoinc", descriptor->GetEngineName());
  return cls->Factory().Create(*descriptor, transaction, accesses);
}

void zksrAutoIncEngineBaseInit() {
  std::lock_guard<std::mutex> g(gAutoIncEngineBaseMutex);
  if (gAutoIncEngineBaseStarts++ > 0) return;
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseAutoIncEngine::StaticClassInfo(), &TzkBaseAutoIncEngine::CheckDictionary);
}

void zksrAutoIncEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gAutoIncEngineBaseMutex);
  // The zero test comes first so that a surplus call cannot push the count below zero. After two
  // starts the first shutdown takes 2 to 1 and returns; the second reaches 0 and goes on to
  // unregister.
  if (gAutoIncEngineBaseStarts == 0 || --gAutoIncEngineBaseStarts > 0) return;
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseAutoIncEngine::StaticClassInfo());
  TzkBaseAutoIncEngine::RegistryVariable().Free();
}
