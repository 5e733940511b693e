// Feeds arbitrary text to the support bundle's redaction and to the secret
// redaction of error texts. Neither may crash or take more than linear time
// (libFuzzer's timeout); the bundle's text comes back as valid UTF-8, and no
// secret the error text names is left in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret_redaction.h"
#include "core/base/utf8_text.h"
#include "core/diagnostics/diagnostics.h"

namespace {

// The secrets are the input's first lines (at most three), the text the rest.
void check_secret_redaction(std::string_view input) {
    std::vector<std::string> secrets;
    while (secrets.size() < 3) {
        const std::size_t end = input.find('\n');
        if (end == std::string_view::npos) break;
        secrets.emplace_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    const std::string redacted = corvane::redact_secrets(std::string(input), secrets);
    for (const auto& secret : secrets) {
        // Short ones are left alone by design; a bracket or the word of the
        // replacement "[hidden]" can be made by the replacement itself.
        if (secret.size() < 6 || secret.find_first_of("[]") != std::string::npos ||
            std::string_view("[hidden]").find(secret) != std::string_view::npos) {
            continue;
        }
        if (redacted.find(secret) != std::string::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        if (!corvane::valid_utf8(corvane::diagnostics::redact_activity_text(input))) std::abort();
    } catch (const corvane::diagnostics::RedactionError&) {
        // The export then stops with this message; nothing unredacted leaves.
    }
    check_secret_redaction(input);
    return 0;
}
