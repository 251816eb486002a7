// Secrets must not stay behind in memory the program gives back: the vault's
// plaintext JSON as it is written and encrypted, the change keys of records
// without stamps, the reader's scratch for escaped texts, the records a merge
// drops and the copies that merging, saving and syncing make, and the token
// of an authenticated request, libcurl's copies of it included. Linked with
// the freed-memory probe, the binary looks at every block freed on the
// test's own thread while armed, the blocks libcurl and OpenSSL give back
// to free() included.

#include "pemberdax/testing/freed_memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/cloud/sync.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/http/curl.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/stamps.hpp"
#include "pemberdax/storage/merge.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/testing/clock.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax {
namespace {

constexpr std::string_view kMarker = "MARKER-5e1f0c9a-7d3b-4b6e-a2f4-9c0d8e7b6a51";
// Fits in a string's small buffer, whose characters a move leaves behind in
// the moved-from object (and so in a freed list of records).
constexpr std::string_view kShortMarker = "SM-9d2e7c1a";

// Counts what the armed scope freed with either marker in it.
struct Armed : testing::FreedMemoryWatch {
  Armed() : FreedMemoryWatch(kMarker, kShortMarker) {}
};

model::Vault vault_with_marker(std::size_t entries) {
  model::Vault v;
  for (std::size_t i = 0; i < entries; ++i) {
    model::VaultEntry e;
    e.id = "entry-" + std::to_string(i);
    e.name = "Login " + std::to_string(i);
    e.category = "login";
    // Escapes make the reader unescape the text into its scratch buffer.
    e.password = std::string(kMarker) + "\"\\" + std::to_string(i);
    e.notes = std::string(200, 'n');
    v.entries.push_back(std::move(e));
  }
  return v;
}

TEST(FreedMemory, WritingAndEncryptingAVaultLeavesNoPlaintextBehind) {
  const model::Vault vault = vault_with_marker(300);  // grows the document many times
  SeededRandom rng(5);
  const crypto::AccountKey key = crypto::generate_account_key(rng);
  std::size_t leaked = 0;
  {
    Armed armed;
    auto sealed = crypto::encrypt_vault_document(vault, key, rng);
    ASSERT_TRUE(sealed);
    leaked = armed.blocks();
  }
  EXPECT_EQ(leaked, 0u);
}

// A local and a remote side of one vault whose every kind of record holds
// secrets, with records each side wins, ties broken by their text, records
// only one side has and tombstones. Secrets are prefixed so that a freed
// text whose first byte was cleared still shows the marker; with
// `short_secrets` every third password fits in a string's small buffer.
std::pair<model::Vault, model::Vault> sides_with_marker(bool short_secrets) {
  const auto secret = [](std::string_view side, int i) {
    return "s:" + std::string(kMarker) + std::string(side) + std::to_string(i);
  };
  const auto short_secret = [](int i) { return "s" + std::string(kShortMarker) + std::to_string(i); };
  std::pair<model::Vault, model::Vault> out;
  int side_no = 0;
  for (model::Vault* v : {&out.first, &out.second}) {
    const std::string side = side_no == 0 ? "L" : "R";
    for (int i = 0; i < 12; ++i) {
      model::VaultEntry e;
      // 0-3 on both sides, each side winning half; 4-5 equal stamps, told
      // apart by their text; 6-7 unstamped on both; the rest one side only.
      e.id = i < 8 ? "both-" + std::to_string(i) : side + "-only-" + std::to_string(i);
      e.name = "Login";
      e.category = "login";
      e.updated_at = from_unix_seconds(1'700'000'000 + (i >= 6 && i < 8 ? side_no * 10 : 0));
      if (i < 6) e.version = {static_cast<std::uint64_t>(i < 2 ? 10 + side_no : i < 4 ? 11 - side_no : 10), "r1"};
      e.password = short_secrets && i % 3 == 0 ? short_secret(i) : secret(side, i);
      e.totp_secret = secret(side + "t", i);
      e.notes = secret(side + "n", i);
      model::EntrySnapshot old;
      old.name = "Login";
      old.category = "login";
      old.password = secret(side + "h", i);
      e.history.push_back(std::move(old));
      v->entries.push_back(std::move(e));
    }
    for (int i = 0; i < 3; ++i) {
      model::StoredPasskey k;
      k.id = "pk-" + std::to_string(i);
      k.relying_party_id = "example.org";
      k.credential_id = "c";
      k.user_handle = "u";
      k.private_key_material = secret(side + "k", i);
      k.version = {static_cast<std::uint64_t>(5 + side_no), "r1"};
      if (i == 2) k.deleted_at = from_unix_seconds(1'700'000'000);
      v->stored_passkeys.push_back(std::move(k));

      model::AttachmentRef a;
      a.id = "att-" + std::to_string(i);
      a.entry_id = "both-0";
      a.display_name = "file";
      a.storage_key = "k";
      a.encryption_nonce = "n";
      a.encryption_key_material = secret(side + "a", i);
      a.version = {static_cast<std::uint64_t>(6 - side_no), "r1"};
      v->attachment_refs.push_back(std::move(a));
    }
    model::UserKeyPair pair;
    pair.public_key = "pub-shared";
    pair.private_key = secret(side + "p", 0);
    pair.alternate_keys.push_back({"pub-" + side, secret(side + "p", 1), false});
    v->sharing_keypair = std::move(pair);
    ++side_no;
  }
  return out;
}

bool holds_marker(const model::Vault& v) { return model::to_json_text(v).find(kMarker) != std::string::npos; }

TEST(FreedMemory, MergingLeavesNoSecretBehind) {
  auto [local, remote] = sides_with_marker(true);
  const testing::FixedClock clock(from_unix_seconds(1'800'000'000));
  std::optional<model::Vault> merged;
  std::size_t leaked = 0;
  {
    Armed armed;
    merged = storage::merge_vaults(std::move(local), std::move(remote), clock);
    leaked = armed.blocks();
  }
  ASSERT_EQ(merged->entries.size(), 16u);
  EXPECT_TRUE(holds_marker(*merged));
  EXPECT_EQ(leaked, 0u);
}

// With the copy both started from: records changed on both sides merge
// field by field, a replaced value going into the entry's history.
TEST(FreedMemory, MergingWithABaseLeavesNoSecretBehind) {
  auto [local, remote] = sides_with_marker(true);
  const model::Vault base = local;
  for (std::size_t i = 0; i < local.entries.size(); i += 2) {
    local.entries[i].password = "s" + std::string(kShortMarker) + "edited";
    local.entries[i].username = "s:" + std::string(kMarker) + "user";
  }
  const testing::FixedClock clock(from_unix_seconds(1'800'000'000));
  std::optional<model::Vault> merged;
  storage::MergeReport report;
  std::size_t leaked = 0;
  {
    Armed armed;
    merged =
        storage::merge_vaults(std::move(local), std::move(remote), storage::MergeOptions{&base, "m", &report}, clock);
    leaked = armed.blocks();
  }
  ASSERT_EQ(merged->entries.size(), 16u);
  EXPECT_FALSE(report.entries.empty());
  EXPECT_TRUE(holds_marker(*merged));
  EXPECT_EQ(leaked, 0u);
}

TEST(FreedMemory, NormalisedCopiesAreWipedBeforeTheyGo) {
  const model::Vault vault = vault_with_marker(20);
  const testing::FixedClock clock(from_unix_seconds(1'800'000'000));
  SeededRandom rng(8);
  const crypto::AccountKey key = crypto::generate_account_key(rng);
  std::size_t leaked = 0;
  {
    Armed armed;
    // Saving works on a normalised copy of the caller's vault.
    auto sealed = storage::encrypt_vault(vault, key, rng, clock);
    ASSERT_TRUE(sealed);
    leaked = armed.blocks();
  }
  EXPECT_EQ(leaked, 0u);
}

TEST(FreedMemory, SyncingLeavesNoCopyOfTheVaultBehind) {
  const model::Vault vault = vault_with_marker(20);
  const testing::FixedClock clock(from_unix_seconds(1'800'000'000));
  SeededRandom rng(9);
  const cloud::SyncContext ctx{rng, clock};
  const crypto::AccountKey key = crypto::generate_account_key(rng);
  model::EncryptedVaultContainer keys;
  keys.account_id = "acc";
  keys.muk_salt = "salt";
  keys.wrapped_account_key = "wrapped";
  keys.wrap_nonce = "nonce";
  keys.kdf_params = {65536, 3, 4};
  const auto container = cloud::reencrypt_container(vault, keys, key, ctx);
  ASSERT_TRUE(container) << container.error().message();
  // Long secrets only: reading the remote copy grows its lists, and each
  // growth frees the moved-from records, whose short texts keep their
  // characters; that is the reader's, not the sync's.
  auto [local, remote] = sides_with_marker(false);
  const auto remote_container = cloud::reencrypt_container(remote, keys, key, ctx);
  ASSERT_TRUE(remote_container) << remote_container.error().message();

  cloud::testing::LoopbackServer server({{200, "{\"revision\":2}"}});
  cloud::ApiClient client(server.base_url(), {});
  client.set_access_token("t");
  std::optional<model::Vault> merged;
  std::optional<cloud::UploadedVault> pushed;
  std::size_t leaked = 0;
  {
    Armed armed;
    auto m = cloud::decrypt_and_merge_remote(std::move(local), *remote_container, key, ctx);
    ASSERT_TRUE(m) << m.error().message();
    merged = std::move(*m);
    auto p = cloud::push_vault_with_conflict_retry(client, vault, *container, key, ctx);
    ASSERT_TRUE(p) << p.error().message();
    pushed = std::move(*p);
    leaked = armed.blocks();
  }
  EXPECT_TRUE(holds_marker(*merged));
  EXPECT_TRUE(holds_marker(pushed->vault));
  EXPECT_EQ(leaked, 0u);
}

TEST(FreedMemory, ChangeKeysOfUnstampedRecordsAreWiped) {
  const model::Vault vault = vault_with_marker(3);
  std::size_t leaked = 0;
  {
    Armed armed;
    for (const auto& e : vault.entries) {
      const model::RecordChangeKey k = model::entry_change_key(e);
      ASSERT_NE(k.record_json.find(kMarker), WipedText::npos);
    }
    leaked = armed.blocks();
  }
  EXPECT_EQ(leaked, 0u);
}

TEST(FreedMemory, ReadingEscapedSecretsLeavesNoScratchBehind) {
  // Written by hand into one buffer: a vault built and destroyed here would
  // leave unwiped blocks that later allocations reuse, and they would be
  // counted against the reader.
  std::string text;
  text.reserve(64 * 1024);
  text += "{\"entries\":[";
  for (int i = 0; i < 50; ++i) {
    if (i != 0) text += ',';
    text += "{\"id\":\"e\",\"name\":\"n\",\"category\":\"c\",\"updated_at\":\"2024-01-01T00:00:00Z\",\"password\":\"";
    text += kMarker;
    text += "\\\"\\\\\"}";
  }
  text += "]}";
  std::size_t leaked = 0;
  std::optional<model::Vault> kept;
  {
    Armed armed;
    auto read = model::vault_from_slice(text);
    ASSERT_TRUE(read) << read.error().text();
    kept = std::move(*read);
    leaked = armed.blocks();
  }
  ASSERT_EQ(kept->entries.size(), 50u);
  EXPECT_EQ(*kept->entries[0].password, std::string(kMarker) + "\"\\");
  // The vault read back holds the passwords until it dies; that is the
  // caller's. Nothing the reader freed on the way may.
  EXPECT_EQ(leaked, 0u);
}

TEST(FreedMemory, AnAuthenticatedRequestLeavesNoTokenBehind) {
  cloud::testing::LoopbackServer server({{204, ""}});
  std::size_t leaked = 0;
  {
    cloud::ApiClient client(server.base_url(), {});
    client.set_access_token(kMarker);
    Armed armed;
    (void)client.api_delete_attachment("a");
    leaked = armed.blocks();
  }
  EXPECT_EQ(leaked, 0u);
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST(FreedMemory, LibcurlFreesNoBlockHoldingTheToken) {
  if (!testing::FreedMemoryWatch::sees_c_frees()) GTEST_SKIP() << "the C allocator is AddressSanitizer's in this build";
  http::init_curl();
  cloud::testing::LoopbackServer server({{200, "{\"revision\":1}"}});
  std::size_t leaked = 0;
  std::size_t c_frees = 0;
  {
    Armed armed;
    {
      // Made and destroyed here, so the handle's own clean-up is looked at.
      cloud::ApiClient client(server.base_url(), {});
      client.set_access_token(kMarker);
      ASSERT_TRUE(client.api_get_vault_revision());
    }
    leaked = armed.blocks();
    c_frees = armed.c_frees();
  }
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer " + std::string(kMarker));
  EXPECT_GT(c_frees, 0u);  // libcurl's frees did pass the check
  EXPECT_EQ(leaked, 0u);
}

}  // namespace
}  // namespace pemberdax
