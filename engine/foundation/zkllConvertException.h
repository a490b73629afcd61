// Conversion of any exception into an error code.
//
// The public entries of the engine interfaces return codes instead of
// raising. They catch what the engine raised and call zkConvertException
// (or zkConvertCurrentException inside catch (...)), which parks the
// detailed message for the calling thread and returns the code; the caller
// on the other side raises EzkBaseException(code), which takes the parked
// message again, so body and info survive the trip:
//
//   coded exception, code 0      15520, the exception's message text
//   coded exception              its code; its stored body followed by one
//                                info segment per info line (empty without
//                                a body)
//   EOSError                     11047; message + OSError, Exception.Class,
//                                Exception.Message segments
//   EOutOfMemory, std::bad_alloc 9473; no message
//   anything else                15521; "Unexpected exception object raised:
//                                [class] message" + Exception.Class and
//                                Exception.Message segments
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

using TzkErrorCode = uint32_t;

// Receives log lines (the component framework implements it).
class IzkLog {
 public:
  virtual void zkLog(std::string_view text, TzkErrorCode code) = 0;

 protected:
  ~IzkLog() = default;
};

// The code for any exception, with its detailed message parked for the
// calling thread; writes "Exception Cvt: <message>" to `log` when given.
[[nodiscard]] TzkErrorCode zkConvertException(const std::exception& e, IzkLog* log = nullptr);
// The same for the exception being handled (use inside catch (...)); a
// thrown object that is not a std::exception converts to 15521.
[[nodiscard]] TzkErrorCode zkConvertCurrentException(IzkLog* log = nullptr);
