#include "core/google/picker.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"

namespace corvane {

namespace {

// 24 random bytes: 192 bits in 32 URL-safe characters.
constexpr std::size_t SECRET_BYTES = 24;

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

bool has_valid_content_length(const httplib::Request& request, std::size_t max) {
    if (request.get_header_value_count("Content-Length") != 1) return false;
    const std::string value = request.get_header_value("Content-Length");
    if (value.empty() || value.size() > 7) return false;
    std::size_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return length <= max;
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
                                     std::string access_token, LoopbackServerLimits limits)
    : config_{std::move(api_key), std::move(project_number), std::move(access_token)},
      limits_(limits) {}

DriveFolderPicker::~DriveFolderPicker() {
    stop();
}

std::string DriveFolderPicker::_page() const {
    return picker::picker_page(config_, google::picker_loader_url());
}

std::string DriveFolderPicker::page_url() const {
    if (!server_) return {};
    return "http://127.0.0.1:" + std::to_string(port_) + secret_path_;
}

std::optional<PickerSelection> DriveFolderPicker::selection() const {
    std::lock_guard lock(selection_mutex_);
    return selection_;
}

void DriveFolderPicker::_install_routes() {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string origin = "http://" + host;
    const std::string page_target = secret_path_;
    const std::string post_target = secret_path_ + "selected";
    const std::size_t max_body = limits_.max_body_bytes;

    // Status of the refusal for a request, or 0 when it may go on. Runs
    // before any body is read.
    auto refusal = [=](const httplib::Request& request) -> int {
        // A page that rebinds its own host name to 127.0.0.1 would otherwise
        // be same-origin with this one.
        if (request.get_header_value_count("Host") != 1 || request.get_header_value("Host") != host)
            return 403;
        if (request.method != "GET" && request.method != "POST") return 501;
        if (request.method == "GET") return request.target == page_target ? 0 : 404;
        if (request.target != post_target) return 404;
        if (request.has_header("Origin") && (request.get_header_value_count("Origin") != 1 ||
                                             request.get_header_value("Origin") != origin))
            return 403;
        // Only a page that passed a preflight (which this server refuses)
        // can send JSON from another origin.
        if (request.get_header_value_count("Content-Type") != 1 ||
            !is_json_media_type(request.get_header_value("Content-Type")))
            return 403;
        // The body is exactly Content-Length bytes; without one it is empty,
        // which is no selection: refused before anything waits for a body.
        if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length") ||
            !has_valid_content_length(request, max_body))
            return 400;
        return 0;
    };

    server_->set_default_headers(
        {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}});
    server_->set_pre_routing_handler(
        [refusal](const httplib::Request& request, httplib::Response& response) {
            int status = refusal(request);
            if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
            response.status = status;
            return httplib::Server::HandlerResponse::Handled;
        });
    server_->set_expect_100_continue_handler(
        [refusal](const httplib::Request& request, httplib::Response& response) {
            int status = refusal(request);
            if (status == 0) return 100;
            response.status = status;
            return status;
        });
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& response,
                                      std::exception_ptr) { response.status = 500; });

    server_->Get(".*", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(_page(), "text/html; charset=utf-8");
    });
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        auto posted = parse_selection(request.body);
        if (!posted) {
            response.status = 400;
            return;
        }
        {
            std::lock_guard lock(selection_mutex_);
            selection_ = std::move(posted);
        }
        finished_.store(true, std::memory_order_release);
        response.status = 204;
    });
}

void DriveFolderPicker::start(const BrowserOpener& open_browser) {
    if (server_) return;
    secret_path_ = "/" + google::random_url_safe(SECRET_BYTES) + "/";
    server_ = std::make_unique<LoopbackHttpServer>(limits_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        server_.reset();
        port_ = 0;
        throw std::runtime_error(
            "The Google folder picker could not start: no local port is free for its page.");
    }
    _install_routes();

    loop_ended_ = false;
    serving_thread_ = std::thread([this, server = server_.get()] {
        try {
            server->listen_after_bind();
        } catch (...) {
            // Nothing may leave this thread; start() notices the loop ended.
        }
        loop_ended_ = true;
    });
    // stop() only reaches a server whose accept loop has begun.
    while (!server_->is_running() && !loop_ended_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) {
        stop();
        throw std::runtime_error(
            "The Google folder picker could not start: its local web server did not run.");
    }

    try {
        if (open_browser) open_browser(page_url());
    } catch (...) {
        // Whether a browser opened is not checked; the user can choose again.
    }
}

void DriveFolderPicker::stop() {
    if (!server_) return;
    server_->stop_serving();
    if (serving_thread_.joinable()) serving_thread_.join();
    server_.reset();
}

}  // namespace corvane
