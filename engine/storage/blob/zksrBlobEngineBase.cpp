/*
 * Creates the BLOB engine a descriptor names, and reads or measures the external files behind file
 * BLOBs. Creation and descriptor checks look the name up among the registered engine classes and
 * then call through that class's function table, so no concrete engine is named here. External
 * files go through one helper that opens, uses and closes the file and turns certain file errors
 * into result codes. Start and stop calls are counted: the first start registers the family and
 * the last stop removes it.
 */
#include "zksrBlobEngineBase.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gBlobEngineBaseMutex;
int gBlobEngineBaseStarts = 0;

// External files are read in pieces of at most this many bytes.
constexpr uint32_t kFileChunk = 1u << 20;

// Raises instead of returning null because the constructor binds the result to a reference member.
// With two accesses, file number 2 raises, and so does a number whose slot is empty.
TzkBlockAccess& AccessOfFile(TzkBlockAccessList accesses, int32_t fileNumber) {
  if (fileNumber < 0 || static_cast<size_t>(fileNumber) >= accesses.size() || !accesses[fileNumber])
    throw EzkBaseBlobEngineException(zkErrInvalidDescriptorNumber, zkFormat("Invalid file number: %d", fileNumber));
  return *accesses[fileNumber];
}

// The result code of a failure of the file layer while a file BLOB is read;
// 0 for errors that pass on.
[[nodiscard]] TzkErrorCode FileBlobResult(TzkErrorCode code) noexcept {
  switch (code) {
    case zkErrReadFailure: return zkErrFileBlobReadFailed;
    case zkErrCannotAccessFile: return zkErrFileBlobOpenFailed;
    case zkErrFileCloseFailed: return zkErrFileBlobCloseFailed;
    default: return 0;
  }
}

// Opens the external file of a file BLOB for reading, runs `use` on it and
// closes it; failures of the file layer become result codes.
template <class TUse>
[[nodiscard]] TzkErrorCode WithExternalFile(const TzkBaseFile& table, std::string_view fileName, TUse&& use) {
  // Close is inside the try so that its failure is translated too. When an earlier step throws,
  // Close is skipped and the unique_ptr destroys the file object.
  try {
    std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(table.ExpandName(fileName), false, nullptr);
    file->Open(zkAccessRead, zkShareReadWrite, false, false);
    use(*file);
    file->Close();
  } catch (const EzkBaseException& e) {
    const TzkErrorCode result = FileBlobResult(e.GetErrorCode());
    // Rethrows the original exception, so errors without a file BLOB code reach the caller
    // unchanged.
    if (result == 0) throw;
    return EzkBaseException::ParkError(result, e.GetMessageBody());
  }
  return 0;
}

}  // namespace

const TzkBaseBlobEngine::TClass& TzkBaseBlobEngine::StaticClassInfo() noexcept {
  // The null Create entry marks a class that cannot be instantiated; CreateForDescriptor refuses
  // such a class.
  static const TClass info("TzkBaseBlobEngine", &TzkBaseSubEngine::StaticClassInfo(),
                           TzkBlobEngineClassOps{nullptr, &TzkBaseBlobEngine::CheckDescriptor});
  return info;
}

TzkRegistryVariable<TzkBlobEngineClassOps>& TzkBaseBlobEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkBlobEngineClassOps> registry;
  return registry;
}

TzkBaseBlobEngine::TzkBaseBlobEngine(const TzkBaseBlobDescriptor& descriptor, TzkBlockAccessList accesses)
    : TzkBaseSubEngine(descriptor.GetID()), access_(AccessOfFile(accesses, descriptor.GetFileNumber())) {}

std::unique_ptr<TzkBaseBlobEngine> TzkBaseBlobEngine::CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                          TzkBlockAccessList accesses,
                                                                          TzkBaseTransaction* transaction) {
  return CreateForDescriptor(table.GetBlobDescriptor(), accesses, transaction);
}

std::unique_ptr<TzkBaseBlobEngine> TzkBaseBlobEngine::CreateForDescriptor(const TzkBaseBlobDescriptor* descriptor,
                                                                          TzkBlockAccessList accesses,
                                                                          TzkBaseTransaction* transaction) {
  if (!descriptor) return nullptr;
  const TClass* cls = FindEngineClass<TzkBaseBlobEngine>(descriptor->GetEngineName());
  // A registered class without a Create function is reported just like an unknown name, which also
  // keeps the call below off a null pointer.
  if (!cls || !cls->Factory().Create) RaiseUnknownEngine<EzkBaseBlobEngineException>("BLOB", descriptor->GetEngineName());
  return cls->Factory().Create(*descriptor, transaction, accesses);
}

void TzkBaseBlobEngine::CheckDictionary(const TzkBaseTableDescriptor& table) {
  CheckDescriptorEngine(table.GetBlobDescriptor());
}

void TzkBaseBlobEngine::CheckDescriptorEngine(const TzkBaseBlobDescriptor* descriptor) {
  if (!descriptor) return;
  const TClass* cls = FindEngineClass<TzkBaseBlobEngine>(descriptor->GetEngineName());
  if (!cls) RaiseUnknownEngine<EzkBaseBlobEngineException>("BLOB", descriptor->GetEngineName());
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(*descriptor);
}

void TzkBaseBlobEngine::CheckDescriptor(const TzkBaseBlobDescriptor& descriptor) { (void)descriptor; }

void TzkBaseBlobEngine::AfterRollback(TzkBaseTransaction& transaction) { (void)transaction; }

TzkErrorCode TzkBaseBlobEngine::ReadFileBlob(std::string_view fileName, uint32_t offset, TStream& stream,
                                             uint32_t count) {
  return WithExternalFile(access_.File(), fileName, [&](TzkBaseFile& file) {
    // Caps memory at one chunk: a count of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. With count
    // 0 the loop is skipped, yet the file is still opened and closed, so an open failure is still
    // reported.
    std::vector<uint8_t> buffer(std::min(count, kFileChunk));
    // 64 bits wide, so an offset near 4 GiB plus the bytes read cannot wrap.
    int64_t position = offset;
    uint32_t left = count;
    while (left > 0) {
      const size_t want = std::min<size_t>(left, buffer.size());
      const size_t got = file.ReadAt(want, buffer.data(), position);
      if (got > 0) stream.WriteBuffer(buffer.data(), static_cast<int64_t>(got));
      // A short read is taken as the end of the file; what was read has already been appended.
      if (got < want) break;
      position += static_cast<int64_t>(got);
      left -= static_cast<uint32_t>(got);
    }
  });
}

TzkErrorCode TzkBaseBlobEngine::GetFileBlobLength(std::string_view fileName, uint32_t& length) {
  // Cleared before the file is opened, so a failure leaves 0 rather than the caller's old value.
  length = 0;
  return WithExternalFile(access_.File(), fileName, [&](TzkBaseFile& file) {
    const int64_t size = file.Size();
    // A 5 GiB file yields 4294967295; a plain cast would wrap to 1 GiB.
    length = static_cast<uint32_t>(std::clamp<int64_t>(size, 0, 0xFFFFFFFF));
  });
}

void zksrBlobEngineBaseInit() {
  std::lock_guard<std::mutex> g(gBlobEngineBaseMutex);
  if (gBlobEngineBaseStarts++ > 0) return;
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseBlobEngine::StaticClassInfo(), &TzkBaseBlobEngine::CheckDictionary);
}

void zksrBlobEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gBlobEngineBaseMutex);
  // A stop without a matching start changes nothing. After two starts, the first stop only lowers
  // the count to 1 and the second one unregisters.
  if (gBlobEngineBaseStarts == 0 || --gBlobEngineBaseStarts > 0) return;
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseBlobEngine::StaticClassInfo());
  TzkBaseBlobEngine::RegistryVariable().Free();
}
