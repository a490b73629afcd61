// Value expression nodes (part of unit zksqlCondExp): the expression node
// base, factors (one operand, a unary minus, the multiplicative operator in
// front), terms (factors joined by * and /) and simple expressions (terms
// joined by +, - and ||).
//
// Values are evaluated into caller-owned Variants. A node is "static" when
// its value is the same for every row and execution of the prepared
// statement; static values are computed once, at the first IsStatic after
// preparation, and kept for the life of the node (Unprepare resets types,
// never the static cache).
//
// Node stream bodies:
//   factor      Int32 operator (0 *, 1 /), Boolean negated, the operand node
//   term        Int32 operator (0 +, 1 -, 2 ||), Int32 count, the factors
//   expression  Int32 count, the terms
// Parameter factors are never streamed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkllVariant.h"
#include "zksqlLiterals.h"
#include "zksqlNode.h"
#include "zksqlParamSource.h"

class TzkSqlBlock;
class TzkSqlTableProxy;
class TzkLocaleDescriptor;
class TzkSqlCondExp;
class TzkSqlFieldRef;
class TzkSqlFacFunc;

inline constexpr const char* SSqlOperatorMismatch = "Operator/operand mismatch";
inline constexpr const char* SSqlDivisionByZero = "Division by 0.";
inline constexpr const char* SSqlIncompatibleLocaleConcat = "Incompatible locale information in concatenation";
inline constexpr const char* SSqlIncompatibleLocaleExpr = "Incompatible locale information in expression:%s";
inline constexpr const char* SSqlNoParameterValues =
    "No parameter values specified for query. Verify that the parameters listed in the TzkQuery.Params property "
    "matches the parameters specified in the TzkQuery.SQL property.";
inline constexpr const char* SSqlParamNotAvailable = "Parameter value not yet available";
inline constexpr const char* SSqlParamNotStreamable = ":-style parameter references cannot be streamed";

// The parameter source of a node's statement: its owner root's, found
// through the installed reader (nullptr without one).
using TzkSqlParamSourceReader = IzkSqlParamSource* (*)(TzkSqlNode& node);
TzkSqlParamSourceReader zkSqlSetParamSourceReader(TzkSqlParamSourceReader reader) noexcept;
IzkSqlParamSource* zkSqlNodeParamSource(TzkSqlNode& node);

// ---- Expression node base -------------------------------------------------------

class TzkSqlExprNode : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;

  // Decides Static and marks the decision made.
  virtual void CheckStatic(TzkSqlContext* context) = 0;
  // True when the value is computed per group from aggregates; a literal
  // counts unless `strict`.
  virtual bool IsAggregateValue(bool strict);

  bool IsStatic(TzkSqlContext* context) {
    if (!staticDecided_) CheckStatic(context);
    return static_;
  }
  bool StaticDecided() const noexcept { return staticDecided_; }

  // "Error in statement: Operator/operand mismatch" + position text of the
  // token (two blanks before "at").
  [[noreturn]] void RaiseOperatorMismatch(const TToken* token) const;

 protected:
  bool static_ = false;
  bool staticDecided_ = false;
};

// ---- Factors ----------------------------------------------------------------------

enum TzkSqlFacOperator : uint8_t { foMultiply = 0, foDivide = 1 };

class TzkSqlFac : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;

  uint8_t Operator = foMultiply;
  bool Negated = false;
  const TToken* Token = nullptr;

  TzkFieldType GetType(TzkSqlContext* context) override;
  void CheckStatic(TzkSqlContext* context) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  // " - " when negated, else empty; kinds append their operand.
  void EmitSQL(TzkWideString& text) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  virtual double AddToDateTime(double dayNumber);
  virtual double SubtractFromDateTime(double dayNumber);
  virtual void ResolveType(TzkSqlContext* context);
  virtual bool HasColumnReference() { return false; }
  virtual void CheckType(TzkSqlContext* context, TzkFieldType expected);
  virtual bool Simplify() { return false; }
  virtual bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  virtual const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  virtual std::string GetName(TzkSqlContext* context);
  // The value, with the sign applied.
  virtual void GetValue(TzkSqlContext* context, TzkVariant& value);
  // The value without a copy where the factor keeps it (static: its cache,
  // the sign applied), else evaluated into `scratch`. Valid until the next
  // evaluation.
  const TzkVariant& GetValueRef(TzkSqlContext* context, TzkVariant& scratch) {
    if (IsStatic(context)) return staticValue_;
    GetValue(context, scratch);
    return scratch;
  }
  virtual bool IsColumn() { return false; }
  virtual bool GetColumnName(std::string& qualifier, std::string& name);
  virtual bool HasCorrelatedSubquery(TzkSqlContext* context);
  virtual bool IsSimpleValue(bool allowColumns);
  virtual bool GetSourceField(TzkSqlContext* context, TzkSqlFieldProxy*& field);
  // The special-form factor (itself) for that kind; nullptr and false else.
  virtual bool AsFunction(TzkSqlFacFunc*& factor) {
    factor = nullptr;
    return false;
  }
  virtual bool IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool& exact,
                               TzkSqlFieldProxy*& field);
  virtual bool IsConstant() { return false; }
  virtual bool IsLiteral() { return false; }
  virtual bool IsNull(TzkSqlContext* context);
  virtual bool IsNullLiteral() { return false; }
  virtual bool ReferencesTable(const std::string& tableName);
  virtual bool ReferencesColumn(const std::string& tableName, const std::string& columnName);
  virtual bool IsCorrelated(TzkSqlContext* context);
  virtual void Unprepare() { typeKnown_ = false; }

  // The operand node (nullptr for parameters).
  TzkSqlNode* Operand() const noexcept { return operand_.get(); }
  void SetOperand(std::unique_ptr<TzkSqlNode> operand) { operand_ = std::move(operand); }

 protected:
  // The operand's own value (no cache, no sign).
  virtual void GetOperandValue(TzkSqlContext* context, TzkVariant& value);
  // The class the stream's operand must have.
  virtual const TzkClassInfo& OperandClass() const;
  // Static when the operand is (the caching kinds).
  void CheckStaticFromOperand(TzkSqlContext* context, bool operandStatic);
  void ApplySign(TzkVariant& value) const;
  void AssignFactor(const TzkSqlFac& source);
  TzkSqlExprNode* OperandExpr() const;

  std::unique_ptr<TzkSqlNode> operand_;
  TzkVariant staticValue_;
  bool typeKnown_ = false;
  TzkFieldType resultType_ = zktBoolean;
};

// A literal.
class TzkSqlFacLit : public TzkSqlFac {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlFac::TzkSqlFac;

  TzkSqlLiteral* Literal() const noexcept { return static_cast<TzkSqlLiteral*>(operand_.get()); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override { return !strict; }
  double AddToDateTime(double dayNumber) override;
  double SubtractFromDateTime(double dayNumber) override;
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  std::string GetName(TzkSqlContext*) override { return "LIT"; }
  bool IsSimpleValue(bool) override { return true; }
  bool IsConstant() override { return true; }
  bool IsLiteral() override { return true; }
  bool IsNull(TzkSqlContext*) override { return IsNullLiteral(); }
  bool IsNullLiteral() override;
  bool DependsOnTable(TzkSqlContext*, TzkSqlTableProxy*) override { return false; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool IsCorrelated(TzkSqlContext*) override { return false; }
  bool HasCorrelatedSubquery(TzkSqlContext*) override { return false; }
  int32_t GetSize(TzkSqlContext* context) override { return Literal()->GetSize(context); }
  int32_t GetDecimals(TzkSqlContext* context) override { return Literal()->GetDecimals(context); }

 protected:
  void GetOperandValue(TzkSqlContext* context, TzkVariant& value) override;
  const TzkClassInfo& OperandClass() const override;
};

// A column reference or routine call (TzkSqlFieldRef).
class TzkSqlFacColumn : public TzkSqlFac {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlFac::TzkSqlFac;

  TzkSqlFieldRef* FieldRef() const noexcept;
  void SetFieldRef(std::unique_ptr<TzkSqlFieldRef> ref);
  // A column reference that is not a routine call.
  bool IsPlainColumn() const;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool IsAggregateValue(bool strict) override;
  bool HasColumnReference() override;
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  std::string GetName(TzkSqlContext* context) override;
  bool IsColumn() override { return operand_ != nullptr; }
  bool GetColumnName(std::string& qualifier, std::string& name) override;
  bool IsSimpleValue(bool allowColumns) override;
  bool GetSourceField(TzkSqlContext* context, TzkSqlFieldProxy*& field) override;
  bool IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool& exact,
                       TzkSqlFieldProxy*& field) override;
  bool IsNull(TzkSqlContext* context) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  void Unprepare() override;

 protected:
  void GetOperandValue(TzkSqlContext* context, TzkVariant& value) override;
  const TzkClassInfo& OperandClass() const override;
};

// The column reference of a simple expression whose first term's first
// factor is a column factor; nullptr otherwise.
TzkSqlFieldRef* zkSqlColumnFactorRef(TzkSqlNode* definition);

// A parenthesised search condition used as a value.
class TzkSqlFacCond : public TzkSqlFac {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlFac::TzkSqlFac;

  TzkSqlCondExp* Condition() const noexcept;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override;
  void EmitSQL(TzkWideString& text) const override;
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool Simplify() override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  std::string GetName(TzkSqlContext* context) override;
  bool IsSimpleValue(bool allowColumns) override;
  // The condition's answer: a parenthesised OR left in a term (more terms
  // than the rewrite distributes) is evaluated once its tables are bound.
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  int32_t GetSize(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  void Unprepare() override;

 protected:
  void GetOperandValue(TzkSqlContext* context, TzkVariant& value) override;
  const TzkClassInfo& OperandClass() const override;
};

// A query parameter ("?" or ":name"), numbered in creation order.
class TzkSqlFacParm : public TzkSqlFac {
 public:
  ZK_CLASS_INFO(TClass)
  // Takes the request's next parameter number (without a parameter source
  // the number is 0).
  explicit TzkSqlFacParm(TzkSqlNode* parent);
  // A copy keeps the source's number (Clone) and takes none of its own.
  struct TCopyTag {};
  TzkSqlFacParm(TzkSqlNode* parent, TCopyTag) : TzkSqlFac(parent) {}

  int32_t Number = 0;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext*) override { return 0; }
  void ResolveType(TzkSqlContext* context) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  std::string GetName(TzkSqlContext*) override { return "PARAM"; }
  bool IsSimpleValue(bool) override { return true; }
  bool IsConstant() override { return true; }
  bool DependsOnTable(TzkSqlContext*, TzkSqlTableProxy*) override { return false; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool IsCorrelated(TzkSqlContext*) override { return false; }
  bool HasCorrelatedSubquery(TzkSqlContext*) override { return false; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  // The value GetValue copies, in place and without the sign; raises as
  // GetValue does when there is none. Valid until the parameters change.
  const TzkVariant& SlotValue(TzkSqlContext* context);
  // The type is asked of the parameter again at the next preparation (a
  // value of another type may have been set since); an envelope's type,
  // read from the bytes it replaced, stays until a new binding puts bytes
  // in the slot again.
  void Unprepare() override;

 private:
  // Reads the slot's bytes as an envelope: its type (BLOB when they are
  // none), a short string's text replacing the bytes in the slot. Also
  // for a short-string envelope bound since the slot was last read (the
  // type stays the one read before: a binding of another envelope type
  // unprepares the statement first).
  TzkFieldType TakeEnvelope();

  TzkVariant* slot_ = nullptr;
  TzkFieldType paramType_ = zktInterval;
  bool paramTypeKnown_ = false;
  bool typeFromEnvelope_ = false;
};

// The types of a request's bound parameters as a statement's type checks
// last met them. A statement keeps what it derived from a parameter's type
// (the factor's and the expressions' types, an assignment's or argument's
// check, a comparer) until it is unprepared; an execution that binds a
// value of another type must find all of that derived again, as a fresh
// statement would. A statement asks Changed at each execution before it
// runs: a compare per parameter while the types stay.
class TzkSqlCheckedParamTypes {
 public:
  // Notes the types bound in `block` now; true when they differ from the
  // ones noted before (the first call notes and answers false: nothing was
  // derived from a binding before it).
  bool Changed(const TzkSqlBlock* block);

 private:
  std::vector<int32_t> types_;  // -1: no value bound
  bool noted_ = false;
};

// Reads a parameter envelope: a byte array in the value-tagged reader
// format (short string "zkenv", tagged integer type code, for ShortString a
// tagged integer length and the raw text). Answers false when `bytes` is no
// envelope (shorter than 7 bytes or without the marker); raises EReadError
// "Stream read error" for a malformed one (a type outside 0-30, a length
// running past the end). Never reads past `bytes`.
bool zkSqlReadParamEnvelope(const std::vector<uint8_t>& bytes, TzkFieldType& type, bool& hasText,
                            std::string& text);

// ---- Terms and simple expressions --------------------------------------------------

enum TzkSqlTermOperator : uint8_t { toPlus = 0, toMinus = 1, toConcat = 2 };

class TzkSqlTerm : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;

  uint8_t Operator = toPlus;
  const TToken* Token = nullptr;

  TzkSqlFac* AddFactor(std::unique_ptr<TzkSqlFac> factor);
  int32_t GetFactorCount() const noexcept { return static_cast<int32_t>(factors_.size()); }
  TzkSqlFac* GetFactor(int32_t index) const { return factors_.at(static_cast<size_t>(index)).get(); }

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

  void GetValue(TzkSqlContext* context, TzkVariant& value);
  // GetValue without a copy where one is kept: a single factor's own
  // reference, the term's cache when static, else `scratch`.
  const TzkVariant& GetValueRef(TzkSqlContext* context, TzkVariant& scratch) {
    if (factors_.size() == 1) return factors_[0]->GetValueRef(context, scratch);
    if (IsStatic(context)) return staticValue_;
    GetValue(context, scratch);
    return scratch;
  }
  void ResolveType(TzkSqlContext* context);
  double AddToDateTime(double dayNumber) { return GetFactor(0)->AddToDateTime(dayNumber); }
  double SubtractFromDateTime(double dayNumber) { return GetFactor(0)->SubtractFromDateTime(dayNumber); }
  bool ContainsAggregate(bool strict);
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  // Replaces a parenthesised bare value (a condition of one factor whose
  // predicate is a bare one-factor expression) by a clone of that factor.
  // The clone takes the parenthesised factor's operator and its unary
  // minus; a minus on both sides (`-(-a)`) is left parenthesised, so that
  // the inner sign still checks its operand's type.
  bool UnwrapParenthesizedValue(int32_t index);
  bool Simplify();
  void Unprepare();

 private:
  TzkSqlNodeVector<std::unique_ptr<TzkSqlFac>> factors_;
  TzkVariant staticValue_;
  TzkVariant work_;
  bool typeKnown_ = false;
  TzkFieldType resultType_ = zktBoolean;
};

// A simple expression has two forms. The long form is its terms, each of
// its factors. The lone-literal form holds a value written as a bare
// integer, float or character-string literal (no sign) directly, without
// the term and the literal factor around it: most values of a short statement are
// such literals, and the two levels were half the nodes a value cost to
// build, decide and free. The expression answers every question of its own
// from the literal as the long form would. A reader that asks for the
// terms (GetTermCount, GetTerm, SingleFactor, the node walk, the stream)
// turns the expression into the long form first: a term and a literal
// factor are made around the same literal node. The change happens at most
// once and never back, so every term or factor pointer a reader holds
// stays valid; the stream and EmitSQL write what the long form writes.
class TzkSqlSimpleExpression : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;

  TzkSqlTerm* AddTerm(std::unique_ptr<TzkSqlTerm> term);
  // The lone-literal form (the parser's builder, on an empty expression):
  // an integer, float or character-string literal, the value unsigned.
  void SetLoneLiteral(std::unique_ptr<TzkSqlLiteral> literal);
  // Whether the expression is still in the lone-literal form.
  bool HoldsLoneLiteral() const noexcept { return literal_ != nullptr; }
  int32_t GetTermCount() const { return static_cast<int32_t>(Terms().size()); }
  TzkSqlTerm* GetTerm(int32_t index) const { return Terms().at(static_cast<size_t>(index)).get(); }
  // The only factor of the only term; nullptr otherwise.
  TzkSqlFac* SingleFactor() const;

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

  void GetValue(TzkSqlContext* context, TzkVariant& value);
  // The value without a copy where one is kept: the static value itself
  // when the expression is static, else the value evaluated into
  // `scratch`. Valid until the next evaluation.
  const TzkVariant& GetValueRef(TzkSqlContext* context, TzkVariant& scratch) {
    if (!staticDecided_) CheckStatic(context);
    if (!static_) {
      GetValue(context, scratch);
      return scratch;
    }
    // A single term keeps no copy of its own (CheckStatic); a lone literal
    // has its value here.
    return terms_.size() == 1 ? terms_[0]->GetValueRef(context, scratch) : staticValue_;
  }
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  void ResolveType(TzkSqlContext* context);
  void CheckType(TzkSqlContext* context, TzkFieldType expected);
  bool Simplify();
  void Unprepare();

  // Questions answered from the single factor.
  bool GetColumnName(std::string& qualifier, std::string& name) const;
  bool GetSourceField(TzkSqlContext* context, TzkSqlFieldProxy*& field) const;
  bool AsFunction(TzkSqlFacFunc*& factor) const;
  bool IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool& exact, TzkSqlFieldProxy*& field) const;
  bool IsLiteral() const;
  bool IsNullLiteral() const;
  bool IsParameter() const;
  // Questions answered by any factor.
  bool IsNull(TzkSqlContext* context);
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  bool ReferencesTable(const std::string& tableName);
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName);
  bool IsCorrelated(TzkSqlContext* context);
  bool HasCorrelatedSubquery(TzkSqlContext* context);
  bool HasColumnReference();
  bool ContainsAggregate(bool strict);
  // Every factor.
  bool IsSimpleValue(bool allowColumns);
  std::string GetName(TzkSqlContext* context);
  bool IsBooleanValue(TzkSqlContext* context);
  bool HasBlobTerm(TzkSqlContext* context);

 private:
  // The terms, the lone literal turned into the long form first.
  const TzkSqlNodeVector<std::unique_ptr<TzkSqlTerm>>& Terms() const {
    if (literal_) const_cast<TzkSqlSimpleExpression*>(this)->ExpandLoneLiteral();
    return terms_;
  }
  void ExpandLoneLiteral();

  TzkSqlNodeVector<std::unique_ptr<TzkSqlTerm>> terms_;
  // The lone literal while the expression is in that form (terms_ empty).
  std::unique_ptr<TzkSqlLiteral> literal_;
  TzkVariant staticValue_;
  TzkVariant work_;
  bool typeKnown_ = false;
  TzkFieldType resultType_ = zktBoolean;
};

// A list of simple expressions (IN value lists, the nested-loop driver).
// Node-list stream body; every item must be a TzkSqlSimpleExpression.
class TzkSqlSimpleExpressionList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;

  TzkSqlSimpleExpression* GetExpression(int32_t index) const {
    return static_cast<TzkSqlSimpleExpression*>(GetItem(index));
  }

  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;

  // Every item static; decided once.
  bool IsStatic(TzkSqlContext* context);
  // True at the first non-NULL item equal to `value` (variant equality);
  // with `trim` the item's value is compared as wide text without leading
  // and trailing characters of code 32 or less.
  bool ContainsValue(TzkSqlContext* context, const TzkVariant& value, bool trim);
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  bool ReferencesTable(const std::string& tableName);
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName);
  bool IsCorrelated(TzkSqlContext* context);
  bool Simplify();
  // Every item, columns allowed.
  bool IsSimpleValue();
  void CheckType(TzkSqlContext* context, TzkFieldType expected);
  void Unprepare();

 private:
  TzkVariant work_;
  bool static_ = false;
  bool staticDecided_ = false;
};

// A new byte array (from 1) of a's bytes then b's; a non-array contributes
// the 8-bit characters of its text.
TzkVariant zkConcatBytes(const TzkVariant& a, const TzkVariant& b);

// The SQL text of a node as 8-bit text (error messages).
std::string zkSqlNodeText(const TzkSqlNode& node);
