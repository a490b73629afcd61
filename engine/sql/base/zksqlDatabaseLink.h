// What the statement roots and the request root use of their database: the
// explicit-transaction state, transactions, temporary tables, and the
// server objects whose properties and passwords a request changes. The SQL
// database proxy implements it; until it exists tests implement it over a
// real server database.
//
// Failures of Commit, Rollback and the restarting StartTransaction raise
// EzkSqlDatabaseProxyException; StartTransaction returns its code for the
// callers that decide themselves (ATOMIC blocks).
#pragma once

#include <cstdint>
#include <string_view>

#include "zkllBde.h"
#include "zkllConst.h"

class TzkAbstractDatabase;
class TzkAbstractSession;
class TzkAbstractTransContext;

class IzkSqlDatabaseLink {
 public:
  // The proxy is inside a transaction that a statement (BEGIN TRANSACTION
  // or an ATOMIC block) started.
  virtual bool InExplicitTransaction() const = 0;
  virtual void SetExplicitTransaction(bool on) = 0;
  // (snapshot, implicit): an ATOMIC block passes (false, true), the restart
  // after a DDL statement (false, false).
  [[nodiscard]] virtual TzkErrorCode StartTransaction(bool snapshot, bool implicit) = 0;
  // The transaction context's level (10257 without a transaction). Like
  // every operation here an internal form: it leaves the thread's deadline
  // alone.
  [[nodiscard]] virtual TzkErrorCode GetTransactionLevel(int32_t& level) = 0;
  virtual void Commit() = 0;
  // Rolls back when a transaction is active.
  virtual void Rollback() = 0;
  // Frees every temporary table of the proxy.
  virtual void DropTemporaryTables() = 0;
  // The session's password list (the internal forms: the request already
  // runs inside an engine entry of the session). Codes as the session's.
  [[nodiscard]] virtual TzkErrorCode ClearPasswords() = 0;
  [[nodiscard]] virtual TzkErrorCode AddPassword(std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode RemovePassword(std::string_view password) = 0;
  // The server objects (nullptr when absent).
  virtual TzkAbstractDatabase* ServerDatabase() const = 0;
  virtual TzkAbstractTransContext* ServerTransContext() const = 0;
  virtual TzkAbstractSession* ServerSession() const = 0;

 protected:
  ~IzkSqlDatabaseLink() = default;
};
