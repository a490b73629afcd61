#include "zkseStorageFuzzEntries.h"

#include <cstring>
#include <functional>
#include <memory>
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

void ExerciseTableFile(TzkBufferManager& manager, TzkBaseFile& file) {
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
  for (int32_t id = 1; id <= 40; ++id) {
    Step([&] {
      TzkBlockAccess sub(file, id, "fuzz", &main);
      std::unique_ptr<TzkBaseFileHeaderAccess> header = sub.OpenHeader(nullptr, false);
      header->FindSection("Data", 16, true, false);
    });
  }
  // Changes in one transaction, committed when they all worked.
  TzkTestTransaction t(manager);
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
  WriteAll(fs, path, data, size);
  TzkBufferManager manager("");
  for (int pass = 0; pass < 2; ++pass) {
    std::unique_ptr<TzkBaseFile> file;
    try {
      file = zkOpenTableFile(manager, path);
    } catch (const EzkBaseException&) {
      // The second pass opens what the first one committed.
      break;
    }
    Step([&] { ExerciseTableFile(manager, *file); });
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
