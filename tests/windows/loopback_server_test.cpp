#include <winsock2.h>
// winsock2.h before windows.h.
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/loopback_server.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

SOCKET connect_client(int port) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Wine builds the TCP table that names a connection's process from every
    // connection of the host, which takes seconds on a busy machine.
    DWORD limit = 60000;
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

// Serves "ok:<request>" on a thread of its own.
class ServedListener {
public:
    explicit ServedListener(LoopbackServer::Limits limits) : server(limits) {
        serving = std::thread([this] {
            LoopbackServer::Handlers handlers;
            handlers.respond =
                [](std::string_view received) -> std::optional<LoopbackServer::Answer> {
                if (!received.ends_with("\n\n")) return std::nullopt;
                return LoopbackServer::Answer{"ok:" + std::string(received)};
            };
            handlers.keep_going = [this] { return !stopping.load(); };
            handlers.refused_other_user = [this] { ++refused; };
            server.serve(handlers, 10ms);
        });
    }
    ~ServedListener() {
        stopping = true;
        serving.join();
    }

    LoopbackServer server;
    std::atomic<bool> stopping{false};
    std::atomic<int> refused{0};
    std::thread serving;
};

TEST(LoopbackServer, AnswersOneClientWhileAnotherIsSilentAndDropsItAtItsDeadline) {
    // Wine finds a connection's process slowly on a busy machine (it builds
    // the whole TCP table each time), so the deadline leaves room for that.
    ServedListener listener({.max_connections = 4, .request_deadline = 8s});
    SOCKET silent = connect_client(listener.server.port());
    SOCKET client = connect_client(listener.server.port());
    send(client, "GET\n\n", 5, 0);
    EXPECT_EQ(read_to_close(client), "ok:GET\n\n");
    EXPECT_EQ(read_to_close(silent), "");
    // The client came from this process, so from this user; the silent one
    // was never asked about, having sent nothing.
    EXPECT_EQ(listener.refused.load(), 0);
    closesocket(client);
    closesocket(silent);
}

TEST(LoopbackServer, AnswersAnotherProcessOfThisUser) {
    ServedListener listener({.max_connections = 4, .request_deadline = 20s});
    const std::string helper =
        path_to_utf8(path_from_utf8(current_executable_path()).parent_path() / "child_helper.exe");
    const CapturedRun run =
        run_and_capture({helper, "fetch", std::to_string(listener.server.port())});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "ok:from child\n\n");
    EXPECT_EQ(listener.refused.load(), 0);
}

}  // namespace
}  // namespace corvane::platform
