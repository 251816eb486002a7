#pragma once

// The first check of every bridge request: it reads one way only (one
// Host, one length of its body), the Host header names this loopback
// server, and the open families that browsers can reach without a token
// (pairing start and status, window focus, agent registration) come from
// an acceptable origin and within a shared rate limit.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/bridge/monotonic.hpp"
#include "pemberdax/bridge/request.hpp"

namespace pemberdax::bridge {

inline constexpr PlainRefusal kDuplicateHost{400, "duplicate host header"};
inline constexpr PlainRefusal kDuplicateContentLength{400, "duplicate content-length header"};
inline constexpr PlainRefusal kLengthWithTransferEncoding{400, "content-length with transfer-encoding"};
inline constexpr PlainRefusal kDuplicateTransferEncoding{400, "duplicate transfer-encoding header"};
inline constexpr PlainRefusal kUnsupportedTransferEncoding{400, "unsupported transfer-encoding"};
inline constexpr PlainRefusal kInvalidHost{403, "invalid host"};
inline constexpr PlainRefusal kInvalidOrigin{403, "invalid origin"};
inline constexpr PlainRefusal kRateLimited{429, "rate limited"};

// A decimal port 0-65535 with one optional "+" and leading zeros allowed.
std::optional<std::uint16_t> parse_port_text(std::string_view text) noexcept;

// The Host value names localhost, 127.0.0.0/8 or ::1, and its port, when
// given, is `port`.
bool check_host_header(std::string_view value, std::uint16_t port);

// Refuses cross-site fetches and origins other than extensions and
// loopback http(s) pages; no Origin at all is accepted.
bool check_origin(std::optional<std::string_view> sec_fetch_site, std::optional<std::string_view> origin);

struct RateBucket {
  std::string_view name;
  std::size_t limit;  // hits per window
  friend bool operator==(const RateBucket&, const RateBucket&) = default;
};

// The bucket of a raw path, or none for paths that are not limited.
std::optional<RateBucket> rate_limit_key_for_path(std::string_view path) noexcept;

// Sliding 60-second windows per bucket, one for the whole server run.
class RateLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  explicit RateLimiter(const MonotonicClock& clock) : clock_(clock) {}

  // Records the hit and says yes while the bucket holds fewer than
  // `limit` stamps younger than the window; refused hits leave no stamp.
  bool hit(std::string_view bucket, std::size_t limit);

 private:
  const MonotonicClock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::deque<MonoTime>, std::less<>> buckets_;
};

// A request that could be read two ways: two Host headers, two
// Content-Length headers, or a length beside a transfer coding (whichever
// one a check reads, another reader could take the other); and a body we
// cannot read by its head: a transfer coding other than "chunked" alone
// (the library would read it to the connection's end), or two of them.
std::optional<PlainRefusal> ambiguous_request(const RequestView& request) noexcept;

// The whole guard: nullopt lets the request on.
std::optional<PlainRefusal> guard_request(const RequestView& request, std::uint16_t port, RateLimiter& limiter);

}  // namespace pemberdax::bridge
