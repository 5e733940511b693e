/*
 * Checks that the listeners on a port run as this process's user, going by the process id the
 * system keeps for each. The helper fetches one address family's listeners as a raw buffer, and
 * the public function reads that buffer as a row count followed by rows. A single foreign listener
 * decides the answer at once, while a match only counts once the rest have been looked at.
 */
#include <winsock2.h>
// winsock2.h before windows.h.
#include <ws2tcpip.h>
// iphlpapi.h after the socket headers.
#include <iphlpapi.h>

#include <vector>

#include "platform/loopback_owner.h"
#include "platform/process_user_windows.h"

namespace corvane::platform {
namespace {

// The listeners' table of one address family, or empty when it cannot be read.
std::vector<unsigned char> listeners(ULONG family) {
    DWORD size = 0;
    std::vector<unsigned char> table;
    DWORD result =
        GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        // The failed call left the needed size in `size`. Listeners may appear before the next
        // call, hence the 4096 bytes of slack: 500 needed gives a buffer of 4596.
        table.resize(size + 4096);
        size = static_cast<DWORD>(table.size());
        result = GetExtendedTcpTable(table.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR) table.clear();
    return table;
}

}  // namespace

bool loopback_port_served_by_current_user(int port) noexcept {
    if (port <= 0 || port > 65535) return false;
    try {
        const auto user = detail::ProcessUser::of_process(GetCurrentProcess());
        if (!user) return false;
        // The table holds ports in network order, so the wanted port is converted once instead of
        // converting each row's.
        const u_short wanted = htons(static_cast<u_short>(port));
        bool served = false;
        // Any listener of another user on the port may be the one that answers.
        const auto v4 = listeners(AF_INET);
        // A table that was read holds at least its row count, so an empty one means failure, not
        // that nobody listens.
        if (v4.empty()) return false;
        const auto* rows4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < rows4->dwNumEntries; ++i) {
            if (static_cast<u_short>(rows4->table[i].dwLocalPort) != wanted) continue;
            if (!detail::runs_as_our_user(rows4->table[i].dwOwningPid, user)) return false;
            served = true;
        }
        const auto v6 = listeners(AF_INET6);
        if (!v6.empty()) {
            const auto* rows6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
            for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
                if (static_cast<u_short>(rows6->table[i].dwLocalPort) != wanted) continue;
                if (!detail::runs_as_our_user(rows6->table[i].dwOwningPid, user)) return false;
                served = true;
            }
        }
        return served;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane::platform
