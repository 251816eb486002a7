#pragma once

// The HTTP exchange under the request frame: one libcurl easy handle per
// client, configured afresh for every request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/http/curl.hpp"
#include "pemberdax/http/url.hpp"

namespace pemberdax::cloud {

struct ApiClient::Reply {
  long status = 0;
  std::string body;
  // False when the body broke off (time-out, closed connection, too large);
  // then `body_failure` says why: the limit, or the transfer's own error.
  bool body_complete = true;
  bool body_too_large = false;
  std::string body_failure;
  std::string url;

  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  // Replies carry tokens; their text does not outlive the call.
  ~Reply() { zeroize_string(body); }
};

// Accepts https, or http towards a loopback host; no user information or
// fragment, and a query only when `allow_query` (request URLs, never the
// base address). The error text is the reason alone; `usable` tells whether
// the text parsed as a URL at all.
Result<http::WebUrl> check_url(std::string_view url, bool allow_query, bool* usable = nullptr);

class ApiClient::Transport {
 public:
  Transport(std::chrono::milliseconds timeout, std::string ca_file, std::size_t max_reply_bytes);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request. An error means no status arrived; its message is the
  // transport error text without any prefix, and its kind is transport.
  Result<Reply> perform(std::string_view method, const std::string& url, const SecretString* bearer,
                        const std::string* json_body, bool loopback_http);

 private:
  http::EasyHandle easy_;
  std::chrono::milliseconds timeout_;
  std::string ca_file_;
  std::size_t max_reply_bytes_;
};

}  // namespace pemberdax::cloud
