/*
 * Exercises the add, reconnect, disconnect, remove, restore and select actions of AccountsWorkflow
 * against a fake shell, with no real browser or Google service. A test fills shell.record and the
 * fake accounts, calls one action, and then compares the record, the reloaded settings, the
 * recorded dialogs and the logged messages. Sign-ins, deletions and restores finish later on, so
 * the tests wait for them with QTRY_VERIFY before checking results. init() gives each row its own
 * data folder and client file, and cleanup() clears the save-failure hook that rows would
 * otherwise share.
 */
#include <QComboBox>
#include <QtTest>

#include "app/workflows/accounts.h"
#include "app_test_support.h"
#include "core/install/meta.h"
#include "core/install/resources.h"
#include "core/sync/database.h"
#include "fake_shell.h"
#include "scripted_dialogs.h"
#include "support/environment.h"

using namespace corvane;
using namespace corvane::app;

namespace {

// The stand-in window with scripted dialogs.
struct ScriptedShell : testing::FakeShell {
    // Tests queue answers and files here before an action and read the recorded dialogs
    // afterwards.
    testing::ScriptedDialogs scripted;
    // The workflow reaches its dialogs through the shell, so this override is enough to keep real
    // windows from opening and blocking the run.
    Dialogs& dialogs() override { return scripted; }
};

// Builds an account with one source folder. The destination is optional: "folder-1" gives a Drive
// folder with that id named "Backup", while the default leaves both id and name empty, as for an
// account with no destination chosen.
config::AccountSettings account(const std::string& label, const std::string& id,
                                const std::string& destination = {}) {
    return config::make_account_entry(label, id,
                                      {config::make_source_entry("/data/photos", "Photos")},
                                      destination, destination.empty() ? "" : "Backup");
}

// The dialog and the log line must both carry exactly this text, so the reconnect test compares
// both with one constant.
const QString SAME_EMAIL = QStringLiteral(
    "Reconnect selected must use the same Google account email. Use Add Google account if you "
    "want to add a different account.");

}  // namespace

// The accounts workflow on its own, against a stand-in window.
class AccountsWorkflowTest : public QObject {
    Q_OBJECT
private:
    // A fresh application data folder for every test row.
    std::unique_ptr<testing::ScratchEnvironment> env_;

private slots:
    // Qt Test calls this after every test function and data row, also after a failed one. The hook
    // is global, so a limit left set by the rename test would make later saves fail too.
    void cleanup() { config::set_save_failure_after_bytes_for_tests(std::nullopt); }

    // Qt Test calls this before every test function and data row, so settings or queue rows saved
    // by one row are not seen by the next.
    void init() {
        env_ = std::make_unique<testing::ScratchEnvironment>();
        // Every sign-in here names its client file as a development run may.
        const QString file = QDir(env_->path(QStringLiteral("home"))).filePath("client.json");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(R"({"installed":{"client_id":"1-x","client_secret":"s"}})");
        // Closing flushes the buffered text to disk; the workflow opens the file by its path and
        // must find the whole JSON.
        out.close();
        qputenv(AccountsWorkflow::CLIENT_FILE_VARIABLE, file.toUtf8());
    }

    // Qt Test pairs this with add_account() by the _data suffix and runs that function once per
    // row. In the expected columns, an empty box means no message box at all, while an empty
    // logged value means the log is not checked.
    void add_account_data() {
        QTest::addColumn<QString>("signed_in_as");
        QTest::addColumn<bool>("works");
        QTest::addColumn<QString>("active_after");  // "new" for the added account
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("logged");
        // The only row that ends with a third account; the others leave the two saved ones.
        QTest::newRow("new address") << "b@example.com" << true << "new" << QString()
                                     << "Added Google account: b@example.com";
        // The identity could not be read: no account is added without a name.
        QTest::newRow("unnamed sign-in")
            << "Connected" << true << "account-a"
            << "Google Drive connection failed"
            << "ERROR | Google Drive connection failed: Google Drive did not say which Google "
               "account signed in, so no account was added. Try Add Google account again in a "
               "moment.";
        QTest::newRow("saved address in other letter case")
            << "A@EXAMPLE.com" << true << "account-a"
            << "Already added" << QString();
        // Full case folding turns ß into ss, so straße and STRASSE both become strasse. Plain
        // lowercasing would leave them different and add a duplicate. The active account also
        // moves here, from account-a to the matched account-s.
        QTest::newRow("full case folding") << "STRASSE@example.com" << true << "account-s"
                                           << "Already added" << QString();
        // With works false the fake holds no saved sign-in after the attempt, which has to surface
        // as an error box and a log line and leave the accounts alone.
        QTest::newRow("failed sign-in")
            << QString() << false << "account-a"
            << "Google Drive connection failed"
            << "ERROR | Google Drive connection failed: No saved Google sign-in was found.";
    }

    void add_account() {
        QFETCH(QString, signed_in_as);
        QFETCH(bool, works);
        QFETCH(QString, active_after);
        QFETCH(QString, box);
        QFETCH(QString, logged);
        ScriptedShell shell;
        shell.record.accounts = {account("a@example.com", "account-a"),
                                 account("straße@example.com", "account-s")};
        shell.record.active_account_id = "account-a";
        // The new account's id is random: every new fake signs in alike.
        const std::string label = signed_in_as.toStdString();
        // This must be set before add_account(), which creates the fake under an id the test
        // cannot know. The values are captured by copy, so the callback does not depend on the
        // locals.
        shell.accounts.on_new = [works, label](testing::FakeAccount& fake) {
            fake.set_saved(works, label);
        };
        // The workflow keeps a plain pointer to the selector and a reference to the shell. Both
        // are declared before it, so they are destroyed after it.
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);

        accounts.add_account();
        // add_account() returns while the sign-in is still under way; the wait notice is the
        // visible sign of that.
        QVERIFY(shell.scripted.wait_open);
        QCOMPARE(shell.scripted.last("wait")->text,
                 QString::fromUtf8("Waiting for Google sign-in in your browser\u2026"));
        // QTRY_VERIFY keeps the event loop running until the condition holds or a timeout passes.
        // A plain QVERIFY would look before the result could be delivered.
        QTRY_VERIFY(!accounts.sign_in_in_progress());
        QVERIFY(!shell.scripted.wait_open);

        // The whole list is compared, so an extra box fails the row as well as a missing one.
        QCOMPARE(shell.scripted.boxes(), box.isEmpty() ? QStringList() : QStringList{box});
        const bool added = active_after == QLatin1String("new");
        QCOMPARE(shell.record.accounts.size(), std::size_t(added ? 3 : 2));
        if (added) {
            const auto& made = shell.record.accounts.back();
            QCOMPARE(shell.record.active_account_id, made.id);
            QCOMPARE(made.label, label);
            // A new account starts without source folders or a destination; the user picks them
            // later.
            QVERIFY(made.source_folders.empty() && made.drive_folder_id.empty());
            QVERIFY(shell.has_client(made.id));
            // Reloading from disk shows that the account was saved and not just added in memory.
            QCOMPARE(config::load_settings().settings.accounts.back().id, made.id);
        } else {
            // No client of a new id stays behind.
            QCOMPARE(shell.record.active_account_id, active_after.toStdString());
            QCOMPARE(shell.client_count(), std::size_t(0));
        }
        // A duplicate sign-in is not an error: the user is told, and the account already saved
        // becomes the active one, on disk too.
        if (box == QLatin1String("Already added")) {
            QCOMPARE(shell.scripted.last("information")->text,
                     signed_in_as + " is already saved in the app.");
            QCOMPARE(config::load_settings().settings.active_account_id,
                     active_after.toStdString());
        }
        if (!logged.isEmpty()) {
            QCOMPARE(QString::fromStdString(shell.messages.back()), logged);
        }
    }

    // Rows pair the saved label with the identity the new sign-in reports. "Connected" is the
    // label used when no address could be read, so it is not treated as a different address.
    void reconnect_account_data() {
        QTest::addColumn<QString>("saved_label");
        QTest::addColumn<QString>("signed_in_as");
        QTest::addColumn<QString>("label_after");
        QTest::addColumn<bool>("works");
        QTest::newRow("same address") << "a@example.com"
                                      << "a@example.com"
                                      << "a@example.com" << true;
        // The addresses match apart from case, so the reconnect is accepted and the label takes
        // the spelling Google reported.
        QTest::newRow("letter case follows the sign-in") << "a@example.com"
                                                         << "A@Example.com"
                                                         << "A@Example.com" << true;
        // A truly different address is refused, or the folders and destination of one account
        // would end up under another's sign-in.
        QTest::newRow("another address") << "a@example.com"
                                         << "b@example.com"
                                         << "a@example.com" << false;
        // The identity could not be read: the sign-in stays, so does the label.
        QTest::newRow("unread identity keeps the label") << "a@example.com"
                                                         << "Connected"
                                                         << "a@example.com" << true;
        QTest::newRow("unnamed both times") << "Connected"
                                            << "Connected"
                                            << "Connected" << true;
    }

    void reconnect_account() {
        QFETCH(QString, saved_label);
        QFETCH(QString, signed_in_as);
        QFETCH(QString, label_after);
        QFETCH(bool, works);
        ScriptedShell shell;
        // The destination is filled in so that the checks below can notice if reconnecting clears
        // it.
        shell.record.accounts = {account(saved_label.toStdString(), "account-a", "folder-1")};
        shell.accounts["account-a"]->set_saved(true, signed_in_as.toStdString());
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);

        accounts.reconnect_account();
        QTRY_VERIFY(!accounts.sign_in_in_progress());
        const auto& kept = shell.record.accounts.front();
        QCOMPARE(QString::fromStdString(kept.label), label_after);
        // Mappings and destination stay either way.
        QCOMPARE(kept.source_folders.size(), std::size_t(1));
        QCOMPARE(kept.drive_folder_id, std::string("folder-1"));
        // A refused sign-in must not stay connected. The cast gives QCOMPARE two operands of the
        // same type.
        QCOMPARE(bool(shell.accounts["account-a"]->connected), works);
        if (works) {
            QVERIFY(shell.scripted.boxes().isEmpty());
            QCOMPARE(shell.messages.back(),
                     "Reconnected Google account: " + label_after.toStdString());
            QCOMPARE(QString::fromStdString(config::load_settings().settings.accounts[0].label),
                     label_after);
        } else {
            // A refusal shows the general title in the box, with the reason as its text; the log
            // line puts the same reason after its own prefix.
            QCOMPARE(shell.scripted.boxes(), QStringList{"Google Drive connection failed"});
            QCOMPARE(shell.scripted.last("critical")->text, SAME_EMAIL);
            QCOMPARE(QString::fromStdString(shell.messages.back()),
                     "ERROR | Google Drive reconnection failed: " + SAME_EMAIL);
        }
    }

    // Four actions with two rows each make eight rows. The action number is an index into the
    // actions table of the test below, so both must keep the same order.
    void setup_changes_refused_or_need_an_account_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("boxes");
        for (int action = 0; action < 4; ++action) {
            const QByteArray name = QByteArray("action ") + QByteArray::number(action);
            QTest::newRow(name + " while running") << action << true << QStringList();
            // Adding is action 0 and needs no selected account, so it shows no box; the other
            // three ask the user to select one.
            QTest::newRow(name + " without account")
                << action << false
                << (action == 0 ? QStringList() : QStringList{"Select an account"});
        }
    }

    // Checks the guards at the start of the four actions: nothing may be asked, started or changed
    // while the shell reports a running state, nor without an account to act on.
    void setup_changes_refused_or_need_an_account() {
        QFETCH(int, action);
        QFETCH(bool, running);
        QFETCH(QStringList, boxes);
        ScriptedShell shell;
        shell.running = running;
        // No client file is chosen: adding without an account stops silently.
        testing::ScopedVariable unset(AccountsWorkflow::CLIENT_FILE_VARIABLE, std::nullopt);
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);
        // Member function pointers let one test body drive all four actions. Index 0 is add, 1
        // reconnect, 2 disconnect and 3 remove, as the data rows expect.
        void (AccountsWorkflow::*actions[])() = {
            &AccountsWorkflow::add_account, &AccountsWorkflow::reconnect_account,
            &AccountsWorkflow::disconnect_drive, &AccountsWorkflow::remove_account};
        (accounts.*actions[action])();
        // The running state is asked for exactly once per action, also when the action then stops
        // for another reason.
        QCOMPARE(shell.running_checks, 1);
        QCOMPARE(shell.scripted.boxes(), boxes);
        QVERIFY(!accounts.sign_in_in_progress());
        QVERIFY(shell.record.accounts.empty());
        // No wait notice ever appeared, so no background work was announced for a refused action.
        QCOMPARE(shell.scripted.waits_shown, 0);
    }

    // Disconnecting is milder than removing: the account and its source folders stay, while the
    // sign-in and the Drive destination go and monitoring is turned off.
    void disconnect_keeps_mappings_and_clears_the_destination() {
        ScriptedShell shell;
        shell.record.accounts = {account("a@example.com", "account-a", "folder-1")};
        // Monitoring starts switched on so that the check on the saved settings proves the
        // disconnect turned it off.
        shell.record.monitoring_enabled = true;
        shell.accounts["account-a"]->connected = true;
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);

        // Cancel changes nothing.
        accounts.disconnect_drive();
        QVERIFY(shell.accounts["account-a"]->connected);
        QCOMPARE(shell.record.accounts[0].drive_folder_id, std::string("folder-1"));

        // The first call had no scripted answer and counted as Cancel; this one confirms.
        shell.scripted.answers = {QMessageBox::Yes};
        accounts.disconnect_drive();
        // The deletion runs on a thread of its own while a wait notice shows.
        QCOMPARE(shell.scripted.last("wait")->title,
                 QStringLiteral("Disconnect selected Google account"));
        QTRY_VERIFY(!accounts.busy());
        QVERIFY(!shell.scripted.wait_open);
        // Index 0 is the question that was cancelled above, so the confirmed one is at index 1.
        const auto& question = shell.scripted.asked[1];
        QCOMPARE(question.title, QStringLiteral("Disconnect selected Google account?"));
        // Cancel is the default button, so pressing Enter by reflex does not delete the sign-in.
        QCOMPARE(question.default_button, QMessageBox::Cancel);
        // Blank lines separate the paragraphs of the question, so four pieces mean four
        // paragraphs.
        QCOMPARE(question.text.split(QStringLiteral("\n\n")).size(), 4);
        QVERIFY(question.text.startsWith(
            "This removes the saved Google sign-in and selected Drive destination for "
            "a@example.com on this PC."));
        QVERIFY(!shell.accounts["account-a"]->connected);
        // The settings are read back from disk, because the cleared destination has to survive a
        // restart.
        const auto saved = config::load_settings().settings;
        QCOMPARE(saved.accounts.size(), std::size_t(1));
        QCOMPARE(saved.accounts[0].source_folders.size(), std::size_t(1));
        QVERIFY(saved.accounts[0].drive_folder_id.empty() &&
                saved.accounts[0].drive_folder_name.empty());
        QVERIFY(!saved.monitoring_enabled);
        QCOMPARE(shell.messages.back(), std::string("Google Drive disconnected for a@example.com. "
                                                    "Source folders were kept."));
    }

    // In these rows the account active afterwards is the first one left: removing account-b from
    // a, b, c gives account-a, and removing account-a from a, b gives account-b. With none left
    // the id is empty.
    void remove_account_data() {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("active_after");
        QTest::newRow("the only account") << QStringList{"account-a"} << "account-a" << QString();
        QTest::newRow("the active one of several")
            << QStringList{"account-a", "account-b", "account-c"} << "account-b"
            << "account-a";
        QTest::newRow("the first, active") << QStringList{"account-a", "account-b"} << "account-a"
                                           << "account-b";
    }

    void remove_account() {
        QFETCH(QStringList, ids);
        QFETCH(QString, active);
        QFETCH(QString, active_after);
        ScriptedShell shell;
        for (const auto& id : ids) {
            shell.record.accounts.push_back(
                account(id.toStdString() + "@example.com", id.toStdString(), "folder"));
            // Every account queues the same path, so a deletion that matched on the path alone
            // would take the other accounts' rows too and fail the count below.
            shell.database()->enqueue(id.toStdString(), "/data/photos/a.jpg", 1.0);
        }
        shell.record.active_account_id = active.toStdString();
        shell.record.monitoring_enabled = true;
        // Creates the client of the active account up front; without it the later has_client check
        // would pass even if removal never dropped a client.
        shell.drive_client(active.toStdString());
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);

        shell.scripted.answers = {QMessageBox::Yes};
        accounts.remove_account();
        QCOMPARE(shell.scripted.asked[0].title, QStringLiteral("Remove selected Google account?"));
        // The notice is open as soon as the call returns, while the removal is still running.
        QVERIFY(shell.scripted.wait_open);
        QTRY_VERIFY(!accounts.busy());
        QCOMPARE(shell.record.accounts.size(), std::size_t(ids.size() - 1));
        QCOMPARE(QString::fromStdString(shell.record.active_account_id), active_after);
        // Monitoring stays on while another account remains: with three ids it is still true, with
        // one id it becomes false.
        QCOMPARE(shell.record.monitoring_enabled, ids.size() > 1);
        QVERIFY(!shell.has_client(active.toStdString()));
        // Only the removed account's queue rows go.
        QCOMPARE(shell.database()->pending_count(), std::int64_t(ids.size() - 1));
        const auto saved = config::load_settings().settings;
        QCOMPARE(QString::fromStdString(saved.active_account_id), active_after);
        QCOMPARE(shell.messages.back(),
                 "Removed Google account: " + active.toStdString() + "@example.com");
    }

    // A removal that fails half-way must not have cost the account its history,
    // or the next start would upload every file again.
    void a_failed_removal_keeps_the_history() {
        ScriptedShell shell;
        shell.record.accounts = {account("a@example.com", "account-a", "folder")};
        shell.record.active_account_id = "account-a";
        // One uploaded file and one queued file give the account both kinds of database rows, so
        // the test can see whether either is lost.
        shell.database()->mark_uploaded("account-a", "/data/photos/a.jpg", "drive-a", 1.0, 5);
        shell.database()->enqueue("account-a", "/data/photos/b.jpg", 1.0);
        // Makes the sign-in deletion fail, the step that has to succeed before any history may be
        // deleted.
        shell.accounts["account-a"]->disconnect_fails = true;
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);

        shell.scripted.answers = {QMessageBox::Yes};
        accounts.remove_account();
        QTRY_VERIFY(!accounts.busy());
        // The confirmation counts as a box too, so it comes before the error in the list.
        QCOMPARE(shell.scripted.boxes(), (QStringList{"Remove selected Google account?",
                                                      "Removing the Google account failed"}));
        // The account, its upload record and its queued file are all still there, so the user can
        // simply try again.
        QCOMPARE(shell.record.accounts.size(), std::size_t(1));
        QVERIFY(shell.database()->mapped_file("account-a", "/data/photos/a.jpg"));
        QCOMPARE(shell.database()->pending_count(), std::int64_t(1));

        // Once the sign-in can go, the removal goes through and takes the history.
        shell.accounts["account-a"]->disconnect_fails = false;
        // The second attempt asks for confirmation again and needs its own scripted answer.
        shell.scripted.answers = {QMessageBox::Yes};
        accounts.remove_account();
        QTRY_VERIFY(!accounts.busy());
        QVERIFY(shell.record.accounts.empty());
        QVERIFY(!shell.database()->mapped_file("account-a", "/data/photos/a.jpg"));
        QCOMPARE(shell.database()->pending_count(), std::int64_t(0));
    }

    // Covers where the OAuth client file comes from. The flag passed to _oauth_json_path selects
    // the packaged build when true and a development run when false.
    void oauth_client_file_by_build() {
        ScriptedShell shell;
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);
        // The last part expects the packaged lookup to fail, which it cannot do when the official
        // file is present among the resources, so the test is skipped then.
        if (QFile::exists(QString::fromStdString(
                resources::asset_path({std::string_view(meta::OFFICIAL_OAUTH_CLIENT_FILENAME)})))) {
            QSKIP("this source tree holds a real client file");
        }
        // A development run: the named file, else the developer's own choice.
        QVERIFY(accounts._oauth_json_path(false).ends_with("client.json"));
        {
            // With the variable unset the lookup falls through to the file dialog, which the inner
            // scope needs for both calls.
            testing::ScopedVariable unset(AccountsWorkflow::CLIENT_FILE_VARIABLE, std::nullopt);
            shell.scripted.files = {QStringLiteral("/picked/client.json")};
            QCOMPARE(accounts._oauth_json_path(false), std::string("/picked/client.json"));
            QCOMPARE(shell.scripted.last("get_open_file_name")->title,
                     QStringLiteral("Choose Google OAuth client_secret.json (developer fallback)"));
            // The single scripted file was used by the call before, so this dialog yields nothing
            // and the result is an empty path, not an exception.
            QVERIFY(accounts._oauth_json_path(false).empty());
        }
        // The packaged build never asks and never reads the variable.
        try {
            // The result is ignored because a missing bundled file must throw; reaching the next
            // line is the failure.
            accounts._oauth_json_path(true);
            QFAIL("the packaged build found a client file");
        } catch (const config::ValueError& error) {
            // The expected text is put together from the same meta constants, so changing the
            // company name or contact details does not break the test.
            QCOMPARE(QString::fromUtf8(error.what()),
                     QString::fromStdString(
                         "This " + std::string(meta::COMPANY_NAME) +
                         " installer is missing its bundled Google sign-in file. Please "
                         "reinstall from " +
                         std::string(meta::WEBSITE_URL) + " or contact " +
                         std::string(meta::SUPPORT_EMAIL) + "."));
        }
        QCOMPARE(shell.scripted.last("get_open_file_name"), &shell.scripted.asked.back());
    }

    // The new label comes from the restored sign-in. A failed save must not undo it in memory, nor
    // stop the finished callback from running.
    void a_rename_survives_a_failed_save_and_the_failure_is_logged() {
        testing::FakeShell shell;
        shell.record.accounts = {config::make_account_entry("old@example.com", std::string("a"))};
        shell.record.active_account_id = "a";
        shell.accounts["a"]->set_saved(true, "new@example.com");
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);

        // A limit of zero bytes makes the save fail at once. It is set before the restore starts,
        // since the save happens during it.
        config::set_save_failure_after_bytes_for_tests(0);
        bool finished = false;
        // The callback is the test's only signal that the restore has ended, so the checks on the
        // final state wait for the flag.
        accounts.restore_saved_connections([&] { finished = true; });
        // The restore runs on its own thread; meanwhile the account is connecting.
        QVERIFY(accounts.connecting("a"));
        // Refreshing writes the current state into the selector items, so the text is read right
        // after it, both here and once the restore is done.
        accounts.refresh_accounts();
        QCOMPARE(selector.itemText(0), QStringLiteral("old@example.com - Connecting..."));
        QTRY_VERIFY(finished);
        QVERIFY(!accounts.connecting("a"));
        accounts.refresh_accounts();
        QCOMPARE(selector.itemText(0), QStringLiteral("new@example.com - Connected"));
        QCOMPARE(shell.record.accounts.front().label, std::string("new@example.com"));
        // The success message comes first and the save error second: the connection was restored
        // even though the new label did not reach the disk.
        QCOMPARE(shell.messages.size(), std::size_t(2));
        QCOMPARE(shell.messages[0], std::string("Restored Google connection: new@example.com"));
        // rfind with position 0 tests for a prefix. What follows it is the cause of the failure,
        // which is left open here.
        QVERIFY(shell.messages[1].rfind("ERROR | Could not save settings: ", 0) == 0);
    }

    // Follows a selection from the selector index to the account id, the saved settings and the
    // redrawn view.
    void choosing_an_account_saves_it_and_refreshes_the_view() {
        testing::FakeShell shell;
        shell.record.accounts = {config::make_account_entry("a@example.com", std::string("a")),
                                 config::make_account_entry("b@example.com", std::string("b"))};
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);
        accounts.refresh_accounts();
        // No active account was set, so the refresh falls back to the first in the list.
        QCOMPARE(shell.record.active_account_id, std::string("a"));
        QCOMPARE(selector.itemText(1), QStringLiteral("b@example.com - Sign in needed"));

        // The window connects the selector to this handler; here the test calls it.
        selector.setCurrentIndex(1);
        accounts.change_active_account(1);
        QCOMPARE(shell.record.active_account_id, std::string("b"));
        QCOMPARE(config::load_settings().settings.active_account_id, std::string("b"));
        // The earlier refresh_accounts() call did not count as a view refresh; this one comes from
        // the change of account.
        QCOMPARE(shell.view_refreshes, 1);
        // No selection: nothing changes.
        accounts.change_active_account(-1);
        // Qt reports index -1 when a combo box has no current item, so the handler must not use it
        // to look up an account.
        QCOMPARE(shell.view_refreshes, 1);
    }
};

// Supplies main() with the application object that the QComboBox widgets need. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(AccountsWorkflowTest)
#include "accounts_workflow_test.moc"
