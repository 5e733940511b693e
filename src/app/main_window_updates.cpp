/*
 * Gives the window's update hooks empty bodies, so calling one has no effect: the flag, the update
 * details and the strings passed in are all left unread.
 */
#include "app/main_window.h"

namespace corvane::app {

// Filled in by the update workflow.
void MainWindow::check_for_updates(bool) {}
void MainWindow::_handle_update_check_finished(bool, const std::optional<UpdateInfo>&,
                                               const std::string&) {}
void MainWindow::_handle_update_download_finished(const UpdateInfo&,
                                                  const std::optional<std::string>&,
                                                  const std::string&) {}
void MainWindow::_schedule_auto_update_check() {}

}  // namespace corvane::app
