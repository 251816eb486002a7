#include "pemberdax/agents/redaction.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::agents {
namespace {

constexpr std::array<std::string_view, 15> kSecretVariableWords{"PASSWORD", "PASSWD",  "SECRET", "TOKEN",      "JWT",
                                                                "BEARER",   "PRIVATE", "SEED",   "MNEMONIC",   "TOTP",
                                                                "OTP",      "API_KEY", "APIKEY", "CREDENTIAL", "AUTH"};

constexpr std::array<std::string_view, 25> kSecretKeyNames{
    "password",   "master_password", "master password", "passwd",        "passphrase", "secret",   "secret_key",
    "secret key", "token",           "access_token",    "refresh_token", "id_token",   "jwt",      "authorization",
    "bearer",     "private_key",     "private-key",     "private key",   "seed",       "mnemonic", "totp",
    "otp",        "api_key",         "apikey",          "credential"};

constexpr bool is_word_char(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }
constexpr bool is_blank(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
constexpr bool is_value_end(char c) noexcept { return is_blank(c) || c == ',' || c == '}' || c == ']'; }
constexpr bool is_bearer_token_end(char c) noexcept {
  return is_blank(c) || c == '"' || c == '\'' || c == ',' || c == ';';
}
constexpr bool is_token_delimiter(char32_t c) noexcept {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ':':
    case ';':
    case '=':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return is_unicode_white_space(c);
  }
}

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

std::string replace_known_values(std::string_view text, const RedactionList& list) {
  std::string cur(text);
  for (const auto& v : list.values()) {
    if (v.size() < kMinRedactedLength) continue;
    std::string next;
    next.reserve(cur.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = cur.find(v, pos)) != std::string::npos; pos = hit + v.size()) {
      next.append(cur, pos, hit - pos);
      next += kRedactedMarker;
    }
    next.append(cur, pos);
    cur = std::move(next);
  }
  return cur;
}

std::string redact_key_values(std::string_view text) {
  const std::string lower = ascii_lower_copy(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = std::string::npos, best_len = 0;
    for (const auto name : kSecretKeyNames) {
      const std::size_t at = lower.find(name, pos);
      if (at == std::string::npos) continue;
      if (at < best || (at == best && name.size() > best_len)) {
        best = at;
        best_len = name.size();
      }
    }
    if (best == std::string::npos) break;
    const std::size_t name_end = best + best_len;
    const bool inside_word =
        (best > 0 && is_word_char(text[best - 1])) || (name_end < text.size() && is_word_char(text[name_end]));
    std::size_t i = name_end;
    while (!inside_word && i < text.size() && is_blank(text[i])) ++i;
    if (inside_word || i >= text.size() || (text[i] != ':' && text[i] != '=')) {
      out.append(text.substr(pos, name_end - pos));
      pos = name_end;
      continue;
    }
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i, end = i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      start = i + 1;
      end = text.find_first_of("\"'", start);
      if (end == std::string_view::npos) end = text.size();
    } else if (lower.compare(best, best_len, "authorization") == 0) {
      // A header value is a scheme and its credentials: all of it goes.
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != ',' && text[end] != '}') ++end;
    } else {
      while (end < text.size() && !is_value_end(text[end])) ++end;
    }
    out.append(text.substr(pos, start - pos));
    // A value the known-value pass already replaced stays one marker.
    if (text.substr(start).starts_with(kRedactedMarker)) end = start + kRedactedMarker.size();
    if (end > start) out += kRedactedMarker;
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string redact_bearer_tokens(std::string_view text) {
  const std::string lower = ascii_lower_copy(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  constexpr std::string_view kBearer = "bearer ";
  for (std::size_t at; (at = lower.find(kBearer, pos)) != std::string::npos;) {
    const std::size_t start = at + kBearer.size();
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    while (end < text.size() && !is_bearer_token_end(text[end])) ++end;
    if (end > start) out += kRedactedMarker;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_pem_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    out.append(text.substr(pos, begin - pos));
    const std::size_t end = text.find(kEnd, begin);
    const std::size_t close = end == std::string_view::npos ? end : text.find(kDashes, end + kEnd.size());
    out += kRedactedMarker;
    if (close == std::string_view::npos) return out;
    pos = close + kDashes.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool all_bytes(std::string_view part, bool (*ok)(char)) { return std::all_of(part.begin(), part.end(), ok); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

RedactionList::~RedactionList() {
  for (std::string& v : values_) zeroize_string(v);
}

// Growth and settling never move a text into a block that is let go
// unwiped: a short text keeps its characters inside its string object.
void RedactionList::add(std::string_view value) {
  emplace_back_wiped(values_, value);
  settle();
}

void RedactionList::add_all(const std::vector<std::string>& values) {
  reserve_wiped(values_, values_.size() + values.size());
  values_.insert(values_.end(), values.begin(), values.end());
  settle();
}

void RedactionList::add_all(std::vector<std::string>&& values) {
  add_all(static_cast<const std::vector<std::string>&>(values));
  for (std::string& v : values) zeroize_string(v);
}

void RedactionList::settle() {
  // Sorted and made unique through their positions, then copied once.
  std::vector<std::size_t> order;
  order.reserve(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i)
    if (values_[i].size() >= kMinRedactedLength) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values_[a].size() > values_[b].size(); });
  std::set<std::string_view> seen;
  std::vector<std::string> unique;
  unique.reserve(order.size());
  for (const std::size_t i : order)
    if (seen.insert(values_[i]).second) unique.push_back(values_[i]);
  seen.clear();
  for (std::string& v : values_) zeroize_string(v);
  values_.swap(unique);
}

bool is_secret_like_variable_name(std::string_view name) {
  std::string upper(name);
  ascii_upper_in_place(upper);
  return std::any_of(kSecretVariableWords.begin(), kSecretVariableWords.end(),
                     [&](std::string_view w) { return upper.find(w) != std::string::npos; });
}

std::vector<std::string> collect_redaction_secrets(const RedactionSources& sources, const EnvironmentList& own_env,
                                                   const forms::ExtraEnv& extra_env, const model::VaultEntry* entry) {
  RedactionList list;
  std::vector<std::string> values;
  if (sources.access_token) emplace_back_wiped(values, *sources.access_token);
  if (sources.refresh_token) emplace_back_wiped(values, *sources.refresh_token);
  for (const auto& [name, value] : own_env)
    if (is_secret_like_variable_name(name)) emplace_back_wiped(values, value);
  for (const auto& [name, value] : extra_env)
    if (!value.starts_with("quarn://")) emplace_back_wiped(values, value);
  if (entry != nullptr) {
    for (const auto* field : {&entry->username, &entry->password, &entry->url, &entry->totp_secret})
      if (*field) emplace_back_wiped(values, **field);
  }
  list.add_all(std::move(values));
  return list.values();
}

std::string redact_matching_tokens(std::string_view text, const std::function<bool(std::string_view)>& predicate) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Scalar c = utf8_scalar_at(text, pos);
    if (is_token_delimiter(c.code)) {
      out.append(text.substr(pos, c.size));
      pos += c.size;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size()) {
      const Utf8Scalar d = utf8_scalar_at(text, end);
      if (is_token_delimiter(d.code)) break;
      end += d.size;
    }
    const std::string_view token = text.substr(pos, end - pos);
    if (predicate(token))
      out += kRedactedMarker;
    else
      out.append(token);
    pos = end;
  }
  return out;
}

bool is_jwt_like(std::string_view token) noexcept {
  const auto parts = split(token, '.');
  if (parts.size() != 3) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return !p.empty() &&
           all_bytes(p, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
  });
}

bool is_dashed_key_like(std::string_view token) noexcept {
  const auto parts = split(token, '-');
  if (parts.size() < 4) return false;
  const bool shaped = std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return p.size() >= 4 && all_bytes(p, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c); });
  });
  return shaped && std::any_of(token.begin(), token.end(), [](char c) { return is_ascii_upper(c); });
}

std::size_t secret_prefix_tail(std::string_view text, const RedactionList& list) {
  std::size_t longest = 0;
  for (const auto& v : list.values()) {
    if (v.size() <= kMinPrefixTail) continue;
    // Longest first: the first proper prefix found is the longest of this value.
    for (std::size_t k = std::min(v.size() - 1, text.size()); k >= kMinPrefixTail && k > longest; --k)
      if (text.ends_with(std::string_view(v).substr(0, k))) {
        longest = k;
        break;
      }
  }
  return longest;
}

std::string redact_output(std::string_view bytes, const RedactionList& list) {
  // Whole values first, on the bytes, so a tail is never taken out of a
  // value that is there in full; then the cut one at the end.
  std::string raw = replace_known_values(bytes, list);
  if (const std::size_t tail = secret_prefix_tail(raw, list); tail > 0) {
    raw.resize(raw.size() - tail);
    raw += kRedactedMarker;
  }
  return redact_secrets(utf8_lossy(raw), list);
}

std::string redact_secrets(std::string_view text, const RedactionList& list) {
  std::string t = replace_known_values(text, list);
  // Bearer tokens first: the key pass would otherwise take the word
  // "Bearer" after "Authorization:" and leave the token behind it.
  t = redact_bearer_tokens(t);
  t = redact_key_values(t);
  t = redact_matching_tokens(t, is_jwt_like);
  t = redact_matching_tokens(t, is_dashed_key_like);
  return redact_pem_blocks(t);
}

}  // namespace pemberdax::agents
