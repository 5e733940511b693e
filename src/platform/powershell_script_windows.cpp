/*
 * Asks Windows for its system folder and returns it as UTF-8.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/powershell_script.h"

namespace corvane::platform::detail {

std::string system_folder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    // A result above MAX_PATH is the buffer size needed, not the length of a text that was stored.
    if (length == 0 || length > MAX_PATH) {
        throw_last_windows_error("Could not find the Windows system folder");
    }
    return narrow(std::wstring_view(buffer, length));
}

}  // namespace corvane::platform::detail
