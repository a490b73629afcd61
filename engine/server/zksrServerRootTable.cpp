#include "zksrServerRootTable.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <typeinfo>
#include <cstddef>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "zkllExceptionStrings.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zkseFulltextEngine.h"
#include "zkseRecordEngineStatic.h"
#include "zksrServerDataDictStorage.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrStreamEngineBase.h"
#include "zksrServerTableCursorIndexes.h"
#include "zksrServerTransaction.h"

namespace {

// Unnamed tables: " UnnamedTable_<object number>_<sequence>".
std::atomic<uint64_t> gTableObjects{0};
std::atomic<uint64_t> gUnnamedSequence{0};

// Room for the prefix, two 20-digit numbers and the separator.
constexpr size_t kUnnamedTableNameRoom = 64;

// A new unnamed name written into `room`; its text in it.
std::string_view WriteUnnamedTableName(char (&room)[kUnnamedTableNameRoom]) noexcept {
  const uint64_t object = gTableObjects.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t sequence = gUnnamedSequence.fetch_add(1, std::memory_order_relaxed) + 1;
  constexpr std::string_view kPrefix = " UnnamedTable_";
  char* const end = room + kUnnamedTableNameRoom;
  char* next = std::copy(kPrefix.begin(), kPrefix.end(), room);
  next = std::to_chars(next, end, object).ptr;
  *next++ = '_';
  next = std::to_chars(next, end, sequence).ptr;
  return {room, static_cast<size_t>(next - room)};
}

std::string UnnamedTableName() {
  char room[kUnnamedTableNameRoom];
  return std::string(WriteUnnamedTableName(room));
}

TzkKeyList KeysOf(const TStringList& passwords) {
  TzkKeyList keys;
  keys.reserve(static_cast<size_t>(passwords.Count()));
  for (int32_t i = 0; i < passwords.Count(); i++) keys.push_back(passwords[i]);
  return keys;
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

const char* LockKind(bool exclusive) noexcept { return exclusive ? "exclusive" : "shared"; }

}  // namespace

// ---- Base table ---------------------------------------------------------------------------

TzkServerBaseTable::TzkServerBaseTable(TzkExtendableServerObject* parentObject, TzkServerRootTable* root,
                                       TzkServerBaseTable* parentTable, std::string name)
    : TzkLockedOptionsExtendableServerObject(parentObject),
      root_(root),
      parentTable_(parentTable),
      name_(std::move(name)) {}

TzkServerBaseTable::~TzkServerBaseTable() {
  TearDown();
  if (registered_) {
    if (TzkServerFolder* folder = root_->Folder()) folder->Engine().CountTable(-1);
  }
}

void TzkServerBaseTable::Register() noexcept {
  if (registered_) return;
  if (TzkServerFolder* folder = root_->Folder()) folder->Engine().CountTable(1);
  registered_ = true;
}

std::string TzkServerBaseTable::ObjectName() const {
  return parentTable_ ? parentTable_->ObjectName() + ":" + name_ : name_;
}

TzkErrorCode TzkServerBaseTable::ResolveTableName(std::string_view path, TzkServerBaseTable*& table) {
  table = nullptr;
  TzkServerBaseTable* current = this;
  while (!path.empty()) {
    const size_t colon = path.find(':');
    const std::string_view piece = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (piece == ".") continue;
    if (piece == "..") {
      if (!current->parentTable_)
        return EzkBaseException::ParkError(
            zkErrTableNotFound,
            std::string(SzkStdTextPlaceholder) + " No parent for table " + Quoted(current->ObjectName()));
      current = current->parentTable_;
      continue;
    }
    auto it = current->childNames_.find(piece);
    if (it == current->childNames_.end())
      return EzkBaseException::ParkError(zkErrTableNotFound, std::string(SzkStdTextPlaceholder) +
                                                                 " No child table called " + Quoted(piece) +
                                                                 " in table " + Quoted(current->ObjectName()));
    current = it->second;
  }
  table = current;
  return 0;
}

void TzkServerBaseTable::AddCursor(TzkTableCursorEntry& cursor) {
  TzkPadlockGuard guard(padlock_);
  cursor.prev_ = lastCursor_;
  cursor.next_ = nullptr;
  if (lastCursor_) lastCursor_->next_ = &cursor;
  else firstCursor_ = &cursor;
  lastCursor_ = &cursor;
  cursorCount_.fetch_add(1, std::memory_order_release);
}

void TzkServerBaseTable::RemoveCursor(TzkTableCursorEntry& cursor) noexcept {
  TzkPadlockGuard guard(padlock_);
  WaitForOtherCloseCalls(cursor, guard);
  if (closeCallsInFlight_.load(std::memory_order_acquire) != 0) {
    // This thread's own call of its callback keeps its note without the
    // cursor: another cursor made at the same address is not that call's.
    TzkMutexGuard calls(closeCallsLock_);
    for (TCloseCall& call : closeCalls_)
      if (call.cursor == &cursor) call.cursor = nullptr;
  }
  if (cursor.prev_) cursor.prev_->next_ = cursor.next_;
  else if (firstCursor_ == &cursor) firstCursor_ = cursor.next_;
  else return;  // not listed
  if (cursor.next_) cursor.next_->prev_ = cursor.prev_;
  else lastCursor_ = cursor.prev_;
  cursor.prev_ = cursor.next_ = nullptr;
  if (!std::exchange(cursor.uncounted_, false)) cursorCount_.fetch_sub(1, std::memory_order_release);
}

// The list's length, kept beside it under the padlock: read without it (a
// kept result's refill asks several times per statement), as the padlocked
// walk's answer it is the count at one moment, which the caller's own
// cursors alone can change.
int32_t TzkServerBaseTable::CursorCount() const { return cursorCount_.load(std::memory_order_acquire); }

TzkBlockAccessList TzkServerBaseTable::Accesses() noexcept { return TzkBlockAccessList(accessList_); }

void TzkServerBaseTable::MakeAccesses() {
  // Only files without an access get one: engines made earlier (the stream
  // engine of an opening table) keep theirs.
  TzkServerRootTable& root = *root_;
  const bool nested = parentTable_ != nullptr;
  const int32_t id = nested && descriptor_ ? descriptor_->GetID() : 0;
  for (int32_t i = static_cast<int32_t>(accesses_.size()); i < root.FileCount(); i++) {
    TzkBaseFile* file = root.File(i);
    TzkBlockAccess* main = nested ? root.accessList_.at(static_cast<size_t>(i)) : nullptr;
    accesses_.push_back(std::make_unique<TzkBlockAccess>(*file, id, root.OwnName(), main));
    accessList_.push_back(accesses_.back().get());
  }
}

void TzkServerBaseTable::SetUp(const TzkBaseTableDescriptor& descriptor, TzkBaseTransaction* transaction) {
  descriptor_ = &descriptor;
  fields_ = descriptor.GetFieldsDescriptor();
  recordLength_ = fields_ ? fields_->GetRecordLength() : 0;
  blobFields_.clear();
  autoIncField_ = -1;
  rowVersionField_ = -1;
  if (fields_) {
    fields_->GetBlobFields(&blobFields_);
    int32_t index;
    if (fields_->FindAutoIncField(index)) autoIncField_ = index;
    if (fields_->FindRecRevField(index)) rowVersionField_ = index;
  }
  if (accesses_.empty()) MakeAccesses();
  blobEngine_ = TzkBaseBlobEngine::CreateForDictionary(descriptor, Accesses(), transaction);
  recordEngine_ = TzkBaseRecordEngine::CreateForDictionary(descriptor, Accesses(), transaction);
  if (root_) root_->NoteContentChange();
  autoIncEngine_ = TzkBaseAutoIncEngine::CreateForDictionary(descriptor, Accesses(), transaction);
  indicesEngine_ =
      TzkBaseIndicesEngine::CreateForDictionary(descriptor, Accesses(), false, transaction, recordEngine_.get());
  fulltextEngine_ = TzkFulltextTableEngine::CreateForTable(descriptor, Accesses(), transaction, indicesEngine_.get());
  if (const TzkTablesDescriptor* tables = descriptor.GetTablesDescriptor()) {
    for (int32_t i = 0; i < tables->GetCount(); i++) {
      const TzkNestedTableDescriptor& nested = *tables->GetItem(i);
      std::unique_ptr<TzkServerBaseTable> child(new TzkServerBaseTable(this, root_, this, nested.GetName()));
      child->descriptor_ = &nested;
      child->MakeAccesses();
      if (!childNames_.emplace(nested.GetName(), child.get()).second)
        throw EzkBaseException(zkErrNameNotUnique, zkFormat("Duplicated table name: %s", nested.GetName()));
      TzkServerBaseTable& added = *child;
      children_.push_back(std::move(child));
      added.SetUp(nested, transaction);
      added.Register();
    }
  }
}

void TzkServerBaseTable::TearDown() noexcept {
  // Nested tables first (newest first), then the engines in reverse order
  // of creation, then the block accesses.
  while (!children_.empty()) children_.pop_back();
  childNames_.clear();
  fulltextEngine_.reset();
  droppedIndicesEngines_.clear();
  indicesEngine_.reset();
  autoIncEngine_.reset();
  recordEngine_.reset();
  blobEngine_.reset();
  accessList_.clear();
  accesses_.clear();
  descriptor_ = nullptr;
  fields_ = nullptr;
}

void TzkServerBaseTable::InitRowVersion(void* record) const {
  if (rowVersionField_ < 0 || !fields_) return;
  if (fields_->IsFieldNull(rowVersionField_, record)) {
    const uint32_t zero = 0;
    fields_->SetFieldValue(rowVersionField_, record, &zero);
  }
}

TzkErrorCode TzkServerBaseTable::BumpRowVersion(const void* stored, void* record) const {
  if (rowVersionField_ < 0 || !fields_) return 0;
  auto read = [&](const void* buffer) {
    uint32_t value = 0;
    bool isNull = false;
    fields_->GetFieldValue(rowVersionField_, buffer, &value, isNull);
    return isNull ? 0u : value;
  };
  const uint32_t old = read(stored);
  if (old != read(record)) return EzkBaseException::ParkError(zkErrRecordChanged, {});
  const uint32_t next = old + 1;
  fields_->SetFieldValue(rowVersionField_, record, &next);
  return 0;
}

void TzkServerBaseTable::NotifyTransactionEnd(TzkBaseTransaction& transaction) {
  if (blobEngine_) blobEngine_->AfterRollback(transaction);
  if (recordEngine_) recordEngine_->AfterRollback(transaction);
  if (indexChangesInTransaction_.load(std::memory_order_acquire) && this == root_)
    zkRestoreIndexesAfterRollback(*root_, transaction);
  for (const auto& child : children_) child->NotifyTransactionEnd(transaction);
}

void TzkServerBaseTable::EndTransactionInContainers(const IzkLockTransaction& transaction) {
  lockContainer_.EndTransaction(&transaction);
  for (const auto& child : children_) child->EndTransactionInContainers(transaction);
}

bool TzkServerBaseTable::CanCloseCursors(bool callCloseCallbacks, bool onlyWaiting) {
  std::vector<TzkTableCursorEntry*> called;
  struct TCloseRequest {
    std::atomic<int32_t>* count;
    ~TCloseRequest() {
      if (count) count->fetch_sub(1, std::memory_order_acq_rel);
    }
  } request{callCloseCallbacks ? &closeRequests_ : nullptr};
  if (callCloseCallbacks) closeRequests_.fetch_add(1, std::memory_order_acq_rel);
  TzkPadlockGuard guard(padlock_);
  if (callCloseCallbacks) {
    for (;;) {
      TzkTableCursorEntry* next = nullptr;
      for (TzkTableCursorEntry* c = firstCursor_; c; c = c->next_)
        if (c->HasCloseCallback() && (!onlyWaiting || c->WaitsForReuse()) &&
            std::find(called.begin(), called.end(), c) == called.end()) {
          next = c;
          break;
        }
      if (!next) break;
      called.push_back(next);
      void* data = nullptr;
      TzkAbstractCursor* cursor = nullptr;
      const TzkCursorCloseCallback callback = next->CloseCallbackOf(data, cursor);
      // The callback closes the cursor, which leaves this list under the
      // padlock: it must not be held meanwhile. The call is noted first:
      // until it ends, the cursor's owner on another thread neither changes
      // the callback nor frees the cursor (WaitForOtherCloseCalls), so what
      // `data` points at stays.
      BeginCloseCall(*next);
      guard.Unlock();
      {
        struct TCallEnd {
          TzkServerBaseTable& table;
          ~TCallEnd() { table.EndCloseCall(); }
        } end{*this};
        if (callback) static_cast<void>(callback(data, cursor));
        else next->CallCloseCallback();
      }
      guard.Lock();
    }
  }
  if (firstCursor_) return false;
  guard.Unlock();
  for (const auto& child : children_)
    if (!child->CanCloseCursors(callCloseCallbacks, onlyWaiting)) return false;
  return true;
}

void TzkServerBaseTable::BeginCloseCall(const TzkTableCursorEntry& cursor) {
  TzkMutexGuard calls(closeCallsLock_);
  closeCalls_.push_back({&cursor, zkCurrentThreadId()});
  closeCallsInFlight_.fetch_add(1, std::memory_order_acq_rel);
}

void TzkServerBaseTable::EndCloseCall() noexcept {
  const uint32_t thread = zkCurrentThreadId();
  {
    TzkMutexGuard calls(closeCallsLock_);
    // A thread's calls nest (a callback may free cursors whose tables then
    // ask their own cursors): its last note here is this call's.
    for (size_t i = closeCalls_.size(); i-- > 0;) {
      if (closeCalls_[i].thread != thread) continue;
      closeCalls_.erase(closeCalls_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    closeCallsInFlight_.fetch_sub(1, std::memory_order_acq_rel);
  }
  closeCallsEnded_.notify_all();
}

bool TzkServerBaseTable::OtherThreadCalls(const TzkTableCursorEntry& cursor, uint32_t thread) const noexcept {
  for (const TCloseCall& call : closeCalls_)
    if (call.cursor == &cursor && call.thread != thread) return true;
  return false;
}

void TzkServerBaseTable::WaitForOtherCloseCalls(const TzkTableCursorEntry& cursor, TzkPadlockGuard& guard) {
  // Notes are added under the padlock, which the caller holds: none now
  // means none until the caller lets it go.
  if (closeCallsInFlight_.load(std::memory_order_acquire) == 0) return;
  const uint32_t thread = zkCurrentThreadId();
  for (;;) {
    {
      TzkMutexGuard calls(closeCallsLock_);
      if (!OtherThreadCalls(cursor, thread)) return;
    }
    // The call may need the padlock (its callback closes cursors of this
    // table): let go of it while waiting, and look again once it is back.
    guard.Unlock();
    {
      TzkMutexGuard calls(closeCallsLock_);
      closeCallWaiters_.fetch_add(1, std::memory_order_acq_rel);
      closeCallsEnded_.wait(calls.Lock(), [&] { return !OtherThreadCalls(cursor, thread); });
      closeCallWaiters_.fetch_sub(1, std::memory_order_acq_rel);
    }
    guard.Lock();
  }
}

// ---- Root table ---------------------------------------------------------------------------

TzkServerRootTable::TzkServerRootTable(TzkServerFolder* folder, uint8_t kind, uint8_t accessMode, uint8_t shareMode,
                                       std::string_view name, TzkBufferManager* manager,
                                       std::unique_ptr<TzkServerDataDict> dictionary)
    : TzkServerBaseTable(folder, this, nullptr, name.empty() ? UnnamedTableName() : std::string(name)),
      folder_(folder),
      manager_(manager ? manager : folder ? &folder->BufferManager() : nullptr),
      kind_(kind),
      accessMode_(accessMode),
      shareMode_(shareMode),
      dictionary_(dictionary ? std::move(dictionary) : std::make_unique<TzkServerDataDict>()) {
  if (folder_) {
    TzkPadlockGuard guard(folder_->TableLock());
    folder_->AddTable(OwnName(), this);
    inFolder_ = true;
  }
  Register();
}

namespace {

// Dictionaries of cursors' temporary tables that are gone, by the stream
// bytes they were loaded from or the layout they were made for (and still
// hold unchanged), for the next such table made from the same bytes or
// for the same layout: loading a dictionary (a descriptor object per item,
// each read by class name) was about a third of making a one-row result
// table. Per thread, so without a lock; a few only.
struct TSpareDictionary {
  std::string Key;
  std::unique_ptr<TzkServerDataDict> Dictionary;
};
constexpr size_t kSpareDictionaries = 8;
thread_local std::vector<TSpareDictionary> tSpareDictionaries;

// The kinds of spare keys (their first byte).
constexpr char kSpareImage = 'I';
constexpr char kSpareLayout = 'L';

}  // namespace

std::unique_ptr<TzkServerDataDict> TzkServerRootTable::TakeSpareDictionary(std::string_view key) {
  std::vector<TSpareDictionary>& spares = tSpareDictionaries;
  for (size_t i = spares.size(); i-- > 0;) {
    if (spares[i].Key != key) continue;
    std::unique_ptr<TzkServerDataDict> taken = std::move(spares[i].Dictionary);
    spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(i));
    return taken;
  }
  return nullptr;
}

std::unique_ptr<TzkServerDataDict> TzkServerRootTable::TakeSpareLayoutDictionary(std::string_view layout) {
  if (layout.empty() || tSpareDictionaries.empty()) return nullptr;
  std::string key;
  key.reserve(layout.size() + 1);
  key += kSpareLayout;
  key += layout;
  return TakeSpareDictionary(key);
}

void TzkServerRootTable::SetSpareLayout(std::string layout) {
  spareKey_.clear();
  layoutGiven_ = !layout.empty();
  if (layout.empty()) return;
  spareKey_.reserve(layout.size() + 1);
  spareKey_ += kSpareLayout;
  spareKey_ += layout;
}

void TzkServerRootTable::KeepSpareDictionary() noexcept {
  // Only a dictionary as it was made: read-only ever since (a change ends
  // the read-only period it was made in).
  if (spareKey_.empty() || kind_ != zkRootTableCursorTemp || !dictionary_->IsReadOnly() ||
      dictionary_->ReadOnlyPeriod() != madePeriod_)
    return;
  try {
    std::vector<TSpareDictionary>& spares = tSpareDictionaries;
    if (spares.size() >= kSpareDictionaries) spares.erase(spares.begin());
    spares.push_back({std::move(spareKey_), std::move(dictionary_)});
  } catch (...) {
    // Without room the dictionary simply goes with the table.
  }
}

void TzkServerRootTable::KeepDictionaryAsMade() {
  if (kind_ != zkRootTableCursorTemp || !unwrittenImage_.empty()) return;
  TzkMemoryStream bytes;
  dictionary_->SaveToStream(bytes, zkEngineVersion);
  unwrittenImage_.assign(static_cast<const char*>(bytes.Memory()), static_cast<size_t>(bytes.Size()));
}

TzkServerRootTable::~TzkServerRootTable() {
  zkAssertReport(UseCount() == 0, "A root table was freed while in use");
  // The private transaction's copies and its link go while the files and
  // the engines (whose holds it may still name) are there.
  privateTransaction_.reset();
  // A close failure has been reported as far as it can be.
  if (CloseFiles() == 0 && dictionary_) KeepSpareDictionary();
  if (inFolder_) {
    TzkPadlockGuard guard(folder_->TableLock());
    folder_->RemoveTable(OwnName(), this);
  }
}

TzkBaseServerEngine* TzkServerRootTable::GetServerEngine() const noexcept {
  return folder_ ? folder_->GetServerEngine() : nullptr;
}

TzkBufferManager& TzkServerRootTable::BufferManager() const {
  zkAssert(manager_ != nullptr, "A root table without buffer manager");
  return *manager_;
}

std::string TzkServerRootTable::FileName(int32_t number) const {
  std::string extension;
  if (number == 0) {
    extension = folder_ ? folder_->TableExtension() : std::string("zk1");
  } else {
    const TzkFilesDescriptor* files = dictionary_->GetFilesDescriptor();
    extension = files->GetFile(number)->GetExtension();
  }
  if (folder_) return folder_->TableFileName(OwnName(), extension);
  return OwnName() + "." + extension;
}

std::unique_ptr<TzkBaseFile> TzkServerRootTable::NewFileObject(int32_t number) const {
  std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(FileName(number), true, manager_);
  if (folder_) file->SetTransactionManager(&folder_->TransactionMgr());
  return file;
}

// ---- Creating ----

TzkErrorCode TzkServerRootTable::CreateFiles(TzkBaseTransaction* transaction, const TStringList& passwords,
                                             uint8_t fileFlags, const TzkDataDictionary& dictionary,
                                             uint8_t openFlag) {
  try {
    DoCreateFiles(transaction, passwords, fileFlags, dictionary, openFlag);
    // The new names are durable before success is reported.
    if (kind_ == zkRootTableDisk && folder_ && !folder_->IsInMemory()) zkFileSystem().SyncFolder(folder_->Path());
    return 0;
  } catch (...) {
    const TzkErrorCode code = HandleCurrentException();
    try {
      CloseAllFiles();
    } catch (...) {
    }
    // Temporary tables never leave files; a disk table leaves none either.
    if (kind_ == zkRootTableDisk) DeleteFiles();
    return code;
  }
}

void TzkServerRootTable::DoCreateFiles(TzkBaseTransaction* transaction, const TStringList& passwords,
                                       uint8_t fileFlags, const TzkDataDictionary& dictionary, uint8_t openFlag) {
  CloseAllFiles();
  openFlag_ = openFlag;
  const bool cursorTemp = kind_ == zkRootTableCursorTemp;
  // A cursor's temporary table (a statement's result, made per execution)
  // copies a dictionary it is given through the stream bytes (the source's
  // kept image when it has one: no serialisation of the source). A
  // dictionary that an earlier such table loaded from the same bytes and
  // left unchanged is taken as it is instead (TakeSpareDictionary). Made
  // on its own dictionary (given to the constructor), it copies nothing.
  std::string image;
  unwrittenImage_.clear();
  // Only a layout given for this making (SetSpareLayout) keys the own
  // dictionary.
  std::string spareKey = std::exchange(layoutGiven_, false) ? std::move(spareKey_) : std::string();
  spareKey_.clear();
  // The dictionary passed the checks as it is (loaded from the bytes, or
  // taken read-only: checked when it was first made).
  bool checked = false;
  const bool ownDictionary = &dictionary == dictionary_.get();  // a table may be made anew from its own
  if (!ownDictionary) {
    spareKey.clear();
    if (cursorTemp) {
      if (const std::string* kept = dictionary.KeptStreamImage(zkEngineVersion)) {
        image = *kept;
      } else {
        TzkMemoryStream bytes;
        dictionary.SaveToStream(bytes, zkEngineVersion);
        image.assign(static_cast<const char*>(bytes.Memory()), static_cast<size_t>(bytes.Size()));
      }
      bool taken = false;
      if (passwords.Count() == 0 && dictionary.GetBaseName().empty()) {
        spareKey.reserve(image.size() + 1);
        spareKey += kSpareImage;
        spareKey += image;
        if (std::unique_ptr<TzkServerDataDict> spare = TakeSpareDictionary(spareKey)) {
          dictionary_ = std::move(spare);
          taken = true;
        }
      }
      if (!taken) {
        dictionary_->MakeWritable();
        dictionary_->Clear(true);
        TzkStaticMemoryStream bytes(static_cast<const void*>(image.data()), static_cast<int64_t>(image.size()));
        dictionary_->LoadFromStream(bytes, dictionary.GetBaseName());
      }
      checked = true;
    } else {
      dictionary_->MakeWritable();
      dictionary_->Clear(true);
      dictionary_->Assign(&dictionary);
    }
  } else if (cursorTemp && dictionary_->IsReadOnly()) {
    checked = true;
  } else {
    dictionary_->MakeWritable();
  }
  // A cursor's temporary table uses the smallest blocks whatever the
  // table its dictionary came from used.
  if (cursorTemp) {
    TzkFilesDescriptor& files = *dictionary_->GetFilesDescriptor();
    for (int32_t i = 0; i < files.GetFileCount(); ++i) {
      if (files.GetFile(i)->GetBlockSizeIndex() == 0) continue;
      dictionary_->MakeWritable();
      files.GetFile(i)->SetBlockSizeIndex(0);
      image.clear();
      checked = false;
    }
  }
  if (passwords.Count() > 0 && dictionary_->GetEncryptionEngine().empty()) {
    dictionary_->MakeWritable();
    dictionary_->SetEncryptionEngine(zkDefaultEngineName);
    image.clear();
    checked = false;
  }
  const TzkFilesDescriptor& fileDescs = *dictionary_->GetFilesDescriptor();
  const TzkKeyList keys = KeysOf(passwords);
  files_.clear();
  files_.resize(static_cast<size_t>(fileDescs.GetFileCount()));

  // Without a caller's transaction the files are made in one of their own.
  std::unique_ptr<TzkServerTransaction> own;
  if (!transaction) {
    own = std::make_unique<TzkServerTransaction>(BufferManager(), false, false, false, nullptr);
    transaction = own.get();
  }
  try {
    for (int32_t i = 0; i < fileDescs.GetFileCount(); i++) {
      files_[static_cast<size_t>(i)] = NewFileObject(i);
      TzkBaseFile& file = *files_[static_cast<size_t>(i)];
      const TzkFileDescriptor& fd = *fileDescs.GetFile(i);
      file.SetFlags(fileFlags);
      file.SetEncryptionEngineName(dictionary_->GetEncryptionEngine());
      if (const TzkBaseStreamDescriptor* stream = dictionary_->GetStreamDescriptor())
        file.SetStreamEngineName(stream->GetEngineName());
      file.SetInitialSize(static_cast<uint32_t>(std::max(fd.GetInitialSize(), 1)));
      file.SetGrowSize(static_cast<uint32_t>(std::max(fd.GetGrowSize(), 1)));
      file.SetCurrentBlockOwnerID(dictionary_->GetCurrentID());
      CreateFile(i, transaction, fileFlags, keys);
    }
    MakeAccesses();
    streamEngine_ = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, *Accesses()[0], transaction);
    if (cursorTemp) {
      // A cursor's temporary table is never opened from its files: its
      // dictionary is not written as "DICT" until a change of it (an index)
      // writes it; until then the dictionary as made stands for the stored
      // one (KeepDictionaryAsMade, ReadStoredDictionary). The checks and
      // the base name are those the write would have made; a dictionary
      // loaded unchanged from the image passed the checks while loading (a
      // taken one too, from the same bytes), and the base name is not part
      // of the image.
      if (!checked) dictionary_->CheckDictionary(false);
      dictionary_->SetBaseName(TzkDictionaryTableFile(*streamEngine_, transaction).GetBaseName());
      if (!dictionary_->IsReadOnly()) dictionary_->MakeReadOnly();
      // Unchanged since made from the source's bytes or for its layout: it
      // may serve a later table made from them or for it.
      if (ownDictionary || !image.empty()) spareKey_ = std::move(spareKey);
      madePeriod_ = dictionary_->ReadOnlyPeriod();
    } else {
      if (!image.empty()) {
        zkWriteDictionaryImageToFile(*dictionary_, *streamEngine_, *transaction, std::move(image));
      } else {
        zkWriteDictionaryToFile(*dictionary_, *streamEngine_, *transaction);
      }
      dictionary_->MakeReadOnly();
    }
    SetUp(*dictionary_, transaction);
    if (own) {
      own->Commit();
      own.reset();
    }
  } catch (...) {
    if (own && !own->Ended()) {
      try {
        own->Rollback();
      } catch (...) {
      }
    }
    // The engines go before the transaction and the files.
    TearDown();
    own.reset();
    throw;
  }
}

void TzkServerRootTable::ReadStoredDictionary(TzkServerDataDict& stored, TzkBaseTransaction* transaction) {
  zkAssert(streamEngine_ != nullptr, "the stored dictionary of a table without files");
  TzkDictionaryTableFile file(*streamEngine_, transaction);
  if (kind_ == zkRootTableCursorTemp) {
    TzkMemoryStream probe;
    if (file.ReadNamedStream(zkDictStreamName, probe) != 0) {
      EzkBaseException::ClearParkedError();
      // Not changed yet: the dictionary as it is was made so.
      KeepDictionaryAsMade();
      TzkStaticMemoryStream bytes(static_cast<const void*>(unwrittenImage_.data()),
                                  static_cast<int64_t>(unwrittenImage_.size()));
      stored.LoadFromStream(bytes, file.GetBaseName());
      stored.SetHeaderSignature(file.GetHeaderSignature());
      stored.MakeReadOnly();
      return;
    }
  }
  stored.ReadFromFile(file);
}

void TzkServerRootTable::CreateFile(int32_t number, TzkBaseTransaction* transaction, uint8_t fileFlags,
                                    const TzkKeyList& keys) {
  (void)fileFlags;
  TzkBaseFile& file = *files_[static_cast<size_t>(number)];
  try {
    file.SetSizeIndex(dictionary_->GetFilesDescriptor()->GetFile(number)->GetBlockSizeIndex());
    file.SetCreatingVersion(zkNewFileVersion);
    file.Open(accessMode_, shareMode_, true, false);
    if (file.AccessMode() != zkAccessReadWrite) accessMode_ = zkAccessRead;
    file.InitNewHeader(*transaction, keys, dictionary_->GetHeaderSignature());
  } catch (...) {
    BufferManager().RemoveFile(file);
    try {
      if (file.IsOpen()) file.Close();
    } catch (...) {
    }
    if (number > 0) files_[static_cast<size_t>(number)].reset();
    throw;
  }
}

// ---- Opening ----

TzkErrorCode TzkServerRootTable::OpenFiles(TzkBaseTransaction* transaction, const TStringList& passwords,
                                           uint8_t fileFlags, uint8_t openFlag) {
  try {
    DoOpenFiles(transaction, passwords, fileFlags, openFlag);
    return 0;
  } catch (...) {
    TzkErrorCode code = HandleCurrentException();
    try {
      CloseAllFiles();
    } catch (...) {
    }
    if (code == zkErrCannotAccessFile)
      code = EzkBaseException::ParkError(zkErrTableNotFound, std::string(SzkStdTextPlaceholder) +
                                                                 " Error opening files for root table " +
                                                                 Quoted(OwnName()));
    return code;
  }
}

void TzkServerRootTable::Rename(std::string_view newName) {
  const std::string old = OwnName();
  if (old == newName) return;
  const bool baseNameMatched = dictionary_->GetBaseName() == old;
  if (folder_) {
    TzkPadlockGuard guard(folder_->TableLock());
    folder_->RemoveTable(old, this);
    name_ = std::string(newName);
    try {
      folder_->AddTable(OwnName(), this);
    } catch (...) {
      name_ = old;
      folder_->AddTable(old, this);
      throw;
    }
  } else {
    name_ = std::string(newName);
  }
  if (baseNameMatched) {
    const bool readOnly = dictionary_->IsReadOnly();
    dictionary_->MakeWritable();
    dictionary_->SetBaseName(newName);
    if (readOnly) dictionary_->MakeReadOnly();
  }
}

void TzkServerRootTable::AdoptDiskSpelling(const std::string& diskPath) {
  std::string_view base = diskPath;
  const size_t slash = base.find_last_of('/');
  if (slash != std::string_view::npos) base = base.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  if (base == OwnName() || zkCompareTextAscii(base, OwnName()) != 0) return;
  Rename(base);
}

void TzkServerRootTable::DoOpenFiles(TzkBaseTransaction* transaction, const TStringList& passwords,
                                     uint8_t fileFlags, uint8_t openFlag) {
  CloseAllFiles();
  openFlag_ = openFlag;
  const TzkKeyList keys = KeysOf(passwords);
  files_.clear();
  files_.push_back(NewFileObject(0));
  TzkBaseFile& main = *files_[0];
  main.SetFlags(fileFlags);
  main.Open(accessMode_, shareMode_, false, false);
  if (main.AccessMode() != zkAccessReadWrite) accessMode_ = zkAccessRead;
  {
    const TzkNotifyArg arg = TzkNotifyArg::Ptr(&main);
    static_cast<void>(NotifyExtenders(zkeaTableFileOpened, false, 0, &arg));  // a notice, not a question
  }
  AdoptDiskSpelling(main.FileName());
  {
    TzkBlockRelease release;
    BufferManager().OpenHeaderBlock(main, transaction, release, false, keys);
  }
  MakeAccesses();
  streamEngine_ = TzkBaseStreamEngine::CreateEngine(nullptr, *Accesses()[0], transaction);
  dictionary_->MakeWritable();
  zkReadDictionaryFromFile(*dictionary_, *streamEngine_, transaction);
  TzkBaseStreamEngine::AssignDictionary(*streamEngine_, *dictionary_);
  const TzkFilesDescriptor& fileDescs = *dictionary_->GetFilesDescriptor();
  const TzkFileDescriptor& fd0 = *fileDescs.GetFile(0);
  main.SetInitialSize(static_cast<uint32_t>(std::max(fd0.GetInitialSize(), 1)));
  main.SetGrowSize(static_cast<uint32_t>(std::max(fd0.GetGrowSize(), 1)));
  main.SetCurrentBlockOwnerID(dictionary_->GetCurrentID());
  for (int32_t i = 1; i < fileDescs.GetFileCount(); i++) {
    files_.push_back(NewFileObject(i));
    TzkBaseFile& file = *files_.back();
    const TzkFileDescriptor& fd = *fileDescs.GetFile(i);
    file.SetFlags(fileFlags);
    file.SetInitialSize(static_cast<uint32_t>(std::max(fd.GetInitialSize(), 1)));
    file.SetGrowSize(static_cast<uint32_t>(std::max(fd.GetGrowSize(), 1)));
    file.SetCurrentBlockOwnerID(dictionary_->GetCurrentID());
    file.Open(main.AccessMode(), main.ShareMode(), false, false);
    const TzkNotifyArg arg = TzkNotifyArg::Ptr(&file);
    static_cast<void>(NotifyExtenders(zkeaTableFileOpened, false, 0, &arg));
    TzkBlockRelease release;
    BufferManager().OpenHeaderBlock(file, transaction, release, false, keys);
  }
  MakeAccesses();
  try {
    SetUp(*dictionary_, nullptr);
  } catch (...) {
    TearDown();
    throw;
  }
  static_cast<void>(NotifyExtenders(zkeaTableOpened, false, -1, nullptr));
}

// ---- Closing and deleting ----

void TzkServerRootTable::CloseAllFiles() {
  streamEngine_.reset();
  TearDown();
  std::exception_ptr first;
  while (!files_.empty()) {
    std::unique_ptr<TzkBaseFile> file = std::move(files_.back());
    files_.pop_back();
    if (!file) continue;
    try {
      if (file->IsOpen()) file->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    BufferManager().RemoveFile(*file);
  }
  if (first) std::rethrow_exception(first);
}

TzkErrorCode TzkServerRootTable::CloseFiles() noexcept {
  try {
    CloseAllFiles();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

void TzkServerRootTable::DeleteFiles() noexcept {
  int32_t count = 1;
  if (const TzkFilesDescriptor* files = dictionary_->GetFilesDescriptor())
    count = std::max(count, files->GetFileCount());
  for (int32_t i = 0; i < count; i++) {
    try {
      zkFileSystem().DeleteFile(FileName(i));
    } catch (...) {
    }
  }
}

// ---- Passwords and header ----

std::string TzkServerRootTable::GetPassword() const {
  const TzkBaseFile* main = MainFile();
  if (!main || !main->EncryptionEngine()) return {};
  return main->EncryptionEngine()->GetUsedKey();
}

TzkErrorCode TzkServerRootTable::SetPasswords(const TStringList& passwords) {
  const TzkBaseFile* main = MainFile();
  if (!main || !main->EncryptionEngine()) return 0;
  return main->EncryptionEngine()->CheckKey(KeysOf(passwords));
}

TzkErrorCode TzkServerRootTable::ChangeAllPasswords(TzkBaseTransaction& transaction, std::string_view password) {
  try {
    const TzkKeyList keys{std::string(password)};
    for (TzkBlockAccess* access : Accesses()) access->ChangePassword(transaction, keys);
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

int64_t TzkServerRootTable::GetHeaderLSN(TzkBaseTransaction* transaction) {
  TzkPortalReadGuard guard(portal_);
  return Accesses()[0]->GetHeaderLSN(transaction);
}

void TzkServerRootTable::UpdateFilesDictionaryId() noexcept {
  for (const auto& file : files_)
    if (file) file->SetCurrentBlockOwnerID(dictionary_->GetCurrentID());
}

// ---- Parked result tables ----

bool TzkServerRootTable::MayPark() const noexcept {
  if (kind_ != zkRootTableCursorTemp || spareKey_.empty() || spareKey_[0] != kSpareLayout) return false;
  // The dictionary as made for the layout: read-only ever since.
  if (!dictionary_->IsReadOnly() || dictionary_->ReadOnlyPeriod() != madePeriod_) return false;
  if (!children_.empty() || files_.size() != 1 || HasBlobFields() || IndicesEngine() || !RecordEngine()) return false;
  if (const TzkMainIndicesDescriptor* indices = dictionary_->GetIndicesDescriptor())
    if (indices->GetIndexCount() > 0) return false;
  // Only removals one by one leave free slots between used ones (a
  // writable cursor that left, the one that filled the table, wrote rows
  // that the emptying removes).
  if (recordRemoved_.load(std::memory_order_acquire)) return false;
  // Static records: slots taken first to last again once emptied.
  const TzkBaseRecordEngine& records = *RecordEngine();
  if (typeid(records) != typeid(TzkStaticRecordEngine)) return false;
  if (snapshotCopies_.load(std::memory_order_acquire) > 0 || PrivateRowsLost()) return false;
  return files_[0]->CachedBlockCount() <= kMaxParkedBlocks;
}

bool TzkServerRootTable::ParkedFor(std::string_view layout) const noexcept {
  return spareKey_.size() == layout.size() + 1 && std::string_view(spareKey_).substr(1) == layout;
}

void TzkServerRootTable::LeaveFolderList() noexcept {
  if (!inFolder_) return;
  // The entry is kept for the return (RejoinFolderList): no list node or
  // name is made and freed per parking.
  folderEntry_ = folder_->TakeTableEntry(OwnName(), this);
  inFolder_ = false;
}

void TzkServerRootTable::RejoinFolderList() {
  if (inFolder_ || !folder_) return;
  // The files keep their names (memory only, never on disk; the
  // dictionary's base name follows them): only the table is named anew.
  char room[kUnnamedTableNameRoom];
  const std::string_view name = WriteUnnamedTableName(room);
  TzkPadlockGuard guard(folder_->TableLock());
  if (folderEntry_) {
    folder_->PutTableEntry(folderEntry_, name);
  } else {
    folder_->AddTable(name, this);
  }
  name_.assign(name);
  inFolder_ = true;
  writableCursorLeft_.store(false, std::memory_order_release);
}

int TzkServerRootTable::LinksOf(const TzkServerTransaction* transaction) {
  TzkPadlockGuard guard(tablePadlock_);
  if (pendingUpgrade_ || firstWaiting_ || SnapshotLinkCount() > 0) return 2;
  if (!firstGranted_) return 0;
  for (TzkServerTransactionLevelTableLink* link = firstGranted_; link; link = link->NextInTable())
    if (&link->Transaction() != transaction) return 2;
  return 1;
}

void TzkServerRootTable::MakePrivate() {
  zkAssert(kind_ == zkRootTableCursorTemp && !privateTransaction_, "a private table that is no fresh temporary");
  soleRecordTransaction_ = nullptr;
  privateTransaction_ = std::make_unique<TzkServerTransaction>(BufferManager(), false, false, false, nullptr);
}

bool TzkServerRootTable::PrivateRowsLost() const noexcept {
  return privateTransaction_ && privateTransaction_->GetStatus() != 0;
}

void TzkServerRootTable::EndPrivate() {
  if (!privateTransaction_) return;
  soleRecordTransaction_ = nullptr;
  privateTransaction_->Commit();
  privateTransaction_.reset();
}

void TzkServerRootTable::EmptyCommitted() {
  // Before and after: the transaction below holds no link whose commit
  // would move the stamp.
  NoteContentChange();
  TzkServerTransaction transaction(BufferManager(), false, false, false, nullptr);
  try {
    static_cast<void>(RecordEngine()->DeleteAll(transaction));
    transaction.Commit();
    NoteContentChange();
  } catch (...) {
    if (!transaction.Ended()) {
      try {
        transaction.Rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

bool TzkServerRootTable::HasLinks() const {
  return pendingUpgrade_ || firstWaiting_ || firstGranted_ || SnapshotLinkCount() > 0;
}

bool TzkServerRootTable::CanClose(bool ignoreKind, bool callCloseCallbacks, int32_t expectedUseCount) {
  {
    TzkPadlockGuard guard(tablePadlock_);
    if (kind_ == zkRootTableCursorTemp && CursorCount() == 0 && UseCount() == expectedUseCount)
      while (firstGranted_) TzkServerTransactionLevelTableLink::Free(firstGranted_);
    if (HasLinks()) return false;
  }
  if (snapshotCopies_.load(std::memory_order_acquire) > 0) return false;
  if (UseCount() != expectedUseCount) return false;
  if (!ignoreKind && kind_ != zkRootTableDisk && kind_ != zkRootTableCursorTemp) return false;
  return CanCloseCursors(callCloseCallbacks);
}

// ---- Table links ----

void TzkServerRootTable::BeginTransactionEnd() {
  tablePadlock_.Lock();
  try {
    static_cast<void>(portal_.BeginWrite());
  } catch (...) {
    tablePadlock_.Unlock();
    throw;
  }
}

bool TzkServerRootTable::TryBeginTransactionEnd() {
  if (!tablePadlock_.TryLock()) return false;
  if (!portal_.TryBeginWrite()) {
    tablePadlock_.Unlock();
    return false;
  }
  return true;
}

void TzkServerRootTable::EndTransactionLocks(const IzkLockTransaction& transaction) noexcept {
  try {
    EndTransactionInContainers(transaction);
  } catch (...) {
  }
  portal_.EndWrite();
}

void TzkServerRootTable::EndTransactionUnlock() noexcept { tablePadlock_.Unlock(); }

void TzkServerRootTable::AbortTransactionEnd() noexcept {
  portal_.EndWrite();
  tablePadlock_.Unlock();
}

int TzkServerRootTable::CheckTableLock(TzkServerTransactionLevelTableLink& link) {
  if (link.reason_) link.reason_->Clear();
  TzkServerTransactionLevelTableLink* upgraded = link.convertsFrom_;
  const IzkLockSession* session = link.Transaction().GetLockSession();
  // Granted links first: a conflict within the session fails at once.
  int32_t others = 0;
  for (TzkServerTransactionLevelTableLink* g = firstGranted_; g; g = g->nextInTable_)
    if (g != upgraded && g != &link) others++;
  TzkServerTransactionLevelTableLink* conflict = nullptr;
  for (TzkServerTransactionLevelTableLink* g = firstGranted_; g; g = g->nextInTable_) {
    if (g == upgraded || g == &link) continue;
    if (!link.exclusive_ && !g->exclusive_) continue;
    conflict = g;
    if (session && g->Transaction().GetLockSession() == session) {
      WriteFailureReason(link, g, others > 1);
      return 2;
    }
  }
  if (conflict) {
    // An exclusive request of no session waits without a text.
    if (!(link.exclusive_ && !session)) WriteFailureReason(link, conflict, others > 1);
    return 1;
  }
  if (!upgraded) {
    // Nothing granted stands in the way, but requests before this one do.
    TzkServerTransactionLevelTableLink* ahead = nullptr;
    if (firstWaiting_ && firstWaiting_ != &link) ahead = firstWaiting_;
    else if (pendingUpgrade_ && pendingUpgrade_ != &link) ahead = pendingUpgrade_;
    if (ahead) {
      WriteFailureReason(link, ahead, false);
      return 1;
    }
  }
  return 0;
}

void TzkServerRootTable::WriteFailureReason(TzkServerTransactionLevelTableLink& link,
                                            TzkServerTransactionLevelTableLink* conflict, bool multiple) {
  TzkLockFailureReason* reason = link.reason_;
  if (!reason) return;
  reason->Clear();
  const char* request = LockKind(link.exclusive_);
  const char* upgrade = link.convertsFrom_ ? " upgrade " : " ";
  std::string line;
  if (conflict) {
    line = zkFormat(std::string("The requested %s transaction lock%sfor table \"%s\" could not be granted due to ") +
                        (multiple ? "multiple conflicting %s locks." : "a conflicting %s transaction lock."),
                    request, upgrade, OwnName(), LockKind(conflict->exclusive_));
    line += zkMakeInfoSegment("LockError.Type", "transaction");
    line += zkMakeInfoSegment("LockError.RequestExclusive", link.exclusive_ ? "1" : "0");
    line += zkMakeInfoSegment("LockError.ConflictExclusive", conflict->exclusive_ ? "1" : "0");
    line += zkMakeInfoSegment("LockError.ConflictMultiple", multiple ? "1" : "0");
  } else {
    line = zkFormat("The requested %s transaction lock%sfor table \"%s\" could not be granted.", request, upgrade,
                    OwnName());
    line += zkMakeInfoSegment("LockError.Type", "transaction");
    line += zkMakeInfoSegment("LockError.RequestExclusive", link.exclusive_ ? "1" : "0");
  }
  reason->Add(std::move(line));
  reason->Add(std::string());
  const IzkLockSession* other = conflict ? conflict->Transaction().GetLockSession() : nullptr;
  if (!other) {
    reason->Add("The conflict occured with an unknown session." + zkMakeInfoSegment("LockError.UnknownSession", "1"));
  } else if (other == link.Transaction().GetLockSession()) {
    reason->Add(zkMakeInfoSegment("LockError.SameSession", "1"));
    reason->SetSameSession(true);
  } else {
    reason->Add(multiple ? "One of the conflicting Sessions is:" : "The conflict occured with the following session:");
    other->AddLockConflictDescription(*reason);
  }
}

void TzkServerRootTable::GrantWaitingLinks() {
  if (TzkServerTransactionLevelTableLink* upgrade = pendingUpgrade_) {
    const int result = CheckTableLock(*upgrade);
    if (result == 1) return;
    upgrade->Resolve(result == 0 ? zkLinkGranted : zkLinkFailed);
  }
  while (TzkServerTransactionLevelTableLink* head = firstWaiting_) {
    const int result = CheckTableLock(*head);
    if (result == 1) return;
    head->Resolve(result == 0 ? zkLinkGranted : zkLinkFailed);
  }
}

void TzkServerRootTable::NoteSoleRecord(const TzkServerTransaction& transaction, TzkRefNr refNr, const void* record,
                                        size_t length, uint64_t stamp, uint64_t reverts) {
  soleRecordTransaction_ = nullptr;
  if (&transaction != privateTransaction_.get() || refNr == 0) return;
  soleRecord_.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
  soleRecordRef_ = refNr;
  soleRecordStamp_ = stamp;
  soleRecordReverts_ = reverts;
  soleRecordTransaction_ = &transaction;
}

bool TzkServerRootTable::NoteStands(const TzkServerTransaction* transaction, uint64_t stamp,
                                    uint64_t reverts) const noexcept {
  return transaction && soleRecordTransaction_ == transaction && transaction == privateTransaction_.get() &&
         soleRecordStamp_ == stamp && soleRecordReverts_ == reverts;
}

const uint8_t* TzkServerRootTable::NotedSoleRecord(const TzkServerTransaction* transaction, uint64_t stamp,
                                                   uint64_t reverts, size_t length, TzkRefNr& refNr) const noexcept {
  if (soleRecordRef_ == 0 || soleRecord_.size() != length || !NoteStands(transaction, stamp, reverts))
    return nullptr;
  refNr = soleRecordRef_;
  return soleRecord_.data();
}

void TzkServerRootTable::NoteNoRecords(const TzkServerTransaction& transaction, uint64_t stamp,
                                       uint64_t reverts) noexcept {
  soleRecordTransaction_ = nullptr;
  if (&transaction != privateTransaction_.get()) return;
  soleRecordRef_ = 0;
  soleRecordStamp_ = stamp;
  soleRecordReverts_ = reverts;
  soleRecordTransaction_ = &transaction;
}

bool TzkServerRootTable::NotedNoRecords(const TzkServerTransaction* transaction, uint64_t stamp,
                                        uint64_t reverts) const noexcept {
  return soleRecordRef_ == 0 && NoteStands(transaction, stamp, reverts);
}
