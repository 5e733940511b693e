#pragma once

// Internal to the platform layer on Windows: which user a process runs as,
// for the loopback checks that trust only the user's own processes.

#include <windows.h>

#include <memory>

namespace corvane::platform::detail {

// The user SID of a process's token; empty when the token cannot be read.
class ProcessUser {
public:
    static ProcessUser of_process(HANDLE process);

    explicit operator bool() const { return data_ != nullptr; }
    bool same_user_as(const ProcessUser& other) const;

private:
    std::unique_ptr<unsigned char[]> data_;
};

// Whether process `pid` runs as `ours`, the current process's user. The
// current process always does; pid 0 (no process) and a process that cannot
// be opened, typically another user's, do not.
bool runs_as_our_user(DWORD pid, const ProcessUser& ours);
// The same, reading the current process's user first.
bool runs_as_our_user(DWORD pid);

}  // namespace corvane::platform::detail
