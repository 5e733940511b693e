/*
 * Connects to a Google Drive account and uses it to find or create folders and to upload files
 * with the resumable protocol. Drive requests go through send, which adds the token and renews it
 * after a 401; json_answer or raise_for then turns the response into JSON or a DriveRequestError,
 * and _execute repeats what _is_transient_error accepts. The credentials live in memory under
 * mutex_, while refresh_mutex_ serialises token refreshes outside sign-in and is taken first.
 * connect or connect_saved has to succeed before a request needs a token; both write the token
 * file, then pass the credentials to _build_service.
 */
#include "core/drive_client.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/config.h"
#include "core/google_endpoints.h"
#include "core/secret_redaction.h"
#include "platform/utf8_path.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Drive accepts resumable chunks only in multiples of 256 KiB, apart from the last one of a file.
// The constructor rounds the configured chunk size to this.
constexpr std::uint64_t CHUNK_GRANULE = 256 * 1024;
// How often one execution of an upload re-asks a broken session before it
// hands the failure to the retry policy.
constexpr int UPLOAD_RECOVERIES = 2;
// Counted in UploadState, so the limit spans all retries of one upload: the fourth expired session
// ends it.
constexpr int MAX_EXPIRED_SESSIONS = 3;
// Counts answers in a row that bring no progress, within one upload_execution. Newly stored bytes
// set the count back to zero.
constexpr int MAX_IDLE_ANSWERS = 3;

// Drive's query language: strings in single quotes, "\" and "'" escaped.
std::string query_string(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Without the escape a quote in a name would end the string early and change the query:
        // Bob's becomes 'Bob\'s'.
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Trims trailing spaces and newlines, then adds a full stop unless the text already ends in one of
// the three marks. "Not found \n" becomes "Not found.", and "Not found." stays as it is.
std::string sentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') {
        text.push_back('.');
    }
    return text;
}

bool is_success(long status) {
    return status >= 200 && status < 300;
}

// The address a Location header names, relative ones resolved against `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    // An address with a scheme is taken as absolute and returned unchanged, so it may name another
    // host than base. send decides for each address whether the token goes along.
    if (location.find("://") != std::string::npos) return location;
    // Only paths from the root of the host are resolved; for any other relative form the caller
    // gets nullopt.
    if (location.empty() || location.front() != '/') return std::nullopt;
    auto scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    auto path_start = base.find('/', scheme_end + 3);
    return base.substr(0, path_start) + location;
}

// The first byte the session has not stored, from a 308 answer.
std::uint64_t acknowledged_end(const http::Response& response, std::uint64_t total) {
    auto range = response.header("Range");
    // A 308 without a Range header means that the session has stored nothing yet.
    if (!range) return 0;
    const std::string prefix = "bytes=0-";
    if (range->rfind(prefix, 0) != 0 || range->size() == prefix.size()) {
        throw std::runtime_error("Google Drive sent an upload answer that could not be read.");
    }
    std::uint64_t last = 0;
    for (char c : range->substr(prefix.size())) {
        // The bound keeps last * 10 + 9 within 64 bits and leaves room for the + 1 below, so a
        // very long number is refused instead of wrapping to a small offset.
        if (c < '0' || c > '9' || last > (UINT64_MAX - 9) / 10) {
            throw std::runtime_error("Google Drive sent an upload answer that could not be read.");
        }
        last = last * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (last + 1 > total) {
        throw std::runtime_error("Google Drive reported more of the file than was sent.");
    }
    // Range names the last stored byte, inclusive, while callers need the next one to send:
    // "bytes=0-262143" gives 262144.
    return last + 1;
}

}  // namespace

// What one upload call carries from one upload_execution to the next. Because it outlives a failed
// execution, a retry can go on with the same session instead of sending the file from the start.
struct DriveClient::UploadState {
    fs::path path;
    std::string display_name;  // the local file's name, for messages and metadata
    std::string parent_id;
    std::optional<std::string> existing_id;
    // Size and modification time as they were when last checked. upload_execution compares both
    // with the disk before each request round to notice a changed file.
    std::uint64_t size = 0;
    fs::file_time_type modified{};
    std::string session_url;  // empty until a session is started
    int expired_sessions = 0;
};

const std::vector<std::string>& DriveClient::SCOPES() {
    static const std::vector<std::string> scopes{std::string(google::DRIVE_FILE_SCOPE)};
    return scopes;
}

// Both HTTP clients are built from options_, not from the parameter, which has been moved from by
// then. options_ therefore has to be declared before them in the class.
DriveClient::DriveClient(std::string account_id, DriveClientOptions options)
    : account_id_(std::move(account_id)),
      options_(std::move(options)),
      drive_http_(options_.http),
      auth_http_(options_.http) {
    // Rounds down to whole granules, with one granule as the minimum: 1,000,000 becomes 3 *
    // 262,144 = 786,432, and 100,000, which would round to 0, becomes 262,144.
    options_.chunk_size =
        std::max(CHUNK_GRANULE, options_.chunk_size / CHUNK_GRANULE * CHUNK_GRANULE);
}

DriveClient::~DriveClient() = default;

UtcTime DriveClient::now() const {
    return options_.now ? options_.now() : utc_now();
}

// Pauses between retries. A stop request ends the pause early and comes out as a Stopped transport
// error, which _is_transient_error does not accept, so no retry follows it.
void DriveClient::wait(std::chrono::milliseconds duration, std::stop_token stop) {
    if (options_.sleep) {
        options_.sleep(duration, stop);
    } else {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // The predicate is false for good and nobody notifies, so only the timeout or the stop
        // token ends the wait. A spurious wakeup just goes on waiting.
        never.wait_for(lock, stop, duration, [] { return false; });
    }
    // Checked after either kind of sleep, so an injected sleep function need not throw on a stop
    // itself.
    if (stop.stop_requested()) {
        throw http::TransportError(http::FailureKind::Stopped,
                                   "The Google Drive request was stopped.");
    }
}

// service_ changes together with credentials_ under mutex_: _build_service sets both and
// disconnect clears both.
bool DriveClient::connected() const {
    std::lock_guard lock(mutex_);
    return service_;
}

std::optional<Credentials> DriveClient::credentials() const {
    std::lock_guard lock(mutex_);
    return credentials_;
}

// ---------------------------------------------------------------------------
// Authorisation of requests

std::string DriveClient::bearer_token(std::stop_token stop) {
    // Held across the whole refresh, so requests that meet an expired token at the same time queue
    // here, and the later ones find the token already renewed. mutex_ is taken inside it, never
    // the other way round.
    std::lock_guard refreshing(refresh_mutex_);
    Credentials current;
    {
        std::lock_guard lock(mutex_);
        if (!credentials_) throw std::runtime_error("Google Drive is not connected.");
        // Working on a copy lets mutex_ go before the network call, so connected() and
        // credentials() do not block during a refresh.
        current = *credentials_;
    }
    if (current.expired(now()) && current.refresh_token) {
        // Kept in memory only; the sign-in operations write the file.
        Credentials renewed = google::refresh_credentials(current, auth_http_, now(), stop);
        std::lock_guard lock(mutex_);
        // While the refresh ran, disconnect may have cleared the credentials or another sign-in
        // replaced them. The result is stored only if the refresh token is still the same, so it
        // cannot bring back or overwrite a sign-in. The waiting request uses the renewed token in
        // either case.
        if (credentials_ && credentials_->refresh_token == current.refresh_token)
            credentials_ = renewed;
        current = renewed;
    }
    if (!current.token || current.token->empty()) {
        throw std::runtime_error("Google sign-in expired. Connect Google Drive again.");
    }
    return *current.token;
}

// Called by send after a 401, which can arrive although the token has not expired by our clock. An
// empty result means that there is nothing to renew with, and send then returns the 401 to its
// caller.
std::string DriveClient::renew_after_rejection(const std::string& rejected_token,
                                               std::stop_token stop) {
    std::lock_guard refreshing(refresh_mutex_);
    Credentials current;
    {
        std::lock_guard lock(mutex_);
        if (!credentials_ || !credentials_->refresh_token) return {};
        current = *credentials_;
    }
    // Another request may have renewed it meanwhile.
    if (current.token && *current.token != rejected_token) return *current.token;
    Credentials renewed = google::refresh_credentials(current, auth_http_, now(), stop);
    std::lock_guard lock(mutex_);
    if (credentials_ && credentials_->refresh_token == current.refresh_token)
        credentials_ = renewed;
    return renewed.token.value_or("");
}

// Performs one exchange and returns whatever HTTP status comes back, errors included; callers
// check the status themselves. exchange_retries covers broken connections only, on top of the
// retries _execute makes around it.
http::Response DriveClient::send(http::Request request, int exchange_retries,
                                 std::stop_token stop) {
    // Upload session addresses come from the server; the token goes only to Google (or the
    // override).
    const bool authorize = google::may_receive_token(request.url);
    std::string token = authorize ? bearer_token(stop) : std::string();
    bool renewed = false;
    int failures = 0;
    // Remembers how many headers the caller supplied. Each round cuts the list back to them, so a
    // repeated request carries one Authorization header with the current token rather than a
    // second one behind the old.
    const std::size_t plain_headers = request.headers.size();
    for (;;) {
        request.headers.resize(plain_headers);
        if (authorize) request.headers.push_back({"Authorization", "Bearer " + token});
        http::Response response;
        try {
            response = drive_http_.perform(request, stop);
        } catch (const http::TransportError& error) {
            // The exchange itself is retried only when the connection broke.
            if (error.kind() != http::FailureKind::Connection || failures >= exchange_retries)
                throw;
            ++failures;
            // The pause grows with the failures: 250 ms after the first, 500 ms after the second.
            wait(std::chrono::milliseconds(250 * failures), stop);
            continue;
        }
        // The token is renewed at most once per call. A second 401 with the fresh token is
        // returned like any other answer, which keeps a persistent refusal from looping.
        if (response.status == 401 && authorize && !renewed) {
            renewed = true;
            std::string fresh = renew_after_rejection(token, stop);
            if (!fresh.empty()) {
                token = fresh;
                continue;
            }
        }
        return response;
    }
}

// Replaces the tokens and the client secret known at this moment. It takes mutex_ itself, so
// raise_for must not be called with that lock held.
std::string DriveClient::redact(std::string text) const {
    std::vector<std::string> secrets;
    {
        std::lock_guard lock(mutex_);
        if (credentials_) {
            if (credentials_->token) secrets.push_back(*credentials_->token);
            if (credentials_->refresh_token) secrets.push_back(*credentials_->refresh_token);
            secrets.push_back(credentials_->client_secret);
        }
    }
    return redact_secrets(std::move(text), secrets);
}

// Turns a failed response into a DriveRequestError and does not return normally. The reason is
// kept apart from the message because _is_transient_error uses it to tell rate limits from real
// refusals.
void DriveClient::raise_for(const http::Response& response) {
    std::string google_message;
    std::string reason;
    // With exceptions switched off, a body that is not JSON gives a discarded value. is_object()
    // is then false and the message holds just the HTTP status.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("error")) {
        const auto& error = body["error"];
        if (error.is_object()) {
            if (auto it = error.find("message"); it != error.end() && it->is_string()) {
                google_message = *it;
            }
            if (auto it = error.find("errors");
                it != error.end() && it->is_array() && !it->empty()) {
                // The first entry alone supplies the reason; further entries are ignored.
                const auto& first = (*it)[0];
                if (first.is_object() && first.contains("reason") && first["reason"].is_string()) {
                    reason = first["reason"];
                }
            }
        } else if (error.is_string()) {
            // The OAuth form has a plain string in "error" and the readable text in
            // "error_description". The string serves as the message too when there is no
            // description.
            reason = error;
            google_message = error;
            if (auto it = body.find("error_description"); it != body.end() && it->is_string()) {
                google_message = *it;
            }
        }
    }
    std::string message =
        "Google Drive request failed with HTTP " + std::to_string(response.status);
    if (!google_message.empty()) message += ": " + google_message;
    throw DriveRequestError(static_cast<int>(response.status), reason, redact(sentence(message)));
}

// The status is checked first, so an error page that is not JSON is still reported with its HTTP
// status. A successful answer must be a JSON object; an empty body counts as unreadable.
nlohmann::json DriveClient::json_answer(const http::Response& response) {
    if (!is_success(response.status)) raise_for(response);
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) {
        throw std::runtime_error("Google Drive sent an answer that could not be read.");
    }
    return body;
}

// ---------------------------------------------------------------------------
// Retry policy

bool DriveClient::_is_transient_error(const std::exception& error) {
    // Stopped is not in this list, so a cancelled request is never repeated.
    if (auto* transport = dynamic_cast<const http::TransportError*>(&error)) {
        // A local read error is an input/output error like a network one.
        return transport->kind() == http::FailureKind::Timeout ||
               transport->kind() == http::FailureKind::Connection ||
               transport->kind() == http::FailureKind::LocalFile;
    }
    if (auto* drive = dynamic_cast<const DriveRequestError*>(&error)) {
        int status = drive->status();
        if (status == 429 || (status >= 500 && status <= 599)) return true;
        // Google documents these 403s as "slow down", not as a refusal.
        return status == 403 && (drive->reason() == "rateLimitExceeded" ||
                                 drive->reason() == "userRateLimitExceeded");
    }
    // Other exceptions, such as an unreadable answer or a missing connection, would not improve by
    // asking again.
    return false;
}

// Runs the request up to MAX_REQUEST_ATTEMPTS times. Since it may run more than once, the callable
// has to build its HTTP request anew on each call or, like an upload, resume from state kept
// outside it.
nlohmann::json DriveClient::_execute(const std::function<nlohmann::json()>& request,
                                     std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        try {
            return request();
        } catch (const std::exception& error) {
            // A bare throw passes on the original exception with its own type, so callers can
            // still catch DriveRequestError.
            if (!_is_transient_error(error) || attempt >= MAX_REQUEST_ATTEMPTS) throw;
        }
        // The pauses are 500 ms, 1000 ms and so on. The wait stands outside the try block, so the
        // Stopped error it may throw leaves the loop at once.
        wait(std::chrono::milliseconds(500 * attempt), stop);
    }
}

// ---------------------------------------------------------------------------
// Connection and label

std::string DriveClient::read_label(std::stop_token stop) {
    // Prefers the email address, then the display name, then CONNECTED_LABEL. It makes a single
    // attempt without _execute, because a failure merely costs the nicer label.
    try {
        http::Request request;
        request.url = google::drive_base() +
                      "/about?fields=" + http::url_encode("user(displayName,emailAddress)");
        auto body = json_answer(send(request, 0, stop));
        const auto user = body.value("user", nlohmann::json::object());
        if (!user.is_object()) return CONNECTED_LABEL;
        auto text = [&](const char* key) {
            auto it = user.find(key);
            return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (auto email = text("emailAddress"); !email.empty()) return email;
        if (auto name = text("displayName"); !name.empty()) return name;
    } catch (const std::exception&) {
        // The identity is a nicety; the connection stays usable without it.
    }
    return CONNECTED_LABEL;
}

std::string DriveClient::_build_service(const Credentials& credentials) {
    {
        // The credentials must be in place before read_label, since its request gets the token
        // from them. The lock must also be released by then, because send takes mutex_ again.
        std::lock_guard lock(mutex_);
        credentials_ = credentials;
        service_ = true;
    }
    return read_label({});
}

// ---------------------------------------------------------------------------
// Folders

std::string DriveClient::ensure_folder(const std::string& name, const std::string& parent_id,
                                       std::stop_token stop) {
    // For the name Bob's under the parent root the query ends in: name = 'Bob\'s' and 'root' in
    // parents. Folders in the trash are left out, so a deleted one is not reused.
    const std::string query = "mimeType = '" + std::string(FOLDER_MIME_TYPE) +
                              "' and trashed = false and name = " + query_string(name) + " and " +
                              query_string(parent_id) + " in parents";
    // Drive compares names without regard to letter case, so the answer is
    // filtered for the exact name ("photos" must not land in "Photos").
    std::string page_token;
    do {
        std::string url = google::drive_base() + "/files?q=" + http::url_encode(query) +
                          "&fields=" + http::url_encode("nextPageToken,files(id,name)") +
                          "&pageSize=100";
        if (!page_token.empty()) url += "&pageToken=" + http::url_encode(page_token);
        auto page = _execute(
            [&] {
                http::Request request;
                request.url = url;
                return json_answer(send(request, 2, stop));
            },
            stop);
        auto files = page.find("files");
        if (files != page.end() && files->is_array()) {
            // The first exact match wins if several folders share the name. Entries without a
            // string name or id are skipped.
            for (const auto& file : *files) {
                if (file.is_object() && file.contains("name") && file["name"].is_string() &&
                    file["name"].get<std::string>() == name && file.contains("id") &&
                    file["id"].is_string()) {
                    return file["id"].get<std::string>();
                }
            }
        }
        auto next = page.find("nextPageToken");
        // A missing token means the last page. The pages have to be read to the end before a
        // folder is created, as the exact name may stand behind others that differ only in case.
        page_token = next != page.end() && next->is_string() ? next->get<std::string>() : "";
    } while (!page_token.empty());

    nlohmann::ordered_json metadata;
    metadata["name"] = name;
    metadata["mimeType"] = FOLDER_MIME_TYPE;
    metadata["parents"] = nlohmann::json::array({parent_id});
    auto created = _execute(
        [&] {
            http::Request request;
            request.method = "POST";
            request.url = google::drive_base() + "/files?fields=id";
            request.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
            request.body = metadata.dump();
            return json_answer(send(request, 2, stop));
        },
        stop);
    auto id = created.find("id");
    // The id becomes the parent of later folders and uploads, so an answer without one is an error
    // here rather than a bad parent later.
    if (id == created.end() || !id->is_string() || id->get<std::string>().empty()) {
        throw std::runtime_error("Google Drive did not return the id of the new folder " + name +
                                 ".");
    }
    return id->get<std::string>();
}

std::string DriveClient::ensure_folder_path(const std::string& drive_path,
                                            const std::string& parent_id, std::stop_token stop) {
    // Walks the path from parent_id downwards. Each folder is found or created before the next,
    // because its id is the parent of the next one. An empty path returns parent_id itself.
    std::string current = parent_id;
    std::string segment;
    auto flush = [&] {
        // Empty segments are skipped, so "/Photos//2024/" leads to Photos and then 2024, just like
        // "Photos/2024".
        if (!segment.empty()) current = ensure_folder(segment, current, stop);
        segment.clear();
    };
    for (char c : drive_path) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            segment.push_back(c);
        }
    }
    flush();
    return current;
}

std::string DriveClient::ensure_root_folder(const std::string& name, std::stop_token stop) {
    // "root" is the alias Drive itself provides for the top folder of the user's My Drive.
    return ensure_folder(name, "root", stop);
}

// ---------------------------------------------------------------------------
// Uploads: Drive's resumable protocol, streamed from disk chunk by chunk.

void DriveClient::start_upload_session(UploadState& state, std::stop_token stop) {
    // Opens a session and stores its address in the state; no file content is sent yet. The
    // request announces the size taken in upload_execution, so the session fits just that version
    // of the file.
    http::Request request;
    if (state.existing_id) {
        // Content only: the file keeps the name and folder the user gave it in Drive.
        request.method = "PATCH";
        request.url = google::upload_base() + "/files/" + http::url_encode(*state.existing_id) +
                      "?uploadType=resumable&fields=id";
    } else {
        nlohmann::ordered_json metadata;
        metadata["name"] = state.display_name;
        metadata["parents"] = nlohmann::json::array({state.parent_id});
        request.method = "POST";
        request.url = google::upload_base() + "/files?uploadType=resumable&fields=id";
        request.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
        request.body = metadata.dump();
    }
    request.headers.push_back({"X-Upload-Content-Length", std::to_string(state.size)});
    auto response = send(request, 2, stop);
    if (!is_success(response.status)) raise_for(response);
    auto location = response.header("Location");
    std::optional<std::string> session =
        location ? resolve_location(google::upload_base(), *location) : std::nullopt;
    if (!session) {
        throw std::runtime_error("Google Drive did not start the upload of " + state.display_name +
                                 ".");
    }
    // Set only after every check has passed, so a failed start leaves the address as it was:
    // empty, which makes the next attempt start again.
    state.session_url = *session;
}

// Runs the upload from wherever the session stands until Drive returns the file's JSON. Each round
// checks the local file, opens a session if there is none, asks for the offset if it is unknown
// and then sends one chunk. Short connection failures are handled here; other failures go to
// _execute, which calls again with the same state.
nlohmann::json DriveClient::upload_execution(UploadState& state, std::stop_token stop) {
    std::optional<std::uint64_t> offset;  // unknown until the session tells
    int recoveries = 0;
    int idle_answers = 0;
    // Forgets the session so that the next round opens a new one and starts at byte 0. The error
    // thrown at the limit is a 404, which _is_transient_error refuses, so _execute does not start
    // over once more.
    auto session_expired = [&] {
        state.session_url.clear();
        offset.reset();
        if (++state.expired_sessions > MAX_EXPIRED_SESSIONS) {
            throw DriveRequestError(
                404, "notFound",
                "Google Drive kept ending the upload session of " + state.display_name + ".");
        }
    };
    for (;;) {
        try {
            // A file that changed since its session began starts over, so
            // Drive never gets a mix of old and new bytes.
            std::error_code ec;
            auto size = fs::file_size(state.path, ec);
            auto modified = ec ? fs::file_time_type{} : fs::last_write_time(state.path, ec);
            if (ec) {
                throw http::TransportError(http::FailureKind::LocalFile,
                                           "The file " + state.display_name +
                                               " cannot be read for upload: " + ec.message() + ".");
            }
            if (size != state.size || modified != state.modified) {
                state.size = size;
                state.modified = modified;
                state.session_url.clear();
            }
            if (state.session_url.empty()) {
                start_upload_session(state, stop);
                offset = 0;
            }
            if (!offset) {
                http::Request query;
                query.method = "PUT";
                query.url = state.session_url;
                query.headers.push_back({"Content-Range", "bytes */" + std::to_string(state.size)});
                auto answer = send(query, 0, stop);
                // The session may already be complete if only the final answer was lost. The file
                // is then finished and nothing has to be sent again.
                if (answer.status == 200 || answer.status == 201) return json_answer(answer);
                if (answer.status == 404 || answer.status == 410) {
                    session_expired();
                    continue;
                }
                if (answer.status != 308) raise_for(answer);
                offset = acknowledged_end(answer, state.size);
            }
            // An empty file has offset 0 and size 0 from the start but still needs its one PUT,
            // hence the size check.
            if (state.size > 0 && *offset >= state.size) {
                // Everything is stored but the session has not confirmed it yet.
                if (++idle_answers > MAX_IDLE_ANSWERS) {
                    throw std::runtime_error("Google Drive did not finish the upload of " +
                                             state.display_name + ".");
                }
                // There is no byte left to send, so the session is asked again. After three such
                // rounds without a final answer the fourth gives up.
                offset.reset();
                continue;
            }

            const std::uint64_t begin = *offset;
            // The last chunk is shorter. For a file of 600,000 bytes and chunks of 262,144 the
            // third begins at 524,288, has 75,712 bytes and is sent as "bytes
            // 524288-599999/600000".
            const std::uint64_t length = std::min(options_.chunk_size, state.size - begin);
            http::Request chunk;
            chunk.method = "PUT";
            chunk.url = state.session_url;
            // For an empty file begin + length - 1 would wrap below zero, so the request goes out
            // without a range and without a body.
            if (state.size > 0) {
                chunk.file_body = http::FileBody{state.path, begin, length};
                chunk.headers.push_back({"Content-Range", "bytes " + std::to_string(begin) + "-" +
                                                              std::to_string(begin + length - 1) +
                                                              "/" + std::to_string(state.size)});
            }
            auto answer = send(chunk, 0, stop);
            if (answer.status == 200 || answer.status == 201) return json_answer(answer);
            if (answer.status == 404 || answer.status == 410) {
                session_expired();
                continue;
            }
            if (answer.status != 308) {
                offset.reset();
                raise_for(answer);
            }
            // Drive may move the session to another address with a 308. Later chunks and queries
            // have to follow it; an address that cannot be resolved leaves the current one in use.
            if (auto moved = answer.header("Location")) {
                if (auto resolved = resolve_location(state.session_url, *moved)) {
                    state.session_url = *resolved;
                }
            }
            std::uint64_t stored = acknowledged_end(answer, state.size);
            // A 308 that stores nothing beyond begin would repeat the same chunk for ever, so such
            // answers are counted.
            if (stored <= begin) {
                if (++idle_answers > MAX_IDLE_ANSWERS) {
                    throw std::runtime_error("Google Drive stopped accepting the upload of " +
                                             state.display_name + ".");
                }
            } else {
                idle_answers = 0;
                // The limits apply to failures in a row. A large file may survive many short
                // breaks as long as chunks get through in between.
                recoveries = 0;
            }
            // The next chunk starts where the session says, which can be short of begin + length
            // if it kept only part of this one.
            offset = stored;
        } catch (const http::TransportError& error) {
            // Only connection errors and timeouts count as recoveries: pauses of 250 ms and 500
            // ms, then the third is passed on. A local read error or a stop leaves at once.
            if ((error.kind() != http::FailureKind::Connection &&
                 error.kind() != http::FailureKind::Timeout) ||
                ++recoveries > UPLOAD_RECOVERIES) {
                throw;
            }
            // Part of the chunk may have arrived: ask the session, never assume.
            offset.reset();
            wait(std::chrono::milliseconds(250 * recoveries), stop);
        }
    }
}

std::string DriveClient::upload(const std::string& local_path, const std::string& parent_id,
                                const std::optional<std::string>& existing_file_id,
                                std::stop_token stop) {
    // Lives outside the _execute call, so all attempts share the session and the count of expired
    // sessions.
    UploadState state;
    state.path = platform::path_from_utf8(local_path);
    state.display_name = platform::path_to_utf8(state.path.filename());
    state.parent_id = parent_id;
    state.existing_id = existing_file_id;
    std::error_code ec;
    state.size = fs::file_size(state.path, ec);
    if (!ec) state.modified = fs::last_write_time(state.path, ec);
    // The error code is tested first, so the type check runs only when size and time could be
    // read. It turns away folders and other things that are not regular files before any request
    // is made.
    if (ec || !fs::is_regular_file(state.path)) {
        throw std::runtime_error("The file " + local_path + " cannot be read for upload" +
                                 (ec ? ": " + ec.message() : std::string()) + ".");
    }
    auto answer = _execute([&] { return upload_execution(state, stop); }, stop);
    auto id = answer.find("id");
    if (id == answer.end() || !id->is_string() || id->get<std::string>().empty()) {
        throw std::runtime_error("Google Drive did not return the id of the uploaded file " +
                                 state.display_name + ".");
    }
    return id->get<std::string>();
}

// ---------------------------------------------------------------------------
// Sign-in and token files

std::string DriveClient::_stored_token_path() const {
    // Prefers the account's own file, then the legacy one shared by path. If neither exists the
    // own path is returned, so callers still have to check that the file is there.
    std::error_code ec;
    std::string own = config::token_path_for(account_id_);
    if (fs::exists(platform::path_from_utf8(own), ec)) return own;
    std::string legacy = config::token_path();
    if (fs::exists(platform::path_from_utf8(legacy), ec)) return legacy;
    return own;
}

void DriveClient::_save_credentials(const Credentials& credentials) {
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(platform::path_from_utf8(config::tokens_dir()), ec);
    if (ec) {
        throw std::runtime_error("The Google sign-in could not be saved: the folder " +
                                 config::tokens_dir() + " cannot be created (" + ec.message() +
                                 ").");
    }
    const std::string own = config::token_path_for(account_id_);
    write_token_file(own, credentials);
    const fs::path legacy = platform::path_from_utf8(config::token_path());
    // The legacy file goes only after the new one has been written, so a failed write leaves the
    // old sign-in in place. The equivalence check matters when both paths lead to the same file,
    // which would otherwise delete what was just saved. A failed removal is ignored.
    if (fs::exists(legacy, ec) && !fs::equivalent(legacy, platform::path_from_utf8(own), ec)) {
        fs::remove(legacy, ec);
    }
}

namespace {

// Compares as sets, so order and repeated scopes make no difference.
bool same_scope_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace

// Uses the stored sign-in if it can, renews it if it has expired and opens the browser only when
// neither gives valid credentials. The client file is therefore read just for a new consent.
std::string DriveClient::connect(const std::string& client_file_path,
                                 const google::BrowserOpener& open_browser, std::stop_token stop) {
    std::optional<Credentials> stored;
    const std::string path = _stored_token_path();
    std::error_code ec;
    if (fs::exists(platform::path_from_utf8(path), ec)) {
        stored = read_token_file(path);
        // A token granted for other scopes would not give the access asked for now, so it is
        // dropped and its file removed, which leads to the browser flow below.
        if (!same_scope_set(stored->scopes, SCOPES())) {
            stored.reset();
            fs::remove(platform::path_from_utf8(path), ec);
        }
    }
    // Only a rejected refresh falls through to a new consent. Other failures, such as a lost
    // network, leave connect and keep the stored file for another try.
    if (stored && stored->expired(now()) && stored->refresh_token) {
        try {
            stored = google::refresh_credentials(*stored, auth_http_, now(), stop);
        } catch (const google::RefreshRejectedError&) {
            // Revoked or expired for good: only a new consent can help, and
            // failing here for ever would leave Disconnect as the only way out.
            stored.reset();
        }
    }
    if (!stored || !stored->valid(now())) {
        google::OAuthClient client = google::read_oauth_client_file(client_file_path);
        stored = google::run_installed_app_flow(client, SCOPES(), open_browser,
                                                options_.sign_in_timeout, auth_http_, now(), stop);
    }
    _save_credentials(*stored);
    return _build_service(*stored);
}

// Restores a saved sign-in without ever opening a browser. Where connect would ask for a new
// consent, this throws and leaves the token file as it is.
std::string DriveClient::connect_saved(std::stop_token stop) {
    const std::string path = _stored_token_path();
    std::error_code ec;
    if (!fs::exists(platform::path_from_utf8(path), ec)) {
        throw std::runtime_error("No saved Google sign-in was found.");
    }
    Credentials stored = read_token_file(path);
    if (!same_scope_set(stored.scopes, SCOPES())) {
        throw std::runtime_error(
            "Google Drive access needs to be reconnected with the new folder-only permission.");
    }
    if (stored.expired(now()) && stored.refresh_token) {
        stored = google::refresh_credentials(stored, auth_http_, now(), stop);
        _save_credentials(stored);
    }
    if (!stored.valid(now())) {
        throw std::runtime_error("Your Google sign-in has expired. Connect Google Drive again.");
    }
    // Saving also when nothing was refreshed moves a sign-in found at the legacy path into the
    // account's own file.
    _save_credentials(stored);
    return _build_service(stored);
}

// Memory is cleared first, so the client counts as disconnected even if a file cannot be deleted
// and this throws.
void DriveClient::disconnect() {
    {
        std::lock_guard lock(mutex_);
        service_ = false;
        credentials_.reset();
    }
    std::string failure;
    // Both paths are worked out before the first removal. When the account has its own file they
    // are the same, and removing a file that is already gone is not an error.
    for (const std::string& path : {_stored_token_path(), config::token_path_for(account_id_)}) {
        std::error_code ec;
        fs::remove(platform::path_from_utf8(path), ec);
        // Keeps the first failure for the message but goes on, so one file that resists does not
        // save the other.
        if (ec && failure.empty()) failure = path + " (" + ec.message() + ")";
    }
    if (!failure.empty()) {
        throw std::runtime_error("The saved Google sign-in could not be deleted: " + failure + ".");
    }
}

// Hands the token to callers outside this class. It refreshes under the same locks as bearer_token
// but also writes the renewed credentials to the token file. It takes no stop token, so a refresh
// cannot be cancelled.
std::string DriveClient::access_token() {
    std::lock_guard refreshing(refresh_mutex_);
    Credentials current;
    {
        std::lock_guard lock(mutex_);
        if (!credentials_) throw std::runtime_error("Google Drive is not connected.");
        current = *credentials_;
    }
    if (current.expired(now()) && current.refresh_token) {
        Credentials renewed = google::refresh_credentials(current, auth_http_, now());
        {
            std::lock_guard lock(mutex_);
            if (credentials_ && credentials_->refresh_token == current.refresh_token) {
                credentials_ = renewed;
            }
        }
        _save_credentials(renewed);
        current = renewed;
    }
    if (!current.token || current.token->empty()) {
        throw std::runtime_error("Google sign-in expired. Connect Google Drive again.");
    }
    return *current.token;
}

// Returns the digits in front of the first "-" of the client id, so "123456-abc" gives "123456".
// The id in memory comes first, then the one in the token file, so this also works while not
// connected. The result is empty if no such number is found.
std::string DriveClient::project_number() const {
    std::string client_id;
    {
        std::lock_guard lock(mutex_);
        if (credentials_) client_id = credentials_->client_id;
    }
    if (client_id.empty()) {
        const std::string path = _stored_token_path();
        std::error_code ec;
        if (fs::exists(platform::path_from_utf8(path), ec)) {
            if (auto json = read_token_json(path); json && json->is_object()) {
                auto it = json->find("client_id");
                if (it != json->end() && it->is_string()) {
                    client_id = it->get<std::string>();
                } else if (it != json->end() && it->is_number_integer()) {
                    // A client id stored as a JSON number is turned into its digits, so both forms
                    // are handled alike below.
                    client_id = it->dump();
                }
            }
        }
    }
    // Without a "-" find returns npos and the whole id is taken, which passes the check below only
    // if it consists of digits.
    std::string head = client_id.substr(0, client_id.find('-'));
    if (head.empty() ||
        !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {};
    }
    return head;
}

}  // namespace corvane
