// about.get, files.list, files.create (metadata) and files.get.
#include "emulator_impl.h"

#include <fstream>

namespace corvane::emulator {

namespace {

constexpr const char* DRIVE_FILE_SCOPE = "https://www.googleapis.com/auth/drive.file";
constexpr const char* DRIVE_SCOPE = "https://www.googleapis.com/auth/drive";

// Splits the scope string at spaces and compares whole entries, so one matching entry anywhere in
// the list is enough. A longer scope that merely starts with DRIVE_SCOPE, such as one ending in
// "drive.readonly", does not match.
bool scope_allows_drive(const std::string& scope) {
    std::size_t start = 0;
    // The last entry ends at size(), which moves start to size() + 1 and ends the loop. An empty
    // scope gets one pass with an empty entry and then yields false.
    while (start <= scope.size()) {
        std::size_t end = scope.find(' ', start);
        if (end == std::string::npos) end = scope.size();
        std::string one = scope.substr(start, end - start);
        if (one == DRIVE_FILE_SCOPE || one == DRIVE_SCOPE) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Checks the token first and its scope second, and writes the 401 or 403 answer itself, so a
// handler only has to return on false. It reads access_tokens, so the handlers take the mutex
// before calling it.
bool GoogleEmulator::Impl::authorized(Exchange& ex) {
    std::string header = ex.req.get_header_value("Authorization");
    std::string token;
    // The scheme is compared without regard to case, and "bearer " is 7 characters long. A header
    // with nothing after the space leaves the token empty, which ends in the same 401 as an
    // unknown token.
    if (header.size() > 7 && to_lower_ascii(header.substr(0, 7)) == "bearer ") {
        token = header.substr(7);
    }
    auto it = token.empty() ? access_tokens.end() : access_tokens.find(token);
    bool valid = it != access_tokens.end() && !it->second.revoked && !it->second.forced_expired &&
                 now() < it->second.expires;
    if (!valid) {
        drive_error(ex.res, 401, "authError", "Invalid Credentials", "Authorization", "header");
        ex.res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
        return false;
    }
    // The iterator may be dereferenced here only because the 401 branch has already returned for
    // end().
    if (!scope_allows_drive(it->second.scope)) {
        drive_error(ex.res, 403, "insufficientPermissions",
                    "Request had insufficient authentication scopes.");
        return false;
    }
    return true;
}

void GoogleEmulator::Impl::about(Exchange& ex) {
    std::lock_guard lock(mutex);
    if (!authorized(ex)) return;
    // An absent and an empty parameter are refused alike; unlike the file routes, this one has no
    // default selection to fall back on.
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

// Filters the items, skips those of earlier pages and collects one page. The position lives
// entirely in the page token, so no state is kept between calls and items added or removed in
// between shift the later pages.
void GoogleEmulator::Impl::list_files(Exchange& ex) {
    std::lock_guard lock(mutex);
    if (!authorized(ex)) return;
    const auto& req = ex.req;
    DriveQuery query;
    // An empty q keeps the default query, which matches everything. It must not reach
    // DriveQuery::parse, which refuses a text without tokens.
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
        // The prefix "emu-page-" is 9 characters long and the rest is the number of matches to
        // skip: "emu-page-200" gives 200. An offset past the last match is accepted and gives an
        // empty list without a next token.
        auto parsed = page.rfind("emu-page-", 0) == 0 ? parse_u64(page.substr(9)) : std::nullopt;
        if (!parsed) {
            return drive_error(ex.res, 400, "invalid", "Invalid Value", "pageToken", "parameter");
        }
        offset = static_cast<std::size_t>(*parsed);
    }
    std::string fields_text = req.get_param_value("fields");
    FieldSelection fields =
        fields_text.empty()
            ? FieldSelection::parse(
                  "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)")
            : FieldSelection::parse(fields_text);
    // Looks at the client's own text, not at the default list chosen above.
    bool with_digests = wants_digests(fields_text);
    ojson files = ojson::array();
    std::size_t matched = 0;
    bool more = false;
    for (const Item& item : items) {
        // QueryItem only refers to the item's strings and parents, so the temporary must not
        // outlive this call.
        if (!query.matches({item.name, item.mime_type, item.parents, item.trashed})) continue;
        // Counts matches, not items, so the offset stays independent of what the query leaves out.
        if (matched++ < offset) continue;
        // Tested only once a further match has turned up, so a token is issued only if another
        // page has content. With 250 matches, offset 100 and size 100, matches 100 to 199 are
        // collected and match 200 sets the flag; the token is then "emu-page-200".
        if (files.size() == page_size) {
            more = true;
            break;
        }
        files.push_back(item_json(item, with_digests));
    }
    ojson full = {{"kind", "drive#fileList"}};
    // Added before the files because apply keeps the order of this object. A client whose fields
    // leave out nextPageToken does not get to see it.
    if (more) full["nextPageToken"] = "emu-page-" + std::to_string(offset + page_size);
    full["incompleteSearch"] = false;
    full["files"] = files;
    set_json(ex.res, 200, fields.apply(full));
}

FieldSelection GoogleEmulator::Impl::file_fields(const httplib::Request& req) const {
    std::string text = req.get_param_value("fields");
    return text.empty() ? FieldSelection::parse("kind,id,name,mimeType")
                        : FieldSelection::parse(text);
}

// Reads and checks the metadata so that later code can use name, mimeType and parents without
// testing their types. An empty body counts as an empty object; other faults are thrown as
// BadRequest.
nlohmann::json GoogleEmulator::Impl::metadata_body(Exchange& ex) {
    std::string body = read_body(ex, METADATA_LIMIT);
    if (body.empty()) return nlohmann::json::object();
    // With exceptions switched off, malformed JSON comes back as a discarded value. That is not an
    // object, so the next check covers broken syntax as well as a valid list or number.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) throw BadRequest("The metadata is not a JSON object.");
    for (const char* key : {"name", "mimeType"}) {
        if (j.contains(key) && !j[key].is_string()) {
            throw BadRequest(std::string("The metadata field ") + key + " is not a string.");
        }
    }
    if (j.contains("parents")) {
        if (!j["parents"].is_array()) throw BadRequest("The metadata field parents is not a list.");
        for (const auto& p : j["parents"]) {
            if (!p.is_string())
                throw BadRequest("The metadata field parents is not a list of ids.");
        }
    }
    return j;
}

// Expects metadata that passed metadata_body, since get<std::string> throws on other types. A
// missing list gives an empty vector.
std::vector<std::string> GoogleEmulator::Impl::parents_of(const nlohmann::json& metadata) {
    std::vector<std::string> out;
    if (metadata.contains("parents")) {
        for (const auto& p : metadata["parents"]) out.push_back(p.get<std::string>());
    }
    return out;
}

void GoogleEmulator::Impl::create_metadata(Exchange& ex) {
    // The body is read before the lock is taken, so a slow client does not hold up other requests.
    // As a result, malformed metadata or fields are reported before the token is looked at.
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
    // Inserting comes first because the content path is derived from the stored item's id, which
    // is not set on the local item.
    Item& stored = insert_item(std::move(item));
    if (!stored.is_folder()) {
        stored.content_path = content_path_for(stored.id);
        write_file(stored.content_path, "");
    }
    set_json(ex.res, 200,
             fields.apply(item_json(stored, wants_digests(ex.req.get_param_value("fields")))));
}

void GoogleEmulator::Impl::get_file(Exchange& ex, const std::string& id) {
    std::unique_lock lock(mutex);
    if (!authorized(ex)) return;
    // My Drive has no entry to find, so a folder item is built for the answer. This test has to
    // come before find_item, and it also catches any alias that resolve maps to ROOT_ID.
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
        // The file is opened and the size copied while the lock is held, because the item pointer
        // must not be used after unlock. The transfer itself then runs without blocking other
        // requests.
        auto stream = std::make_shared<std::ifstream>(item->content_path, std::ios::binary);
        std::uint64_t size = item->size;
        lock.unlock();
        ex.res.status = 200;
        // The provider runs after this method has returned, so it captures the shared stream by
        // value, which keeps the file open until the response is done.
        ex.res.set_content_provider(
            size, "application/octet-stream",
            [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Sends at most 1 MiB per call and is called again for the rest: 2.5 MiB takes
                // three calls of 1, 1 and 0.5 MiB.
                std::vector<char> buffer(std::min<std::size_t>(length, 1 << 20));
                stream->seekg(static_cast<std::streamoff>(offset));
                stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                std::streamsize got = stream->gcount();
                // Returning false aborts the transfer, for instance when the file could not be
                // opened or is shorter than the announced size.
                if (got <= 0) return false;
                return sink.write(buffer.data(), static_cast<std::size_t>(got));
            });
        return;
    }
    set_json(ex.res, 200,
             file_fields(ex.req).apply(
                 item_json(*item, wants_digests(ex.req.get_param_value("fields")))));
}

}  // namespace corvane::emulator
