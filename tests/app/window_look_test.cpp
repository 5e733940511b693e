// How the window looks: the pill, disabled controls, tooltips and the page's
// fit on narrow windows, under the program's own style and style sheet.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include "app/main_window.h"
#include "app/status_pill.h"
#include "app/status_view.h"
#include "app/theme.h"
#include "app_test_support.h"
#include "fake_account_client.h"

using namespace corvane;
using namespace corvane::app;
using testing::field;

namespace {

const char* const CONTROL_BUTTONS[] = {"retry_button", "stop_button", "start_button",
                                       "exit_button"};

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// The darkest pixel's lightness in `area` of `image`: text and borders.
int darkest(const QImage& image, const QRect& area) {
    int darkest = 255;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            darkest = std::min(darkest, image.pixelColor(x, y).lightness());
        }
    }
    return darkest;
}

QImage render(QWidget& widget) {
    widget.ensurePolished();
    widget.adjustSize();
    return widget.grab().toImage();
}

}  // namespace

class WindowLookTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    std::unique_ptr<testing::FakeAccounts> fakes_;

    std::string folder(const QString& name) const {
        const QString path = env_.path(name);
        QDir().mkpath(path);
        return path.toStdString();
    }

    // One account with long names everywhere the page shows them.
    void seed_long_names() {
        const std::string local =
            folder(QStringLiteral("Projects <draft> & notes/2026 quarterly reports/finance team"));
        auto account = config::make_account_entry(
            "a.very.long.account.name.for.testing.the.layout@example-company.com",
            std::string("account-a"),
            {config::make_source_entry(local, std::string("Shared/Departments/Finance/Quarterly"))},
            "dest-id", "Laptop backup of the finance department's quarterly reports");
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
        field<QTimer>(*window, "timer")->stop();  // no refresh between a change and its check
        window->show();
        settle();
        return window;
    }

    static QScrollArea* scroll_area(MainWindow& window) {
        return window.findChild<QScrollArea*>(QStringLiteral("mainScroll"));
    }

    // Fails when the page scrolls sideways or any control row squeezes a
    // control below its contents or lets two overlap.
    static void verify_page_fits(MainWindow& window, const QString& where) {
        settle();
        QScrollArea* scroll = scroll_area(window);
        QVERIFY2(scroll->horizontalScrollBar()->maximum() == 0, qPrintable(where));
        QVERIFY2(scroll->widget()->width() <= scroll->viewport()->width(), qPrintable(where));
        auto* pill = field<QLabel>(window, "status_label");
        QVERIFY2(pill->width() >= pill->sizeHint().width(), qPrintable(where));
        QRect previous;
        for (const char* name : CONTROL_BUTTONS) {
            auto* button = field<QPushButton>(window, name);
            QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(where + name));
            QVERIFY2(!button->geometry().intersects(pill->geometry()), qPrintable(where + name));
            QVERIFY2(!button->geometry().intersects(previous), qPrintable(where + name));
            QVERIFY2(button->mapTo(scroll->viewport(), QPoint(button->width(), 0)).x() <=
                         scroll->viewport()->width(),
                     qPrintable(where + name));
            previous = button->geometry();
        }
    }

private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setStyle(QStringLiteral("Fusion"));
        qApp->setStyleSheet(build_app_stylesheet());
    }

    void init() {
        QDir(env_.app_dir()).removeRecursively();
        config::reset_app_paths_for_tests();
        fakes_ = std::make_unique<testing::FakeAccounts>();
    }

    void pill_radius_is_half_the_height_after_resizes() {
        // On a red page, so what the pill leaves unpainted shows.
        QWidget page;
        page.setObjectName(QStringLiteral("page"));
        page.setStyleSheet(QStringLiteral("QWidget#page { background: #ff0000; }"));
        auto* pill = new StatusPill;
        pill->setParent(&page);
        pill->setGeometry(10, 10, 400, 34);
        page.resize(420, 100);
        page.show();
        settle();
        QCOMPARE(pill->corner_radius(), 17);
        for (const int height : {80, 31, 38}) {
            pill->resize(400, height);
            settle();
            QCOMPARE(pill->corner_radius(), height / 2);
            const QImage image = page.grab(pill->geometry()).toImage();
            const QColor fill(0xe7, 0xf5, 0xff);  // the blue pill, no text
            QCOMPARE(image.pixelColor(200, height / 2), fill);
            // A square corner (or a radius left from the old height) would be
            // filled here; a pill's rounded end leaves the page showing.
            const int inside = height / 10;
            QCOMPARE(image.pixelColor(inside, inside), QColor(Qt::red));
            QCOMPARE(image.pixelColor(399 - inside, height - 1 - inside), QColor(Qt::red));
        }
        // A new colour keeps the radius.
        pill->set_running(true);
        QVERIFY(pill->styleSheet().startsWith(status_label_stylesheet(true)));
        QVERIFY(pill->styleSheet().contains(QStringLiteral("border-radius: 19px")));

        // In the window the pill takes the row's height and follows it.
        seed_long_names();
        auto window = make_window();
        auto* in_window = static_cast<StatusPill*>(field<QLabel>(*window, "status_label"));
        QVERIFY(in_window->height() > 0);
        QCOMPARE(in_window->corner_radius(), in_window->height() / 2);
        // As drawn there, and still after the window's own refreshes.
        field<QTimer>(*window, "timer")->start(1000);
        QTest::qWait(1200);
        QCOMPARE(in_window->corner_radius(), in_window->height() / 2);
        const QImage shown = in_window->parentWidget()->grab(in_window->geometry()).toImage();
        QCOMPARE(shown.pixelColor(8, in_window->height() / 2),  // inside, left of the text
                 QColor(0xe7, 0xf5, 0xff));
        QVERIFY(shown.pixelColor(2, 2) != QColor(0xe7, 0xf5, 0xff));
    }

    void disabled_controls_look_disabled() {
        // Each pair: the same control enabled and disabled must differ in its
        // background or in how dark its text is.
        QPushButton light(QStringLiteral("Remove selected"));
        light.setObjectName(QStringLiteral("secondaryButton"));
        const QImage light_on = render(light);
        light.setEnabled(false);
        const QImage light_off = render(light);
        const QPoint background(6, light_on.height() / 2);
        QVERIFY(light_on.pixelColor(background) != light_off.pixelColor(background));
        QVERIFY(darkest(light_off, light_off.rect()) > darkest(light_on, light_on.rect()) + 40);
        // The light button still differs from a plain one when both are off.
        QPushButton plain(QStringLiteral("Remove selected"));
        plain.setEnabled(false);
        QVERIFY(render(plain).pixelColor(background) != light_off.pixelColor(background));

        for (const bool checked : {false, true}) {
            QCheckBox box(QStringLiteral("Start quietly in the background"));
            box.setChecked(checked);
            const QImage on = render(box);
            box.setEnabled(false);
            const QImage off = render(box);
            QVERIFY2(darkest(off, off.rect()) > darkest(on, on.rect()) + 40,
                     checked ? "checked" : "unchecked");
            const QPoint indicator(on.height() / 2, on.height() / 2);
            QVERIFY(on.pixelColor(indicator) != off.pixelColor(indicator));
        }

        QMenu menu;
        QAction* enabled = menu.addAction(QStringLiteral("Start monitoring"));
        QAction* disabled = menu.addAction(QStringLiteral("Stop monitoring"));
        disabled->setEnabled(false);
        const QImage menu_image = render(menu);
        QVERIFY(darkest(menu_image, menu.actionGeometry(disabled)) >
                darkest(menu_image, menu.actionGeometry(enabled)) + 40);
    }

    void ticks_errors_and_disabled_buttons_read() {
        // A ticked box shows a white tick on its green fill, which alone
        // has no white inside the indicator.
        QCheckBox ticked(QStringLiteral("Start quietly in the background"));
        ticked.setChecked(true);
        const QImage image = render(ticked);
        const int top = (image.height() - 18) / 2;
        int green = 0;
        int white = 0;
        for (int y = top + 2; y < top + 16; ++y) {
            for (int x = 2; x < 16; ++x) {
                const QColor color = image.pixelColor(x, y);
                green += color == QColor(0x1c, 0xaf, 0x69);
                white += color.lightness() > 235;
            }
        }
        QVERIFY(green > 30);
        QVERIFY2(white > 8, "no tick in the ticked box");

        // A disabled filled button's text stays dark enough to read.
        QPushButton button(QStringLiteral("Stop monitoring"));
        button.setEnabled(false);
        QVERIFY(darkest(render(button), render(button).rect()) < 150);

        // Error entries stand out in the log; others keep its look.
        seed_long_names();
        auto window = make_window();
        window->add_message("Monitoring started");
        window->add_message("ERROR | Upload failed: quota");
        auto* log = field<QTextEdit>(*window, "log");
        const QTextBlock last = log->document()->lastBlock();
        QVERIFY(last.text().endsWith(QStringLiteral("ERROR | Upload failed: quota")));
        QCOMPARE(last.begin().fragment().charFormat().fontWeight(), int(QFont::Bold));
        QCOMPARE(last.begin().fragment().charFormat().foreground().color(), ERROR_TEXT_COLOR);
        const QTextCharFormat plain = last.previous().begin().fragment().charFormat();
        QVERIFY(plain.fontWeight() != int(QFont::Bold));
        // Tall enough that no line is cut.
        QVERIFY(log->minimumHeight() >= 8 * log->fontMetrics().lineSpacing());
    }

    void mapping_tooltip_keeps_a_long_path_on_one_line() {
        seed_long_names();
        auto window = make_window();
        auto* table = field<QTableWidget>(*window, "source_table");
        QCOMPARE(table->rowCount(), 1);
        for (int column = 0; column < 4; ++column) {
            const QTableWidgetItem* item = table->item(0, column);
            // Shown literally: the markup-like folder name stays text.
            QTextDocument document;
            document.setHtml(item->toolTip());
            QCOMPARE(document.toPlainText(), item->text());
        }
        const QTableWidgetItem* path = table->item(0, 0);
        QVERIFY(path->text().size() > 60);
        QToolTip::showText(QPoint(0, 0), path->toolTip(), table);
        settle();
        QLabel* tip = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->inherits("QTipLabel")) {
                tip = static_cast<QLabel*>(widget);
            }
        }
        QVERIFY(tip != nullptr);
        const QFontMetrics metrics(tip->font());
        QVERIFY2(tip->height() < 2 * metrics.lineSpacing(),
                 qPrintable(QString::number(tip->height())));
        QVERIFY(tip->width() >= metrics.horizontalAdvance(path->text()));
        QToolTip::hideText();
    }

    void page_fits_common_work_areas_and_the_minimum_width() {
        seed_long_names();
        auto window = make_window();
        for (const QSize area : {QSize(1366, 728), QSize(1536, 824), QSize(1600, 860)}) {
            window->_apply_window_size_for(area);
            verify_page_fits(*window,
                             QStringLiteral("%1 x %2: ").arg(area.width()).arg(area.height()));
        }
        window->resize(window->minimumSize());
        QCOMPARE(window->width(), 960);
        verify_page_fits(*window, QStringLiteral("minimum width: "));
        // Wrapped below the pill, the buttons have room again: none is
        // narrower than the row's 170 (Exit app was 89 wide).
        const int pill_y = field<QLabel>(*window, "status_label")->geometry().center().y();
        bool wrapped = false;
        for (const char* name : CONTROL_BUTTONS) {
            auto* button = field<QPushButton>(*window, name);
            wrapped = wrapped || button->geometry().center().y() != pill_y;
            QVERIFY2(button->width() >= 170, name);
        }
        QVERIFY(wrapped);

        // Where there is room, the Part's widths stand: one row, every
        // button at least 170 wide.
        window->_apply_window_size_for(QSize(1920, 1040));
        verify_page_fits(*window, QStringLiteral("1920 x 1040: "));
        const int row_y = field<QLabel>(*window, "status_label")->geometry().center().y();
        for (const char* name : CONTROL_BUTTONS) {
            auto* button = field<QPushButton>(*window, name);
            QVERIFY2(button->width() >= 170, name);
            QCOMPARE(button->geometry().center().y(), row_y);
        }
    }

    void controls_row_fits_1280_with_999999_queued() {
        seed_long_names();
        auto window = make_window();
        window->_apply_window_size_for(QSize(1920, 1040));
        QCOMPARE(window->width(), 1280);
        StatusInputs inputs;
        inputs.queued = 999999;
        inputs.configured = 1;
        auto* pill = field<QLabel>(*window, "status_label");
        pill->setText(QString::fromStdString(compute_status_view(inputs).status_text));
        QVERIFY(pill->text().contains(QStringLiteral("999999 file(s) queued")));
        verify_page_fits(*window, QStringLiteral("1280 wide, 999999 queued: "));
        // Still one row.
        for (const char* name : CONTROL_BUTTONS) {
            QCOMPARE(field<QPushButton>(*window, name)->geometry().center().y(),
                     pill->geometry().center().y());
        }
    }
};

QTEST_MAIN(WindowLookTest)
#include "window_look_test.moc"
