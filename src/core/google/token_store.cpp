/*
 * Stores one account's OAuth credentials in a file and reads them back. Writing goes from
 * credentials_to_json() through platform protection to an atomic file write; reading goes through
 * read_token_text(), which undoes the protection where present, then JSON parsing and
 * credentials_from_json(). read_token_file() reports each kind of failure in words, while
 * read_token_json() skips the conversion and turns a failure into no value.
 */
#include "core/google/token_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/base/atomic_file.h"
#include "platform/data_protection.h"
#include "platform/private_files.h"
#include "platform/utf8_path.h"

namespace corvane {

namespace fs = std::filesystem;

bool Credentials::expired(UtcTime now) const {
    // Without a recorded expiry there is no time that could have passed.
    if (!expiry) return false;
    // With an expiry of 12:00:00 and the margin of 60 seconds, the token counts as expired from
    // 11:59:00 on, that second included.
    return now + EXPIRY_MARGIN >= *expiry;
}

// Looks only at the access token: false may still leave a refresh token to get a new one with. A
// token without an expiry stays valid here whatever its age.
bool Credentials::valid(UtcTime now) const {
    return token && !token->empty() && !expired(now);
}

// Absent optional values are left out, which optional_text() reads back as absent. The type,
// universe_domain and account entries are constants that credentials_from_json() does not read, so
// other values for them in a file are lost on the next save.
nlohmann::ordered_json credentials_to_json(const Credentials& credentials) {
    nlohmann::ordered_json json;
    json["type"] = "authorized_user";
    if (credentials.token) json["token"] = *credentials.token;
    if (credentials.refresh_token) json["refresh_token"] = *credentials.refresh_token;
    json["token_uri"] = credentials.token_uri;
    json["client_id"] = credentials.client_id;
    json["client_secret"] = credentials.client_secret;
    json["scopes"] = credentials.scopes;
    json["universe_domain"] = "googleapis.com";
    json["account"] = "";
    if (credentials.expiry) json["expiry"] = format_iso_utc_z(*credentials.expiry);
    return json;
}

namespace {

// Missing and null both mean no value, but a wrong type is an error: "token": 42 throws, so a
// damaged file is not mistaken for one without a token.
std::optional<std::string> optional_text(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw std::runtime_error(std::string("the value of \"") + key + "\" is not text");
    }
    return it->get<std::string>();
}

// Runs of white space count as one separator, so "a  b" gives two items and an empty text gives
// none.
std::vector<std::string> split_spaces(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    std::string item;
    while (stream >> item) out.push_back(item);
    return out;
}

}  // namespace

// Only client_id is required; a missing secret or token_uri becomes empty text. The messages start
// with "it" or "its" because read_token_file() sets them in brackets after naming the file.
Credentials credentials_from_json(const nlohmann::json& json) {
    if (!json.is_object()) throw std::runtime_error("it does not hold a JSON object");
    Credentials credentials;
    credentials.token = optional_text(json, "token");
    credentials.refresh_token = optional_text(json, "refresh_token");
    auto client_id = optional_text(json, "client_id");
    if (!client_id || client_id->empty()) throw std::runtime_error("it has no \"client_id\"");
    credentials.client_id = *client_id;
    credentials.client_secret = optional_text(json, "client_secret").value_or("");
    credentials.token_uri = optional_text(json, "token_uri").value_or("");
    if (auto expiry = optional_text(json, "expiry")) {
        auto parsed = parse_iso_time(*expiry);
        if (!parsed) throw std::runtime_error("its \"expiry\" is not a valid time");
        credentials.expiry = *parsed;
    }
    auto scopes = json.find("scopes");
    if (scopes != json.end() && !scopes->is_null()) {
        if (scopes->is_string()) {
            credentials.scopes = split_spaces(scopes->get<std::string>());
        } else if (scopes->is_array()) {
            for (const auto& scope : *scopes) {
                if (!scope.is_string()) throw std::runtime_error("its \"scopes\" are not texts");
                credentials.scopes.push_back(scope.get<std::string>());
            }
        } else {
            throw std::runtime_error("its \"scopes\" are not a list");
        }
    }
    return credentials;
}

namespace {

// The token file's JSON text, unprotected when it was written protected.
std::string read_token_text(const std::string& path) {
    const std::string prefix = "The saved Google sign-in could not be read: ";
    std::string bytes;
    {
        std::ifstream file(platform::path_from_utf8(path), std::ios::binary);
        if (!file) throw std::runtime_error(prefix + "the file " + path + " cannot be opened.");
        std::ostringstream content;
        content << file.rdbuf();
        if (file.bad()) throw std::runtime_error(prefix + "the file " + path + " cannot be read.");
        bytes = content.str();
    }
    // Plain text passes through unchanged. An empty file does not fail here but later in the JSON
    // parser, so read_token_file() calls it damaged. A plain file becomes protected the next time
    // write_token_file() saves it.
    if (!platform::is_protected_data(bytes)) return bytes;
    try {
        return platform::unprotect_data(bytes);
    } catch (const std::exception& error) {
        throw std::runtime_error(prefix + error.what());
    }
}

}  // namespace

Credentials read_token_file(const std::string& path) {
    const std::string prefix = "The saved Google sign-in could not be read: ";
    // Stands outside the try block because its messages already carry the prefix and would
    // otherwise be wrapped a second time as damage.
    std::string text = read_token_text(path);
    try {
        return credentials_from_json(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception&) {
        // JSON exceptions do not derive from std::runtime_error, so they need this handler of
        // their own. The parser's message can quote the text it stopped at, so it is left out of
        // this one.
        throw std::runtime_error(prefix + "the file " + path + " is damaged.");
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(prefix + "the file " + path + " is damaged (" + error.what() +
                                 ").");
    }
}

std::optional<nlohmann::json> read_token_json(const std::string& path) {
    try {
        // With exceptions turned off, a syntax error gives a discarded value; the catch below is
        // for a file that cannot be opened or unprotected. The result may be any JSON value, such
        // as a list, so callers must check for an object before they look up keys.
        auto json = nlohmann::json::parse(read_token_text(path), nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        return json;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_token_file(const std::string& path, const Credentials& credentials) {
    const std::string failure = "The Google sign-in could not be saved to " + path;
    const fs::path target = platform::path_from_utf8(path);
    // Done before the folder or file is touched, so a failure to protect the data leaves the disk
    // as it was.
    std::string data = platform::protect_data(credentials_to_json(credentials).dump(2));

    try {
        // A bare file name has no parent folder, and then there is nothing to create.
        if (target.has_parent_path()) {
            platform::create_private_folder(platform::path_to_utf8(target.parent_path()));
        }
    } catch (const std::exception& error) {
        throw std::runtime_error(failure + ". " + error.what());
    }
    try {
        write_file_atomically(path, data, AtomicFile::Access::OwnerOnly);
    } catch (const FileWriteError& error) {
        throw std::runtime_error(failure + ": " + error.reason() + ".");
    }
}

}  // namespace corvane
