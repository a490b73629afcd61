// The server transaction: the storage transaction (levels, copies, journal,
// snapshot, number) extended by table links.
//
// A table link (TzkServerTransactionLevelTableLink) records that one level
// of one transaction holds one root table, shared or exclusive. Its state:
// 0 waiting, 1 pending upgrade, 2 granted, 3 failed. The grant rule and the
// table's lists are the root table's (zksrServerRootTable.h): a waiting link
// sits in the table's queue, a pending upgrade in its single upgrade slot,
// a granted link in its granted list. A snapshot link never waits and
// never blocks: the table only counts it (an atomic count, no padlock), so
// a statement outside a transaction that reads many tables pays no padlock
// trip per table to link and release them. Links move to the parent level
// on a nested commit and are released when their level ends.
//
// The outer commit interleaves table work with the storage commit phases:
//   b. exclusive granted links begin the table's transaction end (table
//      padlock and the table portal's write access, so readers outside
//      transactions wait for the blocks); every other link is released;
//   c. the buffer manager commits into the cache and journals
//      (TzkBufferManager::Commit with a flush list);
//   e. the flush list writes and syncs (TzkFlushList::WriteAndFlush);
//   d. only then the exclusive links are released: the lock containers end
//      the transaction, the portal's write access ends, the links leave
//      their tables and waiting links are granted;
//   f. the table padlocks are released.
// So nobody builds on a commit before its blocks are on the disk. Every
// bracket of step b is released on every path. A failure before the
// in-cache commit leaves the transaction alive and failed (only a rollback
// succeeds); a failure of the write-out releases the links, frees the
// levels and then passes on (the storage keeps the journal for recovery).
//
// Durability is per folder: every outer commit of a writable disk folder is
// journaled, one journal per folder (transaction manager), so a
// transaction over two folders is atomic within each folder only. The
// fail-safe flag is carried for extenders and has no further effect.
//
// Threads. A transaction belongs to one thread at a time (its session's).
// Link fields that the table's lists use (state, table list links, event,
// and the level: another transaction's grant walk reads a granted link's
// transaction through it) change under the table's padlock, the level's
// move to its parent on a nested commit included; the level and
// transaction lists only on the transaction's thread. A snapshot link is
// seen by no other thread (the table holds its count only), so its fields
// change without the padlock. A waiting thread holds no padlock.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zksrBufferManager.h"
#include "zksrTableLockContainer.h"

class TzkServerRootTable;
class TzkServerTransaction;
class TzkServerTransactionLevel;
class TzkServerTransactionLevelTableLink;

// Link states.
enum : uint8_t {
  zkLinkWaiting = 0,
  zkLinkPendingUpgrade = 1,
  zkLinkGranted = 2,
  zkLinkFailed = 3,
};

// Something that uses a table link (the table cursor): the link keeps a
// list of its users, moves them to the link that replaces it and detaches
// them when it is freed.
class TzkTableLinkUser {
 public:
  TzkTableLinkUser() = default;
  virtual ~TzkTableLinkUser();
  TzkTableLinkUser(const TzkTableLinkUser&) = delete;
  TzkTableLinkUser& operator=(const TzkTableLinkUser&) = delete;

  TzkServerTransactionLevelTableLink* TableLink() const noexcept { return link_; }
  // Joins `link`'s list (leaving the current link's first); nullptr leaves.
  void SetTableLink(TzkServerTransactionLevelTableLink* link) noexcept;

 private:
  friend class TzkServerTransactionLevelTableLink;
  TzkServerTransactionLevelTableLink* link_ = nullptr;
  TzkTableLinkUser* prev_ = nullptr;
  TzkTableLinkUser* next_ = nullptr;
};

class TzkServerTransactionLevel : public TzkBaseTransactionLevel {
 public:
  TzkServerTransactionLevel(TzkServerTransaction& transaction, TzkServerTransactionLevel* parent);
  // Frees the links still entered (a transaction freed without commit or
  // rollback, e.g. by a forced end).
  ~TzkServerTransactionLevel() override;
  // Level blocks are kept per thread for the next level: a statement
  // outside a transaction makes and frees a transaction, and its level, at
  // every execution.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  TzkServerTransactionLevel* ServerParent() const noexcept {
    return static_cast<TzkServerTransactionLevel*>(Parent());
  }
  TzkServerTransactionLevelTableLink* FirstLink() const noexcept { return firstLink_; }
  int32_t LinkCount() const noexcept;

 protected:
  bool HoldsNothing() const noexcept override { return !firstLink_ && TzkBaseTransactionLevel::HoldsNothing(); }

 private:
  friend class TzkServerTransaction;
  friend class TzkServerTransactionLevelTableLink;
  TzkServerTransactionLevelTableLink* firstLink_ = nullptr;
  TzkServerTransactionLevelTableLink* lastLink_ = nullptr;
};

class TzkServerTransaction : public TzkBaseTransaction, public IzkLockTransaction {
 public:
  // `flag` has no effect; `failSafe` is carried only; `snapshot` registers
  // a snapshot. `owningSession` may implement IzkLockSession (a server
  // session does), which the lock failure texts use.
  TzkServerTransaction(TzkBufferManager& manager, bool flag, bool failSafe, bool snapshot,
                       TzkObject* owningSession);
  // The same with the session's lock interface found already (the cast
  // across the session's classes was a fifth of a transaction's start),
  // and for a snapshot the view its owner keeps (see TzkReadView).
  TzkServerTransaction(TzkBufferManager& manager, bool flag, bool failSafe, bool snapshot, TzkObject* owningSession,
                       const IzkLockSession* lockSession, TzkReadView* keptView = nullptr);
  ~TzkServerTransaction() override;

  std::unique_ptr<TzkBaseTransactionLevel> NewLevel(TzkBaseTransactionLevel* parent) override;
  // Commit and rollback of the current level (see the unit comment). After
  // the outermost level ends, Ended() is true and the owner frees the
  // transaction.
  void Commit() override;
  void Rollback() override;

  // Releases every link of `level` (upgrades fall back to their older
  // link); then every table linked at `level` or an older level gets
  // NotifyTransactionEnd.
  void ReleaseLevelLinks(TzkServerTransactionLevel& level);
  // The deadlock path: `level` and every newer level are marked
  // deadlocked; from the newest down to `level` each level's copies are
  // discarded and its links released. The levels remain (status 10255
  // until rolled back).
  void DiscardLevelsFrom(TzkServerTransactionLevel& level);

  // The link that currently represents `table` in this transaction.
  TzkServerTransactionLevelTableLink* FindLink(const TzkServerRootTable& table) const noexcept;
  // Takes a link on `table` for the newest level, as a table cursor does:
  // an existing link serves a shared request and an exclusive one when it
  // is exclusive; a shared link of the newest level that is the table's
  // only granted link becomes exclusive in place; another transaction's
  // pending upgrade gives 10255 (the level is marked deadlocked); else a
  // new link (converting from the existing one) asks the grant rule and
  // waits (unless `noWait`) within the thread's deadline. A link not
  // granted is freed: 10254 for a conflict within the session, else 10249;
  // a snapshot transaction's exclusive request on a shared link gives
  // 10763. The failure text goes to `reason`. `link` is the granted link.
  // `noLinkYet`: the caller has just found no link of the table in this
  // transaction (FindLink), so it is not searched for again (a statement
  // over many tables links each at its first read).
  [[nodiscard]] TzkErrorCode AcquireTableLink(TzkServerRootTable& table, bool exclusive, bool noWait,
                                              TzkLockFailureReason* reason,
                                              TzkServerTransactionLevelTableLink*& link, bool noLinkYet = false);

  TzkServerTransactionLevel* ServerLevel() { return static_cast<TzkServerTransactionLevel*>(CurrentLevel()); }
  bool FailSafe() const noexcept { return failSafe_; }
  bool Ended() const noexcept { return ended_; }
  int32_t LinkCount() const noexcept { return static_cast<int32_t>(links_.size()); }

  // IzkLockTransaction
  const IzkLockSession* GetLockSession() const noexcept override { return lockSession_; }
  bool CanOwnTableLocks() const noexcept override;

  // An entry of the link map (links_).
  using TzkLinkEntry = std::pair<const TzkServerRootTable*, TzkServerTransactionLevelTableLink*>;

 protected:
  // The link map's storage between transactions: an owner that makes one
  // transaction after another hands the emptied map of the one that ended
  // to the next (a statement's transaction links a table or two, and each
  // allocated the map and grew it). Taken only into an empty map; given
  // back only empty (a transaction freed with links left needs them in its
  // destructor) and only up to kKeptLinkRoom entries of room.
  static constexpr size_t kKeptLinkRoom = 64;
  void TakeLinkRoom(std::vector<TzkLinkEntry>& room) noexcept {
    if (links_.empty() && links_.capacity() == 0) links_.swap(room);
    links_.clear();
  }
  void GiveBackLinkRoom(std::vector<TzkLinkEntry>& room) noexcept {
    if (links_.empty() && links_.capacity() <= kKeptLinkRoom && room.capacity() == 0) links_.swap(room);
  }

 private:
  friend class TzkServerTransactionLevelTableLink;

  void CommitNestedLevel(TzkServerTransactionLevel& level);
  void CommitOuterLevel(TzkServerTransactionLevel& level);
  // Ends the current level; with none left the transaction has ended.
  void FinishLevel();
  void NotifyOlderTables(TzkServerTransactionLevel& level) noexcept;

  bool failSafe_;
  bool ended_ = false;
  const IzkLockSession* lockSession_;
  // The link representing each root table, keyed by the table's identity
  // (two folders may hold tables of one name); sorted by table address.
  std::vector<TzkLinkEntry> links_;
  std::vector<TzkLinkEntry>::iterator LinkEntry(const TzkServerRootTable* table) noexcept;
};

class TzkServerTransactionLevelTableLink : public TzkObject {
 public:
  // Makes the link and applies the grant rule (snapshot links are granted
  // at once). Granted and waiting links are entered in the transaction,
  // the level and the table; a failed one is entered nowhere and belongs
  // to the caller (Free). `grantedNow`, when given, tells whether the link
  // left granted (the caller then needs no WaitForGrant).
  static TzkServerTransactionLevelTableLink* Create(TzkServerTransactionLevel& level, TzkLockFailureReason* reason,
                                                    TzkServerTransactionLevelTableLink* convertsFrom,
                                                    bool exclusive, TzkServerRootTable& table,
                                                    bool* grantedNow = nullptr);
  // Users detached, neighbours' conversion pointers cleared, out of the
  // transaction, the level and the table (the table's waiting links are
  // then examined again), the event freed.
  ~TzkServerTransactionLevelTableLink() override;
  static void Free(TzkServerTransactionLevelTableLink* link) noexcept;
  // Link blocks are kept per thread for the next link: a statement links
  // every table it reads and frees the links at its end, as many of one
  // size as the heap's per-thread cache holds or more.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;
  TzkServerTransactionLevelTableLink(const TzkServerTransactionLevelTableLink&) = delete;
  TzkServerTransactionLevelTableLink& operator=(const TzkServerTransactionLevelTableLink&) = delete;

  // 0 when granted; else waits on the event when more than 5 ms of the
  // thread's deadline remain, then reads the state again under the table's
  // padlock: 0 when granted meanwhile, else 10249 "Lock time out." (also
  // for a failed link).
  [[nodiscard]] TzkErrorCode WaitForGrant();

  void RegisterInTransaction();
  void UnregisterFromTransaction() noexcept;
  void AddToLevel() noexcept;
  void RemoveFromLevel() noexcept;
  // Table padlock held by the caller.
  void AddToTable();
  void RemoveFromTable() noexcept;
  // The granted upgrade replaces its older link. Table padlock held.
  void CompleteConversion();

  uint8_t State() const noexcept { return state_; }
  bool Exclusive() const noexcept { return exclusive_; }
  bool Snapshot() const noexcept { return snapshot_; }
  TzkServerTransactionLevel* Level() const noexcept { return level_; }
  TzkServerTransaction& Transaction() const noexcept {
    return static_cast<TzkServerTransaction&>(level_->Transaction());
  }
  TzkServerRootTable& Table() const noexcept { return *table_; }
  TzkLockFailureReason* Reason() const noexcept { return reason_; }
  TzkServerTransactionLevelTableLink* ConvertsFrom() const noexcept { return convertsFrom_; }
  TzkServerTransactionLevelTableLink* ConvertedTo() const noexcept { return convertedTo_; }
  bool InTable() const noexcept { return inTable_; }
  // The next link in the level's list and in the table's list of its state.
  TzkServerTransactionLevelTableLink* NextInLevel() const noexcept { return nextInLevel_; }
  TzkServerTransactionLevelTableLink* NextInTable() const noexcept { return nextInTable_; }
  TzkTableLinkUser* FirstUser() const noexcept { return firstUser_; }
  int32_t UserCount() const noexcept;

 private:
  friend class TzkServerTransaction;
  friend class TzkServerTransactionLevel;
  friend class TzkServerRootTable;
  friend class TzkTableLinkUser;

  TzkServerTransactionLevelTableLink(TzkServerTransactionLevel& level, TzkLockFailureReason* reason,
                                     TzkServerTransactionLevelTableLink* convertsFrom, bool exclusive,
                                     TzkServerRootTable& table);
  // Moves every user of this link to `target`.
  void MoveUsersTo(TzkServerTransactionLevelTableLink& target) noexcept;
  void LinkUser(TzkTableLinkUser& user) noexcept;
  void UnlinkUser(TzkTableLinkUser& user) noexcept;
  // Grants (or fails) the link and signals its event. Table padlock held.
  void Resolve(uint8_t state);

  TzkLockFailureReason* reason_;
  bool inTransaction_ = false;
  bool inLevel_ = false;
  TzkServerTransactionLevel* level_;
  TzkServerTransactionLevelTableLink* prevInLevel_ = nullptr;
  TzkServerTransactionLevelTableLink* nextInLevel_ = nullptr;
  bool inTable_ = false;
  TzkServerRootTable* table_;
  TzkServerTransactionLevelTableLink* prevInTable_ = nullptr;
  TzkServerTransactionLevelTableLink* nextInTable_ = nullptr;
  uint8_t state_ = zkLinkWaiting;
  bool exclusive_;
  bool snapshot_ = false;
  TzkServerTransactionLevelTableLink* convertsFrom_;
  TzkServerTransactionLevelTableLink* convertedTo_ = nullptr;
  std::unique_ptr<TzkEvent> event_;
  TzkTableLinkUser* firstUser_ = nullptr;
  TzkTableLinkUser* lastUser_ = nullptr;
};
