// FROM items: naming, opening, registration among a SELECT's opened
// tables, lookups, SQL text and stream.
#include <algorithm>
#include <atomic>

#include "zkllFormat.h"
#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlProxies.h"
#include "zksqlJoin.h"
#include "zksqlTableExp.h"

namespace {

// Resolves one FROM item to a table proxy, whether it names a base table or view, holds a derived
// query or calls a routine, and applies the same operations across a FROM list. RegisterInSelect
// first decides how the item will be read, then adds an entry to the SELECT's opened tables, with
// a hook where the contents must be renewed at a later execution. Open does the actual opening and
// caches the proxy for named tables and routine results, and column lookup goes through it. A
// notification on the opened proxy clears the cached pointer if the proxy is freed elsewhere.
// Assigning, loading and unpreparing drop the opened table, so the next use opens it again.
[[noreturn]] void RaiseReadError() { throw EReadError("Stream read error"); }

// Ignores case for ASCII letters only. Two empty strings compare equal, so callers that must not
// match a missing name test for emptiness themselves.
bool SameText(const std::string& a, const std::string& b) { return zkCompareTextAscii(a, b) == 0; }

// Shared by the whole process. Users load it once into a local and test that copy, so a concurrent
// exchange cannot turn the pointer null between the test and the call.
std::atomic<TzkSqlOpenView> gOpenView{nullptr};

// A column alias may be stored as either of two node classes. Any other class gives an empty name,
// which is why LoadFromPSM rejects other classes up front.
std::string ColumnAliasName(const TzkSqlNode& node) {
  if (const auto* item = zkSqlNodeAs<TzkSqlInsertItem>(&node)) return item->GetName();
  if (const auto* column = zkSqlNodeAs<TzkSqlColumn>(&node)) return column->GetName();
  return {};
}

// "$$UNNAMED", else "$$UNNAMED_" + the first free n from 2.
std::string UnnamedEntryName(const TzkInternalTableRefList& tables) {
  std::string name = "$$UNNAMED";
  // With "$$UNNAMED" and "$$UNNAMED_2" both taken, the first pass sets "$$UNNAMED_2", the second
  // sets "$$UNNAMED_3", and the loop ends there. The name is not reserved: the caller must add its
  // entry before asking for another.
  for (int32_t n = 2; tables.IndexOf(name) >= 0; ++n) name = "$$UNNAMED_" + std::to_string(n);
  return name;
}

}  // namespace

// Returns the hook that was installed before, so a caller can put it back later. A null hook turns
// view opening off, since both Open and ReopenView test for it.
TzkSqlOpenView zkSqlSetOpenViewHook(TzkSqlOpenView hook) noexcept { return gOpenView.exchange(hook); }

// The local static is built on the first call and keeps one address from then on. Equals relies on
// that when it compares classes by address.
const TzkSqlNode::TClass& TzkSqlTableRef::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTableRef", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTableRef>);
  return info;
}

TzkSqlTableRef::TzkSqlTableRef(TzkSqlNode* parent) : TzkSqlNode(parent) {}

// ReleaseOpened comes first because it withdraws the notification that carries this object's
// address. The cached routine result is destroyed before the routine that produced it is released.
TzkSqlTableRef::~TzkSqlTableRef() {
  ReleaseOpened();
  functionResult_.reset();
  ReleaseRoutine();
}

// Clearing the pointer makes a second call harmless and lets GetRoutine look the routine up again.
void TzkSqlTableRef::ReleaseRoutine() noexcept {
  if (routine_) routine_->Release();
  routine_ = nullptr;
}

// The lookup runs once and the routine is kept until ReleaseRoutine. If nothing is found, routine_
// stays null, so the next call searches again. The database handed to the lookup and to the
// routine may be null when the item has no statement root.
IzkSqlRoutine* TzkSqlTableRef::GetRoutine() {
  if (!routine_) {
    auto* root = zkSqlNodeAs<TzkSqlRootNode>(OwnerRoot());
    IzkSqlDatabaseLink* database = root ? root->GetDatabase() : nullptr;
    routine_ = zkSqlLookupRoutine(database, GetFunctionName());
    if (!routine_) throw Exception("Function \"" + GetFunctionName() + "\" not found");
    routine_->SetDatabase(database);
  }
  return routine_;
}

// Evaluates the arguments afresh on each call and caches nothing. Open keeps the result per
// execution, while RegisterInSelect and RecallFunction hand it to the SELECT's entry. The result
// can be null.
std::unique_ptr<TzkSqlTableProxy> TzkSqlTableRef::CallFunction(TzkSqlContext* context, bool applyColumnAliases,
                                                               bool inView) {
  IzkSqlRoutine* routine = GetRoutine();
  // One slot per parameter; missing arguments stay NULL.
  std::vector<TzkVariant> values(static_cast<size_t>(std::max(routine->ParamCount(), 0)), TzkVariant::Null());
  // The shorter of the two lists sets the limit. With three parameters and two arguments,
  // values[2] stays NULL; with one parameter and two arguments, the second is never evaluated.
  for (size_t i = 0; i < values.size() && i < arguments_.size(); ++i)
    arguments_[i]->Expression()->GetValue(context, values[i]);
  std::unique_ptr<TzkSqlTableProxy> table = routine->OpenTableResult(values, context, this);
  if (table && applyColumnAliases && columnAliases_) {
    TzkSqlStringArray names;
    for (int32_t i = 0; i < columnAliases_->GetCount(); ++i)
      names.push_back(ColumnAliasName(*columnAliases_->GetItem(i)));
    table = table->CopyRenamed(names, inView ? 1 : 0);
  }
  return table;
}

void TzkSqlTableRef::AddArgument(std::unique_ptr<TzkSqlSimpleExpression> expression) {
  arguments_.push_back(std::make_unique<TzkSqlExecParm>(std::move(expression)));
}

// Derived queries and routine calls without an alias both come out as "UNNAMED", so the result is
// not unique within a FROM list.
std::string TzkSqlTableRef::GetExposedName() const {
  if (std::string alias = GetAlias(); !alias.empty()) return alias;
  if (std::string table = GetTableName(); !table.empty()) return table;
  return "UNNAMED";
}

void TzkSqlTableRef::SetDerivedQuery(std::unique_ptr<TzkSqlTableExp> query) { derived_ = std::move(query); }

void TzkSqlTableRef::SetColumnAliases(std::unique_ptr<TzkSqlNodeList> list) { columnAliases_ = std::move(list); }

// ---- The opened table ----

void TzkSqlTableRef::OpenedFreed(void* data, TzkSqlTableProxy* table) {
  // Called when a proxy goes away, so it touches only this item's pointers and makes no call on
  // the proxy. A proxy that is no longer the current one is ignored.
  auto* self = static_cast<TzkSqlTableRef*>(data);
  if (self->opened_ != table) return;
  self->opened_ = nullptr;
  // Freed by someone else: not ours to free again.
  if (self->ownedOpened_.get() == table) static_cast<void>(self->ownedOpened_.release());
}

// The notification is withdrawn before the proxy is destroyed, so our own deletion does not call
// back into OpenedFreed. A renamed copy is destroyed before the source it was made from.
void TzkSqlTableRef::ReleaseOpened() noexcept {
  if (opened_) opened_->RemoveNotifications(&OpenedFreed);
  opened_ = nullptr;
  ownedOpened_.reset();
  renamedSource_.reset();
}

// Takes ownership and registers for the freed notification. A null table is allowed and leaves the
// item unopened, so the next Open tries again. The old proxy's notification must go before the
// assignment, because the assignment destroys that proxy.
void TzkSqlTableRef::SetOpened(std::unique_ptr<TzkSqlTableProxy> table) {
  if (opened_) opened_->RemoveNotifications(&OpenedFreed);
  ownedOpened_ = std::move(table);
  opened_ = ownedOpened_.get();
  if (opened_) opened_->AddNotification(&OpenedFreed, this);
}

// Throws when the item is not inside a statement. It can also change the requester, by giving a
// sub-query's root the database of the enclosing statement.
TzkSqlDatabaseProxy& TzkSqlTableRef::DatabaseProxy(TzkSqlNode* requester) const {
  auto* root = zkSqlNodeAs<TzkSqlRootNode>(OwnerRoot());
  if (root && !root->GetDatabase() && requester) {
    // A sub-query's SELECT takes the database of the statement that holds
    // its predicate.
    auto* requesterRoot = zkSqlNodeAs<TzkSqlRootNode>(requester);
    TzkSqlNode* p = requester->Parent();
    if (requesterRoot && p && (p->ClassInfo().Name() == "TzkSqlInSub" || p->ClassInfo().Name() == "TzkSqlFacSub")) {
      if (auto* statement = zkSqlNodeAs<TzkSqlRootNode>(p->OwnerRoot()); statement && statement->GetDatabase())
        requesterRoot->SetDatabase(statement->GetDatabase());
    }
  }
  if (!root) throw Exception("The statement is not bound to an SQL database");
  return root->GetDatabaseProxy();
}

// The returned pointer is borrowed: it belongs to this item or to the derived query, and it may be
// null. The open mode counts only when a named table is first opened; later calls return the
// cached proxy whatever mode they ask for.
TzkSqlTableProxy* TzkSqlTableRef::Open(TzkSqlContext* context, TzkSqlNode* requester, uint8_t openMode) {
  TzkSqlTableProxy* result = nullptr;
  const std::string tableName = OpenedTableName();
  if (!tableName.empty()) {
    if (!opened_) {
      TzkSqlDatabaseProxy& database = DatabaseProxy(requester);
      const std::string databaseName = GetDatabaseName();
      std::unique_ptr<TzkSqlTableProxy> table;
      try {
        table = database.OpenTable(requester, databaseName, "", false, openMode, GetAlias(), tableName, true);
      } catch (const EzkSqlDatabaseProxyException& e) {
        // Only this code is rethrown, with the database name and its position in the SQL text
        // added. Other errors pass through unchanged.
        if (e.GetErrorCode() != 10018) throw;
        throw EzkSqlDatabaseProxyException(
            10018, std::string(zkStdTextPlaceholder) + " (\"" + databaseName + "\"" + databaseName_.PosText() + ")");
      }
      // A view is tried only when the database returned no table, so a table wins over a view of
      // the same name. isView_ records the outcome for ViewHook, which decides from it whether the
      // contents are reopened.
      if (table) {
        table->SetActiveIndex("");
        isView_ = false;
      } else if (TzkSqlOpenView openView = gOpenView.load()) {
        table = openView(context, database.GetDatabase(databaseName), requester, tableName);
        isView_ = table != nullptr;
      }
      SetOpened(std::move(table));
      // A meta table narrows what it enumerates by the requesting query's
      // WHERE condition (after SetOpened: the hint resolves its column
      // through this item).
      if (opened_ && !isView_) opened_->ApplyConditionHint(requester);
      if (opened_ && columnAliases_) {
        TzkSqlStringArray names;
        for (int32_t i = 0; i < columnAliases_->GetCount(); ++i)
          names.push_back(ColumnAliasName(*columnAliases_->GetItem(i)));
        std::unique_ptr<TzkSqlTableProxy> renamed = opened_->CopyRenamed(names, 0);
        // The source stays with the item while the copy is in use.
        opened_->RemoveNotifications(&OpenedFreed);
        // The source must be moved out and opened_ cleared before SetOpened runs. Otherwise
        // SetOpened would overwrite ownedOpened_ and destroy the source while the copy still needs
        // it.
        renamedSource_ = std::move(ownedOpened_);
        opened_ = nullptr;
        SetOpened(std::move(renamed));
      }
    }
    result = opened_;
    if (result) {
      const std::string alias = GetAlias();
      // Applied on cached proxies too, so a proxy whose alias has changed since gets this item's
      // alias back. A difference in ASCII case alone is left as it is.
      if (!alias.empty() && !SameText(alias, result->GetAlias())) result->SetAlias(alias);
    }
  } else if (derived_) {
    result = derived_->GetResultTable(context, true);
  } else {
    // A result is valid for the execution it was made in.
    const int64_t execution = zkSqlExecutionNumber(*this);
    // Two Opens in execution 7 call the routine once; the first Open in execution 8 calls it
    // again. That replaces the old result, so a pointer from an earlier execution must not be
    // kept.
    if (!functionResult_ || functionExecution_ != execution) {
      functionResult_ = CallFunction(context, false, false);
      functionExecution_ = execution;
    }
    result = functionResult_.get();
  }
  return result;
}

TzkSqlTableProxy* TzkSqlTableRef::FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester,
                                                 const std::string& qualifier) {
  // Accepts either the alias or the table name, unlike FindColumn, where an alias hides the table
  // name. A match opens the table if it is not open yet.
  if (SameText(qualifier, GetAlias()) || SameText(qualifier, GetTableName())) return Open(context, requester, 0);
  if (GetAlias().empty() && derived_) return derived_->FindTableProxy(context, requester, qualifier);
  return nullptr;
}

// An item with an alias answers only to its alias.
TzkSqlFieldProxy* TzkSqlTableRef::FindColumn(TzkSqlContext* context, const std::string& qualifier,
                                             const std::string& posText, const std::string& name) {
  const std::string alias = GetAlias();
  // For "orders AS o" the qualifier o matches and orders does not; without the alias, orders
  // matches. The emptiness test keeps an empty qualifier from matching an item that has no names.
  const bool mine = alias.empty() ? !GetTableName().empty() && SameText(qualifier, GetTableName())
                                  : SameText(qualifier, alias);
  if (!mine) {
    // A derived item without names answers through its query (a join's
    // sides).
    if (derived_ && alias.empty() && GetTableName().empty())
      return derived_->FindColumn(qualifier, name, context, posText);
    return nullptr;
  }
  // Looking up a column can open the table, with this item as the requester. A table that cannot
  // be opened and a column that does not exist both give null.
  TzkSqlTableProxy* table = Open(context, this, 0);
  return table ? table->FieldByName(name) : nullptr;
}

// A correlated sub-query's single table becomes (SELECT * FROM t) AS t
// (the correlated-table rewrite): a copy of t made once per execution and
// scanned whole per outer row, since the copy has no index. Where nothing
// writes t while the statement runs, t itself answers the same (the copy's
// columns are t's, their types, sizes and locales), so the sub-query opens
// t in the derived query's place and reads it through t's indexes; the
// tree and its SQL text stay as the rewrite made them. Under INSERT,
// UPDATE or DELETE (the statement may write t between two outer rows) and
// in routines and loops the copy stays. Only the rewrite's shape
// qualifies: the sub-query's one FROM item, aliased, over a bare star of
// one base table and nothing else; a derived query prepared already (by
// an enclosing query's look at its sub-queries' aggregates) keeps its
// copy for this preparation.
bool TzkSqlTableRef::ReadsBaseTableLive(const TzkSqlSELECT& select) const {
  // The item itself must be an aliased derived query with no other source and no column alias
  // list. Renamed columns would no longer be the base table's own.
  if (!derived_ || !GetTableName().empty() || !GetFunctionName().empty() || !GetDatabaseName().empty() ||
      GetAlias().empty() || columnAliases_)
    return false;
  if (!select.FromList || select.FromList->GetCount() != 1 || select.FromList->GetItem(0) != this ||
      !select.IsNested() || select.IsUnderDataChange() || select.IsInRoutineOrLoop())
    return false;
  // Any clause that could change which rows come out, or their order, rules the query out. Both
  // TOP values must be exactly -1, so even a TOP count of 0 keeps the copy.
  const TzkSqlSELECT* inner = derived_->SimpleSelect();
  if (!inner || inner->Prepared || inner->Where || inner->GroupBy || inner->Having || inner->OrderBy ||
      inner->Distinct || inner->DistinctWanted || inner->TopCount != -1 || inner->TopStart != -1 ||
      inner->LiveRequested || !inner->GetIntoTableName().empty() || !inner->SelectList ||
      inner->SelectList->GetCount() != 1 || !inner->FromList || inner->FromList->GetCount() != 1)
    return false;
  // A bare star appears here as a single column factor whose field reference has no name, no
  // qualifier and no arguments. A qualified star such as t.* therefore does not qualify.
  const TzkSqlSimpleExpression* star = inner->SelectList->GetItem(0)->Expression.get();
  const auto* column = star ? dynamic_cast<const TzkSqlFacColumn*>(star->SingleFactor()) : nullptr;
  const TzkSqlFieldRef* ref = column && !column->Negated ? column->FieldRef() : nullptr;
  if (!ref || !ref->GetName().empty() || !ref->GetQualifier().empty() || ref->GetArgumentCount() != 0) return false;
  // The inner item must be a plain table name. "SELECT * FROM t x" or a table with a database
  // prefix keeps the copy.
  const TzkSqlTableRef& source = *inner->FromList->GetItem(0);
  return !source.GetTableName().empty() && !source.DerivedQuery() && source.GetDatabaseName().empty() &&
         source.GetAlias().empty() && !source.ColumnAliases() && source.GetFunctionName().empty();
}

// Adds one entry to the SELECT's opened tables and, if the item has an alias, links that alias to
// the entry's index. The live-table decision is stored before the branches below choose the kind
// of entry.
void TzkSqlTableRef::RegisterInSelect(TzkSqlContext* context, TzkSqlSELECT& select) {
  TzkInternalTableRefList& tables = select.OpenedTables();
  const std::string live =
      ReadsBaseTableLive(select) ? derived_->SimpleSelect()->FromList->GetItem(0)->GetTableName() : std::string();
  // A table opened under the other decision is not this preparation's.
  if (!zkSameTextAscii(live, liveTable_)) ReleaseOpened();
  liveTable_ = live;
  int32_t index;
  if (!OpenedTableName().empty()) {
    // Before the item's first opening the hook is not known yet: the
    // SELECT sets it once it opened the item.
    index = tables.Add(
        std::make_unique<TzkInternalTableRef>(OpenedTableName(), nullptr, ViewHook(), false, false, nullptr, this));
  } else if (derived_) {
    // Results are ensured before the table is fetched, since the entry stores the proxy at once.
    derived_->EnsureResults(context, true);
    TzkSqlTableProxy* table = derived_->GetResultTable(context, true);
    const std::string alias = GetAlias();
    if (table && !alias.empty() && alias != table->GetAlias()) table->SetAlias(alias);
    // The table pointer is borrowed from the derived query, and the query's own hook renews it.
    // The routine branch below differs: it releases its table to the entry.
    auto entry = std::make_unique<TzkInternalTableRef>(UnnamedEntryName(tables), derived_.get(),
                                                       derived_->GetReexecuteHook(), false, true, table, nullptr);
    entry->SetJoin(derived_->Join != nullptr);
    if (TzkSqlJoinTableExp* join = derived_->Join ? derived_->JoinOperand() : nullptr)
      entry->SetJoinPreparations(join->Preparations());
    index = tables.Add(std::move(entry));
  } else {
    // Called again (the cached result is Open's); the entry owns the table
    // and has it refilled at each later execution.
    std::unique_ptr<TzkSqlTableProxy> table = CallFunction(context, true, select.IsInView());
    // A plain pointer kept beside the owning entry so that RecallFunction can refill it. The view
    // flag is remembered so that a refill renames columns the same way, and the execution number
    // prevents a second call in the execution that made the table.
    entryTable_ = table.get();
    entryInView_ = select.IsInView();
    entryExecution_ = zkSqlExecutionNumber(*this);
    index = tables.Add(std::make_unique<TzkInternalTableRef>(
        UnnamedEntryName(tables), nullptr, TzkSqlReexecuteHook::Of<TzkSqlTableRef, &TzkSqlTableRef::RecallFunction>(this),
        true, true, table.release(), nullptr));
  }
  // Two items with the same alias in one SELECT raise an ambiguity error that gives the alias's
  // position. An item without an alias adds no exposed name here.
  if (const std::string alias = GetAlias(); !alias.empty()) {
    if (select.HasExposedName(alias)) RaiseStatementError(SSqlAmbiguousTableRef + alias + alias_.PosText());
    select.AddExposedName(alias, index);
  }
}

// Runs through the entry's hook. If the entry was made in execution 5, a call in 5 does nothing,
// while the first call in 6 fetches new rows and records 6.
void TzkSqlTableRef::RecallFunction(TzkSqlContext* context) {
  const int64_t execution = zkSqlExecutionNumber(*this);
  if (!entryTable_ || entryExecution_ == execution) return;
  // Only the cursor is replaced, so the SELECT's entry keeps the same proxy. The number is stored
  // afterwards, so if the routine throws, the next call tries again.
  entryTable_->ReplaceCursor(CallFunction(context, true, entryInView_));
  entryExecution_ = execution;
}

// A base table gets an empty hook. The answer is meaningful only after Open has set isView_.
TzkSqlReexecuteHook TzkSqlTableRef::ViewHook() noexcept {
  if (!isView_) return {};
  return TzkSqlReexecuteHook::Of<TzkSqlTableRef, &TzkSqlTableRef::ReopenView>(this);
}

// Opens the view again and puts the fresh cursor into the existing proxy, so opened_ stays valid
// for those holding it. Without a hook, an opened proxy or a new result, the current contents
// remain.
void TzkSqlTableRef::ReopenView(TzkSqlContext* context) {
  TzkSqlOpenView openView = gOpenView.load();
  if (!openView || !opened_) return;
  TzkSqlDatabaseProxy& database = DatabaseProxy(this);
  std::unique_ptr<TzkSqlTableProxy> fresh =
      openView(context, database.GetDatabase(GetDatabaseName()), this, OpenedTableName());
  if (fresh) opened_->ReplaceCursor(std::move(fresh));
}

// Looks only at a table that is already open and never opens one, so it answers false before the
// first opening.
bool TzkSqlTableRef::HasColumn(const std::string& name) const { return opened_ && opened_->FieldByName(name); }

// A table name decides alone; otherwise the question passes to the derived query. A routine call
// references no table by name.
bool TzkSqlTableRef::ReferencesTable(const std::string& name) {
  if (!GetTableName().empty()) return SameText(GetTableName(), name);
  if (derived_) return derived_->ReferencesTable(name);
  return false;
}

// Only a derived query can answer here; a plain table item returns false even for its own columns.
bool TzkSqlTableRef::ReferencesColumn(const std::string& table, const std::string& column) {
  return derived_ && derived_->ReferencesColumn(table, column);
}

bool TzkSqlTableRef::UsesTemporaryTable() {
  const std::string name = GetTableName();
  // Names starting with '#' count as temporary unless they are reserved names.
  if (!name.empty() && name[0] == '#' && !zkSqlIsReservedTableName(name)) return true;
  // A routine's table result is made per call: it counts as temporary.
  if (name.empty() && !derived_ && !GetFunctionName().empty()) return true;
  return derived_ && derived_->UsesTemporaryTable();
}

// Compares proxies by identity, not by name, so another proxy on the same table does not count.
bool TzkSqlTableRef::UsesTable(const TzkSqlTableProxy* table) {
  if (table && table == opened_) return true;
  return derived_ && derived_->UsesTable(table);
}

bool TzkSqlTableRef::Simplify() { return derived_ && derived_->Simplify(); }

// Clearing liveTable_ lets the next registration decide afresh between the base table and the
// copy. The routine and its cached result stay; the execution number already keeps a stale result
// from being used.
void TzkSqlTableRef::Unprepare() {
  ReleaseOpened();
  liveTable_.clear();
  if (derived_) derived_->Unprepare();
}

bool TzkSqlTableRef::CanResolveQualifier(const std::string& qualifier, TzkSqlContext* context) {
  if (SameText(qualifier, GetAlias()) || SameText(qualifier, GetTableName())) return true;
  if (!derived_) return false;
  // The base table read in the derived query's place answers as the
  // query's result would, whatever the qualifier.
  if (!liveTable_.empty()) return true;
  // A join answers for its sides; any other query for its result, whatever
  // the qualifier.
  if (TzkSqlJoinTableExp* join = derived_->JoinOperand()) return join->CanResolveQualifier(qualifier, context);
  // The returned table is not needed. The call is made for its effect, and an exception from it
  // reaches the caller instead of a yes.
  derived_->GetResultTable(context, false);
  return true;
}

// ---- Node operations ----

void TzkSqlTableRef::Assign(const TzkSqlNode& source) {
  // Opened tables, the live decision, the routine and its result belong to the old definition, so
  // they are dropped before the parts are replaced. None of them is taken from the source: the
  // assigned item opens its own.
  const auto& other = AssignSource<TzkSqlTableRef>(source);
  ReleaseOpened();
  liveTable_.clear();
  functionResult_.reset();
  ReleaseRoutine();
  arguments_.clear();
  tableName_.Assign(other.tableName_);
  databaseName_.Assign(other.databaseName_);
  alias_.Assign(other.alias_);
  derived_ = CloneChildAs(other.derived_.get());
  columnAliases_ = CloneChildAs(other.columnAliases_.get());
  functionName_.Assign(other.functionName_);
  for (const auto& argument : other.arguments_)
    AddArgument(CloneChildAs(argument->Expression()));
}

// Child nodes are cloned by Assign, so the copy shares no nodes with the original and can outlive
// it.
std::unique_ptr<TzkSqlNode> TzkSqlTableRef::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTableRef>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlTableRef::Equals(const TzkSqlNode& other) const {
  // Requiring the very same class makes the cast below valid. Opened tables and other run-time
  // state play no part in the comparison.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlTableRef&>(other);
  if (!SameText(GetTableName(), o.GetTableName()) || !SameText(GetDatabaseName(), o.GetDatabaseName()) ||
      !SameText(GetAlias(), o.GetAlias()) || !SameText(GetFunctionName(), o.GetFunctionName()))
    return false;
  if (!zkSqlNodesEqual(derived_.get(), o.derived_.get()) ||
      !zkSqlNodesEqual(columnAliases_.get(), o.columnAliases_.get()) || arguments_.size() != o.arguments_.size())
    return false;
  // Arguments are compared by position; the size check above keeps the second index in range.
  for (size_t i = 0; i < arguments_.size(); ++i)
    if (!zkSqlNodesEqual(arguments_[i]->Expression(), o.arguments_[i]->Expression())) return false;
  return true;
}

// The reading order must match SaveToPSM exactly: table, database, derived query, column aliases,
// alias, function name, then the argument count and the arguments. A change to one method needs
// the same change in the other.
void TzkSqlTableRef::LoadFromPSM(TzkSqlPSMReader& reader) {
  ReleaseOpened();
  liveTable_.clear();
  functionResult_.reset();
  ReleaseRoutine();
  arguments_.clear();
  SetTableName(reader.ReadString());
  SetDatabaseName(reader.ReadString());
  // A presence byte is 0 for no node or 1 for a node that follows. Any other value means the
  // stream is out of step, so reading stops with an error.
  uint8_t present = reader.ReadByte();
  if (present > 1) RaiseReadError();
  derived_ = present ? reader.ReadNodeAs<TzkSqlTableExp>(this) : nullptr;
  present = reader.ReadByte();
  if (present > 1) RaiseReadError();
  columnAliases_ = present ? reader.ReadNodeAs<TzkSqlNodeList>(this) : nullptr;
  // ColumnAliasName understands just these two classes. Checking here turns a wrong node into an
  // error at load time instead of an empty column name later.
  if (columnAliases_) {
    for (int32_t i = 0; i < columnAliases_->GetCount(); ++i)
      if (!columnAliases_->GetItem(i)->InheritsFrom(TzkSqlInsertItem::StaticClassInfo()) &&
          !columnAliases_->GetItem(i)->InheritsFrom(TzkSqlColumn::StaticClassInfo()))
        throw EInvalidCast("Invalid class typecast");
  }
  SetAlias(reader.ReadString());
  SetFunctionName(reader.ReadString());
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) AddArgument(reader.ReadNodeAs<TzkSqlSimpleExpression>(this));
}

void TzkSqlTableRef::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetTableName());
  writer.WriteString(GetDatabaseName());
  writer.WriteOptionalNode(derived_.get());
  writer.WriteOptionalNode(columnAliases_.get());
  writer.WriteString(GetAlias());
  writer.WriteString(GetFunctionName());
  // The count goes before the arguments because the loader uses it to know how many nodes to read.
  writer.WriteInteger(GetArgumentCount());
  for (const auto& argument : arguments_) writer.WriteNode(*argument->Expression());
}

// Written from the parsed parts, so a base table read live in the derived query's place does not
// show up here. If the arguments print as 1 and 2, a call to f with alias a gives " TABLE(f(1, 2))
// AS a"; a table t in db gives " db.t". The text starts with a space.
void TzkSqlTableRef::EmitSQL(TzkWideString& text) const {
  std::string sql;
  if (!GetTableName().empty()) {
    sql.push_back(' ');
    if (const std::string db = GetDatabaseName(); !db.empty()) sql += db + ".";
    sql += GetTableName();
  } else if (derived_) {
    sql.append(" (");
    sql.append(zkSqlNodeText(*derived_));
    sql.push_back(')');
  } else {
    sql.append(" TABLE(");
    sql.append(GetFunctionName());
    sql.push_back('(');
    for (size_t i = 0; i < arguments_.size(); ++i) {
      if (i) sql += ", ";
      sql += zkSqlNodeText(*arguments_[i]->Expression());
    }
    sql += "))";
  }
  if (const std::string alias = GetAlias(); !alias.empty()) sql += " AS " + alias;
  if (columnAliases_) sql += " (" + zkSqlNodeText(*columnAliases_) + ")";
  text = zkStringToWideString(sql);
}

// The item is reported before its children. The derived query is entered only when includeQueries
// is set; column aliases are visited either way.
void TzkSqlTableRef::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (derived_ && includeQueries) derived_->EnumerateNodes(callback, userData, data, includeQueries);
  if (columnAliases_) columnAliases_->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlTableRefList --------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlTableRefList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTableRefList", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTableRefList>);
  return info;
}

// Checking the class at the door keeps the list to table items, which the loops below depend on
// when they call item methods. The node must not be null.
TzkSqlNode* TzkSqlTableRefList::Add(std::unique_ptr<TzkSqlNode> node) {
  if (!node->InheritsFrom(TzkSqlTableRef::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return TzkSqlNodeList::Add(std::move(node));
}

std::unique_ptr<TzkSqlNode> TzkSqlTableRefList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTableRefList>(parent);
  copy->Assign(*this);
  return copy;
}

// Items are asked in FROM order and the first match wins; later items are not checked for a second
// match. Matching items may be opened on the way.
TzkSqlFieldProxy* TzkSqlTableRefList::FindColumn(TzkSqlContext* context, const std::string& qualifier,
                                                 const std::string& posText, const std::string& name) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TzkSqlFieldProxy* field = GetItem(i)->FindColumn(context, qualifier, posText, name)) return field;
  return nullptr;
}

// A null from an item can also mean that its table could not be opened, so the search then moves
// on to the next item.
TzkSqlTableProxy* TzkSqlTableRefList::FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester,
                                                     const std::string& qualifier) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TzkSqlTableProxy* table = GetItem(i)->FindTableProxy(context, requester, qualifier)) return table;
  return nullptr;
}

bool TzkSqlTableRefList::HasAlias(const std::string& name) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (SameText(GetItem(i)->GetAlias(), name)) return true;
  return false;
}

bool TzkSqlTableRefList::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->ReferencesTable(name)) return true;
  return false;
}

bool TzkSqlTableRefList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->ReferencesColumn(table, column)) return true;
  return false;
}

// One temporary item is enough. An empty list answers false, as do the other list tests here.
bool TzkSqlTableRefList::UsesTemporaryTable() {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->UsesTemporaryTable()) return true;
  return false;
}

bool TzkSqlTableRefList::UsesTable(const TzkSqlTableProxy* table) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->UsesTable(table)) return true;
  return false;
}

// The list keeps no opened state of its own, so unpreparing its items is all that is needed.
void TzkSqlTableRefList::Unprepare() {
  for (int32_t i = 0; i < GetCount(); ++i) GetItem(i)->Unprepare();
}
