#include "zkllException.h"

#include <charconv>
#include <limits>

#include "zkllFormat.h"

namespace {
// The parked error of the thread: a code and a message handed from a routine
// that returns a code to the exception that some caller raises for it.
struct TzkParkedError {
  TzkErrorCode code = 0;
  std::string message;
};
thread_local TzkParkedError tParked;

bool IsBlank(char c) noexcept { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal 32-bit integer with an optional sign; 0 for anything else.
int32_t ParseDecimal32(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return value;
}
}  // namespace

std::string zkMakeInfoSegment(std::string_view name, std::string_view value) {
  std::string s;
  s.reserve(SzkInfoStart.size() + name.size() + 1 + value.size() + SzkInfoEnd.size());
  s += SzkInfoStart;
  s += name;
  s += '=';
  s += value;
  s += SzkInfoEnd;
  return s;
}

std::string zkExtractInfoSegments(std::string_view text, TStringList& info) {
  std::string s(text);
  size_t from = 0;
  for (;;) {
    const size_t start = s.find(SzkInfoStart, from);
    if (start == std::string::npos) break;
    const size_t contentStart = start + SzkInfoStart.size();
    // The end marker belongs to this segment only when it follows the start
    // marker; an end marker earlier in the text is plain text. Without one
    // the segment runs to the end of the text.
    const size_t end = s.find(SzkInfoEnd, contentStart);
    const size_t contentEnd = end == std::string::npos ? s.size() : end;
    const std::string_view content(s.data() + contentStart, contentEnd - contentStart);
    const size_t eq = content.find('=');
    const std::string_view name = content.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : content.substr(eq + 1);
    if (!name.empty() && !value.empty()) info.SetValue(name, value);
    s.erase(start, end == std::string::npos ? std::string::npos : end + SzkInfoEnd.size() - start);
    // Removing the segment may join text into a new start marker that begins
    // just before `start`.
    from = start >= SzkInfoStart.size() - 1 ? start - (SzkInfoStart.size() - 1) : 0;
  }
  return s;
}

std::string zkExpandMessageBody(std::string_view body, std::string_view standardText) {
  body = Trim(body);
  const size_t p = body.find(zkStdTextPlaceholder);
  if (p == std::string_view::npos && !body.empty()) return std::string(body);
  std::string result(p == std::string_view::npos ? std::string_view() : body.substr(0, p));
  result += standardText;
  if (p != std::string_view::npos) {
    if (result.size() > 1 && result.back() != '.') result += '.';
    result += body.substr(p + zkStdTextPlaceholder.size());
  }
  return result;
}

// ---- Parked error ---------------------------------------------------------

TzkErrorCode EzkBaseException::ParkError(TzkErrorCode code, std::string_view message) {
  SetParkedError(code, message);
  return code;
}

void EzkBaseException::SetParkedError(TzkErrorCode code, std::string_view message) {
  // Most codes are parked without a text (a cursor's end of data once per
  // read to the end): clearing is a store, where assigning an empty text
  // goes through the general replace.
  TzkParkedError& parked = tParked;
  if (message.empty())
    parked.message.clear();
  else
    parked.message.assign(message);
  parked.code = code;
}

void EzkBaseException::GetParkedError(TzkErrorCode& code, std::string& message) {
  code = tParked.code;
  message = tParked.message;
}

void EzkBaseException::ClearParkedMessage() { tParked.message.clear(); }

void EzkBaseException::ClearParkedError() {
  tParked.code = 0;
  tParked.message.clear();
}

// ---- Construction ---------------------------------------------------------

EzkBaseException::EzkBaseException(TzkErrorCode code) {
  InitCoded(code, {}, false, /*takeParked=*/true, /*clearParked=*/true);
}

EzkBaseException::EzkBaseException(TzkErrorCode code, std::string_view text) {
  InitCoded(code, text, true, /*takeParked=*/false, /*clearParked=*/true);
}

EzkBaseException::EzkBaseException(std::string_view text) { InitUncoded(text, /*clearParked=*/true); }

std::string EzkBaseException::GetStandardText(TzkErrorCode code) const { return zkGetErrorText(code); }

std::string EzkBaseException::ExtractInfo(std::string_view text) {
  std::string rest = zkExtractInfoSegments(text, info_);
  if (info_.IndexOfName(SzkInfoOSError) >= 0) osError_ = ParseDecimal32(info_.Values(SzkInfoOSError));
  return rest;
}

std::string EzkBaseException::GetBodyText() const {
  return zkExpandMessageBody(messageBody_, GetStandardText(errorCode_));
}

void EzkBaseException::BuildMessage(std::string_view prefix, bool coded) {
  const std::string bodyText = GetBodyText();
  std::string message(SzkMessagePrefix);
  if (coded) {
    message += prefix.empty() ? zkFormat(SzkCodedMessage, bodyText, errorCode_, errorCode_)
                              : zkFormat(SzkComponentCodedMessage, prefix, bodyText, errorCode_, errorCode_);
  } else {
    message += prefix.empty() ? zkFormat(SzkUncodedMessage, bodyText)
                              : zkFormat(SzkComponentUncodedMessage, prefix, bodyText);
  }
  message_ = std::move(message);
}

void EzkBaseException::InitCoded(TzkErrorCode code, std::string_view text, bool hasText, bool takeParked,
                                 bool clearParked, std::string_view prefix) {
  errorCode_ = code;
  if (takeParked) {
    if (tParked.code == code && !tParked.message.empty()) {
      messageBody_ = ExtractInfo(tParked.message);
      hasBody_ = true;
    }
  } else if (hasText) {
    messageBody_ = ExtractInfo(text);
    hasBody_ = true;
  }
  BuildMessage(prefix, /*coded=*/true);
  if (clearParked) ClearParkedMessage();
}

void EzkBaseException::InitUncoded(std::string_view text, bool clearParked, std::string_view prefix) {
  errorCode_ = 0;
  messageBody_ = ExtractInfo(text);
  hasBody_ = true;
  BuildMessage(prefix, /*coded=*/false);
  if (clearParked) ClearParkedMessage();
}

void EzkBaseException::InitOSError(TzkErrorCode code, std::string_view action, int osError) {
  // Segments hidden in the action go to the info list like those of any
  // text; the number and the action are stored after them, so they win.
  const std::string bareAction = ExtractInfo(action);
  osError_ = osError;
  info_.SetValue(SzkInfoOSError, std::to_string(osError));
  // The action is stored without its segments: a segment nested inside
  // the "Action" segment would end it early when the info travels again.
  info_.SetValue(SzkInfoAction, bareAction);
  std::string body;
  if (osError != 0 && !bareAction.empty())
    body = zkFormat(SzkOSErrorInAction, bareAction, zkSysErrorMessage(osError), osError, osError);
  else if (osError != 0)
    body = zkFormat(SzkOSErrorNoAction, zkSysErrorMessage(osError), osError, osError);
  else if (!bareAction.empty())
    body = zkFormat(SzkOSCallFailedIn, bareAction);
  else
    body = std::string(SzkOSCallFailed);
  InitCoded(code == 0 ? zkErrOSError : code, body, true, /*takeParked=*/false, /*clearParked=*/true);
}

// ---- Helpers --------------------------------------------------------------

TzkErrorCode zkCheckError(TzkErrorCode code) {
  if (code != 0) throw EzkBaseException(code);
  return 0;
}

void zkRaiseLastOSError(std::string_view action, TzkErrorCode code) {
  const int err = errno;
  throw EzkBaseException::CreateOSError<EzkBaseException>(code, action, err);
}

void zkRaiseLastOSErrorUnknown() {
  const int err = errno;
  throw EzkBaseException::CreateOSError<EzkBaseException>(0, SzkUnknownAction, err);
}

bool zkCheckOSResult(bool result, std::string_view action) {
  if (!result) {
    const int err = errno;
    throw EzkBaseException::CreateOSError<EzkBaseException>(0, action, err);
  }
  return result;
}
