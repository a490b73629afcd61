// The opened tables of a SELECT, the ORDER BY scope, routine-call
// arguments, the aggregate-list test and the registration of the query
// node classes.
#include <algorithm>

#include "zkllStringList.h"
#include "zkllFormat.h"
#include "zksqlAggregates.h"
#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlGroupColumn.h"
#include "zksqlNodeStream.h"
#include "zksqlProxies.h"
#include "zksqlJoin.h"
#include "zksqlTableExp.h"

namespace {


}  // namespace

// ---- TzkInternalTableRef ------------------------------------------------------------------------

TzkInternalTableRef::TzkInternalTableRef(std::string name, TzkSqlTableExp* derivedQuery, TzkSqlReexecuteHook hook,
                                         bool ownsTable, bool resultTable, TzkSqlTableProxy* table,
                                         TzkSqlTableRef* fromItem)
    : hook_(hook), name_(std::move(name)), fromItem_(fromItem), derived_(derivedQuery), resultTable_(resultTable) {
  // The table may be null on either branch: SetTable then registers nothing and the entry holds no
  // table.
  if (ownsTable) {
    SetOwnedTable(std::unique_ptr<TzkSqlTableProxy>(table));
  } else {
    SetTable(table);
  }
}

TzkInternalTableRef::~TzkInternalTableRef() { Release(); }

// The table calls this back with the pointer that SetTable gave to AddNotification, so `data` has
// to be a TzkInternalTableRef.
void TzkInternalTableRef::TableFreed(void* data, TzkSqlTableProxy* table) {
  auto* self = static_cast<TzkInternalTableRef*>(data);
  // A notice about a table this entry has since replaced must not clear the current one.
  if (self->table_ != table) return;
  self->table_ = nullptr;
  // The table is already going away, so ownership is given up with release(); reset() would delete
  // it a second time.
  if (self->owned_.get() == table) static_cast<void>(self->owned_.release());
}

void TzkInternalTableRef::Release() noexcept {
  if (table_) table_->RemoveNotifications(&TableFreed);
  // Cleared before owned_ is reset: a TableFreed call arriving during that deletion then fails the
  // table comparison and returns without touching owned_.
  table_ = nullptr;
  owned_.reset();
}

// Release comes first, so an owned predecessor is deleted here. The argument must therefore not be
// the table the entry already owns, or the pointer stored next would dangle.
void TzkInternalTableRef::SetTable(TzkSqlTableProxy* table) {
  Release();
  table_ = table;
  if (table_) table_->AddNotification(&TableFreed, this);
}

void TzkInternalTableRef::SetOwnedTable(std::unique_ptr<TzkSqlTableProxy> table) {
  // SetTable has to run before the move, because its Release resets owned_; with the order
  // reversed it would delete the table just handed over.
  SetTable(table.get());
  owned_ = std::move(table);
}

// ---- TzkInternalTableRefList -----------------------------------------------------------------------

int32_t TzkInternalTableRefList::Add(std::unique_ptr<TzkInternalTableRef> entry) {
  entries_.push_back(std::move(entry));
  // The result is the entry's zero-based index for GetItem: the first Add returns 0, the second 1.
  return static_cast<int32_t>(entries_.size()) - 1;
}

TzkInternalTableRef* TzkInternalTableRefList::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw Exception(SSqlIndexOutOfRange);
  return entries_[static_cast<size_t>(index)].get();
}

int32_t TzkInternalTableRefList::IndexOf(std::string_view name) const {
  // When several entries have the same name, the one added first is found.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (zkSameTextAscii(entries_[static_cast<size_t>(i)]->Name(), name)) return i;
  return -1;
}

bool TzkInternalTableRefList::CanResolveQualifier(const std::string& qualifier, TzkSqlContext* context) const {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkInternalTableRef* entry = GetItem(i);
    // An entry with a FROM item is judged by that item alone; if the item cannot resolve the
    // qualifier, the entry's derived query is not tried.
    if (entry->FromItem()) {
      if (entry->FromItem()->CanResolveQualifier(qualifier, context)) return true;
    } else if (TzkSqlTableExp* query = entry->DerivedQuery()) {
      // A join's sides come with the join node; any other query answers
      // for its result, whatever the qualifier.
      if (!query->Join) {
        query->GetResultTable(context, false);
        return true;
      }
    }
  }
  return false;
}

bool TzkInternalTableRefList::Holds(const TzkSqlTableProxy* table) const noexcept {
  // Entries whose table was freed or never set hold null, so without this test a null argument
  // would match them.
  if (!table) return false;
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->GetTable() == table; });
}

// ---- TzkSqlOrderByScope --------------------------------------------------------------------------------

void TzkSqlOrderByScope::Add(std::string_view name) {
  // names_ stays sorted by zkCompareTextAscii. FieldNumberOf searches with the same comparison, so
  // the two must change together.
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const auto& entry, std::string_view n) { return zkCompareTextAscii(entry.first, n) < 0; });
  // The counter advances for a duplicate too, so later names keep their true positions: adding A,
  // B, A, C stores A=0, B=1, C=3, and the second A is dropped.
  const int32_t position = added_++;
  if (it != names_.end() && zkSameTextAscii(it->first, name)) return;
  names_.insert(it, {std::string(name), position});
}

int32_t TzkSqlOrderByScope::FieldNumberOf(std::string_view name, bool raise) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const auto& entry, std::string_view n) { return zkCompareTextAscii(entry.first, n) < 0; });
  // The number is the zero-based position counted by Add. An unknown name gives -1, or an
  // exception when `raise` is set.
  if (it != names_.end() && zkSameTextAscii(it->first, name)) return it->second;
  if (raise) throw Exception(zkFormat(SSqlUnknownOrderColumn, std::string(name)));
  return -1;
}

// ---- TzkSqlExecParm ------------------------------------------------------------------------------------

TzkSqlExecParm::TzkSqlExecParm(std::unique_ptr<TzkSqlSimpleExpression> expression)
    : expression_(std::move(expression)) {}

TzkSqlExecParm::~TzkSqlExecParm() = default;

// The expression must not be null: this and the methods below dereference it without a test.
bool TzkSqlExecParm::ReferencesTable(const std::string& name) { return expression_->ReferencesTable(name); }

bool TzkSqlExecParm::ReferencesColumn(const std::string& table, const std::string& column) {
  return expression_->ReferencesColumn(table, column);
}

TzkWideString TzkSqlExecParm::GetSQLText() const { return zkSqlNodeText16(*expression_); }

void TzkSqlExecParm::Unprepare() { expression_->Unprepare(); }

// ---- TzkSqlAggregateList ---------------------------------------------------------------------------------

bool TzkSqlAggregateList::NeedsGroupScan(TzkSqlContext*, const std::string& firstGroupColumn) const {
  // The answer is false only if each aggregate is a non-DISTINCT COUNT of either * or the bare
  // first group column; an empty list also gives false. A SUM, for instance, returns true at the
  // first test.
  for (TzkSqlAggregate* aggregate : items_) {
    if (aggregate->Function != afCount || aggregate->Distinct) return true;
    if (!aggregate->Argument) continue;  // COUNT(*)
    TzkSqlSimpleExpression* e = aggregate->Argument.get();
    std::string qualifier, name;
    // The tests run left to right, so the counts are known to be 1 before term 0 and factor 0 are
    // used, and GetColumnName fills `name` only after IsColumn has agreed.
    if (e->GetTermCount() != 1 || e->GetTerm(0)->GetFactorCount() != 1 ||
        !e->GetTerm(0)->GetFactor(0)->IsColumn() || !e->GetTerm(0)->GetFactor(0)->GetColumnName(qualifier, name))
      return true;
    // The comparison is exact, so a name differing only in letter case asks for the scan. The
    // qualifier is not compared.
    if (name != firstGroupColumn) return true;
  }
  return false;
}

// ---- Registration ----------------------------------------------------------------------------------------

namespace {

// In stream-registry order.
const std::vector<const TzkSqlNode::TClass*>& QueryClasses() {
  // Built once, on the first call, and shared by registration and unregistration, so a class added
  // here is covered by both.
  static const std::vector<const TzkSqlNode::TClass*> classes = {
      &TzkSqlGroupColumn::StaticClassInfo(),
      &TzkSqlGroupColumnList::StaticClassInfo(),
      &TzkSqlJoinTableExp::StaticClassInfo(),
      &TzkSqlNonJoinTableExp::StaticClassInfo(),
      &TzkSqlNonJoinTablePrimary::StaticClassInfo(),
      &TzkSqlNonJoinTableTerm::StaticClassInfo(),
      &TzkSqlOrderColumn::StaticClassInfo(),
      &TzkSqlOrderItem::StaticClassInfo(),
      &TzkSqlOrderList::StaticClassInfo(),
      &TzkSqlSELECT::StaticClassInfo(),
      &TzkSqlSelection::StaticClassInfo(),
      &TzkSqlSelectionList::StaticClassInfo(),
      &TzkSqlTableExp::StaticClassInfo(),
      &TzkSqlTableRef::StaticClassInfo(),
      &TzkSqlTableRefList::StaticClassInfo(),
      &TzkSqlUsingItem::StaticClassInfo(),
      &TzkSqlUsingList::StaticClassInfo(),
      &TzkSqlValueItem::StaticClassInfo(),
      &TzkSqlValueList::StaticClassInfo(),
      &TzkSqlValueListList::StaticClassInfo(),
  };
  return classes;
}

}  // namespace

void zksqlTableExpRegisterClasses() {
  for (const TzkSqlNode::TClass* cls : QueryClasses()) zkRegisterPSMClass(*cls);
}

// Unregisters what the start registered, so the library can start again in
// the same process.
void zksqlTableExpUnregisterClasses() noexcept {
  // If nothing was registered before, this call builds the list itself. The function is noexcept,
  // so an exception escaping from here would terminate the process.
  for (const TzkSqlNode::TClass* cls : QueryClasses()) zkUnregisterPSMClass(*cls);
}
