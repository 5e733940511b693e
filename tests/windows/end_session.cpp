// Test tool of the Windows product check: ends the user's session for one
// program the way Windows does at sign-out, which Wine's own tools cannot
// do for a program that shows no window. Every top-level window of the
// program's processes is sent WM_QUERYENDSESSION and then WM_ENDSESSION, and
// the processes get the given time to end on their own.
//   end_session <program file name, e.g. Corvane.exe> <seconds>
// Prints what happened; ends with 0 when every process answered yes and then
// ended on its own with exit code 0, else with a code and a line that says why.
#include <windows.h>
// windows.h before the tool help header.
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Target {
    DWORD pid = 0;
    HANDLE process = nullptr;
};

struct Search {
    const std::vector<Target>* targets = nullptr;
    std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    for (const Target& target : *search->targets) {
        if (target.pid == pid) search->windows.push_back(window);
    }
    return TRUE;
}

std::vector<Target> processes_named(const wchar_t* name) {
    std::vector<Target> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name) != 0) continue;
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     entry.th32ProcessID);
        if (process != nullptr) found.push_back({entry.th32ProcessID, process});
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: end_session <program file name> <seconds>\n", stderr);
        return 2;
    }
    const DWORD wait_ms = static_cast<DWORD>(_wtoi(argv[2])) * 1000;
    const std::vector<Target> targets = processes_named(argv[1]);
    if (targets.empty()) {
        std::printf("no running %ls\n", argv[1]);
        return 3;
    }
    Search search;
    search.targets = &targets;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
    if (search.windows.empty()) {
        std::printf("%ls has no top-level window, so the end of the session cannot reach it\n",
                    argv[1]);
        return 4;
    }
    // A program may end its work and exit while it is still being asked;
    // its windows are gone then, which is no failure.
    const auto ended = [&targets](HWND window) {
        DWORD pid = 0;
        if (!IsWindow(window) || GetWindowThreadProcessId(window, &pid) == 0) return true;
        for (const Target& target : targets) {
            if (target.pid == pid) return WaitForSingleObject(target.process, 0) == WAIT_OBJECT_0;
        }
        return true;
    };
    bool all_agree = true;
    std::size_t asked = 0;
    for (HWND window : search.windows) {
        if (ended(window)) continue;
        wchar_t name[128] = {};
        GetClassNameW(window, name, 128);
        DWORD_PTR answer = 0;
        if (SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                wait_ms, &answer)) {
            ++asked;
            if (answer == 0) all_agree = false;
        } else if (!ended(window)) {
            std::printf("its window of class %ls did not answer WM_QUERYENDSESSION in time\n",
                        name);
            return 5;
        }
    }
    std::printf("asked %zu of %zu window(s) of %zu process(es)%s\n", asked, search.windows.size(),
                targets.size(), all_agree ? "" : "; the program refused to end");
    for (HWND window : search.windows) {
        if (ended(window)) continue;
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(window, WM_ENDSESSION, all_agree ? TRUE : FALSE, ENDSESSION_LOGOFF,
                            SMTO_NORMAL, wait_ms, &ignored);
    }
    if (!all_agree) return 6;
    int status = 0;
    for (const Target& target : targets) {
        if (WaitForSingleObject(target.process, wait_ms) != WAIT_OBJECT_0) {
            std::printf("process %lu did not end on its own\n", target.pid);
            status = 7;
            continue;
        }
        DWORD code = 0;
        GetExitCodeProcess(target.process, &code);
        std::printf("process %lu ended with %lu\n", target.pid, code);
        if (code != 0) status = 8;
        CloseHandle(target.process);
    }
    return status;
}
