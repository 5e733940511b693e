// A tool of scripts/check-windows.sh, never shipped: makes the current
// Windows user trust the certificate of a PEM file as a root, as a test
// machine trusts its test signer and its local HTTPS server.
// Usage: trust_certificate <certificate.pem>
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("Usage: trust_certificate <certificate.pem>\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr,
                                             &size, nullptr, nullptr)) {
        std::fputs("No PEM certificate in the file.\n", stderr);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                         nullptr);
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        std::fprintf(stderr, "Could not add the certificate to the trusted roots: error %lu\n",
                     GetLastError());
        return 1;
    }
    CertCloseStore(store, 0);
    return 0;
}
