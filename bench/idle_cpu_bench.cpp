// CPU used while idle: the window shown, monitoring stopped, only the
// one-second status refresh running.
//
//   idle_cpu_bench [seconds]      (default 20; quick run 2)
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/main_window.h"
#include "app/theme.h"
#include "bench_app_support.h"
#include "bench_mode.h"

using namespace corvane;

namespace {

// Compares the CPU time the process uses with the wall time that passes while its window is left
// alone. main runs the event loop twice, first to let start-up finish and then for the measured
// stretch, with cpu_seconds read on both sides of the second run. The goal is only printed and
// does not affect the exit code.
constexpr double GOAL_PERCENT_OF_CORE = 1.0;

// Adds user and system time of the whole process, so work on background threads counts too.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atoi, which max lifts to 1 second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(20, 2);
    bench::ScratchUserFolders folders;
    // Hides the seconds argument from Qt. QApplication keeps a reference to this variable, so it
    // must outlive the application.
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(app::build_app_stylesheet());
    QApplication::setQuitOnLastWindowClosed(false);

    app::MainWindow window;
    window.show();
    // Let start-up work settle before measuring.
    QTimer::singleShot(bench::sized(2000, 500), &application, [] { QCoreApplication::exit(0); });
    QApplication::exec();

    const double cpu_before = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, &application, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    const double cpu = cpu_seconds() - cpu_before;
    // The loop can end late, so the measured time is the divisor: 0.1 s of CPU in 20 s is 0.5 %.
    const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;

    const double percent = cpu / elapsed * 100.0;
    std::printf("idle_cpu_bench (%.1f s measured, platform %s)\n", elapsed,
                qPrintable(QGuiApplication::platformName()));
    std::printf("  CPU time                 : %.4f s\n", cpu);
    std::printf("  CPU per minute           : %.4f s\n", cpu / elapsed * 60.0);
    std::printf("  share of one core        : %.3f %%  (%.3f of the %.1f %% goal)\n", percent,
                percent / GOAL_PERCENT_OF_CORE, GOAL_PERCENT_OF_CORE);
    return 0;
}
