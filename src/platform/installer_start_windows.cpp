#include <windows.h>

#include <algorithm>

#include "platform/installer_start.h"
#include "platform/os_error.h"
#include "platform/powershell_script.h"

namespace corvane::platform {

HeldInstaller::HeldInstaller(const std::string& path)
    : path_(path), native_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    // Read sharing only: while this handle (or the waiter's copy) is open,
    // nobody can open the file for writing, or rename or delete it.
    const HANDLE handle = CreateFileW(detail::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        detail::throw_last_windows_error("Could not open the update installer " + path);
    }
    native_ = reinterpret_cast<std::intptr_t>(handle);
}

HeldInstaller::~HeldInstaller() {
    const HANDLE handle = reinterpret_cast<HANDLE>(native_);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

std::size_t HeldInstaller::read(char* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(native_), buffer, wanted, &got, nullptr)) {
        detail::throw_last_windows_error("Could not read the update installer " + path_);
    }
    return got;
}

LaunchCommand installer_launch_command(const std::string& installer_path,
                                       const std::vector<std::int64_t>& process_ids) {
    return detail::windows_launch_command(detail::system_folder(), installer_path, process_ids);
}

LaunchCommand installer_launch_command(const HeldInstaller& installer,
                                       const std::vector<std::int64_t>& process_ids) {
    // The path cannot change hands while the file is held.
    return installer_launch_command(installer.path(), process_ids);
}

}  // namespace corvane::platform
