// Resumable and single-request uploads.
#include "emulator_impl.h"

#include <algorithm>
#include <limits>

namespace corvane::emulator {

namespace {

// Both ends are inclusive and have meaning only when query is false. An empty total stands for
// "*", a size not known yet.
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
    // Refusing a reversed range keeps the caller's last - first + 1 from wrapping around.
    if (!first || !last || *first > *last) return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

}  // namespace

// Opens a resumable session and returns its address in Location; the content arrives later through
// chunk(). An empty id means a new file, otherwise the content of that item is to be replaced.
void GoogleEmulator::Impl::start_upload(Exchange& ex, const std::string& id) {
    std::string type = ex.req.get_param_value("uploadType");
    // Must come before the lock, because media_upload takes the same mutex itself.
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
        // Keeps the id, not the pointer, since the item list can change before the upload ends;
        // finish_upload looks it up again.
        session->file_id = item->id;
    } else {
        std::vector<std::string> parents;
        if (!check_parents(parents_of(metadata), ex.res, parents)) return;
        // Stores the checked parents back in the metadata, where finish_upload reads them.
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
    // Set once: later chunks do not extend the lifetime.
    session->expires = now() + SESSION_LIFETIME;
    sessions[session->upload_id] = session;
    session_order.push_back(session->upload_id);
    std::string location = base_url() + "/upload/drive/v3/files" + (id.empty() ? "" : "/" + id) +
                           "?uploadType=resumable&upload_id=" + session->upload_id;
    if (ex.req.has_param("fields")) {
        location += "&fields=" + percent_encode(ex.req.get_param_value("fields"));
    }
    ex.res.status = 200;
    ex.res.set_header("Location", location);
    ex.res.set_header("X-GUploader-UploadID", session->upload_id);
    ex.res.set_content("", "text/plain");
}

// Gives nullptr for an unknown or expired session. A completed one is exempt from expiry, so a
// repeated request can still get its result. The shared pointer keeps the session alive for the
// caller after the lock is released.
std::shared_ptr<Session> GoogleEmulator::Impl::find_session(const std::string& upload_id) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(upload_id);
    if (it == sessions.end()) return nullptr;
    if (!it->second->complete && now() >= it->second->expires) {
        sessions.erase(it);
        return nullptr;
    }
    return it->second;
}

// The file stays open between chunks, so a call without truncate returns at once when it is
// already open. Truncating starts again from byte zero and resets the stored count to match.
void GoogleEmulator::Impl::open_session_file(Session& s, bool truncate) {
    if (s.file && !truncate) return;
    if (s.file) std::fclose(s.file);
    s.file = std::fopen(s.path.c_str(), truncate || s.stored == 0 ? "wb" : "ab");
    if (!s.file) throw std::runtime_error("The emulator could not open an upload file.");
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(s.file, nullptr, _IOFBF, 1 << 20);
    if (truncate) s.stored = 0;
}

// Reads one request body and appends only the bytes whose offset within that body lies from skip
// up to, but not including, keep. Reading stops at read_limit. The session file must already be
// open.
void GoogleEmulator::Impl::receive_into(Exchange& ex, Session& s, std::uint64_t skip,
                                        std::uint64_t keep, std::uint64_t read_limit) {
    std::uint64_t offset = 0;  // within this chunk
    bool write_failed = false;
    ex.body_read = true;
    auto take = [&](const char* data, std::size_t length) {
        std::uint64_t len = length;
        if (offset + len > read_limit) len = read_limit - offset;
        s.received += len;
        // Cuts each block down to the wanted window. With skip 100, a block of 64 bytes at offset
        // 64 gives begin 100 and end 128, so 28 bytes are written starting 36 into the block.
        std::uint64_t begin = std::max(offset, skip);
        std::uint64_t end = std::min(offset + len, keep);
        if (end > begin) {
            std::size_t n = static_cast<std::size_t>(end - begin);
            if (std::fwrite(data + (begin - offset), 1, n, s.file) != n) write_failed = true;
            s.stored += n;
        }
        offset += len;
        // Returning false ends the reading, after a failed write or once the limit is reached.
        return !write_failed && offset < read_limit;
    };
    if (ex.reader) {
        (*ex.reader)(take);
    } else if (!ex.req.body.empty()) {
        take(ex.req.body.data(), ex.req.body.size());
    }
    // Flushed for every request, so a storage failure surfaces before the client is told which
    // bytes arrived.
    if (write_failed || std::fflush(s.file) != 0) {
        throw std::runtime_error("The emulator could not store an uploaded chunk.");
    }
}

// Handles one PUT to a session: a whole body, a chunk or a status query. Refusals drain the body
// before answering. The upload finishes when the stored count reaches the total; until then the
// reply is 308 with the range held so far.
void GoogleEmulator::Impl::chunk(Exchange& ex) {
    std::string upload_id = ex.req.get_param_value("upload_id");
    auto session = find_session(upload_id);
    if (!session) {
        drain(ex);
        int status = 404;
        {
            std::lock_guard lock(mutex);
            // An id listed in gone_sessions answers with the status recorded there, otherwise 404.
            if (auto gone = gone_sessions.find(upload_id); gone != gone_sessions.end()) {
                status = gone->second;
            }
        }
        return drive_error(ex.res, status, status == 410 ? "gone" : "notFound",
                           "The upload session was not found or has expired.");
    }
    // The session's lock is taken before the global one, which finish_upload acquires while this
    // is held. Taking them in the reverse order elsewhere could deadlock.
    std::lock_guard session_lock(session->mutex);
    Session& s = *session;
    ++s.puts;
    // A client that lost the final response may send again; it gets the same stored JSON and no
    // second file is made.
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
        // A negative fault value means unset. commit_bytes limits what is stored while the rest is
        // still read; drop_after_bytes stops the reading and then drops the connection.
        std::uint64_t keep = fault && fault->commit_bytes >= 0 ? fault->commit_bytes : no_limit;
        std::uint64_t limit =
            fault && fault->drop_after_bytes >= 0 ? fault->drop_after_bytes : no_limit;
        receive_into(ex, s, 0, keep, limit);
        if (limit != no_limit) throw DropConnection();
        // Storing 1000 of 5000 bytes leads to a 308 with "bytes=0-999", from which the client can
        // resume.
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
    // A gap is refused, while a chunk that starts before the stored end is accepted and its known
    // part skipped.
    if (range->first > s.stored) {
        return refuse("Content-Range starts at byte " + std::to_string(range->first) +
                      " but only " + std::to_string(s.stored) + " bytes were received.");
    }
    // Ending on a boundary is enough, so a resumed chunk need not have a full length: bytes
    // 100000-262143 are 162144 long but end at 262144, which is 256 KiB.
    if (!final && chunk_length % CHUNK_GRANULE != 0 && (range->last + 1) % CHUNK_GRANULE != 0) {
        return refuse("Chunks other than the last must be a multiple of 256 KiB.");
    }
    open_session_file(s, false);
    // Cannot wrap, because first is at most stored here. With 1000 bytes stored and a chunk from
    // 600, the first 400 are skipped.
    std::uint64_t skip = s.stored.load() - range->first;
    // commit_bytes counts from the start of the chunk, so with skip 400 and commit_bytes 500 only
    // 100 new bytes are stored.
    std::uint64_t keep = fault && fault->commit_bytes >= 0
                             ? std::max<std::uint64_t>(skip, fault->commit_bytes)
                             : no_limit;
    std::uint64_t limit =
        fault && fault->drop_after_bytes >= 0 ? fault->drop_after_bytes : no_limit;
    receive_into(ex, s, skip, keep, limit);
    // Thrown after the bytes were flushed and counted, so a later status query reports them.
    if (limit != no_limit) throw DropConnection();
    // Compares the stored count instead of using final, since a fault can cut the last chunk
    // short.
    if (range->total && s.stored == *range->total) return finish_upload(ex, s);
    incomplete(ex, s);
}

void GoogleEmulator::Impl::incomplete(Exchange& ex, const Session& s) {
    ex.res.status = 308;
    // Range is inclusive, so 262144 stored bytes read "bytes=0-262143". With nothing stored the
    // header is left out, as 0 - 1 would wrap.
    if (s.stored > 0) {
        ex.res.set_header("Range", "bytes=0-" + std::to_string(s.stored.load() - 1));
    }
    ex.res.set_content("", "text/plain");
}

// Turns the session file into the item's content and keeps the JSON reply for repeated requests.
// Callers hold the session's lock; the global lock is taken here once the file is closed.
void GoogleEmulator::Impl::finish_upload(Exchange& ex, Session& s) {
    // No file has been opened if no content request came, as for an empty upload; this creates one
    // for the rename to move.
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
        // A mimeType in the metadata wins over the type given in the request headers.
        fresh.mime_type = s.metadata.value("mimeType", s.content_type);
        fresh.parents = parents_of(s.metadata);
        item = &insert_item(std::move(fresh));
        // The path depends on the id, so it can be set only after insert_item.
        item->content_path = content_path_for(item->id);
        s.file_id = item->id;
    }
    // Moving the finished file over the old one replaces an item's content without copying.
    fs::rename(s.path, item->content_path);
    item->size = s.stored.load();
    item->modified_ms = wall_now_ms();
    ++item->revisions;
    s.complete = true;
    // Built after size, time and revision are updated, so the reply describes the finished item.
    s.result = s.fields.apply(item_json(*item, true)).dump();
    ex.res.status = 200;
    ex.res.set_content(s.result, "application/json; charset=UTF-8");
}

// Takes the whole content in one request through a private session that is not entered in
// sessions, so it cannot be resumed. No metadata comes with it: a new file goes under the root as
// "Untitled", and an update leaves name and type alone.
void GoogleEmulator::Impl::media_upload(Exchange& ex, const std::string& id) {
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
    // Opened even for an empty body, so that finish_upload has a file to close and move.
    open_session_file(*session, true);
    receive_into(ex, *session, 0, std::numeric_limits<std::uint64_t>::max(),
                 std::numeric_limits<std::uint64_t>::max());
    finish_upload(ex, *session);
}

}  // namespace corvane::emulator
