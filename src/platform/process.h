#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform {

// Starts arguments[0] with the remaining arguments (joined by the C runtime
// rules on Windows), inheriting environment, working folder and standard
// streams, and waits for it. Returns its exit code.
// Throws SystemError when the program cannot be started.
int run_and_wait(const std::vector<std::string>& arguments);

// Starts a process that inherits no handles and is not waited for.
// Throws SystemError when the program cannot be started.
void start_detached(const std::vector<std::string>& arguments);

// A variable added to (or replacing one of) the child's inherited environment.
// Texts that must not be read as code or options travel this way.
struct EnvironmentVariable {
    std::string name;
    std::string value;
};

// Like start_detached, with these variables added to the child's environment.
void start_detached(const std::vector<std::string>& arguments,
                    const std::vector<EnvironmentVariable>& environment);

// Like start_detached, and the process also inherits one open file: a
// descriptor (Linux, under the same number) or a HANDLE (Windows).
void start_detached_with_file(const std::vector<std::string>& arguments,
                              const std::vector<EnvironmentVariable>& environment,
                              std::intptr_t file);

struct CapturedRun {
    int exit_code = 0;
    std::string output;  // standard output, cut at the limit
    bool output_cut = false;
};

// Starts the program with the extra variables, standard input empty and
// standard error discarded (no console window on Windows), collects its
// standard output (at most max_output bytes are kept; the rest is read and
// dropped so the child never blocks) and waits for it to end.
// Throws SystemError when the program cannot be started.
CapturedRun run_and_capture(const std::vector<std::string>& arguments,
                            const std::vector<EnvironmentVariable>& environment = {},
                            std::size_t max_output = 1024 * 1024);

std::int64_t current_process_id();

// Seconds on a monotonic clock (never jumps with the wall clock).
double monotonic_seconds();

// The running executable's full path, links resolved.
std::string current_executable_path();

}  // namespace corvane::platform
