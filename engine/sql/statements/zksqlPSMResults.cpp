// The table results of routines: a RETURNS TABLE function called from a
// FROM item, and the routine-call form (CALL or a function by name) used
// as a query primary. Both run their routine as a non-live statement and
// wrap the cursor it gives in a result table on the statement's database.
#include <utility>

#include "zksqlPSM.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlPSMDictionary.h"
#include "zksqlProxyExceptions.h"
#include "zksqlTableExp.h"

namespace {

// Ends the scope a table call pushed on every path.
class TRoutineScope {
 public:
  explicit TRoutineScope(TzkSqlContext& context) : context_(context) {
    context_.PushScope(std::make_unique<TzkSqlExecScope>(zkScopeRoutine));
  }
  ~TRoutineScope() { context_.PopScope(); }
  TRoutineScope(const TRoutineScope&) = delete;
  TRoutineScope& operator=(const TRoutineScope&) = delete;

 private:
  TzkSqlContext& context_;
};

// Frees a cursor left behind when a call fails.
void DropCursor(TzkAbstractCursor*& cursor) noexcept {
  if (cursor) TzkServerObjectPtr<TzkAbstractCursor> owned(std::exchange(cursor, nullptr));
}

// The cursor a call gave, as a result table owned by `owner`'s holder; a
// call that gave none has no table to answer. The cursor is the table's
// from here on (also when making the table fails).
std::unique_ptr<TzkSqlTableProxy> WrapCursor(TzkSqlNode* owner, TzkSqlDatabaseProxy& database,
                                             TzkAbstractCursor*& cursor, const char* missing) {
  if (!cursor) throw EzkSqlPSMException(missing);
  TzkAbstractCursor* taken = std::exchange(cursor, nullptr);
  auto table = std::make_unique<TzkSqlTableProxy>(owner, "", "", taken, false, database.GetFormatSettings());
  table->SetDatabaseProxy(&database);
  return table;
}

}  // namespace

std::unique_ptr<TzkSqlTableProxy> TzkSqlCREATEFUNC::OpenTableResult(const std::vector<TzkVariant>& arguments,
                                                                    TzkSqlContext* context, TzkSqlNode* owner) {
  CheckRunnable();
  // A RETURN-condition function has a truth value, not rows.
  if (!body_ && !Query) throw Exception("Invalid function call");
  TzkSqlRoutineNestingGuard depth;
  TzkSqlContext fresh(context ? context->Locale() : nullptr, context ? context->StatementTime() : zkNow());
  fresh.DeclareVariables(LocalNames(&result_));
  // Arguments without locales and without the null-call rule.
  for (int32_t i = 0; i < ParamCount() && static_cast<size_t>(i) < arguments.size(); ++i) {
    fresh.SetValue(GetParam(i).Name, arguments[static_cast<size_t>(i)], nullptr);
  }
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t rowsRead = 0, rowsAffected = 0;
  TzkErrorCode code = 0;
  try {
    if (body_) {
      TRoutineScope scope(fresh);
      code = body_->Execute(&fresh, live, cursor, rowsRead, rowsAffected);
    } else {
      code = Query->Execute(&fresh, live, cursor, rowsRead, rowsAffected);
    }
  } catch (...) {
    DropCursor(cursor);
    throw;
  }
  if (code != 0) {
    DropCursor(cursor);
    throw EzkSqlDatabaseProxyException(code);
  }
  return WrapCursor(owner, GetDatabaseProxy(), cursor, "Invalid function call");
}

TzkSqlTableProxy* TzkSqlExecStatement::GetResultTable(TzkSqlContext* context) {
  const int64_t execution = zkSqlExecutionNumber(*this);
  if (resultTable_ && resultExecution_ == execution) return resultTable_.get();
  resultTable_.reset();
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t rowsRead = 0, rowsAffected = 0;
  TzkErrorCode code = 0;
  try {
    code = Execute(context, live, cursor, rowsRead, rowsAffected);
  } catch (...) {
    DropCursor(cursor);
    throw;
  }
  if (code != 0) {
    DropCursor(cursor);
    throw EzkSqlDatabaseProxyException(code);
  }
  resultTable_ = WrapCursor(this, GetDatabaseProxy(), cursor, "Only functions returning cursors may be called this way");
  resultExecution_ = execution;
  return resultTable_.get();
}
