#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::platform {

// Reads an environment variable as UTF-8 (wide API on Windows).
// Returns nothing when the variable is not set; an empty value is returned as "".
std::optional<std::string> get_environment_variable(const std::string& name);

// Sets (or, with nullopt, removes) a variable of the current process.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// The current user's home folder (USERPROFILE on Windows, HOME elsewhere).
std::string home_folder();

// The signed-in user's login name (GetUserNameW on Windows, the passwd entry elsewhere).
std::string current_user_login_name();

// The folder under which the program keeps its data when APPDATA does not
// name one. Linux: $XDG_DATA_HOME when it is a full path, else
// ~/.local/share. Windows: the home folder.
std::string user_data_folder();

// Names of up to this many bytes fit into runtime_folder() as local socket
// addresses (sun_path holds 108 bytes with its terminating NUL).
inline constexpr std::size_t RUNTIME_NAME_ROOM = 40;

// A folder private to the current user for sockets and lock files.
// Linux: $XDG_RUNTIME_DIR when it names a folder of the user's by an absolute
// path that nobody else can write to; else "corvane/run" in the user's cache
// folder ($XDG_CACHE_HOME when a full path, else ~/.cache), created 0700,
// when that path leaves RUNTIME_NAME_ROOM bytes for names; else a short
// ".corvane-<hash of the host name>" in the home folder, then in the cache
// folder. Never a shared folder such as /tmp, where another user could take
// the name first. A folder of our own is used only when it is a real folder
// owned by the user that nobody else can enter.
// Windows: the user's temporary folder.
// Throws SystemError when no such folder can be had.
std::string runtime_folder();

}  // namespace corvane::platform
