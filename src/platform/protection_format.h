#pragma once

// Internal: the layout shared by both data protection schemes.
//   8 bytes  "CVPROT1\0"
//   1 byte   scheme (1: AES-256-GCM with the per-user key file, 2: DPAPI)
//   payload  scheme 1: 12-byte nonce, ciphertext, 16-byte tag
//            scheme 2: the DPAPI blob

#include <string_view>

#include "platform/system_error.h"

namespace corvane::platform::detail {

inline constexpr std::string_view PROTECTION_MAGIC{"CVPROT1\0", 8};
inline constexpr std::size_t PROTECTION_HEADER_SIZE = 9;
inline constexpr char SCHEME_KEY_FILE_AES_GCM = 1;
inline constexpr char SCHEME_DPAPI = 2;

// The bytes after the header; SystemError for foreign data or another scheme.
std::string_view protected_payload(std::string_view data, char scheme);

}  // namespace corvane::platform::detail
