/*
 * Implements what heap engines share: finding an engine class by the descriptor's engine name,
 * joining header handler, block heap and heap, and counting open write accesses. HandOut moves a
 * block's pin into a release object and, when given a transaction, opens a write access through
 * EnterWrite; releasing that object drops the pin and closes the access through LeaveWrite. The
 * heap knows the writing transaction only while that count is above zero. Registration is counted
 * too, so nested starts and shutdowns register and unregister the base class once.
 */
#include "zksrHeapEngineBase.h"

#include <mutex>

#include "zkllFormat.h"
#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gHeapEngineBaseMutex;
// Starts not yet matched by a shutdown, read and changed only under the mutex above.
int gHeapEngineBaseStarts = 0;

}  // namespace

// ---- TzkHeapBlockRelease ----------------------------------------------------------------------

TzkHeapBlockRelease::TzkHeapBlockRelease(TzkHeapBlockRelease&& other) noexcept
    : pin_(std::move(other.pin_)), writer_(other.writer_) {
  // The source must forget the writer, or both destructors would call LeaveWrite for a single
  // EnterWrite.
  other.writer_ = nullptr;
}

TzkHeapBlockRelease& TzkHeapBlockRelease::operator=(TzkHeapBlockRelease&& other) noexcept {
  if (this != &other) {
    // Ends the access this object still holds; overwriting writer_ without it would leave that
    // heap's count one too high.
    Release();
    pin_ = std::move(other.pin_);
    writer_ = other.writer_;
    other.writer_ = nullptr;
  }
  return *this;
}

void TzkHeapBlockRelease::Release() noexcept {
  pin_.Release();
  if (writer_) {
    // The member is cleared before the call, so a second Release, such as the destructor's, has
    // nothing left to count down.
    TzkBaseHeapEngine* writer = writer_;
    writer_ = nullptr;
    writer->LeaveWrite();
  }
}

// ---- TzkBaseHeapEngine ----------------------------------------------------------------------------

const TzkBaseHeapEngine::TClass& TzkBaseHeapEngine::StaticClassInfo() noexcept {
  // Without a Create function this class can be checked but not built: CreateForDescriptor rejects
  // it like an unknown name.
  static const TClass info("TzkBaseHeapEngine", &TzkBaseSubEngine::StaticClassInfo(),
                           TzkHeapEngineClassOps{nullptr, &TzkBaseHeapEngine::CheckDescriptor});
  return info;
}

TzkRegistryVariable<TzkHeapEngineClassOps>& TzkBaseHeapEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkHeapEngineClassOps> registry;
  return registry;
}

TzkBaseHeapEngine::TzkBaseHeapEngine(const TzkBaseHeapDescriptor& descriptor,
                                     std::unique_ptr<TzkHeapHeaderHandler> handler, TzkBlockAccess& access)
    : TzkBaseSubEngine(descriptor.GetID()), access_(access), handler_(std::move(handler)) {
  // From here on only the member may be used, since the initialiser list has moved the parameter
  // away.
  zkAssert(handler_ != nullptr, "a heap needs a header handler");
  handler_->SetHeapEngine(this);
  if (!descriptor.GetBlockHeapDescriptor())
    throw EzkBaseHeapEngineException(zkErrInvalidDescriptor, "A block heap descriptor is required");
  blockHeap_ = TzkBaseBlockHeapEngine::CreateForDescriptor(descriptor.GetBlockHeapDescriptor(),
                                                           access.GetUsableSize(), handler_->GetBlockHeaderSize());
  blockHeap_->SetOwner(this);
  blockHeap_->SetFileName(access.GetFileName());
}

TzkBaseHeapEngine::~TzkBaseHeapEngine() {
  // Release objects keep a plain pointer to the heap, so one with an open write access that
  // outlives the heap would call LeaveWrite on a destroyed object.
  zkAssertReport(writeAccesses_ == 0, "a heap is destroyed while a block is taken for writing");
}

std::unique_ptr<TzkBaseHeapEngine> TzkBaseHeapEngine::CreateForDescriptor(
    const TzkBaseHeapDescriptor* descriptor, TzkBlockAccess& access, std::unique_ptr<TzkHeapHeaderHandler> handler) {
  if (!descriptor) return nullptr;
  const TClass* cls = FindEngineClass<TzkBaseHeapEngine>(descriptor->GetEngineName());
  if (!cls || !cls->Factory().Create) RaiseUnknownEngine<EzkBaseHeapEngineException>("Heap", descriptor->GetEngineName());
  return cls->Factory().Create(*descriptor, std::move(handler), access);
}

void TzkBaseHeapEngine::CheckDescriptor(const TzkBaseHeapDescriptor& descriptor) {
  if (!descriptor.GetBlockHeapDescriptor())
    throw EzkBaseHeapEngineException(zkErrInvalidDescriptor, "A block heap descriptor is required");
  TzkBaseBlockHeapEngine::CheckDescriptorEngine(descriptor.GetBlockHeapDescriptor());
}

void TzkBaseHeapEngine::CheckDescriptorEngine(const TzkBaseHeapDescriptor* descriptor) {
  if (!descriptor) return;
  const TClass* cls = FindEngineClass<TzkBaseHeapEngine>(descriptor->GetEngineName());
  if (!cls) RaiseUnknownEngine<EzkBaseHeapEngineException>("Heap", descriptor->GetEngineName());
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(*descriptor);
}

void TzkBaseHeapEngine::InitDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                      uint8_t* block) {
  handler_->InitDataBlock(transaction, header, block);
}

void TzkBaseHeapEngine::ReleaseDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                         uint8_t* block) {
  handler_->ReleaseDataBlock(transaction, header, block);
}

int32_t TzkBaseHeapEngine::GetFirstMapBlock(TzkBaseFileHeaderAccess& header) {
  return handler_->GetFirstMapBlock(header);
}

void TzkBaseHeapEngine::SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block) {
  handler_->SetFirstMapBlock(header, block);
}

void TzkBaseHeapEngine::EnterWrite(TzkBaseTransaction& transaction) {
  // Writers of a table are serialised: all open write accesses belong to
  // one operation of one transaction.
  zkAssert(writeAccesses_ == 0 || writeTransaction_ == &transaction,
           "heap blocks are taken for writing by two transactions at once");
  writeTransaction_ = &transaction;
  // The number outlasts the access: LeaveWrite clears only the pointer.
  lastWriteNumber_ = transaction.Number();
  ++writeAccesses_;
}

void TzkBaseHeapEngine::LeaveWrite() noexcept {
  // With two accesses open, the first call goes from 2 to 1 and keeps the transaction; the second
  // reaches 0 and forgets it.
  if (writeAccesses_ > 0 && --writeAccesses_ == 0) writeTransaction_ = nullptr;
}

void TzkBaseHeapEngine::HandOut(TzkBlockRelease&& pin, TzkBaseTransaction* transaction,
                                TzkHeapBlockRelease& release) {
  // Whatever the caller's object still holds goes first, so an object reused from block to block
  // does not pile up accesses, and a leftover one of another transaction cannot trip the assertion
  // in EnterWrite.
  release.Release();
  if (transaction) EnterWrite(*transaction);
  release.pin_ = std::move(pin);
  // Left null for a read access, which makes Release skip LeaveWrite.
  release.writer_ = transaction ? this : nullptr;
}

void TzkBaseHeapEngine::RaiseCorrupt(uint32_t block, std::string_view what) const {
  throw EzkBaseHeapEngineException(zkErrFileCorrupt, zkFormat("%s %s [%s, block %u]", zkGetErrorText(zkErrFileCorrupt),
                                                              std::string(what), FileName(), block));
}

void zksrHeapEngineBaseInit() {
  std::lock_guard<std::mutex> g(gHeapEngineBaseMutex);
  // The first start sees 0 and goes on; a second sees 1 and returns with the count at 2.
  if (gHeapEngineBaseStarts++ > 0) return;
  zksrBlockHeapEngineBaseInit();
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseHeapEngine::StaticClassInfo(), nullptr);
}

void zksrHeapEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gHeapEngineBaseMutex);
  // A surplus shutdown at 0 changes nothing, 2 drops to 1 and returns, and 1 drops to 0 and goes
  // on to unregister.
  if (gHeapEngineBaseStarts == 0 || --gHeapEngineBaseStarts > 0) return;
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseHeapEngine::StaticClassInfo());
  TzkBaseHeapEngine::RegistryVariable().Free();
  zksrBlockHeapEngineBaseShutdown();
}
