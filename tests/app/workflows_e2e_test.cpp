#include <QPushButton>
#include <QTableWidget>
#include <QtTest>
#include <filesystem>
#include <thread>

#include "app/main_window.h"
#include "app/workflows/accounts.h"
#include "app_test_support.h"
#include "core/google/google_endpoints.h"
#include "core/google/token_store.h"
#include "core/net/http_client.h"
#include "emulator_sign_in.h"
#include "google_emulator.h"
#include "platform/utf8_path.h"
#include "scripted_dialogs.h"
#include "support/drive_tree.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scripted_browser.h"
#include "window_start.h"

using namespace corvane;
using namespace corvane::app;
using testing::field;

namespace {

constexpr const char* ACCOUNT_ID = "account-0e2e0024";
constexpr const char* EMAIL = "user@example.com";

}  // namespace

// The window's setup workflows with the program's own Drive client against
// the emulator, as a user goes through them between monitoring runs.
class WorkflowsEndToEndTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<testing::ScratchEnvironment> env_;
    std::unique_ptr<testing::ScopedVariable> data_home_;
    std::unique_ptr<testing::ScopedVariable> endpoint_;
    std::unique_ptr<testing::ScopedVariable> client_file_;
    std::unique_ptr<emulator::GoogleEmulator> google_;
    std::thread browser_;
    QString photos_;

    // Plays the browser off the GUI thread: the start address, the consent
    // page, and its answer back to the program's listener.
    void browse(const QUrl& url) {
        if (browser_.joinable()) browser_.join();
        browser_ = std::thread([start = url.toString().toStdString()] {
            try {
                testing::ScriptedBrowser().open(start);
            } catch (...) {
                // The sign-in reports what went wrong.
            }
        });
    }

    // The id of the one folder `name` directly inside `parent`, else "".
    std::string folder(const std::string& name, const std::string& parent) const {
        std::string found;
        int count = 0;
        const nlohmann::json state = google_->dump_state();
        for (const auto& item : state.at("items")) {
            if (item.at("name") == name && item.at("mimeType") == emulator::FOLDER_MIME_TYPE &&
                item.at("parents").size() == 1 && item.at("parents")[0] == parent) {
                found = item.at("id").get<std::string>();
                ++count;
            }
        }
        return count == 1 ? found : std::string();
    }
    // The hidden state: each local file is exactly one Drive file with its content.
    QString differences(const QString& local, const std::string& drive_folder) {
        if (drive_folder.empty()) return "no single Drive folder for " + local;
        QStringList lines;
        for (const auto& line :
             testing::drive_tree_differences(local.toStdString(), *google_, drive_folder)) {
            lines << QString::fromStdString(line);
        }
        return lines.join("; ");
    }
    int uploads() const {
        return google_->request_count("POST /upload/drive/v3/files") +
               google_->request_count("PATCH /upload/drive/v3/files/{id}");
    }
    static void write(const QString& path, const std::string& content) {
        testing::write_file(platform::path_from_utf8(path.toStdString()), content);
    }

    // One account mapping `photos_` to "Photos" under `destination`, signed in.
    void seed(const std::string& destination_id, const std::string& destination_name) {
        config::Settings record;
        record.accounts = {config::make_account_entry(
            EMAIL, std::string(ACCOUNT_ID),
            {config::make_source_entry(photos_.toStdString(), std::string("Photos"))},
            destination_id, destination_name)};
        record.active_account_id = ACCOUNT_ID;
        record.continuous_sync_defaults_applied = true;
        config::save_settings(record);
        write_token_file(config::token_path_for(ACCOUNT_ID),
                         testing::emulator_sign_in(google_->base_url()));
    }

    std::unique_ptr<MainWindow> make_window(testing::ScriptedDialogs*& dialogs) {
        auto scripted = std::make_unique<testing::ScriptedDialogs>();
        dialogs = scripted.get();
        scripted->browser = [this](const QUrl& url) { browse(url); };
        auto window = std::make_unique<MainWindow>(false, std::nullopt, std::move(scripted));
        testing::wait_until_started(*window);
        return window;
    }

    static bool start_and_wait(MainWindow& window) {
        window.start_monitoring();
        if (!QTest::qWaitFor([&] { return !window.monitoring_start_in_progress(); }, 20000)) {
            return false;
        }
        return window.engine().running();
    }
    // Starts monitoring, lets the queue drain (the retry button spares the
    // settle time) and stops again.
    static bool run_once(MainWindow& window) {
        // A mapping change clears its files' history on a thread of its own first.
        if (!QTest::qWaitFor([&] { return !window.work_in_progress(); }, 20000)) return false;
        if (!start_and_wait(window)) return false;
        auto database = window.engine().database();
        // The status counts the queue on a thread of its own before Retry is enabled.
        auto* retry = field<QPushButton>(window, "retry_button");
        window.refresh_status();
        static_cast<void>(QTest::qWaitFor(
            [&] { return retry->isEnabled() || database->pending_count() == 0; }, 5000));
        retry->click();
        const bool drained = QTest::qWaitFor([&] { return database->pending_count() == 0; }, 30000);
        testing::stop_and_wait(window);
        return drained;
    }

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void init() {
        env_ = std::make_unique<testing::ScratchEnvironment>();
        data_home_ = std::make_unique<testing::ScopedVariable>(
            "XDG_DATA_HOME", env_->path(QStringLiteral("data")).toStdString());
        google_ = std::make_unique<emulator::GoogleEmulator>();
        google_->start();
        google_->register_client(testing::E2E_CLIENT_ID, testing::E2E_CLIENT_SECRET);
        endpoint_ = std::make_unique<testing::ScopedVariable>(
            std::string(google::ENDPOINT_OVERRIDE_VARIABLE), google_->base_url());
        const std::string file = env_->path(QStringLiteral("client.json")).toStdString();
        testing::write_file(platform::path_from_utf8(file),
                            nlohmann::json{{"installed",
                                            {{"client_id", testing::E2E_CLIENT_ID},
                                             {"client_secret", testing::E2E_CLIENT_SECRET}}}}
                                .dump());
        client_file_ =
            std::make_unique<testing::ScopedVariable>(AccountsWorkflow::CLIENT_FILE_VARIABLE, file);
        photos_ = env_->path(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(photos_));
    }
    void cleanup() {
        if (browser_.joinable()) browser_.join();
        google_.reset();
        client_file_.reset();
        endpoint_.reset();
        data_home_.reset();
        env_.reset();
    }

    // The disconnect box says to sign in again and choose a destination:
    // choosing the same folder again keeps the history, so nothing uploads twice.
    void disconnect_reconnect_and_the_same_destination_upload_nothing_again() {
        const std::string backup = google_->add_folder("Corvane Backup");
        seed(backup, "Corvane Backup");
        write(photos_ + "/a.txt", "first");
        write(photos_ + "/sub/b.txt", "second");
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QVERIFY(run_once(*window));
        QCOMPARE(differences(photos_, folder("Photos", backup)), QString());

        dialogs->answers = {QMessageBox::Yes};
        window->disconnect_drive();
        QTRY_VERIFY_WITH_TIMEOUT(!window->work_in_progress(), 20000);
        QVERIFY(window->settings().accounts.front().drive_folder_id.empty());
        window->reconnect_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        dialogs->texts = {QStringLiteral("Corvane Backup")};
        window->create_destination();
        QTRY_VERIFY_WITH_TIMEOUT(!window->work_in_progress(), 20000);
        QCOMPARE(window->settings().accounts.front().drive_folder_id, backup);
        QVERIFY2(dialogs->boxes() ==
                     (QStringList{"Disconnect selected Google account?", "Drive folder created"}),
                 qPrintable(dialogs->boxes().join(", ")));

        const int before = uploads();
        QVERIFY(run_once(*window));
        QCOMPARE(uploads(), before);
        QCOMPARE(differences(photos_, folder("Photos", backup)), QString());
    }

    // After a reset of the history (a new destination, a new mapping path, a
    // removed inner mapping), a file without a file map row takes over the
    // file of its name that this program made in its Drive folder, so
    // changing away and back leaves one Drive file per local file everywhere.
    void a_history_reset_takes_over_the_files_already_in_drive_data() {
        QTest::addColumn<int>("change");
        QTest::newRow("new destination") << 0;
        QTest::newRow("new mapping path") << 1;
        QTest::newRow("removed inner mapping") << 2;
    }
    void a_history_reset_takes_over_the_files_already_in_drive() {
        QFETCH(int, change);
        const std::string backup = google_->add_folder("Corvane Backup");
        seed(backup, "Corvane Backup");
        write(photos_ + "/a.txt", "first");
        write(photos_ + "/sub/b.txt", "second");
        const QString sub = photos_ + "/sub";
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QVERIFY(run_once(*window));
        const std::string photos_folder = folder("Photos", backup);
        QCOMPARE(differences(photos_, photos_folder), QString());
        auto* table = field<QTableWidget>(*window, "source_table");

        // Away: the files go to another place, as new files there.
        if (change == 0) {
            dialogs->texts = {QStringLiteral("Elsewhere")};
            window->create_destination();
            QTRY_VERIFY_WITH_TIMEOUT(!window->work_in_progress(), 20000);
        } else if (change == 1) {
            table->selectRow(0);
            dialogs->texts = {QStringLiteral("Pictures")};
            window->edit_source();
        } else {
            dialogs->folders = {sub};
            dialogs->texts = {QStringLiteral("Inner")};
            window->add_source();
        }
        QCOMPARE(dialogs->boxes().filter("Unable").size(), 0);
        QVERIFY(run_once(*window));
        if (change == 0) {
            QCOMPARE(differences(
                         photos_,
                         folder("Photos", folder("Elsewhere", emulator::GoogleEmulator::ROOT_ID))),
                     QString());
        } else if (change == 1) {
            QCOMPARE(differences(photos_, folder("Pictures", backup)), QString());
        } else {
            QCOMPARE(differences(sub, folder("Inner", backup)), QString());
        }

        // Back: the files find their earlier Drive copies again.
        if (change == 0) {
            dialogs->texts = {QStringLiteral("Corvane Backup")};
            window->create_destination();
            QTRY_VERIFY_WITH_TIMEOUT(!window->work_in_progress(), 20000);
        } else if (change == 1) {
            table->selectRow(0);
            dialogs->texts = {QStringLiteral("Photos")};
            window->edit_source();
        } else {
            table->selectRow(1);
            window->remove_source();
        }
        QCOMPARE(window->settings().accounts.front().source_folders.size(), std::size_t(1));
        QVERIFY(run_once(*window));
        QCOMPARE(differences(photos_, photos_folder), QString());
    }

    // An account removed and added again starts without history; its files
    // still find the copies that the program made before.
    void an_account_added_again_takes_over_its_files() {
        const std::string backup = google_->add_folder("Corvane Backup");
        seed(backup, "Corvane Backup");
        write(photos_ + "/a.txt", "first");
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QVERIFY(run_once(*window));

        dialogs->answers = {QMessageBox::Yes};
        window->remove_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->work_in_progress(), 20000);
        QVERIFY(window->settings().accounts.empty());
        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        QCOMPARE(window->settings().accounts.size(), std::size_t(1));
        dialogs->texts = {QStringLiteral("Corvane Backup"), QStringLiteral("Photos")};
        window->create_destination();
        QTRY_VERIFY_WITH_TIMEOUT(!window->work_in_progress(), 20000);
        dialogs->folders = {photos_};
        window->add_source();
        QCOMPARE(window->settings().accounts.front().source_folders.size(), std::size_t(1));
        QVERIFY(run_once(*window));
        QCOMPARE(differences(photos_, folder("Photos", backup)), QString());
    }

    // Drive does not know the destination (deleted for good, another
    // account's, or a new emulator): the start names the folder and the way on.
    void a_destination_that_drive_no_longer_has_is_named() {
        seed("1WNN4uQgoneFolder", "Corvane Backup");
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QVERIFY(!start_and_wait(*window));
        QCOMPARE(dialogs->boxes(), QStringList{"Cannot start monitoring"});
        QCOMPARE(dialogs->last("warning")->text,
                 QStringLiteral("Google Drive no longer has the destination folder \"Corvane "
                                "Backup\" of user@example.com, or this account cannot see it. "
                                "Select the account and use Choose Drive folder or Create Drive "
                                "folder to set its destination again.\n\nNothing was removed. "
                                "Check the connection, then try Start monitoring again."));
    }
};

QTEST_MAIN(WorkflowsEndToEndTest)
#include "workflows_e2e_test.moc"
