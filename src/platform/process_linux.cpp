/*
 * Starts programs on Linux in three ways: wait for the exit code, detach, or capture standard
 * output. The waited and captured starts go through posix_spawnp, which searches PATH itself; the
 * detached start forks twice and calls execve, so it resolves the program beforehand. Arguments
 * and variables are checked before anything is started, and the child gets only the standard
 * streams plus, for a detached start, one file the caller names. An exec failure in the detached
 * grandchild travels back over a close-on-exec pipe, so the caller sees it as an exception.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string_view>

#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_arguments.h"

extern char** environ;

namespace corvane::platform {
namespace {

// The pointers refer to the strings in arguments, which must stay alive and unchanged until the
// start is done. The closing null marks the end for exec.
std::vector<char*> argv_of(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string start_failure(const std::string& program) {
    return "Could not start the program " + program;
}

// The program as execv needs it, found on PATH when given without a slash.
// Done before fork, since the child may only make async-signal-safe calls.
std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const std::string path =
        get_environment_variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty PATH entry means the current folder: "/a::/b" tries "/a", then ".", then "/b".
        const std::string folder = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + program;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // Ends here as ENOENT also when a file of that name was found but is not a regular, executable
    // one.
    detail::throw_errno(start_failure(program), ENOENT);
}

// The inherited environment with the given variables added or replaced.
struct ChildEnvironment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;

    explicit ChildEnvironment(const std::vector<EnvironmentVariable>& extra) {
        // An extra variable drops the inherited entry of exactly the same name; the comparison is
        // case-sensitive.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const std::string_view name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const auto& variable : extra) replaced = replaced || variable.name == name;
            if (!replaced) entries.emplace_back(text);
        }
        for (const auto& variable : extra) entries.push_back(variable.name + "=" + variable.value);
        // Taken only once entries is complete, because a growing vector moves its strings and
        // would leave earlier pointers dangling.
        for (auto& entry : entries) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
};

// Ties the spawn actions to a scope; copying is barred because two owners would destroy the same
// actions twice.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// Runs only in forked processes, so it sticks to async-signal-safe calls. _exit skips the exit
// handlers and stdio buffers copied from the parent, which would otherwise run or be flushed a
// second time.
[[noreturn]] void report_and_exit(int pipe_fd, int error) {
    ssize_t ignored = write(pipe_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

}  // namespace

int run_and_wait(const std::vector<std::string>& arguments) {
    detail::require_program(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the standard streams go to the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto argv = argv_of(arguments);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (error != 0) detail::throw_errno(start_failure(arguments.front()), error);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            detail::throw_errno("Could not wait for the program " + arguments.front(), errno);
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal follows the shell convention: SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

void start_detached(const std::vector<std::string>& arguments) {
    start_detached(arguments, {});
}

void start_detached(const std::vector<std::string>& arguments,
                    const std::vector<EnvironmentVariable>& environment) {
    start_detached_with_file(arguments, environment, -1);
}

void start_detached_with_file(const std::vector<std::string>& arguments,
                              const std::vector<EnvironmentVariable>& environment,
                              std::intptr_t file) {
    // Anything outside the range of an int counts as no file; a plain cast could turn it into the
    // number of some other descriptor.
    const int kept = file >= 0 && file <= INT_MAX ? static_cast<int>(file) : -1;
    detail::require_program(arguments);
    detail::require_environment(environment);
    const std::string program = resolve_program(arguments.front());
    // The argument and environment arrays allocate memory, so they too must be ready before the
    // fork.
    auto argv = argv_of(arguments);
    ChildEnvironment child_environment(environment);
    const long open_max = sysconf(_SC_OPEN_MAX);
    const int highest_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    int report[2];
    // A successful exec closes the write end and the parent reads end of file; a failed step
    // writes its errno there first.
    if (pipe2(report, O_CLOEXEC) != 0) detail::throw_errno(start_failure(arguments.front()), errno);

    // Double fork: the grandchild is adopted by init, so nobody has to wait for it.
    const pid_t child = fork();
    if (child < 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close(report[0]);
        close(report[1]);
        detail::throw_errno(start_failure(arguments.front()), error);
    }
    if (child == 0) {
        close(report[0]);
        // The new session cuts the tie to the caller's terminal. The grandchild is not the session
        // leader, so it cannot pick up a controlling terminal by opening one.
        if (setsid() < 0) report_and_exit(report[1], errno);
        const pid_t grandchild = fork();
        if (grandchild < 0) report_and_exit(report[1], errno);
        if (grandchild > 0) _exit(0);
        // Blocked and ignored signals survive exec, so the mask is emptied and SIGPIPE reset for
        // the new program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // Nothing but the standard streams survives exec (the report pipe is
        // close-on-exec already).
        if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
            // Fallback for when the system call is refused: marks the descriptors one by one, up
            // to the bound computed before the fork.
            for (int fd = 3; fd < highest_fd; ++fd) {
                if (fd != report[1]) fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        // The one file the caller hands on stays open across exec.
        if (kept >= 0 && fcntl(kept, F_SETFD, 0) != 0) report_and_exit(report[1], errno);
        execve(program.c_str(), argv.data(), child_environment.pointers.data());
        report_and_exit(report[1], errno);
    }

    // While the parent still held a write end, the read below would never see end of file.
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    // Collects the short-lived middle process; its status is not needed, as the pipe carries the
    // outcome.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        detail::throw_errno(start_failure(arguments.front()), error);
    }
}

CapturedRun run_and_capture(const std::vector<std::string>& arguments,
                            const std::vector<EnvironmentVariable>& environment,
                            std::size_t max_output) {
    detail::require_program(arguments);
    detail::require_environment(environment);
    ChildEnvironment child_environment(environment);
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) detail::throw_errno(start_failure(arguments.front()), errno);

    pid_t pid = 0;
    int error = 0;
    {
        FileActions files;
        // The pipe is put in place before 0 and 2 are opened, since its own descriptor may have
        // one of those numbers when the caller runs with closed streams.
        posix_spawn_file_actions_adddup2(&files.actions, output[1], 1);
        posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
        auto argv = argv_of(arguments);
        error = posix_spawnp(&pid, argv[0], &files.actions, nullptr, argv.data(),
                             child_environment.pointers.data());
    }
    // Only the child may hold the write end now, or the loop below would not end.
    close(output[1]);
    if (error != 0) {
        close(output[0]);
        detail::throw_errno(start_failure(arguments.front()), error);
    }

    CapturedRun run;
    char buffer[16384];
    // Output is drained before waiting: a child blocked on a full pipe would never exit. The end
    // comes when the last holder of the write end closes it, which may be a process the child
    // started.
    while (true) {
        const ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto size = static_cast<std::size_t>(got);
        // With a limit of 20000 and two reads of 16384 bytes, the first is kept whole, the second
        // finds room for 3616 and sets output_cut. Later reads find room 0.
        const std::size_t room = max_output - std::min(max_output, run.output.size());
        run.output.append(buffer, std::min(room, size));
        if (size > room) run.output_cut = true;
    }
    close(output[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            detail::throw_errno("Could not wait for the program " + arguments.front(), errno);
        }
    }
    run.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : 128;
    return run;
}

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(getpid());
}

std::string current_executable_path() {
    std::string buffer(PATH_MAX, '\0');
    while (true) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            detail::throw_errno("Could not find the path of the running program", errno);
        }
        // readlink cuts silently and adds no terminator, so a completely filled buffer may hold a
        // shortened path and is doubled for another try.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace corvane::platform
