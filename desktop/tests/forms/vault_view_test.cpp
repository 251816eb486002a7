// The vault as the page sees it and as it comes back on save.

#include "pemberdax/forms/vault_view.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json.hpp"

namespace pemberdax::forms {
namespace {

// These tests follow a vault out to the page and back. vault_view_from_vault turns a vault into a
// view with blank key material and only id and date for each environment, vault_view_json writes
// it, vault_from_json_value reads the page's JSON into a vault, and prepare_vault_save merges that
// with the held vault. held_vault supplies the common data, with a recognisable text for each
// secret so that a leak can be found by searching. with_vault_as_view is the route without a copy,
// and must leave its vault unchanged.
DateTime at(std::string_view text) { return *parse_rfc3339(text); }

// The secret value and the name both derive from the id, so "b" gives "s3cret-b" and "env b", and
// one search for "s3cret" covers every environment. A deleted environment keeps its variables and
// gains a deletion date.
model::Environment environment(std::string id, std::string_view updated, bool deleted = false) {
  model::Environment e;
  e.id = std::move(id);
  e.name = "env " + e.id;
  e.updated_at = at(updated);
  e.variables.push_back({"TOKEN", {SecretString("s3cret-" + e.id)}, true});
  if (deleted) e.deleted_at = at("2025-02-02T00:00:00Z");
  return e;
}

model::Vault held_vault() {
  model::Vault v;
  v.vaults = model::default_vault_infos();
  // A fixed date in place of whatever default_vault_infos set, so the data is the same on each
  // run.
  v.vaults[0].updated_at = at("2025-01-01T00:00:00Z");
  model::VaultEntry e;
  e.id = "e1";
  e.vault_id = "personal";
  e.name = "mail";
  e.password = "hunter2";
  e.category = "login";
  e.updated_at = at("2025-01-02T03:04:05.120Z");
  v.entries.push_back(e);
  model::StoredPasskey p;
  p.id = "pk1";
  p.vault_id = "personal";
  p.relying_party_id = "example.com";
  p.credential_id = "cred";
  p.user_handle = "uh";
  p.private_key_material = "PRIVATE-PK";
  p.created_at = p.updated_at = at("2025-01-01T00:00:00Z");
  // The largest 64-bit unsigned value, 2^64 - 1: it fits neither a signed integer nor a double
  // exactly, so it survives only if it stays unsigned all the way.
  p.extra_fields.insert_or_assign("zeta", json::Value::u64(18446744073709551615ULL));
  v.stored_passkeys.push_back(p);
  model::AttachmentRef a;
  a.id = "a1";
  a.entry_id = "e1";
  a.vault_id = "personal";
  a.display_name = "doc.pdf";
  a.ciphertext_size_bytes = 10;
  a.storage_key = "k";
  a.encryption_nonce = "n";
  a.encryption_key_material = "ATTACH-KEY";
  a.created_at = a.updated_at = at("2025-01-01T00:00:00Z");
  v.attachment_refs.push_back(a);
  // The older pair nested inside has a private key of its own, which must be blanked as well as
  // the outer one.
  v.sharing_keypair = model::UserKeyPair{"pub", "SHARE-PRIV", true, {{"old-pub", "OLD-PRIV", false}}};
  model::SecurityFinding f;
  f.id = "f1";
  f.entry_id = "e1";
  f.reason = "weak";
  f.recommended_action = "change";
  f.created_at = f.updated_at = at("2025-01-01T00:00:00Z");
  v.security_findings.push_back(f);
  v.recipient_key_pins.push_back({-4, "bob@example.com", "bk", "fp", true, 1, false, {}});
  // The order b, a, c is deliberately unsorted, to show that revisions follow the vault's order.
  // The deleted "a" still gets a revision, and its single nanosecond forces the nine-digit
  // fraction.
  v.environments.push_back(environment("b", "2025-03-01T00:00:00Z"));
  v.environments.push_back(environment("a", "2025-03-02T00:00:00.000000001Z", true));
  v.environments.push_back(environment("c", "2025-03-03T00:00:00Z"));
  return v;
}

TEST(VaultView, RevisionsInPlaceOfEnvironmentsAndNoKeyMaterial) {
  const std::string text = vault_view_json(vault_view_from_vault(held_vault()));
  EXPECT_NE(text.find(R"("environment_revisions":[{"id":"b","updated_at":"2025-03-01T00:00:00Z"},)"
                      R"({"id":"a","updated_at":"2025-03-02T00:00:00.000000001Z"},)"
                      R"({"id":"c","updated_at":"2025-03-03T00:00:00Z"}],"view_mark":""})"),
            std::string::npos)
      << text;
  // The closing quote matters: without it the search would match "environment_revisions".
  EXPECT_EQ(text.find("\"environments\""), std::string::npos);
  // The last two are a variable's name and an environment's name: those stay out of the view as
  // well as the values.
  for (const char* secret : {"PRIVATE-PK", "ATTACH-KEY", "SHARE-PRIV", "OLD-PRIV", "s3cret", "TOKEN", "env b"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The keys stay, blank; what the page shows stays whole.
  EXPECT_NE(text.find(R"("private_key_material":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("encryption_key_material":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("private_key":"","derived_from_account_key":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("password":"hunter2")"), std::string::npos);
  EXPECT_NE(text.find(R"("zeta":18446744073709551615})"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"vaults":[{"id":"personal","name":"Personal vault","kind":"personal",)"));
}

// The view made without a copy is the copy's view, and the vault it was
// lent from comes back as it was, key material and all, even when the one
// who looks throws.
TEST(VaultView, LentViewIsTheCopysViewAndTheVaultComesBackWhole) {
  // Here the keys are absent, not blank. Giving the vault back must keep the two apart, and must
  // cope with having no key pair at all.
  model::Vault without_keys = held_vault();
  without_keys.stored_passkeys[0].private_key_material.reset();
  without_keys.attachment_refs[0].encryption_key_material.reset();
  without_keys.sharing_keypair.reset();
  for (const model::Vault& original : {held_vault(), without_keys, model::Vault{}}) {
    model::Vault vault = original;
    std::string text;
    // The text is written inside the callback because the view is only lent for the length of the
    // call.
    with_vault_as_view(vault, [&](VaultView& view) {
      view.view_mark = "m1";
      write_vault_view(view, text);
    });
    // vault_view_from_vault takes over the vault it is given, so it gets a copy and original stays
    // usable for the comparisons.
    VaultView copied = vault_view_from_vault(model::Vault(original));
    copied.view_mark = "m1";
    EXPECT_EQ(text, vault_view_json(copied));
    EXPECT_EQ(vault, original);

    // The exception must reach the caller, and the vault must be whole again by then. The same
    // vault serves for both calls, as the check above has just shown it unchanged.
    EXPECT_THROW(with_vault_as_view(vault, [](VaultView&) { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(vault, original);
  }
}

TEST(VaultView, EmptyVaultHasNullKeyPairAndNoRevisions) {
  model::Vault v;
  // An absent key pair is written as null, while empty lists stay as [], so no top-level key is
  // ever left out.
  EXPECT_EQ(vault_view_json(vault_view_from_vault(std::move(v))),
            R"({"vaults":[],"entries":[],"stored_passkeys":[],"attachment_refs":[],"sharing_keypair":null,)"
            R"("recipient_key_pins":[],"security_findings":[],"environment_revisions":[],"view_mark":""})");
}

TEST(VaultView, SentBackUnchangedSavesTheHeldVault) {
  const model::Vault held = held_vault();
  // The text has lost the private keys and the environments, so equality at the end proves that
  // prepare_vault_save put them back from held.
  const std::string text = vault_view_json(vault_view_from_vault(model::Vault(held)));
  auto parsed = json::json_value_from_slice(text);
  // An assertion that stops the test, since the next step dereferences the result.
  ASSERT_TRUE(parsed);
  auto page = vault_from_json_value(std::move(*parsed));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->environments.empty());
  auto saved = prepare_vault_save(held, std::move(*page));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, held);
}

TEST(VaultView, SaveKeepsWhatTheBackEndOwns) {
  const model::Vault held = held_vault();
  model::Vault page = held_vault();
  // A stale or hostile page: other environments, findings undismissed,
  // keys and pins swapped, attachments dropped, passkey keys blanked or new.
  page.environments = {environment("evil", "2025-01-01T00:00:00Z")};
  page.security_findings.clear();
  page.sharing_keypair = model::UserKeyPair{"attacker", "attacker-priv", false, {}};
  page.recipient_key_pins.clear();
  page.attachment_refs.clear();
  page.entries[0].name = "renamed on the page";
  page.entries[0].updated_at = at("2025-01-03T00:00:00Z");  // as the page dates its changes
  // Blank is what the view sends for a key it hides. With the id "pk1" known to the held vault,
  // saving must restore "PRIVATE-PK".
  page.stored_passkeys[0].private_key_material = "";
  model::StoredPasskey added = page.stored_passkeys[0];
  added.id = "pk-new";
  added.private_key_material = "";
  page.stored_passkeys.push_back(added);
  model::StoredPasskey cleared = page.stored_passkeys[0];
  cleared.id = "pk-cleared";
  // Absent differs from blank: it must stay absent after saving.
  cleared.private_key_material.reset();
  page.stored_passkeys.push_back(cleared);

  auto saved = prepare_vault_save(held, std::move(page));
  ASSERT_TRUE(saved);
  // The held environments replace the page's list rather than merge with it, so "evil" must be
  // gone.
  EXPECT_EQ(saved->environments, held.environments);
  EXPECT_EQ(saved->security_findings, held.security_findings);
  EXPECT_EQ(saved->sharing_keypair, held.sharing_keypair);
  EXPECT_EQ(saved->recipient_key_pins, held.recipient_key_pins);
  EXPECT_EQ(saved->attachment_refs, held.attachment_refs);
  EXPECT_EQ(saved->entries[0].name, "renamed on the page");
  // Stops the test on a wrong count, before the indexes below could run past the end.
  ASSERT_EQ(saved->stored_passkeys.size(), 3u);
  EXPECT_EQ(saved->stored_passkeys[0].private_key_material, "PRIVATE-PK");
  EXPECT_EQ(saved->stored_passkeys[1].private_key_material, "");  // no held passkey by that id
  EXPECT_EQ(saved->stored_passkeys[2].private_key_material, std::nullopt);
}

TEST(VaultView, DefaultVaultIsThePersonalOneOfTheTimeOfReading) {
  // Taken before the read, so the default vault's date can be equal or later but not earlier.
  const DateTime before = now_utc();
  // Only entries is given: every other key may be missing and falls back to an empty or absent
  // value, except vaults, which gets one personal vault.
  auto v = vault_from_json_value(*json::json_value_from_slice(R"({"entries":[]})"));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->vaults.size(), 1u);
  EXPECT_EQ(v->vaults[0].id, "personal");
  EXPECT_EQ(v->vaults[0].name, "Personal vault");
  EXPECT_GE(v->vaults[0].updated_at, before);
  EXPECT_TRUE(v->entries.empty() && v->stored_passkeys.empty() && v->environments.empty());
  EXPECT_FALSE(v->sharing_keypair.has_value());
}

}  // namespace
}  // namespace pemberdax::forms
