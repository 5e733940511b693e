#pragma once

#include <filesystem>

// The installed shape both programs rely on: one install folder holding the
// folder of the main program and, beside it, the folder of the launcher.
// Sign-in start finds the launcher by it, the launcher the main program. The
// rule works on the path as given; each caller resolves links first where it
// must. Plain C++ so the launcher (which has no Qt) can include it.
namespace corvane::install_layout {

inline constexpr char PROGRAM_FOLDER[] = "Corvane";
inline constexpr char LAUNCHER_FOLDER[] = "CorvaneLauncher";
#ifdef _WIN32
inline constexpr char PROGRAM_FILE[] = "Corvane.exe";
inline constexpr char LAUNCHER_FILE[] = "CorvaneLauncher.exe";
#else
inline constexpr char PROGRAM_FILE[] = "Corvane";
inline constexpr char LAUNCHER_FILE[] = "CorvaneLauncher";
#endif

// The main program for the launcher at `launcher`: the parent of the
// launcher's folder, then PROGRAM_FOLDER and PROGRAM_FILE.
inline std::filesystem::path main_program_beside(const std::filesystem::path& launcher) {
    return launcher.parent_path().parent_path() / PROGRAM_FOLDER / PROGRAM_FILE;
}

// The mirror image: the launcher for the main program at `main_program`.
inline std::filesystem::path launcher_beside(const std::filesystem::path& main_program) {
    return main_program.parent_path().parent_path() / LAUNCHER_FOLDER / LAUNCHER_FILE;
}

}  // namespace corvane::install_layout
