// The in-process server under several threads: clients over TCP/IP on one
// engine folder, and a shutdown while a request runs.
#include <latch>
#include <thread>

#include "LocalDMFixture.h"
#include "zkllSync.h"
#include "zkTestSample.h"

namespace {

// Rows each client posts (each row: one insert, one read): 100 where the
// test runs in the optimised or the ThreadSanitizer tree, a quarter under
// AddressSanitizer, where each request costs ten times as much and the
// races are the ThreadSanitizer tree's to find.
int RowsPerClient() { return static_cast<int>(zkTestSampleSize(100, 4)); }

// Four clients, each with its own connection pool, post and read their own
// rows through the TCP/IP hotel server at once, all in one engine folder:
// each in a table of its own, or all in USERS. Returns every failure.
std::vector<std::string> RunClients(THotelServer& server, bool sharedTable) {
  constexpr int kClients = 4;
  const int rows = RowsPerClient();
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    const std::string table = sharedTable ? "USERS" : "USERS" + std::to_string(t);
    if (!sharedTable) server.CreateHotel("H1", "CREATE TABLE " + table + " (SGUID VARCHAR(38), UNAME VARCHAR(40))");
    threads.emplace_back([&, t, table] {
      try {
        THotelClient client(server.Host(), server.Port(), "TCP" + std::to_string(t));
        auto writer = client.Query("H1", "SELECT * FROM " + table + " WHERE SGUID = 'none'", table);
        writer->Open();
        for (int i = 0; i < rows; ++i) {
          const std::string key = "{T" + std::to_string(t) + "-" + std::to_string(i) + "}";
          writer->Append();
          writer->FieldByName("SGUID")->SetAsString(key);
          writer->FieldByName("UNAME")->SetAsString("client " + std::to_string(t));
          writer->Post();
          auto reader = client.Query("H1", "SELECT * FROM " + table + " WHERE SGUID = '" + key + "'");
          reader->Open();
          if (reader->RecordCount() != 1) failures[static_cast<size_t>(t)].push_back(key + " not read back");
        }
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(t)].push_back(e.what());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> all;
  for (const auto& f : failures) all.insert(all.end(), f.begin(), f.end());
  const TmwServiceStatistics* stats = server.Server().Statistics("KBMMW_QUERY", "kbmMW_1.0");
  if (stats == nullptr || stats->Resolves.load() != kClients * rows) all.push_back("resolves miscounted");
  if (server.Module().EnginePool().Created() > server.Server().MaxWorkers) all.push_back("too many engine sessions");
  return all;
}

TEST_F(LocalDMTest, FourClientsTwoHundredRequestsEachOnOneFolder) {
  EXPECT_EQ(std::vector<std::string>{}, RunClients(*server_, false));
  for (int t = 0; t < 4; ++t) {
    std::vector<std::string> keys = Column("H1", "USERS" + std::to_string(t), "SGUID");
    EXPECT_EQ(static_cast<size_t>(RowsPerClient()), keys.size());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys.end(), std::adjacent_find(keys.begin(), keys.end()));
  }
  EXPECT_EQ((std::vector<std::string>{"Carl"}), Column("H2", "USERS", "UNAME"));
}

TEST_F(LocalDMTest, FourClientsTwoHundredRequestsEachOnOneTable) {
  EXPECT_EQ(std::vector<std::string>{}, RunClients(*server_, true));
  std::vector<std::string> keys = Column("H1", "USERS", "SGUID");
  EXPECT_EQ(static_cast<size_t>(4 * RowsPerClient() + 2), keys.size());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys.end(), std::adjacent_find(keys.begin(), keys.end()));
}

// A fresh module over a folder that already holds HB/T1, and four TCP
// clients whose first requests leave together (a latch): every SELECT
// (the client's own rows so far) and every INSERT is answered right. The
// engine is started before the server takes requests; started lazily by the
// first activations, the concurrent first requests raced and about two cold
// starts in three failed one with "This component must be started ...", so
// the cold start is repeated often enough for such a race to show.
TEST_F(LocalDMTest, ConcurrentFirstRequestsOnAFreshServerAreAllAnswered) {
  {
    THotelServer maker("/data");
    maker.CreateHotel("HB", "CREATE TABLE T1 (ID INTEGER, NAME VARCHAR(20))");
  }
  constexpr int kClients = 4;
  constexpr int kRequests = 4;  // per client: SELECT, INSERT, SELECT, INSERT
  const int starts = static_cast<int>(zkTestSampleSize(20, 4));
  for (int start = 0; start < starts; ++start) {
    SCOPED_TRACE("cold start " + std::to_string(start));
    THotelServer server("/data");
    std::latch ready(kClients);
    std::vector<std::vector<std::string>> failures(kClients);
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::string>& failed = failures[static_cast<size_t>(t)];
        THotelClient client(server.Host(), server.Port(), "COLD" + std::to_string(t));
        const std::string name = "s" + std::to_string(start) + "c" + std::to_string(t);
        ready.arrive_and_wait();
        for (int i = 0; i < kRequests; ++i) {
          const std::string step = name + " request " + std::to_string(i) + ": ";
          try {
            if (i % 2 == 0) {
              auto q = client.Query("HB", "SELECT * FROM T1 WHERE NAME = '" + name + "'");
              q->Open();
              if (q->RecordCount() != i / 2) failed.push_back(step + std::to_string(q->RecordCount()) + " rows");
            } else {
              auto q = client.Query("HB", "INSERT INTO T1 VALUES (" + std::to_string(i) + ", '" + name + "')");
              q->ExecSQL();
              if (q->RowsAffected() != 1) failed.push_back(step + std::to_string(q->RowsAffected()) + " inserted");
            }
          } catch (const std::exception& e) {
            failed.push_back(step + e.what());
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> all;
    for (const auto& f : failures) all.insert(all.end(), f.begin(), f.end());
    ASSERT_EQ(std::vector<std::string>{}, all);
    THotelClient reader(server.Host(), server.Port(), "READER");
    auto q = reader.Query("HB", "SELECT * FROM T1");
    q->Open();
    EXPECT_EQ((start + 1) * kClients * (kRequests / 2), q->RecordCount());
  }
}

// A request that never finishes by itself: the shutdown waits its bound,
// then tells it to stop (a minute is only the failure bound).
struct TGate {
  TzkEvent entered{true};
  TzkEvent release{true};
  std::atomic<bool> sawTerminated{false};
};

class TWaitingService : public TmwService {
 public:
  explicit TWaitingService(TGate& gate) : gate_(gate) {}
  void Process(TmwServiceContext& context, const TmwRequest& request, TmwAnswer& answer) override {
    gate_.entered.Signal();
    for (int i = 0; i < 6000 && !context.Terminated(); ++i) {
      if (gate_.release.TryWait(10u) == TzkWaitResult::Signaled) break;
    }
    gate_.sawTerminated = context.Terminated();
    answer.Id = request.Id;
  }

 private:
  TGate& gate_;
};

TEST_F(LocalDMTest, ShutdownWithARequestRunningWaitsItsBoundThenTerminates) {
  TGate gate;
  TLocalDMSettings settings;
  settings.DataFolder = "/data";
  settings.ProcessorAffinityMask = 0;
  settings.ShutdownWaitMs = 50;
  settings.Create = false;
  auto dm = std::make_unique<TLocalDM>(settings);
  dm->Server().RegisterService("WAIT", "1", [&gate] { return std::make_unique<TWaitingService>(gate); });
  dm->DataModuleCreate();
  TmwLocalServerTransport& transport = dm->ServerTransport();
  TmwAnswer answer;
  std::thread caller([&] {
    TmwRequest request;
    request.Service = "WAIT";
    request.Version = "1";
    request.Kind = rkExec;
    answer = transport.Call(request, 0);
  });
  const TzkWaitResult entered = gate.entered.TryWait(60000u);
  // The release never comes: only the module's shut-down ends the request.
  dm.reset();
  caller.join();
  ASSERT_EQ(TzkWaitResult::Signaled, entered);
  EXPECT_TRUE(gate.sawTerminated);
  EXPECT_TRUE(answer.Ok) << answer.Error;
}

}  // namespace
