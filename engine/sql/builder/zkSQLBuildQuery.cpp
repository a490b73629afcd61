// Query expressions, set operations, SELECT with its clauses, FROM items,
// joins and the column-name lists.
#include "zkSQLBuildInternal.h"
#include "zkllSysUtils.h"
#include "zksqlCast.h"
#include "zksqlCondExp.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlGroupColumn.h"
#include "zksqlJoin.h"
#include "zksqlTableExp.h"

// Takes one child from the caller's reader, or the dot and a second name too, and leaves the
// reader just past the name, so the caller goes on with the next clause. Both outputs are set on
// either path: "d.t" gives name t and qualifier d, "t" gives name t and a null qualifier.
void TzkSqlTreeBuilder::ReadQualifiedName(TKids& kids, const TToken*& name, const TToken*& qualifier) {
  // name [ "." name ]: a two-part name keeps the second part as the name.
  const TToken* first = LeafToken(kids.Take());
  if (kids.Accept(ZK_KIND("."))) {
    qualifier = first;
    name = LeafToken(kids.Take());
  } else {
    qualifier = nullptr;
    name = first;
  }
}

std::unique_ptr<TzkSqlNodeList> TzkSqlTreeBuilder::BuildColumnNameList(int32_t node, TzkSqlNode* parent) {
  // column_name_list = name { "," name }: one TzkSqlInsertItem per name.
  TLevel level(*this, FirstTokenOf(node), 2);
  auto list = std::make_unique<TzkSqlNodeList>(parent);
  TKids kids(*this, node);
  // Commas are tokens and names are nodes, so skipping every token leaves just the names, in text
  // order. The other list loops here rely on the same split.
  while (kids.More()) {
    if (kids.AtToken()) {
      kids.Skip();
      continue;
    }
    // The item points at the list object as its parent. That pointer stays good after the return,
    // because moving the unique_ptr does not move the list itself.
    auto item = std::make_unique<TzkSqlInsertItem>(list.get());
    item->SetNameToken(LeafToken(kids.Take()));
    list->Add(std::move(item));
  }
  return list;
}

namespace {

// A correlation name that stands after a joined table or a parenthesised
// query expression names the table reference that encloses the expression;
// a query expression that stands as a statement has none, which fails as an
// invalid typecast.
TzkSqlTableRef& EnclosingTableRef(TzkSqlNode* expression) {
  TzkSqlNode* parent = expression->Parent();
  // Looks through at most one table expression. BuildTablePrimary hangs a query expression
  // straight under its reference, while BuildFromItem puts a table expression between the two, so
  // both shapes end at the same kind of node.
  if (parent && parent->InheritsFrom(TzkSqlTableExp::StaticClassInfo()) && parent->Parent() &&
      parent->Parent()->InheritsFrom(TzkSqlTableRef::StaticClassInfo()))
    parent = parent->Parent();
  // This test guards the static_cast below, which does no check of its own.
  if (!parent || !parent->InheritsFrom(TzkSqlTableRef::StaticClassInfo())) throw EInvalidCast(SInvalidCast);
  return static_cast<TzkSqlTableRef&>(*parent);
}

}  // namespace

// The first operand lands in exactly one of Query, Nested or Join, chosen by its production. The
// set operations that follow are appended as a flat list in text order: "a UNION b EXCEPT ALL c"
// leaves a in Query, then adds b as a union with all false and c as an except with all true.
std::unique_ptr<TzkSqlTableExp> TzkSqlTreeBuilder::BuildQueryExpression(int32_t node, TzkSqlNode* parent) {
  // query_expression = ( joined_table | query_term | derived_table )
  //   { ( UNION | EXCEPT ) [ ALL | DISTINCT ] query_term }
  TLevel level(*this, FirstTokenOf(node));
  auto expression = std::make_unique<TzkSqlTableExp>(parent);
  TKids kids(*this, node);
  const int32_t first = kids.Take();
  const int32_t production = ProductionOf(first);
  if (production == ZK_PROD("query_term")) {
    // Counts the TzkSqlNonJoinTableExp made here between the expression and its term.
    // BuildQueryTerm counts the term itself.
    TLevel termLevel(*this, FirstTokenOf(first));
    expression->Query = std::make_unique<TzkSqlNonJoinTableExp>(expression.get());
    expression->Query->Term = BuildQueryTerm(first, expression->Query.get());
  } else if (production == ZK_PROD("derived_table")) {
    // "(" query_expression ")" [ correlation_name ]
    TKids d(*this, first);
    d.Skip();
    expression->Nested = BuildQueryExpression(d.Take(), expression.get());
    d.Skip();
    // The name goes to the table reference above, not to this expression. In a FROM item like
    // "((q) a) b" both names are set on the same reference, the inner one first.
    if (d.More()) SetCorrelation(d.Take(), EnclosingTableRef(expression.get()));
  } else {
    expression->Join = BuildJoinedTable(first, expression.get());
  }
  while (kids.More()) {
    // Accept advances only on a match. After EXCEPT the UNION test below finds nothing to take,
    // and without EXCEPT it consumes the UNION that stands there.
    const uint8_t kind = kids.Accept(ZK_KIND("EXCEPT")) ? zkSqlSetExcept : zkSqlSetUnion;
    kids.Accept(ZK_KIND("UNION"));
    // Only a written ALL gives true. DISTINCT is consumed and leaves the same result as no
    // quantifier.
    const bool all = kids.Accept(ZK_KIND("ALL"));
    kids.Accept(ZK_KIND("DISTINCT"));
    expression->AddSetTerm(BuildQueryTerm(kids.Take(), expression.get()), kind, all);
  }
  return expression;
}

void TzkSqlTreeBuilder::SetCorrelation(int32_t node, TzkSqlTableRef& ref) {
  // correlation_name = [ AS ] name
  TKids kids(*this, node);
  kids.Accept(ZK_KIND("AS"));
  ref.AliasName().SetToken(LeafToken(kids.Take()));
}

// INTERSECT binds tighter than UNION and EXCEPT because its operands are gathered here, one level
// below the set-term loop of BuildQueryExpression. "a UNION b INTERSECT c" gives two terms: a
// alone, and b as First with c as its intersect operand.
std::unique_ptr<TzkSqlNonJoinTableTerm> TzkSqlTreeBuilder::BuildQueryTerm(int32_t node, TzkSqlNode* parent) {
  // query_term = query_primary { INTERSECT [ ALL | DISTINCT ] query_primary }
  TLevel level(*this, FirstTokenOf(node));
  auto term = std::make_unique<TzkSqlNonJoinTableTerm>(parent);
  TKids kids(*this, node);
  term->First = BuildQueryPrimary(kids.Take(), term.get());
  while (kids.More()) {
    kids.Skip();  // INTERSECT
    const bool all = kids.Accept(ZK_KIND("ALL"));
    kids.Accept(ZK_KIND("DISTINCT"));
    term->AddIntersectOperand(BuildQueryPrimary(kids.Take(), term.get()), all);
  }
  return term;
}

std::unique_ptr<TzkSqlNonJoinTablePrimary> TzkSqlTreeBuilder::BuildQueryPrimary(int32_t node, TzkSqlNode* parent) {
  // query_primary = query_specification | "(" query_term ")" | TABLE "(" routine_call ")"
  TLevel level(*this, FirstTokenOf(node));
  auto primary = std::make_unique<TzkSqlNonJoinTablePrimary>(parent);
  TKids kids(*this, node);
  // The alternatives are numbered in the order of the grammar line above, so reordering that
  // production means reordering these cases.
  switch (AlternativeOf(node)) {
    case 0:
      primary->Select = BuildSelect(kids.Take(), primary.get());
      break;
    case 1: {
      // The extra level stands for the TzkSqlNonJoinTableExp that wraps the inner term. The braces
      // of the case end its lifetime.
      TLevel termLevel(*this, FirstTokenOf(node));
      kids.Skip();
      primary->Term = std::make_unique<TzkSqlNonJoinTableExp>(primary.get());
      primary->Term->Term = BuildQueryTerm(kids.Take(), primary->Term.get());
      break;
    }
    default:
      // Steps over TABLE and the opening parenthesis to reach the routine_call node. The closing
      // one needs no reading, since nothing follows it.
      kids.Skip();
      kids.Skip();
      primary->RoutineCall = BuildRoutineCall(kids.Take(), primary.get());
      break;
  }
  return primary;
}

// One reader runs through the clauses in text order, so these steps must keep the order of the
// grammar. An optional clause that is absent moves nothing and leaves its member as the
// constructor set it.
std::unique_ptr<TzkSqlSELECT> TzkSqlTreeBuilder::BuildSelect(int32_t node, TzkSqlNode* parent) {
  // SELECT set_quantifier [ TOP n [ PERCENT ] [ , m ] ] select_list
  //   [ INTO name [ . name ] ] FROM from_list [ WHERE c ] [ GROUP BY g ]
  //   [ HAVING c ] [ ORDER BY o ]
  TLevel level(*this, FirstTokenOf(node));
  auto select = std::make_unique<TzkSqlSELECT>(parent);
  TKids kids(*this, node);
  kids.Skip();
  // The quantifier is a child node even when nothing was written, so it is always taken. ALL and
  // an empty quantifier both give false.
  select->Distinct = TKids(*this, kids.Take()).AtToken(ZK_KIND("DISTINCT"));
  if (kids.Accept(ZK_KIND("TOP"))) {
    // "TOP 10 PERCENT, 5" sets TopCount to 10, TopPercent to true and TopStart to 5. PERCENT has
    // to be tested before the comma, as it stands between the two numbers.
    select->TopCount = IntValue(kids.TokenIndex());
    select->TopPercent = kids.Accept(ZK_KIND("PERCENT"));
    if (kids.Accept(ZK_KIND(","))) select->TopStart = IntValue(kids.TokenIndex());
  }
  BuildSelectList(kids.Take(), *select);
  if (kids.Accept(ZK_KIND("INTO"))) {
    const TToken* name = nullptr;
    const TToken* qualifier = nullptr;
    ReadQualifiedName(kids, name, qualifier);
    select->SetIntoTableToken(name);
    select->SetIntoDatabaseToken(qualifier);
  }
  kids.Expect(ZK_KIND("FROM"));
  {
    // Counts the FROM list only while its items are built. The block releases the level, so WHERE
    // and the later clauses do not pay for it.
    TLevel fromLevel(*this, FirstTokenOf(node));
    TKids items(*this, kids.Take());
    while (items.More()) {
      if (items.AtToken()) {
        items.Skip();
        continue;
      }
      // FromList is not made here, unlike the select list, so it must already exist once the
      // SELECT is constructed.
      select->FromList->Add(BuildFromItem(items.Take(), select->FromList.get()));
    }
  }
  if (kids.Accept(ZK_KIND("WHERE"))) select->Where = BuildCondition(kids.Take(), select.get());
  if (kids.Accept(ZK_KIND("GROUP"))) {
    kids.Skip();  // BY
    select->GroupBy = BuildGroupBy(kids.Take(), select.get());
  }
  if (kids.Accept(ZK_KIND("HAVING"))) select->Having = BuildCondition(kids.Take(), select.get());
  if (kids.Accept(ZK_KIND("ORDER"))) {
    kids.Skip();  // BY
    select->OrderBy = BuildOrderBy(kids.Take(), select.get());
  }
  return select;
}

// Every item gets the same chain of selection, expression, term and one factor, whether it is a
// star or a condition. The four levels are held for the whole list. A star adds two, so its field
// reference sits six levels below the depth on entry, and a condition adds one before
// BuildCondition counts its own.
void TzkSqlTreeBuilder::BuildSelectList(int32_t node, TzkSqlSELECT& select) {
  // select_list = select_item { "," select_item }; select_item = "*" | search_condition [ column_alias ]
  TLevel level(*this, FirstTokenOf(node), 4);  // list, selection, expression, term
  select.SelectList = std::make_unique<TzkSqlSelectionList>(&select);
  TzkSqlSelectionList& list = *select.SelectList;
  TKids items(*this, node);
  while (items.More()) {
    if (items.AtToken()) {
      items.Skip();
      continue;
    }
    const int32_t itemNode = items.Take();
    auto item = std::make_unique<TzkSqlSelection>(&list);
    item->Expression = std::make_unique<TzkSqlSimpleExpression>(item.get());
    // The term stays in a local until its factor is complete and joins the expression at the end
    // of the loop. If building the factor throws, the term and the item are freed by their own
    // pointers.
    auto term = std::make_unique<TzkSqlTerm>(item->Expression.get());
    TKids kids(*this, itemNode);
    if (kids.Accept(ZK_KIND("*"))) {
      // One column factor whose reference has no name and no qualifier.
      TLevel starLevel(*this, FirstTokenOf(itemNode), 2);
      auto factor = std::make_unique<TzkSqlFacColumn>(term.get());
      factor->SetFieldRef(std::make_unique<TzkSqlFieldRef>(factor.get()));
      term->AddFactor(std::move(factor));
    } else {
      TLevel condLevel(*this, FirstTokenOf(itemNode));
      auto factor = std::make_unique<TzkSqlFacCond>(term.get());
      factor->SetOperand(BuildCondition(kids.Take(), factor.get()));
      term->AddFactor(std::move(factor));
      // Reached only for a condition, so a star never gets an alias.
      if (kids.More()) {
        // column_alias = [ AS ] column_name
        TKids alias(*this, kids.Take());
        alias.Accept(ZK_KIND("AS"));
        item->Alias = std::make_unique<TzkSqlColumn>(item.get());
        item->Alias->SetNameToken(LeafToken(alias.Take()));
      }
    }
    item->Expression->AddTerm(std::move(term));
    list.Add(std::move(item));
  }
}

std::unique_ptr<TzkSqlOrderList> TzkSqlTreeBuilder::BuildOrderBy(int32_t node, TzkSqlNode* parent) {
  // order_item = ( order_column | <integer> ) sort_options
  TLevel level(*this, FirstTokenOf(node), 3);  // list, item, column
  auto list = std::make_unique<TzkSqlOrderList>(parent);
  TKids items(*this, node);
  while (items.More()) {
    if (items.AtToken()) {
      items.Skip();
      continue;
    }
    TKids kids(*this, items.Take());
    auto item = std::make_unique<TzkSqlOrderItem>(list.get());
    // An item sets either Position or Column, never both: "ORDER BY 2" gives Position 2 and no
    // column node, "ORDER BY t.a" gives a column a with table t.
    if (kids.AtToken(zktkInteger)) {
      item->Position = IntValue(kids.TokenIndex());
    } else {
      TKids column(*this, kids.Take());
      const TToken* name = nullptr;
      const TToken* qualifier = nullptr;
      ReadQualifiedName(column, name, qualifier);
      item->Column = std::make_unique<TzkSqlOrderColumn>(item.get());
      item->Column->SetColumnToken(name);
      item->Column->SetTableToken(qualifier);
    }
    // The sort_options node is present even when no option was written, so it is taken without a
    // test. The defaults of TzkSqlBuiltSort then apply.
    const TzkSqlBuiltSort sort = BuildSortOptions(kids.Take());
    item->Descending = sort.Descending;
    item->LocaleID = static_cast<uint32_t>(sort.Locale);
    item->CollationName.SetToken(sort.Collation);
    item->IgnoreCase = sort.IgnoreCase;
    // The flags node is made only when at least one flag was written. Code that reads the item
    // must expect it to be missing.
    if (sort.Flags.AnyCompareFlag()) item->CompareFlags = MakeCompareFlags(sort.Flags, item.get());
    item->NullBehaviour = static_cast<TzkNullBehaviour>(sort.NullOrdering);
    list->Add(std::move(item));
  }
  return list;
}

std::unique_ptr<TzkSqlNode> TzkSqlTreeBuilder::BuildGroupBy(int32_t node, TzkSqlNode* parent) {
  // group_by_list = group_column { "," group_column };
  // group_column = name [ "." name ] collation_clause
  TLevel level(*this, FirstTokenOf(node), 3);  // list, column, compare flags
  auto list = std::make_unique<TzkSqlGroupColumnList>(parent);
  TKids items(*this, node);
  while (items.More()) {
    if (items.AtToken()) {
      items.Skip();
      continue;
    }
    TKids kids(*this, items.Take());
    // The column is parented to the list at once but added only after its name, collation and
    // flags are set, so the list holds no half-filled column.
    auto column = std::make_unique<TzkSqlGroupColumn>(list.get());
    const TToken* name = nullptr;
    const TToken* qualifier = nullptr;
    ReadQualifiedName(kids, name, qualifier);
    column->SetColumnToken(name);
    column->SetTableToken(qualifier);
    const TToken* collation = nullptr;
    int32_t locale = 0;
    TzkSqlBuiltType flags;
    // Without a collation clause the locale stays 0, the collation token null and the flags all
    // false, and these values are still written to the column.
    if (kids.More()) ReadCollation(kids.Take(), collation, locale, flags);
    column->LocaleNumber = locale;
    column->SetCollationToken(collation);
    if (flags.AnyCompareFlag()) column->CompareFlags = MakeCompareFlags(flags, column.get());
    list->Add(std::move(column));
  }
  return list;
}

TzkSqlBuiltSort TzkSqlTreeBuilder::BuildSortOptions(int32_t node) {
  // sort_options = collation_clause { ignore_case } [ ASC | DESC ]
  //   [ NULLS ( FIRST | LAST | ONLY ) | NO NULLS ]
  TzkSqlBuiltSort sort;
  TKids kids(*this, node);
  // The collation clause is always the first child, even when empty, and must be taken before the
  // keyword tests can see their tokens.
  ReadCollation(kids.Take(), sort.Collation, sort.Locale, sort.Flags);
  // Repeating the option is allowed by the grammar and has the effect of writing it once.
  while (kids.AtProduction(ZK_PROD("ignore_case"))) {
    kids.Skip();
    sort.IgnoreCase = true;
  }
  // Ascending is the default, so ASC is only consumed to bring the reader to the NULLS part.
  if (kids.Accept(ZK_KIND("DESC")))
    sort.Descending = true;
  else
    kids.Accept(ZK_KIND("ASC"));
  if (kids.Accept(ZK_KIND("NULLS"))) {
    // The kind is only peeked at, as nothing is read after it. LAST gives nbBottom, ONLY gives
    // nbFilterNonNull, and the remaining choice, FIRST, gives nbTop. With no NULLS part at all
    // NullOrdering stays 0.
    const int32_t kind = kids.PeekKind();
    sort.NullOrdering = kind == ZK_KIND("LAST") ? nbBottom : kind == ZK_KIND("ONLY") ? nbFilterNonNull : nbTop;
  } else if (kids.Accept(ZK_KIND("NO"))) {
    sort.NullOrdering = nbFilterNull;
  }
  return sort;
}

std::unique_ptr<TzkSqlTableRef> TzkSqlTreeBuilder::BuildTableReference(int32_t node, TzkSqlNode* parent) {
  // table_reference = name [ "." name ] [ correlation_name ]
  //   | TABLE "(" name "(" routine_argument_list ")" ")" correlation_name
  TLevel level(*this, FirstTokenOf(node));
  auto ref = std::make_unique<TzkSqlTableRef>(parent);
  TKids kids(*this, node);
  if (AlternativeOf(node) == 0) {
    const TToken* name = nullptr;
    const TToken* qualifier = nullptr;
    ReadQualifiedName(kids, name, qualifier);
    ref->TableNameToken().SetToken(name);
    ref->DatabaseNameToken().SetToken(qualifier);
  } else {
    // Steps over TABLE and its parenthesis. The skip after the function name passes the
    // parenthesis that opens the arguments, and the two after the loop pass both closing ones,
    // which puts the reader at the correlation name.
    kids.Skip();
    kids.Skip();
    ref->FunctionNameToken().SetToken(LeafToken(kids.Take()));
    kids.Skip();
    TLevel argumentLevel(*this, FirstTokenOf(node));
    TKids arguments(*this, kids.Take());
    // An empty argument list has no children, so the loop does not run and the function has no
    // arguments.
    while (arguments.More()) {
      if (arguments.AtToken()) {
        arguments.Skip();
        continue;
      }
      ref->AddArgument(BuildExpression(arguments.Take(), ref.get()));
    }
    kids.Skip();
    kids.Skip();
  }
  // Shared by both forms: the name is optional after a plain table, and the grammar demands it
  // after TABLE.
  if (kids.More()) SetCorrelation(kids.Take(), *ref);
  return ref;
}

std::unique_ptr<TzkSqlTableRef> TzkSqlTreeBuilder::BuildFromItem(int32_t node, TzkSqlNode* parent) {
  // from_item = ( joined_table | derived_table | table_reference ) opt_column_list
  TKids kids(*this, node);
  const int32_t item = kids.Take();
  std::unique_ptr<TzkSqlTableRef> ref;
  if (ProductionOf(item) == ZK_PROD("table_reference")) {
    // No level is counted here, because BuildTableReference counts the reference itself. The other
    // branch makes two nodes of its own and counts both.
    ref = BuildTableReference(item, parent);
  } else {
    TLevel level(*this, FirstTokenOf(node), 2);  // reference, its table expression
    ref = std::make_unique<TzkSqlTableRef>(parent);
    auto expression = std::make_unique<TzkSqlTableExp>(ref.get());
    // Ownership passes to the reference before the contents are built, so this raw pointer is what
    // still reaches the expression afterwards.
    TzkSqlTableExp* held = expression.get();
    ref->SetDerivedQuery(std::move(expression));
    if (ProductionOf(item) == ZK_PROD("derived_table")) {
      // "(" query_expression ")" [ correlation_name ]
      TKids d(*this, item);
      d.Skip();
      held->Nested = BuildQueryExpression(d.Take(), held);
      d.Skip();
      if (d.More()) SetCorrelation(d.Take(), *ref);
    } else {
      held->Join = BuildJoinedTable(item, held);
    }
  }
  // opt_column_list = [ "(" column_name_list ")" ]
  TKids columns(*this, kids.Take());
  // The opt_column_list node is there even when empty, and the parenthesis test tells the two
  // cases apart. The aliases apply to all three kinds of FROM item.
  if (columns.Accept(ZK_KIND("("))) ref->SetColumnAliases(BuildColumnNameList(columns.Take(), ref.get()));
  return ref;
}

// ---- Joins -----------------------------------------------------------------------------------------

std::unique_ptr<TzkSqlNode> TzkSqlTreeBuilder::BuildJoinedTable(int32_t node, TzkSqlNode* parent) {
  // joined_table = table_primary join_clause { join_clause } [ correlation_name ]
  TKids kids(*this, node);
  const int32_t primary = kids.Take();
  std::vector<int32_t> clauses;
  while (kids.AtProduction(ZK_PROD("join_clause"))) clauses.push_back(kids.Take());
  // The production holds at least one join_clause, which keeps size() - 1 from wrapping round.
  // Starting at the last clause makes it the outermost join.
  std::unique_ptr<TzkSqlNode> join = BuildJoinLevel(primary, clauses, clauses.size() - 1, parent);
  // Here the parent is the table expression that holds the join, so the search for the reference
  // starts from it and not from the join.
  if (kids.More()) SetCorrelation(kids.Take(), EnclosingTableRef(parent));
  return join;
}

// Joins nest to the left: the join of the last clause is the outermost,
// its left side a FROM item over a query expression holding the join of
// the clauses before. Built top-down, so every node gets its final parent
// and the depth limit is met before a node too deep exists.
std::unique_ptr<TzkSqlNode> TzkSqlTreeBuilder::BuildJoinLevel(int32_t primary, const std::vector<int32_t>& clauses,
                                                              size_t index, TzkSqlNode* parent) {
  // For "a JOIN b ON x JOIN c ON y" the first call has index 1: its right side is c, and its left
  // side wraps the index 0 join of a and b. Each clause after the first costs three levels, one
  // for the join and two for the wrapping, so with three clauses the innermost join stands at the
  // seventh level.
  const int32_t clause = clauses[index];
  TLevel level(*this, FirstTokenOf(clause));
  auto join = std::make_unique<TzkSqlJoinTableExp>(parent);
  if (index == 0) {
    join->SetLeftTable(BuildTablePrimary(primary, join.get()));
  } else {
    TLevel leftLevel(*this, FirstTokenOf(clause), 2);  // the FROM item and its query expression
    auto ref = std::make_unique<TzkSqlTableRef>(join.get());
    auto expression = std::make_unique<TzkSqlTableExp>(ref.get());
    // The recursion ends at index 0, the only call that uses the chain's first table. The parent
    // is the new expression, which keeps the chain of parents complete while descending.
    expression->Join = BuildJoinLevel(primary, clauses, index - 1, expression.get());
    ref->SetDerivedQuery(std::move(expression));
    join->SetLeftTable(std::move(ref));
  }
  // join_clause = CROSS JOIN table_primary | [ NATURAL ] [ INNER | LEFT [ OUTER ] | RIGHT [ OUTER ]
  //   | FULL [ OUTER ] ] JOIN table_primary [ ON search_condition | USING "(" using_column_list ")" ]
  TKids kids(*this, clause);
  if (kids.Accept(ZK_KIND("CROSS"))) {
    join->JoinType = jtCross;
  } else {
    join->Natural = kids.Accept(ZK_KIND("NATURAL"));
    // A bare JOIN counts as inner, so INNER and OUTER are consumed without changing the type. The
    // reader must be past them before JOIN is expected.
    join->JoinType = jtInner;
    if (kids.Accept(ZK_KIND("LEFT")))
      join->JoinType = jtLeftOuter;
    else if (kids.Accept(ZK_KIND("RIGHT")))
      join->JoinType = jtRightOuter;
    else if (kids.Accept(ZK_KIND("FULL")))
      join->JoinType = jtFullOuter;
    else
      kids.Accept(ZK_KIND("INNER"));
    kids.Accept(ZK_KIND("OUTER"));
  }
  kids.Expect(ZK_KIND("JOIN"));
  join->SetRightTable(BuildTablePrimary(kids.Take(), join.get()));
  // ON and USING exclude each other. A join with neither, such as a cross or natural join, leaves
  // both members as constructed.
  if (kids.Accept(ZK_KIND("ON"))) {
    join->OnCondition = BuildCondition(kids.Take(), join.get());
  } else if (kids.Accept(ZK_KIND("USING"))) {
    kids.Expect(ZK_KIND("("));
    TLevel usingLevel(*this, FirstTokenOf(clause), 2);  // list, item
    auto list = std::make_unique<TzkSqlUsingList>(join.get());
    TKids names(*this, kids.Take());
    while (names.More()) {
      if (names.AtToken()) {
        names.Skip();
        continue;
      }
      auto item = std::make_unique<TzkSqlUsingItem>(list.get());
      item->SetNameToken(LeafToken(names.Take()));
      list->Add(std::move(item));
    }
    // The list is handed over only when complete. An error in the loop frees it through the local
    // pointer.
    join->Using = std::move(list);
  }
  return join;
}

std::unique_ptr<TzkSqlTableRef> TzkSqlTreeBuilder::BuildTablePrimary(int32_t node, TzkSqlNode* parent) {
  // table_primary = table_reference | "(" query_expression ")" [ correlation_name ]
  TKids kids(*this, node);
  // Returns before any level is counted, since BuildTableReference counts its own.
  if (kids.AtProduction(ZK_PROD("table_reference"))) return BuildTableReference(kids.Take(), parent);
  TLevel level(*this, FirstTokenOf(node));
  auto ref = std::make_unique<TzkSqlTableRef>(parent);
  kids.Expect(ZK_KIND("("));
  // The query expression becomes a direct child of the reference, with no table expression in
  // between as in BuildFromItem. This is the case where EnclosingTableRef finds the reference at
  // the first step.
  ref->SetDerivedQuery(BuildQueryExpression(kids.Take(), ref.get()));
  kids.Expect(ZK_KIND(")"));
  if (kids.More()) SetCorrelation(kids.Take(), *ref);
  return ref;
}
