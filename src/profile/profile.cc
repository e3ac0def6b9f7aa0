#include "profile/profile.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/env.h"
#include "base/io.h"
#include "base/path.h"

namespace tessgate::profile {

bool isValidProfileName(std::string_view name) {
  if (name.empty()) return false;
  // Byte by byte is the same walk as character by character here: every byte
  // of 0x80 or above starts either a character beyond ASCII or an invalid
  // UTF-8 sequence, and both are refused.
  for (const char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

Result<ProfileLocation> locateProfile(std::string_view name) {
  if (name.empty()) name = "tessgate";
  if (!isValidProfileName(name)) return fail("invalid sandbox name: " + std::string(name));
  ProfileLocation loc;
  loc.name = std::string(name);
  const std::string file = loc.name + ".yaml";
  const std::string home = envOrEmpty("HOME");  // empty: the user path is relative
  loc.userPath = joinPath({home, ".config", "tessary", "sandbox", file});
  struct stat st;
  if (::stat(loc.userPath.c_str(), &st) == 0) {
    loc.path = loc.userPath;
    loc.reason = "user profile " + loc.userPath + " exists";
    return loc;
  }
  loc.userStatErrno = errno;
  if (loc.userStatErrno != ENOENT) {
    // Something is there that we cannot look at: falling back to another
    // file would silently run with grants the user did not choose.
    loc.path = loc.userPath;
    loc.reason = errnoError("stat", loc.userPath, loc.userStatErrno).message +
                 "; the local profile is not tried";
    return loc;
  }
  loc.source = ProfileLocation::Source::kLocal;
  loc.path = joinPath({"cfg", "sandbox", file});
  loc.reason = "no user profile at " + loc.userPath + "; using the local profile " + loc.path;
  return loc;
}

Result<SandboxConfig> loadSandboxConfig(std::string_view name) {
  Result<ProfileLocation> loc = locateProfile(name);
  if (!loc) return std::unexpected(loc.error());
  Result<std::string> bytes = readFile(loc->path);
  if (!bytes) return wrap("failed to load sandbox config " + loc->name, bytes.error());
  Result<SandboxConfig> config = decodeSandboxConfig(*bytes);
  if (!config) return wrap("failed to parse sandbox config", config.error());
  return config;
}

}  // namespace tessgate::profile
