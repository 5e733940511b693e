/*
 * Cuts one client connection from inside the server process, for a server that doesn't hand out
 * its sockets. It walks the process's open descriptors in /proc/self/fd, compares both addresses
 * of each socket with the wanted connection, and shuts down the first match.
 */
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

#include "connection_match.h"

namespace corvane::emulator {

namespace {

bool is_connection(int fd, int local_port, const std::string& peer_address, int peer_port) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
    // A listening socket has the same local port but no peer, so it fails here and is left alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
    return detail::is_connection(local, peer, local_port, peer_address, peer_port);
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
        // Skips "." and "..", which are no numbers, and the descriptor that this listing itself
        // holds open.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir.get())) continue;
        if (!is_connection(static_cast<int>(fd), local_port, peer_address, peer_port)) continue;
        // Linger 0 turns the server's later close into a reset; shutting
        // down now makes sure no response byte leaves.
        linger abort_on_close{1, 0};
        setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &abort_on_close,
                   sizeof abort_on_close);
        // The descriptor is not closed here: its owner still closes it, and a number freed early
        // could by then belong to another file.
        shutdown(static_cast<int>(fd), SHUT_RDWR);
        return true;
    }
    return false;
}

}  // namespace corvane::emulator
