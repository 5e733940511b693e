/*
 * Finds which user holds the client's end of an accepted IPv4 loopback connection. The kernel is
 * asked directly over a netlink socket first, and the /proc tables are searched only if that way
 * is unavailable. Both lookups fill the same SocketOwner and tell "no such socket" apart from
 * "could not ask", since only the latter justifies the second source. The final verdict is Same or
 * Other, never NotYetKnown, and whatever stays unclear becomes Other.
 */
#include "platform/loopback_peer_linux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/loopback_socket.h"

namespace corvane::platform::detail {

namespace {

// "0100007F": a 32-bit word of an address as /proc/net/tcp prints it.
std::string proc_net_word(std::uint32_t raw) {
    // Eight hex digits and the terminating null.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", raw);
    return text;
}

// "0100007F:1F90": the address's words in memory order, the port in host order.
std::string proc_net_endpoint(const sockaddr_in& address, bool as_ipv6) {
    std::string out;
    // ::ffff:a.b.c.d, the form a dual-stack client's socket has.
    if (as_ipv6) out = proc_net_word(0) + proc_net_word(0) + proc_net_word(htonl(0xFFFF));
    out += proc_net_word(address.sin_addr.s_addr);
    char port[5];
    std::snprintf(port, sizeof port, "%04X", ntohs(address.sin_port));
    return out + ":" + port;
}

}  // namespace

// Sends one request for exactly this connection and reads one datagram of answers. `owner` is
// written only when the result is Found.
Lookup owner_by_sock_diag(const sockaddr_in& peer, const sockaddr_in& local, SocketOwner& owner) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::Unavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The source is the client's end, because its socket is the one wanted. With the two ends
    // swapped the kernel would find our own accepted socket, which always belongs to us. Ports and
    // addresses stay in network order, as the request expects them.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // No cookie is known for the socket, so it is matched by addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Without an answer within a second recv fails, the loop below sees zero bytes and the result
    // stays Unavailable, so the caller goes on to /proc.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Lookup result = Lookup::Unavailable;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        const std::size_t received = got > 0 ? static_cast<std::size_t>(got) : 0;
        // The messages one after the other, each padded to NLMSG_ALIGNTO.
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + at);
            // A length below the header's own size could keep the loop from advancing, and one
            // beyond the received bytes would lead to reading past them.
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > received - at) break;
            // Stepped on before the message is judged, so that `continue` reaches the next one. A
            // length of 21 moves on by 24.
            at += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // ENOENT is a real answer: the kernel looked and has no such socket. Other errors
                // say nothing about the connection and leave the question to /proc.
                result = error->error == -ENOENT ? Lookup::Missing : Lookup::Unavailable;
                break;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The lookup falls back to a listener on the client's port, which is not the client.
            if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port ||
                found->idiag_state == TCP_LISTEN) {
                result = Lookup::Missing;
                break;
            }
            owner.uid = found->idiag_uid;
            owner.inode = found->idiag_inode;
            result = Lookup::Found;
            break;
        }
    }
    close(fd);
    return result;
}

// Compares endpoints as text, in the exact form the tables print. A client that reached us through
// a dual-stack socket is listed only in tcp6, under its mapped address, so both tables are
// searched.
Lookup owner_by_proc_net(const sockaddr_in& peer, const sockaddr_in& local, SocketOwner& owner) {
    bool readable = false;
    for (const bool ipv6 : {false, true}) {
        std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!table) continue;
        readable = true;
        const std::string own = proc_net_endpoint(peer, ipv6);
        const std::string other = proc_net_endpoint(local, ipv6);
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, own_column, other_column, state, queues, timer, retransmits;
            unsigned long uid = 0, timeout = 0, inode = 0;
            if (!(fields >> slot >> own_column >> other_column >> state >> queues >> timer >>
                  retransmits >> uid >> timeout >> inode)) {
                continue;
            }
            if (own_column != own || other_column != other) continue;
            owner.uid = static_cast<uid_t>(uid);
            owner.inode = inode;
            return Lookup::Found;
        }
    }
    // One readable table without the connection is enough for Missing; Unavailable means neither
    // could be opened.
    return readable ? Lookup::Missing : Lookup::Unavailable;
}

PeerUser peer_user(SocketHandle socket) {
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peer_length = sizeof peer;
    socklen_t local_length = sizeof local;
    const int fd = static_cast<int>(socket);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        peer.sin_family != AF_INET || local.sin_family != AF_INET) {
        return PeerUser::Other;
    }
    SocketOwner owner;
    Lookup found = owner_by_sock_diag(peer, local, owner);
    // Missing is final and is not asked again elsewhere.
    if (found == Lookup::Unavailable) found = owner_by_proc_net(peer, local, owner);
    // If this process runs as root, a leftover connection with uid 0 and inode 0 would match on
    // the uid alone; the inode test makes it Other.
    const bool same = found == Lookup::Found && owner.inode != 0 && owner.uid == geteuid();
    return same ? PeerUser::Same : PeerUser::Other;
}

}  // namespace corvane::platform::detail
