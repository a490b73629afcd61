// Stand-ins for the run-time library's exception classes that the engine
// raises and recognises by name, and the engine's assertion helpers.
//
// Every exception of the engine derives from `Exception`, which carries the
// final message text and the class name that converted messages show
// ("Unexpected exception object raised: [EInvalidCast] ...").
#pragma once

#include <exception>
#include <string>
#include <string_view>

class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string message) : message_(std::move(message)) {}
  explicit Exception(std::string_view message) : message_(message) {}
  explicit Exception(const char* message) : message_(message ? message : "") {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 protected:
  std::string message_;
};

// Declares an exception class that adds nothing but its class name.
#define ZK_DECLARE_EXCEPTION(Name, Base)                                  \
  class Name : public Base {                                              \
   public:                                                                \
    using Base::Base;                                                     \
    const char* ClassName() const noexcept override { return #Name; }     \
  }

ZK_DECLARE_EXCEPTION(EAbort, Exception);
ZK_DECLARE_EXCEPTION(EOutOfMemory, Exception);
ZK_DECLARE_EXCEPTION(EInvalidPointer, Exception);
ZK_DECLARE_EXCEPTION(EListError, Exception);
ZK_DECLARE_EXCEPTION(EStringListError, Exception);
ZK_DECLARE_EXCEPTION(EStreamError, Exception);
ZK_DECLARE_EXCEPTION(EReadError, EStreamError);
ZK_DECLARE_EXCEPTION(EWriteError, EStreamError);
ZK_DECLARE_EXCEPTION(EInvalidCast, Exception);
ZK_DECLARE_EXCEPTION(EVariantError, Exception);
ZK_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
ZK_DECLARE_EXCEPTION(EConvertError, Exception);
ZK_DECLARE_EXCEPTION(EAssertionFailed, Exception);
ZK_DECLARE_EXCEPTION(EMathError, Exception);
ZK_DECLARE_EXCEPTION(EZeroDivide, EMathError);
ZK_DECLARE_EXCEPTION(EOverflow, EMathError);
ZK_DECLARE_EXCEPTION(EUnderflow, EMathError);
ZK_DECLARE_EXCEPTION(EInvalidOp, EMathError);
ZK_DECLARE_EXCEPTION(EIntError, Exception);
ZK_DECLARE_EXCEPTION(ERangeError, EIntError);
ZK_DECLARE_EXCEPTION(EIntOverflow, EIntError);
ZK_DECLARE_EXCEPTION(EDivByZero, EIntError);

// Operating-system error: the message and the OS error number (errno).
class EOSError : public Exception {
 public:
  EOSError(std::string message, int errorCode) : Exception(std::move(message)), errorCode_(errorCode) {}
  int ErrorCode() const noexcept { return errorCode_; }
  const char* ClassName() const noexcept override { return "EOSError"; }

 private:
  int errorCode_;
};

// Fixed texts of the run-time errors.
inline constexpr const char* SOperationAborted = "Operation aborted";
inline constexpr const char* SOutOfMemory = "Out of memory";
inline constexpr const char* SInvalidPointer = "Invalid pointer operation";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SInvalidCast = "Invalid class typecast";
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SListCapacityError = "List capacity out of bounds (%d)";
inline constexpr const char* SListCountError = "List count out of bounds (%d)";
inline constexpr const char* SDuplicateString = "String list does not allow duplicates";
inline constexpr const char* SSortedListError = "Operation not allowed on sorted list";
inline constexpr const char* SAssertionFailed = "%s (%s, line %d)";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
inline constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
inline constexpr const char* SInvalidDate = "'%s' is not a valid date";
inline constexpr const char* SInvalidTime = "'%s' is not a valid time";
inline constexpr const char* SInvalidDateTime = "'%s' is not a valid date and time";
inline constexpr const char* SInvalidGUID = "'%s' is not a valid GUID value";
inline constexpr const char* SInvalidBoolean = "'%s' is not a valid boolean value";
inline constexpr const char* SZeroDivide = "Floating point division by zero";
inline constexpr const char* SOverflow = "Floating point overflow";
inline constexpr const char* SUnderflow = "Floating point underflow";
inline constexpr const char* SInvalidOp = "Invalid floating point operation";
inline constexpr const char* SRangeError = "Range check error";
inline constexpr const char* SIntOverflow = "Integer overflow";
inline constexpr const char* SDivByZero = "Division by zero";

// Raises the silent abort exception: cancels an operation without a message.
[[noreturn]] void zkAbort();

// Raises EAssertionFailed with "%s (%s, line %d)".
[[noreturn]] void zkAssertionFailed(std::string_view text, const char* file, int line);

// Reports a failed check without raising (for destructors and other places
// where an exception must not leave). The handler defaults to stderr.
using TzkAssertReportHandler = void (*)(const std::string& message);
void zkAssertionReport(std::string_view text, const char* file, int line) noexcept;
TzkAssertReportHandler zkSetAssertReportHandler(TzkAssertReportHandler handler) noexcept;

#define zkAssert(cond, text)                                   \
  do {                                                         \
    if (!(cond)) zkAssertionFailed((text), __FILE__, __LINE__); \
  } while (0)

#define zkAssertReport(cond, text)                               \
  do {                                                           \
    if (!(cond)) zkAssertionReport((text), __FILE__, __LINE__);  \
  } while (0)

// The class name of any exception: the engine's own name for Exception
// descendants, "EOutOfMemory" for std::bad_alloc, otherwise the demangled
// C++ type name.
std::string zkExceptionClassName(const std::exception& e);

// The system's message text for an OS error number.
std::string zkSysErrorMessage(int err);
