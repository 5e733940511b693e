/*
 * Drives the choosing, creating and opening of a Google Drive destination through a MainWindow,
 * and in one case through the bare workflow, with scripted accounts and dialogs and a scratch data
 * directory. A test seeds settings and sync history on disk, builds the window, then acts through
 * its methods and widgets or by HTTP requests to the picker's local page. Results are read back
 * from the recorded dialogs, the log, the settings in memory and on disk, and the history
 * database. Slow steps end on a later turn of the event loop, so a test waits for them before it
 * compares.
 */
#include <httplib.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/main_window.h"
#include "app/one_line_tooltip.h"
#include "app/workflows/destination.h"
#include "app_test_support.h"
#include "core/google/google_endpoints.h"
#include "core/install/meta.h"
#include "core/net/refusal_report.h"
#include "core/sync/database.h"
#include "core/sync/sqlite_handle.h"
#include "fake_account_client.h"
#include "fake_shell.h"
#include "support/environment.h"
#include "window_start.h"
#ifndef _WIN32
#include "support/other_user.h"
#endif

using namespace corvane;
using namespace corvane::app;
using testing::FakeAccount;
using testing::FakeAccounts;
using testing::FakeDialogs;
using testing::field;

namespace {

// Serves as a database key: seed() writes it, has_history() looks it up, and no test creates a
// file there. Both must use the same text, or kept history would look lost.
const char* const HISTORY_PATH = "C:\\Data\\report.txt";
// Joined to a box title with the " | " that asked() puts between title and text, so it has to
// match the application's wording to the letter.
const QString CHANGE_DETAIL = QStringLiteral(
    "Stop monitoring before changing a Google Drive destination, then start it again.");

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// What the test's Drive clients do beyond the shared fake.
struct ClientScript {
    // What project_number() answers. Left empty, the client offers no number, and a picker without
    // a saved one asks the user.
    std::string project_number;
    // Makes access_token() throw, which ends the opening of the picker before any page address is
    // opened.
    bool token_fails = false;
    bool drive_fails = false;
    // Drive never answers the folder creation; only a stop ends it.
    bool drive_hangs = false;
    // Names in the order the calls came in, noted before a scripted hang or failure, so a
    // cancelled creation counts too. The calls run off the window's thread and there is no lock
    // here: read the list once the step has ended.
    std::vector<std::string> root_folders_asked;
};

// Holds the script by reference, so every client the factory makes sees the same flags and adds to
// the same list. The script therefore has to outlive the clients.
class ScriptedClient : public testing::FakeAccountClient {
public:
    ScriptedClient(std::shared_ptr<FakeAccount> account, ClientScript& script)
        : FakeAccountClient(std::move(account)), script_(script) {}

    // Answers with an id derived from the name: "Backup" gives "root/Backup". A test can thus seed
    // an account with the id that a later creation will find again.
    std::string ensure_root_folder(const std::string& name, std::stop_token stop) override {
        script_.root_folders_asked.push_back(name);
        if (script_.drive_hangs) {
            // Nothing else can reach this mutex and condition, so no notification ever comes, and
            // the predicate is constantly false. A stop request on the token is the one way out of
            // the wait, after which the throw below ends the call as an aborted request would.
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait(lock, stop, [] { return false; });
            throw std::runtime_error("The Google Drive request was stopped.");
        }
        if (script_.drive_fails) throw std::runtime_error("Google Drive is unavailable right now.");
        return "root/" + name;
    }
    std::string access_token(std::stop_token) override {
        if (script_.token_fails) {
            throw std::runtime_error("The Google sign-in has expired. Reconnect the account.");
        }
        // The same text appears as accessToken in the page configuration that
        // picker_configuration() expects.
        return "token-1";
    }
    std::string project_number() const override { return script_.project_number; }

private:
    ClientScript& script_;
};

// Scripted text entries on top of the shared fake; records each prefilled text.
class ScriptedDialogs : public FakeDialogs {
public:
    // Answers in the order they will be given; an empty optional stands for a cancelled dialog.
    // They are pushed after make_window(), which creates this object.
    std::deque<std::optional<QString>> entries;
    // The text each entry dialog opened with, which shows what a repeated question suggests.
    // asked() cannot tell, since it reports the dialog's label instead.
    QStringList prefills;

    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& text) override {
        // Called for the record it leaves in `asked`, which the tests count; its own answer is
        // dropped in favour of the script.
        FakeDialogs::get_text(parent, title, label, text);
        prefills << text;
        // A script that has run out cancels. The workflow asks again after a bad name, so this is
        // also what ends such a round of questions.
        if (entries.empty()) return std::nullopt;
        auto entry = entries.front();
        entries.pop_front();
        return entry;
    }
};

// The nonce of each page's one load, by its address.
std::map<std::string, std::string>& page_nonces() {
    // Lasts for the whole process and is keyed by the full address, so a later post_folder() finds
    // the nonce that an earlier get_page() read.
    static std::map<std::string, std::string> nonces;
    return nonces;
}

// The picker's server answers only once it knows the client is this user's
// program, which Wine finds out slowly on a busy machine (it builds the
// whole TCP table each time): seconds where Windows takes a millisecond.
constexpr int ANSWER_WAIT_SECONDS = 30;

// The page's status, or -1 when nothing answers.
int get_page(const std::string& page_url) {
    // Tests of a stopped picker ask for a status other than 200, so a refused connection (-1) and
    // an error status both pass.
    const QUrl url(q(page_url));
    httplib::Client client(url.host().toStdString(), url.port());
    client.set_connection_timeout(2);
    client.set_read_timeout(ANSWER_WAIT_SECONDS);
    auto answer = client.Get(url.path().toStdString());
    if (answer && answer->status == 200) {
        // Has to match the page's script to the letter. With `var nonce = "ab12"` in the body,
        // `at` points at the a, the next quote lies four characters on, and "ab12" is stored.
        const std::string start = "var nonce = \"";
        const auto at = answer->body.find(start) + start.size();
        page_nonces()[page_url] = answer->body.substr(at, answer->body.find('"', at) - at);
    }
    return answer ? answer->status : -1;
}

// The page's folder post, as the page sends it (after its load, unless a test made it).
int post_folder(const std::string& page_url, const std::string& id, const std::string& name) {
    // The page must have been loaded for its nonce to be known. With a stopped picker the load
    // brings none, and the post then goes out without the header.
    if (!page_nonces().contains(page_url)) get_page(page_url);
    const QUrl url(q(page_url));
    httplib::Client client(url.host().toStdString(), url.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(ANSWER_WAIT_SECONDS);
    httplib::Headers headers;
    // Looked up again because the load above may have failed. Asking with contains() first also
    // keeps operator[] from adding an empty nonce, which later calls would take for a real one.
    if (page_nonces().contains(page_url)) {
        headers.emplace(std::string(DriveFolderPicker::NONCE_HEADER), page_nonces()[page_url]);
    }
    // Built by the JSON library, so quotes or backslashes in a folder name are escaped properly.
    const std::string body = nlohmann::json{{"id", id}, {"name", name}}.dump();
    // Nothing is put between the path and "selected": a page at "/x/" is posted to "/x/selected".
    auto answer =
        client.Post(url.path().toStdString() + "selected", headers, body, "application/json");
    return answer ? answer->status : -1;
}

// Tells whether the row written by seed() is still there for this account. It opens a connection
// of its own, so the tests that lock the database call it after the lock's holder is gone.
bool has_history(const std::string& account_id) {
    SyncDatabase database(config::database_path());
    return database.mapped_file(account_id, HISTORY_PATH).has_value();
}

}  // namespace

// Each test function, and each row of its data, starts from an emptied app directory and new fake
// accounts. The usual order is to set script flags and call seed(), then make_window(), then queue
// dialog answers, then act, then finish().
class DestinationTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    std::unique_ptr<FakeAccounts> fakes_;
    // Handed by reference to every client the window makes. Flags are set before the step that
    // reads them starts, as that step may run on another thread.
    ClientScript script_;
    // Borrowed: the window owns the dialogs. Set by make_window(), so it may be used from then on
    // and as long as that window lives.
    ScriptedDialogs* dialogs_ = nullptr;

    // Makes the directory as well, so the mapped source exists when monitoring starts. mkpath()
    // also succeeds when it is already there.
    std::string folder(const char* name) const {
        const QString path = env_.path(QString::fromLatin1(name));
        QDir().mkpath(path);
        return path.toStdString();
    }

    // Accounts a (selected) and b, each with sync history; `a` maps one folder.
    void seed(const std::string& a_folder_id = "f1", const std::string& a_folder_name = "Backup",
              bool with_b = true) {
        // Must run before make_window(), so that the window starts with these settings. A test
        // that needs other values loads the saved record, changes it and saves it again before
        // building the window.
        config::Settings record;
        record.accounts.push_back(config::make_account_entry(
            "a@example.com", "account-aaaa0001",
            {config::make_source_entry(folder("source"), std::string("Docs"))}, a_folder_id,
            a_folder_name));
        if (with_b) {
            // Has no sources and another folder id, so a change that lands on the wrong account
            // shows up.
            record.accounts.push_back(
                config::make_account_entry("b@example.com", "account-bbbb0002", {}, "fb", "Other"));
        }
        // Account a is both the active one and index 0 in account(); b, when present, is index 1.
        record.active_account_id = "account-aaaa0001";
        record.continuous_sync_defaults_applied = true;
        // With a saved key and number the picker opens without asking anything, which the tests
        // not concerned with configuration rely on.
        record.picker_api_key = "saved-key";
        record.google_project_number = "111";
        config::save_settings(record);
        SyncDatabase database(config::database_path());
        // Every account gets the same path, so the account id alone tells the rows apart. A reset
        // that did not keep to its account would take b's row too, and the tests would see it.
        for (const auto& account : record.accounts) {
            database.mark_uploaded(account.id, HISTORY_PATH, "drive-file", 1.0, 5);
        }
    }

    std::unique_ptr<MainWindow> make_window() {
        auto dialogs = std::make_unique<ScriptedDialogs>();
        // Taken before the move below, after which the local unique_ptr is empty.
        dialogs_ = dialogs.get();
        // May be called more than once for an account: each client is new, while the account state
        // behind it and the script are shared. It captures `this`, so the window must not outlive
        // the test object.
        auto factory = [this](const std::string& account_id) -> std::unique_ptr<AccountClient> {
            return std::make_unique<ScriptedClient>((*fakes_)[account_id], script_);
        };
        auto window =
            std::make_unique<MainWindow>(false, std::nullopt, std::move(dialogs), factory);
        // Startup goes on after the constructor returns. Waiting here keeps its work from mixing
        // with the step a test is about to check.
        testing::wait_until_started(*window);
        return window;
    }
    // Creating a folder and taking the picker's token run on a thread of their own.
    static void finish(MainWindow& window) {
        // Runs the event loop, which lets the result of the other thread arrive, and returns at
        // once if nothing is busy. A folder posted to the picker makes the workflow busy only when
        // the poll takes it, so those tests first wait for the session to go. qFatal() ends the
        // whole run, because a failed QVERIFY in a helper would leave just the helper.
        if (!QTest::qWaitFor([&] { return !window.destination().busy(); }, 10000)) {
            qFatal("the destination step did not end");
        }
    }

    // Gives each box of one kind as "title | text", in the order shown. Comparing with a whole
    // list therefore also proves that no further box of that kind appeared. For "get_text" the
    // second part is the label.
    QStringList asked(const QString& kind) const {
        QStringList found;
        for (const auto& one : dialogs_->asked) {
            if (one.kind == kind) found << one.title + QStringLiteral(" | ") + one.text;
        }
        return found;
    }
    std::vector<std::string> opened() const {
        // The fake keeps the address in the record's title. Attempts that the desktop refuses are
        // listed as well.
        std::vector<std::string> urls;
        for (const auto& one : dialogs_->asked) {
            if (one.kind == QLatin1String("open_url")) urls.push_back(one.title.toStdString());
        }
        return urls;
    }
    // Activity lines (without their time stamps) that contain `part`.
    static QStringList log_lines(MainWindow& window, const QString& part) {
        // Cuts each line after its first "] ", so "[time] ERROR | x" becomes "ERROR | x" and can
        // be compared exactly.
        QStringList found;
        for (const QString& line : field<QTextEdit>(window, "log")->toPlainText().split('\n')) {
            if (line.contains(part)) found << line.mid(line.indexOf(QLatin1String("] ")) + 2);
        }
        return found;
    }
    // Reads the settings in memory, so tests load the file separately to see what was saved. at()
    // throws for an index that seed() did not create.
    static const config::AccountSettings& account(MainWindow& window, int index) {
        return window.settings().accounts.at(static_cast<std::size_t>(index));
    }

    // Opens the picker and returns its address.
    std::string open_picker(MainWindow& window) {
        // The token is fetched on another thread, so the address exists only after finish().
        window.choose_destination();
        finish(window);
        const auto urls = opened();
        // An empty address tells the caller that no picker opened; callers check it before they
        // use it.
        if (urls.empty() || !window.destination().picker_session()) return {};
        // The list keeps the addresses of earlier pickers in the same test, so the newest is the
        // last.
        return urls.back();
    }

private slots:
    // Windows come and go with the tests; by default Qt would ask the application to quit once the
    // last visible one closes.
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        // Points the per-user configuration directory into the scratch environment, so a window
        // built here leaves the real one alone.
        qputenv("XDG_CONFIG_HOME", env_.path(QStringLiteral("xdg-config")).toUtf8());
    }

    void init() {
        // Runs before every data row too, so settings and history of one row cannot reach the
        // next.
        QDir(env_.app_dir()).removeRecursively();
        config::reset_app_paths_for_tests();
        fakes_ = std::make_unique<FakeAccounts>();
        // Assigned in place: the object keeps its address, and references to it stay valid.
        script_ = ClientScript{};
    }

    void cleanup() { config::reset_app_paths_for_tests(); }

    // --- preconditions ---

    void refuses_without_a_connected_account_data() {
        // Choosing and creating share the text for a missing account and differ in the last words
        // of the one for a signed-out account, so all four combinations are listed.
        QTest::addColumn<bool>("create");
        QTest::addColumn<bool>("with_account");
        QTest::addColumn<QString>("warning");
        const QString no_account =
            QStringLiteral("Add an account first | Add or select a Google account first.");
        QTest::newRow("choose, no account") << false << false << no_account;
        QTest::newRow("create, no account") << true << false << no_account;
        QTest::newRow("choose, signed out")
            << false << true
            << QStringLiteral(
                   "Connect first | Add or reconnect the selected Google account "
                   "before choosing a Drive destination.");
        QTest::newRow("create, signed out")
            << true << true
            << QStringLiteral(
                   "Connect first | Add or reconnect the selected Google account "
                   "before creating a Drive destination.");
    }
    // Without seed() there are no accounts at all. For the signed-out rows the account exists but
    // has no saved sign-in, which is set before the window starts.
    void refuses_without_a_connected_account() {
        QFETCH(bool, create);
        QFETCH(bool, with_account);
        QFETCH(QString, warning);
        if (with_account) {
            seed();
            (*fakes_)["account-aaaa0001"]->set_saved(false, "");
        }
        auto window = make_window();
        if (create) {
            window->create_destination();
        } else {
            window->choose_destination();
        }
        // Returns at once when the refusal came before any work began; otherwise it lets that work
        // end, so the checks below see the final state.
        finish(*window);
        QCOMPARE(asked(QStringLiteral("warning")), QStringList{warning});
        QVERIFY(opened().empty());
        QVERIFY(asked(QStringLiteral("get_text")).isEmpty());
        QVERIFY(!window->destination().picker_session());
        // Without an account nothing was seeded, so there is no history to look for.
        if (with_account) QVERIFY(has_history("account-aaaa0001"));
    }

    // --- the picker's configuration ---

    void picker_configuration_data() {
        // The rows show the order in which sources count. A saved key beats the environment's,
        // which beats asking; a saved number beats the client's, which beats asking.
        QTest::addColumn<QString>("saved_key");
        QTest::addColumn<QString>("saved_number");
        QTest::addColumn<QString>("client_number");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("expected");  // the page's configuration
        QTest::addColumn<int>("questions");
        QTest::addColumn<QString>("environment_key");  // CORVANE_DEV_PICKER_API_KEY
        // All sources are filled with different values here: "saved-key" and "111" must win over
        // "dev-key" and "222", and no question may be asked.
        QTest::newRow("settings win")
            << "saved-key"
            << "111"
            << "222" << QStringList{}
            << R"({"apiKey":"saved-key","projectNumber":"111","accessToken":"token-1"})" << 0
            << "dev-key";
        QTest::newRow("client number only when nothing else gives one")
            << "saved-key"
            << ""
            << "222" << QStringList{}
            << R"({"apiKey":"saved-key","projectNumber":"222","accessToken":"token-1"})" << 0 << "";
        // The demo's key is used, not asked for and not saved.
        QTest::newRow("development key from the environment")
            << ""
            << ""
            << "222" << QStringList{}
            << R"({"apiKey":"dev-key","projectNumber":"222","accessToken":"token-1"})" << 0
            << "dev-key";
        // A client id without a digit prefix gives the client no number.
        QTest::newRow("development entries, trimmed")
            << ""
            << ""
            << "" << QStringList{" new-key ", " 333\t"}
            << R"({"apiKey":"new-key","projectNumber":"333","accessToken":"token-1"})" << 2 << "";
    }
    void picker_configuration() {
        // Values built into the program could supply the key or the number themselves, and the
        // rows' expectations would no longer hold.
        if (!meta::OFFICIAL_GOOGLE_PICKER_API_KEY.empty() ||
            !meta::OFFICIAL_GOOGLE_PROJECT_NUMBER.empty() || meta::IS_PACKAGED_BUILD) {
            QSKIP("this build carries distribution values");
        }
        QFETCH(QString, saved_key);
        QFETCH(QString, saved_number);
        QFETCH(QString, client_number);
        QFETCH(QStringList, entries);
        QFETCH(QString, expected);
        QFETCH(int, questions);
        QFETCH(QString, environment_key);
        // Set for every row, so a variable in the developer's own shell cannot change the result.
        // An empty value counts as no key: the last row sets it so and is still asked for one.
        testing::ScopedVariable key_variable("CORVANE_DEV_PICKER_API_KEY",
                                             environment_key.toStdString());
        seed();
        {
            // Replaces the key and number from seed() on disk, before the window is built.
            auto record = config::load_settings().settings;
            record.picker_api_key = saved_key.toStdString();
            record.google_project_number = saved_number.toStdString();
            config::save_settings(record);
        }
        script_.project_number = client_number.toStdString();
        auto window = make_window();
        // Queued after make_window(), since the dialogs do not exist earlier.
        for (const QString& entry : entries) dialogs_->entries.push_back(entry);

        const std::string url = open_picker(*window);
        QVERIFY(!url.empty());
        QCOMPARE(asked(QStringLiteral("get_text")).size(), questions);
        // Only the row with typed entries asks. The key comes first, then the number, one question
        // each.
        if (questions == 2) {
            QCOMPARE(asked(QStringLiteral("get_text")),
                     (QStringList{QStringLiteral("Google Picker API key | Paste the Google Picker "
                                                 "API key for this Palisor app.\n\nThis is only "
                                                 "asked once on this PC."),
                                  QStringLiteral("Google Cloud project number | Enter your Google "
                                                 "Cloud project number:")}));
            // Read from disk to show that both entries were saved, and without their blanks: "
            // new-key " as "new-key" and " 333\t" as "333".
            const auto saved = config::load_settings().settings;
            QCOMPARE(saved.picker_api_key, std::string("new-key"));
            QCOMPARE(saved.google_project_number, std::string("333"));
        }
        // The file must still hold what the row put there. For the environment row that is an
        // empty key, which shows that "dev-key" was used but not written.
        if (questions == 0) {
            QCOMPARE(config::load_settings().settings.picker_api_key, saved_key.toStdString());
        }
        // Taken from the session itself, so the page's one load is left for get_page() below. The
        // page is printed when the check fails.
        QVERIFY2(q(window->destination().picker_session()->_page()).contains(expected),
                 qPrintable(q(window->destination().picker_session()->_page())));
        QCOMPARE(*window->destination().picker_account_id(), std::string("account-aaaa0001"));
        QCOMPARE(log_lines(*window, QStringLiteral("picker opened")),
                 QStringList{QStringLiteral("Google folder picker opened for a@example.com")});
        QCOMPARE(get_page(url), 200);
    }

    void development_entries_that_end_the_workflow_data() {
        QTest::addColumn<QStringList>("entries");  // "<cancel>" cancels
        QTest::addColumn<QString>("key_in_memory");
        QTest::addColumn<int>("questions");
        // A key of blanks is empty once trimmed and ends the workflow as a cancel does: one
        // question, and the number is not asked for.
        QTest::newRow("blank key") << QStringList{QStringLiteral("   ")} << "" << 1;
        QTest::newRow("cancelled key") << QStringList{QStringLiteral("<cancel>")} << "" << 1;
        // The key "k2" was accepted before the number failed, so it remains in memory although the
        // picker does not open.
        QTest::newRow("key, then blank number")
            << QStringList{QStringLiteral("k2"), QStringLiteral(" ")} << "k2" << 2;
        QTest::newRow("key, then cancelled number")
            << QStringList{QStringLiteral("k2"), QStringLiteral("<cancel>")} << "k2" << 2;
    }
    void development_entries_that_end_the_workflow() {
        if (!meta::OFFICIAL_GOOGLE_PICKER_API_KEY.empty() ||
            !meta::OFFICIAL_GOOGLE_PROJECT_NUMBER.empty() || meta::IS_PACKAGED_BUILD) {
            QSKIP("this build carries distribution values");
        }
        QFETCH(QStringList, entries);
        QFETCH(QString, key_in_memory);
        QFETCH(int, questions);
        // Removed altogether: a key from the environment would spare the first question.
        testing::ScopedVariable key_variable("CORVANE_DEV_PICKER_API_KEY", std::nullopt);
        seed();
        {
            // Clears what seed() saved, as a stored key or number would also spare its question.
            auto record = config::load_settings().settings;
            record.picker_api_key.clear();
            record.google_project_number.clear();
            config::save_settings(record);
        }
        auto window = make_window();
        for (const QString& entry : entries) {
            dialogs_->entries.push_back(
                entry == QLatin1String("<cancel>") ? std::nullopt : std::optional<QString>(entry));
        }
        window->choose_destination();
        finish(*window);
        QCOMPARE(asked(QStringLiteral("get_text")).size(), questions);
        QVERIFY(opened().empty());
        QVERIFY(!window->destination().picker_session());
        // A key entered stays in memory for the next save; nothing was written.
        QCOMPARE(q(window->settings().picker_api_key), key_in_memory);
        // Reads the file, in contrast to the check above: in the last two rows memory holds "k2"
        // while the disk still has no key.
        QCOMPARE(config::load_settings().settings.picker_api_key, std::string());
    }

    void a_token_failure_is_reported() {
        seed();
        script_.token_fails = true;
        auto window = make_window();
        window->choose_destination();
        // Checked before the event loop runs again, so choose_destination() itself must have
        // opened the wait.
        QCOMPARE(dialogs_->last_wait_title(), QStringLiteral("Choose Drive folder"));
        finish(*window);
        QCOMPARE(asked(QStringLiteral("critical")),
                 QStringList{QStringLiteral("Unable to open Google folder picker | The Google "
                                            "sign-in has expired. Reconnect the account.")});
        QCOMPARE(log_lines(*window, QStringLiteral("ERROR")),
                 QStringList{QStringLiteral("ERROR | Google folder picker failed: The Google "
                                            "sign-in has expired. Reconnect the account.")});
        // The token is needed before the page can be offered, so a failure leaves no address
        // opened, no session and no account bound to a picker.
        QVERIFY(opened().empty());
        QVERIFY(!window->destination().picker_session());
        QVERIFY(!window->destination().picker_account_id());
    }

    // --- the poll ---

    void applies_the_posted_folder_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("changed");
        // "changed" follows the folder id, not the name: "f1" again keeps the history whatever it
        // is called, while "f2" drops it even though the name stays "Backup".
        QTest::newRow("same folder and name") << "f1"
                                              << "Backup" << false;
        // The history names the folder's files by id; a new name moves none.
        QTest::newRow("same folder, renamed") << "f1"
                                              << "Backup 2024" << false;
        QTest::newRow("another folder") << "f2"
                                        << "Backup" << true;
    }
    void applies_the_posted_folder() {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(bool, changed);
        seed();
        auto window = make_window();
        const std::string url = open_picker(*window);
        QVERIFY(!url.empty());
        // 204 means that the picker's server took the folder. The settings change later, when the
        // window's poll collects it, hence the two waits that follow.
        QCOMPARE(post_folder(url, id.toStdString(), name.toStdString()), 204);
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session(), 2000);
        finish(*window);
        QCOMPARE(dialogs_->last_wait_title(), QStringLiteral("Choose Drive folder"));

        QCOMPARE(q(account(*window, 0).drive_folder_id), id);
        QCOMPARE(q(account(*window, 0).drive_folder_name), name);
        // Loaded afresh, because a change made in memory alone would be lost at the next start.
        const auto saved = config::load_settings().settings;
        QCOMPARE(q(saved.accounts.at(0).drive_folder_id), id);
        QCOMPARE(q(saved.accounts.at(0).drive_folder_name), name);
        QVERIFY(field<QLabel>(*window, "destination_label")->text().contains(name));
        // The history must go exactly when the folder id changes; otherwise files already recorded
        // as uploaded would not be sent to the new folder.
        QCOMPARE(has_history("account-aaaa0001"), !changed);
        // Account b has a row for the same path, so this shows that the reset kept to account a.
        QVERIFY(has_history("account-bbbb0002"));
        QStringList expected{QStringLiteral("Destination selected for a@example.com: ") + name};
        if (changed) {
            expected << QStringLiteral(
                "Reset saved sync history for a@example.com so existing "
                "files can populate the new destination.");
        }
        // Two searches joined: the list has the selection first because it is searched first,
        // which says nothing about the order in the log.
        QCOMPARE(log_lines(*window, QStringLiteral("Destination selected")) +
                     log_lines(*window, QStringLiteral("Reset saved")),
                 expected);
        // The page is gone with the picker.
        QVERIFY(get_page(url) != 200);
    }

    void the_folder_goes_to_the_pickers_account() {
        seed();
        auto window = make_window();
        const std::string url = open_picker(*window);
        QVERIFY(!url.empty());
        // Selects account b while the picker opened for a is still waiting. The folder has to
        // follow the account the picker was opened for, not the current selection.
        field<QComboBox>(*window, "account_selector")->setCurrentIndex(1);
        QCOMPARE(window->settings().active_account_id, std::string("account-bbbb0002"));
        QCOMPARE(post_folder(url, "f9", "Chosen"), 204);
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session(), 2000);
        finish(*window);
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f9"));
        QCOMPARE(account(*window, 1).drive_folder_id, std::string("fb"));
        QVERIFY(!has_history("account-aaaa0001"));
        QVERIFY(has_history("account-bbbb0002"));
    }

    void a_second_picker_stops_the_first() {
        seed();
        auto window = make_window();
        const std::string first = open_picker(*window);
        // Opening again replaces the session: the first address must stop working, and a folder
        // sent there must not reach the account.
        const std::string second = open_picker(*window);
        QVERIFY(!first.empty() && !second.empty() && first != second);
        QVERIFY(get_page(first) != 200);
        // No nonce is stored for the first page, so this tries to load it and then posts without
        // one. Any result but 204 will do, including no answer at all.
        QVERIFY(post_folder(first, "f7", "Old") != 204);
        QCOMPARE(get_page(second), 200);
        QCOMPARE(post_folder(second, "f8", "New"), 204);
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session(), 2000);
        finish(*window);
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f8"));
    }

    void a_selection_waits_for_nothing_while_monitoring_data() {
        // Monitoring that runs and monitoring still being prepared are told to the user in
        // different words, but both must leave the destination as it was.
        QTest::addColumn<bool>("preparing");
        QTest::addColumn<QString>("box");
        QTest::newRow("running") << false
                                 << QStringLiteral("Stop monitoring first | ") + CHANGE_DETAIL;
        QTest::newRow("being prepared")
            << true
            << QStringLiteral(
                   "Monitoring is being prepared | Please wait for the current "
                   "monitoring checks to finish before changing this setup.");
    }
    void a_selection_waits_for_nothing_while_monitoring() {
        QFETCH(bool, preparing);
        QFETCH(QString, box);
        seed();
        auto window = make_window();
        const std::string url = open_picker(*window);
        QVERIFY(!url.empty());
        // Closed before monitoring starts, so the checks stop at the gate and the preparation
        // cannot finish before the folder is posted.
        if (preparing) (*fakes_)["account-aaaa0001"]->close_gate();
        window->start_monitoring();
        if (preparing) {
            // Waits until a call on the account has reached the gate, which makes sure that the
            // post falls within the preparation.
            QTRY_VERIFY_WITH_TIMEOUT((*fakes_)["account-aaaa0001"]->waiting.load(), 5000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(window->engine().running(), 5000);
        }
        // The server accepts the post even now. The refusal comes from the poll, which ends the
        // session and drops the folder instead of keeping it until monitoring stops.
        QCOMPARE(post_folder(url, "f2", "Elsewhere"), 204);
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session(), 2000);

        QVERIFY(asked(QStringLiteral("information")).contains(box));
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f1"));
        QCOMPARE(config::load_settings().settings.accounts.at(0).drive_folder_id,
                 std::string("f1"));
        QVERIFY(has_history("account-aaaa0001"));
        QVERIFY(log_lines(*window, QStringLiteral("Destination selected")).isEmpty());
        (*fakes_)["account-aaaa0001"]->open_gate();
        // Follows the opening of the gate, for a start held there could not finish. The monitoring
        // is stopped after that, so nothing runs on when the window is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!window->monitoring_start_in_progress(), 5000);
        testing::stop_and_wait(*window);
    }

    void a_removed_account_is_dropped_silently() {
        // Uses the workflow without a window, so the account can be taken out of the record
        // directly while the picker is open. The shell is declared first and so outlives the
        // workflow that refers to it.
        testing::FakeShell shell;
        shell.record.accounts.push_back(
            config::make_account_entry("a@example.com", "account-aaaa0001", {}, "f1", "Backup"));
        shell.record.picker_api_key = "k";
        shell.record.google_project_number = "1";
        (*shell.accounts["account-aaaa0001"]).connect_saved();
        DestinationWorkflow workflow(shell);
        workflow.choose_destination();
        QTRY_VERIFY(!workflow.busy());
        QVERIFY(workflow.picker_session());
        const std::string url = workflow.picker_session()->page_url();
        // The picker remembers the account it was opened for, and from here on that account no
        // longer exists.
        shell.record.accounts.clear();
        // Opening the picker has already left messages and boxes, so the counts are taken now and
        // compared after the post.
        const auto messages_before = shell.messages.size();
        const auto boxes_before = shell.fake_dialogs.asked.size();
        QCOMPARE(post_folder(url, "f2", "Elsewhere"), 204);
        QTRY_VERIFY_WITH_TIMEOUT(!workflow.picker_session(), 2000);
        QCOMPARE(shell.messages.size(), messages_before);
        QCOMPARE(shell.fake_dialogs.asked.size(), boxes_before);
        // There is no account to save to, so no saving step may be left running.
        QVERIFY(!workflow.busy());
        QCOMPARE(shell.fake_dialogs.waits.size(), std::size_t{1});  // the token's only
        QVERIFY(get_page(url) != 200);
    }

    void an_unanswered_picker_ends_by_itself() {
        seed();
        auto window = make_window();
        PickerOptions options;
        // Long enough not to end during the test; it shows that polling alone does not close a
        // picker.
        options.lifetime = std::chrono::minutes(2);
        window->destination()._set_picker_options(options);
        const std::string first = open_picker(*window);
        QVERIFY(!first.empty());
        QTest::qWait(700);  // polled, and still open
        QVERIFY(window->destination().picker_session());

        // The options are replaced before the second picker opens, and opening it also stops the
        // first.
        options.lifetime = std::chrono::milliseconds(300);
        window->destination()._set_picker_options(options);
        const std::string url = open_picker(*window);
        QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session(), 3000);
        QVERIFY(!window->destination().picker_account_id());
        // A lifetime of 300 ms is still reported as 1 minute, so the text does not go below one.
        // The exact list also shows that replacing the first picker logged no such line.
        QCOMPARE(log_lines(*window, QStringLiteral("picker closed")),
                 QStringList{QStringLiteral(
                     "Google folder picker closed: no folder was chosen within 1 minute")});
        QVERIFY(get_page(url) != 200);
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f1"));
    }

#ifndef _WIN32
    // A second local user exists only in the Linux tests (made as root).
    void another_users_connection_is_logged_once() {
        testing::TemporaryUser other;
        // Without a second user the refusal cannot be provoked, so the reason is given as the skip
        // message.
        if (!other.unavailable().empty()) QSKIP(other.unavailable().c_str());
        // Which refusals were already reported is remembered beyond a single window. It is cleared
        // here so the first one gets logged, and again at the end for the tests that follow.
        net::reset_refusal_reports_for_tests();
        seed();
        auto window = make_window();
        const std::string url = open_picker(*window);
        QVERIFY(!url.empty());
        const QUrl address(q(url));
        const int port = address.port();
        // Written by hand with the right path and host, so the user who connects is all that sets
        // it apart from a proper request.
        const std::string request = "GET " + address.path().toStdString() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\n\r\n";
        // Two attempts are needed to show that the second one adds no line to the log.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // An empty answer: the connection ends without a status line or any other byte.
            QCOMPARE(testing::run_as(other, [&] { return testing::exchange(port, request); }),
                     std::string());
        }
        // The user's own load comes after both refusals.
        QCOMPARE(get_page(url), 200);
        const QStringList refused{
            QStringLiteral("Refused a connection from another user to the Google folder picker")};
        // The line reaches the log through the event loop, so it is waited for. The pause after it
        // gives a second line time to appear before the count is checked again.
        QTRY_COMPARE_WITH_TIMEOUT(log_lines(*window, QStringLiteral("Refused a connection")),
                                  refused, 2000);
        QTest::qWait(100);
        QCOMPARE(log_lines(*window, QStringLiteral("Refused a connection")), refused);
        net::reset_refusal_reports_for_tests();
    }
#endif

    void closing_the_window_stops_the_picker() {
        seed();
        auto window = make_window();
        const std::string url = open_picker(*window);
        QVERIFY(!url.empty());
        // exit_app() asks for confirmation, so the answer has to be queued first.
        dialogs_->answers.push_back(QMessageBox::Yes);
        window->exit_app();
        QVERIFY(window->exit_allowed());
        // Checked without waiting: the session must be gone by the time exit_app() returns.
        QVERIFY(!window->destination().picker_session());
        QVERIFY(get_page(url) != 200);
    }

    // --- creating a folder ---

    void create_destination_data() {
        QTest::addColumn<QString>("current");  // the account's destination name, "" for none
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("prefills");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("created");  // "" when nothing was created
        QTest::addColumn<bool>("reset");
        const QString required =
            QStringLiteral("Folder name required | Enter a name for the new Google Drive folder.");
        const QString invalid = QStringLiteral(
            "Invalid folder name | Use a single folder name here. Nested paths "
            "belong in each source folder's Drive mapping.");
        // "  " is empty once trimmed: one warning, then the question again with "Corvane". The
        // script has run out by then and cancels, which makes two prefills in all.
        QTest::newRow("empty name asks again with the same suggestion")
            << "" << QStringList{QStringLiteral("  ")} << QStringList{"Corvane", "Corvane"}
            << QStringList{required} << "" << false;
        // Both kinds of slash are refused. The dialog opens with "Backup", then with each refused
        // name so it can be corrected: three prefills, two warnings, and a cancel at the end.
        QTest::newRow("a nested path asks again with it")
            << "Backup" << QStringList{QStringLiteral("Photos/2024"), QStringLiteral("Photos\\x")}
            << QStringList{"Backup", "Photos/2024", "Photos\\x"} << QStringList{invalid, invalid}
            << "" << false;
        // " Backup " reaches Drive as "Backup" and gets the id "root/Backup". The account had no
        // folder id before, so this counts as a change and the history goes.
        QTest::newRow("blanks around the name are trimmed")
            << "" << QStringList{QStringLiteral(" Backup ")} << QStringList{"Corvane"}
            << QStringList{} << "Backup" << true;
        // The account is seeded with "root/Backup", the very id the fake returns for "Backup", so
        // the destination has not changed.
        QTest::newRow("the current destination found again resets nothing")
            << "Backup" << QStringList{QStringLiteral("Backup")} << QStringList{"Backup"}
            << QStringList{} << "Backup" << false;
    }
    void create_destination() {
        QFETCH(QString, current);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, prefills);
        QFETCH(QStringList, warnings);
        QFETCH(QString, created);
        QFETCH(bool, reset);
        // Builds the id the way ScriptedClient does, which is what makes the row with the same
        // folder work.
        seed(current.isEmpty() ? "" : "root/" + current.toStdString(), current.toStdString());
        auto window = make_window();
        for (const QString& entry : entries) dialogs_->entries.push_back(entry);
        window->create_destination();  // the script ends with a cancel
        finish(*window);

        QCOMPARE(dialogs_->prefills, prefills);
        QCOMPARE(asked(QStringLiteral("warning")), warnings);
        QCOMPARE(has_history("account-aaaa0001"), !reset);
        if (created.isEmpty()) {
            // A refused name must be caught before any request goes to Drive.
            QVERIFY(script_.root_folders_asked.empty());
            QVERIFY(asked(QStringLiteral("information")).isEmpty());
            return;
        }
        // Exactly one request, with the trimmed name.
        QCOMPARE(script_.root_folders_asked, std::vector<std::string>{created.toStdString()});
        QCOMPARE(q(account(*window, 0).drive_folder_id), QStringLiteral("root/") + created);
        QCOMPARE(q(config::load_settings().settings.accounts.at(0).drive_folder_name), created);
        QCOMPARE(asked(QStringLiteral("information")),
                 QStringList{QStringLiteral("Drive folder created | ") + created +
                             QStringLiteral(" is now the Google Drive destination for "
                                            "a@example.com.\n\nWhen monitoring starts again, "
                                            "existing files for this account can sync into the "
                                            "new destination.")});
        QStringList lines{QStringLiteral("Created Drive destination for a@example.com: ") +
                          created};
        if (reset) {
            lines << QStringLiteral(
                "Reset saved sync history for a@example.com so existing "
                "files can populate the new destination.");
        }
        QCOMPARE(log_lines(*window, QStringLiteral("Created Drive destination")) +
                     log_lines(*window, QStringLiteral("Reset saved")),
                 lines);
    }

    void a_drive_failure_leaves_the_destination() {
        seed();
        script_.drive_fails = true;
        auto window = make_window();
        dialogs_->entries.push_back(QStringLiteral("New"));
        window->create_destination();
        finish(*window);
        QCOMPARE(asked(QStringLiteral("critical")),
                 QStringList{QStringLiteral("Unable to create Drive folder | Google Drive is "
                                            "unavailable right now.")});
        QCOMPARE(log_lines(*window, QStringLiteral("ERROR")),
                 QStringList{QStringLiteral("ERROR | Google Drive destination creation failed: "
                                            "Google Drive is unavailable right now.")});
        // The new folder never came into being, so the account must still point at "f1", with the
        // history that belongs to it.
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f1"));
        QVERIFY(has_history("account-aaaa0001"));
    }

    // Drive does not answer: the window stays usable, the setup controls wait,
    // and Cancel ends the request at once, with a log line and no box.
    void cancel_ends_a_folder_creation_that_waits_on_drive() {
        seed();
        script_.drive_hangs = true;
        auto window = make_window();
        dialogs_->entries.push_back(QStringLiteral("New"));
        window->create_destination();
        // True as soon as the call returns, before any event is handled, so no second step can
        // slip in between.
        QVERIFY(window->destination().busy());
        QVERIFY(dialogs_->wait_open);
        QCOMPARE(dialogs_->last_wait_title(), QStringLiteral("Create Drive folder"));
        // Each of these would change or use the setup that the running step is about to write.
        for (const char* name : {"create_destination_button", "destination_button",
                                 "remove_account_button", "start_button"}) {
            QVERIFY2(!field<QPushButton>(*window, name)->isEnabled(), name);
        }
        window->create_destination();  // a second one does not start

        // Requests the stop that ensure_root_folder() waits for; the exception it throws then must
        // not be shown as an error.
        dialogs_->press_cancel();
        finish(*window);
        // A single name shows that the request went out once.
        QCOMPARE(script_.root_folders_asked, std::vector<std::string>{"New"});
        QVERIFY(!dialogs_->wait_open);
        QVERIFY(asked(QStringLiteral("critical")).isEmpty());
        QCOMPARE(log_lines(*window, QStringLiteral("cancelled")),
                 QStringList{QStringLiteral("Creating the Drive folder was cancelled.")});
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f1"));
        QVERIFY(has_history("account-aaaa0001"));
        QVERIFY(field<QPushButton>(*window, "create_destination_button")->isEnabled());
    }

    // Another connection holds the database, so forgetting the old folder's
    // history has to wait: the window goes on meanwhile (its status refresh
    // waits for the database no more than the reset does), the setup
    // controls wait, and Cancel ends the wait at once with the old
    // destination and its history kept.
    void cancel_ends_a_history_reset_that_waits_on_the_database() {
        seed();
        auto window = make_window();
        const std::string url = open_picker(*window);
        QVERIFY(!url.empty());
        {
            // Opened after the window has started and the picker is up, as both steps could
            // otherwise run into the lock.
            SqliteConnection holder(config::database_path());
            // Keeps other connections from writing until the transaction ends, so the reset cannot
            // delete its rows.
            holder.execute("BEGIN EXCLUSIVE");
            // "f2" differs from the seeded "f1". The same folder would need no reset, and nothing
            // would wait.
            QCOMPARE(post_folder(url, "f2", "Elsewhere"), 204);
            QTRY_VERIFY_WITH_TIMEOUT(!window->destination().picker_session(), 2000);
            QVERIFY(window->destination().busy());
            QVERIFY(dialogs_->wait_open);
            QCOMPARE(dialogs_->last_wait_title(), QStringLiteral("Choose Drive folder"));
            // Covers two refreshes and the 200 ms pause between them, so together the refreshes
            // may take less than about 800 ms. One that sat out a long wait for the database would
            // exceed that.
            QElapsedTimer clock;
            clock.start();
            window->refresh_status();
            QTest::qWait(200);
            window->refresh_status();
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
            // The reset is still waiting, so the refreshes above really ran beside it.
            QVERIFY(window->destination().busy());
            for (const char* name : {"create_destination_button", "destination_button",
                                     "remove_account_button", "start_button"}) {
                QVERIFY2(!field<QPushButton>(*window, name)->isEnabled(), name);
            }
            dialogs_->press_cancel();
            // The lock is still held at this point, so the cancel must end the wait by itself. The
            // limit is therefore shorter than the one in finish(), and the rollback comes after
            // it.
            QVERIFY(QTest::qWaitFor([&] { return !window->destination().busy(); }, 2000));
            holder.execute("ROLLBACK");
        }
        QVERIFY(!dialogs_->wait_open);
        QVERIFY(asked(QStringLiteral("critical")).isEmpty());
        QCOMPARE(log_lines(*window, QStringLiteral("cancelled")),
                 QStringList{QStringLiteral("Applying the chosen Drive folder was cancelled.")});
        QVERIFY(log_lines(*window, QStringLiteral("Destination selected")).isEmpty());
        // Folder and history go together: with the reset cancelled, neither memory nor file may
        // name "f2".
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f1"));
        QCOMPARE(config::load_settings().settings.accounts.at(0).drive_folder_id,
                 std::string("f1"));
        QVERIFY(has_history("account-aaaa0001"));
        QVERIFY(field<QPushButton>(*window, "destination_button")->isEnabled());
    }

    // A history that cannot be forgotten (the database stays locked past
    // its wait) leaves the old destination together with its history.
    void a_failed_history_reset_keeps_the_old_destination() {
        seed();
        auto window = make_window();
        {
            // Stays open until finish() returns, so the lock outlasts the time the reset is
            // willing to wait. Leaving the block frees the database for has_history() below.
            SqliteConnection holder(config::database_path());
            holder.execute("BEGIN EXCLUSIVE");
            dialogs_->entries.push_back(QStringLiteral("New"));
            // The fake still creates the folder, with the id "root/New"; it is the reset needed
            // for that change that fails.
            window->create_destination();
            finish(*window);
        }
        // SQLite's own text for a busy database, passed on unchanged to the box and the log.
        const QString locked = QStringLiteral("database is locked");
        QCOMPARE(asked(QStringLiteral("critical")),
                 QStringList{QStringLiteral("Unable to create Drive folder | ") + locked});
        QCOMPARE(log_lines(*window, QStringLiteral("ERROR")),
                 QStringList{QStringLiteral("ERROR | Google Drive destination creation failed: ") +
                             locked});
        QVERIFY(asked(QStringLiteral("information")).isEmpty());
        QCOMPARE(account(*window, 0).drive_folder_id, std::string("f1"));
        QCOMPARE(config::load_settings().settings.accounts.at(0).drive_folder_id,
                 std::string("f1"));
        QVERIFY(has_history("account-aaaa0001"));
    }

    // --- Open in Drive ---

    void open_in_drive_data() {
        QTest::addColumn<QString>("folder_id");
        QTest::addColumn<bool>("desktop_opens");
        QTest::addColumn<QString>("page");     // empty: no link shown
        QTest::addColumn<QString>("warning");  // empty: none
        // The address is the overridden endpoint followed by the folder id. An empty `page` in a
        // row means that no link is shown and nothing is opened.
        const QString page = QStringLiteral("http://127.0.0.1:9/drive/folders/f1");
        QTest::newRow("opens") << "f1" << true << page << QString();
        QTest::newRow("desktop fails")
            << "f1" << false << page
            << QStringLiteral(
                   "Unable to open the Drive folder | The desktop could not open "
                   "http://127.0.0.1:9/drive/folders/f1.");
        // An id with slashes and a query must not be built into an address. The link stays hidden,
        // and calling the action anyway gives a warning instead of opening something.
        QTest::newRow("id from an edited file")
            << "../../evil?x=1" << true << QString()
            << QStringLiteral(
                   "Unable to open the Drive folder | The saved folder id is not a Google Drive "
                   "folder id; choose the folder again.");
        // Having no folder at all is not an error: no link, no warning, nothing opened.
        QTest::newRow("no destination") << "" << true << QString() << QString();
    }
    // The link follows the selected account's destination, and its address is
    // the one the core builds for that folder id.
    void open_in_drive() {
        QFETCH(QString, folder_id);
        QFETCH(bool, desktop_opens);
        QFETCH(QString, page);
        QFETCH(QString, warning);
        // Set before the window is built and kept to the end of the test, so each address built
        // here starts with it.
        testing::ScopedVariable endpoint(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                         std::string("http://127.0.0.1:9"));
        seed(folder_id.toStdString(), folder_id.isEmpty() ? "" : "Backup");
        auto window = make_window();
        dialogs_->open_url_result = desktop_opens;
        auto* link = field<QLabel>(*window, "open_in_drive_link");
        // isVisible() would be false in a window that is not on screen; isVisibleTo() tells
        // whether the label would show once the window does.
        QCOMPARE(link->isVisibleTo(window.get()), !page.isEmpty());
        QCOMPARE(link->toolTip(), page.isEmpty() ? QString() : one_line_tooltip(page));

        if (link->isVisibleTo(window.get())) {
            // Stands for a click on the link.
            emit link->linkActivated(QStringLiteral("#drive-folder"));
        } else {
            window->open_in_drive();  // what a click could do if it were shown
        }
        // The row where the desktop fails expects the address as well, since the attempt is
        // recorded whether or not it succeeds.
        QCOMPARE(opened(), page.isEmpty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{page.toStdString()});
        QCOMPARE(asked(QStringLiteral("warning")),
                 warning.isEmpty() ? QStringList{} : QStringList{warning});
        // The log line is written only when the desktop took the address.
        QCOMPARE(log_lines(*window, QStringLiteral("Opened Backup in Google Drive")).size(),
                 desktop_opens && !page.isEmpty() ? 1 : 0);

        // Account b's destination is another folder.
        field<QComboBox>(*window, "account_selector")->setCurrentIndex(1);
        // Switching accounts must refresh the link: in the rows where a has none it appears now,
        // and its address names "fb".
        QVERIFY(link->isVisibleTo(window.get()));
        QCOMPARE(link->toolTip(),
                 one_line_tooltip(QStringLiteral("http://127.0.0.1:9/drive/folders/fb")));
    }

    // A reset from the tray while Drive holds a folder creation ends that
    // request and waits for it before anything is deleted; nothing of it
    // comes back afterwards.
    void reset_ends_a_folder_creation_first() {
        seed();
        // Keeps the creation waiting, so the reset is certain to meet a request in progress.
        script_.drive_hangs = true;
        auto window = make_window();
        dialogs_->entries.push_back(QStringLiteral("New"));
        window->create_destination();
        QVERIFY(window->destination().busy());

        // The confirmation that reset_local_data() asks for.
        dialogs_->answers.push_back(QMessageBox::Yes);
        window->reset_local_data();
        QVERIFY(window->exit_allowed());
        // Checked without finish(): the reset itself must have waited for the request to end, or a
        // late result could write settings into the deleted directory.
        QVERIFY(!window->destination().busy());
        QVERIFY(!dialogs_->wait_open);
        QVERIFY(!QFileInfo::exists(env_.app_dir()));
        // Lets queued events run, so a leftover result could still show a box or create the
        // directory again; the checks after it would catch either.
        QTest::qWait(50);
        QVERIFY(asked(QStringLiteral("information")).filter("Drive folder created").isEmpty());
        QVERIFY(asked(QStringLiteral("critical")).isEmpty());
        QVERIFY(!QFileInfo::exists(env_.app_dir()));
        QCOMPARE(script_.root_folders_asked, std::vector<std::string>{"New"});
    }
};

// Provides main() with a QApplication, which the widgets need. The Q_OBJECT class is defined in a
// source file, so moc's output for it has to be included after it.
QTEST_MAIN(DestinationTest)
#include "destination_test.moc"
