/*
 * Selects the record compression engine for a descriptor and implements the null engine, which
 * leaves records as they are. A missing descriptor leads straight to a null engine, while a given
 * one is resolved through the registry by its engine name. Init registers the family and then the
 * null engine under "Null", so a descriptor may also ask for it by name. Starts are counted under
 * a mutex, and the last Shutdown undoes the registrations in reverse order.
 */
#include "zksrRecordCompressionEngineBase.h"

#include <mutex>

#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gRecordCompressionEngineBaseMutex;
int gRecordCompressionEngineBaseStarts = 0;

}  // namespace

const TzkBaseRecordCompressionEngine::TClass& TzkBaseRecordCompressionEngine::StaticClassInfo() noexcept {
  // No class operations are passed, so Create and CheckDescriptor keep their null defaults.
  static const TClass info("TzkBaseRecordCompressionEngine", &TzkBaseSubEngine::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkRecordCompressionEngineClassOps>& TzkBaseRecordCompressionEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkRecordCompressionEngineClassOps> registry;
  return registry;
}

// Only the pointer is stored, so the descriptor must stay alive for as long as GetDescriptor's
// result is used. The null test is needed because the engine built for a missing descriptor comes
// through here too.
TzkBaseRecordCompressionEngine::TzkBaseRecordCompressionEngine(const TzkBaseRecordCompressionDescriptor* descriptor)
    : TzkBaseSubEngine(descriptor ? descriptor->GetID() : 0), descriptor_(descriptor) {}

std::unique_ptr<TzkBaseRecordCompressionEngine> TzkBaseRecordCompressionEngine::CreateForDescriptor(
    const TzkBaseRecordCompressionDescriptor* descriptor) {
  // Built directly rather than looked up, so this path works whether or not the null engine is
  // registered.
  if (!descriptor) return std::make_unique<TzkNullRecordCompressionEngine>(nullptr);
  const TClass* cls = FindEngineClass<TzkBaseRecordCompressionEngine>(descriptor->GetEngineName());
  // A class found without a Create function raises the same error as an unknown name.
  if (!cls || !cls->Factory().Create)
    RaiseUnknownEngine<EzkBaseRecordCompressionEngineException>("RecordCompression", descriptor->GetEngineName());
  return cls->Factory().Create(descriptor);
}

void TzkBaseRecordCompressionEngine::CheckDescriptor(const TzkBaseRecordCompressionDescriptor& descriptor) {
  (void)descriptor;
}

void TzkBaseRecordCompressionEngine::CheckDescriptorEngine(const TzkBaseRecordCompressionDescriptor* descriptor) {
  if (!descriptor) return;
  const TClass* cls = FindEngineClass<TzkBaseRecordCompressionEngine>(descriptor->GetEngineName());
  if (!cls)
    RaiseUnknownEngine<EzkBaseRecordCompressionEngineException>("RecordCompression", descriptor->GetEngineName());
  // Finding the class is already a pass when it brings no check of its own.
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(*descriptor);
}

// ---- Null engine ---------------------------------------------------------------------------------

const TzkBaseRecordCompressionEngine::TClass& TzkNullRecordCompressionEngine::StaticClassInfo() noexcept {
  // The null engine has no requirements on its descriptor, so it borrows the base class's check,
  // which accepts everything.
  static const TClass info(
      "TzkNullRecordCompressionEngine", &TzkBaseRecordCompressionEngine::StaticClassInfo(),
      TzkRecordCompressionEngineClassOps{&TzkNullRecordCompressionEngine::New,
                                         &TzkBaseRecordCompressionEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseRecordCompressionEngine> TzkNullRecordCompressionEngine::New(
    const TzkBaseRecordCompressionDescriptor* descriptor) {
  return std::make_unique<TzkNullRecordCompressionEngine>(descriptor);
}

uint32_t TzkNullRecordCompressionEngine::Compress(const void* record, void* output) {
  (void)record;
  (void)output;
  // Nothing has been written to the output buffer; the caller must take the bytes from the record
  // itself.
  return 0;
}

void TzkNullRecordCompressionEngine::Decompress(const void* compressed, uint32_t length, void* record) {
  (void)compressed;
  (void)length;
  (void)record;
  // Compress never yields a compressed form here, so there is no input this engine could rebuild a
  // record from.
  throw EzkNullRecordCompressionEngineException(zkErrNotSupported, zkGetErrorText(zkErrNotSupported));
}

void zksrRecordCompressionEngineBaseInit() {
  std::lock_guard<std::mutex> g(gRecordCompressionEngineBaseMutex);
  if (gRecordCompressionEngineBaseStarts++ > 0) return;
  // The family passes no dictionary check of its own. It is registered before the null engine,
  // which is entered as one of its members.
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseRecordCompressionEngine::StaticClassInfo(), nullptr);
  TzkBaseSubEngine::RegisterEngine<TzkBaseRecordCompressionEngine>(TzkNullRecordCompressionEngine::StaticClassInfo(),
                                                                   "Null");
}

void zksrRecordCompressionEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gRecordCompressionEngineBaseMutex);
  // A call without a matching start returns at the first test and leaves the count at 0. Otherwise
  // only the call that brings it from 1 to 0 continues.
  if (gRecordCompressionEngineBaseStarts == 0 || --gRecordCompressionEngineBaseStarts > 0) return;
  // The member goes before its family, and the registry is freed last, when neither is registered
  // any more.
  TzkBaseSubEngine::UnregisterEngine<TzkBaseRecordCompressionEngine>(TzkNullRecordCompressionEngine::StaticClassInfo());
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseRecordCompressionEngine::StaticClassInfo());
  TzkBaseRecordCompressionEngine::RegistryVariable().Free();
}
