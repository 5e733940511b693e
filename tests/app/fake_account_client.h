#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "app/account_client.h"
#include "core/base/file_stamp.h"
#include "platform/utf8_path.h"

namespace corvane::testing {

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
    // connect_saved waits at the gate too (a slow Google at start-up).
    std::atomic<bool> gate_connect_saved{false};

    void set_saved(bool works, const std::string& label) {
        std::lock_guard lock(mutex_);
        saved_works_ = works;
        saved_label_ = label;
    }
    // The n-th ensure_folder_path call (1-based) fails; 0 for none.
    void fail_ensure_call(int n) { fail_ensure_call_ = n; }

    // While closed, ensure_folder_path (and connect_saved, when gated) waits
    // until it opens or a stop is requested.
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

    std::string connect_saved(std::stop_token stop = {}) {
        ++connect_saved_calls;
        std::unique_lock lock(mutex_);
        if (gate_connect_saved) {
            waiting = !gate_open_;
            gate_changed_.wait(lock, stop, [&] { return gate_open_; });
            waiting = false;
            if (stop.stop_requested()) {
                throw std::runtime_error("The sign-in was stopped.");
            }
        }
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

    // The fake's Drive: a new file in the folder, or new content for an
    // existing one. Returns the file's id.
    std::string store_upload(const std::string& local_path, const std::string& parent,
                             const std::optional<std::string>& existing) {
        ++uploads;
        if (existing) return *existing;
        std::lock_guard lock(mutex_);
        const std::string id = "file-" + std::to_string(++files_made_);
        files_[parent].push_back(
            {id, platform::path_to_utf8(platform::path_from_utf8(local_path).filename())});
        return id;
    }
    std::vector<DriveFileEntry> files_in(const std::string& parent) {
        std::lock_guard lock(mutex_);
        const auto found = files_.find(parent);
        return found == files_.end() ? std::vector<DriveFileEntry>{} : found->second;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any gate_changed_;
    bool gate_open_ = true;
    bool saved_works_ = true;
    std::string saved_label_ = "Connected";
    std::atomic<int> fail_ensure_call_{0};
    std::map<std::string, std::vector<DriveFileEntry>> files_;
    int files_made_ = 0;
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
    std::string upload(const std::string& local_path, const std::string& parent_id,
                       const std::optional<std::string>& existing, std::stop_token) override {
        return account_->store_upload(local_path, parent_id, existing);
    }
    // A session of this fake ends within its upload call, so one that an
    // earlier attempt kept never began: it is dropped, as Drive forgets an
    // unknown session, and the new one is kept before the upload.
    std::string upload_with_journal(const std::string& local_path, const std::string& parent_id,
                                    const std::optional<std::string>& existing,
                                    UploadJournal& journal, std::stop_token stop) override {
        if (journal.kept()) journal.forget();
        journal.keep({"fake-session:" + local_path,
                      read_file_stamp(platform::path_from_utf8(local_path)).value_or(FileStamp{})});
        return upload(local_path, parent_id, existing, stop);
    }
    std::vector<DriveFileEntry> list_files(const std::string& parent_id, std::stop_token) override {
        return account_->files_in(parent_id);
    }
    std::string connect(const std::string&, const google::BrowserOpener&,
                        std::stop_token) override {
        return connect_saved();
    }
    std::string connect_saved(std::stop_token stop = {}) override {
        return account_->connect_saved(stop);
    }
    void disconnect() override {
        account_->connected = false;
        if (account_->disconnect_fails) {
            throw std::runtime_error("The saved Google sign-in could not be deleted.");
        }
    }
    std::optional<std::string> unusable_saved_sign_in() const override { return std::nullopt; }
    std::string ensure_root_folder(const std::string& name, std::stop_token) override {
        return "root/" + name;
    }
    std::string access_token(std::stop_token) override { return "fake-access-token"; }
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
