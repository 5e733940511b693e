// A tool of scripts/check-windows.sh, never shipped: makes the current
// Windows user trust the certificate of a PEM file as a root, as a test
// machine trusts its test signer and its local HTTPS server.
// Usage: trust_certificate <certificate.pem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support/trusted_root_windows.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("Usage: trust_certificate <certificate.pem>\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!corvane::testing::trust_root_certificate(pem, store)) {
        std::fprintf(stderr,
                     "No certificate in the file, or the trusted roots refused it: error %lu\n",
                     GetLastError());
        return 1;
    }
    CertCloseStore(store, 0);
    return 0;
}
