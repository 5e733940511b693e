/*
 * Tests the HTTP client against real servers on loopback, covering uploads from part of a file,
 * cancellation, proxy choice and form encoding. Each network test starts a LocalServer, registers
 * a handler that records what arrives, and sends a Request through Client::perform. Failures come
 * back as TransportError, whose kind tells a stop from other causes. The proxy resolver is set for
 * the whole process, so the test that installs one must remove it.
 */
#include "core/net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

// A loopback server on a free port, stopped and joined on destruction.
class LocalServer {
public:
    LocalServer() {
        server.set_keep_alive_max_count(1);  // no idle connection delays the stop
        // Binding before the thread starts means the port is known as soon as the constructor
        // returns, so base() never gives port 0.
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LocalServer() {
        // The stop has to come first: it makes listen_after_bind return, and join would otherwise
        // wait forever.
        server.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpClient, StreamsExactlyTheFileRegionAndReadsHeaders) {
    LocalServer local;
    std::string received;
    std::string range;
    local.server.Put("/chunk", [&](const httplib::Request& request, httplib::Response& response) {
        received = request.body;
        range = request.get_header_value("Content-Range");
        response.status = 308;
        response.set_header("Range", "bytes=0-14");
    });
    auto path = std::filesystem::temp_directory_path() /
                ("http-client-" + std::to_string(std::random_device{}()));
    // The stream is a temporary that closes at the end of this statement, so all 36 bytes are in
    // the file before the client reads it.
    std::ofstream(path, std::ios::binary) << "0123456789abcdefghijklmnopqrstuvwxyz";

    Client client;
    Request request;
    request.method = "PUT";
    request.url = local.base() + "/chunk";
    request.headers.push_back({"Content-Range", "bytes 5-14/36"});
    // Offset 5 and length 10 select bytes 5 to 14, "56789abcde", which agrees with the inclusive
    // "5-14/36" in the header.
    request.file_body = FileBody{path, 5, 10};
    Response response = client.perform(request);
    EXPECT_EQ(response.status, 308);
    EXPECT_EQ(received, "56789abcde");
    EXPECT_EQ(range, "bytes 5-14/36");
    // The server sent "Range"; asking for "range" shows that header names are matched without
    // regard to case.
    EXPECT_EQ(response.header("range"), "bytes=0-14");
    EXPECT_FALSE(response.header("X-Missing"));

    // A file shorter than the region is an error, not a short upload.
    request.file_body = FileBody{path, 30, 10};
    EXPECT_THROW(client.perform(request), TransportError);
    std::filesystem::remove(path);
}

TEST(HttpClient, AStopEndsAStalledRequestQuickly) {
    LocalServer local;
    std::atomic<bool> release{false};
    local.server.Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        // The handler can stall for 300 × 10 ms, about 3 seconds. That is longer than the 2
        // seconds allowed below, so a client that waited for the reply would fail the test.
        for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
        response.set_content("late", "text/plain");
    });
    Client client;
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    Request request;
    request.url = local.base() + "/slow";
    auto started = std::chrono::steady_clock::now();
    try {
        client.perform(request, stop.get_token());
        ADD_FAILURE();
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), FailureKind::Stopped);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Lets the handler leave its loop early, so the server can be stopped without waiting out the
    // stall.
    release = true;
}

TEST(HttpClient, UsesTheProxyResolverExceptForLoopback) {
    LocalServer proxy;
    std::string asked_host;
    proxy.server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        asked_host = request.get_header_value("Host");
        response.set_content("via proxy", "text/plain");
    });
    std::vector<std::string> resolved;
    // The resolver refers to local variables of this test, so it must be cleared before they go
    // out of scope.
    set_proxy_resolver([&](const std::string& url) {
        resolved.push_back(url);
        return proxy.base();
    });
    Client client;
    Request request;
    // Names under .invalid never resolve, so a reply can come only through the proxy.
    request.url = "http://drive.example.invalid/files";
    Response response = client.perform(request);
    EXPECT_EQ(response.body, "via proxy");
    EXPECT_EQ(asked_host, "drive.example.invalid");
    EXPECT_EQ(resolved, std::vector<std::string>{"http://drive.example.invalid/files"});

    // Loopback addresses never go through a proxy.
    LocalServer direct;
    direct.server.Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("direct", "text/plain");
    });
    request.url = direct.base() + "/x";
    EXPECT_EQ(client.perform(request).body, "direct");
    // Still one entry, so the resolver was not even asked about the loopback address.
    EXPECT_EQ(resolved.size(), 1u);
    set_proxy_resolver(nullptr);
}

TEST(HttpClient, FormEncodingEscapesEverythingButUnreservedCharacters) {
    // A space becomes %20 and not '+', and a literal '+' or '%' is escaped too, so decoding gives
    // back the same text.
    EXPECT_EQ(url_encode("a-b_c.d~e f/g+h&i=j%"), "a-b_c.d~e%20f%2Fg%2Bh%26i%3Dj%25");
    // Escaping works byte by byte: "é" is two bytes in UTF-8 and gives two escapes.
    EXPECT_EQ(url_encode("\xc3\xa9"), "%C3%A9");
    // Names and values are escaped before they are joined, so the '&' inside "a&b" cannot pass for
    // a separator; an empty value keeps its '='.
    EXPECT_EQ(form_encode({{"grant type", "a&b"}, {"x", ""}}), "grant%20type=a%26b&x=");
}

}  // namespace
}  // namespace corvane::http
