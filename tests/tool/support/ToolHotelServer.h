// A "hotel server" for tests: the tool's in-process server (TLocalDM with
// its query service TTestQuery) on a TCP/IP transport at 127.0.0.1, on a
// free port, over a data folder whose sub-folders are the hotels (the
// client's state value names one). Hotel folders are filled from SQL
// scripts such as tests/tool/fixtures/hotel.sql.
//
// The caller starts the libraries (TzkToolStarted) and the file system the
// folders live on; the server's workers are unbound (a mask of 0), so a busy
// machine does not pin them to one CPU.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "LocalDM.h"
#include "zkmwClient.h"

class THotelServer {
 public:
  // `dataFolder` must exist; `shutdownWaitMs` bounds the wait for running
  // requests when the server is freed.
  explicit THotelServer(std::string dataFolder, uint32_t shutdownWaitMs = 60000);
  ~THotelServer();
  THotelServer(const THotelServer&) = delete;
  THotelServer& operator=(const THotelServer&) = delete;

  TLocalDM& Module() noexcept { return *module_; }
  TmwServer& Server() noexcept { return module_->Server(); }
  const std::string& Host() const noexcept { return host_; }
  int Port() const noexcept { return port_; }
  const std::string& DataFolder() const noexcept { return dataFolder_; }

  // Creates the folder `hotel` under the data folder (when missing) and runs
  // `script` (statements separated by ";") in it through the module's
  // engine. Raises the engine's error.
  void CreateHotel(const std::string& hotel, std::string_view script);
  // The same with the script of a file on the real file system (a fixture
  // such as tests/tool/fixtures/hotel.sql); raises when it cannot be read.
  void CreateHotelFromFile(const std::string& hotel, const std::string& scriptPath);
  // Runs one statement in `hotel` (empty: the data folder itself).
  void Execute(const std::string& hotel, const std::string& statement);

 private:
  std::string dataFolder_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<TLocalDM> module_;
};

// A client side for one server: a TCP/IP (or local) client transport, a
// pool and a pooled session under `sessionName`; queries made here find the
// pool by that name and carry `hotel` as their state value.
class THotelClient {
 public:
  // TCP/IP to `host`:`port`.
  THotelClient(const std::string& host, int port, std::string sessionName);
  // In process, to `transport`.
  THotelClient(TmwLocalServerTransport& transport, std::string sessionName);
  ~THotelClient();
  THotelClient(const THotelClient&) = delete;
  THotelClient& operator=(const THotelClient&) = delete;

  // A query on the query service with `text`, key fields "SGUID" unless
  // given, table `table`; its state value is `hotel` (empty: none).
  TzkComponentPtr<TmwClientQuery> Query(const std::string& hotel, const std::string& text,
                                        const std::string& table = {}, const std::string& keyFields = "SGUID");
  TmwClientConnectionPool& Pool() noexcept { return pool_; }

 private:
  std::string sessionName_;
  TmwTcpClientTransport tcp_;
  TmwLocalClientTransport local_;
  TmwClientConnectionPool pool_;
  std::unique_ptr<TmwPooledSession> session_;
};
