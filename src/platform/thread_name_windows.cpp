#include <windows.h>

#include "platform/os_error.h"
#include "platform/thread_name.h"

namespace corvane::platform {

void set_current_thread_name(std::string_view name) {
    // SetThreadDescription exists from Windows 10 1607 on and is missing from
    // older import libraries, so it is looked up at run time.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) {
        return;
    }
    const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description == nullptr) {
        return;
    }
    try {
        set_description(GetCurrentThread(), detail::widen(name).c_str());
    } catch (...) {
        // Not valid UTF-8: the thread stays unnamed.
    }
}

}  // namespace corvane::platform
