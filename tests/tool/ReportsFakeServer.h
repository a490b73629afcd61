// Fake hotel servers for the hotel selection window's tests: a middleware server
// whose query service keeps hotel tables in memory, one set per database
// name (the client state of a request), and records every request it runs.
// One server is reached in-process (the tool's own server), one over TCP/IP
// on 127.0.0.1 at a free port (a "Remote" hotel).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkmwClient.h"
#include "zkmwServer.h"

struct TFakeHotelTable {
  std::vector<TmwFieldDesc> fields;
  std::vector<std::vector<TzkVariant>> rows;

  // -1 when there is no such column (ASCII case ignored).
  int Column(const std::string& name) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (zkSameTextAscii(fields[i].Name, name)) return static_cast<int>(i);
    }
    return -1;
  }
  std::string Text(size_t row, const std::string& column) const {
    const TzkVariant& v = rows.at(row).at(static_cast<size_t>(Column(column)));
    return v.IsNullOrEmpty() ? std::string("<null>") : v.AsAnsiString();
  }
};

struct TFakeHotelRequest {
  TmwRequestKind Kind;
  std::string Database;  // the client state
  std::string Text;      // statement, or the resolved table
};

// The hotels' data of one server, by database name, then table name.
struct TFakeHotelStore {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, TFakeHotelTable>> databases;
  std::vector<TFakeHotelRequest> requests;

  TFakeHotelTable& Table(const std::string& database, const std::string& table) {
    return databases[database][table];
  }
  // The databases named by the requests, in order.
  std::vector<std::string> Databases() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    for (const TFakeHotelRequest& r : requests) names.push_back(r.Database);
    return names;
  }
};

class TFakeHotelQueryService : public TmwQueryServiceBase {
 public:
  explicit TFakeHotelQueryService(TFakeHotelStore& store) : store_(store) {}

 protected:
  void OpenQuery(TmwServiceContext&, const TmwRequest& request, const std::string& statement,
                 TmwAnswer& answer) override {
    std::lock_guard<std::mutex> lock(store_.mutex);
    Record(request, statement);
    static const std::string kSelect = "Select * From ";
    if (statement.compare(0, kSelect.size(), kSelect) != 0) throw EmwException("Unsupported statement: " + statement);
    std::string name = statement.substr(kSelect.size());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty()) throw EmwException("Table name expected in: " + statement);
    TFakeHotelTable& table = Find(request, name);
    answer.Fields = table.fields;
    answer.Rows = table.rows;
  }
  int64_t ExecQuery(TmwServiceContext&, const TmwRequest& request, const std::string& statement) override {
    std::lock_guard<std::mutex> lock(store_.mutex);
    Record(request, statement);
    return 1;
  }
  int64_t ResolveChange(TmwServiceContext&, const TmwRequest& request) override {
    std::lock_guard<std::mutex> lock(store_.mutex);
    Record(request, request.Table);
    TFakeHotelTable& table = Find(request, request.Table);
    const auto column = [&table](const std::string& name) {
      const int c = table.Column(name);
      if (c < 0) throw EmwException("Column not found: " + name);
      return static_cast<size_t>(c);
    };
    if (request.Change == ckInsert) {
      std::vector<TzkVariant> row(table.fields.size(), TzkVariant::Null());
      for (const auto& [name, value] : request.Values) row[column(name)] = value;
      table.rows.push_back(std::move(row));
      return 1;
    }
    int64_t changed = 0;
    for (auto& row : table.rows) {
      bool match = true;
      for (size_t k = 0; k < request.KeyFields.size() && match; ++k)
        match = row[column(request.KeyFields[k])].Identical(request.KeyValues[k]);
      if (!match) continue;
      for (const auto& [name, value] : request.Values) row[column(name)] = value;
      ++changed;
    }
    return changed;
  }

 private:
  void Record(const TmwRequest& request, const std::string& text) {
    store_.requests.push_back(
        {request.Kind, request.State.IsNullOrEmpty() ? std::string() : request.State.AsAnsiString(), text});
  }
  TFakeHotelTable& Find(const TmwRequest& request, const std::string& name) {
    const std::string database = request.State.IsNullOrEmpty() ? std::string() : request.State.AsAnsiString();
    auto db = store_.databases.find(database);
    if (db == store_.databases.end()) throw EmwException("Unknown database " + database);
    for (auto& [tableName, table] : db->second) {
      if (zkSameTextAscii(tableName, name)) return table;
    }
    throw EmwException(zkFormat("Table %s not found in %s", name, database));
  }
  TFakeHotelStore& store_;
};

// A hotel server: the query service over `store`, the in-process transport
// and a TCP/IP one on 127.0.0.1 at a free port.
class TFakeHotelServer {
 public:
  TFakeHotelServer() : local(server), tcp(server) {
    tcp.Host = "127.0.0.1";
    tcp.Port = 0;
    server.ProcessorAffinityMask = 0;
    server.RegisterService(TmwQueryServiceBase::kName, TmwQueryServiceBase::kVersion,
                           [this] { return std::make_unique<TFakeHotelQueryService>(store); });
    server.SetActive(true);
  }
  ~TFakeHotelServer() { server.SetActive(false); }
  int Port() const noexcept { return tcp.BoundPort(); }

  TFakeHotelStore store;
  TmwServer server;
  TmwLocalServerTransport local;
  TmwTcpServerTransport tcp;
};
