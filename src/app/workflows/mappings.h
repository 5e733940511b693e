#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/background_task.h"
#include "app/workflows/shell.h"

class QLabel;
class QTableWidget;
class QTableWidgetItem;

namespace corvane::app {

// Folder mappings: the selected account's view (mapping table, details,
// account and destination lines) and adding, editing and removing sources.
class MappingsWorkflow {
public:
    struct Widgets {
        QTableWidget* source_table = nullptr;
        QLabel* account_status_label = nullptr;
        QLabel* destination_label = nullptr;
        QLabel* mapping_detail_local = nullptr;
        QLabel* mapping_detail_root = nullptr;
        QLabel* mapping_detail_subfolder = nullptr;
        QLabel* mapping_detail_target = nullptr;
        QLabel* open_in_drive_link = nullptr;  // shown while the account has a destination
    };

    MappingsWorkflow(Shell& shell, Widgets widgets);
    // Waits for a history clear in progress.
    ~MappingsWorkflow();
    MappingsWorkflow(const MappingsWorkflow&) = delete;
    MappingsWorkflow& operator=(const MappingsWorkflow&) = delete;

    void refresh_selected_account_view();
    void refresh_mapping_details();

    void add_source();
    void edit_source();
    void remove_source();

    // True while a mapping change clears its files' upload history on the
    // "history-clear" thread; the mapping controls wait meanwhile.
    bool busy() const { return history_task_.busy(); }
    // For exit and reset: waits for a clear in progress, which cannot be
    // called back (the mapping has changed already), and drops its report.
    void end_background_work() { history_task_.cancel(); }

    // The mapping's Drive subfolder path: its own, else its name, else the
    // local folder's name.
    static std::string _drive_path_for(const config::SourceEntry& entry);
    static std::string _full_drive_target_for(const config::AccountSettings& account,
                                              const config::SourceEntry& entry);
    static QTableWidgetItem* _mapping_cell(const std::string& text);
    static QLabel* _mapping_detail_label();

    // Asks for a Drive subfolder path until it is valid and unused by the
    // entries (but the one at `skip_index`); nothing when cancelled.
    std::optional<std::string> _prompt_drive_path(const std::string& initial,
                                                  const std::vector<config::SourceEntry>& entries,
                                                  std::optional<std::size_t> skip_index = {});

private:
    void _clear_mapping_details();
    // Forgets the upload history of the files that the mapping of `folder`
    // owns: those beneath it, but not beneath a deeper mapping of the
    // account. Runs on the "history-clear" thread, since a history can hold
    // many files; `then` runs on the GUI thread afterwards, also after a
    // failure, which is logged and shown first.
    void _clear_history(const config::AccountSettings& account, const std::string& folder,
                        std::function<void()> then);

    Shell& shell_;
    Widgets widgets_;
    // Last, so that it ends before the members above go.
    BackgroundTask history_task_;
};

}  // namespace corvane::app
