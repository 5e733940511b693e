/*
 * Runs the scripted browser against real HTTP servers on the loopback interface and checks how it
 * walks redirects. Each walk begins with open() or the opener; the tests then read the final
 * status, the list of visited pages and the count of opened addresses. Server handlers supply the
 * redirects, so a walk can stay on one server, cross to another, loop or lead nowhere. Address
 * resolution is also tested by itself, without a server.
 */
#include "support/scripted_browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

// The browser that the sign-in tests and the benchmarks rely on.
namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using testing::ScriptedBrowser;

// A loopback server whose handlers the test sets before it starts.
class Site {
public:
    httplib::Server server;
    void start() {
        // Binding comes before the thread starts, so port_ is set by the time start() returns and
        // base() can be used.
        port_ = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server stops, hence the thread. The wait below
        // keeps a test from sending requests before the server runs.
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Site() {
        server.stop();
        // stop() lets the listening call return, which ends the thread. A Site that was never
        // started has no thread to join, hence the check.
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    std::thread thread_;
};

void redirect(httplib::Response& response, int status, const std::string& location) {
    response.status = status;
    response.set_header("Location", location);
}

TEST(ScriptedBrowser, FollowsEveryRedirectToTheFirstPageThatIsNoneAcrossServers) {
    Site consent;
    Site listener;
    consent.server.Get("/start/abc", [](const httplib::Request&, httplib::Response& response) {
        redirect(response, 302, "/o/auth?x=1");  // same origin, by path
    });
    // The listener is captured by reference because its port is still 0 here; base() must be read
    // when the request arrives, after both servers have started.
    consent.server.Get("/o/auth", [&](const httplib::Request& request,
                                      httplib::Response& response) {
        redirect(response, 303, listener.base() + "/back/?code=" + request.get_param_value("x"));
    });
    listener.server.Get("/back/", [](const httplib::Request&, httplib::Response& response) {
        // Resolved against /back/?code=1, "done" replaces what follows the last slash, query
        // included, giving /back/done.
        redirect(response, 307, "done");  // relative to /back/
    });
    listener.server.Get("/back/done", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("signed in", "text/plain");
    });
    consent.start();
    listener.start();

    ScriptedBrowser browser;
    EXPECT_EQ(browser.open(consent.base() + "/start/abc"), 200);
    EXPECT_EQ(browser.opened(), 1);
    EXPECT_THAT(browser.visits(),
                ElementsAre(Field(&ScriptedBrowser::Visit::url, consent.base() + "/start/abc"),
                            Field(&ScriptedBrowser::Visit::url, consent.base() + "/o/auth?x=1"),
                            Field(&ScriptedBrowser::Visit::url, listener.base() + "/back/?code=1"),
                            Field(&ScriptedBrowser::Visit::url, listener.base() + "/back/done")));
    // A visit keeps the status of its own response: the third page answered 307 although the walk
    // ended with 200.
    EXPECT_EQ(browser.visits()[2].status, 307);

    // An error page ends the walk like any other page, and the opener is open().
    browser.opener()(consent.base() + "/missing");
    EXPECT_EQ(browser.opened(), 2);
    // The second walk starts a fresh list of visits, while opened() keeps counting calls, not
    // pages.
    EXPECT_THAT(browser.visits(), ElementsAre(Field(&ScriptedBrowser::Visit::status, 404)));
}

TEST(ScriptedBrowser, FailsLoudlyWhereABrowserWouldShowAnError) {
    Site site;
    site.server.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        redirect(response, 302, "/loop");
    });
    site.server.Get("/nowhere", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
    });
    site.start();
    ScriptedBrowser browser;
    EXPECT_THROW(browser.open(site.base() + "/loop"), std::runtime_error);
    // The first request plus 20 followed redirects make 21 visits, and they stay readable after
    // the exception.
    EXPECT_EQ(browser.visits().size(), 21u);
    EXPECT_THROW(browser.open(site.base() + "/nowhere"), std::runtime_error);
    EXPECT_THROW(browser.open("https://127.0.0.1:1/"), std::runtime_error);
    EXPECT_THROW(browser.open("http://127.0.0.1:1/"), std::runtime_error);  // nothing listens
}

TEST(ScriptedBrowser, ResolvesLocationsAsABrowserDoes) {
    const std::string base = "http://127.0.0.1:8080/a/b/c?q=1";
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost:9/x", "http://localhost:9/x"},
        {"//[::1]:7/y", "http://[::1]:7/y"},
        {"/root?s=2", "http://127.0.0.1:8080/root?s=2"},
        {"d?e=3", "http://127.0.0.1:8080/a/b/d?e=3"},
    };
    for (const auto& [location, expected] : cases) {
        EXPECT_EQ(testing::resolve_location(base, location), expected) << location;
    }
    // A base without a path still needs a slash between the port and the relative name.
    EXPECT_EQ(testing::resolve_location("http://127.0.0.1:5", "x"), "http://127.0.0.1:5/x");
}

}  // namespace
}  // namespace corvane
