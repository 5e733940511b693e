#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace corvane {

// How the settings file reads loosely typed values. One rule for every field:
// null, false, 0 and "" count as empty; a boolean is false when its value is
// empty, an empty array or an empty object, and true otherwise.

inline bool json_counts_as_empty(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null:
            return true;
        case nlohmann::ordered_json::value_t::boolean:
            return !value.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case nlohmann::ordered_json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case nlohmann::ordered_json::value_t::number_float:
            return value.get<double>() == 0.0;
        case nlohmann::ordered_json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        default:
            return false;
    }
}

inline bool json_truthy(const nlohmann::ordered_json& value) {
    if (json_counts_as_empty(value)) return false;
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// The text that a text field takes from a value: empty for an empty value,
// a string as it is, anything else as its JSON text (5 -> "5", true -> "true").
inline std::string json_text(const nlohmann::ordered_json& value) {
    if (json_counts_as_empty(value)) return {};
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane
