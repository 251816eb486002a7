#pragma once

// The front end compiled into the program: one brotli stream per file of
// the built front end, the script hashes of each page's inline scripts,
// and the answer to a request of the app scheme (fall-backs, content type,
// the page's content security policy with fresh nonces).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"

namespace pemberdax::shell {

// Placeholders the generator writes into pages; each request replaces
// them with a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__PEMBERDAX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__PEMBERDAX_STYLE_NONCE__";

struct AssetRow {
  std::string_view key;                  // "/index.html"
  std::span<const std::uint8_t> brotli;  // one brotli stream
  std::size_t plain_size = 0;
};

enum class CspHashKind : std::uint8_t { script, style };

struct CspHash {
  CspHashKind kind = CspHashKind::script;
  std::string_view source;  // "'sha256-...='"
};

struct PageHashes {
  std::string_view key;
  std::span<const CspHash> hashes;
};

// A view over constant data (the generated table) or over storage the
// caller keeps alive.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const AssetRow> rows, std::span<const PageHashes> pages, std::span<const CspHash> global_hashes)
      : rows_(rows), pages_(pages), global_(global_hashes) {}

  // Decompressed anew on every call.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The global hashes, then the page's own.
  std::vector<CspHash> page_hashes(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  std::span<const AssetRow> rows() const noexcept { return rows_; }

 private:
  const AssetRow* find(std::string_view key) const noexcept;

  std::span<const AssetRow> rows_;
  std::span<const PageHashes> pages_;
  std::span<const CspHash> global_;
};

struct AssetResponse {
  std::string key;  // the row that was served
  std::string body;
  std::string content_type;                            // "text/html; charset=utf-8", ...
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The content type of a key, by its extension.
std::string_view content_type_for(std::string_view key) noexcept;

// Answers a request path of the app scheme: one trailing "/" dropped,
// percent escapes decoded, one leading "/" dropped, "" -> "index.html";
// then the path, path + ".html", path + "/index.html", "index.html".
// `base_policy` is the configured policy text (directives joined by "; ").
// Fails with ErrorKind::not_found when nothing matches.
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view base_policy,
                                  RandomSource& random);

// Adds `sources` (blank-separated) to `directive` in a policy text,
// creating the directive at the end when it is missing.
std::string add_policy_sources(std::string_view policy, std::string_view directive, std::string_view sources);

}  // namespace pemberdax::shell
