#include <filesystem>

#include "platform/installer_start.h"

namespace corvane::platform {

LaunchCommand installer_launch_command(const std::string& installer_path,
                                       const std::vector<std::int64_t>& process_ids) {
    // An absolute path cannot be mistaken for an option or looked up on PATH.
    return detail::posix_launch_command(std::filesystem::absolute(installer_path).string(),
                                        process_ids);
}

}  // namespace corvane::platform
