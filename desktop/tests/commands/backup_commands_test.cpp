// Backups, restores, plain copies and the recovery kit through the table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fixture.hpp"
#include "outside.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "pemberdax/testing/json.hpp"

namespace {

using pemberdax::app::CommandAnswer;
using pemberdax::testing::json_text;
using pemberdax::testing::read_file;
namespace st = pemberdax::session::testing;
namespace fs = std::filesystem;

class BackupCommands : public st::SessionFixture {
 public:
  pemberdax::platform::MemoryCredentialStore credentials;
  pemberdax::platform::FakeDataProtection sealing;
  pemberdax::platform::DeviceSecretStore device{credentials, sealing};
  pemberdax::account::CloudAccount account{session, device};
  pemberdax::app::NullWindowControl windows;
  pemberdax::commands::Services services{{events, windows}, session.get(), nullptr, &account};
  pemberdax::commands::Dispatcher dispatcher{services};

  CommandAnswer call(std::string_view name, const std::string& args) {
    auto a = dispatcher.invoke(name, args);
    EXPECT_TRUE(a.has_value());
    return a.value_or(CommandAnswer{});
  }
  static std::string path_arg(const char* key, const fs::path& p) {
    return "\"" + std::string(key) + "\":" + json_text(p.string());
  }
};

TEST_F(BackupCommands, ExportThenImportNeverOverwrites) {
  const fs::path backup = dir.path() / "out" / "backup.quarn";
  EXPECT_EQ(call("export_backup_cmd", "{" + path_arg("path", backup) + "}").json, json_text("Vault is locked"));
  pemberdax::model::Vault v = pemberdax::storage::new_empty_vault(utc);
  v.entries.push_back(st::login("Bank", "pw-1"));
  unlock_with(std::move(v));

  EXPECT_EQ(call("export_backup_cmd", "{" + path_arg("path", backup) + "}").json, "null");
  auto copy = pemberdax::storage::read_vault_file(backup);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ciphertext, with_state([](auto& s) { return s.vault_container->ciphertext; }));
  EXPECT_EQ(call("export_backup_cmd", "{" + path_arg("path", backup) + "}").json,
            json_text("Local vault already exists. Unlock and sync it before replacing it."));

  const fs::path restored = dir.path() / "restored.db";
  const std::string base = "{" + path_arg("backupPath", backup) + "," + path_arg("destinationPath", restored) +
                           R"(,"email":"alice@example.com","password":"Correct-Horse-42!")";
  EXPECT_EQ(call("import_backup_cmd", base + R"(,"secretKey":null})").json, json_text("Secret Key required"));
  EXPECT_FALSE(fs::exists(restored));

  EXPECT_EQ(call("lock_vault_cmd", "{}").json, "null");
  CommandAnswer a = call("import_backup_cmd", base + R"(,"secretKey":)" + json_text(st::kSecretKey) + "}");
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(pemberdax::commands::testing::python_roundtrip(a.json), a.json);
  EXPECT_NE(a.json.find("\"name\":\"Bank\""), std::string::npos);
  EXPECT_EQ(read_file(restored), read_file(backup));
  with_state([&](auto& s) {
    EXPECT_TRUE(s.unlocked());
    EXPECT_EQ(*s.vault_path, restored);
  });
  // The destination now exists: a second import refuses it.
  EXPECT_EQ(call("import_backup_cmd", base + R"(,"secretKey":)" + json_text(st::kSecretKey) + "}").json,
            json_text("Local vault already exists. Unlock and sync it before replacing it."));
}

TEST_F(BackupCommands, PlainCopyOfTheEncryptedFile) {
  const fs::path source = dir.path() / "vault-src.db";
  const fs::path dest = dir.path() / "a" / "b" / "copy.db";
  EXPECT_EQ(call("export_local_encrypted_vault_cmd",
                 "{" + path_arg("sourcePath", source) + "," + path_arg("destinationPath", dest) + "}")
                .json,
            json_text("No local vault file to export"));
  { std::ofstream(source, std::ios::binary) << "encrypted bytes"; }
  { std::ofstream(dir.path() / "old.db", std::ios::binary) << "older and longer content"; }
  EXPECT_EQ(call("export_local_encrypted_vault_cmd",
                 "{" + path_arg("sourcePath", source) + "," + path_arg("destinationPath", dest) + "}")
                .json,
            "null");
  EXPECT_EQ(read_file(dest), "encrypted bytes");
  // An existing destination is replaced.
  EXPECT_EQ(call("export_local_encrypted_vault_cmd",
                 "{" + path_arg("sourcePath", source) + "," + path_arg("destinationPath", dir.path() / "old.db") + "}")
                .json,
            "null");
  EXPECT_EQ(read_file(dir.path() / "old.db"), "encrypted bytes");

  // No source given: the default vault file, here in an empty data folder.
  ::setenv("PEMBERDAX_TEST_DATA_DIR", (dir.path() / "empty").c_str(), 1);
  EXPECT_EQ(
      call("export_local_encrypted_vault_cmd", R"({"sourcePath":null,)" + path_arg("destinationPath", dest) + "}").json,
      json_text("No local vault file to export"));
  ::unsetenv("PEMBERDAX_TEST_DATA_DIR");
}

TEST_F(BackupCommands, RecoveryKitReadsBackAsWrittenByAnHtmlParser) {
  const fs::path kit = dir.path() / "kit.html";
  const std::string tricky = R"(a&b<c>"d'e)";
  const std::string args = "{" + path_arg("path", kit) + R"(,"email":)" + json_text(tricky) +
                           R"(,"secretKey":"K&Y","serverUrl":"https://x.example/?a=1&b=2")";
  // Without the password the handwriting row is written, even when one is given.
  EXPECT_EQ(call("export_recovery_kit_cmd", args + R"(,"includePassword":false,"password":"pw"})").json, "null");
  const std::string blank = read_file(kit);
  EXPECT_NE(
      blank.find("<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se quiser.</dd>"),
      std::string::npos);
  EXPECT_EQ(blank.find("pw"), std::string::npos);
  EXPECT_EQ(blank.back(), '>');  // no line feed after the last line
  EXPECT_EQ(call("export_recovery_kit_cmd", args + R"(,"includePassword":true,"password":"p<w>&'"})").json, "null");

  // Python's HTML parser sees exactly the values given.
  const auto cells =
      pemberdax::testing::run_filter(std::string(pemberdax::testing::kDebianPython) +
                                         " -c '"
                                         "import sys, html.parser\n"
                                         "class P(html.parser.HTMLParser):\n"
                                         "  dd = False\n"
                                         "  def handle_starttag(self, t, a): self.dd = t == \"dd\"; self.text = \"\"\n"
                                         "  def handle_data(self, d):\n"
                                         "    if self.dd: self.text += d\n"
                                         "  def handle_endtag(self, t):\n"
                                         "    if t == \"dd\": print(self.text); self.dd = False\n"
                                         "P(convert_charrefs=True).feed(sys.stdin.read())'",
                                     read_file(kit));
  EXPECT_EQ(cells, (std::vector<std::string>{tricky, "https://x.example/?a=1&b=2", "K&Y", "p<w>&'"}));
  EXPECT_EQ(read_file(kit).rfind("<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n", 0), 0u);

  const CommandAnswer bad = call(
      "export_recovery_kit_cmd",
      R"({"path":"/nonexistent-dir/kit.html","email":"e","secretKey":"k","serverUrl":"s","includePassword":false})");
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.json, json_text("No such file or directory"));
}

}  // namespace
