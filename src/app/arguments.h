#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::app {

// The main program's own options; everything else belongs to Qt.
struct MainArguments {
    bool quiet = false;
    // Kept only when the given value is greater than 0.
    std::optional<std::int64_t> launcher_pid;
    // The arguments the program does not know, in their order.
    std::vector<std::string> qt_arguments;
};

class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program path. An unambiguous prefix of an
// option name counts as that option; "--launcher-pid" takes its value as the
// next argument or after "=". Throws ArgumentError when that value is missing
// or not a whole number.
MainArguments parse_main_arguments(const std::vector<std::string>& arguments);

}  // namespace corvane::app
