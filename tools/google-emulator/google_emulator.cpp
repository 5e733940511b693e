#include "google_emulator.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "connection_drop.h"
#include "drive_query.h"
#include "emulator_util.h"
#include "picker_script.h"

namespace corvane::emulator {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

constexpr const char* DRIVE_FILE_SCOPE = "https://www.googleapis.com/auth/drive.file";
constexpr const char* DRIVE_SCOPE = "https://www.googleapis.com/auth/drive";
constexpr std::uint64_t CHUNK_GRANULE = 256 * 1024;
constexpr std::size_t METADATA_LIMIT = 1 << 20;
constexpr auto CODE_LIFETIME = std::chrono::minutes(10);
constexpr auto SESSION_LIFETIME = std::chrono::hours(24 * 7);

// Server worker threads that never die of SIGPIPE when a peer goes away
// (or when a fault closes the socket under the response).
class QuietThreadPool : public httplib::TaskQueue {
public:
    explicit QuietThreadPool(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push(std::move(fn));
        }
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutting_down_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    void run() {
        block_broken_pipe_signal();
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return shutting_down_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop();
            }
            try {
                job();
            } catch (...) {
                // A connection's failure must not end the worker.
            }
        }
    }

    std::vector<std::thread> threads_;
    std::queue<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool shutting_down_ = false;
};

struct Item {
    std::string id;
    std::string name;
    std::string mime_type;
    std::vector<std::string> parents;
    bool trashed = false;
    std::uint64_t size = 0;
    int revisions = 0;
    std::string content_path;  // empty for folders
    // Checksums are computed on demand and cached per revision.
    mutable int digested_revision = -1;
    mutable FileDigests digests;

    bool is_folder() const { return mime_type == FOLDER_MIME_TYPE; }
};

struct Session {
    std::mutex mutex;  // one chunk at a time per session
    std::string upload_id;
    bool is_update = false;
    std::string file_id;  // update target, or the created file once complete
    nlohmann::json metadata;
    std::string content_type;
    FieldSelection fields;
    std::string path;
    std::FILE* file = nullptr;
    // Counters are read by the state dump without the session's lock.
    std::atomic<std::uint64_t> stored{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<long long> total{-1};  // -1 = not known yet
    std::atomic<int> puts{0};
    bool complete = false;  // written under both locks
    Clock::time_point expires;
    std::string result;  // the final answer's body

    ~Session() {
        if (file) std::fclose(file);
    }
};

struct AccessToken {
    std::string scope;
    std::string refresh_token;
    Clock::time_point expires;
    bool forced_expired = false;
    bool revoked = false;
};

struct RefreshToken {
    std::string client_id;
    std::string scope;
    bool revoked = false;
};

struct AuthCode {
    std::string client_id;
    std::string redirect_uri;
    std::string scope;
    std::string challenge;
    std::string method;
    Clock::time_point expires;
    bool used = false;
};

// A fault rule in use, with how many requests it still lets pass or hits.
struct Rule {
    Fault fault;
    int to_skip = 0;
    int remaining = 0;
};

struct Exchange {
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader;  // null for GET: body already in req.body
    std::optional<Fault> fault;
    bool body_read = false;
};

class DropConnection : public std::exception {};

bool valid_verifier(const std::string& v) {
    if (v.size() < 43 || v.size() > 128) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// http only, host 127.0.0.1, [::1] or localhost, any port, optional path.
bool loopback_redirect(const std::string& uri) {
    const std::string prefix = "http://";
    if (uri.rfind(prefix, 0) != 0) return false;
    std::string rest = uri.substr(prefix.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) return false;
    std::string host = authority;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
    } else if (std::size_t colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    host = to_lower_ascii(host);
    if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return false;
    if (!port.empty()) {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(port) > 65535) {
            return false;
        }
    }
    return true;
}

bool scope_allows_drive(const std::string& scope) {
    std::size_t start = 0;
    while (start <= scope.size()) {
        std::size_t end = scope.find(' ', start);
        if (end == std::string::npos) end = scope.size();
        std::string one = scope.substr(start, end - start);
        if (one == DRIVE_FILE_SCOPE || one == DRIVE_SCOPE) return true;
        start = end + 1;
    }
    return false;
}

std::vector<std::string> split_scopes(const std::string& scope) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < scope.size()) {
        std::size_t end = scope.find(' ', start);
        if (end == std::string::npos) end = scope.size();
        if (end > start) out.push_back(scope.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string default_reason(int status) {
    switch (status) {
        case 400:
            return "badRequest";
        case 401:
            return "authError";
        case 403:
            return "rateLimitExceeded";
        case 404:
            return "notFound";
        case 429:
            return "rateLimitExceeded";
        default:
            return status >= 500 ? "backendError" : "error";
    }
}

std::string default_message(int status, const std::string& reason) {
    if (status == 401) return "Invalid Credentials";
    if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
        return "Rate Limit Exceeded";
    }
    if (status >= 500) return "Backend Error";
    return "The emulator refused this request (" + reason + ").";
}

void set_json(httplib::Response& res, int status, const ojson& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

void drive_error(httplib::Response& res, int status, const std::string& reason,
                 const std::string& message, const std::string& location = "",
                 const std::string& location_type = "") {
    bool usage = reason.find("RateLimit") != std::string::npos ||
                 reason.find("rateLimit") != std::string::npos || reason == "dailyLimitExceeded";
    ojson error_item = {
        {"message", message}, {"domain", usage ? "usageLimits" : "global"}, {"reason", reason}};
    if (!location.empty()) {
        error_item["location"] = location;
        error_item["locationType"] = location_type;
    }
    ojson error = {{"code", status}, {"message", message}, {"errors", ojson::array({error_item})}};
    if (status == 401) error["status"] = "UNAUTHENTICATED";
    set_json(res, status, ojson{{"error", error}});
}

void oauth_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& description) {
    set_json(res, status, ojson{{"error", error}, {"error_description", description}});
}

void not_found(httplib::Response& res, const std::string& id) {
    std::string message = "File not found: " + id + ".";
    drive_error(res, 404, "notFound", message, "fileId", "parameter");
}

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

void consent_error_page(httplib::Response& res, const std::string& error,
                        const std::string& description) {
    res.status = 400;
    res.set_content(
        "<!DOCTYPE html><html><head><title>Error 400</title></head><body>"
        "<h1>Error 400: " +
            html_escape(error) + "</h1><p>" + html_escape(description) + "</p></body></html>",
        "text/html; charset=UTF-8");
}

std::string with_query(const std::string& uri, const std::string& query) {
    std::size_t hash = uri.find('#');
    std::string base = hash == std::string::npos ? uri : uri.substr(0, hash);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

// Route keys for the request counts; ids become {id}.
std::string route_key(const std::string& method, const std::string& path) {
    static const std::vector<std::string> fixed = {
        "/o/oauth2/auth",  "/o/oauth2/v2/auth", "/token",
        "/o/oauth2/token", "/revoke",           "/o/oauth2/revoke",
        "/drive/v3/about", "/drive/v3/files",   "/upload/drive/v3/files",
        "/js/api.js"};
    for (const auto& p : fixed) {
        if (path == p) return method + " " + p;
    }
    for (std::string prefix : {"/drive/v3/files/", "/upload/drive/v3/files/"}) {
        if (path.size() > prefix.size() && path.rfind(prefix, 0) == 0 &&
            path.find('/', prefix.size()) == std::string::npos) {
            return method + " " + prefix + "{id}";
        }
    }
    return method + " other";
}

bool is_chunk_with_body(const httplib::Request& req) {
    if (req.method != "PUT" || !req.has_param("upload_id")) return false;
    if (req.has_header("Transfer-Encoding")) return true;
    std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

struct ContentRange {
    bool query = false;  // "bytes */TOTAL"
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parse_content_range(const std::string& header) {
    const std::string prefix = "bytes ";
    if (header.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = header.substr(prefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string span = rest.substr(0, slash);
    std::string total = rest.substr(slash + 1);
    ContentRange range;
    if (total != "*") {
        range.total = parse_u64(total);
        if (!range.total) return std::nullopt;
    }
    if (span == "*") {
        range.query = true;
        return range;
    }
    std::size_t dash = span.find('-');
    if (dash == std::string::npos) return std::nullopt;
    auto first = parse_u64(span.substr(0, dash));
    auto last = parse_u64(span.substr(dash + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

}  // namespace

// ---------------------------------------------------------------------------

struct GoogleEmulator::Impl {
    explicit Impl(Options o) : options(std::move(o)) {
        fs::path base =
            options.storage_dir.empty() ? fs::temp_directory_path() : fs::path(options.storage_dir);
        for (int attempt = 0;; ++attempt) {
            fs::path candidate = base / ("google-emulator-" + random_token(12));
            std::error_code ec;
            if (fs::create_directories(candidate, ec)) {
                storage = candidate;
                break;
            }
            if (attempt > 10) {
                throw std::runtime_error("The emulator could not create its storage folder.");
            }
        }
        reset_locked();
    }

    ~Impl() {
        stop();
        std::lock_guard lock(mutex);
        sessions.clear();
        std::error_code ec;
        fs::remove_all(storage, ec);
    }

    Options options;
    fs::path storage;
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listener_done{false};
    int bound_port = 0;
    bool started = false;

    std::atomic<bool> stopping{false};
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    std::atomic<long long> clock_offset_seconds{0};

    mutable std::mutex mutex;  // guards everything below
    std::vector<Item> items;
    std::unordered_map<std::string, std::size_t> item_index;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::vector<std::string> session_order;
    std::map<std::string, AccessToken> access_tokens;
    std::map<std::string, RefreshToken> refresh_tokens;
    std::map<std::string, AuthCode> codes;
    std::map<std::string, std::string> clients;
    std::vector<Rule> rules;
    std::map<std::string, int> counts;
    std::string email;
    std::string display_name;
    bool deny = false;
    std::string granted_scope;
    std::string picker_action = "picked";
    std::string picker_folder;

    Clock::time_point now() const {
        return Clock::now() + std::chrono::seconds(clock_offset_seconds.load());
    }

    std::string base_url() const {
        std::string host = options.host;
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        return "http://" + host + ":" + std::to_string(bound_port);
    }

    // ---- lifecycle ----

    void start() {
        if (started) throw std::runtime_error("The emulator has already been started.");
        server.new_task_queue = [] { return new QuietThreadPool(16); };
        server.set_keep_alive_max_count(1000);
        server.set_payload_max_length(std::numeric_limits<std::size_t>::max());
        auto plain = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res, nullptr);
        };
        auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
            handle(req, res, &reader);
        };
        server.Get(".*", plain);
        server.Delete(".*", plain);
        server.Options(".*", plain);
        server.Post(".*", with_reader);
        server.Put(".*", with_reader);
        server.Patch(".*", with_reader);
        if (options.port == 0) {
            bound_port = server.bind_to_any_port(options.host);
        } else {
            bound_port = server.bind_to_port(options.host, options.port) ? options.port : -1;
        }
        if (bound_port <= 0) {
            throw std::runtime_error("The emulator could not listen on " + options.host + ":" +
                                     std::to_string(options.port) + ".");
        }
        started = true;
        listener = std::thread([this] {
            server.listen_after_bind();
            listener_done = true;
        });
        while (!server.is_running() && !listener_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (listener_done) {
            listener.join();
            started = false;
            throw std::runtime_error("The emulator stopped listening right after it started.");
        }
    }

    void stop() {
        if (!started) return;
        stopping = true;
        { std::lock_guard lock(wait_mutex); }
        wait_cv.notify_all();
        // The server ignores stop() until its loop runs; keep asking until it ends.
        while (!listener_done) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        listener.join();
        started = false;
    }

    // Waits, but gives up at once when the emulator stops. False when stopping.
    bool pause(int ms) {
        std::unique_lock lock(wait_mutex);
        return !wait_cv.wait_for(lock, std::chrono::milliseconds(ms),
                                 [this] { return stopping.load(); });
    }

    // ---- state helpers (mutex held) ----

    void reset_locked() {
        items.clear();
        item_index.clear();
        sessions.clear();
        session_order.clear();
        access_tokens.clear();
        refresh_tokens.clear();
        codes.clear();
        clients.clear();
        rules.clear();
        counts.clear();
        email = options.email;
        display_name = options.display_name;
        deny = options.deny_consent;
        granted_scope.clear();
        picker_action = "picked";
        picker_folder.clear();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(storage, ec)) {
            fs::remove_all(entry.path(), ec);
        }
    }

    std::string resolve(const std::string& id) const { return id == "root" ? ROOT_ID : id; }

    Item* find_item(const std::string& id) {
        auto it = item_index.find(resolve(id));
        return it == item_index.end() ? nullptr : &items[it->second];
    }
    const Item* find_item(const std::string& id) const {
        auto it = item_index.find(resolve(id));
        return it == item_index.end() ? nullptr : &items[it->second];
    }

    std::string new_item_id() {
        while (true) {
            std::string id = "1" + random_token(32);
            if (!item_index.count(id)) return id;
        }
    }

    Item& insert_item(Item item) {
        item.id = new_item_id();
        item_index[item.id] = items.size();
        items.push_back(std::move(item));
        return items.back();
    }

    std::string content_path_for(const std::string& id) const {
        return (storage / ("item-" + id)).string();
    }

    // Parent ids as given (with the 'root' alias); at most one, each an existing folder.
    // Returns false with the error already set on `res`.
    bool check_parents(const std::vector<std::string>& parents, httplib::Response& res,
                       std::vector<std::string>& resolved) const {
        if (parents.size() > 1) {
            drive_error(res, 400, "badRequest",
                        "A file can have only one parent folder in this emulator.", "parents",
                        "other");
            return false;
        }
        resolved.clear();
        for (const auto& parent : parents) {
            std::string id = resolve(parent);
            if (id != ROOT_ID) {
                const Item* item = find_item(id);
                if (!item) {
                    drive_error(res, 404, "notFound", "File not found: " + parent + ".", "fileId",
                                "parameter");
                    return false;
                }
                if (!item->is_folder()) {
                    drive_error(res, 400, "badRequest",
                                "The parent " + parent + " is not a folder.", "parents", "other");
                    return false;
                }
            }
            resolved.push_back(id);
        }
        if (resolved.empty()) resolved.push_back(ROOT_ID);
        return true;
    }

    ojson item_json(const Item& item, bool with_digests) const {
        ojson j = {{"kind", "drive#file"},
                   {"id", item.id},
                   {"name", item.name},
                   {"mimeType", item.mime_type},
                   {"parents", item.parents},
                   {"trashed", item.trashed},
                   {"version", std::to_string(item.revisions)}};
        if (!item.is_folder()) {
            j["size"] = std::to_string(item.size);
            if (with_digests) {
                const FileDigests& d = digests(item);
                j["md5Checksum"] = d.md5;
                j["sha256Checksum"] = d.sha256;
            }
        }
        return j;
    }

    const FileDigests& digests(const Item& item) const {
        if (item.digested_revision != item.revisions) {
            item.digests = digest_file(item.content_path);
            item.digested_revision = item.revisions;
        }
        return item.digests;
    }

    static bool wants_digests(const std::string& fields) {
        return fields.find("md5Checksum") != std::string::npos ||
               fields.find("sha256Checksum") != std::string::npos ||
               fields.find('*') != std::string::npos;
    }

    // Writes content into a new item file, replacing any earlier revision.
    static void write_file(const std::string& path, const std::string& content) {
        std::string temp = path + ".part";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (!out) throw std::runtime_error("The emulator could not store a file's content.");
        }
        fs::rename(temp, path);
    }

    // ---- request entry ----

    void handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
        Exchange ex{req, res, reader, std::nullopt};
        try {
            if (req.path.rfind("/__emulator/", 0) == 0) {
                control(ex);
                return;
            }
            {
                std::lock_guard lock(mutex);
                ++counts[route_key(req.method, req.path)];
                ex.fault = take_fault(req);
            }
            if (ex.fault && !apply_fault_before(ex)) return;
            route(ex);
            if (ex.fault && ex.fault->drop_response) {
                drain(ex);
                throw DropConnection();
            }
        } catch (const DropConnection&) {
            if (!drop_connection(req.local_port, req.remote_addr, req.remote_port)) {
                res.set_header("Connection", "close");
                drive_error(res, 500, "backendError",
                            "The emulator could not drop the connection.");
            }
        } catch (const BadRequest& e) {
            drain_quietly(ex);
            drive_error(res, 400, "invalid", e.what());
        } catch (const std::exception& e) {
            drain_quietly(ex);
            drive_error(res, 500, "backendError", std::string("Emulator failure: ") + e.what());
        }
    }

    std::optional<Fault> take_fault(const httplib::Request& req) {
        bool chunk = is_chunk_with_body(req);
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            const Fault& f = it->fault;
            if (!f.method.empty() && f.method != "*" && f.method != req.method) continue;
            if (req.path.rfind(f.path, 0) != 0) continue;
            if (f.chunks_only && !chunk) continue;
            if (it->to_skip > 0) {
                --it->to_skip;
                return std::nullopt;
            }
            Fault fault = f;
            if (--it->remaining <= 0) rules.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // False when the fault has answered (or dropped) the request itself.
    bool apply_fault_before(Exchange& ex) {
        const Fault& f = *ex.fault;
        if (f.delay_ms > 0 && !pause(f.delay_ms)) throw DropConnection();
        if (f.status > 0) {
            drain(ex);
            std::string reason = f.reason.empty() ? default_reason(f.status) : f.reason;
            std::string message = f.message.empty() ? default_message(f.status, reason) : f.message;
            if (ex.req.path == "/token" || ex.req.path == "/o/oauth2/token") {
                oauth_error(ex.res, f.status, f.reason.empty() ? "internal_failure" : f.reason,
                            message);
            } else {
                drive_error(ex.res, f.status, reason, message);
            }
            if (f.retry_after >= 0) ex.res.set_header("Retry-After", std::to_string(f.retry_after));
            return false;
        }
        bool is_chunk = is_chunk_with_body(ex.req);
        if (f.drop && f.drop_after_bytes < 0) throw DropConnection();
        if (f.drop_after_bytes >= 0 && !is_chunk) {
            read_limited(ex, static_cast<std::uint64_t>(f.drop_after_bytes));
            throw DropConnection();
        }
        return true;
    }

    // ---- bodies ----

    // Reads the whole body; BadRequest when it is larger than `limit`.
    std::string read_body(Exchange& ex, std::size_t limit) {
        if (!ex.reader) return ex.req.body;
        std::string body;
        bool too_large = false;
        ex.body_read = true;
        (*ex.reader)([&](const char* data, std::size_t length) {
            if (body.size() + length > limit) {
                too_large = true;
                return true;  // keep draining so the connection stays in step
            }
            body.append(data, length);
            return true;
        });
        if (too_large) throw BadRequest("The request body is too large.");
        return body;
    }

    void read_limited(Exchange& ex, std::uint64_t limit) {
        if (!ex.reader || ex.body_read) return;
        ex.body_read = true;
        std::uint64_t seen = 0;
        (*ex.reader)([&](const char*, std::size_t length) {
            seen += length;
            return seen < limit;
        });
    }

    void drain(Exchange& ex) {
        if (!ex.reader || ex.body_read) return;
        ex.body_read = true;
        (*ex.reader)([](const char*, std::size_t) { return true; });
    }

    void drain_quietly(Exchange& ex) {
        try {
            drain(ex);
        } catch (...) {
        }
    }

    // ---- routing ----

    void route(Exchange& ex) {
        const std::string& m = ex.req.method;
        const std::string& p = ex.req.path;
        if (m == "GET" && (p == "/o/oauth2/auth" || p == "/o/oauth2/v2/auth")) return consent(ex);
        if (m == "POST" && (p == "/token" || p == "/o/oauth2/token")) return token(ex);
        if (m == "POST" && (p == "/revoke" || p == "/o/oauth2/revoke")) return revoke_route(ex);
        if (m == "GET" && p == "/js/api.js") return picker(ex);
        if (m == "GET" && p == "/drive/v3/about") return about(ex);
        if (m == "GET" && p == "/drive/v3/files") return list_files(ex);
        if (m == "POST" && p == "/drive/v3/files") return create_metadata(ex);
        const std::string file_prefix = "/drive/v3/files/";
        if (m == "GET" && p.rfind(file_prefix, 0) == 0 && p.size() > file_prefix.size()) {
            return get_file(ex, p.substr(file_prefix.size()));
        }
        const std::string upload = "/upload/drive/v3/files";
        if (p == upload || (p.rfind(upload + "/", 0) == 0 && p.size() > upload.size() + 1)) {
            std::string id = p == upload ? "" : p.substr(upload.size() + 1);
            if (m == "PUT" && ex.req.has_param("upload_id")) return chunk(ex);
            if ((m == "POST" && id.empty()) || (m == "PATCH" && !id.empty())) {
                return start_upload(ex, id);
            }
            if (m == "PUT") {
                drain(ex);
                return drive_error(ex.res, 400, "badRequest",
                                   "Start an update session with PATCH; PUT needs an upload_id.");
            }
        }
        drain(ex);
        drive_error(ex.res, 404, "notFound", "The emulator has no route " + m + " " + p + ".");
    }

    // ---- OAuth ----

    void consent(Exchange& ex) {
        const auto& req = ex.req;
        std::string client_id = req.get_param_value("client_id");
        std::string redirect_uri = req.get_param_value("redirect_uri");
        std::string response_type = req.get_param_value("response_type");
        std::string scope = req.get_param_value("scope");
        std::string challenge = req.get_param_value("code_challenge");
        std::string method = req.get_param_value("code_challenge_method");
        std::string state = req.get_param_value("state");
        std::lock_guard lock(mutex);
        if (client_id.empty()) {
            return consent_error_page(ex.res, "invalid_request",
                                      "Missing required parameter: client_id");
        }
        if (!clients.empty() && !clients.count(client_id)) {
            return consent_error_page(ex.res, "invalid_client", "The OAuth client was not found.");
        }
        if (redirect_uri.empty()) {
            return consent_error_page(ex.res, "invalid_request",
                                      "Missing required parameter: redirect_uri");
        }
        if (!loopback_redirect(redirect_uri)) {
            return consent_error_page(
                ex.res, "redirect_uri_mismatch",
                "The redirect URI is not a loopback address: " + redirect_uri);
        }
        if (response_type != "code") {
            return consent_error_page(ex.res, "unsupported_response_type",
                                      "Invalid response_type: " + response_type);
        }
        if (scope.empty()) {
            return consent_error_page(ex.res, "invalid_request",
                                      "Missing required parameter: scope");
        }
        if (method.empty() && !challenge.empty()) method = "plain";
        if (!method.empty() && method != "S256" && method != "plain") {
            return consent_error_page(ex.res, "invalid_request",
                                      "Invalid code_challenge_method: " + method);
        }
        if (!method.empty() && challenge.empty()) {
            return consent_error_page(ex.res, "invalid_request",
                                      "Missing required parameter: code_challenge");
        }
        if (!challenge.empty() && ((method == "S256" && challenge.size() != 43) ||
                                   (method == "plain" && !valid_verifier(challenge)))) {
            return consent_error_page(ex.res, "invalid_request", "Invalid code_challenge.");
        }
        std::string state_part = state.empty() ? "" : "state=" + percent_encode(state);
        if (deny) {
            std::string query = "error=access_denied";
            if (!state_part.empty()) query += "&" + state_part;
            ex.res.set_redirect(with_query(redirect_uri, query), 302);
            return;
        }
        std::string code = "4/emu-" + random_token(40);
        std::string granted = granted_scope.empty() ? scope : granted_scope;
        codes[code] = AuthCode{client_id, redirect_uri,          granted, challenge,
                               method,    now() + CODE_LIFETIME, false};
        std::string query = state_part.empty() ? "" : state_part + "&";
        query += "code=" + percent_encode(code) + "&scope=" + percent_encode(granted) +
                 "&authuser=0&prompt=consent";
        ex.res.set_redirect(with_query(redirect_uri, query), 302);
    }

    // Checks client id and secret; false with the error set.
    bool check_client(const std::map<std::string, std::string>& form, httplib::Response& res) {
        auto id = form.find("client_id");
        if (id == form.end() || id->second.empty()) {
            oauth_error(res, 400, "invalid_request", "Could not determine client ID from request.");
            return false;
        }
        if (clients.empty()) return true;
        auto known = clients.find(id->second);
        if (known == clients.end()) {
            oauth_error(res, 401, "invalid_client", "The OAuth client was not found.");
            return false;
        }
        auto secret = form.find("client_secret");
        if (!known->second.empty() && (secret == form.end() || secret->second != known->second)) {
            oauth_error(res, 401, "invalid_client", "Unauthorized");
            return false;
        }
        return true;
    }

    std::map<std::string, std::string> read_form(Exchange& ex) {
        std::string body = read_body(ex, 64 * 1024);
        std::string type = to_lower_ascii(ex.req.get_header_value("Content-Type"));
        if (type.rfind("application/json", 0) == 0) {
            std::map<std::string, std::string> out;
            auto j = nlohmann::json::parse(body, nullptr, false);
            if (j.is_object()) {
                for (const auto& [key, value] : j.items()) {
                    if (value.is_string()) out[key] = value.get<std::string>();
                }
            }
            return out;
        }
        return parse_form(body);
    }

    std::string issue_access_token(const std::string& scope, const std::string& refresh) {
        std::string token = "ya29.emu-" + random_token(48);
        access_tokens[token] = AccessToken{
            scope, refresh, now() + std::chrono::seconds(options.access_token_lifetime_seconds),
            false, false};
        return token;
    }

    void token(Exchange& ex) {
        auto form = read_form(ex);
        auto field = [&](const char* key) {
            auto it = form.find(key);
            return it == form.end() ? std::string() : it->second;
        };
        std::lock_guard lock(mutex);
        std::string grant = field("grant_type");
        if (grant.empty()) {
            return oauth_error(ex.res, 400, "invalid_request",
                               "Missing required parameter: grant_type");
        }
        if (grant != "authorization_code" && grant != "refresh_token") {
            return oauth_error(ex.res, 400, "unsupported_grant_type",
                               "Invalid grant_type: " + grant);
        }
        if (!check_client(form, ex.res)) return;
        std::string client_id = field("client_id");
        if (grant == "authorization_code") {
            std::string code_text = field("code");
            if (code_text.empty()) {
                return oauth_error(ex.res, 400, "invalid_request",
                                   "Missing required parameter: code");
            }
            auto it = codes.find(code_text);
            if (it == codes.end()) {
                return oauth_error(ex.res, 400, "invalid_grant", "Malformed auth code.");
            }
            AuthCode& code = it->second;
            // Any attempt uses the code up, so a verifier cannot be guessed twice.
            bool was_used = code.used;
            code.used = true;
            if (was_used || now() >= code.expires) {
                return oauth_error(ex.res, 400, "invalid_grant", "Bad Request");
            }
            if (code.client_id != client_id) {
                return oauth_error(ex.res, 400, "invalid_grant", "Bad Request");
            }
            if (field("redirect_uri") != code.redirect_uri) {
                return oauth_error(ex.res, 400, "invalid_grant", "Bad Request");
            }
            if (!code.challenge.empty()) {
                std::string verifier = field("code_verifier");
                if (verifier.empty()) {
                    return oauth_error(ex.res, 400, "invalid_grant", "Missing code verifier.");
                }
                bool ok = valid_verifier(verifier) &&
                          (code.method == "S256" ? pkce_s256(verifier) == code.challenge
                                                 : verifier == code.challenge);
                if (!ok) return oauth_error(ex.res, 400, "invalid_grant", "Invalid code verifier.");
            }
            std::string refresh = "1//emu-" + random_token(48);
            refresh_tokens[refresh] = RefreshToken{client_id, code.scope, false};
            std::string access = issue_access_token(code.scope, refresh);
            return set_json(ex.res, 200,
                            ojson{{"access_token", access},
                                  {"expires_in", options.access_token_lifetime_seconds},
                                  {"refresh_token", refresh},
                                  {"scope", code.scope},
                                  {"token_type", "Bearer"}});
        }
        std::string refresh = field("refresh_token");
        if (refresh.empty()) {
            return oauth_error(ex.res, 400, "invalid_request",
                               "Missing required parameter: refresh_token");
        }
        auto it = refresh_tokens.find(refresh);
        if (it == refresh_tokens.end() || it->second.revoked) {
            return oauth_error(ex.res, 400, "invalid_grant", "Token has been expired or revoked.");
        }
        if (it->second.client_id != client_id) {
            return oauth_error(ex.res, 401, "unauthorized_client", "Unauthorized");
        }
        std::string scope = it->second.scope;
        if (std::string asked = field("scope"); !asked.empty()) {
            auto granted = split_scopes(scope);
            for (const auto& one : split_scopes(asked)) {
                if (std::find(granted.begin(), granted.end(), one) == granted.end()) {
                    return oauth_error(ex.res, 400, "invalid_scope",
                                       "The scope " + one + " was not granted.");
                }
            }
            scope = asked;
        }
        std::string access = issue_access_token(scope, refresh);
        set_json(ex.res, 200,
                 ojson{{"access_token", access},
                       {"expires_in", options.access_token_lifetime_seconds},
                       {"scope", scope},
                       {"token_type", "Bearer"}});
    }

    void revoke_refresh_locked(const std::string& refresh) {
        auto it = refresh_tokens.find(refresh);
        if (it == refresh_tokens.end()) return;
        it->second.revoked = true;
        for (auto& [_, access] : access_tokens) {
            if (access.refresh_token == refresh) access.revoked = true;
        }
    }

    void revoke_route(Exchange& ex) {
        std::string token = ex.req.get_param_value("token");
        auto form = read_form(ex);
        if (token.empty() && form.count("token")) token = form["token"];
        std::lock_guard lock(mutex);
        if (refresh_tokens.count(token)) {
            revoke_refresh_locked(token);
        } else if (auto it = access_tokens.find(token); it != access_tokens.end()) {
            it->second.revoked = true;
            if (!it->second.refresh_token.empty()) revoke_refresh_locked(it->second.refresh_token);
        } else {
            return oauth_error(ex.res, 400, "invalid_token", "Bad Request");
        }
        set_json(ex.res, 200, ojson::object());
    }

    // ---- Drive ----

    // Checks the bearer token (mutex held); false with the 401/403 set.
    bool authorized(Exchange& ex) {
        std::string header = ex.req.get_header_value("Authorization");
        std::string token;
        if (header.size() > 7 && to_lower_ascii(header.substr(0, 7)) == "bearer ") {
            token = header.substr(7);
        }
        auto it = token.empty() ? access_tokens.end() : access_tokens.find(token);
        bool valid = it != access_tokens.end() && !it->second.revoked &&
                     !it->second.forced_expired && now() < it->second.expires;
        if (!valid) {
            drive_error(ex.res, 401, "authError", "Invalid Credentials", "Authorization", "header");
            ex.res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
            return false;
        }
        if (!scope_allows_drive(it->second.scope)) {
            drive_error(ex.res, 403, "insufficientPermissions",
                        "Request had insufficient authentication scopes.");
            return false;
        }
        return true;
    }

    void about(Exchange& ex) {
        std::lock_guard lock(mutex);
        if (!authorized(ex)) return;
        if (!ex.req.has_param("fields") || ex.req.get_param_value("fields").empty()) {
            return drive_error(ex.res, 400, "required",
                               "The 'fields' parameter is required for this method.", "fields",
                               "parameter");
        }
        auto fields = FieldSelection::parse(ex.req.get_param_value("fields"));
        ojson full = {{"kind", "drive#about"},
                      {"user",
                       {{"kind", "drive#user"},
                        {"displayName", display_name},
                        {"me", true},
                        {"permissionId", "emulated-permission-id"},
                        {"emailAddress", email}}}};
        set_json(ex.res, 200, fields.apply(full));
    }

    void list_files(Exchange& ex) {
        std::lock_guard lock(mutex);
        if (!authorized(ex)) return;
        const auto& req = ex.req;
        DriveQuery query;
        if (std::string q = req.get_param_value("q"); !q.empty()) {
            query = DriveQuery::parse(q, ROOT_ID);
        }
        std::size_t page_size = 100;
        if (req.has_param("pageSize")) {
            auto size = parse_u64(req.get_param_value("pageSize"));
            if (!size || *size < 1 || *size > 1000) {
                return drive_error(ex.res, 400, "invalid",
                                   "Invalid value for pageSize: " + req.get_param_value("pageSize"),
                                   "pageSize", "parameter");
            }
            page_size = static_cast<std::size_t>(*size);
        }
        std::size_t offset = 0;
        if (std::string page = req.get_param_value("pageToken"); !page.empty()) {
            auto parsed =
                page.rfind("emu-page-", 0) == 0 ? parse_u64(page.substr(9)) : std::nullopt;
            if (!parsed) {
                return drive_error(ex.res, 400, "invalid", "Invalid Value", "pageToken",
                                   "parameter");
            }
            offset = static_cast<std::size_t>(*parsed);
        }
        std::string fields_text = req.get_param_value("fields");
        FieldSelection fields =
            fields_text.empty()
                ? FieldSelection::parse(
                      "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)")
                : FieldSelection::parse(fields_text);
        bool with_digests = wants_digests(fields_text);
        ojson files = ojson::array();
        std::size_t matched = 0;
        bool more = false;
        for (const Item& item : items) {
            if (!query.matches({item.name, item.mime_type, item.parents, item.trashed})) continue;
            if (matched++ < offset) continue;
            if (files.size() == page_size) {
                more = true;
                break;
            }
            files.push_back(item_json(item, with_digests));
        }
        ojson full = {{"kind", "drive#fileList"}};
        if (more) full["nextPageToken"] = "emu-page-" + std::to_string(offset + page_size);
        full["incompleteSearch"] = false;
        full["files"] = files;
        set_json(ex.res, 200, fields.apply(full));
    }

    FieldSelection file_fields(const httplib::Request& req) const {
        std::string text = req.get_param_value("fields");
        return text.empty() ? FieldSelection::parse("kind,id,name,mimeType")
                            : FieldSelection::parse(text);
    }

    // Metadata JSON body as an object ({} when empty); BadRequest otherwise.
    nlohmann::json metadata_body(Exchange& ex) {
        std::string body = read_body(ex, METADATA_LIMIT);
        if (body.empty()) return nlohmann::json::object();
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (!j.is_object()) throw BadRequest("The metadata is not a JSON object.");
        for (const char* key : {"name", "mimeType"}) {
            if (j.contains(key) && !j[key].is_string()) {
                throw BadRequest(std::string("The metadata field ") + key + " is not a string.");
            }
        }
        if (j.contains("parents")) {
            if (!j["parents"].is_array())
                throw BadRequest("The metadata field parents is not a list.");
            for (const auto& p : j["parents"]) {
                if (!p.is_string())
                    throw BadRequest("The metadata field parents is not a list of ids.");
            }
        }
        return j;
    }

    static std::vector<std::string> parents_of(const nlohmann::json& metadata) {
        std::vector<std::string> out;
        if (metadata.contains("parents")) {
            for (const auto& p : metadata["parents"]) out.push_back(p.get<std::string>());
        }
        return out;
    }

    void create_metadata(Exchange& ex) {
        nlohmann::json metadata = metadata_body(ex);
        FieldSelection fields = file_fields(ex.req);
        std::lock_guard lock(mutex);
        if (!authorized(ex)) return;
        std::vector<std::string> parents;
        if (!check_parents(parents_of(metadata), ex.res, parents)) return;
        Item item;
        item.name = metadata.value("name", "Untitled");
        item.mime_type = metadata.value("mimeType", "application/octet-stream");
        item.parents = parents;
        item.revisions = 1;
        Item& stored = insert_item(std::move(item));
        if (!stored.is_folder()) {
            stored.content_path = content_path_for(stored.id);
            write_file(stored.content_path, "");
        }
        set_json(ex.res, 200,
                 fields.apply(item_json(stored, wants_digests(ex.req.get_param_value("fields")))));
    }

    void get_file(Exchange& ex, const std::string& id) {
        std::unique_lock lock(mutex);
        if (!authorized(ex)) return;
        if (resolve(id) == ROOT_ID) {
            Item root;
            root.id = ROOT_ID;
            root.name = "My Drive";
            root.mime_type = FOLDER_MIME_TYPE;
            ojson j = item_json(root, false);
            j.erase("parents");
            return set_json(ex.res, 200, file_fields(ex.req).apply(j));
        }
        const Item* item = find_item(id);
        if (!item) return not_found(ex.res, id);
        if (ex.req.get_param_value("alt") == "media") {
            if (item->is_folder()) {
                return drive_error(ex.res, 403, "fileNotDownloadable",
                                   "Only files with binary content can be downloaded.");
            }
            auto stream = std::make_shared<std::ifstream>(item->content_path, std::ios::binary);
            std::uint64_t size = item->size;
            lock.unlock();
            ex.res.status = 200;
            ex.res.set_content_provider(
                size, "application/octet-stream",
                [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::vector<char> buffer(std::min<std::size_t>(length, 1 << 20));
                    stream->seekg(static_cast<std::streamoff>(offset));
                    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    std::streamsize got = stream->gcount();
                    if (got <= 0) return false;
                    return sink.write(buffer.data(), static_cast<std::size_t>(got));
                });
            return;
        }
        set_json(ex.res, 200,
                 file_fields(ex.req).apply(
                     item_json(*item, wants_digests(ex.req.get_param_value("fields")))));
    }

    // ---- uploads ----

    void start_upload(Exchange& ex, const std::string& id) {
        std::string type = ex.req.get_param_value("uploadType");
        if (type == "media") return media_upload(ex, id);
        if (type != "resumable") {
            drain(ex);
            std::lock_guard lock(mutex);
            if (!authorized(ex)) return;
            return drive_error(ex.res, 400, "badRequest",
                               "The emulator supports uploadType resumable and media only.",
                               "uploadType", "parameter");
        }
        nlohmann::json metadata = metadata_body(ex);
        std::lock_guard lock(mutex);
        if (!authorized(ex)) return;
        auto session = std::make_shared<Session>();
        if (!id.empty()) {
            const Item* item = find_item(id);
            if (!item) return not_found(ex.res, id);
            if (item->is_folder()) {
                return drive_error(ex.res, 400, "badRequest", "A folder has no content to update.");
            }
            session->is_update = true;
            session->file_id = item->id;
        } else {
            std::vector<std::string> parents;
            if (!check_parents(parents_of(metadata), ex.res, parents)) return;
            metadata["parents"] = parents;
        }
        session->metadata = metadata;
        session->content_type = ex.req.has_header("X-Upload-Content-Type")
                                    ? ex.req.get_header_value("X-Upload-Content-Type")
                                    : "application/octet-stream";
        if (auto declared = parse_u64(ex.req.get_header_value("X-Upload-Content-Length"))) {
            session->total = static_cast<long long>(*declared);
        }
        session->fields = file_fields(ex.req);
        session->upload_id = "emu-upload-" + random_token(40);
        session->path = (storage / ("session-" + session->upload_id)).string();
        session->expires = now() + SESSION_LIFETIME;
        sessions[session->upload_id] = session;
        session_order.push_back(session->upload_id);
        std::string location = base_url() + "/upload/drive/v3/files" +
                               (id.empty() ? "" : "/" + id) +
                               "?uploadType=resumable&upload_id=" + session->upload_id;
        if (ex.req.has_param("fields")) {
            location += "&fields=" + percent_encode(ex.req.get_param_value("fields"));
        }
        ex.res.status = 200;
        ex.res.set_header("Location", location);
        ex.res.set_header("X-GUploader-UploadID", session->upload_id);
        ex.res.set_content("", "text/plain");
    }

    std::shared_ptr<Session> find_session(const std::string& upload_id) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(upload_id);
        if (it == sessions.end()) return nullptr;
        if (!it->second->complete && now() >= it->second->expires) {
            sessions.erase(it);
            return nullptr;
        }
        return it->second;
    }

    static void open_session_file(Session& s, bool truncate) {
        if (s.file && !truncate) return;
        if (s.file) std::fclose(s.file);
        s.file = std::fopen(s.path.c_str(), truncate || s.stored == 0 ? "wb" : "ab");
        if (!s.file) throw std::runtime_error("The emulator could not open an upload file.");
        std::setvbuf(s.file, nullptr, _IOFBF, 1 << 20);
        if (truncate) s.stored = 0;
    }

    // Streams the chunk body into the session: skips `skip` bytes already stored,
    // keeps at most `keep` bytes of the chunk (counted from its start), stops
    // reading after `read_limit` bytes.
    void receive_into(Exchange& ex, Session& s, std::uint64_t skip, std::uint64_t keep,
                      std::uint64_t read_limit) {
        std::uint64_t offset = 0;  // within this chunk
        bool write_failed = false;
        ex.body_read = true;
        auto take = [&](const char* data, std::size_t length) {
            std::uint64_t len = length;
            if (offset + len > read_limit) len = read_limit - offset;
            s.received += len;
            std::uint64_t begin = std::max(offset, skip);
            std::uint64_t end = std::min(offset + len, keep);
            if (end > begin) {
                std::size_t n = static_cast<std::size_t>(end - begin);
                if (std::fwrite(data + (begin - offset), 1, n, s.file) != n) write_failed = true;
                s.stored += n;
            }
            offset += len;
            return !write_failed && offset < read_limit;
        };
        if (ex.reader) {
            (*ex.reader)(take);
        } else if (!ex.req.body.empty()) {
            take(ex.req.body.data(), ex.req.body.size());
        }
        if (write_failed || std::fflush(s.file) != 0) {
            throw std::runtime_error("The emulator could not store an uploaded chunk.");
        }
    }

    void chunk(Exchange& ex) {
        std::string upload_id = ex.req.get_param_value("upload_id");
        auto session = find_session(upload_id);
        if (!session) {
            drain(ex);
            return drive_error(ex.res, 404, "notFound",
                               "The upload session was not found or has expired.");
        }
        std::lock_guard session_lock(session->mutex);
        Session& s = *session;
        ++s.puts;
        if (s.complete) {
            drain(ex);
            ex.res.status = 200;
            ex.res.set_content(s.result, "application/json; charset=UTF-8");
            return;
        }
        const Fault* fault = ex.fault ? &*ex.fault : nullptr;
        std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
        std::string range_header = ex.req.get_header_value("Content-Range");
        std::optional<std::uint64_t> length = parse_u64(ex.req.get_header_value("Content-Length"));

        if (range_header.empty()) {
            // The whole content in one request.
            open_session_file(s, true);
            std::uint64_t keep = fault && fault->commit_bytes >= 0 ? fault->commit_bytes : no_limit;
            std::uint64_t limit =
                fault && fault->drop_after_bytes >= 0 ? fault->drop_after_bytes : no_limit;
            receive_into(ex, s, 0, keep, limit);
            if (limit != no_limit) throw DropConnection();
            if (keep != no_limit && length && s.stored < *length) {
                s.total = static_cast<long long>(*length);
                return incomplete(ex, s);
            }
            s.total = static_cast<long long>(s.stored.load());
            return finish_upload(ex, s);
        }

        auto range = parse_content_range(range_header);
        if (!range) {
            drain(ex);
            return drive_error(ex.res, 400, "badRequest", "Invalid Content-Range: " + range_header);
        }
        if (range->total) {
            if (*range->total < s.stored) {
                drain(ex);
                return drive_error(ex.res, 400, "badRequest",
                                   "The total size is smaller than the bytes already received.");
            }
            s.total = static_cast<long long>(*range->total);
        }
        if (range->query) {
            drain(ex);
            if (range->total && s.stored == *range->total) return finish_upload(ex, s);
            return incomplete(ex, s);
        }
        std::uint64_t chunk_length = range->last - range->first + 1;
        bool final = range->total && range->last + 1 == *range->total;
        auto refuse = [&](const std::string& message) {
            drain(ex);
            drive_error(ex.res, 400, "badRequest", message);
        };
        if (range->total && range->last >= *range->total) {
            return refuse("Content-Range ends past the total size: " + range_header);
        }
        if (length && *length != chunk_length) {
            return refuse("Content-Length does not match Content-Range " + range_header + ".");
        }
        if (range->first > s.stored) {
            return refuse("Content-Range starts at byte " + std::to_string(range->first) +
                          " but only " + std::to_string(s.stored) + " bytes were received.");
        }
        if (!final && chunk_length % CHUNK_GRANULE != 0 && (range->last + 1) % CHUNK_GRANULE != 0) {
            return refuse("Chunks other than the last must be a multiple of 256 KiB.");
        }
        open_session_file(s, false);
        std::uint64_t skip = s.stored.load() - range->first;
        std::uint64_t keep = fault && fault->commit_bytes >= 0
                                 ? std::max<std::uint64_t>(skip, fault->commit_bytes)
                                 : no_limit;
        std::uint64_t limit =
            fault && fault->drop_after_bytes >= 0 ? fault->drop_after_bytes : no_limit;
        receive_into(ex, s, skip, keep, limit);
        if (limit != no_limit) throw DropConnection();
        if (range->total && s.stored == *range->total) return finish_upload(ex, s);
        incomplete(ex, s);
    }

    static void incomplete(Exchange& ex, const Session& s) {
        ex.res.status = 308;
        if (s.stored > 0) {
            ex.res.set_header("Range", "bytes=0-" + std::to_string(s.stored.load() - 1));
        }
        ex.res.set_content("", "text/plain");
    }

    void finish_upload(Exchange& ex, Session& s) {
        if (!s.file) open_session_file(s, true);
        std::fclose(s.file);
        s.file = nullptr;
        std::lock_guard lock(mutex);
        Item* item = nullptr;
        if (s.is_update) {
            item = find_item(s.file_id);
            if (!item) return not_found(ex.res, s.file_id);
            if (s.metadata.contains("name")) item->name = s.metadata["name"].get<std::string>();
            if (s.metadata.contains("mimeType")) {
                item->mime_type = s.metadata["mimeType"].get<std::string>();
            }
        } else {
            Item fresh;
            fresh.name = s.metadata.value("name", "Untitled");
            fresh.mime_type = s.metadata.value("mimeType", s.content_type);
            fresh.parents = parents_of(s.metadata);
            item = &insert_item(std::move(fresh));
            item->content_path = content_path_for(item->id);
            s.file_id = item->id;
        }
        fs::rename(s.path, item->content_path);
        item->size = s.stored.load();
        ++item->revisions;
        s.complete = true;
        s.result = s.fields.apply(item_json(*item, true)).dump();
        ex.res.status = 200;
        ex.res.set_content(s.result, "application/json; charset=UTF-8");
    }

    void media_upload(Exchange& ex, const std::string& id) {
        FieldSelection fields = file_fields(ex.req);
        auto session = std::make_shared<Session>();
        bool refused = false;
        {
            std::lock_guard lock(mutex);
            if (!authorized(ex)) {
                refused = true;
            } else if (!id.empty()) {
                const Item* item = find_item(id);
                if (!item) {
                    not_found(ex.res, id);
                    refused = true;
                } else if (item->is_folder()) {
                    drive_error(ex.res, 400, "badRequest", "A folder has no content to update.");
                    refused = true;
                } else {
                    session->is_update = true;
                    session->file_id = item->id;
                }
            } else {
                session->metadata = {{"parents", {ROOT_ID}}};
            }
            session->upload_id = "emu-media-" + random_token(24);
            session->path = (storage / ("session-" + session->upload_id)).string();
        }
        // Drained outside the lock: a large refused body must not stall other requests.
        if (refused) return drain(ex);
        session->content_type = ex.req.has_header("Content-Type")
                                    ? ex.req.get_header_value("Content-Type")
                                    : "application/octet-stream";
        session->fields = fields;
        std::lock_guard session_lock(session->mutex);
        open_session_file(*session, true);
        receive_into(ex, *session, 0, std::numeric_limits<std::uint64_t>::max(),
                     std::numeric_limits<std::uint64_t>::max());
        finish_upload(ex, *session);
    }

    // ---- picker stand-in ----

    void picker(Exchange& ex) {
        std::lock_guard lock(mutex);
        ojson result = {{"action", "cancel"}};
        if (picker_action == "picked") {
            const Item* chosen = nullptr;
            if (!picker_folder.empty()) {
                chosen = find_item(picker_folder);
            } else {
                for (const Item& item : items) {
                    if (item.is_folder() && !item.trashed) {
                        chosen = &item;
                        break;
                    }
                }
            }
            if (chosen) {
                result = {
                    {"action", "picked"},
                    {"docs",
                     ojson::array({{{"id", chosen->id},
                                    {"name", chosen->name},
                                    {"mimeType", chosen->mime_type},
                                    {"parentId", chosen->parents.empty() ? "" : chosen->parents[0]},
                                    {"url", base_url() + "/drive/folders/" + chosen->id}}})}};
            }
        }
        ex.res.status = 200;
        ex.res.set_content(picker_script(result.dump()), "text/javascript; charset=UTF-8");
    }

    // ---- control API ----

    nlohmann::json control_body(Exchange& ex) {
        std::string body = read_body(ex, METADATA_LIMIT);
        if (body.empty()) return nlohmann::json::object();
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded()) throw std::invalid_argument("The control request is not valid JSON.");
        return j;
    }

    void control(Exchange& ex) {
        try {
            control_route(ex);
        } catch (const std::invalid_argument& e) {
            drain_quietly(ex);
            set_json(ex.res, 400, ojson{{"error", e.what()}});
        } catch (const nlohmann::json::exception& e) {
            drain_quietly(ex);
            set_json(ex.res, 400, ojson{{"error", std::string("Bad control input: ") + e.what()}});
        }
    }

    void control_route(Exchange& ex);

    nlohmann::json dump_state() const;
    std::string add_item(const SeedItem& seed);
    void update_item(const std::string& id, const nlohmann::json& changes);
    std::string item_content(const std::string& id) const;
};

// ---- control implementations ----

nlohmann::json GoogleEmulator::Impl::dump_state() const {
    std::lock_guard lock(mutex);
    nlohmann::json state;
    state["items"] = nlohmann::json::array();
    for (const Item& item : items) {
        nlohmann::json j = {{"id", item.id},
                            {"name", item.name},
                            {"mimeType", item.mime_type},
                            {"parents", item.parents},
                            {"trashed", item.trashed},
                            {"size", item.size},
                            {"revisions", item.revisions}};
        if (!item.is_folder()) {
            const FileDigests& d = digests(item);
            j["md5Checksum"] = d.md5;
            j["sha256Checksum"] = d.sha256;
        }
        state["items"].push_back(j);
    }
    state["requests"] = counts;
    state["upload_sessions"] = nlohmann::json::array();
    for (const auto& id : session_order) {
        auto it = sessions.find(id);
        if (it == sessions.end()) continue;
        const Session& s = *it->second;
        state["upload_sessions"].push_back(
            {{"upload_id", s.upload_id},
             {"kind", s.is_update ? "update" : "create"},
             {"file_id", s.file_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.file_id)},
             {"bytes_stored", s.stored.load()},
             {"bytes_received", s.received.load()},
             {"total", s.total >= 0 ? nlohmann::json(s.total.load()) : nlohmann::json(nullptr)},
             {"complete", s.complete},
             {"puts", s.puts.load()}});
    }
    nlohmann::json access = nlohmann::json::array();
    auto current = now();
    for (const auto& [token, a] : access_tokens) {
        access.push_back({{"token", token},
                          {"scope", a.scope},
                          {"expired", a.forced_expired || current >= a.expires},
                          {"revoked", a.revoked}});
    }
    nlohmann::json refresh = nlohmann::json::array();
    for (const auto& [token, r] : refresh_tokens) {
        refresh.push_back({{"token", token},
                           {"client_id", r.client_id},
                           {"scope", r.scope},
                           {"revoked", r.revoked}});
    }
    state["tokens"] = {{"access", access}, {"refresh", refresh}};
    state["identity"] = {{"email", email}, {"display_name", display_name}};
    state["deny"] = deny;
    state["faults"] = nlohmann::json::array();
    for (const Rule& rule : rules) {
        nlohmann::json f = rule.fault.to_json();
        f["count"] = rule.remaining;
        f["skip"] = rule.to_skip;
        state["faults"].push_back(f);
    }
    return state;
}

std::string GoogleEmulator::Impl::add_item(const SeedItem& seed) {
    std::lock_guard lock(mutex);
    if (seed.name.empty()) throw std::invalid_argument("A seeded item needs a name.");
    httplib::Response scratch;
    std::vector<std::string> parents;
    if (!check_parents(seed.parents, scratch, parents)) {
        throw std::invalid_argument("A seeded item's parent must be one existing folder.");
    }
    Item item;
    item.name = seed.name;
    item.mime_type = seed.mime_type.empty() ? FOLDER_MIME_TYPE : seed.mime_type;
    item.parents = parents;
    item.trashed = seed.trashed;
    item.revisions = 1;
    Item& stored = insert_item(std::move(item));
    if (!stored.is_folder()) {
        stored.content_path = content_path_for(stored.id);
        write_file(stored.content_path, seed.content);
        stored.size = seed.content.size();
    }
    return stored.id;
}

void GoogleEmulator::Impl::update_item(const std::string& id, const nlohmann::json& changes) {
    std::lock_guard lock(mutex);
    Item* item = find_item(id);
    if (!item) throw std::out_of_range("The emulator has no item " + id + ".");
    if (!changes.is_object()) throw std::invalid_argument("Item changes must be a JSON object.");
    std::vector<std::string> parents = item->parents;
    if (changes.contains("parents")) {
        httplib::Response scratch;
        if (!check_parents(changes.at("parents").get<std::vector<std::string>>(), scratch,
                           parents)) {
            throw std::invalid_argument("An item's parent must be one existing folder.");
        }
    }
    std::string name = changes.value("name", item->name);
    bool trashed = changes.value("trashed", item->trashed);
    std::string mime = changes.value("mimeType", item->mime_type);
    if (mime != item->mime_type && (mime == FOLDER_MIME_TYPE || item->is_folder())) {
        throw std::invalid_argument("An item cannot change between folder and file.");
    }
    item->name = name;
    item->trashed = trashed;
    item->mime_type = mime;
    item->parents = parents;
}

std::string GoogleEmulator::Impl::item_content(const std::string& id) const {
    std::string path;
    {
        std::lock_guard lock(mutex);
        const Item* item = find_item(id);
        if (!item) throw std::out_of_range("The emulator has no item " + id + ".");
        if (item->is_folder()) throw std::invalid_argument("A folder has no content.");
        path = item->content_path;
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void GoogleEmulator::Impl::control_route(Exchange& ex) {
    const std::string& m = ex.req.method;
    const std::string p = ex.req.path.substr(std::string("/__emulator").size());
    auto ok = [&] { set_json(ex.res, 200, ojson{{"ok", true}}); };
    if (m == "GET" && p == "/state") {
        ex.res.status = 200;
        ex.res.set_content(dump_state().dump(), "application/json; charset=UTF-8");
        return;
    }
    if (p == "/faults" && m == "DELETE") {
        std::lock_guard lock(mutex);
        rules.clear();
        return ok();
    }
    if (p == "/items/" || (p.rfind("/items/", 0) == 0 && p.size() > 7)) {
        std::string rest = p.substr(7);
        const std::string suffix = "/content";
        if (m == "GET" && rest.size() > suffix.size() &&
            rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string id = rest.substr(0, rest.size() - suffix.size());
            try {
                ex.res.status = 200;
                ex.res.set_content(item_content(id), "application/octet-stream");
            } catch (const std::out_of_range& e) {
                set_json(ex.res, 404, ojson{{"error", e.what()}});
            }
            return;
        }
        if (m == "POST") {
            auto body = control_body(ex);
            try {
                update_item(rest, body);
            } catch (const std::out_of_range& e) {
                return set_json(ex.res, 404, ojson{{"error", e.what()}});
            }
            return ok();
        }
    }
    if (m != "POST") {
        drain(ex);
        return set_json(ex.res, 404, ojson{{"error", "Unknown control request " + m + " " + p}});
    }
    nlohmann::json body = control_body(ex);
    if (p == "/faults") {
        std::vector<Fault> faults;
        if (body.is_array()) {
            for (const auto& one : body) faults.push_back(Fault::from_json(one));
        } else {
            faults.push_back(Fault::from_json(body));
        }
        std::lock_guard lock(mutex);
        for (const auto& f : faults) rules.push_back(Rule{f, f.skip, f.count});
        return ok();
    }
    if (p == "/items") {
        SeedItem seed;
        seed.name = body.value("name", "");
        seed.mime_type = body.value("mimeType", std::string(FOLDER_MIME_TYPE));
        if (body.contains("parents")) {
            seed.parents = body.at("parents").get<std::vector<std::string>>();
        }
        seed.trashed = body.value("trashed", false);
        seed.content = body.value("content", "");
        return set_json(ex.res, 200, ojson{{"id", add_item(seed)}});
    }
    std::lock_guard lock(mutex);
    if (p == "/identity") {
        email = body.value("email", email);
        display_name = body.value("display_name", display_name);
    } else if (p == "/deny") {
        deny = body.value("deny", true);
    } else if (p == "/scope") {
        granted_scope = body.value("scope", "");
    } else if (p == "/clients") {
        std::string id = body.value("client_id", "");
        if (id.empty()) throw std::invalid_argument("A client needs a client_id.");
        clients[id] = body.value("client_secret", "");
    } else if (p == "/expire-tokens") {
        for (auto& [_, a] : access_tokens) a.forced_expired = true;
    } else if (p == "/revoke") {
        std::string token = body.value("refresh_token", "");
        if (token.empty()) {
            for (auto& [t, _] : refresh_tokens) revoke_refresh_locked(t);
        } else {
            revoke_refresh_locked(token);
        }
    } else if (p == "/advance-clock") {
        clock_offset_seconds += body.at("seconds").get<long long>();
    } else if (p == "/expire-upload-sessions") {
        for (auto it = sessions.begin(); it != sessions.end();) {
            it = it->second->complete ? std::next(it) : sessions.erase(it);
        }
    } else if (p == "/picker") {
        std::string action = body.value("action", "picked");
        if (action != "picked" && action != "cancel") {
            throw std::invalid_argument("The picker action must be picked or cancel.");
        }
        picker_action = action;
        picker_folder = body.value("id", "");
    } else if (p == "/reset") {
        clock_offset_seconds = 0;
        reset_locked();
    } else {
        return set_json(ex.res, 404, ojson{{"error", "Unknown control request POST " + p}});
    }
    ok();
}

// ---------------------------------------------------------------------------

Fault Fault::from_json(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("A fault must be a JSON object.");
    Fault f;
    f.method = j.value("method", "");
    f.path = j.value("path", "");
    f.count = j.value("count", 1);
    f.skip = j.value("skip", 0);
    f.status = j.value("status", 0);
    f.reason = j.value("reason", "");
    f.message = j.value("message", "");
    f.retry_after = j.value("retry_after", -1);
    f.delay_ms = j.value("delay_ms", 0);
    f.drop = j.value("drop", false);
    f.drop_after_bytes = j.value("drop_after_bytes", -1LL);
    f.commit_bytes = j.value("commit_bytes", -1LL);
    f.drop_response = j.value("drop_response", false);
    f.chunks_only = j.value("chunks_only", false);
    if (f.count < 1) throw std::invalid_argument("A fault's count must be at least 1.");
    if (f.skip < 0 || f.delay_ms < 0) {
        throw std::invalid_argument("A fault's skip and delay_ms cannot be negative.");
    }
    if (f.status != 0 && (f.status < 100 || f.status > 599)) {
        throw std::invalid_argument("A fault's status must be an HTTP status code.");
    }
    return f;
}

nlohmann::json Fault::to_json() const {
    return {{"method", method},
            {"path", path},
            {"count", count},
            {"skip", skip},
            {"status", status},
            {"reason", reason},
            {"message", message},
            {"retry_after", retry_after},
            {"delay_ms", delay_ms},
            {"drop", drop},
            {"drop_after_bytes", drop_after_bytes},
            {"commit_bytes", commit_bytes},
            {"drop_response", drop_response},
            {"chunks_only", chunks_only}};
}

GoogleEmulator::GoogleEmulator(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
GoogleEmulator::~GoogleEmulator() = default;

void GoogleEmulator::start() {
    impl_->start();
}
void GoogleEmulator::stop() {
    impl_->stop();
}
int GoogleEmulator::port() const {
    return impl_->bound_port;
}
std::string GoogleEmulator::base_url() const {
    return impl_->base_url();
}

void GoogleEmulator::inject_fault(const Fault& fault) {
    Fault checked = Fault::from_json(fault.to_json());
    std::lock_guard lock(impl_->mutex);
    impl_->rules.push_back(Rule{checked, checked.skip, checked.count});
}

void GoogleEmulator::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->rules.clear();
}

nlohmann::json GoogleEmulator::dump_state() const {
    return impl_->dump_state();
}
std::string GoogleEmulator::add_item(const SeedItem& item) {
    return impl_->add_item(item);
}

std::string GoogleEmulator::add_folder(const std::string& name, const std::string& parent,
                                       bool trashed) {
    SeedItem item;
    item.name = name;
    item.parents = {parent};
    item.trashed = trashed;
    return impl_->add_item(item);
}

std::string GoogleEmulator::add_file(const std::string& name, const std::string& content,
                                     const std::string& parent) {
    SeedItem item;
    item.name = name;
    item.mime_type = "application/octet-stream";
    item.parents = {parent};
    item.content = content;
    return impl_->add_item(item);
}

void GoogleEmulator::update_item(const std::string& id, const nlohmann::json& changes) {
    impl_->update_item(id, changes);
}

std::string GoogleEmulator::item_content(const std::string& id) const {
    return impl_->item_content(id);
}

void GoogleEmulator::set_identity(const std::string& email, const std::string& display_name) {
    std::lock_guard lock(impl_->mutex);
    impl_->email = email;
    impl_->display_name = display_name;
}

void GoogleEmulator::set_deny(bool deny) {
    std::lock_guard lock(impl_->mutex);
    impl_->deny = deny;
}

void GoogleEmulator::set_granted_scope(const std::string& scope) {
    std::lock_guard lock(impl_->mutex);
    impl_->granted_scope = scope;
}

void GoogleEmulator::register_client(const std::string& client_id,
                                     const std::string& client_secret) {
    if (client_id.empty()) throw std::invalid_argument("A client needs a client_id.");
    std::lock_guard lock(impl_->mutex);
    impl_->clients[client_id] = client_secret;
}

void GoogleEmulator::expire_tokens() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [_, a] : impl_->access_tokens) a.forced_expired = true;
}

void GoogleEmulator::revoke(const std::string& refresh_token) {
    std::lock_guard lock(impl_->mutex);
    if (refresh_token.empty()) {
        for (auto& [t, _] : impl_->refresh_tokens) impl_->revoke_refresh_locked(t);
    } else {
        impl_->revoke_refresh_locked(refresh_token);
    }
}

void GoogleEmulator::advance_clock(long long seconds) {
    impl_->clock_offset_seconds += seconds;
}

void GoogleEmulator::expire_upload_sessions() {
    std::lock_guard lock(impl_->mutex);
    auto& sessions = impl_->sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
        it = it->second->complete ? std::next(it) : sessions.erase(it);
    }
}

void GoogleEmulator::set_picker_result(const std::string& action, const std::string& folder_id) {
    if (action != "picked" && action != "cancel") {
        throw std::invalid_argument("The picker action must be picked or cancel.");
    }
    std::lock_guard lock(impl_->mutex);
    impl_->picker_action = action;
    impl_->picker_folder = folder_id;
}

void GoogleEmulator::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->clock_offset_seconds = 0;
    impl_->reset_locked();
}

int GoogleEmulator::request_count(const std::string& route) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->counts.find(route);
    return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace corvane::emulator
