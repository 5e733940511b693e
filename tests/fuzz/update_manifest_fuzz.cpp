// Feeds arbitrary bytes to the update manifest reader as a manifest's body:
// it must give an offer or an UpdateError with a readable message, nothing
// else, and the offered version must compare without failing.
#include <cstdint>
#include <string_view>

#include "core/install/meta.h"
#include "core/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::update;
    static const UpdateService service = [] {
        UpdateServiceConfig config;
        config.manifest_url = "https://" + std::string(corvane::meta::website_host()) + "/m.json";
        return UpdateService(config);
    }();
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const UpdateInfo info = service._read_manifest(body);
        (void)is_newer_version(info.version, corvane::meta::APP_VERSION);
    } catch (const UpdateError&) {
        // The expected answer to a bad manifest; any other exception is a fault.
    }
    return 0;
}
