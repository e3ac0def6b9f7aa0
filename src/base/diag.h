// Diagnostics for a person watching the server: one line on standard error,
// prefixed "[tessgate] ", written with a single write so lines never mix.
#pragma once

#include <string_view>

namespace tessgate {

void diag(std::string_view text);

}  // namespace tessgate
