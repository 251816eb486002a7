/*
 * Runs HTTP transfers through libcurl so that the memory curl uses is zeroed before it is
 * released. The allocator hooks go in once, ahead of the first easy handle; request options are
 * then applied as a chain that stops at the first failure, and the response body arrives through a
 * write callback with a size cap. After a failed transfer, the last two functions give a text for
 * it and tell an absent server or unknown name from other causes.
 */
#include "pemberdax/http/curl.hpp"

#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::http {

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Comparing with the room left avoids overflow in size() + n, and relies on the text not being
  // over the limit on entry. With a limit of 10 and 8 bytes held, a 3-byte chunk is refused whole.
  if (n > sink->limit - sink->text.size()) {
    sink->too_large = true;
    return 0;  // curl stops with a write error
  }
  sink->text.append(data, n);
  return n;
}

void wiping_free(void* p) {
  if (p == nullptr) return;
  // The usable size can exceed the requested one, so the whole block is wiped without its size
  // being stored.
  secure_wipe(p, malloc_usable_size(p));
  std::free(p);
}

void* wiping_malloc(std::size_t n) { return std::malloc(n); }

void* wiping_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

// Never grows in place: the old block is copied, zeroed and freed.
void* wiping_realloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  const std::size_t old = malloc_usable_size(p);
  if (n <= old) return p;
  void* q = std::malloc(n);
  // On failure the old block stays valid and still belongs to the caller, as with realloc.
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old);
  wiping_free(p);
  return q;
}

char* wiping_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* q = static_cast<char*>(std::malloc(n));
  if (q != nullptr) std::memcpy(q, s, n);
  return q;
}

}  // namespace

void init_curl() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc, wiping_strdup,
                               wiping_calloc);
  });
}

EasyHandle new_easy_handle() noexcept {
  init_curl();
  return EasyHandle(curl_easy_init());
}

HeaderList::~HeaderList() {
  for (curl_slist* n = list_; n; n = n->next)
    if (n->data) secure_wipe(n->data, std::strlen(n->data));
  curl_slist_free_all(list_);
}

bool HeaderList::append(const char* line) noexcept {
  // A failed append returns null and leaves the old list intact, so list_ changes only on success.
  curl_slist* next = curl_slist_append(list_, line);
  if (!next) return false;
  list_ = next;
  return true;
}

// curl keeps pointers to the header list, error buffer and sink, so they must outlive the
// transfer. A timeout of 0 would mean no limit to curl, hence the minimum of 1 ms.
CURLcode set_request_options(CURL* curl, const RequestSetup& setup) noexcept {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, opt, value);
  };
  if (setup.error_buffer) set(CURLOPT_ERRORBUFFER, setup.error_buffer->data());
  set(CURLOPT_URL, setup.url);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(setup.timeout.count() > 0 ? setup.timeout.count() : 1));
  if (setup.ca_file && !setup.ca_file->empty()) set(CURLOPT_CAINFO, setup.ca_file->c_str());
  set(CURLOPT_HTTPHEADER, setup.headers);
  if (setup.sink) {
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, setup.sink);
  }
  return rc;
}

std::string failure_text(const ErrorBuffer& buffer, CURLcode rc) {
  return buffer[0] != '\0' ? std::string(buffer.data()) : std::string(curl_easy_strerror(rc));
}

// A name failure slower than `quick` returns false at once, without a second lookup.
bool nothing_there(CURL* curl, CURLcode rc, std::string_view host, std::chrono::milliseconds took,
                   std::chrono::milliseconds quick) {
  if (rc == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) return false;
    return os_errno == ECONNREFUSED;
  }
  if (rc != CURLE_COULDNT_RESOLVE_HOST || host.empty() || took > quick) return false;
  // curl does not say why the name did not resolve; the system resolver,
  // asked the same, tells an unknown name from one it could not look up.
  const std::string name(host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int answer = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
#ifdef EAI_NODATA
  if (answer == EAI_NODATA) return true;
#endif
  return answer == EAI_NONAME;
}

}  // namespace pemberdax::http
