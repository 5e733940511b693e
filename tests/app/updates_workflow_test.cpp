// The window's update flow against a local HTTPS server whose CA is made here.
#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "app/main_window.h"
#include "app/workflows/updates.h"
#include "app_test_support.h"
#include "core/base/iso_time.h"
#include "core/install/meta.h"
#include "fake_shell.h"
#include "scripted_dialogs.h"
#include "update_test_support.h"

using namespace corvane;
using namespace corvane::app;
using testing::FakeDialogs;
using testing::field;
namespace fs = std::filesystem;

namespace {

// Runs the event loop with the action queued as its first work, because an exit() called before
// exec() has no effect. Returns the loop's exit code, or 99 when nothing ended it within five
// seconds, so a stalled flow cannot pass for a real exit code. Both timers belong to scope and die
// with it, so the time-out cannot fire into a later loop.
int run_until_exit(std::function<void()> action) {
    QObject scope;
    QTimer::singleShot(0, &scope, std::move(action));
    QTimer::singleShot(5000, &scope, [] { QCoreApplication::exit(99); });
    return QCoreApplication::exec();
}

const std::string NEWER = "9.9.9";
// Harmless if the hand-over's waiter runs it after this test program ends.
const std::string INSTALLER = "#!/bin/sh\nexit 0\n";

}  // namespace

// Drives the real window, or the workflow alone on a FakeShell, against one HTTPS server shared by
// all slots. A slot sets what the server offers and how the dialogs will answer, starts a check,
// and then waits with QTRY macros, which keep the event loop turning. Request handlers run on the
// server's threads, so what they share with the tests is either atomic or guarded by mutex_.
// init() gives each slot a fresh temporary folder and the default offer.
class UpdatesWorkflowTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    // The folder, the certificates in it and the server using them are built in this order.
    // Members are destroyed in reverse, so the server goes before what it relies on.
    std::unique_ptr<update::testing::TempFolder> folder_;
    std::unique_ptr<update::testing::TestPki> pki_;
    std::unique_ptr<update::testing::HttpsServer> https_;
    // Not owned: the window under test holds the dialogs, so this pointer is valid only as long as
    // that window lives. make_window() points it at the new window's dialogs.
    FakeDialogs* dialogs_ = nullptr;
    fs::path temp_folder_;
    int temp_folders_ = 0;

    // What the server offers, changed by each test.
    std::mutex mutex_;
    // This text and its status are read on server threads and written by tests, so both are
    // touched only under mutex_.
    std::string manifest_;
    int manifest_status_ = 200;
    // Counts requests as they arrive, before any hold, so a test can wait until a request is under
    // way and then act on it.
    std::atomic<int> manifest_hits_{0};
    std::atomic<bool> hold_manifest_{false};
    // The installer's first bytes come at once, the rest only once released.
    std::atomic<bool> hold_installer_{false};
    std::atomic<int> installer_hits_{0};

    // Publishes a manifest for the given version with status 200, which also undoes an earlier
    // failure status. The extra text is pasted in just before the closing brace, so it has to
    // start with a comma, as in ", \"summary\": []". The default digest is that of INSTALLER;
    // passing another makes the download fail its check. The server has to exist already, since
    // its address goes into the installer URL.
    void offer(const std::string& version, const std::string& extra = {},
               const std::string& sha256 = update::testing::sha256_hex(INSTALLER)) {
        std::lock_guard lock(mutex_);
        manifest_status_ = 200;
        manifest_ = "{\"version\": \"" + version + "\", \"installer_url\": \"" + https_->base() +
                    "/files/setup.exe\", \"sha256\": \"" + sha256 + "\"" + extra + "}";
    }

    // Saves the settings before building the window, so that it starts from them. The default
    // empty last_check makes an automatic check due at once; tests that want only the checks they
    // start themselves pass the present time, which keeps the timer off and the hit counts exact.
    std::unique_ptr<MainWindow> make_window(const std::string& last_check = "",
                                            bool auto_check = true) {
        config::Settings settings;
        settings.auto_check_updates = auto_check;
        settings.last_update_check_utc = last_check;
        config::save_settings(settings);
        auto dialogs = std::make_unique<FakeDialogs>();
        dialogs_ = dialogs.get();
        return std::make_unique<MainWindow>(false, std::nullopt, std::move(dialogs));
    }

    static QString log_text(const MainWindow& window) {
        return field<QTextEdit>(window, "log")->toPlainText();
    }

    // Lists what the dialogs were asked as "kind:title", in order, so one comparison covers both
    // which boxes came and that no other did. FakeDialogs keeps wait notices in a list of its own,
    // so they do not show up here; ScriptedDialogs puts them among the rest.
    QStringList asked_kinds() const {
        QStringList kinds;
        for (const auto& asked : dialogs_->asked) kinds << asked.kind + ":" + asked.title;
        return kinds;
    }

    static QString button_text(const MainWindow& window) {
        return field<QPushButton>(window, "update_button")->text();
    }

    // The downloaded installers in this test's temporary folder.
    std::vector<fs::path> installers() const {
        std::vector<fs::path> found;
        // Searches below the top level because an installer lies in a download folder of its own.
        // Each regular file counts, whatever its name, so an empty result also rules out a partly
        // written one.
        for (const auto& entry : fs::recursive_directory_iterator(temp_folder_)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        return found;
    }

    // The download folders in this test's temporary folder.
    int download_folders() const {
        int found = 0;
        for (const auto& entry : fs::directory_iterator(temp_folder_)) {
            // Matches the prefix the update code itself defines, and counts a folder even when it
            // is empty, which installers() would miss.
            if (entry.path().filename().string().starts_with(update::DOWNLOAD_FOLDER_PREFIX)) {
                ++found;
            }
        }
        return found;
    }

    // An interactive check answered "Install update", ending at the final question.
    void check_and_download(MainWindow& window) {
        // The dialogs answer at once from their scripts, so a caller has to set answers and
        // on_question before calling this. The wait ends when the question has been asked, which
        // is after the download has been verified.
        dialogs_->choices = {QStringLiteral("Install update")};
        window.check_for_updates(true);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(dialogs_->asked.begin(), dialogs_->asked.end(),
                        [](const auto& asked) { return asked.kind == "question"; }),
            10000);
    }

private slots:
    void initTestCase() {
        // Otherwise closing a window could end the loop with code 0, and run_until_exit() could
        // not tell that from an exit the workflow chose.
        QApplication::setQuitOnLastWindowClosed(false);
        folder_ = std::make_unique<update::testing::TempFolder>();
        pki_ = std::make_unique<update::testing::TestPki>(folder_->path());
        https_ = std::make_unique<update::testing::HttpsServer>(*pki_);
        https_->server.Get("/updates/corvane.json",
                           [this](const httplib::Request&, httplib::Response& response) {
                               ++manifest_hits_;
                               while (hold_manifest_) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               // Locked only after the hold is over, so a test can change the
                               // offer while a request is being held and no thread sleeps with the
                               // mutex.
                               std::lock_guard lock(mutex_);
                               response.status = manifest_status_;
                               response.set_content(manifest_, "application/json");
                           });
        https_->server.Get(
            "/files/setup.exe", [this](const httplib::Request&, httplib::Response& response) {
                ++installer_hits_;
                // The provider is called again until the announced size has been sent. INSTALLER
                // has 17 bytes: the first call, at offset 0, sends 5, and the next, at offset 5,
                // waits for the release and sends the other 12. A test can thus stop a transfer
                // that has already delivered data.
                response.set_content_provider(
                    INSTALLER.size(), "application/octet-stream",
                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset == 0) return sink.write(INSTALLER.data(), 5);
                        while (hold_installer_) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                        return sink.write(INSTALLER.data() + offset, INSTALLER.size() - offset);
                    });
            });
        // The server's address is known only once it exists, and both variables have to be set
        // before a window or service reads its configuration.
        qputenv("CORVANE_UPDATE_MANIFEST_URL",
                QByteArray::fromStdString(https_->base() + "/updates/corvane.json"));
        qputenv("CORVANE_CA_FILE", QByteArray::fromStdString(pki_->ca_file()));
    }

    void cleanupTestCase() {
        // Handlers loop until these flags fall. After a test that failed while holding the server,
        // one could still be waiting when the server is torn down, so they are released first.
        hold_manifest_ = false;
        hold_installer_ = false;
        https_.reset();
    }

    void init() {
        // Clears what the slot before left in the app folder, so that a setting read back from
        // disk was written by the present slot.
        QDir(env_.app_dir()).removeRecursively();
        config::reset_app_paths_for_tests();
        // A fresh temporary folder for each test: on Windows an installer
        // handed over earlier stays held (and so undeletable) until this
        // program ends. It comes from TMPDIR on POSIX, TMP or TEMP on Windows.
        temp_folder_ = folder_->path() / ("tmp-" + std::to_string(++temp_folders_));
        fs::create_directories(temp_folder_);
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
            qputenv(name, QByteArray::fromStdString(temp_folder_.string()));
        }
        offer(NEWER);
        // Slots compare these counts with exact numbers, so each starts from zero.
        manifest_hits_ = 0;
        installer_hits_ = 0;
        hold_installer_ = false;
    }

    void automatic_check_schedule_data() {
        QTest::addColumn<QString>("last_check");
        QTest::addColumn<bool>("auto_check");
        QTest::addColumn<bool>("scheduled");
        // A negative age gives a time in the future, which the "ahead" rows use.
        const auto ago = [](std::chrono::minutes age) {
            return QString::fromStdString(format_iso_utc_offset(utc_now() - age));
        };
        using std::chrono::hours;
        using std::chrono::minutes;
        QTest::newRow("never") << QString() << true << true;
        QTest::newRow("unreadable") << QStringLiteral("yesterday") << true << true;
        // The limit itself counts as due: at exactly 24 hours the check is scheduled, and one
        // minute less is too early.
        QTest::newRow("24 h old") << ago(hours(24)) << true << true;
        QTest::newRow("23 h 59 min old") << ago(hours(23) + minutes(59)) << true << false;
        // The last six characters are the offset, such as "+00:00". A time without it still has to
        // be understood: if it were taken for unreadable, the check would be due, and the row that
        // is 1 h old rules that out.
        QTest::newRow("no zone, 25 h old") << ago(hours(25)).chopped(6) << true << true;
        QTest::newRow("no zone, 1 h old") << ago(hours(1)).chopped(6) << true << false;
        // A time slightly in the future is accepted as recent, so a small clock change does not
        // bring an extra check.
        QTest::newRow("2 h ahead") << ago(-hours(2)) << true << false;
        // A save under a wrong clock must not stop the daily check for years.
        QTest::newRow("25 h ahead") << ago(-hours(25)) << true << true;
        QTest::newRow("checks off") << QString() << false << false;
    }

    void automatic_check_schedule() {
        QFETCH(QString, last_check);
        QFETCH(bool, auto_check);
        QFETCH(bool, scheduled);
        auto window = make_window(last_check.toStdString(), auto_check);
        const QTimer& timer = window->updates().auto_check_timer();
        // Looked at straight after construction, with no event processed in between. A scheduled
        // timer therefore cannot have fired yet, which is why no request is expected in any row.
        QCOMPARE(timer.isActive(), scheduled);
        if (scheduled) {
            QCOMPARE(timer.interval(), UpdatesWorkflow::AUTO_CHECK_DELAY_MS);
            QVERIFY(timer.isSingleShot());
        }
        QCOMPARE(manifest_hits_.load(), 0);
    }

    void automatic_check_finding_an_update_only_notifies() {
        // With no check on record, the window's own timer starts the check. The test never calls
        // check_for_updates(); the wait below turns the event loop until the timer fires and the
        // answer is in.
        auto window = make_window();
        QTRY_VERIFY_WITH_TIMEOUT(window->updates().pending_update().has_value(), 10000);
        QCOMPARE(manifest_hits_.load(), 1);
        QCOMPARE(window->updates().pending_update()->version, NEWER);
        // One notification and no "choose" prompt: an automatic check may tell the user about an
        // update but does not ask for a decision.
        QCOMPARE(asked_kinds(), QStringList{"notify:Corvane"});
        QCOMPARE(
            dialogs_->asked.front().text,
            QStringLiteral("Version 9.9.9 is available. Use Check for updates to install it."));
        QVERIFY(log_text(*window).contains("Update available: 9.9.9"));
        QVERIFY(!log_text(*window).contains("Checking for updates..."));
        QCOMPARE(button_text(*window), QStringLiteral("Install update (9.9.9)"));
        QCOMPARE(field<QAction>(*window, "tray_update")->text(),
                 QStringLiteral("Install update (9.9.9)"));
        QVERIFY(field<QSystemTrayIcon>(*window, "tray")
                    ->toolTip()
                    .endsWith(QStringLiteral(" | Update 9.9.9 available")));
        // The time was recorded and saved.
        const auto saved = config::load_settings().settings.last_update_check_utc;
        QVERIFY(parse_iso_time(saved).has_value());
        QVERIFY(!update::update_check_due(saved));
    }

    void a_build_without_updates_checks_nothing_and_says_so() {
        testing::FakeShell shell;
        // Automatic checks are on and no check is recorded, so a check would be due; only the
        // turned-off build can make the answer no.
        shell.record.auto_check_updates = true;
        // Starts from the environment so that the service still points at the local server. A
        // request that slipped through would then be counted in manifest_hits_.
        update::UpdateServiceConfig config = update::UpdateServiceConfig::from_environment();
        config.updates_turned_off = true;
        UpdatesWorkflow flow(shell, update::UpdateService(config));
        QVERIFY(!flow._should_auto_check_updates());
        // An automatic check gives up silently, with neither a message nor a box. The same call
        // made by the user, below, has to explain itself.
        flow.check_for_updates(false);
        QVERIFY(shell.messages.empty());
        QVERIFY(shell.fake_dialogs.asked.empty());

        flow.check_for_updates(true);
        QVERIFY(!flow.update_busy());
        QCOMPARE(shell.fake_dialogs.asked.size(), std::size_t{1});
        QCOMPARE(shell.fake_dialogs.asked.front().title, QStringLiteral("Updates turned off"));
        QCOMPARE(shell.fake_dialogs.asked.front().text,
                 QString::fromUtf8(update::UPDATES_TURNED_OFF_TEXT.data()));
        QCOMPARE(shell.messages,
                 std::vector<std::string>{"Update check skipped: " +
                                          std::string(update::UPDATES_TURNED_OFF_TEXT)});
        // A skipped check records no time, unlike a failed one.
        QVERIFY(shell.record.last_update_check_utc.empty());
        QCOMPARE(manifest_hits_.load(), 0);
        // The service refuses too, whoever asks it.
        QVERIFY_THROWS_EXCEPTION(update::UpdateError,
                                 update::UpdateService(config).check_for_update());
    }

    void a_check_without_a_signer_pin_says_so_once() {
        if (!meta::UPDATE_SIGNER.empty()) QSKIP("this build pins the signer");
        // An older version keeps the update prompt away, so both checks run to their end
        // unattended.
        offer("0.0.1");
        auto window = make_window(format_iso_utc_offset(utc_now()));
        window->check_for_updates(false);
        QTRY_VERIFY_WITH_TIMEOUT(!window->updates().update_busy(), 10000);
        window->check_for_updates(false);
        QTRY_VERIFY_WITH_TIMEOUT(!window->updates().update_busy(), 10000);
        // Two requests but one log line: the notice is given once per window and not once per
        // check. The recent last-check time keeps the timer from adding a third request.
        QCOMPARE(manifest_hits_.load(), 2);
        QCOMPARE(
            log_text(*window).count("The update signer is not pinned in this development build"),
            1);
    }

    void failed_checks_data() {
        QTest::addColumn<bool>("interactive");
        QTest::newRow("interactive") << true;
        QTest::newRow("automatic") << false;
    }

    void failed_checks() {
        QFETCH(bool, interactive);
        auto window = make_window(format_iso_utc_offset(utc_now()));
        {
            // Set after make_window() and under the lock, because server threads read the status.
            // The offer() call in init() sets it back to 200 for the next slot.
            std::lock_guard lock(mutex_);
            manifest_status_ = 500;
        }
        window->check_for_updates(interactive);
        // Busy has to be set before check_for_updates() returns. If it were set later, the wait
        // below could see an idle workflow and end before the check had begun.
        QVERIFY(window->updates().update_busy());
        QTRY_VERIFY_WITH_TIMEOUT(!window->updates().update_busy(), 10000);
        const QString log = log_text(*window);
        if (interactive) {
            QCOMPARE(asked_kinds(), QStringList{"warning:Update check failed"});
            QVERIFY(!dialogs_->asked.front().text.isEmpty());
            QVERIFY(log.contains("Checking for updates..."));
            // The log line has to carry the same reason as the box. The automatic branch has no
            // box to compare with, so only the log's opening words are checked there.
            QVERIFY(log.contains("Update check failed: " + dialogs_->asked.front().text));
        } else {
            QVERIFY(dialogs_->asked.empty());
            QVERIFY(log.contains("Automatic update check failed: "));
        }
        // A failed check still counts as the day's check.
        QVERIFY(!config::load_settings().settings.last_update_check_utc.empty());
        QCOMPARE(button_text(*window), QStringLiteral("Check for updates"));
    }

    void nothing_newer_clears_the_pending_update() {
        offer("0.0.1");
        auto window = make_window(format_iso_utc_offset(utc_now()));
        window->check_for_updates(true);
        QTRY_VERIFY_WITH_TIMEOUT(!dialogs_->asked.empty(), 10000);
        QCOMPARE(asked_kinds(), QStringList{"information:You're up to date"});
        QCOMPARE(dialogs_->asked.front().text,
                 QString::fromStdString("Corvane " + std::string(meta::APP_VERSION) +
                                        " is already the latest version listed on Palisor."));
        // This box takes the window as parent although the window was never shown, whereas the
        // update prompt and the final question get no parent while it is hidden.
        QCOMPARE(dialogs_->asked.front().parent, window.get());
        QVERIFY(
            log_text(*window).contains("Update check complete: already on the latest version."));

        // An automatic check that finds nothing shows and writes nothing, and clears the offer.
        window->updates().set_pending_update(UpdateInfo{NEWER, {}, {}, {}, {}, {}, {}});
        dialogs_->asked.clear();
        // Taken after the first check, which has already written any notice that is given once per
        // window. A change from here on could come only from the automatic check.
        const QString log_before = log_text(*window);
        window->check_for_updates(false);
        QTRY_VERIFY_WITH_TIMEOUT(!window->updates().update_busy(), 10000);
        QVERIFY(!window->updates().pending_update());
        QVERIFY(dialogs_->asked.empty());
        QCOMPARE(log_text(*window), log_before);
    }

    void prompt_data() {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QStringList>("choices");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QStringList>("buttons");
        const QString notice = QStringLiteral(
            "The update will be downloaded from the official Palisor website and verified before "
            "it runs.");
        // The %1 stands for the server's address, which is known only at run time; prompt() fills
        // it in. The summary becomes a dashed list, and a notes URL adds the "View release notes"
        // button.
        QTest::newRow("notes, date and summary, window visible")
            << QStringLiteral(
                   ", \"release_notes_url\": \"%1/notes\", \"published_at\": "
                   "\"2026-12-01\", \"summary\": [\"Faster uploads\", \"Fixes\"]")
            << true << QStringList{"View release notes", "Later"}
            << QStringLiteral(
                   "Published: 2026-12-01\n\nWhat's new:\n- Faster uploads\n- "
                   "Fixes\n\n") +
                   notice
            << QStringList{"Install update (default)", "View release notes", "Later"};
        // An empty summary must not leave a "What's new" heading behind, and without a notes URL
        // that button is missing, so the detail is the notice alone.
        QTest::newRow("no notes, empty summary, window hidden")
            << QStringLiteral(", \"summary\": []") << false << QStringList{"Later"} << notice
            << QStringList{"Install update (default)", "Later"};
        // Escape and the title bar's close act as Later.
        QTest::newRow("closed") << QString() << false << QStringList{} << notice
                                << QStringList{"Install update (default)", "Later"};
    }

    void prompt() {
        QFETCH(QString, extra);
        QFETCH(bool, visible);
        QFETCH(QStringList, choices);
        QFETCH(QString, detail);
        QFETCH(QStringList, buttons);
        // The fetched text is copied first because replace() changes the string it is called on.
        offer(NEWER, QString(extra)
                         .replace(QStringLiteral("%1"), QString::fromStdString(https_->base()))
                         .toStdString());
        auto window = make_window(format_iso_utc_offset(utc_now()));
        if (visible) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        }
        for (const QString& choice : choices) dialogs_->choices.push_back(choice);
        window->check_for_updates(true);
        // The postponed line is logged once the prompt has finally been turned down, so by then
        // the whole list of asked boxes is complete.
        QTRY_VERIFY_WITH_TIMEOUT(log_text(*window).contains("Update postponed: 9.9.9"), 10000);

        QStringList expected_kinds{"choose:Update available"};
        if (choices.contains("View release notes")) {
            // The notes open and the same prompt comes back.
            expected_kinds << "open_url:" + QString::fromStdString(https_->base()) + "/notes"
                           << "choose:Update available";
        }
        QCOMPARE(asked_kinds(), expected_kinds);
        const auto& prompt = dialogs_->asked.front();
        QCOMPARE(prompt.text, QStringLiteral("Corvane 9.9.9 is available."));
        QCOMPARE(prompt.detail, detail);
        QCOMPARE(prompt.buttons, buttons);
        // A prompt is attached to the window only when the window is visible, which is why one row
        // shows it.
        QCOMPARE(prompt.parent, visible ? window.get() : nullptr);
        QCOMPARE(button_text(*window), QStringLiteral("Install update (9.9.9)"));
        QVERIFY(installers().empty());
    }

    void long_manifest_texts_are_cut_in_the_prompt() {
        std::string summary;
        // Builds 200 items, each far beyond the limit and ending in a JSON line break followed by
        // text that looks like a log line. If the texts were not cut, those breaks would add lines
        // to the prompt and spoil the count below.
        for (int i = 0; i < 200; ++i) {
            summary += std::string(i == 0 ? "" : ", ") + "\"" + std::string(2000, 'w') +
                       "\\n[2026-01-01 00:00:00] x\"";
        }
        offer(NEWER, ", \"published_at\": \"" + std::string(100000, '7') + "\", \"summary\": [" +
                         summary + "]");
        auto window = make_window(format_iso_utc_offset(utc_now()));
        window->check_for_updates(true);
        QTRY_VERIFY_WITH_TIMEOUT(log_text(*window).contains("Update postponed: 9.9.9"), 10000);
        const QStringList lines = dialogs_->asked.front().detail.split(u'\n');
        // "Published", "What's new", 12 items, the rest counted, two blank lines, the notice.
        QCOMPARE(lines.size(), 18);
        // The ellipsis is part of the limit: 63 digits and the sign make 64 characters. In the
        // same way a summary item has 159 letters and the sign, 160 in all, or 162 with its dash
        // and space, which stays under the 170 checked at the end.
        QCOMPARE(lines.at(0), QStringLiteral("Published: ") + QString(63, u'7') + QChar(0x2026));
        QCOMPARE(lines.at(3), QStringLiteral("- ") + QString(159, u'w') + QChar(0x2026));
        QCOMPARE(lines.at(15), QStringLiteral("- … and 188 more in the release notes"));
        for (const QString& line : lines) QVERIFY2(line.size() <= 170, qPrintable(line.left(80)));
    }

    void an_interactive_check_can_be_cancelled() {
        config::Settings settings;
        settings.last_update_check_utc = format_iso_utc_offset(utc_now());
        config::save_settings(settings);
        auto owned = std::make_unique<testing::ScriptedDialogs>();
        testing::ScriptedDialogs& dialogs = *owned;
        // Set by hand because this slot does not use make_window(), and asked_kinds() reads
        // through the pointer.
        dialogs_ = owned.get();
        MainWindow window(false, std::nullopt, std::move(owned));
        hold_manifest_ = true;  // the server answers nothing until told
        window.check_for_updates(true);
        // Waits until the request has reached the server, so that the cancel meets a transfer in
        // progress and not a check that has yet to start.
        QTRY_COMPARE(manifest_hits_.load(), 1);
        QVERIFY(dialogs.wait_open);
        QCOMPARE(dialogs.asked.back().title, QStringLiteral("Checking for updates"));
        QCOMPARE(dialogs.asked.back().parent, &window);
        dialogs.press_cancel();
        // The server is still holding its answer here, so only the cancel can have ended the
        // check. The hold is lifted afterwards, which frees the waiting handler and lets the
        // second check through.
        QTRY_VERIFY_WITH_TIMEOUT(!window.updates().update_busy(), 5000);
        hold_manifest_ = false;
        QVERIFY(!dialogs.wait_open);
        QCOMPARE(asked_kinds(), QStringList{"wait:Checking for updates"});
        QVERIFY(log_text(window).contains("Update check cancelled."));
        QVERIFY(!log_text(window).contains("Update check failed"));
        QCOMPARE(button_text(window), QStringLiteral("Check for updates"));

        // The next check runs as usual and closes its notice when it ends.
        window.check_for_updates(true);
        QTRY_VERIFY_WITH_TIMEOUT(log_text(window).contains("Update postponed: 9.9.9"), 10000);
        QVERIFY(!dialogs.wait_open);
    }

    void request_while_pending_shows_the_prompt_without_a_check() {
        auto window = make_window(format_iso_utc_offset(utc_now()));
        window->check_for_updates(true);
        QTRY_VERIFY_WITH_TIMEOUT(log_text(*window).contains("Update postponed: 9.9.9"), 10000);
        const std::string recorded = window->settings().last_update_check_utc;
        dialogs_->asked.clear();

        // The click runs the whole prompt before it returns, since the dialogs answer at once. No
        // choice is left in the script, so the prompt counts as closed. An offer already known
        // needs neither a request nor a new check time.
        field<QPushButton>(*window, "update_button")->click();
        QCOMPARE(asked_kinds(), QStringList{"choose:Update available"});
        QCOMPARE(manifest_hits_.load(), 1);
        QCOMPARE(window->settings().last_update_check_utc, recorded);
    }

    void request_while_busy_does_nothing() {
        auto window = make_window(format_iso_utc_offset(utc_now()));
        hold_manifest_ = true;
        window->check_for_updates(true);
        QTRY_COMPARE(manifest_hits_.load(), 1);
        QCOMPARE(button_text(*window), QStringLiteral("Working..."));
        QCOMPARE(field<QAction>(*window, "tray_update")->text(),
                 QStringLiteral("Updates working..."));
        QVERIFY(!field<QPushButton>(*window, "update_button")->isEnabled());
        const std::string recorded = window->settings().last_update_check_utc;
        QTest::qWait(1100);  // a later request would record a later time

        // Both kinds of request are tried. Either one, if accepted, would show up as a later
        // recorded time, a second "Checking" line or a second hit.
        window->check_for_updates(true);
        window->check_for_updates(false);
        QCOMPARE(window->settings().last_update_check_utc, recorded);
        QCOMPARE(log_text(*window).count("Checking for updates..."), 1);
        hold_manifest_ = false;
        // Once released, the first check goes on to its prompt as usual, so the ignored requests
        // have not disturbed it.
        QTRY_VERIFY_WITH_TIMEOUT(log_text(*window).contains("Update postponed: 9.9.9"), 10000);
        QCOMPARE(manifest_hits_.load(), 1);
        QCOMPARE(asked_kinds(), QStringList{"choose:Update available"});
    }

    void cancelling_the_final_question_keeps_the_update_pending() {
        auto window = make_window(format_iso_utc_offset(utc_now()));
        dialogs_->answers = {QMessageBox::Cancel};
        // Called while the final question is open, so this check request arrives in the middle of
        // the hand-over, when the downloaded file must stay in place.
        dialogs_->on_question = [&window](const FakeDialogs::Asked&) {
            window->check_for_updates(false);
        };
        check_and_download(*window);
        QCOMPARE(asked_kinds(),
                 (QStringList{"choose:Update available", "question:Install update now?"}));
        const auto& question = dialogs_->asked.back();
        QCOMPARE(
            question.text,
            QStringLiteral("Corvane 9.9.9 was downloaded and verified.\n\nThe app will stop "
                           "monitoring, close, and launch " CORVANE_BUILD_WORDS(
                               "the Windows installer", "the installer") ".\n\nDo you "
                                                                         "want to continue now?"));
        QCOMPARE(question.default_button, QMessageBox::Yes);
        QCOMPARE(question.parent, nullptr);  // the window is hidden

        const auto files = installers();
        QCOMPARE(files.size(), std::size_t{1});
        QCOMPARE(files.front().filename().string(), std::string("Corvane-Setup-9.9.9.exe"));
        // Turning down the last question keeps the verified file on disk, complete and under a
        // name that carries the version.
        QCOMPARE(update::testing::read_file(files.front()), INSTALLER);
        const QString log = log_text(*window);
        QVERIFY(log.contains("Downloading update 9.9.9..."));
        QVERIFY(log.contains(QString::fromStdString("Update is ready but not installed yet: " +
                                                    files.front().string())));
        QCOMPARE(button_text(*window), QStringLiteral("Install update (9.9.9)"));
        // The code for an update exit must not be left behind, or a later ordinary exit would
        // report an update.
        QCOMPARE(window->exit_code(), APP_EXIT_OK);
        QVERIFY(!window->exit_allowed());
        // A check that came while the question was open neither ran nor took the file away.
        QCOMPARE(manifest_hits_.load(), 1);
    }

    // The download shows a wait notice whose Cancel stops the transfer half
    // way: no installer is left, not even a part of one or its folder, no box
    // comes, and the update stays offered.
    void cancel_stops_the_download_and_leaves_nothing() {
        auto window = make_window(format_iso_utc_offset(utc_now()));
        // Set before the check starts, so the transfer is sure to stop after its first 5 bytes and
        // the cancel finds it half done.
        hold_installer_ = true;
        dialogs_->choices = {QStringLiteral("Install update")};
        window->check_for_updates(true);
        QTRY_COMPARE_WITH_TIMEOUT(installer_hits_.load(), 1, 10000);
        QTRY_COMPARE(download_folders(), 1);  // where the first bytes went
        QVERIFY(dialogs_->wait_open);
        QCOMPARE(dialogs_->last_wait_title(), QStringLiteral("Downloading update"));
        QCOMPARE(dialogs_->waits.back().text,
                 QStringLiteral("Downloading and verifying Corvane 9.9.9\u2026"));
        QCOMPARE(button_text(*window), QStringLiteral("Working..."));

        dialogs_->press_cancel();
        // The server still holds the rest of the file, so the workflow has to end by the cancel
        // alone and not because the transfer finished.
        QTRY_VERIFY_WITH_TIMEOUT(!window->updates().update_busy(), 5000);
        hold_installer_ = false;
        QVERIFY(!dialogs_->wait_open);
        QVERIFY(installers().empty());
        // Checked besides installers(), which sees only files and would overlook an empty folder.
        QCOMPARE(download_folders(), 0);
        QCOMPARE(asked_kinds(), QStringList{"choose:Update available"});
        QVERIFY(log_text(*window).contains("Update download cancelled."));
        QVERIFY(!log_text(*window).contains("Update download failed"));
        QCOMPARE(button_text(*window), QStringLiteral("Install update (9.9.9)"));
    }

    void digest_mismatch_fails_the_download() {
        // Has the form of a SHA-256 value, 64 hexadecimal digits, but is not the digest of
        // INSTALLER. The offer and the prompt therefore go through, and the failure comes only
        // after the file has been downloaded.
        offer(NEWER, {}, std::string(64, 'a'));
        auto window = make_window(format_iso_utc_offset(utc_now()));
        dialogs_->choices = {QStringLiteral("Install update")};
        window->check_for_updates(true);
        // The two entries are the update prompt and the warning. The final question is never
        // reached.
        QTRY_VERIFY_WITH_TIMEOUT(dialogs_->asked.size() == 2, 10000);
        QCOMPARE(dialogs_->asked.back().kind, QStringLiteral("warning"));
        QCOMPARE(dialogs_->asked.back().title, QStringLiteral("Update download failed"));
        QVERIFY(
            log_text(*window).contains("Update download failed: " + dialogs_->asked.back().text));
        QVERIFY(installers().empty());
        QCOMPARE(button_text(*window), QStringLiteral("Install update (9.9.9)"));
    }

    void failed_launch_sets_the_exit_code_back() {
        auto window = make_window(format_iso_utc_offset(utc_now()));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The installer changes while the final question is open; the
        // hand-over hashes it again and refuses it.
        dialogs_->on_question = [this](const FakeDialogs::Asked&) {
            for (const auto& file : installers()) update::testing::write_file(file, "tampered");
        };
        dialogs_->answers = {QMessageBox::Yes};
        check_and_download(*window);
        // The hand-over runs on a thread of its own.
        QTRY_VERIFY_WITH_TIMEOUT(!window->updates().update_busy(), 10000);
        QCOMPARE(dialogs_->asked.back().kind, QStringLiteral("warning"));
        QCOMPARE(dialogs_->asked.back().title, QStringLiteral("Unable to launch installer"));
        QCOMPARE(dialogs_->asked.back().parent, window.get());
        // A failed launch leaves the app open: the exit code is back to normal, leaving is still
        // not allowed and the window is still shown.
        QCOMPARE(window->exit_code(), APP_EXIT_OK);
        QVERIFY(!window->exit_allowed());
        QVERIFY(window->isVisible());
        QVERIFY(log_text(*window).contains("Launching installer for update 9.9.9..."));
        // The reason is logged as an error, and the rejected file is gone.
        QVERIFY(log_text(*window).contains(
            "ERROR | Unable to launch installer: The downloaded installer did not match the "
            "published SHA-256 value."));
        QVERIFY(installers().empty());
        QVERIFY(!config::load_settings().settings.monitoring_enabled);
        QCOMPARE(button_text(*window), QStringLiteral("Install update (9.9.9)"));

        // A later exit is a plain one.
        dialogs_->on_question = {};
        dialogs_->answers = {QMessageBox::Yes};
        // Shows that the failed hand-over left nothing behind: the loop ends with the plain code,
        // neither the update code nor the 99 of a time-out.
        QCOMPARE(run_until_exit([&] { window->exit_app(); }), APP_EXIT_OK);
    }

    void hand_over_stops_the_work_first_data() {
        QTest::addColumn<QString>("engine_error");
        QTest::newRow("stops and closes") << QString();
        QTest::newRow("engine fails to stop") << QStringLiteral("engine stuck");
    }

    void hand_over_stops_the_work_first() {
        QFETCH(QString, engine_error);
        // A FakeShell records the stops and the closing and can be told to fail, so this order of
        // steps is tested without a real engine.
        testing::FakeShell shell;
        shell.record.monitoring_enabled = true;
        // Empty in the first row, which lets the stop succeed. In the second it is the error that
        // the engine's stop reports.
        shell.engine_stop_error = engine_error.toStdString();
        shell.fake_dialogs.choices = {QStringLiteral("Install update")};
        shell.fake_dialogs.answers = {QMessageBox::Yes};
        UpdatesWorkflow flow(shell);
        flow.check_for_updates(true);
        QTRY_VERIFY_WITH_TIMEOUT(shell.fake_dialogs.asked.size() >= 2, 10000);
        // The question is answered before the hand-over is over, so the results can be read only
        // once the workflow is idle again.
        QTRY_VERIFY(!flow.update_busy());
        // Picker and engine are each stopped once in both rows. What follows depends on the
        // engine: only a clean stop may close the app and turn monitoring off.
        QCOMPARE(shell.picker_stops, 1);
        QCOMPARE(shell.engine_stops, 1);
        if (engine_error.isEmpty()) {
            QVERIFY(shell.closed_for_exit);
            QCOMPARE(shell.exit_code, APP_EXIT_FOR_UPDATE);
            QVERIFY(!shell.record.monitoring_enabled);
            QVERIFY(!config::load_settings().settings.monitoring_enabled);
        } else {
            QVERIFY(!shell.closed_for_exit);
            QCOMPARE(shell.exit_code, APP_EXIT_OK);
            QCOMPARE(shell.fake_dialogs.asked.back().title,
                     QStringLiteral("Unable to launch installer"));
            QCOMPARE(shell.fake_dialogs.asked.back().text, engine_error);
            // The offer survives a failed stop, so the user can try again without another check.
            QCOMPARE(flow.pending_update()->version, NEWER);
        }
    }

    void confirmed_hand_over_ends_the_loop_with_23() {
        config::Settings settings;
        settings.monitoring_enabled = true;
        settings.last_update_check_utc = format_iso_utc_offset(utc_now());
        config::save_settings(settings);
        // A stand-in launcher, so the waiter has a second live process to wait for.
        QProcess launcher;
#ifdef _WIN32
        // Reads commands from its open input until killed; no child of its own.
        launcher.start(QStringLiteral("cmd"), {QStringLiteral("/k")});
#else
        // Long enough to outlive the checks below, yet it ends by itself if the test stops before
        // killing it.
        launcher.start(QStringLiteral("sleep"), {QStringLiteral("30")});
#endif
        QVERIFY(launcher.waitForStarted());
        auto dialogs = std::make_unique<FakeDialogs>();
        dialogs_ = dialogs.get();
        MainWindow window(false, launcher.processId(), std::move(dialogs));
        dialogs_->answers = {QMessageBox::Yes};
        dialogs_->choices = {QStringLiteral("Install update")};
        // The check, the download, both answers and the hand-over all run inside this loop. It
        // returns the update code only if the window closed itself for the update; a stall gives
        // 99.
        QCOMPARE(run_until_exit([&] { window.check_for_updates(true); }), APP_EXIT_FOR_UPDATE);
        QVERIFY(window.exit_allowed());
        QVERIFY(!field<QSystemTrayIcon>(window, "tray")->isVisible());
        QVERIFY(!config::load_settings().settings.monitoring_enabled);
        QVERIFY(log_text(window).contains("Launching installer for update 9.9.9..."));

        // The detached waiter holds this installer open and waits for both
        // processes. (A waiter caught between fork and exec of its sleep
        // shows twice, with the same list.)
        const auto files = installers();
        QCOMPARE(files.size(), std::size_t{1});
#ifdef _WIN32
        // Held with read sharing only: nobody can delete it meanwhile.
        std::error_code remove_error;
        // The error_code form reports the refusal instead of throwing, so the failed removal can
        // be checked as a result.
        QVERIFY(!fs::remove(files.front(), remove_error));
        QVERIFY(remove_error);
        QVERIFY(fs::exists(files.front()));
#else
        // Tells whether a process has the installer open, by reading where its /proc descriptors
        // point. A process that has ended, or whose descriptors may not be read, sets the error
        // and counts as not holding it.
        const auto holds_installer = [&files](const fs::path& process) {
            std::error_code error;
            for (const auto& fd : fs::directory_iterator(process / "fd", error)) {
                if (fs::read_symlink(fd.path(), error) == files.front()) return true;
            }
            return false;
        };
        std::vector<QStringList> waiters;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            QFile file(QString::fromStdString((entry.path() / "cmdline").string()));
            // Entries of /proc that are not processes have no cmdline and are passed over.
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QList<QByteArray> parts = file.readAll().split('\0');
            const auto name = parts.indexOf("corvane-installer-wait");
            // The name alone is not enough: a waiter from an earlier slot also waits for this
            // program and may still be there. Only one that holds this slot's installer counts.
            if (name < 0 || !holds_installer(entry.path())) continue;
            QStringList waiting;
            // The arguments after the name are the process ids. The command line ends in a zero
            // byte, so the split leaves an empty last part: "name\0100\0200\0" gives 100, 200 and
            // an empty text, which is dropped.
            for (auto index = name + 1; index < parts.size(); ++index) {
                if (!parts.at(index).isEmpty()) waiting << QString::fromLatin1(parts.at(index));
            }
            waiters.push_back(waiting);
        }
        QVERIFY(!waiters.empty());
        for (const QStringList& waiting : waiters) {
            // The order matters too: this program's id first, then the launcher's.
            QCOMPARE(waiting, (QStringList{QString::number(QCoreApplication::applicationPid()),
                                           QString::number(launcher.processId())}));
        }
#endif
        launcher.kill();
        launcher.waitForFinished();
    }
};

// Creates a full QApplication, which the windows, the tray icon and run_until_exit() need.
QTEST_MAIN(UpdatesWorkflowTest)
#include "updates_workflow_test.moc"
