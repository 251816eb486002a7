#pragma once

// Enumerations without data: written as the variant's name, read from the
// name as a text or as a one-key object whose value is null ({"work":null}).
//
//   template <> struct EnumTraits<model::EnvironmentKind> {
//     static constexpr std::array<std::string_view, 4> names{"personal", ...};
//   };
// The enumerators are 0..N-1 in the order of `names`.

#include <array>
#include <string_view>

#include "pemberdax/json/codec.hpp"

namespace pemberdax::json {

template <class E>
struct EnumTraits;

template <class E>
concept IsUnitEnum = requires {
  EnumTraits<E>::names;
};

template <IsUnitEnum E>
struct Codec<E> {
  static constexpr auto& names = EnumTraits<E>::names;

  static std::string_view name_of(E e) { return names[static_cast<std::size_t>(e)]; }

  // The variant whose name is exactly `text`, or the unknown-variant error.
  static Expected<E> match(std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return std::unexpected(unknown_variant(text, names));
  }

  template <class Out>

  static void write(Out& out, E e) {
    write_json_string(out, name_of(e));
  }
  static Value to_value(E e) { return Value(name_of(e)); }

  static Expected<E> read(Reader& r) {
    const int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      const std::string_view text = PDX_JTRY(r.parse_str());
      auto e = match(text);
      if (!e) return std::unexpected(r.fix(e.error()));
      return e;
    }
    if (c == '{') {
      PDX_JTRY_VOID(r.enter());
      r.eat();
      auto e = read_object_form(r);
      r.leave();
      if (!e) return e;
      const int d = r.peek_ws();
      if (d == '}') {
        r.eat();
        return e;
      }
      if (d < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_object));
      return std::unexpected(r.peek_error(SyntaxCode::expected_value));
    }
    if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
    return std::unexpected(r.peek_error(SyntaxCode::expected_value));
  }

  static Expected<E> from_value(Value&& v) {
    if (v.is_string()) return match(v.as_string());
    if (v.is_object() && v.as_object().size() == 1 && v.as_object().begin()->second.is_null()) {
      return match(v.as_object().begin()->first);
    }
    return std::unexpected(invalid_type(found_value(v), expect::variant_identifier));
  }

 private:
  // After "{": the variant name as the key, ":" and null.
  static Expected<E> read_object_form(Reader& r) {
    const int k = r.peek_ws();
    if (k == '}') return std::unexpected(r.peek_error(SyntaxCode::expected_value));
    if (k < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_object));
    if (k != '"') return std::unexpected(r.peek_error(SyntaxCode::key_must_be_a_string));
    r.eat();
    const std::string_view text = PDX_JTRY(r.parse_str());
    auto e = match(text);
    if (!e) return std::unexpected(r.fix(e.error()));
    PDX_JTRY_VOID(r.parse_colon());
    const int n = r.peek_ws();
    if (n == 'n') {
      r.eat();
      PDX_JTRY_VOID(r.parse_ident("ull"));
      return e;
    }
    if (n < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
    return std::unexpected(r.peek_invalid_type(expect::unit));
  }
};

}  // namespace pemberdax::json
