/*
 * Checks how the app's inputs turn into button states, status texts and an opening window size,
 * with no application object, window or event loop. A slot ending in _data fills a table, and Qt
 * Test then runs the slot of the same name once for each row. Rows for compute_status_view start
 * from inputs() or from a copy of an earlier row with a condition added, so comparing two expected
 * values shows what that condition changes. The sizes from initial_window_size are checked the
 * same way, apart from the case with no screen, which has a slot of its own.
 */
#include <QtTest>

#include "app/status_view.h"
#include "app/window_size.h"

using corvane::app::compute_status_view;
using corvane::app::initial_window_size;
using corvane::app::StatusInputs;

// Lets StatusInputs travel in a QVariant, which is how addColumn and QFETCH carry a row's values.
// The macro specialises a Qt template, so it stays at global scope and ahead of the first use.
Q_DECLARE_METATYPE(StatusInputs)

namespace {

// Fields not set here keep the defaults of StatusInputs. The tables count on those being neutral:
// a row that sets no configured count expects "0 account(s) configured".
StatusInputs inputs(bool running, bool preparing, std::int64_t queued = 0) {
    StatusInputs in;
    in.running = running;
    in.preparing = preparing;
    in.queued = queued;
    return in;
}

// The enabled states in one text, so a table row reads like the window:
// start stop retry selector prefs add-account account connected selection update.
QString enabled_flags(const corvane::app::StatusView& v) {
    QString flags;
    // The order of this list gives each digit its meaning, so moving an entry means rewriting the
    // expected texts. For example, "1000110001" has start, preferences, add-account and update on
    // and the other six off. export_enabled is not part of the text; enabled_states() checks it
    // separately.
    for (bool on : {v.start_enabled, v.stop_enabled, v.retry_enabled, v.account_selector_enabled,
                    v.preferences_enabled, v.add_account_enabled, v.account_actions_enabled,
                    v.connected_actions_enabled, v.selection_actions_enabled, v.update_enabled}) {
        flags += on ? QLatin1Char('1') : QLatin1Char('0');
    }
    return flags;
}

}  // namespace

class StatusViewTest : public QObject {
    Q_OBJECT
private slots:
    void enabled_states_data() {
        QTest::addColumn<StatusInputs>("in");
        QTest::addColumn<QString>("flags");

        //                                               ssrspaacsu
        QTest::newRow("no accounts, stopped") << inputs(false, false) << "1000110001";

        // A saved account adds the selector and the account actions to the row before, while the
        // connected actions stay off until there is a connection.
        auto saved_not_signed_in = inputs(false, false);
        saved_not_signed_in.has_account = true;
        QTest::newRow("saved account, signed out") << saved_not_signed_in << "1001111001";

        // The base for most rows below. Everything but stop is on, so a 0 in a row copied from it
        // comes from the condition that row adds.
        auto connected_with_row = saved_not_signed_in;
        connected_with_row.connected = true;
        connected_with_row.has_selection = true;
        connected_with_row.queued = 2;
        QTest::newRow("connected, row selected, queued") << connected_with_row << "1011111111";

        // Start gives way to stop, and the actions on accounts, connection and selection go off,
        // while retry, the selector and preferences stay usable.
        auto running = connected_with_row;
        running.running = true;
        QTest::newRow("running locks setup") << running << "0111100001";

        auto preparing = connected_with_row;
        preparing.preparing = true;
        QTest::newRow("preparing locks everything") << preparing << "0000000000";

        // Stop is the one control left: preparing still blocks the rest, but an engine that
        // already runs can be stopped.
        auto preparing_and_running = preparing;
        preparing_and_running.running = true;
        QTest::newRow("engine running at the end of a start")
            << preparing_and_running << "0100000000";

        // Connection and selection count only together with an account, so this row expects the
        // same flags as the one with no accounts at all.
        auto selection_without_account = inputs(false, false);
        selection_without_account.has_selection = true;
        selection_without_account.connected = true;
        QTest::newRow("selection needs an account") << selection_without_account << "1000110001";

        // The single queued file is what turns retry on here, compared with the first row. The
        // busy update turns off its own button and leaves start, preferences and add-account
        // alone.
        auto busy = inputs(false, false, 1);
        busy.update_busy = true;
        QTest::newRow("update busy") << busy << "1010110000";

        // Work on threads of its own holds back what would conflict with it.
        auto account_step = connected_with_row;
        // Start, add-account, account and connected actions go off against the base row, but the
        // selection actions stay on, unlike during a history clear.
        account_step.account_work = true;
        QTest::newRow("an account step holds the clients") << account_step << "0011100011";
        // Differs from the running row in stop alone, so a stop already under way cannot be asked
        // for again.
        auto stopping = running;
        stopping.stopping = true;
        QTest::newRow("a stop in progress") << stopping << "0011100001";
        auto clearing = connected_with_row;
        clearing.clearing_history = true;
        QTest::newRow("a history clear holds the setup") << clearing << "0011100001";
        auto exporting = connected_with_row;
        exporting.exporting = true;
        QTest::newRow("an export only holds itself") << exporting << "1011111111";
    }

    void enabled_states() {
        QFETCH(StatusInputs, in);
        QFETCH(QString, flags);
        QCOMPARE(enabled_flags(compute_status_view(in)), flags);
        // Compared in each row, so the export state is shown to follow the exporting field alone,
        // even while preparing turns off all ten flags.
        QCOMPARE(compute_status_view(in).export_enabled, !in.exporting);
    }

    void texts_data() {
        QTest::addColumn<StatusInputs>("in");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("update_button");
        QTest::addColumn<QString>("tray_update");
        QTest::addColumn<bool>("green_pill");
        QTest::addColumn<bool>("green_badge");
        QTest::addColumn<bool>("warning");

        QTest::newRow("stopped, nothing") << inputs(false, false)
                                          << "Status: Stopped | 0 account(s) configured | 0 "
                                             "file(s) queued"
                                          << "Corvane by Palisor: stopped | 0 queued"
                                          << "Check for updates"
                                          << "Check for updates" << false << false << false;

        auto preparing = inputs(false, true);
        preparing.stage = "Preparing monitoring...";
        preparing.configured = 1;
        QTest::newRow("preparing with stage")
            << preparing << "Status: Preparing | 1 account(s) configured | 0 file(s) queued"
            << "Corvane by Palisor: preparing | 0 queued | Preparing monitoring..."
            << "Check for updates"
            << "Check for updates" << false << true << false;

        // The stage is set but expected nowhere: it reaches the tooltip only while preparing. The
        // pending version appears in the tooltip and replaces both update texts.
        auto running_stage_hidden = inputs(true, false, 3);
        running_stage_hidden.stage = "Scanning";
        running_stage_hidden.configured = 2;
        running_stage_hidden.pending_version = "1.2.0";
        QTest::newRow("running with an update")
            << running_stage_hidden
            << "Status: Running | 2 account(s) configured | 3 file(s) queued"
            << "Corvane by Palisor: running | 3 queued | Update 1.2.0 available"
            << "Install update (1.2.0)"
            << "Install update (1.2.0)" << true << true << false;

        // Preparing decides the wording and keeps the pill from going green, although the badge is
        // green in both states.
        auto preparing_over_running = inputs(true, true);
        QTest::newRow("preparing wins over running")
            << preparing_over_running
            << "Status: Preparing | 0 account(s) configured | 0 file(s) queued"
            << "Corvane by Palisor: preparing | 0 queued"
            << "Check for updates"
            << "Check for updates" << false << true << false;

        // Busy replaces the two update texts only; the tooltip goes on naming the pending version.
        auto busy_with_pending = inputs(false, false);
        busy_with_pending.update_busy = true;
        busy_with_pending.pending_version = "2.0";
        QTest::newRow("busy beats pending")
            << busy_with_pending << "Status: Stopped | 0 account(s) configured | 0 file(s) queued"
            << "Corvane by Palisor: stopped | 0 queued | Update 2.0 available"
            << "Working..."
            << "Updates working..." << false << false << false;

        // Failing uploads are counted, and turn only a running pill amber.
        auto failing = inputs(true, false, 5);
        // Retrying files are shown beside the queue count and not added to it: 5 queued with 2
        // retrying stays "5 queued, 2 retrying". The warning needs a running engine that is not
        // preparing, as the two rows after this one show.
        failing.retrying = 2;
        failing.configured = 1;
        QTest::newRow("running with failing uploads")
            << failing << "Status: Running | 1 account(s) configured | 5 file(s) queued, 2 retrying"
            << "Corvane by Palisor: running | 5 queued, 2 retrying"
            << "Check for updates"
            << "Check for updates" << true << true << true;
        auto failing_stopped = inputs(false, false, 5);
        failing_stopped.retrying = 5;
        QTest::newRow("stopped with failed uploads")
            << failing_stopped
            << "Status: Stopped | 0 account(s) configured | 5 file(s) queued, 5 retrying"
            << "Corvane by Palisor: stopped | 5 queued, 5 retrying"
            << "Check for updates"
            << "Check for updates" << false << false << false;
        auto failing_preparing = inputs(true, true, 1);
        failing_preparing.retrying = 1;
        QTest::newRow("preparing with failed uploads")
            << failing_preparing
            << "Status: Preparing | 0 account(s) configured | 1 file(s) queued, 1 retrying"
            << "Corvane by Palisor: preparing | 1 queued, 1 retrying"
            << "Check for updates"
            << "Check for updates" << false << true << false;
    }

    void texts() {
        QFETCH(StatusInputs, in);
        QFETCH(QString, status);
        QFETCH(QString, tooltip);
        QFETCH(QString, update_button);
        QFETCH(QString, tray_update);
        QFETCH(bool, green_pill);
        QFETCH(bool, green_badge);
        QFETCH(bool, warning);

        const auto view = compute_status_view(in);
        QCOMPARE(QString::fromStdString(view.status_text), status);
        QCOMPARE(QString::fromStdString(view.tooltip), tooltip);
        QCOMPARE(QString::fromStdString(view.update_button_text), update_button);
        QCOMPARE(QString::fromStdString(view.tray_update_text), tray_update);
        QCOMPARE(view.green_pill, green_pill);
        QCOMPARE(view.green_badge, green_badge);
        QCOMPARE(view.warning, warning);
    }

    void window_size_data() {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("expected");
        // The expected sizes fit 72% of the width and 78% of the height, kept within 1100 to 1280
        // and 760 to 860, and then cut to the screen. Here 1920 gives 1382, capped at 1280, and
        // 1040 gives 811.2, cut to 811.
        QTest::newRow("full hd") << QSize(1920, 1040) << QSize(1280, 811);
        // 72% of 1536 is 1105.92, which rounding would make 1106. The height, about 642, is raised
        // to the floor of 760.
        QTest::newRow("truncated, not rounded") << QSize(1536, 824) << QSize(1105, 760);
        QTest::newRow("large screen capped") << QSize(2560, 1400) << QSize(1280, 860);
        // The screen has the last word over the floor: the height is raised to 760 and then cut to
        // the 728 available.
        QTest::newRow("floor meets short screen") << QSize(1366, 728) << QSize(1100, 728);
        QTest::newRow("floor yields to width") << QSize(1024, 728) << QSize(1024, 728);
        QTest::newRow("below minimum height") << QSize(1280, 680) << QSize(1100, 680);
    }

    void window_size() {
        QFETCH(QSize, available);
        QFETCH(QSize, expected);
        QCOMPARE(initial_window_size(available), expected);
    }

    // With no screen to measure, a fixed size is used, which is neither the floor nor the cap of
    // the table above.
    void window_size_without_screen() {
        QCOMPARE(initial_window_size(std::nullopt), QSize(1180, 780));
    }
};

QTEST_APPLESS_MAIN(StatusViewTest)
#include "status_view_test.moc"
