#pragma once

// Internal to the platform layer: the few socket calls that LoopbackServer
// needs, with one implementation per system. All sockets are non-blocking.

#include <chrono>
#include <cstdint>
#include <vector>

namespace corvane::platform::detail {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

// A listening socket on 127.0.0.1 at a free port. Throws SystemError.
SocketHandle open_loopback_listener(int& port);

// The next waiting connection, or NO_SOCKET when none waits.
SocketHandle accept_connection(SocketHandle listener);

// Who holds the other end of an accepted loopback connection: a process of
// this process's user, another one (anything that cannot be established
// counts as another), or not known yet (Wine learns which process holds a
// socket only once that process has used it; ask again shortly).
enum class PeerUser { Same, Other, NotYetKnown };
PeerUser peer_user(SocketHandle socket);

struct SocketWait {
    SocketHandle socket = NO_SOCKET;
    bool want_write = false;
    bool ready = false;  // readable (or writable when want_write), closed or failed
};

// Waits until one of the sockets is ready or `timeout` passes. Throws SystemError.
void wait_for_sockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout);

// Bytes that can be read now without reading them (0 also when the peer
// closed), -1 on failure.
long bytes_waiting(SocketHandle socket);

// Bytes received (> 0), 0 when the peer closed, -1 when nothing is there
// yet, -2 on failure.
long receive_some(SocketHandle socket, char* buffer, std::size_t size);

// Bytes sent (>= 0; 0 when the socket cannot take more now), -2 on failure.
long send_some(SocketHandle socket, const char* data, std::size_t size);

// Ends our sending side; the peer reads the end of the answer.
void shut_down_sending(SocketHandle socket);

void close_socket(SocketHandle socket);

}  // namespace corvane::platform::detail
