/*
 * Tests that run a server engine through its life: how it sizes its cache and temporary store when
 * activated, which properties it guards while active, how settings and streams carry its state,
 * and what stopping it frees. The fixture supplies the engine and session, and Start() activates
 * the engine, so guarded properties are set before that call. FakeHost answers for the machine's
 * memory. The journal class and the transaction counter belong to the process, so changes to them
 * reach beyond one engine.
 */
#include <gtest/gtest.h>

#include "zkllStreams.h"
#include "zksrAliasHandler.h"
#include "zksrHostMemory.h"
#include "zksrServerEngineTestUtils.h"
#include "zksrSqlEngineBase.h"

namespace {

constexpr int64_t kMB = 1 << 20;

// Host memory in megabytes that FakeHost reports. It is a global because the hook is a plain
// function that cannot capture a value.
uint64_t gHostMB = 0;
TzkHostMemory FakeHost() {
  TzkHostMemory memory;
  memory.Valid = true;
  memory.TotalPhysical = gHostMB * kMB;
  memory.AvailablePhysical = memory.TotalPhysical;
  memory.AvailableVirtual = memory.TotalPhysical;
  return memory;
}

// A SQL engine that counts its resource releases.
class TCountingSqlEngine : public TzkBaseSqlEngine {
  ZK_CLASS_INFO(TzkClassInfo)
 public:
  void ReleaseResources() override { ++releases; }
  TzkErrorCode CreateStatement(TzkAbstractDatabase*, TzkServerObjectPtr<TzkAbstractStatement>& statement,
                               uint32_t) override {
    statement.reset();
    return zkErrNotSupported;
  }
  int releases = 0;
};

}  // namespace

const TzkClassInfo& TCountingSqlEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TCountingSqlEngine", &TzkBaseSqlEngine::StaticClassInfo());
  return info;
}

namespace {

using EngineTest = ServerEngineTest;

// Each case activates a new engine on its own file system. With -1 the engine derives a value: RAM
// is 2048 / 2 = 1024 MB, and the store takes the tightest limit. In the second case 900 / 3 = 300
// from free space loses to 600 / 3 = 200 from the largest file; in the third, 20 * 10 = 200
// applies. A failed space query gives 0, while explicit sizes pass through even then.
TEST_F(EngineTest, BudgetsFollowHostMemoryFreeSpaceAndFileSizeLimit) {
  struct Case {
    const char* what;
    int32_t maxRAM, tempSize;
    int64_t capacityMB, maxFileMB;  // of the fault file system; 0: no limit
    bool freeSpaceFails;
    int32_t ram;
    int64_t temp;
  };
  const Case cases[] = {
      {"half of 2048 MB; a third of the free space", -1, -1, 3 * 300, 0, false, 1024, 300},
      {"a third of the largest file", -1, -1, 3 * 300, 3 * 200, false, 1024, 200},
      {"ten times the cache", 20, -1, 0, 0, false, 20, 200},
      {"free space unknown", -1, -1, 0, 0, true, 1024, 0},
      {"both given", 64, 5, 3 * 300, 0, true, 64, 5},
  };
  gHostMB = 2048;
  zkSetHostMemoryForTesting(&FakeHost);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TzkFaultFileSystem fs;
    // Declared before the engine so that it is destroyed after it: the engine's teardown still
    // runs on this case's file system.
    TzkFileSystemOverride override(fs);
    if (c.capacityMB) fs.SetCapacity(c.capacityMB * kMB);
    if (c.maxFileMB) fs.SetMaxFileSize(c.maxFileMB * kMB);
    auto engine = TComponent::Create<TzkServerEngine>();
    engine->SetMaxRAM(c.maxRAM);
    engine->SetTempStoreSize(c.tempSize);
    engine->SetTempStorePath(" /tmp ");
    // Armed after the setters and just before activation, so the query that fails is one made
    // while the budgets are worked out.
    if (c.freeSpaceFails) fs.FailOperation(1, EIO, true, TzkFaultFileSystem::opQuery);
    engine->SetActive(true);
    fs.ClearFaults();
    EXPECT_EQ(c.ram, engine->EffectiveMaxRAM());
    EXPECT_EQ(c.ram, engine->BufferManager()->MaxRAM());
    EXPECT_EQ(c.temp, engine->EffectiveTempStoreSize());
    engine->SetActive(false);
    EXPECT_EQ(nullptr, engine->BufferManager());
  }
  // The hook is process-wide, so it is taken out for later tests. The checks in the loop are
  // EXPECTs, so a wrong value cannot skip this line.
  zkSetHostMemoryForTesting(nullptr);
}

TEST_F(EngineTest, PropertiesChangeOnlyWhileInactiveAndTheExtensionIsChecked) {
  // Empty, a leading blank, a path separator and a wildcard. A refused value is not stored, so the
  // old extension must survive the loop.
  for (const char* bad : {"", " zk1", "zk/1", "zk*"}) {
    try {
      engine_->SetTableExtension(bad);
      ADD_FAILURE() << "no exception for \"" << bad << "\"";
    } catch (const EzkComponentException& e) {
      EXPECT_EQ(zkErrInvalidFileExtension, e.GetErrorCode()) << bad;
    }
  }
  EXPECT_EQ("zk1", engine_->TableExtension());
  engine_->SetTableExtension("$dat");  // reserved names are allowed
  EXPECT_EQ("$dat", engine_->TableExtension());
  Start();
  EXPECT_THROW(engine_->SetMaxRAM(32), EzkBaseException);
  EXPECT_THROW(engine_->SetTableExtension("zk2"), EzkBaseException);
  engine_->SetMaxRAM(16);  // unchanged: no check
  engine_->SetServerName("Other");  // plain
  EXPECT_EQ("Other", engine_->ServerName());
}

TEST_F(EngineTest, SettingsRoundTripEmptiesFormerOptionsAndSkipsUnknownNames) {
  engine_->SetServerName("Hotel");
  engine_->SetMaxRAM(256);
  engine_->SetOptions(zkOption(seoReadOnly) | zkOption(seoCloseInactiveTables) | zkOption(seoIsSecure));
  TStringList lines;
  TzkStringListSettingsStore store(lines);
  engine_->WriteSettings(store);
  EXPECT_EQ("Hotel", lines.Values("ServerName"));
  EXPECT_EQ("256", lines.Values("MaxRAM"));
  EXPECT_EQ("3", lines.Values("OptionsCount"));
  EXPECT_EQ("seoReadOnly", lines.Values("Options1"));
  EXPECT_EQ("seoCloseInactiveTables", lines.Values("Options2"));
  EXPECT_EQ("seoIsSecure", lines.Values("Options3"));
  EXPECT_EQ("Tzk1xRollbackJournalEngine", lines.Values("JournalEngineClass"));

  // Writing fewer options into the same store must not leave old names in Options2 and Options3,
  // where they would contradict the new set.
  engine_->SetOptions(zkOption(seoInMemOnly));
  engine_->WriteSettings(store);
  EXPECT_EQ("1", lines.Values("OptionsCount"));
  EXPECT_EQ("seoInMemOnly", lines.Values("Options1"));
  EXPECT_NE(-1, lines.IndexOfName("Options2"));
  EXPECT_EQ("", lines.Values("Options2"));
  EXPECT_EQ("", lines.Values("Options3"));

  TStringList input;
  TzkStringListSettingsStore in(input);
  in.WriteString("ServerName", "Read");
  in.WriteInteger("MaxRAM", 128);
  in.WriteString("JournalEngineClass", "Tzk1xCommitJournalEngine");
  in.WriteInteger("OptionsCount", 3);
  in.WriteString("Options1", "seoForceFailSafe");
  // An unknown name in the middle is passed over without ending the list: Options3 behind it still
  // takes effect.
  in.WriteString("Options2", "seoNoSuchOption");
  in.WriteString("Options3", "seoReadOnly");
  auto other = TComponent::Create<TzkServerEngine>();
  other->ReadSettings(in);
  EXPECT_EQ("Read", other->ServerName());
  EXPECT_EQ(128, other->MaxRAM());
  EXPECT_EQ(zkOption(seoForceFailSafe) | zkOption(seoReadOnly), other->Options());
  // ReadSettings() applies this setting to the process, not to `other`, so it is read back through
  // a free function.
  EXPECT_EQ("Tzk1xCommitJournalEngine", zkGetJournalEngineClass()->Name());
  // Without a stored name the server name takes the setting's default.
  TzkSettingList settings;
  other->DefineSettings(settings);
  bool found = false;
  for (const TzkBaseSetting& s : settings)
    if (s.Name == "ServerName") found = s.DefaultValue == "Zelkor";
  EXPECT_TRUE(found);
}

TEST_F(EngineTest, StreamRoundTripAndIncompatibleVersion) {
  engine_->SetServerName("Hotel");
  engine_->SetMaxRAM(99);
  engine_->SetTempStoreSize(7);
  engine_->SetTempStorePath("/tmp/store");
  engine_->SetOptions(zkOption(seoCloseInactiveFolders) | zkOption(seoInMemOnly));
  TzkMemoryStream stream;
  {
    TzkWriter writer(stream);
    engine_->WriteToStream(writer);
  }
  auto copy = TComponent::Create<TzkServerEngine>();
  copy->SetName("Engine");
  stream.SetPosition(0);
  {
    TzkReader reader(stream);
    copy->ReadFromStream(reader);
  }
  EXPECT_EQ("Hotel", copy->ServerName());
  EXPECT_EQ(99, copy->MaxRAM());
  EXPECT_EQ(7, copy->TempStoreSize());
  EXPECT_EQ("/tmp/store", copy->TempStorePath());
  EXPECT_EQ(engine_->Options(), copy->Options());

  // The engine's own part with version 2.
  TzkMemoryStream bad;
  {
    TzkWriter writer(bad);
    // The qualified name bypasses the virtual call, so only the base class's part is written. The
    // 2 that follows then stands where the reader expects the version of the engine's own part.
    static_cast<TzkBaseServerEngine*>(engine_.get())->TzkBaseServerEngine::WriteToStream(writer);
    writer.WriteInteger(2);
  }
  bad.SetPosition(0);
  try {
    TzkReader reader(bad);
    copy->ReadFromStream(reader);
    ADD_FAILURE() << "no exception";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(zkErrIncompatibleStream, e.GetErrorCode());
  }
}

// Two sessions and three databases share two folders: `a` and `c` both use /data, though through
// different sessions, and `b` uses the in-memory folder.
TEST_F(EngineTest, StopFreesSessionsDatabasesAndFoldersAndReleasesTheSqlEngine) {
  auto sql = TComponent::Create<TCountingSqlEngine>();
  engine_->SetSqlEngine(sql.get());
  Start();
  TzkServerObjectPtr<TzkAbstractDatabase> a, b, c;
  ASSERT_EQ(0, Open(a, "/data"));
  ASSERT_EQ(0, Open(b, ""));
  TzkServerObjectPtr<TzkAbstractSession> second;
  ASSERT_EQ(0, engine_->OpenSession(second, "user", 0, "", ""));
  ASSERT_EQ(0, second->OpenDatabase(c, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "/data"));
  EXPECT_EQ(2, engine_->GetCounter(TzkServerCounter::Sessions));
  EXPECT_EQ(3, engine_->GetCounter(TzkServerCounter::Databases));
  EXPECT_EQ(2, engine_->FolderCount());
  TStringList names, values;
  engine_->GetStatisticNames(names);
  engine_->GetStatisticValues(values);
  ASSERT_EQ(names.Count(), values.Count());
  EXPECT_EQ("2", values[names.IndexOf("Folders")]);
  EXPECT_EQ("0", values[names.IndexOf("Tables")]);

  // The holders let go of their pointers: the engine frees the objects.
  (void)a.release();
  (void)b.release();
  (void)c.release();
  (void)second.release();
  (void)session_.release();
  // The test owns none of the five objects any more, so the counters reach 0 only through what
  // deactivation frees.
  engine_->SetActive(false);
  EXPECT_EQ(1, sql->releases);
  for (auto counter : {TzkServerCounter::Sessions, TzkServerCounter::Databases, TzkServerCounter::TransContexts,
                       TzkServerCounter::Cursors, TzkServerCounter::Statements})
    EXPECT_EQ(0, engine_->GetCounter(counter));
  EXPECT_EQ(0, engine_->FolderCount());
  EXPECT_EQ(0, engine_->TableCount());
  EXPECT_TRUE(engine_->Folders().empty());

  // A destroyed SQL engine deactivates the engine and drops the link.
  Start();
  // Destroyed while the server engine is active and linked to it; a link left behind would be a
  // dangling pointer.
  sql.reset();
  EXPECT_EQ(TzkComponentState::Inactive, engine_->State());
  EXPECT_EQ(nullptr, engine_->SqlEngine());
}

TEST_F(EngineTest, SecureEngineRefusesEverySession) {
  engine_->SetOptions(zkOption(seoIsSecure));
  Start();
  TzkServerObjectPtr<TzkAbstractSession> session;
  EXPECT_EQ(zkErrUnknownUser, engine_->OpenSession(session, "admin", 0, "", "secret"));
  EXPECT_EQ(nullptr, session);
  EXPECT_EQ(0, engine_->GetCounter(TzkServerCounter::Sessions));
}

TEST_F(EngineTest, AliasHandlerIsOwnedNamedAndLinked) {
  TzkBaseAliasHandler* handler = engine_->AliasHandler();
  ASSERT_NE(nullptr, handler);
  EXPECT_EQ("Engine_AliasHandler", handler->Name());
  EXPECT_EQ("Aliases", handler->DisplayName());
  engine_->SetName("");
  EXPECT_EQ("", handler->Name());
  TGUID a{}, b{};
  engine_->GetServerGuid(a);
  TComponent::Create<TzkServerEngine>()->GetServerGuid(b);
  // Both were zeroed first, so if GetServerGuid() wrote nothing they would be equal and the check
  // would fail.
  EXPECT_NE(0, std::memcmp(&a, &b, sizeof a));
}

// Numbers handed out by one buffer manager count for the other. With first = n, second is n + 1;
// raising to n + 101 marks that number as used, so the next one from `a` is n + 102, which is
// second + 101.
TEST_F(EngineTest, EnginesOfOneProcessShareOneTransactionCounter) {
  Start();
  auto other = TComponent::Create<TzkServerEngine>();
  other->SetMaxRAM(16);
  other->SetTempStoreSize(0);
  other->SetActive(true);
  TzkBufferManager& a = *engine_->BufferManager();
  TzkBufferManager& b = *other->BufferManager();
  const int64_t first = a.NextTransactionNumber();
  const int64_t second = b.NextTransactionNumber();
  EXPECT_EQ(first + 1, second);
  b.RaiseTransactionNumber(second + 100);
  EXPECT_EQ(second + 101, a.NextTransactionNumber());
}

}  // namespace
