#pragma once

// Windows only: a PEM certificate made a trusted root of the current user, as
// a test machine trusts its test signer or local HTTPS server (Windows asks
// once to confirm; Wine does not). Header-only, so the static tools of the
// Windows check can use it without the test support library.
#include <windows.h>

#include <wincrypt.h>

#include <string>
#include <vector>

namespace corvane::testing {

// Adds the first certificate of `pem` to `store` (the user's ROOT); the added
// copy in `added` when asked for (for CertDeleteCertificateFromStore).
// False when the text holds no certificate or the store refuses it.
inline bool trust_root_certificate(const std::string& pem, HCERTSTORE store,
                                   PCCERT_CONTEXT* added = nullptr) {
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr,
                                             &size, nullptr, nullptr)) {
        return false;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr)) {
        return false;
    }
    return store != nullptr &&
           CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, added);
}

}  // namespace corvane::testing
