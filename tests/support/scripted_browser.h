#pragma once

// Plays the web browser of a sign-in without one, for the tests and the
// benchmarks: it opens an address and follows its redirects as a browser
// does (the sign-in's single-use start address to the consent page, and the
// consent page to the program's loopback listener).

#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

class ScriptedBrowser {
public:
    // One address asked for, and the status it answered with.
    struct Visit {
        std::string url;
        int status = 0;
    };

    // Opens `url` with a GET and follows every redirect (301, 302, 303, 307,
    // 308) until an answer that is not one; returns that answer's status.
    // Throws when an address does not answer, is not plain http, or a
    // redirect has no Location, and after 20 redirects in a row.
    int open(const std::string& url);

    // `open` as a sign-in's browser opener (google::BrowserOpener). The
    // sign-in calls it on its own thread; read what it saw after the
    // sign-in has returned.
    std::function<void(const std::string&)> opener();

    // How often `open` was called, and what the last call asked for, in order.
    int opened() const { return opened_; }
    const std::vector<Visit>& visits() const { return visits_; }

private:
    int opened_ = 0;
    std::vector<Visit> visits_;
};

// Where a redirect's Location leads from `base`: absolute addresses stay as
// they are, "//host/..." keeps the scheme, "/path" keeps the origin, and any
// other reference replaces the last segment of the base's path.
std::string resolve_location(const std::string& base, const std::string& location);

}  // namespace corvane::testing
