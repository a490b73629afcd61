#include "zkseStorageFuzzEntries.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllStringList.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zkseJournalEngine.h"
#include "zkseStreamEngineSimple.h"
#include "zksrBufferManager.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystem.h"
#include "zksrStartup.h"
#include "zkseBlobEngineSegmented.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

// Runs one step; a coded engine error ends the step only.
void Step(const std::function<void()>& op) {
  try {
    op();
  } catch (const EzkBaseException&) {
  }
}

// ---- Raw files ----------------------------------------------------------------------------

void WriteAll(TzkFileSystem& fs, const std::string& path, const uint8_t* data, size_t size) {
  std::unique_ptr<IzkFile> file =
      fs.Open(path, TzkOpenOptions{TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false});
  file->Truncate(0);
  if (size > 0) file->WriteAt(data, size, 0);
  file->DataSync();
  file->Close();
}

std::vector<uint8_t> ReadAll(TzkFileSystem& fs, const std::string& path) {
  std::unique_ptr<IzkFile> file = fs.Open(path, TzkOpenOptions{});
  std::vector<uint8_t> data(static_cast<size_t>(file->Size()));
  if (!data.empty()) file->ReadExactAt(data.data(), data.size(), 0);
  return data;
}

// A file of `blocks` 4096-byte blocks, each "DATA", its number, then `fill`.
void MakeRawTable(TzkFileSystem& fs, const std::string& path, uint32_t blocks, uint8_t fill) {
  std::vector<uint8_t> data(static_cast<size_t>(blocks) * 4096, fill);
  for (uint32_t n = 0; n < blocks; ++n) {
    uint8_t* block = data.data() + static_cast<size_t>(n) * 4096;
    std::memcpy(block, "DATA", 4);
    zkStoreLE32(block + 4, n);
    std::memset(block + 8, 0, 8);
  }
  WriteAll(fs, path, data.data(), data.size());
}

std::vector<std::string> EntryNames(TzkFileSystem& fs, const std::string& folder) {
  std::vector<std::string> names;
  for (const TzkFolderEntry& e : fs.ListFolder(folder)) names.push_back(e.Name);
  return names;
}

// ---- Table files ----------------------------------------------------------------------------

void ExerciseTableFile(TzkBufferManager& manager, TzkBaseFile& file, bool change) {
  TzkDataDictionary dictionary;
  TzkBlockAccess main(file, 0, "fuzz", nullptr);
  Step([&] {
    std::unique_ptr<TzkBaseFileHeaderAccess> header = main.OpenHeader(nullptr, false);
    (void)header->BlockCount();
    (void)header->GetHeaderLSN();
    Step([&] { header->FindSection("Stream", zkStreamSectionSize, true, false); });
    Step([&] { header->FindSection(zkSubHeadersSection, zkSubHeadersSize, true, false); });
    Step([&] { header->FindSection("Missing", 4, true, false); });
  });
  std::unique_ptr<TzkBaseStreamEngine> engine;
  Step([&] { engine = TzkBaseStreamEngine::CreateForDictionary(dictionary, main, nullptr); });
  TStringList names;
  if (engine) {
    // Reads only explore the file: a refusing code is as good a result as a
    // stream, so it is dropped.
    Step([&] { static_cast<void>(engine->ListStreams(nullptr, names)); });
    for (int32_t i = 0; i < names.Count(); ++i) {
      Step([&] {
        TzkMemoryStream stream;
        static_cast<void>(engine->ReadStream(nullptr, names.Get(i), stream));
      });
    }
  }
  // The sub-headers the file holds (pairs in block 0, the overflow chain),
  // up to the first id that has none or fails (each failure costs an
  // exception; the seeds number their sub-headers from 1).
  for (int32_t id = 1; id <= 40; ++id) {
    bool found = false;
    Step([&] {
      TzkBlockAccess sub(file, id, "fuzz", &main);
      std::unique_ptr<TzkBaseFileHeaderAccess> header = sub.OpenHeader(nullptr, false);
      header->FindSection("Data", 16, true, false);
      found = true;
    });
    if (!found) break;
  }
  if (!change) return;
  // Changes in one transaction, committed when they all worked; the commit
  // writes and syncs at once (a queued write would make the close wait for
  // the flush thread).
  TzkTestTransaction t(manager, false, true);
  try {
    {
      std::unique_ptr<TzkBaseFileHeaderAccess> header = main.OpenHeader(&t, true);
      std::vector<TzkBlockRelease> releases(4);
      std::vector<uint8_t*> blocks;
      for (auto& r : releases) blocks.push_back(header->AllocateBlock(t, 1, r));
      for (size_t i = 0; i + 1 < blocks.size(); ++i) header->FreeBlock(t, blocks[i]);
    }
    if (engine) {
      TzkMemoryStream stream;
      std::vector<uint8_t> bytes(5000, 0x5A);
      stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      zkCheckError(engine->WriteStream(t, "Fuzz", stream));
      zkCheckError(engine->WriteStream(t, "DICT", stream));
      if (names.Count() > 0) zkCheckError(engine->DeleteStream(t, names.Get(0)));
    }
    {
      TzkBlockAccess sub(file, 45, "fuzz", &main);
      std::unique_ptr<TzkBaseFileHeaderAccess> header = sub.OpenHeader(&t, true);
      header->FindSection("Data", 16, true, true);
    }
    t.Commit();
  } catch (const EzkBaseException&) {
    if (!t.Ended()) Step([&] { t.Rollback(); });
  }
}

}  // namespace

int zkTableFileOpenFuzzEntry(const uint8_t* data, size_t size) {
  TzkStorageStarted storage;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  const std::string path = "/fuzz.zk1";
  // A trailing byte past whole 512-byte sectors is the control byte: bit 0
  // asks for the changes, the commit and a second open of what was
  // committed. Without it one open pass reads the file (cheap, so the
  // fuzzer explores the readers quickly).
  bool change = false;
  if (size % 512 == 1) {
    change = (data[size - 1] & 1) != 0;
    --size;
  }
  WriteAll(fs, path, data, size);
  TzkBufferManager manager("");
  for (int pass = 0; pass < (change ? 2 : 1); ++pass) {
    std::unique_ptr<TzkBaseFile> file;
    try {
      file = zkOpenTableFile(manager, path);
    } catch (const EzkBaseException&) {
      // The second pass opens what the first one committed.
      break;
    }
    Step([&] { ExerciseTableFile(manager, *file, change && pass == 0); });
    Step([&] { zkCloseTableFile(manager, file); });
  }
  return 0;
}

int zkJournalReaderFuzzEntry(const uint8_t* data, size_t size) {
  TzkStorageStarted storage;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  // A bounded disk: a damaged but well-formed block number far out fails
  // with ENOSPC instead of growing a file to terabytes.
  fs.SetCapacity(int64_t{64} << 20);
  fs.CreateFolder("/f");
  fs.CreateFolder("/other");
  MakeRawTable(fs, "/f/T.zk1", 4, 0x77);
  MakeRawTable(fs, "/other/T.zk1", 4, 0x77);
  const std::vector<uint8_t> other = ReadAll(fs, "/other/T.zk1");
  const std::vector<std::string> rootNames = EntryNames(fs, "/");
  WriteAll(fs, "/f/1.n$2", data, size);
  {
    std::unique_ptr<IzkFile> file = fs.Open("/f/1.n$2", TzkOpenOptions{});
    TzkJournalReader reader(*file, "/f/1.n$2");
    std::vector<uint8_t> image(zkBlockSizeOf(zkMaxSizeIndex));
    Step([&] {
      reader.ReadHeader();
      TzkJournalRecord record;
      // Every record takes at least its 268 bytes, so a reader that
      // advances ends within size / 268 records.
      const size_t limit = size / zkJournalRecordSize + 1;
      for (size_t count = 0; reader.Next(record); ++count) {
        if (count >= limit) throw EzkFuzzFinding("journal_reader: the reader does not advance");
        reader.ReadImage(record, image.data());
      }
    });
  }
  Step([&] { zkRecoverJournals("/f/", zkJournalKindBoth); });
  zkClearFolderRecoveryMark("/f/");
  if (ReadAll(fs, "/other/T.zk1") != other)
    throw EzkFuzzFinding("journal_reader: a recovery wrote a table outside its folder");
  if (EntryNames(fs, "/") != rootNames || EntryNames(fs, "/other") != std::vector<std::string>{"T.zk1"})
    throw EzkFuzzFinding("journal_reader: a recovery changed a folder it does not recover");
  return 0;
}

// ---- Data blocks of a workload table --------------------------------------------------------

namespace {

constexpr uint8_t kWorkloadEngines = zkTableRecords | zkTableIndices | zkTableBlobs;
constexpr const char* kBlocksPath = "/blocks.zk1";

// A sound workload table, made once per layout: its file, what reading it
// gives, its payload ranges (file offsets) and its blocks by kind.
struct TzkSoundTable {
  TzkDataDictionary Dictionary;
  std::vector<uint8_t> File;
  std::vector<uint8_t> Content;
  std::vector<std::pair<size_t, size_t>> Payload;
  std::vector<uint32_t> Kinds[5];  // any but 0, records, heap maps, BLOBs, index nodes
  uint32_t BlockSize = 0;
  uint32_t Usable = 0;
};

const TzkSoundTable& SoundTable(TzkWorkloadLayout layout) {
  static std::unique_ptr<TzkSoundTable> tables[2];
  std::unique_ptr<TzkSoundTable>& sound = tables[layout == TzkWorkloadLayout::VariableSegmented ? 1 : 0];
  if (sound) return *sound;
  auto made = std::make_unique<TzkSoundTable>();
  zkMakeWorkloadDictionary(made->Dictionary, layout);
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  TzkBufferManager manager("");
  // Small (every input copies the file), but with BLOBs of every size,
  // updated and deleted records and freed blocks.
  zkBuildWorkloadTable(manager, made->Dictionary, kBlocksPath, {}, 16, 11);
  int32_t recordOwner = 0, blobOwner = 0;
  {
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, made->Dictionary, kBlocksPath, kWorkloadEngines);
    TzkTableCheckOptions options;
    options.CollectPayload = true;
    const TzkTableCheckResult check = zkCheckTable(*table, nullptr, options);
    if (!check.Findings.empty()) throw EzkFuzzFinding("table_blocks: the sound table has findings");
    made->Content = zkReadTableContent(*table);
    made->BlockSize = table->File().BlockSize();
    made->Usable = static_cast<uint32_t>(table->File().UsableSize());
    for (const TzkPayloadRange& r : check.Payload)
      made->Payload.emplace_back(size_t{r.Block} * made->BlockSize + r.Offset, r.Length);
    std::sort(made->Payload.begin(), made->Payload.end());
    recordOwner = table->Records()->GetBlockOwnerID();
    blobOwner = table->Blobs()->GetID();
    if (auto* segmented = dynamic_cast<TzkSegmentedBlobEngine*>(table->Blobs())) blobOwner = segmented->Heap().GetID();
    table->Close();
  }
  made->File = ReadAll(fs, kBlocksPath);
  for (uint32_t n = 1; n < made->File.size() / made->BlockSize; ++n) {
    const uint8_t* b = made->File.data() + size_t{n} * made->BlockSize;
    const int32_t owner = zkLoadLEInt32(b + made->Usable);
    made->Kinds[0].push_back(n);
    if (std::memcmp(b, "ZKHM", 4) == 0) made->Kinds[2].push_back(n);
    else if (owner == recordOwner) made->Kinds[1].push_back(n);
    else if (owner == blobOwner) made->Kinds[3].push_back(n);
    else if (std::memcmp(b, "ZKIH", 4) == 0) made->Kinds[4].push_back(n);
  }
  sound = std::move(made);
  return *sound;
}

bool InPayload(const std::vector<std::pair<size_t, size_t>>& payload, size_t at) {
  auto it = std::upper_bound(payload.begin(), payload.end(), std::make_pair(at, SIZE_MAX));
  return it != payload.begin() && at < std::prev(it)->first + std::prev(it)->second;
}

// Opens the table file as it stands and reads its content; nullopt when
// an engine error ends the open or the read.
std::optional<std::vector<uint8_t>> ReadWorkload(TzkBufferManager& manager, const TzkSoundTable& sound,
                                                 bool* flagged) {
  try {
    std::unique_ptr<TzkTestTable> table =
        TzkTestTable::Open(manager, sound.Dictionary, kBlocksPath, kWorkloadEngines);
    std::vector<uint8_t> content = zkReadTableContent(*table);
    if (flagged) {
      // The checker never raises for damage.
      try {
        *flagged = !zkCheckTable(*table).Findings.empty();
      } catch (const EzkBaseException& e) {
        throw EzkFuzzFinding(std::string("table_blocks: the checker raised: ") + e.what());
      }
    }
    return content;
  } catch (const EzkBaseException&) {
    return std::nullopt;
  }
}

}  // namespace

int zkTableBlocksFuzzEntry(const uint8_t* data, size_t size) {
  TzkStorageStarted storage;
  if (size < 1) return 0;
  const TzkWorkloadLayout layout =
      (data[0] & 1) ? TzkWorkloadLayout::VariableSegmented : TzkWorkloadLayout::StaticSimple;
  const bool change = (data[0] & 2) != 0;
  const TzkSoundTable& sound = SoundTable(layout);
  std::vector<uint8_t> file = sound.File;
  size_t pos = 1;
  while (pos + 5 <= size) {
    const std::vector<uint32_t>& blocks = sound.Kinds[data[pos] % 5];
    const uint32_t which = data[pos + 1];
    const uint32_t offset = zkLoadLE16(data + pos + 2) % sound.BlockSize;
    const size_t n = std::min<size_t>(1 + data[pos + 4] % 32, size - pos - 5);
    pos += 5;
    if (blocks.empty()) {
      pos += n;
      continue;
    }
    const size_t at = size_t{blocks[which % blocks.size()]} * sound.BlockSize + offset;
    for (size_t i = 0; i < n && at + i < file.size(); ++i) file[at + i] = data[pos + i];
    pos += n;
  }
  // The changed bytes that lie outside the payload (offset, value), taken
  // from the final file: a later patch may put back what an earlier one
  // changed.
  std::vector<std::pair<size_t, uint8_t>> structural;
  bool touchesPayload = false;
  for (size_t at = 0; at < file.size(); ++at) {
    if (file[at] == sound.File[at]) continue;
    if (InPayload(sound.Payload, at))
      touchesPayload = true;
    else
      structural.emplace_back(at, file[at]);
  }
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  WriteAll(fs, kBlocksPath, file.data(), file.size());
  TzkBufferManager manager("");
  bool flagged = false;
  const std::optional<std::vector<uint8_t>> content = ReadWorkload(manager, sound, &flagged);
  if (content && *content != sound.Content && !flagged) {
    // Other data, and the checker calls the table sound: only damage to
    // stored values may do that.
    std::vector<uint8_t> withoutPayload = sound.File;
    for (const auto& [at, value] : structural) withoutPayload[at] = value;
    WriteAll(fs, kBlocksPath, withoutPayload.data(), withoutPayload.size());
    const std::optional<std::vector<uint8_t>> alone = ReadWorkload(manager, sound, nullptr);
    if (!touchesPayload || !alone || *alone != sound.Content)
      throw EzkFuzzFinding("table_blocks: other data read while the checker finds the table sound");
    WriteAll(fs, kBlocksPath, file.data(), file.size());
  }
  if (!change) return 0;
  // Changes on the damaged table end only with engine errors.
  try {
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, sound.Dictionary, kBlocksPath, kWorkloadEngines);
    TzkTestTransaction t(manager, false, true);
    try {
      for (int32_t id = 1; id <= 16; id += 5) {
        Step([&] { static_cast<void>(zkWorkloadUpdate(*table, t, zkWorkloadRecord(id, 12))); });
        Step([&] { static_cast<void>(zkWorkloadDelete(*table, t, id + 1)); });
        Step([&] { zkWorkloadInsert(*table, t, zkWorkloadRecord(100 + id, 13)); });
      }
      t.Commit();
    } catch (const EzkBaseException&) {
      if (!t.Ended()) Step([&] { t.Rollback(); });
    }
    try {
      static_cast<void>(zkCheckTable(*table));
    } catch (const EzkBaseException& e) {
      throw EzkFuzzFinding(std::string("table_blocks: the checker raised: ") + e.what());
    }
  } catch (const EzkBaseException&) {
  }
  return 0;
}
