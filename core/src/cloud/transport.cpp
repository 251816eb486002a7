#include "transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>

namespace pemberdax::cloud {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
  std::string_view view() const { return p ? std::string_view(p) : std::string_view{}; }
};
// Header lists hold the bearer token; they are wiped before curl frees them.
struct SlistFree {
  void operator()(curl_slist* l) const noexcept {
    for (curl_slist* n = l; n; n = n->next)
      if (n->data) secure_wipe(n->data, std::strlen(n->data));
    curl_slist_free_all(l);
  }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// `host` as curl's URL parser gives it: IPv4 in dotted decimal, IPv6 in
// brackets.
bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1 && std::memcmp(&a, &in6addr_loopback, sizeof a) == 0;
  }
  const std::string h(host);
  in_addr a{};
  // inet_pton takes strict dotted decimal only, no octal or hex forms.
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

Error refused(std::string reason) { return Error(std::move(reason), ErrorKind::invalid_input); }

struct BodySink {
  std::string text;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > kMaxReplyBytes - sink->text.size()) {
    sink->too_large = true;
    return 0;  // curl stops with a write error
  }
  sink->text.append(data, n);
  return n;
}

}  // namespace

Result<CheckedUrl> check_url(std::string_view url, bool allow_query, bool* usable) {
  if (usable) *usable = false;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::unexpected(refused("out of memory"));
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(refused(fmt::format("relative URL or malformed address: {}", curl_url_strerror(rc))));
  if (usable) *usable = true;

  CheckedUrl out;
  CurlStr scheme, host, port, user, password, query, fragment;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || host.view().empty())
    return std::unexpected(refused("the address has no scheme or host"));
  out.scheme = std::string(scheme.view());
  out.host = std::string(host.view());
  if (curl_url_get(u.get(), CURLUPART_PORT, &port.p, 0) == CURLUE_OK) out.port = std::string(port.view());

  if (out.scheme == "http") {
    if (!is_loopback_host(out.host))
      return std::unexpected(refused("plain http is accepted only for loopback addresses; use https"));
    out.loopback_http = true;
  } else if (out.scheme != "https") {
    return std::unexpected(refused("unsupported URL scheme; use https"));
  }
  if (curl_url_get(u.get(), CURLUPART_USER, &user.p, 0) == CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PASSWORD, &password.p, 0) == CURLUE_OK)
    return std::unexpected(refused("the address must not carry a user name or password"));
  if (curl_url_get(u.get(), CURLUPART_FRAGMENT, &fragment.p, 0) == CURLUE_OK)
    return std::unexpected(refused("the address must not have a fragment"));
  if (!allow_query && curl_url_get(u.get(), CURLUPART_QUERY, &query.p, 0) == CURLUE_OK)
    return std::unexpected(refused("the address must not have a query"));
  return out;
}

ApiClient::Transport::Transport(std::chrono::milliseconds timeout, std::string ca_file)
    : easy_(curl_easy_init()), timeout_(timeout), ca_file_(std::move(ca_file)) {}

ApiClient::Transport::~Transport() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

Result<ApiClient::Reply> ApiClient::Transport::perform(std::string_view method, const std::string& url,
                                                       const SecretString* bearer, const std::string* json_body,
                                                       bool loopback_http) {
  std::chrono::milliseconds timeout = timeout_;
  if (!easy_) {
    // The configured handle could not be made: try a plain one.
    easy_ = curl_easy_init();
    timeout = kFallbackRequestTimeout;
    if (!easy_)
      return fail(fmt::format("builder error (the HTTP client could not be created) for url ({})", url),
                  ErrorKind::transport);
  }
  CURL* curl = static_cast<CURL*>(easy_);
  // Keeps the connection cache, forgets every option of the last request.
  curl_easy_reset(curl);

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](std::string_view line) {
    const std::string copy(line);
    curl_slist* next = curl_slist_append(headers.get(), copy.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool ok = add_header("Expect:");  // no 100-continue round trip
  if (json_body) {
    ok = ok && add_header("Content-Type: application/json");
  } else {
    ok = ok && add_header("Content-Type:");  // curl's form type would go out otherwise
  }
  if (bearer) {
    // SecretString's buffer is NUL-terminated like any basic_string.
    SecretString line("Authorization: Bearer ");
    line.append(bearer->view());
    curl_slist* next = curl_slist_append(headers.get(), line.data());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    ok = ok && next != nullptr;
  }
  if (!ok) return fail(fmt::format("builder error (out of memory) for url ({})", url), ErrorKind::transport);

  BodySink sink;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() > 0 ? timeout.count() : 1));
  if (!ca_file_.empty()) set(CURLOPT_CAINFO, ca_file_.c_str());
  // A proxy in between would see the token of a plain-http request.
  if (loopback_http) set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &sink);
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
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

  rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) {
    const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(rc);
    zeroize_string(sink.text);
    return fail(fmt::format("error sending request ({}) for url ({})", detail, url), ErrorKind::transport);
  }
  Reply reply;
  reply.status = status;
  reply.body = std::move(sink.text);
  reply.body_complete = rc == CURLE_OK && !sink.too_large;
  reply.url = url;
  return reply;
}

}  // namespace pemberdax::cloud
