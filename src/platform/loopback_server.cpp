#include "platform/loopback_server.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/loopback_socket.h"

namespace corvane::platform {

using Clock = std::chrono::steady_clock;

namespace {

// After its final answer a connection reads away what the client still
// sends (a body that was refused unread) for at most this long and this
// much, so that closing does not reset the connection under the answer.
constexpr std::chrono::milliseconds DRAIN_TIME{1000};
constexpr std::size_t DRAIN_BYTES = 256 * 1024;
// Accepts per turn of the loop, so a flood cannot keep it from the others.
constexpr int ACCEPTS_PER_TURN = 64;
// How soon a connection whose process is not known yet is asked about again.
constexpr std::chrono::milliseconds VERIFY_INTERVAL{10};

// Verifying: nothing read yet; whose process holds the client's side is
// asked once its first bytes are there (Wine can tell only from then on, and
// a client that never sends needs no answer). Then reading the request,
// sending the answer, and reading away what comes after it.
enum class Stage { Verifying, Reading, Answering, Draining };

struct Connection {
    detail::SocketHandle socket = detail::NO_SOCKET;
    Stage stage = Stage::Verifying;
    Clock::time_point deadline;
    Clock::time_point next_check;  // Verifying: not asked again before this
    std::string received;
    LoopbackServer::Answer answer;
    std::size_t sent = 0;
    std::size_t drained = 0;
    bool finished = false;
};

// Which connection a new one replaces when the cap is reached: the lowest
// rank goes first, the oldest among equals. A connection that has sent
// nothing is most likely an idle extra one (browsers open a few ahead).
int eviction_rank(const Connection& connection) {
    if (connection.stage == Stage::Draining) return 0;
    if (connection.stage == Stage::Verifying) return 1;
    if (connection.stage == Stage::Reading && connection.received.empty()) return 1;
    if (connection.stage == Stage::Reading) return 2;
    return 3;
}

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

    static void refuse(Connection& connection, const Handlers& handlers) {
        connection.finished = true;
        if (handlers.refused_other_user) handlers.refused_other_user();
    }

    void start_draining(Connection& connection) {
        detail::shut_down_sending(connection.socket);
        connection.stage = Stage::Draining;
        connection.deadline = std::min(connection.deadline, Clock::now() + DRAIN_TIME);
    }

    void send_answer(Connection& connection) {
        const std::string& bytes = connection.answer.bytes;
        while (connection.sent < bytes.size()) {
            const long put = detail::send_some(connection.socket, bytes.data() + connection.sent,
                                               bytes.size() - connection.sent);
            if (put < 0) {
                connection.finished = true;
                return;
            }
            if (put == 0) return;  // the rest when the socket takes it
            connection.sent += static_cast<std::size_t>(put);
        }
        if (connection.answer.final) {
            start_draining(connection);
        } else {
            connection.stage = Stage::Reading;
            connection.answer = {};
            connection.sent = 0;
        }
    }

    void drain(Connection& connection) {
        char buffer[4096];
        for (;;) {
            const long got = detail::receive_some(connection.socket, buffer, sizeof buffer);
            if (got == -1) return;
            connection.drained += got > 0 ? static_cast<std::size_t>(got) : 0;
            if (got <= 0 || connection.drained > DRAIN_BYTES) {
                connection.finished = true;
                return;
            }
        }
    }

    void read_request(Connection& connection, const Handlers& handlers) {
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
        std::optional<Answer> answer = handlers.respond(connection.received);
        if (!answer) return;
        connection.answer = std::move(*answer);
        connection.sent = 0;
        connection.stage = Stage::Answering;
        if (connection.answer.final) connection.deadline = Clock::now() + limits.request_deadline;
        send_answer(connection);
    }

    // A connection being verified that may have sent its first bytes;
    // `ready`: the wait said it has something (bytes, its end or a failure).
    void verify(Connection& connection, const Handlers& handlers, bool ready) {
        const long waiting = detail::bytes_waiting(connection.socket);
        if (waiting < 0 || (waiting == 0 && ready)) {
            // Closed (or failed) before sending anything: nothing to refuse.
            connection.finished = true;
            return;
        }
        if (waiting == 0) return;  // nothing yet
        switch (detail::peer_user(connection.socket)) {
            case detail::PeerUser::Same:
                connection.stage = Stage::Reading;
                read_request(connection, handlers);
                break;
            case detail::PeerUser::Other:
                refuse(connection, handlers);
                break;
            case detail::PeerUser::NotYetKnown:
                connection.next_check = Clock::now() + VERIFY_INTERVAL;
                break;
        }
    }

    void make_room(const Handlers& handlers) {
        // Bytes that came since the last turn count before choosing: a
        // connection that has sent its request is not idle.
        for (auto& connection : connections) {
            if (connection.stage == Stage::Verifying) verify(connection, handlers, false);
        }
        drop_finished(handlers);
        if (connections.size() < limits.max_connections) return;
        auto victim = connections.begin();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (eviction_rank(*it) < eviction_rank(*victim)) victim = it;
        }
        detail::close_socket(victim->socket);
        connections.erase(victim);
    }

    void accept_waiting(const Handlers& handlers) {
        for (int turn = 0; turn < ACCEPTS_PER_TURN; ++turn) {
            const detail::SocketHandle socket = detail::accept_connection(listener);
            if (socket == detail::NO_SOCKET) return;
            if (connections.size() >= limits.max_connections) make_room(handlers);
            Connection connection;
            connection.socket = socket;
            connection.deadline = Clock::now() + limits.request_deadline;
            connections.push_back(std::move(connection));
        }
    }

    void drop_finished(const Handlers& handlers) {
        const auto now = Clock::now();
        std::erase_if(connections, [&](Connection& connection) {
            if (!connection.finished && connection.deadline > now) return false;
            // Bytes sent by a process never known to be ours: refused unread.
            if (!connection.finished && connection.stage == Stage::Verifying &&
                detail::bytes_waiting(connection.socket) > 0) {
                refuse(connection, handlers);
            }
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

void LoopbackServer::serve(const Handlers& handlers, std::chrono::milliseconds tick) {
    Impl& impl = *impl_;
    std::vector<detail::SocketWait> waits;
    std::vector<std::size_t> waited;  // the connection of each wait after the listener's
    while (handlers.keep_going()) {
        impl.drop_finished(handlers);
        auto timeout = tick;
        const auto now = Clock::now();
        waits.clear();
        waited.clear();
        waits.push_back({impl.listener, false, false});
        for (std::size_t i = 0; i < impl.connections.size(); ++i) {
            const Connection& connection = impl.connections[i];
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now);
            timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
            // One whose process was not known is asked again later, not
            // woken for the bytes that are already there.
            if (connection.stage == Stage::Verifying && connection.next_check > now) {
                const auto again =
                    std::chrono::ceil<std::chrono::milliseconds>(connection.next_check - now);
                timeout = std::clamp(again, std::chrono::milliseconds(0), timeout);
                continue;
            }
            waits.push_back({connection.socket, connection.stage == Stage::Answering, false});
            waited.push_back(i);
        }
        detail::wait_for_sockets(waits, timeout);
        // The connections first, so bytes that arrived are read before a new
        // connection may replace one of them.
        for (std::size_t w = 0; w < waited.size(); ++w) {
            if (!waits[w + 1].ready) continue;
            Connection& connection = impl.connections[waited[w]];
            switch (connection.stage) {
                case Stage::Verifying:
                    impl.verify(connection, handlers, true);
                    break;
                case Stage::Reading:
                    impl.read_request(connection, handlers);
                    break;
                case Stage::Answering:
                    impl.send_answer(connection);
                    break;
                case Stage::Draining:
                    impl.drain(connection);
                    break;
            }
        }
        impl.drop_finished(handlers);
        if (waits[0].ready) impl.accept_waiting(handlers);
    }
}

}  // namespace corvane::platform
