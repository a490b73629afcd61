/*
 * Links a client to one engine database and to an engine transaction context, on a common base
 * that binds both to a session and settles their time-out. Activation first checks that a session,
 * and for a database an alias or path, is present, then opens the engine object through the
 * session's engine session; stopping gives it back. The alias, path, mode and context setters
 * demand an inactive component before a real change, so an open engine object keeps matching its
 * properties. The database also lists the cursor holders attached to it, and keeps a few layouts
 * and holders of freed datasets under one lock for later datasets.
 */
#include "zkdbDatabase.h"

#include <algorithm>
#include <typeinfo>

#include "zkdbDataset.h"
#include "zkllTableName.h"

namespace {
// The cast matters where char is signed: a byte such as 0xE9 would be negative there, count as a
// blank and be trimmed from the end of a name.
bool IsBlank(char c) noexcept { return static_cast<unsigned char>(c) <= ' '; }

// The result is a view into the caller's characters and lives no longer than they do; a text of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The linear search keeps a list free of duplicates, so attaching the same component twice leaves
// one entry and the counts stay right.
template <class T>
void AddOnce(std::vector<T*>& list, T* item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}
}  // namespace

// Worked through: " C:/ " is trimmed to "C:/", loses the slash and gets its root back as "C:\";
// "/data/" becomes "/data", while "/data//" loses one slash and becomes "/data/".
std::string zkNormalizeAliasPath(std::string_view path) {
  std::string result(Trim(path));
  // The size test spares a lone "/", which would otherwise become empty and read as no path at
  // all.
  if (result.size() > 1 && (result.back() == '/' || result.back() == '\\')) result.pop_back();
  // Runs after the separator is dropped, so "C:", "C:/" and "C:\" end in one stored form and
  // compare equal in SetAliasPath.
  if (result.size() == 2 && IsAsciiLetter(result[0]) && result[1] == ':') result += '\\';
  return result;
}

// ---- TzkSessionOwnedDataAccessStateComponent -------------------------------

const TzkClassInfo& TzkSessionOwnedDataAccessStateComponent::StaticClassInfo() noexcept {
  // A function-local static is built on first use and its argument builds the parent's entry
  // first, so the order in which units are initialised does not matter.
  static const TzkClassInfo info("TzkSessionOwnedDataAccessStateComponent",
                                 &TzkDataAccessStateComponent::StaticClassInfo());
  return info;
}

void TzkSessionOwnedDataAccessStateComponent::SetSession(TzkBaseSession* session) {
  if (session == session_) return;
  // Checked before the old link is touched: a refused change leaves the component with its
  // session.
  CheckInactive();
  if (session_ != nullptr) UnlinkComponent(session_);
  session_ = session;
  LinkComponent(session);
}

void TzkSessionOwnedDataAccessStateComponent::ResolveSession() {
  if (session_ == nullptr) {
    // SetSession is virtual, so a TzkDatabase resolved here also picks up the session's default
    // transaction context.
    if (TzkBaseSession* session = zkDefaultSession()) SetSession(session);
  }
}

void TzkSessionOwnedDataAccessStateComponent::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  // Stored before TimeoutChanged, whose overrides push the value GetTimeout then computes. A
  // negative value means inherit.
  timeout_ = value;
  TimeoutChanged();
}

// With timeout_ at -1 and a session answering 5000 the result is 5000; with timeout_ at 0 it is 0,
// since zero counts as a value of its own.
uint32_t TzkSessionOwnedDataAccessStateComponent::GetTimeout() const {
  if (timeout_ >= 0) return static_cast<uint32_t>(timeout_);
  return session_ != nullptr ? session_->GetTimeout() : zkDefaultSessionTimeout;
}

bool TzkSessionOwnedDataAccessStateComponent::DependsOn(const TzkComponent* component) const {
  // Without the null test a null argument would match a component that has no session.
  return component != nullptr && component == session_;
}

void TzkSessionOwnedDataAccessStateComponent::ReceiveNotification(TzkComponent* sender, uint8_t code,
                                                                  const void* data) {
  if (code == zkcnDestroying && sender != nullptr && sender == session_) {
    // Deactivates while session_ is still set, because the stop may need it; the pointer is
    // forgotten afterwards so that nothing reaches the destroyed session.
    Deactivate();
    session_ = nullptr;
  }
  TzkDataAccessStateComponent::ReceiveNotification(sender, code, data);
}

void TzkSessionOwnedDataAccessStateComponent::AfterConstruction() {
  TzkDataAccessStateComponent::AfterConstruction();
  // A component being loaded waits for Loaded, so the default session does not get in ahead of one
  // its stored properties name.
  if (!IsLoading()) ResolveSession();
}

void TzkSessionOwnedDataAccessStateComponent::Loaded() {
  // The session first: the inherited step may activate.
  ResolveSession();
  TzkDataAccessStateComponent::Loaded();
}

void TzkSessionOwnedDataAccessStateComponent::DoInitialize() {
  TzkDataAccessStateComponent::DoInitialize();
  // Both derived DoStart methods use Session() without a test of their own; this check is what
  // allows that.
  if (session_ == nullptr) RaiseRes(SzkNoOwningSession);
}

// ---- TzkDatabase ------------------------------------------------------------

const TzkClassInfo& TzkDatabase::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkDatabase", &TzkSessionOwnedDataAccessStateComponent::StaticClassInfo());
  return info;
}

void TzkDatabase::SetTransContext(TzkTransContext* context) {
  if (context == transContext_) return;
  CheckInactive();
  if (transContext_ != nullptr) UnlinkComponent(transContext_);
  transContext_ = context;
  LinkComponent(context);
  // A context with a session pulls the database into that session. transContext_ is already set
  // here, so the nested SetSession finds a context of the right session and does not call back;
  // that ends the mutual recursion.
  if (context != nullptr && context->Session() != nullptr) SetSession(context->Session());
}

void TzkDatabase::SetAliasName(std::string_view value) {
  const std::string_view name = Trim(value);
  if (zkSameTextAscii(name, aliasName_)) {
    aliasName_ = name;  // a change of letter case only
    return;
  }
  // An implicit database stands for its alias at the session, so a real change is refused even
  // while it is inactive.
  if (implicit_) RaiseRes(SzkImplicitAliasChange);
  CheckInactive();
  aliasName_ = name;
  // A non-empty name displaces the path, so at most one of the two is set and the order of the
  // tests in DoStart never has to choose.
  if (!aliasName_.empty()) aliasPath_.clear();
}

void TzkDatabase::SetAliasPath(std::string_view value) {
  // Normalised before the comparison: setting "C:" on a database that stores "C:\" is no change
  // and passes even while open.
  std::string path = zkNormalizeAliasPath(value);
  if (path == aliasPath_) return;
  if (implicit_) RaiseRes(SzkImplicitAliasChange);
  CheckInactive();
  aliasPath_ = std::move(path);
  if (!aliasPath_.empty()) aliasName_.clear();
}

// The mode is handed over when DoStart opens the database, so a later change would not reach the
// engine. The check comes even when the value stays the same.
void TzkDatabase::SetReadOnly(bool value) {
  CheckInactive();
  readOnly_ = value;
}

void TzkDatabase::SetExclusive(bool value) {
  CheckInactive();
  exclusive_ = value;
}

bool TzkDatabase::GetDefault() const noexcept {
  return Session() != nullptr && Session()->DefaultDatabase() == this;
}

void TzkDatabase::SetDefault(bool value) {
  if (IsLoading()) {
    // The session may not be known while loading; Loaded carries the wish out.
    pendingDefault_ = value;
    return;
  }
  if (Session() == nullptr) return;
  if (value) {
    Session()->SetDefaultDatabase(this);
  } else if (GetDefault()) {
    // Reached only when this database is the default, so setting false leaves another default
    // database alone.
    Session()->SetDefaultDatabase(nullptr);
  }
}

uint8_t TzkDatabase::OpenMode() const noexcept { return readOnly_ ? zkOpenReadOnly : zkOpenReadWrite; }

uint8_t TzkDatabase::ShareMode() const noexcept { return exclusive_ ? zkShareExclusive : zkShareShared; }

void TzkDatabase::StartTransaction(bool snapshot) {
  // engineDatabase_ is null until DoStart has run, so the check has to come before the call.
  CheckStarted();
  CheckError(engineDatabase_->StartTransaction(failSafe_, snapshot));
}

void TzkDatabase::Commit() {
  CheckStarted();
  CheckError(engineDatabase_->Commit());
}

void TzkDatabase::Rollback() {
  CheckStarted();
  CheckError(engineDatabase_->Rollback());
}

bool TzkDatabase::InTransaction() {
  if (!GetActive() || !engineDatabase_) return false;
  // Starts below zero: level 0 already means an open transaction.
  int32_t level = -1;
  const TzkErrorCode code = engineDatabase_->GetTransactionLevel(level);
  if (code == zkErrNoTransaction) {
    // This code is an expected answer, not a failure, so the error parked for it is dropped
    // instead of being left for a later caller.
    EzkBaseException::ClearParkedError();
    return false;
  }
  CheckError(code);
  return level >= 0;
}

void TzkDatabase::GetTableNames(TStringList* list) {
  if (list == nullptr) RaiseError(zkErrInvalidParameter);
  CheckStarted();
  // Cleared after both checks, so a refused call leaves the caller's list as it was.
  list->Clear();
  CheckError(engineDatabase_->GetTableNames(*list));
}

bool TzkDatabase::TableExists(std::string_view tableName, std::string_view password) {
  if (tableName.empty()) return false;
  // Comes before CheckStarted: a bad name is reported even when the database is not started.
  CheckError(zkCheckTableName(tableName, true));
  CheckStarted();
  bool exists = false;
  CheckError(engineDatabase_->TableExists(tableName, password, false, exists));
  return exists;
}

bool TzkDatabase::Exists() {
  if (GetActive()) return true;
  if (Session() == nullptr) return false;
  // An alias is looked up at the session, without opening the database.
  if (!aliasName_.empty()) return Session()->AliasExists(aliasName_);
  if (aliasPath_.empty()) return true;
  try {
    // A path is tested by really opening it, which brings up the session and context as well.
    // Whatever std::exception arises on the way counts as "does not exist".
    Activate();
    Deactivate();
    return true;
  } catch (const std::exception&) {
    try {
      // Activation may have stopped half-way; this brings the component down again, and a second
      // failure does not alter the answer.
      Deactivate();
    } catch (const std::exception&) {
    }
    return false;
  }
}

void TzkDatabase::SetSession(TzkBaseSession* session) {
  if (implicit_) return;
  TzkSessionOwnedDataAccessStateComponent::SetSession(session);
  // Database and context must share a session. When the new session has no default context, null
  // is passed and a context of the old session is let go.
  if (session != nullptr && (transContext_ == nullptr || transContext_->Session() != session))
    SetTransContext(session->DefaultTransContext());
}

void TzkDatabase::ResolveSession() {
  TzkSessionOwnedDataAccessStateComponent::ResolveSession();
  // Covers a database that already had its session: the base call then changes nothing, and
  // SetSession's own search for a context does not run.
  if (Session() != nullptr && transContext_ == nullptr && Session()->DefaultTransContext() != nullptr)
    SetTransContext(Session()->DefaultTransContext());
}

void TzkDatabase::TimeoutChanged() {
  // Nothing to push while closed; DoStart passes the current time-out when it opens.
  if (!engineDatabase_) return;
  engineDatabase_->SetTimeout(GetTimeout());
  // Walks a copy, so a holder that attaches or detaches during the call does not upset the loop.
  // Datasets without a time-out of their own inherit this one and must hear of it.
  for (IzkDatabaseCursorHolder* holder : std::vector<IzkDatabaseCursorHolder*>(cursors_))
    holder->DatabaseTimeoutChanged();
}

bool TzkDatabase::DependsOn(const TzkComponent* component) const {
  return TzkSessionOwnedDataAccessStateComponent::DependsOn(component) ||
         (component != nullptr && component == transContext_);
}

void TzkDatabase::KeepLayout(TzkKeptLayoutPtr layout) {
  if (!layout) return;
  // Declared outside the guarded block, so the evicted layout is destroyed after the lock is
  // released. With four kept, a fifth pushes out the front one, the oldest.
  TzkKeptLayoutPtr evicted;
  {
    TzkMutexGuard guard(keptLayoutsLock_);
    if (keptLayouts_.size() >= kMaxKeptLayouts) {
      evicted = std::move(keptLayouts_.front());
      keptLayouts_.erase(keptLayouts_.begin());
    }
    keptLayouts_.push_back(std::move(layout));
  }
}

// `matches` runs under the lock, so it must not call a method that takes the same lock, such as
// KeepLayout.
TzkKeptLayoutPtr TzkDatabase::TakeLayout(bool (*matches)(const TzkKeptLayout& layout, const void* context),
                                         const void* context) {
  TzkMutexGuard guard(keptLayoutsLock_);
  // Newest first. The test happens before the decrement, so the unsigned index ends the loop at 0
  // instead of wrapping round.
  for (size_t i = keptLayouts_.size(); i-- > 0;) {
    if (!matches(*keptLayouts_[i], context)) continue;
    TzkKeptLayoutPtr taken = std::move(keptLayouts_[i]);
    keptLayouts_.erase(keptLayouts_.begin() + static_cast<ptrdiff_t>(i));
    return taken;
  }
  return nullptr;
}

int TzkDatabase::KeptLayoutCount() const {
  TzkMutexGuard guard(keptLayoutsLock_);
  return static_cast<int>(keptLayouts_.size());
}

namespace {
// The cursor holder a component is, nullptr when none: a dataset's holder
// (every dataset links one) by its exact type, any other through the cross
// cast's search of the class tree.
IzkDatabaseCursorHolder* CursorHolderOf(TzkComponent* component) {
  if (component != nullptr && typeid(*component) == typeid(TzkCursor)) return static_cast<TzkCursor*>(component);
  return dynamic_cast<IzkDatabaseCursorHolder*>(component);
}
}  // namespace

void TzkDatabase::AttachComponent(TzkComponent* component) {
  TzkSessionOwnedDataAccessStateComponent::AttachComponent(component);
  auto* holder = CursorHolderOf(component);
  if (holder == nullptr) return;
  AddOnce(cursors_, holder);
  // The kind is read at this moment: a TzkCursor whose dataset is not set yet answers Other and
  // would miss the two special lists.
  switch (holder->CursorHolderKind()) {
    case IzkDatabaseCursorHolder::TzkKind::Table:
      AddOnce(tableCursors_, holder);
      break;
    case IzkDatabaseCursorHolder::TzkKind::Statement:
      AddOnce(statementCursors_, holder);
      break;
    case IzkDatabaseCursorHolder::TzkKind::Other:
      break;
  }
}

void TzkDatabase::DetachComponent(TzkComponent* component) {
  if (auto* holder = CursorHolderOf(component)) {
    // All three lists are searched without asking the kind, because a holder whose dataset has
    // already let go of it answers Other.
    std::erase(cursors_, holder);
    std::erase(tableCursors_, holder);
    std::erase(statementCursors_, holder);
  }
  TzkSessionOwnedDataAccessStateComponent::DetachComponent(component);
}

void TzkDatabase::ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) {
  if (code == zkcnDestroying && sender != nullptr && sender == transContext_) {
    // The engine database was opened in this context's engine context, so it has to close before
    // the context goes.
    Deactivate();
    transContext_ = nullptr;
  }
  TzkSessionOwnedDataAccessStateComponent::ReceiveNotification(sender, code, data);
}

TzkDatabase::~TzkDatabase() = default;

void TzkDatabase::BeforeDestruction() {
  // A kept holder would only hear the announcement below and unlink. From
  // here on no holder is taken: the deactivation below closes datasets
  // before the announcement, and a dataset freed then (from a handler)
  // would leave its holder in a list nobody frees before the members go.
  std::vector<TKeptHolderPtr> holders;
  {
    TzkMutexGuard guard(keptLayoutsLock_);
    holders.swap(keptHolders_);
    // Set under the same lock as the swap, so no holder can slip into the list between the two.
    refusesHolders_ = true;
  }
  // Freed after the lock is released, because a holder's end unlinks it and thereby calls back
  // into this database.
  holders.clear();
  TzkSessionOwnedDataAccessStateComponent::BeforeDestruction();
}

bool TzkDatabase::KeepCursorHolder(TzkComponentPtr<TzkCursor>& holder) {
  if (!holder) return false;
  TzkMutexGuard guard(keptLayoutsLock_);
  if (refusesHolders_ || keptHolders_.size() >= kMaxKeptHolders) return false;
  keptHolders_.reserve(kMaxKeptHolders);  // the push below then cannot fail
  IzkDatabaseCursorHolder* entry = holder.get();
  std::erase(cursors_, entry);
  std::erase(tableCursors_, entry);
  std::erase(statementCursors_, entry);
  keptHolders_.emplace_back(holder.release());
  return true;
}

void TzkDatabase::TKeptHolderFree::operator()(TzkCursor* holder) const noexcept { TzkComponentDeleter{}(holder); }

TzkComponentPtr<TzkCursor> TzkDatabase::TakeCursorHolder(IzkDatabaseCursorHolder::TzkKind kind) {
  TzkComponentPtr<TzkCursor> holder;
  {
    TzkMutexGuard guard(keptLayoutsLock_);
    if (keptHolders_.empty()) return nullptr;
    // Moved by release and reset because the two pointer types have different deleters.
    holder.reset(keptHolders_.back().release());
    keptHolders_.pop_back();
  }
  // What AttachComponent enters for a holder of this kind.
  IzkDatabaseCursorHolder* entry = holder.get();
  // A plain push is enough: KeepCursorHolder took the entry out of these lists. The kind comes as
  // an argument because the holder has no dataset to ask yet.
  cursors_.push_back(entry);
  if (kind == IzkDatabaseCursorHolder::TzkKind::Table) tableCursors_.push_back(entry);
  if (kind == IzkDatabaseCursorHolder::TzkKind::Statement) statementCursors_.push_back(entry);
  return holder;
}

int TzkDatabase::KeptCursorHolderCount() const {
  TzkMutexGuard guard(keptLayoutsLock_);
  return static_cast<int>(keptHolders_.size());
}

void TzkDatabase::Loaded() {
  TzkSessionOwnedDataAccessStateComponent::Loaded();
  // After the inherited step, which settles the session SetDefault needs.
  if (pendingDefault_) SetDefault(true);
}

void TzkDatabase::DoInitialize() {
  TzkSessionOwnedDataAccessStateComponent::DoInitialize();
  // Without this check DoStart would pass both branches with code 0 and count as started without
  // an engine database.
  if (aliasName_.empty() && aliasPath_.empty()) RaiseRes(SzkAliasRequired);
}

void TzkDatabase::DoStart() {
  TzkSessionOwnedDataAccessStateComponent::DoStart();
  TzkAbstractTransContext* context = transContext_ != nullptr ? transContext_->EngineContext() : nullptr;
  TzkAbstractSession* session = Session()->EngineSession();
  zkAssert(session != nullptr, "The database's session is not started");
  TzkErrorCode code = 0;
  if (!aliasName_.empty()) {
    code = session->OpenDatabase(engineDatabase_, SzkDatabaseKindName, GetTimeout(), ShareMode(), OpenMode(),
                                 context, aliasName_);
  } else if (!aliasPath_.empty()) {
    code = session->OpenDatabase(engineDatabase_, SzkDatabaseKindPath, GetTimeout(), ShareMode(), OpenMode(),
                                 context, aliasPath_);
  }
  CheckError(code);
}

void TzkDatabase::DoStop() {
  TzkSessionOwnedDataAccessStateComponent::DoStop();
  // Statements are released before the engine database they run on. The loop walks a copy, since a
  // release may change the list.
  for (IzkDatabaseCursorHolder* holder : std::vector<IzkDatabaseCursorHolder*>(statementCursors_))
    holder->ReleaseStatement();
  engineDatabase_.reset();
}

// ---- TzkTransContext --------------------------------------------------------

const TzkClassInfo& TzkTransContext::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkTransContext", &TzkSessionOwnedDataAccessStateComponent::StaticClassInfo());
  return info;
}

// Covers an engine context still held when DoStop has not run; after a stop the pointer is null
// and nothing happens.
TzkTransContext::~TzkTransContext() { FreeEngineContext(); }

bool TzkTransContext::GetDefault() const noexcept {
  return Session() != nullptr && Session()->DefaultTransContext() == this;
}

void TzkTransContext::SetDefault(bool value) {
  if (IsLoading()) {
    pendingDefault_ = value;
    return;
  }
  if (Session() == nullptr) return;
  if (value) {
    Session()->SetDefaultTransContext(this);
  } else if (GetDefault()) {
    Session()->SetDefaultTransContext(nullptr);
  }
}

void TzkTransContext::TimeoutChanged() {
  if (engineContext_ != nullptr) engineContext_->SetTimeout(GetTimeout());
}

void TzkTransContext::AttachComponent(TzkComponent* component) {
  TzkSessionOwnedDataAccessStateComponent::AttachComponent(component);
  if (auto* database = dynamic_cast<TzkDatabase*>(component)) AddOnce(databases_, database);
}

void TzkTransContext::DetachComponent(TzkComponent* component) {
  if (auto* database = dynamic_cast<TzkDatabase*>(component)) std::erase(databases_, database);
  TzkSessionOwnedDataAccessStateComponent::DetachComponent(component);
}

void TzkTransContext::Loaded() {
  TzkSessionOwnedDataAccessStateComponent::Loaded();
  if (pendingDefault_) SetDefault(true);
}

void TzkTransContext::DoStart() {
  TzkSessionOwnedDataAccessStateComponent::DoStart();
  TzkAbstractSession* session = Session()->EngineSession();
  zkAssert(session != nullptr, "The transaction context's session is not started");
  TzkAbstractTransContext* context = nullptr;
  const TzkErrorCode code = session->CreateTransContext(context, GetTimeout());
  // Stored before the code is checked, so a context handed out along with an error is still freed
  // by FreeEngineContext.
  engineContext_ = context;
  CheckError(code);
}

void TzkTransContext::DoStop() {
  TzkSessionOwnedDataAccessStateComponent::DoStop();
  FreeEngineContext();
}

void TzkTransContext::FreeEngineContext() noexcept {
  if (engineContext_ != nullptr) {
    TzkAbstractTransContext* context = engineContext_;
    // Cleared before the free, so code reached from it sees no engine context and a second call
    // does nothing.
    engineContext_ = nullptr;
    context->FreeUnlessDestroying();
  }
}
