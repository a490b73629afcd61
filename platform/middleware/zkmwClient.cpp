/*
 * Carries client requests to a server over pooled connections and keeps the fetched rows in a
 * local dataset. A query builds a request; Send adds the common parts, finds the pool by session
 * name and turns a refused answer into an exception. The pool's Call reuses an idle connection or
 * lets its transport open one, over TCP or directly to a server object in the same process. The
 * pool's mutex guards its list and counters but is not held while connecting or calling. With
 * ResolveOnChange, a change goes to the server first and reaches the local rows only afterwards.
 */
#include "zkmwClient.h"

#include <algorithm>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkplDBError.h"

namespace {

// ---- Connections

class TmwTcpClientConnection : public TmwClientConnection {
 public:
  TmwTcpClientConnection(TmwSocket socket, std::string host, int port, bool verify, uint32_t timeoutMs)
      : socket_(std::move(socket)), host_(std::move(host)), port_(port), verify_(verify), timeoutMs_(timeoutMs) {}

  // Sends one request and reads its answer, which may come in several frames. A failure on the way
  // closes the socket, and the connection refuses further calls.
  TmwAnswer Call(const TmwRequest& request) override {
    if (broken_) throw EmwException(zkFormat("The connection to %s:%d is broken", host_, static_cast<int64_t>(port_)));
    // A request that cannot be encoded fails before anything is sent.
    const std::vector<uint8_t> frame = zkmwFrame(zkmwEncodeRequest(request));
    // One absolute deadline covers the sending and the whole answer, however many frames it has; 0
    // means no limit. At tick 10000 with a timeout of 5000 it is 15000.
    const uint64_t deadline = timeoutMs_ == 0 ? 0 : zkTickCount64() + timeoutMs_;
    // Once any byte of the request may have left, the request is never
    // sent again: a failure from here on is the caller's to see.
    broken_ = true;
    try {
      zkmwSendAll(socket_, frame, deadline);
      TmwAnswer answer;
      // The first part carries the id, which is compared before further parts are read; the last
      // argument tells the decoder whether this is the first part.
      bool more = zkmwDecodeAnswerPart(zkmwReadFrame(socket_, verify_, deadline), answer, true);
      if (answer.Id != request.Id) throw EmwProtocolError("Answer to another request");
      while (more) more = zkmwDecodeAnswerPart(zkmwReadFrame(socket_, verify_, deadline), answer, false);
      // Cleared only after the last part was read. Frames left unread would otherwise be taken for
      // the answer to the next request.
      broken_ = false;
      return answer;
    } catch (const EmwTimeout&) {
      // Timeouts have their own handler, ahead of the general one, so that the message can name
      // the limit.
      socket_.Close();
      throw EmwException(zkFormat("Request to %s:%d timed out after %d ms", host_, static_cast<int64_t>(port_),
                                  static_cast<int64_t>(timeoutMs_)));
    } catch (const EmwException& e) {
      socket_.Close();
      throw EmwException(zkFormat("Request to %s:%d failed: %s", host_, static_cast<int64_t>(port_),
                                  std::string(e.what())));
    }
  }

  bool Usable() const override { return !broken_ && !socket_.PeerClosed(); }

 private:
  TmwSocket socket_;
  std::string host_;
  int port_;
  bool verify_;
  uint32_t timeoutMs_;
  bool broken_ = false;
};

class TmwLocalClientConnection : public TmwClientConnection {
 public:
  // Keeps a reference, so the server transport has to outlive the connection, also while that lies
  // idle in a pool.
  TmwLocalClientConnection(TmwLocalServerTransport& server, uint32_t timeoutMs)
      : server_(server), timeoutMs_(timeoutMs) {}
  TmwAnswer Call(const TmwRequest& request) override { return server_.Call(request, timeoutMs_); }
  bool Usable() const override { return true; }

 private:
  TmwLocalServerTransport& server_;
  uint32_t timeoutMs_;
};

}  // namespace

// ---- Transports

void TmwClientTransport::SetActive(bool value) noexcept {
  // Counts changes only; setting the same value again does nothing. Switching off and on moves the
  // count by two, so connections made before no longer match the key and are not reused.
  if (value != active_) ++activations_;
  active_ = value;
}

std::string TmwClientTransport::ConnectionKey() const { return std::to_string(activations_); }

// Names the settings a connection was built with. Changing one, such as RequestTimeoutMs, which
// each connection copies, makes pooled connections unfit for reuse. ConnectTimeoutMs and
// MaxRetries matter only while connecting and are left out.
std::string TmwTcpClientTransport::ConnectionKey() const {
  return zkFormat("%s|%s|%d|%s|%d|%d|%d", TmwClientTransport::ConnectionKey(), Host, static_cast<int64_t>(Port),
                  StreamFormat, static_cast<int64_t>(VerifyTransfer ? 1 : 0), static_cast<int64_t>(LocalPort),
                  static_cast<int64_t>(RequestTimeoutMs));
}

std::unique_ptr<TmwClientConnection> TmwTcpClientTransport::Connect(const std::string& formatVersion) {
  const int64_t port = Port;
  if (!Active()) throw EmwException(zkFormat("The transport to %s:%d is not active", Host, port));
  TmwSocket socket;
  std::string lastError;
  // A negative MaxRetries counts as 0, so there is at least one attempt; 2 means three attempts.
  const int attempts = 1 + std::max(MaxRetries, 0);
  for (int attempt = 0; attempt < attempts && !socket.Valid(); ++attempt) {
    try {
      // Each attempt gets a fresh deadline, and so does the handshake below. With MaxRetries 2 and
      // ConnectTimeoutMs 1000, the limits add up to 4000 ms.
      socket = zkmwConnect(Host, Port, LocalPort, ConnectTimeoutMs == 0 ? 0 : zkTickCount64() + ConnectTimeoutMs);
    } catch (const EmwException& e) {
      lastError = e.what();
    }
  }
  if (!socket.Valid()) {
    throw EmwException(zkFormat("Could not connect to %s:%d after %d attempts: %s", Host, port,
                                static_cast<int64_t>(attempts), lastError));
  }
  // The handshake belongs to the set-up but is not retried: a refusal
  // stays a refusal.
  try {
    const uint64_t deadline = ConnectTimeoutMs == 0 ? 0 : zkTickCount64() + ConnectTimeoutMs;
    zkmwSendAll(socket, zkmwFrame(zkmwEncodeHello(StreamFormat, formatVersion)), deadline);
    zkmwDecodeHelloAnswer(zkmwReadFrame(socket, VerifyTransfer, deadline));
  } catch (const EmwException& e) {
    throw EmwException(zkFormat("Connection to %s:%d refused: %s", Host, port, std::string(e.what())));
  }
  auto connection = std::make_unique<TmwTcpClientConnection>(std::move(socket), Host, Port, VerifyTransfer,
                                                              RequestTimeoutMs);
  return connection;
}

// The server's address is part of the key, so binding the transport to another server retires the
// connections to the former one.
std::string TmwLocalClientTransport::ConnectionKey() const {
  return zkFormat("%s|%d|%d", TmwClientTransport::ConnectionKey(),
                  static_cast<int64_t>(reinterpret_cast<intptr_t>(ServerTransport)),
                  static_cast<int64_t>(RequestTimeoutMs));
}

// There is no handshake here, so the format version is not used.
std::unique_ptr<TmwClientConnection> TmwLocalClientTransport::Connect(const std::string&) {
  if (!ServerTransport) throw EmwException("The local client transport is not bound to a server transport");
  if (!Active()) throw EmwException("The local client transport is not active");
  return std::make_unique<TmwLocalClientConnection>(*ServerTransport, RequestTimeoutMs);
}

// ---- Pool

TmwClientConnectionPool::~TmwClientConnectionPool() = default;

bool TmwClientConnectionPool::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

// Switching on also activates the transport; switching off leaves it as it is and drops the idle
// connections. Those in use finish their call and are then not taken back, because Call checks
// active_ on release.
void TmwClientConnectionPool::SetActive(bool value) {
  // Declared before the lock, so it is destroyed after the unlock and closing the connections does
  // not hold up other callers.
  std::list<TIdle> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (value && !transport_) throw EmwException("The connection pool has no transport");
  active_ = value;
  if (value) {
    transport_->SetActive(true);
  } else {
    dropped.swap(idle_);
  }
}

TmwClientTransport* TmwClientConnectionPool::Transport() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_;
}

// Allowed only while the pool is inactive, so that new calls cannot start on the old transport
// during the change. Idle connections belong to the old transport and go with it.
void TmwClientConnectionPool::SetTransport(TmwClientTransport* transport) {
  std::list<TIdle> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) throw EmwException("Cannot change the transport of an active connection pool");
  transport_ = transport;
  dropped.swap(idle_);
}

int TmwClientConnectionPool::IdleConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(idle_.size());
}

// Takes a slot under the lock, connects if needed and calls without it, then gives the slot back
// on success and failure alike. A failed request is not repeated, and its connection is not kept.
TmwAnswer TmwClientConnectionPool::Call(TmwRequest request, const std::string& formatVersion) {
  std::unique_ptr<TmwClientConnection> connection;
  TmwClientTransport* transport = nullptr;
  std::list<TIdle> dropped;  // freed outside the lock
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!active_) throw EmwException("The connection pool is not active");
    if (!transport_) throw EmwException("The connection pool has no transport");
    transport = transport_;
    request.Id = nextId_++;
    const std::string key = transport->ConnectionKey();
    // Limits only the wait for a slot; the connection starts its own timeout when the request is
    // sent.
    const uint64_t deadline = transport->RequestTimeoutMs == 0 ? 0 : zkTickCount64() + transport->RequestTimeoutMs;
    for (;;) {
      const uint64_t now = zkTickCount64();
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto next = std::next(it);
        // Key, format version, age and state must all fit. An idle connection that fails one of
        // these is dropped, not just passed over.
        const bool fits = it->Connection->Key == key && it->Version == formatVersion &&
                          now - it->Connection->Created < MaxConnectionAgeMs && it->Connection->Usable();
        if (fits && !connection) {
          connection = std::move(it->Connection);
        }
        // Removes unfit entries and also the entry just emptied by the move above. Further fitting
        // entries still hold their connection and stay in the list.
        if (fits ? !it->Connection : true) dropped.splice(dropped.end(), idle_, it);
        it = next;
      }
      // Idle connections count towards the limit as well as those in use. With MaxConnections 4
      // and 4 in use, the caller waits; when one comes back, the loop searches the list again.
      if (connection || inUse_ + static_cast<int>(idle_.size()) < MaxConnections) break;
      if (deadline != 0 && zkTickCount64() >= deadline) {
        throw EmwException(zkFormat("No free connection in the pool (at most %d)", static_cast<int64_t>(MaxConnections)));
      }
      if (deadline == 0) {
        freed_.wait(lock);
      } else {
        // The inner minimum keeps the unsigned difference from wrapping: once the deadline has
        // passed, the wait is 0. A wake-up proves nothing by itself, so the loop checks again.
        freed_.wait_for(lock, std::chrono::milliseconds(deadline - std::min(deadline, zkTickCount64())));
      }
    }
    // Reserves the slot before the lock is released, so that callers connecting at the same time
    // cannot exceed the limit together.
    ++inUse_;
  }
  auto release = [this](std::unique_ptr<TmwClientConnection> keep, const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    --inUse_;
    // The key is compared again because the transport may have been changed or switched during the
    // call. A connection that is not kept is closed when the parameter goes away, after the
    // unlock.
    if (keep && active_ && ConnectionCache && transport_ && keep->Key == transport_->ConnectionKey()) {
      idle_.push_back(TIdle{std::move(keep), version});
    }
    freed_.notify_one();
  };
  try {
    if (!connection) {
      connection = transport->Connect(formatVersion);
      connection->Key = transport->ConnectionKey();
      connection->Created = zkTickCount64();
    }
    TmwAnswer answer = connection->Call(request);
    release(std::move(connection), formatVersion);
    return answer;
  } catch (...) {
    // Without this the slot would stay taken for good, and after MaxConnections failures later
    // callers would find none free.
    release(nullptr, formatVersion);
    throw;
  }
}

// ---- Pooled sessions

namespace {

// A local static is created on first use, so sessions defined as globals in other files can
// register whatever the order of initialisation.
std::mutex& SessionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<TmwPooledSession*>& Sessions() {
  static std::vector<TmwPooledSession*> sessions;
  return sessions;
}

}  // namespace

// Registers the session under its name; names need not be unique, as FindPool decides between
// equal ones.
TmwPooledSession::TmwPooledSession(std::string name, TmwClientConnectionPool* pool)
    : name_(std::move(name)), pool_(pool) {
  std::lock_guard<std::mutex> lock(SessionMutex());
  Sessions().push_back(this);
}

TmwPooledSession::~TmwPooledSession() {
  std::lock_guard<std::mutex> lock(SessionMutex());
  auto& list = Sessions();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Searches from the newest session back, so of two with the same name the later one wins, unless
// it has no pool. The reference is used after the lock is released, so the pool must live until
// the call ends.
TmwClientConnectionPool& TmwPooledSession::FindPool(const std::string& name) {
  std::lock_guard<std::mutex> lock(SessionMutex());
  const auto& list = Sessions();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->name_ == name && (*it)->pool_) return *(*it)->pool_;
  }
  throw EmwException(zkFormat("Pooled session '%s' not found", name));
}

// ---- Client query

const TzkClassInfo& TmwClientQuery::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TmwClientQuery", &TzkMemDataSet::StaticClassInfo());
  return info;
}

// Closes first, because the rows held belong to the old text.
void TmwClientQuery::SetText(std::string text) {
  if (Active()) Close();
  text_ = std::move(text);
}

// Service, version and client state are set here for each request, and the pool adds the id.
// Callers get only answers marked Ok; an error reported by the server does not cost the
// connection, which is already back in the pool by then.
TmwAnswer TmwClientQuery::Send(TmwRequest request) {
  request.Service = QueryService;
  request.Version = ServiceVersion;
  request.State = ClientState;
  TmwAnswer answer =
      TmwPooledSession::FindPool(SessionName).Call(std::move(request), StreamFormat ? StreamFormat->Version : kmwFormatVersion);
  if (!answer.Ok) throw EmwException(answer.Error);
  return answer;
}

void TmwClientQuery::ExecSQL() {
  TmwRequest request;
  request.Kind = rkExec;
  request.Text = text_;
  request.Params = Params;
  rowsAffected_ = Send(std::move(request)).RowsAffected;
}

namespace {

// Blob fields are tested before the general case so that a byte array is passed on byte for byte,
// zero bytes included.
void SetFromWire(TField* field, const TzkVariant& value) {
  if (value.IsNullOrEmpty()) {
    field->Clear();
  } else if (dynamic_cast<TBlobField*>(field)) {
    if (value.IsByteArray()) {
      const std::vector<uint8_t>& b = value.Bytes();
      field->SetAsString(std::string(b.begin(), b.end()));
    } else {
      field->SetAsString(value.AsAnsiString());
    }
  } else {
    field->SetAsVariant(value);
  }
}

}  // namespace

// Fetches the rows and loads them as unedited ones. A NamedQuery takes precedence over the text.
void TmwClientQuery::InternalOpen() {
  TmwRequest request;
  request.Kind = NamedQuery.empty() ? rkOpen : rkOpenNamed;
  request.Text = NamedQuery.empty() ? text_ : NamedQuery;
  request.Params = Params;
  // Sent before the definitions are cleared, so a failing request leaves the old ones in place.
  TmwAnswer answer = Send(std::move(request));
  FieldDefs().Clear();
  for (const TmwFieldDesc& f : answer.Fields) FieldDefs().Add(f.Name, f.Type, f.Size, f.Required);
  // Has to follow the definitions, since the row layout is made from them, and precede LoadRow,
  // which needs an open dataset.
  TzkMemDataSet::InternalOpen();
  // Looked up once and in the answer's order, so that fields[i] belongs to row[i].
  std::vector<TField*> fields;
  for (const TmwFieldDesc& f : answer.Fields) fields.push_back(FieldByName(f.Name));
  size_t count = answer.Rows.size();
  // A negative MaxRows means no limit, and 0 loads no rows. The cut is made here, after the whole
  // answer has arrived.
  if (MaxRows >= 0) count = std::min(count, static_cast<size_t>(MaxRows));
  for (size_t r = 0; r < count; ++r) {
    const std::vector<TzkVariant>& row = answer.Rows[r];
    LoadRow([&] {
      for (size_t i = 0; i < fields.size(); ++i) SetFromWire(fields[i], row[i]);
    });
  }
  InternalFirst();
}

// Splits KeyFields at the semicolons and skips empty pieces. "A;B" gives the pieces 0 to 1 and 2
// to 3; then start becomes 4, past the size 3, and the loop ends.
void TmwClientQuery::AddKeys(TmwRequest& request) {
  size_t start = 0;
  while (start <= KeyFields.size()) {
    const size_t end = std::min(KeyFields.find(';', start), KeyFields.size());
    if (end > start) {
      TField* key = FieldByName(std::string_view(KeyFields).substr(start, end - start));
      request.KeyFields.push_back(key->FieldName());
      // The value before the edit, as the server still has it. If the key was changed from 1 to 2,
      // the request looks for 1 and carries 2 among the new values.
      request.KeyValues.push_back(StoredValue(key));
    }
    start = end + 1;
  }
  if (request.KeyFields.empty()) DatabaseError(zkFormat("No key fields to change table %s", TableName));
}

// The server deletes first; if the request fails or reaches no row, the exception keeps the local
// row.
void TmwClientQuery::InternalDelete() {
  if (ResolveOnChange) {
    if (TableName.empty()) DatabaseError("No table name to resolve the change to");
    TmwRequest request;
    request.Kind = rkResolve;
    request.Change = ckDelete;
    request.Table = TableName;
    AddKeys(request);
    rowsAffected_ = Send(std::move(request)).RowsAffected;
    if (rowsAffected_ == 0) throw EmwException(zkFormat("The change to table %s reached no row", TableName));
  }
  TzkMemDataSet::InternalDelete();
}

// Sends an insert or the changed fields of an update, and posts locally only after the server
// reported at least one row. On an exception the local post has not run.
void TmwClientQuery::InternalPost() {
  if (!ResolveOnChange) {
    TzkMemDataSet::InternalPost();
    return;
  }
  // Required fields first, so nothing reaches the server that the local
  // post would refuse.
  TDataSet::InternalPost();
  TmwRequest request;
  request.Kind = rkResolve;
  request.Table = TableName;
  if (TableName.empty()) DatabaseError("No table name to resolve the change to");
  std::vector<TField*> data;
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields(i);
    // Calculated and lookup fields are no columns of the table and are left out.
    if (f->FieldKind() == fkData) data.push_back(f);
  }
  if (State() == dsInsert) {
    request.Change = ckInsert;
    for (TField* f : data) {
      // Null fields are not sent with an insert.
      if (!f->IsNull()) request.Values.emplace_back(f->FieldName(), f->AsVariant());
    }
  } else {
    request.Change = ckUpdate;
    for (TField* f : data) {
      TzkVariant now = f->AsVariant();
      // Only fields that differ from the stored row are sent. Changing just the city of a row with
      // key 7 sends the new city as the one value and 7 as the key.
      if (!now.Identical(StoredValue(f))) request.Values.emplace_back(f->FieldName(), std::move(now));
    }
    if (request.Values.empty()) {
      // Nothing changed: nothing to send.
      TzkMemDataSet::InternalPost();
      return;
    }
    AddKeys(request);
  }
  const TmwAnswer answer = Send(std::move(request));
  rowsAffected_ = answer.RowsAffected;
  if (rowsAffected_ == 0) {
    throw EmwException(zkFormat("The change to table %s reached no row", TableName));
  }
  TzkMemDataSet::InternalPost();
}
