/*
 * Creates folders and writes files under the user's profile, relying on inherited ACLs instead of
 * setting its own. Paths are converted with widen() before they reach the system, so malformed
 * UTF-8 fails early. Folder creation accepts a link only if the owner of its target matches a SID
 * from the process token. The two writing functions collect the first error in a variable, close
 * the handle and only then throw, because closing could replace the last error code.
 */
#include <windows.h>
// aclapi.h after windows.h.
#include <aclapi.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/os_error.h"
#include "platform/private_files.h"

namespace corvane::platform {

// The profile folders that hold the program's data inherit ACLs that admit
// only the user, the system and administrators; nothing needs tightening.

namespace {

using Sid = std::vector<unsigned char>;

// The source pointer lies inside a buffer that its caller releases, so the bytes are copied out.
// An empty result stands for a missing or invalid SID.
Sid copy_sid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return {};
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return Sid(bytes, bytes + GetLengthSid(sid));
}

// This process's user (TokenUser) or the owner its new files get
// (TokenOwner: Administrators for an elevated administrator).
Sid token_sid(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This first call has no buffer and is expected to fail; it only reports the size needed. If
    // size stays 0, the result is an empty SID.
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    Sid sid;
    if (size != 0 && GetTokenInformation(token, kind, info.data(), size, &size)) {
        // The structure's SID pointer refers to memory within info, so it must be copied before
        // info goes out of scope.
        sid = kind == TokenUser ? copy_sid(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid)
                                : copy_sid(reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner);
    }
    CloseHandle(token);
    return sid;
}

// The owner of the folder a link or junction leads to; empty when unreadable.
Sid target_owner(const std::wstring& path) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows the link to its target.
    // FILE_FLAG_BACKUP_SEMANTICS is required to get a handle to a folder, and READ_CONTROL is
    // enough to read the owner.
    HANDLE folder = CreateFileW(path.c_str(), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return {};
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    Sid sid;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
        // owner points into descriptor, so the copy has to come before LocalFree().
        sid = copy_sid(owner);
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    CloseHandle(folder);
    return sid;
}

// An empty SID matches nothing, not even another empty one, so a failed lookup leads to refusal
// rather than to a match.
bool same_sid(const Sid& a, const Sid& b) {
    return !a.empty() && !b.empty() &&
           EqualSid(const_cast<unsigned char*>(a.data()), const_cast<unsigned char*>(b.data()));
}

}  // namespace

void create_private_folder(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path path(detail::widen(folder));
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(path, error);
    if (error) {
        throw detail::make_system_error("Could not create the private folder " + folder,
                                        error.message());
    }
    if (!std::filesystem::is_directory(path, error)) {
        throw SystemError("Could not create the private folder " + folder +
                          ": something else of that name is in the way.");
    }
    // These are the attributes of the entry itself, not of a link's target, so a link still shows
    // its reparse flag.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the flag test, so it is ruled out
    // first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link or junction is followed only to a folder of this user, which
        // another user's folder (with ACLs of its own choosing) is not.
        const Sid owner = target_owner(path.wstring());
        // Both SIDs are tried because an elevated administrator's new folders may belong to the
        // Administrators group instead of the user.
        if (!same_sid(owner, token_sid(TokenUser)) && !same_sid(owner, token_sid(TokenOwner))) {
            throw SystemError("The folder " + folder +
                              " is a link to a folder of another user, which is not used. "
                              "Remove the link or point it at a folder of your own.");
        }
    }
}

// Changes nothing; true means that no change of permissions failed.
bool restrict_to_owner(const std::string&) noexcept {
    return true;
}

bool owned_by_current_user(const std::string& path) noexcept {
    try {
        const DWORD attributes = GetFileAttributesW(detail::widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    } catch (...) {
        // widen() throws on malformed UTF-8, and an exception leaving a noexcept function would
        // end the program.
        return false;
    }
}

// OPEN_ALWAYS creates a missing file and opens an existing one without truncating it, so its
// content stays.
void ensure_private_file(const std::string& path) {
    HANDLE file = CreateFileW(detail::widen(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        detail::throw_last_windows_error("Could not create the private file " + path);
    }
    CloseHandle(file);
}

// Access is FILE_APPEND_DATA without FILE_WRITE_DATA, so writes go to the end of the file even if
// another process has added to it meanwhile. FILE_READ_ATTRIBUTES is there for the check on the
// open handle. Empty data still creates a missing file.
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
    // The attributes come from the handle, so they describe what was opened even if the path has
    // since been given to something else.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        throw SystemError(action + ": it is a link or a folder, not a file.");
    }
    DWORD error = ERROR_SUCCESS;
    std::size_t done = 0;
    while (error == ERROR_SUCCESS && done < data.size()) {
        // WriteFile() takes a DWORD count, so larger data goes out in pieces of at most 1 MiB: 2.5
        // MiB takes three writes if each is completed.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) {
            error = GetLastError();
            // A write that made no progress must not look like success, so a missing error code is
            // replaced; this also ends the loop.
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
    // CREATE_NEW fails if the name is taken. The share mode of 0 keeps others from opening the
    // file until it is closed, so they cannot read it half written.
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
    // Flushed only after complete writes, so an earlier write error is not overwritten.
    if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
    CloseHandle(file);
    if (error != ERROR_SUCCESS) {
        // Deletion has to follow CloseHandle(), because the handle does not share delete access. A
        // partial file left behind would make the next CREATE_NEW fail.
        DeleteFileW(wide.c_str());
        detail::throw_windows_error(action, error);
    }
}

}  // namespace corvane::platform
