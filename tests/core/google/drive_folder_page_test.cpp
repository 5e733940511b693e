// "Open in Drive" against the emulator: the address the program opens for a
// destination folder, loaded in a real headless Chromium, lists what the
// emulator's Drive holds there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/google/google_endpoints.h"
#include "google_test_support.h"
#include "support/files.h"
#include "support/headless_chromium.h"

namespace corvane::google {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// One row of the page's listing, as the browser has it.
struct Row {
    bool folder = false;
    std::string name;
    std::string href;       // folders only
    long long bytes = -1;   // files only
    std::string size_text;  // files only
    std::string modified;   // the <time> element's datetime
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << (row.folder ? "folder " : "file ") << row.name << " " << row.bytes << " "
               << row.modified;
}

std::string unescape(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::string(entity).size(), plain);
        }
    }
    return text;
}

std::vector<Row> rows_of(const std::string& document) {
    static const std::regex ROW(R"re(<tr class="(folder|file)">(.*?)</tr>)re");
    static const std::regex FOLDER_NAME(R"re(<td class="name"><a href="([^"]*)">(.*?)</a></td>)re");
    static const std::regex FILE_NAME(R"re(<td class="name">(.*?)</td>)re");
    static const std::regex SIZE(R"re(<td class="size" data-bytes="(\d+)">(.*?)</td>)re");
    static const std::regex TIME(R"re(<time datetime="([^"]*)">)re");
    std::vector<Row> rows;
    for (std::sregex_iterator it(document.begin(), document.end(), ROW), end; it != end; ++it) {
        const std::string cells = (*it)[2];
        Row row;
        row.folder = (*it)[1] == "folder";
        std::smatch match;
        if (row.folder && std::regex_search(cells, match, FOLDER_NAME)) {
            row.href = unescape(match[1]);
            row.name = unescape(match[2]);
        } else if (!row.folder && std::regex_search(cells, match, FILE_NAME)) {
            row.name = unescape(match[1]);
        }
        if (std::regex_search(cells, match, SIZE)) {
            row.bytes = std::stoll(match[1]);
            row.size_text = match[2];
        }
        if (std::regex_search(cells, match, TIME)) row.modified = match[1];
        rows.push_back(row);
    }
    return rows;
}

// What the emulator's state says the folder's page must list: its items that
// are not in the trash, folders first, then by name.
std::vector<Row> expected_rows(const nlohmann::json& state, const std::string& folder,
                               const std::map<long long, std::string>& size_texts) {
    std::vector<Row> rows;
    for (const auto& item : state["items"]) {
        const auto parents = item["parents"].get<std::vector<std::string>>();
        if (item["trashed"].get<bool>() || parents != std::vector<std::string>{folder}) continue;
        Row row;
        row.folder = item["mimeType"] == "application/vnd.google-apps.folder";
        row.name = item["name"];
        row.modified = item["modifiedTime"];
        if (row.folder) {
            row.href = "/drive/folders/" + item["id"].get<std::string>();
        } else {
            row.bytes = item["size"].get<long long>();
            row.size_text = size_texts.at(row.bytes);
        }
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.folder != b.folder) return a.folder;
        return a.name < b.name;  // the names below differ in their first letters
    });
    return rows;
}

std::string load(const std::string& chromium, const std::string& url) {
    testing::TemporaryFolder scratch;
    testing::HeadlessChromium browser(chromium, scratch.path() / "profile",
                                      scratch.path() / "dom.html");
    browser.open(url);
    return browser.document(60s);
}

TEST(DriveFolderPage, ABrowserListsWhatTheEmulatorHoldsInTheFolder) {
    const std::string chromium = testing::find_chromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium): the Drive folder "
                        "page is not checked in a browser";
    }
    testing::GoogleTestEnvironment env;
    auto& emulator = env.emulator;
    const std::string destination = emulator.add_folder("Laptop backup");
    const std::string photos = emulator.add_folder("Photos & \"summer\"", destination);
    emulator.add_folder("Documents", destination);
    emulator.add_folder("Gone", destination, true);
    emulator.add_file("beach.jpg", std::string(3 * 1024 * 1024, 'b'), photos);
    emulator.advance_clock(90);  // so the files' times differ from the folders'
    emulator.add_file("<script>alert(1)</script>.txt", "hello", destination);
    emulator.add_file("empty.txt", "", destination);
    emulator.add_file("notes.md", std::string(1536, 'n'), destination);
    emulator.add_file("one.bin", "1", destination);
    const std::map<long long, std::string> size_texts = {
        {0, "0 bytes"}, {1, "1 byte"}, {5, "5 bytes"}, {1536, "1.5 KB"}, {3 << 20, "3 MB"}};

    const auto url = drive_folder_web_url(destination);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, emulator.base_url() + "/drive/folders/" + destination);
    const std::string document = load(chromium, *url);
    ASSERT_THAT(document, HasSubstr("<h1>Laptop backup</h1>"));
    const std::vector<Row> rows = rows_of(document);
    EXPECT_EQ(rows, expected_rows(emulator.dump_state(), destination, size_texts));
    EXPECT_EQ(rows.size(), 6u);  // Gone is in the trash; beach.jpg is a level down
    // A name is text on the page, never markup.
    EXPECT_THAT(document, Not(HasSubstr("<script")));

    // The subfolder's link leads to its own page, with the way back up.
    const auto subfolder = std::find_if(rows.begin(), rows.end(),
                                        [](const Row& row) { return row.name.starts_with("Ph"); });
    ASSERT_NE(subfolder, rows.end());
    const std::string nested = load(chromium, emulator.base_url() + subfolder->href);
    EXPECT_EQ(rows_of(nested), expected_rows(emulator.dump_state(), photos, size_texts));
    EXPECT_THAT(nested, HasSubstr(">My Drive</a> / <a href=\"/drive/folders/" + destination +
                                  "\">Laptop backup</a> / </nav>"));
}

}  // namespace
}  // namespace corvane::google
