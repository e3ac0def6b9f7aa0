#include "base/diag.h"

#include <unistd.h>

#include <string>

#include "base/io.h"

namespace tessgate {

void diag(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 12);
  line += "[tessgate] ";
  line += text;
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);  // a failed diagnostic changes nothing
}

}  // namespace tessgate
