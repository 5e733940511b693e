#include <windows.h>

#include "platform/instance_lock.h"
#include "platform/os_error.h"

namespace corvane::platform {
InstanceLock::InstanceLock(const std::string& name) {
    detail::check_lock_name(name);
    const std::wstring wide_name = L"Local\\" + detail::widen(name);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide_name.c_str());
    const DWORD error = GetLastError();
    if (mutex == nullptr) {
        // A mutex of that name made under other security: someone holds it.
        if (error == ERROR_ACCESS_DENIED) return;
        detail::throw_windows_error("Could not create the lock \"" + name + "\"", error);
    }
    if (error == ERROR_ALREADY_EXISTS) {
        // Keeping this handle would keep the mutex alive after its holder ends.
        CloseHandle(mutex);
        return;
    }
    handle_ = mutex;
    acquired_ = true;
}

InstanceLock::~InstanceLock() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace corvane::platform
