#pragma once

#include <string>
#include <string_view>

namespace corvane::picker {

// What the page hands to the Google Picker.
struct PickerConfig {
    std::string api_key;
    std::string project_number;
    std::string access_token;
};

// JSON text made safe to stand inside an inline <script>: "<", ">", "&",
// U+2028 and U+2029 become \u escapes, so no value can end the script or
// start markup. The result is still valid JSON and JavaScript.
std::string escape_json_for_script(std::string_view json);

// The configuration as the object literal the page script holds:
// {"apiKey":...,"projectNumber":...,"accessToken":...}, escaped as above.
std::string config_script_literal(const PickerConfig& config);

// The whole HTML page; `loader_url` is the address of Google's API loader,
// `nonce` the value its post sends in the X-Picker-Nonce header.
std::string picker_page(const PickerConfig& config, std::string_view loader_url,
                        std::string_view nonce);

}  // namespace corvane::picker
