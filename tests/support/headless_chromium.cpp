/*
 * Starts a headless browser on a page and hands back the document it dumps. open forks the browser
 * into a process group of its own with standard output going to dom_file_; document then polls
 * until it exits and reads that file. pid_ links the steps: while it is positive, the destructor
 * still has a process to end.
 */
#include "support/headless_chromium.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/files.h"

namespace corvane::testing {

std::string find_chromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

HeadlessChromium::HeadlessChromium(std::string program, std::filesystem::path profile,
                                   std::filesystem::path dom_file)
    : program_(std::move(program)), profile_(std::move(profile)), dom_file_(std::move(dom_file)) {}

HeadlessChromium::~HeadlessChromium() {
    if (pid_ <= 0) return;
    // A negative id signals the whole group, so the browser's helper processes go too; waitpid
    // then collects the browser so that no zombie remains.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void HeadlessChromium::open(const std::string& url) {
    std::vector<std::string> args = {program_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_.string(),
                                     "--virtual-time-budget=15000",
                                     "--dump-dom"};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(url);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string dom = dom_file_.string();
    pid_ = fork();
    if (pid_ == 0) {
        // Parent and child both set the group, so it exists whichever runs first and a later kill
        // of the group finds it.
        setpgid(0, 0);
        if (!freopen(dom.c_str(), "w", stdout)) _exit(126);
        if (!freopen("/dev/null", "w", stderr)) _exit(126);
        execv(args[0].c_str(), argv.data());
        // _exit skips the exit handlers and stream buffers that the child inherited from the test
        // process.
        _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    setpgid(pid_, pid_);
}

std::string HeadlessChromium::document(std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        // With WNOHANG, waitpid returns 0 while the browser runs, so the file is read after the
        // exit, when the dump is finished.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            kill(-pid_, SIGKILL);  // helpers it may have left
            // Once collected, the id may be reused, so the destructor must not signal it.
            pid_ = -1;
            return read_file(dom_file_);
        }
    }
    // At the time limit the browser is left running; the destructor ends it.
    return {};
}

}  // namespace corvane::testing
