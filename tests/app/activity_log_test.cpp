/*
 * Exercises the activity log on real files in a temporary folder, along with the helpers that
 * build an entry's text. The file tests call write_activity_log with a log path and the path of
 * its predecessor, then check what is on disk. The text tests call the helpers directly and touch
 * no files. The tests share one folder, which init() empties before each of them, so none depends
 * on what an earlier one left behind.
 */
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/activity_log.h"
#include "support/files.h"

using namespace corvane::app;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Two bytes here and one elsewhere, so expected file sizes add NL.size() instead of a fixed
// number.
const std::string NL = "\r\n";
#else
const std::string NL = "\n";
#endif

using corvane::testing::read_file;

void write_bytes(const fs::path& path, std::size_t count, char fill = 'x') {
    corvane::testing::write_file(path, std::string(count, fill));
}

// Its what() is not an empty string but holds nothing except white space, so trimming leaves no
// message to log. error_text() uses it to see the type's name take the message's place.
class EmptyMessageError : public std::runtime_error {
public:
    EmptyMessageError() : std::runtime_error(" \t\n") {}
};

}  // namespace

class ActivityLogTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir_;
    fs::path folder() const { return fs::path(dir_.path().toStdString()); }

private slots:
    // Qt Test calls this before each test function. The entries go but the folder stays, because
    // dir_ lives as long as the test object.
    void init() {
        for (const auto& entry : fs::directory_iterator(folder())) {
            fs::remove_all(entry.path());
        }
    }

    void rotates_only_past_the_limit() {
        const fs::path log = folder() / "activity.log";
        const fs::path previous = folder() / "activity-previous.log";
        // The older predecessor is filled with a different letter than the log, so the checks can
        // tell whether it was kept or replaced.
        write_bytes(previous, 5, 'o');
        write_bytes(log, ACTIVITY_LOG_ROTATE_BYTES);

        // Exactly at the limit: appended, no rotation.
        write_activity_log(log, previous, "first");
        // The 5 bytes of "first" and the line end take the log past the limit, which sets up the
        // rotation below.
        QCOMPARE(fs::file_size(log), ACTIVITY_LOG_ROTATE_BYTES + 5 + NL.size());
        QCOMPARE(read_file(previous), std::string("ooooo"));

        // Now past it: the next entry starts a new file and the older
        // previous log is replaced.
        write_activity_log(log, previous, "second");
        QCOMPARE(read_file(log), "second" + NL);
        QCOMPARE(fs::file_size(previous), ACTIVITY_LOG_ROTATE_BYTES + 5 + NL.size());
        QVERIFY(read_file(previous).ends_with("first" + NL));

        // Rotation must not leave a third file behind under some other name.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder())) {
            ++files;
        }
        QCOMPARE(files, std::size_t{2});
    }

    void appends_entries_with_line_ends_and_creates_the_folder() {
        // Two folder levels are missing here, so creating just the last one would not be enough.
        const fs::path log = folder() / "gone" / "Corvane" / "activity.log";
        const fs::path previous = log.parent_path() / "activity-previous.log";
        write_activity_log(log, previous, "one");
        write_activity_log(log, previous, "two\nlines");
        // The line feed inside the second entry becomes NL as well, so on Windows it is stored as
        // "two\r\nlines\r\n".
        QCOMPARE(read_file(log), "one" + NL + "two" + NL + "lines" + NL);
#ifndef _WIN32
        // File names are nobody else's business.
        QCOMPARE(fs::status(log).permissions() & fs::perms::all,
                 fs::perms::owner_read | fs::perms::owner_write);
        // The folder needs the execute bit to be entered, hence 0700 here against 0600 for the
        // file. The mask keeps set-id and sticky bits out of the comparison.
        QCOMPARE(fs::status(log.parent_path()).permissions() & fs::perms::all,
                 fs::perms::owner_all);
#endif
    }

#ifndef _WIN32
    void a_log_that_is_a_link_is_never_written_through() {
        // Left by an earlier state or planted: the line must not land in the target.
        const fs::path log = folder() / "activity.log";
        const fs::path target = folder() / "elsewhere.txt";
        write_bytes(target, 3, 't');
        fs::create_symlink(target, log);
        write_activity_log(log, folder() / "activity-previous.log", "secret line");
        QCOMPARE(read_file(target), std::string("ttt"));

        // A dangling link must not create its target either.
        fs::remove(target);
        write_activity_log(log, folder() / "activity-previous.log", "secret line");
        QVERIFY(!fs::exists(target));
        // is_symlink does not follow the link, so this holds for a dangling one and shows that no
        // regular file took its place.
        QVERIFY(fs::is_symlink(log));
    }
#endif

    void multi_line_entries_use_one_kind_of_line_end() {
        // As the Windows build writes them: no bare LF, no doubled CR.
        QCOMPARE(activity_log_text("ERROR | Upload failed: 500\nbody\r\nend", "\r\n"),
                 std::string("ERROR | Upload failed: 500\r\nbody\r\nend\r\n"));
        QCOMPARE(activity_log_text("a\r\nb", "\n"), std::string("a\nb\n"));
    }

    void unwritable_log_is_ignored() {
        // A folder where the file should be fails to open for everyone, root included.
        const fs::path log = folder() / "activity.log";
        fs::create_directory(log);
        // The entry is lost without an error: an exception escaping from this call would fail the
        // test.
        write_activity_log(log, folder() / "activity-previous.log", "dropped");
        QVERIFY(fs::is_directory(log));

        // A folder that cannot be created (its parent is a file) is ignored too.
        write_bytes(folder() / "plain", 1);
        write_activity_log(folder() / "plain" / "activity.log",
                           folder() / "plain" / "activity-previous.log", "dropped");
        QVERIFY(fs::is_regular_file(folder() / "plain"));
    }

    void entry_form() {
        QCOMPARE(make_activity_entry("2026-01-02 03:04:05", "Synced"),
                 std::string("[2026-01-02 03:04:05] Synced"));
        const QString stamp = QString::fromStdString(activity_timestamp());
        // The time differs from run to run, so just its shape is checked, the same 19 characters
        // as the fixed stamp above.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)"))
                     .match(stamp)
                     .hasMatch(),
                 qPrintable(stamp));
    }

    void long_messages_are_cut_whole_characters_first() {
        // A version of "1" and 80,000 times "-a" once reached the log whole.
        const std::string version = "Update available: 1" + [] {
            std::string run;
            for (int i = 0; i < 80000; ++i) run += "-a";
            return run;
        }();
        const std::string entry = make_activity_entry("2026-01-02 03:04:05", version);
        // The 64 bytes leave room for what surrounds the message: 22 for the bracketed stamp and
        // its space, 5 for "… (" in UTF-8, up to 6 digits and 23 for the closing words, 56
        // together.
        QVERIFY(entry.size() < MAX_ACTIVITY_MESSAGE_BYTES + 64);
        QVERIFY(entry.starts_with("[2026-01-02 03:04:05] Update available: 1-a-a"));
        // This text is plain ASCII, so the cut falls exactly on the limit and the remainder is a
        // simple subtraction.
        QVERIFY(entry.ends_with("… (" +
                                std::to_string(version.size() - MAX_ACTIVITY_MESSAGE_BYTES) +
                                " more bytes not logged)"));
        // A two-byte letter across the limit is left out whole.
        const std::string letters =
            std::string(MAX_ACTIVITY_MESSAGE_BYTES - 1, 'x') + "\xC3\xA9" + "tail";
        // The input is 5 bytes longer than the limit. A cut right at the limit would keep half of
        // the letter and leave broken UTF-8, so it moves back one byte, and 2 + 4 = 6 bytes are
        // reported as left out.
        const std::string cut = capped_activity_message(letters);
        QCOMPARE(cut,
                 std::string(MAX_ACTIVITY_MESSAGE_BYTES - 1, 'x') + "… (6 more bytes not logged)");
        // The limit itself still fits: a message of exactly that size comes back unchanged, with
        // no note added.
        const std::string short_text = std::string(MAX_ACTIVITY_MESSAGE_BYTES, 'y');
        QCOMPARE(capped_activity_message(short_text), short_text);
    }

    void error_text() {
        QCOMPARE(error_entry_text("Google Drive connection failed",
                                  std::runtime_error("  Token expired.\n")),
                 std::string("ERROR | Google Drive connection failed: Token expired."));
        const std::string blank = error_entry_text("Export failed", EmptyMessageError());
        // The name is searched for rather than compared whole, because the spelling of a type's
        // name depends on the compiler.
        QVERIFY2(blank.starts_with("ERROR | Export failed: ") &&
                     blank.find("EmptyMessageError") != std::string::npos,
                 blank.c_str());
    }
};

QTEST_APPLESS_MAIN(ActivityLogTest)
#include "activity_log_test.moc"
