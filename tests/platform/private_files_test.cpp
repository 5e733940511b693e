/*
 * Drives the private-file functions against a real file system and checks the permission bits and
 * content they leave behind. The fixture clears the process umask before each test and restores it
 * afterwards, so the bits seen are those the functions set. Each test works in the fixture's
 * temporary folder, loosens a mode with chmod where it needs to, and reads the result back through
 * mode_of.
 */
#include "platform/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "support/files.h"

namespace corvane::platform {
namespace {

using testing::TemporaryFolder;

unsigned mode_of(const std::string& path) {
    struct stat info {};
    // lstat reports on a link itself, not on its target. 0xFFFF lies outside the 07777 mask, so a
    // failed lookup cannot equal a real mode.
    if (lstat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 07777;
}

// With no umask at all, a mode left to the defaults would show as 0666 or 0777.
class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override { saved_umask_ = umask(0); }
    void TearDown() override { umask(saved_umask_); }
    TemporaryFolder folder;

private:
    mode_t saved_umask_ = 0;
};

TEST_F(PrivateFilesTest, FoldersAreCreatedPrivateAndExistingOnesTightened) {
    const std::string deep = folder / "a/b/c";
    create_private_folder(deep);
    // Parents made on the way must be private too, not just the last folder.
    for (const char* part : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(folder / part), 0700u) << part;

    chmod(deep.c_str(), 0755);
    create_private_folder(deep);
    EXPECT_EQ(mode_of(deep), 0700u);
    // An existing parent is not this function's to change.
    chmod((folder / "a").c_str(), 0755);
    create_private_folder(deep);
    EXPECT_EQ(mode_of(folder / "a"), 0755u);

    testing::write_file(folder / "file", "x");
    EXPECT_THROW(create_private_folder(folder / "file"), SystemError);
}

TEST_F(PrivateFilesTest, RestrictingKeepsTheOwnersBitsAndLeavesLinksAlone) {
    const std::string file = folder / "file";
    testing::write_file(file, "x");
    chmod(file.c_str(), 0644);
    EXPECT_TRUE(restrict_to_owner(file));
    EXPECT_EQ(mode_of(file), 0600u);
    chmod(file.c_str(), 0444);
    // Bits are removed, not set: 0444 becomes 0400, so a read-only file does not gain owner write
    // on the way.
    EXPECT_TRUE(restrict_to_owner(file));
    EXPECT_EQ(mode_of(file), 0400u);

    const std::string outside = folder / "outside";
    testing::write_file(outside, "x");
    chmod(outside.c_str(), 0644);
    const std::string link = folder / "link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    // A chmod that followed the link would turn the target's 0644 into 0600.
    EXPECT_TRUE(restrict_to_owner(link));
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_TRUE(restrict_to_owner(folder / "missing"));
}

TEST_F(PrivateFilesTest, EnsuredFilesArePrivateAndKeepTheirContent) {
    const std::string file = folder / "data";
    ensure_private_file(file);
    EXPECT_EQ(mode_of(file), 0600u);
    testing::write_file(file, "kept");
    chmod(file.c_str(), 0664);
    ensure_private_file(file);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(testing::read_file(file), "kept");
}

TEST_F(PrivateFilesTest, NewPrivateFilesAreNeverWrittenThroughSomethingAlreadyThere) {
    const std::string file = folder / "new";
    write_new_private_file(file, "secret");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(testing::read_file(file), "secret");
    EXPECT_THROW(write_new_private_file(file, "other"), SystemError);
    EXPECT_EQ(testing::read_file(file), "secret");

    // A link planted at the name must not lead the write elsewhere.
    const std::string target = folder / "target";
    const std::string link = folder / "planted";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The link dangles, so an open that followed it would create the target.
    EXPECT_THROW(write_new_private_file(link, "secret"), SystemError);
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace corvane::platform
