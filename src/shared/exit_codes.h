#pragma once

// Process exit codes shared by Corvane and CorvaneLauncher. Plain C++ so the
// launcher (which has no Qt) can include it.
namespace corvane {

inline constexpr int APP_EXIT_OK = 0;
inline constexpr int APP_EXIT_FOR_UPDATE = 23;
// Only the main program uses these two.
inline constexpr int APP_EXIT_INSTANCE_FAILED = 1;
inline constexpr int APP_EXIT_BAD_ARGUMENTS = 2;

}  // namespace corvane
