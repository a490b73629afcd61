/*
 * Moves a data dictionary between memory and its table file's named stream, and keeps the
 * process-wide pointer to the storage that checks and sizes it. Both writes share
 * WriteStreamToFile and differ in the callback that fills a memory stream; the read goes the other
 * way, from file to memory stream to loaded dictionary. A storage must be installed before a
 * dictionary is checked, written or asked for its usable block size, since these go through
 * Storage().
 */
#include "zksdServerDataDict.h"

#include <atomic>
#include <functional>

#include "zkllFormat.h"
#include "zkllStreams.h"

namespace {

std::atomic<const IzkDictionaryStorage*> gStorage{nullptr};

constexpr std::string_view kDictStreamName = "DICT";

}  // namespace

bool zkInstallDictionaryStorage(const IzkDictionaryStorage* storage) noexcept {
  const IzkDictionaryStorage* expected = nullptr;
  // The exchange succeeds only while the slot is null, so of two threads installing at once one
  // gets true and the other false. A null argument also gives false.
  return storage && gStorage.compare_exchange_strong(expected, storage, std::memory_order_acq_rel);
}

bool zkRemoveDictionaryStorage(const IzkDictionaryStorage* storage) noexcept {
  const IzkDictionaryStorage* expected = storage;
  return storage && gStorage.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

const IzkDictionaryStorage* zkGetDictionaryStorage() noexcept { return gStorage.load(std::memory_order_acquire); }

const TzkClassInfo& TzkServerDataDict::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkServerDataDict", &TzkDataDictionary::StaticClassInfo());
  return info;
}

const IzkDictionaryStorage& TzkServerDataDict::Storage() const {
  const IzkDictionaryStorage* storage = zkGetDictionaryStorage();
  if (!storage) RaiseError(zkErrNotSupported, zkStdTextPlaceholder);
  return *storage;
}

void TzkServerDataDict::CheckDictionary(bool upgrade) {
  TzkDataDictionary::CheckDictionary(upgrade);
  const IzkDictionaryStorage& storage = Storage();
  storage.CheckHeaderFormat(*this);
  storage.CheckSubEngines(*this);
}

int32_t TzkServerDataDict::GetUsableBlockSize(int sizeIndex) const {
  const IzkDictionaryStorage& storage = Storage();
  int32_t usable = TzkDataDictionary::GetUsableBlockSize(sizeIndex);
  // Both overheads come off the base size: 4000 with 16 for encryption and 8 for the header leaves
  // 3976.
  if (!GetEncryptionEngine().empty()) usable -= storage.GetEncryptionOverhead(GetEncryptionEngine(), sizeIndex);
  usable -= storage.GetHeaderBlockOverhead(GetHeaderSignature(), sizeIndex);
  return usable;
}

void TzkServerDataDict::ReadFromFile(IzkDictionaryTableFile& file) {
  TzkMemoryStream stream;
  if (file.ReadNamedStream(kDictStreamName, stream) != 0) {
    RaiseError(zkErrCannotOpenFile, zkFormat("The data dictionary is missing (%s)", file.GetFileName()));
  }
  stream.SetPosition(0);
  LoadFromStream(stream, file.GetBaseName());
  try {
    // The load has already succeeded here, so a failure in these steps must clear the loaded
    // content before the exception goes on.
    SetHeaderSignature(file.GetHeaderSignature());
    MakeReadOnly();
  } catch (...) {
    Clear(false);
    throw;
  }
}

void TzkServerDataDict::WriteToFile(IzkDictionaryTableFile& file) {
  WriteStreamToFile(file, [&](TzkMemoryStream& stream) { SaveToStream(stream, zkEngineVersion); });
}

void TzkServerDataDict::WriteImageToFile(IzkDictionaryTableFile& file, std::string bytes) {
  WriteStreamToFile(file, [&](TzkMemoryStream& stream) {
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  });
  // The bytes are moved only after the write has returned, because the callback above reads them
  // by reference.
  AdoptStreamImage(zkEngineVersion, std::move(bytes));
}

void TzkServerDataDict::WriteStreamToFile(IzkDictionaryTableFile& file,
                                          const std::function<void(TzkMemoryStream&)>& write) {
  // Checking comes first, so a dictionary that fails it raises before its base name or the file is
  // touched.
  CheckDictionary(false);
  SetBaseName(file.GetBaseName());
  TzkMemoryStream stream(TzkMemoryStream::kReservationGranularity);
  write(stream);
  stream.SetPosition(0);
  const TzkErrorCode code = file.WriteNamedStream(kDictStreamName, stream);
  if (code != 0) RaiseParked(code);
  MakeReadOnly();
}
