// Table files for tests, benchmarks and fuzz targets: make or open a table
// file in a buffer manager, and a table (the file, its main block access and
// the engines its dictionary describes) made or opened in one go. Until the
// server's root tables exist, this is how code below the server gets a
// table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zksrBlobEngineBase.h"
#include "zksrBufferManager.h"
#include "zksrIndexEngineBase.h"
#include "zksrRecordEngineBase.h"

// How a table file is made.
struct TzkTableFileOptions {
  std::string_view Signature = zkSigHeaderV2;  // header format of a new file
  uint8_t SizeIndex = 0;
  uint8_t Flags = 0;
  std::string Encryption;  // encryption engine name; empty: none
  TzkKeyList Keys;         // encryption keys, for making and opening
  uint32_t GrowSize = 0;   // blocks added when the file grows; 0: the default
  // The folder's transaction manager (journals of outer commits); none when
  // null.
  TzkBaseTransactionMgr* Transactions = nullptr;
  // Outer commits sync at once (else the flush thread syncs them).
  bool SyncAtCommit = false;
};

// A new table file: made (replacing a file of that name), opened exclusive
// and its header initialised in a committed transaction.
std::unique_ptr<TzkBaseFile> zkCreateTableFile(TzkBufferManager& manager, const std::string& path,
                                               const TzkTableFileOptions& options = {});
// An existing table file, opened and block 0 read and checked with `keys`.
// When that fails the file is closed and forgotten before the error passes
// on.
std::unique_ptr<TzkBaseFile> zkOpenTableFile(TzkBufferManager& manager, const std::string& path,
                                             const TzkKeyList& keys = {}, uint8_t access = zkAccessReadWrite,
                                             uint8_t share = zkShareExclusive);
// Closes the file and forgets it in its cache; the close's error passes on
// after that. Nothing for an empty pointer.
void zkCloseTableFile(TzkBufferManager& manager, std::unique_ptr<TzkBaseFile>& file);

// The engines a table makes from its dictionary (bit set); an engine whose
// descriptor the dictionary lacks is not made.
enum : uint8_t { zkTableRecords = 1, zkTableIndices = 2, zkTableBlobs = 4 };

// A table file with its main block access and engines. The dictionary
// outlives the table; the engines end before the file closes.
class TzkTestTable {
 public:
  // Makes the file and the engines in one committed transaction.
  static std::unique_ptr<TzkTestTable> Create(TzkBufferManager& manager, const TzkDataDictionary& dictionary,
                                              const std::string& path, uint8_t engines,
                                              const TzkTableFileOptions& options = {});
  // Opens the file and makes the engines without a transaction.
  static std::unique_ptr<TzkTestTable> Open(TzkBufferManager& manager, const TzkDataDictionary& dictionary,
                                            const std::string& path, uint8_t engines,
                                            const TzkTableFileOptions& options = {});
  // Ends the engines and closes the file (a close error is dropped: call
  // Close to see it).
  ~TzkTestTable();
  TzkTestTable(const TzkTestTable&) = delete;
  TzkTestTable& operator=(const TzkTestTable&) = delete;

  // Ends the engines and closes the file, raising the close's error.
  void Close();

  TzkBaseFile& File() const noexcept { return *file_; }
  TzkBufferManager& Manager() const noexcept { return manager_; }
  const TzkDataDictionary& Dictionary() const noexcept { return dictionary_; }
  TzkBlockAccess& Access() const noexcept { return *access_; }
  TzkBlockAccessList Accesses() const noexcept { return TzkBlockAccessList(accesses_, 1); }
  TzkBaseRecordEngine* Records() const noexcept { return records_.get(); }
  TzkBaseIndicesEngine* Indices() const noexcept { return indices_.get(); }
  TzkBaseBlobEngine* Blobs() const noexcept { return blobs_.get(); }

 private:
  TzkTestTable(TzkBufferManager& manager, const TzkDataDictionary& dictionary, std::unique_ptr<TzkBaseFile> file);
  void MakeEngines(uint8_t engines, TzkBaseTransaction* transaction);
  void EndEngines() noexcept;

  TzkBufferManager& manager_;
  const TzkDataDictionary& dictionary_;
  std::unique_ptr<TzkBaseFile> file_;
  std::unique_ptr<TzkBlockAccess> access_;
  TzkBlockAccess* accesses_[1] = {};
  std::unique_ptr<TzkBaseRecordEngine> records_;
  std::unique_ptr<TzkBaseIndicesEngine> indices_;
  std::unique_ptr<TzkBaseBlobEngine> blobs_;
};
