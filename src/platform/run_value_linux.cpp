/*
 * Keeps a start-at-sign-in command as a desktop entry file in the user's autostart folder. Saving
 * stores the command twice, as an Exec line that the desktop runs and word for word under a key of
 * its own. Reading returns the word-for-word copy only while both split into the same arguments,
 * so a later edit of Exec wins. Reading, saving and deleting share no state and check the name
 * first, because it becomes part of the file name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>

#include "platform/command_line.h"
#include "platform/desktop_entry.h"
#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/run_value.h"

namespace corvane::platform {
namespace {

// The exact command as given, so that it reads back unchanged even where
// its Windows quoting is not the one join_command_line would produce.
constexpr std::string_view COMMAND_KEY = "X-Corvane-Command";

void check_name(const std::string& name) {
    // The length 3 is spelled out because the NUL in the middle would otherwise end the set after
    // the slash, and a newline would pass.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0\n", 3)) != std::string::npos) {
        throw std::invalid_argument("The sign-in start entry name \"" + name +
                                    "\" cannot be used as a file name.");
    }
}

// With XDG_CONFIG_HOME=/srv/cfg the result is /srv/cfg/autostart; "cfg" or an empty value falls
// back to .config in the home folder. The empty test must come before front(), which needs at
// least one character.
std::string autostart_folder() {
    auto config = get_environment_variable("XDG_CONFIG_HOME");
    // Relative values are invalid and ignored.
    if (!config || config->empty() || config->front() != '/') {
        config = home_folder() + "/.config";
    }
    return *config + "/autostart";
}

std::string entry_path(const std::string& name) {
    return autostart_folder() + "/" + name + ".desktop";
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    // Blank text has no first character to keep, and npos must not reach the subtraction below.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Reads a whole file; nothing when it does not exist.
std::optional<std::string> read_file(const std::string& path, const std::string& action) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a part of the path is a plain file, so the entry cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        detail::throw_errno(action, errno);
    }
    std::string content;
    char buffer[4096];
    while (true) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            close(fd);
            detail::throw_errno(action, error);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return content;
}

// Creates each level in turn: /home/u/.config tries /home, /home/u and then the whole path, for
// which find returns npos and substr takes everything. The search starts at 1 to skip the leading
// slash. EEXIST is the normal case for the upper levels.
void make_folders(const std::string& folder, const std::string& action) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) detail::throw_errno(action, errno);
        if (slash == std::string::npos) break;
    }
}

// Writes through a temporary file and a rename, so the entry is either the
// old one or the complete new one.
void write_file_atomically(const std::string& path, const std::string& content,
                           const std::string& action) {
    std::random_device random;
    const std::string temporary =
        path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(random());
    // The temporary file lies beside its target, so the rename stays within one file system.
    // O_EXCL refuses a name that is already taken instead of writing into that file.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) detail::throw_errno(action, errno);
    std::size_t written = 0;
    int error = 0;
    while (written < content.size()) {
        // One write may take only part of the data, so the next one continues after the bytes
        // already accepted.
        const ssize_t result = write(fd, content.data() + written, content.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(result);
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that never reached the disk. The first error is kept, and the descriptor is
    // closed in either case.
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        detail::throw_errno(action, error);
    }
}

// The two texts differ in form: exec is still escaped as in the file, while command is already
// unescaped.
struct Entry {
    std::optional<std::string> exec;
    std::optional<std::string> command;
    bool disabled = false;
};

// A key that occurs twice takes its last value, but disabled stays set once a line has set it.
Entry parse_entry(const std::string& content) {
    Entry entry;
    bool in_main_group = false;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line of blanks gives npos, the largest size, so min cuts it to the line's length and
        // the whole line goes.
        line.erase(0, std::min(line.size(), line.find_first_not_of(" \t")));
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Another group header ends the main group, so an Exec line further down in an
            // action's group is not mistaken for the entry's own.
            in_main_group = trim(line) == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trim(std::string_view(line).substr(0, equals));
        // Only the spaces after "=" go; a trailing one belongs to the value.
        std::string value = line.substr(equals + 1);
        value.erase(0, std::min(value.size(), value.find_first_not_of(" \t")));
        if (key == "Exec") {
            entry.exec = value;
        } else if (key == COMMAND_KEY) {
            entry.command = unescape_desktop_value(value);
        } else if ((key == "Hidden" && value == "true") ||
                   (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            // Both mean the user switched the entry off.
            entry.disabled = true;
        }
    }
    return entry;
}

}  // namespace

std::optional<std::string> read_run_value(const std::string& name) {
    check_name(name);
    const std::string path = entry_path(name);
    const auto content = read_file(path, "Could not read the sign-in start entry \"" + name + "\"");
    if (!content) return std::nullopt;
    const Entry entry = parse_entry(*content);
    // A switched-off entry reads as if it were absent, although its file stays in place.
    if (entry.disabled || !entry.exec) return std::nullopt;
    const auto arguments = desktop_exec_arguments(*entry.exec);
    // A hand-edited line that does not parse is handed back as it stands.
    if (!arguments) return unescape_desktop_value(*entry.exec);
    // The arguments are compared rather than the text, because Exec has its own quoting. If they
    // differ, Exec was changed after saving and the command is rebuilt from it.
    if (entry.command && split_command_line(*entry.command) == *arguments) return entry.command;
    return join_command_line(*arguments);
}

void set_run_value(const std::string& name, const std::string& command) {
    check_name(name);
    if (command.find('\0') != std::string::npos) {
        // Nothing can run it as given: launchers read the entry as text.
        throw std::invalid_argument("The sign-in start command for \"" + name +
                                    "\" cannot hold a NUL character.");
    }
    const std::string action = "Could not save the sign-in start entry \"" + name + "\"";
    const std::string folder = autostart_folder();
    make_folders(folder, action);
    std::string content = "[Desktop Entry]\n";
    content += "Type=Application\n";
    content += "Name=" + escape_desktop_value(name) + "\n";
    content += "Exec=" + desktop_exec_value(split_command_line(command)) + "\n";
    // Saving replaces the whole file, so an entry that was switched off is on again and lines
    // added by hand are gone.
    content += "X-GNOME-Autostart-enabled=true\n";
    content += std::string(COMMAND_KEY) + "=" + escape_desktop_value(command) + "\n";
    write_file_atomically(folder + "/" + name + ".desktop", content, action);
}

void delete_run_value(const std::string& name) {
    check_name(name);
    const std::string path = entry_path(name);
    if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        detail::throw_errno("Could not remove the sign-in start entry \"" + name + "\"", errno);
    }
}

}  // namespace corvane::platform
