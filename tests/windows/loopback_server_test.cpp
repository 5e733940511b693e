#include <winsock2.h>
// winsock2.h before windows.h.
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/loopback_server.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

SOCKET connect_client(int port) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD limit = 10000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
}

std::string read_to_close(SOCKET client) {
    std::string out;
    char buffer[512];
    for (;;) {
        const int got = recv(client, buffer, sizeof buffer, 0);
        if (got == 0) return out;
        if (got < 0) return WSAGetLastError() == WSAECONNRESET ? out : "<timeout>";
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(LoopbackServer, AnswersOneClientWhileAnotherIsSilentAndDropsItAtItsDeadline) {
    LoopbackServer server({.max_connections = 4, .request_deadline = 300ms});
    std::atomic<bool> stopping{false};
    std::thread serving([&] {
        server.serve(
            [](std::string_view received) -> std::optional<std::string> {
                if (!received.ends_with("\n\n")) return std::nullopt;
                return "ok";
            },
            [&] { return !stopping.load(); }, 10ms);
    });
    SOCKET silent = connect_client(server.port());
    SOCKET client = connect_client(server.port());
    send(client, "GET\n\n", 5, 0);
    EXPECT_EQ(read_to_close(client), "ok");
    EXPECT_EQ(read_to_close(silent), "");
    closesocket(client);
    closesocket(silent);
    stopping = true;
    serving.join();
}

}  // namespace
}  // namespace corvane::platform
