/*
 * Checks whether a password appears in a breach list without sending the password or its full
 * hash. A query hashes the password with SHA-1, puts the first five hex characters into a request
 * URL, fetches that range with one curl GET into a size-capped sink, and looks for the other 35
 * characters in the reply. The base address goes through the same parsing and checks whether it is
 * being validated on its own or used for a query. Failures are sorted by stage, so a caller can
 * tell bad configuration, a server status and a transport problem apart.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/breach/breach_check.hpp"
#include "pemberdax/http/curl.hpp"
#include "pemberdax/http/status.hpp"
#include "pemberdax/http/url.hpp"

namespace pemberdax::breach {

namespace {

Error bad_address(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }

// Running out of memory keeps the default error kind, because the address itself may be fine; the
// other refusals become invalid_input. An unsupported scheme leaves the switch and gets the
// general https message.
Error address_error(const http::UrlProblem& problem) {
  switch (problem.refusal) {
    case http::UrlRefusal::out_of_memory:
      return Error("out of memory");
    case http::UrlRefusal::malformed:
      return bad_address(fmt::format("invalid range service address: {}", problem.detail));
    case http::UrlRefusal::no_scheme_or_host:
      return bad_address("invalid range service address: no scheme or host");
    case http::UrlRefusal::plain_http_not_loopback:
      return bad_address("range service address must use https; plain http is accepted only for loopback addresses");
    case http::UrlRefusal::unsupported_scheme:
      break;
  }
  return bad_address("range service address must use https");
}

// Parses and checks the base address; on success `out` holds the request URL
// for `/range/<prefix>` below it.
Result<void> range_url(std::string_view base_url, std::string_view prefix, std::string* out) {
  auto url = http::parse_web_url(base_url);
  if (!url) return std::unexpected(address_error(url.error()));
  // Just the path is replaced below, so a query or fragment in the base would survive into the
  // request, as in /range/ABCDE?x=1.
  if (url->has(CURLUPART_QUERY) || url->has(CURLUPART_FRAGMENT))
    return std::unexpected(bad_address("range service address must not have a query or fragment"));
  // A null `out` asks for the checks alone, which is why the prefix may be empty in that case.
  if (!out) return {};

  http::CurlString path;
  if (curl_url_get(url->handle.get(), CURLUPART_PATH, path.out(), 0) != CURLUE_OK)
    return std::unexpected(bad_address("invalid range service address: no path"));
  // Trailing slashes go so that the join gives a single one: "/api/" becomes "/api/range/ABCDE",
  // and a bare "/" becomes "/range/ABCDE".
  std::string_view p = path.view();
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::string full_path = fmt::format("{}/range/{}", p, prefix);
  http::CurlString full;
  if (curl_url_set(url->handle.get(), CURLUPART_PATH, full_path.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url->handle.get(), CURLUPART_URL, full.out(), 0) != CURLUE_OK)
    return std::unexpected(bad_address("invalid range service address"));
  out->assign(full.view());
  return {};
}

// The 40 upper-case hex characters of SHA-1(password); wiped on release.
class PasswordHash {
 public:
  // On false, hex_ still holds zero bytes, so prefix() and suffix() may be used only after a true
  // result.
  bool compute(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    const bool ok =
        EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha1(), nullptr) == 1 && len == 20;
    if (ok) {
      for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: the byte 0x5B fills two places with '5' and 'B', and 20 bytes fill
        // the 40 characters exactly.
        hex_[2 * i] = kHexUpper[digest[i] >> 4];
        hex_[2 * i + 1] = kHexUpper[digest[i] & 0x0F];
      }
    }
    secure_wipe(digest.data(), digest.size());
    return ok;
  }
  ~PasswordHash() { secure_wipe(hex_.data(), hex_.size()); }
  // Both views point into hex_ and must not outlive this object.
  std::string_view prefix() const { return {hex_.data(), 5}; }
  std::string_view suffix() const { return {hex_.data() + 5, 35}; }

 private:
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::array<char, 40> hex_{};
};

}  // namespace

Result<void> check_range_base_url(std::string_view base_url) { return range_url(base_url, {}, nullptr); }

BreachRangeClient::BreachRangeClient(RangeServiceConfig config) : config_(std::move(config)) {}

Result<bool> BreachRangeClient::query_breach_range(std::string_view password) {
  constexpr std::string_view kBuild = "Falha ao criar cliente HTTP: ";
  constexpr std::string_view kSend = "Falha ao consultar Have I Been Pwned: ";
  constexpr std::string_view kStatus = "HIBP retornou erro HTTP: ";
  constexpr std::string_view kRead = "Falha ao ler resposta: ";

  PasswordHash hash;
  if (!hash.compute(password)) return fail(std::string(kBuild) + "SHA-1 is unavailable");

  std::string url;
  if (auto ok = range_url(config_.base_url, hash.prefix(), &url); !ok)
    return std::unexpected(ok.error().prefixed(kBuild));

  http::EasyHandle curl = http::new_easy_handle();
  if (!curl) return fail(std::string(kBuild) + "curl_easy_init failed");
  http::HeaderList headers;
  // Add-Padding asks the service to pad its reply, so that the reply's size says less about which
  // prefix was asked for.
  for (const char* h : {"Add-Padding: true", "User-Agent: Pemberdax"})
    if (!headers.append(h)) return fail(std::string(kBuild) + "out of memory");

  // The curl handle works with pointers to the sink, the error buffer and the header list, so
  // these must stay in scope until the transfer ends.
  http::BodySink body(kMaxRangeReplyBytes);
  http::ErrorBuffer error_buffer{};
  CURLcode rc = http::set_request_options(curl.get(), {.url = url.c_str(),
                                                       .timeout = config_.timeout,
                                                       .ca_file = &config_.ca_file,
                                                       .headers = headers.get(),
                                                       .sink = &body,
                                                       .error_buffer = &error_buffer});
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  if (rc != CURLE_OK) return fail(std::string(kBuild) + curl_easy_strerror(rc));

  rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  const std::string detail = http::failure_text(error_buffer, rc);

  // The status is tested before the curl result, so a 503 whose body was cut short is still
  // reported as a 503.
  if (status >= 400 && status <= 599)
    return fail(std::string(kStatus) + http::status_text(status), ErrorKind::http_status, static_cast<int>(status));
  if (rc != CURLE_OK) {
    // No status line yet means the request never got an answer.
    if (status == 0) return fail(std::string(kSend) + detail, ErrorKind::transport);
    if (body.too_large)
      return fail(fmt::format("{}reply is larger than {} bytes", kRead, kMaxRangeReplyBytes), ErrorKind::transport);
    return fail(std::string(kRead) + detail, ErrorKind::transport);
  }
  return range_reply_lists(body.text, hash.suffix());
}

}  // namespace pemberdax::breach
