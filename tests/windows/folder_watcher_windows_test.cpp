// The Windows folder watcher, run under Wine. Wine delivers subtree changes
// for files at the top of the watched folder and inside folders made after
// the watch began, but not inside folders that were already there (a Wine
// limitation; Windows reports those too), so these tests change only such
// places.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folder_watcher.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/files.h"
#include "support/watch_recorder.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WatchEvent::Kind;
using ::testing::HasSubstr;

using corvane::testing::TemporaryFolder;

using Recorder = corvane::testing::WatchRecorder;

// Each test prepares its files, starts the watcher on root, makes changes and waits for the
// recorder to receive the expected events. The folder named outside is not watched and supplies
// things to move in.
class FolderWatcherWindows : public ::testing::Test {
protected:
    // Called after a test has set up its initial files, so these count as already present and
    // their later changes are not creations.
    void start() {
        watcher = FolderWatcher::create();
        watcher->schedule(root.str());
        watcher->start(recorder.handler());
    }

    TemporaryFolder root;
    TemporaryFolder outside;
    Recorder recorder;
    // Declared last and so destroyed first, while the recorder it reports to and the folders still
    // exist.
    std::unique_ptr<FolderWatcher> watcher;
};

TEST_F(FolderWatcherWindows, ReportsCreatedModifiedAndRenamedFiles) {
    corvane::testing::append_file(root.at("old.txt"), "x");
    start();

    // The name is split after the escape because "b" is a hex digit and would be read as part of
    // it.
    corvane::testing::append_file(root.at("\xC3\x9C"
                                          "ber.txt"),
                                  "x");  // a name beyond ASCII
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false,
                                        root / "\xC3\x9C"
                                               "ber.txt",
                                        ""}}));

    corvane::testing::append_file(root.at("old.txt"), "more");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Modified, false, root / "old.txt", ""}}));

    // A rename within the watched folder is one Moved event with both paths; the other kinds leave
    // the second path empty.
    fs::rename(root.at("old.txt"), root.at("new.txt"));
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Moved, false, root / "old.txt", root / "new.txt"}}));
}

TEST_F(FolderWatcherWindows, FileRenamedInFromOutsideIsReportedAtItsDestination) {
    corvane::testing::append_file(outside.at("in.txt"), "x");
    start();

    // The old name lies outside the watched folder, so the file counts as Created and no source
    // path is expected.
    fs::rename(outside.at("in.txt"), root.at("in.txt"));
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "in.txt", ""}}));
}

TEST_F(FolderWatcherWindows, NestedNewFolderAndItsFilesAreReported) {
    start();

    // Both levels and the file appear in quick succession, so the file may exist before the
    // watcher has dealt with its new parent folders. It must be reported all the same.
    fs::create_directories(root.at("n1\\n2"));
    corvane::testing::append_file(root.at("n1\\n2\\f.txt"), "x");
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Created, true, root / "n1", ""},
        {Kind::Created, true, root / "n1\\n2", ""},
        {Kind::Created, false, root / "n1\\n2\\f.txt", ""},
    }));
}

TEST_F(FolderWatcherWindows, FolderMovedInReportsWhatItHolds) {
    fs::create_directories(outside.at("pkg\\deep"));
    corvane::testing::append_file(outside.at("pkg\\deep\\y.txt"), "x");
    start();

    // Moving the folder is a single change at the top of root. The file two levels down existed
    // before and is not touched, yet it must be reported as created.
    fs::rename(outside.at("pkg"), root.at("pkg"));
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Created, true, root / "pkg", ""},
        {Kind::Created, false, root / "pkg\\deep\\y.txt", ""},
    }));
}

TEST_F(FolderWatcherWindows, RenamedFolderReportsItsFilesUnderTheNewName) {
    fs::create_directories(root.at("old\\inner"));
    corvane::testing::append_file(root.at("old\\inner\\f.txt"), "x");
    start();

    // The one rename must also yield a Moved event for the file inside, with its old and new
    // paths, although the file itself did not change.
    fs::rename(root.at("old"), root.at("new"));
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Moved, true, root / "old", root / "new"},
        {Kind::Moved, false, root / "old\\inner\\f.txt", root / "new\\inner\\f.txt"},
    }));
}

TEST_F(FolderWatcherWindows, OverflowReportsEveryFileAsModified) {
    fs::create_directories(root.at("s"));
    corvane::testing::append_file(root.at("a.txt"), "x");
    corvane::testing::append_file(root.at("s\\b.txt"), "x");
    start();

    // Nothing on disk changes after start(), so the expected events must come from the watcher's
    // handling of the overflow, including the file in the subfolder.
    watcher->simulate_overflow();
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Modified, false, root / "a.txt", ""},
        {Kind::Modified, false, root / "s\\b.txt", ""},
    }));
    // The subfolder s must not show up as an event itself; an overflow is answered with files
    // alone.
    for (const auto& e : recorder.events()) EXPECT_FALSE(e.is_directory) << e.path;
}

// Wine does not end a pending read when the watched folder is deleted or
// moved, so the failure itself is injected; closing, the retries with the
// folder missing, reopening and reading again are real.
TEST_F(FolderWatcherWindows, AFailedReadIsReportedOnceAndTheRootIsWatchedAgain) {
    // The watched folder is a child of root, so it can be renamed away and back while the
    // temporary folder stays in place.
    const std::string watched_root = root / "share";
    const std::string away = root / "share-away";
    fs::create_directories(path_from_utf8(watched_root));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WatchStatus> reports;
    FolderWatcherOptions options;
    // Short delays let several retries fit into the 200 ms pause below: even at the 40 ms limit
    // there is room for about four.
    options.retry_delay = 10ms;
    options.max_retry_delay = 40ms;
    watcher = FolderWatcher::create(options);
    watcher->schedule(watched_root);
    watcher->set_status_handler([&](const WatchStatus& status) {
        {
            // The lock guards reports against the test reading it while a status arrives. It is
            // released before the notification, so a woken waiter can take it at once.
            std::lock_guard lock(mutex);
            reports.push_back(status);
        }
        changed.notify_all();
    });
    watcher->start(recorder.handler());
    auto wait_for = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition counts the reports so far, so one that came before the wait is not missed.
        // After five seconds without enough of them the result is false.
        return changed.wait_for(lock, 5s, [&] { return reports.size() >= count; });
    };
    auto reported = [&] {
        // Returns a copy made under the lock, so the checks can index it while further reports may
        // arrive.
        std::lock_guard lock(mutex);
        return reports;
    };

    // The share drops: the folder is gone and the pending read fails.
    fs::rename(path_from_utf8(watched_root), path_from_utf8(away));
    // Injecting the error does not complete the pending read by itself; the file written next, in
    // the folder's new place, gives that read a change to return with.
    watcher->simulate_read_failure(ERROR_NETNAME_DELETED);
    corvane::testing::append_file(path_from_utf8(away + "\\trigger.txt"), "x");
    ASSERT_TRUE(wait_for(1)) << "no failure reported";
    EXPECT_EQ(reported()[0].kind, WatchStatus::Kind::Failed);
    EXPECT_EQ(reported()[0].folder, watched_root);
    std::string message = reported()[0].message;  // the system's own words
    // Lower case makes the check independent of the system text's capitals. The characters pass
    // through unsigned char because std::tolower is undefined for negative values other than EOF.
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_THAT(message, HasSubstr("network name"));
    EXPECT_NE(reported()[0].message.back(), '.');
    Sleep(200);  // several tries with the folder missing, still one report
    EXPECT_EQ(reported().size(), 1u);

    // With the folder back under its old name the next retry can succeed. The new file is written
    // after the Recovered report, when watching has resumed, so it arrives as a creation.
    fs::rename(path_from_utf8(away), path_from_utf8(watched_root));
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(reported()[1].kind, WatchStatus::Kind::Recovered);
    EXPECT_EQ(reported()[1].folder, watched_root);
    corvane::testing::append_file(path_from_utf8(watched_root + "\\after.txt"), "x");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, watched_root + "\\after.txt", ""}}));
    // Normal events after the recovery must not add status reports: one failure and one recovery
    // remain.
    EXPECT_EQ(reported().size(), 2u);
}

TEST_F(FolderWatcherWindows, StopsJoinsAndFailsReadablyOnAMissingFolder) {
    start();
    EXPECT_TRUE(watcher->alive());
    watcher->stop();
    // stop() asks for the end and join() waits for it, here for at most two seconds; alive() is
    // checked once the join has succeeded.
    EXPECT_TRUE(watcher->join(2s));
    EXPECT_FALSE(watcher->alive());

    auto failing = FolderWatcher::create();
    // Scheduling a missing folder must not throw, as this call stands outside the try block; the
    // error is expected from start().
    failing->schedule(root / "missing");
    try {
        failing->start([](const WatchEvent&) {});
        ADD_FAILURE() << "start succeeded";
    } catch (const SystemError& error) {
        EXPECT_THAT(error.what(), HasSubstr("\"" + root / "missing" + "\" could not be watched"));
    }
    // A failed start must leave the watcher not running.
    EXPECT_FALSE(failing->alive());
}

}  // namespace
}  // namespace corvane::platform
