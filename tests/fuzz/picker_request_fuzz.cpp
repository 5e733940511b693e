// Feeds arbitrary bytes to the folder picker's server as what its
// connections sent: a fresh picker per input, then up to four requests
// separated by a NUL byte, in which "{S}" stands for the page's secret path,
// "{H}" for its Host, "{O}" for its origin and "{N}" for the nonce of the
// page's load so far (so the fuzzer reaches past the checks). Every answer
// must be an HTTP answer, never a crash; the page is served at most once, and
// a folder is taken only with the nonce of a served page.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/google/picker.h"

namespace {

std::string nonce_of(const std::string& page) {
    const std::string start = "var nonce = \"";
    const std::size_t at = page.find(start);
    if (at == std::string::npos) return {};
    const std::size_t from = at + start.size();
    return page.substr(from, page.find('"', from) - from);
}

std::string expand(std::string_view request, const corvane::DriveFolderPicker& picker) {
    const std::string url = picker.page_url();
    const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
    const auto value_of = [&](char name) -> std::optional<std::string> {
        switch (name) {
            case 'S':
                return url.substr(origin.size());
            case 'H':
                return origin.substr(std::string_view("http://").size());
            case 'O':
                return origin;
            case 'N':
                return nonce_of(picker._page());
            default:
                return std::nullopt;
        }
    };
    std::string out;
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (request[i] == '{' && i + 2 < request.size() && request[i + 2] == '}') {
            if (const auto value = value_of(request[i + 1])) {
                out += *value;
                i += 2;
                continue;
            }
        }
        out += request[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    corvane::PickerOptions options;
    corvane::DriveFolderPicker picker("fuzz-key", "123456789", "fuzz-token", options);
    picker.start({});
    int pages = 0;
    for (int i = 0; i < 4 && !input.empty(); ++i) {
        const std::size_t end = input.find('\0');
        const std::string request = expand(input.substr(0, end), picker);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        const auto answer = picker._respond(request);
        if (!answer) continue;
        if (!answer->starts_with("HTTP/1.1 ")) std::abort();
        if (answer->starts_with("HTTP/1.1 200 ")) ++pages;
    }
    if (pages > 1) std::abort();
    if (picker.finished()) {
        const auto selection = picker.selection();
        if (!selection || selection->id.empty() ||
            picker._page().find("var nonce = \"\"") != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
