#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zkmwTestService.h"

namespace {

// Four clients, each with its own query, share one pool and run 200
// requests each: every request runs exactly once and every client sees its
// own rows.
TEST(MiddlewareThreads, FourClientsTimesTwoHundredRequests) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "local");
    TMiddlewareRig rig(tcp);
    constexpr int kClients = 4;
    constexpr int kRequests = 200;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kClients);
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        try {
          auto q = rig.Query();
          for (int i = 0; i < kRequests; ++i) {
            if (i % 2 == 0) {
              std::string text = "exec ";
              text.append(std::to_string(c * 1000 + i));
              q->SetText(std::move(text));
              q->ExecSQL();
            } else {
              q->Close();
              q->SetText("Select * From T ");
              q->Open();
              q->Append();
              q->FieldByName("ID")->SetAsInteger(c * 1000 + i);
              std::string code(1, 'C');
              code.append(std::to_string(c));
              q->FieldByName("CODE")->SetAsString(code);
              q->Post();
            }
          }
        } catch (const std::exception& e) {
          errors[static_cast<size_t>(c)] = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    std::lock_guard<std::mutex> lock(rig.table.mutex);
    EXPECT_EQ(rig.table.execs.size(), static_cast<size_t>(kClients * kRequests / 2));
    EXPECT_EQ(rig.table.rows.size(), static_cast<size_t>(kClients * kRequests / 2));
    EXPECT_EQ(rig.table.resolves.load(), kClients * kRequests / 2);
    EXPECT_LE(rig.pool.IdleConnections(), rig.pool.MaxConnections);
  }
}

// Shutdown with a request running: the server waits up to its shutdown
// wait, then tells the service to stop, answers, and joins every thread.
TEST(MiddlewareThreads, ShutdownWaitsForTheRunningRequestThenJoins) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "local");
    TMiddlewareRig rig(tcp);
    rig.server.SetActive(false);
    rig.server.ShutdownWaitMs = 50;
    rig.server.SetActive(true);
    rig.tcpClient.Port = rig.tcpServer.BoundPort();
    std::string error;
    int64_t affected = 0;
    std::thread client([&] {
      auto q = rig.BlockingQuery();
      try {
        q->ExecSQL();
        affected = q->RowsAffected();
      } catch (const EmwException& e) {
        error = e.what();
      }
    });
    rig.gate.entered.WaitFor(60000u);
    rig.server.SetActive(false);  // returns only after joining its threads
    EXPECT_FALSE(rig.server.Active());
    client.join();
    EXPECT_EQ(rig.gate.runs.load(), 1);
    // The service was told to stop and answered -1; over TCP/IP the
    // connection may close before that answer goes out.
    if (error.empty()) {
      EXPECT_EQ(affected, -1);
    } else {
      EXPECT_TRUE(tcp) << error;
      EXPECT_NE(error.find("failed"), std::string::npos) << error;
    }
    // Requests after the shutdown are refused.
    auto q = rig.Query();
    EXPECT_THROW(q->ExecSQL(), EmwException);
  }
}

// A request that finishes within the shutdown wait is answered.
TEST(MiddlewareThreads, ShutdownLetsARequestFinishWithinTheWait) {
  TMiddlewareRig rig(false);
  std::atomic<int64_t> affected{0};
  std::thread client([&] {
    auto q = rig.BlockingQuery();
    q->ExecSQL();
    affected = q->RowsAffected();
  });
  rig.gate.entered.WaitFor(60000u);
  std::thread releaser([&] { rig.gate.release.Signal(); });
  rig.server.SetActive(false);
  releaser.join();
  client.join();
  // Released within the (minute-long) wait, so not terminated (-1).
  EXPECT_EQ(affected.load(), 1);
}

}  // namespace
