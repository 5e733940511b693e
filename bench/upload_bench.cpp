// Uploads one large file to the local Google emulator through DriveClient and
// through the curl command-line program, and prints both throughputs and the
// client's peak resident memory.
//
//   upload_bench [MiB]      (default 1024; quick run 16)
//
// The client runs in a child process forked before any thread exists, so its
// peak memory is its own and not the emulator's.

#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "bench_mode.h"
#include "core/drive/drive_client.h"
#include "core/net/http_client.h"
#include "google_emulator.h"
#include "platform/environment.h"
#include "support/scripted_browser.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Writes a file of random bytes, uploads it from a forked child through DriveClient to an emulator
// running in the parent, then sends the same file with the curl program over a session opened
// here. Control crosses two pipes: the child waits for the emulator's port, and the parent waits
// for the child's report. The report travels as raw bytes, which is why the file id sits in a
// fixed array and not in a string. The data folder variables are set before the fork, so both
// processes use the same scratch folders.
struct ChildReport {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
    char id[128] = {};
};

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    // A quote ends the quoted part, adds an escaped quote and opens a new part: it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write_client_file(const fs::path& path) {
    std::ofstream(path) << R"({"installed":{"client_id":"1234-bench","client_secret":"s"}})";
}

[[noreturn]] void run_client(int report_fd, int port_fd, const fs::path& work,
                             const fs::path& file) {
    ChildReport report;
    try {
        int port = 0;
        // Blocks until the emulator is up, since its port is sent only after start().
        if (read(port_fd, &port, sizeof port) != sizeof port) throw std::runtime_error("no port");
        platform::set_environment_variable("CORVANE_GOOGLE_ENDPOINT",
                                           "http://127.0.0.1:" + std::to_string(port));
        http_global_init();
        DriveClient client("account-bench001");
        testing::ScriptedBrowser browser;
        // Signing in comes before the clock starts, so only the upload is measured.
        client.connect((work / "client.json").string(), browser.opener());
        auto start = std::chrono::steady_clock::now();
        std::string id = client.upload(file.string(), "root", std::nullopt);
        report.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Cuts the id at 127 characters and terminates it; a cut id would match no item in the
        // parent's check.
        std::snprintf(report.id, sizeof report.id, "%s", id.c_str());
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        report.peak_kib = usage.ru_maxrss;
        report.ok = true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "client failed: %s\n", error.what());
    }
    // Leaves by _exit so the child never runs on into main's code. The parent goes by the report,
    // not by these exit codes.
    if (write(report_fd, &report, sizeof report) != sizeof report) _exit(2);
    _exit(report.ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : bench::sized(1024L, 16L);
    // atol gives 0 for text that is not a number, so such an argument ends here too.
    if (mib <= 0) {
        std::fprintf(stderr, "usage: upload_bench [MiB]\n");
        return 2;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(mib) * 1024 * 1024;
    const fs::path work = fs::temp_directory_path() / ("upload-bench-" + std::to_string(getpid()));
    fs::create_directories(work / "appdata");
    fs::create_directories(work / "store");
    platform::set_environment_variable("APPDATA", (work / "appdata").string());
    platform::set_environment_variable("XDG_DATA_HOME", (work / "keys").string());
    write_client_file(work / "client.json");

    const fs::path file = work / "payload.bin";
    {
        // The inner block closes the stream, so the whole payload is written out before the fork.
        std::ofstream out(file, std::ios::binary);
        // The fixed seed makes the payload the same on every run; 131,072 values of 8 bytes fill
        // each 1 MiB block.
        std::mt19937_64 random(42);
        std::string block(1024 * 1024, '\0');
        for (long i = 0; i < mib; ++i) {
            for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
                auto value = random();
                std::memcpy(block.data() + j, &value, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    int report_pipe[2];
    int port_pipe[2];
    if (pipe(report_pipe) != 0 || pipe(port_pipe) != 0) return 1;
    pid_t child = fork();
    if (child == 0) run_client(report_pipe[1], port_pipe[0], work, file);

    emulator::GoogleEmulator::Options options;
    options.storage_dir = (work / "store").string();
    emulator::GoogleEmulator emulator(options);
    emulator.start();
    int port = emulator.port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) return 1;
    ChildReport report;
    // The main thread waits here while the emulator serves the child.
    bool got = read(report_pipe[0], &report, sizeof report) == sizeof report;
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || !report.ok) {
        std::fprintf(stderr, "the DriveClient upload failed\n");
        fs::remove_all(work);
        return 1;
    }
    // The item is found by the child's id and compared by size alone, not by content; no match
    // leaves this false.
    bool exact = false;
    const nlohmann::json state = emulator.dump_state();
    for (const auto& item : state["items"]) {
        if (item["id"] == report.id) exact = item["size"] == size;
    }

    // The same bytes through curl: start a session, then one streamed PUT.
    http_global_init();
    std::string token;
    {
        // Uses the child's account id, so connect_saved() can pick up the sign-in made in the
        // shared folders. The endpoint is set here as well because the child's change to its
        // environment did not reach this process.
        DriveClient reader("account-bench001");
        platform::set_environment_variable("CORVANE_GOOGLE_ENDPOINT", emulator.base_url());
        reader.connect_saved();
        token = reader.access_token();
    }
    httplib::Client api("127.0.0.1", port);
    httplib::Headers headers{{"Authorization", "Bearer " + token},
                             {"X-Upload-Content-Length", std::to_string(size)}};
    // Opened before curl's clock starts, so the curl figure covers starting the program and the
    // PUT but not this request, whereas DriveClient's covers all of upload().
    auto session = api.Post("/upload/drive/v3/files?uploadType=resumable&fields=id", headers,
                            R"({"name":"curl.bin","parents":["root"]})", "application/json");
    if (!session || session->status != 200) {
        std::fprintf(stderr, "could not start the curl session\n");
        fs::remove_all(work);
        return 1;
    }
    // The empty Expect header keeps curl from waiting for a 100 Continue answer before the body,
    // and -T makes the request a PUT. Quoting keeps characters such as & in the address from being
    // read by the shell.
    std::string command = "curl -s -S -o /dev/null -H 'Expect:' -T " + shell_quote(file.string()) +
                          " " + shell_quote(session->get_header_value("Location"));
    auto curl_start = std::chrono::steady_clock::now();
    int curl_status = std::system(command.c_str());
    double curl_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - curl_start).count();
    // Stopped before its storage folder, which lies under work, is deleted.
    emulator.stop();
    fs::remove_all(work);
    if (curl_status != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }

    const double client_rate = static_cast<double>(mib) / report.seconds;
    const double curl_rate = static_cast<double>(mib) / curl_seconds;
    std::printf("upload of %ld MiB to the local emulator\n", mib);
    std::printf("  DriveClient: %.2f s, %.1f MiB/s (content %s)\n", report.seconds, client_rate,
                exact ? "complete" : "WRONG SIZE");
    std::printf("  curl:        %.2f s, %.1f MiB/s\n", curl_seconds, curl_rate);
    // Above 1 means DriveClient was faster: 256 against 320 MiB/s gives 0.80.
    std::printf("  throughput ratio DriveClient/curl: %.2f (goal >= 0.50)\n",
                client_rate / curl_rate);
    std::printf("  DriveClient peak resident memory: %.1f MiB (goal < 64 MiB)\n",
                static_cast<double>(report.peak_kib) / 1024.0);
    // The speed and memory goals are only printed; at this point a wrong or missing size is what
    // fails the run.
    return exact ? 0 : 1;
}
