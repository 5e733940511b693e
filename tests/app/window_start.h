#pragma once

#include <QtTest>

#include "app/main_window.h"
#include "app/workflows/accounts.h"
#include "app/workflows/monitoring.h"

namespace corvane::testing {

// Waits until the window's start-up restore of the saved sign-ins, which
// runs on a thread of its own, has ended; stops the test program when it
// does not end within ten seconds.
inline void wait_until_started(app::MainWindow& window) {
    if (!QTest::qWaitFor([&] { return !window.accounts().restore_in_progress(); }, 10000)) {
        qFatal("the window's start-up restore did not end");
    }
}

// Stops monitoring and waits for the stop, which waits for the engine's
// threads on a thread of its own.
inline void stop_and_wait(app::MainWindow& window) {
    window.stop_monitoring();
    if (!QTest::qWaitFor([&] { return !window.monitoring().stopping(); }, 10000)) {
        qFatal("the stop of monitoring did not end");
    }
}

}  // namespace corvane::testing
