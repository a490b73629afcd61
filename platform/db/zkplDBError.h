// The database error and the texts of the data-access classes.
//
// EDatabaseError is what the dataset machinery raises and catches: the edit,
// post and delete error events receive it, and every client component error
// descends from it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "zkllSysUtils.h"

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

// Texts. "%s" is filled in by zkFormat.
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SCircularDataLink = "Circular data link with data source [%s]";
inline constexpr const char* SNotEditing = "%s: Dataset not in edit or insert mode";
inline constexpr const char* SDataSetReadOnly = "%s: Cannot modify a read-only dataset";
inline constexpr const char* SDataSetEmpty = "%s: Cannot perform this operation on an empty dataset";
inline constexpr const char* SDataSetUnidirectional = "%s: Operation not allowed on a unidirectional dataset";
inline constexpr const char* SNotBrowsing = "%s: Dataset not in browse mode";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SFieldTypeMismatch = "Type mismatch for field '%s'";
inline constexpr const char* SFieldValueError = "Invalid value for field '%s'";
inline constexpr const char* SBookmarkNotFound = "%s: Record not found";
inline constexpr const char* SFieldAccessNotOpen = "%s: Cannot access field '%s' of a closed dataset";
inline constexpr const char* SDuplicateFieldName = "%s: Duplicate field name '%s'";
inline constexpr const char* SLinkRowOutOfRange = "%s: Data link row out of range";
inline constexpr const char* SNotSupported = "%s: Operation not supported";
inline constexpr const char* SFieldIndexError = "Field index out of range";
inline constexpr const char* SNoIndex = "No index currently active";
inline constexpr const char* SIndexFieldMissing = "Cannot access index field '%s'";
inline constexpr const char* SNotIndexField = "Field '%s' is not indexed and cannot be modified";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";

// Raises EDatabaseError with `text`.
[[noreturn]] void DatabaseError(std::string_view text);

// ---- Update errors ---------------------------------------------------------------

// The error a provider reports for a record it could not apply: the
// message, the code of the previous update error (0 when none), the engine
// error code and the exception it wraps (kept alive by the pointer).
class EUpdateError : public EDatabaseError {
 public:
  EUpdateError(std::string_view message, std::string_view context, int errorCode, int previousError,
               std::exception_ptr original)
      : EDatabaseError(std::string(message)),
        context_(context),
        errorCode_(errorCode),
        previousError_(previousError),
        original_(std::move(original)) {}
  const char* ClassName() const noexcept override { return "EUpdateError"; }
  const std::string& Context() const noexcept { return context_; }
  int ErrorCode() const noexcept { return errorCode_; }
  int PreviousError() const noexcept { return previousError_; }
  const std::exception_ptr& OriginalException() const noexcept { return original_; }

 private:
  std::string context_;
  int errorCode_;
  int previousError_;
  std::exception_ptr original_;
};
