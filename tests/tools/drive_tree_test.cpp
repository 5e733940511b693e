/*
 * Tests the comparison between a local folder and a folder in the Drive emulator, which returns
 * one text per difference. The fixture builds the same two files on both sides, so the trees match
 * at first and each text a test sees comes from its own changes.
 */
#include "support/drive_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "google_emulator.h"
#include "support/files.h"

// The shared whole-tree check that the sync tests rely on.
namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class DriveTree : public ::testing::Test {
protected:
    void SetUp() override {
        google_.start();
        // Only this folder's id is passed to the comparison; its name does not appear in the
        // reported paths, which start below it.
        root_ = google_.add_folder("Backup");
        const std::string photos = google_.add_folder("photos", root_);
        google_.add_file("a.txt", "alpha", root_);
        google_.add_file("b.jpg", "beta", photos);
        photos_ = photos;
        testing::write_file(local_.at("a.txt"), "alpha");
        testing::write_file(local_.at("photos/b.jpg"), "beta");
    }

    std::vector<std::string> differences() {
        return testing::drive_tree_differences(local_.path(), google_, root_);
    }

    emulator::GoogleEmulator google_;
    testing::TemporaryFolder local_;
    std::string root_;
    std::string photos_;
};

TEST_F(DriveTree, SameFilesAndContentsMatch) {
    // Trashed items and empty local folders do not count.
    google_.update_item(google_.add_file("old.txt", "gone", root_), {{"trashed", true}});
    std::filesystem::create_directories(local_.at("empty"));
    EXPECT_THAT(differences(), IsEmpty());
}

// Each of the four changes causes exactly one expected text, and their order is left open.
TEST_F(DriveTree, EveryKindOfDifferenceIsNamed) {
    testing::write_file(local_.at("photos/b.jpg"), "changed");
    testing::write_file(local_.at("new/c.txt"), "gamma");
    google_.add_file("stray.txt", "x", photos_);
    // Drive allows several items of one name in a folder, so this adds a second a.txt beside the
    // first. It is reported although both have the local file's content.
    google_.add_file("a.txt", "alpha", root_);
    EXPECT_THAT(
        differences(),
        UnorderedElementsAre("2 items in Drive: a.txt", "content differs: photos/b.jpg",
                             "missing in Drive: new/c.txt", "only in Drive: photos/stray.txt"));
}

TEST_F(DriveTree, OnlyTheNamedFolderIsCompared) {
    // Added without a parent, this file lies outside photos_; a comparison of the whole Drive
    // would report it.
    google_.add_file("elsewhere.txt", "x");
    EXPECT_THAT(testing::drive_tree_differences(local_.at("photos"), google_, photos_),
                ElementsAre());
}

}  // namespace
}  // namespace corvane
