#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QUrlQuery>
#include <QtTest>

#include "app/main_window.h"
#include "app/workflows/destination.h"
#include "app_test_support.h"
#include "core/base/iso_time.h"
#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"
#include "core/google/token_store.h"
#include "core/net/http_client.h"
#include "core/sync/database.h"
#include "emulator_sign_in.h"
#include "google_emulator.h"
#include "platform/utf8_path.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/headless_chromium.h"
#include "window_start.h"

using namespace corvane;
using namespace corvane::app;
using testing::field;

namespace {

constexpr const char* ACCOUNT_ID = "account-e2e00001";

// Answers the folder name question; hands every opened address to a real browser.
class BrowserDialogs : public testing::FakeDialogs {
public:
    // Keeps a reference, so the browser must outlive the window that owns these dialogs.
    explicit BrowserDialogs(testing::HeadlessChromium& browser) : browser_(browser) {}
    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& text) override {
        // Called to record the question; its answer, which stands for a cancelled dialog, is
        // ignored.
        FakeDialogs::get_text(parent, title, label, text);
        // The spaces around the name are deliberate: the folder is later expected as plain
        // "Backup".
        return QStringLiteral(" Backup ");
    }
    bool open_url(const QUrl& url) override {
        FakeDialogs::open_url(url);
        browser_.open(url.toString().toStdString());
        return true;
    }

private:
    testing::HeadlessChromium& browser_;
};

bool q_contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

class DestinationE2eTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;

private slots:
    // By default Qt quits the application once its last window closes, which must not happen in
    // the middle of a run.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    // With the real Drive client against the emulator: a folder created in My
    // Drive becomes the destination, then the window's picker page, in a real
    // browser against the emulator's stand-in Picker, replaces it with the
    // folder picked there.
    void create_then_pick_in_the_browser() {
        const std::string chromium = testing::find_chromium();
        if (chromium.empty()) QSKIP("chromium is not installed");
        emulator::GoogleEmulator google;
        google.start();
        // Set before the window is built, so that its requests go to the emulator, and restored
        // when the test function ends.
        testing::ScopedVariable endpoint(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                         google.base_url());
        google.add_folder("Other");
        // The markup characters show whether the name survives the picker page, the settings and
        // the label unaltered.
        const std::string folder = google.add_folder("Backups <2024> & more");
        google.set_picker_result("picked", folder);

        config::reset_app_paths_for_tests();
        config::Settings record;
        record.accounts.push_back(
            config::make_account_entry("user@example.com", ACCOUNT_ID, {}, "old", "Old"));
        record.active_account_id = ACCOUNT_ID;
        record.continuous_sync_defaults_applied = true;
        record.picker_api_key = "test-key";
        config::save_settings(record);  // the project number comes from the client id
        corvane::testing::write_file(
            platform::path_from_utf8(config::token_path_for(ACCOUNT_ID)),
            credentials_to_json(testing::emulator_sign_in(google.base_url())).dump(2));
        {
            // An upload recorded for the old destination, which must be forgotten once the
            // destination changes. The block closes the database before the window starts.
            SyncDatabase database(config::database_path());
            database.mark_uploaded(ACCOUNT_ID, "C:\\Data\\a.txt", "drive-file", 1.0, 5);
        }

        testing::TemporaryFolder scratch;
        // Declared before the window so that it is destroyed after it; the dialogs inside the
        // window refer to this browser.
        testing::HeadlessChromium browser(chromium, scratch.path() / "profile",
                                          scratch.path() / "dom.html");
        auto dialogs = std::make_unique<BrowserDialogs>(browser);
        // Ownership moves to the window on the next line; this reference stays usable as long as
        // the window exists.
        const BrowserDialogs& asked = *dialogs;
        auto window = std::make_unique<MainWindow>(false, std::nullopt, std::move(dialogs));
        testing::wait_until_started(*window);
        // A reference, so the comparisons below read the account's current values after each
        // change.
        const auto& account = window->settings().accounts.front();

        window->create_destination();
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().busy(), 20000);
        const nlohmann::json state = google.dump_state();
        std::string backup_id;
        // The emulator chose the new folder's id, so it is looked up by name.
        for (const auto& item : state.at("items")) {
            if (item.at("name") == "Backup") backup_id = item.at("id").get<std::string>();
        }
        QVERIFY(!backup_id.empty());
        QCOMPARE(account.drive_folder_id, backup_id);
        QCOMPARE(account.drive_folder_name, std::string("Backup"));
        {
            SyncDatabase database(config::database_path());
            QVERIFY(!database.mapped_file(ACCOUNT_ID, "C:\\Data\\a.txt"));
            // The first record is gone, so a second one is planted to see whether picking a folder
            // clears it too.
            database.mark_uploaded(ACCOUNT_ID, "C:\\Data\\b.txt", "drive-file", 1.0, 5);
        }

        window->choose_destination();
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().busy(), 20000);
        // The task is idle again, yet the session must be open, since it now waits for the
        // browser. On failure the last dialog's text tells why.
        QVERIFY2(window->destination().picker_session(),
                 qPrintable(asked.asked.empty() ? QString() : asked.asked.back().text));
        QVERIFY(q_contains(window->destination().picker_session()->_page(),
                           R"("projectNumber":"246813579")"));

        // Chromium starting and the page loading take their time; the poll's
        // part, from the post to the applied destination, is what is timed.
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session() ||
                                     window->destination().picker_session()->finished(),
                                 60000);
        QElapsedTimer since_post;
        since_post.start();
        // The short limit is part of the test: once the choice is posted, the window must apply it
        // within 1.5 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(account.drive_folder_id, folder, 1500);
        qInfo("applied %lld ms after the post was seen",
              static_cast<long long>(since_post.elapsed()));

        QCOMPARE(account.drive_folder_name, std::string("Backups <2024> & more"));
        // Read back from disk, so the choice is known to be saved and not just held in the window.
        QCOMPARE(config::load_settings().settings.accounts.front().drive_folder_id, folder);
        QVERIFY(field<QLabel>(*window, "destination_label")
                    ->text()
                    .contains(QStringLiteral("Backups <2024> & more")));
        QVERIFY(!SyncDatabase(config::database_path()).mapped_file(ACCOUNT_ID, "C:\\Data\\b.txt"));
        const std::string document = browser.document(std::chrono::seconds(60));
        QVERIFY2(document.find("Folder selected. You can close this tab.") != std::string::npos,
                 document.c_str());
        // The page loaded the picker script from the emulator, and did so once.
        QCOMPARE(google.request_count("GET /js/api.js"), 1);
    }
};

QTEST_MAIN(DestinationE2eTest)
#include "destination_e2e_test.moc"
