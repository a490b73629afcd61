// The in-process server's test fixture: the tool's libraries on the
// in-memory file system, a data folder "/data" with the hotel folders H1
// and H2, a hotel server over it, and a client on its local transport.
// Shared by the single- and multi-threaded tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LocalDM.h"
#include "MyGlobals.h"
#include "ToolHotelServer.h"
#include "ToolSqlEngine.h"
#include "ToolTestFixture.h"
#include "Unit2.h"

// USERS of both hotels (H1 with two rows, H2 with one), events of H1, and a
// table of the data folder itself.
inline constexpr const char* kUsersScript =
    "CREATE TABLE USERS (SGUID VARCHAR(38), UNAME VARCHAR(40), NOTE VARCHAR(40));"
    "CREATE TABLE events (EventNo SMALLINT, Title VARCHAR(40));";

class LocalDMTest : public ToolTest {
 protected:
  explicit LocalDMTest(uint32_t shutdownWaitMs = 60000) {
    for (const char* folder : {"/data", "/data/H1", "/data/H2"}) fs_.CreateFolder(folder);
    fs_.SyncFolder("/");
    fs_.SyncFolder("/data");
    server_ = std::make_unique<THotelServer>("/data", shutdownWaitMs);
    server_->CreateHotel("H1", kUsersScript);
    server_->CreateHotel("H2", kUsersScript);
    server_->CreateHotel("", "CREATE TABLE ROOTONLY (ID INTEGER)");
    server_->Execute("H1", "INSERT INTO USERS VALUES ('{A}', 'Anna', NULL)");
    server_->Execute("H1", "INSERT INTO USERS VALUES ('{B}', 'Bert', NULL)");
    server_->Execute("H2", "INSERT INTO USERS VALUES ('{C}', 'Carl', NULL)");
    for (int i = 1; i <= 3; ++i)
      server_->Execute("H1", "INSERT INTO events VALUES (" + std::to_string(i) + ", 'Event " + std::to_string(i) + "')");
    client_ = std::make_unique<THotelClient>(server_->Module().ServerTransport(), "LOCALTEST");
  }
  ~LocalDMTest() override {
    client_.reset();
    server_.reset();
  }

  // Every row of `column` of `table` in `hotel`, in the table's order,
  // through the query service.
  std::vector<std::string> Column(const std::string& hotel, const std::string& table, const char* column) {
    auto q = client_->Query(hotel, "SELECT * FROM " + table);
    q->Open();
    std::vector<std::string> values;
    for (q->First(); !q->Eof(); q->Next())
      values.push_back(q->FieldByName(column)->IsNull() ? "<null>" : q->FieldByName(column)->AsString());
    return values;
  }

  // A request straight to the local transport.
  TmwAnswer Call(TmwRequest request) {
    request.Service = TmwQueryServiceBase::kName;
    request.Version = TTestQuery::kClassVersion;
    return server_->Module().ServerTransport().Call(std::move(request), 0);
  }

  TzkToolStarted toolStarted_;
  std::unique_ptr<THotelServer> server_;
  std::unique_ptr<THotelClient> client_;
};
