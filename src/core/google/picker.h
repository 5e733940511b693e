#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/google/picker_page.h"
#include "core/net/loopback_http.h"

namespace corvane {

// The folder the page posted back.
struct PickerSelection {
    std::string id;
    std::string name;
};

struct PickerOptions {
    // 10 s to a whole request, at most 16 connections, heads and bodies of 64 KiB.
    net::LoopbackLimits limits{16, std::chrono::seconds(10), 64 * 1024, 64 * 1024};
    // The picker stops serving by itself this long after its start.
    std::chrono::milliseconds lifetime = std::chrono::minutes(10);
};

// Serves the Google Picker page to the user's browser from 127.0.0.1 and
// takes the chosen folder back. Only this user's programs can connect. The
// page lives at a secret address and is served once; its post must carry the
// nonce that the served page holds, so only the browser that loaded it can
// post a folder. It ends by itself after its lifetime.
//
// start, stop, expired and the destructor belong to one thread (the GUI
// thread); finished and selection may be called from any thread.
class DriveFolderPicker {
public:
    using BrowserOpener = std::function<void(const std::string& url)>;

    // What the activity log names it by when it refuses another user.
    static constexpr std::string_view USE = "the Google folder picker";
    // The request header in which the page sends its nonce.
    static constexpr std::string_view NONCE_HEADER = "X-Picker-Nonce";

    // Serves nothing yet.
    DriveFolderPicker(std::string api_key, std::string project_number, std::string access_token,
                      PickerOptions options = {});
    ~DriveFolderPicker();  // stops
    DriveFolderPicker(const DriveFolderPicker&) = delete;
    DriveFolderPicker& operator=(const DriveFolderPicker&) = delete;

    // Opens the server on a free port of 127.0.0.1, runs it on the picker's
    // own thread, then hands page_url() to `open_browser`; whether a browser
    // opened is not checked (an exception from it is ignored). Throws
    // std::runtime_error with a readable message when the server cannot open.
    // Does nothing when already started.
    void start(const BrowserOpener& open_browser);

    // Ends the server and waits for its thread; safe to call more than once.
    // The selection stays readable afterwards.
    void stop();

    bool running() const { return server_ != nullptr; }
    // Started, but serving no more: its lifetime passed (or its server failed).
    bool expired() const { return server_ && !server_->serving(); }
    std::chrono::milliseconds lifetime() const { return options_.lifetime; }

    // Raised once a valid folder has been posted; a later post replaces it.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    std::optional<PickerSelection> selection() const;

    // "http://127.0.0.1:{port}/{secret}/" while started, else "".
    std::string page_url() const;
    int port() const { return port_; }

    // The page text, with the nonce of its load ("" before it was served).
    std::string _page() const;
    // What the running server answers to these bytes of a connection, every
    // check included; nothing while more are needed or when not running.
    std::optional<std::string> _respond(std::string_view received) const;

private:
    std::optional<net::LoopbackAnswer> _refusal(const net::LoopbackRequest& head) const;
    net::LoopbackAnswer _answer(const net::LoopbackRequest& request);

    const picker::PickerConfig config_;
    const PickerOptions options_;
    std::string secret_path_;  // "/{secret}/"
    int port_ = 0;
    std::string origin_;  // "http://127.0.0.1:{port}"

    mutable std::mutex mutex_;
    bool page_served_ = false;
    std::string nonce_;  // of the page's one load
    std::optional<PickerSelection> selection_;
    std::atomic<bool> finished_{false};

    // Last: its thread ends before the members it uses go.
    std::unique_ptr<net::LoopbackHttpServer> server_;
};

}  // namespace corvane
