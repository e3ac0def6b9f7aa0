#include "json/read.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "json/cursor.h"
#include "json/utf8.h"

namespace tessgate::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as the messages show it: 'x' when printable ASCII, else '\xNN', so a
// diagnostic line never carries a raw control byte.
std::string quoteByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F && c != '\'' && c != '\\') return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

// The grammar check: one pass, no recursion (one byte of state per open
// level), no allocation beyond that stack.
class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  Status run() {
    std::vector<char> open;  // the closing byte of every open list or map
    skipSpace();
    for (;;) {
      // A value begins here.
      if (atEnd()) return endOfInput();
      const char c = s_[i_];
      bool complete = true;
      if (c == '{' || c == '[') {
        if (open.size() == static_cast<size_t>(kMaxDepth)) return fail("exceeded max depth");
        const char close = c == '{' ? '}' : ']';
        open.push_back(close);
        ++i_;
        skipSpace();
        if (atEnd()) return endOfInput();
        if (s_[i_] == close) {
          ++i_;
          open.pop_back();
        } else {
          complete = false;
          if (c == '{') {
            if (Status st = key(); !st) return st;
          }
        }
      } else if (c == '"') {
        if (Status st = string(); !st) return st;
      } else if (c == '-' || isDigit(c)) {
        if (Status st = number(); !st) return st;
      } else if (c == 't') {
        if (Status st = literal("true"); !st) return st;
      } else if (c == 'f') {
        if (Status st = literal("false"); !st) return st;
      } else if (c == 'n') {
        if (Status st = literal("null"); !st) return st;
      } else {
        return invalid(c, "looking for beginning of value");
      }
      // After a complete value: close finished levels up to the next element.
      while (complete) {
        skipSpace();
        if (open.empty()) {
          if (!atEnd()) return invalid(s_[i_], "after top-level value");
          return {};
        }
        if (atEnd()) return endOfInput();
        const char d = s_[i_];
        const char close = open.back();
        if (d == close) {
          ++i_;
          open.pop_back();
        } else if (d == ',') {
          ++i_;
          skipSpace();
          if (close == '}') {
            if (Status st = key(); !st) return st;
          }
          complete = false;
        } else {
          return invalid(d, close == '}' ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[i_])) ++i_;
  }
  static Status endOfInput() { return fail("unexpected end of JSON input"); }
  static Status invalid(char c, std::string_view where) {
    std::string text = "invalid character ";
    text += quoteByte(c);
    text += ' ';
    text += where;
    return fail(std::move(text));
  }

  // An object key and its colon, leaving the cursor at the value.
  Status key() {
    if (atEnd()) return endOfInput();
    if (s_[i_] != '"') return invalid(s_[i_], "looking for beginning of object key string");
    if (Status st = string(); !st) return st;
    skipSpace();
    if (atEnd()) return endOfInput();
    if (s_[i_] != ':') return invalid(s_[i_], "after object key");
    ++i_;
    skipSpace();
    return {};
  }

  Status string() {
    ++i_;  // the opening quotation mark
    for (;;) {
      i_ += detail::plainRun<detail::Stop::kSyntax>(s_.data() + i_, s_.size() - i_);
      if (atEnd()) return endOfInput();
      const char c = s_[i_++];
      if (c == '"') return {};
      if (c != '\\') return invalid(c, "in string literal");  // a control byte
      if (atEnd()) return endOfInput();
      const char e = s_[i_++];
      if (e == 'u') {
        if (s_.size() - i_ >= 4 && isHex(s_[i_]) && isHex(s_[i_ + 1]) && isHex(s_[i_ + 2]) &&
            isHex(s_[i_ + 3])) {
          i_ += 4;
          continue;
        }
        for (int k = 0; k < 4; ++k, ++i_) {
          if (atEnd()) return endOfInput();
          if (!isHex(s_[i_])) return invalid(s_[i_], "in \\u hexadecimal character escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return invalid(e, "in string escape code");
      }
    }
  }

  Status digits(std::string_view where) {
    if (atEnd()) return endOfInput();
    if (!isDigit(s_[i_])) return invalid(s_[i_], where);
    while (!atEnd() && isDigit(s_[i_])) ++i_;
    return {};
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; what follows is the
  // caller's business, so "01" fails there as a byte after a value.
  Status number() {
    if (s_[i_] == '-') ++i_;
    if (!atEnd() && s_[i_] == '0') {
      ++i_;
    } else if (Status st = digits("in numeric literal"); !st) {
      return st;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (Status st = digits("after decimal point in numeric literal"); !st) return st;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (Status st = digits("in exponent of numeric literal"); !st) return st;
    }
    return {};
  }

  Status literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return endOfInput();
      if (s_[i_ + k] != word[k]) {
        std::string where = "in literal ";
        where += word;
        where += " (expecting ";
        where += quoteByte(word[k]);
        where += ')';
        return invalid(s_[i_ + k], where);
      }
    }
    i_ += word.size();
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

int hexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

char32_t hex4(const char* p) {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v << 4 | static_cast<char32_t>(hexValue(p[k]));
  return v;
}

// from_chars reports a range error for underflow as for overflow. A text that
// underflows names a value that rounds to zero, which a double does hold; only
// overflow is an error. The two are told apart by the decimal exponent of the
// first significant digit, which is far from zero in both cases.
bool magnitudeBelowOne(std::string_view num) {
  size_t i = num.front() == '-' ? 1 : 0;
  int64_t lead = 0;  // decimal exponent of the first significant digit
  bool found = false;
  size_t intStart = i;
  while (i < num.size() && isDigit(num[i])) ++i;
  if (!(i - intStart == 1 && num[intStart] == '0')) {
    lead = static_cast<int64_t>(i - intStart) - 1;
    found = true;
  }
  if (i < num.size() && num[i] == '.') {
    ++i;
    const size_t fracStart = i;
    while (i < num.size() && isDigit(num[i])) {
      if (!found && num[i] != '0') {
        lead = -static_cast<int64_t>(i - fracStart) - 1;
        found = true;
      }
      ++i;
    }
  }
  int64_t exp = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    const bool negative = num[i] == '-';
    if (num[i] == '+' || num[i] == '-') ++i;
    for (; i < num.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (num[i] - '0');  // saturates far beyond range
    }
    if (negative) exp = -exp;
  }
  return lead + exp < 0;
}

}  // namespace

Status checkSyntax(std::string_view text) { return Checker(text).run(); }

namespace detail {

std::string_view kindName(char first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

void Cursor::skipString() {
  ++p_;
  for (;;) {
    p_ += plainRun<Stop::kSyntax>(p_, static_cast<size_t>(end_ - p_));
    if (*p_ == '"') {
      ++p_;
      return;
    }
    p_ += 2;  // a backslash and the byte it escapes; \u digits are plain bytes
  }
}

void Cursor::readString(std::string& out) {
  out.clear();
  skipSpace();
  ++p_;
  for (;;) {
    const size_t run = plainRun<Stop::kDecode>(p_, static_cast<size_t>(end_ - p_));
    out.append(p_, run);
    p_ += run;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c >= 0x80) {
      const size_t len = utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      if (len == 0) {
        out += kReplacement;
        ++p_;
      } else {
        out.append(p_, len);
        p_ += len;
      }
      continue;
    }
    // A backslash: the grammar check admitted only the escapes below.
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t cp = hex4(p_);
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only with an escaped low one right after
          // it; otherwise it alone is replaced and what follows read anew.
          char32_t low = 0;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = hex4(p_ + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p_ += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {
          appendUtf8(out, cp);
        }
        break;
      }
      default: out += e;  // '"', '\\' and '/' stand for themselves
    }
  }
}

void Cursor::skipValue() {
  skipSpace();
  const char c = *p_;
  if (c == '"') {
    skipString();
    return;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (;;) {
      const char d = *p_;
      if (d == '"') {
        skipString();
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++p_;
      if (depth == 0) return;
    }
  }
  // A number or a literal: letters, digits, sign, point.
  while (p_ < end_ && (isDigit(*p_) || (*p_ >= 'a' && *p_ <= 'z') || *p_ == 'E' || *p_ == '-' ||
                       *p_ == '+' || *p_ == '.')) {
    ++p_;
  }
}

Status Cursor::readNumber(double& out) {
  const char* start = p_;
  while (p_ < end_ && (isDigit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                       *p_ == 'E')) {
    ++p_;
  }
  const auto res = std::from_chars(start, p_, out);
  if (res.ec == std::errc()) return {};
  const std::string_view text(start, static_cast<size_t>(p_ - start));
  if (magnitudeBelowOne(text)) {
    out = *start == '-' ? -0.0 : 0.0;
    return {};
  }
  std::string msg = "number out of the range of a double: ";
  msg += text.substr(0, 40);
  if (text.size() > 40) msg += "...";
  return fail(std::move(msg));
}

Status Cursor::readValue(Value& root) {
  // Every open list or map, innermost last. Each one lives in its parent,
  // which gains no element while a child is open, so the pointers stay valid.
  std::vector<Value*> open;
  std::string key;
  Value* slot = &root;
  for (;;) {
    const char c = peek();
    if (c == '{' || c == '[') {
      ++p_;
      *slot = c == '{' ? Value(Value::Map{}) : Value(Value::List{});
      open.push_back(slot);
    } else {
      if (c == '"') {
        *slot = Value(std::string());
        readString(*slot->string());
      } else if (c == 't' || c == 'f') {
        *slot = Value(c == 't');
        p_ += c == 't' ? 4 : 5;
      } else if (c == 'n') {
        *slot = Value();
        p_ += 4;
      } else {
        double d = 0;
        if (Status st = readNumber(d); !st) return st;
        *slot = Value(d);
      }
      if (open.empty()) return {};
    }
    // Close finished levels; then the next element gets a slot.
    for (;;) {
      skipSpace();
      if (*p_ == '}' || *p_ == ']') {
        ++p_;
        open.pop_back();
        if (open.empty()) return {};
        continue;
      }
      if (*p_ == ',') ++p_;
      Value* parent = open.back();
      if (Value::Map* m = parent->map()) {
        readString(key);
        skipSpace();
        ++p_;  // ':'
        auto [it, inserted] = m->try_emplace(key);
        if (!inserted) it->second = Value();  // of duplicate keys the last wins
        slot = &it->second;
      } else {
        slot = &parent->list()->emplace_back();
      }
      break;
    }
  }
}

bool Cursor::nextKey(std::string& key) {
  skipSpace();
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  if (*p_ == ',') ++p_;
  readString(key);
  skipSpace();
  ++p_;  // ':'
  skipSpace();
  return true;
}

}  // namespace detail

Result<Value> readValue(std::string_view text) {
  if (Status st = checkSyntax(text); !st) return std::unexpected(st.error());
  detail::Cursor cursor(text);
  Value v;
  if (Status st = cursor.readValue(v); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace tessgate::json
