#include "json/value.h"

namespace tessgate::json {

bool Value::hasChildren() const {
  if (const List* l = list()) return !l->empty();
  if (const Map* m = map()) return !m->empty();
  return false;
}

void Value::moveChildrenTo(std::vector<Value>& out) {
  if (List* l = list()) {
    for (Value& child : *l) {
      if (child.hasChildren()) out.push_back(std::move(child));
    }
    l->clear();
  } else if (Map* m = map()) {
    for (auto& entry : *m) {
      if (entry.second.hasChildren()) out.push_back(std::move(entry.second));
    }
    m->clear();
  }
}

// The default destructor would recurse through every level of nesting, and a
// value 10000 levels deep would then need a stack frame chain per level.
// Children with children of their own are moved to a work list instead and
// emptied one at a time, so every destructor call sees at most one level.
Value::~Value() {
  if (!hasChildren()) return;
  std::vector<Value> pending;
  moveChildrenTo(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.moveChildrenTo(pending);
  }
}

}  // namespace tessgate::json
