// The one error type that crosses module boundaries. It carries the text that
// a user will read; callers put their fixed step text in front ("failed to
// create workspace: <cause>") and nobody parses it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tessgate {

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "step: cause"
inline std::unexpected<Error> wrap(std::string_view step, const Error& cause) {
  std::string text(step);
  text += ": ";
  text += cause.message;
  return fail(std::move(text));
}

// The reason for an errno value in the lower-case words that Unix tools print
// ("no such file or directory", "permission denied"), independent of locale.
std::string errnoText(int err);

// "open /x/y: permission denied": the operation, the path and the reason.
Error errnoError(std::string_view op, std::string_view path, int err);

}  // namespace tessgate
