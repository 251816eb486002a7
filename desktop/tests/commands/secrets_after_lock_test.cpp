// After the page locks the vault, the program's memory holds none of the
// secrets the page and the vault file handed it: the master password, entry
// passwords (long ones on the heap, short ones inside string objects) and
// environment values. The attack is another process of the same user reading
// /proc/PID/mem; here the test reads its own memory the same way, after
// driving the dispatcher through the harness's /invoke call as the page does.
// The web process's page memory (the page's own copies) is not this
// program's and is not scanned.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fixture.hpp"
#include "invoke.hpp"
#include "memory_scan.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "pemberdax/testing/sanitizers.hpp"

namespace {

using pemberdax::secure_wipe;
using pemberdax::WipedText;
using pemberdax::testing::MaskedSecret;
namespace st = pemberdax::session::testing;

// Enough entries that the list readers grow their lists several times.
constexpr int kEntriesEach = 40;

class SecretsAfterLock : public st::SessionFixture {
 public:
  pemberdax::app::NullWindowControl windows;
  pemberdax::commands::Services services{{events, windows}, session.get()};
  std::shared_ptr<const pemberdax::commands::Dispatcher> dispatcher =
      std::make_shared<const pemberdax::commands::Dispatcher>(services);
  pemberdax::app::CommandHandler handler = pemberdax::commands::make_command_handler(dispatcher);

  MaskedSecret<24> master;
  MaskedSecret<28> long_password;
  MaskedSecret<11> short_password;
  MaskedSecret<22> env_value;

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
    pemberdax::harness::InvokeReply reply = pemberdax::harness::invoke_body(handler, {body.data(), body.size()});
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

  WipedText unlock_args() {
    WipedText a;
    a += R"({"path":")" + vault_path.string() + R"(","email":")" + std::string(st::kEmail) + "\",";
    text_member(a, "password", master);
    a += R"(,"secretKey":")" + std::string(st::kSecretKey) + "\"}";
    return a;
  }

  // The page's vault: what it was shown, with the entries it added.
  WipedText vault_with_entries(const std::string& shown_envelope) {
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
    for (int i = 0; i < 2 * kEntriesEach; ++i) {
      if (i != 0) out += ',';
      // A fresh id for each entry.
      std::string head = entry.substr(0, hole);
      const auto id_at = head.find(R"("id":")") + 6;
      head.replace(id_at, 36, fmt::format("00000000-0000-4000-8000-{:012}", i));
      out += head;
      if (i % 2 == 0) {
        long_password.append_to(out);
      } else {
        short_password.append_to(out);
      }
      out += std::string_view(entry).substr(hole + 4);
    }
    out += ']';
    out += std::string_view(view).substr(at + empty.size());
    out += '}';
    return out;
  }
};

TEST_F(SecretsAfterLock, TheHarnessPathLeavesNoCopyBehind) {
#if defined(PEMBERDAX_SANITIZED_HEAP)
  GTEST_SKIP() << "the C allocator is AddressSanitizer's in this build";
#endif
  {
    // The vault file as an earlier run left it, under this run's password.
    WipedText password;
    master.append_to(password);
    auto material = st::cheap_container(pemberdax::storage::new_empty_vault(utc), st::kEmail,
                                        std::string_view(password.data(), password.size()));
    ASSERT_TRUE(pemberdax::storage::write_vault_file_atomic(vault_path, material.container));
  }
  call_with("unlock_vault_cmd", unlock_args(), false);
  sign_in();

  // An environment with a variable, as the environments screen makes it.
  std::string ctx = session_context();
  const std::string created =
      call("mutate_project_environment_cmd",
           R"({"input":{"operation":"create","name":"Staging"},"expectedSession":)" + ctx + "}");
  const auto id_at = created.find(R"("environment_id":")") + 18;
  const std::string env_id = created.substr(id_at, created.find('"', id_at) - id_at);
  {
    WipedText a;
    a += R"({"input":{"operation":"set","id":")" + env_id + R"(","name":"API_TOKEN",)";
    text_member(a, "value", env_value);
    a += R"(,"masked":true},"expectedSession":)" + ctx + "}";
    call_with("mutate_project_environment_cmd", a, false);
  }

  // The page adds entries and saves.
  call_with("save_vault_cmd", vault_with_entries(call("get_unlocked_vault_cmd")), false);

  // Lock, unlock from the file, look at everything, reveal, lock again.
  call("lock_vault_cmd");
  call_with("unlock_vault_cmd", unlock_args(), false);
  call("get_unlocked_vault_cmd", "{}", false);
  ctx = session_context();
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

}  // namespace
