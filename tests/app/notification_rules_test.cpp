/*
 * Replays hand-built status refreshes through NotificationRules and compares the balloons each one
 * returns. The main cases are a table: a row lists refreshes in order, and one rules object lives
 * through the whole row, so what an earlier step showed decides what a later step may show. Rows
 * share no state, but reordering steps inside a row changes its meaning. Separate tests cover
 * several folders in one refresh and the digit grouping used in the texts.
 */
#include <QtTest>

#include "app/notification_rules.h"

using corvane::app::grouped_count;
using corvane::app::NotificationInputs;
using corvane::app::NotificationRules;

namespace {

// One status refresh and the balloons it must give, as "title: text" lines.
struct Step {
    NotificationInputs in;
    QStringList balloons;
};
using Steps = std::vector<Step>;

NotificationInputs status(bool running, std::int64_t queued, std::int64_t retrying,
                          std::int64_t uploaded = 0, bool first_sync = true) {
    NotificationInputs in;
    in.running = running;
    in.queued = queued;
    in.retrying = retrying;
    // The balloon texts name the folder by the last part of this path, hence "from Documents" in
    // the rows below.
    in.folders.push_back({"a", "/home/u/Documents", first_sync, uploaded});
    return in;
}

const QString FAILING_ONE = "Uploads failing: 1 file could not be uploaded and will be retried.";
const QString FAILING_MANY =
    "Uploads failing: 1,200 files could not be uploaded and will be retried.";

}  // namespace

// Needed for the table column and QFETCH; the macro specialises a Qt template, so it stands
// outside any namespace.
Q_DECLARE_METATYPE(Steps)

class NotificationRulesTest : public QObject {
    Q_OBJECT
private slots:
    void balloons_data() {
        QTest::addColumn<Steps>("steps");
        // Only the rise from zero retries gives a balloon; going 1, 3, 2 stays silent.
        QTest::newRow("failures start once, not per file")
            << Steps{{status(true, 5, 0), {}},
                     {status(true, 5, 1), {FAILING_ONE}},
                     {status(true, 5, 3), {}},
                     {status(true, 5, 2), {}}};
        // The step with zero retries is what allows a second balloon.
        QTest::newRow("failures cleared and back") << Steps{{status(true, 5, 1200), {FAILING_MANY}},
                                                            {status(true, 5, 0), {}},
                                                            {status(true, 5, 1), {FAILING_ONE}}};
        QTest::newRow("failures while stopped wait for the run")
            << Steps{{status(false, 5, 1), {}}, {status(true, 5, 1), {FAILING_ONE}}};
        QTest::newRow("stopping does not repeat the failure balloon")
            << Steps{{status(true, 5, 1), {FAILING_ONE}},
                     {status(false, 5, 1), {}},
                     {status(true, 5, 1), {}}};
        // The text gives the folder's total, 1,234, not the 900 uploaded since the step before.
        // Later drains at 1,235 and 1,238 are silent.
        QTest::newRow("first backup done when the queue drains") << Steps{
            {status(true, 900, 0, 334), {}},
            {status(true, 0, 0, 1234), {"Backup complete: Backed up 1,234 files from Documents"}},
            {status(true, 0, 0, 1235), {}},
            {status(true, 3, 0, 1235), {}},
            {status(true, 0, 0, 1238), {}}};
        QTest::newRow("one file") << Steps{
            {status(true, 0, 0, 1), {"Backup complete: Backed up 1 file from Documents"}}};
        QTest::newRow("failed files keep the backup open") << Steps{
            {status(true, 2, 2, 10),
             {"Uploads failing: 2 files could not be uploaded and will be retried."}},
            {status(true, 0, 0, 12), {"Backup complete: Backed up 12 files from Documents"}}};
        QTest::newRow("a folder backed up before") << Steps{{status(true, 0, 0, 40, false), {}}};
        QTest::newRow("nothing uploaded") << Steps{{status(true, 0, 0, 0), {}}};
        QTest::newRow("stopped or still preparing") << Steps{{status(false, 0, 0, 12), {}}};
    }

    void balloons() {
        QFETCH(Steps, steps);
        NotificationRules rules;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            QStringList shown;
            for (const auto& balloon : rules.update(steps[i].in)) {
                shown << QString::fromStdString(balloon.title + ": " + balloon.text);
            }
            // An exact match, order included; an empty list demands that the step shows nothing.
            QVERIFY2(shown == steps[i].balloons,
                     qPrintable(QString("step %1: %2").arg(i).arg(shown.join(" | "))));
        }
    }

    void two_new_folders_each_once() {
        NotificationRules rules;
        NotificationInputs in = status(true, 0, 0, 3);
        // Shares its first value with the folder from status(), while the next one shares the
        // path. Three balloons show that neither alone identifies a folder.
        in.folders.push_back({"a", "/home/u/Pictures", true, 2});
        in.folders.push_back({"b", "/home/u/Documents", true, 1});
        QCOMPARE(rules.update(in).size(), std::size_t(3));
        QVERIFY(rules.update(in).empty());
    }

    void counts_grouped() {
        QCOMPARE(grouped_count(0), std::string("0"));
        QCOMPARE(grouped_count(999), std::string("999"));
        QCOMPARE(grouped_count(1000), std::string("1,000"));
        QCOMPARE(grouped_count(1234567), std::string("1,234,567"));
    }
};

QTEST_APPLESS_MAIN(NotificationRulesTest)
#include "notification_rules_test.moc"
