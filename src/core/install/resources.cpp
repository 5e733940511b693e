/*
 * Builds paths to bundled assets from a root that the build kind fixes at compile time.
 */
#include "core/install/resources.h"

#include "core/install/meta.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace corvane::resources {

std::string app_root() {
    if constexpr (meta::IS_PACKAGED_BUILD) {
        const auto executable = platform::path_from_utf8(platform::current_executable_path());
        return platform::path_to_utf8(executable.parent_path());
    } else {
        return std::string(meta::SOURCE_ROOT);
    }
}

std::string asset_path(std::initializer_list<std::string_view> segments) {
    auto path = platform::path_from_utf8(app_root()) / "assets";
    // Segments must be relative: appending an absolute path with /= would replace everything
    // before it, the assets folder included.
    for (const auto segment : segments) path /= platform::path_from_utf8(segment);
    return platform::path_to_utf8(path);
}

}  // namespace corvane::resources
