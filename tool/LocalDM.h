// The data module of the in-process middleware server: the server, its local
// transport (and, for tests, a TCP/IP one), the engine connection pool with
// the metadata settings, the pooled session "TULE" and the engine set
// (server engine "zk1" linked to the SQL engine, a session and a database
// whose alias path is "\korl\data").
//
// Which database a request reaches is chosen by the client's state value
// (zkLocalResolveFolder): none selects the alias path (mapped to this
// system's data root by zkToolDataDefault), a plain folder name selects that
// sub-folder of it, anything else is refused.
//
// Threads: the server's workers run requests; each request leases one
// pooled engine session (its own session, database, query and table on the
// module's server engine) for its whole run, so no engine object serves two
// threads at once. Destruction deactivates the server first (waiting at most
// ShutdownWait), then frees the pool, then the engine set.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zkdb.h"
#include "zkllComponent.h"
#include "zkmwServer.h"
#include "zksrServerEngine.h"
#include "zksrSqlEngineBase.h"

// How statements are written for the engine: identifiers double-quoted with
// their case kept, and the layouts of shown values.
struct TLocalMetaData {
  char QuoteChar = '"';
  bool QuoteAllFieldNames = true;
  bool QuoteTableNames = true;
  bool PrependTableName = false;
  char StringQuoteChar = '"';
  std::string DateLayout = "yyyy-mm-dd";
  std::string TimeLayout = "hh:mm:ss.zzz";
  std::string DateTimeLayout = "yyyy-mm-dd hh:mm:ss.zzz";
  std::string TrueText = "TRUE";
  std::string FalseText = "FALSE";

  // `name` in QuoteChar, a QuoteChar inside doubled; case kept.
  std::string QuoteName(std::string_view name) const;
  // A value as shown in messages: NULL, TrueText/FalseText, dates and times
  // in the layouts, texts in StringQuoteChar (doubled inside). Never SQL
  // input: values reach statements as parameters only.
  std::string ValueText(const TzkVariant& value, TFieldType type) const;
};

// One pooled engine session: used by one thread at a time.
class TLocalEngineSession {
 public:
  // `timeout`: the session's Timeout (negative: the engine's default).
  TLocalEngineSession(TzkServerEngine& engine, int number, int32_t timeout = -1);
  ~TLocalEngineSession();
  TLocalEngineSession(const TLocalEngineSession&) = delete;
  TLocalEngineSession& operator=(const TLocalEngineSession&) = delete;

  TzkSession& Session() noexcept { return *session_; }
  TzkDatabase& Database() noexcept { return *database_; }
  TzkQuery& Query() noexcept { return *query_; }
  TzkTable& Table() noexcept { return *table_; }
  // Points the database at `folder` (closing what is open on another one)
  // and activates it.
  void UseFolder(const std::string& folder);
  // Closes the query and table, leaves no transaction open (rolled back)
  // and lets go of the folder: the database is deactivated and the engine
  // frees every folder no database uses any more, so its table files are
  // closed. A hotel folder is held only while a request works in it; other
  // engines of the process (the table-structure window's) and other
  // programs open its tables between requests. False when that failed.
  bool Reset() noexcept;

 private:
  TzkServerEngine& engine_;
  TzkComponentPtr<TzkSession> session_;
  TzkComponentPtr<TzkDatabase> database_;
  TzkComponentPtr<TzkQuery> query_;
  TzkComponentPtr<TzkTable> table_;
  std::string folder_;  // the folder the database is active on; empty: none
};

// The engine connection pool: sessions are made on demand (at most
// MaxSessions, callers beyond it wait) and kept idle for the next request.
class TLocalEnginePool {
 public:
  TLocalEnginePool(TzkServerEngine& engine, const TLocalMetaData& metaData);
  ~TLocalEnginePool();
  TLocalEnginePool(const TLocalEnginePool&) = delete;
  TLocalEnginePool& operator=(const TLocalEnginePool&) = delete;

  // A session for one request; back to the pool (reset) when destroyed.
  class TLease {
   public:
    TLease(TLocalEnginePool& pool, std::unique_ptr<TLocalEngineSession> session) noexcept
        : pool_(&pool), session_(std::move(session)) {}
    TLease(TLease&& other) noexcept = default;
    TLease& operator=(TLease&&) = delete;
    ~TLease();
    TLocalEngineSession& operator*() const noexcept { return *session_; }
    TLocalEngineSession* operator->() const noexcept { return session_.get(); }

   private:
    TLocalEnginePool* pool_;
    std::unique_ptr<TLocalEngineSession> session_;
  };
  TLease Acquire();

  const TLocalMetaData& MetaData() const noexcept { return metaData_; }
  int MaxSessions = 16;
  // The Timeout of the sessions made from now on (negative: the default).
  int32_t SessionTimeout = -1;
  // Sessions made so far (tests).
  int Created() const;

 private:
  void Release(std::unique_ptr<TLocalEngineSession> session) noexcept;

  TzkServerEngine& engine_;
  const TLocalMetaData& metaData_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<TLocalEngineSession>> idle_;  // guarded by mutex_
  int created_ = 0;                                         // guarded by mutex_
  int inUse_ = 0;                                           // guarded by mutex_
};

// The pooled session a service's queries name: "TULE".
struct TLocalPooledSession {
  std::string Name = "TULE";
  bool AutoSessionName = false;
  TLocalEnginePool* Pool = nullptr;
};

// The alias path of the module's database as its resource has it.
inline constexpr const char* zkLocalAliasPath = "\\korl\\data";
// The inventory service: lists the registered services (NAME, VERSION).
inline constexpr const char* zkInventoryServiceName = "ZK_INVENTORY";
inline constexpr const char* zkInventoryServiceVersion = "1.0";
inline constexpr const char* SLocalBadDatabase = "Database '%s' is not served";

// The folder a request's state value selects under `aliasFolder`: none
// (Empty or Null) gives `aliasFolder`; a text that is a plain folder name
// (not empty, no "/" or "\", not "." or "..", no control character) gives
// that sub-folder; anything else raises EmwException SLocalBadDatabase.
std::string zkLocalResolveFolder(const std::string& aliasFolder, const TzkVariant& state);

// Settings of the module that tests change; the program uses the defaults.
struct TLocalDMSettings {
  // The folder the alias path maps to; empty: zkToolDataDefault of the
  // alias path ($KORL_DATA_ROOT, else "/korl/data").
  std::string DataFolder;
  uint32_t ShutdownWaitMs = 60000;
  uint64_t ProcessorAffinityMask = 1;
  // A TCP/IP server transport as well (127.0.0.1; port 0: any free one).
  bool TcpTransport = false;
  int TcpPort = 0;
  // Register and activate at once (DataModuleCreate); false leaves that to
  // the caller, who may register further services first.
  bool Create = true;
  // The pooled sessions' Timeout in ms (negative: the default, 10 s). It
  // bounds each request's work and its lock waits (0 would mean: never wait
  // for a lock). The tests' hotel servers take ten minutes, a failure bound
  // only: under the sanitizers on a loaded machine a fixture's CREATE TABLE
  // may take longer than the default, and no verdict may rest on that.
  int32_t SessionTimeout = -1;
};

class TLocalDM {
 public:
  TLocalDM();
  explicit TLocalDM(const TLocalDMSettings& settings);
  ~TLocalDM();
  TLocalDM(const TLocalDM&) = delete;
  TLocalDM& operator=(const TLocalDM&) = delete;

  // Registers the inventory service and the query service (neither as the
  // default service), keeps the alias path, starts the server engine and
  // then activates the server, so no request finds the engine starting.
  // Raises when a registration is repeated.
  void DataModuleCreate();

  TmwServer& Server() noexcept { return server_; }
  TmwLocalServerTransport& ServerTransport() noexcept { return localTransport_; }
  // nullptr unless the settings asked for it.
  TmwTcpServerTransport* TcpServerTransport() noexcept { return tcpTransport_.get(); }
  TLocalEnginePool& EnginePool() noexcept { return *enginePool_; }
  const TLocalPooledSession& PooledSession() const noexcept { return pooledSession_; }
  const TLocalMetaData& MetaData() const noexcept { return metaData_; }
  TzkServerEngine& ServerEngine() noexcept { return *serverEngine_; }
  TzkSession& Session() noexcept { return *session_; }
  TzkDatabase& Database() noexcept { return *database_; }
  // The folder the alias path maps to (state value: none).
  const std::string& DataFolder() const noexcept { return dataFolder_; }

 private:
  // Declared in the order of creation; freed in reverse, the server first.
  TzkComponentPtr<TzkBaseSqlEngine> sqlEngine_;
  TzkComponentPtr<TzkServerEngine> serverEngine_;
  TzkComponentPtr<TzkSession> session_;
  TzkComponentPtr<TzkDatabase> database_;
  TLocalMetaData metaData_;
  std::unique_ptr<TLocalEnginePool> enginePool_;
  TLocalPooledSession pooledSession_;
  std::string dataFolder_;
  TmwServer server_;
  TmwLocalServerTransport localTransport_{server_};
  std::unique_ptr<TmwTcpServerTransport> tcpTransport_;
};

// The program's module (set by ProgramMain after step 4, cleared before the
// module is freed); nullptr elsewhere. Read on the GUI thread only, e.g. to
// bind a window's local client transport to ServerTransport().
extern TLocalDM* LocalDM;
