#pragma once

// Internal to the platform layer on Linux: who holds the client's side of a
// loopback TCP connection. Two sources give the same answer: the kernel's
// socket diagnostics (sock_diag), and /proc/net/tcp and tcp6 where that is
// not available. Both are in this header so a test can compare them.

#include <netinet/in.h>
#include <sys/types.h>

namespace corvane::platform::detail {

// The owner of a TCP socket as the kernel records it: the user that made it
// and its inode, 0 when no process holds it any more (a connection in
// TIME_WAIT also reports user 0, which must not pass for root).
struct SocketOwner {
    uid_t uid = 0;
    unsigned long inode = 0;
};

enum class Lookup { Found, Missing, Unavailable };

// The socket whose own address is `peer` and whose other end is `local`:
// the client's side of a connection we accepted.
Lookup owner_by_sock_diag(const sockaddr_in& peer, const sockaddr_in& local, SocketOwner& owner);
Lookup owner_by_proc_net(const sockaddr_in& peer, const sockaddr_in& local, SocketOwner& owner);

}  // namespace corvane::platform::detail
