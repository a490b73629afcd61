// The transaction context: the unit within which a client or the SQL layer
// starts, commits and rolls back transactions. All databases of a session
// that share a context share its transaction; the context owns at most one
// (TzkServerTransContextOwnedTransaction), made with the engine's buffer
// manager.
//
// Public operations run under the calling protocol (deadline from the
// context's time-out, the session's owner lock); the internal forms are
// called without the owner lock by cursors, tasks and SQL. RollbackAll and
// MarkClosing take no owner lock (they run from destructors and session
// clean-ups): RollbackAll always ends the transaction and never raises, a
// rollback that fails frees the transaction by force.
//
// Codes: 10257 without a transaction; 8455 "The current transaction level
// is in use. Can't commit or rollback" while an iteration holds the level;
// 15443 for a corrupted, failed or closing transaction; 10255 after a
// deadlock; 9990 for bad cursors in StartTransactionWith. A veto of
// extender action 12 or 13 is returned unchanged; action 14's before
// answer is ignored.
//
// Threads: the context lock guards the owned transaction's creation and
// RollbackAll; everything else runs on the session's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zksdServerEngine.h"
#include "zksrServerTransaction.h"

class TzkServerTransContext;

// A cursor whose table StartTransactionWith takes exclusively (the table
// cursor implements it).
class IzkExclusiveTableAccess {
 public:
  // Takes exclusive table access for the context's current transaction,
  // waiting within the thread's deadline.
  [[nodiscard]] virtual TzkErrorCode AcquireExclusiveTableAccess() = 0;

 protected:
  ~IzkExclusiveTableAccess() = default;
};

class TzkServerTransContextOwnedTransaction : public TzkServerTransaction {
 public:
  // `linkRoom`: the context's storage for the link map, taken now and given
  // back at the end (TakeLinkRoom).
  TzkServerTransContextOwnedTransaction(TzkServerTransContext& context, TzkBufferManager& manager, bool failSafe,
                                        bool snapshot, TzkObject* owningSession, const IzkLockSession* lockSession,
                                        TzkReadView* keptView, std::vector<TzkLinkEntry>& linkRoom)
      : TzkServerTransaction(manager, false, failSafe, snapshot, owningSession, lockSession, keptView),
        context_(context),
        linkRoom_(linkRoom) {
    TakeLinkRoom(linkRoom_);
  }
  ~TzkServerTransContextOwnedTransaction() override { GiveBackLinkRoom(linkRoom_); }

  TzkServerTransContext& Context() const noexcept { return context_; }

 private:
  TzkServerTransContext& context_;
  std::vector<TzkLinkEntry>& linkRoom_;
};

class TzkServerTransContext : public TzkAbstractTransContext {
 public:
  // The buffer manager is the session's engine's (a TzkServerEngine) unless
  // one is given.
  TzkServerTransContext(TzkAbstractSession* session, uint32_t timeout, TzkBufferManager* manager = nullptr);
  ~TzkServerTransContext() override;

  [[nodiscard]] TzkErrorCode StartTransaction(bool failSafe, bool snapshot) override;
  [[nodiscard]] TzkErrorCode StartTransactionWith(bool failSafe, bool snapshot, int32_t highIndex,
                                                  TzkAbstractCursor* const* cursors) override;
  [[nodiscard]] TzkErrorCode Commit() override;
  [[nodiscard]] TzkErrorCode Rollback() override;
  [[nodiscard]] TzkErrorCode MarkCorrupt() override;
  [[nodiscard]] TzkErrorCode GetTransactionLevel(int32_t& level) override;
  // Rolls back until no transaction is left; a failing rollback frees the
  // transaction by force. Never raises.
  void RollbackAll() noexcept override;

  // ---- Internal forms (no owner lock) ----
  [[nodiscard]] TzkErrorCode InternalStartTransaction(bool failSafe, bool snapshot, bool implicit, bool flag);
  [[nodiscard]] TzkErrorCode InternalStartTransactionWith(bool failSafe, bool snapshot, bool implicit, bool flag,
                                                          int32_t highIndex, TzkAbstractCursor* const* cursors);
  [[nodiscard]] TzkErrorCode InternalCommit();
  [[nodiscard]] TzkErrorCode InternalRollback();
  [[nodiscard]] TzkErrorCode InternalMarkCorrupt();
  [[nodiscard]] TzkErrorCode InternalGetTransactionLevel(int32_t& level);

  // The current transaction; nullptr when none.
  TzkServerTransaction* Transaction() noexcept { return transaction_ ? &*transaction_ : nullptr; }
  TzkBufferManager* BufferManager() const noexcept { return manager_; }

 private:
  // The start without its after-notification (`notifyAfter` false).
  TzkErrorCode StartLevel(bool failSafe, bool snapshot, bool notifyAfter);
  void NotifyStartAfter(bool failSafe, bool snapshot);
  // Frees the transaction once its last level ended.
  void DropEndedTransaction() noexcept;

  TzkBufferManager* manager_;
  // The lock interface of the session (nullptr: none), found at the first
  // start for `lockSessionOf_`.
  const TzkObject* lockSessionOf_ = nullptr;
  const IzkLockSession* lockSession_ = nullptr;
  TzkPadlock lock_;
  // The read view every snapshot transaction of the context reads through
  // (one at a time): a statement outside a transaction is a snapshot, and
  // the next one re-arms the view the last one parked as long as no commit
  // changed anything meanwhile, instead of registering a snapshot and
  // linking each file it reads again (see TzkReadView). Released with the
  // context. Declared before the transaction, which reads through it.
  TzkReadView keptView_;
  // The link map's storage while no transaction holds it (see
  // TzkServerTransaction::TakeLinkRoom). Declared before the transaction,
  // which gives it back as it goes.
  std::vector<TzkServerTransaction::TzkLinkEntry> linkRoom_;
  // Kept in place (no allocation per transaction).
  std::optional<TzkServerTransContextOwnedTransaction> transaction_;
};
