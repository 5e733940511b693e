/*
 * Turns the system's wish to end the program or session into the session_ending signal. Outside
 * Windows, the SIGTERM handler writes a byte into a socket pair, whose other end wakes the event
 * loop to emit from normal code; where Qt has session management, its commit request emits
 * directly. The descriptors and the saved action are shared by the whole process, so the code fits
 * one watcher at a time.
 */
#include "app/session_end.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

namespace corvane::app {

#ifndef _WIN32
namespace {

int signal_fds[2] = {-1, -1};
struct sigaction previous_action {};

extern "C" void on_terminate_signal(int) {
    // The write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 1;
    // Only async-signal-safe calls here; a full pipe already has a wake-up in it.
    [[maybe_unused]] const auto written = ::write(signal_fds[0], &byte, 1);
    errno = saved;
}

}  // namespace
#endif

SessionEndWatcher::SessionEndWatcher(QObject* parent) : QObject(parent) {
#ifndef _WIN32
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_fds) == 0) {
        ::fcntl(signal_fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(signal_fds[1], F_SETFL, O_NONBLOCK);
        notifier_ = new QSocketNotifier(signal_fds[1], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &SessionEndWatcher::_drain);
        // Installed last, once the sockets and the notifier are ready, so that no signal finds the
        // handler without a place to write.
        struct sigaction action {};
        action.sa_handler = on_terminate_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &previous_action);
    }
#endif
#ifndef QT_NO_SESSIONMANAGER
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { emit session_ending(); });
#ifdef _WIN32
        // Never shown; its native window receives WM_QUERYENDSESSION, which
        // Qt turns into the commit request above.
        session_window_ = std::make_unique<QWindow>();
        session_window_->create();
#endif
    }
#endif
}

SessionEndWatcher::~SessionEndWatcher() {
    session_window_.reset();
#ifndef _WIN32
    // A null notifier means the socket pair was not made and no handler installed. Otherwise the
    // old action returns first, so a late signal cannot write to a closed descriptor.
    if (notifier_ != nullptr) {
        ::sigaction(SIGTERM, &previous_action, nullptr);
        // Deleted while its descriptor is still open, since it watches that descriptor until then.
        delete notifier_;
        notifier_ = nullptr;
        ::close(signal_fds[0]);
        ::close(signal_fds[1]);
        signal_fds[0] = signal_fds[1] = -1;
    }
#endif
}

void SessionEndWatcher::_drain() {
#ifndef _WIN32
    char buffer[64];
    // The socket does not block, so the loop ends once it is empty, and signals that piled up give
    // one emit.
    while (::read(signal_fds[1], buffer, sizeof buffer) > 0) {
    }
#endif
    emit session_ending();
}

}  // namespace corvane::app
