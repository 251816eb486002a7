#pragma once

// Owners for libcurl's handles and the request options every client of
// ours sets the same way.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pemberdax::http {

struct UrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

// Initialises libcurl once per process with allocation functions that zero
// every block before it is freed or moved, so request buffers that held an
// Authorization header or a token body leave nothing behind. Must run before
// any other libcurl call; new_easy_handle calls it, and programs call it at
// start.
void init_curl() noexcept;
// curl_easy_init after init_curl; null when out of memory.
EasyHandle new_easy_handle() noexcept;

// A string that curl allocated, freed with curl_free.
class CurlString {
 public:
  CurlString() = default;
  ~CurlString() { curl_free(p_); }
  CurlString(const CurlString&) = delete;
  CurlString& operator=(const CurlString&) = delete;

  // Where curl_url_get puts the string.
  char** out() noexcept { return &p_; }
  std::string_view view() const noexcept { return p_ ? std::string_view(p_) : std::string_view{}; }

 private:
  char* p_ = nullptr;
};

// Request header lines. They may carry a bearer token, so every line is
// wiped before curl frees the list.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // `line` must be NUL-terminated; curl keeps its own copy. False when out
  // of memory (the list is unchanged then).
  bool append(const char* line) noexcept;
  curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Collects a reply body and stops the transfer once it would pass `limit`.
struct BodySink {
  explicit BodySink(std::size_t limit_) : limit(limit_) {}
  std::string text;
  std::size_t limit;
  bool too_large = false;
};

using ErrorBuffer = std::array<char, CURL_ERROR_SIZE>;

struct RequestSetup {
  const char* url = nullptr;
  // The whole request: connecting, sending and reading the reply.
  std::chrono::milliseconds timeout{};
  // Extra trust anchors (PEM file); empty means the system's store.
  const std::string* ca_file = nullptr;
  curl_slist* headers = nullptr;
  BodySink* sink = nullptr;
  ErrorBuffer* error_buffer = nullptr;
};

// http and https only, no redirects, certificate and host checks, no
// signals, the time-out (at least 1 ms), the headers and the body sink.
// Returns the first option curl refused, or CURLE_OK.
CURLcode set_request_options(CURL* curl, const RequestSetup& setup) noexcept;

// curl's own description of a failed transfer: the error buffer when it
// says anything, else the text of `rc`.
std::string failure_text(const ErrorBuffer& buffer, CURLcode rc);

// Whether a transfer that got no answer failed because nothing is there to
// answer: the host refused the connection (nothing listens at the port), or
// the resolver says the name does not exist. A time-out, an unreachable
// network or a resolver that could not be asked are no such answer. The
// name is asked about again only after a failure that came within
// `quick`: a second slow look-up would only delay the report.
bool nothing_there(CURL* curl, CURLcode rc, std::string_view host, std::chrono::milliseconds took,
                   std::chrono::milliseconds quick = std::chrono::seconds(2));

}  // namespace pemberdax::http
