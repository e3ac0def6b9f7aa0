// Profile decoding on arbitrary bytes. Beyond not crashing or hanging:
// decoding is deterministic; an error is "yaml: ..." and, when it spans
// lines, has the collected-errors shape; a known key is never reported as
// ignored; and a decoded profile written back as YAML (once with every text
// as !!binary, once double-quoted where that can say it) decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.h"

namespace {

using tessgate::Result;
using tessgate::profile::IgnoredKey;
using tessgate::profile::SandboxConfig;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const SandboxConfig& a, const SandboxConfig& b) {
  return a.CWD == b.CWD && a.Env == b.Env && a.Filesystem.RO == b.Filesystem.RO &&
         a.Filesystem.ROX == b.Filesystem.ROX && a.Filesystem.RW == b.Filesystem.RW &&
         a.Filesystem.RWX == b.Filesystem.RWX && a.Network.Unrestricted == b.Network.Unrestricted;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A double-quoted YAML scalar for printable ASCII and escapable controls;
// other bytes go the !!binary way.
std::string scalar(std::string_view text, bool quote) {
  bool plainAscii = true;
  for (const char c : text) plainAscii = plainAscii && static_cast<unsigned char>(c) < 0x80;
  if (!quote || !plainAscii) return "!!binary \"" + base64(text) + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

std::string list(const std::vector<std::string>& items, bool quote) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + scalar(items[i], quote);
  return out + "]";
}

std::string encode(const SandboxConfig& c, bool quote) {
  return "cwd: " + scalar(c.CWD, quote) + "\nenv: " + list(c.Env, quote) +
         "\nfilesystem:\n  ro: " + list(c.Filesystem.RO, quote) +
         "\n  rox: " + list(c.Filesystem.ROX, quote) + "\n  rw: " + list(c.Filesystem.RW, quote) +
         "\n  rwx: " + list(c.Filesystem.RWX, quote) +
         "\nnetwork:\n  unrestricted: " + (c.Network.Unrestricted ? "true" : "false") + "\n";
}

bool knownKey(const IgnoredKey& k) {
  if (k.section.empty())
    return k.key == "cwd" || k.key == "env" || k.key == "filesystem" || k.key == "network";
  if (k.section == "filesystem")
    return k.key == "ro" || k.key == "rox" || k.key == "rw" || k.key == "rwx";
  return k.section != "network" || k.key == "unrestricted";  // any other section is a fault too
}

void checkErrorShape(const std::string& message) {
  check(message.starts_with("yaml: "));
  if (message.find('\n') == std::string::npos) return;
  check(message.starts_with("yaml: unmarshal errors:\n"));
  size_t pos = message.find('\n');
  while (pos != std::string::npos) {
    check(message.compare(pos + 1, 7, "  line ") == 0);
    pos = message.find('\n', pos + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // profiles are small; bigger inputs only slow the search
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<IgnoredKey> ignored;
  Result<SandboxConfig> first = tessgate::profile::decodeSandboxConfig(bytes, &ignored);
  Result<SandboxConfig> again = tessgate::profile::decodeSandboxConfig(bytes);
  check(first.has_value() == again.has_value());
  if (!first) {
    check(first.error().message == again.error().message);
    checkErrorShape(first.error().message);
    return 0;
  }
  check(same(*first, *again));
  for (const IgnoredKey& k : ignored) check(!knownKey(k) && k.line >= 1);
  for (const bool quote : {false, true}) {
    Result<SandboxConfig> back = tessgate::profile::decodeSandboxConfig(encode(*first, quote));
    check(back.has_value() && same(*first, *back));
  }
  return 0;
}
