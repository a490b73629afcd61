/*
 * Evaluates SQL predicates that test a value against a list or a sub-query, or a sub-query by
 * itself. An IN predicate pairs the tested value with an operand: its GetValue prepares both on
 * first use, settles a NULL value itself and leaves the rest to the operand's Contains, which
 * scans the list or asks the query. Sub-queries are driven through the interface that their node
 * returns from AsQueryOperand, and questions about correlation or filter use are largely passed on
 * to it. For IN and MATCH, Assign and Unprepare clear prepared_, so the next GetValue prepares
 * again before it compares.
 */
#include "zksqlInPredicates.h"

#include "zkllSysUtils.h"
#include "zksqlNodeStream.h"
#include "zksqlQueryOperand.h"
#include "zksqlTypeRules.h"

namespace {

constexpr const char* SSqlInSingleColumnExpected = "Error in IN clause: Single-column query expected";

// Leading and trailing blanks and control characters removed.
std::u16string TrimControls(std::u16string_view s) {
  // The range [b, e) shrinks from both ends: for a blank, "ab", a tab and a blank (size 5), b
  // stops at 1 and e at 3, which leaves "ab". In a text of blanks only, b reaches e, the second
  // loop does not run and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return std::u16string(s.substr(b, e - b));
}

// A null pointer and a node that is not a query end in the same assertion, with `what` as its
// message. The reference belongs to the query node, so it must not outlive it.
IzkSqlQueryOperand& OperandOf(const std::unique_ptr<TzkSqlNode>& query, const char* what) {
  IzkSqlQueryOperand* operand = query ? query->AsQueryOperand() : nullptr;
  zkAssert(operand != nullptr, what);
  return *operand;
}

// Checks the class while loading, so that a stream with some other node in the query's place fails
// here and not at the first use of the operand. The node is freed when the check throws.
std::unique_ptr<TzkSqlNode> ReadQuery(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadNode(parent);
  if (!node->AsQueryOperand()) throw EInvalidCast("Invalid class typecast");
  return node;
}

// Every predicate of a query's WHERE may serve as a filter.
void CollectInvalidFilter(void* userData, TzkSqlNode* node, void*) {
  // The class test must come first, since the cast is unchecked. The flag is only ever cleared, so
  // one unsuitable predicate decides the result whatever the order of the walk.
  if (node->ClassInfo().InheritsFrom(TzkSqlCP::StaticClassInfo()) && !static_cast<TzkSqlCP*>(node)->IsValidFilter())
    *static_cast<bool*>(userData) = false;
}
// A missing WHERE restricts nothing and passes. The walk is started with includeQueries false, so
// predicates inside nested queries are not visited; the IN or EXISTS node that holds such a query
// answers for it through its own IsValidFilter.
bool WhereIsValidFilter(TzkSqlNode* where) {
  if (!where) return true;
  bool valid = true;
  where->EnumerateNodes(&CollectInvalidFilter, &valid, nullptr, false);
  return valid;
}

}  // namespace

// Built on the first call and then shared, so each class has one info object and its address
// identifies the class; the Equals methods rely on that. The last argument is null because this
// class is abstract and no node of it can be created, while the concrete classes below pass a
// factory.
const TzkSqlNode::TClass& TzkSqlIn::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlIn", &TzkSqlExprNode::StaticClassInfo(), nullptr);
  return info;
}
const TzkSqlNode::TClass& TzkSqlInSimple::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlInSimple", &TzkSqlIn::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlInSimple>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlInSub::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlInSub", &TzkSqlIn::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlInSub>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCPIn::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPIn", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPIn>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCPExists::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPExists", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPExists>);
  return info;
}
// The parent is the EXISTS class, so an InheritsFrom test for EXISTS accepts UNIQUE nodes too.
// Code that must tell them apart has to compare the info addresses, as Equals does.
const TzkSqlNode::TClass& TzkSqlCPUnique::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPUnique", &TzkSqlCPExists::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPUnique>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCPMatch::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPMatch", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPMatch>);
  return info;
}

// ---- TzkSqlInSimple ------------------------------------------------------------------------------

TzkSqlInSimple::TzkSqlInSimple(TzkSqlNode* parent)
    : TzkSqlIn(parent), items_(std::make_unique<TzkSqlNodeList>(this)) {}
TzkSqlInSimple::~TzkSqlInSimple() = default;

// The cast is unchecked. It holds because AddItem accepts simple expressions only and LoadFromPSM
// tests the class of each item; items put in through Items() must keep to the same rule.
TzkSqlSimpleExpression* TzkSqlInSimple::Item(int32_t index) const {
  return static_cast<TzkSqlSimpleExpression*>(items_->GetItem(index));
}

void TzkSqlInSimple::AddItem(std::unique_ptr<TzkSqlSimpleExpression> item) { items_->Add(std::move(item)); }

std::unique_ptr<TzkSqlNode> TzkSqlInSimple::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlInSimple>(parent);
  copy->Assign(*this);
  return copy;
}

// The decision whether the list is static was made for the former items, so it is dropped together
// with the prepared state and is taken anew for the copied ones.
void TzkSqlInSimple::Assign(const TzkSqlNode& source) {
  const auto& in = AssignSource<TzkSqlInSimple>(source);
  Negated = in.Negated;
  items_->Assign(*in.items_);
  prepared_ = false;
  staticDecided_ = false;
}

bool TzkSqlInSimple::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& in = static_cast<const TzkSqlInSimple&>(other);
  return in.Negated == Negated && items_->Equals(*in.items_);
}

// The list is read into a local and replaces items_ only after each item has passed the class
// test, so a wrong item leaves the former list in place. Negated has been overwritten by then.
void TzkSqlInSimple::LoadFromPSM(TzkSqlPSMReader& reader) {
  Negated = reader.ReadBoolean();
  auto list = reader.ReadNodeAs<TzkSqlNodeList>(this);
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    if (!list->GetItem(i)->ClassInfo().InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo()))
      throw EInvalidCast("Invalid class typecast");
  }
  items_ = std::move(list);
}

// The order of the writes is the stream format: LoadFromPSM reads the flag first and then the
// list.
void TzkSqlInSimple::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteBoolean(Negated);
  writer.WriteNode(*items_);
}

void TzkSqlInSimple::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  items_->EmitSQL(part);
  // The text is replaced here, not appended to. A caller that has already collected text, such as
  // TzkSqlCPIn::EmitSQL, must pass a separate buffer.
  text = Negated ? u" NOT IN (" : u" IN (";
  text += part;
  text += u")";
}

void TzkSqlInSimple::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  items_->EnumerateNodes(callback, userData, data, includeQueries);
}

// One item that is not static is enough to clear the flag, but the loop goes on and asks the
// remaining items as well. An empty list counts as static.
void TzkSqlInSimple::CheckStatic(TzkSqlContext* context) {
  staticDecided_ = true;
  static_ = true;
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (!Item(i)->IsStatic(context)) static_ = false;
  }
}

// For (NULL, 5) the result is the type of 5. A list of NULL literals falls back to its first
// item's type, and an empty list gives zktBoolean.
TzkFieldType TzkSqlInSimple::GetType(TzkSqlContext* context) {
  // The first item that is not the NULL literal (whose type says nothing).
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (!Item(i)->IsNullLiteral()) return Item(i)->GetType(context);
  }
  return items_->GetCount() > 0 ? Item(0)->GetType(context) : zktBoolean;
}

// The two outputs are set even when the answer is false. A negated list names the values to leave
// out, so it gives no keys to look up.
bool TzkSqlInSimple::GetKeyRelation(TzkSqlContext*, bool& nullRelation, TzkSqlRelOp& op) {
  nullRelation = false;
  op = roIn;
  return !Negated;
}

void TzkSqlInSimple::CheckType(TzkSqlContext* context, TzkFieldType type) {
  for (int32_t i = 0; i < items_->GetCount(); ++i) Item(i)->CheckType(context, type);
}

// Must run before Contains, which reads the locales and options gathered here and does not prepare
// anything itself; TzkSqlCPIn::GetValue sees to that order.
void TzkSqlInSimple::Prepare(TzkSqlContext* context, TzkFieldType valueType, const TzkLocaleDescriptor* valueLocale) {
  valueLocale_ = valueLocale;
  // Cleared first because locales are appended below: entry i must belong to item i, and a second
  // preparation would otherwise leave the old entries in front.
  itemLocales_.clear();
  options_ = {};
  options_.SinglePrecision = valueType == zktSingle;
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    TzkSqlSimpleExpression* item = Item(i);
    itemLocales_.push_back(item->GetLocale(context));
    // The options are shared by the whole list, so one Single item switches the comparison with
    // the other items to single precision too.
    if (item->GetType(context) == zktSingle) options_.SinglePrecision = true;
    // Each pair of locales is tested once here, so the comparisons can do without the test. A
    // mismatch throws before SkipLocaleCheck and prepared_ are set.
    if (!LocalesCompatible(valueLocale, itemLocales_.back())) throw Exception(SSqlIncompatibleLocaleComparison);
  }
  options_.SkipLocaleCheck = true;
  prepared_ = true;
}

// The scan stops at the first match, so later items are not evaluated: 3 NOT IN (3, 4) finds 3 at
// once and returns true != true, which is FALSE. With an empty list nothing is found, so IN gives
// FALSE and NOT IN gives TRUE.
bool TzkSqlInSimple::Contains(TzkSqlContext* context, const TzkVariant& value, bool trim) {
  bool found = false;
  for (int32_t i = 0; i < items_->GetCount() && !found; ++i) {
    Item(i)->GetValue(context, item_);
    if (item_.IsNull()) continue;
    // The caller has trimmed the value already. Trimming the text items in the same way keeps
    // padding on one side from spoiling a match; items that are not texts are left alone.
    if (trim && item_.IsString()) item_ = TzkVariant::FromWideString(TrimControls(item_.AsWideString()));
    // An item without a recorded locale is compared with a null one, which keeps the index within
    // the vector.
    const TzkLocaleDescriptor* locale = i < static_cast<int32_t>(itemLocales_.size()) ? itemLocales_[i] : nullptr;
    found = CompareValues(roEqual, value, item_, valueLocale_, locale, options_);
  }
  return found != Negated;
}

bool TzkSqlInSimple::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (Item(i)->DependsOnTable(context, table)) return true;
  }
  return false;
}
bool TzkSqlInSimple::ReferencesTable(const std::string& tableName) {
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (Item(i)->ReferencesTable(tableName)) return true;
  }
  return false;
}
bool TzkSqlInSimple::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (Item(i)->ReferencesColumn(tableName, columnName)) return true;
  }
  return false;
}
bool TzkSqlInSimple::IsCorrelated(TzkSqlContext* context) {
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (Item(i)->IsCorrelated(context)) return true;
  }
  return false;
}
// Returns at the first item that reports a change, so the items after it are not simplified by
// this call.
bool TzkSqlInSimple::Simplify() {
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (Item(i)->Simplify()) return true;
  }
  return false;
}
// The gathered locales and options stay behind; they do no harm because Prepare rebuilds them from
// scratch.
void TzkSqlInSimple::Unprepare() {
  for (int32_t i = 0; i < items_->GetCount(); ++i) Item(i)->Unprepare();
  prepared_ = false;
}
// An empty list passes, as no item speaks against it.
bool TzkSqlInSimple::IsSimpleValue(bool allowColumns) {
  for (int32_t i = 0; i < items_->GetCount(); ++i) {
    if (!Item(i)->IsSimpleValue(allowColumns)) return false;
  }
  return true;
}

// ---- TzkSqlInSub ---------------------------------------------------------------------------------

TzkSqlInSub::~TzkSqlInSub() = default;

IzkSqlQueryOperand& TzkSqlInSub::Operand() const { return OperandOf(Query, "IN without a query"); }

std::unique_ptr<TzkSqlNode> TzkSqlInSub::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlInSub>(parent);
  copy->Assign(*this);
  return copy;
}

// The copy starts outside any key-range walk. Had RangeDriven been carried over, Contains would
// accept each value without asking the query.
void TzkSqlInSub::Assign(const TzkSqlNode& source) {
  const auto& in = AssignSource<TzkSqlInSub>(source);
  Negated = in.Negated;
  Query = CloneChild(in.Query.get());
  RangeDriven = false;
}

bool TzkSqlInSub::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& in = static_cast<const TzkSqlInSub&>(other);
  return in.Negated == Negated && zkSqlNodesEqual(Query.get(), in.Query.get());
}

void TzkSqlInSub::LoadFromPSM(TzkSqlPSMReader& reader) {
  Negated = reader.ReadBoolean();
  Query = ReadQuery(reader, this);
}

void TzkSqlInSub::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteBoolean(Negated);
  writer.WriteNode(*Query);
}

void TzkSqlInSub::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  Query->EmitSQL(part);
  text = Negated ? u" NOT IN (" : u" IN (";
  text += part;
  text += u")";
}

// The query is entered only on request. A walk with includeQueries false, like the one in
// WhereIsValidFilter, sees this node but nothing below it.
void TzkSqlInSub::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Query && includeQueries) Query->EnumerateNodes(callback, userData, data, includeQueries);
}

// A sub-query is never taken as static, so TzkSqlCPIn::CheckStatic does not fold such a predicate
// into a stored value.
void TzkSqlInSub::CheckStatic(TzkSqlContext*) {
  staticDecided_ = true;
  static_ = false;
}

// The column type is asked for after the query has been prepared, and the query is left prepared.
// TzkSqlCPIn::Prepare relies on this, since Prepare of this class only stores the locale.
TzkFieldType TzkSqlInSub::GetType(TzkSqlContext* context) {
  IzkSqlQueryOperand& query = Operand();
  query.PrepareAsOperand(context, false);
  return query.GetFirstColumnType(context);
}

// Prepares the query just to answer, and releases it again whether it returns or throws. A query
// with more or fewer columns than one is an error here, not merely a "no".
bool TzkSqlInSub::GetKeyRelation(TzkSqlContext* context, bool& nullRelation, TzkSqlRelOp& op) {
  nullRelation = false;
  op = roIn;
  IzkSqlQueryOperand& query = Operand();
  bool result = false;
  try {
    query.PrepareAsOperand(context, false);
    if (query.GetColumnCount(context) != 1) throw Exception(SSqlInSingleColumnExpected);
    // A correlated query can give other values for each outer row, so its result cannot serve as
    // one fixed set of keys; NOT IN gives no keys either.
    result = !Negated && !query.IsCorrelated(context);
  } catch (...) {
    query.Unprepare();
    throw;
  }
  query.Unprepare();
  return result;
}

void TzkSqlInSub::CheckType(TzkSqlContext* context, TzkFieldType) { Operand().PrepareAsOperand(context, false); }

// Preparing the query is not needed here: TzkSqlCPIn::Prepare has called GetType before, which
// does it. The one exception is a NULL literal as value, and then GetValue returns NULL without
// calling Contains.
void TzkSqlInSub::Prepare(TzkSqlContext*, TzkFieldType, const TzkLocaleDescriptor* valueLocale) {
  valueLocale_ = valueLocale;
}

bool TzkSqlInSub::Contains(TzkSqlContext* context, const TzkVariant& value, bool) {
  // Comes before Negated is looked at. That fits because GetKeyRelation refuses a negated operand,
  // so only a plain IN is offered as a key relation.
  if (RangeDriven) return true;
  IzkSqlQueryOperand& query = Operand();
  // The column count is tested again here because a predicate that never went through
  // GetKeyRelation has not had it tested.
  if (query.GetColumnCount(context) != 1) throw Exception(SSqlInSingleColumnExpected);
  // NULL rows take no part: a value not found is not a member.
  return query.HasMember(context, value, valueLocale_) != Negated;
}

// The table is not looked at: a correlated query counts as dependent on whichever table is asked
// about. This may answer yes too often but does not miss a dependency on an outer row.
bool TzkSqlInSub::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy*) { return Operand().IsCorrelated(context); }
bool TzkSqlInSub::HasCorrelatedSubquery(TzkSqlContext* context) { return Operand().IsCorrelated(context); }

// Runs without a context. A query that fails to prepare with an engine exception is reported as
// unsuitable instead of passing the error on, and the query is released after success and failure
// alike.
bool TzkSqlInSub::IsValidFilter() {
  IzkSqlQueryOperand& query = Operand();
  bool valid = false;
  try {
    query.PrepareAsOperand(nullptr, false);
    // Correlation is tested first, so the predicates of the WHERE are examined only for a query
    // that stands on its own.
    valid = !query.IsCorrelated(nullptr) && WhereIsValidFilter(query.GetWhereCondition());
  } catch (const Exception&) {
    valid = false;
  }
  query.Unprepare();
  return valid;
}

bool TzkSqlInSub::ReferencesTable(const std::string& tableName) { return Operand().ReferencesTable(tableName); }
bool TzkSqlInSub::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Operand().ReferencesColumn(tableName, columnName);
}
bool TzkSqlInSub::IsCorrelated(TzkSqlContext* context) { return Operand().IsCorrelated(context); }
bool TzkSqlInSub::Simplify() { return Operand().Simplify(); }
void TzkSqlInSub::Unprepare() { Operand().Unprepare(); }

// ---- TzkSqlCPIn ----------------------------------------------------------------------------------

TzkSqlCPIn::~TzkSqlCPIn() = default;

std::unique_ptr<TzkSqlNode> TzkSqlCPIn::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPIn>(parent);
  copy->Assign(*this);
  return copy;
}

// staticValue_ was computed from the former operands. Clearing staticDecided_ keeps GetValue from
// returning it for the new ones.
void TzkSqlCPIn::Assign(const TzkSqlNode& source) {
  const auto& cp = AssignSource<TzkSqlCPIn>(source);
  Value = CloneChildAs(cp.Value.get());
  Operand = CloneChildAs(cp.Operand.get());
  prepared_ = false;
  staticDecided_ = false;
}

bool TzkSqlCPIn::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& cp = static_cast<const TzkSqlCPIn&>(other);
  return zkSqlNodesEqual(Value.get(), cp.Value.get()) && zkSqlNodesEqual(Operand.get(), cp.Operand.get());
}

// The operand precedes the value in the stream, the reverse of their order in SQL text. SaveToPSM
// writes them the same way, and the two must change together.
void TzkSqlCPIn::LoadFromPSM(TzkSqlPSMReader& reader) {
  Operand = reader.ReadNodeAs<TzkSqlIn>(this);
  Value = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
}

void TzkSqlCPIn::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Operand);
  writer.WriteNode(*Value);
}

void TzkSqlCPIn::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  Value->EmitSQL(text);
  // The operand replaces the text it is given, so writing it straight into `text` would lose the
  // value emitted just before.
  Operand->EmitSQL(part);
  text += part;
}

void TzkSqlCPIn::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  Value->EnumerateNodes(callback, userData, data, includeQueries);
  Operand->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlCPIn::CheckStatic(TzkSqlContext* context) {
  staticDecided_ = true;
  // static_ must be false while GetValue runs below, or GetValue would hand back the stored value
  // instead of computing it. It becomes true only once the result is stored, so an exception
  // leaves the predicate marked as not static.
  static_ = false;
  if (!Value->IsStatic(context) || !Operand->IsStatic(context)) return;
  TzkVariant value;
  GetValue(context, value);
  staticValue_ = std::move(value);
  static_ = true;
}

void TzkSqlCPIn::Prepare(TzkSqlContext* context) {
  const TzkFieldType valueType = Value->GetType(context);
  // NULL IN (...) is UNKNOWN whatever the list.
  if (!Value->IsNullLiteral()) CheckComparisonTypes(*this, Operand->GetType(context), valueType, "");
  // Follows the GetType call above on purpose, as that call is what prepares a sub-query operand.
  Operand->Prepare(context, valueType, Value->GetLocale(context));
  trim_ = Value->GetDecimals(context) != 0;
  prepared_ = true;
}

// The base call gives the outputs their initial values, and `value` is not set again here. The
// tested value must be a column of the table, otherwise the operand is not asked at all. The
// predicate is prepared before returning, even if the operand's answer is no.
bool TzkSqlCPIn::GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                                TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) {
  TzkSqlCP::GetKeyRelation(context, table, nullRelation, exact, value, op, field);
  if (!Value->IsColumnOfTable(context, table, exact, field)) return false;
  const bool result = Operand->GetKeyRelation(context, nullRelation, op);
  if (!prepared_) Prepare(context);
  return result;
}

// Both pointers are null afterwards, and most methods of this class use them without a test, so
// only destruction or a fresh Assign or load may follow.
void TzkSqlCPIn::FreeOperands() {
  Value.reset();
  Operand.reset();
}

bool TzkSqlCPIn::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Value->DependsOnTable(context, table) || Operand->DependsOnTable(context, table);
}

void TzkSqlCPIn::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (staticDecided_ && static_) {
    value = staticValue_;
    return;
  }
  if (!prepared_) Prepare(context);
  Value->GetValue(context, v_);
  // Returns before Contains applies Negated, so NULL IN (1) and NULL NOT IN (1) both give NULL.
  // Contains may therefore count on a value that is not NULL.
  if (v_.IsNull()) {
    value = TzkVariant::Null();
    return;
  }
  // Blanks are trimmed from fixed-width texts only: a number with decimals
  // (a float literal, a BCD column) compares as it is, as "=" compares it.
  const bool trim = trim_ && v_.IsString();
  if (trim) v_ = TzkVariant::FromWideString(TrimControls(v_.AsWideString()));
  value = TzkVariant::FromBoolean(Operand->Contains(context, v_, trim));
}

// Holds for a column of the table tested against a list of simple values. The cast gives null for
// a sub-query, which is thus never a simple restriction; columns are allowed among the items.
bool TzkSqlCPIn::IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) {
  bool exact = false;
  TzkSqlFieldProxy* field = nullptr;
  if (!Value->IsColumnOfTable(context, table, exact, field)) return false;
  auto* list = dynamic_cast<TzkSqlInSimple*>(Operand.get());
  return list && list->IsSimpleValue(true);
}

bool TzkSqlCPIn::ReferencesTable(const std::string& tableName) {
  return Value->ReferencesTable(tableName) || Operand->ReferencesTable(tableName);
}
bool TzkSqlCPIn::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Value->ReferencesColumn(tableName, columnName) || Operand->ReferencesColumn(tableName, columnName);
}
bool TzkSqlCPIn::IsCorrelated(TzkSqlContext* context) {
  return Value->IsCorrelated(context) || Operand->IsCorrelated(context);
}
void TzkSqlCPIn::Unprepare() {
  Value->Unprepare();
  Operand->Unprepare();
  prepared_ = false;
}

// ---- TzkSqlCPExists and TzkSqlCPUnique ---------------------------------------------------------------

TzkSqlCPExists::~TzkSqlCPExists() = default;

// Fails by assertion when no query is set, so the methods that go through it must not be called
// after FreeOperands.
IzkSqlQueryOperand& TzkSqlCPExists::QueryOperand() const { return OperandOf(Query, "EXISTS without a query"); }

std::unique_ptr<TzkSqlNode> TzkSqlCPExists::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPExists>(parent);
  copy->Assign(*this);
  return copy;
}
// UNIQUE needs its own Clone because the inherited one would build an EXISTS node. Assign can be
// shared, as the query is the only operand of both.
std::unique_ptr<TzkSqlNode> TzkSqlCPUnique::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPUnique>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCPExists::Assign(const TzkSqlNode& source) {
  const auto& cp = AssignSource<TzkSqlCPExists>(source);
  Query = CloneChild(cp.Query.get());
  prepared_ = false;
}

// The class must be the same, not just related: EXISTS and UNIQUE over equal queries are
// different, though UNIQUE uses this very method.
bool TzkSqlCPExists::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  return zkSqlNodesEqual(Query.get(), static_cast<const TzkSqlCPExists&>(other).Query.get());
}

void TzkSqlCPExists::LoadFromPSM(TzkSqlPSMReader& reader) { Query = ReadQuery(reader, this); }
void TzkSqlCPExists::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteNode(*Query); }

void TzkSqlCPExists::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  Query->EmitSQL(part);
  text = u" EXISTS (";
  text += part;
  text += u")";
}
void TzkSqlCPUnique::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  Query->EmitSQL(part);
  text = u" UNIQUE (";
  text += part;
  text += u")";
}

void TzkSqlCPExists::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Query && includeQueries) Query->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlCPExists::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy*) {
  return QueryOperand().IsCorrelated(context);
}

// The result is TRUE or FALSE, never NULL, whatever values the rows hold.
void TzkSqlCPExists::GetValue(TzkSqlContext* context, TzkVariant& value) {
  value = TzkVariant::FromBoolean(QueryOperand().HasRows(context));
}
void TzkSqlCPUnique::GetValue(TzkSqlContext* context, TzkVariant& value) {
  value = TzkVariant::FromBoolean(QueryOperand().HasUniqueRows(context));
}

bool TzkSqlCPExists::HasCorrelatedSubquery(TzkSqlContext* context) { return QueryOperand().IsCorrelated(context); }
// Only a correlated query stands in the way here; UNIQUE overrides this with a fixed yes.
bool TzkSqlCPExists::BlocksOrDistribution() { return QueryOperand().IsCorrelated(nullptr); }

namespace {

// Prepares a query met in the walk (an enclosing query's preparation
// leaves its nested queries for their first use); a reference of theirs
// that reaches past the enclosing query marks that query as correlated.
void PrepareNestedQuery(void*, TzkSqlNode* node, void*) {
  // IsCorrelated is called for its effect on the query; the answer itself is dropped.
  if (IzkSqlQueryOperand* query = node->AsQueryOperand()) static_cast<void>(query->IsCorrelated(nullptr));
}

}  // namespace

// In contrast to TzkSqlInSub::IsValidFilter, the predicates of the query's WHERE are not judged;
// correlation alone decides. UNIQUE overrides this method.
bool TzkSqlCPExists::IsValidFilter() {
  IzkSqlQueryOperand& query = QueryOperand();
  bool valid = false;
  try {
    query.PrepareAsOperand(nullptr, false);
    // The query refers to the filtered record when one of its references,
    // or one of a query nested in it, reaches past it.
    Query->EnumerateNodes(&PrepareNestedQuery, nullptr, nullptr, true);
    // Must follow the walk, since a nested query may only then have marked this one as correlated.
    // Asked earlier, the answer could be a wrong "no".
    valid = !query.IsCorrelated(nullptr);
  } catch (const Exception&) {
    valid = false;
  }
  query.Unprepare();
  return valid;
}

bool TzkSqlCPExists::ReferencesTable(const std::string& tableName) {
  return QueryOperand().ReferencesTable(tableName);
}
bool TzkSqlCPExists::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return QueryOperand().ReferencesColumn(tableName, columnName);
}
bool TzkSqlCPExists::IsCorrelated(TzkSqlContext* context) { return QueryOperand().IsCorrelated(context); }
bool TzkSqlCPExists::Simplify() { return QueryOperand().Simplify(); }
void TzkSqlCPExists::Unprepare() {
  QueryOperand().Unprepare();
  prepared_ = false;
}

// ---- TzkSqlCPMatch -----------------------------------------------------------------------------------

TzkSqlCPMatch::~TzkSqlCPMatch() = default;

// The query may be absent in this class, but this accessor asserts that it is there. Methods that
// tolerate its absence test Query first; Prepare and GetValue do not.
IzkSqlQueryOperand& TzkSqlCPMatch::QueryOperand() const { return OperandOf(Query, "MATCH without a query"); }

std::unique_ptr<TzkSqlNode> TzkSqlCPMatch::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPMatch>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCPMatch::Assign(const TzkSqlNode& source) {
  const auto& cp = AssignSource<TzkSqlCPMatch>(source);
  Kind = cp.Kind;
  Unique = cp.Unique;
  Value = CloneChildAs(cp.Value.get());
  Query = CloneChild(cp.Query.get());
  prepared_ = false;
}

bool TzkSqlCPMatch::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& cp = static_cast<const TzkSqlCPMatch&>(other);
  return cp.Kind == Kind && cp.Unique == Unique && zkSqlNodesEqual(Value.get(), cp.Value.get()) &&
         zkSqlNodesEqual(Query.get(), cp.Query.get());
}

// The kind is checked against 0 to 2 before it is stored, so 3 or -1 raises a read error. Value
// and query may both be missing, and their classes are tested only when present.
void TzkSqlCPMatch::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  if (kind < mkNone || kind > mkFull) throw EReadError("Stream read error");
  Kind = kind;
  Unique = reader.ReadBoolean();
  auto value = reader.ReadOptionalNode(this);
  if (value && !value->ClassInfo().InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo()))
    throw EInvalidCast("Invalid class typecast");
  // Ownership passes over only after the class test; until then the local pointer frees the node
  // if the test throws.
  Value.reset(static_cast<TzkSqlSimpleExpression*>(value.release()));
  auto query = reader.ReadOptionalNode(this);
  if (query && !query->AsQueryOperand()) throw EInvalidCast("Invalid class typecast");
  Query = std::move(query);
}

void TzkSqlCPMatch::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteBoolean(Unique);
  writer.WriteOptionalNode(Value.get());
  writer.WriteOptionalNode(Query.get());
}

void TzkSqlCPMatch::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  // Needed because the value may be absent, and then nothing else would remove what the caller's
  // text held before.
  text.clear();
  if (Value) Value->EmitSQL(text);
  text += u" MATCH";
  if (Unique) text += u" UNIQUE";
  // mkNone adds no keyword. With Unique set and mkFull the text reads: value, then MATCH UNIQUE
  // FULL(, the query and the closing bracket.
  if (Kind == mkPartial) text += u" PARTIAL";
  if (Kind == mkFull) text += u" FULL";
  text += u"(";
  if (Query) Query->EmitSQL(part);
  text += part;
  text += u")";
}

void TzkSqlCPMatch::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Value) Value->EnumerateNodes(callback, userData, data, includeQueries);
  if (Query && includeQueries) Query->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlCPMatch::Prepare(TzkSqlContext* context) {
  QueryOperand().PrepareAsOperand(context, true);
  prepared_ = true;
}

void TzkSqlCPMatch::FreeOperands() {
  Value.reset();
  Query.reset();
}

// As with IN and EXISTS, a correlated query counts as dependent on whichever table is asked about.
// Absent parts add nothing.
bool TzkSqlCPMatch::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return (Value && Value->DependsOnTable(context, table)) || (Query && QueryOperand().IsCorrelated(context));
}

void TzkSqlCPMatch::GetValue(TzkSqlContext* context, TzkVariant& value) {
  // Fetched before the NULL test, so a missing query fails even when the value would settle the
  // result.
  IzkSqlQueryOperand& query = QueryOperand();
  if (!prepared_) Prepare(context);
  // Reset on each call: with no value expression v_ stays NULL and the result is TRUE, where
  // otherwise the content of an earlier call would be tested.
  v_ = TzkVariant::Null();
  if (Value) Value->GetValue(context, v_);
  if (v_.IsNull()) {
    value = TzkVariant::FromBoolean(true);
    return;
  }
  // The value is passed as a row of one column. Of the kinds only mkPartial is told apart here;
  // mkNone and mkFull lead to the same call.
  value = TzkVariant::FromBoolean(query.MatchRow(context, {v_}, Unique, Kind == mkPartial));
}

bool TzkSqlCPMatch::IsSimpleValue(TzkSqlContext*, bool allowColumns) {
  return Value && Value->IsSimpleValue(allowColumns);
}
bool TzkSqlCPMatch::ReferencesTable(const std::string& tableName) {
  return Value && Value->ReferencesTable(tableName);
}
bool TzkSqlCPMatch::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Value && Value->ReferencesColumn(tableName, columnName);
}
bool TzkSqlCPMatch::IsCorrelated(TzkSqlContext* context) { return Value && Value->IsCorrelated(context); }
// The query is simplified only if the value reported no change, so one call may leave it
// untouched.
bool TzkSqlCPMatch::Simplify() { return (Value && Value->Simplify()) || (Query && QueryOperand().Simplify()); }
void TzkSqlCPMatch::Unprepare() {
  if (Value) Value->Unprepare();
  if (Query) QueryOperand().Unprepare();
  prepared_ = false;
}
// The returned type is dropped; the call is made for its effect on the value expression.
void TzkSqlCPMatch::BindLocale(TzkSqlContext* context) {
  if (Value) Value->GetType(context);
}
