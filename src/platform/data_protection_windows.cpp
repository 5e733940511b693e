/*
 * Protects and unprotects byte strings with DPAPI, which manages the keys for the Windows user, so
 * no key file is needed here. The result is the header followed by the DPAPI output, and
 * unprotect_data hands only the part after the header back to DPAPI.
 */
#include <windows.h>
// windows.h first: the other system headers need its types.

#include <wincrypt.h>

#include <climits>

#include "platform/data_protection.h"
#include "platform/os_error.h"
#include "platform/protection_format.h"

namespace corvane::platform {
namespace {

// The blob borrows the caller's bytes, which must outlive it. The const_cast is there because
// pbData is not const, though it serves only as input here.
DATA_BLOB blob_of(std::string_view data) {
    // DPAPI wants a valid pointer even for no bytes.
    static char empty = 0;
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(data.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.empty() ? &empty : data.data()));
    return blob;
}

}  // namespace

std::string protect_data(std::string_view plain) {
    if (plain.size() > static_cast<std::size_t>(INT_MAX)) {
        throw SystemError("The data could not be protected: it is too large.");
    }
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    // With UI_FORBIDDEN the call fails where it would otherwise show a prompt.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        detail::throw_last_windows_error("The data could not be protected");
    }
    std::string result(detail::PROTECTION_MAGIC);
    result += detail::SCHEME_DPAPI;
    result.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // DPAPI allocates the output, and the caller has to release it with LocalFree.
    LocalFree(out.pbData);
    return result;
}

std::string unprotect_data(std::string_view protected_data) {
    const std::string_view payload =
        detail::protected_payload(protected_data, detail::SCHEME_DPAPI);
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        throw SystemError("The protected data could not be decrypted: it is too large.");
    }
    DATA_BLOB in = blob_of(payload);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        detail::throw_last_windows_error("The protected data could not be decrypted");
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The plain text is wiped before its memory goes back to the heap; SecureZeroMemory is not
    // optimised away.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace corvane::platform
