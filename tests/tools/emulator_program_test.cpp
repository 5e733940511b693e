// The built google-emulator program as the demo runs it (scripts/run.sh): its
// update manifest answers a development run's check with "up to date", and
// its Drive and sign-ins outlive a stop and start with the same state folder.
#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/drive/drive_client.h"
#include "core/google/google_endpoints.h"
#include "core/install/app_data.h"
#include "core/update/update.h"
#include "core/update/update_test_support.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scripted_browser.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedVariable;
using testing::TemporaryFolder;

// The emulator program, its output (stdout and stderr) in a file.
class EmulatorProcess {
public:
    EmulatorProcess(fs::path output, const std::vector<std::string>& arguments)
        : output_(std::move(output)) {
        std::vector<std::string> words{CORVANE_EMULATOR_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~EmulatorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    std::string output() const {
        std::ifstream in(output_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The rest of the first line that begins with `start`, once printed
    // (within 20 s); empty when it never comes.
    std::string line_after(const std::string& start) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream lines(output());
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind(start, 0) == 0 && lines.good()) return line.substr(start.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    // SIGTERM, as the demo ends it; its exit status, or -1 when it did not exit.
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, 0);
        pid_ = 0;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    fs::path output_;
    pid_t pid_ = 0;
};

void write_pem(const fs::path& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    const int written = certificate != nullptr ? PEM_write_X509(file, certificate)
                                               : PEM_write_PrivateKey(file, key, nullptr, nullptr,
                                                                      0, nullptr, nullptr);
    std::fclose(file);
    ASSERT_EQ(written, 1);
}

TEST(EmulatorProgramTest, ADevelopmentRunFindsItselfUpToDateAgainstTheServedManifest) {
    TemporaryFolder folder;
    const update::testing::TestPki pki(folder.path());
    write_pem(folder.at("cert.pem"), pki.server_certificate(), nullptr);
    write_pem(folder.at("key.pem"), nullptr, pki.server_key());
    EmulatorProcess emulator(folder.at("output.txt"), {"--port", "0", "--update-manifest",
                                                       folder / "cert.pem", folder / "key.pem"});
    const std::string url = emulator.line_after("google-emulator update manifest at ");
    ASSERT_THAT(url, HasSubstr("https://127.0.0.1:")) << emulator.output();

    // The program's own configuration, from the variables the demo sets.
    const ScopedVariable manifest_variable(std::string(update::MANIFEST_URL_VARIABLE), url);
    const ScopedVariable ca_variable(std::string(update::CA_FILE_VARIABLE), pki.ca_file());
    const ScopedVariable downloads("TMPDIR", folder.str());
    const update::UpdateService service;
    ASSERT_EQ(service.manifest_url(), url);
    const auto found = service.check_for_update(meta::APP_VERSION);
    EXPECT_FALSE(found.has_value()) << "offered " << found->version;
    // The manifest is valid and offers exactly this version: an older program is offered it.
    const auto offered = service.check_for_update("0.0.1");
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->version, meta::APP_VERSION);
    EXPECT_EQ(emulator.stop(), 0) << emulator.output();
}

TEST(EmulatorProgramTest, SavesItsStateOnStopAndTheNextStartResumesIt) {
    TemporaryFolder folder;
    const ScopedVariable appdata("APPDATA", folder / "appdata");
    const ScopedVariable keys("XDG_DATA_HOME", folder / "keys");
    config::reset_app_paths_for_tests();
    const std::string client_file = folder / "client.json";
    testing::write_file(client_file,
                        R"({"installed":{"client_id":"100000000001-demo.apps.example",)"
                        R"("client_secret":"demo-secret"}})");
    testing::write_file(folder / "notes.txt", "kept across restarts");
    const std::vector<std::string> arguments{"--port",    "0",           "--client-file",
                                             client_file, "--state-dir", folder / "state"};
    const std::string listening = "google-emulator listening on ";

    std::string folder_id;
    std::string file_id;
    {
        EmulatorProcess first(folder.at("first.txt"), arguments);
        const std::string base = first.line_after(listening);
        ASSERT_FALSE(base.empty()) << first.output();
        {
            // The client goes first: a connection it keeps open would hold up
            // the emulator's end for the server's keep-alive time.
            const ScopedVariable endpoint(std::string(google::ENDPOINT_OVERRIDE_VARIABLE), base);
            DriveClient client("account-demo");
            testing::ScriptedBrowser browser;
            client.connect(client_file, browser.opener());
            folder_id = client.ensure_root_folder("Backups");
            file_id = client.upload(folder / "notes.txt", folder_id, std::nullopt);
        }
        EXPECT_EQ(first.stop(), 0) << first.output();
    }
    EXPECT_TRUE(fs::is_regular_file(folder.at("state/state.json")));

    EmulatorProcess second(folder.at("second.txt"), arguments);
    const std::string base = second.line_after(listening);
    ASSERT_FALSE(base.empty()) << second.output();
    EXPECT_THAT(second.output(), HasSubstr("google-emulator loaded its state from"));
    {
        const ScopedVariable endpoint(std::string(google::ENDPOINT_OVERRIDE_VARIABLE), base);
        // The program after a restart: its saved sign-in renews, and its
        // stored folder and file are found where it left them.
        DriveClient resumed("account-demo");
        EXPECT_EQ(resumed.connect_saved(), "user@example.com");
        EXPECT_EQ(resumed.ensure_root_folder("Backups"), folder_id);
        const auto files = resumed.list_files(folder_id);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].id, file_id);
        EXPECT_EQ(files[0].name, "notes.txt");
    }
    EXPECT_EQ(second.stop(), 0) << second.output();
    config::reset_app_paths_for_tests();
}

}  // namespace
}  // namespace corvane
