#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace corvane {

// Bounds for a small server that only a local browser talks to.
struct LoopbackServerLimits {
    // A client that sends nothing for this long is dropped.
    std::chrono::milliseconds idle_timeout{10000};
    // A whole request (head and body) must arrive within this.
    std::chrono::milliseconds request_deadline{30000};
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_body_bytes = 64 * 1024;
    // Requests served at once; further connections wait their turn.
    std::size_t workers = 4;
};

// An httplib server that serves one request per connection, drops idle or
// over-long clients, and whose stop() ends every connection within about a
// tenth of a second instead of waiting for slow clients to time out.
class LoopbackHttpServer : public httplib::Server {
public:
    explicit LoopbackHttpServer(const LoopbackServerLimits& limits = {});

    // Ends the accept loop and makes every open connection give up.
    void stop_serving();

private:
    bool process_and_close_socket(socket_t sock) override;

    LoopbackServerLimits limits_;
    std::atomic<bool> stopping_{false};
};

}  // namespace corvane
