#pragma once

namespace corvane::platform {

// True when the loopback TCP port `port` (127.0.0.1, ::1 or any address) is
// listened on, and every listener on it is a socket of this process's user.
// Linux: the listening sockets' owners in /proc/net/tcp and tcp6. Windows:
// the listeners' owning processes run as this user's SID. False when that
// cannot be established.
bool loopback_port_served_by_current_user(int port) noexcept;

}  // namespace corvane::platform
