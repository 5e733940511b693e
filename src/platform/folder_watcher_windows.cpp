#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folder_watcher.h"
#include "platform/os_error.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"

namespace corvane::platform {
namespace {

constexpr DWORD NOTIFY_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_CREATION;

// A large buffer makes overflows rare; network shares refuse more than 64 KiB.
constexpr DWORD LARGE_BUFFER_BYTES = 1024 * 1024;
constexpr DWORD NETWORK_BUFFER_BYTES = 64 * 1024;

// Completion keys of the port; the roots use their index plus one.
constexpr ULONG_PTR STOP_KEY = ~ULONG_PTR{0};
constexpr ULONG_PTR OVERFLOW_KEY = ~ULONG_PTR{0} - 1;

// Both halves of a rename normally come in one notification; this long we
// wait for a second half that did not.
constexpr DWORD RENAME_PAIR_WAIT_MS = 20;

// How long shutting down waits for cancelled reads to complete.
constexpr DWORD CANCEL_WAIT_MS = 2000;

std::string trim_separators(std::string folder) {
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') &&
           !(folder.size() == 3 && folder[1] == ':')) {
        folder.pop_back();
    }
    return folder;
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
    return folder + "\\" + name;
}

std::wstring join_path(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
    return folder + L"\\" + name;
}

struct Root {
    std::string text;  // as scheduled, the start of every path reported
    std::wstring wide;
    HANDLE directory = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer;  // DWORD elements keep the records aligned
    bool reading = false;
    // A root whose reads failed: closed, and opened again at next_try.
    bool lost = false;
    ULONGLONG next_try = 0;
    ULONGLONG retry_delay = 0;
};

// What a walk of a folder reports about the entries it finds.
enum class WalkReport { Created, Moved, FilesModified };

class WindowsFolderWatcher final : public FolderWatcher {
public:
    explicit WindowsFolderWatcher(const FolderWatcherOptions& options) : options_(options) {}

    ~WindowsFolderWatcher() override {
        stop();
        std::unique_lock lock(state_mutex_);
        state_changed_.wait(lock, [this] { return !started_ || finished_; });
        if (thread_.joinable()) thread_.join();
    }

    void schedule(const std::string& folder) override {
        std::lock_guard lock(state_mutex_);
        if (started_)
            throw std::logic_error("Folders must be scheduled before the watcher starts.");
        auto root = std::make_unique<Root>();
        root->text = trim_separators(folder);
        root->wide = path_from_utf8(root->text).wstring();
        roots_.push_back(std::move(root));
    }

    void start(Handler handler) override {
        std::lock_guard lock(state_mutex_);
        if (started_) throw std::logic_error("The folder watcher has already been started.");

        port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        if (port_ == nullptr) {
            detail::throw_last_windows_error("The folder watcher could not start");
        }
        try {
            for (std::size_t i = 0; i < roots_.size(); ++i) {
                if (const DWORD error = open_root(*roots_[i], i + 1); error != ERROR_SUCCESS) {
                    detail::throw_windows_error(
                        "The folder \"" + roots_[i]->text + "\" could not be watched", error);
                }
            }
        } catch (...) {
            release_io();
            throw;
        }

        handler_ = std::move(handler);
        started_ = true;
        finished_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            started_ = false;
            release_io();
            throw SystemError(std::string("The folder watcher could not start its thread: ") +
                              error.what() + ".");
        }
    }

    void stop() override {
        stop_requested_ = true;
        post(STOP_KEY);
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

    void simulate_overflow() override { post(OVERFLOW_KEY); }

    void simulate_read_failure(unsigned long system_error) override {
        injected_error_ = static_cast<DWORD>(system_error);
    }

private:
    struct PendingRename {
        std::string path;
        std::wstring wide;
    };

    void post(ULONG_PTR key) {
        std::lock_guard lock(state_mutex_);
        if (port_ != nullptr && !finished_) PostQueuedCompletionStatus(port_, 0, key, nullptr);
    }

    // Opens the root and issues its first read; on failure the root is left
    // closed and the system's error code returned.
    DWORD open_root(Root& root, ULONG_PTR key) {
        root.directory =
            CreateFileW(root.wide.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (root.directory == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD error = ERROR_SUCCESS;
        const DWORD attributes = GetFileAttributesW(root.wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = ERROR_DIRECTORY;
        } else if (CreateIoCompletionPort(root.directory, port_, key, 0) == nullptr) {
            error = GetLastError();
        } else {
            root.buffer.resize(LARGE_BUFFER_BYTES / sizeof(DWORD));
            if (!read_changes(root)) {
                error = GetLastError();
                if (error == ERROR_INVALID_PARAMETER) {
                    root.buffer.resize(NETWORK_BUFFER_BYTES / sizeof(DWORD));
                    error = read_changes(root) ? ERROR_SUCCESS : GetLastError();
                }
            }
        }
        if (error != ERROR_SUCCESS) {
            CloseHandle(root.directory);
            root.directory = INVALID_HANDLE_VALUE;
        }
        return error;
    }

    // Reading the root failed (a network share gone, the folder deleted):
    // close it, say so once, and open it again later.
    void lose_root(Root& root, DWORD error) {
        if (root.directory != INVALID_HANDLE_VALUE) CloseHandle(root.directory);
        root.directory = INVALID_HANDLE_VALUE;
        root.lost = true;
        root.retry_delay = static_cast<ULONGLONG>(options_.retry_delay.count());
        root.next_try = GetTickCount64() + root.retry_delay;
        report_status({WatchStatus::Kind::Failed, root.text,
                       detail::trimmed_system_text(detail::windows_error_text(error))});
    }

    void retry_lost_roots() {
        const ULONGLONG now = GetTickCount64();
        for (std::size_t i = 0; i < roots_.size() && !stop_requested_; ++i) {
            Root& root = *roots_[i];
            if (!root.lost || root.next_try > now) continue;
            if (open_root(root, i + 1) == ERROR_SUCCESS) {
                root.lost = false;
                report_status({WatchStatus::Kind::Recovered, root.text, {}});
            } else {
                root.retry_delay = std::min(
                    root.retry_delay * 2, static_cast<ULONGLONG>(options_.max_retry_delay.count()));
                root.next_try = now + root.retry_delay;
            }
        }
    }

    DWORD milliseconds_to_next_retry() const {
        ULONGLONG next = 0;
        bool any = false;
        for (const auto& root : roots_) {
            if (!root->lost) continue;
            next = any ? std::min(next, root->next_try) : root->next_try;
            any = true;
        }
        if (!any) return INFINITE;
        const ULONGLONG now = GetTickCount64();
        return next <= now ? 0
                           : static_cast<DWORD>(std::min<ULONGLONG>(next - now, 60 * 60 * 1000));
    }

    bool read_changes(Root& root) {
        root.overlapped = OVERLAPPED{};
        const BOOL ok =
            ReadDirectoryChangesW(root.directory, root.buffer.data(),
                                  static_cast<DWORD>(root.buffer.size() * sizeof(DWORD)), TRUE,
                                  NOTIFY_FILTER, nullptr, &root.overlapped, nullptr);
        root.reading = ok != FALSE;
        return root.reading;
    }

    void run() {
        try {
            loop();
            close_batch();
        } catch (...) {
            // Only resource exhaustion gets here; the watcher then ends, and
            // alive() tells the owner so.
        }
        {
            std::lock_guard lock(state_mutex_);
            release_io();
            finished_ = true;
        }
        state_changed_.notify_all();
    }

    void loop() {
        while (!stop_requested_) {
            close_batch();
            // Also here, so a steady stream of changes cannot hold the retries off.
            if (!pending_rename_) retry_lost_roots();
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(
                port_, &bytes, &key, &overlapped,
                pending_rename_ ? RENAME_PAIR_WAIT_MS : milliseconds_to_next_retry());
            DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (overlapped == nullptr) {
                if (!ok && error == WAIT_TIMEOUT) {
                    finish_pending_rename();
                    continue;
                }
                if (!ok || key == STOP_KEY) return;
                if (key == OVERFLOW_KEY) {
                    finish_pending_rename();
                    for (const auto& root : roots_) {
                        if (!root->lost) rescan(*root);
                    }
                }
                continue;
            }
            if (key == 0 || key > roots_.size()) continue;
            Root& root = *roots_[key - 1];
            root.reading = false;
            if (stop_requested_) return;
            if (const DWORD injected = injected_error_.exchange(0); injected != 0) error = injected;
            if (error == ERROR_OPERATION_ABORTED) continue;
            if (error == ERROR_NOTIFY_ENUM_DIR || (error == ERROR_SUCCESS && bytes == 0)) {
                // The system dropped changes: watch on, then look at everything.
                finish_pending_rename();
                if (!read_changes(root)) {
                    lose_root(root, GetLastError());
                    continue;
                }
                rescan(root);
                continue;
            }
            if (error != ERROR_SUCCESS) {
                // The folder is gone or unreadable, or its share dropped.
                finish_pending_rename();
                lose_root(root, error);
                continue;
            }

            // Copy first: the next read reuses the buffer, and reading again
            // before handling loses nothing that happens meanwhile.
            std::vector<DWORD> records(
                root.buffer.begin(),
                root.buffer.begin() + (bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
            const bool reading = read_changes(root);
            const DWORD read_error = reading ? ERROR_SUCCESS : GetLastError();
            handle_records(root, reinterpret_cast<const char*>(records.data()), bytes);
            if (!reading) lose_root(root, read_error);
        }
    }

    void handle_records(const Root& root, const char* data, DWORD length) {
        last_modified_.clear();
        constexpr DWORD header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        for (DWORD offset = 0; offset + header <= length;) {
            if (stop_requested_) return;
            const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(data + offset);
            if (record->FileNameLength > length - offset - header) break;
            const std::wstring name(record->FileName, record->FileNameLength / sizeof(WCHAR));
            handle_record(root, record->Action, name);
            if (record->NextEntryOffset == 0) break;
            offset += record->NextEntryOffset;
        }
    }

    void handle_record(const Root& root, DWORD action, const std::wstring& name) {
        const std::wstring wide = join_path(root.wide, name);
        const std::string path = join_path(root.text, path_to_utf8(std::filesystem::path(name)));
        const bool pairs_pending = pending_rename_ && action == FILE_ACTION_RENAMED_NEW_NAME;
        if (pending_rename_ && !pairs_pending) finish_pending_rename();

        switch (action) {
            case FILE_ACTION_ADDED: {
                const bool is_directory = is_folder(wide);
                emit({WatchEvent::Kind::Created, is_directory, path, {}});
                // A folder moved or copied in brings what it holds without
                // telling; report that as new too.
                if (is_directory) walk(wide, path, WalkReport::Created, {});
                break;
            }
            case FILE_ACTION_MODIFIED:
                // A folder's own time changes with its contents; those have
                // events of their own.
                if (!is_folder(wide)) emit_modified(path);
                break;
            case FILE_ACTION_REMOVED:
                // Nothing is left to ask whether it was a folder.
                emit({WatchEvent::Kind::Deleted, false, path, {}});
                break;
            case FILE_ACTION_RENAMED_OLD_NAME:
                pending_rename_ = PendingRename{path, wide};
                break;
            case FILE_ACTION_RENAMED_NEW_NAME: {
                const bool is_directory = is_folder(wide);
                if (pairs_pending) {
                    const std::string source = std::move(pending_rename_->path);
                    pending_rename_.reset();
                    emit({WatchEvent::Kind::Moved, is_directory, source, path});
                    if (is_directory) walk(wide, path, WalkReport::Moved, source);
                } else {
                    emit({WatchEvent::Kind::Created, is_directory, path, {}});
                    if (is_directory) walk(wide, path, WalkReport::Created, {});
                }
                break;
            }
            default:
                break;
        }
    }

    // An old name without its new one left the watched folder.
    void finish_pending_rename() {
        if (!pending_rename_) return;
        const std::string path = std::move(pending_rename_->path);
        pending_rename_.reset();
        emit({WatchEvent::Kind::Deleted, false, path, {}});
    }

    static bool is_folder(const std::wstring& wide) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }

    void rescan(const Root& root) { walk(root.wide, root.text, WalkReport::FilesModified, {}); }

    // Reports every entry below a folder. Links to folders are reported but
    // not followed, so a loop cannot trap the walk; unreadable parts are skipped.
    void walk(const std::wstring& top_wide, const std::string& top, WalkReport report,
              const std::string& moved_from) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::recursive_directory_iterator it(fs::path(top_wide),
                                            fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (stop_requested_) return;
            std::error_code ignored;
            const bool is_directory = it->is_directory(ignored);
            const std::wstring relative = it->path().wstring().substr(top_wide.size());
            const std::string tail = path_to_utf8(fs::path(relative));
            switch (report) {
                case WalkReport::Created:
                    emit({WatchEvent::Kind::Created, is_directory, top + tail, {}});
                    break;
                case WalkReport::Moved:
                    emit({WatchEvent::Kind::Moved, is_directory, moved_from + tail, top + tail});
                    break;
                case WalkReport::FilesModified:
                    if (!is_directory) emit({WatchEvent::Kind::Modified, false, top + tail, {}});
                    break;
            }
        }
    }

    // A burst of writes to one file arrives as many records; one is enough.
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

    // Cancels the reads, waits for the system to give their buffers back and
    // closes every handle. Called with state_mutex_ held.
    void release_io() {
        // A read that already ended still has its packet in the port, so
        // every read in flight is waited for, cancelled or not.
        std::size_t reading = 0;
        for (auto& root : roots_) {
            if (!root->reading) continue;
            CancelIoEx(root->directory, &root->overlapped);
            ++reading;
        }
        const ULONGLONG deadline = GetTickCount64() + CANCEL_WAIT_MS;
        while (reading > 0 && port_ != nullptr) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) break;
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped,
                                      static_cast<DWORD>(deadline - now));
            if (overlapped == nullptr) {
                if (GetLastError() == WAIT_TIMEOUT) break;
                continue;
            }
            if (key >= 1 && key <= roots_.size() && roots_[key - 1]->reading) {
                roots_[key - 1]->reading = false;
                --reading;
            }
        }
        for (auto& root : roots_) {
            if (root->directory != INVALID_HANDLE_VALUE) CloseHandle(root->directory);
            root->directory = INVALID_HANDLE_VALUE;
            // A read the system never gave back may still write to its
            // buffer; keeping the buffer alive is the only safe choice.
            if (root->reading) {
                Root* stuck = root.release();
                root = std::make_unique<Root>();
                root->text = stuck->text;
                root->wide = stuck->wide;
            }
        }
        if (port_ != nullptr) CloseHandle(port_);
        port_ = nullptr;
    }

    const FolderWatcherOptions options_;
    std::vector<std::unique_ptr<Root>> roots_;

    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    bool started_ = false;
    bool finished_ = false;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<DWORD> injected_error_{0};
    HANDLE port_ = nullptr;  // closed under state_mutex_

    // Used by start() and afterwards only by the thread.
    Handler handler_;
    bool batch_open_ = false;  // events emitted since the last end of a batch
    std::optional<PendingRename> pending_rename_;
    std::string last_modified_;
};

}  // namespace

std::unique_ptr<FolderWatcher> FolderWatcher::create(const FolderWatcherOptions& options) {
    return std::make_unique<WindowsFolderWatcher>(options);
}

}  // namespace corvane::platform
