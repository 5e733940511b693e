#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/drive/account_client.h"
#include "core/drive/drive_upload.h"
#include "core/google/google_sign_in.h"
#include "core/google/token_store.h"
#include "core/net/http_client.h"

namespace corvane {

// An HTTP error answer from Drive other than a 401 (that one is a
// google::RefreshRejectedError). The message names the status and Google's
// own message, never a token.
class DriveRequestError : public std::runtime_error {
public:
    DriveRequestError(int status, std::string reason, const std::string& message)
        : std::runtime_error(message), status_(status), reason_(std::move(reason)) {}
    int status() const { return status_; }
    // The first error reason Google gave ("notFound", "userRateLimitExceeded"), or "".
    const std::string& reason() const { return reason_; }

private:
    int status_;
    std::string reason_;
};

struct DriveClientOptions {
    // Token expiry and the waits between attempts; empty: the system clock.
    std::shared_ptr<Clock> clock;
    // Resumable upload chunk size; rounded down to a multiple of 256 KiB.
    std::uint64_t chunk_size = 8 * 1024 * 1024;
    // How long a browser sign-in may take before it is given up.
    std::chrono::milliseconds sign_in_timeout = std::chrono::minutes(5);
    http::Options http;
};

// One Google account's connection to Drive, and its sign-in.
class DriveClient : public AccountClient, private UploadTransport {
public:
    static constexpr int MAX_REQUEST_ATTEMPTS = 3;
    static constexpr const char* FOLDER_MIME_TYPE = "application/vnd.google-apps.folder";
    // The label of a sign-in whose identity could not be read.
    static constexpr const char* CONNECTED_LABEL = "Connected";
    static const std::vector<std::string>& SCOPES();

    explicit DriveClient(std::string account_id, DriveClientOptions options = {});
    ~DriveClient() override;
    DriveClient(const DriveClient&) = delete;
    DriveClient& operator=(const DriveClient&) = delete;

    const std::string& account_id() const { return account_id_; }

    // Drive side.
    bool connected() const override;
    std::string ensure_folder(const std::string& name, const std::string& parent_id,
                              std::stop_token stop = {}) override;
    std::string ensure_folder_path(const std::string& drive_path, const std::string& parent_id,
                                   std::stop_token stop = {}) override;
    std::string ensure_root_folder(const std::string& name, std::stop_token stop = {}) override;
    std::string upload(const std::string& local_path, const std::string& parent_id,
                       const std::optional<std::string>& existing_file_id,
                       std::stop_token stop = {}) override;
    std::string upload_with_journal(const std::string& local_path, const std::string& parent_id,
                                    const std::optional<std::string>& existing_file_id,
                                    UploadJournal& journal, std::stop_token stop = {}) override;
    std::vector<DriveFileEntry> list_files(const std::string& parent_id,
                                           std::stop_token stop = {}) override;

    // Sign-in side. `open_browser` shows the consent page (the desktop's
    // default browser in the program); `stop` cancels a waiting sign-in.
    std::string connect(const std::string& client_file_path,
                        const google::BrowserOpener& open_browser,
                        std::stop_token stop = {}) override;
    std::string connect_saved(std::stop_token stop = {}) override;
    void disconnect() override;
    // The current access token, renewed first when it has expired.
    std::string access_token(std::stop_token stop = {}) override;
    std::string project_number() const override;
    // Why the last `connect` could not use the saved sign-in file it found
    // (it could not be read) and signed in through the browser instead.
    std::optional<std::string> unusable_saved_sign_in() const override;

    // A copy of the current credentials, if any.
    std::optional<Credentials> credentials() const;

    // Internals, public for the tests that pin their rules.
    // Connects with the credentials and reads the label; when Google
    // refuses them, throws google::RefreshRejectedError and stays unconnected.
    std::string _build_service(const Credentials& credentials, std::stop_token stop = {});
    static bool _is_transient_error(const std::exception& error);
    nlohmann::json _execute(const std::function<nlohmann::json()>& request,
                            std::stop_token stop = {});
    std::string _stored_token_path() const;
    void _save_credentials(const Credentials& credentials);

private:
    UtcTime now() const;
    void wait(std::chrono::milliseconds duration, std::stop_token stop) override;
    std::string bearer_token(std::stop_token stop);
    std::string renew_after_rejection(const std::string& rejected_token, std::stop_token stop);
    // A refresh; a refusal also ends the connection of these credentials.
    Credentials renew(const Credentials& current, std::stop_token stop);
    http::Response send(http::Request request, int exchange_retries, std::stop_token stop) override;
    [[noreturn]] void raise_for(const http::Response& response) override;
    nlohmann::json json_answer(const http::Response& response);
    std::string redact(std::string text) const;
    // The e-mail address, else the display name, else CONNECTED_LABEL when
    // Drive could not be asked; throws google::RefreshRejectedError when
    // Google refuses the sign-in.
    std::string read_label(std::stop_token stop);
    std::optional<std::string> find_folder(const std::string& name, const std::string& parent_id,
                                           std::stop_token stop);
    // Pages through a files.list query, handing each well-formed entry to
    // `visit` until it returns true; says whether it did.
    bool _list_entries(const std::string& query, int page_size,
                       const std::function<bool(const DriveFileEntry&)>& visit,
                       std::stop_token stop);
    std::string run_upload(const std::string& local_path, const std::string& parent_id,
                           const std::optional<std::string>& existing_file_id,
                           UploadJournal* journal, std::stop_token stop);

    const std::string account_id_;
    DriveClientOptions options_;
    http::Client drive_http_;
    http::Client auth_http_;

    std::mutex refresh_mutex_;  // one token renewal at a time; taken before mutex_
    mutable std::mutex mutex_;  // guards service_ and credentials_; never held over the network
    bool service_ = false;
    std::optional<Credentials> credentials_;
    std::optional<std::string> unusable_saved_sign_in_;
};

}  // namespace corvane
