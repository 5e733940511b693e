/*
 * Builds the command that waits for given processes to end and then runs the installer, and starts
 * it detached. Both command builders filter the ids first and run the installer directly when none
 * remain. Otherwise they generate a script that takes the installer path from an environment
 * variable.
 */
#include "platform/installer_start.h"

#include <algorithm>

#include "platform/powershell_script.h"

namespace corvane::platform {

std::vector<std::int64_t> processes_to_wait_for(const std::vector<std::int64_t>& process_ids) {
    std::vector<std::int64_t> kept;
    for (std::int64_t id : process_ids) {
        // Zero and negative ids must go because kill -0 would test process groups with them. {7,
        // 0, 7, 3} gives {7, 3}.
        if (id > 0 && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
    }
    return kept;
}

void start_installer_after(const HeldInstaller& installer,
                           const std::vector<std::int64_t>& process_ids) {
    const LaunchCommand command = installer_launch_command(installer, process_ids);
    // native() is only a number and does not keep the file open, so installer must outlive this
    // call.
    start_detached_with_file(command.arguments, command.environment, installer.native());
}

namespace detail {

LaunchCommand windows_launch_command(const std::string& system_folder,
                                     const std::string& installer_path,
                                     const std::vector<std::int64_t>& process_ids) {
    const auto ids = processes_to_wait_for(process_ids);
    if (ids.empty()) return {{installer_path}, {}};
    std::string id_list;
    for (std::int64_t id : ids) {
        if (!id_list.empty()) id_list += ", ";
        id_list += std::to_string(id);
    }
    // Only digits and this name enter the script, so quotes or dollar signs in the path cannot
    // alter it. Ids that have already ended drop out under SilentlyContinue, and the Count test
    // skips the wait when none are left.
    const std::string variable(INSTALLER_PATH_VARIABLE);
    // Touching Handle opens each process now, so the wait follows these
    // processes and not whatever program gets their ids later.
    const std::string script =
        "$ErrorActionPreference = 'SilentlyContinue'; "
        "$waiting = @(Get-Process -Id " +
        id_list +
        "); "
        "foreach ($p in $waiting) { try { $null = $p.Handle } catch { } }; "
        "if ($waiting.Count -gt 0) { Wait-Process -InputObject $waiting -Timeout " +
        std::to_string(INSTALLER_WAIT_SECONDS) +
        " }; "
        "$ErrorActionPreference = 'Stop'; "
        "$start = New-Object System.Diagnostics.ProcessStartInfo; "
        "$start.FileName = $env:" +
        variable +
        "; "
        "$start.WorkingDirectory = [System.IO.Path]::GetDirectoryName($start.FileName); "
        "$start.UseShellExecute = $true; "
        "$null = [System.Diagnostics.Process]::Start($start)";
    return {powershell_command(system_folder, {"-WindowStyle", "Hidden"}, script),
            {{variable, installer_path}}};
}

LaunchCommand posix_launch_command(const std::string& installer_path,
                                   const std::vector<std::int64_t>& process_ids) {
    const auto ids = processes_to_wait_for(process_ids);
    if (ids.empty()) return {{installer_path}, {}};
    // kill -0 sends no signal, it only tests the id. With 120 seconds the loop makes at most 480
    // rounds of 0.25 s.
    const std::string variable(INSTALLER_PATH_VARIABLE);
    // Four tests a second for at most INSTALLER_WAIT_SECONDS.
    const std::string script =
        "n=0; while [ \"$n\" -lt " + std::to_string(INSTALLER_WAIT_SECONDS * 4) +
        " ]; do alive=; for p in \"$@\"; do if kill -0 \"$p\" 2>/dev/null; then alive=1; fi; "
        "done; [ -z \"$alive\" ] && break; sleep 0.25; n=$((n + 1)); done; exec \"$" +
        variable + "\"";
    // The argument after the script becomes $0. Without it the first id would land there, outside
    // "$@", and not be waited for.
    LaunchCommand command{{"/bin/sh", "-c", script, "corvane-installer-wait"},
                          {{variable, installer_path}}};
    for (std::int64_t id : ids) command.arguments.push_back(std::to_string(id));
    return command;
}

}  // namespace detail
}  // namespace corvane::platform
