// A server engine whose sessions are TzkFakeSession (zksdFakeCursor.h), for
// tests of the abstract server objects.
#pragma once

#include "zksdFakeCursor.h"
#include "zksdServerEngine.h"

class TzkFakeServerEngine : public TzkBaseServerEngine {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkFakeServerEngine() = default;

  void GetServerGuid(TGUID& guid) override { guid = TGUID{}; }
  TzkErrorCode OpenSessionEx(TzkServerObjectPtr<TzkAbstractSession>& session, std::string_view userName,
                             int32_t clientVersion, uint32_t timeout, std::string_view clientName,
                             std::string_view password) override;

  int32_t LastClientVersion() const noexcept { return lastClientVersion_; }

 private:
  int32_t lastClientVersion_ = 0;
};
