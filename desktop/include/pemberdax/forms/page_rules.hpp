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
//
// Large arguments (the page's whole vault) may also be read straight from
// their JSON text by the typed reader (`read_page_text`), which gives the
// same record wherever it accepts the text and otherwise refuses without a
// message: the caller then reads the parsed value, whose reader words the
// refusal.

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/enum.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/model/wipe.hpp"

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

// The four-digit-year bound alone.
bool within_page_years(DateTime t);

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

namespace detail {
// Whether every date-time in `v` keeps the page's year bound.
template <class T>
bool times_within_page_years(const T& v) {
  if constexpr (std::is_same_v<T, DateTime>) {
    return within_page_years(v);
  } else if constexpr (is_std_optional<T>::value) {
    return !v || times_within_page_years(*v);
  } else if constexpr (is_vector<T>::value) {
    for (const auto& x : v)
      if (!times_within_page_years(x)) return false;
    return true;
  } else if constexpr (json::IsRecord<T>) {
    return std::apply([&](const auto&... f) { return (times_within_page_years(v.*f.member) && ...); },
                      json::RecordTraits<T>::fields);
  } else {
    return true;
  }
}
}  // namespace detail

// A record or list read from JSON text at `r` by the typed reader, which
// from here on checks what it passes over (`check_skipped`) as the generic
// reader checks it. Wherever it gives a record, the page's
// value rules give the same one from the parsed text: the enumeration forms
// and the scheme's keys, defaults and lengths are the typed reader's too,
// and the year bound is checked here. It refuses more: a key given twice
// (the parsed value keeps the last one) or an enumeration's one-key object
// written with a repeated key. nullopt for every refusal, whose message the
// value path gives.
template <class T>
std::optional<T> read_page_text(json::Reader& r) {
  r.check_skipped();
  auto v = json::Codec<T>::read(r);
  if (!v) return std::nullopt;
  if (!detail::times_within_page_years(*v)) {
    model::wipe_record(*v);
    return std::nullopt;
  }
  return std::move(*v);
}

// The reader as a type, for tables that name a reader per argument:
// `PageArg<model::Vault>::read(std::move(value))`, or `read_text(reader)`
// straight from the argument's JSON text.
template <class T>
struct PageArg {
  static Result<T> read(json::Value&& v) { return read_page_value<T>(std::move(v)); }
  static std::optional<T> read_text(json::Reader& r) { return read_page_text<T>(r); }
};

}  // namespace pemberdax::forms
