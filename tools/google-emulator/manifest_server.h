#pragma once

#include <memory>
#include <string>

namespace corvane::emulator {

// An HTTPS server on 127.0.0.1 that offers one release in the update
// manifest's shape, so a development run's update check has an answer.
class ManifestServer {
public:
    // Listens at once on a port the system chooses; throws std::runtime_error
    // when the certificate or key cannot be used or nothing can be bound.
    ManifestServer(const std::string& version, const std::string& cert_file,
                   const std::string& key_file);
    ~ManifestServer();
    ManifestServer(const ManifestServer&) = delete;
    ManifestServer& operator=(const ManifestServer&) = delete;

    std::string manifest_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::emulator
