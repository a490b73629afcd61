// Test support for the journal engines: a transaction manager that makes real journals, a writer that builds journal files from
// given images, and raw file helpers on the installed file system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkseJournalEngine.h"
#include "zksrStorageTestSupport.h"

// A folder's transaction manager: journals of the given class (default:
// the process's class) named by transaction number; a finished journal
// serves the next commit unless `keep` is false.
class TzkJournalMgr : public TzkBaseTransactionMgr {
 public:
  TzkJournalMgr(TzkBufferManager& manager, std::string folder, const TzkJournalEngineClass* cls = nullptr,
                bool keep = true)
      : TzkBaseTransactionMgr(manager), folder_(std::move(folder)), cls_(cls), keep_(keep) {}
  std::unique_ptr<TzkBaseJournalEngine> CreateJournal(int64_t transactionNumber) override;
  bool KeepsJournal() const noexcept override { return keep_; }

 private:
  std::string folder_;
  const TzkJournalEngineClass* cls_;
  bool keep_;
};

// A block image as the test header format expects it: "DATA", its number
// at 4, `fill` from byte 16 on.
std::vector<uint8_t> zkTestImage(uint32_t number, uint8_t fill, uint8_t sizeIndex);

// Builds a journal file with the real engine from given images.
class TzkJournalWriter {
 public:
  TzkJournalWriter(TzkBufferManager& manager, const TzkJournalEngineClass& cls);
  ~TzkJournalWriter();
  // A changed block of the table file `path`; an empty `before` is a new
  // block.
  void Add(const std::string& path, uint32_t number, uint8_t sizeIndex, std::vector<uint8_t> before,
           std::vector<uint8_t> after);
  // Writes the journal `name` complete (Begin, blocks, End) and leaves it
  // for recovery (Keep).
  void Write(const std::string& name, bool complete);

 private:
  struct TzkBlock {
    TzkBaseFile* File;
    uint32_t Number;
    uint8_t SizeIndex;
    std::vector<uint8_t> Before, After;
  };
  TzkBufferManager& manager_;
  const TzkJournalEngineClass& cls_;
  std::vector<std::unique_ptr<TzkBaseFile>> files_;
  std::vector<TzkBlock> blocks_;
};

// Raw files on the installed file system.
std::vector<uint8_t> zkReadAll(TzkFileSystem& fs, const std::string& path);
std::vector<uint8_t> zkReadRaw(TzkFileSystem& fs, const std::string& path, int64_t offset, size_t count);
void zkWriteAll(TzkFileSystem& fs, const std::string& path, const std::vector<uint8_t>& data);
// A table file of `blocks` test images with `fill` (size index 0).
void zkMakeRawTable(TzkFileSystem& fs, const std::string& path, uint32_t blocks, uint8_t fill);
// A complete checksummed journal's bytes laid out as the earlier commit
// protocol wrote them: the 12-byte header with the complete flag -1, then
// the same records up to the end of the file.
std::vector<uint8_t> zkEarlierJournal(const std::vector<uint8_t>& checksummed);
// The "*.n$2" names in a folder.
std::vector<std::string> zkJournalNames(TzkFileSystem& fs, const std::string& folder);

// Closes a file ignoring errors (its handle may be dead after a crash) and
// takes it out of its cache.
void zkAbandonTestFile(TzkBufferManager& manager, std::unique_ptr<TzkBaseFile>& file) noexcept;
