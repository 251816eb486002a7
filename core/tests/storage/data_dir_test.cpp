/*
 * Checks which environment variables decide where the vault file lives and in which order they are
 * tried. The lookup is passed in as a function over a fixed map, so the cases neither read nor
 * change the real environment and cannot affect each other.
 */
#include "pemberdax/storage/data_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pemberdax::storage {
namespace {

namespace fs = std::filesystem;

EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparison takes only std::string, so the view is copied into one. An
    // unset name gives nullopt, which differs from a variable set to an empty value.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct PathCase {
  const char* what;
  std::map<std::string, std::string> vars;
  fs::path expected;
};

TEST(DefaultVaultPath, FirstApplicableRuleWins) {
  // The byte 0xff occurs in no valid UTF-8. The test folder is used even so, while APPDATA and
  // HOME with this value are passed over.
  const std::string not_utf8 = "/bad\xff";
  const PathCase cases[] = {
      {"test folder replaces the whole data folder",
       {{"PEMBERDAX_TEST_DATA_DIR", "/t/data"}, {"APPDATA", "/a"}},
       "/t/data/vault.db"},
      {"test folder need not be UTF-8", {{"PEMBERDAX_TEST_DATA_DIR", not_utf8}}, fs::path(not_utf8) / "vault.db"},
      {"APPDATA before the Linux folders",
       {{"APPDATA", "/roam"}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}},
       "/roam/pemberdax/vault.db"},
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/pemberdax/vault.db"},
      {"relative XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}},
       "/home/u/.config/pemberdax/vault.db"},
      {"HOME/.config", {{"HOME", "/home/u"}, {"USERPROFILE", "/p"}}, "/home/u/.config/pemberdax/vault.db"},
      {"USERPROFILE roaming folder", {{"USERPROFILE", "/p"}}, "/p/AppData/Roaming/pemberdax/vault.db"},
      {"non-UTF-8 values are skipped",
       {{"APPDATA", not_utf8}, {"HOME", not_utf8}, {"USERPROFILE", "/p"}},
       "/p/AppData/Roaming/pemberdax/vault.db"},
      {"empty values are skipped", {{"APPDATA", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "./pemberdax/vault.db"},
      {"nothing set", {}, "./pemberdax/vault.db"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(default_vault_path(env_of(c.vars)), c.expected) << c.what;
  }
}

TEST(DataDirectory, IsTheVaultFolder) {
  const auto env = env_of({{"HOME", "/home/u"}});
  // The fixed path comes first, as the comparison below would also pass if both functions were
  // wrong alike.
  EXPECT_EQ(data_directory(env), fs::path("/home/u/.config/pemberdax"));
  EXPECT_EQ(default_vault_path(env).parent_path(), data_directory(env));
}

}  // namespace
}  // namespace pemberdax::storage
