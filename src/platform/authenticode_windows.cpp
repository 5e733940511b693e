/*
 * Runs the PowerShell signature query with the file's path in an environment variable and hands
 * the captured output to the parser shared with the tests.
 */
#include "platform/authenticode.h"
#include "platform/powershell_script.h"
#include "platform/process.h"

namespace corvane::platform {

AuthenticodeSignature read_authenticode_signature(const std::string& path,
                                                  const std::string& /*extra_roots_pem_file*/) {
    const auto command = detail::windows_signature_command(detail::system_folder());
    const CapturedRun run =
        run_and_capture(command, {{std::string(detail::INSTALLER_PATH_VARIABLE), path}});
    if (run.exit_code != 0) {
        throw SignatureQueryError(
            SignatureQueryError::Kind::Failed,
            "The signature query ended with exit code " + std::to_string(run.exit_code) + ".");
    }
    // Cut output could still look complete: a last base64 line cut at a multiple of four
    // characters decodes without error to a shortened subject.
    if (run.output_cut) {
        throw SignatureQueryError(SignatureQueryError::Kind::Unreadable,
                                  "The signature query returned an unreadable answer.");
    }
    return detail::parse_windows_signature_answer(run.output);
}

}  // namespace corvane::platform
