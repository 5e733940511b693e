#include <windows.h>

#include <stdexcept>
#include <vector>

#include "platform/os_error.h"
#include "platform/run_value.h"

namespace corvane::platform {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// An empty name would address the key's default value, and the registry
// reads names only up to a NUL, which would address another value.
void check_name(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        throw std::invalid_argument("The sign-in start entry name \"" + std::string(name.c_str()) +
                                    "\" is empty or holds a NUL character.");
    }
}

class RunKey {
public:
    // Nothing is opened when the key does not exist and `missing_ok` is set.
    RunKey(REGSAM access, bool missing_ok, const std::string& action) {
        const LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, access, &key_);
        if (result == ERROR_SUCCESS) return;
        key_ = nullptr;
        if (result == ERROR_FILE_NOT_FOUND && missing_ok) return;
        detail::throw_windows_error(action, static_cast<DWORD>(result));
    }
    ~RunKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    RunKey(const RunKey&) = delete;
    RunKey& operator=(const RunKey&) = delete;

    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

std::optional<std::string> read_run_value(const std::string& name) {
    check_name(name);
    const std::string action = "Could not read the sign-in start entry \"" + name + "\"";
    const std::wstring value_name = detail::widen(name);
    RunKey key(KEY_QUERY_VALUE, true, action);
    if (key.get() == nullptr) return std::nullopt;
    std::vector<BYTE> data(512);
    while (true) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size());
        const LONG result =
            RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, data.data(), &size);
        if (result == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (result == ERROR_MORE_DATA) {
            data.resize(size + sizeof(wchar_t));
            continue;
        }
        if (result != ERROR_SUCCESS)
            detail::throw_windows_error(action, static_cast<DWORD>(result));
        // Another program's value of another type is not a command.
        if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        // The stored terminator is optional, and there may be more than one.
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return detail::narrow(text);
    }
}

void set_run_value(const std::string& name, const std::string& command) {
    check_name(name);
    if (command.find('\0') != std::string::npos) {
        // A REG_SZ value ends at its first NUL: the rest would be lost.
        throw std::invalid_argument("The sign-in start command for \"" + name +
                                    "\" cannot hold a NUL character.");
    }
    const std::string action = "Could not save the sign-in start entry \"" + name + "\"";
    const std::wstring value_name = detail::widen(name);
    const std::wstring data = detail::widen(command);
    RunKey key(KEY_SET_VALUE, false, action);
    const DWORD size = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LONG result = RegSetValueExW(key.get(), value_name.c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(data.c_str()), size);
    if (result != ERROR_SUCCESS) detail::throw_windows_error(action, static_cast<DWORD>(result));
}

void delete_run_value(const std::string& name) {
    check_name(name);
    const std::string action = "Could not remove the sign-in start entry \"" + name + "\"";
    const std::wstring value_name = detail::widen(name);
    // Without the key there is no value to remove.
    RunKey key(KEY_SET_VALUE, true, action);
    if (key.get() == nullptr) return;
    const LONG result = RegDeleteValueW(key.get(), value_name.c_str());
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        detail::throw_windows_error(action, static_cast<DWORD>(result));
    }
}

}  // namespace corvane::platform
