/*
 * Turns the text of a Drive search and of a `fields` parameter into small trees that are then
 * applied to items and JSON answers. A search goes through the tokenizer and a recursive descent
 * parser into immutable nodes, which are evaluated against one item at a time. A field selection
 * is parsed directly from its characters into nested lists of names, which then copy the chosen
 * members out of a full answer. Both parsers report bad input by throwing BadRequest, so a caller
 * gets either a complete tree or none.
 */
#include "drive_query.h"

#include <algorithm>
#include <cctype>

#include "emulator_util.h"

namespace corvane::emulator {

namespace {

enum class TokenKind { Word, String, Operator, Open, Close };

// For a String, the text is the content without its quotes and with escapes resolved; the kind is
// what tells the quoted value 'and' from the keyword.
struct Token {
    TokenKind kind;
    std::string text;
};

[[noreturn]] void invalid_query() {
    throw BadRequest("Invalid Value");
}

// Cuts the query into tokens without judging their order, which is the parser's job. Spaces are
// needed only between words, so "trashed=false" gives a word, an operator and a word.
std::vector<Token> tokenize(std::string_view q) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < q.size()) {
        char c = q[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '(') {
            tokens.push_back({TokenKind::Open, "("});
            ++i;
        } else if (c == ')') {
            tokens.push_back({TokenKind::Close, ")"});
            ++i;
        } else if (c == '\'') {
            std::string value;
            ++i;
            bool closed = false;
            while (i < q.size()) {
                char d = q[i];
                if (d == '\\') {
                    // Only an escaped quote or backslash is accepted, so 'it\'s' yields it's. The
                    // length test comes first so that a backslash at the very end does not read
                    // past the text.
                    if (i + 1 >= q.size() || (q[i + 1] != '\'' && q[i + 1] != '\\')) {
                        invalid_query();
                    }
                    value.push_back(q[i + 1]);
                    i += 2;
                } else if (d == '\'') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value.push_back(d);
                    ++i;
                }
            }
            // The text ran out before the closing quote.
            if (!closed) invalid_query();
            tokens.push_back({TokenKind::String, std::move(value)});
        } else if (c == '=' || c == '!' || c == '<' || c == '>') {
            std::string op(1, c);
            // Takes two characters where possible, so "!=" is not split. Forms such as "<" or "=="
            // become tokens here too, but comparison refuses them.
            if (i + 1 < q.size() && q[i + 1] == '=') op.push_back('=');
            if (op == "!") invalid_query();
            tokens.push_back({TokenKind::Operator, op});
            i += op.size();
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t start = i;
            // Dots may continue a word but not start one.
            while (i < q.size() &&
                   (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_' || q[i] == '.')) {
                ++i;
            }
            tokens.push_back({TokenKind::Word, std::string(q.substr(start, i - start))});
        } else {
            invalid_query();
        }
    }
    return tokens;
}

enum class Field { Name, MimeType, Trashed, Parents };
enum class Op { Equal, NotEqual, Contains, In };

}  // namespace

// One node of the parsed query. And and Or use both children, Not uses only left, and Compare uses
// field, op and either value or flag. A default node is All, which needs no children and matches
// every item.
struct DriveQuery::Node {
    enum class Kind { All, And, Or, Not, Compare } kind = Kind::All;
    std::shared_ptr<const Node> left, right;
    Field field = Field::Name;
    Op op = Op::Equal;
    std::string value;
    // The wanted value for trashed; the other fields compare against value.
    bool flag = false;

    bool eval(const QueryItem& item) const {
        switch (kind) {
            case Kind::All:
                return true;
            case Kind::And:
                return left->eval(item) && right->eval(item);
            case Kind::Or:
                return left->eval(item) || right->eval(item);
            case Kind::Not:
                return !left->eval(item);
            case Kind::Compare:
                break;
        }
        switch (field) {
            case Field::Name: {
                // Drive compares names without regard to letter case.
                std::string name = to_lower_ascii(item.name);
                // Only the item's name is lowered here, because comparison has already lowered the
                // value. "Rep" is stored as "rep" and so is found in "Q3 REPORT".
                if (op == Op::Contains) return name.find(value) != std::string::npos;
                // One expression serves both operators: for "a" against "b", the inner test is
                // false, which equals (op == Equal) only for NotEqual, so != is true.
                return (name == value) == (op == Op::Equal);
            }
            case Field::MimeType:
                // Unlike names, MIME types are compared with their letter case.
                if (op == Op::Contains) return item.mime_type.find(value) != std::string::npos;
                return (item.mime_type == value) == (op == Op::Equal);
            case Field::Trashed:
                return (item.trashed == flag) == (op == Op::Equal);
            case Field::Parents:
                return std::find(item.parents.begin(), item.parents.end(), value) !=
                       item.parents.end();
        }
        return false;
    }
};

namespace {

using NodePtr = std::shared_ptr<const DriveQuery::Node>;

// Recursive descent over the tokens: expression joins terms, a term is a negation, a parenthesis
// or a comparison, and each method leaves pos_ just after what it consumed.
class Parser {
public:
    Parser(std::vector<Token> tokens, const std::string& root_id)
        : tokens_(std::move(tokens)), root_id_(root_id) {}

    NodePtr parse_all() {
        if (tokens_.empty()) invalid_query();
        NodePtr node = expression();
        // Leftover tokens make the query invalid, as with the last parenthesis in "trashed = false
        // )".
        if (pos_ != tokens_.size()) invalid_query();
        return node;
    }

private:
    // Matches keywords in any letter case and does not consume them. Field names, "contains",
    // "parents" and the truth values are compared exactly instead.
    bool at_word(std::string_view word) const {
        return pos_ < tokens_.size() && tokens_[pos_].kind == TokenKind::Word &&
               to_lower_ascii(tokens_[pos_].text) == word;
    }

    // Consumes one token, and refuses the query if none is left. The references stay valid while
    // parsing goes on because tokens_ is not changed after construction.
    const Token& next() {
        if (pos_ >= tokens_.size()) invalid_query();
        return tokens_[pos_++];
    }

    // and / or have equal rank and apply left to right, as Drive documents.
    NodePtr expression() {
        NodePtr node = term();
        while (at_word("and") || at_word("or")) {
            bool is_and = at_word("and");
            ++pos_;
            auto combined = std::make_shared<DriveQuery::Node>();
            combined->kind = is_and ? DriveQuery::Node::Kind::And : DriveQuery::Node::Kind::Or;
            // The tree built so far becomes the left child, which gives the left to right order:
            // "A or B and C" is evaluated as (A or B) and C.
            combined->left = node;
            combined->right = term();
            node = combined;
        }
        return node;
    }

    NodePtr term() {
        if (at_word("not")) {
            ++pos_;
            auto negated = std::make_shared<DriveQuery::Node>();
            negated->kind = DriveQuery::Node::Kind::Not;
            // Negates only the next term, so "not A and B" means (not A) and B. Recursing into
            // term also allows a repeated not.
            negated->left = term();
            return negated;
        }
        if (pos_ < tokens_.size() && tokens_[pos_].kind == TokenKind::Open) {
            ++pos_;
            NodePtr inner = expression();
            if (next().kind != TokenKind::Close) invalid_query();
            return inner;
        }
        return comparison();
    }

    // Reads either 'ID' in parents or field, operator, value. The kind of the first token decides,
    // since only the first form starts with a quoted string.
    NodePtr comparison() {
        auto node = std::make_shared<DriveQuery::Node>();
        node->kind = DriveQuery::Node::Kind::Compare;
        const Token& first = next();
        if (first.kind == TokenKind::String) {
            if (!at_word("in")) invalid_query();
            ++pos_;
            const Token& collection = next();
            if (collection.kind != TokenKind::Word || collection.text != "parents") {
                invalid_query();
            }
            node->field = Field::Parents;
            node->op = Op::In;
            // The alias is replaced while parsing because items are compared by plain id.
            node->value = first.text == "root" ? root_id_ : first.text;
            return node;
        }
        if (first.kind != TokenKind::Word) invalid_query();
        if (first.text == "name") {
            node->field = Field::Name;
        } else if (first.text == "mimeType") {
            node->field = Field::MimeType;
        } else if (first.text == "trashed") {
            node->field = Field::Trashed;
        } else {
            invalid_query();
        }
        const Token& op = next();
        if (op.kind == TokenKind::Operator && op.text == "=") {
            node->op = Op::Equal;
        } else if (op.kind == TokenKind::Operator && op.text == "!=") {
            node->op = Op::NotEqual;
        } else if (op.kind == TokenKind::Word && op.text == "contains" &&
                   node->field != Field::Trashed) {
            node->op = Op::Contains;
        } else {
            invalid_query();
        }
        const Token& value = next();
        if (node->field == Field::Trashed) {
            if (value.kind != TokenKind::Word || (value.text != "true" && value.text != "false")) {
                invalid_query();
            }
            node->flag = value.text == "true";
        } else {
            if (value.kind != TokenKind::String) invalid_query();
            // Names are lowered once here instead of for each item; eval relies on that.
            node->value = node->field == Field::Name ? to_lower_ascii(value.text) : value.text;
        }
        return node;
    }

    std::vector<Token> tokens_;
    // A reference, so the caller's string must outlive the parser. DriveQuery::parse uses the
    // parser only within one expression.
    const std::string& root_id_;
    std::size_t pos_ = 0;
};

}  // namespace

DriveQuery::DriveQuery() : root_(std::make_shared<Node>()) {}

DriveQuery DriveQuery::parse(std::string_view text, const std::string& root_id) {
    DriveQuery query;
    query.root_ = Parser(tokenize(text), root_id).parse_all();
    return query;
}

bool DriveQuery::matches(const QueryItem& item) const {
    return root_->eval(item);
}

// ---- fields ----

namespace {

// Every character other than these separators may be part of a name. An unknown name is no error;
// it just selects nothing.
bool is_field_char(char c) {
    return c != ',' && c != '(' && c != ')' && c != '/' && c != ' ';
}

[[noreturn]] void bad_fields(std::string_view text) {
    throw BadRequest("Invalid field selection " + std::string(text));
}

void skip_spaces(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
}

}  // namespace

FieldSelection FieldSelection::all() {
    return FieldSelection{};
}

// list := member (',' member)* ; member := name [ '(' list ')' | '/' member ]
FieldSelection FieldSelection::parse_list(std::string_view text, std::size_t& pos, bool nested) {
    FieldSelection selection;
    // A default selection keeps everything, so this must be cleared before the members count.
    selection.all_ = false;
    while (true) {
        skip_spaces(text, pos);
        selection.members_.push_back(parse_member(text, pos));
        skip_spaces(text, pos);
        if (pos < text.size() && text[pos] == ',') {
            ++pos;
            continue;
        }
        // A nested list stops at its closing parenthesis without consuming it; parse_member checks
        // and skips it. If the text ends first, that same check reports the missing parenthesis.
        if (pos == text.size() || (nested && text[pos] == ')')) return selection;
        bad_fields(text);
    }
}

std::pair<std::string, FieldSelection> FieldSelection::parse_member(std::string_view text,
                                                                    std::size_t& pos) {
    std::size_t start = pos;
    while (pos < text.size() && is_field_char(text[pos])) ++pos;
    std::string name(text.substr(start, pos - start));
    // Catches an empty text, a doubled comma and a trailing one, as in "id,".
    if (name.empty()) bad_fields(text);
    // Stays "keep everything" for a plain name, so "user" selects the whole user object.
    FieldSelection sub;
    if (pos < text.size() && text[pos] == '(') {
        ++pos;
        sub = parse_list(text, pos, true);
        if (pos >= text.size() || text[pos] != ')') bad_fields(text);
        ++pos;
    } else if (pos < text.size() && text[pos] == '/') {
        ++pos;
        // A path is a list with a single member: "user/emailAddress" gives the same tree as
        // "user(emailAddress)".
        sub.all_ = false;
        sub.members_.push_back(parse_member(text, pos));
    }
    return {std::move(name), std::move(sub)};
}

FieldSelection FieldSelection::parse(std::string_view text) {
    std::size_t pos = 0;
    skip_spaces(text, pos);
    if (pos < text.size() && text.substr(pos) == "*") return all();
    FieldSelection selection = parse_list(text, pos, false);
    for (const auto& [name, sub] : selection.members_) {
        // A star beside other names, as in "id,*", widens the whole selection.
        if (name == "*") return all();
    }
    return selection;
}

// Walks the answer and the selection together and builds a reduced copy, leaving the input
// unchanged.
nlohmann::ordered_json FieldSelection::apply(const nlohmann::ordered_json& full) const {
    if (all_) return full;
    if (full.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // The same selection goes to each element, so "files(id)" reduces every file in the list
        // to its id.
        for (const auto& element : full) out.push_back(apply(element));
        return out;
    }
    // A string, number or other scalar has no members to choose from and is kept as it is.
    if (!full.is_object()) return full;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Members keep the order of the full object, as Drive answers.
    for (const auto& [key, value] : full.items()) {
        for (const auto& [name, sub] : members_) {
            if (name == key) {
                out[key] = sub.apply(value);
                // The first member with a matching name decides; a repeated name has no further
                // effect.
                break;
            }
        }
    }
    return out;
}

}  // namespace corvane::emulator
