#include "app/upload_queue_window.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "app/field_name.h"
#include "app/notification_rules.h"
#include "app/qt_text.h"
#include "app/workflows/mappings.h"
#include "app/workflows/shell.h"
#include "core/base/paths.h"
#include "core/sync/queue_listing.h"
#include "platform/utf8_path.h"

namespace corvane::app {

namespace {

double now_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// The columns' widths; "Last error" takes what the table's width leaves (at
// least its minimum, else the table scrolls sideways), and the window's
// first size gives it ERROR_WIDTH when the screen has room.
constexpr int COLUMN_WIDTHS[] = {260, 150, 220, 80, 90, 0, 155};
constexpr int ERROR_WIDTH = 520;
constexpr int ERROR_MINIMUM_WIDTH = 200;
constexpr int FIRST_HEIGHT = 560;
// The frame a window manager adds, until it says (title bar and borders).
constexpr QSize TYPICAL_FRAME{16, 40};

// A failure is a sentence: when cut, its start stays. Paths and Drive folders
// are cut in the middle (the view's mode), keeping the file's name.
class QueueCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() == UploadQueueModel::LastError) option->textElideMode = Qt::ElideRight;
    }
};

QPushButton* make_button(const QString& text, const char* field, bool secondary = false) {
    auto* button = new QPushButton(text);
    if (secondary) button->setObjectName(QStringLiteral("secondaryButton"));
    name_field(button, field);
    return button;
}

// The chosen rows, from the selection's ranges: with every row chosen a
// range stays one range, where a list of the chosen cells would not.
std::vector<int> chosen_rows(const QItemSelectionModel& selection) {
    std::vector<int> rows;
    for (const auto& range : selection.selection()) {
        for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace

UploadQueueWindow::UploadQueueWindow(Shell& shell, std::function<bool()> running, QWidget* parent)
    : QDialog(parent), shell_(shell), running_(std::move(running)) {
    setWindowTitle(QStringLiteral("Upload queue"));
    setModal(false);

    model_ = new UploadQueueModel(this);
    summary_ = new QLabel(QStringLiteral("Reading the upload queue..."));
    summary_->setObjectName(QStringLiteral("detailLabel"));
    summary_->setWordWrap(true);
    name_field(summary_, "queue_summary");

    table_ = new QTableView;
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    // Fixed row heights and column widths: nothing is measured row by row,
    // so a long queue scrolls as fast as a short one.
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(28);
    table_->setItemDelegate(new QueueCellDelegate(table_));
    auto* header = table_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    // The header paints each column as chosen or not, which with every row
    // chosen asks all 100,000 of them at its first paint after each change
    // (about 15 ms). Rows are chosen here, never columns: the header gets a
    // selection of its own that stays empty.
    header->setSelectionModel(new QItemSelectionModel(model_, header));
    for (int column = 0; column < UploadQueueModel::COLUMNS; ++column) {
        header->resizeSection(column, COLUMN_WIDTHS[column]);
    }
    table_->viewport()->installEventFilter(this);
    name_field(table_, "queue_table");

    retry_selected_ = make_button(QStringLiteral("Retry now"), "queue_retry_selected");
    retry_all_ = make_button(QStringLiteral("Retry all now"), "queue_retry_all");
    show_in_folder_ = make_button(QStringLiteral("Show in folder"), "queue_show_in_folder", true);
    auto* close = make_button(QStringLiteral("Close"), "queue_close", true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(retry_selected_);
    buttons->addWidget(retry_all_);
    buttons->addWidget(show_in_folder_);
    buttons->addStretch();
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary_);
    layout->addWidget(table_, 1);
    layout->addLayout(buttons);

    connect(retry_selected_, &QPushButton::clicked, this, [this] { _retry(false); });
    connect(retry_all_, &QPushButton::clicked, this, [this] { _retry(true); });
    connect(show_in_folder_, &QPushButton::clicked, this, &UploadQueueWindow::_show_in_folder);
    connect(close, &QPushButton::clicked, this, &QDialog::hide);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &UploadQueueWindow::_update_buttons);

    timer_ = new QTimer(this);
    timer_->setInterval(REFRESH_MS);
    connect(timer_, &QTimer::timeout, this, &UploadQueueWindow::refresh);
    _update_buttons();
}

UploadQueueWindow::~UploadQueueWindow() {
    read_task_.cancel();
    retry_task_.cancel();
}

bool UploadQueueWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) _fit_error_column();
    return QDialog::eventFilter(watched, event);
}

void UploadQueueWindow::_fit_error_column() {
    auto* header = table_->horizontalHeader();
    int others = 0;
    for (int column = 0; column < UploadQueueModel::COLUMNS; ++column) {
        if (column != UploadQueueModel::LastError) others += header->sectionSize(column);
    }
    header->resizeSection(UploadQueueModel::LastError,
                          std::max(ERROR_MINIMUM_WIDTH, table_->viewport()->width() - others));
}

QSize UploadQueueWindow::_first_size() const {
    int columns = ERROR_WIDTH;
    for (const int width : COLUMN_WIDTHS) columns += width;
    const QMargins margins = layout()->contentsMargins();
    const int chrome = margins.left() + margins.right() + 2 * table_->frameWidth() +
                       table_->verticalScrollBar()->sizeHint().width();
    QSize size(columns + chrome, FIRST_HEIGHT);
    const QWidget* anchor = parentWidget() != nullptr ? parentWidget() : this;
    if (const QScreen* shown_on = anchor->screen()) {
        // Never wider than the work area with the frame: then the error
        // column gives way, down to its minimum.
        size = size.boundedTo(shown_on->availableGeometry().size() - TYPICAL_FRAME);
    }
    return size;
}

void UploadQueueWindow::open_window() {
    if (!sized_) {
        // Before the first show, so the dialog is placed with its real size.
        sized_ = true;
        resize(_first_size());
    }
    show();
    raise();
    activateWindow();
    timer_->start();
    refresh();
}

void UploadQueueWindow::stop() {
    timer_->stop();
    read_task_.cancel();
    retry_task_.cancel();
    hide();
}

void UploadQueueWindow::hideEvent(QHideEvent* event) {
    // Nothing is read for a window nobody sees.
    timer_->stop();
    QDialog::hideEvent(event);
}

QueueContext UploadQueueWindow::_context() const {
    QueueContext context;
    for (const auto& account : shell_.settings().accounts) {
        context.account_labels[account.id] = account.label;
        for (const auto& entry : account.source_folders) {
            context.mappings.push_back({account.id, entry.path,
                                        MappingsWorkflow::_full_drive_target_for(account, entry),
                                        paths::depth(entry.path)});
        }
    }
    return context;
}

void UploadQueueWindow::refresh() {
    if (read_task_.busy()) return;
    const auto database = shell_.database();
    if (!database) return;
    const std::string path = database->path();
    try {
        read_task_.start(
            "queue-read", this,
            [path](std::stop_token stop) { return read_upload_queue(path, stop); },
            [this](std::vector<QueuedUpload> rows) {
                read_error_.clear();
                auto context = _context();
                context.now = now_seconds();
                _show_rows(std::move(rows), std::move(context));
            },
            [this](const std::string& error) {
                read_error_ = error;
                summary_->setText(to_qstring("The upload queue could not be read: " + error));
            });
    } catch (const std::exception& error) {
        summary_->setText(
            to_qstring(std::string("The upload queue could not be read: ") + error.what()));
    }
}

void UploadQueueWindow::_show_rows(std::vector<QueuedUpload> rows, QueueContext context) {
    // A new reading keeps the chosen rows and the scroll position. One pass
    // over the rows and one selection of merged ranges, so that even all of
    // 100,000 rows chosen cost no more than the reading itself.
    const auto chosen_before = chosen_rows(*table_->selectionModel());
    const bool all_chosen =
        !chosen_before.empty() && static_cast<int>(chosen_before.size()) == model_->rowCount();
    std::unordered_set<std::string> chosen;
    for (const int row : all_chosen ? std::vector<int>{} : chosen_before) {
        const auto& queued = model_->row_at(row);
        chosen.insert(queued.account_id + '\n' + queued.local_path);
    }
    const int scrolled = table_->verticalScrollBar()->value();
    model_->set_rows(std::move(rows), std::move(context));
    if (all_chosen) {
        table_->selectAll();
    } else if (!chosen.empty()) {
        QItemSelection selection;
        int first = -1;
        const int count = model_->rowCount();
        for (int row = 0; row <= count; ++row) {
            const bool kept = row < count && [&] {
                const auto& queued = model_->row_at(row);
                return chosen.contains(queued.account_id + '\n' + queued.local_path);
            }();
            if (kept && first < 0) first = row;
            if (!kept && first >= 0) {
                selection.select(model_->index(first, 0),
                                 model_->index(row - 1, UploadQueueModel::COLUMNS - 1));
                first = -1;
            }
        }
        table_->selectionModel()->select(selection, QItemSelectionModel::Select);
    }
    table_->verticalScrollBar()->setValue(scrolled);

    const auto total = model_->rowCount();
    std::string text;
    if (total == 0) {
        text = "Nothing is waiting to be uploaded.";
    } else {
        text = (total == 1 ? "1 file" : grouped_count(total) + " files") + " queued";
        if (model_->failing() > 0) {
            text += ", " + grouped_count(model_->failing()) +
                    " of them failing (listed first, with the reason)";
        }
        text += ".";
        if (running_ && !running_()) {
            text += " Monitoring is stopped: the files are uploaded once it runs.";
        }
    }
    summary_->setText(to_qstring(text));
    _update_buttons();
}

void UploadQueueWindow::_update_buttons() {
    const auto chosen = chosen_rows(*table_->selectionModel()).size();
    retry_selected_->setEnabled(chosen > 0 && !retry_task_.busy());
    retry_all_->setEnabled(model_->rowCount() > 0 && !retry_task_.busy());
    show_in_folder_->setEnabled(chosen == 1);
}

void UploadQueueWindow::_retry(bool all) {
    if (retry_task_.busy()) return;
    const auto database = shell_.database();
    if (!database) return;
    std::vector<QueueKey> keys;
    if (!all) {
        for (const int row : chosen_rows(*table_->selectionModel())) {
            keys.push_back(model_->key_at(row));
        }
        if (keys.empty()) return;
        // Every row chosen: one statement instead of one per row.
        if (static_cast<int>(keys.size()) == model_->rowCount()) all = true;
    }
    const double now = now_seconds();
    try {
        retry_task_.start(
            "queue-retry", this,
            [database, keys = std::move(keys), all, now](std::stop_token) {
                if (all) {
                    database->make_all_due(now);
                } else {
                    database->make_due(keys, now);
                }
            },
            [this] {
                _update_buttons();
                refresh();
            },
            [this](const std::string& error) {
                shell_.add_error("Retry failed", std::runtime_error(error));
                _update_buttons();
            });
    } catch (const std::exception& error) {
        shell_.add_error("Retry failed", error);
    }
    _update_buttons();
}

void UploadQueueWindow::_show_in_folder() {
    const auto chosen = chosen_rows(*table_->selectionModel());
    if (chosen.size() != 1) return;
    const std::string& path = model_->row_at(chosen.front()).local_path;
    const QString folder =
        to_qstring(platform::path_to_utf8(platform::path_from_utf8(path).parent_path()));
    if (!shell_.dialogs().open_url(QUrl::fromLocalFile(folder))) {
        shell_.dialogs().warning(this, QStringLiteral("Unable to open folder"),
                                 QStringLiteral("The folder of this file could not be opened: ") +
                                     QDir::toNativeSeparators(folder));
    }
}

}  // namespace corvane::app
