// A process for the crash tests: it works on a queue database and says on
// standard output what it has committed, until the test kills it.
//   queue_crash_helper enqueue <database>           enqueues rows forever
//   queue_crash_helper scan <database> <folder> <step>
//                                                  starts with a scan of the folder
//   queue_crash_helper upload <database> <folder>   runs a pass; each upload blocks
//   queue_crash_helper drive <database> <folder> <account> <destination>
//                                                  scans and uploads through the real
//                                                  Drive client, signed in from its
//                                                  saved token file
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/drive/drive_client.h"
#include "core/net/http_client.h"
#include "core/sync/sync_engine.h"
#include "support/idle_watcher.h"

namespace {

class BlockingDrive : public corvane::DriveClientInterface {
public:
    explicit BlockingDrive(bool block) : block_(block) {}
    bool connected() const override { return true; }
    std::string ensure_folder_path(const std::string&, const std::string& parent,
                                   std::stop_token) override {
        return parent;
    }
    std::string ensure_folder(const std::string& name, const std::string& parent,
                              std::stop_token) override {
        return parent + "/" + name;
    }
    std::string upload(const std::string& path, const std::string&,
                       const std::optional<std::string>&, std::stop_token) override {
        std::printf("uploading %s\n", path.c_str());
        std::fflush(stdout);
        while (block_) std::this_thread::sleep_for(std::chrono::seconds(1));
        return "id";
    }
    // The session is kept before the upload blocks, as a real client keeps it
    // before its first byte: the kill finds it in the database.
    std::string upload_with_journal(const std::string& path, const std::string& parent,
                                    const std::optional<std::string>& existing,
                                    corvane::UploadJournal& journal,
                                    std::stop_token stop) override {
        journal.keep(
            {"session:" + path, corvane::read_file_stamp(path).value_or(corvane::FileStamp{})});
        return upload(path, parent, existing, stop);
    }
    // A blocked upload never finishes, so no folder holds a file of this client.
    std::vector<corvane::DriveFileEntry> list_files(const std::string&, std::stop_token) override {
        return {};
    }

private:
    bool block_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    auto db = std::make_shared<corvane::SyncDatabase>(argv[2]);
    if (mode == "enqueue") {
        for (long long i = 0;; ++i) {
            db->enqueue("account-a", "/queued/" + std::to_string(i), static_cast<double>(i));
            std::printf("%lld\n", i);
            std::fflush(stdout);
        }
    }
    if (argc < 4) return 2;
    if (mode == "drive") {
        if (argc < 6) return 2;
        corvane::http_global_init();
        corvane::DriveClient client(argv[4]);
        client.connect_saved();
        corvane::SyncEngineOptions options;
        options.worker_period = std::chrono::hours(1);
        options.stability_window = std::chrono::milliseconds(0);
        options.watcher_factory = [] { return std::make_unique<corvane::testing::IdleWatcher>(); };
        corvane::SyncEngine engine(
            db, [](const std::string& line) { std::printf("%s\n", line.c_str()); }, options);
        engine.start({{argv[4], "A", &client, argv[3], "", argv[5]}}, true);
        std::printf("started\n");
        std::fflush(stdout);
        engine.process_due_files(1e300);
        return 0;
    }
    corvane::SyncEngineOptions options;
    options.worker_period = std::chrono::hours(1);
    options.stability_window = std::chrono::milliseconds(0);
    if (mode == "scan" && argc > 4) options.scan_progress_step = std::atoi(argv[4]);
    options.watcher_factory = [] { return std::make_unique<corvane::testing::IdleWatcher>(); };
    corvane::SyncEngine engine(
        db, [](const std::string&) {}, options);
    BlockingDrive drive(true);
    engine.start({{"account-a", "A", &drive, argv[3], "", "root"}}, mode == "scan",
                 [](const std::string& line) {
                     std::printf("%s\n", line.c_str());
                     std::fflush(stdout);
                     // Slow the scan down so the kill lands in its middle.
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 });
    engine.process_due_files(1e300);
    return 0;
}
