// First implementation of the engine exception (to be completed with the
// full text table).
#include "zkllException.h"

#include <new>

#include "zkllFormat.h"

namespace {
struct TzkParked {
  TzkErrorCode code = 0;
  std::string message;
};
thread_local TzkParked tParked;

constexpr std::string_view kInfoStart = "<[--!\xFE";
constexpr std::string_view kInfoEnd = "\xFE!--]>";
constexpr const char* kPrefix = "Zelkor: ";
}  // namespace

std::string zkGetErrorText(TzkErrorCode code) {
  switch (code) {
    case 8706: return "At end of table.";
    case 11047: return "Unknown internal operating system error.";
    case 12289: return "Capability not supported.";
    case 15461: return "The operation could not be completed in the allotted time.";
    case 15521: return "Unknown (unexpected exception object raised)";
    default: return "Unknown (server exception object has unknown error code)";
  }
}

std::string zkMakeInfoSegment(std::string_view name, std::string_view value) {
  std::string s(kInfoStart);
  s += name;
  s += '=';
  s += value;
  s += kInfoEnd;
  return s;
}

TzkErrorCode EzkBaseException::ParkError(TzkErrorCode code, std::string_view message) {
  SetParkedError(code, message);
  return code;
}
void EzkBaseException::SetParkedError(TzkErrorCode code, std::string_view message) {
  tParked.code = code;
  tParked.message.assign(message);
}
void EzkBaseException::GetParkedError(TzkErrorCode& code, std::string& message) {
  code = tParked.code;
  message = tParked.message;
}
void EzkBaseException::ClearParkedMessage() { tParked.message.clear(); }

EzkBaseException::EzkBaseException(TzkErrorCode code) { InitCoded(code, {}, false, true, true); }
EzkBaseException::EzkBaseException(TzkErrorCode code, std::string_view text) {
  InitCoded(code, text, true, false, true);
}
EzkBaseException::EzkBaseException(std::string_view text) { InitUncoded(text, true); }

std::string EzkBaseException::GetStandardText(TzkErrorCode code) const { return zkGetErrorText(code); }

std::string EzkBaseException::ExtractInfo(std::string_view text) {
  std::string s(text);
  for (;;) {
    const size_t start = s.find(kInfoStart);
    if (start == std::string::npos) break;
    const size_t contentStart = start + kInfoStart.size();
    // The end marker is searched after the start marker.
    size_t end = s.find(kInfoEnd, contentStart);
    const std::string content = s.substr(contentStart, (end == std::string::npos ? s.size() : end) - contentStart);
    s.erase(start, end == std::string::npos ? std::string::npos : end + kInfoEnd.size() - start);
    const size_t eq = content.find('=');
    const std::string name = eq == std::string::npos ? content : content.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : content.substr(eq + 1);
    if (!name.empty() && !value.empty()) info_.SetValue(name, value);
  }
  const std::string os = info_.Values("OSError");
  if (!os.empty()) {
    char* endp = nullptr;
    const long v = std::strtol(os.c_str(), &endp, 10);
    osError_ = (endp && *endp == 0) ? static_cast<int32_t>(v) : 0;
  }
  return s;
}

std::string EzkBaseException::GetBodyText() const {
  std::string_view body = messageBody_;
  while (!body.empty() && static_cast<unsigned char>(body.front()) <= ' ') body.remove_prefix(1);
  while (!body.empty() && static_cast<unsigned char>(body.back()) <= ' ') body.remove_suffix(1);
  const size_t p = body.find(zkStdTextPlaceholder);
  if (p == std::string_view::npos && !body.empty()) return std::string(body);
  std::string result = p == std::string_view::npos ? std::string() : std::string(body.substr(0, p));
  result += GetStandardText(errorCode_);
  if (p != std::string_view::npos) {
    if (result.size() > 1 && result.back() != '.') result += '.';
    result += body.substr(p + zkStdTextPlaceholder.size());
  }
  return result;
}

void EzkBaseException::InitCoded(TzkErrorCode code, std::string_view text, bool hasText, bool takeParked,
                                 bool clearParked, std::string_view prefix) {
  errorCode_ = code;
  std::string source;
  if (takeParked) {
    hasText = tParked.code == code && !tParked.message.empty();
    if (hasText) source = tParked.message;
  } else {
    source.assign(text);
  }
  if (hasText) {
    messageBody_ = ExtractInfo(source);
    hasBody_ = true;
  }
  const std::string bodyText = GetBodyText();
  if (prefix.empty())
    message_ = kPrefix + zkFormat("%s [$%x/%d]", bodyText, code, code);
  else
    message_ = kPrefix + zkFormat("%s: %s [$%x/%d]", prefix, bodyText, code, code);
  if (clearParked) ClearParkedMessage();
}

void EzkBaseException::InitUncoded(std::string_view text, bool clearParked, std::string_view prefix) {
  errorCode_ = 0;
  messageBody_ = ExtractInfo(text);
  hasBody_ = true;
  const std::string bodyText = GetBodyText();
  if (prefix.empty())
    message_ = kPrefix + zkFormat("%s [no error code]", bodyText);
  else
    message_ = kPrefix + zkFormat("%s: %s [no error code]", prefix, bodyText);
  if (clearParked) ClearParkedMessage();
}

void EzkBaseException::InitOSError(TzkErrorCode code, std::string_view action, int osError) {
  osError_ = osError;
  info_.SetValue("OSError", std::to_string(osError));
  info_.SetValue("Action", action);
  std::string bareAction;
  {
    EzkBaseException tmp{TzkNoInit{}};
    bareAction = tmp.ExtractInfo(action);
  }
  std::string body;
  if (osError != 0 && !bareAction.empty())
    body = zkFormat("Operating system error in %s: %s ($%x/%d)", bareAction, zkSysErrorMessage(osError),
                    osError, osError);
  else if (osError != 0)
    body = zkFormat("Operating system error: %s ($%x/%d)", zkSysErrorMessage(osError), osError, osError);
  else if (!bareAction.empty())
    body = zkFormat("A call to an OS function failed in %s", bareAction);
  else
    body = "A call to an OS function failed.";
  InitCoded(code == 0 ? 11047 : code, body, true, false, true);
}

TzkErrorCode zkCheckError(TzkErrorCode code) {
  if (code != 0) throw EzkBaseException(code);
  return 0;
}

TzkErrorCode zkConvertException(const std::exception& e, IzkLog* log) {
  TzkErrorCode result;
  std::string message;
  if (auto* coded = dynamic_cast<const IzkCodedException*>(&e)) {
    if (coded->GetErrorCode() == 0) {
      result = 15520;
      message = e.what();
    } else {
      result = coded->GetErrorCode();
      if (coded->GetHasBody()) {
        message = coded->GetMessageBody();
        const TStringList& info = coded->GetInfo();
        for (int i = 0; i < info.Count(); ++i) message += zkMakeInfoSegment(info.Names(i), info.ValueFromIndex(i));
      }
    }
  } else if (auto* os = dynamic_cast<const EOSError*>(&e)) {
    result = 11047;
    message = std::string(os->Message()) + zkMakeInfoSegment("OSError", std::to_string(os->ErrorCode())) +
              zkMakeInfoSegment("Exception.Class", os->ClassName()) +
              zkMakeInfoSegment("Exception.Message", os->Message());
  } else if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const EOutOfMemory*>(&e)) {
    result = 9473;
  } else {
    result = 15521;
    const std::string cls = zkExceptionClassName(e);
    message = zkFormat("Unexpected exception object raised: [%s] %s", cls, e.what()) +
              zkMakeInfoSegment("Exception.Class", cls) + zkMakeInfoSegment("Exception.Message", e.what());
  }
  EzkBaseException::SetParkedError(result, message);
  if (log) log->zkLog(zkFormat("Exception Cvt: %s", e.what()), result);
  return result;
}

TzkErrorCode zkConvertCurrentException(IzkLog* log) {
  try {
    throw;
  } catch (const std::exception& e) {
    return zkConvertException(e, log);
  } catch (...) {
    EzkBaseException::SetParkedError(15521, "Unexpected exception object raised: [unknown] ");
    if (log) log->zkLog("Exception Cvt: unknown exception", 15521);
    return 15521;
  }
}

void zkRaiseLastOSError(std::string_view action, TzkErrorCode code) {
  throw EzkBaseException::CreateOSError<EzkBaseException>(code, action, errno);
}
void zkRaiseLastOSErrorUnknown() { throw EzkBaseException::CreateOSError<EzkBaseException>(0, "[unknown]", errno); }
bool zkCheckOSResult(bool result, std::string_view action) {
  if (!result) zkRaiseLastOSError(action, 0);
  return result;
}
