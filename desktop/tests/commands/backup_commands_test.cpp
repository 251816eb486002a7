// Backups, restores, plain copies and the recovery kit through the table.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "fixture.hpp"
#include "outside.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/storage/atomic_file.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "pemberdax/testing/json.hpp"

namespace {

using pemberdax::app::CommandAnswer;
using pemberdax::testing::json_text;
using pemberdax::testing::read_file;
namespace st = pemberdax::session::testing;
namespace fs = std::filesystem;

// Runs the backup, restore, plain copy and recovery kit commands by name and checks the answers
// together with the files on disk. The services join the session and an account built on in-memory
// credentials, and the dispatcher works on those, so a vault opened through the fixture is the one
// the commands see. Most tests write a file, try the same destination again and check that it is
// refused unless "overwrite" is sent. Argument strings are often left without their closing brace
// so that each call can add its last fields.
class BackupCommands : public st::SessionFixture {
 public:
  pemberdax::platform::MemoryCredentialStore credentials;
  pemberdax::platform::FakeDataProtection sealing;
  pemberdax::platform::DeviceSecretStore device{credentials, sealing};
  pemberdax::account::CloudAccount account{session, device};
  pemberdax::app::NullWindowControl windows;
  pemberdax::commands::Services services{{events, windows}, session.get(), nullptr, &account};
  pemberdax::commands::Dispatcher dispatcher{services};

  // Returns the whole answer, since some tests need its resolved flag and its kind. With no answer
  // the test is marked failed and goes on with a default one.
  CommandAnswer call(std::string_view name, const std::string& args) {
    auto a = dispatcher.invoke(name, args);
    EXPECT_TRUE(a.has_value());
    return a.value_or(CommandAnswer{});
  }
  // Gives one "key":"value" piece with no braces or comma, which the caller adds. The path is
  // escaped as JSON text; the key goes in as it is.
  static std::string path_arg(const char* key, const fs::path& p) {
    return "\"" + std::string(key) + "\":" + json_text(p.string());
  }
};

TEST_F(BackupCommands, ExportThenImportNeverOverwrites) {
  // Nothing here creates the "out" folder, so the export has to make it.
  const fs::path backup = dir.path() / "out" / "backup.quarn";
  // No vault is open yet, and the export needs one: it is refused before a file is written.
  EXPECT_EQ(call("export_backup_cmd", "{" + path_arg("path", backup) + "}").json, json_text("Vault is locked"));
  pemberdax::model::Vault v = pemberdax::storage::new_empty_vault(utc);
  v.entries.push_back(st::login("Bank", "pw-1"));
  unlock_with(std::move(v));

  EXPECT_EQ(call("export_backup_cmd", "{" + path_arg("path", backup) + "}").json, "null");
  auto copy = pemberdax::storage::read_vault_file(backup);
  ASSERT_TRUE(copy);
  // The backup holds the same ciphertext as the session's container, so the export passes on the
  // sealed vault and doesn't encrypt it again.
  EXPECT_EQ(copy->ciphertext, with_state([](auto& s) { return s.vault_container->ciphertext; }));
  EXPECT_EQ(call("export_backup_cmd", "{" + path_arg("path", backup) + "}").json,
            json_text("Local vault already exists. Unlock and sync it before replacing it."));

  const fs::path restored = dir.path() / "restored.db";
  // The closing brace is left off so that each call can add its own secretKey. The password must
  // be the one the fixture sealed the vault with, or the import below can't open the backup.
  const std::string base = "{" + path_arg("backupPath", backup) + "," + path_arg("destinationPath", restored) +
                           R"(,"email":"alice@example.com","password":"Correct-Horse-42!")";
  EXPECT_EQ(call("import_backup_cmd", base + R"(,"secretKey":null})").json, json_text("Secret Key required"));
  EXPECT_FALSE(fs::exists(restored));

  // The session is locked first, so the unlocked state seen after the import can only come from
  // the import.
  EXPECT_EQ(call("lock_vault_cmd", "{}").json, "null");
  CommandAnswer a = call("import_backup_cmd", base + R"(,"secretKey":)" + json_text(st::kSecretKey) + "}");
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(pemberdax::commands::testing::python_roundtrip(a.json), a.json);
  // The answer carries the decrypted entries, which shows that the backup was opened and not just
  // copied.
  EXPECT_NE(a.json.find("\"name\":\"Bank\""), std::string::npos);
  // The restored file is the backup byte for byte.
  EXPECT_EQ(read_file(restored), read_file(backup));
  with_state([&](auto& s) {
    EXPECT_TRUE(s.unlocked());
    // The session now works on the restored file and no longer on the path it had before.
    EXPECT_EQ(*s.vault_path, restored);
  });
  // The destination now exists: a second import refuses it.
  EXPECT_EQ(call("import_backup_cmd", base + R"(,"secretKey":)" + json_text(st::kSecretKey) + "}").json,
            json_text("Local vault already exists. Unlock and sync it before replacing it."));
}

TEST_F(BackupCommands, PlainCopyOfTheEncryptedFile) {
  const fs::path source = dir.path() / "vault-src.db";
  const fs::path dest = dir.path() / "a" / "b" / "copy.db";
  // The source hasn't been written yet, so there is nothing to copy.
  EXPECT_EQ(call("export_local_encrypted_vault_cmd",
                 "{" + path_arg("sourcePath", source) + "," + path_arg("destinationPath", dest) + "}")
                .json,
            json_text("No local vault file to export"));
  { std::ofstream(source, std::ios::binary) << "encrypted bytes"; }
  { std::ofstream(dir.path() / "old.db", std::ios::binary) << "older and longer content"; }
  // The folders "a" and "b" don't exist, so the command creates them. It copies plain bytes: no
  // vault is open, and the source here is not in any vault format.
  EXPECT_EQ(call("export_local_encrypted_vault_cmd",
                 "{" + path_arg("sourcePath", source) + "," + path_arg("destinationPath", dest) + "}")
                .json,
            "null");
  EXPECT_EQ(read_file(dest), "encrypted bytes");
  // An existing destination is replaced only when the person chose to.
  EXPECT_EQ(call("export_local_encrypted_vault_cmd",
                 "{" + path_arg("sourcePath", source) + "," + path_arg("destinationPath", dir.path() / "old.db") + "}")
                .json,
            json_text("A file already exists there"));
  // A refusal leaves the old content whole.
  EXPECT_EQ(read_file(dir.path() / "old.db"), "older and longer content");
  EXPECT_EQ(call("export_local_encrypted_vault_cmd", "{" + path_arg("sourcePath", source) + "," +
                                                         path_arg("destinationPath", dir.path() / "old.db") +
                                                         R"(,"overwrite":true})")
                .json,
            "null");
  // The old file had 24 characters and the new content has 15. Writing over it without cutting it
  // off would leave the last nine behind, so the comparison catches that too.
  EXPECT_EQ(read_file(dir.path() / "old.db"), "encrypted bytes");

  // No source given: the default vault file, here in an empty data folder.
  ::setenv("PEMBERDAX_TEST_DATA_DIR", (dir.path() / "empty").c_str(), 1);
  // The "empty" folder was never made, so the default vault file can't exist. The destination does
  // exist from the copy above, yet the answer is about the source, which is therefore checked
  // first.
  EXPECT_EQ(
      call("export_local_encrypted_vault_cmd", R"({"sourcePath":null,)" + path_arg("destinationPath", dest) + "}").json,
      json_text("No local vault file to export"));
  ::unsetenv("PEMBERDAX_TEST_DATA_DIR");
}

TEST_F(BackupCommands, RecoveryKitReadsBackAsWrittenByAnHtmlParser) {
  const fs::path kit = dir.path() / "kit.html";
  // Holds the five characters with a meaning in HTML, & < > " and ', so one left unescaped could
  // change the page or the value read back.
  const std::string tricky = R"(a&b<c>"d'e)";
  // The key and the server address contain an ampersand as well, so escaping is checked in every
  // field and not only in the e-mail. The brace is left open for the password fields.
  const std::string args = "{" + path_arg("path", kit) + R"(,"email":)" + json_text(tricky) +
                           R"(,"secretKey":"K&Y","serverUrl":"https://x.example/?a=1&b=2")";
  // Without the password the handwriting row is written, even when one is given.
  EXPECT_EQ(call("export_recovery_kit_cmd", args + R"(,"includePassword":false,"password":"pw"})").json, "null");
  const std::string blank = read_file(kit);
  EXPECT_NE(
      blank.find("<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se quiser.</dd>"),
      std::string::npos);
  // The password was sent but not asked for, so it may appear nowhere in the page. The check is a
  // plain search, so the page's fixed text must not contain "pw" either.
  EXPECT_EQ(blank.find("pw"), std::string::npos);
  EXPECT_EQ(blank.back(), '>');  // no line feed after the last line
  EXPECT_EQ(
      call("export_recovery_kit_cmd", args + R"(,"includePassword":true,"password":"p<w>&'","overwrite":true})").json,
      "null");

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
  // One line for each dd cell, in page order: e-mail, server, Secret Key, password. The parser
  // turns the escapes back into characters, so a value escaped twice would show up here as "&amp;"
  // and fail.
  EXPECT_EQ(cells, (std::vector<std::string>{tricky, "https://x.example/?a=1&b=2", "K&Y", "p<w>&'"}));
  // Searching backwards from position 0 can match only at the start, so this checks how the page
  // begins.
  EXPECT_EQ(read_file(kit).rfind("<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n", 0), 0u);

  // The folder is missing and isn't created for the kit; the system's error text comes back as the
  // answer.
  const CommandAnswer bad = call(
      "export_recovery_kit_cmd",
      R"({"path":"/nonexistent-dir/kit.html","email":"e","secretKey":"k","serverUrl":"s","includePassword":false})");
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.json, json_text("No such file or directory"));
}

// Each export writes only where the person chose: a link planted at the
// destination is never followed (its target keeps its bytes and its mode),
// a file or a link there is replaced only with "overwrite" (refused as what
// it is otherwise), and nothing but the export
// is left in the person's folder (no lock file, no temporary file).
TEST_F(BackupCommands, ExportsNeverWriteThroughALinkNorOverAFileNotChosen) {
  unlock_with(pemberdax::storage::new_empty_vault(utc));
  const fs::path source = dir.path() / "vault-src.db";
  { std::ofstream(source, std::ios::binary) << "encrypted bytes"; }
  // One export command, a function that builds its arguments for a destination with the closing
  // brace left off, and the message it gives when a plain file is already there.
  struct Writer {
    const char* command;
    std::function<std::string(const fs::path&)> args;
    std::string refusal;
  };
  // Every command in this list goes through all the cases below. A new command that writes to a
  // chosen path needs only a line here.
  const Writer writers[] = {
      {"export_backup_cmd", [&](const fs::path& p) { return "{" + path_arg("path", p); },
       "Local vault already exists. Unlock and sync it before replacing it."},
      {"export_local_encrypted_vault_cmd",
       [&](const fs::path& p) { return "{" + path_arg("sourcePath", source) + "," + path_arg("destinationPath", p); },
       "A file already exists there"},
      {"export_recovery_kit_cmd",
       [&](const fs::path& p) {
         return "{" + path_arg("path", p) + R"(,"email":"e","secretKey":"k","serverUrl":"s","includePassword":false)";
       },
       "A file already exists there"},
  };
  // Uses lstat so that a link reports its own mode and not its target's, and keeps only the
  // permission bits. A missing path gives 0. Inside the lambda st is the stat record and not the
  // namespace alias.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Three commands, link or file, with or without overwrite make 12 cases. Each gets its own
  // number, from chosen-1 with victim-1 to chosen-12 with victim-12, so no case finds files of
  // another.
  int n = 0;
  for (const Writer& w : writers) {
    for (const bool link : {true, false}) {
      for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(std::string(w.command) + (link ? ", a link there" : ", a file there") +
                     (overwrite ? ", replace chosen" : ""));
        const fs::path folder = dir.path() / ("chosen-" + std::to_string(++n));
        fs::create_directories(folder);
        // The victim lies outside the chosen folder, so the listing at the end sees only what is
        // at the destination and what the command left beside it.
        const fs::path victim = dir.path() / ("victim-" + std::to_string(n));
        { std::ofstream(victim) << "the victim's own bytes"; }
        ::chmod(victim.c_str(), 0644);
        const fs::path dest = folder / "export.out";
        if (link) {
          fs::create_symlink(victim, dest);
        } else {
          { std::ofstream(dest) << "kept"; }
          ::chmod(dest.c_str(), 0644);
        }
        // The brace left open by the argument function is closed here, with the overwrite field
        // before it when replacing is chosen.
        const CommandAnswer a = call(w.command, w.args(dest) + (overwrite ? R"(,"overwrite":true})" : "}"));
        // Checked in every case; it matters most with a link, where following it would change
        // these bytes or the mode.
        EXPECT_EQ(read_file(victim), "the victim's own bytes");
        EXPECT_EQ(mode_of(victim), 0644u);
        if (overwrite) {
          EXPECT_TRUE(a.resolved) << a.json;
          // The link itself gave way to a regular file. The check looks at the destination without
          // following it.
          EXPECT_FALSE(fs::is_symlink(dest));
          EXPECT_TRUE(fs::is_regular_file(dest));
          EXPECT_NE(read_file(dest), "kept");
          // The file there before had mode 0644, so 0600 shows that the export sets its own mode
          // and takes over neither the old file's nor the link target's.
          EXPECT_EQ(mode_of(dest), 0600u);
        } else {
          // A link is said to be a link, with a kind of its own.
          EXPECT_FALSE(a.resolved);
          // The message for a link is shared by all three commands, while the one for a plain file
          // differs by command.
          EXPECT_EQ(a.json, json_text(link ? std::string(pemberdax::storage::kLinkAtDestinationMessage) : w.refusal));
          EXPECT_EQ(a.kind, link ? pemberdax::ErrorKind::link_in_the_way : pemberdax::ErrorKind::file_exists);
          // After a refusal the destination is still what it was, a link or a plain file.
          EXPECT_EQ(fs::is_symlink(dest), link);
          // Reading through the link would give the victim's bytes, already compared above, so
          // "kept" is looked for only in a plain file.
          if (!link) {
            EXPECT_EQ(read_file(dest), "kept");
          }
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
        // The export's name must be the only one in the folder, after a refusal as well as after a
        // success.
        EXPECT_EQ(left, std::vector<std::string>{"export.out"});
      }
    }
  }
}

}  // namespace
