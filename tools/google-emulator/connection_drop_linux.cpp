#include "connection_drop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace corvane::emulator {

namespace {

bool address_of(const sockaddr_storage& storage, std::string& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    address = text;
    return true;
}

bool is_connection(int fd, int local_port, const std::string& peer_address, int peer_port) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
    std::string local_text, peer_text;
    int local_found = 0, peer_found = 0;
    if (!address_of(local, local_text, local_found) || !address_of(peer, peer_text, peer_found)) {
        return false;
    }
    return local_found == local_port && peer_found == peer_port && peer_text == peer_address;
}

}  // namespace

void block_broken_pipe_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool drop_connection(int local_port, const std::string& peer_address, int peer_port) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), &closedir);
    if (!dir) return false;
    while (dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir.get())) continue;
        if (!is_connection(static_cast<int>(fd), local_port, peer_address, peer_port)) continue;
        // Linger 0 turns the server's later close into a reset; shutting
        // down now makes sure no response byte leaves.
        linger abort_on_close{1, 0};
        setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &abort_on_close,
                   sizeof abort_on_close);
        shutdown(static_cast<int>(fd), SHUT_RDWR);
        return true;
    }
    return false;
}

}  // namespace corvane::emulator
