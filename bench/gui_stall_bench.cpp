// How long the window's event loop is blocked while each workflow runs with
// a slow Google: the real window and Drive client against the in-process
// emulator, with one OAuth or Drive route at a time answering only after a
// delay. A 10 ms timer measures the loop: its worst lateness during a
// workflow is that workflow's longest block. The retry row presses
// "Retry queued uploads" with a long queue instead, and the folder creation
// and the mapping's removal each forget a long upload history. Goals: no
// block over 100 ms, and the window shown within 1 s of start-up, whatever
// Google does.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dialogs.h"
#include "app/field_name.h"
#include "app/main_window.h"
#include "app/theme.h"
#include "app/workflows/accounts.h"
#include "app/workflows/destination.h"
#include "app/workflows/monitoring.h"
#include "app/workflows/updates.h"
#include "bench_app_support.h"
#include "bench_mode.h"
#include "core/base/iso_time.h"
#include "core/google/google_endpoints.h"
#include "core/google/token_store.h"
#include "core/settings/config.h"
#include "core/sync/sqlite_handle.h"
#include "emulator_sign_in.h"
#include "google_emulator.h"
#include "support/scripted_browser.h"

using namespace corvane;

namespace {

// Takes one window after another through a fixed list of workflows, one column per delayed route,
// and prints the blocks as a table. main prepares the emulator and the environment, then calls
// Round::run for each route, which seeds fresh data and presses through the workflows in an order
// where later ones build on what earlier ones left. Each press goes through step and measure,
// which post the action to the event loop and poll until a condition holds. All columns share one
// StallMeter, reset for each step, while BenchDialogs answers the window's questions so that
// nothing waits for a person.
constexpr double STALL_GOAL_MS = 100.0;
constexpr double SHOWN_GOAL_MS = 1000.0;
// Both the timer's interval and the part of each gap that counts as normal: two ticks 130 ms apart
// give a lateness of 120 ms.
constexpr int TICK_MS = 10;
constexpr const char* CLIENT_ID = "246813579-bench.apps.googleusercontent.com";
constexpr const char* CLIENT_SECRET = "bench-secret";
constexpr const char* FIRST_EMAIL = "first@example.com";
constexpr const char* SECOND_EMAIL = "second@example.com";
constexpr const char* FIRST_ID = "account-0000aaaa";

// The worst lateness of a 10 ms timer since the last reset.
class StallMeter {
public:
    StallMeter() {
        // Coarse timers, Qt's default, may stray from their interval, and that drift would be
        // counted as lateness.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(TICK_MS);
        // Lateness is taken from the previous tick's real time, not from a fixed schedule, so one
        // long block does not carry over into the ticks after it. worst_ starts at zero, so a tick
        // that comes early cannot lower it.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            worst_ = std::max(worst_, now - last_ - TICK_MS);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    // Moves the last tick to now as well as clearing the worst figure; otherwise the time since
    // that tick, such as the window's construction at start-up, would still count after the reset.
    void reset() {
        last_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        worst_ = 0;
    }
    // Counts the time since the last tick too, so a block still going on shows.
    double worst() const {
        const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        return std::max(worst_, now - last_ - TICK_MS);
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double worst_ = 0;
};

// Plays the user: every question is answered Yes, text prompts from a
// script, the sign-in page is followed as a browser would, off the GUI
// thread; boxes are only recorded, so no nested event loop runs.
class BenchDialogs : public app::Dialogs {
public:
    // Answers for get_text, used front to back; a prompt that comes when none is left gets no
    // value.
    std::deque<QString> texts;
    QString save_file_name;
    std::vector<QString> boxes;  // "title: text"
    int waits_shown = 0;

    // Destroying a std::thread that is still joinable ends the program, so the sign-in page's
    // thread is joined first.
    ~BenchDialogs() override { join_browser(); }

    void join_browser() {
        if (browser_.joinable()) browser_.join();
    }
    // The colon makes the whole title match, so a longer title with the same beginning does not
    // count. Boxes pile up over a column, so a step must wait for a title that no earlier step has
    // produced.
    bool saw(const QString& title) const {
        return std::any_of(boxes.begin(), boxes.end(),
                           [&](const QString& box) { return box.startsWith(title + ": "); });
    }

    QMessageBox::StandardButton question(QWidget*, const QString&, const QString&,
                                         QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton) override {
        return QMessageBox::Yes;
    }
    void information(QWidget*, const QString& title, const QString& text) override {
        boxes.push_back(title + QStringLiteral(": ") + text);
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        boxes.push_back(title + QStringLiteral(": ") + text);
    }
    void critical(QWidget*, const QString& title, const QString& text) override {
        boxes.push_back(title + QStringLiteral(": ") + text);
    }
    std::optional<QString> get_text(QWidget*, const QString&, const QString&,
                                    const QString&) override {
        if (texts.empty()) return std::nullopt;
        QString answer = texts.front();
        texts.pop_front();
        return answer;
    }
    std::optional<QString> get_item(QWidget*, const QString&, const QString&, const QStringList&,
                                    int) override {
        return std::nullopt;
    }
    QString get_existing_directory(QWidget*, const QString&, const QString&) override { return {}; }
    QString get_open_file_name(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    QString get_save_file_name(QWidget*, const QString&, const QString&, const QString&) override {
        return save_file_name;
    }
    bool open_url(const QUrl& url) override {
        // The picker's page is left unopened: its flow ends once it serves.
        if (url.path().startsWith(QStringLiteral("/start/"))) {
            // Assigning to a thread that is still joinable would end the program, so the previous
            // page is waited for first.
            join_browser();
            browser_ = std::thread([start = url.toString().toStdString()] {
                try {
                    testing::ScriptedBrowser().open(start);
                } catch (...) {
                    // The sign-in reports what went wrong.
                }
            });
        }
        // Pages that are not opened count as opened too, so the picker's flow goes on as if a
        // browser had come up.
        return true;
    }
    int choose(QWidget*, QMessageBox::Icon, const QString&, const QString&, const QString&,
               const std::vector<app::ChoiceButton>&, int, int escape_index) override {
        // Returns the caller's own escape button, as if the box had been dismissed without a
        // choice.
        return escape_index;
    }
    void notify(QSystemTrayIcon*, const QString&, const QString&) override {}

    class Notice : public app::WaitNotice {};
    std::unique_ptr<app::WaitNotice> show_wait(QWidget*, const QString&, const QString&,
                                               std::function<void()>) override {
        ++waits_shown;
        return std::make_unique<Notice>();
    }

private:
    std::thread browser_;
};

// Runs the event loop until `done` holds; false after `limit_ms`.
bool run_until(const std::function<bool()>& done, int limit_ms) {
    // processEvents returns as soon as nothing is pending, so this loop spins rather than sleeps,
    // and the 5 ms bound brings `done` round often. The limit is tested only between batches, so a
    // handler that blocks can overrun it.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// After `pause_ms`, runs `action` from the event loop (so the meter sees it
// as a block) and waits until `done`; the worst block, or a negative figure
// on a time-out.
double measure(StallMeter& meter, int pause_ms, const std::function<void()>& action,
               const std::function<bool()>& done, int limit_ms) {
    // A condition that is never met turns run_until into a plain wait that keeps events flowing,
    // so leftovers of the previous step can run before the meter is reset.
    run_until([] { return false; }, pause_ms);
    meter.reset();
    bool acted = false;
    QTimer::singleShot(0, [&] {
        action();
        acted = true;
    });
    // `acted` keeps a condition that already holds, such as an idle window, from ending the step
    // before the action has run.
    const bool finished = run_until([&] { return acted && done(); }, limit_ms);
    // One more turn, so what `done` followed is over too.
    QCoreApplication::processEvents();
    const double worst = meter.worst();
    // With the variable set, a time-out prints the application's log to stderr, to show how far
    // the workflow got.
    if (!finished && qEnvironmentVariableIsSet("GUI_STALL_DEBUG")) {
        QFile log(QString::fromStdString(config::log_path()));
        if (log.open(QIODevice::ReadOnly)) std::fprintf(stderr, "%s\n", log.readAll().constData());
    }
    // The sign carries the time-out: a step whose longest block was 250 ms returns 250 if it
    // finished and -250 if it did not. Readers of the figure have to use its absolute value as the
    // time.
    return finished ? worst : -worst;
}

// A null method and path stand for the column without a delay; run() then injects no fault and
// keeps the short pause.
struct Route {
    const char* label;  // the column heading
    const char* method;
    const char* path;
};

// One route's results. The rows must come in the same number and order for each route, because
// main lines the columns up by index and takes the row names from the first one.
struct Column {
    std::string label;
    // Stays 0 until the window is first seen exposed; run() relies on that to record the time just
    // once.
    double shown_ms = 0;
    std::vector<std::pair<std::string, double>> rows;
};

// Holds what the columns share: the emulator, the meter, the scratch folder and the limits. run()
// ends with its window destroyed and the faults cleared, so the next call can seed from the start.
class Round {
public:
    Round(emulator::GoogleEmulator& google, StallMeter& meter, const QString& scratch, int limit_ms,
          int token_lifetime_s)
        : google_(google),
          meter_(meter),
          scratch_(scratch),
          limit_ms_(limit_ms),
          token_lifetime_s_(token_lifetime_s) {}

    Column run(const Route& route, int delay_ms) {
        Column column;
        // With a slow token route, each workflow waits for the access token
        // to count as expired first, so that it renews it.
        pause_ms_ = route.path != nullptr && std::string(route.path) == "/token"
                        ? (token_lifetime_s_ - static_cast<int>(EXPIRY_MARGIN.count())) * 1000 + 100
                        : 100;
        column.label = route.label;
        // Seeding signs in to the emulator itself, so it comes before the fault is injected;
        // otherwise the setup could meet the delay too.
        seed();
        if (route.method != nullptr) {
            emulator::Fault slow;
            slow.method = route.method;
            slow.path = route.path;
            slow.count = 1'000'000;
            slow.delay_ms = delay_ms;
            google_.inject_fault(slow);
        }

        auto owned = std::make_unique<BenchDialogs>();
        // Ownership moves into the window below, so this reference is good only while the window
        // lives; nothing after window.reset() may use it.
        BenchDialogs& dialogs = *owned;
        std::unique_ptr<app::MainWindow> window;
        QElapsedTimer since_start;
        // Start-up: the window built and shown (its own row, against the 1 s
        // goal), then the loop while the sign-in is restored and monitoring
        // starts by itself.
        const double startup = step(
            [&] {
                since_start.start();
                window = std::make_unique<app::MainWindow>(false, std::nullopt, std::move(owned));
                window->show();
                // Drops the time taken to build and show the window, which shown_ms covers, so
                // this row holds only the blocks that follow.
                meter_.reset();
            },
            [&] {
                if (!window) return false;
                // A window counts as shown when the window system exposes it, which can be later
                // than the return of show(). The test runs between event batches.
                if (column.shown_ms == 0 && window->windowHandle() != nullptr &&
                    window->windowHandle()->isExposed()) {
                    column.shown_ms = static_cast<double>(since_start.nsecsElapsed()) / 1e6;
                }
                // An idle window alone could be seen before the automatic start, so the engine has
                // to be running as well.
                return column.shown_ms > 0 && idle(*window) && window->engine().running();
            });
        column.rows.emplace_back("start-up, restore, automatic start", startup);
        app::MainWindow& w = *window;

        column.rows.emplace_back("Stop monitoring", stop_monitoring(w));

        // The next sign-in is made as the second account, so that the account count awaited below
        // can reach 2.
        google_.set_identity(SECOND_EMAIL, "Second");
        column.rows.emplace_back(
            "Add Google account",
            step([&] { w.add_account(); },
                 [&] { return w.settings().accounts.size() == 2 && idle(w); }));
        // The browser thread is joined between steps, where waiting for it does not count as a
        // block.
        dialogs.join_browser();

        column.rows.emplace_back(
            "Reconnect selected",
            step([&] { w.reconnect_account(); },
                 [&] { return idle(w) && log_has("Reconnected Google account") >= 1; }));
        dialogs.join_browser();

        column.rows.emplace_back(
            "Choose Drive folder",
            step([&] { w.choose_destination(); },
                 [&] {
                     return idle(w) &&
                            (w.destination().picker_session() != nullptr ||
                             dialogs.saw(QStringLiteral("Unable to open Google folder picker")));
                 }));
        // No browser opens the picker's page to finish its session, so it is ended here, before
        // the next step begins.
        w.destination().stop_picker();

        // A new destination forgets the account's whole history.
        const int history_rows = bench::sized(100'000, 10'000);
        // Seeded under the account that is active now, because that is the one whose destination
        // the next step replaces. The paths lie outside the source folder.
        seed_history(w.settings().active_account_id, scratch_.toStdString() + "/history",
                     history_rows);
        // Queued before the press, since get_text would otherwise have no answer to give
        // create_destination.
        dialogs.texts.push_back(QStringLiteral("Bench destination"));
        column.rows.emplace_back(
            "Create Drive folder, " + std::to_string(history_rows) + " history rows",
            step([&] { w.create_destination(); },
                 [&] {
                     return idle(w) &&
                            (dialogs.saw(QStringLiteral("Drive folder created")) ||
                             dialogs.saw(QStringLiteral("Unable to create Drive folder")));
                 }));

        column.rows.emplace_back(
            "Start monitoring",
            step([&] { w.start_monitoring(); }, [&] { return w.engine().running() && idle(w); }));
        // Only the pause of pause_ms_ lies between the start above and this stop, so uploads may
        // still be under way.
        column.rows.emplace_back("Stop monitoring, uploads running", stop_monitoring(w));

        dialogs.save_file_name = QDir(scratch_).filePath(QStringLiteral("bundle.zip"));
        column.rows.emplace_back(
            "Export support bundle",
            step([&] { w.export_support_bundle(); },
                 [&] {
                     // Success and failure both end the step, as in the folder steps above: the
                     // bench times the loop and does not judge the outcome, so a failed export
                     // still gives a figure.
                     return idle(w) && (dialogs.saw(QStringLiteral("Support bundle exported")) ||
                                        dialogs.saw(QStringLiteral("Export failed")));
                 }));

        column.rows.emplace_back(
            "Disconnect selected",
            step([&] { w.disconnect_drive(); },
                 [&] { return idle(w) && log_has("Google Drive disconnected for") >= 1; }));
        // Two accounts exist since the sign-in step, so a count of 1 shows that the removal went
        // through.
        column.rows.emplace_back(
            "Remove selected", step([&] { w.remove_account(); },
                                    [&] { return idle(w) && w.settings().accounts.size() == 1; }));

        // The mapping's files' history goes with it.
        seed_history(FIRST_ID, source_folder(), history_rows);
        // Stands in for the user's click on the mapping's row before the removal.
        select_first_mapping(w);
        column.rows.emplace_back(
            "Remove source folder, " + std::to_string(history_rows) + " history rows",
            step([&] { w.remove_source(); },
                 [&] { return idle(w) && log_has("Removed source folder for") >= 1; }));

        column.rows.emplace_back("Check for updates",
                                 step([&] { w.check_for_updates(true); },
                                      [&] { return !w.updates().update_busy() && idle(w); }));

        // A long queue, due later: the press rereads and rewrites all of it.
        const int retry_rows = bench::sized(100'000, 10'000);
        {
            std::vector<QueueEntry> queued;
            const double later = static_cast<double>(std::time(nullptr)) + 3600;
            for (int i = 0; i < retry_rows; ++i) {
                queued.push_back(
                    {FIRST_ID,
                     scratch_.toStdString() + "/queued/file-" + std::to_string(i) + ".txt", later});
            }
            // Filled outside the step, so the bench's own insert is not part of the measured
            // block.
            w.engine().database()->enqueue_all(queued);
        }
        column.rows.emplace_back(
            "Retry queued uploads, " + std::to_string(retry_rows) + " rows",
            step([&] { w.monitoring().retry_queued_uploads(); },
                 [&] { return !w.monitoring().retry_in_progress() && idle(w); }));

        // Comes last, since the workflows above need the local data. It waits for the window to
        // allow its exit, not for it to become idle.
        column.rows.emplace_back("Reset local data", step([&] { w.reset_local_data(); },
                                                          [&] { return w.exit_allowed(); }));
        // The window has to be gone before the next run() wipes and reseeds the data folder.
        window.reset();
        google_.clear_faults();
        return column;
    }

private:
    double step(const std::function<void()>& action, const std::function<bool()>& done) {
        return measure(meter_, pause_ms_, action, done, limit_ms_);
    }
    static bool idle(app::MainWindow& window) { return !window.work_in_progress(); }
    // Counts matches in the whole log, so a step that waits for one needs a text that was not
    // there before it. A log that cannot be opened gives 0, which keeps the step waiting. Callers
    // test idle() first, because the read runs between event batches and its time would show as
    // lateness.
    static int log_has(const char* text) {
        QFile log(QString::fromStdString(config::log_path()));
        if (!log.open(QIODevice::ReadOnly)) return 0;
        return static_cast<int>(log.readAll().count(text));
    }
    // Waits for the engine to halt and for the setting to be off, so the row ends only when both
    // have happened.
    double stop_monitoring(app::MainWindow& w) {
        return step([&] { w.stop_monitoring(); },
                    [&] { return !w.engine().running() && !w.settings().monitoring_enabled; });
    }

    QString source_folder_q() const { return QDir(scratch_).filePath(QStringLiteral("source")); }
    std::string source_folder() const { return source_folder_q().toStdString(); }

    // `rows` uploaded files of the account beneath `folder` in the file map,
    // written in one statement on a connection of the bench's own.
    static void seed_history(const std::string& account_id, const std::string& folder, int rows) {
        SqliteConnection db(config::database_path());
        // The window may hold a lock on the same database, so the insert waits up to 5 s for it
        // instead of failing at once.
        db.set_busy_timeout(5000);
        // The recursive query counts from 1 to ?3, so 10,000 rows give old/file-1.txt to
        // old/file-10000.txt beneath the folder. A single statement is a single transaction, far
        // quicker than a commit per row, and OR REPLACE overwrites a row whose key already exists.
        StatementUse insert(db.statement(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) "
            "INSERT OR REPLACE INTO file_map (account_id, local_path, drive_file_id, "
            "modified_time, size) SELECT ?1, ?2 || '/old/file-' || i || '.txt', 'drive-' || i, "
            "1.0, 10 FROM n"));
        insert->bind(1, account_id).bind(2, folder).bind(3, rows).run();
    }

    // Picks the table by its field-name property, so the window's other tables keep their
    // selection.
    static void select_first_mapping(app::MainWindow& window) {
        for (auto* table : window.findChildren<QTableWidget*>()) {
            if (table->property(app::FIELD_NAME_PROPERTY).toString() ==
                QLatin1String("source_table")) {
                table->selectRow(0);
            }
        }
    }

    // A fresh data folder: one account with its sign-in, destination and a
    // folder of a few files, monitoring left on at the last exit.
    void seed() {
        QDir(QString::fromStdString(config::app_dir())).removeRecursively();
        config::reset_app_paths_for_tests();
        google_.reset();
        // Set after reset() and before the sign-in below, so that the credentials saved for
        // FIRST_ID are obtained as the first account.
        google_.set_identity(FIRST_EMAIL, "First");
        const std::string destination = google_.add_folder("Bench backups");

        const QString source = source_folder_q();
        QDir(source).removeRecursively();
        QDir().mkpath(source + QStringLiteral("/sub"));
        // Four small files of 1000 to 1003 bytes, enough to give monitoring something to upload.
        for (int i = 0; i < 4; ++i) {
            QFile file(QDir(source).filePath(QStringLiteral("sub/file-%1.txt").arg(i)));
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(1000 + i, 'x'));
        }

        config::Settings record;
        record.accounts.push_back(config::make_account_entry(
            FIRST_EMAIL, std::string(FIRST_ID),
            {config::make_source_entry(source.toStdString(), "Documents")}, destination,
            "Bench backups"));
        record.active_account_id = FIRST_ID;
        // Lets the new window start monitoring by itself, which the start-up step waits for.
        record.monitoring_enabled = true;
        record.continuous_sync_defaults_applied = true;
        // Keeps an automatic check from running into another workflow's figure; the update row
        // starts its check itself.
        record.auto_check_updates = false;
        record.picker_api_key = "bench-key";
        record.google_project_number = "246813579";
        config::save_settings(record);
        // Stale, so the restore renews it.
        Credentials saved =
            testing::emulator_sign_in(google_.base_url(), {CLIENT_ID, CLIENT_SECRET});
        saved.expiry = utc_now() - std::chrono::hours(1);
        write_token_file(config::token_path_for(FIRST_ID), saved);
    }

    emulator::GoogleEmulator& google_;
    StallMeter& meter_;
    QString scratch_;
    int limit_ms_;
    int token_lifetime_s_;
    // Time to let pass before each action. For the token route with a 3000 ms delay the lifetime
    // is the margin plus 5 s, so the wait is 5 * 1000 + 100 = 5100 ms; other columns wait 100 ms.
    int pause_ms_ = 100;
};

QString cell(double ms) {
    // A time-out shows the longest block seen until then: -250 becomes "t/o 250".
    if (ms < 0) return QStringLiteral("t/o %1").arg(-ms, 0, 'f', 0);
    return QString::number(ms, 'f', 0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = bench::quick();
    // Set up before HOME is read below, and declared before the application and the emulator so
    // that it is destroyed after them.
    bench::ScratchUserFolders folders;
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(app::build_app_stylesheet());
    // Each column destroys its window and builds another, so closing the last one must not quit
    // the application.
    QApplication::setQuitOnLastWindowClosed(false);

    const int delay_ms = quick ? 300 : 3000;
    emulator::GoogleEmulator::Options options;
    // An access token counts as expired a second after it came, even when
    // it came late, so a slow token route shows in every workflow.
    const int token_lifetime_s = static_cast<int>(EXPIRY_MARGIN.count()) + delay_ms / 1000 + 2;
    // The division above drops fractions: 3000 ms adds 3 s and the quick run's 300 ms adds none,
    // so tokens last 5 s or 2 s beyond the margin.
    options.access_token_lifetime_seconds = token_lifetime_s;
    emulator::GoogleEmulator google(options);
    google.start();
    // The Drive client learns the emulator's address from the environment, so this has to be set
    // after start() and before the first window is built.
    qputenv(google::ENDPOINT_OVERRIDE_VARIABLE.data(), google.base_url().c_str());
    // Points the update check at this machine, so the row does not depend on an outside server.
    qputenv("CORVANE_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/updates/corvane.json");
    const QString scratch = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("bench"));
    QDir().mkpath(scratch);
    const QString client_file = QDir(scratch).filePath(QStringLiteral("client.json"));
    {
        // The enclosing braces close the file, so its content is written out before a window reads
        // it.
        QFile file(client_file);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(nlohmann::json{
            {"installed", {{"client_id", CLIENT_ID}, {"client_secret", CLIENT_SECRET}}}}
                                                 .dump()));
    }
    qputenv(app::AccountsWorkflow::CLIENT_FILE_VARIABLE, client_file.toUtf8());

    std::vector<Route> routes = {
        {"none", nullptr, nullptr},
        {"POST /token", "POST", "/token"},
        {"GET about", "GET", "/drive/v3/about"},
        {"GET files", "GET", "/drive/v3/files"},
        {"POST files", "POST", "/drive/v3/files"},
        {"upload start", "POST", "/upload/drive/v3/files"},
        {"upload PUT", "PUT", "/upload/drive/v3/files"},
        {"consent", "GET", "/o/oauth2/auth"},
    };
    // The quick run only shows that every workflow still ends.
    if (quick) routes = {routes[0], routes[2]};
    // "--route=GET about" measures only that column (and the one without delay).
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--route=", 0) == 0) {
            const std::string wanted = argument.substr(8);
            // The route without a method is kept whatever was asked for, which gives a reference
            // column and ensures that columns.front() exists below. An unknown label leaves only
            // that column.
            std::erase_if(routes, [&](const Route& route) {
                return route.method != nullptr && wanted != route.label;
            });
        }
    }

    // Created after the QApplication, whose event loop drives its timer, and on the GUI thread,
    // the one it measures.
    StallMeter meter;
    Round round(google, meter, scratch, quick ? 30'000 : 120'000, token_lifetime_s);
    std::vector<Column> columns;
    // Progress goes to stderr, so stdout holds only the report.
    for (const Route& route : routes) {
        std::fprintf(stderr, "delaying %s by %d ms...\n", route.label, delay_ms);
        columns.push_back(round.run(route, route.method ? delay_ms : 0));
    }

    std::printf(
        "gui_stall_bench: longest event-loop block in ms per workflow, while one route\n"
        "answers %d ms late (goal: no block over %.0f ms; t/o = did not finish)%s\n",
        delay_ms, STALL_GOAL_MS, quick ? " [quick]" : "");
    std::printf("%-42s", "workflow \\ delayed route");
    for (const Column& column : columns) std::printf(" %12s", column.label.c_str());
    std::printf("\n");
    double worst = 0;
    bool timed_out = false;
    std::vector<std::string> over_goal;
    // The index is used on each column without a bounds test, which works because run() adds the
    // same rows for each route.
    for (std::size_t row = 0; row < columns.front().rows.size(); ++row) {
        std::printf("%-42s", columns.front().rows[row].first.c_str());
        for (const Column& column : columns) {
            const double ms = column.rows[row].second;
            // The absolute value lets a timed-out step's block count towards the worst figure and
            // the goal as well.
            worst = std::max(worst, std::abs(ms));
            timed_out = timed_out || ms < 0;
            if (std::abs(ms) > STALL_GOAL_MS) {
                over_goal.push_back(columns.front().rows[row].first + " (" + column.label + ")");
            }
            std::printf(" %12s", qPrintable(cell(ms)));
        }
        std::printf("\n");
    }
    double slowest_shown = 0;
    std::printf("%-42s", "window shown after start (ms)");
    for (const Column& column : columns) {
        slowest_shown = std::max(slowest_shown, column.shown_ms);
        std::printf(" %12.0f", column.shown_ms);
    }
    std::printf("\n");
    // The ratios read as shares of the goal: a worst block of 130 ms prints as 1.30.
    std::printf(
        "worst block %.0f ms (%.2f of the %.0f ms goal); window shown within %.0f ms "
        "(%.2f of the %.0f ms goal)%s\n",
        worst, worst / STALL_GOAL_MS, STALL_GOAL_MS, slowest_shown, slowest_shown / SHOWN_GOAL_MS,
        SHOWN_GOAL_MS, timed_out ? "; some workflows did not finish" : "");
    for (const std::string& cell : over_goal) std::printf("over the goal: %s\n", cell.c_str());
    // Only a time-out makes the run fail; blocks over the goal are listed but leave the exit code
    // at 0.
    return timed_out ? 1 : 0;
}
