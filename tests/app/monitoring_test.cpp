/*
 * Runs the main window in the test process with fake accounts and dialogs, and checks what
 * starting, stopping and retrying do to the widgets, the log, the engine and the settings file.
 * seed writes the settings, the fakes are told how each account behaves, and make_window then
 * builds the window, which restores accounts at once; whatever start-up should see must be ready
 * before that. A start works on another thread and reports through the event loop, so tests poll
 * for its end, and a fake's gate can hold it midway. Checks often compare the window's settings
 * with the file, because the two can differ after a failed save.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>
#include <ctime>

#include "app/main_window.h"
#include "app/upload_queue_window.h"
#include "app/workflows/mappings.h"
#include "app/workflows/monitoring.h"
#include "app/workflows/updates.h"
#include "app_test_support.h"
#include "core/sync/sqlite_handle.h"
#include "fake_account_client.h"
#include "platform/run_value.h"
#include "run_value_sandbox.h"
#include "support/files.h"
#include "support/small_file_system.h"
#include "window_start.h"

using namespace corvane;
using namespace corvane::app;
using testing::FakeAccounts;
using testing::FakeDialogs;
using testing::field;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// The windows are locals of the test methods, so each is destroyed before cleanup resets the paths
// it used.
class MonitoringTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    // Stands in for the place where the sign-in start entry is kept. Calling clear removes the
    // entry and also ends a refusal set by refuse_changes.
    testing::RunValueSandbox run_values_;
    std::unique_ptr<FakeAccounts> fakes_;
    // Owned by the window made last, not by the test. It dangles once that window is destroyed, so
    // boxes may be called only while the window lives.
    FakeDialogs* dialogs_ = nullptr;

    // Empty when no entry is registered, which is how tests tell that startup was left alone.
    static std::optional<std::string> sign_in_start() {
        return platform::read_run_value(std::string(autostart::VALUE_NAME));
    }

    QString app_file(const char* name) const {
        return QDir(env_.app_dir()).filePath(QString::fromLatin1(name));
    }
    // Creates the folder if needed and gives the same path for the same name, so a test can call
    // it again to reach the files of a mapping it has seeded.
    std::string folder(const char* name) const {
        const QString path = env_.path(QString::fromLatin1(name));
        QDir().mkpath(path);
        return path.toStdString();
    }

    // An account ready to monitor: a destination and one mapping per folder.
    config::AccountSettings account(const std::string& id, const std::string& label,
                                    std::vector<const char*> folders,
                                    const std::string& destination = "dest-id") {
        std::vector<config::SourceEntry> entries;
        for (const char* name : folders) {
            entries.push_back(config::make_source_entry(folder(name), std::string(name)));
        }
        // An empty destination id gets an empty name too, so the account looks like one whose
        // destination was never chosen.
        return config::make_account_entry(label, id, entries, destination,
                                          destination.empty() ? "" : "Backup");
    }

    // The default arguments keep a test quiet: no automatic start, and no first-run defaults with
    // their extra message box. Tests about either of these pass the flags themselves.
    void seed(std::vector<config::AccountSettings> accounts, bool monitoring_enabled = false,
              bool defaults_applied = true) {
        config::Settings record;
        record.accounts = std::move(accounts);
        if (!record.accounts.empty()) record.active_account_id = record.accounts.front().id;
        record.monitoring_enabled = monitoring_enabled;
        record.continuous_sync_defaults_applied = defaults_applied;
        config::save_settings(record);
    }

    // Reads the file again each time, so it shows what was really written and not what the window
    // holds in memory.
    config::Settings saved() { return config::load_settings().settings; }

    std::unique_ptr<MainWindow> make_window() {
        auto dialogs = std::make_unique<FakeDialogs>();
        // Has to come before the move below, which leaves the local pointer empty.
        dialogs_ = dialogs.get();
        auto window = std::make_unique<MainWindow>(false, std::nullopt, std::move(dialogs),
                                                   fakes_->factory());
        testing::wait_until_started(*window);
        return window;
    }

    // Starts and waits until the start has ended either way.
    void start_and_wait(MainWindow& window) {
        // The call returns while the work goes on; the wait below runs the event loop, which the
        // reports of that work need. Success and refusal both end the wait, so callers check
        // engine().running() themselves.
        window.start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!window.monitoring_start_in_progress(), 10000);
    }

    // Gives the boxes of one kind in the order they were asked, as "title | text", so a single
    // comparison covers their number, order and wording.
    QStringList boxes(const QString& kind) const {
        QStringList found;
        for (const auto& asked : dialogs_->asked) {
            if (asked.kind == kind) found << asked.title + QStringLiteral(" | ") + asked.text;
        }
        return found;
    }

private slots:
    void initTestCase() {
        // Tests hide and destroy windows between steps; by default Qt would take the last one
        // closing as a request to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        // Leads anything that follows this variable into the scratch folder, which init empties
        // before each test.
        qputenv("XDG_CONFIG_HOME", env_.path(QStringLiteral("xdg-config")).toUtf8());
    }

    void init() {
        QDir(env_.app_dir()).removeRecursively();
        QDir(env_.path(QStringLiteral("xdg-config"))).removeRecursively();
        run_values_.clear();
        config::reset_app_paths_for_tests();
        // New fakes for each test, so call counts and closed gates do not carry over into the
        // next.
        fakes_ = std::make_unique<FakeAccounts>();
    }

    void cleanup() { config::reset_app_paths_for_tests(); }

    // --- gathering the sources: every refusal ends the same way ---

    void refused_starts_data() {
        // The number selects the accounts that refused_starts builds. Number 3 joins the missing
        // destination of 1 with the missing sign-in of 2, so its message must list both, in
        // account order.
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("error");
        QTest::newRow("no source folders")
            << 0 << QStringLiteral("Add at least one source folder to a Google account first.");
        QTest::newRow("no destination") << 1
                                        << QStringLiteral(
                                               "Finish these setup steps before monitoring:\n"
                                               "- a@example.com: choose a Drive destination.");
        QTest::newRow("second account not restorable")
            << 2
            << QStringLiteral(
                   "Finish these setup steps before monitoring:\n"
                   "- b@example.com: sign in to Google Drive.");
        QTest::newRow("issues in account order")
            << 3
            << QStringLiteral(
                   "Finish these setup steps before monitoring:\n"
                   "- a@example.com: choose a Drive destination.\n"
                   "- b@example.com: sign in to Google Drive.");
    }

    void refused_starts() {
        QFETCH(int, setup);
        QFETCH(QString, error);
        (*fakes_)["account-b"]->set_saved(false, "");
        std::vector<config::AccountSettings> accounts;
        if (setup == 0) {
            // Built without the account helper's folder list but with a destination, so the
            // missing source folders are the sole reason for the refusal.
            accounts = {config::make_account_entry("a@example.com", std::string("account-a"), {},
                                                   "dest-id", "Backup")};
        } else if (setup == 1) {
            accounts = {account("account-a", "a@example.com", {"a1"}, "")};
        } else if (setup == 2) {
            accounts = {account("account-a", "a@example.com", {"a1"}),
                        account("account-b", "b@example.com", {"b1"})};
        } else {
            accounts = {account("account-a", "a@example.com", {"a1"}, ""),
                        account("account-b", "b@example.com", {"b1"})};
        }
        // Seeded as enabled for two reasons: the automatic start gets considered at all, and the
        // switch-off at the end of the test is a visible change.
        seed(accounts, true);
        auto window = make_window();
        // Monitoring was on, but the setup needs attention: no automatic start.
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .contains(QStringLiteral(
                        "Monitoring did not auto-start because one or more saved accounts "
                        "need attention.")));

        start_and_wait(*window);
        QVERIFY(!window->engine().running());
        // The setup is checked before any Drive work. Even when only the second account is at
        // fault, the first, which is ready, is left untouched.
        QCOMPARE((*fakes_)["account-a"]->ensure_calls.load(), 0);
        QCOMPARE(field<QLabel>(*window, "monitoring_progress_label")->text(),
                 QStringLiteral("Monitoring did not start during: Preparing monitoring. You can "
                                "try Start monitoring again."));
        QVERIFY(!field<QLabel>(*window, "monitoring_progress_label")->isHidden());
        QCOMPARE(boxes(QStringLiteral("warning")),
                 QStringList{QStringLiteral("Cannot start monitoring | ") + error +
                             QStringLiteral("\n\nNothing was removed. Check the connection, then "
                                            "try Start monitoring again.")});
        // The box shows the whole error, the log just its first line; for the longer errors that
        // is "Finish these setup steps before monitoring:".
        const QString first_line = error.section(QLatin1Char('\n'), 0, 0);
        QVERIFY(
            field<QTextEdit>(*window, "log")
                ->toPlainText()
                .contains(QStringLiteral(
                              "] ERROR | Monitoring startup failed during Preparing monitoring: ") +
                          first_line));
        // A refused start switches monitoring off in memory and on disk, so the next launch does
        // not try by itself again.
        QVERIFY(!window->settings().monitoring_enabled);
        QVERIFY(!saved().monitoring_enabled);
    }

    void drive_failure_names_the_mapping_stage() {
        // Each mapping takes one ensure call, and the stage counts from 1: with the second call
        // failing among three folders, the message has to say "2 of 3".
        seed({account("account-a", "a@example.com", {"m1", "m2", "m3"})});
        (*fakes_)["account-a"]->fail_ensure_call(2);
        auto window = make_window();
        start_and_wait(*window);
        QVERIFY(!window->engine().running());
        QCOMPARE(field<QLabel>(*window, "monitoring_progress_label")->text(),
                 QStringLiteral("Monitoring did not start during: Preparing Drive mapping 2 of 3. "
                                "You can try Start monitoring again."));
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .contains(QStringLiteral(
                        "ERROR | Monitoring startup failed during Preparing Drive mapping 2 of "
                        "3: Google Drive is unavailable right now.")));
        QCOMPARE(boxes(QStringLiteral("warning")).size(), 1);
        // Belongs to the window even while it is hidden in the tray.
        QVERIFY(window->isHidden());
        // The hidden window is still passed as the parent of the box.
        QCOMPARE(dialogs_->asked.back().parent, window.get());
        QVERIFY(!saved().monitoring_enabled);
        // The status shows the idle state again, not the last stage.
        QVERIFY(field<QPushButton>(*window, "start_button")->isEnabled());
    }

    // --- a start in progress, and a successful one ---

    void start_in_progress_refuses_start_stop_and_setup() {
        seed({account("account-a", "a@example.com", {"p1"})});
        auto fake = (*fakes_)["account-a"];
        // Holds the worker inside its Drive call until open_gate, which makes the short "being
        // prepared" state last as long as the checks need.
        fake->close_gate();
        auto window = make_window();
        QCOMPARE(field<QTextEdit>(*window, "log")
                     ->toPlainText()
                     .count(QStringLiteral("Restored Google connection: "
                                           "a@example.com")),
                 1);

        window->start_monitoring();
        QVERIFY(window->monitoring_start_in_progress());
        // First the worker must have reached the gate; its stage text then arrives through the
        // event loop, so that is polled as well.
        QTRY_VERIFY(fake->waiting.load());
        QTRY_COMPARE(window->monitoring_start_stage(),
                     std::string("Preparing Drive mapping 1 of 1..."));
        QCOMPARE(field<QLabel>(*window, "monitoring_progress_label")->text(),
                 QStringLiteral("Preparing Drive mapping 1 of 1..."));
        QVERIFY(field<QSystemTrayIcon>(*window, "tray")
                    ->toolTip()
                    .contains(QStringLiteral("Preparing Drive mapping 1 of 1...")));
        QVERIFY(!field<QPushButton>(*window, "start_button")->isEnabled());

        // Three calls but only two boxes below: a second start is ignored silently, while the stop
        // and the setup change each explain themselves.
        window->start_monitoring();
        window->stop_monitoring();
        // The caller's reason is for a running engine. During preparation the window gives its own
        // text, so "unused" must not appear in a box.
        QVERIFY(!window->_ensure_not_running("unused"));
        QCOMPARE(
            boxes(QStringLiteral("information")),
            (QStringList{QStringLiteral("Monitoring is being prepared | Please wait for "
                                        "monitoring preparation to finish before stopping it."),
                         QStringLiteral("Monitoring is being prepared | Please wait for the "
                                        "current monitoring checks to finish before "
                                        "changing this setup.")}));
        // Still one call, so the second start did not put another worker to work.
        QCOMPARE(fake->ensure_calls.load(), 1);
        QVERIFY(window->monitoring_start_in_progress());

        fake->open_gate();
        QTRY_VERIFY(!window->monitoring_start_in_progress());
        QVERIFY(window->engine().running());
        QVERIFY(field<QLabel>(*window, "monitoring_progress_label")->isHidden());
        QVERIFY(window->monitoring_start_stage().empty());
        QVERIFY(saved().monitoring_enabled);
        const QString log = field<QTextEdit>(*window, "log")->toPlainText();
        // The position is kept to prove the order: the engine reports its start before preparation
        // is called complete.
        const auto started = log.indexOf(
            QStringLiteral("Monitoring started for 1 account(s) and 1 folder mapping(s)"));
        QVERIFY(started >= 0);
        QVERIFY(log.indexOf(QStringLiteral("Monitoring preparation completed.")) > started);
        QVERIFY(boxes(QStringLiteral("warning")).isEmpty());

        // Running: setup changes are refused with the caller's reason; a start does nothing.
        QVERIFY(!window->_ensure_not_running("Stop monitoring before this."));
        QCOMPARE(boxes(QStringLiteral("information")).last(),
                 QStringLiteral("Stop monitoring first | Stop monitoring before this."));
        window->start_monitoring();
        QVERIFY(!window->monitoring_start_in_progress());

        // A stop asked for by the user switches the saved setting off, and setup changes are
        // allowed again.
        testing::stop_and_wait(*window);
        QVERIFY(!window->engine().running());
        QVERIFY(!saved().monitoring_enabled);
        QVERIFY(window->_ensure_not_running("unused"));
    }

    // The line under the pill and the tooltip follow the run; the button
    // and the tray entry open the queue window.
    void a_run_shows_its_progress_and_opens_the_queue() {
        seed({account("account-a", "ada@example.com", {"p1"})});
        // In place before the start, so the first scan finds it. Its five letters are the "5
        // bytes" in both progress texts.
        testing::write_file(platform::path_from_utf8(folder("p1")) / "notes.txt", "hello");
        auto window = make_window();
        auto* line = field<QLabel>(*window, "run_progress_label");
        auto* tray = field<QSystemTrayIcon>(*window, "tray");
        QVERIFY(line->isHidden());

        start_and_wait(*window);
        QVERIFY(window->engine().running());
        window->refresh_status();
        QVERIFY(!line->isHidden());
        QCOMPARE(line->text(),
                 QStringLiteral("This run: 0 files uploaded (0 bytes) | 1 left (5 bytes)"));
        // Nothing uploaded yet: the tooltip reads as it always has.
        QVERIFY(!tray->toolTip().contains(QStringLiteral("uploaded")));
        // No refresh is called during this wait, so the window has to bring the line up to date by
        // itself.
        QTRY_COMPARE_WITH_TIMEOUT(
            line->text(),
            QStringLiteral("This run: 1 file uploaded (5 bytes) | nothing left to upload"), 15000);
        window->refresh_status();
        QVERIFY2(tray->toolTip().endsWith(QStringLiteral(" | 1 uploaded, none left")),
                 qPrintable(tray->toolTip()));

        // The queue window is made on first use. The button has to create it, and the tray entry
        // then shows the same window after it was hidden.
        QVERIFY(window->upload_queue_window() == nullptr);
        field<QPushButton>(*window, "queue_button")->click();
        QVERIFY(window->upload_queue_window() != nullptr);
        QVERIFY(window->upload_queue_window()->isVisible());
        window->upload_queue_window()->hide();
        field<QAction>(*window, "tray_queue")->trigger();
        QVERIFY(window->upload_queue_window()->isVisible());

        window->stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!window->engine().running(), 10000);
        window->refresh_status();
        QVERIFY(line->isHidden());
    }

    void renamed_account_is_used_by_the_engine_and_saved() {
        // Not restorable at start-up, restorable (under a new address) at the start.
        seed({account("account-a", "old@example.com", {"r1"})});
        auto fake = (*fakes_)["account-a"];
        // Leaves the account unrestored while the window starts. The start of monitoring asks
        // again, and by then the fake answers with a new address.
        fake->set_saved(false, "");
        auto window = make_window();
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(0),
                 QStringLiteral("old@example.com - Sign in needed"));
        fake->set_saved(true, "new@example.com");

        start_and_wait(*window);
        QVERIFY(window->engine().running());
        // The new address must reach the engine's bindings, the settings in memory, the file and
        // the selector; a place left out would go on showing or using the old one.
        const auto bindings = window->engine().bindings();
        QCOMPARE(bindings.size(), std::size_t(1));
        QCOMPARE(bindings.front().account_label, std::string("new@example.com"));
        QCOMPARE(window->settings().accounts.front().label, std::string("new@example.com"));
        QCOMPARE(saved().accounts.front().label, std::string("new@example.com"));
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(0),
                 QStringLiteral("new@example.com - Connected"));
        // One client per account, however many threads asked for it.
        QCOMPARE(fakes_->made("account-a"), 1);
    }

    void first_success_applies_continuous_sync_defaults_once() {
        seed({account("account-a", "a@example.com", {"c1"})}, false, false);
        auto window = make_window();
        // Set up after the window has started, to catch signals from the defaults alone. The boxes
        // must change without a toggled signal, so that the code answering a user's click does not
        // run as well.
        QSignalSpy startup_toggled(field<QCheckBox>(*window, "startup_checkbox"),
                                   &QCheckBox::toggled);
        QSignalSpy quiet_toggled(field<QCheckBox>(*window, "quiet_checkbox"), &QCheckBox::toggled);
        start_and_wait(*window);
        QVERIFY(window->engine().running());

        const auto entry = sign_in_start();
        QVERIFY(entry);
        QVERIFY2(entry->find("--quiet") != std::string::npos, entry->c_str());
        QVERIFY(field<QCheckBox>(*window, "startup_checkbox")->isChecked() &&
                field<QCheckBox>(*window, "quiet_checkbox")->isChecked());
        // Counts cannot be negative, so a sum of zero means that neither box sent a signal.
        QCOMPARE(startup_toggled.count() + quiet_toggled.count(), 0);
        const auto record = saved();
        QVERIFY(record.quiet_start && record.continuous_sync_defaults_applied);
        QVERIFY(record.monitoring_enabled);
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .contains(QStringLiteral("Continuous sync is now on: " CORVANE_BUILD_WORDS(
                        "Windows", "desktop session") " sign-in startup and quiet "
                                                      "background mode were enabled.")));
        QCOMPARE(boxes(QStringLiteral("information")),
                 QStringList{QStringLiteral(
                     "Continuous sync is now on | Corvane will start when you sign in "
                     "to " CORVANE_BUILD_WORDS(
                         "Windows",
                         "the desktop session") " and keep monitoring in the background.\n\nYou "
                                                "can change these settings "
                                                "later. Use the Palisor tray icon to open the app "
                                                "or Exit app to stop it "
                                                "fully.")});

        // A later start changes nothing, even with the entry gone.
        testing::stop_and_wait(*window);
        // Removes the entry by hand so that a second registration would be noticed. The saved flag
        // must prevent it, and the one box counted below is the one from the first start.
        run_values_.clear();
        start_and_wait(*window);
        QVERIFY(window->engine().running());
        QCOMPARE(boxes(QStringLiteral("information")).size(), 1);
        QVERIFY(!sign_in_start());
    }

    void failed_registration_leaves_the_defaults_for_the_next_start() {
        seed({account("account-a", "a@example.com", {"f1"})}, false, false);
        // The refusal is in force before the start, so registering the sign-in entry fails while
        // monitoring itself can still succeed.
        run_values_.refuse_changes();
        auto window = make_window();
        start_and_wait(*window);
        // Ends the refusal, so that the second start further down can register the entry.
        run_values_.clear();

        QVERIFY(window->engine().running());
        QVERIFY(saved().monitoring_enabled);
        // The flag stays off after a failure. It is what the next start looks at, so setting it
        // here would keep the defaults from being tried again.
        QVERIFY(!saved().continuous_sync_defaults_applied);
        QVERIFY(!saved().quiet_start);
        QVERIFY(!field<QCheckBox>(*window, "quiet_checkbox")->isChecked());
        QVERIFY(
            field<QTextEdit>(*window, "log")
                ->toPlainText()
                .contains(QStringLiteral("] ERROR | Could not enable continuous sync startup: ")));
        QCOMPARE(
            boxes(QStringLiteral("warning")),
            QStringList{QStringLiteral(
                "Continuous sync startup needs attention | Monitoring started successfully, "
                "but " CORVANE_BUILD_WORDS(
                    "Windows",
                    "desktop session") " startup could not be enabled automatically. Turn on Start "
                                       "automatically when I sign in to " CORVANE_BUILD_WORDS(
                                           "Windows",
                                           "the desktop session") " before relying on continuous "
                                                                  "sync.")});

        testing::stop_and_wait(*window);
        start_and_wait(*window);
        QVERIFY(saved().continuous_sync_defaults_applied);
        QVERIFY(sign_in_start());
    }

    // The data folder on a disk with no room left: the start ends naming the
    // disk, not the connection, and the settings file keeps every account.
    void a_full_data_folder_fails_the_start_and_keeps_the_settings() {
        std::string why_not;
        // Gives the test a real disk of 1 MiB that it can fill. Where mounting one is not possible
        // the test is skipped with the reason.
        auto disk = testing::SmallFileSystem::mount(1024 * 1024, why_not);
        if (!disk) QSKIP(("needs a small file system of its own: " + why_not).c_str());
        // The app folder is moved onto the small disk through this variable, and the paths are
        // reset after each change so that they follow it. The value is put back once the window is
        // gone.
        const QByteArray appdata = qgetenv("APPDATA");
        qputenv("APPDATA", platform::path_to_utf8(disk->path()).c_str());
        config::reset_app_paths_for_tests();
        // Comes from the scratch folder and not from the small disk, so filling the disk touches
        // the app's own data and leaves the source folder alone.
        const std::string source = folder("full1");
        for (int i = 0; i < 3; ++i) {
            testing::write_file(platform::path_from_utf8(source) / ("f" + std::to_string(i)), "x");
        }
        config::Settings record;
        record.accounts = {config::make_account_entry(
            "a@example.com", std::string("account-a"),
            {config::make_source_entry(source, std::string("full1"))}, "dest-id", "Backup")};
        record.active_account_id = "account-a";
        config::save_settings(record);
        const std::string settings_file = config::config_path();
        // The exact bytes of the good file, taken before the disk is full, to compare with after
        // the failed save.
        const std::string before = testing::read_file(platform::path_from_utf8(settings_file));
        {
            // The inner block destroys the window while the disk is still there and before the
            // paths go back to the usual folder.
            auto window = make_window();
            // Filled only after start-up, so the window opens normally and the start of monitoring
            // is what meets the full disk.
            disk->fill();
            start_and_wait(*window);
            QVERIFY(!window->engine().running());
            const QStringList warnings = boxes(QStringLiteral("warning"));
            QCOMPARE(warnings.size(), 1);
            // The closing advice depends on the cause: a full disk names the folder to make room
            // for, in place of the usual hint to check the connection.
            QVERIFY2(warnings.front().endsWith(
                         q("Nothing was removed. The disk that holds " + config::app_dir() +
                           " is full: make room on it, then try Start monitoring again.")),
                     qPrintable(warnings.front()));
            QVERIFY(field<QTextEdit>(*window, "log")
                        ->toPlainText()
                        .contains(q("] ERROR | Could not save settings: Corvane could not save "
                                    "its settings to \"" +
                                    settings_file + "\": No space left on device.")));
            window->refresh_status();
            QVERIFY(
                field<QLabel>(*window, "status_label")
                    ->text()
                    .endsWith(QStringLiteral(" | Settings not saved: No space left on device")));
            // A failed save must leave the old file whole, byte for byte, not cut short or empty.
            QCOMPARE(testing::read_file(platform::path_from_utf8(settings_file)), before);
        }
        qputenv("APPDATA", appdata);
        config::reset_app_paths_for_tests();
    }

    void failing_save_still_ends_the_start() {
        seed({account("account-a", "a@example.com", {"w1"})});
        auto window = make_window();
        // With a limit of zero bytes a save fails before it writes anything. It is set after
        // make_window, so that start-up does not run into it.
        config::set_save_failure_after_bytes_for_tests(0);
        start_and_wait(*window);
        // Lifted before the checks, because a failed check leaves the method at once and the next
        // tests would then inherit the failing save.
        config::set_save_failure_after_bytes_for_tests(std::nullopt);
        QVERIFY(!window->engine().running());
        // The file could not be changed, but the window's own settings still have to show that
        // monitoring is off.
        QVERIFY(!window->settings().monitoring_enabled);
        QCOMPARE(boxes(QStringLiteral("warning")).size(), 1);
        QVERIFY(boxes(QStringLiteral("warning"))
                    .front()
                    .startsWith(QStringLiteral("Cannot start monitoring | ")));
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .contains(QStringLiteral("] ERROR | Could not save settings: ")));
    }

    void cancelled_start_writes_nothing_afterwards() {
        seed({account("account-a", "a@example.com", {"x1"})}, true);
        auto fake = (*fakes_)["account-a"];
        // Closed before the window exists, because the automatic start will run into it without
        // any call from the test.
        fake->close_gate();
        auto window = make_window();
        // The automatic start follows 500 ms after construction.
        QVERIFY(!window->monitoring_start_in_progress());
        QTRY_VERIFY(fake->waiting.load());
        QVERIFY(window->monitoring_start_in_progress());

        // Taken while the worker is held at the gate, so a write by the cancelled start would show
        // as a difference.
        const QByteArray before = testing::read_file(app_file("settings.json"));
        window->monitoring()._cancel_monitoring_start();
        // Checked without waiting: the cancel returns only after the thread has ended. The gate
        // was not opened, so the cancel itself has to free the worker from it.
        QVERIFY(!window->monitoring().start_thread_active());
        QVERIFY(!window->engine().running());
        // The worker's failure path would have saved monitoring_enabled false.
        QCOMPARE(testing::read_file(app_file("settings.json")), before);
        QVERIFY(saved().monitoring_enabled);
        // Its late report is not shown.
        QTest::qWait(50);
        QVERIFY(boxes(QStringLiteral("warning")).isEmpty());
        QVERIFY(!window->monitoring_start_in_progress());
    }

    void exit_during_a_start_ends_it_first() {
        seed({account("account-a", "a@example.com", {"e1"})}, true);
        auto fake = (*fakes_)["account-a"];
        fake->close_gate();
        auto window = make_window();
        // Starts at once instead of waiting for the automatic start that the seeded setting would
        // bring.
        window->start_monitoring();
        QTRY_VERIFY(fake->waiting.load());
        const QByteArray before = testing::read_file(app_file("settings.json"));
        // Destroying the window stops the start rather than waiting on it forever.
        window.reset();
        QVERIFY(!fake->waiting.load());
        QCOMPARE(testing::read_file(app_file("settings.json")), before);
    }

    // --- retrying the queue ---

    void retry_waits_on_the_database_off_the_window_thread() {
        seed({account("account-a", "a@example.com", {"r1"})});
        auto window = make_window();
        start_and_wait(*window);
        QVERIFY(window->engine().running());
        // The retry is tested with the engine stopped, so nothing else takes entries from the
        // queue or writes to the log.
        window->stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!window->engine().running(), 10000);
        // The engine's last line reaches the log through the event loop.
        auto* log = field<QTextEdit>(*window, "log");
        // Waits for both, since the stop can be over before its last line is shown. A line
        // arriving later would spoil the log comparison at the end.
        QTRY_VERIFY_WITH_TIMEOUT(
            !window->monitoring().stopping() && log->toPlainText().contains("Monitoring stopped"),
            10000);
        auto database = window->engine().database();
        const std::string waiting = folder("r1") + "/later.txt";
        // An hour ahead, so neither entry is due by itself; if one is due at the end, the retry
        // moved it forward.
        const double later = static_cast<double>(std::time(nullptr)) + 3600;
        database->enqueue("account-a", waiting, later);
        // The "~$" prefix marks the lock file Office keeps beside an open document. The retry
        // should remove such an entry from the queue instead of making it due.
        database->enqueue("account-a", folder("r1") + "/~$held.docx", later);
        // Looked up by its visible text, as a user would find it; it stays null if no entry
        // carries that text.
        QAction* tray_retry = nullptr;
        for (QAction* entry : field<QSystemTrayIcon>(*window, "tray")->contextMenu()->actions()) {
            if (entry->text() == QStringLiteral("Retry queued uploads")) tray_retry = entry;
        }
        QVERIFY(tray_retry != nullptr);
        // The status counts the queue on a thread of its own.
        window->refresh_status();
        // The button is enabled once the count has come back, and a click on a disabled button
        // does nothing, so the test has to wait for it here.
        QTRY_VERIFY(field<QPushButton>(*window, "retry_button")->isEnabled());
        const QString log_before = log->toPlainText();
        {
            // Another connection holds the file, so the retry has to wait for
            // it: the presses return while it waits, and the second one, from
            // the tray, leaves the first to finish.
            SqliteConnection holder(database->path());
            // Takes the lock right away, where a plain BEGIN would wait until the first statement
            // that needs it.
            holder.execute("BEGIN EXCLUSIVE");
            field<QPushButton>(*window, "retry_button")->click();
            QVERIFY(window->monitoring().retry_in_progress());
            tray_retry->trigger();
            QVERIFY(window->monitoring().retry_in_progress());
            // Nor does the status refresh wait for the database that the
            // retry holds meanwhile.
            QElapsedTimer clock;
            clock.start();
            window->refresh_status();
            // Lets the event loop run between two refreshes, so that results can come in. These
            // 200 ms are part of the measured time, which leaves about 800 for both refreshes
            // under the limit.
            QTest::qWait(200);
            window->refresh_status();
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(window->monitoring().retry_in_progress());
            // Gives the lock back, so the waiting retry can go on and finish within the next
            // check's time limit.
            holder.execute("ROLLBACK");
        }
        QTRY_VERIFY_WITH_TIMEOUT(!window->monitoring().retry_in_progress(), 10000);
        // Due now, the lock file dropped, and nothing logged, as ever.
        const auto due = database->due_files(static_cast<double>(std::time(nullptr)) + 1);
        QCOMPARE(due.size(), std::size_t{1});
        QCOMPARE(q(due.front().local_path), q(waiting));
        // Shows just the text added since the retry began, so a failure prints the unexpected line
        // and not the whole log.
        QCOMPARE(log->toPlainText().mid(log_before.size()), QString());
    }

    // --- accounts ---

    void restore_saved_connections_data() {
        // "returned" is what the fake gives as the restored identity, "label" what must be saved.
        // A real address replaces the old one, while "Connected" and an empty text name nobody and
        // leave it as it was.
        QTest::addColumn<QString>("returned");
        QTest::addColumn<QString>("label");
        QTest::newRow("new address") << "new@example.com"
                                     << "new@example.com";
        QTest::newRow("same address") << "old@example.com"
                                      << "old@example.com";
        QTest::newRow("identity not read") << "Connected"
                                           << "old@example.com";
        QTest::newRow("empty") << ""
                               << "old@example.com";
    }

    void restore_saved_connections() {
        QFETCH(QString, returned);
        QFETCH(QString, label);
        seed({account("account-a", "old@example.com", {"s1"}),
              account("account-b", "b@example.com", {"s2"})});
        (*fakes_)["account-a"]->set_saved(true, returned.toStdString());
        (*fakes_)["account-b"]->set_saved(false, "");
        auto window = make_window();
        QCOMPARE(q(saved().accounts.front().label), label);
        QCOMPARE(q(window->settings().accounts.front().label), label);
        const QString log = field<QTextEdit>(*window, "log")->toPlainText();
        QVERIFY(log.contains(QStringLiteral("] Restored Google connection: ") + label));
        // The second account could not be restored, so it must not be reported as restored; the
        // selector still lists it.
        QVERIFY(!log.contains(QStringLiteral("b@example.com")));
        QCOMPARE(field<QComboBox>(*window, "account_selector")->count(), 2);
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(0),
                 label + QStringLiteral(" - Connected"));
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemText(1),
                 QStringLiteral("b@example.com - Sign in needed"));
        // The entry carries the account's id as its data, so a selection does not depend on the
        // label, which can change.
        QCOMPARE(field<QComboBox>(*window, "account_selector")->itemData(1).toString(),
                 QStringLiteral("account-b"));
    }

    void selector_follows_and_saves_the_active_account() {
        seed({account("account-a", "a@example.com", {"t1", "t2"}),
              account("account-b", "b@example.com", {"t3"}),
              account("account-c", "c@example.com", {"t4", "t5", "t6"})});
        // seed makes the first account active, so the id that matches no account has to be written
        // in a second step.
        config::Settings record = saved();
        record.active_account_id = "gone";
        config::save_settings(record);
        auto window = make_window();
        // A missing active account falls back to the first, saved.
        QCOMPARE(saved().active_account_id, std::string("account-a"));
        // Rebuilding the list raises no selection signal.
        QSignalSpy changed(field<QComboBox>(*window, "account_selector"),
                           &QComboBox::currentIndexChanged);
        window->refresh_accounts();
        QCOMPARE(field<QComboBox>(*window, "account_selector")->currentIndex(), 0);
        QCOMPARE(changed.count(), 0);

        // The second row is selected and then the account changes to one with a single mapping.
        // That row no longer exists, so the selection and the details below are cleared.
        field<QTableWidget>(*window, "source_table")->selectRow(1);
        field<QComboBox>(*window, "account_selector")->setCurrentIndex(1);
        QCOMPARE(saved().active_account_id, std::string("account-b"));
        QCOMPARE(field<QTableWidget>(*window, "source_table")->rowCount(), 1);
        QCOMPARE(field<QTableWidget>(*window, "source_table")->currentRow(), -1);
        QCOMPARE(field<QLabel>(*window, "mapping_detail_local")->text(),
                 QStringLiteral("Select a folder mapping above to review its complete paths."));
        QCOMPARE(field<QLabel>(*window, "mapping_detail_target")->text(), QStringLiteral("-"));

        // Here the selected row number also exists in the next account, so it is kept, and the
        // details show that account's first folder, t4.
        field<QTableWidget>(*window, "source_table")->selectRow(0);
        field<QComboBox>(*window, "account_selector")->setCurrentIndex(2);
        QCOMPARE(field<QTableWidget>(*window, "source_table")->rowCount(), 3);
        QCOMPARE(field<QTableWidget>(*window, "source_table")->currentRow(), 0);
        QCOMPARE(field<QLabel>(*window, "mapping_detail_subfolder")->text(), QStringLiteral("t4"));
    }

    // --- folder mappings ---

    void drive_path_and_target_texts_data() {
        // The path on Drive is the stored path, or else the stored name, or else the last part of
        // the local folder. In the last row both are empty, so "pictures/holiday" gives "holiday",
        // and the target becomes "My Drive / Backup / holiday".
        QTest::addColumn<QString>("drive_path");
        QTest::addColumn<QString>("drive_name");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("effective");
        QTest::addColumn<QString>("target");
        QTest::newRow("stored path") << "Photos/2024"
                                     << "2024"
                                     << "Backup"
                                     << "Photos/2024"
                                     << "My Drive / Backup / Photos/2024";
        QTest::newRow("name only") << ""
                                   << "Photos"
                                   << ""
                                   << "Photos"
                                   << "Choose a Drive destination first / Photos";
        QTest::newRow("neither") << ""
                                 << ""
                                 << "Backup"
                                 << "holiday"
                                 << "My Drive / Backup / holiday";
    }

    void drive_path_and_target_texts() {
        QFETCH(QString, drive_path);
        QFETCH(QString, drive_name);
        QFETCH(QString, destination);
        QFETCH(QString, effective);
        QFETCH(QString, target);
        // The three texts go in as they are, so the stored path and the name can each be left
        // empty.
        const config::SourceEntry entry{folder("pictures/holiday"), drive_path.toStdString(),
                                        drive_name.toStdString()};
        config::AccountSettings owner;
        // Only the destination's name is set, because the target text is built from it; when it is
        // empty the text asks for a destination instead.
        owner.drive_folder_name = destination.toStdString();
        QCOMPARE(q(MappingsWorkflow::_drive_path_for(entry)), effective);
        QCOMPARE(q(MappingsWorkflow::_full_drive_target_for(owner, entry)), target);
    }

    void account_view_shows_the_selected_account() {
        auto with_destination = account("account-a", "a@example.com", {"v1", "v2"});
        auto without = account("account-b", "b@example.com", {"v3"}, "");
        seed({with_destination, without});
        (*fakes_)["account-b"]->set_saved(false, "");
        auto window = make_window();

        QCOMPARE(field<QTableWidget>(*window, "source_table")->rowCount(), 2);
        // The expected path is read from the seeded entry, so the test compares with the path as
        // stored.
        const QStringList row = {q(with_destination.source_folders[1].path),
                                 QStringLiteral("Backup"), QStringLiteral("v2"),
                                 QStringLiteral("My Drive / Backup / v2")};
        for (int column = 0; column < 4; ++column) {
            QCOMPARE(field<QTableWidget>(*window, "source_table")->item(1, column)->text(),
                     row[column]);
            // The tooltip is HTML, so it is turned back into plain text before it is compared with
            // the cell.
            QTextDocument tooltip;
            tooltip.setHtml(
                field<QTableWidget>(*window, "source_table")->item(1, column)->toolTip());
            QCOMPARE(tooltip.toPlainText(), row[column]);
        }
        QCOMPARE(field<QLabel>(*window, "account_status_label")->text(),
                 QStringLiteral("Connected on this PC. 2 source folder mapping(s) belong to this "
                                "account."));
        QCOMPARE(field<QLabel>(*window, "destination_label")->text(), QStringLiteral("Backup"));
        field<QTableWidget>(*window, "source_table")->selectRow(1);
        QCOMPARE(field<QLabel>(*window, "mapping_detail_local")->text(), row[0]);
        QCOMPARE(field<QLabel>(*window, "mapping_detail_root")->text(), row[1]);
        QCOMPARE(field<QLabel>(*window, "mapping_detail_target")->text(), row[3]);

        // The second account has neither a destination nor a usable sign-in, so each text has to
        // change to its other form.
        field<QComboBox>(*window, "account_selector")->setCurrentIndex(1);
        QCOMPARE(field<QTableWidget>(*window, "source_table")->item(0, 1)->text(),
                 QStringLiteral("No Drive destination selected"));
        QCOMPARE(field<QTableWidget>(*window, "source_table")->item(0, 3)->text(),
                 QStringLiteral("Choose a Drive destination first / v3"));
        QCOMPARE(field<QLabel>(*window, "account_status_label")->text(),
                 QStringLiteral("Saved on this PC. Sign in again before this account can sync. 1 "
                                "source folder mapping(s) belong to this account."));
        QCOMPARE(field<QLabel>(*window, "destination_label")->text(),
                 QStringLiteral("No Drive destination selected for this account"));

        // No accounts left, but an active id: the id goes, saved, and the view empties.
        window.reset();
        config::Settings emptied = saved();
        // Only the list is emptied. The active id stays behind and points at nothing, which is the
        // state the new window has to tidy up.
        emptied.accounts.clear();
        config::save_settings(emptied);
        window = make_window();
        QVERIFY(window->settings().active_account_id.empty());
        QVERIFY(saved().active_account_id.empty());
        QCOMPARE(field<QTableWidget>(*window, "source_table")->rowCount(), 0);
        QCOMPARE(field<QLabel>(*window, "account_status_label")->text(),
                 QStringLiteral("Add a Google account to create folder mappings."));
        QCOMPARE(field<QLabel>(*window, "destination_label")->text(),
                 QStringLiteral("No Google account selected"));
    }

    void mapping_tooltips_show_outside_text_literally() {
        // A Drive folder name is the user's own text and may look like markup.
        const std::string name = "<b>Backup</b> & <i>co</i>";
        seed({config::make_account_entry(
            "a@example.com", std::string("account-a"),
            {config::make_source_entry(folder("tip"), std::string("Photos"))}, "dest-id", name)});
        auto window = make_window();
        // A table cell shows its text as it is, tags included; the tooltip has to end up showing
        // the same.
        QCOMPARE(field<QTableWidget>(*window, "source_table")->item(0, 1)->text(), q(name));
        for (int column = 0; column < 4; ++column) {
            const QTableWidgetItem* item =
                field<QTableWidget>(*window, "source_table")->item(0, column);
            // What the tooltip shows: Qt renders markup-looking text as rich text.
            QString shown = item->toolTip();
            // Applies the test Qt itself uses to choose between plain and rich text. Without
            // escaping, this name would be shown as "Backup & co" and differ from the cell.
            if (Qt::mightBeRichText(shown)) {
                QTextDocument document;
                document.setHtml(shown);
                shown = document.toPlainText();
            }
            QCOMPARE(shown, item->text());
        }
    }

    void mapping_detail_label_is_selectable_plain_text() {
        // The label comes without a parent, so the caller has to delete it or give it one.
        std::unique_ptr<QLabel> label(MappingsWorkflow::_mapping_detail_label());
        QCOMPARE(label->objectName(), QStringLiteral("detailLabel"));
        QVERIFY(label->wordWrap());
        QVERIFY(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        // Paths and folder names are the user's own text; with automatic detection a name
        // containing tags would be shown as markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
};

// Widgets need a full QApplication, which this macro creates before the tests run.
QTEST_MAIN(MonitoringTest)
#include "monitoring_test.moc"
