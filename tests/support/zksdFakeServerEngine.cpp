/*
 * Creates sessions as TzkFakeSession objects and turns whatever their construction throws into an
 * error code, so no exception leaves the call.
 */
#include "zksdFakeServerEngine.h"

const TzkClassInfo& TzkFakeServerEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkFakeServerEngine", &TzkBaseServerEngine::StaticClassInfo());
  return info;
}

TzkErrorCode TzkFakeServerEngine::OpenSessionEx(TzkServerObjectPtr<TzkAbstractSession>& session,
                                                std::string_view userName, int32_t clientVersion, uint32_t timeout,
                                                std::string_view clientName, std::string_view password) {
  session.reset();
  // Recorded before the session is built, so the version stays readable even when opening fails.
  lastClientVersion_ = clientVersion;
  try {
    session = zkMakeServerObject<TzkFakeSession>(this, clientName, password, userName, timeout);
    return 0;
  } catch (...) {
    return ExceptionToErrorCode(nullptr);
  }
}
