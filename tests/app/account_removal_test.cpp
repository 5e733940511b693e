#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/main_window.h"
#include "app_test_support.h"
#include "core/sync/sync_engine.h"
#include "fake_account_client.h"
#include "scripted_dialogs.h"
#include "support/files.h"
#include "window_start.h"

using namespace corvane;
using namespace corvane::app;

namespace {

// What the test sees of the one client: whether an upload is inside Drive,
// and whether the client was destroyed meanwhile.
struct Borrowed {
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
    std::atomic<bool> uploading{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_while_uploading{false};

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_signal.notify_all();
    }
};

// A client whose upload does not give way to a stop, like a request the
// network keeps busy past the engine's stop wait.
class StubbornClient final : public testing::FakeAccountClient {
public:
    explicit StubbornClient(std::shared_ptr<Borrowed> borrowed)
        : FakeAccountClient(signed_in_account()), borrowed_(std::move(borrowed)) {}
    ~StubbornClient() override {
        if (borrowed_->uploading) borrowed_->destroyed_while_uploading = true;
        borrowed_->destroyed = true;
    }

    std::string upload(const std::string& local_path, const std::string& parent_id,
                       const std::optional<std::string>& existing, std::stop_token) override {
        borrowed_->uploading = true;
        std::unique_lock lock(borrowed_->mutex);
        borrowed_->released_signal.wait(lock, [&] { return borrowed_->released; });
        borrowed_->uploading = false;
        return FakeAccountClient::upload(local_path, parent_id, existing, {});
    }

private:
    static std::shared_ptr<testing::FakeAccount> signed_in_account() {
        auto account = std::make_shared<testing::FakeAccount>();
        account->set_saved(true, "a@example.com");
        return account;
    }

    std::shared_ptr<Borrowed> borrowed_;
};

}  // namespace

class AccountRemovalTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;

private slots:
    // Removing an account right after a stop that left its worker inside an
    // upload must not destroy the client that worker still uses.
    void a_client_outlives_the_worker_kept_past_stop() {
        const QString source = env_.path(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(source));
        testing::write_file(platform::path_from_utf8((source + "/beach.jpg").toStdString()), "x");
        config::Settings record;
        record.accounts = {config::make_account_entry(
            "a@example.com", std::string("account-a"),
            {config::make_source_entry(source.toStdString(), std::string("Photos"))}, "folder-1",
            "Backup")};
        record.sync_existing_on_start = true;
        record.continuous_sync_defaults_applied = true;
        config::save_settings(record);

        auto borrowed = std::make_shared<Borrowed>();
        auto dialogs = std::make_unique<testing::ScriptedDialogs>();
        testing::ScriptedDialogs& scripted = *dialogs;
        auto window = std::make_unique<MainWindow>(
            false, std::nullopt, std::move(dialogs),
            [borrowed](const std::string&) { return std::make_unique<StubbornClient>(borrowed); });
        testing::wait_until_started(*window);

        window->start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(window->engine().running(), 10000);
        // The scanned file is due after the settle time, then uploaded.
        QTRY_VERIFY_WITH_TIMEOUT(borrowed->uploading, 20000);
        testing::stop_and_wait(*window);  // gives up waiting for the worker
        QVERIFY(!window->engine().running());
        QVERIFY(borrowed->uploading);

        scripted.answers = {QMessageBox::Yes};
        window->remove_account();
        QTRY_VERIFY(window->settings().accounts.empty());
        QVERIFY(!borrowed->destroyed);

        borrowed->release();
        QTRY_VERIFY(!borrowed->uploading);
        window.reset();
        QVERIFY(borrowed->destroyed);
        QVERIFY(!borrowed->destroyed_while_uploading);
    }
};

QTEST_MAIN(AccountRemovalTest)
#include "account_removal_test.moc"
