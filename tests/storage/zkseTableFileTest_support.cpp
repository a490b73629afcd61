/*
 * Helpers for tests that work on table files: calls are run for their error code, files are
 * created, opened and closed on one shared manager, and raw bytes are read or patched in the file
 * system, past the open file objects. The fixture owns the files and block accesses in two lists.
 * An access refers to its file, so both the destructor and Close drop accesses before the file
 * they belong to.
 */
#include <cstring>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseTableFileTestSupport.h"
#include "zkseJournalTestSupport.h"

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
  // Accesses refer to the files below, so they go first. A file that fails to close must not throw
  // out of the destructor, and it is still removed from the manager.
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
  TzkTableFileOptions options;
  options.SizeIndex = sizeIndex;
  options.Encryption = encryption;
  options.Keys = keys;
  files_.push_back(zkCreateTableFile(manager_, path, options));
  return *files_.back();
}

TzkBaseFile& TableFileTest::Open(const std::string& path, const TzkKeyList& keys) {
  files_.push_back(zkOpenTableFile(manager_, path, keys));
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
  // The loop above just resets the entry; erasing it there would change the vector while it is
  // being walked.
  std::erase_if(files_, [](const std::unique_ptr<TzkBaseFile>& f) { return !f; });
}

TzkBaseFile& TableFileTest::Reopen(TzkBaseFile& file, const TzkKeyList& keys) {
  // Copied, because Close destroys the file that the reference names.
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
  // This may append to accesses_, so it runs before the search. The reference stays valid when the
  // vector grows, since the list holds pointers.
  TzkBlockAccess& main = MainAccess(file);
  for (auto& a : accesses_)
    if (&a->File() == &file && a->SubEngineId() == id && a->MainAccess()) return *a;
  accesses_.push_back(std::make_unique<TzkBlockAccess>(file, id, "T", &main));
  return *accesses_.back();
}

std::vector<uint8_t> TableFileTest::ReadRaw(const std::string& path, int64_t offset, size_t count) {
  return zkReadRaw(fs_, path, offset, count);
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
  // Stored low byte first: 1 becomes 01 00 00 00.
  zkStoreLEInt32(bytes, value);
  WriteRaw(path, offset, bytes, 4);
}
