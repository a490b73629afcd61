// Message texts of the engine exception and of the exception conversion.
//
// They are the default (English) texts; formats follow zkFormat. The marker
// texts contain single 0xFE bytes (code page 1252), never UTF-8.
#pragma once

#include <string_view>

// Start of every engine exception message.
inline constexpr std::string_view SzkMessagePrefix = "Zelkor: ";
// Coded and uncoded message forms: (body text, code, code) / (body text).
inline constexpr std::string_view SzkCodedMessage = "%s [$%x/%d]";
inline constexpr std::string_view SzkUncodedMessage = "%s [no error code]";
// The same with a component name first (the component exception).
inline constexpr std::string_view SzkComponentCodedMessage = "%s: %s [$%x/%d]";
inline constexpr std::string_view SzkComponentUncodedMessage = "%s: %s [no error code]";
// Component names where the component has none / there is no component.
inline constexpr std::string_view SzkUnnamedComponent = "<unnamed %s instance>";
inline constexpr std::string_view SzkNilComponent = "<nil pointer>";

// Stands for the standard text of the exception's code inside a body.
inline constexpr std::string_view SzkStdTextPlaceholder = "<[!\xFE" "Org\xFE!>";
// Markers around one hidden info segment "name=value".
inline constexpr std::string_view SzkInfoStart = "<[--!\xFE";
inline constexpr std::string_view SzkInfoEnd = "\xFE!--]>";

// Info names.
inline constexpr std::string_view SzkInfoOSError = "OSError";
inline constexpr std::string_view SzkInfoAction = "Action";
inline constexpr std::string_view SzkInfoExceptionClass = "Exception.Class";
inline constexpr std::string_view SzkInfoExceptionMessage = "Exception.Message";

// Bodies of the OS-error exceptions.
inline constexpr std::string_view SzkOSErrorInAction = "Operating system error in %s: %s ($%x/%d)";
inline constexpr std::string_view SzkOSErrorNoAction = "Operating system error: %s ($%x/%d)";
inline constexpr std::string_view SzkOSCallFailedIn = "A call to an OS function failed in %s";
inline constexpr std::string_view SzkOSCallFailed = "A call to an OS function failed.";
// The action of zkRaiseLastOSErrorUnknown.
inline constexpr std::string_view SzkUnknownAction = "[unknown]";

// Exception conversion.
inline constexpr std::string_view SzkUnexpectedException = "Unexpected exception object raised: [%s] %s";
inline constexpr std::string_view SzkExceptionCvtLog = "Exception Cvt: %s";
// Class name shown for a thrown object that is not a std::exception.
inline constexpr std::string_view SzkUnknownExceptionClass = "<non-standard exception>";
