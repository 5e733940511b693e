/*
 * Serves one fixed JSON document over HTTPS from a background thread. The constructor checks the
 * certificate, binds a port, builds the body from that port and only then starts the thread; the
 * destructor stops the server and joins it. The body never changes after construction, so requests
 * share no mutable state of this class.
 */
#include "manifest_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace corvane::emulator {

struct ManifestServer::Impl {
    Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}

    httplib::SSLServer server;
    std::thread listener;
    int port = 0;
};

ManifestServer::ManifestServer(const std::string& version, const std::string& cert_file,
                               const std::string& key_file)
    : impl_(std::make_unique<Impl>(cert_file, key_file)) {
    // Checked before binding, so a bad certificate or key gets its own message instead of a failed
    // listen.
    if (!impl_->server.is_valid()) {
        throw std::runtime_error("The manifest server cannot use the certificate " + cert_file +
                                 " with the key " + key_file + ".");
    }
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("The manifest server could not listen.");
    const std::string base = "https://127.0.0.1:" + std::to_string(impl_->port);
    // Only the version matters to a check; the installer is never offered for
    // download because it is not newer than the running program.
    const std::string body = nlohmann::json{{"version", version},
                                            {"installer_url", base + "/update/installer.exe"},
                                            {"sha256", std::string(64, '0')},
                                            {"release_notes_url", base + "/update/notes"},
                                            {"summary", {"The version of this development build."}}}
                                 .dump();
    // The handler keeps its own copy of body, because the local one ends with the constructor
    // while requests come later.
    impl_->server.Get("/update/manifest.json",
                      [body](const httplib::Request&, httplib::Response& res) {
                          res.set_content(body, "application/json");
                      });
    // The socket listens once bound; the loop only accepts.
    impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
}

ManifestServer::~ManifestServer() {
    // The accept loop runs until stop, so joining first would wait forever. Destroying a thread
    // that is still joinable would end the process.
    impl_->server.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

std::string ManifestServer::manifest_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + "/update/manifest.json";
}

}  // namespace corvane::emulator
