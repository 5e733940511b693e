// Damaged data files at start-up: the window still opens, says what happened
// once, and keeps the damaged file for the user.
#include <QApplication>
#include <QCheckBox>
#include <QRegularExpression>
#include <QtTest>

#include "app/main_window.h"
#include "app_test_support.h"
#include "core/sync/database.h"

using namespace corvane;
using namespace corvane::app;
using testing::FakeDialogs;

// Puts a damaged settings file or database into the private app folder, builds a real main window
// over it with fake dialogs, and checks what the user is left with. Each damage test waits for
// exactly one warning, matches the line in activity.log, takes the announced name of the kept file
// from that line and compares that file byte for byte with what was written. The two files differ
// in timing: damaged settings stay in place until the next save, while a damaged database is set
// aside during start-up. A last test confirms that a good settings file causes no warning.
class StartupDamageTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;
    // Not owned: it points at the fakes inside the window made last, so it may be used only while
    // that window lives.
    FakeDialogs* dialogs_ = nullptr;

    std::unique_ptr<MainWindow> make_window(bool quiet) {
        auto dialogs = std::make_unique<FakeDialogs>();
        // Taken before the move, since the window owns the dialogs afterwards.
        dialogs_ = dialogs.get();
        return std::make_unique<MainWindow>(quiet, std::nullopt, std::move(dialogs));
    }

    QString app_file(const QString& name) const { return QDir(env_.app_dir()).filePath(name); }

    void write_app_file(const QString& name, const QByteArray& content) {
        // init() removes the whole folder, so it has to be made again before the first file is
        // written.
        QDir().mkpath(env_.app_dir());
        QFile file(app_file(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    int warnings() const {
        return static_cast<int>(std::count_if(dialogs_->asked.begin(), dialogs_->asked.end(),
                                              [](const auto& a) { return a.kind == "warning"; }));
    }

    QString log() const { return QString::fromUtf8(testing::read_file(app_file("activity.log"))); }

private slots:
    // Each test destroys its window. By default Qt may quit the application when the last window
    // closes, which would disturb the tests that follow.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    // Qt Test runs this before each data row too, so a row never finds the damaged or set-aside
    // files of the one before.
    void init() {
        QDir(env_.app_dir()).removeRecursively();
        config::reset_app_paths_for_tests();
    }

    void damaged_settings_are_reported_once_and_kept_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        // Cut off in the middle of a string value.
        QTest::newRow("truncated")
            << QByteArray("{\"accounts\": [{\"id\": \"account-0000") << "the file ends too early";
        QTest::newRow("empty") << QByteArray() << "the file is empty";
        QTest::newRow("byte-order mark")
            << QByteArray("\xEF\xBB\xBF{}") << "the file begins with a byte-order mark";
        QTest::newRow("array") << QByteArray("[]") << "the file holds an array, not a JSON object";
        // The object and 5000 arrays inside it make 5001 levels, far beyond the 256 named in the
        // reason.
        QTest::newRow("deep nesting")
            << (QByteArray("{\"a\": ") + QByteArray(5000, '[') + QByteArray(5000, ']') + "}")
            << "the file nests more than 256 levels deep";
        // Well-formed JSON with a value of the wrong type, so it gets past the parser and must be
        // caught when the fields are read.
        QTest::newRow("number as a path")
            << QByteArray(
                   "{\"accounts\": [{\"id\": \"account-00000001\", "
                   "\"source_folders\": [{\"path\": 12}]}], \"monitoring_enabled\": true}")
            << "a folder mapping's path is a number, not a text";
        // The byte FF occurs nowhere in valid UTF-8.
        QTest::newRow("invalid UTF-8")
            << QByteArray("{\"label\": \"\xFF\"}") << "the file is not valid UTF-8 text";
    }

    // A quiet start too: the user must see that the setup is gone.
    void damaged_settings_are_reported_once_and_kept() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        write_app_file(QStringLiteral("settings.json"), content);

        auto window = make_window(true);
        QTRY_COMPARE(warnings(), 1);
        QVERIFY(window->isVisible());
        // The reason is escaped because it is plain text, not a pattern. The group captures the
        // announced file name, stamped with eight digits, a hyphen and six digits, for use after
        // the save.
        const QRegularExpression line(
            QStringLiteral("\\] ERROR \\| Settings could not be read: ") +
            QRegularExpression::escape(reason) +
            QStringLiteral("\\. The file was kept and will be saved aside as "
                           "(settings\\.json\\.unreadable-\\d{8}-\\d{6}) at the next save\\."));
        // Read without further waiting: the line has to be in the log by the time the warning has
        // been asked.
        const auto match = line.match(log());
        QVERIFY2(match.hasMatch(), qPrintable(log()));
        QVERIFY(dialogs_->asked.back().text.startsWith(
            QStringLiteral("Settings could not be read: ") + reason));
        // Reporting must not touch the file yet; only the save below moves it.
        QCOMPARE(testing::read_file(app_file("settings.json")), content);

        // The next save (every workflow saves the window's record so) keeps the
        // damaged file under the announced name.
        config::Settings settings = window->settings();
        config::save_settings(settings);
        QCOMPARE(testing::read_file(app_file(match.captured(1))), content);
        // The window's record started out without accounts, so the new file holds an empty list.
        QVERIFY(testing::read_file(app_file("settings.json")).contains("\"accounts\": []"));
        // Gives a second warning, from the save or from a late event, time to show up.
        QTest::qWait(50);
        QCOMPARE(warnings(), 1);
    }

    void damaged_database_is_kept_aside_and_replaced_data() {
        QTest::addColumn<bool>("truncate");
        QTest::newRow("garbage") << false;
        QTest::newRow("truncated") << true;
    }

    void damaged_database_is_kept_aside_and_replaced() {
        QFETCH(bool, truncate);
        // The account must be known from the settings, because the check of adopting_accounts()
        // below expects to find it beside an empty database.
        write_app_file(QStringLiteral("settings.json"),
                       "{\"accounts\": [{\"id\": \"account-0000000a\", \"label\": \"me\"}]}");
        {
            // The inner scope closes the database before its bytes are read. The 500 records give
            // the file enough body that a third of it still begins like a real database but lacks
            // the rest.
            SyncDatabase db(app_file("sync.sqlite3").toStdString());
            for (int i = 0; i < 500; ++i) {
                db.mark_uploaded("account-0000000a", "/d/" + std::to_string(i), "id", 1.0, 1);
            }
        }
        QByteArray damaged = testing::read_file(app_file("sync.sqlite3"));
        // The other row has 9000 equal bytes, which lack even the header of an SQLite file.
        damaged = truncate ? damaged.left(damaged.size() / 3) : QByteArray(9000, '\x5a');
        write_app_file(QStringLiteral("sync.sqlite3"), damaged);

        auto window = make_window(false);
        QTRY_COMPARE(warnings(), 1);
        // The reason is left open, as the two kinds of damage need not give the same one. The
        // wording is in the past tense because the file has already been moved by now.
        const QRegularExpression line(QStringLiteral(
            "\\] ERROR \\| The sync database could not be read: .+\\. The file was kept as "
            "(sync\\.sqlite3\\.unreadable-\\d{8}-\\d{6}) and a new database was started\\."));
        const auto match = line.match(log());
        QVERIFY2(match.hasMatch(), qPrintable(log()));
        QVERIFY(dialogs_->asked.back().text.startsWith(
            QStringLiteral("The sync database could not be read: ")));
        QCOMPARE(testing::read_file(app_file(match.captured(1))), damaged);
        // Nothing is carried over from the damaged file: the new database has no pending entries,
        // and the account from the settings is listed as adopting.
        QCOMPARE(window->engine().database()->pending_count(), 0);
        QCOMPARE(window->engine().database()->adopting_accounts(),
                 std::vector<std::string>{"account-0000000a"});
        QVERIFY(log().contains("] Application opened"));
    }

    void good_files_show_no_box() {
        write_app_file(QStringLiteral("settings.json"), "{}");
        auto window = make_window(true);
        QTest::qWait(50);
        QCOMPARE(warnings(), 0);
        // The counterpart of the damaged settings test: the same quiet start keeps its window
        // hidden when there is nothing to report.
        QVERIFY(!window->isVisible());
    }
};

QTEST_MAIN(StartupDamageTest)
#include "startup_damage_test.moc"
