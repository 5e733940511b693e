#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QtTest>

#include "app/main_window.h"
#include "app/workflows/destination.h"
#include "app_test_support.h"
#include "core/database.h"
#include "core/google_endpoints.h"
#include "fake_account_client.h"
#include "google_emulator.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/headless_chromium.h"

using namespace corvane;
using namespace corvane::app;
using testing::field;

namespace {

// Hands every opened address to a real browser.
class BrowserDialogs : public testing::FakeDialogs {
public:
    explicit BrowserDialogs(testing::HeadlessChromium& browser) : browser_(browser) {}
    bool open_url(const QUrl& url) override {
        FakeDialogs::open_url(url);
        browser_.open(url.toString().toStdString());
        return true;
    }

private:
    testing::HeadlessChromium& browser_;
};

}  // namespace

class DestinationE2eTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    // The window's picker page, in a real browser, against the emulator's
    // stand-in Picker: the folder picked there becomes the destination.
    void a_folder_picked_in_the_browser_becomes_the_destination() {
        const std::string chromium = testing::find_chromium();
        if (chromium.empty()) QSKIP("chromium is not installed");
        emulator::GoogleEmulator google;
        google.start();
        testing::ScopedVariable endpoint(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                         google.base_url());
        google.add_folder("Other");
        const std::string folder = google.add_folder("Backups <2024> & more");
        google.set_picker_result("picked", folder);

        config::reset_app_paths_for_tests();
        config::Settings record;
        record.accounts.push_back(
            config::make_account_entry("a@example.com", "account-e2e00001", {}, "old", "Old"));
        record.active_account_id = "account-e2e00001";
        record.continuous_sync_defaults_applied = true;
        record.picker_api_key = "test-key";
        record.google_project_number = "246813579";
        config::save_settings(record);
        {
            SyncDatabase database(config::database_path());
            database.mark_uploaded("account-e2e00001", "C:\\Data\\a.txt", "drive-file", 1.0, 5);
        }

        testing::TemporaryFolder scratch;
        testing::HeadlessChromium browser(chromium, scratch.path() / "profile",
                                          scratch.path() / "dom.html");
        testing::FakeAccounts fakes;
        auto window = std::make_unique<MainWindow>(
            false, std::nullopt, std::make_unique<BrowserDialogs>(browser), fakes.factory());
        window->choose_destination();
        QVERIFY(window->destination().picker_session());

        const auto& account = window->settings().accounts.front();
        // Chromium starting and the page loading take their time; the poll's
        // part, from the post to the applied destination, is what is timed.
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session() ||
                                     window->destination().picker_session()->finished(),
                                 60000);
        QElapsedTimer since_post;
        since_post.start();
        QTRY_COMPARE_WITH_TIMEOUT(account.drive_folder_id, folder, 1500);
        qInfo("applied %lld ms after the post was seen",
              static_cast<long long>(since_post.elapsed()));

        QCOMPARE(account.drive_folder_name, std::string("Backups <2024> & more"));
        QCOMPARE(config::load_settings().settings.accounts.front().drive_folder_id, folder);
        QVERIFY(field<QLabel>(*window, "destination_label")
                    ->text()
                    .contains(QStringLiteral("Backups <2024> & more")));
        QVERIFY(!SyncDatabase(config::database_path())
                     .mapped_file("account-e2e00001", "C:\\Data\\a.txt"));
        const std::string document = browser.document(std::chrono::seconds(60));
        QVERIFY2(document.find("Folder selected. You can close this tab.") != std::string::npos,
                 document.c_str());
        QCOMPARE(google.request_count("GET /js/api.js"), 1);
    }
};

QTEST_MAIN(DestinationE2eTest)
#include "destination_e2e_test.moc"
