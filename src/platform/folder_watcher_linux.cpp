#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folder_watcher.h"
#include "platform/os_error.h"
#include "platform/system_error.h"

namespace corvane::platform {
namespace {

constexpr std::uint32_t WATCH_MASK = IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR;

// The two halves of a rename are queued one after the other, but a read can
// end between them; this long we wait for the second half before calling the
// first a move out of the watched folders.
constexpr int MOVE_PAIR_WAIT_MS = 20;

std::string join_path(const std::string& folder, const char* name) {
    std::string result = folder;
    if (result.empty() || result.back() != '/') result += '/';
    result += name;
    return result;
}

bool has_prefix_folder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path[folder.size()] == '/' || folder.back() == '/');
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// What a walk of a folder reports about the entries it finds.
enum class WalkReport { Nothing, Created, Moved, FilesModified };

class LinuxFolderWatcher final : public FolderWatcher {
public:
    explicit LinuxFolderWatcher(const FolderWatcherOptions& options) : options_(options) {}

    ~LinuxFolderWatcher() override {
        stop();
        std::unique_lock lock(state_mutex_);
        state_changed_.wait(lock, [this] { return !started_ || finished_; });
        if (thread_.joinable()) thread_.join();
    }

    void schedule(const std::string& folder) override {
        std::lock_guard lock(state_mutex_);
        if (started_)
            throw std::logic_error("Folders must be scheduled before the watcher starts.");
        std::string root = folder;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (!is_root(root)) roots_.push_back(std::move(root));
    }

    void start(Handler handler) override {
        std::lock_guard lock(state_mutex_);
        if (started_) throw std::logic_error("The folder watcher has already been started.");

        inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        wake_.reset(inotify_.get() < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (inotify_.get() < 0 || wake_.get() < 0) {
            const int error = errno;
            inotify_.reset();
            wake_.reset();
            detail::throw_errno("The folder watcher could not start", error);
        }

        try {
            for (const auto& root : roots_) {
                watch_tree(root, WalkReport::Nothing, {}, /*starting=*/true);
                remember_identity(root);
            }
        } catch (...) {
            watches_.clear();
            inotify_.reset();
            wake_.reset();
            throw;
        }

        // Wakes the thread when a file system is mounted or unmounted anywhere;
        // a bind mount going away sends no inotify event of its own. Without
        // it only the inotify events tell.
        mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));

        handler_ = std::move(handler);
        started_ = true;
        finished_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            started_ = false;
            watches_.clear();
            inotify_.reset();
            wake_.reset();
            mounts_.reset();
            throw SystemError(std::string("The folder watcher could not start its thread: ") +
                              error.what() + ".");
        }
    }

    void stop() override {
        stop_requested_ = true;
        wake();
    }

    bool join(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_mutex_);
        if (!started_) return true;
        // The handler runs on the thread; it cannot wait for itself.
        if (std::this_thread::get_id() == thread_.get_id()) return false;
        if (!state_changed_.wait_for(lock, timeout, [this] { return finished_; })) return false;
        if (thread_.joinable()) thread_.join();
        return true;
    }

    bool alive() const override {
        std::lock_guard lock(state_mutex_);
        return started_ && !finished_;
    }

    void simulate_overflow() override {
        overflow_requested_ = true;
        wake();
    }

private:
    struct PendingMove {
        std::uint32_t cookie = 0;
        std::string path;
        bool is_directory = false;
    };

    struct LostRoot {
        std::string root;
        std::chrono::steady_clock::time_point next_try;
        std::chrono::milliseconds delay;
    };

    void wake() {
        std::lock_guard lock(state_mutex_);
        if (wake_.get() < 0) return;
        const std::uint64_t one = 1;
        // A full counter already wakes the thread, so a failed write loses nothing.
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        try {
            loop();
            close_batch();
        } catch (...) {
            // Only resource exhaustion gets here; the watcher then ends, and
            // alive() tells the owner so.
        }
        watches_.clear();
        {
            std::lock_guard lock(state_mutex_);
            inotify_.reset();
            wake_.reset();
            mounts_.reset();
            finished_ = true;
        }
        state_changed_.notify_all();
    }

    void loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop_requested_) {
            close_batch();
            // Also here, so a steady stream of events cannot hold the retries off.
            if (!pending_move_) retry_lost_roots();
            pollfd fds[3] = {
                {inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
            const int ready =
                ::poll(fds, 3, pending_move_ ? MOVE_PAIR_WAIT_MS : milliseconds_to_next_retry());
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stop_requested_) return;
            if (ready == 0) {
                finish_pending_move();
                continue;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto drained = ::read(wake_.get(), &count, sizeof count);
                if (overflow_requested_.exchange(false)) rescan();
            }
            if (fds[0].revents & POLLIN) {
                const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
                if (length > 0) handle_batch(buffer, static_cast<std::size_t>(length));
            }
            // After the batch, whose events of an unmount tell more.
            if (fds[2].revents & (POLLPRI | POLLERR)) check_mounted_roots();
        }
    }

    void handle_batch(const char* buffer, std::size_t length) {
        last_modified_.clear();
        for (std::size_t offset = 0; offset < length && !stop_requested_;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += sizeof(inotify_event) + event->len;
            handle_event(*event);
        }
    }

    void handle_event(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            finish_pending_move();
            rescan();
            return;
        }
        const bool pairs_pending =
            pending_move_ && (event.mask & IN_MOVED_TO) && event.cookie == pending_move_->cookie;
        if (pending_move_ && !pairs_pending) finish_pending_move();

        const auto found = watches_.find(event.wd);
        if (event.mask & IN_IGNORED) {
            // The system ended the watch: the folder was deleted or its file
            // system unmounted. Our own removals are no longer in the map.
            if (found == watches_.end()) return;
            const std::string folder = found->second;
            watches_.erase(found);
            if (is_root(folder)) lose_root(folder);
            return;
        }
        if (found == watches_.end()) return;
        const std::string folder = found->second;

        if (event.len == 0) {
            // The watched folder itself. A root that moves away takes its
            // watches along; events from there would carry wrong paths.
            if ((event.mask & IN_MOVE_SELF) && is_root(folder)) {
                unwatch_tree(folder);
                lose_root(folder);
            }
            return;
        }

        const std::string path = join_path(folder, event.name);
        const bool is_directory = (event.mask & IN_ISDIR) != 0;
        if (event.mask & IN_CREATE) {
            emit({WatchEvent::Kind::Created, is_directory, path, {}});
            if (is_directory) watch_tree(path, WalkReport::Created, {}, false);
        } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            if (!is_directory) emit_modified(path);
        } else if (event.mask & IN_MOVED_FROM) {
            pending_move_ = PendingMove{event.cookie, path, is_directory};
        } else if (event.mask & IN_MOVED_TO) {
            if (pairs_pending) {
                const std::string source = std::move(pending_move_->path);
                pending_move_.reset();
                emit({WatchEvent::Kind::Moved, is_directory, source, path});
                if (is_directory) {
                    rename_watches(source, path);
                    watch_tree(path, WalkReport::Moved, source, false);
                }
            } else {
                // From outside the watched folders: new here.
                emit({WatchEvent::Kind::Created, is_directory, path, {}});
                if (is_directory) watch_tree(path, WalkReport::Created, {}, false);
            }
        } else if (event.mask & IN_DELETE) {
            emit({WatchEvent::Kind::Deleted, is_directory, path, {}});
        }
    }

    // A move whose second half never came left the watched folders.
    void finish_pending_move() {
        if (!pending_move_) return;
        PendingMove move = std::move(*pending_move_);
        pending_move_.reset();
        if (move.is_directory) unwatch_tree(move.path);
        emit({WatchEvent::Kind::Deleted, move.is_directory, move.path, {}});
    }

    void rescan() {
        for (const auto& root : roots_) {
            if (stop_requested_) return;
            if (is_lost(root)) continue;
            watch_tree(root, WalkReport::FilesModified, {}, false);
        }
    }

    // A root whose watch ended is watched again at once when its path still
    // names a folder (an unmount uncovers the folder below), and every file
    // in it is reported, since changes may have gone unseen. Otherwise the
    // failure is reported and the root tried again with back-off.
    void lose_root(const std::string& root) {
        if (is_lost(root)) return;
        unwatch_tree(root);
        if (add_watch(root, false, false, true)) {
            watch_tree(root, WalkReport::FilesModified, {}, false);
            remember_identity(root);
            return;
        }
        lost_roots_.push_back(
            {root, std::chrono::steady_clock::now() + options_.retry_delay, options_.retry_delay});
        root_identity_.erase(root);
        report_status({WatchStatus::Kind::Failed, root, detail::errno_text(last_watch_error_)});
    }

    bool is_lost(const std::string& root) const {
        return std::any_of(lost_roots_.begin(), lost_roots_.end(),
                           [&](const LostRoot& lost) { return lost.root == root; });
    }

    void retry_lost_roots() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = lost_roots_.begin(); it != lost_roots_.end() && !stop_requested_;) {
            if (it->next_try > now) {
                ++it;
            } else if (add_watch(it->root, false, false, true)) {
                const std::string root = std::move(it->root);
                it = lost_roots_.erase(it);
                // The owner looks at what is there now; the walk only watches.
                watch_tree(root, WalkReport::Nothing, {}, false);
                remember_identity(root);
                report_status({WatchStatus::Kind::Recovered, root, {}});
            } else {
                it->delay = std::min(it->delay * 2, options_.max_retry_delay);
                it->next_try = now + it->delay;
                ++it;
            }
        }
    }

    void remember_identity(const std::string& root) {
        struct stat info {};
        if (::stat(root.c_str(), &info) == 0) {
            root_identity_[root] = {info.st_dev, info.st_ino};
        } else {
            root_identity_.erase(root);
        }
    }

    // After a mount or an unmount: a root that now names another folder (the
    // one a mount covered or uncovered) or none is watched anew. A lost root
    // is tried at once, since what was mounted may be it coming back.
    void check_mounted_roots() {
        for (const auto& root : roots_) {
            if (stop_requested_) return;
            if (is_lost(root)) continue;
            const auto known = root_identity_.find(root);
            struct stat info {};
            const bool same = ::stat(root.c_str(), &info) == 0 && known != root_identity_.end() &&
                              known->second == std::make_pair(info.st_dev, info.st_ino);
            if (!same) lose_root(root);
        }
        for (auto& lost : lost_roots_) lost.next_try = std::chrono::steady_clock::now();
    }

    // -1 (no time-out) when no root waits for another try.
    int milliseconds_to_next_retry() const {
        if (lost_roots_.empty()) return -1;
        auto next = lost_roots_.front().next_try;
        for (const auto& lost : lost_roots_) next = std::min(next, lost.next_try);
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        return static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60 * 60 * 1000));
    }

    bool is_root(const std::string& path) const {
        for (const auto& root : roots_) {
            if (root == path) return true;
        }
        return false;
    }

    // Watches a folder and every folder below it, reporting what it finds.
    // Watching comes before listing, so an entry made meanwhile is seen by
    // one or the other. `moved_from` is the folder's old path for Moved.
    void watch_tree(const std::string& top, WalkReport report, const std::string& moved_from,
                    bool starting) {
        std::vector<std::pair<std::string, std::string>> folders{{top, moved_from}};
        while (!folders.empty()) {
            if (!starting && stop_requested_) return;
            auto [folder, old_folder] = std::move(folders.back());
            folders.pop_back();
            const bool is_top = folder == top;
            if (!add_watch(folder, starting && is_top, starting, is_root(folder))) {
                if (!is_root(folder)) report_unwatchable(folder);
                continue;
            }

            DIR* dir = ::opendir(folder.c_str());
            if (dir == nullptr) continue;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                std::string path = join_path(folder, entry->d_name);
                std::string old_path =
                    report == WalkReport::Moved ? join_path(old_folder, entry->d_name) : "";
                const EntryType type = entry_type(*entry, path);
                if (type == EntryType::Folder) {
                    report_entry(report, true, path, old_path);
                    folders.emplace_back(std::move(path), std::move(old_path));
                } else if (type != EntryType::Gone) {
                    report_entry(report, type == EntryType::LinkToFolder, path, old_path);
                }
            }
            ::closedir(dir);
        }
    }

    // A folder that vanished meanwhile is no news.
    void report_unwatchable(const std::string& folder) const {
        const int error = last_watch_error_;
        if (error == ENOENT || error == ENOTDIR) return;
        report_status({WatchStatus::Kind::Unwatchable, folder,
                       error == ENOSPC ? std::string("the system's limit on watched folders "
                                                     "(fs.inotify.max_user_watches) is reached")
                                       : detail::errno_text(error)});
    }

    enum class EntryType { File, Folder, LinkToFolder, Gone };

    static EntryType entry_type(const dirent& entry, const std::string& path) {
        unsigned char type = entry.d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) return EntryType::Gone;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) return EntryType::Folder;
        if (type == DT_LNK) {
            // Links are reported but never followed, so a loop cannot trap the walk.
            struct stat target {};
            if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                return EntryType::LinkToFolder;
            }
        }
        return EntryType::File;
    }

    void report_entry(WalkReport report, bool is_directory, const std::string& path,
                      const std::string& old_path) {
        switch (report) {
            case WalkReport::Nothing:
                break;
            case WalkReport::Created:
                emit({WatchEvent::Kind::Created, is_directory, path, {}});
                break;
            case WalkReport::Moved:
                emit({WatchEvent::Kind::Moved, is_directory, old_path, path});
                break;
            case WalkReport::FilesModified:
                if (!is_directory) emit({WatchEvent::Kind::Modified, false, path, {}});
                break;
        }
    }

    // False when the folder cannot be watched and is to be skipped. While
    // starting, a root that cannot be watched and a reached watch limit throw.
    bool add_watch(const std::string& folder, bool throw_any_error, bool throw_on_limit,
                   bool follow_links) {
        const std::uint32_t mask = WATCH_MASK | (follow_links ? 0 : IN_DONT_FOLLOW);
        int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), mask);
        int error = errno;
        if (wd >= 0 && options_.watch_limit != 0 && watches_.size() >= options_.watch_limit &&
            watches_.find(wd) == watches_.end()) {
            ::inotify_rm_watch(inotify_.get(), wd);
            wd = -1;
            error = ENOSPC;
        }
        if (wd < 0) {
            last_watch_error_ = error;
            if (error == ENOSPC && throw_on_limit) {
                detail::throw_errno("The folder \"" + folder +
                                        "\" could not be watched because the system's limit on "
                                        "watched folders (fs.inotify.max_user_watches) is reached",
                                    ENOSPC);
            }
            if (throw_any_error) {
                detail::throw_errno("The folder \"" + folder + "\" could not be watched", error);
            }
            return false;
        }
        watches_[wd] = folder;
        return true;
    }

    void unwatch_tree(const std::string& folder) {
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (it->second == folder || has_prefix_folder(it->second, folder)) {
                ::inotify_rm_watch(inotify_.get(), it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A moved folder keeps its watches; only the paths they stand for change.
    void rename_watches(const std::string& from, const std::string& to) {
        for (auto& [wd, path] : watches_) {
            if (path == from) {
                path = to;
            } else if (has_prefix_folder(path, from)) {
                path = to + path.substr(from.size());
            }
        }
    }

    // A burst of writes to one file arrives as many events; one is enough.
    void emit_modified(const std::string& path) {
        if (last_modified_ == path) return;
        emit({WatchEvent::Kind::Modified, false, path, {}});
        last_modified_ = path;
    }

    // Every pass of the loop ends the batch its events belong to.
    void close_batch() {
        if (!batch_open_) return;
        batch_open_ = false;
        end_batch();
    }

    void emit(const WatchEvent& event) {
        last_modified_.clear();
        batch_open_ = true;
        try {
            handler_(event);
        } catch (...) {
            // A failing handler loses this event only; the watcher goes on.
        }
    }

    const FolderWatcherOptions options_;
    std::vector<std::string> roots_;

    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    bool started_ = false;
    bool finished_ = false;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> overflow_requested_{false};
    FileDescriptor inotify_;
    FileDescriptor wake_;  // written under state_mutex_, closed by the thread
    FileDescriptor mounts_;

    // Used by start() and afterwards only by the thread.
    Handler handler_;
    bool batch_open_ = false;  // events emitted since the last end of a batch
    std::unordered_map<int, std::string> watches_;
    std::optional<PendingMove> pending_move_;
    std::string last_modified_;
    std::vector<LostRoot> lost_roots_;
    std::unordered_map<std::string, std::pair<dev_t, ino_t>> root_identity_;
    int last_watch_error_ = 0;
};

}  // namespace

std::unique_ptr<FolderWatcher> FolderWatcher::create(const FolderWatcherOptions& options) {
    return std::make_unique<LinuxFolderWatcher>(options);
}

}  // namespace corvane::platform
