/*
 * Requests an address and follows its redirects hop by hop, recording each answered address with
 * its status. Each hop goes through split_http for host, port and path, then a GET on a new
 * client, so no cookies or connections carry over; resolve_location turns the Location into the
 * next address. Problems are thrown as exceptions, and the hops answered until then remain in
 * visits_. Each open() clears visits_, while opened_ keeps counting.
 */
#include "support/scripted_browser.h"

#include <httplib.h>

#include <stdexcept>

namespace corvane::testing {

namespace {

constexpr int MAX_REDIRECTS = 20;

struct Target {
    std::string host;
    int port = 80;
    std::string path;
};

Target split_http(const std::string& url) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) {
        throw std::runtime_error("the scripted browser opens only http addresses: " + url);
    }
    const std::size_t slash = url.find('/', scheme.size());
    // Without a slash the length wraps to a huge number, and substr then takes everything after
    // the scheme.
    const std::string authority = url.substr(scheme.size(), slash - scheme.size());
    Target target;
    target.path = slash == std::string::npos ? "/" : url.substr(slash);
    const std::size_t fragment = target.path.find('#');
    // A fragment is for the browser alone and is not part of an HTTP request.
    if (fragment != std::string::npos) target.path.erase(fragment);
    const std::size_t colon = authority.rfind(':');
    const bool bracketed = authority.rfind(']') != std::string::npos;
    // In a bracketed IPv6 host only a colon after the "]" starts a port; "[::1]" has its last
    // colon inside, so the port stays 80.
    if (colon != std::string::npos && (!bracketed || colon > authority.rfind(']'))) {
        target.host = authority.substr(0, colon);
        target.port = std::stoi(authority.substr(colon + 1));
    } else {
        target.host = authority;
    }
    if (target.host.size() > 2 && target.host.front() == '[') {
        target.host = target.host.substr(1, target.host.size() - 2);
    }
    if (target.host.empty()) throw std::runtime_error("an address without a host: " + url);
    return target;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string resolve_location(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    const std::size_t scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return location;
    // The part kept from the base includes the colon: "http:" + "//host/x".
    if (location.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + location;
    const std::size_t path_start = base.find('/', scheme_end + 3);
    const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    if (location.rfind('/', 0) == 0) return origin + location;
    std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

int ScriptedBrowser::open(const std::string& url) {
    ++opened_;
    visits_.clear();
    std::string next = url;
    for (int redirects = 0;; ++redirects) {
        const Target target = split_http(next);
        httplib::Client client(target.host, target.port);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        const auto answer = client.Get(target.path.c_str());
        // Only a missing response counts as a failure here; a 404 or 500 is an answer, and its
        // status is returned.
        if (!answer) {
            throw std::runtime_error("the browser got no answer from " + next + " (" +
                                     httplib::to_string(answer.error()) + ")");
        }
        visits_.push_back({next, answer->status});
        if (!is_redirect(answer->status)) return answer->status;
        // Tested after the request, so 20 redirects are followed and a 21st throws.
        if (redirects == MAX_REDIRECTS) throw std::runtime_error("too many redirects from " + url);
        const std::string location = answer->get_header_value("Location");
        if (location.empty()) {
            throw std::runtime_error("a redirect without a Location from " + next);
        }
        next = resolve_location(next, location);
    }
}

// The function holds a pointer to this browser, which must outlive it. The final status is
// dropped, but exceptions from open reach the caller.
std::function<void(const std::string&)> ScriptedBrowser::opener() {
    return [this](const std::string& url) { open(url); };
}

}  // namespace corvane::testing
