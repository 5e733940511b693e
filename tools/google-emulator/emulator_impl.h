#pragma once

// The emulator's shared state and the declarations its route files use.
// Internal to the emulator library.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drive_query.h"
#include "emulator_util.h"
#include "google_emulator.h"

namespace corvane::emulator {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

inline constexpr std::uint64_t CHUNK_GRANULE = 256 * 1024;
inline constexpr std::size_t METADATA_LIMIT = 1 << 20;
inline constexpr auto CODE_LIFETIME = std::chrono::minutes(10);
inline constexpr auto SESSION_LIFETIME = std::chrono::hours(24 * 7);

struct Item {
    std::string id;
    std::string name;
    std::string mime_type;
    std::vector<std::string> parents;
    bool trashed = false;
    std::uint64_t size = 0;
    int revisions = 0;
    // Wall-clock time of the creation or of the last new content, in ms since 1970.
    std::int64_t modified_ms = 0;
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

// Answers in Google's shapes.
void set_json(httplib::Response& res, int status, const ojson& body);
void drive_error(httplib::Response& res, int status, const std::string& reason,
                 const std::string& message, const std::string& location = "",
                 const std::string& location_type = "");
void oauth_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& description);
void not_found(httplib::Response& res, const std::string& id);
std::optional<std::uint64_t> parse_u64(const std::string& text);

// Everything the emulator holds; the route files define its handlers.
struct GoogleEmulator::Impl {
    explicit Impl(Options o);

    ~Impl();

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
    std::map<std::string, int> gone_sessions;  // expired upload ids and their answer
    std::map<std::string, AccessToken> access_tokens;
    std::map<std::string, RefreshToken> refresh_tokens;
    std::map<std::string, AuthCode> codes;
    std::map<std::string, std::string> clients;
    std::vector<Rule> rules;
    std::mt19937_64 fault_chance{std::random_device{}()};  // for rules with a probability
    std::map<std::string, int> counts;
    std::string email;
    std::string display_name;
    bool deny = false;
    std::string granted_scope;
    std::string picker_action = "picked";
    std::string picker_folder;

    Clock::time_point now() const;
    // The wall clock in ms since 1970, moved on by advance-clock like now().
    std::int64_t wall_now_ms() const;

    std::string base_url() const;

    // ---- lifecycle ----

    void start();

    void stop();

    // Waits, but gives up at once when the emulator stops. False when stopping.
    bool pause(int ms);

    // ---- state helpers (mutex held) ----

    void reset_locked();

    std::string resolve(const std::string& id) const { return id == "root" ? ROOT_ID : id; }

    Item* find_item(const std::string& id);
    const Item* find_item(const std::string& id) const;

    std::string new_item_id();

    Item& insert_item(Item item);

    std::string content_path_for(const std::string& id) const;

    // Parent ids as given (with the 'root' alias); at most one, each an existing folder.
    // Returns false with the error already set on `res`.
    bool check_parents(const std::vector<std::string>& parents, httplib::Response& res,
                       std::vector<std::string>& resolved) const;

    ojson item_json(const Item& item, bool with_digests) const;

    const FileDigests& digests(const Item& item) const;

    static bool wants_digests(const std::string& fields);

    // Writes content into a new item file, replacing any earlier revision.
    static void write_file(const std::string& path, const std::string& content);

    // ---- request entry ----

    void handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

    std::optional<Fault> take_fault(const httplib::Request& req);

    // False when the fault has answered (or dropped) the request itself.
    bool apply_fault_before(Exchange& ex);

    // ---- bodies ----

    // Reads the whole body; BadRequest when it is larger than `limit`.
    std::string read_body(Exchange& ex, std::size_t limit);

    void read_limited(Exchange& ex, std::uint64_t limit);

    void drain(Exchange& ex);

    void drain_quietly(Exchange& ex);

    // ---- routing ----

    void route(Exchange& ex);

    // ---- OAuth ----

    void consent(Exchange& ex);

    // Checks client id and secret; false with the error set.
    bool check_client(const std::map<std::string, std::string>& form, httplib::Response& res);

    std::map<std::string, std::string> read_form(Exchange& ex);

    std::string issue_access_token(const std::string& scope, const std::string& refresh);

    void token(Exchange& ex);

    void revoke_refresh_locked(const std::string& refresh);

    void revoke_route(Exchange& ex);

    // ---- Drive ----

    // Checks the bearer token (mutex held); false with the 401/403 set.
    bool authorized(Exchange& ex);

    void about(Exchange& ex);

    void list_files(Exchange& ex);

    FieldSelection file_fields(const httplib::Request& req) const;

    // Metadata JSON body as an object ({} when empty); BadRequest otherwise.
    nlohmann::json metadata_body(Exchange& ex);

    static std::vector<std::string> parents_of(const nlohmann::json& metadata);

    void create_metadata(Exchange& ex);

    void get_file(Exchange& ex, const std::string& id);

    // ---- uploads ----

    void start_upload(Exchange& ex, const std::string& id);

    std::shared_ptr<Session> find_session(const std::string& upload_id);

    static void open_session_file(Session& s, bool truncate);

    // Streams the chunk body into the session: skips `skip` bytes already stored,
    // keeps at most `keep` bytes of the chunk (counted from its start), stops
    // reading after `read_limit` bytes.
    void receive_into(Exchange& ex, Session& s, std::uint64_t skip, std::uint64_t keep,
                      std::uint64_t read_limit);

    void chunk(Exchange& ex);

    static void incomplete(Exchange& ex, const Session& s);

    void finish_upload(Exchange& ex, Session& s);

    void media_upload(Exchange& ex, const std::string& id);

    // ---- picker stand-in ----

    void picker(Exchange& ex);

    void picker_new_folder(Exchange& ex);

    // ---- read-only web view of the Drive ----

    // GET /drive/folders/ID: the folder's page, or a 404 page.
    void folder_page(Exchange& ex, const std::string& id);

    // ---- control API ----

    nlohmann::json control_body(Exchange& ex);

    void control(Exchange& ex);

    void control_route(Exchange& ex);
    void expire_sessions_locked(int status);

    nlohmann::json dump_state() const;
    std::string add_item(const SeedItem& seed);
    void update_item(const std::string& id, const nlohmann::json& changes);
    std::string item_content(const std::string& id) const;
};

}  // namespace corvane::emulator
