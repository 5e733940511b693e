/*
 * Builds real main windows on a scratch data folder, with fake dialogs that record questions and
 * give prepared answers, and checks what the windows show, log and return as exit code. Tests that
 * need saved accounts write the settings first and then build the window with fake account
 * clients, whose gate can hold a sign-in open. Controls are reached by name through field<>. The
 * folder is shared by the whole class and emptied before each test, and tests of the exit path run
 * the application loop through run_until_exit.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <tuple>

#include "app/icons.h"
#include "app/main_window.h"
#include "app/theme.h"
#include "app/workflows/mappings.h"
#include "app/workflows/monitoring.h"
#include "app/workflows/updates.h"
#include "app_test_support.h"
#include "fake_account_client.h"
#include "support/files.h"
#include "window_start.h"

using namespace corvane;
using namespace corvane::app;
using testing::FakeDialogs;
using testing::field;

namespace {

// Runs the application's event loop until the window ends it; 99 when it
// never does. The application loop, not a nested one, because ending it is
// what the window's exit path does.
int run_until_exit(std::function<void()> action) {
    // Both timers belong to this object, so leaving the function cancels the 3 second limit if it
    // has not fired; otherwise it could end the loop of a later test. The action is also started
    // by a timer because an exit requested before exec() is running has no effect.
    QObject scope;
    QTimer::singleShot(0, &scope, std::move(action));
    QTimer::singleShot(3000, &scope, [] { QCoreApplication::exit(99); });
    return QCoreApplication::exec();
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private:
    // Lives as long as the test object, so files stay between tests until init() removes them.
    testing::ScratchEnvironment env_;
    // Not owned: the window built by the last make_window() call holds the dialogs, so this may be
    // used only while that window lives. Tests that construct MainWindow themselves do not set it.
    FakeDialogs* dialogs_ = nullptr;

    std::unique_ptr<MainWindow> make_window(bool quiet = false) {
        auto dialogs = std::make_unique<FakeDialogs>();
        // The raw pointer is taken before the move, which leaves the local unique_ptr empty. Tests
        // use it to set answers before the step that asks, and to read what was asked.
        dialogs_ = dialogs.get();
        return std::make_unique<MainWindow>(quiet, std::nullopt, std::move(dialogs));
    }

    QString app_file(const char* name) const {
        return QDir(env_.app_dir()).filePath(QString::fromLatin1(name));
    }

private slots:
    void initTestCase() {
        // As in the program: only the window's own exit path ends the loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void init() {
        // Qt Test calls init() before each test function, so no test sees the settings or log of
        // the one before it. A test that wants saved settings has to write them after this point,
        // before building its window.
        QDir(env_.app_dir()).removeRecursively();
        config::reset_app_paths_for_tests();
    }

    void first_start_writes_settings_and_logs() {
        {
            // The block ends this window's life before its folder is removed and a second one is
            // built. The files are read while it still lives, which shows that they are written at
            // start and not at closing.
            auto window = make_window(false);
            const QByteArray saved = testing::read_file(app_file("settings.json"));
            // The match includes the space after the colon, so it depends on how the settings are
            // laid out; the saved text is printed on failure.
            QVERIFY2(saved.contains("\"continuous_sync_defaults_applied\": false"),
                     saved.constData());
            QVERIFY(testing::read_file(app_file("activity.log")).contains("] Application opened"));
            QVERIFY(field<QTextEdit>(*window, "log")
                        ->toPlainText()
                        .contains(QStringLiteral("] Application opened")));
            QCOMPARE(window->windowTitle(), QStringLiteral("Corvane | Palisor"));
        }
        // With the folder gone the second start is a first start too, and a line found in the log
        // can only come from it.
        QDir(env_.app_dir()).removeRecursively();
        auto quiet = make_window(true);
        QVERIFY(quiet->quiet_launch());
        QVERIFY(!quiet->isVisible());
        QVERIFY(
            testing::read_file(app_file("activity.log")).contains("] Application started quietly"));
    }

    void launcher_pid_kept_only_when_positive() {
        // 4242 is kept as given, while 0 is turned into an empty optional rather than stored as a
        // process number.
        MainWindow kept(false, 4242, std::make_unique<FakeDialogs>());
        QCOMPARE(kept.launcher_pid(), std::optional<std::int64_t>(4242));
        MainWindow dropped(false, 0, std::make_unique<FakeDialogs>());
        QVERIFY(!dropped.launcher_pid().has_value());
    }

    void built_state_without_accounts() {
        auto window = make_window();
        QCOMPARE(field<QLabel>(*window, "status_label")->text(),
                 QStringLiteral("Status: Stopped | 0 account(s) configured | 0 file(s) queued"));
        // Only the beginning is compared, so the label may carry further style rules after the
        // shared part.
        QVERIFY(field<QLabel>(*window, "status_label")
                    ->styleSheet()
                    .startsWith(status_label_stylesheet(false)));
        QCOMPARE(field<QSystemTrayIcon>(*window, "tray")->toolTip(),
                 QStringLiteral("Corvane by Palisor: stopped | 0 queued"));
        QVERIFY(field<QPushButton>(*window, "add_account_button")->isEnabled());
        // Starting is offered even with no account configured; only the controls that act on an
        // account or a source are off.
        QVERIFY(field<QPushButton>(*window, "start_button")->isEnabled() &&
                field<QAction>(*window, "tray_start")->isEnabled());
        QVERIFY(!field<QPushButton>(*window, "stop_button")->isEnabled() &&
                !field<QAction>(*window, "tray_stop")->isEnabled());
        QVERIFY(!field<QPushButton>(*window, "retry_button")->isEnabled());
        // The element type is spelled out because the list mixes combo box and button pointers,
        // from which no common type would be deduced.
        for (QWidget* off : std::initializer_list<QWidget*>{
                 field<QComboBox>(*window, "account_selector"),
                 field<QPushButton>(*window, "reconnect_button"),
                 field<QPushButton>(*window, "disconnect_button"),
                 field<QPushButton>(*window, "remove_account_button"),
                 field<QPushButton>(*window, "destination_button"),
                 field<QPushButton>(*window, "create_destination_button"),
                 field<QPushButton>(*window, "add_source_button"),
                 field<QPushButton>(*window, "edit_source_button"),
                 field<QPushButton>(*window, "remove_source_button")}) {
            QVERIFY2(!off->isEnabled(), qPrintable(off->metaObject()->className()));
        }
        // Preference boxes start from the new record's defaults.
        QVERIFY(!field<QCheckBox>(*window, "quiet_checkbox")->isChecked());
        QVERIFY(field<QCheckBox>(*window, "auto_update_checkbox")->isChecked());
        QVERIFY(field<QCheckBox>(*window, "existing_checkbox")->isChecked());
        // isHidden() asks for the label's own state; isVisible() would also be false merely
        // because the window around it is not on screen.
        QVERIFY(field<QLabel>(*window, "monitoring_progress_label")->isHidden());
        QVERIFY(field<QTimer>(*window, "timer")->isActive());
        QCOMPARE(field<QTimer>(*window, "timer")->interval(), 1000);
        // The two "Remove selected" buttons differ in look and purpose.
        QCOMPARE(field<QPushButton>(*window, "remove_account_button")->objectName(),
                 QStringLiteral("secondaryButton"));
        // These object names also show that the names passed to field<> are not Qt object names:
        // one button answers to a different one and this one has none.
        QVERIFY(field<QPushButton>(*window, "remove_source_button")->objectName().isEmpty());
    }

    void refresh_follows_accounts_clients_and_selection() {
        auto account = config::make_account_entry("a@example.com", std::string("account-1"));
        account.source_folders.push_back(config::make_source_entry("/data/photos"));
        config::Settings record;
        record.accounts = {account, config::make_account_entry("b", std::string("account-2"))};
        record.active_account_id = "account-1";
        // Saved before the window is built, since the window takes its accounts from the settings
        // file at start.
        config::save_settings(record);
        testing::FakeAccounts fakes;
        fakes["account-1"]->set_saved(false, "");
        fakes["account-2"]->set_saved(false, "");
        auto dialogs = std::make_unique<FakeDialogs>();
        auto window =
            std::make_unique<MainWindow>(false, std::nullopt, std::move(dialogs), fakes.factory());
        // Two accounts are saved but the label counts one, so the figure is not simply the number
        // of records. Here account-1 has a source folder and account-2 has none.
        QVERIFY(field<QLabel>(*window, "status_label")
                    ->text()
                    .contains(QStringLiteral("1 account(s) configured")));
        // While the saved sign-ins are being restored, nothing may use the clients.
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(0),
                 QStringLiteral("a@example.com - Connecting..."));
        QVERIFY(!field<QPushButton>(*window, "reconnect_button")->isEnabled());
        // Adding a source stays possible during the restore, unlike reconnecting.
        QVERIFY(field<QPushButton>(*window, "add_source_button")->isEnabled());
        testing::wait_until_started(*window);
        // Saved but not signed in.
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(0),
                 QStringLiteral("a@example.com - Sign in needed"));
        QVERIFY(field<QPushButton>(*window, "reconnect_button")->isEnabled());
        QVERIFY(!field<QPushButton>(*window, "disconnect_button")->isEnabled());

        // Changing the fake's flag notifies nobody, so the window learns of it only through the
        // refresh on the next line.
        fakes["account-1"]->connected = true;
        window->refresh_status();
        QVERIFY(field<QPushButton>(*window, "disconnect_button")->isEnabled());
        // Being connected is not enough for the row buttons: no row of the source table is
        // selected yet.
        QVERIFY(!field<QPushButton>(*window, "edit_source_button")->isEnabled());

        // A current row enables the row buttons at once, through the table's signal.
        field<QTableWidget>(*window, "source_table")->selectRow(0);
        QVERIFY(field<QPushButton>(*window, "edit_source_button")->isEnabled());
        QVERIFY(field<QPushButton>(*window, "remove_source_button")->isEnabled());

        // A start in progress (its report stays queued while no event is handled)
        // and a pending update.
        window->start_monitoring();
        QVERIFY(window->monitoring_start_in_progress());
        // Only the version is filled in; it is the part that shows up in the tooltip and on the
        // button below.
        window->updates().set_pending_update(UpdateInfo{"1.2.0", {}, {}, {}, {}, {}, {}});
        window->refresh_status();
        QCOMPARE(field<QSystemTrayIcon>(*window, "tray")->toolTip(),
                 QStringLiteral("Corvane by Palisor: preparing | 0 queued | Preparing "
                                "monitoring... | Update 1.2.0 available"));
        QCOMPARE(field<QPushButton>(*window, "update_button")->text(),
                 QStringLiteral("Install update (1.2.0)"));
        // The button already names the update but stays off while monitoring is being prepared,
        // and the tray entry follows it.
        QVERIFY(!field<QPushButton>(*window, "update_button")->isEnabled() &&
                !field<QAction>(*window, "tray_update")->isEnabled());
        QVERIFY(!field<QCheckBox>(*window, "existing_checkbox")->isEnabled());
        QVERIFY(!field<QPushButton>(*window, "edit_source_button")->isEnabled());
    }

    // A Google that does not answer at start-up: the window (here the tray of
    // a quiet start) is there at once, the account shows as connecting, and
    // the automatic start of monitoring follows the restore.
    void a_slow_google_holds_up_only_the_account() {
        const QString photos = env_.path(QStringLiteral("photos"));
        // The source is a real folder because monitoring is actually started on it later in this
        // test.
        QVERIFY(QDir().mkpath(photos));
        config::Settings record;
        record.accounts = {config::make_account_entry(
            "a@example.com", std::string("account-1"),
            {config::make_source_entry(photos.toStdString(), std::string("Photos"))}, "folder-1",
            "Backup")};
        record.monitoring_enabled = true;
        record.continuous_sync_defaults_applied = true;
        config::save_settings(record);
        testing::FakeAccounts fakes;
        fakes["account-1"]->set_saved(true, "a@example.com");
        fakes["account-1"]->gate_connect_saved = true;
        // The gate is closed before the window exists, so the restore cannot slip through before
        // the checks on the connecting state.
        fakes["account-1"]->close_gate();

        auto window = std::make_unique<MainWindow>(
            true, std::nullopt, std::make_unique<FakeDialogs>(), fakes.factory());
        QVERIFY(field<QSystemTrayIcon>(*window, "tray")->isVisible());
        // Waits until the restore has reached the gate; from here on the account is certain to be
        // held up there.
        QTRY_VERIFY(fakes["account-1"]->waiting);
        QTest::qWait(700);  // longer than the automatic start's delay
        QVERIFY(window->accounts().connecting("account-1"));
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(0),
                 QStringLiteral("a@example.com - Connecting..."));
        QVERIFY(field<QLabel>(*window, "account_status_label")
                    ->text()
                    .startsWith(QStringLiteral("Connecting to Google Drive...")));
        QVERIFY(!field<QPushButton>(*window, "start_button")->isEnabled());
        // The delay of the automatic start has passed, yet nothing has been started, because the
        // restore is still open.
        QVERIFY(!window->monitoring_start_in_progress() && !window->engine().running());

        fakes["account-1"]->open_gate();
        // Both conditions are needed: the engine may be running while the start still counts as in
        // progress, and the log is read for the completion line right after this.
        QTRY_VERIFY_WITH_TIMEOUT(
            window->engine().running() && !window->monitoring_start_in_progress(), 5000);
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(0),
                 QStringLiteral("a@example.com - Connected"));
        const QString log = field<QTextEdit>(*window, "log")->toPlainText();
        const auto opened = log.indexOf(QStringLiteral("Application started quietly"));
        const auto restored = log.indexOf(QStringLiteral("Restored Google connection"));
        const auto started = log.indexOf(QStringLiteral("Monitoring preparation completed."));
        // indexOf() gives -1 for a missing line, so this one chain also proves that all three are
        // present: once opened is at least 0, a -1 for either of the others breaks the order.
        QVERIFY2(opened >= 0 && opened < restored && restored < started, qPrintable(log));
    }

    // An exit while the restore waits on Google ends it and waits for its
    // thread; nothing of it is reported afterwards.
    void exit_ends_a_restore_in_progress() {
        config::Settings record;
        record.accounts = {config::make_account_entry("a@example.com", std::string("account-1"))};
        config::save_settings(record);
        testing::FakeAccounts fakes;
        fakes["account-1"]->gate_connect_saved = true;
        fakes["account-1"]->close_gate();
        auto dialogs = std::make_unique<FakeDialogs>();
        // The answer is set before the move, as the window owns the dialogs afterwards and
        // dialogs_ is not set in this test.
        dialogs->answers = {QMessageBox::Yes};
        auto window =
            std::make_unique<MainWindow>(true, std::nullopt, std::move(dialogs), fakes.factory());
        QTRY_VERIFY(fakes["account-1"]->waiting);
        // The gate is never opened here, so the loop can end with this code only if the exit
        // itself releases the waiting restore; otherwise the time limit would return 99.
        QCOMPARE(run_until_exit([&] { window->exit_app(); }), APP_EXIT_OK);
        QVERIFY(!window->accounts().restore_in_progress());
        QVERIFY(!fakes["account-1"]->connected);
        QVERIFY(!testing::read_file(app_file("activity.log")).contains("Restored Google"));
    }

    void activity_view_keeps_text_plain() {
        auto window = make_window();
        // Text inserted as HTML would lose its tags in toPlainText(), so finding them unchanged
        // shows that the entry was added as plain text.
        window->add_message("<b>report.txt</b> & <i>x</i>");
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .endsWith(QStringLiteral("<b>report.txt</b> & <i>x</i>")));
        // The blanks and line break around the exception's text are dropped, so "  disk full \n"
        // ends the entry as "disk full".
        window->add_error("Export failed", std::runtime_error("  disk full \n"));
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .endsWith(QStringLiteral("] ERROR | Export failed: disk full")));
    }

    // The view holds the most recent entries, one paragraph each, and its
    // first line says where the older ones are; the file keeps them all.
    void activity_view_keeps_the_most_recent_entries() {
        auto window = make_window();
        auto* view = field<QTextEdit>(*window, "log");
        const int limit = MainWindow::MAX_VIEW_ENTRIES;
        const QString notice = QStringLiteral("Older entries are in the log file ") +
                               QDir::toNativeSeparators(app_file("activity.log")) +
                               QLatin1Char('.');
        QTextDocument* document = view->document();
        // Added ahead of the numbered entries so that it is among those trimmed later; its second
        // line must disappear along with its first.
        window->add_message("two\nlines");
        int added = 0;
        // Adds entries until the first trim puts the notice on top. The bound on added ends the
        // loop if that never happens, and the checks below then fail.
        while (document->firstBlock().text() != notice && added <= 2 * limit) {
            window->add_message("entry " + std::to_string(added++));
        }
        // The notice is paragraph 0 and the kept entries follow it. If the limit were 100 and 150
        // entries had been added, entries 50 to 149 would remain: 100 paragraphs plus the notice,
        // with entry 50 (150 - 100) as paragraph 1.
        QCOMPARE(document->blockCount(), limit + 1);
        QVERIFY(document->findBlockByNumber(1).text().endsWith(
            QStringLiteral("] entry %1").arg(added - limit)));
        QVERIFY(document->lastBlock().text().endsWith(QStringLiteral("] entry %1").arg(added - 1)));
        QVERIFY(!view->toPlainText().contains(QStringLiteral("lines")));

        // A multi-line entry is one paragraph that reads as its lines.
        window->add_message("three\nline\nentry");
        // One more than after the trim: the three lines count as one paragraph, and going past the
        // limit by one entry does not trim again at once.
        QCOMPARE(document->blockCount(), limit + 2);
        QVERIFY(view->toPlainText().endsWith(QStringLiteral("] three\nline\nentry")));
        // Nothing of the view is kept for an undo that never comes.
        QVERIFY(!document->isUndoAvailable());

        const QString file = QString::fromStdString(
            testing::read_file(std::filesystem::path(app_file("activity.log").toStdString())));
        // Both entries have left the view by now, so finding them here shows that trimming does
        // not touch the file.
        QVERIFY(file.contains(QStringLiteral("] two")));
        QVERIFY(file.contains(QStringLiteral("] entry 0")));
    }

    void activity_view_works_when_the_file_cannot_be_written() {
        auto window = make_window();
        const QString log_path = app_file("activity.log");
        // The window has already written its first line, and mkpath() could not create a folder
        // while a file of that name exists.
        QFile::remove(log_path);
        QVERIFY(QDir().mkpath(log_path));  // a folder in the file's place
        window->add_message("still shown");
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .endsWith(QStringLiteral("] still shown")));
        QVERIFY(QFileInfo(log_path).isDir());
    }

    void window_and_its_frame_stay_within_the_work_area() {
        auto window = make_window();
        // Work area, frame's width and height, first size.
        const std::tuple<QSize, QSize, QSize> cases[] = {
            {QSize(1920, 1040), QSize(8, 31), QSize(1280, 811)},  // room to spare
            {QSize(1366, 768), QSize(8, 31), QSize(1100, 737)},   // the frame counted
            {QSize(1280, 680), QSize(0, 0), QSize(1100, 680)},    // below the minimum height
            {QSize(960, 510), QSize(2, 30), QSize(958, 480)},     // 1920 x 1080 at 2x
        };
        // One window goes through all the cases, so a size must not depend on the one before. In
        // the second case the height is 768 - 31 = 737; in the last both sides are bound by the
        // area, 960 - 2 = 958 and 510 - 30 = 480. The minimum size has to shrink as well, or the
        // window could not be made that small.
        for (const auto& [area, frame, expected] : cases) {
            window->_apply_window_size_for(area, frame);
            QCOMPARE(window->size(), expected);
            QVERIFY(window->minimumWidth() + frame.width() <= area.width());
            QVERIFY(window->minimumHeight() + frame.height() <= area.height());
        }
        // With no known work area the fixed sizes apply. This also shows that the smaller minimum
        // forced by the last case does not stick.
        window->_apply_window_size_for(std::nullopt);
        QCOMPARE(window->size(), QSize(1180, 780));
        QCOMPARE(window->minimumSize(), QSize(960, 700));
    }

    void close_only_hides() {
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // close() returns false because the window refuses the close event; it hides itself
        // instead.
        QVERIFY(!window->close());
        QVERIFY(!window->isVisible());
        QCOMPARE(dialogs_->asked.back().kind, QStringLiteral("notify"));
        QCOMPARE(dialogs_->asked.back().text,
                 QStringLiteral("The window is closed, but the app is still running in the "
                                "background. Use Exit app to fully stop it."));
        QVERIFY(field<QTimer>(*window, "timer")->isActive());
        QVERIFY(field<QSystemTrayIcon>(*window, "tray") != nullptr);
    }

    void tray_click_shows_only_for_a_plain_click() {
        auto window = make_window(true);
        emit field<QSystemTrayIcon>(*window, "tray")->activated(QSystemTrayIcon::DoubleClick);
        emit field<QSystemTrayIcon>(*window, "tray")->activated(QSystemTrayIcon::Context);
        QVERIFY(!window->isVisible());
        // A minimized window already counts as visible, so the isMinimized() check below is the
        // one that shows the click restored it.
        window->showMinimized();
        emit field<QSystemTrayIcon>(*window, "tray")->activated(QSystemTrayIcon::Trigger);
        QVERIFY(window->isVisible());
        QVERIFY(!window->isMinimized());
        const auto entries = field<QSystemTrayIcon>(*window, "tray")->contextMenu()->actions();
        QStringList texts;
        for (QAction* entry : entries) {
            texts << (entry->isSeparator() ? QStringLiteral("--") : entry->text());
        }
        // The extra parentheses keep the commas of the list from being read as separate macro
        // arguments.
        QCOMPARE(texts,
                 (QStringList{"Open", "Quick start guide", "Official website", "--",
                              "Check for updates", "--", "Start monitoring", "Stop monitoring",
                              "Retry queued uploads", "Upload queue", "--", "Export support bundle",
                              "Reset local data", "--", "Exit app"}));
    }

    void exit_cancelled_changes_nothing() {
        auto window = make_window(true);
        dialogs_->answers = {QMessageBox::Cancel};
        QCOMPARE(run_until_exit([&] {
                     window->exit_app();
                     // Gives a wrongly continued exit 200 ms to end the loop with its own code; 7
                     // is returned only if nothing else ended it first.
                     QTimer::singleShot(200, [] { QCoreApplication::exit(7); });
                 }),
                 7);  // only the test's own exit ended the loop
        QCOMPARE(dialogs_->asked.size(), std::size_t{1});
        const auto& asked = dialogs_->asked.front();
        QCOMPARE(asked.title, QStringLiteral("Exit Corvane?"));
        QVERIFY(asked.text.startsWith(
            QStringLiteral("This will stop monitoring and close the app.\n\nIt will not")));
        QVERIFY(asked.text.endsWith(QStringLiteral("\n\nDo you want to exit now?")));
        QCOMPARE(asked.default_button, QMessageBox::Cancel);
        // Hidden window: the question stands alone.
        QCOMPARE(asked.parent, nullptr);
        QVERIFY(!window->exit_allowed());
        QVERIFY(field<QTimer>(*window, "timer")->isActive());
    }

    void exit_confirmed_ends_the_loop_with_ok() {
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->set_exit_code(APP_EXIT_FOR_UPDATE);  // a stale code must not survive a plain exit
        dialogs_->answers = {QMessageBox::Yes};
        QCOMPARE(run_until_exit([&] { window->exit_app(); }), APP_EXIT_OK);
        // With the window on screen the question belongs to it, whereas for a hidden window the
        // parent is null.
        QCOMPARE(dialogs_->asked.front().parent, window.get());
        QVERIFY(!field<QTimer>(*window, "timer")->isActive());
        QVERIFY(!window->isVisible());
        QVERIFY(!window->engine().running());
    }

    void exit_while_hidden_still_closes() {
        auto window = make_window(true);
        dialogs_->answers = {QMessageBox::Yes};
        // No visible window is there to close and Qt's quit on the last closed window is turned
        // off, so the exit path has to end the loop itself.
        QCOMPARE(run_until_exit([&] { window->exit_app(); }), APP_EXIT_OK);
        QVERIFY(!field<QTimer>(*window, "timer")->isActive());
    }

    void session_end_exits_without_asking() {
        auto window = make_window();
        window->show();
        QCOMPARE(run_until_exit([&] { window->end_session(); }), APP_EXIT_OK);
        // No answer was prepared either; the end of a session must not wait for one.
        QVERIFY(dialogs_->asked.empty());
        QVERIFY(!field<QTimer>(*window, "timer")->isActive());
    }

    void icons_paint_the_badge() {
        // The pixel ratio of 1.0 keeps the image at 64 x 64 real pixels on any screen, so the
        // positions checked below are fixed. The corner is transparent because the disc does not
        // reach it.
        const QImage disc = circle_icon(STOPPED_BADGE_COLOR).pixmap(QSize(64, 64), 1.0).toImage();
        QCOMPARE(disc.size(), QSize(64, 64));
        QCOMPARE(disc.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(disc.pixelColor(32, 32), STOPPED_BADGE_COLOR);

        // Without an application icon the badge covers the centre, not just the lower right
        // corner.
        QCOMPARE(status_icon(QIcon(), RUNNING_BADGE_COLOR)
                     .pixmap(QSize(64, 64), 1.0)
                     .toImage()
                     .pixelColor(32, 32),
                 RUNNING_BADGE_COLOR);

        // A small application icon is scaled up and keeps its own colour
        // outside the badge in the lower right corner.
        QPixmap red(32, 32);
        red.fill(Qt::red);
        const QImage badged =
            status_icon(QIcon(red), RUNNING_BADGE_COLOR).pixmap(QSize(64, 64), 1.0).toImage();
        // The 32 pixel icon fills the 64 pixel image: (10, 10) shows its red and (50, 50) lies
        // inside the badge.
        QCOMPARE(badged.size(), QSize(64, 64));
        QCOMPARE(badged.pixelColor(10, 10), QColor(Qt::red));
        QCOMPARE(badged.pixelColor(50, 50), RUNNING_BADGE_COLOR);
    }
};

// QTEST_MAIN creates the application object but does not run its loop, which is why run_until_exit
// can call exec() itself.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
