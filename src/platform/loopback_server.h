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
// request-and-answer exchanges with local programs of this user (a browser).
// One thread serves every connection without ever blocking on one of them,
// so a client that sends slowly or not at all delays nobody else.
//
// A connection is taken only from a process that runs as this process's
// user, asked once its first bytes are there; any other is closed before a
// byte of it is read (one that sends nothing is never read nor answered, and
// goes at its deadline). Each connection
// gets a deadline from its accept to a complete request; open connections
// are capped, and a new one beyond the cap closes another, preferring one
// that has been answered, then one that has sent nothing, oldest first.
class LoopbackServer {
public:
    struct Limits {
        std::size_t max_connections = 16;
        std::chrono::milliseconds request_deadline{5000};
        std::size_t max_request_bytes = 16 * 1024;
    };

    // What the responder makes of the bytes a connection sent so far.
    struct Answer {
        std::string bytes;
        // An interim answer ("100 Continue") is sent and the connection
        // reads on; after a final one it is closed.
        bool final = true;
    };

    struct Handlers {
        // Nothing while more bytes are needed, else the answer. Called again
        // only when more bytes have arrived.
        std::function<std::optional<Answer>(std::string_view received)> respond;
        // Asked at least every tick; serving ends when it returns false.
        std::function<bool()> keep_going;
        // A connection from another user's process was closed unread.
        std::function<void()> refused_other_user;
    };

    // Binds and listens. Throws SystemError.
    explicit LoopbackServer(Limits limits);
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;

    // Serves until keep_going returns false. The handlers run on this thread.
    // A connection that passes its deadline, sends more than
    // max_request_bytes or closes early is dropped without an answer. Throws
    // SystemError when the listener itself fails.
    void serve(const Handlers& handlers,
               std::chrono::milliseconds tick = std::chrono::milliseconds(50));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
