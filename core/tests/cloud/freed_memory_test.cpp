// Secrets must not stay behind in memory the program gives back: the vault's
// plaintext JSON as it is written and encrypted, the change keys of records
// without stamps, the reader's scratch for escaped texts, and the token of an
// authenticated request. This binary routes operator new/delete through
// malloc/free and, while armed on the test's own thread, looks at every block
// freed there for the marker.

// Replacing the global allocation functions with malloc/free is the point of
// this file; g++ cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/stamps.hpp"
#include "pemberdax/testing/clock.hpp"
#include "test_support.hpp"

namespace {

constexpr std::string_view kMarker = "MARKER-5e1f0c9a-7d3b-4b6e-a2f4-9c0d8e7b6a51";

thread_local bool t_armed = false;
thread_local std::size_t t_blocks_with_marker = 0;

void inspect(const void* p, std::size_t n) noexcept {
  if (!t_armed || p == nullptr) return;
  if (memmem(p, n, kMarker.data(), kMarker.size()) != nullptr) ++t_blocks_with_marker;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p, p == nullptr ? 0 : malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p, p == nullptr ? 0 : malloc_usable_size(p));
  std::free(p);
}

namespace pemberdax {
namespace {

// Counts what the armed scope freed with the marker in it.
class Armed {
 public:
  Armed() {
    t_blocks_with_marker = 0;
    t_armed = true;
  }
  ~Armed() { t_armed = false; }
  std::size_t blocks() const { return t_blocks_with_marker; }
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

}  // namespace
}  // namespace pemberdax
