// Start-up time: from building the window to the window shown, in process,
// and for the whole program from process start to its first activity entry.
// Seven runs each, the median printed (one run in the quick run).
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/main_window.h"
#include "app/theme.h"
#include "bench_app_support.h"
#include "bench_mode.h"

using namespace corvane;

namespace {

// Times the main window inside this process, once over an emptied application folder and once over
// what that run left, then launches the real program and polls for its log file. Each pass of the
// loop in main takes the three timings in that order, and the medians are printed beside the goal.
// The goal only scales the printed ratios; the exit code depends on whether each launched program
// wrote its log.
constexpr double GOAL_MS = 1000.0;

double median(std::vector<double> values) {
    // Sorts a by-value copy, so the caller's list keeps its order. The list must not be empty:
    // seven values give index 3, the fourth smallest, and one value gives index 0.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double window_shown_ms(bool first_start, const bench::ScratchUserFolders& folders) {
    if (first_start) {
        // Cleared before the clock starts, so the deletion is not part of the figure.
        QDir(folders.app_dir()).removeRecursively();
    }
    QElapsedTimer clock;
    clock.start();
    app::MainWindow window;
    window.show();
    // show() only asks for the window; the platform reports it exposed through events, so the loop
    // has to keep processing them.
    while (window.windowHandle() == nullptr || !window.windowHandle()->isExposed()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::processEvents();  // the first paint
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

double process_start_ms(const bench::ScratchUserFolders& folders) {
    // A log left by an earlier run would end the wait below at once.
    QDir(folders.app_dir()).removeRecursively();
    const QString log_path = QDir(folders.app_dir()).filePath(QStringLiteral("activity.log"));
    QProcess process;
    process.setProgram(QStringLiteral(CORVANE_APP_EXECUTABLE));
    process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    QElapsedTimer clock;
    clock.start();
    process.start();
    process.waitForStarted();
    while (!QFile::exists(log_path) && clock.elapsed() < 20000) {
        QThread::usleep(500);
    }
    // No entry at all is a failure, not a figure.
    const double ms =
        QFile::exists(log_path) ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : -1;
    process.terminate();
    process.waitForFinished(10000);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchUserFolders folders;
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(app::build_app_stylesheet());
    QApplication::setQuitOnLastWindowClosed(false);

    const int runs = bench::sized(7, 1);
    std::vector<double> first, warm, process;
    for (int i = 0; i < runs; ++i) {
        first.push_back(window_shown_ms(true, folders));
        warm.push_back(window_shown_ms(false, folders));
        process.push_back(process_start_ms(folders));
    }
    const double first_ms = median(first);
    const double warm_ms = median(warm);
    const double process_ms = median(process);
    std::printf("startup_bench (%d runs, median, platform %s)\n", runs,
                qPrintable(QGuiApplication::platformName()));
    std::printf("  window built and shown, first start : %8.1f ms  (%.3f of the %.0f ms goal)\n",
                first_ms, first_ms / GOAL_MS, GOAL_MS);
    std::printf("  window built and shown, later start : %8.1f ms  (%.3f of the goal)\n", warm_ms,
                warm_ms / GOAL_MS);
    std::printf("  process start to first log entry    : %8.1f ms  (%.3f of the goal)\n",
                process_ms, process_ms / GOAL_MS);
    // The smallest value is tested because a median can hide a failure: with three of seven runs
    // at -1, index 3 is still a real time.
    if (*std::min_element(process.begin(), process.end()) < 0) {
        std::fprintf(stderr, "the program wrote no activity entry within 20 s\n");
        return 1;
    }
    return 0;
}
