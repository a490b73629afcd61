// Predicates (part of unit zksqlCondExp): the node inside a condition
// factor that yields a truth value. A predicate's value is an SQL value:
// a Boolean for TRUE and FALSE, NULL for UNKNOWN.
//
//   TzkSqlCPSimple     comparison, comparison with ALL/ANY of a query, or a
//                      bare Boolean expression (operator 0)
//   TzkSqlCPBetween    [NOT] BETWEEN, comparing like its split form
//   TzkSqlCPIs         IS [NOT] NULL/TRUE/FALSE/UNKNOWN; IS NULL on a plain
//                      column turns into a field filter (a mode, so a
//                      prepared tree streams only registered classes)
//
// Node stream bodies:
//   TzkSqlCPSimple        node Left; Int32 operator (0-10); Int32 1 + node
//                         Right or Int32 0; Int32 1 + node AllOrAny or Int32 0
//   TzkSqlAllOrAnyClause  Boolean All; node Query (a query operand)
//   TzkSqlCPBetween       Boolean Negated; node Value, LowBound, HighBound
//   TzkSqlCPIs            Int32 Kind (0-3); node Value; Boolean Negated
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksqlExprNodes.h"
#include "zksqlNativeComparers.h"
#include "zksqlTypedCompare.h"
#include "zksqlValueCompare.h"

class IzkSqlQueryOperand;

// The rule of ALL and ANY over the first column of a query's rows, which
// every query operand keeps: each row compared with `left` under `op`
// through CompareValues (leftLocale, rowLocale), independent of row order.
// ALL: FALSE when some non-NULL row fails, else NULL when some row is NULL,
// else TRUE. ANY: TRUE when some row holds, else NULL when some row is
// NULL, else FALSE. A NULL `left` gives NULL unless there are no rows.
void zkSqlCompareAllAny(bool all, TzkSqlRelOp op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                        const TzkLocaleDescriptor* rowLocale, const std::vector<TzkVariant>& rows,
                        TzkVariant& result);

inline constexpr const char* SSqlIsUnknownNeedsBoolean =
    "Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression";
inline constexpr const char* SSqlInternalError = "Internal error";

class TzkSqlCP : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;

  int32_t GetDecimals(TzkSqlContext*) override { return 0; }
  int32_t GetSize(TzkSqlContext*) override { return 1; }
  TzkFieldType GetType(TzkSqlContext*) override { return zktBoolean; }
  void CheckStatic(TzkSqlContext* context) override;

  virtual void Prepare(TzkSqlContext*) { prepared_ = true; }
  // The predicate as a key relation of `table`: the operator and the value
  // expression compared with the table's column (`nullRelation` for IS NULL).
  virtual bool GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                              TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field);
  virtual void CheckType(TzkSqlContext* context, TzkFieldType expected);
  virtual void FreeOperands() = 0;
  virtual bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) = 0;
  virtual std::string GetName() = 0;
  virtual const TzkLocaleDescriptor* GetLocale(TzkSqlContext*) { return nullptr; }
  virtual void GetValue(TzkSqlContext* context, TzkVariant& value) = 0;
  // The value as a truth (NULL is UNKNOWN; a cleared value FALSE), for
  // conditions; predicates override it to skip the Boolean value.
  virtual TzkSqlTruth GetTruth(TzkSqlContext* context);
  virtual bool HasBooleanValue(TzkSqlContext*) { return true; }
  virtual bool IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table);
  // ---- Optimiser queries (zksqlPredicateQueries.cpp; base: false) ----
  // first-table column = second-table column, in either order; the fields.
  virtual bool IsJoinRelation(TzkSqlContext* context, TzkSqlTableProxy* first, TzkSqlTableProxy* second,
                              TzkSqlFieldProxy*& firstField, TzkSqlFieldProxy*& secondField);
  // A restriction of `table` alone that rejects NULL: a plain column naming
  // a field of the table (unqualified, or qualified with its name or alias)
  // against a simple value without columns; the field's name.
  virtual bool IsTableRestriction(TzkSqlContext* context, TzkSqlTableProxy* table, std::string& fieldName);
  // Points the predicate's plain column at `table`.`column`.
  virtual bool RetargetColumn(const std::string& table, const std::string& column);
  virtual bool HasCorrelatedSubquery(TzkSqlContext* context) = 0;
  virtual bool IsSimpleValue(TzkSqlContext* context, bool allowColumns) = 0;
  virtual bool IsValidFilter() = 0;
  virtual bool ReferencesTable(const std::string& tableName) = 0;
  virtual bool ReferencesColumn(const std::string& tableName, const std::string& columnName) = 0;
  virtual bool IsCorrelated(TzkSqlContext* context) = 0;
  virtual bool BlocksOrDistribution() { return false; }
  // Whether the predicate restricts the FROM item `alias` by itself: one
  // of its operands a plain column qualified with the alias, compared with
  // something that is not a plain column (zksqlRestrictsAlias.cpp).
  virtual bool RestrictsAlias(const std::string& alias) const;
  virtual bool Simplify() = 0;
  virtual void Unprepare() { prepared_ = false; }
  virtual void BindLocale(TzkSqlContext* context) = 0;

  bool Prepared() const noexcept { return prepared_; }

 protected:
  bool prepared_ = false;

 private:
  TzkVariant truthWork_;
};

// ALL or ANY of a query: the query node must answer AsQueryOperand.
class TzkSqlAllOrAnyClause : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;

  bool All = true;
  std::unique_ptr<TzkSqlNode> Query;

  IzkSqlQueryOperand& Operand() const;
  void Evaluate(TzkSqlContext* context, TzkSqlRelOp op, const TzkVariant& left,
                const TzkLocaleDescriptor* leftLocale, TzkVariant& result);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlCPSimple : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPSimple() override;

  std::unique_ptr<TzkSqlSimpleExpression> Left;
  std::unique_ptr<TzkSqlSimpleExpression> Right;
  TzkSqlRelOp Operator = roNone;
  std::unique_ptr<TzkSqlAllOrAnyClause> AllOrAny;
  const TToken* OperatorToken = nullptr;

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
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override;

  void Prepare(TzkSqlContext* context) override;
  bool GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                      TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) override;
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  void FreeOperands() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  std::string GetName() override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  TzkSqlTruth GetTruth(TzkSqlContext* context) override;
  bool HasBooleanValue(TzkSqlContext* context) override;
  bool IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  bool IsJoinRelation(TzkSqlContext* context, TzkSqlTableProxy* first, TzkSqlTableProxy* second,
                      TzkSqlFieldProxy*& firstField, TzkSqlFieldProxy*& secondField) override;
  bool IsTableRestriction(TzkSqlContext* context, TzkSqlTableProxy* table, std::string& fieldName) override;
  bool RetargetColumn(const std::string& table, const std::string& column) override;
  bool HasCorrelatedSubquery(TzkSqlContext* context) override;
  bool IsSimpleValue(TzkSqlContext* context, bool allowColumns) override;
  bool IsValidFilter() override { return true; }
  bool RestrictsAlias(const std::string& alias) const override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  void Unprepare() override;
  void BindLocale(TzkSqlContext* context) override;

  // A bare Boolean expression (no operator).
  bool IsBareBoolean() const noexcept { return Operator == roNone; }
  // The comparison text of type errors: position, "(", left, ", ", right, ")".
  std::string ComparisonText() const;
  // The comparer of two stored fields chosen at preparation (= and <> of
  // two plain fields of one type); nullptr otherwise.
  const TzkSqlNativeComparer* NativeComparer() const noexcept { return nativeComparer_.get(); }

 private:
  void ChooseNativeComparer(TzkSqlContext* context);
  void ChooseTypedCompare(TzkSqlContext* context);

  std::unique_ptr<TzkSqlNativeComparer> nativeComparer_;
  // A column against a fixed operand (either side), compared typed where
  // the pair is served (zksqlTypedCompare).
  TzkSqlStoredColumn typedColumn_;
  TzkSqlFixedOperand typedOperand_;
  bool typedMirrored_ = false;
  TzkVariant staticValue_;
  TzkVariant left_;
  TzkVariant right_;
  const TzkLocaleDescriptor* leftLocale_ = nullptr;
  const TzkLocaleDescriptor* rightLocale_ = nullptr;
  TzkSqlCompareOptions options_;
};

class TzkSqlCPBetween : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPBetween() override;

  bool Negated = false;
  std::unique_ptr<TzkSqlSimpleExpression> Value;
  std::unique_ptr<TzkSqlSimpleExpression> LowBound;
  std::unique_ptr<TzkSqlSimpleExpression> HighBound;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;

  // Bounds accept the value's type; locales checked and trim flags taken
  // as for the comparisons (value, low) and (value, high).
  void Prepare(TzkSqlContext* context) override;
  void FreeOperands() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  std::string GetName() override { return "BETWEEN"; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  // A column between fixed bounds answers typed where the pairs are served.
  TzkSqlTruth GetTruth(TzkSqlContext* context) override;
  bool HasCorrelatedSubquery(TzkSqlContext* context) override;
  bool IsSimpleValue(TzkSqlContext* context, bool allowColumns) override;
  bool IsValidFilter() override { return true; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  void Unprepare() override;
  void BindLocale(TzkSqlContext* context) override;

 private:
  // NULL (unknown), else the Boolean; a static NULL stays NULL.
  TzkVariant staticValue_;
  TzkVariant v_, low_, high_;
  TzkSqlCompareOptions lowOptions_, highOptions_;
  const TzkLocaleDescriptor* valueLocale_ = nullptr;
  const TzkLocaleDescriptor* lowLocale_ = nullptr;
  const TzkLocaleDescriptor* highLocale_ = nullptr;
  TzkSqlStoredColumn typedColumn_;
  TzkSqlFixedOperand typedLow_, typedHigh_;
};

enum TzkSqlIsKind : int32_t { ikNull = 0, ikTrue = 1, ikFalse = 2, ikUnknown = 3 };

class TzkSqlCPIs : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPIs() override;

  int32_t Kind = ikNull;
  std::unique_ptr<TzkSqlSimpleExpression> Value;
  bool Negated = false;

  // The field-filter mode: IS [NOT] NULL read from the bound column's field
  // proxy (set by the condition factor's static check).
  void SetFieldFilter(bool on) noexcept {
    fieldFilter_ = on;
    field_ = nullptr;
  }
  bool IsFieldFilter() const noexcept { return fieldFilter_; }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;

  void Prepare(TzkSqlContext* context) override;
  bool GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                      TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) override;
  void FreeOperands() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  std::string GetName() override { return "IS"; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  bool HasCorrelatedSubquery(TzkSqlContext* context) override;
  bool IsSimpleValue(TzkSqlContext* context, bool allowColumns) override;
  bool IsValidFilter() override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  void Unprepare() override;
  void BindLocale(TzkSqlContext* context) override;

 private:
  // The key value (NULL or a truth literal), made on first use.
  TzkSqlSimpleExpression* KeyValue();

  std::unique_ptr<TzkSqlSimpleExpression> keyValue_;
  bool staticTruth_ = false;
  bool fieldFilter_ = false;
  TzkSqlFieldProxy* field_ = nullptr;
  TzkVariant work_;
};
