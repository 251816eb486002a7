/*
 * Looks for a newer release of the program, downloads it and puts it in place of the program's own
 * file. check fills in the endpoint, fetches it over https and has read_release turn the answer
 * into an optional release, where an empty one means success with nothing to install. A caller
 * passes that release to download_and_install, which fetches the file, checks its signature and
 * only then writes it. The first step that fails ends the chain with its error, so nothing reaches
 * the disk before the signature has been accepted. The Updater's methods are const and change none
 * of its settings.
 */
#include "pemberdax/shell/updater.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/http/curl.hpp"
#include "pemberdax/http/url.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/shell/minisign.hpp"
#include "pemberdax/storage/atomic_file.hpp"

namespace pemberdax::shell {
namespace {

constexpr std::size_t kFeedLimit = 1024 * 1024;
constexpr std::size_t kDownloadLimit = std::size_t{512} * 1024 * 1024;

// Moves past the text just inserted, so a value that contains the pattern is not replaced again:
// turning "a" into "aa" in "ba" gives "baa" and stops at 3. The pattern must not be empty, since
// an empty one matches everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// An error status is still a Reply and not a failure, so callers must look at status before they
// use body.
struct Reply {
  long status = 0;
  std::string body;
};

Result<Reply> https_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t limit,
                        const std::string& ca_file) {
  // Both the feed address and the download address a feed names pass through here, so neither can
  // use plain http.
  auto parsed = http::parse_web_url(url);
  if (!parsed || parsed->scheme != "https") {
    return fail(fmt::format("update address must use https: {}", url), ErrorKind::invalid_input);
  }
  http::EasyHandle curl(curl_easy_init());
  if (!curl) return fail("out of memory", ErrorKind::failure);
  http::BodySink sink(limit);
  http::ErrorBuffer errors{};
  http::RequestSetup setup;
  // The setup keeps pointers to the address, the sink and the error buffer, so these must stay
  // alive until the transfer is over.
  setup.url = url.c_str();
  setup.timeout = timeout;
  setup.ca_file = &ca_file;
  setup.sink = &sink;
  setup.error_buffer = &errors;
  if (http::set_request_options(curl.get(), setup) != CURLE_OK) return fail("could not set up the request");
  // Set after the shared options, so that this choice of protocol is the one in force for the
  // transfer.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  const CURLcode rc = curl_easy_perform(curl.get());
  // Asked before the curl result, so that an answer over the limit is reported as such and not as
  // a general transfer error.
  if (sink.too_large) return fail("the update server sent more than expected", ErrorKind::transport);
  if (rc != CURLE_OK) return fail(http::failure_text(errors, rc), ErrorKind::transport);
  Reply reply;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.text);
  return reply;
}

// A missing member and one of another type look the same to the caller: a version given as the
// number 2 comes back as nullopt, just as no version does.
std::optional<std::string> member_text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
  std::string url(endpoint);
  for (auto [name, value] :
       {std::pair{std::string_view("current_version"), current_version}, std::pair{std::string_view("target"), target},
        std::pair{std::string_view("arch"), arch}}) {
    // In the format string a doubled brace stands for one brace, so for target the pattern comes
    // out as {{target}}. With target linux and arch x86_64, the ending {{target}}/{{arch}} becomes
    // linux/x86_64. The two lines after this one do the same for braces that were percent-encoded
    // in upper or lower case.
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return url;
}

Result<std::optional<UpdateRelease>> read_release(std::string_view body, const SemanticVersion& running,
                                                  std::string_view platform_key) {
  auto value = json::json_value_from_slice(body);
  if (!value || !value->is_object()) return fail("the update server's answer is not a release description");
  const json::Object& o = value->as_object();
  UpdateRelease release;
  release.version = member_text(o, "version").value_or("");
  const auto version = parse_semantic_version(release.version);
  if (!version) return fail(fmt::format("the update server's version is not a version: {}", release.version));
  // Returns before the address and signature are looked at, so an answer for a version that is not
  // newer need not carry them.
  if (!is_newer(*version, running)) return std::optional<UpdateRelease>{};
  release.notes = member_text(o, "notes").value_or("");
  release.pub_date = member_text(o, "pub_date").value_or("");
  const json::Object* download = &o;
  // Without a platforms member the address and signature are read from the top level. Once the
  // member is there, the entry for this platform is required, with no falling back to the top
  // level.
  if (const json::Value* platforms = o.find("platforms"); platforms != nullptr) {
    const json::Value* entry = platforms->is_object() ? platforms->as_object().find(platform_key) : nullptr;
    if (entry == nullptr || !entry->is_object()) {
      return fail(fmt::format("the platform `{}` was not found on the response `platforms` object", platform_key));
    }
    download = &entry->as_object();
  }
  auto url = member_text(*download, "url");
  if (!url) return fail("the `url` field was not set on the updater response");
  auto signature = member_text(*download, "signature");
  if (!signature) return fail("the `signature` field was not set on the updater response");
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return std::optional<UpdateRelease>(std::move(release));
}

Updater::Updater(UpdaterSettings settings, PackageInformation package, UpdaterOptions options)
    : settings_(std::move(settings)), package_(std::move(package)), options_(std::move(options)) {}

Result<std::optional<UpdateRelease>> Updater::check(std::chrono::milliseconds timeout) const {
  if (settings_.endpoint.empty()) return fail(std::string(kNoUpdateServer), ErrorKind::unavailable);
  const std::string url = expand_endpoint(settings_.endpoint, options_.target, options_.arch, package_.version_text);
  auto reply = PDX_TRY(https_get(url, timeout, kFeedLimit, options_.ca_file));
  // 204 is the server's way of saying there is no update; it has no body to read.
  if (reply.status == 204) return std::optional<UpdateRelease>{};
  if (reply.status != 200) {
    return fail(fmt::format("the update server answered with status {}", reply.status), ErrorKind::http_status,
                static_cast<int>(reply.status));
  }
  // The key joins target and arch with a hyphen, as in linux-x86_64, and must match a name under
  // platforms exactly.
  return read_release(reply.body, package_.version, options_.target + "-" + options_.arch);
}

Result<void> Updater::verify(const std::string& bytes, const UpdateRelease& release) const {
  const auto key = PDX_TRY(parse_minisign_public_key_base64(settings_.pubkey));
  // The release carries the whole minisign signature text wrapped once more in base64, so it is
  // unwrapped here before verify_minisign reads it.
  auto signature = crypto::base64_decode(release.signature);
  if (!signature) return fail("The signature verification failed: the signature is not base64", ErrorKind::crypto);
  PDX_TRY_VOID(verify_minisign(key, crypto::as_bytes(bytes), crypto::as_text(*signature)));
  return {};
}

// Checks no signature itself: the bytes must have been through verify first, as
// download_and_install does.
Result<void> Updater::install(const std::string& bytes) const {
  namespace fs = std::filesystem;
  const fs::path target(options_.program_path);
  if (target.empty()) return fail("Cannot install the update: the program's own path is unknown");
  // A hidden name in the program's folder, so the rename stays on one file
  // system; the result is executable like the program it replaces.
  storage::AtomicWriteOptions options;
  options.mode = 0755;
  options.temporary = target.parent_path() / fmt::format(".pemberdax-update-{}", new_uuid_v4(system_random()));
  auto written = storage::write_file_atomic(target, bytes, storage::posix_file_layer(storage::OsErrorText::description),
                                            system_random(), options);
  if (!written) return std::unexpected(written.error().prefixed("Cannot install the update: "));
  return {};
}

Result<void> Updater::download_and_install(const UpdateRelease& release) const {
  auto reply = PDX_TRY(https_get(release.url, options_.download_timeout, kDownloadLimit, options_.ca_file));
  if (reply.status != 200) {
    return fail(fmt::format("Download request failed with status: {}", reply.status), ErrorKind::http_status,
                static_cast<int>(reply.status));
  }
  // The same bytes in memory are checked and then installed, so nothing can change between the two
  // steps.
  PDX_TRY_VOID(verify(reply.body, release));
  return install(reply.body);
}

}  // namespace pemberdax::shell
