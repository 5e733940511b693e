#pragma once

#include <QAbstractTableModel>
#include <map>
#include <string>
#include <vector>

#include "core/sync/database.h"
#include "core/sync/queue_listing.h"

namespace corvane::app {

// What the queue's rows are shown against: the accounts' labels and their
// mappings' Drive targets (copied from the settings), and the time "now".
struct QueueContext {
    struct Mapping {
        std::string account_id;
        std::string source_root;
        std::string drive_target;  // "My Drive / Backup / Documents"
        int depth = 0;
    };
    std::map<std::string, std::string> account_labels;
    std::vector<Mapping> mappings;
    double now = 0.0;  // seconds since the epoch
};

// The upload queue as a table, in the order the listing gave (failing files
// first). Texts are made only for the rows a view asks for, so a queue of
// 100,000 rows costs one vector and no per-row work.
class UploadQueueModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { LocalFile, Account, DriveTarget, Size, Attempts, LastError, NextTry, COLUMNS };

    explicit UploadQueueModel(QObject* parent = nullptr);

    void set_rows(std::vector<QueuedUpload> rows, QueueContext context);
    const QueuedUpload& row_at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    QueueKey key_at(int row) const;
    std::int64_t failing() const { return failing_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The texts of one cell, also for tests.
    std::string text(int row, Column column) const;

private:
    std::string drive_target(const QueuedUpload& row) const;

    std::vector<QueuedUpload> rows_;
    QueueContext context_;
    std::int64_t failing_ = 0;
};

// "Now", "in 42 s", "in 5 min", "at 14:05", "on 2026-12-24 14:05".
std::string next_try_text(double due_at, double now);

}  // namespace corvane::app
