// IN, EXISTS, UNIQUE and MATCH (part of unit zksqlCondExp): the predicates
// that test a value against a value list or a sub-query, or test a
// sub-query itself. Sub-queries are reached only through
// IzkSqlQueryOperand (the query node answers AsQueryOperand).
//
// IN compares like "=": CompareValues with both locales (single precision
// when the value or an element is a Single), so x IN (a) agrees with x = a.
// For a non-NULL value IN is never UNKNOWN: NULL items (and NULL rows of a
// sub-query) are skipped, so 2 NOT IN (1, NULL) is TRUE. A NULL value gives
// NULL. MATCH of a NULL value is TRUE.
//
// Node stream bodies:
//   TzkSqlCPIn      node Operand; node Value
//   TzkSqlInSimple  Boolean Negated; node Items (a node list of simple
//                   expressions)
//   TzkSqlInSub     Boolean Negated; node Query
//   TzkSqlCPExists  node Query
//   TzkSqlCPUnique  node Query
//   TzkSqlCPMatch   Int32 Kind (0-2); Boolean Unique; optional node Value;
//                   optional node Query
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksqlPredicates.h"

class IzkSqlQueryOperand;

inline constexpr const char* SSqlInSingleColumn = "Error in IN clause: Single-column query expected";

// The operand of IN: a value list or a sub-query.
class TzkSqlIn : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;

  bool Negated = false;

  // True when the operand drives a key relation (operator IN).
  virtual bool GetKeyRelation(TzkSqlContext* context, bool& nullRelation, TzkSqlRelOp& op) = 0;
  virtual void CheckType(TzkSqlContext* context, TzkFieldType type) = 0;
  // Called by the predicate's preparation with the tested value's type and
  // locale.
  virtual void Prepare(TzkSqlContext* context, TzkFieldType valueType, const TzkLocaleDescriptor* valueLocale) = 0;
  // (found) exclusive-or Negated; `value` is not NULL. `trim`: the value is
  // a text trimmed of its blanks; text items are trimmed alike.
  virtual bool Contains(TzkSqlContext* context, const TzkVariant& value, bool trim) = 0;
  virtual bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) = 0;
  virtual bool HasCorrelatedSubquery(TzkSqlContext* context) = 0;
  virtual bool IsValidFilter() = 0;
  virtual bool ReferencesTable(const std::string& tableName) = 0;
  virtual bool ReferencesColumn(const std::string& tableName, const std::string& columnName) = 0;
  virtual bool IsCorrelated(TzkSqlContext* context) = 0;
  virtual bool BlocksOrDistribution() = 0;
  virtual bool Simplify() = 0;
  virtual void Unprepare() = 0;

  int32_t GetDecimals(TzkSqlContext*) override { return 0; }
  int32_t GetSize(TzkSqlContext*) override { return 0; }
};

class TzkSqlInSimple : public TzkSqlIn {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlInSimple(TzkSqlNode* parent);
  ~TzkSqlInSimple() override;

  // Owned items, each a TzkSqlSimpleExpression.
  TzkSqlNodeList& Items() const noexcept { return *items_; }
  TzkSqlSimpleExpression* Item(int32_t index) const;
  void AddItem(std::unique_ptr<TzkSqlSimpleExpression> item);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  // The first item's type (NULL literals skipped).
  TzkFieldType GetType(TzkSqlContext* context) override;

  bool GetKeyRelation(TzkSqlContext* context, bool& nullRelation, TzkSqlRelOp& op) override;
  void CheckType(TzkSqlContext* context, TzkFieldType type) override;
  void Prepare(TzkSqlContext* context, TzkFieldType valueType, const TzkLocaleDescriptor* valueLocale) override;
  bool Contains(TzkSqlContext* context, const TzkVariant& value, bool trim) override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  bool HasCorrelatedSubquery(TzkSqlContext*) override { return false; }
  bool IsValidFilter() override { return true; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool BlocksOrDistribution() override { return false; }
  bool Simplify() override;
  void Unprepare() override;
  // Every item is a simple value.
  bool IsSimpleValue(bool allowColumns);

 private:
  std::unique_ptr<TzkSqlNodeList> items_;
  std::vector<const TzkLocaleDescriptor*> itemLocales_;
  const TzkLocaleDescriptor* valueLocale_ = nullptr;
  TzkSqlCompareOptions options_;
  bool prepared_ = false;
  TzkVariant item_;
};

class TzkSqlInSub : public TzkSqlIn {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlIn::TzkSqlIn;
  ~TzkSqlInSub() override;

  std::unique_ptr<TzkSqlNode> Query;  // answers AsQueryOperand
  // Set while the nested-loop driver walks the sub-query's values as key
  // ranges: every value is then a member.
  bool RangeDriven = false;

  IzkSqlQueryOperand& Operand() const;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  // The first result column's type.
  TzkFieldType GetType(TzkSqlContext* context) override;

  // A key relation only when not negated and uncorrelated.
  bool GetKeyRelation(TzkSqlContext* context, bool& nullRelation, TzkSqlRelOp& op) override;
  void CheckType(TzkSqlContext* context, TzkFieldType type) override;
  void Prepare(TzkSqlContext* context, TzkFieldType valueType, const TzkLocaleDescriptor* valueLocale) override;
  bool Contains(TzkSqlContext* context, const TzkVariant& value, bool trim) override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  bool HasCorrelatedSubquery(TzkSqlContext* context) override;
  bool IsValidFilter() override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool BlocksOrDistribution() override { return true; }
  bool Simplify() override;
  void Unprepare() override;

 private:
  const TzkLocaleDescriptor* valueLocale_ = nullptr;
};

class TzkSqlCPIn : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPIn() override;

  std::unique_ptr<TzkSqlSimpleExpression> Value;
  std::unique_ptr<TzkSqlIn> Operand;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  // Static when the value and the operand are; a static NULL value stays
  // NULL (UNKNOWN).
  void CheckStatic(TzkSqlContext* context) override;

  // Comparison types with the operand's element type as the left type.
  void Prepare(TzkSqlContext* context) override;
  // Operator IN with no value expression: the driver reads the list or the
  // query from the operand.
  bool GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                      TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) override;
  void FreeOperands() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  std::string GetName() override { return "COND"; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  bool IsTableRestriction(TzkSqlContext* context, TzkSqlTableProxy* table, std::string& fieldName) override;
  bool HasCorrelatedSubquery(TzkSqlContext* context) override { return Operand->HasCorrelatedSubquery(context); }
  bool IsSimpleValue(TzkSqlContext*, bool allowColumns) override { return Value->IsSimpleValue(allowColumns); }
  bool IsValidFilter() override { return Operand->IsValidFilter(); }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool BlocksOrDistribution() override { return Operand->BlocksOrDistribution(); }
  bool RestrictsAlias(const std::string& alias) const override;
  bool Simplify() override { return Value->Simplify() || Operand->Simplify(); }
  void Unprepare() override;
  void BindLocale(TzkSqlContext* context) override { Value->GetType(context); }

 private:
  TzkVariant staticValue_;
  TzkVariant v_;
  bool trim_ = false;
};

class TzkSqlCPExists : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPExists() override;

  std::unique_ptr<TzkSqlNode> Query;  // answers AsQueryOperand

  IzkSqlQueryOperand& QueryOperand() const;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  void FreeOperands() override { Query.reset(); }
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  std::string GetName() override { return "EXISTS"; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool HasCorrelatedSubquery(TzkSqlContext* context) override;
  bool IsSimpleValue(TzkSqlContext*, bool) override { return false; }
  // Not for a sub-query that refers to the outer row.
  bool IsValidFilter() override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool BlocksOrDistribution() override;
  bool Simplify() override;
  void Unprepare() override;
  void BindLocale(TzkSqlContext*) override {}
};

class TzkSqlCPUnique : public TzkSqlCPExists {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCPExists::TzkSqlCPExists;

  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void EmitSQL(TzkWideString& text) const override;
  std::string GetName() override { return "UNIQUE"; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool HasCorrelatedSubquery(TzkSqlContext*) override { return true; }
  bool IsValidFilter() override { return true; }
  bool BlocksOrDistribution() override { return true; }
};

enum TzkSqlMatchKind : int32_t { mkNone = 0, mkPartial = 1, mkFull = 2 };

class TzkSqlCPMatch : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPMatch() override;

  int32_t Kind = mkNone;
  bool Unique = false;
  std::unique_ptr<TzkSqlSimpleExpression> Value;  // may be absent
  std::unique_ptr<TzkSqlNode> Query;              // answers AsQueryOperand; may be absent

  IzkSqlQueryOperand& QueryOperand() const;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  // The query prepared as a one-column operand.
  void Prepare(TzkSqlContext* context) override;
  void FreeOperands() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  std::string GetName() override { return "MATCH"; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool HasCorrelatedSubquery(TzkSqlContext* context) override { return IsCorrelated(context); }
  bool IsSimpleValue(TzkSqlContext*, bool allowColumns) override;
  bool IsValidFilter() override { return true; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool BlocksOrDistribution() override { return true; }
  bool Simplify() override;
  void Unprepare() override;
  void BindLocale(TzkSqlContext* context) override;

 private:
  TzkVariant v_;
};
