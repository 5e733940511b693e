/*
 * Paints the program's icons on square pixmaps of ICON_SIZE. status_icon takes an icon such as
 * load_app_icon returns and turns to circle_icon when there is nothing to paint on. The fixed
 * coordinates fit a side of 64, so they have to change together with ICON_SIZE.
 */
#include "app/icons.h"

#include <QFileInfo>
#include <QPainter>
#include <QPixmap>

#include "core/install/resources.h"

namespace corvane::app {

QIcon circle_icon(const QColor& color) {
    QPixmap pixmap(ICON_SIZE, ICON_SIZE);
    pixmap.fill(QColor(0, 0, 0, 0));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(color);
    painter.setPen(QColor(0xff, 0xff, 0xff));
    // The disc spans 5 to 59, which leaves 5 of the 64 pixels free on each side.
    painter.drawEllipse(5, 5, 54, 54);
    painter.end();
    return QIcon(pixmap);
}

QIcon load_app_icon() {
    const QString path = QString::fromStdString(resources::asset_path({"app-icon.png"}));
    if (!QFileInfo::exists(path)) {
        return QIcon();
    }
    return QIcon(path);
}

QIcon status_icon(const QIcon& app_icon, const QColor& color) {
    if (app_icon.isNull()) {
        return circle_icon(color);
    }
    QPixmap pixmap = app_icon.pixmap(QSize(ICON_SIZE, ICON_SIZE), 1.0);
    if (pixmap.isNull()) {
        return circle_icon(color);
    }
    // A smaller source image is scaled up so the badge lands in its corner.
    if (pixmap.size() != QSize(ICON_SIZE, ICON_SIZE)) {
        pixmap =
            pixmap.scaled(ICON_SIZE, ICON_SIZE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(color);
    painter.setPen(QColor(0xff, 0xff, 0xff));
    // 42 + 17 = 59, so the badge ends at the same right and lower edge as the disc.
    painter.drawEllipse(42, 42, 17, 17);
    painter.end();
    return QIcon(pixmap);
}

}  // namespace corvane::app
