/*
 * Serves httplib connections under limits of its own for time and bytes. For each accepted socket
 * process_and_close_socket builds a ConnectionStream, lets httplib parse and answer one request
 * through it, and then closes the socket. Every wait goes through wait_for, which watches
 * stopping_, so a silent client cannot hold up the end of the server. The streams refer to the
 * server's limits_ and stopping_ and copy neither, so the server must outlive its connections.
 */
#include "core/net/loopback_http_server.h"

#include <algorithm>
#include <array>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;
// How often a waiting connection looks at the stop flag.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{100};

enum class Wait { Ready, TimedOut, Stopped };

Wait wait_for(socket_t sock, bool for_write, Clock::time_point until,
              const std::atomic<bool>& stopping) {
    while (true) {
        if (stopping) return Wait::Stopped;
        auto now = Clock::now();
        if (now >= until) return Wait::TimedOut;
        // With 250 ms left the polls last up to 100, 100 and 50 ms, so a stop is noticed after one
        // slice at most. Rounding up matters at the end: 0.4 ms cut to 0 would poll again and
        // again without waiting.
        auto slice = std::min<Clock::duration>(until - now, STOP_CHECK_INTERVAL);
        int timeout_ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
#ifdef _WIN32
        WSAPOLLFD entry{};
        entry.fd = sock;
        entry.events = for_write ? POLLWRNORM : POLLRDNORM;
        int ready = WSAPoll(&entry, 1, timeout_ms);
#else
        pollfd entry{};
        entry.fd = sock;
        entry.events = static_cast<short>(for_write ? POLLOUT : POLLIN);
        int ready = ::poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
#endif
        // A failed poll is reported as a time-out; the callers give up on everything but Ready.
        if (ready < 0) return Wait::TimedOut;
        if (ready > 0) return Wait::Ready;
    }
}

void close_socket(socket_t sock) {
#ifdef _WIN32
    closesocket(sock);
#else
    ::close(sock);
#endif
}

// One connection as httplib's request parser sees it: buffered reads that
// give up after the idle time, the request deadline, the byte budget or a stop.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const LoopbackServerLimits& limits,
                     const std::atomic<bool>& stopping)
        : sock_(sock),
          limits_(limits),
          stopping_(stopping),
          deadline_(Clock::now() + limits.request_deadline),
          budget_(limits.max_head_bytes + limits.max_body_bytes) {}

    bool is_readable() const override {
        // Bytes already in the buffer count as readable: the socket itself may have nothing more
        // to report.
        return offset_ < filled_ || wait_for(sock_, false, read_until(), stopping_) == Wait::Ready;
    }

    bool is_writable() const override {
        // Only the idle time bounds writing, so an answer may still be sent after the request
        // deadline has passed.
        return wait_for(sock_, true, Clock::now() + limits_.idle_timeout, stopping_) == Wait::Ready;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ == filled_) {
            if (budget_ == 0) return -1;
            if (wait_for(sock_, false, read_until(), stopping_) != Wait::Ready) return -1;
            // Never takes in more than the budget still allows. With a budget of 5000 the first
            // recv asks for 4096 bytes; if it gets them, the next asks for 904, and after those a
            // further read fails.
            auto want = std::min(buffer_.size(), budget_);
            auto got = ::recv(sock_, buffer_.data(), static_cast<int>(want), 0);
            if (got <= 0) return got < 0 ? -1 : 0;
            offset_ = 0;
            filled_ = static_cast<std::size_t>(got);
            budget_ -= filled_;
        }
        auto count = std::min(size, filled_ - offset_);
        std::copy_n(buffer_.data() + offset_, count, ptr);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
#ifdef _WIN32
        auto sent = ::send(sock_, ptr, static_cast<int>(size), 0);
#else
        auto sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
#endif
        return sent < 0 ? -1 : static_cast<ssize_t>(sent);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(false, ip, port);
    }
    socket_t socket() const override {
        return sock_;
    }

private:
    Clock::time_point read_until() const {
        // The idle time starts anew with each wait while the deadline stays fixed, so a client
        // that sends a byte now and then is still cut off.
        return std::min(deadline_, Clock::now() + limits_.idle_timeout);
    }

    void address_of(bool peer, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        int result = peer ? getpeername(sock_, raw, &length) : getsockname(sock_, raw, &length);
        // On failure ip and port keep what the caller put in them.
        if (result != 0) return;
        std::array<char, NI_MAXHOST> host{};
        std::array<char, NI_MAXSERV> service{};
        if (getnameinfo(raw, length, host.data(), static_cast<socklen_t>(host.size()),
                        service.data(), static_cast<socklen_t>(service.size()),
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host.data();
            port = std::atoi(service.data());
        }
    }

    socket_t sock_;
    const LoopbackServerLimits& limits_;
    const std::atomic<bool>& stopping_;
    Clock::time_point deadline_;
    std::size_t budget_;
    std::array<char, 4096> buffer_{};
    // The unread bytes are those from offset_ up to filled_; when the two are equal, the next read
    // goes to the socket.
    std::size_t offset_ = 0;
    std::size_t filled_ = 0;
};

// Ends the answer with our side closed first and reads away what the client
// may still send (a body we refused unread), so the answer is not lost to a
// connection reset.
void close_gracefully(socket_t sock, const std::atomic<bool>& stopping) {
#ifdef _WIN32
    shutdown(sock, SD_SEND);
#else
    shutdown(sock, SHUT_WR);
#endif
    // One end time for the whole drain, not for each read; 256 KiB or a stop ends it sooner, so a
    // client that keeps sending cannot hold the worker.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    std::array<char, 4096> sink{};
    for (std::size_t drained = 0; drained < 256 * 1024;) {
        if (wait_for(sock, false, until, stopping) != Wait::Ready) break;
        auto got = ::recv(sock, sink.data(), static_cast<int>(sink.size()), 0);
        if (got <= 0) break;
        drained += static_cast<std::size_t>(got);
    }
    close_socket(sock);
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(const LoopbackServerLimits& limits) : limits_(limits) {
    // A pool of zero threads would accept connections and never serve them.
    const std::size_t workers = std::max<std::size_t>(1, limits_.workers);
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    set_keep_alive_max_count(1);
    set_payload_max_length(limits_.max_body_bytes);
    set_socket_options([](socket_t sock) {
#ifdef _WIN32
        // Nobody else may bind the same port and take the connections.
        BOOL exclusive = TRUE;
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof(exclusive));
#else
        // Programs started later (the browser) must not inherit the listener.
        fcntl(sock, F_SETFD, FD_CLOEXEC);
#endif
    });
}

void LoopbackHttpServer::stop_serving() {
    // The flag comes first because stop() alone does not reach the waits in ConnectionStream and
    // close_gracefully, which look only at stopping_.
    stopping_ = true;
    stop();
}

bool LoopbackHttpServer::process_and_close_socket(socket_t sock) {
#ifndef _WIN32
    fcntl(sock, F_SETFD, FD_CLOEXEC);
#endif
    if (!stopping_) {
        try {
            ConnectionStream stream(sock, limits_, stopping_);
            bool connection_closed = false;
            process_request(stream, true, connection_closed, nullptr);
        } catch (...) {
            // Nothing may leave a worker thread; the connection just ends.
        }
    }
    // Reached on every path, also after an exception or when the server was already stopping,
    // because the stream does not own the socket and this is where it gets closed.
    close_gracefully(sock, stopping_);
    return true;
}

}  // namespace corvane
