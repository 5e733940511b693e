/*
 * Takes an update from the check to the launch of its installer. A check, started by the timer or
 * by the user, leaves what it finds in pending_update_; the prompt offers it, a download fetches
 * it, a last question confirms it, and the hand-over stops the engine, launches the installer and
 * closes the window. The slow work runs in tasks, whose outcomes come back to handlers that use
 * the window. update_busy_ is set before a task starts and cleared when it ends, so that one step
 * runs at a time; confirming_ covers the last question, when update_busy_ is already clear.
 */
#include "app/workflows/updates.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "app/desktop_words.h"
#include "app/qt_text.h"
#include "core/base/iso_time.h"
#include "core/install/meta.h"
#include "platform/process.h"
#include "shared/exit_codes.h"

namespace corvane::app {
namespace {

std::string app_name() {
    return std::string(meta::APP_NAME);
}

// `text` cut to `limit` characters, with "…" in place of the rest; a
// surrogate pair is never split.
QString elided(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    // One place is kept for the ellipsis: with limit 10, a text of 12 keeps 9 characters, or 8
    // when the ninth is the first half of a surrogate pair. The limit must be at least 1.
    qsizetype cut = limit - 1;
    if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
    return text.left(cut) + QChar(0x2026);
}

}  // namespace

// Date and summary are left out when the update lacks them, so the text may be the last paragraph
// alone.
QString UpdatesWorkflow::prompt_details(const UpdateInfo& update) {
    QStringList paragraphs;
    if (!update.published_at.empty()) {
        paragraphs << QStringLiteral("Published: ") +
                          elided(to_qstring(update.published_at), PROMPT_DATE_CHARS);
    }
    if (update.summary && !update.summary->empty()) {
        QString lines = QStringLiteral("What's new:");
        const std::size_t shown = std::min(update.summary->size(), PROMPT_SUMMARY_LINES);
        for (std::size_t index = 0; index < shown; ++index) {
            // One line each: a line break inside an item would make more.
            QString item = to_qstring((*update.summary)[index]);
            // A run such as "\r\n" becomes one space, before the cut, so that the limit counts the
            // text as shown.
            item.replace(QRegularExpression(QStringLiteral("[\\r\\n]+")), QStringLiteral(" "));
            lines += QStringLiteral("\n- ") + elided(item, PROMPT_SUMMARY_CHARS);
        }
        // With three entries more than the limit, the last line reads "… and 3 more in the release
        // notes".
        if (update.summary->size() > shown) {
            lines += QStringLiteral("\n- … and %1 more in the release notes")
                         .arg(update.summary->size() - shown);
        }
        paragraphs << lines;
    }
    paragraphs << QStringLiteral("The update will be downloaded from the official ") +
                      to_qstring(meta::COMPANY_NAME) +
                      QStringLiteral(" website and verified before it runs.");
    return paragraphs.join(QStringLiteral("\n\n"));
}

// The shell must already be able to give its dialogs and window, since the download task takes
// them here. The timer is only set up; _schedule_auto_update_check starts it.
UpdatesWorkflow::UpdatesWorkflow(Shell& shell, update::UpdateService service)
    : shell_(shell), service_(std::move(service)), download_task_(shell.dialogs(), shell.window()) {
    auto_check_timer_.setSingleShot(true);
    // The check runs without testing the due rule again; only its busy guard applies.
    QObject::connect(&auto_check_timer_, &QTimer::timeout, shell_.window(),
                     [this] { check_for_updates(false); });
}

bool UpdatesWorkflow::_should_auto_check_updates() const {
    const config::Settings& settings = shell_.settings();
    if (service_.config().updates_turned_off || !settings.auto_check_updates || update_busy_) {
        return false;
    }
    return update::update_check_due(settings.last_update_check_utc);
}

void UpdatesWorkflow::_schedule_auto_update_check() {
    if (_should_auto_check_updates()) {
        // Starting a running timer restarts it, so repeated calls put the one check off instead of
        // adding a second.
        auto_check_timer_.start(AUTO_CHECK_DELAY_MS);
    }
}

// A user's own check is recorded too, in the field that _should_auto_check_updates reads.
void UpdatesWorkflow::_record_update_check_started() {
    shell_.settings().last_update_check_utc = format_iso_utc_offset(utc_now());
    // Logged when it fails; this run will not check again before tomorrow either way.
    shell_.save_settings_or_log();
}

// The user's request may be answered without a fetch: by a box when updates are turned off, or by
// the prompt when an update is already known. An automatic check opens no box and reports through
// the log and the tray.
void UpdatesWorkflow::check_for_updates(bool interactive) {
    // While the final question is open, a check would remove the download it asks about.
    if (update_busy_ || confirming_) {
        return;
    }
    if (service_.config().updates_turned_off) {
        // Nothing is fetched; only the user's own request gets an answer.
        if (interactive) {
            shell_.add_message("Update check skipped: " +
                               std::string(update::UPDATES_TURNED_OFF_TEXT));
            shell_.dialogs().information(shell_.window(), QStringLiteral("Updates turned off"),
                                         to_qstring(update::UPDATES_TURNED_OFF_TEXT));
        }
        return;
    }
    if (interactive && pending_update_) {
        // An automatic check may finish while the prompt is open and replace or clear
        // pending_update_, so the prompt works on a copy.
        const UpdateInfo update = *pending_update_;
        _show_update_prompt(update);
        return;
    }
    update_busy_ = true;
    // Before the work, so a failed check also counts as the day's check.
    _record_update_check_started();
    if (interactive) {
        shell_.add_message("Checking for updates...");
    }
    if (service_.config().pinned_signer.empty() && !unpinned_signer_logged_) {
        unpinned_signer_logged_ = true;
        shell_.add_message(
            "The update signer is not pinned in this development build: an installer's "
            "signature is checked only when the update manifest names a signer.");
    }
    shell_.refresh_status();
    // An earlier Cancel must not make this check's failure pass for a cancelled one.
    check_cancelled_ = false;
    try {
        check_task_.start(
            "update-check", shell_.window(),
            [this](std::stop_token stop) {
                return service_.check_for_update(meta::APP_VERSION, stop);
            },
            [this, interactive](std::optional<UpdateInfo> found) {
                _handle_update_check_finished(interactive, found, {});
            },
            [this, interactive](const std::string& error) {
                // The handler takes an empty error for success and, with no update, would say the
                // app is up to date; a failure therefore needs some text.
                _handle_update_check_finished(interactive, std::nullopt,
                                              error.empty() ? "The update check failed." : error);
            });
    } catch (const std::exception& error) {
        // The handler clears the busy state, and returning here keeps a wait notice from opening
        // for a check that never began.
        _handle_update_check_finished(interactive, std::nullopt, error.what());
        return;
    }
    if (interactive) {
        // Cancel stops the request through the task's stop token; the check
        // then ends as cancelled, without a box.
        check_notice_ =
            shell_.dialogs().show_wait(shell_.window(), QStringLiteral("Checking for updates"),
                                       QStringLiteral("Checking for updates…"), [this] {
                                           // Set before the stop, so that the handler can tell a
                                           // cancelled request from a failed one.
                                           check_cancelled_ = true;
                                           check_task_.request_stop();
                                       });
    }
}

// Ends a check, whatever the outcome: a non-empty error is a failure, an update is a find, and
// neither means the app is current. A failure leaves pending_update_ alone, so an update found
// earlier can still be offered.
void UpdatesWorkflow::_handle_update_check_finished(bool interactive,
                                                    const std::optional<UpdateInfo>& update,
                                                    const std::string& error) {
    update_busy_ = false;
    check_notice_.reset();
    if (check_cancelled_) {
        check_cancelled_ = false;
        // Cancel can come too late to stop the check; a result without an error is then handled as
        // usual.
        if (!error.empty()) {
            shell_.add_message("Update check cancelled.");
            shell_.refresh_status();
            return;
        }
    }
    if (!error.empty()) {
        if (interactive) {
            shell_.dialogs().warning(shell_.window(), QStringLiteral("Update check failed"),
                                     to_qstring(error));
            shell_.add_message("Update check failed: " + error);
        } else {
            shell_.add_message("Automatic update check failed: " + error);
        }
        shell_.refresh_status();
        return;
    }
    if (update) {
        // Kept before the prompt opens, so that after "Later", or after a balloon, the user's next
        // request shows the prompt at once.
        pending_update_ = update;
        shell_.add_message("Update available: " + update->version);
        if (interactive) {
            // The prompt holds this method up, so the controls are freed before it opens.
            shell_.refresh_status();
            _show_update_prompt(*update);
        } else {
            shell_.notify(app_name(), "Version " + update->version +
                                          " is available. Use Check for updates to install it.");
        }
    } else {
        // An update offered earlier is dropped once a check no longer reports it.
        pending_update_.reset();
        if (interactive) {
            shell_.dialogs().information(
                shell_.window(), QStringLiteral("You're up to date"),
                to_qstring(app_name() + " " + std::string(meta::APP_VERSION) +
                           " is already the latest version listed on " +
                           std::string(meta::COMPANY_NAME) + "."));
            shell_.add_message("Update check complete: already on the latest version.");
        }
    }
    shell_.refresh_status();
}

// Answers are told apart by button position: with release notes, Install is 0, the notes 1 and
// Later 2; without them Later is 1 and notes_index stays -1, which is no button's position.
void UpdatesWorkflow::_show_update_prompt(const UpdateInfo& update) {
    std::vector<ChoiceButton> buttons{{QStringLiteral("Install update"), QMessageBox::AcceptRole}};
    int notes_index = -1;
    if (!update.release_notes_url.empty()) {
        notes_index = static_cast<int>(buttons.size());
        buttons.push_back({QStringLiteral("View release notes"), QMessageBox::ActionRole});
    }
    const int later_index = static_cast<int>(buttons.size());
    buttons.push_back({QStringLiteral("Later"), QMessageBox::RejectRole});

    const QString text = to_qstring(app_name() + " " + update.version + " is available.");
    const QString details = prompt_details(update);
    // Opening the release notes decides nothing, so the box is shown again. Any answer other than
    // these two counts as Later and leaves pending_update_ in place.
    while (true) {
        const int chosen = shell_.dialogs().choose(shell_.dialog_parent(), QMessageBox::Information,
                                                   QStringLiteral("Update available"), text,
                                                   details, buttons, 0, later_index);
        if (chosen == 0) {
            install_update(update);
            return;
        }
        if (chosen == notes_index) {
            shell_.dialogs().open_url(QUrl(to_qstring(update.release_notes_url)));
            continue;
        }
        shell_.add_message("Update postponed: " + update.version);
        return;
    }
}

// The callbacks hold copies of `update`, because the caller's object may be gone before the
// download ends.
void UpdatesWorkflow::install_update(const UpdateInfo& update) {
    if (update_busy_) {
        return;
    }
    update_busy_ = true;
    shell_.add_message("Downloading update " + update.version + "...");
    shell_.refresh_status();
    try {
        // Cancel stops the transfer at libcurl's next progress call; a
        // download that ends so leaves neither its installer nor its folder.
        download_task_.start(
            "update-download", QStringLiteral("Downloading update"),
            to_qstring("Downloading and verifying " + app_name() + " " + update.version + "\u2026"),
            [this, update](std::stop_token stop) { return service_.download_update(update, stop); },
            [this, update](std::string path) {
                if (download_task_.cancelled_by_user()) {
                    // Done just as the user pressed Cancel: not kept either.
                    _download_cancelled(path);
                    return;
                }
                _handle_update_download_finished(update, path, {});
            },
            [this, update](const std::string& error) {
                // A stopped transfer arrives as an error, but the user asked for it: it is logged
                // as cancelled, without a warning box.
                if (download_task_.cancelled_by_user()) {
                    _download_cancelled(std::nullopt);
                    return;
                }
                _handle_update_download_finished(update, std::nullopt,
                                                 error.empty() ? "The download failed." : error);
            });
    } catch (const std::exception& error) {
        _handle_update_download_finished(update, std::nullopt, error.what());
    }
}

// `installer_path` is set only when the download finished despite the Cancel; its file is then
// removed here.
void UpdatesWorkflow::_download_cancelled(const std::optional<std::string>& installer_path) {
    update_busy_ = false;
    if (installer_path) {
        update::UpdateService::discard_download(*installer_path);
    }
    // Still offered: asking again downloads it afresh.
    shell_.add_message("Update download cancelled.");
    shell_.refresh_status();
}

// Ends a download that was not cancelled. Only a path without an error leads to the question, and
// only a Yes to the hand-over.
void UpdatesWorkflow::_handle_update_download_finished(
    const UpdateInfo& update, const std::optional<std::string>& installer_path,
    const std::string& error) {
    update_busy_ = false;
    if (!error.empty()) {
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Update download failed"),
                                 to_qstring(error));
        shell_.add_message("Update download failed: " + error);
        shell_.refresh_status();
        return;
    }
    if (!installer_path || installer_path->empty()) {
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Update failed"),
                                 QStringLiteral("The update installer could not be prepared."));
        shell_.refresh_status();
        return;
    }
    shell_.refresh_status();
    const QString question = to_qstring(
        app_name() + " " + update.version +
        " was downloaded and verified.\n\nThe app will stop monitoring, close, and launch " +
        std::string(words::INSTALLER) + ".\n\nDo you want to continue now?");
    // With update_busy_ already clear, this flag alone holds checks back while the question is
    // open.
    confirming_ = true;
    const auto answer = shell_.dialogs().question(
        shell_.dialog_parent(), QStringLiteral("Install update now?"), question,
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes);
    confirming_ = false;
    if (answer != QMessageBox::Yes) {
        // Still pending: asking again downloads afresh into a new folder.
        shell_.add_message("Update is ready but not installed yet: " + *installer_path);
        shell_.refresh_status();
        return;
    }
    _launch_downloaded_update(*installer_path, update);
}

// The process ids and the picker are dealt with here, on the GUI thread; only the waiting and the
// launch move to the task.
void UpdatesWorkflow::_launch_downloaded_update(const std::string& installer_path,
                                                const UpdateInfo& update) {
    std::vector<std::int64_t> process_ids{platform::current_process_id()};
    if (const auto launcher = shell_.launcher_pid()) {
        process_ids.push_back(*launcher);
    }
    shell_.stop_picker();
    // Set again, since the download's handler cleared it: no check or download may start during
    // the hand-over.
    update_busy_ = true;
    shell_.refresh_status();
    // The engine waits for its worker (up to a few seconds) and the installer
    // is hashed again: both on the "update-handover" thread. The window is
    // closing, so no notice offers a Cancel.
    try {
        handover_task_.start(
            "update-handover", shell_.window(),
            [this, installer_path, update, process_ids](std::stop_token) {
                // Comes first, because a throw here skips the rest: monitoring stays enabled in
                // the settings and no installer is launched.
                shell_.stop_engine();
                // Settings, log and exit code belong to the GUI thread, so this part is posted
                // there. It carries its own copy of the version, as it may run after the work's
                // captured data is gone.
                handover_task_.post([this, version = update.version] {
                    // The next start must not resume monitoring by itself.
                    shell_.settings().monitoring_enabled = false;
                    // Logged when it fails: the installed version then resumes
                    // monitoring once by itself, which is not worth holding the
                    // update back.
                    shell_.save_settings_or_log();
                    shell_.add_message("Launching installer for update " + version + "...");
                    shell_.set_exit_code(APP_EXIT_FOR_UPDATE);
                });
                // Hashes the installer again: it waited in the temporary folder.
                service_.launch_downloaded_installer(installer_path, update, process_ids);
            },
            [this] {
                update_busy_ = false;
                shell_.close_for_exit();
            },
            [this, installer_path](const std::string& error) {
                _handover_failed(installer_path, error);
            });
    } catch (const std::exception& error) {
        _handover_failed(installer_path, error.what());
    }
}

// Serves a thread that could not start as well as a failure inside it, so the posted step may or
// may not have changed the exit code; setting it back suits both.
void UpdatesWorkflow::_handover_failed(const std::string& installer_path,
                                       const std::string& error) {
    update_busy_ = false;
    // Back to normal use; a later exit is a plain one. The installer is not
    // kept: asking again downloads it afresh.
    shell_.set_exit_code(APP_EXIT_OK);
    update::UpdateService::discard_download(installer_path);
    shell_.add_error("Unable to launch installer", std::runtime_error(error));
    shell_.dialogs().warning(shell_.window(), QStringLiteral("Unable to launch installer"),
                             to_qstring(error));
    shell_.refresh_status();
}

// Stopping the timer keeps a scheduled check from starting a task after the cancels. update_busy_
// is cleared directly, without relying on a cancelled task to report.
void UpdatesWorkflow::stop_background_work() {
    auto_check_timer_.stop();
    check_notice_.reset();
    check_task_.cancel();
    download_task_.cancel();
    handover_task_.cancel();
    update_busy_ = false;
}

}  // namespace corvane::app
