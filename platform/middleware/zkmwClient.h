// Middleware client components: transports (TCP/IP, local), the connection
// pool, pooled sessions by name, the binary stream format and the client
// query, an in-memory dataset filled from the query service.
//
// Only connection set-up is retried: a request, once sent, is never sent
// again, since the server may have run it when only the answer was lost.
// A failed request breaks its connection; the next request gets another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zkmwProtocol.h"
#include "zkmwServer.h"
#include "zkmwSocket.h"
#include "zkplMemDataSet.h"

// One connection made by a transport; used by one thread at a time.
class TmwClientConnection {
 public:
  virtual ~TmwClientConnection() = default;
  // Sends the request once and waits for its answer (an error answer is
  // returned, not raised); a transport failure raises EmwException and
  // breaks the connection.
  virtual TmwAnswer Call(const TmwRequest& request) = 0;
  // Not broken, and the peer has not closed it.
  virtual bool Usable() const = 0;

  std::string Key;  // the transport's settings it was made with
  uint64_t Created = 0;
};

class TmwClientTransport {
 public:
  virtual ~TmwClientTransport() = default;
  bool Active() const noexcept { return active_; }
  // Each activation or deactivation starts a new connection key, so a pool
  // never reuses a connection made with earlier settings.
  void SetActive(bool value) noexcept;
  // Identifies the settings a connection is made with.
  virtual std::string ConnectionKey() const;
  // A new connection (raises when it cannot be made).
  virtual std::unique_ptr<TmwClientConnection> Connect(const std::string& formatVersion) = 0;

  uint32_t RequestTimeoutMs = 30000;

 private:
  bool active_ = true;
  uint64_t activations_ = 0;
};

class TmwTcpClientTransport : public TmwClientTransport {
 public:
  std::string Host = "127.0.0.1";
  int Port = 3000;
  std::string StreamFormat = "STANDARD";
  bool VerifyTransfer = true;
  int MaxRetries = 10;            // further connection attempts after the first
  int MaxRetriesAlternative = 0;  // no alternative hosts
  uint32_t ConnectTimeoutMs = 60000;
  int LocalPort = 0;  // any
  std::vector<std::string> Params;

  std::string ConnectionKey() const override;
  // Errors name the host and port.
  std::unique_ptr<TmwClientConnection> Connect(const std::string& formatVersion) override;
};

class TmwLocalClientTransport : public TmwClientTransport {
 public:
  TmwLocalServerTransport* ServerTransport = nullptr;  // none: every request fails
  std::string ConnectionKey() const override;
  std::unique_ptr<TmwClientConnection> Connect(const std::string& formatVersion) override;
};

class TmwClientConnectionPool {
 public:
  TmwClientConnectionPool() = default;
  ~TmwClientConnectionPool();
  TmwClientConnectionPool(const TmwClientConnectionPool&) = delete;
  TmwClientConnectionPool& operator=(const TmwClientConnectionPool&) = delete;

  bool Active() const;
  // Activating activates the transport; deactivating drops idle connections.
  void SetActive(bool value);
  TmwClientTransport* Transport() const;
  // Refused while active.
  void SetTransport(TmwClientTransport* transport);

  int MaxConnections = 5;
  bool ConnectionCache = true;
  uint32_t MaxConnectionAgeMs = 600000;

  // Runs one request on a pooled connection; an error answer is returned.
  TmwAnswer Call(TmwRequest request, const std::string& formatVersion);
  int IdleConnections() const;

 private:
  struct TIdle {
    std::unique_ptr<TmwClientConnection> Connection;
    std::string Version;
  };
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::list<TIdle> idle_;  // guarded by mutex_
  int inUse_ = 0;          // guarded by mutex_
  bool active_ = true;     // guarded by mutex_
  TmwClientTransport* transport_ = nullptr;  // guarded by mutex_
  uint32_t nextId_ = 1;                      // guarded by mutex_
};

// A name under which client queries find their pool. Names are looked up
// at each request; of two live sessions with one name the later one wins.
class TmwPooledSession {
 public:
  TmwPooledSession(std::string name, TmwClientConnectionPool* pool);
  ~TmwPooledSession();
  TmwPooledSession(const TmwPooledSession&) = delete;
  TmwPooledSession& operator=(const TmwPooledSession&) = delete;
  const std::string& Name() const noexcept { return name_; }
  TmwClientConnectionPool* Pool() const noexcept { return pool_; }
  // Raises "Pooled session '%s' not found".
  static TmwClientConnectionPool& FindPool(const std::string& name);

 private:
  std::string name_;
  TmwClientConnectionPool* pool_;
};

struct TmwBinaryStreamFormat {
  std::string Version = "1.04";
};

// A query whose rows come from the query service. Open fetches all rows
// whole; with resolve on change, Post and Delete send the one change at
// once (an insert, or an update or delete identified by the key fields'
// original values) and change the local row only after the server
// confirmed it.
class TmwClientQuery : public TzkMemDataSet {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TmwClientQuery() = default;

  std::string QueryService = TmwQueryServiceBase::kName;
  std::string ServiceVersion = TmwQueryServiceBase::kVersion;
  bool StatementPassThrough = true;
  int LargeFieldSize = 256;  // values always arrive whole
  int MaxRows = -1;          // -1: no limit
  bool ResolveOnChange = true;
  bool ResolveOnClose = false;  // not offered
  std::string KeyFields;        // "A;B"
  std::string TableName;
  std::string SessionName;
  TmwBinaryStreamFormat* StreamFormat = nullptr;  // none: version "1.04"
  // Sent with every request of this query.
  TzkVariant ClientState;
  // A published query to open instead of the text, with its parameters.
  std::string NamedQuery;
  TmwNamedValues Params;

  const std::string& Text() const noexcept { return text_; }
  void SetText(std::string text);
  // Runs the text on the server; no result.
  void ExecSQL();
  // Rows affected by the last ExecSQL or resolved change.
  int64_t RowsAffected() const noexcept { return rowsAffected_; }

 protected:
  void InternalOpen() override;
  void InternalPost() override;
  // With resolve on change, the delete goes to the server first (by the
  // key fields' stored values); the local row goes only when it reached one.
  void InternalDelete() override;

 private:
  TmwAnswer Send(TmwRequest request);
  // The key fields and their stored values; raises when there are none.
  void AddKeys(TmwRequest& request);

  std::string text_;
  int64_t rowsAffected_ = 0;
};
