#pragma once

#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "app/background_task.h"
#include "app/update_info.h"
#include "app/waited_task.h"
#include "app/workflows/shell.h"
#include "core/update/update.h"

namespace corvane::app {

// Updates: the daily automatic check, the check the user asks for, the
// download and the hand-over to the installer, after which the program ends
// with APP_EXIT_FOR_UPDATE so the launcher does not restart it.
class UpdatesWorkflow {
public:
    // `service` reads the manifest and fetches the installer; by default the
    // build's manifest address with the environment's test overrides.
    explicit UpdatesWorkflow(Shell& shell, update::UpdateService service = update::UpdateService());

    // A check (interactive: asked for by the user), or the prompt of an
    // update already found when the user asks.
    void check_for_updates(bool interactive);
    // Arms an automatic check AUTO_CHECK_DELAY_MS later when automatic checks
    // are on and one is due.
    void _schedule_auto_update_check();
    bool _should_auto_check_updates() const;
    // Starts the download of `update`.
    void install_update(const UpdateInfo& update);
    // Ends a check or download in progress; nothing of it runs any more.
    void stop_background_work();

    // The release offered by the last check, shown on the update button and tray.
    const std::optional<UpdateInfo>& pending_update() const { return pending_update_; }
    void set_pending_update(std::optional<UpdateInfo> update) {
        pending_update_ = std::move(update);
    }
    // True while a check, a download or the hand-over runs.
    bool update_busy() const { return update_busy_; }
    // The timer of the automatic check.
    const QTimer& auto_check_timer() const { return auto_check_timer_; }

    static constexpr int AUTO_CHECK_DELAY_MS = 4000;
    // The prompt's texts from the manifest are cut so that the box fits any
    // screen: the date, each "What's new" line, and the number of lines.
    static constexpr qsizetype PROMPT_DATE_CHARS = 64;
    static constexpr qsizetype PROMPT_SUMMARY_CHARS = 160;
    static constexpr std::size_t PROMPT_SUMMARY_LINES = 12;
    // The paragraphs under the prompt's main text, joined by blank lines.
    static QString prompt_details(const UpdateInfo& update);

private:
    void _record_update_check_started();
    void _handle_update_check_finished(bool interactive, const std::optional<UpdateInfo>& update,
                                       const std::string& error);
    void _show_update_prompt(const UpdateInfo& update);
    void _handle_update_download_finished(const UpdateInfo& update,
                                          const std::optional<std::string>& installer_path,
                                          const std::string& error);
    // The user pressed Cancel on the download's notice: nothing is kept.
    void _download_cancelled(const std::optional<std::string>& installer_path);
    void _launch_downloaded_update(const std::string& installer_path, const UpdateInfo& update);
    void _handover_failed(const std::string& installer_path, const std::string& error);

    Shell& shell_;
    const update::UpdateService service_;
    std::optional<UpdateInfo> pending_update_;
    bool update_busy_ = false;
    // The final question is open; no check may start meanwhile.
    bool confirming_ = false;
    // The user pressed Cancel on the check's wait notice.
    bool check_cancelled_ = false;
    std::unique_ptr<WaitNotice> check_notice_;
    // The first check of a run without a signer pin says so in the log.
    bool unpinned_signer_logged_ = false;
    QTimer auto_check_timer_;
    // Last, so they are cancelled before the members their work uses go.
    BackgroundTask check_task_;
    // Behind a wait notice whose Cancel stops the transfer.
    WaitedTask download_task_;
    BackgroundTask handover_task_;
};

}  // namespace corvane::app
