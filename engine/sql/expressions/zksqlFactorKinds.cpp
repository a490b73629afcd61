/*
 * Implements three factors that hold one operand node and hand nearly every question about type,
 * locale, references and value on to it. They differ in how they reach the operand: by interface
 * lookup for aggregates and sub-queries, by a plain downcast for special forms. Loading from a
 * stream first lets the base read the operand and then, for the two interface kinds, rejects one
 * that lacks the interface. The other methods use the lookup result without a null test, so a
 * suitable operand must be in place before they are called. Unprepare resets the operand and also
 * clears the factor's own known-type flag.
 */
#include "zksqlFactorKinds.h"

#include "zkllSysUtils.h"
#include "zksqlAggregates.h"
#include "zksqlFieldProxy.h"
#include "zksqlNodeStream.h"
#include "zksqlQueryOperand.h"
#include "zksqlTypeRules.h"

// ---- Class records --------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlFacAgg::StaticClassInfo() noexcept {
  // Built on the first call. Asking the parent for its record here means the parent's exists
  // first, whatever the order in which source files are initialised. The factory pointer lets a
  // node be created from its class record.
  static const TClass info("TzkSqlFacAgg", &TzkSqlFac::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFacAgg>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFacFunc::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFacFunc", &TzkSqlFac::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFacFunc>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFacSub::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFacSub", &TzkSqlFac::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFacSub>);
  return info;
}

IzkSqlAggregateOperand* zkSqlAsAggregate(TzkSqlNode* node) noexcept {
  // The aggregate node by its class record (pointer compares; the factor
  // asks at every value it reads); the cast across the bases only for a
  // node of another class.
  if (TzkSqlAggregate* aggregate = zkSqlNodeAs<TzkSqlAggregate>(node)) return aggregate;
  // A cross-cast: the interface is not a base of TzkSqlNode, so only the run-time type can show
  // whether the object has both. It gives nullptr when the node lacks the interface.
  return dynamic_cast<IzkSqlAggregateOperand*>(node);
}

// ---- TzkSqlFacAgg -----------------------------------------------------------------------------

std::unique_ptr<TzkSqlNode> TzkSqlFacAgg::Clone(TzkSqlNode* parent) const {
  // The constructor sets only the new parent; the content comes from Assign. State added to this
  // class must therefore be copied there, or clones lose it.
  auto copy = std::make_unique<TzkSqlFacAgg>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlFacAgg::Assign(const TzkSqlNode& source) { AssignFactor(AssignSource<TzkSqlFacAgg>(source)); }

void TzkSqlFacAgg::LoadFromPSM(TzkSqlPSMReader& reader) {
  TzkSqlFac::LoadFromPSM(reader);
  // The operand exists only after the base has read it, so the check has to follow that call. It
  // protects the methods below, which dereference Aggregate() directly.
  if (!Aggregate()) throw EInvalidCast("Invalid class typecast");
}

void TzkSqlFacAgg::GetOperandValue(TzkSqlContext*, TzkVariant& value) { Aggregate()->GetAggregateValue(value); }

void TzkSqlFacAgg::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  Aggregate()->CheckAggregateType(context, expected);
}
bool TzkSqlFacAgg::Simplify() { return Aggregate()->SimplifyAggregate(); }
bool TzkSqlFacAgg::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Aggregate()->AggregateDependsOnTable(context, table);
}
const TzkLocaleDescriptor* TzkSqlFacAgg::GetLocale(TzkSqlContext* context) {
  return Aggregate()->GetAggregateLocale(context);
}
std::string TzkSqlFacAgg::GetName(TzkSqlContext*) { return Aggregate()->GetAggregateColumnName(); }
bool TzkSqlFacAgg::ReferencesTable(const std::string& tableName) {
  return Aggregate()->AggregateReferencesTable(tableName);
}
bool TzkSqlFacAgg::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Aggregate()->AggregateReferencesColumn(tableName, columnName);
}
bool TzkSqlFacAgg::IsCorrelated(TzkSqlContext* context) { return Aggregate()->AggregateIsCorrelated(context); }
void TzkSqlFacAgg::Unprepare() {
  Aggregate()->UnprepareAggregate();
  // The flag belongs to the factor, not the aggregate, so resetting the operand alone would leave
  // a type resolved from the earlier preparation marked as valid.
  typeKnown_ = false;
}

// ---- TzkSqlFacFunc ----------------------------------------------------------------------------

std::unique_ptr<TzkSqlNode> TzkSqlFacFunc::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlFacFunc>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlFacFunc::Assign(const TzkSqlNode& source) { AssignFactor(AssignSource<TzkSqlFacFunc>(source)); }

// Function() downcasts with an unchecked static_cast, so the operand must be of this class or
// derived from it.
const TzkClassInfo& TzkSqlFacFunc::OperandClass() const { return TzkSqlSimpleFunc::StaticClassInfo(); }

void TzkSqlFacFunc::CheckStatic(TzkSqlContext* context) {
  // The form decides from its own arguments whether it is static; the factor only passes that
  // answer to the base's shared handling.
  CheckStaticFromOperand(context, Function()->IsStatic(context));
}

void TzkSqlFacFunc::GetOperandValue(TzkSqlContext* context, TzkVariant& value) { Function()->GetValue(context, value); }

void TzkSqlFacFunc::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  Function()->CheckType(context, expected);
}
bool TzkSqlFacFunc::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Function()->DependsOnTable(context, table);
}
const TzkLocaleDescriptor* TzkSqlFacFunc::GetLocale(TzkSqlContext* context) { return Function()->GetLocale(context); }

bool TzkSqlFacFunc::IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool& exact,
                                    TzkSqlFieldProxy*& field) {
  // Both outputs are cleared before the form is asked and are not filled afterwards. Even when the
  // result is true, the caller gets no field proxy and no exact match from a special form.
  exact = false;
  field = nullptr;
  return Function()->IsColumnOfTable(context, table, false);
}

bool TzkSqlFacFunc::ReferencesTable(const std::string& tableName) { return Function()->ReferencesTable(tableName); }
bool TzkSqlFacFunc::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Function()->ReferencesColumn(tableName, columnName);
}

void TzkSqlFacFunc::Unprepare() {
  Function()->Unprepare();
  typeKnown_ = false;
}

// ---- TzkSqlFacSub -----------------------------------------------------------------------------

IzkSqlQueryOperand* TzkSqlFacSub::Query() const noexcept {
  // Null both without an operand and for an operand that is no query, so the single test in
  // LoadFromPSM covers both cases.
  return operand_ ? operand_->AsQueryOperand() : nullptr;
}

std::unique_ptr<TzkSqlNode> TzkSqlFacSub::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlFacSub>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlFacSub::Assign(const TzkSqlNode& source) { AssignFactor(AssignSource<TzkSqlFacSub>(source)); }

void TzkSqlFacSub::LoadFromPSM(TzkSqlPSMReader& reader) {
  TzkSqlFac::LoadFromPSM(reader);
  if (!Query()) throw EInvalidCast("Invalid class typecast");
}

void TzkSqlFacSub::EmitSQL(TzkWideString& text) const {
  // Replaces whatever the caller had in text. The operand writes to a separate string because its
  // EmitSQL may overwrite its argument in the same way, which would lose the sign. A negated
  // operand that emits "SELECT 1" gives " -  (SELECT 1)".
  text = Negated ? u" - " : u"";
  TzkWideString op;
  operand_->EmitSQL(op);
  text += u" (";
  text += op;
  text += u")";
}

void TzkSqlFacSub::ResolveType(TzkSqlContext* context) {
  resultType_ = Query()->GetFirstColumnType(context);
  // The factor takes the type of the first column unchanged, and a minus sign is accepted only on
  // a numeric one. The flag is set last, so an exception on the way does not mark the type as
  // known.
  if (Negated && !IsNumericType(resultType_)) RaiseOperatorMismatch(nullptr);
  typeKnown_ = true;
}

void TzkSqlFacSub::CheckType(TzkSqlContext* context, TzkFieldType) { Query()->PrepareAsOperand(context, false); }
bool TzkSqlFacSub::Simplify() { return Query()->Simplify(); }

bool TzkSqlFacSub::DependsOnTable(TzkSqlContext*, TzkSqlTableProxy* table) {
  if (!table) return false;
  // An alias takes the place of the table name inside the statement. For table "orders" with alias
  // "o" the query is asked about "o"; without an alias it is asked about "orders".
  const std::string& name = table->GetAlias().empty() ? table->GetTableName() : table->GetAlias();
  return Query()->ReferencesTable(name);
}

const TzkLocaleDescriptor* TzkSqlFacSub::GetLocale(TzkSqlContext* context) {
  return Query()->GetFirstColumnLocale(context);
}
bool TzkSqlFacSub::HasCorrelatedSubquery(TzkSqlContext* context) {
  // Prepared first so that the query is ready when asked about correlation. IsCorrelated below
  // asks without this step.
  Query()->PrepareAsOperand(context, false);
  return Query()->IsCorrelated(context);
}
bool TzkSqlFacSub::ReferencesTable(const std::string& tableName) { return Query()->ReferencesTable(tableName); }
bool TzkSqlFacSub::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Query()->ReferencesColumn(tableName, columnName);
}
bool TzkSqlFacSub::IsCorrelated(TzkSqlContext* context) { return Query()->IsCorrelated(context); }
int32_t TzkSqlFacSub::GetSize(TzkSqlContext* context) { return Query()->GetFirstColumnSize(context); }
int32_t TzkSqlFacSub::GetDecimals(TzkSqlContext* context) { return Query()->GetFirstColumnDecimals(context); }

void TzkSqlFacSub::Unprepare() {
  Query()->Unprepare();
  typeKnown_ = false;
}

void TzkSqlFacSub::GetOperandValue(TzkSqlContext* context, TzkVariant& value) {
  Query()->GetScalarValue(context, value);
}
