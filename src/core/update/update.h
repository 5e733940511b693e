#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/iso_time.h"
#include "core/install/meta.h"
#include "platform/installer_start.h"

namespace corvane::update {

// Redirects the manifest address for tests and demos. Honoured only when its
// host is a loopback address; that host then also counts as allowed. HTTPS
// stays required.
inline constexpr std::string_view MANIFEST_URL_VARIABLE = "CORVANE_UPDATE_MANIFEST_URL";
// A PEM file whose certificates are trusted in addition to the system's roots
// (the local test server's CA). Ignored by a packaged build.
inline constexpr std::string_view CA_FILE_VARIABLE = "CORVANE_CA_FILE";

// The installer is read and hashed in pieces of this size.
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 131072;
// A manifest whose version is longer than this is invalid: no release is
// numbered so, and the text reaches the window, the log and a file name.
inline constexpr std::size_t MAX_VERSION_CHARS = 64;
// The manifest request, answer included, is given up after this long.
inline constexpr std::chrono::seconds MANIFEST_DEADLINE{30};
// The downloads are made in folders whose names begin so, in the user's
// temporary folder.
inline constexpr std::string_view DOWNLOAD_FOLDER_PREFIX = "CorvaneUpdate-";

// One offered release from the update manifest.
struct UpdateInfo {
    std::string version;
    std::string installer_url;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::string release_notes_url;
    std::string published_at;
    std::optional<std::vector<std::string>> summary;
    // What the signer must carry: a publisher name (its CN and O) or
    // attributes ("CN=..., O=..."), each exactly, letter case aside. Empty:
    // nothing beyond the build's pin.
    std::string signer_subject;

    bool operator==(const UpdateInfo&) const = default;
};

// Why a program built without update checks makes none.
inline constexpr std::string_view UPDATES_TURNED_OFF_TEXT =
    "This build of Corvane does not check for updates: new versions come the way this copy was "
    "installed.";

// A failure with a fixed, user-readable message. Network, file-system and
// process failures arrive as their own exception types, also with a
// user-readable message; callers show what() of any std::exception.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A version as its digit runs, each without leading zeros ("0" for a piece
// without digits), so runs of any length compare without overflow.
using Version = std::vector<std::string>;

// "1.2.3-beta4" -> {"1", "2", "34"}; "" -> {"0"}; " v2 " -> {"2"}.
Version parse_version(std::string_view text);

// Element by element from the left; a proper prefix is the smaller.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// True when `offered` is newer than `current`.
bool is_newer_version(std::string_view offered, std::string_view current);

// "Corvane-Setup-1.2.34.exe": the parsed version joined by dots.
std::string installer_file_name(std::string_view version);

// The time part of the daily check's due test: due when nothing is stored,
// the text is not an ISO time (a time without zone is UTC), the stored time is
// 24 hours old or older, or it lies more than 24 hours in the future (a save
// under a wrong clock must not stop the checks for years).
bool update_check_due(std::string_view last_update_check_utc, UtcTime now = utc_now());

// What an UpdateService works with; read-only once the service exists.
struct UpdateServiceConfig {
    std::string manifest_url = std::string(meta::UPDATE_MANIFEST_URL);
    // When not empty, every installer must carry a valid signature whose
    // signer has exactly this CN and exactly this O; the manifest's
    // signer_subject can only add to this, never turn it off.
    std::string pinned_signer = std::string(meta::UPDATE_SIGNER);
    // The distribution built the program without update checks: nothing is
    // fetched, and the window says so when asked.
    bool updates_turned_off = meta::UPDATES_TURNED_OFF;
    // The longest the manifest request may take (tests shorten it).
    std::chrono::milliseconds manifest_deadline = MANIFEST_DEADLINE;
    // Extra trusted roots for the HTTPS connections (and, on Linux, for the
    // signature check); empty for the system's roots only.
    std::string extra_ca_file;

    // The build's values with MANIFEST_URL_VARIABLE and CA_FILE_VARIABLE
    // applied as described there.
    static UpdateServiceConfig from_environment();
};

// Called on the downloading thread: body bytes so far, announced total (0 when unknown).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Reads the update manifest, downloads and verifies the installer and hands
// over to it. No state beyond its configuration: the blocking calls may run on
// any thread, several at once. A stop request ends a transfer within about a
// second with an error.
class UpdateService {
public:
    explicit UpdateService(UpdateServiceConfig config = UpdateServiceConfig::from_environment());

    const std::string& manifest_url() const { return config_.manifest_url; }
    const std::set<std::string>& allowed_hosts() const { return allowed_hosts_; }
    const UpdateServiceConfig& config() const { return config_; }

    // Removes the downloads of earlier checks, then fetches and validates
    // the manifest; nothing when it offers no newer version. Throws
    // UpdateError at once when updates are turned off.
    std::optional<UpdateInfo> check_for_update(std::string_view current_version = meta::APP_VERSION,
                                               std::stop_token stop = {}) const;

    // Downloads the installer into a new DOWNLOAD_FOLDER_PREFIX folder in the
    // user's temporary folder, checks its digest and signer, and returns its
    // full path. A digest or signer mismatch, failed transfer or stop leaves
    // the folder empty.
    std::string download_update(const UpdateInfo& update, std::stop_token stop = {},
                                const DownloadProgress& progress = {}) const;

    // Opens and holds the downloaded file, hashes it again (it may have
    // waited a while) and starts the installer from what it holds. Throws UpdateError on a digest
    // mismatch, after removing the file, and platform::SystemError when the hand-over cannot start.
    void launch_downloaded_installer(const std::string& installer_path, const UpdateInfo& update,
                                     const std::vector<std::int64_t>& process_ids) const;

    // The command that starts the installer after the given processes end.
    static platform::LaunchCommand installer_launch_command(
        const std::string& installer_path, const std::vector<std::int64_t>& process_ids = {});
    // Starts that command detached, from the file held open (see
    // platform::HeldInstaller), and returns at once.
    static void launch_installer(const std::string& installer_path,
                                 const std::vector<std::int64_t>& process_ids = {});

    // Removes every earlier download folder of this user in the temporary
    // folder; one in use (an installer still running) stays. Never throws.
    static void remove_earlier_downloads() noexcept;
    // Removes a downloaded installer and its download folder. Never throws.
    static void discard_download(const std::string& installer_path) noexcept;

    // Parts, open for tests.
    void _validate_url(std::string_view url) const;
    std::string _manifest_request_url(std::int64_t unix_seconds) const;
    std::string _fetch_manifest(std::stop_token stop) const;  // the body text
    UpdateInfo _read_manifest(std::string_view body) const;   // validated, not compared
    void _verify_signer(const std::string& installer_path, std::string_view expected_subject) const;

private:
    UpdateServiceConfig config_;
    std::set<std::string> allowed_hosts_;
};

// The lower-case hexadecimal SHA-256 of a file, read in DOWNLOAD_CHUNK_BYTES pieces.
std::string file_sha256(const std::string& path);

}  // namespace corvane::update
