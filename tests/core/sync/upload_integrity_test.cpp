// The engine and the Drive client against the emulator's faults: however an
// upload is cut short, every local file ends as exactly one Drive file with
// its exact content.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/drive/drive_client.h"
#include "core/google/google_test_support.h"
#include "core/sync/sync_engine.h"
#include "platform/utf8_path.h"
#include "support/idle_watcher.h"

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emulator::Fault;
using testing::GoogleTestEnvironment;
using testing::ScriptedBrowser;

constexpr double INF = std::numeric_limits<double>::infinity();
const char* ACCOUNT = "account-0a1b2c3d";

// System time; the client's retry waits are skipped so that its attempts run
// out at once.
class NoWaitClock : public Clock {
public:
    UtcTime now() const override { return utc_now(); }
    void sleep_for(std::chrono::milliseconds, std::stop_token) override {}
};

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

bool any_session_complete(emulator::GoogleEmulator& emulator) {
    const nlohmann::json state = emulator.dump_state();
    for (const auto& session : state["upload_sessions"]) {
        if (session["complete"] == true) return true;
    }
    return false;
}

class UploadIntegrityTest : public ::testing::Test {
protected:
    UploadIntegrityTest() {
        DriveClientOptions options;
        options.clock = std::make_shared<NoWaitClock>();
        client_ = std::make_unique<DriveClient>(ACCOUNT, options);
        client_->connect(env_.client_file, browser_.opener());
        destination_ = env_.emulator.add_folder("Backups");
        fs::create_directories(data_);
    }
    ~UploadIntegrityTest() override { engine_.reset(); }

    void write(const std::string& relative, const std::string& content) {
        testing::write_file(data_ / relative, content);
        local_[relative] = content;
    }

    // The engine's text for the file `relative` ("sub/name") of the data folder.
    std::string local_path(const std::string& relative) const {
        return platform::path_to_utf8((data_ / relative).make_preferred());
    }

    SyncEngine& start_engine() {
        engine_.reset();
        if (!database_) database_ = std::make_shared<SyncDatabase>(database_path_.string());
        SyncEngineOptions options;
        options.worker_period = std::chrono::hours(1);  // the test runs the passes
        options.stability_window = 0ms;
        options.watcher_factory = [] { return std::make_unique<corvane::testing::IdleWatcher>(); };
        engine_ = std::make_unique<SyncEngine>(database_, nullptr, options);
        engine_->start({{ACCOUNT, "label", client_.get(), data_.string(), "", destination_}}, true);
        return *engine_;
    }

    // Passes until the queue is empty (failed rows are due again at once).
    void sync_all() {
        for (int pass = 0; pass < 5 && database_->pending_count() > 0; ++pass) {
            engine_->process_due_files(INF);
        }
        EXPECT_EQ(database_->pending_count(), 0);
    }

    // The first file's only chunk is stored but its answer is lost; from the
    // next upload request on, every connection drops for longer than the
    // client's attempts last.
    void lose_the_first_answer_in_an_outage() {
        Fault lost;
        lost.method = "PUT";
        lost.path = "/upload/drive/v3/files";
        lost.chunks_only = true;
        lost.drop_response = true;
        env_.emulator.inject_fault(lost);
        Fault outage;
        outage.path = "/upload/drive/v3/files";
        outage.drop = true;
        outage.skip = 1;  // the first session start
        outage.count = 1000;
        env_.emulator.inject_fault(outage);
    }

    // Exactly one Drive file per local file, with its content, and nothing else.
    void expect_one_copy_each() {
        std::map<std::string, std::vector<std::string>> by_name;
        const nlohmann::json state = env_.emulator.dump_state();
        for (const auto& entry : state["items"]) {
            if (entry["mimeType"] == emulator::FOLDER_MIME_TYPE) continue;
            by_name[entry["name"]].push_back(entry["id"]);
        }
        EXPECT_EQ(by_name.size(), local_.size());
        for (const auto& [name, content] : local_) {
            const auto& ids = by_name[fs::path(name).filename().string()];
            ASSERT_EQ(ids.size(), 1u) << name;
            EXPECT_EQ(env_.emulator.item_content(ids[0]), content) << name;
            const auto mapped = database_->mapped_file(ACCOUNT, local_path(name));
            ASSERT_TRUE(mapped) << name;
            EXPECT_EQ(mapped->drive_file_id, ids[0]);
            EXPECT_FALSE(database_->upload_session(ACCOUNT, local_path(name)));
        }
    }

    GoogleTestEnvironment env_;
    ScriptedBrowser browser_;
    fs::path data_ = env_.app_data.path() / "Data";
    fs::path database_path_ = env_.app_data.path() / "db" / "sync.sqlite3";
    std::string destination_;
    std::unique_ptr<DriveClient> client_;
    std::shared_ptr<SyncDatabase> database_;
    std::unique_ptr<SyncEngine> engine_;
    std::map<std::string, std::string> local_;
};

TEST_F(UploadIntegrityTest, ALostAnswerAndAnOutageLongerThanTheAttemptsLeaveOneFile) {
    write("committed.bin", random_bytes(300000, 1));
    write("sub/other.txt", "other");
    auto& engine = start_engine();
    lose_the_first_answer_in_an_outage();
    engine.process_due_files(INF);
    ASSERT_EQ(database_->pending_count(), 2);
    ASSERT_TRUE(any_session_complete(env_.emulator));
    EXPECT_TRUE(database_->upload_session(ACCOUNT, local_path("committed.bin")));

    env_.emulator.clear_faults();
    sync_all();
    expect_one_copy_each();
}

// The kept session had finished for the old content and the update with the
// new content fails once: the file map must still describe the old content,
// so that the retry sends the new one.
TEST_F(UploadIntegrityTest, AnUpdateThatFailsAfterAnEarlierFinishedSessionIsRetried) {
    write("edited.bin", random_bytes(300000, 4));
    auto& engine = start_engine();
    lose_the_first_answer_in_an_outage();
    engine.process_due_files(INF);
    ASSERT_TRUE(any_session_complete(env_.emulator));

    env_.emulator.clear_faults();
    std::this_thread::sleep_for(10ms);  // a new modification time
    write("edited.bin", random_bytes(200000, 5));
    Fault refused;  // a refusal the client does not retry itself
    refused.method = "PATCH";
    refused.path = "/upload/drive/v3/files/";
    refused.status = 400;
    env_.emulator.inject_fault(refused);
    engine.process_due_files(INF);
    ASSERT_EQ(env_.emulator.request_count("PATCH /upload/drive/v3/files/{id}"), 1);
    ASSERT_EQ(database_->pending_count(), 1);

    env_.emulator.clear_faults();
    sync_all();
    expect_one_copy_each();
}

// A server that stops answering: the first stall is said at once and the
// status says the engine waits for Google, until an answer comes.
TEST_F(UploadIntegrityTest, AHungServerIsSaidOnceAndShownAsWaitingForGoogle) {
    DriveClientOptions options;
    options.clock = std::make_shared<NoWaitClock>();
    // libcurl averages speed over several seconds; a high floor makes the
    // stall count at once.
    options.http.low_speed_time = 1s;
    options.http.low_speed_limit = 1000000;
    client_ = std::make_unique<DriveClient>(ACCOUNT, options);
    client_->connect(env_.client_file, browser_.opener());
    write("slow.bin", random_bytes(300000, 6));
    database_ = std::make_shared<SyncDatabase>(database_path_.string());
    // The engine outlives this body (the fixture ends it, and it says so), so
    // what it writes to must too.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    const auto said = std::make_shared<Lines>();
    SyncEngineOptions engine_options;
    engine_options.worker_period = std::chrono::hours(1);
    engine_options.stability_window = 0ms;
    engine_options.watcher_factory = [] {
        return std::make_unique<corvane::testing::IdleWatcher>();
    };
    engine_ = std::make_unique<SyncEngine>(
        database_,
        [said](const std::string& line) {
            std::lock_guard lock(said->mutex);
            said->lines.push_back(line);
        },
        engine_options);
    engine_->start({{ACCOUNT, "label", client_.get(), data_.string(), "", destination_}}, true);

    Fault stall;
    stall.method = "PUT";
    stall.path = "/upload/drive/v3/files";
    stall.chunks_only = true;
    stall.delay_ms = 20000;
    stall.count = 2;  // two stalls in a row, one line
    env_.emulator.inject_fault(stall);
    std::atomic<bool> seen_waiting = false;
    std::thread pass([&] { engine_->process_due_files(INF); });
    while (database_->pending_count() > 0 && !seen_waiting) {
        const auto problems = engine_->problems();
        seen_waiting = !problems.empty() && problems.front() == "Waiting for Google";
        std::this_thread::sleep_for(5ms);
    }
    pass.join();
    EXPECT_TRUE(seen_waiting);
    EXPECT_TRUE(engine_->problems().empty());
    std::lock_guard lock(said->mutex);
    const auto& lines = said->lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("Google has not answered for 1 s; still trying")),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Synced [label]: slow.bin");
    expect_one_copy_each();
}

TEST_F(UploadIntegrityTest, AStopDuringTheLastAnswerLeavesOneFile) {
    write("held.bin", random_bytes(200000, 2));
    auto& engine = start_engine();
    Fault held;
    held.method = "PUT";
    held.path = "/upload/drive/v3/files";
    held.chunks_only = true;
    held.answer_delay_ms = 20000;
    env_.emulator.inject_fault(held);

    std::jthread pass([&] { engine.process_due_files(INF); });
    ASSERT_TRUE(eventually([&] { return any_session_complete(env_.emulator); }));
    const auto stopping = std::chrono::steady_clock::now();
    engine.stop();
    pass.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    // The stop is no failure: the row waits as it was, its session kept.
    const auto rows = database_->due_files(INF);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attempts, 0);
    EXPECT_TRUE(database_->upload_session(ACCOUNT, local_path("held.bin")));

    env_.emulator.clear_faults();
    start_engine();
    sync_all();
    expect_one_copy_each();
}

#if defined(__linux__) && defined(QUEUE_CRASH_HELPER)
TEST_F(UploadIntegrityTest, KilledDuringAnUploadTheNextRunLeavesOneFile) {
    struct Case {
        const char* what;
        Fault fault;
        std::function<bool()> kill_when;
    };
    Fault held_answer;  // stored and committed; the answer waits
    held_answer.method = "PUT";
    held_answer.path = "/upload/drive/v3/files";
    held_answer.chunks_only = true;
    held_answer.answer_delay_ms = 20000;
    Fault held_chunk = held_answer;  // sent, but not yet stored
    held_chunk.answer_delay_ms = 0;
    held_chunk.delay_ms = 20000;
    const Case cases[] = {
        {"after the last byte, before the answer", held_answer,
         [&] { return any_session_complete(env_.emulator); }},
        {"while the chunk is on its way", held_chunk,
         [&] { return env_.emulator.request_count("PUT /upload/drive/v3/files") > 0; }},
    };
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "killed-" + std::to_string(seed) + ".bin";
        write(name, random_bytes(500000, ++seed));
        engine_.reset();
        database_.reset();
        env_.emulator.clear_faults();
        env_.emulator.inject_fault(c.fault);
        const int puts = env_.emulator.request_count("PUT /upload/drive/v3/files");

        const pid_t helper = fork();
        if (helper == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            execl(QUEUE_CRASH_HELPER, QUEUE_CRASH_HELPER, "drive", database_path_.c_str(),
                  data_.c_str(), ACCOUNT, destination_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(helper, 0);
        const bool reached = eventually([&] {
            return env_.emulator.request_count("PUT /upload/drive/v3/files") > puts &&
                   c.kill_when();
        });
        ::kill(helper, SIGKILL);
        int status = 0;
        waitpid(helper, &status, 0);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(WIFSIGNALED(status));

        env_.emulator.clear_faults();
        start_engine();
        sync_all();
        expect_one_copy_each();
    }
}
#endif
// A damaged database is replaced by a new one without a file map; until the
// first full scan has drained, files take over their Drive copies by name.
TEST_F(UploadIntegrityTest, AReplacedDatabaseUpdatesTheDriveCopiesInsteadOfDuplicating) {
    write("kept.txt", "kept");
    write("changed.txt", "before");
    write("sub/deep.bin", random_bytes(70000, 3));
    start_engine();
    sync_all();
    expect_one_copy_each();
    engine_.reset();
    database_.reset();

    testing::write_file(database_path_, std::string(4096, 'x'));
    auto opened =
        SyncDatabase::open_or_replace_damaged(database_path_.string(), "legacy-account", {ACCOUNT});
    ASSERT_TRUE(opened.damaged);
    database_ = opened.database;
    EXPECT_FALSE(database_->mapped_file(ACCOUNT, local_path("kept.txt")));
    EXPECT_EQ(database_->adopting_accounts(), std::vector<std::string>{ACCOUNT});

    write("changed.txt", "after the damage");
    write("sub/new.txt", "new");
    // A trashed file of a local file's name is not taken over.
    const std::string trashed = env_.emulator.add_file("new.txt", "old", destination_);
    env_.emulator.update_item(trashed, {{"trashed", true}});
    const int creates_before = env_.emulator.request_count("POST /upload/drive/v3/files");
    start_engine();
    sync_all();

    EXPECT_EQ(env_.emulator.item_content(trashed), "old");
    std::map<std::string, int> copies;
    const nlohmann::json state = env_.emulator.dump_state();
    for (const auto& entry : state["items"]) {
        if (entry["mimeType"] != emulator::FOLDER_MIME_TYPE && entry["trashed"] != true) {
            ++copies[entry["name"].get<std::string>()];
        }
    }
    EXPECT_EQ(copies, (std::map<std::string, int>{
                          {"changed.txt", 1}, {"deep.bin", 1}, {"kept.txt", 1}, {"new.txt", 1}}));
    for (const auto& [name, content] : local_) {
        const auto mapped = database_->mapped_file(ACCOUNT, local_path(name));
        ASSERT_TRUE(mapped) << name;
        EXPECT_EQ(env_.emulator.item_content(mapped->drive_file_id), content) << name;
    }
    // Only the new file was created; the others were updated in place.
    EXPECT_EQ(env_.emulator.request_count("POST /upload/drive/v3/files"), creates_before + 1);
    // The scan has drained: adoption is over.
    EXPECT_TRUE(database_->adopting_accounts().empty());
}

}  // namespace
}  // namespace corvane
