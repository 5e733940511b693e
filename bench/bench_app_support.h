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

    QString app_dir() const {
        return QDir(dir_.path()).filePath(QStringLiteral("appdata/Corvane"));
    }

private:
    QTemporaryDir dir_;
};

}  // namespace corvane::bench
