/*
 * Drives the window's add, reconnect and reset actions against a local Google emulator, with
 * scripted dialogs and a scripted browser in place of the user. A test first seeds settings, token
 * files or emulator faults, then makes the window, starts an action and waits until no sign-in is
 * in progress. It then compares the boxes shown, the accounts, the token files on disk and, in
 * places, the emulator's request counts. What the window should find at start-up has to be written
 * before make_window, which returns only once the window has started.
 */
#include <QComboBox>
#include <QLabel>
#include <QThread>
#include <QtTest>
#include <filesystem>
#include <thread>

#include "app/main_window.h"
#include "app/workflows/accounts.h"
#include "app/workflows/destination.h"
#include "app_test_support.h"
#include "core/base/iso_time.h"
#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"
#include "core/google/token_store.h"
#include "emulator_sign_in.h"
#include "google_emulator.h"
#include "platform/utf8_path.h"
#include "scripted_dialogs.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scripted_browser.h"
#include "window_start.h"

using namespace corvane;
using namespace corvane::app;

namespace {

// The emulator's registration, client.json and the seeded sign-ins all use this one pair, so a
// change here reaches all three.
constexpr const char* CLIENT_ID = "100000000001-window.apps.googleusercontent.com";
constexpr const char* CLIENT_SECRET = "window-secret";

// The error_code overload turns a missing folder into an empty list instead of an exception, so
// "no token file" holds whether or not the folder was ever created. The order is unspecified,
// which does not matter while the tests expect one file at most.
QStringList token_files() {
    QStringList names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             platform::path_from_utf8(config::tokens_dir()), error)) {
        names << QString::fromStdString(platform::path_to_utf8(entry.path().filename()));
    }
    return names;
}

}  // namespace

// "Add Google account" in the window, signed in through the emulator's
// consent page the way run.sh sets it up.
class AccountsSignInTest : public QObject {
    Q_OBJECT
private:
    // Held by pointer so that each test gets new objects from init and cleanup can end them in a
    // chosen order.
    std::unique_ptr<testing::ScratchEnvironment> env_;
    std::unique_ptr<testing::ScopedVariable> data_home_;
    std::unique_ptr<testing::ScopedVariable> endpoint_;
    std::unique_ptr<testing::ScopedVariable> client_file_;
    std::unique_ptr<emulator::GoogleEmulator> google_;
    std::thread browser_;

    // Plays the browser off the GUI thread, as the opened browser would be.
    void browse(const QUrl& url) {
        // Assigning to a thread that is still joinable would terminate the process, so an earlier
        // round is joined first. The new thread gets its own copy of the address, since the
        // reference may not outlive this call.
        if (browser_.joinable()) browser_.join();
        browser_ = std::thread([start = url.toString().toStdString()] { follow(start); });
    }
    // The browser's part on the calling thread; false when the sign-in was
    // no longer listening.
    static bool follow(const std::string& start) {
        // An exception that left the thread function would end the whole test program.
        try {
            testing::ScriptedBrowser().open(start);
            return true;
        } catch (...) {
            // The sign-in reports what went wrong.
            return false;
        }
    }

    // The window takes ownership of the dialogs, and the caller gets a plain pointer to script and
    // inspect them. That pointer is good only as long as the returned window lives.
    std::unique_ptr<MainWindow> make_window(testing::ScriptedDialogs*& dialogs) {
        auto scripted = std::make_unique<testing::ScriptedDialogs>();
        dialogs = scripted.get();
        auto window = std::make_unique<MainWindow>(false, std::nullopt, std::move(scripted));
        testing::wait_until_started(*window);
        return window;
    }

private slots:
    void init() {
        env_ = std::make_unique<testing::ScratchEnvironment>();
        data_home_ = std::make_unique<testing::ScopedVariable>(
            "XDG_DATA_HOME", env_->path(QStringLiteral("data")).toStdString());
        google_ = std::make_unique<emulator::GoogleEmulator>();
        // The emulator has to be running before its base_url goes into the override variable
        // below.
        google_->start();
        google_->register_client(CLIENT_ID, CLIENT_SECRET);
        endpoint_ = std::make_unique<testing::ScopedVariable>(
            std::string(google::ENDPOINT_OVERRIDE_VARIABLE), google_->base_url());
        const std::string file = env_->path(QStringLiteral("client.json")).toStdString();
        // The nested braces build {"installed": {"client_id": ..., "client_secret": ...}}, the
        // form in which Google hands out desktop clients.
        testing::write_file(
            platform::path_from_utf8(file),
            nlohmann::json{
                {"installed", {{"client_id", CLIENT_ID}, {"client_secret", CLIENT_SECRET}}}}
                .dump());
        client_file_ =
            std::make_unique<testing::ScopedVariable>(AccountsWorkflow::CLIENT_FILE_VARIABLE, file);
    }
    void cleanup() {
        // The browser thread may still be talking to the emulator, so it is joined before the
        // emulator goes. The scratch folder goes last, because the variables reset before it name
        // paths inside it.
        if (browser_.joinable()) browser_.join();
        google_.reset();
        client_file_.reset();
        endpoint_.reset();
        data_home_.reset();
        env_.reset();
    }

    void adds_an_account_through_the_consent_page() {
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        dialogs->browser = [this](const QUrl& url) { browse(url); };

        window->add_account();
        // add_account returns while the sign-in is still running, so the wait dialog can be
        // checked here and again after the end.
        QVERIFY(dialogs->wait_open);
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        QVERIFY(!dialogs->wait_open);
        QVERIFY(dialogs->boxes().isEmpty());
        // The browser was opened once, from the GUI thread, at a loopback address.
        QCOMPARE(dialogs->last("open_url")->title.left(17), QStringLiteral("http://127.0.0.1:"));
        QVERIFY(!dialogs->opened_off_gui_thread);
        // One request to the consent page shows that the browser was not sent there twice.
        QCOMPARE(google_->request_count("GET /o/oauth2/auth"), 1);

        QCOMPARE(window->settings().accounts.size(), std::size_t(1));
        const auto& added = window->settings().accounts.front();
        QCOMPARE(added.label, std::string("user@example.com"));
        QCOMPARE(window->settings().active_account_id, added.id);
        QCOMPARE(token_files(), QStringList{QString::fromStdString(added.id + ".json")});
        QCOMPARE(testing::field<QComboBox>(*window, "account_selector")->itemText(0),
                 QStringLiteral("user@example.com - Connected"));
        // Loading the settings again proves that the account reached the disk and not only the
        // window's memory.
        QCOMPARE(config::load_settings().settings.accounts.front().id, added.id);
    }

    void an_address_saved_in_other_letter_case_leaves_no_token_file() {
        config::Settings record;
        record.accounts = {
            config::make_account_entry("user@example.com", std::string("account-0000aaaa"))};
        config::save_settings(record);
        google_->set_identity("User@Example.COM", "Emulated User");
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        dialogs->browser = [this](const QUrl& url) { browse(url); };

        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        QCOMPARE(dialogs->boxes(), QStringList{"Already added"});
        QCOMPARE(dialogs->last("information")->text,
                 QStringLiteral("User@Example.COM is already saved in the app."));
        QCOMPARE(window->settings().accounts.size(), std::size_t(1));
        // The seeded record names no active account, yet the saved one is active at the end.
        QCOMPARE(window->settings().active_account_id, std::string("account-0000aaaa"));
        QVERIFY(token_files().isEmpty());
    }

    // A leftover sign-in of the older single-account layout.
    void a_leftover_token_json_is_taken_over_without_the_browser() {
        // The sign-in lies at the old single path and is still valid, so the add can use it
        // without a consent page. No browser is scripted for that reason.
        write_token_file(
            config::token_path(),
            testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET}));
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);

        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        QVERIFY(dialogs->last("open_url") == nullptr);
        QCOMPARE(window->settings().accounts.size(), std::size_t(1));
        const std::string id = window->settings().accounts.front().id;
        // The sign-in has moved: it now lies under the new account's id, and the old path is
        // empty.
        QCOMPARE(token_files(), QStringList{QString::fromStdString(id + ".json")});
        QVERIFY(!QFile::exists(QString::fromStdString(config::token_path())));
    }

    // The saved account's sign-in waits in token.json (its restore failed at
    // start-up); adding the same address takes it over, then finds it saved.
    void a_leftover_token_json_of_the_same_address_goes_back_to_its_account() {
        config::Settings record;
        record.accounts = {
            config::make_account_entry("user@example.com", std::string("account-0000aaaa"))};
        config::save_settings(record);
        Credentials stale =
            testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET});
        // An expiry one hour back forces a renewal through POST /token, which the fault below
        // answers with 500. The restore at start-up therefore fails and token.json stays where it
        // is.
        stale.expiry = utc_now() - std::chrono::hours(1);
        write_token_file(config::token_path(), stale);
        emulator::Fault fault;
        fault.method = "POST";
        fault.path = "/token";
        // High enough to outlast repeated attempts; a small count would be used up and a later
        // attempt would succeed.
        fault.count = 100;
        fault.status = 500;
        google_->inject_fault(fault);
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QVERIFY(QFile::exists(QString::fromStdString(config::token_path())));
        // Cleared only after the window has started, so that start-up fails and the add that
        // follows succeeds.
        google_->clear_faults();

        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        QCOMPARE(dialogs->boxes(), QStringList{"Already added"});
        // Although the box reports a duplicate, the sign-in is kept, under the id of the account
        // that was already saved.
        QCOMPARE(token_files(), QStringList{"account-0000aaaa.json"});
    }

    // The fault stays in force through the whole test, so start-up and the add both fail to renew.
    // A failed add must not cost the user the only copy of the sign-in.
    void a_failed_add_keeps_the_leftover_token_json() {
        Credentials stale =
            testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET});
        stale.expiry = utc_now() - std::chrono::hours(1);
        write_token_file(config::token_path(), stale);
        // Google cannot renew it right now: the add fails.
        emulator::Fault fault;
        fault.method = "POST";
        fault.path = "/token";
        fault.count = 100;
        fault.status = 500;
        google_->inject_fault(fault);
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);

        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 30000);
        QCOMPARE(dialogs->boxes(), QStringList{"Google Drive connection failed"});
        QVERIFY(window->settings().accounts.empty());
        // The sign-in that the older layout kept is still there for a later try.
        QVERIFY(QFile::exists(QString::fromStdString(config::token_path())));
        // No half-finished account file may remain beside token.json.
        QVERIFY(token_files().isEmpty());
    }

    // Google is answering nothing but 503 to the identity request.
    void fail_identity(int count) {
        emulator::Fault fault;
        fault.method = "GET";
        fault.path = "/drive/v3/about";
        // The count picks the case: 1 lets a repeated request succeed, while 100 outlasts the
        // repeats and makes the identity unreadable.
        fault.count = count;
        fault.status = 503;
        google_->inject_fault(fault);
    }
    // Qt Test runs private slots that return void and take no parameters. This helper and its
    // neighbours have a result or a parameter, so they are not run as tests; one with neither
    // would be.
    QByteArray activity() const {
        return testing::read_file(QDir(env_->app_dir()).filePath(QStringLiteral("activity.log")));
    }
    // Saves the account without a token file, so it starts signed out unless the test also writes
    // one for the same id. Call it before make_window.
    void seed_saved(const std::string& label) {
        config::Settings record;
        record.accounts = {config::make_account_entry(label, std::string("account-0000aaaa"))};
        record.active_account_id = "account-0000aaaa";
        config::save_settings(record);
    }
    QString selector_text(MainWindow& window) {
        return testing::field<QComboBox>(window, "account_selector")->itemText(0);
    }

    // An identity request that fails once is asked again; one that keeps
    // failing adds no nameless account and leaves no token file.
    void add_needs_the_identity() {
        seed_saved("user@example.com");
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        dialogs->browser = [this](const QUrl& url) { browse(url); };

        // The single 503 is used up by the first request and the repeat gets the address. Only
        // with the address can the add find the duplicate, so the "Already added" box proves the
        // repeat.
        fail_identity(1);
        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        QCOMPARE(dialogs->boxes(), QStringList{"Already added"});

        fail_identity(100);
        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        // The dialogs keep their boxes for the whole test, so the first add's box is still at the
        // front of the list.
        QCOMPARE(dialogs->boxes(),
                 (QStringList{"Already added", "Google Drive connection failed"}));
        QCOMPARE(dialogs->last("critical")->text,
                 QStringLiteral("Google Drive did not say which Google account signed in, so no "
                                "account was added. Try Add Google account again in a moment."));
        QCOMPARE(window->settings().accounts.size(), std::size_t(1));
        QCOMPARE(config::load_settings().settings.accounts.size(), std::size_t(1));
        // Both adds went through the browser and obtained a sign-in, yet neither may leave a file.
        QVERIFY(token_files().isEmpty());
    }

    // Add took over the older layout's token.json, then could not read whose
    // it is: no account, and the sign-in waits in token.json again.
    void add_with_an_unread_identity_gives_token_json_back() {
        const Credentials leftover =
            testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET});
        write_token_file(config::token_path(), leftover);
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);

        // Set once the window is up, so that it meets the add's own identity request.
        fail_identity(100);
        window->add_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        // The leftover sign-in was usable, so the failure comes from the identity request alone
        // and not from a consent page.
        QVERIFY(dialogs->last("open_url") == nullptr);
        QCOMPARE(dialogs->boxes(), QStringList{"Google Drive connection failed"});
        QVERIFY2(dialogs->last("critical")
                     ->text.startsWith(
                         QStringLiteral("Google Drive did not say which Google account signed in")),
                 qPrintable(dialogs->last("critical")->text));
        QVERIFY(window->settings().accounts.empty());
        QVERIFY(token_files().isEmpty());
        QVERIFY(QFile::exists(QString::fromStdString(config::token_path())));
        // Comparing the refresh token shows that the same sign-in came back, not just a file of
        // that name.
        QCOMPARE(read_token_file(config::token_path()).refresh_token, leftover.refresh_token);
    }

    // Reconnect through the browser while the identity cannot be read: the
    // account keeps its label and the new sign-in.
    void reconnect_keeps_the_label_when_the_identity_is_unread() {
        seed_saved("user@example.com");
        // Stays in force for start-up and reconnect alike, so the address is never read in this
        // test.
        fail_identity(100);
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        dialogs->browser = [this](const QUrl& url) { browse(url); };

        window->reconnect_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        // On failure the message names the boxes and, if there was one, the critical text. The
        // pointer is tested first because last returns null when no such dialog was shown.
        QVERIFY2(dialogs->boxes().isEmpty(),
                 qPrintable(dialogs->boxes().join(", ") +
                            (dialogs->last("critical") ? dialogs->last("critical")->text : "")));
        QCOMPARE(window->settings().accounts.front().label, std::string("user@example.com"));
        QCOMPARE(selector_text(*window), QStringLiteral("user@example.com - Connected"));
        // The new sign-in is stored under the existing id, so the reconnect made no second
        // account.
        QCOMPARE(token_files(), QStringList{"account-0000aaaa.json"});
        QVERIFY(activity().contains("] Reconnected Google account: user@example.com"));
    }

    // The saved sign-in has not expired here, but Google refuses it (revoked,
    // or a new emulator that never issued it): Reconnect goes on to the browser.
    void reconnect_reaches_the_browser_when_google_refuses_the_saved_sign_in_data() {
        // Qt Test pairs this function with the test of the same name without "_data" and runs that
        // test once per row, with init and cleanup around each run.
        QTest::addColumn<bool>("forgotten");
        QTest::newRow("revoked") << false;
        QTest::newRow("forgotten") << true;
    }
    void reconnect_reaches_the_browser_when_google_refuses_the_saved_sign_in() {
        QFETCH(bool, forgotten);
        seed_saved("user@example.com");
        // The sign-in is obtained while the emulator still accepts it and is refused afterwards,
        // so the file looks valid by its own expiry and only Google's answer shows otherwise.
        write_token_file(
            config::token_path_for("account-0000aaaa"),
            testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET}));
        if (forgotten) {
            // The reset emulator gets the client registered again, so that the sign-in is what it
            // refuses and the browser round can still succeed.
            google_->reset();
            google_->register_client(CLIENT_ID, CLIENT_SECRET);
        } else {
            google_->revoke();
        }
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        // Nothing restored a sign-in that Google refuses.
        QCOMPARE(selector_text(*window), QStringLiteral("user@example.com - Sign in needed"));
        dialogs->browser = [this](const QUrl& url) { browse(url); };

        window->reconnect_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        // Without this check the test could pass with the old sign-in accepted after all and no
        // browser involved.
        QVERIFY(dialogs->last("open_url") != nullptr);
        QVERIFY2(dialogs->boxes().isEmpty(), qPrintable(dialogs->boxes().join(", ")));
        QCOMPARE(selector_text(*window), QStringLiteral("user@example.com - Connected"));
    }

    // A token file that this computer cannot decrypt (the data folder came
    // from another computer or user) gives way to the browser sign-in.
    void reconnect_replaces_a_token_file_that_cannot_be_decrypted() {
        seed_saved("user@example.com");
        const std::string file = config::token_path_for("account-0000aaaa");
        write_token_file(
            file, testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET}));
        std::string bytes = corvane::testing::read_file(platform::path_from_utf8(file));
        // XOR with a non-zero value changes the byte whatever it was, so the file keeps its length
        // but no longer decrypts.
        bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
        corvane::testing::write_file(platform::path_from_utf8(file), bytes);
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QCOMPARE(selector_text(*window), QStringLiteral("user@example.com - Sign in needed"));
        dialogs->browser = [this](const QUrl& url) { browse(url); };

        window->reconnect_account();
        QTRY_VERIFY_WITH_TIMEOUT(!window->accounts().sign_in_in_progress(), 20000);
        QVERIFY2(dialogs->boxes().isEmpty(), qPrintable(dialogs->boxes().join(", ")));
        QCOMPARE(selector_text(*window), QStringLiteral("user@example.com - Connected"));
        // Reading the file back shows that the damaged one was replaced on disk by a sign-in that
        // is valid now.
        QVERIFY(read_token_file(file).valid(utc_now()));
        // Counted over the whole log, from start-up through the reconnect: the reason appears once
        // and is not repeated.
        QCOMPARE(activity().count("could not be decrypted"), 1);
        QVERIFY(activity().contains(
            "] The saved Google sign-in of user@example.com could not be used, so the new one "
            "replaced it: The saved Google sign-in could not be read: The protected data could "
            "not be decrypted"));
    }

    // Google stops accepting a connected account's sign-in: its refresh token
    // is revoked, or Drive refuses an access token that nothing can renew.
    // The account needs signing in again, and the failure says how.
    void a_refusal_while_connected_shows_sign_in_needed_data() {
        QTest::addColumn<bool>("renewable");
        QTest::newRow("refresh token revoked") << true;
        QTest::newRow("access token refused, nothing to renew") << false;
    }
    void a_refusal_while_connected_shows_sign_in_needed() {
        QFETCH(bool, renewable);
        seed_saved("user@example.com");
        Credentials signed_in =
            testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET});
        // Without a refresh token only the access token is left, which works until Google refuses
        // it.
        if (!renewable) signed_in.refresh_token.reset();
        write_token_file(config::token_path_for("account-0000aaaa"), signed_in);
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QCOMPARE(selector_text(*window), QStringLiteral("user@example.com - Connected"));
        auto* status = testing::field<QLabel>(*window, "account_status_label");
        QVERIFY2(status->text().startsWith(QStringLiteral("Connected on this PC.")),
                 qPrintable(status->text()));

        // Each row breaks the sign-in in its own way. With a refresh token it has to be revoked,
        // or a renewal would hide the problem; without one, expiring the access token is enough.
        // Both happen after the window showed "Connected".
        if (renewable) {
            google_->revoke();
        } else {
            google_->expire_tokens();
        }
        // Answers the prompt for the folder name, so that create_destination goes on to Drive and
        // meets the refusal there.
        dialogs->texts = {QStringLiteral("Backup")};
        window->create_destination();
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().busy(), 20000);
        QCOMPARE(dialogs->boxes(), QStringList{"Unable to create Drive folder"});
        const QString message = dialogs->last("critical")->text;
        // The match stops at the opening bracket because the reason inside it may differ between
        // the two rows.
        QVERIFY2(message.contains(QStringLiteral("Google no longer accepts the saved sign-in (")),
                 qPrintable(message));
        QVERIFY2(message.endsWith(QStringLiteral("Use Reconnect selected to sign in again.")),
                 qPrintable(message));
        QTRY_COMPARE(selector_text(*window), QStringLiteral("user@example.com - Sign in needed"));
        // The count is 0 because seed_saved gives the account no source folders.
        QTRY_COMPARE(status->text(),
                     QStringLiteral("Saved on this PC. Sign in again before this account can "
                                    "sync. 0 source folder mapping(s) belong to this account."));
    }

    // The user finishes the browser sign-in while the reset's last box is up:
    // the reset has ended the sign-in before it deleted anything.
    void reset_ends_a_sign_in_in_progress_first() {
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        std::string start;
        // Only notes the address instead of following it, which leaves the sign-in listening until
        // the test plays the browser itself.
        dialogs->browser = [&](const QUrl& url) { start = url.toString().toStdString(); };
        window->add_account();
        QTRY_VERIFY(!start.empty());

        bool answered = false;
        dialogs->while_box_shown = [&](const QString& title) {
            if (title != QLatin1String("Local data removed")) return;
            // Runs while the last box is still open. follow returns false when nobody listens any
            // more, which is what the test expects.
            answered = follow(start);
            // A sign-in still running writes its token file within moments.
            for (int i = 0;
                 i < 40 && !QFileInfo::exists(QString::fromStdString(config::tokens_dir())); ++i) {
                // Up to 40 rounds of 50 ms give a sign-in that is wrongly still alive two seconds
                // to write its file; the loop ends early if the folder appears.
                QThread::msleep(50);
            }
        };
        dialogs->answers = {QMessageBox::Yes};
        window->reset_local_data();
        // Lets the event loop run a little longer, so that work queued during the reset would show
        // up before the checks.
        QTest::qWait(200);
        QVERIFY(!answered);
        QVERIFY(!window->accounts().sign_in_in_progress());
        QVERIFY(!QFileInfo::exists(QString::fromStdString(config::tokens_dir())));
        QVERIFY(!QFileInfo::exists(env_->app_dir()));
        QCOMPARE(dialogs->boxes(), (QStringList{"Reset local data?", "Local data removed"}));
    }

    // The tray's Start monitoring during a sign-in: the sign-in's client is
    // not shared with a monitoring start.
    void monitoring_waits_for_a_sign_in_in_progress() {
        const QString photos = env_->path(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(photos));
        config::Settings record;
        // The account has a source folder, a destination that exists in the emulator and a valid
        // sign-in, so nothing but the sign-in in progress stands in the way of monitoring.
        record.accounts = {config::make_account_entry(
            "user@example.com", std::string("account-0000aaaa"),
            {config::make_source_entry(photos.toStdString(), std::string("Photos"))},
            google_->add_folder("Backup"), "Backup")};
        record.continuous_sync_defaults_applied = true;
        config::save_settings(record);
        write_token_file(
            config::token_path_for("account-0000aaaa"),
            testing::emulator_sign_in(google_->base_url(), {CLIENT_ID, CLIENT_SECRET}));
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        QVERIFY(!window->monitoring_start_in_progress());

        window->add_account();  // the browser never comes back
        QVERIFY(window->accounts().sign_in_in_progress());
        window->start_monitoring();
        // Checked right after the call without waiting: the start is turned down at once and not
        // queued for later.
        QVERIFY(!window->monitoring_start_in_progress());
        QVERIFY(!window->engine().running());
        QCOMPARE(dialogs->boxes(), QStringList{"Google sign-in in progress"});
        // Nobody will answer this sign-in, so it is cancelled and its end awaited before the
        // window is destroyed.
        dialogs->press_cancel();
        QTRY_VERIFY(!window->accounts().sign_in_in_progress());
    }

    void cancel_in_the_wait_ends_the_sign_in_at_once() {
        testing::ScriptedDialogs* dialogs = nullptr;
        auto window = make_window(dialogs);
        // The browser never comes back.
        window->add_account();
        QVERIFY(dialogs->wait_open);
        QCOMPARE(dialogs->last("wait")->text,
                 QString::fromUtf8("Waiting for Google sign-in in your browser\u2026"));
        // Waits until the browser has been opened, so that the cancel arrives while the sign-in is
        // waiting for the answer and not before.
        QTRY_VERIFY(dialogs->last("open_url") != nullptr);
        dialogs->press_cancel();
        // Uses Qt's default limit of five seconds instead of the 20 seconds given elsewhere, since
        // a cancel must not wait for a timeout.
        QTRY_VERIFY(!window->accounts().sign_in_in_progress());
        QVERIFY(!dialogs->wait_open);
        QCOMPARE(dialogs->boxes(), QStringList{"Google Drive connection failed"});
        QCOMPARE(dialogs->last("critical")->text,
                 QStringLiteral("The Google sign-in was cancelled."));
        QVERIFY(window->settings().accounts.empty());
        QVERIFY(token_files().isEmpty());
        // No code came back from the browser, so nothing may have been exchanged for tokens.
        QCOMPARE(google_->request_count("POST /token"), 0);
    }
};

// The .moc include after this line has to stay: the class with Q_OBJECT is defined in a .cpp file,
// and the generated code that lists its slots needs that definition.
QTEST_MAIN(AccountsSignInTest)
#include "accounts_sign_in_test.moc"
