// The select list: items, result names and the list-wide tests.
#include <algorithm>
#include <array>
#include <vector>

#include "zkllUtils.h"
#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlTableExp.h"

namespace {

struct CollectState {
  const std::string* table;
  std::vector<std::string>* names;
  bool allQualified = true;
};

// Column references of one query level: a nested query's references are
// its own.
void CollectRefs(void* userData, TzkSqlNode* node, void*) {
  auto* ref = dynamic_cast<TzkSqlFieldRef*>(node);
  if (!ref) return;
  auto& s = *static_cast<CollectState*>(userData);
  const std::string qualifier = ref->GetQualifier();
  if (qualifier.empty()) {
    s.allQualified = false;
    return;
  }
  if (zkCompareTextAscii(qualifier, *s.table) == 0) s.names->push_back(ref->GetName());
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The SQL text without leading and trailing blanks and control
// characters, in upper case.
std::string UpperTrimmedText(const TzkSqlNode& node) {
  const std::string text = zkSqlNodeText(node);
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return UpperAscii(std::string_view(text).substr(begin, end - begin));
}

void QualifyRef(void* userData, TzkSqlNode* node, void*) {
  auto* ref = dynamic_cast<TzkSqlFieldRef*>(node);
  if (ref && !ref->IsStar() && ref->GetQualifier().empty()) ref->SetQualifier(*static_cast<const std::string*>(userData));
}

}  // namespace

bool zkSqlCollectColumnsOfTable(TzkSqlNode& node, const std::string& table, std::vector<std::string>& names) {
  CollectState state{&table, &names};
  node.EnumerateNodes(&CollectRefs, &state, nullptr, false);
  return state.allQualified;
}

// ---- TzkSqlSelection ----------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlSelection::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlSelection", &TzkSqlColumnDefiner::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlSelection>);
  return info;
}

TzkSqlSelection::~TzkSqlSelection() = default;

void TzkSqlSelection::DefineColumn(TzkSqlColumnListOwner* owner) {
  TzkColumnList& columns = owner->Columns();
  std::string name = Alias ? Alias->GetName() : zkMakeValidObjectName(Expression->GetName(nullptr));
  if (columns.IndexOf(name) < 0) {
    columns.Add(std::move(name), Expression.get());
    return;
  }
  for (int32_t n = 2;; ++n) {
    std::string suffix(1, '_');
    suffix.append(std::to_string(n));
    const size_t keep = std::min(name.size(), static_cast<size_t>(128) - suffix.size());
    std::string candidate = name.substr(0, keep) + suffix;
    if (columns.IndexOf(candidate) < 0) {
      columns.Add(std::move(candidate), Expression.get());
      return;
    }
  }
}

bool TzkSqlSelection::Simplify() { return Expression->Simplify(); }
bool TzkSqlSelection::ContainsAggregate() { return Expression->ContainsAggregate(false); }
bool TzkSqlSelection::HasColumnReference() { return Expression->HasColumnReference(); }
bool TzkSqlSelection::ReferencesTable(const std::string& name) { return Expression->ReferencesTable(name); }
bool TzkSqlSelection::ReferencesColumn(const std::string& table, const std::string& column) {
  return Expression->ReferencesColumn(table, column);
}
bool TzkSqlSelection::IsCorrelated(TzkSqlContext* context) {
  // A "*" or "q.*" not expanded yet (a sub-query asked before its own
  // preparation) is a column reference without a name; it stands for
  // columns of the query's own FROM items, never for an outer one, and
  // resolving it would look up the identifier "".
  if (Expression->GetTermCount() == 1 && Expression->GetTerm(0)->GetFactorCount() == 1)
    if (auto* column = dynamic_cast<TzkSqlFacColumn*>(Expression->GetTerm(0)->GetFactor(0)))
      if (column->FieldRef() && column->FieldRef()->GetName().empty()) return false;
  return Expression->IsCorrelated(context);
}
bool TzkSqlSelection::CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) {
  return zkSqlCollectColumnsOfTable(*Expression, table, names);
}

void TzkSqlSelection::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlSelection>(source);
  Expression = CloneChildAs(other.Expression.get());
  Alias = CloneChildAs(other.Alias.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlSelection::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlSelection>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlSelection::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlSelection&>(other);
  return zkSqlNodesEqual(Expression.get(), o.Expression.get()) && zkSqlNodesEqual(Alias.get(), o.Alias.get());
}

TzkFieldType TzkSqlSelection::GetType(TzkSqlContext* context) { return Expression->GetType(context); }

void TzkSqlSelection::LoadFromPSM(TzkSqlPSMReader& reader) {
  Expression = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  const uint8_t hasAlias = reader.ReadByte();
  if (hasAlias > 1) throw EReadError("Stream read error");
  Alias = hasAlias ? reader.ReadNodeAs<TzkSqlColumn>(this) : nullptr;
}

void TzkSqlSelection::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Expression);
  writer.WriteOptionalNode(Alias.get());
}

void TzkSqlSelection::EmitSQL(TzkWideString& text) const {
  Expression->EmitSQL(text);
  if (Alias) {
    TzkWideString alias;
    Alias->EmitSQL(alias);
    text += u" AS";
    text += alias;
  }
}

void TzkSqlSelection::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  Expression->EnumerateNodes(callback, userData, data, includeQueries);
  if (Alias) Alias->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlSelectionList -------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlSelectionList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlSelectionList", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlSelectionList>);
  return info;
}

TzkSqlSelectionList::TzkSqlSelectionList(TzkSqlNode* parent) : TzkSqlNodeList(parent) { SetOwnsItems(false); }

TzkSqlSelectionList::~TzkSqlSelectionList() { FreeItems(); }

void TzkSqlSelectionList::FreeItems() noexcept {
  // The list does not own through its base, and a shared item (AddShared)
  // stands in it more than once: every object is freed once, in list order,
  // after the list is emptied. Repeats are found on a sorted copy of the
  // pointers (n log n); a list of up to kInline items, every one-table
  // query's, needs no memory for it.
  const auto count = static_cast<size_t>(GetCount());
  if (count == 0) return;
  constexpr size_t kInline = 16;
  std::array<TzkSqlNode*, kInline * 2> inlineRoom;
  std::vector<TzkSqlNode*> heapRoom;
  TzkSqlNode** room = inlineRoom.data();
  if (count > kInline) {
    heapRoom.resize(count * 2);
    room = heapRoom.data();
  }
  TzkSqlNode** items = room;
  TzkSqlNode** sorted = room + count;
  for (size_t i = 0; i < count; ++i) items[i] = sorted[i] = TzkSqlNodeList::GetItem(static_cast<int32_t>(i));
  Clear();  // not owning: only empties
  std::sort(sorted, sorted + count);
  TzkSqlNode** const uniqueEnd = std::unique(sorted, sorted + count);
  if (uniqueEnd == sorted + count) {
    for (size_t i = 0; i < count; ++i) delete items[i];
    return;
  }
  // A repeat (rare): a flag per distinct pointer marks the ones freed.
  std::vector<bool> freed(static_cast<size_t>(uniqueEnd - sorted), false);
  for (size_t i = 0; i < count; ++i) {
    const auto at = static_cast<size_t>(std::lower_bound(sorted, uniqueEnd, items[i]) - sorted);
    if (freed[at]) continue;
    freed[at] = true;
    delete items[i];
  }
}

TzkSqlNode* TzkSqlSelectionList::Add(std::unique_ptr<TzkSqlNode> node) {
  if (!node->InheritsFrom(TzkSqlSelection::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return TzkSqlNodeList::Add(std::move(node));
}

TzkSqlSelection* TzkSqlSelectionList::Delete(int32_t index) {
  // The list does not own its items, so Extract hands nothing back: the
  // item is taken first, or the caller would get nullptr and the selection
  // would be lost.
  TzkSqlSelection* item = GetItem(index);
  (void)Extract(index);
  return item;
}

void TzkSqlSelectionList::AddShared(TzkSqlSelection* item) {
  // The list does not own through the base: handing the pointer over does
  // not transfer ownership, FreeItems frees each object once.
  TzkSqlNodeList::Add(std::unique_ptr<TzkSqlNode>(item));
}

void TzkSqlSelectionList::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlSelectionList>(source);
  FreeItems();
  for (int32_t i = 0; i < other.GetCount(); ++i) Add(other.GetItem(i)->Clone(ListParent()));
}

std::unique_ptr<TzkSqlNode> TzkSqlSelectionList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlSelectionList>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlSelectionList::Simplify() {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->Simplify()) return true;
  return false;
}

bool TzkSqlSelectionList::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->ReferencesTable(name)) return true;
  return false;
}

bool TzkSqlSelectionList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->ReferencesColumn(table, column)) return true;
  return false;
}

bool TzkSqlSelectionList::IsCorrelated(TzkSqlContext* context) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->IsCorrelated(context)) return true;
  return false;
}

bool TzkSqlSelectionList::CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!GetItem(i)->CollectColumnsOfTable(table, names)) return false;
  return true;
}

bool TzkSqlSelectionList::AllQualifiedWith(const std::string& qualifier) const {
  if (qualifier.empty()) return false;
  const std::string prefix = UpperAscii(qualifier) + ".";
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!UpperTrimmedText(*GetItem(i)).starts_with(prefix)) return false;
  return true;
}

void TzkSqlSelectionList::QualifyWith(const std::string& qualifier) {
  if (qualifier.empty() || qualifier == ".") return;
  const std::string prefix = UpperAscii(qualifier) + ".";
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkSqlSelection* item = GetItem(i);
    if (UpperTrimmedText(*item).starts_with(prefix)) continue;
    // Sub-queries are not entered: their unqualified columns belong to
    // their own FROM lists.
    item->Expression->EnumerateNodes(&QualifyRef, const_cast<std::string*>(&qualifier), nullptr, false);
  }
}
