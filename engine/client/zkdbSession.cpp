/*
 * Keeps the client side of an engine session: it opens and closes the session, logs in, finds
 * databases by alias, and records which session is the default of each thread. Starting tries the
 * credentials, asks for new ones while the engine answers zkErrUnknownUser, and only then stores
 * the engine session that alias lookups, relay calls and timeout changes use. Databases and
 * transaction contexts enter its lists as they attach and leave them as they detach. The thread
 * defaults live in one process-wide map under a mutex, paired with a slot in each session; both
 * sides must change together.
 */
#include "zkdbSession.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "zkdbDatabase.h"
#include "zkllLanguage.h"
#include "zkllTableName.h"

// Used by DoStart for a session whose own user name or password is empty; each is substituted
// independently, so a session's own user name can go with the default password.
std::string zkDefaultUserName;
std::string zkDefaultPassword;
// Asked for credentials only when the session has no OnLogin handler; null counts as a refused
// login.
TzkLoginFunction zkLoginHook = nullptr;
TzkLoginBeep zkLoginBeep = nullptr;

// ---- Default sessions -------------------------------------------------------

// The default session of each thread, by thread id. A session's default
// slot (defaultThread_ / hasDefaultThread_) is written only under `mutex`.
// Never destroyed: threads may end after static destruction began.
struct TzkDefaultSessionRegistry {
  std::mutex mutex;
  std::unordered_map<std::thread::id, TzkBaseSession*> byThread;

  static TzkDefaultSessionRegistry& Instance() {
    static auto* registry = new TzkDefaultSessionRegistry;
    return *registry;
  }

  // Drops the entry of the calling thread when it ends; its session's slot
  // is cleared, so the session reads False afterwards.
  struct TzkThreadExit {
    // Stays false until the thread registers a default, so the destructor takes no lock for an
    // unarmed guard.
    bool armed = false;
    ~TzkThreadExit() {
      if (!armed) return;
      TzkDefaultSessionRegistry& r = Instance();
      const std::lock_guard<std::mutex> guard(r.mutex);
      // The entry must go with its thread: the system may reuse a thread id, and a new thread
      // would then inherit this session as its default.
      const auto it = r.byThread.find(std::this_thread::get_id());
      if (it == r.byThread.end()) return;
      TzkBaseSession* session = it->second;
      if (session->hasDefaultThread_ && session->defaultThread_ == std::this_thread::get_id())
        session->hasDefaultThread_ = false;
      r.byThread.erase(it);
    }
  };
  // The first call on a thread constructs the guard, which schedules its destructor for the end of
  // that thread; later calls only set the flag again.
  static void ArmThreadExit() {
    static thread_local TzkThreadExit guard;
    guard.armed = true;
  }
};

// Answers null when the calling thread has registered no default. The pointer is borrowed; the
// caller does not own the session.
TzkBaseSession* zkDefaultSession() noexcept {
  TzkDefaultSessionRegistry& r = TzkDefaultSessionRegistry::Instance();
  const std::lock_guard<std::mutex> guard(r.mutex);
  const auto it = r.byThread.find(std::this_thread::get_id());
  return it == r.byThread.end() ? nullptr : it->second;
}

// ---- Self notifier ----------------------------------------------------------

// The session's own IzkSessionNotifier: clears the session's registry. The
// engine session may hold it longer than the session lives; the session
// cuts the back reference when it goes.
class TzkBaseSession::TzkSelfNotifier final : public IzkSessionNotifier {
 public:
  explicit TzkSelfNotifier(TzkBaseSession* session) : session_(session) {}
  void SessionNotification() override {
    // Read once into a local, so a Forget between the check and the use cannot turn the pointer
    // null.
    TzkBaseSession* session = session_.load();
    if (session == nullptr) return;
    if (TzkSessionNotifications* n = session->notifications_.load()) n->Clear();
  }
  void Forget() noexcept { session_.store(nullptr); }

 private:
  std::atomic<TzkBaseSession*> session_;
};

// ---- TzkBaseSession ---------------------------------------------------------

const TzkClassInfo& TzkBaseSession::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseSession", &TzkDataAccessStateComponent::StaticClassInfo());
  return info;
}

TzkBaseSession::TzkBaseSession() : selfNotifier_(std::make_shared<TzkSelfNotifier>(this)) {}

TzkBaseSession::~TzkBaseSession() {
  // The back reference is cut before the registry is deleted, so a notification that starts later
  // finds no session and returns.
  selfNotifier_->Forget();
  delete notifications_.exchange(nullptr);
}

// A negative timeout_ selects zkDefaultSessionTimeout; 0 is passed on as 0.
uint32_t TzkBaseSession::GetTimeout() const {
  return timeout_ >= 0 ? static_cast<uint32_t>(timeout_) : zkDefaultSessionTimeout;
}

TzkBaseServerEngine* TzkBaseSession::CheckServerEngine() const {
  TzkBaseServerEngine* engine = GetServerEngine();
  if (engine == nullptr) RaiseError(zkErrSessionNotConnected);
  return engine;
}

void TzkBaseSession::TimeoutChanged() {
  if (engineSession_) engineSession_->SetTimeout(GetTimeout());
  // Both loops walk copies, so a component that attaches or detaches during its TimeoutChanged
  // cannot invalidate the iteration.
  for (TzkDatabase* database : std::vector<TzkDatabase*>(databases_)) database->TimeoutChanged();
  for (TzkTransContext* context : std::vector<TzkTransContext*>(contexts_)) context->TimeoutChanged();
}

TzkDatabase* TzkBaseSession::OpenDatabase(std::string_view aliasName) {
  TzkDatabase* database = GetDatabaseByAlias(aliasName, true);
  database->Activate();
  return database;
}

TzkDatabase* TzkBaseSession::FindDatabase(std::string_view aliasName) {
  return GetDatabaseByAlias(aliasName, false);
}

// Looks only among the implicit databases, those this method created itself, so each alias has at
// most one. An invalid alias raises even when nothing is to be created.
TzkDatabase* TzkBaseSession::GetDatabaseByAlias(std::string_view aliasName, bool create) {
  CheckError(zkCheckAliasName(aliasName, true));
  const std::string alias(aliasName);
  const auto it = implicit_.find(alias);
  if (it != implicit_.end()) return it->second;
  if (!create) return nullptr;
  TzkDatabase* database = TComponent::CreateOwned<TzkDatabase>(*this);
  try {
    database->SetSession(this);
    database->SetAliasName(alias);
    database->implicit_ = true;
    implicit_.emplace(alias, database);
  } catch (...) {
    // Frees the half-configured database, which would otherwise stay owned by the session without
    // being found under its alias.
    database->Free();
    throw;
  }
  return database;
}

// A bad alias comes back as an error code, but the started check raises. The path is emptied
// first, so it holds no earlier value after either.
TzkErrorCode TzkBaseSession::GetAliasPath(std::string_view aliasName, std::string& path) {
  path.clear();
  const TzkErrorCode code = zkCheckAliasName(aliasName, true);
  if (code != 0) return code;
  CheckStarted();
  return engineSession_->GetAliasPath(aliasName, path);
}

// Any error code from the lookup also reads as false, not just an unknown alias.
bool TzkBaseSession::AliasExists(std::string_view aliasName) {
  std::string path;
  return GetAliasPath(aliasName, path) == 0 && !path.empty();
}

// The credentials and the locale flag are read while the session starts, so their setters demand
// an inactive session.
void TzkBaseSession::SetUserName(std::string_view value) {
  CheckInactive();
  userName_ = value;
}

void TzkBaseSession::SetPassword(std::string_view value) {
  CheckInactive();
  password_ = value;
}

void TzkBaseSession::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  TimeoutChanged();
}

void TzkBaseSession::SetClientLocaleAsDefault(bool value) {
  CheckInactive();
  clientLocaleAsDefault_ = value;
}

// Compares the map entry of this thread with the session's own slot. Both matching gives true,
// neither set gives false. A session registered on thread A and asked on thread B has its slot set
// but no entry there, so it raises zkErrReentered.
bool TzkBaseSession::GetDefault() const {
  bool holds = false;
  bool slotHere = false;
  bool slotSet = false;
  {
    TzkDefaultSessionRegistry& r = TzkDefaultSessionRegistry::Instance();
    const std::lock_guard<std::mutex> guard(r.mutex);
    const auto it = r.byThread.find(std::this_thread::get_id());
    holds = it != r.byThread.end() && it->second == this;
    slotSet = hasDefaultThread_;
    slotHere = slotSet && defaultThread_ == std::this_thread::get_id();
  }
  if (holds && slotHere) return true;
  if (!holds && !slotSet) return false;
  RaiseErrorMsg(zkErrReentered, SzkDefaultSessionOtherThread);
}

void TzkBaseSession::SetDefault(bool value) {
  if (!value) {
    DropDefaultRegistration();
    return;
  }
  // Also raises when the session is the default of another thread, so a default is never moved
  // silently between threads.
  if (GetDefault()) return;
  // The previous default is dropped before the lock is taken below, because these calls lock the
  // same non-recursive mutex.
  if (TzkBaseSession* other = zkDefaultSession(); other != nullptr && other != this) other->SetDefault(false);
  TzkDefaultSessionRegistry::ArmThreadExit();
  TzkDefaultSessionRegistry& r = TzkDefaultSessionRegistry::Instance();
  const std::lock_guard<std::mutex> guard(r.mutex);
  r.byThread[std::this_thread::get_id()] = this;
  defaultThread_ = std::this_thread::get_id();
  hasDefaultThread_ = true;
}

void TzkBaseSession::DropDefaultRegistration() noexcept {
  TzkDefaultSessionRegistry& r = TzkDefaultSessionRegistry::Instance();
  const std::lock_guard<std::mutex> guard(r.mutex);
  if (!hasDefaultThread_) return;
  // Looks up the recorded thread, not the calling one, so the registration can be dropped from any
  // thread.
  const auto it = r.byThread.find(defaultThread_);
  if (it != r.byThread.end() && it->second == this) r.byThread.erase(it);
  hasDefaultThread_ = false;
}

IzkSessionNotifications& TzkBaseSession::SessionNotifications() {
  TzkSessionNotifications* current = notifications_.load();
  if (current != nullptr) return *current;
  auto created = std::make_unique<TzkSessionNotifications>();
  // When two threads create the registry at once, one exchange wins. The loser's object is freed
  // by its unique_ptr, and the failed exchange has loaded the winner into current.
  if (notifications_.compare_exchange_strong(current, created.get())) {
    current = created.release();
    RegisterWithEngineSession();
  }
  return *current;
}

// Does nothing without an engine session or when it takes no notifiers. DoStart calls it again for
// a registry created before the start, so either order ends registered.
void TzkBaseSession::RegisterWithEngineSession() {
  if (auto* target = dynamic_cast<IzkSessionNotifications*>(engineSession_.get()))
    (void)target->Register(selfNotifier_);
}

// A timeout of 0 means the session's own. Without an engine session that can relay, requests and
// replies answer zkErrCannotConnect, while a notice is silently dropped.
TzkErrorCode TzkBaseSession::RelayRequest(uint32_t timeout, std::array<TzkVariant, 8>& values) {
  auto* relay = dynamic_cast<IzkSessionRelay*>(engineSession_.get());
  return relay != nullptr ? relay->RelayRequest(timeout == 0 ? GetTimeout() : timeout, values) : zkErrCannotConnect;
}

TzkErrorCode TzkBaseSession::RelayReply(uint32_t timeout, std::array<TzkVariant, 7>& values) {
  auto* relay = dynamic_cast<IzkSessionRelay*>(engineSession_.get());
  return relay != nullptr ? relay->RelayReply(timeout == 0 ? GetTimeout() : timeout, values) : zkErrCannotConnect;
}

void TzkBaseSession::RelayNotice(uint32_t timeout, std::array<TzkVariant, 5>& values) {
  if (auto* relay = dynamic_cast<IzkSessionRelay*>(engineSession_.get()))
    relay->RelayNotice(timeout == 0 ? GetTimeout() : timeout, values);
}

void TzkBaseSession::AttachComponent(TzkComponent* component) {
  TzkDataAccessStateComponent::AttachComponent(component);
  if (auto* database = dynamic_cast<TzkDatabase*>(component)) {
    if (std::find(databases_.begin(), databases_.end(), database) == databases_.end())
      databases_.push_back(database);
  } else if (auto* context = dynamic_cast<TzkTransContext*>(component)) {
    if (std::find(contexts_.begin(), contexts_.end(), context) == contexts_.end()) contexts_.push_back(context);
  }
}

void TzkBaseSession::DetachComponent(TzkComponent* component) {
  if (auto* database = dynamic_cast<TzkDatabase*>(component)) {
    std::erase(databases_, database);
    // The default pointers are cleared with the list entry so that they cannot outlive the
    // component.
    if (defaultDatabase_ == database) defaultDatabase_ = nullptr;
    if (database->Implicit()) RemoveImplicit(database);
  } else if (auto* context = dynamic_cast<TzkTransContext*>(component)) {
    std::erase(contexts_, context);
    if (defaultContext_ == context) defaultContext_ = nullptr;
  }
  TzkDataAccessStateComponent::DetachComponent(component);
}

void TzkBaseSession::RemoveImplicit(TzkDatabase* database) noexcept {
  const auto it = implicit_.find(database->AliasName());
  // The identity check keeps the entry when the alias now belongs to a different database.
  if (it != implicit_.end() && it->second == database) implicit_.erase(it);
}

bool TzkBaseSession::DependsOn(const TzkComponent* component) const {
  // Null is ruled out first, since it would equal the engine of a session that has none.
  return component != nullptr && component == GetServerEngine();
}

void TzkBaseSession::DoInitialize() {
  TzkDataAccessStateComponent::DoInitialize();
  CheckServerEngine();
}

TzkErrorCode TzkBaseSession::OpenEngineSession(TzkServerObjectPtr<TzkAbstractSession>& session,
                                               const std::string& user, const std::string& password) {
  session.reset();
  return CheckServerEngine()->OpenSession(session, user, GetTimeout(), SzkDirectClientName, password);
}

void TzkBaseSession::DoStart() {
  TzkDataAccessStateComponent::DoStart();
  zkAssert(!engineSession_, "The session is open already");
  std::string user = userName_.empty() ? zkDefaultUserName : userName_;
  std::string password = password_.empty() ? zkDefaultPassword : password_;
  TzkServerObjectPtr<TzkAbstractSession> session;
  TzkErrorCode code = OpenEngineSession(session, user, password);
  // The first attempt is made above, so passwordRetries_ of 3 allows up to four in all. Only
  // zkErrUnknownUser asks again; a refused login leaves that code standing for CheckError to
  // raise.
  for (int32_t tries = 0; tries < passwordRetries_ && code == zkErrUnknownUser;) {
    if (beepOnLoginError_ && zkLoginBeep != nullptr) zkLoginBeep();
    if (!DoLogin(user, password)) break;
    ++tries;
    code = OpenEngineSession(session, user, password);
  }
  // A failure frees the engine session (if one came back) on the way out.
  CheckError(code);
  engineSession_ = std::move(session);
  if (notifications_.load() != nullptr) RegisterWithEngineSession();
  if (clientLocaleAsDefault_) {
    const TzkErrorCode localeCode = engineSession_->LockedSetProperty(
        SzkSqlDefaultLocaleProperty, std::to_string(static_cast<uint32_t>(zkGetThreadLocale())));
    if (localeCode != 0) {
      // Released before raising, so a failed start leaves no open engine session and the assertion
      // above holds on the next try.
      engineSession_.reset();
      CheckError(localeCode);
    }
  }
  // The name that succeeded, which a login handler may have changed from userName_.
  currentUserName_ = user;
}

bool TzkBaseSession::DoLogin(std::string& userName, std::string& password) {
  if (OnLogin) {
    // A handler that leaves the result untouched refuses the login, and zkLoginHook is not asked
    // after it.
    bool result = false;
    OnLogin(this, userName, password, result);
    return result;
  }
  return zkLoginHook != nullptr && zkLoginHook(userName, password);
}

void TzkBaseSession::DoStop() {
  if (TzkSessionNotifications* n = notifications_.load()) n->Clear();
  currentUserName_.clear();
  TzkDataAccessStateComponent::DoStop();
  // Released last, so the engine session still exists while the notifications are cleared and the
  // base class stops.
  engineSession_.reset();
}

void TzkBaseSession::BeforeDestruction() {
  // Done first, so zkDefaultSession stops handing out this session before the rest of its
  // teardown.
  DropDefaultRegistration();
  TzkDataAccessStateComponent::BeforeDestruction();
}

// ---- TzkSession -------------------------------------------------------------

const TzkClassInfo& TzkSession::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkSession", &TzkBaseSession::StaticClassInfo());
  return info;
}

void TzkSession::SetServerEngine(TzkBaseServerEngine* engine) {
  // Assigning the same engine is accepted even on an active session, as this test precedes the
  // inactive check.
  if (engine == serverEngine_) return;
  CheckInactive();
  if (serverEngine_ != nullptr) UnlinkComponent(serverEngine_);
  serverEngine_ = engine;
  LinkComponent(engine);
}

void TzkSession::ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) {
  if (code == zkcnDestroying && sender != nullptr && sender == serverEngine_) {
    // The session stops while serverEngine_ is still set; only then is the reference to the dying
    // engine dropped.
    Deactivate();
    serverEngine_ = nullptr;
  }
  TzkBaseSession::ReceiveNotification(sender, code, data);
}
