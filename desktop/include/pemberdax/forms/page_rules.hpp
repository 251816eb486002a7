#pragma once

// How the desktop reads records that the page sends as command arguments.
// The page's argument arrives as a parsed JSON value (objects ordered by
// key, each key once); records are read by their one declaration in the
// record scheme (json/record.hpp, model/json_forms.hpp), with the page's
// own rules where they differ from the vault file's:
//   - an enumeration takes its name as a string or as {"Name": null}; any
//     other map is refused as "map with a single key", a member value
//     other than null as "unit", any other value as "string or map";
//   - a date-time outside the years 0 to 9999 is refused, so that nothing
//     is kept that could not be written back and read again.
// Everything else (keys, defaults, null, array lengths, messages) is the
// scheme's.
//
// A reader takes the value (moved in; the caller's copy is spent) and
// returns the record or one error whose message is the reader's text, of
// kind invalid_input.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/enum.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::forms {

namespace expect {
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view single_key_map = "map with a single key";
}  // namespace expect

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A unit enumeration from a parsed value, by the page's rule.
template <json::IsUnitEnum E>
json::Expected<E> enum_from_page_value(const json::Value& v) {
  using C = json::Codec<E>;
  if (v.is_string()) return C::match(v.as_string());
  if (v.is_object()) {
    const json::Object& o = v.as_object();
    if (o.size() != 1) return std::unexpected(json::invalid_value(json::found_map(), expect::single_key_map));
    const auto& [name, unit] = *o.begin();
    E e = PDX_JTRY(C::match(name));
    if (!unit.is_null()) return std::unexpected(json::invalid_type(json::found_value(unit), json::expect::unit));
    return e;
  }
  return std::unexpected(json::invalid_type(json::found_value(v), expect::string_or_map));
}

// A date-time from a parsed value: the core's lenient RFC 3339 reading,
// then the four-digit-year bound.
json::Expected<DateTime> datetime_from_page_value(json::Value&& v);

// The value rules of the page, for `json::Record<R>::from_value_by`.
struct PageRules {
  template <class T>
  static json::Expected<T> from_value(json::Value&& v) {
    if constexpr (detail::is_std_optional<T>::value) {
      if (v.is_null()) return T();
      return T(PDX_JTRY(from_value<typename T::value_type>(std::move(v))));
    } else if constexpr (detail::is_vector<T>::value) {
      if (!v.is_array()) return std::unexpected(json::invalid_type(json::found_value(v), json::expect::sequence));
      T items;
      items.reserve(v.as_array().size());
      for (json::Value& x : v.as_array()) items.push_back(PDX_JTRY(from_value<typename T::value_type>(std::move(x))));
      return items;
    } else if constexpr (json::IsUnitEnum<T>) {
      return enum_from_page_value<T>(v);
    } else if constexpr (std::is_same_v<T, DateTime>) {
      return datetime_from_page_value(std::move(v));
    } else if constexpr (json::IsRecord<T>) {
      return json::Record<T>::template from_value_by<PageRules>(std::move(v));
    } else {
      return json::Codec<T>::from_value(std::move(v));
    }
  }
};

// Any record, list or field kind from a parsed value, with the message as
// the reader words it (no position: a parsed value has none).
template <class T>
json::Expected<T> from_page_value(json::Value v) {
  return PageRules::from_value<T>(std::move(v));
}

// The same as an error of kind invalid_input, for callers that report the
// message (the command interface puts its argument prefix in front).
template <class T>
Result<T> read_page_value(json::Value v) {
  auto r = PageRules::from_value<T>(std::move(v));
  if (!r) return std::unexpected(Error(std::string(r.error().kind_text()), ErrorKind::invalid_input));
  return std::move(*r);
}

// The reader as a type, for tables that name a reader per argument:
// `PageArg<model::Vault>::read(std::move(value))`.
template <class T>
struct PageArg {
  static Result<T> read(json::Value&& v) { return read_page_value<T>(std::move(v)); }
};

}  // namespace pemberdax::forms
