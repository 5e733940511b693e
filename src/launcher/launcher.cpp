/*
 * Keeps the main program running as a child process and starts it again after an unexpected exit.
 * The loop in main builds the command line, runs the child through the System it was given and
 * lets should_restart judge the exit code. A stop request travels through stop_flag: request_stop
 * sets it, and the loop sees it through the stop_requested function that real_system supplies.
 */
#include "launcher/launcher.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/utf8_path.h"
#include "shared/exit_codes.h"
#include "shared/install_layout.h"

namespace corvane::launcher {

namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

// Calling an empty std::function throws, so a System without stop_requested is taken as never
// stopping.
bool stopping(const System& system) {
    return system.stop_requested && system.stop_requested();
}

}  // namespace

void request_stop() noexcept {
    stop_flag.store(true);
}

std::string resolved_path(const std::string& path) {
    // Windows reports the path the launcher was started through, which may be
    // a link; the main program lies beside the real launcher.
    std::error_code error;
    // The error_code overload reports a path that cannot be examined through `error`, so the given
    // path can be used instead.
    const auto real = std::filesystem::weakly_canonical(platform::path_from_utf8(path), error);
    return error ? path : platform::path_to_utf8(real);
}

std::string main_program_path(const std::string& launcher_executable) {
    return platform::path_to_utf8(
        install_layout::main_program_beside(platform::path_from_utf8(launcher_executable)));
}

std::vector<std::string> command(const std::string& launcher_executable, std::int64_t launcher_pid,
                                 const std::vector<std::string>& passed_through) {
    std::vector<std::string> arguments{main_program_path(launcher_executable), "--launcher-pid",
                                       std::to_string(launcher_pid)};
    arguments.insert(arguments.end(), passed_through.begin(), passed_through.end());
    return arguments;
}

std::vector<std::string> command(const std::vector<std::string>& passed_through) {
    return command(resolved_path(platform::current_executable_path()),
                   platform::current_process_id(), passed_through);
}

bool should_restart(int exit_code) {
    return exit_code != APP_EXIT_OK && exit_code != APP_EXIT_FOR_UPDATE;
}

System real_system() {
    return System{
        [](const std::vector<std::string>& arguments) { return platform::run_and_wait(arguments); },
        [] { return platform::monotonic_seconds(); },
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
        [] { return stop_flag.load(); },
    };
}

void main(const std::vector<std::string>& passed_through, const System& system) {
    int quick_failures = 0;
    // Checked before each start, so a stop requested during the restart delay ends the loop
    // without a new child.
    while (!stopping(system)) {
        const double started = system.monotonic_seconds();
        // Stays true when run_and_wait throws, which sends a failed start through the same
        // counting as a bad exit.
        bool restart = true;
        try {
            restart = should_restart(system.run_and_wait(command(passed_through)));
        } catch (const std::exception&) {
            // A main program that cannot be started is treated like one that
            // failed at once, so a missing executable ends the launcher after
            // the second attempt instead of spinning forever.
        }
        // The second check covers a stop that came while the child ran: even a failing exit code
        // then leads to no restart and no delay.
        if (!restart || stopping(system)) {
            return;
        }
        // Only quick failures in a row count. With the limits of 15 seconds and 2 failures, runs
        // of 3, 20, 4 and 2 seconds set the counter to 1, 0, 1 and 2, and the loop ends after the
        // fourth.
        const double lasted = system.monotonic_seconds() - started;
        if (lasted < QUICK_FAILURE_SECONDS) {
            ++quick_failures;
            if (quick_failures >= MAX_QUICK_FAILURES) {
                return;
            }
        } else {
            quick_failures = 0;
        }
        system.sleep_seconds(RESTART_DELAY_SECONDS);
    }
}

}  // namespace corvane::launcher
