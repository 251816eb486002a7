// The WHATWG address reader and the site matching over hostile text.
// Properties: a parsed host reads back as itself (the normal form is a
// fixed point), same-site pairs have equal registrable domains, and an
// origin that passes the bare-origin rules is same-site with itself
// whenever it has a registrable domain and may be matched at all.

#include <string>

#include "fuzz_support.hpp"
#include "pemberdax/bridge/site.hpp"
#include "pemberdax/bridge/url.hpp"

using namespace pemberdax;
using namespace pemberdax::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view a = input.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  if (auto u = parse_http_url(a)) {
    const std::string again = u->host_kind == HostKind::ipv6 ? "http://[" + u->host + "]/" : "http://" + u->host + "/";
    auto v = parse_http_url(again);
    if (!v) fuzz::finding("normal host does not parse again", again);
    fuzz::check(v->host == u->host && v->host_kind == u->host_kind, "host not a fixed point", again);
  }
  if (auto u = parse_ipv6(a)) {
    auto v = parse_ipv6(format_ipv6(*u));
    fuzz::check(v && *v == *u, "IPv6 text does not read back", format_ipv6(*u));
  }
  const bool same = is_same_site(a, b);
  if (same) {
    auto ra = registrable_domain(a);
    auto rb = registrable_domain(b);
    fuzz::check(ra && rb && *ra == *rb, "same site with different domains");
  }
  if (auto o = parse_site_url(b, true);
      o && (o->scheme == "https" || is_loopback_url_host(*o)) && registrable_domain(b))
    fuzz::check(is_same_site(b, b), "origin not same-site with itself", b);
  return 0;
}
