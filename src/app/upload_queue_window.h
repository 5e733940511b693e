#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "app/background_task.h"
#include "app/upload_queue_model.h"

class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace corvane::app {

class Shell;

// Every queued and failing upload, failing first, with "Retry now" for the
// chosen rows or all of them and "Show in folder". The queue is read on a
// task of its own through a read-only connection, once on opening and every
// two seconds while the window is shown; a retry re-dates the rows through
// the shared database on another task, so nothing here waits on the GUI
// thread for the database.
class UploadQueueWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int REFRESH_MS = 2000;

    // `running` says whether monitoring runs, for the line above the table.
    UploadQueueWindow(Shell& shell, std::function<bool()> running, QWidget* parent);
    ~UploadQueueWindow() override;

    // Shows the window and reads the queue at once.
    void open_window();
    // Ends the reads and retries (joining their threads) and hides the
    // window: before the exit's teardown and before a reset deletes the data.
    void stop();

    const UploadQueueModel& model() const { return *model_; }
    QTableView* table() const { return table_; }
    // True while a read or a retry runs.
    bool busy() const { return read_task_.busy() || retry_task_.busy(); }
    // Reads the queue now unless a read is running.
    void refresh();

protected:
    void hideEvent(QHideEvent* event) override;
    // The table's width changed: "Last error" takes what the others leave.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _fit_error_column();
    // Every column at its width, "Last error" at its preferred one, within
    // the screen's work area.
    QSize _first_size() const;
    QueueContext _context() const;
    void _show_rows(std::vector<QueuedUpload> rows, QueueContext context);
    void _update_buttons();
    void _retry(bool all);
    void _show_in_folder();

    Shell& shell_;
    std::function<bool()> running_;
    UploadQueueModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* retry_selected_ = nullptr;
    QPushButton* retry_all_ = nullptr;
    QPushButton* show_in_folder_ = nullptr;
    QTimer* timer_ = nullptr;
    std::string read_error_;
    bool sized_ = false;
    // Declared last: cancelled before the members their callbacks use go.
    BackgroundTask read_task_;
    BackgroundTask retry_task_;
};

}  // namespace corvane::app
