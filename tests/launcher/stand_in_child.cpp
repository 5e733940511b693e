// Stands in for the main program in launcher tests. It writes how it was
// started to the end of the file named by CORVANE_STAND_IN_RECORD, one item a
// line: "---", the parent's process id, the working folder, then each argument
// after the program path. It ends with the code in CORVANE_STAND_IN_EXIT_CODE (default 0).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

std::string to_utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

unsigned long parent_process_id() {
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    unsigned long parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

#endif

int record(const std::string& parent, const std::string& folder,
           const std::vector<std::string>& arguments, std::FILE* out, int exit_code) {
    if (out == nullptr) {
        return 99;
    }
    std::fprintf(out, "---\n%s\n%s\n", parent.c_str(), folder.c_str());
    for (const auto& argument : arguments) {
        std::fprintf(out, "%s\n", argument.c_str());
    }
    std::fclose(out);
    return exit_code;
}

}  // namespace

#ifdef _WIN32

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(to_utf8(argv[i]));
    }
    const wchar_t* code = _wgetenv(L"CORVANE_STAND_IN_EXIT_CODE");
    const wchar_t* file = _wgetenv(L"CORVANE_STAND_IN_RECORD");
    return record(std::to_string(parent_process_id()),
                  to_utf8(std::filesystem::current_path().wstring()), arguments,
                  file ? _wfopen(file, L"ab") : nullptr, code ? _wtoi(code) : 0);
}

#else

int main(int argc, char** argv) {
    const char* code = std::getenv("CORVANE_STAND_IN_EXIT_CODE");
    const char* file = std::getenv("CORVANE_STAND_IN_RECORD");
    return record(std::to_string(getppid()), std::filesystem::current_path().string(),
                  std::vector<std::string>(argv + 1, argv + argc),
                  file ? std::fopen(file, "ab") : nullptr, code ? std::atoi(code) : 0);
}

#endif
