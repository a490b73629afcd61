/*
 * Connects the data dictionary to table files through one installed storage object and a file
 * adapter made for each call. The storage object answers checks and overhead sizes by forwarding
 * to the header format, sub-engine and encryption classes. The read and write functions wrap a
 * stream engine and a transaction in the adapter, which the dictionary receives for its stream
 * access. Starts and shutdowns are counted and must be paired.
 */
#include "zksrServerDataDictStorage.h"

#include <mutex>

#include "zkllException.h"
#include "zksdDataDictionary.h"
#include "zksrEncryptionEngineBase.h"
#include "zksrStartupInternal.h"
#include "zksrSubEngineBase.h"

namespace {

std::mutex gServerDataDictStorageMutex;
int gServerDataDictStorageStarts = 0;

// One object serves the whole process, so install and remove pass the same address.
const TzkDictionaryStorage& Storage() noexcept {
  static const TzkDictionaryStorage storage;
  return storage;
}

}  // namespace

// ---- One table file --------------------------------------------------------------------

TzkErrorCode TzkDictionaryTableFile::ReadNamedStream(std::string_view name, TStream& stream) {
  // Reading may run without a transaction: the pointer is passed on as it is, null included.
  return engine_.ReadStream(transaction_, name, stream);
}

TzkErrorCode TzkDictionaryTableFile::WriteNamedStream(std::string_view name, TStream& stream) {
  zkAssert(transaction_ != nullptr, "A stream is written only inside a transaction");
  return engine_.WriteStream(*transaction_, name, stream);
}

std::string TzkDictionaryTableFile::GetBaseName() const { return engine_.BlockAccess().BaseName(); }

std::string TzkDictionaryTableFile::GetFileName() const { return engine_.BlockAccess().GetFileName(); }

std::string TzkDictionaryTableFile::GetHeaderSignature() const {
  return engine_.BlockAccess().File().HeaderSignature();
}

// ---- Storage-wide checks and sizes -----------------------------------------------------

void TzkDictionaryStorage::CheckHeaderFormat(const TzkDataDictionary& dictionary) const {
  TzkBaseFileHeaderAccessFactory::CheckHeaderDictionary(dictionary, false);
}

void TzkDictionaryStorage::CheckSubEngines(const TzkDataDictionary& dictionary) const {
  TzkBaseSubEngine::CheckDictionary(dictionary);
}

int32_t TzkDictionaryStorage::GetEncryptionOverhead(std::string_view engineName, int sizeIndex) const {
  return static_cast<int32_t>(
      TzkBaseEncryptionEngine::GetOverheadByName(engineName, zkEncryptionKindUser, static_cast<uint8_t>(sizeIndex)));
}

int32_t TzkDictionaryStorage::GetHeaderBlockOverhead(std::string_view signature, int sizeIndex) const {
  (void)sizeIndex;
  return static_cast<int32_t>(TzkBaseFileHeaderAccessFactory::GetBlockOverhead(signature));
}

// ---- The dictionary's file operations ----------------------------------------------------

void zkReadDictionaryFromFile(TzkServerDataDict& dictionary, TzkBaseStreamEngine& engine,
                              TzkBaseTransaction* transaction) {
  // The adapter lives only for this call, so the dictionary must not keep a reference to it.
  TzkDictionaryTableFile file(engine, transaction);
  dictionary.ReadFromFile(file);
}

void zkWriteDictionaryToFile(TzkServerDataDict& dictionary, TzkBaseStreamEngine& engine,
                             TzkBaseTransaction& transaction) {
  TzkDictionaryTableFile file(engine, &transaction);
  dictionary.WriteToFile(file);
}

void zkWriteDictionaryImageToFile(TzkServerDataDict& dictionary, TzkBaseStreamEngine& engine,
                                  TzkBaseTransaction& transaction, std::string bytes) {
  TzkDictionaryTableFile file(engine, &transaction);
  dictionary.WriteImageToFile(file, std::move(bytes));
}

// ---- Unit --------------------------------------------------------------------------------

void zksrServerDataDictStorageInit() {
  std::lock_guard<std::mutex> g(gServerDataDictStorageMutex);
  // The count is compared before it is raised: the first start sees 0 and installs, a second sees
  // 1 and returns with the count at 2.
  if (gServerDataDictStorageStarts++ > 0) return;
  zkInstallDictionaryStorage(&Storage());
}

void zksrServerDataDictStorageShutdown() noexcept {
  std::lock_guard<std::mutex> g(gServerDataDictStorageMutex);
  // A shutdown without a start leaves the count at 0. From 2 it drops to 1 and the storage stays;
  // from 1 it drops to 0 and the storage is removed.
  if (gServerDataDictStorageStarts == 0 || --gServerDataDictStorageStarts > 0) return;
  zkRemoveDictionaryStorage(&Storage());
}
