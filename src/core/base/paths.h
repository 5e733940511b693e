#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::paths {

// Local path rules come in two flavours: Windows rules (backslash, drive
// letters, letter case ignored) and POSIX rules. The program uses the native
// flavour; the other is there so each can be tested on any machine.
enum class Flavour { Windows, Posix };

constexpr Flavour native_flavour() {
#ifdef _WIN32
    return Flavour::Windows;
#else
    return Flavour::Posix;
#endif
}

// The normal form of a stored folder path, from the text alone: on Windows
// "/" becomes "\"; repeated separators and "." segments are removed and a
// trailing separator is dropped; ".." segments stay; a root keeps its
// separator ("C:\", "/").
std::string normal_form(std::string_view path, Flavour flavour = native_flavour());

// The comparison form: like the normal form, but each ".." is removed with
// the segment before it and, on Windows only, letters are lower-cased.
std::string comparison_form(std::string_view path, Flavour flavour = native_flavour());

// Equality: texts equal with "/" read as "\" (Windows) and empty and "."
// segments dropped; letter case ignored on Windows (full case folding).
bool same_path(std::string_view a, std::string_view b, Flavour flavour = native_flavour());

// True when `folder` equals `path` or is one of its ancestors.
bool contains(std::string_view folder, std::string_view path, Flavour flavour = native_flavour());

// Number of components; a drive with its root counts as one
// (C:\Data\Photos has depth 3, /home/a has depth 3 with "/" counted as one).
int depth(std::string_view path, Flavour flavour = native_flavour());

// The last segment of the normal form (empty for a root).
std::string last_segment(std::string_view path, Flavour flavour = native_flavour());

// The segments of the normal form below its root or drive, ".." kept
// ("C:\Data\..\x" gives Data, .., x; "/" gives none).
std::vector<std::string> segments(std::string_view path, Flavour flavour = native_flavour());

// The folder names of a Drive path: the pieces between "/" and "\", empty
// ones dropped, as views into `drive_path`.
std::vector<std::string_view> drive_path_segments(std::string_view drive_path);

// The native separator of the flavour.
constexpr char separator(Flavour flavour = native_flavour()) {
    return flavour == Flavour::Windows ? '\\' : '/';
}

}  // namespace corvane::paths
