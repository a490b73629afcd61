// The SQL node base: every element of a parsed request (statements,
// expressions, conditions, column references, lists) is a TzkSqlNode.
//
// Ownership: a node owns the nodes it keeps in its own fields and lists
// (std::unique_ptr); its parent and owner root are plain pointers. A tree
// is freed by freeing its root.
//
// Class identity: each node class declares its record with
// ZK_CLASS_INFO(TzkSqlNode::TClass) and defines it in its .cpp with its
// exact stored name and its factory (parent) -> node, the node stream's
// virtual constructor:
//
//   const TzkSqlNode::TClass& TzkSqlFoo::StaticClassInfo() noexcept {
//     static const TzkSqlNode::TClass info("TzkSqlFoo", &TzkSqlNode::StaticClassInfo(),
//                                          &zkSqlNodeFactory<TzkSqlFoo>);
//     return info;
//   }
//
// Abstract classes pass no factory. Every concrete class has the
// constructor (TzkSqlNode* parent).
//
// Errors: node operations raise the foundation's `Exception` with the texts
// of the Raise* helpers; broken contracts between engine parts are
// zkAssert (EAssertionFailed).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "CocoaBaseW.h"
#include "zkllClassRegistry.h"
#include "zkllConst.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllWideString.h"

class TzkSqlNode;
class TzkSqlPSMReader;
class TzkSqlPSMWriter;
class TzkSqlContext;
class TzkSqlFieldProxy;
class IzkSqlQueryOperand;
class TzkSqlColumnListOwner;

// The factory of a node class: constructs it under `parent`.
using TzkSqlNodeFactory = std::unique_ptr<TzkSqlNode> (*)(TzkSqlNode* parent);

template <class T>
std::unique_ptr<TzkSqlNode> zkSqlNodeFactory(TzkSqlNode* parent) {
  return std::make_unique<T>(parent);
}

// Called for each node by EnumerateNodes: (user data, node, data).
using TzkSqlNodeCallback = void (*)(void* userData, TzkSqlNode* node, void* data);

// A name kept by a node in two forms: the token of the parsed text (the
// token list lives as long as the tree) and a stored 8-bit text. Reading
// gives the token's text without an enclosing pair of quotes when a token is
// present, else the stored text; setting a different text (exact,
// case-sensitive) stores it and drops the token, setting an equal one
// changes nothing.
//
// With a token the stored text is either empty (read from the token at
// each Get: a text past ASCII depends on the default code page and may not
// convert) or the token's unquoted text itself, taken once by SetToken for
// a 7-bit text of up to kKeptUnits characters (the same in every code
// page, and within the string's own room, so taking it never allocates).
// An empty token text is read from the token, which gives "" as well.
class TzkSqlTokenName {
 public:
  static constexpr size_t kKeptUnits = 15;

  TzkSqlTokenName() = default;

  std::string Get() const { return token_ && text_.empty() ? TokenText() : text_; }
  void Set(std::string_view text);
  // Keeps the token as the name's source (the parser's builders).
  void SetToken(const TToken* token) noexcept;
  const TToken* Token() const noexcept { return token_; }
  // " at line %d, pos %d" of the token; empty without one.
  std::string PosText() const;
  // Copies the other name, token included (Assign of the node classes).
  void Assign(const TzkSqlTokenName& other) { token_ = other.token_, text_ = other.text_; }

 private:
  std::string TokenText() const;

  const TToken* token_ = nullptr;
  std::string text_;
};

class TzkSqlNode : public TzkObject, public IzkClassIdentity {
 public:
  using TClass = TzkFamilyClassInfo<TzkSqlNodeFactory>;
  ZK_CLASS_INFO(TClass)

  // Stores the parent; with a parent, the owner root is the parent when it
  // is a root node, else the parent's owner root, and must not be null
  // (assertion).
  explicit TzkSqlNode(TzkSqlNode* parent);
  ~TzkSqlNode() override;
  TzkSqlNode(const TzkSqlNode&) = delete;
  TzkSqlNode& operator=(const TzkSqlNode&) = delete;

  // Node memory: TzkObject's, except that blocks of up to 4 KB are kept
  // per thread, within bounds, for the next node of their size class
  // (zksqlNode.cpp says why); and while a node arena is open on the thread
  // (TzkSqlNodeArenaScope, a statement's parse) the block comes from that
  // arena. The sized delete gets the size of the class being freed.
  static void* operator new(size_t size);
  static void* operator new(size_t size, std::align_val_t align) { return TzkObject::operator new(size, align); }
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void* p, size_t size) noexcept;
  static void operator delete(void* p, std::align_val_t align) noexcept { TzkObject::operator delete(p, align); }
  static void operator delete(void*, void*) noexcept {}

  // ---- Virtual operations, in the order every node answers them ----

  // Layout version of the class's stream form (1; some classes 2).
  virtual int32_t GetStreamVersion() const;
  virtual void StatementClosed();
  // Copies the source's contents (its class must be this one's or derive
  // from it, else RaiseNotCompatible), cloning sub-nodes under this node.
  virtual void Assign(const TzkSqlNode& source) = 0;
  // Asks the parent; without one raises (when raiseIfMissing) "No node could
  // resolve the column %s.%s %s" or "Unknown column %s" + position text.
  virtual TzkSqlFieldProxy* ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                          const std::string& name, const std::string& posText,
                                          TzkSqlNode* requester, int32_t depth, bool& isOuterReference,
                                          bool raiseIfMissing);
  // A new node of the same class under `parent`, assigned from this one.
  virtual std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const = 0;
  // Structural equality: same class, equal contents.
  virtual bool Equals(const TzkSqlNode& other) const = 0;
  virtual int32_t GetDecimals(TzkSqlContext* context);
  virtual int32_t GetSize(TzkSqlContext* context);
  // Value nodes override it; the base fails an assertion.
  virtual TzkFieldType GetType(TzkSqlContext* context);
  // The node's own fields in the node stream (nothing in the base).
  virtual void LoadFromPSM(TzkSqlPSMReader& reader);
  virtual void SaveToPSM(TzkSqlPSMWriter& writer) const;
  // Replaces `text` with the node's SQL text.
  virtual void EmitSQL(TzkWideString& text) const = 0;
  // callback(userData, node, data) for this node and the nodes below it.
  virtual void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) = 0;

  // Statement roots answer true (they own the statement's settings).
  virtual bool IsRootNode() const noexcept { return false; }
  // A SELECT answers its query-operand interface; other nodes nullptr.
  virtual IzkSqlQueryOperand* AsQueryOperand() noexcept { return nullptr; }
  // The cached join test of a join table expression: whether some FROM
  // item of its statement reads a meta table (answered once, cached by
  // it); false for every other node. A table proxy answers its owner
  // node's (QueryOwnerJoin).
  virtual bool QueryJoinTest() { return false; }

  // ---- Links ----
  TzkSqlNode* Parent() const noexcept { return parent_; }
  // The statement root this node belongs to (a root node; nullptr without
  // a parent).
  TzkSqlNode* OwnerRoot() const noexcept { return ownerRoot_; }
  void SetOwnerRoot(TzkSqlNode* root) noexcept { ownerRoot_ = root; }
  // Moves the node under another parent of the same owner root (a node
  // handed to a new node made around it in its tree).
  void SetParent(TzkSqlNode* parent) noexcept {
    parent_ = parent;
    enclosingSelect_ = nullptr;
  }
  // The nearest enclosing SELECT (this node included), cached when found.
  IzkSqlQueryOperand* GetEnclosingSelect();

  // ---- Error helpers (all raise Exception) ----
  // "Error in statement: %s".
  [[noreturn]] void RaiseStatementError(std::string_view message) const;
  [[noreturn]] void RaiseUnknownColumn(std::string_view name) const;
  [[noreturn]] void RaiseUnknownQualifiedColumn(std::string_view qualifier, std::string_view name) const;
  [[noreturn]] void RaiseUnresolvedIdentifier(std::string_view qualifier, std::string_view name,
                                              std::string_view posText) const;
  [[noreturn]] void RaiseUnknownColumnAt(const TToken* token) const;
  [[noreturn]] void RaiseCannotOpenTable(std::string_view name) const;
  [[noreturn]] void RaiseCannotOpenTableAt(const TToken* token) const;
  // "<source class> not compatible with <this class>" (no prefix).
  [[noreturn]] void RaiseNotCompatible(const TzkSqlNode& source) const;
  [[noreturn]] void RaiseInvalidColumnReference(std::string_view detail) const;
  [[noreturn]] void RaiseTypeMismatch(std::string_view detail) const;
  [[noreturn]] void RaiseNotImplemented(std::string_view name) const;

 protected:
  // The source as T when its class is T or derives from it; else
  // RaiseNotCompatible. The first step of every Assign.
  template <class T>
  const T& AssignSource(const TzkSqlNode& source) const {
    if (!source.InheritsFrom(T::StaticClassInfo())) RaiseNotCompatible(source);
    return static_cast<const T&>(source);
  }
  // Clones an optional child under this node.
  std::unique_ptr<TzkSqlNode> CloneChild(const TzkSqlNode* child) {
    return child ? child->Clone(this) : nullptr;
  }
  template <class T>
  std::unique_ptr<T> CloneChildAs(const T* child) {
    return std::unique_ptr<T>(child ? static_cast<T*>(child->Clone(this).release()) : nullptr);
  }

 private:
  TzkSqlNode* parent_;
  TzkSqlNode* ownerRoot_ = nullptr;
  IzkSqlQueryOperand* enclosingSelect_ = nullptr;
};

// ---- Node arena ---------------------------------------------------------------------
//
// The blocks of a statement's parse tree (its nodes and their child lists)
// taken from a few chunks by a moving pointer, and the chunks freed whole:
// a short statement makes a few dozen nodes and frees them all at its end,
// and a block handed out and given back one by one through the size-class
// store cost more than the bump. The nodes' destructors still run (they own
// strings, values and prepared objects): freeing a block of an arena only
// counts it.
//
// Every node block carries a 16-byte header in front of it naming its
// arena, null for a block of the store; the sized delete reads it.
//
// Lifetime: the arena counts one reference for its holder plus one per
// block not yet freed; the chunks go when both are gone, whichever comes
// last, on whatever thread. A node that leaves the statement's tree (moved
// into another structure) keeps the arena alive until it is freed; freed
// blocks are not reused before then, so only the parse opens an arena
// (bounded by its text), never the executions of a kept statement.
//
// Blocks are handed out on the thread that opened the scope only; frees
// may come from any thread. While the scope is open the holder's
// reference is a large bias, so that frees during the parse (nodes the
// builder replaces) cannot reach zero; closing the scope trades the bias
// for the count of blocks handed out.
class TzkSqlNodeArena;

// The holder's reference: Release on destruction.
class TzkSqlNodeArenaHold {
 public:
  TzkSqlNodeArenaHold() noexcept = default;
  // A new arena (its first chunk the thread's spare when there is one).
  static TzkSqlNodeArenaHold Make();
  TzkSqlNodeArenaHold(TzkSqlNodeArenaHold&& other) noexcept : arena_(other.arena_) { other.arena_ = nullptr; }
  TzkSqlNodeArenaHold& operator=(TzkSqlNodeArenaHold&& other) noexcept;
  TzkSqlNodeArenaHold(const TzkSqlNodeArenaHold&) = delete;
  TzkSqlNodeArenaHold& operator=(const TzkSqlNodeArenaHold&) = delete;
  ~TzkSqlNodeArenaHold() { Reset(); }
  void Reset() noexcept;
  TzkSqlNodeArena* Get() const noexcept { return arena_; }

 private:
  explicit TzkSqlNodeArenaHold(TzkSqlNodeArena* arena) noexcept : arena_(arena) {}
  TzkSqlNodeArena* arena_ = nullptr;
};

// Opens the arena for the node blocks this thread makes until the scope
// ends (the previous scope, if any, is restored). An arena is opened once.
class TzkSqlNodeArenaScope {
 public:
  explicit TzkSqlNodeArenaScope(const TzkSqlNodeArenaHold& hold) noexcept;
  ~TzkSqlNodeArenaScope();
  TzkSqlNodeArenaScope(const TzkSqlNodeArenaScope&) = delete;
  TzkSqlNodeArenaScope& operator=(const TzkSqlNodeArenaScope&) = delete;

 private:
  TzkSqlNodeArena* arena_;
  TzkSqlNodeArena* previous_;
};

// Opens, until the scope ends, the arena that `member`'s block came from
// for the nodes that extend member's tree after its parse (a star's
// expanded columns, made at the first preparation of a one-shot
// statement): they belong to that tree and are freed with it, so the bump
// serves them as it served the parse. Nothing changes for a null node, a
// node of the store, or an arena still open for its parse. Past
// kSqlNodeArenaExtensionChunks chunks taken this way the store serves
// again: freed blocks are not reused, and a tree prepared again and again
// (a loop that prepares its query anew) would otherwise grow its arena with
// every preparation. `member` must be a live node made by `new` (its block
// carries the header), and stay alive while the scope is open.
class TzkSqlNodeArenaExtension {
 public:
  explicit TzkSqlNodeArenaExtension(const TzkSqlNode* member) noexcept;
  ~TzkSqlNodeArenaExtension();
  TzkSqlNodeArenaExtension(const TzkSqlNodeArenaExtension&) = delete;
  TzkSqlNodeArenaExtension& operator=(const TzkSqlNodeArenaExtension&) = delete;

 private:
  TzkSqlNodeArena* previous_ = nullptr;
  bool opened_ = false;
};
inline constexpr int kSqlNodeArenaExtensionChunks = 2;

// Test view: the blocks of an arena not yet freed (0 without one), and the
// arenas alive in the process (made and not yet freed whole); the chunks an
// arena took after its parse.
int64_t zkSqlNodeArenaLiveBlocks(const TzkSqlNodeArenaHold& hold) noexcept;
int64_t zkSqlNodeArenaCount() noexcept;
int zkSqlNodeArenaExtensionChunks(const TzkSqlNodeArenaHold& hold) noexcept;

// The storage of a node's child lists (its terms, factors, items): blocks
// of the node store, as the nodes' own. A statement makes and frees a
// short list per expression, term and condition, each a small block of
// one of a few sizes, with its nodes; taken from the C heap they overflowed
// its per-thread cache when the statement was freed, as the nodes did.
template <class T>
struct TzkSqlNodeAllocator {
  using value_type = T;
  TzkSqlNodeAllocator() noexcept = default;
  template <class U>
  TzkSqlNodeAllocator(const TzkSqlNodeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(TzkSqlNode::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { TzkSqlNode::operator delete(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TzkSqlNodeAllocator<U>&) const noexcept {
    return true;
  }
};
template <class T>
using TzkSqlNodeVector = std::vector<T, TzkSqlNodeAllocator<T>>;

// The node as T when its class is T or derives from it, else nullptr (also
// for a null node). The class record's chain of parents answers it with
// pointer compares, where a failing dynamic_cast compares type names along
// the bases; statement preparation asks it for every node it walks. T must
// declare its own record: with its base's, every class of that base would
// pass.
template <class T>
T* zkSqlNodeAs(TzkSqlNode* node) noexcept {
  static_assert(CzkOwnClassInfo<T>, "the class declares no class record of its own");
  return node && node->InheritsFrom(T::StaticClassInfo()) ? static_cast<T*>(node) : nullptr;
}
template <class T>
const T* zkSqlNodeAs(const TzkSqlNode* node) noexcept {
  static_assert(CzkOwnClassInfo<T>, "the class declares no class record of its own");
  return node && node->InheritsFrom(T::StaticClassInfo()) ? static_cast<const T*>(node) : nullptr;
}

// The generic list node. Items are owned when `OwnsItems` (from
// construction); copies made by Assign get the list parent as their parent.
class TzkSqlNodeList : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)

  explicit TzkSqlNodeList(TzkSqlNode* parent);
  ~TzkSqlNodeList() override;

  // Appends and returns the node (list classes that react to Add override).
  virtual TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node);

  void Insert(int32_t index, std::unique_ptr<TzkSqlNode> node);
  int32_t IndexOf(const TzkSqlNode* node) const noexcept;
  TzkSqlNode* GetItem(int32_t index) const { return items_.at(static_cast<size_t>(index)); }
  int32_t GetCount() const noexcept { return static_cast<int32_t>(items_.size()); }
  // Frees the items when the list owns them, then empties it.
  void Clear() noexcept;
  // Takes the item out of the list without freeing it (ownership to the
  // caller when the list owned it).
  std::unique_ptr<TzkSqlNode> Extract(int32_t index);
  TzkSqlNode* ListParent() const noexcept { return listParent_; }
  bool OwnsItems() const noexcept { return ownsItems_; }
  void SetOwnsItems(bool owns) noexcept { ownsItems_ = owns; }

  // Clear, then each source item cloned under the list parent and added
  // through Add; the source's class is not checked.
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  // Same count and item i equal to item i (this list's item decides).
  bool Equals(const TzkSqlNode& other) const override;
  // Int32 count, then the items (loaded items get the list as parent).
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  // The items' SQL texts joined by ", ".
  void EmitSQL(TzkWideString& text) const override;
  // Passes the call to every item; the list itself is not reported.
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  // Raw pointers, owned when ownsItems_ (items may be shared by a list
  // that does not own them).
  TzkSqlNodeVector<TzkSqlNode*> items_;
  TzkSqlNode* listParent_;
  bool ownsItems_ = true;
};

// A node that defines a column of the statement that owns it (an insert
// target, an update item, a select-list item).
class TzkSqlColumnDefiner : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  // Adds this node's column to the owner's column list.
  virtual void DefineColumn(TzkSqlColumnListOwner* owner) = 0;
};

// ---- Coded SQL exception ------------------------------------------------------

// An SQL failure that carries an engine error code.
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlException, EzkBaseException);

// ---- Free functions ---------------------------------------------------------------

bool zkSqlNodesEqual(const TzkSqlNode* a, const TzkSqlNode* b);
bool zkSqlNodeListsEqual(const TzkSqlNodeList* a, const TzkSqlNodeList* b);
// SQL type text of a field type with a leading blank (" INT", " NULLSTRING(40)").
std::string zkSqlTypeName(TzkFieldType type, int32_t decimals, int32_t units);
// Each byte that may not stand in an object name replaced by "_".
std::string zkSanitizeIdentifier(std::string_view text);
// The 8-bit text widened through the default code page, then zkIsReservedWord.
bool zkIsReservedWordA(std::string_view text);
// 1-based position of the first `c`, 0 when absent.
int32_t zkCharPos(char c, std::string_view text) noexcept;
// head = before the first `c`, tail = after it; without `c` head is empty
// and tail the whole text.
void zkSplitAtChar(char c, std::string_view text, std::string& head, std::string& tail);
// The text between an enclosing pair of double or single quotes; else the
// text unchanged.
std::string zkStripQuotes(std::string_view text);
