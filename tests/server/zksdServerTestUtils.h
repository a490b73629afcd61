// Recording fakes for the server object tests: objects that write their
// closing and freeing into a shared journal, and extenders that record the
// notifications they get and answer with a chosen code.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zksdFakeServerEngine.h"

using TJournal = std::vector<std::string>;

template <class Base>
class TRecording : public Base {
 public:
  template <class... A>
  TRecording(TJournal& journal, std::string name, A&&... args)
      : Base(std::forward<A>(args)...), journal_(journal), name_(std::move(name)) {}
  ~TRecording() override { journal_.push_back("free " + name_); }
  void Close() noexcept override {
    journal_.push_back("close " + name_);
    Base::Close();
  }

 private:
  TJournal& journal_;
  std::string name_;
};

using TRecContext = TRecording<TzkFakeTransContext>;
using TRecDatabase = TRecording<TzkFakeDatabase>;

// A task info without a thread.
class TzkIdleTask : public TzkAbstractTaskInfo {
 public:
  explicit TzkIdleTask(TzkAbstractSession* session) : TzkAbstractTaskInfo(session) {}
  TzkErrorCode GetStatus(bool& finished, TzkTaskStatus& status) override {
    finished = cancelled;
    status = TzkTaskStatus{};
    return 0;
  }
  TzkErrorCode Cancel() override {
    cancelled = true;
    return 0;
  }
  bool cancelled = false;
};
using TRecTask = TRecording<TzkIdleTask>;

// Records "<name> <action> before|after" and answers `answers[action]`
// (0 by default) to before-notifications, or raises for `raiseOn`.
class TRecExtender : public TzkBaseEngineExtender {
 public:
  TRecExtender(TJournal& journal, std::string name, TzkExtendableServerObject* object,
               TzkEngineExtenderManager* manager = nullptr, uint64_t heard = kHearsEverything)
      : TzkBaseEngineExtender(manager, object, heard), journal_(journal), name_(std::move(name)) {}
  ~TRecExtender() override { journal_.push_back(name_ + " freed"); }

  TzkErrorCode Notify(int32_t action, bool before, int32_t highIndex, const TzkNotifyArg*) override {
    journal_.push_back(name_ + " " + std::to_string(action) + (before ? " before" : " after") +
                       (highIndex >= 0 ? " args" : ""));
    if (action == raiseOn) throw EzkBaseException(4242, "extender refused");
    auto it = answers.find(action);
    return it == answers.end() ? 0 : it->second;
  }
  void ObjectClosing() override {
    journal_.push_back(name_ + " closing");
    if (raiseOnClosing) throw std::runtime_error("closing failed");
  }

  std::map<int32_t, TzkErrorCode> answers;
  int32_t raiseOn = -1;
  bool raiseOnClosing = false;

 private:
  TJournal& journal_;
  std::string name_;
};

// An engine component, started, with one session.
struct TServerFixture {
  TServerFixture() {
    engine->Activate();
    TzkServerObjectPtr<TzkAbstractSession> opened;
    EXPECT_EQ(engine->OpenSession(opened, "ann", 0, "host1", "pw"), 0u);
    session = static_cast<TzkFakeSession*>(opened.release());
  }
  ~TServerFixture() {
    if (session) session->FreeUnlessDestroying();
  }
  int32_t Count(TzkServerCounter c) const { return engine->GetCounter(c); }

  TzkComponentPtr<TzkFakeServerEngine> engine = TComponent::Create<TzkFakeServerEngine>();
  TzkFakeSession* session = nullptr;
};
