/*
 * Shows the selected account's folder mappings and lets the user add, edit or remove them. Each
 * change follows the same path: check that nothing is running, ask the user, build a valid entry,
 * change the settings in memory, save them, clear outdated upload history where needed, and refill
 * the table. The table's rows stand in the order of the account's source_folders, so a row number
 * serves as an index into that list. History is cleared on a background task, which writes the
 * activity message when it ends, while the table is refilled without waiting for it.
 */
#include "app/workflows/mappings.h"

#include <QDir>
#include <QLabel>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "app/fitted_label.h"
#include "app/one_line_tooltip.h"
#include "app/qt_text.h"
#include "core/base/case_fold.h"
#include "core/base/paths.h"
#include "core/google/google_endpoints.h"
#include "core/sync/database.h"

namespace corvane::app {
namespace {

const char* const NO_DESTINATION = "No Drive destination selected";
const char* const MAPPING_DETAIL =
    "Stop monitoring before changing source folders or account mappings, then start it again.";

// Stands in for an empty folder name, so that the table and the detail pane show the same text for
// an account without a destination.
std::string destination_root_text(const config::AccountSettings& account) {
    return account.drive_folder_name.empty() ? std::string(NO_DESTINATION)
                                             : account.drive_folder_name;
}

}  // namespace

MappingsWorkflow::MappingsWorkflow(Shell& shell, Widgets widgets)
    : shell_(shell), widgets_(widgets) {}

// Runs before the members are destroyed, since the history task's callbacks use this object and
// its Shell.
MappingsWorkflow::~MappingsWorkflow() {
    end_background_work();
}

// The one place that decides an entry's Drive path: its drive_path, else its drive_name, else the
// last segment of the local path. Display, the duplicate check and the edit comparison all go
// through it, so an entry with neither field set is still compared by the name the user sees.
std::string MappingsWorkflow::_drive_path_for(const config::SourceEntry& entry) {
    if (!entry.drive_path.empty()) {
        return entry.drive_path;
    }
    if (!entry.drive_name.empty()) {
        return entry.drive_name;
    }
    return paths::last_segment(entry.path);
}

// Builds display text, not a path to upload to. With the destination "Backup" and the path
// "Photos/2024" it gives "My Drive / Backup / Photos/2024"; without a destination name, "Choose a
// Drive destination first / Photos/2024".
std::string MappingsWorkflow::_full_drive_target_for(const config::AccountSettings& account,
                                                     const config::SourceEntry& entry) {
    const std::string drive_path = _drive_path_for(entry);
    if (!account.drive_folder_name.empty()) {
        return "My Drive / " + account.drive_folder_name + " / " + drive_path;
    }
    return "Choose a Drive destination first / " + drive_path;
}

// The cell is created without an owner; the table takes it over in setItem().
QTableWidgetItem* MappingsWorkflow::_mapping_cell(const std::string& text) {
    // The tooltip shows paths the column cuts off.
    auto* item = new QTableWidgetItem(to_qstring(text));
    item->setToolTip(one_line_tooltip(to_qstring(text)));
    return item;
}

// Returned without a parent, so the caller has to place it in a layout or give it one. Plain text
// keeps characters such as < and & in a folder name from being read as markup.
QLabel* MappingsWorkflow::_mapping_detail_label() {
    // A path wider than the column breaks anywhere rather than widen the page.
    auto* label = new FittedLabel;
    label->setObjectName(QStringLiteral("detailLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void MappingsWorkflow::_clear_mapping_details() {
    widgets_.mapping_detail_local->setText(
        QStringLiteral("Select a folder mapping above to review its complete paths."));
    widgets_.mapping_detail_root->setText(QStringLiteral("-"));
    widgets_.mapping_detail_subfolder->setText(QStringLiteral("-"));
    widgets_.mapping_detail_target->setText(QStringLiteral("-"));
}

// Fills the detail pane from the settings rather than from the table's cells. The current row is
// -1 when nothing is selected, and it is tested for that before the cast to an unsigned index. A
// row past the end of the list also falls back to the placeholder text.
void MappingsWorkflow::refresh_mapping_details() {
    const config::AccountSettings* account = config::active_account(shell_.settings());
    const int row = widgets_.source_table->currentRow();
    if (account == nullptr || row < 0 ||
        static_cast<std::size_t>(row) >= account->source_folders.size()) {
        _clear_mapping_details();
        return;
    }
    const config::SourceEntry& entry = account->source_folders[static_cast<std::size_t>(row)];
    widgets_.mapping_detail_local->setText(to_qstring(entry.path));
    widgets_.mapping_detail_root->setText(to_qstring(destination_root_text(*account)));
    widgets_.mapping_detail_subfolder->setText(to_qstring(_drive_path_for(entry)));
    widgets_.mapping_detail_target->setText(to_qstring(_full_drive_target_for(*account, entry)));
}

// Rebuilds the whole view from the settings, so it has to be called after a mapping or the account
// changes. It ends with a status refresh on both paths, with and without an account.
void MappingsWorkflow::refresh_selected_account_view() {
    const config::AccountSettings* account = config::active_account(shell_.settings());
    // Read before the rows are dropped, because emptying the table loses the current row.
    const int remembered_row = widgets_.source_table->currentRow();
    widgets_.source_table->setRowCount(0);

    if (account == nullptr) {
        widgets_.account_status_label->setText(
            QStringLiteral("Add a Google account to create folder mappings."));
        widgets_.destination_label->setText(QStringLiteral("No Google account selected"));
        widgets_.open_in_drive_link->setVisible(false);
        _clear_mapping_details();
        shell_.refresh_status();
        return;
    }

    const int count = static_cast<int>(account->source_folders.size());
    widgets_.source_table->setRowCount(count);
    for (int row = 0; row < count; ++row) {
        const auto& entry = account->source_folders[static_cast<std::size_t>(row)];
        widgets_.source_table->setItem(row, 0, _mapping_cell(entry.path));
        widgets_.source_table->setItem(row, 1, _mapping_cell(destination_root_text(*account)));
        widgets_.source_table->setItem(row, 2, _mapping_cell(_drive_path_for(entry)));
        widgets_.source_table->setItem(row, 3,
                                       _mapping_cell(_full_drive_target_for(*account, entry)));
    }
    // The row number is kept, not the mapping. With three mappings and row 0 removed, row 0 is
    // selected again and now shows the former second mapping. With row 2 removed, the count is 2,
    // so the test fails and the selection is cleared.
    if (remembered_row >= 0 && remembered_row < count) {
        widgets_.source_table->selectRow(remembered_row);
    } else {
        widgets_.source_table->clearSelection();
        // Clearing the selection alone can leave a current cell behind, and edit_source() and
        // remove_source() go by currentRow(). Setting it to -1 makes them ask for a selection.
        widgets_.source_table->setCurrentCell(-1, -1);
    }
    refresh_mapping_details();

    bool connected = false;
    // A client that cannot be obtained or asked counts as not connected, so the view is still
    // completed.
    try {
        connected = shell_.drive_client(account->id).connected();
    } catch (...) {
        connected = false;
    }
    // A connection attempt in progress takes precedence over the connected state, so the label
    // reads "Connecting" until the attempt is over.
    const char* state = shell_.account_connecting(account->id) ? "Connecting to Google Drive..."
                        : connected
                            ? "Connected on this PC."
                            : "Saved on this PC. Sign in again before this account can sync.";
    widgets_.account_status_label->setText(
        to_qstring(std::string(state) + " " + std::to_string(count) +
                   " source folder mapping(s) belong to this account."));
    widgets_.destination_label->setText(to_qstring(
        account->drive_folder_name.empty() ? std::string("No Drive destination selected for "
                                                         "this account")
                                           : account->drive_folder_name));
    // The link depends on the folder's id, while the label above depends on its name. When no
    // address can be made from the id, the link is hidden and its tooltip emptied.
    const auto folder_page = google::drive_folder_web_url(account->drive_folder_id);
    widgets_.open_in_drive_link->setVisible(folder_page.has_value());
    widgets_.open_in_drive_link->setToolTip(folder_page ? one_line_tooltip(to_qstring(*folder_page))
                                                        : QString());
    shell_.refresh_status();
}

// Asks until the path is valid and unused, and returns it normalized; an empty result means that
// the user cancelled. `entries` are the mappings it must not clash with, and `skip_index` leaves
// out the one being edited, which would otherwise clash with itself.
std::optional<std::string> MappingsWorkflow::_prompt_drive_path(
    const std::string& initial, const std::vector<config::SourceEntry>& entries,
    std::optional<std::size_t> skip_index) {
    std::string text = initial;
    while (true) {
        const auto entered = shell_.dialogs().get_text(
            shell_.window(), QStringLiteral("Choose a Drive subfolder path"),
            QStringLiteral("Enter the Google Drive subfolder path under the selected "
                           "destination.\nUse / between nested folder levels:"),
            to_qstring(text));
        if (!entered) {
            return std::nullopt;
        }
        text = to_utf8(*entered);
        std::string normalized;
        try {
            normalized = config::normalize_drive_path(text);
        } catch (const config::ValueError& refusal) {
            shell_.dialogs().warning(shell_.window(), QStringLiteral("Invalid Drive path"),
                                     to_qstring(refusal.what()));
            continue;  // reopened with the text as entered
        }
        // Paths are compared whole and without regard to case. "photos" is refused when "Photos"
        // is taken, but "Photos/2024" is accepted beside "Photos", since only equal paths clash.
        const std::string folded = case_fold(normalized);
        bool used = false;
        for (std::size_t i = 0; i < entries.size() && !used; ++i) {
            if (skip_index && *skip_index == i) continue;
            used = case_fold(_drive_path_for(entries[i])) == folded;
        }
        if (used) {
            shell_.dialogs().warning(shell_.window(), QStringLiteral("Path already used"),
                                     QStringLiteral("Choose a unique Drive subfolder path for "
                                                    "this source."));
            // The prompt reopens with the normalized path, unlike after an invalid one, where no
            // normalized form exists.
            text = normalized;
            continue;
        }
        return normalized;
    }
}

// Clears the account's upload history for `folder` on the task's thread, and passes along the
// mappings that lie deeper inside it. For D:/A, with D:/A, D:/A/B and D:/C mapped, that list holds
// D:/A/B alone. `then` runs after success and after failure alike, so it must suit both; a failure
// is logged and shown first.
void MappingsWorkflow::_clear_history(const config::AccountSettings& account,
                                      const std::string& folder, std::function<void()> then) {
    std::vector<std::string> deeper;
    for (const auto& entry : account.source_folders) {
        if (paths::contains(folder, entry.path) && !paths::same_path(folder, entry.path)) {
            deeper.push_back(entry.path);
        }
    }
    const auto failed = [this, then](const std::string& error) {
        shell_.add_error("Could not clear the folder's upload history", std::runtime_error(error));
        shell_.dialogs().critical(shell_.window(), QStringLiteral("Upload history not cleared"),
                                  to_qstring(error));
        then();
    };
    // Getting the database or starting the task can throw before any thread runs. That goes to the
    // same handler, so `then` may already have run when this method returns.
    try {
        std::shared_ptr<SyncDatabase> database = shell_.database();
        // No stop token: the mapping has changed already, so a clear once
        // begun runs to its end, also when the program exits meanwhile.
        history_task_.start(
            "history-clear", shell_.window(),
            [database, account_id = account.id, folder, deeper](std::stop_token) {
                database->clear_source(account_id, folder, deeper);
            },
            [then] { then(); }, failed);
    } catch (const std::exception& error) {
        failed(error.what());
    }
}

void MappingsWorkflow::add_source() {
    // Both tests come before any dialog: a change must not overlap with work still in progress
    // here or with monitoring, which reads the same mappings.
    if (busy() || !shell_.ensure_not_running(MAPPING_DETAIL)) {
        return;
    }
    config::AccountSettings* account = config::active_account(shell_.settings());
    if (account == nullptr) {
        shell_.dialogs().information(shell_.window(), QStringLiteral("Add an account first"),
                                     QStringLiteral("Add a Google account before adding source "
                                                    "folders."));
        return;
    }
    // A mapping's Drive path lies under the account's destination, so one must be chosen before
    // the first mapping is added.
    if (account->drive_folder_id.empty()) {
        shell_.dialogs().information(
            shell_.window(), QStringLiteral("Choose Drive folder first"),
            QStringLiteral("Choose the main Google Drive destination for this account first.\n\n"
                           "After that, add source folders and map each one under that "
                           "destination."));
        return;
    }
    const QString chosen = shell_.dialogs().get_existing_directory(
        shell_.window(), QStringLiteral("Add source folder"), QDir::homePath());
    if (chosen.isEmpty()) {
        return;
    }
    // Brought to normal form first, because the loop below compares the paths as exact strings.
    const std::string path = paths::normal_form(to_utf8(chosen));
    for (const auto& entry : account->source_folders) {
        if (entry.path == path) {
            shell_.dialogs().information(shell_.window(), QStringLiteral("Already added"),
                                         QStringLiteral("That source folder is already assigned "
                                                        "to this account."));
            return;
        }
    }
    // A drive root has no name of its own: the prompt starts empty.
    const auto drive_path = _prompt_drive_path(paths::last_segment(path), account->source_folders);
    if (!drive_path) {
        return;
    }
    // The entry is built before the account is touched, so a refused path or name leaves the list
    // as it was.
    config::SourceEntry entry;
    try {
        entry = config::make_source_entry(path, *drive_path);
    } catch (const std::exception& error) {
        shell_.add_error("Could not add the source folder", error);
        shell_.dialogs().critical(shell_.window(),
                                  QStringLiteral("Could not add the source folder"),
                                  to_qstring(error.what()));
        return;
    }
    // The new entry must go last: the nesting test below stops one short of the end, so that the
    // folder is not found to contain itself.
    account->source_folders.push_back(entry);
    // Logged when it fails; the mapping works in this run and the next save writes it.
    shell_.save_settings_or_log();
    // Inside another mapping, its files now go to this mapping's own folder.
    const bool nested =
        std::any_of(account->source_folders.begin(), account->source_folders.end() - 1,
                    [&](const auto& other) { return paths::contains(other.path, path); });
    const std::string added =
        "Added source folder for " + account->label + ": " + path + " -> " + _drive_path_for(entry);
    // With D:/Work mapped, adding D:/Work/Photos clears the history of that subfolder, and the
    // message follows when the clear ends. Adding D:/Music has no such history to clear, so it is
    // logged at once.
    if (nested) {
        _clear_history(*account, path, [this, added] {
            shell_.add_message(added);
            shell_.refresh_status();
        });
    } else {
        shell_.add_message(added);
    }
    refresh_selected_account_view();
}

void MappingsWorkflow::edit_source() {
    if (busy() || !shell_.ensure_not_running(MAPPING_DETAIL)) {
        return;
    }
    config::AccountSettings* account = config::active_account(shell_.settings());
    if (account == nullptr) {
        shell_.dialogs().information(shell_.window(), QStringLiteral("Select an account"),
                                     QStringLiteral("Select a Google account first."));
        return;
    }
    const int row = widgets_.source_table->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= account->source_folders.size()) {
        shell_.dialogs().information(shell_.window(), QStringLiteral("Select a folder"),
                                     QStringLiteral("Select a source folder to edit."));
        return;
    }
    const auto index = static_cast<std::size_t>(row);
    const std::string current = _drive_path_for(account->source_folders[index]);
    const auto drive_path = _prompt_drive_path(current, account->source_folders, index);
    // An unchanged path ends here, which spares the folder a needless loss of its history. The
    // comparison is exact, so a change from "photos" to "Photos" does count as an edit.
    if (!drive_path || *drive_path == current) {
        return;
    }
    // Copied out, because the entry it belongs to is replaced below while the path is still needed
    // for the history and the message. The local folder itself does not change in an edit.
    const std::string path = account->source_folders[index].path;
    config::SourceEntry entry;
    try {
        entry = config::make_source_entry(path, *drive_path);
    } catch (const std::exception& error) {
        shell_.add_error("Could not change the Drive mapping", error);
        shell_.dialogs().critical(shell_.window(),
                                  QStringLiteral("Could not change the Drive mapping"),
                                  to_qstring(error.what()));
        return;
    }
    account->source_folders[index] = entry;
    // Logged when it fails; the mapping works in this run and the next save writes it.
    shell_.save_settings_or_log();
    // The recorded uploads belong to the former Drive path, so they are cleared for the new one.
    // The message text is put together now and kept in the callback, which may run after further
    // changes to the account.
    _clear_history(*account, path,
                   [this, updated = "Updated Drive mapping for " + account->label + ": " + path +
                                    " -> " + _drive_path_for(entry)] {
                       shell_.add_message(updated);
                       shell_.refresh_status();
                   });
    refresh_selected_account_view();
}

void MappingsWorkflow::remove_source() {
    if (busy() || !shell_.ensure_not_running(MAPPING_DETAIL)) {
        return;
    }
    config::AccountSettings* account = config::active_account(shell_.settings());
    if (account == nullptr) {
        shell_.dialogs().information(shell_.window(), QStringLiteral("Select an account"),
                                     QStringLiteral("Select a Google account first."));
        return;
    }
    const int row = widgets_.source_table->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= account->source_folders.size()) {
        shell_.dialogs().information(shell_.window(), QStringLiteral("Select a folder"),
                                     QStringLiteral("Select a source folder to remove."));
        return;
    }
    // Copied before the erase, which destroys the entry and would leave a reference to its path
    // dangling.
    const std::string path = account->source_folders[static_cast<std::size_t>(row)].path;
    account->source_folders.erase(account->source_folders.begin() + row);
    // Logged when it fails; the mapping is gone in this run and the next save writes it.
    shell_.save_settings_or_log();
    // What an outer mapping holds uploads again into its own tree; a deeper
    // mapping keeps its files' history.
    _clear_history(*account, path,
                   [this, removed = "Removed source folder for " + account->label + ": " + path] {
                       shell_.add_message(removed);
                       shell_.refresh_status();
                   });
    // Refills the table at once from the shortened list, also while the history is still being
    // cleared.
    refresh_selected_account_view();
}

}  // namespace corvane::app
