#pragma once

// The address rule of every client: https, or plain http towards a
// loopback host, checked on curl's own URL parser so that what is checked
// is what curl will connect to.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pemberdax/http/curl.hpp"

namespace pemberdax::http {

// `host` as curl's URL parser gives it (IPv4 in dotted decimal, IPv6 in
// brackets): "localhost" in any case, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

enum class UrlRefusal : std::uint8_t {
  out_of_memory,
  malformed,  // curl's parser refused it; see `detail`
  no_scheme_or_host,
  plain_http_not_loopback,
  unsupported_scheme,  // neither http nor https
};

struct UrlProblem {
  UrlRefusal refusal;
  std::string detail;  // curl's text for `malformed`, else empty
};

struct WebUrl {
  UrlHandle handle;  // for reading more parts or building a request URL
  std::string scheme;
  std::string host;  // as the URL parser normalised it
  std::string port;  // empty when none is written
  bool loopback_http = false;

  bool has(CURLUPart part) const;
};

std::expected<WebUrl, UrlProblem> parse_web_url(std::string_view url);

}  // namespace pemberdax::http
