/*
 * Evaluates the conditional forms of SQL, CASE, COALESCE and NULLIF, as expression nodes, together
 * with the WHEN branches and branch lists of CASE. Each form looks at its children in order and
 * evaluates no further than the answer needs. A CASE is either searched, with conditions, or
 * simple, with one operand compared to branch values; both kinds share the ELSE value. The result
 * type of CASE and COALESCE and the comparison options of CASE and NULLIF are derived from the
 * children on first use and kept until Unprepare or Assign clears them. Structural questions are
 * passed down to the children.
 */
#include "zksqlConditionalForms.h"

#include <algorithm>
#include <functional>

#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"

namespace {

void CheckItems(const TzkSqlNodeList& list, const TzkClassInfo& cls) {
  // Run after a list has been loaded: later code treats the items as the list's own branch class
  // without looking again, so a foreign node has to be rejected here.
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    if (!list.GetItem(i)->ClassInfo().InheritsFrom(cls)) throw EInvalidCast("Invalid class typecast");
  }
}

template <class T>
std::unique_ptr<T> ReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
  // The check runs while node still owns the object, so a wrong class is freed during unwinding;
  // only then may release and the unchecked downcast follow.
  if (node && !node->ClassInfo().InheritsFrom(T::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

// The text of an optional expression, " NULL" for none.
TzkWideString TextOrNull(const TzkSqlNode* node) {
  TzkWideString text;
  if (node)
    node->EmitSQL(text);
  else
    text = u" NULL";
  return text;
}

// Combines the locales in order with PickLocale; raises the form's message.
const TzkLocaleDescriptor* PickLocales(const TzkSqlNode& form, const std::vector<const TzkLocaleDescriptor*>& locales) {
  // Starts from no locale and folds each entry into the running choice. An empty list gives null;
  // the first pair that PickLocale refuses raises with the SQL text of the whole form.
  const TzkLocaleDescriptor* governing = nullptr;
  for (const TzkLocaleDescriptor* d : locales) {
    const TzkLocaleDescriptor* next = nullptr;
    if (!PickLocale(governing, d, next)) throw Exception(zkFormat(SSqlIncompatibleLocalesExpr, zkSqlNodeText(form)));
    governing = next;
  }
  return governing;
}

// A condition's answer: some predicate in it answers true.
struct TPredicateQuestion {
  std::function<bool(TzkSqlCP&)> ask;
  bool found = false;
};
void AskPredicate(void* userData, TzkSqlNode* node, void*) {
  auto& q = *static_cast<TPredicateQuestion*>(userData);
  // The callback returns nothing and so cannot end the walk; once found is true the remaining
  // nodes are passed over without asking. The class test must come before the downcast, since the
  // walk also reports nodes that are not predicates.
  if (!q.found && node->ClassInfo().InheritsFrom(TzkSqlCP::StaticClassInfo()))
    q.found = q.ask(*static_cast<TzkSqlCP*>(node));
}
bool AnyPredicate(TzkSqlCondExp& condition, std::function<bool(TzkSqlCP&)> ask) {
  TPredicateQuestion q{std::move(ask)};
  condition.EnumerateNodes(&AskPredicate, &q, nullptr, false);
  return q.found;
}

}  // namespace

// Gives each form its class info and its Clone. Clone builds an empty node and relies on Assign
// for the content, so a new child or setting left out of Assign is silently missing from clones.
// Parent must name the real base class, because InheritsFrom checks depend on it.
#define ZK_SQL_FORM_CLASS(Name, Parent)                                                          \
  const TzkSqlNode::TClass& Name::StaticClassInfo() noexcept {                                  \
    static const TClass info(#Name, &Parent::StaticClassInfo(), &zkSqlNodeFactory<Name>);       \
    return info;                                                                                \
  }                                                                                             \
  std::unique_ptr<TzkSqlNode> Name::Clone(TzkSqlNode* parent) const {                           \
    auto copy = std::make_unique<Name>(parent);                                                 \
    copy->Assign(*this);                                                                        \
    return copy;                                                                                \
  }

ZK_SQL_FORM_CLASS(TzkSqlWhenClause, TzkSqlExprNode)
ZK_SQL_FORM_CLASS(TzkSqlSimpleWhenClause, TzkSqlExprNode)
ZK_SQL_FORM_CLASS(TzkSqlWhenClauseList, TzkSqlNodeList)
ZK_SQL_FORM_CLASS(TzkSqlSimpleWhenClauseList, TzkSqlNodeList)
ZK_SQL_FORM_CLASS(TzkSqlsfCase, TzkSqlSimpleFunc)
ZK_SQL_FORM_CLASS(TzkSqlsfCoalesce, TzkSqlSimpleFunc)
ZK_SQL_FORM_CLASS(TzkSqlsfNullIf, TzkSqlSimpleFunc)
ZK_SQL_FORM_CLASS(TzkSqlsfSystemRow, TzkSqlSimpleFunc)

// ---- Branches ---------------------------------------------------------------------------------------

TzkSqlWhenClause::~TzkSqlWhenClause() = default;

void TzkSqlWhenClause::Assign(const TzkSqlNode& source) {
  const auto& w = AssignSource<TzkSqlWhenClause>(source);
  Condition = CloneChildAs(w.Condition.get());
  Result = CloneChildAs(w.Result.get());
  staticDecided_ = false;
}
bool TzkSqlWhenClause::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& w = static_cast<const TzkSqlWhenClause&>(other);
  return zkSqlNodesEqual(Condition.get(), w.Condition.get()) && zkSqlNodesEqual(Result.get(), w.Result.get());
}
void TzkSqlWhenClause::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The condition is mandatory and the result optional: a branch without one stands for THEN NULL.
  // SaveToPSM writes in the same order.
  Condition = reader.ReadNodeAs<TzkSqlCondExp>(this);
  Result = zkSqlReadOptionalExpression(reader, this);
}
void TzkSqlWhenClause::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // Dereferenced without a test, as elsewhere in this class: a branch must have its condition set
  // before it is saved, printed, walked or evaluated.
  writer.WriteNode(*Condition);
  writer.WriteOptionalNode(Result.get());
}
void TzkSqlWhenClause::EmitSQL(TzkWideString& text) const {
  TzkWideString condition;
  Condition->EmitSQL(condition);
  text = u" WHEN " + condition + u" THEN " + TextOrNull(Result.get());
}
void TzkSqlWhenClause::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  Condition->EnumerateNodes(callback, userData, data, includeQueries);
  if (Result) Result->EnumerateNodes(callback, userData, data, includeQueries);
}
void TzkSqlWhenClause::CheckStatic(TzkSqlContext* context) {
  // Only the verdict is stored. A branch yields no value itself; the enclosing CASE decides on
  // constancy for the whole form.
  staticDecided_ = true;
  static_ = Condition->IsStatic(context) && (!Result || Result->IsStatic(context));
}

TzkSqlSimpleWhenClause::~TzkSqlSimpleWhenClause() = default;

void TzkSqlSimpleWhenClause::Assign(const TzkSqlNode& source) {
  const auto& w = AssignSource<TzkSqlSimpleWhenClause>(source);
  Value = CloneChildAs(w.Value.get());
  Result = CloneChildAs(w.Result.get());
  staticDecided_ = false;
}
bool TzkSqlSimpleWhenClause::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& w = static_cast<const TzkSqlSimpleWhenClause&>(other);
  return zkSqlNodesEqual(Value.get(), w.Value.get()) && zkSqlNodesEqual(Result.get(), w.Result.get());
}
void TzkSqlSimpleWhenClause::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Value is the term compared with the CASE operand. It is mandatory like Condition in the
  // searched branch, while a missing result again means NULL.
  Value = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Result = zkSqlReadOptionalExpression(reader, this);
}
void TzkSqlSimpleWhenClause::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Value);
  writer.WriteOptionalNode(Result.get());
}
void TzkSqlSimpleWhenClause::EmitSQL(TzkWideString& text) const {
  TzkWideString value;
  Value->EmitSQL(value);
  text = u" WHEN " + value + u" THEN " + TextOrNull(Result.get());
}
void TzkSqlSimpleWhenClause::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                            bool includeQueries) {
  callback(userData, this, data);
  Value->EnumerateNodes(callback, userData, data, includeQueries);
  if (Result) Result->EnumerateNodes(callback, userData, data, includeQueries);
}
void TzkSqlSimpleWhenClause::CheckStatic(TzkSqlContext* context) {
  staticDecided_ = true;
  static_ = Value->IsStatic(context) && (!Result || Result->IsStatic(context));
}

void TzkSqlWhenClauseList::LoadFromPSM(TzkSqlPSMReader& reader) {
  TzkSqlNodeList::LoadFromPSM(reader);
  CheckItems(*this, TzkSqlWhenClause::StaticClassInfo());
}
void TzkSqlWhenClauseList::EmitSQL(TzkWideString& text) const {
  TzkWideString result, branch;
  for (int32_t i = 0; i < GetCount(); ++i) {
    Branch(i)->EmitSQL(branch);
    result = u" " + result + branch;
  }
  text = std::move(result);
}
bool TzkSqlWhenClauseList::IsStatic(TzkSqlContext* context) {
  if (!StaticDecided) {
    Static = true;
    // The branch is asked before the running flag is tested. Written the other way round, && would
    // skip the remaining branches after the first non-constant one and leave them undecided. An
    // empty list counts as constant.
    for (int32_t i = 0; i < GetCount(); ++i) Static = Branch(i)->IsStatic(context) && Static;
    StaticDecided = true;
  }
  return Static;
}

void TzkSqlSimpleWhenClauseList::LoadFromPSM(TzkSqlPSMReader& reader) {
  TzkSqlNodeList::LoadFromPSM(reader);
  CheckItems(*this, TzkSqlSimpleWhenClause::StaticClassInfo());
}
bool TzkSqlSimpleWhenClauseList::IsStatic(TzkSqlContext* context) {
  if (!StaticDecided) {
    Static = true;
    for (int32_t i = 0; i < GetCount(); ++i) Static = Branch(i)->IsStatic(context) && Static;
    StaticDecided = true;
  }
  return Static;
}

// ---- CASE ---------------------------------------------------------------------------------------------

TzkSqlsfCase::~TzkSqlsfCase() = default;

void TzkSqlsfCase::Assign(const TzkSqlNode& source) {
  const auto& c = AssignSource<TzkSqlsfCase>(source);
  Operand = CloneChildAs(c.Operand.get());
  SimpleBranches = CloneChildAs(c.SimpleBranches.get());
  SearchedBranches = CloneChildAs(c.SearchedBranches.get());
  ElseValue = CloneChildAs(c.ElseValue.get());
  // These flags vouch for data taken from the old children, among it one locale pointer per simple
  // branch. With compareReady_ left true, GetValue would compare the new branches by the old
  // entries.
  typeKnown_ = false;
  compareReady_ = false;
  staticDecided_ = false;
}

bool TzkSqlsfCase::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& c = static_cast<const TzkSqlsfCase&>(other);
  return zkSqlNodesEqual(Operand.get(), c.Operand.get()) &&
         zkSqlNodesEqual(SimpleBranches.get(), c.SimpleBranches.get()) &&
         zkSqlNodesEqual(SearchedBranches.get(), c.SearchedBranches.get()) &&
         zkSqlNodesEqual(ElseValue.get(), c.ElseValue.get());
}

void TzkSqlsfCase::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The searched list precedes the simple one in the stream, the reverse of the order in Assign
  // and EnumerateNodes. SaveToPSM must keep to the same order. Each of the four parts may be
  // absent.
  Operand = zkSqlReadOptionalExpression(reader, this);
  SearchedBranches = ReadOptionalAs<TzkSqlWhenClauseList>(reader, this);
  SimpleBranches = ReadOptionalAs<TzkSqlSimpleWhenClauseList>(reader, this);
  ElseValue = zkSqlReadOptionalExpression(reader, this);
}

void TzkSqlsfCase::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Operand.get());
  writer.WriteOptionalNode(SearchedBranches.get());
  writer.WriteOptionalNode(SimpleBranches.get());
  writer.WriteOptionalNode(ElseValue.get());
}

void TzkSqlsfCase::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  text = u" CASE ";
  // The operand decides the form: with one, only simple branches are printed, without one only
  // searched branches.
  if (Operand) {
    Operand->EmitSQL(part);
    text += part;
    if (SimpleBranches) {
      SimpleBranches->EmitSQL(part);
      text += part;
    }
  } else if (SearchedBranches) {
    SearchedBranches->EmitSQL(part);
    text += part;
  }
  text += u" ELSE ";
  if (ElseValue) {
    ElseValue->EmitSQL(part);
    text += part;
  } else {
    // A missing ELSE is printed as NULL, which is what GetValue returns when no branch matches.
    text += u"NULL";
  }
  text += u" END";
}

void TzkSqlsfCase::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Operand) Operand->EnumerateNodes(callback, userData, data, includeQueries);
  if (SimpleBranches) SimpleBranches->EnumerateNodes(callback, userData, data, includeQueries);
  if (SearchedBranches) SearchedBranches->EnumerateNodes(callback, userData, data, includeQueries);
  if (ElseValue) ElseValue->EnumerateNodes(callback, userData, data, includeQueries);
}

// Collects the expressions that can become the value of the CASE: searched results, simple
// results, then ELSE. Branches without a result are left out, so they put no demand on type, size
// or locale. The pointers are borrowed from the branches and stay valid only while those are
// unchanged.
std::vector<TzkSqlSimpleExpression*> TzkSqlsfCase::Results() const {
  std::vector<TzkSqlSimpleExpression*> results;
  if (SearchedBranches) {
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i)
      if (SearchedBranches->Branch(i)->Result) results.push_back(SearchedBranches->Branch(i)->Result.get());
  }
  if (SimpleBranches) {
    for (int32_t i = 0; i < SimpleBranches->GetCount(); ++i)
      if (SimpleBranches->Branch(i)->Result) results.push_back(SimpleBranches->Branch(i)->Result.get());
  }
  if (ElseValue) results.push_back(ElseValue.get());
  return results;
}

void TzkSqlsfCase::CheckStatic(TzkSqlContext* context) {
  const bool isStatic = (!Operand || Operand->IsStatic(context)) &&
                        (!SimpleBranches || SimpleBranches->IsStatic(context)) &&
                        (!SearchedBranches || SearchedBranches->IsStatic(context)) &&
                        (!ElseValue || ElseValue->IsStatic(context));
  DecideStatic(context, isStatic);
}

bool TzkSqlsfCase::IsAggregateValue(bool strict) {
  // Conditions and the operand are not asked; with no results at all the answer is true.
  for (TzkSqlSimpleExpression* r : Results())
    if (!r->IsAggregateValue(strict)) return false;
  return true;
}

// Folds the result types from left to right. Each new type must be compatible with the type
// reached so far, not just with its neighbour, and the table then gives the type that covers both:
// Int16 followed by Int32 gives Int32, which the next result is tested against. Without any result
// the type stays zktBoolean.
void TzkSqlsfCase::ResolveType(TzkSqlContext* context) {
  bool first = true;
  resultType_ = zktBoolean;
  for (TzkSqlSimpleExpression* r : Results()) {
    const TzkFieldType t = r->GetType(context);
    if (first) {
      resultType_ = t;
      first = false;
      continue;
    }
    if (!zkFieldTypeCompatibility[resultType_][t]) throw Exception(SSqlCaseTypeMismatch);
    resultType_ = static_cast<TzkFieldType>(zkFieldTypeResult[resultType_][t]);
  }
  if (SearchedBranches) {
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i) SearchedBranches->Branch(i)->Condition->GetType(context);
  }
  if (SimpleBranches) {
    // The type is discarded. Asking makes a branch value such as a nested CASE resolve itself now
    // and raise its own mismatch, rather than during evaluation.
    for (int32_t i = 0; i < SimpleBranches->GetCount(); ++i) SimpleBranches->Branch(i)->Value->GetType(context);
  }
  // Set last: if a mismatch raises above, the next call resolves again instead of returning a
  // half-built type.
  typeKnown_ = true;
}

TzkFieldType TzkSqlsfCase::GetType(TzkSqlContext* context) {
  if (!typeKnown_) ResolveType(context);
  return resultType_;
}

int32_t TzkSqlsfCase::GetDecimals(TzkSqlContext* context) {
  int32_t decimals = 0;
  for (TzkSqlSimpleExpression* r : Results()) {
    const TzkFieldType t = r->GetType(context);
    // Only decimal results count. For character types a nonzero decimals number marks fixed
    // length, as with CAST targets, and would otherwise pass for a scale here. Scales 2 and 4 give
    // 4.
    if (t == zktBCD || t == zktFmtBCD) decimals = std::max(decimals, r->GetDecimals(context));
  }
  return decimals;
}

int32_t TzkSqlsfCase::GetSize(TzkSqlContext* context) {
  int32_t size = 0;
  for (TzkSqlSimpleExpression* r : Results()) size = std::max(size, r->GetSize(context));
  return size;
}

const TzkLocaleDescriptor* TzkSqlsfCase::GetLocale(TzkSqlContext* context) {
  std::vector<const TzkLocaleDescriptor*> locales;
  // Comparison operands have no say: only results can reach the caller, so only their locales are
  // combined.
  for (TzkSqlSimpleExpression* r : Results()) locales.push_back(r->GetLocale(context));
  return PickLocales(*this, locales);
}

// Looks at operand, ELSE, conditions or branch values, and results, returning at the first hit.
// Results() would not do here, since a table may be named only in a condition.
bool TzkSqlsfCase::ReferencesTable(const std::string& tableName) {
  if (Operand && Operand->ReferencesTable(tableName)) return true;
  if (ElseValue && ElseValue->ReferencesTable(tableName)) return true;
  if (SearchedBranches) {
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i) {
      TzkSqlWhenClause* b = SearchedBranches->Branch(i);
      // A condition is asked through its predicates: the walk visits the nodes and puts the
      // question to each TzkSqlCP until one says yes.
      if (AnyPredicate(*b->Condition, [&](TzkSqlCP& p) { return p.ReferencesTable(tableName); })) return true;
      if (b->Result && b->Result->ReferencesTable(tableName)) return true;
    }
  }
  if (SimpleBranches) {
    for (int32_t i = 0; i < SimpleBranches->GetCount(); ++i) {
      TzkSqlSimpleWhenClause* b = SimpleBranches->Branch(i);
      if (b->Value->ReferencesTable(tableName)) return true;
      if (b->Result && b->Result->ReferencesTable(tableName)) return true;
    }
  }
  return false;
}

bool TzkSqlsfCase::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  // The same route as ReferencesTable, with the column name added to the question. IsCorrelated
  // and DependsOnTable follow it too, so a part added to this node has to be added to all four.
  if (Operand && Operand->ReferencesColumn(tableName, columnName)) return true;
  if (ElseValue && ElseValue->ReferencesColumn(tableName, columnName)) return true;
  if (SearchedBranches) {
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i) {
      TzkSqlWhenClause* b = SearchedBranches->Branch(i);
      if (AnyPredicate(*b->Condition, [&](TzkSqlCP& p) { return p.ReferencesColumn(tableName, columnName); })) return true;
      if (b->Result && b->Result->ReferencesColumn(tableName, columnName)) return true;
    }
  }
  if (SimpleBranches) {
    for (int32_t i = 0; i < SimpleBranches->GetCount(); ++i) {
      TzkSqlSimpleWhenClause* b = SimpleBranches->Branch(i);
      if (b->Value->ReferencesColumn(tableName, columnName)) return true;
      if (b->Result && b->Result->ReferencesColumn(tableName, columnName)) return true;
    }
  }
  return false;
}

bool TzkSqlsfCase::IsCorrelated(TzkSqlContext* context) {
  if (Operand && Operand->IsCorrelated(context)) return true;
  if (ElseValue && ElseValue->IsCorrelated(context)) return true;
  if (SearchedBranches) {
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i) {
      TzkSqlWhenClause* b = SearchedBranches->Branch(i);
      if (AnyPredicate(*b->Condition, [&](TzkSqlCP& p) { return p.IsCorrelated(context); }) || (b->Result && b->Result->IsCorrelated(context))) return true;
    }
  }
  if (SimpleBranches) {
    for (int32_t i = 0; i < SimpleBranches->GetCount(); ++i) {
      TzkSqlSimpleWhenClause* b = SimpleBranches->Branch(i);
      if (b->Value->IsCorrelated(context) || (b->Result && b->Result->IsCorrelated(context))) return true;
    }
  }
  return false;
}

bool TzkSqlsfCase::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (Operand && Operand->DependsOnTable(context, table)) return true;
  if (ElseValue && ElseValue->DependsOnTable(context, table)) return true;
  if (SearchedBranches) {
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i) {
      TzkSqlWhenClause* b = SearchedBranches->Branch(i);
      if (AnyPredicate(*b->Condition, [&](TzkSqlCP& p) { return p.DependsOnTable(context, table); }) || (b->Result && b->Result->DependsOnTable(context, table)))
        return true;
    }
  }
  if (SimpleBranches) {
    for (int32_t i = 0; i < SimpleBranches->GetCount(); ++i) {
      TzkSqlSimpleWhenClause* b = SimpleBranches->Branch(i);
      if (b->Value->DependsOnTable(context, table) || (b->Result && b->Result->DependsOnTable(context, table)))
        return true;
    }
  }
  return false;
}

bool TzkSqlsfCase::Simplify() {
  if (SearchedBranches) {
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i) {
      TzkSqlWhenClause* b = SearchedBranches->Branch(i);
      // Returns at the first part that reports a change, leaving the later parts untouched in this
      // call; || likewise keeps the result from being simplified once the condition has changed.
      if (b->Condition->Simplify() || (b->Result && b->Result->Simplify())) return true;
    }
  }
  if (SimpleBranches) {
    for (int32_t i = 0; i < SimpleBranches->GetCount(); ++i) {
      TzkSqlSimpleWhenClause* b = SimpleBranches->Branch(i);
      if (b->Value->Simplify() || (b->Result && b->Result->Simplify())) return true;
    }
  }
  return ElseValue && ElseValue->Simplify();
}

// A numeric result compares with any numeric value (`COUNT(*) < CASE ...
// THEN 2.5 END`), as COALESCE's does; other results by their class.
void TzkSqlsfCase::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  const TzkFieldType own = GetType(context);
  if (zkSqlIsNumericClassType(own))
    CheckTypeNumericClass(own, expected);
  else
    CheckTypeClass(own, expected);
}

// Collects once what stays the same from row to row for the simple form. Needs an operand, which
// GetValue has checked.
void TzkSqlsfCase::PrepareCompare(TzkSqlContext* context) {
  operandLocale_ = Operand->GetLocale(context);
  branchLocales_.clear();
  options_ = {};
  // SinglePrecision is shared by the branches: a Single operand, or one Single branch value, turns
  // it on for the comparison with all of them.
  options_.SinglePrecision = Operand->GetType(context) == zktSingle;
  // Nonzero decimals on text mean fixed length, padded with blanks. TrimLeft covers the operand as
  // the left side; the right side differs by branch and is set in GetValue.
  options_.TrimLeft = Operand->GetDecimals(context) != 0;
  for (int32_t i = 0; SimpleBranches && i < SimpleBranches->GetCount(); ++i) {
    TzkSqlSimpleExpression* v = SimpleBranches->Branch(i)->Value.get();
    // One entry per branch, missing locales included, since GetValue uses the branch number as
    // index.
    branchLocales_.push_back(v->GetLocale(context));
    if (v->GetType(context) == zktSingle) options_.SinglePrecision = true;
  }
  compareReady_ = true;
}

void TzkSqlsfCase::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (staticDecided_ && static_) {
    value = staticValue_;
    return;
  }
  if (SearchedBranches) {
    // Conditions are evaluated in order and the search ends at the first true one, so results of
    // other branches are not evaluated. That lets a branch guard an expression: CASE WHEN X <> 0
    // THEN 10 / X END computes no division for X = 0.
    for (int32_t i = 0; i < SearchedBranches->GetCount(); ++i) {
      TzkSqlWhenClause* b = SearchedBranches->Branch(i);
      if (b->Condition->Evaluate(context) != stTrue) continue;  // UNKNOWN selects nothing
      // A true condition without a result gives NULL and ends the search; it does not fall through
      // to ELSE.
      if (b->Result)
        b->Result->GetValue(context, value);
      else
        value = TzkVariant::Null();
      return;
    }
  }
  if (SimpleBranches && Operand) {
    if (!compareReady_) PrepareCompare(context);
    Operand->GetValue(context, operand_);
    // A NULL operand skips the loop, branch values included, and lands on ELSE.
    for (int32_t i = 0; !operand_.IsNull() && i < SimpleBranches->GetCount(); ++i) {
      TzkSqlSimpleWhenClause* b = SimpleBranches->Branch(i);
      b->Value->GetValue(context, work_);
      // CompareValues never holds for a NULL side: NULL matches no branch.
      TzkSqlCompareOptions options = options_;
      // Depends on the branch, so it is set on a copy and options_ keeps only what is common to
      // all.
      options.TrimRight = b->Value->GetDecimals(context) != 0;
      if (!CompareValues(roEqual, operand_, work_, operandLocale_, branchLocales_[static_cast<size_t>(i)], options))
        continue;
      if (b->Result)
        b->Result->GetValue(context, value);
      else
        value = TzkVariant::Null();
      return;
    }
  }
  // Whichever expression is chosen, its value is passed on in its own kind; nothing here converts
  // it to the type that GetType reports.
  if (ElseValue)
    ElseValue->GetValue(context, value);
  else
    value = TzkVariant::Null();
}

bool TzkSqlsfCase::IsSimpleValue(bool allowColumns) {
  for (TzkSqlSimpleExpression* r : Results())
    if (!r->IsSimpleValue(allowColumns)) return false;
  return true;
}

void TzkSqlsfCase::Unprepare() {
  if (Operand) Operand->Unprepare();
  for (int32_t i = 0; SearchedBranches && i < SearchedBranches->GetCount(); ++i) {
    SearchedBranches->Branch(i)->Condition->Unprepare();
  }
  for (int32_t i = 0; SimpleBranches && i < SimpleBranches->GetCount(); ++i) {
    SimpleBranches->Branch(i)->Value->Unprepare();
  }
  // Results() covers THEN and ELSE parts, so the loops above deal only with conditions and branch
  // values.
  for (TzkSqlSimpleExpression* r : Results()) r->Unprepare();
  typeKnown_ = false;
  // The locale pointers and options were read from children that have just been unprepared, so
  // PrepareCompare must run again before the next comparison.
  compareReady_ = false;
}

// ---- COALESCE -------------------------------------------------------------------------------------

TzkSqlsfCoalesce::~TzkSqlsfCoalesce() = default;

void TzkSqlsfCoalesce::AddArgument(std::unique_ptr<TzkSqlSimpleExpression> argument) {
  // Takes ownership. Position is priority, since GetValue tries the arguments in this order, and a
  // null pointer must not be added because the other methods dereference without a test.
  arguments_.push_back(std::move(argument));
  typeKnown_ = false;
}

void TzkSqlsfCoalesce::Assign(const TzkSqlNode& source) {
  const auto& c = AssignSource<TzkSqlsfCoalesce>(source);
  arguments_.clear();
  for (const auto& a : c.arguments_) arguments_.push_back(CloneChildAs(a.get()));
  typeKnown_ = false;
}

bool TzkSqlsfCoalesce::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& c = static_cast<const TzkSqlsfCoalesce&>(other);
  // Compared first so that the index below is valid in both lists. Order counts: COALESCE(A, B)
  // and COALESCE(B, A) are not equal.
  if (c.arguments_.size() != arguments_.size()) return false;
  for (size_t i = 0; i < arguments_.size(); ++i)
    if (!zkSqlNodesEqual(arguments_[i].get(), c.arguments_[i].get())) return false;
  return true;
}

void TzkSqlsfCoalesce::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  arguments_.clear();
  for (int32_t i = 0; i < count; ++i) arguments_.push_back(reader.ReadNodeAs<TzkSqlSimpleExpression>(this));
}

void TzkSqlsfCoalesce::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(arguments_.size()));
  for (const auto& a : arguments_) writer.WriteNode(*a);
}

void TzkSqlsfCoalesce::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  text = u" COALESCE(";
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (i > 0) text += u", ";
    arguments_[i]->EmitSQL(part);
    text += part;
  }
  text += u")";
}

void TzkSqlsfCoalesce::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  for (const auto& a : arguments_) a->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlsfCoalesce::CheckStatic(TzkSqlContext*) {
  // Fixed as non-constant even if all arguments are literals. GetValue relies on this and has no
  // shortcut to a stored value.
  staticDecided_ = true;
  static_ = false;
}

bool TzkSqlsfCoalesce::IsAggregateValue(bool strict) {
  for (const auto& a : arguments_)
    if (!a->IsAggregateValue(strict)) return false;
  return true;
}

TzkFieldType TzkSqlsfCoalesce::GetType(TzkSqlContext* context) {
  if (typeKnown_) return resultType_;
  resultType_ = zktBoolean;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    const TzkFieldType t = arguments_[i]->GetType(context);
    if (i == 0) {
      resultType_ = t;
      continue;
    }
    if (IsNumericType(resultType_) && IsNumericType(t)) {
      // The result-type table holds both ranges (Int16 with Int32: Int32).
      resultType_ = static_cast<TzkFieldType>(zkFieldTypeResult[resultType_][t]);
      continue;
    }
    // Outside the numeric pair case the newcomer wins when PromoteTypes gives anything other than
    // the present type. The compatibility table is not consulted, unlike in CASE.
    if (PromoteTypes(resultType_, t) != resultType_) resultType_ = t;
    // Text beats numbers even if PromoteTypes kept the numeric type: an Int32 followed by a string
    // ends as the string type.
    if (IsNumericType(resultType_) && IsConcatType(t)) resultType_ = t;
  }
  typeKnown_ = true;
  return resultType_;
}

int32_t TzkSqlsfCoalesce::GetDecimals(TzkSqlContext* context) {
  int32_t d = 0;
  // Takes each argument's decimals whatever its type, where CASE looks at decimal types only.
  for (const auto& a : arguments_) d = std::max(d, a->GetDecimals(context));
  return d;
}

int32_t TzkSqlsfCoalesce::GetSize(TzkSqlContext* context) {
  int32_t s = 0;
  for (const auto& a : arguments_) s = std::max(s, a->GetSize(context));
  return s;
}

const TzkLocaleDescriptor* TzkSqlsfCoalesce::GetLocale(TzkSqlContext* context) {
  std::vector<const TzkLocaleDescriptor*> locales;
  for (const auto& a : arguments_) locales.push_back(a->GetLocale(context));
  return PickLocales(*this, locales);
}

bool TzkSqlsfCoalesce::ReferencesTable(const std::string& tableName) {
  for (const auto& a : arguments_)
    if (a->ReferencesTable(tableName)) return true;
  return false;
}
bool TzkSqlsfCoalesce::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  for (const auto& a : arguments_)
    if (a->ReferencesColumn(tableName, columnName)) return true;
  return false;
}
bool TzkSqlsfCoalesce::IsCorrelated(TzkSqlContext* context) {
  for (const auto& a : arguments_)
    if (a->IsCorrelated(context)) return true;
  return false;
}
bool TzkSqlsfCoalesce::Simplify() {
  for (const auto& a : arguments_)
    if (a->Simplify()) return true;
  return false;
}
bool TzkSqlsfCoalesce::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  for (const auto& a : arguments_)
    if (a->DependsOnTable(context, table)) return true;
  return false;
}
bool TzkSqlsfCoalesce::IsSimpleValue(bool allowColumns) {
  for (const auto& a : arguments_)
    if (!a->IsSimpleValue(allowColumns)) return false;
  return true;
}
void TzkSqlsfCoalesce::Unprepare() {
  for (const auto& a : arguments_) a->Unprepare();
  typeKnown_ = false;
}

void TzkSqlsfCoalesce::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  const TzkFieldType own = GetType(context);
  if (zkSqlIsNumericClassType(own))
    CheckTypeNumericClass(own, expected);
  else
    CheckTypeClass(own, expected);
}

void TzkSqlsfCoalesce::GetValue(TzkSqlContext* context, TzkVariant& value) {
  // Covers an empty list. If all arguments are NULL, value ends up holding the last NULL.
  value = TzkVariant::Null();
  for (const auto& a : arguments_) {
    a->GetValue(context, value);
    // Stops at the first value, so the remaining arguments are not evaluated. The value keeps its
    // own kind: with Int16 and Int32 arguments GetType reports Int32, though the first argument
    // may deliver a 16-bit variant.
    if (!value.IsNull()) return;
  }
}

// ---- NULLIF ---------------------------------------------------------------------------------------------

TzkSqlsfNullIf::~TzkSqlsfNullIf() = default;

void TzkSqlsfNullIf::Assign(const TzkSqlNode& source) {
  const auto& n = AssignSource<TzkSqlsfNullIf>(source);
  First = CloneChildAs(n.First.get());
  Second = CloneChildAs(n.Second.get());
  compareReady_ = false;
  staticDecided_ = false;
}
bool TzkSqlsfNullIf::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& n = static_cast<const TzkSqlsfNullIf&>(other);
  return zkSqlNodesEqual(First.get(), n.First.get()) && zkSqlNodesEqual(Second.get(), n.Second.get());
}
void TzkSqlsfNullIf::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Both arguments are mandatory, which is why the methods of this class use First and Second
  // without testing them.
  First = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Second = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
}
void TzkSqlsfNullIf::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*First);
  writer.WriteNode(*Second);
}
void TzkSqlsfNullIf::EmitSQL(TzkWideString& text) const {
  TzkWideString a, b;
  First->EmitSQL(a);
  Second->EmitSQL(b);
  text = u" NULLIF(" + a + u" , " + b + u")";
}
void TzkSqlsfNullIf::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  First->EnumerateNodes(callback, userData, data, includeQueries);
  Second->EnumerateNodes(callback, userData, data, includeQueries);
}
void TzkSqlsfNullIf::CheckStatic(TzkSqlContext* context) {
  DecideStatic(context, First->IsStatic(context) && Second->IsStatic(context));
}
bool TzkSqlsfNullIf::ReferencesTable(const std::string& tableName) {
  return First->ReferencesTable(tableName) || Second->ReferencesTable(tableName);
}
bool TzkSqlsfNullIf::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return First->ReferencesColumn(tableName, columnName) || Second->ReferencesColumn(tableName, columnName);
}
bool TzkSqlsfNullIf::IsCorrelated(TzkSqlContext* context) {
  return First->IsCorrelated(context) || Second->IsCorrelated(context);
}
// A numeric NULLIF compares with any numeric value (`COUNT(*) <>
// NULLIF(21, 0)`: a 64-bit count beside a 32-bit literal), as COALESCE's
// does; other types by their class, integers of one type only.
void TzkSqlsfNullIf::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  const TzkFieldType own = GetType(context);
  if (zkSqlIsNumericClassType(own))
    CheckTypeNumericClass(own, expected);
  else
    CheckTypeClass(own, expected, false);
}
bool TzkSqlsfNullIf::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return First->DependsOnTable(context, table) || Second->DependsOnTable(context, table);
}
bool TzkSqlsfNullIf::IsSimpleValue(bool allowColumns) {
  // Second never becomes the result, yet it must be simple too, since it decides between First and
  // NULL.
  return First->IsSimpleValue(allowColumns) && Second->IsSimpleValue(allowColumns);
}
void TzkSqlsfNullIf::Unprepare() {
  First->Unprepare();
  Second->Unprepare();
  compareReady_ = false;
}
void TzkSqlsfNullIf::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (staticDecided_ && static_) {
    value = staticValue_;
    return;
  }
  if (!compareReady_) {
    options_ = {};
    options_.SinglePrecision = First->GetType(context) == zktSingle || Second->GetType(context) == zktSingle;
    options_.TrimLeft = First->GetDecimals(context) != 0;
    options_.TrimRight = Second->GetDecimals(context) != 0;
    compareReady_ = true;
  }
  First->GetValue(context, value);
  // Returned before Second is evaluated: a NULL First is NULL whatever the other side holds.
  if (value.IsNull()) return;
  Second->GetValue(context, second_);
  // value already holds First and is cleared only on equality: NULLIF(21, 0) leaves 21, NULLIF(0,
  // 0) gives NULL. A NULL Second never compares equal, so First stands.
  if (CompareValues(roEqual, value, second_, First->GetLocale(context), Second->GetLocale(context), options_))
    value = TzkVariant::Null();
}
