/*
 * Makes throw-away X.509 certificates and passes them on in two ways: as OpenSSL objects to a
 * local TLS server, and as PEM files to osslsigncode or the Windows root store. Each certificate
 * comes from issue(); the server and code-signing ones are signed by the root's key and share one
 * leaf key. The TestPki has to be built before the HttpsServer that takes its certificate, in a
 * folder that already exists. A failed certificate step or signing run throws std::runtime_error.
 */
#include "core/update/update_test_support.h"

#ifdef _WIN32
#include "support/trusted_root_windows.h"
#endif

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/environment.h"
#include "platform/process.h"

namespace corvane::update::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate step failed: ") + what);
}

// Values such as "hash" and "keyid" are worked out from the certificates in the context, so the
// subject's public key, and the issuer's key identifier, must be set before this call.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, at the end of the list for -1, so the extension made here still
    // has to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Issues a certificate for `key` under `issuer` (itself when null).
X509* issue(EVP_PKEY* key, const NameParts& subject, X509* issuer, EVP_PKEY* issuer_key,
            const std::vector<std::pair<int, const char*>>& extensions) {
    // The random start makes it unlikely that two runs issue the same serial under the same root
    // name; within a run the increment keeps serials apart.
    static long serial = static_cast<long>(std::random_device{}() & 0xffffff);
    X509* certificate = X509_new();
    check(certificate != nullptr, "new certificate");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
    // Starting an hour back keeps the certificate valid for a clock that runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    for (const auto& [field, value] : subject) {
        check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0) == 1,
              "name entry");
    }
    // A self-signed certificate is its own signer. Its issuer name is copied from the subject
    // filled in above, so this must follow the name loop, and the caller passes the certificate's
    // own key as issuer_key.
    X509* signer = issuer != nullptr ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    for (const auto& [nid, value] : extensions) add_extension(certificate, signer, nid, value);
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // later change would invalidate it.
    check(X509_sign(certificate, issuer_key, EVP_sha256()) > 0, "sign");
    return certificate;
}

// A null certificate or key is skipped, so one function writes either kind of file. The key is
// written unencrypted, as no cipher is given.
void write_pem(const std::string& path, X509* certificate, EVP_PKEY* key) {
    BIO* out = BIO_new_file(path.c_str(), "wb");
    check(out != nullptr, "open pem");
    if (certificate != nullptr) PEM_write_bio_X509(out, certificate);
    if (key != nullptr) PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string text;
    // Each byte gives two lowercase digits, high half first: 0x2f becomes "2f", so the text has 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

TestPki::TestPki(const std::filesystem::path& folder) : folder_(folder) {
    // P-256 keys: fast to make, and both TLS and Authenticode accept them.
    ca_key_ = EVP_EC_gen("P-256");
    leaf_key_ = EVP_EC_gen("P-256");
    check(ca_key_ != nullptr && leaf_key_ != nullptr, "keys");
    // The root comes first: the "keyid" of the certificates issued below is copied from its
    // subject key identifier.
    ca_certificate_ = issue(ca_key_, {{"CN", "Corvane Test Root"}}, nullptr, ca_key_,
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}});
    // TLS clients match the host against the alternative names, so both loopback addresses and
    // localhost are listed there.
    server_certificate_ = issue(leaf_key_, {{"CN", "127.0.0.1"}}, ca_certificate_, ca_key_,
                                {{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_authority_key_identifier, "keyid"}});
    ca_file_ = (folder_ / "test-ca.pem").string();
    write_pem(ca_file_, ca_certificate_, nullptr);
}

TestPki::~TestPki() {
    X509_free(server_certificate_);
    X509_free(ca_certificate_);
    EVP_PKEY_free(leaf_key_);
    EVP_PKEY_free(ca_key_);
}

// The stem "a" gives a.pem and a.key; using a stem again overwrites its files.
std::pair<std::string, std::string> TestPki::code_signing_files(const std::string& stem,
                                                                const NameParts& subject) const {
    X509* certificate = issue(leaf_key_, subject, ca_certificate_, ca_key_,
                              {{NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "codeSigning"},
                               {NID_authority_key_identifier, "keyid"}});
    const std::string certificate_file = (folder_ / (stem + ".pem")).string();
    const std::string key_file = (folder_ / (stem + ".key")).string();
    write_pem(certificate_file, certificate, nullptr);
    write_pem(key_file, nullptr, leaf_key_);
    X509_free(certificate);
    return {certificate_file, key_file};
}

HttpsServer::HttpsServer(const TestPki& pki) : server(pki.server_certificate(), pki.server_key()) {
    if (!server.is_valid()) throw std::runtime_error("the test HTTPS server could not start");
    server.set_keep_alive_max_count(1);  // no idle connection delays the stop
    port_ = server.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so base() is right from the outset. The loop
    // below holds the constructor back until the server runs, so a caller can connect at once.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
    // stop() makes the listening call return; joining first would wait forever.
    server.stop();
    thread_.join();
}

#ifdef _WIN32
TrustedRoot::TrustedRoot(const std::string& pem_file) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    store_ = store;
    PCCERT_CONTEXT added = nullptr;
    if (corvane::testing::trust_root_certificate(read_file(pem_file), store, &added)) {
        added_ = added;
    }
}

TrustedRoot::~TrustedRoot() {
    // This call also frees the context, so it needs no release of its own, and it must come before
    // the store is closed.
    if (added_ != nullptr) CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(added_));
    if (store_ != nullptr) CertCloseStore(static_cast<HCERTSTORE>(store_), 0);
}
#endif

void sign_installer(const std::string& input, const std::string& output,
                    const std::pair<std::string, std::string>& certificate_and_key) {
    const auto run = platform::run_and_capture(
        {"/usr/bin/osslsigncode", "sign", "-certs", certificate_and_key.first, "-key",
         certificate_and_key.second, "-in", input, "-out", output});
    if (run.exit_code != 0) throw std::runtime_error("osslsigncode sign failed: " + run.output);
}

}  // namespace corvane::update::testing
