// The Picker loader stand-in.
#include "emulator_impl.h"

#include "picker_script.h"

namespace corvane::emulator {

void GoogleEmulator::Impl::picker(Exchange& ex) {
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

}  // namespace corvane::emulator
