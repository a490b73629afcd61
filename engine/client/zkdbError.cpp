/*
 * Builds the client's exceptions and turns an error code, a body text or both into the final
 * message. Each route settles code and body first, then Format reads them to compose the message,
 * and the thread's parked error is cleared last. That order matters, because TakeParked reads the
 * parked error and Format reads what TakeParked or SetBody stored. SetBody also splits hidden info
 * segments into a list that is created on demand.
 */
#include "zkdbError.h"

#include <charconv>

#include "zkplDB.h"

namespace {
// The "OSError" info value read as a 64-bit decimal, kept in 32 bits; 0 when
// it is not a number.
int32_t OSErrorOf(const std::string& value) noexcept {
  std::string_view s(value);
  // std::from_chars accepts a minus sign but no plus, so a leading plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // The whole text must be used up: "5x" gives 0, and so does a number too large for 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  // Keeps the low 32 bits, so an unsigned spelling such as 4294967295 becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
}
}  // namespace

EzkDatabaseError::EzkDatabaseError(const TComponent* component, TzkErrorCode code) {
  TakeParked(code);
  Format(component, true, true);
  EzkBaseException::ClearParkedError();
}

EzkDatabaseError::EzkDatabaseError(const TComponent* component, std::string_view text, TzkErrorCode code) {
  errorCode_ = code;
  SetBody(text);
  Format(component, true, true);
  EzkBaseException::ClearParkedError();
}

EzkDatabaseError::EzkDatabaseError(const TComponent* component, std::string_view text) {
  SetBody(text);
  // errorCode_ stays 0 here, so a placeholder in the text is expanded with the standard text of
  // code 0.
  Format(component, true, false);
  EzkBaseException::ClearParkedError();
}

EzkDatabaseError EzkDatabaseError::CreatePlainCode(TzkErrorCode code) {
  EzkDatabaseError e{TzkPlain{}};
  e.TakeParked(code);
  e.Format(nullptr, false, true);
  EzkBaseException::ClearParkedError();
  return e;
}

EzkDatabaseError EzkDatabaseError::CreatePlainCodeMsg(TzkErrorCode code, std::string_view text) {
  EzkDatabaseError e{TzkPlain{}};
  e.errorCode_ = code;
  e.SetBody(text);
  e.Format(nullptr, false, true);
  EzkBaseException::ClearParkedError();
  return e;
}

EzkDatabaseError EzkDatabaseError::CreatePlainMsg(std::string_view text) {
  EzkDatabaseError e{TzkPlain{}};
  e.SetBody(text);
  e.Format(nullptr, false, false);
  EzkBaseException::ClearParkedError();
  return e;
}

std::string EzkDatabaseError::ErrorText(TzkErrorCode code) { return zkGetErrorText(code); }

std::string EzkDatabaseError::ComponentName(const TComponent* component) {
  if (const auto* field = dynamic_cast<const TField*>(component)) {
    // A field without a dataset passes null on; the cast then yields null and GetComponentName
    // supplies the name.
    std::string name = ComponentName(field->DataSet());
    name += " (FieldName: ";
    name += field->FullName();
    name += ')';
    return name;
  }
  return EzkComponentException::GetComponentName(component);
}

std::string EzkDatabaseError::ExpandMessage(std::string_view body) const {
  return zkExpandMessageBody(body, ErrorText(errorCode_));
}

TStringList& EzkDatabaseError::GetInfo() const {
  // Calling this creates the list even for a reader, so test HasInfo first where its mere
  // existence matters.
  if (!info_) info_.emplace();
  return *info_;
}

void EzkDatabaseError::SetBody(std::string_view text) {
  std::string rest;
  // Looking for the marker first keeps a plain body from creating an empty info list through
  // GetInfo.
  if (text.find(SzkInfoStart) != std::string_view::npos) {
    rest = zkExtractInfoSegments(text, GetInfo());
  } else {
    rest.assign(text);
  }
  messageBody_ = std::move(rest);
  hasBody_ = true;
  if (info_) {
    const int i = info_->IndexOfName(SzkInfoOSError);
    osError_ = i >= 0 ? OSErrorOf(info_->Values(SzkInfoOSError)) : 0;
  }
}

void EzkDatabaseError::TakeParked(TzkErrorCode code) {
  errorCode_ = code;
  TzkErrorCode parkedCode = 0;
  std::string parked;
  EzkBaseException::GetParkedError(parkedCode, parked);
  // A cleared slot holds code 0 and an empty text, so code 0 would match it; the test for empty
  // text keeps has-body false then.
  if (parkedCode == code && !parked.empty()) SetBody(parked);
}

void EzkDatabaseError::Format(const TComponent* component, bool withComponent, bool coded) {
  const std::string standard = GetStandardMessage();
  std::string message;
  if (withComponent) {
    message.assign(SzkMessagePrefix);
    // The code is passed twice because the format shows it in hex and then in decimal.
    message += coded ? zkFormat(SzkComponentCodedMessage, ComponentName(component), standard, errorCode_, errorCode_)
                     : zkFormat(SzkComponentUncodedMessage, ComponentName(component), standard);
  } else {
    message = coded ? zkFormat(SzkCodedMessage, standard, errorCode_, errorCode_)
                    : zkFormat(SzkUncodedMessage, standard);
  }
  SetMessage(std::move(message));
}

// ---- TzkDataAccessStateComponent -------------------------------------------

const TzkClassInfo& TzkDataAccessStateComponent::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkDataAccessStateComponent", &TzkStateComponent::StaticClassInfo());
  return info;
}

void TzkDataAccessStateComponent::RaiseErrorMsg(TzkErrorCode code, std::string_view text) const {
  throw EzkDatabaseError(this, text, code);
}
