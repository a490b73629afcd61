/*
 * Picks and creates the engine that manages segments inside a heap block, and gives such engines
 * their shared base. A descriptor's engine name is looked up among the registered classes, and the
 * class found supplies the function that builds the engine or checks the descriptor. Engines
 * report block changes to an owning heap and raise corruption errors through the helpers here.
 * Init must run before lookups can rely on the base class being registered, and each init is
 * paired with a shutdown.
 */
#include "zksrBlockHeapEngineBase.h"

#include <mutex>

#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gBlockHeapEngineBaseMutex;
int gBlockHeapEngineBaseStarts = 0;

}  // namespace

const TzkBaseBlockHeapEngine::TClass& TzkBaseBlockHeapEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseBlockHeapEngine", &TzkBaseSubEngine::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkBlockHeapEngineClassOps>& TzkBaseBlockHeapEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkBlockHeapEngineClassOps> registry;
  return registry;
}

TzkBaseBlockHeapEngine::TzkBaseBlockHeapEngine(const TzkBaseBlockHeapDescriptor* descriptor, uint16_t headerSize,
                                               int32_t usableSize)
    : TzkBaseSubEngine(descriptor ? descriptor->GetID() : 0), usableSize_(usableSize), headerSize_(headerSize) {}

std::unique_ptr<TzkBaseBlockHeapEngine> TzkBaseBlockHeapEngine::CreateForDescriptor(
    const TzkBaseBlockHeapDescriptor* descriptor, int32_t usableSize, uint16_t headerSize) {
  // No descriptor means no engine: the caller gets null, not an exception.
  if (!descriptor) return nullptr;
  const TClass* cls = FindEngineClass<TzkBaseBlockHeapEngine>(descriptor->GetEngineName());
  if (!cls || !cls->Factory().Create)
    RaiseUnknownEngine<EzkBaseBlockHeapEngineException>("BlockHeap", descriptor->GetEngineName());
  // The factory takes the header size before the usable size, the reverse of this method's own
  // parameters; both are integers, so a swap would compile silently.
  return cls->Factory().Create(descriptor, headerSize, usableSize);
}

void TzkBaseBlockHeapEngine::CheckDescriptorEngine(const TzkBaseBlockHeapDescriptor* descriptor) {
  if (!descriptor) return;
  const TClass* cls = FindEngineClass<TzkBaseBlockHeapEngine>(descriptor->GetEngineName());
  if (!cls) RaiseUnknownEngine<EzkBaseBlockHeapEngineException>("BlockHeap", descriptor->GetEngineName());
  // The hook is optional; a class without one accepts the descriptor as it is.
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(*descriptor);
}

void TzkBaseBlockHeapEngine::CheckDescriptor(const TzkBaseBlockHeapDescriptor& descriptor) { (void)descriptor; }

void TzkBaseBlockHeapEngine::NotifyOwner(uint8_t* block, uint16_t liveSegments, uint16_t reusableBytes,
                                         uint16_t freeAreaSize) {
  // An engine without an owner works alone and its changes go unreported.
  if (owner_) owner_->BlockChanged(block, liveSegments, reusableBytes, freeAreaSize);
}

void TzkBaseBlockHeapEngine::RaiseCorrupt(const uint8_t* block, std::string_view what) const {
  throw EzkBaseBlockHeapEngineException(
      zkErrFileCorrupt, zkFormat("%s %s [%s, block %u]", zkGetErrorText(zkErrFileCorrupt), std::string(what),
                                 fileName_, zkLoadLE32(block + 4)));
}

void zksrBlockHeapEngineBaseInit() {
  std::lock_guard<std::mutex> g(gBlockHeapEngineBaseMutex);
  if (gBlockHeapEngineBaseStarts++ > 0) return;
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseBlockHeapEngine::StaticClassInfo(), nullptr);
}

void zksrBlockHeapEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gBlockHeapEngineBaseMutex);
  // After two inits the first shutdown takes the count from 2 to 1 and stops; the second reaches 0
  // and unregisters. A surplus call leaves the count at 0.
  if (gBlockHeapEngineBaseStarts == 0 || --gBlockHeapEngineBaseStarts > 0) return;
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseBlockHeapEngine::StaticClassInfo());
  TzkBaseBlockHeapEngine::RegistryVariable().Free();
}
