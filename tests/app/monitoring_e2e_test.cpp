/*
 * Runs the built program as a child process against a Google emulator that lives in the test
 * process, and judges it from outside: by the activity log on disk, the emulator's dumped state
 * and the saved settings. The order is fixed: init clears the emulator and the scratch folders,
 * seed writes settings and perhaps a token, start launches the program with an environment that
 * leads to both, and stop ends it and demands a clean exit. The child works at its own pace, so
 * its effects are polled with a time limit. One test starts no process and calls the account
 * client directly with a journal of its own.
 */
#include <QProcess>
#include <QtTest>

#include "app/account_client.h"
#include "app_test_support.h"
#include "core/base/file_stamp.h"
#include "core/base/iso_time.h"
#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"
#include "core/google/token_store.h"
#include "core/net/http_client.h"
#include "core/settings/config.h"
#include "emulator_sign_in.h"
#include "google_emulator.h"
#include "platform/utf8_path.h"
#include "support/drive_tree.h"
#include "support/files.h"

using namespace corvane;

namespace {

constexpr const char* ACCOUNT_ID = "account-5e2e0001";
constexpr const char* EMAIL = "user@example.com";

}  // namespace

// The built program, started quietly as sign-in start would, resumes
// monitoring by itself and mirrors files into the emulated Drive.
class MonitoringEndToEndTest : public QObject {
    Q_OBJECT
private:
    // Declared first and so destroyed last: the scratch folders outlive the emulator and the paths
    // built from them.
    testing::ScratchEnvironment env_;
    std::unique_ptr<emulator::GoogleEmulator> google_;
    // Made anew by init after the emulator's reset, and written by seed as the account's
    // destination, so seeding has to follow init.
    std::string destination_id_;
    QString photos_;
    QString docs_;

    // Reads the file again on each call, so a polling check sees the lines the child has added
    // since.
    QByteArray activity() const {
        return testing::read_file(QDir(env_.app_dir()).filePath(QStringLiteral("activity.log")));
    }

    // The items of the emulated Drive called `name` directly inside `parent`.
    std::vector<nlohmann::json> items(const std::string& name, const std::string& parent) const {
        std::vector<nlohmann::json> found;
        const nlohmann::json state = google_->dump_state();
        for (const auto& item : state.at("items")) {
            // The size is tested before the first parent is read, so an item without parents is
            // skipped instead of indexed out of range.
            if (item.at("name") == name && item.at("parents").size() == 1 &&
                item.at("parents")[0] == parent) {
                found.push_back(item);
            }
        }
        return found;
    }
    // Gives an empty string for a missing item and for duplicates alike, so a non-empty id also
    // proves that the name is unique in that parent.
    std::string only_id(const std::string& name, const std::string& parent) const {
        const auto found = items(name, parent);
        return found.size() == 1 ? found.front().at("id").get<std::string>() : std::string();
    }

    void seed(bool with_token) {
        config::Settings record;
        record.accounts = {config::make_account_entry(
            EMAIL, std::string(ACCOUNT_ID),
            {config::make_source_entry(photos_.toStdString(), std::string("Photos")),
             config::make_source_entry(docs_.toStdString(), std::string("Work/Docs"))},
            destination_id_, "Corvane Backup")};
        record.active_account_id = ACCOUNT_ID;
        // This saved switch is what makes the program begin monitoring without being asked.
        record.monitoring_enabled = true;
        // Marks the first-run defaults as done, so a successful start does not also register
        // sign-in startup and show its notice.
        record.continuous_sync_defaults_applied = true;
        config::save_settings(record);
        if (with_token) {
            // The plain form older installs wrote; the program reads it as well.
            corvane::testing::write_file(
                platform::path_from_utf8(config::token_path_for(ACCOUNT_ID)),
                credentials_to_json(testing::emulator_sign_in(google_->base_url())).dump(2));
        }
    }

    void start(QProcess& process) {
        // Begins with the inherited environment, so the child keeps what it needs to load and run,
        // and replaces just the entries that would lead it to the user's own folders or to Google.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), env_.path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), env_.path(QStringLiteral("data")));
        environment.insert(QString::fromLatin1(google::ENDPOINT_OVERRIDE_VARIABLE.data(),
                                               google::ENDPOINT_OVERRIDE_VARIABLE.size()),
                           QString::fromStdString(google_->base_url()));
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral(CORVANE_APP_EXECUTABLE));
        process.setArguments({QStringLiteral("--quiet")});
        // The child's output goes straight to the test's own output, so nobody has to drain a pipe
        // and a failed run shows what the program printed.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        // A failed check returns from this helper only; the failure is recorded, but the calling
        // test carries on with its next line.
        QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
    }

    void stop(QProcess& process) {
        process.terminate();  // the end of the desktop session
        QVERIFY(process.waitForFinished(15000));
        // On Unix a process killed by the signal itself would count as crashed, so these two
        // checks show that the program handled the request and left through its normal exit.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    static void write(const QString& path, const std::string& content) {
        corvane::testing::write_file(platform::path_from_utf8(path.toStdString()), content);
    }

private slots:
    // One emulator serves the whole run; init resets its state, so the tests stay independent
    // without a restart.
    void initTestCase() {
        google_ = std::make_unique<emulator::GoogleEmulator>();
        google_->start();
    }

    void init() {
        google_->reset();
        destination_id_ = google_->add_folder("Corvane Backup");
        // Takes the old activity log away too. Lines left by an earlier test would satisfy the
        // waits at once.
        QDir(env_.app_dir()).removeRecursively();
        config::reset_app_paths_for_tests();
        photos_ = env_.path(QStringLiteral("sources/photos"));
        docs_ = env_.path(QStringLiteral("sources/docs"));
        QDir(env_.path(QStringLiteral("sources"))).removeRecursively();
        QVERIFY(QDir().mkpath(photos_) && QDir().mkpath(docs_));
    }

    void resumes_monitoring_and_mirrors_files() {
        seed(true);
        QProcess program;
        start(program);
        // This line marks the end of folder preparation, so the folder ids below can be read once,
        // without polling.
        QTRY_VERIFY_WITH_TIMEOUT(activity().contains("Monitoring preparation completed."), 20000);
        // Both mappings' folders exist below the destination.
        const std::string photos_folder = only_id("Photos", destination_id_);
        const std::string work_folder = only_id("Work", destination_id_);
        QVERIFY(!photos_folder.empty() && !work_folder.empty());
        QVERIFY(!only_id("Docs", work_folder).empty());

        write(photos_ + QStringLiteral("/beach.txt"), "first version");
        QTRY_VERIFY_WITH_TIMEOUT(items("beach.txt", photos_folder).size() == 1, 20000);
        const std::string file_id = only_id("beach.txt", photos_folder);
        QCOMPARE(google_->item_content(file_id), std::string("first version"));

        write(photos_ + QStringLiteral("/beach.txt"), "second, longer version");
        // Polls the id of the first upload: a change has to update that item. Had the program made
        // a second item instead, this would time out, and the count after it would show two.
        QTRY_COMPARE_WITH_TIMEOUT(google_->item_content(file_id),
                                  std::string("second, longer version"), 20000);
        QCOMPARE(items("beach.txt", photos_folder).size(), std::size_t(1));
        // Nothing else went anywhere: each mapping's Drive folder mirrors its local one.
        QCOMPARE(corvane::testing::drive_tree_differences(photos_.toStdString(), *google_,
                                                          photos_folder),
                 std::vector<std::string>{});
        // Nothing was written to this source, so its Drive folder has to be empty as well.
        QCOMPARE(corvane::testing::drive_tree_differences(docs_.toStdString(), *google_,
                                                          only_id("Docs", work_folder)),
                 std::vector<std::string>{});

        const QByteArray log = activity();
        const QList<QByteArray> expected = {
            "] Application started quietly",
            QByteArray("] Restored Google connection: ") + EMAIL,
            "] Monitoring started for 1 account(s) and 2 folder mapping(s)",
            "] Monitoring preparation completed.",
            QByteArray("] Synced [") + EMAIL + "]: beach.txt",
        };
        // The search resumes after each match, so the entries must come in this order while other
        // lines may stand between them.
        qsizetype at = 0;
        for (const QByteArray& line : expected) {
            const qsizetype found = log.indexOf(line, at);
            QVERIFY2(found >= 0, (line + " missing in order from:\n" + log).constData());
            at = found + line.size();
        }
        stop(program);
        // Ending the session must not count as switching monitoring off, or the restart below
        // would have nothing to resume.
        QVERIFY(config::load_settings().settings.monitoring_enabled);

        // A restart resumes by itself.
        QProcess again;
        start(again);
        // The log is carried on across runs: the first run left one such line, so a count of two
        // can only come from the second.
        QTRY_VERIFY_WITH_TIMEOUT(activity().count("] Monitoring preparation completed.") == 2,
                                 20000);
        stop(again);
    }

    // The program's own account client asks a session kept by an earlier
    // run before it uploads: the file that session made is the only copy.
    void account_client_takes_the_file_of_a_kept_session() {
        seed(true);
        const std::string local = (photos_ + QStringLiteral("/report.txt")).toStdString();
        write(photos_ + QStringLiteral("/report.txt"), "made before the kill");
        // Taken after the write, because the journal record ties the session to this exact state
        // of the file.
        const auto stamp = read_file_stamp(platform::path_from_utf8(local));
        QVERIFY(stamp.has_value());

        // Set in the test's own process, since the client runs here and not in the child, and
        // before the client is made.
        qputenv(google::ENDPOINT_OVERRIDE_VARIABLE.data(), google_->base_url().c_str());
        auto client = app::make_drive_account_client(ACCOUNT_ID);
        client->connect_saved();
        // An earlier run's session: Drive made the file, its answer never came.
        http::Client http;
        // A resumable upload takes two requests: this one names the file and its parent and gets
        // the session's address in the Location header, the PUT below sends the bytes to that
        // address.
        const auto started = http.perform(
            {"POST",
             google_->base_url() + "/upload/drive/v3/files?uploadType=resumable&fields=id",
             {{"Authorization", "Bearer " + client->access_token()},
              {"Content-Type", "application/json"}},
             nlohmann::json{{"name", "report.txt"}, {"parents", {destination_id_}}}.dump(),
             {}});
        QCOMPARE(started.status, 200L);
        const std::string session = started.header("Location").value_or("");
        const auto finished = http.perform({"PUT", session, {}, "made before the kill", {}});
        QCOMPARE(finished.status, 200L);
        const std::string made = nlohmann::json::parse(finished.body).at("id");

        // Keeps the record in memory in place of a file. It starts with the earlier session in it,
        // which is how the client learns of that session.
        struct KeptJournal : UploadJournal {
            std::optional<UploadSessionRecord> session;
            std::optional<UploadSessionRecord> kept() override { return session; }
            void keep(const UploadSessionRecord& record) override { session = record; }
            void forget() override { session.reset(); }
            void finished_earlier(const std::string&, const FileStamp&) override {}
        } journal;
        journal.session = UploadSessionRecord{session, *stamp};
        // Getting the id of the earlier item back shows that the client took it over; the single
        // item found afterwards shows that it did not upload a second copy.
        QCOMPARE(client->upload_with_journal(local, destination_id_, std::nullopt, journal), made);
        QCOMPARE(items("report.txt", destination_id_).size(), std::size_t(1));
    }

    void account_without_sign_in_keeps_monitoring_off() {
        seed(false);
        QProcess program;
        start(program);
        QTRY_VERIFY_WITH_TIMEOUT(
            activity().contains("] Monitoring did not auto-start because one or more saved "
                                "accounts need attention."),
            20000);
        // Gives a watcher something to upload, so the silence checked below means that none is
        // running.
        write(photos_ + QStringLiteral("/beach.txt"), "never uploaded");
        // Well past the 500 ms auto-start delay; without a start nothing talks to Drive.
        QTest::qWait(1500);
        // Kept in a variable of its own because items() only refers to the object it is called on,
        // which has to live as long as the loop.
        const nlohmann::json requests = google_->dump_state().at("requests");
        for (const auto& [route, count] : requests.items()) {
            QVERIFY2(route.find("/drive/v3/") == std::string::npos &&
                         route.find("/upload/") == std::string::npos,
                     route.c_str());
        }
        QVERIFY(!activity().contains("Monitoring started for"));
        stop(program);
        // The setting stays on so a later start tries again.
        QVERIFY(config::load_settings().settings.monitoring_enabled);
    }
};

// No GUI application is needed here, as the windows belong to the child process.
QTEST_GUILESS_MAIN(MonitoringEndToEndTest)
#include "monitoring_e2e_test.moc"
