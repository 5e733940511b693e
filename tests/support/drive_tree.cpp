/*
 * Compares a local folder with an emulated Drive folder by turning both into maps keyed by
 * relative path. Drive lists its items flat, with parent ids, so collect_drive rebuilds the paths
 * by descending from the given folder. The local map is then checked against the Drive map, and
 * the Drive map against the local one. Both maps are sorted, so the differences come in a stable
 * order.
 */
#include "support/drive_tree.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "google_emulator.h"
#include "support/files.h"

namespace corvane::testing {
namespace {

// Relative path -> the ids of the files at that path (more than one is a fault).
using DriveFiles = std::map<std::string, std::vector<std::string>>;

// Each level scans the whole list for children of folder_id and passes the longer prefix down:
// b.txt in folder a is stored as "a/b.txt".
void collect_drive(const nlohmann::json& items, const std::string& folder_id,
                   const std::string& prefix, DriveFiles& files) {
    for (const auto& item : items) {
        // Skipping a trashed folder also ends the descent through it.
        if (item.value("trashed", false)) continue;
        const auto& parents = item.at("parents");
        if (std::find(parents.begin(), parents.end(), folder_id) == parents.end()) continue;
        const std::string path = prefix + item.at("name").get<std::string>();
        if (item.value("mimeType", "") == emulator::FOLDER_MIME_TYPE) {
            collect_drive(items, item.at("id").get<std::string>(), path + "/", files);
        } else {
            // Drive allows several files of one name in a folder, so the ids are gathered instead
            // of overwritten.
            files[path].push_back(item.at("id").get<std::string>());
        }
    }
}

}  // namespace

std::vector<std::string> drive_tree_differences(const std::filesystem::path& local_folder,
                                                const emulator::GoogleEmulator& google,
                                                const std::string& drive_folder_id) {
    DriveFiles drive;
    collect_drive(google.dump_state().at("items"), drive_folder_id, "", drive);

    std::map<std::string, std::filesystem::path> local;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(local_folder)) {
        if (entry.is_regular_file()) {
            // generic_string writes "/" on every system, which matches the separator collect_drive
            // uses.
            local[entry.path().lexically_relative(local_folder).generic_string()] = entry.path();
        }
    }

    std::vector<std::string> differences;
    for (const auto& [path, file] : local) {
        const auto found = drive.find(path);
        if (found == drive.end()) {
            differences.push_back("missing in Drive: " + path);
        } else if (found->second.size() != 1) {
            // A path enters the map together with an id, so the count here is at least 2.
            differences.push_back(std::to_string(found->second.size()) +
                                  " items in Drive: " + path);
        } else if (google.item_content(found->second.front()) != read_file(file)) {
            differences.push_back("content differs: " + path);
        }
    }
    for (const auto& [path, ids] : drive) {
        if (local.find(path) == local.end()) {
            differences.push_back("only in Drive: " + path);
        }
    }
    return differences;
}

}  // namespace corvane::testing
