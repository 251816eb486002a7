#pragma once

// Records declare their fields once; every JSON face of the record (compact
// writer, value form, object and array readers over bytes and over parsed
// values, missing and duplicate checks, key matching) comes from that one
// declaration.
//
//   template <> struct RecordTraits<model::KdfParams> {
//     static constexpr std::string_view name = "KdfParams";
//     static constexpr auto fields = std::tuple{
//         field("m_cost", &model::KdfParams::m_cost), ...};
//   };
//
// A field is required unless it is an optional<> (a missing key reads as
// absent in the object form; the array form still needs its position) or it
// has a default (`field(key, member, [] { return ...; })`), which fills a
// missing key in both forms.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pemberdax/json/codec.hpp"

namespace pemberdax::json {

template <class R>
struct RecordTraits;  // specialised per record

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct NoDefault {};

template <class Rec, class M, class D = NoDefault>
struct Field {
  using record_type = Rec;
  using member_type = M;
  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;
  // An optional without a default is absent when its key is missing.
  static constexpr bool absent_when_missing = is_optional<M>::value && !has_default;

  std::string_view key;
  M Rec::*member;
  D make_default;
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member) {
  return {key, member, {}};
}
template <class Rec, class M, class D>
constexpr Field<Rec, M, D> field(std::string_view key, M Rec::*member, D make_default) {
  return {key, member, make_default};
}
// A default that is the member type's own empty value.
inline constexpr auto empty_default = [] { return std::monostate{}; };

namespace detail {

template <class F>
void apply_default(const F& f, typename F::record_type& rec) {
  using M = typename F::member_type;
  if constexpr (std::is_same_v<std::invoke_result_t<decltype(f.make_default)>, std::monostate>) {
    rec.*f.member = M{};
  } else {
    rec.*f.member = f.make_default();
  }
}

// Calls fn(field) for the field at a runtime index.
template <class Tuple, class Fn, std::size_t... I>
void visit_field(const Tuple& fields, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  ((index == I ? (fn(std::get<I>(fields)), 0) : 0), ...);
}

template <class R>
concept HasExtraFields = requires {
  RecordTraits<R>::extra;
};

template <class R>
constexpr bool array_form() {
  if constexpr (requires { RecordTraits<R>::array_form; }) {
    return RecordTraits<R>::array_form;
  } else {
    return true;
  }
}

}  // namespace detail

// The rules by which the value readers read each field: the core's own
// codecs. A reader with other rules for some kinds passes its own type with
// the same member template to `Record<R>::from_value_by`, and the record
// declarations stay the one source of keys, order and defaults.
struct CoreValueRules {
  template <class T>
  static Expected<T> from_value(Value&& v) {
    return Codec<T>::from_value(std::move(v));
  }
};

template <class R>
struct Record {
  using Traits = RecordTraits<R>;
  static constexpr auto& fields = Traits::fields;
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(Traits::fields)>>;
  static_assert(size <= 64, "a record has at most 64 fields");
  using Seq = std::make_index_sequence<size>;
  template <class F>
  using MemberOf = typename std::remove_cvref_t<F>::member_type;

  static constexpr std::array<std::string_view, size> keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, size>{f.key...}; }, fields);

  // Keys are short: compared in a word or two, not through memcmp.
  [[gnu::always_inline]] static bool same_key(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const auto words_equal = [&]<class W>(W) {
      W x0, y0, x1, y1;
      std::memcpy(&x0, a.data(), sizeof(W));
      std::memcpy(&y0, b.data(), sizeof(W));
      std::memcpy(&x1, a.data() + n - sizeof(W), sizeof(W));
      std::memcpy(&y1, b.data() + n - sizeof(W), sizeof(W));
      return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    };
    if (n >= 8 && n <= 16) return words_equal(std::uint64_t{});
    if (n >= 4 && n < 8) return words_equal(std::uint32_t{});
    return a == b;
  }

  static std::string expecting() { return std::string("struct ").append(Traits::name); }
  static std::string expecting_array() {
    return std::string("struct ").append(Traits::name).append(" with ") + std::to_string(size) +
           (size == 1 ? " element" : " elements");
  }

  // Position of the field whose key is exactly `key`, or `size` for any
  // other key.
  // `hint` is where to look first: the field after the one read last, as
  // documents written by this program keep declaration order.
  static std::size_t match_field(std::string_view key, std::size_t hint = size) {
    if (hint < size && same_key(keys[hint], key)) return hint;
    for (std::size_t i = 0; i < size; ++i) {
      // Length and first byte tell almost every pair apart before a compare.
      const std::string_view k = keys[i];
      if (k.size() == key.size() && (k.empty() || (k[0] == key[0] && same_key(k, key)))) return i;
    }
    return size;
  }

  // Whether the key is its own JSON text (no byte needs an escape), so the
  // text in the input is exactly its bytes.
  static bool plain_key(std::size_t index) {
    static constexpr auto plain = [] {
      std::array<bool, size> out{};
      for (std::size_t i = 0; i < size; ++i) {
        out[i] = true;
        for (const char c : keys[i])
          if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) out[i] = false;
      }
      return out;
    }();
    return plain[index];
  }

  static std::string_view field_key_at(std::size_t index) { return index < size ? keys[index] : std::string_view(); }

  // ---- writing ----

  template <class Out>
  static void write_key(Out& out, bool& first, std::string_view key) {
    // Every declared key is written as is unless one of them needs an escape.
    static constexpr bool all_plain = [] {
      for (const std::string_view k : keys)
        for (const char c : k)
          if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
      return true;
    }();
    if constexpr (all_plain) {
      write_plain_member_key(out, first, key);
    } else {
      write_member_key(out, first, key);
    }
  }

  template <class Out>
  static void write(Out& out, const R& rec) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((write_key(out, first, f.key),
            Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::write(out, rec.*f.member)),
           ...);
        },
        fields);
    if constexpr (detail::HasExtraFields<R>) {
      for (const auto& [k, v] : rec.*Traits::extra) write_json_map_entry(out, first, k, v);
    }
    out += '}';
  }

  static Value to_value(const R& rec) {
    Object o;
    std::apply(
        [&](const auto&... f) {
          (o.append_unsorted(std::string(f.key),
                             Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::to_value(rec.*f.member)),
           ...);
        },
        fields);
    if constexpr (detail::HasExtraFields<R>) {
      for (const auto& [k, v] : rec.*Traits::extra) o.append_unsorted(k, v);
    }
    o.settle();
    return Value(std::move(o));
  }

  // The indented form: one member per line; nested records indented
  // further, everything else in its compact form.
  static void write_pretty(PrettyWriter& w, const R& rec) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = MemberOf<decltype(f)>;
                w.key(f.key);
                if constexpr (requires { RecordTraits<M>::fields; }) {
                  Record<M>::write_pretty(w, rec.*f.member);
                } else {
                  Codec<M>::write(w.out(), rec.*f.member);
                }
              }(),
              ...);
        },
        fields);
    w.end_object();
  }

  // ---- reading JSON bytes ----

  static Expected<R> read(Reader& r) {
    R rec{};
    PDX_JTRY_VOID(read_into(r, rec));
    return rec;
  }

  // As `read`, into a record that starts as `R{}` (a list reads its items
  // in place this way, saving two moves of every record).
  static Expected<void> read_into(Reader& r, R& rec) {
    const int c = r.peek_ws();
    if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
    if (c == '{') {
      PDX_JTRY_VOID(r.enter());
      r.eat();
      auto body = read_object_body(r, rec);
      r.leave();
      auto end = r.end_map();
      if (!body) return std::unexpected(r.fix(body.error()));
      if (!end) return std::unexpected(end.error());
      return {};
    }
    if constexpr (detail::array_form<R>()) {
      if (c == '[') {
        PDX_JTRY_VOID(r.enter());
        r.eat();
        auto body = read_array_body(r, rec);
        r.leave();
        auto end = r.end_seq();
        if (!body) return std::unexpected(r.fix(body.error()));
        if (!end) return std::unexpected(end.error());
        return {};
      }
    }
    return std::unexpected(r.peek_invalid_type(expecting()));
  }

  // ---- reading parsed values ----

  static Expected<R> from_value(Value&& v) { return from_value_by<CoreValueRules>(std::move(v)); }

  // From members in the order given, as a reader that keeps an object's
  // members in text order hands them over: a record key given twice fails
  // with "duplicate field" where the second one stands.
  template <class Rules = CoreValueRules>
  static Expected<R> from_members(std::vector<Object::Member>& members) {
    R rec{};
    PDX_JTRY_VOID(read_map_value<Rules>(members, rec));
    return rec;
  }

  template <class Rules>
  static Expected<R> from_value_by(Value&& v) {
    R rec{};
    if (v.is_object()) {
      PDX_JTRY_VOID(read_map_value<Rules>(v.as_object(), rec));
      return rec;
    }
    if constexpr (detail::array_form<R>()) {
      if (v.is_array()) {
        PDX_JTRY_VOID(read_array_value<Rules>(v.as_array(), rec));
        return rec;
      }
    }
    return std::unexpected(invalid_type(found_value(v), expecting()));
  }

 private:
  // Missing keys, settled in declaration order at the closing brace.
  static Expected<void> settle_missing(const std::bitset<64>& seen, R& rec) {
    Expected<void> result;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                const std::size_t index = i++;
                if (!result || seen[index]) return;
                if constexpr (F::has_default) {
                  detail::apply_default(f, rec);
                } else if constexpr (!F::absent_when_missing) {
                  result = std::unexpected(missing_field(f.key));
                }
              }(),
              ...);
        },
        fields);
    return result;
  }

  // Into the member where it stays: a text is copied once, a nested record
  // filled in place.
  template <std::size_t I>
  static Expected<void> read_field(Reader& r, R& rec) {
    using M = MemberOf<decltype(std::get<I>(fields))>;
    M& member = rec.*std::get<I>(fields).member;
    if constexpr (requires { Codec<M>::read_into(r, member); }) {
      return Codec<M>::read_into(r, member);
    } else {
      auto v = Codec<M>::read(r);
      if (!v) return std::unexpected(std::move(v.error()));
      member = std::move(*v);
      return {};
    }
  }

  static Expected<void> read_object_body(Reader& r, R& rec) {
    std::bitset<64> seen;
    bool first = true;
    std::size_t next = 0;
    for (;;) {
      auto more = r.has_next_key(first);
      if (!more) {
        r.note_keyless();
        return std::unexpected(std::move(more.error()));
      }
      if (!*more) break;
      r.eat();
      std::size_t index = size;
      std::string_view key;
      if (const std::size_t n = next < size ? keys[next].size() : 0; n != 0 && plain_key(next)) {
        // The key expected next, as this program writes it: its bytes and
        // the closing quote are the whole text, with no scan and no copy.
        const std::string_view in = r.input();
        const std::size_t at = r.position();
        if (in.size() - at > n && in[at + n] == '"' && same_key(std::string_view(in.data() + at, n), keys[next])) {
          r.take(n + 1);
          index = next;
          key = keys[next];
        }
      }
      if (index == size) {
        auto key_read = r.parse_str();
        if (!key_read) {
          r.note_keyless();
          return std::unexpected(std::move(key_read.error()));
        }
        key = *key_read;
        index = match_field(key, next);
      }
      if (index < size) {
        next = index + 1;
        // Placed where the repeated key ends (and, by the reader's rule, the
        // blanks after it).
        if (seen[index]) return std::unexpected(r.repeated_key(key));
        // The key view lives until the next text is read; the field's own
        // key stands in for it on the fault path.
        const std::string_view field_key = keys[index];
        if (auto colon = r.parse_colon(); !colon) {
          r.note_key(field_key);
          return std::unexpected(std::move(colon.error()));
        }
        // One jump to the field's reader, not a test of every index.
        static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
          return std::array<Expected<void> (*)(Reader&, R&), size>{&read_field<I>...};
        }
        (Seq{});
        Expected<void> value = readers[index](r, rec);
        if (!value) {
          r.note_key(field_key);
          return value;
        }
        seen.set(index);
      } else if constexpr (detail::HasExtraFields<R>) {
        std::string k(key);  // the next text read reuses the scratch buffer
        auto member = [&]() -> Expected<Value> {
          PDX_JTRY_VOID(r.parse_colon());
          return read_value(r);
        }();
        if (!member) {
          r.note_key(k);
          return std::unexpected(std::move(member.error()));
        }
        (rec.*Traits::extra).append_unsorted(std::move(k), std::move(*member));
      } else if (auto skipped = r.skip_member_value(); !skipped) {
        // Passing over reads no text into the scratch buffer: `key` holds.
        r.note_key(key);
        return skipped;
      }
    }
    PDX_JTRY_VOID(settle_missing(seen, rec));
    if constexpr (detail::HasExtraFields<R>) (rec.*Traits::extra).settle();
    return {};
  }

  static Expected<void> read_array_body(Reader& r, R& rec) {
    Expected<void> result;
    bool first = true;
    bool ended = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                const std::size_t index = i++;
                if (!result) return;
                if (!ended) {
                  auto more = r.has_next_element(first);
                  if (!more) {
                    result = std::unexpected(std::move(more.error()));
                    return;
                  }
                  ended = !*more;
                }
                if (ended) {
                  if constexpr (F::has_default) {
                    detail::apply_default(f, rec);
                  } else {
                    result = std::unexpected(invalid_length(index, expecting_array()));
                  }
                  return;
                }
                auto v = Codec<typename F::member_type>::read(r);
                if (v) {
                  rec.*f.member = std::move(*v);
                } else {
                  r.note_index(index);
                  result = std::unexpected(std::move(v.error()));
                }
              }(),
              ...);
        },
        fields);
    return result;
  }

  // Members of a parsed object (each key once) or of a list in text order.
  template <class Rules, class Members>
  static Expected<void> read_map_value(Members& obj, R& rec) {
    std::bitset<64> seen;
    for (auto& [key, value] : obj) {
      const std::size_t index = match_field(key);
      if (index < size) {
        if (seen[index]) return std::unexpected(duplicate_field(key));
        Expected<void> result;
        detail::visit_field(
            fields, index,
            [&](const auto& f) {
              auto v = Rules::template from_value<MemberOf<decltype(f)>>(std::move(value));
              if (v) {
                rec.*f.member = std::move(*v);
              } else {
                result = std::unexpected(std::move(v.error()));
              }
            },
            Seq{});
        PDX_JTRY_VOID(std::move(result));
        seen.set(index);
      } else if constexpr (detail::HasExtraFields<R>) {
        (rec.*Traits::extra).append_unsorted(key, std::move(value));
      }
    }
    PDX_JTRY_VOID(settle_missing(seen, rec));
    if constexpr (detail::HasExtraFields<R>) (rec.*Traits::extra).settle();
    return {};
  }

  template <class Rules>
  static Expected<void> read_array_value(Array& items, R& rec) {
    Expected<void> result;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                const std::size_t index = i++;
                if (!result) return;
                if (index >= items.size()) {
                  if constexpr (F::has_default) {
                    detail::apply_default(f, rec);
                  } else {
                    result = std::unexpected(invalid_length(index, expecting_array()));
                  }
                  return;
                }
                auto v = Rules::template from_value<typename F::member_type>(std::move(items[index]));
                if (v) {
                  rec.*f.member = std::move(*v);
                } else {
                  result = std::unexpected(std::move(v.error()));
                }
              }(),
              ...);
        },
        fields);
    PDX_JTRY_VOID(std::move(result));
    if (items.size() > size) {
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
    return {};
  }
};

template <class R>
concept IsRecord = requires {
  RecordTraits<R>::fields;
};

template <IsRecord R>
struct Codec<R> : Record<R> {};

}  // namespace pemberdax::json
