#pragma once

// Shared by the update tests and the download benchmark: a throw-away
// certificate authority made with OpenSSL, a local HTTPS server that presents
// one of its certificates, and installers signed by osslsigncode.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/files.h"

namespace corvane::update::testing {

// ("CN", "Palisor"), ("O", "Palisor"), ... in certificate order.
using NameParts = std::vector<std::pair<std::string, std::string>>;

// The shared helpers under the names these tests use.
using corvane::testing::read_file;
using corvane::testing::ScopedVariable;
using corvane::testing::write_file;
using TempFolder = corvane::testing::TemporaryFolder;

std::string sha256_hex(std::string_view data);

// A CA made for one test run, its PEM in `ca_file`, and a server
// certificate for 127.0.0.1 and localhost.
class TestPki {
public:
    explicit TestPki(const std::filesystem::path& folder);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    X509* server_certificate() const { return server_certificate_; }
    EVP_PKEY* server_key() const { return leaf_key_; }

    // A code-signing certificate for `subject`, written as PEM files in the
    // folder; returns {certificate file, key file}.
    std::pair<std::string, std::string> code_signing_files(const std::string& stem,
                                                           const NameParts& subject) const;

private:
    std::filesystem::path folder_;
    std::string ca_file_;
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_certificate_ = nullptr;
    EVP_PKEY* leaf_key_ = nullptr;
    X509* server_certificate_ = nullptr;
};

// An HTTPS server on 127.0.0.1 and a free port, stopped and joined on destruction.
class HttpsServer {
public:
    explicit HttpsServer(const TestPki& pki);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

    httplib::SSLServer server;

private:
    int port_ = 0;
    std::thread thread_;
};

#ifdef _WIN32
// The certificate of a PEM file trusted as a root by the current user for the
// life of this object, as a release's signer is trusted by every Windows
// (Windows asks once to confirm; Wine does not).
class TrustedRoot {
public:
    explicit TrustedRoot(const std::string& pem_file);
    ~TrustedRoot();
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;
    bool trusted() const { return added_ != nullptr; }

private:
    void* store_ = nullptr;
    const void* added_ = nullptr;
};
#endif

// Signs `input` into `output` with osslsigncode; throws with its output on failure.
void sign_installer(const std::string& input, const std::string& output,
                    const std::pair<std::string, std::string>& certificate_and_key);

}  // namespace corvane::update::testing
