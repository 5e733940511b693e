// Downloads an installer from a local HTTPS server through UpdateService
// (streamed to disk and hashed in the same pass) and prints the throughput
// and the downloader's peak resident memory, for a small and a large
// installer, so the two peaks can be compared.
//
//   update_download_bench [MiB]      (default 512 beside 16; quick run 8 beside 2)
//
// Each download runs in a child process forked before any thread exists, so
// its peak memory is its own and not the server's.

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_mode.h"
#include "core/update/update.h"
#include "core/update/update_test_support.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Forks two downloaders that block on a pipe, then starts an HTTPS server in the parent and hands
// each child the address in turn, so one download runs at a time. Server and digest both take
// their bytes from fill(), which depends only on the offset, so the parent can hash the installer
// before the forks and generate it again while serving, without keeping a copy. Each child sends
// one Report back, and main prints the speeds and the ratio of the peaks.
constexpr std::size_t PIECE = 1 << 20;

// The byte at `offset` of the served installer: cheap, and not compressible.
void fill(std::string& piece, std::uint64_t offset) {
    // Adding 1 keeps the state from being zero, where the shifts and xors would stay for ever.
    // Callers pass multiples of PIECE, so the product is even and the sum odd; offset 0 starts
    // from 1.
    std::uint64_t state = offset * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : piece) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
}

std::string expected_digest(std::uint64_t size) {
    // The same bytes as the server sends, hashed the way the test support does.
    std::string piece(PIECE, '\0');
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (std::uint64_t offset = 0; offset < size; offset += PIECE) {
        fill(piece, offset);
        // Only the part inside the size is hashed: for 2.5 MiB the third piece would add 512 KiB.
        EVP_DigestUpdate(context, piece.data(), std::min<std::uint64_t>(PIECE, size - offset));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

// Crosses the pipe as raw bytes, so it may hold plain values only, no strings or pointers. The
// defaults stand for a failed download.
struct Report {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// A downloader forked before any thread exists. It waits for the server's
// address, downloads once and reports back.
class Downloader {
public:
    // The parent returns from here with the child's pid. The child never returns, or it would go
    // on running main as a second copy; it blocks on the pipe until start_and_wait() sends the
    // address.
    Downloader(const std::string& ca_file, std::uint64_t size, const std::string& digest,
               const fs::path& temp) {
        if (pipe(go_) != 0 || pipe(back_) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(go_[1]);
            close(back_[0]);
            char base[256] = {};
            // One byte is held back so the zero-filled buffer stays terminated. A read of 0 means
            // the parent's end closed without an address, and the child just leaves.
            if (read(go_[0], base, sizeof base - 1) <= 0) _exit(1);
            Report report = run(base, ca_file, size, digest, temp);
            ssize_t ignored = write(back_[1], &report, sizeof report);
            (void)ignored;
            _exit(0);
        }
        close(go_[0]);
        // With this copy of the write end closed, a child that dies without reporting gives the
        // parent an end of file instead of an endless wait. The next Downloader forks after this,
        // so its child does not inherit the end either.
        close(back_[1]);
    }

    // Works once per object, as it closes the pipe ends and reaps the child. A short write or read
    // gives back a default Report, whose ok is false.
    Report start_and_wait(const std::string& base) {
        Report report;
        if (write(go_[1], base.c_str(), base.size()) != static_cast<ssize_t>(base.size()) ||
            read(back_[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
            report = {};
        }
        close(go_[1]);
        close(back_[0]);
        waitpid(pid_, nullptr, 0);
        return report;
    }

private:
    static Report run(const std::string& base, const std::string& ca_file, std::uint64_t size,
                      const std::string& digest, const fs::path& temp) {
        Report report;
        try {
            setenv("TMPDIR", temp.c_str(), 1);
            update::UpdateServiceConfig config;
            config.manifest_url = base + "/updates/corvane.json";
            config.pinned_signer.clear();
            config.extra_ca_file = ca_file;
            const update::UpdateService service(config);
            update::UpdateInfo info;
            info.version = "9.9.9";
            info.installer_url = base + "/setup.exe";
            info.sha256 = digest;
            const auto started = std::chrono::steady_clock::now();
            const std::string path = service.download_update(info);
            report.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            report.ok = fs::file_size(path) == size;
            fs::remove_all(fs::path(path).parent_path());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "download failed: %s\n", error.what());
        }
        // Outside the try, so a failed download still reports its peak. Linux gives ru_maxrss in
        // KiB.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        report.peak_kib = usage.ru_maxrss;
        return report;
    }

    int go_[2] = {-1, -1};
    int back_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t large_mib =
        argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::sized(512ull, 8ull);
    const std::uint64_t sizes[] = {bench::sized(16ull, 2ull) << 20, large_mib << 20};

    update::testing::TempFolder folder;
    update::testing::TestPki pki(folder.path());
    fs::create_directories(folder.path() / "tmp");

    std::fflush(stdout);
    // The elements are built in order, each digest before its own fork, so the first child is
    // already waiting while the second digest is computed.
    Downloader downloaders[] = {
        {pki.ca_file(), sizes[0], expected_digest(sizes[0]), folder.path() / "tmp"},
        {pki.ca_file(), sizes[1], expected_digest(sizes[1]), folder.path() / "tmp"}};

    update::testing::HttpsServer https(pki);
    std::uint64_t served_size = 0;
    https.server.Get("/setup.exe", [&](const httplib::Request&, httplib::Response& response) {
        // Copied by value into the provider, which runs after this handler has returned. The loop
        // below sets served_size before a child learns the address.
        const std::uint64_t size = served_size;
        response.set_content_provider(
            static_cast<std::size_t>(size), "application/octet-stream",
            [size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Pieces start on PIECE boundaries, so each is generated whole.
                std::string piece(PIECE, '\0');
                // Rounds down to the piece: offset 1,572,864 gives start 1,048,576 and skip
                // 524,288, and in a 2 MiB installer the remaining 524,288 bytes of that piece are
                // sent.
                const std::uint64_t start = offset / PIECE * PIECE;
                fill(piece, start);
                const std::size_t skip = static_cast<std::size_t>(offset - start);
                const std::size_t length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - start)) - skip;
                return sink.write(piece.data() + skip, length);
            });
    });

    Report reports[2];
    for (int i = 0; i < 2; ++i) {
        served_size = sizes[i];
        reports[i] = downloaders[i].start_and_wait(https.base());
        // Returning early also frees a second child still waiting: its pipe closes with this
        // process, its read gives 0 and it exits.
        if (!reports[i].ok) {
            std::printf("download of %llu MiB failed\n",
                        static_cast<unsigned long long>(sizes[i] >> 20));
            return 1;
        }
        std::printf("installer %5llu MiB: %6.2f s, %7.1f MiB/s, peak RSS %6.1f MiB\n",
                    static_cast<unsigned long long>(sizes[i] >> 20), reports[i].seconds,
                    static_cast<double>(sizes[i] >> 20) / reports[i].seconds,
                    static_cast<double>(reports[i].peak_kib) / 1024.0);
    }
    // A ratio near 1 means memory does not grow with the installer; the default size ratio is 512
    // / 16 = 32.
    std::printf("peak RSS ratio large/small: %.2f (installer size ratio %.0f)\n",
                static_cast<double>(reports[1].peak_kib) / static_cast<double>(reports[0].peak_kib),
                static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]));
    return 0;
}
