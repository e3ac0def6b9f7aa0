// Lexical path handling: no link is resolved and the file system is not read.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessgate {

// Removes repeated separators and "." elements, resolves ".." against the
// element before it, and drops a trailing separator. "" becomes ".", a ".."
// above the root of an absolute path stays at "/".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace tessgate
