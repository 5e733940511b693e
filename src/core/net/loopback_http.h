#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::platform {
class LoopbackServer;
}

namespace corvane::net {

// Bounds of one use of the loopback HTTP server.
struct LoopbackLimits {
    std::size_t max_connections = 16;
    // From a connection's accept to its whole request (head and body).
    std::chrono::milliseconds request_deadline{5000};
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_bytes = 0;
};

struct LoopbackRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target before its first "?"
    std::string query;   // after it; "" when there is none
    // In the order sent, names as sent, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header names compare in any letter case.
    std::size_t header_count(std::string_view name) const;
    // The value of a header sent exactly once; nothing when absent or repeated.
    std::optional<std::string> single_header(std::string_view name) const;
};

struct LoopbackAnswer {
    int status = 200;
    std::string content_type;  // for a body; "" for none
    std::string body;
    // Beyond the ones every answer carries (Location, for example).
    std::vector<std::pair<std::string, std::string>> headers;
};

// A short plain-text answer for an error status.
LoopbackAnswer error_answer(int status);

// The answer's bytes, with the headers every answer of these servers
// carries: its length, no caching, no referrer, no type sniffing, no framing
// by other pages, no use by other origins, and the end of the connection.
// Throws std::invalid_argument for a header value holding a line break.
std::string answer_bytes(const LoopbackAnswer& answer);

// How far the bytes a connection sent so far make a request.
struct RequestReading {
    enum class State {
        NeedMore,  // the head is not complete yet
        Refused,   // malformed or beyond the limits: answer `status`, read no more
        Head,      // the head is complete, the body not yet
        Complete,  // head and body; `request.body` holds it
    };
    State state = State::NeedMore;
    int status = 0;
    LoopbackRequest request;  // from Head on
    std::size_t body_received = 0;
    bool expects_continue = false;  // the client waits for "100 Continue" before its body
};

// The one request parser of the loopback servers. HTTP/1.0 and 1.1 requests
// in origin form, lines ending in CRLF or LF. A body is exactly its one
// Content-Length of digits (none: empty); a transfer coding, a repeated or
// malformed length, one over max_body_bytes or a head over max_head_bytes
// are refused before any body is awaited.
RequestReading read_request(std::string_view received, const LoopbackLimits& limits);

// An HTTP server on 127.0.0.1 at a free port, for one use (the sign-in's
// redirect, the folder picker's page) with its own limits, on a thread of
// its own. It takes connections only from this user's processes (see
// platform::LoopbackServer), answers one request per connection, and
// refuses any request whose Host is not exactly "127.0.0.1:{port}" (a page
// whose own host name leads to this address must not reach it).
class LoopbackHttpServer {
public:
    // Runs once the head is complete, before any body is read: nothing lets
    // the request go on, an answer refuses it. Must not change anything.
    using HeadCheck = std::function<std::optional<LoopbackAnswer>(const LoopbackRequest& head)>;
    // Answers a complete request. An exception becomes a 500 answer.
    using Handler = std::function<LoopbackAnswer(const LoopbackRequest& request)>;

    // Binds a free port. `use` names it in the activity log's report of a
    // refused connection ("the Google sign-in page"). Throws
    // std::runtime_error when no port can be had.
    LoopbackHttpServer(std::string use, LoopbackLimits limits);
    ~LoopbackHttpServer();  // stops
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    std::string origin() const;  // "http://127.0.0.1:{port}"

    struct Service {
        HeadCheck check_head;  // may be empty
        Handler answer;
        // Serving ends by itself this long after the start; zero: never.
        std::chrono::milliseconds lifetime{0};
        // Called on the server's thread when serving fails and ends.
        std::function<void()> on_failure;
    };

    // Serves on a thread named `thread_name`. Call once.
    void start(Service service, std::string thread_name);
    // Ends serving (every open connection with it) and joins the thread;
    // safe to call more than once.
    void stop();
    // Started and not yet ended by stop(), by its lifetime or by a failure.
    bool serving() const { return serving_.load(std::memory_order_acquire); }

    // The answer's bytes to what a connection sent so far, as the serving
    // thread makes them (nothing: more bytes are needed; `final` false: an
    // interim answer). Every check of the service runs; for the fuzz targets.
    std::optional<std::string> _respond(std::string_view received, bool& final) const;

private:
    const std::string use_;
    const LoopbackLimits limits_;
    std::unique_ptr<platform::LoopbackServer> server_;
    int port_ = 0;
    std::string host_;  // "127.0.0.1:{port}"
    Service service_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serving_{false};
};

}  // namespace corvane::net
