// The address rule and the manifest's request address. Addresses are read
// with libcurl's own parser (net::parse_url), so the host that is checked is
// the host that the request goes to.
#include "core/net/url.h"
#include "core/update/update.h"

namespace corvane::update {

void UpdateService::_validate_url(std::string_view url) const {
    const net::ParsedUrl parsed = net::parse_url(url);
    if (parsed.scheme != "https") throw UpdateError("Update URLs must use HTTPS.");
    if (!parsed.readable && parsed.has_authority) {
        throw UpdateError("The update address is not a valid web address.");
    }
    if (parsed.host.empty()) throw UpdateError("Update URL host is not allowed: (missing host)");
    if (!allowed_hosts_.contains(parsed.host)) {
        throw UpdateError("Update URL host is not allowed: " + parsed.host);
    }
}

std::string UpdateService::_manifest_request_url(std::int64_t unix_seconds) const {
    // Scheme, host and path stay exactly as written; only the query changes.
    const std::string& url = config_.manifest_url;
    const std::size_t hash = url.find('#');
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    const std::string before_fragment = url.substr(0, hash);
    const std::size_t question = before_fragment.find('?');
    const std::string base = before_fragment.substr(0, question);
    const std::string query =
        question == std::string::npos ? std::string() : before_fragment.substr(question + 1);

    std::string encoded;
    for (const auto& [name, value] : net::query_pairs(query)) {
        if (name == "ts") continue;
        encoded += net::form_encode(name) + "=" + net::form_encode(value) + "&";
    }
    encoded += "ts=" + std::to_string(unix_seconds);
    return base + "?" + encoded + fragment;
}

}  // namespace corvane::update
