/*
 * Checks how several starts of the program share one name. The guard that gets the name listens on
 * a local socket; a later guard connects to it, passes on its command and reports false. A guard
 * that can neither take the name nor reach a server throws InstanceError. Tests that need a server
 * to answer while they block run it on a second thread, and the others build their guards on the
 * test thread. Each test takes a fresh name, so no guard answers for another test.
 */
#include <QLocalSocket>
#include <QThread>
#include <QtTest>
#include <atomic>

#include "app/single_instance.h"
#include "app_test_support.h"
#include "platform/instance_lock.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace corvane::app;
namespace testing = corvane::testing;

namespace {

// The running instance on a thread of its own, as in a process of its own.
// On Windows a later start's write completes only once the server has read
// it, so a server on the thread that waits in the later start would never
// see the command.
class RunningInstance {
public:
    // The handler is set before the move, while no other thread can touch the guard. After that
    // the guard is used only on thread_, so its socket events and the handler run there. The
    // blocking call returns once acquired_ is written, so a plain bool is enough for it.
    explicit RunningInstance(const QString& name) : guard_(new SingleInstanceGuard(name)) {
        guard_->set_show_handler([this] { ++shows; });
        guard_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            guard_, [this] { acquired_ = guard_->acquire_or_notify(true); },
            Qt::BlockingQueuedConnection);
    }
    ~RunningInstance() {
        // The guard has to be deleted on the thread it lives on, and that thread's event loop must
        // still be running to take this call. After quit() the blocking wait would never end.
        QMetaObject::invokeMethod(
            guard_, [this] { delete guard_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    RunningInstance(const RunningInstance&) = delete;
    RunningInstance& operator=(const RunningInstance&) = delete;

    bool acquired() const { return acquired_; }
    // Raised on thread_ and read by the test thread, hence atomic.
    std::atomic<int> shows{0};

private:
    QThread thread_;
    SingleInstanceGuard* guard_;
    bool acquired_ = false;
};

}  // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    int name_counter_ = 0;

    // Counts up (palisor-corvane-test1, then test2), so a name left behind by one test cannot
    // affect the next.
    QString fresh_name() { return QStringLiteral("palisor-corvane-test%1").arg(++name_counter_); }

    // Whether a server answers under the name, asked as a later start asks.
    static bool answers(const QString& name) {
        // Only the connection counts: nothing is written, and the socket hangs up when it goes out
        // of scope.
        QLocalSocket socket;
        socket.connectToServer(server_address(name));
        return socket.waitForConnected(NOTIFY_TIMEOUT_MS);
    }

private slots:
    void server_name_is_a_digest_of_user_and_session() {
        // The digests are written out, not computed, so any change in how the three parts are
        // joined or hashed fails here.
        QCOMPARE(server_name_for("alice", "OFFICE", "RDP-Tcp#3"),
                 QStringLiteral("palisor-corvane-4d6570a53fadb729be44"));
        QCOMPARE(server_name_for("alice", "", ""),
                 QStringLiteral("palisor-corvane-abe32bab9712349f4272"));
        // UTF-8 of the login name, not a local code page.
        QCOMPARE(server_name_for("J\xc3\xb6rg", "", ""),
                 QStringLiteral("palisor-corvane-05927a7ce553b5f51008"));
        QVERIFY(server_name_for("bob", "OFFICE", "RDP-Tcp#3") !=
                server_name_for("alice", "OFFICE", "RDP-Tcp#3"));
    }

    void address_is_a_pipe_name_or_a_socket_in_the_private_runtime_folder() {
#ifdef _WIN32
        QCOMPARE(server_address(QStringLiteral("n")), QStringLiteral("n"));
#else
        QCOMPARE(server_address(QStringLiteral("n")), QDir(env_.runtime()).filePath("n"));
#endif
    }

    void later_start_hands_its_command_over() {
        const QString name = fresh_name();
        RunningInstance first(name);
        QVERIFY(first.acquired());

        SingleInstanceGuard quiet_start(name);
        QVERIFY(!quiet_start.acquire_or_notify(false));
        QVERIFY(!quiet_start.owns_server());
        // Nothing signals a show that rightly does not happen, so a fixed wait gives a wrong one
        // time to arrive.
        QTest::qWait(100);
        QCOMPARE(first.shows.load(), 0);

        SingleInstanceGuard plain_start(name);
        QVERIFY(!plain_start.acquire_or_notify(true));
        // The count rises on the other thread, perhaps after acquire_or_notify has returned, so it
        // is polled.
        QTRY_COMPARE(first.shows.load(), 1);
    }

    void other_content_changes_nothing() {
        const QString name = fresh_name();
        RunningInstance first(name);
        QVERIFY(first.acquired());

        // Near misses of the show command: doubled, in capitals, with a trailing newline, and
        // another word. A match by prefix or without regard to case would count some of them.
        for (const QByteArray& junk : {QByteArray("showshow"), QByteArray("SHOW"),
                                       QByteArray("show\n"), QByteArray("quiet")}) {
            QLocalSocket socket;
            socket.connectToServer(server_address(name));
            QVERIFY(socket.waitForConnected(1000));
            socket.write(junk);
            QVERIFY(socket.waitForBytesWritten(1000));
            // The server answers each command by hanging up.
            QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
        }
        QCOMPARE(first.shows.load(), 0);

        // The server must have survived the junk: a proper command still arrives and brings the
        // count to 1, where four wrongly accepted ones would have made it 5.
        SingleInstanceGuard later(name);
        QVERIFY(!later.acquire_or_notify(true));
        QTRY_COMPARE(first.shows.load(), 1);
    }

#ifndef _WIN32
    void stale_name_does_not_block_a_start() {
        const QString name = fresh_name();
        const QByteArray address = server_address(name).toUtf8();
        // A socket file left by a crashed instance: bound once, never listened on again.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        // Strictly less, so that the zeroed struct keeps a terminating zero after the path. A
        // runtime folder with too long a path fails here instead of overrunning sun_path.
        QVERIFY(static_cast<std::size_t>(address.size()) < sizeof where.sun_path);
        std::memcpy(where.sun_path, address.constData(), static_cast<std::size_t>(address.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
        ::close(fd);
        // Closing the descriptor does not remove the file that bind made.
        QVERIFY(QFileInfo::exists(QString::fromUtf8(address)));

        SingleInstanceGuard guard(name);
        QVERIFY(guard.acquire_or_notify(true));
        QVERIFY(guard.owns_server());
    }

    void a_name_that_cannot_be_listened_on_gives_the_already_starting_failure() {
        const QString name = fresh_name();
        // A folder where the socket belongs cannot be removed, listened on or reached.
        QVERIFY(QDir().mkpath(server_address(name)));
        SingleInstanceGuard guard(name);
        QVERIFY_THROWS_EXCEPTION(InstanceError, guard.acquire_or_notify(true));
        QVERIFY(!guard.owns_server());
        // rmdir removes only an existing, empty folder, so this also shows that the guard left the
        // obstacle as it was.
        QVERIFY(QDir().rmdir(server_address(name)));
    }
#endif

    void a_start_in_progress_gives_the_already_starting_failure() {
        const QString name = fresh_name();
        // Another start holds the lock but is not listening yet.
        corvane::platform::InstanceLock other(name.toStdString());
        QVERIFY(other.acquired());

        // Nobody listens under the name, so no command can be handed over, and the held lock keeps
        // this guard from becoming the server.
        SingleInstanceGuard guard(name);
        // Caught by hand so that the exact message can be compared, not just the exception's type.
        try {
            guard.acquire_or_notify(true);
            QFAIL("the guard should have failed");
        } catch (const InstanceError& error) {
            QCOMPARE(
                QString::fromUtf8(error.what()),
                QStringLiteral("Corvane is already starting. Please wait a moment and try again."));
        }
        QVERIFY(!guard.owns_server());
    }

    void close_frees_the_name() {
        const QString name = fresh_name();
        {
            SingleInstanceGuard first(name);
            QVERIFY(first.acquire_or_notify(true));
            // This works although the guard lives on this same thread and handles no events
            // meanwhile: the system completes a connection to a listening server by itself.
            QVERIFY(answers(name));
            first.close();
            QVERIFY(!first.owns_server());
            QVERIFY(!answers(name));
#ifndef _WIN32
            QVERIFY(!QFileInfo::exists(server_address(name)));  // nor its socket file
#endif

            // Takes the name while the closed guard still exists. Locals are destroyed in reverse
            // order, so next goes first and the destructor of first then runs on a guard that is
            // already closed.
            SingleInstanceGuard next(name);
            QVERIFY(next.acquire_or_notify(true));
        }
        // Destroying the owner frees it as well.
        QVERIFY(!answers(name));
        SingleInstanceGuard after(name);
        QVERIFY(after.acquire_or_notify(true));
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
