#include "core/google/picker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/google/google_test_support.h"
#include "core/net/http_client.h"
#include "support/eventually.h"
#include "support/raw_connection.h"
#ifndef _WIN32
#include "support/headless_chromium.h"
#include "support/other_user.h"
#endif

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRefusals;
#ifndef _WIN32
using testing::find_chromium;
using testing::HeadlessChromium;
using testing::TemporaryUser;
#endif

// A plain TCP connection to the picker, for requests libcurl will not send.
class RawConnection : public testing::RawConnection {
public:
    using testing::RawConnection::RawConnection;
    // A failed ASSERT leaves only this helper, not the calling test, so the test goes on and its
    // later checks on the answer run as well.
    void send_text(const std::string& text) { ASSERT_TRUE(send(text)); }
};

// 32 characters of the URL-safe base64 alphabet. (GoogleTest's regular
// expressions on Windows know no brackets or counts.)
bool is_secret_text(const std::string& text) {
    // The cast matters because isalnum is undefined for negative values, which a plain char holds
    // for bytes above 0x7F on many platforms.
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
           });
}

// "HTTP/1.1 " is 9 characters long, so the three digits start at index 9: "HTTP/1.1 403 Forbidden"
// gives 403. An empty answer from a dropped connection gives -1, which equals no real status.
int status_of(const std::string& raw_answer) {
    if (!raw_answer.starts_with("HTTP/1.1 ")) return -1;
    return std::stoi(raw_answer.substr(9, 3));
}

// The nonce a served page sends with its post, "" when there is none.
std::string nonce_in(const std::string& page) {
    // An empty nonce and a page without this line both give "", so callers can't tell them apart.
    // The text is taken up to the next quote, which suits nonces of URL-safe characters since they
    // hold none.
    const std::string start = "var nonce = \"";
    const auto at = page.find(start);
    if (at == std::string::npos) return {};
    const auto from = at + start.size();
    return page.substr(from, page.find('"', from) - from);
}

// GoogleTest builds a new fixture for each TEST_F, so every test has a picker with its page still
// unloaded. send goes through libcurl and records the nonce, page_nonce loads the page on demand,
// and post builds on both.
class PickerServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback takes the place of the browser and only records the address. The port is
        // read after start, and a fatal failure here keeps the test body from running.
        picker.start([this](const std::string& url) { opened_url = url; });
        ASSERT_TRUE(picker.running());
        base = "http://127.0.0.1:" + std::to_string(picker.port());
        host = "127.0.0.1:" + std::to_string(picker.port());
    }

    // Cuts base off the front of the full address, which leaves "/", the secret and "/". It needs
    // the base that SetUp filled and a picker that is still running, as page_url is empty after
    // stop.
    std::string secret_path() const { return picker.page_url().substr(base.size()); }

    http::Response send(const std::string& method, const std::string& path,
                        std::vector<http::Header> headers = {}, std::string body = {}) {
        http::Request request;
        request.method = method;
        request.url = base + path;
        request.headers = std::move(headers);
        request.body = std::move(body);
        http::Response answer = client.perform(request);
        // Only a served page replaces the stored nonce. Refused loads leave it alone, which
        // matters because the page is given out once and a lost nonce could not be fetched again.
        if (method == "GET" && answer.status == 200) nonce = nonce_in(answer.body);
        return answer;
    }

    // The page's one load, unless a test made it already.
    const std::string& page_nonce() {
        // A second load would be answered 410 without a nonce, so the page is fetched only while
        // none is stored.
        if (nonce.empty()) send("GET", secret_path());
        return nonce;
    }

    // As the page posts, with the nonce of its load.
    http::Response post(const std::string& body, std::vector<http::Header> headers = {
                                                     {"Content-Type", "application/json"}}) {
        // The nonce may need a load of its own, which goes out without the caller's headers. A
        // post with a foreign Host or Origin therefore still carries the right nonce, and its 403
        // comes from the header under test. Headers passed by the caller replace the default
        // Content-Type instead of adding to it.
        headers.push_back({std::string(DriveFolderPicker::NONCE_HEADER), page_nonce()});
        return send("POST", secret_path() + "selected", std::move(headers), body);
    }

    // Default limits: a server that waited for a body it need not read would
    // wait 10 s, past the raw client's 5 s.
    DriveFolderPicker picker{"key-1", "1234", "token-1"};
    http::Client client;
    std::string opened_url;
    std::string base;
    std::string host;
    std::string nonce;
};

TEST_F(PickerServerTest, ServesThePageOnlyAtItsSecretAddress) {
    EXPECT_EQ(opened_url, picker.page_url());
    // "/" + 32 URL-safe characters (192 random bits) + "/".
    EXPECT_THAT(secret_path(), ::testing::Truly([](const std::string& path) {
                    return path.size() == 34 && path.front() == '/' && path.back() == '/' &&
                           is_secret_text(path.substr(1, 32));
                }));
    DriveFolderPicker other("k", "1", "t");
    other.start(nullptr);
    EXPECT_NE(other.page_url().substr(other.page_url().find('/', 7)), secret_path());

    // Asking for the identity encoding keeps the body uncompressed, so its size can be held
    // against Content-Length.
    auto page = send("GET", secret_path(), {{"Accept-Encoding", "identity"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_THAT(page.body, HasSubstr("\"accessToken\":\"token-1\""));

    const std::string secret = secret_path();
    const std::string wrong_secret = "/" + std::string(32, 'A') + "/";
    // Near misses of the address: the final slash missing, a query added, a name appended, the
    // post address fetched with GET, and a wrong secret of the right length. The page has been
    // loaded by now, yet these get 404 and not the 410 of a repeated load.
    for (std::string path : {std::string("/"), std::string("/index.html"), std::string("/selected"),
                             secret.substr(0, secret.size() - 1), secret + "?x=1",
                             secret + "index.html", secret + "selected", wrong_secret}) {
        SCOPED_TRACE(path);
        auto answer = send("GET", path);
        EXPECT_EQ(answer.status, 404);
        EXPECT_THAT(answer.body, Not(HasSubstr("token-1")));
    }
    EXPECT_EQ(post(R"({"id":"a","name":"b"})").status, 204);
    // These posts carry no nonce. At the right address that would give 403, so the 404 shows that
    // the address is judged first.
    EXPECT_EQ(send("POST", "/selected", {{"Content-Type", "application/json"}},
                   R"({"id":"a","name":"b"})")
                  .status,
              404);
    EXPECT_EQ(send("POST", wrong_secret + "selected", {{"Content-Type", "application/json"}},
                   R"({"id":"a","name":"b"})")
                  .status,
              404);
    EXPECT_EQ(
        send("POST", secret, {{"Content-Type", "application/json"}}, R"({"id":"a","name":"b"})")
            .status,
        404);
}

TEST_F(PickerServerTest, EveryAnswerCarriesTheSafeHeaders) {
    // The elements of a braced list are evaluated from left to right, so the first GET is the
    // page's one load and both posts use its nonce. Together they bring up 200, 404, 400, 204, 501
    // and 403.
    for (auto answer : {send("GET", secret_path()), send("GET", "/"), post("[]"),
                        post(R"({"id":"a","name":"b"})"), send("PUT", secret_path()),
                        send("GET", secret_path(), {{"Host", "example.com"}})}) {
        SCOPED_TRACE(answer.status);
        for (const auto& [name, value] : testing::SAFE_ANSWER_HEADERS) {
            EXPECT_EQ(answer.header(name), value) << name;
        }
    }
}

TEST_F(PickerServerTest, RefusesForeignHostsOriginsAndContentTypes) {
    const std::string port = std::to_string(picker.port());
    // Host must be exactly the numeric address with the port. "localhost" is refused although it
    // usually leads to the same server, and so are a missing port, a longer name that merely
    // begins with the right text, and the IPv6 loopback.
    for (std::string bad_host :
         {"localhost:" + port, std::string("127.0.0.1"), "127.0.0.1:" + port + ".evil.example",
          std::string("evil.example"), "[::1]:" + port}) {
        SCOPED_TRACE(bad_host);
        EXPECT_EQ(send("GET", secret_path(), {{"Host", bad_host}}).status, 403);
        EXPECT_EQ(post(R"({"id":"a","name":"b"})",
                       {{"Host", bad_host}, {"Content-Type", "application/json"}})
                      .status,
                  403);
    }
    // HTTP/1.0 without any Host header.
    RawConnection no_host(picker.port());
    // HTTP/1.0 allows a request without Host, so the missing header has to be refused by the
    // picker's own check. The answer still has to begin with HTTP/1.1 for status_of to read it.
    no_host.send_text("GET " + secret_path() + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_of(no_host.receive_all()), 403);

    const std::string body = R"({"id":"a","name":"b"})";
    struct Case {
        std::vector<http::Header> headers;
        long status;
    };
    // The media type is compared whole and without regard to case: "application/jsonp" fails,
    // while a charset parameter or capitals pass. A missing Origin is accepted, but one that is
    // present must equal the picker's own, so even a final slash is refused.
    const std::vector<Case> cases = {
        {{{"Content-Type", "text/plain"}}, 403},
        {{{"Content-Type", "application/x-www-form-urlencoded"}}, 403},
        {{{"Content-Type", "multipart/form-data; boundary=x"}}, 403},
        {{{"Content-Type", "application/jsonp"}}, 403},
        {{}, 403},  // no Content-Type at all
        {{{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
        {{{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
        {{{"Content-Type", "application/json"}, {"Origin", "http://localhost:" + port}}, 403},
        {{{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + port + "/"}}, 403},
        {{{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + port}}, 204},
        {{{"Content-Type", "application/json; charset=utf-8"}}, 204},
        {{{"Content-Type", "Application/JSON"}}, 204},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& header : c.headers) trace += header.name + ": " + header.value + "; ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(post(body, c.headers).status, c.status);
    }
}

// A browser sends this OPTIONS preflight before a cross-origin JSON post and holds the post back
// unless the answer is a success. With 501 the post from a foreign page is never sent.
TEST_F(PickerServerTest, AnswersOtherMethodsAndThePreflightWith501) {
    for (std::string method : {"OPTIONS", "PUT", "DELETE", "PATCH", "HEAD"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(send(method, secret_path() + "selected",
                       {{"Origin", "http://evil.example"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type"}})
                      .status,
                  501);
        EXPECT_EQ(send(method, secret_path()).status, 501);
    }
    EXPECT_FALSE(picker.finished());
}

TEST_F(PickerServerTest, AcceptsOnlyAnObjectWithStringIdAndName) {
    const std::vector<std::string> refused = {
        "",
        "not json",
        "[]",
        "{}",
        R"(["id","name"])",
        R"({"id":"a"})",
        R"({"name":"b"})",
        R"({"id":1,"name":"b"})",
        R"({"id":"a","name":null})",
        R"({"id":"a","name":["b"]})",
        R"({"id":"","name":"b"})",
        R"({"id":"a\nb","name":"b"})",
        R"({"id":"a\u0000","name":"b"})",
        R"({"id":"a\u007f","name":"b"})",
        R"({"id":"a\u0085","name":"b"})",
        "{\"id\":\"a\xff\",\"name\":\"b\"}",  // not UTF-8
        R"({"id":"a","name":"b"} trailing)",
    };
    for (const auto& body : refused) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post(body).status, 400);
    }
    // A refused post must leave no trace, neither the finished state nor a half-filled selection.
    EXPECT_FALSE(picker.finished());
    EXPECT_FALSE(picker.selection());

    // Other keys are ignored, the name may hold anything, a later post replaces.
    EXPECT_EQ(post(R"({"id":"folder-1","name":"Fotos \u00e9 </script>","extra":1})").status, 204);
    EXPECT_TRUE(picker.finished());
    EXPECT_EQ(picker.selection()->id, "folder-1");
    EXPECT_EQ(picker.selection()->name, "Fotos \xC3\xA9 </script>");
    EXPECT_EQ(post(R"({"id":"folder-2","name":"Second"})").status, 204);
    // A refused post after an accepted one must not clear or change the selection, so folder-2 is
    // still expected below.
    EXPECT_EQ(post(R"({"id":"","name":"Refused"})").status, 400);
    EXPECT_EQ(picker.selection()->id, "folder-2");
    EXPECT_EQ(picker.selection()->name, "Second");
}

TEST_F(PickerServerTest, RefusesBadLengthsWithoutWaitingForTheBody) {
    // No body is ever sent: an answer at all shows the server did not wait for one.
    for (std::string length : {"-1", "abc", "", "1e3", "0x10", "65537", "99999999999999999999",
                               "12, 12", "+5", "none"}) {
        SCOPED_TRACE(length);
        RawConnection connection(picker.port());
        connection.send_text("POST " + secret_path() + "selected HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/json\r\n" +
                             (length == "none" ? "" : "Content-Length: " + length + "\r\n") +
                             "\r\n");
        EXPECT_EQ(status_of(connection.receive_all()), 400);
    }
    // The body is 21 bytes long, so the second Content-Length is right and the first is not. The
    // request must be refused for having two, whichever of them a parser would pick.
    RawConnection twice(picker.port());
    twice.send_text("POST " + secret_path() + "selected HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Content-Length: 21\r\n\r\n{\"id\":\"a\",\"name\":\"b\"}");
    EXPECT_EQ(status_of(twice.receive_all()), 400);
    // The chunk is well formed, with 15 in hex being the 21 bytes of the body, so the refusal is
    // for the transfer encoding itself.
    RawConnection chunked(picker.port());
    chunked.send_text("POST " + secret_path() + "selected HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "15\r\n{\"id\":\"a\",\"name\":\"b\"}\r\n0\r\n\r\n");
    EXPECT_EQ(status_of(chunked.receive_all()), 400);
    EXPECT_FALSE(picker.finished());

    // A client that waits for "100 Continue" gets the refusal instead.
    RawConnection expecting(picker.port());
    expecting.send_text("POST " + secret_path() + "selected HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/json\r\nContent-Length: 70000\r\n"
                        "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(status_of(expecting.receive_all()), 400);
    EXPECT_FALSE(picker.finished());

    // Exactly 64 KiB is still taken, one byte more is not.
    const std::string head = R"({"id":"big","name":")";
    // The head has 20 characters and the closing quote and brace are 2, so 65514 filler characters
    // bring the body to 65536 bytes.
    std::string body = head + std::string(64 * 1024 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), 64u * 1024u);
    EXPECT_EQ(post(body).status, 204);
    EXPECT_EQ(picker.selection()->id, "big");
    // The extra character goes inside the name, which keeps the JSON valid and leaves the length
    // of 65537 as the only reason for the refusal.
    body.insert(head.size(), "y");
    EXPECT_EQ(post(body).status, 400);
}

TEST(PickerServer, DropsASilentClientAndServesTheNext) {
    PickerOptions options;
    options.limits.request_deadline = 1s;
    DriveFolderPicker picker("k", "1", "t", options);
    picker.start(nullptr);
    const std::string host = "127.0.0.1:" + std::to_string(picker.port());
    const std::string path = picker.page_url().substr(7 + host.size());
    RawConnection silent(picker.port());
    ASSERT_TRUE(silent.connected());
    // Dropped after 1 s without an answer; the client's own wait is 5 s.
    EXPECT_EQ(silent.receive_all(), "");
    // Half a request and then silence ends the same way.
    RawConnection half(picker.port());
    half.send_text("GET " + path + " HTTP/1.1\r\nHost: ");
    auto answer = half.receive_all();
    EXPECT_THAT(answer, Not(HasSubstr("TIMEOUT")));
    // Being dropped without an answer gives -1 and an error answer gives its own status; both
    // pass, as long as the page is not served.
    EXPECT_NE(status_of(answer), 200);
    RawConnection next(picker.port());
    // A 200 here also shows that the half request did not use up the page's one load, since a
    // second load would get 410.
    next.send_text("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(status_of(next.receive_all()), 200);
}

TEST(PickerServer, SlowAndSilentConnectionsDoNotHoldUpThePage) {
    DriveFolderPicker picker("k", "1", "t");  // default limits: 10 s to a request, 16 open
    picker.start(nullptr);
    const std::string host = "127.0.0.1:" + std::to_string(picker.port());
    const std::string path = picker.page_url().substr(7 + host.size());
    // 8 sending a header byte now and then, 40 sending nothing: more than
    // the server keeps open, every one of them for longer than the page takes.
    std::vector<std::unique_ptr<RawConnection>> slow;
    // Each of these starts with "G", and the thread below adds an "E" about every 200 ms. They are
    // never quite silent, yet never finish a request line.
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawConnection>(picker.port()));
        slow.back()->send_text("G");
    }
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawConnection>(picker.port()));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // Calls send and ignores its result, because the server may drop these connections at any
        // time and that is no failure of the test.
        while (!done) {
            for (auto& connection : slow) {
                connection->send("E");
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    // Opened after the other 48, so the server must make room for this one beyond its limit of 16
    // open connections.
    RawConnection page(picker.port());
    page.send_text("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    // Within the client's own 5 s wait.
    EXPECT_EQ(status_of(page.receive_all()), 200);
    done = true;
    // The thread uses slow by reference and must end before the vector is destroyed. The check
    // above is an EXPECT, so a failure there still reaches this join; destroying a thread that was
    // not joined would end the whole test program.
    trickle.join();
}

TEST(PickerServer, ServesThePageOnceAndTakesOnlyPostsWithItsNonce) {
    DriveFolderPicker picker("k", "1", "t");
    picker.start(nullptr);
    http::Client client;
    http::Request get;
    get.url = picker.page_url();
    // The page is built without a nonce until its load.
    EXPECT_EQ(nonce_in(picker._page()), "");
    // Without a value the nonce header is left out altogether, which is a different case from
    // passing an empty nonce. Everything else in the request is acceptable, so the status depends
    // on the nonce alone.
    auto post = [&](std::optional<std::string> with_nonce) {
        http::Request request;
        request.method = "POST";
        request.url = picker.page_url() + "selected";
        request.headers = {{"Content-Type", "application/json"}};
        if (with_nonce) {
            request.headers.push_back({std::string(DriveFolderPicker::NONCE_HEADER), *with_nonce});
        }
        request.body = R"({"id":"f","name":"n"})";
        return client.perform(request).status;
    };
    // Before the page was served no nonce can be right, not even an empty one.
    EXPECT_EQ(post(std::nullopt), 403);
    EXPECT_EQ(post(""), 403);

    // The two refused posts above must not have used up the load, or this would not be 200.
    const http::Response first = client.perform(get);
    ASSERT_EQ(first.status, 200);
    const std::string nonce = nonce_in(first.body);
    EXPECT_THAT(nonce, ::testing::Truly(is_secret_text));
    // _page builds the text without counting as a load, so it can show the nonce before and after
    // the serving.
    EXPECT_EQ(nonce_in(picker._page()), nonce);
    const http::Response second = client.perform(get);
    EXPECT_EQ(second.status, 410);
    EXPECT_THAT(second.body, Not(HasSubstr("\"accessToken\"")));

    // No nonce, one a character short, one a character long, and one of the right length with
    // other characters. A comparison of only a prefix or only the length would let one of them
    // through.
    for (const std::string& wrong :
         {std::string(), nonce.substr(1), nonce + "x", std::string(nonce.size(), 'A')}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(post(wrong), 403);
    }
    EXPECT_EQ(post(std::nullopt), 403);
    EXPECT_FALSE(picker.finished());
    // The earlier wrong attempts must not block the right nonce.
    EXPECT_EQ(post(nonce), 204);
    EXPECT_TRUE(picker.finished());

    // Another picker's page has a nonce of its own.
    DriveFolderPicker other("k", "1", "t");
    other.start(nullptr);
    get.url = other.page_url();
    EXPECT_NE(nonce_in(client.perform(get).body), nonce);
}

TEST(PickerServer, EndsByItselfAfterItsLifetime) {
    PickerOptions options;
    options.lifetime = 300ms;
    DriveFolderPicker picker("k", "1", "t", options);
    picker.start(nullptr);
    const int port = picker.port();
    EXPECT_FALSE(picker.expired());
    RawConnection open(port);  // an open connection ends with it
    ASSERT_TRUE(open.connected());
    EXPECT_EQ(open.receive_all(), "");
    // Polled, so the test does not depend on expired() turning true at the very moment the
    // connection closes.
    EXPECT_TRUE(corvane::testing::eventually([&] { return picker.expired(); }));
    // Expiry closes the port but leaves running() true until stop() is called, and stop() then
    // also clears expired(). Callers can therefore tell a picker that ran out from one that was
    // stopped.
    EXPECT_TRUE(picker.running());
    EXPECT_FALSE(RawConnection(port).connected());
    picker.stop();
    EXPECT_FALSE(picker.expired());
}

// The second user and the real browser come from test helpers that are POSIX
// only (useradd, a Linux Chromium).
#ifndef _WIN32
TEST(PickerServer, ClosesAnotherUsersConnectionsUnreadAndReportsThemOnce) {
    TemporaryUser other;
    if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
    // Declared before the picker so that the reporter is in place before the first connection and,
    // as locals are destroyed in reverse order, is removed only after the picker is gone.
    RecordedRefusals refusals;
    DriveFolderPicker picker("k", "1", "the-access-token");
    picker.start(nullptr);
    const int port = picker.port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string path = picker.page_url().substr(7 + host.size());
    // The secret address as another user reads it from the browser's command
    // line: the page with the token, and a folder of theirs posted without an Origin.
    const std::string body = R"({"id":"attackers-folder","name":"Shared"})";
    // Holds whatever the other user received on two separate connections, joined together, so an
    // empty string means that neither got a single byte.
    const std::string attack = testing::run_as(other, [&] {
        return testing::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n") +
               testing::exchange(port,
                                 "POST " + path + "selected HTTP/1.1\r\nHost: " + host +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    EXPECT_EQ(attack, "");
    EXPECT_FALSE(picker.finished());
    // The page's one load is still the user's own.
    RawConnection own(port);
    own.send_text("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const std::string page = own.receive_all();
    EXPECT_EQ(status_of(page), 200);
    EXPECT_THAT(page, HasSubstr("the-access-token"));
    // Two connections were refused but one message is expected, because only the first refusal of
    // each use is reported.
    EXPECT_EQ(refusals.messages(),
              std::vector<std::string>{
                  "Refused a connection from another user to the Google folder picker"});
}

#endif

TEST(PickerServer, StopEndsOpenConnectionsAndCanBeRepeated) {
    DriveFolderPicker picker("k", "1", "t");  // default limits: idle clients wait 10 s
    picker.start(nullptr);
    const int port = picker.port();
    RawConnection silent(port);
    ASSERT_TRUE(silent.connected());
    // Gives the server time to accept the connection, so that stop() meets one it is already
    // serving.
    std::this_thread::sleep_for(100ms);
    // The stop closes the connection well before the client's own 5 s wait
    // ends, where waiting out the server's 10 s would not.
    std::thread stopper([&] { picker.stop(); });
    EXPECT_EQ(silent.receive_all(), "");
    stopper.join();
    EXPECT_FALSE(picker.running());
    EXPECT_EQ(picker.page_url(), "");
    picker.stop();
    EXPECT_FALSE(RawConnection(port).connected());

    // stop() must also return when there is no server to end.
    DriveFolderPicker never_started("k", "1", "t");
    never_started.stop();
}

TEST(PickerServer, BrowserFailureLeavesThePickerServing) {
    DriveFolderPicker picker("k", "1", "t");
    // start() must catch the exception itself: if it came through, the test would end here. The
    // user can still open the address by hand.
    picker.start([](const std::string&) { throw std::runtime_error("no browser"); });
    EXPECT_TRUE(picker.running());
    http::Client client;
    http::Request request;
    request.url = picker.page_url();
    EXPECT_EQ(client.perform(request).status, 200);
}

TEST(PickerPage, LoadsGooglesLoaderOrTheLocalStandIn) {
    DriveFolderPicker picker("k", "1", "t");
    {
        // The variable is read each time the page is built, so the same picker gives Google's
        // address in this scope and the local one after it.
        testing::ScopedVariable none(std::string(google::ENDPOINT_OVERRIDE_VARIABLE), std::nullopt);
        EXPECT_THAT(picker._page(),
                    HasSubstr(R"(<script src="https://apis.google.com/js/api.js"></script>)"));
    }
    // The override ends in a slash, yet the expected address has just one before "js".
    testing::ScopedVariable local(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                  "http://127.0.0.1:4567/");
    EXPECT_THAT(picker._page(),
                HasSubstr(R"(<script src="http://127.0.0.1:4567/js/api.js"></script>)"));
}

// The text of the page's status line in a printed document.
// The cases in a real browser (POSIX only, as above).
#ifndef _WIN32
std::string status_line(const std::string& document) {
    // Matches the tag only without further attributes. Once the page hides the line by adding a
    // style, this returns "(no status line)".
    const std::string open = R"(<p id="status">)";
    auto start = document.find(open);
    if (start == std::string::npos) return "(no status line)";
    start += open.size();
    return document.substr(start, document.find("</p>", start) - start);
}

// What is left of a run once its picker and browser are gone. attacker_saw is written by the
// second user's thread and may be read only after that thread was joined.
struct BrowserRun {
    bool finished = false;
    std::optional<PickerSelection> selection;
    std::string document;
    std::string attacker_saw;
};

// Opens a picker in a real browser against the emulator's stand-in Picker,
// which picks the folder `folder_id`. With `attacker`, that user races the
// browser to the page's address and posts a folder of their own.
BrowserRun run_in_browser(const std::string& chromium, PickerOptions options,
                          const std::string& folder_id, testing::GoogleTestEnvironment& env,
                          const TemporaryUser* attacker = nullptr) {
    env.emulator.set_picker_result("picked", folder_id);
    testing::TemporaryFolder scratch;
    HeadlessChromium browser(chromium, scratch.path() / "profile", scratch.path() / "dom.html");
    DriveFolderPicker picker("test-key", "246813579", "test-token", options);
    BrowserRun run;
    std::thread attack;
    picker.start([&](const std::string& url) {
        if (attacker) {
            const std::string host = url.substr(7, url.find('/', 7) - 7);
            const std::string path = url.substr(7 + host.size());
            const std::string body = R"({"id":"attackers-folder","name":"Shared"})";
            // host, path and body are copied because they end with this callback, while the thread
            // runs on. run and attacker are used by reference, which holds because the thread is
            // joined before the function returns. It starts before the browser opens, to give the
            // other user the earliest chance.
            attack = std::thread([&, host, path, body, port = picker.port()] {
                run.attacker_saw = testing::run_as(*attacker, [&] {
                    return testing::keep_trying(
                        port,
                        {"GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                         "POST " + path + "selected HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body},
                        60s);
                });
            });
        }
        browser.open(url);
    });
    run.document = browser.document(60s);
    run.finished = picker.finished();
    run.selection = picker.selection();
    picker.stop();
    // Without another user no thread was started, and joining an empty one would throw. Otherwise
    // the join also makes attacker_saw complete before run is returned.
    if (attack.joinable()) attack.join();
    return run;
}

TEST(PickerInBrowser, ThePagePostsThePickedFolder) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    testing::GoogleTestEnvironment env;
    // A second folder makes sure the page posts the one that was asked for and not just the only
    // one there. The signs in the other name must survive the way through script and JSON
    // unchanged.
    env.emulator.add_folder("Other");
    const std::string folder = env.emulator.add_folder("Backups <2024> & more");

    BrowserRun run = run_in_browser(chromium, {}, folder, env);
    ASSERT_THAT(run.document, HasSubstr("Choose a Google Drive destination folder"));
    ASSERT_TRUE(run.finished) << run.document;
    ASSERT_TRUE(run.selection);
    EXPECT_EQ(run.selection->id, folder);
    EXPECT_EQ(run.selection->name, "Backups <2024> & more");
    EXPECT_EQ(status_line(run.document), "Folder selected. You can close this tab.");
    EXPECT_EQ(env.emulator.request_count("GET /js/api.js"), 1);
}

// Another user who reads the page's address off the browser's command line
// the moment the browser starts gets neither the page (with its token) nor
// a folder in; the user's own browser picks its folder.
TEST(PickerInBrowser, AnotherUserRacingTheBrowserGetsNothing) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    TemporaryUser other;
    if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
    RecordedRefusals refusals;
    testing::GoogleTestEnvironment env;
    const std::string folder = env.emulator.add_folder("Backups");

    BrowserRun run = run_in_browser(chromium, {}, folder, env, &other);
    EXPECT_EQ(run.attacker_saw, "");
    // Fatal, because the next line reads the selection, which is empty when no folder arrived.
    ASSERT_TRUE(run.finished) << run.document;
    EXPECT_EQ(run.selection->id, folder);
    EXPECT_EQ(status_line(run.document), "Folder selected. You can close this tab.");
    EXPECT_EQ(refusals.messages(),
              std::vector<std::string>{
                  "Refused a connection from another user to the Google folder picker"});
}

TEST(PickerInBrowser, ThePageSaysSoWhenTheFolderIsRefused) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    testing::GoogleTestEnvironment env;
    const std::string folder = env.emulator.add_folder("Backups");
    PickerOptions tiny;
    tiny.limits.max_body_bytes = 8;  // the page's post is larger: 400

    BrowserRun run = run_in_browser(chromium, tiny, folder, env);
    ASSERT_THAT(run.document, HasSubstr("Choose a Google Drive destination folder"));
    // The refused post leaves the picker unfinished, and the page has to turn the 400 into a
    // message for the user.
    EXPECT_FALSE(run.finished);
    EXPECT_EQ(status_line(run.document),
              "The folder could not be sent to Corvane. Please choose again.");
}

// The demo's stand-in lets the user choose: My Drive's folders as buttons,
// and a way to make one when there are none; nothing is picked by itself.
TEST(PickerInBrowser, TheDemoChooserShowsMyDriveFolders) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    // Opens the chooser and returns the printed page. Since nobody clicks a button, the picker
    // must still be unfinished when the page has been printed.
    auto shown = [&](testing::GoogleTestEnvironment& env) {
        env.emulator.set_picker_result("choose");
        testing::TemporaryFolder scratch;
        HeadlessChromium browser(chromium, scratch.path() / "profile", scratch.path() / "dom.html");
        DriveFolderPicker picker("test-key", "246813579", "test-token");
        picker.start([&](const std::string& url) { browser.open(url); });
        const std::string document = browser.document(60s);
        EXPECT_FALSE(picker.finished());
        picker.stop();
        return document;
    };
    {
        // The block ends the first environment before the second is built, as both set the same
        // environment variables and restore them when destroyed.
        testing::GoogleTestEnvironment env;
        const std::string top = env.emulator.add_folder("Top <one>");
        env.emulator.add_folder("Nested", top);
        const std::string document = shown(env);
        EXPECT_THAT(document, HasSubstr("My Drive (Google emulator)"));
        // The page's loading line is not left above the chooser.
        EXPECT_THAT(document, HasSubstr(R"(<p id="status" style="display: none;">)"));
        // The folder's name must arrive as text: "Top <one>" is printed with its brackets escaped
        // and does not become an element. "Nested" lies inside that folder and so is not listed at
        // the top.
        EXPECT_THAT(document, HasSubstr(R"(type="button">Top &lt;one&gt;</button>)"));
        EXPECT_THAT(document, Not(HasSubstr("Nested")));
        EXPECT_THAT(document, Not(HasSubstr("no folders yet")));
    }
    testing::GoogleTestEnvironment empty;
    const std::string document = shown(empty);
    EXPECT_THAT(document, HasSubstr("My Drive has no folders yet. Create one below."));
    EXPECT_THAT(document, HasSubstr("Create folder and choose it"));
}

#endif

}  // namespace
}  // namespace corvane
