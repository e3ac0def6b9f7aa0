// Reading the process environment. The server never changes its own
// environment, so reads need no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessgate {

// The value, or nullopt when the variable is unset.
std::optional<std::string> getEnv(const std::string& name);
// The value, or "" when unset.
std::string envOrEmpty(const std::string& name);

}  // namespace tessgate
