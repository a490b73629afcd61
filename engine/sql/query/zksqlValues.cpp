// VALUES rows: items (an expression, DEFAULT or NULL), rows and row lists
// with their all-simple flags.
#include "zksqlCondExp.h"
#include "zksqlNodeStream.h"
#include "zksqlTableExp.h"

namespace {
// Raised by TzkSqlValueItem::LoadFromPSM when a flag byte is neither 0 nor 1, so a damaged stream
// stops there instead of being read on at the wrong position.
[[noreturn]] void ValuesRaiseReadError() { throw EReadError("Stream read error"); }
}  // namespace

// ---- TzkSqlValueItem ----------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlValueItem::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlValueItem", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlValueItem>);
  return info;
}

TzkSqlValueItem::~TzkSqlValueItem() = default;

// DEFAULT and a missing expression (NULL) count as simple without asking further. The order of the
// tests matters: Value is only dereferenced once it is known to be set.
bool TzkSqlValueItem::IsSimple() { return Default || !Value || Value->IsSimpleValue(false); }

bool TzkSqlValueItem::ReferencesTable(const std::string& name) { return Value && Value->ReferencesTable(name); }

bool TzkSqlValueItem::ReferencesColumn(const std::string& table, const std::string& column) {
  return Value && Value->ReferencesColumn(table, column);
}

void TzkSqlValueItem::Unprepare() {
  if (Value) Value->Unprepare();
}

void TzkSqlValueItem::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlValueItem>(source);
  Default = other.Default;
  Value = CloneChildAs(other.Value.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlValueItem::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlValueItem>(parent);
  copy->Assign(*this);
  return copy;
}

// Comparing the addresses of the class records demands the same class on both sides, not just a
// common base, and makes the static_cast below valid. Two items without an expression are equal
// when their Default flags agree.
bool TzkSqlValueItem::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlValueItem&>(other);
  return Default == o.Default && zkSqlNodesEqual(Value.get(), o.Value.get());
}

int32_t TzkSqlValueItem::GetDecimals(TzkSqlContext* context) { return Value ? Value->GetDecimals(context) : 0; }

int32_t TzkSqlValueItem::GetSize(TzkSqlContext* context) { return Value ? Value->GetSize(context) : 1; }

// An item without an expression has no type of its own, so this throws where GetSize answers 1 and
// GetDecimals answers 0. Callers that may meet DEFAULT or NULL must test Value first.
TzkFieldType TzkSqlValueItem::GetType(TzkSqlContext* context) {
  if (!Value) throw Exception(SSqlUndefined);
  return Value->GetType(context);
}

// Reads in the order SaveToPSM writes: the Default byte, then a presence byte and, if that is 1,
// the expression. With 0 the old Value is dropped, so a reused item keeps nothing from before.
void TzkSqlValueItem::LoadFromPSM(TzkSqlPSMReader& reader) {
  const uint8_t isDefault = reader.ReadByte();
  if (isDefault > 1) ValuesRaiseReadError();
  Default = isDefault != 0;
  const uint8_t present = reader.ReadByte();
  if (present > 1) ValuesRaiseReadError();
  Value = present ? reader.ReadNodeAs<TzkSqlSimpleExpression>(this) : nullptr;
}

void TzkSqlValueItem::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteByte(Default ? 1 : 0);
  writer.WriteOptionalNode(Value.get());
}

// Replaces text instead of appending to it. Default is tested first, so an item that has both the
// flag and an expression is written as DEFAULT.
void TzkSqlValueItem::EmitSQL(TzkWideString& text) const {
  if (Default) {
    text = u"DEFAULT ";
  } else if (Value) {
    Value->EmitSQL(text);
  } else {
    text = u"NULL ";
  }
}

void TzkSqlValueItem::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Value) Value->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlValueList ----------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlValueList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlValueList", &TzkSqlNodeList::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlValueList>);
  return info;
}

// The class is checked before ownership moves into the base list, so a wrong node is not inserted.
// The flag can only fall: simple, not simple, simple gives true, false, false. IsSimple is asked
// once, at this moment, so an item should be complete before it is added.
TzkSqlNode* TzkSqlValueList::Add(std::unique_ptr<TzkSqlNode> node) {
  if (!node->InheritsFrom(TzkSqlValueItem::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  auto* item = static_cast<TzkSqlValueItem*>(TzkSqlNodeList::Add(std::move(node)));
  allSimple_ = allSimple_ && item->IsSimple();
  return item;
}

void TzkSqlValueList::Assign(const TzkSqlNode& source) {
  AssignSource<TzkSqlValueList>(source);
  // Add can only lower the flag, so a false left by the former items would outlive them if it were
  // not reset before the base class copies.
  allSimple_ = true;
  TzkSqlNodeList::Assign(source);
}

std::unique_ptr<TzkSqlNode> TzkSqlValueList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlValueList>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlValueList::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The old items and their flag go first, so that the list and the flag describe only what the
  // stream holds.
  Clear();
  allSimple_ = true;
  TzkSqlNodeList::LoadFromPSM(reader);
}

// An empty list gives "()". A DEFAULT item followed by a NULL item gives "(DEFAULT , NULL )",
// because both words carry a trailing blank.
void TzkSqlValueList::EmitSQL(TzkWideString& text) const {
  text.clear();
  text.push_back(u'(');
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i) text += u", ";
    // Each item gets its own buffer since an item's EmitSQL overwrites its argument; handing it
    // text would lose the bracket and the items before it.
    TzkWideString part;
    GetItem(i)->EmitSQL(part);
    text += part;
  }
  text += u")";
}

bool TzkSqlValueList::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->ReferencesTable(name)) return true;
  return false;
}

bool TzkSqlValueList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->ReferencesColumn(table, column)) return true;
  return false;
}

void TzkSqlValueList::Unprepare() {
  for (int32_t i = 0; i < GetCount(); ++i) GetItem(i)->Unprepare();
}

// ---- TzkSqlValueListList ------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlValueListList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlValueListList", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlValueListList>);
  return info;
}

// Works like TzkSqlValueList::Add, one level up. The row's own flag is read once here, and a row
// does not report later changes to its list, so fill a row before adding it.
TzkSqlNode* TzkSqlValueListList::Add(std::unique_ptr<TzkSqlNode> node) {
  if (!node->InheritsFrom(TzkSqlValueList::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  auto* row = static_cast<TzkSqlValueList*>(TzkSqlNodeList::Add(std::move(node)));
  allSimple_ = allSimple_ && row->AllItemsSimple();
  return row;
}

void TzkSqlValueListList::Assign(const TzkSqlNode& source) {
  AssignSource<TzkSqlValueListList>(source);
  allSimple_ = true;
  TzkSqlNodeList::Assign(source);
}

std::unique_ptr<TzkSqlNode> TzkSqlValueListList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlValueListList>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlValueListList::LoadFromPSM(TzkSqlPSMReader& reader) {
  Clear();
  allSimple_ = true;
  TzkSqlNodeList::LoadFromPSM(reader);
}

// Two rows holding DEFAULT and NULL come out as "VALUES (DEFAULT ),", a line break and "(NULL )".
// With no rows only "VALUES " remains.
void TzkSqlValueListList::EmitSQL(TzkWideString& text) const {
  text.clear();
  text.append(u"VALUES ");
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i) text += u",\r\n";
    TzkWideString part;
    GetRow(i)->EmitSQL(part);
    text += part;
  }
}

void TzkSqlValueListList::TakeRows(TzkSqlValueListList& other) {
  // Moving a list onto itself would take each row out and put it back, so there is nothing to do.
  if (&other == this) return;
  // Taken from the back (no shifting), appended in order.
  std::vector<std::unique_ptr<TzkSqlNode>> rows;
  while (other.GetCount() > 0) rows.push_back(other.Extract(other.GetCount() - 1));
  // The buffer holds the last row first, so it is walked backwards: A, B, C is collected as C, B,
  // A and appended as A, B, C behind the rows already here. The other list ends up empty.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) TzkSqlNodeList::Add(std::move(*it));
}

bool TzkSqlValueListList::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetRow(i)->ReferencesTable(name)) return true;
  return false;
}

bool TzkSqlValueListList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetRow(i)->ReferencesColumn(table, column)) return true;
  return false;
}

void TzkSqlValueListList::Unprepare() {
  for (int32_t i = 0; i < GetCount(); ++i) GetRow(i)->Unprepare();
}
