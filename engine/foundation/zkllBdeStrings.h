// The standard texts of the error codes.
//
// Every code of the scheme in zkllBde has one standard text; the exception
// messages show it where the raiser gave no body or used the standard-text
// placeholder. Codes without a text (0 included) show the unknown-code text.
#pragma once

#include <string>
#include <string_view>

#include "zkllBde.h"

// The text shown for a code that has no standard text.
inline constexpr std::string_view SzkUnknownErrorCode = "Unknown (server exception object has unknown error code)";

// The standard text of a code; SzkUnknownErrorCode for every other code.
std::string zkGetErrorText(TzkErrorCode code);

// The standard text of a code, or an empty view when the code has none.
std::string_view zkFindErrorText(TzkErrorCode code) noexcept;

// Number of codes with a standard text, and the i-th of them in ascending
// order (for listings and tests).
size_t zkErrorTextCount() noexcept;
[[nodiscard]] TzkErrorCode zkErrorTextCode(size_t index) noexcept;
