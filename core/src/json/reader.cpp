/*
 * Reads JSON in one forward pass over a view of the input, from single tokens up to whole Value
 * trees. The steps share the position pos_: a caller peeks at a byte, eats it where the token
 * calls for that, and lets the matching function read the rest, while errors take their line and
 * column from where pos_ then stands. Strings with escapes are decoded into the shared scratch_
 * buffer, so such a text must be copied before the next string is read. Values can be built,
 * passed over without being built, or described in a type error.
 */
#include "pemberdax/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/json/messages.hpp"
#include "scan.hpp"

namespace pemberdax::json {

namespace {

// The first byte at or after `pos` that is not plain (a quote, backslash
// or control byte); `high` as find_special sets it.
std::size_t skip_plain(std::string_view in, std::size_t pos, bool& high) {
  return detail::find_special(in.data(), pos, in.size(), high);
}
std::size_t skip_plain(std::string_view in, std::size_t pos) {
  bool high = false;
  return detail::find_special(in.data(), pos, in.size(), high);
}

// Takes an int, so the negative result peek_ws gives at the end of input can be passed in and is
// simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Appends one code point as one to four UTF-8 bytes, without checking it; parse_escape has ruled
// out lone surrogates by then. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
template <class Out>
void push_utf8(Out& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Refuses overlong forms, surrogates, values above 0x10FFFF and sequences cut off by the end of
// the text. An empty text is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in any of the eight bytes ends the fast path. The code below then handles
      // one character, and the outer loop tries the fast path again.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    // The fast path can stop exactly at the end, where reading *p would run past the text.
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so the range starts at 0xC2. Here n
    // counts the bytes that must follow the lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs n + 1 bytes: with n = 2 and two bytes left it is cut off.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // These cases have a valid lead byte and valid following bytes, so only the decoded value
    // gives them away: E0 80 80 decodes to 0 (overlong), ED A0 80 to 0xD800 (a surrogate), F4 90
    // 80 80 to 0x110000 (too large).
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += n + 1;
  }
  return true;
}

}  // namespace

std::string_view syntax_text(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::message:
      return {};
    case SyntaxCode::eof_while_parsing_list:
      return "EOF while parsing a list";
    case SyntaxCode::eof_while_parsing_object:
      return "EOF while parsing an object";
    case SyntaxCode::eof_while_parsing_string:
      return "EOF while parsing a string";
    case SyntaxCode::eof_while_parsing_value:
      return "EOF while parsing a value";
    case SyntaxCode::expected_colon:
      return "expected `:`";
    case SyntaxCode::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case SyntaxCode::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case SyntaxCode::expected_ident:
      return "expected ident";
    case SyntaxCode::expected_value:
      return "expected value";
    case SyntaxCode::invalid_escape:
      return "invalid escape";
    case SyntaxCode::invalid_number:
      return "invalid number";
    case SyntaxCode::number_out_of_range:
      return "number out of range";
    case SyntaxCode::invalid_unicode_code_point:
      return "invalid unicode code point";
    case SyntaxCode::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::key_must_be_a_string:
      return "key must be a string";
    case SyntaxCode::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case SyntaxCode::trailing_comma:
      return "trailing comma";
    case SyntaxCode::trailing_characters:
      return "trailing characters";
    case SyntaxCode::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case SyntaxCode::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  return {};
}

std::string JsonReadError::text() const {
  std::string s(kind_text());
  if (line_ != 0) {
    s += " at line ";
    s += std::to_string(line_);
    s += " column ";
    s += std::to_string(column_);
  }
  return s;
}

void position_of_index(std::string_view input, std::size_t index, std::uint64_t& line, std::uint64_t& column) {
  index = std::min(index, input.size());
  const std::string_view before = input.substr(0, index);
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t start_of_line = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  line = 1 + static_cast<std::uint64_t>(
                 std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  column = index - start_of_line;
}

// Capacity is wiped rather than size, because a shorter text leaves bytes of an earlier, longer
// one behind it.
Reader::~Reader() { secure_wipe(scratch_.data(), scratch_.capacity()); }

JsonReadError Reader::error_at(std::size_t index, SyntaxCode code) const {
  std::uint64_t line = 0, column = 0;
  position_of_index(input_, index, line, column);
  return JsonReadError(code, line, column);
}

// For a byte that was peeked at but not eaten: the place is one further on, as if the byte had
// been read, so it matches what error() reports after eating. At the end of input it stays at the
// end.
JsonReadError Reader::peek_error(SyntaxCode code) const { return error_at(std::min(input_.size(), pos_ + 1), code); }

JsonReadError Reader::error(SyntaxCode code) const { return error_at(pos_, code); }

// An existing position is kept, so an error that passes outwards through several containers still
// points to where it arose.
JsonReadError Reader::fix(JsonReadError e) const {
  if (!e.has_position()) {
    std::uint64_t line = 0, column = 0;
    position_of_index(input_, pos_, line, column);
    e.set_position(line, column);
  }
  return e;
}

JsonReadError Reader::repeated_key(std::string_view key) {
  // peek_ws moves pos_ over the blanks, so in this mode the error is placed after them rather than
  // right behind the key.
  if (repeated_key_ == RepeatedKeyPlace::after_key_and_blanks) (void)peek_ws();
  return fix(duplicate_field(key));
}

// The caller has eaten the first letter and passes the others, such as "ull" for null. What
// follows the word isn't looked at: in `nullx` the x is left for the next read to refuse.
Expected<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_value));
    const char next = input_[pos_++];
    if (next != expected) return std::unexpected(error(SyntaxCode::expected_ident));
  }
  return {};
}

Expected<std::uint16_t> Reader::decode_hex_escape() {
  // pos_ is never past the end here, so the subtraction can't wrap. Moving to the end places the
  // error there.
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return std::unexpected(error(SyntaxCode::eof_while_parsing_string));
  }
  int v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit_value(input_[pos_ + i]);
    // A bad digit doesn't end the loop. All four characters are consumed first, so the error's
    // place doesn't depend on which of them was wrong.
    if (d < 0) ok = false;
    v = (v << 4) | (d < 0 ? 0 : d);
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(SyntaxCode::invalid_escape));
  return static_cast<std::uint16_t>(v);
}

// After the backslash. With `validate` false (passing over), surrogates are
// not checked and nothing is decoded.
Expected<void> Reader::parse_escape(bool validate) {
  if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_string));
  const char ch = input_[pos_++];
  char decoded;
  switch (ch) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      auto n1 = decode_hex_escape();
      if (!n1) return std::unexpected(n1.error());
      // When passing over, four hex digits are enough. The second half of a surrogate pair is then
      // met as an escape of its own.
      if (!validate) return {};
      std::uint32_t cp = *n1;
      // A low surrogate is valid only as the second half of a pair, and that half is consumed
      // below together with the first.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::unexpected(error(SyntaxCode::lone_leading_surrogate));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_string));
        if (input_[pos_] != '\\') {
          ++pos_;
          return std::unexpected(error(SyntaxCode::unexpected_end_of_hex_escape));
        }
        ++pos_;
        if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_string));
        if (input_[pos_] != 'u') {
          ++pos_;
          return std::unexpected(error(SyntaxCode::unexpected_end_of_hex_escape));
        }
        ++pos_;
        auto n2 = decode_hex_escape();
        if (!n2) return std::unexpected(n2.error());
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
          return std::unexpected(error(SyntaxCode::lone_leading_surrogate));
        }
        // Each half carries ten bits. For D83D DE00 that is 0x3D << 10 | 0x200 = 0xF600, and
        // adding 0x10000 gives 0x1F600.
        cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
      }
      push_utf8(scratch_, cp);
      return {};
    }
    default:
      return std::unexpected(error(SyntaxCode::invalid_escape));
  }
  if (validate) scratch_ += decoded;
  return {};
}

// Starts just after the opening quote and on success ends just after the closing one. A string
// without escapes comes back as a view into the input, with no copying. Otherwise the plain runs
// and decoded escapes are joined in scratch_: for `a\nb`, "a" and the newline are added at the
// escape, and "b" at the closing quote. That view holds only until scratch_ is next used.
Expected<std::string_view> Reader::parse_str() {
  const std::size_t start = pos_;
  bool copied = false;
  std::size_t run_start = start;
  scratch_.clear();
  // Texts with no byte above 0x7F (escapes decode to valid UTF-8 only) need
  // no second look.
  bool high = false;
  for (;;) {
    pos_ = skip_plain(input_, pos_, high);
    if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_string));
    const char c = input_[pos_];
    if (c == '"') {
      std::string_view text;
      if (copied) {
        scratch_.append(input_.data() + run_start, pos_ - run_start);
        text = std::string_view(scratch_.data(), scratch_.size());
      } else {
        text = input_.substr(start, pos_ - start);
      }
      ++pos_;
      // The whole text is checked once, after the quote is eaten, so this error is placed behind
      // the string and not at the bad byte.
      if (high && !valid_utf8(text)) return std::unexpected(error(SyntaxCode::invalid_unicode_code_point));
      return text;
    }
    if (c == '\\') {
      scratch_.append(input_.data() + run_start, pos_ - run_start);
      copied = true;
      ++pos_;
      if (auto r = parse_escape(true); !r) return std::unexpected(r.error());
      // The next plain run begins after the escape, whose decoded form is already in scratch_.
      run_start = pos_;
      continue;
    }
    ++pos_;
    return std::unexpected(error(SyntaxCode::control_character));
  }
}

// Finds the end of a string without decoding it or checking its UTF-8, and leaves scratch_
// untouched.
Expected<void> Reader::ignore_str() {
  for (;;) {
    pos_ = skip_plain(input_, pos_);
    if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_string));
    const char c = input_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto r = parse_escape(false); !r) return r;
      continue;
    }
    ++pos_;  // placed after the control byte, as parse_str places it
    return std::unexpected(error(SyntaxCode::control_character));
  }
}

// The whole token from `start` (the minus sign included) is converted at
// once, correctly rounded.
Expected<double> Reader::parse_double_token(std::size_t start, bool positive) {
  const char* first = input_.data() + start;
  const char* last = input_.data() + pos_;
  double d = 0;
  // from_chars accepts a leading minus and ignores the locale, so the decimal point is `.`
  // whatever the system settings are.
  auto [ptr, ec] = std::from_chars(first, last, d);
  // This one code covers both overflow and underflow, and d is left unchanged, so the token's text
  // has to tell which it was.
  if (ec == std::errc::result_out_of_range) {
    // Either too large for a double or too small to be anything but zero.
    // Find the decimal exponent of the first significant digit.
    const char* p = first;
    if (*p == '-') ++p;
    long long lead = 0;  // digits before the point, leading zeros dropped
    long long zeros_after_point = 0;
    bool seen_nonzero = false;
    while (p < last && is_digit(*p)) {
      if (*p != '0' || seen_nonzero) {
        seen_nonzero = true;
        ++lead;
      }
      ++p;
    }
    if (p < last && *p == '.') {
      ++p;
      while (p < last && is_digit(*p)) {
        if (!seen_nonzero) {
          if (*p == '0') {
            ++zeros_after_point;
          } else {
            seen_nonzero = true;
          }
        }
        ++p;
      }
    }
    long long exp = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      while (p < last && is_digit(*p)) {
        // Growth stops once exp reaches 100000000, so a long run of exponent digits can't overflow
        // it.
        if (exp < 100000000) exp = exp * 10 + (*p - '0');
        ++p;
      }
      if (neg) exp = -exp;
    }
    // Says how far the first significant digit lies from the decimal point. 12e400 has lead = 2
    // and magnitude 402, so it is too large; 0.001e-400 has two zeros after the point and
    // magnitude -402, so it rounds to zero.
    const long long magnitude = lead > 0 ? lead + exp : exp - zeros_after_point;
    // The sign survives rounding to zero: -1e-400 becomes -0.0.
    if (!seen_nonzero || magnitude <= 0) return positive ? 0.0 : -0.0;
    return std::unexpected(error(SyntaxCode::number_out_of_range));
  }
  // The scan in parse_number has fixed where the token ends, so a conversion that stops earlier is
  // an error.
  if (ec != std::errc() || ptr != last) return std::unexpected(error(SyntaxCode::invalid_number));
  if (std::isinf(d)) return std::unexpected(error(SyntaxCode::number_out_of_range));
  return d;
}

// Starts at the first digit, with any minus already eaten by the caller. Integers that fit become
// u64, or i64 when negative; everything else is converted to a double.
Expected<ParsedNumber> Reader::parse_number(bool positive) {
  // Steps back over the minus, so that parse_double_token sees the sign as part of the token.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_value));
  const char first = input_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // Nothing but a point, an exponent or the end of the number may follow a leading zero: `0.5`
    // goes on, `01` is refused.
    if (is_digit(peek())) return std::unexpected(peek_error(SyntaxCode::invalid_number));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(input_[pos_] - '0');
      // Tests whether significand * 10 + digit would pass UINT64_MAX, without computing it. After
      // 1844674407370955161, a 5 still fits, as the bound is that same number; a 6 lowers the
      // bound by one and sets overflow. The digits are still consumed after that.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error(SyntaxCode::invalid_number));
  }
  // An integer beyond 64 bits isn't an error in itself; it is read as a double and may lose
  // precision.
  bool is_float = overflow;
  if (peek() == '.') {
    ++pos_;
    // A point needs at least one digit after it. `1.` at the end of input is reported as cut off,
    // `1.x` as an invalid number.
    if (!is_digit(peek())) {
      if (at_end()) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_value));
      return std::unexpected(peek_error(SyntaxCode::invalid_number));
    }
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return std::unexpected(error(SyntaxCode::eof_while_parsing_value));
    if (!is_digit(peek())) {
      // Steps over the wrong byte so that the error's column counts it.
      ++pos_;
      return std::unexpected(error(SyntaxCode::invalid_number));
    }
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (positive) return Number::from_u64(significand);
    // No integer can hold a negative zero, so `-0` becomes a double to keep its sign.
    if (significand == 0) return Number::from_f64(-0.0);
    // The magnitude of INT64_MIN is INT64_MAX + 1, so that value still fits. Negating in unsigned
    // arithmetic avoids signed overflow; the cast then gives the negative number. Larger
    // magnitudes fall through to the double conversion.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Number::from_i64(static_cast<std::int64_t>(0 - significand));
    }
  }
  auto d = parse_double_token(start, positive);
  if (!d) return std::unexpected(d.error());
  return Number::from_f64(*d);
}

// Passing over accepts and refuses exactly what parse_number does, with the
// same texts at the same places (a number cut off by the end of input is
// "EOF while parsing a value" on both paths).
Expected<void> Reader::ignore_number() {
  if (pos_ >= input_.size()) return std::unexpected(error(SyntaxCode::eof_while_parsing_value));
  const char first = input_[pos_++];
  if (first == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(SyntaxCode::invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return std::unexpected(error(SyntaxCode::invalid_number));
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) {
      if (at_end()) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_value));
      return std::unexpected(peek_error(SyntaxCode::invalid_number));
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return std::unexpected(error(SyntaxCode::eof_while_parsing_value));
    if (!is_digit(peek())) {
      ++pos_;
      return std::unexpected(error(SyntaxCode::invalid_number));
    }
    while (is_digit(peek())) ++pos_;
  }
  return {};
}

Expected<void> Reader::parse_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  // A colon is wanted only after an object key, so the end of input here means the object was cut
  // off.
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_object));
  return std::unexpected(peek_error(SyntaxCode::expected_colon));
}

// Passes over one value, leading blanks included, and leaves pos_ right behind it. Each round of
// the outer loop takes one scalar or opening bracket; the inner loop then closes whatever ends
// there and finds the place of the next value. Object keys are consumed between the two, so the
// outer loop meets values only.
Expected<void> Reader::skip_value() {
  // An explicit stack of open brackets instead of recursion, so a value of
  // any depth costs no call stack.
  std::vector<char> open;
  for (;;) {
    // One value.
    const int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_value));
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat();
        if (auto r = pass_number(false); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = pass_str(); !r) return r;
        break;
      case '[':
      case '{':
        // Each enter() here is paired with the leave() at the closing bracket, under the same
        // condition.
        if (check_skipped_) {
          if (auto r = enter(); !r) return r;
        }
        eat();
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        // The digit isn't eaten, because the number functions read the first digit themselves; a
        // minus is eaten, because they start after it.
        if (is_digit(c)) {
          if (auto r = pass_number(true); !r) return r;
          break;
        }
        return std::unexpected(peek_error(SyntaxCode::expected_value));
    }
    // A scalar with no bracket open is the whole value.
    if (!opened && open.empty()) return {};

    // Close what ends here, then find the next value's place.
    bool accept_comma = !opened;
    for (;;) {
      // accept_comma is false only right after an opening bracket. In `[,` the comma therefore
      // isn't taken here and is refused as a value in the next round, while in `[1 2]` the missing
      // comma is reported here.
      const int d = peek_ws();
      // `open` can't be empty here: a lone scalar has returned above, and closing the last bracket
      // returns below.
      const char frame = open.back();
      if (d < 0) {
        return std::unexpected(
            peek_error(frame == '[' ? SyntaxCode::eof_while_parsing_list : SyntaxCode::eof_while_parsing_object));
      }
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        open.pop_back();
        if (check_skipped_) leave();
        if (open.empty()) return {};
        // The closed container is itself a finished value of the one around it, so another closing
        // bracket or a comma may follow, as in `[[1],2]`.
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(peek_error(frame == '[' ? SyntaxCode::expected_list_comma_or_end
                                                       : SyntaxCode::expected_object_comma_or_end));
      }
      break;
    }
    // Inside an object, the key and its colon are consumed here, before the outer loop reads the
    // value.
    if (open.back() == '{') {
      const int k = peek_ws();
      if (k == '"') {
        eat();
      } else if (k < 0) {
        return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_object));
      } else {
        return std::unexpected(peek_error(SyntaxCode::key_must_be_a_string));
      }
      if (auto r = pass_str(); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

// With check_skipped_ set, the string is fully decoded and checked and the result dropped. That
// overwrites scratch_, so a view from an earlier parse_str may no longer hold.
Expected<void> Reader::pass_str() {
  if (!check_skipped_) return ignore_str();
  if (auto r = parse_str(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// As with strings, check_skipped_ selects the full conversion. `positive` matters only there; in
// both modes the minus is already eaten.
Expected<void> Reader::pass_number(bool positive) {
  if (!check_skipped_) return ignore_number();
  if (auto r = parse_number(positive); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// Called before each element, with `first` true at the start and the same variable passed each
// time. True means the next element starts at pos_; false means pos_ is at the closing bracket,
// which is left for end_seq. The first call doesn't judge what it sees: for `[,` it returns true,
// and the value reader refuses the comma.
Expected<bool> Reader::has_next_element(bool& first) {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_list));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c == ',') {
    eat();
    const int d = peek_ws();
    if (d == ']') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
    if (d < 0) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_value));
    return true;
  }
  return std::unexpected(peek_error(SyntaxCode::expected_list_comma_or_end));
}

// Works like has_next_element, but also checks that a key follows. On true the opening quote is
// still unread, and the caller must eat it before parse_str. The closing brace is left for
// end_map.
Expected<bool> Reader::has_next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    // Two keys need a comma between them. Before the first key none is allowed: a comma in `{,`
    // gets past this test but is refused below, as it isn't a quote.
    if (!first) return std::unexpected(peek_error(SyntaxCode::expected_object_comma_or_end));
    first = false;
  } else {
    return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_object));
  }
  if (c == '"') return true;
  if (c == '}') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_value));
  return std::unexpected(peek_error(SyntaxCode::key_must_be_a_string));
}

// Eats the closing bracket. The other branches matter to callers that stop before the array ends:
// a remaining `,]` is a trailing comma, while `,5` counts as trailing characters.
Expected<void> Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
    return std::unexpected(peek_error(SyntaxCode::trailing_characters));
  }
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_list));
  return std::unexpected(peek_error(SyntaxCode::trailing_characters));
}

Expected<void> Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  // Unlike end_seq, any comma is reported as trailing, whatever comes after it.
  if (c == ',') return std::unexpected(peek_error(SyntaxCode::trailing_comma));
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::eof_while_parsing_object));
  return std::unexpected(peek_error(SyntaxCode::trailing_characters));
}

// Only blanks may follow the value; anything else is refused, even another valid value.
Expected<void> Reader::end_document() {
  if (peek_ws() >= 0) return std::unexpected(peek_error(SyntaxCode::trailing_characters));
  return {};
}

// Builds the error for a value of the wrong kind. Scalars are read in full, so the message can
// show them, and a syntax error inside one is returned in place of the type error. Arrays and
// objects are only named and stay unread.
JsonReadError Reader::peek_invalid_type(std::string_view expectation) {
  const int c = peek_ws();
  JsonReadError err;
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      err = invalid_type(found_null(), expectation);
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      err = invalid_type(found_bool(true), expectation);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      err = invalid_type(found_bool(false), expectation);
      break;
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n) return n.error();
      err = invalid_type(found_number(*n), expectation);
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      err = invalid_type(found_string(*s), expectation);
      break;
    }
    case '[':
      err = invalid_type(found_sequence(), expectation);
      break;
    case '{':
      err = invalid_type(found_map(), expectation);
      break;
    default:
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        err = invalid_type(found_number(*n), expectation);
        break;
      }
      if (c < 0) return peek_error(SyntaxCode::eof_while_parsing_value);
      return peek_error(SyntaxCode::expected_value);
  }
  // pos_ now stands behind a scalar but still at the bracket of an array or object, and that is
  // the position the error gets.
  return fix(std::move(err));
}

namespace {

// The values of the containers still open, in input order. A container is
// built once it closes, at its final size and (objects) in key order,
// instead of growing and then being sorted in place.
// Moved-from texts leave their short bytes in these buffers, so they are
// wiped as they grow and when the read ends.
struct OpenValues {
  std::vector<Value> items;
  std::vector<Object::Member> members;
  OpenValues() = default;
  OpenValues(const OpenValues&) = delete;
  OpenValues& operator=(const OpenValues&) = delete;
  ~OpenValues() {
    // The elements are destroyed first and the storage, which clear() keeps allocated, is wiped
    // after that. The other way round, destructors would run on zeroed objects.
    items.clear();
    secure_wipe(items.data(), items.capacity() * sizeof(Value));
    members.clear();
    secure_wipe(members.data(), members.capacity() * sizeof(Object::Member));
  }
};

// Reads one value, calling itself for nested ones. All levels share `open` as a stack: each
// container notes its base, pushes its finished children above it, then moves them out and shrinks
// the stack back. For `[1,[2,3]]` the inner array has base 1, takes 2 and 3 off again, and is then
// pushed beside the 1. After an error, what was pushed stays until `open` is destroyed.
Expected<void> read_value_into(Reader& r, OpenValues& open, Value& out) {
  const int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
  switch (c) {
    case 'n':
      r.eat();
      if (auto x = r.parse_ident("ull"); !x) return x;
      out = Value();
      return {};
    case 't':
      r.eat();
      if (auto x = r.parse_ident("rue"); !x) return x;
      out = Value(true);
      return {};
    case 'f':
      r.eat();
      if (auto x = r.parse_ident("alse"); !x) return x;
      out = Value(false);
      return {};
    case '-': {
      r.eat();
      auto n = r.parse_number(false);
      if (!n) return std::unexpected(n.error());
      out = Value(*n);
      return {};
    }
    case '"': {
      r.eat();
      auto s = r.parse_str();
      if (!s) return std::unexpected(s.error());
      // Copied at once, because the view may point into scratch_, which the next string
      // overwrites.
      out = Value(std::string(*s));
      return {};
    }
    case '[': {
      // Called before the bracket is eaten, so a refusal leaves pos_ at the bracket.
      if (auto e = r.enter(); !e) return e;
      r.eat();
      // An index rather than an iterator, since nested values push onto the same vector and may
      // move its storage.
      const std::size_t base = open.items.size();
      bool first = true;
      // Errors from the loop are kept in `body` instead of being returned there, so that leave()
      // runs on failure too and stays matched with enter().
      Expected<void> body;
      for (;;) {
        auto more = r.has_next_element(first);
        if (!more) {
          body = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
        Value v;
        if (auto e = read_value_into(r, open, v); !e) {
          // The number of finished siblings is the index of the failing element: with two above
          // base, it is 2. As the error passes outwards, each level adds its own step, innermost
          // first.
          r.note_index(open.items.size() - base);
          body = std::unexpected(e.error());
          break;
        }
        emplace_back_wiped(open.items, std::move(v));
      }
      r.leave();
      if (!body) return std::unexpected(r.fix(body.error()));
      if (auto e = r.end_seq(); !e) return e;
      const auto from = open.items.begin() + static_cast<std::ptrdiff_t>(base);
      out = Value(Array(std::make_move_iterator(from), std::make_move_iterator(open.items.end())));
      // Removes the moved-from elements, so the enclosing container again finds only its own
      // children on the stack.
      open.items.erase(from, open.items.end());
      return {};
    }
    case '{': {
      if (auto e = r.enter(); !e) return e;
      r.eat();
      const std::size_t base = open.members.size();
      bool first = true;
      Expected<void> body;
      for (;;) {
        auto more = r.has_next_key(first);
        if (!more) {
          // The failure came before a key was complete, so there is no name to record for this
          // level.
          r.note_keyless();
          body = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
        r.eat();
        auto key = r.parse_str();
        if (!key) {
          r.note_keyless();
          body = std::unexpected(key.error());
          break;
        }
        // The key has to be copied before the value is read, because a string inside the value may
        // overwrite scratch_.
        std::string k(*key);
        if (auto col = r.parse_colon(); !col) {
          r.note_key(k);
          body = std::unexpected(col.error());
          break;
        }
        Value v;
        if (auto e = read_value_into(r, open, v); !e) {
          r.note_key(k);
          body = std::unexpected(e.error());
          break;
        }
        emplace_back_wiped(open.members, std::move(k), std::move(v));
      }
      r.leave();
      if (!body) return std::unexpected(r.fix(body.error()));
      if (auto e = r.end_map(); !e) return e;
      const auto from = open.members.begin() + static_cast<std::ptrdiff_t>(base);
      Object obj;
      // The loop doesn't look for repeated keys; the pairs are handed over in input order,
      // duplicates included.
      obj.assign_unsorted(std::span(from, open.members.end()));
      open.members.erase(from, open.members.end());
      out = Value(std::move(obj));
      return {};
    }
    default:
      if (is_digit(c)) {
        auto n = r.parse_number(true);
        if (!n) return std::unexpected(n.error());
        out = Value(*n);
        return {};
      }
      return std::unexpected(r.peek_error(SyntaxCode::expected_value));
  }
}

}  // namespace

// Reads one value and leaves whatever follows it unread, so a caller that expects a whole document
// must call end_document as well. `open` lives here, outside the recursion, and its destructor
// wipes the buffers on success and on failure.
Expected<Value> read_value(Reader& r) {
  OpenValues open;
  Value v;
  if (auto e = read_value_into(r, open, v); !e) return std::unexpected(e.error());
  return v;
}

// The input must hold exactly one value with nothing but blanks around it: `1 2` is refused as
// trailing characters. Strings and keys are copied, so the result doesn't need the input to stay
// alive.
Expected<Value> json_value_from_slice(std::string_view input) {
  Reader r(input);
  auto v = read_value(r);
  if (!v) return v;
  if (auto e = r.end_document(); !e) return std::unexpected(e.error());
  return v;
}

}  // namespace pemberdax::json
