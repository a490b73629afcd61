// Unit zksqlDataManip: the data-manipulation statements.
//
//   TzkSqlBeginTransaction      START TRANSACTION [SERIALIZABLE | SNAPSHOT]
//   TzkSqlCommitTransaction     COMMIT [WORK]
//   TzkSqlRollbackTransaction   ROLLBACK [WORK]
//   TzkSqlINSERT                INSERT INTO t [(cols)] DEFAULT VALUES | VALUES rows | query
//   TzkSqlUPDATE                UPDATE t SET items [WHERE c]   (items: TzkSqlUpdateList of TzkSqlUpdateItem)
//   TzkSqlDELETE                DELETE FROM t [WHERE c]
//
// Transactions. The database proxy's explicit-transaction flag tells INSERT,
// UPDATE and DELETE not to frame themselves in an implicit transaction.
// There is no statement atomicity inside an explicit transaction: a VALUES
// insert that fails keeps the rows it inserted before and leaves the
// transaction open; every other failing INSERT form, UPDATE and DELETE
// rolls back and ends the explicit transaction (docs/sql-dialect.md).
//
// Stores. Every value goes into its column through TzkSqlFieldProxy::
// SetValue without truncation: a value that does not fit fails the
// statement with the field's name, it is never cut.
//
// UPDATE and DELETE work in two passes: the row builder collects the
// 64-bit references of every matching row, then each is read again with a
// record lock and changed or deleted. A row that vanished in between (8708)
// ends the statement, which rolls back.
//
// Node stream bodies: docs/formats/node-stream-statements.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkllVariant.h"
#include "zksqlExprNodes.h"
#include "zksqlKeyedLookup.h"
#include "zksqlNode.h"
#include "zksqlRootNode.h"

class TzkSqlCondExp;
class TzkSqlFieldProxy;
class TzkSqlRowBuilder;
class TzkSqlSimpleExpression;
class TzkSqlTableExp;
class TzkSqlTableProxy;
class TzkSqlTableRef;
class TzkSqlValueListList;
class TzkSqlValueList;
class TzkSqlFacParm;

// ---- Messages -------------------------------------------------------------------------

inline constexpr const char* SSqlNestedTransaction =
    "Explicit transaction already in progress - nested transactions are not supported";
inline constexpr const char* SSqlNoExplicitTransaction = "No explicit transaction is currently in progress";
inline constexpr const char* SSqlAssignTypeMismatch =
    "Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not assignment "
    "compatible";
inline constexpr const char* SSqlInsertMoreColumns =
    "Column number mismatch. Source has more columns than target (%d vs %d)";
inline constexpr const char* SSqlInsertColumnCount =
    "Error in INSERT statement:Source table expression's column count does not match target table";
inline constexpr const char* SSqlInsertSourceType =
    "The type for source column %d (column name \"%s\") is incompatible with the type for target column %d "
    "(column name \"%s\")";

// ---- Assignment rule ---------------------------------------------------------------------

// The strict rule: equal types fit; otherwise the target's group decides
// (numeric, binary and text targets take any type of their group; Boolean,
// Date, Time, DateTime, Interval and GUID only their own type).
bool zkSqlTypesAssignable(TzkFieldType source, TzkFieldType target) noexcept;
// NONSTRICTASSIGNMENT "1": binary sources fit the single characters and
// Blob .. WideString only; memo sources only the text group; every other
// source fits any target.
bool zkSqlTypesAssignableNonStrict(TzkFieldType source, TzkFieldType target) noexcept;
// The standard SQL name of a type: its varying form ("CHARACTER VARYING")
// when `decimals` is 0, its fixed form ("CHARACTER") otherwise (string
// columns carry the fixed-length mark in their decimals; both forms are the
// same for the other types).
std::string zkSqlStandardTypeName(TzkFieldType type, int32_t decimals);
// Checks that the expression's value may be stored into the field: the
// non-strict rule when `nonStrict`, else the strict rule, a misfit of a
// lone parameter being accepted for DateTime into Date / Time / DateTime,
// text into GUID, and a NULL value. A misfit raises SSqlAssignTypeMismatch
// (no prefix).
void zkSqlCheckAssignment(TzkSqlContext* context, TzkSqlSimpleExpression& expression, TzkSqlFieldProxy& field,
                          bool nonStrict);

// ---- Transaction statements ------------------------------------------------------------------

class TzkSqlBeginTransaction : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;

  bool Snapshot() const noexcept { return snapshot_; }
  void SetSnapshot(bool on) noexcept { snapshot_ = on; }

  // Stream version 2: the snapshot flag (a version 1 body is empty).
  int32_t GetStreamVersion() const override { return 2; }
  // Assign, Clone and Equals carry and compare the snapshot flag.
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  // " BEGIN TRANSACTION" (the option is not shown).
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  // Raises SSqlNestedTransaction inside an explicit transaction; else the
  // start's code, the explicit flag set on 0.
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;
  TzkSqlTransactionRole TransactionRole() const noexcept override { return TzkSqlTransactionRole::Begin; }

 private:
  bool snapshot_ = false;
};

// COMMIT and ROLLBACK: SSqlNoExplicitTransaction without an explicit
// transaction; else commit / roll back (an engine failure raises and leaves
// the flag set), then the flag is cleared.
class TzkSqlEndTransaction : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;

  bool Equals(const TzkSqlNode& other) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  virtual void Finish(IzkSqlDatabaseLink& database) = 0;
};

class TzkSqlCommitTransaction : public TzkSqlEndTransaction {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlEndTransaction::TzkSqlEndTransaction;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  // " COMMIT WORK".
  void EmitSQL(TzkWideString& text) const override;
  TzkSqlTransactionRole TransactionRole() const noexcept override { return TzkSqlTransactionRole::Commit; }

 protected:
  void Finish(IzkSqlDatabaseLink& database) override;
};

class TzkSqlRollbackTransaction : public TzkSqlEndTransaction {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlEndTransaction::TzkSqlEndTransaction;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  // " ROLLBACK WORK".
  void EmitSQL(TzkWideString& text) const override;
  TzkSqlTransactionRole TransactionRole() const noexcept override { return TzkSqlTransactionRole::Rollback; }

 protected:
  void Finish(IzkSqlDatabaseLink& database) override;
};

// ---- INSERT ---------------------------------------------------------------------------------

class TzkSqlINSERT : public TzkSqlColumnListOwner {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlINSERT(TzkSqlNode* parent);
  ~TzkSqlINSERT() override;

  // ---- What the tree builder fills ----
  std::string GetTableName() const { return tableName_.Get(); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  TzkSqlTokenName& TableName() noexcept { return tableName_; }
  TzkSqlTokenName& DatabaseName() noexcept { return databaseName_; }
  void SetTableName(std::string_view text) { tableName_.Set(text); }
  void SetDatabaseName(std::string_view text) { databaseName_.Set(text); }
  bool DefaultValues() const noexcept { return defaultValues_; }
  void SetDefaultValues(bool on) noexcept { defaultValues_ = on; }
  // The parenthesised column list of TzkSqlInsertItem (nullptr when none).
  TzkSqlNodeList* ColumnNames() const noexcept { return columnNames_.get(); }
  void SetColumnNames(std::unique_ptr<TzkSqlNodeList> list);
  TzkSqlTableExp* Query() const noexcept { return query_.get(); }
  void SetQuery(std::unique_ptr<TzkSqlTableExp> query);
  TzkSqlValueListList* Rows() const noexcept { return rows_.get(); }
  void SetRows(std::unique_ptr<TzkSqlValueListList> rows);

  bool IsPrepared() const noexcept { return prepared_; }
  TzkSqlTableProxy* Target() const noexcept { return target_.get(); }

  // ---- TzkSqlNode ----
  int32_t GetStreamVersion() const override { return 2; }
  // Refused on a prepared node.
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  // ---- TzkSqlRootNode ----
  // Only the final call (`preliminary` false) prepares.
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;

 private:
  void DoPrepare(TzkSqlContext* context);
  // `ending`: the statement is being freed: its value rows go with it and
  // unprepare themselves where they hold prepared objects (a sub-query's
  // own end), so their per-node resets are skipped.
  void DoUnprepare(bool ending = false) noexcept;
  static bool CloseRequested(void* data, TzkAbstractCursor* cursor);
  TzkErrorCode InsertDefaultValues(TzkSqlDatabaseProxy& database, int32_t& rowsAffected);
  TzkErrorCode InsertValues(TzkSqlContext* context, TzkSqlDatabaseProxy& database, int32_t& rowsAffected);
  TzkErrorCode InsertQuery(TzkSqlContext* context, TzkSqlDatabaseProxy& database, int32_t& rowsAffected);
  TzkSqlFieldProxy* TargetField(int32_t column) const;
  // The number of target columns: the column list's, else the table's fields.
  int32_t TargetColumnCount() const;

  std::unique_ptr<TzkSqlTableProxy> target_;
  TzkSqlTokenName tableName_;
  TzkSqlTokenName databaseName_;
  std::unique_ptr<TzkSqlNodeList> columnNames_;
  bool defaultValues_ = false;
  bool prepared_ = false;
  TzkSqlCheckedParamTypes paramTypes_;
  std::unique_ptr<TzkSqlTableExp> query_;
  std::unique_ptr<TzkSqlValueListList> rows_;
  // A one-row VALUES list's items bound to their target fields at the
  // first execution of a preparation (empty: not bound; DoUnprepare, which
  // a change of the parameters' types or of the table reaches, clears it).
  // A bare parameter whose bound type the target takes by the type rules
  // alone is checked once: its type stays until the next preparation.
  struct TzkBoundValue {
    TzkSqlFieldProxy* field = nullptr;       // nullptr: DEFAULT (the default stays)
    TzkSqlSimpleExpression* value = nullptr;  // nullptr: NULL
    TzkSqlFacParm* parameter = nullptr;       // a bare parameter without a sign
    uint8_t checkedUnder = 0;                 // 1 strict, 2 non-strict: the type check passed
  };
  std::vector<TzkBoundValue> bound_;
  // The items of `row` bound to their fields (the column counts checked).
  std::vector<TzkBoundValue> BindValues(const TzkSqlValueList& row, int32_t columnCount) const;
  // Writes the bound items into the target's record (defaults applied
  // before): a type check passed once under the current rule is not made
  // again.
  void WriteBoundValues(TzkSqlContext* context, std::vector<TzkBoundValue>& bound, bool nonStrict, TzkVariant& value);
};

// ---- UPDATE and DELETE ------------------------------------------------------------------------

class TzkSqlUpdateItem : public TzkSqlColumnDefiner {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlUpdateItem(TzkSqlNode* parent);
  ~TzkSqlUpdateItem() override;

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view text) { name_.Set(text); }
  TzkSqlTokenName& Name() noexcept { return name_; }
  bool Default = false;
  // Absent for DEFAULT and NULL.
  std::unique_ptr<TzkSqlSimpleExpression> Value;
  TzkSqlFieldProxy* Field() const noexcept { return field_; }
  void BindField(TzkSqlFieldProxy* field) noexcept { field_ = field; }

  // The value to store (the expression's, or Empty for DEFAULT and NULL).
  void ComputeValue(TzkSqlContext* context);
  void StoreValue();
  void Unprepare();
  // Notes (after the field is bound and the value's type checked) whether
  // the value is an INTEGER column of `target` plus or minus an integer
  // literal (SET b = b + 1): ComputeValue then reads the column's stored
  // bytes and adds, the expression's own walk kept for NULL-free results
  // outside the 32-bit range (its conversion error stays the one raised).
  void DecideStep(TzkSqlContext* context, TzkSqlTableProxy* target);
  bool Steps() const noexcept { return stepSource_ != nullptr; }

  // Adds the column (with the name's token when it has one) to the owner's
  // column list, the item as its definition.
  void DefineColumn(TzkSqlColumnListOwner* owner) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
  TzkSqlFieldProxy* field_ = nullptr;
  TzkVariant value_;
  // DecideStep's column (nullptr: the expression is evaluated) and the
  // literal's signed amount; both go with the preparation (Unprepare).
  TzkSqlFieldProxy* stepSource_ = nullptr;
  int64_t stepDelta_ = 0;
};

class TzkSqlUpdateList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  // Only update items ("Invalid class typecast").
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlUpdateItem* GetItemAt(int32_t index) const { return static_cast<TzkSqlUpdateItem*>(GetItem(index)); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;

  // The assignment rule for every item with an expression; true when every
  // item passed by its types alone (a misfit lone parameter passes by its
  // NULL value, which the next execution's binding may change).
  bool CheckTypes(TzkSqlContext* context, bool nonStrict);
  // Every value computed, then every value stored into the target's
  // record buffer (the caller writes the record).
  void ApplyToRecord(TzkSqlContext* context, TzkSqlTableProxy& target);
  bool ReferencesTable(const std::string& table);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool Simplify();
  void Unprepare();
};

// What UPDATE and DELETE share: the FROM item, the condition, the row
// builder and the two passes. Not a node class of its own in the stream.
class TzkSqlDataChange : public TzkSqlColumnListOwner {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlDataChange(TzkSqlNode* parent);
  ~TzkSqlDataChange() override;

  // The FROM item (a FROM item held before is freed).
  void SetTable(std::unique_ptr<TzkSqlTableRef> table);
  TzkSqlTableRef* GetTable() const noexcept { return table_.get(); }
  void SetCondition(std::unique_ptr<TzkSqlCondExp> condition);
  TzkSqlCondExp* GetCondition() const noexcept { return condition_.get(); }
  bool IsPrepared() const noexcept { return prepared_; }
  TzkSqlTableProxy* Target() const noexcept { return target_; }

  // A test seam: called once between the collecting pass and the change
  // pass with the collected references.
  using TBetweenPasses = void (*)(void* data, const std::vector<int64_t>& references);
  void SetBetweenPassesHook(TBetweenPasses hook, void* data) noexcept { hook_ = hook, hookData_ = data; }
  // How many executions found their row by the unique key lookup instead
  // of the row builder (diagnostics and tests; see CollectByKey).
  uint64_t KeyedLookupCount() const noexcept { return keyedLookups_; }

  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                  const std::string& name, const std::string& posText, TzkSqlNode* requester,
                                  int32_t depth, bool& isOuterReference, bool raiseIfMissing) override;
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  void Unprepare() override;

 protected:
  // UPDATE's part of the preparation (the SET items), after the table.
  virtual void PrepareItems(TzkSqlContext* context) { static_cast<void>(context); }
  virtual void UnprepareItems() noexcept {}
  // Before the first pass (UPDATE's type checks).
  virtual void BeforeCollect(TzkSqlContext* context) { static_cast<void>(context); }
  // The second pass over the collected references; returns the code and
  // the rows changed.
  virtual TzkErrorCode ChangeRows(TzkSqlContext* context, const std::vector<int64_t>& references,
                                  int32_t& rows) = 0;
  virtual bool IsUpdate() const noexcept = 0;
  // The change pass's locked read of a collected row into the target's
  // record buffer, the write of the buffer and the delete of a row (with
  // its own locked read): by reference (the cursor stays where the
  // collecting pass left it) or through the cursor placed on the row.
  [[nodiscard]] TzkErrorCode ReadForChange(int64_t reference);
  [[nodiscard]] TzkErrorCode WriteChange(int64_t reference);
  [[nodiscard]] TzkErrorCode DeleteChange(int64_t reference);
  // The change pass goes by reference.
  bool IsByRef() const noexcept { return byRef_; }
  // Frees the record locks the statement's target cursor holds: a failed
  // change keeps the lock its locked read took.
  void ReleaseRowLocks() noexcept;
  void AssignBase(const TzkSqlDataChange& source);
  bool BaseEquals(const TzkSqlDataChange& other) const;

  std::unique_ptr<TzkSqlTableRef> table_;
  std::unique_ptr<TzkSqlCondExp> condition_;

 private:
  void DoPrepare(TzkSqlContext* context);
  void DoUnprepare() noexcept;
  static bool CloseRequested(void* data, TzkAbstractCursor* cursor);
  void Collect(TzkSqlContext* context, int32_t& rowsRead, std::vector<int64_t>& references);
  // DELETE without WHERE on a plain table: every record through the
  // cursor's bulk delete instead of the two passes.
  bool DeletesEveryRow() const noexcept;
  [[nodiscard]] TzkErrorCode DeleteEveryRow(int32_t& rowsRead, int32_t& rows);
  static bool CollectRow(void* data, void* references);
  // The collecting pass of a WHERE that is one equality of an integer
  // column with a value that reads no column of the table, the column the
  // one key field of a unique index: DecideKeyedLookup (at preparation)
  // keeps the value, the column and the index; CollectByKey finds the row
  // by one hit search in that index, without the row builder, and answers
  // false (nothing collected) when the execution's value is no key as it
  // is (not an integer, outside the column type's range) or the cursor
  // cannot answer from the index alone: the row builder collects then. The
  // change pass is the same either way (the locked read by reference sees
  // the row as it is then). The decision goes with the preparation: a
  // change of the table's structure unprepares the statement
  // (CloseRequested), and the next preparation decides again.
  void DecideKeyedLookup(TzkSqlContext* context);
  bool CollectByKey(TzkSqlContext* context, int32_t& rowsRead, std::vector<int64_t>& references);

  TzkSqlTableProxy* target_ = nullptr;
  // Made at the first execution, kept until unprepared.
  std::unique_ptr<TzkSqlRowBuilder> builder_;
  bool prepared_ = false;
  TzkSqlCheckedParamTypes paramTypes_;
  TBetweenPasses hook_ = nullptr;
  void* hookData_ = nullptr;
  // The change pass goes by reference (ReadForChange).
  bool byRef_ = false;
  // The keyed lookup (DecideKeyedLookup): value nullptr when none.
  TzkSqlKeyedLookup keyed_;
  // The key value of an execution (one element: the bound of SetRange).
  std::vector<TzkVariant> keyValue_;
  uint64_t keyedLookups_ = 0;
  // The references' room of the last execution, lent to the next one (a
  // statement's row or few by key would allocate it each time); given back
  // only while small (kKeptReferences), so a large change keeps nothing.
  std::vector<int64_t> spareReferences_;
};

class TzkSqlUPDATE : public TzkSqlDataChange {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlUPDATE(TzkSqlNode* parent);
  ~TzkSqlUPDATE() override;

  TzkSqlUpdateList* GetItems() const noexcept { return items_.get(); }
  void SetItems(std::unique_ptr<TzkSqlUpdateList> items);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;

 protected:
  void PrepareItems(TzkSqlContext* context) override;
  void UnprepareItems() noexcept override;
  void BeforeCollect(TzkSqlContext* context) override;
  TzkErrorCode ChangeRows(TzkSqlContext* context, const std::vector<int64_t>& references, int32_t& rows) override;
  bool IsUpdate() const noexcept override { return true; }

 private:
  std::unique_ptr<TzkSqlUpdateList> items_;
  // The items passed the assignment rule by their types at this
  // preparation, under this rule (strict or not): types change only with a
  // new preparation (other parameter types unprepare first).
  bool typesChecked_ = false;
  bool typesCheckedNonStrict_ = false;
};

class TzkSqlDELETE : public TzkSqlDataChange {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDataChange::TzkSqlDataChange;
  ~TzkSqlDELETE() override;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  bool ReferencesTable(const std::string& table) override;
  // Qualifies its unqualified column references with the target's name
  // first.
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;

 protected:
  TzkErrorCode ChangeRows(TzkSqlContext* context, const std::vector<int64_t>& references, int32_t& rows) override;
  bool IsUpdate() const noexcept override { return false; }
};

// Unit steps: the eight node classes for the node stream.
void zksqlDataManipRegisterClasses();
void zksqlDataManipUnregisterClasses() noexcept;
