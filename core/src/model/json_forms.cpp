/*
 * Supplies the default vault values, a few JSON writing helpers and the codec for
 * EnvironmentValue, a tagged value with the single variant "literal". The codec reads an object or
 * an array, either straight from a Reader or from a parsed Value. Both routes check the tag,
 * collect the remaining parts in a buffer and hand them to the same literal_from_members or
 * literal_from_items. A guard wipes those buffers on every way out, since they may hold secrets.
 */
#include <vector>

#include "pemberdax/model/json.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::model {

// Must stay equal to the id set in default_vault_info; the selection code also compares against
// this text to leave out the personal vault.
std::string default_vault_id() { return "personal"; }

VaultInfo default_vault_info() {
  VaultInfo v;
  v.id = "personal";
  v.name = "Personal vault";
  v.kind = EnvironmentKind::personal;
  v.updated_at = now_utc();
  return v;
}

std::vector<VaultInfo> default_vault_infos() { return {default_vault_info()}; }

void write_field_kdf_params(std::string& out, bool& first, std::string_view key, const KdfParams& v) {
  json::write_member_key(out, first, key);
  write_kdf_params_json(v, out);
}

void write_vault_container_pretty(const EncryptedVaultContainer& c, std::string& out) {
  // Base64 needs no escapes: the texts plus room for the keys and layout,
  // so a megabyte ciphertext is not copied through every doubling.
  out.reserve(out.size() + c.account_id.size() + c.muk_salt.size() + c.wrapped_account_key.size() +
              c.wrap_nonce.size() + c.nonce.size() + c.ciphertext.size() + 512);
  json::PrettyWriter w(out);
  json::Record<EncryptedVaultContainer>::write_pretty(w, c);
}

void write_kdf_params_pretty(const KdfParams& p, json::PrettyWriter& w) { json::Record<KdfParams>::write_pretty(w, p); }

}  // namespace pemberdax::model

namespace pemberdax::json {

namespace {

constexpr std::string_view kTagKey = "kind";
constexpr std::string_view kLiteral = "literal";
constexpr std::string_view kValueKey = "value";
constexpr std::string_view kExpectEnum = "internally tagged enum EnvironmentValue";
constexpr std::string_view kExpectLiteral = "struct variant EnvironmentValue::Literal";

// Buffered members may hold secret texts; they are zeroed before release.
void wipe(Value& v) { model::wipe_value(v); }

using Buffered = std::vector<std::pair<std::string, Value>>;

// Holds references, so it must be declared after both buffers: locals are destroyed in reverse
// order, and the wipe then runs while the vectors are still alive.
struct WipeOnExit {
  Buffered& members;
  std::vector<Value>& items;
  ~WipeOnExit() {
    for (auto& [k, v] : members) wipe(v);
    for (Value& v : items) wipe(v);
  }
};

// The tag's value: the variant name as a text.
Expected<void> read_tag(Reader& r) {
  // The character is only peeked at, so a wrong type or the end of input is reported with nothing
  // consumed but white space.
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    const std::string_view text = PDX_JTRY(r.parse_str());
    if (text != kLiteral) {
      static constexpr std::array<std::string_view, 1> names{kLiteral};
      return std::unexpected(r.fix(unknown_variant(text, names)));
    }
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
  return std::unexpected(r.peek_invalid_type(expect::variant_identifier));
}

Expected<model::EnvironmentValue> literal_from_text(Value& v) {
  // Anything but a string is refused, null and numbers included. The Value stays in the caller's
  // buffer, whose guard wipes it.
  if (!v.is_string()) return std::unexpected(invalid_type(found_value(v), expect::string));
  model::EnvironmentValue out;
  out.literal = SecretString(v.as_string());
  return out;
}

// The `Literal` variant from the members buffered beside the tag, read in
// their order like a record's: the first "value" is taken (or refused) when
// it is met, so its own error comes before that of a second one.
Expected<model::EnvironmentValue> literal_from_members(Buffered& members) {
  std::optional<model::EnvironmentValue> literal;
  for (auto& [k, v] : members) {
    // Members with other names are ignored rather than refused.
    if (k != kValueKey) continue;
    if (literal) return std::unexpected(duplicate_field(kValueKey));
    literal = PDX_JTRY(literal_from_text(v));
  }
  if (!literal) return std::unexpected(missing_field(kValueKey));
  return std::move(*literal);
}

// The `Literal` variant from the elements after the tag.
Expected<model::EnvironmentValue> literal_from_items(std::vector<Value>& items) {
  // The counts given in these errors leave out the tag, so an array holding just "literal" is
  // reported as length 0.
  if (items.empty()) {
    return std::unexpected(invalid_length(0, std::string(kExpectLiteral).append(" with 1 element")));
  }
  // The first element is converted before the length is checked, so a wrong type there is reported
  // ahead of surplus elements. For ["literal", "a", "b"] the conversion succeeds and the error
  // then names length 2.
  auto lit = literal_from_text(items[0]);
  if (!lit) return lit;
  if (items.size() > 1) return std::unexpected(invalid_length(items.size(), "1 element in sequence"));
  return lit;
}

}  // namespace

// Writes the object form, {"kind":"literal","value":"..."}, although the readers below accept an
// array as well.
Value Codec<model::EnvironmentValue>::to_value(const model::EnvironmentValue& v) {
  Object o;
  o.insert_or_assign(std::string(kTagKey), Value(kLiteral));
  o.insert_or_assign(std::string(kValueKey), Value(v.literal.view()));
  return Value(std::move(o));
}

Expected<model::EnvironmentValue> Codec<model::EnvironmentValue>::read(Reader& r) {
  const int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(SyntaxCode::eof_while_parsing_value));
  Buffered members;
  std::vector<Value> items;
  // Must exist before anything is buffered, so that each early return below also wipes what has
  // been read so far.
  WipeOnExit guard{members, items};

  if (c == '{') {
    PDX_JTRY_VOID(r.enter());
    r.eat();
    // The body is a lambda so that a failed read returns from it alone; leave() and end_map()
    // below then run on failure too, which keeps enter() and leave() paired.
    auto body = [&]() -> Expected<void> {
      bool first = true;
      bool tagged = false;
      for (;;) {
        if (!PDX_JTRY(r.has_next_key(first))) break;
        r.eat();
        const std::string_view key = PDX_JTRY(r.parse_str());
        // The tag may stand anywhere among the keys, so other members wait in the buffer:
        // {"value":"x","kind":"literal"} reads the same as the reverse order. A second tag is
        // refused before its value is looked at.
        if (key == kTagKey) {
          if (tagged) return std::unexpected(r.fix(duplicate_field(kTagKey)));
          PDX_JTRY_VOID(r.parse_colon());
          PDX_JTRY_VOID(read_tag(r));
          tagged = true;
        } else {
          // The key is a view handed out by the reader, so it is copied before the reader moves
          // on.
          std::string k(key);
          PDX_JTRY_VOID(r.parse_colon());
          members.emplace_back(std::move(k), PDX_JTRY(read_value(r)));
        }
      }
      if (!tagged) return std::unexpected(missing_field(kTagKey));
      return {};
    }();
    r.leave();
    auto end = r.end_map();
    // An error inside the body comes first; one from closing the map is reported only when the
    // body succeeded.
    if (!body) return std::unexpected(r.fix(body.error()));
    if (!end) return std::unexpected(end.error());
    // Errors from here on name the buffered members and carry no position
    // of their own; the enclosing record places them.
    return literal_from_members(members);
  }
  if (c == '[') {
    PDX_JTRY_VOID(r.enter());
    r.eat();
    auto body = [&]() -> Expected<void> {
      bool first = true;
      // An empty array has no tag, so it gets the same missing-field error as an object without
      // "kind".
      if (!PDX_JTRY(r.has_next_element(first))) return std::unexpected(missing_field(kTagKey));
      PDX_JTRY_VOID(read_tag(r));
      for (;;) {
        if (!PDX_JTRY(r.has_next_element(first))) break;
        items.push_back(PDX_JTRY(read_value(r)));
      }
      return {};
    }();
    r.leave();
    auto end = r.end_seq();
    if (!body) return std::unexpected(r.fix(body.error()));
    if (!end) return std::unexpected(end.error());
    return literal_from_items(items);
  }
  return std::unexpected(r.peek_invalid_type(kExpectEnum));
}

Expected<model::EnvironmentValue> Codec<model::EnvironmentValue>::from_value(Value&& v) {
  Buffered members;
  std::vector<Value> items;
  WipeOnExit guard{members, items};
  if (v.is_object()) {
    // The tag is looked up by name and fully checked before any member is moved out of the object.
    const Value* tag = v.as_object().find(kTagKey);
    if (tag == nullptr) return std::unexpected(missing_field(kTagKey));
    if (!tag->is_string()) return std::unexpected(invalid_type(found_value(*tag), expect::variant_identifier));
    if (tag->as_string() != kLiteral) {
      static constexpr std::array<std::string_view, 1> names{kLiteral};
      return std::unexpected(unknown_variant(tag->as_string(), names));
    }
    // The values are moved rather than copied, so the guard's wipe covers the buffers that held
    // them.
    for (auto& [k, x] : v.as_object()) {
      if (k != kTagKey) members.emplace_back(k, std::move(x));
    }
    return literal_from_members(members);
  }
  if (v.is_array()) {
    auto& all = v.as_array();
    if (all.empty()) return std::unexpected(missing_field(kTagKey));
    if (!all[0].is_string()) return std::unexpected(invalid_type(found_value(all[0]), expect::variant_identifier));
    if (all[0].as_string() != kLiteral) {
      static constexpr std::array<std::string_view, 1> names{kLiteral};
      return std::unexpected(unknown_variant(all[0].as_string(), names));
    }
    // Starts at 1 because element 0 is the tag; literal_from_items expects just what follows it.
    for (std::size_t i = 1; i < all.size(); ++i) items.push_back(std::move(all[i]));
    return literal_from_items(items);
  }
  // The error describes what was found in v, so it is built before v is wiped.
  auto err = invalid_type(found_value(v), kExpectEnum);
  wipe(v);
  return std::unexpected(std::move(err));
}

}  // namespace pemberdax::json
