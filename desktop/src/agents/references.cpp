/*
 * Turns references to vault items into their values, mainly for the environment variables of a
 * run. A reference is parsed into vault, item and optional field, then looked up in that order,
 * and the lookup demands exactly one live match at each level: an ambiguous name fails instead of
 * picking one. Items can be named by id, by name or by the host of their URL, for which URLs are
 * reduced to a comparable form. When variables are applied, one reference that fails makes the
 * whole call fail.
 */
#include "pemberdax/agents/references.hpp"

#include <algorithm>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge/url.hpp"
#include "pemberdax/session/queries.hpp"

namespace pemberdax::agents {
namespace {

// Works on decoded characters, not bytes: 0x80 to 0x9F are controls as characters but ordinary
// continuation bytes inside UTF-8. The caller checks the encoding first.
bool has_control_character(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = next_utf8_scalar(s, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_deleted(const model::VaultInfo& v) { return v.deleted_at.has_value(); }
bool is_deleted(const model::VaultEntry& e) { return e.deleted_at.has_value(); }

// An entry without a vault id belongs to the vault whose id is "personal".
std::string_view vault_of(const model::VaultEntry& e) {
  return e.vault_id ? std::string_view(*e.vault_id) : std::string_view("personal");
}

// The one live record matching `pred`; none when there is none or several.
template <class T, class Pred>
const T* only_live(const std::vector<T>& items, Pred pred) {
  const T* found = nullptr;
  for (const auto& it : items) {
    if (is_deleted(it) || !pred(it)) continue;
    if (found != nullptr) return nullptr;
    found = &it;
  }
  return found;
}

bool is_vault_alias(std::string_view v) {
  return equal_ignoring_ascii_case(v, "personal") || equal_ignoring_ascii_case(v, "cofre pessoal") ||
         equal_ignoring_ascii_case(v, "personal vault");
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out);
  return out;
}

}  // namespace

std::optional<std::string> percent_decode_reference(std::string_view raw) {
  const std::optional<std::string> out = percent_decoded_strictly(raw);
  // Checked before trimming, so an encoded newline at the end (%0A) is refused, whereas an encoded
  // space (%20) is trimmed away.
  if (!out || !is_valid_utf8(*out) || has_control_character(*out)) return std::nullopt;
  return std::string(trim_unicode(*out));
}

// Ignores letter case and surrounding blanks. The text is not percent-decoded, so a field written
// with escapes is unknown.
std::optional<ReferenceField> parse_reference_field(std::string_view raw) {
  const std::string w = ascii_lowered(trim_unicode(raw));
  if (w == "pwd" || w == "pass" || w == "password") return ReferenceField::password;
  if (w == "user" || w == "login" || w == "username") return ReferenceField::username;
  if (w == "url" || w == "site" || w == "website") return ReferenceField::url;
  if (w == "totp" || w == "totp_secret") return ReferenceField::totp_secret;
  return std::nullopt;
}

std::optional<SecretReference> parse_secret_reference_uri(std::string_view text) {
  if (text.size() <= kReferencePrefix.size() || !text.starts_with(kReferencePrefix)) return std::nullopt;
  std::string_view body = text.substr(kReferencePrefix.size());
  // Without '?' or '#' the search gives npos, and substr then keeps the whole body.
  body = body.substr(0, body.find_first_of("?#"));
  std::vector<std::string_view> segs;
  // Split before decoding, so an encoded slash stays inside its segment: "work/a%2Fb" names item
  // "a/b" in vault "work".
  for (std::size_t start = 0;;) {
    const std::size_t at = body.find('/', start);
    segs.push_back(body.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (segs.size() != 2 && segs.size() != 3) return std::nullopt;
  auto vault = percent_decode_reference(segs[0]);
  auto item = percent_decode_reference(segs[1]);
  if (!vault || !item || vault->empty() || item->empty()) return std::nullopt;
  SecretReference ref{std::move(*vault), std::move(*item), std::nullopt};
  if (segs.size() == 3) {
    ref.field = parse_reference_field(segs[2]);
    // An unknown field refuses the whole reference and does not fall back to the password. A
    // trailing slash ends here too, as it makes an empty third segment.
    if (!ref.field) return std::nullopt;
  }
  return ref;
}

std::optional<std::string> resolve_secret_reference(const SecretReference& ref, const model::Vault& vault) {
  const std::string_view V = trim_unicode(ref.vault), I = trim_unicode(ref.item);
  if (V.empty() || I.empty()) return std::nullopt;
  const model::VaultInfo* info = nullptr;
  // Ids go before aliases, and aliases before names. This test also sees deleted vaults: an id
  // that belongs to one ends the lookup with no result and does not move on to a vault of that
  // name.
  if (std::any_of(vault.vaults.begin(), vault.vaults.end(), [&](const auto& v) { return v.id == V; }))
    info = only_live(vault.vaults, [&](const auto& v) { return v.id == V; });
  else if (is_vault_alias(V))
    info = only_live(vault.vaults, [](const auto& v) { return v.id == "personal"; });
  else
    info = only_live(vault.vaults, [&](const auto& v) { return equal_ignoring_ascii_case(v.name, V); });
  if (info == nullptr) return std::nullopt;
  const std::string_view vid = info->id;
  auto in_vault = [&](const model::VaultEntry& e) { return vault_of(e) == vid; };

  const model::VaultEntry* entry = nullptr;
  // As with vaults, the id of a deleted entry ends the search. The name test below asks for live
  // entries only, so a deleted namesake still lets the host lookup run.
  if (std::any_of(vault.entries.begin(), vault.entries.end(),
                  [&](const auto& e) { return in_vault(e) && e.id == I; })) {
    entry = only_live(vault.entries, [&](const auto& e) { return in_vault(e) && e.id == I; });
  } else if (std::any_of(vault.entries.begin(), vault.entries.end(), [&](const auto& e) {
               return !is_deleted(e) && in_vault(e) && equal_ignoring_ascii_case(e.name, I);
             })) {
    entry =
        only_live(vault.entries, [&](const auto& e) { return in_vault(e) && equal_ignoring_ascii_case(e.name, I); });
  } else {
    const std::string host = ascii_lowered(I);
    entry =
        only_live(vault.entries, [&](const auto& e) { return in_vault(e) && normalize_reference_host(e.url) == host; });
  }
  if (entry == nullptr) return std::nullopt;
  const std::optional<std::string>* value = &entry->password;
  // A reference without a field means the password.
  switch (ref.field.value_or(ReferenceField::password)) {
    case ReferenceField::password:
      value = &entry->password;
      break;
    case ReferenceField::username:
      value = &entry->username;
      break;
    case ReferenceField::url:
      value = &entry->url;
      break;
    case ReferenceField::totp_secret:
      value = &entry->totp_secret;
      break;
  }
  // A field the entry lacks gives an empty string; nullopt is kept for a vault or item that was
  // not found.
  return value->value_or(std::string());
}

std::string normalize_reference_host(const std::optional<std::string>& url) {
  std::string text = url.value_or(std::string());
  // The parser expects a full URL, so a bare host gets a scheme first.
  if (text.find("://") == std::string::npos) text.insert(0, "https://");
  const auto parsed = bridge::parse_http_url(text);
  if (!parsed || parsed->host.empty()) return {};
  std::string host = parsed->host_kind == bridge::HostKind::ipv6 ? "[" + parsed->host + "]" : parsed->host;
  host = session::unicode_lower(host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::string url_host_key(std::string_view text) {
  if (const std::size_t at = text.find("://"); at != std::string_view::npos) text = text.substr(at + 3);
  text = text.substr(0, text.find('/'));
  text = text.substr(0, text.find(':'));
  if (text.starts_with("www.")) text.remove_prefix(4);
  return session::unicode_lower(text);
}

// Both sides are reduced the same way, so the domain may carry a scheme, port or path. The hosts
// must then be equal: "a.site.test" does not match "site.test".
bool entry_host_matches_domain(std::string_view domain, const model::VaultEntry& entry) {
  if (!entry.url) return false;
  return url_host_key(*entry.url) == url_host_key(domain);
}

// Keeps the order of the variables and copies literal values as they are. The result is complete
// or an error, never a partial list.
Result<std::vector<EnvAssignment>> apply_extra_env(const model::Vault& vault, const forms::ExtraEnv& extra_env) {
  // Made once at its size, so no regrowth leaves a resolved value in the
  // block it lets go; on a failure the values found so far are wiped.
  std::vector<EnvAssignment> out;
  out.reserve(extra_env.size());
  // The error text names the reference as it was written, not any value already resolved.
  auto refuse = [&out](std::string text, ErrorKind kind) {
    for (EnvAssignment& a : out) zeroize_string(a.value);
    return fail(std::move(text), kind);
  };
  for (const auto& [name, value] : extra_env) {
    if (!is_secret_reference(value)) {
      out.push_back({name, value});
      continue;
    }
    const auto ref = parse_secret_reference_uri(value);
    if (!ref) return refuse(std::string(kMalformedReferencePrefix).append(value), ErrorKind::invalid_input);
    auto resolved = resolve_secret_reference(*ref, vault);
    if (!resolved) return refuse(std::string(kUnresolvedReferencePrefix).append(value), ErrorKind::not_found);
    out.push_back({name, *resolved});
    // The list holds its own copy by now, so the local one is wiped before the next round.
    zeroize_string(*resolved);
  }
  return out;
}

}  // namespace pemberdax::agents
