/*
 * Checks program arguments and environment variables before they are used to start a process, and
 * supplies a clock for measuring time spans. The checks throw std::invalid_argument at the first
 * unusable entry and change nothing.
 */
#include <chrono>
#include <stdexcept>

#include "platform/process.h"
#include "platform/process_arguments.h"

namespace corvane::platform {

namespace detail {

void require_program(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments.front().empty()) {
        throw std::invalid_argument("No program was given to start.");
    }
    // The system reads each argument up to its first NUL, so the child would
    // get a shorter argument (or fewer of them) than was asked for.
    for (const auto& argument : arguments) {
        if (argument.find('\0') != std::string::npos) {
            // c_str() cuts the program name at its first NUL, so the message itself holds none.
            throw std::invalid_argument("The program " + std::string(arguments.front().c_str()) +
                                        " cannot be started with an argument that holds a NUL "
                                        "character.");
        }
    }
}

void require_environment(const std::vector<EnvironmentVariable>& environment) {
    for (const auto& variable : environment) {
        // The explicit length 2 keeps the NUL in the search set; without it the string would be
        // just "=". An equals sign would move the border between name and value.
        if (variable.name.empty() ||
            variable.name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
            throw std::invalid_argument("The environment variable name \"" +
                                        std::string(variable.name.c_str()) + "\" is not usable.");
        }
        if (variable.value.find('\0') != std::string::npos) {
            throw std::invalid_argument("The environment variable " + variable.name +
                                        " cannot hold a NUL character.");
        }
    }
}

}  // namespace detail

// The starting point is arbitrary, so only differences between two results mean anything; changes
// to the system time do not affect them.
double monotonic_seconds() {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace corvane::platform
