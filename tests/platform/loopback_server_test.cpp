/*
 * Runs a real LoopbackServer on a background thread and talks to it over TCP, checking answers,
 * deadlines, the connection cap and the refusal of other users. ServedListener ties the two sides
 * together: atomic flags let the test thread pause or stop the serving loop, and the refusal
 * counter comes back the same way. read_to_close turns the outcome into text, so an empty string
 * means closed without an answer. Several steps sleep briefly so that the server handles one event
 * before the next is sent. A separate test queries the two socket owner lookups directly.
 */
#include "platform/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/loopback_peer_linux.h"
#include "support/other_user.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Serves on a thread of its own: answers "ok:<request>" once a request ends
// with an empty line, and "go on" once to a request that ends with "?\n".
class ServedListener {
public:
    explicit ServedListener(LoopbackServer::Limits limits) : server(limits) {
        thread = std::thread([this] {
            LoopbackServer::Handlers handlers;
            handlers.respond =
                [](std::string_view received) -> std::optional<LoopbackServer::Answer> {
                // respond sees all the text received so far, and nullopt asks for more. For "may
                // I?" and a newline this line sends the interim answer, its false keeping the
                // connection open; after one more newline the text ends in an empty line instead
                // and gets the final answer.
                if (received.ends_with("?\n")) return LoopbackServer::Answer{"go on\n", false};
                if (!received.ends_with("\n\n")) return std::nullopt;
                return LoopbackServer::Answer{"ok:" + std::string(received)};
            };
            // Runs on the serving thread and holds it while paused is set. Testing stopping as
            // well lets the destructor end a listener that is still paused.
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
    // While set, connections wait in the listen queue, to arrive together.
    std::atomic<bool> paused{false};
    std::atomic<int> refused{0};
    std::thread thread;
};

void send_text(int fd, std::string_view text) {
    // MSG_NOSIGNAL makes a send to a closed connection fail instead of raising SIGPIPE, which
    // would end the test program.
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the server closes; "<timeout>" when it kept the connection.
std::string read_to_close(int fd) {
    std::string out;
    char buffer[1024];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return out;
        // Closing a socket with unread input can reset the connection, so a reset counts as
        // closed. A receive timeout reports another error.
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
    // Keeps the two sends from arriving as one piece, so the server must first decide that a
    // single newline is not the end.
    std::this_thread::sleep_for(20ms);
    send_text(client, "\n");
    EXPECT_EQ(read_to_close(client), "ok:GET / HTTP/1.1\n\n");
    close(client);
    close(silent);
}

TEST(LoopbackServer, AnInterimAnswerLeavesTheConnectionReading) {
    ServedListener listener({.max_connections = 8, .request_deadline = 10s});
    const int client = listener.connect_client();
    send_text(client, "may I?\n");
    char buffer[16] = {};
    ASSERT_EQ(recv(client, buffer, sizeof buffer, 0), 6);
    EXPECT_EQ(std::string(buffer), "go on\n");
    send_text(client, "\n");
    EXPECT_EQ(read_to_close(client), "ok:may I?\n\n");
    close(client);
}

TEST(LoopbackServer, DropsConnectionsAtTheirDeadlineAndOversizedRequests) {
    ServedListener listener(
        {.max_connections = 8, .request_deadline = 200ms, .max_request_bytes = 64});
    // One byte now and then does not keep a connection alive past its deadline.
    const int trickling = listener.connect_client();
    std::string seen;
    std::thread trickle([&] {
        // Sends for up to 1 s (20 times 50 ms), well past the 200 ms deadline. If each byte
        // renewed the deadline, no gap would be long enough to close the connection.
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
    // One byte over the limit of 64.
    send_text(oversized, std::string(65, 'x'));
    EXPECT_EQ(read_to_close(oversized), "");
    close(oversized);
}

TEST(LoopbackServer, ANewConnectionBeyondTheCapClosesTheOldest) {
    ServedListener listener({.max_connections = 2, .request_deadline = 30s});
    const int oldest = listener.connect_client();
    const int second = listener.connect_client();
    // Lets the server accept both before the third arrives, so that the oldest is settled by then.
    std::this_thread::sleep_for(50ms);
    const int newest = listener.connect_client();
    EXPECT_EQ(read_to_close(oldest), "");
    send_text(newest, "a\n\n");
    EXPECT_EQ(read_to_close(newest), "ok:a\n\n");
    send_text(second, "b\n\n");
    EXPECT_EQ(read_to_close(second), "ok:b\n\n");
    for (int fd : {oldest, second, newest}) close(fd);
}

TEST(LoopbackServer, ANewConnectionBeyondTheCapClosesOneThatSentNothingFirst) {
    ServedListener listener({.max_connections = 3, .request_deadline = 30s});
    const int started = listener.connect_client();  // the oldest, part of a request sent
    send_text(started, "GET");
    std::this_thread::sleep_for(50ms);
    const int silent = listener.connect_client();
    const int also_started = listener.connect_client();
    send_text(also_started, "GET");
    std::this_thread::sleep_for(50ms);
    // The cap of three is reached. started is older, but silent has sent nothing and goes first.
    const int newest = listener.connect_client();
    EXPECT_EQ(read_to_close(silent), "");
    // With none silent, the oldest goes.
    send_text(newest, "c");
    // The server must have read the c by now; otherwise newest would count as silent and be closed
    // in place of started.
    std::this_thread::sleep_for(50ms);
    const int next = listener.connect_client();
    EXPECT_EQ(read_to_close(started), "");
    send_text(also_started, " /\n\n");
    EXPECT_EQ(read_to_close(also_started), "ok:GET /\n\n");
    send_text(newest, "\n\n");
    EXPECT_EQ(read_to_close(newest), "ok:c\n\n");
    send_text(next, "d\n\n");
    EXPECT_EQ(read_to_close(next), "ok:d\n\n");
    for (int fd : {started, silent, also_started, newest, next}) close(fd);
}

TEST(LoopbackServer, AConnectionWhoseRequestArrivedIsNotTakenForAnIdleOne) {
    ServedListener listener({.max_connections = 2, .request_deadline = 30s});
    // The kernel completes connections while the serving thread is held, so they queue up. With a
    // cap of two and four clients some must be closed, and browser is both the oldest and not yet
    // read: the server has to notice its waiting bytes before it picks.
    listener.paused = true;
    std::this_thread::sleep_for(50ms);
    // The browser's request, then idle connections, all accepted in one turn.
    const int browser = listener.connect_client();
    send_text(browser, "a\n\n");
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(listener.connect_client());
    std::this_thread::sleep_for(20ms);
    listener.paused = false;
    EXPECT_EQ(read_to_close(browser), "ok:a\n\n");
    close(browser);
    for (int fd : idle) close(fd);
}

// The client's side of a connection, seen from the server: what both
// sources of socket owners say about it.
struct Owners {
    detail::Lookup diag = detail::Lookup::Unavailable;
    detail::Lookup proc = detail::Lookup::Unavailable;
    detail::SocketOwner by_diag;
    detail::SocketOwner by_proc;
};

// peer is the client's end and local the server's, both as the accepted socket reports them; the
// lookups describe the socket at the client's end.
Owners owners_of(const sockaddr_in& peer, const sockaddr_in& local) {
    Owners owners;
    owners.diag = detail::owner_by_sock_diag(peer, local, owners.by_diag);
    owners.proc = detail::owner_by_proc_net(peer, local, owners.by_proc);
    return owners;
}

TEST(LoopbackPeer, BothSourcesNameTheClientsUserAndForgetAClosedClient) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    sockaddr_in peer{};
    sockaddr_in local{};
    length = sizeof peer;
    getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
    length = sizeof local;
    getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &length);

    const Owners open = owners_of(peer, local);
    ASSERT_EQ(open.diag, detail::Lookup::Found);
    ASSERT_EQ(open.proc, detail::Lookup::Found);
    EXPECT_EQ(open.by_diag.uid, geteuid());
    EXPECT_EQ(open.by_proc.uid, geteuid());
    EXPECT_NE(open.by_diag.inode, 0u);
    // Equal inodes mean both sources found the same socket, not merely the same user.
    EXPECT_EQ(open.by_diag.inode, open.by_proc.inode);

    // A client that closed is held by nobody (its TIME_WAIT says user 0).
    close(client);
    std::this_thread::sleep_for(50ms);
    // The client closed first, so TIME_WAIT falls to its side once this end closes too.
    close(accepted);
    std::this_thread::sleep_for(50ms);
    const Owners closed = owners_of(peer, local);
    for (auto [lookup, owner] :
         {std::pair{closed.diag, closed.by_diag}, std::pair{closed.proc, closed.by_proc}}) {
        // An entry may still be listed, so the user id alone proves nothing; inode 0 marks a
        // socket no process holds.
        EXPECT_TRUE(lookup == detail::Lookup::Missing || owner.inode == 0);
    }
    close(listener);
}

TEST(LoopbackServer, ClosesConnectionsOfAnotherUserUnread) {
    testing::TemporaryUser other;
    if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
    ServedListener listener({.max_connections = 4, .request_deadline = 10s});
    const int port = listener.server.port();
    // The same kind of request gets an answer for the own user below, so the empty result comes
    // from the user and not from the text.
    EXPECT_EQ(testing::run_as(other, [port] { return testing::exchange(port, "a\n\n"); }), "");
    EXPECT_EQ(testing::run_as(other, [port] { return testing::exchange(port, "b\n\n"); }), "");
    EXPECT_EQ(listener.refused.load(), 2);
    // The program's own user is still served.
    EXPECT_EQ(testing::exchange(port, "c\n\n"), "ok:c\n\n");
    EXPECT_EQ(listener.refused.load(), 2);
}

}  // namespace
}  // namespace corvane::platform
