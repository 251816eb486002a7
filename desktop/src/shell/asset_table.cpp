/*
 * Serves Brotli-compressed assets from a table and builds the content security policy that goes
 * with an HTML page. serve_asset turns a request path into a key, unpacks that row and picks a
 * content type. For HTML it also gathers the page's hashes, replaces nonce placeholders in the
 * body with fresh numbers and adds both to the base policy. Body and policy of one response belong
 * together, since their nonces must be equal.
 */
#include "pemberdax/shell/asset_table.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "pemberdax/base/text.hpp"

namespace pemberdax::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads eight random bytes as one big-endian number and prints it in decimal; six zero bytes
// followed by 1 and 2 give 258.
std::string fresh_nonce(RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::uint64_t n = 0;
  for (auto b : bytes) n = (n << 8) | b;
  return fmt::format("{}", n);
}

// Replaces every `placeholder` with one fresh nonce; the nonce, or empty
// when the page has no such placeholder.
std::string replace_placeholder(std::string& page, std::string_view placeholder, RandomSource& random) {
  if (page.find(placeholder) == std::string::npos) return {};
  const std::string nonce = fresh_nonce(random);
  std::string out;
  out.reserve(page.size());
  std::size_t from = 0;
  for (std::size_t at; (at = page.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
    out.append(page, from, at - from).append(nonce);
  }
  out.append(page, from);
  page = std::move(out);
  return nonce;
}

}  // namespace

const AssetRow* AssetTable::find(std::string_view key) const noexcept {
  for (const auto& row : rows_) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// An unknown key and a failed decode both give nullopt, so serve_asset asks contains first to tell
// the two apart.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetRow* row = find(key);
  if (row == nullptr) return std::nullopt;
  // The row's plain_size must be the exact unpacked size: the buffer is made from it, and a
  // shorter or longer result counts as a failure.
  std::string out(row->plain_size, '\0');
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(row->brotli.size(), row->brotli.data(), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != row->plain_size) {
    return std::nullopt;
  }
  return out;
}

// The global hashes come first, then those of the page itself; a key without a page row gets the
// global ones alone.
std::vector<CspHash> AssetTable::page_hashes(std::string_view key) const {
  std::vector<CspHash> out(global_.begin(), global_.end());
  for (const auto& page : pages_) {
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.key);
  return out;
}

namespace {

struct ContentType {
  std::string_view ext, type;
};

// Each extension includes its dot, so .js does not match a .mjs key and the order of the rows has
// no effect.
constexpr std::array<ContentType, 16> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".map", "application/json"},
}};

}  // namespace

std::string_view content_type_for(std::string_view key) noexcept {
  for (const auto& t : kContentTypes) {
    if (ends_with(key, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

// Appends sources to one directive while rebuilding the policy without empty parts. Given
// default-src 'self'; script-src 'self', adding 'nonce-5' to script-src yields default-src 'self';
// script-src 'self' 'nonce-5'. A directive the policy lacks is added at the end.
std::string add_policy_sources(std::string_view policy, std::string_view directive, std::string_view sources) {
  if (sources.empty()) return std::string(policy);
  std::string out;
  bool found = false;
  std::size_t from = 0;
  while (from <= policy.size()) {
    std::size_t end = policy.find(';', from);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(from, end - from);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (!part.empty()) {
      if (!out.empty()) out += "; ";
      out += part;
      // A directive without values has no space; name_end is then npos and the whole part is
      // compared.
      const std::size_t name_end = part.find(' ');
      if (part.substr(0, name_end) == directive) {
        out.append(" ").append(sources);
        found = true;
      }
    }
    from = end + 1;
  }
  if (!found) {
    if (!out.empty()) out += "; ";
    out.append(directive).append(" ").append(sources);
  }
  return out;
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view base_policy,
                                  RandomSource& random) {
  std::string_view raw = request_path;
  // Query and fragment are cut before decoding, so an encoded question mark stays part of the
  // name.
  if (const auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  std::string path = percent_decoded(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // Tried in order: a request for /docs/?x=1 becomes docs and looks for /docs, /docs.html,
  // /docs/index.html and last /index.html. An unknown path thus gets the start page, and not_found
  // arises only when the table has no /index.html.
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              std::string("/index.html")};
  const auto hit =
      std::find_if(candidates.begin(), candidates.end(), [&](const std::string& key) { return table.contains(key); });
  if (hit == candidates.end()) return fail(fmt::format("asset not found: {}", request_path), ErrorKind::not_found);

  AssetResponse response;
  response.key = *hit;
  auto body = table.get(response.key);
  if (!body) return fail(fmt::format("asset could not be decoded: {}", response.key), ErrorKind::failure);
  response.body = std::move(*body);
  response.content_type = std::string(content_type_for(response.key));
  if (ends_with(response.key, ".html")) {
    std::string script_sources, style_sources;
    for (const CspHash& h : table.page_hashes(response.key)) {
      std::string& to = h.kind == CspHashKind::script ? script_sources : style_sources;
      if (!to.empty()) to += ' ';
      to += h.source;
    }
    for (auto [placeholder, sources] :
         {std::pair{kScriptNoncePlaceholder, &script_sources}, std::pair{kStyleNoncePlaceholder, &style_sources}}) {
      // A placeholder absent from the body gives an empty nonce and adds nothing to the policy.
      // Script and style each get their own nonce.
      const std::string nonce = replace_placeholder(response.body, placeholder, random);
      if (nonce.empty()) continue;
      if (!sources->empty()) *sources += ' ';
      sources->append("'nonce-").append(nonce).append("'");
    }
    std::string policy = add_policy_sources(base_policy, "script-src", script_sources);
    policy = add_policy_sources(policy, "style-src", style_sources);
    response.content_security_policy = std::move(policy);
  }
  return response;
}

}  // namespace pemberdax::shell
