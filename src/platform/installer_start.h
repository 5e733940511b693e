#pragma once

#include <cstddef>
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

// The installer file, held open from its last check until it has started,
// so that a file put in its place meanwhile is never run.
// Linux: opened read-only without following a link, and made read-only and
// runnable for its owner; the installer is started from this open file
// (/proc/self/fd/N), never again from its path.
// Windows: opened with read sharing only, so that nobody can write, rename
// or delete it while it is held; the waiter inherits the handle and holds
// it until it has started the installer.
class HeldInstaller {
public:
    // Throws SystemError when the file cannot be opened as said.
    explicit HeldInstaller(const std::string& path);
    ~HeldInstaller();
    HeldInstaller(const HeldInstaller&) = delete;
    HeldInstaller& operator=(const HeldInstaller&) = delete;

    const std::string& path() const { return path_; }
    // Reads the next bytes of the file, from its start on; 0 at its end.
    // Throws SystemError.
    std::size_t read(char* buffer, std::size_t size);
    // The descriptor (Linux) or the HANDLE (Windows).
    std::intptr_t native() const { return native_; }

private:
    std::string path_;
    std::intptr_t native_;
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

// The same for a held installer: on Linux the program run is its open file.
LaunchCommand installer_launch_command(const HeldInstaller& installer,
                                       const std::vector<std::int64_t>& process_ids);

// Starts that command as a detached process that inherits the held file and
// no other handle, and returns at once. Throws SystemError when it cannot be
// started.
void start_installer_after(const HeldInstaller& installer,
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
