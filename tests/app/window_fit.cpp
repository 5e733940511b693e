// The window at its first size on the screen this run was given (see
// window_fit.cmake): it fits the work area with its frame, the status and
// "Start monitoring" show without scrolling on a common screen, the mapping
// table's headers read in full, a long name is elided rather than widening
// the page, and the upload queue window fits with its columns.
#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include "app/fitted_label.h"
#include "app/main_window.h"
#include "app/theme.h"
#include "app/upload_queue_window.h"
#include "app_test_support.h"
#include "core/install/app_data.h"
#include "fake_account_client.h"

using namespace corvane;
using namespace corvane::app;
using testing::field;

namespace {

// Builds the main window and the upload queue window on the run's own screen and compares their
// laid-out geometry with that screen's available area. A test first calls seed to save settings,
// then make_window, which takes no settings as an argument, so the two cannot be swapped. Sizes
// are read after settle, because queued layout events can still move widgets. Named child widgets
// are fetched through field, and in_view turns their positions into viewport coordinates. Screens
// too small for a check skip the test or the rest of it.
const char* const CONTROL_BUTTONS[] = {"retry_button", "stop_button", "start_button",
                                       "exit_button"};

// Handling one event can post another: a new text asks for a layout, which resizes children, which
// post events of their own. Five bounded passes let such chains run out without waiting for a
// queue that may never be empty.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// A rectangle of 1366 by 728 at the origin reads "0,0 1366x728".
QString describe(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

}  // namespace

// A test's window is a local of that test, so it is gone before init replaces the fake accounts
// for the next one.
class WindowFitTest : public QObject {
    Q_OBJECT
private:
    // One environment serves the whole run, which is why init has to clear its app directory
    // between tests.
    testing::ScratchEnvironment env_;
    // Null until init has run; seed and make_window both dereference it.
    std::unique_ptr<testing::FakeAccounts> fakes_;

    // Creates missing parents too, and succeeds when the folder is already there, so asking twice
    // for one name gives the same path. The queue test relies on this to name files inside a
    // folder that seed has mapped.
    std::string folder(const QString& name) const {
        const QString path = env_.path(name);
        QDir().mkpath(path);
        return path.toStdString();
    }

    // One connected account with two mappings, as a first run leaves it.
    void seed(const std::string& destination_name) {
        // The id "account-a" ties three things together: this entry, the fake account marked
        // connected below, and the rows that the queue test adds.
        auto account = config::make_account_entry(
            "ada@example.com", std::string("account-a"),
            {config::make_source_entry(folder(QStringLiteral("Pictures/Holidays")),
                                       std::string("Photos/Holidays")),
             config::make_source_entry(folder(QStringLiteral("Documents")),
                                       std::string("Documents"))},
            "dest-id", destination_name);
        config::Settings record;
        record.accounts = {account};
        record.active_account_id = account.id;
        record.continuous_sync_defaults_applied = true;
        config::save_settings(record);
        (*fakes_)["account-a"]->connected = true;
    }

    std::unique_ptr<MainWindow> make_window() {
        auto window = std::make_unique<MainWindow>(
            false, std::nullopt, std::make_unique<testing::FakeDialogs>(), fakes_->factory());
        // A periodic refresh could rewrite a label between a test's change and its measurement,
        // such as the status text set by hand below.
        field<QTimer>(*window, "timer")->stop();
        window->show();
        // The result is ignored on purpose: the wait only gives the window system time, and the
        // geometry checks decide the outcome.
        [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(window.get());
        QTest::qWait(450);  // the frame check after the show
        settle();
        return window;
    }

    static QScrollArea* scroll_area(MainWindow& window) {
        return window.findChild<QScrollArea*>(QStringLiteral("mainScroll"));
    }

    // A widget's rectangle in the scroll area's viewport.
    static QRect in_view(MainWindow& window, QWidget* widget) {
        // The viewport stays put while the page moves under it, so the result depends on the
        // scroll position. The widget must be inside the viewport for mapTo to work.
        QWidget* viewport = scroll_area(window)->viewport();
        return QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
    }

    // A failed check returns from this helper only: the test is marked as failed, but its caller
    // carries on.
    static void verify_no_sideways_scroll(MainWindow& window) {
        QScrollArea* scroll = scroll_area(window);
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        QVERIFY(scroll->widget()->width() <= scroll->viewport()->width());
    }

private slots:
    void initTestCase() {
        // Windows close at the end of a test while later tests still need the event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        // Style and sheet are set before any window exists, since the measured text sizes and
        // paddings depend on them.
        QApplication::setStyle(QStringLiteral("Fusion"));
        qApp->setStyleSheet(build_app_stylesheet());
        const QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen != nullptr);
        qInfo("screen %s, scale %g", qPrintable(describe(screen->availableGeometry())),
              screen->devicePixelRatio());
    }

    void init() {
        // Nothing that an earlier test left in the app directory may reach the next window.
        QDir(env_.app_dir()).removeRecursively();
        config::reset_app_paths_for_tests();
        fakes_ = std::make_unique<testing::FakeAccounts>();
    }

    void first_size_keeps_the_frame_within_the_work_area() {
        seed("Laptop backup");
        auto window = make_window();
        // Taken from the window's own screen, in case it was not placed on the primary one.
        const QRect area = window->screen()->availableGeometry();
        const QRect frame = window->frameGeometry();
        qInfo("window %s, frame %s", qPrintable(describe(window->geometry())),
              qPrintable(describe(frame)));
        // The frame is there to be counted.
        QVERIFY(frame.height() > window->height());
        QVERIFY2(area.contains(frame), qPrintable(describe(frame) + " in " + describe(area)));
        QVERIFY(window->minimumHeight() <= area.height());
        verify_no_sideways_scroll(*window);
    }

    void status_and_start_show_without_scrolling() {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // This is the available height, not the full one: a 768 pixel screen with a 40 pixel task
        // bar leaves 728 and is skipped.
        if (area.height() < 768) {
            QSKIP("only a screen of 768 pixels or more has room for them");
        }
        seed("Laptop backup");
        auto window = make_window();
        QScrollArea* scroll = scroll_area(*window);
        // At scroll position 0, a rectangle inside the viewport is one the user sees without
        // scrolling.
        QCOMPARE(scroll->verticalScrollBar()->value(), 0);
        const QRect view = scroll->viewport()->rect();
        for (const char* name : {"status_label", "start_button"}) {
            const QRect shown = in_view(*window, field<QWidget>(*window, name));
            qInfo("%s at %s in %s", name, qPrintable(describe(shown)), qPrintable(describe(view)));
            QVERIFY2(view.contains(shown), name);
            // Still so under a real title bar and borders of up to 34 pixels,
            // which leave the page that much less of the screen.
            QVERIFY2(in_view(*window, field<QWidget>(*window, name)).bottom() < area.height() - 34,
                     name);
        }
        // Every control of the row keeps the width of its text.
        for (const char* name : CONTROL_BUTTONS) {
            auto* button = field<QPushButton>(*window, name);
            QVERIFY2(button->width() >= button->sizeHint().width(), name);
        }
    }

    void mapping_headers_read_in_full() {
        seed("Laptop backup");
        auto window = make_window();
        auto* table = field<QTableWidget>(*window, "source_table");
        QHeaderView* header = table->horizontalHeader();
        // Bold text is usually wider than regular text, so measuring in bold is the stricter
        // check.
        QFont bold = header->font();
        bold.setBold(true);
        const QFontMetrics metrics(bold);
        int right = 0;
        for (int column = 0; column < table->columnCount(); ++column) {
            const QString text = table->horizontalHeaderItem(column)->text();
            // The room the section's padding leaves, 6 on each side.
            const QRect room(0, 0, header->sectionSize(column) - 12, header->height());
            // The result grows past the given room when the text does not fit: in width for a word
            // too long to break, in height for too many lines. Hence both checks below.
            const QRect needed = metrics.boundingRect(room, Qt::TextWordWrap, text);
            qInfo("%s: section %d x %d, text %d x %d", qPrintable(text),
                  header->sectionSize(column), header->height(), needed.width(), needed.height());
            QVERIFY2(needed.width() <= room.width(), qPrintable(text));
            QVERIFY2(needed.height() <= room.height(), qPrintable(text));
            // Keeps the furthest right edge of the sections: one at 300 that is 120 wide ends at
            // 420.
            right = std::max(right,
                             header->sectionViewportPosition(column) + header->sectionSize(column));
        }
        // No section runs past the table's edge.
        QVERIFY(right <= table->viewport()->width());
        QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
        // A cut path keeps its end.
        QCOMPARE(table->textElideMode(), Qt::ElideLeft);
    }

    void long_destination_name_is_elided() {
        // Without a space there is no word boundary to wrap at, which makes this the hardest name
        // for the layout.
        const QString name(400, QLatin1Char('x'));
        seed(name.toStdString());
        auto window = make_window();
        verify_no_sideways_scroll(*window);
        // The cast is unchecked, so the window must really create this label as a FittedLabel.
        auto* label = static_cast<FittedLabel*>(field<QLabel>(*window, "destination_label"));
        // The label keeps the whole name as its text; only what it paints is shortened.
        QCOMPARE(label->text(), name);
        label->grab();  // painted, as on screen
        QVERIFY(label->shown_text().size() < name.size());
        // U+2026 is the ellipsis character, which tells an elided name from one that was merely
        // cut off.
        QVERIFY(label->shown_text().contains(QChar(0x2026)));
        QVERIFY(label->toolTip().contains(name));
        // right() is x + width - 1, so a label filling a 900 pixel viewport ends at 899 and
        // passes.
        QVERIFY(in_view(*window, label).right() < scroll_area(*window)->viewport()->width());
        // The buttons beside it and the mapping details stay on the page.
        const int view_width = scroll_area(*window)->viewport()->width();
        for (const char* part : {"create_destination_button", "remove_account_button",
                                 "remove_source_button", "mapping_detail_root"}) {
            QVERIFY2(in_view(*window, field<QWidget>(*window, part)).right() < view_width, part);
        }
        // Selecting the mapping puts the name into the details, which wrap it.
        field<QTableWidget>(*window, "source_table")->selectRow(0);
        settle();
        verify_no_sideways_scroll(*window);
        auto* root = field<QLabel>(*window, "mapping_detail_root");
        // The text equals the name exactly, so the wrapping comes from the layout and not from
        // break characters put into it.
        QCOMPARE(root->text(), name);
        QVERIFY(in_view(*window, root).right() < view_width);
        // With a font height of 16 the label must be taller than 32, which a name left on one line
        // would not reach.
        QVERIFY(root->height() > 2 * root->fontMetrics().height());
    }

    void column_stays_put_when_the_status_changes() {
        seed("Laptop backup");
        auto window = make_window();
        auto* pill = field<QLabel>(*window, "status_label");
        QWidget* column = pill->parentWidget();
        const QRect before = column->geometry();
        pill->setText(
            QStringLiteral("Status: Running | 1 account(s) configured | 123456 file(s) "
                           "queued, 98765 retrying"));
        settle();
        // Only the left edge is compared; the column may change its height with the longer text.
        QCOMPARE(column->geometry().x(), before.x());
        // Both points are mapped to the window to be comparable. The pill starts 16 pixels inside
        // its column: a column at 40 puts it at 56.
        QCOMPARE(pill->mapTo(window.get(), QPoint(0, 0)).x(),
                 column->mapTo(window.get(), QPoint(16, 0)).x());
    }

    void queue_window_fits_with_its_columns() {
        seed("Laptop backup");
        auto window = make_window();
        const std::string documents = folder(QStringLiteral("Documents"));
        const auto now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
        {
            // The block destroys this database object before the queue window is opened on the
            // same data.
            SyncDatabase database(config::database_path());
            // The files need not exist on disk: only their rows matter here, and both times lie in
            // the future.
            database.enqueue_all(
                {{"account-a", documents + "/Reports/quarterly report.docx", now + 60, 123456},
                 {"account-a", documents + "/notes.txt", now + 30, 12}});
            // The longest failure in plain words, and a next try on another day.
            database.retry_later("account-a", documents + "/Reports/quarterly report.docx", 3,
                                 now + 40 * 86400,
                                 "The file changed while it was being uploaded (size differs).");
        }
        window->show_upload_queue();
        UploadQueueWindow* queue = window->upload_queue_window();
        // Column widths measured before both rows have arrived would say nothing about the cells.
        QVERIFY(QTest::qWaitFor([&] { return queue->model().rowCount() == 2; }, 10000));
        QVERIFY(QTest::qWaitForWindowExposed(queue));
        settle();
        const QRect area = queue->screen()->availableGeometry();
        qInfo("queue window %s, frame %s", qPrintable(describe(queue->geometry())),
              qPrintable(describe(queue->frameGeometry())));
        QVERIFY2(area.contains(queue->frameGeometry()),
                 qPrintable(describe(queue->frameGeometry()) + " in " + describe(area)));

        QTableView* table = queue->table();
        QHeaderView* header = table->horizontalHeader();
        const int error = UploadQueueModel::LastError;
        // Checked before the skip below, so it holds on small screens too.
        QVERIFY(header->sectionSize(error) >= 200);
        if (area.width() < 1366) {
            QSKIP("only a screen of 1366 pixels or more has room for every column");
        }
        QFont bold = header->font();
        bold.setBold(true);
        const QFontMetrics header_metrics(bold);
        const QFontMetrics cell_metrics(table->font());
        for (int column = 0; column < UploadQueueModel::COLUMNS; ++column) {
            const int width = header->sectionSize(column);
            const QString title = queue->model().headerData(column, Qt::Horizontal).toString();
            qInfo("%s: %d wide at %d", qPrintable(title), width,
                  header->sectionViewportPosition(column));
            QVERIFY2(header->sectionViewportPosition(column) + width <= table->viewport()->width(),
                     qPrintable(title));
            // The header's padding is 6 on each side, a cell's margin less than 4.
            QVERIFY2(header_metrics.horizontalAdvance(title) + 12 <= width, qPrintable(title));
            for (int row = 0; row < 2; ++row) {
                const QString text = QString::fromStdString(
                    queue->model().text(row, static_cast<UploadQueueModel::Column>(column)));
                // Allows 4 pixels on each side: a text 92 wide needs 100 and just fits a section
                // of 100.
                const int needed = cell_metrics.horizontalAdvance(text) + 8;
                const bool fits = needed <= width;
                const QString said =
                    QStringLiteral("%1: %2 of %3").arg(text).arg(needed).arg(width);
                // Paths are cut in the middle, and the failure at its end on a
                // small screen; the rest never.
                if (column == error) {
                    // From 1366 up to 1919 pixels a failure text that does not fit is accepted.
                    if (area.width() >= 1920) QVERIFY2(fits, qPrintable(said));
                } else if (column != UploadQueueModel::LocalFile &&
                           column != UploadQueueModel::DriveTarget) {
                    QVERIFY2(fits, qPrintable(said));
                }
            }
        }
        QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
        queue->stop();
    }
};

// The class has Q_OBJECT in a .cpp file, so its generated .moc must be included after it, or its
// meta-object code would be missing at link time.
QTEST_MAIN(WindowFitTest)
#include "window_fit.moc"
