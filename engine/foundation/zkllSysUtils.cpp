/*
 * Raises or reports failed checks and turns exceptions and OS error numbers into text. A failed
 * check takes one of two paths with the same message format: one throws, the other passes the text
 * to a replaceable process-wide handler and lets no exception out. The handler pointer is atomic,
 * so it can be swapped while other threads report.
 */
#include "zkllSysUtils.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "zkllFormat.h"

namespace {
void DefaultReport(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }
std::atomic<TzkAssertReportHandler> gReportHandler{&DefaultReport};

const char* BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}
}  // namespace

void zkAbort() { throw EAbort(SOperationAborted); }

void zkAssertionFailed(std::string_view text, const char* file, int line) {
  throw EAssertionFailed(zkFormat(SAssertionFailed, text, BaseName(file), line));
}

void zkAssertionReport(std::string_view text, const char* file, int line) noexcept {
  try {
    // Formatting and the handler may both throw, so both run inside the try; an exception leaving
    // this noexcept function would end the process.
    gReportHandler.load()(zkFormat(SAssertionFailed, text, BaseName(file), line));
  } catch (...) {
  }
}

TzkAssertReportHandler zkSetAssertReportHandler(TzkAssertReportHandler handler) noexcept {
  // Null selects the stderr default.
  return gReportHandler.exchange(handler ? handler : &DefaultReport);
}

std::string zkExceptionClassName(const std::exception& e) {
  if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

std::string zkSysErrorMessage(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg ? msg : "Unknown error";
}
