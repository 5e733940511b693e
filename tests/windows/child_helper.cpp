// A small child program for the Windows process tests:
//   child_helper exit <code>              ends with that exit code
//   child_helper dump <file> <args...>    writes the arguments it received
//                                         (UTF-8, one per line) to <file>
//   child_helper print <text>             writes <text> to standard output
//   child_helper where <file>             writes the program's own path, as
//                                         the platform layer finds it, to <file>
//   child_helper env <name> [file]        writes the variable's value to
//                                         standard output, or to <file>
//   child_helper sleep <milliseconds>     waits that long, then ends with 0
//   child_helper fetch <port>             sends "from child\n\n" to
//                                         127.0.0.1:<port> and prints the answer
#include <winsock2.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <fstream>

#include "platform/process.h"

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

bool write_all(HANDLE handle, const std::string& text) {
    DWORD written = 0;
    return WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

}  // namespace

// One exchange with a local server, as another process of the same user.
int fetch(int port) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 110;
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 111;
    if (send(client, "from child\n\n", 12, 0) != 12) return 112;
    std::string answer;
    char buffer[512];
    for (int got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
    closesocket(client);
    return write_all(GetStdHandle(STD_OUTPUT_HANDLE), answer) ? 0 : 101;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"exit") return _wtoi(argv[2]);
    if (mode == L"sleep") {
        Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    if (mode == L"fetch") return fetch(_wtoi(argv[2]));
    if (mode == L"where") {
        std::ofstream(argv[2], std::ios::binary) << corvane::platform::current_executable_path();
        return 0;
    }
    if (mode == L"print") {
        return write_all(GetStdHandle(STD_OUTPUT_HANDLE), utf8(argv[2])) ? 0 : 101;
    }
    if (mode == L"env") {
        const wchar_t* value = _wgetenv(argv[2]);
        const std::string text = value != nullptr ? utf8(value) : "(unset)";
        if (argc < 4) return write_all(GetStdHandle(STD_OUTPUT_HANDLE), text) ? 0 : 101;
        const std::wstring final_name = argv[3];
        const std::wstring temporary = final_name + L".tmp";
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 102;
        const bool ok = write_all(file, text + "\n");
        CloseHandle(file);
        if (!ok) return 103;
        return MoveFileExW(temporary.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                             : 104;
    }
    if (mode == L"dump") {
        std::string text;
        for (int i = 3; i < argc; ++i) text += utf8(argv[i]) + "\n";
        // Written under another name first, so a reader never sees half of it.
        const std::wstring final_name = argv[2];
        const std::wstring temporary = final_name + L".tmp";
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 102;
        const bool ok = write_all(file, text);
        CloseHandle(file);
        if (!ok) return 103;
        return MoveFileExW(temporary.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                             : 104;
    }
    return 100;
}
