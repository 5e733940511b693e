#include "core/base/file_stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The stamp read in one query must equal the one earlier versions read
// through the standard library, or every recorded file would look changed.
TEST(FileStamp, AFileGivesItsSizeAndTheTimeTheStandardLibraryGives) {
    testing::TemporaryFolder folder;
    const fs::path file = folder / "a.txt";
    testing::write_file(file, "12345");
    const auto set = fs::file_time_type::clock::now() - std::chrono::hours(30) +
                     std::chrono::nanoseconds(123456789);
    fs::last_write_time(file, set);
    const auto stamp = read_file_stamp(file);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 5);
    EXPECT_EQ(stamp->modified_time, modified_seconds(fs::last_write_time(file)));
}

TEST(FileStamp, WhatIsNoRegularFileHasNone) {
    testing::TemporaryFolder folder;
    testing::write_file(folder / "file", "x");
    fs::create_directories(folder.path() / "folder");
    for (const std::string name : {"missing", "folder", "file/under"}) {
        EXPECT_FALSE(read_file_stamp(folder.path() / name)) << name;
    }
}

#ifndef _WIN32
TEST(FileStamp, LinksAreFollowedAndThoseLeadingNowhereHaveNone) {
    testing::TemporaryFolder folder;
    testing::write_file(folder / "target", "abc");
    fs::create_symlink(folder.path() / "target", folder.path() / "link");
    fs::create_symlink(folder.path() / "gone", folder.path() / "dangling");
    fs::create_symlink(folder.path() / "loop", folder.path() / "loop");
    const auto stamp = read_file_stamp(folder.path() / "link");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, *read_file_stamp(folder.path() / "target"));
    EXPECT_EQ(stamp->size, 3);
    EXPECT_FALSE(read_file_stamp(folder.path() / "dangling"));
    EXPECT_FALSE(read_file_stamp(folder.path() / "loop"));
}

TEST(FileStamp, ANameTooLongIsAnErrorThatSaysSo) {
    testing::TemporaryFolder folder;
    try {
        read_file_stamp(folder.path() / std::string(300, 'n'));
        FAIL() << "no error";
    } catch (const FileReadError& error) {
        EXPECT_TRUE(error.too_long()) << error.what();
    }
}
#endif

}  // namespace
}  // namespace corvane
