/*
 * Checks that a background task runs its work on another thread and hands reports, the result or a
 * failure text back through the event loop of the test's thread. The tests also cover the ways a
 * delivery is called off: cancelling, losing the context object and destroying the task. Where the
 * work must still be running at a given moment, it waits at a Gate that the test leaves shut, so a
 * stop request is what ends it. Deliveries arrive while the test processes events, hence the QTRY
 * macros and qWait calls.
 */
#include "app/background_task.h"

#include <QThread>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#endif

using corvane::app::BackgroundTask;

namespace {

// Holds the work until the test opens it or a stop is requested.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // The lock is released first, so a woken waiter can take the mutex at once.
        changed_.notify_all();
    }
    // True when opened, false when stopped.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // Returns the value of the condition, so a gate opened before the call gives true without
        // waiting, and a stop while it is shut gives false. Waiting with a stop token needs
        // condition_variable_any; the plain condition_variable has no such overload.
        return changed_.wait(lock, stop, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false;
};

}  // namespace

class BackgroundTaskTest : public QObject {
    Q_OBJECT
private slots:
    void delivers_reports_then_the_result_on_the_gui_thread() {
        QObject context;
        BackgroundTask task;
        std::vector<std::string> seen;
        // The worker writes this without a lock. The test reads it after the result has been
        // delivered, when the work is over.
        std::string thread_name;
        bool on_gui_thread = true;
        task.start(
            "task-test", &context,
            [&](std::stop_token) {
#ifdef __linux__
                // Linux thread names take at most 15 characters and a terminating zero, so the
                // buffer is large enough and "task-test" fits uncut.
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                thread_name = name;
#endif
                task.post([&] {
                    on_gui_thread = on_gui_thread && QThread::currentThread() == thread();
                    seen.push_back("report");
                });
                return 42;
            },
            [&](int result) {
                on_gui_thread = on_gui_thread && QThread::currentThread() == thread();
                seen.push_back("done " + std::to_string(result));
                // The worker has ended: a new start may follow from here.
                QVERIFY(!task.busy());
            },
            [&](const std::string& error) { seen.push_back("failed " + error); });
        // No events have been processed since the start, so the task must count as busy even if
        // the work has already returned.
        QVERIFY(task.busy());
        QTRY_COMPARE(seen.size(), std::size_t(2));
        QCOMPARE(seen, (std::vector<std::string>{"report", "done 42"}));
        QVERIFY(on_gui_thread);
        QVERIFY(!task.busy());
#ifdef __linux__
        QCOMPARE(thread_name, std::string("task-test"));
#endif
        // The same object is used again, this time with work that returns nothing, whose
        // completion callback takes no argument.
        QVERIFY_THROWS_NO_EXCEPTION(task.start(
            "again", &context, [](std::stop_token) {}, [&] { seen.push_back("again"); },
            [](const std::string&) {}));
        QTRY_COMPARE(seen.back(), std::string("again"));
    }

    void an_escaping_exception_becomes_the_failure_text() {
        QObject context;
        BackgroundTask task;
        std::string failure;
        task.start(
            "task-test", &context,
            [](std::stop_token) -> int { throw std::runtime_error("Drive is unavailable."); },
            [](int) { QFAIL("no result expected"); },
            [&](const std::string& error) { failure = error; });
        QTRY_COMPARE(failure, std::string("Drive is unavailable."));
    }

    void cancel_stops_waits_and_drops_what_was_reported() {
        QObject context;
        BackgroundTask task;
        Gate gate;
        std::atomic<bool> stopped{false};
        bool delivered = false;
        task.start(
            "task-test", &context,
            [&](std::stop_token stop) {
                task.post([&] { delivered = true; });
                stopped = !gate.wait(stop);
            },
            [&] { delivered = true; }, [&](const std::string&) { delivered = true; });
        // The gate is shut, so the first work is certainly still running and a second start must
        // be refused.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, task.start(
                                                       "second", &context, [](std::stop_token) {},
                                                       [] {}, [](const std::string&) {}));
        task.cancel();
        // Checked without waiting: cancel() must not return before the work has seen the stop and
        // ended.
        QVERIFY(stopped.load());
        // Without a context nothing could tell when a result is no longer wanted.
        QVERIFY_THROWS_EXCEPTION(
            std::invalid_argument,
            task.start(
                "third", nullptr, [](std::stop_token) {}, [] {}, [](const std::string&) {}));
        // The refused start must leave the task idle.
        QVERIFY(!task.busy());
        // The report and the result were queued before the cancel.
        QTest::qWait(50);
        QVERIFY(!delivered);
    }

    void a_result_whose_context_is_gone_is_dropped() {
        auto context = std::make_unique<QObject>();
        BackgroundTask task;
        Gate gate;
        std::atomic<bool> stopped{false};
        bool delivered = false;
        task.start(
            "task-test", context.get(), [&](std::stop_token stop) { stopped = !gate.wait(stop); },
            [&] { delivered = true; }, [&](const std::string&) { delivered = true; });
        context.reset();
        // Losing the context asks the work to stop; the task still ends its thread.
        QTRY_VERIFY(!task.busy());
        QVERIFY(stopped.load());
        QVERIFY(!delivered);
    }

    void destruction_stops_and_joins_the_work() {
        // The context, gate and flag are declared outside the inner block because the work uses
        // the last two until the task's destructor has joined it.
        QObject context;
        Gate gate;
        std::atomic<bool> ended{false};
        {
            BackgroundTask task;
            task.start(
                "task-test", &context,
                [&](std::stop_token stop) {
                    gate.wait(stop);
                    ended = true;
                },
                [] { QFAIL("no result expected"); }, [](const std::string&) {});
        }
        // The flag is set after the wait ends, so finding it true right after the block shows that
        // the destructor waited for the work.
        QVERIFY(ended.load());
        QTest::qWait(20);
    }
};

// Queued deliveries need an application object with an event loop, but no windows, so the GUI-less
// main is enough.
QTEST_GUILESS_MAIN(BackgroundTaskTest)
#include "background_task_test.moc"
