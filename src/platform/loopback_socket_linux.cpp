/*
 * Implements the server's socket calls on POSIX sockets, accept4 and poll. Sockets are created
 * non-blocking, so the wait is the one place where the serving thread sleeps. Interrupted calls
 * are repeated here, and errno is turned into the small return codes by which the server decides
 * whether to wait, go on or drop a connection.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/loopback_socket.h"
#include "platform/os_error.h"

namespace corvane::platform::detail {

SocketHandle open_loopback_listener(int& port) {
    const std::string action = "Could not listen on the local address";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno(action, errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below reads back which one it took.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(fd);
        throw_errno(action, error);
    }
    port = ntohs(address.sin_port);
    return fd;
}

SocketHandle accept_connection(SocketHandle listener) {
    for (;;) {
        // Accepted sockets do not inherit the listener's non-blocking mode on Linux, so it is
        // asked for here.
        const int fd =
            accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // A connection that was reset before we took it is simply gone.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        return NO_SOCKET;
    }
}

// Poll takes a negative timeout as endless; serve clamps the time left to a deadline at zero.
void wait_for_sockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
    std::vector<pollfd> polls;
    polls.reserve(sockets.size());
    for (const auto& wait : sockets) {
        polls.push_back({static_cast<int>(wait.socket),
                         static_cast<short>(wait.want_write ? POLLOUT : POLLIN), 0});
    }
    int result = 0;
    do {
        result = poll(polls.data(), polls.size(), static_cast<int>(timeout.count()));
    } while (result < 0 && errno == EINTR);
    if (result < 0) throw_errno("Could not wait for local connections", errno);
    // Poll reports errors and hang-ups unasked, so a broken socket counts as ready too and the
    // next call on it finds out.
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = polls[i].revents != 0;
}

long bytes_waiting(SocketHandle socket) {
    int count = 0;
    return ioctl(static_cast<int>(socket), FIONREAD, &count) == 0 ? count : -1;
}

long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = recv(static_cast<int>(socket), buffer, size, 0);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        // The server keeps the connection on -1 and ends it on -2.
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

long send_some(SocketHandle socket, const char* data, std::size_t size) {
    for (;;) {
        // Writing to a connection the peer has closed would otherwise raise SIGPIPE, which by
        // default ends the process.
        const ssize_t put = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (put >= 0) return static_cast<long>(put);
        if (errno == EINTR) continue;
        // A full send buffer is no failure: send_answer keeps its offset and resumes when the
        // socket is writable.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -2;
    }
}

void shut_down_sending(SocketHandle socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

void close_socket(SocketHandle socket) {
    close(static_cast<int>(socket));
}

}  // namespace corvane::platform::detail
