#include "core/net/loopback_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::net {
namespace {

using State = RequestReading::State;
using ::testing::IsSupersetOf;

// The header lines of an answer, "Name: value" each, in order.
std::vector<std::string> header_lines(const std::string& answer) {
    std::vector<std::string> lines;
    std::size_t start = answer.find("\r\n") + 2;
    for (std::size_t end; (end = answer.find("\r\n", start)) != start; start = end + 2) {
        lines.push_back(answer.substr(start, end - start));
    }
    return lines;
}

std::size_t count_named(const std::vector<std::string>& lines, const std::string& name) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.starts_with(name + ":") ? 1 : 0;
    return count;
}

TEST(AnswerBytes, EveryAnswerCarriesTheSafeHeadersOnce) {
    LoopbackAnswer page;
    page.content_type = "text/html; charset=utf-8";
    page.body = "<p>hi</p>";
    LoopbackAnswer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "https://example.com/"}};
    LoopbackAnswer nothing;
    nothing.status = 204;
    nothing.body = "dropped";

    const std::vector<std::string> safe{"Cache-Control: no-store",
                                        "Referrer-Policy: no-referrer",
                                        "X-Content-Type-Options: nosniff",
                                        "X-Frame-Options: DENY",
                                        "Content-Security-Policy: frame-ancestors 'none'",
                                        "Cross-Origin-Resource-Policy: same-origin",
                                        "Connection: close"};
    for (const LoopbackAnswer& answer : {page, redirect, nothing, error_answer(404)}) {
        SCOPED_TRACE(answer.status);
        const std::string bytes = answer_bytes(answer);
        const auto lines = header_lines(bytes);
        EXPECT_THAT(lines, IsSupersetOf(safe));
        for (const std::string& line : safe) {
            EXPECT_EQ(count_named(lines, line.substr(0, line.find(':'))), 1u) << line;
        }
    }

    EXPECT_TRUE(answer_bytes(page).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(answer_bytes(page).ends_with("\r\n\r\n<p>hi</p>"));
    EXPECT_THAT(header_lines(answer_bytes(page)), IsSupersetOf({"Content-Length: 9"}));
    EXPECT_THAT(header_lines(answer_bytes(redirect)),
                IsSupersetOf({"Location: https://example.com/", "Content-Length: 0"}));
    // A 204 has no body, so neither a length nor the bytes given.
    const std::string no_content = answer_bytes(nothing);
    EXPECT_TRUE(no_content.starts_with("HTTP/1.1 204 No Content\r\n"));
    EXPECT_EQ(count_named(header_lines(no_content), "Content-Length"), 0u);
    EXPECT_TRUE(no_content.ends_with("\r\n\r\n"));
}

TEST(AnswerBytes, RefusesAHeaderValueThatWouldStartAnotherHeader) {
    for (const char* value : {"https://a/\r\nSet-Cookie: x=1", "a\nb", "a\rb"}) {
        LoopbackAnswer answer;
        answer.status = 302;
        answer.headers = {{"Location", value}};
        EXPECT_THROW(answer_bytes(answer), std::invalid_argument) << value;
    }
}

struct ReadCase {
    const char* name;
    std::string received;
    State state;
    int status = 0;  // for Refused
    std::string body = {};
    std::size_t body_received = 0;
    bool expects_continue = false;
};

// A head of exactly `size` bytes, its empty line included.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string many_header_lines(int count) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
}

// Small limits, so the edges are short: heads of 128 bytes, bodies of 8.
TEST(ReadRequest, FollowsItsRulesForHeadsAndBodies) {
    const LoopbackLimits limits{16, std::chrono::milliseconds(5000), 128, 8};
    const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
    const std::vector<ReadCase> cases{
        {"nothing yet", "", State::NeedMore},
        {"head not ended", "GET / HTTP/1.1\r\nHost: h\r\n", State::NeedMore},
        {"complete GET", "GET /a?b=1 HTTP/1.1\r\nHost: h\r\n\r\n", State::Complete},
        {"HTTP/1.0 with bare LF", "GET / HTTP/1.0\nHost: h\n\n", State::Complete},
        {"head at the limit", head_of_size(128), State::Complete},
        {"head one byte over", head_of_size(129), State::Refused, 431},
        {"unended head over the limit", "GET /" + std::string(200, 'a'), State::Refused, 431},
        {"empty request line", "\r\n\r\n", State::Refused, 400},
        {"no version", "GET /\r\n\r\n", State::Refused, 400},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", State::Refused, 400},
        {"absolute target", "GET http://h/ HTTP/1.1\r\n\r\n", State::Refused, 400},
        {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", State::Refused, 400},
        {"other version", "GET / HTTP/2\r\n\r\n", State::Refused, 400},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", State::Refused, 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", State::Refused, 400},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", State::Refused, 400},
        {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", State::Refused, 400},
        {"control in value", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", State::Refused, 400},
        {"tab in value", "GET / HTTP/1.1\r\nX: a\tz\r\n\r\n", State::Complete},
        {"body of its length", post + "Content-Length: 5\r\n\r\nhello", State::Complete, 0, "hello",
         5},
        {"body still coming", post + "Content-Length: 5\r\n\r\nhel", State::Head, 0, "", 3},
        {"bytes after the body", post + "Content-Length: 5\r\n\r\nhello world", State::Complete, 0,
         "hello", 11},
        {"no length: no body", post + "\r\nstray", State::Complete, 0, "", 5},
        {"length at the limit", post + "Content-Length: 8\r\n\r\n", State::Head},
        {"length over the limit", post + "Content-Length: 9\r\n\r\n", State::Refused, 400},
        {"length repeated", post + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nab",
         State::Refused, 400},
        {"signed length", post + "Content-Length: +5\r\n\r\nhello", State::Refused, 400},
        {"negative length", post + "Content-Length: -1\r\n\r\n", State::Refused, 400},
        {"empty length", post + "Content-Length:\r\n\r\n", State::Refused, 400},
        {"hexadecimal length", post + "Content-Length: 0x5\r\n\r\nhello", State::Refused, 400},
        {"listed length", post + "Content-Length: 5, 5\r\n\r\nhello", State::Refused, 400},
        {"too many digits", post + "Content-Length: 00000005\r\n\r\nhello", State::Refused, 400},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         State::Refused, 400},
        {"any transfer coding", post + "transfer-encoding: identity\r\n\r\n", State::Refused, 400},
        {"waits for 100 Continue", post + "Content-Length: 5\r\nExpect: 100-Continue\r\n\r\n",
         State::Head, 0, "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestReading reading = read_request(c.received, limits);
        EXPECT_EQ(reading.state, c.state);
        if (c.state == State::Refused) {
            EXPECT_EQ(reading.status, c.status);
            continue;
        }
        if (c.state == State::NeedMore) continue;
        EXPECT_EQ(reading.request.body, c.body);
        EXPECT_EQ(reading.body_received, c.body_received);
        EXPECT_EQ(reading.expects_continue, c.expects_continue);
    }
}

TEST(ReadRequest, SplitsTheTargetAndKeepsTheHeadersAsSent) {
    const RequestReading reading = read_request(
        "GET /a/b?x=1&y=%20?z HTTP/1.1\r\n"
        "Host:  127.0.0.1:9 \t\r\n"
        "X-Twice: 1\r\nx-twice: 2\r\n\r\n",
        LoopbackLimits{});
    ASSERT_EQ(reading.state, State::Complete);
    const LoopbackRequest& request = reading.request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/a/b?x=1&y=%20?z");
    EXPECT_EQ(request.path, "/a/b");
    EXPECT_EQ(request.query, "x=1&y=%20?z");
    EXPECT_EQ(request.single_header("host"), "127.0.0.1:9");
    EXPECT_EQ(request.header_count("X-TWICE"), 2u);
    EXPECT_FALSE(request.single_header("X-Twice"));
    EXPECT_FALSE(request.single_header("Origin"));
    EXPECT_EQ(read_request("GET / HTTP/1.1\r\n\r\n", LoopbackLimits{}).request.query, "");
}

// The sign-in's limits: 16 KiB of head, no body.
TEST(ReadRequest, TheDefaultLimitsTakeNoBodyAndNoEndlessHead) {
    const LoopbackLimits limits;
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
    EXPECT_EQ(read_request(post + "Content-Length: 0\r\n\r\n", limits).state, State::Complete);
    const RequestReading one_byte = read_request(post + "Content-Length: 1\r\n\r\n", limits);
    EXPECT_EQ(one_byte.state, State::Refused);
    EXPECT_EQ(one_byte.status, 400);

    EXPECT_EQ(read_request(head_of_size(16 * 1024), limits).state, State::Complete);
    EXPECT_EQ(read_request(head_of_size(16 * 1024 + 1), limits).status, 431);
    // Far fewer bytes than the limit, but more lines than any browser sends.
    const std::string many = many_header_lines(150);
    ASSERT_LT(many.size(), limits.max_head_bytes);
    EXPECT_EQ(read_request(many, limits).status, 431);
    EXPECT_EQ(read_request(many_header_lines(50), limits).state, State::Complete);
}

}  // namespace
}  // namespace corvane::net
