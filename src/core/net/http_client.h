#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Initialises libcurl once for the whole process. main() calls it before any
// thread starts; later calls do nothing.
void http_global_init();

// Lets the shell supply the system's proxy for an address: the result is a
// proxy address ("http://proxy:8080") or "" for a direct connection. Without a
// resolver, libcurl's own proxy environment variables apply.
void set_proxy_resolver(std::function<std::string(const std::string& url)> resolver);

namespace http {

enum class FailureKind {
    Timeout,     // connect time-out or a stalled transfer
    Connection,  // refused, reset, dropped or nothing received
    Stopped,     // the caller asked to stop
    LocalFile,   // the file to upload could not be read
    Other,       // certificates, bad addresses, ...
};

// A request that did not get an HTTP answer. The message names the host,
// never the full address (which may carry session ids).
class TransportError : public std::runtime_error {
public:
    TransportError(FailureKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    FailureKind kind() const { return kind_; }

private:
    FailureKind kind_;
};

struct Header {
    std::string name;
    std::string value;
};

// A region of a file sent as the request body, read from disk as it goes.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent when file_body is not set (may be empty)
    std::optional<FileBody> file_body;

    // When set, the body of a 2xx answer goes here piece by piece (at most
    // Options::receive_buffer_bytes each) instead of into Response::body, so
    // it is never held whole; other answers still fill Response::body. An
    // exception thrown here ends the transfer and leaves perform().
    std::function<void(std::string_view piece)> body_sink = nullptr;
    // Called now and then from the transfer with the body bytes received so
    // far and the announced total (0 while unknown).
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress = nullptr;
    // For a request that must never be sent twice (it creates something):
    // libcurl resends a request by itself when a reused connection closes
    // before any answer, so such a request goes on a new connection.
    bool fresh_connection = false;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string body;

    // The last header of that name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

struct Options {
    std::chrono::milliseconds connect_timeout{20000};
    // A transfer slower than low_speed_limit bytes/s for low_speed_time is
    // abandoned, so a stalled peer cannot hang the caller.
    std::chrono::seconds low_speed_time{60};
    long low_speed_limit = 1;
    // The whole request, answer included, ends after this long (0: no limit),
    // so a peer that trickles bytes cannot keep the caller waiting.
    std::chrono::milliseconds total_timeout{0};
    // Answers larger than this are refused; Drive's answers are small JSON.
    // A body_sink has no limit.
    std::size_t max_response_bytes = 16 * 1024 * 1024;
    // Largest piece libcurl hands over at once; 0 keeps libcurl's default.
    std::size_t receive_buffer_bytes = 0;
    // A PEM file whose certificates are trusted in addition to the system's
    // roots (never instead of them; verification always stays on).
    std::string extra_ca_file;
};

// Hears, on the thread that sends, when a server gave no answer for a while
// (a stalled transfer or a connection that could not be made in time), so a
// caller whose requests are retried can say that it is waiting.
class WaitListener {
public:
    virtual ~WaitListener() = default;
    virtual void no_answer(std::chrono::seconds waited) = 0;
};

// Makes `listener` the calling thread's listener for the object's life; the
// earlier one comes back afterwards.
class ScopedWaitListener {
public:
    explicit ScopedWaitListener(WaitListener& listener);
    ~ScopedWaitListener();
    ScopedWaitListener(const ScopedWaitListener&) = delete;
    ScopedWaitListener& operator=(const ScopedWaitListener&) = delete;

private:
    WaitListener* previous_;
};

// One libcurl handle, reused between requests so connections are kept alive.
// Safe to share between threads; requests on one client run one at a time.
class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and returns whatever HTTP status came back. Throws
    // TransportError when no answer arrived; a requested stop aborts the
    // transfer within about a second.
    Response perform(const Request& request, std::stop_token stop = {});

    const Options& options() const { return options_; }

private:
    Options options_;
    std::mutex mutex_;
    void* handle_ = nullptr;
};

// Percent-encodes everything but unreserved characters (RFC 3986), a space
// as "%20". Kept apart from net::form_encode, which writes a space as "+":
// this one also encodes path segments (a Drive id), where "+" is a plus.
std::string url_encode(std::string_view text);

// "a=1&b=2" from pairs, each side encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace http
}  // namespace corvane
