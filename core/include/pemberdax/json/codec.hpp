/*
 * Converts C++ field types to and from JSON by template specialisation chosen at compile time, so
 * list and optional codecs simply call the codec of their element type. On the text path
 * `from_slice` makes one Reader and hands it down through the nested `read` calls; each codec
 * peeks past white space, picks a branch by the first character and stops at the first failure. On
 * the value path `from_value` takes the parsed value as an rvalue and may move its contents out.
 * Integers share one set of range rules between both paths. Errors made without knowledge of the
 * reader get their place through `r.fix`.
 */
#pragma once

// How each field type travels through JSON. `Codec<T>` has four faces, all
// derived from one place per type:
//   write(out, v)        compact text
//   to_value(v)          generic value
//   read(reader)         from JSON bytes, errors placed by the reader
//   from_value(value)    from a parsed value, errors without position
// Records and enumerations get theirs from record.hpp and enum.hpp.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/error.hpp"
#include "pemberdax/json/messages.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/json/writer.hpp"

// Propagates a JsonReadError (the expected<T, JsonReadError> flavour of
// PDX_TRY, usable inside functions returning Expected<...>).
#define PDX_JTRY(...) PDX_TRY(__VA_ARGS__)
#define PDX_JTRY_VOID(...) PDX_TRY_VOID(__VA_ARGS__)

namespace pemberdax::json {

// Declared but not defined, so using a type without a specialisation fails to compile. The second
// parameter leaves room for partial specialisations that match a whole family of types by a
// condition.
template <class T, class = void>
struct Codec;

namespace expect {
// These are named variables rather than literals because IntegerCodec takes one of them by
// reference as a template argument, which needs an object with static storage.
inline constexpr std::string_view u8 = "u8";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view i32 = "i32";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view datetime = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view field_identifier = "field identifier";
}  // namespace expect

// ---- integers -------------------------------------------------------------

namespace detail {

// Range rules of the integer readers, shared by both reading paths.
template <class T>
Expected<T> integer_from_number(const Number& n, std::string_view exp) {
  switch (n.kind()) {
    case Number::Kind::u64:
      // The limit is widened to 64 unsigned bits so that the comparison is not between mixed
      // signs. For `std::uint8_t`, 255 passes and 256 is refused as an invalid value; for
      // `std::int64_t` the first refused number is 9223372036854775808.
      if (n.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(found_u64(n.as_u64()), exp));
      return static_cast<T>(n.as_u64());
    case Number::Kind::i64:
      if constexpr (std::is_signed_v<T>) {
        // Only the lower bound is tested, which is enough as long as numbers of the i64 kind are
        // negative. For `std::int32_t`, -2147483648 passes and -2147483649 is refused.
        if (n.as_i64() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return std::unexpected(invalid_value(found_i64(n.as_i64()), exp));
        return static_cast<T>(n.as_i64());
      } else {
        // An unsigned target refuses a number of this kind whatever its size: -1 is an invalid
        // value, not an invalid type.
        return std::unexpected(invalid_value(found_i64(n.as_i64()), exp));
      }
    case Number::Kind::f64:
      // A number of the f64 kind is a type mismatch rather than a range error, even when its value
      // is whole; nothing is rounded or truncated.
      return std::unexpected(invalid_type(found_f64(n.as_f64()), exp));
  }
  // Each case above returns, so this answers just for a kind that the switch does not name.
  return std::unexpected(invalid_type(found_number(n), exp));
}

// Accepts a "-" or a digit as the first character and leaves the rest of the number's grammar to
// `parse_number`. The range check comes after the number has been consumed.
template <class T>
Expected<T> read_integer(Reader& r, std::string_view exp) {
  const int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
  bool positive = true;
  // The sign is eaten here because `parse_number` receives it as a flag; the first digit of a
  // positive number stays unread for it.
  if (c == '-') {
    r.eat();
    positive = false;
  } else if (c < '0' || c > '9') {
    return std::unexpected(r.peek_invalid_type(exp));
  }
  auto n = r.parse_number(positive);
  if (!n) return std::unexpected(n.error());
  auto v = integer_from_number<T>(*n, exp);
  // `integer_from_number` also serves parsed values and knows no position, so its error is placed
  // here. An error of `parse_number` comes from the reader itself and is passed on as it is.
  if (!v) return std::unexpected(r.fix(v.error()));
  return v;
}

template <class T>
Expected<T> integer_from_value(Value&& v, std::string_view exp) {
  if (v.is_number()) return integer_from_number<T>(v.as_number(), exp);
  return std::unexpected(invalid_type(found_value(v), exp));
}

// The expected-type text is part of the type, so both reading paths name the same expectation in
// their errors.
template <class T, const std::string_view& Exp>
struct IntegerCodec {
  template <class Out>
  static void write(Out& out, T v) {
    // The signed and unsigned writers are kept apart because neither 64-bit range contains the
    // other: 18446744073709551615 does not fit the signed one, nor -1 the unsigned one.
    if constexpr (std::is_signed_v<T>) {
      write_json_i64(out, v);
    } else {
      write_json_u64(out, v);
    }
  }
  static Value to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value::i64(v);
    } else {
      return Value::u64(v);
    }
  }
  static Expected<T> read(Reader& r) { return read_integer<T>(r, Exp); }
  static Expected<T> from_value(Value&& v) { return integer_from_value<T>(std::move(v), Exp); }
  static constexpr std::string_view expecting() { return Exp; }
};

}  // namespace detail

// Other widths have no codec by way of these five; a member of type `std::int16_t`, for one, would
// need its own specialisation.
template <>
struct Codec<std::uint8_t> : detail::IntegerCodec<std::uint8_t, expect::u8> {};
template <>
struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t, expect::u32> {};
template <>
struct Codec<std::int32_t> : detail::IntegerCodec<std::int32_t, expect::i32> {};
template <>
struct Codec<std::uint64_t> : detail::IntegerCodec<std::uint64_t, expect::u64> {};
template <>
struct Codec<std::int64_t> : detail::IntegerCodec<std::int64_t, expect::i64> {};

// ---- booleans ---------------------------------------------------------------

template <>
struct Codec<bool> {
  template <class Out>
  static void write(Out& out, bool v) {
    out += v ? "true" : "false";
  }
  static Value to_value(bool v) { return Value(v); }
  static Expected<bool> read(Reader& r) {
    const int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      // The "t" is already eaten, so what remains to match is "rue"; a misspelt or cut word fails
      // here and does not fall through to the type error below.
      PDX_JTRY_VOID(r.parse_ident("rue"));
      return true;
    }
    if (c == 'f') {
      r.eat();
      PDX_JTRY_VOID(r.parse_ident("alse"));
      return false;
    }
    // A negative result means the end of the input. It is told apart from a wrong character so
    // that "unexpected end" and "wrong type" stay different errors.
    if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
    return std::unexpected(r.peek_invalid_type(expect::boolean));
  }
  static Expected<bool> from_value(Value&& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(invalid_type(found_value(v), expect::boolean));
  }
  static constexpr std::string_view expecting() { return expect::boolean; }
};

// ---- texts ------------------------------------------------------------------

namespace detail {
// A JSON string at the reader, as a view that lives until the next text.
inline Expected<std::string_view> read_str_view(Reader& r, std::string_view exp) {
  const int c = r.peek_ws();
  if (c == '"') {
    // `parse_str` starts behind the opening quote.
    r.eat();
    return r.parse_str();
  }
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
  return std::unexpected(r.peek_invalid_type(exp));
}
}  // namespace detail

template <>
struct Codec<std::string> {
  template <class Out>
  static void write(Out& out, const std::string& v) {
    write_json_string(out, v);
  }
  static Value to_value(const std::string& v) { return Value(v); }
  static Expected<std::string> read(Reader& r) {
    auto s = PDX_JTRY(detail::read_str_view(r, expect::string));
    // Copied at once, because reading another text may invalidate the view.
    return std::string(s);
  }
  // Into a text that starts empty (a record's member, a list's item).
  static Expected<void> read_into(Reader& r, std::string& out) {
    // Built at its size (the general assign is slower), then moved in.
    out = std::string(PDX_JTRY(detail::read_str_view(r, expect::string)));
    return {};
  }
  static Expected<std::string> from_value(Value&& v) {
    // The text is moved out, so the caller's value must not be relied on for it afterwards.
    if (v.is_string()) return std::move(v.as_string());
    return std::unexpected(invalid_type(found_value(v), expect::string));
  }
  static constexpr std::string_view expecting() { return expect::string; }
};

template <>
struct Codec<SecretString> {
  template <class Out>
  static void write(Out& out, const SecretString& v) {
    write_json_string(out, v.view());
  }
  static Value to_value(const SecretString& v) { return Value(v.view()); }
  static Expected<SecretString> read(Reader& r) {
    auto s = PDX_JTRY(detail::read_str_view(r, expect::string));
    return SecretString(s);
  }
  static Expected<SecretString> from_value(Value&& v) {
    if (v.is_string()) {
      SecretString s(v.as_string());
      // The parsed value would otherwise keep a readable copy of the secret until its memory is
      // reused. The wipe has to follow the construction of `s`, which reads the same string.
      zeroize_string(v.as_string());
      return s;
    }
    return std::unexpected(invalid_type(found_value(v), expect::string));
  }
  static constexpr std::string_view expecting() { return expect::string; }
};

// ---- date-times -------------------------------------------------------------

template <>
struct Codec<DateTime> {
  template <class Out>
  static void write(Out& out, DateTime v) {
    // The quotes are added by hand and nothing is escaped: an RFC 3339 text consists of digits,
    // letters and "-", ":", ".", "+", none of which JSON escapes.
    out += '"';
    write_rfc3339(out, v);
    out += '"';
  }
  static Value to_value(DateTime v) { return Value(to_rfc3339(v)); }
  static Expected<DateTime> read(Reader& r) {
    auto s = PDX_JTRY(detail::read_str_view(r, expect::datetime));
    auto t = parse_rfc3339(s);
    // The date parser knows nothing of JSON, so its message is wrapped as a custom error and then
    // given the reader's place. `from_value` does the same without a place.
    if (!t) return std::unexpected(r.fix(JsonReadError::custom(std::string(message(t.error())))));
    return *t;
  }
  static Expected<DateTime> from_value(Value&& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(found_value(v), expect::datetime));
    auto t = parse_rfc3339(v.as_string());
    if (!t) return std::unexpected(JsonReadError::custom(std::string(message(t.error()))));
    return *t;
  }
  static constexpr std::string_view expecting() { return expect::datetime; }
};

// ---- generic values ---------------------------------------------------------

template <>
struct Codec<Value> {
  template <class Out>
  static void write(Out& out, const Value& v) {
    write_json_value(out, v);
  }
  static Value to_value(const Value& v) { return v; }
  static Expected<Value> read(Reader& r) { return read_value(r); }
  static Expected<Value> from_value(Value&& v) { return std::move(v); }
};

// ---- optional values: null is absent ----------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  template <class Out>
  static void write(Out& out, const std::optional<T>& v) {
    // An optional whose element can itself be written as null does not keep the difference: a
    // present null Value reads back as absent.
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
  static Expected<std::optional<T>> read(Reader& r) {
    // Among JSON values only null starts with "n", so one peeked character decides, and any other
    // is left unread for the element's codec.
    if (r.peek_ws() == 'n') {
      r.eat();
      PDX_JTRY_VOID(r.parse_ident("ull"));
      return std::optional<T>();
    }
    return std::optional<T>(PDX_JTRY(Codec<T>::read(r)));
  }
  // Into an absent value: a present one is built where it stays.
  static Expected<void> read_into(Reader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      // Whole, as most absent values stand: four bytes in one compare.
      const std::string_view in = r.input();
      // The subtraction cannot wrap, since the "n" just peeked lies within the input. The length
      // test keeps the copy inside the buffer: with just "nul" left, 3 bytes remain and the slower
      // way below is taken.
      if (std::uint32_t word; in.size() - r.position() >= 4) {
        std::memcpy(&word, in.data() + r.position(), 4);
        if (std::memcmp(&word, "null", 4) == 0) {
          r.take(4);
          out.reset();
          return {};
        }
      }
      // Reached for a cut or misspelt word, so that `parse_ident` reports it just as `read` would.
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    if constexpr (requires(T & t) { Codec<T>::read_into(r, t); }) {
      // The value is made present before it is read, so after a failure `out` may hold a
      // half-filled one and the caller must discard it. The other branch assigns only after a
      // successful read.
      return Codec<T>::read_into(r, out.emplace());
    } else {
      out = PDX_JTRY(Codec<T>::read(r));
      return {};
    }
  }
  static Expected<std::optional<T>> from_value(Value&& v) {
    if (v.is_null()) return std::optional<T>();
    return std::optional<T>(PDX_JTRY(Codec<T>::from_value(std::move(v))));
  }
};

// ---- lists ------------------------------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
  template <class Out>
  static void write(Out& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& x : v) a.push_back(Codec<T>::to_value(x));
    return Value(std::move(a));
  }
  static Expected<std::vector<T>> read(Reader& r) {
    const int c = r.peek_ws();
    if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
    if (c != '[') return std::unexpected(r.peek_invalid_type(expect::sequence));
    // Once `enter` has succeeded, nothing returns before `leave`: a failing element stores its
    // error in `body` and breaks out, so the two calls stay paired.
    PDX_JTRY_VOID(r.enter());
    r.eat();
    constexpr std::size_t kLongList = 64;
    std::vector<T> items;
    Expected<void> body;
    bool first = true;
    const std::size_t start = r.position();
    for (;;) {
      // Nothing in this loop changes `first`; it relies on `has_next_element` to keep it up to
      // date.
      auto more = r.has_next_element(first);
      if (!more) {
        body = std::unexpected(more.error());
        break;
      }
      if (!*more) break;
      if constexpr (requires(T & t) { Codec<T>::read_into(r, t); }) {
        // Records are read where they will stay.
        auto read = Codec<T>::read_into(r, emplace_back_wiped(items));
        if (!read) {
          // The element was added before it was read, so the half-read one is removed first. The
          // size is then the index of the failed element: 2 when the third one fails, as in the
          // branch below, where nothing was added yet.
          items.pop_back();
          r.note_index(items.size());
          body = std::unexpected(read.error());
          break;
        }
      } else {
        auto item = Codec<T>::read(r);
        if (!item) {
          r.note_index(items.size());
          body = std::unexpected(item.error());
          break;
        }
        emplace_back_wiped(items, std::move(*item));
      }
      // A long list of large records (a vault's entries) would move every
      // record at each doubling: once it is plainly long, room for as many
      // more as the rest of the input could hold at the size seen so far.
      if (items.size() == kLongList && sizeof(T) >= 64) {
        // If the first 64 items took 12800 bytes, `used` is 200; with 1000000 bytes left, `room`
        // is 5000 and space for 5064 items is reserved. The floor of 16 bytes keeps tiny items
        // from inflating the estimate, and the cap of 1048576 further items bounds what a large
        // input can claim. A wrong guess costs memory or another move, not correctness.
        const std::size_t used = std::max<std::size_t>((r.position() - start) / kLongList, 16);
        const std::size_t room = (r.input().size() - r.position()) / used;
        reserve_wiped(items, kLongList + std::min<std::size_t>(room, std::size_t{1} << 20));
      }
    }
    r.leave();
    auto end = r.end_seq();
    // `end_seq` has run even after a failed element, but the element's error wins because it came
    // first. The closing error counts only when the elements were all read.
    if (!body) return std::unexpected(r.fix(body.error()));
    if (!end) return std::unexpected(end.error());
    return items;
  }
  static Expected<std::vector<T>> from_value(Value&& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(found_value(v), expect::sequence));
    std::vector<T> items;
    items.reserve(v.as_array().size());
    // The first element that fails ends the conversion and the items built so far are dropped. No
    // index is noted here, as there is no reader to take it.
    for (Value& x : v.as_array()) items.push_back(PDX_JTRY(Codec<T>::from_value(std::move(x))));
    return items;
  }
  static constexpr std::string_view expecting() { return expect::sequence; }
};

// ---- whole documents ----------------------------------------------------------

// Reads one T from the whole input; only whitespace may follow it.
template <class T>
Expected<T> from_slice(std::string_view input, RepeatedKeyPlace repeated_key = RepeatedKeyPlace::after_key) {
  Reader r(input, repeated_key);
  auto v = Codec<T>::read(r);
  if (!v) return v;
  // Checked only after a successful read, so a failure inside the value is reported first. For "1
  // 2" read as an integer, the value 1 is read and then discarded because of the "2".
  PDX_JTRY_VOID(r.end_document());
  return v;
}

template <class T>
std::string to_json(const T& v) {
  // The codecs append to the sink they are given, so nested values share this one string instead
  // of building and joining their own.
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

}  // namespace pemberdax::json
