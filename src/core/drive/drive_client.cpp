/*
 * Signs one account in to Google Drive, keeps its credentials in memory and in a token file, and
 * runs folder, listing and upload requests with them. A request goes through send, which adds the
 * access token, and its answer through json_answer, which turns a failure status into a typed
 * exception; _execute decides from that type whether to try again. mutex_ guards the credentials
 * and the connected flag and is held only for short copies and updates, while refresh_mutex_ is
 * held across a whole renewal. Where both are needed, refresh_mutex_ is taken first. A sign-in
 * must succeed before Drive requests can be authorised.
 */
#include "core/drive/drive_client.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/base/paths.h"
#include "core/base/secret_redaction.h"
#include "core/base/utf8_text.h"
#include "core/google/google_endpoints.h"
#include "core/install/app_data.h"
#include "platform/utf8_path.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Drive's query language: strings in single quotes, "\" and "'" escaped.
std::string query_string(const std::string& text) {
    // The quotes are part of the result, so callers insert it into a query as it is. The name
    // Bob's becomes 'Bob\'s'; without the backslash the quote would end the string early and
    // change the query.
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Ends a message like a sentence without doubling its punctuation: "Not found \n" becomes "Not
// found.", while "Try again!" stays. An empty text stays empty.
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

}  // namespace

// The scopes asked for at consent and also the set a saved sign-in must match. Changing them makes
// connect discard the token files saved before and ask for a new consent.
const std::vector<std::string>& DriveClient::SCOPES() {
    static const std::vector<std::string> scopes{std::string(google::DRIVE_FILE_SCOPE)};
    return scopes;
}

// The two HTTP members are built from options_, not from the moved-from parameter, so options_ has
// to be declared before them in the class. One serves Drive requests, the other token renewal and
// sign-in.
DriveClient::DriveClient(std::string account_id, DriveClientOptions options)
    : account_id_(std::move(account_id)),
      options_(std::move(options)),
      drive_http_(options_.http),
      auth_http_(options_.http) {
    // Expiry checks and retry waits go through this clock, so it must be set before any other
    // method runs. A caller may supply its own.
    if (!options_.clock) options_.clock = system_clock();
}

DriveClient::~DriveClient() = default;

UtcTime DriveClient::now() const {
    return options_.clock->now();
}

// Sleeps between attempts and turns a stop request into an exception, so a retry loop ends here
// instead of sending once more. The Stopped kind is not transient, so an enclosing _execute does
// not retry it either.
void DriveClient::wait(std::chrono::milliseconds duration, std::stop_token stop) {
    options_.clock->sleep_for(duration, stop);
    if (stop.stop_requested()) {
        throw http::TransportError(http::FailureKind::Stopped,
                                   "The Google Drive request was stopped.");
    }
}

// Not the same as having credentials: after Google refuses a sign-in, service_ is false while
// credentials_ may still be held.
bool DriveClient::connected() const {
    std::lock_guard lock(mutex_);
    return service_;
}

// Returns a copy, so the caller reads it without the lock and does not see later renewals.
std::optional<Credentials> DriveClient::credentials() const {
    std::lock_guard lock(mutex_);
    return credentials_;
}

// ---------------------------------------------------------------------------
// Authorisation of requests

std::string DriveClient::bearer_token(std::stop_token stop) {
    // Lets one renewal run at a time. A second request that finds the token expired waits here,
    // then copies the renewed credentials and needs no renewal of its own.
    std::lock_guard refreshing(refresh_mutex_);
    Credentials current;
    {
        // Copied under the lock and used after it is released, so that connected() and other
        // readers are not blocked during the network call below.
        std::lock_guard lock(mutex_);
        if (!credentials_) throw std::runtime_error("Google Drive is not connected.");
        current = *credentials_;
    }
    if (current.expired(now()) && current.refresh_token) {
        // Kept in memory only; the sign-in operations write the file.
        Credentials renewed = renew(current, stop);
        std::lock_guard lock(mutex_);
        // The refresh token identifies the sign-in. If a disconnect or another sign-in happened
        // during the renewal, the stored state is left alone, though this call still uses the
        // token it obtained.
        if (credentials_ && credentials_->refresh_token == current.refresh_token)
            credentials_ = renewed;
        current = renewed;
    }
    if (!current.token || current.token->empty()) {
        throw std::runtime_error("Google sign-in expired. Connect Google Drive again.");
    }
    return *current.token;
}

// Renews a copy of the credentials and returns the result without storing it; the callers store it
// once they have checked that the sign-in is still the same. The caller holds refresh_mutex_ but
// must not hold mutex_, which the failure path locks.
Credentials DriveClient::renew(const Credentials& current, std::stop_token stop) {
    try {
        return google::refresh_credentials(current, auth_http_, now(), stop);
    } catch (const google::RefreshRejectedError&) {
        // Connected only while Google accepts the sign-in; a newer one that
        // replaced it meanwhile stays.
        std::lock_guard lock(mutex_);
        if (credentials_ && credentials_->refresh_token == current.refresh_token) service_ = false;
        throw;
    }
}

// Finds a replacement for a token that Google answered with 401, even though by the clock it may
// not have expired. An empty result means there is nothing to renew with; a rejected renewal
// throws out of send.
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
    Credentials renewed = renew(current, stop);
    std::lock_guard lock(mutex_);
    // As in bearer_token, a sign-in that replaced this one meanwhile is not overwritten.
    if (credentials_ && credentials_->refresh_token == current.refresh_token)
        credentials_ = renewed;
    return renewed.token.value_or("");
}

// Performs one exchange and returns the answer whatever its status; callers judge it through
// json_answer or on their own. Two separate repeats happen inside: up to exchange_retries more
// tries after a broken connection, and one more after a 401 if a fresh token can be had. Passing 0
// leaves connection failures to the caller's own retry loop.
http::Response DriveClient::send(http::Request request, int exchange_retries,
                                 std::stop_token stop) {
    // Upload session addresses come from the server; the token goes only to Google (or the
    // override).
    const bool authorize = google::may_receive_token(request.url);
    std::string token = authorize ? bearer_token(stop) : std::string();
    bool renewed = false;
    int failures = 0;
    // The caller's headers come first and are counted here. Each round cuts the list back to this
    // length, so a repeat carries one Authorization header with the current token, not the old one
    // as well.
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
            // The pause grows with each failure: with two retries allowed it is 250 ms, then 500
            // ms, and a third broken connection is thrown.
            wait(std::chrono::milliseconds(250 * failures), stop);
            continue;
        }
        // The flag is set before the renewal, so a fresh token that is refused too does not start
        // another round; that second 401 falls through to the block below.
        if (response.status == 401 && authorize && !renewed) {
            renewed = true;
            std::string fresh = renew_after_rejection(token, stop);
            if (!fresh.empty()) {
                token = fresh;
                continue;
            }
        }
        if (response.status == 401 && authorize) {
            // Refused, and nothing to renew it with.
            std::lock_guard lock(mutex_);
            // Marks the account as not connected only if the refused token is still the current
            // one. A late 401 for an old token must not switch off a newer sign-in.
            if (credentials_ && credentials_->token == token) service_ = false;
        }
        return response;
    }
}

// Takes the secrets held at this moment out of a text meant for an error message, since a server's
// message may repeat parts of the request. The lock is released before the text is searched. It
// must not be called with mutex_ held.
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

// Throws on every path. Google answers in two shapes: {"error": {"message": ..., "errors":
// [{"reason": ...}]}} from Drive, and {"error": "code", "error_description": "..."} in the OAuth
// style. Both are reduced to a message for the user and a reason that _is_transient_error
// compares.
void DriveClient::raise_for(const http::Response& response) {
    std::string google_message;
    std::string reason;
    // The last argument turns off parse exceptions. A body that is not JSON, such as an HTML error
    // page, yields a value that is no object, and the message then holds the status alone.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("error")) {
        const auto& error = body["error"];
        if (error.is_object()) {
            if (auto it = error.find("message"); it != error.end() && it->is_string()) {
                google_message = *it;
            }
            if (auto it = error.find("errors");
                it != error.end() && it->is_array() && !it->empty()) {
                const auto& first = (*it)[0];
                if (first.is_object() && first.contains("reason") && first["reason"].is_string()) {
                    reason = first["reason"];
                }
            }
        } else if (error.is_string()) {
            reason = error;
            // The short code serves as the message too, unless a description follows and replaces
            // it.
            google_message = error;
            if (auto it = body.find("error_description"); it != body.end() && it->is_string()) {
                google_message = *it;
            }
        }
    }
    std::string message =
        "Google Drive request failed with HTTP " + std::to_string(response.status);
    if (!google_message.empty()) message += ": " + google_message;
    // Only addresses that may receive the token are asked at all, so a 401
    // refuses the sign-in itself, and only a new sign-in helps.
    if (response.status == 401) throw google::sign_in_refused(redact(message));
    throw DriveRequestError(static_cast<int>(response.status), reason, redact(sentence(message)));
}

// The result is always a JSON object, so callers may use find and value on it directly. A success
// status with an empty or unreadable body throws a plain runtime_error, which is not retried.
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
    return false;
}

// Runs the request anew on each attempt, so it must be safe to repeat. The waits are 500 ms, 1000
// ms and so on; the error of the last attempt is passed on without a wait. Where the request
// itself calls send with retries, the two multiply: with 2 there, one attempt here can make three
// exchanges.
nlohmann::json DriveClient::_execute(const std::function<nlohmann::json()>& request,
                                     std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        try {
            return request();
        } catch (const std::exception& error) {
            if (!_is_transient_error(error) || attempt >= MAX_REQUEST_ATTEMPTS) throw;
        }
        wait(std::chrono::milliseconds(500 * attempt), stop);
    }
}

// ---------------------------------------------------------------------------
// Connection and label

std::string DriveClient::read_label(std::stop_token stop) {
    try {
        http::Request request;
        request.url = google::drive_base() +
                      "/about?fields=" + http::url_encode("user(displayName,emailAddress)");
        // Retried like any request: an account's name is worth a second try.
        auto body = _execute([&] { return json_answer(send(request, 0, stop)); }, stop);
        const auto user = body.value("user", nlohmann::json::object());
        if (!user.is_object()) return CONNECTED_LABEL;
        auto text = [&](const char* key) {
            auto it = user.find(key);
            return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (auto email = text("emailAddress"); !email.empty()) return email;
        if (auto name = text("displayName"); !name.empty()) return name;
    } catch (const google::RefreshRejectedError&) {
        throw;
    } catch (const std::exception&) {
        // Unread (Google unreachable or failing): the connection stays
        // usable, and the caller decides what an unknown identity means.
        // A caller that asked to stop does not want the connection either.
        if (stop.stop_requested()) throw;
    }
    return CONNECTED_LABEL;
}

// The credentials are stored before the label is read because that request takes its token from
// credentials_ through bearer_token.
std::string DriveClient::_build_service(const Credentials& credentials, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        credentials_ = credentials;
        service_ = true;
    }
    try {
        return read_label(stop);
    } catch (...) {
        // Google refused the sign-in: nothing of it stays connected.
        std::lock_guard lock(mutex_);
        service_ = false;
        credentials_.reset();
        throw;
    }
}

// ---------------------------------------------------------------------------
// Folders

bool DriveClient::_list_entries(const std::string& query, int page_size,
                                const std::function<bool(const DriveFileEntry&)>& visit,
                                std::stop_token stop) {
    std::string page_token;
    do {
        std::string url = google::drive_base() + "/files?q=" + http::url_encode(query) +
                          "&fields=" + http::url_encode("nextPageToken,files(id,name)") +
                          "&pageSize=" + std::to_string(page_size);
        if (!page_token.empty()) url += "&pageToken=" + http::url_encode(page_token);
        // Each page is retried by itself, so a failure on the third page does not fetch the first
        // two again or show their entries to visit twice.
        auto page = _execute(
            [&] {
                http::Request request;
                request.url = url;
                return json_answer(send(request, 2, stop));
            },
            stop);
        auto files = page.find("files");
        if (files != page.end() && files->is_array()) {
            for (const auto& file : *files) {
                if (file.is_object() && file.contains("name") && file["name"].is_string() &&
                    file.contains("id") && file["id"].is_string() &&
                    visit({file["id"].get<std::string>(), file["name"].get<std::string>()})) {
                    return true;
                }
            }
        }
        auto next = page.find("nextPageToken");
        page_token = next != page.end() && next->is_string() ? next->get<std::string>() : "";
    } while (!page_token.empty());
    return false;
}

// Returns the first exact match in the order Drive lists them, so with several folders of one name
// the others are ignored. Returning true from the visitor saves reading further pages.
std::optional<std::string> DriveClient::find_folder(const std::string& name,
                                                    const std::string& parent_id,
                                                    std::stop_token stop) {
    const std::string query = "mimeType = '" + std::string(FOLDER_MIME_TYPE) +
                              "' and trashed = false and name = " + query_string(name) + " and " +
                              query_string(parent_id) + " in parents";
    // Drive compares names without regard to letter case, so the answer is
    // filtered for the exact name ("photos" must not land in "Photos").
    std::optional<std::string> found;
    _list_entries(
        query, 100,
        [&](const DriveFileEntry& entry) {
            if (entry.name != name) return false;
            found = entry.id;
            return true;
        },
        stop);
    return found;
}

std::vector<DriveFileEntry> DriveClient::list_files(const std::string& parent_id,
                                                    std::stop_token stop) {
    // Under the drive.file scope a listing holds only what this program
    // created or was given, so a file of the right name here is one of ours.
    const std::string query = "mimeType != '" + std::string(FOLDER_MIME_TYPE) +
                              "' and trashed = false and " + query_string(parent_id) +
                              " in parents";
    std::vector<DriveFileEntry> result;
    _list_entries(
        query, 1000,
        [&](const DriveFileEntry& entry) {
            result.push_back(entry);
            return false;
        },
        stop);
    return result;
}

std::string DriveClient::ensure_folder(const std::string& local_name, const std::string& parent_id,
                                       std::stop_token stop) {
    // Drive takes only UTF-8; ill-formed bytes of a local name are replaced.
    const std::string name = with_invalid_utf8_replaced(local_name);
    nlohmann::ordered_json metadata;
    metadata["name"] = name;
    metadata["mimeType"] = FOLDER_MIME_TYPE;
    metadata["parents"] = nlohmann::json::array({parent_id});
    // The creation is retried like every request, but a failed creation may
    // have taken effect with its answer lost: search again before each new
    // creation, so one lost answer never leaves two folders of one name.
    for (int attempt = 1;; ++attempt) {
        // This search stands outside the try below: it has its own retries, and when those are
        // used up its error ends the call rather than counting as a failed creation.
        if (auto found = find_folder(name, parent_id, stop)) return *found;
        nlohmann::json created;
        try {
            http::Request request;
            request.method = "POST";
            request.url = google::drive_base() + "/files?fields=id";
            request.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
            request.body = metadata.dump();
            request.fresh_connection = true;
            // No retries inside send: after a broken connection it could repeat the POST without
            // the search that must come first.
            created = json_answer(send(request, 0, stop));
        } catch (const std::exception& error) {
            if (!_is_transient_error(error) || attempt >= MAX_REQUEST_ATTEMPTS) throw;
            wait(std::chrono::milliseconds(500 * attempt), stop);
            continue;
        }
        auto id = created.find("id");
        if (id == created.end() || !id->is_string() || id->get<std::string>().empty()) {
            throw std::runtime_error("Google Drive did not return the id of the new folder " +
                                     name + ".");
        }
        return id->get<std::string>();
    }
}

// Walks down from parent_id, each folder becoming the parent of the next: "Clients/Acme" finds or
// creates Clients, then Acme inside it. With no segments the result is parent_id itself. After a
// failure midway the folders already made remain, and a later call finds them.
std::string DriveClient::ensure_folder_path(const std::string& drive_path,
                                            const std::string& parent_id, std::stop_token stop) {
    std::string current = parent_id;
    for (const std::string_view segment : paths::drive_path_segments(drive_path)) {
        current = ensure_folder(std::string(segment), current, stop);
    }
    return current;
}

std::string DriveClient::ensure_root_folder(const std::string& name, std::stop_token stop) {
    // "root" is the Drive API's alias for the id of My Drive.
    return ensure_folder(name, "root", stop);
}

// ---------------------------------------------------------------------------
// Uploads (the protocol itself is in drive_upload.cpp)

std::string DriveClient::upload(const std::string& local_path, const std::string& parent_id,
                                const std::optional<std::string>& existing_file_id,
                                std::stop_token stop) {
    return run_upload(local_path, parent_id, existing_file_id, nullptr, stop);
}

std::string DriveClient::upload_with_journal(const std::string& local_path,
                                             const std::string& parent_id,
                                             const std::optional<std::string>& existing_file_id,
                                             UploadJournal& journal, std::stop_token stop) {
    return run_upload(local_path, parent_id, existing_file_id, &journal, stop);
}

std::string DriveClient::run_upload(const std::string& local_path, const std::string& parent_id,
                                    const std::optional<std::string>& existing_file_id,
                                    UploadJournal* journal, std::stop_token stop) {
    // Built outside the retried function, so every attempt calls execute on the same object and
    // not on a new upload. The journal may be null, as it is for a plain upload.
    ResumableUpload upload(*this, local_path, parent_id, existing_file_id, options_.chunk_size,
                           journal);
    auto answer = _execute([&] { return upload.execute(stop); }, stop);
    auto id = answer.find("id");
    if (id == answer.end() || !id->is_string() || id->get<std::string>().empty()) {
        throw std::runtime_error("Google Drive did not return the id of the uploaded file " +
                                 upload.display_name() + ".");
    }
    return id->get<std::string>();
}

// ---------------------------------------------------------------------------
// Sign-in and token files

std::string DriveClient::_stored_token_path() const {
    std::error_code ec;
    std::string own = config::token_path_for(account_id_);
    if (fs::exists(platform::path_from_utf8(own), ec)) return own;
    std::string legacy = config::token_path();
    if (fs::exists(platform::path_from_utf8(legacy), ec)) return legacy;
    return own;
}

// Writes the account's own file and retires the legacy one. The order matters: if the write
// throws, the legacy file is still there to sign in from.
void DriveClient::_save_credentials(const Credentials& credentials) {
    std::error_code ec;
    fs::create_directories(platform::path_from_utf8(config::tokens_dir()), ec);
    if (ec) {
        throw std::runtime_error("The Google sign-in could not be saved: the folder " +
                                 config::tokens_dir() + " cannot be created (" + ec.message() +
                                 ").");
    }
    const std::string own = config::token_path_for(account_id_);
    write_token_file(own, credentials);
    const fs::path legacy = platform::path_from_utf8(config::token_path());
    // When both paths lead to the same file, removing the legacy one would delete the sign-in just
    // saved.
    if (fs::exists(legacy, ec) && !fs::equivalent(legacy, platform::path_from_utf8(own), ec)) {
        fs::remove(legacy, ec);
    }
}

namespace {

// Order and repetition do not count: {a, b, a} equals {b, a}. A missing or an additional scope
// makes the sets differ.
bool same_scope_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace

// Tries the saved sign-in first and opens the browser only when that file is absent, unreadable,
// made for other scopes, or no longer accepted. Other failures, such as an unreachable network
// during the renewal, are thrown and do not lead to a browser sign-in.
std::string DriveClient::connect(const std::string& client_file_path,
                                 const google::BrowserOpener& open_browser, std::stop_token stop) {
    std::optional<Credentials> stored;
    std::optional<std::string> unusable;
    const std::string path = _stored_token_path();
    std::error_code ec;
    if (fs::exists(platform::path_from_utf8(path), ec)) {
        try {
            stored = read_token_file(path);
        } catch (const std::exception& error) {
            // Damaged, or protected on another computer or for another user:
            // only a new consent helps, and its save replaces the file.
            unusable = error.what();
        }
        if (stored && !same_scope_set(stored->scopes, SCOPES())) {
            stored.reset();
            fs::remove(platform::path_from_utf8(path), ec);
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Set on every call, also to nothing, so a reason from an earlier attempt does not linger.
        unusable_saved_sign_in_ = unusable;
    }
    if (stored && stored->expired(now()) && stored->refresh_token) {
        try {
            stored = google::refresh_credentials(*stored, auth_http_, now(), stop);
        } catch (const google::RefreshRejectedError&) {
            // Revoked or expired for good: only a new consent can help, and
            // failing here for ever would leave Disconnect as the only way out.
            stored.reset();
        }
    }
    if (stored && stored->valid(now())) {
        // Unexpired here is not accepted by Google (revoked, another client
        // secret, a Google that never issued it): the identity request finds out.
        _save_credentials(*stored);
        try {
            return _build_service(*stored, stop);
        } catch (const google::RefreshRejectedError&) {
            stored.reset();
        }
    }
    // Read only at this point, so a saved sign-in that still works does not need the client file.
    google::OAuthClient client = google::read_oauth_client_file(client_file_path);
    Credentials fresh = google::run_installed_app_flow(
        client, SCOPES(), open_browser, options_.sign_in_timeout, auth_http_, now(), stop);
    // Saved before the identity is read: if the user stops during that request, the memory is
    // cleared but the consent stays in the file for the next start.
    _save_credentials(fresh);
    return _build_service(fresh, stop);
}

// The variant without a browser: each obstacle becomes an exception for the caller. Unlike
// connect, it leaves a file with other scopes in place, so the decision to replace it stays with
// the user.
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
    // Also needed without a renewal: a sign-in read from the legacy file moves to the account's
    // own file here.
    _save_credentials(stored);
    return _build_service(stored, stop);
}

void DriveClient::disconnect() {
    {
        // Memory is cleared first, so the session is over even if deleting a file fails below.
        std::lock_guard lock(mutex_);
        service_ = false;
        credentials_.reset();
    }
    std::string failure;
    // Both paths are worked out before anything is deleted. They are often equal, which does no
    // harm: removing a file that is already gone is not an error. A failure on one path does not
    // keep the other from being tried, and the first failure is reported.
    for (const std::string& path : {_stored_token_path(), config::token_path_for(account_id_)}) {
        std::error_code ec;
        fs::remove(platform::path_from_utf8(path), ec);
        if (ec && failure.empty()) failure = path + " (" + ec.message() + ")";
    }
    if (!failure.empty()) {
        throw std::runtime_error("The saved Google sign-in could not be deleted: " + failure + ".");
    }
}

// Works like bearer_token, but also writes a renewed sign-in to the token file. If that write
// fails, the call throws although the renewed token is already in use in memory.
std::string DriveClient::access_token(std::stop_token stop) {
    std::lock_guard refreshing(refresh_mutex_);
    Credentials current;
    {
        std::lock_guard lock(mutex_);
        if (!credentials_) throw std::runtime_error("Google Drive is not connected.");
        current = *credentials_;
    }
    if (current.expired(now()) && current.refresh_token) {
        Credentials renewed = renew(current, stop);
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

std::optional<std::string> DriveClient::unusable_saved_sign_in() const {
    std::lock_guard lock(mutex_);
    return unusable_saved_sign_in_;
}

// Takes the digits before the first "-" of the client id: "12345-abc" gives "12345". Credentials
// in memory come first; otherwise the token file is consulted, so it can answer before the account
// is connected.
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
                    // An id stored as a JSON number is turned into its digits.
                    client_id = it->dump();
                }
            }
        }
    }
    // Without a "-", find returns npos and the whole id is kept; the check below then accepts it
    // only if it is all digits.
    std::string head = client_id.substr(0, client_id.find('-'));
    if (head.empty() ||
        !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {};
    }
    return head;
}

}  // namespace corvane
