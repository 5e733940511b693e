#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net/url.h"

namespace corvane::google {

// Name of the environment variable that redirects every Google address to a
// local stand-in (tests, demos). Only loopback hosts are accepted, so a
// stray value can never send tokens or files to another machine.
inline constexpr std::string_view ENDPOINT_OVERRIDE_VARIABLE = "CORVANE_GOOGLE_ENDPOINT";

// The override base ("http://127.0.0.1:8765", no trailing "/") when the
// variable holds an http or https address whose host is 127.0.0.1, ::1 or
// localhost; nothing otherwise.
std::optional<std::string> endpoint_override();

// Checks one candidate value the way endpoint_override() does.
std::optional<std::string> parse_endpoint_override(std::string_view value);

// parse_endpoint_override, and for a packaged build only when the address's
// loopback port is served by a process of the current user: a value left set
// in the session must not hand tokens to another local user's listener.
std::optional<std::string> endpoint_override_for(std::string_view value, bool packaged);

std::string consent_url();        // .../o/oauth2/auth
std::string token_url();          // .../token
std::string drive_base();         // .../drive/v3
std::string upload_base();        // .../upload/drive/v3
std::string picker_loader_url();  // .../js/api.js

// The web page of a Drive folder, for the user's browser: Google's
// https://drive.google.com/drive/folders/ID, or the same path on the override
// (the emulator serves a view of its Drive there). Nothing for an id Drive
// could not have given (Drive's ids are 1 to 200 letters, digits, '-' and
// '_'): an id read from the settings file must not change the host or the path.
std::optional<std::string> drive_folder_web_url(std::string_view folder_id);
std::optional<std::string> drive_folder_web_url_for(std::string_view folder_id,
                                                    const std::optional<std::string>& override);

// True when an access token may be sent to this address: the override's
// origin while an override is active, else an https address on a Google API host.
bool may_receive_token(std::string_view url);

// Where a refresh of credentials saved with `token_uri` is sent: the saved
// address when it is one of Google's token addresses, or (development builds
// only) when it has the active override's exact origin; else token_url().
std::string refresh_url(std::string_view token_uri);
std::string refresh_url_for(std::string_view token_uri, const std::optional<std::string>& override,
                            bool packaged);

}  // namespace corvane::google
