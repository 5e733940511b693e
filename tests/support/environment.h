#pragma once

#include <optional>
#include <string>

namespace corvane::testing {

// Sets (or, with nothing, removes) an environment variable for the life of
// the object and restores the earlier state afterwards.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace corvane::testing
