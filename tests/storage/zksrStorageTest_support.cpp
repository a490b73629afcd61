/*
 * Supplies a minimal header format and a recording journal, so that files, the block cache and
 * transactions can be tested without the real formats. TzkStorageUnits registers the header
 * factory under kTestSignature and must be alive while test files are created or opened. The
 * factory fills block 0 of a new file, and header access objects then read and raise the block
 * count kept there at offset 32. zkWriteTestBlock raises that same count directly. Journals made
 * by one TzkFakeTransactionMgr append to one shared log, which the test inspects.
 */
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksrStartup.h"
#include "zksrStorageTestSupport.h"

namespace {

// Guards gStarts together with the registration done when it leaves or returns to 0.
std::mutex gMutex;
int gStarts = 0;

// Keeps block 0 held through release_; image_ points into that hold and is replaced by each
// ReadHeader.
class TzkTestHeaderAccess : public TzkBaseFileHeaderAccess {
 public:
  TzkTestHeaderAccess(TzkBaseTransaction* t, bool forWrite, TzkBlockAccess& access)
      : forWrite_(forWrite), access_(access) {
    ReadHeader(t);
  }
  int32_t BlockCount() override { return static_cast<int32_t>(zkLoadLE32(image_ + 32)); }
  void ReadHeader(TzkBaseTransaction* t) override {
    release_.Release();
    // Without a transaction the block is fetched for reading, even if write access was asked for.
    image_ = access_.File().BufferManager()->GetBlock(access_.File(), t, release_, forWrite_ && t, 0);
  }
  // Appends at the end: with a count of 3 the new block gets number 3 and the count becomes 4. The
  // header must be writable, since the count is stored straight into image_. The number goes to
  // offset 4, where CheckWriteBlock expects it.
  uint8_t* AllocateBlock(TzkBaseTransaction& t, int32_t, TzkBlockRelease& release) override {
    const uint32_t n = zkLoadLE32(image_ + 32);
    zkStoreLE32(image_ + 32, n + 1);
    access_.File().SetTransactionBlockCount(static_cast<int32_t>(n + 1));
    uint8_t* img = access_.File().BufferManager()->GetNewBlock(access_.File(), t, release, n);
    zkStoreLE32(img + 4, n);
    return img;
  }
  // Freed blocks are not tracked, so the count never shrinks and no number is handed out twice.
  void FreeBlock(TzkBaseTransaction&, uint8_t*) override {}
  uint16_t FindSection(std::string_view, uint16_t, bool, bool) override { return 0; }
  void ChangeKey(const TzkKeyList& keys) override {
    TzkBaseFile& f = access_.File();
    const uint32_t s = image_[17];
    // Must give the same address as GetEncryptionSection in the factory.
    uint8_t* section = image_ + zkLoadLE32(image_ + 20) - s - 1;
    f.EncryptionEngine()->ChangeKey(section, keys.empty() ? std::string() : keys.front());
  }
  void MakeWritable(TzkBaseTransaction& t) override {
    // Set before the read, so that ReadHeader fetches the block for writing. Pointers taken from
    // HeaderImage earlier should be fetched again.
    forWrite_ = true;
    ReadHeader(&t);
  }
  int64_t GetHeaderLSN() override { return static_cast<int64_t>(zkLoadLE64(image_ + 8)); }
  uint8_t* HeaderImage() const noexcept override { return image_; }

 private:
  bool forWrite_;
  TzkBlockAccess& access_;
  TzkBlockRelease release_;
  uint8_t* image_ = nullptr;
};

class TzkTestHeaderFactory : public TzkBaseFileHeaderAccessFactory {
 public:
  void InitNewHeader(TzkBaseFile& file, uint8_t* block0) override {
    const uint8_t s = static_cast<uint8_t>(
        TzkBaseEncryptionEngine::GetSectionSizeByName(file.EncryptionEngineName(), file.EncryptionKind()));
    const uint32_t overhead = TzkBaseEncryptionEngine::GetOverheadByName(file.EncryptionEngineName(),
                                                                         file.EncryptionKind(), file.SizeIndex());
    // The last 4 bytes are kept for the owner id, as BlockOverhead reports: a 4096-byte block with
    // 16 bytes of encryption overhead leaves 4076.
    const int32_t usable = static_cast<int32_t>(file.BlockSize() - overhead - 4);
    std::memcpy(block0, kTestSignature, 4);
    block0[16] = file.SizeIndex();
    block0[17] = s;
    zkStoreLE32(block0 + 20, static_cast<uint32_t>(usable));
    zkStoreLE32(block0 + 32, 1);
    zkStoreLE32(block0 + 36, static_cast<uint32_t>(file.CreatingVersion()));
    const std::string& name = file.EncryptionEngineName();
    block0[40] = static_cast<uint8_t>(name.size());
    std::memcpy(block0 + 41, name.data(), name.size());
    // The file object gets the same values as the stored header, with block 0 counted as the first
    // block.
    file.SetUsableSize(usable);
    file.SetCommittedBlockCount(1);
  }
  void ReadHeaderFields(TzkBaseFile& file, const uint8_t* block0) override {
    // Checked before it is stored in the file, because block sizes are derived from the index.
    if (block0[16] > zkMaxSizeIndex) throw EzkBaseException(zkErrHeaderCorrupt);
    file.SetSizeIndex(block0[16]);
    file.SetUsableSize(static_cast<int32_t>(zkLoadLE32(block0 + 20)));
    file.SetCreatingVersion(static_cast<int32_t>(zkLoadLE32(block0 + 36)));
    // Capping the length at 31 keeps a damaged length byte from reading beyond offset 71.
    file.SetEncryptionEngineName(std::string(reinterpret_cast<const char*>(block0 + 41), std::min<uint8_t>(block0[40], 31)));
  }
  std::unique_ptr<TzkBaseFileHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* t, bool forWrite,
                                                              TzkBlockAccess& access) override {
    return std::make_unique<TzkTestHeaderAccess>(t, forWrite, access);
  }
  // Detects an image stored under the wrong number: block 3 found in the place of block 5 raises
  // zkErrFileCorrupt.
  void CheckReadBlock(const uint8_t* image, uint32_t number, int32_t) override {
    if (zkLoadLE32(image + 4) != number)
      throw EzkBaseException(zkErrFileCorrupt, zkFormat("Block %d is identified as block %d", number,
                                                        zkLoadLE32(image + 4)));
  }
  void CheckWriteBlock(const uint8_t* image, uint32_t number) override { CheckReadBlock(image, number, 0); }
  int32_t GetBlockCount(const uint8_t* block0) const override { return static_cast<int32_t>(zkLoadLE32(block0 + 32)); }
  uint8_t* GetEncryptionSection(uint8_t* block0) const override {
    const uint32_t s = block0[17];
    if (s == 0) return nullptr;
    // With a usable size of 4076 and a 10-byte section it starts at 4065 and ends at 4074, leaving
    // byte 4075 free.
    return block0 + zkLoadLE32(block0 + 20) - s - 1;
  }
  uint32_t BlockOverhead() const override { return 4; }
};

class TzkFakeJournal : public TzkBaseJournalEngine {
 public:
  TzkFakeJournal(std::string name, std::shared_ptr<TzkFakeJournalLog> log)
      : TzkBaseJournalEngine(std::move(name)), log_(std::move(log)) {}
  void Begin() override { Note("Begin"); }
  void WriteBlock(TzkBaseTransaction&, const TzkJournalBlock& b) override {
    // Noted first, so a failure here adds no images, and the n-th successful "Block" event matches
    // the n-th entry of Before and After. A block without a before image gets an empty entry.
    Note(zkFormat("Block %s#%d", b.File->FileName(), b.Number));
    const uint32_t size = zkBlockSizeOf(b.SizeIndex);
    log_->Before.push_back(b.Before ? std::vector<uint8_t>(b.Before, b.Before + size) : std::vector<uint8_t>());
    log_->After.emplace_back(b.After, b.After + size);
  }
  void End() override { Note("End"); }
  void Finish() override { Note("Finish"); }
  // Keep and Discard cannot throw, so they bypass Note, and a FailAt that falls on them has no
  // effect.
  void Keep() noexcept override { log_->Events.push_back("Keep"); }
  void Discard() noexcept override { log_->Events.push_back("Discard"); }

 private:
  // The failing event is logged too, which moves the log past FailAt and lets later events
  // succeed. With FailAt 1, "Begin" passes and the next noted event raises.
  void Note(const std::string& event) {
    if (log_->FailAt == static_cast<int>(log_->Events.size())) {
      log_->Events.push_back("Failed " + event);
      throw EzkBaseException(zkErrWriteFailure, "journal write failed");
    }
    log_->Events.push_back(event);
  }
  std::shared_ptr<TzkFakeJournalLog> log_;
};

}  // namespace

TzkStorageUnits::TzkStorageUnits() {
  zkStorageStartup();
  std::lock_guard<std::mutex> g(gMutex);
  // Only the outermost object registers the factory; zkStorageStartup is called each time and does
  // its own nesting.
  if (gStarts++ == 0) TzkBaseFileHeaderAccessFactory::RegisterFactory(kTestSignature, &zkNewTestHeaderFactory);
}

TzkStorageUnits::~TzkStorageUnits() {
  {
    std::lock_guard<std::mutex> g(gMutex);
    if (--gStarts == 0) TzkBaseFileHeaderAccessFactory::UnregisterFactory(&zkNewTestHeaderFactory);
  }
  // Undoes the constructor in reverse order, with gMutex already released.
  zkStorageShutdown();
}

std::unique_ptr<TzkBaseFileHeaderAccessFactory> zkNewTestHeaderFactory() {
  return std::make_unique<TzkTestHeaderFactory>();
}

std::unique_ptr<TzkBaseJournalEngine> TzkFakeTransactionMgr::CreateJournal(int64_t transactionNumber) {
  // The folder is put in front as it is, so it must end with its separator: "/j/" and 7 give
  // "/j/7.n$2".
  return std::make_unique<TzkFakeJournal>(zkFormat("%s%d.n$2", folder_, transactionNumber), log_);
}

std::unique_ptr<TzkBaseFile> zkCreateTestFile(TzkBufferManager& manager, const std::string& path, uint8_t sizeIndex,
                                              uint8_t flags, const std::string& encryption, const TzkKeyList& keys) {
  TzkTableFileOptions options;
  options.Signature = kTestSignature;
  options.SizeIndex = sizeIndex;
  options.Flags = flags;
  options.Encryption = encryption;
  options.Keys = keys;
  return zkCreateTableFile(manager, path, options);
}

std::unique_ptr<TzkBaseFile> zkOpenTestFile(TzkBufferManager& manager, const std::string& path, const TzkKeyList& keys,
                                            uint8_t access, uint8_t share) {
  return zkOpenTableFile(manager, path, keys, access, share);
}

// `number` must not be 0, as "DATA" would overwrite the header's signature.
void zkWriteTestBlock(TzkBufferManager& manager, TzkBaseFile& file, TzkBaseTransaction& t, uint32_t number,
                      uint8_t fill) {
  TzkBlockRelease r0;
  uint8_t* block0 = manager.GetBlock(file, &t, r0, true, 0);
  const uint32_t count = zkLoadLE32(block0 + 32);
  TzkBlockRelease r;
  uint8_t* image;
  // Writing block 5 at a count of 1 raises the count to 6; blocks 1 to 4 are not written here.
  if (number >= count) {
    zkStoreLE32(block0 + 32, number + 1);
    file.SetTransactionBlockCount(static_cast<int32_t>(number + 1));
    image = manager.GetNewBlock(file, t, r, number);
  } else {
    image = manager.GetBlock(file, &t, r, true, number);
  }
  std::memcpy(image, "DATA", 4);
  zkStoreLE32(image + 4, number);
  // Starts at 16 to spare the stamp at 8 and stops at the usable size to spare the owner id behind
  // it.
  std::memset(image + 16, fill, file.UsableSize() - 16);
}

uint8_t zkReadTestByte(TzkBufferManager& manager, TzkBaseFile& file, TzkBaseTransaction* t, uint32_t number) {
  TzkBlockRelease r;
  const uint8_t* image = manager.GetBlock(file, t, r, false, number);
  // Offset 100 lies within the range zkWriteTestBlock fills.
  return image[100];
}
