/*
 * Swaps an environment variable's value in the constructor and puts it back in the destructor.
 */
#include "support/environment.h"

#include "platform/environment.h"

namespace corvane::testing {

// saved_ is read using name_, so name_ must stay declared first.
ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(platform::get_environment_variable(name_)) {
    platform::set_environment_variable(name_, value);
}

ScopedVariable::~ScopedVariable() {
    platform::set_environment_variable(name_, saved_);
}

}  // namespace corvane::testing
