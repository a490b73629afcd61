// The special-form base (part of unit zksqlCondExp): the node of a built-in
// form with its own syntax (CASE, CAST, COALESCE, NULLIF, POSITION,
// SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH, OCTET_LENGTH, SYSTEM_ROW#), carried
// into an expression by a function factor, and the type-check rules the
// forms share.
//
// A form that does not decide CheckStatic is never static and is asked again
// on every IsStatic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zksqlExprNodes.h"

class TzkSqlSimpleFunc : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;

  virtual std::string GetName(TzkSqlContext* context) = 0;
  virtual bool IsColumnOfTable(TzkSqlContext*, TzkSqlTableProxy*, bool) { return false; }
  virtual bool ReferencesTable(const std::string& tableName) = 0;
  virtual bool ReferencesColumn(const std::string& tableName, const std::string& columnName) = 0;
  virtual bool IsCorrelated(TzkSqlContext* context) = 0;
  virtual bool Simplify() { return false; }
  virtual void CheckType(TzkSqlContext* context, TzkFieldType expected) = 0;
  virtual bool DependsOnTable(TzkSqlContext*, TzkSqlTableProxy*) { return false; }
  virtual const TzkLocaleDescriptor* GetLocale(TzkSqlContext*) { return nullptr; }
  virtual void GetValue(TzkSqlContext* context, TzkVariant& value) = 0;
  virtual bool IsConstant() { return true; }
  virtual bool IsSimpleValue(bool allowColumns) = 0;
  virtual void Unprepare() {}

  int32_t GetDecimals(TzkSqlContext*) override { return 0; }
  int32_t GetSize(TzkSqlContext*) override { return 0; }
  void CheckStatic(TzkSqlContext*) override {}
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  // ---- Type-check rules ("Error in statement: Type mismatch" on failure) ----
  // class: expected string-or-BLOB -> own string-or-BLOB; else expected
  // date-time -> own date-time; else expected integer -> own integer; else
  // own = expected. With `numericInsteadOfInteger` the third test asks for
  // numeric types; without `integerStep` it is left out.
  void CheckTypeClass(TzkFieldType own, TzkFieldType expected, bool integerStep = true,
                      bool numericInsteadOfInteger = false) const;
  // numeric class: own in Byte .. Currency, BCD, FmtBCD -> expected too.
  void CheckTypeNumericClass(TzkFieldType own, TzkFieldType expected) const;
  // string: expected string-or-BLOB.
  void CheckTypeString(TzkFieldType expected) const;
  // fixed: expected = own.
  void CheckTypeFixed(TzkFieldType own, TzkFieldType expected) const;

 protected:
  // Computes the value once, at the decision, when `isStatic`.
  void DecideStatic(TzkSqlContext* context, bool isStatic);
  TzkVariant staticValue_;
};

// Byte .. Currency, BCD, FmtBCD (numeric without RecRev).
bool zkSqlIsNumericClassType(int type) noexcept;

// A node read from a stream that must be a simple expression (or none).
std::unique_ptr<TzkSqlSimpleExpression> zkSqlReadOptionalExpression(TzkSqlPSMReader& reader, TzkSqlNode* parent);
