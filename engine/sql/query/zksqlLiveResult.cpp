// Live results of a SELECT (part of unit zksqlTableExp): instead of a
// materialised table, a clone of the one base table's cursor, narrowed by
// a key range on an index and by WHERE as an SQL filter on the cursor, and
// mapped to the result columns (plain fields by name, other columns
// through column calculators). Rows changed through it change the table.
//
// A filter is WHERE's SQL text compiled again on the cursor, without the
// request: a parameter or a local variable in WHERE has no value there
// (every record would raise, and a record that raises counts as no match,
// so an empty result would be reported as success). Such a WHERE is
// refused like one the filter cannot compile.
//
// Key ranges are a superset: both ends inclusive, bounds only from
// comparisons the key field serves (the comparison rule's KeyServes) and
// from values the key field holds exactly; the filter removes the rest.
#include <algorithm>

#include "zkllFormat.h"
#include "zkllWideString.h"
#include "zksqlComparisonRule.h"
#include "zksqlCondExp.h"
#include "zksqlConditions.h"
#include "zksqlContext.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlExprNodes.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldProxy.h"
#include "zksqlKeyRelations.h"
#include "zksqlRowBuilder.h"
#include "zksqlRowRanges.h"
#include "zksqlTableExp.h"

namespace {

// Tail of the log line for every refusal in TryLiveResult; the reason is put in front of it.
inline constexpr const char* SSqlLiveSuffix = ", live request cannot be satisfied";

// TryLiveResult uses this to refuse a computed column whose result type is a BLOB. A BLOB field
// selected under its own name is mapped by name before this test and stays allowed.
bool IsBlobField(TzkFieldType type) noexcept {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

// Whether WHERE holds a parameter or a local variable (values of the
// request that a filter compiled on the cursor does not have).
struct TRequestValueScan {
  TzkSqlContext* context;
  bool found = false;
};

// Callback for EnumerateNodes over WHERE, with the scan passed through `userData`. The first hit
// settles the answer, so later calls return at once. A parameter node counts by its type alone,
// while a field reference must be resolved in the context, because a plain name can be either a
// column or a local variable.
void ScanRequestValues(void* userData, TzkSqlNode* node, void*) {
  auto& scan = *static_cast<TRequestValueScan*>(userData);
  if (scan.found || !node) return;
  if (dynamic_cast<TzkSqlFacParm*>(node)) {
    scan.found = true;
    return;
  }
  if (auto* ref = dynamic_cast<TzkSqlFieldRef*>(node)) {
    std::string name;
    try {
      if (ref->IsVariable(scan.context, name)) scan.found = true;
    } catch (const std::exception&) {
      scan.found = true;  // what cannot be told is no filter's business either
    }
  }
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// An expression's SQL text without the blanks the text form puts around it.
std::string TextOf(const TzkSqlNode& node) {
  // Text of nothing but blanks gives an empty string. Otherwise the part from the first to the
  // last non-blank is kept: two blanks, `A + 1` and one more blank give first = 2 and last = 6, so
  // five characters from position 2, with inner blanks untouched.
  std::string text = zkSqlNodeText(node);
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// Goes through each factor of each OR-ed term and stops at the first one that is an IN over a
// query. A statement without WHERE has none.
bool TzkSqlSELECT::HasInSubquery() {
  if (!Where) return false;
  for (int32_t t = 0; t < Where->GetTermCount(); ++t) {
    TzkSqlCondTerm& term = *Where->GetTerm(t);
    for (int32_t f = 0; f < term.GetFactorCount(); ++f)
      if (zkSqlIsQueryInFactor(term.GetFactor(f))) return true;
  }
  return false;
}

// Looks at the first factor of the first term of each column's expression, so a column that starts
// with a subquery is found even when more terms follow. Items without an expression are passed
// over. Correlated subqueries in other positions are met later, by the HasCorrelatedSubquery test
// in TryLiveResult.
bool TzkSqlSELECT::HasSubqueryColumn() {
  if (!SelectList) return false;
  for (int32_t i = 0; i < SelectList->GetCount(); ++i) {
    TzkSqlSimpleExpression* expression = SelectList->GetItem(i)->Expression.get();
    if (!expression || expression->GetTermCount() == 0) continue;
    TzkSqlTerm& term = *expression->GetTerm(0);
    if (term.GetFactorCount() > 0 && dynamic_cast<TzkSqlFacSub*>(term.GetFactor(0))) return true;
  }
  return false;
}

// ---- Key ranges ------------------------------------------------------------------------------

bool TzkSqlSELECT::FindClosingRelation(TzkSqlContext* context, TzkSqlTableProxy& table, const std::string& index,
                                       const TzkSqlIndexSegmentInfo& segment, int32_t depth, uint8_t wanted,
                                       TzkVariant& bound) {
  // Searches the single AND-term for the other end of a range that BuildKeyRange has opened on the
  // same segment. `bound` is written only when true is returned. Only term 0 is read, so the
  // caller must have made sure that WHERE has no second term: a range taken from one of several
  // OR-ed terms would hide rows the others accept.
  LogVerbose("  Looking for closure expression");
  TzkSqlCondTerm& term = *Where->GetTerm(0);
  // Built only for its FitKeyValue, which converts a value to the form the key field stores and
  // tells whether it did so exactly.
  TzkSqlRowRange fitter(&table);
  bool any = false;
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TzkSqlFieldProxy* field = nullptr;
    TzkSqlRelOp op = roNone;
    TzkSqlNode* value = nullptr;
    bool exact = false, nullRelation = false;
    if (!FactorKeyRelation(term.GetFactor(f), context, &table, field, op, value, exact, nullRelation, true)) continue;
    // Serves the log alone: it separates "no usable relation at all" from "relations found, but
    // none that closes the range".
    any = true;
    auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(value);
    // The relation must be on this very segment's field, its value must be a simple one, as it is
    // evaluated once here before any row is read, and the index segment must order the way the
    // operator compares.
    if (!field || field->GetFieldNumber() != segment.fieldNumber || !expression ||
        !expression->IsSimpleValue(false) ||
        !zkSqlSegmentServes(context, table, index, depth, segment, *field, op, value, exact)) {
      LogVerbose("  key does not match conditions");
      continue;
    }
    if (op != wanted) {
      LogVerbose("  not the right operator");
      continue;
    }
    TzkVariant v;
    expression->GetValue(context, v);
    TzkVariant stored;
    // A NULL or a value the field cannot hold exactly gives no bound, and the search goes on with
    // the next factor. Leaving the end open only widens the range, and the filter on the cursor
    // still removes the extra rows.
    if (v.IsNull() || fitter.FitKeyValue(context, *field, v, stored) != TzkSqlRowRange::TKeyFit::Exact) continue;
    bound = stored;
    LogVerbose("  Range closed!");
    return true;
  }
  if (!any) LogVerbose("  none found");
  return false;
}

// Fills `lows` and `highs` segment by segment and returns the zero-based number of the deepest
// segment bounded, or -1 for no range. An equality fixes a segment and recurses to the next; an
// inequality or a prefix ends the range, since later segments are not in one order across
// different values of this one. For an index on (A, B) and `A = 5 AND B > 3`, depth 0 sets both
// ends to 5, depth 1 sets the low end to 3, and the result is 1.
int32_t TzkSqlSELECT::BuildKeyRange(TzkSqlContext* context, TzkSqlTableProxy& table, const std::string& index,
                                    const TzkSqlIndexSegmentInfoArray& segments, int32_t depth,
                                    TzkSqlVariantArray& lows, TzkSqlVariantArray& highs, int32_t& partialLength) {
  // All segments were fixed by equalities. With two segments this is reached at depth 2 and
  // returns 1, the last segment bounded.
  if (depth >= static_cast<int32_t>(segments.size())) {
    LogVerbose("Not enough columns in index key");
    return depth - 1;
  }
  const TzkSqlIndexSegmentInfo& segment = segments[static_cast<size_t>(depth)];
  TzkSqlCondTerm& term = *Where->GetTerm(0);
  TzkSqlRowRange fitter(&table);
  // The factor's relation when it fits the segment (value evaluated).
  const auto fits = [&](TzkSqlCondFactor* factor, TzkSqlFieldProxy*& field, TzkSqlRelOp& op,
                        TzkSqlSimpleExpression*& expression) {
    TzkSqlNode* value = nullptr;
    bool exact = false, nullRelation = false;
    if (!FactorKeyRelation(factor, context, &table, field, op, value, exact, nullRelation, true)) return false;
    // The factor's text is built only for a verbose log, as this runs for each factor, segment and
    // index tried.
    if (IsVerbose()) LogVerbose("  Found relation:" + Quoted(zkSqlNodeText(*factor)));
    expression = dynamic_cast<TzkSqlSimpleExpression*>(value);
    std::string reasons;
    TzkSqlFieldProxy* segmentField = table.GetField(segment.fieldNumber);
    if (!field || !segmentField || field->GetFieldNumber() != segment.fieldNumber)
      reasons += "\n    not the right column name (" + Quoted(field ? field->GetName() : std::string()) + " vs " +
                 Quoted(segmentField ? segmentField->GetName() : std::string()) + ")";
    else if (!expression || !expression->IsSimpleValue(false))
      reasons += "\n    argument is not a simple expression";
    else if (!zkSqlSegmentServes(context, table, index, depth, segment, *field, op, value, exact))
      reasons += "\n    case mismatch";
    // No reason collected means that the factor fits. Each reason starts with a line break, which
    // is why the log below drops the first character.
    if (reasons.empty()) return true;
    if (IsVerbose()) {
      LogVerbose("  key does not match conditions:");
      LogVerbose(reasons.substr(1));
    }
    return false;
  };
  // The value as the key field holds it; false when it does not hold it
  // exactly (no bound is taken from it: the filter decides).
  const auto keyValue = [&](TzkSqlFieldProxy& field, TzkSqlSimpleExpression& expression, TzkVariant& stored,
                            bool& isNull) {
    // `isNull` is reported apart from the plain failure because the equality pass treats the two
    // differently: NULL ends the search, an inexact value only skips the factor.
    TzkVariant v;
    expression.GetValue(context, v);
    isNull = v.IsNull();
    return !isNull && fitter.FitKeyValue(context, field, v, stored) == TzkSqlRowRange::TKeyFit::Exact;
  };

  // Equalities are tried before inequalities whatever their order in WHERE, because only an
  // equality lets the range go on to the next segment.
  LogVerbose("Considering equality expressions (if any)");
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TzkSqlFieldProxy* field = nullptr;
    TzkSqlRelOp op = roNone;
    TzkSqlSimpleExpression* expression = nullptr;
    if (!fits(term.GetFactor(f), field, op, expression)) continue;
    if (op != roEqual && op != roLikePrefix) continue;
    TzkVariant stored;
    bool isNull = false;
    if (!keyValue(*field, *expression, stored, isNull)) {
      // An equality with NULL cannot serve as a key bound. The -1 passes up through the recursion,
      // so bounds already set on earlier segments are given up as well and the filter alone
      // decides.
      if (isNull) {
        LogVerbose("  NULL value argument");
        return -1;
      }
      continue;
    }
    // Resizing to depth + 1 keeps the bounds of the earlier segments and makes room for this one;
    // both ends get the same value.
    lows.resize(static_cast<size_t>(depth) + 1);
    highs.resize(static_cast<size_t>(depth) + 1);
    lows[static_cast<size_t>(depth)] = stored;
    highs[static_cast<size_t>(depth)] = stored;
    if (op == roLikePrefix) {
      // The length of the prefix in UTF-16 units, handed on to SetRange so that the last segment
      // is compared by that many units only. The range stops here: keys sharing a prefix may still
      // differ in this segment, so the next one is not in order among them.
      partialLength = static_cast<int32_t>(stored.AsWideString().size());
      LogVerbose("  partial key equal range found");
      return depth;
    }
    LogVerbose("  equal range found");
    // When the next segment finds nothing, the call returns its depth minus one, which is this
    // segment, so the equality found here still counts.
    return BuildKeyRange(context, table, index, segments, depth + 1, lows, highs, partialLength);
  }

  LogVerbose("Considering non-equality expressions (if any)");
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TzkSqlFieldProxy* field = nullptr;
    TzkSqlRelOp op = roNone;
    TzkSqlSimpleExpression* expression = nullptr;
    if (!fits(term.GetFactor(f), field, op, expression)) continue;
    if (op == roEqual || op == roLikePrefix) continue;
    if (op != roLessEqual && op != roLess && op != roGreater && op != roGreaterEqual) {
      LogVerbose("  unsupported operator");
      continue;
    }
    TzkVariant stored;
    bool isNull = false;
    // Unlike in the equality pass, a NULL here just skips the factor, and another inequality on
    // the same field may still give a bound.
    if (!keyValue(*field, *expression, stored, isNull)) continue;
    const bool upper = op == roLessEqual || op == roLess;
    // Indexed by the operator's numeric value, so the texts must stand in the order of the
    // TzkSqlRelOp constants. The test above lets only the four inequalities get this far.
    static constexpr const char* kFound[] = {"", "", "  <= sub-range found", "  < sub-range found",
                                             "  > sub-range found", "  >= sub-range found"};
    LogVerbose(kFound[op]);
    // The end that no factor sets stays an empty variant, which setRange in TryLiveResult reads as
    // open.
    lows.resize(static_cast<size_t>(depth) + 1);
    highs.resize(static_cast<size_t>(depth) + 1);
    (upper ? highs : lows)[static_cast<size_t>(depth)] = stored;
    // The closing operator is the mirror of the one found, strict with strict and inclusive with
    // inclusive. `A > 1 AND A < 9` is closed on both sides; `A >= 1 AND A < 9` keeps only the low
    // end 1, and the filter drops the rows from 9 up.
    const TzkSqlRelOp closing = op == roLessEqual ? roGreaterEqual
                                : op == roLess    ? roGreater
                                : op == roGreater ? roLess
                                                  : roLessEqual;
    TzkVariant other;
    if (FindClosingRelation(context, table, index, segment, depth, closing, other))
      (upper ? lows : highs)[static_cast<size_t>(depth)] = other;
    // The first usable inequality decides. With `A > 3 AND A > 5` the range starts at 3, and the
    // filter removes what lies between.
    return depth;
  }
  return depth - 1;
}

// ---- TryLiveResult --------------------------------------------------------------------------

bool TzkSqlSELECT::TryLiveResult(TzkSqlContext* context, std::unique_ptr<TzkSqlTableProxy>& result) {
  // Works through refusals, result columns, an index for ORDER BY, and WHERE as filter and key
  // range, in that order. `result` is set only just before true is returned; on false it is
  // untouched and the log holds the reason.
  Log("Live result requested");
  const auto refuse = [&](const std::string& why) {
    Log(why + SSqlLiveSuffix);
    return false;
  };
  if (HasInSubquery() || HasSubqueryColumn()) return refuse("Query has sub query");
  if (!GetIntoTableName().empty()) return refuse("Query has INTO clause");
  // May be null with no table open, so the tests below check the pointer before using it. The
  // system table test comes before the table count, so a join whose first table is a system table
  // is logged under that reason.
  TzkSqlTableProxy* table = OpenedTables().GetCount() > 0 ? OpenedTables().GetItem(0)->GetTable() : nullptr;
  if (table && table->IsMetaTable()) return refuse("Request is for a system table");
  if (OpenedTables().GetCount() != 1 || !table) return refuse("Request is for multi-table query");
  if (OpenedTables().GetItem(0)->IsResultTable() || table->IsTemporary() || table->GetTableName().empty() ||
      !table->GetTableCursor())
    return refuse("Outermost table is an intermediate result");
  // A GroupBy node can be present with blank text; that counts as not grouped.
  if ((GroupBy && zkSqlNodeText(*GroupBy).find_first_not_of(' ') != std::string::npos) || Having)
    return refuse("Query is grouped");
  // A negative count stands for no limit, so a limit of 0 is refused too.
  if (TopCount >= 0) return refuse("Request is limited");
  if (Distinct) return refuse("Request is for distinct values");
  if (table->GetDatabaseProxy() != &GetDatabaseProxy())
    return refuse("Table is not part of the current default database");

  // The result columns.
  if (!SelectList || SelectList->GetCount() == 0) return refuse("Query has no result columns");
  // The column list is rebuilt from the select list and marked as no longer the prepared one. This
  // is not undone by a refusal further down.
  Columns().Clear();
  columnsAsPrepared_ = false;
  for (int32_t i = 0; i < SelectList->GetCount(); ++i) SelectList->GetItem(i)->DefineColumn(this);
  std::vector<TzkSqlLiveColumn> columns;
  for (int32_t i = 0; i < SelectList->GetCount() && i < Columns().GetCount(); ++i) {
    TzkColumn& column = *Columns().GetItem(i);
    auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(column.Definition());
    if (!expression) {
      const std::string text = column.Definition() ? TextOf(*column.Definition()) : column.GetName();
      return refuse("A Column requested (" + text + ") is not all simple source columns");
    }
    const std::string text = TextOf(*expression);
    TzkSqlFacFunc* function = nullptr;
    auto* call = dynamic_cast<TzkSqlFacColumn*>(expression->SingleFactor());
    if ((expression->AsFunction(function) && function) ||
        (call && call->FieldRef() && call->FieldRef()->GetArgumentCount() > 0))
      return refuse("Column expression " + Quoted(text) + " is a function expression");
    TzkSqlFieldProxy* source = nullptr;
    // A column goes by name only when it is a source field under that field's own name, ignoring
    // ASCII case. A renamed field, as in `A AS B`, falls through and becomes a calculated column,
    // which is why a renamed BLOB field is refused below.
    if (expression->GetSourceField(context, source) && source && zkSameTextAscii(source->GetName(), column.GetName())) {
      columns.push_back(TzkSqlLiveColumn{source->GetName()});
      continue;
    }
    if (expression->HasBlobTerm(context) || IsBlobField(expression->GetType(context)))
      return refuse("Column expression " + Quoted(text) + " is a BLOB expression");
    if (expression->HasCorrelatedSubquery(context))
      return refuse("Column expression " + Quoted(text) + " contains a correlated subquery");
    // A calculated column. It points at the statement's own expression rather than a copy, and its
    // type, size and decimals are fixed here, before the cursor is created.
    TzkSqlLiveColumn live;
    live.Name = column.GetName().empty() ? expression->GetName(context) : column.GetName();
    live.Expression = expression;
    live.Type = expression->GetType(context);
    live.Units = expression->GetSize(context);
    live.Decimals = expression->GetDecimals(context);
    columns.push_back(std::move(live));
  }

  // ORDER BY needs an index giving exactly that order.
  std::string matched;
  if (OrderBy && OrderBy->GetCount() > 0) {
    if (IsVerbose()) {
      LogVerbose("Query is ordered - look for matching index");
      LogVerbose("  Columns:");
      for (int32_t i = 0; i < Columns().GetCount(); ++i) LogVerbose("  " + Columns().GetItem(i)->GetName());
    }
    // The names ORDER BY items may refer to are those of the result columns, so the scope is
    // filled again from the list just rebuilt.
    OrderByScope().Clear();
    for (int32_t i = 0; i < Columns().GetCount(); ++i) OrderByScope().Add(Columns().GetItem(i)->GetName());
    const int32_t items = OrderBy->GetCount();
    for (int32_t n = 0; n < table->GetIndexCount() && matched.empty(); ++n) {
      std::string name;
      table->GetIndexName(n, name);
      LogVerbose("Considering index: " + name);
      uint8_t duplicates = 0;
      std::string constraint;
      TzkSqlIndexSegmentInfoArray segments;
      int32_t segmentCount = 0;
      bool filtered = false;
      table->GetIndexInfo(name, duplicates, constraint, segments, segmentCount, filtered);
      // The index may have more key fields than ORDER BY has items, never fewer: an index on (A,
      // B) serves `ORDER BY A`, but one on A cannot serve `ORDER BY A, B`.
      if (segmentCount < items) {
        LogVerbose("  not all requested columns present in key");
        continue;
      }
      // An index with a filter leaves out records, so it cannot stand for the whole table even
      // when its order fits.
      bool all = !filtered;
      std::vector<TzkSqlKeyFieldIdentity> keys;
      std::vector<TzkSqlOrderIdentity> wanted;
      for (int32_t k = 0; k < items && all; ++k) {
        TzkSqlOrderItem& item = *OrderBy->GetItem(k);
        const TzkSqlIndexSegmentInfo& segment = segments[static_cast<size_t>(k)];
        TzkSqlFieldProxy* field = table->GetField(segment.fieldNumber);
        const std::string prefix = zkFormat("  Column #%d", static_cast<int64_t>(k));
        const std::string itemName = item.Column ? item.Column->GetColumnName() : std::string();
        // The item's name is looked up among the result columns first and traced to its source
        // field. With `SELECT A AS B ... ORDER BY B` the key field is therefore compared with A. A
        // name that is no result column is compared with the key field as it stands.
        const int32_t at = item.Column ? Columns().IndexOf(itemName) : -1;
        TzkSqlFieldProxy* itemSource = nullptr;
        if (at >= 0) {
          auto* e = dynamic_cast<TzkSqlSimpleExpression*>(Columns().GetItem(at)->Definition());
          if (e) static_cast<void>(e->GetSourceField(context, itemSource));
        }
        const std::string sourceName = itemSource ? itemSource->GetName() : itemName;
        // Items given by position are turned down here as well, under the same log text.
        if (!item.Column || item.Position != 0 || !field || !zkSameTextAscii(field->GetName(), sourceName)) {
          LogVerbose("  Column " + Quoted(itemName) + " not present in key");
          all = false;
        } else if ((segment.ascending != 0) == item.Descending) {
          LogVerbose(prefix + " is sorted in the wrong direction");
          all = false;
        } else if ((segment.ignoreCase != 0) != item.IgnoreCase) {
          LogVerbose(prefix + " has different casing semantics");
          all = false;
        } else if (segment.locale ? (item.GetLocaleID() != 0 &&
                                     item.GetLocaleID() != static_cast<uint32_t>(segment.locale->GetLocale()))
                                  : item.GetLocaleID() != 0) {
          LogVerbose(prefix + " has different locale semantics");
          all = false;
        } else if (segment.nullBehaviour != item.NullBehaviour) {
          LogVerbose(prefix + " has different null behaviour");
          all = false;
        } else {
          // The comparison rule: the key's order must equal or refine the
          // order the item asks for (its collation included).
          const bool text = field->GetType() == zktNullString || field->GetType() == zktWideString ||
                            field->GetType() == zktShortString || field->GetType() == zktChar ||
                            field->GetType() == zktWideChar;
          // For fields that are not text the collation keeps its default; only direction and the
          // place of NULLs are set.
          TzkSqlKeyFieldIdentity requested;
          if (text) {
            TzkLCID lcid = 0;
            uint32_t flags = 0;
            LocaleCompareParams(field->GetLocale(), nullptr, lcid, flags);
            // A locale given in the ORDER BY item takes precedence over the field's own.
            if (item.GetLocaleID() != 0) lcid = item.GetLocaleID();
            requested.Collation = lcid != 0 || field->GetType() == zktWideString || field->GetType() == zktWideChar
                                      ? TzkSqlCollation::Collated(lcid, flags)
                                      : (item.IgnoreCase ? TzkSqlCollation::OrdinalIgnoreCase()
                                                         : TzkSqlCollation::Ordinal());
          }
          requested.Ascending = !item.Descending;
          requested.NullsLast = item.NullBehaviour == nbBottom;
          keys.push_back(zkSqlIndexKeyFieldIdentity(*table, name, k, segment));
          wanted.push_back(zkSqlOrderIdentity(requested));
        }
      }
      bool reversed = false;
      if (all && !OrderCompatible(keys.data(), wanted.data(), items, reversed)) all = false;
      // An order that holds only when the index is read backwards is no match, because the clone
      // is given just the index name and no direction.
      if (all && reversed) all = false;
      // Ends the outer loop too, so the first index that fits is taken.
      if (all) matched = name;
    }
    if (matched.empty()) return refuse("Query is ordered in a way that does not match an existing index");
    Log("Found matching index:" + matched);
  }

  // WHERE as a filter on the cursor: it must not need the request's values.
  const bool staticTrue = !Where || (Where->IsStatic(context) && Where->Evaluate(context) == stTrue);
  // A WHERE that is static but not true still takes the filter path, so that the cursor shows no
  // rows.
  if (!staticTrue) {
    TRequestValueScan scan{context};
    Where->EnumerateNodes(&ScanRequestValues, &scan, nullptr, true);
    if (scan.found) return refuse("Not able to build valid SQL filter");
  }

  std::string firstIndex;
  if (table->GetIndexCount() > 0) table->GetIndexName(0, firstIndex);
  // Without ORDER BY the first index is used; the name stays empty for a table with no index, and
  // then none is set.
  const std::string activeIndex = matched.empty() ? firstIndex : matched;
  std::unique_ptr<TzkSqlTableProxy> clone = table->Clone(this);
  if (staticTrue) {
    if (!activeIndex.empty()) clone->SetActiveIndex(activeIndex);
    // For a lone star without WHERE the clone already has the right fields and rows, so no live
    // cursor is laid over it.
    if (!SingleStar) clone->CreateLiveCursor(context, u"", columns);
    result = std::move(clone);
    return true;
  }

  LogVerbose("Query has a WHERE clause");
  const int32_t terms = Where->GetTermCount();
  const auto rangeOn = [&](const std::string& index, TzkSqlVariantArray& lows, TzkSqlVariantArray& highs,
                           int32_t& partial) {
    LogVerbose("Trying to build range using index " + index);
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t segmentCount = 0;
    bool filtered = false;
    table->GetIndexInfo(index, duplicates, constraint, segments, segmentCount, filtered);
    // A range on a filtered index would miss the records its filter leaves out.
    if (filtered) return -1;
    // BuildKeyRange takes the array's size as the number of key fields, so the array is cut to the
    // count reported.
    segments.resize(static_cast<size_t>(std::max(segmentCount, 0)));
    partial = 0;
    const int32_t depth = BuildKeyRange(context, *table, index, segments, 0, lows, highs, partial);
    if (depth < 0) {
      LogVerbose("Did not find range");
    } else if (IsVerbose()) {
      LogVerbose(zkFormat("Found range. Depth:%d", static_cast<int64_t>(depth + 1)));
    }
    return depth;
  };
  // Both ends inclusive; bounds counted from the first to the first unset
  // value on each side.
  const auto setRange = [](TzkSqlTableProxy& target, TzkSqlVariantArray lows, TzkSqlVariantArray highs, int32_t depth,
                           int32_t partial) {
    lows.resize(static_cast<size_t>(depth) + 1);
    highs.resize(static_cast<size_t>(depth) + 1);
    // Each side is counted up to its first unset value, as the sides can differ in length. For `A
    // = 5 AND B > 3` on (A, B) the low side is (5, 3) with count 2 and the high side is (5, empty)
    // with count 1: from 5, 3 up to the end of A = 5.
    int32_t lowCount = 0, highCount = 0;
    while (lowCount <= depth && !lows[static_cast<size_t>(lowCount)].IsEmpty()) ++lowCount;
    while (highCount <= depth && !highs[static_cast<size_t>(highCount)].IsEmpty()) ++highCount;
    // Both ends are inclusive even for `<` and `>`; the records equal to a strict bound are
    // removed by the filter.
    target.SetRange(lows, highs, lowCount, highCount, true, true, partial);
  };
  if (!matched.empty()) {
    LogVerbose("Index previously selected. Looking for possible ranges on that index");
    clone->SetActiveIndex(matched);
    // The index is already fixed by ORDER BY, so a range is sought on it alone. With several OR-ed
    // terms no range is set and the filter does all the work.
    if (terms == 1) {
      TzkSqlVariantArray lows, highs;
      int32_t partial = 0;
      const int32_t depth = rangeOn(matched, lows, highs, partial);
      if (depth >= 0) setRange(*clone, lows, highs, depth, partial);
    }
  } else {
    LogVerbose("No index previously selected. Looking for possible ranges on any index");
    std::string best;
    int32_t bestDepth = -1;
    TzkSqlVariantArray bestLows, bestHighs;
    int32_t bestPartial = 0;
    for (int32_t n = 0; terms == 1 && n < table->GetIndexCount(); ++n) {
      std::string name;
      table->GetIndexName(n, name);
      TzkSqlVariantArray lows, highs;
      int32_t partial = 0;
      const int32_t depth = rangeOn(name, lows, highs, partial);
      // The deepest range wins, and on a tie the later index. With depths 0, 1 and 1 for three
      // indexes the third is used.
      if (depth >= 0 && depth >= bestDepth) {
        LogVerbose("Best so far");
        best = name, bestDepth = depth, bestLows = lows, bestHighs = highs, bestPartial = partial;
      }
    }
    if (!best.empty()) {
      clone->SetActiveIndex(best);
      setRange(*clone, bestLows, bestHighs, bestDepth, bestPartial);
    } else if (!firstIndex.empty()) {
      // No range was found, so the table is read through its first index and the filter does the
      // selecting.
      clone->SetActiveIndex(firstIndex);
    }
  }
  // Compiling the filter on the cursor can raise, for instance on a construct it does not support.
  // That is turned into a refusal: the clone is dropped and `result` stays as it was.
  try {
    const TzkWideString where = zkSqlNodeText16(*Where);
    clone->CreateLiveCursor(context, std::u16string_view(where.data(), where.size()), columns);
  } catch (const std::exception&) {
    clone.reset();
    return refuse("Not able to build valid SQL filter");
  }
  result = std::move(clone);
  return true;
}
