#pragma once

// Whether a socket's two addresses are one given connection, for the
// connection drop of each system. Included after that system's socket
// headers (sockaddr_storage, inet_ntop, ntohs).
#include <string>

namespace corvane::emulator::detail {

inline bool address_of(const sockaddr_storage& storage, std::string& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        auto in = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
        inet_ntop(AF_INET, &in, text, sizeof text);
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    } else if (storage.ss_family == AF_INET6) {
        auto in6 = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
        inet_ntop(AF_INET6, &in6, text, sizeof text);
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    } else {
        return false;
    }
    address = text;
    return true;
}

// `local` and `peer` as getsockname and getpeername give them.
inline bool is_connection(const sockaddr_storage& local, const sockaddr_storage& peer,
                          int local_port, const std::string& peer_address, int peer_port) {
    std::string local_text, peer_text;
    int local_found = 0, peer_found = 0;
    if (!address_of(local, local_text, local_found) || !address_of(peer, peer_text, peer_found)) {
        return false;
    }
    return local_found == local_port && peer_found == peer_port && peer_text == peer_address;
}

}  // namespace corvane::emulator::detail
