#include "zksqlNode.h"

#include <algorithm>

#include <array>
#include <atomic>
#include <utility>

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

std::string TzkSqlTokenName::TokenText() const { return GetTokenUnquotedAnsiText(token_); }

void TzkSqlTokenName::SetToken(const TToken* token) noexcept {
  token_ = token;
  text_.clear();
  const std::u16string_view text = GetTokenUnquotedView(token);
  if (text.empty() || text.size() > kKeptUnits) return;
  char narrow[kKeptUnits];
  char16_t any = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    any |= text[i];
    narrow[i] = static_cast<char>(text[i]);
  }
  if (any < 0x80) text_.assign(narrow, text.size());
}

void TzkSqlTokenName::Set(std::string_view text) {
  if (token_ && !text_.empty()) {
    if (text_ == text) return;
  } else if (token_) {
    // A token whose text the default code page cannot hold differs from
    // any 8-bit text.
    try {
      if (GetTokenUnquotedAnsiText(token_) == text) return;
    } catch (const EConvertError&) {
    }
  } else if (text_ == text) {
    return;
  }
  text_.assign(text.data(), text.size());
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

// ---- Node arena ------------------------------------------------------------------------
//
// Chunks of 4 KB (the first one starts with the arena itself, each further
// one with a link to the one before); a block that does not fit in what is
// left of the current chunk takes a new chunk, or, when over 1 KB, comes
// from the store (the rest of the chunk stays for the small blocks after
// it). Up to four freed chunks are kept per thread for the next arena, as
// the store keeps blocks: a chunk is a request the C heap serves from its
// large bins.

namespace {

// The header in front of every node block: its arena, null for a block of
// the store. 16 bytes, so that the block keeps the heap's alignment.
struct alignas(16) TBlockHeader {
  TzkSqlNodeArena* Arena;
};
static_assert(sizeof(TBlockHeader) == 16);

constexpr size_t kChunkSize = 4096;
constexpr size_t kLargestArenaBlock = 1024;
constexpr int kSpareChunks = 4;
// The holder's reference while the arena is open: more than any parse can
// free.
constexpr int64_t kOpenBias = int64_t{1} << 40;

struct TChunkHead {
  TChunkHead* Previous;
};

std::atomic<int64_t> gArenaCount{0};

thread_local void* tSpareChunks[kSpareChunks] = {};
thread_local int tSpareChunkCount = 0;
thread_local bool tSpareChunksClosed = false;

// Frees the kept chunks at the thread's end and closes the store (a later
// arena end frees its chunks).
struct TSpareChunkReaper {
  bool Armed = false;
  ~TSpareChunkReaper() {
    tSpareChunksClosed = true;
    while (tSpareChunkCount > 0) {
      void* chunk = tSpareChunks[--tSpareChunkCount];
      ZK_KEPT_UNPOISON(chunk, kChunkSize);
      TNodeHeap::Free(chunk);
    }
  }
};
thread_local TSpareChunkReaper tSpareChunkReaper;

void* TakeChunk() {
  if (tSpareChunkCount > 0) {
    void* chunk = tSpareChunks[--tSpareChunkCount];
    ZK_KEPT_UNPOISON(chunk, kChunkSize);
    return chunk;
  }
  return TNodeHeap::Allocate(kChunkSize);
}

void GiveChunk(void* chunk) noexcept {
  if (tSpareChunksClosed || tSpareChunkCount == kSpareChunks) {
    TNodeHeap::Free(chunk);
    return;
  }
  if (!tSpareChunkReaper.Armed) tSpareChunkReaper.Armed = true;
  ZK_KEPT_POISON(chunk, kChunkSize);
  tSpareChunks[tSpareChunkCount++] = chunk;
}

thread_local TzkSqlNodeArena* tOpenArena = nullptr;

}  // namespace

class TzkSqlNodeArena {
 public:
  static TzkSqlNodeArena* Make() {
    void* chunk = TakeChunk();
    auto* arena = new (chunk) TzkSqlNodeArena();
    gArenaCount.fetch_add(1, std::memory_order_relaxed);
    return arena;
  }

  // A block of `total` bytes (header included, a multiple of 16) from the
  // current chunk; nullptr when it does not fit.
  void* TryBump(size_t total) noexcept {
    if (static_cast<size_t>(end_ - next_) < total) return nullptr;
    void* block = next_;
    next_ += total;
    ++handedOut_;
    // After the fold (an extension of the tree) each block counts itself.
    if (folded_) refs_.fetch_add(1, std::memory_order_relaxed);
    return block;
  }
  // A new chunk for a block that did not fit; false when the block should
  // come from the store instead.
  bool Grow(size_t total) {
    if (total > kLargestArenaBlock) return false;
    if (folded_) {
      if (extensionChunks_ >= kSqlNodeArenaExtensionChunks) return false;
      ++extensionChunks_;
    }
    void* chunk = TakeChunk();
    auto* head = static_cast<TChunkHead*>(chunk);
    head->Previous = last_;
    last_ = head;
    next_ = static_cast<char*>(chunk) + kChunkHeadRoom;
    end_ = static_cast<char*>(chunk) + kChunkSize;
    return true;
  }

  // A block of this arena was freed.
  void Drop() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }

  void Open() noexcept {
    zkAssert(!opened_, "a node arena is opened once");
    opened_ = true;
  }
  // The bias becomes the count of the blocks handed out (and the holder's
  // own reference).
  void Fold() noexcept {
    if (folded_) return;
    folded_ = true;
    refs_.fetch_add(handedOut_ - kOpenBias + 1, std::memory_order_acq_rel);
  }
  void Release() noexcept {
    Fold();
    Drop();
  }
  bool Folded() const noexcept { return folded_; }
  int ExtensionChunks() const noexcept { return extensionChunks_; }
  int64_t LiveBlocks() const noexcept {
    const int64_t refs = refs_.load(std::memory_order_acquire);
    return folded_ ? refs - 1 : handedOut_ - (kOpenBias - refs);
  }

 private:
  // The room the arena (first chunk) or the link (further chunks) takes at
  // the start of a chunk.
  static constexpr size_t kChunkHeadRoom = 64;

  TzkSqlNodeArena() noexcept
      : next_(reinterpret_cast<char*>(this) + kChunkHeadRoom), end_(reinterpret_cast<char*>(this) + kChunkSize) {}

  [[gnu::noinline]] void Destroy() noexcept {
    TChunkHead* chunk = last_;
    while (chunk) {
      TChunkHead* previous = chunk->Previous;
      ZK_KEPT_UNPOISON(chunk, kChunkSize);
      GiveChunk(chunk);
      chunk = previous;
    }
    gArenaCount.fetch_sub(1, std::memory_order_relaxed);
    void* first = this;
    ZK_KEPT_UNPOISON(first, kChunkSize);
    this->~TzkSqlNodeArena();
    GiveChunk(first);
  }

  std::atomic<int64_t> refs_{kOpenBias};
  int64_t handedOut_ = 0;
  char* next_;
  char* end_;
  TChunkHead* last_ = nullptr;  // the newest further chunk
  int32_t extensionChunks_ = 0;  // chunks taken after the fold
  bool opened_ = false;
  bool folded_ = false;
};
static_assert(sizeof(TzkSqlNodeArena) <= 64);

TzkSqlNodeArenaHold TzkSqlNodeArenaHold::Make() { return TzkSqlNodeArenaHold(TzkSqlNodeArena::Make()); }

TzkSqlNodeArenaHold& TzkSqlNodeArenaHold::operator=(TzkSqlNodeArenaHold&& other) noexcept {
  if (this != &other) {
    Reset();
    arena_ = other.arena_;
    other.arena_ = nullptr;
  }
  return *this;
}

void TzkSqlNodeArenaHold::Reset() noexcept {
  if (TzkSqlNodeArena* arena = std::exchange(arena_, nullptr)) arena->Release();
}

TzkSqlNodeArenaScope::TzkSqlNodeArenaScope(const TzkSqlNodeArenaHold& hold) noexcept
    : arena_(hold.Get()), previous_(tOpenArena) {
  if (arena_) arena_->Open();
  tOpenArena = arena_;
}

TzkSqlNodeArenaScope::~TzkSqlNodeArenaScope() {
  tOpenArena = previous_;
  if (arena_) arena_->Fold();
}

int64_t zkSqlNodeArenaLiveBlocks(const TzkSqlNodeArenaHold& hold) noexcept {
  return hold.Get() ? hold.Get()->LiveBlocks() : 0;
}

int64_t zkSqlNodeArenaCount() noexcept { return gArenaCount.load(std::memory_order_relaxed); }

int zkSqlNodeArenaExtensionChunks(const TzkSqlNodeArenaHold& hold) noexcept {
  return hold.Get() ? hold.Get()->ExtensionChunks() : 0;
}

namespace {

void* ArenaBlock(TzkSqlNodeArena* arena, void* block, size_t total) noexcept {
  ZK_KEPT_UNPOISON(block, total);
  static_cast<TBlockHeader*>(block)->Arena = arena;
  return static_cast<TBlockHeader*>(block) + 1;
}

[[gnu::noinline]] void* AllocateNodeSlow(TzkSqlNodeArena* arena, size_t total) {
  if (arena && arena->Grow(total)) {
    if (void* block = arena->TryBump(total)) return ArenaBlock(arena, block, total);
  }
  auto* header = static_cast<TBlockHeader*>(TNodeStores::Allocate(total));
  header->Arena = nullptr;
  return header + 1;
}

}  // namespace

void* TzkSqlNode::operator new(size_t size) {
  // The header and the block rounded to 16 bytes (the store's classes are
  // 16 bytes apart: the same blocks as the size alone would take).
  const size_t total = (size + sizeof(TBlockHeader) + 15) & ~size_t{15};
  TzkSqlNodeArena* arena = tOpenArena;
  if (arena) {
    // As an allocation for the failure injection of tests.
    if (zkAllocationFailsForTesting()) throw EOutOfMemory(SOutOfMemory);
    if (void* block = arena->TryBump(total)) return ArenaBlock(arena, block, total);
  }
  return AllocateNodeSlow(arena, total);
}

namespace {

[[gnu::noinline]] void FreeNodeToStore(TBlockHeader* header, size_t total) noexcept {
  TNodeStores::Free(header, total);
}

}  // namespace

void TzkSqlNode::operator delete(void* p, size_t size) noexcept {
  if (!p) return;
  TBlockHeader* header = static_cast<TBlockHeader*>(p) - 1;
  const size_t total = (size + sizeof(TBlockHeader) + 15) & ~size_t{15};
  if (TzkSqlNodeArena* arena = header->Arena) {
    ZK_KEPT_POISON(header, total);
    arena->Drop();
    return;
  }
  FreeNodeToStore(header, total);
}

TzkSqlNodeArenaExtension::TzkSqlNodeArenaExtension(const TzkSqlNode* member) noexcept {
  if (!member) return;
  // The block starts at the most derived object, the header in front of it.
  const auto* header = static_cast<const TBlockHeader*>(dynamic_cast<const void*>(member)) - 1;
  TzkSqlNodeArena* arena = header->Arena;
  if (!arena || !arena->Folded()) return;
  previous_ = tOpenArena;
  tOpenArena = arena;
  opened_ = true;
}

TzkSqlNodeArenaExtension::~TzkSqlNodeArenaExtension() {
  if (opened_) tOpenArena = previous_;
}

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
