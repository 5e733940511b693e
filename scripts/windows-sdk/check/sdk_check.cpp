// Touches each library of the Windows SDK once, so a run shows that every DLL
// loads and works; prints one line per library and exits non-zero on a fault.
#include <httplib.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <zip.h>
#include <QApplication>
#include <QLabel>
#include <QLocalServer>
#include <QTimer>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Counted by report; main turns any value above 0 into exit code 1.
int failures = 0;

void report(const char* what, bool ok, const std::string& detail) {
    std::printf("%-8s %s %s\n", what, ok ? "ok  " : "FAIL", detail.c_str());
    // Flushed line by line, so if a later check crashes the process, the output still shows how
    // far the run came.
    std::fflush(stdout);
    if (!ok) ++failures;
}

// Passes only when curl accepts the native CA option and its TLS backend text begins with
// "OpenSSL". A null handle skips the option call and is harmless to the cleanup.
void checkCurl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    CURL* easy = curl_easy_init();
    bool nativeCa = easy && curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS,
                                             static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
    curl_easy_cleanup(easy);
    std::string ssl = info->ssl_version ? info->ssl_version : "none";
    report("curl", nativeCa && ssl.rfind("OpenSSL", 0) == 0,
           std::string(info->version) + " " + ssl + " native-ca");
}

// Runs a JSON query in a memory database. The callback copies the first column into answer through
// the void pointer; if opening or the query fails, answer stays empty and the comparison fails.
void checkSqlite() {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
        sqlite3_exec(
            db, "select json_extract('{\"a\":42}', '$.a')",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0] ? values[0] : "";
                // Any value other than 0 would make sqlite3_exec abort the query.
                return 0;
            },
            &answer, nullptr);
    }
    sqlite3_close(db);
    report("sqlite", answer == "42", std::string(sqlite3_libversion()) + " json=" + answer);
}

// Works on an archive in memory: the empty buffer with ZIP_TRUNCATE starts as an archive without
// entries, so the added file must get index 0.
void checkZip() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_TRUNCATE, &error) : nullptr;
    bool ok = archive != nullptr;
    if (archive) {
        static const char text[] = "hello";
        // The length is 5, without the closing NUL. The last 0 tells libzip not to free the text,
        // which is static and so outlives the source.
        zip_source_t* entry = zip_source_buffer(archive, text, sizeof text - 1, 0);
        ok = entry && zip_file_add(archive, "hello.txt", entry, ZIP_FL_OVERWRITE) == 0;
        // Drops the archive without writing it; the check covers adding an entry, not saving one.
        zip_discard(archive);
    }
    zip_error_fini(&error);
    report("libzip", ok, zip_libzip_version());
}

void checkIcu() {
    // Swedish sorts a with diaeresis after z, the root order before b: only
    // the locale data in the data library gives the Swedish answer.
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("sv", &status);
    const UChar aUmlaut[] = {0x00E4, 0};
    const UChar b[] = {'b', 0};
    // Compared with U_ZERO_ERROR instead of U_SUCCESS, because a fallback to the root locale is
    // reported as a warning, which U_SUCCESS accepts. The -1 lengths mean NUL-terminated strings.
    bool ok = status == U_ZERO_ERROR && ucol_strcoll(collator, aUmlaut, -1, b, -1) == UCOL_GREATER;
    ucol_close(collator);
    report("icu", ok, std::string(U_ICU_VERSION) + " collation sv");
}

// Exercises both OpenSSL libraries: the digest comes from libcrypto, the context from libssl. The
// SHA-256 of "abc" is 32 bytes long, starts with ba and ends with ad.
void checkOpenSsl() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool ok = EVP_Digest("abc", 3, digest, &size, EVP_sha256(), nullptr) == 1 && size == 32 &&
              digest[0] == 0xba && digest[31] == 0xad;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ok = ok && context != nullptr;
    SSL_CTX_free(context);
    report("openssl", ok, OpenSSL_version(OPENSSL_VERSION));
}

void checkJsonAndHttplib() {
    auto value = nlohmann::json::parse(R"({"files":[1,2,3]})");
    report("json", value["files"].size() == 3,
           std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
               std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
               std::to_string(NLOHMANN_JSON_VERSION_PATCH));
    httplib::Server server;
    // Binds a free loopback port and never listens on it; a failed bind gives a negative number.
    int port = server.bind_to_any_port("127.0.0.1");
    report("httplib", port > 0, CPPHTTPLIB_VERSION);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Getting here is the test itself: QApplication ends the process when it cannot load a
    // platform plugin.
    report("qt", true, std::string(qVersion()) + " " + QApplication::platformName().toStdString());
    QLabel label("Corvane SDK check");
    label.show();
    QLocalServer local;
    report("qtnet", local.listen("corvane-sdk-check"), "QLocalServer");
    checkCurl();
    checkSqlite();
    checkZip();
    checkIcu();
    checkOpenSsl();
    checkJsonAndHttplib();
    // The timer fires only once the event loop runs, so quit takes effect; called directly before
    // exec, it would do nothing.
    QTimer::singleShot(0, &app, &QApplication::quit);
    app.exec();
    std::printf("%s\n", failures == 0 ? "all libraries work" : "some libraries failed");
    return failures == 0 ? 0 : 1;
}
