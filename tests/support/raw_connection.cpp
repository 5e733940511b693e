/*
 * Opens one TCP connection to the loopback address and passes bytes through it unchanged, with the
 * Winsock and POSIX differences kept in small helpers. A failed socket or connect does not throw
 * but leaves socket_ at NO_SOCKET; sending, receiving and polling check connected() first and then
 * return false or empty text. The socket stays open until the destructor, even after receive_all
 * has seen the server close.
 */
#include "support/raw_connection.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>

namespace corvane::testing {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr int NO_SIGNAL = 0;  // a closed peer is an error, never a signal

void close_socket(Socket socket) {
    closesocket(socket);
}

void start_sockets() {
    static std::once_flag once;
    // Winsock must be started before the process makes its first socket; call_once keeps that to
    // one start even when several threads connect.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}
#else
using Socket = int;
constexpr int NO_SIGNAL = MSG_NOSIGNAL;

void close_socket(Socket socket) {
    ::close(socket);
}

void start_sockets() {}
#endif

Socket as_socket(std::intptr_t value) {
    return static_cast<Socket>(value);
}

}  // namespace

RawConnection::RawConnection(int port, std::chrono::seconds receive_wait) {
    start_sockets();
    const Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    if (socket == INVALID_SOCKET) return;
#else
    if (socket < 0) return;
#endif
    // Stored before the next call because set_receive_timeout works on socket_.
    socket_ = static_cast<std::intptr_t>(socket);
    set_receive_timeout(receive_wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(socket);
        // Without this reset the destructor would close the same handle a second time.
        socket_ = NO_SOCKET;
    }
}

RawConnection::~RawConnection() {
    if (connected()) close_socket(as_socket(socket_));
}

void RawConnection::set_receive_timeout(std::chrono::seconds wait) {
#ifdef _WIN32
    // Winsock takes the wait as milliseconds in a DWORD, so 5 seconds become 5000; POSIX takes a
    // timeval.
    const DWORD timeout = static_cast<DWORD>(wait.count() * 1000);
    setsockopt(as_socket(socket_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
#else
    timeval timeout{static_cast<time_t>(wait.count()), 0};
    setsockopt(as_socket(socket_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
}

bool RawConnection::send(std::string_view text) {
    if (!connected()) return false;
    const auto sent =
        ::send(as_socket(socket_), text.data(), static_cast<int>(text.size()), NO_SIGNAL);
    return sent >= 0 && static_cast<std::size_t>(sent) == text.size();
}

std::string RawConnection::receive_all() {
    std::string answer;
    char buffer[4096];
    while (connected()) {
        const auto got = ::recv(as_socket(socket_), buffer, sizeof buffer, 0);
        // What came before the silence is kept: "HTTP" and then nothing gives "HTTPTIMEOUT".
        if (got < 0) return answer + "TIMEOUT";
        if (got == 0) return answer;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

bool RawConnection::open_and_unanswered() {
    if (!connected()) return false;
    // Readable means an answer or the end came.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(socket_), &readable);
    timeval now{0, 0};
    // With a zero timeout select only polls, and 0 means nothing is ready. Waiting bytes are not
    // consumed, so receive_all can still read them.
    return select(static_cast<int>(socket_) + 1, &readable, nullptr, nullptr, &now) == 0;
}

}  // namespace corvane::testing
