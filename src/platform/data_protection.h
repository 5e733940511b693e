#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

// Protects secrets at rest for the current user. Windows: DPAPI without UI.
// Linux: AES-256-GCM under a random per-user key kept with owner-only
// permissions outside the application data folder.
// Protected data starts with a fixed header, so older plain files can be told apart.
std::string protect_data(std::string_view plain);

// Throws SystemError with a readable message for tampered or foreign data.
std::string unprotect_data(std::string_view protected_data);

// True when the bytes start with the protection header.
bool is_protected_data(std::string_view data);

}  // namespace corvane::platform
