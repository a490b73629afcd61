// Statement roots, lock nodes and column lists.
//
// TzkSqlLockNode guards a prepared statement against a release from
// outside (a table closing underneath it) while it is in use: BeginUse /
// EndUse count users under a mutex made eagerly at construction; a release
// request unprepares only while the count is 0.
//
// TzkSqlRootNode is every statement and every query that can run on its
// own: prepare / execute / simplify / unprepare, the statement pragmas
// "#I" (use indexes, on), "#S" (simplify, on), "#B" (copy BLOBs, off), the
// database link, and the child roots (the roots created with this one as
// their owner root; not owned through the list, each registered for its
// lifetime so that SetDatabase and the recursive setters reach every
// statement of a request).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zkllVariant.h"
#include "zksqlKeptObjects.h"
#include "zksqlNode.h"
#include "zksqlParamSource.h"

class TzkSqlBlock;
class TzkSqlContext;
class TzkSqlFieldRef;
class TzkLocaleDescriptor;
class TzkAbstractCursor;
class IzkSqlDatabaseLink;
class TzkSqlDatabaseProxy;

// Truth codes of filters and conditions.
enum : uint8_t { zkTruthUnknown = 0, zkTruthFalse = 1, zkTruthTrue = 2 };

// What a statement does to the request's transaction.
enum class TzkSqlTransactionRole : uint8_t { None, Begin, Commit, Rollback };

class TzkSqlLockNode : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  // A non-zero use count is reported (zkAssertReport), never thrown.
  ~TzkSqlLockNode() override;

  void BeginUse();
  // The count must not go below 0 (assertion).
  void EndUse();
  int32_t UseCount() const noexcept { return useCount_.load(std::memory_order_acquire); }

  // From now on every release request is refused: the first step of
  // destroying a node whose tables' close callbacks point at it (a close
  // request of another thread may have read such a callback already). A
  // release running meanwhile ends first. Only the node's own thread calls
  // it.
  void RefuseReleases() noexcept;
  // Own thread only.
  bool RefusesReleases() const noexcept { return refusing_; }

 protected:
  // Runs `unprepare` under the lock only while nobody uses the node and it
  // does not refuse releases; true when it ran.
  template <class F>
  bool ReleaseIfUnused(F&& unprepare) {
    return ReleaseIfUnused(std::forward<F>(unprepare), [] { return true; });
  }
  // The same, and only while `idle()` answers true (asked under the lock,
  // last: a node being destroyed is not asked).
  template <class F, class Idle>
  bool ReleaseIfUnused(F&& unprepare, Idle&& idle) {
    std::lock_guard<std::mutex> guard(padlock_);
    if (refusing_ || useCount_.load(std::memory_order_acquire) != 0 || !idle()) return false;
    unprepare();
    return true;
  }
  // The node's own unprepare (defined below TzkSqlUseGuard).
  template <class F>
  bool UnprepareUnlessUsed(F&& unprepare);

 private:
  // Takes a use only while nobody else holds one; true when taken.
  bool TryBeginSoleUse() {
    std::lock_guard<std::mutex> guard(padlock_);
    if (useCount_.load(std::memory_order_acquire) != 0) return false;
    useCount_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  std::mutex padlock_;
  std::atomic<int32_t> useCount_{0};
  // Written under padlock_ by the node's own thread, read under it.
  bool refusing_ = false;
};

// Holds one use of a lock node for a scope: the use ends on every path out,
// exceptions included, so a close request never finds a node counted busy
// by a statement that already left it.
class TzkSqlUseGuard {
 public:
  explicit TzkSqlUseGuard(TzkSqlLockNode& node) : node_(node) { node_.BeginUse(); }
  // Adopts a use the caller already took.
  struct TzkAdopt {};
  TzkSqlUseGuard(TzkSqlLockNode& node, TzkAdopt) : node_(node) {}
  ~TzkSqlUseGuard() { node_.EndUse(); }
  TzkSqlUseGuard(const TzkSqlUseGuard&) = delete;
  TzkSqlUseGuard& operator=(const TzkSqlUseGuard&) = delete;

 private:
  TzkSqlLockNode& node_;
};

// The node's own unprepare: runs `unprepare` holding a use, not the lock,
// only while nobody uses the node; true when it ran. A release request
// meanwhile refuses instead of waiting for the lock: `unprepare` clears the
// close callbacks, which waits for a callback of another thread already
// running (TzkServerBaseTable::WaitForOtherCloseCalls).
template <class F>
bool TzkSqlLockNode::UnprepareUnlessUsed(F&& unprepare) {
  if (!TryBeginSoleUse()) return false;
  TzkSqlUseGuard use(*this, TzkSqlUseGuard::TzkAdopt{});
  unprepare();
  return true;
}

class TzkSqlRootNode : public TzkSqlLockNode, public IzkSqlParamSource {
 public:
  ZK_CLASS_INFO(TClass)
  // With an owner root, registers as its child root.
  explicit TzkSqlRootNode(TzkSqlNode* parent);
  // Leaves the owner root's child list and clears the back-pointers of its
  // own children.
  ~TzkSqlRootNode() override;

  bool IsRootNode() const noexcept override { return true; }

  // ---- Virtual operations added by roots, in slot order ----
  virtual void ParamsChanged();
  virtual void Prepare(bool preliminary, TzkSqlContext* context) = 0;
  virtual bool IsValidFilter();
  virtual void BindFilter(TzkSqlContext* context);
  // 1 (FALSE).
  virtual uint8_t EvaluateFilter(TzkSqlContext* context);
  virtual void GetFilterValue(TzkSqlContext* context, TzkVariant& value);
  [[nodiscard]] virtual TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                             int32_t& rowsRead, int32_t& rowsAffected) = 0;
  virtual bool IsDDL();
  virtual bool ClosesPreviousStatements();
  virtual bool ReferencesTable(const std::string& table) = 0;
  virtual bool ReferencesColumn(const std::string& table, const std::string& column) = 0;
  virtual bool IsCorrelated(TzkSqlContext* context);
  virtual bool Simplify() = 0;
  virtual void Unprepare() = 0;
  // The transaction statements answer Begin, Commit or Rollback.
  virtual TzkSqlTransactionRole TransactionRole() const noexcept { return TzkSqlTransactionRole::None; }
  // Whether the statement read back from the node stream means what it
  // means now: false where the stream loses a field that changes what it
  // does (a routine holding such a statement is refused before it is
  // stored).
  virtual bool KeepsMeaningInNodeStream() const { return true; }

  // ---- Request root and parameters ----
  // The first TzkSqlBlock among the parent and its ancestors (cached). A
  // root without a parent that has a calling statement (a stored routine
  // run by CALL) continues the walk at that statement, so the routine's
  // statements reach the calling request (its log).
  TzkSqlBlock* GetBlock() const { return block_ ? block_ : FindBlock(); }
  // The statement that runs this routine root; not owned, nullptr for none.
  // Set before the routine runs and kept while the statement keeps it.
  void SetCallingStatement(TzkSqlNode* statement) noexcept { callingStatement_ = statement; }
  // The request this statement belongs to is executing (any thread may
  // ask: the parents are walked, nothing is cached).
  bool RequestIsExecuting() const;
  // A close request's unprepare: runs `unprepare` under the node's lock
  // only while nobody uses the node and its request is not executing (an
  // idle sub-query of a running statement must keep the tables the
  // running parts read).
  template <class F>
  bool ReleaseIfIdle(F&& unprepare) {
    return ReleaseIfUnused(std::forward<F>(unprepare), [this] { return !RequestIsExecuting(); });
  }
  // The parameter source of the statement's nodes: the request root's
  // parameter list (count 0 and no values without a request root; a
  // request root answers its own).
  int32_t GetParamCount() const override;
  void IncParamCount() override;
  // nullptr when no value was ever set (or no request root). The slot is
  // the list's own: a parameter factor unpacking an envelope replaces it.
  TzkVariant* GetParamValue(int32_t index) override;
  TzkLocaleDescriptor* GetParamLocale(int32_t index) const override;
  TzkFieldType GetParamType(int32_t index) const override;

  // Every unqualified column reference below this statement (sub-queries
  // included) gets the table name as qualifier; nothing for an empty name.
  void QualifyColumns(const std::string& tableName);

  // ---- Settings reaching the child roots ----
  virtual void SetDatabase(IzkSqlDatabaseLink* database);
  IzkSqlDatabaseLink* GetDatabase() const noexcept { return database_; }
  // The SQL database proxy behind the link (tables, result tables,
  // secondary databases); a plain exception without one.
  TzkSqlDatabaseProxy& GetDatabaseProxy() const;
  void SetUseIndexes(bool on);
  bool UseIndexes() const noexcept { return useIndexes_; }
  void SetCopyBlobs(bool on);
  bool CopyBlobs() const noexcept { return copyBlobs_; }
  // "#S" applies to its own statement only.
  void SetSimplify(bool on) noexcept { simplify_ = on; }
  bool GetSimplify() const noexcept { return simplify_; }

  // Changes whenever a root node anywhere is made, freed or moves to
  // another owner root. A node's parent never changes, so a list of the
  // roots found under a request stays that request's roots while this
  // answers the same (a root taken out of the tree and kept alive may stay
  // on such a list: telling it of new parameters only makes it rebuild).
  static uint64_t ShapeGeneration() noexcept { return shapeGeneration_.load(std::memory_order_relaxed); }

  // RefuseReleases for this root and every root registered below it: the
  // first step of destroying a request, a routine or a statement whose
  // tables' close callbacks point at nodes below (a close request then
  // neither unprepares them nor walks the parents being destroyed). A root
  // already refusing was refused with the roots below it.
  void RefuseReleasesBelow() noexcept;
  // RefuseReleases for the lock nodes this root owns that are no roots
  // (a query's join operand).
  virtual void RefuseReleasesOfParts() noexcept {}

  void AddChildRoot(TzkSqlRootNode* root);
  void RemoveChildRoot(TzkSqlRootNode* root) noexcept;
  const TzkSqlNodeVector<TzkSqlRootNode*>& ChildRoots() const noexcept { return childRoots_; }
  // Moves this root's registration from its old owner root to `root`.
  void SetOwnerRootAndRegister(TzkSqlNode* root);

  // Nodes a rewrite took out of the tree while code of one of them may
  // still be running: kept by the request root until FreeDeferred, which
  // the callers of Simplify run after it returns.
  void DeferFree(std::unique_ptr<TzkSqlNode> node) { deferredFree_.push_back(std::move(node)); }
  void FreeDeferred() noexcept { deferredFree_.clear(); }

 private:
  // The request root holding the parameters: this root when it is one.
  TzkSqlBlock* ParamBlock() const;
  // GetBlock's walk when no block is cached yet.
  TzkSqlBlock* FindBlock() const;

  static void ShapeChanged() noexcept { shapeGeneration_.fetch_add(1, std::memory_order_relaxed); }
  static inline std::atomic<uint64_t> shapeGeneration_{1};

  // Node store memory, as a node's child lists (zksqlNode.h).
  TzkSqlNodeVector<TzkSqlRootNode*> childRoots_;
  std::vector<std::unique_ptr<TzkSqlNode>> deferredFree_;
  TzkSqlRootNode* registeredWith_ = nullptr;
  IzkSqlDatabaseLink* database_ = nullptr;
  mutable TzkSqlBlock* block_ = nullptr;
  TzkSqlNode* callingStatement_ = nullptr;
  bool useIndexes_ = true;
  bool simplify_ = true;
  bool copyBlobs_ = false;
};

// One named column of a statement (a result or target column).
class TzkColumn : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  TzkColumn(const TToken* token, TzkSqlNode* definition, bool ownsDefinition = false);
  TzkColumn(std::string name, TzkSqlNode* definition, bool ownsDefinition, bool hidden);
  ~TzkColumn() override;
  TzkColumn(const TzkColumn&) = delete;
  TzkColumn& operator=(const TzkColumn&) = delete;

  // The name text, else the token's unquoted text, else empty.
  std::string GetName() const;
  std::string GetPositionText() const;
  bool HasToken() const noexcept { return token_ != nullptr; }
  const TToken* Token() const noexcept { return token_; }
  TzkSqlNode* Definition() const noexcept { return definition_; }
  // The column reference of a definition that is a plain column factor
  // (resolved through the expression seam); else nullptr.
  TzkSqlFieldRef* GetFieldRef() const;
  bool Hidden() const noexcept { return hidden_; }
  void SetHidden(bool hidden) noexcept { hidden_ = hidden; }
  // A slot the owning statement fills (e.g. the column's field proxy).
  void* Object = nullptr;

 private:
  std::string name_;
  const TToken* token_ = nullptr;
  TzkSqlNode* definition_;
  bool ownsDefinition_;
  bool hidden_ = false;
};

class TzkColumnList : public TzkObject {
 public:
  TzkColumnList() = default;
  ~TzkColumnList() override { Clear(); }
  TzkColumnList(const TzkColumnList&) = delete;
  TzkColumnList& operator=(const TzkColumnList&) = delete;

  // A column without token, not owning its definition.
  TzkColumn* Add(std::string name, TzkSqlNode* definition, bool hidden = false);
  // A column that owns its definition.
  TzkColumn* AddOwned(std::string name, std::unique_ptr<TzkSqlNode> definition, bool hidden = false);
  TzkColumn* AddToken(const TToken* token, TzkSqlNode* definition);
  // First column whose name equals `name` ignoring case (ASCII); -1 when
  // none.
  int32_t IndexOf(std::string_view name) const;
  bool Exists(std::string_view name) const { return IndexOf(name) >= 0; }
  TzkColumn* GetItem(int32_t index) const { return columns_.at(static_cast<size_t>(index)).get(); }
  int32_t GetCount() const noexcept { return static_cast<int32_t>(columns_.size()); }
  void Clear() noexcept {
    columns_.clear();
    byName_.clear();
  }
  // Room for `count` columns without a new block while they are added.
  void Reserve(size_t count) { columns_.reserve(count); }

 private:
  // Lists from this many columns on find names through byName_: a select
  // list defines each column after looking its name up, and a linear
  // search made that quadratic in the list's length.
  static constexpr size_t kIndexedFrom = 8;
  TzkColumn* Append(std::unique_ptr<TzkColumn> column);

  TzkSqlNodeVector<std::unique_ptr<TzkColumn>> columns_;  // node store memory
  // ASCII upper-case name -> first column of that name; empty below
  // kIndexedFrom columns. A column's name never changes once added.
  std::unordered_map<std::string, int32_t> byName_;
};

class TzkSqlColumnListOwner : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;
  TzkColumnList& Columns() noexcept { return columns_; }
  const TzkColumnList& Columns() const noexcept { return columns_; }

 private:
  TzkColumnList columns_;
};

// The column factor's column reference, answered by the expression unit:
// the reference of a simple expression whose first term's first factor is
// a column factor; nullptr otherwise (and until installed).
using TzkSqlColumnFactorRef = TzkSqlFieldRef* (*)(TzkSqlNode* definition);
TzkSqlColumnFactorRef zkSqlSetColumnFactorRef(TzkSqlColumnFactorRef reader) noexcept;
