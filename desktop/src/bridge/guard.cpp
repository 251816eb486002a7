/*
 * Turns away requests that are ambiguous, name a foreign host, come from a foreign page or arrive
 * too often. guard_request runs the checks in that order and returns the first refusal, or nothing
 * when the request may go on. Header ambiguity and Host are checked on every path, origin and rate
 * only on the guarded ones. The state kept between requests is the limiter's time stamps, behind
 * its mutex.
 */
#include "pemberdax/bridge/guard.hpp"

#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge/site.hpp"
#include "pemberdax/bridge/url.hpp"

namespace pemberdax::bridge {
namespace {

// Four decimal parts 0-255 without leading zeros; the strict form, not the
// many forms a browser address bar accepts.
std::optional<std::array<std::uint8_t, 4>> parse_strict_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0, i = 0;
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && is_ascii_digit(s[i]) && i - start < 4) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t len = i - start;
    // Up to four digits are read so that a part that is too long shows: "1270" has length 4 and is
    // refused, and v stays below 10000.
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    // The text must end after the fourth part, so "127.0.0.1.5" is refused.
    if (part == 4) return i == s.size() ? std::optional(out) : std::nullopt;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
}

bool is_extension_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_')) return false;
  return true;
}

// The blanks a header value may have around it (spaces and tabs).
std::string_view trim_header_blanks(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The rate limit is looked up only for these paths, so a new bucket in rate_limit_key_for_path
// takes effect only once its path is listed here too.
bool is_guarded_path(std::string_view path) {
  return path == "/pairing/start" || path == "/extension/focus" || path.starts_with("/pairing/status/") ||
         path == "/agent/register";
}

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is: "655360" already
    // stops at 65536.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Goes by the written name alone, with no lookup: a foreign domain name is refused even if it
// resolves to this machine.
bool check_host_header(std::string_view value, std::uint16_t port) {
  value = trim_unicode(value);
  if (value.empty()) return false;
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" gives the host "::1" and the port text "8080".
    host = value.substr(1, close - 1);
    std::string_view after = value.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t last = value.rfind(':');
    // Two colons or more cannot be a host and port: in "::1" the first colon is at 0 and the last
    // at 1.
    if (last == std::string_view::npos || value.find(':') != last) {
      host = value;  // no port, or an IPv6 address without brackets
    } else {
      host = value.substr(0, last);
      port_text = value.substr(last + 1);
    }
  }
  // A missing port is accepted, but an empty one, as in "localhost:", is not.
  if (port_text) {
    auto p = parse_port_text(*port_text);
    if (!p || *p != port) return false;
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lower(host);
  ascii_lower_in_place(lower);
  if (lower == "localhost") return true;
  if (auto v4 = parse_strict_ipv4(lower)) return (*v4)[0] == 127;
  if (auto v6 = parse_ipv6(lower)) return *v6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

bool check_origin(std::optional<std::string_view> sec_fetch_site, std::optional<std::string_view> origin) {
  if (sec_fetch_site && is_header_text(*sec_fetch_site) && equal_ignoring_ascii_case(*sec_fetch_site, "cross-site"))
    return false;
  if (!origin || !is_header_text(*origin)) return true;
  std::string_view o = trim_unicode(*origin);
  if (o.empty()) return true;
  // Browsers send "null" for opaque origins, such as that of a sandboxed frame.
  if (equal_ignoring_ascii_case(o, "null")) return false;
  for (std::string_view scheme : {std::string_view("chrome-extension://"), std::string_view("moz-extension://")}) {
    if (o.starts_with(scheme)) {
      std::string_view id = o.substr(scheme.size());
      while (!id.empty() && id.back() == '/') id.remove_suffix(1);
      if (is_extension_id(id)) return true;
    }
  }
  // Other origins must be HTTP URLs on a loopback host; the port is not compared.
  auto url = parse_http_url(o);
  return url && is_loopback_url_host(*url);
}

std::optional<RateBucket> rate_limit_key_for_path(std::string_view path) noexcept {
  if (path == "/pairing/start") return RateBucket{"pairing/start", 10};
  // All pairing ids share this one bucket, so polls for different pairings count together.
  if (path.starts_with("/pairing/status/")) return RateBucket{"pairing/status", 180};
  if (path == "/extension/focus") return RateBucket{"extension/focus", 30};
  // Like a pairing, a registration needs no token and puts a dialog before
  // the person.
  if (path == "/agent/register") return RateBucket{"agent/register", 10};
  return std::nullopt;
}

bool RateLimiter::hit(std::string_view bucket, std::size_t limit) {
  std::lock_guard lock(mutex_);
  const MonoTime now = clock_.now();
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(bucket), std::deque<MonoTime>{}).first;
  auto& stamps = it->second;
  while (!stamps.empty() && now > stamps.front() && now - stamps.front() > kWindow) stamps.pop_front();
  // A refused attempt leaves no stamp, so retrying does not lengthen the wait. With a limit of 10,
  // the eleventh hit within kWindow is refused until the oldest stamp has aged out.
  if (stamps.size() >= limit) return false;
  stamps.push_back(now);
  return true;
}

// Where a body ends must have a single reading. Repeated headers are therefore refused even when
// their values agree.
std::optional<PlainRefusal> ambiguous_request(const RequestView& request) noexcept {
  std::size_t hosts = 0, lengths = 0, codings = 0;
  bool chunked = true;
  for (const auto& [name, value] : request.headers) {
    hosts += equal_ignoring_ascii_case(name, "host") ? 1 : 0;
    lengths += equal_ignoring_ascii_case(name, "content-length") ? 1 : 0;
    if (equal_ignoring_ascii_case(name, "transfer-encoding")) {
      ++codings;
      // The value must be this one word: "gzip, chunked" is refused as unsupported.
      chunked = chunked && equal_ignoring_ascii_case(trim_header_blanks(value), "chunked");
    }
  }
  if (hosts > 1) return kDuplicateHost;
  if (lengths > 1) return kDuplicateContentLength;
  if (lengths > 0 && codings > 0) return kLengthWithTransferEncoding;
  if (codings > 1) return kDuplicateTransferEncoding;
  if (codings > 0 && !chunked) return kUnsupportedTransferEncoding;
  return std::nullopt;
}

std::optional<PlainRefusal> guard_request(const RequestView& request, std::uint16_t port, RateLimiter& limiter) {
  // Comes first because first_header below would look at one Host and pass over a second.
  if (auto refusal = ambiguous_request(request)) return refusal;
  const auto host = request.first_header("host");
  if (!host || host->empty() || !is_header_text(*host) || !check_host_header(*host, port)) return kInvalidHost;
  if (is_guarded_path(request.path)) {
    if (!check_origin(request.first_header("sec-fetch-site"), request.first_header("origin"))) return kInvalidOrigin;
    const auto bucket = rate_limit_key_for_path(request.path);
    // Counted after the origin check, so refused foreign pages do not use up the allowance.
    if (bucket && !limiter.hit(bucket->name, bucket->limit)) return kRateLimited;
  }
  return std::nullopt;
}

}  // namespace pemberdax::bridge
