#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// CorvaneLauncher: starts the main program, waits for it, and starts it again
// after an unexpected exit, giving up when it keeps failing right after start.
namespace corvane::launcher {

inline constexpr int RESTART_DELAY_SECONDS = 5;
inline constexpr int QUICK_FAILURE_SECONDS = 15;
inline constexpr int MAX_QUICK_FAILURES = 2;

// `path` made absolute with links followed and "." and ".." removed, as far as
// it exists; unchanged when it cannot be examined.
std::string resolved_path(const std::string& path);

// The main program beside the launcher (install_layout::main_program_beside).
// The launcher path is taken as given; `command` for the running launcher
// resolves it first.
std::string main_program_path(const std::string& launcher_executable);

// The child's command line: the main program, "--launcher-pid", the
// launcher's process id in decimal, then `passed_through` unchanged.
std::vector<std::string> command(const std::string& launcher_executable, std::int64_t launcher_pid,
                                 const std::vector<std::string>& passed_through);

// The same for the running launcher, its path resolved with `resolved_path`.
std::vector<std::string> command(const std::vector<std::string>& passed_through);

// False only for the exits that end the launcher: a clean exit and an update exit.
bool should_restart(int exit_code);

// What the restart loop takes from the system, so tests can replace the child
// and the clock without waiting.
struct System {
    // Starts the child with the given arguments, waits and returns its exit
    // code; throws when the child cannot be started.
    std::function<int(const std::vector<std::string>&)> run_and_wait;
    // Seconds on a monotonic clock.
    std::function<double()> monotonic_seconds;
    std::function<void(double seconds)> sleep_seconds;
    // True once the launcher has been asked to end (the end of the session):
    // the running child is waited for, but never started again. May be empty.
    std::function<bool()> stop_requested = {};
};

// Marks the running launcher as asked to end; safe to call from a signal handler.
void request_stop() noexcept;

// The real child process, monotonic clock and sleep.
System real_system();

// The restart loop. Returns when the launcher should end: after a clean or an
// update exit of the main program, or after MAX_QUICK_FAILURES quick failures
// in a row, or once a stop was requested. A main program that cannot be
// started counts as a failed run.
void main(const std::vector<std::string>& passed_through, const System& system = real_system());

}  // namespace corvane::launcher
