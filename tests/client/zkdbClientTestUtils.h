// The client fixture: the storage started on a fault-injecting file system
// holding the folders "/data" and "/other", a started embedded engine, and a
// client session on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zkdb.h"
#include "zkseJournalEngine.h"
#include "zksrFaultFileSystem.h"
#include "zksrServerEngine.h"
#include "zksrStartup.h"

// A server engine in front of another that refuses the first `refusals`
// logins with 10036 and passes every other call on.
class TzkRefusingServerEngine : public TzkBaseServerEngine {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkRefusingServerEngine() = default;
  void SetTarget(TzkBaseServerEngine* target) noexcept { target_ = target; }
  int refusals = 0;
  int calls = 0;
  std::string lastUser;
  std::string lastPassword;
  std::string lastClient;
  uint32_t lastTimeout = 0;

  void GetServerGuid(TGUID& guid) override { target_->GetServerGuid(guid); }
  [[nodiscard]] TzkErrorCode OpenSessionEx(TzkServerObjectPtr<TzkAbstractSession>& session, std::string_view user,
                                           int32_t clientVersion, uint32_t timeout, std::string_view client,
                                           std::string_view password) override {
    ++calls;
    lastUser = user;
    lastPassword = password;
    lastClient = client;
    lastTimeout = timeout;
    if (refusals > 0) {
      --refusals;
      return EzkBaseException::ParkError(zkErrUnknownUser, {});
    }
    return target_->OpenSessionEx(session, user, clientVersion, timeout, client, password);
  }

 protected:
  ~TzkRefusingServerEngine() override = default;

 private:
  TzkBaseServerEngine* target_ = nullptr;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    fs_.CreateFolder("/data");
    fs_.CreateFolder("/other");
    fs_.SyncFolder("/");
    engine_->SetName("Engine");
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
    engine_->SetActive(true);
    session_->SetName("Session1");
    session_->SetServerEngine(engine_.get());
  }
  ~ClientTest() override {
    session_.reset();
    engine_.reset();
    zkSetJournalEngineClass(journalClass_);
  }

  // A database of the session on `path` (not yet active).
  TzkComponentPtr<TzkDatabase> MakeDatabase(std::string_view path, std::string_view name = "Db") {
    auto database = TComponent::Create<TzkDatabase>();
    database->SetName(name);
    database->SetSession(session_.get());
    database->SetAliasPath(path);
    return database;
  }

  TzkStorageStarted started_;
  const TzkJournalEngineClass* journalClass_ = zkGetJournalEngineClass();
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkComponentPtr<TzkSession> session_ = TComponent::Create<TzkSession>();
};
