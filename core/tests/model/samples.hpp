/*
 * Builds one fixed instance of each model record, so that tests can compare whole records or their
 * JSON text with known values. The builders nest: snapshot_full goes into entry_full,
 * decision_full into pin_full, and vault_full gathers most of the others, so a changed value in a
 * small builder also changes what the larger ones produce. Each call returns a new object that the
 * caller may edit freely. Values sit at the edges of their types where a careless reader or writer
 * would lose digits, signs or escapes.
 */
#pragma once

// Hand-built records with every field set, shared by the golden tables and
// the reader tests. Texts are short; one of them holds the characters that
// need escapes.

#include <string>

#include "pemberdax/model/records.hpp"
#include "test_support.hpp"

namespace pemberdax::testing::samples {

// A quote, a backslash, a tab, U+0001, a solidus and a non-ASCII letter.
inline const std::string kTricky = "q\"\\\t\x01/\xc3\xa9";
inline constexpr std::string_view kTrickyJson = R"("q\"\\\t\u0001/é")";

// Filled by position, so the texts follow the declaration order of IdentityFields.
inline model::IdentityFields identity_full() { return {"Ana", "a@b.c", "+1", "X1", "Main St"}; }
// The other fields keep their defaults, which gives the snapshot a partly filled identity beside
// the full one in entry_full.
inline model::IdentityFields identity_email_only() {
  model::IdentityFields i;
  i.email = "a@b.c";
  return i;
}

inline model::SharePermissions view_only() { return {true, false, false, false}; }

inline model::EntrySnapshot snapshot_full() {
  model::EntrySnapshot s;
  // One microsecond. The leading zeros count: without them the fraction would read as a tenth of a
  // second.
  s.timestamp = at("2024-03-05T07:08:09.000001Z");
  s.name = "old";
  s.username = "u";
  s.password = "p";
  s.secret_key = "s";
  s.totp_secret = "t";
  s.url = "https://x/";
  s.notes = "n";
  s.category = "Login";
  s.favorite = true;
  s.identity = identity_email_only();
  return s;
}

inline model::VaultEntry entry_full() {
  model::VaultEntry e;
  e.id = "e1";
  e.vault_id = "personal";
  e.name = kTricky;
  e.username = "u";
  e.password = "p";
  e.secret_key = "s";
  e.totp_secret = "JBSWY3DP";
  e.url = "https://x/";
  e.notes = "line1\nline2";
  e.category = "Login";
  e.favorite = true;
  e.identity = identity_full();
  e.updated_at = at("2024-03-05T07:08:09.123456700Z");
  e.version = {5, "dev"};
  e.deleted_at = at("2024-03-05T07:08:09.120Z");
  e.history = {snapshot_full()};
  e.shared_by = "bob@x";
  e.shared_permissions = view_only();
  return e;
}

inline model::VaultInfo vault_info_full() {
  model::VaultInfo v;
  v.id = "work-1";
  v.name = kTricky;
  v.kind = model::EnvironmentKind::work;
  v.updated_at = at("2024-03-05T07:08:09.120Z");
  v.version = {7, "dev"};
  v.deleted_at = at("2024-03-05T07:08:09Z");
  return v;
}

// 18446744073709551615 is 2^64 - 1. It fits neither a signed 64-bit integer nor, exactly, a
// double, so a reader that goes through either loses it.
inline model::RecipientTrustDecision decision_full() {
  return {"d2", -1, {"d1", "legacy:ab"}, "a@x", "K", "SHA256:00", 18446744073709551615ULL, true};
}

inline model::RecipientKeyPin pin_full() {
  return {-1, "a@x", "K", "F", false, 18446744073709551615ULL, true, {decision_full()}};
}

inline model::UserKeyPair key_pair_full() { return {"pub", "priv", true, {{"old", "oldpriv", true}}}; }

inline model::InboxItem inbox_item_full() {
  return {"i1",
          "a@x",
          "ep",
          "wk",
          "wn",
          "pub",
          {true, true, true, true},
          model::SharedItemType::VaultKey,
          -5,
          9223372036854775807LL};
}

inline model::EnvironmentVariable variable(std::string name, std::string_view value, bool masked) {
  model::EnvironmentVariable v;
  v.name = std::move(name);
  v.value.literal = SecretString(value);
  v.masked = masked;
  return v;
}

// The spaces around the name belong to the value, so trimming would change the record. The two
// variables pair a quoted, unmasked value with an empty, masked one.
inline model::Environment environment_full() {
  model::Environment e;
  e.id = "env1";
  e.name = " Dev ";
  e.variables.push_back(variable("TOKEN", "s3cr\"et", false));
  e.variables.push_back(variable("PATH", "", true));
  e.updated_at = at("2024-03-05T07:08:09.120Z");
  e.version = {9, "r"};
  e.deleted_at = at("2024-03-05T07:08:09.000001Z");
  return e;
}

inline model::SecurityFinding finding_full() {
  model::SecurityFinding f;
  f.id = "f1";
  f.entry_id = "e1";
  f.finding_type = model::FindingType::MissingTotp;
  f.severity = model::FindingSeverity::Critical;
  f.reason = "no 2FA";
  f.recommended_action = "enable TOTP";
  f.created_at = at("2024-03-05T07:08:09Z");
  f.updated_at = at("2024-03-05T07:08:09.123456700Z");
  f.version = {3, "x"};
  f.dismissed = true;
  return f;
}

inline model::StoredPasskey passkey_full() {
  model::StoredPasskey p;
  p.id = "pk1";
  p.vault_id = "work-1";
  p.relying_party_id = "example.com";
  p.credential_id = "cred";
  p.user_handle = "uh";
  p.user_name = "ana";
  p.display_name = "Ana";
  p.private_key_material = "pkm";
  p.sign_count = 4294967295U;
  p.created_at = at("2024-03-05T07:08:09Z");
  p.updated_at = at("2024-03-05T07:08:09.120Z");
  p.version = {2, "r"};
  p.deleted_at = std::nullopt;
  json::Object alpha;
  alpha.insert_or_assign("b", json::Value());
  alpha.insert_or_assign(
      "a", json::Value(json::Array{json::Value::u64(1), json::Value::i64(-2), json::Value::f64(0.000001)}));
  // Keys go in out of byte order, which would be Zeta, alpha, x-custom, so insertion order and
  // sorted order give different texts.
  p.extra_fields.insert_or_assign("x-custom", json::Value("\xc3\xa9"));
  p.extra_fields.insert_or_assign("alpha", json::Value(std::move(alpha)));
  p.extra_fields.insert_or_assign("Zeta", json::Value::f64(1e16));
  return p;
}

inline model::AttachmentRef attachment_full() {
  model::AttachmentRef a;
  a.id = "a1";
  a.entry_id = "e1";
  a.vault_id = std::nullopt;
  a.display_name = "report.pdf";
  a.content_type = "application/pdf";
  a.ciphertext_size_bytes = 18446744073709551615ULL;
  a.storage_key = "blobs/a1";
  a.encryption_nonce = "bm9uY2U=";
  a.encryption_key_material = "a2V5";
  a.created_at = at("2024-03-05T07:08:09Z");
  a.updated_at = at("2024-03-05T07:08:09.000001Z");
  // A replica with counter 0 does not count as a stamp, see has_causal_stamp in the stamp tests.
  a.version = {0, "r"};
  a.deleted_at = at("2024-03-05T07:08:09.123456700Z");
  json::Object meta;
  meta.insert_or_assign("z", json::Value(true));
  meta.insert_or_assign("a", json::Value::f64(1e15));
  a.extra_fields.insert_or_assign("chunk_size", json::Value::u64(65536));
  a.extra_fields.insert_or_assign("Meta", json::Value(std::move(meta)));
  return a;
}

inline model::EncryptedVaultContainer container_full() {
  return {"acc-1",    "c2FsdA==",          "d3JhcA==",    "bm9uY2Ux",
          "bm9uY2Uy", {4294967295U, 3, 4}, "Y2lwaGVy+/=", 18446744073709551615ULL};
}

// The attachment and the finding refer to entry e1, and the passkey to vault work-1, so these ids
// must change together.
inline model::Vault vault_full() {
  model::Vault v;
  v.vaults = {vault_info_full()};
  v.entries = {entry_full()};
  v.stored_passkeys = {passkey_full()};
  v.attachment_refs = {attachment_full()};
  v.sharing_keypair = key_pair_full();
  v.recipient_key_pins = {pin_full()};
  v.security_findings = {finding_full()};
  v.environments = {environment_full()};
  return v;
}

}  // namespace pemberdax::testing::samples
