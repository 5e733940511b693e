// The update hand-over end to end: the built launcher starts the main program
// (the real window and update flow, its two questions answered by script),
// which finds 9.9.9 on a local HTTPS server, downloads and verifies the
// installer and exits 23; the launcher ends without a restart, and the
// installer, which writes a marker, runs only once both processes are gone.
// On Linux the installer is a script. On Windows it is a signed Windows
// program whose signer the manifest names, so the system's signature check
// runs too, and the hand-over goes through Windows PowerShell.
#include <QProcess>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "core/update/update_test_support.h"

namespace fs = std::filesystem;
using namespace corvane::update::testing;

namespace {

std::string environment(const char* name) {
    return qEnvironmentVariable(name).toStdString();
}

#ifdef _WIN32
const char* const EXE = ".exe";

#else
const char* const EXE = "";

// Records whether the two processes named in the pid file still exist.
const std::string INSTALLER =
    "#!/bin/sh\n"
    "read child launcher < \"$CORVANE_E2E_PIDS\"\n"
    "state=gone\n"
    "for p in $child $launcher; do kill -0 \"$p\" 2>/dev/null && state=alive; done\n"
    "echo \"$state $child $launcher\" > \"$CORVANE_E2E_MARKER\"\n";
#endif

}  // namespace

class UpdateHandoverE2eTest : public QObject {
    Q_OBJECT
private slots:
    void launcher_ends_and_the_installer_runs_after_both_processes() {
        const std::string launcher = environment("CORVANE_TEST_LAUNCHER");
        const std::string main_program = environment("CORVANE_TEST_MAIN_PROGRAM");
        QVERIFY2(!launcher.empty() && !main_program.empty(), "test programs not configured");

#ifdef _WIN32
        const std::string INSTALLER = read_file(environment("CORVANE_TEST_SIGNED_INSTALLER"));
        QVERIFY2(!INSTALLER.empty(), "no signed installer built");
        TrustedRoot signer(environment("CORVANE_TEST_SIGNER_CERTIFICATE"));
        QVERIFY2(signer.trusted(), "the test signer could not be trusted");
        const std::string signer_item = ", \"signer_subject\": \"Corvane Test Signer\"";
#else
        const std::string signer_item;
#endif
        TempFolder folder;
        TestPki pki(folder.path());
        HttpsServer https(pki);
        const std::string manifest = "{\"version\": \"9.9.9\", \"installer_url\": \"" +
                                     https.base() + "/files/setup.exe\", \"sha256\": \"" +
                                     sha256_hex(INSTALLER) + "\"" + signer_item + "}";
        https.server.Get("/updates/corvane.json",
                         [manifest](const httplib::Request&, httplib::Response& response) {
                             response.set_content(manifest, "application/json");
                         });
        https.server.Get("/files/setup.exe", [installer = INSTALLER](const httplib::Request&,
                                                                     httplib::Response& response) {
            response.set_content(installer, "application/octet-stream");
        });

        // The installed layout: the two program folders side by side.
        const fs::path install = folder.path() / "install";
        fs::create_directories(install / "Corvane");
        fs::create_directories(install / "CorvaneLauncher");
        const fs::path installed_launcher =
            install / "CorvaneLauncher" / (std::string("CorvaneLauncher") + EXE);
        fs::copy_file(launcher, installed_launcher);
        fs::copy_file(main_program, install / "Corvane" / (std::string("Corvane") + EXE));
        for (const char* name : {"tmp", "appdata", "home", "runtime"}) {
            fs::create_directories(folder.path() / name);
        }
        fs::permissions(folder.path() / "runtime", fs::perms::owner_all);
        const fs::path pids = folder.path() / "pids.txt";
        const fs::path marker = folder.path() / "marker.txt";

        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        const auto set = [&variables](const char* name, const std::string& value) {
            variables.insert(QString::fromLatin1(name), QString::fromStdString(value));
        };
        set("CORVANE_UPDATE_MANIFEST_URL", https.base() + "/updates/corvane.json");
        set("CORVANE_CA_FILE", pki.ca_file());
        set("TMPDIR", (folder.path() / "tmp").string());
        set("TMP", (folder.path() / "tmp").string());
        set("TEMP", (folder.path() / "tmp").string());
        set("APPDATA", (folder.path() / "appdata").string());
        set("HOME", (folder.path() / "home").string());
        set("XDG_RUNTIME_DIR", (folder.path() / "runtime").string());
        set("QT_QPA_PLATFORM", "offscreen");
        set("CORVANE_E2E_PIDS", pids.string());
        set("CORVANE_E2E_MARKER", marker.string());

        QProcess process;
        process.setProcessEnvironment(variables);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QString::fromStdString(installed_launcher.string()), {});
        QVERIFY(process.waitForStarted());
        const qint64 launcher_pid = process.processId();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);

        // Started once, with the launcher's id; no restart after 23.
        const QStringList started =
            QString::fromStdString(read_file(pids)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(started.size(), 1);
        const QStringList ids = started.front().split(' ');
        QCOMPARE(ids.size(), 2);
        QCOMPARE(ids.at(1).toLongLong(), launcher_pid);

        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker) && fs::file_size(marker) > 0, 20000);
        QCOMPARE(QString::fromStdString(read_file(marker)).trimmed(),
                 QStringLiteral("gone ") + started.front());

        const std::string log = read_file(folder.path() / "appdata" / "Corvane" / "activity.log");
        QVERIFY(log.find("Update available: 9.9.9") != std::string::npos);
        QVERIFY(log.find("Launching installer for update 9.9.9...") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(UpdateHandoverE2eTest)
#include "update_handover_e2e_test.moc"
