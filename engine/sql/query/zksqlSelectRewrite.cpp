// The SELECT's own rewrites, one change per call, after its clauses had
// theirs: outer-join reduction, IN flattening into a derived-table join,
// a correlated EXISTS into IN, and wrapping the single table of a
// correlated sub-query into a derived table. They work on names only,
// before tables are opened, and stay in the tree (SQL text, node stream).
//
// Soundness rules beyond the bare patterns: a negated IN is never
// flattened (NOT IN is not "<>" of a join); IN flattening and EXISTS to IN
// need a sub-query without TOP, GROUP BY, HAVING or aggregates, whose
// select item is the very column the rewrite joins on; EXISTS to IN needs
// E with one FROM item and the EXISTS factor in E's single WHERE term. The
// EXISTS factor taken out of E holds the SELECT doing the rewrite: it goes
// to the request root's deferred-free list, emptied after Simplify returns.
#include <algorithm>
#include <cctype>

#include "zkllStringList.h"
#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlInPredicates.h"
#include "zksqlJoin.h"
#include "zksqlTableExp.h"

namespace {


std::string RewriteUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string TrimmedUpperText(const TzkSqlNode& node) {
  std::string text = zkSqlNodeText(node);
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return RewriteUpper(text.substr(begin, end - begin + 1));
}

// The column reference that is the whole expression (no sign before it).
TzkSqlFieldRef* PlainColumn(const TzkSqlSimpleExpression* e) {
  auto* column = e ? dynamic_cast<TzkSqlFacColumn*>(e->SingleFactor()) : nullptr;
  TzkSqlFieldRef* ref = column && !column->Negated ? column->FieldRef() : nullptr;
  return ref && !ref->GetName().empty() && ref->GetArgumentCount() == 0 ? ref : nullptr;
}

TzkSqlCPSimple* ColumnEquality(TzkSqlCondFactor* factor) {
  auto* p = factor ? dynamic_cast<TzkSqlCPSimple*>(factor->Predicate()) : nullptr;
  if (!p || p->Operator != roEqual || p->AllOrAny || !PlainColumn(p->Left.get()) || !PlainColumn(p->Right.get()))
    return nullptr;
  return p;
}

bool IsTableRestriction(TzkSqlCondFactor* factor, const std::string& name) {
  auto* p = dynamic_cast<TzkSqlCPSimple*>(factor->Predicate());
  if (!p || p->Operator < 1 || p->Operator > 10 || p->AllOrAny || !p->Right) return false;
  for (TzkSqlSimpleExpression* side : {p->Left.get(), p->Right.get()})
    if (TzkSqlFieldRef* ref = PlainColumn(side); ref && zkSameTextAscii(ref->GetQualifier(), name)) return true;
  return false;
}

// Every OR-term of WHERE restricts the table named `name`.
bool EveryTermRestricts(TzkSqlCondExp* where, const std::string& name) {
  if (!where || name.empty() || where->GetTermCount() == 0) return false;
  for (int32_t t = 0; t < where->GetTermCount(); ++t) {
    TzkSqlCondTerm* term = where->GetTerm(t);
    bool found = false;
    for (int32_t f = 0; f < term->GetFactorCount() && !found; ++f) found = IsTableRestriction(term->GetFactor(f), name);
    if (!found) return false;
  }
  return true;
}

std::string ItemName(const TzkSqlTableRef& item) {
  const std::string alias = item.GetAlias();
  return alias.empty() ? item.GetTableName() : alias;
}

std::unique_ptr<TzkSqlSimpleExpression> Column(TzkSqlNode* parent, const std::string& qualifier,
                                               const std::string& name, const std::string& database = {}) {
  auto expression = std::make_unique<TzkSqlSimpleExpression>(parent);
  auto term = std::make_unique<TzkSqlTerm>(expression.get());
  auto factor = std::make_unique<TzkSqlFacColumn>(term.get());
  auto ref = std::make_unique<TzkSqlFieldRef>(factor.get());
  ref->SetQualifier(qualifier);
  ref->SetName(name);
  if (!database.empty()) ref->SetOuterQualifier(database);
  factor->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

std::unique_ptr<TzkSqlSelection> RewriteColumnItem(TzkSqlSelectionList& list, const std::string& qualifier,
                                            const std::string& name) {
  auto item = std::make_unique<TzkSqlSelection>(&list);
  item->Expression = Column(item.get(), qualifier, name);
  return item;
}

// A query expression leading to a new SELECT: expression, non-join
// expression, term, primary.
std::unique_ptr<TzkSqlTableExp> QueryOver(TzkSqlNode* parent, TzkSqlSELECT*& select) {
  auto expression = std::make_unique<TzkSqlTableExp>(parent);
  expression->Query = std::make_unique<TzkSqlNonJoinTableExp>(expression.get());
  expression->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(expression->Query.get());
  auto& term = *expression->Query->Term;
  term.First = std::make_unique<TzkSqlNonJoinTablePrimary>(&term);
  term.First->Select = std::make_unique<TzkSqlSELECT>(term.First.get());
  select = term.First->Select.get();
  select->SelectList = std::make_unique<TzkSqlSelectionList>(select);
  return expression;
}

// No TOP, GROUP BY, HAVING or aggregate: its rows are the rows of its table.
bool PlainRows(TzkSqlSELECT& s) {
  if (s.TopCount != -1 || s.GroupBy || s.Having) return false;
  if (!s.SelectList) return false;
  for (int32_t i = 0; i < s.SelectList->GetCount(); ++i)
    if (s.SelectList->GetItem(i)->ContainsAggregate()) return false;
  return true;
}

// The sub-query's only select item is the plain column `name`, unqualified
// or qualified with the table or alias of its one FROM item.
bool SelectsOnly(TzkSqlSELECT& s, const std::string& name) {
  if (!s.SelectList || s.SelectList->GetCount() != 1) return false;
  TzkSqlFieldRef* ref = PlainColumn(s.SelectList->GetItem(0)->Expression.get());
  if (!ref || !zkSameTextAscii(ref->GetName(), name)) return false;
  const TzkSqlTableRef& item = *s.FromList->GetItem(0);
  const std::string q = ref->GetQualifier();
  return q.empty() || zkSameTextAscii(q, item.GetTableName()) || zkSameTextAscii(q, item.GetAlias());
}

bool NamesItem(const std::string& qualifier, const TzkSqlTableRef& item) {
  return !qualifier.empty() && (zkSameTextAscii(qualifier, item.GetTableName()) || zkSameTextAscii(qualifier, item.GetAlias()));
}

TzkSqlRootNode* RequestRoot(TzkSqlNode& node) {
  TzkSqlNode* top = &node;
  while (top->Parent()) top = top->Parent();
  return dynamic_cast<TzkSqlRootNode*>(top);
}

// ---- 3. Outer-join reduction ----

bool ReduceOuterJoins(TzkSqlSELECT& s) {
  for (int32_t i = 0; i < s.FromList->GetCount(); ++i) {
    TzkSqlTableExp* query = s.FromList->GetItem(i)->DerivedQuery();
    TzkSqlJoinTableExp* join = query && query->GetSetTermCount() == 0 ? query->JoinOperand() : nullptr;
    if (!join || !join->LeftItem() || !join->RightItem()) continue;
    const std::string left = ItemName(*join->LeftItem()), right = ItemName(*join->RightItem());
    switch (join->JoinType) {
      case jtLeftOuter:
        if (EveryTermRestricts(s.Where.get(), right)) return join->JoinType = jtInner, true;
        break;
      case jtRightOuter:
        if (EveryTermRestricts(s.Where.get(), left)) return join->JoinType = jtInner, true;
        break;
      case jtFullOuter:
        if (EveryTermRestricts(s.Where.get(), left)) return join->JoinType = jtLeftOuter, true;
        if (EveryTermRestricts(s.Where.get(), right)) return join->JoinType = jtRightOuter, true;
        break;
      default:
        break;
    }
  }
  return false;
}

// ---- 4. IN flattening ----

bool FlattenIn(TzkSqlSELECT& s) {
  if (!s.Where || s.FromList->GetCount() != 1 || s.Where->GetTermCount() != 1 || !s.SelectList) return false;
  TzkSqlTableRef& outer = *s.FromList->GetItem(0);
  const std::string alias = outer.GetAlias();
  if (alias.empty()) return false;
  const std::string prefix = RewriteUpper(alias) + ".";
  for (int32_t i = 0; i < s.SelectList->GetCount(); ++i)
    if (TrimmedUpperText(*s.SelectList->GetItem(i)).rfind(prefix, 0) != 0) return false;
  TzkSqlCondTerm* term = s.Where->GetTerm(0);
  for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
    TzkSqlCondFactor* factor = term->GetFactor(f);
    auto* in = dynamic_cast<TzkSqlCPIn*>(factor->Predicate());
    if (factor->Negated || !in) continue;
    auto* sub = dynamic_cast<TzkSqlInSub*>(in->Operand.get());
    TzkSqlFieldRef* x = PlainColumn(in->Value.get());
    if (!sub || sub->Negated || !x) continue;
    if (!x->GetQualifier().empty() && !zkSameTextAscii(x->GetQualifier(), alias)) continue;
    if (!zkSameTextAscii(x->GetOuterQualifier(), outer.GetDatabaseName())) continue;
    auto* inner = dynamic_cast<TzkSqlSELECT*>(sub->Query.get());
    if (!inner || inner->FromList->GetCount() != 1 || !PlainRows(*inner)) continue;
    const TzkSqlTableRef& innerItem = *inner->FromList->GetItem(0);
    if (innerItem.GetTableName().empty() || innerItem.DerivedQuery()) continue;
    std::string column;
    if (inner->Where) {
      if (inner->Where->GetTermCount() != 1 || inner->Where->GetTerm(0)->GetFactorCount() != 1) continue;
      TzkSqlCPSimple* eq = ColumnEquality(inner->Where->GetTerm(0)->GetFactor(0));
      if (!eq) continue;
      TzkSqlFieldRef* l = PlainColumn(eq->Left.get());
      TzkSqlFieldRef* r = PlainColumn(eq->Right.get());
      TzkSqlFieldRef* other = nullptr;
      if (zkSameTextAscii(l->GetQualifier(), alias) && zkSameTextAscii(l->GetName(), x->GetName()))
        other = r;
      else if (zkSameTextAscii(r->GetQualifier(), alias) && zkSameTextAscii(r->GetName(), x->GetName()))
        other = l;
      if (!other || !NamesItem(other->GetQualifier(), innerItem)) continue;
      column = other->GetName();
    } else {
      TzkSqlFieldRef* only = inner->SelectList->GetCount() == 1
                                 ? PlainColumn(inner->SelectList->GetItem(0)->Expression.get())
                                 : nullptr;
      if (!only) continue;
      column = only->GetName();
    }
    if (!SelectsOnly(*inner, column)) continue;

    const std::string name = "flattened_in_table_" + std::to_string(s.FromList->GetCount());
    auto item = std::make_unique<TzkSqlTableRef>(s.FromList.get());
    item->SetAlias(name);
    TzkSqlSELECT* made = nullptr;
    std::unique_ptr<TzkSqlTableExp> query = QueryOver(item.get(), made);
    made->Distinct = true;
    made->DistinctNullKeysTolerated = true;
    auto from = std::make_unique<TzkSqlTableRef>(made->FromList.get());
    from->SetTableName(innerItem.GetTableName());
    from->SetDatabaseName(innerItem.GetDatabaseName());
    made->FromList->Add(std::move(from));
    made->SelectList->Add(RewriteColumnItem(*made->SelectList, "", column));
    item->SetDerivedQuery(std::move(query));
    const std::string database = outer.GetDatabaseName();
    const std::string xName = x->GetName();
    s.FromList->Add(std::move(item));

    TzkSqlCondFactor replacement(term);
    auto comparison = std::make_unique<TzkSqlCPSimple>(&replacement);
    comparison->Operator = roEqual;
    comparison->Left = Column(comparison.get(), name, column);
    comparison->Right = Column(comparison.get(), alias, xName, database);
    replacement.SetPredicate(std::move(comparison));
    factor->Assign(replacement);
    return true;
  }
  return false;
}

// ---- 5. EXISTS to IN ----

bool ExistsToIn(TzkSqlSELECT& s) {
  if (!s.Where || s.FromList->GetCount() != 1 || s.Where->GetTermCount() != 1 || s.Having || !s.IsNested())
    return false;
  const TzkSqlTableRef& item = *s.FromList->GetItem(0);
  if (item.GetTableName().empty() || !item.GetDatabaseName().empty() || item.DerivedQuery()) return false;
  auto* exists = dynamic_cast<TzkSqlCPExists*>(s.Parent());
  auto* existsFactor = exists ? dynamic_cast<TzkSqlCondFactor*>(exists->Parent()) : nullptr;
  if (!existsFactor || existsFactor->Negated || !PlainRows(s)) return false;
  // E: the SELECT whose WHERE holds the EXISTS factor directly.
  auto* existsTerm = dynamic_cast<TzkSqlCondTerm*>(existsFactor->Parent());
  auto* where = existsTerm ? dynamic_cast<TzkSqlCondExp*>(existsTerm->Parent()) : nullptr;
  auto* e = where ? dynamic_cast<TzkSqlSELECT*>(where->Parent()) : nullptr;
  if (!e || e->Where.get() != where || where->GetTermCount() != 1 || where->GetTerm(0) != existsTerm ||
      e->FromList->GetCount() != 1 || !e->SelectList)
    return false;
  // E prepared, being prepared or running (this SELECT simplifies itself
  // in its first Prepare, which E's calls when the rewrite is switched
  // off): E's WHERE and the EXISTS factor that holds this SELECT are in use
  // and stay as they are.
  if (e->Prepared || e->UseCount() != 0) return false;
  const TzkSqlTableRef& outer = *e->FromList->GetItem(0);
  const std::string et = outer.GetTableName();
  if (et.empty()) return false;
  if (s.Where->GetTerm(0)->GetFactorCount() != 1) return false;
  TzkSqlCPSimple* eq = ColumnEquality(s.Where->GetTerm(0)->GetFactor(0));
  if (!eq) return false;
  TzkSqlFieldRef* l = PlainColumn(eq->Left.get());
  TzkSqlFieldRef* r = PlainColumn(eq->Right.get());
  TzkSqlFieldRef* c = nullptr;
  TzkSqlFieldRef* k = nullptr;
  if (zkSameTextAscii(l->GetQualifier(), et))
    c = l, k = r;
  else if (zkSameTextAscii(r->GetQualifier(), et))
    c = r, k = l;
  if (!c || !NamesItem(k->GetQualifier(), item)) return false;

  const std::string outerAlias = outer.GetAlias();
  const std::string qualifier = outerAlias.empty() ? et : outerAlias;
  if (!e->SelectList->AllQualifiedWith(qualifier)) e->SelectList->QualifyWith(qualifier);
  auto factor = std::make_unique<TzkSqlCondFactor>(existsTerm);
  auto in = std::make_unique<TzkSqlCPIn>(factor.get());
  in->Value = Column(in.get(), outerAlias, c->GetName());
  auto sub = std::make_unique<TzkSqlInSub>(in.get());
  auto select = std::make_unique<TzkSqlSELECT>(sub.get());
  select->Distinct = true;
  select->DistinctNullKeysTolerated = true;
  select->SelectList = std::make_unique<TzkSqlSelectionList>(select.get());
  // Qualified with the new FROM item: a bare name may be taken for E's
  // column of the same name, and the IN would then hold for every row.
  select->SelectList->Add(RewriteColumnItem(*select->SelectList, item.GetTableName(), k->GetName()));
  auto from = std::make_unique<TzkSqlTableRef>(select->FromList.get());
  from->SetTableName(item.GetTableName());
  select->FromList->Add(std::move(from));
  sub->Query = std::move(select);
  in->Operand = std::move(sub);
  factor->SetPredicate(std::move(in));

  std::unique_ptr<TzkSqlCondFactor> gone = existsTerm->RemoveFactor(existsFactor);
  existsTerm->AddFactor(std::move(factor));
  // This SELECT lies inside `gone` and is running: freed after Simplify.
  TzkSqlRootNode* root = RequestRoot(*e);
  zkAssert(root != nullptr, "a statement tree without a root");
  root->DeferFree(std::move(gone));
  return true;
}

// ---- 6. Correlated-table wrapping ----

bool WrapCorrelatedTable(TzkSqlSELECT& s) {
  if (!s.Where || s.FromList->GetCount() != 1 || s.Where->GetTermCount() != 1 || !s.IsNested()) return false;
  if (dynamic_cast<TzkSqlCPExists*>(s.Parent())) return false;
  TzkSqlTableRef& item = *s.FromList->GetItem(0);
  const std::string table = item.GetTableName();
  if (table.empty() || !item.GetDatabaseName().empty() || item.DerivedQuery()) return false;
  TzkSqlCondTerm* term = s.Where->GetTerm(0);
  bool found = false;
  for (int32_t f = 0; f < term->GetFactorCount() && !found; ++f) {
    TzkSqlCPSimple* eq = ColumnEquality(term->GetFactor(f));
    if (!eq) continue;
    const bool left = zkSameTextAscii(PlainColumn(eq->Left.get())->GetQualifier(), table);
    const bool right = zkSameTextAscii(PlainColumn(eq->Right.get())->GetQualifier(), table);
    found = left != right;
  }
  if (!found) return false;
  TzkSqlSELECT* made = nullptr;
  std::unique_ptr<TzkSqlTableExp> query = QueryOver(&item, made);
  auto from = std::make_unique<TzkSqlTableRef>(made->FromList.get());
  from->SetTableName(table);
  from->SetAlias(item.GetAlias());
  made->FromList->Add(std::move(from));
  auto star = std::make_unique<TzkSqlSelection>(made->SelectList.get());
  star->Expression = std::make_unique<TzkSqlSimpleExpression>(star.get());
  auto t = std::make_unique<TzkSqlTerm>(star->Expression.get());
  auto factor = std::make_unique<TzkSqlFacColumn>(t.get());
  factor->SetFieldRef(std::make_unique<TzkSqlFieldRef>(factor.get()));
  t->AddFactor(std::move(factor));
  star->Expression->AddTerm(std::move(t));
  made->SelectList->Add(std::move(star));
  item.SetDerivedQuery(std::move(query));
  if (item.GetAlias().empty()) item.SetAlias(table);
  item.SetTableName("");
  return true;
}

}  // namespace

bool zkSqlRewriteSelect(TzkSqlSELECT& select) {
  return ReduceOuterJoins(select) || FlattenIn(select) || ExistsToIn(select) || WrapCorrelatedTable(select);
}
