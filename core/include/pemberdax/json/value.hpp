#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pemberdax::json {

// A JSON number as read: non-negative integers that fit stay unsigned,
// negative ones that fit stay signed, everything else is a double.
class Number {
 public:
  enum class Kind : std::uint8_t { u64, i64, f64 };

  constexpr Number() = default;
  static constexpr Number from_u64(std::uint64_t v) {
    Number n;
    n.kind_ = Kind::u64;
    n.u_ = v;
    return n;
  }
  static constexpr Number from_i64(std::int64_t v) {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Number n;
    n.kind_ = Kind::i64;
    n.i_ = v;
    return n;
  }
  static constexpr Number from_f64(double v) {
    Number n;
    n.kind_ = Kind::f64;
    n.d_ = v;
    return n;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint64_t as_u64() const { return u_; }
  constexpr std::int64_t as_i64() const { return i_; }
  constexpr double as_f64() const { return d_; }

  friend constexpr bool operator==(const Number& a, const Number& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::u64:
        return a.u_ == b.u_;
      case Kind::i64:
        return a.i_ == b.i_;
      case Kind::f64:
        return a.d_ == b.d_;
    }
    return false;
  }

 private:
  Kind kind_ = Kind::u64;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double d_;
  };
};

class Value;
using Array = std::vector<Value>;

// A JSON object: members ordered by key in ascending byte order, one value
// per key. Kept as a sorted vector: cheaper to build and walk than a tree.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  // Inserts or replaces; keeps the order.
  void insert_or_assign(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Defined below Value: clang instantiates the vector's members where they
  // are used, which needs Value complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  // For the parser: append members in input order, then settle once. A key
  // given more than once keeps its last value.
  void append_unsorted(std::string key, Value value);
  void settle();
  // The same at once: replaces the members with those given in input
  // order, moved straight to their sorted places (the given ones are left
  // moved from).
  void assign_unsorted(std::span<Member> given);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Numbers go through Number (or u64/i64/f64 below), never through bool.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Value(T)
  = delete;
  Value(Number n) : data_(n) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  static Value u64(std::uint64_t v) { return Value(Number::from_u64(v)); }
  static Value i64(std::int64_t v) { return Value(Number::from_i64(v)); }
  static Value f64(double v) { return Value(Number::from_f64(v)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

}  // namespace pemberdax::json
