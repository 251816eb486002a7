/*
 * Remembers what a page was shown as keyed digests of record fields, so that a later save can tell
 * which fields the page changed without keeping the plaintext. digests_of must run before add, as
 * it draws the key on first use; add files the digests under a random mark. find turns the mark
 * back into a copy, whose changed_fields digests a record with the same key and compares. clear
 * drops copies and key together, since digests made under different keys cannot be compared.
 */
#include "pemberdax/session/view_marks.hpp"

#include <algorithm>
#include <type_traits>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/record_fields.hpp"

namespace pemberdax::session {

namespace {

// A field's own text, as the record's text holds it.
template <class M>
void write_field(WipedText& out, const M& value) {
  // An object is written member by member, each followed by a comma. The text is only hashed, so
  // it need not be valid JSON, just the same for the same members in the same order.
  if constexpr (std::is_same_v<M, json::Object>) {
    for (const auto& [key, member] : value) {
      json::Codec<std::string>::write(out, key);
      out += ':';
      json::write_json_value(out, member);
      out += ',';
    }
  } else {
    json::Codec<M>::write(out, value);
  }
}

// The page never holds a passkey's private key: the view sends it blank, so
// its digest is of the blank text, for the page's record and the held one alike.
template <class R>
constexpr bool blanked_on_page(std::string_view key) {
  return std::is_same_v<R, model::StoredPasskey> && key == "private_key_material";
}

}  // namespace

template <class R>
void ViewMarks::put_digests(std::vector<FieldDigest>& out, const R& record) const {
  // Each field's text; zeroed when released.
  WipedText text;
  text.reserve(256);
  // Adds one digest per merged field in a fixed order, so a digest's position within its record is
  // the field's index in changed().
  model::for_each_merged_field<R>([&](std::size_t, std::string_view key, auto member) {
    text.clear();
    const auto& value = record.*member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::optional<std::string>>) {
      // Only a key that is present is blanked; an absent one is written as absent.
      if (blanked_on_page<R>(key) && value) {
        write_field(text, std::optional<std::string>(std::string()));
      } else {
        write_field(text, value);
      }
    } else {
      write_field(text, value);
    }
    out.push_back(crypto::siphash(key_, std::string_view(text.data(), text.size())));
  });
}

template <class R>
RecordDigests ViewMarks::digests(const std::vector<R>& records) const {
  RecordDigests out;
  out.at.reserve(records.size());
  // One flat list serves the records: with 10 merged fields, the third record's digests start at
  // 20.
  out.fields.reserve(records.size() * model::merged_field_count<R>());
  for (const R& r : records) {
    // A second record with the same id names the later one, as a save reads it.
    out.at.insert_or_assign(r.id, out.fields.size());
    put_digests(out.fields, r);
  }
  return out;
}

CopyDigests ViewMarks::digests_of(const std::vector<model::VaultInfo>& vaults,
                                  const std::vector<model::VaultEntry>& entries,
                                  const std::vector<model::StoredPasskey>& passkeys, RandomSource& random) {
  // The key is kept until clear, so copies made at different times stay comparable with records
  // digested later.
  if (!has_key_) {
    random.fill(key_);
    has_key_ = true;
  }
  return {digests(vaults), digests(entries), digests(passkeys)};
}

std::string ViewMarks::add(CopyDigests copy, RandomSource& random, std::optional<std::string_view> holder) {
  std::array<std::uint8_t, 12> bytes{};
  random.fill(bytes);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string mark;
  // Two hex digits per byte, high half first: 0xA7 adds "a7", and 12 bytes make a mark of 24
  // characters.
  for (const std::uint8_t b : bytes) {
    mark += kHex[b >> 4];
    mark += kHex[b & 0xF];
  }
  // A copy held by nothing here any more goes, and its digests are wiped.
  while (recent_.size() >= kKeptViewMarks) recent_.pop_front();
  // Shared by both lists, so a copy pushed out of recent_ lives on while a holder keeps it.
  auto made = std::make_shared<Copy>(*this, mark, std::move(copy));
  recent_.push_back(made);
  // A holder keeps only its newest copy, and adding it again moves it to the back, so the longest
  // unrefreshed holder goes first. A missing, empty or overlong name leaves the copy in recent_
  // alone.
  if (holder && !holder->empty() && holder->size() <= kMaxHolderLength) {
    std::erase_if(holders_, [&](const auto& h) { return h.first == *holder; });
    while (holders_.size() >= kKeptHolders) holders_.pop_front();
    holders_.emplace_back(std::string(*holder), std::move(made));
  }
  return mark;
}

// The pointer is borrowed: a later add may push the copy out and clear drops it. Null means the
// mark is unknown or no longer kept.
const forms::PageCopy* ViewMarks::find(std::string_view mark) const {
  if (!has_key_ || mark.empty()) return nullptr;
  for (const auto& c : recent_)
    if (c->mark() == mark) return c.get();
  for (const auto& [name, c] : holders_)
    if (c->mark() == mark) return c.get();
  return nullptr;
}

void ViewMarks::clear() noexcept {
  recent_.clear();
  holders_.clear();
  secure_wipe(key_.data(), key_.size());
  has_key_ = false;
}

template <class R>
std::optional<forms::FieldSet> ViewMarks::Copy::changed(const RecordDigests& copy, const R& record) const {
  const auto it = copy.at.find(record.id);
  // No value means the record was not in the copy, which differs from an empty set, meaning
  // nothing changed.
  if (it == copy.at.end()) return std::nullopt;
  std::vector<FieldDigest> now;
  now.reserve(model::merged_field_count<R>());
  owner_->put_digests(now, record);
  forms::FieldSet changed;
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i] != copy.fields[it->second + i]) changed.set(i);
  // Digests of current fields are wiped like the kept ones.
  secure_wipe(now.data(), now.size() * sizeof(FieldDigest));
  return changed;
}

std::optional<forms::FieldSet> ViewMarks::Copy::changed_fields(const model::VaultInfo& record) const {
  return changed(digests_.vaults, record);
}
std::optional<forms::FieldSet> ViewMarks::Copy::changed_fields(const model::VaultEntry& record) const {
  return changed(digests_.entries, record);
}
std::optional<forms::FieldSet> ViewMarks::Copy::changed_fields(const model::StoredPasskey& record) const {
  return changed(digests_.stored_passkeys, record);
}

void ViewMarks::Copy::wipe() noexcept {
  for (RecordDigests* d : {&digests_.vaults, &digests_.entries, &digests_.stored_passkeys}) {
    // Wiped before clear, because the length to wipe comes from the size, which clear sets to
    // zero.
    secure_wipe(d->fields.data(), d->fields.size() * sizeof(FieldDigest));
    d->fields.clear();
    d->at.clear();
  }
}

}  // namespace pemberdax::session
