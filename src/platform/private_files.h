#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

// Files and folders that only the current user may open.
// Linux: folders 0700 and files 0600. Windows: the user's profile folders
// already keep other users out, so these only create and write.

// Creates `folder` and any missing parents (each made private) and makes
// `folder` itself private when it already exists. When `folder` is a link
// (Windows: a symbolic link or junction), only a target that is a folder of
// this user is accepted (Windows: owned by the user's SID, or by the owner the
// user's new files get), and on Linux it is made private. Throws SystemError.
void create_private_folder(const std::string& folder);

// Takes group and other permissions away from an existing file or folder of
// the current user. A missing path, a symbolic link and an entry of another
// owner are left alone. Returns false when the mode could not be changed.
bool restrict_to_owner(const std::string& path) noexcept;

// True when `path` is a folder or file of the current user and not a link
// (Linux), or not a link or junction (Windows, whose profile folders are the
// user's own). False when it cannot be read.
bool owned_by_current_user(const std::string& path) noexcept;

// Creates the file private when it is missing (it stays empty) and restricts
// it when it exists; never follows a symbolic link. Throws SystemError.
void ensure_private_file(const std::string& path);

// Appends `data` to the file, creating it private when it is missing, through
// one descriptor opened without following a link: a link (Linux) or a reparse
// point (Windows) at `path`, or a file of another user, is refused and nothing
// is written. Throws SystemError.
void append_private_file(const std::string& path, std::string_view data);

// Writes `data` into a new file that is private from the moment it exists;
// fails when anything, a link included, is already at `path`. The data is
// flushed to disk before this returns. Throws SystemError.
void write_new_private_file(const std::string& path, std::string_view data);

}  // namespace corvane::platform
