/*
 * Checks that a loopback port counts as served by the current user only while a socket of that
 * user listens on it. One case opens and closes a listener in this process. The other needs root:
 * a forked child switches to a temporary account, listens and sends its port through a pipe, and
 * stays alive until the parent has queried the port and written to a second pipe.
 */
#include "platform/loopback_owner.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane::platform {
namespace {

// A loopback listener on a port the system picks, closed at the end.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener";
            return;
        }
        // bind was given port 0, so the chosen port is known only after getsockname. On failure
        // port stays 0, which the tests take as no listener.
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
};

TEST(LoopbackOwner, AnOwnListenerServesThePortAndAnUnservedPortIsNobodys) {
    int closed_port = 0;
    {
        Listener own;
        ASSERT_NE(own.port, 0);
        EXPECT_TRUE(loopback_port_served_by_current_user(own.port));
        closed_port = own.port;
    }
    EXPECT_FALSE(loopback_port_served_by_current_user(closed_port));
    for (const int bad : {0, -1, 65536}) EXPECT_FALSE(loopback_port_served_by_current_user(bad));
}

// A user made for this test and removed afterwards.
class OtherUser {
public:
    OtherUser() {
        // Clears an account left by an interrupted run, since useradd fails for a name that
        // exists.
        std::system("userdel corvane-probe >/dev/null 2>&1");
        if (std::system("useradd --no-create-home --shell /usr/sbin/nologin corvane-probe "
                        ">/dev/null 2>&1") != 0) {
            return;
        }
        if (const passwd* entry = getpwnam("corvane-probe")) uid_ = entry->pw_uid;
    }
    ~OtherUser() {
        if (uid_ != 0) std::system("userdel corvane-probe >/dev/null 2>&1");
    }
    uid_t uid() const { return uid_; }

private:
    // 0 is root's id, so it can stand for an account that was not created.
    uid_t uid_ = 0;
};

TEST(LoopbackOwner, APortServedByAnotherUserIsNotOurs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a second user";
    OtherUser other;
    if (other.uid() == 0) GTEST_SKIP() << "useradd is not available here";
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second user listens on a port and reports it, then waits.
        if (setgid(other.uid()) != 0 && setgid(65534) != 0) _exit(2);
        // The group is changed first, because after setuid the child no longer has the right to do
        // it. The listener comes after both, so that its socket belongs to the second user.
        if (setuid(other.uid()) != 0) _exit(2);
        Listener theirs;
        if (write(ready[1], &theirs.port, sizeof theirs.port) != sizeof theirs.port) _exit(3);
        char byte = 0;
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    int port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    EXPECT_NE(port, 0);
    EXPECT_FALSE(loopback_port_served_by_current_user(port));
    (void)!write(release[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace corvane::platform
#endif
