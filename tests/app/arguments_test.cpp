/*
 * Checks how the program's command line is divided between its own options and the arguments kept
 * for Qt. Two data tables, one of accepted and one of rejected lines, feed the test functions of
 * the matching name, which split a line at its spaces and pass the parts to parse_main_arguments.
 * An empty argument cannot be written in such a line, so it has a test of its own.
 */
#include <QtTest>

#include "app/arguments.h"

using corvane::app::ArgumentError;
using corvane::app::parse_main_arguments;

namespace {

// Runs of spaces yield no empty parts, so the line "" becomes an empty argument list. There is no
// quoting: a value cannot contain a space.
std::vector<std::string> split(const QString& text) {
    std::vector<std::string> parts;
    for (const QString& part : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        parts.push_back(part.toStdString());
    }
    return parts;
}

}  // namespace

class ArgumentsTest : public QObject {
    Q_OBJECT
private slots:
    void accepted_data() {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<qlonglong>("pid");  // 0: none kept
        QTest::addColumn<QString>("qt");

        QTest::newRow("nothing") << "" << false << 0LL << "";
        QTest::newRow("quiet") << "--quiet" << true << 0LL << "";
        // A shortened name counts as the option it begins, here "--q" for --quiet and further down
        // "--l=9" for --launcher-pid.
        QTest::newRow("quiet prefix") << "--q" << true << 0LL << "";
        QTest::newRow("pid next argument") << "--launcher-pid 4242" << false << 4242LL << "";
        QTest::newRow("pid after equals") << "--launcher-pid=77 --quiet" << true << 77LL << "";
        QTest::newRow("pid prefix") << "--launch 12" << false << 12LL << "";
        QTest::newRow("pid prefix with equals") << "--l=9" << false << 9LL << "";
        // Zero and negative numbers parse correctly but name no usable process, so they are
        // dropped without an error, unlike the malformed values in rejected_data().
        QTest::newRow("pid zero dropped") << "--launcher-pid 0" << false << 0LL << "";
        QTest::newRow("pid negative dropped") << "--launcher-pid=-5" << false << 0LL << "";
        QTest::newRow("negative as next argument") << "--launcher-pid -5" << false << 0LL << "";
        QTest::newRow("last pid wins") << "--launcher-pid 3 --launcher-pid 8" << false << 8LL << "";
        QTest::newRow("unknown kept in order")
            << "-platform offscreen --quiet --reverse -style=x" << true << 0LL
            << "-platform offscreen --reverse -style=x";
        // Shortening works one way: a word longer than the option's name is an unknown argument
        // and is kept for Qt.
        QTest::newRow("not a prefix")
            << "--quieter --launcher-pids" << false << 0LL << "--quieter --launcher-pids";
        // "--" begins both option names but selects neither, and "-q" with a single dash is not a
        // short form of --quiet.
        QTest::newRow("bare dashes") << "-- -q" << false << 0LL << "-- -q";
        QTest::newRow("flag with a value is not the flag")
            << "--quiet=yes" << false << 0LL << "--quiet=yes";
    }

    void accepted() {
        QFETCH(QString, arguments);
        QFETCH(bool, quiet);
        QFETCH(qlonglong, pid);
        QFETCH(QString, qt);

        const auto parsed = parse_main_arguments(split(arguments));
        QCOMPARE(parsed.quiet, quiet);
        // The table uses 0 for "no value", which cannot hide a real result because a pid of 0 is
        // itself dropped.
        if (pid == 0) {
            QVERIFY(!parsed.launcher_pid.has_value());
        } else {
            QVERIFY(parsed.launcher_pid.has_value());
            QCOMPARE(*parsed.launcher_pid, pid);
        }
        QStringList kept;
        for (const auto& argument : parsed.qt_arguments) {
            kept << QString::fromStdString(argument);
        }
        QCOMPARE(kept, qt.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }

    void rejected_data() {
        QTest::addColumn<QString>("arguments");
        QTest::newRow("missing value") << "--launcher-pid";
        QTest::newRow("word") << "--launcher-pid abc";
        QTest::newRow("empty after equals") << "--launcher-pid=";
        QTest::newRow("fraction") << "--launcher-pid=1.5";
        // "--quiet" is not taken as the value, whereas "-5" in the accepted table is, since it
        // reads as a negative number.
        QTest::newRow("option as value") << "--launcher-pid --quiet";
        // Twenty nines exceed the range of a 64-bit integer, so the number must be refused, not
        // wrapped or clamped.
        QTest::newRow("overflow") << "--launcher-pid 99999999999999999999";
        QTest::newRow("prefix without value") << "--quiet --launcher";
    }

    void rejected() {
        QFETCH(QString, arguments);
        QVERIFY_THROWS_EXCEPTION(ArgumentError, parse_main_arguments(split(arguments)));
    }

    void empty_argument_value_is_rejected() {
        QVERIFY_THROWS_EXCEPTION(ArgumentError, parse_main_arguments({"--launcher-pid", ""}));
    }
};

QTEST_APPLESS_MAIN(ArgumentsTest)
#include "arguments_test.moc"
