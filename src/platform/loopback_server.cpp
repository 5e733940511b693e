#include "platform/loopback_server.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/loopback_socket.h"

namespace corvane::platform {

using Clock = std::chrono::steady_clock;

namespace {

struct Connection {
    detail::SocketHandle socket = detail::NO_SOCKET;
    Clock::time_point deadline;
    std::string received;
    std::optional<std::string> answer;
    std::size_t sent = 0;
    bool finished = false;
};

}  // namespace

struct LoopbackServer::Impl {
    Limits limits;
    detail::SocketHandle listener = detail::NO_SOCKET;
    int port = 0;
    // In accept order, so the front is the oldest.
    std::vector<Connection> connections;

    ~Impl() {
        for (auto& connection : connections) detail::close_socket(connection.socket);
        if (listener != detail::NO_SOCKET) detail::close_socket(listener);
    }

    void send_answer(Connection& connection) {
        while (connection.sent < connection.answer->size()) {
            const long put =
                detail::send_some(connection.socket, connection.answer->data() + connection.sent,
                                  connection.answer->size() - connection.sent);
            if (put < 0) {
                connection.finished = true;
                return;
            }
            if (put == 0) return;  // the rest when the socket takes it
            connection.sent += static_cast<std::size_t>(put);
        }
        connection.finished = true;
    }

    void read_request(Connection& connection, const Responder& respond) {
        char buffer[4096];
        bool more = false;
        for (;;) {
            const long got = detail::receive_some(connection.socket, buffer, sizeof buffer);
            if (got == -1) break;
            if (got <= 0) {
                connection.finished = true;
                return;
            }
            connection.received.append(buffer, static_cast<std::size_t>(got));
            if (connection.received.size() > limits.max_request_bytes) {
                connection.finished = true;
                return;
            }
            more = true;
        }
        if (!more) return;
        connection.answer = respond(connection.received);
        if (!connection.answer) return;
        connection.deadline = Clock::now() + limits.request_deadline;
        send_answer(connection);
    }

    void accept_waiting() {
        for (;;) {
            const detail::SocketHandle socket = detail::accept_connection(listener);
            if (socket == detail::NO_SOCKET) return;
            if (connections.size() >= limits.max_connections) {
                detail::close_socket(connections.front().socket);
                connections.erase(connections.begin());
            }
            Connection connection;
            connection.socket = socket;
            connection.deadline = Clock::now() + limits.request_deadline;
            connections.push_back(std::move(connection));
        }
    }

    void drop_finished() {
        const auto now = Clock::now();
        std::erase_if(connections, [&](Connection& connection) {
            if (!connection.finished && connection.deadline > now) return false;
            detail::close_socket(connection.socket);
            return true;
        });
    }
};

LoopbackServer::LoopbackServer(Limits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    if (impl_->limits.max_connections == 0) impl_->limits.max_connections = 1;
    impl_->listener = detail::open_loopback_listener(impl_->port);
}

LoopbackServer::LoopbackServer() : LoopbackServer(Limits{}) {}

LoopbackServer::~LoopbackServer() = default;

int LoopbackServer::port() const {
    return impl_->port;
}

void LoopbackServer::serve(const Responder& respond, const std::function<bool()>& keep_going,
                           std::chrono::milliseconds tick) {
    Impl& impl = *impl_;
    std::vector<detail::SocketWait> waits;
    while (keep_going()) {
        impl.drop_finished();
        auto timeout = tick;
        const auto now = Clock::now();
        for (const auto& connection : impl.connections) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now);
            timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
        }
        waits.clear();
        waits.push_back({impl.listener, false, false});
        for (const auto& connection : impl.connections) {
            waits.push_back({connection.socket, connection.answer.has_value(), false});
        }
        detail::wait_for_sockets(waits, timeout);
        // The connections first: accepting may close the oldest of them.
        for (std::size_t i = 0; i < impl.connections.size(); ++i) {
            if (!waits[i + 1].ready) continue;
            Connection& connection = impl.connections[i];
            if (connection.answer) {
                impl.send_answer(connection);
            } else {
                impl.read_request(connection, respond);
            }
        }
        impl.drop_finished();
        if (waits[0].ready) impl.accept_waiting();
    }
}

}  // namespace corvane::platform
