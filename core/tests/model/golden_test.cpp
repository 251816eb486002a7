// The written forms of every record, byte for byte: the compact text (keys
// in declaration order, nulls and [] always written) and the value form
// (written with to_json_string, keys in ascending byte order), for a record
// with nothing in it and one with every field set; and the indented vault
// file body line by line.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"
#include "samples.hpp"

namespace pemberdax::model {
namespace {

using namespace std::string_literals;
namespace s = testing::samples;

// ---- expected texts, composed where records nest ----

const std::string kEpoch = R"("1970-01-01T00:00:00Z")";
const std::string kNoStamp = R"({"counter":0,"replica_id":""})";
const std::string kTricky(s::kTrickyJson);

const std::string kIdentityEmpty = R"({"full_name":null,"email":null,"phone":null,"document_id":null,"address":null})";
const std::string kIdentityEmptyValue =
    R"({"address":null,"document_id":null,"email":null,"full_name":null,"phone":null})";
const std::string kIdentityEmail =
    R"({"full_name":null,"email":"a@b.c","phone":null,"document_id":null,"address":null})";
const std::string kIdentityEmailValue =
    R"({"address":null,"document_id":null,"email":"a@b.c","full_name":null,"phone":null})";
const std::string kIdentityFull =
    R"({"full_name":"Ana","email":"a@b.c","phone":"+1","document_id":"X1","address":"Main St"})";
const std::string kIdentityFullValue =
    R"({"address":"Main St","document_id":"X1","email":"a@b.c","full_name":"Ana","phone":"+1"})";

const std::string kViewOnly = R"({"can_view":true,"can_edit":false,"can_reshare":false,"show_password":false})";
const std::string kViewOnlyValue = R"({"can_edit":false,"can_reshare":false,"can_view":true,"show_password":false})";

const std::string kSnapshotFull =
    R"({"timestamp":"2024-03-05T07:08:09.000001Z","name":"old","username":"u","password":"p","secret_key":"s",)"
    R"("totp_secret":"t","url":"https://x/","notes":"n","category":"Login","favorite":true,"identity":)" +
    kIdentityEmail + "}";
const std::string kSnapshotFullValue =
    R"({"category":"Login","favorite":true,"identity":)" + kIdentityEmailValue +
    R"(,"name":"old","notes":"n","password":"p","secret_key":"s","timestamp":"2024-03-05T07:08:09.000001Z",)"
    R"("totp_secret":"t","url":"https://x/","username":"u"})";

const std::string kEntryFull =
    R"({"id":"e1","vault_id":"personal","name":)" + kTricky +
    R"(,"username":"u","password":"p","secret_key":"s","totp_secret":"JBSWY3DP","url":"https://x/",)"
    R"("notes":"line1\nline2","category":"Login","favorite":true,"identity":)" +
    kIdentityFull +
    R"(,"updated_at":"2024-03-05T07:08:09.123456700Z","version":{"counter":5,"replica_id":"dev"},)"
    R"("deleted_at":"2024-03-05T07:08:09.120Z","history":[)" +
    kSnapshotFull + R"(],"shared_by":"bob@x","shared_permissions":)" + kViewOnly + "}";
const std::string kEntryFullValue =
    R"({"category":"Login","deleted_at":"2024-03-05T07:08:09.120Z","favorite":true,"history":[)" + kSnapshotFullValue +
    R"(],"id":"e1","identity":)" + kIdentityFullValue + R"(,"name":)" + kTricky +
    R"(,"notes":"line1\nline2","password":"p","secret_key":"s","shared_by":"bob@x","shared_permissions":)" +
    kViewOnlyValue +
    R"(,"totp_secret":"JBSWY3DP","updated_at":"2024-03-05T07:08:09.123456700Z","url":"https://x/",)"
    R"("username":"u","vault_id":"personal","version":{"counter":5,"replica_id":"dev"}})";

const std::string kVaultInfoFull =
    R"({"id":"work-1","name":)" + kTricky +
    R"(,"kind":"work","updated_at":"2024-03-05T07:08:09.120Z","version":{"counter":7,"replica_id":"dev"},)"
    R"("deleted_at":"2024-03-05T07:08:09Z"})";
const std::string kVaultInfoFullValue =
    R"({"deleted_at":"2024-03-05T07:08:09Z","id":"work-1","kind":"work","name":)" + kTricky +
    R"(,"updated_at":"2024-03-05T07:08:09.120Z","version":{"counter":7,"replica_id":"dev"}})";

const std::string kDecisionFull =
    R"({"decision_id":"d2","user_id":-1,"observed_decisions":["d1","legacy:ab"],"email":"a@x","public_key":"K",)"
    R"("fingerprint":"SHA256:00","trust_revision":18446744073709551615,"blocked":true})";
const std::string kDecisionFullValue =
    R"({"blocked":true,"decision_id":"d2","email":"a@x","fingerprint":"SHA256:00",)"
    R"("observed_decisions":["d1","legacy:ab"],"public_key":"K","trust_revision":18446744073709551615,"user_id":-1})";
const std::string kPinFull = R"({"user_id":-1,"email":"a@x","public_key":"K","fingerprint":"F","active":false,)"
                             R"("trust_revision":18446744073709551615,"conflicted":true,"trust_decisions":[)" +
                             kDecisionFull + "]}";
const std::string kPinFullValue =
    R"({"active":false,"conflicted":true,"email":"a@x","fingerprint":"F","public_key":"K","trust_decisions":[)" +
    kDecisionFullValue + R"(],"trust_revision":18446744073709551615,"user_id":-1})";

const std::string kRetired = R"({"public_key":"old","private_key":"oldpriv","derived_from_account_key":true})";
const std::string kRetiredValue = R"({"derived_from_account_key":true,"private_key":"oldpriv","public_key":"old"})";
const std::string kKeyPairFull =
    R"({"public_key":"pub","private_key":"priv","derived_from_account_key":true,"alternate_keys":[)" + kRetired + "]}";
const std::string kKeyPairFullValue = R"({"alternate_keys":[)" + kRetiredValue +
                                      R"(],"derived_from_account_key":true,"private_key":"priv","public_key":"pub"})";

const std::string kEnvironmentFull =
    R"({"id":"env1","name":" Dev ","variables":[{"name":"TOKEN","value":{"kind":"literal","value":"s3cr\"et"},)"
    R"("masked":false},{"name":"PATH","value":{"kind":"literal","value":""},"masked":true}],)"
    R"("updated_at":"2024-03-05T07:08:09.120Z","version":{"counter":9,"replica_id":"r"},)"
    R"("deleted_at":"2024-03-05T07:08:09.000001Z"})";
const std::string kEnvironmentFullValue =
    R"({"deleted_at":"2024-03-05T07:08:09.000001Z","id":"env1","name":" Dev ",)"
    R"("updated_at":"2024-03-05T07:08:09.120Z","variables":[{"masked":false,"name":"TOKEN",)"
    R"("value":{"kind":"literal","value":"s3cr\"et"}},{"masked":true,"name":"PATH","value":{"kind":"literal",)"
    R"("value":""}}],"version":{"counter":9,"replica_id":"r"}})";

const std::string kFindingFull =
    R"({"id":"f1","entry_id":"e1","finding_type":"MissingTotp","severity":"Critical","reason":"no 2FA",)"
    R"("recommended_action":"enable TOTP","created_at":"2024-03-05T07:08:09Z",)"
    R"("updated_at":"2024-03-05T07:08:09.123456700Z","version":{"counter":3,"replica_id":"x"},"dismissed":true})";
const std::string kFindingFullValue =
    R"({"created_at":"2024-03-05T07:08:09Z","dismissed":true,"entry_id":"e1","finding_type":"MissingTotp",)"
    R"("id":"f1","reason":"no 2FA","recommended_action":"enable TOTP","severity":"Critical",)"
    R"("updated_at":"2024-03-05T07:08:09.123456700Z","version":{"counter":3,"replica_id":"x"}})";

const std::string kPasskeyFull =
    R"({"id":"pk1","vault_id":"work-1","relying_party_id":"example.com","credential_id":"cred","user_handle":"uh",)"
    R"("user_name":"ana","display_name":"Ana","private_key_material":"pkm","sign_count":4294967295,)"
    R"("created_at":"2024-03-05T07:08:09Z","updated_at":"2024-03-05T07:08:09.120Z",)"
    R"("version":{"counter":2,"replica_id":"r"},"deleted_at":null,)"
    R"("Zeta":1e+16,"alpha":{"a":[1,-2,1e-6],"b":null},"x-custom":"é"})";
const std::string kPasskeyFullValue =
    R"({"Zeta":1e+16,"alpha":{"a":[1,-2,1e-6],"b":null},"created_at":"2024-03-05T07:08:09Z",)"
    R"("credential_id":"cred","deleted_at":null,"display_name":"Ana","id":"pk1","private_key_material":"pkm",)"
    R"("relying_party_id":"example.com","sign_count":4294967295,"updated_at":"2024-03-05T07:08:09.120Z",)"
    R"("user_handle":"uh","user_name":"ana","vault_id":"work-1","version":{"counter":2,"replica_id":"r"},)"
    R"("x-custom":"é"})";

const std::string kAttachmentFull =
    R"({"id":"a1","entry_id":"e1","vault_id":null,"display_name":"report.pdf","content_type":"application/pdf",)"
    R"("ciphertext_size_bytes":18446744073709551615,"storage_key":"blobs/a1","encryption_nonce":"bm9uY2U=",)"
    R"("encryption_key_material":"a2V5","created_at":"2024-03-05T07:08:09Z",)"
    R"("updated_at":"2024-03-05T07:08:09.000001Z","version":{"counter":0,"replica_id":"r"},)"
    R"("deleted_at":"2024-03-05T07:08:09.123456700Z","Meta":{"a":1000000000000000.0,"z":true},"chunk_size":65536})";
const std::string kAttachmentFullValue =
    R"({"Meta":{"a":1000000000000000.0,"z":true},"chunk_size":65536,"ciphertext_size_bytes":18446744073709551615,)"
    R"("content_type":"application/pdf","created_at":"2024-03-05T07:08:09Z",)"
    R"("deleted_at":"2024-03-05T07:08:09.123456700Z","display_name":"report.pdf","encryption_key_material":"a2V5",)"
    R"("encryption_nonce":"bm9uY2U=","entry_id":"e1","id":"a1","storage_key":"blobs/a1",)"
    R"("updated_at":"2024-03-05T07:08:09.000001Z","vault_id":null,"version":{"counter":0,"replica_id":"r"}})";

const std::string kContainerFull =
    R"({"account_id":"acc-1","muk_salt":"c2FsdA==","wrapped_account_key":"d3JhcA==","wrap_nonce":"bm9uY2Ux",)"
    R"("nonce":"bm9uY2Uy","kdf_params":{"m_cost":4294967295,"t_cost":3,"p_cost":4},"ciphertext":"Y2lwaGVy+/=",)"
    R"("server_revision":18446744073709551615})";
const std::string kContainerFullValue =
    R"({"account_id":"acc-1","ciphertext":"Y2lwaGVy+/=","kdf_params":{"m_cost":4294967295,"p_cost":4,"t_cost":3},)"
    R"("muk_salt":"c2FsdA==","nonce":"bm9uY2Uy","server_revision":18446744073709551615,"wrap_nonce":"bm9uY2Ux",)"
    R"("wrapped_account_key":"d3JhcA=="})";

// ---- the table ----

struct Golden {
  std::string name;
  std::function<std::string()> compact;
  std::function<std::string()> value;
  std::string expected_compact;
  std::string expected_value;
};

template <class T>
Golden golden(std::string name, T rec, std::string compact, std::string value) {
  return Golden{std::move(name), [rec] { return to_json_text(rec); },
                [rec] { return json::to_json_string(to_value(rec)); }, std::move(compact), std::move(value)};
}

std::vector<Golden> golden_table() {
  std::vector<Golden> t;
  t.push_back(golden("CausalStamp empty", CausalStamp{}, kNoStamp, kNoStamp));
  t.push_back(golden("CausalStamp full", CausalStamp{18446744073709551615ULL, "r1"},
                     R"({"counter":18446744073709551615,"replica_id":"r1"})",
                     R"({"counter":18446744073709551615,"replica_id":"r1"})"));
  t.push_back(golden("VaultInfo empty", VaultInfo{},
                     R"({"id":"","name":"","kind":"personal","updated_at":)" + kEpoch + R"(,"version":)" + kNoStamp +
                         R"(,"deleted_at":null})",
                     R"({"deleted_at":null,"id":"","kind":"personal","name":"","updated_at":)" + kEpoch +
                         R"(,"version":)" + kNoStamp + "}"));
  t.push_back(golden("VaultInfo full", s::vault_info_full(), kVaultInfoFull, kVaultInfoFullValue));
  t.push_back(golden("IdentityFields empty", IdentityFields{}, kIdentityEmpty, kIdentityEmptyValue));
  t.push_back(golden("IdentityFields email only", s::identity_email_only(), kIdentityEmail, kIdentityEmailValue));
  t.push_back(golden("IdentityFields full", s::identity_full(), kIdentityFull, kIdentityFullValue));
  t.push_back(golden("SharePermissions empty", SharePermissions{},
                     R"({"can_view":false,"can_edit":false,"can_reshare":false,"show_password":false})",
                     R"({"can_edit":false,"can_reshare":false,"can_view":false,"show_password":false})"));
  t.push_back(golden("SharePermissions view only", s::view_only(), kViewOnly, kViewOnlyValue));
  t.push_back(golden("EntrySnapshot empty", EntrySnapshot{},
                     R"({"timestamp":)" + kEpoch +
                         R"(,"name":"","username":null,"password":null,"secret_key":null,"totp_secret":null,)"
                         R"("url":null,"notes":null,"category":"","favorite":false,"identity":null})",
                     R"({"category":"","favorite":false,"identity":null,"name":"","notes":null,"password":null,)"
                     R"("secret_key":null,"timestamp":)" +
                         kEpoch + R"(,"totp_secret":null,"url":null,"username":null})"));
  t.push_back(golden("EntrySnapshot full", s::snapshot_full(), kSnapshotFull, kSnapshotFullValue));
  t.push_back(golden("VaultEntry empty", VaultEntry{},
                     R"({"id":"","vault_id":null,"name":"","username":null,"password":null,"secret_key":null,)"
                     R"("totp_secret":null,"url":null,"notes":null,"category":"","favorite":false,"identity":null,)"
                     R"("updated_at":)" +
                         kEpoch + R"(,"version":)" + kNoStamp +
                         R"(,"deleted_at":null,"history":[],"shared_by":null,"shared_permissions":null})",
                     R"({"category":"","deleted_at":null,"favorite":false,"history":[],"id":"","identity":null,)"
                     R"("name":"","notes":null,"password":null,"secret_key":null,"shared_by":null,)"
                     R"("shared_permissions":null,"totp_secret":null,"updated_at":)" +
                         kEpoch + R"(,"url":null,"username":null,"vault_id":null,"version":)" + kNoStamp + "}"));
  t.push_back(golden("VaultEntry full", s::entry_full(), kEntryFull, kEntryFullValue));
  t.push_back(
      golden("InboxItem full", s::inbox_item_full(),
             R"({"id":"i1","sender_email":"a@x","encrypted_payload":"ep","wrapped_key":"wk",)"
             R"("wrapped_key_nonce":"wn","ephemeral_pub":"pub","permissions":{"can_view":true,)"
             R"("can_edit":true,"can_reshare":true,"show_password":true},"item_type":"VaultKey",)"
             R"("created_at":-5,"expires_at":9223372036854775807})",
             R"({"created_at":-5,"encrypted_payload":"ep","ephemeral_pub":"pub","expires_at":9223372036854775807,)"
             R"("id":"i1","item_type":"VaultKey","permissions":{"can_edit":true,"can_reshare":true,)"
             R"("can_view":true,"show_password":true},"sender_email":"a@x","wrapped_key":"wk",)"
             R"("wrapped_key_nonce":"wn"})"));
  t.push_back(golden("RecipientTrustDecision empty", RecipientTrustDecision{},
                     R"({"decision_id":"","user_id":0,"observed_decisions":[],"email":"","public_key":"",)"
                     R"("fingerprint":"","trust_revision":0,"blocked":false})",
                     R"({"blocked":false,"decision_id":"","email":"","fingerprint":"","observed_decisions":[],)"
                     R"("public_key":"","trust_revision":0,"user_id":0})"));
  t.push_back(golden("RecipientTrustDecision full", s::decision_full(), kDecisionFull, kDecisionFullValue));
  t.push_back(golden("RecipientKeyPin empty", RecipientKeyPin{},
                     R"({"user_id":0,"email":"","public_key":"","fingerprint":"","active":true,"trust_revision":0,)"
                     R"("conflicted":false,"trust_decisions":[]})",
                     R"({"active":true,"conflicted":false,"email":"","fingerprint":"","public_key":"",)"
                     R"("trust_decisions":[],"trust_revision":0,"user_id":0})"));
  t.push_back(golden("RecipientKeyPin full", s::pin_full(), kPinFull, kPinFullValue));
  t.push_back(golden("RetiredShareKey full", s::key_pair_full().alternate_keys[0], kRetired, kRetiredValue));
  t.push_back(golden("UserKeyPair empty", UserKeyPair{},
                     R"({"public_key":"","private_key":"","derived_from_account_key":false,"alternate_keys":[]})",
                     R"({"alternate_keys":[],"derived_from_account_key":false,"private_key":"","public_key":""})"));
  t.push_back(golden("UserKeyPair full", s::key_pair_full(), kKeyPairFull, kKeyPairFullValue));
  t.push_back(golden("EnvironmentVariable empty", EnvironmentVariable{},
                     R"({"name":"","value":{"kind":"literal","value":""},"masked":true})",
                     R"({"masked":true,"name":"","value":{"kind":"literal","value":""}})"));
  t.push_back(golden("Environment empty", Environment{},
                     R"({"id":"","name":"","variables":[],"updated_at":)" + kEpoch + R"(,"version":)" + kNoStamp +
                         R"(,"deleted_at":null})",
                     R"({"deleted_at":null,"id":"","name":"","updated_at":)" + kEpoch +
                         R"(,"variables":[],"version":)" + kNoStamp + "}"));
  t.push_back(golden("Environment full", s::environment_full(), kEnvironmentFull, kEnvironmentFullValue));
  t.push_back(golden("SecurityFinding empty", SecurityFinding{},
                     R"({"id":"","entry_id":"","finding_type":"WeakPassword","severity":"Low","reason":"",)"
                     R"("recommended_action":"","created_at":)" +
                         kEpoch + R"(,"updated_at":)" + kEpoch + R"(,"version":)" + kNoStamp + R"(,"dismissed":false})",
                     R"({"created_at":)" + kEpoch +
                         R"(,"dismissed":false,"entry_id":"","finding_type":"WeakPassword","id":"","reason":"",)"
                         R"("recommended_action":"","severity":"Low","updated_at":)" +
                         kEpoch + R"(,"version":)" + kNoStamp + "}"));
  t.push_back(golden("SecurityFinding full", s::finding_full(), kFindingFull, kFindingFullValue));
  t.push_back(golden("StoredPasskey empty", StoredPasskey{},
                     R"({"id":"","vault_id":null,"relying_party_id":"","credential_id":"","user_handle":"",)"
                     R"("user_name":null,"display_name":null,"private_key_material":null,"sign_count":0,)"
                     R"("created_at":)" +
                         kEpoch + R"(,"updated_at":)" + kEpoch + R"(,"version":)" + kNoStamp + R"(,"deleted_at":null})",
                     R"({"created_at":)" + kEpoch +
                         R"(,"credential_id":"","deleted_at":null,"display_name":null,"id":"",)"
                         R"("private_key_material":null,"relying_party_id":"","sign_count":0,"updated_at":)" +
                         kEpoch + R"(,"user_handle":"","user_name":null,"vault_id":null,"version":)" + kNoStamp + "}"));
  t.push_back(golden("StoredPasskey full", s::passkey_full(), kPasskeyFull, kPasskeyFullValue));
  t.push_back(golden("AttachmentRef empty", AttachmentRef{},
                     R"({"id":"","entry_id":"","vault_id":null,"display_name":"","content_type":null,)"
                     R"("ciphertext_size_bytes":0,"storage_key":"","encryption_nonce":"",)"
                     R"("encryption_key_material":null,"created_at":)" +
                         kEpoch + R"(,"updated_at":)" + kEpoch + R"(,"version":)" + kNoStamp + R"(,"deleted_at":null})",
                     R"({"ciphertext_size_bytes":0,"content_type":null,"created_at":)" + kEpoch +
                         R"(,"deleted_at":null,"display_name":"","encryption_key_material":null,"encryption_nonce":"",)"
                         R"("entry_id":"","id":"","storage_key":"","updated_at":)" +
                         kEpoch + R"(,"vault_id":null,"version":)" + kNoStamp + "}"));
  t.push_back(golden("AttachmentRef full", s::attachment_full(), kAttachmentFull, kAttachmentFullValue));
  t.push_back(golden("KdfParams full", KdfParams{4294967295U, 3, 1}, R"({"m_cost":4294967295,"t_cost":3,"p_cost":1})",
                     R"({"m_cost":4294967295,"p_cost":1,"t_cost":3})"));
  t.push_back(golden("EncryptedVaultContainer empty", EncryptedVaultContainer{},
                     R"({"account_id":"","muk_salt":"","wrapped_account_key":"","wrap_nonce":"","nonce":"",)"
                     R"("kdf_params":{"m_cost":0,"t_cost":0,"p_cost":0},"ciphertext":"","server_revision":0})",
                     R"({"account_id":"","ciphertext":"","kdf_params":{"m_cost":0,"p_cost":0,"t_cost":0},)"
                     R"("muk_salt":"","nonce":"","server_revision":0,"wrap_nonce":"","wrapped_account_key":""})"));
  t.push_back(golden("EncryptedVaultContainer full", s::container_full(), kContainerFull, kContainerFullValue));
  t.push_back(golden("Vault empty", Vault{},
                     R"({"vaults":[],"entries":[],"stored_passkeys":[],"attachment_refs":[],"sharing_keypair":null,)"
                     R"("recipient_key_pins":[],"security_findings":[],"environments":[]})",
                     R"({"attachment_refs":[],"entries":[],"environments":[],"recipient_key_pins":[],)"
                     R"("security_findings":[],"sharing_keypair":null,"stored_passkeys":[],"vaults":[]})"));
  t.push_back(golden("Vault full", s::vault_full(),
                     R"({"vaults":[)" + kVaultInfoFull + R"(],"entries":[)" + kEntryFull + R"(],"stored_passkeys":[)" +
                         kPasskeyFull + R"(],"attachment_refs":[)" + kAttachmentFull + R"(],"sharing_keypair":)" +
                         kKeyPairFull + R"(,"recipient_key_pins":[)" + kPinFull + R"(],"security_findings":[)" +
                         kFindingFull + R"(],"environments":[)" + kEnvironmentFull + "]}",
                     R"({"attachment_refs":[)" + kAttachmentFullValue + R"(],"entries":[)" + kEntryFullValue +
                         R"(],"environments":[)" + kEnvironmentFullValue + R"(],"recipient_key_pins":[)" +
                         kPinFullValue + R"(],"security_findings":[)" + kFindingFullValue + R"(],"sharing_keypair":)" +
                         kKeyPairFullValue + R"(,"stored_passkeys":[)" + kPasskeyFullValue + R"(],"vaults":[)" +
                         kVaultInfoFullValue + "]}"));
  return t;
}

TEST(ModelGolden, CompactTextAndValueForm) {
  for (const Golden& g : golden_table()) {
    EXPECT_EQ(g.compact(), g.expected_compact) << g.name;
    EXPECT_EQ(g.value(), g.expected_value) << g.name;
  }
}

TEST(ModelGolden, NamedWritersAppend) {
  // The named writers append to what the buffer already holds.
  std::string out = "x";
  write_vault_json(Vault{}, out);
  write_causal_stamp_json(CausalStamp{}, out);
  EXPECT_EQ(out, R"(x{"vaults":[],"entries":[],"stored_passkeys":[],"attachment_refs":[],"sharing_keypair":null,)"
                 R"("recipient_key_pins":[],"security_findings":[],"environments":[]}{"counter":0,"replica_id":""})");
}

TEST(ModelGolden, EnumerationsAsTextsAndValues) {
  struct Case {
    std::function<std::string()> text;
    std::function<json::Value()> value;
    std::string expected;
  };
  const Case cases[] = {
      {[] { return to_json_text(EnvironmentKind::personal); },
       [] { return environment_kind_to_value(EnvironmentKind::personal); }, "personal"},
      {[] { return to_json_text(EnvironmentKind::work); },
       [] { return environment_kind_to_value(EnvironmentKind::work); }, "work"},
      {[] { return to_json_text(EnvironmentKind::dev); },
       [] { return environment_kind_to_value(EnvironmentKind::dev); }, "dev"},
      {[] { return to_json_text(EnvironmentKind::custom); },
       [] { return environment_kind_to_value(EnvironmentKind::custom); }, "custom"},
      {[] { return to_json_text(SharedItemType::Entry); }, [] { return to_value(SharedItemType::Entry); }, "Entry"},
      {[] { return to_json_text(SharedItemType::VaultKey); }, [] { return to_value(SharedItemType::VaultKey); },
       "VaultKey"},
      {[] { return to_json_text(SharedItemType::Link); }, [] { return to_value(SharedItemType::Link); }, "Link"},
      {[] { return to_json_text(FindingType::WeakPassword); },
       [] { return finding_type_to_value(FindingType::WeakPassword); }, "WeakPassword"},
      {[] { return to_json_text(FindingType::ReusedPassword); },
       [] { return finding_type_to_value(FindingType::ReusedPassword); }, "ReusedPassword"},
      {[] { return to_json_text(FindingType::BreachedPassword); },
       [] { return finding_type_to_value(FindingType::BreachedPassword); }, "BreachedPassword"},
      {[] { return to_json_text(FindingType::StalePassword); },
       [] { return finding_type_to_value(FindingType::StalePassword); }, "StalePassword"},
      {[] { return to_json_text(FindingType::MissingTotp); },
       [] { return finding_type_to_value(FindingType::MissingTotp); }, "MissingTotp"},
      {[] { return to_json_text(FindingSeverity::Critical); },
       [] { return finding_severity_to_value(FindingSeverity::Critical); }, "Critical"},
      {[] { return to_json_text(FindingSeverity::High); },
       [] { return finding_severity_to_value(FindingSeverity::High); }, "High"},
      {[] { return to_json_text(FindingSeverity::Medium); },
       [] { return finding_severity_to_value(FindingSeverity::Medium); }, "Medium"},
      {[] { return to_json_text(FindingSeverity::Low); },
       [] { return finding_severity_to_value(FindingSeverity::Low); }, "Low"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text(), "\"" + c.expected + "\"");
    EXPECT_EQ(c.value(), json::Value(c.expected));
  }
}

TEST(ModelGolden, VaultFileBodyLineByLine) {
  struct Case {
    EncryptedVaultContainer container;
    std::string expected;
  };
  const Case cases[] = {
      {EncryptedVaultContainer{},
       "{\n"
       "  \"account_id\": \"\",\n"
       "  \"muk_salt\": \"\",\n"
       "  \"wrapped_account_key\": \"\",\n"
       "  \"wrap_nonce\": \"\",\n"
       "  \"nonce\": \"\",\n"
       "  \"kdf_params\": {\n"
       "    \"m_cost\": 0,\n"
       "    \"t_cost\": 0,\n"
       "    \"p_cost\": 0\n"
       "  },\n"
       "  \"ciphertext\": \"\",\n"
       "  \"server_revision\": 0\n"
       "}"},
      {s::container_full(),
       "{\n"
       "  \"account_id\": \"acc-1\",\n"
       "  \"muk_salt\": \"c2FsdA==\",\n"
       "  \"wrapped_account_key\": \"d3JhcA==\",\n"
       "  \"wrap_nonce\": \"bm9uY2Ux\",\n"
       "  \"nonce\": \"bm9uY2Uy\",\n"
       "  \"kdf_params\": {\n"
       "    \"m_cost\": 4294967295,\n"
       "    \"t_cost\": 3,\n"
       "    \"p_cost\": 4\n"
       "  },\n"
       "  \"ciphertext\": \"Y2lwaGVy+/=\",\n"
       "  \"server_revision\": 18446744073709551615\n"
       "}"},
      {EncryptedVaultContainer{"a\"b", "\x01", "\\", "\n", "", {1, 2, 3}, "\xc3\xa9", 1},
       "{\n"
       "  \"account_id\": \"a\\\"b\",\n"
       "  \"muk_salt\": \"\\u0001\",\n"
       "  \"wrapped_account_key\": \"\\\\\",\n"
       "  \"wrap_nonce\": \"\\n\",\n"
       "  \"nonce\": \"\",\n"
       "  \"kdf_params\": {\n"
       "    \"m_cost\": 1,\n"
       "    \"t_cost\": 2,\n"
       "    \"p_cost\": 3\n"
       "  },\n"
       "  \"ciphertext\": \"\xc3\xa9\",\n"
       "  \"server_revision\": 1\n"
       "}"},
  };
  for (const Case& c : cases) {
    std::string body;
    write_vault_container_pretty(c.container, body);
    EXPECT_EQ(body, c.expected);
    // The body reads back into the same container, with or without a final
    // line break.
    auto back = encrypted_vault_container_from_slice(body);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.container);
    auto back_nl = encrypted_vault_container_from_slice(body + "\n");
    ASSERT_TRUE(back_nl) << back_nl.error().text();
    EXPECT_EQ(vault_container_to_value(*back_nl), vault_container_to_value(c.container));
  }
}

TEST(ModelGolden, ContainerValueComparison) {
  const EncryptedVaultContainer base = s::container_full();
  EncryptedVaultContainer other_revision = base;
  other_revision.server_revision = 0;
  EncryptedVaultContainer other_cost = base;
  other_cost.kdf_params.p_cost = 5;
  EXPECT_NE(vault_container_to_value(base), vault_container_to_value(other_revision));
  EXPECT_NE(vault_container_to_value(base), vault_container_to_value(other_cost));
  EXPECT_EQ(vault_container_to_value(base), vault_container_to_value(s::container_full()));
  EXPECT_EQ(json::to_json_string(kdf_params_to_value(base.kdf_params)),
            R"({"m_cost":4294967295,"p_cost":4,"t_cost":3})");
}

TEST(ModelGolden, KdfParamsMemberWriter) {
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "email", "a@x");
  write_field_kdf_params(out, first, "kdf_params", KdfParams{65536, 3, 4});
  out += '}';
  EXPECT_EQ(out, R"({"email":"a@x","kdf_params":{"m_cost":65536,"t_cost":3,"p_cost":4}})");
}

TEST(ModelGolden, DefaultVaultInfo) {
  const DateTime before = now_utc();
  const VaultInfo a = default_vault_info();
  const VaultInfo b = default_vault_info();
  const DateTime after = now_utc();
  EXPECT_EQ(a.id, "personal");
  EXPECT_EQ(a.name, "Personal vault");
  EXPECT_EQ(a.kind, EnvironmentKind::personal);
  EXPECT_EQ(a.version, CausalStamp{});
  EXPECT_FALSE(a.deleted_at);
  EXPECT_LE(before, a.updated_at);
  EXPECT_LE(a.updated_at, b.updated_at);
  EXPECT_LE(b.updated_at, after);
  VaultInfo b_at_a = b;
  b_at_a.updated_at = a.updated_at;
  EXPECT_EQ(a, b_at_a);  // two calls differ only in the time
  const std::string text = to_json_text(a);
  EXPECT_EQ(text, R"({"id":"personal","name":"Personal vault","kind":"personal","updated_at":")" +
                      to_rfc3339(a.updated_at) + R"(","version":{"counter":0,"replica_id":""},"deleted_at":null})");
  const auto infos = default_vault_infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].id, "personal");
  EXPECT_EQ(default_vault_id(), "personal");
}

TEST(ModelGolden, KeyMatchers) {
  struct Case {
    std::size_t (*match)(std::string_view);
    std::string key;
    std::size_t expected;
  };
  const Case cases[] = {
      {match_vault_field, "vaults", 0},
      {match_vault_field, "environments", 7},
      {match_vault_field, "Vaults", 8},
      {match_vault_field, "vault", 8},
      {match_vault_field, "", 8},
      {match_vault_entry_field, "vault_id", 1},
      {match_vault_entry_field, "shared_permissions", 17},
      {match_vault_entry_field, "sharedPermissions", 18},
      {match_vault_entry_field, "Vault_id", 18},
      {match_entry_snapshot_field, "timestamp", 0},
      {match_entry_snapshot_field, "id", 11},
      {match_identity_field, "document_id", 3},
      {match_identity_field, "documentId", 5},
      {match_vault_container_field, "nonce", 4},
      {match_vault_container_field, "wrapped_account_key", 2},
      {match_vault_container_field, "server_revision", 7},
      {match_vault_container_field, "Nonce", 8},
      {match_recipient_key_pin_field, "trust_decisions", 7},
      {match_recipient_key_pin_field, "Trust_decisions", 8},
      {match_recipient_key_pin_field, "trust_decision", 8},
      {match_recipient_key_pin_field, "", 8},
      {match_trust_decision_field, "observed_decisions", 2},
      {match_trust_decision_field, "blocked", 7},
      {match_trust_decision_field, "user", 8},
      {match_inbox_item_field, "expires_at", 9},
      {match_inbox_item_field, "expires", 10},
      {match_security_finding_field, "dismissed", 9},
      {match_security_finding_field, "Dismissed", 10},
      {match_stored_passkey_field, "deleted_at", 12},
      {match_stored_passkey_field, "ID", 13},
      {match_attachment_ref_field, "encryption_key_material", 8},
      {match_attachment_ref_field, "extra_fields", 13},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match(c.key), c.expected) << c.key;
}

}  // namespace
}  // namespace pemberdax::model
