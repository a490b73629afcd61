/*
 * Exercises the middleware client and server together under wrong settings, lost answers, damaged
 * frames and connection limits. Most tests build a rig holding a server, its transports, a client
 * pool and a fake table, run a query through it, and check both the error text on the client and
 * the counters on the server. Settings are changed while the pool or server is switched off and
 * take effect when it is switched on again. Many tests end with a plain request to show that
 * service goes on.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zkllClock.h"
#include "zkmwTestService.h"

namespace {

// The message of what `f` raised as EmwException ("" when nothing).
template <class F>
std::string ErrorOf(F&& f) {
  // Other exception types are not caught and fail the test. A call that raises nothing yields an
  // empty text, which then fails the caller's Contains check.
  try {
    f();
  } catch (const EmwException& e) {
    return e.what();
  }
  return {};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A port on 127.0.0.1 with no listener: taken and let go again.
int ClosedPort() {
  // Asking for port 0 lets the system pick a free one, which zkmwListen reports back through this
  // variable. The socket closes on return.
  int port = 0;
  TmwSocket s = zkmwListen("127.0.0.1", 0, port);
  return port;
}

TEST(MiddlewareSettings, DefaultsAreTheToolsSettings) {
  TmwTcpClientTransport tcp;
  EXPECT_TRUE(tcp.Active());
  EXPECT_EQ(tcp.Host, "127.0.0.1");
  EXPECT_EQ(tcp.Port, 3000);
  EXPECT_EQ(tcp.StreamFormat, "STANDARD");
  EXPECT_TRUE(tcp.VerifyTransfer);
  EXPECT_EQ(tcp.MaxRetries, 10);
  EXPECT_EQ(tcp.MaxRetriesAlternative, 0);
  EXPECT_EQ(tcp.RequestTimeoutMs, 30000u);
  EXPECT_EQ(tcp.ConnectTimeoutMs, 60000u);
  EXPECT_EQ(tcp.LocalPort, 0);
  TmwClientConnectionPool pool;
  EXPECT_TRUE(pool.Active());
  EXPECT_EQ(pool.MaxConnections, 5);
  EXPECT_TRUE(pool.ConnectionCache);
  EXPECT_EQ(pool.MaxConnectionAgeMs, 600000u);
  EXPECT_EQ(TmwBinaryStreamFormat().Version, "1.04");
  auto q = TComponent::Create<TmwClientQuery>();
  EXPECT_EQ(q->QueryService, "KBMMW_QUERY");
  EXPECT_EQ(q->ServiceVersion, "kbmMW_1.0");
  EXPECT_TRUE(q->StatementPassThrough);
  EXPECT_EQ(q->LargeFieldSize, 256);
  EXPECT_EQ(q->MaxRows, -1);
  EXPECT_TRUE(q->ResolveOnChange);
  EXPECT_FALSE(q->ResolveOnClose);
  TmwServer server;
  // Unlike the client transport and the pool above, which start active, a server has to be
  // switched on.
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ProcessorAffinityMask, 1u);
  EXPECT_TRUE(server.GarbageCollection);
  EXPECT_EQ(server.GarbageCollectionIntervalMs, 60000u);
  EXPECT_EQ(server.ShutdownWaitMs, 60000u);
  EXPECT_FALSE(server.DefaultService);
  EXPECT_FALSE(server.EarlyAuthentication);
}

TEST(MiddlewareSettings, UnreachablePortFailsNamingHostAndPort) {
  TMiddlewareRig rig(true);
  const int port = ClosedPort();
  rig.pool.SetActive(false);
  rig.tcpClient.Port = port;
  rig.tcpClient.MaxRetries = 2;
  rig.tcpClient.ConnectTimeoutMs = 5000;
  rig.pool.SetActive(true);
  auto q = rig.Query();
  const std::string error = ErrorOf([&] { q->Open(); });
  EXPECT_TRUE(Contains(error, "127.0.0.1:" + std::to_string(port))) << error;
  // MaxRetries counts the tries after the first, so 2 retries give 3 attempts.
  EXPECT_TRUE(Contains(error, "3 attempts")) << error;
}

// A request the server never answers ends in the request time-out, on both
// transports.
TEST(MiddlewareSettings, ServerThatNeverAnswersEndsInTheRequestTimeout) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "local");
    TMiddlewareRig rig(tcp);
    // Both transports get the short limit, as the rig uses one or the other depending on the flag.
    rig.tcpClient.RequestTimeoutMs = 100;
    rig.localClient.RequestTimeoutMs = 100;
    auto q = rig.BlockingQuery();
    const std::string error = ErrorOf([&] { q->ExecSQL(); });
    EXPECT_TRUE(Contains(error, "timed out")) << error;
    if (tcp) {
      EXPECT_TRUE(Contains(error, "127.0.0.1:" + std::to_string(rig.tcpClient.Port))) << error;
    }
    // The service call is still waiting at the gate after the client gave up; releasing it lets
    // the server side finish before the rig is destroyed.
    rig.gate.release.Signal();
  }
}

TEST(MiddlewareSettings, DroppedAnswerIsNotSentAgain) {
  TMiddlewareRig rig(true);
  rig.table.Add(1, "A", "a");
  std::atomic<int> answers{0};
  // Returning false drops the answer. Only resolve requests reach the counter: the first compares
  // 0 > 0 and is dropped, the second would compare 1 > 0 and pass.
  rig.tcpServer.OnAnswer = [&](const TmwRequest& request) { return request.Kind != rkResolve || answers++ > 0; };
  auto q = rig.Query();
  q->Open();
  q->Append();
  q->FieldByName("ID")->SetAsInteger(2);
  EXPECT_THROW(q->Post(), EmwException);
  // The insert ran once on the server; the client did not send it again.
  EXPECT_EQ(rig.table.resolves.load(), 1);
  {
    // Server threads change the rows, so they are read under the table's mutex.
    std::lock_guard<std::mutex> lock(rig.table.mutex);
    EXPECT_EQ(rig.table.rows.size(), 2u);
  }
  // The client cannot tell that the insert succeeded, so the row stays pending and Cancel has to
  // drop it before the query is reopened.
  EXPECT_EQ(q->State(), dsInsert);
  q->Cancel();
  // The next request gets a new connection.
  q->Close();
  q->Open();
  // The seeded row and the inserted one both come from the server now, not from the cancelled
  // client row.
  EXPECT_EQ(q->RecordCount(), 2);
}

TEST(MiddlewareSettings, ReaimedTransportNeverReusesAConnectionToTheOldServer) {
  TMiddlewareRig a(true, "A");
  TMiddlewareRig b(true, "B");
  a.table.Add(1, "FROM_A", "a");
  b.table.Add(1, "FROM_B", "b");
  auto q = a.Query("A");
  q->Open();
  EXPECT_EQ(q->FieldByName("CODE")->AsString(), "FROM_A");
  q->Close();
  // This idle connection leads to the first server and is the one that must not be picked up after
  // the switch.
  EXPECT_EQ(a.pool.IdleConnections(), 1);
  // As the hotel connection step does: deactivate the transport, aim it,
  // switch the pool over.
  a.tcpClient.SetActive(false);
  a.tcpClient.Port = b.tcpServer.BoundPort();
  a.pool.SetActive(false);
  // The pool is inactive here because an active one refuses SetTransport.
  a.pool.SetTransport(&a.tcpClient);
  a.pool.SetActive(true);
  q->Open();
  EXPECT_EQ(q->FieldByName("CODE")->AsString(), "FROM_B");
}

TEST(MiddlewareRefusals, WrongStreamFormatAndVersionAreNamed) {
  TMiddlewareRig rig(true);
  auto q = rig.Query();
  rig.pool.SetActive(false);
  rig.tcpClient.StreamFormat = "XML";
  rig.pool.SetActive(true);
  std::string error = ErrorOf([&] { q->Open(); });
  EXPECT_TRUE(Contains(error, "Stream format 'XML' is not served")) << error;
  rig.pool.SetActive(false);
  rig.tcpClient.StreamFormat = "STANDARD";
  rig.pool.SetActive(true);
  TmwBinaryStreamFormat format;
  format.Version = "2.00";
  // The query keeps a plain pointer to a local that is destroyed before it, so the pointer is
  // cleared again below.
  q->StreamFormat = &format;
  error = ErrorOf([&] { q->Open(); });
  EXPECT_TRUE(Contains(error, "version '2.00' is not served")) << error;
  q->StreamFormat = nullptr;
  q->Open();  // still serving
  // Each refused handshake counts as one dropped connection; the good one that follows does not.
  EXPECT_EQ(rig.tcpServer.DroppedConnections(), 2);
}

TEST(MiddlewareRefusals, DuplicateRegistrationPoolTransportChangeAndUnboundLocal) {
  TmwServer server;
  // Services are keyed by name and version together, so "S" may be registered as "1" and "2" but
  // not twice as "1". The factories may return nothing because no request is made to them.
  server.RegisterService("S", "1", [] { return std::unique_ptr<TmwService>(); });
  server.RegisterService("S", "2", [] { return std::unique_ptr<TmwService>(); });
  EXPECT_TRUE(Contains(ErrorOf([&] { server.RegisterService("S", "1", [] { return std::unique_ptr<TmwService>(); }); }),
                       "Service 'S' version '1' is already registered"));

  TmwLocalClientTransport unbound;
  TmwTcpClientTransport tcp;
  TmwClientConnectionPool pool;
  EXPECT_TRUE(Contains(ErrorOf([&] { pool.SetActive(true); }), "no transport"));
  // A new pool is active by default, even without a transport, so it must be switched off before
  // it can be given one.
  pool.SetActive(false);
  pool.SetTransport(&unbound);
  pool.SetActive(true);
  EXPECT_TRUE(Contains(ErrorOf([&] { pool.SetTransport(&tcp); }), "Cannot change the transport of an active connection pool"));
  // The refused change must leave the earlier transport in place.
  EXPECT_EQ(pool.Transport(), &unbound);
  TmwPooledSession session("UNBOUND", &pool);
  auto q = TComponent::Create<TmwClientQuery>();
  q->SessionName = "UNBOUND";
  q->SetText("Select * From T ");
  EXPECT_TRUE(Contains(ErrorOf([&] { q->ExecSQL(); }), "not bound to a server transport"));
  q->SessionName = "NO_SESSION";
  EXPECT_TRUE(Contains(ErrorOf([&] { q->ExecSQL(); }), "Pooled session 'NO_SESSION' not found"));
}

// Bad frames close the connection that sent them; the server goes on.
TEST(MiddlewareRefusals, BadFramesCloseThatConnectionOnly) {
  TMiddlewareRig rig(true);
  rig.table.Add(1, "A", "a");
  const int port = rig.tcpServer.BoundPort();
  // Speaks the protocol by hand up to the end of the handshake, so that the bytes sent next reach
  // a connection the server has accepted. The minute is only a bound for failure.
  auto connectAndGreet = [&] {
    TmwSocket s = zkmwConnect("127.0.0.1", port, 0, zkTickCount64() + 60000);
    zkmwSendAll(s, zkmwFrame(zkmwEncodeHello("STANDARD", "1.04")), 0);
    zkmwDecodeHelloAnswer(zkmwReadFrame(s, true, zkTickCount64() + 60000));
    return s;
  };
  auto expectClosed = [&](TmwSocket& s) {
    EXPECT_THROW(zkmwReadFrame(s, true, zkTickCount64() + 60000), EmwException);
  };
  TmwRequest request;
  request.Service = TmwQueryServiceBase::kName;
  request.Version = TmwQueryServiceBase::kVersion;
  request.Kind = rkOpen;
  request.Text = "Select * From T ";
  struct TCase {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Only the four length bytes are sent, one above the limit, so the server has to refuse on the
  // length alone without waiting for a body.
  std::vector<uint8_t> oversized(4);
  zkStoreLE32(oversized.data(), kmwMaxFrameSize + 1);
  std::vector<uint8_t> badCrc = zkmwFrame(zkmwEncodeRequest(request));
  // One flipped bit leaves the frame length as it was, so the frame arrives complete and fails on
  // its checksum.
  badCrc.back() ^= 1;
  // Framed correctly, so it passes the length and checksum tests and fails only when the request
  // is decoded.
  std::vector<uint8_t> garbage = zkmwFrame({mtRequest, 1, 2});
  // A valid greeting, wrong only because the connection has already been greeted.
  std::vector<uint8_t> hello = zkmwFrame(zkmwEncodeHello("STANDARD", "1.04"));
  const std::vector<TCase> cases = {
      {"oversized", oversized}, {"bad CRC", badCrc}, {"malformed request", garbage}, {"hello again", hello}};
  int expectedDrops = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TmwSocket s = connectAndGreet();
    zkmwSendAll(s, c.bytes, 0);
    expectClosed(s);
    // Checked without waiting: the server must have counted the drop by the time the client sees
    // the close.
    EXPECT_EQ(rig.tcpServer.DroppedConnections(), ++expectedDrops);
  }
  {
    // Truncated: half a frame, then the client goes away.
    TmwSocket s = connectAndGreet();
    std::vector<uint8_t> frame = zkmwFrame(zkmwEncodeRequest(request));
    // The length still announces the whole frame, so the server is left waiting for the rest when
    // the socket closes at the end of this block.
    frame.resize(frame.size() / 2);
    zkmwSendAll(s, frame, 0);
  }
  // A handshake that is not one.
  {
    TmwSocket s = zkmwConnect("127.0.0.1", port, 0, zkTickCount64() + 60000);
    zkmwSendAll(s, zkmwFrame({mtRequest}), 0);
    expectClosed(s);
  }
  // The server still serves.
  auto q = rig.Query();
  q->Open();
  EXPECT_EQ(q->RecordCount(), 1);
}

TEST(MiddlewareServer, ConnectionsBeyondTheBoundAreRefused) {
  TMiddlewareRig rig(true);
  rig.server.SetActive(false);
  rig.server.MaxConnections = 1;
  rig.server.SetActive(true);
  // Restarting the server may bind another port, so the client has to be aimed again.
  rig.tcpClient.Port = rig.tcpServer.BoundPort();
  auto q = rig.Query();
  // Takes the only place the server has.
  q->ExecSQL();  // its connection stays in the pool
  TmwClientConnectionPool second;
  second.SetActive(false);
  second.SetTransport(&rig.tcpClient);
  second.SetActive(true);
  TmwPooledSession session("SECOND", &second);
  auto q2 = rig.Query("SECOND");
  EXPECT_TRUE(Contains(ErrorOf([&] { q2->ExecSQL(); }), "Too many connections"));
  // The first client still holds its connection and is not affected by the refusal.
  q->ExecSQL();
}

TEST(MiddlewareServer, AffinityMaskWithoutUsableCpuIsIgnored) {
  TMiddlewareRig rig(false);
  rig.server.SetActive(false);
  // Bit 63 selects the 64th processor, which the machine running the test is taken not to have.
  rig.server.ProcessorAffinityMask = uint64_t{1} << 63;
  rig.server.SetActive(true);
  EXPECT_EQ(rig.server.CpuCountApplied(), 0u);
  auto q = rig.Query();
  q->ExecSQL();
  EXPECT_EQ(rig.table.execs.size(), 1u);
}

// Garbage collection closes idle connections; the pool then makes a new
// one instead of sending into a closed one.
TEST(MiddlewareServer, GarbageCollectedConnectionIsReplaced) {
  TMiddlewareRig rig(true);
  rig.server.SetActive(false);
  // Shortened from the default minute so that the idle connection is collected during the test.
  rig.server.GarbageCollectionIntervalMs = 20;
  rig.server.SetActive(true);
  rig.tcpClient.Port = rig.tcpServer.BoundPort();
  auto q = rig.Query();
  q->ExecSQL();
  EXPECT_EQ(rig.pool.IdleConnections(), 1);
  // Failure bound only: a minute.
  const uint64_t limit = zkTickCount64() + 60000;
  // Waits for the server to drop the connection while the client side stays untouched, so the next
  // request meets a pool whose connection has gone stale.
  while (rig.tcpServer.ConnectionCount() > 0 && zkTickCount64() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rig.tcpServer.ConnectionCount(), 0);
  q->ExecSQL();
  EXPECT_EQ(rig.table.execs.size(), 2u);
}

TEST(MiddlewareServer, StatisticsCountTheRequestKinds) {
  TMiddlewareRig rig(false);
  auto q = rig.Query();
  q->Open();
  q->ExecSQL();
  TmwRequest meta;
  meta.Kind = rkMetadata;
  meta.Service = TmwQueryServiceBase::kName;
  meta.Version = TmwQueryServiceBase::kVersion;
  // Metadata is requested straight through the pool, without a query component, so service name
  // and version are filled in by hand above.
  const TmwAnswer answer = rig.pool.Call(meta, "1.04");
  ASSERT_TRUE(answer.Ok);
  ASSERT_EQ(answer.Rows.size(), 1u);
  EXPECT_EQ(answer.Rows[0][0].AsInteger(), mpExecute);
  TmwServiceStatistics* stats = rig.server.Statistics(TmwQueryServiceBase::kName, TmwQueryServiceBase::kVersion);
  ASSERT_NE(stats, nullptr);
  // One open, one execute and one metadata request add up to three.
  EXPECT_EQ(stats->Requests.load(), 3);
  EXPECT_EQ(stats->Opens.load(), 1);
  EXPECT_EQ(stats->Execs.load(), 1);
  EXPECT_EQ(stats->Metadata.load(), 1);
}

}  // namespace
