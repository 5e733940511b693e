#include "core/base/secret_redaction.h"

#include <string_view>

namespace corvane {

namespace {

constexpr std::string_view HIDDEN = "[hidden]";

}  // namespace

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.size() < 6) continue;
        std::size_t at = text.find(secret);
        if (at == std::string::npos) continue;
        // One pass that never searches the replacement itself: a secret such
        // as "hidden" would otherwise be found in it again and again.
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        for (; at != std::string::npos; at = text.find(secret, from)) {
            out.append(text, from, at - from);
            out += HIDDEN;
            from = at + secret.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

}  // namespace corvane
