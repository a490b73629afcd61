#include "zksdAbstractCursor.h"

TzkAbstractCursor::TzkAbstractCursor(TzkAbstractDatabase* database, uint32_t timeout)
    : TzkAbstractTimeoutObject(database, timeout), database_(database) {
  TzkOwnerLockGuard lock(GetOwnerLock());
  if (database_) database_->Cursors().Add(databaseLink_);
}

TzkAbstractCursor::~TzkAbstractCursor() {
  if (database_) database_->Cursors().Remove(databaseLink_);
}

void TzkAbstractCursor::EnableImplicitTransactions() { throw EzkServerEngineException(zkErrNotSupported); }
