#include "pemberdax/bridge/site.hpp"

#include <libpsl.h>

namespace pemberdax::bridge {

std::optional<ParsedUrl> parse_site_url(std::string_view text, bool origin_only) {
  auto url = parse_http_url(text);
  if (!url) return std::nullopt;
  if (url->has_username || url->has_password) return std::nullopt;
  if (origin_only && (!url->path_is_root || url->has_query || url->has_fragment)) return std::nullopt;
  return url;
}

std::optional<std::string> url_host(const ParsedUrl& url) {
  if (url.host_kind != HostKind::domain) return url.host;
  std::string_view h = url.host;
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  return std::string(h);  // already lower-case ASCII from the parser
}

bool is_loopback_url_host(const ParsedUrl& url) {
  switch (url.host_kind) {
    case HostKind::ipv4:
      return url.ipv4[0] == 127;
    case HostKind::ipv6:
      return url.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case HostKind::domain:
      return url_host(url) == "localhost";
  }
  return false;
}

std::optional<std::string> registrable_domain(std::string_view text) {
  auto url = parse_site_url(text, false);
  if (!url) return std::nullopt;
  auto host = url_host(*url);
  if (!host) return std::nullopt;
  if (url->host_kind != HostKind::domain) return host;
  if (host->find('.') == std::string::npos) return host;
  // The built-in list applies the default "*" rule, so every host has a
  // suffix: either a label precedes it, or the host is a suffix itself.
  const char* reg = psl_registrable_domain(psl_builtin(), host->c_str());
  if (reg == nullptr) return std::nullopt;
  return std::string(reg);
}

bool is_same_site(std::string_view entry_url, std::string_view origin) {
  auto o = parse_site_url(origin, true);
  if (!o) return false;
  if (o->scheme == "http" && !is_loopback_url_host(*o)) return false;
  auto a = registrable_domain(entry_url);
  if (!a) return false;
  auto b = registrable_domain(origin);
  return b && *a == *b;
}

}  // namespace pemberdax::bridge
