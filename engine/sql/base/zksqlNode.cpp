#include "zksqlNode.h"

#include <algorithm>

#include <array>

#include "zkSQLTok.h"
#include "zkllFormat.h"
#include "zkllKeptBlocks.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksqlKeptObjects.h"
#include "zksqlNodeStream.h"


// ---- TzkSqlTokenName -------------------------------------------------------------

std::string TzkSqlTokenName::Get() const { return token_ ? GetTokenUnquotedAnsiText(token_) : text_; }

void TzkSqlTokenName::Set(std::string_view text) {
  if (token_) {
    // A token whose text the default code page cannot hold differs from
    // any 8-bit text.
    try {
      if (GetTokenUnquotedAnsiText(token_) == text) return;
    } catch (const EConvertError&) {
    }
  } else if (text_ == text) {
    return;
  }
  text_ = std::string(text);
  token_ = nullptr;
}

std::string TzkSqlTokenName::PosText() const { return GetTokenPosText(token_); }

// ---- TzkSqlNode --------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlNode", nullptr);
  return info;
}

// ---- Node memory -------------------------------------------------------------------

namespace {

// Node blocks are kept per thread for the next node of their size class.
//
// A SELECT node is over 1 KB: such a request first merged all the small
// free chunks the C heap holds, a good share of building a short query's
// tree (and of the allocations after it); blocks of 1 KB to 4 KB are kept,
// up to four of each 256-byte class. The small nodes of a statement (a few
// dozen of a few sizes: an expression, its term, factor and literal per
// value) are made and freed with every statement, more of one size than the
// heap's per-thread cache holds; blocks under 1 KB are kept in 16-byte
// classes, up to 32 of each and 64 KB in all per thread. A kept block is
// still TzkObject memory (counted as a live block).
struct TNodeHeap {
  static void* Allocate(size_t size) { return TzkObject::operator new(size); }
  static void Free(void* p) noexcept { TzkObject::operator delete(p); }
  static void FailForTesting() {
    if (zkAllocationFailsForTesting()) throw EOutOfMemory(SOutOfMemory);
  }
};
using TNodeStores = TzkKeptBlockStores<TzkKeptBlocks<TNodeHeap, 1, 16, 1008, 16, 32, size_t{64} << 10>,
                                        TzkKeptBlocks<TNodeHeap, 1009, 1024, 4096, 256, 4>>;

// The SQL objects of a statement (zksqlKeptObjects.h): a store of their
// own, so that a statement's nodes and objects do not take each other's
// slots.
struct TObjectHeap : TNodeHeap {};
using TObjectStores = TzkKeptBlockStores<TzkKeptBlocks<TObjectHeap, 1, 16, 1008, 16, 16, size_t{32} << 10>,
                                          TzkKeptBlocks<TObjectHeap, 1009, 1024, 4096, 256, 2>>;

}  // namespace

void* zkSqlKeptObjectAllocate(size_t size) { return TObjectStores::Allocate(size); }

void zkSqlKeptObjectFree(void* p, size_t size) noexcept { TObjectStores::Free(p, size); }

void* TzkSqlNode::operator new(size_t size) { return TNodeStores::Allocate(size); }

void TzkSqlNode::operator delete(void* p, size_t size) noexcept { TNodeStores::Free(p, size); }

// ---- TzkSqlNode --------------------------------------------------------------------

TzkSqlNode::TzkSqlNode(TzkSqlNode* parent) : parent_(parent) {
  if (parent_) {
    ownerRoot_ = parent_->IsRootNode() ? parent_ : parent_->OwnerRoot();
    zkAssert(ownerRoot_ != nullptr, "node created under a parent without an owner root");
  }
}

TzkSqlNode::~TzkSqlNode() = default;

int32_t TzkSqlNode::GetStreamVersion() const { return 1; }

void TzkSqlNode::StatementClosed() {}

TzkSqlFieldProxy* TzkSqlNode::ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                            const std::string& name, const std::string& posText,
                                            TzkSqlNode* requester, int32_t depth, bool& isOuterReference,
                                            bool raiseIfMissing) {
  if (parent_) {
    return parent_->ResolveColumn(context, inAggregate, qualifier, name, posText, requester, depth, isOuterReference,
                                  raiseIfMissing);
  }
  if (raiseIfMissing) {
    if (!qualifier.empty()) {
      throw Exception(zkFormat("No node could resolve the column %s.%s %s", qualifier, name, posText));
    }
    throw Exception("Unknown column " + name + posText);
  }
  return nullptr;
}

int32_t TzkSqlNode::GetDecimals(TzkSqlContext*) { return 0; }

int32_t TzkSqlNode::GetSize(TzkSqlContext*) { return 0; }

TzkFieldType TzkSqlNode::GetType(TzkSqlContext*) {
  zkAssertionFailed(std::string(ClassName()) + " has no type", __FILE__, __LINE__);
}

void TzkSqlNode::LoadFromPSM(TzkSqlPSMReader&) {}

void TzkSqlNode::SaveToPSM(TzkSqlPSMWriter&) const {}

IzkSqlQueryOperand* TzkSqlNode::GetEnclosingSelect() {
  if (enclosingSelect_) return enclosingSelect_;
  for (TzkSqlNode* node = this; node; node = node->parent_) {
    if (IzkSqlQueryOperand* select = node->AsQueryOperand()) {
      enclosingSelect_ = select;
      return select;
    }
  }
  return nullptr;
}

void TzkSqlNode::RaiseStatementError(std::string_view message) const {
  throw Exception("Error in statement: " + std::string(message));
}

void TzkSqlNode::RaiseUnknownColumn(std::string_view name) const {
  RaiseStatementError("Unknown column: " + std::string(name));
}

void TzkSqlNode::RaiseUnknownQualifiedColumn(std::string_view qualifier, std::string_view name) const {
  RaiseUnknownColumn(std::string(qualifier) + "." + std::string(name));
}

void TzkSqlNode::RaiseUnresolvedIdentifier(std::string_view qualifier, std::string_view name,
                                           std::string_view posText) const {
  std::string text = "Unable to resolve the identifier ";
  if (!qualifier.empty()) text += "\"" + zkStripQuotes(qualifier) + "\".";
  text += "\"" + zkStripQuotes(name) + "\"" + std::string(posText);
  RaiseStatementError(text);
}

void TzkSqlNode::RaiseUnknownColumnAt(const TToken* token) const {
  RaiseStatementError("Unknown column " + GetTokenAnsiText(token) + GetTokenPosText(token));
}

void TzkSqlNode::RaiseCannotOpenTable(std::string_view name) const {
  RaiseStatementError("Unable to open table: \"" + std::string(name) + "\"");
}

void TzkSqlNode::RaiseCannotOpenTableAt(const TToken* token) const {
  RaiseStatementError("Unable to open table \"" + GetTokenUnquotedAnsiText(token) + "\" " + GetTokenPosText(token));
}

void TzkSqlNode::RaiseNotCompatible(const TzkSqlNode& source) const {
  throw Exception(std::string(source.ClassName()) + " not compatible with " + std::string(ClassName()));
}

void TzkSqlNode::RaiseInvalidColumnReference(std::string_view detail) const {
  std::string text = "Invalid column reference";
  if (!detail.empty()) text += ":" + std::string(detail);
  RaiseStatementError(text);
}

void TzkSqlNode::RaiseTypeMismatch(std::string_view detail) const {
  RaiseStatementError("Type mismatch" + std::string(detail));
}

void TzkSqlNode::RaiseNotImplemented(std::string_view name) const {
  RaiseStatementError("Method not implemented:" + std::string(name));
}

// ---- TzkSqlNodeList ----------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlNodeList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlNodeList", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlNodeList>);
  return info;
}

TzkSqlNodeList::TzkSqlNodeList(TzkSqlNode* parent) : TzkSqlNode(parent), listParent_(parent) {}

TzkSqlNodeList::~TzkSqlNodeList() { Clear(); }

TzkSqlNode* TzkSqlNodeList::Add(std::unique_ptr<TzkSqlNode> node) {
  // Room first, so that the push cannot fail once the node is released;
  // doubling, as a push would grow it (room for one more each time moved
  // the whole list at every item: a list of n items took n moves of up to
  // n entries).
  if (items_.size() == items_.capacity()) items_.reserve(std::max<size_t>(4, items_.size() * 2));
  TzkSqlNode* raw = node.release();
  items_.push_back(raw);
  return raw;
}

void TzkSqlNodeList::Insert(int32_t index, std::unique_ptr<TzkSqlNode> node) {
  if (index < 0 || index > GetCount()) throw EListError(zkFormat("List index out of bounds (%d)", index));
  items_.insert(items_.begin() + index, node.get());
  node.release();
}

int32_t TzkSqlNodeList::IndexOf(const TzkSqlNode* node) const noexcept {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == node) return static_cast<int32_t>(i);
  }
  return -1;
}

void TzkSqlNodeList::Clear() noexcept {
  TzkSqlNodeVector<TzkSqlNode*> items;
  items.swap(items_);
  if (ownsItems_) {
    for (TzkSqlNode* item : items) delete item;
  }
}

std::unique_ptr<TzkSqlNode> TzkSqlNodeList::Extract(int32_t index) {
  if (index < 0 || index >= GetCount()) throw EListError(zkFormat("List index out of bounds (%d)", index));
  TzkSqlNode* item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  return std::unique_ptr<TzkSqlNode>(ownsItems_ ? item : nullptr);
}

void TzkSqlNodeList::Assign(const TzkSqlNode& source) {
  // The source may be any list class (not checked beyond being a list).
  const auto& list = AssignSource<TzkSqlNodeList>(source);
  Clear();
  for (const TzkSqlNode* item : list.items_) Add(item->Clone(listParent_));
}

std::unique_ptr<TzkSqlNode> TzkSqlNodeList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlNodeList>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlNodeList::Equals(const TzkSqlNode& other) const {
  if (!other.InheritsFrom(TzkSqlNodeList::StaticClassInfo())) return false;
  const auto& list = static_cast<const TzkSqlNodeList&>(other);
  if (list.GetCount() != GetCount()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i]->Equals(*list.items_[i])) return false;
  }
  return true;
}

void TzkSqlNodeList::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Each item is a node of at least a class-name length byte.
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNode(this));
}

void TzkSqlNodeList::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(GetCount());
  for (const TzkSqlNode* item : items_) writer.WriteNode(*item);
}

void TzkSqlNodeList::EmitSQL(TzkWideString& text) const {
  text.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    TzkWideString item;
    items_[i]->EmitSQL(item);
    if (i > 0) text += u", ";
    text += item;
  }
}

void TzkSqlNodeList::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  for (TzkSqlNode* item : items_) item->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlColumnDefiner -------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlColumnDefiner::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlColumnDefiner", &TzkSqlNode::StaticClassInfo());
  return info;
}

// ---- Free functions -------------------------------------------------------------------

bool zkSqlNodesEqual(const TzkSqlNode* a, const TzkSqlNode* b) {
  if (!a || !b) return a == b;
  return a->Equals(*b);
}

bool zkSqlNodeListsEqual(const TzkSqlNodeList* a, const TzkSqlNodeList* b) { return zkSqlNodesEqual(a, b); }

std::string zkSqlTypeName(TzkFieldType type, int32_t decimals, int32_t units) {
  static constexpr std::array<const char*, 31> kNames = {
      " BOOL",      " CHAR",     " NCHAR",     " TINYINT",  " WORD",     " DWORD",       " SHORTINT", " SMALLINT",
      " INT",       " LARGEINT", " AUTOINC",   " FLOAT",    " REAL",     " EXTENDED",    " MONEY",    " DATE",
      " TIME",      " DATETIME", " INTERVAL",  " BLOB",     " TEXT",     " IMAGE",       " BYTEARRAY", " SHORTSTRING",
      " NULLSTRING", " NVARCHAR", " RECREV",   " GUID",     " DECIMAL",  " NTEXT",       " FMTBCD"};
  if (static_cast<size_t>(type) >= kNames.size()) return {};
  std::string text = kNames[type];
  switch (type) {
    case zktSingle:
    case zktDouble:
    case zktExtended:
    case zktCurrency:
      if (decimals != 0) text += zkFormat("(%d)", decimals);
      break;
    case zktShortString:
    case zktNullString:
    case zktWideString:
      text += zkFormat("(%d)", units);
      break;
    case zktBCD:
    case zktFmtBCD:
      text += zkFormat("(%d, %d)", units, decimals);
      break;
    default:
      break;
  }
  return text;
}

std::string zkSanitizeIdentifier(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (!zkIsObjectNameChar(c)) c = '_';
  }
  return result;
}

bool zkIsReservedWordA(std::string_view text) { return zkIsReservedWord(zkAnsiToWide(text, CP_ACP)); }

int32_t zkCharPos(char c, std::string_view text) noexcept {
  const size_t at = text.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

void zkSplitAtChar(char c, std::string_view text, std::string& head, std::string& tail) {
  const size_t at = text.find(c);
  if (at == std::string_view::npos) {
    head.clear();
    tail = std::string(text);
    return;
  }
  head = std::string(text.substr(0, at));
  tail = std::string(text.substr(at + 1));
}

std::string zkStripQuotes(std::string_view text) {
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\''))) {
    return std::string(text.substr(1, text.size() - 2));
  }
  // A lone quote character opens and closes itself.
  if (text.size() == 1 && (text[0] == '"' || text[0] == '\'')) return {};
  return std::string(text);
}
