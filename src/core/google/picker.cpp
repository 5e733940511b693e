/*
 * Runs a short-lived local web server that shows the folder picker in the browser and receives the
 * folder chosen there. start() sets the secret path, opens the server and hands the page's address
 * to the browser. For each request _refusal judges the head, and _answer serves the page or stores
 * the posted folder. mutex_ guards the nonce, the served flag and the selection, which the
 * server's handlers share with the owner's thread; the path and origin are set before serving
 * begins and are read without it.
 */
#include "core/google/picker.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"

namespace corvane {

namespace {

// 24 random bytes: 192 bits in 32 URL-safe characters.
constexpr std::size_t SECRET_BYTES = 24;

// Compares the type without case or parameters, so "Application/JSON; charset=utf-8" passes. 16 is
// the length of "application/json"; checking it first keeps the loop's index inside the literal.
bool is_json_media_type(const std::string& value) {
    auto type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (type.size() != 16) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(type[i])) != "application/json"[i])
            return false;
    }
    return true;
}

bool has_control_character(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            return true;
    }
    return false;
}

std::optional<PickerSelection> parse_selection(const std::string& body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto id = json.find("id");
    auto name = json.find("name");
    if (id == json.end() || name == json.end() || !id->is_string() || !name->is_string())
        return std::nullopt;
    PickerSelection selection{id->get<std::string>(), name->get<std::string>()};
    if (selection.id.empty() || has_control_character(selection.id)) return std::nullopt;
    return selection;
}

}  // namespace

DriveFolderPicker::DriveFolderPicker(std::string api_key, std::string project_number,
                                     std::string access_token, PickerOptions options)
    : config_{std::move(api_key), std::move(project_number), std::move(access_token)},
      options_(options) {}

DriveFolderPicker::~DriveFolderPicker() {
    stop();
}

// Takes mutex_ itself, so it must not be called with the lock held: std::mutex is not recursive.
std::string DriveFolderPicker::_page() const {
    std::lock_guard lock(mutex_);
    return picker::picker_page(config_, google::picker_loader_url(), nonce_);
}

std::optional<std::string> DriveFolderPicker::_respond(std::string_view received) const {
    bool final = true;
    return server_ ? server_->_respond(received, final) : std::nullopt;
}

std::string DriveFolderPicker::page_url() const {
    if (!server_) return {};
    return origin_ + secret_path_;
}

std::optional<PickerSelection> DriveFolderPicker::selection() const {
    std::lock_guard lock(mutex_);
    return selection_;
}

// Judges a request by its head alone and returns nothing when it may go on. The secret path is
// checked before the other headers, so a caller who does not know it learns no more than 404.
std::optional<net::LoopbackAnswer> DriveFolderPicker::_refusal(
    const net::LoopbackRequest& request) const {
    if (request.method != "GET" && request.method != "POST") return net::error_answer(501);
    if (request.method == "GET") {
        if (google::same_secret(request.target, secret_path_)) return std::nullopt;
        return net::error_answer(404);
    }
    if (!google::same_secret(request.target, secret_path_ + "selected")) {
        return net::error_answer(404);
    }
    // A request without an Origin header goes on to the checks below; one that has it must name
    // this server.
    if (request.header_count("Origin") != 0 && request.single_header("Origin") != origin_) {
        return net::error_answer(403);
    }
    // Only a page that passed a preflight (which this server refuses) can
    // send JSON, or a header of its own, from another origin.
    const auto type = request.single_header("Content-Type");
    if (!type || !is_json_media_type(*type)) return net::error_answer(403);
    // Without a length the body is empty, which is no selection.
    if (request.header_count("Content-Length") == 0) return net::error_answer(400);
    // Only the browser that loaded the page knows its nonce.
    const auto nonce = request.single_header(NONCE_HEADER);
    std::lock_guard lock(mutex_);
    // page_served_ has to be tested too: until the page is loaded nonce_ is empty, and an empty
    // header value would equal it.
    if (!page_served_ || !nonce || !google::same_secret(*nonce, nonce_)) {
        return net::error_answer(403);
    }
    return std::nullopt;
}

// Does not check the path or nonce again, so it relies on _refusal having let the request through.
// Whatever is not a GET is treated as the page's post.
net::LoopbackAnswer DriveFolderPicker::_answer(const net::LoopbackRequest& request) {
    if (request.method == "GET") {
        {
            // Served once: a second load, whoever asks, gets nothing.
            std::lock_guard lock(mutex_);
            // The test and the change share one lock, so of two loads at the same moment only one
            // gets the page and the other gets 410.
            if (page_served_) return net::error_answer(410);
            page_served_ = true;
            nonce_ = google::random_url_safe(SECRET_BYTES);
        }
        net::LoopbackAnswer page;
        page.content_type = "text/html; charset=utf-8";
        // The block above has released the lock by now, as _page() needs to take it.
        page.body = _page();
        return page;
    }
    auto posted = parse_selection(request.body);
    // A body that holds no valid folder leaves an earlier selection in place.
    if (!posted) return net::error_answer(400);
    {
        std::lock_guard lock(mutex_);
        selection_ = std::move(posted);
    }
    // Raised after the selection is stored. The release pairs with the acquire in finished(), so a
    // thread that sees true also finds the folder in selection().
    finished_.store(true, std::memory_order_release);
    net::LoopbackAnswer done;
    done.status = 204;
    return done;
}

void DriveFolderPicker::start(const BrowserOpener& open_browser) {
    // A picker whose lifetime has passed still holds its server, so it needs stop() before it can
    // start again.
    if (server_) return;
    secret_path_ = "/" + google::random_url_safe(SECRET_BYTES) + "/";
    {
        std::lock_guard lock(mutex_);
        page_served_ = false;
        nonce_.clear();
    }
    try {
        server_ = std::make_unique<net::LoopbackHttpServer>(std::string(USE), options_.limits);
    } catch (const std::exception&) {
        throw std::runtime_error(
            "The Google folder picker could not start: no local port is free for its page.");
    }
    port_ = server_->port();
    // Must be set before the server starts, because _refusal compares the Origin header with it.
    origin_ = server_->origin();
    net::LoopbackHttpServer::Service service;
    // Both handlers hold a bare `this`, so the server has to end before the picker does; the
    // destructor sees to that through stop().
    service.check_head = [this](const net::LoopbackRequest& head) { return _refusal(head); };
    service.answer = [this](const net::LoopbackRequest& request) { return _answer(request); };
    service.lifetime = options_.lifetime;
    server_->start(std::move(service), "picker-server");

    try {
        if (open_browser) open_browser(page_url());
    } catch (...) {
        // Whether a browser opened is not checked; the user can choose again.
    }
}

void DriveFolderPicker::stop() {
    if (!server_) return;
    server_->stop();
    // Dropping the server makes running() false and page_url() empty, and lets start() open a new
    // one.
    server_.reset();
}

}  // namespace corvane
