// A fake query service over a small keyed table in memory, shared by the
// middleware tests: it counts what it runs, so a test sees whether a
// request ran once, twice or not at all.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zkllSync.h"
#include "zkmwClient.h"
#include "zkmwServer.h"

struct TFakeTable {
  std::mutex mutex;
  std::vector<TmwFieldDesc> fields{{"ID", ftInteger, 0, true},
                                   {"CODE", ftString, 10, false},
                                   {"NAME", ftString, 40, false},
                                   {"NOTES", ftMemo, 0, false},
                                   {"ACTIVE", ftBoolean, 0, false}};
  std::vector<std::vector<TzkVariant>> rows;
  std::vector<std::string> execs;
  std::atomic<int> resolves{0};
  std::atomic<int> executions{0};
  TzkVariant lastState;

  int Column(const std::string& name) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].Name == name) return static_cast<int>(i);
    }
    throw EmwException("Unknown column " + name);
  }
  void Add(int id, const char* code, const char* name) {
    rows.push_back({TzkVariant::FromInteger(id), TzkVariant::FromString(code), TzkVariant::FromString(name),
                    TzkVariant::Null(), TzkVariant::FromBoolean(true)});
  }
};

// "Select * From T " opens the table; any other text opens nothing. Exec
// records its text. Resolve inserts or updates by the key values given.
class TFakeQueryService : public TmwQueryServiceBase {
 public:
  explicit TFakeQueryService(TFakeTable& table) : table_(table) { PublishQuery("ALL", "Select * From T "); }

 protected:
  void OpenQuery(TmwServiceContext&, const TmwRequest& request, const std::string& statement,
                 TmwAnswer& answer) override {
    std::lock_guard<std::mutex> lock(table_.mutex);
    ++table_.executions;
    table_.lastState = request.State;
    if (statement != "Select * From T ") throw EmwException("Unknown table in: " + statement);
    answer.Fields = table_.fields;
    answer.Rows = table_.rows;
  }
  int64_t ExecQuery(TmwServiceContext&, const TmwRequest& request, const std::string& statement) override {
    std::lock_guard<std::mutex> lock(table_.mutex);
    ++table_.executions;
    table_.lastState = request.State;
    table_.execs.push_back(statement);
    return 1;
  }
  int64_t ResolveChange(TmwServiceContext&, const TmwRequest& request) override {
    std::lock_guard<std::mutex> lock(table_.mutex);
    ++table_.executions;
    ++table_.resolves;
    if (request.Table != "T") throw EmwException("Unknown table " + request.Table);
    if (request.Change == ckInsert) {
      std::vector<TzkVariant> row(table_.fields.size(), TzkVariant::Null());
      for (const auto& [name, value] : request.Values) row[static_cast<size_t>(table_.Column(name))] = value;
      for (const auto& existing : table_.rows) {
        if (existing[0].AsInteger() == row[0].AsInteger()) throw EmwException("Duplicate key in table T");
      }
      table_.rows.push_back(std::move(row));
      return 1;
    }
    int64_t changed = 0;
    for (auto& row : table_.rows) {
      bool match = request.KeyFields.size() == request.KeyValues.size();
      for (size_t k = 0; k < request.KeyFields.size() && match; ++k) {
        const TzkVariant& have = row[static_cast<size_t>(table_.Column(request.KeyFields[k]))];
        match = !have.IsNull() && have.AsWideString() == request.KeyValues[k].AsWideString();
      }
      if (!match) continue;
      for (const auto& [name, value] : request.Values) row[static_cast<size_t>(table_.Column(name))] = value;
      ++changed;
    }
    return changed;
  }

 private:
  TFakeTable& table_;
};

// A service that holds its request until released or the server
// terminates it (bounded by a minute, a failure bound only).
struct TBlockingGate {
  TzkEvent entered{true};
  TzkEvent release{true};
  std::atomic<int> runs{0};
};

class TBlockingService : public TmwService {
 public:
  explicit TBlockingService(TBlockingGate& gate) : gate_(gate) {}
  void Process(TmwServiceContext& context, const TmwRequest& request, TmwAnswer& answer) override {
    ++gate_.runs;
    gate_.entered.Signal();
    for (int i = 0; i < 6000 && !context.Terminated(); ++i) {
      if (gate_.release.TryWait(10u) == TzkWaitResult::Signaled) break;
    }
    answer.Id = request.Id;
    answer.RowsAffected = context.Terminated() ? -1 : 1;
  }

 private:
  TBlockingGate& gate_;
};

// A server with the fake query service and the blocking one ("BLOCK",
// "1"), both transports, and a client side (pool, session) aimed at one of
// them.
class TMiddlewareRig {
 public:
  explicit TMiddlewareRig(bool tcp, const std::string& session = "TEST") : local(server), tcpServer(server) {
    tcpServer.Port = 0;
    // Workers unbound: pinned to one CPU of a busy machine they would crawl.
    server.ProcessorAffinityMask = 0;
    server.ShutdownWaitMs = 60000;  // tests that shut down with a request running set their own
    server.RegisterService(TmwQueryServiceBase::kName, TmwQueryServiceBase::kVersion,
                           [this] { return std::make_unique<TFakeQueryService>(table); });
    server.RegisterService("BLOCK", "1", [this] { return std::make_unique<TBlockingService>(gate); });
    server.SetActive(true);
    tcpClient.Port = tcpServer.BoundPort();
    localClient.ServerTransport = &local;
    pool.SetActive(false);
    pool.SetTransport(tcp ? static_cast<TmwClientTransport*>(&tcpClient) : &localClient);
    pool.SetActive(true);
    sessionObject = std::make_unique<TmwPooledSession>(session, &pool);
  }
  ~TMiddlewareRig() {
    gate.release.Signal();
    sessionObject.reset();
    server.SetActive(false);
  }
  TzkComponentPtr<TmwClientQuery> Query(const std::string& session = "TEST") {
    auto q = TComponent::Create<TmwClientQuery>();
    q->SessionName = session;
    q->TableName = "T";
    q->KeyFields = "ID";
    q->SetText("Select * From T ");
    return q;
  }

  // A query on the blocking service.
  TzkComponentPtr<TmwClientQuery> BlockingQuery() {
    auto q = Query();
    q->QueryService = blockName;
    q->ServiceVersion = blockVersion;
    return q;
  }

  const std::string blockName{"BLOCK"};
  const std::string blockVersion{"1"};
  TFakeTable table;
  TBlockingGate gate;
  TmwServer server;
  TmwLocalServerTransport local;
  TmwTcpServerTransport tcpServer;
  TmwTcpClientTransport tcpClient;
  TmwLocalClientTransport localClient;
  TmwClientConnectionPool pool;
  std::unique_ptr<TmwPooledSession> sessionObject;
};
