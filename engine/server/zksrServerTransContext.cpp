/*
 * Starts, commits and rolls back the one transaction a context owns, running extender
 * notifications around each step and returning error codes instead of exceptions. Public
 * operations wrap their internal forms in zkServerCall; the internal forms check the state, ask
 * the extenders, act on the transaction, then free it once its last level has ended. The first
 * start builds the transaction in place, while later starts open or count levels on it. That
 * transaction borrows the context's kept read view and link storage, so it must be gone before
 * either is released.
 */
#include "zksrServerTransContext.h"

#include <array>

#include "zksdAbstractCursor.h"
#include "zksrServerEngine.h"
#include "zksrTimeoutHandling.h"

namespace {

constexpr std::string_view kLevelInUse = "The current transaction level is in use. Can't commit or rollback";

// Returns nullptr without a session or when its engine is not a TzkServerEngine. The constructor
// accepts that, and StartLevel asserts a manager before it builds a transaction.
TzkBufferManager* EngineBufferManager(TzkAbstractSession* session) noexcept {
  if (!session) return nullptr;
  auto* engine = dynamic_cast<TzkServerEngine*>(session->GetServerEngine());
  return engine ? engine->BufferManager() : nullptr;
}

// Parks the code without text and returns it, so a check can fail in one statement.
TzkErrorCode TransFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

}  // namespace

TzkServerTransContext::TzkServerTransContext(TzkAbstractSession* session, uint32_t timeout,
                                             TzkBufferManager* manager)
    : TzkAbstractTransContext(session, timeout), manager_(manager ? manager : EngineBufferManager(session)) {}

TzkServerTransContext::~TzkServerTransContext() {
  // The base destructor's RollbackAll no longer reaches this class.
  RollbackAll();
  // The view goes back only after RollbackAll, because a snapshot transaction reads through it.
  if (manager_) manager_->ReleaseView(keptView_);
}

// ---- Public operations -------------------------------------------------------------------

TzkErrorCode TzkServerTransContext::StartTransaction(bool failSafe, bool snapshot) {
  return zkServerCall(*this, [&] { return InternalStartTransaction(failSafe, snapshot, false, false); });
}

TzkErrorCode TzkServerTransContext::StartTransactionWith(bool failSafe, bool snapshot, int32_t highIndex,
                                                         TzkAbstractCursor* const* cursors) {
  return zkServerCall(
      *this, [&] { return InternalStartTransactionWith(failSafe, snapshot, false, false, highIndex, cursors); });
}

TzkErrorCode TzkServerTransContext::Commit() {
  return zkServerCall(*this, [&] { return InternalCommit(); });
}

TzkErrorCode TzkServerTransContext::Rollback() {
  return zkServerCall(*this, [&] { return InternalRollback(); });
}

TzkErrorCode TzkServerTransContext::MarkCorrupt() {
  return zkServerCall(*this, [&] { return InternalMarkCorrupt(); });
}

TzkErrorCode TzkServerTransContext::GetTransactionLevel(int32_t& level) {
  return zkServerCall(*this, [&] { return InternalGetTransactionLevel(level); });
}

void TzkServerTransContext::RollbackAll() noexcept {
  TzkPadlockGuard guard(lock_);
  // Each rollback lowers a nesting count or ends a level, so the loop ends.
  while (transaction_) {
    // A level with two further counted starts takes three passes: two rollbacks only lower the
    // count and mark the level corrupted, the third undoes the work and ends it.
    try {
      transaction_->Rollback();
    } catch (...) {
      // The transaction cannot be rolled back: it is freed by force (its
      // links leave their tables, its copies are thrown away).
      static_cast<void>(HandleCurrentException());
      transaction_.reset();
      break;
    }
    if (transaction_->Ended()) transaction_.reset();
  }
}

// ---- Internal operations -----------------------------------------------------------------

void TzkServerTransContext::DropEndedTransaction() noexcept {
  // Tested before taking the padlock, so ending a nested level, which leaves the transaction
  // alive, does not lock.
  if (transaction_ && transaction_->Ended()) {
    TzkPadlockGuard guard(lock_);
    transaction_.reset();
  }
}

void TzkServerTransContext::NotifyStartAfter(bool failSafe, bool snapshot) {
  const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Bool(failSafe), TzkNotifyArg::Bool(snapshot),
                                         TzkNotifyArg::Ptr(Transaction())};
  // NotifyExtenders takes the index of the last argument, not a count: 2 for these three, 1 for
  // two, -1 for none.
  static_cast<void>(NotifyExtenders(zkeaStartTransaction, false, 2, args.data()));  // after: answer ignored
}

TzkErrorCode TzkServerTransContext::StartLevel(bool failSafe, bool snapshot, bool notifyAfter) {
  if (transaction_) {
    // A nested start.
    if (IsClosing()) transaction_->MarkCorrupted();
    // A corrupted or failed transaction accepts no nested start; the closing test above relies on
    // this to refuse one too.
    if (const TzkErrorCode status = transaction_->GetStatus()) return TransFail(status);
    const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Bool(failSafe), TzkNotifyArg::Bool(snapshot),
                                           TzkNotifyArg::Ptr(Transaction())};
    if (const TzkErrorCode veto = NotifyExtenders(zkeaStartTransaction, true, 2, args.data())) return veto;
    // The nested level takes neither flag: failSafe and snapshot stay as the outermost start set
    // them, and here only the extenders see the new values.
    transaction_->StartLevel();
  } else {
    if (IsClosing()) return TransFail(zkErrTransactionCorrupt);
    const std::array<TzkNotifyArg, 2> args{TzkNotifyArg::Bool(failSafe), TzkNotifyArg::Bool(snapshot)};
    if (const TzkErrorCode veto = NotifyExtenders(zkeaStartTransaction, true, 1, args.data())) return veto;
    zkAssert(manager_ != nullptr, "A transaction context without buffer manager");
    TzkPadlockGuard guard(lock_);
    // Tested again under the padlock, since closing may have begun while the extenders ran.
    if (IsClosing()) return TransFail(zkErrTransactionCorrupt);
    TzkAbstractSession* session = GetSession();
    // The cast to the lock interface is repeated only when the session differs from the one last
    // looked up.
    if (session != lockSessionOf_) {
      lockSession_ = session ? dynamic_cast<const IzkLockSession*>(session) : nullptr;
      lockSessionOf_ = session;
    }
    transaction_.emplace(*this, *manager_, failSafe, snapshot, session, lockSession_, &keptView_, linkRoom_);
  }
  if (notifyAfter) NotifyStartAfter(failSafe, snapshot);
  return 0;
}

TzkErrorCode TzkServerTransContext::InternalStartTransaction(bool failSafe, bool snapshot, bool implicit, bool flag) {
  (void)flag;
  try {
    if (const TzkErrorCode code = StartLevel(failSafe, snapshot, true)) return code;
    // Cursors' implicit transactions freeze the level: later starts only
    // count nesting.
    if (implicit && transaction_) transaction_->FreezeNesting();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerTransContext::InternalStartTransactionWith(bool failSafe, bool snapshot, bool implicit,
                                                                 bool flag, int32_t highIndex,
                                                                 TzkAbstractCursor* const* cursors) {
  (void)flag;
  try {
    // Every entry must be a live cursor of a database using this context;
    // nothing starts otherwise. The entries are cursors already (their
    // handles are their addresses): the registry's liveness, the session
    // and the database are checked as ObjectFromHandle would, without its
    // casts (a statement's level starts here at every execution).
    constexpr int32_t kInline = 4;
    std::array<IzkExclusiveTableAccess*, kInline> inlineCursors{};
    std::vector<IzkExclusiveTableAccess*> moreCursors;
    // highIndex is the last index, so 3 means four cursors, which fit inline, while 4 makes a
    // vector of five. With -1 both loops are skipped and this is a plain start.
    if (highIndex >= kInline) moreCursors.resize(static_cast<size_t>(highIndex + 1));
    IzkExclusiveTableAccess** tableCursors = highIndex >= kInline ? moreCursors.data() : inlineCursors.data();
    for (int32_t i = 0; i <= highIndex; i++) {
      if (!cursors) return TransFail(zkErrInvalidHandle);
      TzkAbstractCursor* cursor = cursors[i];
      if (!cursor || !TzkAbstractServerObject::IsLiveHandle(cursor->GetHandle()) || cursor->IsDestroying() ||
          cursor->GetSession() != GetSession())
        return EzkBaseException::ParkError(zkErrInvalidHandle, {});
      if (!cursor->GetDatabase() || cursor->GetDatabase()->GetTransContext() != this) return TransFail(zkErrInvalidHandle);
      // A cursor without exclusive access is stored as nullptr here and refused in the second
      // loop, after the level has started.
      IzkExclusiveTableAccess* access = cursor->ExclusiveTableAccess();
      tableCursors[i] = access ? access : dynamic_cast<IzkExclusiveTableAccess*>(cursor);
    }
    // The after-notification is held back until every table is taken, so extenders never hear of a
    // start that is undone.
    if (const TzkErrorCode code = StartLevel(failSafe, snapshot, false)) return code;
    TzkErrorCode code = 0;
    for (int32_t i = 0; i <= highIndex; i++) {
      IzkExclusiveTableAccess* access = tableCursors[i];
      code = access ? access->AcquireExclusiveTableAccess() : TransFail(zkErrInvalidHandle);
      if (code != 0) break;
    }
    if (code != 0) {
      // The level just started is rolled back; the first failure stands.
      TzkErrorCode parked;
      std::string message;
      // The rollback may park an error of its own, so the first one is saved here and put back
      // afterwards.
      EzkBaseException::GetParkedError(parked, message);
      try {
        transaction_->Rollback();
      } catch (...) {
        static_cast<void>(HandleCurrentException());
      }
      DropEndedTransaction();
      EzkBaseException::SetParkedError(parked, message);
      return code;
    }
    NotifyStartAfter(failSafe, snapshot);
    if (implicit && transaction_) transaction_->FreezeNesting();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerTransContext::InternalCommit() {
  try {
    if (!transaction_) return TransFail(zkErrNoTransaction);
    // Thrown rather than parked so that it carries its text; the outer catch turns it into a code.
    if (transaction_->IsLevelInUse()) throw EzkServerEngineException(zkErrReentered, kLevelInUse);
    if (IsClosing()) transaction_->MarkCorrupted();
    if (const TzkErrorCode status = transaction_->GetStatus()) return TransFail(status);
    // A veto leaves the transaction open and unchanged, so the caller must still end it.
    if (const TzkErrorCode veto = NotifyExtenders(zkeaCommit, true, -1, nullptr)) return veto;
    try {
      // A failure before the write-out leaves the transaction open but marked failed, and then
      // only a rollback succeeds.
      transaction_->Commit();
    } catch (...) {
      // A failed write-out has ended the transaction already.
      DropEndedTransaction();
      throw;
    }
    DropEndedTransaction();
    // After an outermost commit the extenders run with the transaction already freed, so
    // Transaction() returns nullptr to them.
    static_cast<void>(NotifyExtenders(zkeaCommit, false, -1, nullptr));  // after: answer ignored
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerTransContext::InternalRollback() {
  try {
    // The status is not tested here, because a corrupted, failed or closing transaction must still
    // be able to roll back.
    if (!transaction_) return TransFail(zkErrNoTransaction);
    if (transaction_->IsLevelInUse()) throw EzkServerEngineException(zkErrReentered, kLevelInUse);
    static_cast<void>(NotifyExtenders(zkeaRollback, true, -1, nullptr));  // a rollback cannot be vetoed
    try {
      transaction_->Rollback();
    } catch (...) {
      DropEndedTransaction();
      throw;
    }
    DropEndedTransaction();
    static_cast<void>(NotifyExtenders(zkeaRollback, false, -1, nullptr));
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerTransContext::InternalMarkCorrupt() {
  try {
    if (!transaction_) return TransFail(zkErrNoTransaction);
    // Nothing is undone yet: later commits and nested starts are refused until a rollback.
    transaction_->MarkCorrupted();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerTransContext::InternalGetTransactionLevel(int32_t& level) {
  level = 0;
  if (!transaction_) return TransFail(zkErrNoTransaction);
  // The outermost level has depth 0, the same value a failure leaves, so only the returned code
  // tells the two apart.
  level = transaction_->CurrentLevel()->GetDepth();
  return 0;
}
