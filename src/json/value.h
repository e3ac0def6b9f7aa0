// Any JSON value as the protocol carries it: request ids and tool arguments.
// Numbers are always doubles; a map keeps its keys in ascending byte order,
// which is the order the writer emits them in.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessgate::json {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  // The order of the alternatives of the variant below.
  enum class Kind { kAbsent, kBool, kNumber, kString, kList, kMap };

  // Absent: a missing key or JSON null; written as null.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(List list) : v_(std::move(list)) {}
  Value(Map map) : v_(std::move(map)) {}

  // Copies recurse once per level of nesting; moves and destruction do not,
  // so a value nested as deep as the reader allows is safe to hold and drop.
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isAbsent() const { return kind() == Kind::kAbsent; }

  // Each accessor returns nullptr when the value is of another kind.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const double* number() const { return std::get_if<double>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  std::string* string() { return std::get_if<std::string>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }
  List* list() { return std::get_if<List>(&v_); }
  const Map* map() const { return std::get_if<Map>(&v_); }
  Map* map() { return std::get_if<Map>(&v_); }

 private:
  bool hasChildren() const;
  void moveChildrenTo(std::vector<Value>& out);

  std::variant<std::monostate, bool, double, std::string, List, Map> v_;
};

}  // namespace tessgate::json
