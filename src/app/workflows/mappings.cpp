#include "app/workflows/mappings.h"

#include <QLabel>
#include <QTableWidget>
#include <QTableWidgetItem>

#include "app/one_line_tooltip.h"
#include "app/qt_text.h"
#include "core/paths.h"

namespace corvane::app {
namespace {

const char* const NO_DESTINATION = "No Drive destination selected";

std::string destination_root_text(const config::AccountSettings& account) {
    return account.drive_folder_name.empty() ? std::string(NO_DESTINATION)
                                             : account.drive_folder_name;
}

}  // namespace

MappingsWorkflow::MappingsWorkflow(Shell& shell, Widgets widgets)
    : shell_(shell), widgets_(widgets) {}

std::string MappingsWorkflow::_drive_path_for(const config::SourceEntry& entry) {
    if (!entry.drive_path.empty()) {
        return entry.drive_path;
    }
    if (!entry.drive_name.empty()) {
        return entry.drive_name;
    }
    return paths::last_segment(entry.path);
}

std::string MappingsWorkflow::_full_drive_target_for(const config::AccountSettings& account,
                                                     const config::SourceEntry& entry) {
    const std::string drive_path = _drive_path_for(entry);
    if (!account.drive_folder_name.empty()) {
        return "My Drive / " + account.drive_folder_name + " / " + drive_path;
    }
    return "Choose a Drive destination first / " + drive_path;
}

QTableWidgetItem* MappingsWorkflow::_mapping_cell(const std::string& text) {
    // The tooltip shows paths the column cuts off.
    auto* item = new QTableWidgetItem(to_qstring(text));
    item->setToolTip(one_line_tooltip(to_qstring(text)));
    return item;
}

QLabel* MappingsWorkflow::_mapping_detail_label() {
    auto* label = new QLabel;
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

void MappingsWorkflow::refresh_selected_account_view() {
    const config::AccountSettings* account = config::active_account(shell_.settings());
    const int remembered_row = widgets_.source_table->currentRow();
    widgets_.source_table->setRowCount(0);

    if (account == nullptr) {
        widgets_.account_status_label->setText(
            QStringLiteral("Add a Google account to create folder mappings."));
        widgets_.destination_label->setText(QStringLiteral("No Google account selected"));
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
    if (remembered_row >= 0 && remembered_row < count) {
        widgets_.source_table->selectRow(remembered_row);
    } else {
        widgets_.source_table->clearSelection();
        widgets_.source_table->setCurrentCell(-1, -1);
    }
    refresh_mapping_details();

    bool connected = false;
    try {
        connected = shell_.drive_client(account->id).connected();
    } catch (...) {
        connected = false;
    }
    widgets_.account_status_label->setText(to_qstring(
        std::string(connected ? "Connected on this PC."
                              : "Saved on this PC. Sign in again before this account "
                                "can sync.") +
        " " + std::to_string(count) + " source folder mapping(s) belong to this account."));
    widgets_.destination_label->setText(to_qstring(
        account->drive_folder_name.empty() ? std::string("No Drive destination selected for "
                                                         "this account")
                                           : account->drive_folder_name));
    shell_.refresh_status();
}

// Filled in with the mapping buttons.
void MappingsWorkflow::add_source() {}
void MappingsWorkflow::edit_source() {}
void MappingsWorkflow::remove_source() {}

}  // namespace corvane::app
