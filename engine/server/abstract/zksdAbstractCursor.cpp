/*
 * Links each cursor into its database's cursor list and supplies base answers for operations a
 * concrete cursor need not provide: it refuses them with zkErrNotSupported or, for the
 * default-value handler, answers nullptr.
 */
#include "zksdAbstractCursor.h"

#include "zkllFormat.h"

TzkAbstractCursor::TzkAbstractCursor(TzkAbstractDatabase* database, uint32_t timeout)
    : TzkAbstractTimeoutObject(database, timeout), database_(database) {
  TzkOwnerLockGuard lock(GetOwnerLock());
  if (database_) database_->Cursors().Add(databaseLink_);
}

TzkAbstractCursor::~TzkAbstractCursor() {
  // After LeaveDatabaseList the link is no longer in the list, and Remove then returns without
  // changing anything.
  if (database_) database_->Cursors().Remove(databaseLink_);
}

void TzkAbstractCursor::LeaveDatabaseList() noexcept {
  if (database_) database_->Cursors().Remove(databaseLink_);
}

void TzkAbstractCursor::ReenterDatabaseList() {
  if (database_ && !databaseLink_.linked) database_->Cursors().Add(databaseLink_);
}

void TzkAbstractCursor::EnableImplicitTransactions() { throw EzkServerEngineException(zkErrNotSupported); }

// ---- Direct operations --------------------------------------------------------------------

namespace {
TzkErrorCode DirectNotSupported(std::string_view operation) {
  return EzkBaseException::ParkError(zkErrNotSupported, zkFormat("The cursor does not support %s", operation));
}
}  // namespace

TzkErrorCode TzkAbstractCursor::SetCloseCallback(void*, TzkCursorCloseCallback) {
  return DirectNotSupported("SetCloseCallback");
}

TzkErrorCode TzkAbstractCursor::GetRootTableName(std::string& name) {
  // Cleared before the refusal, so the caller cannot go on with a name left over from an earlier
  // call.
  name.clear();
  return DirectNotSupported("GetRootTableName");
}

TzkErrorCode TzkAbstractCursor::GetTablePassword(std::string& password) {
  password.clear();
  return DirectNotSupported("GetTablePassword");
}

const TzkDefaultValueHandler* TzkAbstractCursor::GetDefaultValueHandler() { return nullptr; }

TzkErrorCode TzkAbstractCursor::CloneCursorWholeTable(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  if (TzkErrorCode code = CloneCursor(openMode, cursor)) return code;
  // Handle 0 removes every filter of the chain.
  TzkErrorCode code = cursor->RemoveFilter(0);
  if (code == 0) code = cursor->RemoveKeyFilter(0);
  // A clone that may still carry a filter is not handed out: if either removal fails, it is freed
  // and the caller gets an empty pointer with the code.
  if (code != 0) cursor.reset();
  return code;
}
