/*
 * Supplies the base behaviour that special-form nodes share: class registration, the type-match
 * rules and the one-time computation of a static value. The type rules return nothing and raise a
 * mismatch when the pair of types is refused. DecideStatic calls the form's own GetValue and keeps
 * the result in staticValue_, for derived forms to hand out instead of evaluating again.
 */
#include "zksqlSimpleFunc.h"

#include "zkllSysUtils.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"

const TzkSqlNode::TClass& TzkSqlSimpleFunc::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlSimpleFunc", &TzkSqlExprNode::StaticClassInfo(), nullptr);
  return info;
}

bool zkSqlIsNumericClassType(int type) noexcept {
  return (type >= zktByte && type <= zktCurrency) || type == zktBCD || type == zktFmtBCD;
}

std::unique_ptr<TzkSqlSimpleExpression> zkSqlReadOptionalExpression(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
  // The class is tested before the downcast, and an absent node passes through as null. On a
  // mismatch the node is still owned here and is freed by the throw.
  if (node && !node->ClassInfo().InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo()))
    throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<TzkSqlSimpleExpression>(static_cast<TzkSqlSimpleExpression*>(node.release()));
}

void TzkSqlSimpleFunc::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TzkSqlSimpleFunc::CheckTypeClass(TzkFieldType own, TzkFieldType expected, bool integerStep,
                                      bool numericInsteadOfInteger) const {
  bool ok = false;
  if (IsConcatType(expected))
    ok = IsConcatType(own);
  else if (IsDateTimeType(expected))
    ok = IsDateTimeType(own);
  else if (integerStep && numericInsteadOfInteger && IsNumericType(expected))
    ok = IsNumericType(own);
  else if (integerStep && !numericInsteadOfInteger && IsIntegerType(expected))
    ok = IsIntegerType(own);
  else
    ok = own == expected;
  if (!ok) RaiseTypeMismatch("");
}

void TzkSqlSimpleFunc::CheckTypeNumericClass(TzkFieldType own, TzkFieldType expected) const {
  // The rule works one way: a non-numeric own type passes whatever is expected.
  if (zkSqlIsNumericClassType(own) && !zkSqlIsNumericClassType(expected)) RaiseTypeMismatch("");
}

void TzkSqlSimpleFunc::CheckTypeString(TzkFieldType expected) const {
  if (!IsConcatType(expected)) RaiseTypeMismatch("");
}

void TzkSqlSimpleFunc::CheckTypeFixed(TzkFieldType own, TzkFieldType expected) const {
  if (own != expected) RaiseTypeMismatch("");
}

void TzkSqlSimpleFunc::DecideStatic(TzkSqlContext* context, bool isStatic) {
  staticDecided_ = true;
  // static_ stays false while GetValue runs, so a form that looks for its cached value computes it
  // instead of returning the unset staticValue_. If GetValue raises, the form is left decided and
  // not static.
  static_ = false;
  if (!isStatic) return;
  TzkVariant value;
  GetValue(context, value);
  staticValue_ = std::move(value);
  static_ = true;
}
