#include "zksdAbstractCursor.h"

TzkAbstractServerObject::~TzkAbstractServerObject() { destroying_ = true; }

void TzkAbstractServerObject::FreeUnlessDestroying() noexcept {
  if (destroying_) return;
  destroying_ = true;
  delete this;
}

TzkAbstractCursor::TzkAbstractCursor(TzkAbstractDatabase* database, uint32_t timeout) noexcept
    : TzkAbstractTimeoutObject(database ? database->GetSession() : nullptr, timeout), database_(database) {}

void TzkAbstractCursor::EnableImplicitTransactions() { throw EzkBaseException(zkErrNotSupported); }
