#pragma once

// Whether a stored address belongs to the site of a page: equal registrable
// domains (public suffix plus one label), with a strict page origin. Pure
// functions; every failure means "no match".

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/bridge/url.hpp"

namespace pemberdax::bridge {

// An absolute http(s) URL without user information; with `origin_only`
// also nothing after the host but an optional "/" (no path, query or
// fragment, not even an empty one).
std::optional<ParsedUrl> parse_site_url(std::string_view text, bool origin_only);

// The host as compared: a domain without trailing dots (none when nothing
// is left), dotted IPv4, or IPv6 text without brackets.
std::optional<std::string> url_host(const ParsedUrl& url);

// The registrable domain of an address; IP hosts and single-label names
// stand for themselves; a public suffix on its own has none.
std::optional<std::string> registrable_domain(std::string_view text);

// `origin` must be a bare https origin or a loopback http origin.
bool is_same_site(std::string_view entry_url, std::string_view origin);

// is_same_site with the origin judged once, for walks over many entries.
class SiteMatcher {
 public:
  explicit SiteMatcher(std::string_view origin);
  bool matches(std::string_view entry_url) const;
  // The registrable domain an entry's url must have; none when the origin
  // matches nothing.
  std::optional<std::string_view> domain() const noexcept {
    if (!domain_) return std::nullopt;
    return std::string_view(*domain_);
  }

 private:
  std::optional<std::string> domain_;  // none: the origin matches nothing
  bool domain_is_name_ = false;
};

// Loopback as the origin rules see it: "localhost", 127.0.0.0/8, ::1.
bool is_loopback_url_host(const ParsedUrl& url);

}  // namespace pemberdax::bridge
