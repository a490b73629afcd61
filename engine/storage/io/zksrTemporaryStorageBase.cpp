/*
 * Keeps the registered temporary storage class in one atomic function pointer, which creation
 * loads and calls. With nothing registered the caller gets nullptr, not a TzkNullTempStorage,
 * whose image operations all raise here.
 */
#include "zksrTemporaryStorageBase.h"

#include <atomic>

namespace {

std::atomic<TzkTempStorageClass> gTempStorageClass{nullptr};

// Being noreturn lets Store end without a return value.
[[noreturn]] void RaiseNotSupported() {
  throw EzkBaseTempStorageException(zkErrCapabilityNotSupported, zkGetErrorText(zkErrCapabilityNotSupported));
}

}  // namespace

void TzkNullTempStorage::ReadAndFree(uint32_t, uint8_t, void*) { RaiseNotSupported(); }
void TzkNullTempStorage::Read(uint32_t, uint8_t, void*) { RaiseNotSupported(); }
void TzkNullTempStorage::Free(uint32_t, uint8_t) { RaiseNotSupported(); }
uint32_t TzkNullTempStorage::Store(const void*, uint8_t) { RaiseNotSupported(); }

bool zkRegisterTempStorageClass(TzkTempStorageClass cls) noexcept {
  TzkTempStorageClass expected = nullptr;
  // Registering the same class twice also returns false, as the pointer is no longer null.
  return gTempStorageClass.compare_exchange_strong(expected, cls);
}

void zkUnregisterTempStorageClass(TzkTempStorageClass cls) noexcept {
  TzkTempStorageClass expected = cls;
  gTempStorageClass.compare_exchange_strong(expected, nullptr);
}

TzkTempStorageClass zkGetTempStorageClass() noexcept { return gTempStorageClass.load(); }

std::unique_ptr<TzkBaseTempStorage> zkCreateRegisteredTempStorage(std::string_view folder) {
  // Loaded once, so a concurrent unregistration cannot make it null between check and call.
  const TzkTempStorageClass cls = zkGetTempStorageClass();
  if (!cls) return nullptr;
  std::unique_ptr<TzkBaseTempStorage> storage = cls();
  storage->Create(folder);
  return storage;
}
