// Checks and downloads against a local HTTPS server whose CA is made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/net/http_client.h"
#include "core/update/update.h"
#include "core/update/update_test_support.h"
#include "support/small_file_system.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs each test against its own HTTPS server, with a certificate authority and a temporary folder
// made for that test. TMPDIR, TMP and TEMP point to the private folder, so downloads land where a
// test can list them. A test registers replies on the server, gets a service that trusts the test
// CA, and then checks the result or the error text. Replies run on the server's threads, so the
// request details they record are guarded by the mutex.
class UpdateServer : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, not of this list: the folder comes
    // first because the PKI and the temporary root are made inside it, and the root must exist
    // before the variables name it.
    UpdateServer()
        : pki(folder.path()),
          https(pki),
          temp_root(make_temp_root(folder.path())),
          temp_variable("TMPDIR", temp_root.string()),
          tmp_variable("TMP", temp_root.string()),
          temp_windows_variable("TEMP", temp_root.string()) {}

    // Static and given the folder as an argument, because it runs in the constructor's initializer
    // list, while the fixture is still only partly built.
    static fs::path make_temp_root(const fs::path& folder) {
        fs::create_directories(folder / "tmp");
        return folder / "tmp";
    }

    UpdateService service(const std::string& manifest_path = "/updates/corvane.json") const {
        UpdateServiceConfig config;
        config.manifest_url = https.base() + manifest_path;
        // The installers served here are generated bytes without a signature, so no signer is
        // pinned.
        config.pinned_signer.clear();
        config.extra_ca_file = pki.ca_file();
        return UpdateService(config);
    }

    void serve_manifest(const std::string& body) {
        // The body is captured by value because the reply is made later, on a server thread, when
        // the argument of this method is gone.
        https.server.Get("/updates/corvane.json", [this, body](const httplib::Request& request,
                                                               httplib::Response& response) {
            std::lock_guard lock(mutex);
            user_agent = request.get_header_value("User-Agent");
            query = request.params;
            response.set_content(body, "application/json");
        });
    }

    // The values go into the JSON unescaped, so they must not contain quotes or backslashes.
    std::string offer(const std::string& version, const std::string& installer_url,
                      const std::string& sha256) const {
        return "{\"version\": \"" + version + "\", \"installer_url\": \"" + installer_url +
               "\", \"sha256\": \"" + sha256 + "\"}";
    }

    // The download folders in this test's private temporary folder.
    std::vector<fs::path> update_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp_root)) {
            // The match is by name alone, so a plain file with this prefix would be listed too.
            if (entry.path().filename().string().starts_with("CorvaneUpdate-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    testing::TempFolder folder;
    testing::TestPki pki;
    testing::HttpsServer https;
    fs::path temp_root;
    // The temporary folder comes from TMPDIR on POSIX, from TMP or TEMP on Windows.
    testing::ScopedVariable temp_variable;
    testing::ScopedVariable tmp_variable;
    testing::ScopedVariable temp_windows_variable;
    std::mutex mutex;
    std::string user_agent;
    std::multimap<std::string, std::string> query;
};

TEST_F(UpdateServer, CheckFetchesTheManifestAndComparesVersions) {
    // The digest is well formed but belongs to no file; a check only reads the manifest and
    // downloads nothing.
    serve_manifest(offer("0.4.0", https.base() + "/Corvane-Setup.exe", std::string(64, 'a')));
    // The URL already carries a ts value. The server must see exactly one ts, with a value other
    // than 1, and the channel unchanged: the service replaces its own parameter and keeps the rest
    // of the query.
    const auto update =
        service("/updates/corvane.json?channel=stable&ts=1").check_for_update("0.3.22");
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->version, "0.4.0");
    // The manifest has no summary, which gives an empty list and not an error.
    EXPECT_EQ(update->summary, std::vector<std::string>{});
    {
        // The lock ends with this block. The checks below send new requests whose reply takes the
        // same mutex, so holding it longer would block them.
        std::lock_guard lock(mutex);
        EXPECT_EQ(user_agent, "Corvane/" + std::string(meta::APP_VERSION));
        EXPECT_EQ(query.count("ts"), 1u);
        EXPECT_EQ(query.find("channel")->second, "stable");
        EXPECT_NE(query.find("ts")->second, "1");
    }
    // An equal version is no update. Neither is 0.4.0 for 0.10, since the parts compare as
    // numbers: 10 is above 4, while a comparison as text would put "0.10" first and offer the
    // update.
    EXPECT_FALSE(service().check_for_update("0.4.0").has_value());
    EXPECT_FALSE(service().check_for_update("0.10").has_value());
}

TEST_F(UpdateServer, AnOlderOfferWithAPlainHttpInstallerStillFails) {
    // Version 0.1.0 is below 0.3.22, so by version alone the check would just find no update. The
    // error shows that the installer URL is judged even for an offer that would not be used.
    serve_manifest(offer("0.1.0", "http://127.0.0.1/Corvane-Setup.exe", std::string(64, 'a')));
    try {
        service().check_for_update("0.3.22");
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_STREQ(error.what(), "Update URLs must use HTTPS.");
    }
}

TEST_F(UpdateServer, ErrorStatusesAndRedirectsFailTheCheck) {
    https.server.Get("/moved.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("https://evil.example/updates/corvane.json");
    });
    // Turns any standard exception into its text, and a check that passes into "(no error)", so
    // that a missing failure shows up as a text mismatch.
    auto error_of = [](const UpdateService& service) -> std::string {
        try {
            service.check_for_update();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(error_of(service("/missing.json")),
              "The update server answered with HTTP status 404.");
    EXPECT_THAT(error_of(service("/moved.json")), HasSubstr("redirect"));

    // Without the test CA the server's certificate is not trusted.
    UpdateServiceConfig untrusted;
    // No reply is registered for this path, yet the expected error is not a 404: the TLS handshake
    // fails before a path is requested.
    untrusted.manifest_url = https.base() + "/updates/corvane.json";
    EXPECT_THAT(error_of(UpdateService(untrusted)), StartsWith("The request to 127.0.0.1 failed"));
}

// A server that sends a byte every 100 ms never stalls long enough for the
// stall test; the deadline still ends the check.
TEST_F(UpdateServer, ATricklingManifestEndsAtTheDeadline) {
    // Shared with the reply, which outlives this body where writing to the
    // closed connection still succeeds (as under Wine).
    const auto done = std::make_shared<std::atomic<bool>>(false);
    https.server.Get("/updates/corvane.json",
                     [done](const httplib::Request&, httplib::Response& response) {
                         response.set_chunked_content_provider(
                             "application/json", [done](std::size_t, httplib::DataSink& sink) {
                                 // At most 600 bytes, 100 ms apart, make about 60 seconds. That is
                                 // far beyond the 1 second deadline set below, yet the reply still
                                 // ends if nobody sets the flag.
                                 for (int i = 0; i < 600 && !*done; ++i) {
                                     // A failed write means the client has closed the connection;
                                     // returning false ends the reply.
                                     if (!sink.write(" ", 1)) return false;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 }
                                 sink.done();
                                 return true;
                             });
                     });
    UpdateServiceConfig config;
    config.manifest_url = https.base() + "/updates/corvane.json";
    config.pinned_signer.clear();
    config.extra_ca_file = pki.ca_file();
    config.manifest_deadline = std::chrono::seconds(1);
    try {
        UpdateService(config).check_for_update("0.1");
        // Does not leave the test as FAIL would, so the flag below is still set and the reply can
        // end.
        ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_STREQ(error.what(),
                     "The update server did not send the update manifest within 1 second.");
    }
    *done = true;
    // The test shortens the deadline, so the default is checked separately.
    EXPECT_EQ(UpdateServiceConfig().manifest_deadline, std::chrono::seconds(30));
}

// Each check takes away what earlier ones left: rejected, cancelled and
// installed downloads. Nothing else in the temporary folder is touched.
TEST_F(UpdateServer, ACheckRemovesEarlierDownloads) {
    // The offer is older than the version checked, so the cleanup must happen even when there is
    // no update to report.
    serve_manifest(offer("0.0.1", https.base() + "/Corvane-Setup.exe", std::string(64, 'a')));
    testing::write_file(temp_root / "CorvaneUpdate-AbC123" / "Corvane-Setup-9.9.9.exe", "old");
    fs::create_directories(temp_root / "CorvaneUpdate-empty");
    testing::write_file(temp_root / "Other" / "keep.txt", "keep");
    // The prefix alone is not enough for removal: the entry must also be a real folder.
    testing::write_file(temp_root / "CorvaneUpdate-file", "a file, not a download folder");
    const fs::path elsewhere = folder.path() / "elsewhere";
    testing::write_file(elsewhere / "keep.txt", "keep");
    // Wine, and Windows without the right to make links, make no link.
    std::error_code link_error;
    // The link has the prefix and leads to a folder, so a cleanup that followed it would delete
    // keep.txt outside the temporary root. The error code overload reports a refused link without
    // throwing.
    fs::create_directory_symlink(elsewhere, temp_root / "CorvaneUpdate-link", link_error);
#ifndef _WIN32
    ASSERT_FALSE(link_error) << link_error.message();
#endif

    EXPECT_FALSE(service().check_for_update("0.3.22").has_value());
    EXPECT_FALSE(fs::exists(temp_root / "CorvaneUpdate-AbC123"));
    EXPECT_FALSE(fs::exists(temp_root / "CorvaneUpdate-empty"));
    EXPECT_EQ(testing::read_file(temp_root / "Other" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_regular_file(temp_root / "CorvaneUpdate-file"));
    if (!link_error) {
        EXPECT_TRUE(fs::is_symlink(temp_root / "CorvaneUpdate-link"));
    }
    EXPECT_EQ(testing::read_file(elsewhere / "keep.txt"), "keep");
}

TEST_F(UpdateServer, TheEnvironmentContractReachesTheServer) {
    serve_manifest(offer("9.0", https.base() + "/Corvane-Setup.exe", std::string(64, 'a')));
    // Both variables must be set before the service is constructed below without a configuration,
    // since they are its only way to learn of this server and its CA.
    testing::ScopedVariable url(std::string(MANIFEST_URL_VARIABLE),
                                https.base() + "/updates/corvane.json");
    testing::ScopedVariable ca(std::string(CA_FILE_VARIABLE), pki.ca_file());
    if (meta::IS_PACKAGED_BUILD) GTEST_SKIP() << "a packaged build ignores the CA file";
    EXPECT_TRUE(UpdateService().check_for_update().has_value());
}

TEST_F(UpdateServer, DownloadStreamsVerifiesAndNamesTheInstaller) {
    // Not a multiple of the chunk size, so the last piece is short.
    std::string installer(3 * DOWNLOAD_CHUNK_BYTES + 12345, '\0');
    // The pattern repeats every 251 bytes, which does not divide the piece size of 10000: the
    // second piece starts with 70000 % 251 = 222, not 0. A lost or swapped piece therefore changes
    // the content.
    for (std::size_t i = 0; i < installer.size(); ++i)
        installer[i] = static_cast<char>(i * 7 % 251);
    std::atomic<int> pieces = 0;
    https.server.Get("/dl/", [&](const httplib::Request&, httplib::Response& response) {
        // Sent in small pieces without a length, so nothing relies on one read.
        response.set_chunked_content_provider(
            "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
                // The offset is what has been sent so far, so the last piece is cut to the
                // remainder and the call after it finds size 0 and ends the reply.
                const std::size_t size = std::min<std::size_t>(10000, installer.size() - offset);
                if (size == 0) {
                    sink.done();
                } else {
                    sink.write(installer.data() + offset, size);
                    ++pieces;
                }
                return true;
            });
    });
    UpdateInfo update;
    update.version = "1.2.3-rc4";
    // The URL ends in a slash and gives no file name, so the name has to come from the version.
    update.installer_url = https.base() + "/dl/";
    update.sha256 = testing::sha256_hex(installer);

    std::uint64_t last_received = 0;
    // The total is ignored because a chunked reply announces no length.
    const std::string path = service().download_update(
        update, {}, [&](std::uint64_t received, std::uint64_t) { last_received = received; });
    EXPECT_GT(pieces.load(), 30);
    // Only digits and dots of the version reach the file name: "1.2.3-rc4" loses "-rc" and becomes
    // "1.2.34".
    EXPECT_EQ(fs::path(path).filename(), "Corvane-Setup-1.2.34.exe");
    EXPECT_THAT(fs::path(path).parent_path().filename().string(), StartsWith("CorvaneUpdate-"));
    EXPECT_EQ(testing::read_file(path), installer);
    // The callback reports a running sum, and the short last piece must be included in it.
    EXPECT_EQ(last_received, installer.size());
    EXPECT_EQ(file_sha256(path), update.sha256);
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), temp_root);

    // Checked again before the hand-over: a changed file is refused.
    testing::write_file(path, installer + "x");
    try {
        service().launch_downloaded_installer(path, update, {});
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_STREQ(error.what(),
                     "The downloaded installer did not match the published SHA-256 value.");
    }
    // Does nothing if the refused launch has already removed the folder; a missing path is no
    // error for remove_all.
    fs::remove_all(fs::path(path).parent_path());
}

TEST_F(UpdateServer, AFailedDownloadLeavesNoFolder) {
    https.server.Get("/setup.exe", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(500000, 'x'), "application/octet-stream");
    });
    https.server.Get("/gone.exe", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("not here", "text/plain");
    });
    UpdateInfo update;
    update.version = "2.0";
    update.installer_url = https.base() + "/setup.exe";
    // The server sends as many bytes as this digest covers, but x instead of y, so the size cannot
    // reveal the difference and only the digest can.
    update.sha256 = testing::sha256_hex(std::string(500000, 'y'));

    // The cases fail at three stages: after the whole body, at the status line, and before any
    // connection exists. The texts are compared as prefixes, since a connection error may go on
    // with details.
    const struct {
        std::string url;
        std::string error;
    } cases[] = {
        {https.base() + "/setup.exe",
         "The downloaded installer did not match the published SHA-256 value."},
        {https.base() + "/gone.exe", "The update server answered with HTTP status 404."},
        {"https://127.0.0.1:1/setup.exe", "The connection to 127.0.0.1 failed"},
    };
    for (const auto& c : cases) {
        update.installer_url = c.url;
        try {
            service().download_update(update);
            ADD_FAILURE() << "no error for " << c.url;
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), StartsWith(c.error));
        }
        EXPECT_TRUE(update_folders().empty()) << c.url;
    }
}

TEST_F(UpdateServer, AFullDiskFailsTheDownloadWithTheReasonAndLeavesNoInstaller) {
    // The disk holds 262144 bytes and the installer has 500000, so writing fails partway through.
    CORVANE_SMALL_FILE_SYSTEM_OR_SKIP(disk, 256 * 1024);
    // Replaces the fixture's TMPDIR for this test, so the download folder is made on the small
    // disk.
    testing::ScopedVariable small_temp("TMPDIR", disk->path().string());
    const std::string content(500000, 'x');
    https.server.Get("/setup.exe", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    UpdateInfo update;
    update.version = "2.0";
    update.installer_url = https.base() + "/setup.exe";
    // The digest is correct, which leaves the full disk as the only reason to fail.
    update.sha256 = testing::sha256_hex(content);
    try {
        service().download_update(update);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(),
                     "The update installer could not be written: No space left on device.");
    }
    // Neither the installer nor its folder is left on the full disk.
    for (const auto& entry : fs::directory_iterator(disk->path())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

TEST_F(UpdateServer, AStopEndsTheDownloadAndRemovesThePart) {
    // Shared with the reply, which may look at it after this body has ended.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    https.server.Get("/slow.exe", [release](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            10'000'000, "application/octet-stream",
            [release](std::size_t, std::size_t, httplib::DataSink& sink) {
                const std::string piece(65536, 'z');
                // Sends 65536 of the announced 10,000,000 bytes and then holds the connection
                // open, so the download can neither finish nor fail by itself while the test waits
                // for the stop.
                sink.write(piece.data(), piece.size());
                while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
            });
    });
    UpdateInfo update;
    update.version = "2.0";
    update.installer_url = https.base() + "/slow.exe";
    update.sha256 = std::string(64, 'a');
    std::stop_source stop;
    std::atomic<bool> received = false;
    std::atomic<bool> ended = false;  // so the stopper never outwaits a download that failed
    // The stop is requested only after the progress callback has seen bytes, so it hits a download
    // already under way and not one that has yet to start.
    std::thread stopper([&] {
        while (!received && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    try {
        service().download_update(update, stop.get_token(),
                                  [&](std::uint64_t bytes, std::uint64_t total) {
                                      // This reply announces its length, so the total is known
                                      // from the first call on.
                                      EXPECT_EQ(total, 10'000'000u);
                                      if (bytes > 0) received = true;
                                  });
        ADD_FAILURE() << "no error";
    } catch (const http::TransportError& error) {
        // The kind tells a requested stop from a connection that broke.
        EXPECT_EQ(error.kind(), http::FailureKind::Stopped) << error.what();
    }
    // Must come before the join: if the download failed before its first byte, the stopper would
    // otherwise loop forever.
    ended = true;
    EXPECT_TRUE(received);
    *release = true;
    stopper.join();
    EXPECT_TRUE(update_folders().empty());
}

TEST(LaunchDownloadedInstaller, AChangedInstallerIsRemovedAndNotStarted) {
    testing::TempFolder folder;
    const fs::path marker = folder.path() / "ran";
    const fs::path download = folder.path() / "CorvaneUpdate-x1Y2z3";
    const fs::path installer = download / "Corvane-Setup-0.5.0.exe";
    const std::string script = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
    // The added line is a shell comment, so the changed file would still run and write the marker.
    // A missing marker thus means it was not started, not that it was broken.
    testing::write_file(installer, script + "# changed after the download\n");
    fs::permissions(installer, fs::perms::owner_all);
    UpdateInfo update;
    update.version = "0.5.0";
    update.sha256 = testing::sha256_hex(script);

    UpdateServiceConfig config;
    config.pinned_signer.clear();
    try {
        UpdateService(config).launch_downloaded_installer(installer.string(), update, {});
        ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_STREQ(error.what(),
                     "The downloaded installer did not match the published SHA-256 value.");
    }
    // The whole download folder goes, not just the installer in it.
    EXPECT_FALSE(fs::exists(download));
    // Gives a wrongly started script time to write its marker before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(LaunchDownloadedInstaller, StartsTheInstallerWhoseDigestStillMatches) {
    testing::TempFolder folder;
    const fs::path installer = folder.path() / "Corvane-Setup-0.5.0.exe";
#ifdef _WIN32
    // A Windows program that marks "<its own path>.ran".
    const fs::path marker = folder.path() / "Corvane-Setup-0.5.0.exe.ran";
    const std::string script = testing::read_file(CORVANE_MARKING_INSTALLER);
    // Stops here if the helper program could not be read, rather than launching an empty file.
    ASSERT_FALSE(script.empty());
#else
    const fs::path marker = folder.path() / "ran";
    const std::string script = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
#endif
    testing::write_file(installer, script);
    // The written file needs the execute right to be started on POSIX.
    fs::permissions(installer, fs::perms::owner_all);
    UpdateInfo update;
    update.version = "0.5.0";
    update.sha256 = testing::sha256_hex(script);

    UpdateServiceConfig config;
    config.pinned_signer.clear();
    UpdateService(config).launch_downloaded_installer(installer.string(), update, {0, -5});
    // The installer runs as a process of its own, so the marker may appear after the launch has
    // returned; the loop waits up to 500 times 10 ms, or 5 seconds.
    for (int attempt = 0; attempt < 500 && !fs::exists(marker); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testing::read_file(marker), "ran\n");
}

}  // namespace
}  // namespace corvane::update
