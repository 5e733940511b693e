// The control API under /__emulator/ and the state dump.
#include "emulator_impl.h"

#include <fstream>

namespace corvane::emulator {

// An empty body counts as an empty object, so routes whose fields all have defaults can be called
// without one. The parser is told not to throw and marks bad input as discarded instead; the
// exception thrown for it becomes a 400 in control().
nlohmann::json GoogleEmulator::Impl::control_body(Exchange& ex) {
    std::string body = read_body(ex, METADATA_LIMIT);
    if (body.empty()) return nlohmann::json::object();
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) throw std::invalid_argument("The control request is not valid JSON.");
    return j;
}

// Turns the exceptions of control_route into a 400 answer. An unknown item's std::out_of_range is
// not caught here: the item routes turn it into a 404 themselves. The JSON library's own
// out_of_range is a different type and does end up here.
void GoogleEmulator::Impl::control(Exchange& ex) {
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

// ---- control implementations ----

void GoogleEmulator::Impl::expire_sessions_locked(int status) {
    // The caller holds the mutex. Complete sessions stay. For the others the status is noted under
    // the id before the erase, which destroys the key that the iterator points to.
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second->complete) {
            ++it;
        } else {
            gone_sessions[it->first] = status;
            it = sessions.erase(it);
        }
    }
}

nlohmann::json GoogleEmulator::Impl::dump_state() const {
    // Held until the end, so that items, sessions, tokens and faults all show the same moment.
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
                            {"revisions", item.revisions},
                            {"modifiedTime", rfc3339_ms(item.modified_ms)}};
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
        // The order list can still name a session that expire_sessions_locked has erased from the
        // map.
        if (it == sessions.end()) continue;
        const Session& s = *it->second;
        // An empty file id and a negative total mean that the value is not known, and are written
        // as null.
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
        // A token counts as expired from the exact moment of its expiry time, or earlier once
        // /expire-tokens has marked it. Revocation is reported apart from that, so a token can be
        // revoked and not expired.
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
        // Count and skip come from the rule and not from the fault it was made of, so the dump
        // shows what is left of them.
        f["count"] = rule.remaining;
        f["skip"] = rule.to_skip;
        state["faults"].push_back(f);
    }
    return state;
}

// Name and parents are checked before anything is inserted, so a refused seed leaves no item
// behind. The content comes after the insertion because its path is made from the id of the stored
// item.
std::string GoogleEmulator::Impl::add_item(const SeedItem& seed) {
    std::lock_guard lock(mutex);
    if (seed.name.empty()) throw std::invalid_argument("A seeded item needs a name.");
    // check_parents reports to an HTTP response. There is none here, so a scratch one takes the
    // report and the false result becomes an exception.
    httplib::Response scratch;
    std::vector<std::string> parents;
    if (!check_parents(seed.parents, scratch, parents)) {
        throw std::invalid_argument("A seeded item's parent must be one existing folder.");
    }
    Item item;
    item.name = seed.name;
    // An item without a type becomes a folder, and any content in the seed is then ignored.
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

// Every new value is read and checked before the first one is assigned, so a failure changes
// nothing. With a valid name and the text "yes" for trashed, the JSON library throws at trashed
// and the old name stays. Fields left out keep their present value.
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
    // A file may change from one file type to another, such as text/plain to application/pdf.
    // Naming the folder type for an item that is a folder already is no change and passes.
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
        // The lock covers only the lookup. The path is copied out, so reading a large file doesn't
        // hold up other requests.
        std::lock_guard lock(mutex);
        const Item* item = find_item(id);
        if (!item) throw std::out_of_range("The emulator has no item " + id + ".");
        if (item->is_folder()) throw std::invalid_argument("A folder has no content.");
        path = item->content_path;
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers the routes with their own methods first; what remains must be a POST. Routes that lock
// for themselves come before the common lock further down, and the simple state changes share that
// lock and the final ok().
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
    // The prefix "/items/" is 7 characters long. For "/items/abc/content" the rest is
    // "abc/content" and the id "abc".
    if (p == "/items/" || (p.rfind("/items/", 0) == 0 && p.size() > 7)) {
        std::string rest = p.substr(7);
        const std::string suffix = "/content";
        // The rest must be longer than the suffix, so an empty id never counts as a content
        // request.
        if (m == "GET" && rest.size() > suffix.size() &&
            rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string id = rest.substr(0, rest.size() - suffix.size());
            try {
                ex.res.status = 200;
                // The 200 set above is only provisional: an unknown item replaces it with a 404
                // below, and a folder's invalid_argument goes on to control() for a 400.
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
    // Read before any lock is taken, so a slow client can't block the emulator.
    nlohmann::json body = control_body(ex);
    if (p == "/faults") {
        // All faults are parsed before the first rule is added: one bad entry in an array refuses
        // the whole array.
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
    // Taken only now because add_item above locks the same mutex. From here on, only helpers that
    // expect the lock to be held may be called.
    std::lock_guard lock(mutex);
    if (p == "/identity") {
        // The present value is the default, so a request can change one of the two and leave the
        // other.
        email = body.value("email", email);
        display_name = body.value("display_name", display_name);
    } else if (p == "/deny") {
        // An empty body turns denial on; it takes an explicit false to turn it off.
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
            // The loop walks the map while revoking, so revoke_refresh_locked must not remove
            // entries from it.
            for (auto& [t, _] : refresh_tokens) revoke_refresh_locked(t);
        } else {
            revoke_refresh_locked(token);
        }
    } else if (p == "/advance-clock") {
        // Steps add up: two requests of 60 seconds move the clock by 120. The field has no
        // default, and a request without it gets a 400.
        clock_offset_seconds += body.at("seconds").get<long long>();
    } else if (p == "/expire-upload-sessions") {
        const int status = body.value("status", 404);
        if (status != 404 && status != 410) {
            throw std::invalid_argument("An expired session answers 404 or 410.");
        }
        expire_sessions_locked(status);
    } else if (p == "/picker") {
        std::string action = body.value("action", "picked");
        // Checked before either picker field is set, so a refused action leaves the former choice
        // whole.
        if (action != "picked" && action != "cancel" && action != "choose") {
            throw std::invalid_argument("The picker action must be picked, cancel or choose.");
        }
        picker_action = action;
        picker_folder = body.value("id", "");
    } else if (p == "/reset") {
        clock_offset_seconds = 0;
        reset_locked();
    } else {
        // Returns at once, so that the ok() below doesn't replace the 404.
        return set_json(ex.res, 404, ojson{{"error", "Unknown control request POST " + p}});
    }
    ok();
}

}  // namespace corvane::emulator
