// Saving and loading what the emulator's Drive and sign-ins hold, so a demo
// that stops the emulator can start it again where it was.
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "emulator_impl.h"

namespace corvane::emulator {

namespace {

// Written into state.json and compared for equality on loading, so raising it makes existing saved
// states unreadable. A new field can avoid that by having a default on loading, as modified_ms
// does.
constexpr int STATE_FORMAT = 1;

fs::path state_file(const fs::path& folder) {
    return folder / "state.json";
}

fs::path content_folder(const fs::path& folder) {
    return folder / "content";
}

}  // namespace

// Builds the new content folder and state file beside the current ones and swaps them in at the
// end, so a failed copy or write throws while the previous state is still in place. The lock is
// held throughout, which keeps the copied files in step with the item list. Access tokens and open
// upload sessions are not written.
void GoogleEmulator::save_state(const std::string& folder) const {
    const fs::path base(folder);
    const fs::path content = content_folder(base);
    const fs::path fresh_content = base / "content.new";
    std::lock_guard lock(impl_->mutex);
    std::error_code ec;
    // Clears what an interrupted save may have left, so old files do not mix with the new ones.
    fs::remove_all(fresh_content, ec);
    // Also creates the state folder itself when it does not exist yet.
    fs::create_directories(fresh_content);

    ojson items = ojson::array();
    for (const Item& item : impl_->items) {
        items.push_back({{"id", item.id},
                         {"name", item.name},
                         {"mimeType", item.mime_type},
                         {"parents", item.parents},
                         {"trashed", item.trashed},
                         {"size", item.size},
                         {"revisions", item.revisions},
                         {"modified_ms", item.modified_ms}});
        // Content is stored under the item's id, the name load_state looks for.
        if (!item.content_path.empty()) {
            fs::copy_file(item.content_path, fresh_content / item.id,
                          fs::copy_options::overwrite_existing);
        }
    }
    ojson refresh = ojson::array();
    for (const auto& [token, value] : impl_->refresh_tokens) {
        refresh.push_back({{"token", token},
                           {"client_id", value.client_id},
                           {"scope", value.scope},
                           {"revoked", value.revoked}});
    }
    const ojson state = {
        {"format", STATE_FORMAT},
        {"identity", {{"email", impl_->email}, {"display_name", impl_->display_name}}},
        {"items", items},
        {"refresh_tokens", refresh}};

    // The state file and its content folder are each replaced whole.
    const fs::path partial = base / "state.json.new";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << state.dump(1) << '\n';
        // Flushing here reports a full disk before the old state is touched; the stream's
        // destructor would hide the failure.
        if (!out.flush()) throw std::runtime_error("The emulator state could not be written.");
    }
    // The old folder has to go first, because a rename cannot replace a directory that still has
    // files in it.
    fs::remove_all(content, ec);
    fs::rename(fresh_content, content);
    fs::rename(partial, state_file(base));
}

// Returns false, changing nothing, when the state file cannot be opened. Parsing and the format
// check come before the reset, so a damaged file or another format throws with the current state
// intact. An error in the entries themselves is found only after the reset.
bool GoogleEmulator::load_state(const std::string& folder) {
    const fs::path base(folder);
    std::ifstream in(state_file(base), std::ios::binary);
    if (!in) return false;
    nlohmann::json state;
    try {
        state = nlohmann::json::parse(in);
        if (state.at("format").get<int>() != STATE_FORMAT) {
            throw std::invalid_argument("format " + state.at("format").dump());
        }
    } catch (const std::exception& error) {
        throw std::invalid_argument("The emulator state " + state_file(base).string() +
                                    " is not readable: " + error.what());
    }
    std::lock_guard lock(impl_->mutex);
    impl_->reset_locked();
    try {
        impl_->email = state.at("identity").at("email").get<std::string>();
        impl_->display_name = state.at("identity").at("display_name").get<std::string>();
        for (const auto& entry : state.at("items")) {
            Item item;
            item.id = entry.at("id").get<std::string>();
            item.name = entry.at("name").get<std::string>();
            item.mime_type = entry.at("mimeType").get<std::string>();
            item.parents = entry.at("parents").get<std::vector<std::string>>();
            item.trashed = entry.at("trashed").get<bool>();
            item.size = entry.at("size").get<std::uint64_t>();
            item.revisions = entry.at("revisions").get<int>();
            // Absent from the states saved before items had a time.
            item.modified_ms = entry.value("modified_ms", impl_->wall_now_ms());
            // Each item that is not a folder must have its file in the saved content; a missing
            // one makes copy_file throw and fails the whole load.
            if (!item.is_folder()) {
                item.content_path = impl_->content_path_for(item.id);
                fs::copy_file(content_folder(base) / item.id, item.content_path,
                              fs::copy_options::overwrite_existing);
            }
            // The index is taken before the push, so it equals the position the item is about to
            // get: the third item gets 2. The id must also be read before the move.
            impl_->item_index[item.id] = impl_->items.size();
            impl_->items.push_back(std::move(item));
        }
        for (const auto& entry : state.at("refresh_tokens")) {
            impl_->refresh_tokens[entry.at("token").get<std::string>()] =
                RefreshToken{entry.at("client_id").get<std::string>(),
                             entry.at("scope").get<std::string>(), entry.at("revoked").get<bool>()};
        }
    } catch (const std::exception& error) {
        // Resets a second time so that entries added before the failure are not kept; the lock is
        // still held here.
        impl_->reset_locked();
        throw std::invalid_argument("The emulator state " + state_file(base).string() +
                                    " is not readable: " + error.what());
    }
    return true;
}

}  // namespace corvane::emulator
