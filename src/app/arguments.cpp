/*
 * Separates the program's own options from the arguments meant for Qt. Each argument is cut at its
 * first "=", the part before it is matched against the option table, and whatever matches nothing
 * is passed on unchanged and in order. When an option is repeated, the last one counts.
 */
#include "app/arguments.h"

#include <array>
#include <string_view>

#include "core/base/whole_number.h"

namespace corvane::app {
namespace {

enum class Option { None, Quiet, LauncherPid };

struct OptionName {
    std::string_view name;
    Option option;
};

constexpr std::array<OptionName, 2> OPTIONS{{
    {"--quiet", Option::Quiet},
    {"--launcher-pid", Option::LauncherPid},
}};

// The option that `name` names in full or as an unambiguous prefix.
Option match_option(std::string_view name) {
    // A bare "--" and names with a single dash are not matched, so they go on to Qt.
    if (name.size() <= 2 || !name.starts_with("--")) {
        return Option::None;
    }
    Option found = Option::None;
    int matches = 0;
    for (const auto& candidate : OPTIONS) {
        // A full name wins at once, even if it were also the beginning of a longer option.
        if (candidate.name == name) {
            return candidate.option;
        }
        if (candidate.name.starts_with(name)) {
            found = candidate.option;
            ++matches;
        }
    }
    // Two or more candidates count as no match. With the present table one letter is enough: "--q"
    // is quiet, "--l" the launcher pid.
    return matches == 1 ? found : Option::None;
}

std::optional<std::int64_t> launcher_pid_value(std::string_view text) {
    const auto value = parse_whole_number(text);
    if (!value) {
        throw ArgumentError("--launcher-pid needs a whole number, not \"" + std::string(text) +
                            "\".");
    }
    // A number of 0 or less is accepted but yields no pid, and so also clears one given earlier.
    if (*value > 0) {
        return value;
    }
    return std::nullopt;
}

}  // namespace

MainArguments parse_main_arguments(const std::vector<std::string>& arguments) {
    MainArguments result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const auto equals = argument.find('=');
        // Without "=" the position is npos and the name is the whole argument; "--launcher-pid=42"
        // gives the name "--launcher-pid" and the value "42".
        const std::string_view name = std::string_view(argument).substr(0, equals);
        switch (match_option(name)) {
            case Option::Quiet:
                if (equals != std::string::npos) {
                    // A flag takes no value; such a text is not this option.
                    result.qt_arguments.push_back(argument);
                } else {
                    result.quiet = true;
                }
                break;
            case Option::LauncherPid:
                if (equals != std::string::npos) {
                    result.launcher_pid =
                        launcher_pid_value(std::string_view(argument).substr(equals + 1));
                } else if (i + 1 < arguments.size()) {
                    // The increment consumes the next argument as the value, whatever it looks
                    // like, so the loop does not match it as an option.
                    result.launcher_pid = launcher_pid_value(arguments[++i]);
                } else {
                    throw ArgumentError("--launcher-pid needs a whole number.");
                }
                break;
            case Option::None:
                result.qt_arguments.push_back(argument);
                break;
        }
    }
    return result;
}

}  // namespace corvane::app
