// Feeds arbitrary bytes to the settings reader as the settings file; loading
// must never crash, and whatever it loads must save and load back unchanged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/install/app_data.h"
#include "core/settings/settings_file.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// APPDATA in a folder of its own, removed at exit. In memory where the
// system has such a folder: every save flushes the file to disk.
struct ScratchFolder {
    fs::path root;
    ScratchFolder() {
        std::random_device random;
        std::error_code error;
        const fs::path memory = "/dev/shm";
        const fs::path base = fs::is_directory(memory, error) ? memory : fs::temp_directory_path();
        root = base / ("corvane-settings-fuzz-" + std::to_string(random()));
        fs::create_directories(root / "Corvane");
        platform::set_environment_variable("APPDATA", platform::path_to_utf8(root));
        config::reset_app_paths_for_tests();
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

fs::path settings_dir() {
    static const ScratchFolder folder;
    return folder.root / "Corvane";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = settings_dir() / "settings.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    config::Settings first = config::load_settings().settings;
    config::save_settings(first);
    const config::Settings second = config::load_settings().settings;
    if (!(first == second)) std::abort();
    // Saves of an unusable file move it aside; keep the folder small.
    for (const auto& entry : fs::directory_iterator(settings_dir())) {
        if (entry.path() != file) fs::remove_all(entry.path());
    }
    return 0;
}
