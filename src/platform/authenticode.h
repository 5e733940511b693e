#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_error.h"

namespace corvane::platform {

// The Authenticode signature of a file as the system judges it.
struct AuthenticodeSignature {
    // "Valid" when the signature is intact and its chain is trusted; else a
    // short reason such as "NotSigned", "HashMismatch" or "NotTrusted".
    std::string status;
    // The signer certificate's subject as text ("CN=..., O=..., C=..."),
    // empty without a signer certificate.
    std::string subject;
    // The same subject as its DER-encoded X.501 Name, for attribute-exact checks.
    std::vector<std::uint8_t> subject_name_der;
};

class SignatureQueryError : public SystemError {
public:
    enum class Kind {
        Failed,      // the query itself failed (non-zero exit code)
        Unreadable,  // its answer could not be read
    };
    SignatureQueryError(Kind kind, const std::string& message)
        : SystemError(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Asks the system for the signature of the file at `path`.
// Windows: Get-AuthenticodeSignature in Windows PowerShell, with the path
// passed through the environment. Linux: `osslsigncode verify`, with the
// certificates of `extra_roots_pem_file` (when not empty) trusted beside the
// system's; Windows trusts its own certificate store only.
// Throws SignatureQueryError, or SystemError when the query cannot be started.
AuthenticodeSignature read_authenticode_signature(const std::string& path,
                                                  const std::string& extra_roots_pem_file = {});

namespace detail {
// The Windows query, for tests on any system.
std::vector<std::string> windows_signature_command(std::string_view system_folder);
// Reads the Windows query's answer; throws SignatureQueryError (Unreadable).
AuthenticodeSignature parse_windows_signature_answer(std::string_view output);
std::vector<std::uint8_t> decode_base64(std::string_view text, bool& ok);
}  // namespace detail

}  // namespace corvane::platform
