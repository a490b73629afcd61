#include "zksrServerTableCursor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdFilterEngineBase.h"
#include "zksdValidations.h"
#include "zkseFulltextEngine.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"
#include "zksrBlobHandlerBase.h"
#include "zksrBlobHandlerPassthrough.h"
#include "zksrIndexEngineBase.h"
#include "zksrRecordEngineBase.h"
#include "zksrRefIntegrityEngine.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursorIndexes.h"
#include "zksrServerTableCursorLevel.h"

namespace {

TzkErrorCode TableCursorFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

// Cursor identities of the pseudo record references: one counter per
// process, so no two live cursors share one.
std::atomic<uint32_t> gCursorIdentity{0};

}  // namespace

// ---- Construction and destruction --------------------------------------------------------------

TzkServerTableCursor::TzkServerTableCursor(TzkAbstractDatabase* database, bool caching, uint8_t shareMode,
                                           uint8_t openMode, uint32_t timeout, TzkServerBaseTable& table)
    : TzkServerBaseCursor(database, openMode, timeout, table.FieldsDescriptor()),
      table_(&table),
      shareMode_(shareMode),
      pseudoRecordRef_(zkMakePseudoRecordRef(gCursorIdentity.fetch_add(1, std::memory_order_relaxed) + 1)) {
  ownRecord_.assign(static_cast<size_t>(table.RecordLength()), 0);
  oldRecord_.assign(static_cast<size_t>(table.RecordLength()), 0);
  SetRecordBuffer(ownRecord_.data());
  path_ = TzkBaseIndexPath::CreateEmpty();
  MakeBlobHandler(caching);
  keyFieldsSource_ = std::make_unique<TzkKeyFieldsSource>(*this);
  fulltextEngine_ = TzkFulltextCursorEngine::CreateForTableEngine(table.FulltextEngine(), fulltextBlobs_.get());
  if (table.TableDescriptor()) refIntegrityEngine_ = TzkBaseRefIntegrityEngine::CreateForTable(*table.TableDescriptor(), *this);
  // A cursor's temporary table may be or become private (see
  // TzkServerRootTable::PrivateTransaction): its cursors look there first.
  if (table.Root().Kind() == zkRootTableCursorTemp && &table == static_cast<TzkServerBaseTable*>(&table.Root()))
    UsePrivateTransactionSlot(&table.Root().PrivateTransactionSlot());
  table.AddCursor(*this);
  inTableList_ = true;
  recordRewrites_ = table.Root().RecordRewriteCount();
  zkCheckError(InternalSwitchToIndex({}, 0, false));
  FinishConstruction(table.Root().Dictionary().GetVersion());
}

TzkServerTableCursor::~TzkServerTableCursor() {
  // A parked sibling goes first: it still names this cursor's table, which
  // may go with this cursor.
  FreeParkedSibling();
  if (TzkServerTableCursor* handed = handedSibling_.load(std::memory_order_acquire))
    if (handed->siblingHost_ == this) handed->siblingHost_ = nullptr;
  if (siblingHost_ && siblingHost_->handedSibling_.load(std::memory_order_acquire) == this)
    siblingHost_->handedSibling_.store(nullptr, std::memory_order_release);
  DetachIndexEngine();
  table_->LockContainer().ReleaseCursorLocks(this);
  SetTableLink(nullptr);
  while (readPortalDepth_ > 0) ReleaseReadPortal();
  refIntegrityEngine_.reset();
  fulltextEngine_.reset();
  blobHandler_.reset();
  if (inTableList_) {
    // Once this cursor has left the table's list and its use count is
    // given back, another thread (a delete or empty of the table) may free
    // the table: whatever is needed of it is read before, and the close
    // below keeps the use count until it holds the folder's table lock.
    TzkServerRootTable& root = table_->Root();
    TzkServerFolder* folder = root.Folder();
    const bool temporary = root.Kind() == zkRootTableCursorTemp;
    auto* engine = temporary ? nullptr : dynamic_cast<TzkServerEngine*>(root.GetServerEngine());
    // A temporary table goes with its last cursor; so does a disk table
    // when the engine closes inactive tables (its files stay).
    const bool mayClose = folder && (temporary || (engine && engine->HasOption(seoCloseInactiveTables)));
    root.IncUse();
    // Noted before this cursor leaves the list: whoever then finds the
    // table with one cursor also finds the note.
    if (temporary && !ReadOnly() && table_->CursorCount() > 1) root.NoteWritableCursorLeft();
    table_->RemoveCursor(*this);
    inTableList_ = false;
    // A small result table waits in the database for the next result of
    // its layout, with this cursor's use count.
    if (temporary && static_cast<TzkServerBaseTable*>(&root) == table_ && root.MayPark() &&
        table_->CursorCount() == 0)
      if (auto* database = dynamic_cast<TzkServerDatabase*>(GetDatabase()))
        if (database->ParkResultTable(root)) return;
    if (!mayClose) {
      root.DecUse();
      return;
    }
    try {
      TzkPadlockGuard guard(folder->TableLock());
      bool canClose = false;
      try {
        // Only disk tables close by the option: CanClose refuses the
        // other kinds unless told to ignore the kind.
        canClose = root.CanClose(temporary, false, 1);
      } catch (...) {
        root.DecUse();
        throw;
      }
      root.DecUse();
      // Every other deleter holds the folder's table lock: the table is
      // still there.
      if (canClose && root.UseCount() == 0) delete &root;
    } catch (...) {
      static_cast<void>(HandleCurrentException());
    }
  }
}

void TzkServerTableCursor::Close() noexcept {
  TzkServerBaseCursor::Close();
  blobHandler_.reset();
  fulltextEngine_.reset();
  refIntegrityEngine_.reset();
}

TzkServerObjectPtr<TzkServerTableCursor> TzkServerTableCursor::CreateTemporary(TzkServerDatabase& database,
                                                                               uint32_t timeout,
                                                                               const TzkDataDictionary& dictionary) {
  TzkServerFolder& folder = *database.Folder();
  // The new table copies the dictionary once, into its own, and gives
  // its files the smallest blocks there (see DoCreateFiles): no
  // intermediate copy here.
  TzkServerRootTable* table = nullptr;
  const TzkErrorCode code = folder.CreateRootTable("", "", table, zkRootTableCursorTemp, &dictionary, 0);
  if (code != 0) throw EzkServerEngineException(code);
  return OpenOnNewTemporary(database, timeout, *table);
}

TzkServerObjectPtr<TzkServerTableCursor> TzkServerTableCursor::CreateTemporary(
    TzkServerDatabase& database, uint32_t timeout, std::unique_ptr<TzkServerDataDict> dictionary, std::string layout) {
  TzkServerRootTable* table = nullptr;
  const TzkErrorCode code =
      database.Folder()->CreateCursorTempTable(table, std::move(dictionary), std::move(layout));
  if (code != 0) throw EzkServerEngineException(code);
  return OpenOnNewTemporary(database, timeout, *table);
}

std::unique_ptr<TzkServerDataDict> TzkServerTableCursor::TakeSpareDictionary(std::string_view layout) {
  return TzkServerRootTable::TakeSpareLayoutDictionary(layout);
}

TzkServerObjectPtr<TzkServerTableCursor> TzkServerTableCursor::OpenParkedTemporary(TzkServerDatabase& database,
                                                                                   uint32_t timeout,
                                                                                   std::string_view layout) {
  if (layout.empty()) return nullptr;
  TzkServerTableCursor* parked = nullptr;
  TzkServerRootTable* table = database.TakeParkedResultTable(layout, parked);
  if (!table) return nullptr;
  // The table is emptied so that no rollback ever brings an earlier
  // result's rows back. Held by no transaction (its rows committed, or
  // rolled back), it is emptied in a transaction of its own, committed: a
  // rollback of the transaction that fills it next finds no rows. Held by
  // this database's transaction alone (an earlier result of that
  // transaction), it is emptied in that transaction through the new
  // cursor: a rollback comes back to what the transaction found when it
  // first held the table, which was no rows by the same rule. Held by any
  // other, it does not serve.
  // A private table is held by its own transaction alone: emptied there,
  // through the new cursor, as a table the database's transaction holds.
  auto* context = static_cast<TzkServerTransContext*>(database.GetTransContext());
  const int links = table->PrivateTransaction() ? 1 : table->LinksOf(context ? context->Transaction() : nullptr);
  if (links == 2) {
    database.FreeParkedTable(*table, parked);
    return nullptr;
  }
  TzkServerObjectPtr<TzkServerTableCursor> cursor;
  try {
    if (links == 0) table->EmptyCommitted();
    table->RejoinFolderList();
    // The cursor parked with the table (made as the one below is, holding
    // nothing of its own) is entered again as a new one; a failure there
    // frees it.
    if (parked) cursor.reset(std::exchange(parked, nullptr)->ReenterParked(timeout));
    else
      cursor = zkMakeServerObject<TzkServerTableCursor>(&database, false, uint8_t{0}, zkOpenReadWrite, timeout, *table);
  } catch (...) {
    database.FreeParkedTable(*table, parked);
    throw;
  }
  // The cursor holds the table now.
  table->DecUse();
  if (links == 1) {
    if (const TzkErrorCode code = cursor->InternalDeleteRecords()) {
      // Not parked again: its rows are not known to be gone.
      table->NoteRecordRemoved();
      cursor.reset();
      throw EzkServerEngineException(code);
    }
  }
  return cursor;
}

TzkServerObjectPtr<TzkServerTableCursor> TzkServerTableCursor::OpenOnNewTemporary(TzkServerDatabase& database,
                                                                                  uint32_t timeout,
                                                                                  TzkServerRootTable& made) {
  TzkServerFolder& folder = *database.Folder();
  TzkServerRootTable* table = &made;
  // Rows of results, sorted or not, are read back in the order they were
  // written: a variable-record heap must not place a row into room an
  // earlier block has left.
  if (TzkBaseRecordEngine* records = table->RecordEngine()) records->KeepInsertionOrder();
  try {
    return zkMakeServerObject<TzkServerTableCursor>(&database, false, uint8_t{0}, zkOpenReadWrite, timeout, *table);
  } catch (...) {
    if (table->CursorCount() == 0) {
      TzkPadlockGuard guard(folder.TableLock());
      delete table;
    }
    throw;
  }
}

namespace {

// A cursor's temporary root table without index and BLOB field.
bool IsPlainTemporary(const TzkServerBaseTable& table) {
  TzkServerRootTable& root = table.Root();
  if (root.Kind() != zkRootTableCursorTemp || static_cast<const TzkServerBaseTable*>(&root) != &table) return false;
  const TzkDataDictionary& dictionary = root.Dictionary();
  if (const TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor())
    if (indices->GetIndexCount() > 0) return false;
  // The BLOB fields as the table's engines were set up for its dictionary
  // (every change of its fields sets them up again): no walk of the fields
  // at each question.
  return !root.HasBlobFields();
}

}  // namespace

TzkServerObjectPtr<TzkServerTableCursor> TzkServerTableCursor::OpenTemporarySibling() {
  zkAssert(table_->Root().Kind() == zkRootTableCursorTemp, "a sibling cursor of a table that is not temporary");
  TzkServerObjectPtr<TzkServerTableCursor> sibling;
  if (parkedSibling_) sibling.reset(ReuseParkedSibling());
  if (!sibling)
    sibling = zkMakeServerObject<TzkServerTableCursor>(GetDatabase(), false, uint8_t{0}, zkOpenReadWrite, GetTimeout(),
                                                       *table_);
  if (TzkServerTableCursor* handed = handedSibling_.load(std::memory_order_acquire))
    if (handed->siblingHost_ == this) handed->siblingHost_ = nullptr;
  sibling->siblingHost_ = this;
  handedSibling_.store(sibling.get(), std::memory_order_release);
  return sibling;
}

bool TzkServerTableCursor::MayParkSibling() {
  TzkAbstractDatabase* database = GetDatabase();
  if (!database || database->IsDestroying() || !Announced()) return false;
  if (!ReadOnly() || readPortalDepth_ != 0 || portalBits_ != 0 || closeCallback_ || bulkBuilder_) return false;
  // Without BLOB fields the BLOB handler is the null one, which holds
  // nothing.
  if (rangeStart_.active || rangeEnd_.active || fulltextEngine_ || refIntegrityEngine_) return false;
  return HoldsNothingOfItsOwn() && IsPlainTemporary(*table_);
}

bool TzkServerTableCursor::ParkInsteadOfFree() noexcept {
  TzkServerTableCursor* host = siblingHost_;
  if (IsOutOfUse()) {
    // A parked sibling reached by a walk of its database's list (the
    // database's end): freed for good, its end told when it was parked.
    if (host && host->parkedSibling_ == this) host->parkedSibling_ = nullptr;
    DiscardVetoed();
    return true;
  }
  if (!host) return ParkWithResultTable();
  if (host->handedSibling_.load(std::memory_order_acquire) != this || host->parkedSibling_ || host->IsDestroying())
    return false;
  try {
    if (!MayParkSibling()) return false;
  } catch (...) {
    return false;
  }
  // Told as a freed cursor is (it has no extenders of its own), then out
  // of use where it stands: it lets go of what a freed cursor lets go of
  // (locks, table link; a read-only cursor notes no writer leaving), stays
  // in the table's and the database's lists and in the handle registry,
  // uncounted by both the table and the engine and refused by handle (see
  // OpenTemporarySibling).
  if (TzkExtendableServerObject* parent = GetParent()) {
    const TzkNotifyArg arg = TzkNotifyArg::Obj(this);
    (void)parent->NotifyExtenders(zkeaChildRemoving, true, 0, &arg);
  }
  table_->LockContainer().ReleaseCursorLocks(this);
  SetTableLink(nullptr);
  table_->CountCursorOut(*this);
  LeaveUse();
  // The parked slot first: once the handed-out answer is cleared another
  // thread may free the host, and the parked sibling with it.
  host->parkedSibling_ = this;
  host->handedSibling_.store(nullptr, std::memory_order_release);
  return true;
}

bool TzkServerTableCursor::ParkWithResultTable() noexcept {
  // The last cursor of a result table that may wait in its database
  // (TzkServerRootTable::MayPark), holding nothing a new cursor would not.
  auto* database = dynamic_cast<TzkServerDatabase*>(GetDatabase());
  if (!database || database->IsDestroying() || !Announced() || !inTableList_ || siblingHost_) return false;
  TzkServerRootTable& root = table_->Root();
  if (static_cast<TzkServerBaseTable*>(&root) != table_ || root.Kind() != zkRootTableCursorTemp) return false;
  if (handedSibling_.load(std::memory_order_acquire) || readPortalDepth_ != 0 || portalBits_ != 0 ||
      closeCallback_ || bulkBuilder_ || rangeStart_.active || rangeEnd_.active || fulltextEngine_ ||
      refIntegrityEngine_)
    return false;
  try {
    if (!root.MayPark() || !IsPlainTemporary(root) || !HoldsNothingOfItsOwn() || table_->CursorCount() != 1)
      return false;
  } catch (...) {
    return false;
  }
  FreeParkedSibling();
  table_->LockContainer().ReleaseCursorLocks(this);
  SetTableLink(nullptr);
  // As the destructor leaves the table: the use count it keeps goes with
  // the table into the park, with this cursor.
  root.IncUse();
  table_->RemoveCursor(*this);
  inTableList_ = false;
  if (!database->ParkResultTable(root, this)) {
    // Back as it was: freed as any cursor is.
    table_->AddCursor(*this);
    inTableList_ = true;
    root.DecUse();
    return false;
  }
  // Told as a freed cursor is (it has no extenders of its own), then out
  // of the database's list and the registry; the park frees it with the
  // table or hands it out again (OpenParkedTemporary).
  if (TzkExtendableServerObject* parent = GetParent()) {
    const TzkNotifyArg arg = TzkNotifyArg::Obj(this);
    (void)parent->NotifyExtenders(zkeaChildRemoving, true, 0, &arg);
  }
  LeaveDatabaseList();
  LeaveRegistry();
  return true;
}

TzkServerTableCursor* TzkServerTableCursor::ReuseParkedSibling() {
  TzkServerTableCursor* sibling = std::exchange(parkedSibling_, nullptr);
  // Where a new cursor would be made otherwise, a new one is made.
  if (sibling->GetDatabase() != GetDatabase() || !IsPlainTemporary(*table_) || table_->FulltextEngine()) {
    sibling->DiscardVetoed();
    return nullptr;
  }
  return sibling->ReturnParkedSibling(GetTimeout());
}

TzkServerTableCursor* TzkServerTableCursor::ReturnParkedSibling(uint32_t timeout) {
  try {
    ReturnToUse();
  } catch (...) {
    DiscardVetoed();
    throw;
  }
  // From here on a failure frees it as any cursor is freed.
  TzkServerObjectPtr<TzkServerTableCursor> entered(this);
  table_->CountCursorIn(*this);
  return RearmReentered(entered, timeout);
}

TzkServerTableCursor* TzkServerTableCursor::RearmReentered(TzkServerObjectPtr<TzkServerTableCursor>& entered,
                                                           uint32_t timeout) {
  ResetToNewCursorState(timeout);
  zkCheckError(InternalSwitchToIndex({}, 0, false));
  FinishConstruction(table_->Root().Dictionary().GetVersion());
  // Announced as InitServerObject announces a new cursor (it has no
  // extenders of its own); a veto frees it unannounced and raises.
  TzkErrorCode code = 0;
  if (TzkExtendableServerObject* parent = GetParent()) {
    try {
      const TzkNotifyArg arg = TzkNotifyArg::Obj(this);
      code = parent->NotifyExtenders(zkeaChildAdded, false, 0, &arg);
    } catch (...) {
      code = HandleCurrentException();
    }
  }
  if (code != 0) {
    TzkBaseServerEngine* engine = GetServerEngine();
    entered.release()->DiscardVetoed();
    if (engine) engine->RaiseEngineException(code);
    throw EzkServerEngineException(code);
  }
  return entered.release();
}

TzkServerTableCursor* TzkServerTableCursor::ReenterParked(uint32_t timeout) {
  try {
    ReenterRegistry();
  } catch (...) {
    DiscardVetoed();
    throw;
  }
  // From here on a failure frees it as any cursor is freed.
  TzkServerObjectPtr<TzkServerTableCursor> entered(this);
  ReenterDatabaseList();
  table_->AddCursor(*this);
  inTableList_ = true;
  return RearmReentered(entered, timeout);
}

void TzkServerTableCursor::FreeParkedSibling() noexcept {
  if (TzkServerTableCursor* parked = std::exchange(parkedSibling_, nullptr)) parked->DiscardVetoed();
}

bool TzkServerTableCursor::MakeTablePrivate() {
  TzkServerRootTable& root = table_->Root();
  if (root.PrivateTransaction()) return true;
  // Its one cursor, and no transaction's link: no copy of its blocks is
  // anybody's but the committed ones.
  if (!IsSoleCursorOfPlainTemporary() || TableLink() || root.LinksOf(nullptr) != 0) return false;
  root.MakePrivate();
  return true;
}

bool TzkServerTableCursor::IsSoleCursorOfPlainTemporary() const {
  return IsPlainTemporary(*table_) && table_->CursorCount() == 1 && !table_->Root().WritableCursorLeft() &&
         !table_->Root().PrivateRowsLost();
}

// ---- Cursors waiting for their next user --------------------------------------------------------

bool TzkServerTableCursor::MayWaitForReuse() {
  TzkAbstractDatabase* database = GetDatabase();
  if (!database || database->IsDestroying() || IsDestroying() || !Announced() || !inTableList_) return false;
  if (shareMode_ != zkShareShared) return false;
  if (readPortalDepth_ != 0 || portalBits_ != 0 || closeCallback_ || bulkBuilder_ || parkedSibling_ ||
      HasHandedOutSibling() || siblingHost_)
    return false;
  TzkServerRootTable& root = table_->Root();
  // Disk and in-memory tables of the folder only: they outlive the
  // database, whose end frees a cursor still waiting.
  if (static_cast<TzkServerBaseTable*>(&root) != table_) return false;
  if (root.Kind() != zkRootTableDisk && root.Kind() != zkRootTableMemory) return false;
  if (root.CloseRequested()) return false;
  if (table_->HasBlobFields() || fulltextEngine_ || refIntegrityEngine_) return false;
  if (!root.GetPassword().empty()) return false;
  return HoldsNothingOfItsOwn();
}

void TzkServerTableCursor::LeaveForWaiting() noexcept {
  table_->LockContainer().ReleaseCursorLocks(this);
  SetTableLink(nullptr);
  ForgetLockedRead();
  waitingForReuse_.store(true, std::memory_order_release);
}

void TzkServerTableCursor::ResetToNewCursorState(uint32_t timeout) {
  recordRewrites_ = table_->Root().RecordRewriteCount();
  lastRecordRef_ = 0;
  SetTimeout(timeout);
  ResetOpenModeForReuse();
  std::fill(ownRecord_.begin(), ownRecord_.end(), uint8_t{0});
  std::fill(oldRecord_.begin(), oldRecord_.end(), uint8_t{0});
  SetRecordBuffer(ownRecord_.data());
}

void TzkServerTableCursor::ResetForReuse(uint32_t timeout, TReuseOrder order) {
  waitingForReuse_.store(false, std::memory_order_release);
  ResetToNewCursorState(timeout);
  // Still on the index asked for (the table's first, none, or the one it
  // was left on) as the table has it (no engine change since, none retired
  // or lingering): its path goes back before the first key, as a new path
  // starts, instead of a new path made.
  TzkBaseIndicesEngine* indices = table_->IndicesEngine();
  const bool physicalOrder = order != TReuseOrder::kFirstIndex;
  TzkBaseIndexEngine* first = order == TReuseOrder::kAsLeft ? indexEngine_
                              : indices && indices->GetIndexEngineCount() > 0 && !physicalOrder
                                  ? indices->GetIndexEngine(0)
                                  : nullptr;
  const bool samePath = path_ && indexEngine_ == first && (indices ? indices->GetEngineListChangeCount() : 0) ==
                                                             indexEngineChanges_ &&
                        !(indexEngine_ && (&indexEngine_->IndicesEngine() != indices ||
                                           indexEngine_->IndicesEngine().IsIndexEngineRetired(*indexEngine_))) &&
                        !(keyFieldsSource_ && keyFieldsSource_->LingeringEngine());
  if (samePath) {
    path_->SetToBOF();
    std::fill(searchKey_.begin(), searchKey_.end(), uint8_t{0});
    rangeStart_ = TzkCursorRange{};
    rangeEnd_ = TzkCursorRange{};
  } else {
    zkCheckError(InternalSwitchToIndex({}, physicalOrder ? -1 : 0, false));
  }
  FinishConstruction(table_->Root().Dictionary().GetVersion());
}

// ---- Answered directly ------------------------------------------------------------------------

TzkDataDictionary* TzkServerTableCursor::GetDataDictionary() { return &table_->Root().Dictionary(); }
TzkBaseTableDescriptor* TzkServerTableCursor::GetTableDescriptor() {
  return const_cast<TzkBaseTableDescriptor*>(table_->TableDescriptor());
}
TzkErrorCode TzkServerTableCursor::GetTableName(std::string& name) {
  name = table_->ObjectName();
  return 0;
}
TzkErrorCode TzkServerTableCursor::GetBaseTableName(std::string& name) { return GetTableName(name); }
TzkErrorCode TzkServerTableCursor::GetRootTableName(std::string& name) {
  name = table_->Root().TableName();
  return 0;
}
TzkErrorCode TzkServerTableCursor::GetPosition(uint8_t& position) {
  position = path_->Position();
  return 0;
}
const TzkFieldsDescriptor& TzkServerTableCursor::Fields() const { return *table_->FieldsDescriptor(); }
int32_t TzkServerTableCursor::RecordLength() const { return table_->RecordLength(); }

TzkErrorCode TzkServerTableCursor::GetProperty(std::string_view name, std::string& value) {
  const TzkErrorCode code = table_->GetProperty(name, value);
  if (code != zkErrObjectNotFound) return code;
  return TzkServerBaseCursor::GetProperty(name, value);
}

TzkErrorCode TzkServerTableCursor::ListAll(TStringList& list) {
  if (const TzkErrorCode code = table_->ListAll(list)) return code;
  TStringList own;
  if (const TzkErrorCode code = TzkServerBaseCursor::ListAll(own)) return code;
  return Merge(list, own);
}

TzkErrorCode TzkServerTableCursor::SetCloseCallback(void* data, TzkCursorCloseCallback callback) {
  TzkPadlockGuard guard(table_->Padlock());
  // A close request of another thread that read the old callback runs it
  // to its end first: the old data may go once this returns.
  table_->WaitForOtherCloseCalls(*this, guard);
  closeCallbackData_ = data;
  closeCallback_ = callback;
  return 0;
}

bool TzkServerTableCursor::HasCloseCallback() const { return closeCallback_ != nullptr && !IsDestroying(); }

TzkCursorCloseCallback TzkServerTableCursor::CloseCallbackOf(void*& data, TzkAbstractCursor*& cursor) {
  if (!HasCloseCallback()) return nullptr;
  data = closeCallbackData_;
  cursor = this;
  return closeCallback_;
}

void TzkServerTableCursor::CallCloseCallback() {
  TzkCursorCloseCallback callback = closeCallback_;
  if (callback) static_cast<void>(callback(closeCallbackData_, this));
}

const IzkLockSession* TzkServerTableCursor::GetLockSession() const noexcept {
  TzkAbstractDatabase* database = GetDatabase();
  return database ? dynamic_cast<const IzkLockSession*>(database->GetSession()) : nullptr;
}

TzkBaseTransaction* TzkServerTableCursor::StorageTransaction() const noexcept { return CurrentTransaction(); }

TzkErrorCode TzkServerTableCursor::NotifyExtenders(int32_t action, bool before, int32_t highIndex,
                                                   const TzkNotifyArg* args) {
  if (refIntegrityEngine_) {
    TzkErrorCode code;
    try {
      zkEnterTimeoutNesting();
      struct Leave {
        ~Leave() { zkLeaveTimeoutNesting(); }
      } leave;
      code = refIntegrityEngine_->Notify(action, before ? 1 : 0, highIndex, args);
    } catch (...) {
      code = HandleCurrentException();
    }
    if (code != 0) return code;
  }
  return TzkServerBaseCursor::NotifyExtenders(action, before, highIndex, args);
}

TzkErrorCode TzkServerTableCursor::RenameField(int32_t field, std::string_view newName) {
  if (table_->Root().Kind() != zkRootTableCursorTemp || table_->CursorCount() != 1) return TableCursorFail(zkErrNotSupported);
  TzkFieldsDescriptor& fields = *GetTableDescriptor()->GetFieldsDescriptor();
  if (field < 0 || field >= fields.GetFieldCount()) return TableCursorFail(zkErrInvalidDescriptorNumber);
  const int32_t existing = fields.GetFieldIndex(newName);
  if (existing >= 0 && existing != field) return TableCursorFail(zkErrNameNotUnique);
  // Opened for change and read-only again (its caches back) whatever
  // the rename does.
  TzkDataDictionary& dictionary = *GetDataDictionary();
  const bool wasReadOnly = dictionary.IsReadOnly();
  if (wasReadOnly) dictionary.MakeWritable();
  try {
    fields.GetField(field)->SetName(newName);
  } catch (...) {
    if (wasReadOnly) dictionary.MakeReadOnly();
    throw;
  }
  if (wasReadOnly) dictionary.MakeReadOnly();
  return 0;
}

// ---- Table access ------------------------------------------------------------------------------

void TzkServerTableCursor::ReleaseReadPortal() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS {
  --readPortalDepth_;
  if (portalBits_ & (uint64_t{1} << readPortalDepth_)) {
    portalBits_ &= ~(uint64_t{1} << readPortalDepth_);
    table_->Root().Portal().EndRead();
  }
}

// The portal's read access outlives the call (ReleaseTableAccess ends it).
TzkErrorCode TzkServerTableCursor::AcquireTableAccess(bool exclusive, bool noWait) ZK_NO_THREAD_SAFETY_ANALYSIS {
  TzkServerTransaction* transaction = CurrentTransaction();
  TzkServerRootTable& root = table_->Root();
  // Every record write takes exclusive access first: readers' notes of the
  // last record go stale here.
  if (exclusive) root.NoteContentChange();
  if (!TableLink() && transaction) {
    if (TzkServerTransactionLevelTableLink* link = transaction->FindLink(root)) SetTableLink(link);
  }
  bool portal = false;
  if (!TableLink()) {
    if (!transaction) {
      if (exclusive) return TableCursorFail(zkErrNoTransaction);
      if (shareMode_ != 0) portal = true;
    } else {
      TzkServerTransactionLevelTableLink* link = nullptr;
      // (Its link was searched for above and not found.)
      const TzkErrorCode code =
          transaction->AcquireTableLink(root, exclusive, noWait, &LockFailureReason(), link, true);
      if (code != 0) return ReportLockFailure(code);
      SetTableLink(link);
    }
  } else {
    if (const TzkErrorCode status = transaction ? transaction->GetStatus() : 0) return TableCursorFail(status);
    if (exclusive && !TableLink()->Exclusive()) {
      TzkServerTransactionLevelTableLink* link = nullptr;
      const TzkErrorCode code = transaction->AcquireTableLink(root, true, noWait, &LockFailureReason(), link);
      if (code != 0) return ReportLockFailure(code);
      SetTableLink(link);
    }
  }
  // A snapshot link never waits for a writer, but the committed images it
  // reads until its snapshot images exist are those an outer commit copies
  // into in place: it reads under the portal like a reader outside a
  // transaction, so no read overlaps a commit's copy.
  if (TableLink() && TableLink()->Snapshot() && shareMode_ != 0) portal = true;
  if (readPortalDepth_ >= 64) return TableCursorFail(zkErrReentered);
  if (portal) {
    root.Portal().BeginRead();
    portalBits_ |= uint64_t{1} << readPortalDepth_;
  }
  ++readPortalDepth_;
  // Another cursor may have changed the table's index engines.
  RefetchIndexEngine();
  return 0;
}

void TzkServerTableCursor::ReleaseTableAccess() noexcept {
  if (readPortalDepth_ > 0) ReleaseReadPortal();
}

TzkErrorCode TzkServerTableCursor::AcquireExclusiveTableAccess() {
  const TzkErrorCode code = AcquireTableAccess(true, false);
  if (code == 0) ReleaseTableAccess();
  return code;
}

TzkErrorCode TzkServerTableCursor::CheckWritable() {
  TzkServerTransaction* transaction = CurrentTransaction();
  if (!transaction) return 0;
  if (transaction->IsSnapshot() && table_->Root().Kind() != zkRootTableCursorTemp) return TableCursorFail(zkErrTableReadOnly);
  if (const TzkErrorCode status = transaction->GetStatus()) return TableCursorFail(status);
  return 0;
}

// ---- Record locks -----------------------------------------------------------------------------

TzkLockResult TzkServerTableCursor::LockRecord(int64_t refNr, bool wait) {
  return table_->LockContainer().AcquireRecordLock(CurrentTransaction(), this, &LockFailureReason(), !wait, refNr);
}

const IzkLockTransaction* TzkServerTableCursor::LockOwnerCandidate() const noexcept {
  TzkServerTransaction* transaction = CurrentTransaction();
  // A private table's transaction never ends while the table lives: its
  // record locks go with the cursor that took them.
  if (!transaction || transaction == table_->Root().PrivateTransaction()) return nullptr;
  const TzkServerTransactionLevelTableLink* link = transaction->FindLink(table_->Root());
  if (!link || !link->Exclusive() || link->State() != zkLinkGranted) return nullptr;
  return transaction;
}

void TzkServerTableCursor::UnlockRecord(int64_t refNr) noexcept {
  try {
    table_->LockContainer().ReleaseRecordLock(this, LockOwnerCandidate(), refNr);
  } catch (...) {
    static_cast<void>(HandleCurrentException());
  }
}

TzkErrorCode TzkServerTableCursor::InternalIsRecordLocked(int32_t, int32_t& state) {
  state = 0;
  if (const TzkErrorCode code = path_->GetRecordStatus()) return TableCursorFail(code);
  state = table_->LockContainer().GetRecordLockState(this, path_->RefNr());
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalReleaseRecordLock(bool all) {
  if (all) {
    table_->LockContainer().ReleaseRecordLocks(this);
    return 0;
  }
  if (const TzkErrorCode code = path_->GetRecordStatus()) return TableCursorFail(code);
  UnlockRecord(path_->RefNr());
  return 0;
}

// ---- Navigation ---------------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalSetToBegin() {
  path_->SetToBOF();
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalSetToEnd() {
  path_->SetToEOF();
  return 0;
}

bool TzkServerTableCursor::RecordVisible(const void* record, int64_t refNr) {
  if (HasActiveRecordFilter() && !RecordFilters().Match(record)) return false;
  if (indexEngine_) {
    BuildSearchKey(record, refNr);
    if (CheckRange(SearchKey()) != 0) return false;
    if (HasActiveKeyFilter() && !KeyFilters().Match(SearchKey())) return false;
  }
  return true;
}

// One step of the path in physical or index order, the record read into
// `buffer` when one is given. 8706 / 8705 at the end of the range.
TzkErrorCode TzkServerTableCursor::StepOnce(bool forward, void* buffer) {
  TzkBaseTransaction* transaction = StorageTransaction();
  const TzkErrorCode atEnd = forward ? zkErrEndOfTable : zkErrBeginOfTable;
  if (indexEngine_) {
    const TzkBaseFilterEngine* keyFilter = KeyFilters().Get();
    const bool found = forward ? indexEngine_->NextKey(transaction, *path_, keyFilter)
                               : indexEngine_->PriorKey(transaction, *path_, keyFilter);
    if (!found) return atEnd;
    const int32_t range = CheckRange(path_->Key());
    if ((forward && range > 0) || (!forward && range < 0)) return atEnd;
    if (buffer) table_->RecordEngine()->Read(transaction, buffer, path_->RefNr());
    return 0;
  }
  TzkRefNr start = 0;
  if (!path_->IsBOF() && !path_->IsEOF()) start = path_->RefNr();
  TzkRefNr refNr = 0;
  TzkServerRootTable& root = table_->Root();
  if (forward && root.Kind() == zkRootTableCursorTemp) {
    // Both counts read before the step: a change after it moves one.
    const uint64_t stamp = root.ContentStamp();
    const uint64_t reverts = TzkBufferManager::RevertCount();
    bool last = false;
    table_->RecordEngine()->NextRefNrAtEnd(transaction, refNr, buffer, start, last);
    lastRecordRef_ = last ? refNr : 0;
    lastRecordStamp_ = stamp;
    lastRecordReverts_ = reverts;
    // The first record is the last: the table's one record.
    if (last && start == 0 && buffer && transaction && transaction == root.PrivateTransaction())
      root.NoteSoleRecord(*root.PrivateTransaction(), refNr, buffer, static_cast<size_t>(RecordLength()), stamp,
                          reverts);
  } else if (forward) {
    table_->RecordEngine()->NextRefNr(transaction, refNr, buffer, start);
  } else {
    table_->RecordEngine()->PriorRefNr(transaction, refNr, buffer, start);
  }
  if (refNr == 0) return atEnd;
  path_->SetRefNr(refNr);
  path_->SetPosition(zkPathOnRecord);
  path_->SetDeleted(false);
  return 0;
}

bool TzkServerTableCursor::AtNotedLastRecord() const noexcept {
  if (lastRecordRef_ == 0 || indexEngine_ || !path_->IsOnRecord() || path_->IsDeleted() ||
      path_->RefNr() != lastRecordRef_)
    return false;
  const TzkServerRootTable& root = table_->Root();
  if (root.Kind() != zkRootTableCursorTemp || root.ContentStamp() != lastRecordStamp_ ||
      TzkBufferManager::RevertCount() != lastRecordReverts_)
    return false;
  // As the table access would find it: a transaction's failure is its
  // answer, and a transaction without the table's link takes one first.
  if (TzkServerTransaction* transaction = CurrentTransaction())
    return TableLink() && transaction->GetStatus() == 0;
  return true;
}

bool TzkServerTableCursor::StepOntoNotedSoleRecord(void* record, bool& none) {
  none = false;
  TzkServerRootTable& root = table_->Root();
  TzkServerTransaction* transaction = CurrentTransaction();
  if (static_cast<TzkServerBaseTable*>(&root) != table_ || !transaction || transaction != root.PrivateTransaction() ||
      transaction->GetStatus() != 0)
    return false;
  const uint64_t stamp = root.ContentStamp();
  const uint64_t reverts = TzkBufferManager::RevertCount();
  TzkRefNr refNr = 0;
  const uint8_t* bytes =
      root.NotedSoleRecord(transaction, stamp, reverts, static_cast<size_t>(RecordLength()), refNr);
  if (!bytes && !root.NotedNoRecords(transaction, stamp, reverts)) return false;
  // As the table access would leave it: the cursor on the table's link
  // (the private transaction's, taken by the table's first write), which
  // the next step's end note asks for.
  if (!TableLink()) {
    TzkServerTransactionLevelTableLink* link = transaction->FindLink(root);
    if (!link) return false;
    SetTableLink(link);
  }
  if (!bytes) {
    // No record: as a step over the empty table ends (no last record).
    lastRecordRef_ = 0;
    none = true;
    return false;
  }
  if (record) std::memcpy(record, bytes, static_cast<size_t>(RecordLength()));
  path_->SetRefNr(refNr);
  path_->SetPosition(zkPathOnRecord);
  path_->SetDeleted(false);
  lastRecordRef_ = refNr;
  lastRecordStamp_ = stamp;
  lastRecordReverts_ = reverts;
  return true;
}

TzkErrorCode TzkServerTableCursor::Step(bool forward, bool lock, void* record) {
  if (forward ? path_->IsEOF() : path_->IsBOF()) return TableCursorFail(forward ? zkErrEndOfTable : zkErrBeginOfTable);
  // On the last record with nothing changed since: the end, unread.
  if (forward && !lock && AtNotedLastRecord()) {
    path_->SetToEOF();
    return EzkBaseException::ParkError(zkErrEndOfTable, {});
  }
  // From the start of a private table noted to hold one record: that
  // record, copied from the note (TzkServerRootTable::NoteSoleRecord); noted
  // to hold none: the end.
  if (forward && !lock && path_->IsBOF() && !indexEngine_ && !HasActiveRecordFilter()) {
    bool none = false;
    if (StepOntoNotedSoleRecord(record, none)) {
      if (record) {
        const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record),
                                               TzkNotifyArg::Int(path_->RefNr())};
        static_cast<void>(TzkServerBaseCursor::NotifyExtenders(32, false, 2, args.data()));
      }
      return 0;
    }
    if (none) {
      path_->SetToEOF();
      return EzkBaseException::ParkError(zkErrEndOfTable, {});
    }
  }
  if (const TzkErrorCode code = AcquireTableAccess(false, false)) return code;
  // Released exactly when held (a lock wait gives the access up for a
  // while).
  struct Held {
    TzkServerTableCursor* cursor;
    bool held = true;
    ~Held() {
      if (held) cursor->ReleaseTableAccess();
    }
  } access{this};
  // From before the first (after the last) record of an index with a range
  // start (end): the key search places the path on the crack before (after)
  // the first (last) key of the range. When it lands on that key itself,
  // the key's record is the step's, read without going back to the crack
  // and stepping onto it again (a second fetch of its leaf); only without a
  // key filter, which the search does not apply in every mode.
  const TzkCursorRange& bound = forward ? rangeStart_ : rangeEnd_;
  bool landed = false;
  if (indexEngine_ && bound.active && (forward ? path_->IsBOF() : path_->IsEOF())) {
    // An equality range (both ends one inclusive key over the same fields)
    // holds the entries equal to its key only: the first (last) of them or
    // none, with no step onto a greater (smaller) key to find it empty, and
    // for a key that has one entry at most a search that holds no nodes.
    const bool equality = IsEqualityRange() && !HasActiveKeyFilter();
    uint8_t mode = equality ? (forward ? zkFindFirstEqual : zkFindLastEqual)
                            : forward ? (bound.exclusive ? 2 : 1)
                                      : (bound.exclusive ? 5 : 4);
    // Another range from an inclusive whole-key bound that at most one
    // entry can equal (an index without duplicates, or with duplicates only
    // among keys holding a NULL and a bound without one): the entry the
    // search hits is the first (last) not below (above) the bound, so the
    // search need not look beside it for other equal ones. Without a key
    // filter only, which the scanning modes apply while they step.
    if (!equality && !bound.exclusive && !HasActiveKeyFilter() &&
        indexEngine_->SoleEqualEntry(bound.key.data(), bound.fieldCount, bound.partialLength))
      mode = forward ? zkFindHitOrAbove : zkFindHitOrBelow;
    const bool found = indexEngine_->FindKey(StorageTransaction(), bound.key.data(), KeyFilters().Get(), mode,
                                             *path_, 0, bound.fieldCount, bound.partialLength);
    const int32_t range = found ? CheckRange(path_->Key()) : 0;
    if (!found || (forward ? range > 0 : range < 0)) {
      if (forward)
        path_->SetToEOF();
      else
        path_->SetToBOF();
      return TableCursorFail(forward ? zkErrEndOfTable : zkErrBeginOfTable);
    }
    landed = range == 0 && path_->IsOnRecord() && path_->KeyValid() && !path_->IsDeleted() && !HasActiveKeyFilter();
    if (!landed) {
      if (forward)
        path_->SetToCrackBefore();
      else
        path_->SetToCrackAfter();
    }
  }
  // The record is read only when the caller or the record filter needs it
  // (range ends compare keys).
  const bool filtered = HasActiveRecordFilter();
  void* buffer = record;
  if (!buffer && filtered) buffer = RecordBuffer();
  if (filtered) StartFilterDeadline();
  TzkErrorCode code = 0;
  for (;;) {
    if (landed) {
      landed = false;
      if (buffer) table_->RecordEngine()->Read(StorageTransaction(), buffer, path_->RefNr());
    } else {
      code = StepOnce(forward, buffer);
      if (code != 0) break;
    }
    if (filtered && !RecordFilters().Match(buffer)) {
      if (FilterTimedOut(code)) break;
      continue;
    }
    if (!lock) break;
    const int64_t refNr = path_->RefNr();
    TzkLockResult result = LockRecord(refNr, false);
    if (zkIsLockGranted(result)) break;
    // Never wait while holding the table's read access: a commit needs
    // write access to it. Wait without it, then look at the record again.
    LockFailureReason().Clear();
    ReleaseTableAccess();
    access.held = false;
    result = LockRecord(refNr, true);
    if (const TzkErrorCode again = AcquireTableAccess(false, false)) {
      if (result == lrGrantedNew) UnlockRecord(refNr);
      return again;
    }
    access.held = true;
    if (!zkIsLockGranted(result)) {
      code = ReportLockFailure(zkErrRecordLocked);
      // Back onto the crack before the record, so it is met again.
      path_->SetRefNr(refNr);
      path_->SetPosition(forward ? zkPathCrackBefore : zkPathCrackAfter);
      if (indexEngine_) path_->SetKeyValid(true);
      return code;
    }
    bool gone = false;
    try {
      if (indexEngine_) indexEngine_->RefreshPath(StorageTransaction(), *path_);
      if (!path_->IsOnRecord() || path_->IsDeleted() || path_->RefNr() != refNr)
        gone = true;
      else if (buffer)
        table_->RecordEngine()->Read(StorageTransaction(), buffer, refNr);
    } catch (const EzkBaseException&) {
      gone = true;
    }
    if (!gone && (!buffer || RecordVisible(buffer, refNr))) break;
    // Gone or changed out of view meanwhile: the step goes on from there.
    if (result == lrGrantedNew) UnlockRecord(refNr);
    if (!indexEngine_) {
      path_->SetRefNr(refNr);
      path_->SetPosition(forward ? zkPathCrackAfter : zkPathCrackBefore);
    }
  }
  if (code == zkErrEndOfTable) path_->SetToEOF();
  if (code == zkErrBeginOfTable) path_->SetToBOF();
  if (code != 0) return EzkBaseException::ParkError(code, {});
  if (record) {
    const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(lock ? 1 : 0), TzkNotifyArg::Ptr(record),
                                           TzkNotifyArg::Int(path_->RefNr())};
    static_cast<void>(TzkServerBaseCursor::NotifyExtenders(32, false, 2, args.data()));
  }
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalNext(bool lock, void* record) { return Step(true, lock, record); }

bool TzkServerTableCursor::IsEqualityRange() const noexcept {
  return indexEngine_ && rangeStart_.active && rangeEnd_.active && !rangeStart_.exclusive && !rangeEnd_.exclusive &&
         rangeStart_.fieldCount == rangeEnd_.fieldCount && rangeStart_.partialLength == rangeEnd_.partialLength &&
         rangeStart_.key == rangeEnd_.key;
}

TzkErrorCode TzkServerTableCursor::RangeHasRow(bool& found) {
  found = false;
  path_->SetToBOF();
  const bool equality = IsEqualityRange() && !HasActiveKeyFilter() && !HasActiveRecordFilter();
  if (!equality) {
    const TzkErrorCode code = Step(true, false, nullptr);
    path_->SetToBOF();
    found = code == 0;
    return code == zkErrEndOfTable ? 0 : code;
  }
  // Every entry equal to the key over the range's fields lies inside the
  // range, so any one found answers.
  return KeyHasEntryOf(rangeStart_.key.data(), rangeStart_.fieldCount, rangeStart_.partialLength, found);
}

TzkErrorCode TzkServerTableCursor::KeyHasEntryOf(const void* key, int32_t fieldCount, int32_t partialLength,
                                                 bool& found) {
  const TzkCursorTableAccess access(*this, false, false);
  if (const TzkErrorCode code = access.Code()) return code;
  found = indexEngine_->FindKey(StorageTransaction(), key, nullptr, zkFindHitEqual, *path_, 0, fieldCount,
                                partialLength);
  path_->SetToBOF();
  return 0;
}

TzkErrorCode TzkServerTableCursor::BuildSearchKey(const void* record) {
  const TzkBaseKeyEngine& keys = indexEngine_->KeyEngine();
  searchKey_.resize(static_cast<size_t>(keys.GetKeyLength()));
  return keys.BuildKey(record, searchKey_.data(), true, 0);
}

TzkErrorCode TzkServerTableCursor::SoleRecordInRange(bool& answered, int64_t& refNr) {
  answered = false;
  refNr = 0;
  if (!IsEqualityRange() || HasActiveKeyFilter() || HasActiveRecordFilter() ||
      !indexEngine_->SoleEqualEntry(rangeStart_.key.data(), rangeStart_.fieldCount, rangeStart_.partialLength))
    return 0;
  return SoleRecordOfKey(rangeStart_.key.data(), rangeStart_.fieldCount, rangeStart_.partialLength, answered, refNr);
}

TzkErrorCode TzkServerTableCursor::SoleRecordOfKey(const void* key, int32_t fieldCount, int32_t partialLength,
                                                   bool& answered, int64_t& refNr) {
  path_->SetToBOF();
  const TzkCursorTableAccess access(*this, false, false);
  if (const TzkErrorCode code = access.Code()) return code;
  const bool found =
      indexEngine_->FindKey(StorageTransaction(), key, nullptr, zkFindHitEqual, *path_, 0, fieldCount, partialLength);
  // A hit that names no record (an engine that does not place the path on
  // it) is left to the walk.
  answered = !found || path_->IsOnRecord();
  if (found && answered) refNr = path_->RefNr();
  path_->SetToBOF();
  return 0;
}

TzkErrorCode TzkServerTableCursor::SoleRecordByKey(const void* record, bool& answered, int64_t& refNr) {
  answered = false;
  refNr = 0;
  if (!indexEngine_ || !record || HasActiveKeyFilter() || HasActiveRecordFilter()) return 0;
  if (const TzkErrorCode code = BuildSearchKey(record)) return code;
  if (!indexEngine_->SoleEqualEntry(searchKey_.data(), 0, 0)) return 0;
  return SoleRecordOfKey(searchKey_.data(), 0, 0, answered, refNr);
}

[[gnu::always_inline]] inline TzkErrorCode TzkServerTableCursor::ReadSoleRecordOfKey(const void* key,
                                                                                      int32_t fieldCount,
                                                                                      int32_t partialLength,
                                                                                      bool& answered, bool& found,
                                                                                      void* record) {
  path_->SetToBOF();
  const TzkCursorTableAccess access(*this, false, false);
  if (const TzkErrorCode code = access.Code()) return code;
  const bool hit =
      indexEngine_->FindKey(StorageTransaction(), key, nullptr, zkFindHitEqual, *path_, 0, fieldCount, partialLength);
  if (!hit) {
    path_->SetToBOF();
    answered = true;
    return 0;
  }
  // As a step's landing on the range's first key reads it (Step).
  if (!path_->IsOnRecord() || !path_->KeyValid() || path_->IsDeleted()) {
    path_->SetToBOF();
    return 0;
  }
  table_->RecordEngine()->Read(StorageTransaction(), record, path_->RefNr());
  answered = true;
  found = true;
  const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record),
                                         TzkNotifyArg::Int(path_->RefNr())};
  static_cast<void>(TzkServerBaseCursor::NotifyExtenders(32, false, 2, args.data()));
  return 0;
}

TzkErrorCode TzkServerTableCursor::ReadSoleRecordInRange(bool& answered, bool& found, void* record) {
  answered = false;
  found = false;
  if (!record || !IsEqualityRange() || HasActiveKeyFilter() || HasActiveRecordFilter() ||
      !indexEngine_->SoleEqualEntry(rangeStart_.key.data(), rangeStart_.fieldCount, rangeStart_.partialLength))
    return 0;
  return ReadSoleRecordOfKey(rangeStart_.key.data(), rangeStart_.fieldCount, rangeStart_.partialLength, answered,
                             found, record);
}

TzkErrorCode TzkServerTableCursor::ReadSoleRecordByKey(const void* record, bool& answered, bool& found,
                                                       void* buffer) {
  answered = false;
  found = false;
  if (!indexEngine_ || !record || !buffer || HasActiveKeyFilter() || HasActiveRecordFilter()) return 0;
  if (const TzkErrorCode code = BuildSearchKey(record)) return code;
  if (!indexEngine_->SoleEqualEntry(searchKey_.data(), 0, 0)) return 0;
  return ReadSoleRecordOfKey(searchKey_.data(), 0, 0, answered, found, buffer);
}

TzkErrorCode TzkServerTableCursor::KeyHasEntry(const void* record, bool& answered, bool& found) {
  answered = false;
  found = false;
  if (!indexEngine_ || !record || HasActiveKeyFilter() || HasActiveRecordFilter()) return 0;
  if (const TzkErrorCode code = BuildSearchKey(record)) return code;
  path_->SetToBOF();
  // As RangeHasRow's search over an equality range of the whole key.
  if (const TzkErrorCode code = KeyHasEntryOf(searchKey_.data(), 0, 0, found)) return code;
  answered = true;
  return 0;
}

TzkErrorCode TzkServerTableCursor::ReadSoleRecordByIntegerValue(int64_t value, bool& answered, bool& found,
                                                                void* buffer) {
  answered = false;
  found = false;
  if (!indexEngine_ || !buffer || typeid(*indexEngine_) != typeid(TzkStaticKeyBstarTreeIndexEngine) ||
      HasActiveKeyFilter() || HasActiveRecordFilter())
    return 0;
  const auto& tree = static_cast<const TzkStaticKeyBstarTreeIndexEngine&>(*indexEngine_);
  searchKey_.resize(static_cast<size_t>(tree.KeyEngine().GetKeyLength()));
  if (!tree.IntegerSearchKey(value, searchKey_.data()) || !tree.SoleEqualEntry(searchKey_.data(), 0, 0)) return 0;
  return ReadSoleRecordOfKey(searchKey_.data(), 0, 0, answered, found, buffer);
}

TzkErrorCode TzkServerTableCursor::KeyHasIntegerValue(int64_t value, bool& answered, bool& found) {
  answered = false;
  found = false;
  if (!indexEngine_ || typeid(*indexEngine_) != typeid(TzkStaticKeyBstarTreeIndexEngine) || HasActiveKeyFilter() ||
      HasActiveRecordFilter())
    return 0;
  const auto& tree = static_cast<const TzkStaticKeyBstarTreeIndexEngine&>(*indexEngine_);
  searchKey_.resize(static_cast<size_t>(tree.KeyEngine().GetKeyLength()));
  if (!tree.IntegerSearchKey(value, searchKey_.data())) return 0;
  path_->SetToBOF();
  // As KeyHasEntry's search.
  if (const TzkErrorCode code = KeyHasEntryOf(searchKey_.data(), 0, 0, found)) return code;
  answered = true;
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalPrior(bool lock, void* record) { return Step(false, lock, record); }

TzkErrorCode TzkServerTableCursor::ReadCurrent(void* buffer, bool checkFilters) {
  TzkBaseTransaction* transaction = StorageTransaction();
  if (indexEngine_) indexEngine_->RefreshPath(transaction, *path_);
  if (const TzkErrorCode code = path_->GetRecordStatus()) return TableCursorFail(code == 0 ? zkErrNoCurrentRecord : code);
  if (checkFilters && indexEngine_ && HasActiveKeyFilter() && !KeyFilters().Match(path_->Key()))
    return TableCursorFail(zkErrNoCurrentRecord);
  try {
    table_->RecordEngine()->Read(transaction, buffer, path_->RefNr());
  } catch (const EzkBaseException&) {
    return TableCursorFail(zkErrNoCurrentRecord);
  }
  if (checkFilters && HasActiveRecordFilter() && !RecordFilters().Match(buffer)) return TableCursorFail(zkErrNoCurrentRecord);
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalGetRecord(bool lock, void* record) {
  bool locked = false;
  const int64_t refNr = path_->RefNr();
  if (lock) {
    if (const TzkErrorCode code = path_->GetRecordStatus()) return TableCursorFail(code);
    const TzkLockResult result = LockRecord(refNr, true);
    if (!zkIsLockGranted(result)) return ReportLockFailure(zkErrRecordLocked);
    locked = result == lrGrantedNew;
  }
  TzkErrorCode code;
  {
    TzkCursorTableAccess access(*this, false, false);
    code = access.Code();
    if (code == 0) {
      void* buffer = record ? record : RecordBuffer();
      code = ReadCurrent(buffer, true);
    }
  }
  if (code != 0) {
    if (locked) UnlockRecord(refNr);
    return code;
  }
  if (record) {
    const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(lock ? 1 : 0), TzkNotifyArg::Ptr(record),
                                           TzkNotifyArg::Int(path_->RefNr())};
    static_cast<void>(TzkServerBaseCursor::NotifyExtenders(32, false, 2, args.data()));
  }
  return 0;
}

TzkErrorCode TzkServerTableCursor::ReadByRef(void* buffer, int64_t refNr, TzkErrorCode goneCode) {
  try {
    table_->RecordEngine()->Read(StorageTransaction(), buffer, refNr);
  } catch (const EzkBaseException& e) {
    const TzkErrorCode code = goneCode != 0 ? goneCode : e.GetErrorCode();
    return TableCursorFail(code != 0 ? code : zkErrNoCurrentRecord);
  }
  if (HasActiveRecordFilter() && !RecordFilters().Match(buffer)) return TableCursorFail(zkErrNoCurrentRecord);
  return 0;
}

TzkErrorCode TzkServerTableCursor::GetRecordByRef(bool lock, int64_t refNr, void* record) {
  bool locked = false;
  if (lock) {
    const TzkLockResult result = LockRecord(refNr, true);
    if (!zkIsLockGranted(result)) return ReportLockFailure(zkErrRecordLocked);
    locked = result == lrGrantedNew;
  }
  TzkErrorCode code;
  {
    TzkCursorTableAccess access(*this, false, false);
    code = access.Code();
    if (code == 0) code = ReadByRef(record, refNr, 0);
  }
  if (code != 0) {
    if (locked) UnlockRecord(refNr);
    return code;
  }
  // Kept before the notification: its handlers see (and may change) the
  // caller's record, never the stored one.
  if (lock)
    KeepLockedRead(record, refNr);
  else
    ForgetLockedRead();
  const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(lock ? 1 : 0), TzkNotifyArg::Ptr(record),
                                         TzkNotifyArg::Int(refNr)};
  static_cast<void>(TzkServerBaseCursor::NotifyExtenders(32, false, 2, args.data()));
  return 0;
}

void TzkServerTableCursor::KeepLockedRead(const void* record, int64_t refNr) noexcept {
  const TzkBaseTransaction* transaction = StorageTransaction();
  if (!record || !transaction || HasActiveRecordFilter()) {
    ForgetLockedRead();
    return;
  }
  std::memcpy(oldRecord_.data(), record, oldRecord_.size());
  lockedRead_ = {true, refNr, transaction, transaction->LevelChanges(), table_->Root().RecordRewriteCount()};
}

bool TzkServerTableCursor::TakeLockedRead(int64_t refNr) noexcept {
  const TzkLockedRead read = lockedRead_;
  ForgetLockedRead();
  const TzkBaseTransaction* transaction = StorageTransaction();
  return read.Kept && read.RefNr == refNr && transaction && read.Transaction == transaction &&
         read.LevelChanges == transaction->LevelChanges() && read.Rewrites == table_->Root().RecordRewriteCount() &&
         !HasActiveRecordFilter();
}

namespace {
struct TzkFindState {
  const TzkBaseFilterEngine* own;
  const TzkBaseFilterEngine* given;
};
uint8_t FindCallback(void* userData, void*, const void* record, uint32_t, uint32_t) {
  const auto* state = static_cast<const TzkFindState*>(userData);
  const bool pass = (!state->own || state->own->Match(record)) && (!state->given || state->given->Match(record));
  return pass ? 1 : 0;
}
}  // namespace

TzkErrorCode TzkServerTableCursor::InternalFindRecord(TzkBaseFilterEngine* recordFilter,
                                                      TzkBaseFilterEngine* keyFilter, bool forward) {
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  if (indexEngine_ && !indexEngine_->KeyIsReference()) {
    // Index order: from the path's position through the range, with both
    // key filters and both record filters.
    for (;;) {
      const TzkErrorCode code = StepOnce(forward, RecordBuffer());
      if (code != 0) {
        if (forward)
          path_->SetToEOF();
        else
          path_->SetToBOF();
        return TableCursorFail(zkErrNoCurrentRecord);
      }
      if (keyFilter && !keyFilter->Match(path_->Key())) continue;
      if (HasActiveRecordFilter() && !RecordFilters().Match(RecordBuffer())) continue;
      if (recordFilter && !recordFilter->Match(RecordBuffer())) continue;
      return 0;
    }
  }
  TzkFindState state{HasActiveRecordFilter() ? RecordFilters().Get() : nullptr, recordFilter};
  TzkRefNr refNr = 0;
  const void* found = nullptr;
  path_->Reset();
  if (forward)
    table_->RecordEngine()->ScanForward(StorageTransaction(), refNr, nullptr, nullptr, &FindCallback, &state, &found);
  else
    table_->RecordEngine()->ScanBackward(StorageTransaction(), refNr, nullptr, nullptr, &FindCallback, &state, &found);
  if (refNr == 0) {
    path_->SetToEOF();
    return TableCursorFail(zkErrNoCurrentRecord);
  }
  if (indexEngine_) {
    table_->RecordEngine()->Read(StorageTransaction(), RecordBuffer(), refNr);
    if (const TzkErrorCode code = path_->SetToRecord(RecordBuffer(), refNr)) return TableCursorFail(code);
  } else {
    path_->SetRefNr(refNr);
    path_->SetPosition(zkPathOnRecord);
    path_->SetDeleted(false);
  }
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalSetToCursor(TzkAbstractCursor* other) {
  auto* source = dynamic_cast<TzkServerTableCursor*>(other);
  if (!source) return TableCursorFail(zkErrInvalidHandle);
  if (source->table_ != table_) return TableCursorFail(zkErrDifferentTables);
  if (source->GetDatabase()->GetSession() != GetDatabase()->GetSession()) return TableCursorFail(zkErrDifferentSessions);
  if (source->indexEngine_ == indexEngine_) {
    path_->Assign(source->path_.get());
    return 0;
  }
  if (const TzkErrorCode code = source->path_->GetRecordStatus()) {
    if (code == zkErrBeginOfTable) path_->SetToBOF();
    else if (code == zkErrEndOfTable) path_->SetToEOF();
    return 0;
  }
  const int64_t refNr = source->path_->RefNr();
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  table_->RecordEngine()->Read(StorageTransaction(), RecordBuffer(), refNr);
  if (!indexEngine_) {
    path_->SetRefNr(refNr);
    path_->SetPosition(zkPathOnRecord);
    path_->SetDeleted(false);
    return 0;
  }
  if (const TzkErrorCode code = path_->SetToRecord(RecordBuffer(), refNr)) return TableCursorFail(code);
  const int32_t range = CheckRange(path_->Key());
  if (range < 0) path_->SetToBOF();
  if (range > 0) path_->SetToEOF();
  return 0;
}

// ---- Record changes ----------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::Validate(const void* oldRecord, const void* newRecord) {
  if (const TzkValidationsHandler* handler = ValidationsHandler()) handler->Validate(oldRecord, newRecord);
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalInsert(bool lock, uint8_t insertOptions, void* record) {
  ForgetLockedRead();
  if (ReadOnly()) return TableCursorFail(RefusalCode());
  if (const TzkErrorCode code = CheckWritable()) return code;
  // The pseudo record lock, taken for the insert unless the transaction
  // owns the table already (then only asked: AcquirePseudoRecordLock).
  bool pseudoNew = false;
  if (shareMode_ != 0) {
    const TzkLockResult result = table_->LockContainer().AcquirePseudoRecordLock(
        CurrentTransaction(), this, &LockFailureReason(), pseudoRecordRef_, pseudoNew);
    if (!zkIsLockGranted(result)) return ReportLockFailure(zkErrFileLocked);
  }
  const bool implicit = ImplicitTransactions() || !CurrentTransaction() || blobHandler_->NeedsImplicitTransaction();
  std::unique_ptr<TzkBaseIndexPath> saved;  // taken once the table access is held
  bool autoIncAssigned = false;
  TzkErrorCode code;
  {
    TzkImplicitLevel level(TransContext(), implicit);
    code = level.Start();
    if (code == 0) {
      try {
        code = DoInsert(lock, insertOptions, record, autoIncAssigned, implicit, saved);
      } catch (...) {
        code = HandleCurrentException();
      }
      if (code == 0) code = level.Commit();
    }
  }
  if (code != 0) {
    TzkKeepParked keep;
    if (saved && saved->IndexEngine() == path_->IndexEngine()) path_->Assign(saved.get());
    if (autoIncAssigned) Fields().SetFieldNull(table_->AutoIncField(), record, true);
  }
  if (saved && !spareSaved_ && saved->IndexEngine() == path_->IndexEngine()) spareSaved_ = std::move(saved);
  if (pseudoNew) UnlockRecord(pseudoRecordRef_);
  return code;
}

TzkErrorCode TzkServerTableCursor::DoInsert(bool lock, uint8_t insertOptions, void* record, bool& autoIncAssigned,
                                            bool implicit, std::unique_ptr<TzkBaseIndexPath>& saved) {
  TzkCursorTableAccess access(*this, true, false);
  if (access.Code() != 0) return access.Code();
  if (spareSaved_ && spareSaved_->IndexEngine() == path_->IndexEngine()) {
    spareSaved_->Assign(path_.get());
    saved = std::move(spareSaved_);
  } else {
    saved = path_->Clone();
  }
  TzkServerTransaction& transaction = *CurrentTransaction();
  const TzkFieldsDescriptor& fields = Fields();
  if ((insertOptions & zkInsertSetDefaults) && GetDefaultValueHandler())
    GetDefaultValueHandler()->ApplyInsertDefaults(record);
  const int32_t autoIncField = table_->AutoIncField();
  uint32_t autoIncValue = 0;
  if ((insertOptions & zkInsertSetAutoInc) && autoIncField >= 0 && table_->AutoIncEngine() &&
      ReadAutoInc(fields, autoIncField, record) == 0) {
    autoIncValue = table_->AutoIncEngine()->NextValue(transaction);
    WriteAutoInc(fields, autoIncField, record, autoIncValue);
    autoIncAssigned = true;
  }
  if (const TzkErrorCode code = blobHandler_->BeforeInsertPost(transaction, record)) return code;
  {
    const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(lock ? 1 : 0), TzkNotifyArg::Ptr(record),
                                           TzkNotifyArg::Int(0)};
    if (const TzkErrorCode veto = NotifyExtenders(33, true, 2, args.data())) return veto;
  }
  table_->InitRowVersion(record);
  if (insertOptions & zkInsertValidate) static_cast<void>(Validate(nullptr, record));
  if (lock && !RecordVisible(record, 0)) return TableCursorFail(zkErrRecordLockFailed);

  // From here on storage is touched: a failure is undone by the implicit
  // level's rollback, or marks the user's level corrupted.
  TzkRefNr refNr = 0;
  table_->RecordEngine()->Insert(transaction, refNr, record);
  auto corrupt = [&](TzkErrorCode code) {
    if (!implicit) transaction.MarkCorrupted();
    return code;
  };
  try {
    if (TzkBaseIndicesEngine* indices = table_->IndicesEngine()) {
      const TzkErrorCode code =
          bulkBuilder_ ? bulkBuilder_->AddRecord(refNr, record, transaction)
                       : indices->InsertRecordKeys(transaction, record, indexEngine_ ? path_.get() : nullptr, refNr);
      if (code != 0) {
        if (!implicit) {
          // The keys are gone again (InsertRecordKeys); the record goes too.
          TzkKeepParked keep;
          try {
            table_->RecordEngine()->Delete(transaction, refNr);
            if (autoIncAssigned) static_cast<void>(StoreAutoIncValue(autoIncValue - 1));
          } catch (...) {
            static_cast<void>(HandleCurrentException());
            transaction.MarkCorrupted();
          }
        }
        return code;
      }
    }
    if (!indexEngine_) {
      path_->SetRefNr(refNr);
      path_->SetPosition(zkPathOnRecord);
      path_->SetDeleted(false);
    }
    if (fulltextEngine_)
      if (const TzkErrorCode code = fulltextEngine_->Update(transaction, nullptr, refNr, record, 0))
        return corrupt(code);
    if (lock) {
      const TzkLockResult result = LockRecord(refNr, false);
      if (!zkIsLockGranted(result)) return corrupt(ReportLockFailure(zkErrRecordLockFailed));
    }
    const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(lock ? 1 : 0), TzkNotifyArg::Ptr(record),
                                           TzkNotifyArg::Int(refNr)};
    if (const TzkErrorCode veto = NotifyExtenders(33, false, 2, args.data())) return corrupt(veto);
  } catch (...) {
    return corrupt(HandleCurrentException());
  }
  if (indexEngine_) {
    const int32_t range = CheckRange(path_->Key());
    if (range < 0) path_->SetToBOF();
    if (range > 0) path_->SetToEOF();
  }
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalModify(void* record, bool releaseLock) {
  if (ReadOnly()) return TableCursorFail(RefusalCode());
  if (const TzkErrorCode code = CheckWritable()) return code;
  if (GetDefaultValueHandler()) GetDefaultValueHandler()->ApplyModifyDefaults(record);
  if (const TzkErrorCode code = path_->GetRecordStatus()) return TableCursorFail(code);
  const int64_t refNr = path_->RefNr();
  if (!releaseLock && !RecordVisible(record, refNr)) return TableCursorFail(zkErrRecordLockFailed);
  return ModifyAt(record, releaseLock, refNr, false);
}

TzkErrorCode TzkServerTableCursor::ModifyByRef(int64_t refNr, void* record) {
  if (ReadOnly()) return TableCursorFail(RefusalCode());
  if (const TzkErrorCode code = CheckWritable()) return code;
  if (GetDefaultValueHandler()) GetDefaultValueHandler()->ApplyModifyDefaults(record);
  return ModifyAt(record, true, refNr, true);
}

TzkErrorCode TzkServerTableCursor::ModifyAt(void* record, bool releaseLock, int64_t refNr, bool byRef) {
  // Asked before the lock and the implicit level (which changes the level
  // count): a lock this call takes anew was not held since the read.
  const bool lockedRead = TakeLockedRead(refNr);
  const TzkLockResult lockResult = LockRecord(refNr, true);
  if (!zkIsLockGranted(lockResult)) return ReportLockFailure(zkErrRecordLockFailed);
  const bool oldKept = byRef && lockedRead && lockResult != lrGrantedNew;
  const bool implicit = ImplicitTransactions() || !CurrentTransaction() || blobHandler_->NeedsImplicitTransaction();
  std::unique_ptr<TzkBaseIndexPath> saved;  // taken once the table access is held
  TzkErrorCode code;
  {
    TzkImplicitLevel level(TransContext(), implicit);
    code = level.Start();
    if (code == 0) {
      try {
        code = DoModify(record, releaseLock, refNr, implicit, saved, byRef, oldKept);
      } catch (...) {
        code = HandleCurrentException();
      }
      if (code == 0) code = level.Commit();
    }
    if (code != 0) {
      TzkKeepParked keep;
      if (saved && saved->IndexEngine() == path_->IndexEngine()) path_->Assign(saved.get());
    }
    if (lockResult == lrGrantedNew || (code == 0 && releaseLock)) UnlockRecord(refNr);
  }
  return code;
}

TzkErrorCode TzkServerTableCursor::DoModify(void* record, bool releaseLock, int64_t refNr, bool implicit,
                                            std::unique_ptr<TzkBaseIndexPath>& saved, bool byRef, bool oldKept) {
  TzkCursorTableAccess access(*this, true, false);
  if (access.Code() != 0) return access.Code();
  TzkServerTransaction& transaction = *CurrentTransaction();
  void* old = oldRecord_.data();
  if (byRef) {
    if (!oldKept)
      if (const TzkErrorCode code = ReadByRef(old, refNr, zkErrNoCurrentRecord)) return code;
  } else {
    saved = path_->Clone();
    if (const TzkErrorCode code = ReadCurrent(old, true)) return code;
    if (path_->RefNr() != refNr) return TableCursorFail(zkErrNoCurrentRecord);
  }
  // The path the key changes keep in place (none by reference).
  TzkBaseIndexPath* path = indexEngine_ && !byRef ? path_.get() : nullptr;
  if (table_->RowVersionField() >= 0)
    if (const TzkErrorCode code = table_->BumpRowVersion(old, record)) return TableCursorFail(code);
  if (const TzkErrorCode code = blobHandler_->BeforeModifyPost(transaction, record)) return code;
  {
    const std::array<TzkNotifyArg, 4> args{TzkNotifyArg::Ptr(record), TzkNotifyArg::Ptr(old),
                                           TzkNotifyArg::Bool(releaseLock), TzkNotifyArg::Int(refNr)};
    if (const TzkErrorCode veto = NotifyExtenders(34, true, 3, args.data())) return veto;
  }
  // Validation runs before anything is written: a refused record leaves
  // record, keys and transaction untouched.
  static_cast<void>(Validate(old, record));

  table_->RecordEngine()->Update(transaction, record, nullptr, refNr);
  auto corrupt = [&](TzkErrorCode code) {
    if (!implicit) transaction.MarkCorrupted();
    return code;
  };
  try {
    if (TzkBaseIndicesEngine* indices = table_->IndicesEngine()) {
      const TzkErrorCode code = indices->UpdateRecordKeys(transaction, old, path, record, refNr, refNr);
      if (code != 0) {
        if (!implicit) {
          TzkKeepParked keep;
          try {
            table_->RecordEngine()->Update(transaction, old, nullptr, refNr);
          } catch (...) {
            static_cast<void>(HandleCurrentException());
            transaction.MarkCorrupted();
          }
        }
        return code;
      }
    }
    if (fulltextEngine_)
      if (const TzkErrorCode code = fulltextEngine_->Update(transaction, old, refNr, record, refNr))
        return corrupt(code);
    if (!byRef && !RecordVisible(record, refNr)) {
      // The record left the cursor's view (its new key outside the range, or
      // a filter no longer accepts it): the path goes back to where the
      // record was, between records, so the next step goes on from there
      // and not from the new key.
      path_->Assign(saved.get());
      path_->MarkDeleted();
    }
    const std::array<TzkNotifyArg, 4> args{TzkNotifyArg::Ptr(record), TzkNotifyArg::Ptr(old),
                                           TzkNotifyArg::Bool(releaseLock), TzkNotifyArg::Int(refNr)};
    if (const TzkErrorCode veto = NotifyExtenders(34, false, 3, args.data())) return corrupt(veto);
    if (const TzkErrorCode code = blobHandler_->ModifyPost(transaction, old, record)) return corrupt(code);
  } catch (...) {
    return corrupt(HandleCurrentException());
  }
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalDelete(void*) {
  if (ReadOnly()) return TableCursorFail(RefusalCode());
  if (const TzkErrorCode code = CheckWritable()) return code;
  if (const TzkErrorCode code = path_->GetRecordStatus()) return TableCursorFail(code);
  return DeleteAt(path_->RefNr(), false);
}

TzkErrorCode TzkServerTableCursor::DeleteByRef(int64_t refNr) {
  if (ReadOnly()) return TableCursorFail(RefusalCode());
  if (const TzkErrorCode code = CheckWritable()) return code;
  return DeleteAt(refNr, true);
}

TzkErrorCode TzkServerTableCursor::DeleteAt(int64_t refNr, bool byRef) {
  ForgetLockedRead();
  const TzkLockResult lockResult = LockRecord(refNr, true);
  if (!zkIsLockGranted(lockResult)) return ReportLockFailure(zkErrRecordLocked);
  const bool implicit = ImplicitTransactions() || !CurrentTransaction();
  std::unique_ptr<TzkBaseIndexPath> saved;  // taken once the table access is held
  TzkErrorCode code;
  {
    TzkImplicitLevel level(TransContext(), implicit);
    code = level.Start();
    if (code == 0) {
      try {
        code = DoDelete(refNr, implicit, saved, byRef);
      } catch (...) {
        code = HandleCurrentException();
      }
      if (code == 0) code = level.Commit();
    }
    if (code != 0) {
      TzkKeepParked keep;
      if (saved && saved->IndexEngine() == path_->IndexEngine()) path_->Assign(saved.get());
    }
    if (lockResult == lrGrantedNew || code == 0) UnlockRecord(refNr);
  }
  return code;
}

TzkErrorCode TzkServerTableCursor::DoDelete(int64_t refNr, bool implicit, std::unique_ptr<TzkBaseIndexPath>& saved,
                                            bool byRef) {
  TzkCursorTableAccess access(*this, true, false);
  if (access.Code() != 0) return access.Code();
  TzkServerTransaction& transaction = *CurrentTransaction();
  void* old = oldRecord_.data();
  if (byRef) {
    if (const TzkErrorCode code = ReadByRef(old, refNr, 0)) return code;
  } else {
    saved = path_->Clone();
    if (const TzkErrorCode code = ReadCurrent(old, true)) return code;
  }
  {
    const std::array<TzkNotifyArg, 2> args{TzkNotifyArg::Ptr(old), TzkNotifyArg::Int(refNr)};
    if (const TzkErrorCode veto = NotifyExtenders(35, true, 1, args.data())) return veto;
  }
  auto corrupt = [&](TzkErrorCode code) {
    if (!implicit) transaction.MarkCorrupted();
    return code;
  };
  try {
    if (const TzkErrorCode code = RemoveRecord(transaction, old, refNr, gatheredDeletes_, false, byRef))
      return corrupt(code);
  } catch (...) {
    return corrupt(HandleCurrentException());
  }
  return 0;
}

TzkErrorCode TzkServerTableCursor::RemoveRecord(TzkServerTransaction& transaction, const void* old, int64_t refNr,
                                                TzkSortedKeyDeletes* gathered, bool keysStay, bool byRef) {
  TzkBaseIndexPath* path = indexEngine_ && !byRef ? path_.get() : nullptr;
  if (keysStay) {
  } else if (gathered) {
    if (const TzkErrorCode code = gathered->Add(transaction, old, path, refNr)) return code;
  } else if (TzkBaseIndicesEngine* indices = table_->IndicesEngine()) {
    if (const TzkErrorCode code = indices->DeleteRecordKeys(transaction, old, path, refNr)) return code;
  }
  if (fulltextEngine_)
    if (const TzkErrorCode code = fulltextEngine_->Update(transaction, old, 0, nullptr, refNr)) return code;
  table_->RecordEngine()->Delete(transaction, refNr);
  if (table_->Root().Kind() == zkRootTableCursorTemp) table_->Root().NoteRecordRemoved();
  if (!indexEngine_ && !byRef) {
    // Between records: the next step starts from the deleted reference.
    path_->SetRefNr(refNr);
    path_->SetPosition(zkPathCrackAfter);
    path_->SetDeleted(true);
  }
  const std::array<TzkNotifyArg, 2> args{TzkNotifyArg::Ptr(old), TzkNotifyArg::Int(refNr)};
  if (const TzkErrorCode veto = NotifyExtenders(35, false, 1, args.data())) return veto;
  return blobHandler_->RecordDeleted(transaction, old);
}

// ---- Auto-increment --------------------------------------------------------------------------------

uint32_t TzkServerTableCursor::InternalGetAutoIncValue() {
  TzkBaseAutoIncEngine* engine = table_->AutoIncEngine();
  return engine ? engine->GetLast(StorageTransaction()) : 0;
}

TzkErrorCode TzkServerTableCursor::InternalSetAutoIncValue(uint32_t value) {
  if (!table_->AutoIncEngine()) return TableCursorFail(zkErrNotSupported);
  bool pseudoNew = false;
  if (shareMode_ != 0) {
    const TzkLockResult result = LockRecord(pseudoRecordRef_, false);
    if (!zkIsLockGranted(result)) return ReportLockFailure(zkErrFileLocked);
    pseudoNew = result == lrGrantedNew;
  }
  TzkErrorCode code;
  {
    TzkImplicitLevel level(TransContext(), true);
    code = level.Start();
    if (code == 0) {
      try {
        TzkCursorTableAccess access(*this, true, false);
        code = access.Code();
        if (code == 0) table_->AutoIncEngine()->SetLast(*CurrentTransaction(), value);
      } catch (...) {
        code = HandleCurrentException();
      }
      if (code == 0) code = level.Commit();
    }
  }
  if (pseudoNew) UnlockRecord(pseudoRecordRef_);
  return code;
}

TzkErrorCode TzkServerTableCursor::StoreAutoIncValue(uint32_t value) {
  TzkServerTransaction* transaction = CurrentTransaction();
  if (!table_->AutoIncEngine() || !transaction) return TableCursorFail(zkErrNotSupported);
  table_->AutoIncEngine()->SetLast(*transaction, value);
  return 0;
}
