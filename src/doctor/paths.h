// Small path and text helpers shared inside the doctor.
#pragma once

#include <string>
#include <string_view>

namespace tessgate::doctor {

// The path with every link resolved, or its lexically cleaned form when it
// cannot be resolved (it does not exist, or a part of it is unreadable).
std::string resolvedPath(const std::string& path);

// Whether `path` is `dir` or lies below it; both absolute and clean.
bool isBeneath(const std::string& path, const std::string& dir);

// `word` as one shell word: unchanged when it holds only characters no shell
// treats specially, otherwise in single quotes.
std::string shellQuote(std::string_view word);

}  // namespace tessgate::doctor
