// Column references and the small name-holding nodes.
//
// TzkSqlFieldRef stands for a name in an expression: a column of a query
// table (name, qualifier.name, outer.qualifier.name), all columns of a
// table (qualifier.*), a local variable, a field of the record a filter or
// CHECK statement runs against (the context's column resolver), or a
// routine call name(arguments). ResolveType settles the meaning once, in
// the precedence column > resolver field > variable > routine, and caches
// type, size, decimals and locale; Unbind forgets it.
//
// Routines are reached through IzkSqlRoutine and a replaceable lookup
// (installed by the statements library; tests install their own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllVariant.h"
#include "zksqlNode.h"
#include "zksqlVariantList.h"

class TzkSqlContext;
class TzkSqlFieldProxy;
class TzkLocaleDescriptor;
class IzkSqlDatabaseLink;
class TzkSqlFieldRef;
class TzkSqlColumnListOwner;
class TzkTypedVariantList;
class TzkSqlTableProxy;

// A built-in or stored routine as a column reference sees it.
class IzkSqlRoutine {
 public:
  // A stored procedure (refused: "Stored procedures can not be called this way").
  virtual bool IsProcedure() const = 0;
  virtual bool IsStoredFunction() const = 0;
  // 3: modifies data.
  virtual int32_t DataAccessKind() const = 0;
  virtual bool ReturnsTable() const = 0;
  virtual TzkLocaleDescriptor* Locale() const = 0;
  virtual int32_t ParamCount() const = 0;
  virtual TzkFieldType ParamType(int32_t index) const = 0;
  // 0 the declared result, 1 as the first argument, 2 as the second.
  virtual int32_t ResultTypeKind() const = 0;
  virtual TzkFieldType ResultType() const = 0;
  virtual int32_t ResultSize() const = 0;
  virtual int32_t ResultDecimals() const = 0;
  // Passes the first argument through (LOWER, UPPER, OPTION).
  virtual bool PassesFirstArgument() const { return false; }
  virtual bool IsSimpleValue() const { return true; }
  // The result size of this call, asked once per reference after its type
  // is resolved (routines whose size follows their arguments). The routine
  // may be shared by many statements and threads: it answers the size and
  // keeps nothing; the reference keeps the answer.
  virtual int32_t BindArguments(TzkSqlFieldRef& reference, TzkSqlContext* context) {
    (void)reference, (void)context;
    return ResultSize();
  }
  // Binds a stored function to the statement's database.
  virtual void SetDatabase(IzkSqlDatabaseLink* database) { (void)database; }
  virtual void Call(TzkTypedVariantList* arguments, TzkSqlFieldRef& reference, TzkVariant& result,
                    TzkSqlContext* context) = 0;
  // The reference gives up its hold on the routine.
  virtual void Release() noexcept {}
  // A table-valued function called from a FROM item: its result table,
  // owned by the caller (`arguments`: one value per parameter). The stored
  // functions implement it; the base raises.
  virtual std::unique_ptr<TzkSqlTableProxy> OpenTableResult(const std::vector<TzkVariant>& arguments,
                                                            TzkSqlContext* context, TzkSqlNode* owner);

 protected:
  ~IzkSqlRoutine() = default;
};

// The routine named `name`, through the database's resolver hub (or the
// process-wide one without database); nullptr when none.
using TzkSqlRoutineLookup = IzkSqlRoutine* (*)(IzkSqlDatabaseLink* database, const std::string& name);
TzkSqlRoutineLookup zkSqlSetRoutineLookup(TzkSqlRoutineLookup lookup) noexcept;
// The installed lookup's answer.
IzkSqlRoutine* zkSqlLookupRoutine(IzkSqlDatabaseLink* database, const std::string& name);

// What a column reference asks of its arguments (simple expressions of the
// expression unit; the routine resolvers' start-up step installs these with
// the routine lookup; a null member answers NULL / nullptr / false /
// nothing).
class TzkSqlTableProxy;
struct TzkSqlArgumentOps {
  void (*Evaluate)(TzkSqlNode* argument, TzkSqlContext* context, TzkVariant& value) = nullptr;
  TzkLocaleDescriptor* (*Locale)(TzkSqlNode* argument, TzkSqlContext* context) = nullptr;
  bool (*IsSimpleValue)(TzkSqlNode* argument, TzkSqlContext* context, bool allowColumns) = nullptr;
  bool (*HasColumnReference)(TzkSqlNode* argument) = nullptr;
  bool (*IsAggregateValue)(TzkSqlNode* argument, bool flag) = nullptr;
  bool (*DependsOnTable)(TzkSqlNode* argument, TzkSqlContext* context, TzkSqlTableProxy* table) = nullptr;
  bool (*IsColumnOfTable)(TzkSqlNode* argument, TzkSqlContext* context, TzkSqlTableProxy* table, bool raiseErrors,
                          bool throughFunctions, bool& direct, TzkSqlFieldProxy*& field) = nullptr;
  bool (*ReferencesTable)(TzkSqlNode* argument, const std::string& table) = nullptr;
  bool (*ReferencesColumn)(TzkSqlNode* argument, const std::string& table, const std::string& column) = nullptr;
  void (*Unprepare)(TzkSqlNode* argument) = nullptr;
};
// Installs the operations; returns the previous set.
TzkSqlArgumentOps zkSqlSetArgumentOps(const TzkSqlArgumentOps& ops) noexcept;

// The argument-type rule of routine calls and the store / compare rule of
// column references (by the low 7 bits of the declared / own type).
bool zkSqlArgumentTypeAccepted(int declared, int actual);
bool zkSqlStoreTypeAccepted(int own, int value, bool nonStrict);

// The session property "NONSTRICTASSIGNMENT" of the statement's database is
// "1" (through the database link's server database and its parents).
bool zkSqlNonStrictAssignment(IzkSqlDatabaseLink* database);

class TzkSqlFieldRef : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlFieldRef(TzkSqlNode* parent);
  ~TzkSqlFieldRef() override;

  void AddArgument(std::unique_ptr<TzkSqlNode> expression);
  TzkSqlNode* GetArgument(int32_t index) const { return arguments_.at(static_cast<size_t>(index)).get(); }
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(arguments_.size()); }

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name);
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetQualifier() const { return qualifier_.Get(); }
  void SetQualifier(std::string_view qualifier) { qualifier_.Set(qualifier); }
  void SetQualifierToken(const TToken* token) noexcept { qualifier_.SetToken(token); }
  std::string GetOuterQualifier() const { return outerQualifier_.Get(); }
  void SetOuterQualifier(std::string_view qualifier) { outerQualifier_.Set(qualifier); }
  void SetOuterQualifierToken(const TToken* token) noexcept { outerQualifier_.SetToken(token); }
  std::string GetNamePositionText() const { return name_.PosText(); }
  bool IsNameQuoted() const;
  bool IsStar() const noexcept { return star_; }
  void SetStar(bool star) noexcept { star_ = star; }
  void SetNoRoutineLookup(bool on) noexcept { noRoutineLookup_ = on; }

  // Settles the meaning once: a resolved reference answers inline (its
  // type, size and field questions ask this every time).
  void ResolveType(TzkSqlContext* context, bool raiseErrors) {
    if (!resolved_) Resolve(context, raiseErrors);
  }
  bool IsResolved() const noexcept { return resolved_; }
  TzkSqlFieldProxy* GetFieldProxy(TzkSqlContext* context, bool raiseErrors);
  // The field GetFieldProxy answers once resolved to a column (nullptr when
  // not resolved yet, or resolved to a variable, routine or callback
  // column): what a row loop may read without resolving again.
  TzkSqlFieldProxy* ResolvedFieldProxy() const noexcept {
    return resolved_ && !isVariable_ && !routine_ && callbackField_ == -1 ? fieldProxy_ : nullptr;
  }
  void SetFieldProxy(TzkSqlFieldProxy* proxy) noexcept { fieldProxy_ = proxy; }
  // Resolved to `proxy` without asking the parents (the column references
  // a join builds for its merged pairs).
  void BindToField(TzkSqlFieldProxy* proxy);
  // Made by star expansion (one item per column of a table).
  bool IsGenerated() const noexcept { return generated_; }
  void SetGenerated(bool on) noexcept { generated_ = on; }
  TzkFieldType GetType(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value);
  bool IsNull(TzkSqlContext* context);
  TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  bool IsVariable(TzkSqlContext* context, std::string& name);
  bool IsSimpleValue(TzkSqlContext* context, bool allowColumns);
  bool IsOuterReference(TzkSqlContext* context);
  bool HasColumnReference();
  bool IsCorrelated(TzkSqlContext* context);
  bool IsAggregateValue(bool flag);
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  bool IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool raiseErrors, bool throughFunctions,
                       bool& direct, TzkSqlFieldProxy*& field);
  int32_t CallbackFieldIndex() const noexcept { return callbackField_; }
  IzkSqlRoutine* Routine() const noexcept { return routine_; }
  // UPPER(x): x; "UPPER expression is empty" for UPPER().
  bool IsUpperOf(TzkSqlNode*& expression);
  bool ReferencesTable(const std::string& table) const;
  bool ReferencesColumn(const std::string& table, const std::string& column) const;
  bool CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) const;
  void Unbind();
  void FreeArguments() noexcept;
  std::string GetSQLName(bool withQualifier, bool quote) const;

  // Checks that an argument of type `actual` may be passed for a parameter
  // declared `declared` (raises the formal/actual mismatch text).
  void CheckArgumentType(TzkFieldType declared, TzkFieldType actual, const TzkSqlNode& argument) const;
  // Checks that a value of `valueType` may be stored into or compared with
  // the referenced value (RaiseTypeMismatch).
  void CheckType(TzkSqlContext* context, TzkFieldType valueType);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  void Resolve(TzkSqlContext* context, bool raiseErrors);
  void ReleaseRoutine() noexcept;
  // Looks an unqualified, unquoted name up as a routine and checks the call
  // (kind, select-list rules, argument count and types); sets routine_ and
  // the result description, or leaves routine_ null when none is found.
  void BindRoutine(TzkSqlContext* context, const std::string& name, const std::string& where);
  void CallRoutine(TzkSqlContext* context, TzkVariant& value);
  IzkSqlDatabaseLink* OwnerDatabase() const;

  TzkSqlTokenName name_;
  TzkSqlTokenName qualifier_;
  TzkSqlTokenName outerQualifier_;
  std::vector<std::unique_ptr<TzkSqlNode>> arguments_;
  TzkRef<TzkTypedVariantList> argumentValues_;
  TzkSqlFieldProxy* fieldProxy_ = nullptr;
  IzkSqlRoutine* routine_ = nullptr;
  TzkLocaleDescriptor* locale_ = nullptr;
  int32_t size_ = 0;
  int32_t decimals_ = 0;
  int32_t callbackField_ = -1;
  TzkFieldType type_ = zktBoolean;
  bool resolved_ = false;
  bool generated_ = false;
  bool sizeBound_ = false;  // size_ holds the routine's answer for this call
  bool star_ = false;
  bool isVariable_ = false;
  bool outerReference_ = false;
  bool noRoutineLookup_ = false;
  bool nameQuoted_ = false;
};

// A column name (column definitions, constraint and index columns, aliases).
class TzkSqlColumn : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetPositionText() const { return name_.PosText(); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
};

// A target column of INSERT.
class TzkSqlInsertItem : public TzkSqlColumnDefiner {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlColumnDefiner::TzkSqlColumnDefiner;
  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }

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
};

// Table qualifier and column name: the base of GROUP BY and ORDER BY
// columns (their copy, equality, text and walk are their own).
class TzkSqlBaseColumn : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  std::string GetColumnName() const { return column_.Get(); }
  void SetColumnName(std::string_view name) { column_.Set(name); }
  void SetColumnToken(const TToken* token) noexcept { column_.SetToken(token); }
  std::string GetTableName() const { return table_.Get(); }
  void SetTableName(std::string_view name) { table_.Set(name); }
  void SetTableToken(const TToken* token) noexcept { table_.SetToken(token); }
  std::string GetPositionText() const { return column_.PosText(); }
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;

 protected:
  TzkSqlTokenName column_;
  TzkSqlTokenName table_;
};

// Raise the temporary-name messages unless the token's unquoted text
// starts with "###" (global) or "#" (local).
void zkCheckGlobalTempTableName(const TToken* token);
void zkCheckLocalTempTableName(const TToken* token);
void zkCheckGlobalTempTableNameText(std::string_view name);
void zkCheckLocalTempTableNameText(std::string_view name);
