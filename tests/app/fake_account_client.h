#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "app/account_client.h"

namespace corvane::testing {

using app::AccountClient;
using app::AccountClientFactory;

// What one fake account does; shared by the test and the window's client, so
// the test can change it while the window owns the client. Read from the
// monitoring-start and sync threads, hence the lock and atomics.
struct FakeAccount {
    std::atomic<bool> connected{false};
    std::atomic<int> connect_saved_calls{0};
    std::atomic<int> ensure_calls{0};
    std::atomic<int> uploads{0};
    std::atomic<bool> waiting{false};  // a Drive call waits at the gate
    // disconnect forgets the session, then fails to delete the token file.
    std::atomic<bool> disconnect_fails{false};

    void set_saved(bool works, const std::string& label) {
        std::lock_guard lock(mutex_);
        saved_works_ = works;
        saved_label_ = label;
    }
    // The n-th ensure_folder_path call (1-based) fails; 0 for none.
    void fail_ensure_call(int n) { fail_ensure_call_ = n; }

    // While closed, ensure_folder_path waits until it opens or a stop is requested.
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_open_ = true;
        }
        gate_changed_.notify_all();
    }

    std::string connect_saved() {
        ++connect_saved_calls;
        std::lock_guard lock(mutex_);
        if (!saved_works_) {
            throw std::runtime_error("No saved Google sign-in was found.");
        }
        connected = true;
        return saved_label_;
    }

    std::string ensure_folder_path(const std::string& drive_path, const std::string& parent,
                                   std::stop_token stop) {
        const int call = ++ensure_calls;
        {
            std::unique_lock lock(mutex_);
            waiting = !gate_open_;
            gate_changed_.wait(lock, stop, [&] { return gate_open_; });
            waiting = false;
        }
        if (stop.stop_requested()) {
            throw std::runtime_error("The Drive request was stopped.");
        }
        if (call == fail_ensure_call_) {
            throw std::runtime_error("Google Drive is unavailable right now.");
        }
        return parent + "/" + drive_path;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any gate_changed_;
    bool gate_open_ = true;
    bool saved_works_ = true;
    std::string saved_label_ = "Connected";
    std::atomic<int> fail_ensure_call_{0};
};

class FakeAccountClient : public AccountClient {
public:
    explicit FakeAccountClient(std::shared_ptr<FakeAccount> account)
        : account_(std::move(account)) {}

    bool connected() const override { return account_->connected; }
    std::string ensure_folder_path(const std::string& drive_path, const std::string& parent_id,
                                   std::stop_token stop) override {
        return account_->ensure_folder_path(drive_path, parent_id, stop);
    }
    std::string ensure_folder(const std::string& name, const std::string& parent_id,
                              std::stop_token) override {
        return parent_id + "/" + name;
    }
    std::string upload(const std::string&, const std::string&,
                       const std::optional<std::string>& existing, std::stop_token) override {
        ++account_->uploads;
        return existing.value_or("file-id");
    }
    std::string connect(const std::string&, const google::BrowserOpener&,
                        std::stop_token) override {
        return connect_saved();
    }
    std::string connect_saved(std::stop_token = {}) override { return account_->connect_saved(); }
    void disconnect() override {
        account_->connected = false;
        if (account_->disconnect_fails) {
            throw std::runtime_error("The saved Google sign-in could not be deleted.");
        }
    }
    std::string ensure_root_folder(const std::string& name, std::stop_token) override {
        return "root/" + name;
    }
    std::string access_token() override { return "fake-access-token"; }
    std::string project_number() const override { return {}; }

private:
    std::shared_ptr<FakeAccount> account_;
};

// Hands the window one fake client per account id, and counts how many it made.
class FakeAccounts {
public:
    // Runs for each account made on first use (for ids a test cannot know).
    std::function<void(FakeAccount&)> on_new;

    std::shared_ptr<FakeAccount> operator[](const std::string& account_id) {
        std::lock_guard lock(mutex_);
        auto& slot = accounts_[account_id];
        if (!slot) {
            slot = std::make_shared<FakeAccount>();
            if (on_new) on_new(*slot);
        }
        return slot;
    }
    int made(const std::string& account_id) {
        std::lock_guard lock(mutex_);
        return made_[account_id];
    }
    AccountClientFactory factory() {
        return [this](const std::string& account_id) {
            auto account = (*this)[account_id];
            std::lock_guard lock(mutex_);
            ++made_[account_id];
            return std::make_unique<FakeAccountClient>(std::move(account));
        };
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeAccount>> accounts_;
    std::map<std::string, int> made_;
};

}  // namespace corvane::testing
