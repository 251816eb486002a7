#include "pemberdax/json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::json {

namespace {
bool key_less(const Object::Member& m, std::string_view k) { return std::string_view(m.first) < k; }

// The first eight bytes of a key, zero-padded, as a number that orders like
// the bytes; equal numbers leave the order to the whole keys.
std::uint64_t key_prefix(const std::string& k) {
  unsigned char b[8] = {};
  std::memcpy(b, k.data(), std::min<std::size_t>(k.size(), 8));
  std::uint64_t v = 0;
  for (unsigned char x : b) v = (v << 8) | x;
  return v;
}

constexpr std::size_t kSmallObject = 64;

// Small objects (nearly all) are sorted by position: a stable insertion sort
// of indices, then each member moved once to its place, with no scratch
// allocation.
void sort_small(std::vector<Object::Member>& m) {
  const auto n = static_cast<std::uint32_t>(m.size());
  std::uint32_t order[kSmallObject];
  std::uint64_t prefix[kSmallObject];
  for (std::uint32_t k = 0; k < n; ++k) {
    order[k] = k;
    prefix[k] = key_prefix(m[k].first);
  }
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    return m[a].first < m[b].first;
  };
  for (std::uint32_t k = 1; k < n; ++k) {
    const std::uint32_t x = order[k];
    std::uint32_t j = k;
    for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = x;
  }
  // Place k is to hold the member now at order[k]; follow each cycle.
  for (std::uint32_t k = 0; k < n; ++k) {
    if (order[k] == k) continue;
    Object::Member held = std::move(m[k]);
    std::uint32_t j = k;
    while (order[j] != k) {
      const std::uint32_t next = order[j];
      m[j] = std::move(m[next]);
      order[j] = j;
      j = next;
    }
    m[j] = std::move(held);
    order[j] = j;
  }
}

}  // namespace

void Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    if (members_.size() == members_.capacity()) {
      // Grown apart so the members moved out leave nothing behind.
      const auto at = it - members_.begin();
      reserve_wiped(members_, members_.empty() ? 1 : members_.size() * 2);
      it = members_.begin() + at;
    }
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

void Object::assign_unsorted(std::span<Member> given) {
  members_.clear();
  const auto n = static_cast<std::uint32_t>(given.size());
  members_.reserve(n);
  std::uint32_t i = 1;
  while (i < n && given[i - 1].first < given[i].first) ++i;
  if (n < 2 || i == n) {
    for (Member& m : given) members_.push_back(std::move(m));
    return;
  }
  // A stable order of positions, so among equal keys the last given comes
  // last and is the one kept.
  std::uint32_t small_order[kSmallObject];
  std::uint64_t small_prefix[kSmallObject];
  std::vector<std::uint32_t> large_order;
  std::vector<std::uint64_t> large_prefix;
  std::uint32_t* order = small_order;
  std::uint64_t* prefix = small_prefix;
  if (n > kSmallObject) {
    large_order.resize(n);
    large_prefix.resize(n);
    order = large_order.data();
    prefix = large_prefix.data();
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    order[k] = k;
    prefix[k] = key_prefix(given[k].first);
  }
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    return given[a].first < given[b].first;
  };
  if (n <= kSmallObject) {
    for (std::uint32_t k = 1; k < n; ++k) {
      const std::uint32_t x = order[k];
      std::uint32_t j = k;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    // The last of a run of equal keys is the value given last.
    if (k + 1 < n && given[order[k]].first == given[order[k + 1]].first) continue;
    members_.push_back(std::move(given[order[k]]));
  }
}

void Object::append_unsorted(std::string key, Value value) {
  emplace_back_wiped(members_, std::move(key), std::move(value));
}

void Object::settle() {
  const std::size_t n = members_.size();
  if (n < 2) return;
  // Keys already strictly ascending (as write_json_value leaves them) need
  // nothing.
  std::size_t i = 1;
  while (i < n && members_[i - 1].first < members_[i].first) ++i;
  if (i == n) return;
  // Input order is kept among equal keys, so the last of each run is the
  // value given last.
  if (n <= kSmallObject) {
    sort_small(members_);
  } else {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
  }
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
