/*
 * Registers the launcher to start at sign-in and tells whether that registration is in force.
 * Writing goes from the main program's path to the launcher beside it, then to a quoted command
 * line that is stored in the Run value. Reading goes the other way: the stored text is split into
 * arguments and its first one is reduced to a comparable path. The expected launcher passes
 * through the same reduction, so spelling differences do not matter. No state is held in memory,
 * and each query reads the value again.
 */
#include "core/install/autostart.h"

#include <filesystem>
#include <system_error>

#include "core/base/case_fold.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/run_value.h"
#include "platform/utf8_path.h"
#include "shared/install_layout.h"

namespace corvane::autostart {

namespace fs = std::filesystem;

namespace {

// Absolute, "." and ".." removed, links followed for the part that exists.
// A path that cannot be examined (access refused on the way) keeps its
// lexical form rather than failing the comparison.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // Without a usable current folder the path goes on as it was given.
    if (error) {
        absolute = path;
    }
    fs::path canonical = fs::weakly_canonical(absolute, error);
    if (error) {
        return absolute.lexically_normal();
    }
    return canonical;
}

}  // namespace

namespace detail {

std::string launcher_path(const std::string& main_program) {
    return platform::path_to_utf8(
        install_layout::launcher_beside(resolved(platform::path_from_utf8(main_program))));
}

std::vector<std::string> launcher_parts(bool quiet, const std::string& main_program) {
    std::vector<std::string> parts{launcher_path(main_program)};
    if (quiet) {
        parts.emplace_back("--quiet");
    }
    return parts;
}

std::vector<std::string> launcher_parts(bool quiet) {
    return launcher_parts(quiet, platform::current_executable_path());
}

std::string launcher_command(bool quiet, const std::string& main_program) {
    return platform::join_command_line(launcher_parts(quiet, main_program));
}

std::string launcher_command(bool quiet) {
    return launcher_command(quiet, platform::current_executable_path());
}

std::optional<std::string> stored_command() {
    return platform::read_run_value(std::string(VALUE_NAME));
}

std::vector<std::string> command_parts(const std::optional<std::string>& command) {
    if (!command || command->empty()) {
        return {};
    }
    // Splitting such a text would guess where the program name ends; kept whole, it is compared as
    // a single path.
    if (platform::has_unclosed_quote(*command)) {
        return {*command};
    }
    return platform::split_command_line(*command);
}

std::optional<std::string> command_target(const std::vector<std::string>& parts,
                                          paths::Flavour flavour) {
    if (parts.empty()) {
        return std::nullopt;
    }
    std::string target;
    // Only a native path can be looked up on this machine's disk; one of another flavour is
    // handled purely as text.
    if (flavour == paths::native_flavour()) {
        target = platform::path_to_utf8(resolved(platform::path_from_utf8(parts.front())));
    } else {
        target = paths::comparison_form(parts.front(), flavour);
    }
    // Windows file names ignore case, so "C:\Apps\X.exe" and "c:\apps\x.exe" must give the same
    // target.
    if (flavour == paths::Flavour::Windows) {
        target = case_fold(target);
    }
    return target;
}

}  // namespace detail

bool is_enabled(const std::string& main_program) {
    const auto stored = detail::command_target(detail::command_parts(detail::stored_command()));
    if (!stored) {
        return false;
    }
    // Passing false for quiet is harmless, because command_target looks only at the first
    // argument.
    return stored == detail::command_target(detail::launcher_parts(false, main_program));
}

bool is_enabled() {
    return is_enabled(platform::current_executable_path());
}

void set_enabled(bool enabled, bool quiet, const std::string& main_program) {
    if (enabled) {
        platform::set_run_value(std::string(VALUE_NAME),
                                detail::launcher_command(quiet, main_program));
    } else {
        platform::delete_run_value(std::string(VALUE_NAME));
    }
}

void set_enabled(bool enabled, bool quiet) {
    // Turning it off needs no launcher path, so the running executable is looked up only when
    // turning it on.
    if (enabled) {
        set_enabled(true, quiet, platform::current_executable_path());
    } else {
        platform::delete_run_value(std::string(VALUE_NAME));
    }
}

}  // namespace corvane::autostart
