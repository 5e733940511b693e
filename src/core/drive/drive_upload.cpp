/*
 * Sends one local file to Drive in chunks through a resumable session, using an UploadTransport
 * for the requests and, when given, an UploadJournal to remember the session. The constructor
 * fixes the path and takes the stamp that says which content is being sent; execute then loops:
 * check the stamp, consult the journal, start a session if none is open, learn the offset if
 * unknown, send one chunk. The session address, stamp and expiry count live in the object, so a
 * second execute call continues where a failed one ended. The offset lives only inside one execute
 * call and is asked from Drive again whenever it is in doubt.
 */
#include "core/drive/drive_upload.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/base/utf8_text.h"
#include "core/google/google_endpoints.h"
#include "platform/utf8_path.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// How often one execution re-asks a broken session before it hands the
// failure to the retry policy.
constexpr int UPLOAD_RECOVERIES = 2;
// Counted over the object's whole life, not per execute call: three expired sessions are replaced,
// the fourth fails the upload.
constexpr int MAX_EXPIRED_SESSIONS = 3;
// Counted within one execute call and reset by progress: the fourth answer in a row without
// progress fails it.
constexpr int MAX_IDLE_ANSWERS = 3;

// The address a Location header names, relative ones resolved against `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    // An absolute address is taken as it is; use_session decides whether it may be used.
    if (location.find("://") != std::string::npos) return location;
    if (location.empty() || location.front() != '/') return std::nullopt;
    auto scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    auto path_start = base.find('/', scheme_end + 3);
    // Keeps the scheme and host of the base and replaces its whole path. A base without a path
    // gives npos, so all of it is kept.
    return base.substr(0, path_start) + location;
}

// The first byte the session has not stored, from a 308 answer.
std::uint64_t acknowledged_end(const http::Response& response, std::uint64_t total) {
    auto range = response.header("Range");
    // A 308 without a Range header means nothing is stored yet.
    if (!range) return 0;
    const std::string prefix = "bytes=0-";
    if (range->rfind(prefix, 0) != 0 || range->size() == prefix.size()) {
        throw std::runtime_error("Google Drive sent an upload answer that could not be read.");
    }
    std::uint64_t last = 0;
    for (char c : range->substr(prefix.size())) {
        // The bound is tested before multiplying, so neither last * 10 + 9 nor the later last + 1
        // can overflow.
        if (c < '0' || c > '9' || last > (UINT64_MAX - 9) / 10) {
            throw std::runtime_error("Google Drive sent an upload answer that could not be read.");
        }
        last = last * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (last + 1 > total) {
        throw std::runtime_error("Google Drive reported more of the file than was sent.");
    }
    // Range names the last stored byte, counted from 0: "bytes=0-524287" gives 524288, the next
    // byte to send.
    return last + 1;
}

bool is_success(long status) {
    return status >= 200 && status < 300;
}

// The file's stamp; a file that cannot be read or is gone fails the upload.
FileStamp current_stamp(const fs::path& path, const std::string& shown_name) {
    std::optional<FileStamp> stamp;
    try {
        stamp = read_file_stamp(path);
    } catch (const std::exception& error) {
        // The LocalFile kind matters: execute retries only Connection and Timeout failures, so an
        // unreadable file ends the upload at once.
        throw http::TransportError(
            http::FailureKind::LocalFile,
            "The file " + shown_name + " cannot be read for upload: " + error.what());
    }
    if (!stamp) {
        throw http::TransportError(http::FailureKind::LocalFile,
                                   "The file " + shown_name + " cannot be read for upload.");
    }
    return *stamp;
}

// A session address is trusted with the file only where the token may go.
void check_session_address(const std::string& address, const std::string& display_name) {
    if (!google::may_receive_token(address)) {
        throw std::runtime_error("Google Drive named an upload address on another server; " +
                                 display_name + " was not sent.");
    }
}

}  // namespace

// The chunk size is rounded down to whole granules but never below one: 1,000,000 becomes 786,432
// (3 granules) and 100,000 becomes 262,144.
ResumableUpload::ResumableUpload(UploadTransport& transport, const std::string& local_path,
                                 std::string parent_id, std::optional<std::string> existing_id,
                                 std::uint64_t chunk_size, UploadJournal* journal)
    : transport_(transport),
      chunk_size_(std::max(CHUNK_GRANULE, chunk_size / CHUNK_GRANULE * CHUNK_GRANULE)),
      path_(platform::path_from_utf8(local_path)),
      // Drive takes only UTF-8; ill-formed bytes of a local name are replaced.
      display_name_(with_invalid_utf8_replaced(platform::path_to_utf8(path_.filename()))),
      parent_id_(std::move(parent_id)),
      existing_id_(std::move(existing_id)),
      stamp_(current_stamp(path_, local_path)),
      journal_(journal) {
    // Before a session is started: a file that cannot be opened says why.
    std::ifstream probe(path_, std::ios::binary);
    if (!probe) {
        // Copied first, because building the message may itself change errno.
        const int error = errno;
        throw http::TransportError(http::FailureKind::LocalFile,
                                   "The file " + display_name_ + " cannot be read for upload: " +
                                       std::generic_category().message(error) + ".");
    }
}

// Takes the count from the start of the file, not the size of the last step, so a resumed upload
// shows its earlier progress at once. A final chunk answered with 200 or 201 returns from execute
// without coming here.
void ResumableUpload::report_stored(std::uint64_t stored) {
    // A file of one chunk has nothing to show between its start and its end.
    if (journal_ && total() > chunk_size_) journal_->acknowledged(stored, total());
}

// The order matters: an address that fails the check reaches neither the journal nor session_url_,
// and if the journal cannot keep it, no byte is sent to it.
void ResumableUpload::use_session(const std::string& address) {
    check_session_address(address, display_name_);
    // Kept before the first byte: a stop or a crash from here on never loses it.
    if (journal_) journal_->keep({address, stamp_});
    session_url_ = address;
}

bool ResumableUpload::consult_journal(std::optional<std::uint64_t>& offset, nlohmann::json& answer,
                                      std::stop_token stop) {
    const auto kept = journal_->kept();
    // A kept record that cannot be used is dropped, and the upload goes on as if none had been
    // kept. A negative size would make no valid Content-Range.
    if (!kept || !google::may_receive_token(kept->address) || kept->stamp.size < 0) {
        if (kept) journal_->forget();
        return false;
    }
    http::Request query;
    query.method = "PUT";
    query.url = kept->address;
    // The total is the kept stamp's size, since the session was opened for that content, whose
    // length may differ from the file's present one.
    query.headers.push_back({"Content-Range", "bytes */" + std::to_string(kept->stamp.size)});
    auto response = transport_.send(query, 0, stop);
    const bool same_content = kept->stamp == stamp_;
    if (response.status == 200 || response.status == 201) {
        answer = answer_json(response);
        if (same_content) return true;
        // Drive holds the file with older content: update that file.
        auto id = answer.find("id");
        if (id == answer.end() || !id->is_string() || id->get<std::string>().empty()) {
            throw std::runtime_error("Google Drive did not return the id of the uploaded file " +
                                     display_name_ + ".");
        }
        journal_->finished_earlier(id->get<std::string>(), kept->stamp);
        // Turns the following start_session into a PATCH of this file, where a POST would create a
        // second one.
        existing_id_ = id->get<std::string>();
        return false;
    }
    if (response.status == 404 || response.status == 410) {
        journal_->forget();
        return false;
    }
    if (response.status != 308) transport_.raise_for(response);
    // Still open: resume it when it carries this content, else it is left
    // unfinished and a new session replaces it in the journal.
    if (same_content) {
        // With session_url_ and offset both set, execute skips the start and the query and goes
        // straight to the next chunk.
        session_url_ = kept->address;
        offset = acknowledged_end(response, total());
        report_stored(*offset);
    }
    return false;
}

nlohmann::json ResumableUpload::answer_json(const http::Response& response) {
    if (!is_success(response.status)) transport_.raise_for(response);
    // Parsing without exceptions yields a discarded value for bad JSON, which the object test
    // below rejects too.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) {
        throw std::runtime_error("Google Drive sent an answer that could not be read.");
    }
    return body;
}

void ResumableUpload::start_session(std::stop_token stop) {
    http::Request request;
    if (existing_id_) {
        // Content only: the file keeps the name and folder the user gave it in Drive.
        request.method = "PATCH";
        request.url = google::upload_base() + "/files/" + http::url_encode(*existing_id_) +
                      "?uploadType=resumable&fields=id";
    } else {
        nlohmann::ordered_json metadata;
        metadata["name"] = display_name_;
        metadata["parents"] = nlohmann::json::array({parent_id_});
        request.method = "POST";
        request.url = google::upload_base() + "/files?uploadType=resumable&fields=id";
        request.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
        request.body = metadata.dump();
    }
    request.headers.push_back({"X-Upload-Content-Length", std::to_string(total())});
    // Retrying is allowed here because the request carries no file bytes, so no offset can be left
    // in doubt. Session queries and chunks pass 0 and leave recovery to execute.
    auto response = transport_.send(request, 2, stop);
    if (!is_success(response.status)) transport_.raise_for(response);
    auto location = response.header("Location");
    std::optional<std::string> session =
        location ? resolve_location(google::upload_base(), *location) : std::nullopt;
    if (!session) {
        throw std::runtime_error("Google Drive did not start the upload of " + display_name_ + ".");
    }
    use_session(*session);
}

// Leaves the object as before its first session, so the caller's continue starts a new one from
// byte 0. The journal's record is replaced when use_session keeps the new address.
void ResumableUpload::session_expired(std::optional<std::uint64_t>& offset) {
    session_url_.clear();
    offset.reset();
    if (++expired_sessions_ > MAX_EXPIRED_SESSIONS) {
        throw std::runtime_error("Google Drive kept ending the upload session of " + display_name_ +
                                 ".");
    }
}

nlohmann::json ResumableUpload::execute(std::stop_token stop) {
    std::optional<std::uint64_t> offset;  // unknown until the session tells
    int recoveries = 0;
    int idle_answers = 0;
    for (;;) {
        try {
            // A file that changed since its session began starts over, so
            // Drive never gets a mix of old and new bytes.
            const FileStamp stamp = current_stamp(path_, display_name_);
            if (stamp != stamp_) {
                stamp_ = stamp;
                // An empty address forces start_session below, which also sets the offset back to
                // 0.
                session_url_.clear();
            }
            if (journal_ && !journal_consulted_) {
                nlohmann::json answer;
                const bool finished = consult_journal(offset, answer, stop);
                // Set only after the journal's session has answered: if the query breaks, the next
                // round asks again instead of starting a second session.
                journal_consulted_ = true;
                if (finished) return answer;
            }
            if (session_url_.empty()) {
                start_session(stop);
                offset = 0;
            }
            // Unknown after a broken connection, after a full but unconfirmed upload, or when a
            // later execute call takes over an open session.
            if (!offset) {
                http::Request query;
                query.method = "PUT";
                query.url = session_url_;
                query.headers.push_back({"Content-Range", "bytes */" + std::to_string(total())});
                auto answer = transport_.send(query, 0, stop);
                if (answer.status == 200 || answer.status == 201) return answer_json(answer);
                if (answer.status == 404 || answer.status == 410) {
                    session_expired(offset);
                    continue;
                }
                if (answer.status != 308) transport_.raise_for(answer);
                offset = acknowledged_end(answer, total());
                report_stored(*offset);
            }
            // An empty file has offset 0 equal to its total but still needs its one PUT, hence the
            // test for a total above 0.
            if (total() > 0 && *offset >= total()) {
                // Everything is stored but the session has not confirmed it yet.
                if (++idle_answers > MAX_IDLE_ANSWERS) {
                    throw std::runtime_error("Google Drive did not finish the upload of " +
                                             display_name_ + ".");
                }
                offset.reset();
                continue;
            }

            const std::uint64_t begin = *offset;
            // With 8 MiB chunks, a file of 10,000,000 bytes goes out as "bytes 0-8388607/10000000"
            // and then "bytes 8388608-9999999/10000000".
            const std::uint64_t length = std::min(chunk_size_, total() - begin);
            http::Request chunk;
            chunk.method = "PUT";
            chunk.url = session_url_;
            // An empty file is sent as a bare PUT; begin + length - 1 would wrap around for it.
            if (total() > 0) {
                chunk.file_body = http::FileBody{path_, begin, length};
                chunk.headers.push_back({"Content-Range", "bytes " + std::to_string(begin) + "-" +
                                                              std::to_string(begin + length - 1) +
                                                              "/" + std::to_string(total())});
            }
            auto answer = transport_.send(chunk, 0, stop);
            if (answer.status == 200 || answer.status == 201) return answer_json(answer);
            if (answer.status == 404 || answer.status == 410) {
                session_expired(offset);
                continue;
            }
            if (answer.status != 308) {
                offset.reset();
                transport_.raise_for(answer);
            }
            // Drive may move the session: later chunks go to the new address, which is checked and
            // kept like the first. A Location that cannot be resolved is ignored.
            if (auto moved = answer.header("Location")) {
                if (auto resolved = resolve_location(session_url_, *moved);
                    resolved && *resolved != session_url_) {
                    use_session(*resolved);
                }
            }
            std::uint64_t stored = acknowledged_end(answer, total());
            if (stored <= begin) {
                if (++idle_answers > MAX_IDLE_ANSWERS) {
                    throw std::runtime_error("Google Drive stopped accepting the upload of " +
                                             display_name_ + ".");
                }
            } else {
                idle_answers = 0;
                recoveries = 0;
                report_stored(stored);
            }
            // Drive's count decides, not the chunk's end: if only 4,194,304 bytes of an 8 MiB
            // first chunk were stored, the next chunk begins there.
            offset = stored;
        } catch (const http::TransportError& error) {
            // Other kinds are rethrown without being counted. The first two broken exchanges wait
            // 250 and 500 ms, and a third without progress between them goes to the caller.
            if ((error.kind() != http::FailureKind::Connection &&
                 error.kind() != http::FailureKind::Timeout) ||
                ++recoveries > UPLOAD_RECOVERIES) {
                throw;
            }
            // Part of the chunk may have arrived: ask the session, never assume.
            offset.reset();
            transport_.wait(std::chrono::milliseconds(250 * recoveries), stop);
        }
    }
}

}  // namespace corvane
