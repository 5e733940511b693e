/*
 * Recognises protected data by its leading magic bytes and checks the scheme character behind them
 * before handing out the payload.
 */
#include "platform/data_protection.h"

#include "platform/protection_format.h"

namespace corvane::platform {

bool is_protected_data(std::string_view data) {
    // The size must exceed the magic, so the scheme character that protected_payload reads next
    // exists.
    return data.size() > detail::PROTECTION_MAGIC.size() &&
           data.substr(0, detail::PROTECTION_MAGIC.size()) == detail::PROTECTION_MAGIC;
}

namespace detail {

std::string_view protected_payload(std::string_view data, char scheme) {
    if (!is_protected_data(data)) {
        throw SystemError(
            "The protected data could not be decrypted: it is not in the protected format.");
    }
    if (data[PROTECTION_MAGIC.size()] != scheme) {
        throw SystemError(
            "The protected data could not be decrypted: it was protected by another kind of "
            "system.");
    }
    // The result is a view into `data` and must not outlive its bytes.
    return data.substr(PROTECTION_HEADER_SIZE);
}

}  // namespace detail
}  // namespace corvane::platform
