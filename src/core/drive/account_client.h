#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/drive/drive_client_interface.h"
#include "core/google/google_sign_in.h"

namespace corvane {

// What the window needs of one account's Drive connection: the engine's Drive
// calls plus signing in and out. DriveClient is the real one; the shell's
// tests give it fakes.
class AccountClient : public DriveClientInterface {
public:
    // Signs in (reusing a saved sign-in that Google still accepts, else
    // through the browser) and saves the token file. Returns the e-mail
    // address, else the display name, else "Connected" when the identity
    // could not be read.
    virtual std::string connect(const std::string& client_file_path,
                                const google::BrowserOpener& open_browser,
                                std::stop_token stop = {}) = 0;
    // Connects from the saved token file without asking the user; throws when
    // there is no usable saved sign-in. Returns the label as `connect` does.
    virtual std::string connect_saved(std::stop_token stop = {}) = 0;
    // Forgets the session and deletes the account's token file.
    virtual void disconnect() = 0;
    // Why the last `connect` could not use the saved sign-in it found (the
    // file could not be read), when it signed in through the browser instead.
    virtual std::optional<std::string> unusable_saved_sign_in() const = 0;

    // The id of a folder of exactly this name directly in My Drive, created
    // when there is none.
    virtual std::string ensure_root_folder(const std::string& name, std::stop_token stop = {}) = 0;
    // A valid access token, renewed when needed (the picker's page needs one).
    virtual std::string access_token(std::stop_token stop = {}) = 0;
    // The Cloud project number of the signed-in OAuth client, or "".
    virtual std::string project_number() const = 0;
};

}  // namespace corvane
