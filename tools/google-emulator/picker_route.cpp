// The Picker loader stand-in.
#include "emulator_impl.h"

#include "picker_script.h"

namespace corvane::emulator {

namespace {

// Gives the document shape shared by the chooser list, the "picked" result and a newly made
// folder. Only the first parent is reported, and an item without parents gets an empty parentId.
ojson picked_doc(const Item& item, const std::string& base) {
    return {{"id", item.id},
            {"name", item.name},
            {"mimeType", item.mime_type},
            {"parentId", item.parents.empty() ? "" : item.parents[0]},
            {"url", base + "/drive/folders/" + item.id}};
}

// A JavaScript identifier of our own making, never markup.
bool plain_identifier(const std::string& name) {
    // The empty case must be refused here, because the last check reads name[0].
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(c >= '0' && c <= '9')) return false;
    }
    // Digits pass the loop but may not lead: "cb1" is accepted, "1cb" is not.
    return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

void GoogleEmulator::Impl::picker(Exchange& ex) {
    std::lock_guard lock(mutex);
    // Cancel stays the answer for an unrecognised picker_action, and for "picked" when no folder
    // is found.
    ojson result = {{"action", "cancel"}};
    if (picker_action == "choose") {
        ojson folders = ojson::array();
        for (const Item& item : items) {
            // Lists only folders directly under the root; nested and trashed ones are left out.
            if (item.is_folder() && !item.trashed && item.parents.size() == 1 &&
                item.parents[0] == ROOT_ID) {
                folders.push_back(picked_doc(item, base_url()));
            }
        }
        result = {{"action", "choose"},
                  {"folders", folders},
                  {"create", base_url() + "/js/picker-new-folder"}};
    } else if (picker_action == "picked") {
        const Item* chosen = nullptr;
        if (!picker_folder.empty()) {
            chosen = find_item(picker_folder);
        } else {
            // Without a configured folder, the first untrashed one in items order is taken, at
            // whatever depth it sits.
            for (const Item& item : items) {
                if (item.is_folder() && !item.trashed) {
                    chosen = &item;
                    break;
                }
            }
        }
        if (chosen) {
            result = {{"action", "picked"},
                      {"docs", ojson::array({picked_doc(*chosen, base_url())})}};
        }
    }
    ex.res.status = 200;
    ex.res.set_content(picker_script(result.dump()), "text/javascript; charset=UTF-8");
}

// The chooser's "Create folder": a script that hands the new folder (or an
// error) to the page's callback, so the page needs no cross-origin request.
void GoogleEmulator::Impl::picker_new_folder(Exchange& ex) {
    std::lock_guard lock(mutex);
    const std::string callback = ex.req.get_param_value("callback");
    const std::string name = ex.req.get_param_value("name");
    // The callback name goes into the script unquoted, so it is checked before any other work.
    if (!plain_identifier(callback)) {
        ex.res.status = 400;
        ex.res.set_content("callback must be a plain identifier", "text/plain");
        return;
    }
    auto token = access_tokens.find(ex.req.get_param_value("access_token"));
    ojson answer;
    if (token == access_tokens.end() || token->second.revoked || token->second.forced_expired ||
        now() >= token->second.expires) {
        // Errors travel as data with status 200, since a browser does not run a script that
        // arrives with an error status.
        answer = {{"error", "Sign in again: the access token is not valid."}};
    } else if (name.empty()) {
        answer = {{"error", "A folder needs a name."}};
    } else {
        Item item;
        item.name = name;
        item.mime_type = FOLDER_MIME_TYPE;
        item.parents = {ROOT_ID};
        item.revisions = 1;
        // The document is built from the item insert_item returns, because the local one has no id
        // and has been moved from.
        answer = picked_doc(insert_item(std::move(item)), base_url());
    }
    std::string safe;
    // In JSON a "<" can occur only inside a string, where the escape reads back as the same
    // character.
    for (char c : answer.dump()) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe.push_back(c);
        }
    }
    ex.res.status = 200;
    ex.res.set_content(callback + "(" + safe + ");", "text/javascript; charset=UTF-8");
}

}  // namespace corvane::emulator
