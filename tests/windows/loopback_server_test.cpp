#include <winsock2.h>
// winsock2.h before windows.h.
#include <ws2tcpip.h>
// iphlpapi.h after the socket headers.
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/loopback_server.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "windows_test_support.h"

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

// How many client connections to `port` the TCP table names a process for.
int clients_with_known_owner(int port) {
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<unsigned char> table(size + 4096);
    size = static_cast<DWORD>(table.size());
    if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS,
                            0) != NO_ERROR) {
        return 0;
    }
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    int known = 0;
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (ntohs(static_cast<u_short>(row.dwRemotePort)) == port &&
            row.dwState == MIB_TCP_STATE_ESTAB && row.dwOwningPid != 0) {
            ++known;
        }
    }
    return known;
}

// Wine learns which process holds a socket only once that process has used
// it, and only now and then; Windows knows from the connect on.
void wait_until_owners_known(int port, int clients) {
    for (int i = 0; i < 600 && clients_with_known_owner(port) < clients; ++i) {
        std::this_thread::sleep_for(50ms);
    }
}

// Serves "ok:<request>" on a thread of its own. It starts paused, so that
// the test can let the clients connect and send before the server looks.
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
            handlers.keep_going = [this] {
                while (paused && !stopping) std::this_thread::sleep_for(1ms);
                return !stopping.load();
            };
            handlers.refused_other_user = [this] { ++refused; };
            server.serve(handlers, 10ms);
        });
    }
    ~ServedListener() {
        stopping = true;
        serving.join();
    }

    LoopbackServer server;
    std::atomic<bool> paused{true};
    std::atomic<bool> stopping{false};
    std::atomic<int> refused{0};
    std::thread serving;
};

TEST(LoopbackServer, AnswersOneClientWhileAnotherIsSilentAndDropsItAtItsDeadline) {
    ServedListener listener({.max_connections = 4, .request_deadline = 300ms});
    SOCKET silent = connect_client(listener.server.port());
    send(silent, "", 0, 0);
    SOCKET client = connect_client(listener.server.port());
    send(client, "GET\n\n", 5, 0);
    wait_until_owners_known(listener.server.port(), 2);
    listener.paused = false;
    EXPECT_EQ(read_to_close(client), "ok:GET\n\n");
    EXPECT_EQ(read_to_close(silent), "");
    // Both came from this process, so from this user.
    EXPECT_EQ(listener.refused.load(), 0);
    closesocket(client);
    closesocket(silent);
}

TEST(LoopbackServer, AnswersAnotherProcessOfThisUser) {
    ServedListener listener({.max_connections = 4, .request_deadline = 10s});
    testing::TemporaryFolder folder;
    const std::filesystem::path ready = folder.path() / "sent";
    const std::string helper =
        path_to_utf8(path_from_utf8(current_executable_path()).parent_path() / "child_helper.exe");
    CapturedRun run;
    std::thread child([&] {
        run = run_and_capture(
            {helper, "fetch", std::to_string(listener.server.port()), path_to_utf8(ready)});
    });
    for (int i = 0; i < 300 && !std::filesystem::exists(ready); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    wait_until_owners_known(listener.server.port(), 1);
    listener.paused = false;
    child.join();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "ok:from child\n\n");
    EXPECT_EQ(listener.refused.load(), 0);
}

}  // namespace
}  // namespace corvane::platform
