#include <curl/curl.h>

#include <string>

#include "pemberdax/base/text.hpp"
#include "pemberdax/http/curl.hpp"
#include "pemberdax/http/url.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/native_host/desktop.hpp"

namespace pemberdax::native_host {
namespace {

// Holds a text that may be a secret (a header line, a body) and wipes it.
struct WipedText {
  std::string text;
  ~WipedText() { zeroize_string(text); }
};

// Bodies of answers may hold passwords; the sink's text is wiped when done.
struct WipedSink : http::BodySink {
  WipedSink() : http::BodySink(kMaxAnswerBytes) {}
  ~WipedSink() { zeroize_string(text); }
};

}  // namespace

Result<json::Value> relay_to_bridge(const RelayCall& call, std::uint16_t port) {
  std::string method(call.method);
  ascii_upper_in_place(method);
  const bool post = method == "POST";
  if (!post && method != "GET") return fail("unsupported method: " + method, ErrorKind::invalid_input);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(call.path);
  // The path comes from the page's extension: "@elsewhere/..." would make
  // the bridge address a user name and send the token to another host.
  // What curl will connect to is checked on curl's own parse of the URL.
  auto parsed = http::parse_web_url(url);
  if (!parsed) {
    const std::string why = parsed.error().detail.empty() ? "malformed address" : parsed.error().detail;
    return fail("bridge request failed: " + why, ErrorKind::transport);
  }
  if (parsed->host != "127.0.0.1" || parsed->port != std::to_string(port) || parsed->has(CURLUPART_USER))
    return fail("bridge request failed: the path leads away from the bridge at 127.0.0.1:" + std::to_string(port),
                ErrorKind::transport);

  http::EasyHandle curl(curl_easy_init());
  if (!curl) return fail("bridge request failed: cannot create an HTTP client", ErrorKind::transport);

  http::HeaderList headers;
  bool headers_ok = headers.append("Content-Type: application/json");
  // curl would otherwise hold larger POSTs back waiting for "100 Continue".
  headers_ok = headers_ok && headers.append("Expect:");
  if (call.token) {
    WipedText line{"Authorization: Bearer "};
    line.text.append(call.token->view());
    headers_ok = headers_ok && headers.append(line.text.c_str());
  }
  if (!headers_ok) return fail("bridge request failed: out of memory", ErrorKind::transport);

  WipedSink sink;
  http::ErrorBuffer error{};
  http::RequestSetup setup;
  setup.url = url.c_str();
  setup.timeout = std::chrono::milliseconds(1);  // replaced below: no limit on the whole call
  setup.headers = headers.get();
  setup.sink = &sink;
  setup.error_buffer = &error;

  WipedText body;
  CURLcode rc = http::set_request_options(curl.get(), setup);
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), opt, value);
  };
  set(CURLOPT_CURLU, parsed->handle.get());  // the checked parse, not the text again
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count()));
  // No byte for ten seconds ends the call: the per-read time-out.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(kReadTimeout.count()));
  set(CURLOPT_PROTOCOLS_STR, "http");
  // Never a proxy: not from the environment, not configured.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  if (post) {
    if (call.body) {
      json::write_json_value(body.text, *call.body);
    } else {
      body.text = "null";
    }
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.text.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return fail("bridge request failed: " + http::failure_text(error, rc), ErrorKind::transport);

  rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  const bool answered = status != 0;
  if (!answered) return fail("bridge request failed: " + http::failure_text(error, rc), ErrorKind::transport);

  const bool complete = rc == CURLE_OK && !sink.too_large;
  if (status < 200 || status > 299) {
    std::string text = complete ? utf8_lossy(sink.text) : std::string();
    return fail("bridge HTTP " + std::to_string(status) + ": " + text, ErrorKind::http_status,
                static_cast<int>(status));
  }
  if (sink.too_large)
    return fail("bridge answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes", ErrorKind::io);
  if (!complete) return fail("failed to read the bridge answer: " + http::failure_text(error, rc), ErrorKind::io);

  WipedText text{utf8_lossy(sink.text)};
  if (trim_unicode(text.text).empty()) return json::Value();
  auto value = json::json_value_from_slice(text.text);
  if (!value) return std::unexpected(value.error().to_error());
  return std::move(*value);
}

}  // namespace pemberdax::native_host
