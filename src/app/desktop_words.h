#pragma once

#include <string_view>

namespace corvane::app::words {

// How the texts name the system around the program: the Windows build names
// Windows, the Linux build the desktop session it runs in.
#ifdef _WIN32
// "... when I sign in to {SIGN_IN_TARGET}"
inline constexpr std::string_view SIGN_IN_TARGET = "Windows";
// "{SYSTEM} startup", "{SYSTEM} sign-in start"
inline constexpr std::string_view SYSTEM = "Windows";
inline constexpr std::string_view NOTIFICATION_AREA = "the Windows notification area";
inline constexpr std::string_view INSTALLER = "the Windows installer";
inline constexpr std::string_view LOCAL_FOLDER = "Windows folder";
#else
inline constexpr std::string_view SIGN_IN_TARGET = "the desktop session";
inline constexpr std::string_view SYSTEM = "desktop session";
inline constexpr std::string_view NOTIFICATION_AREA = "the desktop's notification area";
inline constexpr std::string_view INSTALLER = "the installer";
inline constexpr std::string_view LOCAL_FOLDER = "local folder";
#endif

}  // namespace corvane::app::words
