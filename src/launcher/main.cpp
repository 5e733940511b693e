// CorvaneLauncher's entry point. On Windows it is a GUI-subsystem program so
// that no console window opens at sign-in; it still shows nothing.
#include <string>
#include <vector>

#include "launcher/launcher.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/command_line.h"
#endif

namespace {

int run(const std::vector<std::string>& passed_through) {
    try {
        corvane::launcher::main(passed_through);
        return 0;
    } catch (...) {
        // Nothing to show and nobody to tell: just end with a failure code.
        return 1;
    }
}

}  // namespace

#ifdef _WIN32

namespace {

std::string to_utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // The arguments as the C runtime would split them, in UTF-8; the first
    // one is the launcher's own path.
    std::vector<std::string> arguments;
    try {
        arguments = corvane::platform::split_command_line(to_utf8(GetCommandLineW()));
    } catch (...) {
        return 1;
    }
    if (!arguments.empty()) {
        arguments.erase(arguments.begin());
    }
    return run(arguments);
}

#else

#include <signal.h>

namespace {

extern "C" void on_end_signal(int) {
    corvane::launcher::request_stop();
}

}  // namespace

int main(int argc, char** argv) {
    // The end of the session sends SIGTERM to the launcher and the main
    // program alike: the launcher waits for the program's own clean exit and
    // then ends with 0 instead of dying first or restarting it.
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

#endif
