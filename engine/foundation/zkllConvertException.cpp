/*
 * Turns an exception into an error code plus a message from which the caller can rebuild it.
 * zkConvertException picks both by the exception's type, and each entry ends in Finish, which
 * parks the message before it writes the log line.
 */
#include "zkllConvertException.h"

#include <new>
#include <string>

#include "zkllException.h"
#include "zkllFormat.h"

namespace {
// The stored body of a coded exception followed by its info lines as
// segments, so that EzkBaseException(code) rebuilds body and info.
std::string CodedMessage(const IzkCodedException& coded) {
  // Without a body the info lines are dropped too, and an empty message is parked.
  if (!coded.GetHasBody()) return {};
  std::string message = coded.GetMessageBody();
  const TStringList& info = coded.GetInfo();
  for (int i = 0; i < info.Count(); ++i) message += zkMakeInfoSegment(info.Names(i), info.ValueFromIndex(i));
  return message;
}

std::string UnexpectedMessage(std::string_view className, std::string_view text) {
  return zkFormat(SzkUnexpectedException, className, text) + zkMakeInfoSegment(SzkInfoExceptionClass, className) +
         zkMakeInfoSegment(SzkInfoExceptionMessage, text);
}

// The parked message carries the info segments, while the log line gets only the plain text.
[[nodiscard]] TzkErrorCode Finish(TzkErrorCode result, std::string_view message, std::string_view text, IzkLog* log) {
  EzkBaseException::SetParkedError(result, message);
  if (log) {
    // The log is a by-product: its failure must not replace the code that
    // the caller is about to return.
    try {
      log->zkLog(zkFormat(SzkExceptionCvtLog, text), result);
    } catch (...) {
    }
  }
  return result;
}
}  // namespace

[[nodiscard]] TzkErrorCode zkConvertException(const std::exception& e, IzkLog* log) {
  TzkErrorCode result;
  std::string message;
  // The tests run in order and the first match wins. A dynamic_cast on a pointer gives null on a
  // mismatch, so no test throws.
  if (auto* coded = dynamic_cast<const IzkCodedException*>(&e)) {
    if (coded->GetErrorCode() == 0) {
      result = zkErrZeroCodedException;
      message = e.what();
    } else {
      result = coded->GetErrorCode();
      message = CodedMessage(*coded);
    }
  } else if (auto* os = dynamic_cast<const EOSError*>(&e)) {
    result = zkErrOSError;
    message = os->Message() + zkMakeInfoSegment(SzkInfoOSError, std::to_string(os->ErrorCode())) +
              zkMakeInfoSegment(SzkInfoExceptionClass, os->ClassName()) +
              zkMakeInfoSegment(SzkInfoExceptionMessage, os->Message());
  } else if (dynamic_cast<const EOutOfMemory*>(&e) || dynamic_cast<const std::bad_alloc*>(&e)) {
    result = zkErrNoMemory;
  } else {
    result = zkErrUnexpectedException;
    message = UnexpectedMessage(zkExceptionClassName(e), e.what());
  }
  return Finish(result, message, e.what(), log);
}

[[nodiscard]] TzkErrorCode zkConvertCurrentException(IzkLog* log) {
  try {
    // Rethrows the exception being handled to learn its type. With none being handled, this
    // statement ends the program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return zkConvertException(e, log);
  } catch (...) {
    return Finish(zkErrUnexpectedException, UnexpectedMessage(SzkUnknownExceptionClass, {}), {}, log);
  }
}
