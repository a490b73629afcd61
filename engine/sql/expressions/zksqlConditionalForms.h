// CASE, COALESCE, NULLIF and SYSTEM_ROW# (part of unit zksqlCondExp).
//
// A simple CASE and NULLIF compare like "=" (CompareValues with both
// locales, single precision when either side is a Single), so CASE x WHEN
// 'ABC' agrees with x = 'ABC'; a NULL operand or WHEN value never matches.
// CASE takes its type from the branches that have a result (Boolean only
// when none has); COALESCE over numeric types combines them through the
// result-type table.
//
// Node stream bodies:
//   TzkSqlsfCase            optional node operand, optional node searched
//                           branches, optional node simple branches,
//                           optional node ELSE value
//   TzkSqlWhenClause        node condition; optional node result
//   TzkSqlSimpleWhenClause  node value; optional node result
//   branch lists            Int32 count, the branches
//   TzkSqlsfCoalesce        Int32 count, the argument nodes
//   TzkSqlsfNullIf          node first; node second
//   TzkSqlsfSystemRow       nothing
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksqlConditions.h"
#include "zksqlSimpleFunc.h"
#include "zksqlValueCompare.h"

inline constexpr const char* SSqlCaseTypeMismatch = "Error: Type mismatch between cases in CASE statement";
inline constexpr const char* SSqlIncompatibleLocalesExpr = "Incompatible locales in expression:%s";

// A searched branch: WHEN condition THEN result (no result: THEN NULL).
class TzkSqlWhenClause : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;
  ~TzkSqlWhenClause() override;

  std::unique_ptr<TzkSqlCondExp> Condition;
  std::unique_ptr<TzkSqlSimpleExpression> Result;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  // Static when the condition is and the result is absent or static.
  void CheckStatic(TzkSqlContext* context) override;
};

// A simple branch: WHEN value THEN result.
class TzkSqlSimpleWhenClause : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;
  ~TzkSqlSimpleWhenClause() override;

  std::unique_ptr<TzkSqlSimpleExpression> Value;
  std::unique_ptr<TzkSqlSimpleExpression> Result;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
};

// Branch lists: every item a branch of the list's kind; static when every
// branch is.
class TzkSqlWhenClauseList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  bool Static = false;
  bool StaticDecided = false;
  TzkSqlWhenClause* Branch(int32_t index) const { return static_cast<TzkSqlWhenClause*>(GetItem(index)); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  // For each branch: one blank, the text so far, then the branch's text.
  void EmitSQL(TzkWideString& text) const override;
  bool IsStatic(TzkSqlContext* context);
};

class TzkSqlSimpleWhenClauseList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  bool Static = false;
  bool StaticDecided = false;
  TzkSqlSimpleWhenClause* Branch(int32_t index) const { return static_cast<TzkSqlSimpleWhenClause*>(GetItem(index)); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  bool IsStatic(TzkSqlContext* context);
};

class TzkSqlsfCase : public TzkSqlSimpleFunc {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlSimpleFunc::TzkSqlSimpleFunc;
  ~TzkSqlsfCase() override;

  std::unique_ptr<TzkSqlSimpleExpression> Operand;           // simple form only
  std::unique_ptr<TzkSqlSimpleWhenClauseList> SimpleBranches;
  std::unique_ptr<TzkSqlWhenClauseList> SearchedBranches;
  std::unique_ptr<TzkSqlSimpleExpression> ElseValue;         // none: ELSE NULL

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;

  std::string GetName(TzkSqlContext*) override { return "CASE"; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool IsSimpleValue(bool allowColumns) override;
  void Unprepare() override;

 private:
  // The result expressions of every branch that has one, then ELSE.
  std::vector<TzkSqlSimpleExpression*> Results() const;
  void ResolveType(TzkSqlContext* context);
  void PrepareCompare(TzkSqlContext* context);

  TzkFieldType resultType_ = zktBoolean;
  bool typeKnown_ = false;
  bool compareReady_ = false;
  const TzkLocaleDescriptor* operandLocale_ = nullptr;
  std::vector<const TzkLocaleDescriptor*> branchLocales_;
  TzkSqlCompareOptions options_;
  TzkVariant operand_, work_;
};

class TzkSqlsfCoalesce : public TzkSqlSimpleFunc {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlSimpleFunc::TzkSqlSimpleFunc;
  ~TzkSqlsfCoalesce() override;

  void AddArgument(std::unique_ptr<TzkSqlSimpleExpression> argument);
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(arguments_.size()); }
  TzkSqlSimpleExpression* GetArgument(int32_t index) const { return arguments_.at(static_cast<size_t>(index)).get(); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  // Never static.
  void CheckStatic(TzkSqlContext*) override;
  bool IsAggregateValue(bool strict) override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;

  std::string GetName(TzkSqlContext*) override { return "COALESCE"; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool IsSimpleValue(bool allowColumns) override;
  void Unprepare() override;

 private:
  std::vector<std::unique_ptr<TzkSqlSimpleExpression>> arguments_;
  TzkFieldType resultType_ = zktBoolean;
  bool typeKnown_ = false;
};

class TzkSqlsfNullIf : public TzkSqlSimpleFunc {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlSimpleFunc::TzkSqlSimpleFunc;
  ~TzkSqlsfNullIf() override;

  std::unique_ptr<TzkSqlSimpleExpression> First;
  std::unique_ptr<TzkSqlSimpleExpression> Second;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  TzkFieldType GetType(TzkSqlContext* context) override { return First->GetType(context); }
  int32_t GetSize(TzkSqlContext* context) override { return First->GetSize(context); }

  std::string GetName(TzkSqlContext*) override { return "NULLIF"; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override { return First->Simplify() || Second->Simplify(); }
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override { return First->GetLocale(context); }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool IsSimpleValue(bool allowColumns) override;
  void Unprepare() override;

 private:
  bool compareReady_ = false;
  TzkSqlCompareOptions options_;
  TzkVariant second_;
};

// SYSTEM_ROW#: a Word32 that is NULL except where the SELECT numbers rows.
class TzkSqlsfSystemRow : public TzkSqlSimpleFunc {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlSimpleFunc::TzkSqlSimpleFunc;

  void Assign(const TzkSqlNode& source) override { AssignSource<TzkSqlsfSystemRow>(source); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override { return &other.ClassInfo() == &ClassInfo(); }
  void LoadFromPSM(TzkSqlPSMReader&) override {}
  void SaveToPSM(TzkSqlPSMWriter&) const override {}
  void EmitSQL(TzkWideString& text) const override { text = u" SYSTEM_ROW#"; }
  void CheckStatic(TzkSqlContext* context) override { DecideStatic(context, true); }
  TzkFieldType GetType(TzkSqlContext*) override { return zktWord32; }

  std::string GetName(TzkSqlContext*) override { return "SYSTEM_ROW#"; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool IsCorrelated(TzkSqlContext*) override { return false; }
  void CheckType(TzkSqlContext*, TzkFieldType expected) override { CheckTypeFixed(zktWord32, expected); }
  void GetValue(TzkSqlContext*, TzkVariant& value) override { value = TzkVariant::Null(); }
  bool IsSimpleValue(bool) override { return true; }
};
