#include "connection_drop.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// Sorted after winsock2.h, which must come before windows.h.
#include <windows.h>

#include <cstdint>

#include "connection_match.h"

namespace corvane::emulator {

namespace {

bool is_connection(SOCKET socket, int local_port, const std::string& peer_address, int peer_port) {
    sockaddr_storage local{}, peer{};
    int local_length = sizeof local, peer_length = sizeof peer;
    // Any handle that is not a socket fails here with WSAENOTSOCK.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
    return detail::is_connection(local, peer, local_port, peer_address, peer_port);
}

}  // namespace

// Writing to a closed socket fails with an error on Windows; there is no
// signal to block.
void block_broken_pipe_signal() {}

bool drop_connection(int local_port, const std::string& peer_address, int peer_port) {
    // A socket is a handle of the process, and cpp-httplib hands its handler
    // none: walk the handle values (multiples of four, handed out from the
    // lowest free one) until a long run of them is unused. (Wine reports no
    // handle count to stop at.)
    constexpr int LAST_GAP = 4096;
    int gap = 0;
    for (std::uintptr_t value = 4; gap < LAST_GAP; value += 4) {
        DWORD flags = 0;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++gap;
            continue;
        }
        gap = 0;
        const auto socket = static_cast<SOCKET>(value);
        if (!is_connection(socket, local_port, peer_address, peer_port)) continue;
        // Linger 0 turns the server's later close into a reset; shutting
        // down now makes sure no response byte leaves.
        linger abort_on_close{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                   sizeof abort_on_close);
        shutdown(socket, SD_BOTH);
        return true;
    }
    return false;
}

}  // namespace corvane::emulator
