// The client database and transaction context, and their common base.
//
// TzkDatabase binds the client to one engine database, reached by an alias
// name (kind "Name") or a folder path (kind "Path"); it carries the
// transaction operations. TzkTransContext stands for an engine transaction
// context: the databases attached to it open their engine databases in its
// engine context, so one transaction spans them. Both belong to a session
// (zkdbSession.h) and depend on it: opening a database brings up its session
// and transaction context first; stopping the session brings them down.
//
// AliasName and AliasPath exclude each other: setting one to a non-empty
// value clears the other. Alias names compare ignoring ASCII case (a case
// change is accepted while open); paths compare exactly, since on this
// system a path differing in case names another folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkdbError.h"
#include "zkdbSession.h"
#include "zkllStringList.h"
#include "zksdServerEngine.h"

// What a statement dataset built for one result layout (zkdbDataset.h),
// handed to its database when the dataset is freed.
struct TzkKeptLayout;
struct TzkKeptLayoutDeleter {
  void operator()(TzkKeptLayout* layout) const noexcept;
};
using TzkKeptLayoutPtr = std::unique_ptr<TzkKeptLayout, TzkKeptLayoutDeleter>;
// A dataset's cursor holder (zkdbDataset.h).
class TzkCursor;

inline constexpr const char* SzkImplicitAliasChange = "AliasName can't be changed for an implicit database";
inline constexpr const char* SzkNoOwningSession = "No owning session";
inline constexpr const char* SzkAliasRequired = "AliasName or AliasPath must be specified";
inline constexpr const char* SzkDatabaseKindName = "Name";
inline constexpr const char* SzkDatabaseKindPath = "Path";

// The stored form of an AliasPath: blanks around it removed and one
// trailing "/" or "\" dropped unless it is the whole path; a bare drive
// "X:" (with or without a trailing separator) becomes "X:\".
std::string zkNormalizeAliasPath(std::string_view path);

// What a database needs of the cursor holders (the datasets' links to it)
// attached to it; the dataset layer implements it.
class IzkDatabaseCursorHolder {
 public:
  enum class TzkKind : uint8_t { Other, Table, Statement };
  virtual TzkKind CursorHolderKind() const = 0;
  // The database's effective time-out changed: the dataset sets its engine
  // cursor's time-out.
  virtual void DatabaseTimeoutChanged() = 0;
  // The database stops: a statement dataset releases its engine statement
  // and, when it is not open, deactivates its holder.
  virtual void ReleaseStatement() = 0;

 protected:
  ~IzkDatabaseCursorHolder() = default;
};

class TzkSessionOwnedDataAccessStateComponent : public TzkDataAccessStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkBaseSession* Session() const noexcept { return session_; }
  // Unchanged: nothing; otherwise the component must be inactive, leaves
  // the old session and links to the new one.
  virtual void SetSession(TzkBaseSession* session);
  // Without a session, takes the calling thread's default session.
  virtual void ResolveSession();
  // The effective time-out changed: push it to the engine object.
  virtual void TimeoutChanged() = 0;

  int32_t Timeout() const noexcept { return timeout_; }
  void SetTimeout(int32_t value);
  // Timeout when zero or more, else the session's effective time-out, else
  // 10000.
  uint32_t GetTimeout() const;

  bool DependsOn(const TzkComponent* component) const override;
  // Goes inactive and forgets the session when it announces its
  // destruction.
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override;

 protected:
  // The factories call AfterConstruction.
  friend class TComponent;
  TzkSessionOwnedDataAccessStateComponent() = default;
  void AfterConstruction() override;
  void Loaded() override;
  // "No owning session" without a session.
  void DoInitialize() override;

 private:
  TzkBaseSession* session_ = nullptr;
  int32_t timeout_ = -1;
};

class TzkTransContext;

class TzkDatabase : public TzkSessionOwnedDataAccessStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkDatabase() = default;

  TzkTransContext* TransContext() const noexcept { return transContext_; }
  void SetTransContext(TzkTransContext* context);
  const std::string& AliasName() const noexcept { return aliasName_; }
  void SetAliasName(std::string_view value);
  const std::string& AliasPath() const noexcept { return aliasPath_; }
  void SetAliasPath(std::string_view value);
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const noexcept { return exclusive_; }
  void SetExclusive(bool value);
  bool FailSafe() const noexcept { return failSafe_; }
  void SetFailSafe(bool value) noexcept { failSafe_ = value; }
  // This database is its session's default database.
  bool GetDefault() const noexcept;
  void SetDefault(bool value);
  // Created by a session for an alias name; lives as long as the session.
  bool Implicit() const noexcept { return implicit_; }
  // The open engine database; nullptr unless started.
  TzkAbstractDatabase* EngineDatabase() const noexcept { return engineDatabase_.get(); }
  // The open mode (0 read-only, 2 read-write) and share mode (0 exclusive,
  // 1 shared) the database opens with.
  uint8_t OpenMode() const noexcept;
  uint8_t ShareMode() const noexcept;

  // ---- Transactions and catalogue (the component must be started)
  void StartTransaction(bool snapshot = false);
  void Commit();
  void Rollback();
  // False when inactive (the engine is not asked) or when the engine
  // answers 10257; otherwise whether a transaction level is open.
  bool InTransaction();
  // 9986 for a nil list.
  void GetTableNames(TStringList* list);
  // False for an empty name; the name check's code is raised.
  bool TableExists(std::string_view tableName, std::string_view password = {});
  // Active; else with a session: the alias exists, or the path opens; with
  // neither alias nor path True. Without a session False.
  bool Exists();

  // ---- Attached cursor holders
  int CursorCount() const noexcept { return static_cast<int>(cursors_.size()); }
  IzkDatabaseCursorHolder* Cursors(int index) const { return cursors_.at(static_cast<size_t>(index)); }
  int TableCursorCount() const noexcept { return static_cast<int>(tableCursors_.size()); }
  IzkDatabaseCursorHolder* TableCursors(int index) const { return tableCursors_.at(static_cast<size_t>(index)); }
  int StatementCursorCount() const noexcept { return static_cast<int>(statementCursors_.size()); }
  IzkDatabaseCursorHolder* StatementCursors(int index) const {
    return statementCursors_.at(static_cast<size_t>(index));
  }

  // ---- Result layouts of freed statement datasets
  // A one-shot query of a layout seen before takes the field definitions,
  // fields and mappers a freed query of its class built for that layout
  // (zkdbDataset.h, "Kept layout"), instead of building and freeing them
  // again. At most kMaxKeptLayouts stay, the least recently handed on goes
  // first; they live until taken or the database is freed. The list has its
  // own padlock (datasets of one database may live on several threads); a
  // layout is freed outside it.
  static constexpr size_t kMaxKeptLayouts = 4;
  void KeepLayout(TzkKeptLayoutPtr layout);
  // The most recent layout `matches` accepts, taken out; nullptr when none.
  TzkKeptLayoutPtr TakeLayout(bool (*matches)(const TzkKeptLayout& layout, const void* context), const void* context);
  int KeptLayoutCount() const;

  // ---- Cursor holders of freed datasets
  // A dataset links a cursor holder to its database and its end unlinks
  // and frees it. A freed dataset's holder that differs from a new one only
  // by that link (TzkCursor::Reusable) is kept here instead, and the next
  // dataset binding to this database takes it in place of its own new
  // holder: a one-shot query then links, unlinks and frees no holder.
  // Invariants: a kept holder is inactive, answers no dataset and stays
  // linked to this database both ways, but is in none of the cursor lists
  // (they count the holders of datasets); it is reachable only through
  // this list. At most kMaxKeptHolders stay, freed with the database. The
  // list shares the layouts' padlock.
  static constexpr size_t kMaxKeptHolders = 4;
  // Takes `holder` (linked to this database, its dataset gone) unless the
  // list is full or the database's destruction began (its deactivation
  // included); false leaves it to the caller.
  bool KeepCursorHolder(TzkComponentPtr<TzkCursor>& holder);
  // The most recently kept holder, entered in the cursor lists as a holder
  // of `kind`; nullptr when none is kept.
  TzkComponentPtr<TzkCursor> TakeCursorHolder(IzkDatabaseCursorHolder::TzkKind kind);
  int KeptCursorHolderCount() const;

  // Ignored for an implicit database; afterwards, without a transaction
  // context or with one of another session, takes the session's default
  // transaction context.
  void SetSession(TzkBaseSession* session) override;
  void ResolveSession() override;
  void TimeoutChanged() override;
  bool DependsOn(const TzkComponent* component) const override;
  void AttachComponent(TzkComponent* component) override;
  void DetachComponent(TzkComponent* component) override;
  // Also goes inactive and forgets the transaction context when it
  // announces its destruction.
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override;

 protected:
  ~TzkDatabase() override;
  // Frees the kept cursor holders first.
  void BeforeDestruction() override;
  void Loaded() override;
  void DoInitialize() override;
  void DoStart() override;
  void DoStop() override;

 private:
  friend class TzkBaseSession;

  TzkTransContext* transContext_ = nullptr;
  TzkServerObjectPtr<TzkAbstractDatabase> engineDatabase_;
  bool implicit_ = false;
  std::vector<IzkDatabaseCursorHolder*> cursors_;
  std::vector<IzkDatabaseCursorHolder*> tableCursors_;
  std::vector<IzkDatabaseCursorHolder*> statementCursors_;
  std::string aliasName_;
  std::string aliasPath_;
  bool readOnly_ = false;
  bool exclusive_ = false;
  bool failSafe_ = false;
  bool pendingDefault_ = false;
  // A plain mutex: every hold is a leaf (no callback under it takes it
  // again), a few list operations, one or two per dataset's start and end.
  mutable TzkMutex keptLayoutsLock_;
  std::vector<TzkKeptLayoutPtr> keptLayouts_ ZK_GUARDED_BY(keptLayoutsLock_);  // oldest first
  // Frees a kept holder through its Free protocol; defined where TzkCursor
  // is complete, so that a unit using this header needs no more of it.
  struct TKeptHolderFree {
    void operator()(TzkCursor* holder) const noexcept;
  };
  using TKeptHolderPtr = std::unique_ptr<TzkCursor, TKeptHolderFree>;
  std::vector<TKeptHolderPtr> keptHolders_ ZK_GUARDED_BY(keptLayoutsLock_);  // oldest first
  // Set once the database's destruction began: no holder is kept after.
  bool refusesHolders_ ZK_GUARDED_BY(keptLayoutsLock_) = false;
};

class TzkTransContext : public TzkSessionOwnedDataAccessStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkTransContext() = default;

  int DatabaseCount() const noexcept { return static_cast<int>(databases_.size()); }
  TzkDatabase* Databases(int index) const { return databases_.at(static_cast<size_t>(index)); }
  // The engine context; nullptr unless started. Owned by the component
  // (freed at stop).
  TzkAbstractTransContext* EngineContext() const noexcept { return engineContext_; }
  // Stored only.
  bool FailSafe() const noexcept { return failSafe_; }
  void SetFailSafe(bool value) noexcept { failSafe_ = value; }
  bool GetDefault() const noexcept;
  void SetDefault(bool value);

  void TimeoutChanged() override;
  void AttachComponent(TzkComponent* component) override;
  void DetachComponent(TzkComponent* component) override;

 protected:
  ~TzkTransContext() override;
  void Loaded() override;
  void DoStart() override;
  void DoStop() override;

 private:
  void FreeEngineContext() noexcept;

  std::vector<TzkDatabase*> databases_;
  TzkAbstractTransContext* engineContext_ = nullptr;
  bool failSafe_ = false;
  bool pendingDefault_ = false;
};
