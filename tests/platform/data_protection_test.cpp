/*
 * Checks sealing of byte strings with a key kept in a per-user file. The fixture points HOME,
 * XDG_DATA_HOME and APPDATA into a fresh temporary folder, so a test's first protect_data call
 * finds no key unless the test wrote one. Tests then alter the sealed bytes, the key file or its
 * permissions and look at what unprotect_data returns or throws. The layout they rely on is eight
 * magic bytes, one scheme byte, then nonce, cipher text and tag.
 */
#include "platform/data_protection.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "support/environment.h"
#include "support/files.h"

namespace corvane::platform {
namespace {

using testing::read_file;
using testing::ScopedVariable;
using ::testing::StartsWith;
using testing::TemporaryFolder;
using testing::write_file;

// The explicit length keeps the trailing NUL, which a view made from the bare literal would drop.
constexpr std::string_view MAGIC{"CVPROT1\0", 8};

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The reason after the prefix is left open. An exception of another type is not caught here and
// fails the test.
void expect_decrypt_error(std::string_view data, const std::string& label) {
    try {
        unprotect_data(data);
        ADD_FAILURE() << label << ": no error";
    } catch (const SystemError& error) {
        EXPECT_THAT(error.what(), StartsWith("The protected data could not be decrypted: "))
            << label;
    }
}

class DataProtectionTest : public ::testing::Test {
protected:
    // Must stay first: the members below need its path, and it outlives them on destruction.
    TemporaryFolder folder;
    ScopedVariable home{"HOME", folder / "home"};
    ScopedVariable data_home{"XDG_DATA_HOME", folder / "data"};
    ScopedVariable app_data{"APPDATA", folder / "appdata"};
    std::filesystem::path key_folder = folder.path() / "data" / "corvane-keys";
    std::filesystem::path key_file = key_folder / "protection.key";
};

TEST_F(DataProtectionTest, RoundTripsAnyBytesBehindTheHeader) {
    // The count of 11 is 3 + NUL + 6 + 0xFF; without it the text would end at the NUL.
    const std::string texts[] = {"", "secret", std::string("nul\0inside\xff", 11),
                                 std::string(1 << 20, 'x')};
    for (const std::string& plain : texts) {
        const std::string sealed = protect_data(plain);
        EXPECT_TRUE(is_protected_data(sealed));
        EXPECT_EQ(sealed.substr(0, 8), MAGIC);
        EXPECT_EQ(sealed[8], 1) << "scheme byte";
        // An empty string is found at position 0 of anything, so the check would fail for it.
        if (!plain.empty()) {
            EXPECT_EQ(sealed.find(plain), std::string::npos);
        }
        EXPECT_EQ(unprotect_data(sealed), plain);
    }
    // A fresh nonce each time.
    EXPECT_NE(protect_data("same"), protect_data("same"));
    EXPECT_FALSE(is_protected_data(R"({"token": "plain"})"));
    EXPECT_FALSE(is_protected_data(MAGIC)) << "a header without a scheme byte";
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndOutsideTheApplicationData) {
    protect_data("x");
    ASSERT_TRUE(std::filesystem::is_regular_file(key_file));
    EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_folder), 0700u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "appdata"));
    // Only the key: no temporary file is left beside it.
    const auto entries = std::distance(std::filesystem::directory_iterator(key_folder),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1);

    // Without XDG_DATA_HOME the key lives in the data folder under HOME.
    ScopedVariable no_data_home("XDG_DATA_HOME", std::nullopt);
    protect_data("x");
    EXPECT_TRUE(
        std::filesystem::exists(folder.path() / "home/.local/share/corvane-keys/protection.key"));
}

TEST_F(DataProtectionTest, KeyIsKeptAndLoosePermissionsAreTightened) {
    const std::string sealed = protect_data("kept");
    const std::string key = read_file(key_file);
    std::filesystem::permissions(key_folder, std::filesystem::perms(0755));
    std::filesystem::permissions(key_file, std::filesystem::perms(0644));
    // No protect_data call follows the loosening, so reading the key has to tighten the modes by
    // itself.
    EXPECT_EQ(unprotect_data(sealed), "kept");
    EXPECT_EQ(read_file(key_file), key);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_folder), 0700u);
}

TEST_F(DataProtectionTest, TamperedTruncatedOrForeignDataIsRefused) {
    const std::string sealed = protect_data("the refresh token");
    // Header scheme byte, nonce, cipher text and tag.
    for (const std::size_t at :
         {std::size_t{8}, std::size_t{12}, std::size_t{30}, sealed.size() - 1}) {
        std::string changed = sealed;
        // Flips one bit; at offset 8 this turns scheme 1 into 0.
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        expect_decrypt_error(changed, "byte " + std::to_string(at));
    }
    expect_decrypt_error(sealed.substr(0, 20), "truncated");
    expect_decrypt_error(sealed.substr(0, sealed.size() - 1), "tag cut");
    expect_decrypt_error(R"({"token": "plain"})", "plain file");
    std::string dpapi = sealed;
    // The rest stays intact, so the scheme byte alone must cause the refusal.
    dpapi[8] = 2;
    expect_decrypt_error(dpapi, "other scheme");
}

TEST_F(DataProtectionTest, AnotherKeyCannotDecrypt) {
    const std::string sealed = protect_data("secret");
    // This would fail to provoke an error if the key were kept in memory after its file is gone.
    std::filesystem::remove(key_file);
    protect_data("makes a new key");
    expect_decrypt_error(sealed, "new key");
}

TEST_F(DataProtectionTest, DamagedKeyFileIsAnErrorAndIsNotReplaced) {
    std::filesystem::create_directories(key_folder);
    write_file(key_file, "short");
    // Replacing the damaged file would end the chance of reading data sealed with the real key.
    EXPECT_THROW(protect_data("x"), SystemError);
    EXPECT_EQ(read_file(key_file), "short");
}

}  // namespace
}  // namespace corvane::platform
