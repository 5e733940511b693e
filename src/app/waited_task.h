#pragma once

#include <QString>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "app/background_task.h"
#include "app/dialogs.h"

class QWidget;

namespace corvane::app {

// A BackgroundTask the user waits for: from its start until it reports, a
// wait notice with a Cancel button shows (Dialogs::show_wait, parented to
// `parent`). Cancel asks the work to stop through its stop token, which the
// work hands on to the Drive, sign-in or file calls it makes, so they end
// early; the work then still reports, usually as a failure, and
// `cancelled_by_user()` tells the flow that the user chose it. GUI thread
// only, like BackgroundTask.
class WaitedTask {
public:
    WaitedTask(Dialogs& dialogs, QWidget* parent) : dialogs_(dialogs), parent_(parent) {}

    WaitedTask(const WaitedTask&) = delete;
    WaitedTask& operator=(const WaitedTask&) = delete;

    // As BackgroundTask::start, with the notice's title and text. The notice
    // has closed when `done` or `failed` runs.
    template <typename Work, typename Done, typename Failed>
    void start(const std::string& thread_name, const QString& title, const QString& text, Work work,
               Done done, Failed failed) {
        cancelled_by_user_ = false;
        task_.start(
            thread_name, parent_, std::move(work),
            [this, done = std::move(done)](auto&&... result) mutable {
                notice_.reset();
                done(std::forward<decltype(result)>(result)...);
            },
            [this, failed = std::move(failed)](const std::string& error) mutable {
                notice_.reset();
                failed(error);
            });
        notice_ = dialogs_.show_wait(parent_, title, text, [this] {
            cancelled_by_user_ = true;
            task_.request_stop();
        });
    }

    bool busy() const { return task_.busy(); }
    // True once the user pressed Cancel during the current or last run.
    bool cancelled_by_user() const { return cancelled_by_user_; }
    // Asks the work to stop without the user's say (the browser could not be opened).
    void request_stop() { task_.request_stop(); }
    // For the work: see BackgroundTask::post.
    void post(std::function<void()> call) { task_.post(std::move(call)); }
    // Ends a run for good (exit, reset): stops it, waits for its thread and
    // drops its reports; the notice closes.
    void cancel() {
        task_.cancel();
        notice_.reset();
    }

private:
    Dialogs& dialogs_;
    QWidget* parent_;
    std::unique_ptr<WaitNotice> notice_;
    bool cancelled_by_user_ = false;
    // Last, so that it is cancelled before the notice goes.
    BackgroundTask task_;
};

}  // namespace corvane::app
