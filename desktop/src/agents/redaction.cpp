/*
 * Takes secrets out of text in two stages. Known values come first: a RedactionList marks the
 * bytes they occupy in an array parallel to the text, and each marked run becomes a marker.
 * Pattern passes then work on the result and catch bearer tokens, named values, JWTs, dashed keys
 * and PEM blocks that no list knew of. The list is filled by add calls and builds its sorted
 * values and hash tables on the first read after a change. For a pair of output streams, a secret
 * cut off at the end of one or split between the two is marked as well.
 */
#include "pemberdax/agents/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <unordered_map>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/json/reader.hpp"

namespace pemberdax::agents {
namespace {

// Looked for anywhere inside the upper-cased name, so DB_PASSWORD_OLD matches, and so does AUTHOR
// through AUTH.
constexpr std::array<std::string_view, 15> kSecretVariableWords{"PASSWORD", "PASSWD",  "SECRET", "TOKEN",      "JWT",
                                                                "BEARER",   "PRIVATE", "SEED",   "MNEMONIC",   "TOTP",
                                                                "OTP",      "API_KEY", "APIKEY", "CREDENTIAL", "AUTH"};

// Kept in lower case because they are searched for in a lower-cased copy of the text. Some names
// begin with another one, as "secret_key" does with "secret"; the search settles that by length,
// not by the order here.
constexpr std::array<std::string_view, 25> kSecretKeyNames{
    "password",   "master_password", "master password", "passwd",        "passphrase", "secret",   "secret_key",
    "secret key", "token",           "access_token",    "refresh_token", "id_token",   "jwt",      "authorization",
    "bearer",     "private_key",     "private-key",     "private key",   "seed",       "mnemonic", "totp",
    "otp",        "api_key",         "apikey",          "credential"};

// The underscore counts as part of a word, which keeps "token" from being found inside
// "token_count".
constexpr bool is_word_char(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }
constexpr bool is_blank(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
constexpr bool is_value_end(char c) noexcept { return is_blank(c) || c == ',' || c == '}' || c == ']'; }
constexpr bool is_bearer_token_end(char c) noexcept {
  return is_blank(c) || c == '"' || c == '\'' || c == ',' || c == ';';
}
// Dots, dashes and underscores are not delimiters: a JWT or a dashed key has to reach its
// predicate as one token.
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

// Reads 8 bytes through memcpy because the position is rarely aligned. The caller must make sure
// that 8 bytes are there. The number depends on the machine's byte order, which is harmless as
// table and text are read the same way.
std::uint64_t load_window(const char* p) noexcept {
  std::uint64_t k = 0;
  std::memcpy(&k, p, sizeof k);
  return k;
}

// Multiplies to spread the key and keeps the top bits, so a shift of 60 gives slots 0 to 15.
// Shifting a 64-bit number by 64 is undefined in C++, hence the separate case.
std::size_t window_slot(std::uint64_t key, unsigned shift) noexcept {
  return shift >= 64 ? 0 : static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
}

void mark_range(std::span<char> covered, std::size_t from, std::size_t to) {
  std::fill(covered.begin() + static_cast<std::ptrdiff_t>(from), covered.begin() + static_cast<std::ptrdiff_t>(to), 1);
}

// Each maximal covered run becomes one marker.
std::string replace_covered(std::string_view text, std::span<const char> covered) {
  // The marks must be as long as the text. Two secrets marked at bytes 2 to 9 and 9 to 15 touch
  // and give a single marker, so the result does not tell how many values stood there.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      std::size_t j = i;
      while (j < text.size() && !covered[j]) ++j;
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    while (i < text.size() && covered[i]) ++i;
    out += kRedactedMarker;
  }
  return out;
}

// Finds the leftmost secret name that stands as a word of its own and is followed by ':' or '=',
// and replaces the value after it: in "password = hunter2, x" only "hunter2" goes. Lowering ASCII
// letters keeps every offset, so positions found in the lowered copy hold in the text.
std::string redact_key_values(std::string_view text) {
  const std::string lower = ascii_lower_copy(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Each name's next occurrence, searched again only once passed: a text
  // full of names costs one search per occurrence, not one per name each.
  std::array<std::size_t, kSecretKeyNames.size()> next{};
  for (std::size_t k = 0; k < kSecretKeyNames.size(); ++k) next[k] = lower.find(kSecretKeyNames[k]);
  while (pos < text.size()) {
    std::size_t best = std::string::npos, best_len = 0;
    for (std::size_t k = 0; k < kSecretKeyNames.size(); ++k) {
      const std::string_view name = kSecretKeyNames[k];
      if (next[k] != std::string::npos && next[k] < pos) next[k] = lower.find(name, pos);
      const std::size_t at = next[k];
      if (at == std::string::npos) continue;
      // At the same position the longer name must win. In "secret_key=abc" the shorter "secret"
      // would be followed by a word character, be dismissed as part of a word, and leave abc
      // standing.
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
    // Not an assignment: the text is copied through the end of the name only, so that another name
    // right behind it is still found.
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
      // Either kind of quote closes the value, and an unclosed one runs to the end of the text.
      // Both quotes stay in the output, as only what lies between start and end is replaced.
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
    // An empty value gets no marker. The position moves on in either case, since end is never
    // before start and start lies past the name.
    if (end > start) out += kRedactedMarker;
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Finds "bearer " in any letter case, keeps the word and replaces what follows up to a blank,
// quote, comma or semicolon: "Bearer abc; x" loses only abc.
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

// Replaces everything from a BEGIN line through the dashes that close the next END line with one
// marker. The labels of the two lines are not compared.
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
    // A block with no END line, or one cut off within it, takes the rest of the text along: key
    // material may reach to the very end.
    if (close == std::string_view::npos) return out;
    pos = close + kDashes.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool all_bytes(std::string_view part, bool (*ok)(char)) { return std::all_of(part.begin(), part.end(), ok); }

// Keeps empty parts, so "a..b" gives three and a text without the separator gives one. Callers
// rely on the exact count. The parts are views and live no longer than the text.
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

// The lookup keys are wiped too, since each is 8 bytes of a listed value.
RedactionList::~RedactionList() {
  for (auto& v : values_) zeroize_string(v);
  std::fill(window_keys_.begin(), window_keys_.end(), 0);
  std::fill(head_keys_.begin(), head_keys_.end(), 0);
}

// Growth and settling never move a text into a block that is let go
// unwiped: a short text keeps its characters inside its string object.
void RedactionList::insert(std::string_view value, bool windowed) {
  // Very short values are dropped, as they would turn up all over ordinary text. The flags in
  // windowed_ run parallel to values_, so both must grow together.
  if (value.size() < kMinRedactedLength) return;
  emplace_back_wiped(values_, value);
  windowed_.push_back(windowed ? 1 : 0);
  settled_ = false;
}

// For secrets: once a value is long enough for a window, any window-sized piece of it is covered,
// so a truncated or wrapped secret is still found.
void RedactionList::add(std::string_view value) { insert(value, true); }

// For values that are not secret in their pieces, such as names and addresses: covered only where
// the complete value appears.
void RedactionList::add_whole(std::string_view value) { insert(value, false); }

void RedactionList::reserve(std::size_t more) {
  reserve_wiped(values_, values_.size() + more);
  windowed_.reserve(values_.size() + more);
}

void RedactionList::add_all(const std::vector<std::string>& values) {
  reserve(values.size());
  for (const auto& v : values) insert(v, true);
}

// Carries each value's flag over, so a name in the other list does not turn into a secret matched
// by its pieces.
void RedactionList::add_all(const RedactionList& other) {
  reserve(other.values_.size());
  for (std::size_t i = 0; i < other.values_.size(); ++i) insert(other.values_[i], other.windowed_[i] != 0);
}

// The list takes its own copies, then the caller's strings are wiped in place.
void RedactionList::add_all(std::vector<std::string>&& values) {
  add_all(static_cast<const std::vector<std::string>&>(values));
  for (std::string& v : values) zeroize_string(v);
}

// Settling sorts and drops duplicates, so an index into this vector is not the order of insertion.
// It belongs with is_windowed and holds until the next add.
const std::vector<std::string>& RedactionList::values() const {
  settle();
  return values_;
}

bool RedactionList::is_windowed(std::size_t index) const {
  settle();
  return windowed_[index] != 0;
}

std::size_t RedactionList::longest_whole() const {
  settle();
  return longest_whole_;
}

namespace {

// An open-addressing table of 8-byte keys at least twice as large as `n`.
unsigned table_bits(std::size_t n) {
  // For n = 5 this gives 4 bits, 16 slots; for n = 0 it gives 1 bit, two empty slots. At least
  // half the slots stay empty, and the probe loops depend on that to come to an end.
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < 2 * n) ++bits;
  return bits;
}

}  // namespace

// Once after a change, on the first read: a run adds a few thousand values
// in a handful of calls and reads the list only when its output is in.
void RedactionList::settle() const {
  // The readers are const, yet the first one after a change rebuilds the list here.
  if (settled_) return;
  settled_ = true;
  std::vector<std::size_t> order(values_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Longest first, and values of equal length stay in the order they were added.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values_[a].size() > values_[b].size(); });
  std::vector<std::string> unique;
  unique.reserve(order.size());
  std::vector<char> windowed;
  windowed.reserve(order.size());
  {
    // Each value's place among the unique ones (views into values_, which
    // stays put until they are all moved).
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(order.size());
    std::vector<std::size_t> keep;
    keep.reserve(order.size());
    for (const std::size_t i : order) {
      // Maps a value to its place in the new list, which is also its index in the new flags;
      // keep.size() is that place as long as both grow in step.
      const auto [at, fresh] = seen.try_emplace(values_[i], keep.size());
      if (!fresh) {
        // The same value as a secret and as a name is a secret.
        windowed[at->second] = static_cast<char>(windowed[at->second] | windowed_[i]);
        continue;
      }
      keep.push_back(i);
      windowed.push_back(windowed_[i]);
    }
    for (const std::size_t i : keep) unique.push_back(std::move(values_[i]));
  }
  // Still here are the duplicates, and moved strings whose characters may remain inside the string
  // object.
  for (auto& v : values_) zeroize_string(v);
  values_ = std::move(unique);
  windowed_ = std::move(windowed);

  // Counted before the tables are sized. With an 8-byte window, a 12-byte secret has 12 - 8 + 1 =
  // 5 windows. Values shorter than a window go to short_ and are searched for directly.
  std::size_t windows = 0, heads = 0;
  longest_whole_ = 0;
  short_.clear();
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const std::size_t n = values_[i].size();
    if (n < kSecretWindow) short_.push_back(i);
    if (windowed_[i] && n >= kSecretWindow)
      windows += n - kSecretWindow + 1;
    else
      longest_whole_ = std::max(longest_whole_, n);
    if (!windowed_[i] && n >= kSecretWindow) ++heads;
  }
  // The old keys are wiped before assign, which may let go of their block when the tables grow.
  std::fill(window_keys_.begin(), window_keys_.end(), 0);
  std::fill(head_keys_.begin(), head_keys_.end(), 0);
  const unsigned bits = table_bits(windows), head_bits = table_bits(heads);
  window_shift_ = 64 - bits;
  head_shift_ = 64 - head_bits;
  window_keys_.assign(std::size_t{1} << bits, 0);
  // Occupied slots need their own flag because a key of 0 is possible: eight zero bytes in a
  // value.
  window_used_.assign(std::size_t{1} << bits, 0);
  head_keys_.assign(std::size_t{1} << head_bits, 0);
  head_values_.assign(std::size_t{1} << head_bits, 0);
  // The sizes are powers of two, so masking with size - 1 wraps a probe back to slot 0.
  const std::size_t mask = window_keys_.size() - 1, head_mask = head_keys_.size() - 1;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const std::string& v = values_[i];
    if (v.size() < kSecretWindow) continue;
    if (!windowed_[i]) {
      // A name is found whole, from its first 8 bytes; several may share them.
      const std::uint64_t key = load_window(v.data());
      std::size_t slot = window_slot(key, head_shift_);
      while (head_values_[slot] != 0) slot = (slot + 1) & head_mask;
      head_keys_[slot] = key;
      // Stored as index + 1, which leaves 0 to mean an empty slot.
      head_values_[slot] = static_cast<std::uint32_t>(i + 1);
      continue;
    }
    // One window starts at each byte, so pieces are found at any offset. A window that repeats
    // reuses its slot, which only leaves the table emptier than it was sized for.
    for (std::size_t at = 0; at + kSecretWindow <= v.size(); ++at) {
      const std::uint64_t key = load_window(v.data() + at);
      std::size_t slot = window_slot(key, window_shift_);
      while (window_used_[slot] && window_keys_[slot] != key) slot = (slot + 1) & mask;
      window_keys_[slot] = key;
      window_used_[slot] = 1;
    }
  }
}

bool RedactionList::has_window(std::uint64_t key) const noexcept {
  if (window_used_.empty()) return false;  // moved from
  const std::size_t mask = window_keys_.size() - 1;
  // Probes from the key's home slot until the key or an unused slot turns up.
  for (std::size_t slot = window_slot(key, window_shift_); window_used_[slot]; slot = (slot + 1) & mask)
    if (window_keys_[slot] == key) return true;
  return false;
}

// Sets marks and never clears any, so several calls and other passes can add to the same array,
// which must be as long as the text. With an 8-byte window, 10 consecutive bytes of a 12-byte
// secret match at three offsets and are covered in full.
void RedactionList::cover(std::string_view text, std::span<char> covered) const {
  settle();
  if (text.size() >= kSecretWindow) {
    const std::size_t head_mask = head_keys_.size() - 1;
    std::size_t marked_to = 0;
    for (std::size_t i = 0; i + kSecretWindow <= text.size(); ++i) {
      const std::uint64_t key = load_window(text.data() + i);
      if (has_window(key)) {
        // Skips bytes the previous windows marked: a hit at 0 marks bytes 0 to 7, and a hit at 1
        // then adds byte 8 alone.
        mark_range(covered, std::max(i, marked_to), i + kSecretWindow);
        marked_to = i + kSecretWindow;
      }
      for (std::size_t slot = window_slot(key, head_shift_); !head_values_.empty() && head_values_[slot] != 0;
           slot = (slot + 1) & head_mask) {
        if (head_keys_[slot] != key) continue;
        const std::string& value = values_[head_values_[slot] - 1];
        if (text.substr(i).starts_with(value)) mark_range(covered, i, i + value.size());
      }
    }
  }
  // Short secrets and names: every occurrence, overlapping ones included.
  for (const std::size_t v : short_) {
    const std::string& value = values_[v];
    // The search resumes one byte after the last hit, not behind it: "ababab" in "abababab" is
    // found at 0 and at 2, and all 8 bytes are covered.
    for (std::size_t hit = text.find(value); hit != std::string_view::npos; hit = text.find(value, hit + 1))
      mark_range(covered, hit, hit + value.size());
  }
}

void add_vault_secrets(RedactionList& list, const model::Vault& vault) {
  // Only an estimate, made so that the list grows once up front; a number that is too low costs
  // further growth and loses no value.
  std::size_t n = vault.environments.size() * 4;
  for (const auto& e : vault.entries) n += 3 + 3 * e.history.size();
  list.reserve(n);
  // Values shorter than a window are left out here, because across a whole vault they could only
  // be matched as short, common strings.
  auto secret = [&](const std::optional<std::string>& v) {
    if (v && v->size() >= kSecretWindow) list.add(*v);
  };
  // Entries are not filtered by deletion, and replaced values in the history count as well: an old
  // password may still be in use somewhere.
  for (const auto& e : vault.entries) {
    secret(e.password);
    secret(e.secret_key);
    secret(e.totp_secret);
    for (const auto& h : e.history) {
      secret(h.password);
      secret(h.secret_key);
      secret(h.totp_secret);
    }
  }
  for (const auto& p : vault.stored_passkeys) secret(p.private_key_material);
  if (vault.sharing_keypair && vault.sharing_keypair->private_key.size() >= kSecretWindow)
    list.add(vault.sharing_keypair->private_key);
  for (const auto& env : vault.environments)
    for (const auto& var : env.variables) {
      const std::string_view value = var.value.literal.view();
      if (value.size() < kSecretWindow) continue;
      // A shown value is configuration (an address, a region): found whole,
      // so its pieces do not take out every URL of the output.
      if (var.masked)
        list.add(value);
      else
        list.add_whole(value);
    }
}

bool is_secret_like_variable_name(std::string_view name) {
  std::string upper(name);
  ascii_upper_in_place(upper);
  return std::any_of(kSecretVariableWords.begin(), kSecretVariableWords.end(),
                     [&](std::string_view w) { return upper.find(w) != std::string::npos; });
}

// Gathers the values known for one run. Session tokens and the entry's password and TOTP secret
// are matched by their pieces; user names, URLs and literal variables only whole, as their parts
// are common in ordinary output.
RedactionList collect_redaction_secrets(const RedactionSources& sources, const EnvironmentList& own_env,
                                        const forms::ExtraEnv& extra_env, const model::VaultEntry* entry) {
  RedactionList list;
  if (sources.access_token) list.add(*sources.access_token);
  if (sources.refresh_token) list.add(*sources.refresh_token);
  if (sources.secret_key) list.add(*sources.secret_key);
  // Other variables stay off the list, or plain settings such as a search path would vanish from
  // the output.
  for (const auto& [name, value] : own_env)
    if (is_secret_like_variable_name(name)) list.add(value);
  // The agent chose these itself; what references resolve to is added as a
  // secret by the run.
  for (const auto& [name, value] : extra_env)
    if (!value.starts_with("quarn://")) list.add_whole(value);
  if (entry != nullptr) {
    if (entry->username) list.add_whole(*entry->username);
    if (entry->password) list.add(*entry->password);
    if (entry->url) list.add_whole(*entry->url);
    if (entry->totp_secret) list.add(*entry->totp_secret);
  }
  return list;
}

// Cuts the text at delimiters, copies those through unchanged and asks the predicate about each
// token between them. It steps by whole UTF-8 characters, so white space outside ASCII separates
// tokens too.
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
  const bool base64url = std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return !p.empty() &&
           all_bytes(p, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
  });
  // A header names at least its algorithm ({"alg":"HS256"} is 20
  // characters encoded), a signature is 16 bytes or more: version numbers,
  // host names and file names are neither.
  if (!base64url || parts[0].size() < kJwtHeaderMinLength || parts[2].size() < kJwtSignatureMinLength) return false;
  // No base64 text has a length of 4n + 1: one leftover character holds just 6 bits, less than a
  // byte.
  if (parts[0].size() % 4 == 1) return false;
  std::string standard(parts[0]);
  // Turned into the standard alphabet with padding for the decoder: 20 characters need no '=', 22
  // need two and 27 need one.
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  standard.append((4 - standard.size() % 4) % 4, '=');
  const auto header = crypto::base64_decode(standard);
  if (!header) return false;
  const std::string_view text(reinterpret_cast<const char*>(header->data()), header->size());
  const auto value = json::json_value_from_slice(text);
  if (!value || !value->is_object()) return false;
  // The shape alone is not enough; the decoded header must be a JSON object with a string "alg".
  // The signature is not checked, since a token counts as secret whether or not it is valid.
  const json::Value* alg = value->as_object().find("alg");
  return alg != nullptr && alg->is_string();
}

// Accepts four or more groups of at least 4 letters or digits with a capital somewhere:
// AB12-CD34-EF56-GH78 matches, while a UUID in lower case does not.
bool is_dashed_key_like(std::string_view token) noexcept {
  const auto parts = split(token, '-');
  if (parts.size() < 4) return false;
  const bool shaped = std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return p.size() >= 4 && all_bytes(p, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c); });
  });
  return shaped && std::any_of(token.begin(), token.end(), [](char c) { return is_ascii_upper(c); });
}

// Returns how many bytes at the end of the text are the beginning of a listed value, or 0. For the
// value "correct-horse-battery" and a text ending in "correct-horse" that is 13, provided
// kMinPrefixTail is no larger.
std::size_t secret_prefix_tail(std::string_view text, const RedactionList& list) {
  std::size_t longest = 0;
  for (const auto& v : list.values()) {
    // Such a value has no proper prefix of the required length.
    if (v.size() <= kMinPrefixTail) continue;
    // Longest first: the first proper prefix found is the longest of this value.
    for (std::size_t k = std::min(v.size() - 1, text.size()); k >= kMinPrefixTail && k > longest; --k)
      if (text.ends_with(std::string_view(v).substr(0, k))) {
        // Later values only try lengths above this one, so the result is the longest over the
        // whole list.
        longest = k;
        break;
      }
  }
  return longest;
}

namespace {

std::string redact_shapes(std::string t) {
  // Bearer tokens first: the key pass would otherwise take the word
  // "Bearer" after "Authorization:" and leave the token behind it.
  t = redact_bearer_tokens(t);
  t = redact_key_values(t);
  t = redact_matching_tokens(t, is_jwt_like);
  t = redact_matching_tokens(t, is_dashed_key_like);
  return redact_pem_blocks(t);
}

// The stream's end, blanks after it aside, when it is a cut-off secret.
void cover_tail(std::string_view text, std::span<char> covered, const RedactionList& list) {
  std::string_view body = text;
  while (!body.empty() && is_blank(body.back())) body.remove_suffix(1);
  // Blanks are set aside because a final newline would keep the text from ending in the prefix.
  // They stay unmarked, and a tail of 0 marks nothing.
  const std::size_t tail = secret_prefix_tail(body, list);
  mark_range(covered, body.size() - tail, body.size());
}

// The end of `a` followed by the start of `b`: a secret cut there.
void cover_join(std::string_view a, std::span<char> ca, std::string_view b, std::span<char> cb,
                const RedactionList& list) {
  // A match across the cut has at least one byte on each side, so at most its length - 1 on the
  // other. With an 8-byte window and a longest whole value of 20, 19 bytes from each side are
  // enough.
  const std::size_t reach = std::max(kSecretWindow, list.longest_whole()) - 1;
  const std::size_t k = std::min(a.size(), reach), m = std::min(b.size(), reach);
  if (k == 0 || m == 0) return;
  std::string join;
  join.reserve(k + m);
  join.append(a.substr(a.size() - k));
  join.append(b.substr(0, m));
  std::vector<char> cj(join.size(), 0);
  list.cover(join, cj);
  // Marks are merged back with OR, so those set earlier in either stream survive.
  for (std::size_t i = 0; i < k; ++i) ca[a.size() - k + i] |= cj[i];
  for (std::size_t i = 0; i < m; ++i) cb[i] |= cj[k + i];
  // The joined copy may hold a complete secret that neither stream had on its own.
  zeroize_string(join);
}

}  // namespace

// Marking has to be finished on the raw bytes before utf8_lossy runs: replacing invalid bytes
// changes offsets, and could alter a secret so that it no longer matches.
RedactedStreams redact_streams(std::string_view out, std::string_view err, const RedactionList& list) {
  // Known values first, on the bytes, so a tail is never taken out of a
  // value that is there in full.
  std::vector<char> co(out.size(), 0), ce(err.size(), 0);
  list.cover(out, co);
  list.cover(err, ce);
  cover_tail(out, co, list);
  cover_tail(err, ce, list);
  // Both orders are tried, as nothing here tells which stream a reader sees first.
  cover_join(out, co, err, ce, list);
  cover_join(err, ce, out, co, list);
  return {redact_shapes(utf8_lossy(replace_covered(out, co))), redact_shapes(utf8_lossy(replace_covered(err, ce)))};
}

std::string redact_output(std::string_view bytes, const RedactionList& list) {
  return std::move(redact_streams(bytes, {}, list).out);
}

// For text that is complete and stands alone: no cut-off tail is looked for, and the bytes are not
// converted to valid UTF-8.
std::string redact_secrets(std::string_view text, const RedactionList& list) {
  std::vector<char> covered(text.size(), 0);
  list.cover(text, covered);
  return redact_shapes(replace_covered(text, covered));
}

}  // namespace pemberdax::agents
