#include "app/background_task.h"

#include <QMetaObject>

#include "platform/thread_name.h"

namespace corvane::app {

BackgroundTask::BackgroundTask() : receiver_(std::make_unique<QObject>()) {}

BackgroundTask::~BackgroundTask() {
    cancel();
    // The receiver goes last; with it go the calls still queued for it.
}

void BackgroundTask::launch(const std::string& thread_name, QObject* context,
                            std::function<void(std::stop_token)> body) {
    if (busy_) {
        throw std::logic_error("A background task is still running.");
    }
    if (context == nullptr) {
        throw std::invalid_argument("A background task needs a context object.");
    }
    if (thread_.joinable()) {
        // A cancelled run has been joined; this is only a finished one's exit.
        thread_.join();
    }
    stop_ = std::stop_source();
    ++launched_run_;
    wanted_run_ = launched_run_;
    context_ = context;
    QObject::disconnect(context_destroyed_);
    // Work for a context that is gone is not worth finishing.
    context_destroyed_ =
        QObject::connect(context, &QObject::destroyed, receiver_.get(), [this] { request_stop(); });
    busy_ = true;
    try {
        thread_ = std::thread(
            [name = thread_name, body = std::move(body), stop = stop_.get_token()]() mutable {
                platform::set_current_thread_name(name);
                body(stop);
            });
    } catch (...) {
        busy_ = false;
        wanted_run_ = 0;
        QObject::disconnect(context_destroyed_);
        throw;
    }
}

void BackgroundTask::cancel() {
    stop_.request_stop();
    wanted_run_ = 0;
    if (thread_.joinable()) {
        thread_.join();
    }
    busy_ = false;
    QObject::disconnect(context_destroyed_);
}

void BackgroundTask::queue(std::uint64_t run, std::function<void()> call) {
    // The receiver outlives every worker thread (the destructor joins first),
    // so the worker may always post to it.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [this, run, call = std::move(call)] {
            if (run != wanted_run_) {
                return;  // cancelled meanwhile
            }
            try {
                call();
            } catch (...) {
                // Callers report their own failures; none may reach the event loop.
            }
        },
        Qt::QueuedConnection);
}

void BackgroundTask::post(std::function<void()> call) {
    queue(launched_run_, [this, call = std::move(call)] {
        if (context_) {
            call();
        }
    });
}

void BackgroundTask::finish_from_worker(std::function<void()> deliver) {
    queue(launched_run_, [this, deliver = std::move(deliver)] {
        // Posting this was the worker's last step.
        if (thread_.joinable()) {
            thread_.join();
        }
        busy_ = false;
        wanted_run_ = 0;
        QObject::disconnect(context_destroyed_);
        if (context_) {
            deliver();
        }
    });
}

}  // namespace corvane::app
