// Conditions, predicates, value expressions, factors, special functions,
// literals, default values and data types.
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "zkSQLBuildInternal.h"
#include "zkllSysUtils.h"
#include "zksqlAggregates.h"
#include "zksqlCast.h"
#include "zksqlCondExp.h"
#include "zksqlConditionalForms.h"
#include "zksqlContains.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlInPredicates.h"
#include "zksqlLike.h"
#include "zksqlPredicates.h"
#include "zksqlStringForms.h"
#include "zksqlTableExp.h"

namespace {

// The comparison operator of a token kind: "=" 1 .. "%%" 8.
TzkSqlRelOp ComparisonOf(int32_t kind) {
  if (kind == ZK_KIND("=")) return roEqual;
  if (kind == ZK_KIND("<=")) return roLessEqual;
  if (kind == ZK_KIND("<")) return roLess;
  if (kind == ZK_KIND(">")) return roGreater;
  if (kind == ZK_KIND(">=")) return roGreaterEqual;
  if (kind == ZK_KIND("<>")) return roNotEqual;
  // The last two operators are cast from plain numbers, 7 for this one and 8 for the remaining
  // kind. The final return takes any other token, so callers must pass a comparison operator.
  if (kind == ZK_KIND("%")) return static_cast<TzkSqlRelOp>(7);
  return static_cast<TzkSqlRelOp>(8);  // "%%"
}

}  // namespace

// ---- Conditions --------------------------------------------------------------------------

std::unique_ptr<TzkSqlCondExp> TzkSqlTreeBuilder::BuildCondition(int32_t node, TzkSqlNode* parent) {
  // search_condition = boolean_term { OR boolean_term }
  TLevel level(*this, FirstTokenOf(node), 3);  // condition, term, factor
  // The result has two levels, terms joined by OR that hold factors joined by AND. For a = 1 AND
  // NOT b = 2 OR c = 3 there are two terms, the first with two factors, of which the second is
  // negated.
  auto condition = std::make_unique<TzkSqlCondExp>(parent);
  TKids terms(*this, node);
  while (terms.More()) {
    // OR, and AND in the inner loop, are the only tokens at their level. The nesting of terms and
    // factors already expresses them, so they are dropped.
    if (terms.AtToken()) {
      terms.Skip();
      continue;
    }
    auto term = std::make_unique<TzkSqlCondTerm>(condition.get());
    TKids factors(*this, terms.Take());
    while (factors.More()) {
      if (factors.AtToken()) {
        factors.Skip();
        continue;
      }
      // boolean_factor = [ NOT ] predicate
      auto factor = std::make_unique<TzkSqlCondFactor>(term.get());
      TKids kids(*this, factors.Take());
      // NOT is recorded on the factor and not on the predicate, which keeps it apart from the NOT
      // inside forms such as NOT BETWEEN.
      factor->Negated = kids.Accept(ZK_KIND("NOT"));
      factor->SetPredicate(BuildPredicate(kids.Take(), factor.get()));
      term->AddFactor(std::move(factor));
    }
    condition->AddTerm(std::move(term));
  }
  return condition;
}

// Builds one predicate. The first three alternatives have a keyword of their own and are handled
// in the switch; the others start with a value, and the production of the tail behind it selects
// the node.
std::unique_ptr<TzkSqlCP> TzkSqlTreeBuilder::BuildPredicate(int32_t node, TzkSqlNode* parent) {
  TLevel level(*this, FirstTokenOf(node));
  TKids kids(*this, node);
  switch (AlternativeOf(node)) {
    case 0: {  // EXISTS ( query_specification )
      auto exists = std::make_unique<TzkSqlCPExists>(parent);
      // The alternative wraps a node of its own. Its keyword and opening parenthesis are skipped
      // to reach the query; the next two cases do the same.
      TKids p(*this, kids.Take());
      p.Skip();
      p.Skip();
      exists->Query = BuildSelect(p.Take(), exists.get());
      return exists;
    }
    case 1: {  // UNIQUE ( query_expression )
      auto unique = std::make_unique<TzkSqlCPUnique>(parent);
      TKids p(*this, kids.Take());
      p.Skip();
      p.Skip();
      unique->Query = BuildQueryExpression(p.Take(), unique.get());
      return unique;
    }
    case 2: {  // CONTAINS ( name , fulltext_condition )
      auto contains = std::make_unique<TzkSqlCPContains>(parent);
      TKids p(*this, kids.Take());
      p.Skip();
      p.Skip();
      contains->SetIndexNameToken(LeafToken(p.Take()));
      p.Skip();
      // The condition has the same shape as a search condition, terms holding factors with an
      // optional NOT, except that each factor is a plain expression.
      TKids terms(*this, p.Take());
      TLevel inner(*this, FirstTokenOf(node), 2);
      while (terms.More()) {
        if (terms.AtToken()) {
          terms.Skip();
          continue;
        }
        auto term = std::make_unique<TzkSqlFullTextSearchTerm>(contains.get());
        TKids factors(*this, terms.Take());
        while (factors.More()) {
          if (factors.AtToken()) {
            factors.Skip();
            continue;
          }
          auto factor = std::make_unique<TzkSqlFullTextSearchFactor>(term.get());
          TKids f(*this, factors.Take());
          factor->Negated = f.Accept(ZK_KIND("NOT"));
          factor->Expression = BuildExpression(f.Take(), factor.get());
          term->AddFactor(std::move(factor));
        }
        contains->AddTerm(std::move(term));
      }
      return contains;
    }
    default:
      break;
  }
  // simple_expression [ tail ]
  const int32_t value = kids.Take();
  // No tail means a value standing alone as a condition. The node then has just Left set, which is
  // also how the content of a parenthesised expression such as (a + b) is held.
  if (!kids.More()) {
    auto simple = std::make_unique<TzkSqlCPSimple>(parent);
    simple->Left = BuildExpression(value, simple.get());
    return simple;
  }
  // This is the NOT between the value and the tail, as in a NOT IN (1, 2). It is read before the
  // tail is known and stored later by the branch concerned.
  const bool negated = kids.Accept(ZK_KIND("NOT"));
  const int32_t tail = kids.Take();
  const int32_t production = ProductionOf(tail);
  TKids t(*this, tail);
  if (production == ZK_PROD("comparison_predicate")) {
    auto simple = std::make_unique<TzkSqlCPSimple>(parent);
    // In every branch the value is built first and the operands of the tail after it. Parameters
    // are numbered in the order their factors are built, so this order makes the numbers follow
    // the text: in ? = ? the left one comes first.
    simple->Left = BuildExpression(value, simple.get());
    const int32_t operatorToken = t.TokenIndex();
    simple->Operator = ComparisonOf(List().GetKind(operatorToken));
    // The operator token is kept for its position, which the error message for a NULL comparison
    // needs further down.
    simple->OperatorToken = Token(operatorToken);
    const int32_t right = t.Take();
    if (ProductionOf(right) == ZK_PROD("all_or_any")) {
      // ( ALL | ANY | SOME ) ( query_specification )
      TLevel clauseLevel(*this, FirstTokenOf(right));
      simple->AllOrAny = std::make_unique<TzkSqlAllOrAnyClause>(simple.get());
      TKids a(*this, right);
      // One flag separates ALL from the other two words; ANY and SOME are treated alike.
      simple->AllOrAny->All = a.PeekKind() == ZK_KIND("ALL");
      a.Skip();
      a.Skip();
      simple->AllOrAny->Query = BuildSelect(a.Take(), simple->AllOrAny.get());
    } else {
      simple->Right = BuildExpression(right, simple.get());
      // Only a right side of NULL alone is refused: NULL = a builds.
      if (simple->Right->IsNullLiteral())
        throw Exception("Comparing against literal NULL is not allowed (" + GetTokenPosText(simple->OperatorToken) +
                        "). Use an IS NULL test instead");
    }
    return simple;
  }
  if (production == ZK_PROD("between_predicate")) {
    // BETWEEN simple_expression AND simple_expression
    auto between = std::make_unique<TzkSqlCPBetween>(parent);
    between->Value = BuildExpression(value, between.get());
    between->Negated = negated;
    t.Skip();
    // Low bound before high bound, again so that parameters are numbered as they are written.
    between->LowBound = BuildExpression(t.Take(), between.get());
    t.Skip();
    between->HighBound = BuildExpression(t.Take(), between.get());
    return between;
  }
  if (production == ZK_PROD("like_predicate")) {
    // LIKE simple_expression [ ESCAPE simple_expression ] [ ignore_case ]
    auto like = std::make_unique<TzkSqlCPLike>(parent);
    like->Value = BuildExpression(value, like.get());
    like->Negated = negated;
    t.Skip();
    like->Pattern = BuildExpression(t.Take(), like.get());
    if (t.Accept(ZK_KIND("ESCAPE"))) like->Escape = BuildExpression(t.Take(), like.get());
    // Only the presence of the clause matters, so the node is tested and not taken.
    like->IgnoreCase = t.AtProduction(ZK_PROD("ignore_case"));
    return like;
  }
  if (production == ZK_PROD("in_predicate")) {
    // IN ( query_specification | expression_list )
    auto in = std::make_unique<TzkSqlCPIn>(parent);
    in->Value = BuildExpression(value, in.get());
    t.Skip();
    t.Skip();
    const int32_t operand = t.Take();
    TLevel operandLevel(*this, FirstTokenOf(operand), 2);
    if (ProductionOf(operand) == ZK_PROD("query_specification")) {
      auto sub = std::make_unique<TzkSqlInSub>(in.get());
      // For IN the negation is stored on the operand, the subquery or the list, and not on the
      // predicate itself as BETWEEN and LIKE do.
      sub->Negated = negated;
      sub->Query = BuildSelect(operand, sub.get());
      in->Operand = std::move(sub);
    } else {
      auto list = std::make_unique<TzkSqlInSimple>(in.get());
      list->Negated = negated;
      TKids items(*this, operand);
      while (items.More()) {
        if (items.AtToken()) {
          items.Skip();
          continue;
        }
        // Each item gets the list's own item collection as parent, not the TzkSqlInSimple around
        // it.
        list->AddItem(BuildExpression(items.Take(), &list->Items()));
      }
      in->Operand = std::move(list);
    }
    return in;
  }
  if (production == ZK_PROD("match_predicate")) {
    // MATCH [ UNIQUE ] [ PARTIAL | FULL | SIMPLE ] ( query_specification )
    auto match = std::make_unique<TzkSqlCPMatch>(parent);
    match->Value = BuildExpression(value, match.get());
    t.Skip();
    match->Unique = t.Accept(ZK_KIND("UNIQUE"));
    // Without PARTIAL or FULL the node keeps the Kind it was created with. SIMPLE is merely
    // consumed so that the following skip lands on the parenthesis.
    if (t.Accept(ZK_KIND("PARTIAL")))
      match->Kind = mkPartial;
    else if (t.Accept(ZK_KIND("FULL")))
      match->Kind = mkFull;
    else
      t.Accept(ZK_KIND("SIMPLE"));
    t.Skip();
    match->Query = BuildSelect(t.Take(), match.get());
    return match;
  }
  // IS [ NOT ] ( NULL | TRUE | FALSE | UNKNOWN )
  auto is = std::make_unique<TzkSqlCPIs>(parent);
  is->Value = BuildExpression(value, is.get());
  t.Skip();
  // The NOT of IS NOT NULL lies inside the tail and is read here, separately from the NOT in front
  // of the tail.
  is->Negated = t.Accept(ZK_KIND("NOT"));
  const int32_t kind = t.PeekKind();
  is->Kind = kind == ZK_KIND("NULL")    ? ikNull
             : kind == ZK_KIND("TRUE")  ? ikTrue
             : kind == ZK_KIND("FALSE") ? ikFalse
                                        : ikUnknown;
  return is;
}

// ---- Value expressions ----------------------------------------------------------------------

int32_t TzkSqlTreeBuilder::LoneLiteralOf(int32_t node) const {
  // One term of one factor, no sign, whose primary is a string, an integer
  // or a float literal.
  TKids terms(*this, node);
  // An operator makes this count greater than one: 1 + 2 has three kids, two terms and a sign. The
  // next test does the same for * and /.
  if (terms.Count() != 1 || !terms.AtNode()) return -1;
  TKids factors(*this, terms.Take());
  if (factors.Count() != 1 || !factors.AtNode()) return -1;
  const int32_t factor = factors.Take();
  TKids kids(*this, factor);
  // A minus sign is a kid of the factor, so -1 has two kids and is rejected here. Other kinds of
  // literal, NULL among them, fail the next test and take the long form.
  if (kids.Count() != 1 || !kids.AtProduction(ZK_PROD("literal"))) return -1;
  TKids inner(*this, kids.Take());
  if (!inner.AtProduction(ZK_PROD("string_literal")) && !inner.AtProduction(ZK_PROD("integer_literal")) &&
      !inner.AtProduction(ZK_PROD("float_literal")))
    return -1;
  // Returns the factor and not the literal, since the caller needs the factor's first token for
  // its nesting level as well as the literal inside. A result of -1 means the long form is
  // required.
  return factor;
}

std::unique_ptr<TzkSqlSimpleExpression> TzkSqlTreeBuilder::BuildExpression(int32_t node, TzkSqlNode* parent) {
  // simple_expression = term { ( "+" | "-" | "||" ) term }
  TLevel level(*this, FirstTokenOf(node), 2);  // expression, term
  auto expression = std::make_unique<TzkSqlSimpleExpression>(parent);
  // The short path for a lone literal creates neither a term nor a factor. Code that walks an
  // expression therefore has to handle this form besides the list of terms.
  if (const int32_t factor = LoneLiteralOf(node); factor >= 0) {
    // The expression holds the literal alone (TzkSqlSimpleExpression says
    // how); the nesting counts the factor's levels as the long form does.
    TLevel factorLevel(*this, FirstTokenOf(factor), 2);
    expression->SetLoneLiteral(BuildLiteral(TKids(*this, factor).Take(), expression.get()));
    return expression;
  }
  TKids terms(*this, node);
  // An operator is stored on the term to its right. For a - b || c the terms are a with toPlus and
  // no token, b with toMinus, and c with toConcat.
  uint8_t termOperator = toPlus;
  const TToken* termToken = nullptr;
  while (terms.More()) {
    if (terms.AtToken()) {
      const int32_t kind = terms.PeekKind();
      termOperator = kind == ZK_KIND("+") ? toPlus : kind == ZK_KIND("-") ? toMinus : toConcat;
      // Reading the token also moves the cursor past it, so the loop can go straight on to the
      // next term.
      termToken = terms.Token();
      continue;
    }
    auto term = std::make_unique<TzkSqlTerm>(expression.get());
    term->Operator = termOperator;
    term->Token = termToken;
    // term = factor { ( "*" | "/" ) factor }
    TKids factors(*this, terms.Take());
    // Factors follow the same scheme: in a / b * c the first gets foMultiply with no token, b gets
    // foDivide and c gets foMultiply.
    uint8_t factorOperator = foMultiply;
    const TToken* factorToken = nullptr;
    while (factors.More()) {
      if (factors.AtToken()) {
        factorOperator = factors.PeekKind() == ZK_KIND("/") ? foDivide : foMultiply;
        factorToken = factors.Token();
        continue;
      }
      std::unique_ptr<TzkSqlFac> factor = BuildFactor(factors.Take(), term.get());
      // BuildFactor knows nothing of the operator in front of a factor, so it is filled in here
      // before ownership passes to the term.
      factor->Operator = factorOperator;
      factor->Token = factorToken;
      term->AddFactor(std::move(factor));
    }
    expression->AddTerm(std::move(term));
  }
  return expression;
}

std::unique_ptr<TzkSqlSimpleExpression> TzkSqlTreeBuilder::BuildValueOrNull(int32_t node, TzkSqlNode* parent) {
  // value_or_null = NULL | simple_expression
  if (AlternativeOf(node) == 0) return nullptr;
  // The null pointer returned above is the SQL NULL itself and not an error, so callers store it
  // without a test.
  return BuildExpression(TKids(*this, node).Take(), parent);
}

// Appends every expression of a comma list to a list the caller owns. The list is also the parent
// of each item, and an empty node adds nothing.
void TzkSqlTreeBuilder::BuildExpressionList(int32_t node, TzkSqlNodeList& list) {
  TKids items(*this, node);
  while (items.More()) {
    if (items.AtToken()) {
      items.Skip();
      continue;
    }
    list.Add(BuildExpression(items.Take(), &list));
  }
}

// Chooses the node class by what the factor holds, then sets the sign on whichever was made. The
// operator to the left is the business of BuildExpression.
std::unique_ptr<TzkSqlFac> TzkSqlTreeBuilder::BuildFactor(int32_t node, TzkSqlNode* parent) {
  // factor = [ "-" ] ( literal | column_reference | special_function |
  //   aggregate | parenthesized_factor | "?" | ":" name )
  TLevel level(*this, FirstTokenOf(node), 2);  // the factor and its operand
  TKids kids(*this, node);
  // The minus sign is remembered and stored only at the end, as the node it belongs to does not
  // exist yet. The literal underneath keeps its positive value.
  const bool negated = kids.Accept(ZK_KIND("-"));
  std::unique_ptr<TzkSqlFac> factor;
  if (kids.Accept(ZK_KIND("?"))) {
    factor = std::make_unique<TzkSqlFacParm>(parent);
  } else if (kids.AtToken(ZK_KIND(":"))) {
    // A named parameter is a parameter like "?": numbered in the order the
    // factors are built, its value matched by position (a name twice is two
    // parameters), so a text keeps its ":name" forms on the way to the engine.
    factor = std::make_unique<TzkSqlFacParm>(parent);
  } else {
    const int32_t primary = kids.Take();
    const int32_t production = ProductionOf(primary);
    if (production == ZK_PROD("literal")) {
      factor = std::make_unique<TzkSqlFacLit>(parent);
      factor->SetOperand(BuildLiteral(primary, factor.get()));
    } else if (production == ZK_PROD("column_reference")) {
      factor = BuildColumnFactor(primary, parent);
    } else if (production == ZK_PROD("special_function")) {
      factor = std::make_unique<TzkSqlFacFunc>(parent);
      factor->SetOperand(BuildSpecialFunction(primary, factor.get()));
    } else if (production == ZK_PROD("aggregate")) {
      factor = std::make_unique<TzkSqlFacAgg>(parent);
      factor->SetOperand(BuildAggregate(primary, factor.get()));
    } else {
      // parenthesized_factor = ( search_condition | query_specification )
      TKids p(*this, primary);
      p.Skip();
      const int32_t inner = p.Take();
      // An arithmetic group such as (a + b) also parses as a search_condition, one term with one
      // factor whose predicate has no tail, so it ends up in TzkSqlFacCond. Only a query gives
      // TzkSqlFacSub.
      if (ProductionOf(inner) == ZK_PROD("search_condition")) {
        factor = std::make_unique<TzkSqlFacCond>(parent);
        factor->SetOperand(BuildCondition(inner, factor.get()));
      } else {
        factor = std::make_unique<TzkSqlFacSub>(parent);
        factor->SetOperand(BuildSelect(inner, factor.get()));
      }
    }
  }
  factor->Negated = negated;
  return factor;
}

std::unique_ptr<TzkSqlFac> TzkSqlTreeBuilder::BuildColumnFactor(int32_t node, TzkSqlNode* parent) {
  // column_reference = name [ "." ( name [ "." name ] | "*" ) ] [ "(" argument_list ")" ]
  auto factor = std::make_unique<TzkSqlFacColumn>(parent);
  auto ref = std::make_unique<TzkSqlFieldRef>(factor.get());
  TKids kids(*this, node);
  const TToken* first = LeafToken(kids.Take());
  // The number of names decides their roles: c sets the name, t.c the qualifier and name, and
  // d.t.c the outer qualifier, qualifier and name.
  if (kids.Accept(ZK_KIND("."))) {
    if (kids.Accept(ZK_KIND("*"))) {
      // qualifier.*: the name stays empty.
      ref->SetQualifierToken(first);
    } else {
      const TToken* second = LeafToken(kids.Take());
      if (kids.Accept(ZK_KIND("."))) {
        ref->SetOuterQualifierToken(first);
        ref->SetQualifierToken(second);
        ref->SetNameToken(LeafToken(kids.Take()));
      } else {
        ref->SetQualifierToken(first);
        ref->SetNameToken(second);
      }
    }
  } else {
    ref->SetNameToken(first);
  }
  // An argument list makes the reference a call. Names with qualifiers pass through here too, as
  // the test does not depend on how many names came before.
  if (kids.Accept(ZK_KIND("("))) {
    TKids arguments(*this, kids.Take());
    while (arguments.More()) {
      if (arguments.AtToken()) {
        arguments.Skip();
        continue;
      }
      ref->AddArgument(BuildExpression(arguments.Take(), ref.get()));
    }
  }
  // The factor is held through its base class, so the cast is needed to reach SetFieldRef. It is
  // valid because the object was created as TzkSqlFacColumn above.
  static_cast<TzkSqlFacColumn&>(*factor).SetFieldRef(std::move(ref));
  return factor;
}

std::unique_ptr<TzkSqlNode> TzkSqlTreeBuilder::BuildAggregate(int32_t node, TzkSqlNode* parent) {
  // COUNT ( "*" | set_quantifier simple_expression ) | kind ( set_quantifier simple_expression )
  auto aggregate = std::make_unique<TzkSqlAggregate>(parent);
  TKids kids(*this, node);
  const int32_t kind = kids.PeekKind();
  kids.Skip();
  kids.Skip();  // "("
  // The kinds of COUNT .. LIST, looked up once.
  static const std::array<int32_t, 8> kKinds = [] {
    const char* const names[] = {"COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST"};
    std::array<int32_t, 8> kinds{};
    // The index in this array becomes the Function value below, so the order of the names has to
    // match the af constants, beginning with COUNT at 0 as afCount.
    for (size_t i = 0; i < kinds.size(); ++i) kinds[i] = zkSqlBuildKind(names[i]);
    return kinds;
  }();
  uint8_t function = afCount;
  for (uint8_t i = 0; i < 8; ++i)
    if (kind == kKinds[i]) function = i;
  aggregate->Function = function;
  // COUNT(*) returns here with no Argument, so readers of the node must allow for its absence.
  if (kids.Accept(ZK_KIND("*"))) return aggregate;
  TKids quantifier(*this, kids.Take());
  aggregate->Distinct = quantifier.AtToken(ZK_KIND("DISTINCT"));
  const int32_t argument = kids.Take();
  aggregate->Argument = BuildExpression(argument, aggregate.get());
  // MAX(SUM(a)) is refused here, once the argument is complete and can be searched. The test is
  // made for every kind except COUNT.
  if (function != afCount && aggregate->Argument->ContainsAggregate(true))
    throw Exception("Aggregate functions may not be nested");
  return aggregate;
}

namespace {

int32_t LengthUnit(TzkSqlTreeBuilder& b, int32_t node) {
  // char_length_units = [ USING ( CHARACTERS | OCTETS ) ]
  TzkSqlTreeBuilder::TKids kids(b, node);
  // Characters are the default, both when USING is missing and when it names CHARACTERS.
  return kids.Accept(ZK_KIND("USING")) && kids.AtToken(ZK_KIND("OCTETS")) ? luOctets : luCharacters;
}

}  // namespace

// Builds the node for each built-in function with a syntax of its own. The case numbers are the
// positions of the alternatives in special_function, so reordering that grammar rule means
// renumbering them. The skips inside a case pass over parentheses, commas and words such as FROM
// and IN.
std::unique_ptr<TzkSqlNode> TzkSqlTreeBuilder::BuildSpecialFunction(int32_t node, TzkSqlNode* parent) {
  TKids kids(*this, node);
  kids.Skip();  // the function's keyword
  switch (AlternativeOf(node)) {
    case 0: {  // CASE case_expression
      TLevel level(*this, FirstTokenOf(node), 2);  // branch list, branch
      auto form = std::make_unique<TzkSqlsfCase>(parent);
      TKids c(*this, kids.Take());
      // A value directly after CASE means the simple form, which compares it with each WHEN value.
      // Without one, each WHEN holds a condition. Only the branch list of the form in use is
      // created.
      if (c.AtProduction(ZK_PROD("simple_expression"))) {
        form->Operand = BuildExpression(c.Take(), form.get());
        form->SimpleBranches = std::make_unique<TzkSqlSimpleWhenClauseList>(form.get());
        while (c.AtProduction(ZK_PROD("simple_when_clause"))) {
          TKids w(*this, c.Take());
          auto branch = std::make_unique<TzkSqlSimpleWhenClause>(form->SimpleBranches.get());
          // Skips WHEN; the second skip passes THEN.
          w.Skip();
          branch->Value = BuildExpression(w.Take(), branch.get());
          w.Skip();
          branch->Result = BuildValueOrNull(w.Take(), branch.get());
          form->SimpleBranches->Add(std::move(branch));
        }
      } else {
        form->SearchedBranches = std::make_unique<TzkSqlWhenClauseList>(form.get());
        while (c.AtProduction(ZK_PROD("searched_when_clause"))) {
          TKids w(*this, c.Take());
          auto branch = std::make_unique<TzkSqlWhenClause>(form->SearchedBranches.get());
          w.Skip();
          branch->Condition = BuildCondition(w.Take(), branch.get());
          w.Skip();
          branch->Result = BuildValueOrNull(w.Take(), branch.get());
          form->SearchedBranches->Add(std::move(branch));
        }
      }
      // A missing ELSE and ELSE NULL both leave ElseValue null, which suits SQL, where a CASE
      // without ELSE gives NULL.
      if (c.Accept(ZK_KIND("ELSE"))) form->ElseValue = BuildValueOrNull(c.Take(), form.get());
      return form;
    }
    case 1: {  // CAST ( value_or_null AS data_type )
      auto form = std::make_unique<TzkSqlsfCast>(parent);
      TKids c(*this, kids.Take());
      form->CastToken = c.Token();
      form->Operand = BuildValueOrNull(c.Take(), form.get());
      c.Skip();
      const TzkSqlBuiltType type = BuildDataType(c.Take());
      form->TargetType = type.Type;
      form->Size = type.Size;
      form->Decimals = type.Decimals;
      form->CodePage = type.CodePage;
      form->LocaleId = type.Locale;
      // The names are set only when the type carried the token; otherwise they keep their initial
      // state.
      if (type.CharacterSet) form->CodePageName = GetTokenUnquotedAnsiText(type.CharacterSet);
      if (type.Collation) form->LocaleName = GetTokenUnquotedAnsiText(type.Collation);
      if (type.AnyCompareFlag()) form->CompareFlags = MakeCompareFlags(type, form.get());
      return form;
    }
    case 2: {  // CHARACTER_LENGTH ( simple_expression char_length_units )
      auto form = std::make_unique<TzkSqlsfCharLen>(parent);
      kids.Skip();
      form->Operand = BuildExpression(kids.Take(), form.get());
      form->Unit = LengthUnit(*this, kids.Take());
      return form;
    }
    case 3: {  // OCTET_LENGTH ( simple_expression )
      auto form = std::make_unique<TzkSqlsfOctetLen>(parent);
      kids.Skip();
      form->Operand = BuildExpression(kids.Take(), form.get());
      return form;
    }
    case 4: {  // COALESCE ( expression_list )
      auto form = std::make_unique<TzkSqlsfCoalesce>(parent);
      kids.Skip();
      TKids items(*this, kids.Take());
      while (items.More()) {
        if (items.AtToken()) {
          items.Skip();
          continue;
        }
        form->AddArgument(BuildExpression(items.Take(), form.get()));
      }
      return form;
    }
    case 5: {  // EXTRACT ( datetime_field FROM simple_expression )
      auto form = std::make_unique<TzkSqlsfExtract>(parent);
      kids.Skip();
      // Field numbers start at 1, so the first alternative of datetime_field gives 1. Interval
      // literals use the same numbering and reserve 0 for no field.
      form->Field = AlternativeOf(kids.Take()) + 1;
      kids.Skip();
      form->Operand = BuildExpression(kids.Take(), form.get());
      return form;
    }
    case 6: {  // NULLIF ( simple_expression , simple_expression )
      auto form = std::make_unique<TzkSqlsfNullIf>(parent);
      kids.Skip();
      form->First = BuildExpression(kids.Take(), form.get());
      kids.Skip();
      form->Second = BuildExpression(kids.Take(), form.get());
      return form;
    }
    case 7: {  // POSITION ( simple_expression IN simple_expression char_length_units )
      auto form = std::make_unique<TzkSqlsfPosition>(parent);
      kids.Skip();
      // The text searched for is written first, so it is built first and goes to SubString; the
      // text searched in follows IN.
      form->SubString = BuildExpression(kids.Take(), form.get());
      kids.Skip();
      form->String = BuildExpression(kids.Take(), form.get());
      form->Unit = LengthUnit(*this, kids.Take());
      return form;
    }
    case 8: {  // SUBSTRING ( e FROM e [ FOR e ] char_length_units )
      auto form = std::make_unique<TzkSqlsfSubString>(parent);
      kids.Skip();
      form->String = BuildExpression(kids.Take(), form.get());
      kids.Skip();
      form->Start = BuildExpression(kids.Take(), form.get());
      // FOR is optional, and without it Length stays unset.
      if (kids.Accept(ZK_KIND("FOR"))) form->Length = BuildExpression(kids.Take(), form.get());
      form->Unit = LengthUnit(*this, kids.Take());
      return form;
    }
    case 9:  // SYSTEM_ROW#
      return std::make_unique<TzkSqlsfSystemRow>(parent);
    default: {  // TRIM ( [ LEADING | TRAILING | BOTH ] [ e ] [ FROM e ] )
      auto form = std::make_unique<TzkSqlsfTrim>(parent);
      kids.Skip();
      // BOTH and no word at all leave the Kind the node was created with; the last Accept just
      // consumes the word.
      if (kids.Accept(ZK_KIND("LEADING")))
        form->Kind = tkLeading;
      else if (kids.Accept(ZK_KIND("TRAILING")))
        form->Kind = tkTrailing;
      else
        kids.Accept(ZK_KIND("BOTH"));
      // A node at this point is an operand, while FROM or the closing parenthesis is a token.
      // TRIM('x' FROM s) gives First 'x' and String s, whereas TRIM(s) gives First s and no
      // String.
      if (kids.AtNode()) form->First = BuildExpression(kids.Take(), form.get());
      if (kids.Accept(ZK_KIND("FROM"))) {
        // TRIM(FROM s) keeps the text as the first operand.
        if (form->First)
          form->String = BuildExpression(kids.Take(), form.get());
        else
          form->First = BuildExpression(kids.Take(), form.get());
      }
      // TRIM() parses, but the form needs an operand.
      if (!form->First) throw Exception("Invalid factor");
      return form;
    }
  }
}

// ---- Literals --------------------------------------------------------------------------------

int64_t TzkSqlTreeBuilder::IntegerValue(int32_t tokenIndex, bool negated) const {
  const TToken* token = list_.GetToken(tokenIndex);
  const char16_t* p = GetTokenStartPtr(token);
  const int32_t length = GetTokenLength(token);
  // The negated form reaches -2^63, the plain one 2^63 - 1.
  const uint64_t limit = negated ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (int32_t i = 0; i < length; ++i) {
    const uint64_t digit = static_cast<uint64_t>(p[i] - u'0');
    // Tests before multiplying, so value never wraps. With the plain limit 9223372036854775807 and
    // a value of 922337203685477580, a next digit 7 allows up to 922337203685477580 and passes,
    // while 8 allows only 922337203685477579 and throws.
    if (value > (limit - digit) / 10) throw EIntOverflow("Integer overflow" + GetTokenPosText(token));
    value = value * 10 + digit;
  }
  if (!negated) return static_cast<int64_t>(value);
  // Negating value - 1 and then subtracting 1 reaches -2^63 without ever holding +2^63, which
  // int64_t cannot represent. For 5 this is -4 - 1.
  return value == 0 ? 0 : -static_cast<int64_t>(value - 1) - 1;
}

std::unique_ptr<TzkSqlLiteral> TzkSqlTreeBuilder::BuildStringLiteral(int32_t node, TzkSqlNode* parent) {
  // string_literal = [ N ] <string> { [ N ] <string> }
  auto literal = std::make_unique<TzkSqlStringLiteral>(parent);
  TKids kids(*this, node);
  bool national = false;
  while (kids.More()) {
    if (kids.Accept(ZK_KIND("N"))) {
      // One N anywhere in the sequence makes the whole literal national, so 'a' N'b' counts as
      // national as well.
      national = true;
      continue;
    }
    literal->AddPart(kids.Token());
  }
  literal->SetNational(national);
  // Runs after all parts are added, so that each of them is covered by the test.
  RefuseNul(*literal);
  return literal;
}

// Text columns, index keys and the comparers keep text NUL-terminated: a
// literal holding U+0000 would be cut where it is stored and kept where it
// is compared, so it is refused wherever it stands.
void TzkSqlTreeBuilder::RefuseNul(const TzkSqlCharacterLiteral& literal) {
  if (literal.HoldsNul())
    throw Exception("String literal holds the character U+0000, which text values cannot hold" +
                    literal.GetPosText());
}

std::unique_ptr<TzkSqlLiteral> TzkSqlTreeBuilder::BuildIntegerLiteral(int32_t node, TzkSqlNode* parent,
                                                                        bool signedForm) {
  // integer_literal = <integer> ; signed_integer = [ "-" ] <integer>
  TKids kids(*this, node);
  // The sign is read only for signed_integer. In an ordinary expression it belongs to the factor,
  // so the digits there are held to the positive limit.
  const bool negated = signedForm && kids.Accept(ZK_KIND("-"));
  auto literal = std::make_unique<TzkSqlIntegerLiteral>(parent);
  literal->SetValue(IntegerValue(kids.TokenIndex(), negated));
  return literal;
}

namespace {

// Covers the kinds of literal that need nothing but one token. T has to offer SetToken and a
// constructor taking the parent.
template <class T>
std::unique_ptr<TzkSqlLiteral> TokenLiteral(TzkSqlNode* parent, const TToken* token) {
  auto literal = std::make_unique<T>(parent);
  literal->SetToken(token);
  return literal;
}

// Adds each string of a sequence to whichever literal was passed. Exactly one of blob and text is
// given: text is used without a test when blob is null.
void AddSequence(TzkSqlTreeBuilder& b, int32_t node, TzkSqlBlobLiteral* blob, TzkSqlUnicodeLiteral* text) {
  TzkSqlTreeBuilder::TKids parts(b, node);
  while (parts.More()) {
    const TToken* token = parts.Token();
    if (blob)
      blob->AddPart(token);
    else
      text->AddPart(token);
  }
}

}  // namespace

// Accepts either the general literal node or one of the specific productions, because defaults
// arrive without the outer node. A general one is unwrapped by calling the method once more on its
// only kid.
std::unique_ptr<TzkSqlLiteral> TzkSqlTreeBuilder::BuildLiteral(int32_t node, TzkSqlNode* parent) {
  const int32_t production = ProductionOf(node);
  if (production == ZK_PROD("literal")) {
    // NULL is tested by alternative number because it is a bare word with no production below it
    // to take.
    if (AlternativeOf(node) == 11) return std::make_unique<TzkSqlNullLiteral>(parent);
    return BuildLiteral(TKids(*this, node).Take(), parent);
  }
  TKids kids(*this, node);
  if (production == ZK_PROD("string_literal")) return BuildStringLiteral(node, parent);
  if (production == ZK_PROD("integer_literal")) return BuildIntegerLiteral(node, parent, false);
  if (production == ZK_PROD("signed_integer")) return BuildIntegerLiteral(node, parent, true);
  if (production == ZK_PROD("float_literal")) return TokenLiteral<TzkSqlFloatLiteral>(parent, kids.Token());
  if (production == ZK_PROD("boolean_literal")) {
    auto literal = std::make_unique<TzkSqlBooleanLiteral>(parent);
    const int32_t alternative = AlternativeOf(node);
    // The first alternative is true and the third a null value; the remaining one is false.
    literal->SetValue(alternative == 2 ? TzkVariant::Null() : TzkVariant::FromBoolean(alternative == 0));
    return literal;
  }
  if (production == ZK_PROD("date_literal") || production == ZK_PROD("time_literal") ||
      production == ZK_PROD("timestamp_literal") || production == ZK_PROD("guid_literal")) {
    // Skips the word in front of the string, which the production has already identified.
    kids.Skip();
    const TToken* token = kids.Token();
    if (production == ZK_PROD("date_literal")) return TokenLiteral<TzkSqlDateLiteral>(parent, token);
    if (production == ZK_PROD("time_literal")) return TokenLiteral<TzkSqlTimeLiteral>(parent, token);
    if (production == ZK_PROD("timestamp_literal")) return TokenLiteral<TzkSqlTimestampLiteral>(parent, token);
    return TokenLiteral<TzkSqlGuidLiteral>(parent, token);
  }
  if (production == ZK_PROD("interval_literal")) {
    // INTERVAL [ "+" | "-" ] <string> datetime_field [ TO datetime_field ]
    auto literal = std::make_unique<TzkSqlIntervalLiteral>(parent);
    kids.Skip();
    bool negative = false;
    if (kids.Accept(ZK_KIND("-")))
      negative = true;
    else
      kids.Accept(ZK_KIND("+"));
    literal->SetNegative(negative);
    literal->SetToken(kids.Token());
    const int32_t start = AlternativeOf(kids.Take()) + 1;
    // End is 0 when there is no TO. A range from the second to the fourth datetime_field gives
    // start 2 and end 4.
    const int32_t end = kids.Accept(ZK_KIND("TO")) ? AlternativeOf(kids.Take()) + 1 : 0;
    literal->SetFields(static_cast<uint8_t>(start), static_cast<uint8_t>(end));
    return literal;
  }
  if (production == ZK_PROD("binary_literal")) {
    auto literal = std::make_unique<TzkSqlBlobLiteral>(parent);
    if (AlternativeOf(node) == 1) {
      // This alternative is a single token holding the whole value; the other has a prefix word
      // followed by a sequence of strings.
      literal->SetBracketToken(kids.Token());
    } else {
      kids.Skip();
      AddSequence(*this, kids.Take(), literal.get(), nullptr);
    }
    return literal;
  }
  if (production == ZK_PROD("unicode_literal")) {
    // U & string_sequence [ UESCAPE <string> ]
    auto literal = std::make_unique<TzkSqlUnicodeLiteral>(parent);
    kids.Skip();
    kids.Skip();
    AddSequence(*this, kids.Take(), nullptr, literal.get());
    // The escape token is set before the test for U+0000, so that the test sees the literal in its
    // complete form.
    if (kids.Accept(ZK_KIND("UESCAPE"))) literal->SetEscapeToken(kids.Token());
    RefuseNul(*literal);
    return literal;
  }
  // default_literal's NULL
  return std::make_unique<TzkSqlNullLiteral>(parent);
}

TzkSqlBuiltDefault TzkSqlTreeBuilder::BuildDefault(int32_t node, TzkSqlNode* parent) {
  // default_value = NULL | default_literal | EMPTY | CURRENT_DATE |
  //   CURRENT_TIME | LOCALTIME | CURRENT_TIMESTAMP | LOCALTIMESTAMP |
  //   NEWGUID | CURRENT_USER | USER | SESSION_USER
  static constexpr int32_t kKinds[] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 7, 7, 7};
  TzkSqlBuiltDefault result;
  const int32_t alternative = AlternativeOf(node);
  // Words that mean the same share a kind: CURRENT_TIME and LOCALTIME both give 4, and the three
  // user words give 7. The table needs one entry for each alternative of default_value, in the
  // same order.
  result.Kind = kKinds[alternative];
  if (alternative == 1) {
    TLevel level(*this, FirstTokenOf(node));
    const int32_t literal = TKids(*this, node).Take();
    // default_literal: its one alternative's production
    if (AlternativeOf(literal) == 10)
      result.Literal = std::make_unique<TzkSqlNullLiteral>(parent);
    else
      result.Literal = BuildLiteral(TKids(*this, literal).Take(), parent);
  }
  return result;
}

// ---- Data types ---------------------------------------------------------------------------------

void TzkSqlTreeBuilder::ReadIgnoreOptions(int32_t node, TzkSqlBuiltType& flags) {
  // { IGNORE ( KANA TYPE | NONSPACE | SYMBOLS | WIDTH ) } [ USE STRING SORT ]
  TKids kids(*this, node);
  // Only the word that identifies an option is compared. IGNORE, TYPE, STRING and SORT match
  // nothing and are passed over, and flags that are not mentioned keep their value.
  while (kids.More()) {
    const int32_t kind = kids.PeekKind();
    kids.Skip();
    if (kind == ZK_KIND("KANA"))
      flags.IgnoreKanaType = true;
    else if (kind == ZK_KIND("NONSPACE"))
      flags.IgnoreNonSpace = true;
    else if (kind == ZK_KIND("SYMBOLS"))
      flags.IgnoreSymbols = true;
    else if (kind == ZK_KIND("WIDTH"))
      flags.IgnoreWidth = true;
    else if (kind == ZK_KIND("USE"))
      flags.UseStringSort = true;
  }
}

void TzkSqlTreeBuilder::ReadCollation(int32_t node, const TToken*& collation, int32_t& locale,
                                      TzkSqlBuiltType& flags) {
  // collation_clause = [ ( COLLATE <string> | locale_clause ) ignore_options ]
  TKids kids(*this, node);
  // An empty clause leaves all the output parameters untouched, so the defaults of the caller
  // stand.
  if (!kids.More()) return;
  if (kids.Accept(ZK_KIND("COLLATE"))) {
    collation = kids.Token();
  } else {
    TKids l(*this, kids.Take());
    l.Skip();
    locale = IntValue(l.TokenIndex());
  }
  ReadIgnoreOptions(kids.Take(), flags);
}

// Copies the five flags from the plain value into a tree node. Callers test AnyCompareFlag first,
// so a node exists only where something was written.
std::unique_ptr<TzkSqlCompareFlags> TzkSqlTreeBuilder::MakeCompareFlags(const TzkSqlBuiltType& flags,
                                                                        TzkSqlNode* parent) {
  auto result = std::make_unique<TzkSqlCompareFlags>(parent);
  result->IgnoreKanaType = flags.IgnoreKanaType;
  result->IgnoreNonSpace = flags.IgnoreNonSpace;
  result->IgnoreSymbols = flags.IgnoreSymbols;
  result->IgnoreWidth = flags.IgnoreWidth;
  result->UseStringSort = flags.UseStringSort;
  return result;
}

namespace {

// The integer tokens of a type clause, in order (at most two).
struct TTypeNumbers {
  int32_t Count = 0;
  int32_t Values[2] = {0, 0};
};

TTypeNumbers ReadNumbers(TzkSqlTreeBuilder& b, int32_t node) {
  TTypeNumbers numbers;
  TzkSqlTreeBuilder::TKids kids(b, node);
  while (kids.More()) {
    if (kids.AtToken(zktkInteger)) {
      const int32_t value = b.IntValue(kids.TokenIndex());
      // Further numbers are read and ignored, which keeps the index within the two slots.
      if (numbers.Count < 2) numbers.Values[numbers.Count++] = value;
      continue;
    }
    kids.Skip();
  }
  return numbers;
}

// Looks for a keyword among the direct kids of the node. It uses a cursor of its own, so the
// caller's position does not move.
bool HasKind(TzkSqlTreeBuilder& b, int32_t node, int32_t kind) {
  TzkSqlTreeBuilder::TKids kids(b, node);
  while (kids.More()) {
    if (kids.AtToken(kind)) return true;
    kids.Skip();
  }
  return false;
}

}  // namespace

// Turns a data_type node into plain values without making a tree node; columns, CAST and ALTER
// COLUMN copy from it. String types carry a character set and collation and are handled first,
// then the words with a fixed field type, then the types with numbers.
TzkSqlBuiltType TzkSqlTreeBuilder::BuildDataType(int32_t node) {
  TzkSqlBuiltType type;
  TKids kids(*this, node);
  const int32_t alternative = AlternativeOf(node);
  if (alternative == 1) {
    // string_type = ( character_type | national_character_type ) collation_clause
    TKids stringType(*this, kids.Take());
    const int32_t inner = stringType.Take();
    TKids t(*this, inner);
    const int32_t first = t.PeekKind();
    const TTypeNumbers numbers = ReadNumbers(*this, inner);
    // A string type without a length has length 1. A code page number is not mistaken for one,
    // because it lies inside its own codepage_clause node and ReadNumbers looks at direct kids.
    const int32_t length = numbers.Count ? numbers.Values[0] : 1;
    if (ProductionOf(inner) == ZK_PROD("character_type")) {
      const bool large = HasKind(*this, inner, ZK_KIND("LARGE"));
      // LARGE is tested before the plain words, since a large object type can also start with CHAR
      // or CHARACTER.
      if (first == ZK_KIND("TEXT") || first == ZK_KIND("CLOB") || large) {
        type.Type = zktBlobMemo;
      } else if (first == ZK_KIND("SHORTSTRING")) {
        type.Type = zktShortString;
        type.Size = length;
      } else if (first == ZK_KIND("SINGLECHAR")) {
        type.Type = zktChar;
        type.Size = 1;
        type.Decimals = 1;
      } else {
        // CHAR, CHARACTER (fixed), their VARYING forms, VARCHAR, NULLSTRING
        type.Type = zktNullString;
        type.Size = length;
        const bool fixed = (first == ZK_KIND("CHAR") || first == ZK_KIND("CHARACTER")) &&
                           !HasKind(*this, inner, ZK_KIND("VARYING"));
        // For strings Decimals marks fixed length: CHAR(10) gives Size 10 and Decimals 1, while
        // VARCHAR(10) and CHAR VARYING(10) give Size 10 and Decimals 0.
        type.Decimals = fixed ? 1 : 0;
      }
      // [ codepage_clause ]
      while (t.More()) {
        if (t.AtProduction(ZK_PROD("codepage_clause"))) {
          TKids c(*this, t.Take());
          if (c.Accept(ZK_KIND("CHARACTER"))) {
            c.Skip();
            type.CharacterSet = c.Token();
          } else {
            c.Skip();
            type.CodePage = IntValue(c.TokenIndex());
          }
          continue;
        }
        t.Skip();
      }
    } else {
      const bool large = HasKind(*this, inner, ZK_KIND("LARGE"));
      if (first == ZK_KIND("NTEXT") || first == ZK_KIND("NCLOB") || large) {
        type.Type = zktBlobWideMemo;
      } else if (first == ZK_KIND("NSINGLECHAR")) {
        type.Type = zktWideChar;
        type.Size = 1;
        type.Decimals = 1;
      } else {
        type.Type = zktWideString;
        type.Size = length;
        const bool varying = first == ZK_KIND("NVARCHAR") || HasKind(*this, inner, ZK_KIND("VARYING"));
        // The same marking with the test turned round: NVARCHAR(5) and the VARYING forms give 0,
        // and the other national types give 1.
        type.Decimals = varying ? 0 : 1;
      }
    }
    // The collation clause is the second kid of string_type, after the character type. Flags,
    // collation and locale all go into the same type value.
    ReadCollation(stringType.Take(), type.Collation, type.Locale, type);
    return type;
  }
  const int32_t first = kids.PeekKind();
  const TTypeNumbers numbers = ReadNumbers(*this, node);
  struct TPlain {
    const char* Name;
    TzkFieldType Type;
  };
  static const TPlain kNamed[] = {
      {"TINYINT", zktByte},   {"BYTE", zktByte},         {"WORD", zktWord16},       {"DWORD", zktWord32},
      {"SHORTINT", zktInt8},  {"SMALLINT", zktInt16},    {"INT", zktInt32},         {"INTEGER", zktInt32},
      {"LARGEINT", zktInt64}, {"BIGINT", zktInt64},      {"REAL", zktDouble},       {"DOUBLE", zktDouble},
      {"EXTENDED", zktExtended}, {"DATE", zktDate},      {"TIME", zktTime},         {"DATETIME", zktDateTime},
      {"TIMESTAMP", zktDateTime}, {"BOOL", zktBoolean},  {"BOOLEAN", zktBoolean},   {"BLOB", zktBlob},
      {"BINARY", zktBlob},    {"IMAGE", zktBlobGraphic}, {"RECREV", zktRecRev},     {"GUID", zktGuid}};
  // The field type of each plain type word, by token kind (once).
  static const std::vector<std::pair<int32_t, TzkFieldType>> kPlain = [] {
    std::vector<std::pair<int32_t, TzkFieldType>> plain;
    // Token kinds are looked up by name at run time, so the table is translated once on first use
    // and later calls compare numbers only.
    for (const TPlain& named : kNamed) plain.emplace_back(zkSqlBuildKind(named.Name), named.Type);
    return plain;
  }();
  for (const auto& [kind, fieldType] : kPlain)
    if (first == kind) {
      // The length of a large-object type is read and dropped.
      type.Type = fieldType;
      return type;
    }
  if (first == ZK_KIND("AUTOINC")) {
    type.Type = zktAutoInc;
    // AUTOINC(100, 5) sets start 100 and step 5. A number that is not written leaves the default
    // of TzkSqlBuiltType.
    if (numbers.Count > 0) type.AutoIncStart = numbers.Values[0];
    if (numbers.Count > 1) type.AutoIncStep = numbers.Values[1];
  } else if (first == ZK_KIND("FLOAT")) {
    type.Type = zktSingle;
    // The single number of FLOAT goes to Decimals and not to Size.
    if (numbers.Count > 0) type.Decimals = numbers.Values[0];
  } else if (first == ZK_KIND("MONEY")) {
    type.Type = zktCurrency;
    // MONEY has a fixed size and scale, whatever else the clause holds.
    type.Size = 16;
    type.Decimals = 4;
  } else if (first == ZK_KIND("BYTEARRAY")) {
    type.Type = zktByteArray;
    // Without a length this stores 0, the initial value of the array.
    type.Size = numbers.Values[0];
  } else {
    // NUMERIC, DECIMAL, DEC [ ( p [ , s ] ) ]
    type.Type = zktBCD;
    // NUMERIC(10, 2) gives Size 10 and Decimals 2, NUMERIC(8) gives 8 and 0, and plain NUMERIC
    // gives 16 and 0.
    type.Size = numbers.Count > 0 ? numbers.Values[0] : 16;
    type.Decimals = numbers.Count > 1 ? numbers.Values[1] : 0;
  }
  return type;
}
