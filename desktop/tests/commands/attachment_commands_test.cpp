// Entry attachments through the table against the fake cloud's blob store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "fixture.hpp"
#include "pemberdax/account/attachments.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/testing/json.hpp"
#include "test_support.hpp"

namespace {

using pemberdax::testing::json_text;
using pemberdax::testing::read_file;
namespace st = pemberdax::session::testing;
namespace fs = std::filesystem;

// Runs the attachment commands by name against a fake cloud server and checks their answers, the
// files they write and the references kept in the open vault. unlock_and_sign_in opens a vault
// with one entry and gives the session a token issued by the fake server; entry_id is empty until
// it has run. file_of makes the files to upload, and temp_files counts what a command left in the
// temporary folder. SetUp points TMPDIR at that folder for the whole process, so it must run
// before any command and be undone afterwards.
class AttachmentCommands : public st::SessionFixture {
 public:
  pemberdax::cloud::testing::FakeCloud cloud;
  pemberdax::platform::MemoryCredentialStore credentials;
  pemberdax::platform::FakeDataProtection sealing;
  pemberdax::platform::DeviceSecretStore device{credentials, sealing};
  // Each upload and delete commits; the background sync it asks for is held
  // past the test, so what the test reads of the session is the command's.
  static pemberdax::account::AccountOptions held_sync() {
    pemberdax::account::AccountOptions o;
    // The upload test expects sync_pending to be still set after the command. With a short delay
    // the sync could run first and change it.
    o.debounce = std::chrono::hours(24);
    return o;
  }
  pemberdax::account::CloudAccount account{session, device, held_sync()};
  pemberdax::app::NullWindowControl windows;
  pemberdax::commands::Services services{{events, windows}, session.get(), nullptr, &account};
  pemberdax::commands::Dispatcher dispatcher{services};
  std::string entry_id;
  fs::path tmp = dir.path() / "tmp";

  // The folder has to exist before temp_files walks it, since a directory iterator throws on a
  // missing one.
  void SetUp() override {
    // Temporary files land in a folder of the test's, to check none is left.
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // The variable belongs to the process, so without this a later test would still be sent to this
  // test's folder.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // With no answer the text "(not found)" comes back. It equals none of the expected answers, so
  // the comparison fails and shows the cause.
  std::string call(std::string_view name, const std::string& args = "{}") {
    auto a = dispatcher.invoke(name, args);
    return a ? a->json : std::string("(not found)");
  }
  void unlock_and_sign_in() {
    pemberdax::model::Vault v = pemberdax::storage::new_empty_vault(utc);
    v.entries.push_back(st::login("With files", "pw"));
    // The id is read before the vault is moved into the session; after the move v can no longer be
    // relied on.
    entry_id = v.entries.back().id;
    unlock_with(std::move(v));
    // The account is created on the fake server before a token is asked for in its name.
    cloud.control("POST", "accounts",
                  R"({"email":"alice@example.com","password":"p","secret_key":)" + json_text(st::kSecretKey) + "}");
    auto tokens = cloud.control_json("POST", "tokens", R"({"email":"alice@example.com"})");
    // The lock lives until the end of the method, so address, server and token are set under one
    // hold.
    auto g = session->lock();
    g->state().email = std::string(st::kEmail);
    g->state().server_url = cloud.base_url();
    g->state().access_token.emplace(tokens.as_object().find("token")->as_string());
  }
  // The seed is fixed, so the same size gives the same bytes on every run, and size 0 gives an
  // empty file. The stream is a temporary that closes at the end of its statement, so the file is
  // complete when the path is returned.
  fs::path file_of(std::size_t size, const char* name) {
    std::mt19937 rng(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Each matching name adds 1 and other files add 0. The prefix has to agree with the one the
  // attachment code gives its temporary files, or the count stays 0 whatever is left.
  std::size_t temp_files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp))
      n += e.path().filename().string().starts_with("quarn-attachment-");
    return n;
  }
};

TEST_F(AttachmentCommands, WhatIsCheckedBeforeAnyRequest) {
  ASSERT_TRUE(cloud.ok());
  // A locked vault is reported before the entry id is looked at.
  EXPECT_EQ(call("list_entry_attachments_cmd", R"({"entryId":"x"})"), json_text("Cofre bloqueado"));
  // The vault and later the token are set by hand, because unlock_and_sign_in contacts the fake
  // server itself and this test wants no requests.
  pemberdax::model::Vault v = pemberdax::storage::new_empty_vault(utc);
  v.entries.push_back(st::login("With files", "pw"));
  const std::string entry = json_text(v.entries.back().id);
  unlock_with(std::move(v));
  EXPECT_EQ(call("list_entry_attachments_cmd", R"({"entryId":"x"})"), "[]");  // no cloud needed
  EXPECT_EQ(call("get_attachment_quota_cmd"), json_text("Conta na nuvem nao autenticada"));
  EXPECT_EQ(call("delete_entry_attachment_cmd", R"({"attachmentId":"a"})"),
            json_text("Conta na nuvem nao autenticada"));
  // With a token but no server the message changes, so the token is checked before the server.
  with_state([](auto& s) { s.access_token.emplace("t"); });
  EXPECT_EQ(call("get_attachment_quota_cmd"), json_text("Servidor da nuvem nao configurado"));

  const std::string folder = json_text(dir.path().string());
  // A folder exists but is no file to send, so it is refused like a missing path. Entry "e" is
  // unknown and no server is set either, yet the file is what gets reported: it is checked first.
  EXPECT_EQ(call("upload_entry_attachment_cmd", R"({"entryId":"e","filePath":)" + folder + "}"),
            json_text("Arquivo selecionado nao existe"));
  EXPECT_EQ(call("upload_entry_attachment_cmd", R"({"entryId":"e","filePath":"/no/such/file"})"),
            json_text("Arquivo selecionado nao existe"));
  // A file to send without a server to send it to.
  EXPECT_EQ(call("upload_entry_attachment_cmd",
                 R"({"entryId":)" + entry + R"(,"filePath":)" + json_text(file_of(10, "a.txt").string()) + "}"),
            json_text("Servidor da nuvem nao configurado"));
  // With a server: an empty file still contacts nobody.
  with_state([&](auto& s) { s.server_url = cloud.base_url(); });
  EXPECT_EQ(call("upload_entry_attachment_cmd",
                 R"({"entryId":)" + entry + R"(,"filePath":)" + json_text(file_of(0, "empty.txt").string()) + "}"),
            json_text("Arquivo vazio"));
  // Covers the whole test: none of the refusals above reached the fake server.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(AttachmentCommands, UploadListDownloadDelete) {
  ASSERT_TRUE(cloud.ok());
  unlock_and_sign_in();
  // That is 3145745 bytes, 17 more than 3 MiB. With chunks of any power of two from 32 bytes to 1
  // MiB the last one holds just those 17 bytes, so a short final chunk is covered.
  const fs::path source = file_of(3 * 1024 * 1024 + 17, "Report.PDF");
  const std::string uploaded =
      call("upload_entry_attachment_cmd",
           R"({"entryId":)" + json_text(entry_id) + R"(,"filePath":)" + json_text(source.string()) + "}");
  auto ref = pemberdax::json::json_value_from_slice(uploaded);
  // A refusal is a JSON string and not an object, so this stops the test before fields are read
  // from it and prints the message.
  ASSERT_TRUE(ref && ref->is_object()) << uploaded;
  const auto& o = ref->as_object();
  const std::string id = o.find("id")->as_string();
  EXPECT_EQ(o.find("vault_id")->as_string(), "personal");
  EXPECT_EQ(o.find("display_name")->as_string(), "Report.PDF");
  EXPECT_EQ(o.find("content_type")->as_string(), "application/pdf");
  EXPECT_EQ(o.find("cipher_format")->as_string(), "v2-chunked");
  EXPECT_GT(o.find("ciphertext_size_bytes")->as_number().as_u64(), 3u * 1024 * 1024);
  // The key stays in the back end.
  EXPECT_EQ(o.find("encryption_key_material")->as_string(), "");
  EXPECT_TRUE(with_state([](auto& s) { return s.sync_pending; }));
  EXPECT_EQ(temp_files(), 0u);

  const std::string listed = call("list_entry_attachments_cmd", R"({"entryId":)" + json_text(entry_id) + "}");
  EXPECT_NE(listed.find(id), std::string::npos);
  // Takes the real key from the vault and looks for it in the listing. An empty key would be found
  // at position 0 and fail the check, so this also shows that the vault kept one.
  EXPECT_EQ(listed.find(with_state([](auto& s) { return *s.vault->attachment_refs[0].encryption_key_material; })),
            std::string::npos);
  EXPECT_NE(call("get_attachment_quota_cmd").find("\"can_upload\":true"), std::string::npos);

  // Over an existing file: replaced whole.
  const fs::path dest = dir.path() / "out" / "copy.pdf";
  fs::create_directories(dest.parent_path());
  std::ofstream(dest) << "old";
  EXPECT_EQ(call("download_entry_attachment_cmd",
                 R"({"attachmentId":)" + json_text(id) + R"(,"destinationPath":)" + json_text(dest.string()) + "}"),
            "null");
  // The bytes come back equal to the source after upload and download, with nothing left of the
  // "old" written before.
  EXPECT_EQ(read_file(dest), read_file(source));
  EXPECT_EQ(temp_files(), 0u);
  // Counts the entries of the destination folder: only copy.pdf, so no partial file stays beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(call("delete_entry_attachment_cmd", R"({"attachmentId":)" + json_text(id) + "}"), "null");
  EXPECT_EQ(call("list_entry_attachments_cmd", R"({"entryId":)" + json_text(entry_id) + "}"), "[]");
  with_state([](auto& s) {
    // The reference stays in the vault, marked as deleted and without its key, although the
    // listing no longer shows it. The assertion leaves only the lambda when it fails, which is
    // enough to guard the index below.
    ASSERT_EQ(s.vault->attachment_refs.size(), 1u);
    EXPECT_TRUE(s.vault->attachment_refs[0].deleted_at.has_value());
    EXPECT_FALSE(s.vault->attachment_refs[0].encryption_key_material.has_value());
  });
  EXPECT_EQ(
      call("download_entry_attachment_cmd", R"({"attachmentId":)" + json_text(id) + R"(,"destinationPath":"/tmp/x"})"),
      json_text("Anexo nao encontrado"));
  // Deleting again: the reference is gone, refused before the service is asked.
  EXPECT_EQ(call("delete_entry_attachment_cmd", R"({"attachmentId":)" + json_text(id) + "}"),
            json_text("Anexo nao encontrado"));

  // To an entry that is not there: refused, and no blob is left behind.
  const std::string orphan =
      call("upload_entry_attachment_cmd", R"({"entryId":"missing","filePath":)" + json_text(source.string()) + "}");
  // The file exists and the session has a server and a token, so the unknown entry is the only
  // thing left to refuse.
  EXPECT_EQ(orphan, json_text("Entrada nao encontrada"));
  EXPECT_EQ(temp_files(), 0u);
}

TEST(AttachmentContentType, BySuffixIgnoringCase) {
  // The dot is part of the suffix: "pdf" alone gets the general type, while ".pdf" counts as a PDF
  // although nothing stands before the dot. A suffix that isn't known, such as ".md", also falls
  // back to the general type.
  const std::pair<const char*, const char*> cases[] = {{"a.PDF", "application/pdf"},
                                                       {"b.png", "image/png"},
                                                       {"c.JPEG", "image/jpeg"},
                                                       {"d.jpg", "image/jpeg"},
                                                       {"e.TxT", "text/plain"},
                                                       {"f.md", "application/octet-stream"},
                                                       {"pdf", "application/octet-stream"},
                                                       {".pdf", "application/pdf"},
                                                       {"png", "application/octet-stream"}};
  for (auto [name, type] : cases) EXPECT_EQ(pemberdax::account::guess_attachment_content_type(name), type) << name;
}

}  // namespace
