// The SELECT node and its ORDER BY nodes: fields, copy, comparison,
// stream, SQL text and the root-node operations that need no preparation.
#include <algorithm>
#include <string_view>

#include "zkllStringList.h"
#include "zkSQLTok.h"
#include "zkllFormat.h"
#include "zkllUtils.h"
#include "zksqlBlock.h"
#include "zksqlCast.h"
#include "zksqlCondExp.h"
#include "zksqlDataManip.h"
#include "zksqlFieldRef.h"
#include "zksqlGroupColumn.h"
#include "zksqlNodeStream.h"
#include "zksqlProxies.h"
#include "zksqlPSM.h"
#include "zksqlTableExp.h"
#include "zksqlViews.h"

namespace {

// Shared exit for stream values outside the range their field accepts: a presence byte, a TOP
// number, a position or a null behaviour. Several fields are assigned before they are tested, so a
// node whose load ended here is half filled and must be dropped.
[[noreturn]] void SelectRaiseReadError() { throw EReadError("Stream read error"); }

// A child slot whose node class does not exist yet (GROUP BY, JOIN, the
// routine call): a stream that fills it names a class that is either not
// registered or of the wrong kind.
[[maybe_unused]] std::unique_ptr<TzkSqlNode> SelectReadReservedChild(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
  if (node) throw EInvalidCast("Invalid class typecast");
  return node;
}

// One presence byte decides: 0 gives a null pointer, 1 is followed by a node of class T, and 2 to
// 255 raise the read error before any node is read. The optional clauses written with
// WriteOptionalNode come back through here.
template <class T>
std::unique_ptr<T> SelectReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  const uint8_t present = reader.ReadByte();
  if (present > 1) SelectRaiseReadError();
  return present ? reader.ReadNodeAs<T>(parent) : nullptr;
}


bool CondReferencesTable(TzkSqlCondExp* cond, const std::string& name);
bool CondReferencesColumn(TzkSqlCondExp* cond, const std::string& table, const std::string& column);
bool CondIsCorrelated(TzkSqlCondExp* cond, TzkSqlContext* context);

// Walks each term and each factor of the condition and stops at the first predicate for which test
// answers true. A null condition counts as no match, so callers hand over Where.get() or
// Having.get() untested; factors without a predicate are passed over.
template <class F>
bool AnyPredicate(TzkSqlCondExp* cond, F&& test) {
  if (!cond) return false;
  for (int32_t t = 0; t < cond->GetTermCount(); ++t) {
    TzkSqlCondTerm* term = cond->GetTerm(t);
    for (int32_t f = 0; f < term->GetFactorCount(); ++f)
      if (TzkSqlCP* p = term->GetFactor(f)->Predicate(); p && test(*p)) return true;
  }
  return false;
}

bool CondReferencesTable(TzkSqlCondExp* cond, const std::string& name) {
  return AnyPredicate(cond, [&](TzkSqlCP& p) { return p.ReferencesTable(name); });
}
bool CondReferencesColumn(TzkSqlCondExp* cond, const std::string& table, const std::string& column) {
  return AnyPredicate(cond, [&](TzkSqlCP& p) { return p.ReferencesColumn(table, column); });
}
bool CondIsCorrelated(TzkSqlCondExp* cond, TzkSqlContext* context) {
  return AnyPredicate(cond, [&](TzkSqlCP& p) { return p.IsCorrelated(context); });
}

}  // namespace

// ---- TzkSqlOrderColumn ----------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlOrderColumn::StaticClassInfo() noexcept {
  // Built at the first call and kept for the whole run. Equals compares class records by address,
  // so the record must stay this one object; asking for the base class record in the initializer
  // makes that one exist first.
  static const TClass info("TzkSqlOrderColumn", &TzkSqlBaseColumn::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlOrderColumn>);
  return info;
}

void TzkSqlOrderColumn::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlOrderColumn>(source);
  table_.Assign(other.table_);
  column_.Assign(other.column_);
}

// The copy takes its parent from the argument and its content from Assign. A field added to the
// class has to be added to Assign too, or clones lose it.
std::unique_ptr<TzkSqlNode> TzkSqlOrderColumn::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlOrderColumn>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlOrderColumn::Equals(const TzkSqlNode& other) const {
  // Only the exact class passes, so the static_cast below is valid and a node of a derived class
  // is unequal even when both names agree.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlOrderColumn&>(other);
  return zkSameTextAscii(GetTableName(), o.GetTableName()) && zkSameTextAscii(GetColumnName(), o.GetColumnName());
}

// Replaces text instead of appending to it and starts with a blank: table T and column B give "
// T.B", and an empty table name gives " B".
void TzkSqlOrderColumn::EmitSQL(TzkWideString& text) const {
  std::string sql = " ";
  if (const std::string qualifier = GetTableName(); !qualifier.empty()) sql += qualifier + ".";
  sql += GetColumnName();
  text = zkStringToWideString(sql);
}

void TzkSqlOrderColumn::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

std::string TzkSqlOrderColumn::GetQualifiedName() const {
  std::string name = GetColumnName();
  // Quotes go around the column name before the qualifier is put in front, so they never enclose
  // the dot: T and Unit Price become T."Unit Price". A reserved word is quoted in the same way.
  if (name.find(' ') != std::string::npos || zkIsReservedWordA(name)) name = "\"" + name + "\"";
  if (const std::string qualifier = GetTableName(); !qualifier.empty()) name = qualifier + "." + name;
  return name;
}

// ---- TzkSqlOrderItem ---------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlOrderItem::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlOrderItem", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlOrderItem>);
  return info;
}

TzkSqlOrderItem::~TzkSqlOrderItem() = default;

uint32_t TzkSqlOrderItem::GetLocaleID() {
  // Zero means not resolved yet. The first call that finds a collation name looks it up and stores
  // the number for later calls; without a name the result stays 0. An unknown name throws before
  // the assignment, so the next call tries again.
  if (LocaleID == 0) {
    const std::string name = CollationName.Get();
    if (!name.empty()) {
      const TzkLCID id = zkLocaleFromName(name);
      // Two tests because -1 looks different by type: if TzkLCID is an unsigned 32-bit type, it
      // widens to 4294967295 and misses the first comparison, while the second still matches it.
      if (static_cast<int64_t>(id) == -1 || id == static_cast<TzkLCID>(-1))
        throw Exception(zkFormat(SSqlUnknownCollation, name));
      LocaleID = static_cast<uint32_t>(id);
    }
  }
  return LocaleID;
}

// False means the question cannot be answered, because an unqualified column may belong to the
// table or to another one. A position item and a column of another table give true and add
// nothing.
bool TzkSqlOrderItem::CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) const {
  if (!Column) return true;
  const std::string qualifier = Column->GetTableName();
  if (qualifier.empty()) return false;
  if (zkSameTextAscii(qualifier, table)) names.push_back(Column->GetColumnName());
  return true;
}

void TzkSqlOrderItem::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlOrderItem>(source);
  Column = CloneChildAs(other.Column.get());
  // The name travels along with LocaleID, so a copy taken before GetLocaleID has run can still
  // resolve its collation by itself.
  CollationName.Assign(other.CollationName);
  Position = other.Position;
  Descending = other.Descending;
  CompareFlags = CloneChildAs(other.CompareFlags.get());
  IgnoreCase = other.IgnoreCase;
  LocaleID = other.LocaleID;
  NullBehaviour = other.NullBehaviour;
}

std::unique_ptr<TzkSqlNode> TzkSqlOrderItem::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlOrderItem>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlOrderItem::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlOrderItem&>(other);
  return Descending == o.Descending && Position == o.Position && zkSqlNodesEqual(Column.get(), o.Column.get()) &&
         IgnoreCase == o.IgnoreCase && zkSqlNodesEqual(CompareFlags.get(), o.CompareFlags.get()) &&
         LocaleID == o.LocaleID && NullBehaviour == o.NullBehaviour;
}

// A position item has no column node; it is stored as a column with empty
// qualifier and name, and such a column reads back as a position item.
void TzkSqlOrderItem::LoadFromPSM(TzkSqlPSMReader& reader) {
  Column = reader.ReadNodeAs<TzkSqlOrderColumn>(this);
  if (Column->GetTableName().empty() && Column->GetColumnName().empty()) Column.reset();
  // From here on the reads must keep the order in which SaveToPSM writes: the values are told
  // apart by their place alone, so a field moved or added on one side must be moved or added on
  // the other.
  Descending = reader.ReadBoolean();
  Position = reader.ReadInteger();
  if (Position < 0) SelectRaiseReadError();
  IgnoreCase = reader.ReadBoolean();
  CompareFlags = SelectReadOptionalAs<TzkSqlCompareFlags>(reader, this);
  // Stored as a signed 32-bit integer and cast back here, which loses nothing: 4294967295 is
  // written as -1 and returns as 4294967295.
  LocaleID = static_cast<uint32_t>(reader.ReadInteger());
  const int32_t nulls = reader.ReadInteger();
  // Checked as a plain integer before the cast, so that NullBehaviour only receives values between
  // nbTop and nbFilterNonNull; EmitSQL picks an array entry by it.
  if (nulls < nbTop || nulls > nbFilterNonNull) SelectRaiseReadError();
  NullBehaviour = static_cast<TzkNullBehaviour>(nulls);
  CollationName.Set(reader.ReadString());
}

void TzkSqlOrderItem::SaveToPSM(TzkSqlPSMWriter& writer) const {
  if (Column) {
    writer.WriteNode(*Column);
  } else {
    // The loader reads this node without a presence byte, so something has to be written even for
    // a position item. The placeholder lives on the stack for the length of the write; the
    // const_cast only serves the constructor, which takes a non-const parent.
    TzkSqlOrderColumn empty(const_cast<TzkSqlOrderItem*>(this));
    writer.WriteNode(empty);
  }
  writer.WriteBoolean(Descending);
  writer.WriteInteger(Position);
  writer.WriteBoolean(IgnoreCase);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(static_cast<int32_t>(LocaleID));
  writer.WriteInteger(NullBehaviour);
  writer.WriteString(CollationName.Get());
}

void TzkSqlOrderItem::EmitSQL(TzkWideString& text) const {
  // This part must come first, since the column's EmitSQL overwrites text while everything below
  // appends to it. Position 2, descending, with null behaviour 0 and nothing else set gives " 2
  // DESC NULLS FIRST".
  if (Column) {
    Column->EmitSQL(text);
  } else {
    std::string position(1, ' ');
    position.append(std::to_string(Position));
    text = zkStringToWideString(position);
  }
  text += Descending ? u" DESC" : u" ASC";
  if (LocaleID != 0) text += zkStringToWideString(" LOCALE " + std::to_string(LocaleID));
  if (IgnoreCase) text += u" IGNORE CASE";
  if (CompareFlags) {
    // A string of its own for the flags: EmitSQL of the nodes here assigns to its argument, and
    // passing text directly would risk losing the column and direction already in it.
    TzkWideString flags;
    CompareFlags->EmitSQL(flags);
    text += flags;
  }
  static constexpr const char16_t* kNulls[] = {u" NULLS FIRST", u" NULLS LAST", u" NULLS AS ASCEND", u" NO NULLS",
                                               u" NULLS ONLY"};
  // The enum's numeric value picks the entry, so the array must follow the order of
  // TzkNullBehaviour. The min keeps a larger value on the entry of nbFilterNonNull.
  text += kNulls[std::min<int>(NullBehaviour, nbFilterNonNull)];
}

void TzkSqlOrderItem::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Column) Column->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlOrderList ------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlOrderList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlOrderList", &TzkSqlNodeList::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlOrderList>);
  return info;
}

TzkSqlNode* TzkSqlOrderList::Add(std::unique_ptr<TzkSqlNode> node) {
  // Admits order items and classes derived from them, which lets CollectColumnsOfTable call item
  // methods without testing. The node must not be null; a refused one is destroyed with the
  // argument as the exception leaves.
  if (!node->InheritsFrom(TzkSqlOrderItem::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return TzkSqlNodeList::Add(std::move(node));
}

std::unique_ptr<TzkSqlNode> TzkSqlOrderList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlOrderList>(parent);
  copy->Assign(*this);
  return copy;
}

// Stops at the first item that cannot tell. For ORDER BY T.A, B and table T, A is already in names
// when the unqualified B returns false, so names is only meaningful after true.
bool TzkSqlOrderList::CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!GetItem(i)->CollectColumnsOfTable(table, names)) return false;
  return true;
}

// ---- TzkSqlSELECT ------------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlSELECT::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlSELECT", &TzkSqlColumnListOwner::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlSELECT>);
  return info;
}

// FromList exists from construction on and is used throughout without a null test, whereas a null
// SelectList, Where, GroupBy, Having or OrderBy means the clause is absent. Code that replaces
// FromList must put another list in its place.
TzkSqlSELECT::TzkSqlSELECT(TzkSqlNode* parent)
    : TzkSqlColumnListOwner(parent),
      FromList(std::make_unique<TzkSqlTableRefList>(this)),
      openedTables_(std::make_unique<TzkInternalTableRefList>()),
      orderByScope_(std::make_unique<TzkSqlOrderByScope>()) {}

TzkSqlSELECT::~TzkSqlSELECT() {
  // Before anything goes: a close request of another thread may have read
  // a callback of this query's tables (or of a sub-query's).
  RefuseReleasesBelow();
  orderByScope_.reset();
  {
    TzkSqlUseGuard use(*this);
    // The stars are not put back into a select list that goes next.
    DoUnprepare(false, true);
  }
  // The opened-table entries go before the clauses whose tables they name.
  openedTables_.reset();
  FreeClauses();
  FromList.reset();
  // openedTables_ is null by now, so FreeResult skips its Holds test and really destroys the table
  // instead of only marking it stale.
  FreeResult();
}

// Leaves FromList alone, because other methods use it untested; Assign and LoadFromPSM replace it
// themselves after calling this.
void TzkSqlSELECT::FreeClauses() noexcept {
  starExpansions_.clear();  // the stars taken out of the list go first
  SelectList.reset();
  Where.reset();
  GroupBy.reset();
  Having.reset();
  OrderBy.reset();
}

void TzkSqlSELECT::SetKeptResult(std::unique_ptr<TzkSqlTableProxy> result) {
  // The assignment destroys the former table at once, without the Holds test FreeResult makes, so
  // no opened-table entry may still name it. The lines below stamp the new one with a build count
  // and the current execution number and clear the stale mark.
  result_ = std::move(result);
  ++resultBuilds_;
  resultExecution_ = ExecutionNumber();
  resultStale_ = false;
}

void TzkSqlSELECT::FreeResult() noexcept {
  // ExecutionNumber returns 0 when the query has no block, so 0 could pass for a real execution;
  // -1 marks these two as belonging to none.
  memberSetExecution_ = -1;
  fewRowsExecution_ = -1;
  if (result_ && openedTables_ && openedTables_->Holds(result_.get())) {
    // An enclosing row builder still reads it through an opened-table
    // entry: rebuilt in place at its next use instead.
    resultStale_ = true;
    // result_ is still set after this return. Code that runs after FreeResult has to look at
    // resultStale_ and may not take a non-null pointer for a current result.
    return;
  }
  result_.reset();
  resultStale_ = false;
}

bool TzkSqlSELECT::HasExposedName(const std::string& name) const {
  return std::any_of(exposedNames_.begin(), exposedNames_.end(),
                     [&](const auto& entry) { return zkSameTextAscii(entry.first, name); });
}

void TzkSqlSELECT::AddExposedName(const std::string& name, int32_t index) {
  // Raised before anything is added, so a refused name leaves the list unchanged. Names count as
  // duplicates by the same comparison that HasExposedName uses for lookups.
  if (HasExposedName(name)) throw EStringListError("Duplicates not allowed");
  exposedNames_.emplace_back(name, index);
}

// ---- Log and context ----

void TzkSqlSELECT::Log(const std::string& text) const {
  // Without an enclosing block the text is dropped silently, as it is when the block does not log.
  // IsLogging makes the same test, for callers that want to know before they compose a text.
  if (TzkSqlBlock* block = GetBlock(); block && block->Logging()) block->Log(text);
}

void TzkSqlSELECT::LogVerbose(const std::string& text) const {
  if (TzkSqlBlock* block = GetBlock(); block && block->Verbose()) block->LogVerbose(text);
}

bool TzkSqlSELECT::IsLogging() const {
  TzkSqlBlock* block = GetBlock();
  return block && block->Logging();
}

bool TzkSqlSELECT::IsVerbose() const {
  TzkSqlBlock* block = GetBlock();
  return block && block->Verbose();
}

uint8_t TzkSqlSELECT::Ancestry() const {
  // The answer is worked out once and kept. kAncestryKnown is part of it, so a query with no
  // matching ancestor is remembered too. Moving the node under another parent after the first call
  // would leave the old flags in place.
  if (ancestry_ & kAncestryKnown) return ancestry_;
  // What an ancestor of each of these exact classes (not their derived
  // classes) makes of the SELECT. Class records compare by address: one
  // record per class name.
  struct TKind {
    const TzkClassInfo* Class;
    uint8_t Flags;
  };
  static const TKind kinds[] = {
      {&TzkSqlSELECT::StaticClassInfo(), kAncestorNested},
      {&TzkSqlUPDATE::StaticClassInfo(), kAncestorNested | kAncestorDataChange},
      {&TzkSqlDELETE::StaticClassInfo(), kAncestorNested | kAncestorDataChange},
      {&TzkSqlINSERT::StaticClassInfo(), kAncestorNested | kAncestorDataChange},
      {&TzkSqlCREATETRIGGER::StaticClassInfo(), kAncestorNested | kAncestorRoutineOrLoop},
      {&TzkSqlCREATEPROC::StaticClassInfo(), kAncestorRoutineOrLoop},
      {&TzkSqlCREATEFUNC::StaticClassInfo(), kAncestorRoutineOrLoop},
      {&TzkSqlWHILE::StaticClassInfo(), kAncestorRoutineOrLoop | kAncestorLoop | kAncestorLoopOrSet},
      {&TzkSqlREPEAT::StaticClassInfo(), kAncestorRoutineOrLoop | kAncestorLoop | kAncestorLoopOrSet},
      {&TzkSqlSETStatement::StaticClassInfo(), kAncestorLoopOrSet},
      {&TzkSqlCREATEVIEW::StaticClassInfo(), kAncestorView},
  };
  const auto flags = [](const TzkSqlNode* node) -> uint8_t {
    if (!node) return 0;
    const TzkClassInfo* cls = &node->ClassInfo();
    for (const TKind& kind : kinds)
      if (kind.Class == cls) return kind.Flags;
    return 0;
  };
  // Flags add up along the way to the root: a SELECT inside a WHILE inside a CREATEPROC ends with
  // kAncestorRoutineOrLoop, kAncestorLoop and kAncestorLoopOrSet, and one inside an INSERT with
  // kAncestorNested and kAncestorDataChange.
  uint8_t found = kAncestryKnown;
  const TzkSqlNode* rootSeen = nullptr;
  for (const TzkSqlNode* p = Parent(); p; p = p->Parent()) {
    found |= flags(p);
    // Under a loop or a data change also when the root statement owning an
    // ancestor is one (ancestors in a row share their owner root: each
    // root is asked once).
    if (const TzkSqlNode* root = p->OwnerRoot(); root != rootSeen) {
      rootSeen = root;
      // The mask lets only two flags through. An UPDATE met solely as an owner root makes the
      // query one under a data change, but not a nested one.
      found |= flags(root) & (kAncestorLoopOrSet | kAncestorDataChange);
    }
    // Only the nearest block is kept, since the walk goes outward and a block already found is not
    // replaced. ExecutionNumber depends on this by-product.
    if (!executionBlock_)
      if (const auto* block = zkSqlNodeAs<TzkSqlBlock>(p)) executionBlock_ = block;
  }
  ancestry_ = found;
  return found;
}

bool TzkSqlSELECT::IsNested() const { return (Ancestry() & kAncestorNested) != 0; }
bool TzkSqlSELECT::IsInRoutineOrLoop() const { return (Ancestry() & kAncestorRoutineOrLoop) != 0; }
bool TzkSqlSELECT::IsInLoop() const { return (Ancestry() & kAncestorLoop) != 0; }
bool TzkSqlSELECT::IsInView() const { return (Ancestry() & kAncestorView) != 0; }
bool TzkSqlSELECT::IsUnderLoopOrSet() const { return (Ancestry() & kAncestorLoopOrSet) != 0; }
bool TzkSqlSELECT::IsUnderDataChange() const { return (Ancestry() & kAncestorDataChange) != 0; }

int64_t TzkSqlSELECT::ExecutionNumber() const {
  // Called for its side effect: executionBlock_ is filled in by the ancestor walk, and without it
  // the first call would return 0 even inside a block.
  static_cast<void>(Ancestry());
  return executionBlock_ ? executionBlock_->ExecutionCount() : 0;
}

bool TzkSqlSELECT::IsSubqueryOperand() const {
  const TzkSqlNode* p = Parent();
  if (!p) return false;
  // Only the direct parent is asked, by exact class name. A class derived from one of these has
  // another name and does not count, and a renamed class must be changed here as well.
  const std::string_view name = p->ClassInfo().Name();
  return name == "TzkSqlFacSub" || name == "TzkSqlAllOrAnyClause" || name == "TzkSqlCPExists" ||
         name == "TzkSqlCPUnique" || name == "TzkSqlCPMatch" || name == "TzkSqlInSub";
}

// An absent clause counts as answered. False from one clause ends the walk with the names of
// earlier clauses already added, so the caller may use names only after true.
bool TzkSqlSELECT::CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) {
  if (SelectList && !SelectList->CollectColumnsOfTable(table, names)) return false;
  if (Where && !zkSqlCollectColumnsOfTable(*Where, table, names)) return false;
  if (Having && !zkSqlCollectColumnsOfTable(*Having, table, names)) return false;
  if (OrderBy && !OrderBy->CollectColumnsOfTable(table, names)) return false;
  return true;
}

bool TzkSqlSELECT::UsesTemporaryTable() { return FromList->UsesTemporaryTable(); }

bool TzkSqlSELECT::OwnsTableProxy(const TzkSqlTableProxy* table) {
  // The null test matters because result_ is often null as well; without it a null table would
  // match a query that keeps no result.
  return (table && table == result_.get()) || FromList->UsesTable(table);
}

std::string TzkSqlSELECT::GetResultColumnName(const std::string& fieldName, const TzkSqlTableProxy* table) {
  if (!SelectList) return fieldName;
  for (int32_t i = 0; i < SelectList->GetCount(); ++i) {
    TzkSqlSelection* item = SelectList->GetItem(i);
    TzkSqlSimpleExpression* e = item->Expression.get();
    // Only an item that is a single factor can stand for a column. A + 1 has two terms and A * 2
    // has two factors in one term, so both are passed over.
    if (!e || e->GetTermCount() != 1 || e->GetTerm(0)->GetFactorCount() != 1) continue;
    std::string qualifier, name;
    if (!e->GetTerm(0)->GetFactor(0)->GetColumnName(qualifier, name)) continue;
    if (!zkSameTextAscii(name, fieldName)) continue;
    // An unqualified item matches by name alone. T.A matches only when a table is given and its
    // name is T, so a call without a table never finds qualified items.
    if (!qualifier.empty() && !(table && zkSameTextAscii(qualifier, table->GetTableName()))) continue;
    // A signed column (-b, -(b)) is named after the column but runs the
    // other way: the column's key cannot order it, nor, unnamed, any
    // result column of that name.
    if (e->GetTerm(0)->GetFactor(0)->Negated) return std::string();
    // A match without an alias does not end the search: for SELECT B, B AS X the field B comes
    // back as X. If no alias turns up, the field name itself is returned below.
    if (item->Alias) return item->Alias->GetName();
  }
  return fieldName;
}

// ---- Node operations ----

void TzkSqlSELECT::Assign(const TzkSqlNode& source) {
  // Takes over what defines the query. The source's kept result, opened tables and preparation
  // stay with the source, so a clone has to be prepared on its own.
  const auto& other = AssignSource<TzkSqlSELECT>(source);
  FreeClauses();
  Distinct = other.Distinct;
  distinctForKeyWalk_ = other.distinctForKeyWalk_;
  TopCount = other.TopCount;
  TopStart = other.TopStart;
  TopPercent = other.TopPercent;
  SelectList = CloneChildAs(other.SelectList.get());
  FromList = std::make_unique<TzkSqlTableRefList>(this);
  FromList->Assign(*other.FromList);
  Where = CloneChildAs(other.Where.get());
  GroupBy = CloneChild(other.GroupBy.get());
  Having = CloneChildAs(other.Having.get());
  OrderBy = CloneChildAs(other.OrderBy.get());
  intoTable_.Assign(other.intoTable_);
  intoDatabase_.Assign(other.intoDatabase_);
}

std::unique_ptr<TzkSqlNode> TzkSqlSELECT::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlSELECT>(parent);
  copy->Assign(*this);
  return copy;
}

// TOP takes part: the condition rewrites drop a factor equal to another,
// and two sub-queries differing only in TOP answer differently.
bool TzkSqlSELECT::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlSELECT&>(other);
  // The plain values stand first, so two queries that differ in TOP or DISTINCT are told apart
  // without walking their clause trees.
  return Distinct == o.Distinct && TopCount == o.TopCount && TopStart == o.TopStart && TopPercent == o.TopPercent &&
         zkSameTextAscii(GetIntoTableName(), o.GetIntoTableName()) &&
         zkSameTextAscii(GetIntoDatabaseName(), o.GetIntoDatabaseName()) &&
         zkSqlNodesEqual(SelectList.get(), o.SelectList.get()) && zkSqlNodesEqual(FromList.get(), o.FromList.get()) &&
         zkSqlNodesEqual(Where.get(), o.Where.get()) && zkSqlNodesEqual(GroupBy.get(), o.GroupBy.get()) &&
         zkSqlNodesEqual(Having.get(), o.Having.get()) && zkSqlNodesEqual(OrderBy.get(), o.OrderBy.get());
}

void TzkSqlSELECT::LoadFromPSM(TzkSqlPSMReader& reader) {
  FreeClauses();
  Distinct = reader.ReadBoolean();
  TopCount = reader.ReadInteger();
  // Version 1 stored 0 for "no TOP".
  if (reader.GetVersion() < 2 && TopCount == 0) TopCount = -1;
  // -1 is the one negative value allowed and means no TOP, or no start for TopStart. From version
  // 2 on a stored 0 stays 0, a real TOP 0 that EmitSQL writes out.
  if (TopCount < -1) SelectRaiseReadError();
  TopStart = reader.ReadInteger();
  if (TopStart < -1) SelectRaiseReadError();
  TopPercent = reader.ReadBoolean();
  SelectList = SelectReadOptionalAs<TzkSqlSelectionList>(reader, this);
  intoTable_.Set(reader.ReadString());
  intoDatabase_.Set(reader.ReadString());
  // Read without a presence byte, matching WriteNode in SaveToPSM, because a SELECT always has a
  // table list; the clauses after it are optional and carry the byte.
  FromList = reader.ReadNodeAs<TzkSqlTableRefList>(this);
  Where = SelectReadOptionalAs<TzkSqlCondExp>(reader, this);
  GroupBy = SelectReadOptionalAs<TzkSqlGroupColumnList>(reader, this);
  Having = SelectReadOptionalAs<TzkSqlCondExp>(reader, this);
  OrderBy = SelectReadOptionalAs<TzkSqlOrderList>(reader, this);
}

void TzkSqlSELECT::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // LoadFromPSM reads these values in this very order, with the INTO names between select list and
  // FROM. A change here needs the same change there, and a version test if older streams must
  // still load, as for TopCount.
  writer.WriteBoolean(Distinct);
  writer.WriteInteger(TopCount);
  writer.WriteInteger(TopStart);
  writer.WriteBoolean(TopPercent);
  writer.WriteOptionalNode(SelectList.get());
  writer.WriteString(GetIntoTableName());
  writer.WriteString(GetIntoDatabaseName());
  writer.WriteNode(*FromList);
  writer.WriteOptionalNode(Where.get());
  writer.WriteOptionalNode(GroupBy.get());
  writer.WriteOptionalNode(Having.get());
  writer.WriteOptionalNode(OrderBy.get());
}

void TzkSqlSELECT::EmitSQL(TzkWideString& text) const {
  text = u"SELECT";
  if (Distinct) text += u" DISTINCT";
  // The start is written only along with a TOP. TopCount 10 with TopPercent set and TopStart 5
  // gives " TOP 10 PERCENT, 5"; TopStart -1 leaves out the last part.
  if (TopCount >= 0) {
    text += zkStringToWideString(" TOP " + std::to_string(TopCount));
    if (TopPercent) text += u" PERCENT";
    if (TopStart != -1) text += zkStringToWideString(", " + std::to_string(TopStart));
  }
  TzkWideString part;
  if (SelectList) SelectList->EmitSQL(part);
  // True as well for an empty string, which is what a missing select list leaves in part, so both
  // that and a list that yields only blanks are written as a star.
  const bool blank = std::all_of(part.begin(), part.end(), [](char16_t c) { return c <= u' '; });
  text += blank ? TzkWideString(u" *") : part;
  if (const std::string into = GetIntoTableName(); !into.empty()) {
    text += u" INTO ";
    if (const std::string db = GetIntoDatabaseName(); !db.empty()) text += zkStringToWideString(db + ".");
    text += zkStringToWideString(into);
  }
  // Each clause overwrites part, so it must be appended before the next one is asked. No blank
  // follows FROM, WHERE, GROUP BY or HAVING here, so the text of these children has to begin with
  // one.
  FromList->EmitSQL(part);
  text += u" FROM" + part;
  if (Where) {
    Where->EmitSQL(part);
    text += u" WHERE" + part;
  }
  if (GroupBy) {
    GroupBy->EmitSQL(part);
    text += u" GROUP BY" + part;
  }
  if (Having) {
    Having->EmitSQL(part);
    text += u" HAVING" + part;
  }
  if (OrderBy) {
    OrderBy->EmitSQL(part);
    text += u" ORDER BY " + part;
  }
}

void TzkSqlSELECT::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // With includeQueries false the query hides itself and everything below it. A walk over one
  // query's WHERE therefore passes by the columns and predicates of its sub-queries.
  if (!includeQueries) return;
  callback(userData, this, data);
  if (SelectList) SelectList->EnumerateNodes(callback, userData, data, includeQueries);
  FromList->EnumerateNodes(callback, userData, data, includeQueries);
  if (Where) Where->EnumerateNodes(callback, userData, data, includeQueries);
  if (GroupBy) GroupBy->EnumerateNodes(callback, userData, data, includeQueries);
  if (Having) Having->EnumerateNodes(callback, userData, data, includeQueries);
  if (OrderBy) OrderBy->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- Root-node operations ----

// New parameter values make the kept result stale; it is rebuilt in place
// at its next use (an enclosing row builder may still range over it).
void TzkSqlSELECT::ParamsChanged() {
  TzkSqlColumnListOwner::ParamsChanged();
  if (result_) resultStale_ = true;
  memberSetExecution_ = -1;
  fewRowsExecution_ = -1;
  // New values of the same types keep the preparation; only a different number of parameters or a
  // changed type discards it. The comparison is made against the list NoteParamTypes recorded.
  if (Prepared && ParamTypesMoved()) Unprepare();
}

void TzkSqlSELECT::NoteParamTypes() {
  // The snapshot holds one number per parameter, with -1 for a missing entry, and is empty without
  // a block. ParamTypesMoved must encode the current state in the same way.
  preparedParamTypes_.clear();
  const TzkSqlBlock* block = GetBlock();
  for (int32_t i = 0; block && i < block->ParamCount(); ++i) {
    const TVariantListEntry* entry = block->ParamEntry(i);
    preparedParamTypes_.push_back(entry ? static_cast<int32_t>(entry->FieldType) : -1);
  }
}

bool TzkSqlSELECT::ParamTypesMoved() const {
  const TzkSqlBlock* block = GetBlock();
  const int32_t count = block ? block->ParamCount() : 0;
  // The sizes are compared first, which also keeps the index below within the recorded list. Two
  // parameters now against one recorded count as moved at once.
  if (static_cast<size_t>(count) != preparedParamTypes_.size()) return true;
  for (int32_t i = 0; i < count; ++i) {
    const TVariantListEntry* entry = block->ParamEntry(i);
    if ((entry ? static_cast<int32_t>(entry->FieldType) : -1) != preparedParamTypes_[static_cast<size_t>(i)]) return true;
  }
  return false;
}

namespace {

// Every predicate of the condition may serve as a filter (an EXISTS or IN
// predicate answers for its own query).
void CollectInvalidFilterPredicate(void* userData, TzkSqlNode* node, void*) {
  // The flag is only ever set to false, so one unfit predicate decides the answer whatever the
  // later ones say.
  if (node->ClassInfo().InheritsFrom(TzkSqlCP::StaticClassInfo()) && !static_cast<TzkSqlCP*>(node)->IsValidFilter())
    *static_cast<bool*>(userData) = false;
}

}  // namespace

// A stand-alone filter (or CHECK) is a WHERE whose every predicate may be
// evaluated over one record alone.
bool TzkSqlSELECT::IsValidFilter() {
  if (!Where) return false;
  // Starts as true, so a WHERE in which the walk meets no predicate of this query passes as a
  // valid filter, while a query without WHERE has already been refused.
  bool valid = true;
  Where->EnumerateNodes(&CollectInvalidFilterPredicate, &valid, nullptr, false);
  return valid;
}

void TzkSqlSELECT::BindFilter(TzkSqlContext* context) {
  // A missing WHERE is simply ignored here, whereas EvaluateFilter and GetFilterValue raise an
  // exception for it.
  if (Where) Where->BindLocale(context);
}

uint8_t TzkSqlSELECT::EvaluateFilter(TzkSqlContext* context) {
  if (!Where) throw Exception(SSqlNoWhereClause);
  // The kept result is not used for filter evaluation.
  FreeResult();
  // The three outcomes are kept apart: whatever is neither stTrue nor stFalse becomes
  // zkTruthUnknown, so a comparison with NULL is not reported as false.
  switch (Where->Evaluate(context)) {
    case stTrue:
      return zkTruthTrue;
    case stFalse:
      return zkTruthFalse;
    default:
      return zkTruthUnknown;
  }
}

void TzkSqlSELECT::GetFilterValue(TzkSqlContext* context, TzkVariant& value) {
  if (!Where) throw Exception(SSqlNoWhereClause);
  Where->GetValue(context, value);
}


bool TzkSqlSELECT::ReferencesTableOf(const std::string& table) {
  // An alias of that name in the FROM list hides the table: inside the query the name means the
  // aliased item. This is asked before anything else, so it also overrides a match on the INTO
  // table or in a clause.
  if (FromList->HasAlias(table)) return false;
  if (zkSameTextAscii(GetIntoTableName(), table)) return true;
  return (SelectList && SelectList->ReferencesTable(table)) || FromList->ReferencesTable(table) ||
         CondReferencesTable(Where.get(), table) || CondReferencesTable(Having.get(), table);
}

bool TzkSqlSELECT::ReferencesTable(const std::string& table) { return ReferencesTableOf(table); }

bool TzkSqlSELECT::ReferencesColumn(const std::string& table, const std::string& column) {
  return (SelectList && SelectList->ReferencesColumn(table, column)) || FromList->ReferencesColumn(table, column) ||
         CondReferencesColumn(Where.get(), table, column) || CondReferencesColumn(Having.get(), table, column);
}

bool TzkSqlSELECT::ReferencesTable(const std::string& tableName) const {
  return const_cast<TzkSqlSELECT*>(this)->ReferencesTableOf(tableName);
}

bool TzkSqlSELECT::ReferencesColumn(const std::string& tableName, const std::string& columnName) const {
  // The cast selects the non-const overload, which does the work. Without it the call would
  // resolve to this same method and never return.
  return const_cast<TzkSqlSELECT*>(this)->ReferencesColumn(tableName, columnName);
}

bool TzkSqlSELECT::IsCorrelated(TzkSqlContext* context) {
  // Without a context (a filter's validity test) column references cannot
  // be asked: a preparation tells whether an enclosing node resolved one.
  if (!context) {
    if (!Prepared) Prepare(true, nullptr);
    // This answer is not stored in correlated_, so a later call with a context still asks the
    // clauses themselves.
    return OuterResolved;
  }
  if (!correlationKnown_) {
    // The column references are resolved against the opened tables: an
    // unprepared query would send its own columns to the enclosing query
    // (EXISTS (SELECT X FROM S WHERE X = T.B) in WHERE is asked before it
    // first runs). A column of an enclosing query's table is a field
    // reference of that table, not a callback field: the preparation's
    // record of a reference reaching past the query (OuterResolved, also
    // set by a nested query's reference, so read after asking them) says
    // so. Without it an EXISTS over a later FROM table's column counted as
    // uncorrelated and was decided at the outermost join level, before
    // that table's row was current.
    if (!Prepared) Prepare(true, context);
    correlated_ = (SelectList && SelectList->IsCorrelated(context)) || CondIsCorrelated(Where.get(), context);
    correlated_ = correlated_ || OuterResolved;
    // Set last: if the preparation or one of the questions throws, the answer stays unknown and
    // the next call starts over.
    correlationKnown_ = true;
  }
  return correlated_;
}

bool TzkSqlSELECT::Simplify() {
  // Cleared before the walk, so a request made while the parts are being rewritten survives. The
  // first part that answers true ends the call; zkSqlRewriteSelect gets its turn only in a call
  // where all the clauses before it answer false.
  NeedsSimplify = false;
  if (SelectList && SelectList->Simplify()) return true;
  if (FromList->Simplify()) return true;
  if (Where && Where->Simplify()) return true;
  if (Having && Having->Simplify()) return true;
  return zkSqlRewriteSelect(*this);
}

// The query-operand services live in zksqlSubqueryServices.cpp.

std::vector<std::string> TzkSqlSELECT::GetFromItemNames() const {
  std::vector<std::string> names;
  for (int32_t i = 0; i < FromList->GetCount(); ++i) names.push_back(FromList->GetItem(i)->GetTableName());
  return names;
}

// The query keeps ownership. The pointer is null without a WHERE and is no longer valid once
// FreeClauses has run.
TzkSqlNode* TzkSqlSELECT::GetWhereCondition() const { return Where.get(); }

int64_t zkSqlExecutionNumber(const TzkSqlNode& node) {
  // Begins at the node itself, so a block gives its own count, and the nearest block wins. Unlike
  // TzkSqlSELECT::ExecutionNumber it caches nothing and walks up at each call.
  for (const TzkSqlNode* p = &node; p; p = p->Parent())
    if (const auto* block = zkSqlNodeAs<TzkSqlBlock>(p)) return block->ExecutionCount();
  return 0;
}
