#include <QPushButton>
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
                http::Client client;
                const auto consent = client.perform({"GET", start, {}, {}, {}});
                const auto answer =
                    client.perform({"GET", consent.header("Location").value_or(""), {}, {}, {}});
                client.perform({"GET", answer.header("Location").value_or(""), {}, {}, {}});
            } catch (...) {
                // The sign-in reports what went wrong.
            }
        });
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
        return std::make_unique<MainWindow>(false, std::nullopt, std::move(scripted));
    }

    static bool start_and_wait(MainWindow& window) {
        window.start_monitoring();
        if (!QTest::qWaitFor([&] { return !window.monitoring_start_in_progress(); }, 20000)) {
            return false;
        }
        return window.engine().running();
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
