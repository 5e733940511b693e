#pragma once

#include <string>

namespace corvane::emulator {

// The Picker loader stand-in: defines gapi.load and google.picker with the
// published names and constants; a shown picker answers with `result_json`
// (an object such as {"action":"cancel"}). With {"action":"choose","folders":[docs],
// "create":ADDRESS} it shows the folders in the page instead and lets the user
// pick one, make a new one through ADDRESS (a script address), or cancel.
std::string picker_script(const std::string& result_json);

}  // namespace corvane::emulator
