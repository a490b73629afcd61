// Server objects: life cycle, ownership, extenders, properties, handles,
// the engine's counters and statistics, the session's status text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zkllBdeStrings.h"
#include "zkllDateUtils.h"
#include "zkllVariant.h"
#include "zksdServerTestUtils.h"

namespace {

class ServerObjects : public ::testing::Test, public TServerFixture {
 protected:
  void SetUp() override { EzkBaseException::ClearParkedError(); }
  // Before the journal goes: the session's extenders write into it.
  void TearDown() override {
    if (session) session->FreeUnlessDestroying();
    session = nullptr;
  }
  std::array<int32_t, zkServerCounterCount> Counters() const {
    std::array<int32_t, zkServerCounterCount> result{};
    for (size_t i = 0; i < zkServerCounterCount; ++i) result[i] = Count(static_cast<TzkServerCounter>(i));
    return result;
  }
  TJournal journal;
};

TEST_F(ServerObjects, AVetoedConstructionHandsNothingOutAndLeavesNoTrace) {
  const auto counters = Counters();
  const size_t objects = zkLiveObjectCount();
  auto* watcher = new TRecExtender(journal, "watch", session);
  watcher->answers[zkeaChildAdded] = 10039;  // the after-notification of a child vetoes
  const size_t withExtender = zkLiveObjectCount();
  EXPECT_EQ(withExtender, objects + 1);

  try {
    (void)zkMakeServerObject<TRecContext>(journal, "ctx", session, 0);
    ADD_FAILURE() << "no exception";
  } catch (const EzkServerEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), 10039u);
  }
  // Announced once (action 2), never told of its end (actions 1 and 3);
  // closed and freed through the destroy path.
  EXPECT_EQ(journal, (TJournal{"watch 2 after args", "close ctx", "free ctx"}));
  EXPECT_EQ(Counters(), counters);
  EXPECT_EQ(zkLiveObjectCount(), withExtender);
  EXPECT_EQ(session->TransContexts().Count(), 0u);

  // An extender's exception vetoes with its code.
  journal.clear();
  watcher->answers.clear();
  watcher->raiseOn = zkeaChildAdded;
  try {
    (void)zkMakeServerObject<TRecContext>(journal, "ctx2", session, 0);
    ADD_FAILURE() << "no exception";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 4242u);
    EXPECT_EQ(e.GetBodyText(), "extender refused");
  }
  EXPECT_EQ(Counters(), counters);
}

TEST_F(ServerObjects, AnAnnouncedObjectIsCountedAndAnnouncesItsEnd) {
  const auto before = Counters();
  new TRecExtender(journal, "watch", session);
  auto context = zkMakeServerObject<TRecContext>(journal, "ctx", session, 0);
  EXPECT_EQ(Count(TzkServerCounter::TransContexts), before[2] + 1);
  context.reset();
  EXPECT_EQ(journal, (TJournal{"watch 2 after args", "watch 3 before args", "close ctx", "free ctx"}));
  EXPECT_EQ(Counters(), before);
}

}  // namespace

// Records the objects the engine reports made and freed.
class TRecMonitor : public TzkBaseEngineMonitor {
  ZK_CLASS_INFO(TzkClassInfo)
 public:
  explicit TRecMonitor(std::vector<const void*>& seen) : seen_(seen) {}
  void ObjectCreated(TzkAbstractServerObject* object) override { seen_.push_back(object->GetHandle()); }
  void ObjectDestroyed(TzkAbstractServerObject* object) override { seen_.push_back(object->GetHandle()); }

 private:
  std::vector<const void*>& seen_;
};

const TzkClassInfo& TRecMonitor::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TRecMonitor", &TzkBaseEngineMonitor::StaticClassInfo());
  return info;
}

namespace {

// An engine monitor hears of the objects made and freed while it is
// attached and started, and of none before or after.
TEST_F(ServerObjects, AMonitorHearsOfObjectsWhileAttached) {
  std::vector<const void*> seen;
  TzkComponentPtr<TRecMonitor> monitor = TComponent::Create<TRecMonitor>(seen);
  monitor->Activate();
  auto before = zkMakeServerObject<TRecContext>(journal, "before", session, 0);
  engine->AttachComponent(monitor.get());
  auto during = zkMakeServerObject<TRecContext>(journal, "during", session, 0);
  const void* duringHandle = during->GetHandle();
  const void* beforeHandle = before->GetHandle();
  during.reset();
  before.reset();
  EXPECT_EQ(seen, (std::vector<const void*>{duringHandle, duringHandle, beforeHandle}));
  engine->DetachComponent(monitor.get());
  seen.clear();
  auto after = zkMakeServerObject<TRecContext>(journal, "after", session, 0);
  after.reset();
  EXPECT_TRUE(seen.empty());
}

TEST_F(ServerObjects, FreeingASessionClosesOldestFirstAndFreesNewestFirst) {
  const auto before = Counters();
  TzkAbstractTransContext* c1 = zkMakeServerObject<TRecContext>(journal, "c1", session, 0).release();
  zkMakeServerObject<TRecDatabase>(journal, "d1", session, 0, c1).release();
  zkMakeServerObject<TRecTask>(journal, "t1", session).release();
  zkMakeServerObject<TRecContext>(journal, "c2", session, 0).release();
  zkMakeServerObject<TRecDatabase>(journal, "d2", session, 0, c1).release();
  zkMakeServerObject<TRecTask>(journal, "t2", session).release();
  EXPECT_EQ(Count(TzkServerCounter::Databases), before[1] + 2);

  session->FreeUnlessDestroying();
  session = nullptr;
  // Freeing closes once more (Close is idempotent): the destroy path of
  // every object ends in Close.
  EXPECT_EQ(journal, (TJournal{"close t1", "close t2", "close d1", "close d2", "close c1", "close c2",  //
                               "close t2", "free t2", "close t1", "free t1", "close d2", "free d2",      //
                               "close d1", "free d1", "close c2", "free c2", "close c1", "free c1"}));
  // Every counter (the session's too) is back where it was before the session.
  auto after = Counters();
  after[0] += 1;
  EXPECT_EQ(after, before);
  EXPECT_EQ(engine->SessionCount(), 0u);
}

TEST_F(ServerObjects, AFreedContextLeavesEachOfItsDatabasesAContextOfItsOwn) {
  auto* shared = zkMakeServerObject<TzkFakeTransContext>(session, 0).release();
  auto d1 = zkMakeServerObject<TzkFakeDatabase>(session, 100, shared);
  auto d2 = zkMakeServerObject<TzkFakeDatabase>(session, 200, shared);
  EXPECT_EQ(d1->GetParent(), shared);
  EXPECT_EQ(shared->Databases().Count(), 2u);

  shared->FreeUnlessDestroying();
  TzkAbstractTransContext* own1 = d1->GetTransContext();
  TzkAbstractTransContext* own2 = d2->GetTransContext();
  ASSERT_NE(own1, nullptr);
  ASSERT_NE(own2, nullptr);
  EXPECT_NE(own1, own2);
  EXPECT_EQ(own1, d1->GetOwnTransContext());
  EXPECT_EQ(own1->GetTimeout(), 100u);
  EXPECT_EQ(own2->GetTimeout(), 200u);
  EXPECT_EQ(d1->StartTransaction(false, false), 0u);
  int32_t level = 0;
  EXPECT_EQ(d1->GetTransactionLevel(level), 0u);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(d2->GetTransactionLevel(level), zkErrNoTransaction);

  // A database frees its own context with itself.
  const int destroyed = TzkFakeTransContext::Destroyed();
  d1.reset();
  EXPECT_EQ(TzkFakeTransContext::Destroyed(), destroyed + 1);
  EXPECT_EQ(session->TransContexts().Count(), 1u);
}

TEST_F(ServerObjects, AVetoOfTheFirstObjectIsNotPutToTheSecond) {
  TzkFakeDatabase database(session);
  auto* folderLike = database.GetTransContext();  // any second extendable object
  auto* first = new TRecExtender(journal, "db", &database);
  new TRecExtender(journal, "db2", &database);
  new TRecExtender(journal, "ctx", folderLike);
  const TzkNotifyArg args[] = {TzkNotifyArg::Str("Orders")};

  int runs = 0;
  auto body = [&] {
    ++runs;
    return TzkErrorCode{0};
  };
  first->answers[zkeaDeleteTable] = 10245;
  EXPECT_EQ(zkRunNotified(&database, folderLike, zkeaDeleteTable, 0, args, body), 10245u);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(journal, (TJournal{"db 24 before args"}));  // neither db2 nor the context was asked

  // A failing operation sends no after-notification.
  journal.clear();
  first->answers.clear();
  EXPECT_EQ(zkRunNotified(&database, folderLike, zkeaDeleteTable, 0, args, [] { return TzkErrorCode{10024}; }),
            10024u);
  EXPECT_EQ(journal, (TJournal{"db 24 before args", "db2 24 before args", "ctx 24 before args"}));

  journal.clear();
  EXPECT_EQ(zkRunNotified(&database, folderLike, zkeaDeleteTable, 0, args, body), 0u);
  EXPECT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal.back(), "ctx 24 after args");

  // A rollback goes on whatever the extenders answer before it.
  journal.clear();
  first->answers[zkeaRollback] = 1;
  EXPECT_EQ(zkRunNotified(&database, nullptr, zkeaRollback, -1, nullptr, body, /*vetoable=*/false), 0u);
  EXPECT_EQ(runs, 2);
}

TEST_F(ServerObjects, ExtenderExceptionsBecomeCodesAndClosingTellsEveryExtender) {
  TzkFakeDatabase database(session);
  auto* a = new TRecExtender(journal, "a", &database);
  new TRecExtender(journal, "b", &database);
  a->raiseOn = zkeaCreateTable;
  EXPECT_EQ(database.NotifyExtenders(zkeaCreateTable, true, -1, nullptr), 4242u);
  TzkErrorCode parked = 0;
  std::string message;
  EzkBaseException::GetParkedError(parked, message);
  EXPECT_EQ(parked, 4242u);
  EXPECT_EQ(journal, (TJournal{"a 15 before"}));

  journal.clear();
  a->raiseOnClosing = true;
  database.TzkExtendableServerObject::Close();
  EXPECT_EQ(journal, (TJournal{"a closing", "b closing"}));
  EXPECT_EQ(database.FindExtender<TRecExtender>(), a);
}

TEST_F(ServerObjects, ExtendersAreFreedWithTheirObjectFirstToLastAndLeaveTheirManager) {
  TzkEngineExtenderManager manager;
  {
    TzkFakeDatabase database(session);
    new TRecExtender(journal, "a", &database, &manager);
    new TRecExtender(journal, "b", &database, &manager);
    EXPECT_EQ(manager.Count(), 2u);
  }
  EXPECT_EQ(journal, (TJournal{"a freed", "b freed"}));
  EXPECT_EQ(manager.Count(), 0u);
}

TEST_F(ServerObjects, ExtendersAreToldOnlyTheActionsTheyHear) {
  // "end" hears a child's end only: a child's creation reaches no one, and
  // its veto answer for it is never asked.
  auto* end = new TRecExtender(journal, "end", session, nullptr, TzkBaseEngineExtender::HeardBit(zkeaChildRemoving));
  end->answers[zkeaChildAdded] = 10039;
  zkMakeServerObject<TRecContext>(journal, "c1", session, 0).reset();
  EXPECT_EQ(journal, (TJournal{"end 3 before args", "close c1", "free c1"}));

  // One extender that hears everything: each hears its own actions, in list order.
  journal.clear();
  auto* all = new TRecExtender(journal, "all", session);
  zkMakeServerObject<TRecContext>(journal, "c2", session, 0).reset();
  EXPECT_EQ(journal, (TJournal{"all 2 after args", "end 3 before args", "all 3 before args", "close c2", "free c2"}));
  // Actions from 64 on have no bit: every extender is told.
  journal.clear();
  EXPECT_EQ(session->NotifyExtenders(64, true, -1, nullptr), 0u);
  EXPECT_EQ(journal, (TJournal{"end 64 before", "all 64 before"}));

  // Unlinked, it no longer widens what the object asks for.
  delete all;
  journal.clear();
  zkMakeServerObject<TRecContext>(journal, "c3", session, 0).reset();
  EXPECT_EQ(journal, (TJournal{"end 3 before args", "close c3", "free c3"}));

  // An extender that hears nothing is still closed and freed with its object.
  delete end;
  journal.clear();
  {
    TzkFakeDatabase database(session);
    new TRecExtender(journal, "deaf", &database, nullptr, 0);
    EXPECT_EQ(database.NotifyExtenders(zkeaCreateTable, true, -1, nullptr), 0u);
    database.TzkExtendableServerObject::Close();
  }
  EXPECT_EQ(journal, (TJournal{"deaf closing", "deaf freed"}));
}

// Records the objects the engine tells it of.
class TRecMonitor : public TzkBaseEngineMonitor {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  void ObjectCreated(TzkAbstractServerObject* object) override { Created.push_back(object); }
  void ObjectDestroyed(TzkAbstractServerObject* object) override { Destroyed.push_back(object); }
  std::vector<TzkAbstractServerObject*> Created;
  std::vector<TzkAbstractServerObject*> Destroyed;
};

const TzkClassInfo& TRecMonitor::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TRecMonitor", &TzkBaseEngineMonitor::StaticClassInfo());
  return info;
}

TEST_F(ServerObjects, AnAttachedStartedMonitorHearsEachObjectAndADetachedOneNone) {
  auto monitor = TComponent::Create<TRecMonitor>();
  monitor->Activate();
  auto early = zkMakeServerObject<TzkFakeDatabase>(session, 0);  // made before the monitor came
  static_cast<TzkComponent&>(*engine).AttachComponent(monitor.get());
  auto database = zkMakeServerObject<TzkFakeDatabase>(session, 0);
  TzkAbstractServerObject* const made = database.get();
  TzkAbstractServerObject* const gone = early.get();
  database.reset();
  early.reset();
  // (Each database brings a transaction context of its own: two objects.)
  auto has = [](const std::vector<TzkAbstractServerObject*>& list, TzkAbstractServerObject* object) {
    return std::find(list.begin(), list.end(), object) != list.end();
  };
  EXPECT_TRUE(has(monitor->Created, made));
  EXPECT_FALSE(has(monitor->Created, gone));
  EXPECT_TRUE(has(monitor->Destroyed, made));
  EXPECT_TRUE(has(monitor->Destroyed, gone));
  EXPECT_EQ(monitor->Created.size(), 2u);
  EXPECT_EQ(monitor->Destroyed.size(), 4u);

  static_cast<TzkComponent&>(*engine).DetachComponent(monitor.get());
  zkMakeServerObject<TzkFakeDatabase>(session, 0).reset();
  EXPECT_EQ(monitor->Created.size(), 2u);
  EXPECT_EQ(monitor->Destroyed.size(), 4u);
}

TEST_F(ServerObjects, PropertiesFollowTheNameValueRulesAndTheParents) {
  TzkFakeDatabase database(session);
  TzkFakeCursor cursor(&database, nullptr);
  ASSERT_EQ(session->SetProperty("Level", "session"), 0u);
  ASSERT_EQ(session->SetProperty("Shared", "s"), 0u);
  ASSERT_EQ(database.SetProperty("Shared", "d"), 0u);
  ASSERT_EQ(database.SetProperty("DbOnly", "x"), 0u);
  ASSERT_EQ(cursor.SetProperty("Own", "c"), 0u);

  struct Case {
    const char* op;
    TzkExtendableServerObject* object;
    const char* name;
    TzkErrorCode code;
    const char* value;
  };
  // The database's parent is its context, whose parent is the session.
  const Case cases[] = {
      {"own", &cursor, "OWN", 0, "c"},             // names ignore letter case
      {"own", &cursor, "Shared", 8712, ""},
      {"any", &cursor, "shared", 0, "d"},          // nearest ancestor wins
      {"any", &cursor, "level", 0, "session"},     // through every ancestor
      {"any", &cursor, "missing", 8712, ""},
      {"parent", session, "Level", 8712, ""},      // a session has no parent
      {"delete", &cursor, "nothing", 8712, ""},
  };
  for (const Case& c : cases) {
    std::string value;
    TzkErrorCode code = 0;
    if (std::string_view(c.op) == "own") code = c.object->GetOwnProperty(c.name, value);
    if (std::string_view(c.op) == "any") code = c.object->GetProperty(c.name, value);
    if (std::string_view(c.op) == "parent") code = c.object->GetParentProperty(c.name, value);
    if (std::string_view(c.op) == "delete") code = c.object->DeleteProperty(c.name);
    EXPECT_EQ(code, c.code) << c.op << " " << c.name;
    if (code == 0) {
      EXPECT_EQ(value, c.value) << c.op << " " << c.name;
    }
  }

  // ListAll: own lines, then the parent's own ones not already there (one
  // level: the session's do not appear).
  TStringList list;
  ASSERT_EQ(cursor.SetProperty("Shared", "own"), 0u);
  ASSERT_EQ(cursor.ListAll(list), 0u);
  EXPECT_EQ(list.Text(), "Own=c\r\nShared=own\r\nDbOnly=x\r\n");
  ASSERT_EQ(cursor.DeleteProperty("Shared"), 0u);
  ASSERT_EQ(database.GetTransContext()->SetProperty("Ctx", "1"), 0u);
  ASSERT_EQ(database.ListAll(list), 0u);
  EXPECT_EQ(list.Text(), "Shared=d\r\nDbOnly=x\r\nCtx=1\r\n");

  // Deleting the only property frees the list.
  ASSERT_EQ(cursor.DeleteProperty("own"), 0u);
  std::string value;
  EXPECT_EQ(cursor.GetOwnProperty("Own", value), 8712u);
  ASSERT_EQ(cursor.ListOwn(list), 0u);
  EXPECT_TRUE(list.Empty());
  // The locked entry points take the session's owner lock.
  EXPECT_EQ(cursor.LockedSetProperty("A", "1"), 0u);
  EXPECT_EQ(cursor.LockedGetProperty("Level", value), 0u);
  EXPECT_EQ(value, "session");
}

// Whether any object holds a property line (the statements' option reads
// skip their walk up the parents when none does): it follows the lists as
// they are made, emptied by a delete or an empty value, and freed with
// their object; a second object's list keeps it on.
TEST_F(ServerObjects, AnyPropertySetFollowsTheLiveObjectsLists) {
  ASSERT_FALSE(TzkExtendableServerObject::AnyPropertySet());
  auto database = std::make_unique<TzkFakeDatabase>(session);
  auto cursor = std::make_unique<TzkFakeCursor>(database.get(), nullptr);
  struct Step {
    TzkExtendableServerObject* object;
    const char* name;
    const char* value;  // nullptr: delete
    bool anySet;
  };
  const Step steps[] = {
      {cursor.get(), "A", "1", true},      {cursor.get(), "B", "2", true},
      {cursor.get(), "A", nullptr, true},  {cursor.get(), "B", "", false},
      {cursor.get(), "C", "3", true},      {database.get(), "D", "4", true},
      {cursor.get(), "C", nullptr, true},  {database.get(), "D", nullptr, false},
      {session, "E", "5", true},           {session, "E", "", false},
      {database.get(), "F", "6", true},
  };
  for (const Step& s : steps) {
    const TzkErrorCode code = s.value ? s.object->SetProperty(s.name, s.value) : s.object->DeleteProperty(s.name);
    ASSERT_EQ(code, 0u) << s.name;
    EXPECT_EQ(TzkExtendableServerObject::AnyPropertySet(), s.anySet) << s.name;
  }
  // The database goes with its line: nothing is set anywhere any more.
  cursor.reset();
  database.reset();
  EXPECT_FALSE(TzkExtendableServerObject::AnyPropertySet());
}

// A look-up that finds nothing shows the standard text of 8712 alone; the
// name travels in an info segment.
TEST_F(ServerObjects, AMissingPropertyShowsTheStandardTextAndCarriesTheName) {
  TzkFakeDatabase database(session);
  TzkFakeCursor cursor(&database, nullptr);
  std::string value;
  const std::function<TzkErrorCode()> lookups[] = {
      [&] { return cursor.DeleteProperty("PS"); },
      [&] { return cursor.GetOwnProperty("PS", value); },
      [&] { return cursor.GetProperty("PS", value); },
  };
  for (const auto& lookup : lookups) {
    EzkBaseException::ClearParkedError();
    EXPECT_EQ(lookup(), 8712u);
    TzkErrorCode parked = 0;
    std::string body;
    EzkBaseException::GetParkedError(parked, body);
    EXPECT_EQ(parked, 8712u);
    TStringList info;
    const std::string shown = zkExpandMessageBody(zkExtractInfoSegments(body, info), zkGetErrorText(8712));
    EXPECT_EQ(shown, "Could not find object.");
    EXPECT_EQ(info.Values("Property"), "PS");
  }
}

// The quiet look-up of the hot paths: the value from the object or its
// nearest ancestor, "not set" for a missing name without parking a message
// (what was parked before stays), the same through the locked entry.
TEST_F(ServerObjects, FindPropertyAnswersNotSetWithoutParkingAnError) {
  TzkFakeDatabase database(session);
  TzkFakeCursor cursor(&database, nullptr);
  ASSERT_EQ(session->SetProperty("Level", "session"), 0u);
  ASSERT_EQ(database.SetProperty("Shared", "d"), 0u);
  ASSERT_EQ(cursor.SetProperty("Own", "c"), 0u);
  EzkBaseException::SetParkedError(1234, "earlier");
  struct Case {
    const char* name;
    bool found;
    const char* value;
  };
  const Case cases[] = {{"own", true, "c"}, {"SHARED", true, "d"}, {"level", true, "session"}, {"missing", false, ""}};
  for (const bool locked : {false, true}) {
    for (const Case& c : cases) {
      std::string value = "unchanged";
      const bool found = locked ? cursor.LockedFindProperty(c.name, value) : cursor.FindProperty(c.name, value);
      EXPECT_EQ(found, c.found) << c.name;
      EXPECT_EQ(value, c.found ? c.value : "unchanged") << c.name;
    }
  }
  TzkErrorCode parked = 0;
  std::string body;
  EzkBaseException::GetParkedError(parked, body);
  EXPECT_EQ(parked, 1234u);
  EXPECT_EQ(body, "earlier");
  // The loud look-up still parks its message after a quiet one.
  std::string value;
  EXPECT_EQ(cursor.GetProperty("missing", value), 8712u);
  EzkBaseException::GetParkedError(parked, body);
  EXPECT_EQ(parked, 8712u);
  EzkBaseException::ClearParkedError();
}

TEST_F(ServerObjects, HandlesAreCheckedAgainstTheLiveObjectsClassAndSession) {
  auto database = zkMakeServerObject<TzkFakeDatabase>(session, 0);
  const void* handle = database->GetHandle();
  TzkAbstractDatabase* found = nullptr;
  EXPECT_EQ(TzkAbstractServerObject::ObjectFromHandle(session, handle, found), 0u);
  EXPECT_EQ(found, database.get());

  TzkAbstractCursor* cursor = reinterpret_cast<TzkAbstractCursor*>(1);
  EXPECT_EQ(TzkAbstractServerObject::ObjectFromHandle(session, handle, cursor), zkErrInvalidHandle);  // wrong class
  EXPECT_EQ(cursor, nullptr);

  TzkFakeSession other("bob");
  EXPECT_EQ(TzkAbstractServerObject::ObjectFromHandle(&other, handle, found), zkErrInvalidHandle);
  EXPECT_EQ(found, nullptr);

  TzkAbstractSession* asSession = nullptr;
  EXPECT_EQ(TzkAbstractSession::SessionFromHandle(session->GetHandle(), asSession), 0u);
  EXPECT_EQ(asSession, session);

  // A freed object: the registry answers, its memory is not read (ASan
  // would report a read of the freed block).
  database.reset();
  EXPECT_EQ(TzkAbstractServerObject::ObjectFromHandle(session, handle, found), zkErrInvalidHandle);
  int local = 0;
  EXPECT_EQ(TzkAbstractServerObject::ObjectFromHandle(session, &local, found), zkErrInvalidHandle);
  EXPECT_EQ(TzkAbstractServerObject::ObjectFromHandle(session, nullptr, found), zkErrInvalidHandle);
}

TEST_F(ServerObjects, ManyHandlesStayKnownUntilEachIsFreedInAnyOrder) {
  // Enough objects that the registry grows several times and its probe runs
  // meet; freed from the middle out, every third first, so that removals
  // close gaps inside runs.
  std::vector<TzkServerObjectPtr<TzkAbstractDatabase>> databases;
  std::vector<const void*> handles;
  for (int i = 0; i < 600; ++i) {
    databases.push_back(zkMakeServerObject<TzkFakeDatabase>(session, 0));
    handles.push_back(databases.back()->GetHandle());
  }
  // A freed object's address may come back for a new one: the handle then
  // names the new object.
  auto check = [&] {
    std::map<const void*, TzkAbstractDatabase*> live;
    for (auto& database : databases)
      if (database) live[database->GetHandle()] = database.get();
    for (size_t i = 0; i < databases.size(); ++i) {
      TzkAbstractDatabase* found = nullptr;
      const auto it = live.find(handles[i]);
      const TzkErrorCode expected = it != live.end() ? 0u : zkErrInvalidHandle;
      ASSERT_EQ(TzkAbstractServerObject::ObjectFromHandle(session, handles[i], found), expected) << i;
      ASSERT_EQ(found, it != live.end() ? it->second : nullptr) << i;
    }
  };
  for (size_t i = 0; i < databases.size(); i += 3) databases[i].reset();
  check();
  for (size_t i = databases.size() / 2; i < databases.size(); ++i) databases[i].reset();
  check();
  databases.push_back(zkMakeServerObject<TzkFakeDatabase>(session, 0));  // a freed slot taken again
  handles.push_back(databases.back()->GetHandle());
  check();
  for (auto& database : databases) database.reset();
  check();
}

TEST_F(ServerObjects, TheEngineCountsWithThousandsSeparatorsAndOpensSessionsAtItsVersion) {
  EXPECT_EQ(engine->LastClientVersion(), zkEngineVersion);
  engine->CountObject(TzkServerCounter::Cursors, 1234567);
  TStringList names;
  TStringList values;
  engine->GetStatisticNames(names);
  engine->GetStatisticValues(values);
  ASSERT_EQ(names.Count(), values.Count());
  const int first = names.IndexOf("Sessions");
  ASSERT_GE(first, 0);
  EXPECT_EQ(names.IndexOf("Uptime"), first - 1);
  const char* expected[][2] = {{"Sessions", "1"}, {"Databases", "0"}, {"Transaction Contexts", "0"},
                               {"Cursors", "1,234,567"}, {"Statements", "0"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(names[first + i], expected[i][0]);
    EXPECT_EQ(values[first + i], expected[i][1]);
  }
  engine->CountObject(TzkServerCounter::Cursors, -1234567);
}

TEST_F(ServerObjects, StoppingTheEngineFreesItsSessions) {
  TzkServerObjectPtr<TzkAbstractSession> second;
  ASSERT_EQ(engine->OpenSession(second, "", 0, "", ""), 0u);
  second.release();
  session = nullptr;  // the engine frees it
  EXPECT_EQ(engine->SessionCount(), 2u);
  engine->Deactivate();
  EXPECT_EQ(engine->SessionCount(), 0u);
  EXPECT_EQ(Count(TzkServerCounter::Sessions), 0);
}

TEST_F(ServerObjects, StatusTextLinesAndSegments) {
  const std::string id = std::to_string(reinterpret_cast<uintptr_t>(session->GetHandle()));
  const std::string since = zkDateTimeToStr(session->GetConnectedSince(), zkDefaultFormatSettings());
  TStringList lines;
  session->GetStatusText(lines);
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines[0], zkMakeInfoSegment("Session.ID", id) + "Connected since: " + since +
                          zkMakeInfoSegment("Session.ConnectedSince", since));
  EXPECT_EQ(lines[1], "Username: ann [not authenticated]" + zkMakeInfoSegment("Session.UserName", "ann") +
                          zkMakeInfoSegment("Session.Authenticated", "0"));
  EXPECT_EQ(lines[2], "Connected from: host1");

  session->SetAuthenticated(1);
  lines.Clear();
  session->GetStatusText(lines);
  EXPECT_EQ(lines[1], "Username: ann [authenticated]" + zkMakeInfoSegment("Session.UserName", "ann") +
                          zkMakeInfoSegment("Session.Authenticated", "1"));

  TzkFakeSession anonymous("");
  lines.Clear();
  anonymous.GetStatusText(lines);
  ASSERT_EQ(lines.Count(), 2);  // no client name: no third line
  EXPECT_EQ(lines[1], "anonymous User" + zkMakeInfoSegment("Session.UserName", ""));
}

}  // namespace
