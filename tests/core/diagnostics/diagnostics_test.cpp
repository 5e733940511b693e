#include "core/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QRegularExpression>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stop_token>

#include "core/base/paths.h"
#include "core/base/regex_replace.h"
#include "core/install/meta.h"
#include "platform/utf8_path.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/small_file_system.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::write_file;

struct RedactionCase {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const RedactionCase& value, std::ostream* out) {
    *out << value.name;
}

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(Redaction, ReplacesWhatThePatternsFind) {
    EXPECT_EQ(redact_activity_text(GetParam().input), GetParam().expected);
}

const std::string NBSP = "\u00a0";

INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        RedactionCase{"Empty", "", ""},
        RedactionCase{"SourceFolderLineKeepsOnlyItsPhraseAndTimeStamp",
                      "[2026-01-02 03:04:05] Added source folder for jane@example.com: "
                      "C:\\Data\\Invoices -> Clients/Acme",
                      "[2026-01-02 03:04:05] Added source folder for [redacted-activity-detail]"},
        RedactionCase{"RestoredConnectionLosesTheColonToo", "Restored Google connection: Jane Doe",
                      "Restored Google connection [redacted-activity-detail]"},
        RedactionCase{"PhraseRunningIntoALongerWordIsLeftAlone",
                      "Restored Google connections for 2 accounts",
                      "Restored Google connections for 2 accounts"},
        RedactionCase{"PhraseKeepsItsLetterCaseAndStopsAtTheLineEnd",
                      "removed google account Work\nSynced [Work]: a.txt\r\nSkipped temporary "
                      "Office lock file ~$budget.xlsx",
                      "removed google account [redacted-activity-detail]\nSynced [Work]: "
                      "a.txt\r\nSkipped temporary Office lock file [redacted-activity-detail]"},
        RedactionCase{"SyncedLineKeepsBracketsAndFileName",
                      "Synced [jane.doe@example.com]: report 2026.pdf",
                      "Synced [[redacted-email]]: report 2026.pdf"},
        RedactionCase{"PathWithSpacesRunsToAStopCharacter",
                      "Will retry [Work] C:\\Users\\Jane Doe\\My File.txt | busy",
                      "Will retry [Work] [redacted-local-path]| busy"},
        RedactionCase{"PathFollowedByArrowIsCutBeforeTheAngle", "Moved C:\\a\\b -> D:/c d",
                      "Moved [redacted-local-path]> [redacted-local-path]"},
        RedactionCase{"PathRightAfterANonAsciiLetter", "Dossier éC:\\Users\\Zoé\\x.txt",
                      "Dossier é[redacted-local-path]"},
        RedactionCase{"AddressRightBeforeANonAsciiLetter", "jane@example.comに送信しました",
                      "[redacted-email]に送信しました"},
        RedactionCase{"SecretNameRightAfterANonAsciiLetter", "clétoken=abc def",
                      "clé[redacted-secret] def"},
        RedactionCase{"NoBreakSpaceBeforeAnAddress", "to:" + NBSP + "jane@example.com",
                      "to:" + NBSP + "[redacted-email]"},
        RedactionCase{"NoBreakSpaceEndsAWebAddress", "see https://x.example/a?b=1" + NBSP + "now",
                      "see [redacted-url]" + NBSP + "now"},
        RedactionCase{"NoBreakSpaceAfterBearer", "Bearer" + NBSP + "ya29.abc-DEF",
                      "[redacted-credential]"},
        RedactionCase{"UpperCaseSchemeIsAWebAddressToo", "HTTPS://EXAMPLE.COM/a", "[redacted-url]"},
        RedactionCase{"WebAddressTakesAnAddressInsideIt",
                      "GET https://a.example/?u=jane@example.com>x", "GET [redacted-url]>x"},
        RedactionCase{"FileAddressInAnyCase", "open FILE:///C:/Users/x.txt now",
                      "open [redacted-local-path] now"},
        RedactionCase{"NetworkPathRunsToTheLineEnd", "copy \\\\server\\share\\a b.txt\nnext",
                      "copy [redacted-network-path]\nnext"},
        RedactionCase{"AuthorizationHeader", "header Authorization: Bearer abc.def/ghi= end",
                      "header [redacted-credential] end"},
        RedactionCase{"BearerOnItsOwn", "sent bearer xyz123 ok", "sent [redacted-credential] ok"},
        RedactionCase{"SecretWithEqualsSign", "refresh_token=1//0gAbC rest",
                      "[redacted-secret] rest"},
        RedactionCase{"QuotedSecretWithSpacesIsTakenWhole", "client_secret : \"a b c\" rest",
                      "[redacted-secret] rest"},
        RedactionCase{"ApiKeyWithSpaceInItsName", "api key: k-123", "[redacted-secret]"},
        RedactionCase{"PlainWordsStay", "Monitoring started for 2 folders.",
                      "Monitoring started for 2 folders."}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) {
        return std::string(info.param.name);
    });

// Lines that got through before: credentials without a name, secrets in
// JSON, other schemes, wider e-mail addresses and more kinds of paths.
INSTANTIATE_TEST_SUITE_P(
    Hostile, Redaction,
    ::testing::Values(
        RedactionCase{"BareAccessToken", "token ya29.a0AfH6SMBx-Yz_123 sent",
                      "token [redacted-credential] sent"},
        RedactionCase{"BareRefreshToken", "refresh 1//0gAbCdEfGhIj-kl_mn failed",
                      "refresh [redacted-credential] failed"},
        RedactionCase{"BearerWithAColon", "Bearer: ya29.a0AfH6SMBx", "[redacted-credential]"},
        RedactionCase{"ClientSecretWithoutEqualsSign", "client secret GOCSPX-AbCdEf_123",
                      "client secret [redacted-credential]"},
        RedactionCase{"ApiKeyWithoutEqualsSign", "api-key AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUv",
                      "api-key [redacted-credential]"},
        RedactionCase{"SignInCode", "code 4/0AX4XfWh-abcdefghijkl", "code [redacted-credential]"},
        RedactionCase{"SignedToken", "id eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-bmF_0 ok",
                      "id [redacted-credential] ok"},
        RedactionCase{"JsonSecret", R"(body {"access_token": "opaque value", "expires_in": 3599})",
                      R"(body {[redacted-secret], "expires_in": 3599})"},
        RedactionCase{"JsonSecretOfAKnownShape", R"({"access_token":"ya29.abc"})",
                      "{[redacted-secret]}"},
        RedactionCase{"DictionarySecret", "{'refresh_token': 'a b\\' c', 'x': 1}",
                      "{[redacted-secret], 'x': 1}"},
        RedactionCase{"SingleQuotedSecretWithSpaces", "password = 'p a s s' end",
                      "[redacted-secret] end"},
        RedactionCase{"OtherScheme", "copy smb://nas.local/share/Jane/a.txt",
                      "copy [redacted-url]"},
        RedactionCase{"UserInAnFtpAddress", "get ftp://bob:hunter2@files.example/x ok",
                      "get [redacted-url] ok"},
        RedactionCase{"AddressBeyondAscii", "to jöhn@exämple.de, cc 山田@例え.jp.",
                      "to [redacted-email], cc [redacted-email]."},
        RedactionCase{"QuotedName", R"(to "john doe"@example.com now)", "to [redacted-email] now"},
        RedactionCase{"HostWithoutADot", "from jane@localhost", "from [redacted-email]"},
        RedactionCase{"AddressLiteral", "admin@[10.0.0.1] and root@[IPv6:2001:db8::1]",
                      "[redacted-email] and [redacted-email]"},
        RedactionCase{"AddressAfterAnotherAndADash", "a@b.com-jane@x.com",
                      "[redacted-email]-[redacted-email]"},
        RedactionCase{"ForwardSlashNetworkPath", "open //server/share/Jane/a.txt",
                      "open [redacted-network-path]"},
        RedactionCase{"HomeFolderPaths", "~/Documents/Jane.txt and ~jane/notes",
                      "[redacted-local-path]"},
        RedactionCase{"RelativePaths", "see ./private/jane.txt", "see [redacted-local-path]"},
        RedactionCase{"ParentPath", "in ..\\Jane\\a.txt", "in [redacted-local-path]"},
        RedactionCase{"PathAfterAColon", "error:/home/jane/x", "error:[redacted-local-path]"},
        RedactionCase{"DriveRightAfterALetter", "xC:\\Users\\Jane\\a.txt",
                      "x[redacted-local-path]"},
        RedactionCase{"DriveRightAfterAnUnderscore", "_D:\\data\\x", "_[redacted-local-path]"},
        RedactionCase{"SecretNameWithoutAValue", "refresh_token=", "refresh_token="},
        RedactionCase{"SecretNameAtTheLineEnd", "access_token=\n[2026-03-04 10:00:00] next",
                      "access_token=\n[2026-03-04 10:00:00] next"},
        RedactionCase{"QuotedSecretIsNotLookedForOnTheNextLine",
                      "secret=\"a\n[2026-03-04 10:00:00] b\" c",
                      "[redacted-secret]\n[2026-03-04 10:00:00] b\" c"},
        RedactionCase{"BearerAtTheLineEnd", "Authorization: Bearer\nya29.abc",
                      "Authorization: Bearer\n[redacted-credential]"}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) {
        return std::string(info.param.name);
    });

// What a line gives does not depend on the lines around it: no rule reads
// past a line end, whatever the line holds.
TEST_P(Redaction, StopsAtEveryLineEnd) {
    const std::string& input = GetParam().input;
    const std::string other = "[2026-03-04 10:00:00] Synced 3 files.";
    const std::string alone = redact_activity_text(input);
    for (const std::string line_end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(::testing::PrintToString(line_end));
        EXPECT_EQ(redact_activity_text(input + line_end + other), alone + line_end + other);
        EXPECT_EQ(redact_activity_text(other + line_end + input), other + line_end + alone);
        EXPECT_EQ(redact_activity_text(input + line_end + input), alone + line_end + alone);
    }
}

// Runs that once made the search quadratic (each line a few hundred
// kilobytes, a megabyte in all), each followed by an address that must still
// go. A hang here is what the test guards against.
TEST(Redaction, AMegabyteOfHostileRunsIsSearchedWhole) {
    const auto repeat = [](std::string_view unit, std::size_t bytes) {
        std::string run;
        while (run.size() < bytes) run += unit;
        return run;
    };
    const std::string runs[] = {
        repeat("a.", 200'000),  repeat("a-", 200'000),       repeat("token", 150'000),
        repeat("\"a", 100'000), "1" + repeat("-a", 160'000), "authorization" + repeat(" ", 100'000),
        repeat("~a", 50'000),   repeat("a..", 50'000),
    };
    std::string log, expected;
    for (const std::string& run : runs) {
        log += "[2026-03-04 10:00:00] " + run + " jane@example.com\n";
        expected += "[2026-03-04 10:00:00] " + run + " [redacted-email]\n";
    }
    ASSERT_GT(log.size(), 1'000'000u);
    EXPECT_TRUE(redact_activity_text(log) == expected);
}

TEST(Redaction, PosixPathsAreLocalPathsOnAPosixSystem) {
    if constexpr (paths::native_flavour() != paths::Flavour::Posix) GTEST_SKIP() << "Windows";
    const std::pair<std::string, std::string> cases[] = {
        {"Will retry [Work] /home/jane/My Files/a.txt: busy",
         "Will retry [Work] [redacted-local-path]"},
        {"Moved /home/a -> Clients/Acme", "Moved [redacted-local-path]> Clients/Acme"},
        {"Synced [Work]: a.txt on 2026/03/04, 3 / 4 done",
         "Synced [Work]: a.txt on 2026/03/04, 3 / 4 done"},
        {"Added source folder for Work: /srv/x -> Acme",
         "Added source folder for [redacted-activity-detail]"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redact_activity_text(input), expected);
}

TEST(RegexReplace, AnEngineErrorIsAnErrorNotAPartialResult) {
    // Catastrophic backtracking: the engine's match limit ends the search.
    const QRegularExpression pattern(QStringLiteral("(?:a+)+$"));
    const QString text = QString(40, u'a') + u'!';
    EXPECT_THROW(replace_every_match(text, pattern, [](const auto&) { return QString(); }),
                 RegexError);
    const QRegularExpression broken(QStringLiteral("(unclosed"));
    EXPECT_THROW(replace_every_match(text, broken, [](const auto&) { return QString(); }),
                 RegexError);
}

TEST(RegexReplace, EmptyMatchesMoveOnByWholeCharacters) {
    const QRegularExpression pattern(QStringLiteral("x*"));
    const QString text = QStringLiteral("a\U0001F600x");
    EXPECT_EQ(replace_every_match(text, pattern, [](const auto&) { return QStringLiteral("-"); }),
              QStringLiteral("-a-\U0001F600--"));
}

struct ZipEntry {
    std::string name;
    zip_uint16_t method = 0;
    std::time_t mtime = 0;
    std::string data;
};

// Read from the bytes, so no file name has to pass through libzip's narrow
// path on Windows.
std::vector<ZipEntry> read_zip(const fs::path& path) {
    const std::string bytes = read_file(path);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive =
        source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (!archive) {
        ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
        zip_error_fini(&error);
        if (source) zip_source_free(source);
        return {};
    }
    zip_error_fini(&error);
    std::vector<ZipEntry> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_index(archive, index, 0, &stat);
        ZipEntry entry{stat.name, stat.comp_method, stat.mtime, std::string(stat.size, '\0')};
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        EXPECT_EQ(zip_fread(file, entry.data.data(), stat.size),
                  static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        entries.push_back(std::move(entry));
    }
    zip_close(archive);
    return entries;
}

unsigned little_endian(const std::string& bytes, std::size_t at, int size) {
    unsigned value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
}

// Bits 1 and 2 of each central directory record's flags: the Deflate level
// class (0 normal, 1 maximum, 2 fast, 3 super fast).
std::vector<unsigned> deflate_level_classes(const std::string& zip) {
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) return {};
    std::vector<unsigned> classes;
    std::size_t at = little_endian(zip, end + 16, 4);
    for (unsigned i = 0, count = little_endian(zip, end + 10, 2); i < count; ++i) {
        classes.push_back(little_endian(zip, at + 8, 2) >> 1 & 3);
        at += 46 + little_endian(zip, at + 28, 2) + little_endian(zip, at + 30, 2) +
              little_endian(zip, at + 32, 2);
    }
    return classes;
}

// 2026-03-04T05:06:07.890Z
const system_clock::time_point FIXED_TIME =
    sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{890};

class SupportBundle : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() /
                ("corvane-bundle-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_);
        // A zone away from UTC, so a stamp written in UTC would not read back as the same time.
        zone_.emplace("TZ", "XYZ-5:30");
        reread_time_zone();
    }
    void TearDown() override {
        zone_.reset();
        reread_time_zone();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string bundle(const fs::path& destination, const ActivityLogs& logs,
                       const DiagnosticSections& sections = diagnostic_sections({})) {
        return create_support_bundle(platform::path_to_utf8(destination), sections, logs, "",
                                     [] { return FIXED_TIME; });
    }

    static void reread_time_zone() {
#ifdef _WIN32
        _tzset();
#else
        tzset();
#endif
    }

    fs::path root_;
    std::optional<testing::ScopedVariable> zone_;
};

TEST_F(SupportBundle, HoldsTheEntriesInOrderDeflatedAndStampedWithLocalTime) {
    const fs::path destination = root_ / "new" / "folder" / "bundle.zip";
    const ActivityLogs logs{{"C:\\Users\\Jane\\AppData\\Corvane\\activity.log", "one\r\ntwo\r\n"},
                            {"", "unnamed"},
                            {"activity-previous.log", "old \t\n\n"}};
    EXPECT_EQ(bundle(destination, logs), platform::path_to_utf8(destination));

    const auto entries = read_zip(destination);
    ASSERT_EQ(entries.size(), 5u);
    // A second log of the same last name keeps its own entry.
    const char* names[] = {"README.txt", "diagnostics.json", "logs/activity.log",
                           "logs/activity (2).log", "logs/activity-previous.log"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
        // Whole seconds, local time: DOS stamps keep even seconds.
        EXPECT_EQ(entries[i].mtime, system_clock::to_time_t(FIXED_TIME) - 1);
    }
    EXPECT_EQ(deflate_level_classes(read_file(destination)), std::vector<unsigned>(5, 0))
        << "Deflate at the normal level";
    EXPECT_EQ(entries[2].data, "one\ntwo\n");
    EXPECT_EQ(entries[3].data, "unnamed\n");
    EXPECT_EQ(entries[4].data, "old\n");

    const std::string& readme = entries[0].data;
    EXPECT_EQ(readme.rfind("Corvane support bundle\n\n", 0), 0u);
    EXPECT_EQ(readme.back(), '\n');
    // Every marker the logs can hold is explained, and what stays is named.
    for (const char* marker :
         {"[redacted-url]", "[redacted-email]", "[redacted-credential]", "[redacted-local-path]",
          "[redacted-network-path]", "[redacted-secret]", "[redacted-activity-detail]"}) {
        EXPECT_NE(readme.find(std::string("\n- ") + marker + ": "), std::string::npos) << marker;
    }
    EXPECT_NE(readme.find("the file names of synced files"), std::string::npos);
}

TEST_F(SupportBundle, DiagnosticsJsonIsWrittenByteForByte) {
    DiagnosticValues values;
    values.accounts = {{true, false, 2}, {false, true, 0}};
    values.queued_upload_count = 3;
    values.monitoring_running = true;
    const fs::path destination = root_ / "bundle.zip";
    bundle(destination, {{"activity.log", ""}}, diagnostic_sections(values));

    const auto entries = read_zip(destination);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].data, std::string(R"({
  "application": {
    "name": "Corvane",
    "version": ")") + std::string(meta::APP_VERSION) +
                                   R"("
  },
  "generated_at_utc": "2026-03-04T05:06:07+00:00",
  "google_accounts": [
    {
      "connected_on_this_pc": true,
      "drive_destination_configured": false,
      "source_folder_mapping_count": 2
    },
    {
      "connected_on_this_pc": false,
      "drive_destination_configured": true,
      "source_folder_mapping_count": 0
    }
  ],
  "monitoring": {
    "queued_upload_count": 3,
    "running": true
  },
  "support_reference": ""
}
)");
    EXPECT_EQ(entries[2].data, "\n");
}

TEST_F(SupportBundle, SectionsReplaceTheDefaultsAndTextOutsideAsciiIsEscaped) {
    const fs::path destination = root_ / "bundle.zip";
    create_support_bundle(
        platform::path_to_utf8(destination),
        {{"support_reference", "Zoé ✓"}, {"google_accounts", nlohmann::json::array()}}, {},
        "ignored", [] { return FIXED_TIME; });
    const auto entries = read_zip(destination);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data, R"({
  "generated_at_utc": "2026-03-04T05:06:07+00:00",
  "google_accounts": [],
  "support_reference": "Zo\u00e9 \u2713"
}
)");
}

TEST_F(SupportBundle, LeavesNoLabelAddressOrPathAnywhere) {
    const std::string log =
        "[2026-03-04 10:00:00] Restored Google connection: jane.doe@example.com\n"
        "[2026-03-04 10:00:01] Added source folder for Work Jane: C:\\Users\\Jane\\Clients -> "
        "Clients/Acme\n"
        "[2026-03-04 10:00:02] Destination selected for Work Jane: Backups (1AbCdEf)\n"
        "[2026-03-04 10:00:03] Synced [jane.doe@example.com]: invoice.pdf\n"
        "[2026-03-04 10:00:04] ERROR | Upload: \\\\nas\\share\\Jane failed, see "
        "https://drive.example/file?id=1AbCdEf\n"
        "[2026-03-04 10:00:05] access_token=ya29.secret\n";
    const fs::path destination = root_ / "bundle.zip";
    bundle(destination, {{"activity.log", log}, {"activity-previous.log", log}},
           diagnostic_sections({{{true, true, 1}}, 0, false}));

    const std::string bytes = read_file(destination);
    std::string everything;
    for (const auto& entry : read_zip(destination)) everything += entry.data;
    for (const char* leak : {"jane", "Jane", "Users", "Clients", "Acme", "Backups", "1AbCdEf",
                             "nas", "drive.example", "ya29"}) {
        EXPECT_EQ(everything.find(leak), std::string::npos) << leak;
        EXPECT_EQ(bytes.find(leak), std::string::npos) << leak;  // not even in entry names
    }
    EXPECT_NE(everything.find("[2026-03-04 10:00:03] Synced [[redacted-email]]: invoice.pdf\n"),
              std::string::npos);
}

TEST_F(SupportBundle, ReplacesAnEarlierFileAndLeavesNoTemporaryFile) {
    const fs::path destination = root_ / "bundle.zip";
    write_file(destination, "not a zip");
    bundle(destination, {{"activity.log", "x"}});
    EXPECT_EQ(read_zip(destination).size(), 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// The export's Cancel: a stop ends the redaction between two matches, and
// nothing is written, the earlier file at the destination included.
TEST_F(SupportBundle, AStopEndsItBeforeAnythingIsWritten) {
    const fs::path destination = root_ / "bundle.zip";
    write_file(destination, "earlier");
    std::stop_source stopped;
    stopped.request_stop();
    std::string long_log;
    for (int i = 0; i < 2000; ++i) long_log += "[2026-01-01 10:00:00] Synced [a@example.com]: x\n";
    for (const std::string& log : {std::string(), long_log}) {
        EXPECT_THROW(
            create_support_bundle(platform::path_to_utf8(destination), diagnostic_sections({}),
                                  {{"activity.log", log}}, "", {}, stopped.get_token()),
            std::runtime_error);
    }
    EXPECT_THROW(redact_activity_text("x@example.com", stopped.get_token()), std::runtime_error);
    EXPECT_EQ(read_file(destination), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(SupportBundle, AnUnwritableDestinationFailsWithAReadableErrorAndWritesNothing) {
    write_file(root_ / "plain-file", "keep");
    fs::create_directories(root_ / "a-folder");
    for (const fs::path& destination : {root_ / "plain-file" / "bundle.zip", root_ / "a-folder"}) {
        SCOPED_TRACE(platform::path_to_utf8(destination));
        try {
            bundle(destination, {{"activity.log", "x"}});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what())
                          .rfind("Corvane could not write the support bundle \"" +
                                     platform::path_to_utf8(destination) + "\": ",
                                 0),
                      0u)
                << error.what();
        }
    }
    EXPECT_EQ(read_file(root_ / "plain-file"), "keep");
    EXPECT_TRUE(fs::is_empty(root_ / "a-folder"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

TEST_F(SupportBundle, AFullDiskKeepsTheEarlierBundleAndSaysWhy) {
    CORVANE_SMALL_FILE_SYSTEM_OR_SKIP(disk, 256 * 1024);
    const fs::path destination = disk->path() / "bundle.zip";
    write_file(destination, "earlier bundle");
    disk->fill();
    try {
        bundle(destination, {{"activity.log", std::string(20000, 'x')}});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Corvane could not write the support bundle \"" +
                                                 platform::path_to_utf8(destination) +
                                                 "\": No space left on device.");
    }
    EXPECT_EQ(read_file(destination), "earlier bundle");
    EXPECT_EQ(std::distance(fs::directory_iterator(disk->path()), fs::directory_iterator()), 2);
}

TEST_F(SupportBundle, LogsComeFromTheFilesOrElseFromTheView) {
    const fs::path log = root_ / "activity.log";
    const fs::path previous = root_ / "activity-previous.log";
    const auto gather = [&] {
        return support_activity_logs(platform::path_to_utf8(log), platform::path_to_utf8(previous),
                                     "[2026-03-04 10:00:00] shown in the window");
    };
    EXPECT_EQ(gather(),
              (ActivityLogs{{"activity.log", "[2026-03-04 10:00:00] shown in the window"}}));

    write_file(previous, "old lines\r\n");
    EXPECT_EQ(gather(), (ActivityLogs{{"activity.log", "[2026-03-04 10:00:00] shown in the window"},
                                      {"activity-previous.log", "old lines\r\n"}}));

    write_file(log, "from the file\r\n");
    const ActivityLogs logs = gather();
    EXPECT_EQ(logs, (ActivityLogs{{"activity.log", "from the file\r\n"},
                                  {"activity-previous.log", "old lines\r\n"}}));

    // A log that exists but cannot be read is an error, not an empty log.
    fs::remove(previous);
    fs::create_directories(previous);
    EXPECT_THROW(gather(), std::runtime_error);

    const fs::path destination = root_ / "bundle.zip";
    bundle(destination, logs);
    const auto entries = read_zip(destination);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].data, "from the file\n");
    EXPECT_EQ(entries[3].data, "old lines\n");
}

TEST_F(SupportBundle, WithoutALogFileTheBundleHoldsTheWindowsLines) {
    const std::string view =
        "[2026-03-04 10:00:00] Corvane is ready.\n"
        "[2026-03-04 10:00:01] Removed Google account jane@example.com";
    const ActivityLogs logs =
        support_activity_logs(platform::path_to_utf8(root_ / "none.log"),
                              platform::path_to_utf8(root_ / "none-previous.log"), view);
    const fs::path destination = root_ / "bundle.zip";
    bundle(destination, logs);
    const auto entries = read_zip(destination);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].name, "logs/activity.log");
    EXPECT_EQ(entries[2].data,
              "[2026-03-04 10:00:00] Corvane is ready.\n"
              "[2026-03-04 10:00:01] Removed Google account "
              "[redacted-activity-detail]\n");
}

TEST_F(SupportBundle, SuggestedNameUsesTheLocalTime) {
    // XYZ-5:30 is 5 h 30 min ahead of UTC.
    EXPECT_EQ(suggested_bundle_file_name(FIXED_TIME), "Corvane-support-20260304-103607.zip");
}

}  // namespace
}  // namespace corvane::diagnostics
