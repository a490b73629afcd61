// The middleware server: a registry of service classes, a bounded pool of
// worker threads that run requests, and the transports that bring requests
// to it (TCP/IP for remote clients, local for clients in this process).
//
// A service instance is made from its class for each request and dropped
// after it, so no instance is ever used by two threads; what a class keeps
// across requests lives in its statistics (atomic counters).
//
// Shutdown (SetActive(false), or destruction): the transports stop
// accepting, new requests are refused, running and queued requests get up
// to ShutdownWait to finish; then Terminated() turns true for the services
// still running (a service that waits must poll it), connections are
// closed, queued requests that never started fail, and every thread is
// joined.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zkmwProtocol.h"
#include "zkmwSocket.h"

enum TmwPermission : uint8_t { mpRead = 1, mpWrite = 2, mpDelete = 4, mpExecute = 8 };

struct TmwServiceStatistics {
  std::atomic<int64_t> Requests{0};
  std::atomic<int64_t> Opens{0};
  std::atomic<int64_t> Execs{0};
  std::atomic<int64_t> Resolves{0};
  std::atomic<int64_t> Metadata{0};
  std::atomic<int64_t> Errors{0};
};

// What a service sees of the server while it runs one request.
class TmwServiceContext {
 public:
  TmwServiceContext(const std::atomic<bool>& terminated, TmwServiceStatistics& statistics) noexcept
      : terminated_(terminated), statistics_(statistics) {}
  // The server is shutting down and its wait ran out: stop waiting.
  bool Terminated() const noexcept { return terminated_.load(); }
  TmwServiceStatistics& Statistics() const noexcept { return statistics_; }

 private:
  const std::atomic<bool>& terminated_;
  TmwServiceStatistics& statistics_;
};

class TmwService {
 public:
  virtual ~TmwService() = default;
  // Fills `answer` (Ok, rows, rows affected); an exception becomes an error
  // answer with its message.
  virtual void Process(TmwServiceContext& context, const TmwRequest& request, TmwAnswer& answer) = 0;
};

using TmwServiceFactory = std::function<std::unique_ptr<TmwService>()>;

// One request on its way through the workers. The submitter waits on it;
// the worker completes it exactly once.
class TmwJob {
 public:
  explicit TmwJob(TmwRequest request) : Request(std::move(request)) {}
  const TmwRequest Request;
  // Read only after Wait returned true.
  TmwAnswer Answer;
  void Complete(TmwAnswer answer);
  // Waits until completed or the deadline (ticks; 0 none) passed.
  bool Wait(uint64_t deadline);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool completed_ = false;
};

class TmwServer;

// A transport the server starts with itself and stops in its shutdown.
class TmwServerTransport {
 public:
  explicit TmwServerTransport(TmwServer& server);
  virtual ~TmwServerTransport();
  TmwServerTransport(const TmwServerTransport&) = delete;
  TmwServerTransport& operator=(const TmwServerTransport&) = delete;
  TmwServer& Server() const noexcept { return server_; }

 protected:
  friend class TmwServer;
  virtual void Start() {}
  // Accept no more connections.
  virtual void StopAccepting() {}
  // Close the connections and join the transport's threads.
  virtual void CloseAndJoin() {}

 private:
  TmwServer& server_;
};

class TmwServer {
 public:
  TmwServer() = default;
  ~TmwServer();
  TmwServer(const TmwServer&) = delete;
  TmwServer& operator=(const TmwServer&) = delete;

  bool Active() const noexcept { return active_; }
  void SetActive(bool value);

  // Settings (read when activated).
  // Worker threads are bound to the CPUs of this mask that the process may
  // use; a mask naming none of them (or 0) leaves them unbound.
  uint64_t ProcessorAffinityMask = 1;
  bool GarbageCollection = true;
  uint32_t GarbageCollectionIntervalMs = 60000;  // idle connections older than this are closed
  uint32_t ShutdownWaitMs = 60000;
  bool DefaultService = false;       // not offered: an unknown service is refused
  bool EarlyAuthentication = false;  // not offered
  int MaxWorkers = 8;
  int MaxConnections = 64;
  int MaxQueuedRequests = 1024;

  // "Service '%s' version '%s' is already registered" for a second
  // registration of one pair.
  void RegisterService(const std::string& name, const std::string& version, TmwServiceFactory factory);
  TmwServiceStatistics* Statistics(const std::string& name, const std::string& version) const;
  // The registered (name, version) pairs, in order; safe while active, since
  // registrations change only while inactive.
  std::vector<std::pair<std::string, std::string>> Services() const;

  // Queues a request for the workers; raises when the server is not active,
  // is shutting down or its queue is full.
  std::shared_ptr<TmwJob> Submit(TmwRequest request);

  // For transports: connection slots (false when the bound is reached).
  bool EnterConnection() noexcept;
  void LeaveConnection() noexcept;
  uint32_t CpuCountApplied() const noexcept { return cpusApplied_; }

 private:
  friend class TmwServerTransport;
  struct TRegistration {
    TmwServiceFactory Factory;
    std::unique_ptr<TmwServiceStatistics> Stats;
  };
  void Start();
  void Stop();
  void WorkerLoop();
  void Run(TmwJob& job);

  std::map<std::pair<std::string, std::string>, TRegistration> services_;  // changed only while inactive
  std::vector<TmwServerTransport*> transports_;
  std::vector<std::thread> workers_;
  bool active_ = false;
  uint32_t cpusApplied_ = 0;

  std::mutex mutex_;
  std::condition_variable work_;   // a job was queued, or stopping
  std::condition_variable idle_;   // a job finished
  std::deque<std::shared_ptr<TmwJob>> queue_;  // guarded by mutex_
  int busy_ = 0;                               // queued and running; guarded by mutex_
  bool accepting_ = false;                     // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::atomic<bool> terminated_{false};
  std::atomic<int> connections_{0};
};

// TCP/IP server transport: one listener thread, one thread per connection
// (bounded by the server's MaxConnections: beyond it a connection is
// answered with a refusal and closed). A connection first shakes hands
// (stream format "STANDARD", version "1.04"), then sends requests one at a
// time. Bad input closes that connection only.
class TmwTcpServerTransport : public TmwServerTransport {
 public:
  explicit TmwTcpServerTransport(TmwServer& server) : TmwServerTransport(server) {}
  ~TmwTcpServerTransport() override;

  std::string Host = "127.0.0.1";
  int Port = 3000;  // 0: any free port (see BoundPort)
  bool VerifyTransfer = true;
  uint32_t HandshakeTimeoutMs = 30000;
  int BoundPort() const noexcept { return boundPort_; }
  // Open connections (ended ones count until the listener joins them).
  int ConnectionCount();
  // Connections refused for bad input or the bound, for tests.
  int DroppedConnections() const noexcept { return dropped_.load(); }
  // Test hook, called before each answer is sent: false drops the answer
  // and closes the connection (the request has run).
  std::function<bool(const TmwRequest&)> OnAnswer;

 protected:
  void Start() override;
  void StopAccepting() override;
  void CloseAndJoin() override;

 private:
  struct TConnection {
    TmwSocket Socket;
    std::thread Thread;
    std::atomic<uint64_t> LastActive{0};
    std::atomic<bool> Busy{false};
    std::atomic<bool> Finished{false};
  };
  void ListenLoop();
  void Serve(TConnection& connection);
  void CollectGarbage();

  TmwSocket listener_;
  std::thread listenThread_;
  std::atomic<bool> stopListening_{false};
  int boundPort_ = 0;
  std::atomic<int> dropped_{0};
  std::mutex mutex_;
  std::list<std::unique_ptr<TConnection>> connections_;  // guarded by mutex_
};

// In-process server transport: a request goes to the server's workers and
// the caller waits up to its time-out.
class TmwLocalServerTransport : public TmwServerTransport {
 public:
  explicit TmwLocalServerTransport(TmwServer& server) : TmwServerTransport(server) {}
  // Raises EmwTimeout when no answer came within `timeoutMs` (0: no limit);
  // the request may still run.
  TmwAnswer Call(TmwRequest request, uint32_t timeoutMs);
};

// The query service without an engine: dispatches the request kinds to the
// subclass and counts them. Published named queries are registered by the
// subclass's constructor.
class TmwQueryServiceBase : public TmwService {
 public:
  static constexpr const char* kName = "KBMMW_QUERY";
  static constexpr const char* kVersion = "kbmMW_1.0";
  void Process(TmwServiceContext& context, const TmwRequest& request, TmwAnswer& answer) override;

 protected:
  void PublishQuery(const std::string& name, const std::string& statement);
  // A statement's result: fields and rows into `answer`.
  virtual void OpenQuery(TmwServiceContext& context, const TmwRequest& request, const std::string& statement,
                         TmwAnswer& answer) = 0;
  // Rows affected.
  virtual int64_t ExecQuery(TmwServiceContext& context, const TmwRequest& request, const std::string& statement) = 0;
  // One change (request.Change, Table, KeyFields, KeyValues, Values); rows affected.
  virtual int64_t ResolveChange(TmwServiceContext& context, const TmwRequest& request) = 0;
  // The permission set answered to a metadata request.
  virtual uint8_t AuthenticateMetaData(TmwServiceContext& /*context*/, const TmwRequest& /*request*/) {
    return mpExecute;
  }

 private:
  std::map<std::string, std::string> published_;
};
