// The factor kinds over aggregates, special forms and scalar sub-queries
// (part of unit zksqlCondExp); the special-form base is zksqlSimpleFunc.
//
//   TzkSqlFacAgg   an aggregate (COUNT, SUM, ...) read per group
//   TzkSqlFacFunc  a special form (CASE, CAST, COALESCE, ...), a
//                  TzkSqlSimpleFunc
//   TzkSqlFacSub   a scalar sub-query
//
// The aggregate node and the SELECT are reached through interfaces
// (IzkSqlAggregateOperand here, IzkSqlQueryOperand in the base), so these
// factors include neither the aggregate's accumulators nor the query
// engine. Their stream body is every factor's: Int32 operator, Boolean
// negated, the operand node; reading checks that the operand answers the
// kind's interface (EInvalidCast otherwise).
#pragma once

#include <string>

#include "zksqlExprNodes.h"
#include "zksqlSimpleFunc.h"

class IzkSqlQueryOperand;

// ---- Aggregate operand --------------------------------------------------------------

// What the aggregate factor asks of its aggregate node (a TzkSqlNode that
// also implements this interface; its type, size and decimals are the node's
// own). The node's accumulator is driven by the query engine; the factor
// only reads the current group's result.
class IzkSqlAggregateOperand {
 public:
  // The result of the current group (integer 0 without an accumulator).
  virtual void GetAggregateValue(TzkVariant& value) = 0;
  // The column name: function name, "(", "DISTINCT " when distinct, the
  // argument's name, ")".
  virtual std::string GetAggregateColumnName() = 0;
  virtual void CheckAggregateType(TzkSqlContext* context, TzkFieldType target) = 0;
  virtual const TzkLocaleDescriptor* GetAggregateLocale(TzkSqlContext* context) = 0;
  virtual bool AggregateDependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) = 0;
  virtual bool AggregateReferencesTable(const std::string& tableName) = 0;
  virtual bool AggregateReferencesColumn(const std::string& tableName, const std::string& columnName) = 0;
  virtual bool AggregateIsCorrelated(TzkSqlContext* context) = 0;
  virtual bool SimplifyAggregate() = 0;
  virtual void UnprepareAggregate() = 0;

 protected:
  ~IzkSqlAggregateOperand() = default;
};

// The node's aggregate interface; nullptr for a node that is no aggregate.
IzkSqlAggregateOperand* zkSqlAsAggregate(TzkSqlNode* node) noexcept;

// ---- Factor kinds ---------------------------------------------------------------------

// An aggregate: never static (its value changes per group), an aggregate
// value in either sense.
class TzkSqlFacAgg : public TzkSqlFac {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlFac::TzkSqlFac;

  IzkSqlAggregateOperand* Aggregate() const noexcept { return zkSqlAsAggregate(operand_.get()); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  bool IsAggregateValue(bool) override { return true; }
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool Simplify() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  std::string GetName(TzkSqlContext* context) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override { return operand_->GetSize(context); }
  int32_t GetDecimals(TzkSqlContext* context) override { return operand_->GetDecimals(context); }
  void Unprepare() override;

 protected:
  void GetOperandValue(TzkSqlContext* context, TzkVariant& value) override;
};

// A special form: static when the form is.
class TzkSqlFacFunc : public TzkSqlFac {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlFac::TzkSqlFac;

  TzkSqlSimpleFunc* Function() const noexcept { return static_cast<TzkSqlSimpleFunc*>(operand_.get()); }
  // The factor itself (the special-form question of the optimizer).
  bool AsFunction(TzkSqlFacFunc*& factor) override {
    factor = this;
    return true;
  }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override { return Function()->IsAggregateValue(strict); }
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool Simplify() override { return Function()->Simplify(); }
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  std::string GetName(TzkSqlContext* context) override { return Function()->GetName(context); }
  bool IsSimpleValue(bool allowColumns) override { return Function()->IsSimpleValue(allowColumns); }
  bool IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool& exact,
                       TzkSqlFieldProxy*& field) override;
  bool IsConstant() override { return Function()->IsConstant(); }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override { return Function()->IsCorrelated(context); }
  int32_t GetSize(TzkSqlContext* context) override { return Function()->GetSize(context); }
  int32_t GetDecimals(TzkSqlContext* context) override { return Function()->GetDecimals(context); }
  void Unprepare() override;

 protected:
  void GetOperandValue(TzkSqlContext* context, TzkVariant& value) override;
  const TzkClassInfo& OperandClass() const override;
};

// A scalar sub-query: NULL without a row, else the first column of the only
// row (the query raises for a second row or a second column). Never static:
// the query runs for every evaluation.
class TzkSqlFacSub : public TzkSqlFac {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlFac::TzkSqlFac;

  IzkSqlQueryOperand* Query() const noexcept;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void EmitSQL(TzkWideString& text) const override;
  void ResolveType(TzkSqlContext* context) override;
  // Prepares the sub-query (without the single-column check); the expected
  // type is not checked.
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool Simplify() override;
  // Whether the sub-query reads the table (by its alias, else its name).
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  std::string GetName(TzkSqlContext*) override { return "SUB"; }
  bool HasCorrelatedSubquery(TzkSqlContext* context) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  void Unprepare() override;

 protected:
  void GetOperandValue(TzkSqlContext* context, TzkVariant& value) override;
};
