/*
 * Picks entries, attachments and findings out of a vault by linear scans, and lowers UTF-8 text
 * for the name search. The entry collectors return pointers into the span they were given, so
 * those results last only while that storage stays in place; attachments, findings and ids are
 * copied. Results keep the order of the input. Deleted entries and attachments are left out, and
 * the name and domain searches also want a usable password.
 */
#include "pemberdax/session/queries.hpp"

#include <locale.h>
#include <wctype.h>

#include "pemberdax/base/text.hpp"

namespace pemberdax::session {

namespace {

bool live(const model::VaultEntry& e) { return !e.deleted_at.has_value(); }
// A password of nothing but white space counts as none.
bool has_usable_password(const model::VaultEntry& e) {
  return e.password.has_value() && !trim_unicode(*e.password).empty();
}

// Expects a valid code point. U+00E9, for example, takes the two-byte branch: 0xC0 | 3 gives C3
// and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

locale_t utf8_locale() {
  // Made once and kept for the life of the process, so callers must not free it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_cased_letter(char32_t c, locale_t loc) {
  if (c >= kStrayUtf8Byte) return false;
  const auto w = static_cast<wint_t>(c);
  return iswupper_l(w, loc) || iswlower_l(w, loc);
}

// Combining marks and the like, which the final-sigma rule looks through.
bool is_case_ignorable(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || c == 0x0027 || c == 0x00AD || c == 0x2019 || c == 0x00B7;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Scalar s = utf8_scalar_at(text, pos);
    const char32_t c = s.code;
    if (c >= kStrayUtf8Byte) {
      // Bytes that do not decode as UTF-8 go through unchanged.
      out.append(text.substr(pos, s.size));
    } else if (c == 0x0130) {  // capital I with dot above: "i" and the combining dot
      // Two bytes, C4 B0, become three, 69 CC 87, so the result can outgrow the input and offsets
      // do not carry over.
      append_utf8(out, U'i');
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {  // capital sigma: final form at the end of a word
      // The final form needs a cased letter before the sigma and none after it. In ΟΔΟΣ the last
      // letter becomes ς, while a sigma alone or at the start of ΣΑ becomes σ.
      bool after_letter = false;
      for (std::size_t back = pos; back > 0;) {
        // Steps back over continuation bytes (10xxxxxx) to the first byte of the previous
        // character.
        std::size_t start = back - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const char32_t p = utf8_scalar_at(text, start).code;
        back = start;
        if (is_case_ignorable(p)) continue;
        after_letter = is_cased_letter(p, loc);
        break;
      }
      bool before_letter = false;
      for (std::size_t fwd = pos + s.size; fwd < text.size();) {
        const char32_t n = next_utf8_scalar(text, fwd);
        if (is_case_ignorable(n)) continue;
        before_letter = is_cased_letter(n, loc);
        break;
      }
      append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
    } else {
      // With no locale the character stays as it is.
      const wint_t lower = loc != static_cast<locale_t>(0) ? towlower_l(static_cast<wint_t>(c), loc) : c;
      append_utf8(out, static_cast<char32_t>(lower));
    }
    pos += s.size;
  }
  return out;
}

// Without an origin, all live Login entries are returned; with one, an entry that has no URL
// cannot match.
std::vector<const model::VaultEntry*> collect_bridge_login_entries(std::span<const model::VaultEntry> entries,
                                                                   std::optional<std::string_view> origin,
                                                                   const SiteMatch& is_same_site) {
  std::vector<const model::VaultEntry*> out;
  for (const model::VaultEntry& e : entries) {
    if (!live(e) || e.category != "Login") continue;
    if (origin && (!e.url || !is_same_site(*e.url, *origin))) continue;
    out.push_back(&e);
  }
  return out;
}

std::vector<model::AttachmentRef> collect_entry_attachments(std::span<const model::AttachmentRef> refs,
                                                            std::string_view entry_id) {
  std::vector<model::AttachmentRef> out;
  for (const model::AttachmentRef& r : refs)
    if (!r.deleted_at && r.entry_id == entry_id) out.push_back(r);
  return out;
}

// A null set means no filter, while an empty set lets nothing through.
std::vector<model::SecurityFinding> collect_active_findings(std::span<const model::SecurityFinding> findings,
                                                            const std::set<std::string, std::less<>>* entry_ids) {
  std::vector<model::SecurityFinding> out;
  for (const model::SecurityFinding& f : findings) {
    if (f.dismissed) continue;
    if (entry_ids != nullptr && !entry_ids->contains(f.entry_id)) continue;
    out.push_back(f);
  }
  return out;
}

// Gives one id per finding, so an entry with two dismissed breach findings appears twice.
std::vector<std::string> collect_dismissed_breach_entry_ids(std::span<const model::SecurityFinding> findings) {
  std::vector<std::string> out;
  for (const model::SecurityFinding& f : findings)
    if (f.dismissed && f.finding_type == model::FindingType::BreachedPassword) out.push_back(f.entry_id);
  return out;
}

std::vector<const model::VaultEntry*> collect_entries_by_name(std::span<const model::VaultEntry> entries,
                                                              std::string_view requested) {
  std::vector<const model::VaultEntry*> out;
  // Only the entry's name is trimmed and lowered, so requested has to come in that form already: "
  // Mail " is found by "mail" but not by "Mail".
  for (const model::VaultEntry& e : entries)
    if (live(e) && has_usable_password(e) && unicode_lower(trim_unicode(e.name)) == requested) out.push_back(&e);
  return out;
}

// The caller's matcher is tried last, so it sees only live entries with a usable password.
std::vector<const model::VaultEntry*> collect_entries_by_domain(std::span<const model::VaultEntry> entries,
                                                                std::string_view domain, const DomainMatch& matches) {
  std::vector<const model::VaultEntry*> out;
  for (const model::VaultEntry& e : entries)
    if (live(e) && has_usable_password(e) && matches(domain, e)) out.push_back(&e);
  return out;
}

}  // namespace pemberdax::session
