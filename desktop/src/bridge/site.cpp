#include "pemberdax/bridge/site.hpp"

#include <libpsl.h>

#include "pemberdax/base/text.hpp"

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

SiteMatcher::SiteMatcher(std::string_view origin) {
  auto o = parse_site_url(origin, true);
  if (!o) return;
  if (o->scheme == "http" && !is_loopback_url_host(*o)) return;
  domain_ = registrable_domain(origin);
  domain_is_name_ = o->host_kind == HostKind::domain;
}

bool SiteMatcher::matches(std::string_view entry_url) const {
  if (!domain_) return false;
  // Quick refusal: a plain ASCII address without escapes or blanks reads
  // to its own bytes lower-cased, so a name it shares a site with must
  // appear in it. Everything else takes the full reading.
  if (domain_is_name_) {
    bool plain = true;
    for (unsigned char c : entry_url) plain = plain && c > 0x20 && c < 0x7F && c != '%';
    if (plain) {
      bool found = false;
      const std::string_view d = *domain_;  // lower-case already
      for (std::size_t i = 0; !found && i + d.size() <= entry_url.size(); ++i)
        found = ascii_lower(entry_url[i]) == d[0] && equal_ignoring_ascii_case(entry_url.substr(i, d.size()), d);
      if (!found) return false;
    }
  }
  auto a = registrable_domain(entry_url);
  return a && *a == *domain_;
}

bool is_same_site(std::string_view entry_url, std::string_view origin) {
  return SiteMatcher(origin).matches(entry_url);
}

}  // namespace pemberdax::bridge
