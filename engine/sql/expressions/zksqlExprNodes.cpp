/*
 * Builds, types and evaluates the expression part of a SQL syntax tree. A simple expression adds,
 * subtracts or joins terms, a term multiplies or divides factors, and a factor puts an optional
 * sign on one operand such as a literal, column, condition or parameter. Types and values are
 * asked for from the top down and combined from left to right. Types are resolved at the first
 * request and kept until Unprepare, and constant parts are computed once and cached by
 * CheckStatic. An expression that is one plain literal is held without its term and factor, and is
 * expanded when the long form is needed.
 */
#include "zksqlExprNodes.h"

#include <algorithm>
#include <cstdint>

#include "zkllDateUtils.h"
#include "zkllSysUtils.h"
#include "zkllVariantOps.h"
#include "zksqlBlock.h"
#include "zksqlConditions.h"
#include "zksqlExprSeams.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlPredicates.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"

namespace {

// Hook that finds the parameter source of a node. While it is null, zkSqlNodeParamSource answers
// null and parameter nodes take no number.
TzkSqlParamSourceReader gParamSourceReader = nullptr;

// Replaces the first "%s" only, and a format without one comes back unchanged. The inserted text
// is not scanned again, so a percent sign inside quoted SQL has no effect.
std::string FormatText(const char* format, const std::string& arg) {
  std::string text(format);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, arg);
  return text;
}

// Covers the two kinds that are joined as bytes. The memo kinds are left out here, although
// HasBlobTerm counts them as BLOBs.
bool IsBlobKind(TzkFieldType t) noexcept { return t == zktBlob || t == zktBlobGraphic; }

bool IsInt32Or64(const TzkVariant& v) noexcept { return v.VarType() == varInteger || v.VarType() == varInt64; }

// value := value (op) operand in place for two Int32 or Int64 values, with
// the results of the variant operators: Int32 when both are Int32 and the
// result fits, else Int64. Answers false (value untouched) for other kinds
// and on an Int64 overflow, where the variant operators decide (and raise).
bool IntegerArithmetic(char op, TzkVariant& value, const TzkVariant& operand) noexcept {
  if (!IsInt32Or64(value) || !IsInt32Or64(operand)) return false;
  // Both operands are widened to 64 bits first, so the overflow test below concerns the Int64
  // range even when two Int32 values come in.
  const int64_t x = value.IntegerBits();
  const int64_t y = operand.IntegerBits();
  int64_t r = 0;
  // Any operator other than '+' and '-' is taken as a multiplication, so callers must not pass '/'
  // here.
  const bool overflow = op == '+' ? __builtin_add_overflow(x, y, &r)
                        : op == '-' ? __builtin_sub_overflow(x, y, &r)
                                    : __builtin_mul_overflow(x, y, &r);
  if (overflow) return false;
  // The result narrows back to Int32 only if both inputs were Int32: 2147483647 + 1 gives
  // 2147483648, which does not fit and is stored as Int64. An Int64 operand keeps the result Int64
  // however small it is.
  if (value.VarType() == varInteger && operand.VarType() == varInteger && r >= INT32_MIN && r <= INT32_MAX)
    value.SetInteger(static_cast<int32_t>(r));
  else
    value.SetInt64(r);
  return true;
}

}  // namespace

// Hands back the reader that was installed before, so that a caller can put it back later. Passing
// null removes the hook.
TzkSqlParamSourceReader zkSqlSetParamSourceReader(TzkSqlParamSourceReader reader) noexcept {
  const TzkSqlParamSourceReader previous = gParamSourceReader;
  gParamSourceReader = reader;
  return previous;
}

// May answer null, so callers test the result before they use it.
IzkSqlParamSource* zkSqlNodeParamSource(TzkSqlNode& node) {
  return gParamSourceReader ? gParamSourceReader(node) : nullptr;
}

// Renders a node for use in messages, for example the one GetLocale raises for incompatible
// locales.
std::string zkSqlNodeText(const TzkSqlNode& node) {
  TzkWideString text;
  node.EmitSQL(text);
  return zkWideStringToString(text);
}

// ---- Class records --------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlExprNode::StaticClassInfo() noexcept {
  // The record is a function-local static: it is built at the first call, and its parent record is
  // built on the way, so the start-up order of source files does not matter. There is one record
  // per class, and the Equals methods compare its address to tell classes apart. The two base
  // classes pass no factory, while the concrete classes below pass theirs.
  static const TClass info("TzkSqlExprNode", &TzkSqlNode::StaticClassInfo(), nullptr);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFac::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFac", &TzkSqlExprNode::StaticClassInfo(), nullptr);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFacLit::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFacLit", &TzkSqlFac::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFacLit>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFacColumn::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFacColumn", &TzkSqlFac::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFacColumn>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFacCond::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFacCond", &TzkSqlFac::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFacCond>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFacParm::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFacParm", &TzkSqlFac::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFacParm>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlTerm::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTerm", &TzkSqlExprNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTerm>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlSimpleExpression::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlSimpleExpression", &TzkSqlExprNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlSimpleExpression>);
  return info;
}

const TzkSqlNode::TClass& TzkSqlSimpleExpressionList::StaticClassInfo() noexcept {
  // The list hangs under the node list record, not under the expression node record, because it is
  // a container of expressions and has no value of its own.
  static const TClass info("TzkSqlSimpleExpressionList", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlSimpleExpressionList>);
  return info;
}

// ---- TzkSqlExprNode --------------------------------------------------------------------------

bool TzkSqlExprNode::IsAggregateValue(bool) { return false; }

// Without a token the message carries no position. RaiseStatementError must not return: the second
// call would otherwise read the null token.
void TzkSqlExprNode::RaiseOperatorMismatch(const TToken* token) const {
  if (!token) RaiseStatementError(SSqlOperatorMismatch);
  RaiseStatementError(std::string(SSqlOperatorMismatch) + " " + GetTokenPosText(token));
}

// ---- TzkSqlFac ---------------------------------------------------------------------------------

TzkFieldType TzkSqlFac::GetType(TzkSqlContext* context) {
  // The type is resolved once and then served from resultType_ until typeKnown_ is cleared, which
  // assigning and unpreparing do.
  if (!typeKnown_) ResolveType(context);
  return resultType_;
}

// By default a factor is not constant. Classes whose operand can be constant override this and go
// through CheckStaticFromOperand.
void TzkSqlFac::CheckStatic(TzkSqlContext*) {
  staticDecided_ = true;
  static_ = false;
}

// Decides the static state for a subclass that has found out whether its operand is constant. Both
// flags are set before the evaluation, because GetValue asks for them.
void TzkSqlFac::CheckStaticFromOperand(TzkSqlContext* context, bool operandStatic) {
  staticDecided_ = true;
  static_ = false;
  if (!operandStatic) return;
  // Evaluated straight into the cache (static_ is still false, so GetValue
  // computes it); GetValue applied the sign: the cache holds the factor's
  // value.
  staticValue_ = TzkVariant();
  GetValue(context, staticValue_);
  // Set last on purpose: if the evaluation throws, the factor stays non-static, and a later
  // GetValue computes again and raises again instead of returning a half-made cache.
  static_ = true;
}

// The base accepts any node as operand. Subclasses narrow this to the class that their typed
// accessors cast to, and LoadFromPSM enforces it.
const TzkClassInfo& TzkSqlFac::OperandClass() const { return TzkSqlNode::StaticClassInfo(); }

// Reads in the order SaveToPSM writes: operator, sign, operand. A change on one side needs the
// same change on the other.
void TzkSqlFac::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t op = reader.ReadInteger();
  // Checked as a full integer before it is narrowed to a byte, so that a large stream value cannot
  // wrap round into a valid operator.
  if (op != foMultiply && op != foDivide) throw EReadError("Stream read error");
  Operator = static_cast<uint8_t>(op);
  Negated = reader.ReadBoolean();
  auto node = reader.ReadNode(this);
  // FieldRef and Condition cast the operand without a check of their own, so a node of a wrong
  // class has to be refused here. The old operand stays in place when this throws.
  if (!node->InheritsFrom(OperandClass())) throw EInvalidCast("Invalid class typecast");
  operand_ = std::move(node);
}

void TzkSqlFac::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(Operator);
  writer.WriteBoolean(Negated);
  zkAssert(operand_ != nullptr, "Factor without operand");
  writer.WriteNode(*operand_);
}

// Replaces the content of text instead of appending to it. Parents therefore let each child write
// into a scratch string and append that.
void TzkSqlFac::EmitSQL(TzkWideString& text) const {
  // The blanks around the minus matter. A subtraction followed by a signed factor would otherwise
  // print two adjacent minus signs, which start a comment in SQL.
  text = Negated ? u" - " : u"";
  if (operand_) {
    TzkWideString op;
    operand_->EmitSQL(op);
    text += op;
  }
}

// Compares structure, not position: Token is ignored, so the same expression written in two places
// of a statement is equal.
bool TzkSqlFac::Equals(const TzkSqlNode& other) const {
  // Equal record addresses mean exactly the same class, which makes the cast below valid.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& fac = static_cast<const TzkSqlFac&>(other);
  return fac.Operator == Operator && fac.Negated == Negated && zkSqlNodesEqual(operand_.get(), fac.operand_.get());
}

// Reports the factor before its operand, so a callback sees parents first.
void TzkSqlFac::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (operand_) operand_->EnumerateNodes(callback, userData, data, includeQueries);
}

// Deep copy shared by the Assign methods of factors with an operand. The operand is cloned with
// this factor as its parent, so the two trees share no nodes.
void TzkSqlFac::AssignFactor(const TzkSqlFac& source) {
  Operator = source.Operator;
  Negated = source.Negated;
  Token = source.Token;
  operand_ = source.operand_ ? source.operand_->Clone(this) : nullptr;
  // Type and constant value were worked out for the previous operand, so both must be decided
  // anew. The old staticValue_ can stay, since it is not read before the next decision.
  typeKnown_ = false;
  staticDecided_ = false;
}

// A factor class that can stand for an interval must override this pair. Reaching the base version
// is a programming error, not a fault of the statement.
double TzkSqlFac::AddToDateTime(double) { zkAssertionFailed("AddToDateTime on a factor", __FILE__, __LINE__); }
double TzkSqlFac::SubtractFromDateTime(double) {
  zkAssertionFailed("SubtractFromDateTime on a factor", __FILE__, __LINE__);
}

void TzkSqlFac::ResolveType(TzkSqlContext* context) {
  zkAssert(operand_ != nullptr, "Factor without operand");
  resultType_ = operand_->GetType(context);
  // A sign needs a number, so a negated text or date is refused here. There is no token to point
  // at, hence the message without a position.
  if (Negated && !IsNumericType(resultType_)) RaiseOperatorMismatch(nullptr);
  // Set only after the check, so a failed resolution is repeated, and raised again, at the next
  // request.
  typeKnown_ = true;
}

// The base raises no objection to the expected type. The literal, column and condition factors
// pass the question on to their operand.
void TzkSqlFac::CheckType(TzkSqlContext*, TzkFieldType) {}

// Answers null both for a missing operand and for one that is not an expression node, so callers
// need a single test.
TzkSqlExprNode* TzkSqlFac::OperandExpr() const {
  return operand_ && operand_->InheritsFrom(TzkSqlExprNode::StaticClassInfo())
             ? static_cast<TzkSqlExprNode*>(operand_.get())
             : nullptr;
}

bool TzkSqlFac::DependsOnTable(TzkSqlContext*, TzkSqlTableProxy*) { return false; }
const TzkLocaleDescriptor* TzkSqlFac::GetLocale(TzkSqlContext*) { return nullptr; }
std::string TzkSqlFac::GetName(TzkSqlContext*) { return std::string(); }

namespace {

// A sign is a subtraction from zero (0 - x): the negated real zero is the
// zero, not a "-0" that prints apart. Products and quotients keep the
// sign arithmetic gives them (0 * -2.5 is -0), as elsewhere.
void DropZeroSign(TzkVariant& value) {
  // Minus zero compares equal to zero, so this catches both and stores the positive one.
  if (value.VarType() == varDouble && value.AsDouble() == 0.0) value = TzkVariant::FromDouble(0.0);
}

}  // namespace

// NULL and empty values pass unchanged, as a sign on NULL is still NULL. For a real 0.0 the
// negation gives -0.0, which DropZeroSign turns back into 0.0.
void TzkSqlFac::ApplySign(TzkVariant& value) const {
  if (Negated && !value.IsNullOrEmpty()) {
    value = zkVarNeg(value);
    DropZeroSign(value);
  }
}

// Placeholder for classes without an operand value. Subclasses deliver the unsigned value here and
// leave the sign to GetValue.
void TzkSqlFac::GetOperandValue(TzkSqlContext*, TzkVariant& value) { value = TzkVariant(); }

void TzkSqlFac::GetValue(TzkSqlContext* context, TzkVariant& value) {
  // The cached value already carries the sign, so this must return before ApplySign: a cached -5
  // would otherwise turn into 5.
  if (IsStatic(context)) {
    value = staticValue_;
    return;
  }
  GetOperandValue(context, value);
  ApplySign(value);
}

bool TzkSqlFac::GetColumnName(std::string&, std::string&) { return false; }
bool TzkSqlFac::HasCorrelatedSubquery(TzkSqlContext*) { return false; }
bool TzkSqlFac::IsSimpleValue(bool) { return false; }
// The out parameter is cleared even though the answer is false, so a caller cannot pick up a
// pointer from an earlier call. IsColumnOfTable does the same with both of its outputs.
bool TzkSqlFac::GetSourceField(TzkSqlContext*, TzkSqlFieldProxy*& field) {
  field = nullptr;
  return false;
}
bool TzkSqlFac::IsColumnOfTable(TzkSqlContext*, TzkSqlTableProxy*, bool& exact, TzkSqlFieldProxy*& field) {
  exact = false;
  field = nullptr;
  return false;
}
// Needs a full evaluation. The column factor overrides it and asks its field reference directly.
bool TzkSqlFac::IsNull(TzkSqlContext* context) {
  TzkVariant value;
  GetValue(context, value);
  return value.IsNull();
}
bool TzkSqlFac::ReferencesTable(const std::string&) { return false; }
bool TzkSqlFac::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TzkSqlFac::IsCorrelated(TzkSqlContext*) { return false; }

// ---- TzkSqlFacLit --------------------------------------------------------------------------------

std::unique_ptr<TzkSqlNode> TzkSqlFacLit::Clone(TzkSqlNode* parent) const {
  // The Clone methods share one pattern: make an empty node under the new parent, then let Assign
  // copy the content. A new member therefore has to be added to Assign only.
  auto copy = std::make_unique<TzkSqlFacLit>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlFacLit::Assign(const TzkSqlNode& source) { AssignFactor(AssignSource<TzkSqlFacLit>(source)); }

const TzkClassInfo& TzkSqlFacLit::OperandClass() const { return TzkSqlLiteral::StaticClassInfo(); }

void TzkSqlFacLit::CheckStatic(TzkSqlContext* context) {
  // An interval literal is applied through AddToDateTime, never evaluated.
  const bool interval = Literal()->InheritsFrom(TzkSqlIntervalLiteral::StaticClassInfo());
  // For the other literals the signed value is computed once here, and GetValue then serves it
  // from the cache.
  CheckStaticFromOperand(context, !interval);
}

void TzkSqlFacLit::GetOperandValue(TzkSqlContext* context, TzkVariant& value) { Literal()->GetValue(context, value); }

// The literal computes the new day number itself, so an interval does not have to exist as a
// variant. SubtractFromDateTime works the same way in the other direction.
double TzkSqlFacLit::AddToDateTime(double dayNumber) { return Literal()->AddToDateTime(dayNumber); }
double TzkSqlFacLit::SubtractFromDateTime(double dayNumber) { return Literal()->SubtractFromDateTime(dayNumber); }
void TzkSqlFacLit::CheckType(TzkSqlContext*, TzkFieldType expected) { Literal()->CheckAssignableTo(expected); }
const TzkLocaleDescriptor* TzkSqlFacLit::GetLocale(TzkSqlContext* context) { return Literal()->GetLocale(context); }
bool TzkSqlFacLit::IsNullLiteral() { return Literal()->InheritsFrom(TzkSqlNullLiteral::StaticClassInfo()); }

// ---- TzkSqlFacColumn --------------------------------------------------------------------------------

TzkSqlFieldRef* TzkSqlFacColumn::FieldRef() const noexcept { return static_cast<TzkSqlFieldRef*>(operand_.get()); }

// Takes ownership of the reference and leaves its parent link as the caller made it. The cached
// type belonged to the old reference and is dropped.
void TzkSqlFacColumn::SetFieldRef(std::unique_ptr<TzkSqlFieldRef> ref) {
  operand_ = std::move(ref);
  typeKnown_ = false;
}

// A field reference can also stand for a routine or for a call with arguments. Those yield
// computed values and do not count as a plain column.
bool TzkSqlFacColumn::IsPlainColumn() const {
  const TzkSqlFieldRef* ref = FieldRef();
  return ref && ref->GetArgumentCount() == 0 && ref->Routine() == nullptr;
}

std::unique_ptr<TzkSqlNode> TzkSqlFacColumn::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlFacColumn>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlFacColumn::Assign(const TzkSqlNode& source) { AssignFactor(AssignSource<TzkSqlFacColumn>(source)); }

const TzkClassInfo& TzkSqlFacColumn::OperandClass() const { return TzkSqlFieldRef::StaticClassInfo(); }

void TzkSqlFacColumn::GetOperandValue(TzkSqlContext* context, TzkVariant& value) {
  FieldRef()->GetValue(context, value);
}

// From here on most questions go straight to the field reference. It must be set by then, since
// only IsPlainColumn tests for a missing one.
bool TzkSqlFacColumn::IsAggregateValue(bool strict) { return FieldRef()->IsAggregateValue(strict); }
bool TzkSqlFacColumn::HasColumnReference() { return FieldRef()->HasColumnReference(); }
void TzkSqlFacColumn::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  FieldRef()->CheckType(context, expected);
}
bool TzkSqlFacColumn::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return FieldRef()->DependsOnTable(context, table);
}
const TzkLocaleDescriptor* TzkSqlFacColumn::GetLocale(TzkSqlContext* context) {
  return FieldRef()->GetLocale(context);
}
std::string TzkSqlFacColumn::GetName(TzkSqlContext*) { return FieldRef()->GetName(); }

// Writes the outputs only when it answers true. A sign does not matter here: -c still answers with
// the name c, so a caller that needs the bare column has to look at Negated or use GetSourceField.
bool TzkSqlFacColumn::GetColumnName(std::string& qualifier, std::string& name) {
  if (!IsPlainColumn()) return false;
  qualifier = FieldRef()->GetQualifier();
  name = FieldRef()->GetName();
  return true;
}

bool TzkSqlFacColumn::IsSimpleValue(bool allowColumns) { return FieldRef()->IsSimpleValue(nullptr, allowColumns); }

bool TzkSqlFacColumn::GetSourceField(TzkSqlContext* context, TzkSqlFieldProxy*& field) {
  field = nullptr;
  // Neither -c nor a call on c delivers the stored field itself, so no proxy is handed out for
  // them.
  if (Negated || !IsPlainColumn()) return false;
  field = FieldRef()->GetFieldProxy(context, false);
  return field != nullptr;
}

bool TzkSqlFacColumn::IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool& exact,
                                      TzkSqlFieldProxy*& field) {
  // Both outputs are set before the early return, so they are defined whatever the answer is.
  exact = false;
  field = nullptr;
  // -c is an expression of the column: an index on c serves no predicate
  // of it (-c < -9 is c > 9).
  if (Negated) return false;
  return FieldRef()->IsColumnOfTable(context, table, false, true, exact, field);
}

// A sign cannot turn a value into NULL or back, so the reference alone decides and nothing has to
// be negated.
bool TzkSqlFacColumn::IsNull(TzkSqlContext* context) { return FieldRef()->IsNull(context); }
bool TzkSqlFacColumn::ReferencesTable(const std::string& tableName) { return FieldRef()->ReferencesTable(tableName); }
bool TzkSqlFacColumn::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return FieldRef()->ReferencesColumn(tableName, columnName);
}
bool TzkSqlFacColumn::IsCorrelated(TzkSqlContext* context) { return FieldRef()->IsCorrelated(context); }
int32_t TzkSqlFacColumn::GetSize(TzkSqlContext* context) { return FieldRef()->GetSize(context); }
int32_t TzkSqlFacColumn::GetDecimals(TzkSqlContext* context) { return FieldRef()->GetDecimals(context); }

// The reference lets go of its binding, and the type goes with it, because the next prepare may
// bind a column of another type.
void TzkSqlFacColumn::Unprepare() {
  FieldRef()->Unbind();
  typeKnown_ = false;
}

// Looks only at the first factor of the first term and does not demand that it stands alone: for a
// + b it answers the reference of a. Anything that does not start with a column gives null.
TzkSqlFieldRef* zkSqlColumnFactorRef(TzkSqlNode* definition) {
  if (!definition || !definition->InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo())) return nullptr;
  auto* expr = static_cast<TzkSqlSimpleExpression*>(definition);
  // Guards the two index accesses that follow against an expression or term that is still empty.
  if (expr->GetTermCount() == 0 || expr->GetTerm(0)->GetFactorCount() == 0) return nullptr;
  TzkSqlFac* factor = expr->GetTerm(0)->GetFactor(0);
  if (!factor->InheritsFrom(TzkSqlFacColumn::StaticClassInfo())) return nullptr;
  return static_cast<TzkSqlFacColumn*>(factor)->FieldRef();
}

// ---- TzkSqlFacCond ---------------------------------------------------------------------------------

TzkSqlCondExp* TzkSqlFacCond::Condition() const noexcept { return static_cast<TzkSqlCondExp*>(operand_.get()); }

std::unique_ptr<TzkSqlNode> TzkSqlFacCond::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlFacCond>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlFacCond::Assign(const TzkSqlNode& source) { AssignFactor(AssignSource<TzkSqlFacCond>(source)); }

// Guarantees the cast in Condition for operands that come from a stream.
const TzkClassInfo& TzkSqlFacCond::OperandClass() const { return TzkSqlCondExp::StaticClassInfo(); }

void TzkSqlFacCond::CheckStatic(TzkSqlContext* context) {
  // A parenthesised condition is constant exactly when the condition inside says so. Its signed
  // value is then cached in this factor.
  CheckStaticFromOperand(context, Condition()->IsStatic(context));
}

bool TzkSqlFacCond::IsAggregateValue(bool strict) { return Condition()->IsAggregateValue(strict); }

void TzkSqlFacCond::EmitSQL(TzkWideString& text) const {
  text = Negated ? u" - " : u"";
  TzkWideString op;
  Condition()->EmitSQL(op);
  // The parentheses are printed in every case, because the tree keeps grouping only through this
  // node: (a + b) * c would otherwise be printed as a + b * c.
  text += u" (";
  text += op;
  text += u")";
}

void TzkSqlFacCond::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  Condition()->CheckType(context, expected);
}
bool TzkSqlFacCond::Simplify() { return Condition()->Simplify(); }
const TzkLocaleDescriptor* TzkSqlFacCond::GetLocale(TzkSqlContext* context) { return Condition()->GetLocale(context); }
std::string TzkSqlFacCond::GetName(TzkSqlContext* context) { return Condition()->GetName(context); }
bool TzkSqlFacCond::IsSimpleValue(bool allowColumns) { return Condition()->IsSimpleValue(allowColumns); }
bool TzkSqlFacCond::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Condition()->DependsOnTable(context, table);
}
int32_t TzkSqlFacCond::GetSize(TzkSqlContext* context) { return Condition()->GetSize(context); }
int32_t TzkSqlFacCond::GetDecimals(TzkSqlContext* context) { return Condition()->GetDecimals(context); }
// Unlike a literal, a condition can hold columns deep inside, so the call goes down the tree
// before the type is dropped here.
void TzkSqlFacCond::Unprepare() {
  Condition()->Unprepare();
  typeKnown_ = false;
}
void TzkSqlFacCond::GetOperandValue(TzkSqlContext* context, TzkVariant& value) {
  Condition()->GetValue(context, value);
}

// ---- TzkSqlFacParm ---------------------------------------------------------------------------------

TzkSqlFacParm::TzkSqlFacParm(TzkSqlNode* parent) : TzkSqlFac(parent) {
  // Parameters are numbered in the order their nodes are constructed. With two already counted,
  // this node becomes number 2 and the count rises to 3, so numbers start where the count starts.
  // Without a source no number is taken.
  if (IzkSqlParamSource* params = zkSqlNodeParamSource(*this)) {
    Number = params->GetParamCount();
    params->IncParamCount();
  }
}

std::unique_ptr<TzkSqlNode> TzkSqlFacParm::Clone(TzkSqlNode* parent) const {
  // A copy refers to the same parameter: it must not take a new number.
  auto copy = std::make_unique<TzkSqlFacParm>(parent, TCopyTag{});
  copy->Assign(*this);
  return copy;
}

// Does not go through AssignFactor, since a parameter has no operand. The link to the bound value
// is not copied either: a fresh copy looks up its own slot through Number.
void TzkSqlFacParm::Assign(const TzkSqlNode& source) {
  const auto& parm = AssignSource<TzkSqlFacParm>(source);
  Operator = parm.Operator;
  Negated = parm.Negated;
  Token = parm.Token;
  Number = parm.Number;
}

bool TzkSqlFacParm::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& parm = static_cast<const TzkSqlFacParm&>(other);
  // The number identifies a parameter. Two different markers are unequal even if they are bound to
  // the same value.
  return parm.Operator == Operator && parm.Negated == Negated && parm.Number == Number;
}

// Reports just this node, as there is no operand to descend into.
void TzkSqlFacParm::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// Loading and saving both refuse, so a tree that contains a parameter cannot go through the
// stream.
void TzkSqlFacParm::LoadFromPSM(TzkSqlPSMReader&) { throw Exception(SSqlParamNotStreamable); }
void TzkSqlFacParm::SaveToPSM(TzkSqlPSMWriter&) const { throw Exception(SSqlParamNotStreamable); }

namespace {

// What a BLOB parameter's binding stands for in the noted types: the
// envelope's type code (above every field type) for an envelope, else BLOB.
// A slot no longer holding bytes holds the text an envelope of this binding
// was replaced by (or nothing, for an empty text): it keeps what was noted.
constexpr int32_t kEnvelopeTypes = 1000;

int32_t BlobBindingType(const TzkVariant& value, int32_t noted) {
  if (!value.IsByteArray()) {
    // TakeEnvelope replaces the bytes in the slot by their text. Without this test that
    // replacement would look like a new binding at the next check. A slot holding NULL is not such
    // a leftover and is noted as a plain BLOB.
    if (noted >= kEnvelopeTypes && !value.IsNull()) return noted;
    return zktBlob;
  }
  TzkFieldType envelopeType = zktBlob;
  bool hasText = false;
  std::string text;
  try {
    // Bytes without the marker are an ordinary BLOB value, not an error.
    if (!zkSqlReadParamEnvelope(value.Bytes(), envelopeType, hasText, text)) return zktBlob;
  } catch (const EReadError&) {
    // A malformed envelope: reading its type raises where the statement
    // reads it; noted as one more kind of binding.
    return 2 * kEnvelopeTypes;
  }
  // The offset keeps wrapped and direct bindings apart: a parameter declared with type code 3 is
  // noted as 3, one wrapping the same type as 1003.
  return kEnvelopeTypes + static_cast<int32_t>(envelopeType);
}

}  // namespace

// Tells whether the kinds of the bound parameters differ from those noted at the previous call,
// and notes the current ones. Values do not count, only types.
bool TzkSqlCheckedParamTypes::Changed(const TzkSqlBlock* block) {
  // No block counts as a block without parameters, so a list that was noted earlier then reports a
  // change.
  const int32_t count = block ? block->ParamCount() : 0;
  bool changed = static_cast<size_t>(count) != types_.size();
  if (changed) types_.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const TVariantListEntry* entry = block->ParamEntry(i);
    int32_t& noted = types_[static_cast<size_t>(i)];
    // A missing entry gets -1, which no field type uses, so that binding it later shows up as a
    // change.
    const int32_t type = !entry                        ? -1
                         : entry->FieldType == zktBlob ? BlobBindingType(entry->Value, noted)
                                                       : static_cast<int32_t>(entry->FieldType);
    // The loop goes on after a difference, because each slot has to be brought up to date.
    // Stopping early would report the remaining differences again at the next call.
    if (noted != type) {
      noted = type;
      changed = true;
    }
  }
  // The first call has nothing to compare with. It takes its notes and answers false.
  const bool first = !noted_;
  noted_ = true;
  return changed && !first;
}

// Reads a typed value wrapped in BLOB bytes: a tagged marker string, a tagged integer with the
// type code and, for zktShortString, a tagged length and the characters. False means that the
// bytes are no envelope, and type is then left untouched. Once the marker is found, damaged
// content raises instead.
bool zkSqlReadParamEnvelope(const std::vector<uint8_t>& bytes, TzkFieldType& type, bool& hasText,
                            std::string& text) {
  hasText = false;
  text.clear();
  static constexpr char kMarker[] = "zkenv";
  // Tag, length byte and five marker characters make seven bytes. The size is tested first, so the
  // comparison does not read past the end.
  if (bytes.size() < 7 || !std::equal(kMarker, kMarker + 5, bytes.begin() + 2)) return false;
  size_t pos = 0;
  const auto fail = []() -> void { throw EReadError("Stream read error"); };
  // Checks that count more bytes are left. pos advances only after such a check and so stays
  // within the size, which keeps the subtraction from wrapping. Comparing with the rest also
  // avoids an overflow in pos + count.
  const auto need = [&](size_t count) {
    if (count > bytes.size() - pos) fail();
  };
  // The tagged marker string: tag 6, length byte, the characters.
  need(2);
  if (bytes[pos] != 6) fail();
  // The length byte, not the five compared characters, decides where the type code starts.
  const size_t markerLength = bytes[pos + 1];
  pos += 2;
  need(markerLength);
  pos += markerLength;
  // Reads one tagged integer and moves pos behind it. The tag gives the width: 2, 3 and 4 stand
  // for one, two and four bytes, and any other tag is an error.
  const auto readInt = [&]() -> int32_t {
    need(1);
    const uint8_t tag = bytes[pos++];
    size_t width = 0;
    if (tag == 2)
      width = 1;
    else if (tag == 3)
      width = 2;
    else if (tag == 4)
      width = 4;
    else
      fail();
    need(width);
    uint32_t raw = 0;
    // The lowest byte comes first: the bytes 2C 01 give 0x2C + 0x01 * 256 = 300.
    for (size_t i = 0; i < width; ++i) raw |= static_cast<uint32_t>(bytes[pos + i]) << (8 * i);
    pos += width;
    // The cast to the narrow type restores the sign: a single byte FF is read as 255 and returned
    // as -1. The two-byte case needs the same step.
    if (width == 1) return static_cast<int8_t>(raw);
    if (width == 2) return static_cast<int16_t>(raw);
    return static_cast<int32_t>(raw);
  };
  const int32_t code = readInt();
  // The range is checked before the cast, so that no value outside the field types ends up in the
  // enum.
  if (code < 0 || code > zktFmtBCD) fail();
  type = static_cast<TzkFieldType>(code);
  // Other type codes carry no text, and hasText stays false for them.
  if (type == zktShortString) {
    const int32_t length = readInt();
    hasText = true;
    // A length of zero or below yields an empty text, yet hasText is true, so the caller can tell
    // an empty text from none.
    if (length > 0) {
      need(static_cast<size_t>(length));
      text.assign(reinterpret_cast<const char*>(bytes.data() + pos), static_cast<size_t>(length));
    }
  }
  return true;
}

// Finds the type from the binding instead of an operand and fills slot_ on the way. Other methods
// call it for that side effect as well.
TzkFieldType TzkSqlFacParm::GetType(TzkSqlContext*) {
  if (paramTypeKnown_) return paramType_;
  IzkSqlParamSource* params = zkSqlNodeParamSource(*this);
  if (!params || params->GetParamCount() == 0) throw Exception(SSqlNoParameterValues);
  // The slot belongs to the parameter source. This node only points to it, and TakeEnvelope writes
  // through the pointer.
  slot_ = params->GetParamValue(Number);
  // An unbound parameter gets a provisional answer that is not cached, so the binding is looked up
  // again at the next call.
  if (!slot_) return zktInterval;
  const TzkFieldType declared = params->GetParamType(Number);
  // Remembered so that SlotValue and Unprepare know that the type came from the content of the
  // slot and not from a declaration.
  typeFromEnvelope_ = declared == zktBlob;
  if (declared != zktBlob) {
    paramType_ = declared;
  } else if (!slot_->IsByteArray()) {
    paramType_ = zktInterval;
  } else {
    // This may also replace the bytes in the slot by the text they wrap, so the slot can hold
    // another kind of value afterwards.
    paramType_ = TakeEnvelope();
  }
  paramTypeKnown_ = true;
  return paramType_;
}

void TzkSqlFacParm::Unprepare() {
  TzkSqlFac::Unprepare();
  // An envelope's type stays while the slot holds the text it was replaced
  // by; bytes in the slot (a new BLOB binding) or a binding of another type
  // are read again.
  if (typeFromEnvelope_ && slot_ && !slot_->IsByteArray()) {
    IzkSqlParamSource* params = zkSqlNodeParamSource(*this);
    if (params && params->GetParamType(Number) == zktBlob) return;
  }
  // The next run may bind another value or type, so both the type and the pointer into the source
  // are given up.
  paramTypeKnown_ = false;
  slot_ = nullptr;
}

void TzkSqlFacParm::ResolveType(TzkSqlContext* context) {
  resultType_ = GetType(context);
  if (Negated && !IsNumericType(resultType_)) RaiseOperatorMismatch(nullptr);
  typeKnown_ = true;
}

int32_t TzkSqlFacParm::GetSize(TzkSqlContext* context) {
  // Asked first because it also sets slot_, which the next line reads.
  const TzkFieldType type = GetType(context);
  if (!slot_ || slot_->IsNull()) return 0;
  if (type == zktBlob) return slot_->IsByteArray() ? slot_->ArrayHighBound() : 0;
  // Text is measured by its bound value, here the byte length of its narrow form. Types not named
  // here answer 0.
  if (type == zktNullString || type == zktWideString) return static_cast<int32_t>(slot_->AsAnsiString().size());
  return 0;
}

const TzkLocaleDescriptor* TzkSqlFacParm::GetLocale(TzkSqlContext* context) {
  // A locale given with the parameter wins. Otherwise the locale of the context applies, so the
  // result does not depend on a source being present.
  IzkSqlParamSource* params = zkSqlNodeParamSource(*this);
  if (params)
    if (const TzkLocaleDescriptor* locale = params->GetParamLocale(Number)) return locale;
  return zkSqlContextLocale(context);
}

void TzkSqlFacParm::GetValue(TzkSqlContext* context, TzkVariant& value) {
  // Copies the slot before the sign is applied. Negating the slot itself would change the binding,
  // and a value of 5 would alternate between -5 and 5 from one evaluation to the next. The static
  // cache is not used, as the binding can change between runs.
  value = SlotValue(context);
  ApplySign(value);
}

const TzkVariant& TzkSqlFacParm::SlotValue(TzkSqlContext* context) {
  // Evaluation may come before the type was asked for, and GetType is what fetches the slot.
  if (!slot_) GetType(context);
  if (!slot_) throw Exception(SSqlParamNotAvailable);
  // The type can still be known from an earlier run while the slot holds bytes again. They are
  // unpacked here, since the caller expects the text and not the envelope.
  if (typeFromEnvelope_ && paramType_ == zktShortString && slot_->IsByteArray()) TakeEnvelope();
  return *slot_;
}

// Unpacks the bytes in the slot and returns the type they name, or zktBlob if they are no
// envelope. Callers make sure that the slot holds a byte array.
TzkFieldType TzkSqlFacParm::TakeEnvelope() {
  TzkFieldType envelopeType = zktBlob;
  bool hasText = false;
  std::string envelopeText;
  if (!zkSqlReadParamEnvelope(slot_->Bytes(), envelopeType, hasText, envelopeText)) return zktBlob;
  // Overwrites the binding, so the envelope is read once and later evaluations find plain text. An
  // empty text becomes an empty variant. Envelopes without text leave the bytes as they are.
  if (hasText) *slot_ = envelopeText.empty() ? TzkVariant() : TzkVariant::FromString(envelopeText);
  return envelopeType;
}

void TzkSqlFacParm::EmitSQL(TzkWideString& text) const {
  // Printing is const, but the binding is read lazily and stored in the node, so constness has to
  // be lifted for this call. GetType does not use its context, which is why null will do.
  auto* self = const_cast<TzkSqlFacParm*>(this);
  try {
    self->GetType(nullptr);
  } catch (const Exception&) {
    // No parameters given: the unbound form below.
  }
  if (!slot_) {
    text = u" ? /* " + zkStringToWideString(std::to_string(Number)) + u" */";
    return;
  }
  text = Negated ? u" - " : u"";
  const TzkVariant& v = *slot_;
  if (v.IsNull()) {
    text += u"NULL";
    return;
  }
  // Writes the bound value as a literal of its type. Dates, times and GUIDs get a keyword in
  // front, since quotes alone would make them plain text.
  switch (paramType_) {
    case zktChar:
    case zktWideChar:
    case zktShortString:
    case zktNullString:
    case zktWideString:
      text += zkSqlQuotedText(zkVarToWideStr(v));
      break;
    case zktDate:
      text += u" DATE " + zkSqlQuotedText(zkStringToWideString(zkFormatDateTime("yyyy-mm-dd", v.AsDate(), zkDefaultFormatSettings())));
      break;
    case zktTime:
      // The patterns use mm for the month, so minutes are written as nn. Swapping them would print
      // a wrong time without any error.
      text += u" TIME " + zkSqlQuotedText(zkStringToWideString(zkFormatDateTime("hh:nn:ss.zzz", v.AsDate(), zkDefaultFormatSettings())));
      break;
    case zktDateTime:
      text += u" TIMESTAMP " +
              zkSqlQuotedText(zkStringToWideString(zkFormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v.AsDate(), zkDefaultFormatSettings())));
      break;
    case zktGuid:
      text += u" GUID " + zkSqlQuotedText(zkVarToWideStr(v));
      break;
    default:
      text += zkVarToWideStr(v);
      break;
  }
}

// ---- TzkSqlTerm ---------------------------------------------------------------------------------------

TzkSqlFac* TzkSqlTerm::AddFactor(std::unique_ptr<TzkSqlFac> factor) {
  // The term owns the factor, and the returned pointer stays valid when the vector grows, because
  // the vector moves owners and not nodes. Add factors before the type or value is first asked
  // for: the caches are not reset here.
  factors_.push_back(std::move(factor));
  return factors_.back().get();
}

std::unique_ptr<TzkSqlNode> TzkSqlTerm::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTerm>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlTerm::Assign(const TzkSqlNode& source) {
  const auto& term = AssignSource<TzkSqlTerm>(source);
  factors_.clear();
  for (const auto& f : term.factors_) factors_.push_back(CloneChildAs(f.get()));
  Operator = term.Operator;
  Token = term.Token;
  typeKnown_ = false;
  staticDecided_ = false;
}

bool TzkSqlTerm::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& term = static_cast<const TzkSqlTerm&>(other);
  // Factors are compared in order, so a * b and b * a are different.
  if (term.Operator != Operator || term.factors_.size() != factors_.size()) return false;
  for (size_t i = 0; i < factors_.size(); ++i)
    if (!factors_[i]->Equals(*term.factors_[i])) return false;
  return true;
}

void TzkSqlTerm::ResolveType(TzkSqlContext* context) {
  zkAssert(!factors_.empty(), "Term without factors");
  // With a single factor its type is passed through, whatever it is. The demand for numbers starts
  // with the second factor.
  TzkFieldType type = factors_[0]->GetType(context);
  if (factors_.size() > 1) {
    // A first factor carries no token, so a mismatch in it is reported at the second one, where
    // the operation begins.
    if (!IsNumericType(type)) RaiseOperatorMismatch(factors_[1]->Token);
    for (size_t i = 1; i < factors_.size(); ++i) {
      const TzkFieldType t = factors_[i]->GetType(context);
      if (!IsNumericType(t)) RaiseOperatorMismatch(factors_[i]->Token);
      type = PromoteNumericType(type, t);
    }
  }
  resultType_ = type;
  typeKnown_ = true;
}

TzkFieldType TzkSqlTerm::GetType(TzkSqlContext* context) {
  if (!typeKnown_) ResolveType(context);
  return resultType_;
}

// For BCD a product adds the decimals and a quotient takes 4, with 4 as the ceiling throughout: 2
// and 1 multiply to 3, 3 and 2 give 5 and are cut to 4. Other types take the largest count among
// the factors.
int32_t TzkSqlTerm::GetDecimals(TzkSqlContext* context) {
  const TzkFieldType type = GetType(context);
  if (type == zktBCD || type == zktFmtBCD) {
    int32_t d = factors_[0]->GetDecimals(context);
    for (size_t i = 1; i < factors_.size(); ++i)
      d = factors_[i]->Operator == foMultiply ? std::min(d + factors_[i]->GetDecimals(context), 4) : 4;
    return std::min(d, 4);
  }
  int32_t d = 0;
  for (const auto& f : factors_) d = std::max(d, f->GetDecimals(context));
  return d;
}

int32_t TzkSqlTerm::GetSize(TzkSqlContext* context) {
  const TzkFieldType type = GetType(context);
  if (type == zktBCD || type == zktFmtBCD) {
    int32_t s = 0;
    for (const auto& f : factors_) {
      const TzkFieldType ft = f->GetType(context);
      // A factor that is not BCD brings no precision of its own and counts as the full 20 digits.
      s = std::max(s, (ft == zktBCD || ft == zktFmtBCD) ? f->GetSize(context) : 20);
    }
    // Decimals are taken out of the 20 digits: with 2 decimals at most 18 remain, so a size of 20
    // becomes 18.
    return std::min(s, 20 - GetDecimals(context));
  }
  return factors_[0]->GetSize(context);
}

void TzkSqlTerm::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t op = reader.ReadInteger();
  if (op < toPlus || op > toConcat) throw EReadError("Stream read error");
  Operator = static_cast<uint8_t>(op);
  const int32_t count = reader.ReadCount();
  // GetValue, ResolveType and GetSize read the first factor without asking whether there is one,
  // so an empty term must not get in.
  if (count < 1) throw EReadError("Stream read error");
  factors_.clear();
  for (int32_t i = 0; i < count; ++i) factors_.push_back(reader.ReadNodeAs<TzkSqlFac>(this));
}

void TzkSqlTerm::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(Operator);
  writer.WriteInteger(GetFactorCount());
  for (const auto& f : factors_) writer.WriteNode(*f);
}

void TzkSqlTerm::EmitSQL(TzkWideString& text) const {
  text.clear();
  TzkWideString part;
  for (size_t i = 0; i < factors_.size(); ++i) {
    // The operator belongs to the factor on its right. That of the first factor is therefore not
    // printed.
    if (i > 0) text += factors_[i]->Operator == foDivide ? u" / " : u" * ";
    factors_[i]->EmitSQL(part);
    text += part;
  }
}

void TzkSqlTerm::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  for (const auto& f : factors_) f->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlTerm::CheckStatic(TzkSqlContext* context) {
  // Set before the evaluation below, because GetValue calls CheckStatic for an undecided term and
  // the two would call each other without end.
  staticDecided_ = true;
  static_ = false;
  for (const auto& f : factors_)
    if (!f->IsStatic(context)) return;
  staticValue_ = TzkVariant();
  if (factors_.size() == 1) {
    // The term's value is its factor's, which the factor keeps (a static
    // factor answers from its own cache): no second copy here.
    static_ = true;
    return;
  }
  TzkVariant value;
  // Computed into a local and published only when complete. If it throws, as for 1 / 0, static_
  // stays false, so the next evaluation computes and raises again.
  GetValue(context, value);
  staticValue_ = std::move(value);
  static_ = true;
}

// A product of several factors is not an aggregate value by itself, even if it holds one.
// ContainsAggregate answers that wider question, so SUM(a) * 2 is true there and false here.
bool TzkSqlTerm::IsAggregateValue(bool strict) {
  return factors_.size() == 1 && factors_[0]->IsAggregateValue(strict);
}

bool TzkSqlTerm::ContainsAggregate(bool strict) {
  return std::any_of(factors_.begin(), factors_.end(), [&](const auto& f) { return f->IsAggregateValue(strict); });
}

// Evaluates strictly from left to right, with value as the running result.
void TzkSqlTerm::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (!staticDecided_) CheckStatic(context);
  // A constant term of one factor has no copy of its own and falls through to the factor, which
  // answers from its cache.
  if (static_ && factors_.size() != 1) {
    value = staticValue_;
    return;
  }
  factors_[0]->GetValue(context, value);
  // A NULL at the start ends the work, so NULL / 0 is NULL and raises no division error.
  if (factors_.size() == 1 || value.IsNull()) return;
  for (size_t i = 1; i < factors_.size(); ++i) {
    TzkSqlFac& factor = *factors_[i];
    // Emptied first, so that a factor that delivers nothing is caught by the assertion below
    // instead of reusing the previous operand. As a member it is shared by all evaluations of this
    // term, which therefore must not overlap.
    work_ = TzkVariant();
    factor.GetValue(context, work_);
    if (work_.IsNull()) {
      value = TzkVariant::Null();
      return;
    }
    if (work_.IsEmpty()) zkAssertionFailed(SOperandIsEmpty, __FILE__, __LINE__);
    if (factor.Operator == foMultiply) {
      // Plain integers are multiplied in place. When that declines, for example on overflow, value
      // is unchanged and the variant operator takes over.
      if (!IntegerArithmetic('*', value, work_)) value = zkVarMul(value, work_);
    } else {
      // A zero divisor is reported with its own SQL text, so the user can see which operand was
      // zero. The numeric test comes first, so other kinds are not compared with a number.
      if (work_.IsNumeric() && zkVarEqual(work_, TzkVariant::FromInteger(0))) {
        TzkWideString source;
        factor.EmitSQL(source);
        throw Exception(std::string(SSqlDivisionByZero) + "\rOperand source: " + zkWideStringToString(source));
      }
      // Decided anew at each step from the running value: in 8 / 2 / 0.5 the first division takes
      // the integer branch and the second one does not.
      if (value.IsInteger() && work_.IsInteger())
        value = zkVarIntDiv(value, work_);
      else
        value = zkVarDiv(value, work_);
    }
  }
}

const TzkLocaleDescriptor* TzkSqlTerm::GetLocale(TzkSqlContext* context) {
  // A product is a number and has no locale. Only a lone factor can pass one on.
  return factors_.size() == 1 ? factors_[0]->GetLocale(context) : nullptr;
}

// Replaces a parenthesised factor that merely wraps one other factor by that factor, so a / (b)
// becomes a / b. Anything more inside the parentheses, such as another term, a comparison or a
// NOT, leaves it alone.
bool TzkSqlTerm::UnwrapParenthesizedValue(int32_t index) {
  TzkSqlFac* factor = GetFactor(index);
  if (!factor->InheritsFrom(TzkSqlFacCond::StaticClassInfo())) return false;
  TzkSqlCondExp* cond = static_cast<TzkSqlFacCond*>(factor)->Condition();
  if (!cond || cond->GetTermCount() != 1 || cond->GetTerm(0)->GetFactorCount() != 1) return false;
  TzkSqlCondFactor* condFactor = cond->GetTerm(0)->GetFactor(0);
  if (condFactor->Negated) return false;
  auto* simple = condFactor->Predicate();
  // Asks for exactly this class. A derived predicate may mean more than the bare value that the
  // next tests look for.
  if (!simple || &simple->ClassInfo() != &TzkSqlCPSimple::StaticClassInfo()) return false;
  auto* cp = static_cast<TzkSqlCPSimple*>(simple);
  // No operator means that the predicate is just its left side, a value and not a comparison.
  if (cp->Operator != roNone || !cp->Left) return false;
  TzkSqlFac* inner = cp->Left->SingleFactor();
  // A factor holds a single sign, so -(-x) cannot be folded into one and stays as it is.
  if (!inner || (factor->Negated && inner->Negated)) return false;
  // The inner factor is owned by the one being replaced, so it must be cloned before the
  // assignment below destroys its owner.
  auto replacement = CloneChildAs(inner);
  // The operator is that of the outer factor, because it tells how the value joins the factor
  // before it. A sign on either side is kept: a * (-b) becomes a * -b.
  replacement->Operator = factor->Operator;
  replacement->Negated = factor->Negated || inner->Negated;
  factors_[static_cast<size_t>(index)] = std::move(replacement);
  typeKnown_ = false;
  return true;
}

// Stops after the first change and answers true. A caller that wants everything simplified repeats
// the call until it answers false.
bool TzkSqlTerm::Simplify() {
  for (int32_t i = 0; i < GetFactorCount(); ++i)
    if (UnwrapParenthesizedValue(i) || GetFactor(i)->Simplify()) return true;
  return false;
}

void TzkSqlTerm::Unprepare() {
  for (const auto& f : factors_) f->Unprepare();
  typeKnown_ = false;
}

// ---- TzkSqlSimpleExpression -------------------------------------------------------------------------

TzkSqlTerm* TzkSqlSimpleExpression::AddTerm(std::unique_ptr<TzkSqlTerm> term) {
  // A literal held alone has to become the first term before another is added. Otherwise the new
  // term would take the first place, ahead of the literal it belongs behind.
  if (literal_) ExpandLoneLiteral();
  terms_.push_back(std::move(term));
  return terms_.back().get();
}

// Short form for an expression that is one integer, float or character literal. Other methods rely
// on this choice of kinds: they take the literal to be constant, not NULL, no BLOB and no
// interval.
void TzkSqlSimpleExpression::SetLoneLiteral(std::unique_ptr<TzkSqlLiteral> literal) {
  zkAssert(terms_.empty() && !literal_ && literal &&
               (literal->InheritsFrom(TzkSqlIntegerLiteral::StaticClassInfo()) ||
                literal->InheritsFrom(TzkSqlFloatLiteral::StaticClassInfo()) ||
                literal->InheritsFrom(TzkSqlCharacterLiteral::StaticClassInfo())),
           "Lone literal of an empty expression");
  literal->SetParent(this);
  literal_ = std::move(literal);
  typeKnown_ = false;
  staticDecided_ = false;
}

void TzkSqlSimpleExpression::ExpandLoneLiteral() {
  // The term and the factor are made and linked first: a failure leaves the
  // lone literal where it was. Their operators are the defaults and their
  // tokens null, as the builder leaves them for a first term and factor.
  auto term = std::make_unique<TzkSqlTerm>(this);
  term->AddFactor(std::make_unique<TzkSqlFacLit>(term.get()));
  // Makes room before the literal is handed over, so the push_back at the end cannot fail for lack
  // of memory when literal_ has already been given up.
  terms_.reserve(1);
  TzkSqlFac* factor = term->GetFactor(0);
  literal_->SetParent(factor);
  factor->SetOperand(std::move(literal_));
  // A static decision made for the short form still holds: with one term in place GetValue no
  // longer reads the cached copy and asks the term.
  terms_.push_back(std::move(term));
}

// Answers the factor if the expression is nothing else, or null. It goes through Terms(), which
// stands for the long form, so the query methods below test literal_ first and leave the short
// form as it is.
TzkSqlFac* TzkSqlSimpleExpression::SingleFactor() const {
  const auto& terms = Terms();
  if (terms.size() != 1 || terms[0]->GetFactorCount() != 1) return nullptr;
  return terms[0]->GetFactor(0);
}

std::unique_ptr<TzkSqlNode> TzkSqlSimpleExpression::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlSimpleExpression>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlSimpleExpression::Assign(const TzkSqlNode& source) {
  const auto& expr = AssignSource<TzkSqlSimpleExpression>(source);
  // Both forms are cleared before copying, since an expression holds either a lone literal or
  // terms, not the two together.
  terms_.clear();
  literal_.reset();
  if (expr.literal_) literal_ = CloneChildAs(expr.literal_.get());
  for (const auto& t : expr.terms_) terms_.push_back(CloneChildAs(t.get()));
  typeKnown_ = false;
  staticDecided_ = false;
}

bool TzkSqlSimpleExpression::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& expr = static_cast<const TzkSqlSimpleExpression&>(other);
  // A lone literal compares as its long form would: one term of the default
  // operator holding one unsigned literal factor of the default operator,
  // its literal equal. Neither side is turned into the long form.
  if (literal_ || expr.literal_) {
    const TzkSqlLiteral* lone = literal_ ? literal_.get() : expr.literal_.get();
    const TzkSqlSimpleExpression& rest = literal_ ? expr : *this;
    // Both sides are in the short form, so comparing the literals settles it.
    if (rest.literal_) return lone->Equals(*rest.literal_);
    // One side is long. 5 in the short form equals a single unsigned factor 5, but not -5 and not
    // 5 * 1.
    if (rest.terms_.size() != 1 || rest.terms_[0]->Operator != toPlus || rest.terms_[0]->GetFactorCount() != 1)
      return false;
    const TzkSqlFac* factor = rest.terms_[0]->GetFactor(0);
    return &factor->ClassInfo() == &TzkSqlFacLit::StaticClassInfo() && factor->Operator == foMultiply &&
           !factor->Negated && factor->Operand() && lone->Equals(*factor->Operand());
  }
  if (expr.terms_.size() != terms_.size()) return false;
  for (size_t i = 0; i < terms_.size(); ++i)
    if (!terms_[i]->Equals(*expr.terms_[i])) return false;
  return true;
}

void TzkSqlSimpleExpression::ResolveType(TzkSqlContext* context) {
  if (literal_) {
    // An unsigned literal factor's type is its literal's, and so its term's.
    resultType_ = literal_->GetType(context);
    typeKnown_ = true;
    return;
  }
  zkAssert(!terms_.empty(), "Expression without terms");
  // r is the running result type, folded over the terms from left to right.
  TzkFieldType r = terms_[0]->GetType(context);
  bool dateDifference = false;
  if (terms_.size() > 1) {
    const TzkSqlTerm& second = *terms_[1];
    bool ok = false;
    // The operator before the second term decides what the first operand may be. A first term
    // carries no token, so a mismatch is reported at the second.
    if (second.Operator == toPlus) {
      ok = IsPlusOperandType(r);
    } else if (second.Operator == toMinus) {
      ok = IsNumericType(r) || IsDateTimeType(r);
      // The difference of two dates is a number, and r turns to Double at once. In d1 - d2 + 1 the
      // loop skips d2 and then adds 1 to a Double, not to a date.
      if (IsDateTimeType(r) && IsDateTimeType(terms_[1]->GetType(context))) {
        r = zktDouble;
        dateDifference = true;
      }
    } else {
      ok = IsConcatType(r);
    }
    if (!ok) RaiseOperatorMismatch(second.Token);
    for (size_t i = 1; i < terms_.size(); ++i) {
      TzkSqlTerm& term = *terms_[i];
      const TzkFieldType t = term.GetType(context);
      if (term.Operator == toPlus || term.Operator == toMinus) {
        // DATE - DATE: the difference, a Double, was decided above.
        if (i == 1 && dateDifference) continue;
        if (!IsAddendType(t) && t != zktInterval) RaiseOperatorMismatch(term.Token);
          // Only an interval can be added to or taken from a date, so a date plus a plain number
          // is refused. The interval itself leaves r as the date type.
          if (IsDateTimeType(r) && t != zktInterval) RaiseOperatorMismatch(term.Token);
      } else if (IsStringType(t)) {
        // Text after a BLOB adds its characters to the bytes.
        if (IsBlobKind(r)) continue;
        if (!IsStringType(r)) RaiseOperatorMismatch(term.Token);
        // Each text is compared with the first term, so one common locale governs the joined
        // result.
        if (!LocalesCompatible(term.GetLocale(context), terms_[0]->GetLocale(context)))
          throw Exception(SSqlIncompatibleLocaleConcat);
      } else if (t == zktBlob || t == zktBlobGraphic) {
        // A BLOB can follow only a BLOB of the same kind. Text may come after a BLOB, but a BLOB
        // after text is refused.
        if (r != t) RaiseOperatorMismatch(term.Token);
      } else {
        RaiseOperatorMismatch(term.Token);
      }
      if (IsNumericType(t))
        r = PromoteNumericType(r, t);
      else if (IsStringType(t))
        r = PromoteStringType(r, t);
    }
  }
  resultType_ = r;
  typeKnown_ = true;
}

TzkFieldType TzkSqlSimpleExpression::GetType(TzkSqlContext* context) {
  if (!typeKnown_) ResolveType(context);
  return resultType_;
}

int32_t TzkSqlSimpleExpression::GetDecimals(TzkSqlContext* context) {
  if (literal_) {
    // None of these literal kinds has a BCD type: the term answers its
    // factor's.
    GetType(context);
    return literal_->GetDecimals(context);
  }
  // For text a single 0 makes the whole result 0 and ends the loop: 3 and 5 give 5, but 3, 0 and 5
  // give 0. Other types take the largest count.
  if (IsStringType(GetType(context))) {
    int32_t d = terms_[0]->GetDecimals(context);
    for (size_t i = 1; i < terms_.size() && d != 0; ++i) {
      const int32_t td = terms_[i]->GetDecimals(context);
      d = td == 0 ? 0 : std::max(d, td);
    }
    return d;
  }
  int32_t d = 0;
  for (const auto& t : terms_) d = std::max(d, t->GetDecimals(context));
  return d;
}

int32_t TzkSqlSimpleExpression::GetSize(TzkSqlContext* context) {
  if (literal_) {
    GetType(context);
    return literal_->GetSize(context);
  }
  // Sizes are added up, as joined texts follow one another: sizes 3 and 2 give 5.
  int32_t s = 0;
  for (const auto& t : terms_) s += t->GetSize(context);
  return s;
}

void TzkSqlSimpleExpression::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  // The first term is read without a check elsewhere, so an expression without terms is refused
  // here.
  if (count < 1) throw EReadError("Stream read error");
  terms_.clear();
  literal_.reset();
  for (int32_t i = 0; i < count; ++i) terms_.push_back(reader.ReadNodeAs<TzkSqlTerm>(this));
}

void TzkSqlSimpleExpression::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // The stream holds the long form.
  const auto& terms = Terms();
  writer.WriteInteger(static_cast<int32_t>(terms.size()));
  for (const auto& t : terms) writer.WriteNode(*t);
}

void TzkSqlSimpleExpression::EmitSQL(TzkWideString& text) const {
  if (literal_) {
    // The term and the unsigned factor add nothing to their one operand.
    literal_->EmitSQL(text);
    return;
  }
  text.clear();
  TzkWideString part;
  for (size_t i = 0; i < terms_.size(); ++i) {
    // As in a term, the operator belongs to the operand on its right, and that of the first term
    // is not printed. A leading minus comes from the sign of a factor.
    if (i > 0) text += terms_[i]->Operator == toMinus ? u" - " : terms_[i]->Operator == toConcat ? u" || " : u" + ";
    terms_[i]->EmitSQL(part);
    text += part;
  }
}

void TzkSqlSimpleExpression::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                            bool includeQueries) {
  callback(userData, this, data);
  // A walk reports every node of the long form (a callback may keep or
  // change a factor).
  for (const auto& t : Terms()) t->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlSimpleExpression::CheckStatic(TzkSqlContext* context) {
  // Decided before the evaluation, since GetValue comes back here while this is false.
  staticDecided_ = true;
  static_ = false;
  if (literal_) {
    // These literal kinds are static (only an interval literal is not):
    // the value is kept here, as the literal factor would keep it.
    staticValue_ = TzkVariant();
    literal_->GetValue(context, staticValue_);
    static_ = true;
    return;
  }
  for (const auto& t : terms_)
    if (!t->IsStatic(context)) return;
  staticValue_ = TzkVariant();
  if (terms_.size() == 1) {
    // The value is the term's, which it (or its single factor) keeps: no
    // copy here; GetValue and GetValueRef ask the term.
    static_ = true;
    return;
  }
  TzkVariant value;
  // Constant sums are computed once: 2 + 3 is kept as 5. When the computation throws, static_
  // stays false and the error comes up again at the next evaluation.
  GetValue(context, value);
  staticValue_ = std::move(value);
  static_ = true;
}

bool TzkSqlSimpleExpression::IsAggregateValue(bool strict) {
  if (literal_) return !strict;
  // Each term must qualify, so MAX(a) + b does not count as an aggregate value while
  // ContainsAggregate accepts it. The test for emptiness is needed because all_of answers true for
  // no terms.
  return !terms_.empty() &&
         std::all_of(terms_.begin(), terms_.end(), [&](const auto& t) { return t->IsAggregateValue(strict); });
}

void TzkSqlSimpleExpression::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (!staticDecided_) CheckStatic(context);
  // Holds for several terms and also for the lone literal, which has no terms and keeps its value
  // here. One term keeps its own value and is asked below.
  if (static_ && terms_.size() != 1) {
    value = staticValue_;
    return;
  }
  if (literal_) {
    // Not static: its value did not convert (asked again, it raises again).
    literal_->GetValue(context, value);
    return;
  }
  terms_[0]->GetValue(context, value);
  if (terms_.size() == 1 || value.IsNull()) return;
  for (size_t i = 1; i < terms_.size(); ++i) {
    TzkSqlTerm& term = *terms_[i];
    // The operand first: a NULL ends the evaluation before any type is
    // asked for (a bare NULL literal has none outside its contexts).
    work_ = TzkVariant();
    term.GetValue(context, work_);
    if (work_.IsNull()) {
      value = TzkVariant::Null();
      return;
    }
    // This is the type of the whole expression, not of the running value.
    const TzkFieldType r = GetType(context);
    const TzkFieldType t = term.GetType(context);
    if (IsDateTimeType(r) && t == zktInterval) {
      // The interval literal is applied, not evaluated.
      const double day = value.AsDouble();
      value = TzkVariant::FromDate(term.Operator == toMinus ? term.SubtractFromDateTime(day)
                                                            : term.AddToDateTime(day));
      continue;
    }
    const bool bytes = IsBlobKind(r) || IsBlobKind(t);
    // Joining has to be kept away from the integer path, which would add the two numbers.
    if (term.Operator != toConcat && IntegerArithmetic(term.Operator == toMinus ? '-' : '+', value, work_)) continue;
    // What the integer path declines ends here. Sums and joined texts share zkVarAdd, and only
    // bytes need their own routine.
    if (term.Operator == toMinus)
      value = zkVarSub(value, work_);
    else if (bytes)
      value = zkConcatBytes(value, work_);
    else
      value = zkVarAdd(value, work_);
  }
}

// All terms must agree with the first one, whose locale is the answer. The error quotes the whole
// expression, because the conflict lies between terms and not in a single one.
const TzkLocaleDescriptor* TzkSqlSimpleExpression::GetLocale(TzkSqlContext* context) {
  if (literal_) return literal_->GetLocale(context);
  const TzkLocaleDescriptor* locale = terms_[0]->GetLocale(context);
  for (size_t i = 1; i < terms_.size(); ++i)
    if (!LocalesCompatible(locale, terms_[i]->GetLocale(context)))
      throw Exception(FormatText(SSqlIncompatibleLocaleExpr, zkSqlNodeText(*this)));
  return locale;
}

void TzkSqlSimpleExpression::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  if (literal_) {
    literal_->CheckAssignableTo(expected);
    return;
  }
  // Asks the factors directly, so each factor of a product is checked against the expected type
  // and not the product as a whole.
  for (const auto& t : terms_)
    for (int32_t i = 0; i < t->GetFactorCount(); ++i) t->GetFactor(i)->CheckType(context, expected);
}

bool TzkSqlSimpleExpression::Simplify() {
  // A lone literal has nothing to simplify.
  for (const auto& t : terms_)
    if (t->Simplify()) {
      // A replaced factor may bring another type, so this level forgets its own as well.
      typeKnown_ = false;
      return true;
    }
  return false;
}

void TzkSqlSimpleExpression::Unprepare() {
  for (const auto& t : terms_) t->Unprepare();
  typeKnown_ = false;
}

// This and the following questions are about an expression that is just one factor. Anything
// longer gives no single factor and answers false.
bool TzkSqlSimpleExpression::GetColumnName(std::string& qualifier, std::string& name) const {
  if (literal_) return false;
  TzkSqlFac* f = SingleFactor();
  return f && f->GetColumnName(qualifier, name);
}
bool TzkSqlSimpleExpression::GetSourceField(TzkSqlContext* context, TzkSqlFieldProxy*& field) const {
  field = nullptr;
  if (literal_) return false;
  TzkSqlFac* f = SingleFactor();
  return f && f->GetSourceField(context, field);
}
bool TzkSqlSimpleExpression::AsFunction(TzkSqlFacFunc*& factor) const {
  factor = nullptr;
  if (literal_) return false;
  TzkSqlFac* f = SingleFactor();
  return f && f->AsFunction(factor);
}
bool TzkSqlSimpleExpression::IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool& exact,
                                             TzkSqlFieldProxy*& field) const {
  exact = false;
  field = nullptr;
  // A signed column (-a) is a value of the column, not the column: key
  // ranges and join strategies must not read it as one.
  if (literal_) return false;
  TzkSqlFac* f = SingleFactor();
  return f && !f->Negated && f->IsColumnOfTable(context, table, exact, field);
}
bool TzkSqlSimpleExpression::IsLiteral() const {
  if (literal_) return true;
  TzkSqlFac* f = SingleFactor();
  return f && f->IsLiteral();
}
bool TzkSqlSimpleExpression::IsNullLiteral() const {
  if (literal_) return false;
  TzkSqlFac* f = SingleFactor();
  return f && f->IsNullLiteral();
}
bool TzkSqlSimpleExpression::IsParameter() const {
  if (literal_) return false;
  TzkSqlFac* f = SingleFactor();
  return f && f->InheritsFrom(TzkSqlFacParm::StaticClassInfo());
}

namespace {
template <class Pred>
bool AnyFactor(const TzkSqlNodeVector<std::unique_ptr<TzkSqlTerm>>& terms, Pred pred) {
  // Visits the factors from left to right and stops at the first match, so later factors may not
  // be asked at all.
  for (const auto& t : terms)
    for (int32_t i = 0; i < t->GetFactorCount(); ++i)
      if (pred(*t->GetFactor(i))) return true;
  return false;
}
}  // namespace

// The factor questions of a lone literal: an unsigned literal factor that
// is no NULL literal answers false to each, but is a simple value and an
// aggregate value unless strict.
bool TzkSqlSimpleExpression::IsNull(TzkSqlContext* context) {
  if (literal_) return false;
  // NULL spreads through sums and products, so one NULL factor is enough to make the whole
  // expression NULL.
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.IsNull(context); });
}
bool TzkSqlSimpleExpression::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (literal_) return false;
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.DependsOnTable(context, table); });
}
bool TzkSqlSimpleExpression::ReferencesTable(const std::string& tableName) {
  if (literal_) return false;
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.ReferencesTable(tableName); });
}
bool TzkSqlSimpleExpression::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (literal_) return false;
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.ReferencesColumn(tableName, columnName); });
}
bool TzkSqlSimpleExpression::IsCorrelated(TzkSqlContext* context) {
  if (literal_) return false;
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.IsCorrelated(context); });
}
bool TzkSqlSimpleExpression::HasCorrelatedSubquery(TzkSqlContext* context) {
  if (literal_) return false;
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.HasCorrelatedSubquery(context); });
}
bool TzkSqlSimpleExpression::HasColumnReference() {
  if (literal_) return false;
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.HasColumnReference(); });
}
bool TzkSqlSimpleExpression::ContainsAggregate(bool strict) {
  if (literal_) return !strict;
  return AnyFactor(terms_, [&](TzkSqlFac& f) { return f.IsAggregateValue(strict); });
}
bool TzkSqlSimpleExpression::IsSimpleValue(bool allowColumns) {
  if (literal_) return true;
  // The double negation reads as: all factors are simple. It stops at the first one that is not.
  return !AnyFactor(terms_, [&](TzkSqlFac& f) { return !f.IsSimpleValue(allowColumns); });
}

// Gives a result column its name: a single factor passes on its own, a lone literal is LIT and
// anything longer is EXPR.
std::string TzkSqlSimpleExpression::GetName(TzkSqlContext* context) {
  if (literal_) return "LIT";
  TzkSqlFac* f = SingleFactor();
  return f ? f->GetName(context) : std::string("EXPR");
}

bool TzkSqlSimpleExpression::IsBooleanValue(TzkSqlContext* context) {
  // The NULL literal is ruled out first, because it has no type of its own and GetType must not be
  // asked for one.
  return !IsNullLiteral() && GetType(context) == zktBoolean;
}

bool TzkSqlSimpleExpression::HasBlobTerm(TzkSqlContext* context) {
  if (literal_) return false;  // none of these literal kinds is a BLOB
  for (const auto& t : terms_) {
    const TzkFieldType type = t->GetType(context);
    if (type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo) return true;
  }
  return false;
}

// Joins two values as raw bytes, a before b. Text adds the bytes of its narrow form, so three
// bytes and the text 'ab' give five. GetValue has sorted out NULL operands before it calls this.
TzkVariant zkConcatBytes(const TzkVariant& a, const TzkVariant& b) {
  std::vector<uint8_t> bytes;
  const auto append = [&bytes](const TzkVariant& v) {
    if (v.IsByteArray()) {
      const auto& src = v.Bytes();
      bytes.insert(bytes.end(), src.begin(), src.end());
    } else {
      const std::string text = v.AsAnsiString();
      bytes.insert(bytes.end(), text.begin(), text.end());
    }
  };
  append(a);
  append(b);
  return TzkVariant::FromByteArray(std::move(bytes), 1);
}

// ---- TzkSqlSimpleExpressionList ----------------------------------------------------------------

TzkSqlNode* TzkSqlSimpleExpressionList::Add(std::unique_ptr<TzkSqlNode> node) {
  // Later code treats the items as simple expressions without asking again, so other nodes must be
  // kept out at this point.
  zkAssert(node && node->InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo()), "Expression list item");
  // A new item may not be constant, so an earlier decision about the list no longer holds.
  staticDecided_ = false;
  return TzkSqlNodeList::Add(std::move(node));
}

std::unique_ptr<TzkSqlNode> TzkSqlSimpleExpressionList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlSimpleExpressionList>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlSimpleExpressionList::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  Clear();
  // Uses the inherited Add, so the static decision is dropped once, after the loop. A count of 0
  // is accepted here, unlike for the terms of an expression.
  for (int32_t i = 0; i < count; ++i) TzkSqlNodeList::Add(reader.ReadNodeAs<TzkSqlSimpleExpression>(this));
  staticDecided_ = false;
}

bool TzkSqlSimpleExpressionList::IsStatic(TzkSqlContext* context) {
  if (!staticDecided_) {
    // Starts from true and stops at the first item that is not constant, so an empty list counts
    // as constant.
    static_ = true;
    for (int32_t i = 0; i < GetCount() && static_; ++i) static_ = GetExpression(i)->IsStatic(context);
    staticDecided_ = true;
  }
  return static_;
}

namespace {
// Cuts code units up to 32 at both ends, which covers tabs and other control characters as well as
// blanks. Wider spaces such as U+00A0 stay.
std::u16string TrimmedWide(const TzkVariant& value) {
  std::u16string text = value.AsWideString();
  size_t first = 0;
  size_t last = text.size();
  while (first < last && text[first] <= 32) ++first;
  while (last > first && text[last - 1] <= 32) --last;
  return text.substr(first, last - first);
}
}  // namespace

// Compares the value with the items one by one and stops at the first match. Items are evaluated
// on each call, and constant ones answer from their own caches.
bool TzkSqlSimpleExpressionList::ContainsValue(TzkSqlContext* context, const TzkVariant& value, bool trim) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    GetExpression(i)->GetValue(context, work_);
    // NULL equals nothing and is passed over. A false answer therefore does not tell whether the
    // list held a NULL, and a caller that needs to know must find out itself.
    if (work_.IsNull()) continue;
    // Only the item is trimmed here, so the caller has to pass a value that is already trimmed.
    if (trim) work_ = TzkVariant::FromWideString(TrimmedWide(work_));
    if (zkVarEqual(work_, value)) return true;
  }
  return false;
}

bool TzkSqlSimpleExpressionList::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->DependsOnTable(context, table)) return true;
  return false;
}
bool TzkSqlSimpleExpressionList::ReferencesTable(const std::string& tableName) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->ReferencesTable(tableName)) return true;
  return false;
}
bool TzkSqlSimpleExpressionList::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->ReferencesColumn(tableName, columnName)) return true;
  return false;
}
bool TzkSqlSimpleExpressionList::IsCorrelated(TzkSqlContext* context) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->IsCorrelated(context)) return true;
  return false;
}
bool TzkSqlSimpleExpressionList::Simplify() {
  // As in a term, one change per call: repeat until the answer is false.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->Simplify()) return true;
  return false;
}
bool TzkSqlSimpleExpressionList::IsSimpleValue() {
  // Columns are allowed as simple values here, and an empty list answers true.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!GetExpression(i)->IsSimpleValue(true)) return false;
  return true;
}
void TzkSqlSimpleExpressionList::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  for (int32_t i = 0; i < GetCount(); ++i) GetExpression(i)->CheckType(context, expected);
}
void TzkSqlSimpleExpressionList::Unprepare() {
  // The items drop their types, while the static decision of the list is kept.
  for (int32_t i = 0; i < GetCount(); ++i) GetExpression(i)->Unprepare();
}
