#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace corvane::platform {

// How long the hand-over waits at most for the given processes to end before
// it starts the installer anyway.
inline constexpr int INSTALLER_WAIT_SECONDS = 120;

// A program to start, and the variables added to its environment.
struct LaunchCommand {
    std::vector<std::string> arguments;
    std::vector<EnvironmentVariable> environment;
};

// The ids worth waiting for: those greater than 0, each once, in first-seen order.
std::vector<std::int64_t> processes_to_wait_for(const std::vector<std::int64_t>& process_ids);

// The command that starts the installer once the given processes have ended
// (or after INSTALLER_WAIT_SECONDS). Without ids worth waiting for it is the
// installer alone. The installer path reaches the waiter through its
// environment, never through the waiter's script.
// Windows: a hidden Windows PowerShell that takes hold of the processes at
// its start (an id may be reused by another program later), waits on them
// with Wait-Process, then starts the installer through the shell, so an
// installer that asks for elevation gets its prompt.
// Linux: /bin/sh polling the ids, then running the installer file as a program.
LaunchCommand installer_launch_command(const std::string& installer_path,
                                       const std::vector<std::int64_t>& process_ids);

// Starts installer_launch_command as a detached process that inherits no
// handles, and returns at once. Throws SystemError when it cannot be started.
void start_installer_after(const std::string& installer_path,
                           const std::vector<std::int64_t>& process_ids);

namespace detail {
// Both forms, for tests on any system; system_folder as in powershell_path.
LaunchCommand windows_launch_command(const std::string& system_folder,
                                     const std::string& installer_path,
                                     const std::vector<std::int64_t>& process_ids);
LaunchCommand posix_launch_command(const std::string& installer_path,
                                   const std::vector<std::int64_t>& process_ids);
}  // namespace detail

}  // namespace corvane::platform
