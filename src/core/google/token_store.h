#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/iso_time.h"

namespace corvane {

// An access token this close to its expiry counts as expired, so it cannot
// run out between the check and the request that carries it.
inline constexpr std::chrono::seconds EXPIRY_MARGIN{60};

// One account's OAuth credentials, as kept in memory and in its token file.
struct Credentials {
    std::optional<std::string> token;  // access token
    std::optional<UtcTime> expiry;     // missing: never counts as expired
    std::optional<std::string> refresh_token;
    std::string client_id;
    std::string client_secret;
    std::vector<std::string> scopes;  // no list in the file: empty
    std::string token_uri;            // refreshes go here only when refresh_url() allows it

    bool expired(UtcTime now) const;
    bool valid(UtcTime now) const;
};

// Google's authorized-user JSON form, keys in a fixed order.
nlohmann::ordered_json credentials_to_json(const Credentials& credentials);

// Reads the authorized-user form. Scopes may be a list or one space-separated
// text. Throws std::runtime_error naming what is wrong.
Credentials credentials_from_json(const nlohmann::json& json);

// Reads a token file, protected or plain (older installs wrote plain JSON).
// Throws std::runtime_error "The saved Google sign-in could not be read: ...".
Credentials read_token_file(const std::string& path);

// The token file's JSON, or nothing when it cannot be read or parsed.
std::optional<nlohmann::json> read_token_json(const std::string& path);

// Writes the credentials protected for the current user, through a temporary
// file and a rename, so a failure leaves the earlier file whole. Creates the
// folder. Throws std::runtime_error.
void write_token_file(const std::string& path, const Credentials& credentials);

}  // namespace corvane
