/*
 * Reads an http or https address into a ParsedUrl, following the WHATWG URL rules that browsers
 * use. The text is trimmed, then cut from left to right into scheme, authority and remainder. The
 * authority yields the credential flags, the host and a port that is checked but not kept. A
 * bracketed host goes to the IPv6 reader; any other is percent-decoded, turned into ASCII, and
 * then read as IPv4 if its last label looks numeric. A failed step makes the whole result nullopt,
 * so callers do not see a half-filled address.
 */
#include "pemberdax/bridge/url.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "pemberdax/base/text.hpp"

namespace pemberdax::bridge {
namespace {

// One part of an IPv4 host; nullopt when it is not a number in its radix.
// Values are capped far above 2^32 so overflow cannot wrap into range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero. A single "0" is too short
  // for either prefix and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16) {
      const int h = hex_digit_value(c);
      if (h < 0) return std::nullopt;
      d = static_cast<unsigned>(h);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = static_cast<unsigned>(c - '0');
      if (d >= radix) return std::nullopt;
    }
    v = v * radix + d;
    // Capping on every round keeps the next product near 2^44 at most, well inside 64 bits.
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  return v;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and an empty part. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be read as IPv4. One trailing dot is ignored, so "1.2.3.4." still
// counts.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    // Digits alone are enough, even when they are no valid number: "09" is bad octal, but it must
    // still count here so that the IPv4 reader refuses the host instead of it passing as a domain
    // name.
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Bytes that may not stand in a finished host: controls, the space and the characters that delimit
// other parts of an address.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

struct Idn2Free {
  void operator()(std::uint8_t* p) const noexcept { idn2_free(p); }
};

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // An "xn--" label takes the libidn2 route even in pure ASCII text, because lower-casing alone
  // would not check its encoding.
  bool punycode_label = false;
  if (ascii) {
    for (std::string_view label : split_dots(domain))
      punycode_label = punycode_label || (label.size() >= 4 && equal_ignoring_ascii_case(label.substr(0, 4), "xn--"));
  }
  std::string out;
  if (ascii && !punycode_label) {
    out = domain;
    ascii_lower_in_place(out);
  } else {
    // UTS 46 non-transitional mapping, as browsers apply it.
    std::uint8_t* raw = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()), &raw,
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Ownership is taken before the result is tested, so the buffer is freed on every return.
    std::unique_ptr<std::uint8_t, Idn2Free> owned(raw);
    if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
    out.assign(reinterpret_cast<const char*>(raw));
  }
  if (out.empty()) return std::nullopt;
  // Checked on the result rather than the input, since decoding can bring delimiters in: "a%2Fb"
  // arrives here as "a/b" and is refused.
  for (unsigned char c : out)
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || equal_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equal_ignoring_ascii_case(s, ".%2e") || equal_ignoring_ascii_case(s, "%2e.") ||
         equal_ignoring_ascii_case(s, "%2e%2e");
}

// Whether the path (starting after the host) comes out as exactly "/" once
// dot segments are resolved.
bool path_resolves_to_root(std::string_view p) {
  // Counting is enough, as no segment text is needed. "/a/.." counts "a", drops it, then adds the
  // empty last segment: one empty segment, so root. "//" keeps two empty segments and is not root.
  // An empty path is root.
  std::size_t count = 0;    // segments kept
  bool last_empty = false;  // whether the only kept segment is empty
  std::size_t i = 0;
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) i = 1;
  std::size_t start = i;
  for (;; ++i) {
    const bool end = i >= p.size();
    if (!end && p[i] != '/' && p[i] != '\\') continue;
    std::string_view buf = p.substr(start, i - start);
    if (is_double_dot(buf)) {
      // Extra ".." segments at the top are ignored. last_empty may be out of date after this step,
      // but the final segment sets it again in every branch.
      if (count > 0) --count;
      if (end) {
        ++count;
        last_empty = true;
      }
    } else if (is_single_dot(buf)) {
      if (end) {
        ++count;
        last_empty = true;
      }
    } else {
      ++count;
      last_empty = buf.empty();
    }
    start = i + 1;
    if (end) break;
  }
  return count == 1 && last_empty;
}

}  // namespace

// Accepts one to four parts, each decimal, octal or hexadecimal. All but the last stand for one
// byte, and the last fills the bytes that remain.
std::optional<std::array<std::uint8_t, 4>> parse_whatwg_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // "127.1" has two numbers, so the last may use three bytes and must be below 2^24. The sum is 1
  // + (127 << 24), which gives 127.0.0.1. With four numbers the limit is 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Takes the text between the brackets. `piece` is the next slot to fill, and `compress` remembers
// the slot where "::" stood, so the pieces after it can be moved to the end afterwards.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so looking ahead needs no bounds checks.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The colon that follows a piece is consumed further down, so one seen here is the second of a
    // "::". Only one "::" is allowed.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and read
      // them again as decimal. The tail fills two pieces, hence the latest start is piece 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int d = at(p) - '0';
          // The middle case refuses leading zeros: "0" is fine, "01" is not.
          if (v4 == -1)
            v4 = d;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two bytes share a piece: "192.168" stores 192, then 192 * 256 + 168 = 0xC0A8.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In "1::" the second colon is still ahead, so that
      // passes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "::1" the 1 sits in slot 1 with
    // one swap due; it trades places with slot 7 and zeros remain before it.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string format_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and starting from 1 leaves a
    // lone zero piece written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t v = a[static_cast<std::size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nib = (v >> shift) & 0xF;
      // Leading zeros are skipped, but the last digit is written in any case: 0x00a0 gives "a0"
      // and zero gives "0".
      if (nib != 0 || started || shift == 0) {
        out += kHex[nib];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<ParsedUrl> parse_http_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // anywhere are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views below point into this string, so it has to live until the function returns.
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  std::size_t colon = 0;
  if (in.empty() || !is_ascii_alpha(in[0])) return std::nullopt;
  for (;; ++colon) {
    if (colon >= in.size()) return std::nullopt;
    const char c = in[colon];
    if (c == ':') break;
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  ParsedUrl url;
  url.scheme = in.substr(0, colon);
  ascii_lower_in_place(url.scheme);
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  std::string_view rest = std::string_view(in).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  const std::size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const std::size_t uc = userinfo.find(':');
    url.has_username = !userinfo.substr(0, uc).empty();
    url.has_password = uc != std::string_view::npos && uc + 1 < userinfo.size();
    if (hostport.empty()) return std::nullopt;
  }

  // Colons inside brackets belong to an IPv6 address; the first one outside starts the port.
  bool brackets = false;
  std::size_t host_end = hostport.size();
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[')
      brackets = true;
    else if (hostport[i] == ']')
      brackets = false;
    else if (hostport[i] == ':' && !brackets) {
      host_end = i;
      break;
    }
  }
  std::string_view host = hostport.substr(0, host_end);
  if (host.empty()) return std::nullopt;
  // "host:" with no digits is accepted. The range test on each digit also keeps the sum from
  // overflowing.
  if (host_end < hostport.size()) {
    std::uint32_t port = 0;
    for (char c : hostport.substr(host_end + 1)) {
      if (!is_ascii_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
  }

  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 2) return std::nullopt;
    auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    url.host_kind = HostKind::ipv6;
    url.ipv6 = *v6;
    url.host = format_ipv6(*v6);
  } else {
    auto ascii = domain_to_ascii(percent_decoded(host));
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
      auto v4 = parse_whatwg_ipv4(*ascii);
      if (!v4) return std::nullopt;
      url.host_kind = HostKind::ipv4;
      url.ipv4 = *v4;
      url.host = std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
                 std::to_string((*v4)[3]);
    } else {
      url.host = std::move(*ascii);
    }
  }

  // The fragment is cut off first, because a '?' after '#' is part of it: "/#a?b" has no query. A
  // bare '?' or '#' still sets its flag.
  const std::size_t hash = after.find('#');
  url.has_fragment = hash != std::string_view::npos;
  std::string_view before_hash = after.substr(0, hash);
  const std::size_t q = before_hash.find('?');
  url.has_query = q != std::string_view::npos;
  url.path_is_root = path_resolves_to_root(before_hash.substr(0, q));
  return url;
}

}  // namespace pemberdax::bridge
