#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvane::app {

// Runs one piece of work at a time on a thread of its own and hands the
// outcome to the GUI thread. Made, started, cancelled and destroyed on the
// GUI thread.
//
//   task_.start("update-check", window,
//       [](std::stop_token stop) { return fetch(stop); },      // worker thread
//       [this](Manifest found) { show(found); },              // GUI thread
//       [this](const std::string& error) { report(error); }); // GUI thread
//
// `done` gets what `work` returned; `failed` gets the text of an exception
// that left `work`. Neither runs when the task was cancelled or destroyed
// first, or when `context` is gone by then; destroying `context` also asks
// the work to stop. Both run after the worker thread has ended, so a new
// start may follow from inside them. They must not throw.
class BackgroundTask {
public:
    BackgroundTask();
    // Cancels: asks the work to stop and waits for its thread.
    ~BackgroundTask();

    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Starts `work` on a new thread with the given name. Throws
    // std::logic_error while busy, std::invalid_argument without a context,
    // and std::system_error when no thread can be made (then nothing runs).
    template <typename Work, typename Done, typename Failed>
    void start(const std::string& thread_name, QObject* context, Work work, Done done,
               Failed failed);

    // From starting until `done` or `failed` has run, or until cancelled.
    bool busy() const { return busy_; }

    // Asks the work to stop through its stop token; it still reports.
    void request_stop() { stop_.request_stop(); }

    // Asks the work to stop, waits for its thread and drops whatever it
    // reported: after this returns, nothing of the work runs any more.
    void cancel();

    // For the work, on its own thread: runs `call` on the GUI thread, in
    // order with the work's other calls and before `done`, unless the task is
    // cancelled or the context is gone first.
    void post(std::function<void()> call);

private:
    void launch(const std::string& thread_name, QObject* context,
                std::function<void(std::stop_token)> body);
    // The work's last report, posted from its thread: on the GUI thread it
    // joins the thread, then runs `deliver` when the context is still there.
    void finish_from_worker(std::function<void()> deliver);
    // Queues `call` for the GUI thread; it runs only while `run` is wanted.
    void queue(std::uint64_t run, std::function<void()> call);

    // Lives on the GUI thread; queued calls go through it and die with it.
    std::unique_ptr<QObject> receiver_;
    QPointer<QObject> context_;
    QMetaObject::Connection context_destroyed_;
    std::thread thread_;
    std::stop_source stop_;
    // The run the worker thread belongs to; written only while no worker runs.
    std::uint64_t launched_run_ = 0;
    // The run whose reports are still wanted (GUI thread only); 0 for none.
    std::uint64_t wanted_run_ = 0;
    bool busy_ = false;
};

template <typename Work, typename Done, typename Failed>
void BackgroundTask::start(const std::string& thread_name, QObject* context, Work work, Done done,
                           Failed failed) {
    using Result = std::invoke_result_t<Work&, std::stop_token>;
    auto body = [this, work = std::move(work), done = std::move(done),
                 failed = std::move(failed)](std::stop_token stop) mutable {
        std::string error;
        try {
            if constexpr (std::is_void_v<Result>) {
                work(stop);
                finish_from_worker([done]() mutable { done(); });
            } else {
                auto result = std::make_shared<Result>(work(stop));
                finish_from_worker([done, result]() mutable { done(std::move(*result)); });
            }
            return;
        } catch (const std::exception& caught) {
            error = caught.what();
        } catch (...) {
            error = "The background task failed.";
        }
        finish_from_worker([failed, error]() mutable { failed(error); });
    };
    launch(thread_name, context, std::move(body));
}

}  // namespace corvane::app
