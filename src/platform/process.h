#pragma once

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

std::int64_t current_process_id();

// Seconds on a monotonic clock (never jumps with the wall clock).
double monotonic_seconds();

// The running executable's full path, links resolved.
std::string current_executable_path();

}  // namespace corvane::platform
