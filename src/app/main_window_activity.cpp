#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

#include "app/activity_log.h"
#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/theme.h"
#include "platform/utf8_path.h"

namespace corvane::app {

std::string MainWindow::_timestamp() const {
    return activity_timestamp();
}

void MainWindow::add_message(const std::string& text) {
    const std::string entry = make_activity_entry(_timestamp(), text);
    if (log_ != nullptr) {
        // Inserted as plain text: entries hold file names and error bodies.
        QScrollBar* bar = log_->verticalScrollBar();
        const bool at_end = bar->value() == bar->maximum();
        QTextCursor cursor(log_->document());
        cursor.movePosition(QTextCursor::End);
        // Errors stand out; every other entry has the log's own look.
        QTextCharFormat format;
        if (text.rfind("ERROR", 0) == 0) {
            format.setForeground(ERROR_TEXT_COLOR);
            format.setFontWeight(QFont::Bold);
        }
        if (!log_->document()->isEmpty()) {
            cursor.insertBlock(QTextBlockFormat(), format);
        }
        cursor.insertText(to_qstring(entry), format);
        if (at_end) {
            bar->setValue(bar->maximum());
        }
    }
    _write_activity_log(entry);
}

void MainWindow::add_error(const std::string& context, const std::exception& error) {
    add_message(error_entry_text(context, error));
}

void MainWindow::_write_activity_log(const std::string& entry) {
    if (local_writes_paused_) {
        // The reset is removing the folder; the entry stays in the view.
        return;
    }
    try {
        write_activity_log(platform::path_from_utf8(config::log_path()),
                           platform::path_from_utf8(config::previous_log_path()), entry);
    } catch (...) {
        // The file is best effort; the entry stays in the view.
    }
}

}  // namespace corvane::app
