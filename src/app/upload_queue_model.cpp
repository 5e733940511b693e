/*
 * Presents a snapshot of the upload queue as a read-only table. set_rows() swaps in the rows
 * together with the labels, mappings and time they are shown against, and data() builds a cell's
 * text from both when a view asks. Nothing here reads the database or the clock, so the texts stay
 * as they are until the next set_rows().
 */
#include "app/upload_queue_model.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "app/notification_rules.h"
#include "app/plain_error.h"
#include "app/progress_line.h"
#include "app/qt_text.h"
#include "core/base/paths.h"
#include "core/base/utf8_text.h"

namespace corvane::app {

namespace {

// Indexed by column number, so the order must follow the Column enum.
const char* HEADERS[] = {"Local file", "Account",    "Drive target", "Size",
                         "Attempts",   "Last error", "Next try"};

// For display only: key_at() hands out the stored path unchanged, so that it still matches the
// queue's entry.
std::string shown(const std::string& text) {
    return with_invalid_utf8_replaced(text);
}

}  // namespace

std::string next_try_text(double due_at, double now) {
    const double wait = due_at - now;
    // The limits follow the rounding: above 0.5 no wait reads "in 0 s", and 59.5 already reads "in
    // 1 min" rather than "in 60 s". A time in the past gives "Now".
    if (wait <= 0.5) return "Now";
    if (wait < 59.5) return "in " + std::to_string(std::lround(wait)) + " s";
    if (wait < 3600) return "in " + std::to_string(std::lround(wait / 60)) + " min";
    const auto due = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(due_at * 1000));
    const auto today = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now * 1000));
    // Compares local calendar days, not hours: at 23:00 a try due at 00:30 is only 90 minutes away
    // but gets the form with the date.
    if (due.date() == today.date()) {
        return "at " + due.toString(QStringLiteral("HH:mm")).toStdString();
    }
    return "on " + due.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

UploadQueueModel::UploadQueueModel(QObject* parent) : QAbstractTableModel(parent) {}

void UploadQueueModel::set_rows(std::vector<QueuedUpload> rows, QueueContext context) {
    // The reset makes views drop their selection, so a caller that wants to keep it must save it
    // before and restore it after, as the queue window does.
    beginResetModel();
    rows_ = std::move(rows);
    context_ = std::move(context);
    // The deepest mapping of an account comes first, so the first that holds a file owns it.
    std::stable_sort(context_.mappings.begin(), context_.mappings.end(),
                     [](const auto& a, const auto& b) { return a.depth > b.depth; });
    failing_ = std::count_if(rows_.begin(), rows_.end(),
                             [](const QueuedUpload& row) { return row.attempts > 0; });
    endResetModel();
}

// row_at() checks no range, so the row must lie within the current rowCount().
QueueKey UploadQueueModel::key_at(int row) const {
    const auto& queued = row_at(row);
    return {queued.account_id, queued.local_path};
}

// Cells have no children; only the invalid root index has rows.
int UploadQueueModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int UploadQueueModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

std::string UploadQueueModel::drive_target(const QueuedUpload& row) const {
    for (const auto& mapping : context_.mappings) {
        if (mapping.account_id != row.account_id ||
            !paths::contains(mapping.source_root, row.local_path)) {
            continue;
        }
        // The file's own folders below the mapped one, then the file goes there.
        std::string target = mapping.drive_target;
        const auto root = paths::segments(mapping.source_root);
        const auto file = paths::segments(row.local_path);
        // Starts below the mapped folder and stops before the file name: with 2 root segments and
        // 5 in the file, segments 2 and 3 are added. A file directly in the mapped folder adds
        // none.
        for (std::size_t i = root.size(); i + 1 < file.size(); ++i) {
            target += " / " + shown(file[i]);
        }
        return target;
    }
    return "No mapping holds this file any more";
}

std::string UploadQueueModel::text(int row, Column column) const {
    const auto& queued = row_at(row);
    switch (column) {
        case LocalFile:
            return shown(queued.local_path);
        case Account: {
            const auto label = context_.account_labels.find(queued.account_id);
            // An account without a label in the context shows its id.
            return label != context_.account_labels.end() ? label->second : queued.account_id;
        }
        case DriveTarget:
            return drive_target(queued);
        case Size:
            return queued.size ? byte_size_text(*queued.size) : "Not known yet";
        case Attempts:
            return queued.attempts == 0 ? "Waiting" : grouped_count(queued.attempts) + " failed";
        case LastError:
            return plain_error(shown(queued.last_error));
        case NextTry:
            // Measured from the snapshot's time, so the rows of one reading agree with each other.
            return next_try_text(queued.due_at, context_.now);
        case COLUMNS:
            break;
    }
    return {};
}

QVariant UploadQueueModel::data(const QModelIndex& index, int role) const {
    // A valid index has no negative row or column, so only the upper ends need a check.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= COLUMNS) return {};
    const auto column = static_cast<Column>(index.column());
    if (role == Qt::DisplayRole) return to_qstring(text(index.row(), column));
    if (role == Qt::ToolTipRole) {
        // The whole paths, and the failure in full: in plain words (which a
        // narrow column cuts) and as it was reported.
        if (column == LocalFile) return to_qstring(shown(row_at(index.row()).local_path));
        if (column == DriveTarget) return to_qstring(drive_target(row_at(index.row())));
        if (column == LastError) {
            const std::string reported = shown(row_at(index.row()).last_error);
            const std::string plain = plain_error(reported);
            // When the plain wording changes nothing, the message is shown once instead of twice.
            return to_qstring(plain == reported ? reported : plain + "\n" + reported);
        }
    }
    if (role == Qt::TextAlignmentRole && (column == Size || column == Attempts)) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

QVariant UploadQueueModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < COLUMNS) {
        return QString::fromLatin1(HEADERS[section]);
    }
    return {};
}

}  // namespace corvane::app
