// SELECT preparation: TOP checks, opening the FROM tables, star
// expansion, result columns, the DISTINCT type check; column resolution,
// Unprepare and the close request of an opened table.
#include <algorithm>

#include "zkllStringList.h"
#include "zkllFormat.h"
#include "zksqlAggregates.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlDefinitions.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlJoin.h"
#include "zksqlProxies.h"
#include "zksqlTableExp.h"
#include "zksrServerTableCursor.h"

namespace {


// Column references of one query level (sub-queries are not entered) forget
// their resolution.
void UnbindRef(void*, TzkSqlNode* node, void*) {
  if (auto* ref = zkSqlNodeAs<TzkSqlFieldRef>(node)) ref->Unbind();
}

// The query nearest above `node` (nullptr at the top).
TzkSqlSELECT* EnclosingSelect(const TzkSqlNode* node) noexcept {
  for (TzkSqlNode* p = node->Parent(); p; p = p->Parent())
    if (auto* select = zkSqlNodeAs<TzkSqlSELECT>(p)) return select;
  return nullptr;
}

// The node right below `ancestor` on the way up from `node`.
const TzkSqlNode* ChildTowards(const TzkSqlNode* node, const TzkSqlNode* ancestor) noexcept {
  while (node && node->Parent() != ancestor) node = node->Parent();
  return node;
}

// Sets the SELECT's has-aggregates flag for the aggregates that run over
// its rows: its own, and sub-queries' aggregates over its columns.
void MarkAggregated(void* userData, TzkSqlNode* node, void*) {
  auto* aggregate = zkSqlNodeAs<TzkSqlAggregate>(node);
  auto& select = *static_cast<TzkSqlSELECT*>(userData);
  if (aggregate && select.OwnsAggregate(*aggregate)) aggregate->MarkSelectAggregated(select);
}

// The queries nested in a clause, an enclosing one before those inside it,
// and whether an aggregate is written in one of them; while `InList`, every
// aggregate met (the select list's, for MarkAggregated in the same walk).
struct TNestedQueries {
  TzkSqlSELECT* Self;
  std::vector<TzkSqlSELECT*> Queries;
  bool Aggregates = false;
  bool InList = false;
  std::vector<TzkSqlAggregate*> ListAggregates;
};

void GatherNested(void* userData, TzkSqlNode* node, void*) {
  auto& nested = *static_cast<TNestedQueries*>(userData);
  if (auto* query = zkSqlNodeAs<TzkSqlSELECT>(node)) {
    if (query != nested.Self) nested.Queries.push_back(query);
  } else if (auto* aggregate = zkSqlNodeAs<TzkSqlAggregate>(node)) {
    if (nested.InList) nested.ListAggregates.push_back(aggregate);
    if (EnclosingSelect(node) != nested.Self) nested.Aggregates = true;
  }
}

void GatherAggregate(void* userData, TzkSqlNode* node, void*) {
  if (auto* aggregate = zkSqlNodeAs<TzkSqlAggregate>(node))
    static_cast<std::vector<TzkSqlAggregate*>*>(userData)->push_back(aggregate);
}

// The types DISTINCT cannot compare.
bool RefusedInDistinct(TzkFieldType type) {
  switch (type) {
    case zktInterval:
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktByteArray:
    case zktRecRev:
    case zktBlobWideMemo:
      return true;
    default:
      return static_cast<int>(type) >= 31;
  }
}

// A select item holding the one column reference qualifier.name, bound to
// `field` when one is given.
std::unique_ptr<TzkSqlSelection> ColumnItem(TzkSqlSelectionList& list, const std::string& qualifier,
                                            const std::string& name, TzkSqlFieldProxy* field = nullptr) {
  auto item = std::make_unique<TzkSqlSelection>(&list);
  auto expression = std::make_unique<TzkSqlSimpleExpression>(item.get());
  auto term = std::make_unique<TzkSqlTerm>(expression.get());
  auto factor = std::make_unique<TzkSqlFacColumn>(term.get());
  auto ref = std::make_unique<TzkSqlFieldRef>(factor.get());
  ref->SetQualifier(qualifier);
  ref->SetName(name);
  ref->SetGenerated(true);
  if (field) ref->BindToField(field);
  factor->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  item->Expression = std::move(expression);
  return item;
}

// The column reference that is the item's whole expression's first factor;
// nullptr otherwise.
TzkSqlFieldRef* FirstColumnRef(TzkSqlSelection& item) {
  TzkSqlSimpleExpression* e = item.Expression.get();
  if (!e || e->GetTermCount() == 0 || e->GetTerm(0)->GetFactorCount() == 0) return nullptr;
  auto* column = zkSqlNodeAs<TzkSqlFacColumn>(e->GetTerm(0)->GetFactor(0));
  return column ? column->FieldRef() : nullptr;
}

// Whether the item is a plain column reference: one term of one column
// factor that is no routine call (so no arguments). Its nodes (the item,
// its expression, term, factor, reference and alias) hold no query and no
// aggregate: a walk gathering those passes it by.
bool IsPlainColumnItem(TzkSqlSelection& item) {
  TzkSqlSimpleExpression* e = item.Expression.get();
  if (!e || e->GetTermCount() != 1 || e->GetTerm(0)->GetFactorCount() != 1) return false;
  TzkSqlFac* factor = e->GetTerm(0)->GetFactor(0);
  if (&factor->ClassInfo() != &TzkSqlFacColumn::StaticClassInfo()) return false;
  return static_cast<TzkSqlFacColumn*>(factor)->IsPlainColumn();
}

std::string DisplayName(const TzkSqlTableProxy& table) {
  return table.GetAlias().empty() ? table.GetTableName() : table.GetAlias();
}

}  // namespace

// ---- Aggregates seen by the SELECT -------------------------------------------------------------

void TzkSqlAggregate::MarkSelectAggregated(TzkSqlSELECT& select) { select.HasAggregates_ = true; }

void TzkSqlAggregate::AddToList(TzkSqlAggregateList& list) { list.Add(this); }

bool TzkSqlSELECT::OwnsAggregate(const TzkSqlAggregate& aggregate) const noexcept {
  if (const TzkSqlSELECT* owner = aggregate.OuterOwner()) return owner == this;
  return EnclosingSelect(&aggregate) == this;
}

// An aggregate whose argument names columns of enclosing queries only,
// MAX(T.B) in EXISTS (SELECT ... FROM S WHERE S.X = MAX(T.B)), aggregates
// the rows of the innermost query those columns belong to (T's): that query
// collects it with its own aggregates (CollectAggregates), computes it per
// group, and this sub-query, run while the group's row is written, reads
// the group's value. That happens only for a sub-query in that query's
// select list or HAVING; anywhere else (its WHERE, FROM, ORDER BY, or a
// statement that is no query) the aggregate is computed by nobody and the
// statement is refused. An aggregate that also names this query's columns
// is this query's own; each enclosing column it names stands for one value
// of the enclosing row, so a grouped enclosing query must group it.
void TzkSqlSELECT::SettleOuterAggregates(TzkSqlContext* context) {
  std::vector<TzkSqlAggregate*> aggregates;
  if (SelectList) SelectList->EnumerateNodes(&GatherAggregate, &aggregates, nullptr, false);
  if (Where) Where->EnumerateNodes(&GatherAggregate, &aggregates, nullptr, false);
  if (Having) Having->EnumerateNodes(&GatherAggregate, &aggregates, nullptr, false);
  for (TzkSqlAggregate* aggregate : aggregates) {
    aggregate->SetOuterOwner(nullptr);
    std::vector<TzkSqlFieldProxy*> fields;
    std::vector<TzkSqlFieldRef*> outer;
    bool own = false;
    for (TzkSqlFieldRef* ref : aggregate->ColumnRefs()) {
      if (!ref->IsOuterReference(context)) {
        own = true;
        continue;
      }
      outer.push_back(ref);
      fields.push_back(ref->GetFieldProxy(context, false));
    }
    if (outer.empty()) continue;
    // The innermost enclosing query holding one of the columns.
    TzkSqlSELECT* owner = nullptr;
    std::vector<TzkSqlSELECT*> holders(outer.size(), nullptr);
    for (TzkSqlSELECT* query = EnclosingSelect(this); query; query = EnclosingSelect(query)) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (holders[i] || !fields[i] || !query->OpenedTables().Holds(fields[i]->GetOwner())) continue;
        holders[i] = query;
        if (!owner) owner = query;
      }
    }
    if (own) {
      for (size_t i = 0; i < outer.size(); ++i)
        if (holders[i] && holders[i]->GroupBy && !outer[i]->GetQualifier().empty())
          holders[i]->CheckCorrelatedGrouped(this, zkStripQuotes(outer[i]->GetQualifier()),
                                             zkStripQuotes(outer[i]->GetName()), outer[i]->GetNamePositionText());
      continue;
    }
    // A column held by no query: one of a group being written (it reads the
    // grouping table), which only the query right above can be writing.
    if (!owner) owner = EnclosingSelect(this);
    const TzkSqlNode* below = owner ? ChildTowards(this, owner) : nullptr;
    if (!owner || (below != owner->SelectList.get() && below != owner->Having.get())) {
      std::string text = zkSqlNodeText(*aggregate);
      const size_t b = text.find_first_not_of(' ');
      const size_t e = text.find_last_not_of(' ');
      text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
      throw Exception(SSqlOuterAggregate + text);
    }
    aggregate->SetOuterOwner(owner);
  }
}

// ---- Prepare ------------------------------------------------------------------------------------

void TzkSqlSELECT::Prepare(bool, TzkSqlContext* context) {
  ++preparations_;
  if (NeedsSimplify) {
    referencesMayBeBound_ = true;
    // A statement whose rewrite is switched off ("#S -") is simplified
    // once here, after the request was bound: what the rewrite made is
    // bound to the request's database as the rest was.
    Simplify();
    if (IzkSqlDatabaseLink* database = GetDatabase()) SetDatabase(database);
    TzkSqlNode* top = this;
    while (top->Parent()) top = top->Parent();
    if (auto* root = zkSqlNodeAs<TzkSqlRootNode>(top)) root->FreeDeferred();
  }
  if (TopCount != -1) {
    if (TopCount < 0) throw Exception("TOP must specify a value >= 0");
    if (TopStart != -1 && TopStart < 1) throw Exception("The optional start value on TOP must be 1 or greater");
  }
  TzkSqlUseGuard use(*this);
  if (!IsNested() && referencesMayBeBound_) {
    if (Where) Where->EnumerateNodes(&UnbindRef, nullptr, nullptr, false);
    if (Having) Having->EnumerateNodes(&UnbindRef, nullptr, nullptr, false);
  }
  referencesMayBeBound_ = true;
  ClearOpenedTables();
  for (int32_t i = 0; i < FromList->GetCount(); ++i) FromList->GetItem(i)->RegisterInSelect(context, *this);

  TzkInternalTableRefList& tables = OpenedTables();
  for (int32_t j = 1; j < tables.GetCount(); ++j) {
    TzkInternalTableRef* later = tables.GetItem(j);
    if (!later->FromItem() || !later->FromItem()->GetAlias().empty()) continue;
    for (int32_t i = 0; i < j; ++i) {
      TzkInternalTableRef* earlier = tables.GetItem(i);
      if (earlier->FromItem() && earlier->FromItem()->GetAlias().empty() &&
          zkSameTextAscii(earlier->FromItem()->GetTableName(), later->FromItem()->GetTableName()))
        throw Exception("Ambiguous table reference: " + later->FromItem()->GetTableName());
    }
  }

  for (int32_t i = 0; i < tables.GetCount(); ++i) {
    TzkInternalTableRef* entry = tables.GetItem(i);
    zkAssert(!entry->Name().empty(), "an opened table without name");
    if (!entry->FromItem()) {
      TzkSqlTableProxy* table = entry->GetTable();
      auto* owner = table ? zkSqlNodeAs<TzkSqlSELECT>(table->GetOwnerNode()) : nullptr;
      if (owner && owner->IsNested() && !owner->IsInRoutineOrLoop() && table->GetAlias().empty())
        throw EzkSqlException("Correlation name for subquery expected:\r" + zkSqlNodeText(*owner));
      continue;
    }
    TzkSqlTableProxy* table = entry->FromItem()->Open(context, this, LiveRequested ? 1 : 0);
    if (!table) RaiseCannotOpenTable(entry->Name());
    entry->SetTable(table);
    // A view opened for the first time: its rows are read again at each
    // later execution, as they are once the statement was prepared again.
    if (!entry->Hook()) entry->SetHook(entry->FromItem()->ViewHook());
    table->SetCloseRequestCallback(&TzkSqlSELECT::TableCloseRequested, this);
  }

  ExpandWildcards(context);
  if (Where) Where->CheckType(context, zktBoolean);
  if (Having) Having->CheckType(context, zktBoolean);
  Columns().Clear();
  if (SelectList) {
    Columns().Reserve(static_cast<size_t>(SelectList->GetCount()));
    for (int32_t i = 0; i < SelectList->GetCount(); ++i) SelectList->GetItem(i)->DefineColumn(this);
  }
  HasAggregates_ = false;
  if (IsNested()) SettleOuterAggregates(context);
  // Whether an aggregate of a sub-query in the select list or HAVING runs
  // over this query's rows is known once that sub-query is prepared: those
  // not prepared with their clause are prepared now, an enclosing one first.
  TNestedQueries nested{this, {}, false, true, {}};
  if (SelectList)
    for (int32_t i = 0; i < SelectList->GetCount(); ++i)
      if (TzkSqlSelection* item = SelectList->GetItem(i); !IsPlainColumnItem(*item))
        item->EnumerateNodes(&GatherNested, &nested, nullptr, true);
  nested.InList = false;
  if (Having) Having->EnumerateNodes(&GatherNested, &nested, nullptr, true);
  bool preparedNested = false;
  if (nested.Aggregates)
    for (TzkSqlSELECT* query : nested.Queries)
      if (!query->Prepared) {
        query->Prepare(false, context);
        preparedNested = true;
      }
  // A sub-query's preparation may rewrite its tree: the select list is
  // walked again then; otherwise its aggregates are those gathered above.
  columnsAsPrepared_ = !preparedNested;
  if (preparedNested) {
    if (SelectList) SelectList->EnumerateNodes(&MarkAggregated, this, nullptr, true);
  } else {
    for (TzkSqlAggregate* aggregate : nested.ListAggregates)
      if (OwnsAggregate(*aggregate)) aggregate->MarkSelectAggregated(*this);
  }
  if (Distinct) {
    for (int32_t i = 0; i < Columns().GetCount(); ++i) {
      TzkColumn* column = Columns().GetItem(i);
      const TzkFieldType type = column->Definition()->GetType(context);
      if (!RefusedInDistinct(type)) continue;
      // The select item's column carries no token of its own: a plain
      // column reference gives the position of its name.
      std::string position = column->GetPositionText();
      if (position.empty())
        if (TzkSqlFieldRef* ref = column->GetFieldRef()) position = ref->GetNamePositionText();
      RaiseStatementError(
          zkFormat("The column %s%s has a data type (%s), which is not supported in DISTINCT operations",
                   column->GetName(), position, std::string(zkFieldTypeSqlName(type))));
    }
  }
  NoteParamTypes();
  Prepared = true;
}

void TzkSqlSELECT::ClearOpenedTables() noexcept {
  ++preparations_;
  columnsAsPrepared_ = false;
  if (openedTables_) openedTables_->Clear();
  exposedNames_.clear();
  Prepared = false;
}

// ---- Star expansion --------------------------------------------------------------------------------

int32_t TzkSqlSELECT::InsertTableColumns(TzkSqlContext*, TzkSqlTableProxy& table, TzkSqlFieldRef* star,
                                         int32_t position, const std::string& exposed) {
  const int32_t count = table.GetFieldCount();
  if (count == 0) return position;
  std::string qualifier = DisplayName(table);
  if (qualifier.empty()) qualifier = exposed;
  // Resolving qualifier.name would find the table by the qualifier and the
  // field by its name, the first of the table's fields of that name
  // ignoring case: the item is bound to the field at once when both answer
  // this table and field (a name in quotes is stripped of them and a
  // derived table's result may repeat a name: those resolve by name). The
  // names before a field are compared with its own for a few fields, the
  // table is asked for more.
  constexpr int32_t kComparedNames = 16;
  const bool bindable = !qualifier.empty() && OwnQualifiedTable(qualifier) == &table;
  std::vector<std::string> names;
  if (bindable && count <= kComparedNames) names.reserve(static_cast<size_t>(count));
  const auto bound = [&](TzkSqlFieldProxy* field, const std::string& name) -> TzkSqlFieldProxy* {
    if (!bindable) return nullptr;
    bool first = !name.empty() && name.front() != '"' && name.front() != '\'';
    if (count > kComparedNames) return first && table.FieldByName(name) == field ? field : nullptr;
    for (size_t j = 0; j < names.size() && first; ++j) first = !zkSameTextAscii(names[j], name);
    names.push_back(name);
    return first ? field : nullptr;
  };
  const int32_t fresh = star ? count - 1 : count;
  for (int32_t i = 0; i < fresh; ++i) {
    TzkSqlFieldProxy* field = table.GetField(i);
    const std::string name = field->GetName();
    SelectList->Insert(position++, ColumnItem(*SelectList, qualifier, name, bound(field, name)));
  }
  if (star) {
    TzkSqlFieldProxy* field = table.GetField(count - 1);
    const std::string name = field->GetName();
    star->SetName(name);
    star->SetQualifier(qualifier);
    star->SetStar(true);
    // The star's own reference may keep a binding of an earlier expansion
    // whose preparation failed before its columns were defined.
    if (TzkSqlFieldProxy* to = bound(field, name)) {
      star->BindToField(to);
    } else {
      star->Unbind();
    }
    ++position;
  }
  return position;
}

TzkSqlTableProxy* TzkSqlSELECT::OwnQualifiedTable(const std::string& qualifier) {
  TzkInternalTableRefList& tables = OpenedTables();
  const int32_t index = tables.IndexOf(qualifier);
  if (index >= 0) {
    TzkSqlTableProxy* table = tables.GetItem(index)->GetTable();
    if (!table) return nullptr;
    if (table->GetAlias().empty()) return table;
  }
  auto it = std::find_if(exposedNames_.begin(), exposedNames_.end(),
                         [&](const auto& e) { return zkSameTextAscii(e.first, qualifier); });
  return it == exposedNames_.end() ? nullptr : tables.GetItem(it->second)->GetTable();
}

void TzkSqlSELECT::ExpandWildcards(TzkSqlContext* context) {
  SingleStar = true;
  if (!SelectList) return;
  if (starList_ != SelectList.get()) {
    starExpansions_.clear();
    starList_ = SelectList.get();
  }
  if (SelectList->GetCount() != 1) SingleStar = false;
  // The expanded columns are nodes of the select list's tree: from its
  // arena when it has one (a one-shot statement's first preparation).
  const TzkSqlNodeArenaExtension arena(SelectList.get());
  const bool verbose = IsVerbose();
  if (verbose) LogVerbose("* ExpandWildcards");
  TzkInternalTableRefList& tables = OpenedTables();
  for (int32_t i = SelectList->GetCount() - 1; i >= 0; --i) {
    TzkSqlSelection* item = SelectList->GetItem(i);
    TzkSqlFieldRef* ref = FirstColumnRef(*item);
    if (!ref || !ref->GetName().empty()) {
      SingleStar = false;
      continue;
    }
    const std::string qualifier = ref->GetQualifier();
    if (!qualifier.empty()) {
      const int32_t index = tables.IndexOf(qualifier);
      if (index >= 0 && tables.GetItem(index)->GetTable()) {
        TzkSqlTableProxy& table = *tables.GetItem(index)->GetTable();
        if (table.GetFieldCount() > 0) {
          TStarExpansion expansion;
          expansion.Position = i;
          expansion.Inserted = table.GetFieldCount() - 1;
          expansion.Reused = ref;
          expansion.Qualifier = qualifier;
          expansion.WasStar = ref->IsStar();
          starExpansions_.push_back(std::move(expansion));
        }
        InsertTableColumns(context, table, ref, i, qualifier);
        // Only a bare star counts as the single star.
        SingleStar = false;
        continue;
      }
      starExpansions_.emplace_back();
      TStarExpansion& expansion = starExpansions_.back();
      expansion.Position = i;
      expansion.Original.reset(SelectList->Delete(i));
      bool known = false;
      for (int32_t f = 0; f < FromList->GetCount() && !known; ++f) {
        TzkSqlTableRef* item = FromList->GetItem(f);
        TzkSqlJoinTableExp* join = item->DerivedQuery() ? item->DerivedQuery()->JoinOperand() : nullptr;
        known = zkSameTextAscii(item->GetAlias(), qualifier) || zkSameTextAscii(item->GetTableName(), qualifier) ||
                (join && item->GetAlias().empty() && join->NamesTable(qualifier));
      }
      if (!known)
        throw Exception("Unable to resolve table or alias " + qualifier + ".");
      SingleStar = false;
      int32_t at = i;
      for (int32_t e = 0; e < tables.GetCount(); ++e) {
        TzkInternalTableRef* entry = tables.GetItem(e);
        TzkSqlTableProxy* table = entry->GetTable();
        if (!table) continue;
        const bool named = entry->FromItem() ? zkSameTextAscii(entry->FromItem()->GetExposedName(), qualifier)
                                             : zkSameTextAscii(table->GetAlias(), qualifier);
        if (named) {
          at = InsertTableColumns(context, *table, nullptr, at, qualifier);
        } else if (TzkSqlJoinTableExp* join = entry->DerivedQuery() && entry->IsJoin()
                                                  ? entry->DerivedQuery()->JoinOperand()
                                                  : nullptr) {
          // q.* over a join: the result columns of the side named q.
          for (const std::string& name : join->SideColumnNames(qualifier, context))
            SelectList->Insert(at++, ColumnItem(*SelectList, DisplayName(*table), name));
        }
        starExpansions_.back().Inserted = at - i;
      }
      continue;
    }
    // A bare star.
    starExpansions_.emplace_back();
    starExpansions_.back().Position = i;
    starExpansions_.back().Original.reset(SelectList->Delete(i));
    if (tables.GetCount() != 1) SingleStar = false;
    int32_t at = i;
    for (int32_t e = 0; e < tables.GetCount(); ++e)
      if (TzkSqlTableProxy* table = tables.GetItem(e)->GetTable()) {
        const TzkSqlTableRef* item = tables.GetItem(e)->FromItem();
        const bool named = item && (!item->GetAlias().empty() || !item->GetTableName().empty());
        at = InsertTableColumns(context, *table, nullptr, at, named ? item->GetExposedName() : std::string());
        starExpansions_.back().Inserted = at - i;
      }
  }
  if (verbose) LogVerbose("Expanded to :\r" + zkSqlNodeText(*this));
}

void TzkSqlSELECT::RestoreWildcards() noexcept {
  if (!SelectList || SelectList.get() != starList_) {
    starExpansions_.clear();
    return;
  }
  // The last expansion stands lowest in the list and moved everything
  // after it: undone first, each leaves the list as it was before it.
  for (auto e = starExpansions_.rbegin(); e != starExpansions_.rend(); ++e) {
    if (e->Position < 0 || e->Position + e->Inserted > SelectList->GetCount()) break;  // not the list expanded
    for (int32_t k = 0; k < e->Inserted; ++k) std::unique_ptr<TzkSqlSelection> fresh(SelectList->Delete(e->Position));
    if (e->Original) {
      SelectList->Insert(e->Position, std::move(e->Original));
    } else if (e->Reused) {
      e->Reused->SetName("");
      e->Reused->Unbind();
      e->Reused->SetQualifier(e->Qualifier);
      e->Reused->SetStar(e->WasStar);
    }
  }
  starExpansions_.clear();
}

// ---- Result column definitions ----------------------------------------------------------------------

void TzkSqlSELECT::DefineResultColumns(TzkSqlFieldDefList& columns, TzkSqlContext* context) {
  std::vector<TzkSqlResultColumn> described;
  DescribeResultColumns(described, context);
  columns.AddResults(described);
}

void TzkSqlSELECT::DescribeResultColumns(std::vector<TzkSqlResultColumn>& columns, TzkSqlContext* context) {
  OrderByScope().Clear();
  subqueryColumns_.clear();
  // The result's names in the scope only where an order reads them (the
  // ORDER BY's builder, the grouped and aggregate paths, which fill it
  // again where they order by groups or a MIN/MAX key).
  const bool scoped = OrderBy || GroupBy || Having || HasAggregates_;
  // The lists grow by a column each: room for all of them at once.
  const auto count = static_cast<size_t>(Columns().GetCount());
  columns.reserve(columns.size() + count);
  if (scoped) OrderByScope().Reserve(count);
  for (int32_t i = 0; i < Columns().GetCount(); ++i) {
    TzkColumn* column = Columns().GetItem(i);
    auto* expression = static_cast<TzkSqlSimpleExpression*>(column->Definition());
    if (expression->IsNullLiteral()) throw Exception("NULL must be cast to a specific type in this context");
    const TzkFieldType type = expression->GetType(context);
    const TzkLocaleDescriptor* locale = expression->GetLocale(context);
    const int32_t size = expression->GetSize(context);
    const int32_t decimals = expression->GetDecimals(context);
    TzkSqlResultColumn& described = columns.emplace_back();
    described.Name = column->GetName();
    described.Type = type;
    described.Units = TzkSqlFieldDefList::StoredUnits(type, size);
    described.Decimals = decimals;
    described.Hidden = column->Hidden();
    described.Extra = expression->IsAggregateValue(false);
    described.Locale = const_cast<TzkLocaleDescriptor*>(locale);
    described.Expression = expression;
    if (scoped) OrderByScope().Add(described.Name);
    // What the sub-query answers now (the expression's own type is the one
    // it resolved once).
    const auto* subquery = zkSqlNodeAs<TzkSqlFacSub>(expression->SingleFactor());
    if (IzkSqlQueryOperand* query = subquery && !subquery->Negated ? subquery->Query() : nullptr)
      subqueryColumns_.push_back({i, query->GetFirstColumnType(context), query->GetFirstColumnSize(context),
                                  query->GetFirstColumnDecimals(context), query->GetFirstColumnLocale(context)});
  }
}

// ---- Column resolution ----------------------------------------------------------------------------------

TzkSqlFieldProxy* TzkSqlSELECT::ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                             const std::string& name, const std::string& posText,
                                             TzkSqlNode* requester, int32_t depth, bool& isOuterReference,
                                             bool raiseIfMissing) {
  isOuterReference = false;
  TzkInternalTableRefList& tables = OpenedTables();
  auto askParent = [&](bool raise) -> TzkSqlFieldProxy* {
    if (!Parent()) return nullptr;
    bool outer = false;
    TzkSqlFieldProxy* field = nullptr;
    try {
      field = Parent()->ResolveColumn(context, inAggregate, qualifier, name, posText, this, 1, outer, raise);
    } catch (const Exception&) {
      return nullptr;
    }
    if (field) {
      isOuterReference = true;
      OuterResolved = true;
    }
    return field;
  };

  if (!qualifier.empty()) {
    int32_t index = tables.IndexOf(qualifier);
    TzkSqlTableProxy* table = nullptr;
    if (index >= 0) {
      TzkInternalTableRef* entry = tables.GetItem(index);
      table = entry->GetTable();
      if (!table && entry->FromItem()) {
        table = entry->FromItem()->Open(context, this, LiveRequested ? 1 : 0);
        entry->SetTable(table);
        if (!entry->Hook()) entry->SetHook(entry->FromItem()->ViewHook());
      }
      if (!table) throw Exception("Table not resolved:" + qualifier);
      if (!table->GetAlias().empty()) index = -1;
    }
    if (index < 0) {
      auto it = std::find_if(exposedNames_.begin(), exposedNames_.end(),
                             [&](const auto& e) { return zkSameTextAscii(e.first, qualifier); });
      if (it == exposedNames_.end()) {
        TzkSqlFieldProxy* field = nullptr;
        if (!resolvingThroughFrom_ && depth <= 1) {
          resolvingThroughFrom_ = true;
          try {
            field = FromList->FindColumn(context, qualifier, posText, name);
          } catch (...) {
            resolvingThroughFrom_ = false;
            throw;
          }
          resolvingThroughFrom_ = false;
        }
        if (field) return field;
        if (IsNested()) return askParent(false);
        if (raiseIfMissing) RaiseInvalidColumnReference(qualifier + "." + name + posText);
        return nullptr;
      }
      TzkInternalTableRef* entry = tables.GetItem(it->second);
      table = entry->GetTable();
      if (!table && entry->FromItem()) table = entry->FromItem()->Open(context, this, LiveRequested ? 1 : 0);
      if (!table) {
        if (raiseIfMissing) RaiseInvalidColumnReference(qualifier + "." + name + posText);
        return nullptr;
      }
    }
    TzkSqlFieldProxy* field = table->FieldByName(name);
    if (!field && raiseIfMissing) RaiseUnknownQualifiedColumn(qualifier, name + posText);
    // Inside an aggregate the column need not be grouped: an aggregate over
    // this query's columns only runs over its rows; one that also names the
    // nested query's columns is checked when that query settles it
    // (SettleOuterAggregates).
    if (field && depth == 1 && GroupBy && !inAggregate) CheckCorrelatedGrouped(requester, qualifier, name, posText);
    return field;
  }

  TzkSqlFieldProxy* found = nullptr;
  for (int32_t i = 0; i < tables.GetCount(); ++i) {
    TzkSqlTableProxy* table = tables.GetItem(i)->GetTable();
    if (!table) continue;
    TzkSqlFieldProxy* field = table->FieldByName(name);
    if (!field) continue;
    if (found && (found->Merged || field->Merged)) {
      // A merged NATURAL/USING column is not ambiguous: a merged match wins
      // over an unmerged one, the later of two merged ones is kept.
      if (field->Merged) found = field;
      continue;
    }
    if (found) {
      TzkSqlTableProxy* earlier = found->GetOwner();
      std::string earlierName = earlier->QueryOwnerJoin() ? std::string("join result") : DisplayName(*earlier);
      throw Exception(zkFormat("Ambiguous column reference:\"%s\" - member of %s and %s %s", name,
                               DisplayName(*table), earlierName, posText));
    }
    found = field;
  }
  if (found) return found;
  if (TzkSqlFieldProxy* field = askParent(raiseIfMissing)) return field;
  if (raiseIfMissing) RaiseUnknownColumn(name + posText);
  return nullptr;
}

// ---- Unprepare and close requests ------------------------------------------------------------------------

void TzkSqlSELECT::DoUnprepare(bool keepHandedOut, bool ending) noexcept {
  ClearOpenedTables();
  if (FromList) FromList->Unprepare();
  rowBuilder_.reset();
  FreeResult();
  if (!keepHandedOut) handedOutResult_.reset();
  keptColumnsTable_ = nullptr;
  keptColumnsCandidate_ = nullptr;
  keptAggregateTable_ = nullptr;
  keptAggregateCandidate_ = nullptr;
  subqueryColumns_.clear();
  if (Where) Where->Unprepare();
  if (Having) Having->Unprepare();
  for (int32_t i = 0; i < Columns().GetCount(); ++i)
    if (auto* e = zkSqlNodeAs<TzkSqlSimpleExpression>(Columns().GetItem(i)->Definition())) e->Unprepare();
  if (orderByScope_) orderByScope_->Clear();
  Columns().Clear();
  // Ending, the expanded items go with the list and the stars taken out
  // with their expansion records (FreeClauses).
  if (!ending) RestoreWildcards();
  Prepared = false;
  correlationKnown_ = false;
  aggregateFactsKnown_ = false;
  aggregateFacts_.clear();
  keyWalkFields_.clear();
  probeIndex_.known = false;
  keyRead_ = TKeyRead{};
  keyed_ = TzkSqlKeyedLookup{};
  keyedKnown_ = false;
  directYes_ = TDirectYes{};
}

void TzkSqlSELECT::Unprepare() {
  TzkSqlUseGuard use(*this);
  DoUnprepare();
}

bool TzkSqlSELECT::TableCloseRequested(void* data, TzkAbstractCursor*) {
  auto* self = static_cast<TzkSqlSELECT*>(data);
  // A SELECT whose request is running stays prepared: an outer query may
  // be reading the table this one hands out (tested under the node's lock).
  // The kept result whose cursor a client still holds stays with the
  // statement: the request comes from another session's thread, and the
  // client's free of that cursor on its own thread reads the kept table's
  // cursor until it is done (HasHandedOutSibling; only an execution, which
  // the node's use count keeps out of here, hands out another). The
  // statement's own thread frees it at its next execution or its end.
  return self->ReleaseIfIdle([self] {
    const TzkServerTableCursor* kept =
        self->handedOutResult_ ? self->handedOutResult_->GetTableCursor() : nullptr;
    self->DoUnprepare(kept && kept->HasHandedOutSibling());
  });
}

bool TzkSqlSELECT::RefreshOpenedTable(TzkSqlContext* context, int32_t index) {
  TzkInternalTableRef* entry = OpenedTables().GetItem(index);
  TzkSqlTableProxy* before = entry->GetTable();
  if (entry->Hook()) {
    entry->RunReexecuteHook(context);
    return entry->GetTable() != before;
  }
  TzkSqlTableExp* query = entry->DerivedQuery();
  if (!query) return false;
  if (query->GetResultTable(context, true) != before) return true;
  // A join prepared again may hand out the same table again (its columns
  // pruned to the ones the old star expansion names).
  TzkSqlJoinTableExp* join = entry->IsJoin() && query->Join ? query->JoinOperand() : nullptr;
  return join && join->Preparations() != entry->JoinPreparations();
}
