// Round trips over seeded random documents: what the writers produce reads
// back into equal records and writes again byte for byte, in any key order
// and spacing; Python's json module agrees with the compact text, the value
// form and the indented vault file body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"
#include "random_vault.hpp"
#include "test_support.hpp"

namespace pemberdax::model {
namespace {

// Seeds run from 1 to this number. A failure names its seed, and a new RandomVault with that seed
// making the same calls rebuilds the document.
constexpr std::uint64_t kSeeds = 300;

TEST(RoundTrip, VaultDocument) {
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    testing::RandomVault gen(seed);
    const Vault vault = gen.vault();
    std::string text;
    write_vault_json(vault, text);
    auto back = vault_from_slice(text);
    ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().text() << "\n" << text;
    // Equality is only expected, not asserted, so the byte comparison below still runs and can
    // show where the text differs.
    EXPECT_TRUE(*back == vault) << "seed " << seed;
    std::string again;
    write_vault_json(*back, again);
    ASSERT_EQ(again, text) << "seed " << seed;

    // The same document with shuffled keys, JSON whitespace and escaped
    // letters reads into the same records.
    const std::string shuffled = gen.shuffled(text);
    // The shuffling continues the stream that made the vault, so the seed fixes this spelling too.
    auto from_shuffled = vault_from_slice(shuffled);
    ASSERT_TRUE(from_shuffled) << "seed " << seed << ": " << from_shuffled.error().text() << "\n" << shuffled;
    // Text can be compared although the order was changed, because the writer emits fields in a
    // fixed order and extra keys sorted.
    EXPECT_EQ(to_json_text(*from_shuffled), text) << "seed " << seed;
  }
}

TEST(RoundTrip, VaultFileBody) {
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    testing::RandomVault gen(seed);
    const EncryptedVaultContainer c = gen.container();
    std::string body;
    write_vault_container_pretty(c, body);
    auto back = encrypted_vault_container_from_slice(body);
    ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().text() << "\n" << body;
    EXPECT_EQ(*back, c) << "seed " << seed;
    EXPECT_EQ(vault_container_to_value(*back), vault_container_to_value(c));
    std::string again;
    write_vault_container_pretty(*back, again);
    ASSERT_EQ(again, body) << "seed " << seed;
    // Starts from the compact form and not from the indented body; the random whitespace comes
    // from the generator.
    auto shuffled = encrypted_vault_container_from_slice(gen.shuffled(to_json_text(c)));
    ASSERT_TRUE(shuffled) << "seed " << seed;
    EXPECT_EQ(*shuffled, c);
  }
}

TEST(RoundTrip, PythonAgreesWithTheCompactTextAndTheValueForm) {
  std::string input;
  std::vector<std::string> compact, value;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    testing::RandomVault gen(seed);
    const Vault vault = gen.vault();
    compact.push_back(to_json_text(vault));
    value.push_back(json::to_json_string(to_value(vault)));
    // One document per line works because a line break inside a string is written as an escape, so
    // a raw one only separates documents.
    input += compact.back() + "\n";
  }
  const auto lines =
      testing::run_filter(testing::python3() + " " + testing::data_path("canonical.py") + " compact", input);
  // The counts must agree before lines are paired by index; a lost or split line would shift all
  // later comparisons.
  ASSERT_EQ(lines.size(), compact.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The filter's line holds the compact text, a tab and the value form. Tabs inside strings are
    // escaped, so the first raw tab is the separator.
    const std::size_t tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << "seed " << i + 1 << ": " << lines[i];
    EXPECT_EQ(lines[i].substr(0, tab), compact[i]) << "seed " << i + 1;
    EXPECT_EQ(lines[i].substr(tab + 1), value[i]) << "seed " << i + 1;
  }
}

TEST(RoundTrip, PythonAgreesWithTheVaultFileBody) {
  std::string input;
  std::vector<std::string> bodies;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    testing::RandomVault gen(seed);
    const EncryptedVaultContainer c = gen.container();
    input += to_json_text(c) + "\n";
    std::string body;
    write_vault_container_pretty(c, body);
    // The indented body spans several lines but must be compared with a single line of output, so
    // its line breaks become 0x1E. That byte cannot clash with the content, since JSON strings
    // escape control characters.
    for (char& ch : body) {
      if (ch == '\n') ch = '\x1e';
    }
    bodies.push_back(body);
  }
  const auto lines =
      testing::run_filter(testing::python3() + " " + testing::data_path("canonical.py") + " pretty", input);
  ASSERT_EQ(lines.size(), bodies.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], bodies[i]) << "seed " << i + 1;
}

TEST(RoundTrip, GeneratorIsRepeatable) {
  // Equal seeds must agree, and the third generator guards against one that ignores its seed and
  // would pass the first check.
  testing::RandomVault a(42), b(42), c(43);
  const std::string ta = to_json_text(a.vault());
  EXPECT_EQ(ta, to_json_text(b.vault()));
  EXPECT_NE(ta, to_json_text(c.vault()));
}

}  // namespace
}  // namespace pemberdax::model
