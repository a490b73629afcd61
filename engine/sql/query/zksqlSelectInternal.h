// Helpers shared by the SELECT result units (plain and aggregate paths).
#pragma once

#include <initializer_list>
#include <string_view>

#include "zksqlDatabaseProxy.h"

class TzkSqlNode;

namespace zksqlselect {

// Whether an ancestor of `node`, or the root statement that owns one, is of
// one of the named classes.
bool HasAncestorNamed(const TzkSqlNode* node, std::initializer_list<std::string_view> names);

// A transaction of the database proxy around a result build: committed by
// Commit, rolled back on every other exit (the original failure is the one
// reported, so a failing rollback is swallowed).
class TResultTransaction {
 public:
  explicit TResultTransaction(TzkSqlDatabaseProxy& database) : database_(database) {
    TzkSqlTableProxy* none = nullptr;
    database_.StartTransactionWith(&none, 0, true, false);
  }
  ~TResultTransaction() {
    if (done_) return;
    try {
      database_.Rollback();
    } catch (...) {  // the original failure is the one reported
    }
  }
  TResultTransaction(const TResultTransaction&) = delete;
  TResultTransaction& operator=(const TResultTransaction&) = delete;
  void Commit() {
    done_ = true;
    database_.Commit();
  }

 private:
  TzkSqlDatabaseProxy& database_;
  bool done_ = false;
};

}  // namespace zksqlselect
