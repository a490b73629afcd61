/*
 * Runs middleware requests on a pool of worker threads and feeds that pool from TCP/IP connections
 * or from callers in the same process. A request becomes a shared job on one queue; a worker takes
 * it, builds a service instance for it, and completes the job, which wakes the thread waiting to
 * return the answer. The service registry is read by workers without a lock, so registration is
 * refused while the server is active. The server's mutex guards the queue, the count of unfinished
 * jobs and the accepting and stopping flags, while each TCP/IP transport has its own mutex for its
 * connection list.
 */
#include "zkmwServer.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "zkllClock.h"
#include "zkllFormat.h"

// ---- Job

void TmwJob::Complete(TmwAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first completion wins: a later one leaves the answer alone, since the waiter may already
  // be reading it without the lock.
  if (completed_) return;
  Answer = std::move(answer);
  completed_ = true;
  done_.notify_all();
}

// The deadline is an absolute tick count, so a wake-up without completion does not extend the
// wait. With a deadline of 1250, a thread woken at 1100 waits only the remaining 150 ms.
bool TmwJob::Wait(uint64_t deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!completed_) {
    if (deadline == 0) {
      done_.wait(lock);
      continue;
    }
    const uint64_t now = zkTickCount64();
    if (now >= deadline) return false;
    done_.wait_for(lock, std::chrono::milliseconds(deadline - now));
  }
  return true;
}

// ---- Transports

TmwServerTransport::TmwServerTransport(TmwServer& server) : server_(server) {
  // Start and Stop walk the transport list without a lock, so no transport may join it while the
  // server is active.
  if (server.Active()) throw EmwException("Cannot add a transport to an active server");
  server.transports_.push_back(this);
}

// The server holds plain pointers to its transports, so each one removes itself here and must be
// destroyed before the server.
TmwServerTransport::~TmwServerTransport() {
  auto& list = server_.transports_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// ---- Server

TmwServer::~TmwServer() { Stop(); }

void TmwServer::SetActive(bool value) {
  if (value == active_) return;
  if (value) {
    Start();
  } else {
    Stop();
  }
}

void TmwServer::RegisterService(const std::string& name, const std::string& version, TmwServiceFactory factory) {
  if (active_) throw EmwException("Cannot register a service with an active server");
  auto key = std::make_pair(name, version);
  if (services_.count(key)) {
    throw EmwException(zkFormat("Service '%s' version '%s' is already registered", name, version));
  }
  // The counters are atomics, which cannot be moved; keeping them behind a pointer lets the
  // registration move into the map and gives the counters a stable address.
  services_.emplace(std::move(key), TRegistration{std::move(factory), std::make_unique<TmwServiceStatistics>()});
}

// Returns null for an unregistered pair. Registrations are never removed, so a returned pointer
// stays valid as long as the server exists.
TmwServiceStatistics* TmwServer::Statistics(const std::string& name, const std::string& version) const {
  const auto it = services_.find({name, version});
  return it == services_.end() ? nullptr : it->second.Stats.get();
}

std::vector<std::pair<std::string, std::string>> TmwServer::Services() const {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& entry : services_) list.push_back(entry.first);
  return list;
}

void TmwServer::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    accepting_ = true;
  }
  terminated_ = false;
  // Set before anything can fail: Stop returns at once when this is false, and the handler below
  // relies on Stop to undo a partial start.
  active_ = true;
  try {
    // The CPUs of the mask the process may use; none: leave threads unbound.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    cpusApplied_ = 0;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
      for (int cpu = 0; cpu < 64; ++cpu) {
        // Only CPUs 0 to 63 can be named. A mask of 5 asks for CPUs 0 and 2; if the process may
        // use only CPU 2, that one is set and the count is 1.
        if ((ProcessorAffinityMask >> cpu) & 1u && CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &wanted);
          ++cpusApplied_;
        }
      }
    }
    for (int i = 0; i < std::max(MaxWorkers, 1); ++i) {
      workers_.emplace_back([this] { WorkerLoop(); });
      if (cpusApplied_ > 0) pthread_setaffinity_np(workers_.back().native_handle(), sizeof(wanted), &wanted);
    }
    for (TmwServerTransport* t : transports_) t->Start();
  } catch (...) {
    Stop();
    throw;
  }
}

void TmwServer::Stop() {
  if (!active_) return;
  // Transports stop first, while the workers still run, so requests already accepted can finish
  // during the wait below.
  for (TmwServerTransport* t : transports_) t->StopAccepting();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    accepting_ = false;
    idle_.wait_for(lock, std::chrono::milliseconds(ShutdownWaitMs), [this] { return busy_ == 0; });
    stopping_ = true;
  }
  terminated_ = true;
  work_.notify_all();
  for (TmwServerTransport* t : transports_) t->CloseAndJoin();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  // Requests that never reached a worker.
  std::deque<std::shared_ptr<TmwJob>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(queue_);
    busy_ = 0;
  }
  for (auto& job : left) {
    TmwAnswer answer;
    answer.Id = job->Request.Id;
    answer.Ok = false;
    answer.Error = "The server shut down before the request ran";
    job->Complete(std::move(answer));
  }
  active_ = false;
}

std::shared_ptr<TmwJob> TmwServer::Submit(TmwRequest request) {
  auto job = std::make_shared<TmwJob>(std::move(request));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) throw EmwException("The middleware server is not active");
    // The count covers running jobs as well as queued ones: with a limit of 1024 and 8 jobs
    // running, at most 1016 can wait in the queue.
    if (busy_ >= MaxQueuedRequests) throw EmwException("The middleware server is busy");
    queue_.push_back(job);
    ++busy_;
  }
  work_.notify_one();
  return job;
}

void TmwServer::WorkerLoop() {
  for (;;) {
    std::shared_ptr<TmwJob> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so workers process jobs in parallel and others can still submit.
    Run(*job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Lowered only after the job is completed, so when Stop sees zero, every accepted request
      // has its answer.
      --busy_;
    }
    idle_.notify_all();
  }
}

void TmwServer::Run(TmwJob& job) {
  const TmwRequest& request = job.Request;
  TmwAnswer answer;
  answer.Id = request.Id;
  const auto it = services_.find({request.Service, request.Version});
  if (it == services_.end()) {
    answer.Ok = false;
    answer.Error = zkFormat("Service '%s' version '%s' is not available", request.Service, request.Version);
    job.Complete(std::move(answer));
    return;
  }
  TmwServiceStatistics& stats = *it->second.Stats;
  ++stats.Requests;
  try {
    std::unique_ptr<TmwService> service = it->second.Factory();
    TmwServiceContext context(terminated_, stats);
    service->Process(context, request, answer);
    // Set again in case the service replaced the whole answer or changed its id.
    answer.Id = request.Id;
  } catch (const std::exception& e) {
    ++stats.Errors;
    // Starts from an empty answer, so fields or rows filled in before the exception do not travel
    // with the error.
    answer = TmwAnswer();
    answer.Id = request.Id;
    answer.Ok = false;
    answer.Error = e.what();
  }
  job.Complete(std::move(answer));
}

bool TmwServer::EnterConnection() noexcept {
  int n = connections_.load();
  while (n < MaxConnections) {
    // A failed exchange reloads n, and the loop tests the bound again. If two threads both see 63
    // of 64, one takes the last slot and the other then reads 64 and is refused.
    if (connections_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void TmwServer::LeaveConnection() noexcept { --connections_; }

// ---- TCP/IP server transport

TmwTcpServerTransport::~TmwTcpServerTransport() {
  // Called here because the base destructor can no longer reach these overrides, and the threads
  // must end before the members they use are destroyed.
  StopAccepting();
  CloseAndJoin();
}

void TmwTcpServerTransport::Start() {
  listener_ = zkmwListen(Host, Port, boundPort_);
  // Cleared before the thread starts; left true from an earlier stop, it would end the new
  // listener loop at once.
  stopListening_ = false;
  listenThread_ = std::thread([this] { ListenLoop(); });
}

void TmwTcpServerTransport::StopAccepting() {
  stopListening_ = true;
  // Joined before the listener is closed, so the loop never accepts on a closed socket. The
  // joinable test lets this run twice or on a transport that never started.
  if (listenThread_.joinable()) listenThread_.join();
  listener_.Close();
}

void TmwTcpServerTransport::CloseAndJoin() {
  std::list<std::unique_ptr<TConnection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections_) c->Socket.Shutdown();
    // The list is emptied under the lock but the threads are joined after it is released, so
    // ConnectionCount is not held up by the joins.
    all.swap(connections_);
  }
  for (auto& c : all) {
    if (c->Thread.joinable()) c->Thread.join();
  }
}

void TmwTcpServerTransport::ListenLoop() {
  uint64_t lastCollect = zkTickCount64();
  while (!stopListening_) {
    TmwSocket socket = zkmwAccept(listener_, 50);
    {
      // Join the connections that ended.
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->Finished) {
          (*it)->Thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
    const TmwServer& server = Server();
    // Scans are one interval apart and close what has been idle for at least one interval. At
    // 60000 ms, a connection last active just after a scan can stay open for nearly 120000 ms.
    if (server.GarbageCollection && zkTickCount64() - lastCollect >= server.GarbageCollectionIntervalMs) {
      CollectGarbage();
      lastCollect = zkTickCount64();
    }
    if (!socket.Valid()) continue;
    if (!Server().EnterConnection()) {
      // Refused: say why, then close.
      ++dropped_;
      try {
        // Sent from the listener thread, which accepts nobody else meanwhile, hence the deadline
        // of one second.
        zkmwSendAll(socket, zkmwFrame(zkmwEncodeHelloAnswer(false, "Too many connections")),
                    zkTickCount64() + 1000);
      } catch (const EmwException&) {
      }
      continue;
    }
    auto connection = std::make_unique<TConnection>();
    connection->Socket = std::move(socket);
    // Stamped before the handshake; a value left at 0 would look idle for ages and the collector
    // would close the connection at once.
    connection->LastActive = zkTickCount64();
    TConnection* raw = connection.get();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(connection));
    raw->Thread = std::thread([this, raw] {
      Serve(*raw);
      // The slot is freed before the thread is joined, so the list can briefly hold more
      // connections than MaxConnections. Finished comes last because the listener then joins the
      // thread and deletes the connection.
      Server().LeaveConnection();
      raw->Finished = true;
    });
  }
}

int TmwTcpServerTransport::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(connections_.size());
}

void TmwTcpServerTransport::CollectGarbage() {
  const uint64_t now = zkTickCount64();
  const uint64_t age = Server().GarbageCollectionIntervalMs;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : connections_) {
    if (!c->Busy && now - c->LastActive >= age) c->Socket.Shutdown();
  }
}

void TmwTcpServerTransport::Serve(TConnection& c) {
  try {
    std::string format;
    std::string version;
    zkmwDecodeHello(zkmwReadFrame(c.Socket, VerifyTransfer, zkTickCount64() + HandshakeTimeoutMs), format, version);
    std::string refusal;
    if (format != kmwStreamFormat) {
      refusal = zkFormat("Stream format '%s' is not served", format);
    } else if (version != kmwFormatVersion) {
      refusal = zkFormat("Binary stream format version '%s' is not served", version);
    }
    // Counted before the refusal leaves, so a client that saw it sees the count.
    if (!refusal.empty()) ++dropped_;
    zkmwSendAll(c.Socket, zkmwFrame(zkmwEncodeHelloAnswer(refusal.empty(), refusal)), 0);
    if (!refusal.empty()) return;
    for (;;) {
      c.LastActive = zkTickCount64();
      std::vector<uint8_t> body = zkmwReadFrame(c.Socket, VerifyTransfer, 0);
      // Keeps the collector from closing the connection while its request runs, however long that
      // takes.
      c.Busy = true;
      std::shared_ptr<TmwJob> job = Server().Submit(zkmwDecodeRequest(body));
      job->Wait(0);
      if (OnAnswer && !OnAnswer(job->Request)) {
        ++dropped_;
        return;
      }
      for (const std::vector<uint8_t>& part : zkmwEncodeAnswer(job->Answer)) {
        zkmwSendAll(c.Socket, zkmwFrame(part), 0);
      }
      c.Busy = false;
    }
  } catch (const EmwProtocolError&) {
    // Only broken input is counted here. Other failures, such as Submit refusing because the queue
    // is full, go to the handler below and end the connection without an answer.
    ++dropped_;
  } catch (const std::exception&) {
    // Closed by the peer, by garbage collection or by the shutdown.
  }
  c.Busy = false;
  c.Socket.Shutdown();
}

// ---- Local server transport

TmwAnswer TmwLocalServerTransport::Call(TmwRequest request, uint32_t timeoutMs) {
  std::shared_ptr<TmwJob> job = Server().Submit(std::move(request));
  // Turns the relative time-out into a deadline, keeping 0 as no limit. After a time-out the
  // worker still holds its own reference to the job, so completing it late is harmless.
  if (!job->Wait(timeoutMs == 0 ? 0 : zkTickCount64() + timeoutMs)) {
    throw EmwTimeout(zkFormat("The local middleware request timed out after %d ms", static_cast<int64_t>(timeoutMs)));
  }
  // Completed: no other thread touches the answer any more.
  return std::move(job->Answer);
}

// ---- Query service base

void TmwQueryServiceBase::PublishQuery(const std::string& name, const std::string& statement) {
  // Publishing a name again replaces its statement. The map belongs to one instance, so it is
  // filled anew for every request.
  published_[name] = statement;
}

// Each kind is counted before it runs, so failed requests are included, and both open kinds share
// one counter. Exceptions raised here become error answers in TmwServer::Run.
void TmwQueryServiceBase::Process(TmwServiceContext& context, const TmwRequest& request, TmwAnswer& answer) {
  TmwServiceStatistics& stats = context.Statistics();
  switch (request.Kind) {
    case rkOpen:
      ++stats.Opens;
      OpenQuery(context, request, request.Text, answer);
      return;
    case rkOpenNamed: {
      ++stats.Opens;
      const auto it = published_.find(request.Text);
      if (it == published_.end()) throw EmwException(zkFormat("Query '%s' is not published", request.Text));
      OpenQuery(context, request, it->second, answer);
      return;
    }
    case rkExec:
      ++stats.Execs;
      answer.RowsAffected = ExecQuery(context, request, request.Text);
      return;
    case rkResolve:
      ++stats.Resolves;
      answer.RowsAffected = ResolveChange(context, request);
      return;
    case rkMetadata: {
      ++stats.Metadata;
      answer.Fields.push_back(TmwFieldDesc{"PERMISSIONS", ftInteger, 0, true});
      // The permissions are bits added into one integer: the default answer is 8 (execute), while
      // read and write together would be 3.
      answer.Rows.push_back({TzkVariant::FromInteger(AuthenticateMetaData(context, request))});
      return;
    }
  }
  throw EmwException("Unknown request kind");
}
