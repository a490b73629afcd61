/*
 * Evaluates SQL predicates in three-valued logic: comparisons with an expression or an ALL/ANY
 * query, BETWEEN, and the IS tests. A node gets its operands from the parser's fields, Assign or
 * LoadFromPSM; Prepare then checks types and locales and fixes the comparison options. Where the
 * operands allow it, a constant result is cached or a shortcut over the stored field bytes is
 * chosen. GetValue and GetTruth answer for the current row, prepare on demand, and have to agree,
 * with the comparison of built values as the fallback. Replacing or unpreparing operands makes the
 * prepared state stale, so it has to be rebuilt before the next evaluation.
 */
#include "zksqlPredicates.h"

#include "zkllSysUtils.h"
#include "zksqlFieldProxy.h"
#include "zksqlNodeStream.h"
#include "zksqlQueryOperand.h"
#include "zksqlTypeRules.h"

namespace {

bool IsSingleType(TzkSqlSimpleExpression& e, TzkSqlContext* context) { return e.GetType(context) == zktSingle; }

// Step 4 of the comparison's preparation: a side's trim flag is set when
// its decimals are non-zero; a literal alone takes over the other side's.
void TakeTrimFlags(TzkSqlContext* context, TzkSqlSimpleExpression& left, TzkSqlSimpleExpression* right,
                   TzkSqlCompareOptions& options) {
  // A missing right operand counts as having no decimals, so its flag is false.
  options.TrimLeft = left.GetDecimals(context) != 0;
  options.TrimRight = right && right->GetDecimals(context) != 0;
  // For a column with 2 decimals on the left and a literal on the right, TrimLeft is true and the
  // literal's TrimRight becomes true as well. When both sides are literals this first branch wins
  // and the right side's flag serves both.
  if (left.IsLiteral())
    options.TrimLeft = options.TrimRight;
  else if (right && right->IsLiteral())
    options.TrimRight = options.TrimLeft;
}

}  // namespace

// Scans the rows until one decides the answer: a failing row for ALL, a matching row for ANY. A
// NULL row decides nothing but is remembered. So 3 > ALL (1, NULL, 5) is FALSE because of the 5,
// while 3 > ALL (1, NULL, 2) ends undecided and gives NULL; 3 > ANY (NULL, 1) is TRUE.
void zkSqlCompareAllAny(bool all, TzkSqlRelOp op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                        const TzkLocaleDescriptor* rowLocale, const std::vector<TzkVariant>& rows,
                        TzkVariant& result) {
  // The empty set is tested before the left value's NULL, so with no rows ALL gives TRUE and ANY
  // gives FALSE even for a NULL left value.
  if (rows.empty()) {
    result = TzkVariant::FromBoolean(all);
    return;
  }
  if (left.IsNull()) {
    result = TzkVariant::Null();
    return;
  }
  TzkSqlCompareOptions options;
  // Only the locale check is switched off; the other options keep their defaults, and one set
  // serves all rows.
  options.SkipLocaleCheck = true;
  bool sawNull = false;
  for (const TzkVariant& row : rows) {
    if (row.IsNull()) {
      sawNull = true;
      continue;
    }
    const bool holds = CompareValues(op, left, row, leftLocale, rowLocale, options);
    if (all && !holds) {
      result = TzkVariant::FromBoolean(false);
      return;
    }
    if (!all && holds) {
      result = TzkVariant::FromBoolean(true);
      return;
    }
  }
  // No row decided the answer. Without a NULL row, ALL has held throughout and ANY has found no
  // match, which is exactly the value of the flag.
  result = sawNull ? TzkVariant::Null() : TzkVariant::FromBoolean(all);
}

// The factory is null because this class only serves as a parent in the class chain; the concrete
// predicates pass one. The function-local static gives a single object per class, which matters
// because the Equals methods compare class info by address.
const TzkSqlNode::TClass& TzkSqlCP::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCP", &TzkSqlExprNode::StaticClassInfo(), nullptr);
  return info;
}
const TzkSqlNode::TClass& TzkSqlAllOrAnyClause::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlAllOrAnyClause", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlAllOrAnyClause>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCPSimple::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPSimple", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPSimple>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCPBetween::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPBetween", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPBetween>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCPIs::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPIs", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPIs>);
  return info;
}

// ---- TzkSqlCP ------------------------------------------------------------------------------

void TzkSqlCP::CheckStatic(TzkSqlContext*) {
  // By default a predicate counts as decided and not constant. A derived class has to prove the
  // opposite in its own override.
  staticDecided_ = true;
  static_ = false;
}

// Reports no relation and clears all outputs. The overrides call it first, so that they start from
// known values before they look at their operands.
bool TzkSqlCP::GetKeyRelation(TzkSqlContext*, TzkSqlTableProxy*, bool& nullRelation, bool& exact,
                              TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) {
  nullRelation = false;
  exact = false;
  value = nullptr;
  op = roNone;
  field = nullptr;
  return false;
}

// A predicate yields a Boolean, so a context that expects another type is a type mismatch.
void TzkSqlCP::CheckType(TzkSqlContext*, TzkFieldType expected) {
  if (expected != zktBoolean) RaiseTypeMismatch("");
}

bool TzkSqlCP::IsSimpleRestriction(TzkSqlContext*, TzkSqlTableProxy*) { return false; }

// ---- TzkSqlAllOrAnyClause ---------------------------------------------------------------------

IzkSqlQueryOperand& TzkSqlAllOrAnyClause::Operand() const {
  // A node that is not a query gives null here, just like an absent one, and both end in the
  // assertion instead of a null reference.
  IzkSqlQueryOperand* operand = Query ? Query->AsQueryOperand() : nullptr;
  zkAssert(operand != nullptr, "ALL/ANY without a query");
  return *operand;
}

void TzkSqlAllOrAnyClause::Evaluate(TzkSqlContext* context, TzkSqlRelOp op, const TzkVariant& left,
                                    const TzkLocaleDescriptor* leftLocale, TzkVariant& result) {
  if (All)
    Operand().CompareAll(context, op, left, leftLocale, result);
  else
    Operand().CompareAny(context, op, left, leftLocale, result);
}

std::unique_ptr<TzkSqlNode> TzkSqlAllOrAnyClause::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlAllOrAnyClause>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlAllOrAnyClause::Assign(const TzkSqlNode& source) {
  const auto& clause = AssignSource<TzkSqlAllOrAnyClause>(source);
  All = clause.All;
  Query = CloneChild(clause.Query.get());
}

bool TzkSqlAllOrAnyClause::Equals(const TzkSqlNode& other) const {
  // The class test has to come first: it is what makes the static_cast below valid.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& clause = static_cast<const TzkSqlAllOrAnyClause&>(other);
  return clause.All == All && zkSqlNodesEqual(Query.get(), clause.Query.get());
}

void TzkSqlAllOrAnyClause::LoadFromPSM(TzkSqlPSMReader& reader) {
  All = reader.ReadBoolean();
  auto node = reader.ReadNode(this);
  // Tested before the node is stored, so that a loaded clause has a query which Operand can
  // return.
  if (!node->AsQueryOperand()) throw EInvalidCast("Invalid class typecast");
  Query = std::move(node);
}

// Writes the flag and then the query, the order in which LoadFromPSM reads them. Query must be
// set, since it is dereferenced without a test.
void TzkSqlAllOrAnyClause::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteBoolean(All);
  writer.WriteNode(*Query);
}

// Replaces the content of text instead of appending to it. TzkSqlCPSimple therefore passes a
// scratch string and appends that to its own text.
void TzkSqlAllOrAnyClause::EmitSQL(TzkWideString& text) const {
  TzkWideString query;
  if (Query) Query->EmitSQL(query);
  text = (All ? u" ALL (" : u" ANY (") + query + u")";
}

void TzkSqlAllOrAnyClause::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                          bool includeQueries) {
  callback(userData, this, data);
  // The clause itself is reported in either case; its query is visited only when the caller asks
  // for queries.
  if (Query && includeQueries) Query->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlCPSimple -------------------------------------------------------------------------------

TzkSqlCPSimple::~TzkSqlCPSimple() = default;

std::unique_ptr<TzkSqlNode> TzkSqlCPSimple::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPSimple>(parent);
  copy->Assign(*this);
  return copy;
}

// Makes deep copies of the operands. The typed bindings belong to the operands being replaced, and
// the prepared and static flags describe them, so all are reset and the next evaluation prepares
// the copy afresh.
void TzkSqlCPSimple::Assign(const TzkSqlNode& source) {
  const auto& cp = AssignSource<TzkSqlCPSimple>(source);
  Left = CloneChildAs(cp.Left.get());
  Right = CloneChildAs(cp.Right.get());
  AllOrAny = CloneChildAs(cp.AllOrAny.get());
  Operator = cp.Operator;
  OperatorToken = cp.OperatorToken;
  typedColumn_.Reset();
  typedOperand_.Reset();
  prepared_ = false;
  staticDecided_ = false;
}

// Compares the operator and the operand trees. OperatorToken and the prepared state are left out,
// so two equal comparisons match even if only one has been prepared.
bool TzkSqlCPSimple::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& cp = static_cast<const TzkSqlCPSimple&>(other);
  return cp.Operator == Operator && zkSqlNodesEqual(Left.get(), cp.Left.get()) &&
         zkSqlNodesEqual(Right.get(), cp.Right.get()) && zkSqlNodesEqual(AllOrAny.get(), cp.AllOrAny.get());
}

int32_t TzkSqlCPSimple::GetDecimals(TzkSqlContext* context) { return Left->GetDecimals(context); }
// A bare expression without an operator keeps its own size; a real comparison yields a Boolean of
// size 1.
int32_t TzkSqlCPSimple::GetSize(TzkSqlContext* context) {
  return IsBareBoolean() ? Left->GetSize(context) : 1;
}

TzkFieldType TzkSqlCPSimple::GetType(TzkSqlContext* context) {
  if (IsBareBoolean()) return Left->GetType(context);
  // Asking for the type also validates the right operand against the left one, so this call can
  // raise a type error.
  if (Right) Right->CheckType(context, Left->GetType(context));
  return zktBoolean;
}

void TzkSqlCPSimple::LoadFromPSM(TzkSqlPSMReader& reader) {
  Left = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  const int32_t op = reader.ReadInteger();
  // The range is tested before the cast, since the operator later selects texts and comparisons
  // and an arbitrary integer must not become one.
  if (op < 0 || op >= zkSqlRelOpCount) throw EReadError("Stream read error");
  Operator = static_cast<TzkSqlRelOp>(op);
  // The presence flags must be exactly 0 or 1. Anything else means that the stream is damaged or
  // read out of step, and loading stops.
  const int32_t hasRight = reader.ReadInteger();
  if (hasRight != 0 && hasRight != 1) throw EReadError("Stream read error");
  if (hasRight) Right = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  const int32_t hasClause = reader.ReadInteger();
  if (hasClause != 0 && hasClause != 1) throw EReadError("Stream read error");
  if (hasClause) AllOrAny = reader.ReadNodeAs<TzkSqlAllOrAnyClause>(this);
  // A comparison has exactly one right operand; a bare expression none.
  if ((Operator == roNone) != (!Right && !AllOrAny) || (Right && AllOrAny)) throw EReadError("Stream read error");
}

// Each optional operand is preceded by its presence flag, which tells LoadFromPSM whether a node
// follows. The order of the writes has to match the reads there.
void TzkSqlCPSimple::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Left);
  writer.WriteInteger(Operator);
  writer.WriteInteger(Right ? 1 : 0);
  if (Right) writer.WriteNode(*Right);
  writer.WriteInteger(AllOrAny ? 1 : 0);
  if (AllOrAny) writer.WriteNode(*AllOrAny);
}

void TzkSqlCPSimple::EmitSQL(TzkWideString& text) const {
  Left->EmitSQL(text);
  if (IsBareBoolean()) return;
  const std::string_view op = zkSqlRelOpText(Operator);
  text += u" ";
  text += zkStringToWideString(op);
  TzkWideString part;
  if (AllOrAny)
    AllOrAny->EmitSQL(part);
  else if (Right)
    Right->EmitSQL(part);
  text += part;
}

void TzkSqlCPSimple::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  Left->EnumerateNodes(callback, userData, data, includeQueries);
  if (Right) Right->EnumerateNodes(callback, userData, data, includeQueries);
  if (AllOrAny) AllOrAny->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlCPSimple::CheckStatic(TzkSqlContext* context) {
  // Both flags are set before GetValue is called, because GetValue asks IsStatic itself. With the
  // question marked as decided and the answer still false, it computes the value instead of
  // returning an unfilled cache. static_ turns true only after the result is stored, so an
  // exception leaves the node non-static.
  staticDecided_ = true;
  static_ = false;
  // A comparison with ALL or ANY does not qualify, whatever its query contains; a bare expression
  // needs only its left side to be static.
  const bool isStatic =
      Left->IsStatic(context) && (IsBareBoolean() || (!AllOrAny && Right && Right->IsStatic(context)));
  if (!isStatic) return;
  TzkVariant value;
  GetValue(context, value);
  staticValue_ = std::move(value);
  static_ = true;
}

// Only a bare expression can pass on an aggregate; a comparison over aggregates is a Boolean and
// not an aggregate itself.
bool TzkSqlCPSimple::IsAggregateValue(bool strict) { return IsBareBoolean() && Left->IsAggregateValue(strict); }

// Gives CheckComparisonTypes a readable form of the comparison: the token text of the operator
// followed by both operands in brackets.
std::string TzkSqlCPSimple::ComparisonText() const {
  std::string text = GetTokenPosText(OperatorToken);
  text += '(';
  text += zkSqlNodeText(*Left);
  text += ", ";
  if (Right) text += zkSqlNodeText(*Right);
  text += ')';
  return text;
}

// Checks the operands, fixes the options and locales, and then picks the evaluation path. The
// steps build on each other: the constant test needs the options, the native comparer needs the
// trim flags and static_, and the typed comparison is considered only if no native comparer was
// found.
void TzkSqlCPSimple::Prepare(TzkSqlContext* context) {
  const TzkFieldType t = Left->GetType(context);
  if (!IsBareBoolean()) {
    if (AllOrAny)
      AllOrAny->Operand().PrepareAsOperand(context, false);
    else if (Right)
      Right->CheckType(context, t);
  }
  // Starting from fresh options keeps flags of an earlier preparation from leaking into this one.
  options_ = TzkSqlCompareOptions();
  if (Right) {
    const TzkFieldType rt = Right->GetType(context);
    CheckComparisonTypes(*this, t, rt, ComparisonText());
    // One single-precision side is enough to make the whole comparison single precision.
    options_.SinglePrecision = t == zktSingle || rt == zktSingle;
  }
  leftLocale_ = Left->GetLocale(context);
  rightLocale_ = Right ? Right->GetLocale(context) : nullptr;
  // Compatibility is settled once here, which is why the check per comparison can be switched off
  // below.
  if (!LocalesCompatible(leftLocale_, rightLocale_)) throw Exception(SSqlIncompatibleLocaleComparison);
  TakeTrimFlags(context, *Left, Right.get(), options_);
  options_.SkipLocaleCheck = true;
  zkSqlResolveCompareLocale(leftLocale_, rightLocale_, options_);
  // Has to be set before CheckStatic: that may call GetValue, which would otherwise find the node
  // unprepared and enter Prepare again.
  prepared_ = true;
  staticDecided_ = false;
  CheckStatic(context);
  // Both choices come after CheckStatic because they give up when static_ is set.
  ChooseNativeComparer(context);
  ChooseTypedCompare(context);
}

// Sets up the comparison of one column's stored bytes with an operand that contains no column.
// Nothing is bound for constants, ALL/ANY, bare expressions or when a native comparer already
// serves the comparison.
void TzkSqlCPSimple::ChooseTypedCompare(TzkSqlContext* context) {
  typedColumn_.Reset();
  typedOperand_.Reset();
  typedMirrored_ = false;
  // The range test on Operator relies on the comparison operators lying between roEqual and
  // roNotEqual in the enumeration.
  if (static_ || AllOrAny || !Right || nativeComparer_ || Operator < roEqual || Operator > roNotEqual) return;
  if (!Right->HasColumnReference() && typedColumn_.Bind(context, *Left)) {
    typedOperand_.Bind(*Right);
  } else if (!Left->HasColumnReference() && typedColumn_.Bind(context, *Right)) {
    typedOperand_.Bind(*Left);
    // The column stands on the right, as in 5 < a. The operator is kept as written, and this flag
    // tells zkSqlTypedTruth that the sides are exchanged.
    typedMirrored_ = true;
  }
}

// Tries to compare two fields directly on their stored bytes, as for a join condition a.x = b.y.
// The comparers know equality only, so other operators stay with the value path.
void TzkSqlCPSimple::ChooseNativeComparer(TzkSqlContext* context) {
  nativeComparer_.reset();
  if (static_ || AllOrAny || !Right || (Operator != roEqual && Operator != roNotEqual)) return;
  TzkSqlFieldProxy* left = nullptr;
  TzkSqlFieldProxy* right = nullptr;
  if (!Left->GetSourceField(context, left) || !Right->GetSourceField(context, right)) return;
  const TzkFieldType type = left->GetType();
  // CreateNativeComparer looks at the left type alone, so the equality of the types has to be
  // established here.
  if (type != right->GetType()) return;
  if ((left->GetOwner() && left->GetOwner()->IsMetaTable()) || (right->GetOwner() && right->GetOwner()->IsMetaTable()))
    return;
  // The stored bytes compare by code unit without trimming: texts qualify
  // only where the value path would do the same (no locale, no trimming).
  const bool text = type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
                    type == zktWideString;
  if (text && (left->GetLocale() || right->GetLocale() || options_.TrimLeft || options_.TrimRight)) return;
  // The result may still be null, for instance for a type without a comparer; evaluation then
  // takes one of the other paths.
  nativeComparer_ = CreateNativeComparer(left, right);
}

// Describes the comparison as field, operator, value, with the field on the left. The returned
// value points to an operand this node still owns.
bool TzkSqlCPSimple::GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation,
                                    bool& exact, TzkSqlSimpleExpression*& value, TzkSqlRelOp& op,
                                    TzkSqlFieldProxy*& field) {
  TzkSqlCP::GetKeyRelation(context, table, nullRelation, exact, value, op, field);
  if (AllOrAny || IsBareBoolean() || !Right) return false;
  if (Left->IsColumnOfTable(context, table, exact, field)) {
    value = Right.get();
    op = Operator;
    return true;
  }
  if (Right->IsColumnOfTable(context, table, exact, field)) {
    value = Left.get();
    // The field was found on the right, so the operator is turned round: 5 < a is reported as a >
    // 5. An operator without a mirror gives no relation, although the outputs are already filled;
    // callers have to go by the return value.
    op = zkSqlRelOpMirror(Operator);
    return op != roNone;
  }
  return false;
}

void TzkSqlCPSimple::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  if (IsBareBoolean()) {
    Left->CheckType(context, expected);
  } else if (Right) {
    Right->CheckType(context, Left->GetType(context));
    if (expected != zktBoolean) RaiseTypeMismatch("");
  }
}

// The typed bindings were made on these operands, so they are reset before the operands are
// destroyed.
void TzkSqlCPSimple::FreeOperands() {
  typedColumn_.Reset();
  typedOperand_.Reset();
  Left.reset();
  Right.reset();
  AllOrAny.reset();
}

bool TzkSqlCPSimple::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (Left->DependsOnTable(context, table)) return true;
  if (Right) return Right->DependsOnTable(context, table);
  // The query is asked only whether it is correlated, not with which table, so a correlated one
  // counts as dependent on whichever table is passed.
  return AllOrAny && AllOrAny->Operand().IsCorrelated(context);
}

std::string TzkSqlCPSimple::GetName() { return IsBareBoolean() ? Left->GetName(nullptr) : "COND"; }

const TzkLocaleDescriptor* TzkSqlCPSimple::GetLocale(TzkSqlContext* context) {
  return IsBareBoolean() ? Left->GetLocale(context) : nullptr;
}

// Derives the truth from the value: NULL is UNKNOWN, an empty value is FALSE, and otherwise the
// Boolean counts. truthWork_ is a member so that it can be reused from row to row.
TzkSqlTruth TzkSqlCP::GetTruth(TzkSqlContext* context) {
  GetValue(context, truthWork_);
  if (truthWork_.IsNull()) return stUnknown;
  return !truthWork_.IsEmpty() && truthWork_.AsBoolean() ? stTrue : stFalse;
}

// Works from the cheapest answer to the dearest: the cached constant, the native comparer, then
// the operand values. GetTruth mirrors these rules, so a change to the NULL handling has to be
// made in both.
void TzkSqlCPSimple::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (!prepared_) Prepare(context);
  if (IsStatic(context)) {
    value = staticValue_;
    return;
  }
  if (nativeComparer_) {
    // The comparer answers equality, which is then read through the operator: unequal fields make
    // <> TRUE and = FALSE. UNKNOWN becomes NULL for both operators.
    const TzkSqlTruth answer = nativeComparer_->Compare();
    if (answer == stUnknown)
      value = TzkVariant::Null();
    else if (answer == stFalse)
      value = TzkVariant::FromBoolean(Operator == roNotEqual);
    else if (answer == stTrue)
      value = TzkVariant::FromBoolean(Operator == roEqual);
    else
      value = TzkVariant::FromBoolean(false);
    return;
  }
  Left->GetValue(context, left_);
  // A bare expression passes its value on unchanged. In a comparison, a NULL on the left ends the
  // evaluation before the right side is computed; it gives NULL, except against the NULL literal,
  // where the result is TRUE.
  if (IsBareBoolean() || left_.IsNull()) {
    if (left_.IsNull() && Right && Right->IsNullLiteral())
      value = TzkVariant::FromBoolean(true);
    else
      value = left_;
    return;
  }
  if (Right) {
    // The reference may point to a value held elsewhere, with right_ as the work area, so it is
    // used before anything else is evaluated.
    const TzkVariant& right = Right->GetValueRef(context, right_);
    if (right.IsNull()) {
      value = TzkVariant::Null();
      return;
    }
    value.SetBoolean(CompareValues(Operator, left_, right, leftLocale_, rightLocale_, options_));
    return;
  }
  // Reached only for ALL and ANY with a left value that is not NULL; the query operand compares
  // its rows and fills the result.
  AllOrAny->Evaluate(context, Operator, left_, leftLocale_, value);
}

// An unprepared node takes the inherited route, where GetValue prepares it; later rows can then
// use the shortcuts below.
TzkSqlTruth TzkSqlCPSimple::GetTruth(TzkSqlContext* context) {
  // A comparison answers its truth directly (the value path builds a
  // Boolean only to read it back); the other forms go through the value.
  if (!prepared_ || !Right || AllOrAny || IsStatic(context)) return TzkSqlCP::GetTruth(context);
  if (nativeComparer_) {
    // UNKNOWN stays UNKNOWN for both operators; only TRUE and FALSE are exchanged for <>.
    switch (nativeComparer_->Compare()) {
      case stUnknown:
        return stUnknown;
      case stFalse:
        return Operator == roNotEqual ? stTrue : stFalse;
      case stTrue:
        return Operator == roEqual ? stTrue : stFalse;
    }
    return stFalse;
  }
  // A false return means that the typed comparison could not answer for this row, and the general
  // path below takes over.
  if (typedColumn_.Bound()) {
    TzkSqlTruth truth = stUnknown;
    if (zkSqlTypedTruth(context, typedColumn_, typedOperand_, Operator, typedMirrored_, options_.SinglePrecision,
                        truth))
      return truth;
  }
  const TzkVariant& left = Left->GetValueRef(context, left_);
  // The same exception as in GetValue: a NULL left side against the NULL literal is TRUE, against
  // anything else UNKNOWN.
  if (left.IsNull()) return Right->IsNullLiteral() ? stTrue : stUnknown;
  const TzkVariant& right = Right->GetValueRef(context, right_);
  if (right.IsNull()) return stUnknown;
  return CompareValues(Operator, left, right, leftLocale_, rightLocale_, options_) ? stTrue : stFalse;
}

// A comparison is Boolean by nature. A bare expression has to have that type, and the NULL literal
// alone is turned down before its type is asked for.
bool TzkSqlCPSimple::HasBooleanValue(TzkSqlContext* context) {
  if (!IsBareBoolean()) return true;
  return !Left->IsNullLiteral() && Left->GetType(context) == zktBoolean;
}

// Accepts a column of the table on one side and a value without columns on the other, in either
// order: a > 5 and 5 < a both qualify, a = b does not.
bool TzkSqlCPSimple::IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (AllOrAny || IsBareBoolean() || !Right) return false;
  bool exact = false;
  TzkSqlFieldProxy* field = nullptr;
  return (Left->IsColumnOfTable(context, table, exact, field) && Right->IsSimpleValue(false)) ||
         (Right->IsColumnOfTable(context, table, exact, field) && Left->IsSimpleValue(false));
}

bool TzkSqlCPSimple::HasCorrelatedSubquery(TzkSqlContext* context) {
  if (Left->HasCorrelatedSubquery(context)) return true;
  if (Right && Right->HasCorrelatedSubquery(context)) return true;
  return AllOrAny && AllOrAny->Operand().IsCorrelated(context);
}

bool TzkSqlCPSimple::IsSimpleValue(TzkSqlContext*, bool allowColumns) {
  return Left->IsSimpleValue(allowColumns) && (!Right || Right->IsSimpleValue(allowColumns)) && !AllOrAny;
}

bool TzkSqlCPSimple::ReferencesTable(const std::string& tableName) {
  return Left->ReferencesTable(tableName) || (Right && Right->ReferencesTable(tableName)) ||
         (AllOrAny && AllOrAny->Operand().ReferencesTable(tableName));
}

bool TzkSqlCPSimple::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Left->ReferencesColumn(tableName, columnName) || (Right && Right->ReferencesColumn(tableName, columnName)) ||
         (AllOrAny && AllOrAny->Operand().ReferencesColumn(tableName, columnName));
}

bool TzkSqlCPSimple::IsCorrelated(TzkSqlContext* context) {
  return Left->IsCorrelated(context) || (Right && Right->IsCorrelated(context)) ||
         (AllOrAny && AllOrAny->Operand().IsCorrelated(context));
}

// Stops at the first operand that reports a change, so the remaining operands are left for a later
// call.
bool TzkSqlCPSimple::Simplify() {
  if (Left->Simplify()) return true;
  if (Right) return Right->Simplify();
  return AllOrAny && AllOrAny->Operand().Simplify();
}

// Besides the operands, the comparer and the typed bindings are dropped, since they hold on to
// fields found during preparation. The next evaluation runs Prepare again, which also decides anew
// whether the result is constant.
void TzkSqlCPSimple::Unprepare() {
  Left->Unprepare();
  if (Right) Right->Unprepare();
  if (AllOrAny) AllOrAny->Operand().Unprepare();
  nativeComparer_.reset();
  typedColumn_.Reset();
  typedOperand_.Reset();
  prepared_ = false;
}

void TzkSqlCPSimple::BindLocale(TzkSqlContext* context) {
  // The type calls are made for their effect and their results ignored; the locales are read only
  // after them.
  Left->GetType(context);
  if (Right) {
    Right->GetType(context);
    if (!LocalesCompatible(Left->GetLocale(context), Right->GetLocale(context)))
      throw Exception(SSqlIncompatibleLocaleComparison);
  }
  // Prepares completely, so type and locale errors surface here and not at the first row.
  Prepare(context);
}

// ---- TzkSqlCPBetween ---------------------------------------------------------------------------

TzkSqlCPBetween::~TzkSqlCPBetween() = default;

std::unique_ptr<TzkSqlNode> TzkSqlCPBetween::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPBetween>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCPBetween::Assign(const TzkSqlNode& source) {
  const auto& cp = AssignSource<TzkSqlCPBetween>(source);
  Negated = cp.Negated;
  Value = CloneChildAs(cp.Value.get());
  LowBound = CloneChildAs(cp.LowBound.get());
  HighBound = CloneChildAs(cp.HighBound.get());
  // The copy has new operands, so neither the preparation nor a cached constant result may be
  // carried over.
  prepared_ = false;
  staticDecided_ = false;
}

bool TzkSqlCPBetween::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& cp = static_cast<const TzkSqlCPBetween&>(other);
  return cp.Negated == Negated && zkSqlNodesEqual(Value.get(), cp.Value.get()) &&
         zkSqlNodesEqual(LowBound.get(), cp.LowBound.get()) && zkSqlNodesEqual(HighBound.get(), cp.HighBound.get());
}

// The reading order, negation first and then value, low and high bound, is fixed by SaveToPSM.
void TzkSqlCPBetween::LoadFromPSM(TzkSqlPSMReader& reader) {
  Negated = reader.ReadBoolean();
  Value = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  LowBound = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  HighBound = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
}

void TzkSqlCPBetween::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteBoolean(Negated);
  writer.WriteNode(*Value);
  writer.WriteNode(*LowBound);
  writer.WriteNode(*HighBound);
}

void TzkSqlCPBetween::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  Value->EmitSQL(text);
  if (Negated) text += u" NOT";
  text += u" BETWEEN ";
  // The scratch string serves both bounds, so EmitSQL has to replace its content; appending would
  // repeat the low bound before the high one.
  LowBound->EmitSQL(part);
  text += part;
  text += u" AND ";
  HighBound->EmitSQL(part);
  text += part;
}

void TzkSqlCPBetween::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  Value->EnumerateNodes(callback, userData, data, includeQueries);
  LowBound->EnumerateNodes(callback, userData, data, includeQueries);
  HighBound->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlCPBetween::CheckStatic(TzkSqlContext* context) {
  // Marked as decided but not static while GetValue runs, so that it computes the result instead
  // of returning the cache that is about to be filled.
  staticDecided_ = true;
  static_ = false;
  if (!Value->IsStatic(context) || !LowBound->IsStatic(context) || !HighBound->IsStatic(context)) return;
  TzkVariant value;
  GetValue(context, value);
  // NULL stays NULL (UNKNOWN); the cache is not limited to a Boolean.
  staticValue_ = std::move(value);
  static_ = true;
}

// Prepares two comparisons, value against low bound and value against high bound. Each has its own
// options, because the trim flags and the resolved locale can differ between the bounds.
void TzkSqlCPBetween::Prepare(TzkSqlContext* context) {
  const TzkFieldType t = Value->GetType(context);
  LowBound->CheckType(context, t);
  HighBound->CheckType(context, t);
  valueLocale_ = Value->GetLocale(context);
  lowLocale_ = LowBound->GetLocale(context);
  highLocale_ = HighBound->GetLocale(context);
  // Each bound has to fit the value; the bounds are not checked against each other, since they are
  // not compared.
  if (!LocalesCompatible(valueLocale_, lowLocale_) || !LocalesCompatible(valueLocale_, highLocale_))
    throw Exception(SSqlIncompatibleLocaleComparison);
  TakeTrimFlags(context, *Value, LowBound.get(), lowOptions_);
  TakeTrimFlags(context, *Value, HighBound.get(), highOptions_);
  // A single-precision type in any of the three operands switches both comparisons, so that the
  // value is treated alike at both ends.
  const bool single =
      IsSingleType(*Value, context) || IsSingleType(*LowBound, context) || IsSingleType(*HighBound, context);
  lowOptions_.SinglePrecision = highOptions_.SinglePrecision = single;
  lowOptions_.SkipLocaleCheck = highOptions_.SkipLocaleCheck = true;
  zkSqlResolveCompareLocale(valueLocale_, lowLocale_, lowOptions_);
  zkSqlResolveCompareLocale(valueLocale_, highLocale_, highOptions_);
  typedColumn_.Reset();
  typedLow_.Reset();
  typedHigh_.Reset();
  // The typed path needs both bounds free of columns; with a column in one of them the whole
  // predicate stays on the value path.
  if (!LowBound->HasColumnReference() && !HighBound->HasColumnReference() && typedColumn_.Bind(context, *Value)) {
    typedLow_.Bind(*LowBound);
    typedHigh_.Bind(*HighBound);
  }
  prepared_ = true;
}

void TzkSqlCPBetween::FreeOperands() {
  typedColumn_.Reset();
  typedLow_.Reset();
  typedHigh_.Reset();
  Value.reset();
  LowBound.reset();
  HighBound.reset();
}

bool TzkSqlCPBetween::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Value->DependsOnTable(context, table) || LowBound->DependsOnTable(context, table) ||
         HighBound->DependsOnTable(context, table);
}

// The first NULL among value, low bound and high bound ends the evaluation with NULL, also under
// NOT. The result is preset to NULL so that each early return delivers it.
void TzkSqlCPBetween::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (staticDecided_ && static_) {
    value = staticValue_;
    return;
  }
  if (!prepared_) Prepare(context);
  value = TzkVariant::Null();
  Value->GetValue(context, v_);
  if (v_.IsNull()) return;
  const TzkVariant& low = LowBound->GetValueRef(context, low_);
  if (low.IsNull()) return;
  const TzkVariant& high = HighBound->GetValueRef(context, high_);
  if (high.IsNull()) return;
  const bool inside = CompareValues(roGreaterEqual, v_, low, valueLocale_, lowLocale_, lowOptions_) &&
                      CompareValues(roLessEqual, v_, high, valueLocale_, highLocale_, highOptions_);
  // Both bounds are inclusive, and the inequality applies NOT: for 5 NOT BETWEEN 1 AND 10, inside
  // and Negated are both true, which gives FALSE.
  value = TzkVariant::FromBoolean(inside != Negated);
}

// Compares the column's stored bytes with the bounds without building its value. Whenever a step
// cannot deliver, the inherited route through GetValue repeats the whole evaluation, so giving up
// halfway is harmless to the result.
TzkSqlTruth TzkSqlCPBetween::GetTruth(TzkSqlContext* context) {
  if (!prepared_ || (staticDecided_ && static_) || !typedColumn_.Bound()) return TzkSqlCP::GetTruth(context);
  // The order of GetValue: the value, then each bound; a NULL ends it.
  TzkSqlFieldProxy* field = typedColumn_.Current(context);
  if (!field) return TzkSqlCP::GetTruth(context);
  if (field->IsNull()) return stUnknown;
  const TzkVariant* low = typedLow_.Value(context);
  // A null pointer means that the bound is not available in typed form, which is different from a
  // bound whose value is NULL; only the latter answers UNKNOWN.
  if (!low) return TzkSqlCP::GetTruth(context);
  if (low->IsNull()) return stUnknown;
  const TzkVariant* high = typedHigh_.Value(context);
  if (!high) return TzkSqlCP::GetTruth(context);
  if (high->IsNull()) return stUnknown;
  const TzkFieldType type = field->GetType();
  const uint8_t* data = field->GetDataPointer();
  const auto length = static_cast<size_t>(field->GetLength());
  bool aboveLow = false, belowHigh = false;
  // The return value says whether the stored bytes could be compared at all; the outcome itself
  // arrives in the last argument.
  if (!zkSqlCompareStored(roGreaterEqual, type, data, length, *low, lowOptions_.SinglePrecision, aboveLow) ||
      !zkSqlCompareStored(roLessEqual, type, data, length, *high, highOptions_.SinglePrecision, belowHigh))
    return TzkSqlCP::GetTruth(context);
  return (aboveLow && belowHigh) != Negated ? stTrue : stFalse;
}

bool TzkSqlCPBetween::HasCorrelatedSubquery(TzkSqlContext* context) {
  return Value->HasCorrelatedSubquery(context) || LowBound->HasCorrelatedSubquery(context) ||
         HighBound->HasCorrelatedSubquery(context);
}
bool TzkSqlCPBetween::IsSimpleValue(TzkSqlContext*, bool allowColumns) {
  return Value->IsSimpleValue(allowColumns) && LowBound->IsSimpleValue(allowColumns) &&
         HighBound->IsSimpleValue(allowColumns);
}
bool TzkSqlCPBetween::ReferencesTable(const std::string& tableName) {
  return Value->ReferencesTable(tableName) || LowBound->ReferencesTable(tableName) ||
         HighBound->ReferencesTable(tableName);
}
bool TzkSqlCPBetween::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Value->ReferencesColumn(tableName, columnName) || LowBound->ReferencesColumn(tableName, columnName) ||
         HighBound->ReferencesColumn(tableName, columnName);
}
bool TzkSqlCPBetween::IsCorrelated(TzkSqlContext* context) {
  return Value->IsCorrelated(context) || LowBound->IsCorrelated(context) || HighBound->IsCorrelated(context);
}
// The first operand that reports a change ends the call, and those after it are not touched.
bool TzkSqlCPBetween::Simplify() { return Value->Simplify() || LowBound->Simplify() || HighBound->Simplify(); }
void TzkSqlCPBetween::Unprepare() {
  Value->Unprepare();
  LowBound->Unprepare();
  HighBound->Unprepare();
  prepared_ = false;
}
// Only has the operand types determined; locale compatibility is checked when Prepare runs at the
// first evaluation.
void TzkSqlCPBetween::BindLocale(TzkSqlContext* context) {
  Value->GetType(context);
  LowBound->GetType(context);
  HighBound->GetType(context);
}

// ---- TzkSqlCPIs ----------------------------------------------------------------------------------

TzkSqlCPIs::~TzkSqlCPIs() = default;

std::unique_ptr<TzkSqlNode> TzkSqlCPIs::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPIs>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCPIs::Assign(const TzkSqlNode& source) {
  const auto& cp = AssignSource<TzkSqlCPIs>(source);
  Kind = cp.Kind;
  Negated = cp.Negated;
  Value = CloneChildAs(cp.Value.get());
  prepared_ = false;
  staticDecided_ = false;
}

// A keyValue_ built on demand is not compared, as it follows from Kind and Negated.
bool TzkSqlCPIs::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& cp = static_cast<const TzkSqlCPIs&>(other);
  return cp.Kind == Kind && cp.Negated == Negated && zkSqlNodesEqual(Value.get(), cp.Value.get());
}

void TzkSqlCPIs::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  // Kind later indexes the keyword table in EmitSQL, so a value outside ikNull to ikUnknown is
  // refused at loading.
  if (kind < ikNull || kind > ikUnknown) throw EReadError("Stream read error");
  Kind = kind;
  Value = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Negated = reader.ReadBoolean();
}

// The negation comes last here, unlike in BETWEEN, where it comes first; LoadFromPSM expects this
// order.
void TzkSqlCPIs::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteNode(*Value);
  writer.WriteBoolean(Negated);
}

void TzkSqlCPIs::EmitSQL(TzkWideString& text) const {
  // The entries have to follow the numeric order of the kinds, as Kind is used directly as the
  // index.
  static constexpr const char16_t* kKinds[] = {u"NULL", u"TRUE", u"FALSE", u"UNKNOWN"};
  Value->EmitSQL(text);
  text += u" IS";
  if (Negated) text += u" NOT";
  text += u" ";
  text += kKinds[Kind];
}

void TzkSqlCPIs::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  Value->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlCPIs::CheckStatic(TzkSqlContext* context) {
  staticDecided_ = true;
  static_ = false;
  if (!Value->IsStatic(context)) return;
  TzkVariant value;
  GetValue(context, value);
  // An IS test yields TRUE or FALSE and not NULL, so a plain bool is enough as cache, where
  // BETWEEN has to keep a variant.
  staticTruth_ = value.AsBoolean();
  static_ = true;
}

void TzkSqlCPIs::Prepare(TzkSqlContext* context) {
  // UNKNOWN is a truth value, so the operand must be Boolean; the type is not asked for with the
  // other kinds.
  if (Kind == ikUnknown && Value->GetType(context) != zktBoolean) throw Exception(SSqlIsUnknownNeedsBoolean);
  prepared_ = true;
}

// Builds the constant that a key relation compares with, wrapped as expression, term, factor and
// literal. It is made at the first request, owned by this node and handed out as a plain pointer,
// which is valid until FreeOperands releases it.
TzkSqlSimpleExpression* TzkSqlCPIs::KeyValue() {
  if (!keyValue_) {
    keyValue_ = std::make_unique<TzkSqlSimpleExpression>(this);
    auto* term = keyValue_->AddTerm(std::make_unique<TzkSqlTerm>(keyValue_.get()));
    auto factor = std::make_unique<TzkSqlFacLit>(term);
    if (Kind == ikNull) {
      factor->SetOperand(std::make_unique<TzkSqlNullLiteral>(factor.get()));
    } else {
      auto literal = std::make_unique<TzkSqlBooleanLiteral>(factor.get());
      literal->SetValue(TzkVariant::FromBoolean((Kind == ikTrue) != Negated));
      factor->SetOperand(std::move(literal));
    }
    term->AddFactor(std::move(factor));
  }
  return keyValue_.get();
}

bool TzkSqlCPIs::GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                                TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) {
  TzkSqlCP::GetKeyRelation(context, table, nullRelation, exact, value, op, field);
  if (Kind == ikUnknown || !Value->IsColumnOfTable(context, table, exact, field)) return false;
  // IS NULL is expressed as field = NULL and IS NOT NULL as field <> NULL. nullRelation tells the
  // caller that NULL is meant as a key value here and not as an operand that makes the comparison
  // UNKNOWN.
  if (Kind == ikNull) {
    op = Negated ? roNotEqual : roEqual;
    nullRelation = true;
  } else {
    op = roEqual;
  }
  value = KeyValue();
  return true;
}

void TzkSqlCPIs::FreeOperands() {
  Value.reset();
  keyValue_.reset();
}

bool TzkSqlCPIs::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Value->DependsOnTable(context, table);
}

void TzkSqlCPIs::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (staticDecided_ && static_) {
    value = TzkVariant::FromBoolean(staticTruth_);
    return;
  }
  if (!prepared_) Prepare(context);
  // Reads only the field's NULL state. The field is looked up once and kept until Unprepare, and
  // Kind is not consulted, so this branch suits IS [NOT] NULL alone.
  if (fieldFilter_) {
    if (!field_ && !Value->GetSourceField(context, field_)) throw Exception(SSqlInternalError);
    value = TzkVariant::FromBoolean(field_->IsNull() != Negated);
    return;
  }
  if (Kind == ikNull) {
    // The inequality applies the negation: a NULL value gives TRUE for IS NULL and FALSE for IS
    // NOT NULL.
    value = TzkVariant::FromBoolean(Value->IsNull(context) != Negated);
    return;
  }
  Value->GetValue(context, work_);
  const bool isNull = work_.IsNull();
  bool result = false;
  // NULL is tested before the Boolean is read, so a NULL value is not converted. It fails IS TRUE
  // and IS FALSE and satisfies both negated forms: NULL IS NOT TRUE is TRUE.
  switch (Kind) {
    case ikTrue:
      result = Negated ? (isNull || !work_.AsBoolean()) : (!isNull && work_.AsBoolean());
      break;
    case ikFalse:
      result = Negated ? (isNull || work_.AsBoolean()) : (!isNull && !work_.AsBoolean());
      break;
    default:
      // Left for IS UNKNOWN, which for a Boolean operand is the same question as IS NULL.
      result = isNull != Negated;
      break;
  }
  value = TzkVariant::FromBoolean(result);
}

// The other side of an IS test is fixed by its kind, so only the operand has to be a column of the
// table.
bool TzkSqlCPIs::IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) {
  bool exact = false;
  TzkSqlFieldProxy* field = nullptr;
  return Value->IsColumnOfTable(context, table, exact, field);
}

bool TzkSqlCPIs::HasCorrelatedSubquery(TzkSqlContext* context) { return Value->HasCorrelatedSubquery(context); }
bool TzkSqlCPIs::IsSimpleValue(TzkSqlContext*, bool allowColumns) { return Value->IsSimpleValue(allowColumns); }

// Makes the same test as Prepare but answers false instead of throwing. The type is asked for
// without a context, and an Exception raised on the way also means that the filter is not valid.
bool TzkSqlCPIs::IsValidFilter() {
  try {
    if (Kind == ikUnknown && Value->GetType(nullptr) != zktBoolean) return false;
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool TzkSqlCPIs::ReferencesTable(const std::string& tableName) { return Value->ReferencesTable(tableName); }
bool TzkSqlCPIs::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Value->ReferencesColumn(tableName, columnName);
}
bool TzkSqlCPIs::IsCorrelated(TzkSqlContext* context) { return Value->IsCorrelated(context); }
bool TzkSqlCPIs::Simplify() { return Value->Simplify(); }
void TzkSqlCPIs::Unprepare() {
  Value->Unprepare();
  prepared_ = false;
  // The cached field may no longer be the right one after a new preparation, so the next
  // evaluation has to look it up again.
  field_ = nullptr;
}
void TzkSqlCPIs::BindLocale(TzkSqlContext* context) { Value->GetType(context); }
