#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/drive/account_client.h"

namespace corvane::app {

// Makes the (unconnected) client of one account id. The window keeps one per
// account; tests give it fakes.
using AccountClientFactory =
    std::function<std::unique_ptr<AccountClient>(const std::string& account_id)>;

// The real client: Google's Drive through DriveClient.
std::unique_ptr<AccountClient> make_drive_account_client(const std::string& account_id);

}  // namespace corvane::app
