/*
 * Reads and sets environment variables and finds the user's folders and login name through the
 * wide Windows API, converting with widen and narrow at the edges. home_folder goes through
 * get_environment_variable, and user_data_folder through home_folder, so a change to USERPROFILE
 * reaches both.
 */
#include <windows.h>
// windows.h first: the other system headers need its types.

#include <lmcons.h>
#include <stdlib.h>
#include <userenv.h>

#include <vector>

#include "platform/environment.h"
#include "platform/os_error.h"

namespace corvane::platform {

std::optional<std::string> get_environment_variable(const std::string& name) {
    const std::wstring wide_name = detail::widen(name);
    std::vector<wchar_t> buffer(256);
    while (true) {
        // A successful call need not reset the error code, so an old one could make an empty value
        // look like a failure.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                     static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Zero is both "empty" and "failed"; the error code tells them apart.
            const DWORD error = GetLastError();
            if (error == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            if (error != ERROR_SUCCESS) {
                detail::throw_windows_error(
                    "Could not read the environment variable \"" + name + "\"", error);
            }
            return std::string();
        }
        // On success the length leaves out the terminating NUL; when the buffer is too small it is
        // the size needed, NUL included. A value of 300 characters returns 301, the buffer grows,
        // and the next call returns 300. The loop also covers a value that grows between two
        // calls.
        if (length < buffer.size()) return detail::narrow(std::wstring_view(buffer.data(), length));
        buffer.resize(length);
    }
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_name = detail::widen(name);
    const std::wstring wide_value = value ? detail::widen(*value) : std::wstring();
    // Keep the C runtime's copy in step for code that reads it with getenv.
    // The runtime cannot hold an empty value: "" removes the variable there,
    // and in the process too, so the process value is set afterwards.
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    // A null pointer removes the variable, while an empty string keeps it set with an empty value.
    if (!SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
        detail::throw_last_windows_error("Could not set the environment variable \"" + name + "\"");
    }
}

std::string home_folder() {
    if (auto profile = get_environment_variable("USERPROFILE"); profile && !profile->empty()) {
        return *profile;
    }
    // Without a usable USERPROFILE, the profile folder is asked for through the process token,
    // which is closed before the result is looked at.
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        wchar_t buffer[MAX_PATH * 2] = {};
        DWORD size = static_cast<DWORD>(std::size(buffer));
        const BOOL ok = GetUserProfileDirectoryW(token, buffer, &size);
        CloseHandle(token);
        if (ok) return detail::narrow(buffer);
    }
    throw SystemError("The home folder of the current user could not be found.");
}

std::string user_data_folder() {
    return home_folder();
}

std::string current_user_login_name() {
    wchar_t buffer[UNLEN + 1] = {};
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!GetUserNameW(buffer, &size)) {
        detail::throw_last_windows_error("Could not read the login name of the current user");
    }
    return detail::narrow(buffer);
}

std::string runtime_folder() {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
    // A length beyond the buffer is the size needed, not a path, so the buffer must not be read.
    if (length == 0 || length >= std::size(buffer)) {
        detail::throw_last_windows_error("Could not find the temporary folder of the current user");
    }
    std::wstring folder(buffer, length);
    // Stops at three characters so that a root such as "C:\" keeps its backslash; "C:\Temp\"
    // becomes "C:\Temp".
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    return detail::narrow(folder);
}

}  // namespace corvane::platform
