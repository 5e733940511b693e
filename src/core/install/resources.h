#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::resources {

// The folder that holds the assets folder: the running executable's folder
// (links resolved) in the packaged build, the source tree's root in a
// development run.
std::string app_root();

// app_root(), then "assets", then the segments. Existence is not checked.
std::string asset_path(std::initializer_list<std::string_view> segments);

}  // namespace corvane::resources
