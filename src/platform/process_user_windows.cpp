/*
 * Compares the user SIDs in process tokens to tell whether another process runs as the current
 * user; whatever cannot be opened or read counts as a different user.
 */
#include "platform/process_user_windows.h"

namespace corvane::platform::detail {

ProcessUser ProcessUser::of_process(HANDLE process) {
    ProcessUser user;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return user;
    DWORD size = 0;
    // The first call only asks for the size. The buffer holds TOKEN_USER and the SID it points to,
    // so both live and die together.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size >= sizeof(TOKEN_USER)) {
        user.data_ = std::make_unique<unsigned char[]>(size);
        if (!GetTokenInformation(token, TokenUser, user.data_.get(), size, &size)) {
            user.data_.reset();
        }
    }
    CloseHandle(token);
    return user;
}

bool ProcessUser::same_user_as(const ProcessUser& other) const {
    // An empty user matches nobody, not even another empty one.
    return data_ && other.data_ &&
           EqualSid(reinterpret_cast<const TOKEN_USER*>(data_.get())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(other.data_.get())->User.Sid);
}

bool runs_as_our_user(DWORD pid, const ProcessUser& ours) {
    if (pid == 0) return false;
    if (pid == GetCurrentProcessId()) return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;  // another user's process, typically
    const auto theirs = ProcessUser::of_process(process);
    CloseHandle(process);
    return ours.same_user_as(theirs);
}

bool runs_as_our_user(DWORD pid) {
    if (pid == GetCurrentProcessId()) return true;
    return runs_as_our_user(pid, ProcessUser::of_process(GetCurrentProcess()));
}

}  // namespace corvane::platform::detail
