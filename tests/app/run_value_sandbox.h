#pragma once

#include <QDir>
#include <QString>
#include <string>

#include "core/install/autostart.h"

#ifdef _WIN32
#include <windows.h>
// windows.h before the security descriptor text functions.
#include <sddl.h>
#endif

namespace corvane::testing {

// The program's sign-in start entry (platform/run_value.h) for this test
// program alone. Linux keeps it as a file under XDG_CONFIG_HOME, which each
// test points at a folder of its own. Windows keeps it in the current user's
// Run key, which every program of the Wine prefix shares (the core's
// autostart test writes it too); there the user's registry is redirected,
// for this process, to a scratch key that holds a Run key of its own.
class RunValueSandbox {
public:
    RunValueSandbox() {
#ifdef _WIN32
        scratch_path_ = L"Software\\Corvane-tests\\" + std::to_wstring(GetCurrentProcessId());
        if (RegCreateKeyExW(HKEY_CURRENT_USER, scratch_path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &scratch_, nullptr) != ERROR_SUCCESS ||
            RegOverridePredefKey(HKEY_CURRENT_USER, scratch_) != ERROR_SUCCESS) {
            qFatal("no scratch registry key for the sign-in start entry");
        }
        open_run_key();
#endif
    }
    ~RunValueSandbox() {
#ifdef _WIN32
        set_run_key_access(L"D:P(A;;KA;;;WD)");
        RegCloseKey(run_);
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegCloseKey(scratch_);
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_path_.c_str());
#endif
    }
    RunValueSandbox(const RunValueSandbox&) = delete;
    RunValueSandbox& operator=(const RunValueSandbox&) = delete;

    // No entry, and changes allowed.
    void clear() {
#ifdef _WIN32
        set_run_key_access(L"D:P(A;;KA;;;WD)");
        RegCloseKey(run_);
        RegDeleteTreeW(scratch_, RUN_KEY);
        open_run_key();
#else
        QDir(autostart_folder()).removeRecursively();
#endif
    }

    // Until clear(): the entry reads as it is, but can neither be written nor
    // removed. Linux: a folder where it belongs (even root cannot replace or
    // remove that as a file); Windows: a Run key that takes no changes.
    void refuse_changes() {
#ifdef _WIN32
        set_run_key_access(L"D:P(A;;KR;;;WD)");
#else
        const QString entry = autostart_folder() + QLatin1Char('/') +
                              QString::fromStdString(std::string(autostart::VALUE_NAME)) +
                              QStringLiteral(".desktop");
        if (!QDir().mkpath(entry + QStringLiteral("/inside"))) qFatal("cannot block the entry");
#endif
    }

private:
#ifdef _WIN32
    static constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

    void open_run_key() {
        if (RegCreateKeyExW(scratch_, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run_,
                            nullptr) != ERROR_SUCCESS) {
            qFatal("no scratch Run key");
        }
    }
    void set_run_key_access(const wchar_t* descriptor_text) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text, SDDL_REVISION_1,
                                                                  &descriptor, nullptr) ||
            RegSetKeySecurity(run_, DACL_SECURITY_INFORMATION, descriptor) != ERROR_SUCCESS) {
            qFatal("cannot change who may change the scratch Run key");
        }
        LocalFree(descriptor);
    }

    std::wstring scratch_path_;
    HKEY scratch_ = nullptr;
    HKEY run_ = nullptr;
#else
    static QString autostart_folder() {
        const QString config = QString::fromUtf8(qgetenv("XDG_CONFIG_HOME"));
        if (config.isEmpty()) qFatal("the test has no XDG_CONFIG_HOME of its own");
        return config + QStringLiteral("/autostart");
    }
#endif
};

}  // namespace corvane::testing
