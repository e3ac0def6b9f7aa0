#include "base/error.h"

#include <cctype>
#include <cstring>

namespace tessgate {

std::string errnoText(int err) {
  // strerrordesc_np ignores the locale, so the words never change with LANG.
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  // glibc capitalises the first word ("No such file or directory"); the tools
  // whose messages we match print it in lower case. Keep acronyms ("RPC ...").
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errnoText(err);
  return Error{std::move(text)};
}

}  // namespace tessgate
