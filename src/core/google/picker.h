#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/google/picker_page.h"
#include "core/net/loopback_http_server.h"

namespace corvane {

// The folder the page posted back.
struct PickerSelection {
    std::string id;
    std::string name;
};

// Serves the Google Picker page to the user's browser from 127.0.0.1 and
// takes the chosen folder back. The page lives at a secret address, so only
// the browser that was handed that address can fetch the access token in it
// or post a folder.
//
// start, stop and the destructor belong to one thread (the GUI thread);
// finished and selection may be called from any thread.
class DriveFolderPicker {
public:
    using BrowserOpener = std::function<void(const std::string& url)>;

    // Serves nothing yet.
    DriveFolderPicker(std::string api_key, std::string project_number, std::string access_token,
                      LoopbackServerLimits limits = {});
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

    // Raised once a valid folder has been posted; a later post replaces it.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    std::optional<PickerSelection> selection() const;

    // "http://127.0.0.1:{port}/{secret}/" while started, else "".
    std::string page_url() const;
    int port() const { return port_; }

    // The page text, built fresh for every request.
    std::string _page() const;

private:
    void _install_routes();

    const picker::PickerConfig config_;
    const LoopbackServerLimits limits_;
    std::string secret_path_;  // "/{secret}/"
    int port_ = 0;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::thread serving_thread_;
    std::atomic<bool> loop_ended_{false};

    mutable std::mutex selection_mutex_;
    std::optional<PickerSelection> selection_;
    std::atomic<bool> finished_{false};
};

}  // namespace corvane
