#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "app/update_info.h"

// Bridges that carry results from worker threads to the window. They are
// made on the GUI thread, so a signal emitted on a worker thread is queued
// and its handler runs on the GUI thread in the order of emission.
namespace corvane::app {

class Events : public QObject {
    Q_OBJECT
signals:
    void message(const std::string& text);
};

class UpdateEvents : public QObject {
    Q_OBJECT
signals:
    void check_finished(bool interactive, const std::optional<corvane::app::UpdateInfo>& update,
                        const std::string& error);
    void download_finished(const corvane::app::UpdateInfo& update,
                           const std::optional<std::string>& installer_path,
                           const std::string& error);
};

class MonitoringStartEvents : public QObject {
    Q_OBJECT
signals:
    void stage_changed(const std::string& stage);
    // Both texts empty on success.
    void finished(const std::string& failed_stage, const std::string& error);
};

}  // namespace corvane::app
