#pragma once

// What the asset generator does to each HTML page before it is stored:
// inline scripts are hashed for the page's policy, style elements get the
// style-nonce placeholder that each request replaces.

#include <string>
#include <string_view>
#include <vector>

namespace pemberdax::shell {

struct PreparedPage {
  std::string html;                        // with nonce placeholders in style elements
  std::vector<std::string> script_hashes;  // "'sha256-<base64>'", one per inline script, in page order
};

PreparedPage prepare_page(std::string_view html);

// "'sha256-" + base64(SHA-256(text)) + "'".
std::string script_hash_source(std::string_view script_text);

}  // namespace pemberdax::shell
