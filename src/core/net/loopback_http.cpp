/*
 * Turns the bytes of a loopback connection into a request, turns an answer into bytes, and runs
 * the server thread that joins the two. read_request keeps nothing between calls: it is given all
 * bytes received so far and parses them again from the first one. _respond sets the order of the
 * checks: the parser, the Host header, the service's head check, then its handler. The constructor
 * binds the port, start() hands the service and the socket server to the thread, and stop() sets
 * stopping_, which the thread polls, and joins it.
 */
#include "core/net/loopback_http.h"

#include <stdexcept>

#include "core/net/refusal_report.h"
#include "platform/loopback_server.h"
#include "platform/thread_name.h"

namespace corvane::net {

namespace {

using Clock = std::chrono::steady_clock;
using State = RequestReading::State;

// More header lines than any browser sends.
constexpr std::size_t MAX_HEADER_LINES = 100;
// A Content-Length of more digits is over every limit here.
constexpr std::size_t MAX_LENGTH_DIGITS = 7;

std::string_view reason_of(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        default:
            return "Unknown";
    }
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// RFC 9110 token characters: methods and header names.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool has_control(std::string_view text, bool allow_tab) {
    for (char c : text) {
        // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative, fall
        // below 0x20 and count as a control character.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(allow_tab && c == '\t')) || byte == 0x7F) return true;
    }
    return false;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

RequestReading refused(int status) {
    RequestReading out;
    out.state = State::Refused;
    out.status = status;
    return out;
}

// Wants exactly two spaces, so a missing or extra field fails. "GET /cb?a=1&b=2 HTTP/1.1" gives
// the target "/cb?a=1&b=2", the path "/cb" and the query "a=1&b=2". As the target must start with
// "/", an absolute address or "*" is refused. Nothing is written to `request` until every check
// has passed.
bool parse_request_line(std::string_view line, LoopbackRequest& request) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!is_token(method) || target.empty() || target.front() != '/' ||
        has_control(target, false) || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return false;
    }
    request.method = method;
    request.target = target;
    const std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    request.query = question == std::string_view::npos ? "" : target.substr(question + 1);
    return true;
}

}  // namespace

std::size_t LoopbackRequest::header_count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& header : headers) count += same_letters(header.first, name) ? 1 : 0;
    return count;
}

std::optional<std::string> LoopbackRequest::single_header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& header : headers) {
        if (!same_letters(header.first, name)) continue;
        // Absent and repeated look alike to the caller; read_request therefore asks header_count
        // first, to tell a missing Content-Length from a doubled one.
        if (found) return std::nullopt;
        found = &header.second;
    }
    if (!found) return std::nullopt;
    return *found;
}

LoopbackAnswer error_answer(int status) {
    LoopbackAnswer answer;
    answer.status = status;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = std::to_string(status) + " " + std::string(reason_of(status)) + "\n";
    return answer;
}

std::string answer_bytes(const LoopbackAnswer& answer) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                      std::string(reason_of(answer.status)) + "\r\n";
    // Every header goes through this check, the content type and the service's own ones too,
    // because a line break in a value would start a new header or end the head early.
    auto add = [&out](std::string_view name, std::string_view value) {
        if (value.find_first_of("\r\n") != std::string_view::npos) {
            throw std::invalid_argument("An answer header holds a line break.");
        }
        out.append(name).append(": ").append(value).append("\r\n");
    };
    // 1xx, 204 and 304 answers end with their head, so they carry neither a type nor a length, and
    // a body set by the handler is dropped.
    const bool may_have_body = answer.status >= 200 && answer.status != 204 && answer.status != 304;
    if (may_have_body) {
        if (!answer.content_type.empty()) add("Content-Type", answer.content_type);
        add("Content-Length", std::to_string(answer.body.size()));
    }
    add("Cache-Control", "no-store");
    add("Referrer-Policy", "no-referrer");
    add("X-Content-Type-Options", "nosniff");
    add("X-Frame-Options", "DENY");
    add("Content-Security-Policy", "frame-ancestors 'none'");
    add("Cross-Origin-Resource-Policy", "same-origin");
    add("Connection", "close");
    for (const auto& [name, value] : answer.headers) add(name, value);
    out += "\r\n";
    if (may_have_body) out += answer.body;
    return out;
}

RequestReading read_request(std::string_view received, const LoopbackLimits& limits) {
    // The head ends at the first empty line.
    std::vector<std::string_view> lines;
    std::size_t body_start = std::string_view::npos;
    for (std::size_t start = 0;;) {
        const std::size_t end = received.find('\n', start);
        if (end == std::string_view::npos) break;
        std::string_view line = received.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        // `start` now lies behind the line break, so the byte limit counts line ends and the empty
        // line too. `lines` also holds the request line: with the limit at 100, a request line and
        // 99 headers pass, and one header more is refused.
        if (start > limits.max_head_bytes || lines.size() > MAX_HEADER_LINES) return refused(431);
        if (line.empty()) {
            body_start = start;
            break;
        }
        lines.push_back(line);
    }
    if (body_start == std::string_view::npos) {
        // The loop above measures finished lines only, so a long line still without its line break
        // is caught here.
        if (received.size() > limits.max_head_bytes) return refused(431);
        return {};
    }

    RequestReading out;
    LoopbackRequest& request = out.request;
    if (lines.empty() || !parse_request_line(lines.front(), request)) return refused(400);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        // No folded lines and no blank before the colon: readers disagree on them.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return refused(400);
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (has_control(value, true)) return refused(400);
        request.headers.emplace_back(line.substr(0, colon), value);
    }

    // Only a body of a stated length; never a transfer coding.
    if (request.header_count("Transfer-Encoding") != 0) return refused(400);
    std::size_t length = 0;
    if (request.header_count("Content-Length") != 0) {
        const auto value = request.single_header("Content-Length");
        // The digit limit comes before the conversion, so the sum below cannot overflow: seven
        // digits give at most 9,999,999. Leading zeros count as digits, so "00000012" is refused.
        if (!value || value->empty() || value->size() > MAX_LENGTH_DIGITS) return refused(400);
        for (char c : *value) {
            if (c < '0' || c > '9') return refused(400);
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
    }
    if (length > limits.max_body_bytes) return refused(400);
    const auto expect = request.single_header("Expect");
    out.expects_continue = expect && same_letters(*expect, "100-continue");

    out.body_received = received.size() - body_start;
    // With a length of 10 and 4 body bytes here, the state is Head, body_received is 4 and
    // request.body stays empty, yet the headers can already be judged. A length of 0 is Complete
    // at once.
    if (out.body_received < length) {
        out.state = State::Head;
        return out;
    }
    // One request per connection: anything after the body is ignored.
    request.body = received.substr(body_start, length);
    out.state = State::Complete;
    return out;
}

LoopbackHttpServer::LoopbackHttpServer(std::string use, LoopbackLimits limits)
    : use_(std::move(use)), limits_(limits) {
    try {
        server_ = std::make_unique<platform::LoopbackServer>(
            platform::LoopbackServer::Limits{limits.max_connections, limits.request_deadline,
                                             limits.max_head_bytes + limits.max_body_bytes});
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

std::string LoopbackHttpServer::origin() const {
    return "http://" + host_;
}

std::optional<std::string> LoopbackHttpServer::_respond(std::string_view received,
                                                        bool& final) const {
    final = true;
    try {
        const RequestReading reading = read_request(received, limits_);
        if (reading.state == State::NeedMore) return std::nullopt;
        if (reading.state == State::Refused) return answer_bytes(error_answer(reading.status));
        // A page whose own host name leads here is another origin.
        if (reading.request.single_header("Host") != host_) {
            return answer_bytes(error_answer(403));
        }
        if (service_.check_head) {
            // Runs on each call once the head is complete, so it may see the same request several
            // times while the body arrives, and again just before the handler. That is why a check
            // must not change anything.
            if (auto refusal = service_.check_head(reading.request)) return answer_bytes(*refusal);
        }
        if (reading.state == State::Complete) return answer_bytes(service_.answer(reading.request));
        if (reading.expects_continue && reading.body_received == 0) {
            final = false;
            return "HTTP/1.1 100 Continue\r\n\r\n";
        }
        return std::nullopt;
    } catch (...) {
        // Also reached when answer_bytes refuses a service's header for its line break;
        // error_answer sets fixed text and no headers of its own, so this answer does not fail the
        // same way.
        return answer_bytes(error_answer(500));
    }
}

void LoopbackHttpServer::start(Service service, std::string thread_name) {
    if (thread_.joinable() || !server_) return;
    service_ = std::move(service);
    const auto until = service_.lifetime > std::chrono::milliseconds(0)
                           ? Clock::now() + service_.lifetime
                           : Clock::time_point::max();
    // Set before the thread exists: a server that fails at once stores false, and a true stored
    // after that would leave serving() wrong for good.
    serving_.store(true, std::memory_order_release);
    thread_ = std::thread([this, until, name = std::move(thread_name)] {
        platform::set_current_thread_name(name);
        platform::LoopbackServer::Handlers handlers;
        handlers.respond =
            [this](std::string_view received) -> std::optional<platform::LoopbackServer::Answer> {
            bool final = true;
            auto bytes = _respond(received, final);
            if (!bytes) return std::nullopt;
            return platform::LoopbackServer::Answer{std::move(*bytes), final};
        };
        handlers.keep_going = [this, until] { return !stopping_.load() && Clock::now() < until; };
        handlers.refused_other_user = [this] { report_refused_connection(use_); };
        bool failed = false;
        try {
            server_->serve(handlers);
        } catch (...) {
            failed = true;
        }
        // Nobody may connect to a server that no longer answers.
        server_.reset();
        serving_.store(false, std::memory_order_release);
        // serving() is already false when the callback runs. An end by stop() or by the lifetime
        // does not come here, as serve() then returns without throwing.
        if (failed && service_.on_failure) {
            try {
                service_.on_failure();
            } catch (...) {
                // Nothing may leave this thread.
            }
        }
    });
}

// Must not be called from the server's own thread, that is from the handler, the head check or
// on_failure: a thread cannot join itself.
void LoopbackHttpServer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // Comes after the join because the thread uses and resets server_ without a lock. It frees the
    // port when start() never ran.
    server_.reset();
    serving_.store(false, std::memory_order_release);
}

}  // namespace corvane::net
