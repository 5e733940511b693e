#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::detail {

// The variable through which the installer path reaches the helper scripts.
// The path is never part of a script's text: PowerShell ends quoted strings
// at more characters than the straight quote, so no quoting is safe.
inline constexpr std::string_view INSTALLER_PATH_VARIABLE = "CORVANE_INSTALLER_PATH";

// Windows PowerShell by its full path under the system folder
// ("C:\Windows\System32"), so nothing in the program's or the current folder
// can stand in for it.
std::string powershell_path(std::string_view system_folder);

// powershell.exe -NoProfile -NonInteractive [extra options] -Command <script>,
// the script prefixed with the statement that makes its output UTF-8.
std::vector<std::string> powershell_command(std::string_view system_folder,
                                            const std::vector<std::string>& options,
                                            std::string_view script);

#ifdef _WIN32
// The system folder of this Windows installation.
std::string system_folder();
#endif

}  // namespace corvane::platform::detail
