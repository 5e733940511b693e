#include <QProcess>
#include <QtTest>
#include <vector>

#include "app/single_instance.h"
#include "app_test_support.h"
#include "platform/instance_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace corvane::app;
namespace testing = corvane::testing;

namespace {

// The end of the desktop session for the program: SIGTERM on Linux; on
// Windows WM_QUERYENDSESSION and then WM_ENDSESSION to its top-level windows,
// as at sign-out (QProcess::terminate only posts WM_CLOSE there).
void end_session(QProcess& process) {
#ifdef _WIN32
    struct Search {
        DWORD pid = 0;
        std::vector<HWND> windows;
    } search{static_cast<DWORD>(process.processId()), {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* found = reinterpret_cast<Search*>(data);
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (pid == found->pid) found->windows.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    for (const UINT message : {WM_QUERYENDSESSION, WM_ENDSESSION}) {
        for (HWND window : search.windows) {
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(window, message, message == WM_ENDSESSION, ENDSESSION_LOGOFF,
                                SMTO_NORMAL, 5000, &answer);
        }
    }
#else
    process.terminate();
#endif
}

}  // namespace

// Starts the built program as a user would, with the test's private folders.
class StartupProcessTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;

    QString app_file(const char* name) const {
        return QDir(env_.app_dir()).filePath(QString::fromLatin1(name));
    }

    void start(QProcess& process, const QStringList& arguments) {
        process.setProgram(QStringLiteral(CORVANE_APP_EXECUTABLE));
        process.setArguments(arguments);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
#ifdef _WIN32
        // The end of the session reaches a Windows program only through its
        // native windows, which the offscreen platform of the tests makes none of.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("windows"));
#endif
        process.setProcessEnvironment(environment);
        process.start();
        QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
    }

    // Waits with the event loop running, so that a guard of this test takes
    // the program's command as a running instance would.
    int run(const QStringList& arguments) {
        QProcess process;
        start(process, arguments);
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    // The program shows a box nobody answers; the end of the session must end
    // it at once with `code`.
    void terminate_during_box(QProcess& process, int code) {
        QTest::qWait(1500);
        QCOMPARE(process.state(), QProcess::Running);  // the box is waiting
        end_session(process);
        QVERIFY2(process.waitForFinished(5000), "the box ignored the end of the session");
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), code);
    }

    void stop(QProcess& process) {
        end_session(process);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

private slots:
    void init() {
        if (testing::left_out_under_wine())
            QSKIP("left out under Wine; tests/CMakeLists.txt says why");
        QDir(env_.app_dir()).removeRecursively();
    }

    void malformed_launcher_pid_ends_with_2_before_anything() {
        QCOMPARE(run({QStringLiteral("--launcher-pid"), QStringLiteral("12x")}), 2);
        QCOMPARE(run({QStringLiteral("--quiet"), QStringLiteral("--launcher-pid")}), 2);
        QVERIFY(!QFileInfo::exists(env_.app_dir()));
    }

    void later_start_sends_show_or_quiet_and_ends_with_0() {
        SingleInstanceGuard running;  // the default name, as the program computes it
        int shows = 0;
        running.set_show_handler([&shows] { ++shows; });
        QVERIFY(running.acquire_or_notify(true));

        QCOMPARE(run({QStringLiteral("--quiet")}), 0);
        QTest::qWait(100);
        QCOMPARE(shows, 0);

        QCOMPARE(run({}), 0);
        QTRY_COMPARE(shows, 1);
        // Neither later start built a window of its own.
        QVERIFY(!QFileInfo::exists(app_file("activity.log")));
    }

    void first_start_runs_and_a_second_hands_over() {
        QProcess first;
        start(first, {QStringLiteral("--quiet"), QStringLiteral("--launcher-pid=4242")});
        QTRY_VERIFY_WITH_TIMEOUT(
            testing::read_file(app_file("activity.log")).contains("] Application started quietly"),
            10000);
        const QByteArray saved = testing::read_file(app_file("settings.json"));
        QVERIFY2(saved.contains("\"continuous_sync_defaults_applied\": false"), saved.constData());

        QCOMPARE(run({}), 0);
        QCOMPARE(run({QStringLiteral("--quiet")}), 0);
        QCOMPARE(first.state(), QProcess::Running);
        first.kill();
        QVERIFY(first.waitForFinished(5000));
    }

    void session_end_ends_a_running_program_with_0_and_frees_the_name() {
        QProcess process;
        start(process, {QStringLiteral("--quiet")});
        QTRY_VERIFY_WITH_TIMEOUT(
            testing::read_file(app_file("activity.log")).contains("] Application started quietly"),
            10000);
        stop(process);
        // The name is free again for the next start.
        SingleInstanceGuard next;
        QVERIFY(next.acquire_or_notify(true));
    }

    void session_end_closes_the_already_starting_box_with_1() {
        // Another start holds the name's lock and is not listening yet.
        corvane::platform::InstanceLock other(default_server_name().toStdString());
        QVERIFY(other.acquired());
        QProcess process;
        start(process, {});
        terminate_during_box(process, 1);
    }

    void session_end_closes_the_window_build_error_box_with_1() {
        // A folder where the database should be cannot be opened; that is no
        // damaged file, so nothing is set aside.
        QVERIFY(QDir().mkpath(app_file("sync.sqlite3")));
        QProcess process;
        start(process, {QStringLiteral("--quiet")});
        terminate_during_box(process, 1);
        QVERIFY(QFileInfo(app_file("sync.sqlite3")).isDir());
    }

    void session_end_closes_the_damage_box_of_a_running_window_with_0() {
        QDir().mkpath(env_.app_dir());
        QFile garbage(app_file("sync.sqlite3"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(8192, 'g'));
        garbage.close();
        QProcess process;
        start(process, {QStringLiteral("--quiet")});
        QTRY_VERIFY_WITH_TIMEOUT(testing::read_file(app_file("activity.log"))
                                     .contains("] ERROR | The sync database could not be read"),
                                 10000);
        terminate_during_box(process, 0);
        const QStringList aside =
            QDir(env_.app_dir())
                .entryList({QStringLiteral("sync.sqlite3.unreadable-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(testing::read_file(QDir(env_.app_dir()).filePath(aside.front())),
                 QByteArray(8192, 'g'));
    }

#ifndef _WIN32
    void stale_name_does_not_block_a_start() {
        const QByteArray address = server_address(default_server_name()).toUtf8();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::memcpy(where.sun_path, address.constData(), static_cast<std::size_t>(address.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
        ::close(fd);

        QProcess process;
        start(process, {QStringLiteral("--quiet")});
        QTRY_VERIFY_WITH_TIMEOUT(
            testing::read_file(app_file("activity.log")).contains("] Application started quietly"),
            10000);
        stop(process);
    }
#endif
};

QTEST_GUILESS_MAIN(StartupProcessTest)
#include "startup_process_test.moc"
