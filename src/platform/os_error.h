#pragma once

// Internal helpers of the platform layer: turning operating-system error
// codes into SystemError sentences, and (on Windows) UTF-8 <-> UTF-16.

#include <string>
#include <string_view>

#include "platform/system_error.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::platform::detail {

// "<action>: <system text>." - the action is a sentence start such as
// "Could not save the sign-in start entry \"Corvane\"".
SystemError make_system_error(const std::string& action, const std::string& system_text);

// The system's text without its trailing line breaks, spaces and full stop;
// "unknown error" when nothing is left.
std::string trimmed_system_text(std::string system_text);

// Rejects lock names that are empty or would leave the lock folder or
// namespace (std::invalid_argument).
void check_lock_name(const std::string& name);

#ifdef _WIN32
std::string windows_error_text(DWORD code);
[[noreturn]] void throw_windows_error(const std::string& action, DWORD code);
[[noreturn]] void throw_last_windows_error(const std::string& action);

// Invalid UTF-8 is rejected with SystemError; it would otherwise turn into
// replacement characters and name a different file or value. A lone
// surrogate in the three-byte form that narrow() gives it is taken back.
std::wstring widen(std::string_view utf8);
// An unpaired surrogate (possible in NTFS names) keeps its three-byte form,
// so the text still names its file; it is not valid UTF-8, and what shows it
// or sends it on (Drive) replaces it by U+FFFD.
std::string narrow(std::wstring_view wide);
#else
std::string errno_text(int code);
[[noreturn]] void throw_errno(const std::string& action, int code);
#endif

}  // namespace corvane::platform::detail
