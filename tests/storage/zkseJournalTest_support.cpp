/*
 * Supplies real journals and hand-made disk images for the journal tests. Engines are made by an
 * engine class's factory, images are laid out in byte vectors, and the raw helpers move them to
 * and from the file system passed in. Blocks queued with Add reach a journal only when Write runs
 * the engine through its steps. The writer owns the table file objects its queued blocks point to,
 * so it must outlive their use.
 */
#include <cstring>

#include "zkllConst.h"
#include "zkllTypes.h"
#include "zkseJournalTestSupport.h"

std::unique_ptr<TzkBaseJournalEngine> TzkJournalMgr::CreateJournal(int64_t transactionNumber) {
  const TzkJournalEngineClass* cls = cls_ ? cls_ : zkGetJournalEngineClass();
  // With neither a class of its own nor one set for the process, the manager hands out no journal.
  if (!cls) return nullptr;
  return cls->Factory().Create(zkJournalFileName(folder_, transactionNumber));
}

std::vector<uint8_t> zkTestImage(uint32_t number, uint8_t fill, uint8_t sizeIndex) {
  std::vector<uint8_t> image(zkBlockSizeOf(sizeIndex), fill);
  std::memcpy(image.data(), "DATA", 4);
  zkStoreLE32(image.data() + 4, number);
  // Clears bytes 8 to 15, which the vector's initial fill also covered; without this the fill
  // would start at byte 8.
  std::memset(image.data() + 8, 0, 8);
  return image;
}

TzkJournalWriter::TzkJournalWriter(TzkBufferManager& manager, const TzkJournalEngineClass& cls)
    : manager_(manager), cls_(cls) {}

TzkJournalWriter::~TzkJournalWriter() = default;

void TzkJournalWriter::Add(const std::string& path, uint32_t number, uint8_t sizeIndex, std::vector<uint8_t> before,
                           std::vector<uint8_t> after) {
  TzkBaseFile* file = nullptr;
  // Blocks of one path share one file object, so the engine sees them as changes to the same
  // table.
  for (auto& f : files_)
    if (f->FileName() == path) file = f.get();
  if (!file) {
    files_.push_back(TzkBaseFile::CreateFileInfo(path, true, &manager_));
    file = files_.back().get();
  }
  blocks_.push_back(TzkBlock{file, number, sizeIndex, std::move(before), std::move(after)});
}

void TzkJournalWriter::Write(const std::string& name, bool complete) {
  std::unique_ptr<TzkBaseJournalEngine> journal = cls_.Factory().Create(name);
  TzkTestTransaction t(manager_);
  journal->Begin();
  for (const TzkBlock& b : blocks_) {
    TzkJournalBlock jb{b.File, b.Number, b.SizeIndex, b.Before.empty() ? nullptr : b.Before.data(), b.After.data()};
    journal->WriteBlock(t, jb);
  }
  // Without End the journal is left as an interrupted commit leaves it; Keep runs either way.
  if (complete) journal->End();
  journal->Keep();
  t.Rollback();
}

std::vector<uint8_t> zkReadAll(TzkFileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, TzkOpenOptions{});
  std::vector<uint8_t> data(static_cast<size_t>(file->Size()));
  file->ReadExactAt(data.data(), data.size(), 0);
  return data;
}

std::vector<uint8_t> zkReadRaw(TzkFileSystem& fs, const std::string& path, int64_t offset, size_t count) {
  auto file = fs.Open(path, TzkOpenOptions{});
  std::vector<uint8_t> data(count);
  file->ReadExactAt(data.data(), count, offset);
  return data;
}

void zkWriteAll(TzkFileSystem& fs, const std::string& path, const std::vector<uint8_t>& data) {
  auto file = fs.Open(path, TzkOpenOptions{TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false});
  file->Truncate(0);
  if (!data.empty()) file->WriteAt(data.data(), data.size(), 0);
  file->DataSync();
  file->Close();
  // Syncs the folder after the file's data, so that the new name lasts as well: "/db/T.zk1" gives
  // "/db/".
  fs.SyncFolder(path.substr(0, path.rfind('/') + 1));
}

void zkMakeRawTable(TzkFileSystem& fs, const std::string& path, uint32_t blocks, uint8_t fill) {
  std::vector<uint8_t> data;
  // Block n lies at n times the block size: three blocks make 12288 bytes, with block 1 at 4096.
  for (uint32_t n = 0; n < blocks; ++n) {
    const std::vector<uint8_t> image = zkTestImage(n, fill, 0);
    data.insert(data.end(), image.begin(), image.end());
  }
  zkWriteAll(fs, path, data);
}

std::vector<uint8_t> zkEarlierJournal(const std::vector<uint8_t>& checksummed) {
  const size_t start = zkJournalChecksummedHeaderSize;
  // The record length stands at byte 24 of the checksummed header. With 100 bytes of records the
  // result has 112 bytes; the input must really hold that many after its header, as nothing here
  // checks it.
  const auto records = static_cast<size_t>(zkLoadLE64(checksummed.data() + 24));
  std::vector<uint8_t> earlier(zkJournalHeaderSize + records);
  std::memcpy(earlier.data(), checksummed.data(), zkJournalHeaderSize);
  zkStoreLE32(earlier.data() + 4, static_cast<uint32_t>(zkJournalComplete));
  if (records > 0) std::memcpy(earlier.data() + zkJournalHeaderSize, checksummed.data() + start, records);
  return earlier;
}

std::vector<std::string> zkJournalNames(TzkFileSystem& fs, const std::string& folder) {
  std::vector<std::string> names;
  for (const TzkFolderEntry& e : fs.ListFolder(folder))
    if (e.Name.size() > 4 && e.Name.substr(e.Name.size() - 4) == ".n$2") names.push_back(e.Name);
  return names;
}

void zkAbandonTestFile(TzkBufferManager& manager, std::unique_ptr<TzkBaseFile>& file) noexcept {
  if (!file) return;
  // Close and RemoveFile are guarded separately, so a failing close still lets the file leave its
  // cache before the object is destroyed.
  try {
    file->Close();
  } catch (...) {
  }
  try {
    manager.RemoveFile(*file);
  } catch (...) {
  }
  file.reset();
}
