// Test support for the files, the block cache and transactions: the storage
// started with a minimal header format ("TSTH"), a journal that records what
// it was given, and helpers to set up files on the installed file system.
// The transaction is the testing library's (zksrTestTransaction.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zkseEncryptionEngineBlowfishRC4.h"
#include "zksrBufferManager.h"
#include "zksrFileImplPosix.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

// Starts the storage library (zkStorageStartup) and registers the test
// header format for the life of the object. Nests.
class TzkStorageUnits {
 public:
  TzkStorageUnits();
  ~TzkStorageUnits();
  TzkStorageUnits(const TzkStorageUnits&) = delete;
  TzkStorageUnits& operator=(const TzkStorageUnits&) = delete;
};

inline constexpr const char* kTestSignature = "TSTH";

// Block 0 of the test format: 0 signature, 8 stamp, 16 size index, 17
// section size, 20 usable size, 32 block count, 36 version, 40 encryption
// engine name (length byte + text); the encryption section ends one byte
// below the usable size. Other blocks carry their own number at 4 and the
// stamp at 8; the block owner id is at the usable size.
std::unique_ptr<TzkBaseFileHeaderAccessFactory> zkNewTestHeaderFactory();

// A journal that keeps copies of what it was given and what happened.
struct TzkFakeJournalLog {
  std::vector<std::string> Events;  // "Begin", "Block <file>#<n>", "End", "Finish", "Keep", "Discard"
  std::vector<std::vector<uint8_t>> Before;
  std::vector<std::vector<uint8_t>> After;
  int FailAt = -1;  // index into Events at which to raise (9218)
};

class TzkFakeTransactionMgr : public TzkBaseTransactionMgr {
 public:
  TzkFakeTransactionMgr(TzkBufferManager& manager, std::shared_ptr<TzkFakeJournalLog> log, std::string folder)
      : TzkBaseTransactionMgr(manager), log_(std::move(log)), folder_(std::move(folder)) {}
  std::unique_ptr<TzkBaseJournalEngine> CreateJournal(int64_t transactionNumber) override;

 private:
  std::shared_ptr<TzkFakeJournalLog> log_;
  std::string folder_;
};

// Makes a table file object of the registered class with the test format:
// created (new header committed) or opened (zkCreateTableFile and
// zkOpenTableFile with the test format and shared access by default).
std::unique_ptr<TzkBaseFile> zkCreateTestFile(TzkBufferManager& manager, const std::string& path,
                                              uint8_t sizeIndex = 0, uint8_t flags = 0,
                                              const std::string& encryption = {}, const TzkKeyList& keys = {});
std::unique_ptr<TzkBaseFile> zkOpenTestFile(TzkBufferManager& manager, const std::string& path,
                                            const TzkKeyList& keys = {}, uint8_t access = zkAccessReadWrite,
                                            uint8_t share = zkShareReadWrite);
// Closes and removes a file from its cache.
inline void zkCloseTestFile(TzkBufferManager& manager, std::unique_ptr<TzkBaseFile>& file) {
  zkCloseTableFile(manager, file);
}

// Allocates block `number` blank in the transaction (growing the block
// count in block 0 as the header format would) and fills its body with
// `fill`.
void zkWriteTestBlock(TzkBufferManager& manager, TzkBaseFile& file, TzkBaseTransaction& t, uint32_t number,
                      uint8_t fill);
// Reads a body byte (offset 100) of a block as the transaction sees it.
uint8_t zkReadTestByte(TzkBufferManager& manager, TzkBaseFile& file, TzkBaseTransaction* t, uint32_t number);
