/*
 * Checks the quick start page by parsing its HTML as XML and comparing what a reader would meet
 * with fixed expectations. One test runs the bare parser for well-formedness; most others go
 * through read_page, which flattens the document into a Page of headings, lists, links and special
 * blocks. Details that a Page does not keep, such as the sentence around a link, are looked up in
 * the raw HTML. The expected wording is spelled out here, so a change to the page's text usually
 * needs a matching change in these tests.
 */
#include <QXmlStreamReader>
#include <QtTest>

#include "app/help_content.h"
#include "app_test_support.h"
#include "core/install/meta.h"

using corvane::app::quick_start_html;

namespace {

// Passes the size along because a string_view need not end in a null character.
QString text_of(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

struct Link {
    QString href;
    QString text;
};

// What a reader of the page meets, in document order.
struct Page {
    QStringList headings;      // "h1: ..." / "h2: ..."
    QStringList lead_texts;    // first bold text of each numbered step
    QStringList bullet_bolds;  // first bold text of each bulleted item
    QList<int> list_sizes;     // items per list
    // Links inside a heading or bold text are not listed, since reading that element's text
    // consumes its children.
    QList<Link> links;
    QString style;
    QString callout;
    QString code;
};

// Walks the tokens once, keeping the names of the open elements in a stack so that a tag can be
// judged by its ancestors. A parse error ends the loop and gives a warning, and the Page then
// holds what was read up to that point.
Page read_page(const QString& html) {
    Page page;
    QXmlStreamReader xml(html);
    QStringList open;         // element stack
    bool first_bold = false;  // waiting for the first <b> of the current item
    // Stack size at the callout's div, or -1 outside it. No stack has size -1, so the end-tag
    // check cannot match by accident.
    qsizetype callout_depth = -1;
    // The element's text, which also counts towards the callout when inside it.
    const auto take_text = [&] {
        const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        // readElementText also consumes the end tag, so the main loop never sees it. Without this
        // pop the stack would keep a closed element, and every later depth would be one too large.
        open.pop_back();
        // The main loop does not see this text as Characters either, so a link's words would be
        // missing from the callout if they were not added here.
        if (callout_depth >= 0) page.callout += text;
        return text;
    };
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QString name = xml.name().toString();
            open.push_back(name);
            if (name == QLatin1String("h1") || name == QLatin1String("h2")) {
                page.headings.push_back(name + QStringLiteral(": ") + take_text());
            } else if (name == QLatin1String("style")) {
                // Assigned rather than appended: if the page had several such blocks, the last
                // would win. The same holds for code.
                page.style = take_text();
            } else if (name == QLatin1String("code")) {
                page.code = take_text();
            } else if (name == QLatin1String("ol") || name == QLatin1String("ul")) {
                page.list_sizes.push_back(0);
            } else if (name == QLatin1String("li")) {
                // Counts towards the list opened last, which is right only while lists are not
                // nested. An item outside any list would find list_sizes empty, or add to an
                // earlier list.
                ++page.list_sizes.back();
                first_bold = true;
            } else if (name == QLatin1String("b")) {
                // Only the first bold text after an item's start is its lead; clearing the flag
                // makes later ones in the same item read but not recorded.
                const bool lead = first_bold;
                first_bold = false;
                // Must be worked out before take_text pops the b. With the stack html, body, ol,
                // li, b the size is 5 and entry 2 is "ol", so the item is numbered. This relies on
                // the b sitting directly inside the li.
                const bool numbered =
                    open.size() >= 3 && open.at(open.size() - 3) == QLatin1String("ol");
                const QString bold = take_text();
                if (lead) (numbered ? page.lead_texts : page.bullet_bolds).push_back(bold);
            } else if (name == QLatin1String("a")) {
                // Read before take_text, which moves the reader on to the end tag, where the
                // attributes are gone.
                const QString href = xml.attributes().value(QLatin1String("href")).toString();
                page.links.push_back({href, take_text()});
            } else if (name == QLatin1String("div") &&
                       xml.attributes().value(QLatin1String("class")) == QLatin1String("callout")) {
                // Includes the div itself: for html, body, div this is 3, and the end tag seen at
                // size 3 closes the callout. End tags of elements inside it come at larger sizes.
                callout_depth = open.size();
            }
        } else if (token == QXmlStreamReader::Characters && callout_depth >= 0) {
            page.callout += xml.text();
        } else if (token == QXmlStreamReader::EndElement) {
            // Compared before the pop, while the closing element is still on the stack.
            if (open.size() == callout_depth) callout_depth = -1;
            open.pop_back();
        }
    }
    if (xml.hasError()) qWarning() << "page is not well-formed:" << xml.errorString();
    // Collapses each run of white space to one space and trims the ends, so indentation and line
    // breaks in the style block do not matter to the comparison.
    page.style = page.style.simplified();
    return page;
}

}  // namespace

// Qt Test runs each private slot as a test of its own. They share no state: each fetches the page
// anew.
class HelpContentTest : public QObject {
    Q_OBJECT
private slots:
    void page_is_well_formed_and_complete() {
        const QString html = quick_start_html();
        QXmlStreamReader xml(html);
        while (!xml.atEnd()) xml.readNext();
        // atEnd also turns true on a parse error, so the loop above ends either way and only
        // hasError tells the two apart. read_page would merely warn.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QVERIFY2(!html.contains(QLatin1String("{APP_NAME}")) &&
                     !html.contains(QLatin1String("_URL}")) &&
                     !html.contains(QLatin1String("{COMPANY_NAME}")) &&
                     !html.contains(QLatin1String("{SUPPORT_EMAIL}")),
                 "a placeholder was left in");
    }

    void headings_and_lists_in_order() {
        const Page page = read_page(quick_start_html());
        QCOMPARE(
            page.headings,
            QStringList(
                {QStringLiteral("h1: ") + text_of(corvane::meta::APP_NAME) +
                     QStringLiteral(" by ") + text_of(corvane::meta::COMPANY_NAME),
                 QStringLiteral("h2: Setup checklist"), QStringLiteral("h2: What the buttons do"),
                 QStringLiteral("h2: Checkboxes explained"), QStringLiteral("h2: Good to know")}));
        // Items per list in page order. The 7 steps match the 7 lead texts below, and the next two
        // lists give the 10 + 4 = 14 names checked after them.
        QCOMPARE(page.list_sizes, QList<int>({7, 10, 4, 10}));
        QCOMPARE(
            page.lead_texts,
            QStringList({QStringLiteral("Add a Google account."),
                         QStringLiteral("Choose or create the Drive destination for that account."),
                         QStringLiteral("Add source folders."),
                         QStringLiteral("Pick each Drive subfolder path."),
                         QStringLiteral("Review the mapping table."),
                         QStringLiteral("Repeat for more accounts if needed."),
                         QStringLiteral("Start monitoring.")}));
        // Every button and check box is named in bold at the start of its item.
        const QStringList named = page.bullet_bolds.mid(0, 14);
        // The bold texts of the last list come after these 14 and are left out.
        // CORVANE_BUILD_WORDS has to expand to a string literal, as it is joined to the literal
        // before it.
        QCOMPARE(named,
                 QStringList(
                     {QStringLiteral("Official website"), QStringLiteral("Check for updates"),
                      QStringLiteral("Reconnect selected"), QStringLiteral("Create Drive folder"),
                      QStringLiteral("Disconnect selected"), QStringLiteral("Remove selected"),
                      QStringLiteral("Edit Drive mapping"), QStringLiteral("Retry queued uploads"),
                      QStringLiteral("Exit app"), QStringLiteral("Reset local data"),
                      QStringLiteral("Start automatically when I sign in to " CORVANE_BUILD_WORDS(
                          "Windows", "the desktop session")),
                      QStringLiteral("Start quietly in the background"),
                      QStringLiteral("Check for updates automatically once per day"),
                      QStringLiteral(
                          "Sync files already in the source folder when monitoring starts")}));
        QCOMPARE(page.code, QStringLiteral("Clients/Acme/Invoices"));
        QVERIFY(quick_start_html().contains(QLatin1String("<b>not</b>")));
        // Unlike the style, this text is not simplified, so even a line break added inside the div
        // would fail the comparison.
        QCOMPARE(page.callout,
                 QStringLiteral("Need help? Export the logs from the app and email them to ") +
                     text_of(corvane::meta::SUPPORT_EMAIL) + u'.');
    }

    void links_carry_the_build_constants() {
        const Page page = read_page(quick_start_html());
        const QString product = text_of(corvane::meta::PRODUCT_PAGE_URL);
        const QString downloads = text_of(corvane::meta::DOWNLOADS_PAGE_URL);
        const QString support = text_of(corvane::meta::SUPPORT_EMAIL);
        // A failed QCOMPARE returns from the test, so the indexing below is reached only with
        // three links.
        QCOMPARE(page.links.size(), 3);
        QCOMPARE(page.links[0].href, product);
        QCOMPARE(page.links[0].text, product);
        QCOMPARE(page.links[1].href, downloads);
        QCOMPARE(page.links[1].text, downloads);
        QCOMPARE(page.links[2].href, QStringLiteral("mailto:") + support);
        QCOMPARE(page.links[2].text, support);
        const QString html = quick_start_html();
        // A Page keeps links without their surroundings, so the raw HTML shows that each address
        // stands in its own sentence.
        QVERIFY(html.contains(QStringLiteral("The official product page is <a ")));
        QVERIFY(html.contains(QStringLiteral("The official downloads page is <a ")));
    }

    void names_the_system_of_this_build() {
        const QString html = quick_start_html();
#ifdef _WIN32
        QVERIFY(html.contains(QStringLiteral("it stays in the Windows notification area.")));
#else
        // A Linux user reads of the desktop session, never of Windows.
        QVERIFY(!html.contains(QStringLiteral("Windows")));
        QVERIFY(html.contains(QStringLiteral("it stays in the desktop's notification area.")));
        QVERIFY(html.contains(QStringLiteral("for each local folder that should sync")));
#endif
    }

    void style_block_has_one_rule_per_selector() {
        const Page page = read_page(quick_start_html());
        // The adjacent raw strings form one text. Each rule but the last ends in a space, matching
        // the single spaces left by simplified, and the order of the rules counts too.
        QCOMPARE(
            page.style,
            QStringLiteral(
                R"(body { font-family: "Aptos", "Segoe UI", sans-serif; color: #163042; line-height: 1.55; } )"
                R"(h1 { color: #0f6f86; font-size: 24px; margin: 0 0 8px; } )"
                R"(h2 { color: #0f7d58; font-size: 17px; margin: 18px 0 6px; } )"
                R"(p { margin-top: 8px; margin-bottom: 8px; } )"
                R"(ol, ul { margin-top: 8px; margin-bottom: 8px; margin-left: 22px; } )"
                R"(li { margin-top: 6px; margin-bottom: 6px; } )"
                R"(code { background: #e8f6ee; border-radius: 6px; padding: 1px 5px; font-family: Consolas, "Cascadia Code", monospace; } )"
                R"(.callout { margin-top: 14px; } )"
                R"(table.box { border-color: #98d8b6; border-style: solid; background-color: #f0fbf5; } )"
                R"(a { color: #0f84ca; })"));
    }
};

// Creates no application object, which is enough for strings and XML; a test here that built a
// widget would need QTEST_MAIN.
QTEST_APPLESS_MAIN(HelpContentTest)
#include "help_content_test.moc"
