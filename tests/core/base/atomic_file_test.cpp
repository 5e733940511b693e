#include "core/base/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/utf8_path.h"
#include "support/files.h"
#include "support/small_file_system.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::size_t entries_in(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingElse) {
    testing::TemporaryFolder folder;
    const std::string path = folder / "settings.json";
    write_file(path, "old");
    AtomicFile file(path);
    file.write("new ");
    file.write("content");
    EXPECT_EQ(read_file(path), "old");  // nothing visible before the commit
    file.commit();
    EXPECT_EQ(read_file(path), "new content");
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

TEST(AtomicFile, DroppedWithoutCommitLeavesTheOldFile) {
    testing::TemporaryFolder folder;
    const std::string path = folder / "token.json";
    write_file(path, "old");
    {
        AtomicFile file(path);
        file.write("half");
    }
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

#ifndef _WIN32
TEST(AtomicFile, OwnerOnlyFilesAreReadableByTheUserAlone) {
    testing::TemporaryFolder folder;
    const std::string path = folder / "token.json";
    write_file_atomically(path, "secret", AtomicFile::Access::OwnerOnly);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(AtomicFile, AnInjectedFullDiskKeepsTheOldFile) {
    testing::TemporaryFolder folder;
    const std::string path = folder / "settings.json";
    write_file(path, "old content");
    set_atomic_write_failure_after_bytes_for_tests(3);
    try {
        write_file_atomically(path, "new content");
        ADD_FAILURE() << "the write did not fail";
    } catch (const FileWriteError& error) {
        EXPECT_EQ(error.reason(), "No space left on device");
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    set_atomic_write_failure_after_bytes_for_tests(std::nullopt);
    EXPECT_EQ(read_file(path), "old content");
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

// A real full file system: small writes fail only when the buffer is
// flushed, large ones at once; both must keep the old file.
TEST(AtomicFile, AFullFileSystemKeepsTheOldFileForSmallAndLargeWrites) {
    CORVANE_SMALL_FILE_SYSTEM_OR_SKIP(disk, 256 * 1024);
    const std::string path = platform::path_to_utf8(disk->path() / "settings.json");
    write_file(path, "old content");
    disk->fill();
    for (const std::size_t size : {std::size_t{40}, std::size_t{600 * 1024}}) {
        SCOPED_TRACE(size);
        try {
            write_file_atomically(path, std::string(size, 'n'));
            ADD_FAILURE() << "the write did not fail";
        } catch (const FileWriteError& error) {
            EXPECT_EQ(error.reason(), "No space left on device");
        }
        EXPECT_EQ(read_file(path), "old content");
        EXPECT_EQ(entries_in(disk->path()), 2u);  // the file and the filler
    }
    disk->make_room();
    write_file_atomically(path, "new content");
    EXPECT_EQ(read_file(path), "new content");
}

}  // namespace
}  // namespace corvane
