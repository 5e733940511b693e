#include "core/diagnostics/diagnostics.h"

#include <zip.h>

#include <QFile>
#include <QString>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "core/base/atomic_file.h"
#include "core/base/iso_time.h"
#include "core/base/paths.h"
#include "core/install/app_data.h"
#include "core/install/meta.h"
#include "platform/utf8_path.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

QString qt_path(const std::string& path) {
    return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

// Says exactly what the redaction removes and what it keeps, marker by
// marker, so support knows what a "[redacted-...]" stood for.
std::string readme_text() {
    const std::string app(meta::APP_NAME);
    const bool posix = paths::native_flavour() == paths::Flavour::Posix;
    return app + " support bundle\n\n" + "The customer exported this bundle from " + app +
           ". It holds a diagnostic summary and the activity logs, and no Google OAuth tokens "
           "and no file contents. The summary holds no account name, e-mail address or path. In "
           "the logs, line by line, these were replaced by a marker (no marker reaches past the "
           "end of its line, and lines of any length are searched whole):\n"
           "- [redacted-url]: web and other network addresses in any letter case "
           "(\"https://...\", \"HTTPS://...\", \"smb://...\", \"ftp://user:password@host/...\").\n"
           "- [redacted-email]: e-mail addresses, also with letters beyond ASCII, a quoted name, "
           "a host without a dot (\"localhost\") or an address in brackets (\"[10.0.0.1]\").\n"
           "- [redacted-credential]: Authorization and Bearer values, and Google access tokens, "
           "refresh tokens, sign-in codes, client secrets, API keys and signed tokens wherever "
           "they stand.\n"
           "- [redacted-local-path]: file addresses (\"file:///...\") and local paths: with a "
           "drive letter (\"C:\\...\", \"C:/...\"), from the home or working folder "
           "(\"~/...\", \"./...\", \"../...\"), after a colon (\"error:/home/...\")" +
           std::string(posix ? ", and every other path that starts with \"/\"" : "") +
           "; a path runs to the end of its line or to the first \", <, >, | or [, spaces "
           "included.\n"
           "- [redacted-network-path]: network paths (\"\\\\server\\share\\...\", "
           "\"//server/share/...\"), to the same end.\n"
           "- [redacted-secret]: the value given to any name that contains token, secret, "
           "password or api key (name=value, name: value, and \"name\": \"value\" as JSON "
           "writes it).\n"
           "- [redacted-activity-detail]: the rest of the line after \"Added source folder "
           "for\", \"Updated Drive mapping for\", \"Removed source folder for\", \"Created Drive "
           "destination for\", \"Destination selected for\", \"Restored Google connection\", "
           "\"Google Drive disconnected for\", \"Removed Google account\", \"Google folder "
           "picker opened for\" and \"Skipped temporary Office lock file\": the account, folder "
           "or file those lines name.\n"
           "Everything else stays: time stamps, the program's messages, the file names of synced "
           "files, and account and folder names that are neither e-mail addresses nor paths.\n";
}

std::string diagnostics_json_text(const DiagnosticSections& diagnostics,
                                  const std::string& support_reference,
                                  std::chrono::system_clock::time_point now) {
    json summary = json::object();
    summary["generated_at_utc"] =
        format_iso_utc_offset(std::chrono::floor<std::chrono::seconds>(now));
    summary["support_reference"] = support_reference;
    for (const auto& [name, value] : diagnostics) summary[name] = value;
    // Objects keep their keys sorted; an indent gives "," at line ends and ": ".
    return summary.dump(2, ' ', true, json::error_handler_t::replace) + "\n";
}

// "C:\Users\a\activity.log" and "logs/x.log" give their last component;
// nothing left gives the log's own name. A name already taken gets a number
// ("activity (2).log") so that no log hides another.
std::string entry_name(const std::string& log_name, std::set<std::string>& taken) {
    const std::size_t cut = log_name.find_last_of("/\\");
    std::string last = cut == std::string::npos ? log_name : log_name.substr(cut + 1);
    if (last.empty()) last = config::LOG_FILE_NAME;
    std::string name = "logs/" + last;
    const std::size_t dot = last.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
    const std::string extension = stem.size() == last.size() ? "" : last.substr(stem.size());
    for (int number = 2; !taken.insert(name).second; ++number) {
        name = "logs/" + stem + " (" + std::to_string(number) + ")" + extension;
    }
    return name;
}

// Single line feeds inside, trailing white space dropped, one line feed at the end.
std::string log_entry_text(const std::string& text, std::stop_token stop) {
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            unified += text[i];
        }
    }
    QString redacted = QString::fromStdString(redact_activity_text(unified, stop));
    qsizetype end = redacted.size();
    while (end > 0 && redacted.at(end - 1).isSpace()) --end;
    redacted.truncate(end);
    return redacted.toUtf8().toStdString() + "\n";
}

[[noreturn]] void throw_write_error(const std::string& destination, const std::string& reason) {
    throw std::runtime_error("Corvane could not write the support bundle \"" + destination +
                             "\": " + reason + ".");
}

// zlib's default level. libzip's own "default" (0) is the maximum level, 9.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

struct Entry {
    std::string name;
    std::string data;
};

// The whole archive in memory: a few megabytes at most (the logs rotate at 1 MB).
std::string zip_bytes(const std::deque<Entry>& entries, std::time_t stamp,
                      const std::string& destination) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> buffer(
        zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) throw_write_error(destination, zip_error_strerror(&error));
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive) throw_write_error(destination, zip_error_strerror(&error));
    zip_source_keep(buffer.get());  // the archive owns one reference, we read the result

    for (const Entry& entry : entries) {
        zip_source_t* source =
            zip_source_buffer(archive.get(), entry.data.data(), entry.data.size(), 0);
        if (!source) throw_write_error(destination, zip_strerror(archive.get()));
        const zip_int64_t index =
            zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw_write_error(destination, zip_strerror(archive.get()));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // The stamp is written as local time.
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
            zip_file_set_mtime(archive.get(), at, stamp, 0) != 0) {
            throw_write_error(destination, zip_strerror(archive.get()));
        }
    }
    if (zip_close(archive.get()) != 0) throw_write_error(destination, zip_strerror(archive.get()));
    archive.release();  // closed: nothing left to discard

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer.get(), &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
        zip_source_open(buffer.get()) != 0) {
        throw_write_error(destination, zip_error_strerror(zip_source_error(buffer.get())));
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
    zip_source_close(buffer.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
        throw_write_error(destination, "the archive could not be read back from memory");
    }
    return bytes;
}

std::string read_log_file(const std::string& path) {
    QFile file(qt_path(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("Corvane could not read the activity log \"" + path +
                                 "\": " + file.errorString().toStdString() + ".");
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error("Corvane could not read the activity log \"" + path +
                                 "\": " + file.errorString().toStdString() + ".");
    }
    return bytes.toStdString();
}

// A missing log is no error; one that cannot even be looked at is.
bool file_exists(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(platform::path_from_utf8(path), error);
    if (error && status.type() != fs::file_type::not_found) {
        throw std::runtime_error("Corvane could not read the activity log \"" + path +
                                 "\": " + error.message() + ".");
    }
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

DiagnosticSections diagnostic_sections(const DiagnosticValues& values) {
    json accounts = json::array();
    for (const AccountDiagnostics& account : values.accounts) {
        accounts.push_back({{"connected_on_this_pc", account.connected_on_this_pc},
                            {"drive_destination_configured", account.drive_destination_configured},
                            {"source_folder_mapping_count", account.source_folder_mapping_count}});
    }
    return {
        {"application",
         {{"name", std::string(meta::APP_NAME)}, {"version", std::string(meta::APP_VERSION)}}},
        {"monitoring",
         {{"queued_upload_count", values.queued_upload_count},
          {"running", values.monitoring_running}}},
        {"google_accounts", accounts},
    };
}

ActivityLogs support_activity_logs(const std::string& log_path,
                                   const std::string& previous_log_path,
                                   const std::string& view_text) {
    ActivityLogs logs;
    logs.emplace_back(config::LOG_FILE_NAME,
                      file_exists(log_path) ? read_log_file(log_path) : view_text);
    if (file_exists(previous_log_path)) {
        logs.emplace_back(config::PREVIOUS_LOG_FILE_NAME, read_log_file(previous_log_path));
    }
    return logs;
}

std::string suggested_bundle_file_name(std::chrono::system_clock::time_point when) {
    const std::time_t time = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &time);
#else
    localtime_r(&time, &local);
#endif
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(meta::APP_NAME) + "-support-" + std::string(stamp, length) + ".zip";
}

std::string create_support_bundle(const std::string& destination,
                                  const DiagnosticSections& diagnostics,
                                  const ActivityLogs& activity_logs,
                                  const std::string& support_reference, const Clock& clock,
                                  std::stop_token stop) {
    const fs::path target = platform::path_from_utf8(destination);
    if (target.has_parent_path()) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) throw_write_error(destination, error.message());
    }
    const auto now = clock ? clock() : std::chrono::system_clock::now();

    // Every entry is ready, redaction included, before anything touches the disk.
    std::deque<Entry> entries;
    entries.push_back({"README.txt", readme_text()});
    entries.push_back(
        {"diagnostics.json", diagnostics_json_text(diagnostics, support_reference, now)});
    std::set<std::string> taken;
    for (const auto& [name, text] : activity_logs) {
        entries.push_back({entry_name(name, taken), log_entry_text(text, stop)});
    }
    if (stop.stop_requested()) {
        throw std::runtime_error("The support bundle was not written: its export was stopped.");
    }
    const std::string bytes =
        zip_bytes(entries, std::chrono::system_clock::to_time_t(now), destination);

    // A temporary file beside the destination, renamed over it once complete.
    try {
        write_file_atomically(destination, bytes);
    } catch (const FileWriteError& error) {
        throw_write_error(destination, error.reason());
    }
    return destination;
}

}  // namespace corvane::diagnostics
