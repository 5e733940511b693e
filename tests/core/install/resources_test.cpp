/*
 * Checks that a development run finds its assets in the source tree, that asset paths are joined
 * from their segments, and that the website host agrees with the website URL.
 */
#include "core/install/resources.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/install/meta.h"
#include "platform/utf8_path.h"

namespace corvane {
namespace {

TEST(Resources, DevelopmentRunFindsAssetsInTheSourceTree) {
    // In a packaged build the assets need not lie in the source tree, so the checks below would
    // not apply.
    if constexpr (meta::IS_PACKAGED_BUILD) GTEST_SKIP() << "packaged build";
    EXPECT_EQ(resources::app_root(), meta::SOURCE_ROOT);
    const auto icon = platform::path_from_utf8(resources::asset_path({"app-icon.png"}));
    EXPECT_EQ(icon, platform::path_from_utf8(meta::SOURCE_ROOT) / "assets" / "app-icon.png");
    EXPECT_TRUE(std::filesystem::is_regular_file(icon));
}

TEST(Resources, AssetPathJoinsEverySegment) {
    const auto root = platform::path_from_utf8(resources::app_root());
    // An empty list of segments gives the assets folder itself.
    EXPECT_EQ(platform::path_from_utf8(resources::asset_path({})), root / "assets");
    EXPECT_EQ(platform::path_from_utf8(resources::asset_path({"a", "b.json"})),
              root / "assets" / "a" / "b.json");
}

TEST(Meta, WebsiteHostIsTheBareHost) {
    const std::string_view host = meta::website_host();
    EXPECT_FALSE(host.empty());
    // Rules out a scheme or port, a path, and a user name in the host.
    EXPECT_EQ(host.find_first_of(":/@"), std::string_view::npos);
    EXPECT_EQ(std::string("https://") + std::string(host), meta::WEBSITE_URL)
        << "WEBSITE_URL is the site's root without a path";
}

}  // namespace
}  // namespace corvane
