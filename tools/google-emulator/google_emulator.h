#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::emulator {

inline constexpr const char* FOLDER_MIME_TYPE = "application/vnd.google-apps.folder";

// One fault rule: the first `skip` requests that match pass, the next `count`
// get the fault (each only with `probability`; one it spares goes on to the
// later rules). See README.md for the order in which the effects apply.
struct Fault {
    std::string method{};  // "" or "*" = any
    std::string path{};    // prefix of the request path
    int count = 1;
    int skip = 0;
    int status = 0;         // > 0: answer with this status and Google's error JSON
    std::string reason{};   // error reason; empty = one fitting the status
    std::string message{};  // error message; empty = a default
    int retry_after = -1;   // >= 0: add a Retry-After header
    int delay_ms = 0;
    bool drop = false;                // close the connection without a response
    long long drop_after_bytes = -1;  // >= 0: read (and for chunks keep) K bytes, then drop
    long long commit_bytes = -1;      // >= 0: keep only K bytes of a chunk, answer 308
    bool drop_response = false;       // carry the request out, then drop
    bool chunks_only = false;         // only upload-session PUTs with a body
    int answer_delay_ms = 0;          // carry the request out, then wait before answering
    std::string location{};           // a session start's or a 308's Location instead
    double probability = 1;           // (0, 1]: the chance that a matching request is hit

    static Fault from_json(const nlohmann::json& j);  // throws std::invalid_argument
    nlohmann::json to_json() const;
};

// An item for seeding Drive.
struct SeedItem {
    std::string name;
    std::string mime_type = FOLDER_MIME_TYPE;
    std::vector<std::string> parents = {"root"};
    bool trashed = false;
    std::string content;  // files only
};

class GoogleEmulator {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;  // 0 = choose
        std::string email = "user@example.com";
        std::string display_name = "Emulated User";
        int access_token_lifetime_seconds = 3600;
        bool deny_consent = false;
        std::string storage_dir;  // where content files go; empty = system temp folder
        // The Picker stand-in lets the user choose among My Drive's folders
        // (or make one) instead of answering at once.
        bool picker_chooser = false;
    };

    // My Drive's id; "root" is its alias.
    static constexpr const char* ROOT_ID = "0AEmulatedMyDriveRootFolder";

    explicit GoogleEmulator(Options options);
    GoogleEmulator() : GoogleEmulator(Options{}) {}
    ~GoogleEmulator();
    GoogleEmulator(const GoogleEmulator&) = delete;
    GoogleEmulator& operator=(const GoogleEmulator&) = delete;

    // Listens; returns once connections are accepted. Throws std::runtime_error
    // when the address cannot be bound.
    void start();
    // Stops listening, ends waiting delays and joins every server thread.
    void stop();
    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    // Control, mirroring the HTTP control API under /__emulator/.
    void inject_fault(const Fault& fault);
    void clear_faults();
    nlohmann::json dump_state() const;
    std::string add_item(const SeedItem& item);  // returns the new id
    std::string add_folder(const std::string& name, const std::string& parent = "root",
                           bool trashed = false);
    std::string add_file(const std::string& name, const std::string& content,
                         const std::string& parent = "root");
    // Rename, move or trash as a user would: keys name, parents, trashed, mimeType.
    void update_item(const std::string& id, const nlohmann::json& changes);
    std::string item_content(const std::string& id) const;  // throws for unknown ids
    void set_identity(const std::string& email, const std::string& display_name);
    void set_deny(bool deny);
    void set_granted_scope(const std::string& scope);  // "" = as asked
    void register_client(const std::string& client_id, const std::string& client_secret);
    void expire_tokens();
    void revoke(const std::string& refresh_token = "");  // "" = every refresh token
    void advance_clock(long long seconds);
    // Every unfinished upload session is gone; later requests to it get
    // `status` (404 or 410).
    void expire_upload_sessions(int status = 404);
    void set_picker_result(const std::string& action, const std::string& folder_id = "");
    void reset();
    // Writes Drive's items with their content, the refresh tokens and the
    // identity into `folder` (state.json and content/), each replaced whole.
    void save_state(const std::string& folder) const;
    // Replaces the state by what save_state wrote there; false when `folder`
    // holds no state. Throws std::invalid_argument for a damaged one.
    bool load_state(const std::string& folder);
    // Requests counted under a route key such as "GET /drive/v3/files".
    int request_count(const std::string& route) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::emulator
