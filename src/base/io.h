// The one place for EINTR retries and short reads and writes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessgate {

// Writes all of `data`, retrying on EINTR and continuing after short writes.
// Returns the errno of the failure, 0 on success.
int writeAll(int fd, std::string_view data);

// Writes the pieces one after another as if they were one text, with as few
// writev calls as the kernel allows. Returns errno, 0 on success.
int writeAllPieces(int fd, std::span<const std::string_view> pieces);

// Reads until end of file, appending to `out`. Returns errno, 0 on success.
int readAll(int fd, std::string& out);

// The whole file, no size limit. Errors read "open PATH: reason" or
// "read PATH: reason".
Result<std::string> readFile(const std::string& path);

}  // namespace tessgate
