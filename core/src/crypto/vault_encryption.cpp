#include "pemberdax/crypto/vault_encryption.hpp"

#include <algorithm>
#include <array>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/model/json.hpp"
#include "sealed.hpp"

namespace pemberdax::crypto {

Result<EncryptedPayload> encrypt_vault_document(const model::Vault& vault, const AccountKey& key, RandomSource& rng,
                                                std::size_t size_hint) {
  // Every buffer the document grows through is zeroed when released. Room
  // for an edit's growth and the tag beyond the hint: a document that
  // outgrows its buffer is copied whole.
  WipedText json;
  json.reserve(std::max<std::size_t>(64 * 1024, size_hint + size_hint / 64 + 64 * 1024));
  model::write_vault_json(vault, json);
  return encrypt_vault_text_in_place(json, key, rng);
}

Result<model::Vault> decrypt_vault_document(std::string_view ciphertext, std::string_view nonce,
                                            const AccountKey& key) {
  const SecretBytes plain = PDX_TRY(decrypt_vault_bytes(ciphertext, nonce, key));
  auto vault = model::vault_from_slice(as_text(plain));
  if (!vault) return std::unexpected(vault.error().to_error().prefixed("Failed to parse decrypted vault data: "));
  return std::move(*vault);
}

namespace {

// One pass over the document without building anything: an object, every
// member well formed, the one member a vault cannot do without present.
json::Expected<void> pass_over_vault_document(std::string_view text) {
  json::Reader r(text);
  const int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(json::SyntaxCode::eof_while_parsing_value));
  if (c != '{') return std::unexpected(r.peek_invalid_type(json::Record<model::Vault>::expecting()));
  PDX_JTRY_VOID(r.enter());
  r.eat();
  bool first = true;
  bool entries = false;
  for (;;) {
    const bool more = PDX_JTRY(r.has_next_key(first));
    if (!more) break;
    r.eat();
    const std::string_view key = PDX_JTRY(r.parse_str());
    // Passing over reads no text into the scratch buffer: `key` holds.
    if (key == "entries") entries = true;
    PDX_JTRY_VOID(r.skip_member_value());
  }
  r.leave();
  PDX_JTRY_VOID(r.end_map());
  PDX_JTRY_VOID(r.end_document());
  if (!entries) return std::unexpected(r.fix(json::missing_field("entries")));
  return {};
}

}  // namespace

Result<void> check_vault_document_opens(std::string_view ciphertext, std::string_view nonce, const AccountKey& key) {
  // The usual case: the ciphertext authenticates under the key, and the
  // document it holds opens as an object. That needs one pass of the MAC
  // and one block of keystream, not the whole document deciphered.
  if (auto m = detail::decode_sealed(ciphertext, nonce, {})) {
    const auto sealed = std::span<const std::uint8_t>(m->sealed);
    const auto body = sealed.first(sealed.size() - kTagSize);
    const auto tag = std::span<const std::uint8_t, kTagSize>(sealed.last(kTagSize).data(), kTagSize);
    std::array<std::uint8_t, 64> head{};
    const auto peek = std::span(head).first(std::min(head.size(), body.size()));
    if (aead_verify_and_peek(aead_cipher_init(key.span()), m->nonce, {}, body, tag, peek)) {
      const std::string_view text = as_text(peek);
      const std::size_t start = text.find_first_not_of(" \t\n\r");
      const bool object = start != std::string_view::npos && text[start] == '{';
      secure_wipe(head.data(), head.size());
      if (object) return {};
    }
  }
  // Anything else is read whole, so it is refused with the decoder's,
  // decryption's or reader's own words.
  const SecretBytes plain = PDX_TRY(decrypt_vault_bytes(ciphertext, nonce, key));
  if (auto passed = pass_over_vault_document(as_text(plain)); !passed)
    return std::unexpected(passed.error().to_error().prefixed("Failed to parse decrypted vault data: "));
  return {};
}

Result<NewVaultMaterial> create_vault_container(std::string_view email, std::string_view master_password,
                                                std::string_view secret_key, model::Vault document, RandomSource& rng) {
  PDX_TRY_VOID(validate_secret_key(secret_key));
  model::EncryptedVaultContainer c;
  c.account_id = new_uuid_v4(rng);
  c.muk_salt = generate_muk_salt(rng);
  const SecretBytes salt = PDX_TRY(decode_b64_field(c.muk_salt, "muk_salt"));
  c.kdf_params = new_vault_kdf_params();
  const MasterUnlockKey muk = PDX_TRY(derive_master_unlock_key(email, master_password, secret_key, salt, c.kdf_params));
  AccountKey account_key = generate_account_key(rng);
  WrappedAccountKey wrapped = PDX_TRY(wrap_account_key(account_key, muk, rng));
  c.wrap_nonce = std::move(wrapped.wrap_nonce);
  c.wrapped_account_key = std::move(wrapped.wrapped_account_key);
  EncryptedPayload payload = PDX_TRY(encrypt_vault_document(document, account_key, rng));
  c.nonce = std::move(payload.nonce);
  c.ciphertext = std::move(payload.ciphertext);
  c.server_revision = 0;
  return NewVaultMaterial{std::move(c), std::move(account_key), std::move(document)};
}

}  // namespace pemberdax::crypto
