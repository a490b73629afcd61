// The client exception and the base of the client's state components.
//
// Every client component reports failure with EzkDatabaseError. It is a
// database error of the data-access classes (so the dataset machinery and
// the application catch it as one) and an IzkCodedException (so
// zkConvertException recovers code, body and info).
//
// Message forms:
//   with a component  "Zelkor: <name>: <standard message> [$<hex>/<decimal>]"
//                     "Zelkor: <name>: <standard message> [no error code]"
//   without one       "<standard message> [$<hex>/<decimal>]"
//                     "<standard message> [no error code]"
// The standard message is the body with its placeholder expanded
// (zkExpandMessageBody); hidden info segments are cut out of the body into
// the info list. Every constructor clears the thread's parked error (code 0,
// empty message) at its end; the code-only forms take the parked message as
// their body first when it was parked for the same code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zkllComponent.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkplDBError.h"

class EzkDatabaseError : public EDatabaseError, public IzkCodedException {
 public:
  // The three forms a component's exception class raises
  // (TzkComponentExceptionClass): CreateCode, CreateCodeMsg, CreateMsg.
  EzkDatabaseError(const TComponent* component, TzkErrorCode code);
  EzkDatabaseError(const TComponent* component, std::string_view text, TzkErrorCode code);
  EzkDatabaseError(const TComponent* component, std::string_view text);

  static EzkDatabaseError CreateCode(const TComponent* component, TzkErrorCode code) {
    return EzkDatabaseError(component, code);
  }
  static EzkDatabaseError CreateCodeMsg(const TComponent* component, TzkErrorCode code, std::string_view text) {
    return EzkDatabaseError(component, text, code);
  }
  static EzkDatabaseError CreateCodeFmt(const TComponent* component, TzkErrorCode code, std::string_view format,
                                        std::initializer_list<TzkFmtArg> args) {
    return EzkDatabaseError(component, zkFormatArgs(format, args), code);
  }
  static EzkDatabaseError CreateMsg(const TComponent* component, std::string_view text) {
    return EzkDatabaseError(component, text);
  }
  static EzkDatabaseError CreateFmt(const TComponent* component, std::string_view format,
                                    std::initializer_list<TzkFmtArg> args) {
    return EzkDatabaseError(component, zkFormatArgs(format, args));
  }
  static EzkDatabaseError CreateRes(const TComponent* component, std::string_view text) {
    return EzkDatabaseError(component, text);
  }
  static EzkDatabaseError CreateResFmt(const TComponent* component, std::string_view format,
                                       std::initializer_list<TzkFmtArg> args) {
    return EzkDatabaseError(component, zkFormatArgs(format, args));
  }
  // Without a component (BLOB streams, field mappers).
  static EzkDatabaseError CreatePlainCode(TzkErrorCode code);
  static EzkDatabaseError CreatePlainCodeMsg(TzkErrorCode code, std::string_view text);
  static EzkDatabaseError CreatePlainMsg(std::string_view text);

  const char* ClassName() const noexcept override { return "EzkDatabaseError"; }

  // The standard text of an error code.
  static std::string ErrorText(TzkErrorCode code);
  // The name at the head of a message: a field gives its dataset's name
  // (by this rule) followed by " (FieldName: <full name>)"; another
  // component its name, or "<unnamed <class> instance>"; nil "<nil pointer>".
  static std::string ComponentName(const TComponent* component);
  // The standard message of a body: zkExpandMessageBody with the code's
  // standard text.
  std::string ExpandMessage(std::string_view body) const;
  std::string GetStandardMessage() const { return ExpandMessage(messageBody_); }

  // IzkCodedException
  [[nodiscard]] TzkErrorCode GetErrorCode() const override { return errorCode_; }
  const std::string& GetMessageBody() const override { return messageBody_; }
  std::string GetBodyText() const override { return GetStandardMessage(); }
  bool GetHasBody() const override { return hasBody_; }
  int32_t GetOSError() const override { return osError_; }
  // Created on first use.
  TStringList& GetInfo() const override;
  // Whether the info list was created.
  bool HasInfo() const noexcept { return info_.has_value(); }

 private:
  struct TzkPlain {};
  explicit EzkDatabaseError(TzkPlain) {}

  // Cuts the info segments out of `text`, stores the rest as the body and
  // sets has-body; the OS error from an "OSError" entry.
  void SetBody(std::string_view text);
  // Takes the parked message as body when it was parked for `code`.
  void TakeParked(TzkErrorCode code);
  // The message, coded or not, with or without a component head.
  void Format(const TComponent* component, bool withComponent, bool coded);

  TzkErrorCode errorCode_ = 0;
  std::string messageBody_;
  bool hasBody_ = false;
  mutable std::optional<TStringList> info_;
  int32_t osError_ = 0;
};

// The base of the session, database, transaction-context and cursor-holder
// components: a state component whose raise operations raise
// EzkDatabaseError naming the component.
class TzkDataAccessStateComponent : public TzkStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_COMPONENT_EXCEPTION_CLASS(EzkDatabaseError)

 public:
  // EzkDatabaseError::CreateCodeMsg(this, code, text).
  [[noreturn]] void RaiseErrorMsg(TzkErrorCode code, std::string_view text) const;

 protected:
  TzkDataAccessStateComponent() = default;
};
