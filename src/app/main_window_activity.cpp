#include <QDir>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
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

namespace {

// The entry as one paragraph of the view: its line breaks become line
// separators, which look the same, so the view counts entries by paragraph.
QString one_paragraph(const std::string& entry) {
    QString text = to_qstring(entry);
    text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    text.replace(QLatin1Char('\r'), QChar::LineSeparator);
    return text;
}

}  // namespace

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
        cursor.insertText(one_paragraph(entry), format);
        _trim_activity_view();
        if (at_end) {
            bar->setValue(bar->maximum());
        }
    }
    _write_activity_log(entry);
}

void MainWindow::_trim_activity_view() {
    QTextDocument* document = log_->document();
    const int notice = activity_trimmed_ ? 1 : 0;
    // A tenth more first, then back to the limit in one step: each removal
    // lays the whole view out again.
    const int entries = document->blockCount() - notice;
    if (entries <= MAX_VIEW_ENTRIES + MAX_VIEW_ENTRIES / 10) {
        return;
    }
    if (!activity_trimmed_) {
        QTextCursor start(document);
        // In the log's own look, whatever the oldest entry's was, and the
        // path as the system writes it (backslashes on Windows).
        start.insertText(QStringLiteral("Older entries are in the log file ") +
                             QDir::toNativeSeparators(to_qstring(config::log_path())) +
                             QLatin1Char('.'),
                         QTextCharFormat());
        start.insertBlock();
        activity_trimmed_ = true;
    }
    QTextCursor oldest(document->findBlockByNumber(1));
    oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                        entries - MAX_VIEW_ENTRIES);
    oldest.removeSelectedText();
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
