/*
 * Tests the password and TOTP generators, the merging and scoping of security findings, and the
 * payloads used to share an entry with a person or by link. The generators are called through
 * their commands, with a fixed clock where time matters. Findings and scopes are checked on small
 * hand-made vaults. For sharing, one sample entry is turned into text, sealed for a recipient's
 * public key and then imported into a vault, so the building and the opening side are checked
 * against each other.
 */
#include "pemberdax/share_commands/share_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pemberdax/crypto/sharing.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/share_commands/generator_commands.hpp"
#include "pemberdax/share_commands/security_commands.hpp"
#include "pemberdax/share_commands/share_payloads.hpp"
#include "pemberdax/testing/clock.hpp"

namespace pemberdax::share_commands {
namespace {

TEST(GeneratePassword, HonoursClassesAndMinimumSymbolsOverManySamples) {
  struct Case {
    std::uint64_t length;
    bool upper, lower, num, sym;
    std::uint64_t min_sym;
  };
  // The first row leaves no slack: four characters for four classes. The third asks for 50 symbols
  // in 8 characters, but with symbols switched off that minimum is ignored.
  for (const Case c : {Case{4, true, true, true, true, 1}, Case{128, true, false, true, true, 40},
                       Case{8, false, true, false, false, 50}, Case{16, true, true, true, true, 5}}) {
    // The output is random, so one sample proves little; a class that is merely likely to appear
    // would go missing in some of the 200 rounds.
    for (int i = 0; i < 200; ++i) {
      auto p = generate_password_cmd(c.length, c.upper, c.lower, c.num, c.sym, c.min_sym);
      ASSERT_TRUE(p) << p.error().message();
      const std::string_view s = p->view();
      ASSERT_EQ(s.size(), c.length);
      std::size_t symbols = 0;
      bool u = false, l = false, d = false;
      for (char ch : s) {
        // The cast is needed because the character functions are undefined for negative values,
        // which a plain char can hold.
        u |= std::isupper(static_cast<unsigned char>(ch)) != 0;
        l |= std::islower(static_cast<unsigned char>(ch)) != 0;
        d |= std::isdigit(static_cast<unsigned char>(ch)) != 0;
        // Whatever is neither letter nor digit counts as a symbol; the comparison adds 0 or 1.
        symbols += std::isalnum(static_cast<unsigned char>(ch)) == 0;
      }
      // Equality checks both directions: an enabled class must occur and a disabled one must not.
      EXPECT_EQ(u, c.upper);
      EXPECT_EQ(l, c.lower);
      EXPECT_EQ(d, c.num);
      if (c.sym)
        EXPECT_GE(symbols, c.min_sym);
      else
        EXPECT_EQ(symbols, 0u);
    }
  }
}

TEST(GeneratePassword, RefusalsInOrder) {
  EXPECT_EQ(generate_password_cmd(3, true, true, true, true, 1).error().message(),
            "Password length must be between 4 and 128 characters");
  EXPECT_EQ(generate_password_cmd(129, true, true, true, true, 1).error().message(),
            "Password length must be between 4 and 128 characters");
  // The symbol minimum of 9 doesn't matter here, because having no class at all is what gets
  // reported.
  EXPECT_EQ(generate_password_cmd(12, false, false, false, false, 9).error().message(),
            "At least one character class must be enabled");
  // Two symbols plus one character for each of the other three classes make 5, one more than the
  // length of 4. With a minimum of 1 the same length works, as in the test above.
  EXPECT_EQ(generate_password_cmd(4, true, true, true, true, 2).error().message(),
            "Password length is too short for the selected options");
}

TEST(GenerateTotp, Rfc6238Sha1VectorsAndClock) {
  // "12345678901234567890" in base32; the last six digits of the RFC's codes.
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  struct Case {
    std::int64_t t;
    const char* code;
    std::uint64_t remaining;
  };
  // The remaining time is 30 minus the seconds already gone in the step: 59 is 29 into it and
  // leaves 1, while 1234567890 falls exactly on a boundary and leaves the full 30, not 0.
  for (const Case c :
       {Case{59, "287082", 1}, Case{1111111109, "081804", 1}, Case{1111111111, "050471", 29},
        Case{1234567890, "005924", 30}, Case{2000000000, "279037", 10}, Case{20000000000, "353130", 10}}) {
    // The extra 0.999 seconds must be cut off, not rounded: 59.999 rounded up to 60 would already
    // give the next code.
    pemberdax::testing::FixedClock clock(from_unix_seconds(c.t, 999'000'000));
    auto code = generate_totp_code_cmd(secret, clock);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code, c.code) << c.t;
    EXPECT_EQ(code->period, 30u);
    EXPECT_EQ(code->seconds_remaining, c.remaining) << c.t;
  }
  // One second before the epoch there is no valid time step, so the command fails instead of
  // computing a code.
  pemberdax::testing::FixedClock before(from_unix_seconds(-1));
  EXPECT_EQ(generate_totp_code_cmd(secret, before).error().message(), "System clock is invalid");
  pemberdax::testing::FixedClock now(from_unix_seconds(1'700'000'000));
  EXPECT_EQ(generate_totp_code_cmd("", now).error().message(), "Invalid TOTP secret");
}

TEST(GenerateTotp, AgreesWithOathtool) {
  const std::string secret = "JBFHX9CSUMMI2IFV";
  // The same moment as the UTC text in the command line below; the two have to be changed
  // together.
  pemberdax::testing::FixedClock clock(from_unix_seconds(1'765'000'000));
  const std::string cmd = "oathtool --totp -b --now '2025-12-06 05:46:40 UTC' " + secret;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  // popen starts a shell, so it succeeds even where the tool isn't installed. A missing tool shows
  // up as no output, and the test is then skipped.
  const bool got = fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  if (!got) GTEST_SKIP() << "oathtool not available";
  // Takes the six digits and leaves out the line break after them.
  EXPECT_EQ(generate_totp_code_cmd(secret, clock)->code, std::string(buf, 6));
}

model::SecurityFinding finding(std::string id, std::string entry, model::FindingType type, bool dismissed = false) {
  model::SecurityFinding f;
  f.id = std::move(id);
  f.entry_id = std::move(entry);
  f.finding_type = type;
  f.dismissed = dismissed;
  return f;
}

// Keeps the order, so comparing these lists checks the order of findings too.
std::vector<std::string> ids(const std::vector<model::SecurityFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.id);
  return out;
}

TEST(ScanMerge, DismissedAndBreachFindingsSurviveAndBlockDuplicates) {
  using T = model::FindingType;
  // Findings clash when entry and type are both the same. "dismissed" thus blocks "new-weak-b",
  // and "new-breach-none", which is a MissingTotp finding in spite of its id, blocks "dup".
  const std::vector<model::SecurityFinding> stored = {
      finding("old-weak", "a", T::WeakPassword), finding("dismissed", "b", T::WeakPassword, true),
      finding("breach", "a", T::BreachedPassword), finding("other-vault", "z", T::ReusedPassword)};
  const std::vector<model::SecurityFinding> fresh = {
      finding("new-weak-a", "a", T::WeakPassword), finding("new-weak-b", "b", T::WeakPassword),
      finding("new-breach-none", "c", T::MissingTotp), finding("dup", "c", T::MissingTotp)};
  struct Case {
    bool scoped;
    EntryIdSet scope;
    std::vector<std::string> want;
  };
  // Stored findings come first, then the new ones. Unscoped, old-weak and other-vault are dropped
  // as outdated. Scoped to a, b and c, other-vault stays because entry z wasn't scanned. With an
  // empty scope all stored findings stay, so old-weak now blocks new-weak-a as well.
  for (const Case& c : {
           Case{false, {"a", "b", "c"}, {"dismissed", "breach", "new-weak-a", "new-breach-none"}},
           Case{true, {"a", "b", "c"}, {"dismissed", "breach", "other-vault", "new-weak-a", "new-breach-none"}},
           Case{true, {}, {"old-weak", "dismissed", "breach", "other-vault", "new-breach-none"}},
       }) {
    EXPECT_EQ(ids(merge_scan_findings(stored, fresh, c.scope, c.scoped)), c.want);
  }
}

TEST(ScopedCopy, KeepsDeletedEntriesOfTheVaultButOnlyInScopeFindings) {
  model::Vault v;
  auto entry = [](std::string id, std::optional<std::string> vault, bool deleted) {
    model::VaultEntry e;
    e.id = std::move(id);
    e.vault_id = std::move(vault);
    if (deleted) e.deleted_at = from_unix_seconds(5);
    return e;
  };
  // Two live entries in different vaults, a deleted one in A and one without a vault.
  v.entries = {entry("a", "A", false), entry("b", "B", false), entry("d", "A", true), entry("n", std::nullopt, false)};
  v.security_findings = {finding("fa", "a", model::FindingType::WeakPassword),
                         finding("fd", "d", model::FindingType::WeakPassword),
                         finding("fb", "b", model::FindingType::WeakPassword)};
  ScopedVault s = scoped_vault_copy(v, std::string("A"));
  // The deleted entry d travels in the copy but isn't in scope, so its finding fd is left out
  // while fa stays.
  EXPECT_EQ(s.in_scope, (EntryIdSet{"a"}));
  ASSERT_EQ(s.vault.entries.size(), 2u);
  EXPECT_EQ(s.vault.entries[1].id, "d");
  EXPECT_EQ(ids(s.vault.security_findings), std::vector<std::string>{"fa"});
  ScopedVault all = scoped_vault_copy(v, std::nullopt);
  // Without a vault filter the scope is every entry that isn't deleted, including the one without
  // a vault. The findings are then not filtered: fd is kept although d is out of scope.
  EXPECT_EQ(all.in_scope, (EntryIdSet{"a", "b", "n"}));
  EXPECT_EQ(all.vault.security_findings.size(), 3u);
}

model::VaultEntry sample_entry() {
  model::VaultEntry e;
  e.id = "e1";
  e.vault_id = "personal";
  e.name = "Mail";
  e.username = "ana";
  e.password = "s3cret!";
  e.totp_secret = "JBFHX9CSUMMI2IFV";
  e.notes = "n";
  e.category = "Login";
  // The half second shows up in the payload as .500Z.
  e.updated_at = from_unix_seconds(1'700'000'000, 500'000'000);
  model::IdentityFields id;
  id.email = "ana@example.com";
  e.identity = id;
  return e;
}

TEST(SharePayload, KeyOrderAndHiddenPassword) {
  // The fourth flag decides about the password. It is false here, so the entry's password goes out
  // as null, while notes and the TOTP secret are still included.
  const auto text = share_payload_text(sample_entry(), {true, false, false, false});
  EXPECT_EQ(
      std::string(text.data(), text.size()),
      R"({"category":"Login","deleted_at":null,"favorite":false,"id":"e1","identity":{"address":null,)"
      R"("document_id":null,"email":"ana@example.com","full_name":null,"phone":null},"name":"Mail","notes":"n",)"
      R"("password":null,"permissions":{"can_edit":false,"can_reshare":false,"can_view":true,"show_password":false},)"
      R"("secret_key":null,"totp_secret":"JBSWY3DPEHPK3PXP","updated_at":"2023-11-14T22:13:20.500Z",)"
      R"("url":null,"username":"ana","vault_id":"personal"})");
  // The link form is smaller: identity, permissions, secret_key and totp_secret have no key at
  // all, and the notes come out as null although the entry has some.
  const auto link = share_link_payload_text(sample_entry(), {true, false, true, false});
  EXPECT_EQ(
      std::string(link.data(), link.size()),
      R"({"category":"Login","deleted_at":null,"favorite":false,"id":"e1","name":"Mail","notes":null,)"
      R"("password":null,"updated_at":"2023-11-14T22:13:20.500Z","url":null,"username":"ana","vault_id":"personal"})");
}

TEST(SharePayload, OpensWithCurrentOrRetiredKeyOnly) {
  RandomSource& rng = system_random();
  const model::UserKeyPair old_keys = crypto::derive_user_key_pair(crypto::generate_account_key(rng));
  model::UserKeyPair keys = crypto::derive_user_key_pair(crypto::generate_account_key(rng));
  // Sealed for the old public key, which the recipient's current pair can't open.
  auto prepared = build_share_payload(sample_entry(), old_keys.public_key, {true, false, false, true});
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The prepared strings are positional: payload, wrapped key, its nonce, ephemeral public key.
  // Swapping two would still compile.
  model::InboxItem item{.id = "7",
                        .sender_email = "bob@example.com",
                        .encrypted_payload = (*prepared)[0],
                        .wrapped_key = (*prepared)[1],
                        .wrapped_key_nonce = (*prepared)[2],
                        .ephemeral_pub = (*prepared)[3],
                        .permissions = {true, true, false, true},
                        .item_type = model::SharedItemType::Entry,
                        .created_at = 1,
                        .expires_at = std::nullopt};
  model::Vault vault;
  vault.sharing_keypair = keys;
  EXPECT_EQ(import_shared_entry(vault, item).error().message(), "No sharing key can decrypt this inbox item");
  EXPECT_TRUE(vault.entries.empty());
  // Adding the old pair as an alternate is the one change between the failed import and the
  // successful one.
  vault.sharing_keypair->alternate_keys.push_back({old_keys.public_key, old_keys.private_key, true});
  ASSERT_EQ(import_shared_entry(vault, item), Result<bool>(true));
  // True means that an entry was added, false that the item had been imported before; a repeat is
  // no error and adds no second entry.
  EXPECT_EQ(import_shared_entry(vault, item), Result<bool>(false));
  ASSERT_EQ(vault.entries.size(), 1u);
  const model::VaultEntry& got = vault.entries[0];
  // Built from the inbox item's id, 7, and not from the sender's entry id e1.
  EXPECT_EQ(got.id, "shared:7");
  EXPECT_EQ(got.password, std::optional<std::string>("s3cret!"));
  EXPECT_EQ(got.shared_by, std::optional<std::string>("bob@example.com"));
  // The second flag is true in the item but false in the sealed payload, so this shows that the
  // item's permissions are the ones kept.
  EXPECT_EQ(got.shared_permissions, item.permissions);

  model::InboxItem no_colon = item;
  // The text must contain a colon; otherwise find returns npos and erase throws.
  no_colon.encrypted_payload.erase(no_colon.encrypted_payload.find(':'), 1);
  EXPECT_EQ(decode_inbox_item(no_colon, old_keys.private_key).error().message(), "Invalid payload format");
  model::Vault bare;
  EXPECT_EQ(import_shared_entry(bare, item).error().message(), "No sharing keypair");
}

TEST(ShareLink, LinkKeyIsUrlSafeAndOpensThePayload) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto link = build_share_link_payload(sample_entry(), {true, true, true, true});
    ASSERT_TRUE(link);
    const std::string& key = (*link)[1];
    // 32 bytes in base64 take 44 characters, the last of them one padding sign.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // The URL alphabet uses - and _ in place of + and /, so the key needs no escaping in a link.
    EXPECT_EQ(key.find_first_of("+/"), std::string::npos);
    // insert reports false for a value already in the set, so a key used twice would fail here.
    EXPECT_TRUE(seen.insert(key).second);
  }
  // The slash and the space in the id are escaped to keep it one path segment, and the base's
  // trailing slash isn't doubled. The key follows the # unchanged; browsers don't send that part
  // to the server.
  EXPECT_EQ(share_link_url("https://h.example/", "a/b c", "k-_="), "https://h.example/share/l/a%2Fb%20c#k-_=");
}

}  // namespace
}  // namespace pemberdax::share_commands
