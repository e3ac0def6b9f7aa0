#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/utf8.h"

namespace tessgate::json {
namespace {

using detail::utf8SequenceLength;

constexpr char kHex[] = "0123456789abcdef";

// What each byte below 0x80 becomes: length 0 for bytes copied as they are,
// else 2 ("\\n") or 6 ("\\u001b").
struct AsciiEscapes {
  char text[128][6] = {};
  unsigned char len[128] = {};
  constexpr AsciiEscapes() {
    for (int c = 0; c < 128; ++c) {
      const char shortForm = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\t' ? 't'
                             : c == '\n' ? 'n' : c == '\f' ? 'f' : c == '\r' ? 'r' : 0;
      if (shortForm != 0) {
        text[c][0] = '\\';
        text[c][1] = shortForm;
        len[c] = 2;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        for (int k = 0; k < 6; ++k) text[c][k] = u[k];
        len[c] = 6;
      }
    }
  }
};
constexpr AsciiEscapes kEscapes;

// Calls plain(run) for every run of bytes copied as they are and
// escape(text, len) for every escaped byte or sequence, in order: the one
// walk that both appendString and escapedLength make.
template <typename Plain, typename Escape>
void walk(std::string_view s, Plain plain, Escape escape) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const size_t len = kEscapes.len[c]; len != 0) {
        escape(kEscapes.text[c], len);
        ++i;
      } else {
        const size_t run = detail::plainRun<detail::Stop::kEncode>(s.data() + i, n - i);
        plain(s.substr(i, run));
        i += run;
      }
      continue;
    }
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      escape("\\ufffd", 6);
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      escape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
    } else {
      plain(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

size_t escapedLength(std::string_view s) {
  size_t total = 2;  // the quotation marks
  walk(
      s, [&](std::string_view run) { total += run.size(); },
      [&](const char*, size_t len) { total += len; });
  return total;
}

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Escapes and short runs gather in a small buffer and go into the string
  // together, so text made mostly of escapes or of multi-byte characters
  // costs one append per buffer, not one per byte.
  char buf[4096];
  size_t used = 0;
  walk(
      s,
      [&](std::string_view run) {
        if (run.size() <= 64 && used + run.size() <= sizeof buf) {
          std::memcpy(buf + used, run.data(), run.size());
          used += run.size();
          return;
        }
        out.append(buf, used);
        used = 0;
        out.append(run);
      },
      [&](const char* text, size_t len) {
        if (used + 6 > sizeof buf) {
          out.append(buf, used);
          used = 0;
        }
        std::memcpy(buf + used, text, 6);  // a fixed size copies in one move
        used += len;
      });
  out.append(buf, used);
  out += '"';
}

bool appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  // Shortest round-tripping digits in scientific form, e.g. "1.5e-07".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  const bool negative = mant.front() == '-';
  if (negative) mant.remove_prefix(1);
  std::string digits;
  for (char ch : mant) {
    if (ch != '.') digits += ch;
  }
  if (negative) out += '-';
  const double mag = std::fabs(d);
  const int nd = static_cast<int>(digits.size());
  if (mag >= 1e-6 && mag < 1e21) {
    if (exp >= nd - 1) {
      out += digits;
      out.append(static_cast<size_t>(exp - (nd - 1)), '0');
    } else if (exp >= 0) {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return true;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  appendInt(out, exp < 0 ? -exp : exp);
  return true;
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void appendValue(std::string& out, const Value& root) {
  // One frame per open list or map: the next element to write. An explicit
  // stack keeps the depth of an echoed id off the call stack.
  struct Frame {
    const Value* container;
    size_t index;                     // lists
    Value::Map::const_iterator next;  // maps
  };
  std::vector<Frame> open;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Value::Kind::kAbsent: out += "null"; break;
      case Value::Kind::kBool: out += *v->boolean() ? "true" : "false"; break;
      case Value::Kind::kNumber:
        if (!appendDouble(out, *v->number())) out += "null";
        break;
      case Value::Kind::kString: appendString(out, *v->string()); break;
      case Value::Kind::kList:
        if (v->list()->empty()) {
          out += "[]";
          break;
        }
        out += '[';
        open.push_back({v, 0, {}});
        v = &v->list()->front();
        continue;
      case Value::Kind::kMap: {
        const Value::Map& m = *v->map();
        if (m.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        appendString(out, m.begin()->first);
        out += ':';
        open.push_back({v, 0, std::next(m.begin())});
        v = &m.begin()->second;
        continue;
      }
    }
    // `v` is written whole: close what is finished, then find the next value.
    v = nullptr;
    while (!open.empty() && v == nullptr) {
      Frame& f = open.back();
      if (const Value::List* l = f.container->list()) {
        if (++f.index < l->size()) {
          out += ',';
          v = &(*l)[f.index];
        } else {
          out += ']';
          open.pop_back();
        }
      } else {
        const Value::Map& m = *f.container->map();
        if (f.next != m.end()) {
          out += ',';
          appendString(out, f.next->first);
          out += ':';
          v = &f.next->second;
          ++f.next;
        } else {
          out += '}';
          open.pop_back();
        }
      }
    }
    if (v == nullptr) return;
  }
}

std::string encode(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

}  // namespace tessgate::json
