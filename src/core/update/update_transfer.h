#pragma once

#include <chrono>
#include <string>

#include "core/net/http_client.h"
#include "core/update/update.h"

// The HTTP settings every update request shares.
namespace corvane::update {

inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;

inline http::Options transfer_options(const UpdateServiceConfig& config) {
    http::Options options;
    options.connect_timeout = std::chrono::seconds(15);
    // A transfer that stalls for this long is given up.
    options.low_speed_time = std::chrono::seconds(30);
    options.low_speed_limit = 1;
    options.receive_buffer_bytes = DOWNLOAD_CHUNK_BYTES;
    options.extra_ca_file = config.extra_ca_file;
    return options;
}

inline http::Request update_request(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.headers.push_back(
        {"User-Agent", std::string(meta::APP_NAME) + "/" + std::string(meta::APP_VERSION)});
    return request;
}

// Redirects are not followed: the address rule is checked on every address
// that is fetched, and a redirect target would escape it.
inline void require_success(const http::Response& response) {
    if (response.status >= 200 && response.status < 300) return;
    if (response.status >= 300 && response.status < 400) {
        throw UpdateError("The update server sent a redirect (HTTP status " +
                          std::to_string(response.status) + "), which is not followed.");
    }
    throw UpdateError("The update server answered with HTTP status " +
                      std::to_string(response.status) + ".");
}

}  // namespace corvane::update
