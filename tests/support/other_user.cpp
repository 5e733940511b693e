/*
 * Makes a throwaway system account, runs a callable in a forked child that has switched to it, and
 * talks to a loopback port over short-lived TCP connections. The account's ids go from the
 * constructor to run_as, which does not check them, so a caller must look at unavailable() first:
 * without an account both ids stay 0, which is root. The callable's text comes back through a pipe
 * and failures come back as marker strings, not exceptions. keep_trying is a timed loop over
 * exchange and relies on its "<not connected>" marker to stop early.
 */
#include "support/other_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace corvane::testing {

namespace {

// useradd and userdel refuse while another one holds the user database
// (other test programs run at the same time), so they are retried.
bool run_tool(const std::string& command) {
    // A command that keeps failing costs at least 50 x 100 ms = 5 seconds before this gives up.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

TemporaryUser::TemporaryUser() {
    if (geteuid() != 0) {
        unavailable_ = "making a second user needs root";
        return;
    }
    if (access("/usr/sbin/useradd", X_OK) != 0) {
        unavailable_ = "useradd is not installed";
        return;
    }
    static std::atomic<int> counter{0};
    // The process id keeps test programs running at the same time apart, the counter several users
    // within one program: process 4321 makes cvtest4321x0, then cvtest4321x1.
    name_ = "cvtest" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    if (!run_tool("/usr/sbin/useradd --system --no-create-home --shell /usr/sbin/nologin " +
                  name_)) {
        unavailable_ = "useradd could not make a user";
        // An empty name tells the destructor that there is no account to remove.
        name_.clear();
        return;
    }
    const passwd* entry = getpwnam(name_.c_str());
    if (entry == nullptr) {
        unavailable_ = "the new user cannot be found";
        // The name stays set here, so the destructor still runs userdel for the account that
        // useradd made.
        return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
}

TemporaryUser::~TemporaryUser() {
    if (!name_.empty()) run_tool("/usr/sbin/userdel " + name_);
}

std::string run_as(const TemporaryUser& user, const std::function<std::string()>& work) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return "<child failed>";
    const pid_t child = fork();
    if (child == 0) {
        // Only the pipe stays open: a listener inherited from the test would
        // keep taking connections after the test's server closed it.
        if (dup2(pipe_ends[1], 3) != 3 || close_range(4, ~0U, 0) != 0) _exit(2);
        // The descriptors from 4 up are closed by now, perhaps the pipe's first number too, so the
        // result goes through 3.
        pipe_ends[1] = 3;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0 ||
            geteuid() != user.uid()) {
            _exit(2);
        }
        const std::string result = work();
        const ssize_t written = write(pipe_ends[1], result.data(), result.size());
        // _exit skips the destructors and exit handlers copied from the parent, among them the one
        // that would delete the user. A short write gives status 3, which the parent reports as a
        // failed child.
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 3);
    }
    // While the parent holds a write end itself, its read loop would not see the end of the pipe.
    close(pipe_ends[1]);
    if (child < 0) {
        close(pipe_ends[0]);
        return "<child failed>";
    }
    std::string result;
    char buffer[4096];
    // The pipe is drained before waitpid: a result larger than the pipe's buffer would otherwise
    // leave the child stuck in write and the parent stuck waiting for it.
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        result.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return result;
}

std::string exchange(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "<no socket>";
    // The ten seconds apply to each recv, so a server that keeps sending small pieces can take
    // longer in total.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        answer = "<not connected>";
    } else {
        // A refused connection may already be closed; its failure shows below.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                answer.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EAGAIN) answer += "<timeout>";
            break;
        }
    }
    close(fd);
    return answer;
}

std::string keep_trying(int port, const std::vector<std::string>& requests,
                        std::chrono::milliseconds duration) {
    std::string answers;
    const auto until = std::chrono::steady_clock::now() + duration;
    // The time is checked between rounds only; a round that has begun sends its remaining requests
    // even past the deadline.
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& request : requests) {
            const std::string answer = exchange(port, request);
            // The server is gone: its port may soon be another program's.
            if (answer == "<not connected>") return answers;
            if (!answer.empty()) answers += answer + "\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return answers;
}

}  // namespace corvane::testing
