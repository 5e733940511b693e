/*
 * Runs FolderWatcher on real temporary folders and checks the file events and status reports it
 * sends. The fixture's start() creates the watcher, schedules the roots, sets the status handler
 * and then starts it; schedule has to come first because it throws on a running watcher. File
 * events go to the recorder and trouble with folders goes to StatusRecorder, and tests change the
 * disk and then block until the expected entries arrive. Where a running watcher must stay silent
 * about something, the test first waits for another event or sleeps.
 */
#include "platform/folder_watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "support/files.h"
#include "support/watch_recorder.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WatchEvent::Kind;
using ::testing::HasSubstr;

using testing::TemporaryFolder;

using Recorder = testing::WatchRecorder;

// Looks at both paths, so a move counts by either end.
bool mentions(const std::vector<WatchEvent>& events, const std::string& fragment) {
    for (const auto& e : events) {
        if (e.path.find(fragment) != std::string::npos ||
            e.destination_path.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Collects what the status channel reports.
class StatusRecorder {
public:
    // The returned function keeps a pointer to this object, which must therefore outlive the
    // watcher that calls it.
    FolderWatcher::StatusHandler handler() {
        return [this](const WatchStatus& status) {
            {
                std::lock_guard lock(mutex_);
                reports_.push_back(status);
            }
            // Called after the lock is released, so a woken waiter can take the mutex at once.
            changed_.notify_all();
        };
    }

    // Waits until `count` reports of this kind have come.
    bool wait_for(WatchStatus::Kind kind, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so reports that came earlier count too. The
        // result is false if five seconds pass without enough of them.
        return changed_.wait_for(lock, 5s, [&] { return count_locked(kind) >= count; });
    }

    // Returns a copy, so the caller can look through it while further reports come in.
    std::vector<WatchStatus> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    // The caller must hold mutex_. The wait predicate does, because the condition variable takes
    // the lock again before running it.
    std::size_t count_locked(WatchStatus::Kind kind) const {
        return static_cast<std::size_t>(std::count_if(
            reports_.begin(), reports_.end(), [&](const auto& r) { return r.kind == kind; }));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchStatus> reports_;
};

// Quick retries, so a test sees several tries within a fraction of a second.
FolderWatcherOptions quick_retries() {
    FolderWatcherOptions options;
    options.retry_delay = 10ms;
    // With at most 40 ms between tries, the 200 ms pause in the deleted-root test leaves room for
    // several.
    options.max_retry_delay = 40ms;
    return options;
}

class FolderWatcherTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& folders, FolderWatcherOptions options = {}) {
        watcher = FolderWatcher::create(options);
        for (const auto& folder : folders) watcher->schedule(folder);
        // Set before start, so that a report made while the watcher starts is not lost.
        watcher->set_status_handler(status.handler());
        watcher->start(recorder.handler());
    }

    // Writes a file and waits for its event: the folder is watched.
    ::testing::AssertionResult watched(const std::string& file) {
        // Each call needs a file name that is not there yet: appending to an existing file would
        // bring Modified and not the Created waited for.
        testing::append_file(file, "x");
        return recorder.wait_for_all({{Kind::Created, false, file, ""}});
    }

    TemporaryFolder root;
    TemporaryFolder outside;
    Recorder recorder;
    StatusRecorder status;
    // Declared last and so destroyed first, while the recorders its handlers point to still exist.
    std::unique_ptr<FolderWatcher> watcher;
};

TEST_F(FolderWatcherTest, ReportsFilesCreatedModifiedAndDeletedInEveryRoot) {
    TemporaryFolder second;
    fs::create_directory(second / "sub");
    // The second root is given with a trailing slash; the check for "//" at the end shows that it
    // does not get into the event paths.
    start({root.str(), second.str() + "/"});

    testing::append_file(root / "a.txt", "x");
    testing::append_file(second / "sub/b.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Created, false, root / "a.txt", ""},
        {Kind::Modified, false, root / "a.txt", ""},
        {Kind::Created, false, second / "sub/b.txt", ""},
    }));

    // Without this, the Modified event of the first write to a.txt would satisfy the next wait.
    recorder.clear();
    testing::append_file(root / "a.txt", "more");
    fs::remove(second / "sub/b.txt");
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Modified, false, root / "a.txt", ""},
        {Kind::Deleted, false, second / "sub/b.txt", ""},
    }));
    EXPECT_FALSE(mentions(recorder.events(), "//"));
}

TEST_F(FolderWatcherTest, ReportsMovesWithinIntoAndOutOfTheTree) {
    fs::create_directory(root / "sub");
    testing::append_file(root / "a.txt", "x");
    testing::append_file(outside / "in.txt", "x");
    testing::append_file(root / "leaving.txt", "x");
    // The files are made before the start, so their own creation does not mix with the events of
    // the moves.
    start({root.str()});

    // The kernel reports a rename as two halves joined by a cookie. Here both lie in the tree and
    // become one Moved; the next two renames show one half each.
    fs::rename(root / "a.txt", root / "sub/b.txt");
    fs::rename(outside / "in.txt", root / "in.txt");
    fs::rename(root / "leaving.txt", outside / "leaving.txt");
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Moved, false, root / "a.txt", root / "sub/b.txt"},
        // Its old place is unknown, so a file moved in is new here.
        {Kind::Created, false, root / "in.txt", ""},
        {Kind::Deleted, false, root / "leaving.txt", ""},
    }));
}

TEST_F(FolderWatcherTest, NewNestedFolderIsWatchedAndFilesWrittenAtOnceAreReported) {
    start({root.str()});

    // Files written straight after the folders, before any watch on them.
    fs::create_directories(root / "n1/n2/n3");
    testing::append_file(root / "n1/f1.txt", "x");
    testing::append_file(root / "n1/n2/n3/f3.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Created, true, root / "n1", ""},
        {Kind::Created, true, root / "n1/n2", ""},
        {Kind::Created, true, root / "n1/n2/n3", ""},
        {Kind::Created, false, root / "n1/f1.txt", ""},
        {Kind::Created, false, root / "n1/n2/n3/f3.txt", ""},
    }));

    // The events above could come from listing the new folders, so this later file proves that n2
    // has a watch of its own.
    testing::append_file(root / "n1/n2/later.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "n1/n2/later.txt", ""}}));
}

TEST_F(FolderWatcherTest, FolderMovedInIsWatchedAndWhatItHoldsIsReported) {
    fs::create_directories(outside / "pkg/deep");
    testing::append_file(outside / "pkg/x.txt", "x");
    testing::append_file(outside / "pkg/deep/y.txt", "x");
    start({root.str()});

    // The rename gives a kernel event for pkg alone; what lies inside has to be found by listing
    // it.
    fs::rename(outside / "pkg", root / "pkg");
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Created, true, root / "pkg", ""},
        {Kind::Created, false, root / "pkg/x.txt", ""},
        {Kind::Created, true, root / "pkg/deep", ""},
        {Kind::Created, false, root / "pkg/deep/y.txt", ""},
    }));

    testing::append_file(root / "pkg/deep/z.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "pkg/deep/z.txt", ""}}));
}

TEST_F(FolderWatcherTest, RenamedFolderReportsItsFilesAndIsWatchedUnderItsNewPath) {
    fs::create_directories(root / "old/inner");
    testing::append_file(root / "old/inner/f.txt", "x");
    start({root.str()});

    // The kernel tells of the outer folder's rename, so the moves of inner and f.txt have to be
    // worked out from it.
    fs::rename(root / "old", root / "new");
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Moved, true, root / "old", root / "new"},
        {Kind::Moved, true, root / "old/inner", root / "new/inner"},
        {Kind::Moved, false, root / "old/inner/f.txt", root / "new/inner/f.txt"},
    }));

    // Drops the Moved events, which rightly name the old path. An inotify watch follows the folder
    // itself, so a stored path that was not updated would show up as old/inner/g.txt.
    recorder.clear();
    testing::append_file(root / "new/inner/g.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "new/inner/g.txt", ""}}));
    EXPECT_FALSE(mentions(recorder.events(), "old"));
}

TEST_F(FolderWatcherTest, FolderMovedOutIsReportedDeletedAndNoLongerWatched) {
    fs::create_directories(root / "gone/sub");
    start({root.str()});

    fs::rename(root / "gone", outside / "gone");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Deleted, true, root / "gone", ""}}));

    // A watch left on the folder would still fire at its new place. The marker is written after
    // the stray file, so its arrival shows that a stray event would have been seen by then.
    testing::append_file(outside / "gone/sub/stray.txt", "x");
    testing::append_file(root / "marker.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "marker.txt", ""}}));
    EXPECT_FALSE(mentions(recorder.events(), "stray"));
}

TEST_F(FolderWatcherTest, OverflowReportsEveryFileAsModifiedAndKeepsWatching) {
    fs::create_directories(root / "s/t");
    testing::append_file(root / "a.txt", "x");
    testing::append_file(root / "s/t/b.txt", "x");
    start({root.str()});

    watcher->simulate_overflow();
    EXPECT_TRUE(recorder.wait_for_all({
        {Kind::Modified, false, root / "a.txt", ""},
        {Kind::Modified, false, root / "s/t/b.txt", ""},
    }));
    // The folders s and s/t are walked to reach the files but must not be reported themselves.
    for (const auto& e : recorder.events()) EXPECT_FALSE(e.is_directory) << e.path;

    testing::append_file(root / "s/t/after.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "s/t/after.txt", ""}}));
}

TEST_F(FolderWatcherTest, RealQueueOverflowIsNoticedAndRescanned) {
    long queue_limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    // The limit stays 0 if it cannot be read. A very large one would need too many writes to
    // overflow.
    if (queue_limit <= 0 || queue_limit > 200000) GTEST_SKIP() << "queue limit " << queue_limit;

    fs::create_directory(root / "s");
    // Not touched after the start, so a Modified event for it can come from a rescan alone.
    testing::append_file(root / "s/quiet.txt", "x");
    std::mutex gate_mutex;
    std::condition_variable gate_opened;
    bool gate_open = false;
    watcher = FolderWatcher::create();
    watcher->schedule(root.str());
    auto record = recorder.handler();
    watcher->start([&](const WatchEvent& e) {
        std::unique_lock lock(gate_mutex);
        // Holds up the watcher inside its handler, so it stops emptying the kernel queue until the
        // gate opens.
        gate_opened.wait(lock, [&] { return gate_open; });
        // The flood of .bin events is left out of the recorder, as it says nothing about the
        // rescan.
        if (e.path.find(".bin") == std::string::npos) record(e);
    });

    // Alternating writes are not merged by the kernel; the blocked handler
    // lets them pile up past the queue's limit.
    {
        std::ofstream a(root / "a.bin"), b(root / "b.bin");
        // Two writes a round make 2 × (limit + 1) events: a limit of 16384 gives 32770, well past
        // it even if some are read before the handler blocks.
        for (long i = 0; i <= queue_limit; ++i) {
            a << 'x' << std::flush;
            b << 'x' << std::flush;
        }
    }
    {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
    }
    gate_opened.notify_all();
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Modified, false, root / "s/quiet.txt", ""}}));
}

TEST_F(FolderWatcherTest, ADeletedRootIsReportedOnceAndWatchedAgainWhenItReturns) {
    const std::string watched_root = root / "watched";
    fs::create_directories(watched_root + "/sub");
    start({watched_root, outside.str()}, quick_retries());
    // Makes sure the root is watched before it goes, so the loss is one the running watcher has to
    // notice.
    ASSERT_TRUE(watched(watched_root + "/sub/before.txt"));

    fs::remove_all(watched_root);
    ASSERT_TRUE(status.wait_for(WatchStatus::Kind::Failed));
    std::this_thread::sleep_for(200ms);  // several tries, still one report
    auto reports = status.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].folder, watched_root);
    EXPECT_EQ(reports[0].message, "No such file or directory");
    // The other root is not affected.
    EXPECT_TRUE(watched(outside / "meanwhile.txt"));

    fs::create_directories(watched_root + "/sub");
    ASSERT_TRUE(status.wait_for(WatchStatus::Kind::Recovered));
    reports = status.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].folder, watched_root);
    EXPECT_TRUE(watched(watched_root + "/after.txt"));
    EXPECT_TRUE(watched(watched_root + "/sub/deep.txt"));

    // A second loss is a new failure, reported again.
    fs::remove_all(watched_root);
    // The first Failed report is still in the list, so the second loss needs a count of 2.
    EXPECT_TRUE(status.wait_for(WatchStatus::Kind::Failed, 2));
}

// Unmounts a bind mount that a test made, also when the test fails.
class BindMount {
public:
    BindMount(const std::string& from, const std::string& to) : to_(to) {
        mounted_ = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        // Read straight after mount, before another call can change errno. It has meaning just
        // when the mount failed.
        error_ = errno;
    }
    ~BindMount() { unmount(); }
    // Not copyable, since two owners would each unmount the same path.
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }
    std::string error() const { return std::strerror(error_); }
    void unmount() {
        // A plain unmount fails while something still uses the mount; the lazy one then detaches
        // it from the tree anyway. Clearing mounted_ makes a second call do nothing, so the
        // destructor is harmless after an explicit unmount.
        if (mounted_ && ::umount2(to_.c_str(), 0) != 0) ::umount2(to_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::string to_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(FolderWatcherTest, AnUnmountedRootIsReportedAndWatchedAgainWhenMountedAgain) {
    fs::create_directories(outside / "share/photos");
    fs::create_directories(root / "mnt");
    // The root lies below the mount point and not on it, so unmounting makes the path itself
    // disappear.
    const std::string watched_root = root / "mnt/photos";
    auto mount = std::make_unique<BindMount>(outside / "share", root / "mnt");
    // Mounting needs privileges that an ordinary test run lacks, so the test is skipped and not
    // failed.
    if (!mount->mounted()) GTEST_SKIP() << "no bind mount here: " << mount->error();
    start({watched_root}, quick_retries());
    ASSERT_TRUE(watched(watched_root + "/before.txt"));

    // The folder lived on the unmounted file system; the mount point is empty.
    mount->unmount();
    ASSERT_TRUE(status.wait_for(WatchStatus::Kind::Failed));
    EXPECT_EQ(status.reports()[0].message, "No such file or directory");

    // The new mount is made before the old object is destroyed. That works because the old one was
    // unmounted explicitly; otherwise its destructor would take the new mount away again.
    mount = std::make_unique<BindMount>(outside / "share", root / "mnt");
    ASSERT_TRUE(mount->mounted());
    ASSERT_TRUE(status.wait_for(WatchStatus::Kind::Recovered));
    EXPECT_EQ(status.reports().size(), 2u);
    EXPECT_TRUE(watched(watched_root + "/after.txt"));
}

TEST_F(FolderWatcherTest, ARootThatWasAMountPointIsWatchedOnWhatTheUnmountUncovers) {
    fs::create_directories(outside / "disk");
    const std::string watched_root = root / "mnt";
    fs::create_directories(watched_root);
    // Written before the mount, which then hides it until the unmount.
    testing::append_file(watched_root + "/underneath.txt", "x");
    auto mount = std::make_unique<BindMount>(outside / "disk", watched_root);
    if (!mount->mounted()) GTEST_SKIP() << "no bind mount here: " << mount->error();
    start({watched_root}, quick_retries());
    ASSERT_TRUE(watched(watched_root + "/on-disk.txt"));

    // The path is a folder again at once: no failure, and what it holds is
    // reported, since nothing of it was seen before.
    mount->unmount();
    EXPECT_TRUE(
        recorder.wait_for_all({{Kind::Modified, false, watched_root + "/underneath.txt", ""}}));
    EXPECT_TRUE(watched(watched_root + "/later.txt"));

    // Mounted over again: the folder on top is the one watched.
    recorder.clear();
    mount = std::make_unique<BindMount>(outside / "disk", watched_root);
    ASSERT_TRUE(mount->mounted());
    EXPECT_TRUE(
        recorder.wait_for_all({{Kind::Modified, false, watched_root + "/on-disk.txt", ""}}));
    EXPECT_TRUE(watched(watched_root + "/on-top.txt"));
    // Seen through the other path, the file proves that the write landed in the mounted folder and
    // not in the one beneath.
    EXPECT_TRUE(fs::exists(outside / "disk/on-top.txt"));
    EXPECT_TRUE(status.reports().empty());
}

TEST_F(FolderWatcherTest, StartStopJoinAndAlive) {
    watcher = FolderWatcher::create();
    watcher->schedule(root.str());
    EXPECT_FALSE(watcher->alive());
    // A watcher that was not started has nothing to wait for, so join reports success even with no
    // time allowed.
    EXPECT_TRUE(watcher->join(0ms));

    watcher->start(recorder.handler());
    EXPECT_TRUE(watcher->alive());
    // Here join has to give up after its time limit, since nobody has asked the watcher to stop.
    EXPECT_FALSE(watcher->join(10ms));
    EXPECT_THROW(watcher->start(recorder.handler()), std::logic_error);
    EXPECT_THROW(watcher->schedule(outside.str()), std::logic_error);

    watcher->stop();
    EXPECT_TRUE(watcher->join(2s));
    EXPECT_FALSE(watcher->alive());
    EXPECT_TRUE(watcher->join(0ms));
}

TEST_F(FolderWatcherTest, HandlerThatThrowsDoesNotEndTheWatcher) {
    watcher = FolderWatcher::create();
    watcher->schedule(root.str());
    auto record = recorder.handler();
    watcher->start([&](const WatchEvent& e) {
        // Recorded before the throw, so the test can see that the event was delivered.
        record(e);
        throw std::runtime_error("handler failed");
    });

    testing::append_file(root / "one.txt", "x");
    ASSERT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "one.txt", ""}}));
    // The second file shows that events still reach the handler after it has thrown.
    testing::append_file(root / "two.txt", "x");
    EXPECT_TRUE(recorder.wait_for_all({{Kind::Created, false, root / "two.txt", ""}}));
    EXPECT_TRUE(watcher->alive());
}

TEST(FolderWatcherStartTest, FailsWithReadableMessageAndRunsNothing) {
    TemporaryFolder base;
    testing::append_file(base / "plain.txt", "x");
    for (const char* name : {"t/a", "t/b", "t/c", "t/d"}) fs::create_directories(base / name);

    struct Case {
        std::string folder;
        std::size_t watch_limit;
        std::vector<std::string> message_parts;
    };
    // The tree t counts five folders, itself and a to d, so a limit of 3 is too small, while the
    // limit of 5 further down is just enough.
    const Case cases[] = {
        {base / "missing", 0, {base / "missing", "could not be watched", "No such file"}},
        {base / "plain.txt", 0, {base / "plain.txt", "Not a directory"}},
        {base / "t", 3, {"limit on watched folders", "fs.inotify.max_user_watches"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto watcher = FolderWatcher::create({c.watch_limit});
        watcher->schedule(c.folder);
        bool called = false;
        try {
            // A root that cannot be watched at the start is reported by an exception from start
            // itself, on the caller's thread.
            watcher->start([&](const WatchEvent&) { called = true; });
            ADD_FAILURE() << "start succeeded";
        } catch (const SystemError& error) {
            for (const auto& part : c.message_parts) EXPECT_THAT(error.what(), HasSubstr(part));
            EXPECT_EQ(std::string(error.what()).back(), '.');
        }
        EXPECT_FALSE(watcher->alive());
        EXPECT_TRUE(watcher->join(0ms));
        EXPECT_FALSE(called);
    }

    // Within the limit the same tree is watched.
    auto watcher = FolderWatcher::create({5});
    watcher->schedule(base / "t");
    EXPECT_NO_THROW(watcher->start([](const WatchEvent&) {}));
}

// A folder inside a watched one that cannot be watched itself is said, so
// its owner can tell the user that changes in it go unseen.
TEST_F(FolderWatcherTest, FoldersThatCannotBeWatchedAreSaidWithTheReason) {
    // Too long a path: made from open folders with relative names.
    const std::string segment(200, 'd');
    // Linux refuses a path of 4096 bytes or more in one call, so each level is made relative to
    // the open folder above it, and the descriptors are kept for the clean-up.
    std::vector<int> folders{::open(root.path().c_str(), O_RDONLY | O_DIRECTORY)};
    fs::path deep = root.path();
    // Each level adds 201 characters, a slash and 200 letters: from a root of 20 characters, 20
    // levels give 4040 and the 21st gives 4241, which ends the loop.
    while (deep.native().size() < 4096) {
        ASSERT_EQ(::mkdirat(folders.back(), segment.c_str(), 0700), 0);
        folders.push_back(::openat(folders.back(), segment.c_str(), O_RDONLY | O_DIRECTORY));
        deep /= segment;
    }
    FolderWatcherOptions limited;
    limited.watch_limit = 64;  // room for the deep tree, not for many more
    start({root.str()}, limited);
    ASSERT_TRUE(status.wait_for(WatchStatus::Kind::Unwatchable));
    auto reports = status.reports();
    // Every folder above the last one has a path short enough to watch, so there is a single
    // report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].folder, deep.string());
    EXPECT_EQ(reports[0].message, "File name too long");

    // Past the watch limit, a new folder is said too, with the limit named.
    for (int i = 0; i < 70; ++i) fs::create_directories(root / ("many/f" + std::to_string(i)));
    // With that example, the root and 20 levels hold 21 watches; "many" and its 70 folders would
    // bring this to 92, past the limit of 64.
    ASSERT_TRUE(status.wait_for(WatchStatus::Kind::Unwatchable, 2));
    EXPECT_THAT(status.reports()[1].message, HasSubstr("fs.inotify.max_user_watches"));

    // Ends the watcher first, so it does not react to the tree being taken down.
    watcher.reset();
    // Works from the deepest folder upwards, since a folder must be empty to be removed and the
    // full path is too long to use.
    while (folders.size() > 1) {
        ::close(folders.back());
        // After this the last descriptor is the parent's, which the removal on the next line
        // needs.
        folders.pop_back();
        ::unlinkat(folders.back(), segment.c_str(), AT_REMOVEDIR);
    }
    ::close(folders.back());
}

}  // namespace
}  // namespace corvane::platform
