// Lifecycle, request entry, faults and the public control methods.
#include "emulator_impl.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <queue>
#include <stdexcept>

#include "connection_drop.h"

namespace corvane::emulator {

namespace {

// Server worker threads that never die of SIGPIPE when a peer goes away
// (or when a fault closes the socket under the response).
class QuietThreadPool : public httplib::TaskQueue {
public:
    // The body runs after the members are built, so a new worker can use the mutex and the queue
    // at once.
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
        // Wakes a worker after the lock is released, so it does not wake only to wait for the
        // mutex.
        ready_.notify_one();
    }

    // Lets the workers finish what is queued, then joins them. The flag changes under the lock, so
    // a worker about to sleep cannot miss it. A second call finds no joinable threads and does
    // nothing more.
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
                // An empty queue here means shutdown. Jobs queued before it still run, because a
                // worker leaves only once none are left.
                if (jobs_.empty()) return;
                // The job is moved out and runs after the lock is gone, so a slow connection does
                // not block the other workers.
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

// Fills in the reason when a fault gives only a status. 403 counts as a rate limit here; 503 falls
// to "backendError" and 418 to "error".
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
    // The status is tested before the reason, so a 401 keeps this text whatever reason the fault
    // names.
    if (status == 401) return "Invalid Credentials";
    if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
        return "Rate Limit Exceeded";
    }
    if (status >= 500) return "Backend Error";
    return "The emulator refused this request (" + reason + ").";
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
        // Accepts exactly one non-empty segment after the prefix: "/drive/v3/files/abc" counts
        // under {id}, while "/drive/v3/files/abc/copy" counts as "other".
        if (path.size() > prefix.size() && path.rfind(prefix, 0) == 0 &&
            path.find('/', prefix.size()) == std::string::npos) {
            return method + " " + prefix + "{id}";
        }
    }
    return method + " other";
}

// Tells an upload chunk from a PUT that carries no data, such as a query for the session's
// progress with Content-Length 0. A chunked transfer states no length in advance, so it counts as
// having a body.
bool is_chunk_with_body(const httplib::Request& req) {
    if (req.method != "PUT" || !req.has_param("upload_id")) return false;
    if (req.has_header("Transfer-Encoding")) return true;
    std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
}

}  // namespace

void set_json(httplib::Response& res, int status, const ojson& body) {
    // The ordered JSON type keeps insertion order, so clients see the fields in the order the
    // callers wrote them.
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

void drive_error(httplib::Response& res, int status, const std::string& reason,
                 const std::string& message, const std::string& location,
                 const std::string& location_type) {
    // Both spellings are needed because the search is case-sensitive: "userRateLimitExceeded"
    // contains the first and "rateLimitExceeded" the second.
    bool usage = reason.find("RateLimit") != std::string::npos ||
                 reason.find("rateLimit") != std::string::npos || reason == "dailyLimitExceeded";
    ojson error_item = {
        {"message", message}, {"domain", usage ? "usageLimits" : "global"}, {"reason", reason}};
    if (!location.empty()) {
        error_item["location"] = location;
        error_item["locationType"] = location_type;
    }
    // The message appears twice, at the top and in the single entry of the errors list, so a
    // client can read either place.
    ojson error = {{"code", status}, {"message", message}, {"errors", ojson::array({error_item})}};
    if (status == 401) error["status"] = "UNAUTHENTICATED";
    set_json(res, status, ojson{{"error", error}});
}

// OAuth answers are flat, with "error" as a plain string, unlike the nested object that
// drive_error builds.
void oauth_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& description) {
    set_json(res, status, ojson{{"error", error}, {"error_description", description}});
}

void not_found(httplib::Response& res, const std::string& id) {
    std::string message = "File not found: " + id + ".";
    drive_error(res, 404, "notFound", message, "fileId", "parameter");
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
    // Nineteen digits always fit: the largest, 9999999999999999999, is below 2^64, so the loop
    // needs no overflow check. Longer text is refused, even a 20-digit number that would fit.
    // Signs and spaces are refused too.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// ---------------------------------------------------------------------------

GoogleEmulator::Impl::Impl(Options o) : options(std::move(o)) {
    fs::path base =
        options.storage_dir.empty() ? fs::temp_directory_path() : fs::path(options.storage_dir);
    for (int attempt = 0;; ++attempt) {
        fs::path candidate = base / ("google-emulator-" + random_token(12));
        std::error_code ec;
        // Returns true only when the folder was really made. A name that already exists therefore
        // leads to another try with a new random name, as a failure does; the twelfth miss throws.
        if (fs::create_directories(candidate, ec)) {
            storage = candidate;
            break;
        }
        if (attempt > 10) {
            throw std::runtime_error("The emulator could not create its storage folder.");
        }
    }
    // Needs no lock, as no other thread can know this object yet. It must follow the choice of the
    // storage folder, which it reads.
    reset_locked();
}

GoogleEmulator::Impl::~Impl() {
    // Ends the listener first, so no request is using the state that is torn down below.
    stop();
    std::lock_guard lock(mutex);
    // Dropping the sessions closes their open files before the folder is deleted; Windows would
    // refuse to delete an open file.
    sessions.clear();
    std::error_code ec;
    // The error code form keeps a failed deletion from throwing out of the destructor.
    fs::remove_all(storage, ec);
}

// Expiry times compare against this clock, so raising the offset ages them without waiting. The
// steady base does not jump when the system time is changed.
Clock::time_point GoogleEmulator::Impl::now() const {
    return Clock::now() + std::chrono::seconds(clock_offset_seconds.load());
}

std::int64_t GoogleEmulator::Impl::wall_now_ms() const {
    using namespace std::chrono;
    const auto wall = system_clock::now() + seconds(clock_offset_seconds.load());
    return duration_cast<milliseconds>(wall.time_since_epoch()).count();
}

std::string GoogleEmulator::Impl::base_url() const {
    std::string host = options.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(bound_port);
}

void GoogleEmulator::Impl::start() {
    if (started) throw std::runtime_error("The emulator has already been started.");
    // The server takes ownership of the returned pool and calls its shutdown when listening ends.
    server.new_task_queue = [] { return new QuietThreadPool(16); };
    server.set_keep_alive_max_count(1000);
    // Without it every small answer (headers, then body) waits for the
    // client's delayed ACK of the first segment: about 40 ms per request.
    server.set_tcp_nodelay(true);
    // Lifts the server's own cap so that large uploads get through; small bodies are limited in
    // read_body instead.
    server.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    // These methods get no content reader. The null pointer tells the body helpers that there is
    // nothing left to read from the connection.
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, nullptr);
    };
    auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { handle(req, res, &reader); };
    // One pattern catches every path, so counting and faults in handle() also see requests that
    // route() later answers with 404.
    server.Get(".*", plain);
    server.Delete(".*", plain);
    server.Options(".*", plain);
    server.Post(".*", with_reader);
    server.Put(".*", with_reader);
    server.Patch(".*", with_reader);
    // Port 0 lets the system choose a free port. Both ways of binding report failure as a value of
    // 0 or less, so a single check below covers them.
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
    // Returns to the caller only when the server accepts connections. The second condition ends
    // the wait if listening fails at once.
    while (!server.is_running() && !listener_done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (listener_done) {
        // The thread must be joined before the throw, since destroying a joinable std::thread ends
        // the process. Clearing `started` makes a later stop() return at once.
        listener.join();
        started = false;
        throw std::runtime_error("The emulator stopped listening right after it started.");
    }
}

// Does nothing unless the emulator is running, so the destructor can call it after an explicit
// stop.
void GoogleEmulator::Impl::stop() {
    if (!started) return;
    // The flag is set first, then wait_mutex is taken and released. That closes the gap in which a
    // pause() has tested the flag but is not yet asleep and would miss the wake-up.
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

bool GoogleEmulator::Impl::pause(int ms) {
    std::unique_lock lock(wait_mutex);
    // wait_for returns the predicate's last value: true when stopping, false when the time ran
    // out. The negation turns that into "may go on", and an early wake-up without a stop just
    // keeps waiting.
    return !wait_cv.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return stopping.load(); });
}

// Puts the state back to that of a new emulator; the caller holds the mutex. Identity, consent and
// picker settings return to the options, not to blanks. The clock offset is not touched here.
void GoogleEmulator::Impl::reset_locked() {
    items.clear();
    item_index.clear();
    sessions.clear();
    session_order.clear();
    gone_sessions.clear();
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
    picker_action = options.picker_chooser ? "choose" : "picked";
    picker_folder.clear();
    std::error_code ec;
    // Empties the storage folder but keeps the folder itself, since later content is written
    // there.
    for (const auto& entry : fs::directory_iterator(storage, ec)) {
        fs::remove_all(entry.path(), ec);
    }
}

// Returns null for an unknown id. The index stores positions in `items`, so entries must not be
// reordered or erased on their own. The pointer holds only until the next insert, which may move
// the vector.
Item* GoogleEmulator::Impl::find_item(const std::string& id) {
    auto it = item_index.find(resolve(id));
    return it == item_index.end() ? nullptr : &items[it->second];
}

const Item* GoogleEmulator::Impl::find_item(const std::string& id) const {
    auto it = item_index.find(resolve(id));
    return it == item_index.end() ? nullptr : &items[it->second];
}

std::string GoogleEmulator::Impl::new_item_id() {
    // Draws again when the id is taken; the caller's lock keeps it free until it is inserted.
    while (true) {
        std::string id = "1" + random_token(32);
        if (!item_index.count(id)) return id;
    }
}

// Overwrites any id and time the caller set, so the new id is known only from the returned item.
// That reference is valid until the next insert.
Item& GoogleEmulator::Impl::insert_item(Item item) {
    item.id = new_item_id();
    item.modified_ms = wall_now_ms();
    // The position is recorded before the push, when size() is the index the item will get. It
    // also reads the id before the item is moved away.
    item_index[item.id] = items.size();
    items.push_back(std::move(item));
    return items.back();
}

std::string GoogleEmulator::Impl::content_path_for(const std::string& id) const {
    return (storage / ("item-" + id)).string();
}

bool GoogleEmulator::Impl::check_parents(const std::vector<std::string>& parents,
                                         httplib::Response& res,
                                         std::vector<std::string>& resolved) const {
    if (parents.size() > 1) {
        drive_error(res, 400, "badRequest",
                    "A file can have only one parent folder in this emulator.", "parents", "other");
        return false;
    }
    resolved.clear();
    for (const auto& parent : parents) {
        std::string id = resolve(parent);
        // The root needs no lookup: it is accepted as a folder even if no item stands for it.
        if (id != ROOT_ID) {
            const Item* item = find_item(id);
            if (!item) {
                // The message names the id as the client sent it, not the resolved one.
                drive_error(res, 404, "notFound", "File not found: " + parent + ".", "fileId",
                            "parameter");
                return false;
            }
            if (!item->is_folder()) {
                drive_error(res, 400, "badRequest", "The parent " + parent + " is not a folder.",
                            "parents", "other");
                return false;
            }
        }
        resolved.push_back(id);
    }
    // A file without a parent goes to the root, so on success `resolved` holds exactly one id.
    if (resolved.empty()) resolved.push_back(ROOT_ID);
    return true;
}

ojson GoogleEmulator::Impl::item_json(const Item& item, bool with_digests) const {
    ojson j = {{"kind", "drive#file"},
               {"id", item.id},
               {"name", item.name},
               {"mimeType", item.mime_type},
               {"parents", item.parents},
               {"trashed", item.trashed},
               {"version", std::to_string(item.revisions)}};
    if (item.modified_ms > 0) j["modifiedTime"] = rfc3339_ms(item.modified_ms);
    if (!item.is_folder()) {
        j["size"] = std::to_string(item.size);
        // Computing checksums may read the whole file, so they are added only when asked for, and
        // folders have none.
        if (with_digests) {
            const FileDigests& d = digests(item);
            j["md5Checksum"] = d.md5;
            j["sha256Checksum"] = d.sha256;
        }
    }
    return j;
}

const FileDigests& GoogleEmulator::Impl::digests(const Item& item) const {
    // The cache starts at revision -1 and revisions start at 0, so the first call computes. It
    // changes fields of a const item, so the mutex must be held.
    if (item.digested_revision != item.revisions) {
        item.digests = digest_file(item.content_path);
        // Set only after the digest succeeded; if reading throws, the next call tries again.
        item.digested_revision = item.revisions;
    }
    return item.digests;
}

bool GoogleEmulator::Impl::wants_digests(const std::string& fields) {
    // A plain text search, not a parse of the field mask: "files(id,md5Checksum)" and "*" match,
    // "files(id,name)" does not.
    return fields.find("md5Checksum") != std::string::npos ||
           fields.find("sha256Checksum") != std::string::npos ||
           fields.find('*') != std::string::npos;
}

void GoogleEmulator::Impl::write_file(const std::string& path, const std::string& content) {
    // The content goes to a side file first, and the rename then swaps it in whole. If the write
    // throws, the earlier content is still in place.
    std::string temp = path + ".part";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("The emulator could not store a file's content.");
    }
    fs::rename(temp, path);
}

void GoogleEmulator::Impl::handle(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader* reader) {
    Exchange ex{req, res, reader, std::nullopt};
    try {
        // Control requests are neither counted nor hit by faults, so a test can still steer the
        // emulator while a rule matches every path.
        if (req.path.rfind("/__emulator/", 0) == 0) {
            control(ex);
            return;
        }
        {
            // The lock covers only the count and the choice of the fault. It is gone before any
            // delay or route, so a slow request does not hold up the others.
            std::lock_guard lock(mutex);
            ++counts[route_key(req.method, req.path)];
            ex.fault = take_fault(req);
        }
        if (ex.fault && !apply_fault_before(ex)) return;
        route(ex);
        if (ex.fault && !ex.fault->location.empty() &&
            (ex.res.has_header("Location") || ex.res.status == 308)) {
            // Headers allow repeated names and set_header adds an entry, so the old Location must
            // go first or the client would get two.
            ex.res.headers.erase("Location");
            ex.res.set_header("Location", ex.fault->location);
        }
        // The route has already done its work here, so the client waits for an answer to a change
        // that has been made. A stop during the wait drops the connection.
        if (ex.fault && ex.fault->answer_delay_ms > 0) {
            drain(ex);
            if (!pause(ex.fault->answer_delay_ms)) throw DropConnection();
        }
        // The request took effect but its answer is lost, which tests whether a client recovers
        // without doing the work twice.
        if (ex.fault && ex.fault->drop_response) {
            drain(ex);
            throw DropConnection();
        }
    } catch (const DropConnection&) {
        // DropConnection is itself a std::exception, so its handler must stay ahead of the general
        // one. If the socket cannot be dropped, the client gets a 500 and a closing connection
        // instead.
        if (!drop_connection(req.local_port, req.remote_addr, req.remote_port)) {
            res.set_header("Connection", "close");
            drive_error(res, 500, "backendError", "The emulator could not drop the connection.");
        }
    } catch (const BadRequest& e) {
        // Unread body bytes would be taken for the start of the next request on a kept-alive
        // connection.
        drain_quietly(ex);
        drive_error(res, 400, "invalid", e.what());
    } catch (const std::exception& e) {
        drain_quietly(ex);
        drive_error(res, 500, "backendError", std::string("Emulator failure: ") + e.what());
    }
}

// Picks the first rule that matches, in the order they were added, and uses up one of its hits;
// the caller holds the mutex.
std::optional<Fault> GoogleEmulator::Impl::take_fault(const httplib::Request& req) {
    bool chunk = is_chunk_with_body(req);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        const Fault& f = it->fault;
        if (!f.method.empty() && f.method != "*" && f.method != req.method) continue;
        // The path is a prefix, so "/drive/v3/files" also matches "/drive/v3/files/abc", and an
        // empty path matches every request.
        if (req.path.rfind(f.path, 0) != 0) continue;
        if (f.chunks_only && !chunk) continue;
        // A skipped request passes untouched, and later rules do not see it. With skip 2 and count
        // 1, the first two matches pass, the third is hit and the rule is gone.
        if (it->to_skip > 0) {
            --it->to_skip;
            return std::nullopt;
        }
        // The draw lies in [0, 1), so 0.25 hits about one match in four. A miss does not use up a
        // hit and leaves the request to later rules.
        if (f.probability < 1 &&
            std::uniform_real_distribution<double>(0, 1)(fault_chance) >= f.probability) {
            continue;
        }
        // Copied before the erase below, which would leave `f` pointing at a removed rule.
        Fault fault = f;
        if (--it->remaining <= 0) rules.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Works in a fixed order: the delay, then a ready-made answer, then the drop. A fault with both a
// status and a drop therefore answers and does not drop.
bool GoogleEmulator::Impl::apply_fault_before(Exchange& ex) {
    const Fault& f = *ex.fault;
    if (f.delay_ms > 0 && !pause(f.delay_ms)) throw DropConnection();
    if (f.status > 0) {
        drain(ex);
        std::string reason = f.reason.empty() ? default_reason(f.status) : f.reason;
        std::string message = f.message.empty() ? default_message(f.status, reason) : f.message;
        // The token endpoints report errors in the OAuth shape, with their own default reason;
        // other paths get the Drive shape.
        if (ex.req.path == "/token" || ex.req.path == "/o/oauth2/token") {
            oauth_error(ex.res, f.status, f.reason.empty() ? "internal_failure" : f.reason,
                        message);
        } else {
            drive_error(ex.res, f.status, reason, message);
        }
        // -1 means no header, while 0 is sent as "Retry-After: 0".
        if (f.retry_after >= 0) ex.res.set_header("Retry-After", std::to_string(f.retry_after));
        return false;
    }
    bool is_chunk = is_chunk_with_body(ex.req);
    // Without a byte count the connection is cut before the body is read.
    if (f.drop && f.drop_after_bytes < 0) throw DropConnection();
    // Other requests read about this many bytes and are then cut. An upload chunk instead goes on
    // to its route with the fault still in `ex`.
    if (f.drop_after_bytes >= 0 && !is_chunk) {
        read_limited(ex, static_cast<std::uint64_t>(f.drop_after_bytes));
        throw DropConnection();
    }
    return true;
}

std::string GoogleEmulator::Impl::read_body(Exchange& ex, std::size_t limit) {
    // Without a reader the server has already read the body, and `limit` is not applied.
    if (!ex.reader) return ex.req.body;
    std::string body;
    bool too_large = false;
    // Marked before reading starts, so a later drain does not call the reader a second time, even
    // if this read throws.
    ex.body_read = true;
    (*ex.reader)([&](const char* data, std::size_t length) {
        // A body of exactly `limit` bytes is accepted. Once a piece does not fit, the whole body
        // is discarded by the throw after the last piece.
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

void GoogleEmulator::Impl::read_limited(Exchange& ex, std::uint64_t limit) {
    if (!ex.reader || ex.body_read) return;
    ex.body_read = true;
    std::uint64_t seen = 0;
    (*ex.reader)([&](const char*, std::size_t length) {
        seen += length;
        // Returning false makes the reader stop. Pieces arrive whole, so it can pass the limit:
        // with 1000 and pieces of 600 it stops at 1200.
        return seen < limit;
    });
}

// Reads and discards a body nobody has read. The body_read flag makes repeated calls harmless, so
// callers need not know whether the route read it.
void GoogleEmulator::Impl::drain(Exchange& ex) {
    if (!ex.reader || ex.body_read) return;
    ex.body_read = true;
    (*ex.reader)([](const char*, std::size_t) { return true; });
}

// For use inside the catch blocks of handle(), where a second exception would escape before the
// error answer is set.
void GoogleEmulator::Impl::drain_quietly(Exchange& ex) {
    try {
        drain(ex);
    } catch (...) {
    }
}

// Hands the request to the first branch that fits; what fits none is drained and gets a 404.
void GoogleEmulator::Impl::route(Exchange& ex) {
    const std::string& m = ex.req.method;
    const std::string& p = ex.req.path;
    if (m == "GET" && (p == "/o/oauth2/auth" || p == "/o/oauth2/v2/auth")) return consent(ex);
    if (m == "POST" && (p == "/token" || p == "/o/oauth2/token")) return token(ex);
    if (m == "POST" && (p == "/revoke" || p == "/o/oauth2/revoke")) return revoke_route(ex);
    if (m == "GET" && p == "/js/api.js") return picker(ex);
    if (m == "GET" && p == "/js/picker-new-folder") return picker_new_folder(ex);
    if (m == "GET" && p == "/drive/v3/about") return about(ex);
    const std::string folder_page_prefix = "/drive/folders/";
    if (m == "GET" && p.rfind(folder_page_prefix, 0) == 0) {
        return folder_page(ex, p.substr(folder_page_prefix.size()));
    }
    if (m == "GET" && p == "/drive/v3/files") return list_files(ex);
    if (m == "POST" && p == "/drive/v3/files") return create_metadata(ex);
    const std::string file_prefix = "/drive/v3/files/";
    // The size test sends "/drive/v3/files/" with an empty id on to the 404 instead of looking up
    // a blank id.
    if (m == "GET" && p.rfind(file_prefix, 0) == 0 && p.size() > file_prefix.size()) {
        return get_file(ex, p.substr(file_prefix.size()));
    }
    const std::string upload = "/upload/drive/v3/files";
    if (p == upload || (p.rfind(upload + "/", 0) == 0 && p.size() > upload.size() + 1)) {
        std::string id = p == upload ? "" : p.substr(upload.size() + 1);
        // Tested before the other methods and whatever the id, since a chunk is recognised by its
        // upload_id parameter.
        if (m == "PUT" && ex.req.has_param("upload_id")) return chunk(ex);
        // POST creates a file and so takes no id; PATCH updates one and needs it. The other
        // combinations fall through.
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

// ---------------------------------------------------------------------------

Fault Fault::from_json(const nlohmann::json& j) {
    // Missing keys take the defaults below, so {} describes a rule that matches every request once
    // and changes nothing. A value of the wrong type throws.
    if (!j.is_object()) throw std::invalid_argument("A fault must be a JSON object.");
    Fault f;
    f.method = j.value("method", "");
    f.path = j.value("path", "");
    f.count = j.value("count", 1);
    f.skip = j.value("skip", 0);
    f.status = j.value("status", 0);
    f.reason = j.value("reason", "");
    f.message = j.value("message", "");
    // Here and for the two byte counts -1 means "not set", because 0 is a meaningful value.
    f.retry_after = j.value("retry_after", -1);
    f.delay_ms = j.value("delay_ms", 0);
    f.drop = j.value("drop", false);
    // value() returns the type of its default, so the LL suffix keeps byte counts beyond the range
    // of int.
    f.drop_after_bytes = j.value("drop_after_bytes", -1LL);
    f.commit_bytes = j.value("commit_bytes", -1LL);
    f.drop_response = j.value("drop_response", false);
    f.chunks_only = j.value("chunks_only", false);
    f.answer_delay_ms = j.value("answer_delay_ms", 0);
    f.location = j.value("location", "");
    f.probability = j.value("probability", 1.0);
    // Written as a negation so that NaN, which fails every comparison, is refused as well.
    if (!(f.probability > 0 && f.probability <= 1)) {
        throw std::invalid_argument("A fault's probability must be above 0 and at most 1.");
    }
    if (f.count < 1) throw std::invalid_argument("A fault's count must be at least 1.");
    if (f.skip < 0 || f.delay_ms < 0 || f.answer_delay_ms < 0) {
        throw std::invalid_argument("A fault's skip and delay_ms cannot be negative.");
    }
    if (f.status != 0 && (f.status < 100 || f.status > 599)) {
        throw std::invalid_argument("A fault's status must be an HTTP status code.");
    }
    return f;
}

// The keys must match those in from_json. inject_fault sends each fault through both, so a key
// left out here would silently fall back to its default.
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
            {"chunks_only", chunks_only},
            {"answer_delay_ms", answer_delay_ms},
            {"location", location},
            {"probability", probability}};
}

GoogleEmulator::GoogleEmulator(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
GoogleEmulator::~GoogleEmulator() = default;

void GoogleEmulator::start() {
    impl_->start();
}
void GoogleEmulator::stop() {
    impl_->stop();
}
// 0 until start() has bound a port; afterwards the real one, even when the options asked for port
// 0.
int GoogleEmulator::port() const {
    return impl_->bound_port;
}
std::string GoogleEmulator::base_url() const {
    return impl_->base_url();
}

void GoogleEmulator::inject_fault(const Fault& fault) {
    // The trip through JSON applies the same checks to faults built in C++ as to those read from
    // JSON, and throws before any rule is added.
    Fault checked = Fault::from_json(fault.to_json());
    std::lock_guard lock(impl_->mutex);
    // New rules go last, so older ones match first. The two counters start from skip and count and
    // change as requests arrive.
    impl_->rules.push_back(Rule{checked, checked.skip, checked.count});
}

// A request that has already taken its fault keeps its own copy and still carries it out.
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
    // The MIME type stays at SeedItem's default, while add_file sets one.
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

// Holds until the next reset(), which brings back the identity from the options.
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
    // Registering a known id again replaces its secret.
    impl_->clients[client_id] = client_secret;
}

// Marks only the access tokens issued so far. Refresh tokens are untouched, and tokens issued
// later start unexpired.
void GoogleEmulator::expire_tokens() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [_, a] : impl_->access_tokens) a.forced_expired = true;
}

void GoogleEmulator::revoke(const std::string& refresh_token) {
    std::lock_guard lock(impl_->mutex);
    // An empty token means all of them. The loop passes references to the map's own keys, so
    // revoke_refresh_locked must not erase entries from refresh_tokens.
    if (refresh_token.empty()) {
        for (auto& [t, _] : impl_->refresh_tokens) impl_->revoke_refresh_locked(t);
    } else {
        impl_->revoke_refresh_locked(refresh_token);
    }
}

void GoogleEmulator::advance_clock(long long seconds) {
    // Steps add up: 60 and then 30 move both clocks on by 90 seconds. The offset is atomic, so no
    // lock is needed.
    impl_->clock_offset_seconds += seconds;
}

void GoogleEmulator::expire_upload_sessions(int status) {
    if (status != 404 && status != 410) {
        throw std::invalid_argument("An expired session answers 404 or 410.");
    }
    std::lock_guard lock(impl_->mutex);
    impl_->expire_sessions_locked(status);
}

void GoogleEmulator::set_picker_result(const std::string& action, const std::string& folder_id) {
    // Checked before anything is stored, so a wrong action leaves the earlier picker result in
    // place.
    if (action != "picked" && action != "cancel" && action != "choose") {
        throw std::invalid_argument("The picker action must be picked, cancel or choose.");
    }
    std::lock_guard lock(impl_->mutex);
    impl_->picker_action = action;
    impl_->picker_folder = folder_id;
}

void GoogleEmulator::reset() {
    std::lock_guard lock(impl_->mutex);
    // reset_locked leaves the clock alone, so the offset goes back to real time here.
    impl_->clock_offset_seconds = 0;
    impl_->reset_locked();
}

int GoogleEmulator::request_count(const std::string& route) const {
    std::lock_guard lock(impl_->mutex);
    // The route is written as route_key builds it, such as "GET /drive/v3/files/{id}". Requests
    // answered by a fault are counted too, and an unknown route gives 0.
    auto it = impl_->counts.find(route);
    return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace corvane::emulator
