// Plays Windows PowerShell for the two scripts the program hands it, in a
// Wine prefix whose own powershell.exe runs no script at all (it ends at once
// with 0 and writes nothing). Never shipped: the test scripts put it in place
// of Wine's under System32\WindowsPowerShell\v1.0.
//
// It accepts only the exact command lines the program builds (the same
// functions make them here), so any other script fails loudly instead of
// being half understood:
// - the signature query: the file named by the installer path variable is
//   judged by WinVerifyTrust, as Get-AuthenticodeSignature does, and the
//   answer is written in the query's three lines;
// - the hand-over: it waits for the listed processes to end, then starts the
//   installer from its own folder through the shell.
// With --install-under-wine it copies itself over Wine's powershell.exe, and
// refuses to on a Windows that is not Wine.
#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/authenticode.h"
#include "platform/environment.h"
#include "platform/installer_start.h"
#include "platform/os_error.h"
#include "platform/powershell_script.h"

using namespace corvane::platform;

namespace {

std::string base64(const std::string& bytes) {
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                               static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) text += letters[(value >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        text += letters[(value >> 18) & 63];
        text += letters[(value >> 12) & 63];
        text += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8);
        for (int shift : {18, 12, 6}) text += letters[(value >> shift) & 63];
        text += '=';
    }
    return text;
}

// The names of PowerShell's signature status for WinVerifyTrust's answers.
const char* status_name(LONG result) {
    switch (result) {
        case ERROR_SUCCESS:
            return "Valid";
        case TRUST_E_NOSIGNATURE:
            return "NotSigned";
        case TRUST_E_BAD_DIGEST:
            return "HashMismatch";
        case TRUST_E_SUBJECT_FORM_UNKNOWN:
            return "NotSupportedFileFormat";
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
        case TRUST_E_EXPLICIT_DISTRUST:
        case CERT_E_UNTRUSTEDTESTROOT:
            return "NotTrusted";
        default:
            return "UnknownError";
    }
}

int answer_signature_query() {
    const auto path = get_environment_variable(std::string(detail::INSTALLER_PATH_VARIABLE));
    if (!path) {
        std::fputs("No installer path in the environment.\n", stderr);
        return 1;
    }
    const std::wstring wide = detail::widen(*path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    std::string subject;
    std::string subject_der;
    if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        CRYPT_PROVIDER_CERT* certificate =
            signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (certificate != nullptr && certificate->pCert != nullptr) {
            const CERT_NAME_BLOB& name = certificate->pCert->pCertInfo->Subject;
            subject_der.assign(reinterpret_cast<const char*>(name.pbData), name.cbData);
            // The text form of a certificate's Subject: most specific part first.
            const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
            const DWORD size = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name),
                                              flags, nullptr, 0);
            std::wstring text(size, L'\0');
            CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), flags,
                           text.data(), size);
            if (!text.empty() && text.back() == L'\0') text.pop_back();
            subject = detail::narrow(text);
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    const std::string answer = std::string(status_name(result)) + "\n" + base64(subject) + "\n" +
                               base64(subject_der) + "\n";
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}

// Waits for every process that still exists, then starts the installer as
// the shell would, from its own folder.
int hand_over(const std::vector<std::int64_t>& ids) {
    std::vector<HANDLE> processes;
    for (std::int64_t id : ids) {
        if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id))) {
            processes.push_back(process);
        }
    }
    for (HANDLE process : processes) {
        WaitForSingleObject(process, INSTALLER_WAIT_SECONDS * 1000);
        CloseHandle(process);
    }
    const auto path = get_environment_variable(std::string(detail::INSTALLER_PATH_VARIABLE));
    if (!path) {
        std::fputs("No installer path in the environment.\n", stderr);
        return 1;
    }
    const std::wstring file = detail::widen(*path);
    const std::wstring folder = file.substr(0, file.find_last_of(L"\\/"));
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOASYNC;
    start.lpFile = file.c_str();
    start.lpDirectory = folder.c_str();
    start.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&start)) {
        std::fprintf(stderr, "Could not start the installer: error %lu\n", GetLastError());
        return 1;
    }
    return 0;
}

// The ids of the hand-over script's "Get-Process -Id 12, 40)".
std::vector<std::int64_t> listed_ids(const std::string& script) {
    std::vector<std::int64_t> ids;
    const std::string marker = "Get-Process -Id ";
    const std::size_t start = script.find(marker);
    if (start == std::string::npos) return ids;
    const std::size_t end = script.find(')', start);
    std::string list = script.substr(start + marker.size(), end - start - marker.size());
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? comma : comma - at);
        try {
            ids.push_back(std::stoll(item));
        } catch (const std::exception&) {
            return {};
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return ids;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int install_under_wine() {
    if (!running_under_wine()) {
        std::fputs("Not under Wine: this Windows has a PowerShell of its own.\n", stderr);
        return 1;
    }
    wchar_t self[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return 1;
    const std::wstring target = detail::widen(detail::powershell_path(detail::system_folder()));
    if (!CopyFileW(self, target.c_str(), FALSE)) {
        std::fprintf(stderr, "Could not replace %s: error %lu\n", detail::narrow(target).c_str(),
                     GetLastError());
        return 1;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(detail::narrow(argv[i]));
    if (arguments.size() == 2 && arguments[1] == "--install-under-wine")
        return install_under_wine();
    const std::string folder = detail::system_folder();
    auto same_options = [&arguments](const std::vector<std::string>& command) {
        // The program's path in argv[0] is as the caller spelled it.
        return command.size() == arguments.size() &&
               std::equal(command.begin() + 1, command.end(), arguments.begin() + 1);
    };
    if (same_options(detail::windows_signature_command(folder))) return answer_signature_query();

    if (!arguments.empty()) {
        const std::vector<std::int64_t> ids = listed_ids(arguments.back());
        const auto path = get_environment_variable(std::string(detail::INSTALLER_PATH_VARIABLE));
        if (!ids.empty() && path &&
            same_options(detail::windows_launch_command(folder, *path, ids).arguments)) {
            return hand_over(ids);
        }
    }
    std::fputs(
        "This test stand-in for PowerShell runs only the program's signature query "
        "and its installer hand-over.\n",
        stderr);
    return 1;
}
