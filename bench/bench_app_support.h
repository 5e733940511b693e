#pragma once

// Shared set-up of the shell's benchmarks: private, empty user folders and
// a display-less Qt unless the caller chose a platform.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

#include "core/install/app_data.h"

namespace corvane::bench {

class ScratchUserFolders {
public:
    ScratchUserFolders() {
        QDir root(dir_.path());
        root.mkpath(QStringLiteral("appdata"));
        root.mkpath(QStringLiteral("home"));
        root.mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(
            root.filePath(QStringLiteral("runtime")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("APPDATA", root.filePath(QStringLiteral("appdata")).toUtf8());
        qputenv("HOME", root.filePath(QStringLiteral("home")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("runtime")).toUtf8());
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        config::reset_app_paths_for_tests();
    }

    // The display-less Qt gets one screen of this size instead of its 800x600,
    // for a window whose first size follows the screen. Before QApplication.
    void give_offscreen_screen(int width, int height) {
        if (qgetenv("QT_QPA_PLATFORM") != "offscreen") return;
        const QString config = QDir(dir_.path()).filePath(QStringLiteral("screen.json"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(QStringLiteral("{\"screens\": [{\"name\": \"bench\", \"x\": 0, \"y\": 0, "
                                  "\"width\": %1, \"height\": %2, \"logicalDpi\": 96, "
                                  "\"logicalBaseDpi\": 96, \"dpr\": 1}]}\n")
                       .arg(width)
                       .arg(height)
                       .toUtf8());
        file.close();
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
    }

    QString app_dir() const {
        return QDir(dir_.path()).filePath(QStringLiteral("appdata/Corvane"));
    }

private:
    QTemporaryDir dir_;
};

}  // namespace corvane::bench
