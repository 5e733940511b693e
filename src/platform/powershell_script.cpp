/*
 * Builds the path and the argument list for running a script in Windows PowerShell; the command's
 * first element is the full path of the program.
 */
#include "platform/powershell_script.h"

namespace corvane::platform::detail {

std::string powershell_path(std::string_view system_folder) {
    // Trailing separators go first, so "C:\Windows\System32\" does not end up with a doubled
    // backslash.
    std::string path(system_folder);
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::vector<std::string> powershell_command(std::string_view system_folder,
                                            const std::vector<std::string>& options,
                                            std::string_view script) {
    std::vector<std::string> command{powershell_path(system_folder), "-NoProfile",
                                     "-NonInteractive"};
    // Options must precede -Command, because PowerShell takes what follows it as script text.
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("-Command");
    // $false leaves out the byte order mark.
    command.push_back("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; " +
                      std::string(script));
    return command;
}

}  // namespace corvane::platform::detail
