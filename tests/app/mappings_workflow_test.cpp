/*
 * Tests adding, editing and removing the mappings from local source folders to Drive subfolders,
 * with the workflow attached straight to a table and some labels instead of a full window. A test
 * puts answers into the scripted dialogs, calls one action and then compares the questions asked,
 * the settings, the table, the log lines and the stored upload history. The fixture's shell holds
 * the settings record, the messages and the database that the workflow and the tests share.
 * Clearing history runs in the background, so tests wait until the workflow is no longer busy
 * before they read the result.
 */
#include <QLabel>
#include <QTableWidget>
#include <QtTest>

#include "app/workflows/mappings.h"
#include "app_test_support.h"
#include "core/sync/database.h"
#include "core/sync/sqlite_handle.h"
#include "fake_shell.h"
#include "scripted_dialogs.h"

using namespace corvane;
using namespace corvane::app;

namespace {

// Sends the workflow's questions to the scripted dialogs, which hand out prepared answers and
// record what was asked.
struct ScriptedShell : testing::FakeShell {
    testing::ScriptedDialogs scripted;
    Dialogs& dialogs() override { return scripted; }
};

// The mappings workflow over its own widgets and a stand-in window.
struct Fixture {
    // The order of the members matters: the workflow is built from the shell and the widgets, so
    // they are declared before it and destroyed after it.
    ScriptedShell shell;
    QTableWidget table{0, 4};
    QLabel status, destination, local, root, subfolder, target, open_in_drive;
    MappingsWorkflow mappings{
        shell, {&table, &status, &destination, &local, &root, &subfolder, &target, &open_in_drive}};

    // Starts with one active account that already has a Drive destination, so that by default no
    // action is refused for lack of either.
    explicit Fixture(std::vector<config::SourceEntry> entries = {}) {
        shell.record.accounts = {config::make_account_entry("a@example.com", std::string("acc-a"),
                                                            entries, "folder-1", "Backup")};
        shell.record.active_account_id = "acc-a";
        // The record is filled only after the workflow was constructed, so the table has to be
        // refreshed before its rows match the entries.
        mappings.refresh_selected_account_view();
    }
    config::AccountSettings& account() { return shell.record.accounts.front(); }
    // Refreshes first, so that changes a test made directly in the record reach the table before a
    // row is picked. Row -1 leaves no row selected.
    void select(int row) {
        mappings.refresh_selected_account_view();
        table.setCurrentCell(row, 0);
    }
    // The account's local paths that still have a file map or queue row.
    QStringList remembered(const std::string& account_id, const QStringList& paths) {
        // Keeps the order of the given paths, so the result can be compared directly with an
        // expected list.
        QStringList left;
        auto database = shell.database();
        for (const auto& path : paths) {
            if (database->mapped_file(account_id, path.toStdString())) left << path;
        }
        return left;
    }
};

// Gives each warning as "title: text", the form in which the expected texts below are written, and
// leaves out boxes of other kinds.
QStringList warnings(const testing::ScriptedDialogs& dialogs) {
    QStringList found;
    for (const auto& item : dialogs.asked) {
        if (item.kind == QLatin1String("warning")) found << item.title + ": " + item.text;
    }
    return found;
}

const QString DOTS =
    QStringLiteral("Invalid Drive path: Google Drive subfolder paths cannot contain '.' or '..'.");
const QString EMPTY = QStringLiteral("Invalid Drive path: Choose a Google Drive subfolder path.");
const QString USED =
    QStringLiteral("Path already used: Choose a unique Drive subfolder path for this source.");

}  // namespace

class MappingsWorkflowTest : public QObject {
    Q_OBJECT
private:
    // A fresh application data folder for every test row.
    std::unique_ptr<testing::ScratchEnvironment> env_;

private slots:
    void init() { env_ = std::make_unique<testing::ScratchEnvironment>(); }

    // Each row: the chosen folder, what is typed at each prompt (a null text
    // cancels), and the mapping added (empty: none).
    void add_source_prompt_data() {
        // `prefills` lists the text each prompt opened with, so its length is also the number of
        // prompts. `warned` lists the refusals shown between them.
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("added");
        QTest::addColumn<QStringList>("prefills");
        QTest::addColumn<QStringList>("warned");
        // The suggested name is the last part of the folder's path, and the trailing slash does
        // not get in its way: "/data/music/" suggests "music".
        QTest::newRow("folder name accepted") << "/data/music/" << QStringList{"music"} << "music"
                                              << QStringList{"music"} << QStringList();
        QTest::newRow("backslash") << "/data/music" << QStringList{"a\\b"} << "a/b"
                                   << QStringList{"music"} << QStringList();
        // Blanks around each part and the slash at the end are dropped, so " a / b /" is stored as
        // "a/b".
        QTest::newRow("blanks and trailing slash")
            << "/data/music" << QStringList{" a / b /"} << "a/b" << QStringList{"music"}
            << QStringList();
        // The refused text comes back unchanged for correction. The null text then cancels the
        // second prompt, and nothing is added.
        QTest::newRow("dot segments reopen as typed")
            << "/data/music" << QStringList{"a/../b", QString()} << QString()
            << QStringList{"music", "a/../b"} << QStringList{DOTS};
        // " photos " is trimmed to "photos", which clashes with the existing "Photos" because case
        // is ignored, and the prompt reopens with the trimmed text. "Photos/2024" is then
        // accepted: only an equal path clashes, not one below it.
        QTest::newRow("letter case of a used path reopens normalised")
            << "/data/music" << QStringList{" photos ", "Photos/2024"} << "Photos/2024"
            << QStringList{"music", "photos"} << QStringList{USED};
        // "ß" folds to "ss", so "STRASSE" equals the existing "straße". Comparing letter by letter
        // would miss this, as the two differ in length. The script holds no second text, which
        // ends the reopened prompt like a cancel.
        QTest::newRow("full case folding of a used path")
            << "/data/music" << QStringList{"STRASSE"} << QString()
            << QStringList{"music", "STRASSE"} << QStringList{USED};
        // The root folder has no last path part to suggest, so the prompt opens empty, and
        // accepting it that way is refused.
        QTest::newRow("drive root starts empty") << "/" << QStringList{"", QString()} << QString()
                                                 << QStringList{"", ""} << QStringList{EMPTY};
    }

    void add_source_prompt() {
        QFETCH(QString, folder);
        QFETCH(QStringList, typed);
        QFETCH(QString, added);
        QFETCH(QStringList, prefills);
        QFETCH(QStringList, warned);
        // The two existing mappings supply the Drive paths that count as taken: "Photos" for the
        // letter case row and "straße" for the folding row.
        Fixture fixture({config::make_source_entry("/data/photos", "Photos"),
                         config::make_source_entry("/data/street", "straße")});
        fixture.shell.scripted.folders = {folder};
        fixture.shell.scripted.texts.assign(typed.begin(), typed.end());
        fixture.mappings.add_source();

        QCOMPARE(warnings(fixture.shell.scripted), warned);
        QCOMPARE(QStringList(fixture.shell.scripted.prefills.begin(),
                             fixture.shell.scripted.prefills.end()),
                 prefills);
        const auto& entries = fixture.account().source_folders;
        // Two mappings were there before, so a successful add makes three and a cancelled one
        // leaves two.
        QCOMPARE(entries.size(), std::size_t(added.isEmpty() ? 2 : 3));
        QVERIFY(!fixture.mappings.busy());  // not nested: nothing to clear
        if (!added.isEmpty()) {
            QCOMPARE(QString::fromStdString(entries.back().drive_path), added);
            // The local path is stored with the platform's separators and without the trailing
            // slash with which one of the rows chose it.
            QCOMPARE(entries.back().path, testing::native_separators("/data/music"));
            // Read back from disk, because the record in memory would show the new mapping even if
            // it had not been saved.
            QCOMPARE(config::load_settings().settings.accounts[0].source_folders.size(),
                     std::size_t(3));
            QCOMPARE(QString::fromStdString(fixture.shell.messages.back()),
                     "Added source folder for a@example.com: " +
                         QString::fromStdString(testing::native_separators("/data/music")) +
                         " -> " + added);
            QCOMPARE(fixture.table.rowCount(), 3);
        } else {
            QVERIFY(fixture.shell.messages.empty());
        }
    }

    void same_folder_once_per_account() {
        Fixture fixture({config::make_source_entry("/data/photos", "Photos")});
        fixture.shell.record.accounts.push_back(config::make_account_entry(
            "b@example.com", std::string("acc-b"), {}, "folder-2", "Other"));
        // Two folders but a single Drive path: the first add ends at the duplicate before it asks
        // for a path, so the one text is left for the second add.
        fixture.shell.scripted.folders = {"/data/photos", "/data/photos"};
        fixture.shell.scripted.texts = {QStringLiteral("Photos")};
        fixture.mappings.add_source();
        QCOMPARE(fixture.shell.scripted.boxes(), QStringList{"Already added"});
        QCOMPARE(fixture.shell.scripted.last("information")->text,
                 QStringLiteral("That source folder is already assigned to this account."));

        // Another account may map the same folder under the same Drive path.
        fixture.shell.record.active_account_id = "acc-b";
        fixture.mappings.add_source();
        QCOMPARE(fixture.shell.record.accounts[1].source_folders.size(), std::size_t(1));
        QCOMPARE(fixture.shell.record.accounts[1].source_folders[0].drive_path,
                 std::string("Photos"));
    }

    void refusals_data() {
        QTest::addColumn<int>("action");  // 0 add, 1 edit, 2 remove
        QTest::addColumn<int>("setup");   // 0 no account, 1 no destination, 2 no row
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("add without account")
            << 0 << 0 << "Add an account first"
            << "Add a Google account before adding source folders.";
        // A missing destination is tried with add only; edit and remove are tried without an
        // account and without a selected row.
        QTest::newRow("add without destination")
            << 0 << 1 << "Choose Drive folder first"
            << "Choose the main Google Drive destination for this account first.\n\nAfter "
               "that, add source folders and map each one under that destination.";
        QTest::newRow("edit without account") << 1 << 0 << "Select an account"
                                              << "Select a Google account first.";
        QTest::newRow("edit without row") << 1 << 2 << "Select a folder"
                                          << "Select a source folder to edit.";
        QTest::newRow("remove without account") << 2 << 0 << "Select an account"
                                                << "Select a Google account first.";
        QTest::newRow("remove without row") << 2 << 2 << "Select a folder"
                                            << "Select a source folder to remove.";
    }

    void refusals() {
        QFETCH(int, action);
        QFETCH(int, setup);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Fixture fixture({config::make_source_entry("/data/photos", "Photos")});
        if (setup == 0) fixture.shell.record.accounts.clear();
        if (setup == 1) fixture.account().drive_folder_id.clear();
        // Also brings the table in line with the record that was just changed. For setup 2 this is
        // the whole preparation: account and destination are there, but no row is selected.
        fixture.select(-1);
        // Indexed by the `action` column, so the order has to stay add, edit, remove.
        void (MappingsWorkflow::*actions[])() = {&MappingsWorkflow::add_source,
                                                 &MappingsWorkflow::edit_source,
                                                 &MappingsWorkflow::remove_source};
        (fixture.mappings.*actions[action])();
        QCOMPARE(fixture.shell.scripted.boxes(), QStringList{title});
        QCOMPARE(fixture.shell.scripted.asked.back().text, text);
        // One action asks the shell just once whether monitoring is running, and does so even when
        // it then refuses for another reason.
        QCOMPARE(fixture.shell.running_checks, 1);
        QVERIFY(fixture.shell.messages.empty());

        // While monitoring runs nothing is asked at all.
        fixture.shell.running = true;
        // Drops the box from the first half, so that the check below sees only what the second
        // call asked.
        fixture.shell.scripted.asked.clear();
        (fixture.mappings.*actions[action])();
        QVERIFY(fixture.shell.scripted.asked.empty());
    }

    void edit_unchanged_or_in_letter_case_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("changed");
        // Three degrees of difference from "Photos": none, one that normalising removes, and one
        // of letter case alone, which counts as a real change.
        QTest::newRow("unchanged") << "Photos" << false;
        QTest::newRow("unchanged after normalising") << " Photos/ " << false;
        QTest::newRow("letter case only") << "photos" << true;
    }

    void edit_unchanged_or_in_letter_case() {
        QFETCH(QString, typed);
        QFETCH(bool, changed);
        Fixture fixture({config::make_source_entry("/data/photos", "Photos")});
        // Gives the mapping some upload history, so that the test can see whether the edit cleared
        // it.
        fixture.shell.database()->mark_uploaded("acc-a", "/data/photos/a.jpg", "id-1", 1.0, 1);
        fixture.select(0);
        fixture.shell.scripted.texts = {typed};
        fixture.mappings.edit_source();
        // After a real change this waits for the background clear. For unchanged text nothing was
        // started, and the wait ends at once.
        QTRY_VERIFY(!fixture.mappings.busy());

        QCOMPARE(fixture.shell.scripted.prefills.front(), QStringLiteral("Photos"));
        QCOMPARE(fixture.account().source_folders[0].drive_path,
                 changed ? std::string("photos") : std::string("Photos"));
        // Unchanged: no save (there is no settings file yet), no clearing, no log.
        QCOMPARE(QFile::exists(QString::fromStdString(config::config_path())), changed);
        QCOMPARE(fixture.remembered("acc-a", {"/data/photos/a.jpg"}).isEmpty(), changed);
        QCOMPARE(fixture.shell.messages.size(), std::size_t(changed ? 1 : 0));
        if (changed) {
            QCOMPARE(fixture.shell.messages.back(), "Updated Drive mapping for a@example.com: " +
                                                        testing::native_separators("/data/photos") +
                                                        " -> photos");
        }
    }

    // An outer mapping /data and an inner one /data/photos of one account;
    // each file's history belongs to its deepest mapping only.
    void nested_mappings_clear_only_their_own_files_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("inner_mapped");
        QTest::addColumn<QStringList>("left");
        const QString outer_file = QStringLiteral("/data/notes.txt");
        const QString inner_file = QStringLiteral("/data/photos/beach.jpg");
        // The path of beach.jpg begins with /data too, yet it belongs to the inner mapping.
        // Changing the outer one therefore clears only notes.txt.
        QTest::newRow("edit the outer") << "edit outer" << true << QStringList{inner_file};
        QTest::newRow("remove the outer") << "remove outer" << true << QStringList{inner_file};
        QTest::newRow("edit the inner") << "edit inner" << true << QStringList{outer_file};
        QTest::newRow("remove the inner") << "remove inner" << true << QStringList{outer_file};
        // Adding /data/photos takes beach.jpg away from the outer mapping, so the history it had
        // there is cleared, while notes.txt stays with /data.
        QTest::newRow("add an inner") << "add inner" << false << QStringList{outer_file};
    }

    void nested_mappings_clear_only_their_own_files() {
        QFETCH(QString, change);
        QFETCH(bool, inner_mapped);
        QFETCH(QStringList, left);
        std::vector<config::SourceEntry> entries = {config::make_source_entry("/data", "Data")};
        if (inner_mapped) entries.push_back(config::make_source_entry("/data/photos", "Photos"));
        Fixture fixture(entries);
        const QStringList files = {"/data/notes.txt", "/data/photos/beach.jpg"};
        auto database = fixture.shell.database();
        for (const auto& file : files) {
            database->mark_uploaded("acc-a", file.toStdString(), "id", 1.0, 1);
            // The same paths are recorded for a second account as a control: a clear that matched
            // by path alone would remove these as well.
            database->mark_uploaded("acc-b", file.toStdString(), "id", 1.0, 1);
        }
        // Rows follow the order of the entries: 0 is /data and 1 is /data/photos. When the inner
        // mapping is yet to be added there is no row 1, and the add takes its folder from the
        // dialog instead.
        const int row = change.endsWith("outer") ? 0 : 1;
        fixture.select(row);
        if (change.startsWith("edit")) {
            // Has to differ from both existing Drive paths: an unchanged one would clear nothing,
            // and a used one would be refused.
            fixture.shell.scripted.texts = {QStringLiteral("Elsewhere")};
            fixture.mappings.edit_source();
        } else if (change.startsWith("remove")) {
            fixture.mappings.remove_source();
        } else {
            fixture.shell.scripted.folders = {QStringLiteral("/data/photos")};
            fixture.shell.scripted.texts = {QStringLiteral("Photos")};
            fixture.mappings.add_source();
            QCOMPARE(fixture.account().source_folders.size(), std::size_t(2));
        }
        // The history is deleted in the background, so reading it any earlier could still find
        // rows that are about to go.
        QTRY_VERIFY(!fixture.mappings.busy());
        QCOMPARE(fixture.remembered("acc-a", files), left);
        // Another account's history is its own.
        QCOMPARE(fixture.remembered("acc-b", files), files);
    }

    // Clearing a long history takes a while, so it runs on a thread of its
    // own: the mapping changes at once, the mapping controls wait for the
    // clear, and its log line follows it; a clear that fails (the database
    // stays locked past its wait) says so first, in the log and a box.
    void the_history_clear_runs_off_the_window_thread_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("the lock goes") << false;
        QTest::newRow("the lock stays") << true;
    }
    void the_history_clear_runs_off_the_window_thread() {
        QFETCH(bool, fails);
        Fixture fixture({config::make_source_entry("/data/photos", "Photos"),
                         config::make_source_entry("/data/music", "Music")});
        auto database = fixture.shell.database();
        // Recorded before the lock is taken, as the lock would hold up this write too.
        database->mark_uploaded("acc-a", "/data/photos/a.jpg", "id", 1.0, 1);
        {
            // A second connection locks the database file, so the clear cannot finish until the
            // test allows it. The block limits how long the connection lives, because the checks
            // after it need to read the database again.
            SqliteConnection holder(database->path());
            holder.execute("BEGIN EXCLUSIVE");
            fixture.select(0);
            fixture.mappings.remove_source();
            // Still busy here means that remove_source() returned without waiting for the lock.
            // Had the clear run on this thread, the call would have been stuck behind a lock that
            // only the code below releases.
            QVERIFY(fixture.mappings.busy());
            QCOMPARE(fixture.account().source_folders.size(), std::size_t(1));
            QCOMPARE(fixture.table.rowCount(), 1);
            QVERIFY(fixture.shell.messages.empty());
            // The next change waits: nothing is asked or changed.
            fixture.select(0);
            // Row 0 is now /data/music, a valid choice. Without a selected row the calls would ask
            // for one, and the check for no questions would fail for the wrong reason.
            fixture.mappings.remove_source();
            fixture.mappings.edit_source();
            QVERIFY(fixture.shell.scripted.asked.empty());
            QCOMPARE(fixture.account().source_folders.size(), std::size_t(1));
            // Releasing the lock lets the waiting clear go through. Otherwise it gives up once the
            // database's own wait is over, which has to happen within the 10 seconds allowed
            // below.
            if (!fails) holder.execute("ROLLBACK");
            QTRY_VERIFY_WITH_TIMEOUT(!fixture.mappings.busy(), 10000);
        }
        const std::string removed = "Removed source folder for a@example.com: " +
                                    testing::native_separators("/data/photos");
        // The removal is logged in both cases, because the mapping is gone either way. After a
        // failure the error comes first, and the history of a.jpg is still there.
        if (fails) {
            QCOMPARE(fixture.shell.messages,
                     (std::vector<std::string>{"ERROR | Could not clear the folder's upload "
                                               "history: database is locked",
                                               removed}));
            QCOMPARE(fixture.shell.scripted.boxes(), QStringList{"Upload history not cleared"});
            QCOMPARE(fixture.remembered("acc-a", {"/data/photos/a.jpg"}),
                     QStringList{"/data/photos/a.jpg"});
        } else {
            QCOMPARE(fixture.shell.messages, std::vector<std::string>{removed});
            QVERIFY(fixture.shell.scripted.asked.empty());
            QVERIFY(fixture.remembered("acc-a", {"/data/photos/a.jpg"}).isEmpty());
        }
        // Holds for both outcomes: the removal was saved and is not undone when the clear fails,
        // so of the two mappings one remains on disk.
        QCOMPARE(config::load_settings().settings.accounts[0].source_folders.size(),
                 std::size_t(1));
    }
};

QTEST_MAIN(MappingsWorkflowTest)
#include "mappings_workflow_test.moc"
