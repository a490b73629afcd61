// The client session: the client's entry to a server engine.
//
// TzkBaseSession holds the behaviour, TzkSession adds the ServerEngine
// property. Starting the session opens one engine session (client name
// "direct"), retrying a refused login (10036) through OnLogin or
// zkLoginHook up to PasswordRetries times. Databases and transaction
// contexts (zkdbDatabase.h) attach to a session; a session owns the
// implicit databases it creates for alias names.
//
// Default session of a thread. A thread may register one session as its
// default (Default := True); components created without a session take the
// calling thread's default (zkDefaultSession). The registrations live in a
// process-wide registry keyed by thread id under a mutex: the session's
// default slot is the id of the thread that registered it. When that thread
// ends, its entry is dropped and the session's slot cleared, so the session
// then reads False and a later thread with the same id inherits nothing.
// Reading Default from a thread other than the registering one raises 8455
// "Default session has been used in another thread".
//
// Threads: a session and its components are used by one thread at a time;
// only the default-session registry and the notifications object are
// shared.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zkdbError.h"
#include "zkllSessionNotifications.h"
#include "zkllStringList.h"
#include "zkllVariant.h"
#include "zksdServerEngine.h"

class TzkBaseSession;
class TzkDatabase;
class TzkTransContext;
class TzkSessionOwnedDataAccessStateComponent;

inline constexpr const char* SzkDefaultSessionOtherThread = "Default session has been used in another thread";
// The engine session property that receives the client's locale.
inline constexpr const char* SzkSqlDefaultLocaleProperty = "SQL_DEFAULT_LOCALE";
// The client name every session logs in with.
inline constexpr const char* SzkDirectClientName = "direct";
// The effective time-out of a negative Timeout.
inline constexpr uint32_t zkDefaultSessionTimeout = 10000;

// Process-wide login values: no operation of the system sets them.
extern std::string zkDefaultUserName;
extern std::string zkDefaultPassword;
// Asked for new credentials after a refused login when OnLogin is not
// assigned; nullptr by default.
using TzkLoginFunction = bool (*)(std::string& userName, std::string& password);
extern TzkLoginFunction zkLoginHook;
// Sounded before each login retry when BeepOnLoginError; nullptr (silent)
// by default.
using TzkLoginBeep = void (*)();
extern TzkLoginBeep zkLoginBeep;

// Alias names compare ignoring ASCII case.
struct TzkAliasNameLess {
  bool operator()(const std::string& a, const std::string& b) const noexcept { return zkCompareTextAscii(a, b) < 0; }
};

// The calling thread's default session; nullptr when none.
TzkBaseSession* zkDefaultSession() noexcept;

// The forwarding interface an engine session may implement (the embedded
// engine's do not): a time-out and further values passed through unchanged.
// The session replaces a time-out of 0 by its own effective time-out.
class IzkSessionRelay {
 public:
  [[nodiscard]] virtual TzkErrorCode RelayRequest(uint32_t timeout, std::array<TzkVariant, 8>& values) = 0;
  [[nodiscard]] virtual TzkErrorCode RelayReply(uint32_t timeout, std::array<TzkVariant, 7>& values) = 0;
  virtual void RelayNotice(uint32_t timeout, std::array<TzkVariant, 5>& values) = 0;

 protected:
  ~IzkSessionRelay() = default;
};

class TzkBaseSession : public TzkDataAccessStateComponent, public IzkSessionRelay {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  // aResult starts False.
  using TzkLoginEvent =
      std::function<void(TzkBaseSession* sender, std::string& userName, std::string& password, bool& result)>;

  // ---- Virtual operations
  virtual TzkBaseServerEngine* GetServerEngine() const = 0;
  // Timeout when zero or more, else 10000.
  virtual uint32_t GetTimeout() const;
  // The server engine; 15465 when there is none.
  virtual TzkBaseServerEngine* CheckServerEngine() const;
  // Pushes the effective time-out to the engine session, then to every
  // attached database and transaction context.
  virtual void TimeoutChanged();
  // The implicit database of the alias (created when missing), activated.
  virtual TzkDatabase* OpenDatabase(std::string_view aliasName);
  // The implicit database of the alias; nullptr when there is none.
  virtual TzkDatabase* FindDatabase(std::string_view aliasName);

  // 10014 for an empty alias, 10067 for a malformed one; a found implicit
  // database; nullptr when missing and not `create`; else a new implicit
  // database owned by the session.
  TzkDatabase* GetDatabaseByAlias(std::string_view aliasName, bool create);
  // The alias's path from the engine session: the alias check's code, or
  // the engine's; raises when the session is not started.
  [[nodiscard]] TzkErrorCode GetAliasPath(std::string_view aliasName, std::string& path);
  bool AliasExists(std::string_view aliasName);

  int DatabaseCount() const noexcept { return static_cast<int>(databases_.size()); }
  TzkDatabase* Databases(int index) const { return databases_.at(static_cast<size_t>(index)); }
  int TransContextCount() const noexcept { return static_cast<int>(contexts_.size()); }
  TzkTransContext* TransContexts(int index) const { return contexts_.at(static_cast<size_t>(index)); }
  int ImplicitDatabaseCount() const noexcept { return static_cast<int>(implicit_.size()); }
  TzkDatabase* DefaultDatabase() const noexcept { return defaultDatabase_; }
  TzkTransContext* DefaultTransContext() const noexcept { return defaultContext_; }
  // Set by the databases' and contexts' Default properties.
  void SetDefaultDatabase(TzkDatabase* database) noexcept { defaultDatabase_ = database; }
  void SetDefaultTransContext(TzkTransContext* context) noexcept { defaultContext_ = context; }

  // The open engine session; nullptr unless started.
  TzkAbstractSession* EngineSession() const noexcept { return engineSession_.get(); }

  // ---- Properties
  TzkLoginEvent OnLogin;
  const std::string& CurrentUserName() const noexcept { return currentUserName_; }
  const std::string& UserName() const noexcept { return userName_; }
  void SetUserName(std::string_view value);
  const std::string& Password() const noexcept { return password_; }
  void SetPassword(std::string_view value);
  int32_t PasswordRetries() const noexcept { return passwordRetries_; }
  void SetPasswordRetries(int32_t value) noexcept { passwordRetries_ = value; }
  bool BeepOnLoginError() const noexcept { return beepOnLoginError_; }
  void SetBeepOnLoginError(bool value) noexcept { beepOnLoginError_ = value; }
  int32_t Timeout() const noexcept { return timeout_; }
  void SetTimeout(int32_t value);
  bool ClientLocaleAsDefault() const noexcept { return clientLocaleAsDefault_; }
  void SetClientLocaleAsDefault(bool value);
  // True when this session is the calling thread's default; 8455 when it is
  // registered by another thread.
  bool GetDefault() const;
  void SetDefault(bool value);
  // The notifier registry, created on first use.
  IzkSessionNotifications& SessionNotifications();
  TzkSessionNotifications* NotificationsIfCreated() const noexcept { return notifications_.load(); }

  // ---- IzkSessionRelay: forwarded to the engine session when it supports
  // the interface; 11278 (nothing for the notice) otherwise.
  [[nodiscard]] TzkErrorCode RelayRequest(uint32_t timeout, std::array<TzkVariant, 8>& values) override;
  [[nodiscard]] TzkErrorCode RelayReply(uint32_t timeout, std::array<TzkVariant, 7>& values) override;
  void RelayNotice(uint32_t timeout, std::array<TzkVariant, 5>& values) override;

  // Databases and transaction contexts join the session's lists.
  void AttachComponent(TzkComponent* component) override;
  void DetachComponent(TzkComponent* component) override;
  bool DependsOn(const TzkComponent* component) const override;

 protected:
  TzkBaseSession();
  ~TzkBaseSession() override;

  void DoInitialize() override;
  void DoStart() override;
  void DoStop() override;
  // Unregisters the default, then the inherited destruction (implicit
  // databases, being owned, go with it).
  void BeforeDestruction() override;
  // OnLogin, else zkLoginHook, else False.
  virtual bool DoLogin(std::string& userName, std::string& password);

 private:
  friend class TzkDatabase;
  friend struct TzkDefaultSessionRegistry;
  class TzkSelfNotifier;

  // Opens the engine session; the code of the last attempt.
  [[nodiscard]] TzkErrorCode OpenEngineSession(TzkServerObjectPtr<TzkAbstractSession>& session,
                                               const std::string& user, const std::string& password);
  void RegisterWithEngineSession();
  // Drops this session's own default registration, from any thread.
  void DropDefaultRegistration() noexcept;
  void RemoveImplicit(TzkDatabase* database) noexcept;

  TzkServerObjectPtr<TzkAbstractSession> engineSession_;
  // The registering thread while this session is a default session;
  // guarded by the default-session registry's mutex.
  std::thread::id defaultThread_;
  bool hasDefaultThread_ = false;
  std::vector<TzkDatabase*> databases_;
  std::map<std::string, TzkDatabase*, TzkAliasNameLess> implicit_;
  TzkDatabase* defaultDatabase_ = nullptr;
  std::vector<TzkTransContext*> contexts_;
  TzkTransContext* defaultContext_ = nullptr;
  std::string userName_;
  std::string currentUserName_;
  std::string password_;
  int32_t passwordRetries_ = 3;
  bool beepOnLoginError_ = true;
  int32_t timeout_ = -1;
  bool clientLocaleAsDefault_ = false;
  std::atomic<TzkSessionNotifications*> notifications_{nullptr};
  std::shared_ptr<TzkSelfNotifier> selfNotifier_;
};

class TzkSession : public TzkBaseSession {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkBaseServerEngine* GetServerEngine() const override { return serverEngine_; }
  TzkBaseServerEngine* ServerEngine() const noexcept { return serverEngine_; }
  // Unchanged: nothing; otherwise the session must be inactive, leaves the
  // old engine and links to the new one.
  virtual void SetServerEngine(TzkBaseServerEngine* engine);

  // Forgets the engine when it announces its destruction.
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override;

 public:
  TzkSession() = default;

 protected:
  ~TzkSession() override = default;

 private:
  TzkBaseServerEngine* serverEngine_ = nullptr;
};
