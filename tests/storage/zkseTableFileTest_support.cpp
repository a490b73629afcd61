#include <cstring>
#include <mutex>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseTableFileTestSupport.h"

// ---- Units ----------------------------------------------------------------------------

TzkTableFileUnits::TzkTableFileUnits() {
  zkseHeaderAccessInit();
  zkseStreamEngineSimpleInit();
  zksdRegisterDataDictionary();
}

TzkTableFileUnits::~TzkTableFileUnits() {
  zksdUnregisterDataDictionary();
  zkseStreamEngineSimpleShutdown();
  zkseHeaderAccessShutdown();
}

TzkErrorCode zkErrorCodeOf(const std::function<void()>& op, std::string* message) {
  try {
    op();
  } catch (const EzkBaseException& e) {
    if (message) *message = e.what();
    return e.GetErrorCode();
  }
  return 0;
}

// ---- Fixture --------------------------------------------------------------------------

TableFileTest::~TableFileTest() {
  accesses_.clear();
  for (auto& f : files_) {
    if (!f) continue;
    try {
      f->Close();
    } catch (...) {
    }
    manager_.RemoveFile(*f);
  }
  files_.clear();
}

TzkBaseFile& TableFileTest::Create(const std::string& path, uint8_t sizeIndex, const std::string& encryption,
                                   const TzkKeyList& keys) {
  std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(path, true, &manager_);
  file->SetSizeIndex(sizeIndex);
  file->SetEncryptionEngineName(encryption);
  file->SetCreatingVersion(20000);
  file->Open(zkAccessReadWrite, zkShareExclusive, true, false);
  TzkTestTransaction t(manager_);
  file->InitNewHeader(t, keys, zkSigHeaderV2);
  t.Commit();
  files_.push_back(std::move(file));
  return *files_.back();
}

TzkBaseFile& TableFileTest::Open(const std::string& path, const TzkKeyList& keys) {
  std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(path, true, &manager_);
  file->Open(zkAccessReadWrite, zkShareExclusive, false, false);
  try {
    TzkBlockRelease release;
    manager_.OpenHeaderBlock(*file, nullptr, release, false, keys);
  } catch (...) {
    try {
      file->Close();
    } catch (...) {
    }
    manager_.RemoveFile(*file);
    throw;
  }
  files_.push_back(std::move(file));
  return *files_.back();
}

void TableFileTest::Close(TzkBaseFile& file) {
  std::erase_if(accesses_, [&](const std::unique_ptr<TzkBlockAccess>& a) { return &a->File() == &file; });
  for (auto& f : files_) {
    if (f.get() != &file) continue;
    f->Close();
    manager_.RemoveFile(*f);
    f.reset();
  }
  std::erase_if(files_, [](const std::unique_ptr<TzkBaseFile>& f) { return !f; });
}

TzkBaseFile& TableFileTest::Reopen(TzkBaseFile& file, const TzkKeyList& keys) {
  const std::string path = file.FileName();
  Close(file);
  return Open(path, keys);
}

TzkBlockAccess& TableFileTest::MainAccess(TzkBaseFile& file) {
  for (auto& a : accesses_)
    if (&a->File() == &file && a->SubEngineId() == 0 && !a->MainAccess()) return *a;
  accesses_.push_back(std::make_unique<TzkBlockAccess>(file, 0, "T", nullptr));
  return *accesses_.back();
}

TzkBlockAccess& TableFileTest::SubAccess(TzkBaseFile& file, int32_t id) {
  TzkBlockAccess& main = MainAccess(file);
  for (auto& a : accesses_)
    if (&a->File() == &file && a->SubEngineId() == id && a->MainAccess()) return *a;
  accesses_.push_back(std::make_unique<TzkBlockAccess>(file, id, "T", &main));
  return *accesses_.back();
}

std::vector<uint8_t> TableFileTest::ReadRaw(const std::string& path, int64_t offset, size_t count) {
  std::unique_ptr<IzkFile> h = fs_.Open(path, TzkOpenOptions{});
  std::vector<uint8_t> bytes(count);
  h->ReadExactAt(bytes.data(), count, offset);
  return bytes;
}

void TableFileTest::WriteRaw(const std::string& path, int64_t offset, const void* bytes, size_t count) {
  TzkOpenOptions options;
  options.Access = TzkFileAccess::ReadWrite;
  std::unique_ptr<IzkFile> h = fs_.Open(path, options);
  h->WriteAt(bytes, count, offset);
  h->DataSync();
  h->Close();
}

void TableFileTest::PatchInt32(const std::string& path, int64_t offset, int32_t value) {
  uint8_t bytes[4];
  zkStoreLEInt32(bytes, value);
  WriteRaw(path, offset, bytes, 4);
}

// ---- Fuzz entry -----------------------------------------------------------------------

namespace {

// Runs one step; a coded engine error ends the step only.
void Step(const std::function<void()>& op) {
  try {
    op();
  } catch (const EzkBaseException&) {
  }
}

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
    Step([&] { engine->ListStreams(nullptr, names); });
    for (int32_t i = 0; i < names.Count(); ++i) {
      Step([&] {
        TzkMemoryStream stream;
        engine->ReadStream(nullptr, names.Get(i), stream);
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
      engine->WriteStream(t, "Fuzz", stream);
      engine->WriteStream(t, "DICT", stream);
      if (names.Count() > 0) engine->DeleteStream(t, names.Get(0));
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
  TzkTableFileUnits units;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  const std::string path = "/fuzz.zk1";
  {
    TzkOpenOptions options;
    options.Access = TzkFileAccess::ReadWrite;
    options.Creation = TzkFileCreation::CreateAlways;
    std::unique_ptr<IzkFile> h = fs.Open(path, options);
    if (size > 0) h->WriteAt(data, size, 0);
    h->DataSync();
    h->Close();
  }
  TzkBufferManager manager("");
  for (int pass = 0; pass < 2; ++pass) {
    std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(path, true, &manager);
    bool opened = false;
    try {
      file->Open(zkAccessReadWrite, zkShareExclusive, false, false);
      TzkBlockRelease release;
      manager.OpenHeaderBlock(*file, nullptr, release, false, {});
      release.Release();
      opened = true;
      ExerciseTableFile(manager, *file);
    } catch (const EzkBaseException&) {
    }
    Step([&] { file->Close(); });
    manager.RemoveFile(*file);
    // The second pass opens what the first one committed.
    if (!opened) break;
  }
  return 0;
}
