#include <gtest/gtest.h>

#include <filesystem>

#include "platform/private_files.h"
#include "platform/system_error.h"
#include "windows_test_support.h"

namespace corvane::platform {
namespace {

TEST(PrivateFiles, CreatesFoldersAndNeverWritesOverAnExistingFile) {
    testing::TemporaryFolder folder;
    const std::string deep = testing::utf8((folder.path() / L"a" / L"b").wstring());
    create_private_folder(deep);
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / L"a" / L"b"));
    const std::string file = deep + "\\token.tmp";
    write_new_private_file(file, "secret");
    EXPECT_THROW(write_new_private_file(file, "other"), SystemError);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / L"a" / L"b" / L"token.tmp"), 6u);
    ensure_private_file(file);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / L"a" / L"b" / L"token.tmp"), 6u);
}

}  // namespace
}  // namespace corvane::platform
