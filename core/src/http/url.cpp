/*
 * Parses web URLs with libcurl's URL API and admits https, or plain http when the host is this
 * machine. The result keeps the parsed handle next to copies of scheme, host and port; a refused
 * URL yields a reason instead.
 */
#include "pemberdax/http/url.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "pemberdax/base/text.hpp"

namespace pemberdax::http {

// Nothing is resolved here: the host must be the name itself, the IPv6 loopback in brackets, or an
// IPv4 address whose first byte is 127. An IPv6 address without brackets is tried only as IPv4 and
// so fails.
bool is_loopback_host(std::string_view host) {
  if (equal_ignoring_ascii_case(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1 && std::memcmp(&a, &in6addr_loopback, sizeof a) == 0;
  }
  const std::string h(host);
  in_addr a{};
  // inet_pton takes strict dotted decimal only, no octal or hex forms.
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool WebUrl::has(CURLUPart part) const {
  CurlString value;
  return handle && curl_url_get(handle.get(), part, value.out(), 0) == CURLUE_OK;
}

std::expected<WebUrl, UrlProblem> parse_web_url(std::string_view url) {
  WebUrl out;
  out.handle.reset(curl_url());
  if (!out.handle) return std::unexpected(UrlProblem{UrlRefusal::out_of_memory, {}});
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(out.handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(UrlProblem{UrlRefusal::malformed, curl_url_strerror(rc)});

  CurlString scheme, host, port;
  if (curl_url_get(out.handle.get(), CURLUPART_SCHEME, scheme.out(), 0) != CURLUE_OK ||
      curl_url_get(out.handle.get(), CURLUPART_HOST, host.out(), 0) != CURLUE_OK || host.view().empty())
    return std::unexpected(UrlProblem{UrlRefusal::no_scheme_or_host, {}});
  out.scheme = std::string(scheme.view());
  out.host = std::string(host.view());
  // With no flags curl reports a port only if the URL spells one out, so a URL relying on its
  // scheme's default leaves port unset.
  if (curl_url_get(out.handle.get(), CURLUPART_PORT, port.out(), 0) == CURLUE_OK) out.port = std::string(port.view());

  if (out.scheme == "http") {
    if (!is_loopback_host(out.host)) return std::unexpected(UrlProblem{UrlRefusal::plain_http_not_loopback, {}});
    out.loopback_http = true;
  } else if (out.scheme != "https") {
    return std::unexpected(UrlProblem{UrlRefusal::unsupported_scheme, {}});
  }
  return out;
}

}  // namespace pemberdax::http
