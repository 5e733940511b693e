#include "core/sync/sync_engine.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "core/base/case_fold.h"
#include "core/base/file_stamp.h"
#include "core/base/paths.h"
#include "core/base/utf8_text.h"
#include "core/drive/drive_client.h"
#include "core/net/http_client.h"
#include "platform/thread_name.h"
#include "platform/utf8_path.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr double INFINITE_TIME = std::numeric_limits<double>::infinity();
// A batch of watcher events this large is queued before the batch ends.
constexpr std::size_t WATCH_BATCH_LIMIT = 1000;

using Reading = FileStamp;

std::string file_name(const std::string& path) {
    return paths::last_segment(path);
}

// Nothing when the path no longer names a regular file; other errors throw.
std::optional<Reading> read_file(const std::string& path) {
    return read_file_stamp(platform::path_from_utf8(path));
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '/' || folder.back() == paths::separator())) {
        return folder + name;
    }
    return folder + paths::separator() + name;
}

// The path as the window can show it.
std::string shown(const std::string& path) {
    return with_invalid_utf8_replaced(path);
}

std::string parent_folder(const std::string& path) {
    return platform::path_to_utf8(platform::path_from_utf8(path).parent_path());
}

// True when `path` is a link whose target lies outside `root`. A link that
// leads nowhere is left to the reading, which drops it like any other
// entry that is not a regular file.
bool link_leads_outside(const std::string& root, const std::string& path) {
    std::error_code error;
    const fs::path link = platform::path_from_utf8(path);
    if (!fs::is_symlink(fs::symlink_status(link, error)) || error) return false;
    const fs::path target = fs::canonical(link, error);
    if (error) return false;
    const fs::path real_root = fs::canonical(platform::path_from_utf8(root), error);
    if (error) return false;
    return !paths::contains(platform::path_to_utf8(real_root), platform::path_to_utf8(target));
}

std::string outside_link_line(const std::string& path) {
    return "Not following the link " + shown(path) +
           ": it leads to a file outside the mapped folder, whose changes would go unseen.";
}

std::string error_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown error.";
    }
}

// The file being uploaded and how much of it Drive has stored; written by
// the worker at each acknowledged chunk, read by the window.
struct UploadInProgress {
    mutable std::mutex mutex;
    std::optional<RunProgress::Current> current;

    void set(std::optional<RunProgress::Current> value) {
        std::lock_guard lock(mutex);
        current = std::move(value);
    }
    std::optional<RunProgress::Current> get() const {
        std::lock_guard lock(mutex);
        return current;
    }
};

// The size a file is queued with; none when it cannot be read now (the
// worker's turn at the row says why).
std::optional<std::int64_t> queued_size(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// The upload sessions of one queue row, kept in the database.
class DatabaseJournal : public UploadJournal {
public:
    DatabaseJournal(SyncDatabase& database, const std::string& account_id, const std::string& path,
                    UploadInProgress& progress)
        : database_(database), account_id_(account_id), path_(path), progress_(progress) {}
    ~DatabaseJournal() override { progress_.set(std::nullopt); }

    std::optional<UploadSessionRecord> kept() override {
        auto session = database_.upload_session(account_id_, path_);
        if (!session) return std::nullopt;
        return UploadSessionRecord{session->session_url, {session->modified_time, session->size}};
    }
    void keep(const UploadSessionRecord& session) override {
        database_.keep_upload_session(
            account_id_, path_, {session.address, session.stamp.modified_time, session.stamp.size});
    }
    void forget() override { database_.forget_upload_session(account_id_, path_); }
    void finished_earlier(const std::string& file_id, const FileStamp& stamp) override {
        database_.record_earlier_upload(account_id_, path_, file_id, stamp.modified_time,
                                        stamp.size);
    }
    void acknowledged(std::uint64_t stored, std::uint64_t total) override {
        progress_.set(RunProgress::Current{account_id_, path_, stored, total});
    }

private:
    SyncDatabase& database_;
    const std::string& account_id_;
    const std::string& path_;
    UploadInProgress& progress_;
};

// Hears on the pass's thread when Google stops answering. Only the first
// stall of a wait is said; the client's retries go on quietly, and the wait
// ends when a file gets through.
class GoogleWaitListener : public http::WaitListener {
public:
    GoogleWaitListener(std::atomic<bool>& waiting, std::function<void(const std::string&)> report)
        : waiting_(waiting), report_(std::move(report)) {}
    void no_answer(std::chrono::seconds waited) override {
        if (!waiting_.exchange(true)) {
            report_("Google has not answered for " + std::to_string(waited.count()) +
                    " s; still trying");
        }
    }

private:
    std::atomic<bool>& waiting_;
    std::function<void(const std::string&)> report_;
};

}  // namespace

// What one run of monitoring works with. A worker keeps its run's state alive
// even after a later start has replaced it, so the two never share data.
struct SyncEngine::RunState {
    std::vector<SourceBinding> bindings;  // fixed once published
    std::vector<int> depths;              // depth of each binding's root
    std::vector<char> first_sync;         // of each binding; fixed once published
    // Files uploaded into each binding's folder in this run.
    std::unique_ptr<std::atomic<std::int64_t>[]> uploaded;
    std::atomic<std::int64_t> uploaded_bytes{0};
    UploadInProgress in_progress;
    std::stop_source stop;
    // (account id, root, folder) in comparison form -> Drive folder id; only
    // touched under the engine's pass mutex once published.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> folder_cache;
    std::mutex ignored_mutex;
    std::set<std::string> reported_ignored_paths;
    // Notes about entries that are never uploaded, each said once per run.
    std::set<std::string> said_once;
    // Watcher events since the end of its last batch, queued together.
    std::mutex watch_mutex;
    std::vector<QueueEntry> watch_batch;
    std::chrono::steady_clock::time_point last_watch_flush{};
    // Roots with changes that could not be queued (the database could not be
    // written) and why; scanned again, with back-off, until that succeeds.
    mutable std::mutex dirty_mutex;
    std::vector<std::string> dirty_roots;
    std::string dirty_reason;
    std::chrono::steady_clock::time_point next_rescan{};
    std::chrono::milliseconds rescan_delay{0};
    // Set while Google has stopped answering the worker's requests, which
    // the Drive client keeps retrying; the first stall of a wait is said.
    std::atomic<bool> waiting_for_google{false};
    // (account id, Drive folder id) -> name -> file id of the files listed
    // there, for accounts that adopt their Drive files; one listing per folder.
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>>
        drive_listings;

    const SourceBinding* binding_for(const std::string& account_id, const std::string& path) const {
        const SourceBinding* best = nullptr;
        int best_depth = -1;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const auto& binding = bindings[i];
            if (binding.account_id != account_id) continue;
            if (depths[i] > best_depth && paths::contains(binding.source_root, path)) {
                best = &binding;
                best_depth = depths[i];
            }
        }
        return best;
    }

    std::vector<const SourceBinding*> bindings_for(const std::string& path) const {
        std::vector<const SourceBinding*> chosen;
        std::vector<int> chosen_depth;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const auto& binding = bindings[i];
            auto same_account = std::find_if(chosen.begin(), chosen.end(), [&](auto* other) {
                return other->account_id == binding.account_id;
            });
            if (same_account != chosen.end() &&
                chosen_depth[same_account - chosen.begin()] >= depths[i]) {
                continue;
            }
            if (!paths::contains(binding.source_root, path)) continue;
            if (same_account == chosen.end()) {
                chosen.push_back(&binding);
                chosen_depth.push_back(depths[i]);
            } else {
                *same_account = &binding;
                chosen_depth[same_account - chosen.begin()] = depths[i];
            }
        }
        return chosen;
    }

    std::string label_of(const std::string& account_id) const {
        for (const auto& binding : bindings) {
            if (binding.account_id == account_id) return binding.account_label;
        }
        return account_id;
    }
};

struct SyncEngine::Worker {
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
    std::jthread thread;

    bool wait_ended(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return ended_signal.wait_for(lock, timeout, [&] { return ended; });
    }
    bool alive() {
        std::lock_guard lock(mutex);
        return !ended;
    }
    void mark_ended() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        ended_signal.notify_all();
    }
};

FileHandler::FileHandler(std::function<void(const std::string&)> queue_file)
    : queue_file_(std::move(queue_file)) {}

void FileHandler::operator()(const platform::WatchEvent& event) const {
    using Kind = platform::WatchEvent::Kind;
    if (event.is_directory) return;
    switch (event.kind) {
        case Kind::Created:
        case Kind::Modified:
            if (!event.path.empty()) queue_file_(event.path);
            break;
        case Kind::Moved:
            if (!event.destination_path.empty()) queue_file_(event.destination_path);
            break;
        case Kind::Deleted:
            break;
    }
}

SyncEngine::SyncEngine(std::shared_ptr<SyncDatabase> database, Report report,
                       SyncEngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : system_clock()),
      report_(std::move(report)),
      database_(std::move(database)),
      state_(std::make_shared<RunState>()) {
    if (!database_) throw std::invalid_argument("The sync engine needs a database.");
}

SyncEngine::~SyncEngine() {
    stop();
    std::lock_guard control(control_mutex_);
    // A thread that outlived its stop wait is waited for here: nothing it
    // uses may go away before it ends.
    for (auto& worker : retired_workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    retired_workers_.clear();
    retired_watchers_.clear();
}

int SyncEngine::backoff_seconds(int attempts, int max_seconds) {
    const int exponent = std::clamp(attempts, 0, 6);
    return std::min(max_seconds, 5 * (1 << exponent));
}

bool SyncEngine::_is_office_lock_file(std::string_view path) {
    return file_name(std::string(path)).starts_with(OFFICE_LOCK_FILE_PREFIX);
}

std::shared_ptr<SyncEngine::RunState> SyncEngine::_state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

std::shared_ptr<SyncDatabase> SyncEngine::database() const {
    std::lock_guard lock(state_mutex_);
    return database_;
}

void SyncEngine::set_database(std::shared_ptr<SyncDatabase> database) {
    if (!database) throw std::invalid_argument("The sync engine needs a database.");
    std::lock_guard lock(state_mutex_);
    database_ = std::move(database);
}

std::vector<SourceBinding> SyncEngine::bindings() const {
    return _state()->bindings;
}

std::vector<FolderRunProgress> SyncEngine::folder_progress() const {
    std::vector<FolderRunProgress> folders;
    if (!running()) return folders;
    const auto state = _state();
    if (!state->uploaded) return folders;
    for (std::size_t i = 0; i < state->bindings.size(); ++i) {
        folders.push_back({state->bindings[i].account_id, state->bindings[i].source_root,
                           state->first_sync[i] != 0,
                           state->uploaded[i].load(std::memory_order_relaxed)});
    }
    return folders;
}

RunProgress SyncEngine::run_progress() const {
    RunProgress progress;
    if (!running()) return progress;
    const auto state = _state();
    if (!state->uploaded) return progress;
    for (std::size_t i = 0; i < state->bindings.size(); ++i) {
        progress.files_uploaded += state->uploaded[i].load(std::memory_order_relaxed);
    }
    progress.bytes_uploaded = state->uploaded_bytes.load(std::memory_order_relaxed);
    progress.current = state->in_progress.get();
    return progress;
}

double SyncEngine::_now() const {
    return clock_->seconds_since_epoch();
}

void SyncEngine::_report(const std::string& text) const {
    if (!report_) return;
    try {
        report_(text);
    } catch (...) {
        // A failing listener must not stop the thread that reports.
    }
}

bool SyncEngine::running() const {
    std::lock_guard lock(state_mutex_);
    return observer_ && observer_->alive();
}

bool SyncEngine::workers_alive() {
    std::lock_guard control(control_mutex_);
    {
        std::lock_guard lock(state_mutex_);
        if (worker_ && worker_->alive()) return true;
    }
    return std::any_of(retired_workers_.begin(), retired_workers_.end(),
                       [](const std::unique_ptr<Worker>& worker) { return worker->alive(); });
}

void SyncEngine::_reap_retired() {
    std::erase_if(retired_workers_, [](const std::unique_ptr<Worker>& worker) {
        if (worker->alive()) return false;
        worker->thread.join();
        return true;
    });
    std::erase_if(retired_watchers_, [](const auto& watcher) { return !watcher->alive(); });
}

void SyncEngine::start(const std::vector<MonitoringSource>& sources, bool include_existing,
                       const Report& progress, std::stop_token cancel) {
    std::lock_guard control(control_mutex_);
    if (running()) return;

    if (sources.empty()) throw UsageError("Choose at least one source folder.");
    for (const auto& source : sources) {
        std::error_code error;
        if (!fs::is_directory(platform::path_from_utf8(source.source_root), error)) {
            throw UsageError("Every source folder must still exist.");
        }
    }
    for (const auto& source : sources) {
        if (source.drive == nullptr || !source.drive->connected()) {
            throw UsageError("Connect every Google Drive account before starting monitoring.");
        }
    }

    _reap_retired();
    auto send = [&](const std::string& line) {
        if (!progress) return;
        try {
            progress(line);
        } catch (...) {
            // Progress is informational; a failing listener does not stop the start.
        }
    };

    // A new stop source clears the stop event; the published empty state
    // stands for the emptied bindings until the new ones are complete.
    std::stop_source stop_source;
    // Runs at once when the caller already gave up.
    const std::stop_callback forward_cancel(cancel, [&stop_source] { stop_source.request_stop(); });
    auto publish_empty = [&] {
        auto empty = std::make_shared<RunState>();
        empty->stop = stop_source;
        std::lock_guard lock(state_mutex_);
        state_ = std::move(empty);
    };
    publish_empty();
    const auto check_stop = [&] {
        if (stop_source.stop_requested()) {
            throw std::runtime_error("Monitoring was stopped while it was being prepared.");
        }
    };

    try {
        auto next = std::make_shared<RunState>();
        next->stop = stop_source;
        const std::string count = std::to_string(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            check_stop();
            const auto& source = sources[i];
            send("Preparing Drive mapping " + std::to_string(i + 1) + " of " + count + "...");
            std::string folder_id;
            try {
                folder_id = source.drive->ensure_folder_path(
                    source.drive_path, source.destination_folder_id, stop_source.get_token());
            } catch (const DriveRequestError& error) {
                // Every folder below the destination is found or made right
                // here, so a folder that Drive does not know is the destination.
                if (error.status() != 404) throw;
                throw DestinationNotFoundError(source.account_id, source.destination_folder_id,
                                               error.what());
            }
            next->bindings.push_back({source.account_id, source.account_label, source.source_root,
                                      folder_id, source.drive});
            next->depths.push_back(paths::depth(source.source_root));
            const std::string root_form = paths::comparison_form(source.source_root);
            next->folder_cache[{source.account_id, root_form, root_form}] = folder_id;
        }
        check_stop();

        std::vector<std::string> roots;
        for (const auto& binding : next->bindings) {
            const bool seen = std::any_of(roots.begin(), roots.end(), [&](const auto& root) {
                return paths::same_path(root, binding.source_root);
            });
            if (!seen) roots.push_back(binding.source_root);
        }
        std::stable_sort(roots.begin(), roots.end(),
                         [](const auto& a, const auto& b) { return less_case_folded(a, b); });
        next->uploaded = std::make_unique<std::atomic<std::int64_t>[]>(next->bindings.size());
        for (const auto& binding : next->bindings) {
            next->first_sync.push_back(
                include_existing &&
                !database()->has_mapped_files(binding.account_id, binding.source_root));
        }

        {
            std::lock_guard lock(state_mutex_);
            state_ = next;
        }

        if (include_existing) {
            _scan(*next, roots, send);
            // Every file of these accounts is queued now: adoption ends once
            // their queues have drained.
            auto database = this->database();
            for (const auto& account : database->adopting_accounts()) {
                const bool bound =
                    std::any_of(next->bindings.begin(), next->bindings.end(),
                                [&](const auto& binding) { return binding.account_id == account; });
                if (!bound) continue;
                database->adoption_scan_queued(account);
                database->finish_adoption_if_drained(account);
            }
        }
        check_stop();

        send("Starting file monitoring...");
        auto watcher = options_.watcher_factory ? options_.watcher_factory()
                                                : platform::FolderWatcher::create();
        if (!watcher) throw std::runtime_error("The folder watcher could not be created.");
        for (const auto& root : roots) watcher->schedule(root);
        watcher->set_status_handler(
            [this, next](const platform::WatchStatus& status) { _watch_status(*next, status); });
        watcher->set_batch_end_handler([this, next] { _flush_watch_batch(*next, true); });
        watcher->start(FileHandler(
            [this, next](const std::string& path) { _queue_from_watcher(*next, path); }));
        {
            std::lock_guard lock(state_mutex_);
            observer_ = std::move(watcher);
        }
        check_stop();

        auto worker = std::make_unique<Worker>();
        Worker* raw = worker.get();
        worker->thread = std::jthread([this, next, raw](std::stop_token stop) {
            platform::set_current_thread_name("sync-worker");
            _work(next, stop);
            raw->mark_ended();
        });
        {
            std::lock_guard lock(state_mutex_);
            worker_ = std::move(worker);
        }

        std::set<std::string> accounts;
        for (const auto& binding : next->bindings) accounts.insert(binding.account_id);
        _report("Monitoring started for " + std::to_string(accounts.size()) + " account(s) and " +
                std::to_string(next->bindings.size()) + " folder mapping(s)");
    } catch (...) {
        _stop_locked();
        publish_empty();
        throw;
    }
}

void SyncEngine::_scan(RunState& state, const std::vector<std::string>& roots,
                       const Report& progress) {
    auto database = this->database();
    const std::string folder_count = std::to_string(roots.size());
    const long long step = std::max(1, options_.scan_progress_step);
    // Files found, with their stamps (nothing when it could not be read; the
    // pass says why), looked up and queued a step at a time.
    std::vector<std::pair<std::string, std::optional<FileStamp>>> found;
    for (std::size_t index = 0; index < roots.size(); ++index) {
        const std::string folder_index = std::to_string(index + 1);
        progress("Scanning existing files in folder " + folder_index + " of " + folder_count +
                 "...");
        long long queued = 0;
        // A file the file map already holds as it is needs no queue row: a
        // restart over unchanged files writes nothing.
        const auto queue_found = [&] {
            std::vector<QueueEntry> entries;
            std::vector<std::size_t> owner;
            const double due = _now() + options_.settle_seconds;
            for (std::size_t f = 0; f < found.size(); ++f) {
                for (const auto* binding : state.bindings_for(found[f].first)) {
                    const auto& stamp = found[f].second;
                    entries.push_back(
                        {binding->account_id, found[f].first, due,
                         stamp ? std::optional<std::int64_t>(stamp->size) : std::nullopt});
                    owner.push_back(f);
                }
            }
            std::vector<std::pair<std::string, std::string>> keys;
            for (const auto& entry : entries) keys.emplace_back(entry.account_id, entry.local_path);
            const auto mapped = database->mapped_files(keys);
            std::vector<QueueEntry> needed;
            std::vector<bool> file_queued(found.size(), false);
            for (std::size_t e = 0; e < entries.size(); ++e) {
                const auto& stamp = found[owner[e]].second;
                if (stamp && mapped[e] && mapped[e]->modified_time == stamp->modified_time &&
                    mapped[e]->size == stamp->size) {
                    continue;
                }
                needed.push_back(std::move(entries[e]));
                file_queued[owner[e]] = true;
            }
            database->enqueue_all(needed);
            found.clear();
            for (const bool file : file_queued) {
                if (!file) continue;
                if (++queued % step == 0) {
                    progress("Scanning existing files: " + std::to_string(queued) +
                             " queued in folder " + folder_index + " of " + folder_count + "...");
                }
            }
        };
        // Our own walk, so an unreadable or vanished folder is skipped instead
        // of ending the scan; links to folders are not followed.
        std::vector<fs::path> pending{platform::path_from_utf8(roots[index])};
        while (!pending.empty()) {
            const fs::path folder = std::move(pending.back());
            pending.pop_back();
            std::error_code error;
            fs::directory_iterator it(folder, error);
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                if (state.stop.stop_requested()) {
                    throw std::runtime_error("Monitoring was stopped while it was being prepared.");
                }
                const auto& entry = *it;
                std::error_code entry_error;
                if (entry.is_symlink(entry_error)) {
                    // Links to folders, loops and links that lead nowhere
                    // are never followed; links to outside files neither.
                    if (!entry.is_regular_file(entry_error)) continue;
                    const std::string link = platform::path_to_utf8(entry.path());
                    if (link_leads_outside(roots[index], link)) {
                        _say_once(state, "link:" + link, outside_link_line(link));
                        continue;
                    }
                } else if (entry.is_directory(entry_error)) {
                    pending.push_back(entry.path());
                    continue;
                } else if (!entry.is_regular_file(entry_error)) {
                    continue;
                }
                const std::string path = platform::path_to_utf8(entry.path());
                if (_is_office_lock_file(path)) continue;
                std::optional<FileStamp> stamp;
                try {
                    stamp = read_file(path);
                } catch (const std::exception&) {
                    // Queued all the same; the pass says why it cannot be read.
                }
                found.emplace_back(path, stamp);
                if (static_cast<long long>(found.size()) >= step) queue_found();
            }
            // A folder that vanished meanwhile is no news; one that cannot be
            // read (no access, a path too long) is said once.
            if (error && error != std::errc::no_such_file_or_directory) {
                const std::string name = platform::path_to_utf8(folder);
                _say_once(state, "folder:" + name,
                          "Could not read the folder " + shown(name) + ": " + error.message() +
                              ". Its files are not uploaded.");
            }
        }
        queue_found();
        progress("Queued " + std::to_string(queued) + " existing file(s) from folder " +
                 folder_index + " of " + folder_count + "...");
    }
}

// On the watcher's thread. Changes made while a root could not be watched went
// unseen, so a recovered root is scanned like a start with existing files.
void SyncEngine::_watch_status(RunState& state, const platform::WatchStatus& status) {
    if (status.kind == platform::WatchStatus::Kind::Failed) {
        _report("Watching " + status.folder + " failed: " + status.message + ". Retrying.");
        return;
    }
    if (status.kind == platform::WatchStatus::Kind::Unwatchable) {
        _say_once(state, "watch:" + status.folder,
                  "Could not watch the folder " + shown(status.folder) + ": " + status.message +
                      ". Changes in it are not seen.");
        return;
    }
    _report("Watching " + status.folder + " again.");
    try {
        _scan(state, {status.folder}, [](const std::string&) {});
    } catch (const std::exception& error) {
        if (!state.stop.stop_requested()) _mark_dirty(state, {status.folder}, error.what());
    }
}

// On the watcher's thread.
void SyncEngine::_queue_from_watcher(RunState& state, const std::string& path) {
    if (_is_office_lock_file(path)) {
        try {
            _discard_ignored_file(state, *database(), path);
        } catch (const std::exception& error) {
            _mark_dirty(state, {path}, error.what());
        }
        return;
    }
    std::vector<QueueEntry> entries;
    _queue_into(state, path, _now() + options_.settle_seconds,
                queued_size(platform::path_from_utf8(path)), entries);
    bool full = false;
    {
        std::lock_guard lock(state.watch_mutex);
        state.watch_batch.insert(state.watch_batch.end(), entries.begin(), entries.end());
        full = state.watch_batch.size() >= WATCH_BATCH_LIMIT;
    }
    if (full) _flush_watch_batch(state, false);
}

// One transaction for the events of a batch, and during a burst for those of
// every batch within the watch flush interval: a burst of changes costs a few
// writes of the queue instead of one per event. The worker's next wake-up
// (or the stop) takes what a quiet end of a burst leaves.
void SyncEngine::_flush_watch_batch(RunState& state, bool batch_end) {
    std::vector<QueueEntry> batch;
    {
        std::lock_guard lock(state.watch_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (batch_end && now - state.last_watch_flush < options_.watch_flush_interval) return;
        state.last_watch_flush = now;
        batch.swap(state.watch_batch);
    }
    if (batch.empty()) return;
    try {
        database()->enqueue_all(batch);
    } catch (const std::exception& error) {
        std::vector<std::string> paths;
        for (auto& entry : batch) paths.push_back(std::move(entry.local_path));
        _mark_dirty(state, paths, error.what());
        return;
    }
    // The database takes writes again: the roots left behind go first.
    std::lock_guard lock(state.dirty_mutex);
    if (!state.dirty_roots.empty()) state.next_rescan = std::chrono::steady_clock::now();
}

void SyncEngine::_mark_dirty(RunState& state, const std::vector<std::string>& paths,
                             const std::string& reason) {
    std::vector<std::string> added;
    bool first = false;
    {
        std::lock_guard lock(state.dirty_mutex);
        first = state.dirty_roots.empty();
        for (const auto& path : paths) {
            for (const auto& binding : state.bindings) {
                if (!paths::contains(binding.source_root, path)) continue;
                const bool known =
                    std::any_of(state.dirty_roots.begin(), state.dirty_roots.end(),
                                [&](const std::string& root) {
                                    return paths::same_path(root, binding.source_root);
                                });
                if (known) continue;
                state.dirty_roots.push_back(binding.source_root);
                added.push_back(binding.source_root);
            }
        }
        if (state.dirty_roots.empty()) return;
        state.dirty_reason = reason;
        if (first) {
            state.rescan_delay = options_.rescan_delay;
            state.next_rescan = std::chrono::steady_clock::now() + state.rescan_delay;
        }
    }
    // Said when a root is first left behind, not for every change in it.
    for (const auto& root : added) {
        _report("Could not queue changes in " + shown(root) + ": " + reason +
                ". They are queued once the database can be written again.");
    }
}

// On the worker's thread.
void SyncEngine::_rescan_dirty_roots(RunState& state) {
    std::vector<std::string> roots;
    {
        std::lock_guard lock(state.dirty_mutex);
        if (state.dirty_roots.empty() || std::chrono::steady_clock::now() < state.next_rescan) {
            return;
        }
        roots = state.dirty_roots;
    }
    std::stable_sort(roots.begin(), roots.end(),
                     [](const auto& a, const auto& b) { return less_case_folded(a, b); });
    for (const auto& root : roots) {
        try {
            _scan(state, {root}, [](const std::string&) {});
        } catch (const std::exception& error) {
            if (state.stop.stop_requested()) return;
            std::lock_guard lock(state.dirty_mutex);
            state.dirty_reason = error.what();
            state.rescan_delay = std::min(state.rescan_delay * 2, options_.max_rescan_delay);
            state.next_rescan = std::chrono::steady_clock::now() + state.rescan_delay;
            return;
        }
        {
            std::lock_guard lock(state.dirty_mutex);
            std::erase_if(state.dirty_roots,
                          [&](const std::string& dirty) { return paths::same_path(dirty, root); });
        }
        _report("Queued the changes in " + shown(root) + " again: the database can be written.");
    }
}

std::vector<std::string> SyncEngine::problems() const {
    const auto state = _state();
    std::vector<std::string> found;
    std::lock_guard lock(state->dirty_mutex);
    if (!state->dirty_roots.empty()) found.push_back("Could not keep up: " + state->dirty_reason);
    if (state->waiting_for_google) found.push_back("Waiting for Google");
    return found;
}

void SyncEngine::stop() {
    // Ask a start in progress to give up early, then wait for it.
    {
        std::lock_guard lock(state_mutex_);
        state_->stop.request_stop();
    }
    std::lock_guard control(control_mutex_);
    _stop_locked();
}

void SyncEngine::_stop_locked() {
    bool was_running = false;
    std::unique_ptr<platform::FolderWatcher> watcher;
    std::unique_ptr<Worker> worker;
    std::shared_ptr<RunState> state;
    {
        std::lock_guard lock(state_mutex_);
        state = state_;
        was_running = (observer_ && observer_->alive()) || (worker_ && worker_->alive());
        state_->stop.request_stop();
        watcher = std::move(observer_);
        worker = std::move(worker_);
    }
    if (worker) worker->thread.request_stop();
    if (watcher) {
        watcher->stop();
        if (!watcher->join(options_.stop_wait)) retired_watchers_.push_back(std::move(watcher));
        watcher.reset();
    }
    // The last events of the watcher reach the queue.
    if (state) _flush_watch_batch(*state, false);
    if (worker) {
        if (worker->wait_ended(options_.stop_wait)) {
            worker->thread.join();
        } else {
            // Still inside a row; it ends at the next row and is joined by a
            // later start or by the destructor.
            retired_workers_.push_back(std::move(worker));
        }
    }
    if (was_running) _report("Monitoring stopped");
}

void SyncEngine::_queue_into(const RunState& state, const std::string& path, double due_at,
                             std::optional<std::int64_t> size, std::vector<QueueEntry>& out) const {
    for (const auto* binding : state.bindings_for(path)) {
        out.push_back({binding->account_id, path, due_at, size});
    }
}

void SyncEngine::queue_file(const std::string& path) {
    auto state = _state();
    auto database = this->database();
    if (_is_office_lock_file(path)) {
        _discard_ignored_file(*state, *database, path);
        return;
    }
    std::vector<QueueEntry> entries;
    _queue_into(*state, path, _now() + options_.settle_seconds,
                queued_size(platform::path_from_utf8(path)), entries);
    database->enqueue_all(entries);
}

void SyncEngine::_discard_ignored_file(RunState& state, SyncDatabase& database,
                                       const std::string& path) {
    for (const auto* binding : state.bindings_for(path)) {
        database.discard(binding->account_id, path);
    }
    bool first_time = false;
    {
        std::lock_guard lock(state.ignored_mutex);
        first_time = state.reported_ignored_paths.insert(paths::comparison_form(path)).second;
    }
    if (first_time) _report("Skipped temporary Office lock file: " + file_name(path));
}

void SyncEngine::_say_once(RunState& state, const std::string& key, const std::string& text) {
    bool first_time = false;
    {
        std::lock_guard lock(state.ignored_mutex);
        first_time = state.said_once.insert(key).second;
    }
    if (first_time) _report(text);
}

void SyncEngine::_note_invalid_names(RunState& state, const SourceBinding& binding,
                                     const std::string& path) {
    const auto root_segments = paths::segments(binding.source_root);
    const auto path_segments = paths::segments(path);
    std::string local = binding.source_root;
    for (std::size_t i = root_segments.size(); i < path_segments.size(); ++i) {
        local = join_path(local, path_segments[i]);
        if (valid_utf8(path_segments[i])) continue;
        const bool folder = i + 1 < path_segments.size();
        _say_once(state, "name:" + binding.account_id + ":" + local,
                  std::string(folder ? "The folder name of " : "The name of ") + shown(local) +
                      " is not valid UTF-8; it goes to Drive as \"" +
                      with_invalid_utf8_replaced(path_segments[i]) + "\".");
    }
}

void SyncEngine::retry_now() {
    auto state = _state();
    if (state->bindings.empty()) return;
    auto database = this->database();
    const double now = _now();
    std::vector<QueueEntry> again;
    for (const auto& row : database->due_files(INFINITE_TIME)) {
        if (_is_office_lock_file(row.local_path)) {
            database->discard(row.account_id, row.local_path);
        } else {
            again.push_back({row.account_id, row.local_path, now});
        }
    }
    database->enqueue_all(again);
}

void SyncEngine::process_due_files(std::optional<double> now) {
    auto state = _state();
    _run_pass(*state, now, state->stop.get_token());
}

void SyncEngine::_work(std::shared_ptr<RunState> state, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::string last_failure;
    bool worked_before = false;
    while (true) {
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, options_.worker_period, [] { return false; });
        }
        if (stop.stop_requested() || state->stop.stop_requested()) return;
        try {
            // Events of a batch the watcher has not ended yet wait no longer.
            _flush_watch_batch(*state, false);
            _rescan_dirty_roots(*state);
            const bool worked = _run_pass(*state, std::nullopt, stop);
            // A quiet moment after work: the log goes into the database, so
            // it does not grow over a busy day or fill a small data folder.
            if (!worked && worked_before) database()->checkpoint();
            worked_before = worked;
            last_failure.clear();
        } catch (...) {
            // Only the database can fail a whole pass; say so once and try
            // again at the next wake-up.
            const std::string message = error_text(std::current_exception());
            if (message != last_failure) {
                _report("Could not process the upload queue: " + message);
                last_failure = message;
            }
        }
    }
}

std::string SyncEngine::_drive_parent(RunState& state, const SourceBinding& binding,
                                      const std::string& path, std::stop_token stop) {
    const std::string root_form = paths::comparison_form(binding.source_root);
    const auto root_segments = paths::segments(binding.source_root);
    auto path_segments = paths::segments(path);
    if (!path_segments.empty()) path_segments.pop_back();  // the file's own name
    std::vector<std::string> components;
    if (path_segments.size() > root_segments.size()) {
        components.assign(path_segments.begin() + static_cast<long>(root_segments.size()),
                          path_segments.end());
    }

    std::string folder = binding.source_root;
    for (const auto& component : components) folder = join_path(folder, component);
    auto cached =
        state.folder_cache.find({binding.account_id, root_form, paths::comparison_form(folder)});
    if (cached != state.folder_cache.end()) return cached->second;

    std::string parent = binding.drive_root_id;
    std::string local = binding.source_root;
    for (const auto& component : components) {
        local = join_path(local, component);
        const auto key =
            std::make_tuple(binding.account_id, root_form, paths::comparison_form(local));
        auto found = state.folder_cache.find(key);
        if (found == state.folder_cache.end()) {
            const std::string id = binding.drive->ensure_folder(component, parent, stop);
            found = state.folder_cache.emplace(key, id).first;
        }
        parent = found->second;
    }
    return parent;
}

bool SyncEngine::_run_pass(RunState& state, std::optional<double> now, std::stop_token stop) {
    std::lock_guard pass(pass_mutex_);
    GoogleWaitListener waits(state.waiting_for_google,
                             [this](const std::string& line) { _report(line); });
    const http::ScopedWaitListener listening(waits);
    auto database = this->database();
    const auto rows = database->due_files(now.value_or(_now()));
    if (rows.empty()) return false;
    std::set<std::string> adopting;
    for (auto& account : database->adopting_accounts()) adopting.insert(std::move(account));

    // First readings of every row that may be uploaded, then one stability
    // window for all of them; each second reading comes just before its row
    // is handled, so every file is still seen unchanged across the window.
    std::vector<std::optional<Reading>> first(rows.size());
    bool any_reading = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (stop.stop_requested()) return true;
        const auto& row = rows[i];
        if (_is_office_lock_file(row.local_path)) continue;
        if (!state.binding_for(row.account_id, row.local_path)) continue;
        try {
            first[i] = read_file(row.local_path);
        } catch (const std::exception&) {
            // The row's own turn reports the failure.
        }
        any_reading = any_reading || first[i].has_value();
    }
    if (any_reading) clock_->sleep_for(options_.stability_window, stop);

    // Finished files (uploaded, or found as recorded) are recorded together:
    // one transaction for many files instead of one each. Until then a
    // finished upload's session is kept, so a crash meanwhile only makes the
    // next attempt ask Drive for the file it already has.
    std::vector<UploadRecord> finished;
    std::vector<std::string> finished_lines;
    auto first_finished = std::chrono::steady_clock::now();
    const auto record_finished = [&] {
        if (finished.empty()) return;
        database->record_uploads(finished);
        for (const auto& line : finished_lines) _report(line);
        finished.clear();
        finished_lines.clear();
    };
    const auto finish = [&](UploadRecord record, std::optional<std::string> line) {
        if (finished.empty()) first_finished = std::chrono::steady_clock::now();
        finished.push_back(std::move(record));
        if (line) finished_lines.push_back(std::move(*line));
        if (finished.size() >= options_.record_batch ||
            std::chrono::steady_clock::now() - first_finished >= options_.record_wait) {
            record_finished();
        }
    };

    try {
        _handle_rows(state, *database, rows, first, adopting, finish, stop);
    } catch (...) {
        // What was finished before the failure is kept.
        try {
            record_finished();
        } catch (...) {
        }
        throw;
    }
    record_finished();
    for (const auto& account : adopting) {
        if (database->finish_adoption_if_drained(account)) {
            _report("Finished matching the files of [" + state.label_of(account) +
                    "] with their existing Drive copies.");
        }
    }
    return true;
}

void SyncEngine::_handle_rows(RunState& state, SyncDatabase& database_ref,
                              const std::vector<DueFile>& rows,
                              const std::vector<std::optional<FileStamp>>& first,
                              const std::set<std::string>& adopting, const Finish& finish,
                              std::stop_token stop) {
    SyncDatabase* database = &database_ref;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (stop.stop_requested()) return;
        const auto& row = rows[i];
        std::optional<std::string> label;
        bool vanished = false;
        try {
            if (_is_office_lock_file(row.local_path)) {
                database->discard(row.account_id, row.local_path);
                _discard_ignored_file(state, *database, row.local_path);
                continue;
            }
            const SourceBinding* binding = state.binding_for(row.account_id, row.local_path);
            if (!binding) {
                database->discard(row.account_id, row.local_path);
                continue;
            }
            label = binding->account_label;
            if (link_leads_outside(binding->source_root, row.local_path)) {
                database->discard(row.account_id, row.local_path, row.due_at);
                _say_once(state, "link:" + row.local_path, outside_link_line(row.local_path));
                continue;
            }
            std::optional<Reading> reading;
            try {
                reading = read_file(row.local_path);
            } catch (const FileReadError& error) {
                if (!error.too_long()) throw;
                // No later attempt can read it; say so once for its folder.
                database->discard(row.account_id, row.local_path, row.due_at);
                const std::string folder = parent_folder(row.local_path);
                _say_once(state, "folder:" + folder,
                          "Could not read files in " + shown(folder) + ": " +
                              error.code().message() + ". They are not uploaded.");
                continue;
            }
            if (!reading && first[i]) {
                // Gone during the stability window: this turn fails, the next
                // one drops the row.
                vanished = true;
                throw std::runtime_error("The file was moved or deleted before it could be read.");
            }
            if (!reading) {
                // A file saved by delete-and-rename may reappear right after the
                // reading; its event has then re-dated the row, which must stay.
                database->discard(row.account_id, row.local_path, row.due_at);
                continue;
            }
            if (!first[i] || *first[i] != *reading) {
                // Still changing: try again later without counting a failure.
                database->enqueue(row.account_id, row.local_path, _now() + options_.settle_seconds,
                                  reading->size);
                continue;
            }
            const auto mapped = database->mapped_file(row.account_id, row.local_path);
            if (mapped && mapped->modified_time == reading->modified_time &&
                mapped->size == reading->size) {
                finish({row.account_id, row.local_path, mapped->drive_file_id,
                        reading->modified_time, reading->size, row.due_at},
                       std::nullopt);
                continue;
            }
            _note_invalid_names(state, *binding, row.local_path);
            const std::string parent = _drive_parent(state, *binding, row.local_path, stop);
            std::optional<std::string> existing;
            if (mapped) {
                existing = mapped->drive_file_id;
            } else if (adopting.contains(row.account_id)) {
                existing = _adopt_drive_file(state, *binding, parent, row.local_path, stop);
            }
            std::string drive_file_id;
            {
                DatabaseJournal journal(*database, row.account_id, row.local_path,
                                        state.in_progress);
                drive_file_id = binding->drive->upload_with_journal(row.local_path, parent,
                                                                    existing, journal, stop);
            }
            state.waiting_for_google = false;
            // Also ends the kept session. A change that arrived during the
            // upload re-dated the row; it then stays queued for another pass.
            state.uploaded[binding - state.bindings.data()].fetch_add(1, std::memory_order_relaxed);
            state.uploaded_bytes.fetch_add(reading->size, std::memory_order_relaxed);
            finish({row.account_id, row.local_path, drive_file_id, reading->modified_time,
                    reading->size, row.due_at},
                   "Synced [" + *label + "]: " + file_name(row.local_path));
        } catch (...) {
            // A transfer cut short by stop is no failure: the row stays as it was.
            if (stop.stop_requested()) return;
            const std::string message = error_text(std::current_exception());
            // A vanished file that a newer event re-dated is back: keep that row.
            const bool rescheduled = database->retry_later(
                row.account_id, row.local_path, row.attempts + 1,
                _now() + backoff_seconds(row.attempts, options_.max_backoff_seconds), message,
                vanished ? std::optional<double>(row.due_at) : std::nullopt);
            if (!rescheduled && vanished) continue;
            _report("Will retry [" + label.value_or(state.label_of(row.account_id)) + "] " +
                    file_name(row.local_path) + ": " + message);
        }
    }
}

std::optional<std::string> SyncEngine::_adopt_drive_file(RunState& state,
                                                         const SourceBinding& binding,
                                                         const std::string& parent,
                                                         const std::string& path,
                                                         std::stop_token stop) {
    const auto key = std::make_pair(binding.account_id, parent);
    auto listing = state.drive_listings.find(key);
    if (listing == state.drive_listings.end()) {
        std::map<std::string, std::string> by_name;
        // The first file Drive lists under a name is the one taken.
        for (auto& file : binding.drive->list_files(parent, stop)) {
            by_name.emplace(std::move(file.name), std::move(file.id));
        }
        listing = state.drive_listings.emplace(key, std::move(by_name)).first;
    }
    // Drive holds the name as it was sent, bad bytes replaced.
    const auto found = listing->second.find(with_invalid_utf8_replaced(file_name(path)));
    if (found == listing->second.end()) return std::nullopt;
    // Kept in the listing: a failed upload takes the same file at its retry.
    return found->second;
}

}  // namespace corvane
