#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/breach/breach_check.hpp"

namespace pemberdax::breach {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
  std::string_view view() const { return p ? std::string_view(p) : std::string_view{}; }
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `host` as the URL parser normalised it (IPv4 in dotted decimal, IPv6 in
// brackets and compressed form).
bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1 && std::memcmp(&a, &in6addr_loopback, sizeof a) == 0;
  }
  const std::string h(host);
  in_addr a{};
  // inet_pton takes only strict dotted decimal, no octal or hex parts.
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

Error bad_address(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }

// Parses and checks the base address; on success `out` holds the request URL
// for `/range/<prefix>` below it.
Result<void> range_url(std::string_view base_url, std::string_view prefix, std::string* out) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::unexpected(Error("out of memory"));
  const std::string base(base_url);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(bad_address(fmt::format("invalid range service address: {}", curl_url_strerror(rc))));

  CurlStr scheme, host, query, fragment;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return std::unexpected(bad_address("invalid range service address: no scheme or host"));
  if (scheme.view() == "http") {
    if (!is_loopback_host(host.view()))
      return std::unexpected(bad_address(
          "range service address must use https; plain http is accepted only for loopback addresses"));
  } else if (scheme.view() != "https") {
    return std::unexpected(bad_address("range service address must use https"));
  }
  if (curl_url_get(url.get(), CURLUPART_QUERY, &query.p, 0) == CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_FRAGMENT, &fragment.p, 0) == CURLUE_OK)
    return std::unexpected(bad_address("range service address must not have a query or fragment"));
  if (!out) return {};

  CurlStr path;
  if (curl_url_get(url.get(), CURLUPART_PATH, &path.p, 0) != CURLUE_OK)
    return std::unexpected(bad_address("invalid range service address: no path"));
  std::string_view p = path.view();
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::string full_path = fmt::format("{}/range/{}", p, prefix);
  CurlStr full;
  if (curl_url_set(url.get(), CURLUPART_PATH, full_path.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &full.p, 0) != CURLUE_OK)
    return std::unexpected(bad_address("invalid range service address"));
  out->assign(full.view());
  return {};
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(long status) {
  const std::string_view phrase = reason_phrase(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (n > kMaxRangeReplyBytes - body->text.size()) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  body->text.append(data, n);
  return n;
}

// The 40 upper-case hex characters of SHA-1(password); wiped on release.
class PasswordHash {
 public:
  bool compute(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    const bool ok = EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha1(), nullptr) == 1 &&
                    len == 20;
    if (ok) {
      for (unsigned int i = 0; i < len; ++i) {
        hex_[2 * i] = kHexUpper[digest[i] >> 4];
        hex_[2 * i + 1] = kHexUpper[digest[i] & 0x0F];
      }
    }
    secure_wipe(digest.data(), digest.size());
    return ok;
  }
  ~PasswordHash() { secure_wipe(hex_.data(), hex_.size()); }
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

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail(std::string(kBuild) + "curl_easy_init failed");
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const char* h : {"Add-Padding: true", "User-Agent: Pemberdax"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (!next) return fail(std::string(kBuild) + "out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  Body body;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  const long timeout_ms = static_cast<long>(config_.timeout.count() > 0 ? config_.timeout.count() : 1);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &body);
  if (!config_.ca_file.empty()) set(CURLOPT_CAINFO, config_.ca_file.c_str());
  if (rc != CURLE_OK) return fail(std::string(kBuild) + curl_easy_strerror(rc));

  rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(rc);

  if (status >= 400 && status <= 599)
    return fail(std::string(kStatus) + status_text(status), ErrorKind::http_status, static_cast<int>(status));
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
