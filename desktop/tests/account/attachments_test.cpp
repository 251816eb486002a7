// Attachments through the session against the fake blob store: round trips
// compared with cmp, the blob read by an independent reader of its format,
// refusals before anything is sent, and no temporary file left behind.

#include "pemberdax/account/attachments.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <random>

#include "fixture.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#include "pemberdax/session/unlock.hpp"

namespace pemberdax::account::testing {
namespace {

using pemberdax::testing::run_python;
using pemberdax::testing::source_path;

// Each test starts from device `d`, signed in and unlocked on a freshly seeded account whose vault
// holds one login entry. Tests run the attachment commands on it, then compare three places: the
// fake store's requests, the session's references and the folders on disk. Sync is held, so those
// comparisons meet no change made by a background pass.
class AttachmentTest : public CloudFixture {
 public:
  // `d` is a member, so it is already built when TMPDIR changes and its own folder stays out of
  // `staging`. Seeding has to come before the sign-in, which needs the material it returns.
  void SetUp() override {
    CloudFixture::SetUp();
    // Staging files of uploads go to this folder, so the test sees them.
    ::setenv("TMPDIR", staging.path().c_str(), 1);
    material = seed_account(vault_with_entry());
    sign_in_unlocked(d, material);
  }
  // The variable belongs to the whole process and must go before the `staging` folder does;
  // members are destroyed only after TearDown.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Also sets `entry_id`, before the entry is moved away. Seeding again with a new vault therefore
  // moves `entry_id` to the new entry too.
  model::Vault vault_with_entry() {
    model::Vault v = storage::new_empty_vault();
    model::VaultEntry e = login_entry("with files", "pw");
    entry_id = e.id;
    v.entries.push_back(std::move(e));
    return v;
  }

  // The generator is seeded with the size, so a given size yields the same bytes in each run, and
  // size 0 yields an empty file. The stream is a temporary: it is flushed and closed before the
  // path is returned.
  std::filesystem::path make_file(const std::filesystem::path& folder, std::string name, std::size_t size) {
    std::mt19937 rng(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const auto p = folder / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Only a normal exit with status 0 counts as equal; cmp answers 1 for a difference and 2 for
  // trouble such as a missing file. The paths stand in single quotes, so they must not contain
  // one.
  static bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string cmd = "/usr/bin/cmp -s '" + a.string() + "' '" + b.string() + "'";
    const int rc = std::system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  }

  // Sorted, because a directory is iterated in no fixed order and the results are compared as
  // whole lists.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir staging{"pdx-staging"};
  // Every upload and delete commits; the sync each asks for would push and
  // may rewrite the session while the test reads it.
  Device d{Device::held_sync_options()};
  // Kept after SetUp so that a test can sign a second device in to the same account.
  crypto::NewVaultMaterial material;
  std::string entry_id;
};

TEST_F(AttachmentTest, RoundTripsCompareWithCmp) {
  TempDir shm_dir(std::filesystem::path("/dev/shm").string() + "/pdx-att");
  const bool have_shm = std::filesystem::is_directory("/dev/shm");
  // One byte, exactly 1 MiB and one byte over 3 MiB: a small file, a full chunk with nothing after
  // it, and a last chunk of a single byte.
  for (std::size_t size : {std::size_t{1}, std::size_t{1} << 20, (std::size_t{3} << 20) + 1}) {
    SCOPED_TRACE(size);
    // Source and destination on different file systems when /dev/shm is there.
    const auto src = make_file(have_shm ? shm_dir.path() : d.dir.path(), "file-" + std::to_string(size) + ".bin", size);
    auto ref = upload_entry_attachment_cmd(*d.account, entry_id, src);
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(ref->entry_id, entry_id);
    EXPECT_EQ(ref->display_name, src.filename().string());
    EXPECT_EQ(ref->extra_fields.find("cipher_format")->as_string(), "v2-chunked");
    // With /dev/shm there, the one-byte file is written back to it and the larger two cross to the
    // device's folder, so both kinds of destination are covered.
    const auto out = (size == 1 && have_shm ? shm_dir.path() : d.dir.path()) / ("out-" + std::to_string(size));
    ASSERT_TRUE(download_entry_attachment_cmd(*d.account, ref->id, out));
    EXPECT_TRUE(same_bytes(src, out));

    // The blob as stored, read by the independent reader.
    cloud::ApiClient client(url());
    // The token is copied into a string inside the callback, so nothing points into the session's
    // state once `with_state` returns.
    client.set_access_token(d.with_state([](auto& s) { return std::string(s.access_token->view()); }));
    auto init = client.api_init_attachment_download(ref->id);
    ASSERT_TRUE(init);
    const auto blob = d.dir.path() / "blob";
    // The same name serves all three sizes; "wb" empties what the round before left there.
    FILE* f = std::fopen(blob.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(transfer_attachment_blob(init->download_url, init->download_token.view(), fileno(f), {}));
    std::fclose(f);
    EXPECT_EQ(std::filesystem::file_size(blob), ref->ciphertext_size_bytes);
    auto said = run_python({source_path("desktop/tests/account/attachment_reader.py"), blob.string()});
    ASSERT_TRUE(said);
    // The reader reports the size and the number of 1 MiB chunks, rounded up. For 3 MiB + 1,
    // (3145729 + 1048575) >> 20 is 4; both 1 byte and exactly 1 MiB give 1.
    EXPECT_EQ(*said, fmt::format("ok {} {}\n", size, (size + (1u << 20) - 1) >> 20));
  }
  EXPECT_TRUE(names_in(staging.path()).empty());
  auto listed = list_entry_attachments_cmd(*d.account, entry_id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
  // Still pending because the device's sync is held: the uploads marked the change and no pass has
  // cleared it.
  EXPECT_TRUE(d.with_state([](auto& s) { return s.sync_pending; }));
}

TEST_F(AttachmentTest, RefusedBeforeAnythingIsSent) {
  const auto empty = make_file(d.dir.path(), "empty.txt", 0);
  auto r = upload_entry_attachment_cmd(*d.account, entry_id, empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kEmptyFile);
  // A folder is answered like a file that is not there.
  r = upload_entry_attachment_cmd(*d.account, entry_id, d.dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kFileMissing);
  const auto file = make_file(d.dir.path(), "a.bin", 10);
  r = upload_entry_attachment_cmd(*d.account, "no-such-entry", file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kEntryNotFound);
  EXPECT_TRUE(cloud().requests().empty());

  // Only the token goes; the vault stays unlocked, so the refusals below come from the missing
  // sign-in and not from a lock.
  d.with_state([](session::SessionState& s) {
    s.access_token.reset();
    return 0;
  });
  r = upload_entry_attachment_cmd(*d.account, entry_id, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCloudNotAuthenticated);
  auto q = get_attachment_quota_cmd(*d.account);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), kCloudNotAuthenticated);
  EXPECT_EQ(delete_entry_attachment_cmd(*d.account, "x").error().message(), kCloudNotAuthenticated);
  EXPECT_TRUE(cloud().requests().empty());

  // Called directly, without a session. Only the start of the message is compared, as more text
  // may follow it.
  auto plain = upload_attachment_blob("http://example.com/blobs/1", "t", file, {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with(kBlobAddressRefused));
}

TEST_F(AttachmentTest, FailuresLeaveNoTemporaryFile) {
  const auto src = make_file(d.dir.path(), "doc.pdf", 200'000);
  // Upload: the blob store refuses; the staging file goes.
  cloud().fault(R"({"route":"PUT /blobs/{id}","status":500,"body":"full"})");
  auto up = upload_entry_attachment_cmd(*d.account, entry_id, src);
  ASSERT_FALSE(up);
  // The status of the store's answer reaches the message, its body does not.
  EXPECT_EQ(up.error().message(), "Upload do anexo falhou com status 500");
  EXPECT_TRUE(names_in(staging.path()).empty());

  // The fault was used up by the first attempt, so the same upload now succeeds without clearing
  // anything.
  auto ref = upload_entry_attachment_cmd(*d.account, entry_id, src);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->content_type, "application/pdf");
  TempDir out_dir("pdx-out");
  const auto dest = out_dir.path() / "doc.pdf";
  { std::ofstream(dest) << "old content"; }
  // Holds just doc.pdf. A partial download left beside it would show up as a second name.
  const auto before = names_in(out_dir.path());

  // Download: the blob store fails, then the blob is damaged.
  cloud().fault(R"({"route":"GET /blobs/{id}","status":503,"body":"later"})");
  auto down = download_entry_attachment_cmd(*d.account, ref->id, dest);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Download do anexo falhou com status 503");
  // The answer comes with status 200, so the refusal has to come from reading the content: QATT
  // followed by 299,996 times 'x'.
  std::string junk(300'000, 'x');
  junk.replace(0, 4, "QATT");
  // fmt turns doubled braces into single ones, so the route reads /blobs/{id} and only the lone
  // pair takes the body.
  cloud().fault(fmt::format(R"({{"route":"GET /blobs/{{id}}","status":200,"body":{}}})", json_text(junk)));
  down = download_entry_attachment_cmd(*d.account, ref->id, dest);
  ASSERT_FALSE(down);
  cloud().fault(R"({"route":"GET /blobs/{id}","truncate":true,"status":200,"body":"QATTshort"})");
  down = download_entry_attachment_cmd(*d.account, ref->id, dest);
  ASSERT_FALSE(down);
  // The list of names catches leftovers; the content read next catches a destination that was
  // opened for writing before the download was known to be good.
  EXPECT_EQ(names_in(out_dir.path()), before);
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old content");

  // And it works after all, replacing the old file.
  ASSERT_TRUE(download_entry_attachment_cmd(*d.account, ref->id, dest));
  EXPECT_TRUE(same_bytes(src, dest));
  EXPECT_EQ(names_in(out_dir.path()), before);
}

TEST_F(AttachmentTest, DeleteAndQuota) {
  const auto src = make_file(d.dir.path(), "photo.JPG", 5000);
  auto ref = upload_entry_attachment_cmd(*d.account, entry_id, src);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->content_type, "image/jpeg");
  auto quota = get_attachment_quota_cmd(*d.account);
  ASSERT_TRUE(quota);
  // The quota counts the encrypted size, not the 5000 bytes of the file.
  EXPECT_EQ(quota->used_bytes, ref->ciphertext_size_bytes);

  auto missing = delete_entry_attachment_cmd(*d.account, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kAttachmentNotFound);
  // An id the vault does not know is refused on the device, without asking the server.
  EXPECT_EQ(count("POST /api/attachments/delete"), 0u);

  ASSERT_TRUE(delete_entry_attachment_cmd(*d.account, ref->id));
  EXPECT_EQ(get_attachment_quota_cmd(*d.account)->used_bytes, 0u);
  // The reference stays as a tombstone: marked deleted and stripped of its key material. Index 0
  // is right because this vault had a single upload.
  d.with_state([&](session::SessionState& s) {
    const auto& r = s.vault->attachment_refs.at(0);
    EXPECT_TRUE(r.deleted_at.has_value());
    EXPECT_FALSE(r.encryption_key_material.has_value());
    return 0;
  });
  EXPECT_EQ(download_entry_attachment_cmd(*d.account, ref->id, d.dir.path() / "x").error().message(),
            kAttachmentNotFound);
  // Either form is accepted, left out or listed as deleted; `at(0)` is reached only when the list
  // is not empty.
  EXPECT_TRUE(list_entry_attachments_cmd(*d.account, entry_id)->empty() ||
              list_entry_attachments_cmd(*d.account, entry_id)->at(0).deleted_at);
}

// A lock between the server step and the local step: the delete that
// meets a blob already gone removes the reference; the upload whose
// reference was never written deletes its blob again.
TEST_F(AttachmentTest, ALockBetweenTheStepsLeavesNothingBehind) {
  // While this is empty it equals no seam and the hook does nothing. It and `target` are declared
  // before the device because the hook refers to both, and `target` can be filled in only once the
  // session exists.
  std::optional<Seam> lock_at;
  session::Session* target = nullptr;
  AccountOptions options = Device::held_sync_options();
  options.at_seam = [&](Seam seam) {
    if (lock_at == seam) {
      EXPECT_TRUE(session::lock_vault_cmd(*target));
    }
  };
  Device e(options);
  target = e.session.get();
  sign_in_unlocked(e, material);
  const auto src = make_file(e.dir.path(), "scan.png", 4000);
  auto ref = upload_entry_attachment_cmd(*e.account, entry_id, src);
  ASSERT_TRUE(ref) << ref.error().message();

  // What the session held before the lock, put back as an unlock would.
  struct Held {
    model::EncryptedVaultContainer container;
    model::Vault vault;
    crypto::AccountKey key;
    std::string token;
  };
  // Copies by value, since the lock takes the originals away. Call it only while unlocked and
  // signed in: it dereferences the vault, its key and the token.
  auto hold = [&] {
    return e.with_state([](session::SessionState& s) {
      return Held{*s.vault_container, *s.vault, *s.vault_key, std::string(s.access_token->view())};
    });
  };
  // Writes the state straight in instead of running an unlock command, so the reference is live
  // again although its blob is gone from the server.
  auto reopen = [&](const Held& held) {
    e.with_state([&](session::SessionState& s) {
      s.vault_path = e.vault_path;
      s.vault_container = held.container;
      s.vault_key.emplace(held.key);
      s.vault.emplace(held.vault);
      set_cloud_credentials(s, kEmail, url(), held.token);
      return 0;
    });
  };

  Held held = hold();
  // The lock falls after the server has deleted the blob, so the command fails with only its local
  // step undone. The seam is cleared before the retry, which would otherwise lock again.
  lock_at = Seam::attachment_removed;
  ASSERT_FALSE(delete_entry_attachment_cmd(*e.account, ref->id));
  lock_at.reset();
  reopen(held);
  auto again = delete_entry_attachment_cmd(*e.account, ref->id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(list_entry_attachments_cmd(*e.account, entry_id)->empty());
  // One request from the delete that was cut short and one from the retry.
  EXPECT_EQ(count("POST /api/attachments/delete"), 2u);

  // Taken anew, because the earlier copy still has the deleted reference as live.
  held = hold();
  lock_at = Seam::attachment_stored;
  ASSERT_FALSE(upload_entry_attachment_cmd(*e.account, entry_id, src));
  lock_at.reset();
  reopen(held);
  // The third request is the failed upload taking back its own blob; no delete command ran in
  // between.
  EXPECT_EQ(count("POST /api/attachments/delete"), 3u);
  auto quota = get_attachment_quota_cmd(*e.account);
  ASSERT_TRUE(quota) << quota.error().message();
  EXPECT_EQ(quota->used_bytes, 0u);
  EXPECT_TRUE(list_entry_attachments_cmd(*e.account, entry_id)->empty());
  // Only this device's own folder, which the staging folder holds too.
  EXPECT_EQ(names_in(staging.path()), std::vector<std::string>{e.dir.path().filename().string()});
}

// A lock between the server's delete and the local step: the reference is
// gone at the next unlock, whichever way the vault is opened, and the
// failure the delete answers says the vault was locked, by its kind.
TEST_F(AttachmentTest, ADeleteALockCutShortIsFinishedAtTheNextUnlock) {
  using Unlock = std::function<Result<model::Vault>(Device&)>;
  // Each way returns the vault it opened, so the checks below can compare the unlock's own answer
  // with the session and the file.
  const std::pair<const char*, Unlock> unlocks[] = {
      {"the local unlock",
       [](Device& dev) -> Result<model::Vault> {
         // Its reply is written from the vault the session holds, under the
         // same lock.
         std::string reply;
         PDX_TRY_VOID(session::unlock_vault_cmd(*dev.session, dev.vault_path, kEmail, kPassword, kSecretKey, &reply));
         auto held = PDX_TRY(session::get_unlocked_vault_cmd(*dev.session));
         if (!held) return fail("locked again");
         return std::move(*held);
       }},
      {"the unlock that signs in alongside",
       [](Device& dev) -> Result<model::Vault> {
         UnlockOutcome out =
             PDX_TRY(remote_aware_unlock(*dev.account, kEmail, kPassword, kSecretKey, url(), dev.vault_path, false));
         // The sign-in's worker is joined before returning, so it no longer changes the session
         // while the test reads it.
         if (out.worker) PDX_TRY_VOID(join_cloud_login_worker(*out.worker));
         return std::move(out.vault);
       }},
  };
  for (const auto& [what, unlock] : unlocks) {
    SCOPED_TRACE(what);
    // Each round needs a clean server: the request count at the end must be exactly 1, not a
    // running total.
    cloud().reset();
    material = seed_account(vault_with_entry());
    // True only around the delete, so the hook stays idle during the upload before it and the
    // unlock after it.
    bool lock_now = false;
    session::Session* target = nullptr;
    AccountOptions options = Device::held_sync_options();
    options.at_seam = [&](Seam seam) {
      if (lock_now && seam == Seam::attachment_removed) {
        EXPECT_TRUE(session::lock_vault_cmd(*target));
      }
    };
    Device e(options);
    target = e.session.get();
    sign_in_unlocked(e, material);
    auto ref = upload_entry_attachment_cmd(*e.account, entry_id, make_file(e.dir.path(), "scan.png", 4000));
    ASSERT_TRUE(ref) << ref.error().message();

    lock_now = true;
    auto cut = delete_entry_attachment_cmd(*e.account, ref->id);
    lock_now = false;
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::locked) << cut.error().message();

    auto opened = unlock(e);
    ASSERT_TRUE(opened) << opened.error().message();
    // Counts references to this attachment that are not marked deleted. A tombstone and a missing
    // reference both give 0; the size check on the file's vault tells them apart.
    auto live = [&](const model::Vault& v) {
      return std::count_if(v.attachment_refs.begin(), v.attachment_refs.end(),
                           [&](const model::AttachmentRef& r) { return r.id == ref->id && !r.deleted_at; });
    };
    EXPECT_EQ(live(*opened), 0) << "the unlock's reply lists it";
    auto listed = list_entry_attachments_cmd(*e.account, entry_id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const auto& r) { return !r.deleted_at; }), 0);
    // Reads the file back with the session's key, to show the tombstone was saved and not just
    // held in memory. The sync is still pending, as the cloud's vault has yet to learn of it.
    const auto on_disk = e.with_state([](session::SessionState& s) {
      EXPECT_TRUE(s.unfinished_attachment_deletes.empty());
      EXPECT_TRUE(s.sync_pending);
      return storage::decrypt_vault(storage::read_vault_file(s.vault_path.value()).value(), *s.vault_key).value();
    });
    EXPECT_EQ(live(on_disk), 0);
    EXPECT_EQ(on_disk.attachment_refs.size(), 1u) << "kept as a tombstone";
    // Still the one request from before the lock: the unlock finished the delete locally without
    // asking the server again.
    EXPECT_EQ(count("POST /api/attachments/delete"), 1u);
  }
}

// The ending is matched without regard to case; an unknown one, or a name without a dot, gives the
// general binary type. ".pdf" counts as an ending here, whereas std::filesystem would see a name
// with no extension.
TEST(AttachmentContentType, ByEnding) {
  const std::pair<const char*, const char*> cases[] = {
      {"Report.PDF", "application/pdf"},   {"photo.jpeg", "image/jpeg"},
      {"photo.JPG", "image/jpeg"},         {"a.png", "image/png"},
      {"notes.txt", "text/plain"},         {"a.md", "application/octet-stream"},
      {"pdf", "application/octet-stream"}, {".pdf", "application/pdf"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(guess_attachment_content_type(name), type) << name;
}

}  // namespace
}  // namespace pemberdax::account::testing
