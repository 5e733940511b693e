/*
 * Runs the Drive client against an emulated Google server and checks folders, retries, uploads,
 * journals and sign-in from the outside. A typical test signs in through a scripted browser,
 * injects faults into the emulator, calls the client, then compares the emulator's stored items
 * and request counts with what should have happened. The fixture owns the clock offset and the
 * list of recorded waits, and the clocks it hands to clients refer to both, so tests can move time
 * and check retry waits without spending them. Faults are injected after signing in, and counts
 * are often taken as differences, so that the sign-in does not disturb the numbers.
 */
#include "core/drive/drive_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include "core/google/google_test_support.h"
#include "core/settings/config.h"
#include "platform/data_protection.h"
#include "platform/utf8_path.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emulator::Fault;
using emulator::GoogleEmulator;
using testing::GoogleTestEnvironment;
using testing::ScriptedBrowser;

// Also the chunk size options() gives each client, so a data size written in these units tells how
// many chunks an upload takes: 3 * KIB256 + 1000 bytes are three full chunks and a fourth of 1000
// bytes.
constexpr std::uint64_t KIB256 = 256 * 1024;
const char* ACCOUNT = "account-0a1b2c3d";

// Keeps the low byte of each generator output. The same size and seed give the same bytes on every
// run, so a failure can be repeated; different seeds give contents that can be told apart.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

// Searches a fresh snapshot and returns the entry by value, since the snapshot ends with the
// function. An unknown id gives a JSON null, on which a lookup such as ["name"] yields null again,
// so the comparison in the test fails instead of the lookup throwing.
nlohmann::json item(GoogleEmulator& emulator, const std::string& id) {
    const nlohmann::json state = emulator.dump_state();
    for (const auto& entry : state["items"]) {
        if (entry["id"] == id) return entry;
    }
    return nullptr;
}

// Counts over the whole dump whatever the parent folder, so a duplicate shows up even if it was
// created in the wrong place.
int count_named(GoogleEmulator& emulator, const std::string& name) {
    int n = 0;
    const nlohmann::json state = emulator.dump_state();
    for (const auto& entry : state["items"]) n += entry["name"] == name;
    return n;
}

// The system's time plus an offset; waits are recorded and skipped unless real.
class TestClock : public Clock {
public:
    // Keeps references, not copies: the offset and the list must outlive each client that holds
    // this clock. Only the offset is atomic; the list has no lock, so skipped waits must not come
    // from two threads at once.
    TestClock(std::atomic<std::int64_t>& offset, std::vector<std::chrono::milliseconds>& sleeps,
              bool real_waits)
        : offset_(offset), sleeps_(sleeps), real_waits_(real_waits) {}
    // Reads the offset at each call, so a test can age the tokens of a client that already exists
    // by storing, for example, two hours in microseconds.
    UtcTime now() const override { return utc_now() + std::chrono::microseconds(offset_.load()); }
    // A real wait is neither recorded nor reported to on_wait. A skipped one returns at once,
    // ignores the stop token, and runs the hook after the wait is in the list, on the thread that
    // asked for the wait.
    void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        if (real_waits_) return system_clock()->sleep_for(duration, stop);
        sleeps_.push_back(duration);
        if (on_wait) on_wait();
    }

    // Runs at every skipped wait.
    std::function<void()> on_wait;

private:
    std::atomic<std::int64_t>& offset_;
    std::vector<std::chrono::milliseconds>& sleeps_;
    bool real_waits_;
};

class DriveClientTest : public ::testing::Test {
protected:
    // Each call makes a new clock, but all of them share the fixture's offset and list, so the
    // waits of several clients in one test land in the same list.
    DriveClientOptions options(bool real_waits = false) {
        DriveClientOptions o;
        o.clock = std::make_shared<TestClock>(clock_offset, sleeps, real_waits);
        o.chunk_size = KIB256;
        return o;
    }

    // The list is cleared after connecting so that a test sees only the waits of its own calls.
    // The account is the same each time, so a second client in a test finds the token file the
    // first one left and needs the browser only if that file is no longer usable.
    std::unique_ptr<DriveClient> signed_in(DriveClientOptions o) {
        auto client = std::make_unique<DriveClient>(ACCOUNT, std::move(o));
        client->connect(env.client_file, browser.opener());
        sleeps.clear();
        return client;
    }
    std::unique_ptr<DriveClient> signed_in() { return signed_in(options()); }

    std::string own_token_file() const { return config::token_path_for(ACCOUNT); }

    // Returns the path as UTF-8 text, the form in which the tests pass it to upload. Writing the
    // same name again replaces the content.
    std::string local_file(const std::string& name, const std::string& content) {
        fs::path path = env.app_data.path() / "local" / platform::path_from_utf8(name);
        testing::write_file(path, content);
        return platform::path_to_utf8(path);
    }

    // Filled by TestClock in the order of the waits. Tests compare the whole list, so an extra or
    // missing wait fails as clearly as one of the wrong length.
    std::vector<std::chrono::milliseconds> sleeps;
    std::atomic<std::int64_t> clock_offset{0};  // microseconds added to the client's clock
    GoogleTestEnvironment env;
    ScriptedBrowser browser;
};

// ---------------------------------------------------------------------------
// Folders

TEST_F(DriveClientTest, FolderNamesWithQuotesAndBackslashesAreFoundAndCreatedExactly) {
    auto client = signed_in();
    std::string parent = env.emulator.add_folder("Destination");
    // Quote and backslash are the characters with a meaning inside a quoted Drive search string.
    // The third name is the five characters quote, backslash, quote, backslash, backslash, which
    // breaks an escape that handles only one of them or handles them in the wrong order.
    for (std::string name : {"Tom's notes", "a\\b", "'\\'\\\\", "Photos"}) {
        std::string created = client->ensure_folder(name, parent);
        auto entry = item(env.emulator, created);
        EXPECT_EQ(entry["name"], name);
        EXPECT_EQ(entry["parents"], nlohmann::json::array({parent}));
        // The second call has to find what the first created. With a wrongly escaped search it
        // would miss the folder and create another, giving a new id and a count of 2.
        EXPECT_EQ(client->ensure_folder(name, parent), created) << name;
        EXPECT_EQ(count_named(env.emulator, name), 1) << name;
    }
}

TEST_F(DriveClientTest, FindsOnlyTheExactNameAndSkipsTrashedFolders) {
    auto client = signed_in();
    std::string parent = env.emulator.add_folder("Destination");
    std::string upper = env.emulator.add_folder("Photos", parent);
    std::string trashed = env.emulator.add_folder("Old", parent, /*trashed=*/true);
    std::string elsewhere = env.emulator.add_folder("Music");  // in My Drive, not in parent

    EXPECT_EQ(client->ensure_folder("Photos", parent), upper);
    // A search that ignored case would return the existing "Photos" here; the client has to create
    // a second folder that differs only in case.
    std::string lower = client->ensure_folder("photos", parent);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(item(env.emulator, lower)["name"], "photos");

    // A trashed folder must not be reused, or backups would go into the bin. The new folder has
    // the same name and parent as the trashed one.
    std::string fresh = client->ensure_folder("Old", parent);
    EXPECT_NE(fresh, trashed);
    EXPECT_EQ(item(env.emulator, fresh)["trashed"], false);

    // The same name outside the requested parent does not count as found, so a new folder is
    // created under parent.
    EXPECT_NE(client->ensure_folder("Music", parent), elsewhere);
}

TEST_F(DriveClientTest, ALostAnswerToAFolderCreationIsFoundBeforeCreatingAgain) {
    auto client = signed_in();
    std::string parent = env.emulator.add_folder("Destination");
    Fault lost;
    lost.method = "POST";
    lost.path = "/drive/v3/files";
    lost.drop_response = true;  // created, but the answer never arrives
    env.emulator.inject_fault(lost);
    // Taken before the call so that only the lists of ensure_folder are counted below.
    int lists = env.emulator.request_count("GET /drive/v3/files");
    std::string id = client->ensure_folder("Once", parent);
    EXPECT_EQ(count_named(env.emulator, "Once"), 1);
    EXPECT_EQ(item(env.emulator, id)["name"], "Once");
    EXPECT_EQ(env.emulator.request_count("POST /drive/v3/files"), 1);
    // The first list finds nothing, the creation succeeds but its answer is lost, and after 500 ms
    // the second execution lists again and finds the folder. Repeating only the POST would leave
    // two folders named "Once", because Drive allows equal names in one parent.
    EXPECT_EQ(env.emulator.request_count("GET /drive/v3/files") - lists, 2);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{500ms});
}

TEST_F(DriveClientTest, FolderPathsWalkTheirSegments) {
    auto client = signed_in();
    std::string destination = env.emulator.add_folder("D");
    int lists = env.emulator.request_count("GET /drive/v3/files");
    int creates = env.emulator.request_count("POST /drive/v3/files");

    // Each of the two missing segments costs one search and one creation, the second inside the
    // folder the first returned, hence the differences of 2 and 2.
    std::string summer = client->ensure_folder_path("Photos/Summer", destination);
    EXPECT_EQ(env.emulator.request_count("GET /drive/v3/files") - lists, 2);
    EXPECT_EQ(env.emulator.request_count("POST /drive/v3/files") - creates, 2);
    auto entry = item(env.emulator, summer);
    EXPECT_EQ(entry["name"], "Summer");
    EXPECT_EQ(item(env.emulator, entry["parents"][0])["name"], "Photos");
    EXPECT_EQ(item(env.emulator, entry["parents"][0])["parents"][0], destination);

    // Backslashes separate segments like slashes, and empty segments from leading, doubled or
    // trailing separators are skipped, so these spellings lead to the folder made above.
    EXPECT_EQ(client->ensure_folder_path("Photos\\Summer", destination), summer);
    EXPECT_EQ(client->ensure_folder_path("/Photos//Summer/", destination), summer);

    lists = env.emulator.request_count("GET /drive/v3/files");
    // A path without a single real segment returns the starting folder itself, and the unchanged
    // list count shows that no search was sent for it.
    EXPECT_EQ(client->ensure_folder_path("", destination), destination);
    EXPECT_EQ(client->ensure_folder_path("//\\", destination), destination);
    EXPECT_EQ(env.emulator.request_count("GET /drive/v3/files"), lists);

    std::string top = client->ensure_root_folder("Corvane Backups");
    EXPECT_EQ(item(env.emulator, top)["parents"], nlohmann::json::array({GoogleEmulator::ROOT_ID}));
}

// ---------------------------------------------------------------------------
// Retry policy

TEST_F(DriveClientTest, RetryPolicyWaitsHalfASecondThenASecondAndOnlyForTransientFailures) {
    // One row is one fault and its expected outcome: count is how many requests in a row fail,
    // waits the recorded pauses, executions the number of list requests sent.
    struct Case {
        const char* what;
        int status;
        std::string reason;
        int count;
        bool succeeds;
        std::vector<std::chrono::milliseconds> waits;
        int executions;
    };
    // With 503 twice, executions one and two fail, followed by waits of 500 and 1000 ms, and the
    // third succeeds. With 429 three times the third failure is final and no wait follows it, so
    // the waits are the same but the call throws. A 403 is retried only when its reason is a rate
    // limit; a missing permission fails at once.
    const Case cases[] = {
        {"503 twice", 503, "", 2, true, {500ms, 1000ms}, 3},
        {"500 once", 500, "", 1, true, {500ms}, 2},
        {"404", 404, "", 1, false, {}, 1},
        {"429 three times", 429, "", 3, false, {500ms, 1000ms}, 3},
        {"403 user rate limit", 403, "userRateLimitExceeded", 1, true, {500ms}, 2},
        {"403 rate limit", 403, "rateLimitExceeded", 1, true, {500ms}, 2},
        {"403 no permission", 403, "insufficientFilePermissions", 1, false, {}, 1},
        {"400", 400, "", 1, false, {}, 1},
    };
    auto client = signed_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the waits and any unused fault of the previous row have to go, or they would be
        // counted in this one.
        sleeps.clear();
        env.emulator.clear_faults();
        Fault fault;
        fault.method = "GET";
        fault.path = "/drive/v3/files";
        fault.status = c.status;
        fault.reason = c.reason;
        fault.count = c.count;
        fault.message = "Injected trouble";
        env.emulator.inject_fault(fault);
        int before = env.emulator.request_count("GET /drive/v3/files");
        if (c.succeeds) {
            // The first row that succeeds creates the folder and later ones find it. Only lists
            // are counted, and each execution sends one either way, so the expected number does
            // not depend on the order of the rows.
            EXPECT_FALSE(client->ensure_folder("Retry", "root").empty());
        } else {
            try {
                client->ensure_folder("Retry", "root");
                ADD_FAILURE() << "no failure";
            } catch (const DriveRequestError& error) {
                EXPECT_EQ(error.status(), c.status);
                // The server's message is built into the error text and closed with a full stop.
                EXPECT_EQ(std::string(error.what()), "Google Drive request failed with HTTP " +
                                                         std::to_string(c.status) +
                                                         ": Injected trouble.");
            }
        }
        EXPECT_EQ(sleeps, c.waits);
        EXPECT_EQ(env.emulator.request_count("GET /drive/v3/files") - before, c.executions);
    }
}

TEST_F(DriveClientTest, RetryWaitsAreRealWithoutAnInjectedSleep) {
    // With real waits the clock hands over to the system clock, so the list stays empty and
    // elapsed time is the only evidence.
    auto client = signed_in(options(/*real_waits=*/true));
    Fault fault;
    fault.method = "GET";
    fault.path = "/drive/v3/files";
    fault.status = 503;
    fault.count = 2;
    env.emulator.inject_fault(fault);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->ensure_folder("Slow", "root").empty());
    auto waited = std::chrono::steady_clock::now() - started;
    // Two failures cost 500 + 1000 ms, the lower bound. The upper bound leaves room for the
    // requests themselves while still catching a third wait or a longer step.
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 4s);
}

TEST_F(DriveClientTest, ADroppedConnectionIsRetriedByTheHttpLayerAndErrorsCarryNoToken) {
    auto client = signed_in();
    Fault drop;
    drop.method = "GET";
    drop.path = "/drive/v3/files";
    drop.drop = true;
    env.emulator.inject_fault(drop);
    int before = env.emulator.request_count("GET /drive/v3/files");
    EXPECT_FALSE(client->ensure_folder("Dropped", "root").empty());
    // The dropped list and its repetition both count as requests, which gives 2.
    EXPECT_EQ(env.emulator.request_count("GET /drive/v3/files") - before, 2);

    // Against a server that is gone the failure is transient, readable and token-free.
    std::string token = client->access_token();
    // Points later requests at a port where nothing listens, until the variable goes out of scope.
    // The token is fetched first so that the error text can be searched for it.
    testing::ScopedVariable gone(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                 "http://127.0.0.1:1");
    try {
        client->ensure_folder("Gone", "root");
        ADD_FAILURE();
    } catch (const http::TransportError& error) {
        EXPECT_TRUE(DriveClient::_is_transient_error(error));
        EXPECT_EQ(std::string(error.what()).find(token), std::string::npos);
        // The address is wanted in the text, since it tells the user which server could not be
        // reached; the token is not.
        EXPECT_NE(std::string(error.what()).find("127.0.0.1"), std::string::npos) << error.what();
    }
}

// Checks the classifier on its own, without a server. This decision is what makes the retry policy
// try again or give up.
TEST(DriveClientTransient, ClassifiesFailures) {
    EXPECT_TRUE(
        DriveClient::_is_transient_error(http::TransportError(http::FailureKind::Timeout, "t")));
    EXPECT_TRUE(
        DriveClient::_is_transient_error(http::TransportError(http::FailureKind::Connection, "c")));
    // A stop asked for by the caller must not count as transient, or the client would start again
    // right after being told to end.
    EXPECT_FALSE(
        DriveClient::_is_transient_error(http::TransportError(http::FailureKind::Stopped, "s")));
    EXPECT_FALSE(
        DriveClient::_is_transient_error(http::TransportError(http::FailureKind::Other, "o")));
    // A local read failure counts as transient, so an upload whose file is briefly unavailable
    // gets further attempts.
    EXPECT_TRUE(
        DriveClient::_is_transient_error(http::TransportError(http::FailureKind::LocalFile, "l")));
    // 429 and the range from 500 to 599 are transient. The values 0 and 600 in the next list check
    // both sides of that range, and 401 is left out because it calls for a new token, not a pause.
    for (int status : {429, 500, 502, 503, 504, 599}) {
        EXPECT_TRUE(DriveClient::_is_transient_error(DriveRequestError(status, "", "x"))) << status;
    }
    for (int status : {0, 400, 401, 403, 404, 410, 600}) {
        EXPECT_FALSE(DriveClient::_is_transient_error(DriveRequestError(status, "", "x")))
            << status;
    }
    // Exceptions that are neither transport nor request errors are never retried, and neither is a
    // refused refresh, which another attempt would not change.
    EXPECT_FALSE(DriveClient::_is_transient_error(std::runtime_error("malformed")));
    EXPECT_FALSE(DriveClient::_is_transient_error(google::RefreshRejectedError("revoked")));
}

// ---------------------------------------------------------------------------
// Uploads

TEST_F(DriveClientTest, UploadCreatesInChunksAndUpdatesOnlyTheContent) {
    // Follows one file through creation, a content update and the edge cases of an empty and a
    // missing file.
    auto client = signed_in();
    std::string folder = env.emulator.add_folder("Dest");
    const std::string data = random_bytes(3 * KIB256 + 1000, 1);
    std::string path = local_file("report été.bin", data);

    std::string id = client->upload(path, folder, std::nullopt);
    EXPECT_EQ(env.emulator.item_content(id), data);
    auto entry = item(env.emulator, id);
    EXPECT_EQ(entry["name"], "report été.bin");
    EXPECT_EQ(entry["parents"], nlohmann::json::array({folder}));
    // 3 * 262144 + 1000 bytes make three full chunks and a short last one, so four PUT requests in
    // the single session.
    EXPECT_EQ(env.emulator.dump_state()["upload_sessions"][0]["puts"], 4);

    // The user renamed and moved the file in Drive; an update keeps both.
    std::string other = env.emulator.add_folder("Elsewhere");
    env.emulator.update_item(id, {{"name", "renamed.bin"}, {"parents", {other}}});
    const std::string changed = random_bytes(KIB256 / 2, 2);
    testing::write_file(platform::path_from_utf8(path), changed);
    // Passing an existing id updates that file and returns the same id. The folder argument is
    // still the old one here, and it must not move the file back.
    EXPECT_EQ(client->upload(path, folder, id), id);
    EXPECT_EQ(env.emulator.item_content(id), changed);
    entry = item(env.emulator, id);
    EXPECT_EQ(entry["name"], "renamed.bin");
    EXPECT_EQ(entry["parents"], nlohmann::json::array({other}));

    // An empty file has no chunk to send, yet a Drive item with empty content must exist
    // afterwards.
    std::string empty = client->upload(local_file("empty.txt", ""), folder, std::nullopt);
    EXPECT_EQ(env.emulator.item_content(empty), "");

    try {
        client->upload((env.app_data.path() / "missing.txt").string(), folder, std::nullopt);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("missing.txt"), std::string::npos);
    }
}

TEST_F(DriveClientTest, InterruptedUploadsResumeFromWhatTheSessionStored) {
    // One row is one way for the second chunk to go wrong, with what the upload may cost
    // afterwards.
    struct Case {
        const char* what;
        Fault fault;
        bool exact_bytes;  // no acknowledged byte is sent twice
        int sessions;
    };
    // Skipping one matching request lets the first chunk be stored, so the fault meets a session
    // that already holds data and the client has something to resume from.
    auto chunk_fault = [](auto change) {
        Fault f;
        f.method = "PUT";
        f.path = "/upload/drive/v3/files";
        f.chunks_only = true;
        f.skip = 1;
        change(f);
        return f;
    };
    // Only the expired session needs a second one, because a 404 means that what it stored is
    // lost. In the other rows the client goes on in the same session from the position the server
    // reports.
    const Case cases[] = {
        {"drop in the middle", chunk_fault([](Fault& f) { f.drop_after_bytes = 100000; }), true, 1},
        {"answer lost", chunk_fault([](Fault& f) { f.drop_response = true; }), true, 1},
        {"partial commit", chunk_fault([](Fault& f) { f.commit_bytes = 5000; }), false, 1},
        {"server error", chunk_fault([](Fault& f) { f.status = 503; }), false, 1},
        {"expired session", chunk_fault([](Fault& f) { f.status = 404; }), false, 2},
    };
    const std::string data = random_bytes(4 * KIB256 + 77, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the request counts and upload sessions along with the tokens, which is why the
        // checks below can compare absolute numbers for each row.
        env.emulator.reset();
        fs::remove(own_token_file());  // the reset forgot its tokens
        auto client = signed_in();
        std::string path = local_file("resume.bin", data);
        env.emulator.inject_fault(c.fault);
        std::string id = client->upload(path, "root", std::nullopt);
        EXPECT_EQ(env.emulator.item_content(id), data);
        auto sessions = env.emulator.dump_state()["upload_sessions"];
        ASSERT_EQ(sessions.size(), static_cast<std::size_t>(c.sessions));
        // The session must have received 4 * 262144 + 77 = 1048653 bytes, the exact file size; a
        // chunk sent again from its beginning would raise the number. Rows without this flag may
        // send bytes twice, so only their content and sessions are checked.
        if (c.exact_bytes) {
            EXPECT_EQ(sessions.back()["bytes_received"], data.size());
        }
        EXPECT_EQ(env.emulator.request_count("POST /upload/drive/v3/files"), c.sessions);
    }
}

#ifdef __linux__
// Linux file names are plain bytes and need not be text. 0xFE and 0xFF never occur in valid UTF-8,
// and JSON cannot carry them, so each is replaced by U+FFFD before the name goes into a request.
TEST_F(DriveClientTest, NamesThatAreNotUtf8GoToDriveWithTheBadBytesReplaced) {
    auto client = signed_in();
    const std::string folder = client->ensure_folder("dir\xFE", "root");
    EXPECT_EQ(item(env.emulator, folder)["name"], "dir\uFFFD");
    // The search has to use the same replaced name as the creation. Searching for the raw bytes
    // would never match, and each run would add another folder.
    EXPECT_EQ(client->ensure_folder("dir\xFE", "root"), folder);  // found, not made again
    const std::string id = client->upload(local_file("bad\xFF.txt", "b"), folder, std::nullopt);
    EXPECT_EQ(item(env.emulator, id)["name"], "bad\uFFFD.txt");
    EXPECT_EQ(env.emulator.item_content(id), "b");
}

// Write-only for everyone, root included: a regular file no one can read.
TEST_F(DriveClientTest, AFileThatCannotBeOpenedSaysWhyBeforeAnySessionStarts) {
    // Permission bits on an ordinary file would not stop a test that runs as root, so a kernel
    // file without read access is used.
    const std::string unreadable = "/proc/sys/vm/compact_memory";
    if (!fs::is_regular_file(unreadable)) GTEST_SKIP() << unreadable << " is not here";
    auto client = signed_in();
    try {
        client->upload(unreadable, "root", std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        // The text gives only the last part of the path and the system's reason.
        EXPECT_STREQ(error.what(),
                     "The file compact_memory cannot be read for upload: Permission denied.");
    }
    // The file has to be opened before the session is requested; otherwise each failed attempt
    // would leave an unused session on the server.
    EXPECT_EQ(env.emulator.request_count("POST /upload/drive/v3/files"), 0);
}
#endif

TEST_F(DriveClientTest, ALocalReadErrorOfTheUploadIsRetriedLikeANetworkOne) {
    const std::string data = random_bytes(KIB256 + 10, 4);
    auto o = options();
    // Between the executions the file is first taken away, then put back.
    std::function<void()> between;
    // Built by hand because the clock from options() has no hook. The hook goes through the
    // variable between, which is still empty during sign-in, so it can be set later when the file
    // exists.
    auto clock = std::make_shared<TestClock>(clock_offset, sleeps, false);
    clock->on_wait = [&] {
        if (between) between();
    };
    o.clock = clock;
    auto client = signed_in(std::move(o));
    const std::string path = local_file("flaky.bin", data);
    const fs::path hidden = fs::path(path).concat(".away");
    Fault refused;
    refused.method = "POST";
    refused.path = "/upload/drive/v3/files";
    refused.status = 503;
    env.emulator.inject_fault(refused);
    bool away = false;
    // Runs during each skipped wait. The first call moves the file away after the refused session
    // start, the second brings it back after the failed read.
    between = [&] {
        if (away) {
            fs::rename(hidden, path);
        } else {
            fs::rename(path, hidden);
        }
        away = !away;
    };

    // Execution one gets the 503, execution two finds no file, and execution three finds it again
    // and uploads. The two waits show that the network failure and the read failure count against
    // the same limit of attempts.
    const std::string id = client->upload(path, "root", std::nullopt);
    EXPECT_EQ(env.emulator.item_content(id), data);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));

    // A file that stays unreadable fails after the third execution with the read error.
    sleeps.clear();
    // The earlier fault was used up by the first upload. This one again makes the first execution
    // fail so that a wait occurs, and the file is removed during it.
    env.emulator.inject_fault(refused);
    // Runs at both waits. The second removal finds nothing, which fs::remove reports by its return
    // value and not by an exception.
    between = [&] { fs::remove(path); };
    try {
        client->upload(path, "root", std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("flaky.bin cannot be read for upload"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
}

// Covers two ways out of a request that hangs: the speed limit, after which the upload goes on,
// and the caller's stop, after which it does not.
TEST_F(DriveClientTest, AStalledChunkTimesOutAndResumesAndAStopEndsItAtOnce) {
    auto o = options();
    // libcurl averages speed over several seconds; a high floor makes the
    // stall count at once instead of after the first burst has aged out.
    o.http.low_speed_time = 1s;
    o.http.low_speed_limit = 1000000;
    auto client = signed_in(o);
    const std::string data = random_bytes(2 * KIB256, 4);
    std::string path = local_file("stall.bin", data);

    Fault stall;
    stall.method = "PUT";
    stall.path = "/upload/drive/v3/files";
    stall.chunks_only = true;
    // The answer to one chunk is held back for 20 s. With the limits above the transfer is given
    // up after about a second, and the next try meets no fault.
    stall.delay_ms = 20000;
    env.emulator.inject_fault(stall);
    auto t0 = std::chrono::steady_clock::now();
    std::string id = client->upload(path, "root", std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // far less than the stall
    EXPECT_EQ(env.emulator.item_content(id), data);

    env.emulator.inject_fault(stall);
    std::stop_source stop;
    // Waits long enough for the upload to reach the held chunk, then stops it. The stop source is
    // declared first so that it outlives the thread, which joins when it is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    try {
        client->upload(path, "root", std::nullopt, stop.get_token());
        ADD_FAILURE();
    } catch (const http::TransportError& error) {
        // The kind matters as much as the speed: the low-speed limit would also end the request
        // after about a second, but as a timeout that would be retried.
        EXPECT_EQ(error.kind(), http::FailureKind::Stopped);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A journal in memory, as the engine keeps one in the database.
struct MemoryJournal : UploadJournal {
    // A session that had finished for content the file no longer has.
    struct Earlier {
        std::string file_id;
        FileStamp stamp;  // the content that file holds
        bool operator==(const Earlier&) const = default;
        // Lets GoogleTest print the entries when a comparison fails. The fixed format avoids an
        // exponent in the modification time, which would hide small differences.
        friend std::ostream& operator<<(std::ostream& out, const Earlier& e) {
            return out << e.file_id << " (" << e.stamp.size << " bytes, modified " << std::fixed
                       << e.stamp.modified_time << ")";
        }
    };
    // Survives between two uploads that are given the same journal, which is how the tests imitate
    // a later run that finds a kept session.
    std::optional<UploadSessionRecord> session;
    std::vector<Earlier> earlier;
    std::vector<std::uint64_t> stored;  // each acknowledged end
    // Counts calls to keep, not sessions still held, so a test can tell whether one upload stored
    // its session more than once.
    int kept_count = 0;
    std::optional<UploadSessionRecord> kept() override { return session; }
    void keep(const UploadSessionRecord& record) override {
        session = record;
        ++kept_count;
    }
    void forget() override { session.reset(); }
    // Notes the finished file and also drops the session, so the next question to kept() finds
    // nothing and a new session can begin.
    void finished_earlier(const std::string& file_id, const FileStamp& stamp) override {
        earlier.push_back({file_id, stamp});
        session.reset();
    }
    // The ends are kept in order as a list, but the totals go into a set: a total that stays the
    // same throughout the upload leaves exactly one element.
    void acknowledged(std::uint64_t end, std::uint64_t total) override {
        stored.push_back(end);
        totals.insert(total);
    }
    std::set<std::uint64_t> totals;
};

// Progress is reported only for chunks after which the session is still open, not for the answer
// that completes the file.
TEST_F(DriveClientTest, EachAcknowledgedChunkOfALargeFileIsToldToTheJournal) {
    auto client = signed_in();
    // Three chunks and a few bytes: the last answer is the finished file.
    MemoryJournal journal;
    const std::string large = local_file("large.bin", random_bytes(3 * KIB256 + 5, 3));
    client->upload_with_journal(large, "root", std::nullopt, journal);
    // The ends are 262144, 524288 and 786432. The last five bytes are answered with the finished
    // file, so 786437 appears only as the total.
    EXPECT_EQ(journal.stored, (std::vector<std::uint64_t>{KIB256, 2 * KIB256, 3 * KIB256}));
    EXPECT_EQ(journal.totals, (std::set<std::uint64_t>{3 * KIB256 + 5}));

    // One chunk: nothing between the start and the end.
    MemoryJournal small;
    client->upload_with_journal(local_file("small.bin", random_bytes(KIB256, 4)), "root",
                                std::nullopt, small);
    EXPECT_TRUE(small.stored.empty());
}

// Drops every upload request from the `skip`-th on, for longer than the
// client's attempts last.
Fault upload_outage(int skip) {
    // The method is left unset, so the rule covers session starts as well as chunks and status
    // questions.
    Fault f;
    f.path = "/upload/drive/v3/files";
    f.drop = true;
    f.skip = skip;
    f.count = 100;
    return f;
}

// Interrupts an upload, optionally changes the file or ends the session, then uploads again with
// the same journal. The expected number of sessions shows whether the kept one was used.
TEST_F(DriveClientTest, AKeptSessionIsAskedBeforeANewUploadStarts) {
    const std::string data = random_bytes(3 * KIB256, 7);
    const std::string changed = random_bytes(KIB256 + 5, 8);
    // Same length as data but other bytes, so comparing sizes alone would take the changed file
    // for the old one.
    const std::string same_size = random_bytes(data.size(), 9);
    struct Case {
        const char* what;
        int outage_after;        // requests the outage rule lets pass first
        bool lost_last_answer;   // the last chunk is stored, its answer lost
        int expire_status;       // > 0: the kept session is gone with this status
        std::string changed_to;  // non-empty: the local file's content before the retry
        int sessions;            // sessions started in all
        bool earlier;            // reported as finished for the content it was started for
    };
    // In the open rows the outage lets two requests through, the session start and the first of
    // three chunks, so the session holds 262144 of 786432 bytes. It is continued only if the file
    // is unchanged; otherwise, or if the server no longer knows it, a second session is needed.
    const Case cases[] = {
        {"finished, same content", 1, true, 0, "", 1, false},
        {"finished, file changed since", 1, true, 0, changed, 2, true},
        {"finished, changed at the same size", 1, true, 0, same_size, 2, true},
        {"open, same content", 2, false, 0, "", 1, false},
        {"open, file changed since", 2, false, 0, changed, 2, false},
        {"open, changed at the same size", 2, false, 0, same_size, 2, false},
        {"gone with 404", 2, false, 404, "", 2, false},
        {"gone with 410", 2, false, 410, "", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.emulator.reset();
        fs::remove(own_token_file());
        auto client = signed_in();
        std::string path = local_file("kept.bin", data);
        // Read before the upload starts, because a finished session must be reported with the
        // stamp of the content it was sent, not with that of the changed file.
        const FileStamp started_for = *read_file_stamp(path);
        MemoryJournal journal;
        // Session start and the first chunks pass, then nothing gets through.
        if (c.lost_last_answer) {
            Fault lost;
            lost.method = "PUT";
            lost.path = "/upload/drive/v3/files";
            lost.chunks_only = true;
            // Two of the three chunks pass normally. The third is stored, which completes the
            // file, but the client never learns of it.
            lost.skip = 2;
            lost.drop_response = true;
            env.emulator.inject_fault(lost);
        }
        env.emulator.inject_fault(upload_outage(c.outage_after));
        EXPECT_THROW(client->upload_with_journal(path, "root", std::nullopt, journal),
                     http::TransportError);
        // A failed upload must leave its session in the journal, or the retry would have nothing
        // to ask about. A single call to keep shows that the attempts of that upload shared one
        // session.
        ASSERT_TRUE(journal.session);
        EXPECT_EQ(journal.kept_count, 1);
        env.emulator.clear_faults();
        if (c.expire_status) env.emulator.expire_upload_sessions(c.expire_status);
        if (!c.changed_to.empty()) {
            std::this_thread::sleep_for(10ms);  // a new modification time
            testing::write_file(path, c.changed_to);
        }

        std::string id = client->upload_with_journal(path, "root", std::nullopt, journal);
        EXPECT_EQ(env.emulator.item_content(id), c.changed_to.empty() ? data : c.changed_to);
        // Where the first session had in fact finished, the file already exists in Drive. The
        // retry has to find that out and update it; starting from nothing would leave two files of
        // this name.
        EXPECT_EQ(count_named(env.emulator, "kept.bin"), 1);
        // Creations start with POST and updates with PATCH, so both are added. A finished upload
        // whose file has changed since takes one of each: POST for the old content, PATCH for the
        // new.
        EXPECT_EQ(env.emulator.request_count("POST /upload/drive/v3/files") +
                      env.emulator.request_count("PATCH /upload/drive/v3/files/{id}"),
                  c.sessions);
        // Compared whole, so a wrong count fails this case without ending the others.
        std::vector<MemoryJournal::Earlier> earlier;
        if (c.earlier) earlier.push_back({id, started_for});  // with the content it got then
        EXPECT_EQ(journal.earlier, earlier);
    }
}

TEST_F(DriveClientTest, ASessionAddressOnAnotherServerGetsNoByte) {
    const std::string data = random_bytes(2 * KIB256, 9);
    const std::string port = std::to_string(env.emulator.port());
    // Each address differs from the emulator's in one part only: the host, the scheme, or the
    // port. All three have to match before the client sends anything there.
    const std::string foreign[] = {
        "http://127.0.0.2:" + port + "/upload/drive/v3/files?upload_id=x",
        "https://127.0.0.1:" + port + "/upload/drive/v3/files?upload_id=x",
        "http://127.0.0.1:1/upload/drive/v3/files?upload_id=x",
    };
    auto client = signed_in();
    std::string path = local_file("secret.bin", data);
    for (const auto& address : foreign) {
        SCOPED_TRACE(address);
        // A session address can arrive in two places: in the answer to the session start, or in
        // the 308 answer that asks for the next chunk. The file has two chunks so that the first
        // one gets a 308.
        for (bool on_308 : {false, true}) {
            Fault moved;
            moved.method = on_308 ? "PUT" : "POST";
            moved.path = "/upload/drive/v3/files";
            moved.chunks_only = on_308;
            moved.location = address;
            env.emulator.inject_fault(moved);
            const int puts = env.emulator.request_count("PUT /upload/drive/v3/files");
            MemoryJournal journal;
            try {
                client->upload_with_journal(path, "root", std::nullopt, journal);
                ADD_FAILURE() << "uploaded to " << address;
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("another server"), std::string::npos)
                    << error.what();
            }
            // Only the first chunk went to the emulator's own session address.
            EXPECT_EQ(env.emulator.request_count("PUT /upload/drive/v3/files") - puts,
                      on_308 ? 1 : 0);
            // The refused address must not stay in the journal either, where the next upload would
            // pick it up.
            EXPECT_TRUE(!journal.session || journal.session->address != address);
        }
    }
    // A kept address on another server is dropped without a request to it.
    MemoryJournal journal;
    // The stamp matches the file, so the address is the only reason left to reject this record.
    journal.session = UploadSessionRecord{foreign[0], *read_file_stamp(path)};
    std::string id = client->upload_with_journal(path, "root", std::nullopt, journal);
    EXPECT_EQ(env.emulator.item_content(id), data);
    // The record of the new session is still there after the upload has succeeded;
    // upload_with_journal does not clear it on success.
    ASSERT_TRUE(journal.session.has_value());
    EXPECT_NE(journal.session->address, foreign[0]);
}

// ---------------------------------------------------------------------------
// Tokens on the Drive side

TEST_F(DriveClientTest, AnExpiredAccessTokenIsRenewedBeforeTheRequestInMemoryOnly) {
    auto client = signed_in();
    const std::string file_before = testing::read_file(own_token_file());
    const std::string token_before = client->credentials()->token.value();

    // Both clocks move by two hours so that client and server agree that the token is too old.
    clock_offset = std::chrono::microseconds(2h).count();
    env.emulator.advance_clock(2 * 3600);
    int tokens = env.emulator.request_count("POST /token");
    int lists = env.emulator.request_count("GET /drive/v3/files");
    EXPECT_FALSE(client->ensure_folder("Fresh", "root").empty());
    EXPECT_EQ(env.emulator.request_count("POST /token") - tokens, 1);
    EXPECT_EQ(env.emulator.request_count("GET /drive/v3/files") - lists, 1);  // no rejected attempt
    EXPECT_NE(client->credentials()->token, token_before);
    // A renewal caused by a request changes only the credentials in the client. The file is
    // compared byte by byte, since a rewrite would change it.
    EXPECT_EQ(testing::read_file(own_token_file()), file_before);

    // A token the server stops accepting early is renewed after the 401.
    env.emulator.expire_tokens();
    EXPECT_FALSE(client->ensure_folder("Again", "root").empty());
    EXPECT_EQ(env.emulator.request_count("POST /token") - tokens, 2);
}

// ---------------------------------------------------------------------------
// Sign-in side

TEST_F(DriveClientTest, ConnectSignsInOnceThenReusesTheProtectedTokenFile) {
    DriveClient client(ACCOUNT, options());
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.connect(env.client_file, browser.opener()), "user@example.com");
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(browser.opened(), 1);
    // The file must be protected as a whole: it is recognised as protected data, and the access
    // token does not appear in it as plain text.
    const std::string first = testing::read_file(own_token_file());
    EXPECT_TRUE(platform::is_protected_data(first));
    EXPECT_EQ(first.find(client.credentials()->token.value()), std::string::npos);

    DriveClient again(ACCOUNT, options());
    EXPECT_EQ(again.connect(env.client_file, browser.opener()), "user@example.com");
    EXPECT_EQ(browser.opened(), 1);
    // The bytes differ although the token is the same, which shows that reusing a sign-in also
    // saves it again.
    EXPECT_NE(testing::read_file(own_token_file()), first);  // rewritten
    EXPECT_EQ(again.credentials()->token, client.credentials()->token);
}

TEST_F(DriveClientTest, LabelIsTheEmailElseTheNameElseConnected) {
    struct Case {
        std::string email, name, label;
    };
    const Case cases[] = {
        {"a@example.com", "Ann", "a@example.com"}, {"", "Ann", "Ann"}, {"", "", "Connected"}};
    // One client serves all rows. Each connect_saved asks for the identity again, so a change on
    // the server shows in the next label.
    DriveClient client(ACCOUNT, options());
    client.connect(env.client_file, browser.opener());
    for (const auto& c : cases) {
        env.emulator.set_identity(c.email, c.name);
        EXPECT_EQ(client.connect_saved(), c.label);
    }
    // The identity request goes through the retry policy; one that fails
    // every attempt leaves the client connected, with the label of an
    // identity not read.
    env.emulator.set_identity("a@example.com", "Ann");
    Fault fault;
    fault.method = "GET";
    fault.path = "/drive/v3/about";
    fault.status = 503;
    env.emulator.inject_fault(fault);
    int before = env.emulator.request_count("GET /drive/v3/about");
    EXPECT_EQ(client.connect_saved(), "a@example.com");
    // One failure and one success make two requests. The same fault is then injected again with a
    // count equal to the limit, so no attempt succeeds.
    EXPECT_EQ(env.emulator.request_count("GET /drive/v3/about") - before, 2);
    fault.count = DriveClient::MAX_REQUEST_ATTEMPTS;
    env.emulator.inject_fault(fault);
    before = env.emulator.request_count("GET /drive/v3/about");
    EXPECT_EQ(client.connect_saved(), "Connected");
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(env.emulator.request_count("GET /drive/v3/about") - before,
              DriveClient::MAX_REQUEST_ATTEMPTS);
}

// Writes variations of one good sign-in to the token file and restores each with a new client. A
// rejected one must leave client and file as they were.
TEST_F(DriveClientTest, SavedSignInRules) {
    DriveClient first(ACCOUNT, options());
    first.connect(env.client_file, browser.opener());
    const Credentials good = *first.credentials();
    const UtcTime now = utc_now();

    // The flag refreshed says whether a successful restore is expected to end with a new access
    // token; rows with an error do not use it.
    struct Case {
        const char* what;
        std::function<void(Credentials&)> change;
        std::string error;  // empty: connect_saved succeeds
        bool refreshed = true;
    };
    const Case cases[] = {
        {"other scopes",
         [](Credentials& c) { c.scopes = {"https://www.googleapis.com/auth/drive"}; },
         "Google Drive access needs to be reconnected with the new folder-only permission."},
        {"no scopes", [](Credentials& c) { c.scopes.clear(); },
         "Google Drive access needs to be reconnected with the new folder-only permission."},
        {"expired without refresh token",
         [&](Credentials& c) {
             c.expiry = now - std::chrono::microseconds(1h);
             c.refresh_token.reset();
         },
         "Your Google sign-in has expired. Connect Google Drive again."},
        {"no access token or refresh token",
         [](Credentials& c) {
             c.token.reset();
             c.refresh_token.reset();
         },
         "Your Google sign-in has expired. Connect Google Drive again."},
        {"expired with refresh token",
         [&](Credentials& c) { c.expiry = now - std::chrono::microseconds(1h); }, ""},
        // Nothing says it has expired: used as it is, without a refresh.
        {"no expiry and no refresh token",
         [](Credentials& c) {
             c.expiry.reset();
             c.refresh_token.reset();
         },
         "", false},
        {"no expiry", [](Credentials& c) { c.expiry.reset(); }, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Credentials stored = good;
        c.change(stored);
        write_token_file(own_token_file(), stored);
        const std::string bytes = testing::read_file(own_token_file());
        DriveClient client(ACCOUNT, options());
        if (c.error.empty()) {
            EXPECT_EQ(client.connect_saved(), "user@example.com");
            Credentials saved = read_token_file(own_token_file());
            // True only when the saved token changed exactly as the row expects. Unlike a renewal
            // during a folder request, one during connect_saved is written to the file.
            EXPECT_EQ(saved.token != stored.token, c.refreshed);
            EXPECT_TRUE(saved.valid(utc_now()));
        } else {
            try {
                client.connect_saved();
                ADD_FAILURE();
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
            EXPECT_FALSE(client.connected());
            // Reporting a problem must not destroy the sign-in, since the user may still want to
            // reconnect or look into it.
            EXPECT_EQ(testing::read_file(own_token_file()), bytes);
        }
    }

    fs::remove(own_token_file());
    DriveClient none(ACCOUNT, options());
    try {
        none.connect_saved();
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No saved Google sign-in was found.");
    }
}

// The stored scope covers more than the client asks for, but the scopes have to be the expected
// ones. Where connect_saved would fail, connect opens the browser and saves a sign-in with the
// right scopes.
TEST_F(DriveClientTest, ConnectDropsASignInWithOtherScopesAndOpensTheBrowser) {
    DriveClient first(ACCOUNT, options());
    first.connect(env.client_file, browser.opener());
    Credentials other = *first.credentials();
    other.scopes = {"https://www.googleapis.com/auth/drive"};
    write_token_file(own_token_file(), other);

    DriveClient client(ACCOUNT, options());
    EXPECT_EQ(client.connect(env.client_file, browser.opener()), "user@example.com");
    EXPECT_EQ(browser.opened(), 2);
    EXPECT_EQ(read_token_file(own_token_file()).scopes, DriveClient::SCOPES());
}

TEST_F(DriveClientTest, ARevokedSignInLeadsConnectToTheBrowserButNetworkFailuresDoNot) {
    DriveClient first(ACCOUNT, options());
    first.connect(env.client_file, browser.opener());
    Credentials expired = *first.credentials();
    expired.expiry = utc_now() - std::chrono::microseconds(1h);
    write_token_file(own_token_file(), expired);

    // The token endpoint cannot be reached: connect fails, the file stays, no browser.
    Fault drop;
    drop.method = "POST";
    drop.path = "/token";
    drop.drop = true;
    env.emulator.inject_fault(drop);
    const std::string bytes = testing::read_file(own_token_file());
    DriveClient offline(ACCOUNT, options());
    EXPECT_THROW(offline.connect(env.client_file, browser.opener()), http::TransportError);
    // Being offline says nothing about the sign-in, so it must neither open the browser nor touch
    // the file.
    EXPECT_EQ(browser.opened(), 1);
    EXPECT_EQ(testing::read_file(own_token_file()), bytes);

    // Revoked for good: connect_saved reports it, connect signs in again.
    env.emulator.revoke(*expired.refresh_token);
    DriveClient client(ACCOUNT, options());
    EXPECT_THROW(client.connect_saved(), google::RefreshRejectedError);
    EXPECT_EQ(testing::read_file(own_token_file()), bytes);
    EXPECT_EQ(client.connect(env.client_file, browser.opener()), "user@example.com");
    EXPECT_EQ(browser.opened(), 2);
    EXPECT_NE(read_token_file(own_token_file()).refresh_token, expired.refresh_token);
}

// A token file that cannot be read (damaged, or protected on another computer
// or for another user) restores nothing; a sign-in through the browser
// replaces it and says why the old one was not used.
TEST_F(DriveClientTest, AnUnreadableTokenFileGivesWayToTheBrowser) {
    DriveClient first(ACCOUNT, options());
    first.connect(env.client_file, browser.opener());
    std::string undecryptable = testing::read_file(own_token_file());
    // Flips bits in the last byte. The exclusive or with a non-zero value always changes it, so
    // the protected data no longer decrypts while its beginning still looks right.
    undecryptable.back() = static_cast<char>(undecryptable.back() ^ 0x5a);
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"damaged", "{\"client_id\": \"1-x\", ", "is damaged"},
        {"protected elsewhere", undecryptable, "The protected data could not be decrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each row, because the connect of the previous row has already opened the
        // browser.
        const int opened = browser.opened();
        testing::write_file(own_token_file(), c.bytes);
        DriveClient client(ACCOUNT, options());
        try {
            client.connect_saved();
            ADD_FAILURE();
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(
                std::string(error.what()).starts_with("The saved Google sign-in could not be read"))
                << error.what();
        }
        EXPECT_FALSE(client.connected());
        EXPECT_EQ(testing::read_file(own_token_file()), c.bytes);

        EXPECT_EQ(client.connect(env.client_file, browser.opener()), "user@example.com");
        EXPECT_EQ(browser.opened(), opened + 1);
        EXPECT_TRUE(read_token_file(own_token_file()).valid(utc_now()));
        // connect succeeds despite the bad file, so the reason is kept for asking afterwards. The
        // next connect, which can use the new file, clears it.
        const auto unusable = client.unusable_saved_sign_in();
        ASSERT_TRUE(unusable.has_value());
        EXPECT_NE(unusable->find(c.reason), std::string::npos) << *unusable;
        // A sign-in that could reuse its file has nothing to report.
        client.connect(env.client_file, browser.opener());
        EXPECT_EQ(browser.opened(), opened + 1);
        EXPECT_FALSE(client.unusable_saved_sign_in());
    }
}

// A token that has not expired here may still be refused by Google: the
// sign-in was revoked, the client's secret changed, or Google (a new
// emulator) no longer knows it. It restores nothing, and connect signs in
// through the browser instead of keeping it.
TEST_F(DriveClientTest, ASavedSignInThatGoogleRefusesIsNotKept) {
    // Each action makes the server refuse the saved sign-in while the token still looks unexpired
    // to the client, so only asking the server can reveal it.
    struct Case {
        const char* what;
        std::function<void()> refuse;
    };
    const Case cases[] = {
        {"revoked", [&] { env.emulator.revoke(); }},
        {"forgotten", [&] { env.emulator.reset(); }},
        {"client secret changed",
         [&] {
             // The saved sign-in holds the old secret, so its refresh is refused. The access token
             // has to be expired too, or it would still work without a refresh, and the client
             // file gets the new secret so that the browser sign-in can succeed.
             env.emulator.register_client(GoogleTestEnvironment::CLIENT_ID, "new-secret");
             env.emulator.expire_tokens();
             testing::write_file(env.client_file,
                                 R"({"installed":{"client_id":")" +
                                     std::string(GoogleTestEnvironment::CLIENT_ID) +
                                     R"(","client_secret":"new-secret"}})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.emulator.reset();
        DriveClient first(ACCOUNT, options());
        first.connect(env.client_file, browser.opener());
        const Credentials saved = *first.credentials();
        c.refuse();
        const int opened = browser.opened();

        DriveClient restored(ACCOUNT, options());
        EXPECT_THROW(restored.connect_saved(), google::RefreshRejectedError);
        EXPECT_FALSE(restored.connected());

        DriveClient client(ACCOUNT, options());
        EXPECT_EQ(client.connect(env.client_file, browser.opener()), "user@example.com");
        EXPECT_EQ(browser.opened(), opened + 1);
        EXPECT_NE(read_token_file(own_token_file()).refresh_token, saved.refresh_token);
        // A request with the new sign-in shows that it works and has not merely been saved.
        EXPECT_FALSE(client.ensure_folder("Works", "root").empty());
    }
}

// Refused while connected (the access token renewed after an hour, or
// rejected early): the client is no longer connected, and the failure says
// what to do.
TEST_F(DriveClientTest, ARefusalWhileConnectedEndsTheConnection) {
    // The access token still looks valid here, so the refusal is met only during a folder request,
    // first by the request and then by the attempt to renew.
    auto client = signed_in();
    env.emulator.revoke();
    try {
        client->ensure_folder("Refused", "root");
        ADD_FAILURE();
    } catch (const google::RefreshRejectedError& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with("Use Reconnect selected to sign in again."))
            << error.what();
    }
    EXPECT_FALSE(client->connected());

    // Without a refresh token, Drive's own 401 is the refusal.
    auto other = signed_in();
    Credentials bare = *other->credentials();
    bare.refresh_token.reset();
    // Replaces the credentials inside the connected client. Without a refresh token there is
    // nothing to try after the 401, so the 401 itself must become the same kind of error and end
    // the connection.
    other->_build_service(bare);
    env.emulator.expire_tokens();
    try {
        other->ensure_folder("Refused", "root");
        ADD_FAILURE();
    } catch (const google::RefreshRejectedError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(
            text.starts_with("Google no longer accepts the saved sign-in (Google Drive "
                             "request failed with HTTP 401"))
            << text;
        EXPECT_TRUE(text.ends_with("Use Reconnect selected to sign in again.")) << text;
    }
    EXPECT_FALSE(other->connected());
}

TEST_F(DriveClientTest, TheLegacyTokenFileMovesIntoTheAccountsOwnFile) {
    DriveClient first(ACCOUNT, options());
    first.connect(env.client_file, browser.opener());
    Credentials credentials = *first.credentials();
    // Removes the account's own file, so that only the legacy one remains to be found.
    fs::remove_all(config::tokens_dir());
    // Older installs wrote plain JSON.
    testing::write_file(config::token_path(), credentials_to_json(credentials).dump());

    DriveClient client(ACCOUNT, options());
    // The legacy path is only a fallback, used while the account has no file of its own.
    EXPECT_EQ(client._stored_token_path(), config::token_path());
    EXPECT_EQ(client.connect_saved(), "user@example.com");
    // Restoring also migrates: the legacy file is gone, and the account's own file holds the same
    // refresh token in protected form.
    EXPECT_FALSE(fs::exists(config::token_path()));
    EXPECT_TRUE(platform::is_protected_data(testing::read_file(own_token_file())));
    EXPECT_EQ(read_token_file(own_token_file()).refresh_token, credentials.refresh_token);

    // Without a file of its own, disconnect deletes the legacy file.
    fs::remove(own_token_file());
    testing::write_file(config::token_path(), credentials_to_json(credentials).dump());
    DriveClient legacy(ACCOUNT, options());
    // This client has never connected, yet disconnecting still has to remove the sign-in it would
    // have restored.
    legacy.disconnect();
    EXPECT_FALSE(fs::exists(config::token_path()));
}

TEST_F(DriveClientTest, DisconnectForgetsTheSignInAndItsFile) {
    DriveClient never(ACCOUNT, options());
    // Disconnecting without a sign-in or a file is allowed and does nothing.
    EXPECT_NO_THROW(never.disconnect());

    auto client = signed_in();
    client->disconnect();
    EXPECT_FALSE(client->connected());
    EXPECT_FALSE(fs::exists(own_token_file()));
    try {
        client->access_token();
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Google Drive is not connected.");
    }
}

TEST_F(DriveClientTest, AccessTokenRenewsAndSavesAnExpiredToken) {
    auto client = signed_in();
    const std::string old_token = client->access_token();
    EXPECT_EQ(read_token_file(own_token_file()).token, old_token);

    // Only the client's clock moves, so the renewal comes from the client's own check of the
    // expiry and not from a refusal by the server.
    clock_offset = std::chrono::microseconds(2h).count();
    const std::string renewed = client->access_token();
    EXPECT_NE(renewed, old_token);
    // Here the renewed token is also saved, in contrast to a renewal on the way to a folder
    // request, which stays in memory.
    EXPECT_EQ(read_token_file(own_token_file()).token, renewed);

    Credentials no_token = *client->credentials();
    no_token.token.reset();
    no_token.refresh_token.reset();
    client->_build_service(no_token);
    try {
        client->access_token();
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Google sign-in expired. Connect Google Drive again.");
    }
}

TEST_F(DriveClientTest, ProjectNumberComesFromTheClientId) {
    struct Case {
        std::string client_id, number;
    };
    // The number is the part before the first hyphen, taken only if it is made up of digits alone:
    // "24a6" and an empty part give an empty text, while "13579" without a hyphen counts whole.
    const Case cases[] = {{"246813579-abc.apps.googleusercontent.com", "246813579"},
                          {"24a6-abc", ""},
                          {"-abc", ""},
                          {"13579", "13579"},
                          {"abc", ""}};
    for (const auto& c : cases) {
        Credentials credentials;
        credentials.client_id = c.client_id;
        DriveClient client(ACCOUNT, options());
        client._build_service(credentials);
        EXPECT_EQ(client.project_number(), c.number) << c.client_id;
    }

    // Without credentials in memory the number comes from the token file, read again at each call:
    // no file and an unreadable file both give an empty text and no exception, and a good file is
    // picked up by the same client.
    DriveClient from_file(ACCOUNT, options());
    EXPECT_EQ(from_file.project_number(), "");
    testing::write_file(own_token_file(), "not json");
    EXPECT_EQ(from_file.project_number(), "");
    Credentials stored;
    stored.client_id = "987-x";
    write_token_file(own_token_file(), stored);
    EXPECT_EQ(from_file.project_number(), "987");
}

// A second thread keeps asking for the connection state and token while eight chunks are sent, so
// that both sides use the credentials at the same time.
TEST_F(DriveClientTest, CredentialsCanBeReadWhileTheWorkerUploads) {
    auto client = signed_in();
    const std::string data = random_bytes(8 * KIB256, 5);
    std::string path = local_file("busy.bin", data);
    std::atomic<bool> done{false};
    std::jthread reader([&] {
        while (!done) {
            EXPECT_TRUE(client->connected());
            EXPECT_FALSE(client->access_token().empty());
        }
    });
    std::string id = client->upload(path, "root", std::nullopt);
    // Must come before the join, because the reader's loop looks at nothing else and would never
    // end.
    done = true;
    reader.join();
    EXPECT_EQ(env.emulator.item_content(id), data);
}

}  // namespace
}  // namespace corvane
