#include "transport.hpp"

#include <fmt/format.h>

#include "pemberdax/http/curl.hpp"

namespace pemberdax::cloud {

namespace {

Error refused(std::string reason) { return Error(std::move(reason), ErrorKind::invalid_input); }

Error refusal_error(const http::UrlProblem& problem) {
  switch (problem.refusal) {
    case http::UrlRefusal::out_of_memory:
      return refused("out of memory");
    case http::UrlRefusal::malformed:
      return refused(fmt::format("relative URL or malformed address: {}", problem.detail));
    case http::UrlRefusal::no_scheme_or_host:
      return refused("the address has no scheme or host");
    case http::UrlRefusal::plain_http_not_loopback:
      return refused("plain http is accepted only for loopback addresses; use https");
    case http::UrlRefusal::unsupported_scheme:
      break;
  }
  return refused("unsupported URL scheme; use https");
}

}  // namespace

Result<http::WebUrl> check_url(std::string_view url, bool allow_query, bool* usable) {
  auto out = http::parse_web_url(url);
  if (usable)
    *usable = out || (out.error().refusal != http::UrlRefusal::out_of_memory &&
                      out.error().refusal != http::UrlRefusal::malformed);
  if (!out) return std::unexpected(refusal_error(out.error()));
  if (out->has(CURLUPART_USER) || out->has(CURLUPART_PASSWORD))
    return std::unexpected(refused("the address must not carry a user name or password"));
  if (out->has(CURLUPART_FRAGMENT)) return std::unexpected(refused("the address must not have a fragment"));
  if (!allow_query && out->has(CURLUPART_QUERY)) return std::unexpected(refused("the address must not have a query"));
  return std::move(*out);
}

ApiClient::Transport::Transport(std::chrono::milliseconds timeout, std::string ca_file, std::size_t max_reply_bytes)
    : easy_(http::new_easy_handle()),
      timeout_(timeout),
      ca_file_(std::move(ca_file)),
      max_reply_bytes_(max_reply_bytes) {}

ApiClient::Transport::~Transport() = default;

Result<ApiClient::Reply> ApiClient::Transport::perform(std::string_view method, const std::string& url,
                                                       const SecretString* bearer, const std::string* json_body,
                                                       bool loopback_http) {
  std::chrono::milliseconds timeout = timeout_;
  if (!easy_) {
    // The configured handle could not be made: try a plain one.
    easy_ = http::new_easy_handle();
    timeout = kFallbackRequestTimeout;
    if (!easy_)
      return fail(fmt::format("builder error (the HTTP client could not be created) for url ({})", url),
                  ErrorKind::transport);
  }
  CURL* curl = easy_.get();
  // Keeps the connection cache, forgets every option of the last request.
  curl_easy_reset(curl);

  http::HeaderList headers;
  bool ok = headers.append("Expect:");  // no 100-continue round trip
  // Without a body type curl's form type would go out.
  ok = ok && headers.append(json_body ? "Content-Type: application/json" : "Content-Type:");
  if (bearer) {
    // SecretString's buffer is NUL-terminated like any basic_string.
    SecretString line("Authorization: Bearer ");
    line.append(bearer->view());
    ok = ok && headers.append(line.data());
  }
  if (!ok) return fail(fmt::format("builder error (out of memory) for url ({})", url), ErrorKind::transport);

  http::BodySink sink(max_reply_bytes_);
  http::ErrorBuffer error_buffer{};
  CURLcode rc = http::set_request_options(curl, {.url = url.c_str(),
                                                 .timeout = timeout,
                                                 .ca_file = &ca_file_,
                                                 .headers = headers.get(),
                                                 .sink = &sink,
                                                 .error_buffer = &error_buffer});
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, opt, value);
  };
  // A proxy in between would see the token of a plain-http request.
  if (loopback_http) set(CURLOPT_NOPROXY, "*");
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // A change goes out once. On a reused connection that the server closed
    // after reading it, curl would send it again on a new one, and the
    // server may have acted on the first; a fresh connection leaves curl
    // nothing to repeat.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body ? json_body->size() : 0));
    set(CURLOPT_POSTFIELDS, json_body ? json_body->data() : "");
    if (method != "POST") {
      const std::string verb(method);  // curl keeps its own copy
      set(CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
  }
  if (rc != CURLE_OK)
    return fail(fmt::format("builder error ({}) for url ({})", curl_easy_strerror(rc), url), ErrorKind::transport);

  const auto started = std::chrono::steady_clock::now();
  rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) {
    const std::string detail = http::failure_text(error_buffer, rc);
    zeroize_string(sink.text);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto parsed = http::parse_web_url(url);
    // Nothing answering at the address is another matter than a network that is down.
    const ErrorKind kind =
        http::nothing_there(curl, rc, parsed ? std::string_view(parsed->host) : std::string_view{}, took)
            ? ErrorKind::no_service
            : ErrorKind::transport;
    return fail(fmt::format("error sending request ({}) for url ({})", detail, url), kind);
  }
  Reply reply;
  reply.status = status;
  reply.body = std::move(sink.text);
  reply.body_complete = rc == CURLE_OK && !sink.too_large;
  reply.body_too_large = sink.too_large;
  if (rc != CURLE_OK && !sink.too_large) reply.body_failure = http::failure_text(error_buffer, rc);
  reply.url = url;
  return reply;
}

}  // namespace pemberdax::cloud
