#pragma once

#include <optional>
#include <string>

namespace corvane::platform {

// The per-user "start at sign-in" entry, one named string value.
// Windows: a REG_SZ value under HKCU\Software\Microsoft\Windows\CurrentVersion\Run
// (the key is opened, never created). Linux: an XDG autostart entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart)
// whose Exec line carries the command.
// Failures throw SystemError with the operating system's message.
// A name or command that cannot be stored as given (empty, or holding a NUL)
// throws std::invalid_argument.
std::optional<std::string> read_run_value(const std::string& name);
void set_run_value(const std::string& name, const std::string& command);
// Deleting a value that does not exist is not an error.
void delete_run_value(const std::string& name);

}  // namespace corvane::platform
