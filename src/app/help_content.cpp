/*
 * Builds the quick start guide as one HTML string from a fixed template. The template holds
 * placeholders in braces for the product's names, addresses and the words for the system around
 * it; these are filled in from the constants in meta and words, so the guide follows the build it
 * is compiled into. Each value is escaped on its way in, while the template's own markup goes
 * through untouched. No state is kept between calls. The finished page contains web links and a
 * mailto link, so whatever handles its clicks has to cope with both kinds.
 */
#include "app/help_content.h"

#include <string_view>
#include <utility>

#include "app/desktop_words.h"
#include "core/install/meta.h"

namespace corvane::app {
namespace {

// Well-formed markup throughout, so the page reads the same in any HTML or
// XML reader. The guide keeps the words of the window's own controls, and
// names the system as they do (Windows, or the Linux desktop session).
constexpr std::u16string_view TEMPLATE =
    uR"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8" />
<title>{APP_NAME} Quick Start</title>
<style>
body { font-family: "Aptos", "Segoe UI", sans-serif; color: #163042; line-height: 1.55; }
h1 { color: #0f6f86; font-size: 24px; margin: 0 0 8px; }
h2 { color: #0f7d58; font-size: 17px; margin: 18px 0 6px; }
p { margin-top: 8px; margin-bottom: 8px; }
ol, ul { margin-top: 8px; margin-bottom: 8px; margin-left: 22px; }
li { margin-top: 6px; margin-bottom: 6px; }
code { background: #e8f6ee; border-radius: 6px; padding: 1px 5px; font-family: Consolas, "Cascadia Code", monospace; }
.callout { margin-top: 14px; }
table.box { border-color: #98d8b6; border-style: solid; background-color: #f0fbf5; }
a { color: #0f84ca; }
</style>
</head>
<body>
<h1>{APP_NAME} by {COMPANY_NAME}</h1>
<p>Use these steps the first time you set up the app on a PC.</p>

<h2>Setup checklist</h2>
<ol>
<li><b>Add a Google account.</b> Click <b>Add Google account</b> and sign in in the browser. The official build already contains the Google sign-in configuration.</li>
<li><b>Choose or create the Drive destination for that account.</b> <b>Choose Drive folder</b> picks an existing folder; <b>Create Drive folder</b> makes a new top-level folder in My Drive for that account.</li>
<li><b>Add source folders.</b> Click <b>Add source folder</b> for each {LOCAL_FOLDER} that should sync into the selected account.</li>
<li><b>Pick each Drive subfolder path.</b> Enter the matching Drive path under the selected destination, for example <code>Clients/Acme/Invoices</code>.</li>
<li><b>Review the mapping table.</b> The <b>Folder mappings</b> table shows the local source folder, destination root, Drive subfolder path and final Drive target for the selected account. Selecting a row shows the complete paths under <b>Selected mapping details</b>, and hovering over a cell shows its full path.</li>
<li><b>Repeat for more accounts if needed.</b> The account drop-down list switches between saved Google accounts, each with its own folders and destination.</li>
<li><b>Start monitoring.</b> Click <b>Start monitoring</b>. Every configured account that is ready to sync is monitored. After a new setup starts successfully for the first time, {APP_NAME} turns on {SYSTEM} sign-in start and quiet background mode so that continuous sync stays on each working day.</li>
</ol>

<h2>What the buttons do</h2>
<ul>
<li><b>Official website</b> opens the {COMPANY_NAME} product page for {APP_NAME}.</li>
<li><b>Check for updates</b> looks on the {COMPANY_NAME} website for a newer installer and turns into <b>Install update</b> when one is available.</li>
<li><b>Reconnect selected</b> refreshes the saved Google sign-in of the account selected in the drop-down list.</li>
<li><b>Create Drive folder</b> makes a new top-level Google Drive folder for the selected account and makes it that account's destination.</li>
<li><b>Disconnect selected</b> removes the saved sign-in and Drive destination of the selected account but keeps its source folder list on this PC.</li>
<li><b>Remove selected</b> removes the selected account and its folder mappings from this PC without deleting local folders or Drive files.</li>
<li><b>Edit Drive mapping</b> changes the Drive subfolder path of the selected source folder.</li>
<li><b>Retry queued uploads</b> retries files that were busy or failed for the time being.</li>
<li><b>Exit app</b> stops monitoring and closes {APP_NAME} fully. It uninstalls and deletes nothing.</li>
<li><b>Reset local data</b> removes this PC's saved sign-ins, settings, queue and logs without deleting local folders or Drive files.</li>
</ul>

<h2>Checkboxes explained</h2>
<ul>
<li><b>Start automatically when I sign in to {SIGN_IN_TARGET}</b> launches {APP_NAME} when you sign in. It is turned on by itself for a new setup after its first successful monitoring start.</li>
<li><b>Start quietly in the background</b> launches {APP_NAME} without opening the main window. It is also turned on by itself for a new setup after its first successful monitoring start.</li>
<li><b>Check for updates automatically once per day</b> quietly consults the official {COMPANY_NAME} update feed in the background.</li>
<li><b>Sync files already in the source folder when monitoring starts</b> uploads files that are already there the next time monitoring begins.</li>
</ul>

<h2>Good to know</h2>
<ul>
<li>Closing the window does not end {APP_NAME}: it stays in {NOTIFICATION_AREA}.</li>
<li><b>Exit app</b> in the main window or the tray menu stops it fully.</li>
<li>The tray icon turns green while monitoring and blue while stopped.</li>
<li>With {SYSTEM} sign-in start on, exiting stops {APP_NAME} for now, but it can open again the next time you sign in.</li>
<li>Deletions are not mirrored to Google Drive: removing a local file does <b>not</b> delete the Drive copy.</li>
<li>Stop monitoring before changing accounts, destinations, source folders or Drive mappings.</li>
<li>Each Google account uses one selected Drive destination root, while single source folders can point to different nested subfolder paths under it.</li>
<li>The official build does not ask for a Google JSON file, Picker API key or project number in normal setup: they belong to {COMPANY_NAME}'s Google Cloud project and come with the program. The Picker API key only lets Google's folder chooser open for {APP_NAME}; it is not a password.</li>
<li>The official product page is <a href="{PRODUCT_PAGE_URL}">{PRODUCT_PAGE_URL}</a>.</li>
<li>The official downloads page is <a href="{DOWNLOADS_PAGE_URL}">{DOWNLOADS_PAGE_URL}</a>.</li>
</ul>

<div class="callout"><table class="box" width="100%" border="1" cellspacing="0" cellpadding="12"><tr><td><b>Need help?</b> Export the logs from the app and email them to <a href="mailto:{SUPPORT_EMAIL}">{SUPPORT_EMAIL}</a>.</td></tr></table></div>
</body>
</html>
)HTML";

// Turns a UTF-8 constant into text that can stand in the page without being read as markup. The
// length is passed along because a string_view need not end in a null character. Angle brackets,
// ampersands and double quotes become entities, so the five characters of "A & B" come out as
// nine. Apostrophes stay as they are, as in the Linux wording for the notification area; that does
// no harm because the template puts its attribute values in double quotes.
QString escaped(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).toHtmlEscaped();
}

}  // namespace

// Makes a new page on each call by running one replacement pass per table entry. A new placeholder
// has to be added both to the template and to the table: one that is missing from the table stays
// in the page with its braces, and one that is missing from the template is silently skipped. The
// braces of the style rules are left alone, since a match needs the whole token, name and both
// braces together.
QString quick_start_html() {
    // The template is a constant, so the replacements work on a QString copy of it. Its size
    // counts UTF-16 units, which is the unit fromUtf16 expects.
    QString page = QString::fromUtf16(TEMPLATE.data(), static_cast<qsizetype>(TEMPLATE.size()));
    // The entries are applied from top to bottom, each to the whole page as the earlier ones left
    // it. A value that itself contained the placeholder of a later entry would therefore be filled
    // in too, so values should be free of such tokens. The table holds only pointers and views,
    // and the text stays with the constants.
    const std::pair<const char*, std::string_view> constants[] = {
        {"{APP_NAME}", meta::APP_NAME},
        {"{COMPANY_NAME}", meta::COMPANY_NAME},
        {"{PRODUCT_PAGE_URL}", meta::PRODUCT_PAGE_URL},
        {"{DOWNLOADS_PAGE_URL}", meta::DOWNLOADS_PAGE_URL},
        {"{SUPPORT_EMAIL}", meta::SUPPORT_EMAIL},
        {"{LOCAL_FOLDER}", words::LOCAL_FOLDER},
        {"{SYSTEM}", words::SYSTEM},
        {"{SIGN_IN_TARGET}", words::SIGN_IN_TARGET},
        {"{NOTIFICATION_AREA}", words::NOTIFICATION_AREA},
    };
    // Values are escaped for both text and attributes (quotes included).
    for (const auto& [placeholder, value] : constants) {
        // Replaces every occurrence, and upper and lower case must match. The product page
        // address, for instance, is filled in twice in one list item, as the link's target and as
        // its visible text. "{SYSTEM} sign-in start" becomes "Windows sign-in start" in the
        // Windows build and "desktop session sign-in start" in the Linux one. Escaping belongs
        // here, on the single value: done on the finished page, it would turn the template's own
        // tags into visible text.
        page.replace(QLatin1String(placeholder), escaped(value));
    }
    return page;
}

}  // namespace corvane::app
