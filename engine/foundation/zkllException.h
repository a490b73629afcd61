// Error codes and the engine exception.
//
// Inside the engine every failure travels as an EzkBaseException (or a
// subclass) carrying a 16-bit error code. Operations across the abstract
// engine interfaces return the code instead and park the detailed message
// for the calling thread; the caller on the other side raises again with
// EzkBaseException(code), which picks the parked message up.
//
// Message forms:
//   coded    "Zelkor: <body text> [$<code hex>/<code decimal>]"
//   uncoded  "Zelkor: <body text> [no error code]"
// A body may contain the placeholder "<[!\xFEOrg\xFE!>" for the code's
// standard text and hidden info segments "<[--!\xFEname=value\xFE!--]>"
// that are moved into the info list. The marker bytes are 0xFE (code page
// 1252), not UTF-8.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "zkllBde.h"
#include "zkllBdeStrings.h"
#include "zkllConvertException.h"
#include "zkllExceptionStrings.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"


// Read access to any exception that carries an error code.
class IzkCodedException {
 public:
  [[nodiscard]] virtual TzkErrorCode GetErrorCode() const = 0;
  virtual const std::string& GetMessageBody() const = 0;  // as stored
  virtual std::string GetBodyText() const = 0;            // placeholder replaced
  virtual bool GetHasBody() const = 0;
  virtual int32_t GetOSError() const = 0;
  virtual TStringList& GetInfo() const = 0;  // name=value lines

 protected:
  ~IzkCodedException() = default;
};

class EzkBaseException : public Exception, public IzkCodedException {
 public:
  // CreateCode: the body is the parked message when the thread's parked code
  // equals `code` and the message is not empty; otherwise no body.
  explicit EzkBaseException(TzkErrorCode code);
  // CreateCodeMsg / CreateCodeRes (CreateCodeFmt: pass zkFormat(...)).
  EzkBaseException(TzkErrorCode code, std::string_view text);
  // CreateMsg / CreateFmt: code 0, uncoded form.
  explicit EzkBaseException(std::string_view text);
  explicit EzkBaseException(const char* text) : EzkBaseException(std::string_view(text ? text : "")) {}
  explicit EzkBaseException(const std::string& text) : EzkBaseException(std::string_view(text)) {}

  const char* ClassName() const noexcept override { return "EzkBaseException"; }

  // IzkCodedException
  [[nodiscard]] TzkErrorCode GetErrorCode() const override { return errorCode_; }
  const std::string& GetMessageBody() const override { return messageBody_; }
  std::string GetBodyText() const override;
  bool GetHasBody() const override { return hasBody_; }
  int32_t GetOSError() const override { return osError_; }
  TStringList& GetInfo() const override { return info_; }

  // The standard text for a code; a client exception class may override it.
  virtual std::string GetStandardText(TzkErrorCode code) const;

  // Parked error of the calling thread.
  [[nodiscard]] static TzkErrorCode ParkError(TzkErrorCode code, std::string_view message);
  static void SetParkedError(TzkErrorCode code, std::string_view message);
  static void GetParkedError(TzkErrorCode& code, std::string& message);
  // Clears the message only (what every base constructor does at its end).
  static void ClearParkedMessage();
  // Clears code and message.
  static void ClearParkedError();

  // OS-error exceptions: a new exception of class E (not raised) for the
  // OS error number `osError` (errno), with code 11047 when `code` is 0.
  template <class E = EzkBaseException>
  static E CreateOSError(TzkErrorCode code, std::string_view action, int osError) {
    E e{TzkNoInit{}};
    e.InitOSError(code, action, osError);
    return e;
  }
  template <class E = EzkBaseException>
  static E CreateOSError(TzkErrorCode code, std::string_view action);  // takes errno

  // Construct-then-init: a derived class whose message depends on its own
  // overrides (GetStandardText, a prefix) constructs the base with TzkNoInit
  // and builds the message from its own constructor body through the Init
  // functions below, once its own vtable is in place. An exception left
  // uninitialised has code 0, no body and an empty message.
  //
  //   class EzkComponentException : public EzkBaseException {
  //    public:
  //     EzkComponentException(const TzkComponent* c, TzkErrorCode code)
  //         : EzkBaseException(TzkNoInit{}) {
  //       InitCoded(code, {}, false, /*takeParked=*/true, /*clearParked=*/false,
  //                 GetComponentName(c));
  //     }
  //   };
  struct TzkNoInit {};
  explicit EzkBaseException(TzkNoInit) {}

 protected:
  // Coded form: stores the code; takes the body (`text` when `hasText`, an
  // empty text included); cuts its info segments into the info list; sets
  // has-body; formats "Zelkor: <body text> [$<hex>/<dec>]".
  //   takeParked   CreateCode semantics: the body is the thread's parked
  //                message when the parked code equals `code` and the
  //                message is not empty, otherwise there is no body;
  //                `text` and `hasText` are ignored.
  //   clearParked  clear the thread's parked message at the end (the base
  //                constructors do; the component exception does not).
  //   prefix       when not empty, the message is
  //                "Zelkor: <prefix>: <body text> [$<hex>/<dec>]".
  // May be called once, on an exception constructed with TzkNoInit.
  void InitCoded(TzkErrorCode code, std::string_view text, bool hasText, bool takeParked,
                 bool clearParked, std::string_view prefix = {});
  // Uncoded form (code 0): "Zelkor: [<prefix>: ]<body text> [no error code]".
  void InitUncoded(std::string_view text, bool clearParked, std::string_view prefix = {});
  // OS-error form: body from the OS error number and the action (see
  // CreateOSError); info "OSError" and "Action"; code 11047 when `code` is 0.
  void InitOSError(TzkErrorCode code, std::string_view action, int osError);

  // Cuts the info segments out of `text` into the info list and returns the
  // rest; afterwards sets the OS error from an "OSError" info value.
  std::string ExtractInfo(std::string_view text);
  // Formats the final message, coded or uncoded, from the body text.
  void BuildMessage(std::string_view prefix, bool coded);

  TzkErrorCode errorCode_ = 0;
  std::string messageBody_;
  bool hasBody_ = false;
  mutable TStringList info_;
  int32_t osError_ = 0;
};

// Declares an engine exception subclass that adds nothing but its class.
#define ZK_DECLARE_ENGINE_EXCEPTION(Name, Base)                       \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

// Raises EzkBaseException(code) when code is not 0; returns 0. The one
// function returning a TzkErrorCode that is not [[nodiscard]]: it turns a
// code into an exception, so its result carries nothing.
TzkErrorCode zkCheckError(TzkErrorCode code);
// zkGetErrorText (standard texts): zkllBdeStrings.h; zkErrorCategory and the
// named codes: zkllBde.h; zkConvertException: zkllConvertException.h.

// One hidden info segment.
std::string zkMakeInfoSegment(std::string_view name, std::string_view value);

// Cuts every hidden info segment out of `text` and returns the rest. A
// segment runs from a start marker to the first end marker after it (to the
// end of the text when there is none); an end marker before any start marker
// is plain text. A segment's content splits at its first "=" into name and
// value; when both are non-empty the pair is set in `info` (a later segment
// of the same name wins), otherwise the segment is dropped.
std::string zkExtractInfoSegments(std::string_view text, TStringList& info);

// The text shown for a message body: the body trimmed; when it is empty or
// holds the standard-text placeholder, the part before the placeholder,
// then `standardText`, then (placeholder found) a "." when the text so far
// is longer than one character and does not end in one, and the part after
// the placeholder.
std::string zkExpandMessageBody(std::string_view body, std::string_view standardText);

// The placeholder for the standard text of an exception's code.
inline constexpr std::string_view zkStdTextPlaceholder = SzkStdTextPlaceholder;

// Raising helpers for OS errors. They read errno first thing, so the
// failing call must be the last one before them.
// Raises CreateOSError<EzkBaseException>(code, action).
[[noreturn]] void zkRaiseLastOSError(std::string_view action, TzkErrorCode code);
// The same with action "[unknown]" and code 0 (so 11047).
[[noreturn]] void zkRaiseLastOSErrorUnknown();
// Returns `result`; when it is false raises as zkRaiseLastOSError(action, 0).
bool zkCheckOSResult(bool result, std::string_view action);

template <class E>
E EzkBaseException::CreateOSError(TzkErrorCode code, std::string_view action) {
  return CreateOSError<E>(code, action, errno);
}
