#include <winsock2.h>
// winsock2.h before windows.h (pulled in by os_error.h).
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "platform/loopback_socket.h"
#include "platform/os_error.h"

namespace corvane::platform::detail {
namespace {

void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        // Stays started for the life of the process.
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            throw SystemError("Could not listen on the local address: networking is unavailable.");
        }
    });
}

SOCKET native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

bool set_non_blocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

SocketHandle open_loopback_listener(int& port) {
    const std::string action = "Could not listen on the local address";
    start_winsock();
    SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) throw_windows_error(action, WSAGetLastError());
    // No other program may bind the same port while we hold it.
    BOOL exclusive = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket, 64) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        !set_non_blocking(socket)) {
        const int error = WSAGetLastError();
        closesocket(socket);
        throw_windows_error(action, static_cast<DWORD>(error));
    }
    port = ntohs(address.sin_port);
    return static_cast<SocketHandle>(socket);
}

SocketHandle accept_connection(SocketHandle listener) {
    for (;;) {
        SOCKET socket = accept(native(listener), nullptr, nullptr);
        if (socket != INVALID_SOCKET) {
            if (set_non_blocking(socket)) return static_cast<SocketHandle>(socket);
            closesocket(socket);
            continue;
        }
        if (WSAGetLastError() == WSAECONNRESET) continue;
        return NO_SOCKET;
    }
}

void wait_for_sockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> polls;
    polls.reserve(sockets.size());
    for (const auto& wait : sockets) {
        WSAPOLLFD poll{};
        poll.fd = native(wait.socket);
        poll.events = static_cast<SHORT>(wait.want_write ? POLLWRNORM : POLLRDNORM);
        polls.push_back(poll);
    }
    const int result =
        WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), static_cast<INT>(timeout.count()));
    if (result == SOCKET_ERROR) {
        throw_windows_error("Could not wait for local connections",
                            static_cast<DWORD>(WSAGetLastError()));
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = polls[i].revents != 0;
}

long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
    const int got =
        recv(native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (got >= 0) return got;
    return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

long send_some(SocketHandle socket, const char* data, std::size_t size) {
    const int put =
        send(native(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (put >= 0) return put;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -2;
}

void close_socket(SocketHandle socket) {
    closesocket(native(socket));
}

}  // namespace corvane::platform::detail
