#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/drive/drive_client_interface.h"
#include "core/sync/database.h"
#include "platform/folder_watcher.h"

namespace corvane {

// A refusal of `start` before anything changed (empty list, missing folder,
// account not connected).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Drive does not know a mapping's destination folder: it was deleted for
// good, or this account cannot reach it. Raised by `start`; nothing runs.
class DestinationNotFoundError : public std::runtime_error {
public:
    DestinationNotFoundError(std::string account_id, std::string folder_id,
                             const std::string& message)
        : std::runtime_error(message),
          account_id_(std::move(account_id)),
          folder_id_(std::move(folder_id)) {}
    const std::string& account_id() const { return account_id_; }
    const std::string& folder_id() const { return folder_id_; }

private:
    std::string account_id_;
    std::string folder_id_;
};

// The six values the window gives for each folder mapping.
struct MonitoringSource {
    std::string account_id;
    std::string account_label;
    DriveClientInterface* drive = nullptr;  // borrowed; must outlive the engine
    std::string source_root;
    std::string drive_path;
    std::string destination_folder_id;
};

struct SourceBinding {
    std::string account_id;
    std::string account_label;
    std::string source_root;
    std::string drive_root_id;
    DriveClientInterface* drive = nullptr;  // borrowed
};

// What the current run has done for one folder mapping.
struct FolderRunProgress {
    std::string account_id;
    std::string source_root;
    // The start's scan queued the folder's files and none had been uploaded
    // before: this run is its first full backup.
    bool first_sync = false;
    std::int64_t uploaded = 0;  // files uploaded into it in this run
};

// What the current run has uploaded, for the progress line. The file being
// uploaded is named once Drive has acknowledged a first chunk of it (only
// files larger than one chunk have such a step).
struct RunProgress {
    std::int64_t files_uploaded = 0;
    std::int64_t bytes_uploaded = 0;  // of the files finished in this run
    struct Current {
        std::string account_id;
        std::string local_path;
        std::uint64_t stored = 0;  // bytes Drive has acknowledged
        std::uint64_t total = 0;
    };
    std::optional<Current> current;
};

// Timings, limits and factories; the defaults are the product's. Tests
// shorten the waits, lower the limits and inject a clock and a watcher.
struct SyncEngineOptions {
    // Seconds from queueing to due; also the delay of a file still changing.
    double settle_seconds = 3;
    std::chrono::milliseconds stability_window{1000};
    std::chrono::milliseconds worker_period{1000};
    std::chrono::milliseconds stop_wait{5000};
    // A scan progress line after every this many files queued from one root.
    int scan_progress_step = 250;
    // The longest retry delay.
    int max_backoff_seconds = 300;
    // Roots whose changes could not be queued are scanned again after this
    // delay, doubled after each failed try up to the maximum (and at once
    // after the next successful write of the queue).
    std::chrono::milliseconds rescan_delay{5000};
    std::chrono::milliseconds max_rescan_delay{60000};
    // Watcher events are queued at the end of each of the watcher's batches,
    // but during a burst at most once in this interval.
    std::chrono::milliseconds watch_flush_interval{250};
    // Finished files are recorded together, in one transaction for up to
    // this many files or this long.
    std::size_t record_batch = 1000;
    std::chrono::milliseconds record_wait{2000};
    // The time of queue rows and the stability wait; empty: the system clock.
    std::shared_ptr<Clock> clock;
    // Empty means platform::FolderWatcher::create().
    std::function<std::unique_ptr<platform::FolderWatcher>()> watcher_factory;
};

// Turns watcher events into `queue_file` calls: created and modified files by
// their path, moved files by their destination; folders and deletions ignored.
class FileHandler {
public:
    explicit FileHandler(std::function<void(const std::string&)> queue_file);
    void operator()(const platform::WatchEvent& event) const;

private:
    std::function<void(const std::string&)> queue_file_;
};

class SyncEngine {
public:
    using Report = std::function<void(const std::string&)>;

    // The product's values, the defaults of SyncEngineOptions.
    static constexpr int SETTLE_SECONDS = 3;
    static constexpr std::string_view OFFICE_LOCK_FILE_PREFIX = "~$";
    static constexpr int SCAN_PROGRESS_STEP = 250;
    static constexpr int MAX_BACKOFF_SECONDS = 300;

    // `report` may be called from any thread.
    SyncEngine(std::shared_ptr<SyncDatabase> database, Report report,
               SyncEngineOptions options = {});
    // Stops and waits for every thread the engine started.
    ~SyncEngine();

    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // True while a watcher exists and its thread is alive.
    bool running() const;
    // True while a sync worker thread has not ended, a worker kept past its
    // stop included: the Drive clients of its run are still borrowed.
    bool workers_alive();

    // Blocks while the Drive folders are prepared and the scan runs. Throws
    // UsageError for the three start conditions, else the failure that
    // stopped the start; then nothing runs. A stop requested through `cancel`
    // ends the preparation like stop() does, also when it comes before the
    // start has begun.
    void start(const std::vector<MonitoringSource>& sources, bool include_existing,
               const Report& progress = {}, std::stop_token cancel = {});

    void stop();

    void queue_file(const std::string& path);
    void retry_now();
    // One pass over the rows due as of `now` (seconds since the epoch) or the
    // current time.
    void process_due_files(std::optional<double> now = std::nullopt);

    // The reset of local data gives the engine a newly opened database while
    // monitoring is stopped.
    void set_database(std::shared_ptr<SyncDatabase> database);
    std::shared_ptr<SyncDatabase> database() const;

    std::vector<SourceBinding> bindings() const;
    // One entry per mapping of the current run, in the order of `start`'s
    // sources; empty while stopped. Cheap: counters only, no database.
    std::vector<FolderRunProgress> folder_progress() const;
    // This run's uploads; nothing while stopped. Cheap: counters and one
    // short lock, no database.
    RunProgress run_progress() const;

    // What the user should know about the current run meanwhile, in a few
    // words each ("Could not keep up: database or disk is full").
    std::vector<std::string> problems() const;

    // The retry delay after a row that had `attempts` failures fails again.
    static int backoff_seconds(int attempts, int max_seconds = MAX_BACKOFF_SECONDS);
    static bool _is_office_lock_file(std::string_view path);

private:
    struct RunState;
    struct Worker;

    std::shared_ptr<RunState> _state() const;
    double _now() const;
    void _report(const std::string& text) const;
    void _stop_locked();
    void _reap_retired();
    void _queue_into(const RunState& state, const std::string& path, double due_at,
                     std::optional<std::int64_t> size, std::vector<QueueEntry>& out) const;
    void _discard_ignored_file(RunState& state, SyncDatabase& database, const std::string& path);
    // Reports `text` the first time `key` comes up in this run.
    void _say_once(RunState& state, const std::string& key, const std::string& text);
    // Says once per name that a local name goes to Drive with its ill-formed
    // bytes replaced.
    void _note_invalid_names(RunState& state, const SourceBinding& binding,
                             const std::string& path);
    // True when it had due rows to handle.
    bool _run_pass(RunState& state, std::optional<double> now, std::stop_token stop);
    // Hands each finished row (and its report, if any) to be recorded.
    using Finish = std::function<void(UploadRecord, std::optional<std::string>)>;
    void _handle_rows(RunState& state, SyncDatabase& database, const std::vector<DueFile>& rows,
                      const std::vector<std::optional<FileStamp>>& first,
                      const std::set<std::string>& adopting, const Finish& finish,
                      std::stop_token stop);
    void _work(std::shared_ptr<RunState> state, std::stop_token stop);
    std::string _drive_parent(RunState& state, const SourceBinding& binding,
                              const std::string& path, std::stop_token stop);
    void _scan(RunState& state, const std::vector<std::string>& roots, const Report& progress);
    // The Drive file of the local file's exact name in `parent`, taken over
    // while the account adopts its Drive files after a damaged database.
    std::optional<std::string> _adopt_drive_file(RunState& state, const SourceBinding& binding,
                                                 const std::string& parent, const std::string& path,
                                                 std::stop_token stop);
    void _watch_status(RunState& state, const platform::WatchStatus& status);
    // Watcher events are queued together at the end of each batch.
    void _queue_from_watcher(RunState& state, const std::string& path);
    void _flush_watch_batch(RunState& state, bool batch_end);
    // Changes in these paths' roots could not be queued: the roots are
    // scanned again once the database can be written.
    void _mark_dirty(RunState& state, const std::vector<std::string>& paths,
                     const std::string& reason);
    void _rescan_dirty_roots(RunState& state);

    SyncEngineOptions options_;
    std::shared_ptr<Clock> clock_;
    Report report_;

    mutable std::mutex state_mutex_;  // guards the fields below it
    std::shared_ptr<SyncDatabase> database_;
    std::shared_ptr<RunState> state_;
    std::unique_ptr<platform::FolderWatcher> observer_;
    std::unique_ptr<Worker> worker_;
    std::vector<std::unique_ptr<platform::FolderWatcher>> retired_watchers_;
    std::vector<std::unique_ptr<Worker>> retired_workers_;

    std::mutex control_mutex_;  // serialises start and stop
    std::mutex pass_mutex_;     // only one pass at a time, also across runs
};

}  // namespace corvane
