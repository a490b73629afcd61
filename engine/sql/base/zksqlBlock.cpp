/*
 * Holds and runs the SQL statements of a parsed request, and changes the session's password list.
 * A request is prepared, simplified, then executed: it applies its option switches, checks the DDL
 * and transaction rules, and hands each statement the same context, cursor and row counters.
 * Statement blocks nested inside run their own lists under a scope pushed on that context, with a
 * transaction of their own if they are atomic. A non-zero result code stops a list, while an
 * exception unwinds to the request, which rolls back an explicit transaction. Password changes
 * take effect while preparing, not while executing.
 */
#include "zksqlBlock.h"

#include <algorithm>
#include <cmath>

#include "zkSQLTok.h"
#include "zkllClock.h"
#include "zkllComponent.h"
#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zksdServerEngine.h"
#include "zksqlContext.h"
#include "zksqlDatabaseLink.h"
#include "zksqlNodeStream.h"
#include "zksqlProxyExceptions.h"

namespace {

// Rewrite passes a statement may take per node it has once it took that
// many passes.
constexpr int64_t kSimplifyPassesPerNode = 100;

// Used for log lines and error messages, never to parse the statement again, so the conversion to
// the ANSI code page does not affect execution.
std::string StatementText(const TzkSqlNode& node) {
  TzkWideString text;
  node.EmitSQL(text);
  return zkWideToAnsi(text, CP_ACP);
}

// Pops the scope a block pushed, on every path out of the block.
class TScopeGuard {
 public:
  // The context is dereferenced at once, so it must not be null; the block asserts this before it
  // builds the guard.
  TScopeGuard(TzkSqlContext* context, uint8_t kind) : context_(context) {
    context_->PushScope(std::make_unique<TzkSqlExecScope>(kind));
  }
  ~TScopeGuard() { Pop(); }
  void Pop() {
    // The pointer is cleared before the pop, so an explicit Pop followed by the destructor removes
    // one scope, not two.
    if (context_) std::exchange(context_, nullptr)->PopScope();
  }
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;

 private:
  TzkSqlContext* context_;
};

constexpr const char* kDdlInTransaction = "DDL statements cannot execute while a transaction is active";

}  // namespace

// ---- TzkSqlStatementBlock ------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlStatementBlock::StaticClassInfo() noexcept {
  // A function-local static is built on first use and asks for its parent's info through the
  // parent's own function, so the order in which units are initialised does not matter.
  static const TClass info("TzkSqlStatementBlock", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlStatementBlock>);
  return info;
}

TzkSqlStatementBlock::TzkSqlStatementBlock(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}

TzkSqlStatementBlock::~TzkSqlStatementBlock() {
  // Runs before the first statement is freed, so that no statement still in the list acts on a
  // close request while its siblings are going away.
  RefuseReleasesBelow();
  ClearStatements();
}

void TzkSqlStatementBlock::AddStatement(std::unique_ptr<TzkSqlRootNode> statement) {
  if (statement) statements_.push_back(std::move(statement));
}

TzkSqlRootNode* TzkSqlStatementBlock::GetLastStatement() const noexcept {
  return statements_.empty() ? nullptr : statements_.back().get();
}

bool TzkSqlStatementBlock::IsPSMBlock() const { return false; }

// Pops one element at a time because the vector's own clear() promises no order of destruction.
void TzkSqlStatementBlock::ClearStatements() noexcept {
  // Newest first, as the parser built them.
  while (!statements_.empty()) statements_.pop_back();
}

void TzkSqlStatementBlock::CloneStatementsFrom(const TzkSqlStatementBlock& source) {
  // The list is emptied before the source is read, so the source must be another block.
  ClearStatements();
  for (const auto& statement : source.statements_) {
    // Each copy gets this block as its parent. The downcast relies on a root node's Clone
    // returning a root node, since Clone is declared to return the plain node type.
    statements_.push_back(std::unique_ptr<TzkSqlRootNode>(static_cast<TzkSqlRootNode*>(statement->Clone(this).release())));
  }
}

void TzkSqlStatementBlock::Prepare(bool preliminary, TzkSqlContext* context) {
  for (auto& statement : statements_) statement->Prepare(preliminary, context);
}

TzkErrorCode TzkSqlStatementBlock::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                           int32_t& rowsRead, int32_t& rowsAffected) {
  zkAssert(context != nullptr, "statement block executed without a context");
  cursor = nullptr;
  // Must be read before the guard below pushes its scope, otherwise each block would see itself as
  // nested.
  const bool nested = context->HasScopes();
  IzkSqlDatabaseLink* database = GetDatabase();
  // Remembers whether a transaction was already open on entry, so that the check at the end blames
  // this block only for one it left open itself.
  const bool wasExplicit = nested && database && database->InExplicitTransaction();
  // The outermost block opens a routine scope and blocks inside it open block scopes. The guard is
  // declared outside the try, so the early return and the exceptions also pop it.
  TScopeGuard scope(context, nested ? zkScopeBlock : zkScopeRoutine);
  bool started = false;
  TzkErrorCode result = 0;
  try {
    // Without a database link an ATOMIC block runs as a plain one, as there is nothing to start a
    // transaction on.
    if (atomic_ && database) {
      if (database->InExplicitTransaction()) {
        throw Exception(
            "Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not "
            "supported");
      }
      // A block that cannot have its own transaction runs nothing.
      const TzkErrorCode code = database->StartTransaction(false, true);
      // Nothing has been started here, so there is nothing to roll back; the guard pops the scope
      // on the way out.
      if (code != 0) return code;
      database->SetExplicitTransaction(true);
      started = true;
    }
    // The end belongs to the scope just pushed, so it has to be set after the guard is built and
    // before the first NextInScope call.
    context->SetScopeEnd(GetStatementCount());
    context->RowsRead = 0;
    context->RowsAffected = 0;
    // The context, not a local index, decides which statement comes next, which lets a statement
    // end the loop early by ending the scope.
    while (context->NextInScope()) {
      zkCheckTimeout();
      // Counters are reset for each statement, so the block reports its last statement and not a
      // sum: an INSERT of 3 rows followed by an UPDATE of 2 leaves rowsAffected at 2.
      rowsRead = 0;
      rowsAffected = 0;
      // An outermost block leaves the context's statement time as its caller set it.
      if (nested) context->SetStatementTime();
      result = statements_[static_cast<size_t>(context->GetProgramCounter())]->Execute(context, live, cursor,
                                                                                      rowsRead, rowsAffected);
      context->RowsRead = rowsRead;
      context->RowsAffected = rowsAffected;
      if (result != 0) break;
    }
    // The scope goes before the transaction ends. The guard's destructor then finds nothing left
    // to pop.
    scope.Pop();
    if (started) {
      // ATOMIC: all or nothing, also when a statement returned a failure code.
      started = false;
      if (result != 0) {
        database->Rollback();
      } else {
        database->Commit();
      }
    }
    if (atomic_ && database) database->SetExplicitTransaction(false);
  } catch (...) {
    // Only the flag this block set is cleared: an ATOMIC block refused
    // inside BEGIN TRANSACTION leaves that transaction to the request's
    // exception path.
    if (started) {
      database->Rollback();
      database->SetExplicitTransaction(false);
    }
    throw;
  }
  // Catches a BEGIN TRANSACTION left open by a nested block. The scope is already popped here, and
  // the exception travels up to the request's handler, which rolls the transaction back.
  if (nested && database && database->InExplicitTransaction() && !wasExplicit) {
    throw Exception("A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
  }
  return result;
}

bool TzkSqlStatementBlock::ReferencesTable(const std::string& table) {
  for (auto& statement : statements_) {
    if (statement->ReferencesTable(table)) return true;
  }
  return false;
}

bool TzkSqlStatementBlock::ReferencesColumn(const std::string& table, const std::string& column) {
  for (auto& statement : statements_) {
    if (statement->ReferencesColumn(table, column)) return true;
  }
  return false;
}

// Stops at the first statement that reports a change, so callers repeat the call until it returns
// false. If the first statement needs two steps and the second needs one, three calls return true
// and the fourth returns false.
bool TzkSqlStatementBlock::Simplify() {
  for (auto& statement : statements_) {
    if (statement->Simplify()) return true;
  }
  return false;
}

void TzkSqlStatementBlock::Unprepare() {
  for (auto& statement : statements_) statement->Unprepare();
}

// Statements reach their own sub-queries through their child roots; a
// statement added under another parent is reached here too.
void TzkSqlStatementBlock::SetDatabase(IzkSqlDatabaseLink* database) {
  TzkSqlRootNode::SetDatabase(database);
  for (auto& statement : statements_) {
    // The base call may already have reached a statement through its parent link; comparing first
    // avoids walking that subtree twice.
    if (statement->GetDatabase() != database) statement->SetDatabase(database);
  }
}

void TzkSqlStatementBlock::Assign(const TzkSqlNode& source) {
  CloneStatementsFrom(AssignSource<TzkSqlStatementBlock>(source));
}

std::unique_ptr<TzkSqlNode> TzkSqlStatementBlock::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlStatementBlock>(parent);
  copy->Assign(*this);
  return copy;
}

// Compares position by position, so the same statements in another order make a different block.
bool TzkSqlStatementBlock::Equals(const TzkSqlNode& other) const {
  if (!other.InheritsFrom(TzkSqlStatementBlock::StaticClassInfo())) return false;
  const auto& block = static_cast<const TzkSqlStatementBlock&>(other);
  if (block.statements_.size() != statements_.size()) return false;
  for (size_t i = 0; i < statements_.size(); ++i) {
    if (!block.statements_[i]->Equals(*statements_[i])) return false;
  }
  return true;
}

void TzkSqlStatementBlock::LoadFromPSM(TzkSqlPSMReader& reader) {
  ClearStatements();
  const int32_t count = reader.ReadCount();
  // Each node is read with this block as its parent. The read order of count, statements, atomic
  // flag must stay in step with SaveToPSM, since the stream is read in sequence.
  for (int32_t i = 0; i < count; ++i) statements_.push_back(reader.ReadNodeAs<TzkSqlRootNode>(this));
  atomic_ = reader.ReadBoolean();
}

void TzkSqlStatementBlock::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(GetStatementCount());
  for (const auto& statement : statements_) writer.WriteNode(*statement);
  writer.WriteBoolean(atomic_);
}

void TzkSqlStatementBlock::EmitStatements(TzkWideString& text, std::u16string_view separator) const {
  // Replaces what the caller had in the text. The separator follows the last statement too: with
  // "; " two statements A and B give "A; B; ".
  text.clear();
  for (const auto& statement : statements_) {
    TzkWideString item;
    statement->EmitSQL(item);
    text += item;
    text += separator;
  }
}

void TzkSqlStatementBlock::EmitSQL(TzkWideString& text) const { EmitStatements(text, u"; "); }

void TzkSqlStatementBlock::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                          bool includeQueries) {
  // The block reports itself before its statements, so a callback sees a parent ahead of its
  // children.
  callback(userData, this, data);
  for (auto& statement : statements_) statement->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlBlock ---------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlBlock::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlBlock", &TzkSqlStatementBlock::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlBlock>);
  return info;
}

TzkSqlBlock::TzkSqlBlock(TzkSqlNode* parent) : TzkSqlStatementBlock(parent) {}

// Every statement below refuses close requests before any of the request
// goes (one may have read a callback of a statement's table).
TzkSqlBlock::~TzkSqlBlock() {
  RefuseReleasesBelow();
  ClearStatements();
}

void TzkSqlBlock::PrepareRequest(IzkSqlDatabaseLink* database, TzkLocaleDescriptor* locale) {
  // One context, and so one start time, serves all statements of the preparation. It is a local
  // object: a statement must not keep a pointer to it after Prepare returns.
  TzkSqlContext context(locale, zkNow());
  // The link has to be set first because statements use it while preparing; SET PASSWORDS, for
  // one, does nothing without it.
  SetDatabase(database);
  // Script order matters: a SET PASSWORDS changes the session's list before the statements after
  // it are prepared.
  for (int32_t i = 0; i < GetStatementCount(); ++i) GetStatement(i)->Prepare(true, &context);
}

bool TzkSqlBlock::AutoCommitOnDDL() const {
  // A value stored at prepare time wins; -1 means none was stored, and the statement object is
  // asked instead.
  if (autoCommitOnDDL_ >= 0) return autoCommitOnDDL_ != 0;
  if (!statement_) return false;
  std::string value;
  // Any non-empty text that does not start with '0' turns the option on: "1" is on, "0" and an
  // empty value are off.
  return statement_->FindProperty("AUTOCOMMITONDDL", value) && !value.empty() && value[0] != '0';
}

int32_t TzkSqlBlock::InitialTransactionDepth() const {
  IzkSqlDatabaseLink* database = GetDatabase();
  if (!database) return 0;
  int32_t level = 0;
  // Only the returned code counts, not the level: code 10257 gives depth 0 and any other code
  // gives 1, however deep the nesting is.
  return database->GetTransactionLevel(level) != 10257 ? 1 : 0;
}

TzkErrorCode TzkSqlBlock::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                  int32_t& rowsAffected, int32_t& rowsRead) {
  zkAssert(context != nullptr, "request executed without a context");
  // Raised before anything runs, so a result that a node kept from the previous execution no
  // longer matches the count.
  ++executions_;
  struct TExecutingFlag {
    std::atomic<bool>& flag;
    bool before;
    // Keeps the earlier value and restores it, so an inner execution of the same request that ends
    // does not mark the outer one as finished.
    explicit TExecutingFlag(std::atomic<bool>& f) : flag(f), before(f.exchange(true, std::memory_order_acq_rel)) {}
    ~TExecutingFlag() { flag.store(before, std::memory_order_release); }
  } executing(executing_);
  // Comes before AutoCommitOnDDL is read, because a switch on the statement object may set that
  // very property.
  ApplySwitches();
  if (timeoutToken_) zkSetTimeout(static_cast<uint32_t>(GetTokenIntValue(timeoutToken_)), true);
  cursor = nullptr;
  rowsAffected = 0;
  rowsRead = 0;
  context->RowsRead = 0;
  context->RowsAffected = 0;

  const bool autoCommit = AutoCommitOnDDL();
  if (!autoCommit) {
    // Walks the whole script before running any of it, so a forbidden DDL statement is refused
    // with no statement executed. BEGIN, CREATE reaches depth 1 at the CREATE and throws; BEGIN,
    // COMMIT, CREATE is back at 0 and passes. This stands outside the try below, so a refusal does
    // not roll back a transaction that was open before the request.
    int32_t depth = InitialTransactionDepth();
    for (int32_t i = 0; i < GetStatementCount(); ++i) {
      TzkSqlRootNode* statement = GetStatement(i);
      switch (statement->TransactionRole()) {
        case TzkSqlTransactionRole::Begin:
          ++depth;
          break;
        case TzkSqlTransactionRole::Commit:
        case TzkSqlTransactionRole::Rollback:
          --depth;
          break;
        case TzkSqlTransactionRole::None:
          if (depth > 0 && statement->IsDDL()) throw Exception(kDdlInTransaction);
          break;
      }
    }
  }
  IzkSqlDatabaseLink* database = GetDatabase();
  try {
    return RunStatements(context, live, cursor, rowsAffected, rowsRead, autoCommit);
  } catch (...) {
    if (database) {
      // Clean-up for a failed request; a request that returns an error code without throwing does
      // not come here.
      database->DropTemporaryTables();
      if (database->InExplicitTransaction()) {
        database->Rollback();
        database->SetExplicitTransaction(false);
      }
    }
    throw;
  }
}

TzkErrorCode TzkSqlBlock::RunStatements(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                        int32_t& rowsAffected, int32_t& rowsRead, bool autoCommit) {
  IzkSqlDatabaseLink* database = GetDatabase();
  // The depth matters only with auto-commit; otherwise Execute has already checked the script, and
  // 0 is a mere starting value.
  int32_t depth = autoCommit ? InitialTransactionDepth() : 0;
  TzkErrorCode result = 0;
  for (int32_t i = 0; i < GetStatementCount(); ++i) {
    zkCheckTimeout();
    TzkSqlRootNode* statement = GetStatement(i);
    const TzkSqlTransactionRole role = statement->TransactionRole();
    bool restart = false;
    // With BEGIN, INSERT, CREATE the depth is 1 at the CREATE: the INSERT is committed, the CREATE
    // runs outside the transaction, and a new one is started after it. The depth stays 1
    // throughout, so a second DDL statement gets the same treatment.
    if (autoCommit && role == TzkSqlTransactionRole::None && depth >= 1 && statement->IsDDL() && database) {
      database->Commit();
      restart = true;
    }
    if (role == TzkSqlTransactionRole::Begin) ++depth;
    if (role == TzkSqlTransactionRole::Commit || role == TzkSqlTransactionRole::Rollback) --depth;
    // The transaction committed before a DDL statement is restarted
    // whatever the statement does; a failed restart is the request's error.
    auto restartTransaction = [&] {
      const TzkErrorCode code = database->StartTransaction(false, false);
      if (code != 0) {
        // No transaction is open at this point, so the explicit flag must not stay set when the
        // exception reaches Execute's handler.
        database->SetExplicitTransaction(false);
        throw EzkSqlDatabaseProxyException(code);
      }
    };
    if (statement->ClosesPreviousStatements()) {
      // Goes from the nearest earlier statement back to the first, and leaves the current one
      // prepared.
      for (int32_t j = i - 1; j >= 0; --j) GetStatement(j)->Unprepare();
    }
    rowsRead = 0;
    rowsAffected = 0;
    uint64_t started = 0;
    if (logging_) {
      Log(std::string(62, '='));
      Log(zkFormat("Executing %s;", StatementText(*statement)));
      started = zkTickCount64();
    }
    context->SetStatementTime();
    try {
      // Statements count in the order rows read, rows affected, the reverse of this method's own
      // parameters; swapping the two here would exchange the counters without a compiler error, as
      // both are int32_t.
      result = statement->Execute(context, live, cursor, rowsRead, rowsAffected);
    } catch (...) {
      if (restart) {
        // An error from the restart is swallowed here so that the rethrow below delivers the
        // statement's own exception, which is the real cause.
        try {
          restartTransaction();
        } catch (...) {
        }
      }
      throw;
    }
    context->RowsRead = rowsRead;
    context->RowsAffected = rowsAffected;
    if (logging_) {
      Log(zkFormat("Rows read:%d Affected:%d", rowsRead, rowsAffected));
      Log(zkFormat("Elapsed time (ms):%d", static_cast<int64_t>(zkTickCount64() - started)));
    }
    // Stands before the result check, so the transaction is reopened after a DDL statement that
    // returned a failure code as well.
    if (restart) restartTransaction();
    if (result != 0) break;
  }
  return result;
}

// Unlike the base method, one call repeats each statement's rewrite until it settles; the result
// tells whether anything changed at all. The pass counter for the log runs on across statements,
// while the limit is kept per statement.
bool TzkSqlBlock::Simplify() {
  int32_t passes = 0;
  bool changed = false;
  LogVerbose(nullptr);
  for (int32_t i = 0; i < GetStatementCount(); ++i) {
    TzkSqlRootNode* statement = GetStatement(i);
    // A statement with simplification turned off stays exactly as parsed.
    if (!statement->GetSimplify()) continue;
    LogVerbose(nullptr);
    if (logging_) LogVerbose("Simplifying: " + StatementText(*statement) + ";");
    // Every rewrite step reports a change only when it changed the tree, so
    // a statement settles in a number of passes bounded by its size; a
    // step that keeps reporting changes is a fault, stopped here instead
    // of looping for ever. The size is counted (a walk of the whole
    // statement) only once the statement has taken the passes one node
    // allows: nearly every statement settles in one or two.
    int64_t passLimit = kSimplifyPassesPerNode;
    bool sizeCounted = false;
    int64_t statementPasses = 0;
    bool first = true;
    // Nodes a step took out are freed once the step has returned.
    auto step = [&] {
      // Each pass may take long over a large statement: the statement's
      // deadline stops it, as it stops the parse.
      zkCheckTimeout();
      const bool change = statement->Simplify();
      FreeDeferred();
      return change;
    };
    while (step()) {
      // The first 100 changes cost no count. At the 101st the nodes are counted, sub-queries
      // included: 5 nodes raise the limit to 500, and the 501st change throws.
      if (++statementPasses > passLimit && !sizeCounted) {
        int64_t nodes = 0;
        statement->EnumerateNodes([](void* count, TzkSqlNode*, void*) { ++*static_cast<int64_t*>(count); }, &nodes,
                                  nullptr, true);
        // The floor of 1 keeps the limit at 100 or above even when the walk reports no node.
        passLimit = kSimplifyPassesPerNode * std::max<int64_t>(nodes, 1);
        sizeCounted = true;
      }
      if (statementPasses > passLimit)
        throw Exception("Simplification did not terminate: " + StatementText(*statement));
      first = false;
      changed = true;
      ++passes;
      if (logging_) {
        LogVerbose("Simplification Loop " + std::to_string(passes));
        LogVerbose("New form:" + StatementText(*statement) + ";");
        LogVerbose(nullptr);
      }
    }
    if (first) {
      LogVerbose("  no change");
      LogVerbose(nullptr);
    }
  }
  LogVerbose(nullptr);
  return changed;
}

void TzkSqlBlock::Unprepare() { TzkSqlStatementBlock::Unprepare(); }

bool TzkSqlBlock::IsValidFilter() { return GetStatementCount() == 1 && GetStatement(0)->IsValidFilter(); }

// Expects that IsValidFilter has returned true; on an empty request the bounds check in
// GetStatement throws.
void TzkSqlBlock::BindFilter(TzkSqlContext* context) { GetStatement(0)->BindFilter(context); }

uint8_t TzkSqlBlock::EvaluateFilter(TzkSqlContext* context) {
  // A filter is a single expression, so a script of several statements has no one value to give.
  if (GetStatementCount() != 1) throw Exception("Stand-alone SQL statement expected");
  return GetStatement(0)->EvaluateFilter(context);
}

void TzkSqlBlock::GetFilterValue(TzkSqlContext* context, TzkVariant& value) {
  if (GetStatementCount() != 1) throw Exception("Stand-alone SQL statement expected");
  GetStatement(0)->GetFilterValue(context, value);
}

void TzkSqlBlock::SetParam(int32_t index, const TzkVariant& value, TzkFieldType type, TzkLocaleDescriptor* locale) {
  if (paramCount_ == 0) throw Exception("Error: Attempt to set parameter on non-parameterized query");
  if (index < 0 || index >= paramCount_) throw EListError(zkFormat(SListIndexError, index));
  // The list is sized once, when the first value is set, so the parameter count should be final by
  // then. With a count of 3, indexes 0 to 2 are accepted.
  if (!params_) params_ = zkMakeRef<TzkTypedVariantList>(paramCount_);
  params_->SetTypedValue(index, value, 0, type, locale);
}

void TzkSqlBlock::GetParam(int32_t index, TzkVariant& value) const {
  if (paramCount_ == 0 || !params_) throw Exception("Error: Attempt to get parameter on non-parameterized query");
  if (index < 0 || index >= paramCount_) throw EListError(zkFormat(SListIndexError, index));
  value = TzkVariant();
  TVariantListEntry* entry = params_->GetItem(index);
  // A parameter that was never set reads as Null rather than as an error, provided some other
  // parameter has been set.
  value = entry ? entry->Value : TzkVariant::Null();
}

TVariantListEntry* TzkSqlBlock::ParamEntry(int32_t index) const noexcept {
  return params_ ? params_->GetItem(index) : nullptr;
}

// Returns an existing entry untouched, old value included, so the caller overwrites it in place.
TVariantListEntry* TzkSqlBlock::ParamSlot(int32_t index) {
  if (index < 0 || index >= paramCount_) return nullptr;
  if (!params_) params_ = zkMakeRef<TzkTypedVariantList>(paramCount_);
  if (TVariantListEntry* entry = params_->GetItem(index)) return entry;
  // A slot never set yet: made the way SetParam makes it.
  params_->SetTypedValue(index, TzkVariant::Null(), 0, zktBoolean, nullptr);
  return params_->GetItem(index);
}

void TzkSqlBlock::SetLogging(bool on) {
  // Without this test, turning logging on a second time would replace the list and lose the lines
  // gathered so far.
  if (on == logging_) return;
  logging_ = on;
  if (on) {
    logLines_ = std::make_unique<TStringList>();
    // The quotient is 2.0706, which the format prints with four decimals.
    logLines_->Add(zkFormat("Engine version: %5.4f %s", 20706 / 10000.0, zkEngineBuildLabel));
  } else {
    // Drops the gathered lines, so a caller that wants them must read them first.
    logLines_.reset();
  }
}

void TzkSqlBlock::SetVerbose(bool on) {
  if (on == verbose_) return;
  verbose_ = on;
  if (on) {
    // Verbose lines go through Log, which writes nothing while logging is off. Turning verbose off
    // again leaves logging on.
    SetLogging(true);
    Log("Verbose=ON");
  }
}

void TzkSqlBlock::Log(const char* text) {
  // The list exists exactly while logging_ is true, so this test also guards the pointer used
  // below.
  if (!logging_) return;
  if (!text) {
    logLines_->Add(" ");
    return;
  }
  // Two blanks per level: at indent 3 the text starts after 6 blanks.
  logLines_->Add(std::string(static_cast<size_t>(logIndent_) * 2, ' ') + text);
}

void TzkSqlBlock::LogVerbose(const char* text) {
  if (verbose_) Log(text);
}

void TzkSqlBlock::AddSwitch(const TToken* owner, const TToken* name, const TToken* value) {
  // The switch keeps bare token pointers that are read again at each execution, so the tokens must
  // live as long as this block.
  switches_.push_back(std::make_unique<TzkSqlCustomSwitch>(owner, name, value));
}

void TzkSqlBlock::ApplySwitches() {
  // Runs in script order, so when two switches set the same property the later one wins.
  for (const auto& option : switches_) {
    const std::string owner = GetTokenUnquotedAnsiText(option->OwnerToken());
    TzkAbstractDatabase* database = statement_ ? statement_->GetDatabase() : nullptr;
    TzkExtendableServerObject* target = nullptr;
    if (zkSameTextAscii(owner, "statement")) {
      target = statement_;
    } else if (zkSameTextAscii(owner, "database")) {
      target = database;
    } else if (zkSameTextAscii(owner, "transcontext")) {
      target = database ? database->GetTransContext() : nullptr;
    } else if (zkSameTextAscii(owner, "session")) {
      target = database ? database->GetSession() : nullptr;
    } else {
      // The owner name is checked before the target, so a misspelt owner fails even when no
      // statement object is attached.
      throw EzkSqlException(8712, zkFormat("\"%s\" is not a valid option owner", owner));
    }
    // A known owner that does not exist at the moment, such as a session without a database, is
    // passed over without an error.
    if (!target) continue;
    const std::string name = GetTokenUnquotedAnsiText(option->NameToken());
    if (option->ValueToken()) {
      const TzkErrorCode code = target->SetProperty(name, GetTokenUnquotedAnsiText(option->ValueToken()));
      // Stops at the first property refused; switches already applied stay in force.
      if (code != 0) throw EzkSqlException(code);
    } else {
      // Deleting a property that is not set leaves nothing to do.
      (void)target->DeleteProperty(name);
    }
  }
}

// Parameters, switches, log and settings are not copied and remain the target's own.
void TzkSqlBlock::Assign(const TzkSqlNode& source) { CloneStatementsFrom(AssignSource<TzkSqlBlock>(source)); }

std::unique_ptr<TzkSqlNode> TzkSqlBlock::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlBlock>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlBlock::Equals(const TzkSqlNode& other) const {
  // The class test comes first because the base comparison would also accept a plain statement
  // block.
  return other.InheritsFrom(TzkSqlBlock::StaticClassInfo()) && TzkSqlStatementBlock::Equals(other);
}

// Joins without the blank that nested blocks use: A and B give "A;B;".
void TzkSqlBlock::EmitSQL(TzkWideString& text) const { EmitStatements(text, u";"); }

// ---- TzkSqlSetPasswords --------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlSetPasswords::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlSetPasswords", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlSetPasswords>);
  return info;
}

void TzkSqlSetPasswords::AddPasswordToken(const TToken* token) { AddPassword(GetTokenUnquotedAnsiText(token)); }

void TzkSqlSetPasswords::AddPassword(std::string text) {
  // The list is made with the first password, so a null pointer means that none was given.
  if (!passwords_) passwords_ = std::make_unique<std::vector<std::string>>();
  passwords_->push_back(std::move(text));
}

// The session's codes (empty password, already present, not present) are
// ignored: the list ends as asked either way.
void TzkSqlSetPasswords::Prepare(bool, TzkSqlContext*) {
  IzkSqlDatabaseLink* database = GetDatabase();
  if (!database) return;
  // Must come before the loop: a replace empties the list and then adds its own passwords, while a
  // clear ends here with nothing to add.
  if (kind_ == KindClear || kind_ == KindReplace) (void)database->ClearPasswords();
  if (!passwords_) return;
  for (const std::string& password : *passwords_) {
    if (kind_ == KindAdd || kind_ == KindReplace) (void)database->AddPassword(password);
    if (kind_ == KindRemove) (void)database->RemovePassword(password);
  }
}

TzkErrorCode TzkSqlSetPasswords::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*& cursor, int32_t&, int32_t&) {
  // The row counters are left alone; both statement loops set them to zero before the call.
  cursor = nullptr;
  return 0;
}

bool TzkSqlSetPasswords::ReferencesTable(const std::string&) { return false; }
bool TzkSqlSetPasswords::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TzkSqlSetPasswords::Simplify() { return false; }
void TzkSqlSetPasswords::Unprepare() {}

void TzkSqlSetPasswords::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlSetPasswords>(source);
  passwords_.reset();
  kind_ = other.kind_;
  // Copies the strings into a new list, so the two nodes can change independently.
  if (other.passwords_) passwords_ = std::make_unique<std::vector<std::string>>(*other.passwords_);
}

std::unique_ptr<TzkSqlNode> TzkSqlSetPasswords::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlSetPasswords>(parent);
  copy->Assign(*this);
  return copy;
}

// ADD 'x' and REMOVE 'x' do opposite things: the kind counts too.
bool TzkSqlSetPasswords::Equals(const TzkSqlNode& other) const {
  if (!other.InheritsFrom(TzkSqlSetPasswords::StaticClassInfo())) return false;
  const auto& o = static_cast<const TzkSqlSetPasswords&>(other);
  if (o.kind_ != kind_) return false;
  // Two absent lists are equal, and one absent list never equals a present one; testing this first
  // keeps the comparison below from dereferencing null.
  if (!passwords_ || !o.passwords_) return !passwords_ && !o.passwords_;
  return *passwords_ == *o.passwords_;
}

void TzkSqlSetPasswords::LoadFromPSM(TzkSqlPSMReader& reader) {
  kind_ = reader.ReadInteger();
  passwords_.reset();
  const int32_t count = reader.ReadCount(4);
  // A stored count of 0 leaves the pointer null, which is the state SaveToPSM writes as 0, so a
  // node without passwords survives the round trip unchanged.
  for (int32_t i = 0; i < count; ++i) AddPassword(reader.ReadString());
}

void TzkSqlSetPasswords::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(kind_);
  writer.WriteInteger(passwords_ ? static_cast<int32_t>(passwords_->size()) : 0);
  if (passwords_) {
    for (const std::string& password : *passwords_) writer.WriteString(password);
  }
}

// Clear and replace have no keyword and differ by the list alone: a replace with a and b gives SET
// PASSWORDS 'a', 'b', an add gives SET PASSWORDS ADD 'a', 'b', and a clear is the bare SET
// PASSWORDS.
void TzkSqlSetPasswords::EmitSQL(TzkWideString& text) const {
  std::string out = "SET PASSWORDS";
  if (passwords_ && !passwords_->empty()) {
    if (kind_ == KindAdd) out += " ADD";
    if (kind_ == KindRemove) out += " REMOVE";
    for (size_t i = 0; i < passwords_->size(); ++i) out += (i == 0 ? " '" : ", '") + (*passwords_)[i] + "'";
  }
  text = zkAnsiToWide(out, CP_ACP);
}

void TzkSqlSetPasswords::EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) {}
