/*
 * Checks the vault entry built from an account's e-mail, secret key, server address and optional
 * master password. One test compares a complete entry under a fixed clock; the other looks at
 * which inputs are trimmed and which are kept to the byte.
 */
#include "pemberdax/audit/recovery_kit.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace pemberdax::audit {
namespace {

using testing::FixedClock;
using testing::kNow;

TEST(RecoveryKit, FillsEveryFieldAsDocumented) {
  FixedClock clock(kNow);
  // The e-mail carries a leading space and a trailing newline; both the username and the name in
  // parentheses must use the trimmed form.
  const auto e =
      recovery_kit_entry(" ana@example.com\n", "A3-abcDEF-ghij", "https://sync.example/api/", std::nullopt, clock);
  model::VaultEntry want;
  want.id = "recovery-kit";
  want.vault_id = "personal";
  want.name = "Recovery Kit Pemberdax (ana@example.com)";
  want.username = "ana@example.com";
  want.secret_key = "A3-abcDEF-ghij";
  want.url = "https://sync.example/api/";
  want.notes = "Pemberdax account Recovery Kit. Store your Secret Key and master password in a safe place.";
  want.category = "Login";
  want.updated_at = kNow;
  EXPECT_EQ(e, want);
  EXPECT_FALSE(e.password.has_value());
}

TEST(RecoveryKit, KeepsTheMasterPasswordUnchanged) {
  FixedClock clock(kNow);
  EXPECT_EQ(recovery_kit_entry("a@b.c", "k", "u", " pass word ", clock).password, " pass word ");
  // An empty master password stays a present, empty value. A missing optional would not compare
  // equal to "".
  EXPECT_EQ(recovery_kit_entry("a@b.c", "k", "u", "", clock).password, "");
  // Trimming covers Unicode spaces but leaves the letter case alone.
  EXPECT_EQ(recovery_kit_entry("\u00A0Ana@B.C\u3000", "k", "u", std::nullopt, clock).username, "Ana@B.C");
}

}  // namespace
}  // namespace pemberdax::audit
