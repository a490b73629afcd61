/*
 * Creates, opens and closes table files, and wraps one in a TzkTestTable together with its block
 * access and the engines asked for. The engines work through the access and the access through the
 * file, so they are built in the order file, access, engines and taken down in reverse. Files are
 * also known to the buffer manager, so closing one includes removing it there. Creation runs in a
 * single transaction that covers the header and the engines' first blocks.
 */
#include "zksrTestTable.h"

#include <exception>

#include "zksrTestTransaction.h"

namespace {

// The engine version stamped into new files.
constexpr int32_t kCreatingVersion = 20000;

// Closes the file (an engine error is dropped: the caller is already on an
// error path, or in a destructor) and forgets it.
void Forget(TzkBufferManager& manager, TzkBaseFile& file) {
  try {
    file.Close();
  } catch (const EzkBaseException&) {
  }
  // Removed even when closing failed, and before the caller destroys the file object, so the
  // manager is not left with a dangling reference.
  manager.RemoveFile(file);
}

// A new file object of the options, opened exclusive (made anew).
std::unique_ptr<TzkBaseFile> NewTableFile(TzkBufferManager& manager, const std::string& path,
                                          const TzkTableFileOptions& options, int32_t currentOwnerId) {
  std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(path, true, &manager);
  file->SetFlags(options.Flags);
  file->SetSizeIndex(options.SizeIndex);
  file->SetEncryptionEngineName(options.Encryption);
  file->SetCreatingVersion(kCreatingVersion);
  // A negative ID means the file belongs to no dictionary and the value is left alone;
  // zkCreateTableFile passes -1 for this.
  if (currentOwnerId >= 0) file->SetCurrentBlockOwnerID(currentOwnerId);
  if (options.GrowSize > 0) file->SetGrowSize(options.GrowSize);
  if (options.Transactions) file->SetTransactionManager(options.Transactions);
  file->Open(zkAccessReadWrite, zkShareExclusive, true, false);
  return file;
}

}  // namespace

std::unique_ptr<TzkBaseFile> zkCreateTableFile(TzkBufferManager& manager, const std::string& path,
                                               const TzkTableFileOptions& options) {
  std::unique_ptr<TzkBaseFile> file = NewTableFile(manager, path, options, -1);
  try {
    // Declared inside the try block, so the transaction is already destroyed when the handler
    // closes the file.
    TzkTestTransaction t(manager, false, options.SyncAtCommit);
    file->InitNewHeader(t, options.Keys, options.Signature);
    t.Commit();
  } catch (...) {
    Forget(manager, *file);
    throw;
  }
  return file;
}

std::unique_ptr<TzkBaseFile> zkOpenTableFile(TzkBufferManager& manager, const std::string& path,
                                             const TzkKeyList& keys, uint8_t access, uint8_t share) {
  std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(path, true, &manager);
  file->Open(access, share, false, false);
  try {
    TzkBlockRelease release;
    // Reading the header at once makes a file that cannot be used with these keys fail here, while
    // it can still be closed and forgotten. The block is released at the end of the try block,
    // before the handler runs.
    manager.OpenHeaderBlock(*file, nullptr, release, false, keys);
  } catch (...) {
    Forget(manager, *file);
    throw;
  }
  return file;
}

void zkCloseTableFile(TzkBufferManager& manager, std::unique_ptr<TzkBaseFile>& file) {
  if (!file) return;
  std::exception_ptr error;
  try {
    file->Close();
  } catch (...) {
    // The error is held back until the file has been removed and destroyed, then raised again. The
    // caller's pointer is empty either way, so a second call does nothing.
    error = std::current_exception();
  }
  manager.RemoveFile(*file);
  file.reset();
  if (error) std::rethrow_exception(error);
}

// ---- Table ---------------------------------------------------------------------------

TzkTestTable::TzkTestTable(TzkBufferManager& manager, const TzkDataDictionary& dictionary,
                           std::unique_ptr<TzkBaseFile> file)
    : manager_(manager), dictionary_(dictionary), file_(std::move(file)) {
  access_ = std::make_unique<TzkBlockAccess>(*file_, 0, "table", nullptr);
  accesses_[0] = access_.get();
}

std::unique_ptr<TzkTestTable> TzkTestTable::Create(TzkBufferManager& manager, const TzkDataDictionary& dictionary,
                                                   const std::string& path, uint8_t engines,
                                                   const TzkTableFileOptions& options) {
  // Blocks carry the ids of the dictionary's parts; a larger one is damage.
  std::unique_ptr<TzkTestTable> table(
      new TzkTestTable(manager, dictionary, NewTableFile(manager, path, options, dictionary.GetCurrentID())));
  // Declared outside the try block so the handler can roll it back, and after the table so that it
  // is destroyed first.
  TzkTestTransaction t(manager, false, options.SyncAtCommit);
  try {
    table->File().InitNewHeader(t, options.Keys, options.Signature);
    table->MakeEngines(engines, &t);
    t.Commit();
  } catch (...) {
    table->EndEngines();
    // Commit may have ended the transaction before it raised. An error from the rollback is
    // dropped, so the caller sees the one that caused it.
    if (!t.Ended()) {
      try {
        t.Rollback();
      } catch (...) {
      }
    }
    throw;
  }
  return table;
}

std::unique_ptr<TzkTestTable> TzkTestTable::Open(TzkBufferManager& manager, const TzkDataDictionary& dictionary,
                                                 const std::string& path, uint8_t engines,
                                                 const TzkTableFileOptions& options) {
  std::unique_ptr<TzkBaseFile> file = zkOpenTableFile(manager, path, options.Keys);
  // Set before the engines are made, so that they already work with the dictionary's ID limit.
  file->SetCurrentBlockOwnerID(dictionary.GetCurrentID());
  if (options.Transactions) file->SetTransactionManager(options.Transactions);
  std::unique_ptr<TzkTestTable> table(new TzkTestTable(manager, dictionary, std::move(file)));
  table->MakeEngines(engines, nullptr);
  return table;
}

// Create passes its transaction, so the engines can write their first blocks; Open passes null for
// a file that already has them. Records come first because the index engine is given the record
// engine, or null if none was asked for.
void TzkTestTable::MakeEngines(uint8_t engines, TzkBaseTransaction* transaction) {
  if (engines & zkTableRecords)
    records_ = TzkBaseRecordEngine::CreateForDictionary(dictionary_, Accesses(), transaction);
  if (engines & zkTableIndices)
    indices_ = TzkBaseIndicesEngine::CreateForDictionary(dictionary_, Accesses(), false, transaction, records_.get());
  if (engines & zkTableBlobs) blobs_ = TzkBaseBlobEngine::CreateForDictionary(dictionary_, Accesses(), transaction);
}

void TzkTestTable::EndEngines() noexcept {
  // The reverse of the order in MakeEngines: the index engine holds a pointer to the record engine
  // and must go before it.
  blobs_.reset();
  indices_.reset();
  records_.reset();
}

void TzkTestTable::Close() {
  EndEngines();
  access_.reset();
  accesses_[0] = nullptr;
  // Leaves file_ empty even if it raises, so the destructor does not close the file a second time.
  zkCloseTableFile(manager_, file_);
}

TzkTestTable::~TzkTestTable() {
  EndEngines();
  access_.reset();
  if (!file_) return;
  // Errors are dropped because one leaving a destructor would end the program; callers who need
  // them use Close.
  try {
    file_->Close();
  } catch (...) {
  }
  manager_.RemoveFile(*file_);
}
