#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::emulator {

// A query or field selection that Drive would refuse with 400.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a query looks at in one item.
struct QueryItem {
    const std::string& name;
    const std::string& mime_type;
    const std::vector<std::string>& parents;
    bool trashed;
};

// The subset of Drive's `q` language that the emulator understands:
// name / mimeType (=, !=, contains), trashed (=, !=), 'ID' in parents,
// and / or (left to right), not, parentheses.
class DriveQuery {
public:
    // `root_id` is what the alias 'root' stands for. Throws BadRequest.
    static DriveQuery parse(std::string_view text, const std::string& root_id);
    DriveQuery();  // matches everything
    bool matches(const QueryItem& item) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
};

// Drive's `fields` parameter: "id", "files(id,name)", "user/emailAddress", "*".
class FieldSelection {
public:
    static FieldSelection parse(std::string_view text);  // throws BadRequest
    static FieldSelection all();
    // Keeps only the selected members of `full` (objects, and arrays of objects).
    nlohmann::ordered_json apply(const nlohmann::ordered_json& full) const;

private:
    static FieldSelection parse_list(std::string_view text, std::size_t& pos, bool nested);
    static std::pair<std::string, FieldSelection> parse_member(std::string_view text,
                                                               std::size_t& pos);

    bool all_ = true;
    std::vector<std::pair<std::string, FieldSelection>> members_;
};

}  // namespace corvane::emulator
