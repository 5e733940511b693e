#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::emulator {
class GoogleEmulator;
}

namespace corvane::testing {

// Compares the files below a local folder with those below a folder of the
// emulated Drive (trashed items left out), by relative path and content.
// Empty local folders are not compared. Returns one line per difference,
// such as "missing in Drive: a/b.txt", "only in Drive: c.txt",
// "content differs: d.txt" or "2 items in Drive: e.txt"; none when the
// trees hold the same files.
std::vector<std::string> drive_tree_differences(const std::filesystem::path& local_folder,
                                                const emulator::GoogleEmulator& google,
                                                const std::string& drive_folder_id);

}  // namespace corvane::testing
