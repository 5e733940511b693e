#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <memory>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/session_end.h"
#include "app/single_instance.h"
#include "app/theme.h"
#include "core/install/meta.h"
#include "shared/exit_codes.h"

#ifdef _WIN32
// windows.h declares what shellapi.h uses.
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

using namespace corvane;
using namespace corvane::app;

// The program path and its arguments as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> result;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return result;
    }
    for (int i = 0; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
        if (size > 1) {
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        }
        result.push_back(std::move(text));
    }
    LocalFree(wide);
    return result;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

// Before the window exists its Dialogs do not either; the box is the same.
void show_start_failure(const std::string& message) {
    QtDialogs().warning(nullptr, to_qstring(meta::APP_NAME), to_qstring(message));
}

// Ends every open box's own event loop, so a session end is not held up by
// a box nobody will answer.
void close_open_boxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget);
            dialog != nullptr && dialog->isVisible()) {
            dialog->done(QDialog::Rejected);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments = command_line_arguments(argc, argv);
    const std::string program = arguments.empty() ? std::string(meta::APP_NAME) : arguments.front();
    if (!arguments.empty()) {
        arguments.erase(arguments.begin());
    }
    MainArguments parsed;
    try {
        parsed = parse_main_arguments(arguments);
    } catch (const ArgumentError&) {
        // There is no console to report to; the exit code tells the launcher.
        return APP_EXIT_BAD_ARGUMENTS;
    }

    // Qt keeps argc and argv for the application's lifetime.
    std::vector<std::string> qt_storage;
    qt_storage.push_back(program);
    qt_storage.insert(qt_storage.end(), parsed.qt_arguments.begin(), parsed.qt_arguments.end());
    std::vector<char*> qt_argv;
    for (std::string& argument : qt_storage) {
        qt_argv.push_back(argument.data());
    }
    qt_argv.push_back(nullptr);
    int qt_argc = static_cast<int>(qt_storage.size());

#ifdef _WIN32
    // Pattern matches run on worker threads too (the support bundle's
    // redaction); with their just-in-time compiler on, each such thread keeps a
    // thread-local that a MinGW-built thread frees before its destructor
    // reads it, which crashes the thread's end.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
#endif
    QApplication application(qt_argc, qt_argv.data());
    QApplication::setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(build_app_stylesheet());
    QApplication::setQuitOnLastWindowClosed(false);
    // Watch for the session end before anything else is built, so a session
    // that ends during start-up still ends the program through its own path.
    SessionEndWatcher session_end;
    // Before the window exists only a box can be waiting; the code path that
    // showed it then returns its own exit code.
    bool session_ended = false;
    QObject::connect(&session_end, &SessionEndWatcher::session_ending, &application,
                     [&session_ended] {
                         session_ended = true;
                         close_open_boxes();
                     });

    SingleInstanceGuard guard;
    try {
        if (!guard.acquire_or_notify(!parsed.quiet)) {
            return APP_EXIT_OK;
        }
    } catch (const std::exception& error) {
        if (!session_ended) show_start_failure(error.what());
        return APP_EXIT_INSTANCE_FAILED;
    }

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(parsed.quiet, parsed.launcher_pid);
    } catch (const std::exception& error) {
        if (!session_ended) show_start_failure(error.what());
        return APP_EXIT_INSTANCE_FAILED;
    }

    MainWindow* shown = window.get();
    guard.set_show_handler([shown] { shown->show_normal(); });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &guard,
                     &SingleInstanceGuard::close);
    if (!window->app_icon().isNull()) {
        QApplication::setWindowIcon(window->app_icon());
    }
    QObject::connect(&session_end, &SessionEndWatcher::session_ending, shown,
                     &MainWindow::end_session);

    if (!parsed.quiet) {
        window->show();
    }
    const int code = QApplication::exec();
    guard.set_show_handler({});
    window.reset();
    return code;
}
