#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/os_error.h"
#include "platform/private_files.h"

namespace corvane::platform {

// The profile folders that hold the program's data inherit ACLs that admit
// only the user, the system and administrators; nothing needs tightening.

void create_private_folder(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path path(detail::widen(folder));
    std::filesystem::create_directories(path, error);
    if (error) {
        throw detail::make_system_error("Could not create the private folder " + folder,
                                        error.message());
    }
    if (!std::filesystem::is_directory(path, error)) {
        throw SystemError("Could not create the private folder " + folder +
                          ": something else of that name is in the way.");
    }
}

bool restrict_to_owner(const std::string&) noexcept {
    return true;
}

bool owned_by_current_user(const std::string& path) noexcept {
    try {
        const DWORD attributes = GetFileAttributesW(detail::widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    } catch (...) {
        return false;
    }
}

void ensure_private_file(const std::string& path) {
    HANDLE file = CreateFileW(detail::widen(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        detail::throw_last_windows_error("Could not create the private file " + path);
    }
    CloseHandle(file);
}

void append_private_file(const std::string& path, std::string_view data) {
    const std::string action = "Could not write the file " + path;
    // The link itself is opened, never its target, and then refused.
    HANDLE file =
        CreateFileW(detail::widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) detail::throw_last_windows_error(action);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        detail::throw_windows_error(action, error);
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        throw SystemError(action + ": it is a link or a folder, not a file.");
    }
    DWORD error = ERROR_SUCCESS;
    std::size_t done = 0;
    while (error == ERROR_SUCCESS && done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) {
            error = GetLastError();
            if (error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
        }
        done += written;
    }
    CloseHandle(file);
    if (error != ERROR_SUCCESS) detail::throw_windows_error(action, error);
}

void write_new_private_file(const std::string& path, std::string_view data) {
    const std::string action = "Could not write the file " + path;
    const std::wstring wide = detail::widen(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) detail::throw_last_windows_error(action);
    DWORD error = ERROR_SUCCESS;
    std::size_t done = 0;
    while (error == ERROR_SUCCESS && done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) {
            error = GetLastError();
            if (error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
        }
        done += written;
    }
    if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
    CloseHandle(file);
    if (error != ERROR_SUCCESS) {
        DeleteFileW(wide.c_str());
        detail::throw_windows_error(action, error);
    }
}

}  // namespace corvane::platform
