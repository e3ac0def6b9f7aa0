// {NAME} placeholders in profile paths, filled from the server's environment
// at the moment of each call. Nothing is cached; calls may run concurrently.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessgate::profile {

// Replaces every {NAME} (NAME: an uppercase ASCII letter or '_', then
// uppercase letters, digits or '_') from left to right by placeholderValue,
// inserting each value verbatim: it is not scanned again and "$1" in it
// stays. Anything else ({home}, {}, {1X}, $HOME, ~) is copied unchanged.
// HOME is read once per call. Never fails.
std::string expandPath(std::string_view pattern);

// The value of one matched placeholder (braces included):
//   {CWD}        "" always (the runner gives {CWD} its meaning itself)
//   {HOME}       homeDir
//   {NAMESPACE}  $NAMESPACE when non-empty, else the trimmed standard output of
//                the `namespace` command on PATH when it exits 0 within
//                kNamespaceTimeout, else "/tmp/ns.$USER.:0"
//   {X}          $X, "" when unset
std::string placeholderValue(std::string_view match, std::string_view homeDir);

// How long {NAMESPACE} waits for the `namespace` command before it kills it
// and uses the fallback: a hung helper must not hang the tool call.
inline constexpr std::chrono::seconds kNamespaceTimeout{5};

}  // namespace tessgate::profile
