#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/paths.h"

// Sign-in start: the launcher (never the main program) registered in the
// per-user Run value. The value itself is the state; nothing else records it.
// Everything here runs synchronously on the caller's thread.
namespace corvane::autostart {

inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view VALUE_NAME = "Corvane";

// True when the stored Run value names the same launcher that this program
// would register; arguments after it ("--quiet") play no part. A missing
// value gives false. Throws platform::SystemError when the value cannot be read.
bool is_enabled();

// Enabled: writes the launcher command, with "--quiet" when `quiet`, replacing
// any earlier value. Disabled: deletes the value; a missing value is no error.
// Throws platform::SystemError on registry failures.
void set_enabled(bool enabled, bool quiet = false);

// The same two for a main program at `main_program` instead of the running one.
bool is_enabled(const std::string& main_program);
void set_enabled(bool enabled, bool quiet, const std::string& main_program);

namespace detail {

// The launcher beside the main program (install_layout::launcher_beside), for
// `main_program` made absolute with links resolved.
std::string launcher_path(const std::string& main_program);

// The launcher command as arguments: its path, then "--quiet" when asked.
std::vector<std::string> launcher_parts(bool quiet = false);
std::vector<std::string> launcher_parts(bool quiet, const std::string& main_program);

// launcher_parts joined by the C runtime quoting rules.
std::string launcher_command(bool quiet = false);
std::string launcher_command(bool quiet, const std::string& main_program);

// The Run value's text, or nothing when the key or the value does not exist.
std::optional<std::string> stored_command();

// Splits a stored command by the C runtime rules; an empty or missing text
// gives no arguments, and a text with a never-closed double quote is taken
// whole as one argument.
std::vector<std::string> command_parts(const std::optional<std::string>& command);

// The comparable target of a command: its first argument, made absolute and
// resolved ("." and ".." removed, links followed as far as the path exists),
// case-folded under Windows rules. No arguments give no target. With a
// flavour other than the native one the path is only normalised as text.
std::optional<std::string> command_target(const std::vector<std::string>& parts,
                                          paths::Flavour flavour = paths::native_flavour());

}  // namespace detail

}  // namespace corvane::autostart
