#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// A listener on 127.0.0.1 at a port the system picks, for short
// request-and-answer exchanges with local programs (a browser). One thread
// serves every connection without ever blocking on one of them, so a client
// that sends slowly or not at all delays nobody else. Each connection gets a
// deadline from its accept to its answer; open connections are capped, and
// a new one beyond the cap closes the oldest.
class LoopbackServer {
public:
    struct Limits {
        std::size_t max_connections = 16;
        std::chrono::milliseconds request_deadline{5000};
        std::size_t max_request_bytes = 16 * 1024;
    };

    // Looks at the bytes a connection sent so far: nothing while more are
    // needed, else the whole answer, after which the connection is closed.
    using Responder = std::function<std::optional<std::string>(std::string_view received)>;

    // Binds and listens. Throws SystemError.
    explicit LoopbackServer(Limits limits);
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;

    // Serves until `keep_going` returns false, which is asked at least every
    // `tick`. The responder runs on this thread. A connection that passes its
    // deadline, sends more than max_request_bytes or closes early is dropped
    // without an answer. Throws SystemError when the listener itself fails.
    void serve(const Responder& respond, const std::function<bool()>& keep_going,
               std::chrono::milliseconds tick = std::chrono::milliseconds(50));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
