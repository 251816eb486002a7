/*
 * Scans an HTML page in one pass for script and style elements, to prepare it for a content
 * security policy. Inline scripts stay as they are and yield one hash source each; style tags
 * without a nonce get one holding a placeholder, to be replaced when the page is served. Comments
 * and element bodies are skipped, so tags quoted inside them are not touched.
 */
#include "pemberdax/shell/asset_html.hpp"

#include <cctype>

#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/shell/asset_table.hpp"

namespace pemberdax::shell {
namespace {

// The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t find_ci(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
    if (starts_with_ci(s, i, word)) return i;
  }
  return std::string_view::npos;
}

struct StartTag {
  std::size_t end = std::string_view::npos;  // index just past '>'
  std::size_t close = 0;                     // index of '>' (or of "/>")
  std::vector<std::string> attributes;       // lower-case names
};

// Reads the attributes of a start tag whose name ends at `at`.
StartTag read_start_tag(std::string_view s, std::size_t at) {
  // The field end stays npos when the text runs out before the tag closes, which prepare_page
  // takes as the sign to stop.
  StartTag tag;
  std::size_t i = at;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) break;
    if (s[i] == '>') {
      tag.close = i;
      tag.end = i + 1;
      return tag;
    }
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '>') {
      tag.close = i;
      tag.end = i + 2;
      return tag;
    }
    if (s[i] == '/') {
      ++i;
      continue;
    }
    std::string name;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') name.push_back(lower(s[i++]));
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && is_space(s[i])) ++i;
      // A quoted value is skipped up to its own quote, so a closing bracket inside it does not end
      // the tag.
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        while (i < s.size() && s[i] != quote) ++i;
        if (i < s.size()) ++i;
      } else {
        while (i < s.size() && !is_space(s[i]) && s[i] != '>') ++i;
      }
    }
    if (!name.empty()) tag.attributes.push_back(std::move(name));
  }
  return tag;
}

bool has(const StartTag& tag, std::string_view name) {
  for (const auto& a : tag.attributes) {
    if (a == name) return true;
  }
  return false;
}

// True when `word` starts a tag name at `at` (followed by space, '>' or '/').
bool tag_name_at(std::string_view s, std::size_t at, std::string_view word) {
  if (!starts_with_ci(s, at, word)) return false;
  const std::size_t after = at + word.size();
  return after < s.size() && (is_space(s[after]) || s[after] == '>' || s[after] == '/');
}

}  // namespace

// Browsers hash the script text exactly as it stands, so script_text must hold each byte between
// the tags, white space included.
std::string script_hash_source(std::string_view script_text) {
  const auto digest = crypto::sha256(script_text);
  return "'sha256-" + crypto::base64_encode(digest) + "'";
}

PreparedPage prepare_page(std::string_view s) {
  PreparedPage page;
  std::string& out = page.html;
  out.reserve(s.size() + 64);
  // Everything in s before this index is already in out; text is appended only at an insertion and
  // once at the end.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') continue;
    if (s.compare(i, 4, "<!--") == 0) {
      const std::size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      // One less than the next position, as the loop adds one: with the end mark at 10, i becomes
      // 12 and the scan goes on at 13.
      i = end + 2;
      continue;
    }
    const bool script = tag_name_at(s, i + 1, "script");
    const bool style = !script && tag_name_at(s, i + 1, "style");
    if (!script && !style) continue;
    const std::string_view name = script ? "script" : "style";
    const StartTag tag = read_start_tag(s, i + 1 + name.size());
    if (tag.end == std::string_view::npos) break;
    // An unclosed element runs to the end of the page; it is still hashed or given its nonce, and
    // then the scan stops.
    const std::size_t body_end = find_ci(s, script ? "</script" : "</style", tag.end);
    if (script && !has(tag, "src")) {
      page.script_hashes.push_back(
          script_hash_source(s.substr(tag.end, (body_end == std::string_view::npos ? s.size() : body_end) - tag.end)));
    }
    if (style && !has(tag, "nonce")) {
      // The nonce goes right before the closing bracket, or before the slash of a self-closing
      // tag.
      out.append(s, copied, tag.close - copied);
      out.append(" nonce=\"").append(kStyleNoncePlaceholder).append("\"");
      copied = tag.close;
    }
    if (body_end == std::string_view::npos) break;
    i = body_end + 1;
  }
  out.append(s, copied);
  return page;
}

}  // namespace pemberdax::shell
