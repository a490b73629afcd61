#include "zksrServerTransaction.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "zkllDeadline.h"
#include "zkllKeptBlocks.h"
#include "zksrServerRootTable.h"

namespace {

// The grant walk after a release. Only writing a waiter's failure text can
// fail there; the release stands and the next release walks the queue again.
void GrantWaitingLinksOf(TzkServerRootTable& table) noexcept {
  try {
    table.GrantWaitingLinks();
  } catch (...) {
  }
}

// Up to 64 link blocks per thread (a statement over many tables links each
// of them; about 10 KB). A kept block is still TzkObject memory (counted as
// a live block).
struct TLinkHeap {
  static void* Allocate(size_t size) { return TzkObject::operator new(size); }
  static void Free(void* p) noexcept { TzkObject::operator delete(p); }
  static void FailForTesting() {
    if (zkAllocationFailsForTesting()) throw EOutOfMemory(SOutOfMemory);
  }
};
constexpr size_t kLinkBlock = (sizeof(TzkServerTransactionLevelTableLink) + 15) / 16 * 16;
using TLinkStore = TzkKeptBlocks<TLinkHeap, 1, kLinkBlock, kLinkBlock, 16, 64>;
// Up to 4 level blocks per thread (a statement's level, nested ones inside
// a transaction), from the same heap.
constexpr size_t kLevelBlock = (sizeof(TzkServerTransactionLevel) + 15) / 16 * 16;
using TLevelStore = TzkKeptBlocks<TLinkHeap, 1, kLevelBlock, kLevelBlock, 16, 4>;

// The tables of an outer commit: on the stack up to kInlineTables, on the
// heap beyond (an Add that fails leaves the list as it was).
class TzkTableList {
 public:
  static constexpr size_t kInlineTables = 8;
  size_t Size() const noexcept { return size_; }
  TzkServerRootTable*& operator[](size_t i) noexcept { return size_ <= kInlineTables ? inline_[i] : heap_[i]; }
  void Add(TzkServerRootTable* table) {
    if (size_ < kInlineTables) {
      inline_[size_++] = table;
      return;
    }
    if (size_ == kInlineTables) {
      heap_.reserve(2 * kInlineTables);
      heap_.assign(inline_, inline_ + kInlineTables);
    }
    heap_.push_back(table);
    ++size_;
  }
  void Clear() noexcept {
    size_ = 0;
    heap_.clear();
  }

 private:
  TzkServerRootTable* inline_[kInlineTables] = {};
  std::vector<TzkServerRootTable*> heap_;
  size_t size_ = 0;
};

// A session object may be a lock session (the server session is).
const IzkLockSession* LockSessionOf(TzkObject* session) noexcept {
  return session ? dynamic_cast<const IzkLockSession*>(session) : nullptr;
}

}  // namespace

// ---- Link users ---------------------------------------------------------------------------

TzkTableLinkUser::~TzkTableLinkUser() { SetTableLink(nullptr); }

void TzkTableLinkUser::SetTableLink(TzkServerTransactionLevelTableLink* link) noexcept {
  if (link_ == link) return;
  if (link_) link_->UnlinkUser(*this);
  if (link) link->LinkUser(*this);
}

// ---- Levels -------------------------------------------------------------------------------

TzkServerTransactionLevel::TzkServerTransactionLevel(TzkServerTransaction& transaction,
                                                     TzkServerTransactionLevel* parent)
    : TzkBaseTransactionLevel(transaction, parent) {}

TzkServerTransactionLevel::~TzkServerTransactionLevel() {
  while (firstLink_) TzkServerTransactionLevelTableLink::Free(firstLink_);
}

void* TzkServerTransactionLevel::operator new(size_t size) { return TLevelStore::Allocate(size); }

void TzkServerTransactionLevel::operator delete(void* p, size_t size) noexcept { TLevelStore::Free(p, size); }

int32_t TzkServerTransactionLevel::LinkCount() const noexcept {
  int32_t n = 0;
  for (TzkServerTransactionLevelTableLink* l = firstLink_; l; l = l->nextInLevel_) n++;
  return n;
}

// ---- Transaction --------------------------------------------------------------------------

TzkServerTransaction::TzkServerTransaction(TzkBufferManager& manager, bool flag, bool failSafe, bool snapshot,
                                           TzkObject* owningSession)
    : TzkBaseTransaction(manager, snapshot, owningSession),
      failSafe_(failSafe),
      lockSession_(LockSessionOf(owningSession)) {
  (void)flag;  // carried by callers; no effect
}

TzkServerTransaction::TzkServerTransaction(TzkBufferManager& manager, bool flag, bool failSafe, bool snapshot,
                                           TzkObject* owningSession, const IzkLockSession* lockSession,
                                           TzkReadView* keptView)
    : TzkBaseTransaction(manager, snapshot, owningSession, keptView),
      failSafe_(failSafe),
      lockSession_(lockSession) {
  (void)flag;  // carried by callers; no effect
}

TzkServerTransaction::~TzkServerTransaction() {
  // A transaction freed with levels left (a forced end): its links leave
  // their tables while the link map still exists, and every table it held
  // sees the transaction end in its lock containers.
  std::vector<TzkServerRootTable*> tables;
  for (const auto& entry : links_) tables.push_back(const_cast<TzkServerRootTable*>(entry.first));
  for (TzkBaseTransactionLevel* l = ended_ ? nullptr : CurrentLevel(); l; l = l->Parent()) {
    auto* level = static_cast<TzkServerTransactionLevel*>(l);
    while (level->firstLink_) TzkServerTransactionLevelTableLink::Free(level->firstLink_);
  }
  for (TzkServerRootTable* table : tables) table->EndTransactionInContainers(*this);
}

std::unique_ptr<TzkBaseTransactionLevel> TzkServerTransaction::NewLevel(TzkBaseTransactionLevel* parent) {
  return std::make_unique<TzkServerTransactionLevel>(*this, static_cast<TzkServerTransactionLevel*>(parent));
}

bool TzkServerTransaction::CanOwnTableLocks() const noexcept {
  const uint8_t state = const_cast<TzkServerTransaction*>(this)->CurrentLevel()->State();
  return (state & (zkLevelCorrupted | zkLevelDeadlocked)) == 0;
}

std::vector<TzkServerTransaction::TzkLinkEntry>::iterator TzkServerTransaction::LinkEntry(
    const TzkServerRootTable* table) noexcept {
  return std::lower_bound(links_.begin(), links_.end(), table,
                          [](const TzkLinkEntry& e, const TzkServerRootTable* t) { return e.first < t; });
}

TzkServerTransactionLevelTableLink* TzkServerTransaction::FindLink(const TzkServerRootTable& table) const noexcept {
  auto it = const_cast<TzkServerTransaction*>(this)->LinkEntry(&table);
  return it != links_.end() && it->first == &table ? it->second : nullptr;
}

void TzkServerTransaction::FinishLevel() {
  if (!EndLevel()) ended_ = true;
}

void TzkServerTransaction::Commit() {
  TzkServerTransactionLevel& level = *ServerLevel();
  if (level.GetDepth() > 0) {
    // Only a nesting count: it goes, nothing else happens.
    if (!level.LeaveNesting()) return;
    CommitNestedLevel(level);
    return;
  }
  CommitOuterLevel(level);
}

void TzkServerTransaction::CommitNestedLevel(TzkServerTransactionLevel& level) {
  BufferManager().Commit(*this, nullptr, false);
  TzkServerTransactionLevel* parent = level.ServerParent();
  while (TzkServerTransactionLevelTableLink* link = level.firstLink_) {
    // Another transaction's grant walk reads a granted link's level (its
    // transaction and session) under the table padlock: the level changes
    // under it too, so no walk sees the level freed below.
    TzkServerTransactionLevelTableLink* merged = nullptr;
    {
      TzkPadlockGuard guard(link->table_->TablePadlock());
      link->RemoveFromLevel();
      link->level_ = parent;
      link->AddToLevel();
      TzkServerTransactionLevelTableLink* older = link->convertsFrom_;
      if (older && older->level_ == parent) {
        // The upgrade now lives beside the link it upgraded: one link stays.
        older->RemoveFromLevel();
        older->MoveUsersTo(*link);
        older->convertedTo_ = nullptr;
        link->convertsFrom_ = nullptr;
        merged = older;
      }
    }
    // The upgraded link left its table when the upgrade was granted, so
    // freeing it takes no padlock.
    TzkServerTransactionLevelTableLink::Free(merged);
  }
  FinishLevel();
  if (!ended_ && WriteThroughCommit() && !IsNested()) {
    SetWriteThroughCommit(false);
    BufferManager().Commit(*this, nullptr, true);
  }
}

void TzkServerTransaction::CommitOuterLevel(TzkServerTransactionLevel& level) {
  TzkFlushList list(BufferManager());
  // The tables whose transaction end is begun (after step b: every table of
  // the level's links, which are then exclusive and granted). A statement's
  // transaction holds one or two tables: both lists live on the stack up
  // to kInlineTables entries and go to the heap only beyond.
  TzkTableList held;
  auto releaseHeld = [&held]() noexcept {
    for (size_t i = held.Size(); i-- > 0;) held[i]->AbortTransactionEnd();
    held.Clear();
  };
  try {
    // b. Every link but the exclusive granted ones is released now; the
    // exclusive tables are held (padlock, portal write access).
    TzkTableList tables;
    // The links freed here leave the transaction's table map in one pass:
    // each alone searched the sorted map and closed its gap (a statement
    // over many tables links each of them).
    std::erase_if(links_, [&level](const TzkLinkEntry& entry) noexcept {
      TzkServerTransactionLevelTableLink* link = entry.second;
      if (link->level_ != &level || (link->exclusive_ && link->state_ == zkLinkGranted)) return false;
      link->inTransaction_ = false;
      return true;
    });
    for (TzkServerTransactionLevelTableLink* link = level.firstLink_; link;) {
      TzkServerTransactionLevelTableLink* next = link->nextInLevel_;
      if (link->exclusive_ && link->state_ == zkLinkGranted) tables.Add(link->table_);
      else TzkServerTransactionLevelTableLink::Free(link);
      link = next;
    }
    // Only the first table is waited for while nothing is held: a reader
    // inside one table's portal may need another table's portal (a join,
    // a sub-query) or padlock before it leaves, so waiting for one table
    // while holding another could wait for ever. A table that is busy
    // after the first lets everything go and starts the next round.
    for (size_t i = 0; i < tables.Size();) {
      if (held.Size() == 0) {
        tables[i]->BeginTransactionEnd();
      } else if (!tables[i]->TryBeginTransactionEnd()) {
        releaseHeld();
        std::swap(tables[0], tables[i]);
        i = 0;
        continue;
      }
      held.Add(tables[i]);
      i++;
    }
    // c. Journal and in-cache commit. A failure here leaves the transaction
    // as it was, failed: only a rollback succeeds.
    BufferManager().Commit(*this, &list, false);
  } catch (...) {
    releaseHeld();
    MarkFailed();
    throw;
  }
  // e. The blocks reach the disk before anybody may build on them. A
  // commit in cache only (a SELECT's result table, a read) listed no file:
  // nothing to write, and the cache was balanced by that commit already.
  std::exception_ptr writeError;
  if (!list.Empty()) {
    try {
      list.WriteAndFlush(false);
    } catch (...) {
      writeError = std::current_exception();
    }
  }
  // d. Lock containers, portal, the links leave their tables and waiting
  // links are granted (the table padlocks are held since step b).
  for (TzkServerTransactionLevelTableLink* link = level.firstLink_; link; link = link->nextInLevel_) {
    TzkServerRootTable& table = *link->table_;
    // What the level wrote becomes what every reader sees.
    if (link->Exclusive()) table.NoteContentChange();
    table.EndTransactionLocks(*this);
    link->RemoveFromTable();
    GrantWaitingLinksOf(table);
  }
  // f. The table padlocks go; the links are freed.
  while (TzkServerTransactionLevelTableLink* link = level.firstLink_) {
    TzkServerRootTable& table = *link->table_;
    TzkServerTransactionLevelTableLink::Free(link);
    table.EndTransactionUnlock();
  }
  FinishLevel();
  if (writeError) std::rethrow_exception(writeError);
}

void TzkServerTransaction::Rollback() {
  TzkServerTransactionLevel& level = *ServerLevel();
  if (!level.LeaveNesting()) {
    // The enclosing work can only be rolled back now.
    level.MarkCorrupted();
    return;
  }
  BufferManager().Rollback(*this);
  ReleaseLevelLinks(level);
  FinishLevel();
}

void TzkServerTransaction::ReleaseLevelLinks(TzkServerTransactionLevel& level) {
  while (TzkServerTransactionLevelTableLink* link = level.firstLink_) {
    TzkServerRootTable& table = *link->table_;
    if (TzkServerTransactionLevelTableLink* older = link->convertsFrom_) {
      // An upgrade falls back to the link it upgraded.
      link->UnregisterFromTransaction();
      older->RegisterInTransaction();
      older->convertedTo_ = nullptr;
      link->convertsFrom_ = nullptr;
      {
        TzkPadlockGuard guard(table.TablePadlock());
        // What the upgrade wrote is gone with its level; the shared link
        // left writes nothing, so the table's ownership by this
        // transaction ends here (the shared link's own end would not end
        // it).
        table.EndTransactionInContainers(*this);
        link->RemoveFromTable();
        if (!older->inTable_) older->AddToTable();
        GrantWaitingLinksOf(table);
      }
      link->MoveUsersTo(*older);
    } else {
      TzkPadlockGuard guard(table.TablePadlock());
      try {
        table.NotifyTransactionEnd(*this);
      } catch (...) {
        // The engines drop their caches of this transaction; a failure
        // leaves them to refresh from the committed state.
      }
      table.EndTransactionInContainers(*this);
      link->RemoveFromTable();
      GrantWaitingLinksOf(table);
    }
    TzkServerTransactionLevelTableLink::Free(link);
  }
  NotifyOlderTables(level);
}

void TzkServerTransaction::NotifyOlderTables(TzkServerTransactionLevel& level) noexcept {
  std::vector<TzkServerRootTable*> done;
  for (TzkServerTransactionLevel* l = &level; l; l = l->ServerParent()) {
    for (TzkServerTransactionLevelTableLink* link = l->firstLink_; link; link = link->nextInLevel_) {
      TzkServerRootTable* table = link->table_;
      if (std::find(done.begin(), done.end(), table) != done.end()) continue;
      done.push_back(table);
      try {
        table->NotifyTransactionEnd(*this);
      } catch (...) {
      }
    }
  }
}

void TzkServerTransaction::DiscardLevelsFrom(TzkServerTransactionLevel& level) {
  level.MarkDeadlocked();
  for (TzkServerTransactionLevel* l = ServerLevel();; l = l->ServerParent()) {
    BufferManager().DiscardLevel(*l);
    ReleaseLevelLinks(*l);
    if (l == &level) break;
  }
}

TzkErrorCode TzkServerTransaction::AcquireTableLink(TzkServerRootTable& table, bool exclusive, bool noWait,
                                                    TzkLockFailureReason* reason,
                                                    TzkServerTransactionLevelTableLink*& link, bool noLinkYet) {
  link = nullptr;
  if (const TzkErrorCode status = GetStatus()) return status;
  TzkServerTransactionLevel& newest = *ServerLevel();
#ifndef NDEBUG
  zkAssert(!noLinkYet || FindLink(table) == nullptr, "AcquireTableLink: the table has a link already");
#endif
  TzkServerTransactionLevelTableLink* existing = noLinkYet ? nullptr : FindLink(table);
  TzkServerTransactionLevelTableLink* created;
  bool grantedNow = false;
  if (existing) {
    if (!exclusive || existing->exclusive_) {
      link = existing;
      return 0;
    }
    if (existing->snapshot_) return EzkBaseException::ParkError(zkErrTableReadOnly, {});
    if (existing->convertedTo_) existing = existing->convertedTo_;
    {
      TzkPadlockGuard guard(table.TablePadlock());
      if (table.firstGranted_ == existing && existing->nextInTable_ == nullptr && existing->level_ == &newest) {
        existing->exclusive_ = true;
        link = existing;
        return 0;
      }
      if (table.pendingUpgrade_ && &table.pendingUpgrade_->Transaction() != this) {
        newest.MarkDeadlocked();
        return EzkBaseException::ParkError(zkErrDeadlock, {});
      }
    }
    created = TzkServerTransactionLevelTableLink::Create(newest, reason, existing, true, table, &grantedNow);
  } else {
    created = TzkServerTransactionLevelTableLink::Create(newest, reason, nullptr, exclusive, table, &grantedNow);
  }
  // Granted by the rule at once: no other thread changes a granted link's
  // state, so the padlock need not be taken again to learn it.
  if (grantedNow) {
    link = created;
    return 0;
  }
  // A waiting link is in the table's queue: another thread's release may
  // grant it at any time, so its state is read under the padlock.
  TzkErrorCode code = zkErrLockTimeout;
  if (!noWait) {
    code = created->WaitForGrant();
  } else {
    TzkPadlockGuard guard(table.TablePadlock());
    if (created->state_ == zkLinkGranted) code = 0;
  }
  if (code == 0) {
    link = created;
    return 0;
  }
  const bool sameSession = reason && reason->SameSession();
  TzkServerTransactionLevelTableLink::Free(created);
  return EzkBaseException::ParkError(sameSession ? zkErrConflictingLock : zkErrLockTimeout, {});
}

// ---- Table links --------------------------------------------------------------------------

TzkServerTransactionLevelTableLink::TzkServerTransactionLevelTableLink(
    TzkServerTransactionLevel& level, TzkLockFailureReason* reason, TzkServerTransactionLevelTableLink* convertsFrom,
    bool exclusive, TzkServerRootTable& table)
    : reason_(reason), level_(&level), table_(&table), exclusive_(exclusive), convertsFrom_(convertsFrom) {}

TzkServerTransactionLevelTableLink* TzkServerTransactionLevelTableLink::Create(
    TzkServerTransactionLevel& level, TzkLockFailureReason* reason, TzkServerTransactionLevelTableLink* convertsFrom,
    bool exclusive, TzkServerRootTable& table, bool* grantedNow) {
  if (grantedNow) *grantedNow = false;
  std::unique_ptr<TzkServerTransactionLevelTableLink> link(
      new TzkServerTransactionLevelTableLink(level, reason, convertsFrom, exclusive, table));
  TzkServerTransaction& transaction = link->Transaction();
  if (transaction.IsSnapshot() && table.Kind() != zkRootTableCursorTemp) {
    // Snapshot links read the snapshot: granted at once, shared, counted
    // by the table without its padlock (no other thread ever reads them).
    link->exclusive_ = false;
    link->convertsFrom_ = nullptr;
    link->snapshot_ = true;
    link->state_ = zkLinkGranted;
    link->RegisterInTransaction();
    link->AddToLevel();
    link->AddToTable();
    if (grantedNow) *grantedNow = true;
    return link.release();
  }
  TzkPadlockGuard guard(table.TablePadlock());
  if (convertsFrom) {
    zkAssert(convertsFrom->table_ == &table && convertsFrom->convertedTo_ == nullptr &&
                 convertsFrom->level_->LevelNumber() <= level.LevelNumber(),
             "A table link converts from a link it cannot upgrade");
    convertsFrom->convertedTo_ = link.get();
    link->state_ = zkLinkPendingUpgrade;
    switch (table.CheckTableLock(*link)) {
      case 0:
        link->CompleteConversion();
        if (grantedNow) *grantedNow = true;
        break;
      case 1:
        link->event_ = std::make_unique<TzkEvent>();
        link->AddToTable();
        break;
      default:
        link->state_ = zkLinkFailed;
        break;
    }
    return link.release();
  }
  switch (table.CheckTableLock(*link)) {
    case 0:
      link->state_ = zkLinkGranted;
      break;
    case 1:
      link->state_ = zkLinkWaiting;
      link->event_ = std::make_unique<TzkEvent>();
      break;
    default:
      link->state_ = zkLinkFailed;
      return link.release();
  }
  link->RegisterInTransaction();
  link->AddToLevel();
  link->AddToTable();
  if (grantedNow) *grantedNow = link->state_ == zkLinkGranted;
  return link.release();
}

TzkServerTransactionLevelTableLink::~TzkServerTransactionLevelTableLink() {
  while (firstUser_) UnlinkUser(*firstUser_);
  if (convertsFrom_ && convertsFrom_->convertedTo_ == this) convertsFrom_->convertedTo_ = nullptr;
  if (convertedTo_ && convertedTo_->convertsFrom_ == this) convertedTo_->convertsFrom_ = nullptr;
  UnregisterFromTransaction();
  RemoveFromLevel();
  if (inTable_ && snapshot_) {
    // Only counted by the table, and it never held the queue up.
    RemoveFromTable();
  } else if (inTable_) {
    // Whatever its state, a link leaving its table lets the queue move.
    TzkPadlockGuard guard(table_->TablePadlock());
    RemoveFromTable();
    GrantWaitingLinksOf(*table_);
  }
}

void* TzkServerTransactionLevelTableLink::operator new(size_t size) { return TLinkStore::Allocate(size); }

void TzkServerTransactionLevelTableLink::operator delete(void* p, size_t size) noexcept { TLinkStore::Free(p, size); }

void TzkServerTransactionLevelTableLink::Free(TzkServerTransactionLevelTableLink* link) noexcept {
  std::unique_ptr<TzkServerTransactionLevelTableLink> owned(link);
}

TzkErrorCode TzkServerTransactionLevelTableLink::WaitForGrant() {
  TzkServerRootTable& table = *table_;
  {
    TzkPadlockGuard guard(table.TablePadlock());
    if (state_ == zkLinkGranted) {
      event_.reset();
      return 0;
    }
    if (state_ == zkLinkFailed || !event_) return zkErrLockTimeout;
  }
  // The event is only freed by this thread, under the table padlock.
  const uint32_t remaining = zkGetRemainingTimeout();
  if (remaining > zkLockWaitMinimumMs) static_cast<void>(event_->TryWait(remaining));
  // A grant after the time-out still counts: the state decides.
  TzkPadlockGuard guard(table.TablePadlock());
  event_.reset();
  return state_ == zkLinkGranted ? 0 : zkErrLockTimeout;
}

void TzkServerTransactionLevelTableLink::RegisterInTransaction() {
  TzkServerTransaction& t = Transaction();
  auto it = t.LinkEntry(table_);
  if (it != t.links_.end() && it->first == table_) {
    zkAssert(it->second == this, "A transaction holds two table links for one table");
  } else {
    t.links_.insert(it, {table_, this});
  }
  inTransaction_ = true;
}

void TzkServerTransactionLevelTableLink::UnregisterFromTransaction() noexcept {
  if (!inTransaction_) return;
  TzkServerTransaction& t = Transaction();
  auto it = t.LinkEntry(table_);
  if (it != t.links_.end() && it->first == table_ && it->second == this) t.links_.erase(it);
  inTransaction_ = false;
}

void TzkServerTransactionLevelTableLink::AddToLevel() noexcept {
  if (inLevel_) return;
  prevInLevel_ = level_->lastLink_;
  nextInLevel_ = nullptr;
  if (level_->lastLink_) level_->lastLink_->nextInLevel_ = this;
  else level_->firstLink_ = this;
  level_->lastLink_ = this;
  inLevel_ = true;
}

void TzkServerTransactionLevelTableLink::RemoveFromLevel() noexcept {
  if (!inLevel_) return;
  if (prevInLevel_) prevInLevel_->nextInLevel_ = nextInLevel_;
  else level_->firstLink_ = nextInLevel_;
  if (nextInLevel_) nextInLevel_->prevInLevel_ = prevInLevel_;
  else level_->lastLink_ = prevInLevel_;
  prevInLevel_ = nextInLevel_ = nullptr;
  inLevel_ = false;
}

void TzkServerTransactionLevelTableLink::AddToTable() {
  if (inTable_) return;
  TzkServerRootTable& t = *table_;
  if (snapshot_ && state_ == zkLinkGranted) {
    t.snapshotLinks_.fetch_add(1, std::memory_order_acq_rel);
    inTable_ = true;
    return;
  }
  TzkServerTransactionLevelTableLink** first;
  TzkServerTransactionLevelTableLink** last;
  switch (state_) {
    case zkLinkWaiting:
      first = &t.firstWaiting_;
      last = &t.lastWaiting_;
      break;
    case zkLinkPendingUpgrade:
      zkAssert(t.pendingUpgrade_ == nullptr, "A table has two pending upgrades");
      t.pendingUpgrade_ = this;
      inTable_ = true;
      return;
    case zkLinkGranted:
      first = &t.firstGranted_;
      last = &t.lastGranted_;
      break;
    default:
      return;
  }
  prevInTable_ = *last;
  nextInTable_ = nullptr;
  if (*last) (*last)->nextInTable_ = this;
  else *first = this;
  *last = this;
  inTable_ = true;
}

void TzkServerTransactionLevelTableLink::RemoveFromTable() noexcept {
  if (!inTable_) return;
  TzkServerRootTable& t = *table_;
  inTable_ = false;
  if (snapshot_ && state_ == zkLinkGranted) {
    t.snapshotLinks_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  TzkServerTransactionLevelTableLink** first;
  TzkServerTransactionLevelTableLink** last;
  switch (state_) {
    case zkLinkWaiting:
      first = &t.firstWaiting_;
      last = &t.lastWaiting_;
      break;
    case zkLinkPendingUpgrade:
      if (t.pendingUpgrade_ == this) t.pendingUpgrade_ = nullptr;
      return;
    case zkLinkGranted:
      first = &t.firstGranted_;
      last = &t.lastGranted_;
      break;
    default:
      return;
  }
  if (prevInTable_) prevInTable_->nextInTable_ = nextInTable_;
  else *first = nextInTable_;
  if (nextInTable_) nextInTable_->prevInTable_ = prevInTable_;
  else *last = prevInTable_;
  prevInTable_ = nextInTable_ = nullptr;
}

void TzkServerTransactionLevelTableLink::CompleteConversion() {
  TzkServerTransactionLevelTableLink* older = convertsFrom_;
  older->UnregisterFromTransaction();
  older->RemoveFromTable();
  if (older->level_ == level_) {
    // Same level: the older link has nothing left to fall back to.
    older->RemoveFromLevel();
    older->MoveUsersTo(*this);
    older->convertedTo_ = nullptr;
    convertsFrom_ = nullptr;
    Free(older);
  }
  state_ = zkLinkGranted;
  RegisterInTransaction();
  AddToLevel();
  AddToTable();
}

void TzkServerTransactionLevelTableLink::Resolve(uint8_t state) {
  RemoveFromTable();
  if (state == zkLinkGranted) {
    if (convertsFrom_) {
      CompleteConversion();
    } else {
      state_ = zkLinkGranted;
      AddToTable();
    }
  } else {
    state_ = zkLinkFailed;
  }
  if (event_) event_->Signal();
}

int32_t TzkServerTransactionLevelTableLink::UserCount() const noexcept {
  int32_t n = 0;
  for (TzkTableLinkUser* u = firstUser_; u; u = u->next_) n++;
  return n;
}

void TzkServerTransactionLevelTableLink::LinkUser(TzkTableLinkUser& user) noexcept {
  user.link_ = this;
  user.prev_ = lastUser_;
  user.next_ = nullptr;
  if (lastUser_) lastUser_->next_ = &user;
  else firstUser_ = &user;
  lastUser_ = &user;
}

void TzkServerTransactionLevelTableLink::UnlinkUser(TzkTableLinkUser& user) noexcept {
  if (user.prev_) user.prev_->next_ = user.next_;
  else firstUser_ = user.next_;
  if (user.next_) user.next_->prev_ = user.prev_;
  else lastUser_ = user.prev_;
  user.prev_ = user.next_ = nullptr;
  user.link_ = nullptr;
}

void TzkServerTransactionLevelTableLink::MoveUsersTo(TzkServerTransactionLevelTableLink& target) noexcept {
  while (TzkTableLinkUser* user = firstUser_) {
    UnlinkUser(*user);
    target.LinkUser(*user);
  }
}
