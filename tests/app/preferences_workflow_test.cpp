// The four preference boxes, driven through the window.
#include <QApplication>
#include <QCheckBox>
#include <QTextEdit>
#include <QtTest>

#include "app/main_window.h"
#include "app/workflows/updates.h"
#include "app_test_support.h"
#include "core/base/iso_time.h"
#include "core/install/autostart.h"
#include "platform/run_value.h"
#include "run_value_sandbox.h"

using namespace corvane;
using namespace corvane::app;
using testing::FakeDialogs;
using testing::field;

// Each test saves settings, opens a window on them, clicks boxes, then checks what came out: the
// settings file, the sign-in entry, the dialogs asked or the update timer.
class PreferencesWorkflowTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    testing::RunValueSandbox run_values_;
    // Not owned. The window holds the object, so this is valid only while the window from the
    // latest make_window call lives.
    FakeDialogs* dialogs_ = nullptr;

    QString autostart_folder() const { return env_.path(QStringLiteral("xdg/autostart")); }

    // Empty when there is no entry, so comparing with std::nullopt checks that sign-in start is
    // off.
    std::optional<std::string> run_value() const {
        return platform::read_run_value(std::string(autostart::VALUE_NAME));
    }

    // Writing the sign-in start entry fails. Linux: its folder is a file;
    // Windows: the test's own Run key takes no changes.
    void break_sign_in_start() {
#ifdef _WIN32
        run_values_.refuse_changes();
#else
        // The folder has to go first, because a file can't be created at a path a directory
        // occupies. With a plain file there, no entry can be written below it.
        QDir(autostart_folder()).removeRecursively();
        QFile file(autostart_folder());
        QVERIFY(file.open(QIODevice::WriteOnly));
#endif
    }

    // Raw bytes rather than parsed settings, so a test can tell that nothing in the file changed.
    QByteArray settings_file() const {
        return testing::read_file(QDir(env_.app_dir()).filePath(QStringLiteral("settings.json")));
    }

    // The settings reach the window through the file, not an argument, so they are saved before it
    // is built. The raw dialog pointer is taken before the move empties the unique_ptr.
    std::unique_ptr<MainWindow> make_window(config::Settings settings) {
        config::save_settings(settings);
        auto dialogs = std::make_unique<FakeDialogs>();
        dialogs_ = dialogs.get();
        return std::make_unique<MainWindow>(false, std::nullopt, std::move(dialogs));
    }

    // The fresh time stamp means no automatic update check is due, so tests on other boxes don't
    // set one off.
    static config::Settings recent_check() {
        config::Settings settings;
        settings.last_update_check_utc = format_iso_utc_offset(utc_now());
        return settings;
    }

private slots:
    void initTestCase() {
        // Otherwise closing the last visible window would ask the application to quit while tests
        // remain.
        QApplication::setQuitOnLastWindowClosed(false);
        // Sends the Linux autostart folder into the scratch directory; autostart_folder() relies
        // on this same "xdg" path.
        qputenv("XDG_CONFIG_HOME", env_.path(QStringLiteral("xdg")).toUtf8());
    }

    // Qt Test calls this before each test function, so no test sees settings or entries from the
    // one before.
    void init() {
        QDir(env_.app_dir()).removeRecursively();
        // Clears the plain file break_sign_in_start() may have left in the folder's place;
        // QFile::remove does not delete a directory.
        QFile::remove(autostart_folder());
        run_values_.clear();
        config::reset_app_paths_for_tests();
    }

    void first_states_are_set_without_running_a_handler() {
        config::Settings settings = recent_check();
        settings.quiet_start = true;
        settings.auto_check_updates = false;
        settings.sync_existing_on_start = false;
        config::save_settings(settings);
        // Written without quiet on purpose, against quiet_start = true above. If building the
        // window ran the quiet handler, the entry would change and the check below would catch it.
        autostart::set_enabled(true, false);
        const QByteArray saved = settings_file();

        auto window = make_window(settings);
        QVERIFY(field<QCheckBox>(*window, "startup_checkbox")->isChecked());
        QVERIFY(field<QCheckBox>(*window, "quiet_checkbox")->isChecked());
        QVERIFY(!field<QCheckBox>(*window, "auto_update_checkbox")->isChecked());
        QVERIFY(!field<QCheckBox>(*window, "existing_checkbox")->isChecked());
        // A quiet handler would have added "--quiet" to the entry and saved.
        QCOMPARE(run_value(), autostart::detail::launcher_command(false));
        QCOMPARE(settings_file(), saved);
        QVERIFY(dialogs_->asked.empty());
    }

    void quiet_start_rewrites_the_entry_only_while_sign_in_start_is_on() {
        auto window = make_window(recent_check());
        auto* startup = field<QCheckBox>(*window, "startup_checkbox");
        auto* quiet = field<QCheckBox>(*window, "quiet_checkbox");

        // With sign-in start off, the choice is saved but no entry may appear.
        quiet->click();
        QVERIFY(config::load_settings().settings.quiet_start);
        QCOMPARE(run_value(), std::nullopt);

        // The new entry picks up the quiet choice saved earlier, so it starts out quiet.
        startup->click();
        QCOMPARE(run_value(), autostart::detail::launcher_command(true));
        quiet->click();
        QVERIFY(!config::load_settings().settings.quiet_start);
        QCOMPARE(run_value(), autostart::detail::launcher_command(false));
        quiet->click();
        QCOMPARE(run_value(), autostart::detail::launcher_command(true));

        startup->click();
        QCOMPARE(run_value(), std::nullopt);
        QVERIFY(dialogs_->asked.empty());
    }

    void a_failed_sign_in_start_puts_the_box_back() {
        auto window = make_window(recent_check());
        const QByteArray saved = settings_file();
        break_sign_in_start();
        auto* startup = field<QCheckBox>(*window, "startup_checkbox");
        // The click itself emits toggled once. A count of 2 would mean that unchecking the box
        // again had signalled too, running the handler a second time.
        QSignalSpy toggles(startup, &QCheckBox::toggled);

        startup->click();
        QVERIFY(!startup->isChecked());
        QCOMPARE(toggles.count(), 1);  // the put-back was silent
        QCOMPARE(dialogs_->asked.size(), std::size_t{1});
        QCOMPARE(dialogs_->asked.front().kind, QStringLiteral("warning"));
        QCOMPARE(dialogs_->asked.front().title, QStringLiteral("Startup setting failed"));
        QCOMPARE(dialogs_->asked.front().parent, window.get());
        QVERIFY(!dialogs_->asked.front().text.isEmpty());
        QVERIFY(field<QTextEdit>(*window, "log")
                    ->toPlainText()
                    .contains(QStringLiteral("] ERROR | Startup setting failed: ") +
                              dialogs_->asked.front().text));
        // The failed attempt must leave the settings file byte for byte as it was.
        QCOMPARE(settings_file(), saved);
    }

    void a_failed_quiet_rewrite_keeps_the_saved_setting() {
        auto window = make_window(recent_check());
        auto* startup = field<QCheckBox>(*window, "startup_checkbox");
        auto* quiet = field<QCheckBox>(*window, "quiet_checkbox");
        // The entry has to exist before writing is broken: with sign-in start off, a quiet click
        // doesn't touch the entry and so could not fail.
        startup->click();
        QVERIFY(run_value().has_value());
        break_sign_in_start();

        quiet->click();
        // Unlike the sign-in box, this one keeps its new state: the setting is saved even though
        // the entry could not be rewritten, and the user gets one warning.
        QVERIFY(quiet->isChecked());
        QVERIFY(startup->isChecked());
        QVERIFY(config::load_settings().settings.quiet_start);
        QCOMPARE(dialogs_->asked.size(), std::size_t{1});
        QCOMPARE(dialogs_->asked.front().title, QStringLiteral("Quiet startup setting failed"));
        QVERIFY(!dialogs_->asked.front().text.isEmpty());
    }

    void automatic_checks_are_scheduled_only_when_due() {
        config::Settings settings = recent_check();
        settings.auto_check_updates = false;
        auto window = make_window(settings);
        auto* box = field<QCheckBox>(*window, "auto_update_checkbox");
        // Belongs to this window, so it must not be used after window.reset() below; the later
        // checks ask the new window for its timer.
        const QTimer& timer = window->updates().auto_check_timer();

        // The last check was less than 24 hours ago.
        box->click();
        QVERIFY(config::load_settings().settings.auto_check_updates);
        QVERIFY(!timer.isActive());

        box->click();
        QVERIFY(!config::load_settings().settings.auto_check_updates);
        // Read back from the file so that the second window starts with automatic checks off, as
        // the last click left them.
        settings = config::load_settings().settings;
        window.reset();
        // With no stored time a check counts as due, so the same click that did nothing before now
        // starts the timer.
        settings.last_update_check_utc.clear();
        window = make_window(settings);
        box = field<QCheckBox>(*window, "auto_update_checkbox");
        // Being due is not enough: with the box off, opening the window schedules nothing.
        QVERIFY(!window->updates().auto_check_timer().isActive());
        box->click();
        QVERIFY(window->updates().auto_check_timer().isActive());
        QCOMPARE(window->updates().auto_check_timer().interval(),
                 UpdatesWorkflow::AUTO_CHECK_DELAY_MS);
        // Turning it off cancels nothing already scheduled.
        box->click();
        QVERIFY(window->updates().auto_check_timer().isActive());
    }

    void existing_files_setting_is_saved() {
        auto window = make_window(recent_check());
        auto* box = field<QCheckBox>(*window, "existing_checkbox");
        // recent_check() leaves this setting alone, so the box shows its default, which is on.
        QVERIFY(box->isChecked());
        box->click();
        QVERIFY(!config::load_settings().settings.sync_existing_on_start);
        // The window's own copy has to follow the file, not just the saved value.
        QVERIFY(!window->settings().sync_existing_on_start);
        box->click();
        QVERIFY(config::load_settings().settings.sync_existing_on_start);
    }
};

// Creates the application object that widgets need before any window is built.
QTEST_MAIN(PreferencesWorkflowTest)
#include "preferences_workflow_test.moc"
