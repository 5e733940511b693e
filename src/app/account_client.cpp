/*
 * Hands out a DriveClient behind the AccountClient interface, owned by the caller.
 */
#include "app/account_client.h"

#include "core/drive/drive_client.h"

namespace corvane::app {

std::unique_ptr<AccountClient> make_drive_account_client(const std::string& account_id) {
    return std::make_unique<DriveClient>(account_id);
}

}  // namespace corvane::app
