/*
 * Checks the sync engine against a real SQLite queue, while Drive, the folder watcher and the
 * clock are doubles that the test controls. Most tests queue files and run a pass on their own
 * thread, then read the queue rows, the fake's uploads and the report lines. Some set a short
 * worker period and wait for the engine's own thread instead, so what that thread and the test
 * share is atomic or locked. The last tests kill a helper process in mid work and open the
 * database it left. An engine must end before the fixture members it refers to.
 */
#include "core/sync/sync_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <sqlite3.h>

#include <QProcess>
#include <QStringList>

#include "support/eventually.h"
#include "support/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef __linux__
#include <pthread.h>
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used as the time of a query or a pass, it makes every row due whatever its date.
constexpr double INF = std::numeric_limits<double>::infinity();
// Where the test clock starts. Whole seconds of this size, and their microseconds (1.7e15, below
// 2^53), are exact in a double, so due dates can be compared with EXPECT_EQ.
constexpr double T0 = 1'700'000'000.0;

using testing::eventually;
using testing::write_file;

// A Drive kept in memory. Folder ids are built from the parent id and the name, so a test reads
// the destination straight from an upload's parent. The lists are locked because the worker may
// upload while the test reads them; the public flags and hooks are to be set while no pass runs.
class FakeDrive : public DriveClientInterface {
public:
    struct Upload {
        std::string path;
        std::string parent;
        std::optional<std::string> existing;
    };

    // The name becomes the front part of new file ids, which keeps the ids of two fakes apart.
    explicit FakeDrive(std::string name = "drive") : name_(std::move(name)) {}

    bool connected() const override { return connected_; }

    std::string ensure_folder_path(const std::string& drive_path, const std::string& parent_id,
                                   std::stop_token) override {
        std::lock_guard lock(mutex_);
        if (fail_prepare_) throw std::runtime_error("Drive refused the folder.");
        // "Backup" under "dest-a" gives "dest-a/Backup"; an empty path maps to the destination
        // folder itself.
        return drive_path.empty() ? parent_id : parent_id + "/" + drive_path;
    }

    std::string ensure_folder(const std::string& name, const std::string& parent_id,
                              std::stop_token) override {
        std::lock_guard lock(mutex_);
        // Repeated calls are recorded too, so the length of the list is the number of lookups that
        // the engine's folder cache did not spare.
        folders_.push_back(parent_id + "/" + name);
        return parent_id + "/" + name;
    }

    std::string upload(const std::string& local_path, const std::string& parent_id,
                       const std::optional<std::string>& existing, std::stop_token stop) override {
        // The calls under way are counted and their peak kept. A peak above 1 means that two
        // passes were uploading at the same time.
        const int now_inside = ++inside_;
        max_inside_ = std::max(max_inside_.load(), now_inside);
        // The hook runs before the mutex is taken, so it may block for long or queue files while
        // the test still reads uploads().
        if (during_upload_) during_upload_(stop);
        --inside_;
        std::lock_guard lock(mutex_);
        // Recorded before the failure is thrown, so a failed attempt shows up in uploads() as
        // well.
        uploads_.push_back({local_path, parent_id, existing});
        if (!fail_message_.empty()) throw std::runtime_error(fail_message_);
        // An update keeps its Drive id and adds no second entry to the folder listing.
        if (existing) return *existing;
        const std::string name = fs::path(local_path).filename().string();
        // The id is made of the client's name and the file name: doc.txt sent to drive_a_ becomes
        // "a:doc.txt". The folder is not part of it, so files of the same name in two folders get
        // the same id.
        files_[parent_id].push_back({name_ + ":" + name, name});
        return files_[parent_id].back().id;
    }

    // This fake's sessions end within the upload call, so one an earlier
    // attempt kept failed before Drive made anything: it is dropped, and the
    // new one is kept before the upload.
    std::string upload_with_journal(const std::string& local_path, const std::string& parent_id,
                                    const std::optional<std::string>& existing,
                                    UploadJournal& journal, std::stop_token stop) override {
        if (journal.kept()) journal.forget();
        // A file that cannot be read gets an empty stamp here, so the journal step itself does not
        // fail on it.
        journal.keep(
            {"session:" + local_path, read_file_stamp(fs::path(local_path)).value_or(FileStamp{})});
        // At this point the session is kept but nothing is uploaded, which lets a test acknowledge
        // bytes as if the transfer were half done.
        if (during_journal_) during_journal_(journal, local_path);
        return upload(local_path, parent_id, existing, stop);
    }

    std::vector<DriveFileEntry> list_files(const std::string& parent_id, std::stop_token) override {
        std::lock_guard lock(mutex_);
        const auto found = files_.find(parent_id);
        // A folder without uploads gives an empty listing, not an error.
        return found == files_.end() ? std::vector<DriveFileEntry>{} : found->second;
    }

    // Returns a copy made under the lock, so the caller can walk through it while a worker adds
    // more.
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::vector<std::string> folders() const {
        std::lock_guard lock(mutex_);
        return folders_;
    }

    bool connected_ = true;
    bool fail_prepare_ = false;
    // While this is empty uploads succeed; otherwise it is the text of the exception that each
    // upload throws.
    std::string fail_message_;
    // Runs on the thread that called upload and receives its stop token, which a hook may ignore
    // to act as a transfer that cannot be cut short.
    std::function<void(std::stop_token)> during_upload_;
    std::function<void(UploadJournal&, const std::string&)> during_journal_;
    std::atomic<int> inside_{0};
    std::atomic<int> max_inside_{0};

private:
    std::string name_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Upload> uploads_;
    std::vector<std::string> folders_;
    std::map<std::string, std::vector<DriveFileEntry>> files_;
};

// A watcher without a thread. The test calls the handler or status() itself, so the engine reacts
// on the test's thread and the outcome can be checked as soon as the call returns.
class FakeWatcher : public platform::FolderWatcher {
public:
    void schedule(const std::string& folder) override { scheduled.push_back(folder); }
    void start(Handler handler) override {
        // Thrown before the handler is stored and alive_ is set, so a failed start leaves the
        // watcher not alive.
        if (fail_start) throw std::runtime_error("The watch limit is reached.");
        // Each event is a batch of its own, as a quiet folder gives them.
        this->handler = [this, handler = std::move(handler)](const platform::WatchEvent& event) {
            handler(event);
            end_batch();
        };
        alive_ = true;
    }
    void stop() override { alive_ = false; }
    // Never waits: it only tells whether stop() has been called, or the watcher never started.
    bool join(std::chrono::milliseconds) override { return !alive_; }
    bool alive() const override { return alive_; }
    // Opens the base class's report_status to the tests, which play watch failures and recoveries
    // through it.
    void status(const platform::WatchStatus& status) const { report_status(status); }

    // Folders in the order they were scheduled; one scheduled twice would show up twice.
    std::vector<std::string> scheduled;
    Handler handler;
    bool fail_start = false;

private:
    std::atomic<bool> alive_{false};
};

// A clock set by the test; the stability wait runs the test's hook instead of waiting.
class TestClock : public Clock {
public:
    // Holds references, not copies, so a change to the fixture's clock_ or during_stability_
    // reaches an engine that is already running. Both must outlive that engine.
    explicit TestClock(std::atomic<double>& seconds, std::function<void()>& during_wait)
        : seconds_(seconds), during_wait_(during_wait) {}
    UtcTime now() const override {
        // Rounds to the nearest microsecond, because cutting off could lose one when the product
        // lies just below a whole number. T0 + 0.5 becomes 1700000000500000.
        return UtcTime(std::chrono::microseconds(
            static_cast<std::int64_t>(std::llround(seconds_.load() * 1e6))));
    }
    void sleep_for(std::chrono::milliseconds, std::stop_token) override {
        // No time passes here unless the hook moves the clock, and without a hook the wait ends at
        // once.
        if (during_wait_) during_wait_();
    }

private:
    std::atomic<double>& seconds_;
    std::function<void()>& during_wait_;
};

// Gives each test a folder and a database of its own, two fake drives, and an engine whose reports
// are collected in order. Tests that need a particular moment set clock_ or a hook and then run a
// pass with the time they choose.
class SyncEngineTest : public ::testing::Test {
protected:
    SyncEngineTest() {
        std::random_device random;
        // The random number keeps tests that run at the same time out of each other's folders.
        root_ = fs::temp_directory_path() / ("corvane-engine-" + std::to_string(random()));
        fs::create_directories(root_);
        data_ = root_ / "Data";
        // The database lies beside Data and not in it, so the engine does not scan or watch its
        // own files.
        database_ = std::make_shared<SyncDatabase>((root_ / "db" / "sync.sqlite3").string());
        fs::create_directories(data_);
    }
    ~SyncEngineTest() override {
        // The engine ends first. The clock, the hooks and the fakes are declared after engine_ and
        // so would be destroyed before it, while its worker could still use them.
        engine_.reset();
        std::error_code ignored;
        // The database is still open here. With the error code, a file that cannot be removed does
        // not throw out of the destructor.
        fs::remove_all(root_, ignored);
    }

    // An engine whose worker never wakes by itself: tests run passes directly.
    SyncEngine& engine(std::chrono::milliseconds period = std::chrono::hours(1),
                       bool real_watcher = false, int scan_progress_step = 2) {
        SyncEngineOptions options;
        options.worker_period = period;
        // stop() gives up on a stuck upload after this time, so the test with a blocked worker
        // goes on quickly.
        options.stop_wait = std::chrono::milliseconds(100);
        options.scan_progress_step = scan_progress_step;
        // No gathering of events over time, since tests count the rows right after they hand in an
        // event.
        options.watch_flush_interval = std::chrono::milliseconds(0);
        // The short delays let rescans that failed come round again within the time a test waits.
        options.rescan_delay = std::chrono::milliseconds(10);
        options.max_rescan_delay = std::chrono::milliseconds(40);
        options.clock = std::make_shared<TestClock>(clock_, during_stability_);
        if (real_watcher) {
            options.watcher_factory = [] {
                platform::FolderWatcherOptions quick;
                quick.retry_delay = std::chrono::milliseconds(10);
                quick.max_retry_delay = std::chrono::milliseconds(40);
                return platform::FolderWatcher::create(quick);
            };
        } else {
            // The engine owns the watcher; the fixture keeps only a plain pointer, which is good
            // for as long as the engine keeps that watcher. fail_watcher_ is read when the watcher
            // is made, so it must be set before that.
            options.watcher_factory = [this] {
                auto watcher = std::make_unique<FakeWatcher>();
                watcher_ = watcher.get();
                if (fail_watcher_) watcher->fail_start = true;
                return watcher;
            };
        }
        // The new engine is built before the assignment destroys the old one, so both share the
        // database for a moment. A reference returned by an earlier call must not be used after
        // this.
        engine_ = std::make_unique<SyncEngine>(
            database_, [this](const std::string& line) { record(line); }, options);
        return *engine_;
    }

    // Derives the other names from the account: "a" gets the label "label-a" and the destination
    // "dest-a". The drive is only pointed to and must outlive the engine.
    MonitoringSource source(const std::string& account, const fs::path& folder, FakeDrive& drive,
                            const std::string& drive_path = "") {
        return {account,         "label-" + account, &drive,
                folder.string(), drive_path,         "dest-" + account};
    }

    // Locked because lines come from the worker or watcher thread as well as from the test's own.
    void record(const std::string& line) {
        std::lock_guard lock(reports_mutex_);
        reports_.push_back(line);
    }
    std::vector<std::string> reports() {
        std::lock_guard lock(reports_mutex_);
        return reports_;
    }
    void clear_reports() {
        std::lock_guard lock(reports_mutex_);
        reports_.clear();
    }

    // Queues through the engine, then runs a pass once the row is due.
    void queue_and_pass(const fs::path& file) {
        // The row is dated the clock plus the settle time, and the pass gets exactly that time, so
        // the row is just due. The clock itself does not move. Other rows due by then are taken by
        // the same pass.
        engine_->queue_file(file.string());
        engine_->process_due_files(clock_ + SyncEngine::SETTLE_SECONDS);
    }

    fs::path root_;
    fs::path data_;
    std::shared_ptr<SyncDatabase> database_;
    std::unique_ptr<SyncEngine> engine_;
    // Null until an engine with the fake watcher has made one; an engine with the real watcher
    // does not set it.
    FakeWatcher* watcher_ = nullptr;
    bool fail_watcher_ = false;
    std::atomic<double> clock_{T0};
    std::function<void()> during_stability_;
    std::mutex reports_mutex_;
    std::vector<std::string> reports_;
    FakeDrive drive_a_{"a"};
    FakeDrive drive_b_{"b"};
};

// The second case breaks two rules at once, a missing folder and an offline client, and expects
// the folder message: that check comes first. In the third one offline account among two is enough
// for a refusal.
TEST_F(SyncEngineTest, StartRefusalsComeInOrderAndChangeNothing) {
    FakeDrive offline;
    offline.connected_ = false;
    struct Case {
        std::vector<MonitoringSource> sources;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "Choose at least one source folder."},
        {{source("a", root_ / "missing", offline)}, "Every source folder must still exist."},
        {{source("a", data_, drive_a_), source("b", data_, offline)},
         "Connect every Google Drive account before starting monitoring."},
    };
    // One engine takes all the cases, so anything left behind by one refusal would disturb the
    // next.
    auto& sync = engine();
    for (const auto& test : cases) {
        try {
            sync.start(test.sources, false);
            ADD_FAILURE() << "no refusal for " << test.message;
        } catch (const UsageError& error) {
            EXPECT_EQ(error.what(), test.message);
        }
        EXPECT_FALSE(sync.running());
    }
    // Stopping an engine that never started must not report a stop.
    sync.stop();
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(SyncEngineTest, StartPreparesScansWatchesAndReports) {
    // Account a maps Data and Data/Photos; account b maps Data as well. A
    // progress line comes every 2 files.
    for (int i = 0; i < 4; ++i) write_file(data_ / ("f" + std::to_string(i) + ".txt"), "x");
    write_file(data_ / "Photos" / "p.jpg", "p");
    write_file(data_ / "~$lock.docx", "l");
    auto& sync = engine();
    std::vector<std::string> progress;
    sync.start({source("a", data_, drive_a_, "Backup"), source("a", data_ / "Photos", drive_a_),
                source("b", data_, drive_b_, "Mirror/Deep")},
               true, [&](const std::string& line) { progress.push_back(line); });

    // Mappings are counted per source (3), scans per distinct folder (2). Folder 1 holds f0 to f3
    // and Photos/p.jpg, which makes 5 with the lock file left out; the step of 2 gives lines at 2
    // and 4. Folder 2 is Photos alone, so p.jpg is counted again there.
    EXPECT_THAT(progress, ElementsAre("Preparing Drive mapping 1 of 3...",
                                      "Preparing Drive mapping 2 of 3...",
                                      "Preparing Drive mapping 3 of 3...",
                                      "Scanning existing files in folder 1 of 2...",
                                      "Scanning existing files: 2 queued in folder 1 of 2...",
                                      "Scanning existing files: 4 queued in folder 1 of 2...",
                                      "Queued 5 existing file(s) from folder 1 of 2...",
                                      "Scanning existing files in folder 2 of 2...",
                                      "Queued 1 existing file(s) from folder 2 of 2...",
                                      "Starting file monitoring..."));
    EXPECT_THAT(reports(),
                ElementsAre("Monitoring started for 2 account(s) and 3 folder mapping(s)"));
    EXPECT_TRUE(sync.running());
    ASSERT_NE(watcher_, nullptr);
    // Data is watched once although both accounts map it.
    EXPECT_THAT(watcher_->scheduled, ElementsAre(data_.string(), (data_ / "Photos").string()));
    // 5 files for each account; no lock file.
    EXPECT_EQ(database_->pending_count(), 10);
    // The scan finds p.jpg under both roots, but a row stands for one account and one path, so the
    // total is 5 x 2 and not 11.
    const auto rows = database_->due_files(INF);
    EXPECT_EQ(rows.front().due_at, T0 + SyncEngine::SETTLE_SECONDS);
    const auto bindings = sync.bindings();
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings[0].drive_root_id, "dest-a/Backup");
    EXPECT_EQ(bindings[2].drive_root_id, "dest-b/Mirror/Deep");

    // A second start while running changes nothing.
    sync.start({source("c", data_, drive_a_)}, false);
    // Still the three bindings of the first start, and no second report.
    EXPECT_EQ(sync.bindings().size(), 3u);
    EXPECT_EQ(reports().size(), 1u);

    sync.stop();
    // The second stop must stay silent, so just one "Monitoring stopped" follows the start line.
    sync.stop();
    EXPECT_FALSE(sync.running());
    EXPECT_THAT(reports(), ElementsAre(::testing::_, "Monitoring stopped"));
    // The bindings outlive the stop; retry_now works from them while the engine is stopped.
    EXPECT_EQ(sync.bindings().size(), 3u);
}

TEST_F(SyncEngineTest, FilesGoToTheDeepestMappingOfEachAccount) {
    write_file(data_ / "Photos" / "p.jpg", "p");
    write_file(data_ / "Other" / "o.txt", "o");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_, "Root"),
                source("a", data_ / "Photos", drive_a_, "Pics"), source("b", data_, drive_b_)},
               false);
    queue_and_pass(data_ / "Photos" / "p.jpg");
    queue_and_pass(data_ / "Other" / "o.txt");

    auto a = drive_a_.uploads();
    ASSERT_EQ(a.size(), 2u);
    // The mapping of Photos wins over that of Data, which would have given "dest-a/Root/Photos".
    EXPECT_EQ(a[0].parent, "dest-a/Pics");
    EXPECT_EQ(a[1].parent, "dest-a/Root/Other");
    auto b = drive_b_.uploads();
    ASSERT_EQ(b.size(), 2u);
    // Account b maps only Data, so its copy keeps the path below that root. The mappings of one
    // account have no effect on another.
    EXPECT_EQ(b[0].parent, "dest-b/Photos");
    EXPECT_THAT(reports(), Contains("Synced [label-a]: p.jpg"));
    EXPECT_THAT(reports(), Contains("Synced [label-b]: p.jpg"));
    EXPECT_EQ(database_->pending_count(), 0);
}

TEST_F(SyncEngineTest, UploadsOnceThenUpdatesInPlaceAndSkipsUnchangedFiles) {
    const auto file = data_ / "a" / "b" / "doc.txt";
    write_file(file, "one");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);

    queue_and_pass(file);
    // Folders are made one level at a time, the outer one first, because the id of each is the
    // parent of the next.
    EXPECT_THAT(drive_a_.folders(), ElementsAre("dest-a/a", "dest-a/a/b"));
    ASSERT_EQ(drive_a_.uploads().size(), 1u);
    EXPECT_FALSE(drive_a_.uploads()[0].existing);
    const auto mapped = database_->mapped_file("a", file.string());
    ASSERT_TRUE(mapped);

    // Unchanged: no upload, no report, row gone.
    clear_reports();
    // The file still matches what the first upload recorded, so the pass removes the row without
    // calling upload.
    queue_and_pass(file);
    EXPECT_EQ(drive_a_.uploads().size(), 1u);
    EXPECT_THAT(reports(), IsEmpty());
    EXPECT_EQ(database_->pending_count(), 0);

    // Changed: new content for the same Drive file; the folder cache spares
    // the Drive lookups, also for a sibling file.
    write_file(file, "two, longer");
    write_file(file.parent_path() / "sibling.txt", "s");
    queue_and_pass(file);
    queue_and_pass(file.parent_path() / "sibling.txt");
    const auto uploads = drive_a_.uploads();
    ASSERT_EQ(uploads.size(), 3u);
    // The id recorded by the first upload comes back as the existing file, which makes this an
    // update and not a second copy.
    EXPECT_EQ(uploads[1].existing, mapped->drive_file_id);
    EXPECT_EQ(uploads[2].parent, "dest-a/a/b");
    // Still the two lookups of the first upload, after three uploads into the same folder.
    EXPECT_EQ(drive_a_.folders().size(), 2u);
    // 11 is the length of "two, longer"; the record now describes the new content.
    EXPECT_EQ(database_->mapped_file("a", file.string())->size, 11);
}

TEST_F(SyncEngineTest, UnchangedFileIsNotUploadedAgainByALaterRun) {
    const auto file = data_ / "keep.txt";
    write_file(file, "content");
    write_file(data_ / "edited.txt", "first");
    engine().start({source("a", data_, drive_a_)}, true);
    // T0 + 10 lies past the settle time of the rows the scan dated from T0.
    engine_->process_due_files(T0 + 10);
    ASSERT_EQ(drive_a_.uploads().size(), 2u);

    // A new engine over the same database, as after a restart of the program:
    // the scan queues only what changed, so unchanged files cost no write.
    write_file(data_ / "edited.txt", "second");
    std::vector<std::string> progress;
    // Calling engine() again destroys the first engine, so what the second knows about earlier
    // uploads comes from the database alone.
    engine().start({source("a", data_, drive_a_)}, true,
                   [&](const std::string& line) { progress.push_back(line); });
    EXPECT_THAT(progress, Contains("Queued 1 existing file(s) from folder 1 of 1..."));
    const auto rows = database_->due_files(INF);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].local_path, (data_ / "edited.txt").string());
    engine_->process_due_files(T0 + 10);
    // Two uploads from the first run and one for edited.txt; keep.txt was not sent again.
    EXPECT_EQ(drive_a_.uploads().size(), 3u);
    EXPECT_EQ(database_->pending_count(), 0);
}

// The queue cannot be written (a full disk): the changes of the root are not
// lost but queued by a scan once a write succeeds again, and until then the
// problem is said once and shown.
TEST_F(SyncEngineTest, ChangesThatCouldNotBeQueuedAreQueuedOnceTheDatabaseTakesWrites) {
    write_file(data_ / "a.txt", "a");
    write_file(data_ / "sub" / "b.txt", "b");
    // The short period lets the worker try again by itself. The clock stays at T0, so rows queued
    // later are not yet due and remain in the queue to be counted.
    auto& sync = engine(std::chrono::milliseconds(5));
    sync.start({source("a", data_, drive_a_)}, false);
    clear_reports();
    const std::string db_path = (root_ / "db" / "sync.sqlite3").string();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
    // A second connection adds a trigger that aborts each insert into the queue with the text of a
    // full disk. Reads and other writes still work, so only the queueing fails.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER full BEFORE INSERT ON upload_queue BEGIN "
                           "SELECT RAISE(ABORT, 'database or disk is full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    using Kind = platform::WatchEvent::Kind;
    watcher_->handler({Kind::Created, false, (data_ / "a.txt").string(), ""});
    // The second event fails in the same way but adds no line, as the root is already known to be
    // behind.
    watcher_->handler({Kind::Modified, false, (data_ / "sub" / "b.txt").string(), ""});
    const std::string left_behind = "Could not queue changes in " + data_.string() +
                                    ": database or disk is full. They are queued once the "
                                    "database can be written again.";
    EXPECT_THAT(reports(), ElementsAre(left_behind));
    // The report is said once, while problems() shows the state for as long as it lasts.
    EXPECT_THAT(sync.problems(), ElementsAre("Could not keep up: database or disk is full"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // tries that fail, unsaid
    EXPECT_THAT(reports(), ElementsAre(left_behind));
    EXPECT_EQ(database_->pending_count(), 0);

    ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER full", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    // Both files must arrive through a scan of the root, since neither event left a row.
    ASSERT_TRUE(eventually([&] { return database_->pending_count() == 2; }));
    // Waited for separately, because the rows can be visible a moment before the problem is
    // cleared.
    ASSERT_TRUE(eventually([&] { return sync.problems().empty(); }));
    EXPECT_THAT(reports(), ElementsAre(left_behind, "Queued the changes in " + data_.string() +
                                                        " again: the database can be written."));
}

// After work, a quiet moment moves the log into the database and empties it.
TEST_F(SyncEngineTest, TheLogIsEmptiedWhenTheQueueHasGoneQuiet) {
    auto& sync = engine(std::chrono::milliseconds(5));
    sync.start({source("a", data_, drive_a_)}, false);
    // At T0 none of these rows is due, so the worker leaves them alone and their writes gather in
    // the log.
    for (int i = 0; i < 20; ++i) {
        write_file(data_ / ("f" + std::to_string(i)), "x");
        sync.queue_file((data_ / ("f" + std::to_string(i))).string());
    }
    // SQLite keeps its write-ahead log in a file beside the database, named with "-wal" at the
    // end.
    const fs::path wal = root_ / "db" / "sync.sqlite3-wal";
    EXPECT_GT(fs::file_size(wal), 0u);
    clock_ = T0 + 100;  // due now
    ASSERT_TRUE(eventually([&] { return drive_a_.uploads().size() == 20; }));
    // An ordinary checkpoint copies the log but leaves the file at its size. Length 0 therefore
    // shows that it was cut down too, and that happens with the database still open.
    EXPECT_TRUE(eventually([&] { return fs::file_size(wal) == 0; })) << fs::file_size(wal);
    EXPECT_EQ(database_->pending_count(), 0);
}

TEST_F(SyncEngineTest, FolderProgressCountsThisRunAndKnowsFirstBackups) {
    write_file(data_ / "Old" / "kept.txt", "k");
    engine().start({source("a", data_ / "Old", drive_a_)}, true);
    engine_->process_due_files(T0 + 10);
    ASSERT_EQ(drive_a_.uploads().size(), 1u);
    engine_->stop();
    // The counts belong to a run and are gone once it stops.
    EXPECT_TRUE(engine_->folder_progress().empty());

    // The next run adds a mapping; the old one has one new file.
    write_file(data_ / "Old" / "added.txt", "a");
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) write_file(data_ / "New" / name, name);
    engine().start({source("a", data_ / "Old", drive_a_), source("a", data_ / "New", drive_a_)},
                   true);
    auto folders = engine_->folder_progress();
    ASSERT_EQ(folders.size(), 2u);
    // Old already has an uploaded file from the earlier run, so this is no first backup; New has
    // none.
    EXPECT_FALSE(folders[0].first_sync);
    EXPECT_TRUE(folders[1].first_sync);
    EXPECT_EQ(folders[1].uploaded, 0);
    engine_->process_due_files(T0 + 10);
    folders = engine_->folder_progress();
    EXPECT_EQ(folders[0].source_root, (data_ / "Old").string());
    // Only added.txt counts. kept.txt was uploaded by the earlier run and has not changed since.
    EXPECT_EQ(folders[0].uploaded, 1);
    EXPECT_EQ(folders[1].uploaded, 3);

    // Without the scan of existing files no run is a full backup.
    fs::create_directories(data_ / "Third");
    engine().start({source("a", data_ / "Third", drive_a_)}, false);
    ASSERT_EQ(engine_->folder_progress().size(), 1u);
    EXPECT_FALSE(engine_->folder_progress()[0].first_sync);
}

TEST_F(SyncEngineTest, RunProgressCountsThisRunsFilesAndBytesAndTheLargeFileUnderWay) {
    // The three sizes differ, so each sum of bytes shows which files went into it.
    write_file(data_ / "a.txt", std::string(10, 'a'));
    write_file(data_ / "b.txt", std::string(20, 'b'));
    write_file(data_ / "big.bin", std::string(1000, 'g'));
    auto& sync = engine();
    EXPECT_EQ(sync.run_progress().files_uploaded, 0);
    sync.start({source("a", data_, drive_a_)}, false);
    queue_and_pass(data_ / "a.txt");
    queue_and_pass(data_ / "b.txt");

    // Drive has stored 400 bytes of the large file when the window looks.
    std::optional<RunProgress> midway;
    SyncDatabase::QueueCounts queued_midway;
    // The hook runs inside the pass, between keeping the session and uploading. Reading the
    // progress and the queue from here also shows that neither waits for the pass to end.
    drive_a_.during_journal_ = [&](UploadJournal& journal, const std::string& path) {
        if (fs::path(path).filename() != "big.bin") return;
        journal.acknowledged(400, 1000);
        midway = sync.run_progress();
        queued_midway = database_->queue_counts();
    };
    queue_and_pass(data_ / "big.bin");
    ASSERT_TRUE(midway);
    EXPECT_EQ(midway->files_uploaded, 2);
    // 10 + 20 bytes of the finished files. The 400 stored bytes of big.bin appear only under
    // current until its upload is done.
    EXPECT_EQ(midway->bytes_uploaded, 30);
    ASSERT_TRUE(midway->current);
    EXPECT_EQ(midway->current->local_path, (data_ / "big.bin").string());
    EXPECT_EQ(midway->current->stored, 400u);
    EXPECT_EQ(midway->current->total, 1000u);
    // A row stays in the queue while its file uploads, and it counts with the full 1000 bytes, not
    // the 600 that are left.
    EXPECT_EQ(queued_midway.pending, 1);
    EXPECT_EQ(queued_midway.bytes, 1000);

    auto done = sync.run_progress();
    EXPECT_EQ(done.files_uploaded, 3);
    // 30 + 1000: the whole size of the large file is added once it is finished.
    EXPECT_EQ(done.bytes_uploaded, 1030);
    EXPECT_FALSE(done.current);

    // A failed upload counts nothing and leaves no file under way.
    write_file(data_ / "big.bin", std::string(2000, 'h'));
    drive_a_.fail_message_ = "Drive is full.";
    queue_and_pass(data_ / "big.bin");
    done = sync.run_progress();
    EXPECT_EQ(done.files_uploaded, 3);
    EXPECT_FALSE(done.current);
    // The failed row stays and counts with the file's new size.
    EXPECT_EQ(database_->queue_counts().bytes, 2000);

    sync.stop();
    EXPECT_EQ(sync.run_progress().files_uploaded, 0);
}

TEST_F(SyncEngineTest, AFileChangingDuringTheWindowIsReDatedWithoutAFailure) {
    const auto file = data_ / "growing.log";
    write_file(file, "a");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file(file.string());
    // The clock is ahead of the time given to the pass, so the new due date shows which of the two
    // it was counted from.
    clock_ = T0 + 7;
    // Appending in the middle of the wait makes the file differ from what the pass saw at its
    // start.
    during_stability_ = [&] { std::ofstream(file, std::ios::app) << "more"; };
    sync.process_due_files(T0 + 3);

    EXPECT_THAT(drive_a_.uploads(), IsEmpty());
    const auto rows = database_->due_files(INF);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attempts, 0);
    // Dated from the clock (T0 + 7), not from the time of the pass (T0 + 3). The attempts stay at
    // 0, so a file that keeps growing does not build up a back-off.
    EXPECT_EQ(rows[0].due_at, T0 + 7 + SyncEngine::SETTLE_SECONDS);
    EXPECT_THAT(reports(), ElementsAre(::testing::HasSubstr("Monitoring started")));
}

TEST_F(SyncEngineTest, FailuresBackOffWithoutLimitAndKeepTheRow) {
    const auto file = data_ / "report.pdf";
    write_file(file, "pdf");
    drive_a_.fail_message_ = "Drive said no.";
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file(file.string());

    std::vector<double> delays;
    for (int attempt = 0; attempt < 9; ++attempt) {
        // Each round jumps to the row's own due date, so the back-off is gone through without
        // waiting. at(0) throws if a failure had lost the row.
        const double now = database_->due_files(INF).at(0).due_at;
        clock_ = now;
        sync.process_due_files(now);
        const auto row = database_->due_files(INF).at(0);
        EXPECT_EQ(row.attempts, attempt + 1);
        delays.push_back(row.due_at - now);
    }
    // The delay starts at 5 seconds and doubles with each failure. The seventh would be 320 and is
    // held at 300, where it stays however many follow.
    EXPECT_THAT(delays, ElementsAre(5, 10, 20, 40, 80, 160, 300, 300, 300));
    EXPECT_THAT(reports(), Contains("Will retry [label-a] report.pdf: Drive said no."));

    // A retry pass that succeeds records the file; re-queueing never reset the count.
    sync.queue_file(file.string());
    // A new event changes the date but not the count, so an edited file does not start again with
    // short delays.
    EXPECT_EQ(database_->due_files(INF).at(0).attempts, 9);
    drive_a_.fail_message_.clear();
    sync.process_due_files(INF);
    EXPECT_EQ(database_->pending_count(), 0);
    EXPECT_TRUE(database_->mapped_file("a", file.string()));
}

TEST_F(SyncEngineTest, TheSettleTimeAndTheBackOffCapAreOptions) {
    const auto file = data_ / "capped.txt";
    write_file(file, "c");
    drive_a_.fail_message_ = "Drive said no.";
    // Built by hand, as the fixture's engine() does not offer these options. No report function is
    // given, so this engine also has to work without one.
    SyncEngineOptions options;
    options.settle_seconds = 0.5;
    options.max_backoff_seconds = 20;
    options.clock = std::make_shared<TestClock>(clock_, during_stability_);
    options.watcher_factory = [] { return std::make_unique<FakeWatcher>(); };
    SyncEngine sync(database_, {}, options);
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file(file.string());
    // Half a second is exact in a double at this size, so the comparison can be strict.
    EXPECT_EQ(database_->due_files(INF).at(0).due_at, T0 + 0.5);
    std::vector<double> delays;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const double now = database_->due_files(INF).at(0).due_at;
        clock_ = now;
        sync.process_due_files(now);
        delays.push_back(database_->due_files(INF).at(0).due_at - now);
    }
    // 5, 10 and 20 as usual; the fourth delay would be 40 and is held at the cap. The settle time
    // has no part in the back-off.
    EXPECT_THAT(delays, ElementsAre(5, 10, 20, 20));
    sync.stop();
}

TEST_F(SyncEngineTest, RowsThatCannotBeUploadedAreDroppedQuietly) {
    write_file(data_ / "gone.txt", "g");
    fs::create_directories(data_ / "now-a-folder");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file((data_ / "gone.txt").string());
    // Removed after it was queued, so the pass finds a row whose file is gone.
    fs::remove(data_ / "gone.txt");
    // These rows are written straight into the database, past the checks of queue_file. They are a
    // folder, a path outside the mapped root and an account without a binding.
    database_->enqueue("a", (data_ / "now-a-folder").string(), T0);
    database_->enqueue("a", (root_ / "unmapped.txt").string(), T0);
    database_->enqueue("someone-else", (data_ / "x.txt").string(), T0);
    clear_reports();

    sync.process_due_files(INF);
    EXPECT_EQ(database_->pending_count(), 0);
    EXPECT_THAT(drive_a_.uploads(), IsEmpty());
    EXPECT_THAT(reports(), IsEmpty());
}

#ifndef _WIN32
// Entries that can never be uploaded are dropped at once, by the scan and by
// a pass alike; those the user would miss are said once per run.
TEST_F(SyncEngineTest, HostileEntriesAreDroppedAndTheOnesWorthKnowingSaidOnce) {
    write_file(data_ / "real.txt", "r");
    write_file(root_ / "elsewhere.txt", "e");
    // A link to itself can never be resolved to a file.
    fs::create_symlink("loop", data_ / "loop");
    fs::create_symlink(root_ / "elsewhere.txt", data_ / "outside.txt");
    // This link leads to a file under the mapped root, so it is followed and uploaded under the
    // link's own path.
    fs::create_symlink(data_ / "real.txt", data_ / "inside.txt");
    // A pipe is not a regular file, and opening one to read would wait for a writer.
    ASSERT_EQ(mkfifo((data_ / "pipe").c_str(), 0600), 0);
    const std::string outside_line =
        "Not following the link " + (data_ / "outside.txt").string() +
        ": it leads to a file outside the mapped folder, whose changes would go unseen.";

    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, true);
    std::set<std::string> queued;
    for (const auto& row : database_->due_files(INF)) queued.insert(row.local_path);
    EXPECT_EQ(queued, (std::set<std::string>{(data_ / "real.txt").string(),
                                             (data_ / "inside.txt").string()}));
    const auto scan_lines = reports();
    EXPECT_EQ(std::count(scan_lines.begin(), scan_lines.end(), outside_line), 1);

    // The watcher reports them all the same; a pass drops them, no retry.
    for (const char* name : {"loop", "outside.txt", "pipe", "loop", "outside.txt"}) {
        sync.queue_file((data_ / name).string());
    }
    // INF takes real.txt and inside.txt from the scan along with anything the loop above has
    // queued.
    sync.process_due_files(INF);
    EXPECT_EQ(database_->pending_count(), 0);
    std::set<std::string> uploaded;
    for (const auto& upload : drive_a_.uploads()) uploaded.insert(upload.path);
    EXPECT_EQ(uploaded, queued);
    const auto lines = reports();
    // One line in total, although the scan and two later events all met the same link.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), outside_line), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Will retry"); }),
              0);
}

TEST_F(SyncEngineTest, NamesThatAreNotUtf8AreSaidOnceAndStillUploaded) {
    // The bytes FE and FF never occur in valid UTF-8, so both the folder and the file name have to
    // be repaired for Drive.
    const fs::path folder = data_ / "dir\xFE";
    const fs::path file = folder / "bad\xFF.txt";
    write_file(file, "b");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    clear_reports();
    queue_and_pass(file);
    write_file(file, "b, changed");
    queue_and_pass(file);
    EXPECT_EQ(drive_a_.uploads().size(), 2u);
    // U+FFFD takes the place of the bad byte in the text shown. The file on disk is still opened
    // by its real bytes.
    const std::string shown_folder = (data_ / "dir\uFFFD").string();
    // The two name lines come once although the file was uploaded twice. The "Synced" lines carry
    // the name with its raw bytes.
    EXPECT_THAT(reports(),
                ElementsAre("The folder name of " + shown_folder +
                                " is not valid UTF-8; it goes to Drive as \"dir\uFFFD\".",
                            "The name of " + shown_folder +
                                "/bad\uFFFD.txt is not valid UTF-8; it goes to Drive as "
                                "\"bad\uFFFD.txt\".",
                            "Synced [label-a]: bad\xFF.txt", "Synced [label-a]: bad\xFF.txt"));
}

// Paths longer than the system takes cannot be read now or later: said once
// for their folder, by the scan and by a pass.
TEST_F(SyncEngineTest, PathsTooLongToReadAreSaidOncePerFolder) {
    const std::string segment(200, 'd');
    // Made from open folders with relative names, below the length the
    // system takes in one path.
    std::vector<int> folders{::open(data_.c_str(), O_RDONLY | O_DIRECTORY)};
    fs::path deep = data_;
    // Each round adds 201 characters, the separator included, until the whole path has reached
    // 4096.
    while (deep.native().size() < 4096) {
        // Only the 200 characters of the new name go to the system, relative to the open parent,
        // so the length of the whole path does not matter here.
        ASSERT_EQ(::mkdirat(folders.back(), segment.c_str(), 0700), 0);
        folders.push_back(::openat(folders.back(), segment.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(folders.back(), 0);
        deep /= segment;
    }
    for (const char* name : {"a", "b"}) {
        ::close(::openat(folders.back(), name, O_CREAT | O_WRONLY, 0600));
    }

    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, true);
    // Both files lie in the same folder, so the scan and the two rows together may give one line
    // only.
    sync.queue_file((deep / "a").string());
    sync.queue_file((deep / "b").string());
    sync.process_due_files(INF);
    EXPECT_EQ(database_->pending_count(), 0);
    EXPECT_THAT(drive_a_.uploads(), IsEmpty());
    const auto lines = reports();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("File name too long") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);

    // Taken down through the open folders as well, from the deepest up, since a folder must be
    // empty before it can be removed.
    for (const char* name : {"a", "b"}) ::unlinkat(folders.back(), name, 0);
    while (folders.size() > 1) {
        ::close(folders.back());
        // After the pop the last descriptor is the parent, which is the folder the next unlinkat
        // removes the segment from.
        folders.pop_back();
        ::unlinkat(folders.back(), segment.c_str(), AT_REMOVEDIR);
    }
    ::close(folders.back());
}
#endif

TEST_F(SyncEngineTest, AFileThatVanishesDuringTheWindowFailsOnceThenIsDropped) {
    const auto file = data_ / "draft.txt";
    write_file(file, "d");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file(file.string());
    clear_reports();
    // The file is there when the pass takes the row and gone when the wait ends.
    during_stability_ = [&] { fs::remove(file); };
    sync.process_due_files(T0 + SyncEngine::SETTLE_SECONDS);
    auto rows = database_->due_files(INF);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attempts, 1);
    // The first step of the back-off, counted from the clock, which is still at T0.
    EXPECT_EQ(rows[0].due_at, T0 + 5);
    EXPECT_THAT(reports(), ElementsAre("Will retry [label-a] draft.txt: The file was moved or "
                                       "deleted before it could be read."));

    clear_reports();
    // This time the file is missing from the start of the pass, so the row is dropped without
    // another attempt or report.
    sync.process_due_files(INF);
    EXPECT_EQ(database_->pending_count(), 0);
    EXPECT_THAT(reports(), IsEmpty());
    EXPECT_THAT(drive_a_.uploads(), IsEmpty());
}

TEST_F(SyncEngineTest, AVanishedFileKeepsARowThatANewerEventReDated) {
    const auto file = data_ / "saved-by-rename.txt";
    write_file(file, "v1");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file(file.string());
    // Gone at its turn, but an event re-dated the row after the pass took it.
    during_stability_ = [&] {
        // The deletion alone would count as a failure. The event that follows moves the row to a
        // later date, and the pass must not overwrite that.
        fs::remove(file);
        clock_ = T0 + 1;
        sync.queue_file(file.string());
    };
    clear_reports();
    sync.process_due_files(T0 + SyncEngine::SETTLE_SECONDS);
    const auto rows = database_->due_files(INF);
    ASSERT_EQ(rows.size(), 1u);
    // The date comes from the event at T0 + 1. A failed attempt would have set 1 in attempts and a
    // back-off date instead.
    EXPECT_EQ(rows[0].due_at, T0 + 1 + SyncEngine::SETTLE_SECONDS);
    EXPECT_EQ(rows[0].attempts, 0);
    EXPECT_THAT(reports(), IsEmpty());

    // Still gone at the row's next turn: now it is dropped.
    during_stability_ = nullptr;
    sync.process_due_files(INF);
    EXPECT_EQ(database_->pending_count(), 0);
    EXPECT_THAT(drive_a_.uploads(), IsEmpty());
}

TEST_F(SyncEngineTest, LockFilesAreNeverQueuedAndReportedOncePerRun) {
    const auto lock = data_ / "~$report.docx";
    write_file(lock, "lock");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_), source("b", data_, drive_b_)}, false);
    sync.queue_file(lock.string());
    sync.queue_file(lock.string());
    // Written straight into the database, so the pass has to recognise lock files by itself.
    database_->enqueue("a", lock.string(), T0);  // left from an older run
    sync.process_due_files(INF);
    EXPECT_EQ(database_->pending_count(), 0);
    EXPECT_THAT(drive_a_.uploads(), IsEmpty());
    // Two accounts, two events and an old row all concern this file, and still one line is said.
    const auto lines = reports();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "Skipped temporary Office lock file: ~$report.docx"),
        1);

    // A new run reports it again.
    sync.stop();
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file(lock.string());
    // The reports were not cleared, so the total is one line from each run.
    const auto after = reports();
    EXPECT_EQ(
        std::count(after.begin(), after.end(), "Skipped temporary Office lock file: ~$report.docx"),
        2);
}

TEST_F(SyncEngineTest, RetryNowMakesEveryRowDueAndDropsLockFiles) {
    auto& sync = engine();
    database_->enqueue("a", (data_ / "x.txt").string(), T0 + 500);
    // Gives the row a history of 4 failures, to see that it survives retry_now.
    database_->retry_later("a", (data_ / "x.txt").string(), 4, T0 + 500, "old error");
    database_->enqueue("a", (data_ / "~$x.docx").string(), T0 + 500);
    sync.retry_now();  // never started: nothing happens
    EXPECT_EQ(database_->due_files(T0).size(), 0u);

    // Starting and stopping leaves the bindings behind, which is what retry_now needs.
    sync.start({source("a", data_, drive_a_)}, false);
    sync.stop();
    clock_ = T0 + 1;
    sync.retry_now();  // works while stopped, with the last bindings
    const auto rows = database_->due_files(INF);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].local_path, (data_ / "x.txt").string());
    EXPECT_EQ(rows[0].due_at, T0 + 1);
    // Only the date changes. If the retry fails, the back-off goes on from the fifth failure.
    EXPECT_EQ(rows[0].attempts, 4);
}

TEST_F(SyncEngineTest, AFailedPreparationLeavesNothingRunning) {
    write_file(data_ / "a.txt", "a");
    auto& sync = engine();
    // Account a is prepared first and succeeds, so the failure of b has to discard a finished
    // mapping.
    drive_b_.fail_prepare_ = true;
    EXPECT_THROW(
        {
            try {
                sync.start({source("a", data_, drive_a_), source("b", data_, drive_b_)}, true);
            } catch (const std::runtime_error& error) {
                // The text is checked here and the exception thrown on, so that EXPECT_THROW can
                // check its type.
                EXPECT_STREQ(error.what(), "Drive refused the folder.");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(sync.bindings().empty());
    EXPECT_FALSE(sync.running());

    drive_b_.fail_prepare_ = false;
    // The watcher starts after the scan, so this failure comes later than the first and finds rows
    // already written.
    fail_watcher_ = true;
    EXPECT_THROW(sync.start({source("a", data_, drive_a_)}, true), std::runtime_error);
    EXPECT_TRUE(sync.bindings().empty());
    EXPECT_FALSE(sync.running());
    // One row, from the second start: the first failed before its scan.
    EXPECT_EQ(database_->pending_count(), 1);  // the scan's rows stay
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(SyncEngineTest, ACancelRequestedBeforeTheStartEndsItWithoutPreparing) {
    write_file(data_ / "a.txt", "a");
    auto& sync = engine();
    std::stop_source cancel;
    // The stop is requested before start() is called, so the token is already set when the engine
    // first looks at it.
    cancel.request_stop();
    EXPECT_THROW(sync.start({source("a", data_, drive_a_)}, true, {}, cancel.get_token()),
                 std::runtime_error);
    EXPECT_FALSE(sync.running());
    EXPECT_TRUE(sync.bindings().empty());
    EXPECT_EQ(database_->pending_count(), 0);  // nothing was scanned
}

TEST_F(SyncEngineTest, AChangeDuringTheUploadKeepsTheFileQueued) {
    const auto file = data_ / "busy.txt";
    write_file(file, "v1");
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    sync.queue_file(file.string());
    drive_a_.during_upload_ = [&](std::stop_token) {
        // Moving the clock gives the new row date a value the old one did not have; by that the
        // pass can tell that the row was queued again during the upload.
        clock_ = T0 + 1;
        std::ofstream(file, std::ios::app) << "v2";
        sync.queue_file(file.string());
    };
    sync.process_due_files(INF);
    // The upload that finished is still recorded, but the row is not removed because its date has
    // changed.
    EXPECT_TRUE(database_->mapped_file("a", file.string()));
    ASSERT_EQ(database_->pending_count(), 1);
    EXPECT_EQ(database_->due_files(INF)[0].due_at, T0 + 1 + SyncEngine::SETTLE_SECONDS);

    // Without this the second pass would change and queue the file again.
    drive_a_.during_upload_ = nullptr;
    sync.process_due_files(INF);
    EXPECT_EQ(drive_a_.uploads().size(), 2u);
    EXPECT_EQ(database_->pending_count(), 0);
}

TEST_F(SyncEngineTest, WatcherEventsQueueFilesOnly) {
    using Kind = platform::WatchEvent::Kind;
    auto& sync = engine();
    sync.start({source("a", data_, drive_a_)}, false);
    ASSERT_NE(watcher_, nullptr);
    // This file is never written: queueing goes by the event alone and does not look at the disk.
    const std::string in = (data_ / "in.txt").string();
    struct Case {
        platform::WatchEvent event;
        bool queued;
    };
    // A move counts by where it ends: into the root queues the file, out of it does not. Deletions
    // and folder events queue nothing.
    const std::vector<Case> cases = {
        {{Kind::Created, false, in, ""}, true},
        {{Kind::Modified, false, in, ""}, true},
        {{Kind::Moved, false, (root_ / "outside.txt").string(), in}, true},
        {{Kind::Moved, false, in, (root_ / "elsewhere.txt").string()}, false},
        {{Kind::Deleted, false, in, ""}, false},
        {{Kind::Created, true, in, ""}, false},
    };
    for (const auto& test : cases) {
        // Emptied before each event, so the count belongs to that event alone.
        database_->clear_account("a");
        watcher_->handler(test.event);
        EXPECT_EQ(database_->pending_count(), test.queued ? 1 : 0)
            << static_cast<int>(test.event.kind) << " dir=" << test.event.is_directory;
    }
}

TEST_F(SyncEngineTest, TheSystemWatcherQueuesANewFileUnderItsPath) {
    auto& sync = engine(std::chrono::hours(1), true);
    sync.start({source("a", data_, drive_a_)}, false);
    ASSERT_TRUE(sync.running());
    // The folder is new as well and appears along with the file, so the watcher has to find a file
    // in a folder it was not yet watching.
    const auto file = data_ / "sub" / "new.txt";
    write_file(file, "new");
    ASSERT_TRUE(eventually([&] {
        const auto rows = database_->due_files(INF);
        return std::any_of(rows.begin(), rows.end(),
                           [&](const DueFile& row) { return row.local_path == file.string(); });
    }));
    sync.stop();
    EXPECT_FALSE(sync.running());
}

TEST_F(SyncEngineTest, AWatchFailureIsReportedAndARecoveredRootIsScannedAgain) {
    using platform::WatchStatus;
    write_file(data_ / "kept.txt", "k");
    write_file(data_ / "deep" / "new.txt", "n");
    write_file(data_ / "~$lock.docx", "l");
    auto& sync = engine();
    // Started without a scan of existing files, so any rows seen later come from the recovery.
    sync.start({source("a", data_, drive_a_), source("b", data_, drive_b_)}, false);
    clear_reports();

    watcher_->status({WatchStatus::Kind::Failed, data_.string(), "The network name is gone"});
    EXPECT_THAT(reports(), ElementsAre("Watching " + data_.string() +
                                       " failed: The network name is gone. Retrying."));
    // The failure itself queues nothing; the files wait for the recovery.
    EXPECT_EQ(database_->pending_count(), 0);

    // Changes made meanwhile went unseen: every file is queued, as at a start.
    watcher_->status({WatchStatus::Kind::Recovered, data_.string(), ""});
    EXPECT_EQ(reports().back(), "Watching " + data_.string() + " again.");
    std::set<std::pair<std::string, std::string>> queued;
    for (const auto& row : database_->due_files(INF))
        queued.insert({row.account_id, row.local_path});
    // Each account gets its own row for each file, subfolders included, and the lock file is left
    // out as in any scan.
    EXPECT_EQ(queued, (std::set<std::pair<std::string, std::string>>{
                          {"a", (data_ / "deep" / "new.txt").string()},
                          {"a", (data_ / "kept.txt").string()},
                          {"b", (data_ / "deep" / "new.txt").string()},
                          {"b", (data_ / "kept.txt").string()},
                      }));

    // A folder inside that cannot be watched is said once per run.
    clear_reports();
    const std::string deep = (data_ / "deep").string();
    watcher_->status({WatchStatus::Kind::Unwatchable, deep, "File name too long"});
    // The same folder again adds no line.
    watcher_->status({WatchStatus::Kind::Unwatchable, deep, "File name too long"});
    EXPECT_THAT(reports(), ElementsAre("Could not watch the folder " + deep +
                                       ": File name too long. Changes in it are not seen."));
}

TEST_F(SyncEngineTest, TheSystemWatcherComesBackToADeletedAndRecreatedRoot) {
    auto& sync = engine(std::chrono::hours(1), true);
    sync.start({source("a", data_, drive_a_)}, false);
    clear_reports();
    // Takes away the watched root itself, not just what is in it.
    fs::remove_all(data_);
    const std::string failed =
        "Watching " + data_.string() + " failed: No such file or directory. Retrying.";
    ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
    EXPECT_THAT(reports(), ElementsAre(failed));

    // Written while nothing watched it, found by the scan after the recovery.
    write_file(data_ / "while-away.txt", "w");
    // The write made the root again, and the watcher has to find it on one of its retries before
    // the scan can queue the file.
    ASSERT_TRUE(eventually([&] { return database_->pending_count() == 1; }));
    EXPECT_EQ(database_->due_files(INF).at(0).local_path, (data_ / "while-away.txt").string());
    EXPECT_THAT(reports(), ElementsAre(failed, "Watching " + data_.string() + " again."));
    EXPECT_TRUE(sync.running());
}

TEST_F(SyncEngineTest, TheWorkerUploadsOnItsOwnNamedThread) {
    const auto file = data_ / "w.txt";
    write_file(file, "w");
    std::string thread_name;
    drive_a_.during_upload_ = [&](std::stop_token) {
#ifdef __linux__
        char name[32] = {};
        // Linux holds thread names to 15 characters and an end mark, so the buffer has room to
        // spare.
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
#endif
    };
    auto& sync = engine(std::chrono::milliseconds(10));
    sync.start({source("a", data_, drive_a_)}, false);
    // Dated long before T0, so the worker takes the row at its next wake without the clock being
    // moved.
    database_->enqueue("a", file.string(), 0.0);
    ASSERT_TRUE(eventually([&] { return database_->pending_count() == 0; }));
    // Stops the worker before thread_name, which its thread wrote, is read.
    sync.stop();
    EXPECT_THAT(reports(), Contains("Synced [label-a]: w.txt"));
#ifdef __linux__
    EXPECT_EQ(thread_name, "sync-worker");
#endif
}

TEST_F(SyncEngineTest, AWorkerStuckInAnUploadNeverRunsBesideItsSuccessor) {
    write_file(data_ / "slow.txt", "s");
    write_file(data_ / "next.txt", "n");
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    drive_a_.during_upload_ = [&](std::stop_token) {
        // Ignores the stop request, like a transfer that cannot be cut short.
        if (++calls == 1) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    auto& sync = engine(std::chrono::milliseconds(5));
    sync.start({source("a", data_, drive_a_)}, false);
    database_->enqueue("a", (data_ / "slow.txt").string(), 0.0);
    // The first worker must be inside its upload before stop() is called, or there would be
    // nothing to get stuck.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));

    sync.stop();  // gives up waiting after stop_wait
    sync.start({source("a", data_, drive_a_)}, false);
    database_->enqueue("a", (data_ / "next.txt").string(), 0.0);
    // Ten periods of the new worker, enough for it to have started an upload if nothing held it
    // back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 1);  // the new worker waits for the old pass
    release = true;
    ASSERT_TRUE(eventually([&] { return database_->pending_count() == 0; }));
    sync.stop();
    // The peak covers the whole test, so it would also show an overlap just after the release.
    EXPECT_EQ(drive_a_.max_inside_.load(), 1);
}

TEST_F(SyncEngineTest, ADatabaseFailureInAPassIsReportedOnceAndTheWorkerGoesOn) {
    auto& sync = engine(std::chrono::milliseconds(5));
    sync.start({source("a", data_, drive_a_)}, false);
    auto broken = database_;
    // Closes the database the engine is still using, so its passes start to fail.
    broken->close();
    ASSERT_TRUE(eventually([&] {
        const auto lines = reports();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   return line.starts_with("Could not process the upload queue: ");
               }) >= 1;
    }));
    // About ten more passes fail in this time and must add no line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // A new database, as after a failed reset; the same worker takes it up.
    database_ = std::make_shared<SyncDatabase>((root_ / "db2" / "sync.sqlite3").string());
    // Handed to the running engine, without a stop or a new start.
    sync.set_database(database_);
    write_file(data_ / "after.txt", "a");
    database_->enqueue("a", (data_ / "after.txt").string(), 0.0);
    ASSERT_TRUE(eventually([&] { return database_->pending_count() == 0; }));
    sync.stop();
    const auto lines = reports();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("Could not process the upload queue: ");
                            }),
              1);
    EXPECT_THAT(lines, Contains("Synced [label-a]: after.txt"));
}

#ifdef QUEUE_CRASH_HELPER
// The helper process of the crash tests, killed (SIGKILL; TerminateProcess on
// Windows) at a moment the test picks from its output.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& arguments) {
        QStringList list;
        for (const std::string& argument : arguments) list << QString::fromStdString(argument);
        // The helper's error output goes straight to the test's own, so only its standard output
        // is read as lines.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(QUEUE_CRASH_HELPER), list);
        if (!process_.waitForStarted(10000)) throw std::runtime_error("the helper did not start");
    }
    // Also reached when an assertion leaves the test early, so no helper is left running.
    ~Helper() { kill_now(); }
    // The next line of output, or nothing when the helper ended (or said
    // nothing for 30 s).
    std::optional<std::string> line() {
        while (!process_.canReadLine()) {
            // The 30 seconds hold for each wait, not for the whole line.
            if (!process_.waitForReadyRead(30000)) return std::nullopt;
        }
        std::string text = process_.readLine().toStdString();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    // Reads and drops lines until one starts with the prefix; false means the helper ended or fell
    // silent first.
    bool wait_for(const std::string& prefix) {
        while (auto text = line()) {
            if (text->starts_with(prefix)) return true;
        }
        return false;
    }
    void kill_now() {
        // Lets the destructor follow an explicit call without killing twice.
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        // Waits for the process to be gone, since the tests open its database right afterwards.
        process_.waitForFinished(10000);
    }

private:
    QProcess process_;
};

TEST_F(SyncEngineTest, KilledWhileEnqueueingKeepsEveryCommittedRow) {
    // This test needs only the helper's database, so the fixture's own is closed.
    database_.reset();
    const std::string path = (root_ / "kill" / "sync.sqlite3").string();
    for (int acknowledged : {1, 97, 700}) {
        long long last = -1;
        {
            Helper helper({"enqueue", path});
            // The helper prints a number only after that row was enqueued, so each line read
            // stands for a committed row. value() throws if the helper ended early.
            for (int i = 0; i < acknowledged; ++i) last = std::stoll(helper.line().value());
            helper.kill_now();
        }
        SyncDatabase reopened(path);
        // Row i is dated i, so asking for rows due by last gives 0 to last. After 97 lines last is
        // 96 and 97 rows must be there. Rows committed after the last line read are dated later
        // and left out.
        const auto rows = reopened.due_files(static_cast<double>(last));
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(last + 1));
        // Also removes those later rows, so the next round starts from an empty queue.
        reopened.clear_account("account-a");
    }
}

TEST_F(SyncEngineTest, KilledDuringAScanOrAnUploadTheNextStartTakesTheRowsUp) {
    // With a line every 5 files and a pause after each, 60 files leave time to kill the helper
    // before the scan ends.
    for (int i = 0; i < 60; ++i) write_file(data_ / "s" / ("f" + std::to_string(i)), "x");
    const std::string path = (root_ / "kill" / "sync.sqlite3").string();
    {
        // A progress line, and a commit of the scan's rows, every 5 files.
        Helper helper({"scan", path, data_.string(), "5"});
        ASSERT_TRUE(helper.wait_for("Scanning existing files: 5 queued"));
        helper.kill_now();
    }
    std::int64_t queued = 0;
    {
        SyncDatabase reopened(path);
        queued = reopened.pending_count();
        // At least the rows of the line that was read, and fewer than all, which shows that the
        // kill landed inside the scan.
        EXPECT_GE(queued, 5);
        EXPECT_LT(queued, 60);
        // Make every row due for the upload helper.
        for (const auto& row : reopened.due_files(INF)) {
            // Enqueueing an existing row only changes its date, so the count stays the same.
            reopened.enqueue(row.account_id, row.local_path, 0.0);
        }
    }
    {
        Helper helper({"upload", path, data_.string()});
        // The line comes just before the helper blocks, so the kill finds one upload begun and
        // none finished.
        ASSERT_TRUE(helper.wait_for("uploading "));
        helper.kill_now();
    }
    database_ = std::make_shared<SyncDatabase>(path);
    EXPECT_EQ(database_->pending_count(), queued);
    // The first row must still be there and have no uploaded file recorded. The check for an empty
    // queue comes first, so that [0] is not read from nothing.
    EXPECT_FALSE(database_->due_files(INF).empty() ||
                 database_->mapped_file("account-a", database_->due_files(INF)[0].local_path));

    // Without a new scan: exactly the rows the killed processes left are uploaded.
    auto& sync = engine();
    sync.start({source("account-a", data_, drive_a_)}, false);
    // The killed upload left a kept session in the database. FakeDrive forgets such a session and
    // uploads the file from the start, so that row counts once like the others.
    sync.process_due_files(INF);
    EXPECT_EQ(drive_a_.uploads().size(), static_cast<std::size_t>(queued));
    EXPECT_EQ(database_->pending_count(), 0);
}
#endif

}  // namespace
}  // namespace corvane
