#include "platform/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Serves on a thread of its own: answers "ok:<request>" once a request ends
// with an empty line.
class ServedListener {
public:
    explicit ServedListener(LoopbackServer::Limits limits) : server(limits) {
        thread = std::thread([this] {
            server.serve(
                [](std::string_view received) -> std::optional<std::string> {
                    if (!received.ends_with("\n\n")) return std::nullopt;
                    return "ok:" + std::string(received);
                },
                [this] { return !stopping.load(); }, 10ms);
        });
    }
    ~ServedListener() {
        stopping = true;
        thread.join();
    }

    // A client connection; reads give up after 10 s so a fault cannot hang the test.
    int connect_client() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    LoopbackServer server;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

void send_text(int fd, std::string_view text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the server closes; "<timeout>" when it kept the connection.
std::string read_to_close(int fd) {
    std::string out;
    char buffer[1024];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return out;
        if (got < 0) return errno == ECONNRESET ? out : "<timeout>";
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(LoopbackServer, AnswersRequestsSentInPiecesWhileOthersStaySilent) {
    ServedListener listener({.max_connections = 8, .request_deadline = 10s});
    const int silent = listener.connect_client();
    send_text(silent, "G");
    const int client = listener.connect_client();
    send_text(client, "GET / HTTP/1.1\n");
    std::this_thread::sleep_for(20ms);
    send_text(client, "\n");
    EXPECT_EQ(read_to_close(client), "ok:GET / HTTP/1.1\n\n");
    close(client);
    close(silent);
}

TEST(LoopbackServer, DropsConnectionsAtTheirDeadlineAndOversizedRequests) {
    ServedListener listener(
        {.max_connections = 8, .request_deadline = 200ms, .max_request_bytes = 64});
    // One byte now and then does not keep a connection alive past its deadline.
    const int trickling = listener.connect_client();
    std::string seen;
    std::thread trickle([&] {
        for (int i = 0; i < 20; ++i) {
            if (send(trickling, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(50ms);
        }
    });
    seen = read_to_close(trickling);
    trickle.join();
    EXPECT_EQ(seen, "");
    close(trickling);

    const int oversized = listener.connect_client();
    send_text(oversized, std::string(65, 'x'));
    EXPECT_EQ(read_to_close(oversized), "");
    close(oversized);
}

TEST(LoopbackServer, ANewConnectionBeyondTheCapClosesTheOldest) {
    ServedListener listener({.max_connections = 2, .request_deadline = 30s});
    const int oldest = listener.connect_client();
    const int second = listener.connect_client();
    std::this_thread::sleep_for(50ms);
    const int newest = listener.connect_client();
    EXPECT_EQ(read_to_close(oldest), "");
    send_text(newest, "a\n\n");
    EXPECT_EQ(read_to_close(newest), "ok:a\n\n");
    send_text(second, "b\n\n");
    EXPECT_EQ(read_to_close(second), "ok:b\n\n");
    for (int fd : {oldest, second, newest}) close(fd);
}

}  // namespace
}  // namespace corvane::platform
