/*
 * Exercises the saving and loading of Google credentials through write_token_file and
 * read_token_file, and the time-dependent checks on Credentials. The file tests share a fixture
 * that gives each test a scratch directory and points XDG_DATA_HOME inside it. Most of them save
 * or plant a file, read it back and compare fields, while the failure cases also check that the
 * file on disk keeps its bytes. The expiry test needs no files and passes its own clock value.
 */
#include "core/google/token_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/data_protection.h"
#include "platform/environment.h"
#include "support/files.h"
#include "support/small_file_system.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::read_file;
using testing::write_file;

class TokenStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() / ("token-store-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        // Read before the overwrite below, since TearDown needs the earlier value. The optional
        // lets an unset variable be told apart from an empty one.
        saved_data_home_ = platform::get_environment_variable("XDG_DATA_HOME");
        platform::set_environment_variable("XDG_DATA_HOME", (dir_ / "keys").string());
    }
    void TearDown() override {
        // The environment belongs to the whole process, so without this step later tests would
        // inherit a path into a deleted directory.
        platform::set_environment_variable("XDG_DATA_HOME", saved_data_home_);
        fs::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::optional<std::string> saved_data_home_;
};

// Fills every field the round trip compares. The expiry has six fractional digits, so a writer or
// reader that cut it to whole seconds would fail the comparison.
Credentials sample() {
    Credentials c;
    c.token = "ya29.access";
    c.refresh_token = "1//refresh";
    c.client_id = "123456-abc.apps.googleusercontent.com";
    c.client_secret = "secret";
    c.scopes = {"https://www.googleapis.com/auth/drive.file"};
    c.token_uri = "https://oauth2.googleapis.com/token";
    c.expiry = *parse_iso_time("2030-03-01T10:20:30.123456Z");
    return c;
}

TEST_F(TokenStore, WritesProtectedAuthorizedUserJsonAndReadsItBack) {
    const std::string file = path("tokens/account-1.json");  // folder is created
    write_token_file(file, sample());

    std::string bytes = read_file(file);
    EXPECT_TRUE(platform::is_protected_data(bytes));
    EXPECT_EQ(bytes.find("ya29.access"), std::string::npos);
    EXPECT_EQ(bytes.find("1//refresh"), std::string::npos);

    // Parsing the JSON without read_token_file pins the key names on disk. A key renamed in both
    // writer and reader would still pass the round trip further down.
    auto json = nlohmann::json::parse(platform::unprotect_data(bytes));
    EXPECT_EQ(json["type"], "authorized_user");
    EXPECT_EQ(json["token"], "ya29.access");
    EXPECT_EQ(json["refresh_token"], "1//refresh");
    EXPECT_EQ(json["client_id"], "123456-abc.apps.googleusercontent.com");
    EXPECT_EQ(json["client_secret"], "secret");
    EXPECT_EQ(json["token_uri"], "https://oauth2.googleapis.com/token");
    EXPECT_EQ(json["expiry"], "2030-03-01T10:20:30.123456Z");
    EXPECT_EQ(json["scopes"],
              nlohmann::json::array({"https://www.googleapis.com/auth/drive.file"}));

    Credentials back = read_token_file(file);
    EXPECT_EQ(back.token, sample().token);
    EXPECT_EQ(back.refresh_token, sample().refresh_token);
    EXPECT_EQ(back.client_id, sample().client_id);
    EXPECT_EQ(back.client_secret, sample().client_secret);
    EXPECT_EQ(back.scopes, sample().scopes);
    EXPECT_EQ(back.expiry, sample().expiry);

    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir_ / "tokens")) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(TokenStore, ReadsPlainFilesOfOlderInstallsWithEitherScopeForm) {
    // Here scopes is one string split at the space, so "a b" must give two entries; the array form
    // is covered by the round trip above.
    write_file(path("plain.json"),
               R"({"token":"t","refresh_token":"r","client_id":"1-x","client_secret":"s",)"
               R"("scopes":"a b","expiry":"2030-01-01T00:00:00Z"})");
    Credentials c = read_token_file(path("plain.json"));
    EXPECT_EQ(c.token, "t");
    EXPECT_EQ(c.scopes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.expiry, *parse_iso_time("2030-01-01T00:00:00Z"));

    // With client_id alone the file still loads, and the absent fields come back empty instead of
    // raising an error.
    write_file(path("noscopes.json"), R"({"client_id":"1-x"})");
    Credentials bare = read_token_file(path("noscopes.json"));
    EXPECT_TRUE(bare.scopes.empty());
    EXPECT_FALSE(bare.token);
    EXPECT_FALSE(bare.expiry);
}

TEST_F(TokenStore, DamagedFilesGiveReadableErrorsAndStay) {
    std::string protected_garbage = platform::protect_data("{}");
    // XOR with a nonzero value changes the byte whatever it held before.
    protected_garbage.back() ^= 0x55;  // tampered
    const std::pair<const char*, std::string> cases[] = {
        {"truncated.json", R"({"client_id":"1-x",)"},
        {"array.json", "[1,2]"},
        {"noclient.json", R"({"token":"t"})"},
        {"badexpiry.json", R"({"client_id":"1-x","expiry":"tomorrow"})"},
        {"tampered.json", protected_garbage},
    };
    for (const auto& [name, content] : cases) {
        write_file(path(name), content);
        // A try block is used because the message matters as well as the type. ADD_FAILURE does
        // not end the test, so the remaining rows still run.
        try {
            read_token_file(path(name));
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what())
                            .starts_with("The saved Google sign-in could not be read: "))
                << error.what();
        }
        // A failed read must neither delete nor rewrite the file.
        EXPECT_EQ(read_file(path(name)), content) << name;
    }
    EXPECT_THROW(read_token_file(path("missing.json")), std::runtime_error);
}

TEST_F(TokenStore, ReplacingKeepsOnlyTheNewContent) {
    write_token_file(path("t.json"), sample());
    Credentials other = sample();
    other.token = "second";
    // Were the writer to merge into the existing file, the first save's refresh token would
    // survive and show up below.
    other.refresh_token.reset();
    write_token_file(path("t.json"), other);
    Credentials back = read_token_file(path("t.json"));
    EXPECT_EQ(back.token, "second");
    EXPECT_FALSE(back.refresh_token);
}

// The cutoff lies somewhere between the two probes: two minutes ahead is still good, 30 seconds
// ahead is already expired.
TEST(CredentialsExpiry, AboutAMinuteBeforeExpiryCountsAsExpired) {
    const UtcTime now = *parse_iso_time("2030-01-01T12:00:00Z");
    Credentials c;
    c.token = "t";
    // No expiry recorded: no time has passed, so the token is still good.
    EXPECT_FALSE(c.expired(now));
    EXPECT_TRUE(c.valid(now));
    c.expiry = now + std::chrono::microseconds(2min);
    EXPECT_FALSE(c.expired(now));
    EXPECT_TRUE(c.valid(now));
    c.expiry = now + std::chrono::microseconds(30s);
    EXPECT_TRUE(c.expired(now));
    EXPECT_FALSE(c.valid(now));
    // Moves the expiry back to a good value, so only the missing token can make valid() false.
    c.expiry = now + std::chrono::microseconds(2min);
    c.token.reset();
    EXPECT_FALSE(c.valid(now));
}

TEST_F(TokenStore, AFullDiskKeepsTheSavedSignInAndSaysWhy) {
    CORVANE_SMALL_FILE_SYSTEM_OR_SKIP(disk, 256 * 1024);
    const std::string file = (disk->path() / "tokens" / "account-1.json").string();
    // This save must come before fill(), as it creates the content that the failed second save has
    // to preserve.
    write_token_file(file, sample());
    const std::string saved = read_file(file);
    disk->fill();
    Credentials renewed = sample();
    renewed.token = "ya29.renewed";
    try {
        write_token_file(file, renewed);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // The whole message is compared, so path, wording and system reason are all fixed here.
        EXPECT_EQ(std::string(error.what()), "The Google sign-in could not be saved to " + file +
                                                 ": No space left on device.");
    }
    // Equal bytes show that the failed save did not truncate or partly overwrite the old file.
    EXPECT_EQ(read_file(file), saved);
    EXPECT_EQ(*read_token_file(file).token, "ya29.access");
    // A default-constructed directory_iterator is the end marker, so the distance is the number of
    // entries. One means the failed save left no partial file behind.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(disk->path() / "tokens"), fs::directory_iterator()),
        1);
}

}  // namespace
}  // namespace corvane
