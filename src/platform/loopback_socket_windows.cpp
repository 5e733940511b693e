/*
 * Implements the server's socket calls on Winsock and finds the user behind a client through the
 * system's TCP table. Opening the listener starts Winsock, and the other calls rely on that, since
 * the sockets they work on come from it. To identify a client, the connection's two addresses are
 * matched to a table row, the row gives a process id, and the process is then compared with our
 * user. Winsock errors are reduced to the return codes the server acts on.
 */
#include <winsock2.h>
// winsock2.h before windows.h (pulled in by os_error.h).
#include <ws2tcpip.h>
// iphlpapi.h after the socket headers.
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/loopback_socket.h"
#include "platform/os_error.h"
#include "platform/process_user_windows.h"

namespace corvane::platform::detail {
namespace {

// If the start fails and throws, call_once does not count it as done, so the next listener tries
// again.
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

// A socket left blocking could stop the server's only thread, so callers give up a socket for
// which this fails.
bool set_non_blocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// The process holding the client's side of a connection we accepted: the
// table row whose own address is our peer and whose other end is us.
DWORD client_process(const sockaddr_in& peer, const sockaddr_in& local) {
    // Sized from the last call, so one call is usually enough (Wine builds
    // the table anew for each call, slowly).
    static std::atomic<DWORD> last_size{64 * 1024};
    // The size may be out of date by now. It is only a first guess, and the loop below corrects
    // it.
    std::vector<unsigned char> table(last_size.load());
    DWORD size = static_cast<DWORD>(table.size());
    DWORD result =
        GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    // A failed call leaves the needed size in `size`. With rows of 24 bytes, 100000 needed gives
    // 100000 + 50000 + 384 = 150384. After four retries the lookup gives up.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        // Room for the connections made meanwhile.
        table.resize(size + size / 2 + 16 * sizeof(MIB_TCPROW_OWNER_PID));
        size = static_cast<DWORD>(table.size());
        result =
            GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (result != NO_ERROR) return 0;
    // Keeps the enlarged size, margin included, for the next lookup. It is atomic because servers
    // on several threads share it.
    last_size = static_cast<DWORD>(table.size());
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    // A listening row has no other end, and one in TIME_WAIT belongs to a connection already over,
    // so neither can name the client.
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        // Ports are in network order in the low 16 bits.
        if (row.dwLocalAddr == peer.sin_addr.s_addr &&
            static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            row.dwRemoteAddr == local.sin_addr.s_addr &&
            static_cast<u_short>(row.dwRemotePort) == local.sin_port &&
            row.dwState != MIB_TCP_STATE_TIME_WAIT && row.dwState != MIB_TCP_STATE_LISTEN) {
            return row.dwOwningPid;
        }
    }
    // No client runs under process id 0, which leaves it free to mean "none found".
    return 0;
}

}  // namespace

// Both ends are needed, since the client's port alone could also appear in rows of other
// connections.
PeerUser peer_user(SocketHandle socket) {
    sockaddr_in peer{};
    sockaddr_in local{};
    int peer_length = sizeof peer;
    int local_length = sizeof local;
    if (getpeername(native(socket), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        getsockname(native(socket), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        peer.sin_family != AF_INET || local.sin_family != AF_INET) {
        return PeerUser::Other;
    }
    // No row, or none with a process: not known yet (Wine), or gone.
    const DWORD pid = client_process(peer, local);
    // A failed table read ends here as well. The server asks again after a short pause, but only
    // until the connection's deadline; if bytes are still waiting then, it is refused unread.
    if (pid == 0) return PeerUser::NotYetKnown;
    return runs_as_our_user(pid) ? PeerUser::Same : PeerUser::Other;
}

SocketHandle open_loopback_listener(int& port) {
    const std::string action = "Could not listen on the local address";
    // Must come before the first socket call, which fails until Winsock is started.
    start_winsock();
    // Child processes do not inherit the listener; one that did could keep the port in use after
    // we close it.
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
        // Read before closesocket, which may replace the last error.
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
            // A connection that cannot be made non-blocking is closed and the next one tried.
            if (set_non_blocking(socket)) return static_cast<SocketHandle>(socket);
            closesocket(socket);
            continue;
        }
        // The client reset its connection while it was still queued; others may be waiting behind
        // it.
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
    // Hang-ups and errors also set revents, without being asked for, so a closed connection wakes
    // the server. After a plain timeout they are all zero.
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = polls[i].revents != 0;
}

long bytes_waiting(SocketHandle socket) {
    u_long count = 0;
    if (ioctlsocket(native(socket), FIONREAD, &count) != 0) return -1;
    // A long has 32 bits here, so a count of 3000000000 would turn negative and look like a
    // failure. The cap of 1073741824 keeps it positive.
    return static_cast<long>(std::min<u_long>(count, 1UL << 30));
}

long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
    const int got =
        recv(native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (got >= 0) return got;
    // Having nothing to read yet is the normal case on a non-blocking socket and must stay
    // distinct from 0, the peer's close.
    return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

long send_some(SocketHandle socket, const char* data, std::size_t size) {
    // Winsock takes the length as an int, so a call offers at most 1 MiB. A 3 MiB answer needs at
    // least three calls, and send_answer continues from the count returned.
    const int put =
        send(native(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (put >= 0) return put;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -2;
}

void shut_down_sending(SocketHandle socket) {
    // Only sending ends. Receiving stays open, because the server still reads away what the client
    // sends after the final answer.
    shutdown(native(socket), SD_SEND);
}

void close_socket(SocketHandle socket) {
    // The handle must not be used afterwards, as the system may give the same value to a new
    // socket.
    closesocket(native(socket));
}

}  // namespace corvane::platform::detail
