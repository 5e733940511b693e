#include "platform/installer_start.h"
#include "platform/powershell_script.h"

namespace corvane::platform {

LaunchCommand installer_launch_command(const std::string& installer_path,
                                       const std::vector<std::int64_t>& process_ids) {
    return detail::windows_launch_command(detail::system_folder(), installer_path, process_ids);
}

}  // namespace corvane::platform
