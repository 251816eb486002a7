#pragma once

// Zeroing the texts of vault records that are about to be dropped: copies
// made for a merge or a save, the losers of a merge, and what moving leaves
// behind (a moved-from short text keeps its characters inside the object).
// Passwords and keys live in plain strings in the records, so whoever drops
// a decrypted record wipes it first.

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/model/json_forms.hpp"

namespace pemberdax::model {

// Every text inside a JSON value, nested ones included.
void wipe_value(json::Value& v) noexcept;

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Zeroes and empties every text `v` holds, spare capacity included: a
// record's fields through its one field declaration (so a new field is
// covered without touching this), nested records, lists, optionals and the
// unknown keys kept for writing back. Numbers, flags and times stay.
template <class T>
void wipe_record(T& v) noexcept {
  if constexpr (std::is_same_v<T, std::string>) {
    zeroize_string(v);
  } else if constexpr (std::is_same_v<T, SecretString>) {
    v.wipe();
  } else if constexpr (std::is_same_v<T, EnvironmentValue>) {
    v.literal.wipe();
  } else if constexpr (std::is_same_v<T, json::Value>) {
    wipe_value(v);
  } else if constexpr (std::is_same_v<T, json::Object>) {
    for (auto& member : v) wipe_value(member.second);
  } else if constexpr (json::is_optional<T>::value) {
    if (v) wipe_record(*v);
  } else if constexpr (detail::is_vector<T>::value) {
    for (auto& item : v) wipe_record(item);
  } else if constexpr (requires { json::RecordTraits<T>::fields; }) {
    std::apply([&](const auto&... f) { (wipe_record(v.*f.member), ...); }, json::RecordTraits<T>::fields);
    if constexpr (json::detail::HasExtraFields<T>) wipe_record(v.*json::RecordTraits<T>::extra);
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, DateTime>,
                  "wipe_record does not know where this type keeps its texts");
  }
}

// Gives `to` the value of `from`, wiping what `to` held first (an
// assignment may free the old buffers as they are).
template <class T>
void assign_wiped(T& to, const T& from) {
  wipe_record(to);
  to = from;
}
template <class T>
requires(!std::is_lvalue_reference_v<T>) void assign_wiped(T& to, T&& from) {
  wipe_record(to);
  to = std::move(from);
  wipe_record(from);  // what moving left behind
}

// Appends `item`; when the list must grow, what the old storage held is
// wiped before it is freed.
template <class T>
void push_back_wiped(std::vector<T>& list, T item) {
  if (list.size() == list.capacity()) {
    std::vector<T> grown;
    grown.reserve(list.empty() ? 4 : 2 * list.size());
    for (T& x : list) grown.push_back(std::move(x));
    wipe_record(list);
    list.swap(grown);
  }
  list.push_back(std::move(item));
  wipe_record(item);
}

// Wipes a record when the scope ends, whichever way it is left.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& v) noexcept : v_(v) {}
  ~WipeOnExit() { wipe_record(v_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& v_;
};

}  // namespace pemberdax::model
