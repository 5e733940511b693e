#include "core/base/secret_redaction.h"

namespace corvane {

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.size() < 6) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "[hidden]");
        }
    }
    return text;
}

}  // namespace corvane
