/*
 * Opens help for the user: the quick start guide in a document dialog, and the product page on the
 * web. Both methods go through the Shell's dialogs and keep no state of their own. A guide link
 * that fails to open is dropped silently, while a product page that fails to open is logged and
 * answered with a warning that names an address to open by hand.
 */
#include "app/workflows/help.h"

#include <QUrl>
#include <QWidget>
#include <stdexcept>
#include <string>

#include "app/help_content.h"
#include "app/qt_text.h"
#include "core/install/meta.h"

namespace corvane::app {

HelpWorkflow::HelpWorkflow(Shell& shell) : shell_(shell) {}

void HelpWorkflow::show_quick_start() {
    // The window may be null here, and the guide then gets an empty icon instead of a call through
    // a null pointer.
    const QIcon icon = shell_.window() != nullptr ? shell_.window()->windowIcon() : QIcon();
    shell_.dialogs().show_document(shell_.window(),
                                   to_qstring(meta::APP_NAME) + QStringLiteral(" Quick Start | ") +
                                       to_qstring(meta::COMPANY_NAME),
                                   icon, quick_start_html(), [this](const QUrl& url) {
                                       try {
                                           shell_.dialogs().open_url(url);
                                       } catch (...) {
                                           // A link the desktop cannot open is not reported.
                                       }
                                   });
}

void HelpWorkflow::open_product_page() {
    bool opened = false;
    try {
        opened = shell_.dialogs().open_url(QUrl(to_qstring(meta::PRODUCT_PAGE_URL)));
    } catch (...) {
        opened = false;
    }
    // A false result and an exception both end up here, so the success message below is logged
    // only after open_url() returned true.
    if (!opened) {
        shell_.add_error("Unable to open website",
                         std::runtime_error("The desktop could not open " +
                                            std::string(meta::PRODUCT_PAGE_URL) + "."));
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Unable to open website"),
                                 QStringLiteral("Open ") + to_qstring(meta::WEBSITE_URL) +
                                     QStringLiteral(" in your browser."));
        return;
    }
    shell_.add_message("Opened the " + std::string(meta::COMPANY_NAME) + " product page");
}

}  // namespace corvane::app
