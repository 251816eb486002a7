#include "pemberdax/json/value.hpp"

#include <algorithm>

namespace pemberdax::json {

namespace {
bool key_less(const Object::Member& m, std::string_view k) { return std::string_view(m.first) < k; }
}  // namespace

void Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(key), std::move(value));
  }
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

void Object::append_unsorted(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::settle() {
  if (members_.size() < 2) return;
  // Input order is kept among equal keys, so the last of each run is the
  // value given last.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  auto out = members_.begin();
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = it + 1;
    while (next != members_.end() && next->first == it->first) ++next;
    if (out != next - 1) *out = std::move(*(next - 1));
    ++out;
    it = next;
  }
  members_.erase(out, members_.end());
}

}  // namespace pemberdax::json
