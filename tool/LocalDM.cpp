/*
 * Brings up a table engine behind a request server and lends engine sessions to concurrent
 * callers. The TLocalDM constructor wires SQL engine, server engine, session, database and pool by
 * plain pointers, and DataModuleCreate registers the services, starts the engine and then
 * activates the server. Acquire hands out a TLease on a TLocalEngineSession, and the lease's
 * destructor gives it back through Release, which resets it for the next borrower or drops it. The
 * pool's mutex guards the idle list and the counters. Teardown runs the other way round, with the
 * server stopped first.
 */
#include "LocalDM.h"

#include "MyGlobals.h"
#include "Unit2.h"
#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zksqlEngine.h"

TLocalDM* LocalDM = nullptr;

// ---- Metadata

std::string TLocalMetaData::QuoteName(std::string_view name) const {
  std::string quoted(1, QuoteChar);
  for (const char c : name) {
    quoted += c;
    // An embedded quote character is doubled: with a double quote as QuoteChar, a"b becomes
    // "a""b".
    if (c == QuoteChar) quoted += c;
  }
  quoted += QuoteChar;
  return quoted;
}

std::string TLocalMetaData::ValueText(const TzkVariant& value, TFieldType type) const {
  if (value.IsNullOrEmpty()) return "NULL";
  // The order matters: a Boolean goes by the value's own type, dates and times by the field type,
  // and numbers are let through unquoted before the text quoting at the end.
  if (value.VarType() == varBoolean) return value.AsBoolean() ? TrueText : FalseText;
  const TzkFormatSettings& fs = zkDefaultFormatSettings();
  switch (type) {
    case ftDate:
      return zkFormatDateTime(DateLayout, value.AsDate(), fs);
    case ftTime:
      return zkFormatDateTime(TimeLayout, value.AsDate(), fs);
    case ftDateTime:
    case ftTimeStamp:
      return zkFormatDateTime(DateTimeLayout, value.AsDate(), fs);
    default:
      break;
  }
  if (value.IsNumeric()) return value.AsAnsiString();
  // Only the size is shown, such as "(16 bytes)", so the text cannot be read back as the value.
  if (value.IsByteArray()) return zkFormat("(%d bytes)", static_cast<int64_t>(value.Bytes().size()));
  std::string quoted(1, StringQuoteChar);
  for (const char c : value.AsAnsiString()) {
    quoted += c;
    if (c == StringQuoteChar) quoted += c;
  }
  quoted += StringQuoteChar;
  return quoted;
}

// ---- Pooled engine sessions

TLocalEngineSession::TLocalEngineSession(TzkServerEngine& engine, int number, int32_t timeout) : engine_(engine) {
  const std::string suffix = std::to_string(number);
  session_ = TComponent::Create<TzkSession>();
  session_->SetName("PoolSession" + suffix);
  session_->SetServerEngine(&engine);
  if (timeout >= 0) session_->SetTimeout(timeout);
  database_ = TComponent::Create<TzkDatabase>();
  database_->SetName("PoolDatabase" + suffix);
  database_->SetSession(session_.get());
  query_ = TComponent::Create<TzkQuery>();
  query_->SetName("PoolQuery" + suffix);
  query_->SetDatabase(database_.get());
  table_ = TComponent::Create<TzkTable>();
  table_->SetName("PoolTable" + suffix);
  table_->SetDatabase(database_.get());
}

TLocalEngineSession::~TLocalEngineSession() {
  Reset();
  table_.reset();
  query_.reset();
  database_.reset();
  session_.reset();
}

void TLocalEngineSession::UseFolder(const std::string& folder) {
  if (database_->GetActive() && folder_ == folder) return;
  query_->Close();
  table_->Close();
  // Forgotten before the switch, so if Activate throws, folder_ does not name a folder that is not
  // open.
  folder_.clear();
  database_->Deactivate();
  database_->SetAliasPath(folder);
  database_->Activate();
  folder_ = folder;
}

bool TLocalEngineSession::Reset() noexcept {
  try {
    query_->Close();
    query_->Params().Clear();
    table_->Close();
    // A transaction left open by the borrower is undone, so it cannot reach the next one.
    if (database_->GetActive() && database_->InTransaction()) database_->Rollback();
    folder_.clear();
    database_->Deactivate();
    return engine_.CloseInactiveFolders() == 0;
  } catch (...) {
    return false;
  }
}

TLocalEnginePool::TLocalEnginePool(TzkServerEngine& engine, const TLocalMetaData& metaData)
    : engine_(engine), metaData_(metaData) {}

TLocalEnginePool::~TLocalEnginePool() {
  std::vector<std::unique_ptr<TLocalEngineSession>> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sessions are destroyed after the lock is released, since closing them is engine work.
    // Leases must be back by now, because their destructors call into this pool.
    idle.swap(idle_);
  }
}

TLocalEnginePool::TLease TLocalEnginePool::Acquire() {
  int number = 0;
  int32_t timeout = -1;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // created_ minus the idle ones is the number lent out. With MaxSessions at 4 and four sessions
    // lent, the caller waits here, without a time limit, until Release signals.
    freed_.wait(lock, [this] { return !idle_.empty() || created_ - static_cast<int>(idle_.size()) < MaxSessions; });
    if (!idle_.empty()) {
      std::unique_ptr<TLocalEngineSession> session = std::move(idle_.back());
      idle_.pop_back();
      ++inUse_;
      return TLease(*this, std::move(session));
    }
    // Counted before the session is built, because building happens outside the lock and other
    // callers must already see the slot as taken. If it fails, the handler below gives the slot
    // back and wakes a waiter.
    number = ++created_;
    ++inUse_;
    timeout = SessionTimeout;
  }
  try {
    return TLease(*this, std::make_unique<TLocalEngineSession>(engine_, number, timeout));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --created_;
    --inUse_;
    freed_.notify_one();
    throw;
  }
}

// Reset runs before the mutex is taken, so engine work does not hold up other callers. Dropping a
// session lowers created_, which lets a waiting Acquire build a replacement.
void TLocalEnginePool::Release(std::unique_ptr<TLocalEngineSession> session) noexcept {
  // A session that cannot be reset is not lent again.
  if (session && !session->Reset()) session.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  --inUse_;
  if (session) {
    idle_.push_back(std::move(session));
  } else {
    --created_;
  }
  freed_.notify_one();
}

int TLocalEnginePool::Created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}

TLocalEnginePool::TLease::~TLease() {
  // An emptied lease gives nothing back, so a session is returned once.
  if (pool_ != nullptr && session_) pool_->Release(std::move(session_));
}

// ---- State value -> folder

std::string zkLocalResolveFolder(const std::string& aliasFolder, const TzkVariant& state) {
  if (state.IsNullOrEmpty()) return aliasFolder;
  if (!state.IsString()) throw EmwException(zkFormat(SLocalBadDatabase, state.AsAnsiString()));
  const std::string name = state.AsAnsiString();
  // The state may name one folder directly below aliasFolder and nothing else: with "/data",
  // "north" gives "/data/north", while ".." and "a/b" raise an exception.
  bool plain = !name.empty() && name != "." && name != "..";
  for (const char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) plain = false;
  }
  if (!plain) throw EmwException(zkFormat(SLocalBadDatabase, name));
  return zkToolJoinPath(aliasFolder, name);
}

// ---- Inventory service

namespace {

// Ignores the request and lists the server's registered services, one row each, with the values in
// the order of Fields. The server must outlive the service object, which keeps a reference to it.
class TInventoryService : public TmwService {
 public:
  explicit TInventoryService(const TmwServer& server) : server_(server) {}
  void Process(TmwServiceContext& /*context*/, const TmwRequest& /*request*/, TmwAnswer& answer) override {
    answer.Fields = {TmwFieldDesc{"NAME", ftString, 64, true}, TmwFieldDesc{"VERSION", ftString, 32, true}};
    for (const auto& [name, version] : server_.Services())
      answer.Rows.push_back({TzkVariant::FromString(name), TzkVariant::FromString(version)});
  }

 private:
  const TmwServer& server_;
};

TzkComponentPtr<TzkBaseSqlEngine> MakeSqlEngine() {
  TzkComponentPtr<TzkSqlEngine> engine = TComponent::Create<TzkSqlEngine>();
  engine->SetName("zkSqlEngine1");
  engine->StmtLogging = false;
  engine->StmtLogTableName = "QueryLog";
  return TzkComponentPtr<TzkBaseSqlEngine>(engine.release());
}

}  // namespace

// ---- Module

TLocalDM::TLocalDM() : TLocalDM(TLocalDMSettings()) {}

TLocalDM::TLocalDM(const TLocalDMSettings& settings) {
  sqlEngine_ = MakeSqlEngine();
  serverEngine_ = TComponent::Create<TzkServerEngine>();
  serverEngine_->SetName("zkServerEngine1");
  serverEngine_->SetTableExtension("zk1");
  serverEngine_->SetOptions(0);
  serverEngine_->SetSqlEngine(sqlEngine_.get());
  session_ = TComponent::Create<TzkSession>();
  session_->SetName("zkSession1");
  session_->SetServerEngine(serverEngine_.get());
  database_ = TComponent::Create<TzkDatabase>();
  database_->SetName("zkDatabase1");
  database_->SetSession(session_.get());
  database_->SetAliasPath(zkLocalAliasPath);
  dataFolder_ = settings.DataFolder.empty() ? zkToolDataDefault(zkLocalAliasPath) : settings.DataFolder;
  enginePool_ = std::make_unique<TLocalEnginePool>(*serverEngine_, metaData_);
  pooledSession_.Pool = enginePool_.get();

  server_.ProcessorAffinityMask = settings.ProcessorAffinityMask;
  server_.GarbageCollection = true;
  server_.GarbageCollectionIntervalMs = 60000;
  server_.DefaultService = false;
  server_.ShutdownWaitMs = settings.ShutdownWaitMs;
  server_.EarlyAuthentication = false;
  // Copied once. With as many sessions as workers, no worker waits in Acquire as long as each
  // holds one lease at a time.
  enginePool_->MaxSessions = server_.MaxWorkers;
  enginePool_->SessionTimeout = settings.SessionTimeout;
  if (settings.TcpTransport) {
    tcpTransport_ = std::make_unique<TmwTcpServerTransport>(server_);
    tcpTransport_->Host = "127.0.0.1";
    tcpTransport_->Port = settings.TcpPort;
  }
  if (settings.Create) DataModuleCreate();
}

TLocalDM::~TLocalDM() {
  // No worker may still be inside the engine when the pool and the engine
  // go.
  server_.SetActive(false);
  tcpTransport_.reset();
  // Users go before what they point to: pooled sessions and the database before the engine, and
  // the SQL engine last, since the server engine refers to it.
  enginePool_.reset();
  database_.reset();
  session_.reset();
  serverEngine_.reset();
  sqlEngine_.reset();
}

// Services are registered before the server goes active, so the first request finds them. The
// factories capture this, so the module must live as long as the server can call them.
void TLocalDM::DataModuleCreate() {
  // 1. The inventory service, under its own name and version.
  server_.RegisterService(zkInventoryServiceName, zkInventoryServiceVersion,
                          [this] { return std::make_unique<TInventoryService>(server_); });
  // 2. The query service; its version is the class's.
  server_.RegisterService(TmwQueryServiceBase::kName, TTestQuery::kClassVersion,
                          [this] { return std::make_unique<TTestQuery>(*this); });
  // 3. The alias path stays as the resource has it; requests map it.
  database_->SetAliasPath(zkLocalAliasPath);
  // The engine (and its SQL engine) is started here, once, on this thread:
  // started lazily, the first database activations of concurrent requests
  // would race on its start, and one would find it not yet started.
  serverEngine_->Activate();
  // 4.
  server_.SetActive(true);
}
