// Resident memory after 100,000 uploads: the real window (its activity view
// receives every "Synced" line, as in the program) over a real engine and
// database, with a Drive client that keeps nothing (each upload keeps its
// session in the journal and returns an id), so the figure is the window's
// and the engine's own. Goal: under 80 MiB.
// Linux only (VmRSS).
//
//   activity_memory_bench [uploads]      (default 100000; quick run 6000)

#include <QApplication>
#include <QTextDocument>
#include <QTextEdit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "app/main_window.h"
#include "app/theme.h"
#include "bench_app_support.h"
#include "bench_mode.h"
#include "core/sync/sync_engine.h"
#include "support/idle_watcher.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// A /proc/self/status value in KiB ("VmRSS", "VmHWM"), -1 when there is none.
long long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
    }
    return -1;
}

double mib(long long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// Answers at once and keeps nothing, unlike the Drive it stands for.
class NullDrive : public DriveClientInterface {
public:
    bool connected() const override { return true; }
    std::string ensure_folder_path(const std::string&, const std::string& parent,
                                   std::stop_token) override {
        return parent;
    }
    std::string ensure_folder(const std::string& name, const std::string& parent,
                              std::stop_token) override {
        return parent + "/" + name;
    }
    std::string upload(const std::string&, const std::string&,
                       const std::optional<std::string>& existing, std::stop_token) override {
        ++uploads;
        return existing.value_or("file-" + std::to_string(uploads));
    }
    std::string upload_with_journal(const std::string& path, const std::string& parent,
                                    const std::optional<std::string>& existing,
                                    UploadJournal& journal, std::stop_token stop) override {
        journal.keep({"https://upload.example/session", {}});
        return upload(path, parent, existing, stop);
    }
    std::vector<DriveFileEntry> list_files(const std::string&, std::stop_token) override {
        return {};
    }
    int uploads = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int uploads = argc > 1 ? std::atoi(argv[1]) : bench::sized(100000, 6000);
    if (uploads <= 0) {
        std::fprintf(stderr, "usage: activity_memory_bench [uploads]\n");
        return 2;
    }
    if (status_kib("VmRSS") < 0) {
        std::printf("no VmRSS in /proc/self/status here; nothing measured\n");
        return 0;
    }
    bench::ScratchUserFolders folders;
    std::random_device random;
    const fs::path work =
        fs::temp_directory_path() / ("corvane-memory-bench-" + std::to_string(random()));
    const fs::path data = work / "data";
    for (int i = 0; i < uploads; ++i) {
        const fs::path file = data / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i));
        if (i < 100) fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "content " << i;
    }

    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(app::build_app_stylesheet());
    QApplication::setQuitOnLastWindowClosed(false);
    int status = 0;
    {
        app::MainWindow window;
        window.show();
        QCoreApplication::processEvents();
        const long long before = status_kib("VmRSS");

        auto db = std::make_shared<SyncDatabase>((work / "sync.sqlite3").string());
        SyncEngineOptions options;
        options.worker_period = std::chrono::hours(1);  // the bench runs the pass itself
        options.watcher_factory = [] { return std::make_unique<corvane::testing::IdleWatcher>(); };
        int lines = 0;
        SyncEngine engine(
            db,
            [&](const std::string& line) {
                window.add_message(line);
                // The program's event loop lays the view out as lines come.
                if (++lines % 500 == 0) QCoreApplication::processEvents();
            },
            options);
        NullDrive drive;
        const auto started = std::chrono::steady_clock::now();
        engine.start({{"account-aaaaaaaa", "bench", &drive, data.string(), "", "root"}}, true);
        engine.process_due_files(std::numeric_limits<double>::infinity());
        QCoreApplication::processEvents();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long long after = status_kib("VmRSS");
        const auto* view = window.findChild<QTextEdit*>(QStringLiteral("activityLog"));
        const int paragraphs = view != nullptr ? view->document()->blockCount() : -1;

        std::printf("%d uploads through the engine into the window's activity view (%.1f s)\n",
                    drive.uploads, seconds);
        std::printf("  activity view: %d paragraphs (at most %d entries and a notice)\n",
                    paragraphs, app::MainWindow::MAX_VIEW_ENTRIES);
        std::printf(
            "  resident memory: %.1f MiB with the window shown, %.1f MiB after (goal "
            "< 80 MiB), peak %.1f MiB\n",
            mib(before), mib(after), mib(status_kib("VmHWM")));
        if (drive.uploads != uploads || db->pending_count() != 0) status = 1;
        engine.stop();
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
