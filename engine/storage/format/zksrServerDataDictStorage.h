// The table storage behind the server data dictionary (zksdServerDataDict).
//
// The dictionary sits below the storage and reaches it through two seams;
// this unit implements them:
//
//   TzkDictionaryTableFile   one table file as its dictionary reads and
//                            writes it: the "DICT" stream through the
//                            file's stream engine inside one transaction
//                            (none for reading the committed state), the
//                            block access's base name, the file's name and
//                            the header signature read from its block 0.
//   TzkDictionaryStorage     the storage-wide checks and sizes: the header
//                            format of the dictionary's signature checks it
//                            (TzkBaseFileHeaderAccessFactory), every
//                            sub-engine family checks its descriptors
//                            (TzkBaseSubEngine::CheckDictionary), and the
//                            per-block overheads of the encryption engine
//                            and the header format.
//
// zksrServerDataDictStorageInit installs the one TzkDictionaryStorage in
// the dictionary's storage slot (only when the slot is empty; counted);
// the last zksrServerDataDictStorageShutdown removes it again.
//
// Reading a table's dictionary, as the server does when a table opens:
//   auto engine = TzkBaseStreamEngine::CreateForDictionary(dictionary, access, nullptr);
//   zkReadDictionaryFromFile(dictionary, *engine, nullptr);
// and writing it into a new table file inside the creating transaction:
//   zkWriteDictionaryToFile(dictionary, *engine, transaction);
//
// Threads: a TzkDictionaryTableFile belongs to the one operation that made
// it; the installed storage object has no state and is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zksdServerDataDict.h"
#include "zksrBufferManager.h"
#include "zksrStreamEngineBase.h"

class TzkDictionaryTableFile final : public IzkDictionaryTableFile {
 public:
  // `transaction`: the transaction that writes (a new table, a
  // restructure) or reads; nullptr reads the committed file.
  TzkDictionaryTableFile(TzkBaseStreamEngine& engine, TzkBaseTransaction* transaction) noexcept
      : engine_(engine), transaction_(transaction) {}

  // The stream engine's ReadStream: 0, or 8712 (parked) when the file has
  // no such stream. A damaged chain raises its own error (8962, 15409,
  // 15421 naming the file and the block).
  [[nodiscard]] TzkErrorCode ReadNamedStream(std::string_view name, TStream& stream) override;
  // The stream engine's WriteStream inside the transaction (which the
  // object must have been given).
  [[nodiscard]] TzkErrorCode WriteNamedStream(std::string_view name, TStream& stream) override;
  std::string GetBaseName() const override;
  std::string GetFileName() const override;
  std::string GetHeaderSignature() const override;

 private:
  TzkBaseStreamEngine& engine_;
  TzkBaseTransaction* transaction_;
};

class TzkDictionaryStorage final : public IzkDictionaryStorage {
 public:
  // The format of the dictionary's header signature checks it for an
  // existing file: a table read from a version 1 file passes; creating a
  // version 1 file is refused where the file is made (InitNewHeader).
  void CheckHeaderFormat(const TzkDataDictionary& dictionary) const override;
  void CheckSubEngines(const TzkDataDictionary& dictionary) const override;
  // The overhead of the engine registered for user tables (kind 0).
  int32_t GetEncryptionOverhead(std::string_view engineName, int sizeIndex) const override;
  int32_t GetHeaderBlockOverhead(std::string_view signature, int sizeIndex) const override;
};

// TzkServerDataDict::ReadFromFile / WriteToFile over a stream engine and a
// transaction (WriteToFile needs one; ReadFromFile reads the committed file
// without).
void zkReadDictionaryFromFile(TzkServerDataDict& dictionary, TzkBaseStreamEngine& engine,
                              TzkBaseTransaction* transaction);
void zkWriteDictionaryToFile(TzkServerDataDict& dictionary, TzkBaseStreamEngine& engine,
                             TzkBaseTransaction& transaction);
// WriteImageToFile: the dictionary's stream bytes known beforehand.
void zkWriteDictionaryImageToFile(TzkServerDataDict& dictionary, TzkBaseStreamEngine& engine,
                                  TzkBaseTransaction& transaction, std::string bytes);
