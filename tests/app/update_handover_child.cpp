// The main program for the hand-over test: the real window and update flow,
// started by the real launcher, with its two questions answered by script
// ("Install update", then Yes). It writes "<own id> <launcher id>\n" to the
// file named by CORVANE_E2E_PIDS.
#include <QApplication>
#include <QTimer>
#include <fstream>

#include "app/main_window.h"
#include "app_test_support.h"
#include "platform/environment.h"
#include "platform/process.h"

using namespace corvane;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::optional<std::int64_t> launcher_pid;
    const QStringList arguments = QApplication::arguments();
    const auto flag = arguments.indexOf(QStringLiteral("--launcher-pid"));
    if (flag >= 0 && flag + 1 < arguments.size()) {
        launcher_pid = arguments.at(flag + 1).toLongLong();
    }
    if (const auto pids = platform::get_environment_variable("CORVANE_E2E_PIDS")) {
        std::ofstream(*pids, std::ios::app | std::ios::binary)
            << platform::current_process_id() << ' ' << launcher_pid.value_or(0) << '\n';
    }

    auto dialogs = std::make_unique<testing::FakeDialogs>();
    dialogs->choices = {QStringLiteral("Install update")};
    dialogs->answers = {QMessageBox::Yes};
    app::MainWindow window(true, launcher_pid, std::move(dialogs));
    QTimer::singleShot(0, &window, [&window] { window.check_for_updates(true); });
    // A stalled flow ends with a plain exit, which the launcher does not restart.
    QTimer::singleShot(45000, &window, [] { QCoreApplication::exit(0); });
    return QApplication::exec();
}
