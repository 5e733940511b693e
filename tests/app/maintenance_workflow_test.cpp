/*
 * Drives the main window through its two maintenance actions, exporting a support bundle as a ZIP
 * and resetting the local data, with fake accounts and scripted dialogs in a scratch data folder.
 * A test first writes settings to disk, then builds a window that starts from them, triggers the
 * action and checks the dialogs, the log view and the files left behind. The export works on a
 * thread of its own, so its tests poll until it ends. A successful reset ends the application, so
 * those tests run a real event loop and compare its exit code. The scratch folder and the run
 * values are shared by all tests and wiped before each one.
 */
#include <zip.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "app/workflows/maintenance.h"
#include "app/workflows/monitoring.h"
#include "app_test_support.h"
#include "fake_account_client.h"
#include "platform/run_value.h"
#include "run_value_sandbox.h"
#include "shared/exit_codes.h"
#include "window_start.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

using namespace corvane;
using namespace corvane::app;
using testing::FakeAccounts;
using testing::FakeDialogs;
using testing::field;

namespace {

// Runs the application's event loop until the window ends it; 99 when it
// never does, or the test's own code.
int run_until_exit(std::function<void()> action, int give_up_ms = 5000) {
    // Context object for both timers: its destruction on return cancels a give-up timer that is
    // still pending, which would otherwise fire in a later test's event loop and end that one with
    // 99.
    QObject scope;
    // The zero delay holds the action back until exec() is running. An exit requested before the
    // loop starts has no effect, and the loop would then run on to the time limit.
    QTimer::singleShot(0, &scope, std::move(action));
    QTimer::singleShot(give_up_ms, &scope, [] { QCoreApplication::exit(99); });
    return QCoreApplication::exec();
}

// One unpacked archive member: the name as stored, folder part included as in logs/activity.log,
// and its uncompressed bytes.
struct Entry {
    QString name;
    QByteArray data;
};

// Read from the bytes, so no file name has to pass through libzip's narrow
// path on Windows.
std::vector<Entry> read_zip(const QString& path) {
    std::vector<Entry> entries;
    const QByteArray bytes = corvane::testing::read_file(path);
    // The 0 tells libzip not to free the buffer. It stays owned by `bytes`, which therefore has to
    // outlive the archive; closing the archive before the return ensures that.
    zip_source_t* source = zip_source_buffer_create(
        bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, nullptr);
    // ZIP_CHECKCONS makes the open fail when the archive's headers disagree with each other. A
    // damaged bundle then gives an empty list, and the caller's comparison of names fails.
    zip_t* archive =
        source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, nullptr) : nullptr;
    if (archive == nullptr) {
        // Only a failed open leaves the source with the caller. After a successful one the archive
        // owns it, and freeing it here as well would free it twice.
        if (source) zip_source_free(source);
        return entries;
    }
    // Entries are returned in archive order, which the bundle test relies on when it picks them by
    // position.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_index(archive, index, 0, &stat);
        // The size is that of the uncompressed data, so a single read can fill the buffer.
        QByteArray data(static_cast<qsizetype>(stat.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        zip_fread(file, data.data(), stat.size);
        zip_fclose(file);
        entries.push_back({QString::fromUtf8(stat.name), data});
    }
    zip_close(archive);
    return entries;
}

// Makes `file` impossible to delete, also for root where a read-only folder
// would not stop it (on Windows by holding it open); false when this system
// allows neither. `undo` makes it deletable again.
bool make_undeletable(const QString& file, std::function<void()>& undo) {
#ifdef __linux__
    // Deleting a file needs write permission on its folder, not on the file itself, so the folder
    // loses it. Root passes such permission checks and needs the immutable flag further down.
    if (geteuid() != 0) {
        const QString folder = QFileInfo(file).absolutePath();
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // Captures the path by value, because the function runs long after this call has returned.
        undo = [folder] {
            QFile::setPermissions(
                folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        };
        return true;
    }
    const QByteArray path = file.toUtf8();
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first and the immutable bit is added to them, so the file's other
    // attributes survive. On a file system without such flags the call fails and the function
    // returns false.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags |= FS_IMMUTABLE_FL;
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    // Opens the file again instead of keeping a descriptor, and clears just the one bit. Running
    // it twice does no harm, and when the file can't be opened it does nothing.
    undo = [path] {
        const int again = open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (again < 0) return;
        int current = 0;
        if (ioctl(again, FS_IOC_GETFLAGS, &current) == 0) {
            current &= ~FS_IMMUTABLE_FL;
            ioctl(again, FS_IOC_SETFLAGS, &current);
        }
        close(again);
    };
    return done;
#elif defined(_WIN32)
    // Held open without delete sharing, as another program may hold it: no
    // one can delete or move it until the handle goes.
    const HANDLE handle = CreateFileW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(file).utf16()), GENERIC_READ,
        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Closes the handle and so must run once only; a caller that has used it puts an empty
    // function in its place.
    undo = [handle] { CloseHandle(handle); };
    return true;
#else
    (void)file;
    (void)undo;
    return false;
#endif
}

}  // namespace

class MaintenanceWorkflowTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    testing::RunValueSandbox run_values_;
    // make_window() hands its factory to the window, so it has to exist first. It is replaced only
    // while no window built from the old one is alive: in init(), and in the test that plays a
    // second program start.
    std::unique_ptr<FakeAccounts> fakes_;
    // Not owned: the window holds the dialogs, and this points at those of the window made last.
    // Scripted answers can thus be set only after make_window(), and the record of questions read
    // only while that window lives.
    FakeDialogs* dialogs_ = nullptr;

    QString app_file(const char* name) const {
        return QDir(env_.app_dir()).filePath(QString::fromLatin1(name));
    }
    // Creates the folder when it is missing and accepts one that exists, so a second call with the
    // same name gives the same path.
    std::string folder(const char* name) const {
        const QString path = env_.path(QString::fromLatin1(name));
        QDir().mkpath(path);
        return path.toStdString();
    }
    QString xdg_config() const { return env_.path(QStringLiteral("xdg-config")); }

    // One account ready to monitor, with a destination and one mapping.
    void seed_ready_account() {
        config::Settings record;
        record.accounts = {config::make_account_entry(
            "a@example.com", std::string("account-a"),
            {config::make_source_entry(folder("source-a"), std::string("Invoices"))}, "dest-id",
            "Backup")};
        record.active_account_id = "account-a";
        // Saved as true on purpose: the settings file written by a first start says false, which
        // is how the test after a reset can tell the two apart.
        record.continuous_sync_defaults_applied = true;
        // The window takes no settings as an argument and reads them from disk, so this has to run
        // before make_window().
        config::save_settings(record);
    }

    std::unique_ptr<MainWindow> make_window() {
        auto dialogs = std::make_unique<FakeDialogs>();
        // Taken before the move, after which the local pointer is null. Returning only once the
        // start has finished lets the tests work with a settled window.
        dialogs_ = dialogs.get();
        auto window = std::make_unique<MainWindow>(false, std::nullopt, std::move(dialogs),
                                                   fakes_->factory());
        testing::wait_until_started(*window);
        return window;
    }

    // The export writes on a thread of its own.
    static void export_and_wait(MainWindow& window) {
        // A check that fails in this helper returns from the helper alone; the calling test is
        // marked failed but goes on with its next line.
        window.export_support_bundle();
        QTRY_VERIFY_WITH_TIMEOUT(!window.maintenance().export_in_progress(), 20000);
    }

    void start_and_wait(MainWindow& window) {
        // The start runs in the background and may end without success, so the wait for its end is
        // followed by a separate check that the engine runs.
        window.start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!window.monitoring_start_in_progress(), 10000);
        QVERIFY(window.engine().running());
    }

    // Joins title and text as "title | text" for each dialog of one kind, so that a single
    // comparison covers both, as well as the number and order of the boxes.
    QStringList boxes(const QString& kind) const {
        QStringList found;
        for (const auto& asked : dialogs_->asked) {
            if (asked.kind == kind) found << asked.title + QStringLiteral(" | ") + asked.text;
        }
        return found;
    }

    // The window's database takes a new row and counts it.
    static void database_works(MainWindow& window) {
        // Counting before and after the insert shows that the window's own database object both
        // writes and reads, which the mere presence of the file would not.
        const auto database = window.engine().database();
        const auto before = database->pending_count();
        database->enqueue("account-a", "/nowhere/probe.txt", 1e12);
        QCOMPARE(database->pending_count(), before + 1);
    }

    // Matches the exact text of the menu entry. A missing one aborts the whole run, so callers can
    // trigger the result without a null check.
    static QAction* tray_action(QSystemTrayIcon& tray, const char* text) {
        for (QAction* action : tray.contextMenu()->actions()) {
            if (action->text() == QLatin1String(text)) return action;
        }
        qFatal("no tray action %s", text);
    }

    QString view(MainWindow& window) { return field<QTextEdit>(window, "log")->toPlainText(); }

    static void register_sign_in_start() {
        platform::set_run_value("Corvane", "/opt/corvane/CorvaneLauncher/CorvaneLauncher --quiet");
    }
    static bool sign_in_start_registered() {
        return platform::read_run_value("Corvane").has_value();
    }

private slots:
    void initTestCase() {
        // By default Qt ends the application when the last window closes, which would end
        // run_until_exit() with a code that did not come from the reset.
        QApplication::setQuitOnLastWindowClosed(false);
        qputenv("XDG_CONFIG_HOME", xdg_config().toUtf8());
    }

    void init() {
        // The scratch environment serves all tests, so leftovers are wiped here. A settings file
        // from the test before would turn a planned first start into a continued one.
        QDir(env_.app_dir()).removeRecursively();
        QDir(xdg_config()).removeRecursively();
        run_values_.clear();
        QDir(env_.path(QStringLiteral("source-a"))).removeRecursively();
        config::reset_app_paths_for_tests();
        fakes_ = std::make_unique<FakeAccounts>();
    }

    void cleanup() { config::reset_app_paths_for_tests(); }

    // --- the support bundle ---

    void export_cancelled_writes_nothing() {
        // No file name is scripted, which stands for a cancelled file dialog. That dialog must be
        // the only question asked, and the log must stay silent about the bundle.
        auto window = make_window();
        window->export_support_bundle();
        QCOMPARE(dialogs_->asked.size(), std::size_t(1));
        const auto& asked = dialogs_->asked.front();
        QCOMPARE(asked.kind, QStringLiteral("get_save_file_name"));
        QCOMPARE(asked.title, QStringLiteral("Export support bundle"));
        QCOMPARE(asked.parent, window.get());
        // The home path is escaped because it may hold characters with a meaning in a pattern. The
        // name must end in eight digits, a dash, six digits and .zip, followed by the file filter.
        QVERIFY2(
            // Offered in the home folder, never where the program was started.
            QRegularExpression(
                QStringLiteral("^") + QRegularExpression::escape(QDir::homePath()) +
                QStringLiteral(R"(/Corvane-support-\d{8}-\d{6}\.zip \| ZIP files \(\*\.zip\)$)"))
                .match(asked.text)
                .hasMatch(),
            qPrintable(asked.text));
        QVERIFY(!view(*window).contains(QStringLiteral("Support bundle")));
    }

    void export_to_an_unwritable_place_fails_with_a_box_and_an_error_line() {
        auto window = make_window();
        // The destination's parent is an ordinary file, so the write fails on any system and also
        // for root, where a read-only folder would not do. The file's content is compared at the
        // end to show that it was left alone.
        testing::write_file(platform::path_from_utf8(env_.path("plain-file").toStdString()),
                            "keep");
        dialogs_->save_file_name = env_.path(QStringLiteral("plain-file/bundle.zip"));
        export_and_wait(*window);
        const QStringList warnings = boxes(QStringLiteral("warning"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.front().startsWith(
                     QStringLiteral("Export failed | Corvane could not write the support bundle")),
                 qPrintable(warnings.front()));
        // The leading bracket closes the line's time stamp, so the error mark has to stand at the
        // very start of the message.
        QVERIFY(view(*window).contains(
            QStringLiteral("] ERROR | Support bundle export failed: Corvane could not write")));
        QVERIFY(boxes(QStringLiteral("information")).isEmpty());
        QCOMPARE(testing::read_file(env_.path(QStringLiteral("plain-file"))), QByteArray("keep"));
    }

    void exported_bundle_holds_the_redacted_logs_and_no_personal_detail() {
        seed_ready_account();
        auto window = make_window();
        start_and_wait(*window);
        const std::string source = folder("source-a");
        // Three shapes of personal detail go into the log: an address inside brackets, an address
        // with a local path and a Drive path after it, and a token in free text. Each is redacted
        // in its own way, as checked below.
        window->add_message("Synced [a@example.com]: report.pdf");
        window->add_message("Added source folder for a@example.com: " + source +
                            " -> Backup/Invoices");
        window->add_message("Will retry [a@example.com] notes.txt: token=abc123 was refused");
        // The rotated log is bundled as well.
        testing::write_file(
            platform::path_from_utf8(config::log_path()).parent_path() / "activity-previous.log",
            "[2026-01-01 10:00:00] Restored Google connection: a@example.com\n");

        const QString destination = env_.path(QStringLiteral("exports/bundle.zip"));
        dialogs_->save_file_name = destination;
        // Called directly instead of through export_and_wait(), because the state during the
        // export is checked too. No event loop runs between this call and the button check, so the
        // busy state can be seen reliably.
        window->export_support_bundle();
        // The redaction and the writing run while a wait notice shows; the
        // export controls wait for it.
        QCOMPARE(dialogs_->last_wait_title(), QStringLiteral("Export support bundle"));
        QVERIFY(!field<QPushButton>(*window, "export_button")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window->maintenance().export_in_progress(), 20000);
        QVERIFY(!dialogs_->wait_open);
        QVERIFY(field<QPushButton>(*window, "export_button")->isEnabled());
        QCOMPARE(boxes(QStringLiteral("information")),
                 QStringList{QStringLiteral(
                     "Support bundle exported | The redacted support bundle is ready. Attach the "
                     "ZIP file when you contact Palisor support.")});
        QVERIFY(view(*window).contains(QStringLiteral("] Support bundle exported: bundle.zip")));

        const auto entries = read_zip(destination);
        QStringList names;
        for (const auto& entry : entries) names << entry.name;
        // Compares the order as well as the names. A mismatch returns from the test here, so the
        // access by position below cannot run past the end of the list.
        QCOMPARE(names,
                 (QStringList{QStringLiteral("README.txt"), QStringLiteral("diagnostics.json"),
                              QStringLiteral("logs/activity.log"),
                              QStringLiteral("logs/activity-previous.log")}));
        // Searches each entry's raw bytes, not just the logs. The bare domain is listed beside the
        // full address to catch a redaction that removes only the part before the at sign.
        for (const auto& entry : entries) {
            for (const QByteArray& personal :
                 {QByteArray("a@example.com"), QByteArray("example.com"),
                  QByteArray::fromStdString(source), env_.path(QString()).toUtf8(),
                  QByteArray("abc123"), QByteArray("Invoices"), QByteArray("dest-id")}) {
                QVERIFY2(!entry.data.contains(personal),
                         qPrintable(entry.name + QStringLiteral(": ") + personal));
            }
        }
        const QByteArray log = entries[2].data;
        // The doubled brackets are right: the outer pair belongs to the log line, and the inner
        // pair is part of the marker that replaced the address.
        QVERIFY(log.contains("] Synced [[redacted-email]]: report.pdf\n"));
        // Here everything after "for " is replaced by a single marker: address, source path and
        // Drive path alike.
        QVERIFY(log.contains("] Added source folder for [redacted-activity-detail]\n"));
        QVERIFY(log.contains("[redacted-secret]"));
        QVERIFY(entries[3].data.contains("Restored Google connection [redacted-activity-detail]"));

        const auto summary = nlohmann::json::parse(entries[1].data.toStdString());
        // True because the export ran while monitoring was on. The account list that follows gives
        // only yes-or-no values and a count, here 1 for the single seeded mapping, and no name or
        // id.
        QCOMPARE(summary["monitoring"]["running"].get<bool>(), true);
        // As text: QCOMPARE cannot print a json in the Windows build, whose
        // QDebug also takes a MSG that json's conversions trip over.
        QCOMPARE(summary["google_accounts"].dump(),
                 nlohmann::json::parse(R"([{"connected_on_this_pc": true,
                     "drive_destination_configured": true, "source_folder_mapping_count": 1}])")
                     .dump());
        QCOMPARE(summary["support_reference"].get<std::string>(), std::string());
    }

    // --- the reset ---

    void reset_cancelled_changes_nothing() {
        seed_ready_account();
        register_sign_in_start();
        auto window = make_window();
        start_and_wait(*window);
        window->reset_local_data();
        QCOMPARE(dialogs_->asked.size(), std::size_t(1));
        const auto& asked = dialogs_->asked.front();
        QCOMPARE(asked.title, QStringLiteral("Reset local data?"));
        // With Cancel as the default button, pressing Enter by accident deletes nothing.
        QCOMPARE(asked.default_button, QMessageBox::Cancel);
        QCOMPARE(asked.text,
                 QStringLiteral("This removes this PC's saved Google sign-ins, settings, sync "
                                "history, queued uploads, and logs.\n\nYour local source folders "
                                "and Google Drive files will not be deleted.\n\nThe app will "
                                "close after cleanup. Do you want to continue?"));
        // The question has to come before every step of the reset. Had monitoring been stopped or
        // the sign-in entry removed first, one of these checks would fail after the refusal.
        QVERIFY(window->engine().running());
        QVERIFY(field<QTimer>(*window, "timer")->isActive());
        QVERIFY(sign_in_start_registered());
        QVERIFY(QFile::exists(app_file("settings.json")));
        QVERIFY(QFile::exists(app_file("sync.sqlite3")));
        QVERIFY(!window->exit_allowed());
    }

    void reset_while_monitoring_ends_with_ok_and_the_next_start_is_a_first_start() {
        seed_ready_account();
        register_sign_in_start();
        // A file that neither the settings nor the database wrote, to show that the whole folder
        // goes and not only the files the window made itself.
        testing::write_file(platform::path_from_utf8(app_file("token.json").toStdString()), "{}");
        {
            // The window lives in a block of its own, so that its destruction comes before the
            // second look at the folder and before the fakes it uses are replaced.
            auto window = make_window();
            start_and_wait(*window);
            auto* tray = field<QSystemTrayIcon>(*window, "tray");
            dialogs_->answers = {QMessageBox::Yes};
            QCOMPARE(run_until_exit([&] {
                         // What the stopped threads still had queued arrives after the
                         // deletion, and so may a save of a late step.
                         QMetaObject::invokeMethod(
                             window.get(),
                             [&] {
                                 window->add_message("Synced [a@example.com]: late.txt");
                                 window->stop_monitoring();
                             },
                             Qt::QueuedConnection);
                         tray_action(*tray, "Reset local data")->trigger();
                     }),
                     APP_EXIT_OK);
            QVERIFY(!window->engine().running());
            QVERIFY(window->exit_allowed());
            QVERIFY(!tray->isVisible());
            QCOMPARE(boxes(QStringLiteral("information")),
                     QStringList{QStringLiteral(
                         "Local data removed | This PC's local app data was removed. Your source "
                         "folders and Google Drive files were left alone.")});
            QVERIFY(boxes(QStringLiteral("warning")).isEmpty());
            // Monitoring stopped before the folder went; the clients hold no session.
            QVERIFY(view(*window).contains(QStringLiteral("] Monitoring stopped")));
            QVERIFY(!(*fakes_)["account-a"]->connected.load());
            QVERIFY(!sign_in_start_registered());
            // The event loop ran after the deletion: nothing wrote the folder again.
            QVERIFY(!QDir(env_.app_dir()).exists());
        }
        // Looked at once more after the window is destroyed, since closing down is another moment
        // at which settings could be written.
        QVERIFY(!QDir(env_.app_dir()).exists());
        QVERIFY(QDir(QString::fromStdString(folder("source-a"))).exists());

        fakes_ = std::make_unique<FakeAccounts>();
        auto next = make_window();
        QVERIFY(next->settings().accounts.empty());
        QVERIFY(!field<QCheckBox>(*next, "startup_checkbox")->isChecked());
        const QByteArray saved = testing::read_file(app_file("settings.json"));
        // The seeded file said true. Finding false shows that the file was written anew from
        // defaults and not carried over.
        QVERIFY2(saved.contains("\"continuous_sync_defaults_applied\": false"), saved.constData());
        QVERIFY(!QFile::exists(app_file("token.json")));
    }

    void reset_during_a_monitoring_start_leaves_no_settings_file() {
        seed_ready_account();
        auto fake = (*fakes_)["account-a"];
        // Closed before the start, so that the start thread halts inside the fake client. The wait
        // for `waiting` below then makes sure that the reset meets a start that is halfway
        // through.
        fake->close_gate();
        auto window = make_window();
        window->start_monitoring();
        QTRY_VERIFY(fake->waiting.load());
        dialogs_->answers = {QMessageBox::Yes};
        // Were the start still alive after the deletion, it would go on now
        // and save its settings.
        bool start_ended_before_the_end = false;
        // The hook runs for the confirmation as well, so it filters by title. The box it picks is
        // shown after the deletion, the moment at which a surviving start could write the folder
        // again.
        dialogs_->while_box_shown = [&](const QString& title) {
            if (title != QStringLiteral("Local data removed")) return;
            // Stored here and checked after the loop has ended, because a failed check inside the
            // lambda would return only from the lambda.
            start_ended_before_the_end = !window->monitoring().start_thread_active();
            fake->open_gate();
            // Opening the gate and then waiting gives a start that is still alive 300 ms to go on
            // and save, which the file checks below would notice.
            QTest::qWait(300);
        };
        QCOMPARE(run_until_exit([&] { window->reset_local_data(); }), APP_EXIT_OK);
        QVERIFY(!window->monitoring_start_in_progress());
        QVERIFY(!window->engine().running());
        QVERIFY(start_ended_before_the_end);
        QCOMPARE(fake->ensure_calls.load(), 1);
        QCOMPARE(boxes(QStringLiteral("warning")), QStringList());
        QVERIFY(!QFile::exists(app_file("settings.json")));
        QVERIFY(!QDir(env_.app_dir()).exists());
    }

    void failing_sign_in_start_removal_stops_before_anything_is_deleted() {
        seed_ready_account();
        run_values_.refuse_changes();
        auto window = make_window();
        start_and_wait(*window);
        dialogs_->answers = {QMessageBox::Yes};
        // A failed reset must leave the application running, so the test ends the loop itself with
        // 7. A reset that asked for the exit would have ended it with its own code before the 100
        // ms were over.
        QCOMPARE(run_until_exit([&] {
                     window->reset_local_data();
                     QTimer::singleShot(100, [] { QCoreApplication::exit(7); });
                 }),
                 7);
        const QStringList warnings = boxes(QStringLiteral("warning"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.front().startsWith(
                     QStringLiteral("Reset failed | Could not remove the sign-in start entry")),
                 qPrintable(warnings.front()));
        QVERIFY(!window->exit_allowed());
        // Monitoring is stopped before the sign-in entry is touched and is not started again after
        // the failure. The window's timer, by contrast, is running again.
        QVERIFY(!window->engine().running());
        QVERIFY(field<QTimer>(*window, "timer")->isActive());
        QVERIFY(QFile::exists(app_file("settings.json")));
        QVERIFY(QFile::exists(app_file("sync.sqlite3")));
        // The database was opened again and serves the engine.
        database_works(*window);
        // Monitoring stays wanted, so the next start resumes it.
        QVERIFY(window->settings().monitoring_enabled);
        // Checked in memory above and on disk here, because the next program start sees only the
        // file.
        QVERIFY(config::load_settings().settings.monitoring_enabled);
    }

    void undeletable_file_gives_reset_failed_and_the_program_goes_on() {
        seed_ready_account();
        register_sign_in_start();
        // Placed in a subfolder, so that without root only `tokens` loses its write permission.
        // The files directly in the data folder can still be deleted, which leaves the reset
        // partly done.
        const QString locked = app_file("tokens/held-open.json");
        QDir().mkpath(QFileInfo(locked).absolutePath());
        // Written before the protection is applied, as a read-only folder would not accept a new
        // file.
        testing::write_file(platform::path_from_utf8(locked.toStdString()), "{}");
        std::function<void()> undo = [] {};
        if (!make_undeletable(locked, undo)) {
            QSKIP("This system cannot make a file undeletable.");
        }
        // Runs on every way out, including a check that fails, so that the next init() can wipe
        // the folder. It holds a reference and thus calls whatever `undo` contains at that moment.
        // Being declared before the window, it runs after the window is gone.
        struct Undo {
            std::function<void()>& undo;
            ~Undo() { undo(); }
        } undo_at_end{undo};

        auto window = make_window();
        start_and_wait(*window);
        field<QCheckBox>(*window, "startup_checkbox")->setChecked(true);
        dialogs_->answers = {QMessageBox::Yes};
        QCOMPARE(run_until_exit([&] {
                     window->reset_local_data();
                     QTimer::singleShot(100, [] { QCoreApplication::exit(7); });
                 }),
                 7);
        const QStringList warnings = boxes(QStringLiteral("warning"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.front().startsWith(
                     QStringLiteral("Reset failed | Corvane could not delete its data folder")),
                 qPrintable(warnings.front()));
        QVERIFY(view(*window).contains(QStringLiteral("] ERROR | Reset failed: ")));
        QVERIFY(!window->exit_allowed());
        QVERIFY(!window->engine().running());
        QVERIFY(field<QTimer>(*window, "timer")->isActive());
        QVERIFY(!sign_in_start_registered());
        // The sign-in entry was removed before the deletion failed and stays removed, so the box
        // must no longer be ticked, although it was set above.
        QVERIFY(!field<QCheckBox>(*window, "startup_checkbox")->isChecked());
        // The database works again, on a file that exists again.
        database_works(*window);
        QVERIFY(QFile::exists(app_file("sync.sqlite3")));
        // The settings in memory stay and can be saved again.
        QCOMPARE(window->settings().accounts.size(), std::size_t(1));
        // Stopping saves the settings, which brings back the file that the partial deletion took.
        // The stored wish to monitor is then false, while the account is still there.
        testing::stop_and_wait(*window);
        QVERIFY(QFile::exists(app_file("settings.json")));
        QVERIFY(!config::load_settings().settings.monitoring_enabled);
        QCOMPARE(config::load_settings().settings.accounts.size(), std::size_t(1));

        // Once the file can go, a retry succeeds.
        undo();
        // The guard calls `undo` again at the end of the test, so the used function is replaced by
        // an empty one; on Windows the handle would otherwise be closed twice.
        undo = [] {};
        dialogs_->answers = {QMessageBox::Yes};
        // The retry uses the same window, which shows that the failed attempt left it able to run
        // the whole reset again.
        QCOMPARE(run_until_exit([&] { window->reset_local_data(); }), APP_EXIT_OK);
        QVERIFY(!QDir(env_.app_dir()).exists());
    }
};

// The test class is declared in a source file and not in a header, so its generated meta-object
// code has to be included after it.
QTEST_MAIN(MaintenanceWorkflowTest)
#include "maintenance_workflow_test.moc"
