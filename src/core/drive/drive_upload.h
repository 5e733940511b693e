#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/file_stamp.h"
#include "core/drive/drive_client_interface.h"
#include "core/net/http_client.h"

namespace corvane {

// What an upload needs of its Drive client: authorised requests, Google's
// error answers turned into failures, and interruptible waits.
class UploadTransport {
public:
    virtual ~UploadTransport() = default;
    // Sends with the account's token where the token may go; the exchange is
    // retried up to `exchange_retries` times when the connection broke.
    virtual http::Response send(http::Request request, int exchange_retries,
                                std::stop_token stop) = 0;
    [[noreturn]] virtual void raise_for(const http::Response& response) = 0;
    // Throws when `stop` was requested.
    virtual void wait(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// One file's upload by Drive's resumable protocol, streamed from disk chunk
// by chunk. The object lives for all executions of the retry policy, so a
// later execution resumes the session an earlier one started. With a
// journal, every session is kept durably before its first byte, and a
// session kept by an earlier attempt is asked for its state first.
// A session address is used only where the account's token may go.
class ResumableUpload {
public:
    static constexpr std::uint64_t CHUNK_GRANULE = 256 * 1024;

    // Throws when the file cannot be read.
    ResumableUpload(UploadTransport& transport, const std::string& local_path,
                    std::string parent_id, std::optional<std::string> existing_id,
                    std::uint64_t chunk_size, UploadJournal* journal = nullptr);

    // One execution: starts or resumes the session and sends what Drive has
    // not stored. Returns Drive's answer to the last byte.
    nlohmann::json execute(std::stop_token stop);

    const std::string& display_name() const { return display_name_; }

private:
    void start_session(std::stop_token stop);
    // Asks the journal's session; true when it finished for the current
    // content (`answer` set), else the session to go on with is set up.
    bool consult_journal(std::optional<std::uint64_t>& offset, nlohmann::json& answer,
                         std::stop_token stop);
    void use_session(const std::string& address);
    nlohmann::json answer_json(const http::Response& response);
    void session_expired(std::optional<std::uint64_t>& offset);
    void report_stored(std::uint64_t stored);
    std::uint64_t total() const { return static_cast<std::uint64_t>(stamp_.size); }

    UploadTransport& transport_;
    std::uint64_t chunk_size_;
    std::filesystem::path path_;
    std::string display_name_;  // the local file's name, for messages and metadata
    std::string parent_id_;
    std::optional<std::string> existing_id_;
    FileStamp stamp_;          // what the current session sends
    std::string session_url_;  // empty until a session is started
    UploadJournal* journal_;
    bool journal_consulted_ = false;
    int expired_sessions_ = 0;
};

}  // namespace corvane
