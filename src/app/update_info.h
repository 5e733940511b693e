#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

// One offered release from the update manifest.
struct UpdateInfo {
    std::string version;
    std::string installer_url;
    std::string sha256;
    std::string release_notes_url;
    std::string published_at;
    std::optional<std::vector<std::string>> summary;
    std::string signer_subject;
};

}  // namespace corvane::app
