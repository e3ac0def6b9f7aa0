/*
 * Copies variables out of the process environment; getEnv keeps unset apart from empty, envOrEmpty
 * merges the two.
 */
#include "base/env.h"

#include <cstdlib>

namespace tessgate {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envOrEmpty(const std::string& name) { return getEnv(name).value_or(""); }

}  // namespace tessgate
