// Unit zksqlTableExp: the query nodes of the SQL engine.
//
//   TzkSqlSELECT            one query specification (zksqlSelect.cpp), with
//                           its ORDER BY nodes
//   TzkSqlSelection(List)   the select list and its result names
//                           (zksqlSelection.cpp)
//   TzkSqlTableRef(List)    the FROM items (zksqlTableRef.cpp)
//   TzkSqlTableExp ...      query expressions, terms and primaries, and the
//                           UNION / EXCEPT / INTERSECT evaluation
//                           (zksqlQueryExp.cpp, zksqlSetOperations.cpp)
//   TzkSqlValue*            the VALUES rows of INSERT (zksqlValues.cpp)
//   TzkInternalTableRef ... the opened tables of a SELECT, the ORDER BY
//                           scope, routine-call arguments and the list
//                           helpers (zksqlOpenedTables.cpp)
//
// Node stream bodies: docs/formats/node-stream.md ("Query nodes").
//
// Not yet here: preparation, result building and the value services of a
// SELECT (they raise the not-implemented error), GROUP BY, JOIN and USING
// nodes and the routine-call primary. Their child slots are optional; a
// stream that fills one is refused (its class is not registered, or
// "Invalid class typecast").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksdDataDictionary.h"
#include "zksqlFieldRef.h"
#include "zksqlKeptObjects.h"
#include "zksqlKeyedLookup.h"
#include "zksqlMetaTables.h"
#include "zksqlNode.h"
#include "zksqlQueryOperand.h"
#include "zksqlRootNode.h"

class TzkSqlBlock;
class TzkSqlCondExp;
class TzkSqlCompareFlags;
class TzkSqlSimpleExpression;
class TzkSqlTableProxy;
struct TzkSqlResultColumn;
class TzkSqlDatabaseProxy;
class TzkSqlFieldDefList;
class TzkSqlAggregate;
class TzkSqlSELECT;
class TzkSqlTableExp;
class TzkInternalTableRefList;
class TzkSqlOrderByScope;
class TzkSqlRowBuilder;
class TzkSqlAggregateList;
class TzkIndexDescriptor;
class TzkBaseTableDescriptor;
class TzkAbstractCursor;
struct TzkSqlKeyIterateInfo;

// ---- Messages -----------------------------------------------------------------------

inline constexpr const char* SSqlUnknownCollation = "Unknown collation:%s";
inline constexpr const char* SSqlNoWhereClause = "No WHERE clause in SQL expression";
inline constexpr const char* SSqlColumnNumberMismatch = "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:";
inline constexpr const char* SSqlExceptNotSortable =
    "All columns participating in an EXCEPT statement must be sortable (%s)";
inline constexpr const char* SSqlSetOpInFilter = "Set operations are not supported in this context";
inline constexpr const char* SSqlOnlySimpleSelectFilter = "Only simple SELECTs are supported in SQL filters";
inline constexpr const char* SSqlOnlySelectFilter = "Only SELECT is allowed in SQL filter expressions";
inline constexpr const char* SSqlAmbiguousTableRef = "Ambiguous table reference:";
inline constexpr const char* SSqlUnknownOrderColumn = "Unknown column in ORDER BY clause:%s";
inline constexpr const char* SSqlUndefined = "undefined";
// An aggregate inside a sub-query over the enclosing query's columns only
// (followed by the aggregate's text or the column).
inline constexpr const char* SSqlOuterAggregate =
    "Aggregate functions over columns of an outer query are not supported in a sub-query: ";

// The execution number of the request a node runs in (TzkSqlBlock's
// count of executions; 0 without a request block).
int64_t zkSqlExecutionNumber(const TzkSqlNode& node);

// The node's SQL text.
inline TzkWideString zkSqlNodeText16(const TzkSqlNode& node) {
  TzkWideString text;
  node.EmitSQL(text);
  return text;
}

// Re-runs a query and lets its result take over the new rows: an object
// and one of its member functions, never a closure owning state.
struct TzkSqlReexecuteHook {
  using TFunc = void (*)(void* object, TzkSqlContext* context);
  void* Object = nullptr;
  TFunc Func = nullptr;
  explicit operator bool() const noexcept { return Func != nullptr; }
  void operator()(TzkSqlContext* context) const {
    if (Func) Func(Object, context);
  }
  template <class T, void (T::*M)(TzkSqlContext*)>
  static TzkSqlReexecuteHook Of(T* object) noexcept {
    return {object, [](void* o, TzkSqlContext* c) { (static_cast<T*>(o)->*M)(c); }};
  }
};

// ---- ORDER BY ---------------------------------------------------------------------------

class TzkSqlOrderColumn : public TzkSqlBaseColumn {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlBaseColumn::TzkSqlBaseColumn;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  // The name in double quotes when it holds a blank or is a reserved word,
  // after "qualifier." when there is a qualifier.
  std::string GetQualifiedName() const;
};

class TzkSqlOrderItem : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlOrderItem() override;

  // nullptr: the item is a select-list position.
  std::unique_ptr<TzkSqlOrderColumn> Column;
  TzkSqlTokenName CollationName;
  int32_t Position = 0;
  bool Descending = false;
  std::unique_ptr<TzkSqlCompareFlags> CompareFlags;
  bool IgnoreCase = false;
  uint32_t LocaleID = 0;
  TzkNullBehaviour NullBehaviour = nbTop;

  // The collation resolved once ("Unknown collation:%s").
  uint32_t GetLocaleID();
  // The column name when qualified with `table`; false for an unqualified
  // column (a position item has nothing to add).
  bool CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) const;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlOrderList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  // Only order items ("Invalid class typecast").
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlOrderItem* GetItem(int32_t index) const { return static_cast<TzkSqlOrderItem*>(TzkSqlNodeList::GetItem(index)); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) const;
};

// ---- Select list --------------------------------------------------------------------------

class TzkSqlSelection : public TzkSqlColumnDefiner {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlColumnDefiner::TzkSqlColumnDefiner;
  ~TzkSqlSelection() override;

  std::unique_ptr<TzkSqlColumn> Alias;
  std::unique_ptr<TzkSqlSimpleExpression> Expression;

  void DefineColumn(TzkSqlColumnListOwner* owner) override;
  bool Simplify();
  bool ContainsAggregate();
  bool HasColumnReference();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool IsCorrelated(TzkSqlContext* context);
  bool CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

// The select list frees its items itself: an item that stands in it twice
// (star expansion may repeat one) is freed once.
class TzkSqlSelectionList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlSelectionList(TzkSqlNode* parent);
  ~TzkSqlSelectionList() override;

  // Only selections ("Invalid class typecast").
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlSelection* GetItem(int32_t index) const {
    return static_cast<TzkSqlSelection*>(TzkSqlNodeList::GetItem(index));
  }
  // Removes the entry without freeing the selection (the caller keeps it
  // alive: it may stand in the list again).
  TzkSqlSelection* Delete(int32_t index);
  // Stands `item`, already in the list, at the end once more.
  void AddShared(TzkSqlSelection* item);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Simplify();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool IsCorrelated(TzkSqlContext* context);
  bool CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names);
  bool AllQualifiedWith(const std::string& qualifier) const;
  void QualifyWith(const std::string& qualifier);

 private:
  void FreeItems() noexcept;
};

// Every column reference below `node`, sub-queries not entered: true when
// each is qualified; the names of those qualified with `table` (ignoring
// case) are added to `names`.
bool zkSqlCollectColumnsOfTable(TzkSqlNode& node, const std::string& table, std::vector<std::string>& names);

// ---- FROM items -----------------------------------------------------------------------------

class TzkSqlExecParm;
class TzkSqlJoinTableExp;

// How a FROM item opens a view of a name (installed by the view unit):
// the view's table, or nullptr when there is no such view.
using TzkSqlOpenView = std::unique_ptr<TzkSqlTableProxy> (*)(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                                             TzkSqlNode* requester, const std::string& name);
TzkSqlOpenView zkSqlSetOpenViewHook(TzkSqlOpenView hook) noexcept;

class TzkSqlTableRef : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlTableRef(TzkSqlNode* parent);
  ~TzkSqlTableRef() override;

  void AddArgument(std::unique_ptr<TzkSqlSimpleExpression> expression);
  TzkSqlExecParm* GetArgument(int32_t index) const { return arguments_.at(static_cast<size_t>(index)).get(); }
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(arguments_.size()); }

  std::string GetAlias() const { return alias_.Get(); }
  std::string GetTableName() const { return tableName_.Get(); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  std::string GetFunctionName() const { return functionName_.Get(); }
  void SetAlias(std::string_view text) { alias_.Set(text); }
  void SetTableName(std::string_view text) { tableName_.Set(text); }
  void SetDatabaseName(std::string_view text) { databaseName_.Set(text); }
  void SetFunctionName(std::string_view text) { functionName_.Set(text); }
  TzkSqlTokenName& AliasName() noexcept { return alias_; }
  TzkSqlTokenName& DatabaseNameToken() noexcept { return databaseName_; }
  TzkSqlTokenName& TableNameToken() noexcept { return tableName_; }
  TzkSqlTokenName& FunctionNameToken() noexcept { return functionName_; }
  // Alias, else table name, else "UNNAMED".
  std::string GetExposedName() const;

  TzkSqlTableExp* DerivedQuery() const noexcept { return derived_.get(); }
  void SetDerivedQuery(std::unique_ptr<TzkSqlTableExp> query);
  TzkSqlNodeList* ColumnAliases() const noexcept { return columnAliases_.get(); }
  void SetColumnAliases(std::unique_ptr<TzkSqlNodeList> list);
  TzkSqlTableProxy* OpenedTable() const noexcept { return opened_; }
  bool IsView() const noexcept { return isView_; }
  // The table-valued function ("Function "<name>" not found"), cached.
  IzkSqlRoutine* GetRoutine();
  // The cached function result (nullptr before the first Open).
  TzkSqlTableProxy* FunctionResult() const noexcept { return functionResult_.get(); }

  // The item's table (nullptr for a name that is neither a table nor a
  // view).
  TzkSqlTableProxy* Open(TzkSqlContext* context, TzkSqlNode* requester, uint8_t openMode);
  TzkSqlTableProxy* FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester, const std::string& qualifier);
  TzkSqlFieldProxy* FindColumn(TzkSqlContext* context, const std::string& qualifier, const std::string& posText,
                               const std::string& name);
  // Adds the item to the SELECT's opened tables.
  void RegisterInSelect(TzkSqlContext* context, TzkSqlSELECT& select);
  void ReopenView(TzkSqlContext* context);
  // A view item's re-execution (its rows read again: ReopenView); none for
  // a table, or before the item was opened (whether it names a view is
  // known from then on).
  TzkSqlReexecuteHook ViewHook() noexcept;
  // A table-function item's re-execution: the function runs again with
  // this execution's arguments and its rows replace those of the SELECT's
  // entry (the entry's table and field proxies stay).
  void RecallFunction(TzkSqlContext* context);
  bool HasColumn(const std::string& name) const;
  // A derived item: its query's column built from `field`; a table-function
  // item: the result's column of that name; nullptr otherwise (zksqlJoin.cpp).
  TzkSqlFieldProxy* MapField(TzkSqlContext* context, TzkSqlFieldProxy* field);
  bool IsAmbiguousColumn(const std::string& name);
  TzkSqlJoinTableExp* GetFullJoin() const;
  TzkSqlJoinTableExp* GetOuterJoin() const;
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool IsCorrelated() const noexcept { return false; }
  bool UsesTemporaryTable();
  bool UsesTable(const TzkSqlTableProxy* table);
  bool Simplify();
  void Unprepare();
  // Whether the alias or the table name is `qualifier` (ignoring case),
  // else, for a derived item, whether its query answers to it.
  bool CanResolveQualifier(const std::string& qualifier, TzkSqlContext* context);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  void SetOpened(std::unique_ptr<TzkSqlTableProxy> table);
  void ReleaseOpened() noexcept;
  // The name of the table this item opens: its own, or for a derived item
  // that reads one base table whole (ReadsBaseTableLive), that table's.
  std::string OpenedTableName() const { return liveTable_.empty() ? GetTableName() : liveTable_; }
  // Whether `select`, holding this item, opens the base table of the
  // derived query (SELECT * FROM t) in its place (zksqlTableRef.cpp).
  bool ReadsBaseTableLive(const TzkSqlSELECT& select) const;
  static void OpenedFreed(void* data, TzkSqlTableProxy* table);
  TzkSqlDatabaseProxy& DatabaseProxy(TzkSqlNode* requester) const;
  // Calls the function with the argument values; with the column alias
  // list, the result is a renamed copy.
  std::unique_ptr<TzkSqlTableProxy> CallFunction(TzkSqlContext* context, bool applyColumnAliases, bool inView);
  void ReleaseRoutine() noexcept;

  std::vector<std::unique_ptr<TzkSqlExecParm>> arguments_;
  TzkSqlTokenName functionName_;
  TzkSqlTokenName alias_;
  TzkSqlTokenName tableName_;
  std::unique_ptr<TzkSqlTableExp> derived_;
  std::unique_ptr<TzkSqlNodeList> columnAliases_;
  TzkSqlTokenName databaseName_;
  // The opened table; owned through `ownedOpened_` when the item made it.
  TzkSqlTableProxy* opened_ = nullptr;
  std::unique_ptr<TzkSqlTableProxy> ownedOpened_;
  // A table replaced by its renamed copy stays with the item.
  std::unique_ptr<TzkSqlTableProxy> renamedSource_;
  bool isView_ = false;
  // The base table opened in the derived query's place, decided by each
  // registration in a SELECT (empty: the item opens what it names).
  std::string liveTable_;
  IzkSqlRoutine* routine_ = nullptr;
  // The function's table, kept for the execution it was made in.
  std::unique_ptr<TzkSqlTableProxy> functionResult_;
  int64_t functionExecution_ = 0;
  // The table of this item's entry in the SELECT's opened tables (owned by
  // the entry, valid while the entry runs this item's hook), whether that
  // SELECT is a view's, and the execution whose arguments filled it.
  TzkSqlTableProxy* entryTable_ = nullptr;
  bool entryInView_ = false;
  int64_t entryExecution_ = 0;
};

class TzkSqlTableRefList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  // Only FROM items ("Invalid class typecast").
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlTableRef* GetItem(int32_t index) const { return static_cast<TzkSqlTableRef*>(TzkSqlNodeList::GetItem(index)); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  TzkSqlFieldProxy* FindColumn(TzkSqlContext* context, const std::string& qualifier, const std::string& posText,
                               const std::string& name);
  TzkSqlTableProxy* FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester, const std::string& qualifier);
  bool HasAlias(const std::string& name) const;
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool UsesTemporaryTable();
  bool UsesTable(const TzkSqlTableProxy* table);
  bool Simplify();
  void Unprepare();
};

// ---- SELECT ----------------------------------------------------------------------------------

// Frees a row builder (its class is complete in the result-building unit).
struct TzkSqlRowBuilderDeleter {
  void operator()(TzkSqlRowBuilder* builder) const noexcept;
};

class TzkSqlSELECT : public TzkSqlColumnListOwner, public IzkSqlQueryOperand, public IzkSqlSearchConditionSource {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlSELECT(TzkSqlNode* parent);
  ~TzkSqlSELECT() override;

  bool SingleStar = false;
  bool Distinct = false;
  bool DistinctNullKeysTolerated = false;
  std::unique_ptr<TzkSqlSelectionList> SelectList;
  std::unique_ptr<TzkSqlTableRefList> FromList;
  // A GROUP BY list (its class comes with grouping).
  std::unique_ptr<TzkSqlNode> GroupBy;
  std::unique_ptr<TzkSqlCondExp> Where;
  std::unique_ptr<TzkSqlCondExp> Having;
  std::unique_ptr<TzkSqlOrderList> OrderBy;
  int32_t TopCount = -1;
  int32_t TopStart = -1;
  bool TopPercent = false;
  bool HasAggregates_ = false;
  bool OuterResolved = false;
  bool Prepared = false;
  bool DistinctWanted = false;
  bool NeedsSimplify = true;

  std::string GetIntoTableName() const { return intoTable_.Get(); }
  void SetIntoTableName(std::string_view name) { intoTable_.Set(name); }
  std::string GetIntoDatabaseName() const { return intoDatabase_.Get(); }
  void SetIntoDatabaseName(std::string_view name) { intoDatabase_.Set(name); }
  void SetIntoTableToken(const TToken* token) noexcept { intoTable_.SetToken(token); }
  void SetIntoDatabaseToken(const TToken* token) noexcept { intoDatabase_.SetToken(token); }

  TzkInternalTableRefList& OpenedTables() noexcept { return *openedTables_; }
  // Exposed names (ignoring case) with their opened-table index.
  bool HasExposedName(const std::string& name) const;
  void AddExposedName(const std::string& name, int32_t index);
  TzkSqlOrderByScope& OrderByScope() noexcept { return *orderByScope_; }

  // The kept result, its execution number; stale results are rebuilt in
  // place at their next use.
  TzkSqlTableProxy* KeptResult() const noexcept { return result_.get(); }
  void SetKeptResult(std::unique_ptr<TzkSqlTableProxy> result);
  bool IsResultStale() const noexcept { return resultStale_; }
  int64_t ResultExecution() const noexcept { return resultExecution_; }
  void FreeResult() noexcept;

  void Log(const std::string& text) const;
  void LogVerbose(const std::string& text) const;
  bool IsLogging() const;
  bool IsVerbose() const;
  bool IsNested() const;
  bool IsInRoutineOrLoop() const;
  bool IsInLoop() const;
  bool IsInView() const;
  // Under a WHILE, REPEAT or SET; under an INSERT, UPDATE or DELETE
  // (zksqlselect::HasAncestorNamed's answers).
  bool IsUnderLoopOrSet() const;
  bool IsUnderDataChange() const;
  // zkSqlExecutionNumber(*this), the block found once.
  int64_t ExecutionNumber() const;
  bool IsSubqueryOperand() const;
  bool CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names);
  bool UsesTemporaryTable();
  bool OwnsTableProxy(const TzkSqlTableProxy* table);
  std::string GetResultColumnName(const std::string& fieldName, const TzkSqlTableProxy* table);

  // ---- Preparation and column resolution (zksqlSelectPrepare.cpp) ----
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                  const std::string& name, const std::string& posText, TzkSqlNode* requester,
                                  int32_t depth, bool& isOuterReference, bool raiseIfMissing) override;
  // The close request of an opened table: unprepares only while nobody
  // uses the SELECT and its request is not executing.
  static bool TableCloseRequested(void* data, TzkAbstractCursor* cursor);
  void ExpandWildcards(TzkSqlContext* context);
  // Gives the select list back the stars ExpandWildcards replaced (at
  // unprepare): the next preparation expands them over the columns the
  // tables have then, not those of the first one.
  void RestoreWildcards() noexcept;
  // One select item per field of `table` from `position` on; with `star`
  // the star's own item stays as the last column. Returns the position
  // after the inserted items. The items are qualified by the table's alias
  // or name, else by `exposed` (a view's rows have neither: qualified by
  // nothing, a column another source also has would be ambiguous).
  // The items' column references come bound to the table's fields when
  // their qualifier names that table among the opened ones and each name
  // finds its own field there (what resolving them by name would answer).
  int32_t InsertTableColumns(TzkSqlContext* context, TzkSqlTableProxy& table, TzkSqlFieldRef* star,
                             int32_t position, const std::string& exposed);
  // The opened table a qualified column reference of this query's own
  // level reads, found without opening anything as ResolveColumn finds it;
  // nullptr when ResolveColumn would take another way (an unopened entry,
  // the FROM list's search, an enclosing query).
  TzkSqlTableProxy* OwnQualifiedTable(const std::string& qualifier);
  void DefineResultColumns(TzkSqlFieldDefList& columns, TzkSqlContext* context);
  // What DefineResultColumns adds, as described columns (the same checks,
  // ORDER BY scope and sub-query column facts): a result table made from a
  // parked one of their layout needs no definition list.
  void DescribeResultColumns(std::vector<TzkSqlResultColumn>& columns, TzkSqlContext* context);
  void ClearOpenedTables() noexcept;
  // The entry's refresh before its table is read again: its re-execute
  // hook; a derived result kept from an older execution is rebuilt in
  // place even without one. True when the entry's table is another object
  // now (the SELECT must be prepared again).
  bool RefreshOpenedTable(TzkSqlContext* context, int32_t index);

  // ---- Result building (zksqlSelectResult.cpp) ----
  TzkSqlTableProxy* GetResultTable(TzkSqlContext* context, bool execute);
  std::unique_ptr<TzkSqlTableProxy> BuildResult(TzkSqlContext* context, bool execute, bool twoRows,
                                                std::unique_ptr<TzkSqlTableProxy> refill, int32_t& rowsRead);
  void EnsureResult(TzkSqlContext* context, bool execute, bool twoRows);
  void Reexecute(TzkSqlContext* context);
  TzkSqlReexecuteHook GetReexecuteHook();
  bool MustRebuild(TzkSqlContext* context);
  // Whether every use rebuilds the result (correlated, outer-resolved, in
  // a loop or SET, a re-evaluating context), whatever execution it is.
  bool RebuiltPerUse(TzkSqlContext* context);
  bool IsLastQueryOfBlock() const;
  void ApplyTop(TzkSqlTableProxy& result);
  void NumberRows(TzkSqlContext* context, TzkSqlTableProxy& result);
  TzkSqlRowBuilder* RowBuilder() const noexcept { return rowBuilder_.get(); }
  // Creates the row builder with one row range per opened table when
  // there is none.
  TzkSqlRowBuilder& EnsureRowBuilder(TzkSqlContext* context);
  bool ResultExecuted = false;
  bool LiveRequested = false;

  // ---- Live results (zksqlLiveResult.cpp) ----
  // A cursor through which the rows can be changed in the base table: true
  // when the query is simple enough; `result` is then the live cursor's
  // proxy (a clone of the table's cursor, narrowed by a key range and
  // WHERE as an SQL filter). False, with every refusal logged: the plain
  // path builds an ordinary result.
  bool TryLiveResult(TzkSqlContext* context, std::unique_ptr<TzkSqlTableProxy>& result);
  // Some factor of some OR-term of WHERE is `x IN (query)`.
  bool HasInSubquery();
  // Some select-list item's expression starts with a scalar sub-query.
  bool HasSubqueryColumn();
  // The key range of WHERE's single AND-term on `index` from segment
  // `depth` on: the deepest bounded segment (-1: none; a NULL equality
  // gives -1); `partialLength` the LIKE prefix's characters (0: none).
  int32_t BuildKeyRange(TzkSqlContext* context, TzkSqlTableProxy& table, const std::string& index,
                        const TzkSqlIndexSegmentInfoArray& segments, int32_t depth, TzkSqlVariantArray& lows,
                        TzkSqlVariantArray& highs, int32_t& partialLength);
  // The other bound of a range at `depth`: the first key relation on the
  // segment's field with `wanted`; false when there is none.
  bool FindClosingRelation(TzkSqlContext* context, TzkSqlTableProxy& table, const std::string& index,
                           const TzkSqlIndexSegmentInfo& segment, int32_t depth, uint8_t wanted,
                           TzkVariant& bound);

  // ---- ORDER BY (zksqlSelectOrder.cpp) ----
  // The index builder "OrderByIndex" over `table` (data: the SELECT).
  static std::unique_ptr<TzkIndexDescriptor> CreateOrderByIndex(void* data, TzkSqlContext* context,
                                                                const TzkBaseTableDescriptor& table, void* extra,
                                                                bool caseSensitiveText, bool largeObjectsPermitted,
                                                                int32_t value);
  int32_t MapOrderColumn(TzkSqlContext* context, const TzkBaseTableDescriptor& table, const std::string& name);
  std::vector<std::string> GetHiddenOrderColumns(TzkSqlContext* context);
  void SortResult(TzkSqlContext* context, TzkSqlTableProxy& result);
  void ApplyOrderBy(TzkSqlContext* context, TzkSqlTableProxy& result, bool apply);
  void MakeSortedCopy(TzkSqlTableProxy& result);

  // ---- Aggregates without grouping (zksqlSelectAggregates.cpp) ----
  std::unique_ptr<TzkSqlTableProxy> ExecuteAggregates(TzkSqlContext* context, bool execute,
                                                      std::unique_ptr<TzkSqlTableProxy> refill, int32_t& rowsRead);
  // The aggregates of the select list and HAVING that run over this
  // query's rows: its own, and those of sub-queries there whose argument
  // names only this query's columns (see OwnsAggregate).
  void CollectAggregates(TzkSqlContext* context, TzkSqlAggregateList& list);
  // Whether the aggregate runs over this query's rows: it is written in this
  // query and names no column of an enclosing one only, or a sub-query's
  // aggregate over this query's columns (TzkSqlAggregate::OuterOwner).
  bool OwnsAggregate(const TzkSqlAggregate& aggregate) const noexcept;
  void CheckUngroupedColumns(TzkSqlContext* context);
  bool AllColumnsAggregate(TzkSqlContext* context);

  // ---- Grouping and key iteration (zksqlGroupBy.cpp) ----
  // The grouped result; nullptr: the plain path builds it as a DISTINCT
  // query counting along an index (Distinct is set).
  std::unique_ptr<TzkSqlTableProxy> ExecuteGrouped(TzkSqlContext* context, bool execute,
                                                   std::unique_ptr<TzkSqlTableProxy> refill, int32_t& rowsRead);
  void CheckGroupedColumns(TzkSqlContext* context);
  // The index builder "GroupByIndex" over `table` (data: the SELECT).
  static std::unique_ptr<TzkIndexDescriptor> CreateGroupByIndex(void* data, TzkSqlContext* context,
                                                                const TzkBaseTableDescriptor& table, void* extra,
                                                                bool caseSensitiveText, bool largeObjectsPermitted,
                                                                int32_t value);
  int32_t MapGroupColumn(TzkSqlContext* context, const TzkBaseTableDescriptor& table, const std::string& name);
  // Whether the keys of an index of the one opened table can give the
  // result; fills `iteration` (the index made ready for the walk).
  bool FindIterationIndex(TzkSqlContext* context, const TzkSqlFieldDefList& columns, TzkSqlKeyIterateInfo& iteration);
  // The DISTINCT step's key iteration: the new result, or nullptr when no
  // index serves. `ordered`: the rows come in the ORDER BY order.
  std::unique_ptr<TzkSqlTableProxy> KeyIterateResult(TzkSqlContext* context, bool twoRows, bool& ordered);
  // The group scan over the sorted grouping table: one result row per
  // group that HAVING accepts.
  std::unique_ptr<TzkSqlTableProxy> BuildGroups(TzkSqlContext* context, TzkSqlTableProxy& grouping,
                                                const std::vector<TzkSqlFieldProxy*>& sources,
                                                TzkSqlAggregateList& aggregates);
  // A nested query's reference to a column of this grouped SELECT: from the
  // select list or HAVING the column must be grouped (WHERE sees rows).
  void CheckCorrelatedGrouped(TzkSqlNode* requester, const std::string& qualifier, const std::string& name,
                              const std::string& posText);
  // One key of the walk (nullptr: the end); 2 stops the walk.
  uint8_t KeyIterateRow(TzkSqlKeyIterateInfo& info, const void* key);

  // ---- TzkSqlNode ----
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  IzkSqlQueryOperand* AsQueryOperand() noexcept override { return this; }

  // ---- TzkSqlRootNode ----
  void ParamsChanged() override;
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  bool IsValidFilter() override;
  void BindFilter(TzkSqlContext* context) override;
  uint8_t EvaluateFilter(TzkSqlContext* context) override;
  void GetFilterValue(TzkSqlContext* context, TzkVariant& value) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  void Unprepare() override;

  // ---- IzkSqlQueryOperand ----
  void PrepareAsOperand(TzkSqlContext* context, bool singleColumn) override;
  TzkFieldType GetFirstColumnType(TzkSqlContext* context) override;
  int32_t GetFirstColumnSize(TzkSqlContext* context) override;
  int32_t GetFirstColumnDecimals(TzkSqlContext* context) override;
  const TzkLocaleDescriptor* GetFirstColumnLocale(TzkSqlContext* context) override;
  int32_t GetColumnCount(TzkSqlContext* context) override;
  bool HasSortedResult() const override { return OrderBy != nullptr; }
  bool HasAggregates() const override { return HasAggregates_; }
  std::vector<std::string> GetFromItemNames() const override;
  TzkSqlNode* GetWhereCondition() const override;
  bool ReferencesTable(const std::string& tableName) const override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) const override;
  bool HasRows(TzkSqlContext* context) override;
  void GetScalarValue(TzkSqlContext* context, TzkVariant& value) override;
  void GetColumnValues(TzkSqlContext* context, std::vector<TzkVariant>& values) override;
  bool HasMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale) override;
  void IsMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                TzkVariant& result) override;
  void CompareAll(TzkSqlContext* context, int op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                  TzkVariant& result) override;
  void CompareAny(TzkSqlContext* context, int op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                  TzkVariant& result) override;
  bool HasUniqueRows(TzkSqlContext* context) override;
  bool MatchRow(TzkSqlContext* context, const std::vector<TzkVariant>& row, bool unique, bool partial) override;

  // ---- IzkSqlSearchConditionSource ----
  TzkSqlCondExp* GetSearchCondition() const override { return Where.get(); }

 private:
  void FreeClauses() noexcept;
  bool ReferencesTableOf(const std::string& table);

  TzkSqlTokenName intoTable_;
  TzkSqlTokenName intoDatabase_;
  std::unique_ptr<TzkSqlTableProxy> result_;
  int64_t resultExecution_ = 0;
  bool resultStale_ = false;
  std::unique_ptr<TzkInternalTableRefList> openedTables_;
  TzkSqlNodeVector<std::pair<std::string, int32_t>> exposedNames_;  // node store memory
  std::unique_ptr<TzkSqlOrderByScope> orderByScope_;
  bool correlated_ = false;
  bool correlationKnown_ = false;
  // What the ancestors are, found at the first question: a node's parent
  // is fixed at its construction, and the walks up (a dynamic cast or a
  // class-name test per level) cost sub-queries thousands of instructions
  // per execution.
  enum : uint8_t {
    kAncestryKnown = 1,
    kAncestorNested = 2,
    kAncestorRoutineOrLoop = 4,
    kAncestorLoop = 8,
    kAncestorView = 16,
    kAncestorLoopOrSet = 32,
    kAncestorDataChange = 64,
  };
  mutable uint8_t ancestry_ = 0;
  mutable const TzkSqlBlock* executionBlock_ = nullptr;  // the nearest block ancestor
  uint8_t Ancestry() const;

  // Preparation, result building, ordering and aggregates.
  // `keepHandedOut`: the kept result whose cursor a client still holds
  // stays with the statement (see TableCloseRequested).
  // `ending`: the node's destructor; the select list is left expanded.
  void DoUnprepare(bool keepHandedOut = false, bool ending = false) noexcept;
  // A nested query's aggregates over enclosing queries' columns: each gets
  // the query it runs over, or the statement is refused where none computes
  // it; an aggregate also over this query's columns is this query's own,
  // and the enclosing columns it names must be grouped there.
  void SettleOuterAggregates(TzkSqlContext* context);
  std::unique_ptr<TzkSqlTableProxy> BuildPlainResult(TzkSqlContext* context, bool execute, bool twoRows,
                                                     std::unique_ptr<TzkSqlTableProxy> refill, int32_t& rowsRead);
  std::unique_ptr<TzkSqlTableProxy> CountAllShortcut(TzkSqlContext* context, const std::string& name,
                                                     std::unique_ptr<TzkSqlTableProxy> refill);
  std::unique_ptr<TzkSqlTableProxy> ComputeAggregatesOnTheFly(TzkSqlContext* context, bool execute, int32_t& rowsRead,
                                                              std::unique_ptr<TzkSqlTableProxy> refill,
                                                              TzkSqlAggregateList& aggregates);
  std::unique_ptr<TzkSqlTableProxy> ComputeAggregatesFromTable(TzkSqlContext* context, TzkSqlTableProxy& table,
                                                               TzkSqlAggregateList& aggregates);
  std::unique_ptr<TzkSqlRowBuilder, TzkSqlRowBuilderDeleter> rowBuilder_;
  // What ExecuteAggregates learned once of this prepared tree over its one
  // opened table (that proxy's id): its column checks passed, the
  // aggregates it computes, and the fields of the table it reads (empty
  // when an index's keys cannot serve them). Forgotten by DoUnprepare.
  bool aggregateFactsKnown_ = false;
  uint64_t aggregateFactsTable_ = 0;
  std::vector<TzkSqlAggregate*> aggregateFacts_;
  std::vector<int32_t> keyWalkFields_;
  // One entry per star ExpandWildcards replaced, in the order expanded
  // (from the end of the select list back): `Inserted` fresh items stand
  // from `Position` on; the star's own item is `Original` (taken out of the
  // list), or else `Reused`, the star's reference made the last column
  // (its name empty again, `Qualifier` and `WasStar` back, on restoring).
  struct TStarExpansion {
    int32_t Position = 0;
    int32_t Inserted = 0;
    std::unique_ptr<TzkSqlSelection> Original;
    TzkSqlFieldRef* Reused = nullptr;
    std::string Qualifier;
    bool WasStar = false;
  };
  TzkSqlNodeVector<TStarExpansion> starExpansions_;  // node store memory
  // The select list the entries are of: a list replaced since (a rewrite,
  // an assignment) is not restored.
  const TzkSqlSelectionList* starList_ = nullptr;
  // A result to refill that a build could not reuse in place: when the new
  // result has its layout it takes over the new cursor, so that entries
  // and row ranges of enclosing queries keep pointing at a live object.
  std::unique_ptr<TzkSqlTableProxy> spareRefill_;
  // The result table whose cursor the last Execute handed out, kept with
  // its own cursor to be emptied and filled again at the next Execute
  // once every handed-out cursor is freed, and its layout key. It is
  // emptied before every refill whatever the last execution left in it: a
  // rollback may have brought back rows a later execution had removed. A
  // build for Execute (buildingForHandOut_) notes the layout key of the
  // table it fills and that table's cursor; a result whose cursor was
  // replaced later (TOP, DISTINCT, key iteration, a JOIN's exchange, a
  // sort index of its own) is not kept.
  bool KeepsHandedOutResult(TzkSqlTableProxy& result);
  std::unique_ptr<TzkSqlTableProxy> handedOutResult_;
  std::string handedOutLayout_;
  bool buildingForHandOut_ = false;
  // Distinct was set by a grouped query handing its counting over to the
  // key walk of the DISTINCT step, not written in the query: such a query
  // keeps one row per group.
  bool distinctForKeyWalk_ = false;
  std::string builtLayout_;
  const TzkAbstractCursor* builtCursor_ = nullptr;
  // The scalar sub-query columns of the select list (a sub-query alone,
  // not negated) with the first column's type, size, decimals and locale
  // their query answered when the columns were last defined. The sub-query
  // may be prepared again without this query (its table closed for a
  // change) while this query's expressions keep the type they resolved
  // once: a build whose sub-query now answers another shape prepares this
  // query again first. Such columns are kept with the table as plain
  // columns are.
  struct TSubqueryColumn {
    int32_t column = 0;
    TzkFieldType type = zktBoolean;
    int32_t size = 0;
    int32_t decimals = 0;
    const TzkLocaleDescriptor* locale = nullptr;
  };
  std::vector<TSubqueryColumn> subqueryColumns_;
  bool SubqueryColumnsStand(TzkSqlContext* context);
  // A plain result of plain columns (no DISTINCT, hidden or computed
  // column but scalar sub-queries, above; ORDER BY and TOP only when the builder served them while
  // reading, into this very table) leaves Columns() and the row builder's
  // copier onto the kept table's fields in place: the next execution
  // refills the kept table through them without defining the columns
  // again, as long as
  // the table is the one kept (keptColumnsTable_), nothing prepared the
  // query since (preparations_ as at keptColumnsPreparation_) and the
  // builder's columns are as this query set them up
  // (keptColumnsGeneration_). keptColumnsCandidate_: the table the last
  // build set up so, until Execute keeps it.
  const TzkSqlTableProxy* keptColumnsTable_ = nullptr;
  const TzkSqlTableProxy* keptColumnsCandidate_ = nullptr;
  uint64_t keptColumnsGeneration_ = 0;
  uint64_t keptColumnsPreparation_ = 0;
  // The builder's order generation (TzkSqlRowBuilder::OrderGeneration)
  // right after this query's ORDER BY descriptor was set over the table it
  // filled (0: none). A refill of that same table through kept columns
  // (same preparation, so the same ORDER BY items, and the same result
  // fields, which are all the descriptor is made of) finds the builder
  // still holding it while the generation is unchanged, and with it the
  // index matched for it.
  uint64_t keptOrderGeneration_ = 0;
  // The same for an aggregate result without GROUP BY whose every column
  // is an aggregate of a table's column or COUNT(*) (types, sizes and
  // locales that follow from the prepared tables, never from a parameter's
  // value): the next execution refills the kept table without defining
  // its columns again while it is the one kept (keptAggregateTable_) and
  // nothing prepared the query since (keptAggregatePreparation_).
  const TzkSqlTableProxy* keptAggregateTable_ = nullptr;
  const TzkSqlTableProxy* keptAggregateCandidate_ = nullptr;
  uint64_t keptAggregatePreparation_ = 0;
  // The record bytes of the ungrouped aggregate row the last refill of a
  // handed-out table wrote (empty: none): a refill whose row has the same
  // bytes leaves the table alone when it holds exactly that row.
  std::vector<uint8_t> keptAggregateRow_;
  uint64_t preparations_ = 0;
  // A preparation began (or a rewrite ran in one): the column references of
  // WHERE and HAVING may be bound to the tables of an earlier one. A query
  // never prepared has none bound and skips the walk that unbinds them.
  bool referencesMayBeBound_ = false;
  // Columns() holds the select list's columns exactly as the last
  // preparation defined them and no build has used them since (a build may
  // append hidden ORDER BY columns): the first plain build after a
  // preparation takes them as they are instead of defining them again.
  bool columnsAsPrepared_ = false;
  // The request's parameter types when the query was last prepared: the
  // types of its expressions and result columns were resolved from them,
  // so new values of another type prepare the query again (a DOUBLE after
  // an INTEGER was cut to the integer's column).
  std::vector<int32_t> preparedParamTypes_;  // -1: no value yet
  void NoteParamTypes();
  bool ParamTypesMoved() const;
  // Guards ResolveColumn's FROM-list lookup against re-entry.
  bool resolvingThroughFrom_ = false;
  // The rows of the last build were cut by the row builder (limit and
  // offset applied while reading).
  bool rowsCutWhileReading_ = false;
  // Builds of the kept result so far, and the membership keys of IN over
  // a kept integer column: sorted values of build `memberKeysBuild_`.
  int64_t resultBuilds_ = 0;
  int64_t memberKeysBuild_ = -1;
  std::vector<int64_t> memberKeys_;
  bool memberKeysSawNull_ = false;
  // Rows read straight from the tables by the row builder, without a
  // result table (zksqlSubqueryServices.cpp). ReadsRowsDirectly: the
  // shape allows it (base tables only, every column a plain column of
  // them; no grouping, aggregate, TOP, INTO or live result; no ORDER BY
  // or DISTINCT where they change the answer); it sets directSource_ to
  // the first column's field. RunDirectRows hands each row to
  // CollectFewRow (the first two rows) or to CollectMemberValue (all).
  bool ReadsRowsDirectly(TzkSqlContext* context, bool orderOrDistinctMatter);
  bool DirectShape(TzkSqlContext* context, bool orderOrDistinctMatter);
  // The last yes of ReadsRowsDirectly: the preparation, the result table
  // whose columns it compared and the question's order flag.
  struct TDirectYes {
    uint64_t preparation = 0;
    const TzkSqlTableProxy* result = nullptr;
    bool ordered = false;
  };
  TDirectYes directYes_;
  void RunDirectRows(TzkSqlContext* context, bool fewRows);
  TzkSqlFieldProxy* directSource_ = nullptr;
  TzkSqlContext* directContext_ = nullptr;
  // The membership set of an uncorrelated IN operand: the first column's
  // non-NULL values (sorted Int64 keys too for an integer column), valid
  // for execution `memberSetExecution_` (-1: none).
  bool BuildMemberSet(TzkSqlContext* context);
  bool CollectMemberValue(void* row);
  int64_t memberSetExecution_ = -1;
  std::vector<TzkVariant> memberSetValues_;
  std::vector<int64_t> memberSetKeys_;
  bool memberSetInteger_ = false;
  // An integer set read from the stored bytes: `memberSetKeys_` only (and
  // the keys in the order read); MemberSetValues makes the values.
  bool memberSetNative_ = false;
  struct TNativeField {
    const TzkSqlTableProxy* table = nullptr;
    TzkFieldType type = zktInt32;
    int32_t number = 0;
    int32_t nullFlags = 0;  // the record's NULL bits
    int32_t offset = 0;     // the value's bytes
  };
  TNativeField memberSetField_;
  std::vector<int64_t> memberSetReadOrder_;
  const std::vector<TzkVariant>& MemberSetValues();
  bool memberSetSawNull_ = false;
  // A set of wide texts hashed by sort key under one compare locale
  // (locale id and flags): (hash, value index) pairs in hash order, valid
  // while `memberSetHashed_` and for that locale.
  bool MemberTextLookup(const TzkVariant& value, const TzkLocaleDescriptor* locale,
                        const TzkLocaleDescriptor* rowLocale, bool& found);
  std::vector<std::pair<uint32_t, uint32_t>> memberSetHashes_;
  bool memberSetHashed_ = false;
  int32_t memberSetHashLcid_ = 0;
  uint32_t memberSetHashFlags_ = 0;
  // The first two rows' first values of a scalar or EXISTS sub-query
  // (`fewRowsCount_` of them, at most 2); an uncorrelated one keeps them
  // for execution `fewRowsExecution_` (-1: none).
  bool ReadFewRows(TzkSqlContext* context);
  bool CollectFewRow(void* row);
  // The first rows of a sub-query whose WHERE is the one factor
  // `column = value`, read through an index starting with the integer
  // column (no row builder); false when the shape or the value does not
  // allow it. `keyRead_`: what this preparation qualified for, over its
  // one opened table (that proxy's id); no index when it did not.
  // Forgotten by DoUnprepare, as a change of the table's indexes closes it.
  bool FewRowsByKey(TzkSqlContext* context, bool exists);
  // The handed-out result's one row by a unique key (zksqlKeyedLookup.h):
  // a plain build for Execute (its first one, whose columns were just set
  // up, or a refill of the kept table through its kept columns; no ORDER
  // BY, TOP or DISTINCT, one base table, no plan log asked for) whose
  // WHERE is one term of ANDed factors, one of them the equality of the
  // key field with a parameter or literal, writes the row the index
  // search finds straight into the table, without the row builder's run:
  // the term's other factors are evaluated on the found row, and the kept
  // computed columns (scalar sub-queries) for it. False (nothing read or
  // written) when the shape, the execution's value or the cursor declines:
  // the builder runs then. A lookup that evaluates anything beyond its key
  // (other factors, computed columns) may read other tables, which must
  // see the state the row was read in: it runs only in a level the caller
  // started (`levelStarted`; KeyedReadsAlone answers whether one is
  // needed) and declines otherwise. `keyed_` and `keyedFactor_` are
  // decided once per preparation over its one opened table (that proxy's
  // id); DoUnprepare forgets them.
  bool ReadKeyedRow(TzkSqlContext* context, TzkSqlRowBuilder& builder, int32_t& rowsRead, bool levelStarted);
  // The one table of the keyed lookup when the statement's shape has one
  // (deciding it for this preparation), else nil.
  TzkSqlTableProxy* KeyedTable(TzkSqlContext* context, const TzkSqlRowBuilder& builder);
  // False when the keyed lookup evaluates more than its key (other factors
  // of the term, the builder's computed columns); true without a lookup.
  bool KeyedReadsAlone(TzkSqlContext* context, const TzkSqlRowBuilder& builder);
  TzkSqlKeyedLookup keyed_;
  // The key's factor in the WHERE's one term and the term's factor count.
  int32_t keyedFactor_ = -1;
  int32_t keyedFactors_ = 0;
  uint64_t keyedPreparation_ = 0;
  uint64_t keyedTable_ = 0;
  bool keyedKnown_ = false;
  std::vector<TzkVariant> keyValue_;
  uint64_t keyedRows_ = 0;
  int64_t fewRowsExecution_ = -1;
  int32_t fewRowsCount_ = 0;
  TzkVariant fewRowsValues_[2];
  // The membership answer after the key lookup was refused (the kept set,
  // the result table or the row comparison).
  void IsMemberOfRows(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                      TzkVariant& result);

 public:
  // Executions whose one row (or none) came by the unique key lookup
  // instead of the row builder (diagnostics and tests; see ReadKeyedRow).
  uint64_t KeyedRowCount() const noexcept { return keyedRows_; }
  // The key-lookup index an IN operand qualified for (see the lookup in
  // the sub-query services), found once for this prepared tree over its one
  // opened table (that proxy's id) with the field number of the column it
  // reads. Forgotten by DoUnprepare: a change of the table's indexes closes
  // the table, which unprepares an idle SELECT first.
  struct TProbeIndex {
    bool known = false;
    uint64_t table = 0;
    int32_t fieldNumber = -1;
    std::string index;
    int32_t number = -1;  // the index's number in its table
  };
  // The key read of FewRowsByKey: the index, whether it holds one row per
  // key at most, the key column's field number and the value's expression.
  struct TKeyRead {
    bool known = false;
    uint64_t preparation = 0;
    uint64_t table = 0;
    std::string index;
    int32_t number = -1;  // the index's number in its table
    bool unique = false;
    int32_t fieldNumber = -1;
    TzkSqlSimpleExpression* value = nullptr;
  };

 private:
  TProbeIndex probeIndex_;
  TKeyRead keyRead_;
};

// The SELECT's own rewrite steps after its clauses' (zksqlSelectRewrite.cpp):
// outer-join reduction, IN flattening, EXISTS to IN, correlated-table
// wrapping; at most one change, true when one was made.
bool zkSqlRewriteSelect(TzkSqlSELECT& select);

// ---- Query expressions ---------------------------------------------------------------------------

class TzkSqlNonJoinTableTerm;
class TzkSqlNonJoinTablePrimary;

enum : uint8_t { zkSqlSetUnion = 0, zkSqlSetExcept = 1 };

class TzkSqlNonJoinTableExp : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlNonJoinTableExp() override;
  std::unique_ptr<TzkSqlNonJoinTableTerm> Term;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlNonJoinTablePrimary : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlNonJoinTablePrimary() override;
  // A routine call (its class comes with the routine statements).
  std::unique_ptr<TzkSqlNode> RoutineCall;
  std::unique_ptr<TzkSqlSELECT> Select;
  std::unique_ptr<TzkSqlNonJoinTableExp> Term;
  bool All = false;

  TzkSqlTableProxy* GetResultTable(TzkSqlContext* context, bool execute);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool IsCorrelated(TzkSqlContext* context);
  bool Simplify();
  void Unprepare();
  bool IsValidFilter();
  uint8_t EvaluateFilter(TzkSqlContext* context);
  void GetFilterValue(TzkSqlContext* context, TzkVariant& value);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlNonJoinTableTerm : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlNonJoinTableTerm() override;
  std::unique_ptr<TzkSqlNonJoinTablePrimary> First;
  bool All = false;
  uint8_t SetKind = zkSqlSetUnion;

  void AddIntersectOperand(std::unique_ptr<TzkSqlNonJoinTablePrimary> operand, bool all);
  int32_t GetOperandCount() const noexcept { return static_cast<int32_t>(operands_.size()); }
  TzkSqlNonJoinTablePrimary* GetOperand(int32_t index) const { return operands_.at(static_cast<size_t>(index)).get(); }
  bool HasIntoClause() const;
  TzkSqlTableProxy* Intersection() const noexcept { return intersection_.get(); }

  TzkSqlTableProxy* GetResultTable(TzkSqlContext* context, bool execute);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool IsCorrelated(TzkSqlContext* context);
  bool UsesTable(const TzkSqlTableProxy* table) const;
  bool Simplify();
  void Unprepare();

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  std::vector<std::unique_ptr<TzkSqlNonJoinTablePrimary>> operands_;
  std::unique_ptr<TzkSqlTableProxy> intersection_;
};

class TzkSqlTableExp : public TzkSqlRootNode, public IzkSqlQueryOperand {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;
  ~TzkSqlTableExp() override;
  // The join operand refuses close requests with this query (zksqlJoin.cpp).
  void RefuseReleasesOfParts() noexcept override;

  // A join operand (a TzkSqlJoinTableExp, zksqlJoin.h).
  std::unique_ptr<TzkSqlNode> Join;
  std::unique_ptr<TzkSqlNonJoinTableExp> Query;
  std::unique_ptr<TzkSqlTableExp> Nested;

  void AddSetTerm(std::unique_ptr<TzkSqlNonJoinTableTerm> term, uint8_t kind, bool all);
  void AddTerm(std::unique_ptr<TzkSqlNonJoinTableTerm> term);
  int32_t GetSetTermCount() const noexcept { return terms_ ? static_cast<int32_t>(terms_->size()) : 0; }
  TzkSqlNonJoinTableTerm* GetSetTerm(int32_t index) const { return terms_->at(static_cast<size_t>(index)).get(); }
  TzkSqlTableProxy* SetResult() const noexcept { return setResult_.get(); }
  // The SELECT of a plain query operand (no set terms, no INTERSECT).
  TzkSqlSELECT* SimpleSelect() const;

  TzkSqlTableProxy* GetResultTable(TzkSqlContext* context, bool execute);
  TzkSqlReexecuteHook GetReexecuteHook() const;
  bool UsesTemporaryTable();

  // ---- Answers through a join operand (zksqlJoin.cpp; nil or false for
  // other operands) ----
  TzkSqlJoinTableExp* JoinOperand() const;
  TzkSqlFieldProxy* FindColumn(const std::string& qualifier, const std::string& name, TzkSqlContext* context,
                               const std::string& posText);
  TzkSqlTableProxy* FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester, const std::string& qualifier);
  TzkSqlFieldProxy* MapField(TzkSqlContext* context, TzkSqlFieldProxy* field);
  TzkSqlTableProxy* CollectTableColumns(const std::string& qualifier, std::vector<TzkSqlFieldProxy*>& list,
                                        TzkSqlContext* context);
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  // The results of every part (a join's structure or rows).
  void EnsureResults(TzkSqlContext* context, bool execute);
  TzkSqlJoinTableExp* GetFullJoin() const;
  TzkSqlJoinTableExp* GetOuterJoin() const;
  bool UsesTable(const TzkSqlTableProxy* table);
  bool IsInView() const;

  // ---- TzkSqlNode ----
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  IzkSqlQueryOperand* AsQueryOperand() noexcept override { return this; }

  // ---- TzkSqlRootNode ----
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  bool IsValidFilter() override;
  void BindFilter(TzkSqlContext* context) override;
  uint8_t EvaluateFilter(TzkSqlContext* context) override;
  void GetFilterValue(TzkSqlContext* context, TzkVariant& value) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  void Unprepare() override;

  // ---- IzkSqlQueryOperand (the whole expression) ----
  void PrepareAsOperand(TzkSqlContext* context, bool singleColumn) override;
  TzkFieldType GetFirstColumnType(TzkSqlContext* context) override;
  int32_t GetFirstColumnSize(TzkSqlContext* context) override;
  int32_t GetFirstColumnDecimals(TzkSqlContext* context) override;
  const TzkLocaleDescriptor* GetFirstColumnLocale(TzkSqlContext* context) override;
  int32_t GetColumnCount(TzkSqlContext* context) override;
  bool HasSortedResult() const override { return false; }
  bool HasAggregates() const override { return false; }
  std::vector<std::string> GetFromItemNames() const override { return {}; }
  TzkSqlNode* GetWhereCondition() const override { return nullptr; }
  bool ReferencesTable(const std::string& tableName) const override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) const override;
  bool HasRows(TzkSqlContext* context) override;
  void GetScalarValue(TzkSqlContext* context, TzkVariant& value) override;
  void GetColumnValues(TzkSqlContext* context, std::vector<TzkVariant>& values) override;
  void IsMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                TzkVariant& result) override;
  void CompareAll(TzkSqlContext* context, int op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                  TzkVariant& result) override;
  void CompareAny(TzkSqlContext* context, int op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                  TzkVariant& result) override;
  // UNIQUE: IsUnique of the result.
  bool HasUniqueRows(TzkSqlContext* context) override;
  bool MatchRow(TzkSqlContext* context, const std::vector<TzkVariant>& row, bool unique, bool partial) override;

  // The result has no two equal rows (rows holding a NULL never count).
  bool IsUnique(TzkSqlContext* context);

 private:
  std::unique_ptr<TzkSqlTableProxy> BuildSetResult(TzkSqlContext* context);

  std::unique_ptr<std::vector<std::unique_ptr<TzkSqlNonJoinTableTerm>>> terms_;
  std::unique_ptr<TzkSqlTableProxy> setResult_;
};

// ---- Set operations over result tables -----------------------------------------------------------

// One operand after the first of a UNION / EXCEPT chain.
struct TzkSqlSetTerm {
  TzkSqlTableProxy* Table = nullptr;
  uint8_t Kind = zkSqlSetUnion;
  bool All = false;
};

// UNION and EXCEPT of `first` and the terms, in order, into a new result
// table of `database` (owner `owner`). `sqlText` quotes the expression in
// the column-count message. A transaction of `database` frames the copy
// unless one was started explicitly; on failure the database's
// transaction is rolled back and its explicit flag cleared.
//
// EXCEPT keeps each left row that equals no row of the term (without ALL)
// or removes one left row per equal term row (ALL); the rows left keep
// their order. Rows are compared by a hash consistent with the row
// equality (NULL equals NULL; values by plain value equality, so Int32 1
// and Double 1.0 are equal and hash alike).
std::unique_ptr<TzkSqlTableProxy> zkSqlUnionExcept(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                                   TzkSqlNode* owner, TzkSqlTableProxy& first,
                                                   const std::vector<TzkSqlSetTerm>& terms, bool inView,
                                                   const std::u16string& sqlText);
// INTERSECT of `first` with the operands (ALL flag each), in order.
std::unique_ptr<TzkSqlTableProxy> zkSqlIntersect(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                                 TzkSqlNode* owner, TzkSqlTableProxy& first,
                                                 const std::vector<std::pair<TzkSqlTableProxy*, bool>>& operands,
                                                 bool inView, const std::u16string& sqlText);
// Whether no two rows of the table are equal (a row holding a NULL equals
// no other row).
bool zkSqlTableRowsUnique(TzkSqlTableProxy& table);

// ---- VALUES -------------------------------------------------------------------------------------

class TzkSqlValueItem : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlValueItem() override;
  bool Default = false;
  std::unique_ptr<TzkSqlSimpleExpression> Value;

  // DEFAULT or NULL (no expression).
  bool IsEmpty() const noexcept { return Value == nullptr; }
  bool IsSimple();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  void Unprepare();

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlValueList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  // Only value items ("Invalid class typecast"); keeps AllItemsSimple.
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlValueItem* GetItem(int32_t index) const { return static_cast<TzkSqlValueItem*>(TzkSqlNodeList::GetItem(index)); }
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void EmitSQL(TzkWideString& text) const override;
  bool AllItemsSimple() const noexcept { return allSimple_; }
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  void Unprepare();

 private:
  bool allSimple_ = true;
};

class TzkSqlValueListList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  // Only rows ("Invalid class typecast"); keeps AllRowsSimple.
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlValueList* GetRow(int32_t index) const { return static_cast<TzkSqlValueList*>(TzkSqlNodeList::GetItem(index)); }
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void EmitSQL(TzkWideString& text) const override;
  // Moves every row of `other` to the end of this list; the flag is kept.
  void TakeRows(TzkSqlValueListList& other);
  bool AllRowsSimple() const noexcept { return allSimple_; }
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  void Unprepare();

 private:
  bool allSimple_ = true;
};

// ---- Opened tables, ORDER BY scope, routine arguments ----------------------------------------------

class TzkInternalTableRef : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  TzkInternalTableRef(std::string name, TzkSqlTableExp* derivedQuery, TzkSqlReexecuteHook hook, bool ownsTable,
                      bool resultTable, TzkSqlTableProxy* table, TzkSqlTableRef* fromItem);
  ~TzkInternalTableRef() override;
  TzkInternalTableRef(const TzkInternalTableRef&) = delete;
  TzkInternalTableRef& operator=(const TzkInternalTableRef&) = delete;

  // The previous table loses the notification (and is freed when the entry
  // owns it); the new one gets it. The entry does not own `table`.
  void SetTable(TzkSqlTableProxy* table);
  // The entry owns `table` from here on.
  void SetOwnedTable(std::unique_ptr<TzkSqlTableProxy> table);
  TzkSqlTableProxy* GetTable() const noexcept { return table_; }
  void RunReexecuteHook(TzkSqlContext* context) const { hook_(context); }

  const std::string& Name() const noexcept { return name_; }
  TzkSqlTableExp* DerivedQuery() const noexcept { return derived_; }
  TzkSqlTableRef* FromItem() const noexcept { return fromItem_; }
  bool IsResultTable() const noexcept { return resultTable_; }
  bool IsJoin() const noexcept { return join_; }
  void SetJoin(bool join) noexcept { join_ = join; }
  // The join's preparation count when the entry was made (a join entry).
  uint64_t JoinPreparations() const noexcept { return joinPreparations_; }
  void SetJoinPreparations(uint64_t count) noexcept { joinPreparations_ = count; }
  const TzkSqlReexecuteHook& Hook() const noexcept { return hook_; }
  void SetHook(TzkSqlReexecuteHook hook) noexcept { hook_ = hook; }

 private:
  static void TableFreed(void* data, TzkSqlTableProxy* table);
  void Release() noexcept;

  TzkSqlTableProxy* table_ = nullptr;
  std::unique_ptr<TzkSqlTableProxy> owned_;
  TzkSqlReexecuteHook hook_;
  std::string name_;
  TzkSqlTableRef* fromItem_;
  TzkSqlTableExp* derived_;
  bool resultTable_;
  bool join_ = false;
  uint64_t joinPreparations_ = 0;
};

// Made with every SELECT node and filled at each preparation: the list and
// its entries' storage come from the kept-object and node stores, not the C
// heap.
class TzkInternalTableRefList : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  TzkInternalTableRefList() = default;
  ~TzkInternalTableRefList() override { Clear(); }
  int32_t Add(std::unique_ptr<TzkInternalTableRef> entry);
  int32_t GetCount() const noexcept { return static_cast<int32_t>(entries_.size()); }
  // "Index out of range" outside the list.
  TzkInternalTableRef* GetItem(int32_t index) const;
  int32_t IndexOf(std::string_view name) const;
  // The list is empty before the first entry is freed: an entry's end
  // (its owned table's notifications) reads an empty list, never a half
  // freed one.
  void Clear() noexcept {
    TzkSqlNodeVector<std::unique_ptr<TzkInternalTableRef>> freed(std::move(entries_));
    entries_.clear();
  }
  bool CanResolveQualifier(const std::string& qualifier, TzkSqlContext* context) const;
  // An entry holds the table.
  bool Holds(const TzkSqlTableProxy* table) const noexcept;

 private:
  TzkSqlNodeVector<std::unique_ptr<TzkInternalTableRef>> entries_;
};

class TzkSqlOrderByScope : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  // Stored with the position equal to the number of names before; a name
  // already present changes nothing.
  void Add(std::string_view name);
  // Empty again: the next name added is at position 0 (a scope filled again
  // for each execution numbers its names as the first time).
  void Clear() noexcept {
    names_.clear();
    added_ = 0;
  }
  // -1 when absent; with `raise` "Unknown column in ORDER BY clause:%s".
  int32_t FieldNumberOf(std::string_view name, bool raise) const;
  int32_t GetCount() const noexcept { return static_cast<int32_t>(names_.size()); }
  // Room for `count` names without a new block while they are added.
  void Reserve(size_t count) { names_.reserve(count); }

 private:
  // Sorted by name ignoring case.
  std::vector<std::pair<std::string, int32_t>> names_;
  int32_t added_ = 0;
};

class TzkSqlExecParm : public TzkObject {
 public:
  explicit TzkSqlExecParm(std::unique_ptr<TzkSqlSimpleExpression> expression);
  ~TzkSqlExecParm() override;
  TzkSqlSimpleExpression* Expression() const noexcept { return expression_.get(); }
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  TzkWideString GetSQLText() const;
  void Unprepare();

 private:
  std::unique_ptr<TzkSqlSimpleExpression> expression_;
};

// The aggregates of a grouped SELECT.
class TzkSqlAggregateList {
 public:
  void Add(TzkSqlAggregate* aggregate) { items_.push_back(aggregate); }
  TzkSqlAggregate* GetItem(int32_t index) const { return items_.at(static_cast<size_t>(index)); }
  int32_t GetCount() const noexcept { return static_cast<int32_t>(items_.size()); }
  // True when iterating the keys of the GROUP BY index cannot answer some
  // aggregate: one that is not COUNT, a DISTINCT one, or COUNT of anything
  // but the column `firstGroupColumn` (COUNT(*) never needs the scan).
  bool NeedsGroupScan(TzkSqlContext* context, const std::string& firstGroupColumn) const;
  void Clear() noexcept { items_.clear(); }

 private:
  std::vector<TzkSqlAggregate*> items_;
};

// Unit steps: the query node classes for the node stream.
void zksqlTableExpRegisterClasses();
void zksqlTableExpUnregisterClasses() noexcept;
