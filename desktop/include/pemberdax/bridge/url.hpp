#pragma once

// Absolute web addresses read the way browsers read them (the WHATWG URL
// rules), for the two schemes the bridge ever accepts: http and https.
// Origins that a browser sends and addresses stored in entries go through
// here, so what we compare is what the browser meant.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pemberdax::bridge {

enum class HostKind : std::uint8_t { domain, ipv4, ipv6 };

struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  HostKind host_kind = HostKind::domain;
  // domain: lower-case ASCII (IDNA applied); ipv4: dotted decimal; ipv6:
  // the compressed text without brackets.
  std::string host;
  std::array<std::uint8_t, 4> ipv4{};
  std::array<std::uint16_t, 8> ipv6{};
  bool has_username = false;
  bool has_password = false;
  bool path_is_root = true;  // the path, after dot segments, is exactly "/"
  bool has_query = false;    // a "?" was given, even with nothing after it
  bool has_fragment = false;
};

// nullopt when the text is not an absolute http or https URL by the WHATWG
// rules (any other scheme, including the valid ones, is nullopt too).
std::optional<ParsedUrl> parse_http_url(std::string_view text);

// WHATWG IPv4 host parsing (decimal, octal, hex parts; one to four parts).
std::optional<std::array<std::uint8_t, 4>> parse_whatwg_ipv4(std::string_view text);
// WHATWG IPv6 address text (without brackets), embedded IPv4 included.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
// The shortest form: lower-case hex, the first longest run of two or more
// zero pieces written as "::".
std::string format_ipv6(const std::array<std::uint16_t, 8>& a);

}  // namespace pemberdax::bridge
