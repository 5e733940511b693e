#include "app/account_client.h"

#include "core/drive/drive_client.h"

namespace corvane::app {
namespace {

class DriveAccountClient final : public AccountClient {
public:
    explicit DriveAccountClient(const std::string& account_id) : client_(account_id) {}

    bool connected() const override { return client_.connected(); }
    std::string ensure_folder_path(const std::string& drive_path, const std::string& parent_id,
                                   std::stop_token stop) override {
        return client_.ensure_folder_path(drive_path, parent_id, stop);
    }
    std::string ensure_folder(const std::string& name, const std::string& parent_id,
                              std::stop_token stop) override {
        return client_.ensure_folder(name, parent_id, stop);
    }
    std::string upload(const std::string& local_path, const std::string& parent_id,
                       const std::optional<std::string>& existing_file_id,
                       std::stop_token stop) override {
        return client_.upload(local_path, parent_id, existing_file_id, stop);
    }
    // Forwarded, or the engine's kept sessions would be ignored and a lost
    // answer or a kill after Drive made the file would leave a second copy.
    std::string upload_with_journal(const std::string& local_path, const std::string& parent_id,
                                    const std::optional<std::string>& existing_file_id,
                                    UploadJournal& journal, std::stop_token stop) override {
        return client_.upload_with_journal(local_path, parent_id, existing_file_id, journal, stop);
    }
    std::vector<DriveFileEntry> list_files(const std::string& parent_id,
                                           std::stop_token stop) override {
        return client_.list_files(parent_id, stop);
    }

    std::string connect(const std::string& client_file_path,
                        const google::BrowserOpener& open_browser, std::stop_token stop) override {
        return client_.connect(client_file_path, open_browser, stop);
    }
    std::string connect_saved(std::stop_token stop) override { return client_.connect_saved(stop); }
    void disconnect() override { client_.disconnect(); }
    std::string ensure_root_folder(const std::string& name, std::stop_token stop) override {
        return client_.ensure_root_folder(name, stop);
    }
    std::string access_token() override { return client_.access_token(); }
    std::string project_number() const override { return client_.project_number(); }

private:
    DriveClient client_;
};

}  // namespace

std::unique_ptr<AccountClient> make_drive_account_client(const std::string& account_id) {
    return std::make_unique<DriveAccountClient>(account_id);
}

}  // namespace corvane::app
