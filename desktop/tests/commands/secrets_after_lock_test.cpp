// After the page locks the vault, the program's memory holds none of the
// secrets the page and the vault file handed it: the master password, entry
// passwords (long ones on the heap, short ones inside string objects) and
// environment values. The attack is another process of the same user reading
// /proc/PID/mem; here the test reads its own memory the same way, after
// driving the dispatcher through the harness's /invoke call as the page does.
// The web process's page memory (the page's own copies) is not this
// program's and is not scanned.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_device.hpp"
#include "fixture.hpp"
#include "invoke.hpp"
#include "memory_scan.hpp"
#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/backups.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "pemberdax/testing/sanitizers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using pemberdax::secure_wipe;
using pemberdax::WipedText;
using pemberdax::testing::MaskedSecret;
namespace st = pemberdax::session::testing;

// Enough entries that the list readers grow their lists several times.
constexpr int kEntriesEach = 40;

// The page's calls through the harness's /invoke path, over a command table.
class PageCalls {
 public:
  virtual ~PageCalls() = default;
  virtual const pemberdax::app::CommandHandler& page_handler() const = 0;

  // One page call. The answer's text is kept only when `keep` (replies with
  // no secret in them); the request and the envelope are wiped buffers.
  std::string call_with(std::string_view name, const WipedText& args, bool keep = true) {
    WipedText body;
    body.reserve(args.size() + 64);
    body += R"({"name":")";
    body += name;
    body += R"(","args":)";
    body += std::string_view(args.data(), args.size());
    body += '}';
    pemberdax::harness::InvokeReply reply = pemberdax::harness::invoke_body(page_handler(), {body.data(), body.size()});
    std::string_view text(reply.body.data(), reply.body.size());
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_TRUE(text.starts_with(R"({"ok":true)")) << name << (keep ? text : std::string_view());
    return keep ? std::string(text) : std::string();
  }
  std::string call(std::string_view name, std::string_view args = "{}", bool keep = true) {
    WipedText a;
    a += args;
    return call_with(name, a, keep);
  }

  template <std::size_t N>
  static void text_member(WipedText& out, std::string_view key, const MaskedSecret<N>& secret) {
    out += '"';
    out += key;
    out += R"(":")";
    secret.append_to(out);
    out += '"';
  }

  // The context the page got with its environment listing.
  std::string session_context() {
    const std::string listing = call("list_project_environments_cmd");
    const auto at = listing.find('{', listing.find("\"session_context\""));
    return listing.substr(at, listing.find('}', at) - at + 1);
  }

  // An environment named Staging with API_TOKEN set to `value`, as the
  // environments screen makes it. Its id.
  template <std::size_t N>
  std::string environment_with(const MaskedSecret<N>& value) {
    const std::string ctx = session_context();
    const std::string created =
        call("mutate_project_environment_cmd",
             R"({"input":{"operation":"create","name":"Staging"},"expectedSession":)" + ctx + "}");
    const auto id_at = created.find(R"("environment_id":")") + 18;
    std::string env_id = created.substr(id_at, created.find('"', id_at) - id_at);
    WipedText a;
    a += R"({"input":{"operation":"set","id":")" + env_id + R"(","name":"API_TOKEN",)";
    text_member(a, "value", value);
    a += R"(,"masked":true},"expectedSession":)" + ctx + "}";
    call_with("mutate_project_environment_cmd", a, false);
    return env_id;
  }

  // The page's vault: what it was shown, with `count` entries added, the
  // password of entry i written by `password(i, out)`.
  template <class Password>
  static WipedText vault_with_entries(const std::string& shown_envelope, int count, Password password) {
    const std::string_view kPrefix = R"({"ok":true,"value":)";
    std::string view = shown_envelope.substr(kPrefix.size(), shown_envelope.size() - kPrefix.size() - 1);
    const std::string empty = R"("entries":[])";
    const auto at = view.find(empty);
    EXPECT_NE(at, std::string::npos) << view;
    const std::string entry = pemberdax::json::to_json(
        pemberdax::storage::new_vault_entry("Site", "user", "@PW@", "https://example.com", std::nullopt, "Login"));
    const auto hole = entry.find("@PW@");
    WipedText out;
    out += R"({"vault":)";
    out += std::string_view(view).substr(0, at);
    out += R"("entries":[)";
    for (int i = 0; i < count; ++i) {
      if (i != 0) out += ',';
      // A fresh id for each entry.
      std::string head = entry.substr(0, hole);
      const auto id_at = head.find(R"("id":")") + 6;
      head.replace(id_at, 36, fmt::format("00000000-0000-4000-8000-{:012}", i));
      out += head;
      password(i, out);
      out += std::string_view(entry).substr(hole + 4);
    }
    out += ']';
    out += std::string_view(view).substr(at + empty.size());
    out += '}';
    return out;
  }
};

class SecretsAfterLock : public st::SessionFixture, public PageCalls {
 public:
  pemberdax::app::NullWindowControl windows;
  pemberdax::commands::Services services{{events, windows}, session.get()};
  std::shared_ptr<const pemberdax::commands::Dispatcher> dispatcher =
      std::make_shared<const pemberdax::commands::Dispatcher>(services);
  pemberdax::app::CommandHandler handler = pemberdax::commands::make_command_handler(dispatcher);
  const pemberdax::app::CommandHandler& page_handler() const override { return handler; }

  MaskedSecret<24> master;
  MaskedSecret<28> long_password;
  MaskedSecret<11> short_password;
  MaskedSecret<22> env_value;

  WipedText unlock_args() {
    WipedText a;
    a += R"({"path":")" + vault_path.string() + R"(","email":")" + std::string(st::kEmail) + "\",";
    text_member(a, "password", master);
    a += R"(,"secretKey":")" + std::string(st::kSecretKey) + "\"}";
    return a;
  }
  // The vault file as an earlier run left it, under this run's password,
  // opened by the page and signed in.
  void open_signed_in() {
    {
      WipedText password;
      master.append_to(password);
      auto material = st::cheap_container(pemberdax::storage::new_empty_vault(utc), st::kEmail,
                                          std::string_view(password.data(), password.size()));
      ASSERT_TRUE(pemberdax::storage::write_vault_file_atomic(vault_path, material.container));
    }
    call_with("unlock_vault_cmd", unlock_args(), false);
    sign_in();
  }
};

TEST_F(SecretsAfterLock, TheHarnessPathLeavesNoCopyBehind) {
#if defined(PEMBERDAX_SANITIZED_HEAP)
  GTEST_SKIP() << "the C allocator is AddressSanitizer's in this build";
#endif
  open_signed_in();

  // An environment with a variable, as the environments screen makes it.
  const std::string env_id = environment_with(env_value);

  // The page adds entries and saves.
  call_with("save_vault_cmd",
            vault_with_entries(call("get_unlocked_vault_cmd"), 2 * kEntriesEach,
                               [&](int i, WipedText& out) {
                                 if (i % 2 == 0) {
                                   long_password.append_to(out);
                                 } else {
                                   short_password.append_to(out);
                                 }
                               }),
            false);

  // Lock, unlock from the file, look at everything, reveal, lock again.
  call("lock_vault_cmd");
  call_with("unlock_vault_cmd", unlock_args(), false);
  call("get_unlocked_vault_cmd", "{}", false);
  const std::string ctx = session_context();
  call("reveal_environment_variable_cmd",
       R"({"id":")" + env_id + R"(","name":"API_TOKEN","expectedSession":)" + ctx + "}", false);
  call("lock_vault_cmd");

  const std::vector<pemberdax::testing::Needle> needles = {
      pemberdax::testing::needle(master), pemberdax::testing::needle(long_password),
      pemberdax::testing::needle(short_password), pemberdax::testing::needle(env_value)};
  const auto counts = pemberdax::testing::count_in_memory(needles);
  std::printf(
      "copies after lock: master password %zu, long entry password %zu, short entry password %zu, "
      "environment value %zu\n",
      counts[0], counts[1], counts[2], counts[3]);
  EXPECT_EQ(counts[0], 0u) << "master password";
  EXPECT_EQ(counts[1], 0u) << "long entry password";
  EXPECT_EQ(counts[2], 0u) << "short entry password";
  EXPECT_EQ(counts[3], 0u) << "environment value";

  // The scan sees a secret that is there.
  WipedText planted;
  planted.reserve(128);
  master.append_to(planted);
  long_password.append_to(planted);
  short_password.append_to(planted);
  env_value.append_to(planted);
  const auto seen = pemberdax::testing::count_in_memory(needles);
  secure_wipe(planted.data(), planted.capacity());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_GE(seen[i], 1u) << i;
}

// A text the Recovery Kit holds around a secret ("<dd>" KEY "</dd>"): what a
// copy of the kit's page looks like in memory, found only in that form.
template <std::size_t N>
struct InKit {
  std::string_view before, after;
  const MaskedSecret<N>* secret;
  bool matches_at(const std::uint8_t* p) const {
    return std::memcmp(p, before.data(), before.size()) == 0 && secret->matches_at(p + before.size()) &&
           std::memcmp(p + before.size() + N, after.data(), after.size()) == 0;
  }
};
template <std::size_t N>
pemberdax::testing::Needle needle(const InKit<N>& k) {
  return pemberdax::testing::Needle{
      k.before.size() + N + k.after.size(),
      [](const void* self, const std::uint8_t* p) { return static_cast<const InKit<N>*>(self)->matches_at(p); },
      [](const void* self) {
        return static_cast<int>(static_cast<unsigned char>(static_cast<const InKit<N>*>(self)->before.front()));
      },
      &k};
}

// "Download Recovery Kit": the page writes the kit with the Secret Key and,
// asked to, the master password. Once it is written, neither it nor its
// page stays in the program: after the lock, no copy of either, alone or
// in the kit's lines. The scan finds them while a kit is held.
TEST_F(SecretsAfterLock, TheRecoveryKitLeavesNoCopyBehind) {
#if defined(PEMBERDAX_SANITIZED_HEAP)
  GTEST_SKIP() << "the C allocator is AddressSanitizer's in this build";
#endif
  open_signed_in();
  MaskedSecret<40> kit_key;
  const InKit<40> key_line{"<dt>Secret Key</dt><dd>", "</dd>", &kit_key};
  const InKit<24> password_line{"<dt>Master password</dt><dd>", "</dd>", &master};
  const std::vector<pemberdax::testing::Needle> needles = {
      pemberdax::testing::needle(master), pemberdax::testing::needle(kit_key), needle(key_line), needle(password_line)};
  const char* kinds[] = {"master password", "Secret Key", "the kit's Secret Key line", "the kit's password line"};

  // Once with the master password, once without, as the page asks.
  for (const bool with_password : {true, false}) {
    const fs::path kit = dir.path() / (with_password ? "kit-with-password.html" : "kit.html");
    WipedText a;
    a += R"({"path":")" + kit.string() + R"(","email":")" + std::string(st::kEmail) + "\",";
    text_member(a, "secretKey", kit_key);
    a += R"(,"serverUrl":"https://cloud.example","includePassword":)";
    a += with_password ? "true," : "false,";
    text_member(a, "password", master);
    a += R"(,"overwrite":true})";
    call_with("export_recovery_kit_cmd", a, false);
    // Written as asked: the file holds them (read into a wiped buffer).
    // (A stream's own buffer would keep a copy.)
    WipedText written(std::size_t{8192}, '\0');
    {
      const int fd = ::open(kit.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const ssize_t n = ::read(fd, written.data(), written.size());
      ::close(fd);
      ASSERT_GT(n, 0);
      written.resize(static_cast<std::size_t>(n));
    }
    EXPECT_NE(pemberdax::testing::count_in_memory({needle(key_line)})[0], 0u) << "the file's text was read";
    secure_wipe(written.data(), written.capacity());
    written.clear();
  }
  call("lock_vault_cmd");

  const auto counts = pemberdax::testing::count_in_memory(needles);
  std::printf(
      "copies after the Recovery Kit and the lock: master password %zu, Secret Key %zu, kit lines %zu and %zu\n",
      counts[0], counts[1], counts[2], counts[3]);
  for (std::size_t i = 0; i < needles.size(); ++i) EXPECT_EQ(counts[i], 0u) << kinds[i];

  // The scan sees a kit that is held: the page the command writes, built
  // here the same way.
  {
    WipedText values;
    master.append_to(values);
    kit_key.append_to(values);
    const std::string_view all(values.data(), values.size());
    const pemberdax::SecretString held(pemberdax::account::recovery_kit_document(
        st::kEmail, "https://cloud.example", all.substr(master.size), all.substr(0, master.size)));
    secure_wipe(values.data(), values.capacity());
    const auto seen = pemberdax::testing::count_in_memory(needles);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_GE(seen[i], 1u) << kinds[i];
  }
}

// A device signed in to the cloud service: the foreground sync with the
// master password merges the cloud's copy of the vault into the open one.
// Short entry passwords sit inside the string objects of the records it
// frees, so every freed record has to be wiped, not only the heap buffers.
class SecretsAfterCloudSync : public ::testing::Test, public PageCalls {
 public:
  static constexpr int kEach = 20;
  pemberdax::testing::TempDir dir{"pdx-secrets-sync"};
  pemberdax::cloud::testing::FakeCloud cloud;
  pemberdax::commands::testing::CloudDevice device{dir.path() / "device"};
  std::shared_ptr<const pemberdax::commands::Dispatcher> dispatcher =
      std::make_shared<const pemberdax::commands::Dispatcher>(device.services);
  pemberdax::app::CommandHandler handler = pemberdax::commands::make_command_handler(dispatcher);
  const pemberdax::app::CommandHandler& page_handler() const override { return handler; }

  MaskedSecret<24> master;
  MaskedSecret<22> env_value;
  std::array<MaskedSecret<8>, kEach> eight;
  std::array<MaskedSecret<12>, kEach> twelve;
  std::array<MaskedSecret<21>, kEach> twenty_one;

  // The account's members, without the closing brace.
  WipedText account_args() const {
    WipedText a;
    a += R"({"email":")" + std::string(st::kEmail) + "\",";
    text_member(a, "password", master);
    a += R"(,"secretKey":")" + std::string(st::kSecretKey) + R"(","serverUrl":")" + cloud.base_url() + '"';
    return a;
  }
  std::vector<pemberdax::testing::Needle> needles() const {
    std::vector<pemberdax::testing::Needle> out = {pemberdax::testing::needle(master),
                                                   pemberdax::testing::needle(env_value)};
    for (const auto& s : eight) out.push_back(pemberdax::testing::needle(s));
    for (const auto& s : twelve) out.push_back(pemberdax::testing::needle(s));
    for (const auto& s : twenty_one) out.push_back(pemberdax::testing::needle(s));
    return out;
  }
  // Copies of the master password, the environment value and the entry
  // passwords of 8, 12 and 21 bytes (the group's total, and the fewest
  // copies of any one password in it).
  struct Seen {
    std::array<std::size_t, 5> total{};
    std::array<std::size_t, 5> fewest{};
  };
  Seen scan(const char* when) const {
    const auto counts = pemberdax::testing::count_in_memory(needles());
    Seen seen;
    seen.total = {counts[0], counts[1], 0, 0, 0};
    seen.fewest = {counts[0], counts[1], SIZE_MAX, SIZE_MAX, SIZE_MAX};
    for (std::size_t g = 0; g < 3; ++g) {
      for (std::size_t i = 0; i < kEach; ++i) {
        const std::size_t c = counts[2 + g * kEach + i];
        seen.total[2 + g] += c;
        seen.fewest[2 + g] = std::min(seen.fewest[2 + g], c);
      }
    }
    std::printf(
        "copies %s: master password %zu, environment value %zu, entry passwords of 8 bytes %zu, "
        "of 12 bytes %zu, of 21 bytes %zu\n",
        when, seen.total[0], seen.total[1], seen.total[2], seen.total[3], seen.total[4]);
    return seen;
  }
};

TEST_F(SecretsAfterCloudSync, APasswordSyncLeavesNoCopyBehindAtLock) {
#if defined(PEMBERDAX_SANITIZED_HEAP)
  GTEST_SKIP() << "the C allocator is AddressSanitizer's in this build";
#endif
  ASSERT_TRUE(cloud.ok());
  {
    WipedText a = account_args();
    a += R"(,"vaultPath":")" + (dir.path() / "vault.db").string() +
         R"(","saveRecoveryKit":false,"includeMasterPasswordInRecovery":false})";
    call_with("register_user_cmd", a);
  }
  call_with("save_vault_cmd",
            vault_with_entries(call("get_unlocked_vault_cmd"), 3 * kEach,
                               [&](int i, WipedText& out) {
                                 const auto k = static_cast<std::size_t>(i / 3);
                                 if (i % 3 == 0) {
                                   eight[k].append_to(out);
                                 } else if (i % 3 == 1) {
                                   twelve[k].append_to(out);
                                 } else {
                                   twenty_one[k].append_to(out);
                                 }
                               }),
            false);
  environment_with(env_value);
  {
    WipedText a = account_args();
    a += R"(,"force":false})";
    call_with("sync_vault_cmd", a, false);
  }
  device.account.sync().wait_idle();

  // The scan sees what the open vault holds: every entry password.
  const Seen open = scan("while unlocked");
  for (std::size_t g = 2; g < 5; ++g) EXPECT_GE(open.fewest[g], 1u) << g;
  EXPECT_GE(open.total[1], 1u) << "environment value";
  {
    // The master password is not kept; the scan sees it when it is there.
    WipedText planted;
    planted.reserve(64);
    master.append_to(planted);
    const auto seen = pemberdax::testing::count_in_memory({pemberdax::testing::needle(master)});
    secure_wipe(planted.data(), planted.capacity());
    EXPECT_GE(seen[0], 1u) << "master password";
  }

  call("lock_vault_cmd");
  device.account.sync().wait_idle();
  const Seen locked = scan("after lock");
  const char* what[] = {"master password", "environment value", "8-byte entry passwords", "12-byte entry passwords",
                        "21-byte entry passwords"};
  for (std::size_t g = 0; g < 5; ++g) EXPECT_EQ(locked.total[g], 0u) << what[g];

  call("logout_cmd");
  device.account.sync().wait_idle();
  const Seen out = scan("after logout");
  for (std::size_t g = 0; g < 5; ++g) EXPECT_EQ(out.total[g], 0u) << what[g];
}

}  // namespace
