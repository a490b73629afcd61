// The client session on the embedded engine: login and its retries, the
// time-out, the locale property, implicit databases, aliases, the default
// session of one thread, notifications and the forwarding interface.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkdbClientTestUtils.h"

namespace {

// Counts calls of CountBeep. It is a global because the beep hook takes a plain function address,
// which leaves no room for a captured test object.
int gBeeps = 0;
void CountBeep() { ++gBeeps; }

// Fixture for all the session tests. The constructor zeroes the beep count and installs the
// counting hook, and the destructor takes the hook out again, so no test sees beeps or a hook left
// by an earlier one. Tests that need refused logins go through RefusedSession; the others use the
// session_ and engine_ members directly.
class SessionTest : public ClientTest {
 protected:
  SessionTest() {
    gBeeps = 0;
    zkLoginBeep = &CountBeep;
  }
  ~SessionTest() override { zkLoginBeep = nullptr; }

  // A session on a wrapper engine that refuses `refusals` logins.
  TzkComponentPtr<TzkSession> RefusedSession(int refusals) {
    refusing_->SetTarget(engine_.get());
    refusing_->refusals = refusals;
    auto session = TComponent::Create<TzkSession>();
    // The name matters: it becomes the middle part of the error text, as in "Zelkor: Refused:
    // Unknown user name or password."
    session->SetName("Refused");
    session->SetServerEngine(refusing_.get());
    return session;
  }

  // Held by the fixture rather than by RefusedSession, so the wrapper outlives each session a test
  // creates locally on it.
  TzkComponentPtr<TzkRefusingServerEngine> refusing_ = TComponent::Create<TzkRefusingServerEngine>();
};

TEST_F(SessionTest, StartsAnEngineSessionAsDirectClientWithTheDefaultTimeout) {
  auto session = RefusedSession(0);
  session->SetUserName("Bob");
  session->SetPassword("pw");
  session->Activate();
  ASSERT_EQ(TzkComponentState::Started, session->State());
  EXPECT_EQ("direct", refusing_->lastClient);
  EXPECT_EQ("Bob", refusing_->lastUser);
  EXPECT_EQ("pw", refusing_->lastPassword);
  EXPECT_EQ(10000u, refusing_->lastTimeout);
  EXPECT_EQ(10000u, session->EngineSession()->GetTimeout());
  EXPECT_EQ("Bob", session->CurrentUserName());
  // Properties that bind the session need it inactive.
  EXPECT_THROW(session->SetUserName("Eve"), EzkDatabaseError);
  EXPECT_THROW(session->SetServerEngine(nullptr), EzkDatabaseError);
  session->Deactivate();
  EXPECT_EQ("", session->CurrentUserName());
  EXPECT_EQ(nullptr, session->EngineSession());
}

TEST_F(SessionTest, RefusedLoginRetriesThroughOnLogin) {
  enum class Login { Unassigned, AlwaysTrue, False };
  // Six runs. With 3 retries, AlwaysTrue gives 4 engine calls, 3 beeps and 3 questions; False
  // gives 1 call, 1 beep and 1 question; Unassigned gives 1 call, 1 beep and no question. With 0
  // retries every case ends after 1 call, silent and unasked.
  for (int retries : {0, 3}) {
    for (Login login : {Login::Unassigned, Login::AlwaysTrue, Login::False}) {
      SCOPED_TRACE(std::to_string(retries) + "/" + std::to_string(static_cast<int>(login)));
      gBeeps = 0;
      // 1000 refusals is far above the 4 calls a run can make, so no login gets through and only
      // the retry limit or OnLogin ends the loop.
      auto session = RefusedSession(1000);
      session->SetPasswordRetries(retries);
      int asked = 0;
      if (login != Login::Unassigned) {
        session->OnLogin = [&](TzkBaseSession* sender, std::string& user, std::string&, bool& result) {
          EXPECT_EQ(session.get(), sender);
          // The flag arrives false at each question, even after the previous answer was true, so a
          // handler has to accept every retry anew.
          EXPECT_FALSE(result);
          ++asked;
          user = "try" + std::to_string(asked);
          result = login == Login::AlwaysTrue;
        };
      }
      // The wrapper is shared by all six runs, so its call count must restart here or the totals
      // would add up across them.
      refusing_->calls = 0;
      try {
        session->Activate();
        FAIL() << "login accepted";
      } catch (const EzkDatabaseError& e) {
        EXPECT_EQ(zkErrUnknownUser, e.GetErrorCode());
        // The bracket shows one error code twice, in hexadecimal and in decimal: $2734 is 10036.
        EXPECT_EQ("Zelkor: Refused: Unknown user name or password. [$2734/10036]", e.Message());
      }
      EXPECT_NE(TzkComponentState::Started, session->State());
      EXPECT_EQ(nullptr, session->EngineSession());
      // An accepting handler is asked once per retry, while a declining one ends the login at its
      // first answer and so is asked at most once.
      const int expectedAsked = login == Login::Unassigned ? 0 : (login == Login::AlwaysTrue ? retries : (retries > 0 ? 1 : 0));
      EXPECT_EQ(expectedAsked, asked);
      // The beep comes before OnLogin is asked, so a refusing OnLogin (or
      // none) still hears one when retries are allowed.
      const int expectedBeeps = login == Login::AlwaysTrue ? retries : (retries > 0 ? 1 : 0);
      EXPECT_EQ(expectedBeeps, gBeeps);
      EXPECT_EQ(1 + (login == Login::AlwaysTrue ? retries : 0), refusing_->calls);
    }
  }
}

TEST_F(SessionTest, SucceedsAfterRetriesWithTheUserOnLoginGave) {
  // Three refusals use up three retries, and the fourth call succeeds. PasswordRetries is left at
  // its default, which therefore has to allow at least three.
  auto session = RefusedSession(3);
  session->SetUserName("Bob");
  // Turns off only the sound; the retries still run, as the 4 calls with 0 beeps show.
  session->SetBeepOnLoginError(false);
  session->OnLogin = [](TzkBaseSession*, std::string& user, std::string& password, bool& result) {
    user = "Alice";
    password = "secret";
    result = true;
  };
  session->Activate();
  EXPECT_EQ(TzkComponentState::Started, session->State());
  EXPECT_EQ(4, refusing_->calls);
  EXPECT_EQ(0, gBeeps);
  EXPECT_EQ("Alice", session->CurrentUserName());
  // The name from OnLogin serves this login only: CurrentUserName reports Alice, while the
  // UserName property keeps Bob.
  EXPECT_EQ("Bob", session->UserName());
  EXPECT_EQ("secret", refusing_->lastPassword);
}

// The return value plays the part of OnLogin's result flag: true asks for another try with the
// names as changed.
bool HookAccepts(std::string& user, std::string&) {
  user = "Hooked";
  return true;
}

TEST_F(SessionTest, LoginHookAnswersWithoutOnLogin) {
  // One refusal leads to one beep, then the hook supplies "Hooked" and the second call is
  // accepted. The hook is cleared right after Activate so that it cannot answer logins in later
  // tests.
  zkLoginHook = &HookAccepts;
  auto session = RefusedSession(1);
  session->Activate();
  zkLoginHook = nullptr;
  EXPECT_EQ("Hooked", session->CurrentUserName());
  EXPECT_EQ(1, gBeeps);
}

TEST_F(SessionTest, SecureEngineRefusesEveryLogin) {
  // The engine is stopped for the option change and started again, so the refusal comes from a
  // running engine.
  engine_->SetActive(false);
  engine_->SetOptions(zkOption(seoIsSecure));
  engine_->SetActive(true);
  session_->OnLogin = [](TzkBaseSession*, std::string&, std::string&, bool& result) { result = true; };
  try {
    session_->Activate();
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(zkErrUnknownUser, e.GetErrorCode());
  }
  // OnLogin accepts each time, so the beeps equal the default number of retries, 3. None of the
  // refused attempts may leave a session behind in the engine.
  EXPECT_EQ(3, gBeeps);
  EXPECT_EQ(0u, engine_->SessionCount());
}

TEST_F(SessionTest, WithoutAnEngineActivationRaises15465) {
  auto session = TComponent::Create<TzkSession>();
  try {
    session->Activate();
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(zkErrSessionNotConnected, e.GetErrorCode());
  }
  EXPECT_EQ(TzkComponentState::Inactive, session->State());
}

TEST_F(SessionTest, TimeoutIsPushedToTheEngineSession) {
  session_->Activate();
  EXPECT_EQ(10000u, session_->EngineSession()->GetTimeout());
  // Zero is a valid time-out and is passed on as it is, whereas the negative -7 below falls back
  // to the default of 10000 on both sides.
  session_->SetTimeout(0);
  EXPECT_EQ(0u, session_->EngineSession()->GetTimeout());
  session_->SetTimeout(2500);
  EXPECT_EQ(2500u, session_->EngineSession()->GetTimeout());
  session_->SetTimeout(-7);
  EXPECT_EQ(10000u, session_->GetTimeout());
  EXPECT_EQ(10000u, session_->EngineSession()->GetTimeout());
}

TEST_F(SessionTest, ClientLocaleGoesToTheEngineSession) {
  // Has to be set before Activate; once the session is started, the setter raises, as the last
  // line checks.
  session_->SetClientLocaleAsDefault(true);
  session_->Activate();
  std::string value;
  ASSERT_EQ(0u, session_->EngineSession()->LockedGetOwnProperty(SzkSqlDefaultLocaleProperty, value));
  EXPECT_EQ(std::to_string(zkGetThreadLocale()), value);
  // The fixed text makes the test depend on a thread locale of 1033, not merely on both sides
  // agreeing.
  EXPECT_EQ("1033", value);
  EXPECT_THROW(session_->SetClientLocaleAsDefault(false), EzkDatabaseError);
}

TEST_F(SessionTest, ImplicitDatabasesByAlias) {
  session_->Activate();
  ASSERT_EQ(0u, session_->EngineSession()->AddAlias("Hotel", "/data"));
  // A known alias is not enough: FindDatabase returns null until OpenDatabase has created a
  // component for it.
  EXPECT_EQ(nullptr, session_->FindDatabase("Hotel"));
  TzkDatabase* database = session_->OpenDatabase("Hotel");
  ASSERT_NE(nullptr, database);
  EXPECT_TRUE(database->Implicit());
  EXPECT_EQ(TzkComponentState::Started, database->State());
  EXPECT_EQ(session_.get(), database->Session());
  EXPECT_EQ(session_.get(), database->Owner());
  // Alias lookup ignores case, so opening "HOTEL" returns the existing component instead of a
  // second one.
  EXPECT_EQ(database, session_->OpenDatabase("HOTEL"));
  EXPECT_EQ(database, session_->FindDatabase("hotel"));
  EXPECT_EQ(1, session_->ImplicitDatabaseCount());
  EXPECT_EQ(1, session_->DatabaseCount());
  // A well-formed but unknown alias gives null and creates nothing. The malformed aliases below
  // raise instead.
  EXPECT_EQ(nullptr, session_->FindDatabase("Unknown"));
  EXPECT_EQ(1, session_->ImplicitDatabaseCount());
  struct Bad {
    const char* alias;
    TzkErrorCode code;
  };
  for (const Bad& bad : {Bad{"", zkErrUnknownDatabase}, Bad{" lead", zkErrInvalidAliasName}}) {
    try {
      (void)session_->FindDatabase(bad.alias);
      FAIL() << bad.alias;
    } catch (const EzkDatabaseError& e) {
      EXPECT_EQ(bad.code, e.GetErrorCode());
    }
  }
  // An implicit database keeps its session and alias.
  database->SetSession(nullptr);
  EXPECT_EQ(session_.get(), database->Session());
  try {
    database->SetAliasName("Other");
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ("Zelkor: <unnamed TzkDatabase instance>: " + std::string(SzkImplicitAliasChange) + " [no error code]",
              e.Message());
  }
  EXPECT_THROW(database->SetAliasPath("/other"), EzkDatabaseError);
  // An unknown alias fails to open with 10014 and leaves nothing started.
  try {
    (void)session_->OpenDatabase("Nowhere");
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(zkErrUnknownDatabase, e.GetErrorCode());
  }
  // The failed open still leaves its component in the list, which is why this lookup returns an
  // object that can be dereferenced.
  EXPECT_NE(TzkComponentState::Started, session_->FindDatabase("Nowhere")->State());
}

TEST_F(SessionTest, AliasPathAndAliasExists) {
  std::string path = "x";
  EXPECT_THROW((void)session_->GetAliasPath("Hotel", path), EzkDatabaseError);  // not started
  session_->Activate();
  ASSERT_EQ(0u, session_->EngineSession()->AddAlias("Hotel", "/data"));
  EXPECT_EQ(0u, session_->GetAliasPath("Hotel", path));
  EXPECT_EQ("/data", path);
  EXPECT_TRUE(session_->AliasExists("Hotel"));
  EXPECT_FALSE(session_->AliasExists("Other"));
  // A bad alias comes back as an error code here, while FindDatabase raises for the same input.
  // The path is also cleared: it held "/data" from the call above.
  EXPECT_EQ(zkErrUnknownDatabase, session_->GetAliasPath("", path));
  EXPECT_EQ("", path);
  EXPECT_EQ(zkErrInvalidAliasName, session_->GetAliasPath(" lead", path));
}

TEST_F(SessionTest, DefaultSessionOfOneThread) {
  auto second = TComponent::Create<TzkSession>();
  EXPECT_FALSE(session_->GetDefault());
  session_->SetDefault(true);
  EXPECT_TRUE(session_->GetDefault());
  EXPECT_EQ(session_.get(), zkDefaultSession());
  // Setting False on a session that is not the default changes nothing.
  second->SetDefault(false);
  EXPECT_TRUE(session_->GetDefault());
  EXPECT_EQ(session_.get(), zkDefaultSession());
  // A second default turns the first off.
  second->SetDefault(true);
  EXPECT_FALSE(session_->GetDefault());
  EXPECT_TRUE(second->GetDefault());
  // New components take the thread's default session.
  auto database = TComponent::Create<TzkDatabase>();
  EXPECT_EQ(second.get(), database->Session());
  // The database goes first, so that the session it is attached to is destroyed without it.
  database.reset();
  second.reset();
  // Destroying the default session leaves the thread with none; the earlier default, session_,
  // does not move back in.
  EXPECT_EQ(nullptr, zkDefaultSession());
  EXPECT_FALSE(session_->GetDefault());
}

class FakeNotifier final : public IzkSessionNotifier {
 public:
  void SessionNotification() override { ++told; }
  int told = 0;
};

TEST_F(SessionTest, NotifierHandles) {
  auto& notifications = session_->SessionNotifications();
  EXPECT_EQ(&notifications, &session_->SessionNotifications());
  // Fetched after SessionNotifications has created the registry, so the pointer can be used for
  // Count below.
  auto* registry = session_->NotificationsIfCreated();
  auto a = std::make_shared<FakeNotifier>();
  auto b = std::make_shared<FakeNotifier>();
  EXPECT_TRUE(notifications.Register(nullptr).IsEmpty());
  const TzkSessionNotifierHandle ha = notifications.Register(a);
  const TzkSessionNotifierHandle hb = notifications.Register(b);
  EXPECT_EQ(2, registry->Count());
  // The check word is the XOR of the other three fields, which the forged handles below rely on.
  EXPECT_EQ(ha.Registry ^ ha.Item ^ ha.Tick, ha.Check);
  // Forged: wrong check word, foreign registry, unknown item, wrong tick.
  TzkSessionNotifierHandle forged = ha;
  forged.Check ^= 1;
  notifications.Unregister(forged);
  TzkSessionNotifications other;
  other.Unregister(ha);
  forged = ha;
  forged.Item += 100;
  // Recomputed so that the handle is consistent in itself and only the unknown item can cause its
  // rejection. The wrong tick below is isolated the same way.
  forged.Check = forged.Registry ^ forged.Item ^ forged.Tick;
  notifications.Unregister(forged);
  forged = ha;
  forged.Tick += 2;
  forged.Check = forged.Registry ^ forged.Item ^ forged.Tick;
  notifications.Unregister(forged);
  notifications.Unregister(TzkSessionNotifierHandle{});
  EXPECT_EQ(2, registry->Count());
  // Unregistering releases without telling; a stale handle does nothing.
  notifications.Unregister(ha);
  EXPECT_EQ(1, registry->Count());
  // Only the test's own pointer is left, so the registry has let go of its share.
  EXPECT_EQ(1, a.use_count());
  notifications.Unregister(ha);
  EXPECT_EQ(1, registry->Count());
  // Stopping the session tells and drops the rest.
  session_->Activate();
  session_->Deactivate();
  EXPECT_EQ(0, registry->Count());
  // Was unregistered before the stop, so it hears nothing, while b is told exactly once.
  EXPECT_EQ(0, a->told);
  EXPECT_EQ(1, b->told);
  notifications.Unregister(hb);  // stale now
}

TEST_F(SessionTest, ForwardingInterfaceIsNotSupportedByTheEmbeddedEngine) {
  std::array<TzkVariant, 8> request;
  std::array<TzkVariant, 7> reply;
  std::array<TzkVariant, 5> notice;
  EXPECT_EQ(zkErrCannotConnect, session_->RelayRequest(0, request));
  session_->Activate();
  // The same code as before Activate, so the refusal does not depend on the session's state.
  EXPECT_EQ(zkErrCannotConnect, session_->RelayRequest(0, request));
  EXPECT_EQ(zkErrCannotConnect, session_->RelayReply(5, reply));
  // Gives no result to compare; the test only requires that the call returns without raising.
  session_->RelayNotice(0, notice);
}

TEST_F(SessionTest, EngineDestroyedFirstLeavesTheSessionInactive) {
  session_->Activate();
  // Destroys the engine under a started session, which must then drop both its engine pointer and
  // its engine session rather than keep dangling ones.
  engine_.reset();
  EXPECT_EQ(TzkComponentState::Inactive, session_->State());
  EXPECT_EQ(nullptr, session_->ServerEngine());
  EXPECT_EQ(nullptr, session_->EngineSession());
}

}  // namespace
