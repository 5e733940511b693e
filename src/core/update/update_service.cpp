/*
 * Asks the update server for its manifest and turns the JSON into an UpdateInfo that the caller
 * can offer and download. The constructor fills the set of allowed hosts from the website and the
 * configured manifest address, and the address rule reads that set for the manifest, installer and
 * release notes addresses. A check clears earlier downloads, fetches the body under a size limit
 * and a deadline, validates its fields, and only then compares versions. Failures leave as
 * exceptions; an empty result means that nothing newer is offered.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "core/base/json_depth.h"
#include "core/base/json_truthiness.h"
#include "core/net/http_client.h"
#include "core/net/url.h"
#include "core/update/update.h"
#include "core/update/update_transfer.h"
#include "platform/environment.h"

namespace corvane::update {

namespace {

using Json = nlohmann::ordered_json;

// A required value as text: a string as it is, anything else as its JSON text.
std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Indent -1 keeps the text on one line, so a version given as the number 2 reads as "2".
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string required_text(const Json& manifest, const char* key) {
    auto it = manifest.find(key);
    // A null counts as missing, but an empty string passes and is left to the later checks.
    if (it == manifest.end() || it->is_null()) {
        throw UpdateError("'" + std::string(key) + "'");
    }
    return value_text(*it);
}

// An optional key that is missing or counts as empty reads as empty text.
std::string optional_text(const Json& manifest, const char* key) {
    auto it = manifest.find(key);
    if (it == manifest.end()) return {};
    return json_text(*it);
}

// "Fixes" gives one line and ["a", 2] gives "a" and "2"; a missing or falsy summary gives none.
std::vector<std::string> summary_lines(const Json& manifest) {
    std::vector<std::string> lines;
    auto it = manifest.find("summary");
    if (it == manifest.end() || !json_truthy(*it)) return lines;
    if (!it->is_array()) {
        // One text instead of a list is one line.
        lines.push_back(value_text(*it));
        return lines;
    }
    // Items are not tested for emptiness, so a null inside the list becomes the line "null".
    for (const auto& item : *it) lines.push_back(value_text(item));
    return lines;
}

// At most MAX_VERSION_CHARS printable ASCII characters: the version is shown,
// logged and becomes part of a file name.
bool is_version_text(std::string_view text) {
    // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or
    // greater than 0x7e.
    return text.size() <= MAX_VERSION_CHARS &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Whole seconds, rounded down: 1999 ms reads "1 second" and 500 ms "0 seconds".
std::string seconds_text(std::chrono::milliseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Upper case fails here, so the text must go through lower_ascii first.
bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Changes A to Z only and ignores the locale, so the bytes of other UTF-8 characters stay as they
// are.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

UpdateServiceConfig UpdateServiceConfig::from_environment() {
    UpdateServiceConfig config;
    if (auto value = platform::get_environment_variable(std::string(MANIFEST_URL_VARIABLE))) {
        const net::ParsedUrl parsed = net::parse_url(*value);
        // Only a loopback address can replace the manifest address; with any other value the
        // default stays, without an error.
        if (parsed.readable && net::is_loopback_host(parsed.host)) config.manifest_url = *value;
    }
    // A packaged build ignores this variable, so the environment cannot add a certificate
    // authority there.
    if (!meta::IS_PACKAGED_BUILD) {
        if (auto value = platform::get_environment_variable(std::string(CA_FILE_VARIABLE))) {
            config.extra_ca_file = *value;
        }
    }
    return config;
}

UpdateService::UpdateService(UpdateServiceConfig config) : config_(std::move(config)) {
    const std::string website = lower_ascii(std::string(meta::website_host()));
    if (!website.empty()) {
        allowed_hosts_.insert(website);
        allowed_hosts_.insert("www." + website);
    }
    // A loopback manifest (the test and demo override) may offer its own files.
    const net::ParsedUrl manifest = net::parse_url(config_.manifest_url);
    if (manifest.readable && net::is_loopback_host(manifest.host))
        allowed_hosts_.insert(manifest.host);
}

std::string UpdateService::_fetch_manifest(std::stop_token stop) const {
    _validate_url(config_.manifest_url);
    // Wall clock time, because it goes into the address as Unix seconds, in the "ts" query value.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    http::Options options = transfer_options(config_);
    options.max_response_bytes = MAX_MANIFEST_BYTES;
    // A server that sends a byte now and then passes the stall test; the
    // whole request still ends in time.
    options.total_timeout = config_.manifest_deadline;
    http::Client client(options);
    http::Request request = update_request(_manifest_request_url(now));
    request.headers.push_back({"Accept", "application/json"});
    // The steady clock measures the wait, so setting the system time during the request cannot
    // distort it.
    const auto started = std::chrono::steady_clock::now();
    try {
        const http::Response response = client.perform(request, stop);
        require_success(response);
        return response.body;
    } catch (const http::TransportError& error) {
        // A stall and the overall deadline both arrive as Timeout; the elapsed time tells them
        // apart. With a deadline of 30 seconds, a timeout after 10 is passed on unchanged, and one
        // after 30 gets the message below.
        if (error.kind() == http::FailureKind::Timeout &&
            std::chrono::steady_clock::now() - started >= config_.manifest_deadline) {
            throw UpdateError("The update server did not send the update manifest within " +
                              seconds_text(config_.manifest_deadline) + ".");
        }
        throw;
    }
}

UpdateInfo UpdateService::_read_manifest(std::string_view body) const {
    // Reading a deeper value as text would overflow the stack.
    if (!json_nesting_within(body)) {
        throw UpdateError("The update manifest is not readable JSON: it nests more than " +
                          std::to_string(MAX_JSON_NESTING) + " levels deep.");
    }
    Json manifest;
    try {
        manifest = Json::parse(body);
    } catch (const Json::exception&) {
        // Also a body that is not UTF-8.
        throw UpdateError("The update manifest is not readable JSON.");
    }
    // A body such as [] is valid JSON too; without this test it would be reported as a missing
    // 'version'.
    if (!manifest.is_object())
        throw UpdateError("The update manifest did not return a JSON object.");

    UpdateInfo info;
    info.version = required_text(manifest, "version");
    info.installer_url = required_text(manifest, "installer_url");
    // The digest computed from the download is lower case and compared as plain text, so a value
    // published in upper case must be converted here.
    info.sha256 = lower_ascii(required_text(manifest, "sha256"));
    info.release_notes_url = optional_text(manifest, "release_notes_url");
    info.published_at = optional_text(manifest, "published_at");
    info.summary = summary_lines(manifest);
    info.signer_subject = optional_text(manifest, "signer_subject");

    _validate_url(info.installer_url);
    // Empty means that no notes are offered; the address rule would refuse an empty address for
    // lacking HTTPS.
    if (!info.release_notes_url.empty()) _validate_url(info.release_notes_url);
    if (!is_sha256_text(info.sha256)) {
        throw UpdateError("The update manifest has an invalid SHA-256 value.");
    }
    if (!is_version_text(info.version)) {
        throw UpdateError("The update manifest has an invalid version (more than " +
                          std::to_string(MAX_VERSION_CHARS) +
                          " characters, or characters that are not printable).");
    }
    return info;
}

// Returns nothing when the offered version is not newer. The manifest is validated before that
// comparison, so a malformed one throws even if its version is the current one.
std::optional<UpdateInfo> UpdateService::check_for_update(std::string_view current_version,
                                                          std::stop_token stop) const {
    // Tested first, so that a service with updates turned off neither deletes folders nor contacts
    // the server.
    if (config_.updates_turned_off) throw UpdateError(std::string(UPDATES_TURNED_OFF_TEXT));
    // Rejected, cancelled and installed downloads of earlier checks go.
    remove_earlier_downloads();
    UpdateInfo info = _read_manifest(_fetch_manifest(stop));
    if (!is_newer_version(info.version, current_version)) return std::nullopt;
    return info;
}

}  // namespace corvane::update
